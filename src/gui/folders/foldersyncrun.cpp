// A folder's sync runs: starting one, following the engine through it, the result at its end and the
// remote ETag checks that ask for the next; what the user is told of a run and the journal's leftovers.
#include "folders/folder.h"

#include "config/configfile.h"
#include "config/logger.h"
#include "config/theme.h"
#include "engine/localdiscoverytracker.h"
#include "engine/syncoptions.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "folders/folderlocalchanges.h"
#include "folders/folderuidelegate.h"
#include "folders/folderwatcher.h"
#include "folders/syncrunfilelog.h"
#include "network/requestetagjob.h"
#include "sync/syncengine.h"
#include "utility.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLoggingCategory>
#include <QSslSocket>
#include <QUrl>

#include <cstring>

Q_DECLARE_LOGGING_CATEGORY(lcFolder)

namespace Kiv {

// ---- Folder: sync run -----------------------------------------------------------------------------

QUrl Folder::remoteFolderUrl() const
{
    const AccountPtr account = _accountState->account();
    return Utility::concatUrlPath(account ? account->davUrl() : QUrl(), remotePath());
}

QString Folder::localFilePath(const QString &relativePath) const
{
    if (relativePath.size() > 1 && relativePath.at(1) == QLatin1Char(':'))
        return _canonicalLocalPath + relativePath;
    return QDir(_canonicalLocalPath).filePath(relativePath);
}

qint64 Folder::fullLocalDiscoveryInterval()
{
    static const qint64 interval = [] {
        const QByteArray env = qgetenv("FENWOLD_FULL_LOCAL_DISCOVERY_INTERVAL");
        if (!env.isEmpty())
            return env.toLongLong(); // a text that is no number reads as 0
        return ConfigFile().fullLocalDiscoveryInterval();
    }();
    return interval;
}

void Folder::startSync(const QStringList &pathList)
{
    Q_UNUSED(pathList)
    _silenceErrorsUntilNextSync = false;

    const SyncEngine::SingleItemDiscoveryOptions singleItem = _syncEngine->singleItemDiscoveryOptions();
    if (singleItem.discoveryDirItem && !singleItem.discoveryDirItem->isDirectory())
        qCCritical(lcFolder) << "startSync only accepts directory SyncFileItem, not a file.";

    if (isSyncingOrHydrating()) {
        qCCritical(lcFolder) << "ERROR tarrow is still running and new sync requested.";
        return;
    }

    // Each run reports only its own outcome: errors, skipped files and conflict counts of an
    // earlier run must not carry over into this one.
    resetSyncResult();
    _timeSinceLastSyncStart.start();
    _syncResult.setStatus(SyncResult::SyncPrepare);
    emit syncStateChange();
    qCInfo(lcFolder) << "*** Start syncing " << remoteFolderUrl().toString() << " -" << Theme::instance()->appName()
                     << "client version" << Theme::instance()->version();

    _fileLog->start(_canonicalLocalPath);

    if (!_syncEngine->excludedFiles().reloadExcludeFiles()) {
        slotSyncError(tr("Could not read system exclude file"), ErrorCategory::GenericError);
        QMetaObject::invokeMethod(
            this, [this] { slotSyncFinished(false); }, Qt::QueuedConnection);
        return;
    }

    applyNetworkLimits();
    _syncEngine->setSyncOptions(makeSyncOptions());

    const FolderWatcher *watcher = _localChanges->watcher();
    const qint64 interval = fullLocalDiscoveryInterval();
    const bool fullDone = _timeSinceLastFullLocalDiscovery.isValid();
    const bool fullDue = interval >= 0 && fullDone && _timeSinceLastFullLocalDiscovery.elapsed() > interval;
    if (singleItem.isValid() && singleItem.discoveryPath != QLatin1String("/")) {
        qCInfo(lcFolder) << "Going to sync just one file";
        _syncEngine->setLocalDiscoveryOptions(SyncEngine::DatabaseAndFilesystem, {singleItem.discoveryPath});
        _localDiscoveryTracker->startSyncPartialDiscovery();
    } else if (watcher && watcher->notificationsReliable() && fullDone && !fullDue) {
        qCInfo(lcFolder) << "Allowing local discovery to read from the database";
        _syncEngine->setLocalDiscoveryOptions(SyncEngine::DatabaseAndFilesystem,
            _localDiscoveryTracker->localDiscoveryPaths());
        _localDiscoveryTracker->startSyncPartialDiscovery();
    } else {
        qCInfo(lcFolder) << "Forbidding local discovery to read from the database";
        _syncEngine->setLocalDiscoveryOptions(SyncEngine::FilesystemOnly, {});
        _localDiscoveryTracker->startSyncFullDiscovery();
    }

    _syncEngine->setIgnoreHiddenFiles(_definition.ignoreHiddenFiles);
    _syncEngine->setFilesystemPermissionsReliable(watcher && watcher->permissionsReliable());
    correctPlaceholderFiles();

    QMetaObject::invokeMethod(_syncEngine.get(), &SyncEngine::startSync, Qt::QueuedConnection);
    emit syncStarted();
}

void Folder::slotSyncStarted()
{
    qCInfo(lcFolder) << "#### Propagation start ####################################################";
    _syncResult.setStatus(SyncResult::SyncRunning);
    emit syncStateChange();
}

void Folder::slotSyncError(const QString &message, ErrorCategory category)
{
    if (_silenceErrorsUntilNextSync)
        return;
    _syncResult.appendErrorString(message);
    ProgressDispatcher::instance()->syncError(_definition.alias, message, category);
}

void Folder::slotItemCompleted(const SyncFileItemPtr &item, ErrorCategory category)
{
    if (item->_instruction == InstructionNone || item->_instruction == InstructionUpdateMetadata)
        return;
    if (_silenceErrorsUntilNextSync && item->_status != SyncFileItem::NoStatus
        && item->_status != SyncFileItem::Success) {
        item->_errorString.clear();
        item->_status = SyncFileItem::SoftError;
    }
    _syncResult.processCompletedItem(item);
    _fileLog->logItem(*item);
    ProgressDispatcher::instance()->itemCompleted(_definition.alias, item, category);
}

void Folder::slotTransmissionProgress(const ProgressInfo &progress)
{
    emit progressInfo(progress);
    ProgressDispatcher::instance()->setProgressInfo(_definition.alias, progress);
}

void Folder::slotAddErrorToGui(SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
    ErrorCategory category)
{
    ProgressDispatcher::instance()->addErrorToGui(_definition.alias, status, errorMessage, subject, category);
}

void Folder::slotLogPropagationStart()
{
    _fileLog->logLap(QStringLiteral("Propagation starts"));
}

void Folder::slotFolderConflicts(const QString &folder, const QStringList &conflictPaths)
{
    if (folder != _definition.alias)
        return;
    const int known = _syncResult.numNewConflictItems() + _syncResult.numOldConflictItems();
    if (conflictPaths.size() > known)
        _syncResult.setNumOldConflictItems(conflictPaths.size() - _syncResult.numNewConflictItems());
}

void Folder::slotSyncFinished(bool success)
{
    qCInfo(lcFolder) << "Client version" << Theme::instance()->version() << " Qt" << qVersion() << " SSL "
                     << QSslSocket::sslLibraryVersionString();

    bool hasErrors = !_syncResult.errorStrings().isEmpty();
    // The run ends as the engine reported it: a failed run never reads as one without problems.
    const bool engineFailed = !success && !_silenceErrorsUntilNextSync;
    const bool terminated = _syncResult.status() == SyncResult::SyncAbortRequested;
    if (engineFailed && !hasErrors && !_syncResult.foundFilesNotSynced() && !terminated && !_definition.paused) {
        slotSyncError(tr("The sync did not finish."), ErrorCategory::GenericError);
        hasErrors = true;
    }
    if (hasErrors || engineFailed)
        qCWarning(lcFolder) << "SyncEngine finished with ERROR";
    else
        qCInfo(lcFolder) << "SyncEngine finished without problem.";

    _fileLog->finish();
    showSyncResultPopup();

    const SyncEngine::AnotherSyncNeeded anotherSyncNeeded = _syncEngine->isAnotherSyncNeeded();

    if (hasErrors)
        _syncResult.setStatus(_silenceErrorsUntilNextSync ? SyncResult::Success : SyncResult::Error);
    else if (_syncResult.foundFilesNotSynced())
        _syncResult.setStatus(SyncResult::Problem);
    else if (_definition.paused)
        _syncResult.setStatus(SyncResult::Paused);
    else if (engineFailed && terminated)
        _syncResult.setStatus(SyncResult::SyncAbortRequested); // "cancelled", not a success
    else
        _syncResult.setStatus(SyncResult::Success);

    const SyncResult::Status status = _syncResult.status();
    const bool ok = status == SyncResult::Success || status == SyncResult::Problem;
    if (ok) {
        _consecutiveFailingSyncs = 0;
    } else if (status != SyncResult::SyncAbortRequested) {
        ++_consecutiveFailingSyncs;
        qCInfo(lcFolder) << "the last" << _consecutiveFailingSyncs << "syncs failed";
    }

    if (ok && success && _syncEngine->lastLocalDiscoveryStyle() == SyncEngine::FilesystemOnly)
        _timeSinceLastFullLocalDiscovery.start();

    emit syncStateChange();

    QTimer::singleShot(syncFinishedDelay, this, &Folder::slotEmitFinishedDelayed);

    _lastSyncDuration = _timeSinceLastSyncStart.elapsed();
    _timeSinceLastSyncDone.start();

    if (anotherSyncNeeded == SyncEngine::ImmediateFollowUp) {
        ++_consecutiveFollowUpSyncs;
        qCInfo(lcFolder) << "another sync was requested by the finished sync, this has"
                         << "happened" << _consecutiveFollowUpSyncs << "times";
        if (_consecutiveFollowUpSyncs <= 3)
            startScheduleSelfTimer();
    } else {
        _consecutiveFollowUpSyncs = 0;
    }
}

void Folder::slotEmitFinishedDelayed()
{
    emit syncFinished(_syncResult);

    // Most folders sit idle between runs: their journal's connection, its shared-memory map and page
    // cache go until something reads the journal again.
    if (!_syncEngine->isSyncRunning())
        _journal.close();

    const SyncResult::Status status = _syncResult.status();
    if ((status == SyncResult::Success || status == SyncResult::Problem)
        && (_syncResult.numNewItems() > 0 || _syncResult.numRemovedItems() > 0 || _syncResult.numUpdatedItems() > 0
            || _syncResult.numNewConflictItems() > 0 || _syncResult.numRenamedItems() > 0)) {
        slotRunEtagJob();
    }
}

void Folder::slotRunEtagJob()
{
    qCInfo(lcFolder) << "Trying to check" << remoteFolderUrl().toString()
                     << "for changes via ETag check. (time since last sync:"
                     << (_timeSinceLastSyncDone.elapsed() / 1000) << "s)";

    if (_requestEtagJob) {
        qCInfo(lcFolder) << remoteFolderUrl().toString() << "has ETag job queued, not trying to sync";
        return;
    }
    if (_definition.paused || !_accountState->isConnected() || _syncResult.status() == SyncResult::SetupError) {
        qCInfo(lcFolder) << "Not syncing.  :" << remoteFolderUrl().toString() << _definition.paused
                         << AccountState::stateString(_accountState->state());
        return;
    }

    const qint64 pollInterval = _manager ? qint64(_manager->remotePollInterval().count())
                                         : ConfigFile().remotePollInterval();
    if (!_syncEngine->remoteRootEtagShowsChanges() && _timeSinceLastSyncDone.isValid()
        && _timeSinceLastSyncDone.elapsed() >= pollInterval) {
        // A poll: only a full listing sees remote changes on this server.
        qCInfo(lcFolder) << "The ETag of" << remoteFolderUrl().toString()
                         << "does not show changes below it; scheduling a sync that lists the folder";
        slotScheduleThisFolder();
        return;
    }

    auto *job = new RequestEtagJob(_accountState->account(), remotePath(), this);
    _requestEtagJob = job;
    job->setTimeout(etagJobTimeoutMs);
    connect(job, &RequestEtagJob::etagRetrieved, this, &Folder::etagRetrieved);
    // The manager runs one ETag request at a time across all folders.
    if (_manager)
        _manager->slotScheduleETagJob(alias(), job);
    else
        job->start();
}

RequestEtagJob *Folder::etagJob() const
{
    return _requestEtagJob;
}

void Folder::etagRetrieved(const QByteArray &etag, const QDateTime &time)
{
    // A server that answers is reachable again: syncing may go on.
    if (_manager)
        _manager->setSyncEnabled(true);
    if (_lastEtag != etag) {
        qCInfo(lcFolder) << "Compare etag with previous etag: last:" << _lastEtag << ", received:" << etag
                         << "-> CHANGED";
        _lastEtag = etag;
        slotScheduleThisFolder();
    }
    _accountState->setLastSuccessfulEtagRequest(time);
}

void Folder::etagRetrievedFromSyncEngine(const QByteArray &etag, const QDateTime &time)
{
    qCInfo(lcFolder) << "Root etag from during sync:" << etag;
    _accountState->setLastSuccessfulEtagRequest(time);
    _lastEtag = etag;
}

void Folder::slotTerminateSync()
{
    qCInfo(lcFolder) << "folder " << _definition.alias << " Terminating!";
    if (_syncEngine->isSyncRunning()) {
        _syncEngine->abort();
        _syncResult.setStatus(SyncResult::SyncAbortRequested);
    }
}

void Folder::slotScheduleThisFolder()
{
    if (_manager)
        _manager->scheduleFolder(this);
}

void Folder::startScheduleSelfTimer()
{
    if (_scheduleSelfTimer.isActive())
        return;
    // The engine's minimum file age may have changed since the folder was made.
    _scheduleSelfTimer.setInterval(static_cast<int>(SyncEngine::minimumFileAgeForUpload()));
    _scheduleSelfTimer.start();
}

void Folder::slotNextSyncFullLocalDiscovery()
{
    _timeSinceLastFullLocalDiscovery.invalidate();
}

void Folder::schedulePathForLocalDiscovery(const QString &relativePath)
{
    _localDiscoveryTracker->addTouchedPath(relativePath);
}

// ---- Folder: messages to the user -----------------------------------------------------------------

void Folder::showSyncResultPopup()
{
    if (const SyncFileItemPtr conflict = _syncResult.firstNewConflictItem())
        postSyncActivityMessage(conflict->destination(), SyncActivityKind::Conflict, _syncResult.numNewConflictItems());

    // Every run meets a file the server refuses again; say so when it first happens, not on every run,
    // nor again after a restart.
    if (!_reportedErrorItemsLoaded)
        loadReportedErrorItems();
    QSet<qint64> keptBack;
    SyncFileItemPtr firstNew;
    int newCount = 0;
    const QList<SyncFileItemPtr> errorItems = _syncResult.errorItems();
    for (const SyncFileItemPtr &item : errorItems) {
        const qint64 key = reportedErrorKey(item->destination() + QLatin1Char('\n') + item->_errorString);
        keptBack.insert(key);
        if (_reportedErrorItems.contains(key))
            continue;
        ++newCount;
        if (!firstNew)
            firstNew = item;
    }
    // Only a run that looked at every local file can tell that one is no longer kept back.
    QSet<qint64> reported = _reportedErrorItems;
    if (_syncEngine->lastLocalDiscoveryStyle() == SyncEngine::FilesystemOnly)
        reported = keptBack;
    else
        reported.unite(keptBack);
    if (reported != _reportedErrorItems) {
        _reportedErrorItems = reported;
        saveReportedErrorItems();
    }
    if (firstNew)
        postSyncActivityMessage(firstNew->destination(), SyncActivityKind::Error, newCount, firstNew->_errorString);
    qCInfo(lcFolder) << "Folder" << _syncResult.folder() << "sync result: " << _syncResult.status();
}

namespace {

// The kept-back files the user was told of, kept in the journal as a count and one stable hash each.
const QString reportedErrorCountKey = QStringLiteral("reportedSyncErrors");

QString reportedErrorEntryKey(int index)
{
    return QStringLiteral("reportedSyncError/%1").arg(index);
}

} // namespace

qint64 Folder::reportedErrorKey(const QString &fileAndReason)
{
    const QByteArray digest = QCryptographicHash::hash(fileAndReason.toUtf8(), QCryptographicHash::Sha256);
    qint64 key = 0;
    std::memcpy(&key, digest.constData(), sizeof key);
    return key;
}

void Folder::loadReportedErrorItems()
{
    _reportedErrorItemsLoaded = true;
    const qint64 count = _journal.keyValueStoreGetInt(reportedErrorCountKey, 0);
    for (int index = 0; index < count; ++index)
        _reportedErrorItems.insert(_journal.keyValueStoreGetInt(reportedErrorEntryKey(index), 0));
}

void Folder::saveReportedErrorItems()
{
    const qint64 previousCount = _journal.keyValueStoreGetInt(reportedErrorCountKey, 0);
    int index = 0;
    for (const qint64 key : std::as_const(_reportedErrorItems))
        _journal.setKeyValueStoreEntry(reportedErrorEntryKey(index++), key);
    for (qint64 stale = index; stale < previousCount; ++stale)
        _journal.keyValueStoreDelete(reportedErrorEntryKey(static_cast<int>(stale)));
    _journal.setKeyValueStoreEntry(reportedErrorCountKey, index);
}

void Folder::postSyncActivityMessage(const QString &file, SyncActivityKind kind, int count, const QString &reason)
{
    if (count <= 0)
        return;
    const QString shown = QDir::toNativeSeparators(file);
    QString text;
    if (kind == SyncActivityKind::Error && !reason.isEmpty()) {
        text = count == 1
            ? tr("%1 could not be synced: %2").arg(shown, reason)
            : tr("%1 and %n other file(s) could not be synced (%1: %2).", "", count - 1).arg(shown, reason);
    } else if (kind == SyncActivityKind::Error) {
        text = count == 1
            ? tr("%1 could not be synced due to an error. See the log for details.").arg(shown)
            : tr("%1 and %n other file(s) could not be synced due to errors. See the log for details.", "", count - 1)
                  .arg(shown);
    } else {
        text = count == 1 ? tr("%1 has a sync conflict. Please check the conflict file!").arg(shown)
                          : tr("%1 has and %n other file(s) have sync conflicts.", "", count - 1).arg(shown);
    }
    Logger::instance()->postGuiLog(tr("Sync Activity"), text);
}

void Folder::slotAboutToRemoveAllFiles(SyncFileItem::Direction direction, std::function<void(bool)> callback)
{
    const bool oldPaused = isSyncPaused();
    setSyncPaused(true);

    QPointer<Folder> self(this);
    auto answer = [self, oldPaused, callback](bool restore) {
        if (!self)
            return;
        callback(restore);
        // The pause goes first: the manager does not queue a paused folder.
        self->setSyncPaused(oldPaused);
        if (restore) {
            FileSystem::setFolderMinimumPermissions(self->_canonicalLocalPath);
            self->_journal.clearFileTable();
            self->_lastEtag.clear();
            self->slotScheduleThisFolder();
        }
    };
    if (FolderUiDelegate *ui = _manager ? _manager->uiDelegate() : nullptr) {
        ui->askRemoveAllFiles(this, direction, answer);
        return;
    }
    // Nobody to ask: what is left on the other side is kept, and brought back.
    qCWarning(lcFolder) << "No window side to ask about removing all files of" << _definition.alias
                        << "; restoring them";
    answer(true);
}

void Folder::acceptCaseClashConflictFileName(const QString &relativePath)
{
    qCInfo(lcFolder) << "going to delete case clash conflict record" << relativePath;
    _journal.deleteCaseClashConflictByPathRecord(relativePath);
    qCInfo(lcFolder) << "going to delete" << _canonicalLocalPath + relativePath;
    FileSystem::remove(_canonicalLocalPath + relativePath);
}

void Folder::addAcceptedInvalidFileName(const QString &relativePath)
{
    _syncEngine->addAcceptedInvalidFileName(relativePath);
}

int Folder::slotDiscardDownloadProgress()
{
    const QVector<SyncJournalDb::DownloadInfo> infos = _journal.getAndDeleteStaleDownloadInfos({});
    for (const auto &info : infos) {
        const QString tmpFile = QDir(_definition.localPath).filePath(info._tmpfile);
        qCInfo(lcFolder) << "Deleting temporary file: " << tmpFile;
        // Never a path the journal names outside the folder.
        if (!info._tmpfile.isEmpty() && QDir::cleanPath(tmpFile).startsWith(cleanLocalPath()))
            FileSystem::remove(tmpFile);
    }
    return infos.size();
}

int Folder::slotWipeErrorBlacklist()
{
    return _journal.wipeErrorBlacklist();
}

int Folder::downloadInfoCount()
{
    return _journal.downloadInfoCount();
}

int Folder::errorBlackListEntryCount()
{
    return _journal.errorBlackListEntryCount();
}

} // namespace Kiv
