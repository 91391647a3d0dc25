#pragma once

#include "accounts/accountstate.h"
#include "activities/activitydata.h"
#include "engine/syncfileitem.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

namespace Kiv {

class ActivityListModel;
class Folder;
class FolderMan;
struct FolderSizeLimitQuestion;
class ProgressInfo;
class UserNotifications;

/// The entries a tray user's client makes itself: from its folders' sync results and errors (errors of
/// a file expire, the rest go once a run shows them mended), the quota warnings, the end-to-end
/// certificate notice and the folders' size-limit questions. It follows the progress dispatcher and
/// the account. Owned by the user; GUI thread only.
class UserSyncActivities : public QObject {
    Q_OBJECT

public:
    static constexpr int expiredActivitiesCheckIntervalMs = 60000;
    static constexpr qint64 errorLifetimeMs = 600000;

    /// The model, the manager and the notifications are not owned and outlive this object.
    UserSyncActivities(AccountStatePtr accountState, ActivityListModel *activityModel, FolderMan *folderMan,
        UserNotifications *notifications, QObject *parent = nullptr);

    /// An item a folder of the account completed.
    void itemCompleted(const QString &folderAlias, const Kiv::SyncFileItemPtr &item);
    void processCompletedSyncItem(const Folder *folder, const SyncFileItemPtr &item);
    void addError(const QString &folderAlias, const QString &message, Kiv::ErrorCategory category);
    void addErrorToGui(const QString &folderAlias, Kiv::SyncFileItem::Status status, const QString &errorMessage,
        const QString &subject, Kiv::ErrorCategory category);
    /// Lists a notification of one of the account's folders, once per id.
    void addNotification(const Kiv::Folder *folder, const Kiv::Activity &activity);
    /// Puts a folder's size-limit question into the activity list: keep or stop syncing it.
    void addFolderSizeLimitQuestion(const Kiv::Folder *folder, const Kiv::FolderSizeLimitQuestion &question);
    /// Drops the errors that expired; the check's timer stops once no error is left.
    void checkExpiredActivities();
    bool isExpiredActivitiesCheckTimerActive() const { return _expiredActivitiesCheckTimer.isActive(); }

private:
    void progressInfo(const QString &folderAlias, const Kiv::ProgressInfo &progress);
    void quotaChanged(qint64 usedBytes, qint64 availableBytes);
    void updateCertificateMigrationNotice();
    /// A folder of this account by its alias, or null.
    const Folder *ownFolder(const QString &folderAlias) const;
    QString fileActionText(const QString &action, const QString &fileName) const;

    AccountStatePtr _accountState;
    ActivityListModel *_activityModel;
    QPointer<FolderMan> _folderMan;
    UserNotifications *_notifications;
    QTimer _expiredActivitiesCheckTimer;
    int _lastQuotaPercent = 0;
    Activity _lastQuotaActivity;
};

} // namespace Kiv
