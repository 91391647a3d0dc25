#pragma once

#include "vandrasynclib.h"

#include "result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class QIODevice;

namespace Kiv {

/// The cryptography of end-to-end encryption, on OpenSSL libcrypto. Pure functions, safe on any
/// thread. Keys and certificates travel as PEM.
///
///   key pair       RSA 2048, private key as PKCS#8 PEM
///   key wrapping   RSA-OAEP with SHA-256 (also for MGF1)
///   content        AES-256-GCM, 12-byte nonce, the 16-byte tag appended to the ciphertext; files are
///                  read and written a block at a time, so their size is bounded only by GCM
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

/// Overwrites the bytes with zeros and empties the array. The bytes are wiped in place, so every
/// copy sharing them reads zeros afterwards: only for secrets nobody else still needs.
VANDRASYNC_EXPORT void wipe(QByteArray &bytes);
VANDRASYNC_EXPORT void wipe(QString &text);

/// AES-256-GCM over data of any size, given in pieces. Encrypting, finishEncryption() gives the tag;
/// decrypting, the plain text is not to be trusted before finishDecryption() accepted the tag.
class VANDRASYNC_EXPORT AesGcmStream {
public:
    enum Direction { Encrypt, Decrypt };

    AesGcmStream(Direction direction, const QByteArray &key, const QByteArray &nonce,
        const QByteArray &aad = QByteArray());
    ~AesGcmStream();
    AesGcmStream(const AesGcmStream &) = delete;
    AesGcmStream &operator=(const AesGcmStream &) = delete;

    /// False when the key or nonce has the wrong size, or a step failed.
    bool isValid() const { return _ok; }
    /// Transforms size bytes of in into out (which may be in), as many bytes as given.
    bool update(const char *in, qint64 size, char *out);
    QByteArray finishEncryption();
    bool finishDecryption(const QByteArray &tag);

private:
    struct Context;
    std::unique_ptr<Context> _context;
    bool _ok = false;
};

/// The largest plain text AES-GCM may encrypt under one key and nonce (2^39 - 256 bits).
constexpr qint64 maxStreamSize = (qint64(1) << 36) - 32;

/// Bytes read and written per step of the file functions; tests make it small.
VANDRASYNC_EXPORT qint64 streamBlockSize();
VANDRASYNC_EXPORT void setStreamBlockSize(qint64 size);

/// Encrypts what in holds from its position to its end into out: the ciphertext, then the tag.
/// Returns the plain bytes read.
VANDRASYNC_EXPORT Result<qint64> encryptDevice(const QByteArray &key, const QByteArray &nonce, QIODevice *in,
    QIODevice *out);
/// Decrypts ciphertext and tag from in (to its end) into out and checks the tag at the end. On failure
/// out has received plain text that must be thrown away. Returns the plain bytes written.
VANDRASYNC_EXPORT Result<qint64> decryptDevice(const QByteArray &key, const QByteArray &nonce, QIODevice *in,
    QIODevice *out);

/// Writes the encrypted content of plainPath into cipherPath (made or replaced).
VANDRASYNC_EXPORT Result<qint64> encryptFile(const QByteArray &key, const QByteArray &nonce, const QString &plainPath,
    const QString &cipherPath);
/// Decrypts cipherPath into a temporary file beside targetPath and moves it over targetPath only
/// when the tag matched: on any failure targetPath is left as it was.
VANDRASYNC_EXPORT Result<qint64> decryptFile(const QByteArray &key, const QByteArray &nonce, const QString &cipherPath,
    const QString &targetPath);
/// Whether cipherPath decrypts with the key and nonce (its tag matches); writes nothing.
VANDRASYNC_EXPORT Result<qint64> verifyFile(const QByteArray &key, const QByteArray &nonce, const QString &cipherPath);

} // namespace E2eeCrypto
} // namespace Kiv
