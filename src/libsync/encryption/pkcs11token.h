#pragma once

#include "vandrasynclib.h"

#include "encryption/tokencertificate.h"
#include "result.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>

#include <memory>

namespace Kiv {

class Pkcs11Module;

/// Access to hardware tokens through a PKCS#11 module, loaded with dlopen. Every call blocks (a
/// token may be slow, or wait for a PIN pad): call them off the GUI thread. Safe on any thread.
///
/// The module is, in this order: the environment variable "VANDRA_PKCS11_MODULE", the setting
/// "encryptionTokenModule" of the configuration file, the p11-kit proxy of the system (which
/// reaches every token module the system has registered).
namespace Pkcs11 {
VANDRASYNC_EXPORT QString modulePath();
/// The X.509 certificates of every token present. Certificates are public objects: no PIN.
VANDRASYNC_EXPORT Result<QList<TokenCertificate>> findCertificates(const QString &modulePath);
} // namespace Pkcs11

/// A session on the token that holds the certificate with a fingerprint, and after login() the
/// private key of that certificate. The key never leaves the token: decrypt() and sign() run on it.
class VANDRASYNC_EXPORT Pkcs11KeySession {
public:
    enum class Status {
        Ok,
        NotFound, ///< no token present holds the certificate
        WrongPin,
        PinLocked,
        NoPrivateKey, ///< the token holds the certificate but not its private key
        Failed, ///< the module or the token failed
    };

    struct Outcome {
        Status status = Status::Ok;
        QString message;
        explicit operator bool() const { return status == Status::Ok; }
    };

    ~Pkcs11KeySession();

    /// Opens a session on the token holding the certificate; does not log in.
    static std::pair<std::shared_ptr<Pkcs11KeySession>, Outcome> open(const QString &modulePath,
        const QByteArray &sha256Fingerprint);

    /// True when the token takes the PIN itself (PIN pad): login() is then given none.
    bool hasPinPad() const;
    /// True when this process is logged in to the token already (login state is shared by all
    /// sessions of a token): login() then needs no PIN.
    bool isLoggedIn() const;
    /// Logs in with the PIN, unless logged in already, and finds the private key of the certificate.
    Outcome login(const QByteArray &pin);

    const TokenCertificate &certificate() const { return _certificate; }

    /// RSA-OAEP with SHA-256 (and MGF1-SHA-256). A token that cannot do OAEP with SHA-256 does the
    /// raw RSA operation and the padding is checked here; the private key stays on the token.
    Result<QByteArray> decrypt(const QByteArray &data) const;
    /// RSA PKCS#1 v1.5 signature with SHA-256 of the data.
    Result<QByteArray> sign(const QByteArray &data) const;
    /// RSA-PSS signature with SHA-256 of the data (MGF1-SHA-256, 32-byte salt).
    Result<QByteArray> signPss(const QByteArray &data) const;
    /// A certificate signing request (PEM) for the token's key, common name the user id, signed on
    /// the token: the server issues the user's certificate for that key from it.
    Result<QByteArray> certificateSigningRequest(const QString &userId) const;

private:
    Pkcs11KeySession() = default;

    std::shared_ptr<Pkcs11Module> _module;
    TokenCertificate _certificate;
    unsigned long _session = 0;
    unsigned long _privateKey = 0;
    bool _pinPad = false;
    mutable QMutex _mutex; ///< one operation at a time on the session
};

} // namespace Kiv
