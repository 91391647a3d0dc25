/*
 * Checks when a CallStateChecker keeps polling a call and when it gives up, by running it against
 * a local FakeServer. A test usually connects an account with a chosen server version, sets a
 * canned reply for the call's path and hands the checker a token, which starts the polling. The
 * outcome is read from the checker's signals, its checking state and the requests the server
 * recorded. Replies and timers need a running event loop, so the tests wait through QSignalSpy or
 * QTRY_VERIFY.
 */
#include "activities/callstatechecker.h"

#include "trayaccountfixture.h"

#include "fakeserver.h"
#include "testenv.h"

#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

class TestCallStateChecker : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    // Checkers get this as a raw pointer. They are locals of the test functions, so they are gone
    // before cleanup() releases the account.
    AccountStatePtr _accountState;

    void connectWithVersion(const QByteArray &version)
    {
        _env = std::make_unique<TestEnv>();
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        _accountState = connectTestAccount(*_server, {}, version);
        QVERIFY(_accountState);
    }

    /// A checker on token "tok" that polls every 20 ms.
    std::unique_ptr<CallStateChecker> makeChecker()
    {
        auto checker = std::make_unique<CallStateChecker>();
        checker->setStatusCheckInterval(20);
        checker->setAccountState(_accountState.data());
        // The token goes last because setting it starts checking; by then the interval and account
        // are in place.
        checker->setToken(QStringLiteral("tok"));
        return checker;
    }

private slots:
    // Qt Test runs this after every test function and every data row, so no row sees another's
    // routes or recorded requests. Teardown reverses the order of connectWithVersion().
    void cleanup()
    {
        _accountState.reset();
        _server.reset();
        _env.reset();
    }

    void participants_data()
    {
        // The version decides both the path polled and the field that identifies the user: 21 uses
        // v1 with userId, 22 and 28 use v4 with actorId. A row that stops needs the exact id
        // "user" in that field, or an empty list.
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("participants");
        QTest::addColumn<bool>("stops");

        const QString v1 = QStringLiteral("/ocs/v2.php/apps/parley/api/v1/call/tok");
        const QString v4 = QStringLiteral("/ocs/v2.php/apps/parley/api/v4/call/tok");
        QTest::newRow("21: joined, by user id")
            << QByteArray("21.0.9") << v1 << QByteArray("[{\"userId\":\"other\"},{\"userId\":\"user\"}]") << true;
        QTest::newRow("21: actor id does not count")
            << QByteArray("21.0.9") << v1 << QByteArray("[{\"actorId\":\"user\"}]") << false;
        QTest::newRow("22: joined, by actor id")
            << QByteArray("22.0.0") << v4 << QByteArray("[{\"actorId\":\"user\"}]") << true;
        QTest::newRow("28: user id does not count")
            << QByteArray("28.0.1") << v4 << QByteArray("[{\"userId\":\"user\"}]") << false;
        QTest::newRow("28: other case does not count")
            << QByteArray("28.0.1") << v4 << QByteArray("[{\"actorId\":\"User\"}]") << false;
        QTest::newRow("28: abandoned call") << QByteArray("28.0.1") << v4 << QByteArray("[]") << true;
    }

    void participants()
    {
        QFETCH(QByteArray, version);
        QFETCH(QString, path);
        QFETCH(QByteArray, participants);
        QFETCH(bool, stops);
        connectWithVersion(version);
        _server->route("GET", path, Reply::json(ocsEnvelope(participants)));

        auto checker = makeChecker();
        // Attaching the spy after the token is set loses nothing, since a reply is handled only
        // once the event loop runs in the waits below.
        QSignalSpy stop(checker.get(), &CallStateChecker::stopNotifying);
        if (stops) {
            QVERIFY(stop.wait(10000));
            QCOMPARE(stop.count(), 1);
            QVERIFY(!checker->checking());
        } else {
            // Polling goes on: a few more requests come, and the call keeps ringing.
            QTRY_VERIFY(_server->requests("GET", path).size() >= 3);
            QCOMPARE(stop.count(), 0);
            QVERIFY(checker->checking());
        }
    }

    void serverErrorKeepsPolling()
    {
        connectWithVersion("28.0.1");
        const QString path = QStringLiteral("/ocs/v2.php/apps/parley/api/v4/call/tok");
        // A failed request must not be taken for an empty participant list, which would stop the
        // checker as in the "abandoned call" row.
        _server->route("GET", path, Reply::text(500));
        auto checker = makeChecker();
        QSignalSpy stop(checker.get(), &CallStateChecker::stopNotifying);
        QTRY_VERIFY(_server->requests("GET", path).size() >= 3);
        QCOMPARE(stop.count(), 0);
        QVERIFY(checker->checking());
    }

    void pendingPollIsNotRepeated()
    {
        connectWithVersion("28.0.1");
        const QString path = QStringLiteral("/ocs/v2.php/apps/parley/api/v4/call/tok");
        _server->route("GET", path, Reply::stall());
        QSignalSpy received(_server.get(), &FakeServer::requestReceived);
        auto checker = makeChecker();
        QVERIFY(received.wait(10000));

        // Many poll intervals pass while the first request is still out.
        QSignalSpy checkingChanged(checker.get(), &CallStateChecker::checkingChanged);
        // At 20 ms per poll, 300 ms spans about 15 intervals, yet only one request may be
        // recorded.
        checker->setNotificationTimeout(300);
        checker->setChecking(true);
        // wait() needs a new emission, so one sent synchronously by setChecking(true) does not
        // satisfy it; the change awaited is the one that ends checking.
        QVERIFY(checkingChanged.wait(10000));
        QVERIFY(!checker->checking());
        QCOMPARE(_server->requests("GET", path).size(), 1);
    }

    void settingTheTokenRestarts()
    {
        connectWithVersion("28.0.1");
        CallStateChecker checker;
        QSignalSpy tokenChanged(&checker, &CallStateChecker::tokenChanged);
        QSignalSpy checkingChanged(&checker, &CallStateChecker::checkingChanged);
        QVERIFY(!checker.checking());

        checker.setToken(QStringLiteral("tok"));
        checker.setToken(QStringLiteral("tok"));
        // Assigning the same token again still emits and restarts; equal values are not filtered
        // out.
        QCOMPARE(tokenChanged.count(), 2);
        // Each assignment stops and starts checking again.
        QCOMPARE(checkingChanged.count(), 4);
        QVERIFY(checker.checking());

        checker.setChecking(false);
        QVERIFY(!checker.checking());
        QCOMPARE(checkingChanged.count(), 5);
    }

    void timeoutStopsNotifying()
    {
        connectWithVersion("28.0.1");
        _server->route("GET", QStringLiteral("/ocs/v2.php/apps/parley/api/v4/call/tok"), Reply::stall());
        CallStateChecker checker;
        QCOMPARE(checker.property("checking").toBool(), false);
        checker.setNotificationTimeout(50);
        checker.setAccountState(_accountState.data());
        checker.setToken(QStringLiteral("tok"));
        // The stalled route never yields a participant list, so the 50 ms time-out is what brings
        // this signal.
        QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
        QVERIFY(stop.wait(10000));
        QVERIFY(!checker.checking());
    }

    void noRequestWithoutTokenOrConnection_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("signOut");
        QTest::newRow("empty token") << QString() << false;
        QTest::newRow("signed out") << QStringLiteral("tok") << true;
        // Put into the path unescaped, this would turn call/../room into a different endpoint.
        QTest::newRow("token leaving its path segment") << QStringLiteral("../room") << false;
    }

    void noRequestWithoutTokenOrConnection()
    {
        QFETCH(QString, token);
        QFETCH(bool, signOut);
        connectWithVersion("28.0.1");
        if (signOut)
            _accountState->signOut();
        // Drops whatever connecting the account recorded, so the final check over all paths sees
        // only later requests.
        _server->clearRequests();

        CallStateChecker checker;
        checker.setStatusCheckInterval(10);
        // Leaves room for about 20 polls of 10 ms, so an unwanted request would have time to show
        // up.
        checker.setNotificationTimeout(200);
        checker.setAccountState(_accountState.data());
        checker.setToken(token);
        QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
        // Polls are skipped until the time-out still closes the window.
        QVERIFY(stop.wait(10000));
        QVERIFY(_server->requests().isEmpty());
    }
};

QTEST_MAIN(TestCallStateChecker)
#include "tst_callstatechecker.moc"
