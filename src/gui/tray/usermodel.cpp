/*
 * Keeps the tray's accounts as rows for QML and tracks which one is current. Accounts come in from
 * the account manager through buildUserList and addUser, and leave through dropUser, wherever the
 * removal began. _currentUserId and the users' own current flags record the same choice, and
 * setCurrentUserId brings them into line. Signals from the users leave as changed rows or as
 * signals of the model; opening links and confirming a removal are left to the receivers. Accounts
 * are followed only after setManagers.
 */
#include "tray/usermodel.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountapp.h"
#include "accounts/accountmanager.h"
#include "activities/activitylistmodel.h"
#include "config/configfile.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "syncstatussummary.h"
#include "tray/user.h"
#include "userstatus/userstatusselectormodel.h"
#include "widgets/guiutility.h"

#include <QQmlEngine>

#include <algorithm>

namespace Kiv {

UserModel *UserModel::instance()
{
    static UserModel *model = nullptr;
    if (!model) {
        // The pointer is set before the sources are registered, so a source that calls instance()
        // gets this model and does not make a second one.
        model = new UserModel;
        // The window models that QML creates find their user through these.
        UserStatusSelectorModel::setUserStatusConnectorSource(
            [](int row) { return UserModel::instance()->userStatusConnector(row); });
        SyncStatusSummary::setCurrentAccountStateSource([] {
            const User *user = UserModel::instance()->currentUser();
            return user ? user->accountState() : AccountStatePtr();
        });
    }
    return model;
}

UserModel *UserModel::create(QQmlEngine *, QJSEngine *)
{
    auto model = instance();
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    return model;
}

UserModel::UserModel() = default;

void UserModel::setManagers(AccountManager *accountManager, FolderMan *folderMan)
{
    // Without this, a second call would leave the former manager adding and dropping rows, or
    // connect the same manager twice. Users already listed stay.
    if (_accountManager)
        disconnect(_accountManager, nullptr, this, nullptr);
    _accountManager = accountManager;
    _folderMan = folderMan;
    if (!accountManager)
        return;
    if (!accountManager->accounts().isEmpty())
        buildUserList();
    // Each added account runs through the whole list again; addUser skips the accounts that
    // already have a row.
    connect(accountManager, &AccountManager::accountAdded, this, &UserModel::buildUserList);
    // An account removed elsewhere (the settings window, a remote wipe) leaves the list too: a stale
    // user would be shown and would take the place of a new account with the same id.
    connect(accountManager, &AccountManager::accountRemoved, this, &UserModel::dropUser);
}

void UserModel::buildUserList()
{
    // The QPointer turns null when the manager is destroyed, and the list is then simply empty.
    const auto accounts = _accountManager ? _accountManager->accounts() : QList<AccountStatePtr>();
    for (const auto &accountState : accounts)
        addUser(accountState, false);
    // Done once, on the first call that finds a user. With no accounts yet, _init stays true and
    // the step waits for a later call.
    if (_init && !_users.isEmpty()) {
        _users.first()->setCurrentUser(true);
        _init = false;
    }
}

void UserModel::notifyRow(User *user, const QList<int> &roles)
{
    // A dropped user still exists and can still emit, but it has no row any more: indexOf gives -1
    // and nothing is reported.
    const int row = int(_users.indexOf(user));
    if (row < 0)
        return;
    emit dataChanged(index(row), index(row), roles);
}

void UserModel::addUser(const AccountStatePtr &accountState, bool isCurrent)
{
    if (!accountState)
        return;
    // Compares the account objects, not the states, so one account never gets two rows through
    // this method.
    for (const User *user : std::as_const(_users)) {
        if (user->accountState()->account() == accountState->account())
            return;
    }
    const int row = rowCount();
    beginInsertRows(QModelIndex(), row, row);
    auto user = new User(accountState, isCurrent, _folderMan, _accountManager);
    connect(user, &User::avatarChanged, this, [this, user] { notifyRow(user, {AvatarRole}); });
    connect(user, &User::statusChanged, this, [this, user] {
        notifyRow(user, {StatusRole, StatusIconRole, StatusEmojiRole, StatusMessageRole});
    });
    connect(user, &User::desktopNotificationsAllowedChanged, this,
        [this, user] { notifyRow(user, {DesktopNotificationsAllowedRole}); });
    connect(user, &User::accountStateChanged, this, [this, user] {
        notifyRow(user, {IsConnectedRole, IsSignedOutRole});
    });
    connect(user, &User::settingsRequested, this, &UserModel::settingsRequested);
    connect(user, &User::confabMessageRequested, this, &UserModel::confabMessageRequested);
    connect(user, &User::callDialogRequested, this, &UserModel::callDialogRequested);
    connect(user, &User::navigationAppsChanged, this, &UserModel::navigationAppsChanged);
    _users.append(user);
    // The user is appended first because setCurrentUserId ignores an id outside the list. For the
    // first user the size is 1 and the id 0, which is valid by now.
    if (isCurrent || _currentUserId < 0)
        setCurrentUserId(int(_users.size()) - 1);
    endInsertRows();
    user->setNotificationRefreshInterval(std::chrono::milliseconds(ConfigFile().notificationRefreshInterval()));
    // Sent even when the new user did not become current, so receivers must not take it as proof
    // of a switch.
    emit currentUserChanged();
}

User *UserModel::currentUser() const
{
    return isValidRow(_currentUserId) ? _users.at(_currentUserId) : nullptr;
}

ActivityListModel *UserModel::currentActivityModel() const
{
    const User *user = currentUser();
    return user ? user->getActivityModel() : nullptr;
}

QString UserModel::currentUserServer() const
{
    const User *user = currentUser();
    return user ? user->server() : QString();
}

void UserModel::setCurrentUserId(int id)
{
    // A negative id means no current user, as after the last account is gone. The users' flags are
    // left as they are.
    if (id < 0) {
        if (id != _currentUserId) {
            _currentUserId = id;
            emit currentUserChanged();
        }
        return;
    }
    if (!isValidRow(id))
        return;
    // The same id can come to mean another user. If row 1 of three is current and gets removed,
    // the former row 2 moves to row 1: the id stays 1, but this user's flag is still false.
    // flagSet makes sure that the change is announced all the same.
    bool flagSet = false;
    if (!_users.at(id)->isCurrentUser()) {
        for (User *user : std::as_const(_users))
            user->setCurrentUser(false);
        _users.at(id)->setCurrentUser(true);
        flagSet = true;
    }
    if (id != _currentUserId) {
        _currentUserId = id;
        emit currentUserChanged();
    } else if (flagSet) {
        emit currentUserChanged();
    }
}

void UserModel::fetchCurrentActivityModel()
{
    if (User *user = currentUser())
        user->slotRefresh();
}

void UserModel::openCurrentAccountLocalFolder()
{
    const User *user = currentUser();
    if (!user)
        return;
    if (const Folder *folder = user->getFolder())
        emit openUrlRequested(QUrl::fromLocalFile(folder->canonicalLocalPath()));
}

void UserModel::openCurrentAccountServer()
{
    const User *user = currentUser();
    if (!user)
        return;
    QString server = user->server(false);
    // Without a scheme QUrl would read the host as a relative path, so https is put in front.
    if (!server.startsWith(QLatin1String("http://")) && !server.startsWith(QLatin1String("https://")))
        server.prepend(QStringLiteral("https://"));
    emit openUrlRequested(QUrl(server));
}

void UserModel::openCurrentAccountFolderFromTrayInfo(const QString &fullRemotePath)
{
    if (User *user = currentUser())
        user->openFolderLocallyOrInBrowser(fullRemotePath);
}

void UserModel::openCurrentAccountFeaturedApp()
{
    const User *user = currentUser();
    if (!user)
        return;
    // Glimmet goes first when both apps are there; the chat app is the fallback. buildAppList in
    // the apps model tests the same condition to keep the featured chat app out of the menu.
    if (user->isGlimmetEnabled()) {
        emit openUrlRequested(QUrl::fromUserInput(user->server(false) + QStringLiteral("/apps/glimmet/")));
    } else if (const AccountApp *app = user->confabApp()) {
        if (Utility::isBrowserUrl(app->url()))
            emit openUrlRequested(app->url());
        else
            qCWarning(lcActivity) << "Not opening an app that is no web page:" << app->url().toString();
    } else {
        qCWarning(lcActivity) << "There is no feature app enabled on" << user->server();
    }
}

void UserModel::login(int id)
{
    if (!isValidRow(id))
        return;
    const AccountStatePtr accountState = _users.at(id)->accountState();
    // Has to come before signIn, so that the new attempt does not start from the earlier
    // rejections.
    accountState->account()->resetRejectedCertificates();
    accountState->signIn();
}

void UserModel::logout(int id)
{
    if (isValidRow(id))
        _users.at(id)->accountState()->signOut();
}

void UserModel::removeAccount(int id)
{
    if (!isValidRow(id))
        return;
    User *user = _users.at(id);
    // Nothing is removed yet. The signal carries the account state and not the row, because the
    // row may have changed by the time removeAccountConfirmed is called.
    emit accountRemovalRequested(user->name(), user->accountState());
}

void UserModel::removeAccountConfirmed(const AccountStatePtr &accountState)
{
    if (User *user = userForAccountState(accountState))
        removeUser(user);
}

void UserModel::removeUser(User *user)
{
    // The row is looked up again: rows may have moved while the question was open.
    const int id = int(_users.indexOf(user));
    if (id < 0)
        return;
    // This copy is held across deleteAccount, since dropUser below still needs the state's address
    // to find the row.
    const AccountStatePtr accountState = user->accountState();
    accountState->signOut();
    if (_accountManager) {
        _accountManager->deleteAccount(accountState.data());
        _accountManager->save(true);
    }
    // If the manager's accountRemoved signal has already dropped the row, this finds nothing and
    // returns. Without a manager it is the call that removes the row.
    dropUser(accountState.data());
}

void UserModel::dropUser(const AccountState *accountState)
{
    const auto found = std::find_if(_users.cbegin(), _users.cend(),
        [accountState](const User *user) { return user->accountState().data() == accountState; });
    if (found == _users.cend())
        return;
    const int id = int(found - _users.cbegin());

    beginRemoveRows(QModelIndex(), id, id);
    _users.removeAt(id);
    // The row is gone before a new current user is picked, so the ids below count in the shortened
    // list.
    endRemoveRows();

    const int remaining = int(_users.size());
    int newId = _currentUserId;
    // With current id 2, removing row 0 gives 1, because the same user moved up. Removing row 2
    // itself, the last of three, leaves two rows and gives 1; removing a current row further up
    // keeps the id, which now means the next user. A row behind the current one changes nothing.
    if (remaining >= 2) {
        if (id < _currentUserId)
            newId = _currentUserId - 1;
        else if (id == _currentUserId)
            newId = id < remaining ? id : id - 1;
        else
            return;
    } else {
        // One user left gives 0, so that user becomes current; none left gives -1, which clears
        // the choice.
        newId = remaining - 1;
    }
    setCurrentUserId(newId);
}

bool UserModel::isUserConnected(int id) const
{
    return isValidRow(id) && _users.at(id)->isConnected();
}

UserStatusConnector *UserModel::userStatusConnector(int id) const
{
    return isValidRow(id) ? _users.at(id)->accountState()->account()->userStatusConnector() : nullptr;
}

User *UserModel::userForAccountState(const AccountStatePtr &accountState) const
{
    if (!accountState)
        return nullptr;
    // Matches by account id, whereas addUser compares account objects: a state with another
    // account object but the same id finds the existing user.
    const QString id = accountState->account()->id();
    for (User *user : _users) {
        if (user->accountState()->account()->id() == id)
            return user;
    }
    return nullptr;
}

int UserModel::rowForAccountState(const AccountStatePtr &accountState) const
{
    // For an unknown account the lookup gives null, which is never in the list, so the result is
    // -1.
    return int(_users.indexOf(userForAccountState(accountState)));
}

int UserModel::rowCount(const QModelIndex &) const
{
    return int(_users.size());
}

QVariant UserModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || !isValidRow(index.row()))
        return {};
    const User *user = _users.at(index.row());
    switch (role) {
    case NameRole:
        return user->name();
    case ServerRole:
        return user->server();
    case ServerHasUserStatusRole:
        return user->serverHasUserStatus();
    case StatusRole:
        return QVariant::fromValue(user->status());
    case StatusIconRole:
        return user->statusIcon();
    case StatusEmojiRole:
        return user->statusEmoji();
    case StatusMessageRole:
        return user->statusMessage();
    case DesktopNotificationsAllowedRole:
        return user->isDesktopNotificationsAllowed();
    case AvatarRole:
        return user->avatarUrl();
    case IsCurrentUserRole:
        return user->isCurrentUser();
    case IsConnectedRole:
        return user->isConnected();
    case IsSignedOutRole:
        return user->isSignedOut();
    case IdRole:
        // The id is the row number, as login, logout and removeAccount expect it. It shifts when a
        // row above is removed, so it must not be kept as a lasting key for an account.
        return index.row();
    case CanLogoutRole:
        return user->canLogout();
    case RemoveAccountTextRole:
        return user->isPublicShareLink() ? tr("Leave share") : tr("Remove account");
    }
    return {};
}

QHash<int, QByteArray> UserModel::roleNames() const
{
    return {{NameRole, "name"}, {ServerRole, "server"}, {ServerHasUserStatusRole, "serverHasUserStatus"},
        {StatusRole, "status"}, {StatusIconRole, "statusIcon"}, {StatusEmojiRole, "statusEmoji"},
        {StatusMessageRole, "statusMessage"}, {DesktopNotificationsAllowedRole, "desktopNotificationsAllowed"},
        {AvatarRole, "avatar"}, {IsCurrentUserRole, "isCurrentUser"}, {IsConnectedRole, "isConnected"}, {IdRole, "id"},
        {CanLogoutRole, "canLogout"}, {RemoveAccountTextRole, "removeAccountText"}, {IsSignedOutRole, "isSignedOut"}};
}

} // namespace Kiv
