/*
 * Counts the watchers of each path around one QFileSystemWatcher, whose change signal is passed on
 * to all listeners.
 */
#include "sharedfilewatcher.h"

#include <QCoreApplication>
#include <QPointer>

namespace Kiv {

SharedFileWatcher::SharedFileWatcher(QObject *parent)
    : QObject(parent)
{
    connect(&_watcher, &QFileSystemWatcher::fileChanged, this, &SharedFileWatcher::fileChanged);
}

SharedFileWatcher *SharedFileWatcher::instance()
{
    // A QPointer turns null when the application object deletes the watcher, so no dangling
    // pointer is returned.
    static QPointer<SharedFileWatcher> watcher;
    if (!watcher)
        watcher = new SharedFileWatcher(QCoreApplication::instance());
    return watcher;
}

void SharedFileWatcher::watch(const QString &path)
{
    if (path.isEmpty())
        return;
    ++_watchers[path];
    // A file replaced or removed drops out of the watcher: watched again when a window asks anew.
    if (!_watcher.files().contains(path) && !_watcher.directories().contains(path))
        _watcher.addPath(path);
}

void SharedFileWatcher::unwatch(const QString &path)
{
    const auto it = _watchers.find(path);
    if (it == _watchers.end())
        return;
    // After two watch() calls the first unwatch() leaves 1, and the path stays watched.
    if (--it.value() > 0)
        return;
    _watchers.erase(it);
    if (_watcher.files().contains(path) || _watcher.directories().contains(path))
        _watcher.removePath(path);
}

} // namespace Kiv
