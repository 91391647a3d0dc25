#pragma once

#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

class QAuthenticator;
class QSettings;

namespace QKeychain {
class ReadPasswordJob;
}

namespace Kiv {

class Account;
class ConfigFile;
class ProxyAuthUiDelegate;

/// Answers proxy authentication requests of every account's network access manager, one process-
/// wide object. It keeps the credentials of the proxy last seen: the user name in the settings file
/// ("Proxy/Credentials/<host>:<port>/username"), the password in the keychain ("<host>:<port>/password",
/// service Theme::appName, never in a file), and asks the user when it has none or they were
/// refused, through the delegate (ProxyAuthUiDelegate). A cancelled question blocks that proxy until a
/// request for another one comes; without a delegate nobody is asked, and nothing is blocked.
/// Proxies that the account or the settings configure themselves (HTTP, SOCKS 5) are not asked for:
/// an account's own are answered with its stored credentials only. That is decided for each request.
class ProxyAuthHandler : public QObject {
    Q_OBJECT

public:
    static ProxyAuthHandler *instance();
    ~ProxyAuthHandler() override;

    /// Asks the user for credentials; not owned, null: nobody is asked.
    void setUiDelegate(ProxyAuthUiDelegate *delegate) { _uiDelegate = delegate; }
    ProxyAuthUiDelegate *uiDelegate() const { return _uiDelegate; }

    /// Answers the account's proxyAuthenticationRequired from now on, for as long as the account lives.
    void connectAccount(Kiv::Account *account);
    /// Answers through the authenticator before it returns (the caller is the network stack). The
    /// account that asks may be null.
    void handleProxyAuthenticationRequired(Kiv::Account *sendingAccount, const QNetworkProxy &proxy,
        QAuthenticator *authenticator);

signals:
    /// The delegate answered the open question (ends the waits for it).
    void credentialsAnswered();

private slots:
    void slotSenderDestroyed(QObject *object);

private:
    ProxyAuthHandler();

    /// False also without a delegate; noDelegate tells that case apart. refused: the proxy refused the
    /// credentials last given, which the question says.
    bool getCredsFromDialog(bool refused, bool *noDelegate);
    bool getCredsFromKeychain();
    void storeCredsInKeychain();

    QString keychainUsernameKey() const;
    QString keychainPasswordKey() const;

    QString _proxy;
    QString _username;
    QString _password;
    bool _blocked = false;
    int _waitingForDialog = 0;
    int _waitingForKeychain = 0;
    ProxyAuthUiDelegate *_uiDelegate = nullptr;
    bool _asking = false;
    bool _answered = false;
    std::unique_ptr<QSettings> _settings;
    std::unique_ptr<QKeychain::ReadPasswordJob> _readPasswordJob;
    bool _readPasswordJobRunning = false;
    std::unique_ptr<ConfigFile> _configFile;
    QSet<QObject *> _gaveCredentialsTo;
};

} // namespace Kiv
