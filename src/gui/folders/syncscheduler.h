#pragma once

#include "folders/folder.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

namespace Kiv {

class Account;
class AccountState;
class LockWatcher;
class RequestEtagJob;

/// Runs the folders of one folder manager from one queue, one folder syncing at a time: the delays after
/// failures and between runs, the periodic checks, remote changes learnt by ETag polls or files push
/// notifications, and runs waiting for a locked file. Made and owned by FolderMan, which hands it every
/// folder it adds or detaches; a folder it follows tells it directly when it wants a run or has an ETag
/// request to start (Folder::Scheduler), and the scheduler decides when. It reads the folders through
/// the manager.
class SyncScheduler
    : public QObject
    , public Folder::Scheduler {
    Q_OBJECT
public:
    /// What the scheduler reads of the folder manager that owns it (FolderMan).
    class FolderSource {
    public:
        virtual ~FolderSource() = default;
        virtual const Folder::Map &folderMap() const = 0;
        /// The folder whose local tree holds the path; null when none does.
        virtual Folder *folderContainingPath(const QString &path) const = 0;
        /// Announces the folder to the file-manager command server when it can sync.
        virtual void registerFolderWithSocketApi(Folder *folder) = 0;
    };

    explicit SyncScheduler(FolderSource &folders);
    ~SyncScheduler() override;

    /// Queues the folder (after the failure delay when it keeps failing) and arms the start timer.
    void scheduleFolder(Folder *folder);
    /// As scheduleFolder, and the next arming of the start timer uses no pause.
    void scheduleFolderToStartImmediately(Folder *folder);
    void scheduleAllFolders();
    /// Terminates busy folders (they are queued again) and puts the folder at the head of the queue.
    void forceSyncForFolder(Folder *folder);
    QList<Folder *> scheduleQueue() const { return _scheduleQueue; }
    /// Off keeps the queue but starts nothing.
    void setSyncEnabled(bool enabled);
    bool isSyncEnabled() const { return _syncAllowed; }
    /// A folder started by this scheduler is running, or any folder syncs or hydrates.
    bool anyFolderBusy() const;
    /// The folder whose run this scheduler started and whose end has not arrived yet.
    Folder *runningFolder() const { return _runningFolder; }

    /// How long a folder that failed this many runs in a row waits before it is queued.
    std::chrono::milliseconds failureDelay(int failedSyncsInARow) const;
    /// The pause before the next queued run: grows with the square root of the last run's duration
    /// (empty when no finished run is known), minus the time already waited since that run ended.
    static std::chrono::milliseconds nextSyncDelay(std::optional<std::chrono::milliseconds> lastDuration,
        std::chrono::milliseconds sinceLastSyncDone);
    /// Files push notifications are offered, the account has its push channel and it is ready.
    static bool accountUsesFilesPush(const Account *account);

    /// Seams for tests; the defaults are 10 s, 30 s and 60 s after 3, 5 and 7 failures, the 5000 ms
    /// periodic check and the configured remote poll interval.
    void setFailureDelays(std::chrono::milliseconds afterThree, std::chrono::milliseconds afterFive,
        std::chrono::milliseconds afterSeven);
    void setPeriodicCheckInterval(std::chrono::milliseconds interval);
    /// The poll interval; tick is how often the poll timer looks at the folders (the interval itself unless a
    /// test sets it apart).
    void setRemotePollInterval(std::chrono::milliseconds interval, std::optional<std::chrono::milliseconds> tick = {});
    std::chrono::milliseconds remotePollInterval() const override { return _remotePollInterval; }
    LockWatcher &lockWatcher() const { return *_unlockWatcher; }

    /// Follows a folder the manager just added: its runs, its pause and its wishes.
    void addFolder(Folder *folder);
    /// Stops following a folder the manager lets go of; it stays in the queue.
    void detachFolder(Folder *folder);
    /// Hears the end of a detached folder's terminated run, so that the next queued run can start.
    void waitForRunEnd(Folder *folder);
    /// Takes the folder out of the queue.
    void unqueueFolder(Folder *folder);
    /// Forgets the queue and the running and last finished folders, without a signal.
    void clear();
    /// Schedules the connected account's folders, or terminates and unqueues those of an account that
    /// went offline or was paused.
    void accountStateChanged(AccountState *accountState);

    // Folder::Scheduler
    void folderWantsSync(Folder *folder, bool now) override;
    void queueEtagJob(Folder *folder, RequestEtagJob *job) override;
    void syncOnceFileUnlocks(const QString &path) override;
    void serverReachable() override { setSyncEnabled(true); }
    /// One ETag poll tick: the folders that do not hear of remote changes by push are polled.
    void pollRemoteChanges();

signals:
    void scheduleQueueChanged();
    void folderSyncStateChange(Kiv::Folder *folder);
    void folderViewUpdateRequested(Kiv::Folder *folder);

public slots:
    void slotScheduleAppRestart();
    /// Follows the push notifications of the folders' accounts; the manager calls it when its folder
    /// list changed.
    void slotSetupPushNotifications(const Kiv::Folder::Map &folders);

private:
    /// Front-of-queue enqueue of forceSyncForFolder; no failure delay.
    void scheduleFolderNext(Folder *folder);
    /// Resets the folder's result, queues it at the end and arms the start timer.
    void enqueueFolder(Folder *folder);
    /// Arms the start timer unless it runs, the queue is empty or a folder is busy.
    void startScheduledSyncSoon();
    /// The per-folder poll decision of one ETag poll tick.
    void runEtagJobIfPossible(Folder *folder);
    /// Time since the folder's last run ended or its last poll, whichever came later.
    std::chrono::milliseconds sinceLastRemoteCheck(const Folder *folder) const;
    void restartApplicationIfNeeded();
    /// The folder's ETag request, waiting for its turn or running; null when none.
    RequestEtagJob *etagJobOf(const Folder *folder) const;
    const Folder::Map &folderMap() const;

    void slotFolderSyncPaused(Kiv::Folder *folder, bool paused);
    void folderSyncStarted(Kiv::Folder *folder);
    void folderSyncFinished(Kiv::Folder *folder);
    void slotRunOneEtagJob();
    void slotEtagJobDestroyed(QObject *job);
    void slotStartScheduledFolderSync();
    void slotWatchedFileUnlocked(const QString &path);
    void slotScheduleFolderByTime();
    void slotProcessFilesPushNotification(Kiv::Account *account);
    void slotConnectToPushNotifications(Kiv::Account *account);

    FolderSource &_folders;
    QSet<Folder *> _pausedFolders;
    QPointer<Folder> _runningFolder;
    QPointer<Folder> _lastFinishedFolder;
    bool _syncAllowed = true;
    QTimer _remotePollTimer;
    /// Fires when the next folder that was not yet due at a tick becomes due: its poll comes on time, not at
    /// the tick after.
    QTimer _duePollTimer;
    QHash<const Folder *, QElapsedTimer> _lastPolled;
    struct WaitingEtagJob {
        QPointer<Folder> folder;
        QPointer<RequestEtagJob> job;
    };
    /// ETag requests in the order the folders queued them; one runs at a time.
    QList<WaitingEtagJob> _waitingEtagJobs;
    QPointer<RequestEtagJob> _runningEtagJob;
    std::unique_ptr<LockWatcher> _unlockWatcher;
    QTimer _periodicCheckTimer;
    QList<Folder *> _scheduleQueue;
    QTimer _queueStartTimer;
    bool _nextSyncShouldStartImmediately = false;
    bool _restartRequested = false;
    std::chrono::milliseconds _remotePollInterval{0};
    std::chrono::milliseconds _failureDelays[3] = {std::chrono::seconds(10), std::chrono::seconds(30),
        std::chrono::seconds(60)};
};

} // namespace Kiv
