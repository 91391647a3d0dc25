/*
 * Decides when folders sync and starts them one at a time. A request puts a folder into
 * _scheduleQueue and startScheduledSyncSoon arms a single-shot timer; when it fires,
 * slotStartScheduledFolderSync starts the first queued folder able to sync, and folderSyncFinished
 * arms the timer for the next. A periodic check queues folders whose last sync is old or failed,
 * and push notifications queue those of their account. Folders of accounts without push are polled
 * by ETag jobs, which wait in a queue of their own and also run one by one.
 */
#include "folders/syncscheduler.h"

#include "config/configfile.h"
#include "folders/folderlocalchanges.h"
#include "folders/foldermanlog.h"
#include "sync/syncengine.h"
#include "folders/lockwatcher.h"
#include "network/requestetagjob.h"
#include "services/pushnotifications.h"
#include "sync/syncengine.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cmath>

namespace Kiv {

namespace {
using std::chrono::milliseconds;

// What scheduling reads of a folder, in one place.
milliseconds sinceLastSyncDone(const Folder *folder)
{
    return milliseconds(folder->msecSinceLastSync().elapsed());
}

milliseconds lastSyncDuration(const Folder *folder)
{
    return milliseconds(folder->lastSyncDurationMs());
}

int failedSyncsInARow(const Folder *folder)
{
    return folder->consecutiveFailingSyncs();
}

QString accountName(const Folder *folder)
{
    return folder->accountState()->account()->displayName();
}
} // namespace

// Sets up four timers: the regular remote poll, a one-off poll for a folder due between two ticks,
// the start of the next queued sync, and the five-second check for retries. The first and the last
// run from here on; the other two are armed on demand.
SyncScheduler::SyncScheduler(FolderSource &folders)
    : _folders(folders)
    , _unlockWatcher(std::make_unique<LockWatcher>())
{
    _remotePollInterval = milliseconds(ConfigFile().remotePollInterval());
    qCInfo(lcFolderMan) << "setting remote poll timer interval to" << _remotePollInterval.count() << "msec";
    _remotePollTimer.setInterval(_remotePollInterval);
    connect(&_remotePollTimer, &QTimer::timeout, this, &SyncScheduler::pollRemoteChanges);
    _remotePollTimer.start();
    _duePollTimer.setSingleShot(true);
    // A coarse timer may be off by some percent and fire early, which would find the folder not
    // yet due and arm the timer again.
    _duePollTimer.setTimerType(Qt::PreciseTimer);
    connect(&_duePollTimer, &QTimer::timeout, this, &SyncScheduler::pollRemoteChanges);

    _queueStartTimer.setSingleShot(true);
    connect(&_queueStartTimer, &QTimer::timeout, this, &SyncScheduler::slotStartScheduledFolderSync);

    _periodicCheckTimer.setInterval(5000);
    connect(&_periodicCheckTimer, &QTimer::timeout, this, &SyncScheduler::slotScheduleFolderByTime);
    _periodicCheckTimer.start();

    connect(_unlockWatcher.get(), &LockWatcher::fileUnlocked, this, &SyncScheduler::slotWatchedFileUnlocked);
}

SyncScheduler::~SyncScheduler() = default;

const Folder::Map &SyncScheduler::folderMap() const
{
    return _folders.folderMap();
}

// ---- Folders of the manager -----------------------------------------------------------------------

void SyncScheduler::addFolder(Folder *folder)
{
    // syncPausedChanged reports later changes only, so a folder that arrives paused has to be
    // entered here.
    if (folder->isSyncPaused())
        _pausedFolders.insert(folder);
    connect(folder, &Folder::syncStarted, this, [this, folder] { folderSyncStarted(folder); });
    connect(folder, &Folder::syncFinished, this, [this, folder] { folderSyncFinished(folder); });
    connect(folder, &Folder::syncPausedChanged, this, &SyncScheduler::slotFolderSyncPaused);
    folder->setScheduler(this);
}

void SyncScheduler::detachFolder(Folder *folder)
{
    // A later folder may be made at the same address; it must not inherit this one's pause.
    _pausedFolders.remove(folder);
    _lastPolled.remove(folder);
    // The null slot cuts the connections of this signal to the scheduler, lambdas included. The
    // lambdas hold the bare folder pointer, so they must not outlast the folder's stay here.
    disconnect(folder, &Folder::syncStarted, this, nullptr);
    disconnect(folder, &Folder::syncFinished, this, nullptr);
    disconnect(folder, &Folder::syncPausedChanged, this, nullptr);
    folder->setScheduler(nullptr);
}

// Lets the end of a run still reach folderSyncFinished for a folder that is otherwise detached. It
// has to come after detachFolder, which would drop this connection again.
void SyncScheduler::waitForRunEnd(Folder *folder)
{
    connect(folder, &Folder::syncFinished, this, [this, folder] { folderSyncFinished(folder); });
}

void SyncScheduler::unqueueFolder(Folder *folder)
{
    if (_scheduleQueue.removeAll(folder) > 0)
        emit scheduleQueueChanged();
}

// Forgets the queued, running and last finished folders and the waiting ETag jobs. With no last
// finished folder, the next start uses the shortest regular pause.
void SyncScheduler::clear()
{
    _lastFinishedFolder.clear();
    _runningFolder.clear();
    _scheduleQueue.clear();
    _waitingEtagJobs.clear();
}

// ---- Scheduling -----------------------------------------------------------------------------------

std::chrono::milliseconds SyncScheduler::failureDelay(int failedSyncsInARow) const
{
    // Up to 2 failures in a row there is no delay; 3 and 4 give the first delay, 5 and 6 the
    // second, 7 and more the third.
    if (failedSyncsInARow >= 7)
        return _failureDelays[2];
    if (failedSyncsInARow >= 5)
        return _failureDelays[1];
    if (failedSyncsInARow >= 3)
        return _failureDelays[0];
    return milliseconds(0);
}

// The pause after a sync grows with the square root of its duration: 10 s gives sqrt(10000) / 20 *
// 1000 = 5000 ms, 1 minute about 12 s, and 1 hour about 95 s, which is cut to 60 s. The time
// already passed is then taken off, so 2 s after that 10 s sync 3000 ms are left. Without a
// previous sync the result is 100 ms, and it does not fall below 1 ms.
std::chrono::milliseconds SyncScheduler::nextSyncDelay(std::optional<milliseconds> lastDuration,
    milliseconds sinceLastSyncDone)
{
    qint64 delay = 100;
    qint64 elapsed = 0;
    if (lastDuration) {
        elapsed = sinceLastSyncDone.count();
        const auto pause = static_cast<qint64>(std::sqrt(static_cast<double>(lastDuration->count())) / 20.0 * 1000.0);
        delay = std::max<qint64>(100, pause);
    }
    delay = std::min<qint64>(delay, 60000) - elapsed;
    return milliseconds(std::max<qint64>(delay, 1));
}

void SyncScheduler::setFailureDelays(milliseconds afterThree, milliseconds afterFive, milliseconds afterSeven)
{
    _failureDelays[0] = afterThree;
    _failureDelays[1] = afterFive;
    _failureDelays[2] = afterSeven;
}

void SyncScheduler::setPeriodicCheckInterval(milliseconds interval)
{
    _periodicCheckTimer.setInterval(interval);
}

// The interval says when a folder is due, the tick how often that is looked at; without a tick
// both are the same.
void SyncScheduler::setRemotePollInterval(milliseconds interval, std::optional<milliseconds> tick)
{
    _remotePollInterval = interval;
    _remotePollTimer.setInterval(tick.value_or(interval));
    // It was armed for the old interval; the next poll arms it again if needed.
    _duePollTimer.stop();
}

// The old result is cleared and announced before the folder is queued, so views can show it as
// waiting. The caller has checked that the folder is not in the queue.
void SyncScheduler::enqueueFolder(Folder *folder)
{
    folder->resetSyncResult();
    emit folderSyncStateChange(folder);
    _scheduleQueue.append(folder);
    emit scheduleQueueChanged();
    startScheduledSyncSoon();
}

// Queues the folder at the back, at once or after the delay its recent failures call for. During
// such a delay it is not in the queue yet. A folder already queued keeps its place, and only the
// start timer is seen to.
void SyncScheduler::scheduleFolder(Folder *folder)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "scheduleFolder called with null folder";
        return;
    }
    const QString alias = folder->alias();
    qCDebug(lcFolderMan) << "Schedule folder " << alias << " to sync!";
    const milliseconds delay = failureDelay(failedSyncsInARow(folder));
    const auto warnDelay = [&delay] {
        qCWarning(lcFolderMan).noquote() << "going to delay the next sync run due to too many synchronization errors"
                                         << QStringLiteral("%1s").arg(std::chrono::duration<double>(delay).count());
    };

    if (_scheduleQueue.contains(folder)) {
        qCInfo(lcFolderMan) << "Sync for folder " << alias << " already scheduled, do not enqueue!";
        if (delay.count() > 0) {
            warnDelay();
            QTimer::singleShot(delay, this, [this] { startScheduledSyncSoon(); });
        } else {
            startScheduledSyncSoon();
        }
        return;
    }

    // Not remembered for later: the folder has to be scheduled again once it can sync, as is done
    // on unpausing and when its account connects.
    if (!folder->canSync()) {
        qCDebug(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        emit folderViewUpdateRequested(folder);
        return;
    }

    // After the delay canSync is not asked again here; slotStartScheduledFolderSync does that when
    // it takes the folder from the queue.
    if (delay.count() > 0) {
        warnDelay();
        QTimer::singleShot(delay, this, [this, guarded = QPointer<Folder>(folder)] {
            // A folder removed (or detached) meanwhile is not queued.
            if (!guarded || !std::any_of(folderMap().cbegin(), folderMap().cend(), [&guarded](Folder *f) {
                    return f == guarded.data();
                })) {
                return;
            }
            enqueueFolder(guarded);
        });
        return;
    }
    enqueueFolder(folder);
}

void SyncScheduler::scheduleFolderToStartImmediately(Folder *folder)
{
    // Set before scheduling, since scheduleFolder may arm the start timer within this call. The
    // flag applies to the next arming of that timer and is then cleared; it is not tied to this
    // folder.
    _nextSyncShouldStartImmediately = true;
    scheduleFolder(folder);
}

void SyncScheduler::folderWantsSync(Folder *folder, bool now)
{
    if (now)
        scheduleFolderToStartImmediately(folder);
    else
        scheduleFolder(folder);
}

// Skips the failure delay and puts the folder first. Removing it beforehand moves a folder that is
// already queued instead of entering it twice.
void SyncScheduler::scheduleFolderNext(Folder *folder)
{
    qCDebug(lcFolderMan) << "Schedule folder " << folder->alias() << " to sync! Front-of-queue.";
    if (!folder->canSync()) {
        qCDebug(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        return;
    }
    _scheduleQueue.removeAll(folder);
    folder->resetSyncResult();
    emit folderSyncStateChange(folder);
    _scheduleQueue.prepend(folder);
    emit scheduleQueueChanged();
    startScheduledSyncSoon();
}

void SyncScheduler::scheduleAllFolders()
{
    for (Folder *folder : folderMap()) {
        if (folder->canSync())
            scheduleFolder(folder);
    }
}

// Ends the runs in progress, this folder's own included, and queues those folders again, then puts
// this one in front of them. Its error blacklist is wiped so that items held back after errors are
// tried again.
void SyncScheduler::forceSyncForFolder(Folder *folder)
{
    if (!folder)
        return;
    for (Folder *other : folderMap()) {
        if (other->isSyncingOrHydrating()) {
            other->slotTerminateSync();
            scheduleFolder(other);
        }
    }
    folder->slotWipeErrorBlacklist();
    // Unpausing may itself queue the folder through slotFolderSyncPaused; scheduleFolderNext below
    // then moves it to the front.
    folder->setSyncPaused(false);
    scheduleFolderNext(folder);
}

// Switching off keeps the queue and does not end a run; it holds back further starts. Switching on
// arms the timer for what has been waiting.
void SyncScheduler::setSyncEnabled(bool enabled)
{
    if (!_syncAllowed && enabled && !_scheduleQueue.isEmpty()) {
        // Set first, so the timer armed now does not find syncing still off.
        _syncAllowed = enabled;
        startScheduledSyncSoon();
    }
    _syncAllowed = enabled;
    emit folderSyncStateChange(nullptr);
}

// _runningFolder covers a run started from the queue until its end is reported, even when the
// folder has left the map meanwhile. The folders themselves are asked for syncs and hydrations
// begun elsewhere.
bool SyncScheduler::anyFolderBusy() const
{
    if (_runningFolder)
        return true;
    return std::any_of(folderMap().cbegin(), folderMap().cend(),
        [](const Folder *folder) { return folder->isSyncingOrHydrating(); });
}

// Safe to call at each change of the queue: with a timer already running, an empty queue or a busy
// folder it does nothing. A timer once armed keeps its time, and after a busy phase
// folderSyncFinished calls this again.
void SyncScheduler::startScheduledSyncSoon()
{
    if (_queueStartTimer.isActive() || _scheduleQueue.isEmpty() || anyFolderBusy())
        return;

    std::optional<milliseconds> lastDuration;
    milliseconds elapsed(0);
    if (_lastFinishedFolder) {
        lastDuration = lastSyncDuration(_lastFinishedFolder);
        elapsed = sinceLastSyncDone(_lastFinishedFolder);
    }
    milliseconds delay = nextSyncDelay(lastDuration, elapsed);

    // Used up here even though the delay was computed first, so a later start has its regular
    // pause again.
    if (_nextSyncShouldStartImmediately) {
        _nextSyncShouldStartImmediately = false;
        qCInfo(lcFolderMan) << "Next sync is marked to start immediately, so setting the delay to '0'";
        delay = milliseconds(0);
    }
    qCInfo(lcFolderMan) << "Starting the next scheduled sync in" << delay.count() / 1000 << "seconds";
    _queueStartTimer.start(delay);
}

void SyncScheduler::slotStartScheduledFolderSync()
{
    // Asked again because a folder may have become busy while the timer ran. The queue stays as it
    // is, and the end of that run arms the timer anew.
    if (anyFolderBusy()) {
        for (Folder *folder : folderMap()) {
            if (folder->isSyncingOrHydrating())
                qCInfo(lcFolderMan) << "Currently folder " << folder->remoteFolderUrl().toString()
                                    << " is running, wait for finish!";
        }
        return;
    }
    // The queue is kept; setSyncEnabled(true) arms the timer for it.
    if (!_syncAllowed) {
        qCInfo(lcFolderMan) << "FolderMan: Syncing is disabled, no scheduling.";
        return;
    }
    qCDebug(lcFolderMan) << "folderQueue size: " << _scheduleQueue.size();

    Folder *folder = nullptr;
    // Candidates that cannot sync now are dropped, not put back, so one paused or offline folder
    // does not block those behind it.
    while (!_scheduleQueue.isEmpty()) {
        Folder *candidate = _scheduleQueue.takeFirst();
        if (candidate && candidate->canSync()) {
            folder = candidate;
            break;
        }
    }
    emit scheduleQueueChanged();
    if (!folder)
        return;

    folder->localChanges().setUpWatcher();
    _folders.registerFolderWithSocketApi(folder);
    // Set before startSync, so the scheduler counts as busy from the start and a run that ends at
    // once is still recognised in folderSyncFinished.
    _runningFolder = folder;
    folder->startSync();
}

void SyncScheduler::folderSyncStarted(Folder *folder)
{
    qCInfo(lcFolderMan, ">========== Sync started for folder [%s] of account [%s] with remote [%s]",
        qPrintable(folder->displayLocalPath()), qPrintable(accountName(folder)),
        qPrintable(folder->remoteFolderUrl().toString()));
}

void SyncScheduler::folderSyncFinished(Folder *folder)
{
    qCInfo(lcFolderMan, "<========== Sync finished for folder [%s] of account [%s] with remote [%s]",
        qPrintable(folder->displayLocalPath()), qPrintable(accountName(folder)),
        qPrintable(folder->remoteFolderUrl().toString()));

    // Only a run started from the queue becomes the last finished one, from which the next pause
    // is computed. The end of some other run while a queued one is going on changes nothing; with
    // none going on, it may let the queue continue.
    if (folder == _runningFolder) {
        _lastFinishedFolder = folder;
        _runningFolder.clear();
    } else if (_runningFolder) {
        return;
    }
    if (!anyFolderBusy())
        startScheduledSyncSoon();
}

// Keeps the set that stops ETag checks of paused folders. Pausing does not take the folder out of
// the queue; it is passed over there if it cannot sync when its turn comes. Unpausing asks for a
// sync at once.
void SyncScheduler::slotFolderSyncPaused(Folder *folder, bool paused)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "slotFolderSyncPaused called with empty folder";
        return;
    }
    if (paused) {
        _pausedFolders.insert(folder);
    } else {
        _pausedFolders.remove(folder);
        scheduleFolder(folder);
    }
}

// A connected account has its folders queued. For one that is not, running syncs are ended and its
// folders leave the queue, while those of other accounts keep their places.
void SyncScheduler::accountStateChanged(AccountState *accountState)
{
    const QString name = accountState->account()->displayName();
    if (accountState->isConnected()) {
        qCInfo(lcFolderMan) << "Account" << name << "connected, scheduling its folders";
        for (Folder *folder : folderMap()) {
            if (folder->accountState().data() == accountState && folder->canSync())
                scheduleFolder(folder);
        }
        return;
    }
    qCInfo(lcFolderMan) << "Account" << name << "disconnected or paused, terminating or descheduling sync folders";
    for (Folder *folder : folderMap()) {
        if (folder->accountState().data() == accountState && folder->isSyncingOrHydrating())
            folder->slotTerminateSync();
    }
    _scheduleQueue.removeIf([accountState](Folder *folder) { return folder->accountState().data() == accountState; });
    emit scheduleQueueChanged();
}

void SyncScheduler::slotScheduleFolderByTime()
{
    const milliseconds forceSyncInterval(ConfigFile().forceSyncInterval());
    for (Folder *folder : folderMap()) {
        // A folder with an ETag job under way is left out, as the answer may ask for a sync
        // itself.
        if (!folder->canSync() || etagJobOf(folder))
            continue;
        const milliseconds sinceLast = sinceLastSyncDone(folder);
        if (sinceLast > forceSyncInterval) {
            qCInfo(lcFolderMan) << "Scheduling folder" << folder->alias() << "because it has been" << sinceLast.count()
                                << "ms "
                                << "since the last sync";
            scheduleFolder(folder);
            continue;
        }
        const int failures = failedSyncsInARow(folder);
        const auto anotherSyncNeeded = folder->syncEngine().isAnotherSyncNeeded();
        // One or two failures are retried here, as is a follow-up the engine asked for. From the
        // third failure on, without such a follow-up, the folder waits for forceSyncInterval or
        // another request, and scheduleFolder adds its failure delay.
        const bool retry = failures == 1 || failures == 2 || anotherSyncNeeded == SyncEngine::DelayedFollowUp;
        // After one failure, or a follow-up without failure, more than 10 s must have passed since
        // the last sync, otherwise more than 60 s. As the check comes every 5 s, the retry may
        // start a few seconds later.
        const milliseconds wait(failures <= 1 ? 10000 : 60000);
        if (retry && sinceLast > wait) {
            qCInfo(lcFolderMan) << "Scheduling folder" << folder->alias() << ", the last" << failures << "syncs failed"
                                << ", anotherSyncNeeded" << anotherSyncNeeded
                                << ", last status:" << folder->syncResult().statusString()
                                << ", time since last sync:" << sinceLast.count();
            scheduleFolder(folder);
        }
    }
}

void SyncScheduler::syncOnceFileUnlocks(const QString &path)
{
    _unlockWatcher->addFile(path);
}

// The content need not have changed, so no change notice can be expected; the released lock is
// passed on as a change of the path. If no folder holds the path any more, nothing happens.
void SyncScheduler::slotWatchedFileUnlocked(const QString &path)
{
    if (Folder *folder = _folders.folderContainingPath(path))
        folder->localChanges().pathChanged(path, FolderLocalChanges::UnLock);
}

void SyncScheduler::slotScheduleAppRestart()
{
    _restartRequested = true;
    qCInfo(lcFolderMan) << "Application restart requested!";
}

void SyncScheduler::restartApplicationIfNeeded()
{
    if (_restartRequested && !anyFolderBusy())
        qCDebug(lcFolderMan) << "On this platform we do not restart.";
}

// ---- ETag polling and push notifications ----------------------------------------------------------

bool SyncScheduler::accountUsesFilesPush(const Account *account)
{
    // Push replaces polling only when the server offers it for files and the connection is ready.
    // Until then, or after it stops being ready, the account's folders are polled.
    if (!account)
        return false;
    const PushNotifications *push = account->pushNotifications();
    return account->capabilities().availablePushNotifications().testFlag(PushNotificationType::Files) && push
        && push->isReady();
}

// Runs for the regular tick and for the one-off due timer alike, and goes through the folders of
// all accounts without push; runEtagJobIfPossible sorts out which of them are due.
void SyncScheduler::pollRemoteChanges()
{
    qCInfo(lcFolderMan) << "Etag poll timer timeout";
    const QList<Folder *> folders = folderMap().values();
    qCInfo(lcFolderMan) << "Folders to sync:" << folders.size();
    QList<Folder *> polled;
    for (Folder *folder : folders) {
        if (!accountUsesFilesPush(folder->accountState()->account().data()))
            polled.append(folder);
    }
    qCInfo(lcFolderMan) << "Number of folders that don't use push notifications:" << polled.size();
    for (Folder *folder : std::as_const(polled))
        runEtagJobIfPossible(folder);
}

void SyncScheduler::runEtagJobIfPossible(Folder *folder)
{
    qCInfo(lcFolderMan) << "Run etag job on folder" << folder;
    if (!folder)
        return;
    if (folder->isSyncingOrHydrating()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Sync is running";
        return;
    }
    // A queued folder is about to sync anyway, which makes asking for remote changes needless.
    if (_scheduleQueue.contains(folder)) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is already scheduled";
        return;
    }
    if (_pausedFolders.contains(folder)) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is disabled";
        return;
    }
    if (etagJobOf(folder) || folder->isSyncingOrHydrating() || !folder->canSync()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is busy";
        return;
    }
    if (!accountUsesFilesPush(folder->accountState()->account().data())) {
        // The tick itself comes a little early or late, and a run that ended after the last tick makes the
        // folder due between two ticks: a folder not yet due is polled when it is, not a whole tick later.
        const milliseconds wait = _remotePollInterval - sinceLastRemoteCheck(folder);
        if (wait > milliseconds(0)) {
            qCInfo(lcFolderMan) << "Can not run etag job: Polltime not reached, due in" << wait.count() << "ms";
            // The one timer serves the folder due first. With 1000 ms left on it, a folder due in
            // 400 ms shortens it, while one due in 3000 ms leaves it alone: the poll after 1000 ms
            // finds that folder still 2000 ms short and arms the timer for it.
            if (!_duePollTimer.isActive() || _duePollTimer.remainingTimeAsDuration() > wait)
                _duePollTimer.start(wait);
            return;
        }
    }
    // Counted from the request, not from its answer, so a slow or failed check is not repeated
    // before the interval has passed. The job itself is started from the event loop.
    _lastPolled[folder].start();
    QMetaObject::invokeMethod(folder, &Folder::slotRunEtagJob, Qt::QueuedConnection);
}

// A finished sync counts as a check as well, so the later of the two events decides: a run 50 s
// ago and a poll 20 s ago give 20 s. A folder not polled yet goes by its last run.
milliseconds SyncScheduler::sinceLastRemoteCheck(const Folder *folder) const
{
    const milliseconds sinceRun = sinceLastSyncDone(folder);
    const auto polled = _lastPolled.constFind(folder);
    return polled == _lastPolled.cend() ? sinceRun : std::min(sinceRun, milliseconds(polled->elapsed()));
}

RequestEtagJob *SyncScheduler::etagJobOf(const Folder *folder) const
{
    return folder ? folder->etagJob() : nullptr;
}

// Queues the job; it starts when its turn comes. The job's destruction is the sign to go on to the
// next, however it ended.
void SyncScheduler::queueEtagJob(Folder *folder, RequestEtagJob *job)
{
    if (!job)
        return;
    _waitingEtagJobs.append({folder, job});
    connect(job, &QObject::destroyed, this, &SyncScheduler::slotEtagJobDestroyed);
    QMetaObject::invokeMethod(this, &SyncScheduler::slotRunOneEtagJob, Qt::QueuedConnection);
}

void SyncScheduler::slotEtagJobDestroyed(QObject *job)
{
    // Queued, so that the next job is picked from the event loop and not inside the destructor of
    // this one.
    Q_UNUSED(job)
    QMetaObject::invokeMethod(this, &SyncScheduler::slotRunOneEtagJob, Qt::QueuedConnection);
}

// Starts the first waiting job that still exists and whose folder is still the manager's, and
// discards the ones before it. With a job running it does nothing, as that job's end calls it
// again. When none is left and no folder is busy, a requested restart is looked at.
void SyncScheduler::slotRunOneEtagJob()
{
    if (_runningEtagJob)
        return;
    while (!_waitingEtagJobs.isEmpty()) {
        const WaitingEtagJob next = _waitingEtagJobs.takeFirst();
        // A folder let go of meanwhile keeps its request to itself.
        if (!next.job || !next.folder || folderMap().value(next.folder->alias()) != next.folder.data())
            continue;
        qCDebug(lcFolderMan) << "Scheduling" << next.folder->remoteFolderUrl().toString() << "to check remote ETag";
        _runningEtagJob = next.job;
        _runningEtagJob->start();
        return;
    }
    if (anyFolderBusy())
        return;
    restartApplicationIfNeeded();
}

void SyncScheduler::slotSetupPushNotifications(const Folder::Map &folders)
{
    for (Folder *folder : folders) {
        Account *account = folder->accountState()->account().data();
        slotConnectToPushNotifications(account);
        // Several folders may share an account, and this may run repeatedly; UniqueConnection
        // keeps one connection per account, without which a notification would be handled more
        // than once.
        connect(account, &Account::pushNotificationsReady, this, &SyncScheduler::slotConnectToPushNotifications,
            Qt::UniqueConnection);
    }
}

void SyncScheduler::slotConnectToPushNotifications(Account *account)
{
    // An account not ready yet is skipped here and comes back through pushNotificationsReady.
    if (!accountUsesFilesPush(account))
        return;
    qCInfo(lcFolderMan) << "Push notifications ready";
    connect(account->pushNotifications(), &PushNotifications::filesChanged, this,
        &SyncScheduler::slotProcessFilesPushNotification, Qt::UniqueConnection);
}

// The notification names the account and no folder, so its folders are all scheduled, without an
// ETag check first. scheduleFolder passes over those that cannot sync.
void SyncScheduler::slotProcessFilesPushNotification(Account *account)
{
    qCInfo(lcFolderMan) << "Got files push notification for account" << account;
    for (Folder *folder : folderMap()) {
        if (folder->accountState()->account().data() != account)
            continue;
        qCInfo(lcFolderMan) << "Schedule folder" << folder << "for sync";
        scheduleFolder(folder);
    }
}

} // namespace Kiv
