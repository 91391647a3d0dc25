#include "folders/folderwatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

// Set-up time of the folder watcher on a tree of 100,000 files in 10,000 directories, compared with
// `inotifywait -r` on the same tree, and the time from a change on disk to `pathChanged`.
namespace {

constexpr int topDirectories = 100;
constexpr int subDirectoriesEach = 99; // 100 + 100 * 99 = 10,000 directories
constexpr int filesPerDirectory = 10; // 100,000 files
constexpr int rounds = 3;
constexpr int latencySamples = 50;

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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double watcherSetupMs(const QString &root)
{
    QElapsedTimer timer;
    timer.start();
    Kiv::FolderWatcher watcher;
    watcher.startWatching(root);
    if (!QTest::qWaitFor([&] { return watcher.isReady(); }, 120000))
        return -1;
    return timer.nsecsElapsed() / 1e6;
}

double inotifywaitSetupMs(const QString &program, const QString &root)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels); // the readiness line comes on stderr
    QElapsedTimer timer;
    timer.start();
    process.start(program,
        {QStringLiteral("-r"), QStringLiteral("-m"), QStringLiteral("-e"),
            QStringLiteral("create,delete,moved_from,moved_to,modify,attrib,close_write"), root});
    QByteArray output;
    double elapsed = -1;
    while (process.waitForReadyRead(120000)) {
        output += process.readAll();
        if (output.contains("Watches established")) {
            elapsed = timer.nsecsElapsed() / 1e6;
            break;
        }
    }
    process.kill();
    process.waitForFinished();
    return elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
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

    std::vector<double> watcherTimes;
    for (int i = 0; i < rounds; ++i)
        watcherTimes.push_back(watcherSetupMs(root));
    const double watcherMs = median(watcherTimes);
    std::printf("folder watcher set-up: %.1f ms (median of %d)\n", watcherMs, rounds);

    {
        Kiv::FolderWatcher watcher;
        watcher.setDuplicateBatchWindow(std::chrono::milliseconds(0));
        watcher.startWatching(root);
        if (!QTest::qWaitFor([&] { return watcher.isReady(); }, 120000))
            return 1;
        QString expected;
        bool seen = false;
        QEventLoop loop; // woken by the signal itself, so the figure is not rounded to a polling step
        QObject::connect(&watcher, &Kiv::FolderWatcher::pathChanged, &app, [&](const QString &path) {
            if (path == expected) {
                seen = true;
                loop.quit();
            }
        });
        std::vector<double> latencies;
        for (int i = 0; i < latencySamples; ++i) {
            expected = root + QStringLiteral("/top%1/sub%2/file%3.txt").arg(i % topDirectories).arg(i).arg(i % 10);
            seen = false;
            QElapsedTimer change;
            change.start();
            QFile file(expected);
            if (!file.open(QIODevice::Append))
                return 1;
            file.write("x");
            file.close();
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            if (!seen)
                loop.exec();
            if (!seen) {
                std::fprintf(stderr, "no pathChanged for %s\n", qPrintable(expected));
                return 1;
            }
            latencies.push_back(change.nsecsElapsed() / 1e6);
        }
        std::sort(latencies.begin(), latencies.end());
        std::printf("change to pathChanged: median %.2f ms, 90th percentile %.2f ms, max %.2f ms (%d changes)\n",
            latencies[latencies.size() / 2], latencies[latencies.size() * 9 / 10], latencies.back(), latencySamples);
    }

    const QString inotifywait = QStandardPaths::findExecutable(QStringLiteral("inotifywait"));
    if (inotifywait.isEmpty()) {
        std::printf("inotifywait not found (Debian package inotify-tools): no comparison\n");
        return 0;
    }
    std::vector<double> referenceTimes;
    for (int i = 0; i < rounds; ++i)
        referenceTimes.push_back(inotifywaitSetupMs(inotifywait, root));
    const double referenceMs = median(referenceTimes);
    std::printf("inotifywait -r set-up: %.1f ms (median of %d)\n", referenceMs, rounds);
    if (referenceMs > 0 && watcherMs > 0)
        std::printf("ratio folder watcher / inotifywait: %.2f\n", watcherMs / referenceMs);
    return 0;
}
