#include "fakedav.h"
#include "fakee2eeserver.h"
#include "fakeserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>
#include <QXmlStreamReader>

using namespace Kiv::Test;

using Properties = QMap<QString, QString>;

class TestFakeServer : public QObject {
    Q_OBJECT

private:
    // Returns at once with the request still under way. The caller passes the reply to finish()
    // before looking at it, and may attach spies in between, as no network event is handled until
    // the event loop runs.
    QNetworkReply *send(const QByteArray &verb, const QUrl &url, const QByteArray &body = {},
        const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        QNetworkRequest request(url);
        for (const auto &h : headers)
            request.setRawHeader(h.first, h.second);
        return _nam->sendCustomRequest(request, verb, body);
    }

    // Whether the reply ended within 10 s. The state is looked at first because finished is
    // emitted once: waiting for it on a reply that has already ended would run into the timeout.
    // An HTTP error status also counts as ended, so the callers check the status themselves.
    static bool finish(QNetworkReply *reply)
    {
        if (!reply->isFinished()) {
            QSignalSpy spy(reply, &QNetworkReply::finished);
            if (!spy.wait(10000))
                return false;
        }
        return true;
    }

    /// The properties one PROPFIND response lists, by qualified name, with their inner text.
    static QMap<QString, QString> listedProperties(const QByteArray &multistatus)
    {
        // Keyed by name alone, so with several responses in one answer a later file's values would
        // replace an earlier one's. The callers therefore ask with Depth 0.
        QMap<QString, QString> props;
        QXmlStreamReader xml(multistatus);
        while (!xml.atEnd()) {
            xml.readNext();
            // name() leaves out the namespace prefix, so this matches d:prop, while the keys below
            // keep theirs, as in vd:size.
            if (xml.isStartElement() && xml.name() == QLatin1String("prop")) {
                // Visits the direct children of prop. Reading the text consumes each child up to
                // its end tag, which leaves the reader ready for the next sibling. Nested elements
                // are flattened: <vd:share-type>3</vd:share-type> inside vd:share-types comes out
                // as "3".
                while (xml.readNextStartElement())
                    props.insert(xml.qualifiedName().toString(),
                        xml.readElementText(QXmlStreamReader::IncludeChildElements));
            }
        }
        return props;
    }

    // Lives for one test function or data row. It owns the replies it hands out, so those a test
    // does not delete go with it in cleanup().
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
        QTest::newRow("PROPFIND with XML")
            << QByteArray("PROPFIND") << QByteArray("<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"/>");
        QTest::newRow("MKCOL") << QByteArray("MKCOL") << QByteArray();
        QTest::newRow("MOVE") << QByteArray("MOVE") << QByteArray();
        QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray();
        // 3 MiB is far more than a single socket read usually brings, so the server has to gather
        // the body from many reads before it records the request.
        QTest::newRow("PUT large body") << QByteArray("PUT") << QByteArray(3 * 1024 * 1024, 'x');
    }

    void recordsEveryRequest()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, body);
        FakeServer server;
        QVERIFY(server.listen());
        server.route(verb, QStringLiteral("/remote.php/dav/files/u/a b.txt"), Reply::text(201, "made"));

        // The space travels as %20 in the request line. The route and the recorded path both use
        // the decoded form, so this row fails if the server matches on the raw path.
        QUrl url = server.url(QStringLiteral("/remote.php/dav/files/u/a b.txt"));
        // %C3%A4 is the UTF-8 encoding of ä. It is compared fully decoded below, which shows that
        // the query reached the record without being damaged or decoded twice.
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
        // Header names are case-insensitive in HTTP: sent as Depth and Destination, they are
        // looked up here in other spellings.
        QCOMPARE(request.header("DEPTH"), QByteArray("1"));
        QCOMPARE(request.header("destination"), QByteArray("/x"));
        QCOMPARE(request.body, body);
        reply->deleteLater();
    }

    void unmatchedPathIs404AndLastRouteWins()
    {
        FakeServer server;
        QVERIFY(server.listen());
        // The handler gets the match of its own pattern: for /items/42 the first group is "42",
        // which gives {"id":42}.
        server.route("GET", QRegularExpression(QStringLiteral("^/items/(\\d+)$")),
            [](const RecordedRequest &r) { return Reply::json("{\"id\":" + r.match.captured(1).toUtf8() + "}"); });
        QNetworkReply *reply = send("GET", server.url(QStringLiteral("/items/42")));
        QVERIFY(finish(reply));
        QCOMPARE(reply->readAll(), QByteArray("{\"id\":42}"));

        // The pattern above matches this path too, so the 503 shows that the newer route is asked
        // first.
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
        // Set explicitly so that the test does not depend on the manager's default policy. This
        // one follows redirects except from https to http.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply *reply = _nam->get(request);
        QVERIFY(finish(reply));
        QCOMPARE(reply->readAll(), QByteArray("here"));
        QCOMPARE(server.requests("GET", QStringLiteral("/new")).size(), 1);

        // Later requests reuse the open connection.
        const int connections = server.connectionCount();
        // The redirect has already left two requests, /old and /new, so the count is compared with
        // this starting value and not with 3.
        const qsizetype requests = server.requests().size();
        // Each request ends before the next one is sent. Sent together, they could make the
        // manager open several connections at once and the comparison below would fail.
        for (int i = 0; i < 3; ++i)
            QVERIFY(finish(send("GET", server.url(QStringLiteral("/new")))));
        QCOMPARE(server.requests().size(), requests + 3);
        QCOMPARE(server.connectionCount(), connections);
    }

    void headGetsHeadersWithoutBody()
    {
        FakeServer server;
        QVERIFY(server.listen());
        // The route is for any method, so the same reply serves the HEAD and the GET after it.
        server.route("*", QStringLiteral("/file"), Reply::text(200, "content"));
        QNetworkReply *reply = _nam->head(QNetworkRequest(server.url(QStringLiteral("/file"))));
        QVERIFY(finish(reply));
        // The length is that of the body a GET would bring, "content" with 7 bytes, although HEAD
        // sends none of it.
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
        // 256 KiB in pieces of 16 KiB makes 16 pieces, the first of them sent after 50 ms.
        Reply reply = Reply::text(200, QByteArray(256 * 1024, 'z'));
        reply.pieceSize = 16 * 1024;
        reply.delayMs = 50;
        server.route("GET", QStringLiteral("/big"), reply);

        QNetworkReply *netReply = send("GET", server.url(QStringLiteral("/big")));
        QSignalSpy progress(netReply, &QNetworkReply::downloadProgress);
        QVERIFY(finish(netReply));
        QCOMPARE(netReply->readAll(), reply.body);
        QVERIFY(!progress.isEmpty());
        // The first progress report has to come before the whole body is there. A server that
        // ignored pieceSize could deliver everything in one go and report the full size at once.
        QVERIFY2(progress.constFirst().at(0).toLongLong() < reply.body.size(), "the body should arrive in pieces");
    }

    void stallsAndDrops()
    {
        FakeServer server;
        QVERIFY(server.listen());
        server.route("GET", QStringLiteral("/stall"), Reply::stall());
        server.route("GET", QStringLiteral("/drop"), Reply::drop());

        QNetworkRequest request(server.url(QStringLiteral("/stall")));
        // The server never answers this request, so the client's own limit of 200 ms ends it, well
        // inside the 10 s of finish(). Qt reports such a timeout as a cancelled operation.
        request.setTransferTimeout(200);
        QNetworkReply *reply = _nam->get(request);
        QVERIFY(finish(reply));
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);

        reply = send("GET", server.url(QStringLiteral("/drop")));
        QVERIFY(finish(reply));
        QVERIFY(reply->error() != QNetworkReply::NoError);
        QVERIFY(server.requests().size() >= 2); // the network manager may retry a dropped GET once
    }

    // The rows cover writing, creating, deleting and moving, into and out of the encrypted folder.
    // The last row writes beside it and must succeed without a token, so that a server refusing
    // everything would not pass.
    void e2eeServerChangesEncryptedFolderOnlyWithItsLockToken_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<int>("status");
        const QByteArray none;
        // Not a real token: the test replaces it by the one the server hands out, which is not
        // known when the rows are built. An empty token means that the header is left out.
        const QByteArray lock("lock");
        const QByteArray other("tok-of-another-lock");
        QTest::newRow("PUT without token") << QByteArray("PUT") << "secret/b" << QString() << none << 403;
        QTest::newRow("PUT with another token") << QByteArray("PUT") << "secret/b" << QString() << other << 403;
        QTest::newRow("PUT with the lock's token") << QByteArray("PUT") << "secret/b" << QString() << lock << 201;
        QTest::newRow("MKCOL without token") << QByteArray("MKCOL") << "secret/sub" << QString() << none << 403;
        QTest::newRow("DELETE without token") << QByteArray("DELETE") << "secret/a" << QString() << none << 403;
        QTest::newRow("DELETE with the lock's token") << QByteArray("DELETE") << "secret/a" << QString() << lock << 204;
        QTest::newRow("MOVE out without token") << QByteArray("MOVE") << "secret/a"
                                                << "plain/a" << none << 403;
        QTest::newRow("MOVE in without token") << QByteArray("MOVE") << "plain/p"
                                               << "secret/p" << none << 403;
        // "upload" is a marker too. The test turns it into the path of a chunked upload whose
        // final MOVE puts the file into the encrypted folder.
        QTest::newRow("upload assembled into it without token") << QByteArray("MOVE") << "upload"
                                                                << "secret/c" << none << 403;
        QTest::newRow("PUT elsewhere without token") << QByteArray("PUT") << "plain/b" << QString() << none << 201;
    }

    void e2eeServerChangesEncryptedFolderOnlyWithItsLockToken()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        QFETCH(QString, destination);
        QFETCH(QByteArray, token);
        QFETCH(int, status);
        FakeE2eeServer server;
        QVERIFY(server.listen());
        server.addFile(QStringLiteral("secret/a"), "cipher");
        server.addFile(QStringLiteral("plain/p"), "clear");
        server.entries()[QStringLiteral("secret")].encrypted = true;
        const QString e2ee = QStringLiteral("/ocs/v2.php/apps/e2ee/api/v1/lock/")
            + QString::fromLatin1(FakeE2eeServer::numericId(server.fileIdOf(QStringLiteral("secret"))));
        // The folder is locked in every row, also in those that send no token. That way a 403
        // shows that a lock being held is not enough and that the request itself has to carry its
        // token.
        QNetworkReply *reply = send("POST", server.http().url(e2ee));
        QVERIFY(finish(reply));
        const QByteArray lockToken
            = QJsonDocument::fromJson(reply->readAll())
                  .object()[QStringLiteral("ocs")][QStringLiteral("data")][QStringLiteral("e2e-token")]
                  .toString()
                  .toUtf8();
        QVERIFY(!lockToken.isEmpty());
        // A chunked upload is a folder of chunks, and moving its .file member to the destination
        // assembles them. Nothing touches the encrypted folder before that MOVE, so these
        // preparing requests have to succeed without a token.
        if (path == QLatin1String("upload")) {
            const QString upload = QStringLiteral("/remote.php/dav/uploads/alice/1");
            QVERIFY(finish(send("MKCOL", server.http().url(upload))));
            QVERIFY(finish(send("PUT", server.http().url(upload + QStringLiteral("/00001")), "chunk")));
            path = QStringLiteral("1/.file");
        }

        QList<QPair<QByteArray, QByteArray>> headers;
        if (!token.isEmpty())
            headers.append({"e2e-token", token == "lock" ? lockToken : token});
        if (!destination.isEmpty())
            headers.append(
                {"Destination", server.http().url(server.davRoot() + QLatin1Char('/') + destination).toEncoded()});
        // Chunk folders lie outside the file tree: "1/.file" is resolved below the uploads folder,
        // while the other paths are resolved below the DAV root.
        const QString base = path.endsWith(QLatin1String(".file")) ? QStringLiteral("/remote.php/dav/uploads/alice")
                                                                   : server.davRoot();
        // Taken after the lock and the chunks, so that only the request under test can make a
        // difference. Paths are compared, not contents: an accepted row has to add or remove one,
        // as PUT adds secret/b and DELETE removes secret/a. Overwriting an existing file would
        // leave the keys equal and fail the check below.
        const QStringList before = server.entries().keys();
        reply = send(verb, server.http().url(base + QLatin1Char('/') + path), "data", headers);
        QVERIFY(finish(reply));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        // Refused: nothing changed.
        QCOMPARE(server.entries().keys() == before, status == 403);
    }

    // An empty permissions or property column means that the test leaves that setting alone. The
    // property column holds the qualified name and the value column its inner XML.
    void davListsEntryPermissionsAndProperties_data()
    {
        QTest::addColumn<QByteArray>("permissions");
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<Properties>("expected"); // name -> listed text; a null text: not listed
        QTest::newRow("a file lists its default permissions")
            << QByteArray() << QByteArray() << QByteArray()
            << Properties{{"vd:permissions", "RGDNVW"}, {"vd:size", "5"}};
        QTest::newRow("a file lists the permissions set on it") << QByteArray(
            "RD") << QByteArray() << QByteArray() << Properties{{"vd:permissions", "RD"}, {"vd:size", "5"}};
        QTest::newRow("an extra property is listed")
            << QByteArray() << QByteArray("vd:share-types") << QByteArray("<vd:share-type>3</vd:share-type>")
            << Properties{{"vd:permissions", "RGDNVW"}, {"vd:share-types", "3"}};
        // The file holds "hello", 5 bytes, so a listed 9000 can only come from the property that
        // was set.
        QTest::newRow("a property of the listed ones is replaced")
            << QByteArray() << QByteArray("vd:size") << QByteArray("9000") << Properties{{"vd:size", "9000"}};
        // Null and empty differ here: QByteArray() is null and takes the property out of the
        // listing. The null QString on the expected side asks for its absence.
        QTest::newRow("a null property is left out")
            << QByteArray() << QByteArray("vd:size") << QByteArray() << Properties{{"vd:size", QString()}};
    }

    void davListsEntryPermissionsAndProperties()
    {
        QFETCH(QByteArray, permissions);
        QFETCH(QByteArray, property);
        QFETCH(QByteArray, value);
        QFETCH(Properties, expected);

        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        dav.addFile(QStringLiteral("a/b.txt"), "hello");
        dav.addFile(QStringLiteral("a/c.txt"), "other");
        if (!permissions.isEmpty())
            dav.setPermissions(QStringLiteral("a/b.txt"), permissions);
        if (!property.isEmpty())
            dav.setProperty(QStringLiteral("a/b.txt"), property, value);

        QNetworkReply *reply = send("PROPFIND", server.url(dav.root() + QStringLiteral("/a/b.txt")), {},
            {{"Depth", "0"}});
        QVERIFY(finish(reply));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 207);
        const QMap<QString, QString> listed = listedProperties(reply->readAll());
        // Makes sure that the listing was read at all. With an empty map, the row that expects a
        // property to be missing would pass for the wrong reason.
        QVERIFY(listed.contains(QStringLiteral("d:getetag")));
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            if (it.value().isNull())
                QVERIFY2(!listed.contains(it.key()), qPrintable(it.key()));
            else
                QCOMPARE(listed.value(it.key()), it.value());
        }

        // The sibling keeps what every file lists.
        reply = send("PROPFIND", server.url(dav.root() + QStringLiteral("/a/c.txt")), {}, {{"Depth", "0"}});
        // "other" is 5 bytes long as well, so size 5 and the default permissions show that the
        // settings above apply to one path and do not leak to its neighbour.
        QVERIFY(finish(reply));
        const QMap<QString, QString> sibling = listedProperties(reply->readAll());
        QCOMPARE(sibling.value(QStringLiteral("vd:permissions")), QStringLiteral("RGDNVW"));
        QCOMPARE(sibling.value(QStringLiteral("vd:size")), QStringLiteral("5"));
        QVERIFY(!sibling.contains(QStringLiteral("vd:share-types")));
    }

    // The client is a socket on this thread: the access manager speaks TLS on a thread of its own, which Qt
    // ends without waiting for its exit handlers, so that OpenSSL's clean-up at exit could come first and leave
    // that thread's OpenSSL state behind.
    void speaksTlsWithItsOwnCertificate()
    {
        FakeServer server;
        QVERIFY(server.listen(true));
        server.route("GET", QStringLiteral("/status.php"), Reply::json("{\"installed\":true}"));
        QCOMPARE(server.url().scheme(), QStringLiteral("https"));
        const QString host = server.url().host();
        const auto port = quint16(server.url().port());

        // Untrusted by default...
        QSslSocket untrusted;
        // Watching starts before connecting, so the error cannot be missed. The server's
        // certificate is not among the authorities trusted by default, which makes the handshake
        // fail.
        QSignalSpy failed(&untrusted, &QAbstractSocket::errorOccurred);
        untrusted.connectToHostEncrypted(host, port);
        QVERIFY(failed.wait(10000));
        QCOMPARE(untrusted.error(), QAbstractSocket::SslHandshakeFailedError);

        // ...and accepted once its certificate is trusted.
        QSslSocket trusted;
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // Changes this copy of the configuration, used by one socket. The process-wide default
        // stays as it was, so other connections still reject the certificate.
        config.addCaCertificate(server.certificate());
        trusted.setSslConfiguration(config);
        QSignalSpy encrypted(&trusted, &QSslSocket::encrypted);
        trusted.connectToHostEncrypted(host, port);
        QVERIFY(encrypted.wait(10000));
        // The request is written by hand because no access manager is involved. The empty line
        // ends the headers, and Connection: close tells the server that no further request
        // follows.
        trusted.write("GET /status.php HTTP/1.1\r\nHost: " + host.toLatin1() + "\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        // The answer may arrive in several parts, so they are collected until the expected body
        // stands at the end. The status line is checked only then.
        connect(&trusted, &QIODevice::readyRead, this, [&] { answer += trusted.readAll(); });
        QTRY_VERIFY_WITH_TIMEOUT(answer.endsWith("{\"installed\":true}"), 10000);
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
    }
};

QTEST_GUILESS_MAIN(TestFakeServer)
#include "tst_fakeserver.moc"
