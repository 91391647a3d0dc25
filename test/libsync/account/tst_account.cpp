/*
 * Runs accounts, network jobs, the cookie jar and the keychain jobs for real and checks what they
 * send, store and report. The network tests follow one path: fake servers listen and get routes,
 * an account is built for one of them, a request runs through the event loop, and then the status,
 * the signals and the requests the server recorded are compared. The tests share no mutable
 * members; they build their accounts and servers as locals. Spies and slots are attached before
 * the event loop runs, and jobs that delete themselves are read only inside their slots.
 */
#include "network/abstractnetworkjob.h"
#include "account/account.h"
#include "account/httpcredentials.h"
#include "account/keychainchunk.h"
#include "account/abstractsslerrorhandler.h"
#include "network/accessmanager.h"
#include "network/cookiejar.h"
#include "network/simplenetworkjob.h"

#include "fakeserver.h"
#include "testaccount.h"
#include "testenv.h"

#include <QNetworkCookie>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTest>

using namespace Kiv;
using Kiv::Test::FakeServer;
using Kiv::Test::makeAccount;
using Kiv::Test::Reply;

namespace {

// The complete header value of the Basic scheme: user and password joined by a colon, then base64.
// It has to match the credentials the tests hand to makeAccount().
const QByteArray expectedAuth = "Basic " + QByteArray("alice:s3cret").toBase64();

// Sends a request and waits for the job's one report; returns the HTTP status (0 without one).
int send(const AccountPtr &account, const QUrl &url, QString *error = nullptr)
{
    // The job is not deleted here. Its results are copied out inside the slot below, while it
    // still exists.
    SimpleNetworkJob *job = account->sendRequest("GET", url);
    QSignalSpy finished(job, &SimpleNetworkJob::finishedSignal);
    // Stays -1 when no report arrives, which keeps that case apart from a report without an HTTP
    // status: there the attribute is an invalid QVariant and toInt() gives 0.
    int status = -1;
    QObject::connect(job, &SimpleNetworkJob::finishedSignal, job, [&](QNetworkReply *reply) {
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (error)
            *error = job->errorString();
    });
    // wait() runs the event loop for up to ten seconds. It returns only after the emission is
    // over, so the slot connected after the spy has also run and status is set.
    if (!finished.wait(10000))
        return -1;
    return status;
}

// Accepts whatever the TLS layer complains about, by handing back the certificate of each error
// and returning true.
class ApprovingHandler : public AbstractSslErrorHandler {
public:
    bool handleErrors(const QList<QSslError> &errors, const QSslConfiguration &, QList<QSslCertificate> *certs,
        AccountPtr) override
    {
        // One entry is added per error, so a certificate with two errors is listed twice here,
        // while untrustedCertificateNeedsHandler() expects the account to end up with a single
        // one.
        for (const QSslError &error : errors)
            certs->append(error.certificate());
        return true;
    }
};

} // namespace

// Qt Test calls the private slots one after another. A slot ending in _data fills a table, and the
// slot of the same name then runs once per row.
class TestAccount : public QObject {
    Q_OBJECT

private slots:
    void credentialsOnlyToOwnOrigin_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("withCredentials");
        QTest::newRow("own origin") << "own" << true;
        QTest::newRow("other port") << "otherPort" << false;
        // This row reaches the same server on the same port; just the spelling of the host
        // differs, and that alone must count as another origin.
        QTest::newRow("other host name") << "localhost" << false;
    }

    // Puts a password and a session cookie in the account's hands, sends one request to the row's
    // target, and looks at what the receiving server recorded.
    void credentialsOnlyToOwnOrigin()
    {
        QFETCH(QString, target);
        QFETCH(bool, withCredentials);
        // Declared first and therefore destroyed last, after the servers and the account that are
        // created below it.
        Kiv::Test::TestEnv env;
        FakeServer own;
        FakeServer other;
        QVERIFY(own.listen());
        QVERIFY(other.listen());
        own.route("GET", QStringLiteral("/x"), Reply::text(200, "ok"));
        other.route("GET", QStringLiteral("/x"), Reply::text(200, "ok"));
        own.route("GET", QStringLiteral("/set"), Reply::text(200).header("Set-Cookie", "session=abc; Path=/"));

        AccountPtr account = makeAccount(own.url(), QStringLiteral("alice"), QStringLiteral("s3cret"));
        // Fetches the session cookie first. Without this step the own origin row would fail, and
        // the cookie check in the other rows would pass without proving anything.
        QCOMPARE(send(account, own.url(QStringLiteral("/set"))), 200);

        QUrl url = own.url(QStringLiteral("/x"));
        FakeServer *receiver = &own;
        if (target == QLatin1String("otherPort")) {
            url = other.url(QStringLiteral("/x"));
            receiver = &other;
        } else if (target == QLatin1String("localhost")) {
            // setHost() leaves scheme, port and path alone, so the request still arrives at own
            // and receiver needs no change.
            url.setHost(QStringLiteral("localhost"));
        } else if (target != QLatin1String("own")) {
            // A misspelt row would otherwise run as the own origin case and hide the mistake.
            QFAIL(qPrintable(QStringLiteral("unknown target \"%1\"").arg(target)));
        }
        own.clearRequests();
        // Foreign origins expect 200 as well: the request is sent, it just carries no credentials.
        QCOMPARE(send(account, url), 200);
        const auto requests = receiver->requests("GET", QStringLiteral("/x"));
        QCOMPARE(requests.size(), 1);
        // Both sides are bools, so for a foreign origin this would also accept a wrong
        // Authorization value. The last check in this function closes that gap by demanding that
        // the header is absent.
        QCOMPARE(requests.first().header("authorization") == expectedAuth, withCredentials);
        // Standard cookie matching ignores the port, so in the other port row a jar that goes by
        // host and path alone would send the cookie along.
        QCOMPARE(requests.first().header("cookie").contains("session=abc"), withCredentials);
        if (!withCredentials)
            QVERIFY(!requests.first().hasHeader("authorization"));
    }

    void redirectToOtherOriginIsFollowedWithoutCredentials()
    {
        Kiv::Test::TestEnv env;
        FakeServer own;
        FakeServer other;
        QVERIFY(own.listen());
        QVERIFY(other.listen());
        own.route("GET", QStringLiteral("/start"), Reply::redirect(other.url(QStringLiteral("/target"))));
        other.route("GET", QStringLiteral("/target"), Reply::text(200, "there"));

        AccountPtr account = makeAccount(own.url(), QStringLiteral("alice"), QStringLiteral("s3cret"));
        // The job reports once, after the last hop, so this 200 is the status of the other server
        // and not that of the redirect.
        QCOMPARE(send(account, own.url(QStringLiteral("/start"))), 200);
        // The first hop has to carry the header; otherwise its absence on the second hop would say
        // nothing about the redirect.
        QCOMPARE(own.requests("GET", QStringLiteral("/start")).first().header("authorization"), expectedAuth);
        const auto hops = other.requests("GET", QStringLiteral("/target"));
        QCOMPARE(hops.size(), 1);
        QVERIFY(!hops.first().hasHeader("authorization"));
    }

    void redirectWithinOriginKeepsCredentials()
    {
        Kiv::Test::TestEnv env;
        FakeServer own;
        QVERIFY(own.listen());
        // Uses a permanent redirect, where the other tests take the default status of
        // Reply::redirect(), seen as 302 in httpsAccountNeverSendsOverHttp().
        own.route("GET", QStringLiteral("/start"), Reply::redirect(own.url(QStringLiteral("/target")), 301));
        own.route("GET", QStringLiteral("/target"), Reply::text(200, "here"));
        AccountPtr account = makeAccount(own.url(), QStringLiteral("alice"), QStringLiteral("s3cret"));
        QCOMPARE(send(account, own.url(QStringLiteral("/start"))), 200);
        QCOMPARE(own.requests("GET", QStringLiteral("/target")).first().header("authorization"), expectedAuth);
    }

    // Covers both ways from a TLS account to plain http: a redirect from the server, which ends
    // the job with the 302 itself, and a direct request, which goes out without the password.
    void httpsAccountNeverSendsOverHttp()
    {
        Kiv::Test::TestEnv env;
        FakeServer secure;
        FakeServer plain;
        QVERIFY(secure.listen(true));
        QVERIFY(plain.listen());
        secure.route("GET", QStringLiteral("/down"), Reply::redirect(plain.url(QStringLiteral("/x"))));
        secure.route("GET", QStringLiteral("/ok"), Reply::text(200, "ok"));
        plain.route("GET", QStringLiteral("/x"), Reply::text(200, "plain"));

        AccountPtr account = makeAccount(secure.url(), QStringLiteral("alice"), QStringLiteral("s3cret"));
        // Approving the self-made server's certificate up front lets the handshake succeed without
        // a handler; untrustedCertificateNeedsHandler() shows status 0 when this is missing.
        account->setApprovedCerts({secure.certificate()});

        QCOMPARE(send(account, secure.url(QStringLiteral("/ok"))), 200);
        QCOMPARE(secure.requests("GET", QStringLiteral("/ok")).first().header("authorization"), expectedAuth);

        // The downgrade redirect is not followed at all.
        QCOMPARE(send(account, secure.url(QStringLiteral("/down"))), 302);
        // Has to come before the direct http request below, which plain does record.
        QVERIFY(plain.requests().isEmpty());

        // Same host over http: a different origin, so no credentials.
        QUrl httpUrl = plain.url(QStringLiteral("/x"));
        QCOMPARE(send(account, httpUrl), 200);
        QVERIFY(!plain.requests("GET", QStringLiteral("/x")).first().hasHeader("authorization"));
    }

    void untrustedCertificateNeedsHandler()
    {
        Kiv::Test::TestEnv env;
        FakeServer secure;
        QVERIFY(secure.listen(true));
        secure.route("GET", QStringLiteral("/ok"), Reply::text(200, "ok"));
        AccountPtr account = makeAccount(secure.url(), QStringLiteral("alice"), QStringLiteral("s3cret"));

        // The handshake fails before any HTTP is exchanged, so there is a report but no status,
        // and the server sees no request.
        QCOMPARE(send(account, secure.url(QStringLiteral("/ok"))), 0);
        QVERIFY(secure.requests().isEmpty());

        // The same account is used for both attempts, so the refusal from the first is cleared and
        // the handler installed before the second starts.
        account->resetRejectedCertificates();
        account->setSslErrorHandler(new ApprovingHandler);
        // Created after the setup, so it counts just the save requests caused by the approval:
        // one, for the one new certificate.
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        QCOMPARE(send(account, secure.url(QStringLiteral("/ok"))), 200);
        QCOMPARE(account->approvedCerts(), QList<QSslCertificate>{secure.certificate()});
        QCOMPARE(saved.size(), 1);
    }

    void jobTimesOutAndDeletesItself()
    {
        Kiv::Test::TestEnv env;
        FakeServer server;
        QVERIFY(server.listen());
        server.route("GET", QStringLiteral("/stall"), Reply::stall());
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("s3cret"));

        // Built by hand instead of through sendRequest(), so that the spies and the slot are in
        // place before start().
        auto *job = new SimpleNetworkJob(account);
        job->prepareRequest("GET", server.url(QStringLiteral("/stall")));
        QSignalSpy finished(job, &SimpleNetworkJob::finishedSignal);
        QSignalSpy timedOut(job, &AbstractNetworkJob::timeout);
        QSignalSpy destroyed(job, &QObject::destroyed);
        QString error;
        connect(job, &SimpleNetworkJob::finishedSignal, this, [&] { error = job->errorString(); });
        job->start();
        // Set on the job after start(), and short enough that the stalled route ends in a timeout
        // well within the five seconds waited below.
        job->setTimeout(200);
        // Waits for the destruction, not for the report, because the signal counts are final only
        // then. From here on job dangles, so the checks use just the spies and the copied text.
        QVERIFY(destroyed.wait(5000));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(timedOut.size(), 1);
        QCOMPARE(error, QStringLiteral("Connection timed out"));
    }

    void errorTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        // With no body to parse, the text has to come from the status code and its reason phrase.
        QTest::newRow("plain 404") << 404 << QByteArray() << QStringLiteral("Server replied \"404 Not Found\"");
        // Here the body is a DAV error document, and the text of its message element must appear
        // in parentheses.
        QTest::newRow("server message")
            << 403
            << QByteArray("<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"urn:x\">"
                          "<s:exception>Forbidden</s:exception><s:message>Terms not signed</s:message></d:error>")
            << QStringLiteral("(Terms not signed)");
    }

    void errorTexts()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        Kiv::Test::TestEnv env;
        FakeServer server;
        QVERIFY(server.listen());
        server.route("GET", QStringLiteral("/e"), Reply::text(status, body));
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("s3cret"));
        SimpleNetworkJob *job = account->sendRequest("GET", server.url(QStringLiteral("/e")));
        // Set after sendRequest() has returned but before the event loop runs, so it is in force
        // when the reply arrives.
        job->setIgnoreCredentialFailure(true);
        QString text;
        QSignalSpy destroyed(job, &QObject::destroyed);
        // The body has to be parsed inside the slot: once destroyed has been seen, neither the job
        // nor its reply can be asked.
        connect(job, &SimpleNetworkJob::finishedSignal, this, [&] { text = job->errorStringParsingBody(); });
        QVERIFY(destroyed.wait(5000));
        // Looks for a part of the text, since the row for the server message gives just the
        // bracketed piece.
        QVERIFY2(text.contains(expected), qPrintable(text));
    }

    void unauthorizedReportsInvalidCredentials()
    {
        Kiv::Test::TestEnv env;
        FakeServer server;
        QVERIFY(server.listen());
        // The challenge header matters: it is what makes QNetworkAccessManager ask for credentials
        // instead of simply delivering the 401.
        server.route("GET", QStringLiteral("/auth"), Reply::text(401).header("WWW-Authenticate", "Basic realm=\"x\""));
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("s3cret"));
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        // The challenge stops the request (the password went out already and was refused).
        send(account, server.url(QStringLiteral("/auth")));
        QCOMPARE(invalid.size(), 1);
        // Answering the challenge with the same password again would show up here as a second
        // request.
        QCOMPARE(server.requests("GET", QStringLiteral("/auth")).size(), 1);
    }

    void redirectsCanBeSwitchedOff()
    {
        Kiv::Test::TestEnv env;
        FakeServer server;
        QVERIFY(server.listen());
        server.route("GET", QStringLiteral("/a"), Reply::redirect(server.url(QStringLiteral("/b"))));
        server.route("GET", QStringLiteral("/b"), Reply::text(200));
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("s3cret"));
        SimpleNetworkJob *job = account->sendRequest("GET", server.url(QStringLiteral("/a")));
        QSignalSpy redirected(job, &AbstractNetworkJob::redirected);
        // The slot runs directly inside the emission, so the job must look at this setting after
        // emitting redirected, not before. If it decided earlier, /b would be requested.
        connect(job, &AbstractNetworkJob::redirected, job, [job] { job->setFollowRedirects(false); });
        QSignalSpy finished(job, &SimpleNetworkJob::finishedSignal);
        QVERIFY(finished.wait(5000));
        QCOMPARE(redirected.size(), 1);
        QVERIFY(server.requests("GET", QStringLiteral("/b")).isEmpty());
    }

    void serverVersionInt_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("expected");
        QTest::newRow("empty") << QString() << 0;
        // Each part takes one byte: 27 is 0x1b, so 27.1.3 becomes 0x1b << 16 | 1 << 8 | 3 =
        // 0x1b0103.
        QTest::newRow("three parts") << "27.1.3" << 0x1b0103;
        // The fourth part is dropped: 7, 0 and 2 give 0x070002.
        QTest::newRow("four parts") << "7.0.2.1" << 0x070002;
        // Fewer than three parts count as unknown, not as 27.1.0.
        QTest::newRow("two parts") << "27.1" << 0;
        QTest::newRow("text") << "abc" << 0;
        // 300 does not fit into a byte. Packed unchecked, 0x10000 + (300 << 8) would be 0x22c00,
        // which reads as version 2.44.0.
        QTest::newRow("minor too large") << "1.300.0" << 0;
    }

    void serverVersionInt()
    {
        QFETCH(QString, version);
        QFETCH(int, expected);
        AccountPtr account = Account::create();
        account->setServerVersion(version);
        QCOMPARE(account->serverVersionInt(), expected);
        // An unknown version, 0, must not count as unsupported although it is below the minimum.
        // The expectation uses the constant itself, so raising the minimum needs no change here.
        QCOMPARE(account->serverVersionUnsupported(),
            expected != 0 && expected < Account::minimumSupportedServerVersion);
    }

    void identity()
    {
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example:8443/sub")),
            QStringLiteral("alice"), QStringLiteral("s3cret"));
        QCOMPARE(account->userIdAtHostWithPort(), QStringLiteral("alice@cloud.example:8443"));
        // The path leaves out the "/sub" of the account's URL; davUrl() below puts the two
        // together.
        QCOMPARE(account->davPath(), QStringLiteral("/remote.php/dav/files/alice/"));
        QCOMPARE(account->davUrl(), QUrl(QStringLiteral("https://cloud.example:8443/sub/remote.php/dav/files/alice/")));
        // Without an explicit port nothing is appended, not even the default 443.
        account->setUrl(QUrl(QStringLiteral("https://cloud.example")));
        QCOMPARE(account->userIdAtHostWithPort(), QStringLiteral("alice@cloud.example"));
    }

    // The TLS configuration is made on first use: at least TLS 1.2, the same one on every later use,
    // and one that was set stays.
    void sslConfigurationOnFirstUse()
    {
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example")), QStringLiteral("alice"),
            QStringLiteral("s3cret"));
        QSslConfiguration made = account->getOrCreateSslConfig();
        QCOMPARE(made.protocol(), QSsl::TlsV1_2OrLater);
        QVERIFY(!made.testSslOption(QSsl::SslOptionDisableSessionSharing));
        // Qt switches this option on by default, so a configuration left at its defaults would
        // fail here. Both checks read as double negatives: false means that sessions may be shared
        // and kept.
        QVERIFY(!made.testSslOption(QSsl::SslOptionDisableSessionPersistence));
        QCOMPARE(account->getOrCreateSslConfig(), made);
        // Changes a local copy, which the account gets through the next call. The depth 3 differs
        // from Qt's default of 0, so it shows which configuration comes back.
        made.setPeerVerifyDepth(3);
        account->setSslConfiguration(made);
        QCOMPARE(account->getOrCreateSslConfig().peerVerifyDepth(), 3);
        QCOMPARE(account->getOrCreateSslConfig(), made);
    }

    // Saves three kinds of cookie to a file and reads them into a second jar, so the result can
    // only come from the file.
    void cookieJarRoundTrip()
    {
        Kiv::Test::TestEnv env;
        const QString file = env.root() + QStringLiteral("/cookies/jar.db");
        CookieJar jar;
        // Has no expiration date, which makes it a session cookie. It must survive the save even
        // though such cookies usually end with the program.
        QNetworkCookie session("session", "abc");
        session.setDomain(QStringLiteral("127.0.0.1"));
        session.setPath(QStringLiteral("/"));
        QNetworkCookie lasting("lasting", "xyz");
        lasting.setDomain(QStringLiteral("127.0.0.1"));
        lasting.setPath(QStringLiteral("/"));
        lasting.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
        // Expired a day ago. Whether it is dropped on insertion or on saving does not matter to
        // the check, as long as it does not come back.
        QNetworkCookie expired("old", "1");
        expired.setDomain(QStringLiteral("127.0.0.1"));
        expired.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(-1));
        jar.insertCookie(session);
        jar.insertCookie(lasting);
        jar.insertCookie(expired);
        QVERIFY(jar.save(file));
        // Masks out the read bits of group and others and compares with an empty set, since the
        // file holds session cookies.
        QCOMPARE(QFile(file).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
            QFileDevice::Permissions());

        CookieJar restored;
        QVERIFY(restored.restore(file));
        QStringList names;
        for (const QNetworkCookie &cookie : restored.allCookies())
            names << QString::fromLatin1(cookie.name());
        // Sorting makes the comparison independent of the order in which the jar returns its
        // cookies.
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("lasting"), QStringLiteral("session")}));
        QVERIFY(!restored.restore(env.root() + QStringLiteral("/missing.db")));
    }

    void keychainChunks_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("short") << 10;
        // The boundary case: the value fills its chunk completely and nothing remains for a second
        // one.
        QTest::newRow("exactly one chunk") << KeychainChunk::ChunkSize;
        // Two full chunks and a rest of 17 bytes, so three pieces have to be joined in the right
        // order.
        QTest::newRow("several chunks") << KeychainChunk::ChunkSize * 2 + 17;
    }

    // Goes through the life of one entry: write a long value, overwrite it, read it back, delete
    // it, and find it gone. The blocks wait for one job before the next starts, because each step
    // builds on the one before.
    void keychainChunks()
    {
        QFETCH(int, size);
        Kiv::Test::TestEnv env;
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example")), QStringLiteral("alice"),
            QStringLiteral("s3cret"));
        account->setId(QStringLiteral("0"));
        QByteArray value(size, '\0');
        // The letters repeat every 26 bytes, so index 27 holds 'b' again. A lost byte shifts all
        // that follow and breaks the comparison.
        for (int i = 0; i < size; ++i)
            value[i] = char('a' + i % 26);
        // The size in the key gives each row its own entry, so rows do not see each other's data.
        const QString key = QStringLiteral("alice_testEntry") + QString::number(size);

        // A longer value first, so a stale tail would show.
        {
            // In the short row three full chunks are replaced by ten bytes; a chunk wrongly kept
            // would add 'z' bytes to the value read below.
            auto *write = new KeychainChunk::WriteJob(account.data(), key,
                QByteArray(KeychainChunk::ChunkSize * 3, 'z'));
            QSignalSpy done(write, &KeychainChunk::WriteJob::finished);
            write->start();
            QVERIFY(done.wait(20000));
        }
        {
            auto *write = new KeychainChunk::WriteJob(account.data(), key, value);
            // Starts with a failure value, so the check also fails if the slot never runs.
            KeychainChunk::Error error = KeychainChunk::OtherError;
            connect(write, &KeychainChunk::WriteJob::finished, this,
                [&](KeychainChunk::WriteJob *job) { error = job->error(); });
            // Waiting for destroyed also proves that the job deletes itself. The finished signal
            // comes first, so error has been copied by then.
            QSignalSpy destroyed(write, &QObject::destroyed);
            write->start();
            QVERIFY(destroyed.wait(20000));
            QCOMPARE(error, KeychainChunk::NoError);
        }
        {
            auto *read = new KeychainChunk::ReadJob(account.data(), key, false);
            QByteArray data;
            KeychainChunk::Error error = KeychainChunk::OtherError;
            connect(read, &KeychainChunk::ReadJob::finished, this, [&](KeychainChunk::ReadJob *job) {
                error = job->error();
                data = job->binaryData();
            });
            QSignalSpy destroyed(read, &QObject::destroyed);
            read->start();
            QVERIFY(destroyed.wait(20000));
            QCOMPARE(error, KeychainChunk::NoError);
            QCOMPARE(data, value);
        }
        {
            auto *del = new KeychainChunk::DeleteJob(account.data(), key, false);
            QSignalSpy done(del, &KeychainChunk::DeleteJob::finished);
            del->start();
            QVERIFY(done.wait(20000));
        }
        {
            auto *read = new KeychainChunk::ReadJob(account.data(), key, false);
            // Starts from NoError, the reverse of the earlier blocks, so EntryNotFound can only
            // have come from the job.
            KeychainChunk::Error error = KeychainChunk::NoError;
            connect(read, &KeychainChunk::ReadJob::finished, this,
                [&](KeychainChunk::ReadJob *job) { error = job->error(); });
            QSignalSpy done(read, &KeychainChunk::ReadJob::finished);
            read->start();
            QVERIFY(done.wait(20000));
            QCOMPARE(error, KeychainChunk::EntryNotFound);
        }
    }

    // Stores credentials through one account and loads them through a second one, which receives
    // just the URL, the id and the settings; the password has to travel through the keychain.
    void httpCredentialsPersistAndFetch()
    {
        Kiv::Test::TestEnv env;
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example")), QStringLiteral("alice"),
            QStringLiteral("s3cret"));
        account->setId(QStringLiteral("0"));
        account->credentials()->persist();
        QCOMPARE(account->credentialSettings().value(QStringLiteral("http_user")).toString(), QStringLiteral("alice"));
        // The user name belongs in the settings, the password must not be in any of their values.
        for (const QVariant &value : account->credentialSettings())
            QVERIFY(!value.toString().contains(QStringLiteral("s3cret")));

        auto *fresh = new HttpCredentials;
        AccountPtr again = Account::create();
        again->setUrl(account->url());
        // The same id and URL as the writing account, so that both refer to the same keychain
        // entry.
        again->setId(QStringLiteral("0"));
        again->setCredentialSettings(account->credentialSettings());
        // The write is asynchronous; the keychain answers in order, so the read sees it.
        again->setCredentials(fresh);
        // Created before the fetch starts, so the signal cannot be missed.
        QSignalSpy fetched(again.data(), &Account::credentialsFetched);
        fresh->fetchFromKeychain();
        QVERIFY(fetched.wait(20000));
        QVERIFY(fresh->ready());
        QCOMPARE(fresh->user(), QStringLiteral("alice"));
        QCOMPARE(fresh->password(), QStringLiteral("s3cret"));
        // After forgetting, the credentials must report that they are no longer usable.
        fresh->forgetSensitiveData();
        QVERIFY(!fresh->ready());
    }
};

// Creates a QCoreApplication, which gives the waits above their event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestAccount)
#include "tst_account.moc"
