// Start-up of the real program with N accounts of M folders each: from exec to the first time its event
// loop is idle, nothing posted, due or ready (the program prints a line then when VANDRA_REPORT_IDLE is
// set; the anchors tell it by the same rule, once their window is shown), with the processor time
// and the minor page faults it took until then, its resident memory (RSS; PSS whole and anonymous) and
// thread count at that moment, after a few seconds of idling, and 30 s after its start, when its accounts
// have connected to their servers and its folders have had their first sync. First start (a prepared
// configuration only) and later start (after the first one ended normally) alternate with a minimal Qt Quick
// program started the same way, the anchor, and with a like one showing a Qt Quick Controls window (its row
// against the anchor shows what the toolkit of the program's window costs by itself). The last table judges
// the window: its start against the start without it plus the anchor's, its PSS against the Controls
// anchor's.
//
// Usage: bench_startup [--accounts N] [--folders M] [--curve] [--reps R] [--settle-ms S] [--connected-ms C]
//        [--threads] [--mode window|background] [--poll [--interval-ms I]]
// (or BENCH_ACCOUNTS, BENCH_FOLDERS, BENCH_REPS, BENCH_SETTLE_MS, BENCH_CONNECTED_MS; defaults 10, 10, 3,
// 3000, 30000). --curve measures one account with 1, 10 and 100 folders and 10 accounts with 10 folders
// each in turn; --threads prints the program's threads by name at the last sample. The program starts as
// a user starts it, its tray window loaded and shown (the idle mark then is the first idle with the window
// shown; offscreen has no notification area, so the program shows its window at once), and again with
// --background, as an autostart on a desktop with a notification area, where it shows no window until the
// icon is clicked; --mode window|background runs one of the two. --poll instead measures a server change
// reaching the disk when only the poll (interval I, default 30 s) can see it, R rounds. The program is
// $VANDRA_BIN_DIR/vandra, else bin/vandra of the build this benchmark belongs to. QT_QPA_PLATFORM is
// passed on when set (run under xvfb-run with QT_QPA_PLATFORM=xcb for a display), else "offscreen".
// Each account has its own scripted WebDAV server on loopback (a thread of this benchmark) and its app
// password in the keychain: run it inside `dbus-run-session --`; it unlocks a keyring of its own there.

#include "benchkeyring.h"
#include "benchutil.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <csignal>
#include <unistd.h>

using namespace Kiv::Bench;
using Kiv::Test::FakeDav;
using Kiv::Test::FakeServer;
using Kiv::Test::RecordedRequest;
using Kiv::Test::Reply;

namespace {

const QByteArray idleLine = "event loop idle";
const QString appPasswordC = QStringLiteral("app-password");

QByteArray ocsEnvelope(const QByteArray &data)
{
    return "{\"ocs\":{\"meta\":{\"statuscode\":100,\"message\":\"OK\"},\"data\":" + data + "}}";
}

/// One scripted WebDAV server for each account (user "user<a>", folders "f0".."f<M-1>" with a file each),
/// answering what a connection check and a connected account ask for. They live on a thread of their
/// own, since the measuring loop blocks. Requests without the user's app password get 401.
class AccountServers {
public:
    AccountServers(int accounts, int folders)
    {
        _context.moveToThread(&_thread);
        _thread.start();
        onThread([&] {
            for (int a = 0; a < accounts; ++a) {
                const QString user = QStringLiteral("user%1").arg(a);
                auto server = std::make_unique<FakeServer>();
                if (!server->listen())
                    return;
                auto dav = std::make_unique<FakeDav>(server.get(), user);
                for (int f = 0; f < folders; ++f)
                    dav->addFile(QStringLiteral("f%1/remote.txt").arg(f), "from the server");
                const QByteArray authorization = "Basic "
                    + (user + QLatin1Char(':') + appPasswordC).toUtf8().toBase64();
                dav->setHook([authorization](const RecordedRequest &request) -> std::optional<Reply> {
                    if (request.header("authorization") != authorization)
                        return Reply::text(401).header("WWW-Authenticate", "Basic realm=\"dav\"");
                    return std::nullopt;
                });
                routeAccount(*server, user, authorization);
                _servers.push_back(std::move(server));
                _davs.push_back(std::move(dav));
            }
        });
    }

    ~AccountServers()
    {
        onThread([this] {
            _davs.clear();
            _servers.clear();
        });
        _thread.quit();
        _thread.wait();
    }

    void clearRequests()
    {
        onThread([this] {
            for (const auto &server : _servers)
                server->clearRequests();
        });
    }

    /// Gives an account's file new content, as another client's upload would.
    void edit(int account, const QString &path, const QByteArray &content)
    {
        onThread([&] { _davs.at(static_cast<size_t>(account))->edit(path, content); });
    }

    bool isValid(int accounts) const { return static_cast<int>(_servers.size()) == accounts; }
    QUrl url(int account) const { return _servers.at(static_cast<size_t>(account))->url(); }

    /// Accounts whose user information was fetched with their credentials (the last step of connecting),
    /// and folders of all accounts that were listed with them.
    void progress(int *connected, int *listedFolders)
    {
        onThread([&] {
            *connected = 0;
            *listedFolders = 0;
            for (size_t a = 0; a < _servers.size(); ++a) {
                const QString user = QStringLiteral("user%1").arg(a);
                const QByteArray authorization = "Basic "
                    + (user + QLatin1Char(':') + appPasswordC).toUtf8().toBase64();
                QSet<QString> listed;
                bool userInfo = false;
                const QString folderPrefix = QStringLiteral("/remote.php/dav/files/") + user + QStringLiteral("/f");
                for (const RecordedRequest &request : _servers[a]->requests()) {
                    if (request.header("authorization") != authorization)
                        continue;
                    if (request.method == "GET" && request.path == QLatin1String("/ocs/v1.php/cloud/user"))
                        userInfo = true;
                    else if (request.method == "PROPFIND" && request.path.startsWith(folderPrefix))
                        listed.insert(request.path.mid(folderPrefix.size()).section(QLatin1Char('/'), 0, 0));
                }
                *connected += userInfo ? 1 : 0;
                *listedFolders += static_cast<int>(listed.size());
            }
        });
    }

private:
    template <typename Function>
    void onThread(Function function)
    {
        QMetaObject::invokeMethod(&_context, function, Qt::BlockingQueuedConnection);
    }

    static void routeAccount(FakeServer &server, const QString &user, const QByteArray &authorization)
    {
        server.route("GET", QStringLiteral("/status.php"),
            Reply::json("{\"installed\":true,\"maintenance\":false,\"needsDbUpgrade\":false,"
                        "\"version\":\"28.0.1.0\",\"versionstring\":\"28.0.1\"}"));
        const QByteArray userJson = user.toUtf8();
        auto authorized = [authorization](const Reply &reply) {
            return [authorization, reply](const RecordedRequest &request) {
                if (request.header("authorization") != authorization)
                    return Reply::text(401).header("WWW-Authenticate", "Basic realm=\"dav\"");
                return reply;
            };
        };
        server.route("GET", QStringLiteral("/ocs/v1.php/cloud/capabilities"),
            authorized(Reply::json(ocsEnvelope("{\"version\":{\"string\":\"28.0.1\"},\"capabilities\":"
                                               "{\"core\":{\"pollinterval\":60},\"dav\":{\"chunking\":\"1.0\"}}}"))));
        server.route("GET", QStringLiteral("/ocs/v1.php/cloud/user"),
            authorized(
                Reply::json(ocsEnvelope("{\"id\":\"" + userJson + "\",\"display-name\":\"" + userJson + "\"}"))));
        server.route("GET", QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms"),
            authorized(Reply::json(ocsEnvelope("{\"hasSigned\":true}"))));
        server.route("GET", QStringLiteral("/ocs/v2.php/core/navigation/apps"),
            authorized(Reply::json(ocsEnvelope("[]"))));
        server.route("GET", QRegularExpression(QStringLiteral("^/index\\.php/avatar/")), Reply::text(404));
        server.route("GET", QStringLiteral("/index.php/204"), Reply::text(204));
    }

    QThread _thread;
    QObject _context;
    std::vector<std::unique_ptr<FakeServer>> _servers;
    std::vector<std::unique_ptr<FakeDav>> _davs;
};

struct Start {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0; // user and system time until the idle line
    qint64 faults = 0; // minor page faults until the idle line: most of a start's time on a machine where they are dear
    double rssMb = 0;
    int threads = 0;
    double pss = 0; // proportional set size in MB, whole and its anonymous part (heap and stacks)
    double pssAnon = 0;
    double idleRssMb = 0;
    int idleThreads = 0;
    double idlePss = 0;
    double idlePssAnon = 0;
    // connectedMs after the start, with the accounts connected
    double connectedRssMb = 0;
    int connectedThreads = 0;
    double connectedCpuSeconds = 0;
    QString threadNames;
};

/// The process's threads by name ("name xN"), from /proc/<pid>/task/*/comm.
QString threadNames(qint64 pid)
{
    std::map<QString, int> counts;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly))
            ++counts[QString::fromUtf8(comm.readAll().trimmed())];
    }
    QStringList names;
    for (const auto &[name, count] : counts)
        names.append(count > 1 ? QStringLiteral("%1 x%2").arg(name).arg(count) : name);
    return names.join(QStringLiteral(", "));
}

/// The 1-minute load average now, printed with each run's figures.
double loadNow()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readLine().split(' ').value(0).toDouble() : 0;
}

/// VmRSS in MB and the number of threads of a running process.
void readStatus(qint64 pid, double *rssMb, int *threads)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            *rssMb = line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
        else if (line.startsWith("Threads:"))
            *threads = line.mid(8).trimmed().toInt();
    }
}

/// Field `field` (numbered as in proc(5), from 3 on) of /proc/<pid>/stat, or 0.
double statField(qint64 pid, int field)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which may hold spaces, start with the state (field 3).
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return field - 3 < fields.size() ? fields.at(field - 3).toDouble() : 0;
}

/// User and system time (utime and stime) a running process has used so far.
double processCpuSeconds(qint64 pid)
{
    return (statField(pid, 14) + statField(pid, 15)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// Minor page faults (minflt) of a running process so far: its own threads, not its children.
qint64 processMinorFaults(qint64 pid)
{
    return static_cast<qint64>(statField(pid, 10));
}

/// Keeps reading the process's output (so a chatty log cannot block it on a full pipe) until msecs after
/// the timer's start.
void drainUntil(QProcess &process, const QElapsedTimer &timer, qint64 msecs)
{
    while (timer.elapsed() < msecs && process.state() == QProcess::Running) {
        process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, msecs - timer.elapsed())));
        process.readAllStandardError();
    }
}

/// Ends a running program with SIGTERM (a normal quit, so it saves what it saves at exit), killing it if it
/// has not ended within a minute.
void end(QProcess &process, const QString &program)
{
    if (process.state() != QProcess::Running)
        return;
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    QElapsedTimer ending;
    ending.start();
    while (process.state() == QProcess::Running && ending.elapsed() < 60000) {
        process.waitForFinished(100);
        process.readAllStandardError();
    }
    if (process.state() == QProcess::Running) {
        std::fprintf(stderr, "%s did not end on SIGTERM; killed\n", qPrintable(program));
        process.kill();
        process.waitForFinished();
    }
}

/// Reads a started program's errors until its idle line, within deadlineMs; `tail` keeps the last of them.
bool waitForIdleLine(QProcess &process, int deadlineMs, QByteArray *tail)
{
    const QDeadlineTimer deadline(deadlineMs);
    while (!deadline.hasExpired() && process.state() != QProcess::NotRunning) {
        if (!process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime()))))
            continue;
        *tail += process.readAllStandardError();
        if (tail->contains(idleLine))
            return true;
        // Keep only the tail, where a marker split across reads would be.
        if (tail->size() > 4096)
            *tail = tail->right(64);
    }
    return false;
}

/// Starts a program, waits for its idle line, samples it, lets it idle, samples again settleMs later and
/// connectedMs after its start (calling atConnected there), and ends it with SIGTERM (a normal quit, so it
/// saves what it saves at exit). With window, the idle line is the first once a window is shown.
Start measure(const QString &program, const QStringList &arguments, int settleMs, int connectedMs, bool names,
    bool window = false, const std::function<void()> &atConnected = {},
    const std::function<void(bool settled)> &atSample = {})
{
    QProcess process;
    prepareProgram(process, window);

    Start start;
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    QByteArray errors;
    if (waitForIdleLine(process, 180000, &errors)) {
        start.seconds = timer.nsecsElapsed() / 1e9;
        start.cpuSeconds = processCpuSeconds(process.processId());
        start.faults = processMinorFaults(process.processId());
        start.ok = true;
    }
    if (!start.ok) {
        std::fprintf(stderr, "%s gave no idle line; last output: %s\n", qPrintable(program),
            errors.right(2000).constData());
    } else {
        readStatus(process.processId(), &start.rssMb, &start.threads);
        start.pss = pssMb(process.processId());
        start.pssAnon = pssMb(process.processId(), QByteArrayLiteral("Pss_Anon"));
        if (atSample)
            atSample(false);
        QElapsedTimer idle;
        idle.start();
        drainUntil(process, idle, settleMs);
        readStatus(process.processId(), &start.idleRssMb, &start.idleThreads);
        start.idlePss = pssMb(process.processId());
        start.idlePssAnon = pssMb(process.processId(), QByteArrayLiteral("Pss_Anon"));
        if (atSample)
            atSample(true);
        drainUntil(process, timer, connectedMs);
        readStatus(process.processId(), &start.connectedRssMb, &start.connectedThreads);
        start.connectedCpuSeconds = processCpuSeconds(process.processId());
        if (atConnected)
            atConnected();
        if (names)
            start.threadNames = threadNames(process.processId());
    }
    end(process, program);
    return start;
}

/// Starts a program and waits for its idle line; it keeps running until ended.
bool startIdle(QProcess &process, const QString &program)
{
    prepareProgram(process, false);
    process.start(program, {});
    QByteArray errors;
    return waitForIdleLine(process, 60000, &errors);
}

/// The configuration of N accounts with M folders each, each account on its own server with its app
/// password in the keychain; folder ids repeat across accounts (0..M-1 in each), as every account's own
/// set-up numbers them.
bool writeConfiguration(const Kiv::Test::TestEnv &env, const AccountServers &servers, int accounts, int folders)
{
    QDir().mkpath(env.configDir());
    QSettings settings(env.configDir() + QStringLiteral("/vandra.cfg"), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Accounts"));
    settings.setValue(QStringLiteral("version"), 13);
    for (int a = 0; a < accounts; ++a) {
        settings.beginGroup(QString::number(a));
        settings.setValue(QStringLiteral("version"), 13);
        const QString url = servers.url(a).toString();
        settings.setValue(QStringLiteral("url"), url);
        if (!writeKeychain(QStringLiteral("user%1:%2/:%1").arg(a).arg(url), appPasswordC))
            return false;
        settings.setValue(QStringLiteral("authType"), QStringLiteral("webflow"));
        settings.setValue(QStringLiteral("webflow_user"), QStringLiteral("user%1").arg(a));
        settings.setValue(QStringLiteral("dav_user"), QStringLiteral("user%1").arg(a));
        settings.setValue(QStringLiteral("displayName"), QStringLiteral("User %1").arg(a));
        for (int f = 0; f < folders; ++f) {
            const QString local = env.makeDir(QStringLiteral("sync/a%1/f%2").arg(a).arg(f));
            env.writeFile(QStringLiteral("sync/a%1/f%2/readme.txt").arg(a).arg(f), "hello");
            settings.beginGroup(QStringLiteral("Folders/%1").arg(f));
            settings.setValue(QStringLiteral("localPath"), local + QLatin1Char('/'));
            settings.setValue(QStringLiteral("targetPath"), QStringLiteral("/f%1").arg(f));
            settings.setValue(QStringLiteral("journalPath"), QStringLiteral(".sync_%1.db").arg(f));
            settings.setValue(QStringLiteral("paused"), false);
            settings.setValue(QStringLiteral("version"), 2);
            settings.endGroup();
        }
        settings.endGroup();
    }
    settings.endGroup();
    settings.sync();
    return true;
}

/// Whether a file holds exactly the given bytes.
bool holds(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll() == content;
}

/// Keeps the program's output drained until the file holds the content or msecs after the timer's start;
/// whether it does.
bool waitForContent(QProcess &process, const QString &path, const QByteArray &content, const QElapsedTimer &timer,
    qint64 msecs)
{
    while (!holds(path, content)) {
        if (timer.elapsed() >= msecs || process.state() != QProcess::Running)
            return false;
        process.waitForReadyRead(20);
        process.readAllStandardError();
    }
    return true;
}

/// A change on the server reaching the disk when only polls can see it (the server offers no push): one
/// account with one folder and the given poll interval. After the first sync, round after round, the
/// server's file changes at a random moment within an interval, and the time until the local file holds
/// the new content is taken.
Series measurePolls(const QString &program, int rounds, int intervalMs)
{
    Series latency;
    Kiv::Test::TestEnv env;
    AccountServers servers(1, 1);
    if (!servers.isValid(1) || !writeConfiguration(env, servers, 1, 1)) {
        std::fprintf(stderr, "could not set up the server or the keychain\n");
        return latency;
    }
    {
        QSettings settings(env.configDir() + QStringLiteral("/vandra.cfg"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("remotePollInterval"), intervalMs);
    }
    const QString localFile = env.makeDir(QStringLiteral("sync/a0/f0")) + QStringLiteral("/remote.txt");

    QProcess process;
    prepareProgram(process, false);
    process.start(program, {QStringLiteral("--background")});
    process.waitForStarted();
    QElapsedTimer timer;
    timer.start();
    if (!waitForContent(process, localFile, "from the server", timer, 120000)) {
        std::fprintf(stderr, "the first sync did not bring the server's file\n");
        end(process, program);
        return latency;
    }
    for (int round = 1; round <= rounds; ++round) {
        const qint64 delay = QRandomGenerator::global()->bounded(intervalMs);
        QElapsedTimer waiting;
        waiting.start();
        drainUntil(process, waiting, delay);
        const QByteArray content = "round " + QByteArray::number(round);
        servers.edit(0, QStringLiteral("f0/remote.txt"), content);
        QElapsedTimer reaching;
        reaching.start();
        if (!waitForContent(process, localFile, content, reaching, 3 * qint64(intervalMs))) {
            std::fprintf(stderr, "round %d: the change did not reach the disk within %d s\n", round,
                3 * intervalMs / 1000);
            break;
        }
        latency.add(reaching.nsecsElapsed() / 1e9);
        std::printf("  round %d: changed %.1f s after the last change arrived, on disk %.3f s later\n", round,
            delay / 1000.0, reaching.nsecsElapsed() / 1e9);
    }
    end(process, program);
    return latency;
}

/// Folder entries in the configuration (a repeated entry counts twice).
int folderEntries(const Kiv::Test::TestEnv &env)
{
    QFile file(env.configDir() + QStringLiteral("/vandra.cfg"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return static_cast<int>(file.readAll().count("\\localPath="));
}

void printHeader(const char *title)
{
    std::printf("\n%-34s %8s %8s %8s %8s   %7s %7s   %7s %7s   %7s %7s %7s %6s\n", title, "min s", "median s", "max s",
        "cpu s", "RSS MB", "threads", "idle MB", "threads", "30s MB", "threads", "cpu s", "listed");
}

void printRow(const QString &what, const std::map<QString, Series> &figures, const QString &key)
{
    auto get = [&](const char *suffix) {
        const auto it = figures.find(key + QLatin1String(suffix));
        return it == figures.end() ? Series() : it->second;
    };
    const Series time = get(" s");
    const Series listed = get(" listed");
    std::printf("%-34s %8.3f %8.3f %8.3f %8.3f   %7.1f %7d   %7.1f %7d   %7.1f %7d %7.3f %6s\n", qPrintable(what),
        time.min(), time.median(), time.max(), get(" cpu").median(), get(" rss").median(),
        static_cast<int>(get(" threads").median()), get(" idle rss").median(),
        static_cast<int>(get(" idle threads").median()), get(" connected rss").median(),
        static_cast<int>(get(" connected threads").median()), get(" connected cpu").median(),
        listed.isEmpty() ? "-" : QByteArray::number(listed.median(), 'f', 0).constData());
    std::printf("%-34s runs s: %s; cpu s: %s; 30s MB: %s\n", "", time.runs().constData(),
        get(" cpu").runs().constData(), get(" connected rss").runs(1).constData());
}

/// Min / median / max of one figure.
void printSpread(const QString &what, const std::map<QString, Series> &figures, const QString &key)
{
    const auto it = figures.find(key);
    if (it == figures.end())
        return;
    std::printf("%-48s %8.3f %8.3f %8.3f\n", qPrintable(what), it->second.min(), it->second.median(), it->second.max());
}

double median(const std::map<QString, Series> &figures, const QString &key)
{
    const auto it = figures.find(key);
    return it == figures.end() ? 0 : it->second.median();
}

void record(std::map<QString, Series> &figures, const QString &key, const Start &start)
{
    if (!start.ok)
        return;
    figures[key + QStringLiteral(" s")].add(start.seconds);
    figures[key + QStringLiteral(" cpu")].add(start.cpuSeconds);
    figures[key + QStringLiteral(" faults")].add(static_cast<double>(start.faults));
    figures[key + QStringLiteral(" rss")].add(start.rssMb);
    figures[key + QStringLiteral(" threads")].add(start.threads);
    figures[key + QStringLiteral(" idle rss")].add(start.idleRssMb);
    figures[key + QStringLiteral(" idle threads")].add(start.idleThreads);
    figures[key + QStringLiteral(" pss")].add(start.pss);
    figures[key + QStringLiteral(" pss anon")].add(start.pssAnon);
    figures[key + QStringLiteral(" idle pss")].add(start.idlePss);
    figures[key + QStringLiteral(" idle pss anon")].add(start.idlePssAnon);
    figures[key + QStringLiteral(" connected rss")].add(start.connectedRssMb);
    figures[key + QStringLiteral(" connected threads")].add(start.connectedThreads);
    figures[key + QStringLiteral(" connected cpu")].add(start.connectedCpuSeconds);
}

struct Configuration {
    int accounts;
    int folders;
    QString name() const { return QStringLiteral("%1 x %2").arg(accounts).arg(folders); }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QStringList arguments = app.arguments();
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        std::printf("usage: bench_startup [--accounts N] [--folders M] [--curve] [--reps R] [--settle-ms S]\n"
                    "                     [--connected-ms C] [--threads] [--mode window|background] [--poll]\n"
                    "  Start-up of the program with N accounts of M folders each (default 10 x 10) to its first\n"
                    "  idle event loop: elapsed and processor time, RSS and threads then, after S ms of idling\n"
                    "  (default 3000) and C ms after the start (default 30000), when the accounts have connected\n"
                    "  to their loopback servers; first and later start, against a minimal Qt Quick program;\n"
                    "  R repetitions (default 3). --curve: 1 account with 1, 10 and 100 folders, then 10 accounts\n"
                    "  x 10 folders. --threads: the threads by name at the last sample. Each start is measured\n"
                    "  with the tray window shown (to the first idle with it shown) and with --background;\n"
                    "  --mode window or --mode background measures one of them.\n"
                    "  --poll [--interval-ms I]: a server change reaching the disk by polling alone (poll\n"
                    "  interval I, default 30000), one account with one folder, R rounds.\n"
                    "  Run inside dbus-run-session: it unlocks a keyring of its own for the app passwords.\n");
        return 0;
    }
    Kiv::Bench::printLoad("at start");
    const int accounts = static_cast<int>(option(arguments, QStringLiteral("--accounts"), "BENCH_ACCOUNTS", 10));
    const int folders = static_cast<int>(option(arguments, QStringLiteral("--folders"), "BENCH_FOLDERS", 10));
    const int reps = static_cast<int>(option(arguments, QStringLiteral("--reps"), "BENCH_REPS", 3));
    const int settleMs = static_cast<int>(option(arguments, QStringLiteral("--settle-ms"), "BENCH_SETTLE_MS", 3000));
    const int connectedMs = static_cast<int>(
        option(arguments, QStringLiteral("--connected-ms"), "BENCH_CONNECTED_MS", 30000));
    const bool curve = arguments.contains(QStringLiteral("--curve"));
    const bool polls = arguments.contains(QStringLiteral("--poll"));
    const int intervalMs = static_cast<int>(
        option(arguments, QStringLiteral("--interval-ms"), "BENCH_INTERVAL_MS", 30000));
    const bool names = arguments.contains(QStringLiteral("--threads"));
    const qsizetype modeAt = arguments.indexOf(QStringLiteral("--mode"));
    const QString onlyMode = modeAt >= 0 && modeAt + 1 < arguments.size() ? arguments.at(modeAt + 1) : QString();
    struct Mode {
        QString name;
        QStringList arguments;
        bool window;
    };
    QList<Mode> modes;
    if (onlyMode.isEmpty() || onlyMode == QLatin1String("window"))
        modes.append({QStringLiteral("window"), {}, true});
    if (onlyMode.isEmpty() || onlyMode == QLatin1String("background"))
        modes.append({QStringLiteral("--background"), {QStringLiteral("--background")}, false});
    const QList<Configuration> configurations = curve ? QList<Configuration>{{1, 1}, {1, 10}, {1, 100}, {10, 10}}
                                                      : QList<Configuration>{{accounts, folders}};

    const QString benchDir = QCoreApplication::applicationDirPath();
    const QString binDir = qEnvironmentVariableIsSet("VANDRA_BIN_DIR")
        ? qEnvironmentVariable("VANDRA_BIN_DIR")
        : QDir::cleanPath(benchDir + QStringLiteral("/../../bin"));
    const QString program = binDir + QStringLiteral("/vandra");
    const QString anchor = benchDir + QStringLiteral("/bench_startup_anchor");
    const QString controlsAnchor = benchDir + QStringLiteral("/bench_startup_anchor_controls");
    for (const QString &path : {program, anchor, controlsAnchor}) {
        if (!QFileInfo(path).isExecutable()) {
            std::fprintf(stderr, "not found: %s\n", qPrintable(path));
            return 1;
        }
    }
    QStringList configurationNames;
    for (const Configuration &configuration : configurations)
        configurationNames.append(configuration.name());
    QStringList modeNames;
    for (const Mode &mode : modes)
        modeNames.append(mode.name);
    if (polls) {
        std::printf("%s: a server change reaching the disk by polling, interval %d s, %d rounds\n", qPrintable(program),
            intervalMs / 1000, reps);
    } else {
        std::printf("%s (%s): accounts x folders %s, %d repetitions, platform %s\n", qPrintable(program),
            qPrintable(modeNames.join(QStringLiteral(", "))), qPrintable(configurationNames.join(QStringLiteral(", "))),
            reps, qEnvironmentVariableIsSet("QT_QPA_PLATFORM") ? qgetenv("QT_QPA_PLATFORM").constData() : "offscreen");
    }

    const QTemporaryDir keyringDir;
    if (!unlockKeyring(keyringDir.path())) {
        std::fprintf(stderr, "could not start an unlocked keyring; run inside dbus-run-session\n");
        return 1;
    }

    if (polls) {
        const Series latency = measurePolls(program, reps, intervalMs);
        std::printf("\n%-34s %8s %8s %8s   %s\n", "change to disk", "min s", "median s", "max s", "goal");
        std::printf("%-34s %8.3f %8.3f %8.3f   <= %.0f s\n", "poll only", latency.min(), latency.median(),
            latency.max(), intervalMs / 1000.0 + 2);
        std::printf("%-34s runs s: %s\n", "", latency.runs().constData());
        Kiv::Bench::printLoad("at end");
        return latency.count() == reps ? 0 : 1;
    }

    std::map<QString, Series> figures;
    for (int rep = 0; rep < reps; ++rep) {
        auto ours = [&] {
            for (const Configuration &configuration : configurations) {
                for (const Mode &mode : modes) {
                    Kiv::Test::TestEnv env; // a fresh home: the first start finds only the configuration
                    AccountServers servers(configuration.accounts, configuration.folders);
                    if (!servers.isValid(configuration.accounts)
                        || !writeConfiguration(env, servers, configuration.accounts, configuration.folders)) {
                        std::fprintf(stderr, "could not set up the servers or the keychain\n");
                        continue;
                    }
                    const int before = folderEntries(env);
                    // Accounts connected and folders listed by each start's sample at connectedMs.
                    int connected[2] = {0, 0};
                    int listed[2] = {0, 0};
                    servers.clearRequests();
                    const Start first = measure(program, mode.arguments, settleMs, connectedMs, names, mode.window,
                        [&] { servers.progress(&connected[0], &listed[0]); });
                    const int afterFirst = folderEntries(env);
                    servers.clearRequests();
                    const Start later = measure(program, mode.arguments, settleMs, connectedMs, names, mode.window,
                        [&] { servers.progress(&connected[1], &listed[1]); });
                    const int afterLater = folderEntries(env);
                    const QString key = configuration.name() + QLatin1Char(' ') + mode.name;
                    record(figures, key + QStringLiteral(" first"), first);
                    record(figures, key + QStringLiteral(" later"), later);
                    if (first.ok)
                        figures[key + QStringLiteral(" first listed")].add(listed[0]);
                    if (later.ok)
                        figures[key + QStringLiteral(" later listed")].add(listed[1]);
                    std::printf(
                        "  round %d, %s %s: first %.3f s (cpu %.3f s, PSS %.1f MB at idle, %.1f MB settled, %.1f "
                        "MB RSS at %d ms), later %.3f s (cpu %.3f s, PSS %.1f / %.1f MB, %.1f MB RSS); folder "
                        "entries %d, after first start %d, after later start %d; at the %d ms sample %d / %d of %d "
                        "accounts connected, %d / %d of %d folders listed (first / later); load %.2f\n",
                        rep + 1, qPrintable(configuration.name()), qPrintable(mode.name), first.seconds,
                        first.cpuSeconds, first.pss, first.idlePss, first.connectedRssMb, connectedMs, later.seconds,
                        later.cpuSeconds, later.pss, later.idlePss, later.connectedRssMb, before, afterFirst,
                        afterLater, connectedMs, connected[0], connected[1], configuration.accounts, listed[0],
                        listed[1], configuration.accounts * configuration.folders, loadNow());
                    if (names)
                        std::printf("    threads: %s\n", qPrintable(later.threadNames));
                }
            }
        };
        auto theirs = [&] {
            Kiv::Test::TestEnv env;
            const Start start = measure(anchor, {}, settleMs, connectedMs, names);
            record(figures, QStringLiteral("anchor"), start);
            std::printf("  round %d: minimal Qt Quick program %.3f s (cpu %.3f s, PSS %.1f MB at idle, %.1f MB "
                        "settled, %.1f MB RSS at %d ms); load %.2f\n",
                rep + 1, start.seconds, start.cpuSeconds, start.pss, start.idlePss, start.connectedRssMb, connectedMs,
                loadNow());
            const Start controls = measure(controlsAnchor, {}, settleMs, connectedMs, names);
            record(figures, QStringLiteral("controls anchor"), controls);
            std::printf("  round %d: minimal Qt Quick Controls program %.3f s (cpu %.3f s, PSS %.1f MB at idle, "
                        "%.1f MB settled, %.1f MB RSS at %d ms); load %.2f\n",
                rep + 1, controls.seconds, controls.cpuSeconds, controls.pss, controls.idlePss, controls.connectedRssMb,
                connectedMs, loadNow());
        };
        if (rep % 2 == 0) {
            ours();
            theirs();
        } else {
            theirs();
            ours();
        }
    }

    // PSS side by side: the Qt Quick Controls program runs while the program starts with its window, so
    // that the libraries both map are shared between the two alike whatever else the machine runs.
    Series sidePss[2];
    Series sideIdlePss[2];
    const bool withWindow = std::any_of(modes.cbegin(), modes.cend(), [](const Mode &mode) { return mode.window; });
    for (int rep = 0; withWindow && rep < reps; ++rep) {
        const Configuration configuration = configurations.constLast();
        Kiv::Test::TestEnv env;
        AccountServers servers(configuration.accounts, configuration.folders);
        if (!servers.isValid(configuration.accounts)
            || !writeConfiguration(env, servers, configuration.accounts, configuration.folders))
            break;
        QProcess companion;
        if (!startIdle(companion, controlsAnchor)) {
            std::fprintf(stderr, "the Qt Quick Controls program gave no idle line\n");
            break;
        }
        double companionPss[2] = {0, 0};
        const Start start = measure(program, {}, settleMs, settleMs, false, true, {},
            [&](bool settled) { companionPss[settled ? 1 : 0] = pssMb(companion.processId()); });
        end(companion, controlsAnchor);
        if (!start.ok)
            continue;
        sidePss[0].add(start.pss);
        sidePss[1].add(companionPss[0]);
        sideIdlePss[0].add(start.idlePss);
        sideIdlePss[1].add(companionPss[1]);
        std::printf("  side by side %d, %s window: PSS %.1f MB at idle (Qt Quick Controls program %.1f MB, %.2fx), "
                    "settled %.1f MB (%.1f MB, %.2fx); load %.2f\n",
            rep + 1, qPrintable(configuration.name()), start.pss, companionPss[0],
            companionPss[0] > 0 ? start.pss / companionPss[0] : 0, start.idlePss, companionPss[1],
            companionPss[1] > 0 ? start.idlePss / companionPss[1] : 0, loadNow());
    }

    // Which rows there are: configuration, mode, first or later start.
    QList<QPair<QString, QString>> rows; // label, key
    for (const Configuration &configuration : configurations) {
        for (const Mode &mode : modes) {
            for (const char *start : {"first", "later"}) {
                rows.append(
                    {QStringLiteral("vandra %1 %2, %3").arg(configuration.name(), mode.name, QLatin1String(start)),
                        configuration.name() + QLatin1Char(' ') + mode.name + QLatin1Char(' ') + QLatin1String(start)});
            }
        }
    }
    std::printf("\nfolders listed at the %d s sample (each run):\n", connectedMs / 1000);
    for (const auto &[label, key] : std::as_const(rows)) {
        const auto it = figures.find(key + QStringLiteral(" listed"));
        std::printf("  %-34s %s\n", qPrintable(label), it == figures.end() ? "-" : it->second.runs(0).constData());
    }
    printHeader("start to idle");
    for (const auto &[label, key] : std::as_const(rows))
        printRow(label, figures, key);
    printRow(QStringLiteral("minimal Qt Quick"), figures, QStringLiteral("anchor"));
    printRow(QStringLiteral("minimal Qt Quick Controls"), figures, QStringLiteral("controls anchor"));

    std::printf("\n%-48s %8s %8s %8s\n", "spread", "min", "median", "max");
    for (const auto &[what, key] : std::as_const(rows)) {
        printSpread(what + QStringLiteral(": cpu s"), figures, key + QStringLiteral(" cpu"));
        printSpread(what + QStringLiteral(": MB at %1 s").arg(connectedMs / 1000), figures,
            key + QStringLiteral(" connected rss"));
    }
    printSpread(QStringLiteral("minimal Qt Quick: cpu s"), figures, QStringLiteral("anchor cpu"));
    printSpread(QStringLiteral("minimal Qt Quick: MB at %1 s").arg(connectedMs / 1000), figures,
        QStringLiteral("anchor connected rss"));
    printSpread(QStringLiteral("minimal Qt Quick Controls: cpu s"), figures, QStringLiteral("controls anchor cpu"));
    printSpread(QStringLiteral("minimal Qt Quick Controls: MB at %1 s").arg(connectedMs / 1000), figures,
        QStringLiteral("controls anchor connected rss"));

    // Medians against the anchor's: the goal is at most 1.5x its time to the first idle and 60 MB RSS 30 s
    // after the start with the accounts connected, for 10 x 10.
    const double anchorTime = median(figures, QStringLiteral("anchor s"));
    const double anchorCpu = median(figures, QStringLiteral("anchor cpu"));
    const double anchorFaults = median(figures, QStringLiteral("anchor faults"));
    std::printf("\n%-34s %10s %10s %10s %10s %16s\n", "against the anchor", "time", "cpu", "idle MB", "30s MB",
        "faults to idle");
    // The Controls anchor's row: what the toolkit of the program's window takes of the budget by itself.
    rows.append({QStringLiteral("minimal Qt Quick Controls"), QStringLiteral("controls anchor")});
    for (const auto &[label, key] : std::as_const(rows)) {
        const double faults = median(figures, key + QStringLiteral(" faults"));
        std::printf("%-34s %9.2fx %9.2fx %10.1f %10.1f %7.0f (%4.2fx)\n", qPrintable(label),
            anchorTime > 0 ? median(figures, key + QStringLiteral(" s")) / anchorTime : 0,
            anchorCpu > 0 ? median(figures, key + QStringLiteral(" cpu")) / anchorCpu : 0,
            median(figures, key + QStringLiteral(" idle rss")), median(figures, key + QStringLiteral(" connected rss")),
            faults, anchorFaults > 0 ? faults / anchorFaults : 0);
    }
    std::printf("%-34s %10s %10s %10s %10s %7.0f\n", "minimal Qt Quick", "", "", "", "", anchorFaults);

    // The window's own goals, judged against what a window costs by itself: its start within the start
    // without it plus the minimal Qt Quick program's start, and its PSS (offscreen) within 1.8x the minimal
    // Qt Quick Controls program's, both measured in the same run.
    const double controlsPss = median(figures, QStringLiteral("controls anchor pss"));
    const double controlsIdlePss = median(figures, QStringLiteral("controls anchor idle pss"));
    std::printf("\n%-34s %10s %10s %10s   %8s %8s %8s %8s\n", "window against", "time s", "budget s", "", "PSS MB",
        "x ctrls", "settled", "x ctrls");
    for (const Configuration &configuration : configurations) {
        for (const char *start : {"first", "later"}) {
            const QString key = configuration.name() + QStringLiteral(" window ") + QLatin1String(start);
            if (figures.find(key + QStringLiteral(" s")) == figures.end())
                continue;
            const QString background = configuration.name() + QStringLiteral(" --background ") + QLatin1String(start);
            const double time = median(figures, key + QStringLiteral(" s"));
            const bool hasBackground = figures.find(background + QStringLiteral(" s")) != figures.end();
            const double budget = median(figures, background + QStringLiteral(" s")) + anchorTime;
            const double pss = median(figures, key + QStringLiteral(" pss"));
            const double idlePss = median(figures, key + QStringLiteral(" idle pss"));
            std::printf("%-34s %10.3f %10s %10s   %8.1f %7.2fx %8.1f %7.2fx\n",
                qPrintable(QStringLiteral("vandra %1 window, %2").arg(configuration.name(), QLatin1String(start))),
                time, hasBackground ? QByteArray::number(budget, 'f', 3).constData() : "-",
                !hasBackground       ? ""
                    : time <= budget ? "met"
                                     : "missed",
                pss, controlsPss > 0 ? pss / controlsPss : 0, idlePss,
                controlsIdlePss > 0 ? idlePss / controlsIdlePss : 0);
            std::printf("%-34s PSS MB: %s; anon: %s; settled: %s\n", "",
                figures[key + QStringLiteral(" pss")].runs(1).constData(),
                figures[key + QStringLiteral(" pss anon")].runs(1).constData(),
                figures[key + QStringLiteral(" idle pss")].runs(1).constData());
        }
    }
    for (const auto &[label, key] :
        {std::pair{"minimal Qt Quick", "anchor"}, std::pair{"minimal Qt Quick Controls", "controls anchor"}}) {
        const QString name = QLatin1String(key);
        std::printf("%-34s %10.3f %10s %10s   %8.1f %8s %8.1f\n", label, median(figures, name + QStringLiteral(" s")),
            "", "", median(figures, name + QStringLiteral(" pss")), "",
            median(figures, name + QStringLiteral(" idle pss")));
        std::printf("%-34s PSS MB: %s; anon: %s; settled: %s\n", "",
            figures[name + QStringLiteral(" pss")].runs(1).constData(),
            figures[name + QStringLiteral(" pss anon")].runs(1).constData(),
            figures[name + QStringLiteral(" idle pss")].runs(1).constData());
    }
    if (!sidePss[0].isEmpty()) {
        std::printf("%-34s %10s %10s %10s   %8.1f %7.2fx %8.1f %7.2fx\n", "side by side, window", "", "", "",
            sidePss[0].median(), sidePss[1].median() > 0 ? sidePss[0].median() / sidePss[1].median() : 0,
            sideIdlePss[0].median(),
            sideIdlePss[1].median() > 0 ? sideIdlePss[0].median() / sideIdlePss[1].median() : 0);
        std::printf("%-34s %10s %10s %10s   %8.1f %8s %8.1f\n", "side by side, Qt Quick Controls", "", "", "",
            sidePss[1].median(), "", sideIdlePss[1].median());
    }
    std::printf("goals: time at most the budget (--background's median plus the minimal Qt Quick program's); "
                "PSS at most 1.8x the minimal Qt Quick Controls program's\n");
    Kiv::Bench::printLoad("at end");
    return 0;
}
