#pragma once

#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <atomic>
#include <memory>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcFolderWatcher)

namespace Kiv {

class FolderWatcherPrivate;

/// The one inotify instance and thread of the program: watches the tree of every `FolderWatcherPrivate`
/// (one watch per directory, added for directories that appear and dropped for those that go) and reports
/// each change through the signals of the folder it belongs to. It starts with the first folder and ends
/// with the last; every call is made from the GUI thread.
class WatcherThread : public QThread {
    Q_OBJECT

public:
    /// Watches `root` for `owner` from now on; its `ready` follows once the watches are in place.
    static void addRoot(FolderWatcherPrivate *owner, const QString &root);
    /// Stops watching for `owner`: no signal of it is emitted once this returns.
    static void removeRoot(FolderWatcherPrivate *owner);
    /// Holds back reading the kernel's event queue while true, so that tests can make it overflow.
    static void setReadsHeld(bool held);
    /// What makes the inotify instance: `inotify_init1` unless a test stands in for it (to fail as
    /// it does when the user's limit of instances is reached). Null restores the default; takes
    /// effect for the next thread.
    using InitFunction = int (*)(int flags);
    static void setInitFunction(InitFunction init);

    /// A pause before a folder that could not be watched (root missing, moved away) is tried again.
    static constexpr int retryPauseMs = 2000;

    ~WatcherThread() override;

protected:
    void run() override;

private:
    struct Root;
    struct Watch {
        Root *root;
        QString directory; // without trailing '/'
    };

    WatcherThread();
    void stop();
    /// Adds watches for `directory` and every directory below it. False when `directory` itself
    /// could not be watched.
    bool addWatchesRecursively(Root *root, const QString &directory);
    bool addWatch(Root *root, const QString &directory);
    void dropWatch(Root *root, int wd);
    void removeWatchesBelow(Root *root, const QString &directory);
    void dropAllWatches(Root *root);
    /// Watches the whole tree of `root`; false (and a retry later) when the root cannot be watched.
    bool watchRoot(Root *root);
    void rootLost(Root *root);
    void handleEvents(const char *buffer, qint64 length);
    void handleEvent(Root *root, const QString &directory, uint32_t mask, const char *name);
    void wake();
    /// Milliseconds until the next retry is due, -1 without one.
    int nextRetryIn() const;
    /// Tells each folder not told yet that nothing can be watched.
    void reportUnavailable(int error);

    int _inotify = -1;
    int _wake = -1; // eventfd written by stop(), setReadsHeld() and new roots
    std::atomic<int> _done{0};

    // Guards everything below; held by the thread while it scans or handles events and by removeRoot.
    QMutex _mutex;
    std::vector<std::unique_ptr<Root>> _roots;
    QHash<int, QVector<Watch>> _watches; // watch descriptor -> every folder watching that directory
};

/// The platform part of a folder's watcher: registers its folder with the program's watcher thread and
/// relays its reports through its signals, which its owner connects before `start`. Destroying it stops
/// the watching of its folder.
class FolderWatcherPrivate : public QObject {
    Q_OBJECT

public:
    FolderWatcherPrivate();
    ~FolderWatcherPrivate() override;

    /// Watches the tree below `path` from now on.
    void start(const QString &path);

    int _ready = 0; // 1 once the thread's first watches are in place
    std::atomic<bool> _cancelled{false}; // set before removal so that a running scan of the tree ends early

signals:
    // Emitted by the watcher thread. `paths` changed; `newDirectories` (among them) were made or moved in
    // and may hold entries no event told of.
    void changed(const QStringList &paths, const QStringList &newDirectories);
    void lostChanges();
    void ready();
    /// The system's limit of inotify watches is reached: changes in some directories go unseen.
    void watchLimitReached(const QString &directory, long limit);
    /// No inotify instance could be made (the user's limit of instances is reached): nothing is seen.
    void watcherUnavailable(const QString &error, long limit);
};

} // namespace Kiv
