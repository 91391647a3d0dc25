#pragma once

#include "vandrasynclib.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

namespace Kiv {

class Account;

/// Finds the certificates on the hardware tokens (PKCS#11, see Pkcs11::modulePath) and lets the
/// user choose the one whose private key encrypts the account's folder keys. The choice is the
/// account's encryption certificate fingerprint (lower-case hexadecimal SHA-256 of the DER bytes);
/// with one set, the account's end-to-end encryption works with that token only.
///
/// Each entry of discoveredCertificates is a map with "subject", "issuer", "serialNumber",
/// "validFrom", "validUntil" (QDateTime), "isValid" (the current time lies between the two),
/// "sha256Fingerprint" (text) and "tokenLabel".
class VANDRASYNC_EXPORT ClientSideEncryptionTokenSelector : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isSetup READ isSetup NOTIFY sha256FingerprintChanged)
    Q_PROPERTY(bool isSearching READ isSearching NOTIFY isSearchingChanged)
    Q_PROPERTY(QVariantList discoveredCertificates READ discoveredCertificates NOTIFY discoveredCertificatesChanged)
    Q_PROPERTY(QString sha256Fingerprint READ sha256Fingerprint NOTIFY sha256FingerprintChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY discoveredCertificatesChanged)

public:
    explicit ClientSideEncryptionTokenSelector(QObject *parent = nullptr);
    ~ClientSideEncryptionTokenSelector() override;

    void setAccount(Account *account);

    bool isSetup() const;
    bool isSearching() const;
    QVariantList discoveredCertificates() const;
    QString sha256Fingerprint() const;
    /// Why the last search found nothing usable; empty when it worked.
    QString errorString() const;

public slots:
    /// Searches the tokens off the GUI thread; ends with discoveredCertificatesChanged.
    void searchForCertificates();
    /// Chooses one of the discovered certificates; false (and nothing changes) for any other.
    bool selectCertificate(const QString &sha256Fingerprint);
    /// Back to keys of this device and the mnemonic.
    void clearCertificateSelection();

signals:
    void isSearchingChanged();
    void discoveredCertificatesChanged();
    void sha256FingerprintChanged();
    /// A search starts or ends (the encryption object forwards these as its token discovery signals).
    void discoveryStarted();
    void discoveryFinished();

private:
    QPointer<Account> _account;
    QVariantList _certificates;
    QString _errorString;
    bool _searching = false;
};

} // namespace Kiv
