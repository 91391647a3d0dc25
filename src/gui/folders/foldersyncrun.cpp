/*
 * Carries one folder through its sync runs: it prepares the engine, collects errors and items into
 * a result while the engine works, and settles the final status at the end. start configures the
 * engine and queues it, the engine's signals feed the slots, and slotEngineFinished leads to
 * emitFinished, which hands out the result. Between runs, runEtagJob asks the server for the root
 * ETag, and a changed one schedules the next run. The result and the timers are shared by all
 * these steps, so the order in which they are reset, read and restarted matters. Files already
 * reported as kept back are remembered in the journal, so that the user is not told of them on
 * every run.
 */
#include "folders/foldersyncrun.h"

#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "config/logger.h"
#include "config/theme.h"
#include "engine/localdiscoverytracker.h"
#include "engine/syncoptions.h"
#include "excludedfiles.h"
#include "folders/folderdefinition.h"
#include "folders/folderlocalchanges.h"
#include "folders/folderwatcher.h"
#include "folders/syncrunfilelog.h"
#include "network/requestetagjob.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLoggingCategory>
#include <QSslSocket>

#include <algorithm>
#include <cstring>

Q_DECLARE_LOGGING_CATEGORY(lcFolder)

namespace Kiv {

FolderSyncRun::FolderSyncRun(Host &folder, const FolderDefinition &definition, AccountState *accountState,
    SyncJournalDb &journal, SyncEngine &engine, LocalDiscoveryTracker &tracker, const FolderLocalChanges &localChanges)
    : _folder(folder)
    , _definition(definition)
    , _accountState(accountState)
    , _journal(journal)
    , _engine(engine)
    , _tracker(tracker)
    , _localChanges(localChanges)
    , _log(std::make_unique<SyncRunLog>())
{
    // These two timers run from construction, so elapsed times can be taken before the first sync.
    // The timer of the last full local discovery is left alone here; while it is invalid, start
    // chooses a full discovery unless a single item is asked for.
    _timeSinceLastSyncStart.start();
    _timeSinceLastSyncDone.start();
    _result.setStatus(_definition.paused ? SyncResult::Paused : SyncResult::NotYetStarted);
    _result.setFolder(_definition.alias);

    // Start and end come queued, so the folder's own started always precedes the engine's started.
    connect(&_engine, &SyncEngine::rootEtag, this, &FolderSyncRun::etagRetrievedFromSyncEngine);
    connect(&_engine, &SyncEngine::started, this, &FolderSyncRun::slotEngineStarted, Qt::QueuedConnection);
    connect(&_engine, &SyncEngine::finished, this, &FolderSyncRun::slotEngineFinished, Qt::QueuedConnection);
    connect(&_engine, &SyncEngine::transmissionProgress, this, &FolderSyncRun::slotTransmissionProgress);
    connect(&_engine, &SyncEngine::itemCompleted, this, &FolderSyncRun::slotItemCompleted);
    connect(&_engine, &SyncEngine::aboutToPropagate, this,
        [this] { _log->logLap(QStringLiteral("Propagation starts")); });
    connect(&_engine, &SyncEngine::syncError, this, &FolderSyncRun::slotSyncError);
    connect(&_engine, &SyncEngine::addErrorToGui, this, &FolderSyncRun::slotAddErrorToGui);
    // The dispatcher is shared by all folders, so folderConflicts has to filter by alias.
    connect(ProgressDispatcher::instance(), &ProgressDispatcher::folderConflicts, this,
        &FolderSyncRun::folderConflicts);
    if (const AccountPtr account = _accountState->account()) {
        connect(account.data(), &Account::wantsFoldersSynced, this, [this] {
            _engine.setLocalDiscoveryOptions(SyncEngine::FilesystemOnly, {});
            QMetaObject::invokeMethod(&_engine, &SyncEngine::startSync, Qt::QueuedConnection);
        });
    }
}

FolderSyncRun::~FolderSyncRun() = default;

RequestEtagJob *FolderSyncRun::etagJob() const
{
    return _requestEtagJob;
}

void FolderSyncRun::setStatus(SyncResult::Status status)
{
    _result.setStatus(status);
}

void FolderSyncRun::appendError(const QString &message)
{
    _result.appendErrorString(message);
}

// The fresh result has lost its folder alias, which must be set again because the result is handed
// out with finished.
void FolderSyncRun::resetResult()
{
    _result = SyncResult();
    _result.setFolder(_definition.alias);
    _result.setStatus(SyncResult::NotYetStarted);
}

// The interval is worked out once per process, so a later change of the configuration has no
// effect until a restart. The environment variable wins over the configuration. A negative value
// means that a full discovery never falls due by time; with 0 it is due as soon as the timer shows
// more than 0 ms.
qint64 FolderSyncRun::fullLocalDiscoveryInterval()
{
    static const qint64 interval = [] {
        const QByteArray env = qgetenv("FENWOLD_FULL_LOCAL_DISCOVERY_INTERVAL");
        if (!env.isEmpty())
            return env.toLongLong(); // a text that is no number reads as 0
        return ConfigFile().fullLocalDiscoveryInterval();
    }();
    return interval;
}

// A manual limit is multiplied by 1000 before it goes to the engine, so a setting of 80 is passed
// as 80000, and 0 stands for no limit. The settings are compared by their numeric values, so
// reordering the enum would change which branch is taken.
void FolderSyncRun::applyNetworkLimits()
{
    const AccountPtr account = _accountState->account();
    if (!account)
        return;
    using Setting = Account::AccountNetworkTransferLimitSetting;
    const auto limit = [](Setting setting, unsigned int value) {
        if (static_cast<int>(setting) >= static_cast<int>(Setting::ManualLimit))
            return static_cast<int>(value * 1000);
        if (setting == Setting::NoLimit)
            return 0;
        return -75;
    };
    const int download = limit(account->downloadLimitSetting(), account->downloadLimit());
    const int upload = limit(account->uploadLimitSetting(), account->uploadLimit());
    // The engine takes the upload limit first, the reverse of the order in which the two are
    // computed; both are plain integers, so a swap would go unnoticed by the compiler.
    _engine.setNetworkLimits(upload, download);
}

// Builds the options afresh for each run, so changed settings and server capabilities take effect
// at the next start. A null account is allowed and falls back to the configured chunk sizes and 6
// parallel jobs.
SyncOptions FolderSyncRun::makeSyncOptions(const AccountPtr &account, const QSharedPointer<Vfs> &vfs)
{
    SyncOptions opt;
    ConfigFile cfg;
    const auto newFolderLimit = cfg.newBigFolderSizeLimit();
    // An enabled limit of 500 becomes 500,000,000 bytes, and a disabled one becomes -1. The LL
    // factors keep the multiplication in 64 bits.
    opt._newBigFolderSizeLimit = newFolderLimit.first ? newFolderLimit.second * 1000LL * 1000LL : -1;
    opt._confirmExternalStorage = cfg.confirmExternalStorage();
    // Folder answers SyncEngine::aboutToRemoveAllFiles.
    opt._confirmRemovingAllFiles = true;
    opt._moveFilesToTrash = cfg.moveToTrash();
    opt._vfs = vfs;

    // A limit announced by the server takes precedence; otherwise the number of jobs depends on
    // whether HTTP/2 is available.
    const int maxUploads = account ? account->capabilities().maxConcurrentChunkUploads() : 0;
    if (maxUploads > 0)
        opt._parallelNetworkJobs = maxUploads;
    else
        opt._parallelNetworkJobs = account && account->isHttp2Supported() ? 20 : 6;

    opt.setMinChunkSize(cfg.minChunkSize());
    // A maximum announced by the server replaces the configured one and is also used as the
    // starting size.
    const qint64 capsMaxChunk = account ? account->capabilities().maxChunkSize() : 0;
    if (capsMaxChunk != 0) {
        opt.setMaxChunkSize(capsMaxChunk);
        opt.setInitialChunkSize(capsMaxChunk);
    } else {
        opt.setMaxChunkSize(cfg.maxChunkSize());
        // The configured chunk size is cut to the maximum and then raised to the minimum. With a
        // minimum of 1, a maximum of 100 and a chunk size of 500, the run starts at 100; if the
        // bounds contradict each other, the minimum wins.
        opt.setInitialChunkSize(std::max(opt.minChunkSize(), std::min(cfg.maxChunkSize(), cfg.chunkSize())));
    }
    // Environment variables come after the configuration so that they can override it, and the
    // chunk sizes are checked last so that the check sees the final values.
    opt.fillFromEnvironmentVariables();
    opt.verifyChunkSizes();
    return opt;
}

// Prepares a run and queues the engine. The result is reset, the options and the discovery style
// are set, and only then is startSync queued, since the engine has to find all of it in place.
void FolderSyncRun::start()
{
    _silenceErrorsUntilNextSync = false;

    const SyncEngine::SingleItemDiscoveryOptions singleItem = _engine.singleItemDiscoveryOptions();
    if (singleItem.discoveryDirItem && !singleItem.discoveryDirItem->isDirectory())
        qCCritical(lcFolder) << "startSync only accepts directory SyncFileItem, not a file.";

    // This test has to come before resetResult, or a dropped request would wipe the result of the
    // run still in progress.
    if (_folder.isSyncingOrHydrating()) {
        qCCritical(lcFolder) << "The sync engine is still running; the new sync request is dropped.";
        return;
    }

    // Each run reports only its own outcome: errors, skipped files and conflict counts of an
    // earlier run must not carry over into this one.
    resetResult();
    _timeSinceLastSyncStart.start();
    _result.setStatus(SyncResult::SyncPrepare);
    emit stateChanged();
    qCInfo(lcFolder) << "*** Start syncing " << _folder.remoteFolderUrl().toString() << " -"
                     << Theme::instance()->appName() << "client version" << Theme::instance()->version();

    _log->start(_folder.canonicalLocalPath());

    // Without the exclude rules the engine is not started. The recorded message makes
    // slotEngineFinished see an error, and calling that slot through the event loop ends the
    // attempt on the usual path, so finished is emitted although started was not.
    if (!_engine.excludedFiles().reloadExcludeFiles()) {
        slotSyncError(QCoreApplication::translate("Kiv::Folder", "Could not read system exclude file"),
            ErrorCategory::GenericError);
        QMetaObject::invokeMethod(
            this, [this] { slotEngineFinished(false); }, Qt::QueuedConnection);
        return;
    }

    applyNetworkLimits();
    _engine.setSyncOptions(makeSyncOptions(_accountState->account(), _folder.vfsPtr()));

    // Chooses how much of the local tree is read from disk. A single requested item comes first.
    // Otherwise the database is relied on only if the watcher reports reliably, a full discovery
    // has been done since this object was made, and the next one is not yet due. With an interval
    // of 3,600,000 ms, a run 3,600,001 ms after the last full one reads everything again.
    const FolderWatcher *watcher = _localChanges.watcher();
    const qint64 interval = fullLocalDiscoveryInterval();
    const bool fullDone = _timeSinceLastFullLocalDiscovery.isValid();
    const bool fullDue = interval >= 0 && fullDone && _timeSinceLastFullLocalDiscovery.elapsed() > interval;
    if (singleItem.isValid() && singleItem.discoveryPath != QLatin1String("/")) {
        qCInfo(lcFolder) << "Going to sync just one file";
        _engine.setLocalDiscoveryOptions(SyncEngine::DatabaseAndFilesystem, {singleItem.discoveryPath});
        _tracker.startSyncPartialDiscovery();
    } else if (watcher && watcher->notificationsReliable() && fullDone && !fullDue) {
        qCInfo(lcFolder) << "Allowing local discovery to read from the database";
        _engine.setLocalDiscoveryOptions(SyncEngine::DatabaseAndFilesystem, _tracker.localDiscoveryPaths());
        _tracker.startSyncPartialDiscovery();
    } else {
        qCInfo(lcFolder) << "Forbidding local discovery to read from the database";
        _engine.setLocalDiscoveryOptions(SyncEngine::FilesystemOnly, {});
        _tracker.startSyncFullDiscovery();
    }

    _engine.setIgnoreHiddenFiles(_definition.ignoreHiddenFiles);
    _engine.setFilesystemPermissionsReliable(watcher && watcher->permissionsReliable());
    _folder.correctPlaceholderFiles();

    // Queued, so start returns and started is emitted before the engine begins to work.
    QMetaObject::invokeMethod(&_engine, &SyncEngine::startSync, Qt::QueuedConnection);
    emit started();
}

// The engine is really at work now, so the status moves on from the SyncPrepare that start had
// set.
void FolderSyncRun::slotEngineStarted()
{
    qCInfo(lcFolder) << "#### Propagation start ####################################################";
    _result.setStatus(SyncResult::SyncRunning);
    emit stateChanged();
}

// The message goes both into the result, where it later makes the run count as failed, and to the
// dispatcher for display. While errors are silenced it goes to neither, until the next start lifts
// the silence.
void FolderSyncRun::slotSyncError(const QString &message, ErrorCategory category)
{
    if (_silenceErrorsUntilNextSync)
        return;
    _result.appendErrorString(message);
    ProgressDispatcher::instance()->syncError(_definition.alias, message, category);
}

// Items without an instruction and pure metadata updates are left out of the result, the log and
// the dispatcher.
void FolderSyncRun::slotItemCompleted(const SyncFileItemPtr &item, ErrorCategory category)
{
    if (item->_instruction == InstructionNone || item->_instruction == InstructionUpdateMetadata)
        return;
    // While errors are silenced, a failing item is kept as a soft error without text. The item is
    // shared, so the change is seen by everyone holding it, and it has to happen before the
    // result, the log and the dispatcher receive it.
    if (_silenceErrorsUntilNextSync && item->_status != SyncFileItem::NoStatus
        && item->_status != SyncFileItem::Success) {
        item->_errorString.clear();
        item->_status = SyncFileItem::SoftError;
    }
    _result.processCompletedItem(item);
    _log->logItem(*item);
    ProgressDispatcher::instance()->itemCompleted(_definition.alias, item, category);
}

void FolderSyncRun::slotTransmissionProgress(const ProgressInfo &progress)
{
    emit progressInfo(progress);
    ProgressDispatcher::instance()->setProgressInfo(_definition.alias, progress);
}

void FolderSyncRun::slotAddErrorToGui(SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
    ErrorCategory category)
{
    ProgressDispatcher::instance()->addErrorToGui(_definition.alias, status, errorMessage, subject, category);
}

// The list holds all conflicts known for the folder, and those not new in this run are counted as
// old. With 5 paths, 2 new and 1 old conflict, the old count becomes 3. A list that is not longer
// than the known count changes nothing, so the numbers never go down here.
void FolderSyncRun::folderConflicts(const QString &folder, const QStringList &conflictPaths)
{
    if (folder != _definition.alias)
        return;
    const int known = _result.numNewConflictItems() + _result.numOldConflictItems();
    if (conflictPaths.size() > known)
        _result.setNumOldConflictItems(conflictPaths.size() - _result.numNewConflictItems());
}

// Settles the outcome of a run. The errors are examined and the user is told first, then the
// status is fixed, and only after that are the counters and timers that depend on it updated.
void FolderSyncRun::slotEngineFinished(bool success)
{
    qCInfo(lcFolder) << "Client version" << Theme::instance()->version() << " Qt" << qVersion() << " SSL "
                     << QSslSocket::sslLibraryVersionString();

    bool hasErrors = !_result.errorStrings().isEmpty();
    // The run ends as the engine reported it: a failed run never reads as one without problems.
    const bool engineFailed = !success && !_silenceErrorsUntilNextSync;
    // terminate leaves its mark in the status, which therefore has to be read before the final
    // status overwrites it.
    const bool terminated = _result.status() == SyncResult::SyncAbortRequested;
    // A failure that nothing else explains gets a message of its own. Cancelled and paused runs,
    // runs with errors and runs with files left out are excluded, as they already have a reason.
    if (engineFailed && !hasErrors && !_result.foundFilesNotSynced() && !terminated && !_definition.paused) {
        slotSyncError(QCoreApplication::translate("Kiv::Folder", "The sync did not finish."),
            ErrorCategory::GenericError);
        hasErrors = true;
    }
    if (hasErrors || engineFailed)
        qCWarning(lcFolder) << "SyncEngine finished with ERROR";
    else
        qCInfo(lcFolder) << "SyncEngine finished without problem.";

    _log->finish();
    showResultPopup();

    const SyncEngine::AnotherSyncNeeded anotherSyncNeeded = _engine.isAnotherSyncNeeded();

    // The first match wins: a cancelled run that also collected errors ends as Error, and files
    // left out outrank a pause. An engine failure cannot slip through to the last branch, because
    // the message added above has already turned an unexplained one into an error.
    if (hasErrors)
        _result.setStatus(_silenceErrorsUntilNextSync ? SyncResult::Success : SyncResult::Error);
    else if (_result.foundFilesNotSynced())
        _result.setStatus(SyncResult::Problem);
    else if (_definition.paused)
        _result.setStatus(SyncResult::Paused);
    else if (engineFailed && terminated)
        _result.setStatus(SyncResult::SyncAbortRequested); // "cancelled", not a success
    else
        _result.setStatus(SyncResult::Success);

    const SyncResult::Status status = _result.status();
    const bool ok = status == SyncResult::Success || status == SyncResult::Problem;
    // A cancelled run neither clears nor raises the count of failures, as it says nothing about
    // whether syncing works.
    if (ok) {
        _consecutiveFailingSyncs = 0;
    } else if (status != SyncResult::SyncAbortRequested) {
        ++_consecutiveFailingSyncs;
        qCInfo(lcFolder) << "the last" << _consecutiveFailingSyncs << "syncs failed";
    }

    // A run that walked every file counts as one, also when it left out files that wait after an error.
    if (ok && (success || _engine.lastRunOnlySkipped())
        && _engine.lastLocalDiscoveryStyle() == SyncEngine::FilesystemOnly)
        _timeSinceLastFullLocalDiscovery.start();

    emit stateChanged();

    // Queued, so the duration, the timer of the last sync and the follow-up counter below are up
    // to date when receivers of finished, and the ETag check after it, make use of them.
    QMetaObject::invokeMethod(this, &FolderSyncRun::emitFinished, Qt::QueuedConnection);

    _lastSyncDuration = _timeSinceLastSyncStart.elapsed();
    _timeSinceLastSyncDone.start();

    // Limits runs that keep asking for another one. The first three requests in a row are
    // scheduled, the fourth is not, and a run that asks for no immediate follow-up sets the
    // counter back to 0.
    if (anotherSyncNeeded == SyncEngine::ImmediateFollowUp) {
        ++_consecutiveFollowUpSyncs;
        qCInfo(lcFolder) << "another sync was requested by the finished sync, this has"
                         << "happened" << _consecutiveFollowUpSyncs << "times";
        if (_consecutiveFollowUpSyncs <= 3)
            _folder.startScheduleSelfTimer();
    } else {
        _consecutiveFollowUpSyncs = 0;
    }
}

// Hands out the result, releases the journal and checks the server once more if the run changed
// anything. The journal is closed only while the engine is idle, since another run may have begun
// by the time this queued call arrives.
void FolderSyncRun::emitFinished()
{
    emit finished(_result);

    // Most folders sit idle between runs: their journal's connection, its shared-memory map and page
    // cache go until something reads the journal again.
    if (!_engine.isSyncRunning())
        _journal.close();

    const SyncResult::Status status = _result.status();
    if ((status == SyncResult::Success || status == SyncResult::Problem)
        && (_result.numNewItems() > 0 || _result.numRemovedItems() > 0 || _result.numUpdatedItems() > 0
            || _result.numNewConflictItems() > 0 || _result.numRenamedItems() > 0)) {
        // If the root ETag now differs from the last one noted, etagRetrieved schedules another
        // run.
        runEtagJob();
    }
}

// Looks for remote changes without a full sync. Nothing is done while an earlier job is pending,
// the folder is paused, the account is offline or the folder has a setup error.
void FolderSyncRun::runEtagJob()
{
    qCInfo(lcFolder) << "Trying to check" << _folder.remoteFolderUrl().toString()
                     << "for changes via ETag check. (time since last sync:"
                     << (_timeSinceLastSyncDone.elapsed() / 1000) << "s)";

    if (_requestEtagJob) {
        qCInfo(lcFolder) << _folder.remoteFolderUrl().toString() << "has ETag job queued, not trying to sync";
        return;
    }
    if (_definition.paused || !_accountState->isConnected() || _result.status() == SyncResult::SetupError) {
        qCInfo(lcFolder) << "Not syncing.  :" << _folder.remoteFolderUrl().toString() << _definition.paused
                         << AccountState::stateString(_accountState->state());
        return;
    }

    // Where the root ETag does not reflect changes further down, asking for it would miss them, so
    // a whole sync is scheduled once the poll interval has passed. With an interval of 30,000 ms
    // this happens at 30,000 ms after the last sync; before that the ETag is still requested.
    const qint64 pollInterval = _folder.remotePollInterval().count();
    if (!_engine.remoteRootEtagShowsChanges() && _timeSinceLastSyncDone.isValid()
        && _timeSinceLastSyncDone.elapsed() >= pollInterval) {
        // A poll: only a full listing sees remote changes on this server.
        qCInfo(lcFolder) << "The ETag of" << _folder.remoteFolderUrl().toString()
                         << "does not show changes below it; scheduling a sync that lists the folder";
        _folder.slotScheduleThisFolder();
        return;
    }

    auto *job = new RequestEtagJob(_accountState->account(), _definition.targetPath, this);
    _requestEtagJob = job;
    job->setTimeout(etagJobTimeoutMs);
    connect(job, &RequestEtagJob::etagRetrieved, this, &FolderSyncRun::etagRetrieved);
    // The signal is connected before the job is handed over, so the answer cannot be missed. The
    // job is not started here; the folder decides when it runs.
    _folder.queueEtagJob(job);
}

void FolderSyncRun::etagRetrieved(const QByteArray &etag, const QDateTime &time)
{
    // A server that answers is reachable again: syncing may go on.
    _folder.serverReachable();
    if (_lastEtag != etag) {
        qCInfo(lcFolder) << "Compare etag with previous etag: last:" << _lastEtag << ", received:" << etag
                         << "-> CHANGED";
        // Noted when the sync is scheduled, not when it ends, so the same answer arriving again
        // does not schedule a second run.
        _lastEtag = etag;
        _folder.slotScheduleThisFolder();
    }
    _accountState->setLastSuccessfulEtagRequest(time);
}

// The running sync is already working from this state of the server, so the ETag is noted without
// scheduling anything. The next check then compares against what this run saw.
void FolderSyncRun::etagRetrievedFromSyncEngine(const QByteArray &etag, const QDateTime &time)
{
    qCInfo(lcFolder) << "Root etag from during sync:" << etag;
    _accountState->setLastSuccessfulEtagRequest(time);
    _lastEtag = etag;
}

// Does nothing when the engine is idle. The status may be set after abort because the engine's
// finished signal arrives queued, so slotEngineFinished finds SyncAbortRequested and can tell a
// cancelled run from a failed one.
void FolderSyncRun::terminate()
{
    qCInfo(lcFolder) << "folder " << _definition.alias << " Terminating!";
    if (_engine.isSyncRunning()) {
        _engine.abort();
        _result.setStatus(SyncResult::SyncAbortRequested);
    }
}

// Posts at most two messages: one for new conflicts, and one for files kept back that the user has
// not been told of yet. The remembered set is brought up to date on the way.
void FolderSyncRun::showResultPopup()
{
    if (const SyncFileItemPtr conflict = _result.firstNewConflictItem())
        postActivityMessage(conflict->destination(), ActivityKind::Conflict, _result.numNewConflictItems());

    // Every run meets a file the server refuses again; say so when it first happens, not on every run,
    // nor again after a restart.
    if (!_reportedErrorItemsLoaded)
        loadReportedErrorItems();
    QSet<qint64> keptBack;
    SyncFileItemPtr firstNew;
    int newCount = 0;
    const QList<SyncFileItemPtr> errorItems = _result.errorItems();
    for (const SyncFileItemPtr &item : errorItems) {
        // A file waiting out its retry is told with a countdown: its cause is the error it waits for.
        QString cause = item->_errorString;
        // The countdown text would differ from run to run and make the file look new each time, so
        // the key is built from the stored error, which stays the same while the file waits.
        if (item->_status == SyncFileItem::BlacklistedError) {
            const SyncJournalErrorBlacklistRecord entry = _journal.errorBlacklistEntry(item->_file);
            if (entry.isValid())
                cause = entry._errorString;
        }
        // The key covers both the file and its cause, so a file that fails for a different reason
        // is reported again.
        const qint64 key = reportedErrorKey(item->destination() + QLatin1Char('\n') + cause);
        keptBack.insert(key);
        if (_reportedErrorItems.contains(key))
            continue;
        ++newCount;
        if (!firstNew)
            firstNew = item;
    }
    // Only a run that looked at every local file can tell that one is no longer kept back.
    QSet<qint64> reported = _reportedErrorItems;
    // With A and B remembered and B and C kept back now, C is new in either case. A full discovery
    // leaves B and C, so A is reported again if it fails later; a partial one leaves A, B and C.
    if (_engine.lastLocalDiscoveryStyle() == SyncEngine::FilesystemOnly)
        reported = keptBack;
    else
        reported.unite(keptBack);
    // The journal is written only when the set has changed, which spares the write in runs that
    // repeat the same failures.
    if (reported != _reportedErrorItems) {
        _reportedErrorItems = reported;
        saveReportedErrorItems();
    }
    if (firstNew)
        postActivityMessage(firstNew->destination(), ActivityKind::Error, newCount, firstNew->_errorString);
    qCInfo(lcFolder) << "Folder" << _result.folder() << "sync result: " << _result.status();
}

namespace {

// The kept-back files the user was told of, kept in the journal as a count and one stable hash each.
const QString reportedErrorCountKey = QStringLiteral("reportedSyncErrors");

QString reportedErrorEntryKey(int index)
{
    return QStringLiteral("reportedSyncError/%1").arg(index);
}

} // namespace

// Uses the first eight bytes of a SHA-256 digest. The keys are compared after a restart, so they
// must not come from qHash, whose seed differs between processes by default. A change in how the
// key is formed would make files already reported count as new.
qint64 FolderSyncRun::reportedErrorKey(const QString &fileAndReason)
{
    const QByteArray digest = QCryptographicHash::hash(fileAndReason.toUtf8(), QCryptographicHash::Sha256);
    qint64 key = 0;
    std::memcpy(&key, digest.constData(), sizeof key);
    return key;
}

// Called once, when the first result is shown. A journal without a stored count reads as 0 and
// leaves the set empty.
void FolderSyncRun::loadReportedErrorItems()
{
    _reportedErrorItemsLoaded = true;
    const qint64 count = _journal.keyValueStoreGetInt(reportedErrorCountKey, 0);
    for (int index = 0; index < count; ++index)
        _reportedErrorItems.insert(_journal.keyValueStoreGetInt(reportedErrorEntryKey(index), 0));
}

// Overwrites the entries from index 0, removes those left over from a longer list and stores the
// count last. Going from 5 keys to 3 writes 0 to 2, deletes 3 and 4 and stores 3. The old count
// has to be read before it is replaced, as it tells how far to delete.
void FolderSyncRun::saveReportedErrorItems()
{
    const qint64 previousCount = _journal.keyValueStoreGetInt(reportedErrorCountKey, 0);
    int index = 0;
    for (const qint64 key : std::as_const(_reportedErrorItems))
        _journal.setKeyValueStoreEntry(reportedErrorEntryKey(index++), key);
    for (qint64 stale = index; stale < previousCount; ++stale)
        _journal.keyValueStoreDelete(reportedErrorEntryKey(static_cast<int>(stale)));
    _journal.setKeyValueStoreEntry(reportedErrorCountKey, index);
}

// Names one file and adds the number of others: a count of 3 gives the file "and 2 other file(s)".
// A count of 0 or less posts nothing. The texts are looked up in the context Kiv::Folder, which
// has to stay the same for translations to be found.
void FolderSyncRun::postActivityMessage(const QString &file, ActivityKind kind, int count, const QString &reason)
{
    if (count <= 0)
        return;
    const QString shown = QDir::toNativeSeparators(file);
    QString text;
    if (kind == ActivityKind::Error && !reason.isEmpty()) {
        // Both values go into a single arg call, so a "%2" inside a file name is not mistaken for
        // the placeholder of the reason.
        text = count == 1 ? QCoreApplication::translate("Kiv::Folder", "%1 could not be synced: %2").arg(shown, reason)
                          : QCoreApplication::translate("Kiv::Folder",
                              "%1 and %n other file(s) could not be synced (%1: %2).", "", count - 1)
                                .arg(shown, reason);
    } else if (kind == ActivityKind::Error) {
        text = count == 1
            ? QCoreApplication::translate("Kiv::Folder",
                "%1 could not be synced due to an error. See the log for details.")
                  .arg(shown)
            : QCoreApplication::translate("Kiv::Folder",
                "%1 and %n other file(s) could not be synced due to errors. See the log for details.", "", count - 1)
                  .arg(shown);
    } else {
        text = count == 1
            ? QCoreApplication::translate("Kiv::Folder", "%1 has a sync conflict. Please check the conflict file!")
                  .arg(shown)
            : QCoreApplication::translate("Kiv::Folder", "%1 has and %n other file(s) have sync conflicts.", "",
                count - 1)
                  .arg(shown);
    }
    Logger::instance()->postGuiLog(QCoreApplication::translate("Kiv::Folder", "Sync Activity"), text);
}

} // namespace Kiv
