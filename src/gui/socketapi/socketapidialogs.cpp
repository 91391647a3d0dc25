/*
 * Puts up the dialogs that socket commands need and returns to the caller at once, since open()
 * does not wait for the user. A question whose kind and path already have a window in
 * CommandWindows only raises that window, and the callback of the new request is discarded.
 * Otherwise a parentless window is made, registered and opened, and its signals deliver the answer
 * later. The last three methods pass a URL, a mail or a local file on to be opened elsewhere.
 */
#include "socketapi/socketapidialogs.h"

#include "dialogs/conflictdialog.h"
#include "dialogs/conflictsolver.h"
#include "widgets/commandwindows.h"
#include "widgets/guiutility.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace Kiv {

namespace {

// Kind and path together identify a window, so a delete question and an encryption message for one
// path can be open side by side.
const QString resolveConflictKind = QStringLiteral("resolve conflict");
const QString deleteItemKind = QStringLiteral("delete item");
const QString encryptKind = QStringLiteral("encrypt");
const QString passwordKind = QStringLiteral("link share password");
const QString errorKind = QStringLiteral("link share error");

} // namespace

void SocketApiDialogs::askDeleteItem(const QString &path, const QString &question, std::function<void(bool)> answer)
{
    if (CommandWindows::instance().raise(deleteItemKind, path))
        return;
    auto *box = new QMessageBox(QMessageBox::Question, ConflictSolver::tr("Confirm deletion"), question,
        QMessageBox::Yes | QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Only a click on Yes answers true; Escape or closing the box counts as No.
    QObject::connect(box, &QMessageBox::finished, box,
        [box, answer] { answer(box->standardButton(box->clickedButton()) == QMessageBox::Yes); });
    CommandWindows::instance().add(deleteItemKind, path, box);
    box->open();
}

// Cancelling the dialog never calls resolved, because only accepted is connected.
void SocketApiDialogs::resolveConflict(const QString &path, const QString &conflictFile, const QString &baseFile,
    std::function<void()> resolved)
{
    if (CommandWindows::instance().raise(resolveConflictKind, path))
        return;
    auto *dialog = new ConflictDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setBaseFilename(QFileInfo(baseFile).fileName());
    dialog->setLocalVersionFilename(conflictFile);
    dialog->setRemoteVersionFilename(baseFile);
    QObject::connect(dialog, &QDialog::accepted, dialog, resolved);
    CommandWindows::instance().add(resolveConflictKind, path, dialog);
    dialog->open();
}

void SocketApiDialogs::showEncryptionMessage(const QString &path, bool failed, const QString &title,
    const QString &text)
{
    auto &windows = CommandWindows::instance();
    // The same text again only raises the open box; a different text closes it, so the newest
    // outcome is the one on show.
    if (auto *open = qobject_cast<QMessageBox *>(windows.find(encryptKind, path))) {
        if (open->text() == text) {
            windows.raise(encryptKind, path);
            return;
        }
        open->close();
    }
    auto *box = new QMessageBox(failed ? QMessageBox::Critical : QMessageBox::Information, title, text,
        QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    windows.add(encryptKind, path, box);
    box->open();
}

// Pressing OK on an empty field answers with an empty string, whereas cancelling answers
// std::nullopt, so the caller can tell the two apart.
bool SocketApiDialogs::askLinkSharePassword(const QString &serverPath,
    std::function<void(const std::optional<QString> &)> answer)
{
    if (CommandWindows::instance().raise(passwordKind, serverPath))
        return false;
    auto *dialog = new QInputDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // This class has no tr() of its own, so the translation context is spelled out.
    dialog->setWindowTitle(
        QCoreApplication::translate("Kiv::GetOrCreatePublicLinkShare", "Password for share required"));
    dialog->setLabelText(
        QCoreApplication::translate("Kiv::GetOrCreatePublicLinkShare", "Please enter a password for your link share:"));
    dialog->setTextEchoMode(QLineEdit::Password);
    QObject::connect(dialog, &QInputDialog::textValueSelected, dialog,
        [answer](const QString &password) { answer(password); });
    QObject::connect(dialog, &QDialog::rejected, dialog, [answer] { answer(std::nullopt); });
    CommandWindows::instance().add(passwordKind, serverPath, dialog);
    dialog->open();
    return true;
}

void SocketApiDialogs::showLinkShareError(const QString &serverPath, const QString &message)
{
    // An error box still open for this path keeps its earlier text; the new message is not shown.
    if (CommandWindows::instance().raise(errorKind, serverPath))
        return;
    auto *box = new QMessageBox(QMessageBox::Warning,
        QCoreApplication::translate("Kiv::GetOrCreatePublicLinkShare", "Sharing error"),
        QCoreApplication::translate("Kiv::GetOrCreatePublicLinkShare",
            "Could not retrieve or create the public link share. Error:\n\n%1")
            .arg(message),
        QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    CommandWindows::instance().add(errorKind, serverPath, box);
    box->open();
}

void SocketApiDialogs::openBrowser(const QUrl &url)
{
    Utility::openBrowser(url, nullptr);
}

void SocketApiDialogs::openEmailComposer(const QString &subject, const QString &body)
{
    Utility::openEmailComposer(subject, body, nullptr);
}

void SocketApiDialogs::openLocalFile(const QString &localPath)
{
    // fromLocalFile() escapes characters such as '#', so a file named "a#b.txt" is not cut off at
    // a URL fragment.
    QDesktopServices::openUrl(QUrl::fromLocalFile(localPath));
}

} // namespace Kiv
