#pragma once

#include "vandrasynclib.h"

#include "result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Kiv {

/// The cryptography of end-to-end encryption, on OpenSSL libcrypto. Pure functions, safe on any
/// thread. Keys and certificates travel as PEM.
///
///   key pair       RSA 2048, private key as PKCS#8 PEM
///   key wrapping   RSA-OAEP with SHA-256 (also for MGF1)
///   content        AES-256-GCM, 12-byte nonce, the 16-byte tag appended to the ciphertext
///   mnemonic       12 words from mnemonicWords() (8 bits each); the key protecting the private key
///                  on the server is PBKDF2-HMAC-SHA256 of the normalised mnemonic
namespace E2eeCrypto {

constexpr int aesKeySize = 32;
constexpr int gcmNonceSize = 12;
constexpr int gcmTagSize = 16;
constexpr int mnemonicWordCount = 12;
constexpr int pbkdf2Iterations = 600000;

VANDRASYNC_EXPORT QByteArray randomBytes(int count);

/// A new RSA private key (PEM); empty on failure.
VANDRASYNC_EXPORT QByteArray generatePrivateKey();
/// A certificate signing request for the key with the user id as common name.
VANDRASYNC_EXPORT Result<QByteArray> makeCsr(const QByteArray &privateKeyPem, const QString &userId);
/// Whether the certificate holds the public half of the private key.
VANDRASYNC_EXPORT bool certificateMatchesKey(const QByteArray &certificatePem, const QByteArray &privateKeyPem);

VANDRASYNC_EXPORT Result<QByteArray> rsaEncrypt(const QByteArray &certificatePem, const QByteArray &data);
VANDRASYNC_EXPORT Result<QByteArray> rsaDecrypt(const QByteArray &privateKeyPem, const QByteArray &data);

/// Ciphertext with the tag appended.
VANDRASYNC_EXPORT Result<QByteArray> aesGcmEncrypt(const QByteArray &key, const QByteArray &nonce,
    const QByteArray &plain, const QByteArray &aad = QByteArray());
/// Fails when the tag does not match: wrong key, or changed ciphertext, nonce or aad.
VANDRASYNC_EXPORT Result<QByteArray> aesGcmDecrypt(const QByteArray &key, const QByteArray &nonce,
    const QByteArray &cipherWithTag, const QByteArray &aad = QByteArray());

VANDRASYNC_EXPORT QByteArray pbkdf2(const QString &secret, const QByteArray &salt, int iterations);

/// The 256 words of mnemonics, each a distinct lower-case ASCII word.
VANDRASYNC_EXPORT const QStringList &mnemonicWords();
VANDRASYNC_EXPORT QString generateMnemonic();
/// Lower case, words separated by one space; empty when a word is unknown or the count is wrong.
VANDRASYNC_EXPORT QString normalizeMnemonic(const QString &mnemonic);

/// The private key encrypted with the mnemonic, as stored on the server (a JSON object).
VANDRASYNC_EXPORT Result<QByteArray> encryptPrivateKey(const QByteArray &privateKeyPem, const QString &mnemonic,
    int iterations = pbkdf2Iterations);
VANDRASYNC_EXPORT Result<QByteArray> decryptPrivateKey(const QByteArray &blob, const QString &mnemonic);

} // namespace E2eeCrypto
} // namespace Kiv
