#include "dialogs/folderdialogs.h"

#include "dialogs/vfsdownloaderrordialog.h"
#include "folders/folder.h"
#include "widgets/commandwindows.h"

#include <QDir>
#include <QMessageBox>
#include <QPushButton>

namespace Kiv {

namespace {
const QString editLocallyErrorKind = QStringLiteral("edit locally error");
}

void FolderDialogs::askRemoveAllFiles(Folder *folder, SyncFileItem::Direction direction,
    std::function<void(bool restore)> answer)
{
    const QString text = direction == SyncFileItem::Down
        ? tr("A large number of files in the server have been deleted.\n"
             "Please confirm if you'd like to proceed with these deletions.\n"
             "Alternatively, you can restore all deleted files by uploading from '%1' folder to the server.")
              .arg(folder->displayLocalPath())
        : tr("A large number of files in your local '%1' folder have been deleted.\n"
             "Please confirm if you'd like to proceed with these deletions.\n"
             "Alternatively, you can restore all deleted files by downloading them from the server.")
              .arg(folder->displayLocalPath());

    auto *box = new QMessageBox(QMessageBox::Warning, tr("Remove all files?"), text, QMessageBox::NoButton);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    QPushButton *deleteButton = box->addButton(tr("Proceed with Deletion"), QMessageBox::DestructiveRole);
    QPushButton *restoreButton = box->addButton(direction == SyncFileItem::Down ? tr("Restore Files to Server")
                                                                                : tr("Restore Files from Server"),
        QMessageBox::AcceptRole);
    // Closing the box keeps the files. Without an escape button it refuses to close, and so cancels
    // the program's quit (log-out, "--quit", SIGTERM).
    box->setEscapeButton(restoreButton);

    // The box has no parent; it must not outlive the folder whose engine waits for the answer.
    QObject::connect(folder, &QObject::destroyed, box, &QObject::deleteLater);
    // Only the deletion button deletes: a box closed otherwise has no clicked button yet when it finishes.
    QObject::connect(box, &QMessageBox::finished, folder,
        [box, deleteButton, answer] { answer(box->clickedButton() != deleteButton); });
    box->open();
}

void FolderDialogs::showHydrationError(const QString &fileName, const QString &message)
{
    auto *dialog = new VfsDownloadErrorDialog(fileName, message);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    dialog->activateWindow();
    dialog->raise();
}

bool FolderDialogs::retryJournalRemoval(const QString &journalDbFile)
{
    const int answer = QMessageBox::warning(nullptr, tr("Could not reset folder state"),
        tr("An old sync journal \"%1\" was found, but could not be removed. Please make sure that no "
           "application is currently using it.")
            .arg(QDir::fromNativeSeparators(QDir::cleanPath(journalDbFile))),
        QMessageBox::Retry | QMessageBox::Abort);
    return answer != QMessageBox::Abort;
}

void FolderDialogs::showEditLocallyError(const QString &message, const QString &informativeText)
{
    // Links come from web pages, in any number: one box per message, raised again for a repeat.
    const QString key = message + QLatin1Char('\n') + informativeText;
    if (CommandWindows::instance().raise(editLocallyErrorKind, key))
        return;
    auto *box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setText(message);
    box->setInformativeText(informativeText);
    box->setIcon(QMessageBox::Warning);
    box->setStandardButtons(QMessageBox::Ok);
    CommandWindows::instance().add(editLocallyErrorKind, key, box);
    box->show();
    box->activateWindow();
    box->raise();
}

} // namespace Kiv
