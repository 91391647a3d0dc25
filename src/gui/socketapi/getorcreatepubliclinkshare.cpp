/*
 * Resolves a server path to the URL of a public link by driving a ShareManager through its
 * signals. run() asks for the path's shares; sharesFetched() either reuses the link share with the
 * context menu's name or requests a new one, whose arrival linkShareCreated() reports. Refusals
 * and server errors end in error(). The object is meant for one run: the handlers that finish it
 * schedule its deletion, so a caller connects to done and error before calling run() and does not
 * keep the pointer.
 */
#include "socketapi/getorcreatepubliclinkshare.h"

#include "sharing/linkshare.h"
#include "socketapi/socketapiuidelegate.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcPublicLink, "corvane.gui.socketapi.publiclink", QtInfoMsg)

namespace Kiv {

// The manager is a member, so its signals stop with this object and no answer can reach a deleted
// run.
GetOrCreatePublicLinkShare::GetOrCreatePublicLinkShare(const AccountPtr &account, FolderMan *folderMan,
    const QString &serverPath, bool secureFileDrop, SocketApiUiDelegate *ui, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _ui(ui)
    , _manager(account, folderMan)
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
    // Only starts the request; the result comes later through sharesFetched() or serverError().
    qCDebug(lcPublicLink) << "Fetching shares";
    _manager.requestSharesForPath(_serverPath);
}

void GetOrCreatePublicLinkShare::sharesFetched(const QList<SharePtr> &shares)
{
    const QString shareName = contextMenuShareName();
    // The list may hold other kinds of share, for which the cast gives null. The name must match
    // exactly, so a link made while another language was active is not found and a new one is
    // made.
    for (const SharePtr &share : shares) {
        const auto linkShare = qSharedPointerDynamicCast<LinkShare>(share);
        if (linkShare && linkShare->getName() == shareName) {
            qCDebug(lcPublicLink) << "Found existing share, reusing";
            emit done(linkShare->getLink().toString());
            // Deferred, because this slot still runs inside a signal of the member _manager.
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
    // Asked without an event loop of its own; the run goes on from the answer. A request for a path
    // already asked about is left to the open question.
    const QPointer<GetOrCreatePublicLinkShare> self(this);
    const auto answer = [self](const std::optional<QString> &password) {
        if (!self)
            return;
        if (password) {
            self->_manager.requestNewLinkShare(self->_serverPath, QString(), *password);
            return;
        }
        emit self->error(tr("No password was given for the link share."));
        self->deleteLater();
    };
    if (!_ui) {
        answer(std::nullopt);
        return;
    }
    if (!_ui->askLinkSharePassword(_serverPath, answer))
        deleteLater();
}

void GetOrCreatePublicLinkShare::linkShareRequiresPassword(const QString &message)
{
    qCInfo(lcPublicLink) << "Could not create link share:" << message;
    emit error(message);
    deleteLater();
}

void GetOrCreatePublicLinkShare::serverError(int code, const QString &message)
{
    // The user hears of the failure through the delegate when there is one; the caller gets the
    // same message through error() in either case.
    qCWarning(lcPublicLink) << "Share fetch/create error" << code << message;
    if (_ui)
        _ui->showLinkShareError(_serverPath, message);
    emit error(message);
    deleteLater();
}

} // namespace Kiv
