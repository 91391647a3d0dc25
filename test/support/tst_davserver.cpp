/*
 * Sends real HTTP requests to one DavServer, which is started once and shared by the test
 * functions, and checks the status codes, the stored file and the folder listing. Requests go
 * through a helper that waits for the answer, so each step sees the effect of the one before. What
 * a test stores is not removed afterwards.
 */
#include "davserver.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv::Test;

class TestDavServer : public QObject {
    Q_OBJECT

private:
    QNetworkReply *send(QNetworkAccessManager &nam, const QByteArray &verb, const QString &path, const QByteArray &body,
        bool authenticate)
    {
        QUrl url = _server.baseUrl();
        url.setPath(_server.davPath() + path);
        QNetworkRequest request(url);
        if (authenticate) {
            const QByteArray pair = (_server.user() + QLatin1Char(':') + _server.password()).toUtf8();
            request.setRawHeader("Authorization", "Basic " + pair.toBase64());
        }
        // Depth 1 asks for the folder and its direct children, which is what puts a.txt into the
        // listing of /Docs/.
        if (verb == "PROPFIND")
            request.setRawHeader("Depth", "1");
        QNetworkReply *reply = nam.sendCustomRequest(request, verb, body);
        // The reply finishes from the event loop, so a spy made right after sending cannot miss
        // the signal. After 10 s without an answer the reply comes back unfinished, its status
        // reads as 0 and the caller's comparison fails.
        QSignalSpy spy(reply, &QNetworkReply::finished);
        spy.wait(10000);
        return reply;
    }

    DavServer _server;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(_server.start(&error), qPrintable(error));
    }

    void storesFilesAndListsFolders()
    {
        QNetworkAccessManager nam;
        QNetworkReply *reply = send(nam, "MKCOL", QStringLiteral("/Docs"), {}, true);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
        reply = send(nam, "PUT", QStringLiteral("/Docs/a.txt"), "hello", true);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);

        // Read from the server's data folder instead of by GET, so that a PUT answered with 201
        // but not stored is noticed.
        QFile onDisk(_server.dataDir() + QStringLiteral("/Docs/a.txt"));
        QVERIFY(onDisk.open(QIODevice::ReadOnly));
        QCOMPARE(onDisk.readAll(), QByteArray("hello"));

        reply = send(nam, "PROPFIND", QStringLiteral("/Docs/"), {}, true);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 207);
        QVERIFY(reply->readAll().contains("a.txt"));
    }

    void refusesRequestsWithoutCredentials()
    {
        QNetworkAccessManager nam;
        QNetworkReply *reply = send(nam, "PROPFIND", QStringLiteral("/"), {}, false);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
    }
};

QTEST_GUILESS_MAIN(TestDavServer)
#include "tst_davserver.moc"
