/*
 * Makes certificates, their key and PKCS#12 bundles in memory with OpenSSL and hands them out as
 * Qt types. CertificateFields describes one certificate, and CertificateMaker signs each with the
 * single key it holds, so a chain must come from one maker. Objects cross between the two
 * libraries as DER or PEM bytes. pkcs12Bundle() takes a certificate and the matching key(), and
 * does not need the maker itself.
 */
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSslCertificate>
#include <QSslKey>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace Kiv::Test {

/// Builds X.509 certificates with chosen names and dates (libcrypto), for certificate views.
struct CertificateFields {
    CertificateFields(QByteArray cn, QByteArray o = {}, QByteArray ou = {}, QByteArray c = {})
        : commonName(std::move(cn))
        , organization(std::move(o))
        , unit(std::move(ou))
        , country(std::move(c))
    {
    }

    QByteArray commonName;
    QByteArray organization;
    QByteArray unit;
    QByteArray country;
    // Starts a day back so that the certificate is already valid when a test uses it.
    QDateTime notBefore = QDateTime::currentDateTimeUtc().addDays(-1);
    QDateTime notAfter = QDateTime::currentDateTimeUtc().addDays(30);
    QByteArray subjectAltNames; // OpenSSL form, e.g. "DNS:a.example,DNS:b.example"
    long serial = 1;
    bool ca = false; // may issue certificates
};

class CertificateMaker {
public:
    // Generates a new P-256 key, so two makers never sign for each other; the deleter frees it
    // with the maker.
    CertificateMaker()
        : _key(EVP_EC_gen("P-256"), EVP_PKEY_free)
    {
    }

    /// Self-signed when issuer is null, else signed by issuer (made by this maker: one key for all).
    QSslCertificate make(const CertificateFields &fields, const QSslCertificate *issuer = nullptr) const
    {
        X509 *x509 = X509_new();
        // Version numbers count from zero: 2 means X.509 v3, which the extensions below require.
        X509_set_version(x509, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x509), fields.serial);
        ASN1_TIME_set(X509_getm_notBefore(x509), static_cast<time_t>(fields.notBefore.toSecsSinceEpoch()));
        ASN1_TIME_set(X509_getm_notAfter(x509), static_cast<time_t>(fields.notAfter.toSecsSinceEpoch()));
        X509_set_pubkey(x509, _key.get());
        X509_NAME *name = X509_get_subject_name(x509);
        // The order of these calls is the order of the entries in the subject.
        addEntry(name, "CN", fields.commonName);
        addEntry(name, "O", fields.organization);
        addEntry(name, "OU", fields.unit);
        addEntry(name, "C", fields.country);

        X509 *issuerX509 = nullptr;
        if (issuer) {
            const QByteArray der = issuer->toDer();
            const unsigned char *data = reinterpret_cast<const unsigned char *>(der.constData());
            // d2i_X509 moves the pointer it is given past the parsed bytes, hence the separate
            // variable. The result is a new object that this function frees at the end.
            issuerX509 = d2i_X509(nullptr, &data, der.size());
            X509_set_issuer_name(x509, X509_get_subject_name(issuerX509));
        } else {
            // The same name as subject and issuer marks the certificate as self-signed.
            X509_set_issuer_name(x509, name);
        }
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // Tells the extension code who issues and who is certified; for a self-signed certificate
        // both are x509.
        X509V3_set_ctx(&ctx, issuerX509 ? issuerX509 : x509, x509, nullptr, nullptr, 0);
        // X509_add_ext stores a copy, so the extension is freed here. A value OpenSSL cannot parse
        // adds no extension.
        const auto addExtension = [&ctx, x509](int nid, const char *value) {
            if (X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
                X509_add_ext(x509, extension, -1);
                X509_EXTENSION_free(extension);
            }
        };
        if (!fields.subjectAltNames.isEmpty())
            addExtension(NID_subject_alt_name, fields.subjectAltNames.constData());
        if (fields.ca) {
            addExtension(NID_basic_constraints, "critical,CA:TRUE");
            addExtension(NID_key_usage, "critical,keyCertSign,cRLSign");
        }
        // The signature covers all fields and extensions, so it must come after the last change.
        // The maker's key is the issuer's key too, which is why it also fits a certificate with an
        // issuer.
        X509_sign(x509, _key.get(), EVP_sha256());

        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, x509);
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        // The BIO owns the bytes data points to; QByteArray copies them before BIO_free.
        QSslCertificate certificate(QByteArray(data, size), QSsl::Pem);
        BIO_free(bio);
        X509_free(x509);
        if (issuerX509)
            X509_free(issuerX509);
        return certificate;
    }

    /// The private key of every certificate this maker made.
    QSslKey key() const
    {
        BIO *bio = BIO_new(BIO_s_mem());
        // No cipher is given, so the PEM is unencrypted and QSslKey needs no passphrase.
        PEM_write_bio_PrivateKey(bio, _key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        QSslKey result(QByteArray(data, size), QSsl::Ec, QSsl::Pem);
        BIO_free(bio);
        return result;
    }

private:
    static void addEntry(X509_NAME *name, const char *field, const QByteArray &value)
    {
        // An empty value leaves the field out of the name. The first -1 takes the length up to the
        // terminating null; the last two arguments append the entry as a component of its own.
        if (!value.isEmpty())
            X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                reinterpret_cast<const unsigned char *>(value.constData()), -1, -1, 0);
    }

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> _key;
};

/// A PKCS#12 bundle of a certificate and its private key, as a user imports a client certificate.
inline QByteArray pkcs12Bundle(const QSslCertificate &certificate, const QSslKey &key, const QByteArray &password)
{
    const QByteArray certificatePem = certificate.toPem();
    const QByteArray keyPem = key.toPem();
    // The memory BIO reads the array in place without copying, so certificatePem and keyPem must
    // live until the BIOs are freed.
    BIO *certificateBio = BIO_new_mem_buf(certificatePem.constData(), static_cast<int>(certificatePem.size()));
    BIO *keyBio = BIO_new_mem_buf(keyPem.constData(), static_cast<int>(keyPem.size()));
    X509 *x509 = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    QByteArray bundle;
    // The zeros select OpenSSL's default algorithms and iteration counts. If parsing or creation
    // fails, the bundle stays empty.
    if (PKCS12 *p12 = x509 && pkey ? PKCS12_create(password.constData(), "client", pkey, x509, nullptr, 0, 0, 0, 0, 0)
                                   : nullptr) {
        BIO *out = BIO_new(BIO_s_mem());
        i2d_PKCS12_bio(out, p12);
        char *data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        bundle = QByteArray(data, size);
        BIO_free(out);
        PKCS12_free(p12);
    }
    // OpenSSL's free functions accept null, so this also runs after a failed parse.
    EVP_PKEY_free(pkey);
    X509_free(x509);
    BIO_free(keyBio);
    BIO_free(certificateBio);
    return bundle;
}

} // namespace Kiv::Test
