/*
 * Turns the platform watcher's reports on one folder tree into pathChanged and lock signals.
 * Reports arrive queued, new directories are expanded to their contents, and changeDetected()
 * drops repeated batches, the engine's own writes and ignored paths before it emits. Lock files
 * take a side route: their targets gather in two sets, which a debounce timer empties into
 * signals. Two probes use a test file, one to see whether notifications arrive at all, the other
 * whether the file system honours read-only files.
 */
#include "folders/folderwatcher.h"

#include "filesystem.h"
#include "folders/folderwatcher_linux.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <map>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <tuple>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcFolderWatcher, "corvane.gui.folderwatcher", QtInfoMsg)

namespace Kiv {

FolderWatcher::FolderWatcher(QObject *parent)
    : QObject(parent)
{
    // Each restart begins the interval anew, so lock signals wait until changes have paused for
    // that long.
    _lockChangeDebouncingTimer.setSingleShot(true);
    _lockChangeDebouncingTimer.setInterval(lockChangeDebounceInterval);
    connect(&_lockChangeDebouncingTimer, &QTimer::timeout, this, &FolderWatcher::lockChangeDebouncingTimerTimedOut);
}

FolderWatcher::~FolderWatcher() = default;

void FolderWatcher::setPathIgnoredCheck(PathIgnoredCheck check)
{
    _pathIgnored = std::move(check);
}

void FolderWatcher::setOwnWriteCheck(OwnWriteCheck check)
{
    _ownWrite = std::move(check);
}

void FolderWatcher::setFileLockingCheck(FileLockingCheck check)
{
    _fileLockingAvailable = std::move(check);
}

void FolderWatcher::startWatching(const QString &root)
{
    _d.reset(); // the old tree is no longer reported once the new one is watched
    _d = std::make_unique<FolderWatcherPrivate>();
    // Queued, so a batch is handled on a later turn of the event loop and not inside the watcher's
    // own emit.
    connect(_d.get(), &FolderWatcherPrivate::changed, this, &FolderWatcher::changesReported, Qt::QueuedConnection);
    connect(_d.get(), &FolderWatcherPrivate::lostChanges, this, &FolderWatcher::lostChanges, Qt::QueuedConnection);
    // The watcher object is the context here, so replacing it also discards limit reports of the
    // old tree that are still queued.
    connect(
        _d.get(), &FolderWatcherPrivate::watchLimitReached, _d.get(),
        [this](const QString &directory, long limit) {
            setUnreliable(QCoreApplication::translate("Kiv::FolderWatcher",
                "The system's limit of watched folders (%1) is reached, so changes in %2 and further folders "
                "are not noticed. Raise fs.inotify.max_user_watches to watch them.")
                              .arg(limit)
                              .arg(directory));
        },
        Qt::QueuedConnection);
    connect(
        _d.get(), &FolderWatcherPrivate::watcherUnavailable, _d.get(),
        [this](const QString &error, long limit) {
            setUnreliable(QCoreApplication::translate("Kiv::FolderWatcher",
                "Changes in this folder cannot be watched (%1; the system allows %2 inotify instances per "
                "user, fs.inotify.max_user_instances). Every sync searches the whole folder for changes.")
                              .arg(error)
                              .arg(limit));
        },
        Qt::QueuedConnection);
    // Started after the connections are made, so reports sent during the start are not lost.
    _d->start(root);
    _timer.start();
}

bool FolderWatcher::isReady() const
{
    return _d && _d->_ready;
}

void FolderWatcher::setNotificationTestTimeouts(std::chrono::milliseconds retry, std::chrono::milliseconds deadline)
{
    _notificationTestRetry = retry;
    _notificationTestDeadline = deadline;
}

void FolderWatcher::setNotificationsHeld(bool held)
{
    WatcherThread::setReadsHeld(held); // the one thread serves every folder
}

void FolderWatcher::setUnreliable(const QString &message)
{
    // Only the first reason is emitted; while the flag is down, later ones are dropped.
    if (!_isReliable)
        return;
    _isReliable = false;
    emit becameUnreliable(message);
}

bool FolderWatcher::isIgnored(const QString &path) const
{
    return _pathIgnored && _pathIgnored(path);
}

// The stored path is the state of the test: set while a notification is awaited, emptied once one
// arrives. If it is still set at the deadline, the test has failed.
void FolderWatcher::beginNotificationTest(const QString &path)
{
    _testNotificationPath = path;
    startNotificationTestWhenReady();
}

void FolderWatcher::startNotificationTestWhenReady()
{
    if (_testNotificationPath.isEmpty())
        return;
    // A watcher that is still setting up could miss the probe, so this tries again later without
    // touching the file.
    if (!isReady()) {
        QTimer::singleShot(_notificationTestRetry, this, &FolderWatcher::startNotificationTestWhenReady);
        return;
    }

    const QString path = _testNotificationPath;
    if (FileSystem::fileExists(path)) {
        // Moves the time on by one second, for example from 1000 to 1001, so that the file really
        // changes.
        const time_t modTime = FileSystem::getModTime(path) + 1;
        qCDebug(lcFolderWatcher) << "setModTime" << path << modTime;
        FileSystem::setModTime(path, modTime);
    } else {
        QFile file(path);
        // Creating the file is itself the change to be noticed, so nothing is written to it.
        file.open(QIODevice::Append);
    }
    FileSystem::setFileHidden(path, true);

    // The deadline runs from the touching of the probe; time spent waiting for readiness does not
    // count.
    QTimer::singleShot(_notificationTestDeadline, this, [this] {
        if (!_testNotificationPath.isEmpty())
            emit becameUnreliable(tr("The watcher did not receive a test notification."));
        endNotificationTest();
    });
}

// The probe file has done its work; it must not stay behind in the user's folder.
void FolderWatcher::endNotificationTest()
{
    // Reached both from the notification and from the deadline; whichever comes second finds the
    // path empty and does nothing.
    if (_testNotificationPath.isEmpty())
        return;
    FileSystem::remove(_testNotificationPath);
    _testNotificationPath.clear();
}

namespace {
// Whether read-only files are honoured depends on the file system and on who asks (root writes them
// anyway), not on the folder: one probe per file system and user serves every folder on it.
using PermissionsKey = std::tuple<quint64, qint64, uid_t>; // device, file-system type, effective user

bool permissionsKey(const QString &path, PermissionsKey *key)
{
    // The parent directory is asked, because the test file may not exist yet.
    const QByteArray directory = QFile::encodeName(QFileInfo(path).absolutePath());
    struct stat st;
    struct statfs fs;
    if (::stat(directory.constData(), &st) != 0 || ::statfs(directory.constData(), &fs) != 0)
        return false;
    *key = {static_cast<quint64>(st.st_dev), static_cast<qint64>(fs.f_type), ::geteuid()};
    return true;
}

std::map<PermissionsKey, bool> &permissionsByFileSystem()
{
    // Lives as long as the process and is shared by all watchers. It has no lock, so it must be
    // used from one thread.
    static std::map<PermissionsKey, bool> known;
    return known;
}
} // namespace

// Whatever lies at the path is deleted by a completed probe, so the path must be one that can be
// spared. If the test file cannot be created, permissions count as reliable and nothing is
// remembered, so a later call probes again.
void FolderWatcher::performSetPermissionsTest(const QString &path)
{
    _permissionsReliable = true;
    PermissionsKey key;
    const bool haveKey = permissionsKey(path, &key);
    if (haveKey) {
        const auto known = permissionsByFileSystem().find(key);
        if (known != permissionsByFileSystem().end()) {
            _permissionsReliable = known->second;
            return;
        }
    }

    if (!FileSystem::fileExists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            qCWarning(lcFolderWatcher) << "Failed to create test file: " << path;
            return;
        }
        file.write("test");
    }

    // A probe file that is already read-only must first become writable, or the check below would
    // prove nothing. If it cannot, that alone settles the answer.
    if (!FileSystem::isWritable(path)) {
        FileSystem::setFileReadOnly(path, false);
        if (!FileSystem::isWritable(path)) {
            qCWarning(lcFolderWatcher) << "Cannot make file readable: " << path;
            _permissionsReliable = false;
            FileSystem::remove(path);
            if (haveKey)
                permissionsByFileSystem().insert_or_assign(key, false);
            return;
        }
    }

    FileSystem::setFileReadOnly(path, true);
    // Still writable after being set read-only: the file system or the user's rights override the
    // flag.
    if (FileSystem::isWritable(path)) {
        qCWarning(lcFolderWatcher) << "Cannot make file read-only: " << path;
        _permissionsReliable = false;
    }
    qCInfo(lcFolderWatcher) << "Permissions in file system for" << path
                            << (_permissionsReliable ? "works as expected" : "are not reliable");
    FileSystem::setFileReadOnly(path, false);
    FileSystem::remove(path);
    if (haveKey)
        permissionsByFileSystem().insert_or_assign(key, _permissionsReliable);
}

void FolderWatcher::changeDetected(const QString &path)
{
    QStringList paths{path};
    // The caller names only the top directory, so its contents are added here. An ignored
    // directory is not expanded; its own path is filtered out later.
    if (FileSystem::isDir(path) && !isIgnored(path))
        appendSubPaths(path, paths);
    changeDetected(paths);
}

void FolderWatcher::changesReported(const QStringList &paths, const QStringList &newDirectories)
{
    QStringList all = paths;
    // Entries can appear in a new directory before it is watched, so they are listed from disk.
    // The directory itself counts only if it is among the reported paths.
    for (const QString &directory : newDirectories) {
        if (!isIgnored(directory))
            appendSubPaths(directory, all);
    }
    changeDetected(all);
}

void FolderWatcher::appendSubPaths(const QString &directory, QStringList &paths) const
{
    // Hidden entries are left out as the platform's own tree walk leaves them; links are listed but not
    // followed, so a link to a parent cannot loop.
    QString base = directory;
    // "/data/x//" becomes "/data/x", while a lone "/" stays.
    while (base.size() > 1 && base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QDirIterator it(base, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        // Skipping an ignored directory skips everything below it too.
        if (isIgnored(path))
            continue;
        paths.append(path);
        const QFileInfo info = it.fileInfo();
        if (info.isDir() && !info.isSymLink())
            appendSubPaths(path, paths);
    }
}

void FolderWatcher::changeDetected(const QStringList &paths)
{
    const QSet<QString> pathsSet(paths.cbegin(), paths.cend());
    // Compared as sets, so order and repeats do not matter: a, b, a equals b, a. A dropped batch
    // does not restart the timer, so the window counts from the last accepted batch and a steady
    // repeat still gets through once it has passed.
    if (pathsSet == _lastPaths && _timer.isValid() && _timer.elapsed() < _duplicateBatchWindow.count())
        return;
    _lastPaths = pathsSet;
    _timer.start();

    QSet<QString> changedPaths;
    for (const QString &path : paths) {
        // Comes before the filters, so the probe ends the test even where its path is ignored.
        if (!_testNotificationPath.isEmpty() && Utility::fileNamesEqual(path, _testNotificationPath))
            endNotificationTest();
        // The engine's own writes first: most changes during a sync are, and they need nothing else.
        if (path.isEmpty() || (_ownWrite && _ownWrite(path)))
            continue;
        // Before the ignore check, because an ignored lock file still tells something about the
        // file it locks.
        sortLockFile(path);
        if (isIgnored(path))
            continue;
        changedPaths.insert(path);
    }

    // Any accepted batch delays the lock signals while targets are waiting, even if it holds no
    // lock file itself.
    if (!_lockedFiles.isEmpty() || !_unlockedFiles.isEmpty())
        _lockChangeDebouncingTimer.start(); // restarts a running timer

    if (changedPaths.isEmpty())
        return;
    constexpr qsizetype namedAtMost = 20;
    if (changedPaths.size() <= namedAtMost)
        qCInfo(lcFolderWatcher) << "Detected changes in paths:" << changedPaths;
    else
        qCInfo(lcFolderWatcher) << "Detected changes in" << changedPaths.size() << "paths";
    // Each path goes out once, in the set's order and not in the order reported.
    for (const QString &path : std::as_const(changedPaths))
        emit pathChanged(path);
}

void FolderWatcher::sortLockFile(const QString &path)
{
    const QString pattern = FileSystem::filePathLockFilePatternMatch(path);
    if (pattern.isEmpty())
        return;
    const FileSystem::FileLockingInfo info = FileSystem::lockFileTargetFilePath(path, pattern);
    if (info.path.isEmpty())
        return;
    // A target is kept in one set at most and the latest state wins: locked and then unlocked
    // within the interval, it is reported only as released. Unlocking counts only while the
    // account supports file locking; locking is always noted.
    if (_shouldWatchForFileUnlocking && info.type == FileSystem::FileLockingState::Unlocked) {
        _lockedFiles.remove(info.path);
        _unlockedFiles.insert(info.path);
    }
    if (info.type == FileSystem::FileLockingState::Locked) {
        _unlockedFiles.remove(info.path);
        _lockedFiles.insert(info.path);
    }
}

void FolderWatcher::folderAccountCapabilitiesChanged()
{
    // The answer is kept until the next call, so this must run again when the capabilities change.
    // Without a check set, it is false.
    _shouldWatchForFileUnlocking = _fileLockingAvailable && _fileLockingAvailable();
}

void FolderWatcher::slotLockFileDetectedExternally(const QString &path)
{
    qCInfo(lcFolderWatcher) << "Lock file detected externally, probably a newly-uploaded office file: " << path;
    changeDetected(path);
}

void FolderWatcher::lockChangeDebouncingTimerTimedOut()
{
    if (!_unlockedFiles.isEmpty()) {
        // Copied and cleared before the signal, so targets that a receiver causes to be added are
        // kept for the next round and not wiped.
        const QSet<QString> unlocked = _unlockedFiles;
        _unlockedFiles.clear();
        emit filesLockReleased(unlocked);
    }
    if (!_lockedFiles.isEmpty()) {
        const QSet<QString> locked = _lockedFiles;
        _lockedFiles.clear();
        emit filesLockImposed(locked);
        emit lockedFilesFound(locked);
    }
}

} // namespace Kiv
