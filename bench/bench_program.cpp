// The program itself (the real vandra binary, not its engine) downloading a tree of small files from a
// loopback Apache: with its tray window shown and with --background, beside the sync engine run in this
// process and curl --parallel on the same tree. Each program run starts with a fresh home holding one
// account with one sync folder and its app password in a keyring; it takes the time until every file is on
// disk, the program's processor time then and its main thread's, per file. After the download one file two
// levels down is edited in place on the server (Apache keeps the root's ETag): for a minute the benchmark
// asks the program's file-manager socket for its version every 100 ms, which its main thread answers, and
// takes the longest answer as the longest stall of the main thread, and when the edit reached the disk. Then
// the program's PSS, against its PSS at its first idle event loop. Every repetition is printed.
//
// Usage: bench_program [--files N] [--folders M] [--reps R] [--idle-ms I] [--poll-ms P] [--parallel J]
//        [--mode window|background|engine|curl]
// (or BENCH_FILES, BENCH_FOLDERS, BENCH_REPS, BENCH_IDLE_MS, BENCH_POLL_MS, BENCH_PARALLEL; defaults 20000,
// 100, 2, 60000, 30000, 6). --mode runs one of the four; without it all run, in an order that changes
// every repetition. The program is $VANDRA_BIN_DIR/vandra, else bin/vandra of the build this benchmark
// belongs to; QT_QPA_PLATFORM is passed on when set, else "offscreen". Run it inside `dbus-run-session --`:
// it unlocks a keyring of its own there.

#include "account/account.h"
#include "account/httpcredentials.h"
#include "benchkeyring.h"
#include "benchutil.h"
#include "davserver.h"
#include "services/accountfactory.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <pwd.h>
#include <unistd.h>

using namespace Kiv;
using namespace Kiv::Bench;
using namespace Kiv::Test;

namespace {

const QByteArray idleLine = "event loop idle";
const QString changedFile = QStringLiteral("d%1/f3.txt");
const QByteArray changedContent = "edited on the server after the download";

void emptyFolder(const QString &path)
{
    QDir(path).removeRecursively();
    QDir().mkpath(path);
}

void giveToServer(const QString &root)
{
    const passwd *pw = getpwnam("www-data");
    if (!pw || geteuid() != 0)
        return;
    QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("www-data:www-data"), root});
}

/// count files of about 1 kB, `folders` folders "d<i>" of equal share; returns them relative, sorted.
QStringList makeTree(const QString &root, int count, int folders)
{
    QStringList files;
    const int perFolder = qMax(1, count / qMax(1, folders));
    const QDateTime old = QDateTime::currentDateTime().addSecs(-3600);
    for (int i = 0; i < count; ++i) {
        const QString relative = QStringLiteral("d%1/f%2.txt").arg(i / perFolder).arg(i % perFolder);
        if (i % perFolder == 0)
            QDir().mkpath(root + QStringLiteral("/d%1").arg(i / perFolder));
        QFile file(root + QLatin1Char('/') + relative);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QByteArray(1000 + i % 100, char('a' + i % 26)));
            file.setFileTime(old, QFileDevice::FileModificationTime);
        }
        files.append(relative);
    }
    files.sort();
    return files;
}

/// Regular files below root, not counting hidden ones (the program's journal and temporary files); the
/// folders are read one by one, which costs the program under test little.
int countFiles(const QString &root)
{
    int count = 0;
    const QStringList folders = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &folder : folders)
        count += static_cast<int>(QDir(root + QLatin1Char('/') + folder).entryList(QDir::Files).size());
    return count;
}

/// Files of `files` whose bytes below `got` differ from `expected`'s copy (the edited file excepted).
int differingFiles(const QString &expected, const QString &got, const QStringList &files, const QString &skip = {})
{
    int differing = 0;
    for (const QString &file : files) {
        if (file == skip)
            continue;
        QFile a(expected + QLatin1Char('/') + file);
        QFile b(got + QLatin1Char('/') + file);
        if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.readAll() != b.readAll())
            ++differing;
    }
    return differing;
}

/// User and system time of a running process's thread (tid = pid: its main thread) or of the whole
/// process (task empty), from /proc.
double processCpuSeconds(qint64 pid, qint64 tid = 0)
{
    QFile stat(
        tid ? QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(tid) : QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Run {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;
    double mainCpu = -1;
    double pssStart = -1;
    double pssIdle = -1;
    double anonStart = -1;
    double anonIdle = -1;
    double stall = -1; // longest answer of the main thread after the download, s
    double changeArrived = -1; // s after the server's edit; -1: not within the idle minute
    int differing = 0;
};

/// Asks the program's socket for its version; the seconds until the answer, or -1 without a connection.
class SocketProbe {
public:
    explicit SocketProbe(const QString &path) { _socket.connectToServer(path); }
    bool connected() { return _socket.state() == QLocalSocket::ConnectedState || _socket.waitForConnected(2000); }
    double ask(int timeoutMs)
    {
        if (!connected())
            return -1;
        QElapsedTimer timer;
        timer.start();
        _socket.write("VERSION:\n");
        _socket.flush();
        while (timer.elapsed() < timeoutMs) {
            while (_socket.canReadLine()) {
                if (_socket.readLine().startsWith("VERSION:"))
                    return timer.nsecsElapsed() / 1e9;
            }
            if (!_socket.waitForReadyRead(static_cast<int>(qMax<qint64>(1, timeoutMs - timer.elapsed()))))
                break;
        }
        return timer.nsecsElapsed() / 1e9;
    }

private:
    QLocalSocket _socket;
};

class ProgramBench {
public:
    ProgramBench(DavServer &server, const QString &source, const QStringList &files, int folders)
        : _server(server)
        , _source(source)
        , _files(files)
        , _folders(folders)
    {
        const QString binDir = qEnvironmentVariableIsSet("VANDRA_BIN_DIR")
            ? qEnvironmentVariable("VANDRA_BIN_DIR")
            : QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../../bin"));
        _program = binDir + QStringLiteral("/vandra");
        _curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    }

    QString program() const { return _program; }
    int idleMs = 60000;
    int pollMs = 30000;
    int parallel = 6;

    /// The server's tree as the source has it again (an earlier run's edit undone).
    void resetServer()
    {
        QFile::remove(_server.dataDir() + QLatin1Char('/') + editedPath());
        QFile::copy(_source + QLatin1Char('/') + editedPath(), _server.dataDir() + QLatin1Char('/') + editedPath());
        giveToServer(_server.dataDir());
    }

    QString editedPath() const { return changedFile.arg(_folders / 2); }

    Run runProgram(bool window)
    {
        Run run;
        resetServer();
        TestEnv env; // a fresh home, runtime folder and configuration
        const QString local = env.makeDir(QStringLiteral("sync"));
        if (!writeConfiguration(env, local))
            return run;

        QProcess process;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VANDRA_REPORT_IDLE"),
            window ? QStringLiteral("window") : QStringLiteral("1"));
        if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
        environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        environment.remove(QStringLiteral("DESKTOP_SESSION"));
        process.setProcessEnvironment(environment);
        process.setReadChannel(QProcess::StandardError);
        process.setStandardOutputFile(QProcess::nullDevice());

        QElapsedTimer timer;
        timer.start();
        process.start(_program, window ? QStringList() : QStringList{QStringLiteral("--background")});
        if (!process.waitForStarted()) {
            std::fprintf(stderr, "could not start %s\n", qPrintable(_program));
            return run;
        }
        const qint64 pid = process.processId();
        QByteArray tail;
        bool idle = false;
        const int count = static_cast<int>(_files.size());
        QDeadlineTimer deadline(30 * 60 * 1000);
        QElapsedTimer lastCount;
        int have = 0;
        while (!deadline.hasExpired() && process.state() == QProcess::Running) {
            process.waitForReadyRead(100);
            const QByteArray output = process.readAllStandardError();
            if (!idle) {
                tail = (tail + output).right(4096);
                if (tail.contains(idleLine)) {
                    idle = true;
                    run.pssStart = pssMb(pid);
                    run.anonStart = pssMb(pid, QByteArrayLiteral("Pss_Anon"));
                }
            }
            if (!lastCount.isValid() || lastCount.elapsed() >= 200) {
                lastCount.start();
                have = countFiles(local);
                if (have >= count)
                    break;
            }
        }
        if (have < count) {
            std::fprintf(stderr, "the program brought %d of %d files; last output: %s\n", have, count,
                tail.right(2000).constData());
            endProgram(process);
            return run;
        }
        run.seconds = timer.nsecsElapsed() / 1e9;
        run.cpu = processCpuSeconds(pid);
        run.mainCpu = processCpuSeconds(pid, pid);

        // After the download: an edit two levels down, and the main thread asked for an answer every 100 ms.
        const QString edited = _server.dataDir() + QLatin1Char('/') + editedPath();
        {
            QFile file(edited);
            if (file.open(QIODevice::ReadWrite | QIODevice::Truncate))
                file.write(changedContent);
        }
        QElapsedTimer sinceEdit;
        sinceEdit.start();
        const passwd *user = getpwuid(geteuid());
        SocketProbe probe(
            env.runtimeDir() + QStringLiteral("/vandra-") + QString::fromLocal8Bit(user ? user->pw_name : ""));
        if (!probe.connected())
            std::fprintf(stderr, "no connection to the program's socket: the stall is not measured\n");
        double longest = 0;
        while (sinceEdit.elapsed() < idleMs && process.state() == QProcess::Running) {
            const double answer = probe.ask(idleMs);
            longest = qMax(longest, answer);
            process.readAllStandardError();
            if (run.changeArrived < 0) {
                QFile file(local + QLatin1Char('/') + editedPath());
                if (file.open(QIODevice::ReadOnly) && file.readAll() == changedContent)
                    run.changeArrived = sinceEdit.nsecsElapsed() / 1e9;
            }
            process.waitForReadyRead(100);
        }
        run.stall = probe.connected() ? longest : -1;
        run.pssIdle = pssMb(pid);
        run.anonIdle = pssMb(pid, QByteArrayLiteral("Pss_Anon"));
        run.differing = differingFiles(_source, local, _files, editedPath());
        run.ok = process.state() == QProcess::Running && run.differing == 0;
        endProgram(process);
        return run;
    }

    Run runEngine(const QString &root)
    {
        Run run;
        resetServer();
        const QString local = root + QStringLiteral("/engine");
        emptyFolder(local);
        const QString journalPath = root + QStringLiteral("/engine.db");
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(journalPath + QLatin1String(suffix));
        AccountPtr account = AccountFactory::create();
        account->setUrl(_server.baseUrl());
        account->setDavUser(_server.user());
        account->setCredentials(new HttpCredentials(_server.user(), _server.password()));
        {
            SyncJournalDb journal(journalPath);
            SyncOptions options;
            options._parallelNetworkJobs = parallel;
            SyncEngine engine(account, local, options, QStringLiteral("/"), &journal);
            QSignalSpy finished(&engine, &SyncEngine::finished);
            LoggingOff quiet;
            QElapsedTimer timer;
            const double cpuBefore = cpuSeconds();
            const double mainBefore = threadCpuSeconds();
            timer.start();
            QMetaObject::invokeMethod(&engine, "startSync", Qt::QueuedConnection);
            finished.wait(3600 * 1000);
            run.seconds = timer.nsecsElapsed() / 1e9;
            run.cpu = cpuSeconds() - cpuBefore;
            run.mainCpu = threadCpuSeconds() - mainBefore;
            run.ok = finished.size() == 1 && finished.first().first().toBool();
        }
        run.differing = differingFiles(_source, local, _files);
        run.ok = run.ok && run.differing == 0;
        emptyFolder(local);
        return run;
    }

    Run runCurl(const QString &root)
    {
        Run run;
        resetServer();
        const QString local = root + QStringLiteral("/curl");
        emptyFolder(local);
        const QString davUrl = _server.baseUrl().toString() + _server.davPath();
        const QString config = root + QStringLiteral("/get.curl");
        {
            QFile file(config);
            file.open(QIODevice::WriteOnly | QIODevice::Truncate);
            QTextStream out(&file);
            out << "user = \"" << _server.user() << ':' << _server.password() << "\"\n"
                << "silent\nshow-error\nfail\nparallel\nparallel-max = " << parallel << "\ncreate-dirs\n";
            for (const QString &relative : _files)
                out << "url = \"" << davUrl << '/' << relative << "\"\noutput = \"" << local << '/' << relative
                    << "\"\n";
        }
        const ProcessRun process = runTimed(_curl, {QStringLiteral("-K"), config});
        run.seconds = process.seconds;
        run.cpu = process.cpu;
        run.differing = differingFiles(_source, local, _files);
        run.ok = process.ok && run.differing == 0;
        emptyFolder(local);
        return run;
    }

private:
    bool writeConfiguration(const TestEnv &env, const QString &local)
    {
        QDir().mkpath(env.configDir());
        QSettings settings(env.configDir() + QStringLiteral("/vandra.cfg"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("remotePollInterval"), pollMs);
        settings.beginGroup(QStringLiteral("Accounts"));
        settings.setValue(QStringLiteral("version"), 13);
        settings.beginGroup(QStringLiteral("0"));
        settings.setValue(QStringLiteral("version"), 13);
        const QString url = _server.baseUrl().toString();
        settings.setValue(QStringLiteral("url"), url);
        if (!writeKeychain(QStringLiteral("%1:%2/:0").arg(_server.user(), url), _server.password()))
            return false;
        settings.setValue(QStringLiteral("authType"), QStringLiteral("webflow"));
        settings.setValue(QStringLiteral("webflow_user"), _server.user());
        settings.setValue(QStringLiteral("dav_user"), _server.user());
        settings.setValue(QStringLiteral("displayName"), QStringLiteral("Bench"));
        settings.beginGroup(QStringLiteral("Folders/0"));
        settings.setValue(QStringLiteral("localPath"), local + QLatin1Char('/'));
        settings.setValue(QStringLiteral("targetPath"), QStringLiteral("/"));
        settings.setValue(QStringLiteral("journalPath"), QStringLiteral(".sync_0.db"));
        settings.setValue(QStringLiteral("paused"), false);
        settings.setValue(QStringLiteral("version"), 2);
        settings.endGroup();
        settings.endGroup();
        settings.endGroup();
        settings.sync();
        return settings.status() == QSettings::NoError;
    }

    /// SIGTERM, as a user's quit; killed if it has not ended within a minute.
    void endProgram(QProcess &process)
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
            std::fprintf(stderr, "the program did not end on SIGTERM; killed\n");
            process.kill();
            process.waitForFinished();
        }
    }

    DavServer &_server;
    QString _source;
    QStringList _files;
    int _folders;
    QString _program;
    QString _curl;
};

/// A figure as text, "-" when it was not taken (negative).
QByteArray figure(double value, const char *format)
{
    return value < 0 ? QByteArray("-") : QString::asprintf(format, value).toLatin1();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QStringList arguments = app.arguments();
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        std::printf("usage: bench_program [--files N] [--folders M] [--reps R] [--idle-ms I] [--poll-ms P]\n"
                    "                     [--parallel J] [--mode window|background|engine|curl]\n"
                    "  The program downloading N small files in M folders (default 20000 in 100) from loopback\n"
                    "  Apache, with its window and with --background, beside the engine and curl --parallel;\n"
                    "  then a server edit two levels down, the main thread's longest stall and PSS after I ms\n"
                    "  (default 60000) with poll interval P (default 30000). Run inside dbus-run-session.\n");
        return 0;
    }
    printLoad("at start");
    const int fileCount = static_cast<int>(option(arguments, QStringLiteral("--files"), "BENCH_FILES", 20000));
    const int folders = static_cast<int>(option(arguments, QStringLiteral("--folders"), "BENCH_FOLDERS", 100));
    const int reps = static_cast<int>(option(arguments, QStringLiteral("--reps"), "BENCH_REPS", 2));
    const qsizetype modeAt = arguments.indexOf(QStringLiteral("--mode"));
    const QString onlyMode = modeAt >= 0 && modeAt + 1 < arguments.size() ? arguments.at(modeAt + 1) : QString();

    const QTemporaryDir keyringDir;
    if (!unlockKeyring(keyringDir.path())) {
        std::fprintf(stderr, "could not start an unlocked keyring; run inside dbus-run-session\n");
        return 1;
    }
    TestEnv env;
    DavServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "Apache: %s\n", qPrintable(error));
        return 1;
    }
    server.writeServerFile(QStringLiteral("/status.php"),
        "{\"installed\":true,\"maintenance\":false,\"needsDbUpgrade\":false,\"version\":\"28.0.1.0\","
        "\"versionstring\":\"28.0.1\",\"productname\":\"Server\"}");
    server.writeServerFile(QStringLiteral("/ocs/v1.php/cloud/capabilities"),
        "{\"ocs\":{\"meta\":{\"status\":\"ok\",\"statuscode\":100},\"data\":{\"version\":{\"string\":\"28.0.1\"},"
        "\"capabilities\":{\"core\":{\"pollinterval\":60,\"status\":{\"version\":\"28.0.1.0\"}}}}}}");
    server.writeServerFile(QStringLiteral("/ocs/v1.php/cloud/user"),
        "{\"ocs\":{\"meta\":{\"statuscode\":100},\"data\":{\"id\":\"u\",\"display-name\":\"Bench\"}}}");

    const QString source = env.root() + QStringLiteral("/source");
    const QStringList files = makeTree(source, fileCount, folders);
    emptyFolder(server.dataDir());
    QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), source + QStringLiteral("/."), server.dataDir()});
    giveToServer(server.dataDir());
    ::sync();

    ProgramBench bench(server, source, files, folders);
    bench.idleMs = static_cast<int>(option(arguments, QStringLiteral("--idle-ms"), "BENCH_IDLE_MS", 60000));
    bench.pollMs = static_cast<int>(option(arguments, QStringLiteral("--poll-ms"), "BENCH_POLL_MS", 30000));
    bench.parallel = static_cast<int>(option(arguments, QStringLiteral("--parallel"), "BENCH_PARALLEL", 6));
    if (!QFileInfo(bench.program()).isExecutable()) {
        std::fprintf(stderr, "not found: %s\n", qPrintable(bench.program()));
        return 1;
    }
    std::printf("%s: %d files in %d folders on loopback Apache, %d repetitions, %d parallel, poll %d s, idle %d s\n",
        qPrintable(bench.program()), fileCount, folders, reps, bench.parallel, bench.pollMs / 1000,
        bench.idleMs / 1000);

    const QStringList modes{QStringLiteral("window"), QStringLiteral("background"), QStringLiteral("engine"),
        QStringLiteral("curl")};
    std::map<QString, std::vector<Run>> runs;
    bool failed = false;
    for (int rep = 0; rep < reps; ++rep) {
        for (int i = 0; i < modes.size(); ++i) {
            const QString &mode = modes.at((i + rep) % modes.size());
            if (!onlyMode.isEmpty() && mode != onlyMode)
                continue;
            Run run;
            if (mode == QLatin1String("window") || mode == QLatin1String("background"))
                run = bench.runProgram(mode == QLatin1String("window"));
            else if (mode == QLatin1String("engine"))
                run = bench.runEngine(env.root());
            else
                run = bench.runCurl(env.root());
            failed = failed || !run.ok;
            runs[mode].push_back(run);
            std::printf("  round %d, %-10s %s: %.3f s, cpu %.3f ms/file, main thread %s ms/file, PSS %s -> %s MB "
                        "(anonymous %s -> %s), longest stall %s s, edit on disk after %s s, %d files differ\n",
                rep + 1, qPrintable(mode), run.ok ? "ok" : "FAILED", run.seconds, run.cpu * 1000 / fileCount,
                figure(run.mainCpu < 0 ? -1 : run.mainCpu * 1000 / fileCount, "%.3f").constData(),
                figure(run.pssStart, "%.1f").constData(), figure(run.pssIdle, "%.1f").constData(),
                figure(run.anonStart, "%.1f").constData(), figure(run.anonIdle, "%.1f").constData(),
                figure(run.stall, "%.3f").constData(), figure(run.changeArrived, "%.1f").constData(), run.differing);
        }
    }

    std::printf("\n%-12s %8s %8s %8s %10s %10s %9s %9s %9s %9s %9s\n", "what", "min s", "median s", "max s", "cpu ms/f",
        "main ms/f", "PSS0 MB", "PSS1m MB", "delta MB", "stall s", "edit s");
    std::map<QString, double> medianTime;
    for (const QString &mode : modes) {
        const auto it = runs.find(mode);
        if (it == runs.end())
            continue;
        Series time, cpu, mainCpu, pss0, pss1, stall, edit;
        for (const Run &run : it->second) {
            time.add(run.seconds);
            cpu.add(run.cpu * 1000 / fileCount);
            if (run.mainCpu >= 0)
                mainCpu.add(run.mainCpu * 1000 / fileCount);
            if (run.pssStart >= 0)
                pss0.add(run.pssStart);
            if (run.pssIdle >= 0)
                pss1.add(run.pssIdle);
            if (run.stall >= 0)
                stall.add(run.stall);
            if (run.changeArrived >= 0)
                edit.add(run.changeArrived);
        }
        medianTime[mode] = time.median();
        const auto med = [](const Series &s, const char *format) {
            return figure(s.isEmpty() ? -1 : s.median(), format);
        };
        const QByteArray delta = pss0.isEmpty() || pss1.isEmpty()
            ? QByteArray("-")
            : QString::asprintf("%+.1f", pss1.median() - pss0.median()).toLatin1();
        std::printf("%-12s %8.3f %8.3f %8.3f %10.3f %10s %9s %9s %9s %9s %9s\n", qPrintable(mode), time.min(),
            time.median(), time.max(), cpu.median(), med(mainCpu, "%.3f").constData(), med(pss0, "%.1f").constData(),
            med(pss1, "%.1f").constData(), delta.constData(), med(stall, "%.3f").constData(),
            med(edit, "%.1f").constData());
        std::printf("%-12s runs s: %s; cpu ms/file: %s; stall s: %s\n", "", time.runs().constData(),
            cpu.runs().constData(), stall.runs().constData());
    }
    const auto ratio = [&](const char *a, const char *b) {
        const double x = medianTime[QLatin1String(a)], y = medianTime[QLatin1String(b)];
        return x > 0 && y > 0 ? QString::asprintf("%.2fx", x / y).toLatin1() : QByteArray("-");
    };
    std::printf("\nwindow / background: %s (goal <= 1.2x); background / curl: %s (goal <= 2x); "
                "engine / curl: %s\n",
        ratio("window", "background").constData(), ratio("background", "curl").constData(),
        ratio("engine", "curl").constData());
    std::printf("goals: longest stall after the download <= 1 s; edit on disk within %.0f s; PSS after a minute "
                "within 10 MB of PSS at the first idle\n",
        bench.pollMs / 1000.0 + 5);
    printLoad("at end");
    return failed ? 1 : 0;
}
