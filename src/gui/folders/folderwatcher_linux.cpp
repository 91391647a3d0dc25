#include "folders/folderwatcher_linux.h"

#include "folders/folderwatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <memory>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kiv {

namespace {

    // What a change below a watched directory may look like; IN_DELETE_SELF and IN_MOVE_SELF only
    // matter for the root, the parent reports every other directory's removal.
    constexpr uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB
        | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

    // Large enough for several hundred events per read; one event is at most 16 + NAME_MAX + 1 bytes.
    constexpr size_t readBufferSize = 65536;

    long systemWatchLimit()
    {
        QFile file(QStringLiteral("/proc/sys/fs/inotify/max_user_watches"));
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        bool ok = false;
        const long limit = file.readAll().trimmed().toLong(&ok);
        return ok ? limit : -1;
    }

} // namespace

WatcherThread::WatcherThread(const QString &root)
    : _root(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'))
{
    // Made here rather than in run() so that a stop before the thread starts is never missed.
    _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wake < 0)
        qCWarning(lcFolderWatcher) << "Failed to create the wake descriptor of the watcher for" << _root << ":"
                                   << std::strerror(errno);
}

WatcherThread::~WatcherThread()
{
    if (_inotify >= 0)
        ::close(_inotify);
    if (_wake >= 0)
        ::close(_wake);
}

void WatcherThread::stop()
{
    _done = 1;
    if (_wake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(_wake, &one, sizeof one);
    }
}

void WatcherThread::setReadsHeld(bool held)
{
    _readsHeld = held;
    if (_wake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(_wake, &one, sizeof one);
    }
}

void WatcherThread::run()
{
    if (_wake < 0)
        return;
    while (!_done) {
        watchChanges();
        if (!_done)
            waitForWake(retryPauseMs);
    }
}

void WatcherThread::waitForWake(int timeoutMs)
{
    pollfd fd = {_wake, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) > 0 && (fd.revents & POLLIN)) {
        uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(_wake, &count, sizeof count);
    }
}

WatcherThread::PassEnd WatcherThread::watchChanges()
{
    _inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_inotify < 0) {
        qCWarning(lcFolderWatcher) << "Failed to create an inotify instance for" << _root << ", error:"
                                   << std::strerror(errno);
        return PassEnd::Failed;
    }
    _rootLost = false;
    _limitReported = false;

    auto endPass = [this](PassEnd end) {
        ::close(_inotify);
        _inotify = -1;
        _directories.clear();
        _watches.clear();
        return end;
    };

    const QString rootDirectory = _root.chopped(1);
    if (!addWatchesRecursively(rootDirectory.isEmpty() ? QStringLiteral("/") : rootDirectory)) {
        qCWarning(lcFolderWatcher) << "Failed to create handle for" << _root << ", error:" << std::strerror(errno);
        return endPass(PassEnd::Failed);
    }
    emit ready();

    const auto storage = std::make_unique<char[]>(readBufferSize); // new[] aligns for inotify_event
    char *buffer = storage.get();
    while (!_done) {
        pollfd fds[2] = {{_wake, POLLIN, 0}, {_inotify, POLLIN, 0}};
        const nfds_t count = _readsHeld ? 1 : 2;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            qCWarning(lcFolderWatcher) << "Waiting for changes failed:" << std::strerror(errno);
            return endPass(PassEnd::Failed);
        }
        if (fds[0].revents & POLLIN) {
            uint64_t wakes = 0;
            [[maybe_unused]] const auto read = ::read(_wake, &wakes, sizeof wakes);
            if (_done) {
                qCDebug(lcFolderWatcher) << "Received stop event, aborting folder watcher thread";
                return endPass(PassEnd::Stopped);
            }
            continue; // reads held or released: poll again with the new set
        }
        if (count < 2 || !(fds[1].revents & POLLIN))
            continue;
        while (!_readsHeld) {
            const ssize_t length = ::read(_inotify, buffer, readBufferSize);
            if (length < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN)
                    break;
                qCWarning(lcFolderWatcher) << "Reading changes of" << _root << "failed:" << std::strerror(errno);
                return endPass(PassEnd::Failed);
            }
            handleEvents(buffer, length);
            if (_rootLost) {
                qCWarning(lcFolderWatcher) << "The watched folder" << _root << "was removed or moved away";
                return endPass(PassEnd::Failed);
            }
        }
    }
    return endPass(PassEnd::Stopped);
}

void WatcherThread::handleEvents(const char *buffer, qint64 length)
{
    const char *position = buffer;
    const char *end = buffer + length;
    while (position < end) {
        const auto *event = reinterpret_cast<const inotify_event *>(position);
        position += sizeof(inotify_event) + event->len;

        if (event->mask & IN_Q_OVERFLOW) {
            qCDebug(lcFolderWatcher) << "The queue of changes overflowed! Triggering a generic change and watching"
                                        " the tree again";
            emit lostChanges();
            emit changed(_root);
            // Directories made while events were lost have no watch yet.
            addWatchesRecursively(_root.chopped(1));
            continue;
        }

        const auto found = _directories.constFind(event->wd);
        if (found == _directories.constEnd())
            continue; // a watch already dropped
        const QString directory = found.value();
        const bool isRoot = directory.size() + 1 == _root.size(); // every other one is longer

        if (event->mask & IN_IGNORED) {
            _directories.remove(event->wd);
            if (_watches.value(directory) == event->wd)
                _watches.remove(directory);
            if (isRoot)
                _rootLost = true;
            continue;
        }
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            if (isRoot)
                _rootLost = true;
            continue;
        }
        if (event->len == 0)
            continue;

        const QString path = QDir::cleanPath(directory + QLatin1Char('/') + QFile::decodeName(event->name));
        if (event->mask & IN_ISDIR) {
            if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                addWatchesRecursively(path);
            } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
                removeWatchesBelow(path);
            } else {
                // A directory's own attributes; changes inside it come as events of their own.
                qCDebug(lcFolderWatcher) << "Skipping syncing of" << path;
                continue;
            }
        }
        emit changed(path);
    }
}

bool WatcherThread::addWatch(const QString &directory)
{
    const int wd = ::inotify_add_watch(_inotify, QFile::encodeName(directory).constData(), watchMask);
    if (wd < 0) {
        const int error = errno;
        if (error == ENOSPC) {
            if (!_limitReported) {
                _limitReported = true;
                const long limit = systemWatchLimit();
                qCWarning(lcFolderWatcher).nospace()
                    << "The system limit of inotify watches (fs.inotify.max_user_watches = " << limit
                    << ") is reached: changes in " << directory
                    << " and further folders are not seen until the limit is raised";
                emit watchLimitReached(directory, limit);
            }
        } else if (error != ENOENT && error != ENOTDIR) {
            qCWarning(lcFolderWatcher) << "Cannot watch" << directory << ":" << std::strerror(error);
        }
        errno = error;
        return false;
    }
    _directories.insert(wd, directory);
    _watches.insert(directory, wd);
    return true;
}

bool WatcherThread::addWatchesRecursively(const QString &directory)
{
    if (!addWatch(directory))
        return false;
    QStringList pending{directory};
    while (!pending.isEmpty() && !_done) {
        const QString current = pending.takeLast();
        const QByteArray encoded = QFile::encodeName(current);
        DIR *dir = ::opendir(encoded.constData());
        if (!dir)
            continue; // removed meanwhile; its parent reports that
        const QString prefix = current == QLatin1String("/") ? current : current + QLatin1Char('/');
        while (const dirent *entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            bool isDirectory = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info;
                isDirectory = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
                    && S_ISDIR(info.st_mode);
            }
            if (!isDirectory)
                continue;
            const QString child = prefix + QFile::decodeName(entry->d_name);
            if (addWatch(child))
                pending.append(child);
        }
        ::closedir(dir);
    }
    return true;
}

void WatcherThread::removeWatchesBelow(const QString &directory)
{
    const QString prefix = directory + QLatin1Char('/');
    for (auto it = _watches.begin(); it != _watches.end();) {
        if (it.key() == directory || it.key().startsWith(prefix)) {
            // A directory moved out of the tree keeps its watch until removed; for a deleted one the
            // kernel has dropped it already and this fails harmlessly.
            ::inotify_rm_watch(_inotify, it.value());
            _directories.remove(it.value());
            it = _watches.erase(it);
        } else {
            ++it;
        }
    }
}

FolderWatcherPrivate::FolderWatcherPrivate(FolderWatcher *parent, const QString &path)
    : _parent(parent)
    , _thread(std::make_unique<WatcherThread>(path))
{
    connect(_thread.get(), &WatcherThread::changed, _parent,
        qOverload<const QString &>(&FolderWatcher::changeDetected), Qt::QueuedConnection);
    connect(_thread.get(), &WatcherThread::lostChanges, _parent, &FolderWatcher::lostChanges, Qt::QueuedConnection);
    connect(_thread.get(), &WatcherThread::ready, this, [this] { _ready = 1; }, Qt::QueuedConnection);
    connect(_thread.get(), &WatcherThread::watchLimitReached, this,
        [this](const QString &directory, long limit) {
            _parent->setUnreliable(
                QCoreApplication::translate("Kiv::FolderWatcher",
                    "The system's limit of watched folders (%1) is reached, so changes in %2 and further folders "
                    "are not noticed. Raise fs.inotify.max_user_watches to watch them.")
                    .arg(limit)
                    .arg(directory));
        },
        Qt::QueuedConnection);
    _thread->start();
}

FolderWatcherPrivate::~FolderWatcherPrivate()
{
    _thread->stop();
    _thread->wait();
}

} // namespace Kiv
