#pragma once

#include "accounts/accountstate.h"
#include "activities/activitydata.h"
#include "search/unifiedsearchresultslistmodel.h"
#include "services/userstatusconnector.h"
#include "tray/usernotifications.h"

#include <QColor>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>

#include <QNetworkReply>

namespace Kiv {

class AccountApp;
class AccountManager;
class ActivityListModel;
class Folder;
class FolderMan;
struct FolderSizeLimitQuestion;
class UnifiedSearchResultsListModel;
class UserSyncActivities;

/// The tray's view of one account: its activity list, refreshed by polling or on push, its group
/// folders and the account data the tray window shows. Its server notifications and the entries
/// built from sync results, errors and quota are its parts (UserNotifications, UserSyncActivities).
/// Made and kept by the user model; GUI thread only.
class User
    : public QObject
    , private UserNotifications::Host {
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

    UserNotifications *notifications() const { return _notifications.get(); }
    UserSyncActivities *syncActivities() const { return _syncActivities.get(); }
    /// Opens a group folder: locally when the journal knows it, else in the browser's file view.
    void openFolderLocallyOrInBrowser(const QString &fullRemotePath);
    /// Whether the tray window is open, as the tray reports it: activities are fetched, and the
    /// activity list pages in more rows, only while it is.
    void setTrayOpen(bool open);
    bool isNotificationTimerActive() const { return _notificationCheckTimer.isActive(); }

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
    void slotRefreshActivitiesInitial();
    void slotRefreshActivities();
    void slotRefresh();
    void slotRefreshUserStatus();
    void slotRefreshImmediately();
    void setNotificationRefreshInterval(std::chrono::milliseconds interval);
    void slotRebuildNavigationAppList();
    Q_INVOKABLE void forceSyncNow() const;
    void slotAccountCapabilitiesChangedRefreshGroupFolders();
    void slotFetchGroupFolders();

private slots:
    void slotPushNotificationsReady();
    void slotDisconnectPushNotifications();
    void slotReceivedPushNotification(Kiv::Account *account);
    void slotReceivedPushActivity(Kiv::Account *account);
    void slotGroupFoldersFetched(QNetworkReply *reply);

private:
    // UserNotifications::Host
    qint64 clockMs() const override { return now(); }
    UserStatus::OnlineStatus onlineStatus() const override { return status(); }

    bool checkPushNotificationsAreReady();
    void connectPushNotifications();
    void addGroupFolder(const QString &mountPoint);
    void prependLocalFolder();
    bool isTrayOpen() const { return _trayOpen; }

    AccountStatePtr _accountState;
    bool _isCurrentUser;
    bool _trayOpen = false;
    QPointer<FolderMan> _folderMan;
    QPointer<AccountManager> _accountManager;
    ActivityListModel *_activityModel;
    UnifiedSearchResultsListModel *_unifiedSearchResultsModel;
    std::unique_ptr<UserNotifications> _notifications;
    std::unique_ptr<UserSyncActivities> _syncActivities;
    QVariantList _groupFolders;
    QTimer _notificationCheckTimer;
    // Start of the last refresh, by account state; -1 when not started.
    QHash<AccountState *, qint64> _timeSinceLastCheck;
    QList<QMetaObject::Connection> _pushConnections;
};

} // namespace Kiv
