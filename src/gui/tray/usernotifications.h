#pragma once

#include "accounts/accountstate.h"
#include "activities/activitydata.h"
#include "services/userstatusconnector.h"

#include <QObject>
#include <QPointer>
#include <QSet>

namespace Kiv {

class AccountManager;
class ActivityListModel;

/// A tray user's server notifications: fetching them, the gate of desktop notifications (each id is
/// announced once; an hour without any forgets what was announced), incoming calls, and the actions
/// and chat replies sent back to the server. Owned by the user; GUI thread only.
class UserNotifications : public QObject {
    Q_OBJECT

public:
    /// After this long without a desktop notification, what was notified is forgotten.
    static constexpr qint64 notifiedMemoryMs = 3600000;

    /// What the notifications ask of the user that owns them.
    class Host {
    public:
        virtual ~Host() = default;
        /// Milliseconds of the user's monotonic clock.
        virtual qint64 clockMs() const = 0;
        /// Calls do not ring while this is "do not disturb".
        virtual UserStatus::OnlineStatus onlineStatus() const = 0;
    };

    /// The model, the manager and the host are not owned; the host outlives the notifications.
    UserNotifications(AccountStatePtr accountState, ActivityListModel *activityModel, AccountManager *accountManager,
        Host *host, QObject *parent = nullptr);

    /// The id of an entry the client makes itself, derived from its text.
    static qint64 idOfText(const QString &text);

    /// Fetches the server's notifications unless a fetch or an action request is running.
    void refresh();
    bool isFetchRunning() const { return _isFetchRunning; }
    int requestsRunning() const { return _requestsRunning; }

    /// The gate of desktop notifications for an id.
    bool canShowNotification(qint64 notificationId);
    bool wasNotified(qint64 notificationId) const { return _notified.contains(notificationId); }
    /// Lists an entry the client made itself, once per id, without a desktop notification.
    void addNotificationOnce(const Kiv::Activity &activity);
    /// Lists an activity that has links and announces it on the desktop, through the gate.
    void showDesktopNotification(const Kiv::Activity &activity);

    /// Lists and announces the fetched notifications not yet announced: one alone by its subject,
    /// several as their count.
    void buildNotificationDisplay(const Kiv::ActivityList &list);
    /// Sends a notification's action; on success the activity in row leaves the list. The request goes
    /// only to the account's own server: any other link opens in the browser.
    void sendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row);
    void sendReplyMessage(int activityIndex, const QString &conversationToken, const QString &message,
        const QString &replyTo);

signals:
    void confabMessageRequested(const QString &title, const QString &message, const QString &replyTo,
        const QString &token, const Kiv::AccountStatePtr &accountState);
    void callDialogRequested(const Kiv::Activity &callNotification, const Kiv::AccountStatePtr &accountState);

private:
    void buildIncomingCallDialogs(const Kiv::ActivityList &list);
    void endNotificationRequest(int row, int statusCode);
    void forgetOldNotified();
    void showDesktopNotification(const QString &title, const QString &message, qint64 notificationId);
    void showDesktopNotification(const Kiv::ActivityList &activityList);
    void showDesktopConfabNotification(const Kiv::Activity &activity);
    void postGuiLog(const QString &title, const QString &message);
    void restartGuiLogTimer() { _guiLogTimerStart = _host->clockMs(); }
    bool isDesktopNotificationsAllowed() const;
    QString accountNameForMessage(const QString &accName) const;
    /// A link may carry the account's credentials only to the account's own server.
    static bool isAccountServerUrl(const QUrl &url, const AccountPtr &account);

    AccountStatePtr _accountState;
    ActivityListModel *_activityModel;
    QPointer<AccountManager> _accountManager;
    Host *_host;
    QSet<qint64> _notified;
    qint64 _guiLogTimerStart = -1;
    int _requestsRunning = 0;
    bool _isFetchRunning = false;
};

} // namespace Kiv
