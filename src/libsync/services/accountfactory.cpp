#include "services/accountfactory.h"

#include "account/accountservices.h"
#include "encryption/clientsideencryption.h"
#include "services/ocsuserstatusconnector.h"
#include "services/pushnotifications.h"

#include <QLoggingCategory>
#include <QPointer>

namespace Kiv {

Q_DECLARE_LOGGING_CATEGORY(lcAccount)

namespace {

class AttachedServices : public AccountServices {
public:
    explicit AttachedServices(const AccountPtr &account)
        : _account(account.data())
    {
        _e2e = std::make_unique<ClientSideEncryption>();
        _e2e->setAccount(_account);
        QObject::connect(_e2e.get(), &ClientSideEncryption::userCertificateNeedsMigrationChanged, _account,
            &Account::userCertificateNeedsMigrationChanged);
        // The connector holds the account weakly, so it needs the shared handle.
        _userStatusConnector = std::make_unique<OcsUserStatusConnector>(account);
        QObject::connect(_userStatusConnector.get(), &UserStatusConnector::serverUserStatusChanged, _account,
            &Account::serverUserStatusChanged);
        QObject::connect(_userStatusConnector.get(), &UserStatusConnector::userStatusSet, _account,
            &Account::userStatusChanged);
        // A status fetched from the server that differs from the one known is the account's status too.
        QObject::connect(_userStatusConnector.get(), &UserStatusConnector::serverUserStatusChanged, _account,
            &Account::userStatusChanged);
    }

    ~AttachedServices() override
    {
        // Before the rest of the account, which it reads while closing its socket.
        delete _pushNotifications.data();
    }

    ClientSideEncryption *e2e() const override { return _e2e.get(); }
    UserStatusConnector *userStatusConnector() const override { return _userStatusConnector.get(); }
    PushNotifications *pushNotifications() const override { return _pushNotifications; }

    void trySetupPushNotifications() override
    {
        Account *account = _account;
        const Capabilities &capabilities = account->capabilities();
        if (capabilities.availablePushNotifications() == PushNotificationTypes(PushNotificationType::None)) {
            // The server (no longer) offers push: the folders are polled for changes.
            if (_pushNotifications) {
                qCInfo(lcAccount) << "The server offers no push notifications; polling instead";
                _pushNotifications->deleteLater();
                _pushNotifications.clear();
                emit account->pushNotificationsDisabled(account);
            }
            return;
        }

        if (!_pushNotifications) {
            _pushNotifications = new PushNotifications(account, account);
            QObject::connect(_pushNotifications.data(), &PushNotifications::ready, account,
                [account] { emit account->pushNotificationsReady(account); });
            const auto disable = [account] { emit account->pushNotificationsDisabled(account); };
            // A lost connection is retried by the push object itself; a refused login is not.
            QObject::connect(_pushNotifications.data(), &PushNotifications::connectionLost, account, disable);
            QObject::connect(_pushNotifications.data(), &PushNotifications::authenticationFailed, account,
                [this, disable] {
                    _pushNotificationsRefused = true;
                    disable();
                });
        } else if (!_pushNotificationsRefused
            && _pushNotificationsUrl == capabilities.pushNotificationsWebSocketUrl()) {
            // Up, or connecting, or waiting to reconnect on its own: nothing to do.
            return;
        }
        _pushNotificationsRefused = false;
        _pushNotificationsUrl = capabilities.pushNotificationsWebSocketUrl();
        _pushNotifications->setup();
    }

private:
    Account *_account;
    std::unique_ptr<UserStatusConnector> _userStatusConnector;
    std::unique_ptr<ClientSideEncryption> _e2e; // deleted first
    // Deleted with deleteLater: it may be dropped from inside one of its own signals.
    QPointer<PushNotifications> _pushNotifications;
    QUrl _pushNotificationsUrl; // the endpoint the push object was set up for
    bool _pushNotificationsRefused = false; // its last login was refused: set up again when asked
};

} // namespace

AccountPtr AccountFactory::create()
{
    AccountPtr account = Account::create();
    account->setServices(std::make_unique<AttachedServices>(account));
    return account;
}

} // namespace Kiv
