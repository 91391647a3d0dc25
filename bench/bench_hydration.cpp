// Hydration of a placeholder from the loopback Apache WebDAV server through the placeholder plug-in:
// from a program's open of the dehydrated file (simulated by the platform stand-in) to the end of its
// read, against `curl -o` of the same URL. Runs alternate; every figure is repeated.
//
// Usage: bench_hydration [--reps N] [--mib M] (or BENCH_REPS, BENCH_HYDRATION_MIB; defaults 5, 256).
// The plug-in is loaded from $VANDRA_BIN_DIR/plugins, else bin/plugins of the build this benchmark
// belongs to.

#include "account/account.h"
#include "account/httpcredentials.h"
#include "benchutil.h"
#include "cfapi.h"
#include "cfstandin.h"
#include "davserver.h"
#include "services/accountfactory.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenv.h"
#include "vfs.h"
#include "vfspluginloader.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <pwd.h>
#include <unistd.h>

using namespace Kiv;
using namespace Kiv::Bench;

namespace {

// The same name is used for the server's file, the placeholder and its journal record.
const QString fileName = QStringLiteral("big.bin");

// The defaults stand for a run that failed early: `ok` turns true only after the result, size and
// digest have been checked.
struct Hydration {
    double seconds = 0;
    double cpu = 0;
    bool ok = false;
};

/// A fresh folder with one dehydrated placeholder of the server's file, opened by "another program".
// Outside the timed part: a hydration that writes the right size but wrong bytes is a failure, not a figure.
QByteArray fileDigest(const QString &path)
{
    // Reads through the file in pieces instead of loading it whole. An empty result means it could
    // not be read, so a missing download does not match the digest of the server's file.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    return hash.result();
}

// Sets up a new sync folder, journal and plug-in instance, makes one placeholder, times a single
// open-and-read of it, checks the bytes and takes the folder down again. `number` keeps the
// folder, journal and alias of different rounds apart.
Hydration hydrateOnce(const Test::TestEnv &env, const AccountPtr &account, qint64 size,
    const QByteArray &expectedDigest, int number)
{
    Hydration result;
    const QString root = env.makeDir(QStringLiteral("sync-%1").arg(number));
    SyncJournalDb journal(env.root() + QStringLiteral("/journal-%1.db").arg(number));
    // Declared after `journal`, so that on an early return it is destroyed first; `params` hands
    // it a pointer to that journal.
    std::unique_ptr<Vfs> vfs = createVfsFromPlugin(Vfs::WindowsCfApi);
    if (!vfs) {
        std::fprintf(stderr, "the placeholder plug-in could not be loaded from %s\n", qPrintable(vfsPluginDirectory()));
        return result;
    }
    VfsSetupParams params;
    params._filesystemPath = root + QLatin1Char('/');
    params._displayName = QStringLiteral("Vandra - bench");
    params._alias = QStringLiteral("bench%1").arg(number);
    params._navigationPaneClsid = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
    params._remotePath = QStringLiteral("/");
    params._account = account;
    params._journal = &journal;
    params._providerName = QStringLiteral("VANDRA");
    params._providerVersion = QStringLiteral("4.0.3");
    vfs->start(params);

    VfsFileItem item;
    item._file = fileName;
    item._size = size;
    item._type = ItemTypeVirtualFile;
    item._modtime = 1700000000;
    item._fileId = "0000017bench";
    if (!vfs->createPlaceholder(item)) {
        std::fprintf(stderr, "could not create the placeholder\n");
        return result;
    }
    // Repeats the placeholder's path, type, size, time and id, so that the journal and the disk
    // describe the same dehydrated file.
    SyncJournalFileRecord record;
    record._path = fileName.toUtf8();
    record._type = ItemTypeVirtualFile;
    record._fileSize = size;
    record._modtime = 1700000000;
    record._fileId = item._fileId;
    record._etag = "e1";
    journal.setFileRecord(record);

    const QString path = root + QLatin1Char('/') + fileName;
    QEventLoop loop;
    CfStandInOpenReport report;
    bool done = false;
    {
        LoggingOff quiet;
        QElapsedTimer timer;
        const double cpuBefore = cpuSeconds();
        timer.start();
        // A process id other than this one's makes the open look as if it came from another
        // program.
        CfStandInBeginOpenForRead(path.toStdWString().c_str(), static_cast<DWORD>(::getpid() + 1),
            [&](const CfStandInOpenReport &finished) {
                // The elapsed and processor time are captured as the callback runs, so the delay
                // of the queued call is not counted. The queued call writes `report`, `result` and
                // `done` in the loop's thread, whichever thread calls back, and `finished` is
                // copied because the reference may not outlive the callback.
                QMetaObject::invokeMethod(
                    &loop,
                    [&, finished, elapsed = timer.nsecsElapsed(), cpu = cpuSeconds() - cpuBefore] {
                        report = finished;
                        result.seconds = elapsed / 1e9;
                        result.cpu = cpu;
                        done = true;
                        loop.quit();
                    },
                    Qt::QueuedConnection);
            });
        // Gives up after 10 minutes with `done` still false. The timer is tied to `loop`, so it
        // cannot fire once this function has returned.
        QTimer::singleShot(600000, &loop, &QEventLoop::quit);
        if (!done)
            loop.exec();
    }
    // `done` is tested first, since `report` is filled in only when the callback has been handled.
    result.ok = done && report.result == S_OK && QFileInfo(path).size() == size;
    if (!result.ok)
        std::fprintf(stderr, "hydration failed: result 0x%lx, size %lld of %lld\n",
            static_cast<unsigned long>(report.result), static_cast<long long>(QFileInfo(path).size()),
            static_cast<long long>(size));
    if (result.ok && fileDigest(path) != expectedDigest) {
        std::fprintf(stderr, "hydration failed: the hydrated file's contents differ from the server's\n");
        result.ok = false;
    }
    // The reader may be served before the plug-in has finished its own work, so events are
    // processed for up to 60 s until it reports no hydration, and only then is it stopped.
    QElapsedTimer wait;
    wait.start();
    while (vfs->isHydrating() && wait.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // The plug-in is stopped, unregistered and destroyed while its folder and journal still exist;
    // the folder is removed last.
    vfs->stop();
    vfs->unregisterFolder();
    vfs.reset();
    QDir(root).removeRecursively();
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Kiv::Bench::printLoad("at start");
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    const int reps = static_cast<int>(option(app.arguments(), QStringLiteral("--reps"), "BENCH_REPS", 5));
    // Shifting by 20 turns MiB into bytes: 256 becomes 268,435,456.
    const qint64 size = option(app.arguments(), QStringLiteral("--mib"), "BENCH_HYDRATION_MIB", 256) << 20;

    // Without the variable, the folder is found from the benchmark's own place: run from
    // /b/tests/bench it resolves to /b/bin.
    const QString binDir = qEnvironmentVariableIsSet("VANDRA_BIN_DIR")
        ? qEnvironmentVariable("VANDRA_BIN_DIR")
        : QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../../bin"));
    // Has to come before the first `hydrateOnce`, which loads the plug-in from this folder.
    setVfsPluginDirectory(binDir + QStringLiteral("/plugins"));
    setPlaceholderVfsEnabled(true);
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        std::fprintf(stderr, "curl not found: it is the anchor\n");
        return 1;
    }

    Test::TestEnv env;
    Test::DavServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "server: %s\n", qPrintable(error));
        return 1;
    }
    {
        // The inner scope closes the file, so that buffered data is written out before the digest
        // below reads it back.
        QFile file(server.dataDir() + QLatin1Char('/') + fileName);
        file.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        // Fills the whole uninitialized block with a pattern that repeats every 251 bytes: 0, 131,
        // 11 (262 % 251) and so on.
        for (int i = 0; i < block.size(); ++i)
            block[i] = char(i * 131 % 251);
        for (qint64 written = 0; written < size; written += block.size())
            file.write(block.constData(), qMin<qint64>(block.size(), size - written));
    }
    const QByteArray expectedDigest = fileDigest(server.dataDir() + QLatin1Char('/') + fileName);
    // Changing the owner needs root and an existing www-data account; otherwise the files stay
    // with the current user.
    if (getpwnam("www-data") && geteuid() == 0)
        QProcess::execute(QStringLiteral("chown"),
            {QStringLiteral("-R"), QStringLiteral("www-data:www-data"), server.dataDir()});
    ::sync();

    AccountPtr account = AccountFactory::create();
    account->setUrl(server.baseUrl());
    account->setDavUser(server.user());
    account->setCredentials(new HttpCredentials(server.user(), server.password()));
    const QString url = server.baseUrl().toString() + server.davPath() + QLatin1Char('/') + fileName;
    const QString target = env.root() + QStringLiteral("/curl.bin");

    std::printf("hydration of a %lld MiB placeholder, %d repetitions\n", static_cast<long long>(size >> 20), reps);
    Series ours;
    Series theirs;
    Series ourCpu;
    Series theirCpu;
    bool failed = false;
    // With the default of 5 this makes six rounds, 0 to 5. Hydration goes first in the even ones
    // and curl in the odd ones, so neither always finds what the other left in the caches.
    for (int rep = 0; rep <= reps; ++rep) {
        // Round 0 warms the page cache and the server; it is not counted.
        auto engine = [&] {
            const Hydration h = hydrateOnce(env, account, size, expectedDigest, rep);
            // A failure in the uncounted round 0 also makes the program exit with 1.
            failed = failed || !h.ok;
            if (rep > 0) {
                ours.add(h.seconds);
                ourCpu.add(h.cpu);
            }
        };
        auto anchor = [&] {
            // Removed beforehand so that the digest check cannot pass on a copy from an earlier
            // round.
            QFile::remove(target);
            // `--fail` turns an HTTP error into a failed run instead of a saved error page. The
            // digest is taken after runTimed has returned, so it is not part of curl's time.
            const ProcessRun run = runTimed(curl,
                {QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("-u"),
                    server.user() + QLatin1Char(':') + server.password(), QStringLiteral("-o"), target, url});
            failed = failed || !run.ok || fileDigest(target) != expectedDigest;
            if (rep > 0) {
                theirs.add(run.seconds);
                theirCpu.add(run.cpu);
            }
            QFile::remove(target);
        };
        if (rep % 2 == 0) {
            engine();
            anchor();
        } else {
            anchor();
            engine();
        }
    }
    std::printf("%-22s %9s %9s %9s %10s\n", "", "min s", "median s", "max s", "MB/s (med)");
    // The rate is in decimal megabytes although the size is given in MiB: 256 MiB in 0.5 s prints
    // as 536.9. A median of zero prints 0.0 instead of dividing by it.
    std::printf("%-22s %9.3f %9.3f %9.3f %10.1f\n", "placeholder hydration", ours.min(), ours.median(), ours.max(),
        ours.median() > 0 ? size / ours.median() / 1e6 : 0.0);
    std::printf("%-22s %9.3f %9.3f %9.3f %10.1f\n", "curl -o", theirs.min(), theirs.median(), theirs.max(),
        theirs.median() > 0 ? size / theirs.median() / 1e6 : 0.0);
    std::printf("placeholder hydration runs s: %s; processor s: %s\n", ours.runs().constData(),
        ourCpu.runs().constData());
    std::printf("curl -o runs s: %s; processor s: %s\n", theirs.runs().constData(), theirCpu.runs().constData());
    // Both moved the same number of bytes, so the throughput ratio is the inverse of the time
    // ratio: curl at 2 s against hydration at 1 s prints 2.00.
    std::printf("throughput hydration / curl (medians): %.2f\n",
        ours.median() > 0 ? theirs.median() / ours.median() : 0.0);
    // Processor time of this process (all its threads) against curl's; the server's is in neither.
    std::printf("processor time, median s: hydration %.3f, curl %.3f\n", ourCpu.median(), theirCpu.median());
    Kiv::Bench::printLoad("at end");
    return failed ? 1 : 0;
}
