#pragma once

#include "account/account.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace Kiv {

class AccountRegistry;
class AccountState;

/// The handler of a server's order to wipe one account: when the account hands out its app password,
/// asks "/index.php/core/wipe/check" whether a wipe is ordered; if so, has the local data wiper (the
/// folder manager) delete the account's local folders, removes the account and reports to
/// "/index.php/core/wipe/success". Both requests are form posts whose only field is "token" (the app
/// password), sent through a network access manager of the handler's own, so no other credentials
/// travel with them.
///
/// Owned by the account state of its account, which releases it with release(): the account's removal
/// destroys the account state while this handler's own slot runs, and the success report is sent after
/// that, so the handler goes only when no report is outstanding.
class RemoteWipe : public QObject {
    Q_OBJECT

public:
    /// Deletes the local folders of an account being wiped. The folder manager registers itself while
    /// it lives; a handler made while none is registered removes the account without it.
    class LocalDataWiper {
    public:
        virtual ~LocalDataWiper() = default;
        /// True when every local folder of the account is gone.
        virtual bool wipeLocalData(AccountState *accountState) = 0;
    };

    /// Null unregisters; the wiper unregisters itself before it goes.
    static void setLocalDataWiper(LocalDataWiper *wiper);
    static LocalDataWiper *localDataWiper();

    explicit RemoteWipe(AccountPtr account, QObject *parent = nullptr);
    ~RemoteWipe() override;

    /// The registry that holds the handler's account state (neither owned; null: none): the wipe removes
    /// the account there. The caller connects the registry's accountRemoved to slotAccountRemoved: the
    /// connection needs the complete account state type.
    void setAccountRegistry(AccountRegistry *registry, AccountState *accountState);

    /// The owner lets go: deleted from the event loop once no success report is outstanding.
    void release();

    /// True from the moment a check ordered a wipe for this account until the success report is sent.
    bool wipeAuthorized() const { return _wipeAuthorized; }

    /// The account state of this handler's account while it is registered, or null.
    AccountState *ownAccountState() const;

signals:
    void authorized(Kiv::AccountState *accountState);
    /// The server ordered no wipe: the account asks for its credentials again.
    void noWipeOrdered();

public slots:
    void startCheckJobWithAppPassword(const QString &appPassword);
    void slotWipeDone(Kiv::AccountState *accountState, bool success);
    void notifyServerSuccess();
    /// The registry let go of an account state.
    void slotAccountRemoved(Kiv::AccountState *accountState);

private:
    void slotCheckJob(QNetworkReply *reply);
    void slotNotifyServerSuccessFinished(QNetworkReply *reply);
    QNetworkReply *post(const QString &path);
    void deleteWhenIdle();

    AccountPtr _account;
    QPointer<AccountRegistry> _registry;
    // Cleared when it leaves the registry or lets go of this handler.
    AccountState *_accountState = nullptr;
    QString _appPassword;
    bool _accountRemovedByFolderManager = false;
    QNetworkAccessManager *_networkManager = nullptr;
    QPointer<QNetworkReply> _networkReplyCheck;
    QPointer<QNetworkReply> _networkReplySuccess;
    // Only a wipe this handler authorised ends with a success report, never a user's removal or shut-down.
    bool _wipeAuthorized = false;
    bool _successReportPending = false;
    bool _released = false;
};

} // namespace Kiv
