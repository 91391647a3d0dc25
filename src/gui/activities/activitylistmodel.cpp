/*
 * Keeps the rows of the tray's activity list, feeds them to the view and turns clicks on them into
 * signals. Server pages come in through startFetchJob, activitiesReceived and ingestActivities;
 * notifications, errors and sync results are handed in by callers, successful sync results being
 * batched and limited in number. All new rows are appended by addEntriesToActivityList, which
 * keeps the conflict list and the set of shown notifications in step. _changingRows is set around
 * insertions and removals, because a view may call back into the model from their signals. data()
 * works out each role on demand and finds an entry's account by its display name.
 */
#include "activitylistmodel.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountapp.h"
#include "accounts/accountmanager.h"
#include "activities/quickmanagers.h"
#include "config/datetimeprovider.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "network/jsonapijob.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"
#include "widgets/guiutility.h"

#include <QFileInfo>
#include <QMimeDatabase>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

// With this threshold the qCDebug messages below stay silent unless a logging rule turns them on.
Q_LOGGING_CATEGORY(lcActivity, "corvane.gui.activity", QtInfoMsg)

namespace Kiv {

namespace {

// Notifications and server activities show their subject first; sync results their message.
bool isNotificationOrActivity(Activity::Type type)
{
    // Only the two sync types are excluded, so the placeholder rows count as activities and show
    // their subject as title.
    return type != Activity::SyncResultType && type != Activity::SyncFileItemType;
}

const QString svgImagePrefix = QStringLiteral("image://svgimage-custom-color/");
const QString trayImagePrefix = QStringLiteral("image://tray-image-provider/");
// These two object types mark the placeholder rows: one is looked for in the last row, the other
// in the first, to avoid a second one or to remove it.
const QString fetchMoreObjectType = QStringLiteral("activity_fetch_more_activities");
const QString fetchingObjectType = QStringLiteral("dummy_fetching_activity");

// Sync item states the rows treat specially (SyncFileItem::Status).
constexpr int conflictStatus = 4;
constexpr int fileIgnoredStatus = 5;
constexpr int fileNameInvalidStatus = 8;
constexpr int fileNameInvalidOnServerStatus = 9;
constexpr int fileNameClashStatus = 10;
// Also the default of Activity::syncFileItemStatus, so an entry whose status was never set is
// treated as a success.
constexpr int noStatus = 0;
constexpr int successStatus = 13;

// An invalid time loses against a valid one, so _latestUnlistedDateTime can start out invalid and
// simply take the first time it meets. It is invalid only when both are.
QDateTime later(const QDateTime &left, const QDateTime &right)
{
    if (!left.isValid())
        return right;
    return right.isValid() && right > left ? right : left;
}

// A successful sync result: batched when added and kept only among the latest.
bool isBoundedSyncFileItem(const Activity &activity)
{
    // The row counting the earlier files has the same type and no status. Without the test of its
    // id it would be counted, trimmed and batched like a result.
    return activity.type == Activity::SyncFileItemType && activity.id != ActivityListModel::olderSyncFileItemsId
        && (activity.syncFileItemStatus == noStatus || activity.syncFileItemStatus == successStatus);
}

// Removes one separator at most: "/a/b" becomes "a/b", while "//a" becomes "/a".
QString withoutLeadingSeparator(const QString &path)
{
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\')))
        return path.mid(1);
    return path;
}

} // namespace

// Starts without account and managers; classBegin and setAccountState supply them later. Until an
// account state is set nothing is fetched.
ActivityListModel::ActivityListModel(QObject *parent)
    : QAbstractListModel(parent)
{
    init();
}

ActivityListModel::ActivityListModel(AccountState *accountState, FolderMan *folderMan, AccountManager *accountManager,
    QObject *parent)
    : QAbstractListModel(parent)
    , _folderMan(folderMan)
    , _accountManager(accountManager)
    , _accountState(accountState)
{
    init();
    if (_accountState) {
        connect(_accountState, &AccountState::stateChanged, this, &ActivityListModel::accountStateChanged);
        // Without this the disconnection time is never measured and network errors never listed.
        connect(_accountState, &AccountState::stateChanged, this, &ActivityListModel::accountStateHasChanged);
    }
    // Starting from "not connected" makes an account that is already connected count as a change,
    // so that a later loss of the connection starts the timer.
    _wasConnected = false;
    // Take in the present state, so that a disconnection right after this counts.
    accountStateHasChanged();
}

ActivityListModel::~ActivityListModel() = default;

// Shared by both constructors. The clock timer runs from here on for the model's whole life,
// whereas the batch timer is only prepared and is started by the first successful sync result.
void ActivityListModel::init()
{
    // Registers the list type by name, which queued connections need to copy such an argument.
    qRegisterMetaType<ActivityList>("ActivityList");
    _dateTimeProvider = std::make_unique<DateTimeProvider>();
    _timeRefreshTimer.setInterval(timeRefreshIntervalMs);
    connect(&_timeRefreshTimer, &QTimer::timeout, this, &ActivityListModel::refreshTimes);
    _timeRefreshTimer.start();
    _syncFileItemBatchTimer.setInterval(syncFileItemBatchIntervalMs);
    connect(&_syncFileItemBatchTimer, &QTimer::timeout, this, &ActivityListModel::syncFileItemBatchTimeout);
}

// The QML engine calls this before it assigns the element's properties, so the managers are in
// place when an account state is set. If none are found, the present pointers stay.
void ActivityListModel::classBegin()
{
    if (const QuickManagers *managers = QuickManagers::of(this)) {
        _folderMan = managers->folderMan();
        _accountManager = managers->accountManager();
    }
}

FolderMan *ActivityListModel::folderMan() const
{
    return _folderMan;
}

// Callers must expect null: localPath and displayPath then take the file name as the full server
// path, while the dialog requests give up with a warning.
Folder *ActivityListModel::folderForAlias(const QString &alias) const
{
    return _folderMan ? _folderMan->folderByAlias(alias) : nullptr;
}

// An empty result means that no local copy is known, and it makes displayPath and localPath empty
// as well.
QStringList ActivityListModel::localFilesFor(const QString &serverPath, const AccountPtr &account) const
{
    if (!_folderMan || !account)
        return {};
    return _folderMan->localPathsForServerPath(serverPath, account);
}

// Takes ownership and drops the previous provider. It must not be null, because data() uses it for
// the relative times.
void ActivityListModel::setDateTimeProvider(std::unique_ptr<DateTimeProvider> provider)
{
    _dateTimeProvider = std::move(provider);
}

// Time passes without any change to the rows, so the view has to be told to read "… ago" again.
// Only that role is announced, which spares the costlier thumbnails and paths. An empty list has
// no valid index range, and during a row change the indexes would not be reliable.
void ActivityListModel::refreshTimes()
{
    if (_rows.isEmpty() || _changingRows)
        return;
    emit dataChanged(index(0), index(static_cast<int>(_rows.size()) - 1), {PointInTimeRole});
}

// The list is flat: a valid parent is itself a row and has no children.
int ActivityListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QHash<int, QByteArray> ActivityListModel::roleNames() const
{
    // AccountRole and AccountConnectedRole have no name: other components read them by number.
    QHash<int, QByteArray> roles = QAbstractListModel::roleNames();
    roles.insert({
        {IconRole, "icon"},
        {ObjectTypeRole, "objectType"},
        {ObjectIdRole, "objectId"},
        {ObjectNameRole, "objectName"},
        {ActionsLinksRole, "links"},
        {ActionsLinksContextMenuRole, "linksContextMenu"},
        {ActionsLinksForActionButtonsRole, "linksForActionButtons"},
        {ActionTextRole, "subject"},
        {ActionTextColorRole, "activityTextTitleColor"},
        {ActionRole, "type"},
        {MessageRole, "message"},
        {DisplayPathRole, "displayPath"},
        {PathRole, "path"},
        {OpenablePathRole, "openablePath"},
        {DisplayLocationRole, "displayLocation"},
        {LinkRole, "link"},
        {PointInTimeRole, "dateTime"},
        {DisplayActions, "displayActions"},
        {ShowFileDetailsRole, "showFileDetails"},
        {ShareableRole, "isShareable"},
        {DismissableRole, "isDismissable"},
        {IsCurrentUserFileActivityRole, "isCurrentUserFileActivity"},
        {ThumbnailRole, "thumbnail"},
        {ConfabNotificationConversationTokenRole, "conversationToken"},
        {ConfabNotificationMessageIdRole, "messageId"},
        {ConfabNotificationMessageSentRole, "messageSent"},
        {ConfabNotificationUserAvatarRole, "userAvatar"},
        {ActivityIndexRole, "activityIndex"},
        {ActivityRole, "activity"},
        {TitleRole, "title"},
        {DetailTextRole, "detailText"},
        {CanReplyRole, "canReply"},
    });
    return roles;
}

QVariant ActivityListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= _rows.size())
        return {};

    const Activity activity = _rows.at(index.row());
    // Entries store only the account's display name, so the account is looked up by it. A model
    // without an account state of its own goes on with a null account; its rows then still show
    // their texts but no local paths.
    const AccountStatePtr account = _accountManager ? _accountManager->accountByDisplayName(activity.accName)
                                                    : AccountStatePtr();
    // The entry of an account that is gone shows nothing.
    if (!account && _accountState)
        return {};
    const AccountPtr accountPtr = account ? account->account() : AccountPtr();

    switch (role) {
    case IconRole:
        return iconFor(activity);
    case AccountRole:
        return activity.accName;
    case ObjectTypeRole:
        return activity.objectType;
    case ObjectIdRole:
        return activity.objectId;
    case ObjectNameRole:
        return activity.objectName;
    case ActionsLinksRole: {
        QVariantList links;
        for (const ActivityLink &link : activity.links)
            links.append(QVariant::fromValue(link));
        return links;
    }
    case ActionsLinksContextMenuRole:
        return contextMenuLinks(activity);
    case ActionsLinksForActionButtonsRole:
        return actionButtonLinks(activity);
    case ActionTextRole:
        // subjectDisplay is filled only for a rich subject; everything else shows the plain one.
        return activity.subjectDisplay.isEmpty() ? activity.subject : activity.subjectDisplay;
    case ActionTextColorRole:
        return activity.id == -1 ? QStringLiteral("#808080") : QStringLiteral("#222");
    case ActionRole:
        // Without a default case the compiler can warn about a new type that is not handled here.
        switch (activity.type) {
        case Activity::OpenSettingsNotificationType:
        case Activity::NotificationType:
            return QStringLiteral("Notification");
        case Activity::SyncResultType:
            return QStringLiteral("Sync");
        case Activity::SyncFileItemType:
            return QStringLiteral("File");
        case Activity::DummyFetchingActivityType:
        case Activity::ActivityType:
        case Activity::DummyMoreActivitiesAvailableType:
            return QStringLiteral("Activity");
        }
        return {};
    case MessageRole:
        return activity.message;
    case DisplayPathRole:
        return displayPath(activity, accountPtr);
    case PathRole:
    case OpenablePathRole:
        return localPath(activity, accountPtr);
    case DisplayLocationRole: {
        // Takes the folder part of the path: "docs/a.txt" gives "docs", while "a.txt" gives ".",
        // which says nothing to a user and is shown as empty.
        const QString location = QFileInfo(displayPath(activity, accountPtr)).path();
        if (location == QLatin1String(".") || location == QLatin1String("/"))
            return QString();
        return location;
    }
    case LinkRole:
        return activity.link.isEmpty() ? QString() : activity.link.toString();
    // The row with id -1 offers more activities; its time is merely when it was made, so none is
    // shown.
    case PointInTimeRole:
        if (activity.id == -1)
            return QString();
        return Utility::timeAgoInWords(activity.dateTime.toLocalTime(), _dateTimeProvider->currentDateTime());
    case AccountConnectedRole:
        return account && account->isConnected();
    case DisplayActions:
        return _displayActions;
    // Details need a file that is still there: the path role is empty when no local copy is known
    // or the file is end-to-end encrypted, which also rules those entries out.
    case ShowFileDetailsRole:
        return _displayActions && activity.objectType == QLatin1String("files")
            && activity.fileAction != QLatin1String("file_deleted") && activity.syncFileItemStatus != fileIgnoredStatus
            && !data(index, OpenablePathRole).toString().isEmpty();
    case ShareableRole:
        return {};
    // A row without links has nothing to dismiss. Conflicts, invalid names and case clashes stay
    // until they are resolved, since hiding them would leave the problem unseen.
    case DismissableRole:
        return !activity.links.isEmpty() && activity.syncFileItemStatus != conflictStatus
            && activity.syncFileItemStatus != fileNameInvalidStatus
            && activity.syncFileItemStatus != fileNameInvalidOnServerStatus
            && activity.syncFileItemStatus != fileNameClashStatus;
    case IsCurrentUserFileActivityRole:
        return activity.isCurrentUserFileActivity;
    case ThumbnailRole:
        return thumbnail(activity, accountPtr);
    case ConfabNotificationConversationTokenRole:
        return activity.confabNotificationData.conversationToken;
    case ConfabNotificationMessageIdRole:
        return activity.confabNotificationData.messageId;
    case ConfabNotificationMessageSentRole:
        return activity.confabNotificationData.messageSent;
    case ConfabNotificationUserAvatarRole:
        return activity.confabNotificationData.userAvatar;
    case ActivityIndexRole:
        return index.row();
    case ActivityRole:
        return QVariant::fromValue(activity);
    case TitleRole:
        return isNotificationOrActivity(activity.type) ? data(index, ActionTextRole) : activity.message;
    // Counterpart of TitleRole: sync entries, whose title is the message, show the subject here,
    // and notifications the reverse. A reply that was sent takes the place of either.
    case DetailTextRole:
        if (!activity.confabNotificationData.messageSent.isEmpty())
            return activity.confabNotificationData.messageSent;
        if (activity.type == Activity::SyncResultType || activity.type == Activity::SyncFileItemType)
            return data(index, ActionTextRole);
        if (activity.type == Activity::NotificationType || activity.type == Activity::OpenSettingsNotificationType)
            return activity.message;
        return QString();
    // Needs a conversation to reply to and allows one reply: setReplyMessageSent fills
    // messageSent, which turns this false.
    case CanReplyRole:
        return (activity.objectType == QLatin1String("chat") || activity.objectType == QLatin1String("room")
                   || activity.objectType == QLatin1String("call"))
            && !activity.confabNotificationData.conversationToken.isEmpty()
            && activity.confabNotificationData.messageSent.isEmpty();
    default:
        return {};
    }
}

// The tests run from the most specific to the general, so a notification with an avatar gets the
// chat icon whatever icon it brought along.
QVariant ActivityListModel::iconFor(const Activity &activity) const
{
    if (activity.type == Activity::NotificationType && !activity.confabNotificationData.userAvatar.isEmpty())
        return QString(svgImagePrefix + QStringLiteral("confab-bordered.svg"));
    if (activity.type == Activity::SyncResultType)
        return QString(svgImagePrefix + QStringLiteral("error.svg"));
    if (activity.type == Activity::SyncFileItemType) {
        // A status listed here decides the icon alone. Only the remaining ones, success among
        // them, go on to the icon for what happened to the file.
        switch (activity.syncFileItemStatus) {
        case 1:
        case 2:
        case 11:
        case 12:
            return QString(svgImagePrefix + QStringLiteral("error.svg"));
        case 3:
        case 4:
        case 6:
        case 7:
        case 8:
        case 9:
        case 10:
            return QString(svgImagePrefix + QStringLiteral("warning.svg"));
        case 5:
            return QString(svgImagePrefix + QStringLiteral("info.svg"));
        default:
            break;
        }
        // A row with a picture uses the bordered variant: a created file with fileTypePreview set
        // gets "add-bordered.svg", without any picture "add.svg". Actions other than creation and
        // deletion, renames included, use "change".
        const bool withPreviews = !activity.previews.isEmpty() || activity.fileTypePreview;
        QString name;
        if (activity.fileAction == QLatin1String("file_created"))
            name = QStringLiteral("add");
        else if (activity.fileAction == QLatin1String("file_deleted"))
            name = QStringLiteral("delete");
        else
            name = QStringLiteral("change");
        return QString(
            svgImagePrefix + name + (withPreviews ? QStringLiteral("-bordered.svg") : QStringLiteral(".svg")));
    }
    if (activity.icon.isEmpty())
        return QString(svgImagePrefix + QStringLiteral("activity.svg"));
    return QString(trayImagePrefix + activity.icon);
}

// Lists the links beyond the action buttons. With three buttons and five links the entries are
// links 3 and 4; with three links or fewer the menu is empty.
QVariantList ActivityListModel::contextMenuLinks(const Activity &activity) const
{
    QVariantList entries;
    if (activity.links.size() <= static_cast<qsizetype>(maxActionButtonsValue))
        return entries;
    for (qsizetype i = maxActionButtonsValue; i < activity.links.size(); ++i) {
        // actionIndex is the position in activity.links, not in this menu, because
        // slotTriggerAction expects the former.
        entries.append(QVariantMap{
            {QStringLiteral("actionIndex"), static_cast<int>(i)},
            {QStringLiteral("label"), activity.links.at(i).label},
        });
    }
    return entries;
}

QVariantList ActivityListModel::actionButtonLinks(const Activity &activity) const
{
    QVariantList buttons;
    // Links 0 to 3 are looked at, one more than maxActionButtons: the view shows what fits.
    const qsizetype count = std::min<qsizetype>(activity.links.size(), 4);
    for (qsizetype i = 0; i < count; ++i) {
        // A copy, so the image sources set for display do not end up in the stored row. A link
        // skipped below still uses up one of the four places.
        ActivityLink link = activity.links.at(i);
        if (link.verb == "DELETE" && activity.objectType != QLatin1String("remote_share"))
            continue;
        if (link.verb == "WEB" && activity.objectType == QLatin1String("chat"))
            continue;
        if (link.verb == "REPLY") {
            link.imageSource = svgImagePrefix + QStringLiteral("reply.svg/");
            link.imageSourceHovered = link.imageSource;
        }
        buttons.append(QVariant::fromValue(link));
    }
    return buttons;
}

// Three sources are tried in turn: the file's type icon, the avatar of a notification, and the
// first server preview. An entry with none of them gives an invalid value.
QVariant ActivityListModel::thumbnail(const Activity &activity, const AccountPtr &account) const
{
    if (activity.fileTypePreview && account) {
        // With a local copy the type can be found from the file itself; without one there is
        // nothing to open, and the name's extension has to do.
        const QString path = localPath(activity, account);
        const QMimeDatabase mimeDatabase;
        const QMimeType mimeType = path.isEmpty()
            ? mimeDatabase.mimeTypeForFile(activity.file, QMimeDatabase::MatchExtension)
            : mimeDatabase.mimeTypeForFile(path);
        // Decided here because fileTypeIconPath has no case for directories and would return the
        // plain file icon.
        const bool directory = mimeType.name() == QLatin1String("inode/directory");
        return QVariantMap{
            {QStringLiteral("source"),
                QString(trayImagePrefix + account->url().toString()
                    + (directory ? QStringLiteral("/index.php/apps/theming/img/core/filetypes/folder.svg")
                                 : fileTypeIconPath(mimeType)))},
            {QStringLiteral("link"), QString()},
            {QStringLiteral("mimeType"), mimeType.name()},
            {QStringLiteral("fileId"), 0},
            {QStringLiteral("view"), QString()},
            {QStringLiteral("isMimeTypeIcon"), true},
            {QStringLiteral("filename"), QFileInfo(activity.file).fileName()},
            {QStringLiteral("isUserAvatar"), false},
        };
    }
    if ((activity.type == Activity::OpenSettingsNotificationType || activity.type == Activity::NotificationType)
        && !activity.confabNotificationData.userAvatar.isEmpty()) {
        return QVariantMap{
            {QStringLiteral("source"), activity.confabNotificationData.userAvatar},
            {QStringLiteral("isMimeTypeIcon"), false},
            {QStringLiteral("isUserAvatar"), true},
        };
    }
    if (activity.previews.isEmpty())
        return {};
    // A thumbnail has room for one picture, so further previews are ignored.
    const PreviewData &preview = activity.previews.constFirst();
    return QVariantMap{
        {QStringLiteral("source"), QString(trayImagePrefix + preview.source)},
        {QStringLiteral("link"), preview.link},
        {QStringLiteral("mimeType"), preview.mimeType},
        {QStringLiteral("fileId"), preview.fileId},
        {QStringLiteral("view"), preview.view},
        {QStringLiteral("isMimeTypeIcon"), preview.isMimeTypeIcon},
        {QStringLiteral("filename"), preview.filename},
        {QStringLiteral("isUserAvatar"), false},
    };
}

// A sync entry holds a path inside its folder, which the folder's remote path completes: "/Docs/"
// and "a/b.txt" become "/Docs/a/b.txt", shown as "Docs/a/b.txt". A server activity has no folder
// alias and its file is used as it stands. The result is empty when no local copy is known.
QString ActivityListModel::displayPath(const Activity &activity, const AccountPtr &account) const
{
    if (activity.file.isEmpty())
        return {};
    const Folder *folder = folderForAlias(activity.folder);
    const QString serverPath = folder ? folder->remotePathWithTrailingSlash() + activity.file : activity.file;
    if (localFilesFor(serverPath, account).isEmpty())
        return {};
    return withoutLeadingSeparator(serverPath);
}

// After a rename the file is found only under its new name, so that one is looked up. An empty
// result makes the default action open the entry's link instead of a file.
QString ActivityListModel::localPath(const Activity &activity, const AccountPtr &account) const
{
    const QString name = activity.fileAction == QLatin1String("file_renamed") ? activity.renamedFile : activity.file;
    if (name.isEmpty())
        return {};
    Folder *folder = folderForAlias(activity.folder);
    const QString serverPath = folder ? folder->remotePathWithTrailingSlash() + name : name;
    const QStringList localFiles = localFilesFor(serverPath, account);
    if (localFiles.isEmpty())
        return {};
    if (folder) {
        // The journal is keyed by the path inside the folder, which is the entry's name here.
        const QString relativePath = withoutLeadingSeparator(name);
        SyncJournalFileRecord record;
        // A failed read is only logged; whether the entry counts as encrypted then depends on the
        // record being valid.
        if (!folder->journal()->getFileRecord(relativePath, &record))
            qCWarning(lcActivity) << "could not get file from local DB" << relativePath;
        if (record.isValid() && (record.isE2eEncrypted() || !record.e2eMangledName().isEmpty()))
            return {};
    }
    // More than one local file may stand for the same server path; the first is taken.
    return localFiles.constFirst();
}

// Besides a connection this asks for an open window, so nothing is loaded for a list nobody sees,
// for pages still to come, and for no request under way.
bool ActivityListModel::canFetchMore(const QModelIndex &) const
{
    return _accountState && _accountState->isConnected() && _windowOpen && !_doneFetching && !_currentlyFetching;
}

// Separate from canFetchMore because a refresh is wanted even with the window closed; what both
// need is a connected account, and here the server must also offer activities.
bool ActivityListModel::canFetchFromServer() const
{
    return _accountState && _accountState->isConnected() && _accountState->account()
        && _accountState->account()->capabilities().hasActivities();
}

void ActivityListModel::fetchMore(const QModelIndex &parent)
{
    // A view may ask at any time, also from inside a change notification: fetch only when a page is
    // due (a finished list would grow past its limit) and never while rows are being changed.
    if (_changingRows || !canFetchMore(parent) || !canFetchFromServer())
        return;
    startFetchJob();
}

// Starts again at the newest page. The known ids are kept, so entries that arrive a second time
// are skipped by ingestActivities and only new ones are added. While a request is running no
// second one is sent.
void ActivityListModel::slotRefreshActivity()
{
    _doneFetching = false;
    _currentItem = 0;
    _showMoreActivitiesEntry = false;
    // If nothing can be fetched the list is marked as finished, and canFetchMore then stops the
    // view from asking again.
    if (canFetchFromServer())
        startFetchJob();
    else
        _doneFetching = true;
}

// Loads the first page only once: ingested entries or a running request show that this has already
// happened.
void ActivityListModel::slotRefreshActivityInitial()
{
    if (!_ingestedActivities.isEmpty() || _currentlyFetching)
        return;
    slotRefreshActivity();
}

void ActivityListModel::startFetchJob()
{
    if (!_accountState || !_accountState->isConnected() || _currentlyFetching)
        return;
    const AccountPtr account = _accountState->account();
    auto *job = new JsonApiJob(account, QStringLiteral("ocs/v2.php/apps/activity/api/v2/activity"), this);
    connect(job, &JsonApiJob::jsonReceived, this, &ActivityListModel::activitiesReceived);

    QUrlQuery query;
    query.addQueryItem(QStringLiteral("previews"), QStringLiteral("true"));
    // The id of the last entry taken in, from which the server continues; 0 asks for the first
    // page.
    query.addQueryItem(QStringLiteral("since"), QString::number(_currentItem));
    query.addQueryItem(QStringLiteral("limit"), QString::number(pageSize));
    job->addQueryParams(query);

    if (!_currentlyFetching) {
        // Set before the placeholder is handled, because insertOrRemoveDummyFetchingActivity
        // inserts it only while this flag is on.
        _currentlyFetching = true;
        insertOrRemoveDummyFetchingActivity();
    }
    qCInfo(lcActivity) << "Start fetching activities for " << account->displayName();
    job->start();
}

void ActivityListModel::activitiesReceived(const QJsonDocument &json, int statusCode)
{
    const QJsonArray activities
        = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    if (!_accountState)
        return;
    // An empty page marks the end of the list. A reply without the expected "data" array reads as
    // empty too and also ends the paging.
    if (activities.isEmpty())
        _doneFetching = true;
    if (_currentlyFetching) {
        // The flag is cleared and the placeholder removed before the entries come in, so the
        // "fetching" row never stands above real ones.
        _currentlyFetching = false;
        insertOrRemoveDummyFetchingActivity();
    }
    ingestActivities(activities);
    emit activityJobStatusCode(statusCode);
}

// Takes in one page, skipping ids seen before, and stops at the first limit reached. The ids are
// collected over all pages, so the maximum applies to the whole list and not to one page.
void ActivityListModel::ingestActivities(const QJsonArray &activities)
{
    const QDateTime oldestShown = QDateTime::currentDateTime().addDays(-maxActivityAgeDays);
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    ActivityList list;
    for (const QJsonValue &value : activities) {
        const Activity activity = Activity::fromJson(value.toObject(), account);
        if (_ingestedIds.contains(activity.id))
            continue;
        list.append(activity);
        _ingestedIds.insert(activity.id);
        // Moves on only with entries that are new, and so ends at the last one accepted, where the
        // next page begins.
        _currentItem = activity.id;
        // Checked after the entry was appended: the one that reaches the maximum, or the first
        // that is too old, is still listed, and the rest of the page is dropped.
        if (_ingestedIds.size() >= maxIngestedActivities || (_hideOldActivities && activity.dateTime < oldestShown)) {
            _showMoreActivitiesEntry = true;
            _doneFetching = true;
            break;
        }
    }
    if (list.isEmpty())
        return;
    // The page goes in first, as the row offering more activities belongs after it.
    addEntriesToActivityList(list);
    appendMoreActivitiesAvailableEntry();
    _ingestedActivities.append(list);
}

// Does nothing until ingestActivities has hit a limit, nor when the last row already is this
// entry.
void ActivityListModel::appendMoreActivitiesAvailableEntry()
{
    if (!_showMoreActivitiesEntry || _rows.isEmpty() || _rows.constLast().objectType == fetchMoreObjectType)
        return;
    Activity entry;
    entry.type = Activity::DummyMoreActivitiesAvailableType;
    entry.accName = _accountState && _accountState->account() ? _accountState->account()->displayName() : QString();
    // data() recognises the row by this id, greys its text and shows no time.
    entry.id = -1;
    entry.objectType = fetchMoreObjectType;
    entry.subject = tr("For more activities please open the Activity app.");
    entry.dateTime = QDateTime::currentDateTime();
    if (_accountState) {
        // The row leads to the server's activity app; an account without one leaves it without a
        // link.
        if (const AccountApp *app = _accountState->findNavigationApp(QStringLiteral("activity")))
            entry.link = app->url();
    }
    addEntriesToActivityList({entry});
}

// The placeholder appears only while a request runs and the list is otherwise empty, so it can
// only be the first row, and that is the only place where it is looked for.
void ActivityListModel::insertOrRemoveDummyFetchingActivity()
{
    if (_currentlyFetching && _rows.isEmpty()) {
        // Kept as a member so that the later removal compares with the very type, id and account
        // name that were inserted.
        _dummyFetchingActivity = Activity();
        _dummyFetchingActivity.type = Activity::DummyFetchingActivityType;
        _dummyFetchingActivity.accName = _accountState && _accountState->account()
            ? _accountState->account()->displayName()
            : QString();
        _dummyFetchingActivity.id = -2;
        _dummyFetchingActivity.objectType = fetchingObjectType;
        _dummyFetchingActivity.subject = tr("Fetching activities …");
        _dummyFetchingActivity.dateTime = QDateTime::currentDateTime();
        _dummyFetchingActivity.icon = svgImagePrefix + QStringLiteral("change-bordered.svg/");
        addEntriesToActivityList({_dummyFetchingActivity});
    } else if (!_rows.isEmpty() && _rows.constFirst().objectType == fetchingObjectType) {
        removeActivityFromActivityList(_dummyFetchingActivity);
    }
}

// The one place where rows are appended. Notifications already shown are left out, because the
// server reports them again for as long as they exist.
void ActivityListModel::addEntriesToActivityList(const ActivityList &activityList)
{
    ActivityList entries;
    for (const Activity &activity : activityList) {
        if (activity.type == Activity::NotificationType && _presentedNotificationIds.contains(activity.id))
            continue;
        entries.append(activity);
    }
    // beginInsertRows needs at least one row; with none its last index would lie before the first.
    if (entries.isEmpty())
        return;

    // With five rows and three new entries the inserted range is 5 to 7, both ends included.
    const int first = static_cast<int>(_rows.size());
    // The insertion signals reach the view at once, and it may answer with fetchMore; this flag
    // keeps such a call from starting another change in the middle of this one.
    _changingRows = true;
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(entries.size()) - 1);
    for (const Activity &activity : std::as_const(entries)) {
        _rows.append(activity);
        if (activity.syncFileItemStatus == conflictStatus)
            _conflicts.append(activity);
        if (activity.type == Activity::NotificationType)
            _presentedNotificationIds.insert(activity.id);
    }
    endInsertRows();
    _changingRows = false;
    // Announced after the insertion is complete, so a listener that reads the model finds the new
    // rows.
    updateHasSyncConflicts();
}

// Signals only when the list of conflicts becomes empty or stops being so; a second conflict
// changes nothing here.
void ActivityListModel::updateHasSyncConflicts()
{
    const bool hasConflicts = !_conflicts.isEmpty();
    if (_hasSyncConflicts == hasConflicts)
        return;
    _hasSyncConflicts = hasConflicts;
    emit hasSyncConflictsChanged();
}

void ActivityListModel::addNotificationToActivityList(const Activity &activity)
{
    qCDebug(lcActivity) << "Notification successfully added to the notification list: " << activity.subject;
    addEntriesToActivityList({activity});
    // The signal goes out once for each link a user can act on, so a notification with both a POST
    // and a WEB link emits it twice.
    for (const ActivityLink &link : activity.links) {
        if (link.verb == "POST" || link.verb == "REPLY" || link.verb == "WEB")
            emit interactiveActivityReceived();
    }
}

void ActivityListModel::addSyncFileItemToActivityList(const Activity &activity)
{
    qCDebug(lcActivity) << "Successfully added to the activity list: " << activity.subject;
    // Errors, conflicts and other problems are not batched or counted against the limit: they are
    // listed at once and stay until removed.
    if (!isBoundedSyncFileItem(activity)) {
        addEntriesToActivityList({activity});
        return;
    }
    // A busy sync lists its results together: the first at once, those that follow at the next tick.
    _pendingSyncFileItems.append(activity);
    // Keeps the queue within the limit between two ticks. With a limit of 3, a fourth waiting
    // result pushes out the first, which is never listed but raises the count of earlier files by
    // one.
    if (_pendingSyncFileItems.size() > _maxSyncFileItemRows) {
        _latestUnlistedDateTime = later(_latestUnlistedDateTime, _pendingSyncFileItems.takeFirst().dateTime);
        ++_olderSyncFileItems;
    }
    // A running timer means a flush is already due at its next tick.
    if (_syncFileItemBatchTimer.isActive())
        return;
    flushPendingSyncFileItems();
    _syncFileItemBatchTimer.start();
}

// A tick with nothing waiting means the burst is over: the timer stops, and the next result will
// again be listed at once. Otherwise it keeps running and lists what has gathered.
void ActivityListModel::syncFileItemBatchTimeout()
{
    if (_pendingSyncFileItems.isEmpty()) {
        _syncFileItemBatchTimer.stop();
        compactSyncFileItems();
        return;
    }
    flushPendingSyncFileItems();
}

// A row made while a sync ran keeps texts made then, among the run's own memory (its file's path
// shares the run's item): each one keeps a page of it from going back once the run is over. Copies
// made now sit together, and the rows of one account share its name.
void ActivityListModel::compactSyncFileItems()
{
    // Building the string from its characters forces a new buffer; a plain assignment would go on
    // sharing the old one. An empty text is left alone.
    const auto ownCopy = [](QString &text) {
        if (!text.isEmpty())
            text = QString(text.constData(), text.size());
    };
    QString accountName; // one copy for the rows of the same account
    // The texts keep their content, so no change has to be announced to the view.
    for (Activity &row : _rows) {
        if (!isBoundedSyncFileItem(row))
            continue;
        ownCopy(row.file);
        ownCopy(row.message);
        // The first row of an account gets a fresh copy of the name, and directly following rows
        // of that account share it. The null test covers the very first row.
        if (accountName.isNull() || row.accName != accountName) {
            ownCopy(row.accName);
            accountName = row.accName;
        } else {
            row.accName = accountName;
        }
    }
}

void ActivityListModel::flushPendingSyncFileItems()
{
    if (_pendingSyncFileItems.isEmpty())
        return;
    ActivityList batch;
    // The queue is emptied before any row signal goes out, so results added in the meantime start
    // a new batch.
    batch.swap(_pendingSyncFileItems);
    trimSyncFileItems(batch);
    addEntriesToActivityList(batch);
}

// Makes room for the batch before it is added, so the rows never exceed the limit. With a limit of
// 100, 95 listed results and a batch of 10, the excess is 5 and the five oldest rows go. Entries
// of the batch are dropped only if removing all listed ones is not enough.
void ActivityListModel::trimSyncFileItems(ActivityList &batch)
{
    // Collected in rising order, which removeRowsAt relies on.
    QList<int> listed;
    for (int row = 0; row < _rows.size(); ++row) {
        if (isBoundedSyncFileItem(_rows.at(row)))
            listed.append(row);
    }
    const qsizetype excess = listed.size() + batch.size() - _maxSyncFileItemRows;
    if (excess > 0) {
        // Rows are in the order they came: the first listed ones are the oldest.
        const qsizetype fromRows = std::min<qsizetype>(excess, listed.size());
        if (fromRows > 0) {
            // The last of the removed rows came in last; later() still compares, as arrival order
            // need not be the order of the times. This has to be read before the rows are gone.
            _latestUnlistedDateTime = later(_latestUnlistedDateTime, _rows.at(listed.at(fromRows - 1)).dateTime);
            removeRowsAt(listed.mid(0, fromRows));
        }
        const qsizetype fromBatch = excess - fromRows;
        if (fromBatch > 0) {
            _latestUnlistedDateTime = later(_latestUnlistedDateTime, batch.at(fromBatch - 1).dateTime);
            batch.remove(0, fromBatch);
        }
        _olderSyncFileItems += static_cast<int>(excess);
    }
    // Compares the total with the one last shown, since results dropped from the waiting queue
    // raise it without any row being removed here.
    if (_olderSyncFileItems != _olderSyncFileItemsShown)
        updateOlderSyncFileItemsRow();
}

// Keeps a single row that stands for all results no longer listed, with their number and their
// latest time.
void ActivityListModel::updateOlderSyncFileItemsRow()
{
    _olderSyncFileItemsShown = _olderSyncFileItems;
    Activity summary;
    summary.type = Activity::SyncFileItemType;
    summary.id = olderSyncFileItemsId;
    summary.accName = _accountState && _accountState->account() ? _accountState->account()->displayName() : QString();
    summary.message = tr("Files synced earlier: %Ln", nullptr, _olderSyncFileItems);
    summary.dateTime = _latestUnlistedDateTime;
    // Equality looks at type, id and account name only, so the row is found although its message
    // and time differ. It is then replaced in place and does not move.
    const qsizetype row = _rows.indexOf(summary);
    if (row == -1) {
        addEntriesToActivityList({summary});
        return;
    }
    _rows[row] = summary;
    const QModelIndex changed = index(static_cast<int>(row));
    emit dataChanged(changed, changed);
}

// Expects row numbers in rising order without duplicates. It works from the back, so the numbers
// still to come stay valid, and joins neighbours into one removal: 2, 3, 4, 7 removes 7 first and
// then 2 to 4.
void ActivityListModel::removeRowsAt(const QList<int> &rows)
{
    _changingRows = true;
    qsizetype end = rows.size();
    while (end > 0) {
        qsizetype begin = end - 1;
        while (begin > 0 && rows.at(begin - 1) == rows.at(begin) - 1)
            --begin;
        const int first = rows.at(begin);
        const int last = rows.at(end - 1);
        beginRemoveRows(QModelIndex(), first, last);
        _rows.remove(first, last - first + 1);
        endRemoveRows();
        end = begin;
    }
    _changingRows = false;
}

void ActivityListModel::addErrorToActivityList(const Activity &activity, ErrorType type)
{
    // A network error counts only when the connection has been gone for longer than the delay, so
    // short interruptions stay unlisted. The timer is tested for validity first because its
    // elapsed time means nothing before it is started.
    const bool accepted = type == SyncError
        || (type == NetworkError && _disconnectedTimer.isValid()
            && _disconnectedTimer.elapsed() > _networkErrorDelayMs);
    if (!accepted)
        return;

    qCWarning(lcActivity) << "Error successfully added to the notification list: " << type << activity.message
                          << activity.subject << activity.syncResultStatus << activity.syncFileItemStatus;
    Activity entry = activity;
    if (type == NetworkError)
        entry.subject = tr("Network error occurred: client will retry syncing.");
    addEntriesToActivityList({entry});
    // Newest first, the opposite of the rows, to which the entry was appended.
    _syncErrors.prepend(entry);
}

void ActivityListModel::removeActivityFromActivityList(int row)
{
    if (row < 0 || row >= _rows.size()) {
        qCWarning(lcActivity) << "Couldn't remove activity at index" << row << "/ final list size:" << _rows.size();
        return;
    }
    // Passes a copy: a reference into _rows would dangle once the row is removed, and the entry is
    // still needed afterwards for the bookkeeping.
    removeActivityFromActivityList(Activity(_rows.at(row)));
}

// Clears every trace of the entry, not just its row: the conflict list, the shown notification ids
// and the errors. This also happens when no row matches, so those records cannot keep an entry
// that is no longer listed.
void ActivityListModel::removeActivityFromActivityList(const Activity &activity)
{
    const qsizetype row = _rows.indexOf(activity);
    if (row != -1) {
        _changingRows = true;
        beginRemoveRows(QModelIndex(), static_cast<int>(row), static_cast<int>(row));
        _rows.removeAt(row);
        endRemoveRows();
        _changingRows = false;
    }
    if (activity.syncFileItemStatus == conflictStatus) {
        _conflicts.removeOne(activity);
        updateHasSyncConflicts();
    }
    // Forgetting the id lets the same notification be listed again if it is received later.
    if (activity.type == Activity::NotificationType)
        _presentedNotificationIds.remove(activity.id);
    if (activity.type == Activity::SyncResultType || activity.type == Activity::SyncFileItemType)
        _syncErrors.removeOne(activity);
}

void ActivityListModel::removeOutdatedNotifications(const ActivityList &receivedNotifications)
{
    // Collected first and removed afterwards, because removing a row while looping over _rows
    // would invalidate the loop.
    ActivityList outdated;
    for (const Activity &activity : std::as_const(_rows)) {
        // Matches by type, id and account name, so a notification whose text has changed on the
        // server keeps its row.
        if (activity.type != Activity::NotificationType || receivedNotifications.contains(activity))
            continue;
        qCDebug(lcActivity) << "marking notification activity for removal"
                            << " activity.type=" << activity.type << " activity.id=" << activity.id
                            << " activity.objectType=" << activity.objectType
                            << " activity.accName=" << activity.accName;
        outdated.append(activity);
    }
    for (const Activity &activity : std::as_const(outdated))
        removeActivityFromActivityList(activity);
}

// Returns the model to its initial state for paging, sync results and notifications, so that the
// next refresh starts at the first page.
void ActivityListModel::slotRemoveAccount()
{
    if (!_rows.isEmpty()) {
        _changingRows = true;
        beginRemoveRows(QModelIndex(), 0, static_cast<int>(_rows.size()) - 1);
        _rows.clear();
        endRemoveRows();
        _changingRows = false;
    }
    _conflicts.clear();
    // Waiting results belong to the removed rows' account; left in the queue, the next tick would
    // list them again.
    _pendingSyncFileItems.clear();
    _syncFileItemBatchTimer.stop();
    _olderSyncFileItems = 0;
    _olderSyncFileItemsShown = 0;
    _latestUnlistedDateTime = QDateTime();
    _ingestedActivities.clear();
    // Without this the same activities would be taken for known ones and skipped when fetched
    // again.
    _ingestedIds.clear();
    _presentedNotificationIds.clear();
    if (_currentlyFetching) {
        _currentlyFetching = false;
        insertOrRemoveDummyFetchingActivity();
    }
    _doneFetching = false;
    _currentItem = 0;
    _showMoreActivitiesEntry = false;
    updateHasSyncConflicts();
}

void ActivityListModel::setAccountState(AccountState *state)
{
    if (_accountState == state)
        return;
    // The previous account's state changes must not move this model's disconnection timer.
    if (_accountState)
        disconnect(_accountState, &AccountState::stateChanged, this, nullptr);
    _accountState = state;
    emit accountStateChanged();
    if (_accountState) {
        connect(_accountState, &AccountState::stateChanged, this, &ActivityListModel::accountStateHasChanged);
        // As in the constructor, this makes a connected account count as a change, which also
        // invalidates a timer still running for the previous account.
        _wasConnected = false;
        accountStateHasChanged();
    }
}

// Reacts to real transitions only. Going offline starts the timer that addErrorToActivityList
// reads, and coming back invalidates it. Repeated offline states do not restart it, so it measures
// the whole outage; an account not yet connected since it was set does not start it.
void ActivityListModel::accountStateHasChanged()
{
    if (!_accountState)
        return;
    const bool connected = _accountState->isConnected();
    if (connected == _wasConnected)
        return;
    if (connected)
        _disconnectedTimer.invalidate();
    else
        _disconnectedTimer.start();
    _wasConnected = connected;
}

void ActivityListModel::setAndRefreshCurrentlyFetching(bool value)
{
    if (_currentlyFetching == value)
        return;
    _currentlyFetching = value;
    insertOrRemoveDummyFetchingActivity();
}

void ActivityListModel::setDoneFetching(bool value)
{
    _doneFetching = value;
}

void ActivityListModel::setHideOldActivities(bool value)
{
    _hideOldActivities = value;
}

void ActivityListModel::setDisplayActions(bool value)
{
    _displayActions = value;
}

// The next request sends this id as its starting point.
void ActivityListModel::setCurrentItem(qint64 currentItem)
{
    _currentItem = currentItem;
}

void ActivityListModel::setWindowOpen(bool open)
{
    _windowOpen = open;
}

// ---- Actions on rows ---------------------------------------------------------------------------

bool ActivityListModel::isValidActivityIndex(int activityIndex) const
{
    return activityIndex >= 0 && activityIndex < _rows.size();
}

// Sync problems that need a decision lead to their dialog and end there. Other rows open the local
// file if there is one, and otherwise their link.
void ActivityListModel::slotTriggerDefaultAction(int activityIndex)
{
    if (!isValidActivityIndex(activityIndex)) {
        qCWarning(lcActivity) << "Couldn't trigger default action at index" << activityIndex
                              << "/ final list size:" << _rows.size();
        return;
    }
    const QModelIndex modelIndex = index(activityIndex);
    const QString path = data(modelIndex, PathRole).toString();
    // A copy, because receivers of the signals below may change the rows.
    const Activity activity = _rows.at(activityIndex);

    switch (activity.syncFileItemStatus) {
    case conflictStatus:
        requestConflictDialog(activity);
        return;
    case fileNameClashStatus:
        triggerCaseClashAction(activity);
        return;
    case fileNameInvalidStatus:
    case fileNameInvalidOnServerStatus:
        requestInvalidFilenameDialog(activity);
        return;
    default:
        break;
    }

    if (activity.type == Activity::OpenSettingsNotificationType)
        emit showSettingsDialog();
    // An empty path means no local copy or an encrypted file.
    if (path.isEmpty())
        requestBrowser(QUrl(data(modelIndex, LinkRole).toString()));
    else
        emit openUrlRequested(QUrl::fromLocalFile(path));
}

// Links come from the server, so each passes this test before it is handed on to be opened;
// anything that is not a web address is logged and dropped.
void ActivityListModel::requestBrowser(const QUrl &url)
{
    if (!Utility::isBrowserUrl(url)) {
        qCWarning(lcActivity) << "Not opening a link that is no web page:" << url.toString();
        return;
    }
    emit openUrlRequested(url);
}

// Only works out the two files and asks for the dialog by signal. The journal supplies the
// original name belonging to the conflict copy.
void ActivityListModel::requestConflictDialog(const Activity &activity)
{
    Folder *folder = folderForAlias(activity.folder);
    if (!folder) {
        qCWarning(lcActivity) << "No sync folder" << activity.folder << "for the conflict of" << activity.file;
        return;
    }
    const QString conflictedRelativePath = activity.file;
    const QString baseRelativePath = QString::fromUtf8(
        folder->journal()->conflictFileBaseName(conflictedRelativePath.toUtf8()));
    const QString directory = folder->canonicalLocalPath();
    // Joined without a separator, so the folder's path has to end in one.
    const QString conflictedPath = directory + conflictedRelativePath;
    const QString basePath = directory + baseRelativePath;

    emit conflictDialogRequested(folder, conflictedPath, basePath);
}

void ActivityListModel::requestInvalidFilenameDialog(const Activity &activity)
{
    Folder *folder = folderForAlias(activity.folder);
    // The account is needed as well as the folder, since the signal carries both.
    if (!folder || !_accountState) {
        qCWarning(lcActivity) << "No sync folder" << activity.folder << "for the invalid file name" << activity.file;
        return;
    }
    const QString filePath = folder->localFilePath(activity.file);
    // The server refusing the name means the file exists only here; this system refusing it means
    // it came from the server.
    const bool refusedByServer = activity.syncFileItemStatus == fileNameInvalidOnServerStatus;
    emit invalidFilenameDialogRequested(_accountState->account(), folder, filePath, refusedByServer);
}

void ActivityListModel::triggerCaseClashAction(const Activity &activity)
{
    qCInfo(lcActivity) << "case clash conflict" << activity.file << activity.syncFileItemStatus;
    Folder *folder = folderForAlias(activity.folder);
    if (!folder || !_accountState) {
        qCWarning(lcActivity) << "No sync folder" << activity.folder << "for the case clash of" << activity.file;
        return;
    }
    const QString conflictedRelativePath = activity.file;
    // The entry names the file by its original path; the journal record found by it gives the path
    // under which the clashing copy was stored.
    const ConflictRecord record = folder->journal()->caseConflictRecordByBasePath(conflictedRelativePath);
    const QString directory = folder->canonicalLocalPath();
    const QString conflictedPath = directory + conflictedRelativePath;
    const QString conflictTaggedPath = directory + QString::fromUtf8(record.path);

    emit caseClashDialogRequested(_accountState->account(), folder, conflictedPath, conflictTaggedPath,
        activity.message);
}

// Links are opened, client keywords are handled here, and what remains is passed on as a request
// to the server. Both indexes come from the view and may be out of date, so each is checked
// against the present lists.
void ActivityListModel::slotTriggerAction(int activityIndex, int actionIndex)
{
    if (!isValidActivityIndex(activityIndex)) {
        qCWarning(lcActivity) << "Couldn't trigger action on activity at index" << activityIndex
                              << "/ final list size:" << _rows.size();
        return;
    }
    // Copied together with the action below, because removing the row would otherwise destroy what
    // is still being used.
    const Activity activity = _rows.at(activityIndex);
    if (actionIndex < 0 || actionIndex >= activity.links.size()) {
        qCWarning(lcActivity) << "Couldn't trigger action at index" << actionIndex
                              << "/ actions list size:" << activity.links.size();
        return;
    }
    const ActivityLink action = activity.links.at(actionIndex);

    if (action.verb == "WEB") {
        requestBrowser(QUrl(action.link));
        return;
    }
    // The fixing verbs are accepted only for states that slotTriggerDefaultAction answers with a
    // dialog; for others it would open the file.
    const bool fixableSyncProblem = activity.type == Activity::SyncFileItemType
        && (activity.syncFileItemStatus == conflictStatus || activity.syncFileItemStatus == fileNameInvalidStatus
            || activity.syncFileItemStatus == fileNameInvalidOnServerStatus
            || activity.syncFileItemStatus == fileNameClashStatus);
    if ((action.verb == "FIX_CONFLICT_LOCALLY" || action.verb == "RENAME_LOCAL_FILE") && fixableSyncProblem) {
        slotTriggerDefaultAction(activityIndex);
        return;
    }
    if (action.verb == "WHITELIST_FOLDER" && !activity.file.isEmpty() && _folderMan) {
        _folderMan->addPathToSelectiveSyncWhitelist(activity.file);
        // The choice is made with this click, so the row has served its purpose and goes at once,
        // without waiting for the next sync.
        removeActivityFromActivityList(activity);
        return;
    }
    if (action.verb == "BLACKLIST_FOLDER" && !activity.file.isEmpty() && _folderMan) {
        _folderMan->addPathToSelectiveSyncBlacklist(activity.file);
        removeActivityFromActivityList(activity);
        return;
    }
    emit sendNotificationRequest(activity.accName, action.link, action.verb, activityIndex);
}

// Builds the address of the notification from its id and asks for its deletion. The row itself
// stays here; the index sent along tells the receiver which one is meant.
void ActivityListModel::slotTriggerDismiss(int activityIndex)
{
    if (!isValidActivityIndex(activityIndex)) {
        qCWarning(lcActivity) << "Couldn't trigger action on activity at index" << activityIndex
                              << "/ final list size:" << _rows.size();
        return;
    }
    const Activity activity = _rows.at(activityIndex);
    if (!_accountState || !_accountState->account()) {
        qCWarning(lcActivity) << "No account to dismiss notification" << activity.id;
        return;
    }
    const QUrl url = Utility::concatUrlPath(_accountState->account()->url(),
        QStringLiteral("ocs/v2.php/apps/notifications/api/v2/notifications/") + QString::number(activity.id),
        QUrlQuery());
    emit sendNotificationRequest(activity.accName, url.toString(), QByteArrayLiteral("DELETE"), activityIndex);
}

void ActivityListModel::setReplyMessageSent(int activityIndex, const QString &message)
{
    if (!isValidActivityIndex(activityIndex)) {
        qCWarning(lcActivity) << "Couldn't trigger action on activity at index" << activityIndex
                              << "/ final list size:" << _rows.size();
        return;
    }
    _rows[activityIndex].confabNotificationData.messageSent = message;
    const QModelIndex modelIndex = index(activityIndex);
    // All three roles are computed from messageSent: the reply itself, the detail line that now
    // shows it, and the reply button, which disappears.
    emit dataChanged(modelIndex, modelIndex, {ConfabNotificationMessageSentRole, DetailTextRole, CanReplyRole});
}

} // namespace Kiv
