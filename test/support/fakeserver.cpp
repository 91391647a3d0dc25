/*
 * Runs a scripted HTTP/1.1 server inside the test's own event loop and makes the certificate for
 * its TLS mode. Bytes from a socket gather in a buffer kept for that connection; readFrom takes
 * one request from it, respond picks the route and records the request, sendReply writes the head,
 * and writeNextPiece sends the body and then returns to readFrom for a request already waiting.
 * The connection's busy flag keeps this to one request at a time. No threads are used, so a
 * handler that blocks, as forwardRequest does, holds up the other connections too.
 */
#include "fakeserver.h"

#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace Kiv::Test {

// Only the argument is lowered, because parseRequest stores the names in lower case already. The
// first of several equal names wins. An absent header and an empty one both give an empty value;
// hasHeader tells them apart.
QByteArray RecordedRequest::header(const QByteArray &name) const
{
    const QByteArray lower = name.toLower();
    for (const auto &h : headers) {
        if (h.first == lower)
            return h.second;
    }
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    const QByteArray lower = name.toLower();
    return std::any_of(headers.cbegin(), headers.cend(), [&](const auto &h) { return h.first == lower; });
}

// Appends without replacing, so one name can be sent several times. Returning the reply itself
// lets calls be chained.
Reply &Reply::header(const QByteArray &name, const QByteArray &value)
{
    headers.append({name, value});
    return *this;
}

Reply Reply::text(int status, const QByteArray &body)
{
    Reply r;
    r.status = status;
    r.body = body;
    r.header("Content-Type", "text/plain; charset=utf-8");
    return r;
}

Reply Reply::json(const QByteArray &body, int status)
{
    Reply r;
    r.status = status;
    r.body = body;
    r.header("Content-Type", "application/json; charset=utf-8");
    return r;
}

Reply Reply::xml(const QByteArray &body, int status)
{
    Reply r;
    r.status = status;
    r.body = body;
    r.header("Content-Type", "application/xml; charset=utf-8");
    return r;
}

Reply Reply::redirect(const QUrl &location, int status)
{
    Reply r;
    r.status = status;
    r.header("Location", location.toEncoded());
    return r;
}

Reply Reply::stall()
{
    Reply r;
    r.behaviour = Behaviour::Stall;
    return r;
}

Reply Reply::drop()
{
    Reply r;
    r.behaviour = Behaviour::Drop;
    return r;
}

// State of one accepted socket. The readyRead and bytesWritten lambdas share its ownership, so it
// is freed when the socket is deleted and its signal connections go with it. Timers hold only a
// raw pointer to it and must check a QPointer to the socket before they touch it.
struct FakeServer::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    bool busy = false; // a reply is being prepared or written; later requests wait
    bool closeAfterReply = false;
    QByteArray pendingBody;
    qsizetype pendingOffset = 0;
    int pieceSize = 0;
    int pieceIntervalMs = 0;
    bool pieceScheduled = false;
    bool headOnly = false; // a HEAD request: headers as for GET, no body
};

FakeServer::FakeServer(QObject *parent)
    : QObject(parent)
{
    // Lets the argument of requestReceived travel through queued connections and be stored by a
    // QSignalSpy.
    qRegisterMetaType<Kiv::Test::RecordedRequest>();
}

FakeServer::~FakeServer() = default;

bool FakeServer::listen(bool tls)
{
    _tls = tls;
    if (tls) {
        // A certificate given to setCertificate before this call is kept; one is made only when
        // there is none yet.
        if (_certificate.isNull() && !makeTestCertificate(&_certificate, &_key))
            return false;
        auto server = new QSslServer(this);
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(_certificate);
        config.setPrivateKey(_key);
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        server->setSslConfiguration(config);
        connect(server, &QSslServer::startedEncryptionHandshake, this, [this] { ++_handshakeCount; });
        _server = server;
    } else {
        _server = new QTcpServer(this);
    }
    // QSslServer queues a connection here only after its handshake succeeded, so _connectionCount
    // leaves out failed handshakes while _handshakeCount includes them.
    connect(_server, &QTcpServer::pendingConnectionAvailable, this, &FakeServer::onNewConnection);
    // Port 0 lets the system choose a free port, so port() and url() are useful only after this
    // call.
    return _server->listen(QHostAddress::LocalHost, 0);
}

void FakeServer::setCertificate(const QSslCertificate &certificate, const QSslKey &key)
{
    _certificate = certificate;
    _key = key;
    // The cast gives null before listen() and for a plain TCP server; then the pair is only
    // stored. A running TLS server gets a changed copy of its configuration, which leaves
    // connections already open as they are.
    if (auto *server = qobject_cast<QSslServer *>(_server)) {
        QSslConfiguration config = server->sslConfiguration();
        config.setLocalCertificate(certificate);
        config.setPrivateKey(key);
        server->setSslConfiguration(config);
    }
}

quint16 FakeServer::port() const
{
    return _server ? _server->serverPort() : 0;
}

QUrl FakeServer::url(const QString &path) const
{
    QUrl url;
    url.setScheme(_tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    if (!path.isEmpty())
        url.setPath(path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path);
    return url;
}

void FakeServer::route(const QByteArray &method, const QString &path, const Reply &reply)
{
    // Naming Handler explicitly selects the overload that takes a function. The lambda holds its
    // own copy of the reply, so the caller's object may change or go away afterwards.
    route(method, path, Handler([reply](const RecordedRequest &) { return reply; }));
}

void FakeServer::route(const QByteArray &method, const QString &path, const Handler &handler)
{
    const QString normalized = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    // Escaping and anchoring turn the text into an exact match: "a.txt" becomes "/a.txt" and
    // matches neither "/aXtxt" nor "/a.txt/b".
    route(method, QRegularExpression(QRegularExpression::anchoredPattern(QRegularExpression::escape(normalized))),
        handler);
}

void FakeServer::route(const QByteArray &method, const QRegularExpression &pattern, const Reply &reply)
{
    route(method, pattern, Handler([reply](const RecordedRequest &) { return reply; }));
}

void FakeServer::route(const QByteArray &method, const QRegularExpression &pattern, const Handler &handler)
{
    // respond takes the first route that matches, so putting the new one in front lets it override
    // older ones.
    _routes.prepend(Route{method, pattern, handler});
}

void FakeServer::clearRoutes()
{
    _routes.clear();
}

QList<RecordedRequest> FakeServer::requests(const QByteArray &method, const QString &path) const
{
    QList<RecordedRequest> found;
    for (const auto &request : _requests) {
        // Compares exactly: the path needs its leading slash and its decoded form, and "*" is no
        // wildcard here, unlike in route().
        if (request.method == method && request.path == path)
            found.append(request);
    }
    return found;
}

void FakeServer::onNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket *socket = _server->nextPendingConnection()) {
        ++_connectionCount;
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, connection] { readFrom(connection.get()); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, connection] { writeNextPiece(connection.get()); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes that came in before readyRead was connected raise no new signal, so they are read
        // now.
        readFrom(connection.get());
    }
}

namespace {

// Parses one complete request from the front of the buffer; returns false when more bytes are needed.
bool parseRequest(QByteArray &buffer, RecordedRequest *request, bool *keepAlive)
{
    // The buffer stays untouched until a whole request is there. An incomplete one is parsed again
    // from its start when more bytes arrive.
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() < 3)
        return false;

    RecordedRequest parsed;
    parsed.method = requestLine.at(0);
    // The target "/a%20b?x=1" gives the path "/a b" and a query with x=1, so routes are matched
    // against decoded text.
    const QUrl target = QUrl::fromEncoded(requestLine.at(1));
    parsed.path = target.path(QUrl::FullyDecoded);
    parsed.query = QUrlQuery(target);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            parsed.headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }

    qsizetype consumed = headerEnd + 4;
    if (parsed.header("transfer-encoding").toLower() == "chunked") {
        QByteArray body;
        qsizetype pos = consumed;
        for (;;) {
            const qsizetype lineEnd = buffer.indexOf("\r\n", pos);
            if (lineEnd < 0)
                return false;
            bool ok = false;
            // The size is hexadecimal and may be followed by an extension after a semicolon:
            // "1a;x=1" gives 26.
            const qsizetype size = buffer.mid(pos, lineEnd - pos).split(';').first().trimmed().toLongLong(&ok, 16);
            if (!ok)
                return false;
            pos = lineEnd + 2;
            // A chunk of size 0 ends the body. For "5\r\nhello\r\n0\r\n\r\n", the first chunk
            // moves pos from 0 to 3 and then to 10, the zero line moves it to 13, and the empty
            // line after it to 15, the full length.
            if (size == 0) {
                const qsizetype trailerEnd = buffer.indexOf("\r\n", pos);
                if (trailerEnd < 0)
                    return false;
                pos = trailerEnd + 2;
                break;
            }
            // The two extra bytes are the line break that follows the chunk data; it must have
            // arrived too before pos can step over it.
            if (buffer.size() < pos + size + 2)
                return false;
            body += buffer.mid(pos, size);
            pos += size + 2;
        }
        parsed.body = body;
        consumed = pos;
    } else {
        // Without the header the value is empty and converts to 0, so the request has no body and
        // ends at the blank line.
        const qsizetype length = parsed.header("content-length").toLongLong();
        if (buffer.size() < consumed + length)
            return false;
        parsed.body = buffer.mid(consumed, length);
        consumed += length;
    }

    *keepAlive = parsed.header("connection").toLower() != "close" && requestLine.at(2) != "HTTP/1.0";
    // Removes only this request; the start of a following one stays in the buffer for the next
    // call.
    buffer.remove(0, consumed);
    *request = parsed;
    return true;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 207:
        return "Multi-Status";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 407:
        return "Proxy Authentication Required";
    case 409:
        return "Conflict";
    case 412:
        return "Precondition Failed";
    case 423:
        return "Locked";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    case 507:
        return "Insufficient Storage";
    // Clients go by the number, so a code without an entry, such as the 502 of forwardRequest, is
    // sent with a filler phrase.
    default:
        return "Status";
    }
}

} // namespace

void FakeServer::readFrom(Connection *connection)
{
    if (!connection->socket)
        return;
    // Reading comes before the busy check, so bytes that arrive during a reply are kept in the
    // buffer until writeNextPiece asks for them.
    connection->buffer += connection->socket->readAll();
    if (connection->busy)
        return;
    RecordedRequest request;
    bool keepAlive = true;
    if (!parseRequest(connection->buffer, &request, &keepAlive))
        return;
    // Set before respond runs and cleared by writeNextPiece once the reply is out. Until then no
    // second request of this connection is parsed, so replies keep the order of the requests.
    connection->busy = true;
    connection->closeAfterReply = !keepAlive;
    respond(connection, request);
}

void FakeServer::respond(Connection *connection, const RecordedRequest &received)
{
    // A copy, because the captures of the matching route are added before the handler sees the
    // request.
    RecordedRequest request = received;
    Reply reply = Reply::text(404, "no route");
    for (const auto &route : std::as_const(_routes)) {
        if (route.method != "*" && route.method != request.method)
            continue;
        const auto match = route.pattern.match(request.path);
        if (match.hasMatch()) {
            request.match = match;
            reply = route.handler(request);
            break;
        }
    }
    // Recorded after the handler has returned and before any of the reply is sent, also for
    // requests that stall or are dropped. The reply is already chosen, so a route added in a slot
    // of requestReceived counts from the next request on.
    _requests.append(request);
    connection->headOnly = request.method == "HEAD";
    emit requestReceived(request);

    switch (reply.behaviour) {
    case Reply::Behaviour::Stall:
        // busy stays set, so whatever the client sends later is buffered and not answered.
        return;
    case Reply::Behaviour::Drop:
        if (connection->socket)
            connection->socket->abort();
        return;
    case Reply::Behaviour::Respond:
        break;
    }
    if (reply.delayMs > 0) {
        // The client may hang up during the delay, which frees the connection state. The guard is
        // therefore tested before the raw pointer is used.
        QPointer<QTcpSocket> socket = connection->socket;
        QTimer::singleShot(reply.delayMs, this, [this, connection, socket, reply] {
            if (socket)
                sendReply(connection, reply);
        });
    } else {
        sendReply(connection, reply);
    }
}

void FakeServer::sendReply(Connection *connection, const Reply &reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    bool hasLength = false;
    for (const auto &h : reply.headers) {
        head += h.first + ": " + h.second + "\r\n";
        // A length set by the script is left alone, so it can promise more than the body holds.
        // Otherwise the real size is added below, for HEAD too, where the body itself is held
        // back.
        hasLength = hasLength || h.first.toLower() == "content-length";
    }
    if (!hasLength)
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    if (reply.closeAfterBody)
        connection->closeAfterReply = true;
    if (connection->closeAfterReply)
        head += "Connection: close\r\n";
    head += "\r\n";

    connection->pieceSize = reply.pieceSize > 0 ? reply.pieceSize : 1 << 20;
    // An interval of -1 means no timer: the body goes out in blocks of 1 MiB, each as soon as the
    // socket has drained the one before. A body of 2.5 MiB takes three blocks.
    connection->pieceIntervalMs = reply.pieceSize > 0 ? reply.pieceIntervalMs : -1;
    connection->pendingBody = connection->headOnly ? QByteArray() : reply.body;
    connection->pendingOffset = 0;
    connection->socket->write(head);
    // While the head is still queued in the socket this returns at once, and the bytesWritten
    // signal calls it again. An empty body gets no write of its own, so the same signal also
    // completes the reply.
    writeNextPiece(connection);
}

void FakeServer::writeNextPiece(Connection *connection)
{
    // bytesWritten can also fire when no reply is under way; busy tells the two apart.
    if (!connection->busy || !connection->socket)
        return;
    // Wait until the socket drained what it holds, so pieces really arrive apart.
    if (connection->socket->bytesToWrite() > 0)
        return;
    if (connection->pendingOffset < connection->pendingBody.size()) {
        // The piece written last has drained, but its interval is still running; the timer will
        // make the next call.
        if (connection->pieceScheduled)
            return;
        // mid() stops at the end of the body, so 10 bytes with a piece size of 4 go out as 4, 4
        // and 2.
        const QByteArray piece = connection->pendingBody.mid(connection->pendingOffset, connection->pieceSize);
        connection->pendingOffset += piece.size();
        connection->socket->write(piece);
        if (connection->pieceIntervalMs >= 0) {
            // Scripted pieces go out on a timer so that the client sees them arrive apart.
            connection->pieceScheduled = true;
            QPointer<QTcpSocket> socket = connection->socket;
            QTimer::singleShot(connection->pieceIntervalMs, this, [this, connection, socket] {
                if (!socket)
                    return;
                connection->pieceScheduled = false;
                writeNextPiece(connection);
            });
        }
        return;
    }
    // Reached when the whole body has been handed over and the socket has drained. busy must be
    // cleared before readFrom runs again, or that call would only buffer.
    connection->busy = false;
    connection->pendingBody.clear();
    if (connection->closeAfterReply) {
        connection->socket->disconnectFromHost();
        return;
    }
    // Requests that arrived while this one was answered.
    QPointer<QTcpSocket> socket = connection->socket;
    // Going through the event loop keeps a series of waiting requests from nesting readFrom and
    // writeNextPiece ever deeper.
    QTimer::singleShot(0, this, [this, connection, socket] {
        if (socket)
            readFrom(connection);
    });
}

bool makeTestCertificate(QSslCertificate *certificate, QSslKey *key)
{
    EVP_PKEY *pkey = EVP_EC_gen("P-256");
    if (!pkey)
        return false;
    X509 *x509 = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    // Valid from an hour ago, which tolerates a small clock difference, until seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), 7 * 24 * 3600);
    X509_set_pubkey(x509, pkey);
    X509_NAME *name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1,
        0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Test server"), -1, -1,
        0);
    // Subject and issuer are the same name, as a self-signed certificate needs.
    X509_set_issuer_name(x509, name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is its own issuer here too. The "hash" extension is computed from the
    // subject's public key, so the key must have been set before this point.
    X509V3_set_ctx(&ctx, x509, x509, nullptr, nullptr, 0);
    const std::pair<int, const char *> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
        {NID_subject_key_identifier, "hash"},
        {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
    };
    for (const auto &[nid, value] : extensions) {
        if (X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
            X509_add_ext(x509, extension, -1);
            X509_EXTENSION_free(extension);
        }
    }
    // The signature covers all the fields, so signing comes after the last extension.
    bool ok = X509_sign(x509, pkey, EVP_sha256()) > 0;

    // PEM text in memory carries both objects over from OpenSSL to the Qt classes.
    if (ok) {
        BIO *certBio = BIO_new(BIO_s_mem());
        BIO *keyBio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(certBio, x509);
        PEM_write_bio_PrivateKey(keyBio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        char *data = nullptr;
        // The data pointer belongs to the BIO. QByteArray copies the bytes, so the BIOs can be
        // freed afterwards.
        long size = BIO_get_mem_data(certBio, &data);
        *certificate = QSslCertificate(QByteArray(data, size), QSsl::Pem);
        size = BIO_get_mem_data(keyBio, &data);
        *key = QSslKey(QByteArray(data, size), QSsl::Ec, QSsl::Pem);
        BIO_free(certBio);
        BIO_free(keyBio);
        ok = !certificate->isNull() && !key->isNull();
    }
    X509_free(x509);
    EVP_PKEY_free(pkey);
    return ok;
}

Reply forwardRequest(const QUrl &server, const RecordedRequest &request)
{
    QTcpSocket socket;
    // The URL must name its port: QUrl::port() returns -1 without one, and no default is filled
    // in.
    socket.connectToHost(server.host(), quint16(server.port()));
    if (!socket.waitForConnected(5000))
        return Reply::text(502, "proxy: no connection");
    // With only path and query set, the encoded form is what a request line needs, such as
    // "/a%20b?x=1".
    QUrl target;
    target.setPath(request.path);
    target.setQuery(request.query);
    // HTTP/1.0: the answer is neither chunked nor kept alive, it ends where the connection does.
    QByteArray head = request.method + ' ' + target.toEncoded() + " HTTP/1.0\r\n";
    head += "Host: " + server.host().toLatin1() + ':' + QByteArray::number(server.port()) + "\r\n";
    for (const auto &h : request.headers) {
        // Host and length are written anew, the connection headers concern only the client's own
        // connection, and "expect" goes because the body is sent without waiting for a go-ahead.
        if (h.first != "host" && h.first != "connection" && h.first != "content-length" && h.first != "expect"
            && h.first != "keep-alive")
            head += h.first + ": " + h.second + "\r\n";
    }
    head += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n\r\n";
    socket.write(head + request.body);
    QByteArray answer;
    // Ends when the server closes the connection or sends nothing for 30 seconds; the read after
    // the loop collects what is left.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000))
        answer += socket.readAll();
    answer += socket.readAll();
    const int end = answer.indexOf("\r\n\r\n");
    if (end < 0)
        return Reply::text(502, "proxy: no answer");
    const QList<QByteArray> lines = answer.left(end).split('\n');
    Reply reply;
    reply.status = lines.first().split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed().toLower();
        // These headers describe how the answer was framed on this connection. sendReply works out
        // the length and the closing again for the client.
        if (colon > 0 && name != "content-length" && name != "connection" && name != "keep-alive"
            && name != "transfer-encoding")
            reply.header(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
    reply.body = answer.mid(end + 4);
    return reply;
}

} // namespace Kiv::Test
