/*
 * Drives a FolderMan's scheduler through its calls and checks which folders it queues, runs and
 * polls, in which order and after what delay. Each test gets a new FolderMan from init();
 * makeAccountState() and addFolder() then give it account states and folders whose local side lies
 * in the TestEnv. Tests that only look at the queue switch syncing off, so queued folders stay
 * there to be compared. Tests that need a server use a FakeServer, with FakeDav or forwardToDav()
 * answering its WebDAV paths. The poll interval starts at an hour, so a test that wants a poll
 * shortens it, and mostly calls pollRemoteChanges() itself.
 */
#include "folders/folderman.h"

#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "davserver.h"
#include "dialogs/folderdialogs.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "folders/folder.h"
#include "modalanswer.h"
#include "pinnedaccountstate.h"
#include "services/accountfactory.h"
#include "testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>

using namespace Kiv;
using namespace Kiv::Test;
using namespace std::chrono_literals;

namespace {

/// Hands a WebDAV request on to the real WebDAV server and returns its answer, so that one origin
/// serves both the scripted OCS side and real files.
Reply forwardToDav(const DavServer &dav, const RecordedRequest &request)
{
    // Everything below blocks in the waitFor calls, so the function needs no event loop and
    // returns only with a complete reply or a 502.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, dav.port());
    if (!socket.waitForConnected(5000))
        return Reply::text(502);
    // HTTP/1.0: the answer comes unchunked and ends with the connection.
    QByteArray head = request.method + ' ' + QUrl::toPercentEncoding(request.path, "/") + " HTTP/1.0\r\n";
    // The client's Host header named the fake server, so it is skipped below and this one takes
    // its place.
    head += "Host: 127.0.0.1\r\n";
    // These headers belong to the client's own connection or body framing, and passing them on
    // would contradict the request built here. Without accept-encoding the server has no reason to
    // compress the body. The match is exact, so it relies on header names recorded in lower case.
    static const QList<QByteArray> skipped = {"host", "connection", "content-length", "transfer-encoding",
        "accept-encoding", "keep-alive"};
    for (const auto &header : request.headers) {
        if (!skipped.contains(header.first))
            head += header.first + ": " + header.second + "\r\n";
    }
    // The length is counted from the recorded body, so a chunked upload goes out as one plain
    // block; an empty body gives 0.
    head += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n\r\n";
    socket.write(head + request.body);
    QByteArray answer;
    // The server closing the connection is the normal end of the loop. Ten seconds without data
    // end it too, and what has arrived by then is used.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    // Bytes that arrive together with the close are still buffered when the loop stops, and would
    // be lost without this last read.
    answer += socket.readAll();

    // The first blank line separates headers from body. An answer without one is cut off or empty
    // and becomes a 502.
    const int end = answer.indexOf("\r\n\r\n");
    if (end < 0)
        return Reply::text(502);
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() takes off
    // below.
    const QList<QByteArray> lines = answer.left(end).split('\n');
    Reply reply;
    // "HTTP/1.1 207 Multi-Status" splits at the spaces into three or more parts, and part 1 gives
    // 207. value() yields an empty array where a part is lacking, so a malformed line gives status
    // 0 and no out-of-range access.
    reply.status = lines.value(0).split(' ').value(1).toInt();
    reply.body = answer.mid(end + 4);
    // They describe the connection to the WebDAV server, while the reply travels on a different
    // one.
    static const QList<QByteArray> dropped = {"content-length", "connection", "transfer-encoding", "keep-alive"};
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        // Only the first colon separates name and value, so a value with colons of its own, such
        // as a time of day, stays whole. A line without a colon, or with nothing before it, is
        // skipped.
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        if (!dropped.contains(name.toLower()))
            reply.header(name, line.mid(colon + 1).trimmed());
    }
    return reply;
}

} // namespace

// Test slots run one after the other on the same object, so what init() and cleanup() leave alone,
// such as _accountManager, is shared by them all.
class TestFolderScheduling : public QObject {
    Q_OBJECT

private:
    // Provides the directories the folders sync into, so it has to outlive _folderMan.
    std::unique_ptr<TestEnv> _env;
    FolderDialogs _folderDialogs;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    // Keeps the account states alive until cleanup(), because tests, folders and the signal
    // connection below work with raw pointers to them.
    QList<AccountStatePtr> _states;

    // Creates an account for the fixed user "u" together with a state whose connection the test
    // sets by hand. The state belongs to _states, so callers must not delete the returned pointer.
    PinnedAccountState *makeAccountState(const QUrl &url, bool connected = true)
    {
        AccountPtr account = AccountFactory::create();
        account->setUrl(url);
        account->setCredentials(new HttpCredentials(QStringLiteral("u"), QStringLiteral("p")));
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("u"));
        // The DAV user is part of the request paths, as in /remote.php/dav/files/u/polled, which
        // tests look up on the server.
        account->setDavUser(QStringLiteral("u"));
        auto *state = new PinnedAccountState(account);
        _states.append(AccountStatePtr(state));
        // Set before the signal is connected, so this first change does not reach the scheduler
        // while later ones do. The connection has the FolderMan as its context object and ends
        // with it, so the captured pointer is not used after cleanup() has reset it.
        state->setConnected(connected);
        // As the application wires every account state.
        connect(state, &AccountState::stateChanged, _folderMan.get(),
            [folderMan = _folderMan.get(), state] { folderMan->scheduler().accountStateChanged(state); });
        return state;
    }

    // The alias also names the directory below local/, so it has to be unique within a test: alias
    // "1" syncs into local/1, where the end-to-end test looks for its files.
    Folder *addFolder(AccountState *state, const QString &alias, const QString &targetPath)
    {
        FolderDefinition definition;
        definition.alias = alias;
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("local/") + alias));
        definition.targetPath = targetPath;
        return _folderMan->addFolder(state, definition);
    }

    // Keeps the order of the queue, which is what the tests compare, and makes a mismatch print
    // names where pointers would say little.
    static QStringList aliases(const QList<Folder *> &folders)
    {
        QStringList result;
        for (const Folder *folder : folders)
            result.append(folder->alias());
        return result;
    }

private slots:
    // A proxy set in the environment could catch the requests meant for the loopback servers. The
    // variables are removed for the whole process before the first test runs.
    void initTestCase()
    {
        for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            qunsetenv(name);
    }

    // Runs before each test and before each data row, so no queue, failure count or changed
    // interval carries over.
    void init()
    {
        _env = std::make_unique<TestEnv>();
        QVERIFY(_env->isValid());
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        _folderMan->setUiDelegate(&_folderDialogs);
        // No tick of the real timers interferes; tests drive the slots or shorten the intervals.
        _folderMan->scheduler().setRemotePollInterval(1h);
        _folderMan->scheduler().setPeriodicCheckInterval(1h);
    }

    // The order matters: the FolderMan goes first because its folders hold raw pointers to the
    // account states and sync into directories of the TestEnv.
    void cleanup()
    {
        _folderMan.reset();
        _states.clear();
        _env.reset();
    }

    // The rows sit on both sides of each step: two failures still cost nothing, three and four
    // give 10 s, five and six 30 s, and from seven on it is 60 s. The row with twenty shows that
    // the delay stops growing there.
    void failureDelaySteps_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("seconds");
        QTest::newRow("none") << 0 << 0;
        QTest::newRow("two") << 2 << 0;
        QTest::newRow("three") << 3 << 10;
        QTest::newRow("four") << 4 << 10;
        QTest::newRow("five") << 5 << 30;
        QTest::newRow("six") << 6 << 30;
        QTest::newRow("seven") << 7 << 60;
        QTest::newRow("twenty") << 20 << 60;
    }

    void failureDelaySteps()
    {
        QFETCH(int, failures);
        QFETCH(int, seconds);
        // QCOMPARE needs the same type on both sides, hence the conversion to milliseconds. The
        // FolderMan is new, so these are the default steps.
        QCOMPARE(_folderMan->scheduler().failureDelay(failures),
            std::chrono::milliseconds(std::chrono::seconds(seconds)));
    }

    // The expected values fit a pause in seconds of the square root of the last run's milliseconds
    // divided by 20, less the time since that run ended. For 10 s the root of 10000 is 100, which
    // gives 5 s, and 2 s have passed, so 3000 ms remain. For 90 s the root is 300, which gives 15
    // s.
    void pauseBeforeNextSync_data()
    {
        QTest::addColumn<bool>("hasLastRun");
        QTest::addColumn<qint64>("lastDuration");
        QTest::addColumn<qint64>("sinceDone");
        QTest::addColumn<qint64>("expected");
        // Without a last run there is no duration to derive a pause from, and a flat 100 ms
        // applies.
        QTest::newRow("no last run") << false << qint64(0) << qint64(0) << qint64(100);
        QTest::newRow("400 ms run") << true << qint64(400) << qint64(0) << qint64(1000);
        QTest::newRow("10 s run, 2 s ago") << true << qint64(10000) << qint64(2000) << qint64(3000);
        QTest::newRow("90 s run") << true << qint64(90000) << qint64(0) << qint64(15000);
        // The pause was over long ago, but the delay does not go to zero or below: 1 ms is the
        // least.
        QTest::newRow("empty run long ago") << true << qint64(0) << qint64(5000) << qint64(1);
        // The root rule would give about 95 s here, so this row shows the upper bound of 60 s.
        QTest::newRow("one hour run capped") << true << qint64(3600000) << qint64(0) << qint64(60000);
    }

    void pauseBeforeNextSync()
    {
        QFETCH(bool, hasLastRun);
        QFETCH(qint64, lastDuration);
        QFETCH(qint64, sinceDone);
        QFETCH(qint64, expected);
        // An empty optional means that the folder has not run yet. That differs from a run of 0
        // ms: the first row expects 100, the row with the empty run 1.
        std::optional<std::chrono::milliseconds> last;
        if (hasLastRun)
            last = std::chrono::milliseconds(lastDuration);
        // nextSyncDelay() gets both times as arguments, so the test neither waits nor needs a
        // folder.
        QCOMPARE(SyncScheduler::nextSyncDelay(last, std::chrono::milliseconds(sinceDone)).count(), expected);
    }

    // Checks that scheduling appends to the queue without duplicates, while forcing moves a folder
    // to the head and leaves the others in their order.
    void forceSyncMovesFolderToHead()
    {
        auto *state = makeAccountState(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        // With syncing on, the scheduler could take the first folder out and start it, and the
        // comparisons below would depend on timing.
        _folderMan->scheduler().setSyncEnabled(false);
        Folder *a = addFolder(state, QStringLiteral("a"), QStringLiteral("/a"));
        Folder *b = addFolder(state, QStringLiteral("b"), QStringLiteral("/b"));
        Folder *c = addFolder(state, QStringLiteral("c"), QStringLiteral("/c"));
        Folder *paused = addFolder(state, QStringLiteral("d"), QStringLiteral("/d"));
        QVERIFY(a && b && c && paused);
        paused->setSyncPaused(true);

        _folderMan->scheduler().scheduleFolder(a);
        _folderMan->scheduler().scheduleFolder(b);
        _folderMan->scheduler().scheduleFolder(c);
        _folderMan->scheduler().scheduleFolder(a); // already queued: unchanged
        _folderMan->scheduler().scheduleFolder(paused); // cannot sync: not queued
        QCOMPARE(aliases(_folderMan->scheduler().scheduleQueue()), (QStringList{"a", "b", "c"}));

        // Created after the queue was filled, so it only sees changes caused by forcing.
        QSignalSpy queueChanged(_folderMan.get(), &FolderMan::scheduleQueueChanged);
        // "c" is moved and not queued twice: a, b, c becomes c, a, b.
        _folderMan->scheduler().forceSyncForFolder(c);
        QCOMPARE(aliases(_folderMan->scheduler().scheduleQueue()), (QStringList{"c", "a", "b"}));
        QVERIFY(!queueChanged.isEmpty());

        // A paused folder is unpaused and goes first, ahead of the queue it joined on unpausing.
        _folderMan->scheduler().forceSyncForFolder(paused);
        QVERIFY(!paused->isSyncPaused());
        QCOMPARE(aliases(_folderMan->scheduler().scheduleQueue()), (QStringList{"d", "c", "a", "b"}));
        QCOMPARE(_folderMan->scheduler().runningFolder(), nullptr); // syncing is off: nothing started
    }

    // The folders of the two accounts alternate in the queue, so taking one account out has to
    // pick entries from between the others and keep the rest in order.
    void offlineAccountLeavesTheQueue()
    {
        auto *first = makeAccountState(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        auto *second = makeAccountState(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        _folderMan->scheduler().setSyncEnabled(false);
        Folder *a1 = addFolder(first, QStringLiteral("1"), QStringLiteral("/a1"));
        Folder *b1 = addFolder(second, QStringLiteral("2"), QStringLiteral("/b1"));
        Folder *a2 = addFolder(first, QStringLiteral("3"), QStringLiteral("/a2"));
        Folder *b2 = addFolder(second, QStringLiteral("4"), QStringLiteral("/b2"));
        _folderMan->scheduler().scheduleAllFolders();
        // Aliases "1" to "4" match the order of adding, so the accounts alternate as a1, b1, a2,
        // b2.
        QCOMPARE(_folderMan->scheduler().scheduleQueue(), (QList<Folder *>{a1, b1, a2, b2}));

        // setConnected() reaches the scheduler through the connection made in makeAccountState().
        // The queue is compared without a wait, so the scheduler has to act within the signal.
        first->setConnected(false);
        QCOMPARE(_folderMan->scheduler().scheduleQueue(), (QList<Folder *>{b1, b2}));

        // Back online: its folders are queued again, behind the others.
        first->setConnected(true);
        QCOMPARE(_folderMan->scheduler().scheduleQueue(), (QList<Folder *>{b1, b2, a1, a2}));
    }

    // One row for each failure step. The delays are the shortened ones set in the test, and the
    // failure count picks which of the three applies.
    void failingFolderIsQueuedLater_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("delayMs");
        QTest::newRow("three failures") << 3 << 300;
        QTest::newRow("five failures") << 5 << 600;
        QTest::newRow("seven failures") << 7 << 900;
    }

    // First collects real failures with forced runs, then switches syncing off and measures how
    // long an ordinary scheduleFolder() takes to put the folder into the queue.
    void failingFolderIsQueuedLater()
    {
        QFETCH(int, failures);
        QFETCH(int, delayMs);
        // Nothing listens on port 9: every run fails at once.
        auto *state = makeAccountState(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        Folder *folder = addFolder(state, QStringLiteral("failing"), QStringLiteral("/failing"));
        QVERIFY(folder);
        // While the failures pile up, no delayed enqueue may fire: runs are forced (no delay).
        _folderMan->scheduler().setFailureDelays(1h, 1h, 1h);

        QSignalSpy finished(folder, &Folder::syncFinished);
        // Each round forces one run and waits for its end. The count is read from the folder
        // itself, so an additional run in between shortens the loop and does no harm.
        while (folder->consecutiveFailingSyncs() < failures) {
            // Taken before forcing, so that a finish already counted is not mistaken for the end
            // of this run.
            const int before = finished.size();
            _folderMan->scheduler().forceSyncForFolder(folder);
            QTRY_VERIFY_WITH_TIMEOUT(finished.size() > before, 15000);
            // The scheduler may still hold the folder when syncFinished arrives. Waiting here lets
            // the next round start from an idle scheduler.
            QTRY_COMPARE(_folderMan->scheduler().runningFolder(), nullptr);
        }
        // A delayed enqueue of an earlier round may add one more run within the same step.
        _folderMan->scheduler().setSyncEnabled(false);
        // A run still going could raise the failure count during the measurement, so the queue and
        // the folders must have come to rest first.
        QTRY_VERIFY_WITH_TIMEOUT(_folderMan->scheduler().scheduleQueue().isEmpty()
                && !_folderMan->scheduler().anyFolderBusy(),
            5000);
        // One more failure is allowed because three and four share a step, as do five and six.
        QVERIFY(folder->consecutiveFailingSyncs() >= failures);
        // The 10/30/60 s steps, shortened.
        _folderMan->scheduler().setFailureDelays(300ms, 600ms, 900ms);
        // Guards the measurement: if the count had slipped into the next step, say from three to
        // five, the delay would be 600 ms where the row expects 300.
        QCOMPARE(_folderMan->scheduler().failureDelay(folder->consecutiveFailingSyncs()),
            std::chrono::milliseconds(delayMs));

        QElapsedTimer clock;
        clock.start();
        _folderMan->scheduler().scheduleFolder(folder);
        // The folder must not be queued at once, otherwise the wait below would succeed without
        // any delay.
        QVERIFY(!_folderMan->scheduler().scheduleQueue().contains(folder));
        QTRY_VERIFY_WITH_TIMEOUT(_folderMan->scheduler().scheduleQueue().contains(folder), 5000);
        // Coarse Qt timers may fire up to 5 percent early, so a delay of 300 ms passes from 285 ms
        // on.
        QVERIFY2(clock.elapsed() >= delayMs * 95 / 100, qPrintable(QString::number(clock.elapsed())));
        // The next failure step is still ahead.
        if (failures < 7)
            QVERIFY(
                _folderMan->scheduler().failureDelay(failures + 2) > _folderMan->scheduler().failureDelay(failures));
    }

    // Both accounts use the same server, so a request for the offline account's folder would show
    // up in the recorded list at the end.
    void disconnectedAccountIsNotPolled()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server, QStringLiteral("u"));
        dav.mkdir(QStringLiteral("polled"));
        dav.mkdir(QStringLiteral("skipped"));
        auto *online = makeAccountState(server.url());
        auto *offline = makeAccountState(server.url(), false);
        _folderMan->scheduler().setSyncEnabled(false);
        Folder *polled = addFolder(online, QStringLiteral("1"), QStringLiteral("/polled"));
        Folder *skipped = addFolder(offline, QStringLiteral("2"), QStringLiteral("/skipped"));
        QVERIFY(polled && skipped);
        // A received ETag switches syncing back on, so the queued folder may start at once: keep the
        // queue as it was first filled.
        QList<Folder *> firstQueued;
        // Only the first queue that is not empty is kept, since the guard leaves firstQueued alone
        // once it holds a folder.
        connect(_folderMan.get(), &FolderMan::scheduleQueueChanged, this, [&] {
            if (firstQueued.isEmpty())
                firstQueued = _folderMan->scheduler().scheduleQueue();
        });

        // At an interval of 0 a folder is due right away. The hour is set again straight after the
        // call, so this stays the only poll.
        _folderMan->scheduler().setRemotePollInterval(0ms);
        _folderMan->scheduler().pollRemoteChanges();
        _folderMan->scheduler().setRemotePollInterval(1h);

        // The new ETag of the connected folder's root queues it.
        QTRY_COMPARE(firstQueued, QList<Folder *>{polled});
        QVERIFY(_folderMan->scheduler().isSyncEnabled());
        // The request list is only final once the run started by the ETag has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!_folderMan->scheduler().anyFolderBusy()
                && _folderMan->scheduler().scheduleQueue().isEmpty(),
            30000);
        QCOMPARE(server.requests("PROPFIND", QStringLiteral("/remote.php/dav/files/u/polled")).size(), 1);
        for (const RecordedRequest &request : server.requests())
            QVERIFY2(!request.path.contains(QStringLiteral("skipped")), qPrintable(request.path));
    }

    // The hook looks at both folders' ETag jobs at the moment a request reaches the server, which
    // shows whether the other job is waiting, running or gone.
    void etagRequestsRunOneAtATimeInAliasOrder()
    {
        FakeServer server;
        QVERIFY(server.listen());
        // Declared before the hook because it captures them by reference. Both are set before the
        // first poll, so no ETag request meets a null pointer.
        Folder *first = nullptr;
        Folder *second = nullptr;
        // What each request saw of the other folder's request when it reached the server.
        QStringList arrivals;
        FakeDav dav(&server, QStringLiteral("u"));
        dav.mkdir(QStringLiteral("first"));
        dav.mkdir(QStringLiteral("second"));
        // Returning nullopt leaves the answer to FakeDav, so the hook watches without changing the
        // outcome.
        dav.setHook([&](const RecordedRequest &request) -> std::optional<Reply> {
            // Depth 0 is the ETag request; the runs that follow list their folders with depth 1.
            if (request.method != "PROPFIND" || request.header("depth") != "0")
                return std::nullopt;
            // etagJob() is not null from the moment a job is created, also while it waits its
            // turn. The first request must therefore see the second job, and the second request
            // must find the first one gone.
            if (request.path.endsWith(QLatin1String("/first")))
                arrivals.append(
                    second->etagJob() ? QStringLiteral("first, second waiting") : QStringLiteral("first alone"));
            else
                arrivals.append(
                    first->etagJob() ? QStringLiteral("second, first alive") : QStringLiteral("second after first"));
            return std::nullopt;
        });
        auto *state = makeAccountState(server.url());
        _folderMan->scheduler().setSyncEnabled(false);
        // Aliases sort "a" before "b"; the folders were added the other way round.
        second = addFolder(state, QStringLiteral("b"), QStringLiteral("/second"));
        first = addFolder(state, QStringLiteral("a"), QStringLiteral("/first"));
        QVERIFY(first && second);
        QSignalSpy firstRuns(first, &Folder::syncFinished);
        QSignalSpy secondRuns(second, &Folder::syncFinished);

        _folderMan->scheduler().setRemotePollInterval(0ms);
        // This call creates the jobs of both folders. Their requests go out one after the other
        // once the event loop runs.
        _folderMan->scheduler().pollRemoteChanges();
        // A second tick while the requests wait adds none.
        _folderMan->scheduler().pollRemoteChanges();
        _folderMan->scheduler().setRemotePollInterval(1h);

        QTRY_COMPARE(arrivals.size(), 2);
        QCOMPARE(arrivals,
            (QStringList{QStringLiteral("first, second waiting"), QStringLiteral("second after first")}));
        QTRY_VERIFY(!first->etagJob() && !second->etagJob());
        // Both ETags were new: both folders sync.
        QTRY_VERIFY_WITH_TIMEOUT(!firstRuns.isEmpty() && !secondRuns.isEmpty()
                && !_folderMan->scheduler().anyFolderBusy(),
            30000);
        // Checked again after the runs: a request added by the second tick, or by a run, would
        // have made it three by now.
        QCOMPARE(arrivals.size(), 2);
    }

    // After one complete run the folder is polled twice, and the time between the polls shows that
    // the interval counts from the last poll.
    void quietFolderIsPolledEachIntervalAfterARun()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server, QStringLiteral("u"));
        dav.mkdir(QStringLiteral("quiet"));
        // A fixed ETag keeps the folder unchanged for the whole test, so a later poll gives no
        // reason to sync.
        dav.entries()[QStringLiteral("quiet")].etag = "etag-quiet";
        Folder *folder = addFolder(makeAccountState(server.url()), QStringLiteral("1"), QStringLiteral("/quiet"));
        QVERIFY(folder);
        QSignalSpy finished(folder, &Folder::syncFinished);
        _folderMan->scheduler().scheduleAllFolders();
        QVERIFY(finished.wait(30000));
        // An ETag request may follow the run. It has to be over before the requests are cleared,
        // or it would count as a poll.
        QTRY_VERIFY_WITH_TIMEOUT(!_folderMan->scheduler().anyFolderBusy() && !folder->etagJob(), 30000);
        // Counts only depth 0, the ETag request. A listing of the same path by a run has depth 1
        // and is left out.
        const auto polls = [&server] {
            const auto checks = server.requests("PROPFIND", QStringLiteral("/remote.php/dav/files/u/quiet"));
            return int(std::count_if(checks.cbegin(), checks.cend(),
                [](const RecordedRequest &request) { return request.header("depth") == "0"; }));
        };
        server.clearRequests();
        // Created after the first run, so any start it records was caused by a poll.
        QSignalSpy started(folder, &Folder::syncStarted);

        // A tick right after the run finds the folder not yet due; no further tick comes (the test drives
        // them), so the poll must come by itself once the interval since the run has passed.
        constexpr auto interval = 3s;
        // The folder is due 3 s after its run, while the second argument of an hour keeps
        // automatic ticks out of the test.
        _folderMan->scheduler().setRemotePollInterval(interval, 1h);
        _folderMan->scheduler().pollRemoteChanges();
        QTRY_COMPARE_WITH_TIMEOUT(polls(), 1, 30000);
        // Starts when the first poll was seen on the server, slightly after it was sent, so the
        // measured time can come out shorter than the real one.
        QElapsedTimer sincePoll;
        sincePoll.start();
        // The server has the request before the folder has the answer; a tick before that finds it busy.
        QTRY_VERIFY_WITH_TIMEOUT(!folder->etagJob(), 30000);

        // The next tick, right after that poll: the folder is due an interval after it, not at once.
        _folderMan->scheduler().pollRemoteChanges();
        QTRY_COMPARE_WITH_TIMEOUT(polls(), 2, 30000);
        // Half of the 3 s interval is enough to tell a kept interval from an immediate poll, and
        // leaves room for the clock's late start.
        QVERIFY2(sincePoll.elapsed() >= 1500, qPrintable(QString::number(sincePoll.elapsed())));
        _folderMan->scheduler().setRemotePollInterval(1h);
        QCOMPARE(started.size(), 0); // nothing changed on the server
    }

    // Sets one account with a push channel beside one without, and checks that polling asks only
    // the second while a push event queues only the first.
    void pushNotificationsReplacePolling()
    {
        // A loopback push endpoint that accepts the login and can announce file changes.
        QWebSocketServer push(QStringLiteral("push"), QWebSocketServer::NonSecureMode);
        // Port 0 lets the system choose a free port, which serverPort() then puts into both URLs.
        QVERIFY(push.listen(QHostAddress::LocalHost, 0));
        // A QPointer turns null when its socket is deleted, so the list holds no dangling
        // pointers.
        QList<QPointer<QWebSocket>> sockets;
        connect(&push, &QWebSocketServer::newConnection, this, [&] {
            QWebSocket *socket = push.nextPendingConnection();
            // The caller owns the sockets the server hands out.
            socket->setParent(&push);
            sockets.append(socket);
            // Each socket has its own counter. The shared pointer keeps it alive after this
            // handler returns. The login takes two text messages, so the answer goes out at the
            // second.
            auto messages = std::make_shared<int>(0);
            connect(socket, &QWebSocket::textMessageReceived, socket, [socket, messages](const QString &) {
                if (++*messages == 2)
                    socket->sendTextMessage(QStringLiteral("authenticated"));
            });
        });
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server, QStringLiteral("u"));
        dav.mkdir(QStringLiteral("polled"));
        // A known value lets the test tell by lastEtag() that the poll's answer has arrived.
        dav.entries()[QStringLiteral("polled")].etag = "etag-1";

        // The push channel only goes to the account's own origin.
        auto *pushed = makeAccountState(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(push.serverPort())));
        auto *polled = makeAccountState(server.url());
        _folderMan->scheduler().setSyncEnabled(false);
        Folder *pushedFolder = addFolder(pushed, QStringLiteral("1"), QStringLiteral("/pushed"));
        Folder *polledFolder = addFolder(polled, QStringLiteral("2"), QStringLiteral("/polled"));
        QVERIFY(pushedFolder && polledFolder);

        // The server offers files push; the folder manager listens once the channel is ready.
        const Account *pushAccount = pushed->account().data();
        // Must exist before the capabilities are set, since setting them starts the channel whose
        // readiness it waits for.
        QSignalSpy ready(pushAccount, &Account::pushNotificationsReady);
        pushed->account()->setCapabilities({{QStringLiteral("notify_push"),
            QVariantMap{{QStringLiteral("type"), QStringList{QStringLiteral("files")}},
                {QStringLiteral("endpoints"),
                    QVariantMap{{QStringLiteral("websocket"),
                        QStringLiteral("ws://127.0.0.1:%1/push/ws").arg(push.serverPort())}}}}}});
        QVERIFY(ready.wait());
        QVERIFY(SyncScheduler::accountUsesFilesPush(pushAccount));

        // A poll asks only the folder without push.
        _folderMan->scheduler().setRemotePollInterval(0ms);
        _folderMan->scheduler().pollRemoteChanges();
        _folderMan->scheduler().setRemotePollInterval(1h);
        // Once this ETag is there the poll has been answered, so the two checks of the push folder
        // after it mean something.
        QTRY_VERIFY(polledFolder->lastEtag() == "etag-1");
        QVERIFY(!pushedFolder->etagJob());
        QVERIFY(pushedFolder->lastEtag().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!_folderMan->scheduler().anyFolderBusy()
                && _folderMan->scheduler().scheduleQueue().isEmpty(),
            30000);

        // A files event schedules the account's folder without asking the server first.
        _folderMan->scheduler().setSyncEnabled(false);
        // Exactly one account offers push, so exactly one socket is expected, and first() is that
        // account's.
        QCOMPARE(sockets.size(), 1);
        sockets.first()->sendTextMessage(QStringLiteral("notify_file"));
        // Syncing was switched off again because the ETag received above had switched it on. With
        // it on, the folder could leave the queue before this check sees it.
        QTRY_VERIFY(_folderMan->scheduler().scheduleQueue().contains(pushedFolder));
        QVERIFY(!_folderMan->scheduler().scheduleQueue().contains(polledFolder));
        QVERIFY(!pushedFolder->etagJob());
    }

    // Syncs real files through the scheduler: first all three folders of two accounts, then one
    // remote change while the second account is offline.
    void endToEndTwoAccountsThreeFolders()
    {
        DavServer dav;
        QString error;
        QVERIFY2(dav.start(&error), qPrintable(error));
        const QDir data(dav.dataDir());
        for (const QString &name : {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}) {
            QVERIFY(data.mkpath(name));
            QFile file(data.filePath(name + QStringLiteral("/") + name + QStringLiteral(".txt")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(name.toUtf8());
        }

        FakeServer server;
        QVERIFY(server.listen());
        // "*" covers all methods, so listings and downloads alike reach the real server. The
        // handler refers to dav, which is declared before the fake server and therefore destroyed
        // after it.
        server.route("*", QRegularExpression(QStringLiteral("^/remote\\.php/dav/")),
            [&dav](const RecordedRequest &request) { return forwardToDav(dav, request); });

        auto *first = makeAccountState(server.url());
        auto *second = makeAccountState(server.url());
        Folder *one = addFolder(first, QStringLiteral("1"), QStringLiteral("/one"));
        Folder *two = addFolder(first, QStringLiteral("2"), QStringLiteral("/two"));
        Folder *three = addFolder(second, QStringLiteral("3"), QStringLiteral("/three"));
        QVERIFY(one && two && three);

        // Runs never overlap; each end is announced 200 ms after the run's status settled.
        int running = 0;
        int maxRunning = 0;
        QHash<Folder *, int> runs;
        // Per folder: whether the call queued at its last status change has run; per run's end, whether it had.
        const auto settled = std::make_shared<QHash<Folder *, bool>>();
        // Gets one entry per finished run. A single false means that syncFinished came before the
        // call queued at the last status change had run.
        QList<bool> settledAtFinish;
        for (Folder *folder : {one, two, three}) {
            connect(folder, &Folder::syncStarted, this, [&, folder] {
                // The counter is raised before the comparison, so a second run starting too early
                // would push the maximum to 2.
                maxRunning = std::max(maxRunning, ++running);
                ++runs[folder];
            });
            // Each status change sets the flag to false and queues a call that sets it to true.
            // That call needs a pass of the event loop, so the flag is true at the finish only if
            // the finish was announced later. The shared pointer keeps the hash valid for calls
            // still queued when the test returns.
            connect(folder, &Folder::syncStateChange, this, [this, settled, folder] {
                settled->insert(folder, false);
                QMetaObject::invokeMethod(
                    this, [settled, folder] { settled->insert(folder, true); }, Qt::QueuedConnection);
            });
            connect(folder, &Folder::syncFinished, this, [&, folder] {
                --running;
                settledAtFinish.append(settled->value(folder));
            });
        }

        _folderMan->scheduler().scheduleAllFolders();
        const QString local = _env->root() + QStringLiteral("/local/");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("1/one.txt"))
                && QFile::exists(local + QStringLiteral("2/two.txt"))
                && QFile::exists(local + QStringLiteral("3/three.txt")),
            30000);
        // The files may exist before their runs have ended, so the counters are read only after
        // everything is idle.
        QTRY_VERIFY_WITH_TIMEOUT(_folderMan->scheduler().scheduleQueue().isEmpty()
                && !_folderMan->scheduler().anyFolderBusy() && running == 0,
            30000);
        QCOMPARE(maxRunning, 1);
        // A run's end comes after what its final status change queued.
        QVERIFY(!settledAtFinish.isEmpty());
        // Relies on the check before it, since an empty list would pass here too.
        QVERIFY(!settledAtFinish.contains(false));

        // Each of those runs downloaded a file, so an ETag check of its root followed at once (the
        // poll interval is an hour).
        const auto rootChecked = [&server](const QString &name) {
            const auto checks = server.requests("PROPFIND", QStringLiteral("/remote.php/dav/files/u/") + name);
            return std::any_of(checks.cbegin(), checks.cend(),
                [](const RecordedRequest &request) { return request.header("depth") == "0"; });
        };
        // The requests run one at a time, the last may still be on its way.
        QTRY_VERIFY(rootChecked(QStringLiteral("one")) && rootChecked(QStringLiteral("two"))
            && rootChecked(QStringLiteral("three")));
        QTRY_VERIFY_WITH_TIMEOUT(_folderMan->scheduler().scheduleQueue().isEmpty()
                && !_folderMan->scheduler().anyFolderBusy(),
            30000);

        // The second account goes offline; a remote change in folder two is seen by the poll.
        second->setConnected(false);
        // A copy for comparison: runs grows further, and only the increase after this point
        // counts.
        const QHash<Folder *, int> runsBefore = runs;
        // Without this the requests of folder three's first run would fail the last loop.
        server.clearRequests();
        {
            // The inner scope closes the file, so its content is written out before the short poll
            // interval is set.
            QFile file(data.filePath(QStringLiteral("two/new.txt")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("new");
        }
        // Here the scheduler's own timer does the polling and no slot is called by hand.
        _folderMan->scheduler().setRemotePollInterval(100ms);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("2/new.txt")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!_folderMan->scheduler().anyFolderBusy() && running == 0, 30000);
        _folderMan->scheduler().setRemotePollInterval(1h);

        // Apache sends no file ids, so its root's ETag vouches for nothing below: folder one may be listed
        // by a poll too. Folder three's account is offline.
        QVERIFY(runs.value(two) > runsBefore.value(two));
        QCOMPARE(runs.value(three), runsBefore.value(three));
        QCOMPARE(maxRunning, 1);
        for (const RecordedRequest &request : server.requests())
            QVERIFY2(!request.path.contains(QStringLiteral("/three")), qPrintable(request.path));
    }

    // Deletes all local files of a synced folder, so that the next run would empty the server
    // directory, and answers the resulting question with the button that restores them.
    void removeAllQuestionPausesAndRestores()
    {
        DavServer dav;
        QString error;
        QVERIFY2(dav.start(&error), qPrintable(error));
        const QDir data(dav.dataDir());
        QVERIFY(data.mkpath(QStringLiteral("keep")));
        for (const QString &name : {QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt")}) {
            QFile file(data.filePath(QStringLiteral("keep/") + name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(name.toUtf8());
        }
        FakeServer server;
        QVERIFY(server.listen());
        server.route("*", QRegularExpression(QStringLiteral("^/remote\\.php/dav/")),
            [&dav](const RecordedRequest &request) { return forwardToDav(dav, request); });
        auto *state = makeAccountState(server.url());
        Folder *folder = addFolder(state, QStringLiteral("keep"), QStringLiteral("/keep"));
        QVERIFY(folder);

        const QString local = _env->root() + QStringLiteral("/local/keep/");
        _folderMan->scheduler().scheduleFolder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("c.txt")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!_folderMan->scheduler().anyFolderBusy()
                && _folderMan->scheduler().scheduleQueue().isEmpty(),
            30000);

        // The folder was idle, so the journal knows all three files. Removing every one makes the
        // next run look like a wish to delete everything.
        for (const QString &name : {QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt")})
            QVERIFY(QFile::remove(local + name));

        bool asked = false;
        bool pausedWhileAsked = false;
        // Has to be set up before the run is scheduled, because the message box blocks in its own
        // event loop and the test could not answer it from outside.
        answerNextModal(
            [&](QWidget *dialog) {
                // Another kind of dialog is left unanswered and asked stays false, so the test
                // fails at the wait below.
                auto *box = qobject_cast<QMessageBox *>(dialog);
                if (!box)
                    return;
                asked = true;
                // Read while the box is still open, since the answer ends the pause.
                pausedWhileAsked = folder->isSyncPaused();
                // The button is chosen by its role, so the test does not depend on its text or
                // language.
                for (QAbstractButton *button : box->buttons()) {
                    if (box->buttonRole(button) == QMessageBox::AcceptRole)
                        button->click();
                }
            },
            30000);
        _folderMan->scheduler().scheduleFolder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(asked, 30000);
        QVERIFY(pausedWhileAsked);
        QVERIFY(!folder->isSyncPaused());
        // Restoring brings the files back from the server and removes nothing there.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("a.txt"))
                && QFile::exists(local + QStringLiteral("c.txt")),
            30000);
        // The server's copy is checked on disk, which shows that the deletion was not carried over
        // before or after the answer.
        QVERIFY(QFile::exists(data.filePath(QStringLiteral("keep/b.txt"))));
    }
};

// Sets up a full application object, which the folder dialogs and the message box need.
QTEST_MAIN(TestFolderScheduling)
#include "tst_folderscheduling.moc"
