// Start-up of the real program with N accounts of M folders each: from exec to the first time its event
// loop is idle (the program prints a line then when VANDRA_REPORT_IDLE is set), with the processor time
// it used until then, its resident memory and thread count at that moment and after a few seconds of
// idling. First start (a prepared configuration only) and later start (after the first one ended
// normally) alternate with a minimal Qt Quick program started the same way.
//
// Usage: bench_startup [--accounts N] [--folders M] [--curve] [--reps R] [--settle-ms S]
// (or BENCH_ACCOUNTS, BENCH_FOLDERS, BENCH_REPS; defaults 10, 10, 3, 3000). --curve measures one account
// with 1, 10 and 100 folders and 10 accounts with 10 folders each in turn. The program is
// $VANDRA_BIN_DIR/vandra, else bin/vandra of the build this benchmark belongs to. QT_QPA_PLATFORM is
// passed on when set (run under xvfb-run with QT_QPA_PLATFORM=xcb for a display), else "offscreen".
// The accounts point at a closed port on loopback; run it inside `dbus-run-session --` for a keychain.

#include "benchutil.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QThread>

#include <cstdio>
#include <map>

#include <csignal>
#include <unistd.h>

using namespace Kiv::Bench;

namespace {

const QByteArray idleLine = "event loop idle";

struct Start {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0; // user and system time until the idle line
    double rssMb = 0;
    int threads = 0;
    double idleRssMb = 0;
    int idleThreads = 0;
};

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

/// User and system time a running process has used so far.
double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which may hold spaces, start with the state (field 3);
    // utime and stime are fields 14 and 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// Starts a program, waits for its idle line, samples it, lets it idle, samples again and ends it
/// with SIGTERM (a normal quit, so it saves what it saves at exit).
Start measure(const QString &program, const QStringList &arguments, int settleMs)
{
    QProcess process;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VANDRA_REPORT_IDLE"), QStringLiteral("1"));
    if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    environment.remove(QStringLiteral("DESKTOP_SESSION"));
    process.setProcessEnvironment(environment);
    process.setReadChannel(QProcess::StandardError);
    process.setStandardOutputFile(QProcess::nullDevice());

    Start start;
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    QByteArray errors;
    const QDeadlineTimer deadline(180000);
    while (!deadline.hasExpired() && process.state() != QProcess::NotRunning) {
        if (!process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime()))))
            continue;
        errors += process.readAllStandardError();
        if (errors.contains(idleLine)) {
            start.seconds = timer.nsecsElapsed() / 1e9;
            start.cpuSeconds = processCpuSeconds(process.processId());
            start.ok = true;
            break;
        }
        // Keep only the tail, where a marker split across reads would be.
        if (errors.size() > 4096)
            errors = errors.right(64);
    }
    if (!start.ok) {
        std::fprintf(stderr, "%s gave no idle line; last output: %s\n", qPrintable(program),
            errors.right(2000).constData());
    } else {
        readStatus(process.processId(), &start.rssMb, &start.threads);
        // Drain its output while it idles, so a chatty log cannot block it on a full pipe.
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < settleMs && process.state() == QProcess::Running) {
            process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, settleMs - idle.elapsed())));
            process.readAllStandardError();
        }
        readStatus(process.processId(), &start.idleRssMb, &start.idleThreads);
    }
    if (process.state() == QProcess::Running) {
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
    return start;
}

/// The configuration of N accounts with M folders each; folder ids repeat across accounts (0..M-1 in
/// each), as every account's own set-up numbers them.
void writeConfiguration(const Kiv::Test::TestEnv &env, int accounts, int folders)
{
    QDir().mkpath(env.configDir());
    QSettings settings(env.configDir() + QStringLiteral("/vandra.cfg"), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Accounts"));
    settings.setValue(QStringLiteral("version"), 13);
    for (int a = 0; a < accounts; ++a) {
        settings.beginGroup(QString::number(a));
        settings.setValue(QStringLiteral("version"), 13);
        // A closed port: the accounts stay disconnected, so no network work is measured.
        settings.setValue(QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9/a%1").arg(a));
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
    std::printf("\n%-26s %8s %8s %8s %8s   %7s %7s   %7s %7s\n", title, "min s", "median s", "max s", "cpu s", "RSS MB",
        "threads", "idle MB", "threads");
}

void printRow(const QString &what, const std::map<QString, Series> &figures, const QString &key)
{
    auto get = [&](const char *suffix) {
        const auto it = figures.find(key + QLatin1String(suffix));
        return it == figures.end() ? Series() : it->second;
    };
    const Series time = get(" s");
    std::printf("%-26s %8.3f %8.3f %8.3f %8.3f   %7.1f %7d   %7.1f %7d\n", qPrintable(what), time.min(), time.median(),
        time.max(), get(" cpu").median(), get(" rss").median(), static_cast<int>(get(" threads").median()),
        get(" idle rss").median(), static_cast<int>(get(" idle threads").median()));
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
    figures[key + QStringLiteral(" rss")].add(start.rssMb);
    figures[key + QStringLiteral(" threads")].add(start.threads);
    figures[key + QStringLiteral(" idle rss")].add(start.idleRssMb);
    figures[key + QStringLiteral(" idle threads")].add(start.idleThreads);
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
                    "  Start-up of the program with N accounts of M folders each (default 10 x 10) to its first\n"
                    "  idle event loop: elapsed and processor time, RSS and threads then and after S ms of idling\n"
                    "  (default 3000), first and later start, against a minimal Qt Quick program; R repetitions\n"
                    "  (default 3). --curve: 1 account with 1, 10 and 100 folders, then 10 accounts x 10 folders.\n"
                    "  Run inside dbus-run-session for a keychain.\n");
        return 0;
    }
    Kiv::Bench::printLoad("at start");
    const int accounts = static_cast<int>(option(arguments, QStringLiteral("--accounts"), "BENCH_ACCOUNTS", 10));
    const int folders = static_cast<int>(option(arguments, QStringLiteral("--folders"), "BENCH_FOLDERS", 10));
    const int reps = static_cast<int>(option(arguments, QStringLiteral("--reps"), "BENCH_REPS", 3));
    const int settleMs = static_cast<int>(option(arguments, QStringLiteral("--settle-ms"), "BENCH_SETTLE_MS", 3000));
    const bool curve = arguments.contains(QStringLiteral("--curve"));
    const QList<Configuration> configurations = curve ? QList<Configuration>{{1, 1}, {1, 10}, {1, 100}, {10, 10}}
                                                      : QList<Configuration>{{accounts, folders}};

    const QString benchDir = QCoreApplication::applicationDirPath();
    const QString binDir = qEnvironmentVariableIsSet("VANDRA_BIN_DIR")
        ? qEnvironmentVariable("VANDRA_BIN_DIR")
        : QDir::cleanPath(benchDir + QStringLiteral("/../../bin"));
    const QString program = binDir + QStringLiteral("/vandra");
    const QString anchor = benchDir + QStringLiteral("/bench_startup_anchor");
    for (const QString &path : {program, anchor}) {
        if (!QFileInfo(path).isExecutable()) {
            std::fprintf(stderr, "not found: %s\n", qPrintable(path));
            return 1;
        }
    }
    QStringList names;
    for (const Configuration &configuration : configurations)
        names.append(configuration.name());
    std::printf("%s: accounts x folders %s, %d repetitions, platform %s\n", qPrintable(program),
        qPrintable(names.join(QStringLiteral(", "))), reps,
        qEnvironmentVariableIsSet("QT_QPA_PLATFORM") ? qgetenv("QT_QPA_PLATFORM").constData() : "offscreen");

    std::map<QString, Series> figures;
    for (int rep = 0; rep < reps; ++rep) {
        auto ours = [&] {
            for (const Configuration &configuration : configurations) {
                Kiv::Test::TestEnv env; // a fresh home: the first start finds only the configuration
                writeConfiguration(env, configuration.accounts, configuration.folders);
                const int before = folderEntries(env);
                const Start first = measure(program, {}, settleMs);
                const int afterFirst = folderEntries(env);
                const Start later = measure(program, {}, settleMs);
                const int afterLater = folderEntries(env);
                record(figures, configuration.name() + QStringLiteral(" first"), first);
                record(figures, configuration.name() + QStringLiteral(" later"), later);
                std::printf("  round %d, %s: first %.3f s (cpu %.3f s), later %.3f s (cpu %.3f s); folder entries %d, "
                            "after first start %d, after later start %d\n",
                    rep + 1, qPrintable(configuration.name()), first.seconds, first.cpuSeconds, later.seconds,
                    later.cpuSeconds, before, afterFirst, afterLater);
            }
        };
        auto theirs = [&] {
            Kiv::Test::TestEnv env;
            const Start start = measure(anchor, {}, settleMs);
            record(figures, QStringLiteral("anchor"), start);
            std::printf("  round %d: minimal Qt Quick program %.3f s (cpu %.3f s)\n", rep + 1, start.seconds,
                start.cpuSeconds);
        };
        if (rep % 2 == 0) {
            ours();
            theirs();
        } else {
            theirs();
            ours();
        }
    }

    printHeader("start to idle");
    for (const Configuration &configuration : configurations) {
        for (const char *start : {"first", "later"}) {
            const QString key = configuration.name() + QLatin1Char(' ') + QLatin1String(start);
            printRow(QStringLiteral("vandra %1, %2").arg(configuration.name(), QLatin1String(start)), figures, key);
        }
    }
    printRow(QStringLiteral("minimal Qt Quick"), figures, QStringLiteral("anchor"));

    // Medians against the anchor's: the goal is at most 2x its time and 60 MB idle RSS for 10 x 10.
    const double anchorTime = median(figures, QStringLiteral("anchor s"));
    const double anchorCpu = median(figures, QStringLiteral("anchor cpu"));
    std::printf("\n%-26s %10s %10s %10s\n", "against the anchor", "time", "cpu", "idle MB");
    for (const Configuration &configuration : configurations) {
        for (const char *start : {"first", "later"}) {
            const QString key = configuration.name() + QLatin1Char(' ') + QLatin1String(start);
            std::printf("%-26s %9.2fx %9.2fx %10.1f\n",
                qPrintable(QStringLiteral("vandra %1, %2").arg(configuration.name(), QLatin1String(start))),
                anchorTime > 0 ? median(figures, key + QStringLiteral(" s")) / anchorTime : 0,
                anchorCpu > 0 ? median(figures, key + QStringLiteral(" cpu")) / anchorCpu : 0,
                median(figures, key + QStringLiteral(" idle rss")));
        }
    }
    Kiv::Bench::printLoad("at end");
    return 0;
}
