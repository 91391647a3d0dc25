// Which of an account's requests the shared transfer thread carries and which stay with Qt's layer,
// and what a request on the transfer thread tells of its TLS connection.
#include "account/account.h"
#include "network/accessmanager.h"
#include "network/curlreply.h"
#include "network/simplenetworkjob.h"
#include "fakeserver.h"
#include "testaccount.h"
#include "testenv.h"

#include <QAuthenticator>
#include <QNetworkDiskCache>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Kiv;
using Kiv::Test::FakeServer;
using Kiv::Test::makeAccount;
using Kiv::Test::Reply;

class TestAccessManager : public QObject {
    Q_OBJECT

    Kiv::Test::TestEnv _env;

private slots:
    void initTestCase() { qRegisterMetaType<QNetworkReply *>(); }

    void cleanup() { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); }

    // A job's request goes to the transfer thread; what Qt's layer would handle differently stays there:
    // redirects Qt follows itself, a transfer timeout, a cache, and a proxy whose credentials Qt asks for.
    // Either way the request reaches the server with the account's credentials.
    void carrierOfARequest_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("onTransferThread");
        QTest::newRow("job request") << "job" << true;
        QTest::newRow("job request, proxy with credentials") << "proxy with credentials" << true;
        QTest::newRow("Qt follows redirects") << "redirects" << false;
        QTest::newRow("transfer timeout") << "timeout" << false;
        QTest::newRow("cache") << "cache" << false;
        QTest::newRow("proxy without credentials") << "proxy without credentials" << false;
    }

    void carrierOfARequest()
    {
        QFETCH(QString, setup);
        QFETCH(bool, onTransferThread);
        FakeServer server;
        QVERIFY(server.listen());
        const QString path = QStringLiteral("/ocs/v1.php/cloud/user");
        const QByteArray authorization = "Basic " + QByteArray("alice:secret").toBase64();
        server.route("GET", path, Reply::json("{}"));
        // A proxy in front of the server: the program's proxy, so that the request leaves the loopback
        // address through it; the server itself answers as the proxy.
        FakeServer proxy;
        QVERIFY(proxy.listen());
        const QByteArray proxyAuthorization = "Basic " + QByteArray("puser:ppass").toBase64();
        proxy.route("GET", QRegularExpression(QStringLiteral(".*")), [&](const Kiv::Test::RecordedRequest &request) {
            if (request.header("proxy-authorization") != proxyAuthorization)
                return Reply::text(407).header("Proxy-Authenticate", "Basic realm=\"proxy\"");
            return Reply::json("{}");
        });
        const bool viaProxy = setup.startsWith(QLatin1String("proxy"));
        const QUrl base = viaProxy ? QUrl(QStringLiteral("http://cloud.invalid")) : server.url();
        AccountPtr account = makeAccount(base, QStringLiteral("alice"), QStringLiteral("secret"));
        QTemporaryDir cacheDir;
        int proxyAsked = 0;
        connect(account.data(), &Account::proxyAuthenticationRequired, this,
            [&](const QNetworkProxy &, QAuthenticator *authenticator) {
                ++proxyAsked;
                authenticator->setUser(QStringLiteral("puser"));
                authenticator->setPassword(QStringLiteral("ppass"));
            });
        if (viaProxy) {
            const bool withCredentials = setup == QLatin1String("proxy with credentials");
            QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                proxy.port(), withCredentials ? QStringLiteral("puser") : QString(),
                withCredentials ? QStringLiteral("ppass") : QString()));
            account->setProxyType(QNetworkProxy::DefaultProxy);
        } else if (setup == QLatin1String("cache")) {
            auto *cache = new QNetworkDiskCache;
            cache->setCacheDirectory(cacheDir.path());
            account->networkAccessManager()->setCache(cache);
        }

        QUrl url = base;
        url.setPath(path);
        QNetworkRequest request(url);
        QNetworkReply *reply = nullptr;
        auto *job = new SimpleNetworkJob(account);
        if (setup == QLatin1String("redirects")) {
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
            reply = account->networkAccessManager()->get(request);
            reply->setParent(job);
        } else {
            if (setup == QLatin1String("timeout"))
                request.setTransferTimeout(60000);
            job->prepareRequest("GET", url, request);
            job->start();
            reply = job->reply();
        }
        QVERIFY(reply);
        QCOMPARE(qobject_cast<CurlReply *>(reply) != nullptr, onTransferThread);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(20000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        const auto requests = viaProxy ? proxy.requests() : server.requests("GET", path);
        QVERIFY(!requests.isEmpty());
        QCOMPARE(requests.last().header("authorization"), authorization);
        // Qt's layer asks the account for the credentials of a proxy that has none.
        QCOMPARE(proxyAsked, setup == QLatin1String("proxy without credentials") ? 1 : 0);
        job->deleteLater();
    }

    // An engine transfer stays on the transfer thread whatever Qt's layer would ask of its proxy, unless the
    // proxy is of a kind that thread cannot use.
    void carrierOfAnEngineTransferByProxy_data()
    {
        QTest::addColumn<int>("proxyType");
        QTest::addColumn<bool>("onTransferThread");
        QTest::newRow("no proxy") << int(QNetworkProxy::NoProxy) << true;
        QTest::newRow("HTTP proxy without credentials") << int(QNetworkProxy::HttpProxy) << true;
        QTest::newRow("SOCKS5 proxy without credentials") << int(QNetworkProxy::Socks5Proxy) << true;
        QTest::newRow("caching HTTP proxy") << int(QNetworkProxy::HttpCachingProxy) << false;
        QTest::newRow("caching FTP proxy") << int(QNetworkProxy::FtpCachingProxy) << false;
    }

    void carrierOfAnEngineTransferByProxy()
    {
        QFETCH(int, proxyType);
        QFETCH(bool, onTransferThread);
        AccessManager manager;
        manager.setProxy(QNetworkProxy(QNetworkProxy::ProxyType(proxyType), QStringLiteral("127.0.0.1"), 9));
        QNetworkRequest request(QUrl(QStringLiteral("http://cloud.invalid/remote.php/dav/files/alice/a.txt")));
        request.setAttribute(AccessManager::EngineTransferAttribute, true);
        const std::unique_ptr<QNetworkReply> reply(manager.get(request));
        QCOMPARE(qobject_cast<CurlReply *>(reply.get()) != nullptr, onTransferThread);
        reply->abort();
    }

    // A request on the transfer thread tells the account its TLS session as Qt's replies do: the
    // server's certificate, the cipher and whether HTTP/2 was spoken.
    void tellsItsTlsSession()
    {
        FakeServer server;
        QVERIFY(server.listen(true));
        server.route("GET", QStringLiteral("/status.php"), Reply::json("{\"installed\":true}"));
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));
        account->addApprovedCerts({server.certificate()});

        QUrl url = server.url();
        url.setPath(QStringLiteral("/status.php"));
        for (int round = 0; round < 2; ++round) {
            // The second request reuses the first one's connection.
            std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", url, QNetworkRequest(url)));
            QVERIFY(qobject_cast<CurlReply *>(reply.get()));
            QSignalSpy finished(reply.get(), &QNetworkReply::finished);
            QVERIFY(finished.wait(20000));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool(), false);
            account->setSslSessionInfo(reply.get());
            QVERIFY(!account->peerCertificateChain().isEmpty());
            QCOMPARE(account->peerCertificateChain().first(), server.certificate());
            QVERIFY(!account->sessionCipher().isNull());
            QVERIFY(account->sessionCipher().usedBits() >= 128);
        }
    }
};

QTEST_GUILESS_MAIN(TestAccessManager)
#include "tst_accessmanager.moc"
