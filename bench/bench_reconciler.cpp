// Reconciling the removal of one large folder (all files directly inside it), on either side:
// prints the wall time and the CPU time (steadier on a busy machine) of Reconciler::reconcile for
// 40,000 and 320,000 files.
// Usage: bench_reconciler [number of files]

#include "engine/reconciler.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <ctime>

using namespace Kiv;

namespace {

// Times one reconcile pass over trees built in memory. The journal records a folder and its files,
// while just one of the two trees lists them, so the empty side is where the folder is gone. Each
// size runs twice, once per side, with fresh trees each time.
double cpuSeconds()
{
    timespec ts{};
    // Counts CPU time of the calling thread alone, so work done on other threads would not show
    // up.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Times {
    double wall;
    double cpu;
};

Times reconcileRemoval(int files, bool removedHere)
{
    LocalTree local;
    RemoteTree remote;
    QMap<QString, SyncJournalFileRecord> journal;
    quint64 inode = 1;
    auto add = [&](const QString &path, bool dir) {
        SyncJournalFileRecord rec;
        rec._path = path.toUtf8();
        rec._type = dir ? ItemTypeDirectory : ItemTypeFile;
        // The etag takes the number before the increment: the folder gets etag e1 and inode 2, the
        // first file e2 and 3.
        rec._etag = "e" + QByteArray::number(inode);
        rec._inode = ++inode;
        rec._fileSize = dir ? 0 : 100;
        rec._modtime = 1000;
        journal.insert(path, rec);
        // The surviving side copies the journal's values, so it reads as unchanged since the last
        // sync.
        if (removedHere) {
            RemoteInfo info;
            info.size = rec._fileSize;
            info.modtime = rec._modtime;
            info.etag = rec._etag;
            info.isDirectory = dir;
            remote.insert(path, info);
        } else {
            local.insert(path, LocalInfo{rec._fileSize, rec._modtime, rec._inode, dir, ItemTypeFile});
        }
    };
    add(QStringLiteral("big"), true);
    // Zero padding to six digits, as in big/f000042.txt for 42, keeps name order equal to numeric
    // order up to 999,999.
    for (int i = 0; i < files; ++i)
        add(QStringLiteral("big/f%1.txt").arg(i, 6, 10, QLatin1Char('0')), false);
    QElapsedTimer timer;
    timer.start();
    const double cpuStart = cpuSeconds();
    Reconciler reconciler(local, remote, journal);
    const auto items = reconciler.reconcile();
    // Braces evaluate left to right, so the wall clock is read first.
    const Times times{timer.nsecsElapsed() / 1e9, cpuSeconds() - cpuStart};
    if (items.isEmpty())
        std::printf("no items?\n");
    return times;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes{40000, 320000};
    // Text that is no number gives 0, which leaves just the folder's own record.
    if (argc > 1)
        sizes = {QString::fromLatin1(argv[1]).toInt()};
    for (const int files : std::as_const(sizes)) {
        for (const bool here : {true, false}) {
            const Times times = reconcileRemoval(files, here);
            std::printf("%7d files, folder removed %-14s reconcile %8.2f s wall, %8.2f s CPU\n", files,
                here ? "here:" : "on the server:", times.wall, times.cpu);
            std::fflush(stdout);
        }
    }
    return 0;
}
