#pragma once

#include "network/abstractcredentials.h"

#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <optional>

class QAuthenticator;
class QInputDialog;
class QNetworkReply;

namespace QKeychain {
class Job;
}

namespace Kiv {

namespace KeychainChunk {
class ReadJob;
class WriteJob;
} // namespace KeychainChunk

class DetermineAuthTypeJob;
class WebFlowCredentialsDialog;

/// Credentials of "webflow" accounts: a login name and an app password from the server's browser
/// login, optionally a TLS client certificate with its key and up to ten extra CA certificates.
///
/// The user name lives in the account's credential setting "user"; the secrets in the keychain:
/// "<user>_clientCertificatePEM", "<user>_clientKeyPEM" and "<user>_clientCaCertificatePEM<n>"
/// (n = 0..9) as chunked entries, the app password under keychainKey(url, user, account id).
/// The legacy form of all entries has no account id; it is read once and migrated.
///
/// Requests of the access manager made by createQNAM() get "Authorization: Basic" and the client
/// certificate; the library's AccessManager keeps both to the account's own origin.
class WebFlowCredentials : public AbstractCredentials {
    Q_OBJECT

public:
    static constexpr int MaxClientCaCertificates = 10;

    WebFlowCredentials();
    WebFlowCredentials(const QString &user, const QString &password,
        const QSslCertificate &certificate = QSslCertificate(), const QSslKey &key = QSslKey(),
        const QList<QSslCertificate> &caCertificates = QList<QSslCertificate>());
    ~WebFlowCredentials() override;

    void setAccount(Account *account) override;
    QString authType() const override;
    QString user() const override;
    QString password() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    void fetchFromKeychain(const QString &appName = QString()) override;
    void askFromUser() override;
    void stopAsking() override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override;
    void invalidateToken() override;
    void forgetSensitiveData() override;

    QSslCertificate clientCertificate() const { return _clientCertificate ? *_clientCertificate : QSslCertificate(); }
    QSslKey clientKey() const { return _clientKey ? *_clientKey : QSslKey(); }
    QList<QSslCertificate> clientCaCertificates() const { return _clientCaCertificates; }

signals:
    /// A persist() run ended: the password was written to the keychain, or not (errorString says why).
    void persisted(bool success, const QString &errorString);

private slots:
    void slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);
    void slotFinished(QNetworkReply *reply);
    void slotAskFromUserCredentialsProvided(const QString &user, const QString &pass, const QString &host);
    void slotAskFromUserCancelled();
    void slotReadClientCertPEMJobDone(Kiv::KeychainChunk::ReadJob *readJob);
    void slotReadClientKeyPEMJobDone(Kiv::KeychainChunk::ReadJob *readJob);
    void slotReadClientCaCertsPEMJobDone(Kiv::KeychainChunk::ReadJob *readJob);
    void slotReadPasswordJobDone(QKeychain::Job *incomingJob);
    void slotWriteClientCertPEMJobDone(Kiv::KeychainChunk::WriteJob *writeJob);
    void slotWriteClientKeyPEMJobDone(Kiv::KeychainChunk::WriteJob *writeJob);
    void slotWriteClientCaCertsPEMJobDone(Kiv::KeychainChunk::WriteJob *writeJob);
    void slotWriteJobDone(QKeychain::Job *job);

private:
    void startAskFromUser(int authType);
    void startKeychainRead();
    void readSingleClientCaCertPEM();
    void writeSingleClientCaCertPEM();
    void writeClientKey();
    void writePassword();
    void removeKeychainEntries(bool oldKeychainEntries);
    QString passwordKey(const QString &accountId, const QString &appName) const;

    QList<QSslCertificate> _caCertificatesToWrite;
    QString _user;
    QString _password;
    // Made only once there is one: even an empty key or certificate loads the TLS back end.
    std::optional<QSslKey> _clientKey;
    std::optional<QSslCertificate> _clientCertificate;
    QList<QSslCertificate> _clientCaCertificates;
    bool _isReady = false;
    bool _mayAnswerChallenge = false;
    bool _useLegacyKeychain = false;
    /// The server refused the password these credentials sent; the password dialog says so. Cleared by
    /// a new password and by a sign-out.
    bool _passwordRefused = false;
    QString _keychainAppName;
    QPointer<DetermineAuthTypeJob> _authTypeProbe;
    QPointer<WebFlowCredentialsDialog> _reauthDialog;
    /// Asks for the password instead when the server has no browser login.
    QPointer<QInputDialog> _passwordDialog;
};

} // namespace Kiv
