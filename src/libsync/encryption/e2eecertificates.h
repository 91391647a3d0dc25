#pragma once

#include "vandrasynclib.h"

#include "result.h"

#include <QByteArray>
#include <QString>

namespace Kiv {

/// Certificates and signatures of end-to-end encryption (doc/e2ee.md), on OpenSSL libcrypto. Pure
/// functions, safe on any thread.
///
///   fingerprint  lower-case hexadecimal SHA-256 of the certificate's DER bytes
///   user check   an RSA key of at least 2048 bits, common name equal to the user id
///   signature    RSA-PSS, SHA-256 for the digest and MGF1, salt as long as the digest (32 bytes)
namespace E2eeCertificates {

constexpr int minimumRsaBits = 2048;

/// Empty when the PEM holds no certificate.
VANDRASYNC_EXPORT QByteArray fingerprint(const QByteArray &certificatePem);
/// Why the certificate cannot stand for the user, for the user to read; success when it can.
VANDRASYNC_EXPORT Result<void> checkUserCertificate(const QByteArray &certificatePem, const QString &userId);

VANDRASYNC_EXPORT Result<QByteArray> sign(const QByteArray &privateKeyPem, const QByteArray &data);
VANDRASYNC_EXPORT bool verify(const QByteArray &certificatePem, const QByteArray &data, const QByteArray &signature);

} // namespace E2eeCertificates
} // namespace Kiv
