#pragma once

#include "vandrasynclib.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

class QWidget;

namespace Kiv {

class Account;

/// End-to-end encryption state of an account on this device.
///
/// The keys live in the keychain (service Theme::appName(), insecure fallback off), under
/// AbstractCredentials::keychainKey(account URL, davUser + suffix, account id) with the suffixes
///   "_e2e-certificate"   the user's certificate (PEM)
///   "_e2e-private"       the private key (PEM)
///   "_e2e-mnemonic"      the mnemonic words
/// initialize() loads them. The object is initialised only when the server offers end-to-end
/// encryption and all three are on this device; otherwise it says so: it never invents keys.
class VANDRASYNC_EXPORT ClientSideEncryption : public QObject
{
    Q_OBJECT

public:
    enum class State {
        Uninitialized = 0, ///< initialize() not called yet, or data forgotten
        NotAvailable = 1, ///< the server does not offer end-to-end encryption
        NoKeysOnDevice = 2, ///< the server offers it, but this device has no keys
        Initializing = 3,
        Initialized = 4,
        KeychainError = 5, ///< the keychain could not be read
    };
    Q_ENUM(State)

    ClientSideEncryption();
    ~ClientSideEncryption() override;

    /// Loads the keys of the account; ends with initializationFinished, from the event loop, also on
    /// failure. The window (may be null) would parent questions to the user; none are asked here.
    /// The account is remembered; without one the last remembered account is used.
    void initialize(QWidget *window = nullptr, Account *account = nullptr);
    void setAccount(Account *account);

    bool isInitialized() const;
    State state() const;
    /// Why the object is not initialised, for the log; empty when it is.
    QString errorString() const;

    QString getMnemonic() const;
    /// The public key of the user's certificate; null without keys.
    QSslKey getPublicKey() const;
    QSslCertificate certificate() const;
    bool userCertificateNeedsMigration() const;
    void migrateCertificate();

    /// Forgets the keys in memory and removes them from the keychain; ends with sensitiveDataForgotten.
    void forgetSensitiveData();

    static QString keychainSuffix(const char *what);

signals:
    void initializationFinished(bool isNewMnemonicGenerated = false);
    void sensitiveDataForgotten();
    void startingDiscoveryEncryptionUsbToken();
    void finishedDiscoveryEncryptionUsbToken();
    void userCertificateNeedsMigrationChanged();

private:
    QString keychainKey(const char *suffix) const;
    void finishInitialization(State state, const QString &error = QString());
    void readNextKey();

    QPointer<Account> _account;
    State _state = State::Uninitialized;
    QString _errorString;
    QString _mnemonic;
    QByteArray _privateKeyPem;
    QSslCertificate _certificate;
    bool _certificateNeedsMigration = false;
    int _pendingRead = 0;
    int _pendingDeletes = 0;
    quint64 _generation = 0;
};

} // namespace Kiv
