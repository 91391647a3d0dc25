#pragma once

#include "accounts/accountstate.h"
#include "activities/activitydata.h"
#include "engine/syncfileitem.h"
#include "search/unifiedsearchresultslistmodel.h"
#include "services/userstatusconnector.h"

#include <QColor>
#include <QHash>
#include <QMimeDatabase>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>

#include <QNetworkReply>

namespace Kiv {

class AccountApp;
class AccountManager;
class ActivityListModel;
class Folder;
class FolderMan;
struct FolderSizeLimitQuestion;
class ProgressInfo;
class UnifiedSearchResultsListModel;

/// The tray's view of one account: its activity list, its notifications (polled or pushed), the
/// entries built from sync results, errors and quota, and the account data the tray window shows.
/// Made and kept by the user model; GUI thread only.
class User : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the user model")
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(QString server READ server CONSTANT)
    Q_PROPERTY(QColor headerColor READ headerColor NOTIFY headerColorChanged)
    Q_PROPERTY(QColor headerTextColor READ headerTextColor NOTIFY headerTextColorChanged)
    Q_PROPERTY(QColor accentColor READ accentColor NOTIFY accentColorChanged)
    Q_PROPERTY(bool serverHasUserStatus READ serverHasUserStatus CONSTANT)
    Q_PROPERTY(Kiv::UserStatus::OnlineStatus status READ status NOTIFY statusChanged)
    Q_PROPERTY(QUrl statusIcon READ statusIcon NOTIFY statusChanged)
    Q_PROPERTY(QString statusEmoji READ statusEmoji NOTIFY statusChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusChanged)
    Q_PROPERTY(
        bool desktopNotificationsAllowed READ isDesktopNotificationsAllowed NOTIFY desktopNotificationsAllowedChanged)
    Q_PROPERTY(bool hasLocalFolder READ hasLocalFolder NOTIFY hasLocalFolderChanged)
    Q_PROPERTY(bool isFeaturedAppEnabled READ isFeaturedAppEnabled NOTIFY featuredAppChanged)
    Q_PROPERTY(QString featuredAppIcon READ featuredAppIcon NOTIFY featuredAppChanged)
    Q_PROPERTY(QString featuredAppAccessibleName READ featuredAppAccessibleName NOTIFY featuredAppChanged)
    Q_PROPERTY(QString avatar READ avatarUrl NOTIFY avatarChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY accountStateChanged)
    Q_PROPERTY(bool isSignedOut READ isSignedOut NOTIFY accountStateChanged)
    Q_PROPERTY(bool needsToSignTermsOfService READ needsToSignTermsOfService NOTIFY accountStateChanged)
    Q_PROPERTY(
        Kiv::UnifiedSearchResultsListModel *unifiedSearchResultsListModel READ unifiedSearchResultsListModel CONSTANT)
    Q_PROPERTY(QVariantList groupFolders READ groupFolders NOTIFY groupFoldersChanged)
    Q_PROPERTY(bool canLogout READ canLogout CONSTANT)

public:
    /// Refresh activities and notifications at most this often while polling.
    static constexpr qint64 minimumRefreshIntervalMs = 15000;
    static constexpr int expiredActivitiesCheckIntervalMs = 60000;
    static constexpr qint64 errorLifetimeMs = 600000;
    /// After this long without a desktop notification, what was notified is forgotten.
    static constexpr qint64 notifiedMemoryMs = 3600000;

    /// Milliseconds of a monotonic clock; a seam for tests.
    using Clock = std::function<qint64()>;
    static void setClock(Clock clock);
    static qint64 now();

    /// The managers are not owned.
    User(AccountStatePtr accountState, bool isCurrent, FolderMan *folderMan, AccountManager *accountManager,
        QObject *parent = nullptr);
    ~User() override;

    AccountStatePtr accountState() const { return _accountState; }
    bool isCurrentUser() const { return _isCurrentUser; }
    void setCurrentUser(bool isCurrent) { _isCurrentUser = isCurrent; }
    ActivityListModel *getActivityModel() const { return _activityModel; }
    UnifiedSearchResultsListModel *unifiedSearchResultsListModel() const { return _unifiedSearchResultsModel; }
    Folder *getFolder() const;
    bool isGlimmetEnabled() const;
    AccountApp *confabApp() const;
    bool isPublicShareLink() const;
    QString server(bool shortened = true) const;

    QString name() const;
    QColor headerColor() const;
    QColor headerTextColor() const;
    QColor accentColor() const;
    bool serverHasUserStatus() const;
    UserStatus::OnlineStatus status() const;
    QUrl statusIcon() const;
    QString statusEmoji() const;
    QString statusMessage() const;
    bool isDesktopNotificationsAllowed() const;
    bool hasLocalFolder() const { return getFolder() != nullptr; }
    bool isFeaturedAppEnabled() const;
    QString featuredAppIcon() const;
    QString featuredAppAccessibleName() const;
    QString avatarUrl() const;
    bool isConnected() const;
    bool isSignedOut() const;
    /// Signs the account in again after a sign-out; the user is asked for what the server wants.
    Q_INVOKABLE void logIn();
    bool needsToSignTermsOfService() const;
    QVariantList groupFolders() const { return _groupFolders; }
    bool canLogout() const { return !isPublicShareLink(); }

    /// The gate of desktop notifications for an id.
    bool canShowNotification(qint64 notificationId);
    void processCompletedSyncItem(const Folder *folder, const SyncFileItemPtr &item);
    /// Opens a group folder: locally when the journal knows it, else in the browser's file view.
    void openFolderLocallyOrInBrowser(const QString &fullRemotePath);
    /// Whether the tray window is open, as the tray reports it: activities are fetched, and the
    /// activity list pages in more rows, only while it is.
    void setTrayOpen(bool open);
    bool isNotificationFetchRunning() const { return _isNotificationFetchRunning; }
    int notificationRequestsRunning() const { return _notificationRequestsRunning; }
    bool isNotificationTimerActive() const { return _notificationCheckTimer.isActive(); }
    bool isExpiredActivitiesCheckTimerActive() const { return _expiredActivitiesCheckTimer.isActive(); }

    /// Puts a folder's size-limit question into the activity list: keep or stop syncing it.
    void addFolderSizeLimitQuestion(const Kiv::Folder *folder, const Kiv::FolderSizeLimitQuestion &question);

signals:
    void nameChanged();
    void hasLocalFolderChanged();
    void featuredAppChanged();
    void avatarChanged();
    void accountStateChanged();
    void statusChanged();
    void desktopNotificationsAllowedChanged();
    void headerColorChanged();
    void headerTextColorChanged();
    void accentColorChanged();
    void sendReplyMessage(int activityIndex, const QString &conversationToken, const QString &message,
        const QString &replyTo);
    void groupFoldersChanged();
    // What the user asks of the tray; the user model passes them on.
    void settingsRequested();
    void confabMessageRequested(const QString &title, const QString &message, const QString &replyTo,
        const QString &token, const Kiv::AccountStatePtr &accountState);
    void callDialogRequested(const Kiv::Activity &callNotification, const Kiv::AccountStatePtr &accountState);
    /// The account's navigation apps were fetched again: the tray's apps menu is rebuilt.
    void navigationAppsChanged();

public slots:
    void slotItemCompleted(const QString &folder, const Kiv::SyncFileItemPtr &item);
    void slotProgressInfo(const QString &folder, const Kiv::ProgressInfo &progress);
    void slotAddError(const QString &folderAlias, const QString &message, Kiv::ErrorCategory category);
    void slotAddErrorToGui(const QString &folderAlias, Kiv::SyncFileItem::Status status, const QString &errorMessage,
        const QString &subject, Kiv::ErrorCategory category);
    void slotAddNotification(const Kiv::Folder *folder, const Kiv::Activity &activity);
    void slotSendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row);
    void slotBuildNotificationDisplay(const Kiv::ActivityList &list);
    void slotNotificationFetchFinished();
    void slotBuildIncomingCallDialogs(const Kiv::ActivityList &list);
    void slotRefreshNotifications();
    void slotRefreshActivitiesInitial();
    void slotRefreshActivities();
    void slotRefresh();
    void slotRefreshUserStatus();
    void slotRefreshImmediately();
    void setNotificationRefreshInterval(std::chrono::milliseconds interval);
    void slotRebuildNavigationAppList();
    void slotSendReplyMessage(int activityIndex, const QString &conversationToken, const QString &message,
        const QString &replyTo);
    Q_INVOKABLE void forceSyncNow() const;
    void slotAccountCapabilitiesChangedRefreshGroupFolders();
    void slotFetchGroupFolders();

private slots:
    void slotPushNotificationsReady();
    void slotDisconnectPushNotifications();
    void slotReceivedPushNotification(Kiv::Account *account);
    void slotReceivedPushActivity(Kiv::Account *account);
    void slotCheckExpiredActivities();
    void slotGroupFoldersFetched(QNetworkReply *reply);
    void slotQuotaChanged(qint64 usedBytes, qint64 availableBytes);
    void checkNotifiedNotifications();
    void showDesktopNotification(const QString &title, const QString &message, qint64 notificationId);
    void showDesktopNotification(const Kiv::Activity &activity);
    void showDesktopNotification(const Kiv::ActivityList &activityList);
    void showDesktopConfabNotification(const Kiv::Activity &activity);

private:
    /// A notification action's request for the activity in row ended with statusCode: on success the row goes.
    void endNotificationRequest(int row, int statusCode);
    bool checkPushNotificationsAreReady();
    void connectPushNotifications();
    void postGuiLog(const QString &title, const QString &message);
    void restartGuiLogTimer() { _guiLogTimerStart = now(); }
    void addGroupFolder(const QString &mountPoint);
    void prependLocalFolder();
    void updateCertificateMigrationNotice();
    QString fileActionText(const QString &action, const QString &fileName) const;
    bool isTrayOpen() const { return _trayOpen; }
    /// A link may carry the account's credentials only to the account's own server.
    static bool isAccountServerUrl(const QUrl &url, const AccountPtr &account);

    AccountStatePtr _accountState;
    bool _isCurrentUser;
    bool _trayOpen = false;
    QPointer<FolderMan> _folderMan;
    QPointer<AccountManager> _accountManager;
    ActivityListModel *_activityModel;
    UnifiedSearchResultsListModel *_unifiedSearchResultsModel;
    QVariantList _groupFolders;
    QTimer _expiredActivitiesCheckTimer;
    QTimer _notificationCheckTimer;
    // Start of the last refresh, by account state; -1 when not started.
    QHash<AccountState *, qint64> _timeSinceLastCheck;
    qint64 _guiLogTimerStart = -1;
    QSet<qint64> _notifiedNotifications;
    QMimeDatabase _mimeDatabase;
    int _notificationRequestsRunning = 0;
    bool _isNotificationFetchRunning = false;
    int _lastQuotaPercent = 0;
    Activity _lastQuotaActivity;
    QList<QMetaObject::Connection> _pushConnections;
};

} // namespace Kiv
