#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QImage;
class QJsonDocument;

namespace Kiv {

class AccountState;
class JsonApiJob;

/// The signed-in user's data for one account: id (checked against the account's user), display
/// name, quota and, on request, the avatar. Refreshes every 30 s while active.
///
/// fetchedLastInfo follows every successful user-data reply; when the avatar is wanted it waits for
/// the avatar, but an avatar request that fails or never answers (request time-out) still ends with
/// fetchedLastInfo, without a new avatar.
class UserInfo : public QObject {
    Q_OBJECT

public:
    static constexpr int defaultRefreshInterval = 30000;
    static constexpr int defaultFailedRefreshInterval = 5000;
    static constexpr int defaultRequestTimeout = 20000;

    UserInfo(AccountState *accountState, bool allowDisconnectedAccountState, bool fetchAvatarImage,
        QObject *parent = nullptr);
    ~UserInfo() override;

    void setActive(bool active);
    bool isActive() const { return _active; }

    qint64 lastQuotaTotalBytes() const { return _lastQuotaTotalBytes; }
    qint64 lastQuotaUsedBytes() const { return _lastQuotaUsedBytes; }
    /// The refresh timer; exposed so tests can see what is scheduled.
    const QTimer &refreshTimer() const { return _jobRestartTimer; }

    /// Seams for tests: the refresh after a reply, after a failure, and each request's time-out.
    void setRefreshInterval(int msec);
    void setFailedRefreshInterval(int msec);
    void setRequestTimeout(int msec);
    /// Pretends the last reply arrived at this time (for the activation schedule).
    void setLastInfoReceived(const QDateTime &time);

signals:
    void quotaUpdated(qint64 total, qint64 used);
    void fetchedLastInfo(Kiv::UserInfo *userInfo);

public slots:
    void slotFetchInfo();

private slots:
    void slotUpdateLastInfo(const QJsonDocument &json);
    void slotAccountStateChanged();
    void slotRequestFailed();
    void slotAvatarImage(const QImage &image);

private:
    bool isReadyToFetch() const;

    QPointer<AccountState> _accountState;
    bool _allowDisconnectedAccountState;
    bool _fetchAvatarImage;
    qint64 _lastQuotaTotalBytes = 0;
    qint64 _lastQuotaUsedBytes = 0;
    QTimer _jobRestartTimer;
    QDateTime _lastInfoReceived;
    bool _active = false;
    QPointer<JsonApiJob> _job;
    int _refreshInterval = defaultRefreshInterval;
    int _failedRefreshInterval = defaultFailedRefreshInterval;
    int _requestTimeout = defaultRequestTimeout;
};

} // namespace Kiv
