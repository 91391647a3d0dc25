/*
 * Turns what happens in the account's sync folders, storage quota and certificate state into
 * entries of the activity list, and passes some of them on to the desktop notifications. The
 * constructor subscribes to the dispatcher, which reports folders of every account, so the
 * handlers that create entries first resolve the alias through ownFolder(). Errors leave the list
 * by two separate routes: those with an expiry time through a periodic check, the others when a
 * later sync run has looked at their place again. The quota warning alone keeps state between
 * calls, namely the last percentage and the last entry listed.
 */
#include "tray/usersyncactivities.h"

#include "account/account.h"
#include "activities/activitylistmodel.h"
#include "config/configfile.h"
#include "encryption/clientsideencryption.h"
#include "engine/progressdispatcher.h"
#include "filesystem.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "sync/syncengine.h"
#include "syncjournalfilerecord.h"
#include "tray/usernotifications.h"
#include "utility.h"
#include "widgets/guiutility.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <utility>

namespace Kiv {

namespace {

// The one action of an error entry, shown as its button.
ActivityLink primaryLink(const QString &label, const QString &target, const QByteArray &verb = {})
{
    ActivityLink link;
    link.label = label;
    link.link = target;
    link.verb = verb;
    link.primary = true;
    return link;
}

} // namespace

// Only wires things up: the expiry timer is connected here but started by addErrorToGui(), when
// there is first something that can expire.
UserSyncActivities::UserSyncActivities(AccountStatePtr accountState, ActivityListModel *activityModel,
    FolderMan *folderMan, UserNotifications *notifications, QObject *parent)
    : QObject(parent)
    , _accountState(std::move(accountState))
    , _activityModel(activityModel)
    , _folderMan(folderMan)
    , _notifications(notifications)
{
    const AccountPtr account = _accountState->account();
    auto dispatcher = ProgressDispatcher::instance();
    connect(dispatcher, &ProgressDispatcher::progressInfo, this, &UserSyncActivities::progressInfo);
    // The lambda drops the error category, which itemCompleted() has no parameter for.
    connect(dispatcher, &ProgressDispatcher::itemCompleted, this,
        [this](const QString &folder, const SyncFileItemPtr &item, ErrorCategory) { itemCompleted(folder, item); });
    connect(dispatcher, &ProgressDispatcher::syncError, this, &UserSyncActivities::addError);
    connect(dispatcher, &ProgressDispatcher::addErrorToGui, this, &UserSyncActivities::addErrorToGui);
    connect(&_expiredActivitiesCheckTimer, &QTimer::timeout, this, &UserSyncActivities::checkExpiredActivities);
    connect(account.data(), &Account::rootFolderQuotaChanged, this, &UserSyncActivities::quotaChanged);
    connect(account.data(), &Account::userCertificateNeedsMigrationChanged, this,
        &UserSyncActivities::updateCertificateMigrationNotice);
}

// Compares the account state by pointer, so a folder of another account counts as unknown here.
// The folder manager is held weakly, and once it is gone every lookup gives null and the callers
// do nothing.
const Folder *UserSyncActivities::ownFolder(const QString &folderAlias) const
{
    const Folder *folder = _folderMan ? _folderMan->folderByAlias(folderAlias) : nullptr;
    return folder && folder->accountState().data() == _accountState.data() ? folder : nullptr;
}

void UserSyncActivities::itemCompleted(const QString &folderAlias, const SyncFileItemPtr &item)
{
    const Folder *f = ownFolder(folderAlias);
    if (!f || !item)
        return;
    // A conflict is listed only under the name of its conflict copy. An item with this status but
    // an ordinary file name is dropped, so it gets no entry of its own.
    if (item->_status == SyncFileItem::Conflict && !Utility::isConflictFile(item->_file))
        return;
    if (item->_status != SyncFileItem::NoStatus && item->_status != SyncFileItem::Success)
        qCWarning(lcActivity) << "Item " << item->_file << " retrieved resulted in " << item->_errorString;
    processCompletedSyncItem(f, item);
}

// Any action other than the three tested, such as file_changed, reads as a change.
QString UserSyncActivities::fileActionText(const QString &action, const QString &fileName) const
{
    if (action == QLatin1String("file_renamed"))
        return tr("You renamed %1").arg(fileName);
    if (action == QLatin1String("file_deleted"))
        return tr("You deleted %1").arg(fileName);
    if (action == QLatin1String("file_created"))
        return tr("You created %1").arg(fileName);
    return tr("You changed %1").arg(fileName);
}

// Builds one entry per item and then splits: a failed item goes to the error list with the
// engine's error text as its subject, a successful one to the sync items with a sentence as its
// message. The fields filled before the split are shared by both.
void UserSyncActivities::processCompletedSyncItem(const Folder *folder, const SyncFileItemPtr &item)
{
    // Only content updates from the server stop here. New, removed or renamed items coming down
    // carry another instruction and go on to read "Synced ...".
    if (item->_direction == SyncFileItem::Down && item->_instruction == InstructionSync) {
        qCDebug(lcActivity) << "Skipping activities about changes coming from server.";
        return;
    }
    const AccountPtr account = _accountState->account();
    Activity activity;
    activity.type = Activity::SyncFileItemType;
    activity.objectType = QStringLiteral("files");
    activity.syncFileItemStatus = item->_status;
    activity.dateTime = QDateTime::currentDateTimeUtc(); // shown in local time; the local zone costs a stat per call
    activity.message = item->_shownFile;
    activity.link = account->url();
    activity.accName = account->displayName();
    activity.file = item->_file;
    activity.folder = folder->alias();

    // The default covers every instruction not named below. The action matters for downloads too,
    // although their text ignores it, because file_deleted also rules out a file icon further
    // down.
    QString action = QStringLiteral("file_changed");
    if (item->_instruction == InstructionRemove)
        action = QStringLiteral("file_deleted");
    else if (item->_instruction == InstructionNew)
        action = QStringLiteral("file_created");
    else if (item->_instruction == InstructionRename)
        action = QStringLiteral("file_renamed");
    // Only the last part of the path is shown: "docs/a.txt" becomes "a.txt".
    const QString fileName = QFileInfo(item->_shownFile).fileName();

    // NoStatus counts as success here, just as in itemCompleted().
    if (item->_status != SyncFileItem::NoStatus && item->_status != SyncFileItem::Success) {
        qCInfo(lcActivity) << "Item " << item->_file << " retrieved resulted in error " << item->_errorString;
        activity.subject = item->_errorString;
        // The id comes from the error text and the shown path, so the same failure of the same
        // file gives the same id in a later run. It has to be set before the list is searched for
        // the entry.
        activity.id = UserNotifications::idOfText(activity.subject + activity.message);
        // What the engine reports again on every run (a conflict copy, a refused name) is listed once.
        if (_activityModel->errorsList().contains(activity))
            return;
        // Only conflicts, name clashes and invalid names get a button, and the verb says what the
        // button does. Other errors are listed without an action.
        if (item->_status == SyncFileItem::Conflict || item->_status == SyncFileItem::FileNameClash) {
            activity.links = {primaryLink(tr("Resolve conflict"), activity.link.toString(), "FIX_CONFLICT_LOCALLY")};
        } else if (item->_status == SyncFileItem::FileNameInvalid
            || item->_status == SyncFileItem::FileNameInvalidOnServer) {
            // No notification of its own: the folder tells of every kept-back file once, this one too.
            activity.links = {primaryLink(tr("Rename file"), activity.link.toString(), "RENAME_LOCAL_FILE")};
        }
        _activityModel->addErrorToActivityList(activity, ActivityListModel::SyncError);
        return;
    }

    qCDebug(lcActivity) << "Item " << item->_file << " retrieved successfully.";
    // Replaces the path set above with a sentence. The path relative to the folder stays available
    // in the entry's file field.
    activity.message = item->_direction == SyncFileItem::Up ? fileActionText(action, fileName)
                                                            : tr("Synced %1").arg(fileName);

    // The file-type icon is worked out when the row is shown; a placeholder has none.
    if (action != QLatin1String("file_deleted") && !item->isEmpty() && item->_type != ItemTypeVirtualFile
        && item->_type != ItemTypeVirtualFileDownload) {
        // The remote path ends in a slash, so "/docs/" and "a.txt" join to "/docs/a.txt". The icon
        // is offered only if that server path maps back to a local one.
        const QString serverPath = folder->remotePathWithTrailingSlash() + item->_file;
        activity.fileTypePreview = !_folderMan->localPathsForServerPath(serverPath, account).isEmpty();
    }
    _activityModel->addSyncFileItemToActivityList(activity);
}

// Handles errors of a folder's run as a whole rather than of one file, so the entry carries the
// folder's path and leaves its file field unset. No expiry time is given either, which leaves its
// removal to progressInfo().
void UserSyncActivities::addError(const QString &folderAlias, const QString &message, ErrorCategory category)
{
    const Folder *folder = ownFolder(folderAlias);
    if (!folder)
        return;
    qCWarning(lcActivity) << "Item " + folder->displayLocalPath() + " retrieved resulted in " + message;

    Activity activity;
    activity.type = Activity::SyncResultType;
    activity.syncResultStatus = SyncResult::Error;
    activity.dateTime = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    activity.subject = message;
    activity.message = folder->displayLocalPath();
    activity.link = QUrl(folder->displayLocalPath());
    activity.accName = _accountState->account()->displayName();
    activity.folder = folderAlias;
    // When the server has no room left, the button points at the folder's local path and has no
    // verb.
    if (category == ErrorCategory::InsufficientRemoteStorage) {
        activity.links = {primaryLink(tr("Retry all uploads"), folder->canonicalLocalPath())};
    }
    // Network failures are kept apart from sync errors by the type given to the model; every other
    // category counts as a sync error.
    _activityModel->addErrorToActivityList(activity,
        category == ErrorCategory::NetworkError ? ActivityListModel::NetworkError : ActivityListModel::SyncError);
}

// Lists an error that goes away by itself and also announces it on the desktop, which addError()
// does not do.
void UserSyncActivities::addErrorToGui(const QString &folderAlias, SyncFileItem::Status status,
    const QString &errorMessage, const QString &subject, ErrorCategory category)
{
    const Folder *folder = ownFolder(folderAlias);
    if (!folder)
        return;
    qCWarning(lcActivity) << "Item " + folder->displayLocalPath() + " retrieved resulted in " + errorMessage;

    Activity activity;
    activity.type = Activity::SyncFileItemType;
    activity.syncFileItemStatus = status;
    const QDateTime current = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    activity.dateTime = current;
    // The lifetime is 600000 ms and the check runs every 60000 ms, so an entry disappears roughly
    // 10 to 11 minutes after it was made.
    activity.expireAtMsecs = QDateTime::currentMSecsSinceEpoch() + errorLifetimeMs;
    // Without a subject the folder's path stands in, so the entry always says where the error
    // belongs.
    activity.subject = subject.isEmpty() ? folder->displayLocalPath() : subject;
    activity.message = errorMessage;
    activity.link = QUrl(folder->displayLocalPath());
    activity.accName = _accountState->account()->displayName();
    activity.folder = folderAlias;
    if (status == SyncFileItem::Conflict || status == SyncFileItem::FileNameClash) {
        activity.links = {primaryLink(tr("Resolve conflict"), activity.link.toString(), "FIX_CONFLICT_LOCALLY")};
    }
    // Must follow the subject and message, which it is derived from. A repeated error gets the
    // same id, and the gate of desktop notifications then recognises it as already announced.
    activity.id = UserNotifications::idOfText(activity.subject + activity.message);
    _activityModel->addErrorToActivityList(activity,
        category == ErrorCategory::NetworkError ? ActivityListModel::NetworkError : ActivityListModel::SyncError);
    _notifications->showDesktopNotification(activity);
    // A running timer is left alone. Starting it again would reset its interval, and errors
    // arriving more often than once a minute would keep putting the check off.
    if (!_expiredActivitiesCheckTimer.isActive())
        _expiredActivitiesCheckTimer.start(expiredActivitiesCheckIntervalMs);
}

void UserSyncActivities::checkExpiredActivities()
{
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    // Works on a copy, because removing entries changes the model's list during the loop.
    const ActivityList errors = _activityModel->errorsList();
    for (const auto &activity : errors) {
        // Entries without an expiry time hold -1 and are passed over by the first test; without it
        // they would count as long expired.
        if (activity.expireAtMsecs > 0 && activity.expireAtMsecs <= nowMs)
            _activityModel->removeActivityFromActivityList(activity);
    }
    // Looks at the list again after the removals. Errors that never expire also keep the timer
    // running until they are gone.
    if (_activityModel->errorsList().isEmpty())
        _expiredActivitiesCheckTimer.stop();
}

// Acts on two stages of a run. At Reconcile it removes old errors that the run has checked afresh,
// and at Done it reports the conflicts that remain, so the second list no longer holds entries the
// first step removed.
void UserSyncActivities::progressInfo(const QString &folderAlias, const ProgressInfo &progress)
{
    if (progress.status() == ProgressInfo::Reconcile) {
        Folder *f = _folderMan ? _folderMan->folderByAlias(folderAlias) : nullptr;
        if (!f)
            return;
        const SyncEngine &engine = f->syncEngine();
        // The style tells how much of the local tree this run examined, which decides how many old
        // errors can be judged outdated.
        const auto style = engine.lastLocalDiscoveryStyle();
        const ActivityList errors = _activityModel->errorsList();
        for (const auto &activity : errors) {
            // Entries with an expiry time belong to checkExpiredActivities(), and those of other
            // folders are not touched by this run.
            if (activity.expireAtMsecs != -1 || activity.folder != folderAlias)
                continue;
            // The run read the whole local tree, so each old error of the folder can go without
            // looking at its path. Whatever is still wrong is reported anew.
            if (style == SyncEngine::FilesystemOnly) {
                _activityModel->removeActivityFromActivityList(activity);
                continue;
            }
            // In a partial run, an error whose file no longer exists locally has nothing left to
            // refer to.
            const QString path = f->canonicalLocalPath() + activity.file;
            if (!FileSystem::fileExists(path)) {
                _activityModel->removeActivityFromActivityList(activity);
                continue;
            }
            // The check below wants a directory relative to the folder, with an empty string for
            // the root. "sub/a.txt" gives "sub", while "a.txt" gives ".", which is therefore
            // cleared.
            QString directory = QFileInfo(activity.file).dir().path();
            if (directory == QLatin1String("."))
                directory.clear();
            // Only errors in directories this run discovered locally are dropped. The others stay,
            // because nothing in this run has shown them to be mended.
            if (engine.shouldDiscoverLocally(directory))
                _activityModel->removeActivityFromActivityList(activity);
        }
    }
    if (progress.status() == ProgressInfo::Done) {
        QStringList conflicts;
        const ActivityList errors = _activityModel->errorsList();
        for (const auto &activity : errors) {
            if (activity.folder == folderAlias && activity.syncFileItemStatus == SyncFileItem::Conflict)
                conflicts.append(activity.file);
        }
        // Emitted with an empty list as well, so listeners also learn that a folder has no
        // conflicts left.
        emit ProgressDispatcher::instance()->folderConflicts(folderAlias, conflicts);
    }
}

// The folder must not be null, as its account and alias are read before addNotification() makes
// its own check.
void UserSyncActivities::addFolderSizeLimitQuestion(const Folder *folder, const FolderSizeLimitQuestion &question)
{
    Activity activity;
    activity.type = Activity::NotificationType;
    activity.dateTime = QDateTime::currentDateTimeUtc(); // shown in local time; the local zone costs a stat per call
    activity.subject
        = tr("The folder %1 has surpassed the set folder size limit of %2MB.").arg(question.path).arg(question.limitMb);
    activity.message = tr("Would you like to stop syncing this folder?");
    activity.accName = folder->accountState()->account()->displayName();
    activity.folder = folder->alias();
    activity.file = question.localPath;
    // Derived from the local path, so asking again about the same folder gives the same id and
    // addNotificationOnce() does not list it twice.
    activity.id = qHash(activity.file);
    ActivityLink keep;
    keep.label = tr("Keep syncing");
    keep.verb = "WHITELIST_FOLDER";
    activity.links.append(keep);
    // Keeping is always offered. Stopping is added only when the question allows it, and then
    // becomes the primary button.
    if (question.offerStop) {
        ActivityLink stop;
        stop.label = tr("Stop syncing");
        stop.verb = "BLACKLIST_FOLDER";
        stop.primary = true;
        activity.links.append(stop);
    }
    addNotification(folder, activity);
}

// A null folder or one of another account is ignored without a message.
void UserSyncActivities::addNotification(const Folder *folder, const Activity &activity)
{
    if (folder && folder->accountState().data() == _accountState.data())
        _notifications->addNotificationOnce(activity);
}

// Warns when usage crosses 80, 90 or 95 percent, comparing the new percentage with the last one
// stored. From 0 to 92 it warns once, for 90; a later 93 is silent, since only 95 is still ahead.
// A fall to 85 arms 90 again.
void UserSyncActivities::quotaChanged(qint64 usedBytes, qint64 availableBytes)
{
    // No percentage can be worked out from a negative figure, so the warning is withdrawn and all
    // three tiers are armed again.
    if (availableBytes < 0) {
        _lastQuotaPercent = 0;
        _activityModel->removeActivityFromActivityList(_lastQuotaActivity);
        return;
    }
    // Guards the division below against a total of zero. With the warnings switched off, the
    // stored percentage also stays as it was.
    if (usedBytes + availableBytes <= 0 || !ConfigFile().showQuotaWarningNotifications())
        return;

    // The casts avoid an integer division, which would give 0 for any partly filled storage. 850
    // used and 150 available give 85, and rounding lets 79.5 already count as 80.
    const double exact = double(usedBytes) / double(usedBytes + availableBytes) * 100.0;
    const int percent = std::min(100, int(std::round(exact)));
    qCDebug(lcActivity) << tr("Quota is updated; %1 percent of the total space is used.").arg(percent);

    int threshold = 0;
    const QList<int> tiers = _lastQuotaPercent < 80 ? QList<int>{80, 90, 95}
        : _lastQuotaPercent < 90                    ? QList<int>{90, 95}
        : _lastQuotaPercent < 95                    ? QList<int>{95}
                                                    : QList<int>{};
    // The tiers rise, so the last match is the highest one reached and a jump over several tiers
    // gives a single warning.
    for (int tier : tiers) {
        if (percent >= tier)
            threshold = tier;
    }
    // The percentage is stored even without a warning, because a fall has to arm the higher tiers
    // again.
    if (threshold == 0) {
        _lastQuotaPercent = percent;
        return;
    }

    // Has to come before the changes below, while the member still describes the entry that is in
    // the list. This keeps one quota warning listed at a time.
    _activityModel->removeActivityFromActivityList(_lastQuotaActivity);
    _lastQuotaActivity.type = Activity::OpenSettingsNotificationType;
    _lastQuotaActivity.dateTime = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    _lastQuotaActivity.subject = tr("Quota Warning - %1 percent or more storage in use").arg(threshold);
    _lastQuotaActivity.accName = _accountState->account()->displayName();
    // Warnings within one millisecond must not share an id with an earlier one, or they are gated away.
    const qint64 previousId = _lastQuotaActivity.id;
    _lastQuotaActivity.id = qHash(QDateTime::currentMSecsSinceEpoch(), 0);
    // Counts up until the id is neither that of the last warning nor one already announced.
    while (_lastQuotaActivity.id == previousId || _notifications->wasNotified(_lastQuotaActivity.id))
        ++_lastQuotaActivity.id;
    _notifications->showDesktopNotification(_lastQuotaActivity);
    _activityModel->addNotificationToActivityList(_lastQuotaActivity);
    _lastQuotaPercent = percent;
}

// Removes the notice first and adds it again only if the migration is still needed, so repeated
// signals never pile up entries and a finished migration takes the notice away.
void UserSyncActivities::updateCertificateMigrationNotice()
{
    Activity activity;
    activity.type = Activity::OpenSettingsNotificationType;
    activity.subject = tr("End-to-end certificate needs to be migrated to a new one");
    activity.message = tr("Trigger the migration");
    activity.dateTime = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    activity.accName = _accountState->account()->displayName();
    // A fixed text gives a fixed id, by which later calls refer to the same notice.
    activity.id = UserNotifications::idOfText(QStringLiteral("migrate-certificate"));
    _activityModel->removeActivityFromActivityList(activity);
    const auto e2e = _accountState->account()->e2e();
    if (e2e && e2e->userCertificateNeedsMigration()) {
        _activityModel->addNotificationToActivityList(activity);
        _notifications->showDesktopNotification(activity);
    }
}

} // namespace Kiv
