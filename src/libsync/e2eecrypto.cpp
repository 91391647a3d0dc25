/*
 * Provides the cryptography for end-to-end encryption on top of OpenSSL: RSA keys with signing
 * requests, RSA-OAEP for short data, AES-256-GCM for longer data, and a private key stored as JSON
 * under a word mnemonic. For that blob the normalized mnemonic goes through PBKDF2 to an AES key,
 * which encrypts the PEM text; decryptPrivateKey takes the same path back. The functions keep no
 * state between calls. Those returning Result report a failure as text, generatePrivateKey and
 * pbkdf2 return empty bytes, and randomBytes ends the process.
 */
#include "e2eecrypto.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace Kiv::E2eeCrypto {

namespace {

// These deleters let unique_ptr release the OpenSSL handles on every return path, early error
// returns included. A null handle is not passed to them.
struct BioFree { void operator()(BIO *p) const { BIO_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); } };
struct X509Free { void operator()(X509 *p) const { X509_free(p); } };
struct ReqFree { void operator()(X509_REQ *p) const { X509_REQ_free(p); } };
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Authenticated with the encrypted private key but not stored in the blob. Encryption and
// decryption must use the same bytes: changing this text makes every existing blob fail to open.
constexpr char privateKeyAad[] = "vandra private key v1";

// The BIO reads directly from the array without copying it, so `data` must outlive the BIO.
Bio memoryBio(const QByteArray &data)
{
    return Bio(BIO_new_mem_buf(data.constData(), int(data.size())));
}

// The pointer leads into the BIO's own buffer, so the bytes are copied out before the caller's BIO
// is freed.
QByteArray bioData(BIO *bio)
{
    char *data = nullptr;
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
    // The key comes with its own reference and stays valid after the certificate is freed on
    // return.
    return Pkey(X509_get_pubkey(cert.get()));
}

// Sets SHA-256 for both the OAEP digest and its mask function; both sides must agree on this or
// decryption fails. It has to follow the encrypt or decrypt init call. With a 2048-bit key the
// padding leaves room for 256 - 2 * 32 - 2 = 190 bytes of data.
bool setOaep(EVP_PKEY_CTX *ctx)
{
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0
        && EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

} // namespace

// Ends the process on failure instead of returning an error, so callers may use the bytes as keys,
// salts or nonces without a check. `count` must not be negative.
QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1)
        qFatal("The system's random number generator failed");
    return bytes;
}

// The result is PKCS#8 PEM text without a passphrase, since no cipher is given to the writer;
// encryptPrivateKey is what protects it for storage. Empty on failure.
QByteArray generatePrivateKey()
{
    Pkey key(EVP_RSA_gen(2048));
    if (!key)
        return {};
    Bio bio(BIO_new(BIO_s_mem()));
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
    // The name belongs to the request and is edited in place, so it is not freed here.
    X509_NAME *name = X509_REQ_get_subject_name(req.get());
    const QByteArray cn = userId.toUtf8();
    // Version number 0 means version 1 in this format. Signing comes last because the signature
    // covers the name and the public key. It returns a length, hence the test for 0 or less.
    // OpenSSL refuses a common name of more than 64 characters, so a longer user id ends in the
    // error below.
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

// Compares the public parts only. Unreadable input gives false, and so does a negative result of
// EVP_PKEY_eq, which stands for different key types or an unsupported comparison.
bool certificateMatchesKey(const QByteArray &certificatePem, const QByteArray &privateKeyPem)
{
    auto pub = readCertificateKey(certificatePem);
    auto priv = readPrivateKey(privateKeyPem);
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
    // The call without an output buffer only asks for the size needed, which is 256 bytes for a
    // 2048-bit key; the second call does the work.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !setOaep(ctx.get())
        || EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, data.size()) <= 0)
        return QStringLiteral("RSA encryption failed");
    QByteArray out(int(size), Qt::Uninitialized);
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &size, in, data.size()) <= 0)
        return QStringLiteral("RSA encryption failed");
    out.resize(int(size));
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
    QByteArray out(int(size), Qt::Uninitialized);
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &size, in, data.size()) <= 0)
        return QStringLiteral("RSA decryption failed");
    // The size asked for first is an upper bound. The second call sets the true length, so a
    // 32-byte secret shrinks the buffer from 256 to 32.
    out.resize(int(size));
    return out;
}

// Returns the ciphertext followed by the tag. The nonce is not part of the result: the caller has
// to keep it, and must not use it twice with the same key. `aad` is authenticated but not
// encrypted, and decryption needs the same value.
Result<QByteArray> aesGcmEncrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &plain,
    const QByteArray &aad)
{
    // OpenSSL gets bare pointers and reads fixed lengths from them, so a shorter array would be
    // read past its end.
    if (key.size() != aesKeySize || nonce.size() != gcmNonceSize)
        return QStringLiteral("bad key or nonce size");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    QByteArray out(plain.size() + gcmTagSize, Qt::Uninitialized);
    auto outData = reinterpret_cast<unsigned char *>(out.data());
    if (!ctx
        || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
               reinterpret_cast<const unsigned char *>(key.constData()),
               reinterpret_cast<const unsigned char *>(nonce.constData()))
            != 1)
        return QStringLiteral("AES-GCM set-up failed");
    // A null output pointer marks the input as additional data, which has to be fed in before the
    // plain text.
    if (!aad.isEmpty()
        && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(aad.constData()),
               int(aad.size()))
            != 1)
        return QStringLiteral("AES-GCM failed");
    int total = 0;
    if (EVP_EncryptUpdate(ctx.get(), outData, &len, reinterpret_cast<const unsigned char *>(plain.constData()),
            int(plain.size()))
        != 1)
        return QStringLiteral("AES-GCM failed");
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), outData + total, &len) != 1)
        return QStringLiteral("AES-GCM failed");
    total += len;
    // The tag exists only after the final call. GCM does not pad, so it lands right behind as many
    // bytes as the plain text had.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, gcmTagSize, outData + total) != 1)
        return QStringLiteral("AES-GCM failed");
    out.resize(total + gcmTagSize);
    return out;
}

Result<QByteArray> aesGcmDecrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &cipherWithTag,
    const QByteArray &aad)
{
    // The minimum length keeps cipherSize below from going negative; data of exactly the tag size
    // is an encrypted empty text.
    if (key.size() != aesKeySize || nonce.size() != gcmNonceSize || cipherWithTag.size() < gcmTagSize)
        return QStringLiteral("bad key, nonce or data size");
    const int cipherSize = int(cipherWithTag.size()) - gcmTagSize;
    QByteArray tag = cipherWithTag.right(gcmTagSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // At least one byte is allocated so that an empty text still has a real output buffer; the
    // resize at the end brings it down to 0.
    QByteArray out(qMax(cipherSize, 1), Qt::Uninitialized);
    auto outData = reinterpret_cast<unsigned char *>(out.data());
    if (!ctx
        || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
               reinterpret_cast<const unsigned char *>(key.constData()),
               reinterpret_cast<const unsigned char *>(nonce.constData()))
            != 1)
        return QStringLiteral("AES-GCM set-up failed");
    if (!aad.isEmpty()
        && EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(aad.constData()),
               int(aad.size()))
            != 1)
        return QStringLiteral("AES-GCM failed");
    if (EVP_DecryptUpdate(ctx.get(), outData, &len, reinterpret_cast<const unsigned char *>(cipherWithTag.constData()),
            cipherSize)
        != 1)
        return QStringLiteral("AES-GCM failed");
    int total = len;
    // The tag must be set before the final call, which checks it. Until that succeeds the bytes in
    // `out` are unverified, so on failure they are dropped and only the error is returned.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, gcmTagSize, tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), outData + total, &len) != 1)
        return QStringLiteral("the data was changed or the key is wrong");
    total += len;
    out.resize(total);
    return out;
}

// The same secret, salt and count give the same key. An empty result on failure is caught by the
// key size check in the AES functions.
QByteArray pbkdf2(const QString &secret, const QByteArray &salt, int iterations)
{
    const QByteArray pass = secret.toUtf8();
    QByteArray key(aesKeySize, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(pass.constData(), int(pass.size()), reinterpret_cast<const unsigned char *>(salt.constData()),
            int(salt.size()), iterations, EVP_sha256(), aesKeySize, reinterpret_cast<unsigned char *>(key.data()))
        != 1)
        return {};
    return key;
}

// Exactly 256 words, so each byte value picks one. A removed word would leave the highest index
// out of range and make mnemonics that contain it invalid. The order matters for generating alone,
// as the key is derived from the words themselves.
const QStringList &mnemonicWords()
{
    static const QStringList words = {
        "acorn", "actor", "adult", "agent", "album", "alarm", "alley", "amber", "angle", "ankle",
        "apple", "apron", "arena", "arrow", "atlas", "attic", "award", "bacon", "badge", "bagel",
        "baker", "banjo", "barn", "basil", "basin", "beach", "beard", "berry", "bison", "blade",
        "blossom", "board", "bonus", "boots", "bottle", "brain", "branch", "bread", "brick", "bridge",
        "brush", "bucket", "budget", "buffalo", "butter", "button", "cabin", "cable", "cactus", "camel",
        "candle", "canoe", "canyon", "carbon", "carpet", "carrot", "castle", "cedar", "cello", "chair",
        "chalk", "cherry", "chess", "chimney", "cider", "circle", "citrus", "clock", "cloud", "clover",
        "coast", "cobalt", "coconut", "coffee", "comet", "copper", "coral", "cotton", "cousin", "crane",
        "crater", "crayon", "cricket", "crown", "cubic", "curtain", "cycle", "dancer", "delta", "desert",
        "diamond", "dinner", "doctor", "dolphin", "donkey", "dragon", "drawer", "dream", "eagle", "earth",
        "echo", "elbow", "ember", "engine", "falcon", "feather", "fennel", "ferry", "fiber", "field",
        "finger", "flame", "flute", "forest", "fossil", "fountain", "fox", "frost", "galaxy", "garden",
        "garlic", "ginger", "glacier", "globe", "goose", "grape", "gravel", "guitar", "hammer", "harbor",
        "harvest", "hazel", "helmet", "heron", "honey", "horizon", "hotel", "island", "ivory", "jacket",
        "jaguar", "jelly", "jewel", "jungle", "kettle", "kitten", "ladder", "lagoon", "lantern", "laptop",
        "lemon", "letter", "lily", "lizard", "lobster", "magnet", "mango", "maple", "marble", "meadow",
        "melon", "mirror", "monkey", "moon", "mosaic", "motor", "mountain", "muffin", "museum", "napkin",
        "needle", "nest", "noodle", "nutmeg", "ocean", "olive", "onion", "orange", "orbit", "orchid",
        "otter", "oyster", "paddle", "palace", "panda", "paper", "parrot", "peach", "pebble", "pencil",
        "pepper", "piano", "pillow", "pilot", "planet", "plaza", "pocket", "pony", "potato", "pretzel",
        "puzzle", "quartz", "rabbit", "radar", "radio", "raven", "ribbon", "river", "robin", "rocket",
        "saddle", "salmon", "sandal", "saturn", "scarf", "shadow", "shell", "silver", "sketch", "sleeve",
        "spider", "spoon", "squirrel", "statue", "stone", "sugar", "summit", "sunset", "swan", "table",
        "tablet", "teapot", "tennis", "thunder", "tiger", "timber", "toast", "tomato", "tower", "tractor",
        "tulip", "tunnel", "turtle", "umbrella", "valley", "velvet", "violin", "volcano", "wagon", "walnut",
        "walrus", "window", "winter", "wizard", "yogurt", "zebra"};
    return words;
}

QString generateMnemonic()
{
    const QByteArray random = randomBytes(mnemonicWordCount);
    QStringList words;
    // The cast is needed where char is signed: 0xff would otherwise index at -1. Byte 0x00 gives
    // "acorn" and 0xff gives "zebra", so each word carries 8 random bits.
    for (const char byte : random)
        words.append(mnemonicWords().at(static_cast<unsigned char>(byte)));
    return words.join(QLatin1Char(' '));
}

// Brings typed input to one spelling, lower case with single spaces, so that " Acorn  ZEBRA"
// contributes the same text as "acorn zebra" and leads to the same key. A wrong word count or an
// unlisted word gives an empty string, which callers treat as invalid.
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

// Salt and nonce are fresh on each call, so encrypting the same key twice gives different blobs.
// `iterations` is stored in the blob and has to lie between 1000 and 10000000, or
// decryptPrivateKey will refuse it.
Result<QByteArray> encryptPrivateKey(const QByteArray &privateKeyPem, const QString &mnemonic, int iterations)
{
    const QString normalized = normalizeMnemonic(mnemonic);
    if (normalized.isEmpty())
        return QStringLiteral("not a valid mnemonic");
    const QByteArray salt = randomBytes(16);
    const QByteArray nonce = randomBytes(gcmNonceSize);
    const QByteArray key = pbkdf2(normalized, salt, iterations);
    const auto cipher = aesGcmEncrypt(key, nonce, privateKeyPem, privateKeyAad);
    if (!cipher)
        return cipher.error();
    // Salt, nonce and ciphertext are binary and go into JSON as Base64. decryptPrivateKey looks
    // the fields up by these exact names.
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
    // Broken JSON gives an empty object, and a missing number reads as 0, so both end in the
    // format error below before any costly key derivation.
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
    const auto plain = aesGcmDecrypt(pbkdf2(normalized, salt, iterations), nonce, cipher, privateKeyAad);
    // A wrong mnemonic, altered data and a nonce of the wrong size all end in this one message, as
    // the tag check cannot tell a wrong key from changed data.
    if (!plain)
        return QStringLiteral("the mnemonic does not open the stored private key");
    return *plain;
}

} // namespace Kiv::E2eeCrypto
