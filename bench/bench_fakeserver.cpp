#include "fakeserver.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

// Request rate of the test server itself, so that network benchmarks know the floor they measure on.
class BenchFakeServer : public QObject {
    Q_OBJECT

private slots:
    void smallGets()
    {
        Kiv::Test::FakeServer server;
        QVERIFY(server.listen());
        server.route("GET", QStringLiteral("/ping"), Kiv::Test::Reply::text(200, "pong"));
        QNetworkAccessManager nam;
        QBENCHMARK
        {
            QNetworkReply *reply = nam.get(QNetworkRequest(server.url(QStringLiteral("/ping"))));
            QSignalSpy spy(reply, &QNetworkReply::finished);
            QVERIFY(spy.wait());
            reply->deleteLater();
        }
    }
};

QTEST_GUILESS_MAIN(BenchFakeServer)
#include "bench_fakeserver.moc"
