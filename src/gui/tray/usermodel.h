#pragma once

#include "accounts/accountstate.h"
#include "services/userstatusconnector.h"
#include "tray/user.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QUrl>

#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace Kiv {

class AccountManager;
class ActivityListModel;
class FolderMan;
class User;
class UserStatusConnector;

/// The tray users, one row per account, and which of them the tray window shows. A process-wide
/// singleton made on first use; it makes every User and never deletes one. It follows the accounts of
/// the managers the tray controller hands it (setManagers).
class UserModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(Kiv::User *currentUser READ currentUser NOTIFY currentUserChanged)
    Q_PROPERTY(int currentUserId READ currentUserId WRITE setCurrentUserId NOTIFY currentUserChanged)

public:
    enum UserRoles {
        NameRole = Qt::UserRole + 1,
        ServerRole,
        ServerHasUserStatusRole,
        StatusRole,
        StatusIconRole,
        StatusEmojiRole,
        StatusMessageRole,
        DesktopNotificationsAllowedRole,
        AvatarRole,
        IsCurrentUserRole,
        IsConnectedRole,
        IdRole,
        CanLogoutRole,
        RemoveAccountTextRole,
        IsSignedOutRole,
    };
    Q_ENUM(UserRoles)

    static UserModel *instance();
    static UserModel *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    /// The managers the users work with (not owned): the list is built from the accounts and follows
    /// them from here on. A later call replaces them for the users made after it.
    void setManagers(AccountManager *accountManager, FolderMan *folderMan);

    User *currentUser() const;
    int currentUserId() const { return _currentUserId; }
    ActivityListModel *currentActivityModel() const;
    User *userForAccountState(const AccountStatePtr &accountState) const;
    int rowForAccountState(const AccountStatePtr &accountState) const;
    void addUser(const AccountStatePtr &accountState, bool isCurrent = false);
    void buildUserList();
    QList<User *> users() const { return _users; }

    Q_INVOKABLE int numUsers() const { return int(_users.size()); }
    Q_INVOKABLE QString currentUserServer() const;
    Q_INVOKABLE bool isUserConnected(int id) const;
    Q_INVOKABLE Kiv::UserStatusConnector *userStatusConnector(int id) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    /// Removes the account after the user confirmed (accountRemovalRequested); an account already
    /// gone is left alone.
    void removeAccountConfirmed(const Kiv::AccountStatePtr &accountState);

signals:
    void addAccount();
    void currentUserChanged();
    /// removeAccount asks first: the window side confirms with removeAccountConfirmed.
    void accountRemovalRequested(const QString &accountName, const Kiv::AccountStatePtr &accountState);
    /// The current account's folder (a file URL), server or app is to be opened; the model opens none.
    void openUrlRequested(const QUrl &url);
    // A user's requests to the tray (User's signals of the same names).
    void settingsRequested();
    void confabMessageRequested(const QString &title, const QString &message, const QString &replyTo,
        const QString &token, const Kiv::AccountStatePtr &accountState);
    void callDialogRequested(const Kiv::Activity &callNotification, const Kiv::AccountStatePtr &accountState);
    void navigationAppsChanged();

public slots:
    void fetchCurrentActivityModel();
    void openCurrentAccountLocalFolder();
    void openCurrentAccountServer();
    void openCurrentAccountFolderFromTrayInfo(const QString &fullRemotePath);
    void openCurrentAccountFeaturedApp();
    void setCurrentUserId(int id);
    void login(int id);
    void logout(int id);
    void removeAccount(int id);

private:
    UserModel();
    bool isValidRow(int id) const { return id >= 0 && id < _users.size(); }
    void notifyRow(User *user, const QList<int> &roles);
    void removeUser(User *user);
    /// Takes the account's user out of the list and picks the next current user.
    void dropUser(const AccountState *accountState);

    QPointer<AccountManager> _accountManager;
    QPointer<FolderMan> _folderMan;
    QList<User *> _users;
    int _currentUserId = -1;
    bool _init = true;
};

} // namespace Kiv
