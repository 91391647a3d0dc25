/*
 * Computes certificate fingerprints, checks whether a certificate can stand for a user, and makes
 * and checks RSA-PSS signatures with OpenSSL. The functions take PEM bytes, parse them anew on
 * each call and keep nothing, so they need no order of calls. OpenSSL objects sit in unique_ptr
 * and are freed on early returns, while buffers that OpenSSL allocates are freed by hand. sign()
 * and verify() both take their padding from setPss(), which keeps them compatible.
 */
#include "encryption/e2eecertificates.h"

#include <QCryptographicHash>
#include <QObject>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace Kiv::E2eeCertificates {

namespace {

struct BioFree {
    void operator()(BIO *p) const { BIO_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
struct X509Free {
    void operator()(X509 *p) const { X509_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

// Null when the text holds no readable certificate. The BIO refers to the bytes of pem without
// copying them, so it must not outlive them.
Certificate readCertificate(const QByteArray &pem)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The padding comes first, because OpenSSL accepts the salt length only in PSS mode. When
// verifying, the fixed salt length also means that signatures with another one are refused.
bool setPss(EVP_PKEY_CTX *ctx)
{
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0
        && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0
        && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0;
}

} // namespace

QByteArray fingerprint(const QByteArray &certificatePem)
{
    const auto cert = readCertificate(certificatePem);
    if (!cert)
        return {};
    unsigned char *der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, and it has to be released with
    // OPENSSL_free.
    const int size = i2d_X509(cert.get(), &der);
    if (size <= 0)
        return {};
    // fromRawData does not copy, so der may be freed only after the hash is done.
    const QByteArray hash = QCryptographicHash::hash(QByteArray::fromRawData(reinterpret_cast<const char *>(der), size),
        QCryptographicHash::Sha256);
    OPENSSL_free(der);
    return hash.toHex();
}

Result<void> checkUserCertificate(const QByteArray &certificatePem, const QString &userId)
{
    const auto cert = readCertificate(certificatePem);
    if (!cert)
        return QObject::tr("The certificate of %1 cannot be read.").arg(userId);
    const Pkey key(X509_get_pubkey(cert.get()));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return QObject::tr("The certificate of %1 does not hold an RSA key.").arg(userId);
    if (EVP_PKEY_get_bits(key.get()) < minimumRsaBits)
        return QObject::tr("The key in the certificate of %1 is too short (%2 bits).")
            .arg(userId)
            .arg(EVP_PKEY_get_bits(key.get()));
    // Exactly one common name, and it must be the user id: a certificate naming someone else (or
    // no one) could be handed out for any user.
    X509_NAME *subject = X509_get_subject_name(cert.get());
    // The search starts behind the position given: -1 finds the first common name, and searching
    // again from index shows whether there is a second.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0)
        return QObject::tr("The certificate of %1 does not name one user.").arg(userId);
    unsigned char *utf8 = nullptr;
    // The name may be stored in another ASN.1 string type, so it is converted to UTF-8 before it
    // is compared.
    const int size = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (size < 0)
        return QObject::tr("The certificate of %1 does not name one user.").arg(userId);
    // Passing the size keeps a NUL byte inside the name: "anna", NUL, "x" does not pass for
    // "anna". The comparison below is exact, including case.
    const QString commonName = QString::fromUtf8(reinterpret_cast<const char *>(utf8), size);
    OPENSSL_free(utf8);
    if (commonName != userId)
        return QObject::tr("The certificate given for %1 names %2.").arg(userId, commonName);
    return {};
}

Result<QByteArray> sign(const QByteArray &privateKeyPem, const QByteArray &data)
{
    Bio bio(BIO_new_mem_buf(privateKeyPem.constData(), int(privateKeyPem.size())));
    const Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        return QStringLiteral("the private key cannot be read");
    MdCtx ctx(EVP_MD_CTX_new());
    // Belongs to the digest context and is freed with it.
    EVP_PKEY_CTX *pctx = nullptr;
    size_t size = 0;
    const auto in = reinterpret_cast<const unsigned char *>(data.constData());
    // Without an output buffer EVP_DigestSign only reports the space needed; the second call signs
    // and sets size to the true length.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) <= 0 || !setPss(pctx)
        || EVP_DigestSign(ctx.get(), nullptr, &size, in, size_t(data.size())) <= 0)
        return QStringLiteral("signing failed");
    QByteArray signature(qsizetype(size), Qt::Uninitialized);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &size, in, size_t(data.size()))
        <= 0)
        return QStringLiteral("signing failed");
    signature.resize(qsizetype(size));
    return signature;
}

bool verify(const QByteArray &certificatePem, const QByteArray &data, const QByteArray &signature)
{
    const auto cert = readCertificate(certificatePem);
    if (!cert || signature.isEmpty())
        return false;
    const Pkey key(X509_get_pubkey(cert.get()));
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    // The order matters: the null checks come before the key is used, and pctx is valid only after
    // the init call. EVP_DigestVerify may return a negative value on errors, so only 1 counts as a
    // match.
    return key && ctx && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA
        && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) > 0 && setPss(pctx)
        && EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
               size_t(signature.size()), reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()))
        == 1;
}

} // namespace Kiv::E2eeCertificates
