/*
 * Runs Flow2Auth's browser login against fake local HTTP servers and checks the signals it emits,
 * the requests it sends and the account URL it leaves behind. A flow asks the account's server for
 * a token, hands the login page to the browser, then polls the endpoint named in the token reply
 * until an answer carries the user name and app password. The tests script those replies, call
 * openBrowser() and wait for the result signal. The environment and the URL catcher are shared by
 * the tests, so recorded URLs are cleared before each run.
 */
#include "creds/flow2auth.h"

#include "account/account.h"
#include "config/configfile.h"
#include "fakeserver.h"
#include "services/accountfactory.h"
#include "testenv.h"
#include "urlcatcher.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;

class TestFlow2Auth : public QObject {
    Q_OBJECT

private:
    Test::TestEnv _env;
    /// Stands in for the system browser: records the URLs the program opens.
    Test::UrlCatcher _browser{QStringList{QStringLiteral("http"), QStringLiteral("https")}};

private slots:
    // Qt Test calls this once, before the test functions. A failure here keeps them from running
    // at all, so none of them works in an environment that was not set up.
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        // The shortest interval the settings allow: 5 polls' worth of countdown ticks.
        ConfigFile().setRemotePollInterval(5000);
    }

    // Called before each test function and each data row. Without it, the login page opened by an
    // earlier test would still be listed when a refused login expects no URLs.
    void init() { _browser.clear(); }

    void loginAfterTwoPendingPolls()
    {
        Test::FakeServer server;
        QVERIFY(server.listen());
        const QUrl endpoint = server.url(QStringLiteral("/index.php/login/v2/poll"));
        const QUrl loginPage = server.url(QStringLiteral("/index.php/login/v2/flow/abc"));
        // Differs from the account's starting URL by the /cloud path, so the comparison after
        // login can pass only if the flow replaced the URL with the one the server returned.
        const QUrl returnedServer = server.url(QStringLiteral("/cloud"));

        // The token holds '+' and '/', characters that may be percent-escaped in a form body, so
        // the check of the poll body further down also covers how the token is encoded.
        server.route("POST", QStringLiteral("/index.php/login/v2"),
            Test::Reply::json(
                QJsonDocument(QJsonObject{{QStringLiteral("poll"),
                                              QJsonObject{{QStringLiteral("token"), QStringLiteral("tok+en/1")},
                                                  {QStringLiteral("endpoint"), endpoint.toString()}}},
                                  {QStringLiteral("login"), loginPage.toString()}})
                    .toJson()));
        // Captured by reference in the route handler, so the answer changes from request to
        // request: polls 1 and 2 get a 404, which means the user has not finished logging in, and
        // poll 3 gets the credentials.
        int polls = 0;
        server.route("POST", QStringLiteral("/index.php/login/v2/poll"),
            [&polls, returnedServer](const Test::RecordedRequest &) {
                if (++polls <= 2)
                    return Test::Reply::text(404);
                return Test::Reply::json(
                    QJsonDocument(QJsonObject{{QStringLiteral("server"), returnedServer.toString()},
                                      {QStringLiteral("loginName"), QStringLiteral("alice")},
                                      {QStringLiteral("appPassword"), QStringLiteral("app-pw-1")}})
                        .toJson());
            });

        auto account = AccountFactory::create();
        account->setUrl(server.url());

        Flow2Auth flow(account.data(), nullptr);
        // The countdown starts from 5. Three polls take three countdowns, 15 ticks in all, which
        // have to fit into the ten-second wait below; ticks of a full second would run past it.
        flow.setPollTimerInterval(5);
        // Both spies are attached before openBrowser(), because a spy records only what is emitted
        // after its creation and the first status is compared by position.
        QSignalSpy results(&flow, &Flow2Auth::result);
        QSignalSpy statuses(&flow, &Flow2Auth::statusChanged);

        flow.openBrowser();
        // Spins the event loop until the signal arrives and returns false after ten seconds. The
        // 404 answers must not end the flow, which the count of exactly one result confirms.
        QVERIFY(results.wait(10000));
        QCOMPARE(results.count(), 1);
        // The signal's arguments are, in order, the outcome, the error text, the user name and the
        // app password. The error text has to be empty on success.
        QCOMPARE(results.at(0).at(0).value<Flow2Auth::Result>(), Flow2Auth::LoggedIn);
        QCOMPARE(results.at(0).at(1).toString(), QString());
        QCOMPARE(results.at(0).at(2).toString(), QStringLiteral("alice"));
        QCOMPARE(results.at(0).at(3).toString(), QStringLiteral("app-pw-1"));
        QCOMPARE(account->url(), returnedServer);

        // The browser got the login page.
        QCOMPARE(_browser.urls(), QList<QUrl>{loginPage});

        // One token request with an empty body, then three polls carrying the token.
        const auto tokenRequests = server.requests("POST", QStringLiteral("/index.php/login/v2"));
        QCOMPARE(tokenRequests.count(), 1);
        QCOMPARE(tokenRequests.first().header("content-length"), QByteArray("0"));
        QVERIFY(tokenRequests.first().body.isEmpty());
        // The token path is a prefix of the poll path, so counts of 1 and 3 come out only when
        // requests are looked up by their whole path.
        const auto pollRequests = server.requests("POST", QStringLiteral("/index.php/login/v2/poll"));
        QCOMPARE(pollRequests.count(), 3);
        for (const auto &request : pollRequests) {
            QCOMPARE(request.header("content-type"), QByteArray("application/x-www-form-urlencoded"));
            // FullyDecoded undoes percent escapes, so a token sent as tok%2Ben%2F1 compares equal
            // to the one handed out.
            QCOMPARE(QUrlQuery(QString::fromLatin1(request.body))
                         .queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded),
                QStringLiteral("tok+en/1"));
        }

        // Status: fetching, a 5-second countdown, and a poll after each countdown.
        QCOMPARE(statuses.first().at(0).value<Flow2Auth::PollStatus>(), Flow2Auth::StatusFetchToken);
        QCOMPARE(statuses.at(1).at(0).value<Flow2Auth::PollStatus>(), Flow2Auth::StatusPollCountdown);
        QCOMPARE(statuses.at(1).at(1).toInt(), 5);
        int pollNows = 0;
        // The comparison yields 0 or 1, so the sum is the number of poll statuses.
        for (const auto &status : statuses)
            pollNows += status.at(0).value<Flow2Auth::PollStatus>() == Flow2Auth::StatusPollNow;
        QCOMPARE(pollNows, 3);

        // The token is gone: asking for a poll now sends nothing.
        flow.slotPollNow();
        // Four is the one token request plus the three polls already counted.
        QCOMPARE(server.requests().count(), 4);
    }

    // An HTTPS login can be led to plain HTTP at two points: by the poll endpoint in the token
    // reply, or by the server URL in the final poll answer. There is one row for each.
    void httpsDowngradeRefused_data()
    {
        QTest::addColumn<bool>("onTokenRequest");
        QTest::newRow("http poll endpoint") << true;
        QTest::newRow("http server after login") << false;
    }

    void httpsDowngradeRefused()
    {
        QFETCH(bool, onTokenRequest);

        Test::FakeServer tlsServer;
        QVERIFY(tlsServer.listen(true));
        Test::FakeServer plainServer;
        QVERIFY(plainServer.listen());

        // In the first row the endpoint itself is plain HTTP. In the second the polling stays on
        // HTTPS, and the downgrade comes with the answer that also carries the credentials.
        const QUrl endpoint = onTokenRequest ? plainServer.url(QStringLiteral("/poll"))
                                             : tlsServer.url(QStringLiteral("/poll"));
        tlsServer.route("POST", QStringLiteral("/index.php/login/v2"),
            Test::Reply::json(
                QJsonDocument(QJsonObject{{QStringLiteral("poll"),
                                              QJsonObject{{QStringLiteral("token"), QStringLiteral("t")},
                                                  {QStringLiteral("endpoint"), endpoint.toString()}}},
                                  {QStringLiteral("login"), tlsServer.url(QStringLiteral("/login")).toString()}})
                    .toJson()));
        tlsServer.route("POST", QStringLiteral("/poll"),
            Test::Reply::json(QJsonDocument(QJsonObject{{QStringLiteral("server"), plainServer.url().toString()},
                                                {QStringLiteral("loginName"), QStringLiteral("alice")},
                                                {QStringLiteral("appPassword"), QStringLiteral("secret")}})
                                  .toJson()));

        auto account = AccountFactory::create();
        account->setUrl(tlsServer.url());
        QCOMPARE(account->url().scheme(), QStringLiteral("https"));
        // The fake server presents its own test certificate, so the account is told to accept it
        // before the first HTTPS request.
        account->setApprovedCerts({tlsServer.certificate()});

        Flow2Auth flow(account.data(), nullptr);
        flow.setPollTimerInterval(5);
        QSignalSpy results(&flow, &Flow2Auth::result);
        flow.openBrowser();
        QVERIFY(results.wait(10000));

        QCOMPARE(results.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::Error);
        QCOMPARE(results.first().at(1).toString(),
            QStringLiteral(
                "The returned server URL does not start with HTTPS despite the login URL started with HTTPS. "
                "Login will not be possible because this might be a security issue. Please contact your "
                "administrator."));
        // User name and password must stay empty in the error result, even in the second row,
        // where the poll answer did contain "alice" and "secret".
        QCOMPARE(results.first().at(2).toString(), QString());
        QCOMPARE(results.first().at(3).toString(), QString());
        // A refused login leaves the account on its HTTPS address, and the plain server must not
        // have received a single request, so the token never travels unencrypted.
        QCOMPARE(account->url(), tlsServer.url());
        QVERIFY(plainServer.requests().isEmpty());
        // A bad endpoint is noticed in the token reply, before the login page is opened. In the
        // other row the user has to log in first, so no such check applies there.
        if (onTokenRequest)
            QVERIFY(_browser.urls().isEmpty());
    }

    // openBrowser() is not called here, so the flow has no token, and a poll request must neither
    // change the status nor reach the server.
    void pollNowWithoutTokenDoesNothing()
    {
        Test::FakeServer server;
        QVERIFY(server.listen());
        auto account = AccountFactory::create();
        account->setUrl(server.url());
        Flow2Auth flow(account.data(), nullptr);
        QSignalSpy statuses(&flow, &Flow2Auth::statusChanged);
        flow.slotPollNow();
        QCOMPARE(statuses.count(), 0);
        QVERIFY(server.requests().isEmpty());
    }
};

// The class is defined in this source file rather than in a header, so its moc output has to be
// included after it.
QTEST_MAIN(TestFlow2Auth)
#include "tst_flow2auth.moc"
