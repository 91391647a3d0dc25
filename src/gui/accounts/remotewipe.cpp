/*
 * Asks the server whether the account has to be wiped, has the local data and the account removed
 * if so, and then reports success. An app password starts the check; slotCheckJob() reads the
 * verdict and runs the wiper or removes the account directly; slotAccountRemoved() then schedules
 * the report. _wipeAuthorized ties a removal to a wipe the server ordered, so an ordinary removal
 * is not reported. release() lets the object live on without its owner until a pending report has
 * finished.
 */
#include "accounts/remotewipe.h"

#include "accounts/accountregistry.h"
#include "utility.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

Q_LOGGING_CATEGORY(lcRemoteWipe, "corvane.gui.remotewipe", QtInfoMsg)

namespace Kiv {

namespace {

const QLatin1String checkPathC("/index.php/core/wipe/check");
const QLatin1String successPathC("/index.php/core/wipe/success");

struct ParsedReply {
    QJsonObject object;
    QJsonParseError parseError;
};

ParsedReply readReply(QNetworkReply *reply)
{
    // This empties the reply, so it can be read only once. Invalid JSON, or JSON whose top level
    // is an array, gives an empty object.
    ParsedReply parsed;
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parsed.parseError);
    parsed.object = document.object();
    return parsed;
}

// The first of: the server's own error text, the network error, the parse error.
QString failureText(const ParsedReply &parsed, QNetworkReply *reply, const QString &endpoint)
{
    const QString serverError = parsed.object.value(QStringLiteral("error")).toString();
    if (!serverError.isEmpty())
        return QStringLiteral("Error returned from the server: <em>%1</em>").arg(serverError.toHtmlEscaped());
    if (reply->error() != QNetworkReply::NoError) {
        return QStringLiteral("There was an error accessing the '%1' endpoint: <br><em>%2</em>")
            .arg(endpoint, reply->errorString().toHtmlEscaped());
    }
    return QStringLiteral("Could not parse the JSON returned from the server: <br><em>%1</em>")
        .arg(parsed.parseError.errorString());
}

bool failed(const ParsedReply &parsed, QNetworkReply *reply)
{
    // Qt also treats HTTP error statuses as network errors, so a 404 with a valid JSON body still
    // counts as failed and its content cannot order a wipe.
    return reply->error() != QNetworkReply::NoError || parsed.parseError.error != QJsonParseError::NoError;
}

// One wiper for the whole process, not owned here; whoever registered it has to set null before
// destroying it.
RemoteWipe::LocalDataWiper *registeredWiper = nullptr;

} // namespace

void RemoteWipe::setLocalDataWiper(LocalDataWiper *wiper)
{
    registeredWiper = wiper;
}

RemoteWipe::LocalDataWiper *RemoteWipe::localDataWiper()
{
    return registeredWiper;
}

RemoteWipe::RemoteWipe(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
    , _networkManager(new QNetworkAccessManager(this))
{
    // Decided once, at construction: a wiper has to be registered before this object is made for
    // its local clean-up to run.
    if (registeredWiper) {
        qCDebug(lcRemoteWipe) << "A local data wiper is present, a remote wipe will clean up local data first";
        _accountRemovedByFolderManager = true;
    }
    if (!_account)
        return;
    connect(_account.data(), &Account::appPasswordRetrieved, this, &RemoteWipe::startCheckJobWithAppPassword);
    // This object uses its own network manager, so its TLS errors have to be routed to the account
    // explicitly.
    connect(_networkManager, &QNetworkAccessManager::sslErrors, _account.data(), &Account::slotHandleSslErrors);
}

RemoteWipe::~RemoteWipe() = default;

void RemoteWipe::setAccountRegistry(AccountRegistry *registry, AccountState *accountState)
{
    if (_registry)
        disconnect(_registry, nullptr, this, nullptr);
    _registry = registry;
    _accountState = registry ? accountState : nullptr;
}

void RemoteWipe::release()
{
    // Forgetting the account state makes a check reply that arrives later end without a wipe or a
    // signal.
    _released = true;
    _accountState = nullptr;
    // Queued: the removal that destroys the owner may be about to start the success report.
    QMetaObject::invokeMethod(this, &RemoteWipe::deleteWhenIdle, Qt::QueuedConnection);
}

void RemoteWipe::deleteWhenIdle()
{
    // Reached from release() and again when a report ends; whichever comes last finds both
    // conditions met and deletes the object.
    if (_released && !_successReportPending)
        deleteLater();
}

AccountState *RemoteWipe::ownAccountState() const
{
    return _registry ? _accountState : nullptr;
}

QNetworkReply *RemoteWipe::post(const QString &path)
{
    QNetworkRequest request(Utility::concatUrlPath(_account->url(), path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setSslConfiguration(_account->getOrCreateSslConfig());
    // Every byte outside the unreserved set is escaped, so no character of the password ("&", "+", "=")
    // can change the form's meaning.
    const QByteArray body = QByteArrayLiteral("token=") + QUrl::toPercentEncoding(_appPassword);
    return _networkManager->post(request, body);
}

void RemoteWipe::startCheckJobWithAppPassword(const QString &appPassword)
{
    if (appPassword.isEmpty()) {
        qCDebug(lcRemoteWipe) << "not checking remote wipe status: app password is empty";
        return;
    }
    // Kept after the check because the success report posts the same token.
    _appPassword = appPassword;
    // A newer check replaces an older one still running; the older reply is dropped when it comes.
    QNetworkReply *reply = post(checkPathC);
    _networkReplyCheck = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { slotCheckJob(reply); });
}

void RemoteWipe::slotCheckJob(QNetworkReply *reply)
{
    reply->deleteLater();
    // If check B starts while A is running, _networkReplyCheck points to B; A's reply is freed and
    // ignored, and only B's verdict counts.
    if (reply != _networkReplyCheck)
        return;
    _networkReplyCheck = nullptr;

    const ParsedReply parsed = readReply(reply);
    // Stays false when the request fails, which then ends in noWipeOrdered. Only a JSON boolean
    // true orders a wipe; the string "true" or the number 1 reads as false.
    bool wipe = false;
    if (failed(parsed, reply))
        qCWarning(lcRemoteWipe).noquote() << failureText(parsed, reply, QStringLiteral("token"));
    else
        wipe = parsed.object.value(QStringLiteral("wipe")).toBool(false);

    AccountState *accountState = ownAccountState();
    if (!accountState)
        return;

    if (wipe) {
        qCInfo(lcRemoteWipe) << "Starting remote wipe for" << _account->displayName();
        // Set before the signal, the wiper and the removal, since slotWipeDone() and
        // slotAccountRemoved() both test it while these run.
        _wipeAuthorized = true;
        _account->setRemoteWipeRequested(true);
        emit authorized(accountState);
        // A wiper gone since this handler was made leaves the account in place, as the wipe did not run.
        if (_accountRemovedByFolderManager && registeredWiper)
            slotWipeDone(accountState, registeredWiper->wipeLocalData(accountState));
        if (!_accountRemovedByFolderManager) {
            qCInfo(lcRemoteWipe) << "Deleting account" << _account->displayName();
            _registry->removeWipedAccount(accountState);
        }
    } else {
        emit noWipeOrdered();
    }
}

void RemoteWipe::slotWipeDone(AccountState *accountState, bool success)
{
    // The state serves as an identity: a result for another account, or one that comes after this
    // account's removal, does not match.
    const bool isCurrentAccount = accountState && accountState == _accountState;
    if (!success || !isCurrentAccount || !_wipeAuthorized) {
        qCWarning(lcRemoteWipe) << "will not notify server about wipe success dataWiped=" << success
                                << " isCurrentAccount=" << isCurrentAccount;
        return;
    }
    qCInfo(lcRemoteWipe) << "Deleting account" << _account->displayName();
    if (_registry)
        _registry->removeWipedAccount(accountState);
}

void RemoteWipe::slotAccountRemoved(AccountState *accountState)
{
    if (!accountState || accountState != _accountState)
        return;
    // The state is about to go away, so the pointer is dropped at once, whether or not a wipe was
    // ordered.
    _accountState = nullptr;
    if (!_wipeAuthorized)
        return;
    // Cleared so that one order leads to one report. The pending flag is set before the timer,
    // because a deletion queued by release() may run first and would otherwise destroy the object
    // before it reports.
    _wipeAuthorized = false;
    _successReportPending = true;
    // After the caller has saved the accounts: the report is the last step of the wipe.
    QTimer::singleShot(0, this, &RemoteWipe::notifyServerSuccess);
}

void RemoteWipe::notifyServerSuccess()
{
    qCInfo(lcRemoteWipe) << "Notifying server about successful remote wipe for" << _account->displayName();
    _successReportPending = true;
    QNetworkReply *reply = post(successPathC);
    _networkReplySuccess = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { slotNotifyServerSuccessFinished(reply); });
}

void RemoteWipe::slotNotifyServerSuccessFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    const ParsedReply parsed = readReply(reply);
    // A failed report is only logged and not sent again; the steps below run either way, so a
    // released object is still deleted.
    if (failed(parsed, reply))
        qCWarning(lcRemoteWipe).noquote() << failureText(parsed, reply, QStringLiteral("success"));
    // Only the latest report clears the pending flag; an older reply must not allow deletion while
    // a newer one is running.
    if (reply == _networkReplySuccess) {
        _networkReplySuccess = nullptr;
        _successReportPending = false;
    }
    deleteWhenIdle();
}

} // namespace Kiv
