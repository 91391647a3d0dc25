/*
 * Pairs a local directory with a server path and keeps the two in sync through a sync engine and a
 * journal. The constructor builds the engine and then the parts for file locks, local changes,
 * virtual files, selective sync and runs, which share the journal and call back into the folder as
 * their host. Wishes for a sync go to the scheduler, while startSync() hands over to the run part,
 * whose status also decides whether the folder can sync. Changes to the definition, such as
 * pausing, are written to the account's settings.
 */
#include "folders/folder.h"

#include "accounts/accountmanager.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "engine/localdiscoverytracker.h"
#include "engine/syncoptions.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "folders/folderuidelegate.h"
#include "network/requestetagjob.h"
#include "sync/syncengine.h"
#include "utility.h"
#include "vfspluginloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QSettings>
#include <QUrl>

#include <algorithm>

Q_LOGGING_CATEGORY(lcFolder, "corvane.gui.folder", QtInfoMsg)

namespace Kiv {

namespace {
const QLatin1String foldersGroupC("Folders");
const QLatin1String multifoldersGroupC("Multifolders");
const QLatin1String placeholdersGroupC("FoldersWithPlaceholders");

// "/" separated, with a trailing "/"; a broken link stays as it was given.
QString canonicalPathOf(const QString &localPath)
{
    // canonicalFilePath() resolves links and returns an empty string for a path that does not
    // exist, so a folder that is missing altogether also takes the fallback below.
    QString canonical = QFileInfo(localPath).canonicalFilePath();
    if (canonical.isEmpty()) {
        qCWarning(lcFolder) << "Broken symlink:" << localPath;
        canonical = localPath;
    }
    // The trailing slash lets prefix tests match whole components: "/a/sync/" is a prefix of
    // "/a/sync/x" but not of "/a/sync2/x".
    return Utility::trailingSlashPath(canonical);
}
} // namespace

// ---- Folder: life ---------------------------------------------------------------------------------

Folder::Folder(const FolderDefinition &definition, AccountState *accountState, std::unique_ptr<Vfs> vfs,
    Manager *manager, QObject *parent)
    : QObject(parent)
    , _manager(manager)
    , _accountState(accountState)
    , _definition(definition)
    , _journal(definition.journalFilePath())
{
    Q_ASSERT(vfs);
    const QSharedPointer<Vfs> sharedVfs(vfs.release());
    // Set before the engine is made, because the engine is constructed with this path.
    _canonicalLocalPath = canonicalPathOf(_definition.localPath);

    const AccountPtr account = _accountState->account();
    _syncEngine = std::make_unique<SyncEngine>(account, _canonicalLocalPath,
        FolderSyncRun::makeSyncOptions(account, sharedVfs), _definition.targetPath, &_journal);
    _syncEngine->setIgnoreHiddenFiles(_definition.ignoreHiddenFiles);

    ConfigFile().setupDefaultExcludeFilePaths(_syncEngine->excludedFiles());
    if (!_syncEngine->excludedFiles().reloadExcludeFiles())
        qCWarning(lcFolder) << "Could not read system exclude file";

    // The order of these parts matters: later ones take references to earlier ones. The local
    // changes need the tracker and the file locks, and the run needs the local changes, so moving
    // one up would dereference an empty pointer.
    _localDiscoveryTracker = std::make_unique<LocalDiscoveryTracker>();
    _fileLocks = std::make_unique<FolderFileLocks>(static_cast<FolderFileLocks::Host &>(*this), _accountState.data(),
        _journal);
    _localChanges = std::make_unique<FolderLocalChanges>(static_cast<FolderLocalChanges::Host &>(*this),
        _accountState.data(), _journal, *_syncEngine, *_localDiscoveryTracker, *_fileLocks);
    _virtualFiles = std::make_unique<FolderVirtualFiles>(static_cast<FolderVirtualFiles::Host &>(*this), _definition,
        _accountState.data(), _journal, *_syncEngine, sharedVfs);
    _selectiveSync = std::make_unique<FolderSelectiveSync>(static_cast<FolderSelectiveSync::Host &>(*this), _journal);
    _run = std::make_unique<FolderSyncRun>(static_cast<FolderSyncRun::Host &>(*this), _definition, _accountState.data(),
        _journal, *_syncEngine, *_localDiscoveryTracker, *_localChanges);

    // Needs _run, because a bad path is reported through setupError(), which stores the message
    // and status there. The constructor carries on after a failure, so that the folder exists and
    // can show its error; what it leaves out is startVfs() at the end.
    const bool pathOk = checkLocalPath();

    connect(_accountState.data(), &AccountState::termsOfServiceChanged, this, &Folder::slotTermsOfServiceChanged);
    connect(_accountState.data(), &AccountState::isConnectedChanged, this, &Folder::canSyncChanged);
    // After a restart the account connects without a terms-of-service change: a pause for unsigned
    // terms made in an earlier run ends once the account is connected again.
    connect(_accountState.data(), &AccountState::isConnectedChanged, this, &Folder::slotTermsOfServiceChanged);

    connect(_run.get(), &FolderSyncRun::stateChanged, this, &Folder::syncStateChange);
    connect(_run.get(), &FolderSyncRun::started, this, &Folder::syncStarted);
    connect(_run.get(), &FolderSyncRun::finished, this, &Folder::syncFinished);
    connect(_run.get(), &FolderSyncRun::progressInfo, this, &Folder::progressInfo);

    connect(_syncEngine.get(), &SyncEngine::aboutToRemoveAllFiles, this, &Folder::slotAboutToRemoveAllFiles);
    connect(_syncEngine.get(), &SyncEngine::newBigFolder, _selectiveSync.get(),
        &FolderSelectiveSync::newBigFolderDiscovered);
    connect(_syncEngine.get(), &SyncEngine::existingFolderNowBig, _selectiveSync.get(),
        &FolderSelectiveSync::existingFolderNowBig);
    connect(_selectiveSync.get(), &FolderSelectiveSync::undecidedFolderAdded, this, &Folder::newBigFolderDiscovered);
    connect(_selectiveSync.get(), &FolderSelectiveSync::sizeLimitQuestionAsked, this, &Folder::sizeLimitQuestionAsked);
    // Nothing happens while the folder has no scheduler.
    connect(_syncEngine.get(), &SyncEngine::seenLockedFile, this, [this](const QString &path) {
        if (_scheduler)
            _scheduler->syncOnceFileUnlocks(path);
    });

    _scheduleSelfTimer.setSingleShot(true);
    _scheduleSelfTimer.setInterval(static_cast<int>(SyncEngine::minimumFileAgeForUpload()));
    connect(&_scheduleSelfTimer, &QTimer::timeout, this, &Folder::slotScheduleThisFolder);

    connect(_syncEngine.get(), &SyncEngine::finished, _localDiscoveryTracker.get(),
        &LocalDiscoveryTracker::slotSyncFinished);
    // The tracker is the context object as well as the captured pointer, so the connection ends
    // with it and the lambda cannot run on a deleted tracker.
    connect(_syncEngine.get(), &SyncEngine::itemCompleted, _localDiscoveryTracker.get(),
        [tracker = _localDiscoveryTracker.get()](const SyncFileItemPtr &item, ErrorCategory) {
            tracker->slotItemCompleted(item);
        });

    // Through the manager's queue: a run must never overlap another folder's run.
    connect(_fileLocks.get(), &FolderFileLocks::lockStateChanged, this, &Folder::slotScheduleThisFolder);
    connect(_localChanges.get(), &FolderLocalChanges::lostChanges, this, &Folder::slotNextSyncFullLocalDiscovery);
    // The account page shows the watcher's warning.
    connect(_localChanges.get(), &FolderLocalChanges::watcherWarningChanged, this, &Folder::syncStateChange);

    connect(_virtualFiles.get(), &FolderVirtualFiles::setupFailed, this, &Folder::setupError);
    connect(_virtualFiles.get(), &FolderVirtualFiles::hydrationDone, this, &Folder::slotHydrationDone);
    connect(_virtualFiles.get(), &FolderVirtualFiles::hydrationFailed, this, &Folder::showHydrationFailure);

    // Such a folder still has placeholders of the older suffix kind. The mode changes if the
    // upgrade succeeds and stays at the suffix mode if not; the definition is saved either way,
    // before startVfs() runs.
    if (_definition.virtualFilesMode == Vfs::WithSuffix && _definition.fromLegacyPlaceholders) {
        if (_virtualFiles->upgradeLegacyPlaceholders())
            _definition.virtualFilesMode = Vfs::WindowsCfApi;
        saveToSettings();
    }

    if (pathOk)
        startVfs();
}

Folder::~Folder()
{
    if (Vfs *folderVfs = vfs())
        folderVfs->stop();
    // The engine goes first: the VFS object, tracker and watcher it uses must outlive it.
    _syncEngine.reset();
}

// ---- Folder: accessors ----------------------------------------------------------------------------

QString Folder::cleanLocalPath() const
{
    // cleanPath() drops the trailing slash except at a root: "/a/sync/" becomes "/a/sync", but
    // "C:/" keeps its slash. The next step cuts that to "C:", so that a drive, like a normal
    // folder, comes out without one. The root "/" stays as it is.
    QString cleaned = QDir::cleanPath(_canonicalLocalPath);
    if (cleaned.length() == 3 && cleaned.endsWith(QLatin1String(":/")))
        cleaned.chop(1);
    return cleaned;
}

QString Folder::remotePathWithTrailingSlash() const
{
    return Utility::trailingSlashPath(remotePath());
}

QString Folder::displayLocalPath() const
{
    QString path = _definition.localPath;
    // With the slash included, home "/home/u" shortens "/home/u/Docs/" to "Docs" but leaves
    // "/home/u2/Docs" whole.
    const QString home = QDir::homePath() + QLatin1Char('/');
    if (path.startsWith(home))
        path = path.mid(home.length());
    if (path.length() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return QDir::toNativeSeparators(path);
}

// The target "/Photos" is shown as "Photos"; the server root has no name of its own, so the
// application's name stands for it.
QString Folder::displayRemotePath() const
{
    const QString target = _definition.targetPath;
    if (!target.isEmpty() && target != QLatin1String("/"))
        return target.startsWith(QLatin1Char('/')) ? target.mid(1) : target;
    return Theme::instance()->appNameGUI();
}

bool Folder::multipleAccounts() const
{
    return _manager && _manager->accountManager()->accounts().size() > 1;
}

// The account's short name is added when several accounts are set up, since two of them may sync
// folders of the same remote name.
QString Folder::shellDisplayName() const
{
    if (multipleAccounts() && _accountState->account())
        return QStringLiteral("%1 - %2").arg(displayRemotePath(), _accountState->account()->shortcutName());
    return displayRemotePath();
}

// With the root "/a/sync/", "/a/sync/docs/x.txt" gives "docs/" and "/a/sync/x.txt" gives an empty
// string. A file outside the folder gives its full directory, still absolute.
QString Folder::relativeDirectoryOf(const QString &localFilePath) const
{
    QString directory = QFileInfo(localFilePath).path() + QLatin1Char('/');
    if (directory.startsWith(_canonicalLocalPath))
        directory.remove(0, _canonicalLocalPath.size());
    return directory;
}

QString Folder::relativePathOf(const QString &absolutePath) const
{
    QString relative = absolutePath;
    const QString root = cleanLocalPath();
    if (relative.startsWith(root))
        relative = relative.mid(root.size());
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    return relative;
}

bool Folder::pathIsIgnored(const QString &absolutePath) const
{
    if (absolutePath.isEmpty())
        return true;
    // A conflict file counts as not ignored even when an exclude pattern matches it.
    // isRelativePathExcluded() makes no such exception, so the two can differ for the same file.
    if (_syncEngine->excludedFiles().isExcluded(absolutePath, _canonicalLocalPath, _definition.ignoreHiddenFiles)
        && !Utility::isConflictFile(absolutePath)) {
        qCDebug(lcFolder) << "* Ignoring file" << absolutePath;
        return true;
    }
    return false;
}

bool Folder::isRelativePathExcluded(const QString &relativePath) const
{
    return _syncEngine->excludedFiles().isExcluded(_canonicalLocalPath + relativePath, _canonicalLocalPath,
        _definition.ignoreHiddenFiles);
}

// Of the result states, a set-up error is the one that blocks here; a folder whose last run failed
// for another reason may still sync.
bool Folder::canSync() const
{
    return !isSyncPaused() && _accountState->isConnected() && _run->result().status() != SyncResult::SetupError;
}

bool Folder::usesVirtualFiles() const
{
    return _definition.virtualFilesMode != Vfs::Off && !_vfsSwitchPending && vfs();
}

// Not the plain opposite of usesVirtualFiles(): while a switch is pending both are false, so
// neither feature is offered halfway through. If the mode is on but there is no VFS object,
// selective sync is allowed.
bool Folder::allowsSelectiveSync() const
{
    return !_vfsSwitchPending && !(_definition.virtualFilesMode != Vfs::Off && vfs());
}

bool Folder::isSyncingOrHydrating() const
{
    return _syncEngine->isSyncRunning() || (vfs() && vfs()->isHydrating());
}

// ---- Folder: operations ---------------------------------------------------------------------------

bool Folder::checkLocalPath()
{
    // Resolved afresh on each check, since the folder may have been created, or a link redirected,
    // after the path was last looked up.
    _canonicalLocalPath = canonicalPathOf(_definition.localPath);

    // The stored path ends in "/", which makes every test fail for a file here; test the entry itself.
    QString path = _definition.localPath;
    if (path.length() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (FileSystem::isDir(path) && FileSystem::isReadable(path)) {
        qCDebug(lcFolder) << "Checked local path ok";
        return true;
    }

    QString error;
    if (!FileSystem::fileExists(path))
        error = tr("Please choose a different location. The folder %1 doesn't exist.").arg(_definition.localPath);
    else if (!FileSystem::isDir(path))
        error = tr("Please choose a different location. %1 isn't a valid folder.").arg(_definition.localPath);
    else if (!FileSystem::isReadable(path))
        error = tr("Please choose a different location. %1 isn't a readable folder.").arg(_definition.localPath);
    // The disk is asked again after the first test failed, so the folder may have become usable in
    // between. Then no message was set and the path counts as good.
    if (error.isEmpty())
        return true;

    setupError(error);
    return false;
}

void Folder::setSyncPaused(bool paused)
{
    // Repeating the current state must not write settings, reset the status or send signals;
    // slotAboutToRemoveAllFiles() relies on this when the folder was already paused.
    if (paused == _definition.paused)
        return;
    _definition.paused = paused;
    // Resuming, by whichever caller, also ends the claim that the pause came from unsigned terms.
    // A later pause by the user is then not lifted by slotTermsOfServiceChanged().
    if (!paused)
        _definition.pausedForTermsOfService = false;
    saveToSettings();
    _run->setStatus(paused ? SyncResult::Paused : SyncResult::NotYetStarted);
    emit syncPausedChanged(this, paused);
    emit syncStateChange();
    emit canSyncChanged();
}

void Folder::slotTermsOfServiceChanged()
{
    // A pause the user chose must survive the terms being signed: only undo our own pause.
    if (_accountState->state() == AccountState::NeedToSignTermsOfService) {
        if (!isSyncPaused()) {
            // Set before the call, because setSyncPaused() saves the definition. Set afterwards,
            // the saved pause would look like one the user chose.
            _definition.pausedForTermsOfService = true;
            setSyncPaused(true);
        }
    } else if (_definition.pausedForTermsOfService && _accountState->isConnected()) {
        // The account has to be connected, not merely out of the unsigned state: going offline
        // leaves the pause in place.
        setSyncPaused(false);
    }
}

SyncOptions Folder::makeSyncOptions() const
{
    return FolderSyncRun::makeSyncOptions(_accountState->account(), vfsPtr());
}

// ---- Folder: runs --------------------------------------------------------------------------------

QUrl Folder::remoteFolderUrl() const
{
    const AccountPtr account = _accountState->account();
    return Utility::concatUrlPath(account ? account->davUrl() : QUrl(), remotePath());
}

QString Folder::localFilePath(const QString &relativePath) const
{
    // A name such as "a:b.txt" looks like a drive path on Windows, and QDir::filePath() would
    // return it unchanged as absolute. Plain joining keeps it below the folder.
    if (relativePath.size() > 1 && relativePath.at(1) == QLatin1Char(':'))
        return _canonicalLocalPath + relativePath;
    return QDir(_canonicalLocalPath).filePath(relativePath);
}

// A request for an ordinary turn, whereas scheduleImmediately() passes true; both are dropped
// while there is no scheduler.
void Folder::slotScheduleThisFolder()
{
    if (_scheduler)
        _scheduler->folderWantsSync(this, false);
}

void Folder::startScheduleSelfTimer()
{
    // A running timer is not restarted, so a steady stream of changes cannot keep pushing the sync
    // back: calls made during the wait share the one request sent when it ends.
    if (_scheduleSelfTimer.isActive())
        return;
    // The engine's minimum file age may have changed since the folder was made.
    _scheduleSelfTimer.setInterval(static_cast<int>(SyncEngine::minimumFileAgeForUpload()));
    _scheduleSelfTimer.start();
}

void Folder::schedulePathForLocalDiscovery(const QString &relativePath)
{
    _localDiscoveryTracker->addTouchedPath(relativePath);
}

void Folder::startSync()
{
    _run->start();
}

// With this status canSync() is false until another status replaces it, as setSyncPaused() does
// when the folder is paused or resumed.
void Folder::setupError(const QString &error)
{
    _run->appendError(error);
    _run->setStatus(SyncResult::SetupError);
}

// ---- Folder: what its parts ask of it -------------------------------------------------------------

void Folder::scheduleImmediately()
{
    if (_scheduler)
        _scheduler->folderWantsSync(this, true);
}

// The scheduler's interval wins; the configured one serves a folder without a scheduler.
std::chrono::milliseconds Folder::remotePollInterval() const
{
    return _scheduler ? _scheduler->remotePollInterval() : std::chrono::milliseconds(ConfigFile().remotePollInterval());
}

void Folder::queueEtagJob(RequestEtagJob *job)
{
    // The scheduler runs one ETag request at a time across all folders.
    if (_scheduler)
        _scheduler->queueEtagJob(this, job);
    else
        job->start();
}

void Folder::serverReachable()
{
    if (_scheduler)
        _scheduler->serverReachable();
}

// ---- Folder: virtual files and removal ------------------------------------------------------------

void Folder::setRootPinState(PinState state)
{
    if (!_virtualFiles->setRootPinState(state))
        qCWarning(lcFolder) << "Could not set root pin state of" << _definition.alias;
    // Done even if the pin state could not be set, so the next run looks at the whole local tree.
    _run->nextSyncFullLocalDiscovery();
}

// Enabling keeps a mode that is already on and otherwise picks the best available one. If that is
// also Off, or nothing changes, the comparison below ends the call without saving.
void Folder::setUsesVirtualFiles(bool enable)
{
    Vfs::Mode newMode = _definition.virtualFilesMode;
    if (enable && newMode == Vfs::Off)
        newMode = bestAvailableVfsMode();
    if (!enable)
        newMode = Vfs::Off;
    if (newMode == _definition.virtualFilesMode)
        return;
    // A refused switch leaves the definition and the saved settings as they were.
    if (!_virtualFiles->switchMode(newMode))
        return;
    _definition.virtualFilesMode = newMode;
    // usesVirtualFiles() is false while a switch is pending, so saveToSettings() could not choose
    // the placeholders group by it alone; this flag makes the choice hold meanwhile.
    _keepInPlaceholdersGroup = newMode != Vfs::Off;
    saveToSettings();
}

void Folder::saveAfterVirtualFilesSwitch()
{
    if (_virtualFiles->takeSwitchedToVfs())
        saveToSettings();
}

void Folder::wipeForRemoval()
{
    // Comes first, so that the deletions below are not taken for changes made by the user.
    _localChanges->disconnectWatcher();

    // Partial downloads are of no use once the folder is gone; their temporary files go with them,
    // but never a path that leads out of the folder.
    for (const auto &info : _journal.getAndDeleteStaleDownloadInfos({})) {
        // Cleaning resolves ".." before the test: with the root "/a/sync/", the entry "../x"
        // becomes "/a/x" and is left alone.
        const QString tmpFile = QDir::cleanPath(_canonicalLocalPath + info._tmpfile);
        if (!info._tmpfile.isEmpty() && tmpFile.startsWith(_canonicalLocalPath))
            QFile::remove(tmpFile);
    }

    emit wipeStarted();

    // The journal must be closed before its files are removed: an open database cannot be deleted
    // on Windows and could write its side files again elsewhere.
    _journal.close();

    if (!QFileInfo(_canonicalLocalPath).isDir()) {
        qCCritical(lcFolder) << "db files are not going to be deleted, sync folder could not be found at"
                             << _canonicalLocalPath;
        return;
    }

    const QString stateDbFile = _journal.databaseFilePath();
    if (!QFile::exists(stateDbFile))
        qCWarning(lcFolder) << "statedb is empty, can not remove.";
    else if (QFile::remove(stateDbFile))
        qCInfo(lcFolder) << "wipe: removed the sync journal" << stateDbFile;
    else
        qCWarning(lcFolder) << "wipe: failed to remove the sync journal" << stateDbFile;

    // SQLite keeps pending data in side files named after the database. One left behind could be
    // applied to a new journal of the same name. Removing a file that does not exist merely
    // returns false, so no test is needed.
    QFile::remove(stateDbFile + QLatin1String(".ctmp"));
    QFile::remove(stateDbFile + QLatin1String("-shm"));
    QFile::remove(stateDbFile + QLatin1String("-wal"));
    QFile::remove(stateDbFile + QLatin1String("-journal"));

    _virtualFiles->unload();
}

// Fetching a virtual file's content is reported like a successful sync, so listeners update
// although the run part was not started here.
void Folder::slotHydrationDone()
{
    _run->setStatus(SyncResult::Success);
    emit syncFinished(_run->result());
    emit syncStateChange();
}

void Folder::showHydrationFailure(const QString &message, const QString &fileName)
{
    _run->setStatus(SyncResult::Error);
    _run->appendError(message);
    if (FolderUiDelegate *ui = _manager ? _manager->uiDelegate() : nullptr)
        ui->showHydrationError(fileName, message);
}

// ---- Folder: files of the journal -----------------------------------------------------------------

void Folder::slotAboutToRemoveAllFiles(SyncFileItem::Direction direction, std::function<void(bool)> callback)
{
    // Remembered so that the answer puts back the earlier state: a folder the user had paused
    // stays paused afterwards.
    const bool oldPaused = isSyncPaused();
    // Stays paused while the question is open, so canSync() is false until there is an answer.
    setSyncPaused(true);

    QPointer<Folder> self(this);
    auto answer = [self, oldPaused, callback](bool restore) {
        // The answer may come long after the question, when the folder has been removed; then
        // neither the callback nor the folder is touched.
        if (!self)
            return;
        callback(restore);
        // The pause goes first: the manager does not queue a paused folder.
        self->setSyncPaused(oldPaused);
        if (restore) {
            // The order prepares the way back: permissions first, so that files can be written,
            // then the file table, so that missing files no longer look like known ones that were
            // deleted. Clearing the last ETag makes the remote side count as changed, and only
            // then is a run requested.
            FileSystem::setFolderMinimumPermissions(self->_canonicalLocalPath);
            self->_journal.clearFileTable();
            self->_run->clearLastEtag();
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

// The result counts journal records, including those whose temporary file was skipped, so it can
// exceed the number of files deleted.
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

// ---- Folder: settings -----------------------------------------------------------------------------

namespace {
// Runs write on the account's settings group: in the settings of a running folder set-up (written at
// its end), otherwise in settings of its own, written at once.
template <typename Write>
void writeAccountSettings(Folder::Manager *manager, AccountState *accountState, Write write)
{
    // write() works relative to the account's group. During a set-up that group has to be opened
    // here, and each beginGroup() needs its endGroup(), or later writes to the shared settings
    // would land in the wrong place. Without an account, the entries go directly under "Accounts".
    QSettings *setup = manager ? manager->setupSettings() : nullptr;
    if (!setup) {
        const auto settings = accountState->settings();
        write(*settings);
        settings->sync();
        return;
    }
    setup->beginGroup(QStringLiteral("Accounts"));
    if (accountState->account())
        setup->beginGroup(accountState->account()->id());
    write(*setup);
    if (accountState->account())
        setup->endGroup();
    setup->endGroup();
}
} // namespace

void Folder::saveToSettings() const
{
    // During a set-up the manager may take over the save; nothing is erased or written here in
    // that case.
    if (_manager && _manager->deferSaveDuringSetup(const_cast<Folder *>(this)))
        return;
    // The group chosen below can differ from that of the last save, for example after virtual
    // files were turned on. Without erasing first, the folder would remain listed in two groups.
    eraseFromSettings();

    // True while no other folder of the manager has the same cleaned local path; without a manager
    // there is nothing to compare with.
    bool alone = true;
    if (_manager) {
        for (Folder *other : _manager->folderMap()) {
            if (other != this && other->cleanLocalPath() == cleanLocalPath()) {
                alone = false;
                break;
            }
        }
    }

    // Virtual files take precedence, then comes the plain group. Two folders sharing "/a/sync",
    // without virtual files and without _keepInFoldersGroup, go to "Multifolders".
    QString group = multifoldersGroupC;
    if (usesVirtualFiles() || _keepInPlaceholdersGroup)
        group = placeholdersGroupC;
    else if (_keepInFoldersGroup || alone)
        group = foldersGroupC;

    writeAccountSettings(_manager, _accountState.data(), [&](QSettings &settings) {
        settings.beginGroup(group);
        settings.beginGroup(FolderDefinition::aliasToGroupName(_definition.alias));
        FolderDefinition::save(settings, _definition);
        settings.endGroup();
        settings.endGroup();
    });
    qCInfo(lcFolder) << "Saved folder" << _definition.alias << "to settings";
}

// Clears all three groups, because the current state does not tell which one an earlier save used.
// Just this folder's subgroup is removed; the entries of other folders stay.
void Folder::eraseFromSettings() const
{
    const QString name = FolderDefinition::aliasToGroupName(_definition.alias);
    writeAccountSettings(_manager, _accountState.data(), [&](QSettings &settings) {
        for (const QString &group :
            {QString(foldersGroupC), QString(multifoldersGroupC), QString(placeholdersGroupC)}) {
            settings.beginGroup(group);
            settings.remove(name);
            settings.endGroup();
        }
    });
}

} // namespace Kiv
