#include "folders/folder.h"

#include "account/abstractcredentials.h"
#include "accounts/accountmanager.h"
#include "config/configfile.h"
#include "config/logger.h"
#include "config/theme.h"
#include "engine/localdiscoverytracker.h"
#include "engine/syncengine.h"
#include "engine/syncfilestatus.h"
#include "engine/syncfilestatustracker.h"
#include "engine/syncoptions.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "folders/folderman.h"
#include "folders/folderuidelegate.h"
#include "folders/folderwatcher.h"
#include "folders/syncrunfilelog.h"
#include "network/requestetagjob.h"
#include "utility.h"
#include "vfspluginloader.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QSslSocket>
#include <QUrl>

#include <algorithm>

Q_LOGGING_CATEGORY(lcFolder, "corvane.gui.folder", QtInfoMsg)

namespace Kiv {

namespace {
const QLatin1String foldersGroupC("Folders");
const QLatin1String multifoldersGroupC("Multifolders");
const QLatin1String placeholdersGroupC("FoldersWithPlaceholders");
const QLatin1String placeholdersCorrectedC("placeholders_corrected");
} // namespace

// ---- FolderDefinition -----------------------------------------------------------------------------

bool FolderDefinition::load(QSettings &settings, const QString &alias, FolderDefinition *folder)
{
    folder->alias = FolderMan::groupNameToAlias(alias);
    folder->localPath = settings.value(QStringLiteral("localPath")).toString();
    folder->journalPath = settings.value(QStringLiteral("journalPath")).toString();
    folder->targetPath = settings.value(QStringLiteral("targetPath")).toString();
    folder->paused = settings.value(QStringLiteral("paused")).toBool();
    folder->pausedForTermsOfService = folder->paused && settings.value(QStringLiteral("pausedForTermsOfService")).toBool();
    folder->ignoreHiddenFiles = settings.value(QStringLiteral("ignoreHiddenFiles"), true).toBool();
    folder->navigationPaneClsid = settings.value(QStringLiteral("navigationPaneClsid")).toUuid();

    folder->virtualFilesMode = Vfs::Off;
    const QString vfsModeString = settings.value(QStringLiteral("virtualFilesMode")).toString();
    if (vfsModeString.isEmpty()) {
        if (settings.value(QStringLiteral("usePlaceholders")).toBool()) {
            folder->virtualFilesMode = Vfs::WithSuffix;
            folder->fromLegacyPlaceholders = true;
        }
    } else if (const auto mode = Vfs::modeFromString(vfsModeString)) {
        folder->virtualFilesMode = *mode;
    } else {
        qCWarning(lcFolder) << "Unknown virtualFilesMode:" << vfsModeString << "assuming 'off'";
    }

    folder->localPath = normalizeLocalPath(folder->localPath);
    folder->targetPath = normalizeTargetPath(folder->targetPath);
    return true;
}

void FolderDefinition::save(QSettings &settings, const FolderDefinition &folder)
{
    settings.setValue(QStringLiteral("localPath"), folder.localPath);
    settings.setValue(QStringLiteral("journalPath"), folder.journalPath);
    settings.setValue(QStringLiteral("targetPath"), folder.targetPath);
    settings.setValue(QStringLiteral("paused"), folder.paused);
    if (folder.paused && folder.pausedForTermsOfService)
        settings.setValue(QStringLiteral("pausedForTermsOfService"), true);
    else
        settings.remove(QStringLiteral("pausedForTermsOfService"));
    settings.setValue(QStringLiteral("ignoreHiddenFiles"), folder.ignoreHiddenFiles);
    settings.setValue(QStringLiteral("virtualFilesMode"), Vfs::modeToString(folder.virtualFilesMode));
    settings.setValue(QStringLiteral("version"), folder.virtualFilesMode == Vfs::WindowsCfApi ? 3 : 2);
    if (folder.navigationPaneClsid.isNull())
        settings.remove(QStringLiteral("navigationPaneClsid"));
    else
        settings.setValue(QStringLiteral("navigationPaneClsid"), folder.navigationPaneClsid);
}

QString FolderDefinition::normalizeLocalPath(const QString &path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return Utility::trailingSlashPath(p);
}

QString FolderDefinition::normalizeTargetPath(const QString &path)
{
    QString p = path;
    if (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (!p.startsWith(QLatin1Char('/')))
        p.prepend(QLatin1Char('/'));
    return p;
}

QString FolderDefinition::journalFilePath() const
{
    return QDir(localPath).filePath(journalPath);
}

QString FolderDefinition::standardJournalPath(const AccountPtr &account) const
{
    const QString user = account && account->credentials() ? account->credentials()->user() : QString();
    return SyncJournalDb::makeDbName(localPath, account ? account->url() : QUrl(), targetPath, user);
}

// ---- Folder: life ---------------------------------------------------------------------------------

Folder::Folder(const FolderDefinition &definition, AccountState *accountState, std::unique_ptr<Vfs> vfs,
    QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _definition(definition)
    , _journal(definition.journalFilePath())
    , _fileLog(std::make_unique<SyncRunLog>())
    , _vfs(vfs.release())
{
    Q_ASSERT(_vfs);
    _timeSinceLastSyncStart.start();
    _timeSinceLastSyncDone.start();
    _syncResult.setStatus(_definition.paused ? SyncResult::Paused : SyncResult::NotYetStarted);

    const bool pathOk = checkLocalPath();
    _syncResult.setFolder(_definition.alias);

    const AccountPtr account = _accountState->account();
    _syncEngine = std::make_unique<SyncEngine>(account, _canonicalLocalPath, makeSyncOptions(),
        _definition.targetPath, &_journal);
    _syncEngine->setIgnoreHiddenFiles(_definition.ignoreHiddenFiles);

    ConfigFile().setupDefaultExcludeFilePaths(_syncEngine->excludedFiles());
    if (!_syncEngine->excludedFiles().reloadExcludeFiles())
        qCWarning(lcFolder) << "Could not read system exclude file";

    connect(_accountState.data(), &AccountState::termsOfServiceChanged, this, &Folder::slotTermsOfServiceChanged);
    connect(_accountState.data(), &AccountState::isConnectedChanged, this, &Folder::canSyncChanged);
    // After a restart the account connects without a terms-of-service change: a pause for unsigned
    // terms made in an earlier run ends once the account is connected again.
    connect(_accountState.data(), &AccountState::isConnectedChanged, this, &Folder::slotTermsOfServiceChanged);

    // Start and end come queued, so the folder's own syncStarted always precedes the engine's started.
    connect(_syncEngine.get(), &SyncEngine::rootEtag, this, &Folder::etagRetrievedFromSyncEngine);
    connect(_syncEngine.get(), &SyncEngine::started, this, &Folder::slotSyncStarted, Qt::QueuedConnection);
    connect(_syncEngine.get(), &SyncEngine::finished, this, &Folder::slotSyncFinished, Qt::QueuedConnection);
    connect(_syncEngine.get(), &SyncEngine::aboutToRemoveAllFiles, this, &Folder::slotAboutToRemoveAllFiles);
    connect(_syncEngine.get(), &SyncEngine::transmissionProgress, this, &Folder::slotTransmissionProgress);
    connect(_syncEngine.get(), &SyncEngine::itemCompleted, this, &Folder::slotItemCompleted);
    connect(_syncEngine.get(), &SyncEngine::newBigFolder, this, &Folder::slotNewBigFolderDiscovered);
    connect(_syncEngine.get(), &SyncEngine::existingFolderNowBig, this, &Folder::slotExistingFolderNowBig);
    if (auto *folderMan = FolderMan::instance())
        connect(_syncEngine.get(), &SyncEngine::seenLockedFile, folderMan, &FolderMan::slotSyncOnceFileUnlocks);
    connect(_syncEngine.get(), &SyncEngine::aboutToPropagate, this, &Folder::slotLogPropagationStart);
    connect(_syncEngine.get(), &SyncEngine::syncError, this, &Folder::slotSyncError);
    connect(_syncEngine.get(), &SyncEngine::addErrorToGui, this, &Folder::slotAddErrorToGui);

    _scheduleSelfTimer.setSingleShot(true);
    _scheduleSelfTimer.setInterval(static_cast<int>(SyncEngine::minimumFileAgeForUpload()));
    connect(&_scheduleSelfTimer, &QTimer::timeout, this, &Folder::slotScheduleThisFolder);

    connect(ProgressDispatcher::instance(), &ProgressDispatcher::folderConflicts, this, &Folder::slotFolderConflicts);

    _localDiscoveryTracker = std::make_unique<LocalDiscoveryTracker>();
    connect(_syncEngine.get(), &SyncEngine::finished, _localDiscoveryTracker.get(),
        &LocalDiscoveryTracker::slotSyncFinished);
    connect(_syncEngine.get(), &SyncEngine::itemCompleted, _localDiscoveryTracker.get(),
        [tracker = _localDiscoveryTracker.get()](const SyncFileItemPtr &item, ErrorCategory) {
            tracker->slotItemCompleted(item);
        });

    if (account) {
        connect(account.data(), &Account::capabilitiesChanged, this, &Folder::slotCapabilitiesChanged);
        connect(account.data(), &Account::lockFileSuccess, this, [this] { slotLockAnswer(true, QString()); });
        connect(account.data(), &Account::lockFileError, this,
            [this](const QString &message) { slotLockAnswer(false, message); });
        connect(account.data(), &Account::wantsFoldersSynced, this, [this] {
            _syncEngine->setLocalDiscoveryOptions(SyncEngine::FilesystemOnly, {});
            QMetaObject::invokeMethod(_syncEngine.get(), "startSync", Qt::QueuedConnection);
        });
    }

    if (_definition.virtualFilesMode == Vfs::WithSuffix && _definition.fromLegacyPlaceholders) {
        if (isVfsPluginAvailable(Vfs::WindowsCfApi)) {
            if (auto winVfs = createVfsFromPlugin(Vfs::WindowsCfApi)) {
                SyncEngine::wipeVirtualFiles(_canonicalLocalPath, _journal, *_vfs);
                _vfs.reset(winVfs.release());
                _definition.virtualFilesMode = Vfs::WindowsCfApi;
            }
        }
        saveToSettings();
    }

    if (pathOk)
        startVfs();
}

Folder::~Folder()
{
    if (_vfs)
        _vfs->stop();
    // The engine goes first: the VFS object, tracker and watcher it uses must outlive it.
    _syncEngine.reset();
}

// ---- Folder: accessors ----------------------------------------------------------------------------

QString Folder::cleanLocalPath() const
{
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
    const QString home = QDir::homePath() + QLatin1Char('/');
    if (path.startsWith(home))
        path = path.mid(home.length());
    if (path.length() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return QDir::toNativeSeparators(path);
}

QString Folder::displayRemotePath() const
{
    const QString target = _definition.targetPath;
    if (!target.isEmpty() && target != QLatin1String("/"))
        return target.startsWith(QLatin1Char('/')) ? target.mid(1) : target;
    return Theme::instance()->appNameGUI();
}

QString Folder::shellDisplayName() const
{
    if (AccountManager::instance()->accounts().size() > 1 && _accountState->account())
        return QStringLiteral("%1 - %2").arg(displayRemotePath(), _accountState->account()->shortcutName());
    return displayRemotePath();
}

bool Folder::canSync() const
{
    return !isSyncPaused() && _accountState->isConnected() && _syncResult.status() != SyncResult::SetupError;
}

bool Folder::usesVirtualFiles() const
{
    return _definition.virtualFilesMode != Vfs::Off && !_vfsSwitchPending && _vfs;
}

bool Folder::allowsSelectiveSync() const
{
    return !_vfsSwitchPending && !(_definition.virtualFilesMode != Vfs::Off && _vfs);
}

bool Folder::isSyncingOrHydrating() const
{
    return _syncEngine->isSyncRunning() || (_vfs && _vfs->isHydrating());
}

// ---- Folder: operations ---------------------------------------------------------------------------

bool Folder::checkLocalPath()
{
    const QFileInfo info(_definition.localPath);
    _canonicalLocalPath = info.canonicalFilePath();
    if (_canonicalLocalPath.isEmpty()) {
        qCWarning(lcFolder) << "Broken symlink:" << _definition.localPath;
        _canonicalLocalPath = _definition.localPath;
    }
    _canonicalLocalPath = Utility::trailingSlashPath(_canonicalLocalPath);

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
    if (error.isEmpty())
        return true;

    _syncResult.appendErrorString(error);
    _syncResult.setStatus(SyncResult::SetupError);
    return false;
}

void Folder::setSyncPaused(bool paused)
{
    if (paused == _definition.paused)
        return;
    _definition.paused = paused;
    if (!paused)
        _definition.pausedForTermsOfService = false;
    saveToSettings();
    _syncResult.setStatus(paused ? SyncResult::Paused : SyncResult::NotYetStarted);
    emit syncPausedChanged(this, paused);
    emit syncStateChange();
    emit canSyncChanged();
}

void Folder::slotTermsOfServiceChanged()
{
    // A pause the user chose must survive the terms being signed: only undo our own pause.
    if (_accountState->state() == AccountState::NeedToSignTermsOfService) {
        if (!isSyncPaused()) {
            _definition.pausedForTermsOfService = true;
            setSyncPaused(true);
        }
    } else if (_definition.pausedForTermsOfService && _accountState->isConnected()) {
        setSyncPaused(false);
    }
}

void Folder::resetSyncResult()
{
    _syncResult = SyncResult();
    _syncResult.setFolder(_definition.alias);
    _syncResult.setStatus(SyncResult::NotYetStarted);
}

void Folder::applyNetworkLimits()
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
    _syncEngine->setNetworkLimits(upload, download);
}

SyncOptions Folder::makeSyncOptions() const
{
    SyncOptions opt;
    ConfigFile cfg;
    const auto newFolderLimit = cfg.newBigFolderSizeLimit();
    opt._newBigFolderSizeLimit = newFolderLimit.first ? newFolderLimit.second * 1000LL * 1000LL : -1;
    opt._confirmExternalStorage = cfg.confirmExternalStorage();
    opt._moveFilesToTrash = cfg.moveToTrash();
    opt._vfs = _vfs;

    const AccountPtr account = _accountState->account();
    const int maxUploads = account ? account->capabilities().maxConcurrentChunkUploads() : 0;
    if (maxUploads > 0)
        opt._parallelNetworkJobs = maxUploads;
    else
        opt._parallelNetworkJobs = account && account->isHttp2Supported() ? 20 : 6;

    opt.setMinChunkSize(cfg.minChunkSize());
    const qint64 capsMaxChunk = account ? account->capabilities().maxChunkSize() : 0;
    if (capsMaxChunk != 0) {
        opt.setMaxChunkSize(capsMaxChunk);
        opt.setInitialChunkSize(capsMaxChunk);
    } else {
        opt.setMaxChunkSize(cfg.maxChunkSize());
        opt.setInitialChunkSize(std::max(opt.minChunkSize(), std::min(cfg.maxChunkSize(), cfg.chunkSize())));
    }
    opt.fillFromEnvironmentVariables();
    opt.verifyChunkSizes();
    return opt;
}

void Folder::addToSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType type)
{
    bool ok = false;
    QStringList list = _journal.getSelectiveSyncList(type, &ok);
    if (!ok)
        return;
    list.append(Utility::trailingSlashPath(path));
    _journal.setSelectiveSyncList(type, list);
}

void Folder::removeFromSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType type)
{
    bool ok = false;
    QStringList list = _journal.getSelectiveSyncList(type, &ok);
    if (!ok)
        return;
    list.removeAll(Utility::trailingSlashPath(path));
    _journal.setSelectiveSyncList(type, list);
}

void Folder::moveToBlackList(const QString &path)
{
    removeFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncUndecidedList);
    removeFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncWhiteList);
    addToSelectiveSyncList(path, SyncJournalDb::SelectiveSyncBlackList);
}

void Folder::moveToWhiteList(const QString &path)
{
    removeFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncUndecidedList);
    removeFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncBlackList);
    addToSelectiveSyncList(path, SyncJournalDb::SelectiveSyncWhiteList);
}

void Folder::migrateLegacyBlackListPath(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return;
    removeFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncBlackList);
    const QString relative = path.mid(1);
    removeFromSelectiveSyncList(relative, SyncJournalDb::SelectiveSyncUndecidedList);
    removeFromSelectiveSyncList(relative, SyncJournalDb::SelectiveSyncWhiteList);
    addToSelectiveSyncList(relative, SyncJournalDb::SelectiveSyncBlackList);
}

void Folder::setUpWatcher()
{
    if (_folderWatcher || !QFileInfo(_canonicalLocalPath).isDir())
        return;

    _folderWatcher = std::make_unique<FolderWatcher>(this);
    // A folder with virtual files sees excluded paths itself, to move their pin state.
    _folderWatcher->setPathIgnoredCheck([this](const QString &path) { return !hasVirtualFiles() && pathIsIgnored(path); });
    _folderWatcher->setFileLockingCheck([this] {
        const AccountPtr account = _accountState->account();
        return account && account->capabilities().filesLockAvailable();
    });
    connect(_folderWatcher.get(), &FolderWatcher::pathChanged, this,
        [this](const QString &path) { slotWatchedPathChanged(path, Folder::ChangeReason::Other); });
    connect(_folderWatcher.get(), &FolderWatcher::lostChanges, this, &Folder::slotNextSyncFullLocalDiscovery);
    connect(_folderWatcher.get(), &FolderWatcher::becameUnreliable, this, &Folder::slotWatcherUnreliable);
    connect(_folderWatcher.get(), &FolderWatcher::filesLockImposed, this, &Folder::slotFilesLockImposed,
        Qt::UniqueConnection);
    if (const AccountPtr account = _accountState->account()) {
        connect(account.data(), &Account::capabilitiesChanged, _folderWatcher.get(),
            &FolderWatcher::folderAccountCapabilitiesChanged);
    }
    _folderWatcher->folderAccountCapabilitiesChanged();
    slotCapabilitiesChanged();

    _folderWatcher->startWatching(_canonicalLocalPath);
    _folderWatcher->beginNotificationTest(_canonicalLocalPath + QLatin1String(".corvanesync.log"));
    _folderWatcher->performSetPermissionsTest(_canonicalLocalPath + QLatin1String(".corvanepermissions.log"));

    connect(_syncEngine.get(), &SyncEngine::lockFileDetected, _folderWatcher.get(),
        &FolderWatcher::slotLockFileDetectedExternally);
}

// ---- Folder: settings -----------------------------------------------------------------------------

namespace {
// Runs write on the account's settings group: in the settings of a running folder set-up (written at
// its end), otherwise in settings of its own, written at once.
template <typename Write>
void writeAccountSettings(AccountState *accountState, Write write)
{
    QSettings *setup = FolderMan::instance() ? FolderMan::instance()->setupSettings() : nullptr;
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
}

void Folder::saveToSettings() const
{
    if (auto *folderMan = FolderMan::instance(); folderMan && folderMan->deferSaveDuringSetup(const_cast<Folder *>(this)))
        return;
    eraseFromSettings();

    bool alone = true;
    if (auto *folderMan = FolderMan::instance()) {
        for (Folder *other : folderMan->folderMap()) {
            if (other != this && other->cleanLocalPath() == cleanLocalPath()) {
                alone = false;
                break;
            }
        }
    }

    QString group = multifoldersGroupC;
    if (usesVirtualFiles() || _keepInPlaceholdersGroup)
        group = placeholdersGroupC;
    else if (_keepInFoldersGroup || alone)
        group = foldersGroupC;

    writeAccountSettings(_accountState.data(), [&](QSettings &settings) {
        settings.beginGroup(group);
        settings.beginGroup(FolderMan::aliasToGroupName(_definition.alias));
        FolderDefinition::save(settings, _definition);
        settings.endGroup();
        settings.endGroup();
    });
    qCInfo(lcFolder) << "Saved folder" << _definition.alias << "to settings";
}

void Folder::eraseFromSettings() const
{
    const QString name = FolderMan::aliasToGroupName(_definition.alias);
    writeAccountSettings(_accountState.data(), [&](QSettings &settings) {
        for (const QString &group : {QString(foldersGroupC), QString(multifoldersGroupC), QString(placeholdersGroupC)}) {
            settings.beginGroup(group);
            settings.remove(name);
            settings.endGroup();
        }
    });
}

// ---- Folder: virtual files ------------------------------------------------------------------------

void Folder::startVfs()
{
    if (const auto available = Vfs::checkAvailability(_canonicalLocalPath, _vfs->mode()); !available) {
        _syncResult.appendErrorString(available.error());
        _syncResult.setStatus(SyncResult::SetupError);
        return;
    }

    VfsSetupParams params;
    params._filesystemPath = _canonicalLocalPath;
    params._displayName = shellDisplayName();
    qCDebug(lcFolder) << "Display name for VFS folder will be:" << params._displayName;
    params._alias = _definition.alias;
    params._navigationPaneClsid = _definition.navigationPaneClsid.toString(QUuid::WithBraces);
    params._remotePath = remotePathWithTrailingSlash();
    params._account = _accountState->account();
    params._journal = &_journal;
    params._providerName = Theme::instance()->appNameGUI();
    params._providerVersion = Theme::instance()->version();
    params._multipleAccountsRegistered = AccountManager::instance()->accounts().size() > 1;

    connect(_vfs.data(), &Vfs::beginHydrating, this, &Folder::slotHydrationStarts);
    connect(_vfs.data(), &Vfs::doneHydrating, this, &Folder::slotHydrationDone);
    connect(_vfs.data(), &Vfs::failureHydrating, this, &Folder::slotHydrationFailed);
    connect(&_syncEngine->syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, _vfs.data(),
        &Vfs::fileStatusChanged);

    _vfs->start(params);

    const QString dbPath = _journal.databaseFilePath();
    FileSystem::setFileReadOnly(dbPath, false);
    FileSystem::setFileReadOnly(dbPath + QLatin1String("-wal"), false);
    FileSystem::setFileReadOnly(dbPath + QLatin1String("-shm"), false);
    FileSystem::setFolderPermissions(_canonicalLocalPath, FileSystem::FolderPermissions::ReadWrite);
    // The journal opens (and a new one is created) on its first use: a sync, which reports a journal
    // that cannot be opened, or a file-status query. Creating it here cost each start some disk syncs
    // per folder before the event loop could run.

    _vfs->fileStatusChanged(dbPath + QLatin1String("-wal"), SyncFileStatus::StatusExcluded);
    _vfs->fileStatusChanged(dbPath + QLatin1String("-shm"), SyncFileStatus::StatusExcluded);
}

void Folder::setRootPinState(PinState state)
{
    if (!_vfs || !_vfs->setPinState(QString(), state))
        qCWarning(lcFolder) << "Could not set root pin state of" << _definition.alias;
    _timeSinceLastFullLocalDiscovery.invalidate();
}

void Folder::correctPlaceholderFiles()
{
    if (_definition.virtualFilesMode == Vfs::Off)
        return;
    if (_journal.keyValueStoreGetInt(placeholdersCorrectedC, 0) != 0)
        return;
    qCDebug(lcFolder) << "Make sure all virtual files are placeholder files";
    SyncEngine::switchToVirtualFiles(_canonicalLocalPath, _journal, *_vfs);
    _hasSwitchedToVfs = true;
    _journal.setKeyValueStoreEntry(placeholdersCorrectedC, 1);
}

void Folder::disconnectVfs()
{
    if (!_vfs)
        return;
    disconnect(_vfs.data(), nullptr, this, nullptr);
    disconnect(&_syncEngine->syncFileStatusTracker(), nullptr, _vfs.data(), nullptr);
}

void Folder::setUsesVirtualFiles(bool enable)
{
    Vfs::Mode newMode = _definition.virtualFilesMode;
    if (enable && newMode == Vfs::Off)
        newMode = bestAvailableVfsMode();
    if (!enable)
        newMode = Vfs::Off;
    if (newMode == _definition.virtualFilesMode)
        return;

    auto newVfs = createVfsFromPlugin(newMode);
    if (!newVfs) {
        // The current object keeps working; a switch to a mode that cannot load changes nothing.
        qCWarning(lcFolder) << "Could not load plugin for mode" << newMode;
        return;
    }

    SyncEngine::wipeVirtualFiles(_canonicalLocalPath, _journal, *_vfs);
    _vfs->stop();
    _vfs->unregisterFolder();
    disconnectVfs();

    _vfs.reset(newVfs.release());
    _definition.virtualFilesMode = newMode;
    startVfs();
    _keepInPlaceholdersGroup = newMode != Vfs::Off;
    if (newMode != Vfs::Off)
        convertToVirtualFiles();
    saveToSettings();
}

void Folder::convertToVirtualFiles()
{
    SyncEngine::switchToVirtualFiles(_canonicalLocalPath, _journal, *_vfs);
    _hasSwitchedToVfs = true;
}

void Folder::saveAfterVirtualFilesSwitch()
{
    if (!_hasSwitchedToVfs)
        return;
    _hasSwitchedToVfs = false;
    saveToSettings();
}

void Folder::wipeForRemoval()
{
    if (_folderWatcher) {
        disconnect(_folderWatcher.get(), &FolderWatcher::pathChanged, nullptr, nullptr);
        disconnect(_folderWatcher.get(), nullptr, this, nullptr);
    }

    // Partial downloads are of no use once the folder is gone; their temporary files go with them,
    // but never a path that leads out of the folder.
    for (const auto &info : _journal.getAndDeleteStaleDownloadInfos({})) {
        const QString tmpFile = QDir::cleanPath(_canonicalLocalPath + info._tmpfile);
        if (!info._tmpfile.isEmpty() && tmpFile.startsWith(_canonicalLocalPath))
            QFile::remove(tmpFile);
    }

    emit wipeStarted();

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
        qCInfo(lcFolder) << "wipe: Removed tarrow StateDB " << stateDbFile;
    else
        qCWarning(lcFolder) << "Failed to remove existing tarrow StateDB " << stateDbFile;

    QFile::remove(stateDbFile + QLatin1String(".ctmp"));
    QFile::remove(stateDbFile + QLatin1String("-shm"));
    QFile::remove(stateDbFile + QLatin1String("-wal"));
    QFile::remove(stateDbFile + QLatin1String("-journal"));

    _vfs->stop();
    _vfs->unregisterFolder();
    disconnectVfs();
    _vfs.reset();
}

void Folder::removeLocalE2eFiles()
{
    qCDebug(lcFolder) << "Removing local E2EE files";
    QStringList e2eFoldersToBlacklist;
    const bool ok = _journal.getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
        if (!rec.isValid() || !rec.isE2eEncrypted() || !rec.isDirectory())
            return;
        // The journal keys records by folder-relative path: walk up the relative path.
        const QString path = rec.path();
        bool parentIsEncrypted = false;
        QString ancestor = path;
        while (true) {
            const int slash = ancestor.lastIndexOf(QLatin1Char('/'));
            if (slash <= 0)
                break;
            ancestor = ancestor.left(slash);
            SyncJournalFileRecord parentRec;
            if (!_journal.getFileRecord(ancestor, &parentRec)) {
                qCWarning(lcFolder) << "Failed to get file record for" << ancestor;
                continue;
            }
            if (parentRec.isValid() && parentRec.isE2eEncrypted()) {
                parentIsEncrypted = true;
                break;
            }
        }
        if (!parentIsEncrypted)
            e2eFoldersToBlacklist.append(Utility::trailingSlashPath(path));
    });

    if (!ok) {
        qCWarning(lcFolder) << "Could not fetch E2EE folders to blacklist in this folder:" << _canonicalLocalPath;
        return;
    }
    if (e2eFoldersToBlacklist.isEmpty()) {
        qCWarning(lcFolder) << "No E2EE folders found at path" << _canonicalLocalPath;
        return;
    }

    qCInfo(lcFolder) << "About to blacklist: " << e2eFoldersToBlacklist;
    bool listOk = false;
    const QStringList existing = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &listOk);
    const QSet<QString> oldSet(existing.cbegin(), existing.cend());
    QSet<QString> newSet = oldSet;
    for (const QString &path : std::as_const(e2eFoldersToBlacklist))
        newSet.insert(path);
    const QSet<QString> changes = newSet - oldSet;

    _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, QStringList(newSet.cbegin(), newSet.cend()));
    _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist,
        QStringList(changes.cbegin(), changes.cend()));

    if (changes.isEmpty())
        return;
    _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
    if (isSyncingOrHydrating())
        slotTerminateSync();
    for (const QString &path : changes) {
        _journal.schedulePathForRemoteDiscovery(path);
        schedulePathForLocalDiscovery(path);
    }
    if (auto *folderMan = FolderMan::instance())
        folderMan->scheduleFolderToStartImmediately(this);
}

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
    qCInfo(lcFolder) << "*** Start syncing " << remoteFolderUrl().toString() << " -"
                     << Theme::instance()->appName() << "client version" << Theme::instance()->version();

    _fileLog->start(_canonicalLocalPath);

    if (!_syncEngine->excludedFiles().reloadExcludeFiles()) {
        slotSyncError(tr("Could not read system exclude file"), ErrorCategory::GenericError);
        QMetaObject::invokeMethod(this, "slotSyncFinished", Qt::QueuedConnection, Q_ARG(bool, false));
        return;
    }

    applyNetworkLimits();
    _syncEngine->setSyncOptions(makeSyncOptions());

    const qint64 interval = fullLocalDiscoveryInterval();
    const bool fullDone = _timeSinceLastFullLocalDiscovery.isValid();
    const bool fullDue = interval >= 0 && fullDone && _timeSinceLastFullLocalDiscovery.elapsed() > interval;
    if (singleItem.isValid() && singleItem.discoveryPath != QLatin1String("/")) {
        qCInfo(lcFolder) << "Going to sync just one file";
        _syncEngine->setLocalDiscoveryOptions(SyncEngine::DatabaseAndFilesystem, {singleItem.discoveryPath});
        _localDiscoveryTracker->startSyncPartialDiscovery();
    } else if (_folderWatcher && _folderWatcher->notificationsReliable() && fullDone && !fullDue) {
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
    _syncEngine->setFilesystemPermissionsReliable(_folderWatcher ? _folderWatcher->permissionsReliable() : false);
    correctPlaceholderFiles();

    QMetaObject::invokeMethod(_syncEngine.get(), "startSync", Qt::QueuedConnection);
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

    const SyncResult::Status status = _syncResult.status();
    if ((status == SyncResult::Success || status == SyncResult::Problem)
        && (_syncResult.numNewItems() > 0 || _syncResult.numRemovedItems() > 0 || _syncResult.numUpdatedItems() > 0
            || _syncResult.numNewConflictItems() > 0 || _syncResult.numRenamedItems() > 0)) {
        slotRunEtagJob();
    }
}

void Folder::slotRunEtagJob()
{
    qCInfo(lcFolder) << "Trying to check" << remoteFolderUrl().toString() << "for changes via ETag check. (time since last sync:"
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

    const auto *folderMan = FolderMan::instance();
    const qint64 pollInterval = folderMan ? qint64(folderMan->remotePollInterval().count()) : ConfigFile().remotePollInterval();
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
    if (auto *folderMan = FolderMan::instance())
        folderMan->slotScheduleETagJob(alias(), job);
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
    if (auto *folderMan = FolderMan::instance())
        folderMan->setSyncEnabled(true);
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
    if (auto *folderMan = FolderMan::instance())
        folderMan->scheduleFolder(this);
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

// ---- Folder: local changes ------------------------------------------------------------------------

bool Folder::hasVirtualFiles() const
{
    return _vfs && _vfs->mode() != Vfs::Off;
}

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

void Folder::slotWatchedPathChanged(QStringView path, ChangeReason reason)
{
    if (!path.startsWith(_canonicalLocalPath)) {
        qCDebug(lcFolder) << "Changed path is not contained in folder, ignoring:" << path;
        return;
    }
    const QString absolute = path.toString();
    const QString relative = absolute.mid(_canonicalLocalPath.size());

    if (hasVirtualFiles()) {
        if (pathIsIgnored(absolute)) {
            const auto pin = _vfs->pinState(relative);
            if (!pin || *pin != PinState::Excluded) {
                if (!_vfs->setPinState(relative, PinState::Excluded))
                    qCWarning(lcFolder) << "Could not set pin state of" << relative << "to excluded";
            }
            return;
        }
        const auto pin = _vfs->pinState(relative);
        if (pin && *pin == PinState::Excluded && !_vfs->setPinState(relative, PinState::Inherited)) {
            qCWarning(lcFolder) << "Could not switch pin state of" << relative << "from" << *pin << "to inherited";
        }
    }

    // Recorded before the test for the engine's own writes, so that no real change is lost.
    schedulePathForLocalDiscovery(relative);

    if (_syncEngine->wasFileTouched(absolute)) {
        qCDebug(lcFolder) << "Changed path was touched by SyncEngine, ignoring:" << absolute;
        return;
    }

    SyncJournalFileRecord record;
    if (!_journal.getFileRecord(relative, &record)) {
        qCWarning(lcFolder) << "could not get file from local DB" << relative;
        record = SyncJournalFileRecord();
    }

    if (reason != ChangeReason::UnLock && record.isValid() && hasVirtualFiles()
        && !FileSystem::fileChanged(absolute, record._fileSize, static_cast<time_t>(record._modtime))) {
        bool spurious = false;
        if (const auto pin = _vfs->pinState(relative)) {
            qCDebug(lcFolder) << "PinState for" << relative << "is" << *pin;
            spurious = true;
            if (*pin == PinState::Unspecified)
                spurious = false;
            else if (*pin == PinState::AlwaysLocal && record.isVirtualFile())
                spurious = false;
            else if (*pin == PinState::OnlineOnly && record.isFile())
                spurious = false;
            if (spurious)
                spurious = _vfs->isPlaceHolderInSync(absolute);
        }
        if (spurious) {
            qCDebug(lcFolder) << "Ignoring spurious notification for file" << relative;
            return;
        }
    }

    warnOnNewExcludedItem(record, relative);
    emit watchedFileChangedExternally(absolute);
    startScheduleSelfTimer();
}

void Folder::schedulePathForLocalDiscovery(const QString &relativePath)
{
    _localDiscoveryTracker->addTouchedPath(relativePath);
}

void Folder::warnOnNewExcludedItem(const SyncJournalFileRecord &record, QStringView relativePath)
{
    if (record.isValid())
        return;
    const QString fullPath = _canonicalLocalPath + relativePath.toString();
    if (!FileSystem::fileExists(fullPath))
        return;
    bool ok = false;
    const QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok || !blackList.contains(relativePath.toString() + QLatin1Char('/')))
        return;

    const QString message = FileSystem::isDir(fullPath)
        ? tr("The folder %1 was created but was excluded from synchronization previously. "
             "Data inside it will not be synchronized.")
              .arg(fullPath)
        : tr("The file %1 was created but was excluded from synchronization previously. "
             "It will not be synchronized.")
              .arg(fullPath);
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(), message);
}

void Folder::slotWatcherUnreliable(const QString &message)
{
    qCWarning(lcFolder) << "Folder watcher for" << _canonicalLocalPath << "became unreliable:" << message;
    if (_folderWatcher && !_folderWatcher->notificationsReliable()) {
        _watcherWarning = message;
        emit syncStateChange(); // the account page shows it
    }
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(),
        tr("Changes in synchronized folders could not be tracked reliably.\n\n"
           "This means that the synchronization client might not upload local changes immediately and will "
           "instead only scan for local changes and upload them occasionally (every two hours by default).\n\n%1")
            .arg(message));
}

void Folder::disconnectFolderWatcher()
{
    if (!_folderWatcher)
        return;
    disconnect(_folderWatcher.get(), &FolderWatcher::pathChanged, nullptr, nullptr);
    disconnect(_folderWatcher.get(), &FolderWatcher::lostChanges, this, &Folder::slotNextSyncFullLocalDiscovery);
    disconnect(_folderWatcher.get(), &FolderWatcher::becameUnreliable, this, &Folder::slotWatcherUnreliable);
    disconnect(_folderWatcher.get(), &FolderWatcher::filesLockImposed, this, &Folder::slotFilesLockImposed);
    disconnect(_folderWatcher.get(), &FolderWatcher::filesLockReleased, this, &Folder::slotFilesLockReleased);
    disconnect(_folderWatcher.get(), &FolderWatcher::lockedFilesFound, this, &Folder::slotLockedFilesFound);
}

void Folder::implicitlyHydrateFile(const QString &relativePath)
{
    qCInfo(lcFolder) << "Implicitly hydrate virtual file:" << relativePath;

    // The journal and the pin states know a suffix placeholder by the file's own name; local discovery
    // must look at the placeholder file itself.
    QString itemPath = relativePath;
    if (_vfs && !_vfs->fileSuffix().isEmpty() && itemPath.endsWith(_vfs->fileSuffix()))
        itemPath.chop(_vfs->fileSuffix().size());

    SyncJournalFileRecord record;
    if (!_journal.getFileRecord(itemPath, &record)) {
        qCWarning(lcFolder) << "could not get file from local DB" << relativePath;
        return;
    }
    if (!record.isValid()) {
        qCInfo(lcFolder) << "Did not find file in db";
        return;
    }
    if (!record.isVirtualFile()) {
        qCInfo(lcFolder) << "The file is not virtual";
        return;
    }
    record._type = ItemTypeVirtualFileDownload;
    if (!_journal.setFileRecord(record)) {
        qCWarning(lcFolder) << "Error when setting the file record to the database" << record.path();
        return;
    }

    if (_vfs) {
        const auto pin = _vfs->pinState(itemPath);
        if (pin && *pin == PinState::OnlineOnly && !_vfs->setPinState(itemPath, PinState::Unspecified))
            qCWarning(lcFolder) << "Could not set pin state of" << itemPath << "to unspecified";
    }

    schedulePathForLocalDiscovery(relativePath);
    slotScheduleThisFolder();
}

void Folder::slotHydrationStarts()
{
}

void Folder::slotHydrationDone()
{
    _syncResult.setStatus(SyncResult::Success);
    emit syncFinished(_syncResult);
    emit syncStateChange();
}

void Folder::slotHydrationFailed(int errorCode, int statusCode, const QString &errorString, const QString &fileName)
{
    _syncResult.setStatus(SyncResult::Error);
    const QString message = tr("Virtual file download failed with code \"%1\", status \"%2\" and error message \"%3\"")
                                .arg(errorCode)
                                .arg(statusCode)
                                .arg(errorString);
    _syncResult.appendErrorString(message);
    qCWarning(lcFolder) << "Hydration failed in" << _definition.alias << "for" << fileName << ":" << message;

    if (FolderUiDelegate *ui = FolderMan::instance() ? FolderMan::instance()->uiDelegate() : nullptr)
        ui->showHydrationError(fileName, message);
}

// ---- Folder: office lock files --------------------------------------------------------------------

void Folder::slotCapabilitiesChanged()
{
    const AccountPtr account = _accountState->account();
    if (!_folderWatcher || !account || !account->capabilities().filesLockAvailable())
        return;
    connect(_folderWatcher.get(), &FolderWatcher::filesLockReleased, this, &Folder::slotFilesLockReleased,
        Qt::UniqueConnection);
    connect(_folderWatcher.get(), &FolderWatcher::lockedFilesFound, this, &Folder::slotLockedFilesFound,
        Qt::UniqueConnection);
}

void Folder::slotFilesLockImposed(const QSet<QString> &files)
{
    qCDebug(lcFolder) << "Lock files detected for office files" << files;
    for (const QString &file : files) {
        SyncJournalFileRecord record;
        if (_journal.getFileRecord(relativePathOf(file), &record) && record.isValid() && _vfs) {
            const SyncFileItemPtr item = SyncFileItem::fromSyncJournalFileRecord(record);
            (void)_vfs->markPlaceholderInSync(_canonicalLocalPath + record.path(), VfsFileItem::fromItem(*item));
        }
    }
}

void Folder::slotLockedFilesFound(const QSet<QString> &files)
{
    qCDebug(lcFolder) << "Found new lock files" << files;
    const AccountPtr account = _accountState->account();
    for (const QString &file : files) {
        SyncJournalFileRecord record;
        const bool read = _journal.getFileRecord(relativePathOf(file), &record);
        if (read && record.isValid() && !record._lockstate._locked) {
            const QString serverPath = remotePathWithTrailingSlash() + record.path();
            qCDebug(lcFolder) << "Automatically locking file on server" << serverPath;
            requestLockState(serverPath, QString::fromUtf8(record._etag), true,
                static_cast<int>(SyncFileItemEnums::LockOwnerType::TokenLock));
        } else {
            qCDebug(lcFolder) << "Skipping locking file" << file << "with rec.isValid():" << record.isValid()
                              << "and rec._lockstate._lockOwnerId:" << record._lockstate._lockOwnerId
                              << "and davUser:" << (account ? account->davUser() : QString());
        }
    }
}

void Folder::slotFilesLockReleased(const QSet<QString> &files)
{
    qCDebug(lcFolder) << "Going to unlock office files" << files;
    const AccountPtr account = _accountState->account();
    for (const QString &file : files) {
        SyncJournalFileRecord record;
        const bool read = _journal.getFileRecord(relativePathOf(file), &record);
        if (read && record.isValid() && _vfs) {
            const SyncFileItemPtr item = SyncFileItem::fromSyncJournalFileRecord(record);
            (void)_vfs->markPlaceholderInSync(_canonicalLocalPath + record.path(), VfsFileItem::fromItem(*item));
        }
        const bool canUnlock = read && record.isValid() && record._lockstate._locked && account
            && (!account->capabilities().filesLockTypeAvailable()
                || record._lockstate._lockOwnerType == static_cast<qint64>(SyncFileItemEnums::LockOwnerType::TokenLock))
            && record._lockstate._lockOwnerId == account->davUser();
        if (canUnlock) {
            const QString serverPath = remotePathWithTrailingSlash() + record.path();
            qCDebug(lcFolder) << "Unlocking an office file" << serverPath;
            requestLockState(serverPath, QString::fromUtf8(record._etag), false,
                static_cast<int>(record._lockstate._lockOwnerType));
        } else {
            qCInfo(lcFolder) << "Skipping file" << file << "with rec.isValid():" << record.isValid()
                             << "and rec._lockstate._lockOwnerId:" << record._lockstate._lockOwnerId
                             << "and lock type:" << record._lockstate._lockOwnerType
                             << "and davUser:" << (account ? account->davUser() : QString());
        }
    }
}

void Folder::requestLockState(const QString &serverPath, const QString &etag, bool lock, int ownerType)
{
    const AccountPtr account = _accountState->account();
    if (!account)
        return;
    LockRequest request;
    request.serverPath = serverPath;
    request.lock = lock;
    request.verb = lock ? QByteArrayLiteral("LOCK") : QByteArrayLiteral("UNLOCK");
    // The account sends the request to its WebDAV URL of the path: the same URL identifies the reply.
    QString davRelative = serverPath;
    while (davRelative.startsWith(QLatin1Char('/')))
        davRelative.remove(0, 1);
    request.urlPath = account->davUrl().path() + davRelative;

    // The account drops a request of the same kind for a path still in progress; so does the folder.
    const bool pending = std::any_of(_pendingLockRequests.cbegin(), _pendingLockRequests.cend(),
        [&request](const LockRequest &other) { return other.urlPath == request.urlPath && other.lock == request.lock; });
    if (!pending)
        _pendingLockRequests.append(request);
    // The account makes a new network access manager when its credentials change: follow the current one.
    connect(account->networkAccessManager(), &QNetworkAccessManager::finished, this, &Folder::slotNetworkReplyFinished,
        Qt::UniqueConnection);

    account->setLockFileState(serverPath, remotePathWithTrailingSlash(), _canonicalLocalPath, etag, &_journal,
        lock ? SyncFileItemEnums::LockedItem : SyncFileItemEnums::UnlockedItem,
        static_cast<SyncFileItemEnums::LockOwnerType>(ownerType));
}

void Folder::slotNetworkReplyFinished(QNetworkReply *reply)
{
    if (reply->operation() != QNetworkAccessManager::CustomOperation)
        return;
    const QByteArray verb = reply->request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    if (verb != "LOCK" && verb != "UNLOCK")
        return;
    // Every lock answer of the account follows its reply; a reply of another folder clears the match.
    _answeredLockRequest.reset();
    const QString urlPath = reply->url().path();
    for (int i = 0; i < _pendingLockRequests.size(); ++i) {
        if (_pendingLockRequests.at(i).urlPath == urlPath && _pendingLockRequests.at(i).verb == verb) {
            _answeredLockRequest = _pendingLockRequests.takeAt(i);
            return;
        }
    }
}

void Folder::slotLockAnswer(bool success, const QString &message)
{
    if (!_answeredLockRequest)
        return; // an answer to another folder's request
    const LockRequest request = *_answeredLockRequest;
    _answeredLockRequest.reset();

    if (!success) {
        qCWarning(lcFolder) << (request.lock ? "Failed to lock a file:" : "Failed to unlock a file:")
                            << request.serverPath << message;
        return;
    }
    if (request.lock)
        qCDebug(lcFolder) << "Locking file succeeded" << request.serverPath;
    else
        qCDebug(lcFolder) << "Unlocking an office file succeeded" << request.serverPath;
    // Through the manager's queue: a run must never overlap another folder's run.
    slotScheduleThisFolder();
}

// ---- Folder: messages to the user -----------------------------------------------------------------

void Folder::showSyncResultPopup()
{
    if (const SyncFileItemPtr conflict = _syncResult.firstNewConflictItem())
        postSyncActivityMessage(conflict->destination(), SyncActivityKind::Conflict, _syncResult.numNewConflictItems());
    if (_syncResult.numErrorItems() > 0) {
        const SyncFileItemPtr first = _syncResult.firstItemError();
        postSyncActivityMessage(first ? first->destination() : QString(), SyncActivityKind::Error,
            _syncResult.numErrorItems());
    }
    qCInfo(lcFolder) << "Folder" << _syncResult.folder() << "sync result: " << _syncResult.status();
}

void Folder::postSyncActivityMessage(const QString &file, SyncActivityKind kind, int count)
{
    if (count <= 0)
        return;
    const QString shown = QDir::toNativeSeparators(file);
    QString text;
    if (kind == SyncActivityKind::Error) {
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
    if (FolderUiDelegate *ui = FolderMan::instance() ? FolderMan::instance()->uiDelegate() : nullptr) {
        ui->askRemoveAllFiles(this, direction, answer);
        return;
    }
    // Nobody to ask: what is left on the other side is kept, and brought back.
    qCWarning(lcFolder) << "No window side to ask about removing all files of" << _definition.alias << "; restoring them";
    answer(true);
}

void Folder::slotNewBigFolderDiscovered(const QString &path, bool isExternal)
{
    const QString newFolder = Utility::trailingSlashPath(path);

    bool ok1 = false;
    bool ok2 = false;
    QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok1);
    const QStringList whiteList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok2);
    if (ok1 && ok2 && !blackList.contains(newFolder) && !whiteList.contains(newFolder)) {
        blackList.append(newFolder);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
    }

    bool ok3 = false;
    QStringList undecided = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok3);
    if (!ok3)
        return;
    if (!undecided.contains(newFolder)) {
        undecided.append(newFolder);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, undecided);
        emit newBigFolderDiscovered(newFolder);
    }

    const QString message = isExternal
        ? tr("A folder from an external storage has been added.\n")
        : tr("A new folder larger than %1 MB has been added: %2.\n")
              .arg(ConfigFile().newBigFolderSizeLimit().second)
              .arg(path);
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(),
        message + tr("Please go in the settings to select it if you wish to download it."));
}

void Folder::slotExistingFolderNowBig(const QString &path)
{
    const QString folderPath = Utility::trailingSlashPath(path);
    const bool stopSyncing = ConfigFile().stopSyncingExistingFoldersOverLimit();

    bool ok1 = false;
    bool ok2 = false;
    QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok1);
    QStringList whiteList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok2);
    if (blackList.contains(folderPath) || whiteList.contains(folderPath))
        return;

    if (ok1 && ok2) {
        if (stopSyncing) {
            blackList.append(folderPath);
            _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
            slotTerminateSync();
            startScheduleSelfTimer();
        } else {
            whiteList.append(folderPath);
            _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, whiteList);
        }
    }

    bool ok3 = false;
    QStringList undecided = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok3);
    if (!ok3)
        return;
    if (!undecided.contains(folderPath)) {
        undecided.append(folderPath);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, undecided);
        emit newBigFolderDiscovered(folderPath);
    }

    const QString outcome = stopSyncing ? QStringLiteral("Synchronisation of this folder has been disabled.")
                                        : QStringLiteral("Synchronisation of this folder can be disabled in the settings window.");
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(),
        tr("A folder has surpassed the set folder size limit of %1MB: %2.\n%3")
            .arg(ConfigFile().newBigFolderSizeLimit().second)
            .arg(path, outcome));

    // The question also waits in the tray's activity list of the account.
    FolderSizeLimitQuestion question;
    question.path = path;
    question.localPath = cleanLocalPath() + QLatin1Char('/') + folderPath;
    question.limitMb = ConfigFile().newBigFolderSizeLimit().second;
    question.offerStop = !stopSyncing;
    emit sizeLimitQuestionAsked(question);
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
