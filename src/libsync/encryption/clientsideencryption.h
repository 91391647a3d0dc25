#pragma once

#include "vandrasynclib.h"

#include "result.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace Kiv {

class Account;
class ClientSideEncryptionTokenSelector;
class Pkcs11KeySession;

/// End-to-end encryption state of an account on this device: the user's RSA key pair, certificate
/// and mnemonic (doc/e2ee.md).
///
/// On this device the three live only in the keychain (service Theme::appName(), insecure fallback
/// off), under AbstractCredentials::keychainKey(account URL, davUser + suffix, account id) with the
/// suffixes
///   "_e2e-certificate"   the user's certificate (PEM)
///   "_e2e-private"       the private key (PEM)
///   "_e2e-mnemonic"      the mnemonic words
/// On the server live the certificate and the private key encrypted with a key derived from the
/// mnemonic; the mnemonic itself never leaves this device.
///
/// initialize() takes up the keys from the keychain; failing that, from the server (asking the
/// user for the mnemonic when the account allows it); failing that, generates new ones when the
/// account allows it. It always ends with initializationFinished, from the event loop.
///
/// Hardware token: when the account has an encryption certificate fingerprint (chosen through
/// tokenSelector()), the private key is the one of that certificate on a PKCS#11 token and never
/// leaves it; there is no mnemonic and no key of this device. initialize() then finds the token
/// (between startingDiscoveryEncryptionUsbToken and finishedDiscoveryEncryptionUsbToken), logs in
/// with the PIN kept in the keychain under the suffix "_e2e-token-pin" (asking the user when there
/// is none; a PIN is stored only after the token accepted it, and a refused one is removed), and
/// takes the user's certificate from the server, which must hold the token's public key. Without
/// one and with key generation allowed, it sends a signing request signed on the token.
class VANDRASYNC_EXPORT ClientSideEncryption : public QObject {
    Q_OBJECT

public:
    enum class State {
        Uninitialized = 0, ///< initialize() not called yet, or data forgotten
        NotAvailable = 1, ///< the server does not offer end-to-end encryption
        NoKeysOnDevice = 2, ///< the server offers it, but this device has no keys (yet)
        Initializing = 3,
        Initialized = 4,
        KeychainError = 5, ///< the keychain could not be read or written
        ServerError = 6, ///< the server refused or did not answer a key request
        WrongMnemonic = 7, ///< the mnemonic given does not open the private key stored on the server
        TokenNotFound = 8, ///< no token present holds the chosen certificate, or no module to reach it
        WrongPin = 9, ///< the token refused the PIN, or its PIN is locked
        TokenError = 10, ///< the token failed, lacks the private key, or no PIN was given
    };
    Q_ENUM(State)

    /// Asks the user for the mnemonic; answer is called once, with an empty text when the user cancels.
    /// The window is the one given to initialize() (may be null). The library opens no window: the
    /// program installs the prompts (without them every question counts as cancelled).
    using MnemonicPrompt = std::function<void(QObject *window, std::function<void(const QString &mnemonic)> answer)>;
    /// Asks the user for the PIN of the token with the label; answer is called once, with an empty
    /// text when the user cancels.
    using PinPrompt = std::function<void(QObject *window, const QString &tokenLabel,
        std::function<void(const QString &pin)> answer)>;

    ClientSideEncryption();
    ~ClientSideEncryption() override;

    /// The window (may be null) parents the mnemonic question. The account is remembered; without
    /// one the last remembered account is used.
    void initialize(QObject *window = nullptr, Account *account = nullptr);
    void setAccount(Account *account);

    bool isInitialized() const;
    State state() const;
    /// Why the object is not initialised, for the user and the log; empty when it is.
    QString errorString() const;

    QString getMnemonic() const;
    /// The public key of the user's certificate: of this device's keys, else the one the server holds
    /// (set up on another device); null when neither is known.
    QSslKey getPublicKey() const;
    QSslCertificate certificate() const;
    QByteArray certificatePem() const;
    bool userCertificateNeedsMigration() const;
    void migrateCertificate();

    /// Decrypts data wrapped for this user's public key (RSA-OAEP), on the token in token mode.
    Result<QByteArray> decryptWithPrivateKey(const QByteArray &data) const;
    /// RSA-PSS with SHA-256 of data with this user's private key, on the token in token mode.
    Result<QByteArray> signWithPrivateKey(const QByteArray &data) const;

    /// Chooses the token certificate of the account; owned by this object.
    ClientSideEncryptionTokenSelector *tokenSelector() const;
    /// True when the keys in use are those of a hardware token.
    bool usesToken() const;

    /// Forgets the keys in memory and removes them from the keychain (with a token: the PIN and the
    /// choice of the certificate); ends with sensitiveDataForgotten. The keys on the server stay, so
    /// the mnemonic (or the token) brings them back.
    void forgetSensitiveData();

    static QString keychainSuffix(const char *what);

    /// The questions for the mnemonic and the token PIN (an empty function: none, every question
    /// counts as cancelled), and the PBKDF2 iteration count of newly stored private keys (a test seam).
    static void setMnemonicPrompt(const MnemonicPrompt &prompt);
    static void setPinPrompt(const PinPrompt &prompt);
    static void setKeyDerivationIterations(int iterations);

signals:
    void initializationFinished(bool isNewMnemonicGenerated = false);
    void sensitiveDataForgotten();
    void startingDiscoveryEncryptionUsbToken();
    void finishedDiscoveryEncryptionUsbToken();
    void userCertificateNeedsMigrationChanged();

private:
    struct GeneratedKeys;

    QString keychainKey(const char *suffix) const;
    void finishInitialization(State state, const QString &error = QString(), bool newMnemonic = false);
    void readNextKey();
    void fetchServerPublicKey();
    void fetchServerPrivateKey();
    void restoreWithMnemonic(const QByteArray &blob, const QString &mnemonic);
    void generateKeys();
    void uploadKeys(const std::shared_ptr<GeneratedKeys> &keys);
    void storeKeys(const QByteArray &certificate, const QByteArray &privateKey, const QString &mnemonic,
        bool newMnemonic);
    void clearSecrets();
    void initializeWithToken();
    void readTokenPin();
    void askTokenPin();
    void loginToToken(const QByteArray &pin, bool fromKeychain);
    void fetchTokenCertificate();
    void uploadTokenPublicKey();
    void forgetTokenPin();

    QPointer<Account> _account;
    QPointer<QObject> _window;
    State _state = State::Uninitialized;
    QString _errorString;
    QString _mnemonic;
    QByteArray _privateKeyPem;
    QByteArray _certificatePem;
    // Made only once there is one: even an empty certificate loads the TLS back end.
    std::optional<QSslCertificate> _certificate;
    std::optional<QSslCertificate> _serverCertificate;
    std::shared_ptr<Pkcs11KeySession> _tokenKey; ///< the token session while in token mode
    ClientSideEncryptionTokenSelector *_tokenSelector = nullptr;
    bool _certificateNeedsMigration = false;
    int _pendingRead = 0;
    int _pendingDeletes = 0;
    quint64 _generation = 0;
};

} // namespace Kiv
