/*
 * Two timers drive the check: a repeating one polls the server for the call's participants, and a
 * single-shot one ends the check at the deadline. Setting the token or the account restarts both,
 * so either may come first; a poll that lacks one of them sends nothing. Replies arrive
 * asynchronously and end the check when the participant list is empty or names the account's own
 * user. Calling setChecking(false) directly stops the timers without emitting stopNotifying.
 */
#include "callstatechecker.h"

#include "account/account.h"
#include "accounts/accountstate.h"
#include "network/abstractcredentials.h"
#include "network/jsonapijob.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcCallStateChecker, "corvane.gui.callstatechecker", QtInfoMsg)

namespace Kiv {

namespace {
// Servers from version 22.0.0 on (major << 16 | minor << 8 | patch) have the newer call API.
constexpr int lastOldCallApiVersion = 0x15FFFF;
} // namespace

CallStateChecker::CallStateChecker(QObject *parent)
    : QObject(parent)
{
    _statusCheckTimer.setInterval(statusCheckIntervalMs);
    _notificationTimer.setInterval(notificationTimeoutMs);
    _notificationTimer.setSingleShot(true);
    connect(&_notificationTimer, &QTimer::timeout, this, &CallStateChecker::slotNotificationTimerElapsed);
    connect(&_statusCheckTimer, &QTimer::timeout, this, &CallStateChecker::slotStatusCheckTimerElapsed);
}

void CallStateChecker::setToken(const QString &token)
{
    _token = token;
    emit tokenChanged();
    reset();
}

void CallStateChecker::setAccountState(AccountState *accountState)
{
    _accountState = accountState;
    emit accountStateChanged();
    reset();
}

// Stopping first lets go of a request made for the old token or account, so it can't hold back the
// next poll. checkingChanged is emitted twice, first with checking false, then true.
void CallStateChecker::reset()
{
    qCInfo(lcCallStateChecker) << "Resetting call check";
    setChecking(false);
    setChecking(true);
}

void CallStateChecker::setChecking(bool checking)
{
    if (checking) {
        qCInfo(lcCallStateChecker) << "Starting to check state of call with token:" << _token;
        // start() on a running timer begins its interval again, so setting checking to true once
        // more also puts off the deadline. The first request goes out after one poll interval, not
        // at once.
        _notificationTimer.start();
        _statusCheckTimer.start();
    } else {
        qCInfo(lcCallStateChecker) << "Stopping checking of call state for call with token:" << _token;
        _notificationTimer.stop();
        _statusCheckTimer.stop();
        // The request itself runs on; its reply is still handled.
        _stateCheckJob.clear();
    }
    _checking = checking;
    emit checkingChanged();
}

void CallStateChecker::slotStatusCheckTimerElapsed()
{
    // While a request is still held, the tick passes without a new one. The QPointer turns null by
    // itself when the job is destroyed.
    if (_stateCheckJob)
        return;
    startCallStateCheck();
}

void CallStateChecker::slotNotificationTimerElapsed()
{
    qCInfo(lcCallStateChecker) << "Notification timer elapsed, stopping call checking of call with token:" << _token;
    setChecking(false);
    emit stopNotifying();
}

bool CallStateChecker::isNewCallApi() const
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    // For example, 21.0.9 packs to 0x150009 and takes the old API, while 22.0.0 packs to 0x160000
    // and takes the new one. Without an account the answer is false.
    return account && account->serverVersionInt() > lastOldCallApiVersion;
}

void CallStateChecker::startCallStateCheck()
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    // Returning here leaves the timers alone, so an account that connects later is picked up by a
    // following tick.
    if (!_accountState || !_accountState->isConnected() || !account || !account->credentials()
        || !account->credentials()->ready()) {
        qCInfo(lcCallStateChecker) << "Could not connect, can't check call state.";
        return;
    }
    if (_token.isEmpty()) {
        qCInfo(lcCallStateChecker) << "No call token set, can't check without it.";
        return;
    }
    // The token names one path segment (the path is taken as decoded text, so only a "/" or a dot
    // segment could lead the request elsewhere on the server).
    if (_token.contains(QLatin1Char('/')) || _token == QLatin1String(".") || _token == QLatin1String("..")) {
        qCWarning(lcCallStateChecker) << "Unusable call token, can't check call state.";
        return;
    }

    qCInfo(lcCallStateChecker) << "Checking state of call with token: " << _token;
    const QString path = QStringLiteral("ocs/v2.php/apps/parley/")
        + (isNewCallApi() ? QStringLiteral("api/v4/call/") : QStringLiteral("api/v1/call/")) + _token;
    _stateCheckJob = new JsonApiJob(account, path, this);
    connect(_stateCheckJob.data(), &JsonApiJob::jsonReceived, this, &CallStateChecker::slotCallStateReceived);
    _stateCheckJob->setVerb(SimpleApiJob::Get);
    _stateCheckJob->start();
}

void CallStateChecker::slotCallStateReceived(const QJsonDocument &json, int statusCode)
{
    // A failed poll decides nothing: the timers stay as they are.
    if (statusCode != 200) {
        qCInfo(lcCallStateChecker) << "Failed to retrieve call state data. Server returned status code: " << statusCode;
        return;
    }

    const QJsonArray participants
        = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    // A missing or differently typed key also reads as an empty array, so a 200 reply without a
    // data array ends the check here too.
    if (participants.isEmpty()) {
        qCInfo(lcCallStateChecker) << "Call has no participants and has therefore been abandoned.";
        emit stopNotifying();
        setChecking(false);
        return;
    }

    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    if (!account)
        return;
    const QString idKey = isNewCallApi() ? QStringLiteral("actorId") : QStringLiteral("userId");
    for (const QJsonValue &participant : participants) {
        const QString id = participant.toObject().value(idKey).toString();
        // A participant without the key yields an empty id, which must not match an empty user
        // name.
        if (!id.isEmpty() && id == account->davUser()) {
            qCInfo(lcCallStateChecker) << "Found own account ID in participants list, meaning call has been joined.";
            emit stopNotifying();
            setChecking(false);
            return;
        }
    }
}

} // namespace Kiv
