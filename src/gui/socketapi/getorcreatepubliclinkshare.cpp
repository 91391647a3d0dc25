#include "socketapi/getorcreatepubliclinkshare.h"

#include "sharing/linkshare.h"
#include "widgets/commandwindows.h"

#include <QCoreApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>

Q_LOGGING_CATEGORY(lcPublicLink, "corvane.gui.socketapi.publiclink", QtInfoMsg)

namespace Kiv {

namespace {
const QString passwordKind = QStringLiteral("link share password");
const QString errorKind = QStringLiteral("link share error");
} // namespace

GetOrCreatePublicLinkShare::GetOrCreatePublicLinkShare(const AccountPtr &account, const QString &serverPath,
    bool secureFileDrop, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _manager(account)
    , _serverPath(serverPath)
    , _secureFileDrop(secureFileDrop)
{
    connect(&_manager, &ShareManager::sharesFetched, this, &GetOrCreatePublicLinkShare::sharesFetched);
    connect(&_manager, &ShareManager::linkShareCreated, this, &GetOrCreatePublicLinkShare::linkShareCreated);
    connect(&_manager, &ShareManager::linkShareRequiresPassword, this,
        &GetOrCreatePublicLinkShare::linkShareRequiresPassword);
    connect(&_manager, &ShareManager::serverError, this, &GetOrCreatePublicLinkShare::serverError);
}

QString GetOrCreatePublicLinkShare::contextMenuShareName()
{
    // Translated in the socket API's context, so the marker follows the user's language.
    return QCoreApplication::translate("Kiv::SocketApi", "Context menu share");
}

void GetOrCreatePublicLinkShare::run()
{
    qCDebug(lcPublicLink) << "Fetching shares";
    _manager.requestSharesForPath(_serverPath);
}

void GetOrCreatePublicLinkShare::sharesFetched(const QList<SharePtr> &shares)
{
    const QString shareName = contextMenuShareName();
    for (const SharePtr &share : shares) {
        const auto linkShare = qSharedPointerDynamicCast<LinkShare>(share);
        if (linkShare && linkShare->getName() == shareName) {
            qCDebug(lcPublicLink) << "Found existing share, reusing";
            emit done(linkShare->getLink().toString());
            deleteLater();
            return;
        }
    }
    qCDebug(lcPublicLink) << "Creating new share";
    if (_secureFileDrop)
        _manager.requestNewSecureFileDropLinkShare(_serverPath, shareName, QString());
    else
        _manager.requestNewLinkShare(_serverPath, shareName, QString());
}

void GetOrCreatePublicLinkShare::linkShareCreated(const QSharedPointer<LinkShare> &share)
{
    qCDebug(lcPublicLink) << "New share created";
    emit done(share->getLink().toString());
    deleteLater();
}

void GetOrCreatePublicLinkShare::passwordRequired()
{
    // Asked without an event loop of its own; the run goes on from the dialog's answer. A request
    // for a path already asked about is left to the open question.
    if (CommandWindows::instance().raise(passwordKind, _serverPath)) {
        deleteLater();
        return;
    }
    auto *dialog = new QInputDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tr("Password for share required"));
    dialog->setLabelText(tr("Please enter a password for your link share:"));
    dialog->setTextEchoMode(QLineEdit::Password);
    connect(dialog, &QInputDialog::textValueSelected, this,
        [this](const QString &password) { _manager.requestNewLinkShare(_serverPath, QString(), password); });
    connect(dialog, &QDialog::rejected, this, [this] {
        emit error(tr("No password was given for the link share."));
        deleteLater();
    });
    CommandWindows::instance().add(passwordKind, _serverPath, dialog);
    dialog->open();
}

void GetOrCreatePublicLinkShare::linkShareRequiresPassword(const QString &message)
{
    qCInfo(lcPublicLink) << "Could not create link share:" << message;
    emit error(message);
    deleteLater();
}

void GetOrCreatePublicLinkShare::serverError(int code, const QString &message)
{
    qCWarning(lcPublicLink) << "Share fetch/create error" << code << message;
    if (!CommandWindows::instance().raise(errorKind, _serverPath)) {
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Sharing error"),
            tr("Could not retrieve or create the public link share. Error:\n\n%1").arg(message), QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        CommandWindows::instance().add(errorKind, _serverPath, box);
        box->open();
    }
    emit error(message);
    deleteLater();
}

} // namespace Kiv
