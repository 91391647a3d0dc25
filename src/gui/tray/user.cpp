/*
 * Presents one account to the tray: its data, activities, notifications, search and group folders.
 * The getters read through the account state on each call, and the constructor forwards the
 * account's signals as the matching change signals. Refreshes come from push notifications when
 * the server offers them and from a timer otherwise; checkPushNotificationsAreReady() chooses, and
 * two slots switch over when push comes or goes. Notifications are fetched whether or not the tray
 * is open, the activity list only while it is. Group folders follow the account's capabilities and
 * are rebuilt whole from a server reply.
 */
#include "tray/user.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountapp.h"
#include "accounts/accountmanager.h"
#include "activities/activitylistmodel.h"
#include "config/configfile.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "network/simplenetworkjob.h"
#include "search/unifiedsearchresultslistmodel.h"
#include "services/avatarjob.h"
#include "services/pushnotifications.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "tray/trayfolderinfo.h"
#include "tray/usersyncactivities.h"
#include "utility.h"
#include "widgets/guiutility.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QUrlQuery>

namespace Kiv {

namespace {

const QLatin1String applicationName("VANDRA");

User::Clock &clockFunction()
{
    // Shared by all users. While it is empty, now() measures the time itself.
    static User::Clock clock;
    return clock;
}

} // namespace

void User::setClock(Clock clock)
{
    clockFunction() = std::move(clock);
}

qint64 User::now()
{
    if (const auto &clock = clockFunction())
        return clock();
    // Milliseconds from a monotonic timer, which changes of the system time do not move. It starts
    // at the first call, so that call returns about notifiedMemoryMs + 1.
    static QElapsedTimer monotonic;
    if (!monotonic.isValid())
        monotonic.start();
    // Offset so that a fresh process never reads as "just now" against an unset stamp.
    return monotonic.elapsed() + UserNotifications::notifiedMemoryMs + 1;
}

// Members are initialised in the order the class declares them, whatever this list says:
// _accountState and _activityModel have to come before _notifications, and that before
// _syncActivities, which takes its raw pointer. The parameter accountState has been moved from, so
// everything after it uses the member.
User::User(AccountStatePtr accountState, bool isCurrent, FolderMan *folderMan, AccountManager *accountManager,
    QObject *parent)
    : QObject(parent)
    , _accountState(std::move(accountState))
    , _isCurrentUser(isCurrent)
    , _folderMan(folderMan)
    , _accountManager(accountManager)
    , _activityModel(new ActivityListModel(_accountState.data(), folderMan, accountManager, this))
    , _unifiedSearchResultsModel(new UnifiedSearchResultsListModel(_accountState.data(), folderMan, this))
    , _notifications(std::make_unique<UserNotifications>(_accountState, _activityModel, accountManager,
          static_cast<UserNotifications::Host *>(this)))
    , _syncActivities(
          std::make_unique<UserSyncActivities>(_accountState, _activityModel, folderMan, _notifications.get()))
{
    const AccountPtr account = _accountState->account();
    connect(&_notificationCheckTimer, &QTimer::timeout, this, &User::slotRefresh);
    // A new connection refreshes at once, without waiting for the timer or for the minimum
    // interval that slotRefresh() keeps.
    connect(_accountState.data(), &AccountState::stateChanged, this, [this] {
        if (_accountState->connectionStatus() == ConnectionValidator::Connected)
            slotRefreshImmediately();
    });
    connect(_accountState.data(), &AccountState::stateChanged, this, &User::accountStateChanged);
    connect(_accountState.data(), &AccountState::hasFetchedNavigationApps, this, &User::slotRebuildNavigationAppList);
    connect(account.data(), &Account::accountChangedDisplayName, this, &User::nameChanged);
    if (_folderMan)
        connect(_folderMan, &FolderMan::folderListChanged, this, &User::hasLocalFolderChanged);
    connect(account.data(), &Account::accountChangedAvatar, this, &User::avatarChanged);
    connect(account.data(), &Account::userStatusChanged, this, &User::statusChanged);
    connect(_accountState.data(), &AccountState::desktopNotificationsAllowedChanged, this,
        &User::desktopNotificationsAllowedChanged);
    connect(account.data(), &Account::capabilitiesChanged, this, &User::headerColorChanged);
    connect(account.data(), &Account::capabilitiesChanged, this, &User::headerTextColorChanged);
    connect(account.data(), &Account::capabilitiesChanged, this, &User::accentColorChanged);
    connect(account.data(), &Account::capabilitiesChanged, this,
        &User::slotAccountCapabilitiesChangedRefreshGroupFolders);
    connect(_activityModel, &ActivityListModel::sendNotificationRequest, _notifications.get(),
        &UserNotifications::sendNotificationRequest);
    connect(_activityModel, &ActivityListModel::showSettingsDialog, this, &User::settingsRequested);
    connect(this, &User::sendReplyMessage, _notifications.get(), &UserNotifications::sendReplyMessage);
    connect(_notifications.get(), &UserNotifications::confabMessageRequested, this, &User::confabMessageRequested);
    connect(_notifications.get(), &UserNotifications::callDialogRequested, this, &User::callDialogRequested);
}

// Defined here because the unique_ptr members need UserNotifications and UserSyncActivities as
// complete types to delete them.
User::~User() = default;

// ---- Account data ------------------------------------------------------------------------------------

Folder *User::getFolder() const
{
    // Callers have to expect null: there may be no folder manager, or no folder of this account.
    // With several folders the first in the map is used, so forceSyncNow() and the folder menu
    // work on that one.
    if (!_folderMan)
        return nullptr;
    for (Folder *folder : _folderMan->folderMap()) {
        if (folder->accountState().data() == _accountState.data())
            return folder;
    }
    return nullptr;
}

bool User::isGlimmetEnabled() const
{
    return _accountState->account()->capabilities().cvGlimmetEnabled();
}

AccountApp *User::confabApp() const
{
    return _accountState->findNavigationApp(QStringLiteral("parley"));
}

bool User::isPublicShareLink() const
{
    return _accountState->account()->isPublicShareLink();
}

QString User::server(bool shortened) const
{
    QUrl url = _accountState->account()->url();
    if (isPublicShareLink())
        url.setUserName(QString());
    QString text = url.toString();
    if (shortened) {
        text.remove(QStringLiteral("https://"));
        text.remove(QStringLiteral("http://"));
    }
    return text;
}

QString User::name() const
{
    if (isPublicShareLink())
        return tr("Public Share Link");
    return _accountState->account()->prettyName();
}

QColor User::headerColor() const
{
    return _accountState->account()->headerColor();
}

QColor User::headerTextColor() const
{
    return _accountState->account()->headerTextColor();
}

QColor User::accentColor() const
{
    return _accountState->account()->accentColor();
}

bool User::serverHasUserStatus() const
{
    return _accountState->account()->capabilities().userStatus();
}

UserStatus::OnlineStatus User::status() const
{
    const auto connector = _accountState->account()->userStatusConnector();
    // An account without a connector counts as online here; the three getters below then give an
    // empty icon, emoji and message.
    return connector ? connector->userStatus().state() : UserStatus::OnlineStatus::Online;
}

QUrl User::statusIcon() const
{
    const auto connector = _accountState->account()->userStatusConnector();
    return connector ? connector->userStatus().stateIcon() : QUrl();
}

QString User::statusEmoji() const
{
    const auto connector = _accountState->account()->userStatusConnector();
    return connector ? connector->userStatus().icon() : QString();
}

QString User::statusMessage() const
{
    const auto connector = _accountState->account()->userStatusConnector();
    return connector ? connector->userStatus().message() : QString();
}

bool User::isDesktopNotificationsAllowed() const
{
    return _accountState->isDesktopNotificationsAllowed();
}

bool User::isFeaturedAppEnabled() const
{
    return isGlimmetEnabled() || confabApp();
}

QString User::featuredAppIcon() const
{
    // Glimmet takes precedence when both apps exist. With neither, this still names the Confab
    // icon, so isFeaturedAppEnabled() has to be asked first.
    return isGlimmetEnabled() ? QStringLiteral("image://svgimage-custom-color/cv-glimmet-app.svg")
                              : QStringLiteral("image://svgimage-custom-color/confab-app.svg");
}

QString User::featuredAppAccessibleName() const
{
    if (isGlimmetEnabled()) {
        //: The placeholder will be the application name. Please keep it
        return tr("Open %1 Glimmet in browser").arg(applicationName);
    }
    //: The placeholder will be the application name. Please keep it
    return tr("Open %1 Confab in browser").arg(applicationName);
}

QString User::avatarUrl() const
{
    const AccountPtr account = _accountState->account();
    // The circular picture is made just to test that there is one. The URL carries the account id,
    // not the image, and is empty without an avatar.
    if (AvatarJob::makeCircularAvatar(account->avatar()).isNull())
        return {};
    return QStringLiteral("image://avatars/") + account->id();
}

bool User::isConnected() const
{
    return _accountState->connectionStatus() == ConnectionValidator::Connected;
}

bool User::isSignedOut() const
{
    return _accountState->isSignedOut();
}

void User::logIn()
{
    if (!_accountState->isSignedOut())
        return;
    _accountState->account()->resetRejectedCertificates();
    _accountState->signIn();
}

bool User::needsToSignTermsOfService() const
{
    return _accountState->connectionStatus() == ConnectionValidator::NeedToSignTermsOfService;
}

void User::addFolderSizeLimitQuestion(const Folder *folder, const FolderSizeLimitQuestion &question)
{
    _syncActivities->addFolderSizeLimitQuestion(folder, question);
}

void User::setTrayOpen(bool open)
{
    _trayOpen = open;
    _activityModel->setWindowOpen(open);
}

// ---- Refresh -----------------------------------------------------------------------------------------

void User::setNotificationRefreshInterval(std::chrono::milliseconds interval)
{
    // With push ready no timer is started. Otherwise the check has also subscribed to
    // pushNotificationsReady, whose slot later stops the timer started here.
    if (checkPushNotificationsAreReady())
        return;
    qCDebug(lcActivity) << "Starting Notification refresh timer with " << interval.count() / 1000 << " sec interval";
    _notificationCheckTimer.start(interval);
}

bool User::checkPushNotificationsAreReady()
{
    // More than a question: on success this connects the push signals, on failure it waits for
    // pushNotificationsReady. Success needs both the activities and the notifications type and a
    // push object that is ready; one type alone leaves the account on the timer.
    const AccountPtr account = _accountState->account();
    const auto push = account->pushNotifications();
    const auto types = account->capabilities().availablePushNotifications();
    if (types.testFlag(PushNotificationType::Activities) && types.testFlag(PushNotificationType::Notifications) && push
        && push->isReady()) {
        connectPushNotifications();
        return true;
    }
    // Reached again on each timer tick without push, so the connection must be unique or the slot
    // would run once for every tick passed.
    connect(account.data(), &Account::pushNotificationsReady, this, &User::slotPushNotificationsReady,
        Qt::UniqueConnection);
    return false;
}

void User::connectPushNotifications()
{
    const AccountPtr account = _accountState->account();
    // A filled list means the signals are connected. slotDisconnectPushNotifications() empties it,
    // so the next call binds to the push object the account has then.
    if (!_pushConnections.isEmpty())
        return;
    _pushConnections.append(connect(account.data(), &Account::pushNotificationsDisabled, this,
        &User::slotDisconnectPushNotifications, Qt::UniqueConnection));
    if (const auto push = account->pushNotifications()) {
        _pushConnections.append(connect(push, &PushNotifications::notificationsChanged, this,
            &User::slotReceivedPushNotification, Qt::UniqueConnection));
        _pushConnections.append(connect(push, &PushNotifications::activitiesChanged, this,
            &User::slotReceivedPushActivity, Qt::UniqueConnection));
    }
}

void User::slotPushNotificationsReady()
{
    qCInfo(lcActivity) << "Push notifications are ready";
    if (_notificationCheckTimer.isActive())
        _notificationCheckTimer.stop();
    connectPushNotifications();
}

void User::slotDisconnectPushNotifications()
{
    for (const auto &connection : std::as_const(_pushConnections))
        disconnect(connection);
    // Has to be emptied before the next line, which may find push ready again and call
    // connectPushNotifications(); that returns at once on a filled list.
    _pushConnections.clear();
    setNotificationRefreshInterval(std::chrono::milliseconds(ConfigFile().notificationRefreshInterval()));
}

void User::slotReceivedPushNotification(Account *account)
{
    if (account && account->id() == _accountState->account()->id())
        _notifications->refresh();
}

void User::slotReceivedPushActivity(Account *account)
{
    if (account && account->id() == _accountState->account()->id() && _accountState->isConnected() && isTrayOpen())
        _activityModel->slotRefreshActivity();
}

void User::slotRefresh()
{
    // Stands before the throttle, so the user status is asked for on every call.
    slotRefreshUserStatus();

    if (checkPushNotificationsAreReady()) {
        if (_accountState->isConnected() && isTrayOpen())
            _activityModel->slotRefreshActivity();
        // A negative stamp switches the throttle off: if push is lost, the next slotRefresh()
        // polls without waiting.
        _timeSinceLastCheck[_accountState.data()] = -1;
        return;
    }

    // Holds the now() value of the last check, not a duration. With 100000 stored and now() at
    // 104000, elapsed is 4000, the log says 4, and the call ends there if minimumRefreshIntervalMs
    // is larger.
    qint64 &lastCheck = _timeSinceLastCheck[_accountState.data()];
    if (lastCheck >= 0) {
        const qint64 elapsed = now() - lastCheck;
        if (elapsed < minimumRefreshIntervalMs) {
            qCDebug(lcActivity) << "Do not check as last check is only secs ago: " << elapsed / 1000;
            return;
        }
    }
    // The stamp is written for a connected account only, so a tick while offline does not delay
    // the next check.
    if (_accountState->isConnected()) {
        slotRefreshActivities();
        _notifications->refresh();
        _timeSinceLastCheck[_accountState.data()] = now();
    }
}

void User::slotRefreshImmediately()
{
    // Leaves _timeSinceLastCheck alone, so a timer tick soon after may refresh once more.
    if (_accountState->isConnected() && isTrayOpen())
        _activityModel->slotRefreshActivity();
    _notifications->refresh();
}

void User::slotRefreshActivities()
{
    if (_accountState->isConnected() && isTrayOpen())
        _activityModel->slotRefreshActivity();
}

void User::slotRefreshActivitiesInitial()
{
    if (_accountState->isConnected() && isTrayOpen())
        _activityModel->slotRefreshActivityInitial();
}

void User::slotRefreshUserStatus()
{
    if (!_accountState->isConnected())
        return;
    if (const auto connector = _accountState->account()->userStatusConnector())
        connector->fetchUserStatus();
}

void User::slotRebuildNavigationAppList()
{
    // The Confab app is looked up among the navigation apps, so a new list may change the featured
    // app too.
    emit featuredAppChanged();
    emit navigationAppsChanged();
}

void User::forceSyncNow() const
{
    if (_folderMan)
        if (Folder *folder = getFolder())
            _folderMan->scheduler().forceSyncForFolder(folder);
}

// ---- Group folders -----------------------------------------------------------------------------------

void User::slotAccountCapabilitiesChangedRefreshGroupFolders()
{
    if (_accountState->account()->capabilities().groupFoldersAvailable()) {
        slotFetchGroupFolders();
        return;
    }
    // A server that no longer offers group folders empties the menu; the signal is sent just if
    // there was something to remove.
    if (!_groupFolders.isEmpty()) {
        _groupFolders.clear();
        emit groupFoldersChanged();
    }
}

void User::slotFetchGroupFolders()
{
    const AccountPtr account = _accountState->account();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    query.addQueryItem(QStringLiteral("applicable"), QStringLiteral("1"));
    const QUrl url = Utility::concatUrlPath(account->url(), QStringLiteral("/index.php/apps/groupfolders/folders"),
        query);
    QNetworkRequest request;
    request.setRawHeader("OCS-APIREQUEST", "true");
    auto job = account->sendRequest("GET", url, request);
    connect(job, &SimpleNetworkJob::finishedSignal, this, &User::slotGroupFoldersFetched);
}

void User::slotGroupFoldersFetched(QNetworkReply *reply)
{
    if (!reply) {
        qCWarning(lcActivity) << "Group folders fetch error";
        return;
    }
    // Kept for the comparison at the end. A failed request or unreadable JSON leaves the list
    // empty and signals that if it was filled before, while a null reply has returned above with
    // the list untouched.
    const QVariantList oldList = _groupFolders;
    _groupFolders.clear();
    const QByteArray body = reply->readAll();
    if (reply->error() != QNetworkReply::NoError) {
        if (!oldList.isEmpty())
            emit groupFoldersChanged();
        qCWarning(lcActivity) << "Group folders fetch error"
                              << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() << body;
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument json = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qCWarning(lcActivity) << "Group folders JSON parse error" << parseError.error << parseError.errorString();
        if (!oldList.isEmpty())
            emit groupFoldersChanged();
        return;
    }
    // Reads ocs.data as an object whose values carry mount_point. A missing level, or a list in
    // its place, turns into an empty map, so the result is no group folders and not an error.
    const QVariantMap data
        = json.object().toVariantMap().value(QStringLiteral("ocs")).toMap().value(QStringLiteral("data")).toMap();
    for (auto it = data.cbegin(); it != data.cend(); ++it)
        addGroupFolder(it.value().toMap().value(QStringLiteral("mount_point")).toString());

    // Sorted before the local folder is added, as that has to stay first whatever its path.
    std::sort(_groupFolders.begin(), _groupFolders.end(), [](const QVariant &a, const QVariant &b) {
        return a.value<TrayFolderInfo>().fullPath < b.value<TrayFolderInfo>().fullPath;
    });
    // The local folder is added only next to group folders; without them the list stays empty.
    if (!_groupFolders.isEmpty() && getFolder())
        prependLocalFolder();

    // Different sizes end the loop before it starts, which keeps oldList.at(i) in range.
    bool changed = _groupFolders.size() != oldList.size();
    for (int i = 0; !changed && i < _groupFolders.size(); ++i)
        changed = _groupFolders.at(i).value<TrayFolderInfo>() != oldList.at(i).value<TrayFolderInfo>();
    if (changed)
        emit groupFoldersChanged();
}

void User::addGroupFolder(const QString &mountPoint)
{
    if (mountPoint.isEmpty())
        return;
    QString path = mountPoint;
    // Team//Docs becomes the path Team/Docs with the name Docs and the parent Team; a lone Docs
    // has an empty parent, and a mount point of just slashes is dropped.
    path.replace(QStringLiteral("//"), QStringLiteral("/"));
    QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return;
    TrayFolderInfo info;
    info.name = parts.takeLast();
    info.parentPath = parts.join(QLatin1Char('/'));
    info.fullPath = path;
    info.folderType = TrayFolderInfo::GroupFolder;
    _groupFolders.append(QVariant::fromValue(info));
}

void User::prependLocalFolder()
{
    if (!_groupFolders.isEmpty() && !_groupFolders.first().value<TrayFolderInfo>().isGroupFolder())
        return;
    const Folder *folder = getFolder();
    if (!folder)
        return;
    TrayFolderInfo info;
    info.name = folder->displayLocalPath();
    QStringList parts = folder->canonicalLocalPath().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // C:/Data/Sync/ splits into three parts and gives the parent C:/Data; a folder with one part,
    // such as /Sync/, gets "/".
    if (parts.size() <= 1) {
        info.parentPath = QStringLiteral("/");
    } else {
        parts.removeLast();
        info.parentPath = parts.join(QLatin1Char('/'));
    }
    info.fullPath = folder->canonicalLocalPath();
    info.folderType = TrayFolderInfo::Folder;
    _groupFolders.prepend(QVariant::fromValue(info));
}

void User::openFolderLocallyOrInBrowser(const QString &fullRemotePath)
{
    Folder *folder = getFolder();
    if (!folder)
        return;
    // The journal is asked for a path relative to the synced remote folder. With the remote root,
    // /Plans/May becomes Plans/May; with a remote folder /Work, whose slashed form has six
    // characters, /Work/Plans becomes Plans.
    QString relative = folder->remotePath() == QLatin1String("/")
        ? fullRemotePath
        : fullRemotePath.mid(folder->remotePathWithTrailingSlash().size());
    if (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);

    SyncJournalFileRecord record;
    // A successful query is not enough, the record has to be valid too; otherwise the folder is
    // opened in the browser.
    if (folder->journal()->getFileRecord(relative, &record) && record.isValid()) {
        qCInfo(lcActivity) << "Opening locally a folder" << fullRemotePath;
        // Joined without a separator, so canonicalLocalPath() has to end in a slash.
        Utility::openLocalPath(folder->canonicalLocalPath() + record.path());
        return;
    }
    QUrl url = Utility::concatUrlPath(_accountState->account()->url(), QStringLiteral("/index.php/apps/files/"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("dir"), fullRemotePath);
    url.setQuery(query);
    // An account URL with http or https keeps its scheme; anything else is set to https before it
    // goes to the browser.
    if (!url.scheme().startsWith(QLatin1String("http")))
        url.setScheme(QStringLiteral("https"));
    qCInfo(lcActivity) << "Opening in browser a folder" << fullRemotePath;
    Utility::openBrowser(url);
}

} // namespace Kiv
