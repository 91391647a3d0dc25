#pragma once

#include <QByteArray>
#include <QString>

namespace Kiv::Test {

/// A SoftHSM token in a folder of its own, made with the tools of softhsm2, opensc and openssl.
/// It holds the certificate and private key "alice" (id 01) and the certificate "other" (id 02)
/// without its key. create() points SOFTHSM2_CONF and VANDRA_PKCS11_MODULE at it; a process can
/// use one such token only, since a PKCS#11 module reads its configuration once.
class SoftHsmToken {
public:
    static QString module();
    static QString pin() { return QStringLiteral("739251"); }
    static QString label() { return QStringLiteral("vandra test"); }

    /// Empty on success, else what failed.
    QString create(const QString &dir);

    QByteArray certificateDer; ///< of "alice"
    QByteArray fingerprint; ///< lower-case hexadecimal SHA-256 of certificateDer
    QByteArray keylessFingerprint; ///< of "other"
};

} // namespace Kiv::Test
