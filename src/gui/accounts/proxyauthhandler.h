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

class ConfigFile;
class ProxyAuthDialog;

/// Answers proxy authentication requests of every account's network access manager, one process-
/// wide object. It keeps the credentials of the proxy last seen: the user name in the settings file
/// ("Proxy/Credentials/<host>:<port>/username"), the password in the keychain ("<host>:<port>/password",
/// service Theme::appName, never in a file), and asks the user when it has none or they were
/// refused. A cancelled dialog blocks that proxy until a request for another one comes.
/// Proxies that the account or the settings configure themselves (HTTP, SOCKS 5) are not answered.
class ProxyAuthHandler : public QObject {
    Q_OBJECT

public:
    static ProxyAuthHandler *instance();
    ~ProxyAuthHandler() override;

    /// The dialog it asks with (tests answer it).
    ProxyAuthDialog *dialog() const { return _dialog; }

public slots:
    /// Answers through the authenticator before it returns (the caller is the network stack).
    void handleProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);

private slots:
    void slotSenderDestroyed(QObject *object);

private:
    ProxyAuthHandler();

    bool getCredsFromDialog();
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
    QPointer<ProxyAuthDialog> _dialog;
    std::unique_ptr<QSettings> _settings;
    std::unique_ptr<QKeychain::ReadPasswordJob> _readPasswordJob;
    bool _readPasswordJobRunning = false;
    std::unique_ptr<ConfigFile> _configFile;
    QSet<QObject *> _gaveCredentialsTo;
};

} // namespace Kiv
