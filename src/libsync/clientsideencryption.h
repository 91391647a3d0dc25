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

class QWidget;

namespace Kiv {

class Account;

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
class VANDRASYNC_EXPORT ClientSideEncryption : public QObject
{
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
    };
    Q_ENUM(State)

    /// Asks the user for the mnemonic; answer is called once, with an empty text when the user cancels.
    using MnemonicPrompt = std::function<void(QWidget *parent, std::function<void(const QString &mnemonic)> answer)>;

    ClientSideEncryption();
    ~ClientSideEncryption() override;

    /// The window (may be null) parents the mnemonic question. The account is remembered; without
    /// one the last remembered account is used.
    void initialize(QWidget *window = nullptr, Account *account = nullptr);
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

    /// Decrypts data wrapped for this user's public key (RSA-OAEP).
    Result<QByteArray> decryptWithPrivateKey(const QByteArray &data) const;

    /// Forgets the keys in memory and removes them from the keychain; ends with sensitiveDataForgotten.
    /// The keys on the server stay, so the mnemonic brings them back.
    void forgetSensitiveData();

    static QString keychainSuffix(const char *what);

    /// Test seams: the question for the mnemonic (default: a dialog), and the PBKDF2 iteration count
    /// of newly stored private keys.
    static void setMnemonicPrompt(const MnemonicPrompt &prompt);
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
    void uploadKeys(const GeneratedKeys &keys);
    void storeKeys(const QByteArray &certificate, const QByteArray &privateKey, const QString &mnemonic,
        bool newMnemonic);
    void clearSecrets();

    QPointer<Account> _account;
    QPointer<QWidget> _window;
    State _state = State::Uninitialized;
    QString _errorString;
    QString _mnemonic;
    QByteArray _privateKeyPem;
    QByteArray _certificatePem;
    QSslCertificate _certificate;
    QSslCertificate _serverCertificate;
    bool _certificateNeedsMigration = false;
    int _pendingRead = 0;
    int _pendingDeletes = 0;
    quint64 _generation = 0;
};

} // namespace Kiv
