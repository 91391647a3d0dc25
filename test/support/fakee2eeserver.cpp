/*
 * Plays the server side of end-to-end encryption in tests: it answers the key, flag, lock and
 * metadata endpoints itself and leaves the file tree to a FakeDav on the same FakeServer. Both
 * sides work on one entry map, so a folder flagged through an endpoint is at once guarded in the
 * tree. That guard is the change check installed at construction, which compares a request's token
 * with the lock held on the parent folder. The usual order for a client is to publish a
 * certificate, flag an empty folder, lock it, change files and store metadata with the token, then
 * unlock.
 */
#include "fakee2eeserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace Kiv::Test {

namespace {
const QString e2eeBase = QStringLiteral("/ocs/v2.php/apps/e2ee/api/v1");

// The BIO keeps ownership of its buffer, so the bytes are copied out here and the result stays
// valid after the caller frees the BIO.
QByteArray bioText(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}
} // namespace

// Relies on the declaration order of the members: _dav takes the address of _server, and _entries
// binds to the map inside _dav, so both must come after what they refer to. The two lambdas
// capture this, so the object has to stay at one address.
FakeE2eeServer::FakeE2eeServer(const QString &user)
    : _user(user)
    , _dav(&_server, user)
    , _entries(_dav.entries())
{
    _dav.setChangeCheck(
        [this](const RecordedRequest &request, const QString &path) { return mayChange(path, request); });

    // The server's own authority that signs the users' certificates.
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *ca = X509_new();
    // X.509 versions count from zero, so 2 means a v3 certificate.
    X509_set_version(ca, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(ca), 1);
    // Validity starts an hour in the past, so a certificate made just now is not rejected as not
    // yet valid over a small clock difference.
    X509_gmtime_adj(X509_getm_notBefore(ca), -3600);
    X509_gmtime_adj(X509_getm_notAfter(ca), 365 * 24 * 3600);
    X509_set_pubkey(ca, key);
    X509_NAME *name = X509_get_subject_name(ca);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Test e2ee authority"),
        -1, -1, 0);
    // Issuer equals subject, which makes the authority self-signed. Signing comes after every
    // field is set, because the signature covers them all.
    X509_set_issuer_name(ca, name);
    X509_sign(ca, key, EVP_sha256());
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    // Key and certificate are kept as PEM text, so no OpenSSL object outlives the constructor;
    // signCsr parses them again for each request.
    _caKey = bioText(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, ca);
    _caCertificate = bioText(bio);
    BIO_free(bio);
    X509_free(ca);
    EVP_PKEY_free(key);

    // The base contains a dot ("v2.php"), so it is escaped to match literally. The pattern demands
    // a slash after the base, so the remainder handleE2ee cuts out starts with "/".
    _server.route("*",
        QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(e2eeBase) + QStringLiteral("/.*$")),
        [this](const RecordedRequest &request) { return handleE2ee(request); });
}

FakeE2eeServer::~FakeE2eeServer() = default;

bool FakeE2eeServer::listen()
{
    return _server.listen();
}

// The "metadata" member is a string that itself holds JSON, hence the two parses. Malformed input
// at either level gives an empty object.
QJsonObject FakeE2eeServer::signedDocument(const QByteArray &metadata)
{
    return QJsonDocument::fromJson(
        QJsonDocument::fromJson(metadata).object().value(QStringLiteral("metadata")).toString().toUtf8())
        .object();
}

// Only the inner document is exchanged; the other members of the outer object keep their values.
// The document is serialized anew, so its bytes can differ from the stored text even when its
// content is equal.
QByteArray FakeE2eeServer::withSignedDocument(const QByteArray &metadata, const QJsonObject &document)
{
    QJsonObject root = QJsonDocument::fromJson(metadata).object();
    root.insert(QStringLiteral("metadata"), QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)));
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

QByteArray FakeE2eeServer::storedBytes() const
{
    QByteArray all;
    // The newline after each value keeps a search from matching across the end of one value and
    // the start of the next.
    for (auto it = _entries.cbegin(); it != _entries.cend(); ++it)
        all += it.key().toUtf8() + '\n' + it->content + '\n';
    for (const auto &value : _certificates)
        all += value + '\n';
    for (const auto &value : _privateKeys)
        all += value + '\n';
    for (const auto &value : _metadata)
        all += value + '\n';
    return all;
}

// The status is used twice, as the reply's status and as "statuscode" in the body. Only 200 is
// reported as "ok".
Reply FakeE2eeServer::ocs(int status, const QJsonObject &data, const QString &message) const
{
    const QJsonObject meta{{QStringLiteral("status"), status == 200 ? QStringLiteral("ok") : QStringLiteral("failure")},
        {QStringLiteral("statuscode"), status}, {QStringLiteral("message"), message}};
    const QJsonObject root{
        {QStringLiteral("ocs"), QJsonObject{{QStringLiteral("meta"), meta}, {QStringLiteral("data"), data}}}};
    return Reply::json(QJsonDocument(root).toJson(QJsonDocument::Compact), status);
}

QByteArray FakeE2eeServer::numericId(const QByteArray &fileId)
{
    return FakeDav::numericId(fileId);
}

QString FakeE2eeServer::pathOfFileId(const QByteArray &fileId) const
{
    for (auto it = _entries.cbegin(); it != _entries.cend(); ++it) {
        if (numericId(it->fileId) == fileId)
            return it.key();
    }
    // An empty string would name the root folder, so a miss returns a path that is not expected in
    // the tree, and the caller's lookup then fails.
    return QStringLiteral("\x01");
}

// On refusal the result is empty and error is set; on success error is left untouched.
QByteArray FakeE2eeServer::signCsr(const QByteArray &csr, const QString &user, QString *error) const
{
    BIO *bio = BIO_new_mem_buf(csr.constData(), int(csr.size()));
    X509_REQ *req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!req) {
        *error = QStringLiteral("not a signing request");
        return {};
    }
    EVP_PKEY *reqKey = X509_REQ_get_pubkey(req);
    // Stays an empty string when the request has no common name, which then fails the comparison
    // with a non-empty user.
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
    QByteArray result;
    // Verifying the request with its own public key proves that the requester holds the matching
    // private key.
    if (!reqKey || X509_REQ_verify(req, reqKey) != 1) {
        *error = QStringLiteral("bad signature");
    } else if (QString::fromUtf8(cn) != user) {
        *error = QStringLiteral("the request names another user");
    } else {
        bio = BIO_new_mem_buf(_caKey.constData(), int(_caKey.size()));
        EVP_PKEY *caKey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        bio = BIO_new_mem_buf(_caCertificate.constData(), int(_caCertificate.size()));
        X509 *ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        X509 *cert = X509_new();
        X509_set_version(cert, 2);
        // The offset keeps these serials apart from the authority's own serial 1: with _counter at
        // 0 the serial is 100.
        ASN1_INTEGER_set(X509_get_serialNumber(cert), _counter + 100);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 365 * 24 * 3600);
        X509_set_subject_name(cert, X509_REQ_get_subject_name(req));
        X509_set_issuer_name(cert, X509_get_subject_name(ca));
        X509_set_pubkey(cert, reqKey);
        X509_sign(cert, caKey, EVP_sha256());
        bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        result = bioText(bio);
        BIO_free(bio);
        X509_free(cert);
        X509_free(ca);
        EVP_PKEY_free(caKey);
    }
    EVP_PKEY_free(reqKey);
    X509_REQ_free(req);
    return result;
}

// A refused request publishes nothing and returns empty. Unlike the POST endpoint, this replaces a
// certificate the user already has.
QByteArray FakeE2eeServer::addOtherUser(const QString &user, const QByteArray &csr)
{
    QString error;
    const QByteArray certificate = signCsr(csr, user, &error);
    if (!certificate.isEmpty())
        _certificates.insert(user, certificate);
    return certificate;
}

Reply FakeE2eeServer::handleE2ee(const RecordedRequest &request)
{
    const QString path = request.path.mid(e2eeBase.size());
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QByteArray token = request.header("e2e-token");
    // The leading slash makes field 0 empty: "/lock/42" gives section "lock" and id "42".
    const QString section = path.section(QLatin1Char('/'), 1, 1);
    const QByteArray id = path.section(QLatin1Char('/'), 2, 2).toUtf8();

    if (path == QLatin1String("/public-keys")) {
        if (request.method == "GET") {
            // The "users" parameter is a JSON array, percent-decoded before parsing. Users without
            // a certificate are left out, and 404 is answered only if none of them has one.
            const QJsonArray users = QJsonDocument::fromJson(
                request.query.queryItemValue(QStringLiteral("users"), QUrl::FullyDecoded).toUtf8())
                                         .array();
            QJsonObject keys;
            for (const auto &user : users) {
                if (_certificates.contains(user.toString()))
                    keys.insert(user.toString(), QString::fromUtf8(_certificates.value(user.toString())));
            }
            if (keys.isEmpty())
                return ocs(404, {}, QStringLiteral("no public key"));
            return ocs(200, {{QStringLiteral("public-keys"), keys}});
        }
        if (request.method == "POST") {
            // An existing certificate is never overwritten here; it has to be deleted first.
            if (_certificates.contains(_user))
                return ocs(409, {}, QStringLiteral("a public key exists"));
            QString error;
            const QByteArray certificate = signCsr(body.value(QStringLiteral("csr")).toString().toUtf8(), _user,
                &error);
            if (certificate.isEmpty())
                return ocs(400, {}, error);
            _certificates.insert(_user, certificate);
            return ocs(200, {{QStringLiteral("public-key"), QString::fromUtf8(certificate)}});
        }
        if (request.method == "DELETE") {
            _certificates.remove(_user);
            return ocs(200);
        }
    }
    if (path == QLatin1String("/private-key")) {
        if (request.method == "GET") {
            if (!_privateKeys.contains(_user))
                return ocs(404);
            return ocs(200, {{QStringLiteral("private-key"), QString::fromUtf8(_privateKeys.value(_user))}});
        }
        if (request.method == "PUT") {
            const QByteArray blob = body.value(QStringLiteral("private-key")).toString().toUtf8();
            if (blob.isEmpty())
                return ocs(400);
            _privateKeys.insert(_user, blob);
            return ocs(200);
        }
        if (request.method == "DELETE") {
            _privateKeys.remove(_user);
            return ocs(200);
        }
    }
    // Everything below acts on a folder. A key request with an unhandled method also lands here
    // and gets 404, as its id is empty. The empty id is refused explicitly because it could
    // otherwise match an entry that has no file id.
    const QString folder = pathOfFileId(id);
    if (id.isEmpty() || !_entries.contains(folder) || !_entries.value(folder).dir)
        return ocs(404, {}, QStringLiteral("no such folder"));
    if (section == QLatin1String("encrypted")) {
        if (request.method == "PUT") {
            // Files already present would have been stored unencrypted, so the flag is only
            // accepted on an empty folder.
            if (!children(folder).isEmpty())
                return ocs(403, {}, QStringLiteral("the folder is not empty"));
            _entries[folder].encrypted = true;
            return ocs(200);
        }
        if (request.method == "DELETE") {
            if (_metadata.contains(id))
                return ocs(403, {}, QStringLiteral("the folder has metadata"));
            _entries[folder].encrypted = false;
            return ocs(200);
        }
    }
    if (section == QLatin1String("lock")) {
        if (request.method == "POST") {
            // A held lock is refused even to its holder; there is no renewal.
            if (_locks.contains(id))
                return ocs(423, {}, QStringLiteral("locked"));
            // With _counter at 0 the token is "tok00000001ocx".
            const QByteArray newToken = "tok" + newId();
            _locks.insert(id, newToken);
            return ocs(200, {{QStringLiteral("e2e-token"), QString::fromUtf8(newToken)}});
        }
        if (request.method == "DELETE") {
            // Without a lock the lookup yields an empty value, which would equal a missing token,
            // so an empty token is refused separately.
            if (_locks.value(id) != token || token.isEmpty())
                return ocs(403, {}, QStringLiteral("wrong token"));
            _locks.remove(id);
            return ocs(200);
        }
    }
    if (section == QLatin1String("metadata")) {
        if (request.method == "GET") {
            if (!_metadata.contains(id))
                return ocs(404);
            return ocs(200, {{QStringLiteral("metadata"), QString::fromUtf8(_metadata.value(id))}});
        }
        if (request.method == "PUT") {
            if (!_entries.value(folder).encrypted)
                return ocs(403, {}, QStringLiteral("the folder is not encrypted"));
            if (token.isEmpty() || _locks.value(id) != token)
                return ocs(403, {}, QStringLiteral("the folder is not locked with this token"));
            // Checked after flag and lock, so the scripted failure only reaches a request that
            // would otherwise have been stored.
            if (_metadataStoreFailure != 0)
                return ocs(_metadataStoreFailure, {}, QStringLiteral("storing failed"));
            _metadata.insert(id, body.value(QStringLiteral("metadata")).toString().toUtf8());
            // Metadata is not part of the tree, so new ETags are what lets a client notice the
            // change.
            _dav.touch(folder);
            return ocs(200);
        }
    }
    return ocs(400, {}, QStringLiteral("unknown request"));
}

// Only the direct parent counts: "a/b/c.txt" is checked against "a/b", and "c.txt" against the
// root "". A flag on "a" alone does not guard "a/b/c.txt", and changing the encrypted folder
// itself is decided by its own parent. An unknown parent reads as a default entry, not encrypted,
// so the change is allowed.
bool FakeE2eeServer::mayChange(const QString &path, const RecordedRequest &request) const
{
    const QString parent = path.contains(QLatin1Char('/')) ? path.left(path.lastIndexOf(QLatin1Char('/'))) : QString();
    const Entry entry = _entries.value(parent);
    if (!entry.encrypted)
        return true;
    const QByteArray token = request.header("e2e-token");
    return !token.isEmpty() && _locks.value(numericId(entry.fileId)) == token;
}

} // namespace Kiv::Test
