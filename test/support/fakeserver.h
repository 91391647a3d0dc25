#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace Kiv::Test {

/// One request as the server received it. Header names are kept in lower case.
struct RecordedRequest {
    QByteArray method;
    QString path; // decoded, without the query
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QRegularExpressionMatch match; // captures of the route's pattern

    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

/// What the server answers.
struct Reply {
    enum class Behaviour {
        Respond,
        Stall, // read the request, never answer, keep the connection open
        Drop, // close the connection without answering
    };

    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int delayMs = 0; // wait before answering
    int pieceSize = 0; // when set, the body goes out in pieces of this size...
    int pieceIntervalMs = 5; // ...one every this many milliseconds
    Behaviour behaviour = Behaviour::Respond;
    /// Closes the connection once the body is out; with a larger "Content-Length" header the reply
    /// is cut off.
    bool closeAfterBody = false;

    Reply &header(const QByteArray &name, const QByteArray &value);
    static Reply text(int status, const QByteArray &body = {});
    static Reply json(const QByteArray &body, int status = 200);
    static Reply xml(const QByteArray &body, int status = 207);
    static Reply redirect(const QUrl &location, int status = 302);
    static Reply stall();
    static Reply drop();
};

/// HTTP/1.1 server on 127.0.0.1 with scripted routes, for tests. It records every request.
/// Routes match the method ("*" for any) and the path; the route added last wins, so a test can
/// script a different answer for the next request. Unmatched requests get 404.
class FakeServer : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<Reply(const RecordedRequest &)>;

    explicit FakeServer(QObject *parent = nullptr);
    ~FakeServer() override;

    /// Listens on 127.0.0.1 on a free port; with tls, speaks HTTPS with a certificate made now.
    bool listen(bool tls = false);
    quint16 port() const;
    bool isTls() const { return _tls; }
    /// Base URL ("http://127.0.0.1:<port>") with the path appended.
    QUrl url(const QString &path = {}) const;
    /// The self-signed certificate of the TLS server (for 127.0.0.1 and localhost).
    QSslCertificate certificate() const { return _certificate; }
    /// Shows this certificate instead, from the next connection on (before listen(true): from the first).
    void setCertificate(const QSslCertificate &certificate, const QSslKey &key);

    void route(const QByteArray &method, const QString &path, const Reply &reply);
    void route(const QByteArray &method, const QString &path, const Handler &handler);
    void route(const QByteArray &method, const QRegularExpression &pattern, const Reply &reply);
    void route(const QByteArray &method, const QRegularExpression &pattern, const Handler &handler);
    void clearRoutes();

    QList<RecordedRequest> requests() const { return _requests; }
    QList<RecordedRequest> requests(const QByteArray &method, const QString &path) const;
    void clearRequests() { _requests.clear(); }
    /// Number of TCP connections accepted so far (with TLS: whose handshake succeeded).
    int connectionCount() const { return _connectionCount; }
    /// Number of TLS handshakes begun so far, failed ones too.
    int handshakeCount() const { return _handshakeCount; }

signals:
    void requestReceived(const Kiv::Test::RecordedRequest &request);

private:
    struct Route {
        QByteArray method;
        QRegularExpression pattern;
        Handler handler;
    };
    struct Connection;

    void onNewConnection();
    void readFrom(Connection *connection);
    void respond(Connection *connection, const RecordedRequest &request);
    void sendReply(Connection *connection, const Reply &reply);
    void writeNextPiece(Connection *connection);

    QTcpServer *_server = nullptr;
    bool _tls = false;
    QSslCertificate _certificate;
    QSslKey _key;
    QList<Route> _routes;
    QList<RecordedRequest> _requests;
    int _connectionCount = 0;
    int _handshakeCount = 0;
};

/// Sends the request on to an HTTP server (such as DavServer) and returns its answer, blocking: a route
/// that forwards this way makes the FakeServer a proxy in front of a real server, where a test can
/// hold a request or change the server's files before the request reaches it.
Reply forwardRequest(const QUrl &server, const RecordedRequest &request);

/// Makes a self-signed certificate and key for 127.0.0.1 and localhost.
bool makeTestCertificate(QSslCertificate *certificate, QSslKey *key);

} // namespace Kiv::Test

Q_DECLARE_METATYPE(Kiv::Test::RecordedRequest)
