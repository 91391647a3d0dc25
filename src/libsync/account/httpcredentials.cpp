/*
 * Signs an account in with user name and password, and with a client certificate if there is one,
 * and keeps these secrets in the keychain. A fetch is a chain of asynchronous jobs, certificate,
 * key, then password, that ends in fetched(); ready() then tells whether the password was read.
 * The access manager asks this object for the current values at each request, so a change needs no
 * new manager. persist() writes the entries, invalidateToken() deletes the password, and
 * forgetSensitiveData() deletes the certificate and key too.
 */
#include "account/httpcredentials.h"

#include "account/account.h"
#include "account/keychainchunk.h"
#include "config/theme.h"
#include "network/accessmanager.h"
#include "network/urlforlog.h"

#include <qt6keychain/keychain.h>

#include <QAuthenticator>
#include <QBuffer>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

namespace Kiv {

Q_LOGGING_CATEGORY(lcHttpCredentials, "corvane.sync.credentials.http", QtInfoMsg)

namespace {
// Added to the user name to form the keychain keys. Reading, writing and deleting share these
// suffixes; with a changed one, entries stored earlier would not be found.
constexpr char clientCertificatePemC[] = "_clientCertificatePEM";
constexpr char clientKeyPemC[] = "_clientKeyPEM";

/// Adds Basic authentication (and the client certificate) up front; the base class then drops
/// them again for requests to another origin.
class HttpCredentialsAccessManager : public AccessManager {
public:
    explicit HttpCredentialsAccessManager(const HttpCredentials *credentials, QObject *parent = nullptr)
        : AccessManager(parent)
        , _credentials(credentials)
    {
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        QNetworkRequest req(request);
        // A request can opt out through the attribute. Without a password no header is added, so a
        // bare "user:" is not sent.
        if (_credentials && !req.attribute(AbstractCredentials::DontAddCredentialsAttribute).toBool()
            && !_credentials->password().isEmpty()) {
            // Basic authentication is "user:password" as UTF-8 in Base64: user "u" with password
            // "p" gives "u:p", sent as "dTpw".
            const QByteArray credHash
                = (_credentials->user() + QLatin1Char(':') + _credentials->password()).toUtf8().toBase64();
            req.setRawHeader("Authorization", "Basic " + credHash);
        }
        if (_credentials && _credentials->hasClientSslCertificate()) {
            // Starts from the request's own TLS configuration, so its other settings are kept.
            QSslConfiguration ssl = req.sslConfiguration();
            ssl.setLocalCertificate(_credentials->clientSslCertificate());
            ssl.setPrivateKey(_credentials->clientSslKey());
            req.setSslConfiguration(ssl);
        }
        return AccessManager::createRequest(op, req, outgoingData);
    }

private:
    // The manager may outlive the credentials; the pointer is then null and requests go out
    // without sign-in data.
    QPointer<const HttpCredentials> _credentials;
};
} // namespace

HttpCredentials::HttpCredentials() = default;

// Values handed in by the caller count as ready at once, so fetchFromKeychain() then leaves the
// keychain alone.
HttpCredentials::HttpCredentials(const QString &user, const QString &password, const QByteArray &certBundle,
    const QByteArray &certPassword)
    : _user(user)
    , _password(password)
    , _ready(true)
{
    if (!certBundle.isEmpty())
        unpackClientCertBundle(certBundle, certPassword);
}

HttpCredentials::~HttpCredentials() = default;

void HttpCredentials::unpackClientCertBundle(const QByteArray &certBundle, const QByteArray &certPassword)
{
    QBuffer buffer;
    buffer.setData(certBundle);
    buffer.open(QIODevice::ReadOnly);
    QList<QSslCertificate> caCertificates;
    QSslKey key;
    QSslCertificate certificate;
    // The import fills local variables, so a wrong bundle password or a damaged bundle leaves the
    // members as they were.
    if (!QSslCertificate::importPkcs12(&buffer, &key, &certificate, &caCertificates, certPassword)) {
        qCWarning(lcHttpCredentials) << "Could not read the client certificate bundle";
        return;
    }
    _clientSslKey = key;
    _clientSslCertificate = certificate;
}

void HttpCredentials::setAccount(Account *account)
{
    // The base class takes the account first, because fetchUser() reads the name from its
    // settings.
    AbstractCredentials::setAccount(account);
    if (_user.isEmpty())
        fetchUser();
}

QString HttpCredentials::authType() const
{
    return QStringLiteral("http");
}

QString HttpCredentials::user() const
{
    return _user;
}

QString HttpCredentials::password() const
{
    return _password;
}

QNetworkAccessManager *HttpCredentials::createQNAM() const
{
    // The argument is the credentials, not a parent: the manager has no parent, and the caller
    // takes it over.
    auto *manager = new HttpCredentialsAccessManager(this);
    connect(manager, &QNetworkAccessManager::authenticationRequired, this, &HttpCredentials::slotAuthentication);
    return manager;
}

bool HttpCredentials::ready() const
{
    return _ready;
}

QString HttpCredentials::fetchUser()
{
    // With an account, its stored setting replaces the name, even by an empty one; without an
    // account the name stays.
    if (_account)
        _user = _account->credentialSetting(QStringLiteral("user")).toString();
    return _user;
}

void HttpCredentials::fetchFromKeychain(const QString &appName)
{
    _wasFetched = true;
    // Kept for the later jobs of the chain, which start after this method has returned.
    _keychainAppName = appName;
    fetchUser();

    if (_ready) {
        // Queued, so that fetched() comes after the return here too, as it does when keychain jobs
        // run.
        QMetaObject::invokeMethod(this, &HttpCredentials::fetched, Qt::QueuedConnection);
        return;
    }
    readClientCertificate();
}

void HttpCredentials::readClientCertificate()
{
    // The certificate's key is built from the user name, so without one the chain goes straight to
    // readPassword(), which ends it with fetched().
    if (_user.isEmpty() || !_account) {
        readPassword();
        return;
    }
    auto *job = new KeychainChunk::ReadJob(_account, _user + QLatin1String(clientCertificatePemC), false,
        _keychainAppName, this);
    connect(job, &KeychainChunk::ReadJob::finished, this, [this](KeychainChunk::ReadJob *readJob) {
        // Having no certificate is a normal case. A read error is treated the same way: the chain
        // goes on with the password alone.
        if (readJob->error() == KeychainChunk::NoError && !readJob->binaryData().isEmpty()) {
            readClientKey(readJob->binaryData());
            return;
        }
        readPassword();
    });
    job->start();
}

void HttpCredentials::readClientKey(const QByteArray &certificatePem)
{
    auto *job = new KeychainChunk::ReadJob(_account, _user + QLatin1String(clientKeyPemC), false, _keychainAppName,
        this);
    connect(job, &KeychainChunk::ReadJob::finished, this, [this, certificatePem](KeychainChunk::ReadJob *readJob) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(certificatePem, QSsl::Pem);
        QByteArray keyData = readJob->binaryData();
        if (readJob->error() == KeychainChunk::NoError && !keyData.isEmpty() && !certificates.isEmpty()) {
            // The algorithm is not stored with the key, so each is tried in turn; QSslKey is null
            // when the data does not fit. Key and certificate are set together, once a key has
            // loaded.
            for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Dsa, QSsl::Ec}) {
                QSslKey key(keyData, algorithm);
                if (!key.isNull()) {
                    _clientSslKey = key;
                    _clientSslCertificate = certificates.first();
                    break;
                }
            }
            if (!_clientSslKey || _clientSslKey->isNull())
                qCWarning(lcHttpCredentials) << "Could not load the client key";
        }
        keyData.fill('\0');
        // Runs whether or not the key loaded, since this step is what leads to fetched().
        readPassword();
    });
    job->start();
}

void HttpCredentials::readPassword()
{
    const QString key = _account ? keychainKey(_account->url().toString(), _user, _account->id(), _keychainAppName)
                                 : QString();
    // This case also ends in fetched(), or a caller waiting for the signal would wait forever.
    if (key.isEmpty()) {
        _ready = false;
        _fetchErrorString = tr("No user name is stored for this account.");
        QMetaObject::invokeMethod(this, &HttpCredentials::fetched, Qt::QueuedConnection);
        return;
    }
    // An app name given to fetchFromKeychain() reads the entry under that name; otherwise it is
    // the app's own name, under which persist() writes.
    auto *job = new QKeychain::ReadPasswordJob(
        _keychainAppName.isEmpty() ? Theme::instance()->appName() : _keychainAppName);
    // With no usable keychain the job fails instead of falling back to plain text storage.
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        auto *readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
        if (readJob->error() == QKeychain::NoError) {
            _password = readJob->textData();
            _ready = true;
            _fetchErrorString.clear();
        } else {
            _password.clear();
            _ready = false;
            // A missing entry only means that the user has to be asked. The error text stays
            // empty, so it can be told from a keychain that failed.
            if (readJob->error() == QKeychain::EntryNotFound) {
                _fetchErrorString.clear();
            } else {
                reportKeychainError(QStringLiteral("read"), readJob->errorString());
            }
        }
        emit fetched();
    });
    job->start();
}

void HttpCredentials::reportKeychainError(const QString &operation, const QString &error)
{
    qCWarning(lcHttpCredentials) << "Keychain" << operation << "failed:" << error;
    _fetchErrorString = tr("Keychain error: %1").arg(error);
    if (_account)
        emit _account->keychainError(_fetchErrorString);
}

// Shows nothing itself: asked() is emitted from the event loop after this call returns, with user
// and password unchanged.
void HttpCredentials::askFromUser()
{
    QMetaObject::invokeMethod(this, &HttpCredentials::askFromUserAsync, Qt::QueuedConnection);
}

void HttpCredentials::askFromUserAsync()
{
    emit asked();
}

bool HttpCredentials::stillValid(QNetworkReply *reply)
{
    if (!reply)
        return true;
    // slotAuthentication() closes a refused reply, which can then end as cancelled instead of with
    // an authentication error. The set tells such replies from those cancelled for other reasons,
    // which do not count against the password.
    const bool refused = reply->error() == QNetworkReply::AuthenticationRequiredError
        || (reply->error() == QNetworkReply::OperationCanceledError && _refusedReplies.contains(reply));
    // The access manager sends the password with every request while there is one.
    if (refused && !_password.isEmpty())
        _passwordRefused = true;
    return !refused;
}

void HttpCredentials::slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator)
{
    // Left unfilled on purpose: filling it in would make Qt send the request again with the
    // password.
    Q_UNUSED(authenticator)
    if (!_ready || !reply)
        return;
    // The password went out with the request already; a challenge means it was refused. Never answer
    // it, least of all for another origin.
    qCWarning(lcHttpCredentials) << "Stop request: authentication failed for" << urlForLog(reply->url());
    if (!_refusedReplies.contains(reply)) {
        // Recorded before close(), so that code reacting to the end of the reply already gets the
        // right answer from stillValid().
        _refusedReplies.insert(reply);
        // The pointer serves only as a key. It has to go when the reply is destroyed, because a
        // later reply may get the same address and would look refused.
        connect(reply, &QObject::destroyed, this, [this, reply] { _refusedReplies.remove(reply); });
    }
    _passwordRefused = true;
    reply->close();
}

void HttpCredentials::persist()
{
    if (_user.isEmpty() || !_account)
        return;
    // The name goes into the account's settings, not the keychain, because it is needed to build
    // the keychain keys on the next start.
    _account->setCredentialSetting(QStringLiteral("user"), _user);
    emit _account->wantsAccountSaved(_account->sharedFromThis());

    // The certificate, key and password jobs start without waiting for each other, and each
    // reports its own failure. A missing certificate or key is skipped, and an entry stored
    // earlier stays.
    if (_clientSslCertificate && !_clientSslCertificate->isNull()) {
        auto *certJob = new KeychainChunk::WriteJob(_account, _user + QLatin1String(clientCertificatePemC),
            _clientSslCertificate->toPem(), this);
        connect(certJob, &KeychainChunk::WriteJob::finished, this, [this](KeychainChunk::WriteJob *job) {
            if (job->error() != KeychainChunk::NoError)
                reportKeychainError(QStringLiteral("write of the client certificate"), job->errorString());
        });
        certJob->start();
    }
    if (_clientSslKey && !_clientSslKey->isNull()) {
        auto *keyJob = new KeychainChunk::WriteJob(_account, _user + QLatin1String(clientKeyPemC),
            _clientSslKey->toPem(), this);
        connect(keyJob, &KeychainChunk::WriteJob::finished, this, [this](KeychainChunk::WriteJob *job) {
            if (job->error() != KeychainChunk::NoError)
                reportKeychainError(QStringLiteral("write of the client key"), job->errorString());
        });
        keyJob->start();
    }

    const QString key = keychainKey(_account->url().toString(), _user, _account->id());
    if (key.isEmpty())
        return;
    // Uses the app's own name even when the password was fetched under another one, so a later
    // fetch without a name finds it.
    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    job->setTextData(_password);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        if (incoming->error() != QKeychain::NoError)
            reportKeychainError(QStringLiteral("write"), incoming->errorString());
        else
            _fetchErrorString.clear();
    });
    job->start();
}

void HttpCredentials::invalidateToken()
{
    // Only a refusal invalidates a password that was there.
    if (!_password.isEmpty()) {
        // Saved before the password is cleared, so the refused one is still known afterwards.
        _previousPassword = _password;
        _passwordRefused = true;
    }
    // The copy in memory goes first: the keychain delete finishes later, and requests made until
    // then must not carry the old password.
    _password.clear();
    _ready = false;

    if (!_account)
        return;
    fetchUser();
    const QString key = keychainKey(_account->url().toString(), _user, _account->id());
    if (key.isEmpty()) {
        qCWarning(lcHttpCredentials) << "Invalidating credentials without a user";
        return;
    }
    auto *job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        // An entry that is already gone is what the delete was meant to achieve, so it is not
        // reported.
        if (incoming->error() != QKeychain::NoError && incoming->error() != QKeychain::EntryNotFound)
            reportKeychainError(QStringLiteral("delete"), incoming->errorString());
    });
    job->start();

    // The access manager may be inside its authentication handling now; clear its cache later.
    _account->clearCookieJar();
    QTimer::singleShot(0, _account, &Account::clearQNAMCache);
}

void HttpCredentials::forgetSensitiveData()
{
    // Comes first because it sets _previousPassword and _passwordRefused when there was a
    // password; resetting them earlier would leave the old password in memory.
    invalidateToken();
    _previousPassword.clear();
    _passwordRefused = false;
    if (!_account || _user.isEmpty())
        return;
    // The keys are built from the user name, which invalidateToken() does not clear. No result is
    // handled, so an account without a certificate causes no error message.
    for (const char *suffix : {clientCertificatePemC, clientKeyPemC}) {
        auto *job = new KeychainChunk::DeleteJob(_account, _user + QLatin1String(suffix), false, this);
        job->start();
    }
    // From here on requests carry no client certificate, even before the delete jobs have
    // finished.
    _clientSslCertificate.reset();
    _clientSslKey.reset();
}

} // namespace Kiv
