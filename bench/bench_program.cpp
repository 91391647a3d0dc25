// The program itself (the real vandra binary, not its engine) downloading a tree of small files from a
// loopback Apache: with its tray window shown and with --background, beside the sync engine run in this
// process and curl --parallel on the same tree. Each program run starts with a fresh home holding one
// account with one sync folder and its app password in a keyring; it takes the time until every file is on
// disk, the program's processor time then and its main thread's, per file. After the download one file two
// levels down is edited in place on the server (Apache keeps the root's ETag): for a minute the benchmark
// asks the program's file-manager socket for its version every 100 ms, which its main thread answers, and
// takes the longest answer as the longest stall of the main thread, and when the edit reached the disk. Then
// the program's PSS, against its PSS at its first idle event loop and against its PSS just before the
// download: the program is stopped (SIGSTOP) the moment it makes its first entry in the empty sync folder,
// once it is connected and has listed the tree, and goes on (SIGCONT) once that figure is taken; the pause is
// not counted in its time. With --smaps the PSS of each moment is also split by kind of mapping (heap,
// thread arenas, thread stacks, other anonymous memory, the journal's shared memory, libraries, other
// files). With --heaptrack DIR, heaptrack is attached to the program at its first idle event loop (it
// misses what the program allocates in the seconds the attaching takes) and the program is killed
// after the idle time, so that its record in DIR holds, as not freed, what the sync left allocated.
// The first idle comes before the program has connected, so that delta also counts the libraries any
// sync loads. The memory round, after each window and background run, isolates what a large sync leaves
// behind: in a program start of its own the server's tree is moved aside but for one file at its root; once
// the program has synced that file and is quiet its PSS is taken, the tree is moved back, the poll fetches
// it, and after the idle time the PSS is taken again (--no-memory-round skips it).
// Every repetition is printed.
//
// Usage: bench_program [--files N] [--folders M] [--reps R] [--idle-ms I] [--poll-ms P] [--parallel J]
//        [--mode window|background|engine|curl] [--smaps] [--heaptrack DIR] [--no-memory-round]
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
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

using namespace Kiv;
using namespace Kiv::Bench;
using namespace Kiv::Test;

namespace {

const QByteArray idleLine = "event loop idle";
const QByteArray qtGui = "libQt6Gui.so";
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

/// Waits, at most maxMs, until the process has used less than 20 ms of processor in the last 2 s: a
/// sample then falls between two of its sync runs (a poll's run of a large tree holds its trees for a
/// while), not within one. Its output is read meanwhile, so that it never blocks on a full pipe.
void waitForQuiet(QProcess &process, int maxMs)
{
    QElapsedTimer timer;
    timer.start();
    QList<QPair<qint64, double>> samples; // (ms, processor seconds)
    while (timer.elapsed() < maxMs && process.state() == QProcess::Running) {
        samples.append({timer.elapsed(), processCpuSeconds(process.processId())});
        while (samples.size() > 1 && samples.last().first - samples.at(1).first >= 2000)
            samples.removeFirst();
        if (samples.last().first - samples.first().first >= 2000
            && samples.last().second - samples.first().second < 0.02)
            return;
        process.readAllStandardError();
        process.waitForReadyRead(250);
    }
}

/// PSS of a running process split by kind of mapping, from /proc/<pid>/smaps, in MB.
struct MemorySplit {
    double heap = 0; // the main arena: [heap]
    double arenas = 0; // the allocator's arenas of other threads: 64 MB reservations
    double stacks = 0; // [stack] and thread stacks: anonymous mappings behind a guard page
    double otherAnon = 0; // other anonymous memory: large allocations, the QML engine's pages, caches
    double journal = 0; // the journal's shared memory (*.db-shm)
    double libraries = 0; // mapped *.so files
    double otherFiles = 0; // fonts, icon themes and other mapped files
    QHash<QByteArray, double> files; // PSS of each mapped file
    double whole() const { return heap + arenas + stacks + otherAnon + journal + libraries + otherFiles; }
};

MemorySplit memorySplit(qint64 pid)
{
    struct Mapping {
        quint64 start = 0, end = 0;
        QByteArray perms, path;
        double pssKb = 0;
    };
    QList<Mapping> mappings;
    QFile file(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        if (line.startsWith("Pss:")) {
            if (!mappings.isEmpty())
                mappings.last().pssKb = line.mid(4).trimmed().split(' ').value(0).toDouble();
            continue;
        }
        const int dash = line.indexOf('-');
        const int space = line.indexOf(' ');
        if (dash <= 0 || space <= dash || !std::isxdigit(static_cast<unsigned char>(line.at(0))))
            continue;
        bool ok = false;
        Mapping mapping;
        mapping.start = line.left(dash).toULongLong(&ok, 16);
        if (!ok)
            continue; // a field line such as "Size:" starts with a hex digit too
        mapping.end = line.mid(dash + 1, space - dash - 1).toULongLong(&ok, 16);
        if (!ok)
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        mapping.perms = fields.value(1);
        mapping.path = fields.size() >= 6 ? fields.mid(5).join(' ') : QByteArray();
        mappings.append(mapping);
    }
    constexpr quint64 arenaSize = 64ull << 20;
    MemorySplit split;
    for (int i = 0; i < mappings.size(); ++i) {
        const Mapping &m = mappings.at(i);
        const double mb = m.pssKb / 1024.0;
        if (m.path == "[heap]") {
            split.heap += mb;
        } else if (m.path.startsWith("[stack")) {
            split.stacks += mb;
        } else if (m.path.isEmpty()) {
            const Mapping *next = i + 1 < mappings.size() ? &mappings.at(i + 1) : nullptr;
            const Mapping *previous = i > 0 ? &mappings.at(i - 1) : nullptr;
            const bool arena = m.start % arenaSize == 0 && next && next->start == m.end && next->path.isEmpty()
                && next->perms.startsWith("---") && next->end - m.start == arenaSize;
            const bool wholeArena = m.start % arenaSize == 0 && m.end - m.start == arenaSize;
            const bool stack = previous && previous->end == m.start && previous->path.isEmpty()
                && previous->perms.startsWith("---") && previous->end - previous->start <= 64 * 1024
                && m.perms.startsWith("rw");
            if (arena || wholeArena)
                split.arenas += mb;
            else if (stack)
                split.stacks += mb;
            else
                split.otherAnon += mb;
        } else if (m.path.endsWith("-shm")) {
            split.journal += mb;
            split.files[m.path] += mb;
        } else if (m.path.contains(".so")) {
            split.libraries += mb;
            split.files[m.path] += mb;
        } else {
            split.otherFiles += mb;
            split.files[m.path] += mb;
        }
    }
    return split;
}

/// The mapped files whose PSS grew most from `from` to `to`, largest first, as text.
QByteArray fileGrowthText(const MemorySplit &from, const MemorySplit &to, int count = 8)
{
    QList<QPair<double, QByteArray>> growth;
    for (auto it = to.files.cbegin(); it != to.files.cend(); ++it)
        growth.append({it.value() - from.files.value(it.key()), it.key()});
    std::sort(growth.begin(), growth.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    QByteArrayList parts;
    for (const auto &[mb, path] : std::as_const(growth).first(qMin<qsizetype>(count, growth.size())))
        parts.append(path.mid(path.lastIndexOf('/') + 1) + ' ' + QByteArray::number(mb, 'f', 2));
    return parts.join(", ");
}

QByteArray splitText(const MemorySplit &s)
{
    return QString::asprintf("heap %.1f, arenas %.1f, stacks %.1f, other anonymous %.1f, journal shm %.1f, "
                             "libraries %.1f, other files %.1f (sum %.1f)",
        s.heap, s.arenas, s.stacks, s.otherAnon, s.journal, s.libraries, s.otherFiles, s.whole())
        .toLatin1();
}

/// Stops a process (SIGSTOP) the moment the first entry not starting with '.' is made in a folder: in
/// an empty sync folder, the program's first download or the first folder it makes for one. A thread of
/// its own waits on inotify, so that the stop follows the entry by microseconds.
class FirstEntryStopper {
public:
    FirstEntryStopper(const QString &folder, pid_t pid)
    {
        _fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (_fd < 0 || inotify_add_watch(_fd, QFile::encodeName(folder).constData(), IN_CREATE | IN_MOVED_TO) < 0)
            return;
        if (::pipe(_wake) != 0)
            return;
        _thread = std::thread([this, pid] { watch(pid); });
    }
    ~FirstEntryStopper()
    {
        if (_thread.joinable()) {
            const char byte = 0;
            if (::write(_wake[1], &byte, 1) < 0) { }
            _thread.join();
        }
        for (int fd : {_fd, _wake[0], _wake[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    bool stopped() const { return _stopped.load(); }
    /// The entry that stopped the process; read once stopped() is true.
    QString name() const { return _name; }

private:
    void watch(pid_t pid)
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{_fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
                return;
            const ssize_t length = ::read(_fd, buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->len > 0 && event->name[0] != '.') {
                    ::kill(pid, SIGSTOP);
                    _name = QFile::decodeName(event->name);
                    _stopped.store(true);
                    return;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int _fd = -1;
    int _wake[2] = {-1, -1};
    std::atomic<bool> _stopped{false};
    QString _name;
    std::thread _thread;
};

struct Run {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;
    double mainCpu = -1;
    double pssStart = -1;
    double pssIdle = -1;
    double anonStart = -1;
    double anonIdle = -1;
    double pssBefore = -1; // connected, the tree listed, just before the download
    double anonBefore = -1;
    MemorySplit splitStart, splitBefore, splitIdle;
    QString firstEntry; // the entry in the sync folder that marked the moment before the download
    double stall = -1; // longest answer of the main thread after the download, s
    double changeArrived = -1; // s after the server's edit; -1: not within the idle minute
    int differing = 0;
};

/// The memory a large sync leaves behind: the program started against a server holding one file, sampled
/// once connected and quiet, then again after the whole tree came back, was fetched and the idle time passed.
struct MemoryRound {
    bool ok = false;
    double pssConnected = -1;
    double anonConnected = -1;
    double pssAfter = -1;
    double anonAfter = -1;
    double fetched = -1; // s from the tree's return until every file was local
    int sharersConnected = -1; // other processes mapping Qt Gui at each sample
    int sharersAfter = -1;
    MemorySplit splitConnected, splitAfter;
};

/// Moves the server's top-level folders d* out of the WebDAV tree into a holding folder beside it (one
/// rename each, on the same file system, so that it is instant) and back; back also when it is destroyed,
/// whatever went wrong in between, so that the next run finds the tree in place.
class TreeAside {
public:
    TreeAside(const QString &dataDir, const QString &holding)
        : _dataDir(dataDir)
        , _holding(holding)
    {
    }
    ~TreeAside()
    {
        QString error;
        if (!moveBack(&error))
            std::fprintf(stderr, "could not put the server's tree back: %s\n", qPrintable(error));
    }
    TreeAside(const TreeAside &) = delete;
    TreeAside &operator=(const TreeAside &) = delete;

    bool moveAside(QString *error)
    {
        if (!QDir().mkpath(_holding)) {
            *error = QStringLiteral("cannot make ") + _holding;
            return false;
        }
        const QStringList folders = QDir(_dataDir).entryList({QStringLiteral("d*")}, QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &folder : folders) {
            if (!move(_dataDir, _holding, folder, error))
                return false;
            _moved.append(folder);
        }
        return true;
    }

    /// Every folder moved aside back in the WebDAV tree; the error names those that could not be.
    bool moveBack(QString *error)
    {
        QStringList left;
        for (const QString &folder : std::as_const(_moved)) {
            if (!move(_holding, _dataDir, folder, error))
                left.append(folder);
        }
        _moved = left;
        return left.isEmpty();
    }

private:
    static bool move(const QString &from, const QString &to, const QString &name, QString *error)
    {
        const QString source = from + QLatin1Char('/') + name;
        if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(to + QLatin1Char('/') + name).constData())
            == 0)
            return true;
        *error = QStringLiteral("%1 to %2: %3").arg(source, to, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }

    QString _dataDir;
    QString _holding;
    QStringList _moved;
};

/// Every entry below a folder, hidden ones too, with its size and modification time: two equal
/// snapshots mean nothing was written in between.
QByteArray folderSnapshot(const QString &root)
{
    QByteArray snapshot;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        snapshot += QFile::encodeName(info.filePath()) + ' ' + QByteArray::number(info.size()) + ' '
            + QByteArray::number(info.lastModified().toMSecsSinceEpoch()) + '\n';
    }
    return snapshot;
}

/// Other processes (neither pid nor this one) that map a library whose path contains `library`: each takes
/// its share of the library's pages, so the program's PSS of it falls while they run and rises when they end.
int otherMappers(qint64 pid, const QByteArray &library)
{
    int count = 0;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 other = entry.toLongLong(&number);
        if (!number || other == pid || other == QCoreApplication::applicationPid())
            continue;
        QFile maps(QStringLiteral("/proc/%1/maps").arg(other));
        if (maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library))
            ++count;
    }
    return count;
}

/// The load average now, for a line of figures.
QByteArray loadNow()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "-";
    return file.readLine().split(' ').mid(0, 3).join(' ');
}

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
    bool smaps = false;
    QString heaptrackDir; // heaptrack attached at the first idle, its records here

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
        QElapsedTimer timer;
        if (!startProgram(process, window, &timer))
            return run;
        const qint64 pid = process.processId();
        QByteArray tail;
        bool idle = false;
        const int count = static_cast<int>(_files.size());
        QDeadlineTimer deadline(30 * 60 * 1000);
        QElapsedTimer lastCount;
        int have = 0;
        std::optional<FirstEntryStopper> stopper(std::in_place, local, static_cast<pid_t>(pid));
        QProcess heaptrack;
        qint64 pausedNs = 0;
        while (!deadline.hasExpired() && process.state() == QProcess::Running) {
            process.waitForReadyRead(stopper ? 10 : 100);
            const QByteArray output = process.readAllStandardError();
            if (!idle) {
                tail = (tail + output).right(4096);
                if (tail.contains(idleLine)) {
                    idle = true;
                    run.pssStart = pssMb(pid);
                    run.anonStart = pssMb(pid, QByteArrayLiteral("Pss_Anon"));
                    if (smaps)
                        run.splitStart = memorySplit(pid);
                    if (!heaptrackDir.isEmpty())
                        attachHeaptrack(heaptrack, pid, window);
                }
            }
            if (stopper && stopper->stopped()) {
                // Stopped by its first entry in the folder: the figure before the download, then on.
                QElapsedTimer paused;
                paused.start();
                run.pssBefore = pssMb(pid);
                run.anonBefore = pssMb(pid, QByteArrayLiteral("Pss_Anon"));
                if (smaps)
                    run.splitBefore = memorySplit(pid);
                run.firstEntry = stopper->name();
                ::kill(static_cast<pid_t>(pid), SIGCONT);
                pausedNs = paused.nsecsElapsed();
                stopper.reset();
            }
            if (!lastCount.isValid() || lastCount.elapsed() >= 200) {
                lastCount.start();
                have = countFiles(local);
                if (have >= count)
                    break;
            }
        }
        if (stopper && stopper->stopped())
            ::kill(static_cast<pid_t>(pid), SIGCONT);
        if (have < count) {
            std::fprintf(stderr, "the program brought %d of %d files; last output: %s\n", have, count,
                tail.right(2000).constData());
            endProgram(process);
            return run;
        }
        stopper.reset();
        run.seconds = (timer.nsecsElapsed() - pausedNs) / 1e9;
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
        SocketProbe probe(socketPath(env));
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
        waitForQuiet(process, pollMs);
        run.pssIdle = pssMb(pid);
        run.anonIdle = pssMb(pid, QByteArrayLiteral("Pss_Anon"));
        if (smaps)
            run.splitIdle = memorySplit(pid);
        run.differing = differingFiles(_source, local, _files, editedPath());
        run.ok = process.state() == QProcess::Running && run.differing == 0;
        if (heaptrack.state() == QProcess::Running) {
            // Killed, not ended: what is still allocated now stays in the record as not freed.
            process.kill();
            process.waitForFinished();
            heaptrack.waitForFinished(10 * 60 * 1000);
        }
        endProgram(process);
        return run;
    }

    /// The memory round: the tree moved aside on the server but for one file at its root, the program
    /// started as runProgram starts it and sampled once connected, that file synced and all quiet; then the
    /// tree back, fetched by the program's poll, and the program sampled again after the idle time.
    MemoryRound memoryRound(bool window)
    {
        MemoryRound round;
        const char *mode = window ? "window" : "background";
        resetServer();
        const QString helloName = QStringLiteral("hello.txt");
        const QString hello = _server.dataDir() + QLatin1Char('/') + helloName;
        const auto removeHello = qScopeGuard([&hello] { QFile::remove(hello); });
        {
            QFile file(hello);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write("hello\n") != 6) {
                std::fprintf(stderr, "memory round, %s: cannot write %s\n", mode, qPrintable(hello));
                return round;
            }
        }
        giveToServer(hello);
        TreeAside aside(_server.dataDir(), QFileInfo(_server.wwwDir()).path() + QStringLiteral("/aside"));
        QString error;
        if (!aside.moveAside(&error)) {
            std::fprintf(stderr, "memory round, %s: cannot move the server's tree aside: %s\n", mode,
                qPrintable(error));
            return round;
        }

        TestEnv env;
        const QString local = env.makeDir(QStringLiteral("sync"));
        if (!writeConfiguration(env, local)) {
            std::fprintf(stderr, "memory round, %s: cannot write the program's configuration\n", mode);
            return round;
        }
        QProcess process;
        if (!startProgram(process, window))
            return round;
        const qint64 pid = process.processId();
        QByteArray tail;
        // Reads what the program says (its pipe must not fill) until done() or the time is up.
        const auto waitUntil = [&](int timeoutMs, const std::function<bool()> &done) {
            QDeadlineTimer deadline(timeoutMs);
            while (process.state() == QProcess::Running) {
                tail = (tail + process.readAllStandardError()).right(4096);
                if (done())
                    return true;
                if (deadline.hasExpired())
                    return false;
                process.waitForReadyRead(100);
            }
            return false;
        };
        // what: what did not happen; within: the time it had, said unless the program ended first.
        const auto fail = [&](const char *what, const char *within = nullptr) {
            const QByteArray why = process.state() != QProcess::Running
                ? QByteArrayLiteral(": the program ended, exit code ") + QByteArray::number(process.exitCode())
                : within ? QByteArrayLiteral(" within ") + within
                         : QByteArray();
            std::fprintf(stderr, "memory round, %s: %s%s; last output: %s\n", mode, what, why.constData(),
                tail.right(2000).constData());
            endProgram(process);
            return round;
        };

        if (!waitUntil(5 * 60 * 1000, [&] { return tail.contains(idleLine); }))
            return fail("no idle line", "5 minutes");
        if (!waitUntil(5 * 60 * 1000, [&] { return QFileInfo::exists(local + QLatin1Char('/') + helloName); }))
            return fail("hello.txt not local", "5 minutes");
        // Quiet: nothing written in the folder (journal included) for 5 s, then the main thread answers.
        QByteArray snapshot = folderSnapshot(local);
        QElapsedTimer unchanged;
        unchanged.start();
        QElapsedTimer lastLook;
        lastLook.start();
        const bool quiet = waitUntil(5 * 60 * 1000, [&] {
            if (lastLook.elapsed() < 200)
                return false;
            lastLook.start();
            QByteArray now = folderSnapshot(local);
            if (now != snapshot) {
                snapshot = std::move(now);
                unchanged.start();
            }
            return unchanged.elapsed() >= 5000;
        });
        if (!quiet)
            return fail("the sync folder not quiet for 5 s", "5 minutes");
        SocketProbe probe(socketPath(env));
        const double answer = probe.ask(30000);
        if (answer < 0 || answer >= 30)
            return fail("no answer on the program's socket", "30 s");
        round.pssConnected = pssMb(pid);
        round.anonConnected = pssMb(pid, QByteArrayLiteral("Pss_Anon"));
        if (smaps)
            round.splitConnected = memorySplit(pid);
        round.sharersConnected = otherMappers(pid, qtGui);

        if (!aside.moveBack(&error)) {
            std::fprintf(stderr, "memory round, %s: cannot put the server's tree back: %s\n", mode, qPrintable(error));
            return fail("the tree not back on the server");
        }
        QElapsedTimer sinceBack;
        sinceBack.start();
        const int count = static_cast<int>(_files.size());
        int have = 0;
        lastLook.start();
        const bool fetched = waitUntil(30 * 60 * 1000, [&] {
            if (lastLook.elapsed() < 200)
                return false;
            lastLook.start();
            have = countFiles(local);
            return have >= count;
        });
        if (!fetched) {
            std::fprintf(stderr, "memory round, %s: the program brought %d of %d files\n", mode, have, count);
            return fail("the tree not fetched", "30 minutes");
        }
        round.fetched = sinceBack.nsecsElapsed() / 1e9;
        waitUntil(idleMs, [] { return false; });
        waitForQuiet(process, pollMs);
        if (process.state() != QProcess::Running)
            return fail("the idle time not over");
        round.pssAfter = pssMb(pid);
        round.anonAfter = pssMb(pid, QByteArrayLiteral("Pss_Anon"));
        if (smaps)
            round.splitAfter = memorySplit(pid);
        round.sharersAfter = otherMappers(pid, qtGui);
        const int differing = differingFiles(_source, local, _files);
        if (differing > 0) {
            std::fprintf(stderr, "memory round, %s: %d files differ from the server's\n", mode, differing);
            return fail("wrong bytes fetched");
        }
        round.ok = true;
        endProgram(process);
        return round;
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
    /// Starts the program in the environment of a user's session, its standard error to be read; the
    /// timer, if given, is started just before it.
    bool startProgram(QProcess &process, bool window, QElapsedTimer *timer = nullptr)
    {
        prepareProgram(process, window);
        if (timer)
            timer->start();
        process.start(_program, window ? QStringList() : QStringList{QStringLiteral("--background")});
        if (process.waitForStarted())
            return true;
        std::fprintf(stderr, "could not start %s\n", qPrintable(_program));
        return false;
    }

    /// The program's file-manager socket in the home env gives it.
    static QString socketPath(const TestEnv &env)
    {
        const passwd *user = getpwuid(geteuid());
        return env.runtimeDir() + QStringLiteral("/vandra-") + QString::fromLocal8Bit(user ? user->pw_name : "");
    }

    /// heaptrack attached to the program at its first idle event loop: what it allocates from then on and
    /// still holds when it is killed after the idle time shows as "leaked" (heaptrack_print --print-leaks).
    void attachHeaptrack(QProcess &heaptrack, qint64 pid, bool window)
    {
        QDir().mkpath(heaptrackDir);
        const QString output = heaptrackDir
            + QStringLiteral("/heaptrack.%1.%2")
                  .arg(window ? QStringLiteral("window") : QStringLiteral("background"))
                  .arg(pid);
        heaptrack.setProcessChannelMode(QProcess::MergedChannels);
        heaptrack.setWorkingDirectory(heaptrackDir);
        heaptrack.start(QStringLiteral("heaptrack"),
            {QStringLiteral("-o"), output, QStringLiteral("-p"), QString::number(pid)});
        QByteArray said;
        QDeadlineTimer deadline(120 * 1000);
        while (!deadline.hasExpired() && heaptrack.state() != QProcess::NotRunning
            && !said.contains("injection finished")) {
            heaptrack.waitForReadyRead(100);
            said += heaptrack.readAll();
        }
        std::printf("    heaptrack: %s\n", said.simplified().constData());
    }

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
        std::printf(
            "usage: bench_program [--files N] [--folders M] [--reps R] [--idle-ms I] [--poll-ms P]\n"
            "                     [--parallel J] [--mode window|background|engine|curl] [--smaps]\n"
            "                     [--heaptrack DIR] [--no-memory-round]\n"
            "  The program downloading N small files in M folders (default 20000 in 100) from loopback\n"
            "  Apache, with its window and with --background, beside the engine and curl --parallel;\n"
            "  then a server edit two levels down, the main thread's longest stall and PSS after I ms\n"
            "  (default 60000) with poll interval P (default 30000); PSS also just before the download\n"
            "  (--smaps: split by kind of mapping; --heaptrack DIR: heaptrack attached at the first idle, the program\n"
            "  killed after I ms, so that what the sync left allocated shows as not freed). After each window\n"
            "  and background run, a memory round in a program start of its own: PSS connected and quiet after\n"
            "  a one-file sync, against PSS once the whole tree, put back on the server, was fetched by the\n"
            "  poll and I ms passed (--no-memory-round skips it). Run inside dbus-run-session.\n");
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
    bench.smaps = arguments.contains(QStringLiteral("--smaps"));
    const bool memoryRounds = !arguments.contains(QStringLiteral("--no-memory-round"));
    const qsizetype heaptrackAt = arguments.indexOf(QStringLiteral("--heaptrack"));
    if (heaptrackAt >= 0 && heaptrackAt + 1 < arguments.size())
        bench.heaptrackDir = QFileInfo(arguments.at(heaptrackAt + 1)).absoluteFilePath();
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
    std::map<QString, std::vector<MemoryRound>> rounds;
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
            std::printf("  round %d, %-10s %s: %.3f s, cpu %.3f ms/file, main thread %s ms/file, PSS %s -> %s -> %s "
                        "MB (anonymous %s -> %s -> %s; at the first idle -> before the download -> after the idle "
                        "time), longest stall %s s, edit on disk after %s s, %d files differ\n",
                rep + 1, qPrintable(mode), run.ok ? "ok" : "FAILED", run.seconds, run.cpu * 1000 / fileCount,
                figure(run.mainCpu < 0 ? -1 : run.mainCpu * 1000 / fileCount, "%.3f").constData(),
                figure(run.pssStart, "%.1f").constData(), figure(run.pssBefore, "%.1f").constData(),
                figure(run.pssIdle, "%.1f").constData(), figure(run.anonStart, "%.1f").constData(),
                figure(run.anonBefore, "%.1f").constData(), figure(run.anonIdle, "%.1f").constData(),
                figure(run.stall, "%.3f").constData(), figure(run.changeArrived, "%.1f").constData(), run.differing);
            if (bench.smaps && run.pssStart >= 0) {
                std::printf("    PSS by mapping, MB; at the first idle: %s\n", splitText(run.splitStart).constData());
                std::printf("    before the download (first entry \"%s\"): %s\n", qPrintable(run.firstEntry),
                    splitText(run.splitBefore).constData());
                std::printf("    after the idle time: %s\n", splitText(run.splitIdle).constData());
                std::printf("    files grown most from the first idle to after the idle time, MB: %s\n",
                    fileGrowthText(run.splitStart, run.splitIdle).constData());
            }
            if (!memoryRounds || !(mode == QLatin1String("window") || mode == QLatin1String("background")))
                continue;
            const MemoryRound round = bench.memoryRound(mode == QLatin1String("window"));
            failed = failed || !round.ok;
            rounds[mode].push_back(round);
            const auto change = [&round](double from, double to) {
                return round.ok ? QString::asprintf("%+.1f", to - from).toLatin1() : QByteArray("-");
            };
            std::printf("  memory round, %s%s: PSS %s (connected, one file synced) -> %s MB after %d files and %d s "
                        "idle (%s; anonymous %s -> %s, %s); tree local %s s after its return; other processes "
                        "mapping Qt Gui %s -> %s; load %s\n",
                qPrintable(mode), round.ok ? "" : " FAILED", figure(round.pssConnected, "%.1f").constData(),
                figure(round.pssAfter, "%.1f").constData(), fileCount, bench.idleMs / 1000,
                change(round.pssConnected, round.pssAfter).constData(), figure(round.anonConnected, "%.1f").constData(),
                figure(round.anonAfter, "%.1f").constData(), change(round.anonConnected, round.anonAfter).constData(),
                figure(round.fetched, "%.1f").constData(), figure(round.sharersConnected, "%.0f").constData(),
                figure(round.sharersAfter, "%.0f").constData(), loadNow().constData());
            if (bench.smaps && round.ok) {
                std::printf("    PSS by mapping, MB; connected: %s\n", splitText(round.splitConnected).constData());
                std::printf("    files grown most from connected to after the idle time, MB: %s\n",
                    fileGrowthText(round.splitConnected, round.splitAfter).constData());
                std::printf("    after the idle time: %s\n", splitText(round.splitAfter).constData());
            }
        }
    }

    std::printf("\n%-12s %8s %8s %8s %10s %10s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "what", "min s",
        "median s", "max s", "cpu ms/f", "main ms/f", "PSS0 MB", "PSSdl MB", "PSS1m MB", "delta MB", "dl-dlt MB",
        "round MB", "anon0 MB", "anonDl MB", "anon1m MB", "anonRd MB", "stall s");
    std::map<QString, double> medianTime;
    // A figure below 0 was not measured in this mode.
    const auto addMeasured = [](Series &series, double value) {
        if (value >= 0)
            series.add(value);
    };
    for (const QString &mode : modes) {
        const auto it = runs.find(mode);
        if (it == runs.end())
            continue;
        Series time, cpu, mainCpu, pss0, pssDl, pss1, anon0, anonDl, anon1, stall, edit;
        for (const Run &run : it->second) {
            time.add(run.seconds);
            cpu.add(run.cpu * 1000 / fileCount);
            addMeasured(mainCpu, run.mainCpu < 0 ? -1 : run.mainCpu * 1000 / fileCount);
            addMeasured(pss0, run.pssStart);
            addMeasured(pss1, run.pssIdle);
            addMeasured(pssDl, run.pssBefore);
            addMeasured(anon0, run.anonStart);
            addMeasured(anonDl, run.anonBefore);
            addMeasured(anon1, run.anonIdle);
            addMeasured(stall, run.stall);
            addMeasured(edit, run.changeArrived);
        }
        // The memory round's own deltas, each against the same program start's connected sample.
        Series roundPss, roundAnon;
        const auto roundsOfMode = rounds.find(mode);
        if (roundsOfMode != rounds.end()) {
            for (const MemoryRound &round : roundsOfMode->second) {
                if (round.ok) {
                    roundPss.add(round.pssAfter - round.pssConnected);
                    roundAnon.add(round.anonAfter - round.anonConnected);
                }
            }
        }
        medianTime[mode] = time.median();
        const auto med = [](const Series &s, const char *format) {
            return figure(s.isEmpty() ? -1 : s.median(), format);
        };
        const auto delta = [](const Series &from, const Series &to) {
            return from.isEmpty() || to.isEmpty() ? QByteArray("-")
                                                  : QString::asprintf("%+.1f", to.median() - from.median()).toLatin1();
        };
        const auto signedMedian = [](const Series &s) {
            return s.isEmpty() ? QByteArray("-") : QString::asprintf("%+.1f", s.median()).toLatin1();
        };
        std::printf("%-12s %8.3f %8.3f %8.3f %10.3f %10s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n",
            qPrintable(mode), time.min(), time.median(), time.max(), cpu.median(), med(mainCpu, "%.3f").constData(),
            med(pss0, "%.1f").constData(), med(pssDl, "%.1f").constData(), med(pss1, "%.1f").constData(),
            delta(pss0, pss1).constData(), delta(pssDl, pss1).constData(), signedMedian(roundPss).constData(),
            med(anon0, "%.1f").constData(), med(anonDl, "%.1f").constData(), med(anon1, "%.1f").constData(),
            signedMedian(roundAnon).constData(), med(stall, "%.3f").constData());
        std::printf("%-12s runs s: %s; cpu ms/file: %s; stall s: %s; edit on disk s: %s\n", "", time.runs().constData(),
            cpu.runs().constData(), stall.runs().constData(), edit.runs().constData());
        if (roundsOfMode != rounds.end())
            std::printf("%-12s memory round, PSS delta MB: %s; anonymous delta MB: %s (%d of %d rounds measured)\n", "",
                roundPss.runs(1).constData(), roundAnon.runs(1).constData(), roundPss.count(),
                static_cast<int>(roundsOfMode->second.size()));
    }
    const auto ratio = [&](const char *a, const char *b) {
        const double x = medianTime[QLatin1String(a)], y = medianTime[QLatin1String(b)];
        return x > 0 && y > 0 ? QString::asprintf("%.2fx", x / y).toLatin1() : QByteArray("-");
    };
    std::printf("\nwindow / background: %s (goal <= 1.2x); background / curl: %s (goal <= 2x); "
                "engine / curl: %s\n",
        ratio("window", "background").constData(), ratio("background", "curl").constData(),
        ratio("engine", "curl").constData());
    std::printf(
        "goals: longest stall after the download <= 1 s; edit on disk within %.0f s; PSS after a minute "
        "within 10 MB of PSS before it: judged by the memory round (round; anonRd its anonymous part), "
        "whose delta is against the program connected and idle after a one-file sync, so that the "
        "libraries any sync loads count on both sides; beside it stay printed the delta against the first "
        "idle event loop, before the program connected (PSS0, delta), and against the moment just before "
        "the download, connected and the tree listed (PSSdl, dl-dlt); the PSS of the libraries falls while other "
        "processes map them too and rises when they end (the memory round's line counts them), the anonymous "
        "part does not\n",
        bench.pollMs / 1000.0 + 5);
    printLoad("at end");
    return failed ? 1 : 0;
}
