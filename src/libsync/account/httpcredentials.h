#pragma once

#include "network/abstractcredentials.h"
#include "vandrasynclib.h"

#include <QByteArray>
#include <QSet>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <optional>

class QAuthenticator;

namespace Kiv {

namespace KeychainChunk {
class ReadJob;
class WriteJob;
} // namespace KeychainChunk

/// HTTP Basic authentication with user and password; optionally a TLS client certificate.
///
/// The user is kept in the account's credential setting "user" (so "http_user" in the settings
/// file); the password in the keychain under keychainKey(url, user, account id), service
/// Theme::appName; the client certificate and key as chunked keychain entries
/// "<user>_clientCertificatePEM" and "<user>_clientKeyPEM".
///
/// Requests to the account's origin get "Authorization: Basic ..." up front. A challenge means the
/// password was refused: the request is stopped and stillValid() turns false for it.
class VANDRASYNC_EXPORT HttpCredentials : public AbstractCredentials {
    Q_OBJECT

public:
    HttpCredentials();
    /// certBundle is a PKCS#12 bundle with the client certificate and key, opened with certPassword.
    HttpCredentials(const QString &user, const QString &password, const QByteArray &certBundle = QByteArray(),
        const QByteArray &certPassword = QByteArray());
    ~HttpCredentials() override;

    void setAccount(Account *account) override;
    QString authType() const override;
    QString user() const override;
    QString password() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    void fetchFromKeychain(const QString &appName = QString()) override;
    void askFromUser() override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override;
    void invalidateToken() override;
    void forgetSensitiveData() override;

    /// Reads the user from the account's credential settings and returns it.
    QString fetchUser();
    /// The password before the last invalidateToken.
    QString previousPassword() const { return _previousPassword; }
    /// The last keychain error for the user; empty when the last operation worked.
    QString fetchErrorString() const { return _fetchErrorString; }
    /// The server refused the password these credentials last sent; cleared when the user gives a new one.
    bool passwordRefused() const { return _passwordRefused; }
    QSslCertificate clientSslCertificate() const
    {
        return _clientSslCertificate ? *_clientSslCertificate : QSslCertificate();
    }
    QSslKey clientSslKey() const { return _clientSslKey ? *_clientSslKey : QSslKey(); }
    bool hasClientSslCertificate() const
    {
        return _clientSslKey && !_clientSslKey->isNull() && _clientSslCertificate && !_clientSslCertificate->isNull();
    }

    /// Whether the credentials could ask the user again (the GUI subclass can).
    virtual bool sslIsTrusted() { return false; }

public slots:
    /// Asks the user; this class has no user interface and only reports asked.
    virtual void askFromUserAsync();

protected slots:
    void slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);

protected:
    QString _user;
    QString _password;
    QString _previousPassword;
    QString _fetchErrorString;
    bool _ready = false;
    bool _passwordRefused = false;
    // Made only once there is one: even an empty key or certificate loads the TLS back end.
    std::optional<QSslKey> _clientSslKey;
    std::optional<QSslCertificate> _clientSslCertificate;
    QString _keychainAppName;

private:
    // The replies whose challenge stopped them, until they are destroyed.
    QSet<const QNetworkReply *> _refusedReplies;

    void unpackClientCertBundle(const QByteArray &certBundle, const QByteArray &certPassword);
    void readClientCertificate();
    void readClientKey(const QByteArray &certificatePem);
    void readPassword();
    void reportKeychainError(const QString &operation, const QString &error);
};

} // namespace Kiv
