/*
 * Computes the hexadecimal SHA-256 fingerprint by which a token's certificate is recognised.
 */
#include "encryption/tokencertificate.h"

#include <QCryptographicHash>

namespace Kiv {

QByteArray TokenCertificate::sha256Fingerprint() const
{
    return QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex();
}

} // namespace Kiv
