// The sync engine against a loopback Apache WebDAV server, with curl as the anchor on the same files:
// download, no-op re-sync and upload of many small files (100 per folder) and of one big file. Engine
// and curl runs alternate; every figure is repeated and printed as min / median / max. Every timed download
// starts with the local folder emptied and the disk synced, so no run pays for writing out the last one.
// "scale" prints the no-op re-sync against the data set's size (time, requests, processor time per
// file and curl's, RSS after the run and the run's peak); "huge" uploads one file larger than 4 GiB and checks the
// server's copy by size and SHA-256; "noop" repeats only the no-op re-sync on a tree synced once; "remove"
// removes a folder of many files that was removed here, against one DELETE of it by curl.
//
// Usage: bench_syncengine [small|big|scale|huge|noop|remove] [--reps N] [--small-files N,N,...] [--big-mib N]
// [--parallel N]
// [--direction down|up] [--scale-files N,N,...] [--huge-mib N] [--huge-dir folder] [--noop-files N] [--noop-runs N]
// [--remove-files N] (or BENCH_REPS, BENCH_SMALL_FILES, BENCH_BIG_MIB, BENCH_PARALLEL, BENCH_DIRECTION,
// BENCH_SCALE_FILES, BENCH_HUGE_MIB, BENCH_HUGE_DIR, BENCH_NOOP_FILES, BENCH_NOOP_RUNS, BENCH_REMOVE_FILES); defaults
// 3, 3000,10000, 1024, 6, both directions, 1000,10000, 4200, the temporary folder, 10000, 20, 1000. Without a set name
// small, big and scale run; huge, noop and remove only when named (huge needs room for the file twice: the local copy
// in --huge-dir, the server's below TMPDIR).
// The anchors run one curl process each: keep-alive and --parallel over the same URL list for small
// files, -o / -T for the big file, without "Expect: 100-continue" on PUTs (the engine sends none); the no-op anchor is
// one Depth: 1 PROPFIND per folder with the engine's property list as its body. Every repetition is printed.

#include "account/account.h"
#include "account/httpcredentials.h"
#include "benchutil.h"
#include "davserver.h"
#include "engine/computechecksum.h"
#include "engine/discoveryphase.h"
#include "network/propfindjob.h"
#include "services/accountfactory.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTextStream>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <pwd.h>
#include <unistd.h>

using namespace Kiv;
using namespace Kiv::Bench;
using namespace Kiv::Test;

namespace {

void giveToServer(const QString &root)
{
    const passwd *pw = getpwnam("www-data");
    if (!pw || geteuid() != 0)
        return;
    QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("www-data:www-data"), root});
}

void emptyFolder(const QString &path)
{
    QDir(path).removeRecursively();
    QDir().mkpath(path);
}

/// Bytes in the regular files below root.
qint64 bytesBelow(const QString &root)
{
    qint64 total = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!it.fileName().startsWith(QLatin1String("._sync_")) && !it.fileName().startsWith(QLatin1String(".sync_")))
            total += it.fileInfo().size();
    }
    return total;
}

/// The files of a data set, relative to its root.
QStringList filesBelow(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(root).relativeFilePath(it.next()));
    files.sort();
    return files;
}

QStringList foldersBelow(const QString &root)
{
    QStringList folders;
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        folders.append(QDir(root).relativeFilePath(it.next()));
    folders.sort();
    return folders;
}

/// The files of `files` (relative) that are missing below `got` or whose bytes differ from `expected`'s copy.
QStringList differingFiles(const QString &expected, const QString &got, const QStringList &files)
{
    QStringList differing;
    // Buffers reused for every file: a fresh block per read would cost a heap trim each.
    QByteArray bufferA(1 << 20, Qt::Uninitialized);
    QByteArray bufferB(1 << 20, Qt::Uninitialized);
    for (const QString &file : files) {
        QFile a(expected + QLatin1Char('/') + file);
        QFile b(got + QLatin1Char('/') + file);
        if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.size() != b.size()) {
            differing.append(file);
            continue;
        }
        for (;;) {
            const qint64 n = a.read(bufferA.data(), bufferA.size());
            if (n != b.read(bufferB.data(), bufferB.size())
                || std::memcmp(bufferA.constData(), bufferB.constData(), size_t(qMax<qint64>(n, 0))) != 0) {
                differing.append(file);
                break;
            }
            if (n <= 0)
                break;
        }
    }
    return differing;
}

/// Files just written count as still being written and wait for the next run: the data set is made older.
void backdate(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadWrite))
        file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
}

void makeSmallFiles(const QString &root, int count)
{
    const int perFolder = 100;
    for (int i = 0; i < count; ++i) {
        const QString dir = root + QStringLiteral("/d%1").arg(i / perFolder);
        if (i % perFolder == 0)
            QDir().mkpath(dir);
        QFile file(dir + QStringLiteral("/f%1.txt").arg(i % perFolder));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray(1000 + i % perFolder, char('a' + i % 26)));
        file.close();
        backdate(file.fileName());
    }
}

void makeBigFile(const QString &root, qint64 bytes)
{
    QDir().mkpath(root);
    QFile file(root + QStringLiteral("/big.bin"));
    file.open(QIODevice::WriteOnly);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(i * 131 % 251);
    for (qint64 written = 0; written < bytes; written += block.size())
        file.write(block.constData(), qMin<qint64>(block.size(), bytes - written));
    file.close();
    backdate(file.fileName());
}

/// A figure of /proc/self/status in MB ("VmRSS", "VmHWM").
double statusMb(const char *field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toDouble() / 1024;
    }
    return 0;
}

/// Starts the process's peak RSS (VmHWM) over from its current RSS.
void resetPeakRss()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

struct EngineRun {
    double seconds = 0;
    double cpu = 0;
    bool ok = false;
    int requests = 0;
    double rssMb = 0; // after the run
};

/// The journals in use, open from one run to the next as a sync folder keeps its own.
std::map<QString, std::unique_ptr<SyncJournalDb>> &openJournals()
{
    static std::map<QString, std::unique_ptr<SyncJournalDb>> journals;
    return journals;
}

/// Closes the journal at path and removes its files: the next run starts with a new one.
void removeJournal(const QString &path)
{
    openJournals().erase(path);
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
}

/// One sync run; the journal at journalPath carries what earlier runs left.
EngineRun runEngine(const AccountPtr &account, const QString &local, const QString &journalPath, int parallel)
{
    std::unique_ptr<SyncJournalDb> &open = openJournals()[journalPath];
    if (!open)
        open = std::make_unique<SyncJournalDb>(journalPath);
    SyncJournalDb &journal = *open;
    SyncOptions options;
    options._parallelNetworkJobs = parallel;
    SyncEngine engine(account, local, options, QStringLiteral("/"), &journal);
    QSignalSpy finished(&engine, &SyncEngine::finished);
    EngineRun run;
    const auto counting = QObject::connect(account->networkAccessManager(), &QNetworkAccessManager::finished, &engine,
        [&run](QNetworkReply *) { ++run.requests; });
    {
        LoggingOff quiet;
        QElapsedTimer timer;
        const double cpuBefore = cpuSeconds();
        timer.start();
        QMetaObject::invokeMethod(&engine, "startSync", Qt::QueuedConnection);
        finished.wait(3600 * 1000);
        run.seconds = timer.nsecsElapsed() / 1e9;
        run.cpu = cpuSeconds() - cpuBefore;
    }
    QObject::disconnect(counting);
    run.ok = finished.size() == 1 && finished.first().first().toBool();
    run.rssMb = statusMb("VmRSS");
    return run;
}

/// A curl configuration file: common options, then one block of options per URL.
QString writeCurlConfig(const QString &path, const QStringList &common, const QList<QStringList> &perUrl)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QTextStream out(&file);
    for (const QString &line : common)
        out << line << '\n';
    for (const QStringList &block : perUrl) {
        for (const QString &line : block)
            out << line << '\n';
    }
    return path;
}

QString quoted(const QString &text)
{
    return QLatin1Char('"')
        + QString(text)
              .replace(QLatin1Char('\\'), QLatin1String("\\\\"))
              .replace(QLatin1Char('"'), QLatin1String("\\\""))
        + QLatin1Char('"');
}

class SyncBench {
public:
    SyncBench(DavServer &server, TestEnv &env, int reps, int parallel, const QString &direction)
        : _server(server)
        , _env(env)
        , _reps(reps)
        , _parallel(parallel)
        , _down(direction != QLatin1String("up"))
        , _up(direction != QLatin1String("down"))
    {
        _curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
        _account = AccountFactory::create();
        _account->setUrl(server.baseUrl());
        _account->setDavUser(server.user());
        _account->setCredentials(new HttpCredentials(server.user(), server.password()));
        _davUrl = server.baseUrl().toString() + server.davPath();
    }

    /// Download, no-op re-sync and upload of the data set in source (which stays untouched).
    void run(const QString &name, const QString &source)
    {
        const QStringList files = filesBelow(source);
        const QStringList folders = foldersBelow(source);
        const qint64 bytes = bytesBelow(source);
        std::printf("\n== %s: %lld files in %lld folders, %lld bytes; %d repetitions, %d parallel ==\n",
            qPrintable(name), static_cast<long long>(files.size()), static_cast<long long>(folders.size()),
            static_cast<long long>(bytes), _reps, _parallel);
        std::fflush(stdout);

        // The server's copy for the downloads: hard links, so the set exists once on disk.
        emptyFolder(_server.dataDir());
        QProcess::execute(QStringLiteral("cp"),
            {QStringLiteral("-al"), source + QStringLiteral("/."), _server.dataDir()});
        giveToServer(_server.dataDir());
        ::sync();

        std::map<QString, Series> figures;
        std::map<QString, Series> cpu; // processor time of the engine's process or of curl
        const QString local = _env.root() + QStringLiteral("/local");
        const QString journal = _env.root() + QStringLiteral("/journal.db");
        for (int rep = 0; _down && rep < _reps; ++rep) {
            // Who goes first changes every repetition, so neither side always meets a warm cache.
            const bool engineFirst = rep % 2 == 0;
            // Each timed download starts with its folder empty and the disk quiet: the files the last run
            // wrote, and their removal, are on disk before the clock starts, not written out during the run.
            auto engineDownload = [&] {
                emptyFolder(local);
                removeJournal(journal);
                ::sync();
                const EngineRun down = runEngine(_account, local, journal, _parallel);
                check("engine download", down.ok, bytesBelow(local), bytes);
                checkContents("engine download", source, local, files);
                figures["download engine"].add(down.seconds);
                cpu["download engine"].add(down.cpu);
                // The re-sync right after: nothing changed on either side.
                const EngineRun noop = runEngine(_account, local, journal, _parallel);
                check("engine no-op", noop.ok, bytesBelow(local), bytes);
                checkContents("engine no-op", source, local, files);
                figures["no-op engine"].add(noop.seconds);
                cpu["no-op engine"].add(noop.cpu);
            };
            auto curlDownload = [&] {
                emptyFolder(local);
                ::sync();
                const ProcessRun down = curlGet(files, local);
                check("curl download", down.ok, bytesBelow(local), bytes);
                checkContents("curl download", source, local, files);
                figures["download curl"].add(down.seconds);
                cpu["download curl"].add(down.cpu);
                const ProcessRun listing = curlPropfind(folders);
                check("curl PROPFIND", listing.ok, 0, 0);
                figures["no-op curl"].add(listing.seconds);
                cpu["no-op curl"].add(listing.cpu);
            };
            if (engineFirst) {
                engineDownload();
                curlDownload();
            } else {
                curlDownload();
                engineDownload();
            }
            ::sync();
        }

        for (int rep = 0; _up && rep < _reps; ++rep) {
            const bool engineFirst = rep % 2 == 0;
            auto engineUpload = [&] {
                emptyFolder(local);
                QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-al"), source + QStringLiteral("/."), local});
                removeJournal(journal);
                emptyFolder(_server.dataDir());
                giveToServer(_server.dataDir());
                ::sync();
                const EngineRun up = runEngine(_account, local, journal, _parallel);
                check("engine upload", up.ok, bytesBelow(_server.dataDir()), bytes);
                checkContents("engine upload", source, _server.dataDir(), files);
                figures["upload engine"].add(up.seconds);
                cpu["upload engine"].add(up.cpu);
            };
            auto curlUpload = [&] {
                emptyFolder(_server.dataDir());
                giveToServer(_server.dataDir());
                ::sync();
                const ProcessRun up = curlPut(source, folders, files);
                check("curl upload", up.ok, bytesBelow(_server.dataDir()), bytes);
                checkContents("curl upload", source, _server.dataDir(), files);
                figures["upload curl"].add(up.seconds);
                cpu["upload curl"].add(up.cpu);
            };
            if (engineFirst) {
                engineUpload();
                curlUpload();
            } else {
                curlUpload();
                engineUpload();
            }
        }
        emptyFolder(local);
        emptyFolder(_server.dataDir());

        std::printf("%-16s %-7s %9s %9s %9s %12s %9s\n", "what", "tool", "min s", "median s", "max s", "MB/s (med)",
            "CPU s med");
        for (const char *what : {"download", "no-op", "upload"}) {
            if (figures[QString::fromLatin1(what) + QStringLiteral(" engine")].isEmpty())
                continue;
            for (const char *tool : {"engine", "curl"}) {
                const Series &s = figures[QString::fromLatin1(what) + QLatin1Char(' ') + QString::fromLatin1(tool)];
                const bool moves = QByteArray(what) != "no-op";
                const QString key = QString::fromLatin1(what) + QLatin1Char(' ') + QString::fromLatin1(tool);
                std::printf("%-16s %-7s %9.3f %9.3f %9.3f %12.1f %9.3f\n", what, tool, s.min(), s.median(), s.max(),
                    moves && s.median() > 0 ? bytes / s.median() / 1e6 : 0.0, cpu[key].median());
                std::printf("%-16s %-7s runs s: %s; CPU s: %s\n", "", tool, s.runs().constData(),
                    cpu[key].runs().constData());
            }
            const double engine = figures[QString::fromLatin1(what) + QStringLiteral(" engine")].median();
            const double curl = figures[QString::fromLatin1(what) + QStringLiteral(" curl")].median();
            std::printf("%-16s ratio engine / curl (medians): %.2f\n", what, curl > 0 ? engine / curl : 0.0);
        }
        std::fflush(stdout);
    }

    /// The server holds a hard-linked copy of source; local and its journal start empty.
    void serveWithNothingLocal(const QString &source, const QString &local, const QString &journal)
    {
        emptyFolder(_server.dataDir());
        QProcess::execute(QStringLiteral("cp"),
            {QStringLiteral("-al"), source + QStringLiteral("/."), _server.dataDir()});
        giveToServer(_server.dataDir());
        emptyFolder(local);
        removeJournal(journal);
    }

    /// A fresh tree of small files in source, on the server, and downloaded by the engine into local with a
    /// new journal: the synced starting point of the no-op sets.
    EngineRun syncFreshTree(const QString &source, int files, const QString &local, const QString &journal)
    {
        QDir(source).removeRecursively();
        makeSmallFiles(source, files);
        const qint64 bytes = bytesBelow(source);
        serveWithNothingLocal(source, local, journal);
        ::sync();
        const EngineRun down = runEngine(_account, local, journal, _parallel);
        check("engine download", down.ok, bytesBelow(local), bytes);
        checkContents("engine download", source, local, filesBelow(source));
        return down;
    }

    /// The no-op re-sync against the data set's size: each set is downloaded once, then re-synced with
    /// nothing to do, alternating with the anchor's PROPFINDs of every folder.
    void runScale(const QList<int> &sizes)
    {
        std::printf("\n== no-op re-sync by size: %d repetitions, %d parallel ==\n", _reps, _parallel);
        std::printf("%8s %8s %10s %10s %7s %10s %11s %9s %9s %8s %8s\n", "files", "folders", "engine s", "curl s",
            "ratio", "engine CPU", "CPU us/file", "curl CPU", "requests", "RSS MB", "peak MB");
        const QString local = _env.root() + QStringLiteral("/local");
        const QString journal = _env.root() + QStringLiteral("/journal.db");
        for (const int files : sizes) {
            const QString source = _env.root() + QStringLiteral("/source-scale");
            const EngineRun down = syncFreshTree(source, files, local, journal);
            const QStringList folders = foldersBelow(source);
            const qint64 bytes = bytesBelow(source);
            Series engine, curl, engineCpu, curlCpu;
            int requests = 0;
            double rss = 0;
            double peak = 0;
            for (int rep = 0; rep < _reps; ++rep) {
                auto engineNoop = [&] {
                    resetPeakRss();
                    const EngineRun noop = runEngine(_account, local, journal, _parallel);
                    peak = statusMb("VmHWM");
                    check("engine no-op", noop.ok, bytesBelow(local), bytes);
                    engine.add(noop.seconds);
                    engineCpu.add(noop.cpu);
                    requests = noop.requests;
                    rss = noop.rssMb;
                };
                auto curlNoop = [&] {
                    const ProcessRun listing = curlPropfind(folders);
                    check("curl PROPFIND", listing.ok, 0, 0);
                    curl.add(listing.seconds);
                    curlCpu.add(listing.cpu);
                };
                if (rep % 2 == 0) {
                    engineNoop();
                    curlNoop();
                } else {
                    curlNoop();
                    engineNoop();
                }
            }
            std::printf("%8d %8lld %10.3f %10.3f %7.2f %10.3f %11.1f %9.3f %9d %8.1f %8.1f\n", files,
                static_cast<long long>(folders.size()), engine.median(), curl.median(),
                curl.median() > 0 ? engine.median() / curl.median() : 0.0, engineCpu.median(),
                files > 0 ? engineCpu.median() / files * 1e6 : 0.0, curlCpu.median(), requests, rss, peak);
            std::printf("         engine runs s: %s; CPU s: %s\n", engine.runs().constData(),
                engineCpu.runs().constData());
            std::printf("         curl runs s: %s; CPU s: %s\n", curl.runs().constData(), curlCpu.runs().constData());
            std::printf("         (download of the set: %.3f s, %.3f s processor time, %d requests)\n", down.seconds,
                down.cpu, down.requests);
            QDir(source).removeRecursively();
        }
        emptyFolder(local);
        emptyFolder(_server.dataDir());
    }

    /// Only the no-op re-sync, `runs` times on a tree synced once, for profiling it apart from the checks
    /// and deletes around it: each run's processor time per file, then min / median.
    void runNoop(int files, int runs)
    {
        const QString local = _env.root() + QStringLiteral("/local");
        const QString journal = _env.root() + QStringLiteral("/journal.db");
        const QString source = _env.root() + QStringLiteral("/source-noop");
        syncFreshTree(source, files, local, journal);
        QDir(source).removeRecursively();
        std::printf("\n== no-op re-sync of %d files, %d runs (pid %lld) ==\n", files, runs,
            static_cast<long long>(QCoreApplication::applicationPid()));
        Series seconds, cpuPerFile;
        for (int run = 0; run < runs; ++run) {
            const EngineRun noop = runEngine(_account, local, journal, _parallel);
            check("engine no-op", noop.ok, 0, 0);
            seconds.add(noop.seconds);
            const double perFile = files > 0 ? noop.cpu / files * 1e6 : 0.0;
            cpuPerFile.add(perFile);
            std::printf("run %3d: %8.3f s %8.1f CPU us/file %6d requests %8.1f RSS MB\n", run + 1, noop.seconds,
                perFile, noop.requests, noop.rssMb);
        }
        std::printf("no-op CPU us/file: min %.1f median %.1f max %.1f; elapsed s median %.3f\n", cpuPerFile.min(),
            cpuPerFile.median(), cpuPerFile.max(), seconds.median());
        emptyFolder(local);
        emptyFolder(_server.dataDir());
    }

    /// Removal of one folder of `files` files that was removed here: the engine's run (on this plain WebDAV
    /// server a DELETE per file under its ETag, then the emptied folder's under its own) against one DELETE
    /// of the folder by curl, which guards nothing.
    void runRemove(int files)
    {
        const QString local = _env.root() + QStringLiteral("/local");
        const QString journal = _env.root() + QStringLiteral("/journal.db");
        const QString source = _env.root() + QStringLiteral("/source-remove");
        const QString onServer = _server.dataDir() + QStringLiteral("/gone");
        std::printf("\n== removal of a folder of %d files removed here: %d repetitions ==\n", files, _reps);
        Series engine, curl;
        int requests = 0;
        for (int rep = 0; rep < _reps; ++rep) {
            QDir(source).removeRecursively();
            QDir().mkpath(source + QStringLiteral("/gone"));
            for (int i = 0; i < files; ++i) {
                QFile file(source + QStringLiteral("/gone/f%1.txt").arg(i));
                file.open(QIODevice::WriteOnly);
                file.write(QByteArray(1000 + i % 100, char('a' + i % 26)));
                file.close();
                backdate(file.fileName());
            }
            serveWithNothingLocal(source, local, journal);
            const bool downloaded = runEngine(_account, local, journal, _parallel).ok;
            check("engine download", downloaded, bytesBelow(local), bytesBelow(source));
            QDir(local + QStringLiteral("/gone")).removeRecursively();
            ::sync();
            const EngineRun removal = runEngine(_account, local, journal, _parallel);
            check("engine removal", removal.ok && !QFileInfo::exists(onServer), 0, 0);
            engine.add(removal.seconds);
            requests = removal.requests;

            QProcess::execute(QStringLiteral("cp"),
                {QStringLiteral("-al"), source + QStringLiteral("/."), _server.dataDir()});
            giveToServer(_server.dataDir());
            ::sync();
            const ProcessRun removed = runTimed(_curl,
                {QStringLiteral("-sSf"), QStringLiteral("-u"), _server.user() + QLatin1Char(':') + _server.password(),
                    QStringLiteral("-X"), QStringLiteral("DELETE"), urlOf(QStringLiteral("gone"))});
            check("curl DELETE", removed.ok && !QFileInfo::exists(onServer), 0, 0);
            curl.add(removed.seconds);
        }
        QDir(source).removeRecursively();
        emptyFolder(local);
        emptyFolder(_server.dataDir());
        std::printf("%-8s %9s %9s %9s %9s\n", "tool", "min s", "median s", "max s", "requests");
        std::printf("%-8s %9.3f %9.3f %9.3f %9d\n", "engine", engine.min(), engine.median(), engine.max(), requests);
        std::printf("%-8s %9.3f %9.3f %9.3f %9d\n", "curl", curl.min(), curl.median(), curl.max(), 1);
        std::fflush(stdout);
    }

    /// One upload of a file larger than 4 GiB by the engine and by curl -T; the server's copy is
    /// checked by size and SHA-256 after each.
    void runHuge(const QString &folder, qint64 mib)
    {
        const QString local = folder + QStringLiteral("/bench-huge-local");
        emptyFolder(local);
        makeBigFile(local, mib << 20);
        const QString file = local + QStringLiteral("/big.bin");
        const qint64 bytes = QFileInfo(file).size();
        std::printf("\n== upload of one file of %lld MiB (%lld bytes) ==\n", static_cast<long long>(mib),
            static_cast<long long>(bytes));
        const QByteArray hash = ComputeChecksum::computeNow(file, "SHA256");
        const QString onServer = _server.dataDir() + QStringLiteral("/big.bin");
        auto checkCopy = [&](const char *who) {
            const qint64 size = QFileInfo(onServer).size();
            const QByteArray got = ComputeChecksum::computeNow(onServer, "SHA256");
            std::printf("%-7s server copy: %lld bytes, %s\n", who, static_cast<long long>(size),
                size == bytes && got == hash ? "SHA-256 matches" : "!! DIFFERS");
            if (size != bytes || got != hash)
                _failed = true;
        };
        const QString journal = _env.root() + QStringLiteral("/journal-huge.db");
        removeJournal(journal);
        emptyFolder(_server.dataDir());
        giveToServer(_server.dataDir());
        ::sync();
        const EngineRun up = runEngine(_account, local, journal, _parallel);
        check("engine upload", up.ok, QFileInfo(onServer).size(), bytes);
        checkCopy("engine");
        emptyFolder(_server.dataDir());
        giveToServer(_server.dataDir());
        ::sync();
        const ProcessRun curl = curlPut(local, {}, {QStringLiteral("big.bin")});
        check("curl upload", curl.ok, QFileInfo(onServer).size(), bytes);
        checkCopy("curl");
        std::printf("%-7s %9.3f s %9.1f MB/s %9.3f s CPU\n", "engine", up.seconds, bytes / up.seconds / 1e6, up.cpu);
        std::printf("%-7s %9.3f s %9.1f MB/s %9.3f s CPU\n", "curl", curl.seconds, bytes / curl.seconds / 1e6,
            curl.cpu);
        std::printf("upload ratio engine / curl: %.2f\n", curl.seconds > 0 ? up.seconds / curl.seconds : 0.0);
        QDir(local).removeRecursively();
        emptyFolder(_server.dataDir());
    }

    /// Whether any run failed or transferred wrong bytes.
    bool failed() const { return _failed; }

private:
    void check(const char *what, bool ok, qint64 got, qint64 expected)
    {
        if (!ok || got != expected) {
            std::printf("!! %s: %s, %lld of %lld bytes\n", what, ok ? "ok" : "FAILED", static_cast<long long>(got),
                static_cast<long long>(expected));
            _failed = true;
        }
    }

    /// Every file's bytes, not only their sum: a run that transferred wrong bytes fails.
    void checkContents(const char *what, const QString &expected, const QString &got, const QStringList &files)
    {
        const QStringList differing = differingFiles(expected, got, files);
        if (differing.isEmpty())
            return;
        std::printf("!! %s: %lld of %lld files differ from the source (first: %s)\n", what,
            static_cast<long long>(differing.size()), static_cast<long long>(files.size()),
            qPrintable(differing.first()));
        _failed = true;
    }

    QStringList commonCurl() const
    {
        return {QStringLiteral("user = ") + quoted(_server.user() + QLatin1Char(':') + _server.password()),
            QStringLiteral("silent"), QStringLiteral("show-error"), QStringLiteral("fail"), QStringLiteral("parallel"),
            QStringLiteral("parallel-max = %1").arg(_parallel)};
    }

    QString urlOf(const QString &relative) const { return _davUrl + QLatin1Char('/') + relative; }

    ProcessRun curlGet(const QStringList &files, const QString &local)
    {
        QList<QStringList> blocks;
        for (const QString &file : files)
            blocks.append({QStringLiteral("url = ") + quoted(urlOf(file)),
                QStringLiteral("output = ") + quoted(local + QLatin1Char('/') + file)});
        const QString config = writeCurlConfig(_env.root() + QStringLiteral("/get.curl"),
            commonCurl() << QStringLiteral("create-dirs"), blocks);
        return runTimed(_curl, {QStringLiteral("-K"), config});
    }

    ProcessRun curlPropfind(const QStringList &folders)
    {
        QList<QStringList> blocks{
            {QStringLiteral("url = ") + quoted(_davUrl + QLatin1Char('/')), QStringLiteral("output = /dev/null")}};
        for (const QString &folder : folders)
            blocks.append({QStringLiteral("url = ") + quoted(urlOf(folder) + QLatin1Char('/')),
                QStringLiteral("output = /dev/null")});
        // The engine's own request: its property list as the body, so the server sends what it sends the engine.
        const QString body = _env.root() + QStringLiteral("/propfind.xml");
        QFile bodyFile(body);
        if (bodyFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
            bodyFile.write(PropfindJob::requestBody(DiscoveryPhase::listingProperties()));
        bodyFile.close();
        const QString config = writeCurlConfig(_env.root() + QStringLiteral("/propfind.curl"),
            commonCurl() << QStringLiteral("request = PROPFIND") << QStringLiteral("header = \"Depth: 1\"")
                         << QStringLiteral("header = \"Content-Type: application/xml; charset=utf-8\"")
                         << QStringLiteral("data-binary = ") + quoted(QLatin1Char('@') + body),
            blocks);
        return runTimed(_curl, {QStringLiteral("-K"), config});
    }

    /// MKCOL of every folder (parents first, one process), then PUT of every file (one process).
    ProcessRun curlPut(const QString &source, const QStringList &folders, const QStringList &files)
    {
        ProcessRun total{0, true, {}, 0};
        if (!folders.isEmpty()) {
            // Folders of one depth in parallel, depths one after the other.
            QMap<int, QList<QStringList>> byDepth;
            for (const QString &folder : folders)
                byDepth[folder.count(QLatin1Char('/'))].append(
                    {QStringLiteral("url = ") + quoted(urlOf(folder)), QStringLiteral("output = /dev/null")});
            for (auto it = byDepth.cbegin(); it != byDepth.cend(); ++it) {
                const QString config = writeCurlConfig(_env.root() + QStringLiteral("/mkcol%1.curl").arg(it.key()),
                    commonCurl() << QStringLiteral("request = MKCOL"), it.value());
                const ProcessRun run = runTimed(_curl, {QStringLiteral("-K"), config});
                total.seconds += run.seconds;
                total.cpu += run.cpu;
                total.ok = total.ok && run.ok;
            }
        }
        QList<QStringList> blocks;
        for (const QString &file : files)
            blocks.append({QStringLiteral("upload-file = ") + quoted(source + QLatin1Char('/') + file),
                QStringLiteral("url = ") + quoted(urlOf(file)), QStringLiteral("output = /dev/null")});
        // Without "Expect: 100-continue", which curl sends by default and waits on; the engine does not.
        const QString config = writeCurlConfig(_env.root() + QStringLiteral("/put.curl"),
            commonCurl() << QStringLiteral("header = \"Expect:\""), blocks);
        const ProcessRun run = runTimed(_curl, {QStringLiteral("-K"), config});
        total.seconds += run.seconds;
        total.cpu += run.cpu;
        total.ok = total.ok && run.ok;
        return total;
    }

    DavServer &_server;
    TestEnv &_env;
    int _reps;
    int _parallel;
    bool _down;
    bool _up;
    QString _curl;
    AccountPtr _account;
    QString _davUrl;
    bool _failed = false;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Kiv::Bench::printLoad("at start");
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    const QStringList arguments = app.arguments();
    const int reps = static_cast<int>(option(arguments, QStringLiteral("--reps"), "BENCH_REPS", 3));
    const qsizetype smallAt = arguments.indexOf(QStringLiteral("--small-files"));
    const QString smallText = smallAt >= 0 && smallAt + 1 < arguments.size() ? arguments.at(smallAt + 1)
        : qEnvironmentVariableIsSet("BENCH_SMALL_FILES")                     ? qEnvironmentVariable("BENCH_SMALL_FILES")
                                                                             : QStringLiteral("3000,10000");
    QList<int> smallSizes;
    for (const QString &size : smallText.split(QLatin1Char(','), Qt::SkipEmptyParts))
        smallSizes.append(size.toInt());
    const qint64 bigMib = option(arguments, QStringLiteral("--big-mib"), "BENCH_BIG_MIB", 1024);
    const int parallel = static_cast<int>(option(arguments, QStringLiteral("--parallel"), "BENCH_PARALLEL", 6));
    const QString only = positional(arguments);
    const qint64 hugeMib = option(arguments, QStringLiteral("--huge-mib"), "BENCH_HUGE_MIB", 4200);
    const qsizetype hugeDirAt = arguments.indexOf(QStringLiteral("--huge-dir"));
    const qsizetype scaleAt = arguments.indexOf(QStringLiteral("--scale-files"));
    const QString scaleText = scaleAt >= 0 && scaleAt + 1 < arguments.size() ? arguments.at(scaleAt + 1)
        : qEnvironmentVariableIsSet("BENCH_SCALE_FILES")                     ? qEnvironmentVariable("BENCH_SCALE_FILES")
                                                                             : QStringLiteral("1000,10000");
    QList<int> scaleSizes;
    for (const QString &size : scaleText.split(QLatin1Char(','), Qt::SkipEmptyParts))
        scaleSizes.append(size.toInt());
    const qsizetype directionAt = arguments.indexOf(QStringLiteral("--direction"));
    const QString direction = directionAt >= 0 && directionAt + 1 < arguments.size()
        ? arguments.at(directionAt + 1)
        : qEnvironmentVariable("BENCH_DIRECTION");

    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
        std::fprintf(stderr, "curl not found: it is the anchor\n");
        return 1;
    }
    TestEnv env;
    DavServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "server: %s\n", qPrintable(error));
        return 1;
    }
    SyncBench bench(server, env, reps, parallel, direction);

    if (only.isEmpty() || only == QLatin1String("small")) {
        for (const int smallFiles : std::as_const(smallSizes)) {
            const QString source = env.root() + QStringLiteral("/source-small");
            makeSmallFiles(source, smallFiles);
            bench.run(QStringLiteral("%1 small files").arg(smallFiles), source);
            QDir(source).removeRecursively();
        }
    }
    if (only.isEmpty() || only == QLatin1String("big")) {
        const QString source = env.root() + QStringLiteral("/source-big");
        makeBigFile(source, bigMib << 20);
        bench.run(QStringLiteral("one file of %1 MiB").arg(bigMib), source);
        QDir(source).removeRecursively();
    }
    if (only.isEmpty() || only == QLatin1String("scale"))
        bench.runScale(scaleSizes);
    if (only == QLatin1String("huge")) {
        const QString hugeDir = hugeDirAt >= 0 && hugeDirAt + 1 < arguments.size() ? arguments.at(hugeDirAt + 1)
            : qEnvironmentVariableIsSet("BENCH_HUGE_DIR") ? qEnvironmentVariable("BENCH_HUGE_DIR")
                                                          : env.root();
        bench.runHuge(hugeDir, hugeMib);
    }
    if (only == QLatin1String("remove"))
        bench.runRemove(
            static_cast<int>(option(arguments, QStringLiteral("--remove-files"), "BENCH_REMOVE_FILES", 1000)));
    if (only == QLatin1String("noop")) {
        bench.runNoop(static_cast<int>(option(arguments, QStringLiteral("--noop-files"), "BENCH_NOOP_FILES", 10000)),
            static_cast<int>(option(arguments, QStringLiteral("--noop-runs"), "BENCH_NOOP_RUNS", 20)));
    }
    openJournals().clear();
    Kiv::Bench::printLoad("at end");
    if (bench.failed()) {
        std::printf("!! a run failed or transferred wrong bytes\n");
        return 1;
    }
    return 0;
}
