/*
 * Watches the directory trees of several folders with a single inotify instance on one thread and
 * hands each folder its changes in batches. Adding or removing a folder edits `_roots` under
 * `_mutex`; adding and stopping also write to an eventfd, which gets the thread out of poll. The
 * loop then scans the trees that are due, waits, drains the kernel's queue and emits signals
 * through the owners. Each watch is held in two tables, directory to descriptor per folder and
 * descriptor to folders for all, which have to agree. A tree that cannot be watched, or is lost,
 * is tried again after a pause.
 */
#include "folders/folderwatcher_linux.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

long systemLimit(const QString &name)
{
    QFile file(QStringLiteral("/proc/sys/fs/inotify/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const long limit = file.readAll().trimmed().toLong(&ok);
    return ok ? limit : -1;
}

} // namespace

struct WatcherThread::Root {
    // Not owned. The owner's destructor calls removeRoot(), which erases this entry before the
    // owner is gone.
    FolderWatcherPrivate *owner;
    QString root; // with a trailing '/'
    QHash<QString, int> watches; // directory without trailing '/' -> watch descriptor
    bool watching = false; // the tree's watches are in place
    bool limitReported = false;
    bool unavailableReported = false;
    qint64 retryAt = 0; // while not watching: when to try again, in steady-clock milliseconds
    // What one read of the kernel's queue found, reported to the owner as one batch.
    QStringList changedPaths;
    QStringList newDirectories; // made or moved in: what was put inside them before their watch came is unseen

    QString rootDirectory() const
    {
        const QString directory = root.chopped(1);
        return directory.isEmpty() ? QStringLiteral("/") : directory;
    }
    // Read without waiting for removeRoot(), which sets the flag before it asks for `_mutex`, so a
    // scan holding that lock can see it and end.
    bool isCancelled() const { return owner->_cancelled.load(); }
};

namespace {

QMutex registryMutex; // guards `instance`
WatcherThread *instance = nullptr;
std::atomic<bool> readsHeld{false};
std::atomic<WatcherThread::InitFunction> initFunction{nullptr};

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

WatcherThread::WatcherThread()
{
    // Made here rather than in run() so that a stop before the thread starts is never missed.
    _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wake < 0)
        qCWarning(lcFolderWatcher) << "Failed to create the wake descriptor of the folder watcher:"
                                   << std::strerror(errno);
}

WatcherThread::~WatcherThread()
{
    if (_inotify >= 0)
        ::close(_inotify);
    if (_wake >= 0)
        ::close(_wake);
}

void WatcherThread::addRoot(FolderWatcherPrivate *owner, const QString &root)
{
    QMutexLocker registry(&registryMutex);
    if (!instance) {
        instance = new WatcherThread;
        instance->start();
    }
    auto entry = std::make_unique<Root>();
    entry->owner = owner;
    entry->root = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    {
        QMutexLocker lock(&instance->_mutex);
        instance->_roots.push_back(std::move(entry));
    }
    // With no folder to retry, the thread waits in poll without a timeout and would not notice the
    // new entry by itself.
    instance->wake();
}

void WatcherThread::removeRoot(FolderWatcherPrivate *owner)
{
    QMutexLocker registry(&registryMutex);
    if (!instance)
        return;
    owner->_cancelled = true; // ends a scan of its tree that holds the lock
    bool last = false;
    {
        QMutexLocker lock(&instance->_mutex);
        auto &roots = instance->_roots;
        const auto found = std::find_if(roots.begin(), roots.end(),
            [owner](const auto &root) { return root->owner == owner; });
        if (found != roots.end()) {
            // Has to come before the erase, as `_watches` holds raw pointers to the entry.
            instance->dropAllWatches(found->get());
            roots.erase(found);
        }
        last = roots.empty();
    }
    // `_mutex` is released by now, since the thread may need it to reach the end of its loop. The
    // registry lock can stay held during wait() because the thread never takes it, and it keeps
    // addRoot() from using an instance that is ending.
    if (last) {
        instance->stop();
        instance->wait();
        delete instance;
        instance = nullptr;
    }
}

void WatcherThread::setReadsHeld(bool held)
{
    readsHeld = held;
    QMutexLocker registry(&registryMutex);
    if (instance)
        instance->wake();
}

void WatcherThread::setInitFunction(InitFunction init)
{
    initFunction = init;
}

// Called without `_mutex`, which it takes itself. The flag in each entry keeps repeated failures
// from being reported after every pause, while a folder added later is still told at the next
// failed attempt.
void WatcherThread::reportUnavailable(int error)
{
    const long limit = systemLimit(QStringLiteral("max_user_instances"));
    QMutexLocker lock(&_mutex);
    for (const auto &root : _roots) {
        if (root->unavailableReported)
            continue;
        root->unavailableReported = true;
        emit root->owner->watcherUnavailable(QString::fromLocal8Bit(std::strerror(error)), limit);
    }
}

void WatcherThread::stop()
{
    _done = 1;
    wake();
}

// Wakes add up in the eventfd's counter, so one that comes while the thread is busy is kept and
// makes its next poll return at once.
void WatcherThread::wake()
{
    if (_wake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(_wake, &one, sizeof one);
    }
}

// Needs `_mutex` held. With the time at 10000 and retries due at 11500 and 12000 it returns 1500;
// an overdue one gives 0, so poll does not wait.
int WatcherThread::nextRetryIn() const
{
    qint64 next = -1;
    for (const auto &root : _roots) {
        if (!root->watching && (next < 0 || root->retryAt < next))
            next = root->retryAt;
    }
    if (next < 0)
        return -1;
    return int(qBound<qint64>(0, next - nowMs(), qint64(retryPauseMs)));
}

void WatcherThread::run()
{
    if (_wake < 0)
        return;
    const auto storage = std::make_unique<char[]>(readBufferSize); // new[] aligns for inotify_event
    char *buffer = storage.get();
    while (!_done) {
        if (_inotify < 0) {
            int error = 0;
            {
                QMutexLocker lock(&_mutex); // removeRoot() reads it
                const InitFunction init = initFunction;
                _inotify = init ? init(IN_NONBLOCK | IN_CLOEXEC) : ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
                error = errno;
            }
            if (_inotify < 0) {
                qCWarning(lcFolderWatcher) << "Failed to create an inotify instance, error:" << std::strerror(error);
                // The folders go on without notifications (every run walks the disk) while this retries.
                reportUnavailable(error);
                // Waiting on the eventfd instead of sleeping lets stop() or a new folder end the
                // pause early. The read resets the counter; otherwise each later poll would return
                // immediately.
                pollfd fd = {_wake, POLLIN, 0};
                if (::poll(&fd, 1, retryPauseMs) > 0) {
                    uint64_t count = 0;
                    [[maybe_unused]] const auto read = ::read(_wake, &count, sizeof count);
                }
                continue;
            }
        }

        // New folders and those due for another try, one at a time so that a removal waits for one scan at most.
        int timeoutMs = -1;
        while (!_done) {
            QMutexLocker lock(&_mutex);
            const qint64 now = nowMs();
            const auto due = std::find_if(_roots.begin(), _roots.end(),
                [now](const auto &root) { return !root->watching && root->retryAt <= now; });
            if (due == _roots.end()) {
                timeoutMs = nextRetryIn();
                break;
            }
            watchRoot(due->get());
        }

        const bool held = readsHeld;
        pollfd fds[2] = {{_wake, POLLIN, 0}, {_inotify, POLLIN, 0}};
        // While reads are held the inotify descriptor is left out, since its unread events would
        // make poll return at once over and over.
        const nfds_t count = held ? 1 : 2;
        if (::poll(fds, count, timeoutMs) < 0) {
            if (errno == EINTR)
                continue;
            qCWarning(lcFolderWatcher) << "Waiting for changes failed:" << std::strerror(errno);
            return;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t wakes = 0;
            [[maybe_unused]] const auto read = ::read(_wake, &wakes, sizeof wakes);
            if (_done) {
                qCDebug(lcFolderWatcher) << "Received stop event, aborting folder watcher thread";
                return;
            }
        }
        if (count < 2 || !(fds[1].revents & POLLIN))
            continue;
        // Kept for the whole drain, so removeRoot() waits until the events already read have been
        // handled and reported.
        QMutexLocker lock(&_mutex);
        while (!readsHeld && !_done) {
            const ssize_t length = ::read(_inotify, buffer, readBufferSize);
            if (length < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN)
                    qCWarning(lcFolderWatcher) << "Reading changes failed:" << std::strerror(errno);
                break;
            }
            handleEvents(buffer, length);
        }
    }
}

bool WatcherThread::watchRoot(Root *root)
{
    root->limitReported = false;
    // A cancelled scan also returns true, hence the second check: `ready` is not emitted for a
    // folder already marked for removal.
    if (addWatchesRecursively(root, root->rootDirectory()) && !root->isCancelled()) {
        root->watching = true;
        emit root->owner->ready();
        return true;
    }
    if (!root->isCancelled())
        qCWarning(lcFolderWatcher) << "Failed to create handle for" << root->root << ", error:" << std::strerror(errno);
    dropAllWatches(root);
    root->retryAt = nowMs() + retryPauseMs;
    return false;
}

// With `watching` false the loop takes the folder up again once the pause is over; when the
// directory is back, watchRoot() succeeds and `ready` is emitted another time. The old watches are
// dropped because a directory that was moved away would keep reporting under its former path.
void WatcherThread::rootLost(Root *root)
{
    if (!root->watching)
        return;
    qCWarning(lcFolderWatcher) << "The watched folder" << root->root << "was removed or moved away";
    dropAllWatches(root);
    root->watching = false;
    root->retryAt = nowMs() + retryPauseMs;
}

void WatcherThread::handleEvents(const char *buffer, qint64 length)
{
    const char *position = buffer;
    const char *end = buffer + length;
    while (position < end) {
        const auto *event = reinterpret_cast<const inotify_event *>(position);
        // Events vary in size: with `len` 16 the next one starts 32 bytes on, and with `len` 0 it
        // starts after 16.
        position += sizeof(inotify_event) + event->len;

        // This event belongs to no watch, so it has to be tested before the lookup by descriptor.
        if (event->mask & IN_Q_OVERFLOW) {
            qCDebug(lcFolderWatcher) << "The queue of changes overflowed! Triggering a generic change and watching"
                                        " the trees again";
            for (const auto &root : _roots) {
                if (!root->watching)
                    continue;
                emit root->owner->lostChanges();
                // Listing the root both as changed and as a new directory tells the owner that
                // anything in the tree may have gone unreported.
                root->changedPaths.append(root->root);
                root->newDirectories.append(root->root);
                // Directories made while events were lost have no watch yet.
                addWatchesRecursively(root.get(), root->rootDirectory());
            }
            continue;
        }

        const auto found = _watches.constFind(event->wd);
        if (found == _watches.constEnd())
            continue; // a watch already dropped
        // A copy: handling an event may add or drop watches.
        const QVector<Watch> watchers = found.value();

        if (event->mask & IN_IGNORED) {
            _watches.remove(event->wd);
            for (const Watch &watch : watchers) {
                // The directory may already have a newer descriptor, if it was replaced at the
                // same path; that entry must stay.
                if (watch.root->watches.value(watch.directory, -1) == event->wd)
                    watch.root->watches.remove(watch.directory);
                if (watch.directory.size() + 1 == watch.root->root.size())
                    rootLost(watch.root);
            }
            continue;
        }
        for (const Watch &watch : watchers)
            handleEvent(watch.root, watch.directory, event->mask, event->len ? event->name : nullptr);
    }
    // One queued report per folder and read, not one per event: a sync writes thousands of files.
    for (const auto &root : _roots) {
        if (root->changedPaths.isEmpty())
            continue;
        emit root->owner->changed(root->changedPaths, root->newDirectories);
        root->changedPaths.clear();
        root->newDirectories.clear();
    }
}

void WatcherThread::handleEvent(Root *root, const QString &directory, uint32_t mask, const char *name)
{
    const bool isRoot = directory.size() + 1 == root->root.size(); // every other one is longer
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (isRoot)
            rootLost(root);
        return;
    }
    // Without a name the event is about the watched directory itself, not an entry in it.
    if (!name || !*name)
        return;

    const QString path = QDir::cleanPath(directory + QLatin1Char('/') + QFile::decodeName(name));
    if (mask & IN_ISDIR) {
        if (mask & (IN_CREATE | IN_MOVED_TO)) {
            addWatchesRecursively(root, path);
            root->newDirectories.append(path);
        } else if (mask & (IN_DELETE | IN_MOVED_FROM)) {
            // A watch follows the directory, not its path: after a move out of the tree it would
            // go on reporting under the old name. A move within the tree gets its watches back
            // through IN_MOVED_TO.
            removeWatchesBelow(root, path);
        } else {
            // A directory's own attributes; changes inside it come as events of their own.
            qCDebug(lcFolderWatcher) << "Skipping syncing of" << path;
            return;
        }
    }
    root->changedPaths.append(path);
}

// On failure errno is put back to what inotify_add_watch set, for the caller's log line. ENOENT
// and ENOTDIR are not logged because a directory may vanish or be replaced between being found and
// being watched.
bool WatcherThread::addWatch(Root *root, const QString &directory)
{
    const int wd = ::inotify_add_watch(_inotify, QFile::encodeName(directory).constData(), watchMask);
    if (wd < 0) {
        const int error = errno;
        if (error == ENOSPC) {
            if (!root->limitReported) {
                root->limitReported = true;
                const long limit = systemLimit(QStringLiteral("max_user_watches"));
                qCWarning(lcFolderWatcher).nospace()
                    << "The system limit of inotify watches (fs.inotify.max_user_watches = " << limit
                    << ") is reached: changes in " << directory
                    << " and further folders are not seen until the limit is raised";
                emit root->owner->watchLimitReached(directory, limit);
            }
        } else if (error != ENOENT && error != ENOTDIR) {
            qCWarning(lcFolderWatcher) << "Cannot watch" << directory << ":" << std::strerror(error);
        }
        errno = error;
        return false;
    }
    // The same path may now be another directory (replaced while events were lost).
    const int previous = root->watches.value(directory, -1);
    if (previous >= 0 && previous != wd)
        dropWatch(root, previous);
    root->watches.insert(directory, wd);

    // One instance gives one descriptor per directory: several folders (or, after a missed move, several
    // paths of one folder) may share it.
    QVector<Watch> &watchers = _watches[wd];
    // A folder has one entry per descriptor, and the newest path wins. If "/s/a" became "/s/b"
    // unseen and both give descriptor 7, the entry is renamed to "/s/b" and the "/s/a" key is
    // removed.
    for (Watch &watch : watchers) {
        if (watch.root != root)
            continue;
        if (watch.directory != directory) {
            if (root->watches.value(watch.directory, -1) == wd)
                root->watches.remove(watch.directory);
            watch.directory = directory;
        }
        return true;
    }
    watchers.append(Watch{root, directory});
    return true;
}

// Leaves `root->watches` alone, as dropAllWatches() and removeWatchesBelow() are iterating over it
// and clear it themselves. The kernel's watch goes only with the last folder that shares it.
void WatcherThread::dropWatch(Root *root, int wd)
{
    const auto found = _watches.find(wd);
    if (found == _watches.end())
        return;
    found->removeIf([root](const Watch &watch) { return watch.root == root; });
    if (found->isEmpty()) {
        _watches.erase(found);
        // A directory moved out of the tree keeps its watch until removed; for a deleted one the kernel
        // has dropped it already and this fails harmlessly.
        ::inotify_rm_watch(_inotify, wd);
    }
}

void WatcherThread::dropAllWatches(Root *root)
{
    for (auto it = root->watches.cbegin(); it != root->watches.cend(); ++it)
        dropWatch(root, it.value());
    root->watches.clear();
}

// Each directory is watched before it is listed, so an entry made after the listing raises an
// event. Only a failure at `directory` itself gives false: lower directories that get no watch are
// skipped with all below them, and a scan cut short still returns true.
bool WatcherThread::addWatchesRecursively(Root *root, const QString &directory)
{
    if (!addWatch(root, directory))
        return false;
    QStringList pending{directory};
    while (!pending.isEmpty() && !_done && !root->isCancelled()) {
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
            // Some file systems do not give the type here. A symbolic link is not followed, which
            // keeps the scan from leaving the tree or running in circles through links.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info;
                isDirectory = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
                    && S_ISDIR(info.st_mode);
            }
            if (!isDirectory)
                continue;
            const QString child = prefix + QFile::decodeName(entry->d_name);
            if (addWatch(root, child))
                pending.append(child);
        }
        ::closedir(dir);
    }
    return true;
}

// The slash in the prefix limits this to real descendants: for "/s/a" it takes "/s/a/b" but not
// "/s/ab".
void WatcherThread::removeWatchesBelow(Root *root, const QString &directory)
{
    const QString prefix = directory + QLatin1Char('/');
    for (auto it = root->watches.begin(); it != root->watches.end();) {
        if (it.key() == directory || it.key().startsWith(prefix)) {
            dropWatch(root, it.value());
            it = root->watches.erase(it);
        } else {
            ++it;
        }
    }
}

FolderWatcherPrivate::FolderWatcherPrivate()
{
    // Queued, because the watcher thread emits `ready` while `_ready` is a plain int that is to be
    // written in this object's own thread.
    connect(
        this, &FolderWatcherPrivate::ready, this, [this] { _ready = 1; }, Qt::QueuedConnection);
}

void FolderWatcherPrivate::start(const QString &path)
{
    WatcherThread::addRoot(this, path);
}

FolderWatcherPrivate::~FolderWatcherPrivate()
{
    // Has to finish before the object goes, since the thread emits signals through it and reads
    // `_cancelled`.
    WatcherThread::removeRoot(this);
}

} // namespace Kiv
