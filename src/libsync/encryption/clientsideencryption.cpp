/*
 * Brings a user's end-to-end encryption keys into memory, then decrypts and signs with them.
 * initialize() takes one of two paths: if the account names a certificate fingerprint, a hardware
 * token is opened, logged in and matched with the server's certificate; otherwise the keychain
 * entries are read and, if they are missing or do not fit together, the keys are restored from the
 * server with the mnemonic or generated and uploaded. The steps are asynchronous, and the
 * callbacks that carry a run forward stop when _generation has changed since they were set up.
 * Runs that are not superseded end in finishInitialization().
 */
#include "encryption/clientsideencryption.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "config/theme.h"
#include "encryption/clientsideencryptiontokenselector.h"
#include "encryption/e2eeapi.h"
#include "encryption/e2eecertificates.h"
#include "encryption/e2eecrypto.h"
#include "encryption/opensslthreadrun.h"
#include "encryption/pkcs11token.h"
#include "network/abstractcredentials.h"

#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <sys/prctl.h>

Q_LOGGING_CATEGORY(lcClientSideEncryption, "corvane.sync.clientsideencryption", QtInfoMsg)

namespace Kiv {

namespace {
// These suffixes are part of the keychain entry names. Changing one makes entries that are already
// stored impossible to find.
constexpr const char *certificateSuffix = "_e2e-certificate";
constexpr const char *privateKeySuffix = "_e2e-private";
constexpr const char *mnemonicSuffix = "_e2e-mnemonic";
constexpr const char *tokenPinSuffix = "_e2e-token-pin";
// The order matters: readNextKey() walks this array by index, and storeKeys() pairs it with its
// values as certificate, private key, mnemonic. readNextKey() also compares the pointers
// themselves, so the array must hold these very constants and not equal strings from elsewhere.
const char *const keySuffixes[] = {certificateSuffix, privateKeySuffix, mnemonicSuffix};
// Must equal the length of keySuffixes. The token PIN is not counted, which is why
// forgetSensitiveData() adds one.
constexpr int keyCount = 3;

// Shared by the whole process. Only generateKeys() reads it, so a change affects keys encrypted
// from then on; restoring with a mnemonic does not use it.
int keyDerivationIterations = E2eeCrypto::pbkdf2Iterations;

// Without a window side (a library user that installed no prompt) nobody can answer: the
// question counts as cancelled.
void answerNobodyAsked(QObject *, std::function<void(const QString &)> answer)
{
    qCWarning(lcClientSideEncryption) << "No prompt is installed for the mnemonic; treated as cancelled";
    answer(QString());
}

// Returns a reference to one prompt shared by all instances, so setMnemonicPrompt() replaces it by
// assigning through the call. The static is built on first use, with the cancelling default.
ClientSideEncryption::MnemonicPrompt &mnemonicPrompt()
{
    static ClientSideEncryption::MnemonicPrompt prompt = answerNobodyAsked;
    return prompt;
}

void answerNoPin(QObject *, const QString &, std::function<void(const QString &)> answer)
{
    qCWarning(lcClientSideEncryption) << "No prompt is installed for the token PIN; treated as cancelled";
    answer(QString());
}

ClientSideEncryption::PinPrompt &pinPrompt()
{
    static ClientSideEncryption::PinPrompt prompt = answerNoPin;
    return prompt;
}

/// Keys are about to be held in memory: no core dump (and no ptrace by other processes of the
/// user) may copy them out. Left so for the life of the process.
void keepSecretsOutOfCoreDumps()
{
    // A refusal is only logged; the initialization goes on.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        qCWarning(lcClientSideEncryption) << "Could not keep the process out of core dumps";
}

/// A copy in a buffer of its own, so wiping one never wipes the other.
QByteArray ownCopy(const QByteArray &bytes)
{
    // QByteArray is implicitly shared, so a plain assignment would only add a reference to the
    // same buffer. Constructing from pointer and size copies the bytes.
    return QByteArray(bytes.constData(), bytes.size());
}

// The server takes the users as a JSON array inside the query, here with a single name. For the
// user alice the array is ["alice"], and the result is ?users=%5B%22alice%22%5D.
QString userIdsQuery(const QString &user)
{
    const QByteArray users = QJsonDocument(QJsonArray{user}).toJson(QJsonDocument::Compact);
    return QStringLiteral("?users=") + QString::fromUtf8(QUrl::toPercentEncoding(QString::fromUtf8(users)));
}
} // namespace

// Carries new keys from the worker through both uploads to storeKeys(). It is passed by shared
// pointer, so the destructor wipes the clear private key and the mnemonic once the last callback
// holding it is gone. The CSR and the encrypted private key are the parts sent to the server. A
// non-empty error means the other fields may be incomplete.
struct ClientSideEncryption::GeneratedKeys {
    ~GeneratedKeys()
    {
        E2eeCrypto::wipe(privateKey);
        E2eeCrypto::wipe(mnemonic);
    }

    QByteArray privateKey;
    QByteArray csr;
    QString mnemonic;
    QByteArray encryptedPrivateKey;
    QString error;
};

ClientSideEncryption::ClientSideEncryption()
    : _tokenSelector(new ClientSideEncryptionTokenSelector(this))
{
    // The selector's discovery is passed on through the same two signals that
    // initializeWithToken() emits itself, so a listener handles both searches alike.
    connect(_tokenSelector, &ClientSideEncryptionTokenSelector::discoveryStarted, this,
        &ClientSideEncryption::startingDiscoveryEncryptionUsbToken);
    connect(_tokenSelector, &ClientSideEncryptionTokenSelector::discoveryFinished, this,
        &ClientSideEncryption::finishedDiscoveryEncryptionUsbToken);
}

ClientSideEncryption::~ClientSideEncryption() = default;

QString ClientSideEncryption::keychainSuffix(const char *what)
{
    return QString::fromLatin1(what);
}

// An empty function puts the cancelling default back. The prompt is called without a check, and
// calling an empty std::function would throw.
void ClientSideEncryption::setMnemonicPrompt(const MnemonicPrompt &prompt)
{
    mnemonicPrompt() = prompt ? prompt : MnemonicPrompt(answerNobodyAsked);
}

void ClientSideEncryption::setPinPrompt(const PinPrompt &prompt)
{
    pinPrompt() = prompt ? prompt : PinPrompt(answerNoPin);
}

void ClientSideEncryption::setKeyDerivationIterations(int iterations)
{
    keyDerivationIterations = iterations;
}

void ClientSideEncryption::setAccount(Account *account)
{
    _account = account;
    _tokenSelector->setAccount(account);
}

ClientSideEncryptionTokenSelector *ClientSideEncryption::tokenSelector() const
{
    return _tokenSelector;
}

// True from the moment the token's session is open, which is before login and before the
// certificate check. Use isInitialized() to learn whether the key can be used.
bool ClientSideEncryption::usesToken() const
{
    return _tokenKey != nullptr;
}

bool ClientSideEncryption::isInitialized() const
{
    return _state == State::Initialized;
}

ClientSideEncryption::State ClientSideEncryption::state() const
{
    return _state;
}

QString ClientSideEncryption::errorString() const
{
    return _errorString;
}

QString ClientSideEncryption::getMnemonic() const
{
    // The caller's copy is its own: clearing ours wipes ours only.
    return QString(_mnemonic.constData(), _mnemonic.size());
}

// Before the user's own certificate is loaded, the one fetched from the server serves instead. It
// also outlives a failed run, because clearSecrets() leaves _serverCertificate alone: after a
// wrong mnemonic the public key is still available here. With neither certificate the key is null.
QSslKey ClientSideEncryption::getPublicKey() const
{
    if (_certificate && !_certificate->isNull())
        return _certificate->publicKey();
    return _serverCertificate && !_serverCertificate->isNull() ? _serverCertificate->publicKey() : QSslKey();
}

QSslCertificate ClientSideEncryption::certificate() const
{
    return _certificate ? *_certificate : QSslCertificate();
}

QByteArray ClientSideEncryption::certificatePem() const
{
    return _certificatePem;
}

bool ClientSideEncryption::userCertificateNeedsMigration() const
{
    return _certificateNeedsMigration;
}

void ClientSideEncryption::migrateCertificate()
{
    // Certificates are issued for the key pair and never expire on their own in this protocol.
    qCInfo(lcClientSideEncryption) << "The user certificate needs no migration";
}

Result<QByteArray> ClientSideEncryption::decryptWithPrivateKey(const QByteArray &data) const
{
    // The local copy keeps the token session alive for the whole call, even if _tokenKey is reset
    // meanwhile. The state is checked as well, because the session exists before login has
    // succeeded.
    if (const auto token = _tokenKey) {
        if (_state != State::Initialized)
            return tr("End-to-end encryption is not set up on this device.");
        return token->decrypt(data);
    }
    if (_privateKeyPem.isEmpty())
        return tr("End-to-end encryption is not set up on this device.");
    return E2eeCrypto::rsaDecrypt(_privateKeyPem, data);
}

Result<QByteArray> ClientSideEncryption::signWithPrivateKey(const QByteArray &data) const
{
    // As in decryptWithPrivateKey(), the session is held by a local copy and is used only once
    // initialization is complete.
    if (const auto token = _tokenKey) {
        if (_state != State::Initialized)
            return tr("End-to-end encryption is not set up on this device.");
        return token->signPss(data);
    }
    if (_privateKeyPem.isEmpty())
        return tr("End-to-end encryption is not set up on this device.");
    return E2eeCertificates::sign(_privateKeyPem, data);
}

// Server URL, user and account id all go into the name, so accounts do not share entries. For the
// user alice the private key's user part is alice_e2e-private. Needs a non-null _account.
QString ClientSideEncryption::keychainKey(const char *suffix) const
{
    return AbstractCredentials::keychainKey(_account->url().toString(),
        _account->davUser() + QString::fromLatin1(suffix), _account->id());
}

// Wipes the mnemonic and private key buffers; the certificate is public and is simply dropped. The
// state, the error text and _serverCertificate are left as they are, so a caller that starts over
// must reset those itself.
void ClientSideEncryption::clearSecrets()
{
    E2eeCrypto::wipe(_mnemonic);
    E2eeCrypto::wipe(_privateKeyPem);
    _certificatePem.clear();
    _certificate.reset();
    // Closing the token's session also ends its login.
    _tokenKey.reset();
}

// May be called again at any time, also during a run. A null account keeps the one set earlier,
// and the window is only handed to the prompts. The outcome arrives through
// initializationFinished, also for the early exits below.
void ClientSideEncryption::initialize(QObject *window, Account *account)
{
    if (account)
        _account = account;
    _window = window;

    // A run still in progress is superseded.
    ++_generation;
    clearSecrets();
    // clearSecrets() does not touch this one, and getPublicKey() would otherwise go on returning
    // the key of the previous run.
    _serverCertificate.reset();

    if (!_account) {
        finishInitialization(State::NotAvailable, QStringLiteral("no account"));
        return;
    }
    if (!_account->capabilities().clientSideEncryptionAvailable()) {
        finishInitialization(State::NotAvailable, tr("The server does not offer end-to-end encryption."));
        return;
    }
    qCInfo(lcClientSideEncryption) << "Initializing end-to-end encryption for" << _account->displayName();
    _state = State::Initializing;
    // Must come before either path below, since both go on to read a PIN or a private key into
    // memory.
    keepSecretsOutOfCoreDumps();
    if (!_account->encryptionCertificateFingerprint().isEmpty()) {
        initializeWithToken();
        return;
    }
    // Index into keySuffixes; readNextKey() advances it by one for each entry it has read.
    _pendingRead = 0;
    readNextKey();
}

// First step of the token path: open the session, then log in with a PIN if one is needed, then
// compare the certificate with the server's. The worker's lambda captures only copies and not this
// object, so it does not depend on this object's lifetime.
void ClientSideEncryption::initializeWithToken()
{
    const auto generation = _generation;
    const QString module = Pkcs11::modulePath();
    const QByteArray fingerprint = _account->encryptionCertificateFingerprint();
    qCInfo(lcClientSideEncryption) << "Looking for the hardware token of certificate" << fingerprint;
    emit startingDiscoveryEncryptionUsbToken();
    using Opened = std::pair<std::shared_ptr<Pkcs11KeySession>, Pkcs11KeySession::Outcome>;
    auto *watcher = new QFutureWatcher<Opened>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        // Emitted before the generation check, so a superseded search still gets the finished
        // signal that belongs to its started signal.
        emit finishedDiscoveryEncryptionUsbToken();
        if (generation != _generation)
            return;
        const Opened opened = watcher->result();
        // No session was opened. Only NotFound becomes TokenNotFound; every other status is
        // reported as TokenError with the token's own message.
        if (!opened.first) {
            finishInitialization(opened.second.status == Pkcs11KeySession::Status::NotFound ? State::TokenNotFound
                                                                                            : State::TokenError,
                opened.second.message);
            return;
        }
        _tokenKey = opened.first;
        // With a PIN pad the PIN is typed on the device, and a session already logged in needs
        // none. Both go on with an empty PIN, which loginToToken() will not store.
        if (_tokenKey->hasPinPad() || _tokenKey->isLoggedIn()) {
            loginToToken({}, false);
            return;
        }
        readTokenPin();
    });
    watcher->setFuture(runWithOpenSsl([module, fingerprint] { return Pkcs11KeySession::open(module, fingerprint); }));
}

// Tries the stored PIN before bothering the user. A missing entry, an empty one and a keychain
// error all lead to askTokenPin(); a missing entry is the normal first-time case and is not
// logged.
void ClientSideEncryption::readTokenPin()
{
    const auto generation = _generation;
    auto job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(keychainKey(tokenPinSuffix));
    connect(job, &QKeychain::Job::finished, this, [this, job, generation] {
        if (generation != _generation)
            return;
        if (job->error() == QKeychain::NoError && !job->binaryData().isEmpty()) {
            loginToToken(job->binaryData(), true);
            return;
        }
        if (job->error() != QKeychain::EntryNotFound)
            qCWarning(lcClientSideEncryption)
                << "The token PIN could not be read from the keychain:" << job->errorString();
        askTokenPin();
    });
    job->start();
}

// Needs an open _tokenKey, whose label is shown to the user. The answer may come at once, as with
// the default prompt, or much later, when the generation check drops it if another run has
// started. An empty PIN counts as cancelled and ends the run without a login attempt.
void ClientSideEncryption::askTokenPin()
{
    const auto generation = _generation;
    pinPrompt()(_window, _tokenKey->certificate().tokenLabel, [this, generation](const QString &pin) {
        if (generation != _generation)
            return;
        if (pin.isEmpty()) {
            finishInitialization(State::TokenError, tr("No PIN was entered for the hardware token."));
            return;
        }
        loginToToken(pin.toUtf8(), false);
    });
}

// fromKeychain decides what happens to the stored PIN: one that came from the keychain is deleted
// if the token rejects it, and one the user typed is stored after it has worked.
void ClientSideEncryption::loginToToken(const QByteArray &pin, bool fromKeychain)
{
    const auto generation = _generation;
    // The worker gets its own reference to the session, so clearSecrets() can reset _tokenKey
    // while the login is still running.
    const auto key = _tokenKey;
    auto *watcher = new QFutureWatcher<Pkcs11KeySession::Outcome>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation, pin, fromKeychain] {
        watcher->deleteLater();
        if (generation != _generation)
            return;
        const auto outcome = watcher->result();
        switch (outcome.status) {
        case Pkcs11KeySession::Status::Ok:
            break;
        case Pkcs11KeySession::Status::WrongPin:
        case Pkcs11KeySession::Status::PinLocked:
            // A stored PIN that no longer works must not be tried again: each try counts.
            if (fromKeychain)
                forgetTokenPin();
            finishInitialization(State::WrongPin, outcome.message);
            return;
        case Pkcs11KeySession::Status::NotFound:
            finishInitialization(State::TokenNotFound, outcome.message);
            return;
        default:
            finishInitialization(State::TokenError, outcome.message);
            return;
        }
        // Only a PIN that was typed here and accepted is written. The job runs beside the next
        // step, and its failure is only logged: the user is then asked again next time.
        if (!fromKeychain && !pin.isEmpty()) {
            auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
            job->setInsecureFallback(false);
            job->setKey(keychainKey(tokenPinSuffix));
            job->setBinaryData(pin);
            connect(job, &QKeychain::Job::finished, this, [job] {
                if (job->error() != QKeychain::NoError)
                    qCWarning(lcClientSideEncryption) << "The token PIN could not be stored:" << job->errorString();
            });
            job->start();
        }
        fetchTokenCertificate();
    });
    watcher->setFuture(runWithOpenSsl([key, pin] { return key->login(pin); }));
}

// Nothing waits for the result. If the deletion fails, the entry stays and the next run reads it
// again.
void ClientSideEncryption::forgetTokenPin()
{
    auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(keychainKey(tokenPinSuffix));
    job->start();
}

// Three outcomes are kept apart. A certificate in the answer must carry the token's public key. A
// 404, or a 200 without an entry for the user, means no key is registered yet, so the token's is
// uploaded if the account allows it. Anything else, say a 503, is an error and must not be taken
// for a missing key.
void ClientSideEncryption::fetchTokenCertificate()
{
    const auto generation = _generation;
    const QString user = _account->davUser();
    E2eeApi::send(_account->sharedFromThis(), "GET", QStringLiteral("/public-keys") + userIdsQuery(user), {}, {}, this,
        [this, generation, user](int status, const QJsonObject &data, const QString &) {
            if (generation != _generation || !_tokenKey)
                return;
            const QString pem = data.value(QStringLiteral("public-keys")).toObject().value(user).toString();
            if (status == 200 && !pem.isEmpty()) {
                const QSslCertificate server(pem.toUtf8(), QSsl::Pem);
                const QSslCertificate token(_tokenKey->certificate().der, QSsl::Der);
                // Public keys are compared, not whole certificates: the server issues its own
                // certificate for the token's key, so the two can differ while the key pair is the
                // same. The server's certificate is the one kept.
                if (server.isNull() || server.publicKey() != token.publicKey()) {
                    finishInitialization(State::ServerError,
                        tr("The server holds another public key for this user than the hardware token's. Remove "
                           "the end-to-end encryption set-up of this user before using the token."));
                    return;
                }
                _certificatePem = pem.toUtf8();
                _certificate = server;
                finishInitialization(State::Initialized);
                return;
            }
            if (status == 404 || (status == 200 && pem.isEmpty())) {
                if (!_account->e2eEncryptionKeysGenerationAllowed()) {
                    finishInitialization(State::NoKeysOnDevice, tr("End-to-end encryption is not set up yet."));
                    return;
                }
                uploadTokenPublicKey();
                return;
            }
            finishInitialization(State::ServerError,
                tr("The server did not give the public key (HTTP status %1).").arg(status));
        });
}

// Registers the token's key by having the token make a certificate signing request. Unlike
// uploadKeys(), no private key is sent.
void ClientSideEncryption::uploadTokenPublicKey()
{
    const auto generation = _generation;
    const auto key = _tokenKey;
    const QString user = _account->davUser();
    auto *watcher = new QFutureWatcher<Result<QByteArray>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != _generation || !_tokenKey)
            return;
        const auto csr = watcher->result();
        if (!csr) {
            finishInitialization(State::TokenError, csr.error());
            return;
        }
        E2eeApi::send(_account->sharedFromThis(), "POST", QStringLiteral("/public-keys"),
            {{QStringLiteral("csr"), QString::fromUtf8(*csr)}}, {}, this,
            [this, generation](int status, const QJsonObject &data, const QString &) {
                if (generation != _generation || !_tokenKey)
                    return;
                const QByteArray pem = data.value(QStringLiteral("public-key")).toString().toUtf8();
                const QSslCertificate server(pem, QSsl::Pem);
                // A 200 alone is not enough: the returned certificate must parse and must hold the
                // token's public key, otherwise others would encrypt for a key this token cannot
                // open.
                if (status != 200 || server.isNull()
                    || server.publicKey() != QSslCertificate(_tokenKey->certificate().der, QSsl::Der).publicKey()) {
                    finishInitialization(State::ServerError,
                        tr("The server did not sign the public key (HTTP status %1).").arg(status));
                    return;
                }
                _certificatePem = pem;
                _certificate = server;
                finishInitialization(State::Initialized);
            });
    });
    watcher->setFuture(runWithOpenSsl([key, user] { return key->certificateSigningRequest(user); }));
}

// Reads one entry for each call, and the finished callback calls it again, so _pendingRead goes 0,
// 1, 2. At 3 the whole set is checked before it is accepted.
void ClientSideEncryption::readNextKey()
{
    if (_pendingRead >= keyCount) {
        // Entries that are empty or do not belong together are treated like missing ones:
        // everything is dropped and the server is asked. This catches, for example, a certificate
        // left beside the private key of another set-up.
        if (!_certificate || _certificate->isNull() || _privateKeyPem.isEmpty() || _mnemonic.isEmpty()
            || !E2eeCrypto::certificateMatchesKey(_certificatePem, _privateKeyPem)) {
            qCWarning(lcClientSideEncryption) << "The keys in the keychain are incomplete or do not match";
            clearSecrets();
            fetchServerPublicKey();
            return;
        }
        finishInitialization(State::Initialized);
        return;
    }
    if (!_account) {
        finishInitialization(State::NotAvailable, QStringLiteral("no account"));
        return;
    }
    const auto suffix = keySuffixes[_pendingRead];
    // Not a child of this object: a keychain job deleted while the secret service still answers it
    // crashes in its callback. The job deletes itself when done, and the connection goes with us.
    auto job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(keychainKey(suffix));
    const auto generation = _generation;
    connect(job, &QKeychain::Job::finished, this, [this, job, suffix, generation] {
        if (generation != _generation)
            return;
        // One missing entry is enough to discard those already read, since only the complete set
        // is usable.
        if (job->error() == QKeychain::EntryNotFound) {
            clearSecrets();
            fetchServerPublicKey();
            return;
        }
        // Any other error ends the run instead of going to the server. The entries may still
        // exist, for example in a locked keychain, and a restore or new keys would be the wrong
        // answer to that.
        if (job->error() != QKeychain::NoError) {
            finishInitialization(State::KeychainError,
                tr("The keychain could not be read: %1").arg(job->errorString()));
            return;
        }
        QByteArray data = job->binaryData();
        // A pointer comparison, not a text comparison; it works because suffix was taken from
        // keySuffixes.
        if (suffix == certificateSuffix) {
            _certificatePem = data;
            _certificate = QSslCertificate(data, QSsl::Pem);
        } else if (suffix == privateKeySuffix) {
            _privateKeyPem = ownCopy(data);
            E2eeCrypto::wipe(data);
        } else {
            _mnemonic = QString::fromUtf8(data);
            E2eeCrypto::wipe(data);
        }
        ++_pendingRead;
        readNextKey();
    });
    job->start();
}

// Decides between restoring and generating. A certificate on the server means keys already exist,
// so the matching private key has to be fetched. A 404, or a 200 without an entry, means there are
// none, and new ones are generated if the account allows it. Other statuses end the run, so a
// server failure such as a 500 never leads to new keys. The certificate is checked later, in
// restoreWithMnemonic().
void ClientSideEncryption::fetchServerPublicKey()
{
    const auto generation = _generation;
    const QString user = _account->davUser();
    E2eeApi::send(_account->sharedFromThis(), "GET", QStringLiteral("/public-keys") + userIdsQuery(user), {}, {}, this,
        [this, generation, user](int status, const QJsonObject &data, const QString &) {
            if (generation != _generation)
                return;
            const QString pem = data.value(QStringLiteral("public-keys")).toObject().value(user).toString();
            if (status == 200 && !pem.isEmpty()) {
                _serverCertificate = QSslCertificate(pem.toUtf8(), QSsl::Pem);
                fetchServerPrivateKey();
                return;
            }
            if (status == 404 || (status == 200 && pem.isEmpty())) {
                if (!_account->e2eEncryptionKeysGenerationAllowed()) {
                    finishInitialization(State::NoKeysOnDevice, tr("End-to-end encryption is not set up yet."));
                    return;
                }
                generateKeys();
                return;
            }
            finishInitialization(State::ServerError,
                tr("The server did not give the public key (HTTP status %1).").arg(status));
        });
}

void ClientSideEncryption::fetchServerPrivateKey()
{
    // Without this permission the run ends before any request or prompt, so a start in the
    // background does not open a dialog.
    if (!_account->askUserForMnemonic()) {
        finishInitialization(State::NoKeysOnDevice,
            tr("End-to-end encryption was set up on another device; its mnemonic is needed on this one."));
        return;
    }
    const auto generation = _generation;
    E2eeApi::send(_account->sharedFromThis(), "GET", QStringLiteral("/private-key"), {}, {}, this,
        [this, generation](int status, const QJsonObject &data, const QString &) {
            if (generation != _generation)
                return;
            const QByteArray blob = data.value(QStringLiteral("private-key")).toString().toUtf8();
            if (status != 200 || blob.isEmpty()) {
                finishInitialization(State::ServerError,
                    tr("The server did not give the encrypted private key (HTTP status %1).").arg(status));
                return;
            }
            // The prompt comes only after the encrypted key has arrived, so the user is not asked
            // when there is nothing to decrypt. An answer of blanks alone counts as none; any
            // other is passed on as typed and normalized in the worker.
            mnemonicPrompt()(_window, [this, generation, blob](const QString &mnemonic) {
                if (generation != _generation)
                    return;
                if (mnemonic.trimmed().isEmpty()) {
                    finishInitialization(State::NoKeysOnDevice, tr("No mnemonic was entered."));
                    return;
                }
                restoreWithMnemonic(blob, mnemonic);
            });
        });
}

void ClientSideEncryption::restoreWithMnemonic(const QByteArray &blob, const QString &mnemonic)
{
    struct Restored {
        // Starts out as an error, so it counts as a failure until decryptPrivateKey() has put a
        // key in.
        Result<QByteArray> key = QString();
        QString mnemonic;
    };
    const auto generation = _generation;
    auto *watcher = new QFutureWatcher<std::shared_ptr<Restored>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        const std::shared_ptr<Restored> restored = watcher->result();
        // The future holds the same buffers: wiping them here leaves no copy behind.
        auto forget = qScopeGuard([restored] {
            if (restored->key)
                E2eeCrypto::wipe(*restored->key);
            E2eeCrypto::wipe(restored->mnemonic);
        });
        // The scope guard is set up before this check, so a superseded run wipes its decrypted key
        // too.
        if (generation != _generation)
            return;
        if (!restored->key) {
            finishInitialization(State::WrongMnemonic,
                tr("The mnemonic is wrong: it does not open the private key stored on the server."));
            return;
        }
        const QByteArray certificate = _serverCertificate ? _serverCertificate->toPem() : QByteArray();
        // A key that decrypts may still not be the partner of the published certificate. Storing
        // such a pair would fail the same check in readNextKey() at the next start. A missing
        // server certificate becomes an empty PEM here.
        if (!E2eeCrypto::certificateMatchesKey(certificate, *restored->key)) {
            finishInitialization(State::ServerError,
                tr("The server's certificate does not belong to the stored private key."));
            return;
        }
        // storeKeys() makes its own copies before it returns, so the guard may wipe these buffers
        // right afterwards. The mnemonic is one the user already had, hence false.
        storeKeys(certificate, *restored->key, restored->mnemonic, false);
    });
    watcher->setFuture(runWithOpenSsl([blob, mnemonic] {
        auto restored = std::make_shared<Restored>();
        restored->key = E2eeCrypto::decryptPrivateKey(blob, mnemonic);
        restored->mnemonic = E2eeCrypto::normalizeMnemonic(mnemonic);
        return restored;
    }));
}

void ClientSideEncryption::generateKeys()
{
    qCInfo(lcClientSideEncryption) << "Generating end-to-end encryption keys";
    const auto generation = _generation;
    const QString user = _account->davUser();
    // Read here and captured by value, so the worker does not touch the shared variable.
    const int iterations = keyDerivationIterations;
    // Shared, never copied: the keys are wiped when the last step that needs them is done.
    auto *watcher = new QFutureWatcher<std::shared_ptr<GeneratedKeys>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != _generation)
            return;
        const auto keys = watcher->result();
        if (!keys->error.isEmpty()) {
            finishInitialization(State::ServerError, tr("The keys could not be generated: %1").arg(keys->error));
            return;
        }
        uploadKeys(keys);
    });
    watcher->setFuture(runWithOpenSsl([user, iterations] {
        auto keys = std::make_shared<GeneratedKeys>();
        keys->privateKey = E2eeCrypto::generatePrivateKey();
        // An empty result is the only sign that key generation failed, and the CSR and the
        // encryption below both need the key.
        if (keys->privateKey.isEmpty()) {
            keys->error = QStringLiteral("no RSA key");
            return keys;
        }
        const auto csr = E2eeCrypto::makeCsr(keys->privateKey, user);
        keys->mnemonic = E2eeCrypto::generateMnemonic();
        const auto encrypted = E2eeCrypto::encryptPrivateKey(keys->privateKey, keys->mnemonic, iterations);
        if (!csr || !encrypted) {
            keys->error = !csr ? csr.error() : encrypted.error();
            return keys;
        }
        keys->csr = *csr;
        keys->encryptedPrivateKey = *encrypted;
        return keys;
    }));
}

// The order is fixed: the server signs the CSR, then receives the private key encrypted with the
// mnemonic, and only when both have succeeded are the keys stored on this device. The lambdas hold
// the shared keys, so they live exactly as long as a step still needs them.
void ClientSideEncryption::uploadKeys(const std::shared_ptr<GeneratedKeys> &keys)
{
    const auto generation = _generation;
    const AccountPtr account = _account->sharedFromThis();
    E2eeApi::send(account, "POST", QStringLiteral("/public-keys"),
        {{QStringLiteral("csr"), QString::fromUtf8(keys->csr)}}, {}, this,
        [this, generation, keys, account](int status, const QJsonObject &data, const QString &) {
            if (generation != _generation)
                return;
            const QByteArray certificate = data.value(QStringLiteral("public-key")).toString().toUtf8();
            // The certificate is checked against the new private key before that key is uploaded,
            // so a wrong certificate is never paired with it.
            if (status != 200 || !E2eeCrypto::certificateMatchesKey(certificate, keys->privateKey)) {
                finishInitialization(State::ServerError,
                    tr("The server did not sign the public key (HTTP status %1).").arg(status));
                return;
            }
            E2eeApi::send(account, "PUT", QStringLiteral("/private-key"),
                {{QStringLiteral("private-key"), QString::fromUtf8(keys->encryptedPrivateKey)}}, {}, this,
                [this, generation, keys, certificate, account](int status, const QJsonObject &, const QString &) {
                    if (generation != _generation)
                        return;
                    if (status != 200) {
                        // A public key without its private key would make other users share with a
                        // key nobody can use: take it back.
                        E2eeApi::send(account, "DELETE", QStringLiteral("/public-keys"), {}, {}, this,
                            [](int, const QJsonObject &, const QString &) {});
                        finishInitialization(State::ServerError,
                            tr("The server did not store the private key (HTTP status %1).").arg(status));
                        return;
                    }
                    // The last argument marks the mnemonic as new. It travels through storeKeys()
                    // to initializationFinished(true), which tells the listener that the user has
                    // not seen this mnemonic before.
                    storeKeys(certificate, keys->privateKey, keys->mnemonic, true);
                });
        });
}

// Writes the three entries with jobs that run side by side and share one Pending. The members are
// set only after every job has succeeded, so isInitialized() does not turn true for keys that
// would be gone after a restart.
void ClientSideEncryption::storeKeys(const QByteArray &certificate, const QByteArray &privateKey,
    const QString &mnemonic, bool newMnemonic)
{
    struct Pending {
        ~Pending()
        {
            E2eeCrypto::wipe(privateKey);
            E2eeCrypto::wipe(mnemonic);
            E2eeCrypto::wipe(mnemonicUtf8);
        }
        QByteArray privateKey;
        QString mnemonic;
        QByteArray mnemonicUtf8;
        // Goes down once for each finished job, failed or not, and the job that brings it to 0
        // decides. If the second of three fails, the count still runs 3, 2, 1, 0, and the run then
        // ends in KeychainError with the first error text recorded.
        int count = keyCount;
        QString failed;
    };
    const auto generation = _generation;
    // Buffers of their own, handed to this object at the end; whatever is left is wiped with them.
    auto pending = std::make_shared<Pending>();
    pending->privateKey = ownCopy(privateKey);
    pending->mnemonic = QString(mnemonic.constData(), mnemonic.size());
    pending->mnemonicUtf8 = mnemonic.toUtf8();
    // Same order as keySuffixes, since the loop uses one index for both.
    const QByteArray values[keyCount] = {certificate, pending->privateKey, pending->mnemonicUtf8};
    for (int i = 0; i < keyCount; ++i) {
        auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
        job->setInsecureFallback(false);
        job->setKey(keychainKey(keySuffixes[i]));
        job->setBinaryData(values[i]);
        connect(job, &QKeychain::Job::finished, this, [this, job, generation, pending, certificate, newMnemonic] {
            if (generation != _generation)
                return;
            if (job->error() != QKeychain::NoError && pending->failed.isEmpty())
                pending->failed = job->errorString();
            if (--pending->count > 0)
                return;
            if (!pending->failed.isEmpty()) {
                finishInitialization(State::KeychainError,
                    tr("The keychain could not store the keys: %1").arg(pending->failed));
                return;
            }
            _certificatePem = certificate;
            _certificate = QSslCertificate(certificate, QSsl::Pem);
            // The exchange hands over the buffer and leaves an empty one in pending. Otherwise the
            // destructor of Pending would wipe data that this object shares with it.
            _privateKeyPem = std::exchange(pending->privateKey, QByteArray());
            _mnemonic = std::exchange(pending->mnemonic, QString());
            finishInitialization(State::Initialized, QString(), newMnemonic);
        });
        job->start();
    }
}

// The single exit of both paths. Any state but Initialized clears the secrets and closes the token
// session, so a failed run leaves nothing half loaded. The error text is kept for errorString().
void ClientSideEncryption::finishInitialization(State state, const QString &error, bool newMnemonic)
{
    _state = state;
    _errorString = error;
    if (state != State::Initialized) {
        clearSecrets();
        qCInfo(lcClientSideEncryption) << "End-to-end encryption not available:" << state << error;
    } else {
        qCInfo(lcClientSideEncryption) << "End-to-end encryption keys ready" << (newMnemonic ? "(new)" : "")
                                       << (_tokenKey ? "(hardware token)" : "");
    }
    // The permission to prompt lasts for one run. Whoever wants the mnemonic prompt in a later run
    // has to set it again before calling initialize().
    if (_account)
        _account->setAskUserForMnemonic(false);
    // Always from the event loop, so callers connect before the answer comes.
    const auto generation = _generation;
    // The generation is checked once more when the timer fires. If initialize() or
    // forgetSensitiveData() was called in between, this result is dropped and no signal is sent
    // for it.
    QTimer::singleShot(0, this, [this, generation, newMnemonic] {
        if (generation == _generation)
            emit initializationFinished(newMnemonic);
    });
}

// Raising the generation comes first: a storeKeys() callback still on its way would otherwise put
// the keys back into memory. The memory is cleared before the function returns, while
// sensitiveDataForgotten follows once the keychain jobs have answered.
void ClientSideEncryption::forgetSensitiveData()
{
    ++_generation;
    clearSecrets();
    _serverCertificate.reset();
    _certificateNeedsMigration = false;
    _state = State::Uninitialized;
    _errorString.clear();
    // The token choice goes with the set-up: the next set-up may choose anew.
    _tokenSelector->clearCertificateSelection();

    // Entry names are built from the account, so without one there is nothing to delete. The
    // signal still comes, from the event loop.
    if (!_account) {
        QTimer::singleShot(0, this, &ClientSideEncryption::sensitiveDataForgotten);
        return;
    }
    // Three keys and the token PIN make 4, which must equal the length of the list below. It is
    // set before the first job starts, so the count cannot reach 0 while jobs are still being
    // created.
    _pendingDeletes = keyCount + 1;
    for (const auto suffix : {certificateSuffix, privateKeySuffix, mnemonicSuffix, tokenPinSuffix}) {
        // Parentless for the same reason as the read jobs.
        auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
        job->setInsecureFallback(false);
        job->setKey(keychainKey(suffix));
        connect(job, &QKeychain::Job::finished, this, [this, job] {
            // A missing entry is as good as a deleted one. Other errors are logged but still
            // counted, so one failed deletion does not hold back the signal; the signal therefore
            // says that all jobs have ended, not that all succeeded.
            if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
                qCWarning(lcClientSideEncryption) << "Could not remove a key from the keychain:" << job->errorString();
            if (--_pendingDeletes == 0)
                emit sensitiveDataForgotten();
        });
        job->start();
    }
}

} // namespace Kiv
