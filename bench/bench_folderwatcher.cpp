/*
 * Builds a file tree in a temporary folder, then times two contenders on it: `FolderWatcher`,
 * driven through this process's event loop, and an `inotifywait` child process read through its
 * pipes. Set-up is timed first, with a new watcher or process per round. The latency part then
 * starts each contender again, waits until it is ready, and appends one byte to one file at a
 * time, taking the time until that path is reported. Both sides pick their files through
 * `changedFile`, and the samples of the rounds are pooled before printing. Without inotifywait the
 * watcher's figures are still printed.
 */
#include "benchutil.h"
#include "folders/folderwatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

// Set-up time of the folder watcher on a tree of 100,000 files in 10,000 directories, compared with
// `inotifywait -r` on the same tree in alternating rounds, and the time from a change on disk to `pathChanged`
// (without and with the default batching) and to inotifywait's line.
// Usage: bench_folderwatcher [--rounds N] (or BENCH_REPS; default 3)
namespace {

constexpr int topDirectories = 100;
constexpr int subDirectoriesEach = 99; // 100 + 100 * 99 = 10,000 directories
constexpr int filesPerDirectory = 10; // 100,000 files
constexpr int latencySamples = 50;

// The root is made by mkpath on the way to the first top folder and is not counted in
// `directories`; main adds 1 for it when printing, which gives 10,001.
bool makeTree(const QString &root, int *directories, int *files)
{
    *directories = 0;
    *files = 0;
    auto fill = [&](const QString &directory) {
        if (!QDir().mkpath(directory))
            return false;
        ++*directories;
        for (int f = 0; f < filesPerDirectory; ++f) {
            QFile file(directory + QStringLiteral("/file%1.txt").arg(f));
            if (!file.open(QIODevice::WriteOnly))
                return false;
            file.write("content");
            ++*files;
        }
        return true;
    };
    for (int t = 0; t < topDirectories; ++t) {
        const QString top = root + QStringLiteral("/top%1").arg(t);
        if (!fill(top))
            return false;
        for (int s = 0; s < subDirectoriesEach; ++s) {
            if (!fill(top + QStringLiteral("/sub%1").arg(s)))
                return false;
        }
    }
    return true;
}

// The watcher's construction is inside the timed span; its destruction is not, since the return
// value is computed first. Returns -1 when it is not ready within 120 s.
double watcherSetupMs(const QString &root)
{
    QElapsedTimer timer;
    timer.start();
    Kiv::FolderWatcher watcher;
    watcher.startWatching(root);
    // qWaitFor keeps processing events while it waits, so work the watcher does through this
    // thread's event loop can go on.
    if (!QTest::qWaitFor([&] { return watcher.isReady(); }, 120000))
        return -1;
    return timer.nsecsElapsed() / 1e6;
}

QStringList inotifywaitArguments(const QString &root)
{
    // `-m` keeps inotifywait running after its first event, so whoever starts it has to kill it.
    // `%w%f` joins the watched folder and the file name into the full path, which the latency test
    // compares with the path it changed.
    return {QStringLiteral("-r"), QStringLiteral("-m"), QStringLiteral("--format"), QStringLiteral("%w%f"),
        QStringLiteral("-e"), QStringLiteral("create,delete,moved_from,moved_to,modify,attrib,close_write"), root};
}

/// Starts inotifywait on the tree; the time until it says its watches are in place, or -1.
double startInotifywait(QProcess &process, const QString &program, const QString &root)
{
    // The clock starts before the process does, so launching the program counts as part of its
    // set-up.
    QElapsedTimer timer;
    timer.start();
    process.start(program, inotifywaitArguments(root));
    // The message may arrive split over several reads, so the search runs over everything
    // collected so far.
    QByteArray errors;
    process.setReadChannel(QProcess::StandardError); // the readiness line comes on stderr
    while (process.waitForReadyRead(120000)) {
        errors += process.readAllStandardError();
        if (errors.contains("Watches established"))
            return timer.nsecsElapsed() / 1e6;
    }
    return -1;
}

double inotifywaitSetupMs(const QString &program, const QString &root)
{
    QProcess process;
    const double elapsed = startInotifywait(process, program, root);
    process.kill();
    process.waitForFinished();
    return elapsed;
}

// Spreads the changes over the tree: i = 150 gives top50/sub51/file0.txt. A path comes back only
// after 9,900 indexes, the least common multiple of 100, 99 and 10, so neighbouring samples use
// different files.
QString changedFile(const QString &root, int i)
{
    return root
        + QStringLiteral("/top%1/sub%2/file%3.txt")
              .arg(i % topDirectories)
              .arg(i % subDirectoriesEach)
              .arg(i % filesPerDirectory);
}

bool appendTo(const QString &path)
{
    // QFile may hold the byte in its buffer until the destructor closes the file, so the change is
    // sure to have reached the file system only once this function returns.
    QFile file(path);
    if (!file.open(QIODevice::Append))
        return false;
    file.write("x");
    return true;
}

/// Time from a change on disk to the watcher's pathChanged, one change per sample, each on another file.
std::vector<double> watcherLatencies(const QString &root, std::chrono::milliseconds batchWindow, int firstSample)
{
    std::vector<double> latencies;
    Kiv::FolderWatcher watcher;
    watcher.setDuplicateBatchWindow(batchWindow);
    watcher.startWatching(root);
    if (!QTest::qWaitFor([&] { return watcher.isReady(); }, 120000))
        return latencies;
    // `expected` and `seen` are shared with the slot below by reference and set anew for each
    // sample.
    QString expected;
    bool seen = false;
    QEventLoop loop; // woken by the signal itself, so the figure is not rounded to a polling step
    // Reports of other paths are ignored, such as a late second report for the previous sample's
    // file. With `loop` as context object the connection ends when the loop is destroyed, which
    // happens before `expected` and `seen` go.
    QObject::connect(&watcher, &Kiv::FolderWatcher::pathChanged, &loop, [&](const QString &path) {
        if (path == expected) {
            seen = true;
            loop.quit();
        }
    });
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    for (int i = firstSample; i < firstSample + latencySamples; ++i) {
        expected = changedFile(root, i);
        seen = false;
        QElapsedTimer change;
        change.start();
        if (!appendTo(expected))
            return {};
        timeout.start(10000);
        // A quit() that comes before exec() has no effect, so entering the loop after the path was
        // already seen would wait out the full 10 s.
        if (!seen)
            loop.exec();
        timeout.stop();
        // One missed report discards the samples of this whole call, so the pooled figures never
        // hold a partly measured series.
        if (!seen) {
            std::fprintf(stderr, "no pathChanged for %s\n", qPrintable(expected));
            return {};
        }
        latencies.push_back(change.nsecsElapsed() / 1e6);
    }
    return latencies;
}

/// The same for inotifywait: from the change to its line on the standard output.
std::vector<double> inotifywaitLatencies(const QString &program, const QString &root, int firstSample)
{
    std::vector<double> latencies;
    QProcess process;
    if (startInotifywait(process, program, root) < 0)
        return latencies;
    // The start-up helper left the channel on standard error; waitForReadyRead and canReadLine
    // look at the current channel only, and the event lines come on standard output.
    process.setReadChannel(QProcess::StandardOutput);
    for (int i = firstSample; i < firstSample + latencySamples; ++i) {
        const QByteArray expected = changedFile(root, i).toUtf8();
        QElapsedTimer change;
        change.start();
        if (!appendTo(QString::fromUtf8(expected)))
            return {};
        bool seen = false;
        // The 10 s limit applies to each wait for output, not to the whole sample. One append can
        // produce several lines (modify, close_write); those left over name the previous file and
        // do not match the next sample's path.
        while (!seen && process.waitForReadyRead(10000)) {
            while (process.canReadLine()) {
                if (process.readLine().trimmed() == expected)
                    seen = true;
            }
        }
        if (!seen) {
            std::fprintf(stderr, "inotifywait did not report %s\n", expected.constData());
            return {};
        }
        latencies.push_back(change.nsecsElapsed() / 1e6);
    }
    process.kill();
    process.waitForFinished();
    return latencies;
}

void printLatencies(const char *what, const std::vector<double> &latencies)
{
    Kiv::Bench::Series series;
    for (double value : latencies)
        series.add(value);
    std::printf("%-44s median %7.3f ms, 90th percentile %7.3f ms, max %7.3f ms (%d changes)\n", what, series.median(),
        series.percentile(90), series.max(), series.count());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Kiv::Bench::printLoad("at start");
    // The watcher logs every change it reports; that is not part of the latency measured here.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    const int rounds = static_cast<int>(
        Kiv::Bench::option(app.arguments(), QStringLiteral("--rounds"), "BENCH_REPS", 3));
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // The latency tests compare paths as plain strings, so a symbolic link in the temporary path
    // is resolved first; otherwise one file could have two spellings.
    const QString root = QDir(dir.path()).canonicalPath() + QStringLiteral("/tree");

    QElapsedTimer timer;
    timer.start();
    int directories = 0;
    int files = 0;
    if (!makeTree(root, &directories, &files)) {
        std::fprintf(stderr, "could not make the tree below %s\n", qPrintable(root));
        return 1;
    }
    std::printf("tree: %d directories, %d files, made in %lld ms\n", directories + 1, files, timer.elapsed());

    const QString inotifywait = QStandardPaths::findExecutable(QStringLiteral("inotifywait"));
    if (inotifywait.isEmpty())
        std::printf("inotifywait not found (Debian package inotify-tools): no comparison\n");

    // Set-up rounds alternate between the watcher and inotifywait; who goes first changes each round.
    Kiv::Bench::Series watcherTimes;
    Kiv::Bench::Series referenceTimes;
    for (int i = 0; i < rounds; ++i) {
        auto ours = [&] { watcherTimes.add(watcherSetupMs(root)); };
        auto theirs = [&] {
            if (!inotifywait.isEmpty())
                referenceTimes.add(inotifywaitSetupMs(inotifywait, root));
        };
        if (i % 2 == 0) {
            ours();
            theirs();
        } else {
            theirs();
            ours();
        }
    }
    std::printf("%-28s min %8.1f ms, median %8.1f ms, max %8.1f ms (%d rounds)\n",
        "folder watcher set-up:", watcherTimes.min(), watcherTimes.median(), watcherTimes.max(), rounds);
    std::printf("%-28s runs ms: %s\n", "", watcherTimes.runs(1).constData());
    if (!referenceTimes.isEmpty()) {
        std::printf("%-28s min %8.1f ms, median %8.1f ms, max %8.1f ms (%d rounds)\n",
            "inotifywait -r set-up:", referenceTimes.min(), referenceTimes.median(), referenceTimes.max(), rounds);
        std::printf("%-28s runs ms: %s\n", "", referenceTimes.runs(1).constData());
        // Above 1 means the folder watcher took longer to set up than inotifywait.
        std::printf("ratio folder watcher / inotifywait (medians): %.2f\n",
            watcherTimes.median() / referenceTimes.median());
    }

    // Latency: each round measures every contender once, on files the others did not touch just before.
    std::vector<double> unbatched, batched, reference;
    for (int i = 0; i < rounds; ++i) {
        // Each round takes 150 indexes, 50 per contender: round 0 uses 0-49, 50-99 and 100-149,
        // round 1 starts at 150. The third share stays unused when inotifywait is absent.
        const int base = i * 3 * latencySamples;
        auto append = [](std::vector<double> &to, const std::vector<double> &from) {
            to.insert(to.end(), from.begin(), from.end());
        };
        append(unbatched, watcherLatencies(root, std::chrono::milliseconds(0), base));
        append(batched, watcherLatencies(root, Kiv::FolderWatcher::defaultDuplicateBatchWindow, base + latencySamples));
        if (!inotifywait.isEmpty())
            append(reference, inotifywaitLatencies(inotifywait, root, base + 2 * latencySamples));
    }
    printLatencies("change to pathChanged, no batching:", unbatched);
    printLatencies("change to pathChanged, default batching:", batched);
    if (!reference.empty())
        printLatencies("change to inotifywait's line:", reference);
    Kiv::Bench::printLoad("at end");
    return 0;
}
