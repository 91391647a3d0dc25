/*
 * Keeps an account signed in with an app password: it puts the password on requests, stores it in
 * the keychain and gets a new one when the server refuses it. Reading and writing the keychain are
 * chains of jobs in which each finished slot starts the next step; the password comes last, and
 * fetched() or persisted() closes the chain. Asking probes the server first, then opens either a
 * password dialog or the browser login, and ends in asked(). _isReady says whether a password can
 * be used, _mayAnswerChallenge limits answers to authentication challenges, and _passwordRefused
 * makes the next password dialog mention the refusal.
 */
#include "webflowcredentials.h"

#include "account/account.h"
#include "account/keychainchunk.h"
#include "config/theme.h"
#include "creds/httpcredentialsgui.h"
#include "creds/webflowcredentialsdialog.h"
#include "network/accessmanager.h"
#include "network/determineauthtypejob.h"
#include "network/urlforlog.h"

#include <qt6keychain/keychain.h>

#include <QAuthenticator>
#include <QInputDialog>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QSettings>
#include <QSslConfiguration>
#include <QTimer>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcWebFlowCredentials, "corvane.sync.credentials.webflow", QtInfoMsg)

const QString clientCertificatePemC = QStringLiteral("_clientCertificatePEM");
// The suffixes follow the user name in the names of keychain entries, and the CA one is followed
// by a slot number as well. Entries already stored could not be found again under changed
// suffixes.
const QString clientKeyPemC = QStringLiteral("_clientKeyPEM");
const QString clientCaCertificatePemC = QStringLiteral("_clientCaCertificatePEM");
const QString userC = QStringLiteral("user");
} // namespace

/// Puts the credentials on every request, then leaves the request to the library's AccessManager,
/// which strips them again from anything that does not go to the account's own origin.
class WebFlowCredentialsAccessManager : public AccessManager {
    Q_OBJECT

public:
    // The credentials are held through a QPointer, so a manager that outlives them sends its
    // requests without a password or client certificate.
    WebFlowCredentialsAccessManager(const WebFlowCredentials *credentials, QObject *parent = nullptr)
        : AccessManager(parent)
        , _credentials(credentials)
    {
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        QNetworkRequest req(request);
        // A request can opt out through the attribute. With an empty password no header is set at
        // all, rather than one holding only the user name.
        if (!req.attribute(AbstractCredentials::DontAddCredentialsAttribute).toBool() && _credentials
            && !_credentials->password().isEmpty()) {
            // User and password are joined as UTF-8 before encoding: "ann" with "pw" gives
            // "ann:pw" and then "YW5uOnB3".
            const QByteArray credHash
                = (_credentials->user().toUtf8() + ':' + _credentials->password().toUtf8()).toBase64();
            req.setRawHeader("Authorization", "Basic " + credHash);
        }

        // A client certificate is of use only together with its key, so both must be there. The
        // account's own CA certificates are added to the system's, because setCaCertificates()
        // replaces the whole list.
        if (_credentials && !_credentials->clientKey().isNull() && !_credentials->clientCertificate().isNull()) {
            QSslConfiguration sslConfiguration = req.sslConfiguration();
            sslConfiguration.setLocalCertificate(_credentials->clientCertificate());
            sslConfiguration.setPrivateKey(_credentials->clientKey());
            QList<QSslCertificate> caCertificates = QSslConfiguration::systemCaCertificates();
            caCertificates.append(_credentials->clientCaCertificates());
            sslConfiguration.setCaCertificates(caCertificates);
            req.setSslConfiguration(sslConfiguration);
        }

        return AccessManager::createRequest(op, req, outgoingData);
    }

private:
    QPointer<const WebFlowCredentials> _credentials;
};

WebFlowCredentials::WebFlowCredentials() = default;

// Credentials handed in complete are usable at once, so fetchFromKeychain reports them without
// reading anything.
WebFlowCredentials::WebFlowCredentials(const QString &user, const QString &password, const QSslCertificate &certificate,
    const QSslKey &key, const QList<QSslCertificate> &caCertificates)
    : _user(user)
    , _password(password)
    , _clientKey(key)
    , _clientCertificate(certificate)
    , _clientCaCertificates(caCertificates)
    , _isReady(true)
    , _mayAnswerChallenge(true)
{
}

WebFlowCredentials::~WebFlowCredentials()
{
    stopAsking();
}

void WebFlowCredentials::stopAsking()
{
    // The probe holds the account.
    delete _authTypeProbe.data();
    // The connections go first, so that hiding the dialog cannot run the cancel or accept
    // handlers. The questions end without asked().
    const auto endDialog = [this](QDialog *dialog) {
        if (!dialog)
            return;
        disconnect(dialog, nullptr, this, nullptr);
        dialog->hide();
        dialog->deleteLater();
    };
    endDialog(_reauthDialog.data());
    endDialog(_passwordDialog.data());
    _reauthDialog.clear();
    _passwordDialog.clear();
}

void WebFlowCredentials::setAccount(Account *account)
{
    AbstractCredentials::setAccount(account);
    // A user name given to the constructor is kept; only an empty one is filled from the account's
    // settings.
    if (_user.isEmpty() && _account)
        _user = _account->credentialSetting(userC).toString();
}

QString WebFlowCredentials::authType() const
{
    return QStringLiteral("webflow");
}

QString WebFlowCredentials::user() const
{
    return _user;
}

QString WebFlowCredentials::password() const
{
    return _password;
}

QNetworkAccessManager *WebFlowCredentials::createQNAM() const
{
    qCInfo(lcWebFlowCredentials) << "Get QNAM";
    // Created without a parent, so whoever asks for the manager has to take care of its lifetime.
    auto *qnam = new WebFlowCredentialsAccessManager(this);
    connect(qnam, &QNetworkAccessManager::authenticationRequired, this, &WebFlowCredentials::slotAuthentication);
    connect(qnam, &QNetworkAccessManager::finished, this, &WebFlowCredentials::slotFinished);
    return qnam;
}

bool WebFlowCredentials::ready() const
{
    return _isReady;
}

QString WebFlowCredentials::passwordKey(const QString &accountId, const QString &appName) const
{
    // An empty key means that no entry can be named; forgetSensitiveData checks for it.
    if (!_account)
        return {};
    return keychainKey(_account->url().toString(), _user, accountId, appName);
}

void WebFlowCredentials::slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator)
{
    Q_UNUSED(reply)
    if (!_isReady)
        return;
    // One answer per successful reply: a challenge right after an answered one means the password
    // was refused, and answering again would loop. Replies of both layers ask here: CurlReply emits the
    // manager's authenticationRequired for a 401 of the account's origin as Qt's layer does.
    if (!_mayAnswerChallenge)
        return;
    qCDebug(lcWebFlowCredentials) << "Requires authentication";
    authenticator->setUser(_user);
    authenticator->setPassword(_password);
    _mayAnswerChallenge = false;
}

void WebFlowCredentials::slotFinished(QNetworkReply *reply)
{
    qCInfo(lcWebFlowCredentials) << "request finished" << urlForLog(reply->url()) << "with request id"
                                 << reply->request().rawHeader("X-Request-ID");
    // A success proves that the password in use works, so the next challenge may be answered
    // again. After an error the flag stays as it is, which is what ends a run of refused answers.
    if (reply->error() == QNetworkReply::NoError) {
        _mayAnswerChallenge = true;
        if (_account)
            _account->writeAppPasswordOnce(_password);
    }
}

bool WebFlowCredentials::stillValid(QNetworkReply *reply)
{
    // Not the error string: Qt puts the whole URL into it.
    if (reply->error() != QNetworkReply::NoError)
        qCWarning(lcWebFlowCredentials) << reply->error() << "for" << urlForLog(reply->url());
    // Only an authentication error counts against the credentials. A timeout or an unreachable
    // host leaves them valid, so a network failure does not send the user to the login.
    const bool refused = reply->error() == QNetworkReply::AuthenticationRequiredError;
    // Every request carries the password while there is one.
    if (refused && !_password.isEmpty())
        _passwordRefused = true;
    return !refused;
}

// A new question replaces a probe still under way. The probe is the context of both its connection
// and the delayed start, so deleting it cancels both, and a replaced probe can no longer open a
// dialog.
void WebFlowCredentials::askFromUser()
{
    if (!_account) {
        emit asked();
        return;
    }
    delete _authTypeProbe.data();
    auto *job = new DetermineAuthTypeJob(_account->sharedFromThis(), this);
    _authTypeProbe = job;
    connect(job, &DetermineAuthTypeJob::authType, job, [this](DetermineAuthTypeJob::AuthType type) {
        // The probe deletes itself once it has told.
        _authTypeProbe.clear();
        startAskFromUser(type);
    });
    // After the connection cache is cleared (invalidateToken does it from the event loop): a probe
    // sent before would lose its connection and never be answered.
    QTimer::singleShot(0, job, &DetermineAuthTypeJob::start);
    qCDebug(lcWebFlowCredentials) << "User needs to reauth!";
}

void WebFlowCredentials::startAskFromUser(int authType)
{
    // Dialogs left from an earlier question are removed first, so that at most the one opened
    // below stays.
    if (_reauthDialog)
        _reauthDialog->deleteLater();
    if (_passwordDialog)
        _passwordDialog->deleteLater();

    if (authType == DetermineAuthTypeJob::Basic) {
        // No browser login on this server: the login flow would only say so. Ask for the password.
        _passwordDialog = HttpCredentialsGui::createPasswordDialog(_account, _user, QString(), QString(),
            _passwordRefused);
        // Opened without blocking; the function returns and the answer comes through finished().
        _passwordDialog->open();
        connect(_passwordDialog.data(), &QDialog::finished, this, [this, dialog = _passwordDialog.data()](int result) {
            // A dialog that has since been replaced may still finish before it is deleted.
            // Comparing it with the current one keeps its text from being taken as the new
            // password.
            if (dialog != _passwordDialog)
                return;
            _passwordDialog.clear();
            if (result == QDialog::Accepted)
                slotAskFromUserCredentialsProvided(_user, dialog->textValue(), QString());
            else
                emit asked();
        });
        return;
    }

    // LoginFlowV2 is the default; only a server that sends clients to its own page gets the view.
    const bool useFlow2 = authType != DetermineAuthTypeJob::WebViewFlow;
    _reauthDialog = new WebFlowCredentialsDialog(_account, useFlow2);

    if (!useFlow2) {
        QUrl url = _account->url();
        // The path is extended in decoded form and set in the same mode, so a percent sign in it
        // is not encoded twice. A base path of "/cloud" becomes "/cloud/index.php/login/flow".
        url.setPath(url.path(QUrl::FullyDecoded) + QStringLiteral("/index.php/login/flow"), QUrl::DecodedMode);
        _reauthDialog->setUrl(url);
    }

    const QString msg = tr("You have been logged out of your account %1 at %2. Please login again.")
                            .arg(_account->prettyName(), _account->url().toDisplayString());
    _reauthDialog->setInfo(msg);
    _reauthDialog->show();

    connect(_reauthDialog.data(), &WebFlowCredentialsDialog::urlCatched, this,
        &WebFlowCredentials::slotAskFromUserCredentialsProvided);
    connect(_reauthDialog.data(), &WebFlowCredentialsDialog::onClose, this,
        &WebFlowCredentials::slotAskFromUserCancelled);
}

// Shared end of both kinds of question. The state is brought up to date before asked() goes out,
// so that a receiver can send requests with the new password right away.
void WebFlowCredentials::slotAskFromUserCredentialsProvided(const QString &user, const QString &pass,
    const QString &host)
{
    Q_UNUSED(host)
    qCInfo(lcWebFlowCredentials) << "Obtained a new password";

    _user = user;
    _password = pass;
    _isReady = true;
    _mayAnswerChallenge = true;
    _passwordRefused = false;
    persist();

    emit asked();

    if (_reauthDialog) {
        // Closing reports onClose, which reaches slotAskFromUserCancelled and deletes the dialog.
        _reauthDialog->close();
    }
    _reauthDialog.clear();
}

void WebFlowCredentials::slotAskFromUserCancelled()
{
    qCDebug(lcWebFlowCredentials) << "User cancelled reauth!";
    emit asked();

    if (_reauthDialog)
        _reauthDialog->deleteLater();
    _reauthDialog.clear();
}

// Writing: certificate, key, CA certificates, password, one after the other.

void WebFlowCredentials::persist()
{
    // The user name is part of every entry name, so nothing can be stored without it. Both early
    // exits still emit persisted(), and a caller waiting for the result is not left hanging.
    if (_user.isEmpty()) {
        qCWarning(lcWebFlowCredentials) << "_user is unset, nothing to persist ...";
        emit persisted(false, QStringLiteral("no user name to store"));
        return;
    }
    if (!_account) {
        emit persisted(false, QStringLiteral("no account to store the credentials for"));
        return;
    }

    // Saved with the account first, because fetchFromKeychain takes the user name from there to
    // build the names of the entries it reads.
    _account->setCredentialSetting(userC, _user);
    emit _account->wantsAccountSaved(_account->sharedFromThis());

    if (_clientCertificate && !_clientCertificate->isNull()) {
        auto *job = new KeychainChunk::WriteJob(_account, _user + clientCertificatePemC, _clientCertificate->toPem(),
            this);
        connect(job, &KeychainChunk::WriteJob::finished, this, &WebFlowCredentials::slotWriteClientCertPEMJobDone);
        job->start();
    } else {
        // With no certificate the next step is called directly, with null standing for a job that
        // never ran. The key step does the same, so the chain reaches the password whatever is
        // missing.
        slotWriteClientCertPEMJobDone(nullptr);
    }
}

void WebFlowCredentials::slotWriteClientCertPEMJobDone(KeychainChunk::WriteJob *writeJob)
{
    Q_UNUSED(writeJob)
    writeClientKey();
}

void WebFlowCredentials::writeClientKey()
{
    if (_clientKey && !_clientKey->isNull()) {
        auto *job = new KeychainChunk::WriteJob(_account, _user + clientKeyPemC, _clientKey->toPem(), this);
        connect(job, &KeychainChunk::WriteJob::finished, this, &WebFlowCredentials::slotWriteClientKeyPEMJobDone);
        job->start();
    } else {
        slotWriteClientKeyPEMJobDone(nullptr);
    }
}

// Works on a copy that is used up one certificate at a time; the list the requests use stays
// whole, and its length gives the slot numbers.
void WebFlowCredentials::slotWriteClientKeyPEMJobDone(KeychainChunk::WriteJob *writeJob)
{
    Q_UNUSED(writeJob)
    _caCertificatesToWrite = _clientCaCertificates;
    writeSingleClientCaCertPEM();
}

void WebFlowCredentials::writeSingleClientCaCertPEM()
{
    if (_caCertificatesToWrite.isEmpty()) {
        writePassword();
        return;
    }

    // The slot is the number of certificates already taken. With three in all, the first call
    // finds three left and gets slot 0, the next finds two left and gets slot 1. It must be
    // computed before takeFirst() shortens the list.
    const int index = _clientCaCertificates.count() - _caCertificatesToWrite.count();
    // Slots run from 0 to MaxClientCaCertificates - 1, the same bound the reading side stops at.
    // Any further certificates are dropped, but the password is still written.
    if (index >= MaxClientCaCertificates) {
        qCWarning(lcWebFlowCredentials) << "Maximum client CA cert count exceeded while writing slot" << index
                                        << "cutting off after" << MaxClientCaCertificates << "certs";
        _caCertificatesToWrite.clear();
        writePassword();
        return;
    }

    const QSslCertificate certificate = _caCertificatesToWrite.takeFirst();
    auto *job = new KeychainChunk::WriteJob(_account, _user + clientCaCertificatePemC + QString::number(index),
        certificate.toPem(), this);
    connect(job, &KeychainChunk::WriteJob::finished, this, &WebFlowCredentials::slotWriteClientCaCertsPEMJobDone);
    job->start();
}

void WebFlowCredentials::slotWriteClientCaCertsPEMJobDone(KeychainChunk::WriteJob *writeJob)
{
    // A failed CA certificate is logged and the chain goes on, as the password matters more than a
    // missing certificate.
    if (writeJob && writeJob->error() != KeychainChunk::NoError)
        qCWarning(lcWebFlowCredentials) << "Error while writing client CA cert" << writeJob->errorString();
    writeSingleClientCaCertPEM();
}

void WebFlowCredentials::writePassword()
{
    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    // Without the fallback the job fails where no keychain is available, instead of putting the
    // password into plain settings. Every password job here is set this way.
    job->setInsecureFallback(false);
    connect(job, &QKeychain::Job::finished, this, &WebFlowCredentials::slotWriteJobDone);
    // The password goes under the account id whichever form it was read in. That is how one found
    // under the legacy key gets its entry in the current form.
    job->setKey(passwordKey(_account->id(), QString()));
    job->setTextData(_password);
    job->start();
}

void WebFlowCredentials::slotWriteJobDone(QKeychain::Job *job)
{
    delete job->settings();
    const bool success = job->error() == QKeychain::NoError;
    if (!success)
        qCWarning(lcWebFlowCredentials) << "Error while writing password" << job->errorString();
    // Reports the password write alone; trouble with certificates or the key does not show in the
    // result.
    emit persisted(success, success ? QString() : job->errorString());
}

// Removal and invalidation.

void WebFlowCredentials::invalidateToken()
{
    // Only a refusal invalidates a password that is still there; a sign-out forgets it first.
    if (!_password.isEmpty())
        _passwordRefused = true;
    if (!_account)
        return;
    // The access manager may be inside its authentication handling now; clear its cache later.
    _account->clearCookieJar();
    QTimer::singleShot(0, _account, &Account::clearQNAMCache);
}

// Signs the account out on this device. The password is cleared at the top, so that the
// invalidateToken() call below finds it empty and does not record a refusal the server never made.
void WebFlowCredentials::forgetSensitiveData()
{
    _password.clear();
    _isReady = false;
    _passwordRefused = false;
    if (!_account)
        return;

    // Read again because the password key and the names of the other entries are both built from
    // it.
    _user = _account->credentialSetting(userC).toString();
    _account->deleteAppPassword();

    // The entry is addressed with the application name of the last fetch, so that it is the one
    // the password was read from.
    const QString key = passwordKey(_account->id(), _keychainAppName);
    if (key.isEmpty()) {
        qCWarning(lcWebFlowCredentials) << "InvalidateToken: User is empty, bailing out!";
        return;
    }

    auto *job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    job->start();

    invalidateToken();
    removeKeychainEntries(false);
}

// Deletes the entries kept under the user name, in the current or the old form depending on the
// flag. The jobs run side by side, and their outcome is not waited for.
void WebFlowCredentials::removeKeychainEntries(bool oldKeychainEntries)
{
    if (!_account || _user.isEmpty())
        return;

    auto startDelete = [this, oldKeychainEntries](const QString &key) {
        auto *job = new KeychainChunk::DeleteJob(_account, key, oldKeychainEntries, this);
        job->start();
    };

    // The entry named by the user alone is the app password.
    startDelete(_user);

    // An ordinary sign-out leaves the client certificate and key for the next login; only a remote
    // wipe takes them too. CA slots are counted from the loaded list: for user "ann" with two
    // certificates, "ann_clientCaCertificatePEM0" and "ann_clientCaCertificatePEM1" go.
    if (_account->isRemoteWipeRequested()) {
        startDelete(_user + clientKeyPemC);
        startDelete(_user + clientCertificatePemC);
        for (int i = 0; i < _clientCaCertificates.count(); ++i)
            startDelete(_user + clientCaCertificatePemC + QString::number(i));
    }
}

// Reading: certificate, key, CA certificates, password; once more in the legacy form when the
// password is missing.

void WebFlowCredentials::fetchFromKeychain(const QString &appName)
{
    _wasFetched = true;
    // Kept because the later steps of the chain, and a sign-out after it, need the same name.
    _keychainAppName = appName;

    if (_account)
        _user = _account->credentialSetting(userC).toString();

    // Here fetched() is emitted before this function returns, so callers must have connected to it
    // beforehand.
    if (ready()) {
        emit fetched();
        return;
    }

    qCInfo(lcWebFlowCredentials) << "Fetch from keychain!";
    startKeychainRead();
}

// First step of the reading chain, run a second time for the legacy form. _useLegacyKeychain is
// handed to each read job, so one pass stays within one form.
void WebFlowCredentials::startKeychainRead()
{
    if (!_account) {
        QMetaObject::invokeMethod(this, &AbstractCredentials::fetched, Qt::QueuedConnection);
        return;
    }
    auto *job = new KeychainChunk::ReadJob(_account, _user + clientCertificatePemC, _useLegacyKeychain,
        _keychainAppName, this);
    connect(job, &KeychainChunk::ReadJob::finished, this, &WebFlowCredentials::slotReadClientCertPEMJobDone);
    job->start();
}

void WebFlowCredentials::slotReadClientCertPEMJobDone(KeychainChunk::ReadJob *readJob)
{
    // A missing or unreadable certificate is no reason to stop: accounts without one are normal,
    // and the key is looked up regardless.
    if (readJob->error() == KeychainChunk::NoError && !readJob->binaryData().isEmpty()) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
        if (!certificates.isEmpty())
            _clientCertificate = certificates.first();
    }

    auto *job = new KeychainChunk::ReadJob(_account, _user + clientKeyPemC, _useLegacyKeychain, _keychainAppName, this);
    connect(job, &KeychainChunk::ReadJob::finished, this, &WebFlowCredentials::slotReadClientKeyPEMJobDone);
    job->start();
}

void WebFlowCredentials::slotReadClientKeyPEMJobDone(KeychainChunk::ReadJob *readJob)
{
    QByteArray clientKeyPEM = readJob->binaryData();
    if (readJob->error() == KeychainChunk::NoError && !clientKeyPEM.isEmpty()) {
        // QSslKey has to be told the algorithm and the entry does not record it, so each is tried
        // until one gives a key. If none fits, _clientKey holds a null key, which the null checks
        // elsewhere treat as no key.
        for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Dsa, QSsl::Ec}) {
            _clientKey = QSslKey(clientKeyPEM, algorithm, QSsl::Pem, QSsl::PrivateKey, QByteArray());
            if (!_clientKey->isNull())
                break;
        }
        if (_clientKey->isNull())
            qCWarning(lcWebFlowCredentials) << "Could not load SSL key into Qt!";
        clientKeyPEM.fill('\0');
    } else {
        qCWarning(lcWebFlowCredentials) << "Unable to read client key" << readJob->errorString();
    }

    // Must be empty before the first read, because its length is the number of the slot to read.
    // Leftovers from an earlier fetch or from the first pass would make the reading start too far
    // up.
    _clientCaCertificates.clear();
    readSingleClientCaCertPEM();
}

// Reads the slot numbered by the certificates found so far: with two loaded, the next is slot 2.
// Each success appends one, which moves the reading on. The bound ends it even if the keychain has
// further slots, and the null job then leads straight on to the password.
void WebFlowCredentials::readSingleClientCaCertPEM()
{
    if (_clientCaCertificates.count() >= MaxClientCaCertificates) {
        qCWarning(lcWebFlowCredentials) << "Maximum client CA cert count exceeded while reading, ignoring after"
                                        << MaxClientCaCertificates;
        slotReadClientCaCertsPEMJobDone(nullptr);
        return;
    }

    auto *job = new KeychainChunk::ReadJob(_account,
        _user + clientCaCertificatePemC + QString::number(_clientCaCertificates.count()), _useLegacyKeychain,
        _keychainAppName, this);
    connect(job, &KeychainChunk::ReadJob::finished, this, &WebFlowCredentials::slotReadClientCaCertsPEMJobDone);
    job->start();
}

// Either goes back for another slot or falls through to the password. The list has no stored
// length, so the first slot not found marks its end; that is not worth a warning once at least one
// certificate has been read.
void WebFlowCredentials::slotReadClientCaCertsPEMJobDone(KeychainChunk::ReadJob *readJob)
{
    if (readJob) {
        if (readJob->error() == KeychainChunk::NoError && !readJob->binaryData().isEmpty()) {
            const QList<QSslCertificate> certificates = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
            // An entry without a certificate ends the list; reading the same slot again would loop.
            if (!certificates.isEmpty()) {
                _clientCaCertificates.append(certificates.first());
                readSingleClientCaCertPEM();
                return;
            }
            qCWarning(lcWebFlowCredentials)
                << "Client CA cert slot" << _clientCaCertificates.count() << "holds no certificate";
        } else if (readJob->error() != KeychainChunk::EntryNotFound || _clientCaCertificates.isEmpty()) {
            qCWarning(lcWebFlowCredentials)
                << "Unable to read client CA cert slot" << _clientCaCertificates.count() << readJob->errorString();
        }
    }

    // The legacy key is built without the account id, the current one with it.
    const QString key = passwordKey(_useLegacyKeychain ? QString() : _account->id(), _keychainAppName);
    auto *job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, &WebFlowCredentials::slotReadPasswordJobDone);
    job->start();
}

void WebFlowCredentials::slotReadPasswordJobDone(QKeychain::Job *incomingJob)
{
    auto *job = qobject_cast<QKeychain::ReadPasswordJob *>(incomingJob);
    const QKeychain::Error error = job->error();

    // Only a missing entry leads to the second pass; a locked or failing keychain is reported
    // instead. The flag is set before restarting, so a password missing there too cannot start a
    // third pass.
    if (error == QKeychain::EntryNotFound && !_useLegacyKeychain) {
        _useLegacyKeychain = true;
        startKeychainRead();
        return;
    }

    if (_user.isEmpty())
        qCWarning(lcWebFlowCredentials) << "Strange: User is empty!";

    // A password that was read counts as usable without asking the server; whether it still works
    // shows with the first request.
    if (error == QKeychain::NoError) {
        _password = job->textData();
        _isReady = true;
        _mayAnswerChallenge = true;
        persist();
    } else {
        _isReady = false;
    }
    // Emitted for success and failure alike, and before any migration, so receivers must check
    // ready() and need not wait for the entries to be moved.
    emit fetched();

    // The password came from the legacy form. The flag is reset before writing, and later fetches
    // then start with the current form, where persist() puts the entries.
    if (_useLegacyKeychain && _isReady) {
        _useLegacyKeychain = false;
        persist();
        // Without an account id the legacy key is the current one: deleting it would lose the password.
        if (_account && !_account->id().isEmpty())
            removeKeychainEntries(true);
        qCInfo(lcWebFlowCredentials) << "Migrated old keychain entries";
    } else if (_useLegacyKeychain) {
        // Missing in both forms: the next fetch starts with the current form again.
        _useLegacyKeychain = false;
    }
}

} // namespace Kiv

#include "webflowcredentials.moc"
