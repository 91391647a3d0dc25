/*
 * Holds the cryptography of end-to-end encryption: RSA keys and signing requests, RSA-OAEP,
 * AES-256-GCM for buffers and streams, and the mnemonic that protects the private key.
 * normalizeMnemonic() brings the words into one form, pbkdf2() makes an AES key of them, and
 * encryptPrivateKey() and decryptPrivateKey() run GCM with it. AesGcmStream does the GCM work for
 * the buffer and device functions, and the file functions wrap the device ones. Encrypted data is
 * the ciphertext followed by the tag, and decrypted bytes count only once the tag was checked. The
 * stream block size is the only setting shared between calls.
 */
#include "encryption/e2eecrypto.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace Kiv::E2eeCrypto {

namespace {

struct BioFree {
    void operator()(BIO *p) const { BIO_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
struct X509Free {
    void operator()(X509 *p) const { X509_free(p); }
};
struct ReqFree {
    void operator()(X509_REQ *p) const { X509_REQ_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Authenticated together with the encrypted private key but not stored in the blob.
// encryptPrivateKey() and decryptPrivateKey() must pass the same text; after a change here, keys
// stored before no longer open.
constexpr char privateKeyAad[] = "vandra private key v1";

// The BIO reads straight from the bytes of data, so data has to outlive it.
Bio memoryBio(const QByteArray &data)
{
    return Bio(BIO_new_mem_buf(data.constData(), int(data.size())));
}

QByteArray bioData(BIO *bio)
{
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer; the QByteArray returned is a copy and stays
    // valid once the BIO is freed.
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

Pkey readPrivateKey(const QByteArray &pem)
{
    auto bio = memoryBio(pem);
    return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Pkey readCertificateKey(const QByteArray &pem)
{
    auto bio = memoryBio(pem);
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert)
        return nullptr;
    // The key has its own reference count, so it outlives the certificate that is freed on return.
    return Pkey(X509_get_pubkey(cert.get()));
}

// Shared by rsaEncrypt() and rsaDecrypt(), because OAEP opens only with the digests it was made
// with. With a 2048-bit key and SHA-256 there is room for 256 - 2 * 32 - 2 = 190 bytes of data;
// rsaEncrypt() fails on more.
bool setOaep(EVP_PKEY_CTX *ctx)
{
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0
        && EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

} // namespace

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // qFatal ends the program, so callers get real random bytes or do not go on at all, and need
    // no check of their own.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1)
        qFatal("The system's random number generator failed");
    return bytes;
}

QByteArray generatePrivateKey()
{
    Pkey key(EVP_RSA_gen(2048));
    if (!key)
        return {};
    Bio bio(BIO_new(BIO_s_mem()));
    // Written without a cipher or passphrase: the result is the bare private key in PKCS#8 form,
    // which the caller has to protect. An empty result means failure.
    if (!PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return {};
    return bioData(bio.get());
}

Result<QByteArray> makeCsr(const QByteArray &privateKeyPem, const QString &userId)
{
    auto key = readPrivateKey(privateKeyPem);
    if (!key)
        return QStringLiteral("the private key cannot be read");
    std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
    X509_NAME *name = X509_REQ_get_subject_name(req.get());
    const QByteArray cn = userId.toUtf8();
    // Version 0 is the encoding of version 1, the one defined for requests. The user id becomes
    // the common name, which is what E2eeCertificates::checkUserCertificate() compares. Signing
    // comes last because the signature covers the subject and the public key.
    if (!X509_REQ_set_version(req.get(), 0)
        || !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char *>(cn.constData()), int(cn.size()), -1, 0)
        || !X509_REQ_set_pubkey(req.get(), key.get()) || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0)
        return QStringLiteral("the certificate signing request cannot be made");
    Bio bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_X509_REQ(bio.get(), req.get()))
        return QStringLiteral("the certificate signing request cannot be written");
    return bioData(bio.get());
}

bool certificateMatchesKey(const QByteArray &certificatePem, const QByteArray &privateKeyPem)
{
    auto pub = readCertificateKey(certificatePem);
    auto priv = readPrivateKey(privateKeyPem);
    // Only the public parts are compared. EVP_PKEY_eq can return negative values for keys it
    // cannot compare, hence the test for 1; an unreadable certificate or key gives false.
    return pub && priv && EVP_PKEY_eq(pub.get(), priv.get()) == 1;
}

Result<QByteArray> rsaEncrypt(const QByteArray &certificatePem, const QByteArray &data)
{
    auto key = readCertificateKey(certificatePem);
    if (!key)
        return QStringLiteral("the certificate cannot be read");
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t size = 0;
    const auto in = reinterpret_cast<const unsigned char *>(data.constData());
    // Without an output buffer EVP_PKEY_encrypt only reports the size needed, which is the size of
    // the RSA modulus.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !setOaep(ctx.get())
        || EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, data.size()) <= 0)
        return QStringLiteral("RSA encryption failed");
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &size, in, data.size()) <= 0)
        return QStringLiteral("RSA encryption failed");
    out.resize(qsizetype(size));
    return out;
}

Result<QByteArray> rsaDecrypt(const QByteArray &privateKeyPem, const QByteArray &data)
{
    auto key = readPrivateKey(privateKeyPem);
    if (!key)
        return QStringLiteral("the private key cannot be read");
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t size = 0;
    const auto in = reinterpret_cast<const unsigned char *>(data.constData());
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !setOaep(ctx.get())
        || EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in, data.size()) <= 0)
        return QStringLiteral("RSA decryption failed");
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &size, in, data.size()) <= 0)
        return QStringLiteral("RSA decryption failed");
    // The first call gave an upper bound, the second the true length: with a 2048-bit key, a
    // wrapped 32-byte secret gets a buffer of up to 256 bytes that is cut to 32 here.
    out.resize(qsizetype(size));
    return out;
}

Result<QByteArray> aesGcmEncrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &plain,
    const QByteArray &aad)
{
    AesGcmStream gcm(AesGcmStream::Encrypt, key, nonce, aad);
    if (!gcm.isValid())
        return QStringLiteral("bad key or nonce size");
    // GCM does not pad, so the ciphertext is as long as the plaintext and the tag starts at
    // plain.size(). aesGcmDecrypt() relies on this layout.
    QByteArray out(plain.size() + gcmTagSize, Qt::Uninitialized);
    if (!gcm.update(plain.constData(), plain.size(), out.data()))
        return QStringLiteral("AES-GCM failed");
    const QByteArray tag = gcm.finishEncryption();
    if (tag.size() != gcmTagSize)
        return QStringLiteral("AES-GCM failed");
    memcpy(out.data() + plain.size(), tag.constData(), gcmTagSize);
    return out;
}

Result<QByteArray> aesGcmDecrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &cipherWithTag,
    const QByteArray &aad)
{
    AesGcmStream gcm(AesGcmStream::Decrypt, key, nonce, aad);
    // Data of exactly gcmTagSize bytes is allowed and stands for an empty plaintext; anything
    // shorter would make cipherSize negative.
    if (!gcm.isValid() || cipherWithTag.size() < gcmTagSize)
        return QStringLiteral("bad key, nonce or data size");
    const qsizetype cipherSize = cipherWithTag.size() - gcmTagSize;
    QByteArray out(cipherSize, Qt::Uninitialized);
    if (!gcm.update(cipherWithTag.constData(), cipherSize, out.data())
        || !gcm.finishDecryption(cipherWithTag.right(gcmTagSize))) {
        // update() has already written plaintext that no tag vouches for, so it is wiped and not
        // returned.
        wipe(out);
        return QStringLiteral("the data was changed or the key is wrong");
    }
    return out;
}

// Derives aesKeySize bytes from the text exactly as given, so a mnemonic must go through
// normalizeMnemonic() first or the same words yield different keys. Returns an empty array on
// failure, which AesGcmStream then refuses because of its size.
QByteArray pbkdf2(const QString &secret, const QByteArray &salt, int iterations)
{
    QByteArray pass = secret.toUtf8();
    QByteArray key(aesKeySize, Qt::Uninitialized);
    const int ok = PKCS5_PBKDF2_HMAC(pass.constData(), int(pass.size()),
        reinterpret_cast<const unsigned char *>(salt.constData()), int(salt.size()), iterations, EVP_sha256(),
        aesKeySize, reinterpret_cast<unsigned char *>(key.data()));
    wipe(pass);
    if (ok != 1) {
        wipe(key);
        return {};
    }
    return key;
}

const QStringList &mnemonicWords()
{
    // The list has exactly 256 words, one for each value of a byte, and generateMnemonic() indexes
    // it without a range check, so it must not get shorter. Entries must be lower case to match
    // what normalizeMnemonic() looks up. Removing or respelling a word makes existing mnemonics
    // that contain it invalid.
    static const QStringList words = {"acorn", "actor", "adult", "agent", "album", "alarm", "alley", "amber", "angle",
        "ankle", "apple", "apron", "arena", "arrow", "atlas", "attic", "award", "bacon", "badge", "bagel", "baker",
        "banjo", "barn", "basil", "basin", "beach", "beard", "berry", "bison", "blade", "blossom", "board", "bonus",
        "boots", "bottle", "brain", "branch", "bread", "brick", "bridge", "brush", "bucket", "budget", "buffalo",
        "butter", "button", "cabin", "cable", "cactus", "camel", "candle", "canoe", "canyon", "carbon", "carpet",
        "carrot", "castle", "cedar", "cello", "chair", "chalk", "cherry", "chess", "chimney", "cider", "circle",
        "citrus", "clock", "cloud", "clover", "coast", "cobalt", "coconut", "coffee", "comet", "copper", "coral",
        "cotton", "cousin", "crane", "crater", "crayon", "cricket", "crown", "cubic", "curtain", "cycle", "dancer",
        "delta", "desert", "diamond", "dinner", "doctor", "dolphin", "donkey", "dragon", "drawer", "dream", "eagle",
        "earth", "echo", "elbow", "ember", "engine", "falcon", "feather", "fennel", "ferry", "fiber", "field", "finger",
        "flame", "flute", "forest", "fossil", "fountain", "fox", "frost", "galaxy", "garden", "garlic", "ginger",
        "glacier", "globe", "goose", "grape", "gravel", "guitar", "hammer", "harbor", "harvest", "hazel", "helmet",
        "heron", "honey", "horizon", "hotel", "island", "ivory", "jacket", "jaguar", "jelly", "jewel", "jungle",
        "kettle", "kitten", "ladder", "lagoon", "lantern", "laptop", "lemon", "letter", "lily", "lizard", "lobster",
        "magnet", "mango", "maple", "marble", "meadow", "melon", "mirror", "monkey", "moon", "mosaic", "motor",
        "mountain", "muffin", "museum", "napkin", "needle", "nest", "noodle", "nutmeg", "ocean", "olive", "onion",
        "orange", "orbit", "orchid", "otter", "oyster", "paddle", "palace", "panda", "paper", "parrot", "peach",
        "pebble", "pencil", "pepper", "piano", "pillow", "pilot", "planet", "plaza", "pocket", "pony", "potato",
        "pretzel", "puzzle", "quartz", "rabbit", "radar", "radio", "raven", "ribbon", "river", "robin", "rocket",
        "saddle", "salmon", "sandal", "saturn", "scarf", "shadow", "shell", "silver", "sketch", "sleeve", "spider",
        "spoon", "squirrel", "statue", "stone", "sugar", "summit", "sunset", "swan", "table", "tablet", "teapot",
        "tennis", "thunder", "tiger", "timber", "toast", "tomato", "tower", "tractor", "tulip", "tunnel", "turtle",
        "umbrella", "valley", "velvet", "violin", "volcano", "wagon", "walnut", "walrus", "window", "winter", "wizard",
        "yogurt", "zebra"};
    return words;
}

QString generateMnemonic()
{
    // One random byte picks one word, from 0 for "acorn" to 255 for "zebra", so the words are
    // equally likely and each adds 8 bits.
    const QByteArray random = randomBytes(mnemonicWordCount);
    QStringList words;
    // char may be signed: without the cast below, the byte 0xFF would become index -1 instead of
    // 255.
    for (const char byte : random)
        words.append(mnemonicWords().at(static_cast<unsigned char>(byte)));
    return words.join(QLatin1Char(' '));
}

// Ignores case and the kind and amount of white space, so " Acorn  ZEBRA" and "acorn zebra" come
// out alike within a mnemonic and lead to the same key. The result is empty when the number of
// words is wrong or a word is not in the list.
QString normalizeMnemonic(const QString &mnemonic)
{
    const QStringList words = mnemonic.toLower().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (words.size() != mnemonicWordCount)
        return {};
    for (const QString &word : words) {
        if (!mnemonicWords().contains(word))
            return {};
    }
    return words.join(QLatin1Char(' '));
}

// Encrypts the PEM text under a key derived from the mnemonic and packs it with its parameters
// into JSON. Keep iterations between 1000 and 10000000, the range decryptPrivateKey() accepts.
Result<QByteArray> encryptPrivateKey(const QByteArray &privateKeyPem, const QString &mnemonic, int iterations)
{
    const QString normalized = normalizeMnemonic(mnemonic);
    if (normalized.isEmpty())
        return QStringLiteral("not a valid mnemonic");
    // Salt and nonce are new on each call, so storing the same key under the same mnemonic again
    // gives a different AES key and a different blob.
    const QByteArray salt = randomBytes(16);
    const QByteArray nonce = randomBytes(gcmNonceSize);
    QByteArray key = pbkdf2(normalized, salt, iterations);
    const auto cipher = aesGcmEncrypt(key, nonce, privateKeyPem, privateKeyAad);
    wipe(key);
    if (!cipher)
        return cipher.error();
    // The iteration count, salt and nonce travel with the ciphertext, because decryptPrivateKey()
    // needs them to derive the same key. Thanks to the stored count, blobs made with another count
    // still open.
    QJsonObject blob{
        {QStringLiteral("version"), 1},
        {QStringLiteral("kdf"), QStringLiteral("PBKDF2-HMAC-SHA256")},
        {QStringLiteral("iterations"), iterations},
        {QStringLiteral("salt"), QString::fromLatin1(salt.toBase64())},
        {QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64())},
        {QStringLiteral("ciphertext"), QString::fromLatin1(cipher->toBase64())},
    };
    return QJsonDocument(blob).toJson(QJsonDocument::Compact);
}

Result<QByteArray> decryptPrivateKey(const QByteArray &blob, const QString &mnemonic)
{
    const QString normalized = normalizeMnemonic(mnemonic);
    if (normalized.isEmpty())
        return QStringLiteral("not a valid mnemonic");
    // Broken JSON gives an empty object, whose version and iterations read as 0, so it ends as an
    // unknown format below.
    const QJsonObject object = QJsonDocument::fromJson(blob).object();
    const int iterations = object.value(QStringLiteral("iterations")).toInt();
    // A server could send a tiny count to make guessing cheap, or a huge one to stall us.
    if (object.value(QStringLiteral("version")).toInt() != 1
        || object.value(QStringLiteral("kdf")).toString() != QLatin1String("PBKDF2-HMAC-SHA256") || iterations < 1000
        || iterations > 10000000)
        return QStringLiteral("the stored private key has an unknown format");
    const QByteArray salt = QByteArray::fromBase64(object.value(QStringLiteral("salt")).toString().toLatin1());
    const QByteArray nonce = QByteArray::fromBase64(object.value(QStringLiteral("nonce")).toString().toLatin1());
    const QByteArray cipher = QByteArray::fromBase64(object.value(QStringLiteral("ciphertext")).toString().toLatin1());
    QByteArray key = pbkdf2(normalized, salt, iterations);
    const auto plain = aesGcmDecrypt(key, nonce, cipher, privateKeyAad);
    wipe(key);
    // A failed tag check cannot tell a wrong mnemonic from a changed blob; both end in this
    // message.
    if (!plain)
        return QStringLiteral("the mnemonic does not open the stored private key");
    return *plain;
}

// Overwrites the bytes in place and then empties the array. constData() is essential: data() would
// detach a shared array, and only the new copy would be overwritten. Other arrays sharing the
// block therefore see zeros too, so wipe only what nobody still needs.
void wipe(QByteArray &bytes)
{
    // Static or foreign data (literals, fromRawData) has no block of its own and is not ours to wipe.
    if (bytes.data_ptr().d_ptr() && bytes.size() > 0)
        OPENSSL_cleanse(const_cast<char *>(bytes.constData()), size_t(bytes.size()));
    bytes.clear();
}

void wipe(QString &text)
{
    // The size counts QChars of two bytes each: a text of 10 characters means 20 bytes to
    // overwrite.
    if (text.data_ptr().d_ptr() && text.size() > 0)
        OPENSSL_cleanse(const_cast<QChar *>(text.constData()), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

struct AesGcmStream::Context {
    CipherCtx ctx{EVP_CIPHER_CTX_new()};
    // Remembered so that finishEncryption() and finishDecryption() can refuse a stream opened for
    // the other direction.
    Direction direction;
};

AesGcmStream::AesGcmStream(Direction direction, const QByteArray &key, const QByteArray &nonce, const QByteArray &aad)
    : _context(new Context)
{
    _context->direction = direction;
    // A wrong size has to be caught here, since OpenSSL gets bare pointers and would read past the
    // end of a short key or nonce.
    if (key.size() != aesKeySize || nonce.size() != gcmNonceSize || !_context->ctx)
        return;
    const auto k = reinterpret_cast<const unsigned char *>(key.constData());
    const auto n = reinterpret_cast<const unsigned char *>(nonce.constData());
    EVP_CIPHER_CTX *ctx = _context->ctx.get();
    if ((direction == Encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n)
                              : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n))
        != 1)
        return;
    _ok = true;
    // With a null output, OpenSSL authenticates the bytes without encrypting them. This has to
    // happen before the first data, so it belongs to the constructor.
    if (!aad.isEmpty())
        _ok = update(aad.constData(), aad.size(), nullptr);
}

AesGcmStream::~AesGcmStream() = default;

// Processes the next size bytes; out needs room for as many, since GCM keeps the length. When
// decrypting, the output is not yet verified: that takes finishDecryption(). After a failure _ok
// stays false and later calls do nothing.
bool AesGcmStream::update(const char *in, qint64 size, char *out)
{
    // OpenSSL counts in int: hand it pieces well below that.
    constexpr qint64 piece = qint64(1) << 30;
    EVP_CIPHER_CTX *ctx = _context->ctx.get();
    // A piece is 1 GiB, so 2.5 GiB go through in three calls of 1, 1 and 0.5 GiB.
    for (qint64 at = 0; _ok && at < size; at += piece) {
        const int length = int(qMin(piece, size - at));
        int written = 0;
        const auto source = reinterpret_cast<const unsigned char *>(in + at);
        const auto target = out ? reinterpret_cast<unsigned char *>(out + at) : nullptr;
        _ok = (_context->direction == Encrypt ? EVP_EncryptUpdate(ctx, target, &written, source, length)
                                              : EVP_DecryptUpdate(ctx, target, &written, source, length))
                == 1
            && (!out || written == length);
    }
    return _ok;
}

// Ends the stream and returns the tag, or an empty array on failure; call it once, after the last
// update().
QByteArray AesGcmStream::finishEncryption()
{
    unsigned char rest[16];
    int written = 0;
    QByteArray tag(gcmTagSize, Qt::Uninitialized);
    // GCM has no padding, so the final call must leave written at 0. The tag can be read only
    // after it, which fixes the order of the conditions.
    if (!_ok || _context->direction != Encrypt || EVP_EncryptFinal_ex(_context->ctx.get(), rest, &written) != 1
        || written != 0
        || EVP_CIPHER_CTX_ctrl(_context->ctx.get(), EVP_CTRL_GCM_GET_TAG, gcmTagSize, tag.data()) != 1) {
        _ok = false;
        return {};
    }
    return tag;
}

bool AesGcmStream::finishDecryption(const QByteArray &tag)
{
    unsigned char rest[16];
    int written = 0;
    // The control call takes a pointer to non-const data, hence a copy of the tag.
    QByteArray copy = tag;
    // The expected tag must be set before the final call, because that is where OpenSSL compares
    // it. Only a true result here makes the earlier output of update() trustworthy.
    _ok = _ok && _context->direction == Decrypt && tag.size() == gcmTagSize
        && EVP_CIPHER_CTX_ctrl(_context->ctx.get(), EVP_CTRL_GCM_SET_TAG, gcmTagSize, copy.data()) == 1
        && EVP_DecryptFinal_ex(_context->ctx.get(), rest, &written) == 1 && written == 0;
    return _ok;
}

namespace {
// Atomic because it can be set while another thread encrypts or decrypts. The device functions
// read it once at their start, so a change takes effect with the next call.
std::atomic<qint64> blockSize{1024 * 1024};

bool writeAll(QIODevice *out, const char *data, qint64 size)
{
    for (qint64 at = 0; at < size;) {
        // A device may take only part of the data, so the loop goes on with the rest. A return of
        // 0 counts as an error, since the loop would otherwise not end.
        const qint64 n = out->write(data + at, size - at);
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

QString deviceError(QIODevice *device, const char *what)
{
    return QStringLiteral("could not %1 the data: %2").arg(QLatin1String(what), device->errorString());
}
} // namespace

qint64 streamBlockSize()
{
    return blockSize;
}

void setStreamBlockSize(qint64 size)
{
    // Keeps the size between 1 byte and 64 MiB. A size of 0 would make the device functions read
    // nothing and take that for the end of the stream.
    blockSize = qBound<qint64>(1, size, qint64(64) * 1024 * 1024);
}

// Encrypts in block by block and appends the tag; returns the number of plaintext bytes, without
// the tag. After an error out may hold part of the ciphertext, which the caller has to discard, as
// encryptFile() does.
Result<qint64> encryptDevice(const QByteArray &key, const QByteArray &nonce, QIODevice *in, QIODevice *out)
{
    AesGcmStream gcm(AesGcmStream::Encrypt, key, nonce);
    if (!gcm.isValid())
        return QStringLiteral("bad key or nonce size");
    const qint64 block = streamBlockSize();
    QByteArray plain(block, Qt::Uninitialized);
    QByteArray cipher(block, Qt::Uninitialized);
    qint64 total = 0;
    Result<qint64> result = total;
    while (true) {
        const qint64 n = in->read(plain.data(), block);
        if (n < 0) {
            result = deviceError(in, "read");
            break;
        }
        // A read of 0 bytes is taken as the end, so in must be a device that has its data ready,
        // such as a file. An empty input still gets a tag: out then holds just that, and the
        // result is 0.
        if (n == 0) {
            const QByteArray tag = gcm.finishEncryption();
            if (tag.isEmpty())
                result = QStringLiteral("AES-GCM failed");
            else if (!writeAll(out, tag.constData(), tag.size()))
                result = deviceError(out, "write");
            else
                result = total;
            break;
        }
        total += n;
        // Checked before the block is encrypted, so no more than maxStreamSize bytes are ever
        // processed under one key and nonce.
        if (total > maxStreamSize) {
            result = QStringLiteral("the file is too large to be encrypted");
            break;
        }
        if (!gcm.update(plain.constData(), n, cipher.data())) {
            result = QStringLiteral("AES-GCM failed");
            break;
        }
        if (!writeAll(out, cipher.constData(), n)) {
            result = deviceError(out, "write");
            break;
        }
    }
    // The loop ends only through break, so the plaintext buffer is wiped after errors as well.
    wipe(plain);
    return result;
}

// Counterpart of encryptDevice(); returns the number of plaintext bytes. Plaintext goes to out
// before the tag at the end of the stream can be checked, so on an error the caller must throw
// away what out has received.
Result<qint64> decryptDevice(const QByteArray &key, const QByteArray &nonce, QIODevice *in, QIODevice *out)
{
    AesGcmStream gcm(AesGcmStream::Decrypt, key, nonce);
    if (!gcm.isValid())
        return QStringLiteral("bad key or nonce size");
    const qint64 block = streamBlockSize();
    // The tag is the last bytes of the stream: hold back that many until the end shows.
    QByteArray cipher(block + gcmTagSize, Qt::Uninitialized);
    QByteArray plain(block + gcmTagSize, Qt::Uninitialized);
    qint64 held = 0;
    qint64 total = 0;
    Result<qint64> result = total;
    while (true) {
        // At this point held is at most gcmTagSize, so a whole block fits behind the bytes held
        // back.
        const qint64 n = in->read(cipher.data() + held, block);
        if (n < 0) {
            result = deviceError(in, "read");
            break;
        }
        if (n == 0) {
            // Whatever exceeded the tag size was decrypted in earlier rounds, so if held is not
            // too small it equals gcmTagSize, and the bytes at the front are exactly the tag.
            if (held < gcmTagSize)
                result = QStringLiteral("the data is too short");
            else if (!gcm.finishDecryption(QByteArray(cipher.constData(), gcmTagSize)))
                result = QStringLiteral("the data was changed or the key is wrong");
            else
                result = total;
            break;
        }
        held += n;
        // All bytes so far may still belong to the tag, so nothing can be decrypted yet.
        if (held <= gcmTagSize)
            continue;
        // Example with a block of 100, and 100 data bytes plus the tag in the stream: the first
        // full read decrypts 100 - gcmTagSize bytes and holds the rest; the second brings
        // gcmTagSize more, the held ones turn out to be data, and the new ones remain as the tag.
        const qint64 ready = held - gcmTagSize;
        total += ready;
        if (total > maxStreamSize) {
            result = QStringLiteral("the data is too large");
            break;
        }
        if (!gcm.update(cipher.constData(), ready, plain.data())) {
            result = QStringLiteral("AES-GCM failed");
            break;
        }
        if (!writeAll(out, plain.constData(), ready)) {
            result = deviceError(out, "write");
            break;
        }
        // memmove and not memcpy: when ready is smaller than gcmTagSize, source and target
        // overlap.
        memmove(cipher.data(), cipher.constData() + ready, gcmTagSize);
        held = gcmTagSize;
    }
    wipe(plain);
    return result;
}

namespace {
/// Swallows what it is given: decrypting into it only checks the tag.
class NullDevice : public QIODevice {
protected:
    qint64 readData(char *, qint64) override { return -1; }
    // Reports everything as written, so that writeAll() carries on.
    qint64 writeData(const char *, qint64 size) override { return size; }
};
} // namespace

Result<qint64> encryptFile(const QByteArray &key, const QByteArray &nonce, const QString &plainPath,
    const QString &cipherPath)
{
    QFile in(plainPath);
    if (!in.open(QIODevice::ReadOnly))
        return QStringLiteral("could not open %1: %2").arg(plainPath, in.errorString());
    QFile out(cipherPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("could not open %1: %2").arg(cipherPath, out.errorString());
    auto result = encryptDevice(key, nonce, &in, &out);
    // QFile buffers its writes, so a full disk may show only here; without the flush a cut-off
    // file could pass as a success.
    if (result && !out.flush())
        result = deviceError(&out, "write");
    out.close();
    // No partial ciphertext stays behind. Opening has already truncated an earlier file at
    // cipherPath, so that one is gone after a failure too.
    if (!result)
        out.remove();
    return result;
}

Result<qint64> decryptFile(const QByteArray &key, const QByteArray &nonce, const QString &cipherPath,
    const QString &targetPath)
{
    QFile in(cipherPath);
    if (!in.open(QIODevice::ReadOnly))
        return QStringLiteral("could not open %1: %2").arg(cipherPath, in.errorString());
    // QSaveFile writes to a temporary file and moves it to targetPath on commit(), which is
    // reached only after the tag was checked. Unverified plaintext therefore never appears under
    // targetPath, and a file already there survives a failed decryption.
    QSaveFile out(targetPath);
    if (!out.open(QIODevice::WriteOnly))
        return QStringLiteral("could not open %1: %2").arg(targetPath, out.errorString());
    auto result = decryptDevice(key, nonce, &in, &out);
    if (!result) {
        out.cancelWriting();
        return result;
    }
    if (!out.commit())
        return QStringLiteral("could not write %1: %2").arg(targetPath, out.errorString());
    return result;
}

// Runs the full decryption without keeping the plaintext: success means that key, nonce, data and
// tag belong together, and the result is the plaintext size.
Result<qint64> verifyFile(const QByteArray &key, const QByteArray &nonce, const QString &cipherPath)
{
    QFile in(cipherPath);
    if (!in.open(QIODevice::ReadOnly))
        return QStringLiteral("could not open %1: %2").arg(cipherPath, in.errorString());
    NullDevice sink;
    // QIODevice::write() fails on a device that is not open, even though this one stores nothing.
    sink.open(QIODevice::WriteOnly);
    return decryptDevice(key, nonce, &in, &sink);
}

} // namespace Kiv::E2eeCrypto
