// The OAEP padding check of raw RSA results is only offered by OpenSSL's low-level RSA interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "encryption/pkcs11token.h"

#include "config/configfile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QSettings>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <mutex>
#include <vector>

// Finds certificates on hardware tokens and runs private-key operations there through a PKCS#11
// module loaded at run time. Control goes from a module path to the module's function table, then
// to the slots and their certificates, and finally to one session chosen by certificate
// fingerprint. open() comes first and login() second: login() stores the private key handle,
// without which decrypting and signing return an error. Modules are shared through a registry
// under one mutex, while each session has a mutex for its own operations. Where a token lacks a
// combined mechanism, the padding check or the hashing is done here.
Q_LOGGING_CATEGORY(lcPkcs11, "corvane.sync.pkcs11", QtInfoMsg)

namespace Kiv {

/// A loaded and initialised module. Kept for the life of the process: finalising a module that
/// another thread is about to use again gains nothing and risks much.
class Pkcs11Module {
public:
    CK_FUNCTION_LIST *f = nullptr;
};

namespace {

constexpr const char *defaultProxyModule = "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so";

// Held for the whole of loadModule(), so that two threads asking for one path cannot both load and
// initialise it. registry() may only be used under it.
std::mutex registryMutex;
QHash<QString, std::shared_ptr<Pkcs11Module>> &registry()
{
    static QHash<QString, std::shared_ptr<Pkcs11Module>> modules;
    return modules;
}

QString rvText(CK_RV rv)
{
    return QStringLiteral("PKCS#11 error 0x%1").arg(qulonglong(rv), 0, 16);
}

// Token info fields are padded with blanks and have no terminating zero, so the size is passed in:
// "Card" and 28 blanks give "Card".
QString trimmedField(const unsigned char *field, int size)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(field), size).trimmed();
}

Result<std::shared_ptr<Pkcs11Module>> loadModule(const QString &path)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    if (auto module = registry().value(path))
        return module;
    if (path.isEmpty())
        return QObject::tr("No PKCS#11 module for hardware tokens is configured.");
    void *handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return QObject::tr("The PKCS#11 module %1 cannot be loaded.").arg(path);
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST *functions = nullptr;
    if (!getFunctionList || getFunctionList(&functions) != CKR_OK || !functions) {
        dlclose(handle);
        return QObject::tr("%1 is not a PKCS#11 module.").arg(path);
    }
    // With no mutex callbacks set, this flag announces calls from several threads and lets the
    // module lock with the operating system's own primitives.
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = functions->C_Initialize(&args);
    // The library may have been initialised in this process already, for instance under another
    // spelling of its path, which the registry treats as a separate module.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        dlclose(handle);
        return QObject::tr("The PKCS#11 module %1 cannot be initialised (%2).").arg(path, rvText(rv));
    }
    // The dlopen handle is not kept: a registered library stays loaded until the process ends, as
    // its function pointers require.
    auto module = std::make_shared<Pkcs11Module>();
    module->f = functions;
    registry().insert(path, module);
    qCInfo(lcPkcs11) << "Loaded the PKCS#11 module" << path;
    return module;
}

// Reads one attribute in two calls: a null buffer makes the token report the length, then a buffer
// of that size is filled. An attribute that is missing or not revealed comes back empty.
QByteArray attribute(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE attr = {type, nullptr, 0};
    if (f->C_GetAttributeValue(session, object, &attr, 1) != CKR_OK || attr.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    QByteArray value(int(attr.ulValueLen), Qt::Uninitialized);
    attr.pValue = value.data();
    if (f->C_GetAttributeValue(session, object, &attr, 1) != CKR_OK)
        return {};
    value.truncate(int(attr.ulValueLen));
    return value;
}

// Collects the matching handles 16 at a time: 20 matches arrive as 16, then 4, then 0, which ends
// the loop. A search that cannot begin gives none.
std::vector<CK_OBJECT_HANDLE> findObjects(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ,
    CK_ULONG count)
{
    std::vector<CK_OBJECT_HANDLE> found;
    if (f->C_FindObjectsInit(session, templ, count) != CKR_OK)
        return found;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG got = 0;
    while (f->C_FindObjects(session, batch, 16, &got) == CKR_OK && got > 0)
        found.insert(found.end(), batch, batch + got);
    // A session allows one search at a time, so the next C_FindObjectsInit would fail without
    // this.
    f->C_FindObjectsFinal(session);
    return found;
}

Result<std::vector<CK_SLOT_ID>> slotsWithToken(CK_FUNCTION_LIST *f)
{
    CK_ULONG count = 0;
    CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> found(count);
    if (rv == CKR_OK && count > 0)
        rv = f->C_GetSlotList(CK_TRUE, found.data(), &count);
    if (rv != CKR_OK)
        return QObject::tr("The hardware tokens cannot be listed (%1).").arg(rvText(rv));
    // If a token was pulled out between the two calls, count is now smaller, and the unused zero
    // entries must not pass for slots.
    found.resize(count);
    return found;
}

/// The modulus and public exponent of the certificate's RSA key, big-endian without leading zeros.
std::pair<QByteArray, QByteArray> rsaPublicNumbers(const QByteArray &der)
{
    const auto *in = reinterpret_cast<const unsigned char *>(der.constData());
    X509 *cert = d2i_X509(nullptr, &in, der.size());
    if (!cert)
        return {};
    // The key is borrowed from the certificate, which is therefore freed last. The null BIGNUMs
    // make OpenSSL allocate them, so they are freed here.
    EVP_PKEY *key = X509_get0_pubkey(cert);
    BIGNUM *n = nullptr;
    BIGNUM *e = nullptr;
    std::pair<QByteArray, QByteArray> numbers;
    if (key && EVP_PKEY_get_bn_param(key, "n", &n) == 1 && EVP_PKEY_get_bn_param(key, "e", &e) == 1) {
        numbers.first.resize(BN_num_bytes(n));
        BN_bn2bin(n, reinterpret_cast<unsigned char *>(numbers.first.data()));
        numbers.second.resize(BN_num_bytes(e));
        BN_bn2bin(e, reinterpret_cast<unsigned char *>(numbers.second.data()));
    }
    BN_free(n);
    BN_free(e);
    X509_free(cert);
    return numbers;
}

// Makes a token's modulus comparable with the output of BN_bn2bin. The last byte is kept: 00 00 05
// becomes 05 and a lone 00 stays. An empty array stays empty.
QByteArray stripLeadingZeros(QByteArray number)
{
    int zeros = 0;
    while (zeros < number.size() - 1 && number.at(zeros) == 0)
        ++zeros;
    return number.mid(zeros);
}

} // namespace

// The first source that is not empty wins. A path from the environment or the settings is not
// checked, so a wrong one fails in loadModule() and does not fall back to the proxy.
QString Pkcs11::modulePath()
{
    const QString fromEnvironment = qEnvironmentVariable("VANDRA_PKCS11_MODULE");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    const QString fromSettings = QSettings(ConfigFile().configFile(), QSettings::IniFormat)
                                     .value(QStringLiteral("encryptionTokenModule"))
                                     .toString();
    if (!fromSettings.isEmpty())
        return fromSettings;
    const QString proxy = QString::fromLatin1(defaultProxyModule);
    return QFileInfo::exists(proxy) ? proxy : QString();
}

// Opens and closes a session of its own on each token. A token that cannot be queried or opened is
// skipped, so it does not hide the certificates of the others.
Result<QList<TokenCertificate>> Pkcs11::findCertificates(const QString &modulePath)
{
    const auto module = loadModule(modulePath);
    if (!module)
        return module.error();
    CK_FUNCTION_LIST *f = (*module)->f;
    const auto tokenSlots = slotsWithToken(f);
    if (!tokenSlots)
        return tokenSlots.error();
    QList<TokenCertificate> certificates;
    for (const CK_SLOT_ID slot : *tokenSlots) {
        CK_TOKEN_INFO info = {};
        if (f->C_GetTokenInfo(slot, &info) != CKR_OK)
            continue;
        CK_SESSION_HANDLE session = 0;
        if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
            continue;
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_ATTRIBUTE templ[] = {
            {CKA_CLASS, &certificateClass, sizeof certificateClass},
            {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
        };
        for (const CK_OBJECT_HANDLE object : findObjects(f, session, templ, 2)) {
            TokenCertificate certificate;
            certificate.der = attribute(f, session, object, CKA_VALUE);
            if (certificate.der.isEmpty())
                continue;
            certificate.objectId = attribute(f, session, object, CKA_ID);
            certificate.tokenLabel = trimmedField(info.label, sizeof info.label);
            certificate.tokenSerial = trimmedField(info.serialNumber, sizeof info.serialNumber);
            certificate.slotId = slot;
            certificates.append(certificate);
        }
        f->C_CloseSession(session);
    }
    return certificates;
}

Pkcs11KeySession::~Pkcs11KeySession()
{
    // Closing the last session of the token also ends the login.
    if (_module && _session)
        _module->f->C_CloseSession(_session);
}

// Searches the tokens afresh, so the slot id is current, and takes the first certificate with the
// fingerprint. If its token cannot be opened the result is Failed; another token with the same
// certificate is not tried.
std::pair<std::shared_ptr<Pkcs11KeySession>, Pkcs11KeySession::Outcome>
Pkcs11KeySession::open(const QString &modulePath, const QByteArray &sha256Fingerprint)
{
    const auto module = loadModule(modulePath);
    if (!module)
        return {nullptr, {Status::NotFound, module.error()}};
    const auto certificates = Pkcs11::findCertificates(modulePath);
    if (!certificates)
        return {nullptr, {Status::Failed, certificates.error()}};
    for (const auto &certificate : *certificates) {
        if (certificate.sha256Fingerprint() != sha256Fingerprint.toLower())
            continue;
        std::shared_ptr<Pkcs11KeySession> key(new Pkcs11KeySession);
        key->_module = *module;
        key->_certificate = certificate;
        CK_FUNCTION_LIST *f = key->_module->f;
        CK_TOKEN_INFO info = {};
        CK_RV rv = f->C_GetTokenInfo(certificate.slotId, &info);
        if (rv == CKR_OK)
            rv = f->C_OpenSession(certificate.slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &key->_session);
        if (rv != CKR_OK)
            return {nullptr,
                {Status::Failed, QObject::tr("The hardware token cannot be opened (%1).").arg(rvText(rv))}};
        key->_pinPad = info.flags & CKF_PROTECTED_AUTHENTICATION_PATH;
        return {key, {}};
    }
    return {nullptr,
        {Status::NotFound,
            QObject::tr("No hardware token present holds the end-to-end encryption certificate "
                        "chosen for this account.")}};
}

bool Pkcs11KeySession::hasPinPad() const
{
    return _pinPad;
}

// Asks the token each time, because another session can log in or out for all of them. A failed
// query counts as not logged in. It takes no lock: login() calls it with the non-recursive _mutex
// held, so locking here would deadlock.
bool Pkcs11KeySession::isLoggedIn() const
{
    CK_SESSION_INFO info = {};
    return _module->f->C_GetSessionInfo(_session, &info) == CKR_OK
        && (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
}

// The key search has to follow the login, since tokens hide private objects until then. With a PIN
// pad the PIN passed in is ignored and the token gets a null one.
Pkcs11KeySession::Outcome Pkcs11KeySession::login(const QByteArray &pin)
{
    QMutexLocker locker(&_mutex);
    CK_FUNCTION_LIST *f = _module->f;
    auto pinBytes = reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(pin.constData()));
    const CK_RV rv = isLoggedIn()
        ? CKR_OK
        : f->C_Login(_session, CKU_USER, _pinPad ? nullptr : pinBytes, _pinPad ? 0 : CK_ULONG(pin.size()));
    switch (rv) {
    case CKR_OK:
    // Another session may have logged in after the check above, which serves this session as well.
    case CKR_USER_ALREADY_LOGGED_IN:
        break;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
        return {Status::WrongPin, QObject::tr("The PIN of the hardware token is wrong.")};
    case CKR_PIN_LOCKED:
        return {Status::PinLocked, QObject::tr("The PIN of the hardware token is locked.")};
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
        return {Status::NotFound, QObject::tr("The hardware token was removed.")};
    default:
        return {Status::Failed, QObject::tr("The hardware token refused the login (%1).").arg(rvText(rv))};
    }

    const QByteArray modulus = rsaPublicNumbers(_certificate.der).first;
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    std::vector<CK_ATTRIBUTE> templ = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa}};
    if (!_certificate.objectId.isEmpty())
        templ.push_back(
            {CKA_ID, const_cast<char *>(_certificate.objectId.constData()), CK_ULONG(_certificate.objectId.size())});
    for (const CK_OBJECT_HANDLE object : findObjects(f, _session, templ.data(), CK_ULONG(templ.size()))) {
        // A key that shows its modulus must show the certificate's.
        const QByteArray keyModulus = attribute(f, _session, object, CKA_MODULUS);
        // Tokens may put a zero byte in front of the modulus.
        if (!keyModulus.isEmpty() && stripLeadingZeros(keyModulus) != modulus)
            continue;
        // With neither a modulus nor an id, nothing ties this key to the certificate. With an id
        // alone, the match made by the search template has to do.
        if (keyModulus.isEmpty() && _certificate.objectId.isEmpty())
            continue;
        _privateKey = object;
        return {};
    }
    return {Status::NoPrivateKey, QObject::tr("The hardware token does not hold the private key of the certificate.")};
}

// Tries OAEP on the token, then raw RSA with the padding removed here. The mutex spans
// C_DecryptInit and C_Decrypt, because they form one operation on the session and other calls must
// not come between.
Result<QByteArray> Pkcs11KeySession::decrypt(const QByteArray &data) const
{
    QMutexLocker locker(&_mutex);
    if (!_privateKey)
        return QObject::tr("The hardware token is not logged in.");
    CK_FUNCTION_LIST *f = _module->f;
    auto in = reinterpret_cast<CK_BYTE *>(const_cast<char *>(data.constData()));

    // The label is empty. The software check below passes an empty label too, so both paths accept
    // the same data.
    CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
    CK_RV rv = f->C_DecryptInit(_session, &mechanism, _privateKey);
    // Tokens refuse an unsupported OAEP variant in different ways. These three answers lead to the
    // raw attempt; another error is final.
    const bool raw = rv == CKR_MECHANISM_INVALID || rv == CKR_MECHANISM_PARAM_INVALID || rv == CKR_ARGUMENTS_BAD;
    if (raw) {
        mechanism = {CKM_RSA_X_509, nullptr, 0};
        rv = f->C_DecryptInit(_session, &mechanism, _privateKey);
    }
    if (rv != CKR_OK)
        return QObject::tr("The hardware token cannot decrypt (%1).").arg(rvText(rv));
    // The result is never longer than the input (the modulus size).
    QByteArray out(data.size(), Qt::Uninitialized);
    CK_ULONG outSize = CK_ULONG(out.size());
    rv = f->C_Decrypt(_session, in, CK_ULONG(data.size()), reinterpret_cast<CK_BYTE *>(out.data()), &outSize);
    if (rv != CKR_OK)
        return QObject::tr("The hardware token could not decrypt the key (%1).").arg(rvText(rv));
    out.truncate(int(outSize));
    if (!raw)
        return out;

    // Raw RSA: the encoded message, left-padded to the modulus size, then checked as OAEP here.
    const int size = rsaPublicNumbers(_certificate.der).first.size();
    if (out.size() > size || size == 0)
        return QObject::tr("The hardware token gave a result of the wrong size.");
    // The raw number may come without its leading zero bytes, and an OAEP message starts with one.
    // For a 256-byte modulus and a 255-byte result, one zero is put in front.
    const QByteArray encoded = QByteArray(size - out.size(), '\0') + out;
    QByteArray plain(size, Qt::Uninitialized);
    // Gives the message length, or -1 for wrong padding. A 256-byte modulus leaves at most 256 - 2
    // * 32 - 2 = 190 bytes.
    const int length = RSA_padding_check_PKCS1_OAEP_mgf1(reinterpret_cast<unsigned char *>(plain.data()), size,
        reinterpret_cast<const unsigned char *>(encoded.constData()), size, size, nullptr, 0, EVP_sha256(),
        EVP_sha256());
    if (length < 0)
        return QObject::tr("The data was not encrypted for this hardware token's key.");
    plain.truncate(length);
    return plain;
}

// Ends a signature begun with C_SignInit (initResult is its answer): asks for the size, then signs.
static Result<QByteArray> signInitialised(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, CK_RV initResult,
    QByteArray input)
{
    if (initResult != CKR_OK)
        return QObject::tr("The hardware token cannot sign (%1).").arg(rvText(initResult));
    CK_ULONG size = 0;
    auto in = reinterpret_cast<CK_BYTE *>(input.data());
    // A null buffer only asks for the size and leaves the operation active, so the second C_Sign
    // needs no new C_SignInit.
    CK_RV rv = f->C_Sign(session, in, CK_ULONG(input.size()), nullptr, &size);
    QByteArray signature(int(size), Qt::Uninitialized);
    if (rv == CKR_OK)
        rv = f->C_Sign(session, in, CK_ULONG(input.size()), reinterpret_cast<CK_BYTE *>(signature.data()), &size);
    if (rv != CKR_OK)
        return QObject::tr("The hardware token could not sign (%1).").arg(rvText(rv));
    signature.truncate(int(size));
    return signature;
}

// Either the token hashes or the digest is made here. Both ways give the same signature, since
// this padding has no random part. The mutex is held until signInitialised() returns.
Result<QByteArray> Pkcs11KeySession::sign(const QByteArray &data) const
{
    QMutexLocker locker(&_mutex);
    if (!_privateKey)
        return QObject::tr("The hardware token is not logged in.");
    CK_FUNCTION_LIST *f = _module->f;
    QByteArray input = data;
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = f->C_SignInit(_session, &mechanism, _privateKey);
    if (rv == CKR_MECHANISM_INVALID) {
        // The token signs a DigestInfo it is given: SHA-256's prefix and the digest.
        static const char prefix[] = "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20";
        // The prefix contains a zero byte, so its length is given: 20 less the terminator is 19,
        // plus 32 for the digest makes 51.
        input = QByteArray(prefix, sizeof prefix - 1) + QCryptographicHash::hash(data, QCryptographicHash::Sha256);
        mechanism = {CKM_RSA_PKCS, nullptr, 0};
        rv = f->C_SignInit(_session, &mechanism, _privateKey);
    }
    return signInitialised(f, _session, rv, input);
}

Result<QByteArray> Pkcs11KeySession::signPss(const QByteArray &data) const
{
    QMutexLocker locker(&_mutex);
    if (!_privateKey)
        return QObject::tr("The hardware token is not logged in.");
    CK_FUNCTION_LIST *f = _module->f;
    QByteArray input = data;
    // Both mechanisms below share these parameters, so a verifier cannot tell whether the token or
    // this code did the hashing.
    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss};
    CK_RV rv = f->C_SignInit(_session, &mechanism, _privateKey);
    if (rv == CKR_MECHANISM_INVALID) {
        // Tokens that do not hash themselves sign the SHA-256 digest with the same padding.
        input = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
        mechanism = {CKM_RSA_PKCS_PSS, &pss, sizeof pss};
        rv = f->C_SignInit(_session, &mechanism, _privateKey);
    }
    return signInitialised(f, _session, rv, input);
}

// OpenSSL cannot reach the private key, so it only encodes the part to be signed; sign() signs
// those bytes and the result is put into the request. Needs login() first, and must not hold
// _mutex, which sign() locks.
Result<QByteArray> Pkcs11KeySession::certificateSigningRequest(const QString &userId) const
{
    const auto *in = reinterpret_cast<const unsigned char *>(_certificate.der.constData());
    X509 *cert = d2i_X509(nullptr, &in, _certificate.der.size());
    if (!cert)
        return QObject::tr("The certificate on the hardware token cannot be read.");
    X509_REQ *req = X509_REQ_new();
    X509_ALGOR *algorithm = X509_ALGOR_new();
    unsigned char *tbs = nullptr;
    int tbsSize = -1;
    const QByteArray user = userId.toUtf8();
    // The chain stops at the first failure and leaves tbsSize at -1. Version 0 stands for version
    // 1 in the encoding.
    if (req && algorithm && X509_REQ_set_version(req, 0) == 1
        && X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_UTF8,
               reinterpret_cast<const unsigned char *>(user.constData()), int(user.size()), -1, 0)
            == 1
        && X509_REQ_set_pubkey(req, X509_get0_pubkey(cert)) == 1
        && X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_NULL, nullptr) == 1
        && X509_REQ_set1_signature_algo(req, algorithm) == 1) {
        // Encodes anew, so the signed bytes match the fields just set, not a cached encoding.
        tbsSize = i2d_re_X509_REQ_tbs(req, &tbs);
    }
    X509_free(cert);
    X509_ALGOR_free(algorithm);
    QByteArray pem;
    QString error = QObject::tr("The certificate signing request cannot be made.");
    if (tbsSize > 0) {
        const auto signature = sign(QByteArray(reinterpret_cast<const char *>(tbs), tbsSize));
        if (!signature) {
            error = signature.error();
        } else {
            ASN1_BIT_STRING *bits = ASN1_BIT_STRING_new();
            ASN1_BIT_STRING_set(bits, reinterpret_cast<unsigned char *>(const_cast<char *>(signature->constData())),
                int(signature->size()));
            // Declares that no bits are unused. Otherwise OpenSSL drops trailing zero bits: a
            // signature ending in 0x80 would be written with 7 unused bits, and one ending in 00
            // would lose that byte.
            bits->flags &= ~0x07;
            bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
            // The request owns bits from here on and frees them with itself.
            X509_REQ_set0_signature(req, bits);
            BIO *bio = BIO_new(BIO_s_mem());
            if (PEM_write_bio_X509_REQ(bio, req) == 1) {
                char *data = nullptr;
                const long size = BIO_get_mem_data(bio, &data);
                pem = QByteArray(data, int(size));
            }
            BIO_free(bio);
        }
    }
    OPENSSL_free(tbs);
    X509_REQ_free(req);
    // The error is sign()'s own if the token refused, else the general one.
    if (pem.isEmpty())
        return error;
    return pem;
}

} // namespace Kiv
