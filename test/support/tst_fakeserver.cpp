#include "fakeserver.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTest>

using namespace Kiv::Test;

class TestFakeServer : public QObject
{
    Q_OBJECT

private:
    QNetworkReply *send(const QByteArray &verb, const QUrl &url, const QByteArray &body = {},
                        const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        QNetworkRequest request(url);
        for (const auto &h : headers)
            request.setRawHeader(h.first, h.second);
        return _nam->sendCustomRequest(request, verb, body);
    }

    static bool finish(QNetworkReply *reply)
    {
        if (!reply->isFinished()) {
            QSignalSpy spy(reply, &QNetworkReply::finished);
            if (!spy.wait(10000))
                return false;
        }
        return true;
    }

    QNetworkAccessManager *_nam = nullptr;

private slots:
    void init() { _nam = new QNetworkAccessManager(this); }
    void cleanup() { delete _nam; }

    void recordsEveryRequest_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("GET") << QByteArray("GET") << QByteArray();
        QTest::newRow("POST with body") << QByteArray("POST") << QByteArray("a=1&b=2");
        QTest::newRow("PROPFIND with XML") << QByteArray("PROPFIND") << QByteArray("<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"/>");
        QTest::newRow("MKCOL") << QByteArray("MKCOL") << QByteArray();
        QTest::newRow("MOVE") << QByteArray("MOVE") << QByteArray();
        QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray();
        QTest::newRow("PUT large body") << QByteArray("PUT") << QByteArray(3 * 1024 * 1024, 'x');
    }

    void recordsEveryRequest()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, body);
        FakeServer server;
        QVERIFY(server.listen());
        server.route(verb, QStringLiteral("/remote.php/dav/files/u/a b.txt"), Reply::text(201, "made"));

        QUrl url = server.url(QStringLiteral("/remote.php/dav/files/u/a b.txt"));
        url.setQuery(QStringLiteral("format=json&x=%C3%A4"));
        QNetworkReply *reply = send(verb, url, body, {{"Depth", "1"}, {"Destination", "/x"}});
        QVERIFY(finish(reply));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
        QCOMPARE(reply->readAll(), QByteArray("made"));

        QCOMPARE(server.requests().size(), 1);
        const RecordedRequest request = server.requests().constFirst();
        QCOMPARE(request.method, verb);
        QCOMPARE(request.path, QStringLiteral("/remote.php/dav/files/u/a b.txt"));
        QCOMPARE(request.query.queryItemValue(QStringLiteral("format")), QStringLiteral("json"));
        QCOMPARE(request.query.queryItemValue(QStringLiteral("x"), QUrl::FullyDecoded), QStringLiteral("ä"));
        QCOMPARE(request.header("DEPTH"), QByteArray("1"));
        QCOMPARE(request.header("destination"), QByteArray("/x"));
        QCOMPARE(request.body, body);
        reply->deleteLater();
    }

    void unmatchedPathIs404AndLastRouteWins()
    {
        FakeServer server;
        QVERIFY(server.listen());
        server.route("GET", QRegularExpression(QStringLiteral("^/items/(\\d+)$")),
                     [](const RecordedRequest &r) { return Reply::json("{\"id\":" + r.match.captured(1).toUtf8() + "}"); });
        QNetworkReply *reply = send("GET", server.url(QStringLiteral("/items/42")));
        QVERIFY(finish(reply));
        QCOMPARE(reply->readAll(), QByteArray("{\"id\":42}"));

        server.route("GET", QStringLiteral("/items/42"), Reply::text(503));
        reply = send("GET", server.url(QStringLiteral("/items/42")));
        QVERIFY(finish(reply));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 503);

        reply = send("GET", server.url(QStringLiteral("/nothing")));
        QVERIFY(finish(reply));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
    }

    void keepsConnectionsAliveAndFollowsRedirects()
    {
        FakeServer server;
        QVERIFY(server.listen());
        server.route("GET", QStringLiteral("/old"), Reply::redirect(server.url(QStringLiteral("/new"))));
        server.route("GET", QStringLiteral("/new"), Reply::text(200, "here"));

        QNetworkRequest request(server.url(QStringLiteral("/old")));
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply *reply = _nam->get(request);
        QVERIFY(finish(reply));
        QCOMPARE(reply->readAll(), QByteArray("here"));
        QCOMPARE(server.requests("GET", QStringLiteral("/new")).size(), 1);

        // Later requests reuse the open connection.
        const int connections = server.connectionCount();
        const qsizetype requests = server.requests().size();
        for (int i = 0; i < 3; ++i)
            QVERIFY(finish(send("GET", server.url(QStringLiteral("/new")))));
        QCOMPARE(server.requests().size(), requests + 3);
        QCOMPARE(server.connectionCount(), connections);
    }

    void headGetsHeadersWithoutBody()
    {
        FakeServer server;
        QVERIFY(server.listen());
        server.route("*", QStringLiteral("/file"), Reply::text(200, "content"));
        QNetworkReply *reply = _nam->head(QNetworkRequest(server.url(QStringLiteral("/file"))));
        QVERIFY(finish(reply));
        QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toInt(), 7);
        // A body after HEAD would be read as the start of the next answer on the same connection.
        reply = send("GET", server.url(QStringLiteral("/file")));
        QVERIFY(finish(reply));
        QCOMPARE(reply->readAll(), QByteArray("content"));
        QCOMPARE(server.connectionCount(), 1);
    }

    void servesBodiesInPiecesAfterDelay()
    {
        FakeServer server;
        QVERIFY(server.listen());
        Reply reply = Reply::text(200, QByteArray(256 * 1024, 'z'));
        reply.pieceSize = 16 * 1024;
        reply.delayMs = 50;
        server.route("GET", QStringLiteral("/big"), reply);

        QNetworkReply *netReply = send("GET", server.url(QStringLiteral("/big")));
        QSignalSpy progress(netReply, &QNetworkReply::downloadProgress);
        QVERIFY(finish(netReply));
        QCOMPARE(netReply->readAll(), reply.body);
        QVERIFY(!progress.isEmpty());
        QVERIFY2(progress.constFirst().at(0).toLongLong() < reply.body.size(), "the body should arrive in pieces");
    }

    void stallsAndDrops()
    {
        FakeServer server;
        QVERIFY(server.listen());
        server.route("GET", QStringLiteral("/stall"), Reply::stall());
        server.route("GET", QStringLiteral("/drop"), Reply::drop());

        QNetworkRequest request(server.url(QStringLiteral("/stall")));
        request.setTransferTimeout(200);
        QNetworkReply *reply = _nam->get(request);
        QVERIFY(finish(reply));
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);

        reply = send("GET", server.url(QStringLiteral("/drop")));
        QVERIFY(finish(reply));
        QVERIFY(reply->error() != QNetworkReply::NoError);
        QVERIFY(server.requests().size() >= 2); // the network manager may retry a dropped GET once
    }

    void speaksTlsWithItsOwnCertificate()
    {
        FakeServer server;
        QVERIFY(server.listen(true));
        server.route("GET", QStringLiteral("/status.php"), Reply::json("{\"installed\":true}"));
        QCOMPARE(server.url().scheme(), QStringLiteral("https"));

        // Untrusted by default...
        QNetworkAccessManager untrusted;
        QNetworkReply *reply = untrusted.get(QNetworkRequest(server.url(QStringLiteral("/status.php"))));
        QVERIFY(finish(reply));
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);

        // ...and accepted once its certificate is trusted.
        QNetworkRequest request(server.url(QStringLiteral("/status.php")));
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificate(server.certificate());
        request.setSslConfiguration(config);
        reply = _nam->get(request);
        QVERIFY(finish(reply));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("{\"installed\":true}"));
    }
};

QTEST_GUILESS_MAIN(TestFakeServer)
#include "tst_fakeserver.moc"
