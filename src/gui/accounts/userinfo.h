#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QTimer>

#include <functional>

class QImage;
class QJsonDocument;

namespace Kiv {

class Account;
class JsonApiJob;
using AccountPtr = QSharedPointer<Account>;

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

    /// Follows an account state: its account, whether it is connected, and its stateChanged signal.
    /// A template so that this module needs only what it reads, not the account state's module.
    template <typename AccountStateT>
    UserInfo(AccountStateT *accountState, bool allowDisconnectedAccountState, bool fetchAvatarImage,
        QObject *parent = nullptr)
        : UserInfo(
            accountState, [accountState] { return accountState->account(); },
            [accountState] { return accountState->isConnected(); }, allowDisconnectedAccountState, fetchAvatarImage,
            parent)
    {
        if (accountState)
            connect(accountState, &AccountStateT::stateChanged, this, &UserInfo::slotAccountStateChanged);
    }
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
    /// The callbacks are used only while `accountState` lives.
    UserInfo(QObject *accountState, std::function<AccountPtr()> account, std::function<bool()> isConnected,
        bool allowDisconnectedAccountState, bool fetchAvatarImage, QObject *parent);

    bool isReadyToFetch() const;
    /// The followed state's account; null once the state is gone.
    AccountPtr account() const;

    QPointer<QObject> _accountState;
    std::function<AccountPtr()> _account;
    std::function<bool()> _isConnected;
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
