#include "folders/lockwatcher.h"

#include "filesystem.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcLockWatcher, "corvane.gui.lockwatcher", QtInfoMsg)

namespace Kiv {

LockWatcher::LockWatcher(QObject *parent)
    : QObject(parent)
{
    connect(&_timer, &QTimer::timeout, this, &LockWatcher::checkFiles);
    _timer.start(defaultCheckInterval);
}

void LockWatcher::addFile(const QString &path)
{
    qCInfo(lcLockWatcher) << "Watching for lock of" << path << "being released";
    _watchedPaths.insert(path);
}

void LockWatcher::setCheckInterval(std::chrono::milliseconds interval)
{
    _timer.start(interval);
}

void LockWatcher::checkFiles()
{
    // Receivers run inside this pass and may add paths; walk the set as it was at the start and
    // remove the released ones only afterwards.
    const QSet<QString> paths = _watchedPaths;
    QSet<QString> unlocked;
    for (const QString &path : paths) {
        if (FileSystem::isFileLocked(path))
            continue;
        qCInfo(lcLockWatcher) << "Lock of" << path << "was released";
        emit fileUnlocked(path);
        unlocked.insert(path);
    }
    for (const QString &path : std::as_const(unlocked))
        _watchedPaths.remove(path);
}

} // namespace Kiv
