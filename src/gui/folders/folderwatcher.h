#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace Kiv {

class FolderWatcherPrivate;

/// Reports changes below one sync folder's root. The program's one watcher thread (inotify: one watch
/// per directory) finds them; this object, in the GUI thread, drops repeated batches, expands changed directories into
/// every path below them, gathers office lock files and proves that notifications arrive.
///
/// The owner (the folder) creates it as a child, sets the hooks below, then calls `startWatching`,
/// `beginNotificationTest` and `performSetPermissionsTest`. It wires:
/// - `pathChanged` to its reaction to local changes, `lostChanges` to a full local discovery at the next
///   run, `becameUnreliable` to its warning to the user;
/// - `filesLockImposed`, `filesLockReleased`, `lockedFilesFound` to its office lock handling;
/// - the account's `capabilitiesChanged` to `folderAccountCapabilitiesChanged` (and calls it once);
/// - the engine's `lockFileDetected` to `slotLockFileDetectedExternally`.
class FolderWatcher : public QObject {
    Q_OBJECT

public:
    /// Whether an absolute path is of no interest to the owner (excluded, ignored). Such paths are not
    /// reported and directories among them are not expanded; lock files among them are still gathered.
    /// Leave it unset when the owner must see excluded paths itself (a folder with virtual files moves
    /// their pin state).
    using PathIgnoredCheck = std::function<bool(const QString &absolutePath)>;
    /// Whether a changed absolute path is the sync engine's own write, which the owner takes note of
    /// itself. Such paths are dropped before anything else is asked of them, and not reported.
    using OwnWriteCheck = std::function<bool(const QString &absolutePath)>;
    /// Whether the folder's account offers file locking; read by `folderAccountCapabilitiesChanged`.
    using FileLockingCheck = std::function<bool()>;

    static constexpr std::chrono::milliseconds defaultDuplicateBatchWindow{1000};
    static constexpr std::chrono::milliseconds defaultNotificationTestRetry{1000};
    static constexpr std::chrono::milliseconds defaultNotificationTestDeadline{5000};
    static constexpr std::chrono::milliseconds lockChangeDebounceInterval{500};

    explicit FolderWatcher(QObject *parent = nullptr);
    ~FolderWatcher() override;

    void setPathIgnoredCheck(PathIgnoredCheck check);
    void setOwnWriteCheck(OwnWriteCheck check);
    void setFileLockingCheck(FileLockingCheck check);

    /// Starts (or restarts) watching the tree below `root`.
    void startWatching(const QString &root);
    /// True once the thread's watches of the tree are in place.
    bool isReady() const;

    /// False once changes are known to go unseen (the system's watch limit was reached). A missing
    /// test notification is only reported through `becameUnreliable`.
    bool notificationsReliable() const { return _isReliable; }
    bool permissionsReliable() const { return _permissionsReliable; }

    /// Touches `path` (a file below the root) once the watcher is ready and expects to hear of it
    /// before the deadline; else `becameUnreliable` is emitted once.
    void beginNotificationTest(const QString &path);
    /// Tests whether the file system honours read-only files, with a file at `path` that is removed
    /// again.
    void performSetPermissionsTest(const QString &path);

    /// Test seams for the fixed intervals.
    void setDuplicateBatchWindow(std::chrono::milliseconds window) { _duplicateBatchWindow = window; }
    void setNotificationTestTimeouts(std::chrono::milliseconds retry, std::chrono::milliseconds deadline);
    /// Test seam: while held, the watcher thread (shared by every folder) leaves the kernel's queue
    /// unread, so that it can overflow.
    void setNotificationsHeld(bool held);

signals:
    void pathChanged(const QString &path);
    void filesLockReleased(const QSet<QString> &files);
    void filesLockImposed(const QSet<QString> &files);
    void lockedFilesFound(const QSet<QString> &files);
    void lostChanges();
    void becameUnreliable(const QString &message);

public slots:
    void changeDetected(const QString &path);
    void changeDetected(const QStringList &paths);
    void folderAccountCapabilitiesChanged();
    void slotLockFileDetectedExternally(const QString &path);

private slots:
    /// A batch from the watcher thread: the paths, and below the new directories among them every entry.
    void changesReported(const QStringList &paths, const QStringList &newDirectories);
    void startNotificationTestWhenReady();
    void lockChangeDebouncingTimerTimedOut();

private:
    void setUnreliable(const QString &message);
    void appendSubPaths(const QString &directory, QStringList &paths) const;
    void sortLockFile(const QString &path);
    void endNotificationTest();
    bool isIgnored(const QString &path) const;

    std::unique_ptr<FolderWatcherPrivate> _d;
    QElapsedTimer _timer;
    QSet<QString> _lastPaths;
    bool _isReliable = true;
    bool _permissionsReliable = true;
    bool _shouldWatchForFileUnlocking = false;
    QString _testNotificationPath;
    QSet<QString> _unlockedFiles;
    QSet<QString> _lockedFiles;
    QTimer _lockChangeDebouncingTimer;

    PathIgnoredCheck _pathIgnored;
    OwnWriteCheck _ownWrite;
    FileLockingCheck _fileLockingAvailable;
    std::chrono::milliseconds _duplicateBatchWindow = defaultDuplicateBatchWindow;
    std::chrono::milliseconds _notificationTestRetry = defaultNotificationTestRetry;
    std::chrono::milliseconds _notificationTestDeadline = defaultNotificationTestDeadline;
};

} // namespace Kiv
