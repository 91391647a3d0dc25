#include "folders/folder.h"

#include "accounts/accountmanager.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "engine/localdiscoverytracker.h"
#include "engine/syncoptions.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "folders/folderfilelocks.h"
#include "folders/folderlocalchanges.h"
#include "folders/folderwatcher.h"
#include "folders/syncrunfilelog.h"
#include "network/abstractcredentials.h"
#include "sync/syncengine.h"
#include "utility.h"
#include "vfspluginloader.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPair>
#include <QSettings>
#include <QUrl>

#include <algorithm>

Q_LOGGING_CATEGORY(lcFolder, "corvane.gui.folder", QtInfoMsg)

namespace Kiv {

namespace {
const QLatin1String foldersGroupC("Folders");
const QLatin1String multifoldersGroupC("Multifolders");
const QLatin1String placeholdersGroupC("FoldersWithPlaceholders");

const QList<QPair<QString, QString>> &aliasEscapes()
{
    static const QList<QPair<QString, QString>> escapes = {
        {QStringLiteral("/"), QStringLiteral("__SLASH__")},
        {QStringLiteral("\\"), QStringLiteral("__BSLASH__")},
        {QStringLiteral("?"), QStringLiteral("__QMARK__")},
        {QStringLiteral("%"), QStringLiteral("__PERCENT__")},
        {QStringLiteral("*"), QStringLiteral("__STAR__")},
        {QStringLiteral(":"), QStringLiteral("__COLON__")},
        {QStringLiteral("|"), QStringLiteral("__PIPE__")},
        {QStringLiteral("\""), QStringLiteral("__QUOTE__")},
        {QStringLiteral("<"), QStringLiteral("__LESS_THAN__")},
        {QStringLiteral(">"), QStringLiteral("__GREATER_THAN__")},
        {QStringLiteral("["), QStringLiteral("__PAR_OPEN__")},
        {QStringLiteral("]"), QStringLiteral("__PAR_CLOSE__")},
    };
    return escapes;
}
} // namespace

// ---- FolderDefinition -----------------------------------------------------------------------------

bool FolderDefinition::load(QSettings &settings, const QString &alias, FolderDefinition *folder)
{
    folder->alias = groupNameToAlias(alias);
    folder->localPath = settings.value(QStringLiteral("localPath")).toString();
    folder->journalPath = settings.value(QStringLiteral("journalPath")).toString();
    folder->targetPath = settings.value(QStringLiteral("targetPath")).toString();
    folder->paused = settings.value(QStringLiteral("paused")).toBool();
    folder->pausedForTermsOfService = folder->paused
        && settings.value(QStringLiteral("pausedForTermsOfService")).toBool();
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

QString FolderDefinition::aliasToGroupName(const QString &alias)
{
    QString name = alias;
    for (const auto &escape : aliasEscapes())
        name.replace(escape.first, escape.second);
    return name;
}

QString FolderDefinition::groupNameToAlias(const QString &groupName)
{
    QString alias = groupName;
    for (const auto &escape : aliasEscapes())
        alias.replace(escape.second, escape.first);
    return alias;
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
    Manager *manager, QObject *parent)
    : QObject(parent)
    , _manager(manager)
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
    _syncEngine = std::make_unique<SyncEngine>(account, _canonicalLocalPath, makeSyncOptions(), _definition.targetPath,
        &_journal);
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
    if (_manager) {
        connect(_syncEngine.get(), &SyncEngine::seenLockedFile, this,
            [this](const QString &path) { _manager->slotSyncOnceFileUnlocks(path); });
    }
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

    FolderFileLocks::FolderParts lockParts;
    lockParts.accountState = _accountState.data();
    lockParts.journal = &_journal;
    lockParts.vfs = [this] { return _vfs.data(); };
    lockParts.localPath = [this] { return canonicalLocalPath(); };
    lockParts.relativePathOf = [this](const QString &absolutePath) { return relativePathOf(absolutePath); };
    lockParts.remotePath = [this] { return remotePathWithTrailingSlash(); };
    lockParts.watcher = [this] { return _localChanges->watcher(); };
    lockParts.scheduleSync = [this] { slotScheduleThisFolder(); };
    _fileLocks = std::make_unique<FolderFileLocks>(std::move(lockParts));

    FolderLocalChanges::FolderParts changeParts;
    changeParts.accountState = _accountState.data();
    changeParts.journal = &_journal;
    changeParts.syncEngine = _syncEngine.get();
    changeParts.fileLocks = _fileLocks.get();
    changeParts.vfs = [this] { return _vfs.data(); };
    changeParts.localPath = [this] { return canonicalLocalPath(); };
    changeParts.pathIsIgnored = [this](const QString &absolutePath) { return pathIsIgnored(absolutePath); };
    changeParts.schedulePathForLocalDiscovery = [this](const QString &relativePath) {
        schedulePathForLocalDiscovery(relativePath);
    };
    changeParts.lostChanges = [this] { slotNextSyncFullLocalDiscovery(); };
    changeParts.startScheduleSelfTimer = [this] { startScheduleSelfTimer(); };
    _localChanges = std::make_unique<FolderLocalChanges>(std::move(changeParts));
    // The account page shows the watcher's warning.
    connect(_localChanges.get(), &FolderLocalChanges::watcherWarningChanged, this, &Folder::syncStateChange);
    if (account) {
        connect(account.data(), &Account::wantsFoldersSynced, this, [this] {
            _syncEngine->setLocalDiscoveryOptions(SyncEngine::FilesystemOnly, {});
            QMetaObject::invokeMethod(_syncEngine.get(), &SyncEngine::startSync, Qt::QueuedConnection);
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

bool Folder::multipleAccounts() const
{
    return _manager && _manager->accountManager()->accounts().size() > 1;
}

QString Folder::shellDisplayName() const
{
    if (multipleAccounts() && _accountState->account())
        return QStringLiteral("%1 - %2").arg(displayRemotePath(), _accountState->account()->shortcutName());
    return displayRemotePath();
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

// ---- Folder: settings -----------------------------------------------------------------------------

namespace {
// Runs write on the account's settings group: in the settings of a running folder set-up (written at
// its end), otherwise in settings of its own, written at once.
template <typename Write>
void writeAccountSettings(Folder::Manager *manager, AccountState *accountState, Write write)
{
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
    if (_manager && _manager->deferSaveDuringSetup(const_cast<Folder *>(this)))
        return;
    eraseFromSettings();

    bool alone = true;
    if (_manager) {
        for (Folder *other : _manager->folderMap()) {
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

    writeAccountSettings(_manager, _accountState.data(), [&](QSettings &settings) {
        settings.beginGroup(group);
        settings.beginGroup(FolderDefinition::aliasToGroupName(_definition.alias));
        FolderDefinition::save(settings, _definition);
        settings.endGroup();
        settings.endGroup();
    });
    qCInfo(lcFolder) << "Saved folder" << _definition.alias << "to settings";
}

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
