#pragma once

#include "account/account.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace Kiv {

class AccountManager;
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

    /// The manager the account is registered with (not owned): the wipe removes the account there.
    void setAccountManager(AccountManager *accountManager);

    /// The owner lets go: deleted from the event loop once no success report is outstanding.
    void release();

    /// True from the moment a check ordered a wipe for this account until the success report is sent.
    bool wipeAuthorized() const { return _wipeAuthorized; }

    /// The account state whose account is this handler's account, or null.
    AccountState *ownAccountState() const;

signals:
    void authorized(Kiv::AccountState *accountState);

public slots:
    void startCheckJobWithAppPassword(const QString &appPassword);
    void slotCheckJob();
    void slotWipeDone(Kiv::AccountState *accountState, bool success);
    void notifyServerSuccess();
    void slotNotifyServerSuccessFinished();

private:
    QNetworkReply *post(const QString &path);
    void slotAccountRemoved(Kiv::AccountState *accountState);
    void deleteWhenIdle();

    AccountPtr _account;
    QPointer<AccountManager> _accountManager;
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
