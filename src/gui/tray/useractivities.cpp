// The user's activity entries: server notifications (fetching, desktop notifications, the actions and
// replies sent back) and the entries made from sync results, sync errors, the quota and the
// certificate notice.
#include "tray/user.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "activities/activitylistmodel.h"
#include "activities/confabreply.h"
#include "activities/notificationconfirmjob.h"
#include "activities/servernotificationhandler.h"
#include "config/configfile.h"
#include "config/logger.h"
#include "encryption/clientsideencryption.h"
#include "engine/progressdispatcher.h"
#include "filesystem.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "sync/syncengine.h"
#include "syncjournalfilerecord.h"
#include "utility.h"
#include "widgets/guiutility.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>

#include <cmath>
#include <memory>
#include <utility>

namespace Kiv {

namespace {

// The fixed seed makes equal text give an equal id, so a repeated message can be recognised by its
// id. The hash is cut to 32 signed bits and widened before the minus, so negating cannot overflow:
// a hash of 5 gives -5, and one with all 32 bits set reads as -1 and gives 1. Ids can therefore
// have either sign.
qint64 hashId(const QString &text)
{
    return -static_cast<qint64>(static_cast<qint32>(qHash(text, 0)));
}

} // namespace

// ---- Notifications -----------------------------------------------------------------------------------

void User::slotRefreshNotifications()
{
    // Running action requests each hold the row they will remove. A fetch ends in
    // removeOutdatedNotifications, which can shift rows, so none is started until the counter is
    // back at zero.
    if (_notificationRequestsRunning != 0) {
        qCWarning(lcActivity) << "Notification request counter not zero.";
        return;
    }
    if (_isNotificationFetchRunning) {
        qCDebug(lcActivity) << "Notification fetch is already running.";
        return;
    }
    auto handler = new ServerNotificationHandler(_accountState.data());
    // The connections are made before the fetch starts, so no result can arrive unheard.
    connect(handler, &ServerNotificationHandler::newNotificationList, this, &User::slotBuildNotificationDisplay);
    connect(handler, &ServerNotificationHandler::newIncomingCallsList, this, &User::slotBuildIncomingCallDialogs);
    connect(handler, &ServerNotificationHandler::jobFinished, this, &User::slotNotificationFetchFinished);
    // The flag takes the handler's own answer: when it reports that nothing was started, the flag
    // stays down and the next refresh tries again.
    _isNotificationFetchRunning = handler->startFetchNotifications();
}

// Lowers the flag that slotRefreshNotifications tests. Without this, one finished fetch would
// block the later ones.
void User::slotNotificationFetchFinished()
{
    _isNotificationFetchRunning = false;
}

// Filters the fetched list down to what still has to be announced, then chooses the form. Of five
// entries, two with shouldNotify off and one already notified leave two, which go out as one
// grouped message; a single one left is shown by itself.
void User::slotBuildNotificationDisplay(const ActivityList &list)
{
    // This gets the full list and runs before the filter, so outdated entries go even when nothing
    // new is to be announced.
    _activityModel->removeOutdatedNotifications(list);

    ActivityList toNotify;
    for (const auto &activity : list) {
        if (!activity.shouldNotify) {
            qCDebug(lcActivity) << "No notification should be sent for activity with id=" << activity.id
                                << " objectType=" << activity.objectType;
            continue;
        }
        if (_notifiedNotifications.contains(activity.id)) {
            qCInfo(lcActivity) << "Ignoring already notified activity with id=" << activity.id
                               << " objectType=" << activity.objectType;
            continue;
        }
        toNotify.append(activity);
    }

    if (toNotify.isEmpty())
        return;
    // Chat entries inside a group get the grouped message too; only a lone chat entry takes the
    // chat path below.
    if (toNotify.size() > 1) {
        showDesktopNotification(toNotify);
        return;
    }
    const Activity &activity = toNotify.first();
    if (activity.objectType == QLatin1String("chat"))
        showDesktopConfabNotification(activity);
    else
        showDesktopNotification(activity);
}

// Runs from canShowNotification rather than from a timer event, so old ids are dropped only when
// the next notification asks. The whole set goes at once, whatever the age of a single id.
void User::checkNotifiedNotifications()
{
    // An hour without desktop notifications forgets what was notified. A timer that never ran
    // counts as older than that.
    if (_guiLogTimerStart < 0 || now() - _guiLogTimerStart > notifiedMemoryMs)
        _notifiedNotifications.clear();
}

// The gate for desktop notifications. It does not record the id: a caller that passes must insert
// it and restart the timer itself. The settings are tested first, so with notifications switched
// off the memory is left as it is.
bool User::canShowNotification(qint64 notificationId)
{
    if (!ConfigFile().optionalServerNotifications() || !isDesktopNotificationsAllowed())
        return false;
    checkNotifiedNotifications();
    return !_notifiedNotifications.contains(notificationId);
}

void User::postGuiLog(const QString &title, const QString &message)
{
    Logger::instance()->postGuiLog(title, message);
}

// The final step for single notifications. Recording the id makes a second call with the same id
// do nothing until the memory is cleared, and the restart begins a new memory period.
void User::showDesktopNotification(const QString &title, const QString &message, qint64 notificationId)
{
    if (!canShowNotification(notificationId))
        return;
    _notifiedNotifications.insert(notificationId);
    postGuiLog(title, message);
    restartGuiLogTimer();
}

void User::showDesktopNotification(const Activity &activity)
{
    // The account name only helps to tell accounts apart, so with exactly one account the message
    // stays empty.
    const QString message = _accountManager && _accountManager->accounts().size() == 1 ? QString() : activity.accName;
    // An entry with links needs a place where its actions can be used, so it is listed before the
    // gate is asked and appears even when the desktop notification is held back. One without links
    // is not listed here.
    if (!activity.links.isEmpty())
        _activityModel->addNotificationToActivityList(activity);
    showDesktopNotification(activity.subject, message, activity.id);
}

// Announces several entries with one message that gives only their number. If the gate refuses,
// none of them is listed or recorded, so a later fetch can bring them up again.
void User::showDesktopNotification(const ActivityList &activityList)
{
    const QString text = tr("%n notification(s)", nullptr, activityList.size());
    // This id is only for asking the gate and is not recorded below, so two groups of the same
    // size can follow each other. The entries' own ids were already checked in
    // slotBuildNotificationDisplay.
    const qint64 gateId = hashId(text);
    if (!canShowNotification(gateId))
        return;
    // Reading the first entry needs a non-empty list; slotBuildNotificationDisplay passes at least
    // two. The group carries the account name of that first entry.
    const QString message = _accountManager && _accountManager->accounts().size() == 1 ? QString()
                                                                                       : activityList.first().accName;
    postGuiLog(text, message);
    // A grouped message is a desktop notification too: without the restart the next gate would
    // forget these ids and the following fetch would announce them again.
    restartGuiLogTimer();
    // Each entry is recorded under its own id, so the next fetch skips it. Here entries are listed
    // whether or not they have links, because the grouped message does not name them.
    for (const auto &activity : activityList) {
        _notifiedNotifications.insert(activity.id);
        _activityModel->addNotificationToActivityList(activity);
    }
}

void User::showDesktopConfabNotification(const Activity &activity)
{
    // Chat messages have a setting of their own on top of the general gate.
    if (!canShowNotification(activity.id) || !ConfigFile().showChatNotifications())
        return;
    // Without a message id the entry is shown as a plain notification. That call passes the gate
    // again and records the id itself, so the id must not be inserted before this point, or the
    // notification would be refused.
    if (activity.confabNotificationData.messageId.isEmpty()) {
        showDesktopNotification(activity.subject, activity.message, activity.id);
        return;
    }
    _notifiedNotifications.insert(activity.id);
    _activityModel->addNotificationToActivityList(activity);
    emit confabMessageRequested(activity.subject, activity.message, activity.confabNotificationData.conversationToken,
        activity.confabNotificationData.messageId, _accountState);
    restartGuiLogTimer();
}

// The settings and the status are read once and hold for the whole list: with do-not-disturb on,
// or one of the settings off, no call dialog is requested.
void User::slotBuildIncomingCallDialogs(const ActivityList &list)
{
    const ConfigFile cfg;
    if (status() == UserStatus::OnlineStatus::DoNotDisturb || !cfg.optionalServerNotifications()
        || !cfg.showCallNotifications() || !isDesktopNotificationsAllowed()) {
        return;
    }
    for (const auto &activity : list) {
        if (activity.shouldNotify)
            emit callDialogRequested(activity, _accountState);
        else
            qCDebug(lcActivity) << "No notification should be sent for activity with id=" << activity.id
                                << " objectType=" << activity.objectType;
    }
}

// Compares scheme, host and port; the path plays no part. A relative or empty link fails because
// its scheme cannot match that of the account.
bool User::isAccountServerUrl(const QUrl &url, const AccountPtr &account)
{
    const QUrl accountUrl = account->url();
    // A missing port is replaced by the default of its scheme, so an https link that names port
    // 443 equals an https account URL without a port, while one with port 8443 does not.
    const auto defaultPort = [](const QUrl &u) { return u.port(u.scheme() == QLatin1String("https") ? 443 : 80); };
    return url.isValid() && url.scheme().compare(accountUrl.scheme(), Qt::CaseInsensitive) == 0
        && url.host().compare(accountUrl.host(), Qt::CaseInsensitive) == 0
        && defaultPort(url) == defaultPort(accountUrl);
}

// Sends the action the user chose in a notification. The outcome comes back through
// endNotificationRequest, which removes the given row on success.
void User::slotSendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row)
{
    qCInfo(lcActivity) << "Server Notification Request " << verb << link << "on account" << accountName;

    // The comparison is exact, so lower-case verbs are refused, and so are the local markers such
    // as FIX_CONFLICT_LOCALLY that other entries in this list carry.
    static const QList<QByteArray> validVerbs{"GET", "PUT", "POST", "DELETE"};
    if (!validVerbs.contains(verb)) {
        qCWarning(lcActivity) << "Notification Links: Invalid verb:" << verb;
        return;
    }
    const AccountStatePtr accountState = _accountManager ? _accountManager->accountByDisplayName(accountName)
                                                         : AccountStatePtr();
    // An unknown account name, or a manager that is already gone, ends the request without a
    // change to the list.
    if (!accountState)
        return;

    // The link comes from the server's notification: the request carries the account's
    // credentials, so it goes only to that account's own server. Anything else opens in the
    // browser, without them.
    const QUrl url(link);
    if (!isAccountServerUrl(url, accountState->account())) {
        qCWarning(lcActivity) << "Notification action link is not on the account's server, opening it in the browser";
        Utility::openBrowser(url);
        return;
    }

    auto job = new NotificationConfirmJob(accountState->account());
    job->setUrlAndVerb(url, verb);
    // A failed job reports both a network error and a finish: the request ends once.
    auto ended = std::make_shared<bool>(false);
    // Both connections below hold a copy of this lambda, so the flag is shared through a pointer;
    // a bool captured by value would be separate in each copy. The exchange returns false the
    // first time and true afterwards. Without it one failed job would count down twice, and two
    // running requests would look like none.
    const auto end = [this, row, ended](int statusCode) {
        if (!std::exchange(*ended, true))
            endNotificationRequest(row, statusCode);
    };
    connect(job, &AbstractNetworkJob::networkError, this, [end](QNetworkReply *reply) {
        // Without a reply or an HTTP status the code is 0, which endNotificationRequest treats as
        // a failure, so the entry stays visible.
        const int code = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        end(code);
        qCWarning(lcActivity) << "Server notify job failed with code " << code;
    });
    connect(job, &NotificationConfirmJob::jobFinished, this, [end](const QString &reply, int replyCode) {
        end(replyCode);
        qCInfo(lcActivity) << "Server Notification reply code" << replyCode << reply;
    });
    job->start();
    // Holds back slotRefreshNotifications until endNotificationRequest has counted this request
    // down again.
    ++_notificationRequestsRunning;
}

void User::endNotificationRequest(int row, int statusCode)
{
    // The counter must not go below zero: slotRefreshNotifications tests for exactly zero, so a
    // negative value would block refreshing.
    if (_notificationRequestsRunning > 0)
        --_notificationRequestsRunning;
    if (statusCode == 100 || statusCode == 200 || statusCode == 202) {
        qCWarning(lcActivity) << "Notification Request to Server succeeded, rebuilding list.";
        // The row was noted when the request was sent, and the list may have become shorter since.
        // A row outside the present range, such as -1, removes nothing.
        if (row >= 0 && row < _activityModel->rowCount())
            _activityModel->removeActivityFromActivityList(row);
    } else {
        qCWarning(lcActivity) << "Notification Request to Server failed, leave notification visible.";
    }
}

void User::slotSendReplyMessage(int activityIndex, const QString &conversationToken, const QString &message,
    const QString &replyTo)
{
    auto reply = new ConfabReply(_accountState.data(), this);
    reply->sendReplyMessage(conversationToken, message, replyTo);
    // The signal brings only the sent text, so the lambda keeps the row that the text belongs to.
    connect(reply, &ConfabReply::replyMessageSent, this,
        [this, activityIndex](const QString &sent) { _activityModel->setReplyMessageSent(activityIndex, sent); });
}

// ---- Sync entries ------------------------------------------------------------------------------------

void User::slotItemCompleted(const QString &folder, const SyncFileItemPtr &item)
{
    // The alias may belong to a folder of another account; such items are dropped, so the list
    // shows only what this account synced.
    const Folder *f = _folderMan ? _folderMan->folderByAlias(folder) : nullptr;
    if (!f || f->accountState().data() != _accountState.data() || !item)
        return;
    // A conflict is listed only under the conflict copy, recognised by its file name, not under
    // the file it was made from.
    if (item->_status == SyncFileItem::Conflict && !Utility::isConflictFile(item->_file))
        return;
    qCWarning(lcActivity) << "Item " << item->_file << " retrieved resulted in " << item->_errorString;
    processCompletedSyncItem(f, item);
}

// Any action not named here, file_changed included, reads as a change.
QString User::fileActionText(const QString &action, const QString &fileName) const
{
    if (action == QLatin1String("file_renamed"))
        return tr("You renamed %1").arg(fileName);
    if (action == QLatin1String("file_deleted"))
        return tr("You deleted %1").arg(fileName);
    if (action == QLatin1String("file_created"))
        return tr("You created %1").arg(fileName);
    return tr("You changed %1").arg(fileName);
}

// Turns one finished item into a list entry: failures go to the error list with an action where
// one fits, successes become a sync entry with an icon.
void User::processCompletedSyncItem(const Folder *folder, const SyncFileItemPtr &item)
{
    // Only updates to existing files are left out here. New, renamed or removed files coming from
    // the server go on and are listed as synced.
    if (item->_direction == SyncFileItem::Down && item->_instruction == InstructionSync) {
        qCDebug(lcActivity) << "Skipping activities about changes coming from server.";
        return;
    }
    const AccountPtr account = _accountState->account();
    Activity activity;
    activity.type = Activity::SyncFileItemType;
    activity.objectType = QStringLiteral("files");
    activity.syncFileItemStatus = item->_status;
    activity.dateTime = QDateTime::currentDateTime();
    activity.message = item->_shownFile;
    activity.link = account->url();
    activity.accName = account->displayName();
    activity.file = item->_file;
    activity.folder = folder->alias();

    QString action = QStringLiteral("file_changed");
    // Instructions not tested here keep the file_changed default.
    if (item->_instruction == InstructionRemove)
        action = QStringLiteral("file_deleted");
    else if (item->_instruction == InstructionNew)
        action = QStringLiteral("file_created");
    else if (item->_instruction == InstructionRename)
        action = QStringLiteral("file_renamed");
    const QString fileName = QFileInfo(item->_shownFile).fileName();

    // An item without a status counts as a success; any other status is treated as an error.
    if (item->_status != SyncFileItem::NoStatus && item->_status != SyncFileItem::Success) {
        qCInfo(lcActivity) << "Item " << item->_file << " retrieved resulted in error " << item->_errorString;
        activity.subject = item->_errorString;
        // The hash covers the error text and the shown file, so both must be set first. The same
        // failure of the same file gets the same id on the next run.
        activity.id = hashId(activity.subject + activity.message);
        // What the engine reports again on every run (a conflict copy, a refused name) is listed once.
        if (_activityModel->errorsList().contains(activity))
            return;
        // The verb is a marker for handling on this computer, not an HTTP method.
        if (item->_status == SyncFileItem::Conflict || item->_status == SyncFileItem::FileNameClash) {
            ActivityLink link;
            link.label = tr("Resolve conflict");
            link.link = activity.link.toString();
            link.verb = "FIX_CONFLICT_LOCALLY";
            link.primary = true;
            activity.links = {link};
        } else if (item->_status == SyncFileItem::FileNameInvalid
            || item->_status == SyncFileItem::FileNameInvalidOnServer) {
            ActivityLink link;
            link.label = tr("Rename file");
            link.link = activity.link.toString();
            link.verb = "RENAME_LOCAL_FILE";
            link.primary = true;
            // No notification of its own: the folder tells of every kept-back file once, this one too.
            activity.links = {link};
        }
        _activityModel->addErrorToActivityList(activity, ActivityListModel::SyncError);
        return;
    }

    qCDebug(lcActivity) << "Item " << item->_file << " retrieved successfully.";
    // Replaces the file path set above: a failure shows the path beside its error text, while a
    // success needs a full sentence.
    activity.message = item->_direction == SyncFileItem::Up ? fileActionText(action, fileName)
                                                            : tr("Synced %1").arg(fileName);

    // A deleted file has nothing left on disk whose type could be read.
    if (action != QLatin1String("file_deleted") && !item->isEmpty()) {
        const QString serverPath = folder->remotePathWithTrailingSlash() + item->_file;
        // The folder manager is not tested again, because slotItemCompleted has just found this
        // folder through it.
        const QStringList localPaths = _folderMan->localPathsForServerPath(serverPath, account);
        if (!localPaths.isEmpty()) {
            const SyncJournalFileRecord record = item->toSyncJournalFileRecordWithInode(localPaths.first());
            // Finding the type can mean reading the file's content, so virtual files get no
            // preview.
            if (!record.isVirtualFile()) {
                const QMimeType mimeType = _mimeDatabase.mimeTypeForFile(localPaths.first());
                PreviewData preview;
                preview.mimeType = mimeType.name();
                preview.fileId = 0;
                preview.isMimeTypeIcon = true;
                preview.filename = fileName;
                preview.source = account->url().toString()
                    + (item->isDirectory() ? QStringLiteral("/index.php/apps/theming/img/core/filetypes/folder.svg")
                                           : fileTypeIconPath(mimeType));
                activity.previews.append(preview);
            }
        }
    }
    _activityModel->addSyncFileItemToActivityList(activity);
}

// Lists an error that concerns a folder as a whole. Unlike slotAddErrorToGui it sets no expiry
// time and shows no desktop notification.
void User::slotAddError(const QString &folderAlias, const QString &message, ErrorCategory category)
{
    const Folder *folder = _folderMan ? _folderMan->folderByAlias(folderAlias) : nullptr;
    if (!folder || folder->accountState().data() != _accountState.data())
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
    // The retry link carries the folder's local path and no verb.
    if (category == ErrorCategory::InsufficientRemoteStorage) {
        ActivityLink link;
        link.label = tr("Retry all uploads");
        link.link = folder->canonicalLocalPath();
        link.primary = true;
        activity.links = {link};
    }
    _activityModel->addErrorToActivityList(activity,
        category == ErrorCategory::NetworkError ? ActivityListModel::NetworkError : ActivityListModel::SyncError);
}

// Lists an error for a limited time and also announces it on the desktop. The id made from subject
// and message stops the same error from being announced again while it is remembered.
void User::slotAddErrorToGui(const QString &folderAlias, SyncFileItem::Status status, const QString &errorMessage,
    const QString &subject, ErrorCategory category)
{
    const Folder *folder = _folderMan ? _folderMan->folderByAlias(folderAlias) : nullptr;
    if (!folder || folder->accountState().data() != _accountState.data())
        return;
    qCWarning(lcActivity) << "Item " + folder->displayLocalPath() + " retrieved resulted in " + errorMessage;

    Activity activity;
    activity.type = Activity::SyncFileItemType;
    activity.syncFileItemStatus = status;
    const QDateTime current = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    activity.dateTime = current;
    // The expiry is wall-clock time because slotCheckExpiredActivities compares it with the same
    // clock. Having a real value here also keeps slotProgressInfo from removing the entry early.
    activity.expireAtMsecs = QDateTime::currentMSecsSinceEpoch() + errorLifetimeMs;
    activity.subject = subject.isEmpty() ? folder->displayLocalPath() : subject;
    activity.message = errorMessage;
    activity.link = QUrl(folder->displayLocalPath());
    activity.accName = _accountState->account()->displayName();
    activity.folder = folderAlias;
    if (status == SyncFileItem::Conflict || status == SyncFileItem::FileNameClash) {
        ActivityLink link;
        link.label = tr("Resolve conflict");
        link.link = activity.link.toString();
        link.verb = "FIX_CONFLICT_LOCALLY";
        link.primary = true;
        activity.links = {link};
    }
    activity.id = hashId(activity.subject + activity.message);
    _activityModel->addErrorToActivityList(activity,
        category == ErrorCategory::NetworkError ? ActivityListModel::NetworkError : ActivityListModel::SyncError);
    showDesktopNotification(activity);
    // Starting a running timer would begin its interval anew, so frequent errors could keep
    // pushing the check back.
    if (!_expiredActivitiesCheckTimer.isActive())
        _expiredActivitiesCheckTimer.start(expiredActivitiesCheckIntervalMs);
}

void User::slotCheckExpiredActivities()
{
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    // The loop runs over a copy, because removing an entry changes the model's own list.
    const ActivityList errors = _activityModel->errorsList();
    for (const auto &activity : errors) {
        // Only a positive time counts, so entries with -1 or 0 do not expire. An entry due exactly
        // now is already removed.
        if (activity.expireAtMsecs > 0 && activity.expireAtMsecs <= nowMs)
            _activityModel->removeActivityFromActivityList(activity);
    }
    // Stops only when the error list is empty, so errors without an expiry keep the timer running.
    if (_activityModel->errorsList().isEmpty())
        _expiredActivitiesCheckTimer.stop();
}

// Works at two points of a sync run. At reconcile it removes old errors that this run looks at
// again, so that only those still present come back through slotItemCompleted. At the end it
// passes on the conflicts then in the list.
void User::slotProgressInfo(const QString &folder, const ProgressInfo &progress)
{
    if (progress.status() == ProgressInfo::Reconcile) {
        Folder *f = _folderMan ? _folderMan->folderByAlias(folder) : nullptr;
        if (!f)
            return;
        const SyncEngine &engine = f->syncEngine();
        const auto style = engine.lastLocalDiscoveryStyle();
        const ActivityList errors = _activityModel->errorsList();
        for (const auto &activity : errors) {
            // Entries with an expiry time are left to slotCheckExpiredActivities, and those of
            // other folders are not touched by this run.
            if (activity.expireAtMsecs != -1 || activity.folder != folder)
                continue;
            // With this discovery style the folder's errors are dropped without checking single
            // paths.
            if (style == SyncEngine::FilesystemOnly) {
                _activityModel->removeActivityFromActivityList(activity);
                continue;
            }
            const QString path = f->canonicalLocalPath() + activity.file;
            // A file that is gone can no longer have the error.
            if (!FileSystem::fileExists(path)) {
                _activityModel->removeActivityFromActivityList(activity);
                continue;
            }
            // For docs/a.txt this gives docs. For a.txt at the top level it gives a dot, which is
            // turned into the empty path before the engine is asked.
            QString directory = QFileInfo(activity.file).dir().path();
            if (directory == QLatin1String("."))
                directory.clear();
            // An error in a directory that this run does not look at stays, since it might not be
            // reported again.
            if (engine.shouldDiscoverLocally(directory))
                _activityModel->removeActivityFromActivityList(activity);
        }
    }
    if (progress.status() == ProgressInfo::Done) {
        QStringList conflicts;
        const ActivityList errors = _activityModel->errorsList();
        for (const auto &activity : errors) {
            if (activity.folder == folder && activity.syncFileItemStatus == SyncFileItem::Conflict)
                conflicts.append(activity.file);
        }
        // Sent with an empty list too, so that receivers learn when a folder has no conflicts
        // left.
        emit ProgressDispatcher::instance()->folderConflicts(folder, conflicts);
    }
}

// The folder must not be null, since its account and alias are read here. The user's answer is
// carried by the verb of the chosen link.
void User::addFolderSizeLimitQuestion(const Folder *folder, const FolderSizeLimitQuestion &question)
{
    Activity activity;
    activity.type = Activity::NotificationType;
    activity.dateTime = QDateTime::currentDateTime();
    activity.subject
        = tr("The folder %1 has surpassed the set folder size limit of %2MB.").arg(question.path).arg(question.limitMb);
    activity.message = tr("Would you like to stop syncing this folder?");
    activity.accName = folder->accountState()->account()->displayName();
    activity.folder = folder->alias();
    activity.file = question.localPath;
    // The id comes from the local path alone, so the same folder is not asked about twice while
    // its id is remembered, even if the limit has changed.
    activity.id = qHash(activity.file);
    ActivityLink keep;
    keep.label = tr("Keep syncing");
    keep.verb = "WHITELIST_FOLDER";
    activity.links.append(keep);
    // Keeping the folder is offered in any case; stopping only when the question allows it, and
    // then as the primary choice.
    if (question.offerStop) {
        ActivityLink stop;
        stop.label = tr("Stop syncing");
        stop.verb = "BLACKLIST_FOLDER";
        stop.primary = true;
        activity.links.append(stop);
    }
    slotAddNotification(folder, activity);
}

// Adds an entry without a desktop notification, so the notification settings are not asked. It
// shares the memory of notified ids, which keeps a repeated entry out of the list.
void User::slotAddNotification(const Folder *folder, const Activity &activity)
{
    if (!folder || folder->accountState().data() != _accountState.data()
        || _notifiedNotifications.contains(activity.id)) {
        return;
    }
    _notifiedNotifications.insert(activity.id);
    _activityModel->addNotificationToActivityList(activity);
}

// Warns once for each tier passed on the way up. From 70 percent, a rise to 92 warns with 90; at
// 93 only the 95 tier is left, so nothing happens; 96 warns with 95. After a fall to 85, the 90
// tier can warn again.
void User::slotQuotaChanged(qint64 usedBytes, qint64 availableBytes)
{
    // A negative value gives no total to compare with: the old warning goes, and the percentage
    // starts again from 0 with all tiers open.
    if (availableBytes < 0) {
        _lastQuotaPercent = 0;
        _activityModel->removeActivityFromActivityList(_lastQuotaActivity);
        return;
    }
    // Prevents a division by zero. With the warnings switched off the last percentage is not
    // updated either, so switching them on compares with the value from before.
    if (usedBytes + availableBytes <= 0 || !ConfigFile().showQuotaWarningNotifications())
        return;

    const double exact = double(usedBytes) / double(usedBytes + availableBytes) * 100.0;
    // Rounding lets a tier be reached slightly early: 79.5 percent counts as 80.
    const int percent = std::min(100, int(std::round(exact)));
    qCDebug(lcActivity) << tr("Quota is updated; %1 percent of the total space is used.").arg(percent);

    int threshold = 0;
    const QList<int> tiers = _lastQuotaPercent < 80 ? QList<int>{80, 90, 95}
        : _lastQuotaPercent < 90                    ? QList<int>{90, 95}
        : _lastQuotaPercent < 95                    ? QList<int>{95}
                                                    : QList<int>{};
    // The tiers rise, so the last match is the highest one reached and a jump over several gives a
    // single warning.
    for (int tier : tiers) {
        if (percent >= tier)
            threshold = tier;
    }
    if (threshold == 0) {
        // A lower value is stored as well, which opens the tiers above it again. A warning already
        // listed stays.
        _lastQuotaPercent = percent;
        return;
    }

    // The member still describes the previous warning here, so the removal must come before its
    // fields are overwritten.
    _activityModel->removeActivityFromActivityList(_lastQuotaActivity);
    _lastQuotaActivity.type = Activity::OpenSettingsNotificationType;
    _lastQuotaActivity.dateTime = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    _lastQuotaActivity.subject = tr("Quota Warning - %1 percent or more storage in use").arg(threshold);
    _lastQuotaActivity.accName = _accountState->account()->displayName();
    // Warnings within one millisecond must not share an id with an earlier one, or they are gated away.
    const qint64 previousId = _lastQuotaActivity.id;
    _lastQuotaActivity.id = qHash(QDateTime::currentMSecsSinceEpoch(), 0);
    // Counts up to the first free id: with 7 as the previous one and 8 already notified, the new
    // warning gets 9.
    while (_lastQuotaActivity.id == previousId || _notifiedNotifications.contains(_lastQuotaActivity.id))
        ++_lastQuotaActivity.id;
    // This entry has no links, so the call does not list it; the next line does, even when the
    // desktop notification is held back.
    showDesktopNotification(_lastQuotaActivity);
    _activityModel->addNotificationToActivityList(_lastQuotaActivity);
    _lastQuotaPercent = percent;
}

// Can be called repeatedly: it takes the old notice away and puts it back only while the migration
// is still needed.
void User::updateCertificateMigrationNotice()
{
    Activity activity;
    activity.type = Activity::OpenSettingsNotificationType;
    activity.subject = tr("End-to-end certificate needs to be migrated to a new one");
    activity.message = tr("Trigger the migration");
    activity.dateTime = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    activity.accName = _accountState->account()->displayName();
    // A fixed text gives the same id on each call, so the desktop notification is not repeated
    // while the id is remembered.
    activity.id = hashId(QStringLiteral("migrate-certificate"));
    // Runs before the check, so the notice also disappears once the certificate has been migrated.
    _activityModel->removeActivityFromActivityList(activity);
    const auto e2e = _accountState->account()->e2e();
    if (e2e && e2e->userCertificateNeedsMigration()) {
        _activityModel->addNotificationToActivityList(activity);
        showDesktopNotification(activity);
    }
}

} // namespace Kiv
