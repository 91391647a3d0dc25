/*
 * Loads a user's certificate, private key and mnemonic from the keychain into memory, and on
 * request wipes them from both places. initialize() starts a chain in which readNextKey() reads
 * one entry and its callback calls it again, until finishInitialization() records the outcome. The
 * three are kept together or not at all: a failed run clears whatever it had read. _generation
 * ties callbacks to their run, so results of a superseded run are dropped. An account must be set,
 * by setAccount() or initialize(), before keys can be read or deleted.
 */
#include "clientsideencryption.h"

#include "abstractcredentials.h"
#include "account.h"
#include "theme.h"

#include <QLoggingCategory>
#include <QTimer>

#include <qt6keychain/keychain.h>

Q_LOGGING_CATEGORY(lcClientSideEncryption, "corvane.sync.clientsideencryption", QtInfoMsg)

namespace Kiv {

namespace {
constexpr const char *certificateSuffix = "_e2e-certificate";
constexpr const char *privateKeySuffix = "_e2e-private";
constexpr const char *mnemonicSuffix = "_e2e-mnemonic";
// This order is the read order, with _pendingRead as the index. The entries are the same pointers
// as the constants above, which readNextKey() relies on when it compares them by address. keyCount
// must match the array's length.
const char *const keySuffixes[] = {certificateSuffix, privateKeySuffix, mnemonicSuffix};
constexpr int keyCount = 3;
} // namespace

ClientSideEncryption::ClientSideEncryption() = default;

ClientSideEncryption::~ClientSideEncryption() = default;

QString ClientSideEncryption::keychainSuffix(const char *what)
{
    return QString::fromLatin1(what);
}

void ClientSideEncryption::setAccount(Account *account)
{
    _account = account;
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
    return _mnemonic;
}

// Derived from the certificate, so it is null until one has been loaded and again after a failed
// run or forgetSensitiveData().
QSslKey ClientSideEncryption::getPublicKey() const
{
    return _certificate.isNull() ? QSslKey() : _certificate.publicKey();
}

QSslCertificate ClientSideEncryption::certificate() const
{
    return _certificate;
}

bool ClientSideEncryption::userCertificateNeedsMigration() const
{
    return _certificateNeedsMigration;
}

void ClientSideEncryption::migrateCertificate()
{
    // Migration would need a new certificate signed by the server; this client does not make keys.
    qCInfo(lcClientSideEncryption) << "Certificate migration is not supported by this client";
}

// Reading and deleting both build their names here, so they hit the same entries. _account is
// dereferenced unchecked; callers test it first.
QString ClientSideEncryption::keychainKey(const char *suffix) const
{
    return AbstractCredentials::keychainKey(_account->url().toString(),
        _account->davUser() + QString::fromLatin1(suffix), _account->id());
}

void ClientSideEncryption::initialize(QWidget *window, Account *account)
{
    Q_UNUSED(window)
    if (account)
        _account = account;

    // A run still reading the keychain is superseded.
    ++_generation;
    // Clear old keys before the early returns below, so a switch to another account can't leave
    // the previous account's keys in memory.
    _mnemonic.clear();
    _privateKeyPem.clear();
    _certificate = QSslCertificate();

    if (!_account) {
        finishInitialization(State::NotAvailable, QStringLiteral("no account"));
        return;
    }
    if (!_account->capabilities().clientSideEncryptionAvailable()) {
        finishInitialization(State::NotAvailable, QStringLiteral("the server does not offer end-to-end encryption"));
        return;
    }
    qCInfo(lcClientSideEncryption) << "Initializing end-to-end encryption for" << _account->displayName();
    _state = State::Initializing;
    _pendingRead = 0;
    readNextKey();
}

void ClientSideEncryption::readNextKey()
{
    // Index 3 means that all entries were found. They may still be unusable: text that isn't a
    // valid PEM certificate gives a null QSslCertificate. The private key is only tested for being
    // non-empty, not parsed.
    if (_pendingRead >= keyCount) {
        if (_certificate.isNull() || _privateKeyPem.isEmpty() || _mnemonic.isEmpty()) {
            finishInitialization(State::NoKeysOnDevice, QStringLiteral("the keys are incomplete on this device"));
            return;
        }
        finishInitialization(State::Initialized);
        return;
    }

    // Checked at every step, because the QPointer turns null if the account is destroyed while a
    // keychain read is pending.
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
    // Captured by value: if initialize() or forgetSensitiveData() runs before the answer comes,
    // the numbers differ and the callback returns without touching the new state.
    const auto generation = _generation;
    connect(job, &QKeychain::Job::finished, this, [this, job, suffix, generation] {
        if (generation != _generation)
            return;
        // One missing entry ends the run, whichever it is; a certificate read before it is cleared
        // again by finishInitialization().
        if (job->error() == QKeychain::EntryNotFound) {
            finishInitialization(State::NoKeysOnDevice, QStringLiteral("no keys on this device"));
            return;
        }
        if (job->error() != QKeychain::NoError) {
            finishInitialization(State::KeychainError, job->errorString());
            return;
        }
        const auto data = job->binaryData();
        // Compares pointers, not text, which holds because suffix was taken from keySuffixes.
        if (suffix == certificateSuffix)
            _certificate = QSslCertificate(data, QSsl::Pem);
        else if (suffix == privateKeySuffix)
            _privateKeyPem = data;
        else
            _mnemonic = QString::fromUtf8(data);
        ++_pendingRead;
        readNextKey();
    });
    job->start();
}

// The state and error are set at once, while the signal follows later; a slot on
// initializationFinished therefore finds state() and errorString() already up to date.
void ClientSideEncryption::finishInitialization(State state, const QString &error)
{
    _state = state;
    _errorString = error;
    if (state != State::Initialized) {
        _mnemonic.clear();
        _privateKeyPem.clear();
        _certificate = QSslCertificate();
        qCInfo(lcClientSideEncryption) << "End-to-end encryption not available:" << error;
    } else {
        qCInfo(lcClientSideEncryption) << "End-to-end encryption keys loaded";
    }
    // Always from the event loop, so callers connect before the answer comes.
    const auto generation = _generation;
    // The generation is checked again when the timer fires, so a run that was replaced in the
    // meantime stays silent and only the newer one reports.
    QTimer::singleShot(0, this, [this, generation] {
        if (generation == _generation)
            emit initializationFinished(false);
    });
}

// Memory is cleared first and at once; removal from the keychain goes on asynchronously. Raising
// the generation keeps a pending read from putting a key back.
void ClientSideEncryption::forgetSensitiveData()
{
    ++_generation;
    _mnemonic.clear();
    _privateKeyPem.clear();
    _certificate = QSslCertificate();
    _certificateNeedsMigration = false;
    _state = State::Uninitialized;
    _errorString.clear();

    // Without an account no key names can be built, so only the memory is wiped. The signal still
    // comes, from the event loop.
    if (!_account) {
        QTimer::singleShot(0, this, &ClientSideEncryption::sensitiveDataForgotten);
        return;
    }
    // Set to the full count before any job starts, so the counter reaches zero only with the last
    // of the three answers (3, 2, 1, 0).
    _pendingDeletes = keyCount;
    for (const auto suffix : keySuffixes) {
        // Parentless for the same reason as the read jobs.
        auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
        job->setInsecureFallback(false);
        job->setKey(keychainKey(suffix));
        connect(job, &QKeychain::Job::finished, this, [this, job] {
            // A missing entry is fine, as there is nothing to remove. Other errors are only logged
            // and still counted, so one failed deletion can't hold back sensitiveDataForgotten;
            // that signal means the attempts are over, not that each succeeded.
            if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
                qCWarning(lcClientSideEncryption) << "Could not remove a key from the keychain:" << job->errorString();
            if (--_pendingDeletes == 0)
                emit sensitiveDataForgotten();
        });
        job->start();
    }
}

} // namespace Kiv
