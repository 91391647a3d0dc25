/*
 * Fetches the signed-in user's data and keeps it fresh with one single-shot timer. Activation and
 * changes of the account state meet in slotAccountStateChanged(), which stops the timer, fetches
 * at once or waits out the rest of the interval. slotFetchInfo() sends the request; its answer
 * goes to slotUpdateLastInfo(), which updates the account and may ask for the avatar, or to
 * slotRequestFailed(), which plans a retry. isReadyToFetch() guards both the planning and the
 * sending, since the account may log out or vanish in between.
 */
#include "accounts/userinfo.h"

#include "account/account.h"
#include "network/abstractcredentials.h"
#include "network/jsonapijob.h"
#include "services/avatarjob.h"

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

namespace Kiv {

UserInfo::UserInfo(QObject *accountState, std::function<AccountPtr()> account, std::function<bool()> isConnected,
    bool allowDisconnectedAccountState, bool fetchAvatarImage, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _account(std::move(account))
    , _isConnected(std::move(isConnected))
    , _allowDisconnectedAccountState(allowDisconnectedAccountState)
    , _fetchAvatarImage(fetchAvatarImage)
{
    connect(&_jobRestartTimer, &QTimer::timeout, this, &UserInfo::slotFetchInfo);
    // Nothing repeats by itself: a path that wants another request has to start the timer again.
    _jobRestartTimer.setSingleShot(true);
}

UserInfo::~UserInfo() = default;

AccountPtr UserInfo::account() const
{
    // The callback holds a plain pointer to the account state, so it may run only after the
    // QPointer has shown that the state still exists.
    return _accountState ? _account() : AccountPtr();
}

void UserInfo::setRefreshInterval(int msec)
{
    _refreshInterval = msec;
}

void UserInfo::setFailedRefreshInterval(int msec)
{
    _failedRefreshInterval = msec;
}

void UserInfo::setRequestTimeout(int msec)
{
    _requestTimeout = msec;
}

void UserInfo::setLastInfoReceived(const QDateTime &time)
{
    _lastInfoReceived = time;
}

void UserInfo::setActive(bool active)
{
    _active = active;
    slotAccountStateChanged();
}

bool UserInfo::isReadyToFetch() const
{
    if (!_accountState || !_active)
        return false;
    const AccountPtr account = this->account();
    if (!account || account->isPublicShareLink())
        return false;
    if (!_isConnected() && !_allowDisconnectedAccountState)
        return false;
    return account->credentials() && account->credentials()->ready();
}

void UserInfo::slotAccountStateChanged()
{
    if (!isReadyToFetch()) {
        _jobRestartTimer.stop();
        return;
    }
    // With an interval of 30000 ms and the last reply 12000 ms ago, the timer gets the remaining
    // 18000 ms. Without an earlier reply the request goes out at once.
    const qint64 elapsed = _lastInfoReceived.isValid() ? _lastInfoReceived.msecsTo(QDateTime::currentDateTime()) : 0;
    if (_lastInfoReceived.isNull() || elapsed >= _refreshInterval)
        slotFetchInfo();
    else
        _jobRestartTimer.start(int(_refreshInterval - elapsed));
}

void UserInfo::slotFetchInfo()
{
    if (!isReadyToFetch())
        return;
    // At most one request is tracked: a new fetch discards the job still under way.
    if (_job) {
        _job->deleteLater();
        _job.clear();
    }

    auto *job = new JsonApiJob(account(), QStringLiteral("ocs/v1.php/cloud/user"), this);
    _job = job;
    job->setTimeout(_requestTimeout);
    // The job reports every run with jsonReceived; only a successful OCS answer carries user data.
    // Anything else (no answer, an error page) counts as a failed request and is retried.
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &json, int statusCode) {
        if (statusCode == 100 || statusCode == 200)
            slotUpdateLastInfo(json);
        else
            slotRequestFailed();
    });
    job->start();
}

void UserInfo::slotRequestFailed()
{
    // Forgetting the quota makes the next successful reply with non-zero figures count as a
    // change, so quotaUpdated is emitted again even if the server's figures stayed the same.
    _lastQuotaTotalBytes = 0;
    _lastQuotaUsedBytes = 0;
    _jobRestartTimer.start(_failedRefreshInterval);
}

void UserInfo::slotUpdateLastInfo(const QJsonDocument &json)
{
    const AccountPtr account = this->account();
    if (!account)
        return;

    const QJsonObject data
        = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();
    const QString userId = data.value(QLatin1String("id")).toString();
    if (!userId.isEmpty()) {
        // The comparison ignores case, so "Anna" and "anna" are the same user, and the server's
        // spelling is then stored. For another user nothing of the reply is kept and the timer is
        // not started from here.
        if (userId.compare(account->davUser(), Qt::CaseInsensitive) != 0) {
            qInfo() << "Authenticated with the wrong user! Please login with the account:" << account->prettyName();
            if (AbstractCredentials *creds = account->credentials())
                creds->askFromUser();
            return;
        }
        account->setDavUser(userId);
    }

    const QString displayName = data.value(QLatin1String("display-name")).toString();
    if (!displayName.isEmpty())
        account->setDavDisplayName(displayName);

    const QJsonObject quota = data.value(QLatin1String("quota")).toObject();
    const auto used = static_cast<qint64>(quota.value(QLatin1String("used")).toDouble());
    const auto total = static_cast<qint64>(quota.value(QLatin1String("quota")).toDouble());
    if (_lastInfoReceived.isNull() || _lastQuotaUsedBytes != used || _lastQuotaTotalBytes != total) {
        _lastQuotaUsedBytes = used;
        _lastQuotaTotalBytes = total;
        emit quotaUpdated(_lastQuotaTotalBytes, _lastQuotaUsedBytes);
    }

    _jobRestartTimer.start(_refreshInterval);
    // Set only after the quota comparison, whose isNull() test makes the first reply announce its
    // quota even when both figures are 0.
    _lastInfoReceived = QDateTime::currentDateTime();

    if (!_fetchAvatarImage || account->isPublicShareLink()) {
        emit fetchedLastInfo(this);
        return;
    }
    auto *avatarJob = new AvatarJob(account, account->davUser(), 128, this);
    avatarJob->setTimeout(_requestTimeout);
    connect(avatarJob, &AvatarJob::avatarPixmap, this, &UserInfo::slotAvatarImage);
    avatarJob->start();
}

void UserInfo::slotAvatarImage(const QImage &image)
{
    // A failed avatar request gives a null image: keep the avatar we have, but the fetch is over.
    if (!image.isNull()) {
        if (const AccountPtr account = this->account())
            account->setAvatar(image);
    }
    emit fetchedLastInfo(this);
}

} // namespace Kiv
