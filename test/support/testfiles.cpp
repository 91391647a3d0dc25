/*
 * File helpers for sync tests: writing with or without a chosen modification time, reading files
 * or whole trees, and counting inotify instances. The writing functions mark the running test as
 * failed when something goes wrong, but do not stop it, so they also return false for the caller
 * to act on.
 */
#include "testfiles.h"

#include <QDateTime>
#include <QDirIterator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/time.h>

namespace Kiv::Test {

bool writeFile(const QString &path, const QByteArray &contents, WriteMode mode)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    const QIODevice::OpenMode openMode = mode == WriteMode::Append ? QIODevice::Append
                                                                   : QIODevice::WriteOnly | QIODevice::Truncate;
    // flush() is part of the check because write() may only fill a buffer, and a full disk would
    // show up later.
    if (file.open(openMode) && file.write(contents) == contents.size() && file.flush())
        return true;
    QTest::qFail(qPrintable(QStringLiteral("could not write %1: %2").arg(path, file.errorString())), __FILE__,
        __LINE__);
    return false;
}

bool writeFileStamped(const QString &path, const QByteArray &contents, qint64 mtimeOffset)
{
    if (!writeFile(path, contents))
        return false;
    // Shared by all calls: it starts an hour in the past and advances 10 seconds each time. The
    // first file gets start - 3590, the second start - 3580, so rewrites differ even in whole
    // seconds without waiting. mtimeOffset shifts one file and leaves the clock alone.
    static qint64 clock = QDateTime::currentSecsSinceEpoch() - 3600;
    clock += 10;
    // utimes, not QFile::setFileTime: opening the file to set its time would show a watcher one more write.
    struct timeval times[2] = {};
    times[0].tv_sec = times[1].tv_sec = clock + mtimeOffset;
    if (::utimes(QFile::encodeName(path).constData(), times) == 0)
        return true;
    QTest::qFail(qPrintable(QStringLiteral("could not set the time of %1").arg(path)), __FILE__, __LINE__);
    return false;
}

QByteArray readFile(const QString &path, const QByteArray &whenUnreadable)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : whenUnreadable;
}

Tree readTree(const QString &root, const std::function<bool(const QString &relativePath)> &skip)
{
    Tree tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Expects root without a trailing slash: for "/tmp/a", the path "/tmp/a/b/c" becomes
        // "b/c".
        const QString rel = path.mid(root.size() + 1);
        // Tests the path relative to root, so only ".sync_" names at the top level match. Skipping
        // a folder does not stop the descent; skip is asked about its contents too.
        if (rel.startsWith(QLatin1String(".sync_")) || (skip && skip(rel)))
            continue;
        if (it.fileInfo().isDir()) {
            // The trailing slash tells an empty folder from an empty file.
            tree.insert(rel + QLatin1Char('/'), QByteArray());
        } else {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            tree.insert(rel, file.readAll());
        }
    }
    return tree;
}

int inotifyInstances()
{
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // These links point to no real file, and QDir lists broken links only with QDir::System.
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        // Compares the end because Qt turns the relative link target into an absolute path below
        // the fd folder.
        if (QFile::symLinkTarget(fds.filePath(fd)).endsWith(QLatin1String("anon_inode:inotify")))
            ++count;
    }
    return count;
}

} // namespace Kiv::Test
