#pragma once

#include <QHash>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcFolderWatcher)

namespace Kiv {

class FolderWatcher;

/// Watches one folder tree through inotify: one watch per directory, added for directories that
/// appear and dropped for those that go. Reports each changed path by `changed`; everything else runs
/// in the GUI thread. Stopped and destroyed by `FolderWatcherPrivate`.
class WatcherThread : public QThread
{
    Q_OBJECT

public:
    /// `root` gets a trailing '/'.
    explicit WatcherThread(const QString &root);
    ~WatcherThread() override;

    /// Ends the thread: sets the done flag and wakes its wait. Safe from any thread, also before
    /// the thread runs.
    void stop();

    /// Holds back reading the kernel's event queue while true, so that tests can make it overflow.
    void setReadsHeld(bool held);

    /// A pause after a pass that failed (root missing, no inotify instance).
    static constexpr int retryPauseMs = 2000;

signals:
    void changed(const QString &path);
    void lostChanges();
    void ready();
    /// The system's limit of inotify watches is reached: changes in some directories go unseen.
    void watchLimitReached(const QString &directory, long limit);

protected:
    void run() override;

private:
    enum class PassEnd { Stopped, Failed };
    PassEnd watchChanges();
    /// Adds watches for `directory` and every directory below it. False when the root itself could
    /// not be watched.
    bool addWatchesRecursively(const QString &directory);
    bool addWatch(const QString &directory);
    void removeWatchesBelow(const QString &directory);
    void handleEvents(const char *buffer, qint64 length);
    /// Waits for the wake descriptor up to `timeoutMs` (-1 without end) and drains it.
    void waitForWake(int timeoutMs);

    QString _root; // with a trailing '/'
    int _inotify = -1;
    int _wake = -1; // eventfd written by stop() and setReadsHeld()
    std::atomic<int> _done{0};
    std::atomic<bool> _readsHeld{false};
    bool _limitReported = false;
    bool _rootLost = false;
    QHash<int, QString> _directories; // watch descriptor -> directory path without trailing '/'
    QHash<QString, int> _watches;
};

/// The platform part of `FolderWatcher`: owns the thread and knows whether its first watches are in
/// place. Destroying it stops the thread and waits for it.
class FolderWatcherPrivate : public QObject
{
    Q_OBJECT

public:
    /// Not a QObject child: `parent` owns it through a unique pointer.
    FolderWatcherPrivate(FolderWatcher *parent, const QString &path);
    ~FolderWatcherPrivate() override;

    WatcherThread *thread() const { return _thread.get(); }

    int _ready = 0; // 1 once the thread's first watches are in place

private:
    FolderWatcher *_parent;
    std::unique_ptr<WatcherThread> _thread;
};

} // namespace Kiv
