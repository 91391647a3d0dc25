#pragma once

#include "vandrasynclib.h"

#include <QByteArray>
#include <QString>

namespace Kiv {

/// A certificate found on a PKCS#11 token.
struct VANDRASYNC_EXPORT TokenCertificate {
    QByteArray der;
    QByteArray objectId; ///< CKA_ID, shared with the private key of the same pair
    QString tokenLabel;
    QString tokenSerial;
    unsigned long slotId = 0;

    /// Lower-case hexadecimal SHA-256 of the DER bytes: what the account remembers.
    QByteArray sha256Fingerprint() const;
};

} // namespace Kiv
