#include "sync/syncengine.h"

#include "config/configfile.h"
#include "engine/discoveryphase.h"
#include "engine/reconciler.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "network/bandwidththrottle.h"
#include "network/deletejob.h"
#include "propagation/e2eefolders.h"
#include "propagation/propagateupload.h"
#include "propagation/propagator.h"
#include "propagation/syncjobfactory.h"
#include "sync/syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStorageInfo>
#include <QTimer>

#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcEngine, "corvane.sync.engine", QtInfoMsg)

namespace Kiv {

namespace {
qint64 s_minimumFileAgeForUpload = 2000;
#ifdef __GLIBC__
/// Memory goes back to the system when this much heap was let go of since that last happened: giving back
/// less, or again what went back already, costs more processor time than it saves.
constexpr size_t trimThreshold = 1 << 20;
/// The most heap in use seen at the runs' milestones since memory last went back (of all engines).
size_t s_heapInUseHighWater = 0;

size_t heapInUse()
{
    const size_t inUse = ::mallinfo2().uordblks;
    s_heapInUseHighWater = qMax(s_heapInUseHighWater, inUse);
    return inUse;
}
#endif

/// Hands the heap let go of since memory last went back to the system, when that is enough (all engines
/// share the count): else an idle program keeps the size of its largest run.
void giveBackFreedMemory()
{
#ifdef __GLIBC__
    const size_t inUse = heapInUse();
    if (s_heapInUseHighWater - inUse >= trimThreshold) {
        ::malloc_trim(0);
        s_heapInUseHighWater = inUse;
    }
#endif
}

/// How long after its run a write of the engine still explains a watcher notification.
qint64 s_touchedFileMemoryMs = 15000;
/// Less room than this where the journal lies is a full disk: it cannot add its pages and logs.
constexpr qint64 localDiskFullBytes = 1024 * 1024;

bool isAtOrBelow(const QString &path, const QString &folder)
{
    return folder.isEmpty() || path == folder
        || (path.startsWith(folder) && path.at(folder.size()) == QLatin1Char('/'));
}

ErrorCategory categoryOf(const SyncFileItem &item)
{
    if (item._status == SyncFileItem::NormalError || item._status == SyncFileItem::FatalError) {
        if (item._httpErrorCode == 507)
            return ErrorCategory::InsufficientRemoteStorage;
        if (item._httpErrorCode == 0)
            return ErrorCategory::NetworkError;
        return ErrorCategory::GenericError;
    }
    return ErrorCategory::NoError;
}
} // namespace

SyncEngine::SyncEngine(const AccountPtr &account, const QString &localPath, const SyncOptions &options,
    const QString &remotePath, SyncJournalDb *journal, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _localPath(localPath.endsWith(QLatin1Char('/')) ? localPath : localPath + QLatin1Char('/'))
    , _remotePath(remotePath)
    , _journal(journal)
    , _syncOptions(options)
    , _excludedFiles(std::make_unique<ExcludedFiles>(_localPath))
{
    if (!_remotePath.startsWith(QLatin1Char('/')))
        _remotePath.prepend(QLatin1Char('/'));
    if (!_remotePath.endsWith(QLatin1Char('/')))
        _remotePath += QLatin1Char('/');
    qRegisterMetaType<SyncFileItemPtr>();
    qRegisterMetaType<ErrorCategory>();
    qRegisterMetaType<ProgressInfo>();
    // The folder watcher's probe files in the folder root must never sync, whatever the lists say
    // and also when hidden files are synced.
    _excludedFiles->addManualExclude(QStringLiteral("/.corvanesync.log"));
    _excludedFiles->addManualExclude(QStringLiteral("/.corvanepermissions.log"));
    _excludedFiles->reloadExcludeFiles();
    _syncFileStatusTracker = new SyncFileStatusTracker(
        _localPath, _journal,
        [this](const QString &relativePath, bool isDirectory) {
            return _excludedFiles->excludeType(relativePath, isDirectory, _ignoreHiddenFiles)
                != ExcludedFiles::NotExcluded;
        },
        this);
    connect(this, &SyncEngine::aboutToPropagate, _syncFileStatusTracker, &SyncFileStatusTracker::slotAboutToPropagate);
    connect(this, &SyncEngine::itemCompleted, _syncFileStatusTracker, &SyncFileStatusTracker::slotItemCompleted);
    connect(this, &SyncEngine::finished, _syncFileStatusTracker, &SyncFileStatusTracker::slotSyncFinished);
    _uploadThrottle = new BandwidthThrottle(this);
    _downloadThrottle = new BandwidthThrottle(this);
}

SyncEngine::~SyncEngine()
{
    delete _discovery;
    delete _propagator;
}

qint64 SyncEngine::minimumFileAgeForUpload()
{
    return s_minimumFileAgeForUpload;
}

void SyncEngine::setMinimumFileAgeForUpload(qint64 milliseconds)
{
    s_minimumFileAgeForUpload = milliseconds;
}

void SyncEngine::setTouchedFileMemory(qint64 milliseconds)
{
    s_touchedFileMemoryMs = milliseconds;
}

void SyncEngine::setLocalDiscoveryOptions(LocalDiscoveryStyle style, std::set<QString> paths)
{
    _localDiscoveryStyle = style;
    _localDiscoveryPaths = std::move(paths);
}

bool SyncEngine::shouldDiscoverLocally(const QString &path) const
{
    if (_localDiscoveryStyle == FilesystemOnly)
        return true;
    for (const QString &given : _localDiscoveryPaths) {
        if (isAtOrBelow(path, given) || isAtOrBelow(given, path))
            return true;
    }
    return false;
}

void SyncEngine::setNetworkLimits(int upload, int download)
{
    _uploadLimit = upload;
    _downloadLimit = download;
    _uploadThrottle->setLimit(upload);
    _downloadThrottle->setLimit(download);
}

bool SyncEngine::wasFileTouched(const QString &absolutePath, bool *settled) const
{
    if (settled)
        *settled = false;
    if (absolutePath.startsWith(_localPath) && Propagator::isTemporaryFileName(absolutePath)) {
        if (settled)
            *settled = true;
        return true;
    }
    const auto it = _touchedFiles.constFind(touchedKey(absolutePath));
    // While its run lasts a write explains any notification, however late it is heard of.
    if (it == _touchedFiles.constEnd()
        || (!_syncRunning && touchedFileExpired(*it, QDateTime::currentMSecsSinceEpoch())))
        return false;
    if (!it->stamped)
        return true;
    // A user's change soon after the engine's write is no write of the engine's.
    const bool same = it->sameAsOnDisk(absolutePath);
    if (settled)
        *settled = same;
    return same;
}

bool SyncEngine::TouchedFile::sameAsOnDisk(const QString &absolutePath) const
{
    struct stat st { };
    if (::lstat(QFile::encodeName(absolutePath).constData(), &st) != 0)
        return !written.exists;
    const WrittenStamp now = WrittenStamp::of(st);
    // A folder's size and time change with every entry made in it, the engine's own downloads among them.
    if (directory)
        return S_ISDIR(st.st_mode) && written.inode == now.inode;
    return written.exists && written.size == now.size && written.inode == now.inode && written.mtimeNs == now.mtimeNs;
}

bool SyncEngine::touchedFileExpired(const TouchedFile &touched, qint64 now) const
{
    return now - qMax(touched.when, _touchedFilesRunEndMs) >= s_touchedFileMemoryMs;
}

void SyncEngine::pruneTouchedFiles()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = _touchedFiles.begin(); it != _touchedFiles.end();) {
        if (touchedFileExpired(*it, now))
            it = _touchedFiles.erase(it);
        else
            ++it;
    }
    // A hash keeps the table of its largest size: that of every file of the last large run.
    _touchedFiles.squeeze();
}

void SyncEngine::stampTouchedFiles()
{
    for (const QString &path : std::as_const(_unstampedFiles)) {
        const auto it = _touchedFiles.find(touchedKey(path));
        if (it == _touchedFiles.end() || it->stamped)
            continue;
        struct stat st { };
        const bool exists = ::lstat(QFile::encodeName(path).constData(), &st) == 0;
        it->stamped = true;
        it->directory = exists && S_ISDIR(st.st_mode);
        it->written = exists ? WrittenStamp::of(st) : WrittenStamp();
    }
    _unstampedFiles.clear();
}

QByteArray SyncEngine::touchedKey(const QString &absolutePath) const
{
    const QStringView path(absolutePath);
    return (path.startsWith(_localPath) ? path.mid(_localPath.size()) : path).toUtf8();
}

void SyncEngine::removeStaleTemporaryFiles(const QStringList &paths)
{
    for (const QString &path : paths) {
        const QString absolute = _localPath + path;
        const SyncJournalDb::DownloadInfo info = _journal->getDownloadInfo(Propagator::targetOfTemporaryFile(path));
        // The download resumes from it, unless nothing reached it (a full disk leaves such files).
        if (info._valid && info._tmpfile == absolute && QFileInfo(absolute).size() > 0)
            continue;
        qCInfo(lcEngine) << "Removing the stale temporary file" << path;
        slotTouched(absolute);
        QFile::remove(absolute);
    }
}

void SyncEngine::needAnotherSync(AnotherSyncNeeded value)
{
    if (value > _anotherSyncNeeded)
        _anotherSyncNeeded = value;
}

void SyncEngine::startSync()
{
    if (_syncRunning) {
        qCWarning(lcEngine) << "startSync while a run is going on; ignored";
        return;
    }
    _syncRunning = true;
    _aborted = false;
    _lastRunOnlySkipped = false;
    _skippedForEarlierError = false;
    _anotherSyncNeeded = NoFollowUpSync;
    _lastLocalDiscoveryStyle = _localDiscoveryStyle;
    _items.clear();
    if (_e2eeFolders)
        _e2eeFolders->deleteLater();
    _e2eeFolders = nullptr;
    _progressInfo.reset();
    _runTimer.start();
    pruneTouchedFiles();

    emit started();

    if (!QDir(_localPath).exists()) {
        emit syncError(tr("The local folder %1 does not exist.").arg(QDir::toNativeSeparators(_localPath)),
            ErrorCategory::GenericError);
        QTimer::singleShot(0, this, [this] { finalize(false); });
        return;
    }
    if (!_journal->isOpen()) {
        const auto opened = _journal->open();
        if (!opened) {
            // A full disk fails the journal with a plain I/O error: no matter of access rights.
            const QStorageInfo storage(QFileInfo(_journal->databaseFilePath()).absolutePath());
            const bool diskFull = storage.isValid() && storage.bytesAvailable() < localDiskFullBytes;
            emit syncError(diskFull ? tr("There is not enough free space on the local disk for the sync database. "
                                         "The sync continues once space is freed.")
                                    : tr("Unable to open or create the local sync database. Make sure you have "
                                         "write access in the sync folder.")
                        + QLatin1Char(' ') + opened.error(),
                ErrorCategory::GenericError);
            QTimer::singleShot(0, this, [this] { finalize(false); });
            return;
        }
    }
    bool ok = false;
    const QStringList blackList = _journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok) {
        emit syncError(tr("Unable to read the blacklist from the local database"), ErrorCategory::GenericError);
        QTimer::singleShot(0, this, [this] { finalize(false); });
        return;
    }
    const QStringList whiteList = _journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok);

    qCInfo(lcEngine) << "Sync start" << _localPath << "remote" << _remotePath << "local discovery style"
                     << _localDiscoveryStyle;
    _discovery = new DiscoveryPhase(_account, _localPath, _remotePath, _journal, _excludedFiles.get(), this);
    _discovery->setIgnoreHiddenFiles(_ignoreHiddenFiles);
    _discovery->setVfs(_syncOptions._vfs.data());
    std::set<QString> localPaths = _localDiscoveryPaths;
    DiscoveryPhase::LocalDiscoveryStyle style = _localDiscoveryStyle == FilesystemOnly
        ? DiscoveryPhase::FilesystemOnly
        : DiscoveryPhase::DatabaseAndFilesystem;
    if (_singleItemDiscoveryOptions.isValid() && _singleItemDiscoveryOptions.discoveryPath != QLatin1String("/")) {
        style = DiscoveryPhase::DatabaseAndFilesystem;
        localPaths = {_singleItemDiscoveryOptions.filePathRelative};
    }
    _discovery->setLocalDiscovery(style, localPaths);
    _discovery->setSelectiveSyncBlackList(blackList);
    _discovery->setSelectiveSyncWhiteList(whiteList);
    _discovery->setNewBigFolderSizeLimit(_syncOptions._newBigFolderSizeLimit);
    _discovery->setParallelListings(qBound(1, _syncOptions._parallelNetworkJobs, 6));
    _discovery->setNotifyExistingFoldersOverLimit(ConfigFile().notifyExistingFoldersOverLimit());
    connect(_discovery, &DiscoveryPhase::newBigFolder, this, &SyncEngine::newBigFolder);
    connect(_discovery, &DiscoveryPhase::existingFolderNowBig, this, &SyncEngine::existingFolderNowBig);
    connect(_discovery, &DiscoveryPhase::folderDiscovered, this, [this](bool local, const QString &folder) {
        if (local)
            _progressInfo._currentDiscoveredLocalFolder = folder;
        else
            _progressInfo._currentDiscoveredRemoteFolder = folder;
        _progressInfo.setStatus(ProgressInfo::Discovery);
        emit transmissionProgress(_progressInfo);
    });
    connect(_discovery, &DiscoveryPhase::finished, this, &SyncEngine::discoveryFinished);
    _progressInfo.setStatus(ProgressInfo::Discovery);
    _discovery->start();
}

void SyncEngine::discoveryFinished()
{
    DiscoveryPhase *discovery = _discovery;
    if (!discovery || _aborted)
        return;
    if (!discovery->errorString().isEmpty()) {
        emit syncError(discovery->errorString(), ErrorCategory::NetworkError);
        finalize(false);
        return;
    }
    _remoteRootEtagShowsChanges = discovery->rootEtagShowsChanges();
    if (!_e2eeFolders && E2eeFolders::hasEncryptedFolders(discovery->remoteTree())) {
        // Encrypted folders list random names: open their metadata first, then come back.
        _e2eeFolders = new E2eeFolders(_account, _journal, this);
        _e2eeFolders->setSyncFolder(_localPath);
        connect(_e2eeFolders, &E2eeFolders::ready, this, &SyncEngine::discoveryFinished);
        _e2eeFolders->fetch(discovery->remoteTree(), discovery->localTree());
        return;
    }
    emit rootEtag(discovery->rootEtag(), QDateTime::currentDateTimeUtc());

    QSet<QString> lockFiles;
    for (const QString &path : discovery->lockFiles()) {
        const QString absolute = _localPath + path;
        lockFiles.insert(absolute);
        if (!_reportedLockFiles.contains(absolute))
            emit lockFileDetected(absolute);
    }
    _reportedLockFiles = lockFiles;
    removeStaleTemporaryFiles(discovery->temporaryFiles());

    // Records of files discovery found in step are not even read: nothing is to be done for them.
    QMap<QString, SyncJournalFileRecord> journal;
    _journalStamp = _journal->changeStamp();
    const QSet<size_t> &inStep = discovery->inStepFiles();
    const auto wanted = [&inStep](QByteArrayView path) { return !inStep.contains(DiscoveryPhase::inStepKey(path)); };
    // Discovery may have read them all on the way; else they are read now.
    const bool ok = discovery->recordsNotInStep(&journal)
        || _journal->readFilesBelowPath(QByteArray(),
            inStep.isEmpty() ? std::function<bool(QByteArrayView)>() : std::function<bool(QByteArrayView)>(wanted),
            [&](const SyncJournalFileRecord &rec) { journal.insert(journal.cend(), rec.path(), rec); });
    if (!ok) {
        emit syncError(tr("Unable to read from the sync journal."), ErrorCategory::GenericError);
        finalize(false);
        return;
    }

    LocalTree localTree = discovery->localTree();
    RemoteTree remoteTree = discovery->remoteTree();
    if (_e2eeFolders) {
        _e2eeFolders->apply(&localTree, &remoteTree, &journal);
        _journalStamp = {}; // the records now stand for clear paths
    }
    _journalAsRead = journal;
    Reconciler reconciler(localTree, remoteTree, journal);
    reconciler.setKeepUnchangedFiles(false);
    _skippedFolders = discovery->skippedFolders();
    _knownEncryptedPaths = discovery->knownEncryptedPaths();
    reconciler.setSkippedFolders(_skippedFolders);
    reconciler.setInvalidRemotePaths(discovery->invalidEntries());
    reconciler.setInvalidLocalPaths(discovery->invalidLocalNames());
    reconciler.setVirtualFilesEnabled(_syncOptions._vfs && _syncOptions._vfs->mode() != Vfs::Off);
    if (_e2eeFolders) {
        E2eeFolders *folders = _e2eeFolders;
        reconciler.setRenameCheck(
            [folders](const QString &from, const QString &to) { return folders->mayRename(from, to); });
    }
    // A known encrypted folder the listing shows elsewhere is followed only to a whole encrypted folder.
    reconciler.setMovedOnlyFolders(discovery->encryptedFoldersMovedOnly(),
        [folders = _e2eeFolders](const QString &to) { return folders && folders->isWholeTopLevelFolder(to); });
    QVector<SyncFileItemPtr> items = reconciler.reconcile();
    const QStringList conflictCopies = discovery->conflictFiles();
    for (const QString &path : conflictCopies)
        items.append(conflictCopyItem(path));

    if (_singleItemDiscoveryOptions.isValid()) {
        const QString only = _singleItemDiscoveryOptions.filePathRelative;
        items.erase(std::remove_if(items.begin(), items.end(),
                        [&](const SyncFileItemPtr &item) { return !isAtOrBelow(item->_file, only); }),
            items.end());
        _singleItemDiscoveryOptions = SingleItemDiscoveryOptions();
    }
    // An encrypted folder the listing lacks is an error of the run: nothing below it is done.
    const QSet<QString> absentEncrypted = discovery->absentEncryptedFolders();
    for (const auto &item : std::as_const(items)) {
        if (item->_instruction == InstructionIgnore && absentEncrypted.contains(item->_file))
            item->_instruction = InstructionError;
    }
    checkErrorBlacklist(items);
    applyVirtualFiles(items);
    if (_e2eeFolders)
        _e2eeFolders->annotate(&items);

    for (const auto &item : std::as_const(items)) {
        emit itemDiscovered(item);
        if (item->_instruction != InstructionNone && item->_instruction != InstructionIgnore
            && item->_status == SyncFileItem::NoStatus)
            _progressInfo.adjustTotalsForFile(*item);
    }
    _items = items;
    _progressInfo.setStatus(ProgressInfo::Reconcile);
    emit transmissionProgress(_progressInfo);
#ifdef __GLIBC__
    heapInUse(); // the trees, the journal's records and the items: about the run's most
#endif

    // What each side holds now; a delete of all of it is asked about, whatever the journal says. Files
    // in step are held on both sides and removed on neither.
    QMap<QString, bool> localHeld;
    QMap<QString, bool> remoteHeld;
    const bool anyRemoval = discovery->inStepFiles().isEmpty()
        && std::any_of(_items.cbegin(), _items.cend(), [](const SyncFileItemPtr &item) {
               return item->_instruction == InstructionRemove && item->_direction != SyncFileItem::None;
           });
    if (anyRemoval) {
        for (auto it = discovery->localTree().cbegin(); it != discovery->localTree().cend(); ++it)
            localHeld.insert(it.key(), it->isDirectory);
        for (auto it = discovery->remoteTree().cbegin(); it != discovery->remoteTree().cend(); ++it)
            remoteHeld.insert(it.key(), it->isDirectory);
    }
    discovery->deleteLater();

    for (const SyncFileItem::Direction direction : {SyncFileItem::Down, SyncFileItem::Up}) {
        if (!removesEverything(_items, direction, direction == SyncFileItem::Down ? localHeld : remoteHeld))
            continue;
        if (!_syncOptions._confirmRemovingAllFiles)
            break;
        qCInfo(lcEngine) << "All files would be removed, direction" << direction << "- asking";
        _waitingForAnswer = true;
        QPointer<SyncEngine> self(this);
        emit aboutToRemoveAllFiles(direction, [self, direction](bool restore) {
            if (!self || !self->_waitingForAnswer)
                return;
            self->_waitingForAnswer = false;
            if (restore) {
                for (const auto &item : std::as_const(self->_items)) {
                    if (item->_instruction == InstructionRemove && item->_direction == direction) {
                        item->_instruction = InstructionNone;
                        item->_direction = SyncFileItem::None;
                    }
                }
            }
            // Outside the caller's stack: it may be a dialog's slot.
            QTimer::singleShot(0, self, [self] {
                if (self && !self->_aborted)
                    self->startPropagation();
            });
        });
        return;
    }
    startPropagation();
}

void SyncEngine::applyVirtualFiles(const QVector<SyncFileItemPtr> &items)
{
    Vfs *vfs = _syncOptions._vfs.data();
    if (!vfs || vfs->mode() == Vfs::Off)
        return;
    for (const auto &item : items) {
        if (item->_instruction != InstructionNew || item->_direction != SyncFileItem::Down
            || item->_type != ItemTypeFile)
            continue;
        // New server files stay on the server unless their folder is pinned to this device.
        const auto pin = vfs->pinState(item->_file);
        if (!pin || *pin != PinState::AlwaysLocal)
            item->_type = ItemTypeVirtualFile;
    }
}

bool SyncEngine::removesEverything(const QVector<SyncFileItemPtr> &items, SyncFileItem::Direction direction,
    const QMap<QString, bool> &held) const
{
    QSet<QString> removed;
    for (const auto &item : items) {
        if (item->_instruction == InstructionRemove && item->_direction == direction)
            removed.insert(item->_file);
    }
    if (removed.isEmpty())
        return false;
    bool anyFile = false;
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        const QString &path = it.key();
        bool covered = removed.contains(path);
        for (int slash = path.lastIndexOf(QLatin1Char('/')); !covered && slash > 0;
             slash = path.lastIndexOf(QLatin1Char('/'), slash - 1))
            covered = removed.contains(path.left(slash));
        if (!covered)
            return false;
        anyFile = anyFile || !it.value();
    }
    return anyFile;
}

void SyncEngine::checkErrorBlacklist(const QVector<SyncFileItemPtr> &items)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Most items have no entry: one read of the paths spares them a query each.
    QSet<QByteArray> listed;
    const bool known = _journal->errorBlacklistPaths(&listed);
    for (const auto &item : items) {
        if (item->_direction == SyncFileItem::None || item->_instruction == InstructionNone
            || item->_status != SyncFileItem::NoStatus)
            continue;
        if (known && !listed.contains(item->_file.toUtf8()))
            continue;
        const SyncJournalErrorBlacklistRecord entry = _journal->errorBlacklistEntry(item->_file);
        if (!entry.isValid() || now >= entry._lastTryTime + entry._ignoreDuration)
            continue;
        const bool unchanged = item->_direction == SyncFileItem::Down ? entry._lastTryEtag == item->_etag
                                                                      : entry._lastTryModtime == item->_modtime;
        if (!unchanged)
            continue;
        item->_instruction = InstructionIgnore;
        item->_status = SyncFileItem::BlacklistedError;
        _skippedForEarlierError = true;
        item->_errorString = tr("%1 (skipped due to earlier error, trying again in %2)")
                                 .arg(entry._errorString)
                                 .arg(entry._lastTryTime + entry._ignoreDuration - now);
        needAnotherSync(DelayedFollowUp);
    }
}

SyncFileItemPtr SyncEngine::conflictCopyItem(const QString &path) const
{
    auto item = SyncFileItemPtr::create();
    item->_file = path;
    item->_shownFile = path;
    item->_type = ItemTypeFile;
    item->_direction = SyncFileItem::None;
    item->_instruction = InstructionIgnore;
    item->_status = SyncFileItem::Conflict;
    item->_errorString = tr("Conflict: Server version downloaded, local copy renamed and not uploaded.");
    return item;
}

void SyncEngine::startPropagation()
{
    if (_aborted)
        return;
    for (const auto &item : std::as_const(_items)) {
        if (item->_instruction == InstructionIgnore && item->_status != SyncFileItem::NoStatus)
            emit itemCompleted(item, ErrorCategory::NoError);
    }
    emit aboutToPropagate(_items);
    _progressInfo.setStatus(ProgressInfo::Propagation);
    emit transmissionProgress(_progressInfo);
    _progressTimer.start();

    SyncOptions options = _syncOptions;
    options._minimumFileAgeForUpload = std::chrono::milliseconds(s_minimumFileAgeForUpload);
    _propagator = new Propagator(_account, _localPath, _remotePath, _journal, options, this);
    _propagator->setBandwidthThrottles(_uploadThrottle, _downloadThrottle);
    _propagator->setJobFactory(std::make_unique<SyncJobFactory>(_e2eeFolders, _knownEncryptedPaths));
    _propagator->setRecordsAsRead(std::exchange(_journalAsRead, {}), _journalStamp);
    _propagator->setLeftOutCheck([this, skipped = _skippedFolders](const QString &relative, bool isDirectory) {
        return DiscoveryPhase::isInList(skipped, relative)
            || _excludedFiles->excludeType(relative, isDirectory, _ignoreHiddenFiles) != ExcludedFiles::NotExcluded;
    });
    connect(_propagator, &Propagator::itemCompleted, this, &SyncEngine::slotItemCompleted);
    connect(_propagator, &Propagator::progress, this, &SyncEngine::slotProgress);
    connect(_propagator, &Propagator::touchedFile, this, &SyncEngine::slotTouched);
    connect(_propagator, &Propagator::wroteFile, this, &SyncEngine::slotWritten);
    connect(_propagator, &Propagator::seenLockedFile, this, &SyncEngine::seenLockedFile);
    connect(_propagator, &Propagator::conflictCopyMade, this,
        [this](const QString &path) { emit itemCompleted(conflictCopyItem(path), ErrorCategory::NoError); });
    connect(_propagator, &Propagator::finished, this, [this](bool success) { finalize(success && !_aborted); });
    _propagator->start(_items);
}

void SyncEngine::slotItemCompleted(const SyncFileItemPtr &item)
{
    stampTouchedFiles();
    _progressInfo.setProgressComplete(*item);
    switch (item->_status) {
    case SyncFileItem::SoftError:
        // 412: the server changed the item after discovery; the next run lists it again at once.
        if (!_aborted)
            needAnotherSync(item->_httpErrorCode == 412 ? ImmediateFollowUp : DelayedFollowUp);
        break;
    case SyncFileItem::NormalError:
    case SyncFileItem::FatalError:
        needAnotherSync(DelayedFollowUp);
        break;
    default:
        break;
    }
    if (item->_status != SyncFileItem::Success && item->_status != SyncFileItem::NoStatus)
        qCInfo(lcEngine) << "Item" << item->_file << "status" << item->_status << item->_errorString;
    emit itemCompleted(item, categoryOf(*item));
    emit transmissionProgress(_progressInfo);
}

void SyncEngine::slotProgress(const SyncFileItem &item, qint64 bytes)
{
    _progressInfo.setProgressItem(item, bytes);
    if (_progressTimer.elapsed() >= 1000) {
        _progressInfo.updateEstimates(_progressTimer.restart());
        emit transmissionProgress(_progressInfo);
    }
}

void SyncEngine::slotTouched(const QString &absolutePath)
{
    _syncFileStatusTracker->slotPathTouched(absolutePath);
    // Told apart by its name (wasFileTouched): remembering every download's would double what a run keeps.
    if (Propagator::isTemporaryFileName(absolutePath))
        return;
    TouchedFile touched;
    touched.when = QDateTime::currentMSecsSinceEpoch();
    _touchedFiles.insert(touchedKey(absolutePath), touched);
    _unstampedFiles.append(absolutePath);
}

void SyncEngine::slotWritten(const QString &absolutePath, const WrittenStamp &written)
{
    const QByteArray key = touchedKey(absolutePath);
    auto it = _touchedFiles.find(key);
    if (it == _touchedFiles.end()) {
        slotTouched(absolutePath);
        it = _touchedFiles.find(key);
        if (it == _touchedFiles.end())
            return;
    }
    it->stamped = true;
    it->directory = false;
    it->written = written;
}

void SyncEngine::abort()
{
    if (!_syncRunning || _aborted)
        return;
    qCInfo(lcEngine) << "Aborting the sync of" << _localPath;
    _aborted = true;
    if (_propagator) {
        _propagator->abort(); // its finished() ends the run
        return;
    }
    if (_discovery)
        _discovery->abort();
    _waitingForAnswer = false;
    QTimer::singleShot(0, this, [this] { finalize(false); });
}

void SyncEngine::finalize(bool success)
{
    if (!_syncRunning)
        return;
    if (success) {
        // Leftovers of downloads that are not pending any more, and errors of items that are gone.
        QSet<QString> pendingDownloads;
        QSet<QString> pendingUploads;
        QSet<QString> keepErrors;
        for (const auto &item : std::as_const(_items)) {
            if (item->_direction == SyncFileItem::Down && item->_status != SyncFileItem::Success
                && item->_status != SyncFileItem::Conflict)
                pendingDownloads.insert(item->_file);
            if (item->_direction == SyncFileItem::Up && item->_status != SyncFileItem::Success)
                pendingUploads.insert(item->_file);
            if (item->hasErrorStatus() || item->_status == SyncFileItem::BlacklistedError)
                keepErrors.insert(item->_file);
        }
        const auto stale = _journal->getAndDeleteStaleDownloadInfos(pendingDownloads);
        for (const auto &info : stale) {
            if (FileSystem::isInsideFolder(info._tmpfile, _localPath))
                QFile::remove(info._tmpfile);
        }
        _journal->deleteStaleErrorBlacklistEntries(keepErrors);
        // Chunks of uploads that are not pending any more go on the server too.
        for (const uint transferId : _journal->deleteStaleUploadInfos(pendingUploads)) {
            if (transferId != 0)
                (new DeleteJob(_account, PropagateUpload::uploadCollectionUrl(_account, transferId)))->start();
        }
    }
    stampTouchedFiles();
    // Not kept from clear(): its capacity would be that of every file the run wrote.
    _unstampedFiles = QStringList();
    _touchedFilesRunEndMs = QDateTime::currentMSecsSinceEpoch();
    // Set again before every run; kept, they would hold every path the last run was told of.
    _localDiscoveryPaths.clear();
    _progressInfo.setStatus(ProgressInfo::Done);
    emit transmissionProgress(_progressInfo);
    if (_discovery)
        _discovery->deleteLater();
    _syncRunning = false;
    // The journal waits for the next run; its cached pages and statements go back to the heap first.
    _journal->releaseMemory();
#ifdef __GLIBC__
    heapInUse(); // the run's high water, while its items are still held
#endif
    // Nothing reads the run's items any more; the propagator holds the rest of them.
    _items.clear();
    _journalAsRead.clear();
    // Kept for what the run met: between runs they would hold memory the size of its tree.
    _excludedFiles->forgetKeptResults();
    // The run's writes explain the watcher's reports for a while; then they are forgotten, also when no
    // run follows.
    QTimer::singleShot(s_touchedFileMemoryMs + 1000, this, [this] {
        if (_syncRunning)
            return;
        pruneTouchedFiles();
        giveBackFreedMemory();
    });
    // The rest of the run (its discovery, its propagator, what the folder and the window made of its
    // results) is freed within the next turns of the event loop: then it goes back, after the run
    // reported its end and not within the next run.
    QTimer::singleShot(1000, this, [] { giveBackFreedMemory(); });
    if (_propagator)
        _propagator->deleteLater();
    // An item left out for an earlier error is not in step: the run is no success, or whoever keeps
    // its paths for the next run forgets them.
    _lastRunOnlySkipped = success && _skippedForEarlierError;
    success = success && !_skippedForEarlierError;
    qCInfo(lcEngine) << "Sync finished"
                     << (success                      ? "successfully"
                                : _lastRunOnlySkipped ? "with items left out for earlier errors"
                                                      : "with errors")
                     << "in" << _runTimer.elapsed() << "ms";
    emit finished(success);
}

void SyncEngine::switchToVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs)
{
    if (vfs.mode() == Vfs::Off)
        return;
    const QString root = localPath.endsWith(QLatin1Char('/')) ? localPath : localPath + QLatin1Char('/');
    QVector<SyncJournalFileRecord> files;
    journal.getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
        if (rec._type == ItemTypeFile)
            files.append(rec);
    });
    for (const auto &rec : std::as_const(files)) {
        if (!FileSystem::isInsideFolder(root + rec.path(), root))
            continue;
        const auto item = SyncFileItem::fromSyncJournalFileRecord(rec);
        const auto result = vfs.convertToPlaceholder(root + rec.path(), VfsFileItem::fromItem(*item));
        if (!result)
            qCWarning(lcEngine) << "Could not convert to a placeholder" << rec.path() << result.error();
    }
}

void SyncEngine::wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs)
{
    const QString root = localPath.endsWith(QLatin1Char('/')) ? localPath : localPath + QLatin1Char('/');
    QVector<SyncJournalFileRecord> virtualFiles;
    journal.getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
        if (rec.isVirtualFile())
            virtualFiles.append(rec);
    });
    for (const auto &rec : std::as_const(virtualFiles)) {
        journal.deleteFileRecord(rec.path());
        // Only placeholders without content go: hydrated files are real files now.
        const QString local = root + rec.path();
        const QString suffixed = local + vfs.fileSuffix();
        if (!FileSystem::isInsideFolder(suffixed, root))
            continue;
        if (!vfs.fileSuffix().isEmpty() && QFile::exists(suffixed))
            FileSystem::remove(suffixed);
        else if (QFile::exists(local) && vfs.isDehydratedPlaceholder(local))
            FileSystem::remove(local);
    }
}

} // namespace Kiv
