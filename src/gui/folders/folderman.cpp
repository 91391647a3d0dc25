#include "folders/folderman.h"

#include "account/abstractcredentials.h"
#include "accounts/accountmanager.h"
#include "config/configfile.h"
#include "config/logger.h"
#include "engine/progressdispatcher.h"
#include "engine/syncengine.h"
#include "engine/syncfilestatustracker.h"
#include "filesystem.h"
#include "folders/folderuidelegate.h"
#include "folders/lockwatcher.h"
#include "network/requestetagjob.h"
#include "services/pushnotifications.h"
#include "utility.h"
#include "vfspluginloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <utility>

Q_LOGGING_CATEGORY(lcFolderMan, "corvane.gui.folder.manager", QtInfoMsg)

namespace Kiv {

FolderMan *FolderMan::_instance = nullptr;

namespace {
const QLatin1String foldersGroupC("Folders");
const QLatin1String multifoldersGroupC("Multifolders");
const QLatin1String placeholdersGroupC("FoldersWithPlaceholders");
const QLatin1String versionC("version");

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

Qt::CaseSensitivity pathCaseSensitivity()
{
    return Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
}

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

bool isJournalFileName(const QString &name)
{
    static const QStringList patterns = {QStringLiteral(".sync_*.db"), QStringLiteral("._sync_*.db")};
    return QDir::match(patterns, name);
}
} // namespace

// ---- Life -----------------------------------------------------------------------------------------

FolderMan::FolderMan(QObject *parent)
    : QObject(parent)
    , _unlockWatcher(std::make_unique<LockWatcher>())
    , _navigationPaneHelper(this)
{
    if (_instance)
        qCCritical(lcFolderMan) << "ASSERT failure: a second folder manager was created";
    _instance = this;
    RemoteWipe::setLocalDataWiper(this);

    _remotePollInterval = milliseconds(ConfigFile().remotePollInterval());
    qCInfo(lcFolderMan) << "setting remote poll timer interval to" << _remotePollInterval.count() << "msec";
    _remotePollTimer.setInterval(_remotePollInterval);
    connect(&_remotePollTimer, &QTimer::timeout, this, &FolderMan::slotEtagPollTimerTimeout);
    _remotePollTimer.start();

    _queueStartTimer.setSingleShot(true);
    connect(&_queueStartTimer, &QTimer::timeout, this, &FolderMan::slotStartScheduledFolderSync);

    _periodicCheckTimer.setInterval(5000);
    connect(&_periodicCheckTimer, &QTimer::timeout, this, &FolderMan::slotScheduleFolderByTime);
    _periodicCheckTimer.start();

    connect(AccountManager::instance(), &AccountManager::removeAccountFolders, this,
        &FolderMan::slotRemoveFoldersForAccount);
    connect(AccountManager::instance(), &AccountManager::accountSyncConnectionRemoved, this,
        &FolderMan::slotAccountRemoved);
    connect(_unlockWatcher.get(), &LockWatcher::fileUnlocked, this, &FolderMan::slotWatchedFileUnlocked);
    connect(this, &FolderMan::folderListChanged, this, &FolderMan::slotSetupPushNotifications);
}

FolderMan::~FolderMan()
{
    qDeleteAll(_folderMap);
    _folderMap.clear();
    if (RemoteWipe::localDataWiper() == this)
        RemoteWipe::setLocalDataWiper(nullptr);
    _instance = nullptr;
}

FolderMan *FolderMan::instance()
{
    return _instance;
}

// ---- Folders --------------------------------------------------------------------------------------

QString FolderMan::aliasToGroupName(const QString &alias)
{
    QString name = alias;
    for (const auto &escape : aliasEscapes())
        name.replace(escape.first, escape.second);
    return name;
}

QString FolderMan::groupNameToAlias(const QString &groupName)
{
    QString alias = groupName;
    for (const auto &escape : aliasEscapes())
        alias.replace(escape.second, escape.first);
    return alias;
}

Folder *FolderMan::folderByAlias(const QString &alias) const
{
    if (alias.isEmpty())
        return nullptr;
    return _folderMap.value(alias, nullptr);
}

Folder *FolderMan::folderContainingPath(const QString &path) const
{
    const QString target = QDir::cleanPath(path) + QLatin1Char('/');
    for (Folder *folder : _folderMap) {
        const QString folderPath = folder->cleanLocalPath() + QLatin1Char('/');
        if (target.startsWith(folderPath, pathCaseSensitivity()))
            return folder;
    }
    return nullptr;
}

QStringList FolderMan::localPathsForServerPath(const QString &serverPath, const AccountPtr &account) const
{
    QString path = serverPath;
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    QStringList result;
    for (Folder *folder : _folderMap) {
        if (account && folder->accountState()->account() != account)
            continue;
        const QString remote = folder->remotePathWithTrailingSlash();
        if (!path.startsWith(remote))
            continue;
        const QString local = folder->cleanLocalPath() + QLatin1Char('/') + path.mid(remote.length());
        if (FileSystem::fileExists(local))
            result.append(local);
    }
    return result;
}

Folder *FolderMan::addFolder(AccountState *accountState, const FolderDefinition &folderDefinition)
{
    FolderDefinition definition = folderDefinition;
    definition.journalPath = definition.standardJournalPath(accountState->account());

    if (!ensureJournalGone(definition.journalFilePath()))
        return nullptr;

    auto vfs = createVfsFromPlugin(definition.virtualFilesMode);
    if (!vfs) {
        qCWarning(lcFolderMan) << "Could not load plugin for mode" << definition.virtualFilesMode;
        return nullptr;
    }

    Folder *folder = addFolderInternal(definition, accountState, std::move(vfs));

    bool samePathAsOther = false;
    for (Folder *other : _folderMap) {
        if (other != folder && other->cleanLocalPath() == folder->cleanLocalPath())
            samePathAsOther = true;
    }
    folder->setKeepInFoldersGroup(!samePathAsOther);

    folder->saveToSettings();
    emit folderSyncStateChange(folder);
    emit folderListChanged(_folderMap);

    _navigationPaneHelper.scheduleRegistryUpdate();
    return folder;
}

Folder *FolderMan::addFolderInternal(FolderDefinition folderDefinition, AccountState *accountState,
    std::unique_ptr<Vfs> vfs)
{
    const QString originalAlias = folderDefinition.alias;
    int count = 0;
    while (folderDefinition.alias.isEmpty() || _folderMap.contains(folderDefinition.alias)
        || _reservedAliases.contains(folderDefinition.alias)) {
        ++count;
        folderDefinition.alias = QString::number(originalAlias.toInt() + count);
    }

    auto *folder = new Folder(folderDefinition, accountState, std::move(vfs), this);

    if (_navigationPaneHelper.showInExplorerNavigationPane() && folderDefinition.navigationPaneClsid.isNull()) {
        folder->setNavigationPaneClsid(QUuid::createUuid());
        folder->saveToSettings();
    }

    qCInfo(lcFolderMan) << "Adding folder to Folder Map " << folder << folder->alias();
    _folderMap[folder->alias()] = folder;
    if (folder->isSyncPaused())
        _pausedFolders.insert(folder);

    connect(&folder->syncEngine().syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, this,
        &FolderMan::fileStatusChanged);
    connect(folder, &Folder::sizeLimitQuestionAsked, this,
        [this, folder](const FolderSizeLimitQuestion &question) { emit sizeLimitQuestionAsked(folder, question); });
    connect(folder, &Folder::wipeStarted, this, [this, folder] { emit unregisterPathRequested(folder->alias()); });
    connect(folder, &Folder::watchedFileChangedExternally, &folder->syncEngine().syncFileStatusTracker(),
        &SyncFileStatusTracker::slotPathTouched);
    connect(folder, &Folder::syncStarted, this, &FolderMan::slotFolderSyncStarted);
    connect(folder, &Folder::syncFinished, this, &FolderMan::slotFolderSyncFinished);
    connect(folder, &Folder::syncStateChange, this, &FolderMan::slotForwardFolderSyncStateChange);
    connect(folder, &Folder::syncPausedChanged, this, &FolderMan::slotFolderSyncPaused);
    connect(folder, &Folder::canSyncChanged, this, &FolderMan::slotFolderCanSyncChanged);

    folder->setUpWatcher();
    registerFolderWithSocketApi(folder);
    return folder;
}

void FolderMan::registerFolderWithSocketApi(Folder *folder)
{
    if (!folder)
        return;
    if (QFileInfo(folder->canonicalLocalPath()).isDir() && folder->canSync())
        emit registerPathRequested(folder->alias());
}

void FolderMan::removeFolder(Folder *folder)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "Can not remove null folder";
        return;
    }
    qCInfo(lcFolderMan) << "Removing " << folder->alias();

    const bool currentlyRunning = folder->isSyncingOrHydrating();
    if (currentlyRunning)
        folder->slotTerminateSync();

    if (_scheduleQueue.removeAll(folder) > 0)
        emit scheduleQueueChanged();

    folder->setSyncPaused(true);
    folder->wipeForRemoval();
    folder->eraseFromSettings();
    Utility::removeFavLink(folder->canonicalLocalPath());

    detachFolder(folder);

    if (currentlyRunning) {
        // Destroyed once the terminated run reports its end.
        connect(folder, &Folder::syncFinished, this, &FolderMan::slotFolderSyncFinished);
        connect(folder, &Folder::syncFinished, folder, &QObject::deleteLater);
    } else
        delete folder;

    _navigationPaneHelper.scheduleRegistryUpdate();
    emit folderListChanged(_folderMap);
}

void FolderMan::detachFolder(Folder *folder)
{
    if (!folder)
        return;
    emit unregisterPathRequested(folder->alias());
    _folderMap.remove(folder->alias());
    // A later folder may be made at the same address; it must not inherit this one's pause.
    _pausedFolders.remove(folder);
    disconnect(folder, &Folder::syncStarted, this, nullptr);
    disconnect(folder, &Folder::syncFinished, this, nullptr);
    disconnect(folder, &Folder::syncStateChange, this, nullptr);
    disconnect(folder, &Folder::syncPausedChanged, this, nullptr);
    disconnect(&folder->syncEngine().syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, this,
        &FolderMan::fileStatusChanged);
    disconnect(folder, &Folder::watchedFileChangedExternally, &folder->syncEngine().syncFileStatusTracker(),
        &SyncFileStatusTracker::slotPathTouched);
}

int FolderMan::unloadAndDeleteAllFolders()
{
    int count = 0;
    const Folder::Map folders = _folderMap;
    for (Folder *folder : folders) {
        detachFolder(folder);
        delete folder;
        ++count;
    }
    if (!_folderMap.isEmpty())
        qCCritical(lcFolderMan) << "ASSERT failure: folders left after unloading all";
    _lastFinishedFolder.clear();
    _runningFolder.clear();
    _scheduleQueue.clear();
    emit folderListChanged(_folderMap);
    emit scheduleQueueChanged();
    return count;
}

bool FolderMan::ensureJournalGone(const QString &journalDbFile)
{
    while (QFile::exists(journalDbFile) && !QFile::remove(journalDbFile)) {
        qCWarning(lcFolderMan) << "Could not remove old db file at" << journalDbFile;
        FolderUiDelegate *ui = instance() ? instance()->uiDelegate() : nullptr;
        if (!ui || !ui->retryJournalRemoval(journalDbFile))
            return false;
    }
    return true;
}

bool FolderMan::ignoreHiddenFiles() const
{
    if (_folderMap.isEmpty())
        return false;
    return _folderMap.first()->ignoreHiddenFiles();
}

void FolderMan::setIgnoreHiddenFiles(bool ignore)
{
    for (Folder *folder : std::as_const(_folderMap)) {
        folder->setIgnoreHiddenFiles(ignore);
        folder->saveToSettings();
    }
}

void FolderMan::applyNetworkLimitsForAccount(const AccountPtr &account)
{
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->accountState()->account() == account && folder->isSyncingOrHydrating())
            folder->applyNetworkLimits();
    }
}

void FolderMan::removeE2eFiles(const AccountPtr &account) const
{
    for (Folder *folder : _folderMap) {
        if (folder->accountState()->account()->id() == account->id())
            folder->removeLocalE2eFiles();
    }
}

Folder *FolderMan::moveToSelectiveSyncList(const QString &localPath, SyncJournalDb::SelectiveSyncListType type)
{
    Folder *folder = folderContainingPath(localPath);
    if (!folder)
        return nullptr;
    const QString relative = localPath.mid(folder->cleanLocalPath().length() + 1);
    if (type == SyncJournalDb::SelectiveSyncBlackList)
        folder->moveToBlackList(relative);
    else
        folder->moveToWhiteList(relative);
    return folder;
}

Folder *FolderMan::addPathToSelectiveSyncBlacklist(const QString &localPath)
{
    return moveToSelectiveSyncList(localPath, SyncJournalDb::SelectiveSyncBlackList);
}

Folder *FolderMan::addPathToSelectiveSyncWhitelist(const QString &localPath)
{
    return moveToSelectiveSyncList(localPath, SyncJournalDb::SelectiveSyncWhiteList);
}

// ---- Set-up from the configuration ----------------------------------------------------------------

int FolderMan::setupFolders()
{
    Utility::registerUriHandlerForLocalEditing();
    unloadAndDeleteAllFolders();

    auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
    const QStringList accountsWithSettings = settings->childGroups();
    if (accountsWithSettings.isEmpty()) {
        const int result = setupFoldersMigration();
        if (result > 0)
            AccountManager::instance()->save(false);
        return result;
    }

    qCInfo(lcFolderMan) << "Setup folders from settings file";

    // Folders save themselves while they are set up; the file is written once at the end instead of
    // once per folder, also when a step returns early.
    _setupSettings = ConfigFile::settingsWithGroup(QString());
    _deferSaves = true;
    const auto writeSettings = qScopeGuard([this] {
        _deferSaves = false;
        writeDeferredSaves();
        _setupSettings->sync();
        _setupSettings.reset();
    });

    QStringList skipSettingsKeys;
    backwardMigrationSettingsKeys(&skipSettingsKeys, &skipSettingsKeys);

    const QList<AccountStatePtr> accounts = AccountManager::instance()->accounts();
    for (const AccountStatePtr &account : accounts) {
        const QString id = account->account()->id();
        if (!accountsWithSettings.contains(id))
            continue;
        settings->beginGroup(id);

        // The entries are listed before any folder is made: a folder saves itself while it is set up
        // (a legacy upgrade, a moved journal) and may land in a group that is read after its own.
        QHash<QString, QStringList> entriesByGroup;
        for (const QString &groupName : {QString(foldersGroupC), QString(multifoldersGroupC), QString(placeholdersGroupC)}) {
            settings->beginGroup(groupName);
            entriesByGroup.insert(groupName, settings->childGroups());
            settings->endGroup();
        }

        const auto process = [&](const QString &groupName, bool backwardsCompatible, bool foldersWithPlaceholders) {
            settings->beginGroup(groupName);
            if (skipSettingsKeys.contains(settings->group())) {
                qCWarning(lcFolderMan) << "Folder structure" << groupName << "is too new, ignoring";
            } else {
                setupFoldersHelper(*settings, entriesByGroup.value(groupName), account, skipSettingsKeys,
                    backwardsCompatible, foldersWithPlaceholders);
            }
            settings->endGroup();
        };
        process(foldersGroupC, true, false);
        process(multifoldersGroupC, false, false);
        process(placeholdersGroupC, false, true);

        settings->endGroup();
    }

    _deferSaves = false;
    writeDeferredSaves();

    emit folderListChanged(_folderMap);

    for (Folder *folder : std::as_const(_folderMap))
        folder->saveAfterVirtualFilesSwitch();

    return static_cast<int>(_folderMap.size());
}

void FolderMan::reportUnloadableFolder(const QString &groupName, const QString &reason)
{
    _reservedAliases.insert(groupName);
    qCWarning(lcFolderMan) << "Folder" << groupName << "is kept in the settings but not loaded:" << reason;
    Logger::instance()->postGuiLog(tr("Folder not loaded"),
        tr("The sync folder \"%1\" could not be set up: %2 Its settings are kept.")
            .arg(groupNameToAlias(groupName), reason));
}

// Aliases are unique in the program, not in the configuration: two accounts may both hold a folder
// "0". The later one gets a new alias; its entry moves to that name, so that it is not kept twice.
// The entry is removed and the folder saved under its new name once all entries are read.
void FolderMan::noteEntryOfRenamedFolder(const QSettings &entry, Folder *folder, const QString &loadedAlias)
{
    if (folder->alias() == loadedAlias)
        return;
    qCInfo(lcFolderMan) << "Folder" << loadedAlias << "of" << folder->accountState()->account()->id()
                        << "is renamed to" << folder->alias();
    _entriesToRemove.append(entry.group());
    folder->saveToSettings();
}

bool FolderMan::deferSaveDuringSetup(Folder *folder)
{
    if (!_deferSaves)
        return false;
    if (!_deferredSaves.contains(folder))
        _deferredSaves.append(folder);
    return true;
}

// Old entries go first: a renamed folder may take the name of an entry that was itself renamed.
void FolderMan::writeDeferredSaves()
{
    const bool deferring = std::exchange(_deferSaves, false);
    for (const QString &group : std::exchange(_entriesToRemove, {}))
        _setupSettings->remove(group);
    for (const QPointer<Folder> &folder : std::exchange(_deferredSaves, {})) {
        if (folder)
            folder->saveToSettings();
    }
    _deferSaves = deferring;
}

void FolderMan::setupFoldersHelper(QSettings &settings, const QStringList &entries, AccountStatePtr account,
    const QStringList &ignoreKeys, bool backwardsCompatible, bool foldersWithPlaceholders)
{
    for (const QString &folderAlias : entries) {
        settings.beginGroup(folderAlias);
        const auto closeEntry = qScopeGuard([&settings] { settings.endGroup(); });

        if (ignoreKeys.contains(settings.group())) {
            qCInfo(lcFolderMan) << "Folder" << folderAlias << "is too new, ignoring";
            _reservedAliases.insert(folderAlias);
            continue;
        }

        FolderDefinition folderDefinition;
        if (!FolderDefinition::load(settings, folderAlias, &folderDefinition))
            continue;

        const QString defaultJournalPath = folderDefinition.standardJournalPath(account->account());
        if (folderDefinition.journalPath.isEmpty())
            folderDefinition.journalPath = defaultJournalPath;

        // Without a VFS object the folder cannot start; such an entry is kept as it is (its journal
        // included) for an installation that has the back end.
        auto vfs = createVfsFromPlugin(folderDefinition.virtualFilesMode);
        if (!vfs) {
            qCWarning(lcFolderMan) << "Could not load plugin for mode" << folderDefinition.virtualFilesMode;
            reportUnloadableFolder(folderAlias,
                tr("The virtual files mode \"%1\" is not available.")
                    .arg(Vfs::modeToString(folderDefinition.virtualFilesMode)));
            continue;
        }

        if (!folderDefinition.journalPath.startsWith(QLatin1Char('.'))) {
            const QString oldJournal = folderDefinition.journalPath;
            const QString oldJournalShm = oldJournal + QLatin1String("-shm");
            const QString oldJournalWal = oldJournal + QLatin1String("-wal");
            folderDefinition.journalPath = defaultJournalPath;

            emit unregisterPathRequested(folderAlias);

            const QString newJournal = folderDefinition.localPath + QLatin1Char('/') + folderDefinition.journalPath;
            bool ok = true;
            if (QFile::exists(oldJournal))
                ok = QFile::rename(oldJournal, newJournal);
            if (QFile::exists(oldJournalShm))
                ok = ok && QFile::rename(oldJournalShm, newJournal + QLatin1String("-shm"));
            if (QFile::exists(oldJournalWal))
                ok = ok && QFile::rename(oldJournalWal, newJournal + QLatin1String("-wal"));

            if (ok)
                qCInfo(lcFolderMan) << "Successfully migrated syncjournal database.";
            else
                qCWarning(lcFolderMan) << "Wasn't able to move 3.0 syncjournal database files to new location. "
                                          "One-time loss off sync settings possible.";

            Folder *folder = addFolderInternal(folderDefinition, account.data(), std::move(vfs));
            noteEntryOfRenamedFolder(settings, folder, folderDefinition.alias);
            folder->saveToSettings();
            // The journal has moved on disk: its new path is written now.
            writeDeferredSaves();
            if (_setupSettings)
                _setupSettings->sync();
            continue;
        }

        if (folderDefinition.journalPath.startsWith(QLatin1String("._sync_"))
            && defaultJournalPath.startsWith(QLatin1String(".sync_"))
            && !QFile::exists(folderDefinition.journalFilePath())) {
            folderDefinition.journalPath = defaultJournalPath;
        }

        if (backwardsCompatible)
            SyncJournalDb::maybeMigrateDb(folderDefinition.localPath, folderDefinition.journalFilePath());

        // Read before the folder exists: a legacy folder rewrites its own entry while it is made.
        const bool legacyPlaceholders = settings.value(versionC, 1).toInt() == 1
            && settings.value(QStringLiteral("usePlaceholders"), false).toBool();

        Folder *folder = addFolderInternal(folderDefinition, account.data(), std::move(vfs));
        noteEntryOfRenamedFolder(settings, folder, folderDefinition.alias);

        if (legacyPlaceholders) {
            qCInfo(lcFolderMan) << "Migrate: From usePlaceholders to PinState::OnlineOnly";
            folder->setRootPinState(PinState::OnlineOnly);
        }
        if (backwardsCompatible)
            folder->setKeepInFoldersGroup(true);
        if (foldersWithPlaceholders)
            folder->setKeepInPlaceholdersGroup(true);

        scheduleFolder(folder);
        emit folderSyncStateChange(folder);
    }
}

int FolderMan::setupFoldersMigration()
{
    ConfigFile cfg;
    _folderConfigPath = cfg.configPath();
    QString dirPath = _folderConfigPath;
    const QString legacyConfigPath = ConfigFile::discoveredLegacyConfigPath();
    if (!legacyConfigPath.isEmpty()) {
        qCInfo(lcFolderMan) << "Starting folder migration from legacy path:" << legacyConfigPath;
        dirPath = legacyConfigPath;
    }
    qCInfo(lcFolderMan) << "Setup folders from" << dirPath;

    const QDir dir(dirPath);
    const QStringList files = dir.entryList({QStringLiteral("*.cfg")}, QDir::Files | QDir::Hidden);
    const QList<AccountStatePtr> accounts = AccountManager::instance()->accounts();
    for (const QString &file : files) {
        for (const AccountStatePtr &account : accounts)
            setupLegacyFolder(dir.filePath(file), account.data());
    }

    emit folderListChanged(_folderMap);
    return static_cast<int>(_folderMap.size());
}

void FolderMan::setupLegacyFolder(const QString &fileNamePath, AccountState *accountState)
{
    qCInfo(lcFolderMan) << "  ` -> setting up:" << fileNamePath;
    if (!QFileInfo(fileNamePath).isReadable()) {
        qCWarning(lcFolderMan) << "Cannot read folder definition for alias " + fileNamePath;
        return;
    }
    QSettings settings(fileNamePath, QSettings::IniFormat);
    qCInfo(lcFolderMan) << "    -> file path: " << settings.fileName();

    if (settings.childGroups().isEmpty()) {
        qCWarning(lcFolderMan) << "empty file:" << fileNamePath;
        return;
    }
    if (!accountState) {
        qCCritical(lcFolderMan) << "can't create folder without an account";
        return;
    }

    const QString accountId = accountState->account()->id();
    settings.beginGroup(QStringLiteral("Accounts"));
    qCDebug(lcFolderMan) << "try to migrate accountId:" << accountId;
    settings.beginGroup(accountId);

    settings.beginGroup(placeholdersGroupC);
    migrateLegacyGroup(settings, placeholdersGroupC, accountState);
    _navigationPaneHelper.scheduleRegistryUpdate();
    settings.endGroup();

    settings.beginGroup(foldersGroupC);
    migrateLegacyGroup(settings, foldersGroupC, accountState);
    settings.endGroup();

    settings.endGroup();
    settings.endGroup();
}

void FolderMan::migrateLegacyGroup(QSettings &settings, const QString &groupName, AccountState *accountState)
{
    const QStringList entries = settings.childGroups();
    if (entries.isEmpty()) {
        qCDebug(lcFolderMan) << "There are no" << groupName << "to migrate from account"
                             << accountState->account()->id();
        return;
    }
    for (const QString &alias : entries) {
        settings.beginGroup(alias);
        const auto closeEntry = qScopeGuard([&settings] { settings.endGroup(); });
        qCDebug(lcFolderMan) << "try to migrate" << groupName << "alias:" << alias;

        const QString localPath = settings.value(QStringLiteral("localPath")).toString();
        const QString targetPath = settings.value(QStringLiteral("targetPath")).toString();
        const QString journalPath = settings.value(QStringLiteral("journalPath")).toString();
        const bool paused = settings.value(QStringLiteral("paused"), false).toBool();
        const bool ignoreHiddenFiles = settings.value(QStringLiteral("ignoreHiddenFiles"), false).toBool();
        const QString modeText = settings.value(QStringLiteral("virtualFilesMode"), false).toString();

        if (localPath.isEmpty()) {
            qCDebug(lcFolderMan) << "localPath is empty";
            continue;
        }
        if (targetPath.isEmpty()) {
            qCDebug(lcFolderMan) << "targetPath is empty";
            continue;
        }
        if (journalPath.isEmpty()) {
            qCDebug(lcFolderMan) << "journalPath is empty";
            continue;
        }
        qCDebug(lcFolderMan) << alias << "located at" << localPath;

        FolderDefinition definition;
        definition.alias = alias;
        definition.localPath = localPath;
        definition.targetPath = targetPath;
        definition.journalPath = journalPath;
        definition.paused = paused;
        definition.ignoreHiddenFiles = ignoreHiddenFiles;
        if (const auto mode = Vfs::modeFromString(modeText))
            definition.virtualFilesMode = *mode;
        else
            qCWarning(lcFolderMan) << "Unknown virtualFilesMode:" << modeText << "assuming 'off'";
        qCDebug(lcFolderMan) << "folderDefinition.alias" << definition.alias;
        qCDebug(lcFolderMan) << "folderDefinition.virtualFilesMode" << definition.virtualFilesMode;

        auto vfs = createVfsFromPlugin(definition.virtualFilesMode);
        if (!vfs) {
            // The old client's file is left as it is; nothing of it is lost.
            qCWarning(lcFolderMan) << "Could not load plugin for mode" << definition.virtualFilesMode;
            reportUnloadableFolder(alias,
                tr("The virtual files mode \"%1\" is not available.").arg(Vfs::modeToString(definition.virtualFilesMode)));
            continue;
        }

        Folder *folder = addFolderInternal(definition, accountState, std::move(vfs));

        bool ok = false;
        QStringList blackList = folder->journal()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        if (!ok)
            qCInfo(lcFolderMan) << "There was a problem retrieving the database selective sync for " << folder;
        blackList += settings.value(QStringLiteral("blackList")).toStringList();
        if (!blackList.isEmpty()) {
            qCInfo(lcFolderMan) << "Legacy selective sync list found:" << blackList;
            for (const QString &path : std::as_const(blackList))
                folder->migrateLegacyBlackListPath(path);
            settings.remove(QStringLiteral("blackList"));
        }

        folder->saveToSettings();
        qCInfo(lcFolderMan) << "Migrated!" << folder->canonicalLocalPath();
        settings.sync();
        scheduleFolder(folder);
        emit folderSyncStateChange(folder);
        Utility::migrateFavLink(folder->cleanLocalPath());
    }
}

void FolderMan::backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys)
{
    auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));

    const auto processSubgroup = [&](const QString &name) {
        settings->beginGroup(name);
        const int foldersVersion = settings->value(versionC, 1).toInt();
        qCInfo(lcFolderMan) << "FolderDefinition::maxSettingsVersion:" << FolderDefinition::maxSettingsVersion;
        if (foldersVersion > FolderDefinition::maxFolderGroupVersion) {
            qCInfo(lcFolderMan) << "Ignoring group:" << name << "version:" << foldersVersion;
            deleteKeys->append(settings->group());
        } else {
            const QStringList entries = settings->childGroups();
            for (const QString &folderAlias : entries) {
                settings->beginGroup(folderAlias);
                const int folderVersion = settings->value(versionC, 1).toInt();
                if (folderVersion > FolderDefinition::maxSettingsVersion) {
                    qCInfo(lcFolderMan) << "Ignoring folder:" << folderAlias << "version:" << folderVersion;
                    ignoreKeys->append(settings->group());
                }
                settings->endGroup();
            }
        }
        settings->endGroup();
    };

    const QStringList accounts = settings->childGroups();
    for (const QString &accountId : accounts) {
        settings->beginGroup(accountId);
        processSubgroup(foldersGroupC);
        processSubgroup(multifoldersGroupC);
        processSubgroup(placeholdersGroupC);
        settings->endGroup();
    }
}

// ---- New-folder path validation -------------------------------------------------------------------

QString FolderMan::resolvedPath(const QString &path)
{
    if (FileSystem::fileExists(path))
        return QFileInfo(path).canonicalFilePath();
    const QString parent = QFileInfo(path).path();
    if (parent == path || QDir::cleanPath(parent) == QDir::cleanPath(path))
        return path;
    return resolvedPath(parent) + QLatin1Char('/') + QFileInfo(path).fileName();
}

int FolderMan::countJournalFiles(const QString &directory)
{
    const QDir dir(directory);
    int count = 0;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        if (isJournalFileName(entry.fileName()))
            ++count;
    }
    return count;
}

QString FolderMan::pathProblemForNewFolder(const QString &path)
{
    [[maybe_unused]] Utility::NtfsPermissionLookupRAII ntfsPermissions;
    if (path.isEmpty())
        return tr("Please choose a different location. The selected folder isn't valid.");

    const QString native = QDir::toNativeSeparators(path);
    if (countJournalFiles(path) > 0)
        return tr("Please choose a different location. %1 is already being used as a sync folder.").arg(native);

    if (!FileSystem::fileExists(path)) {
        const QString parent = QFileInfo(path).path();
        if (parent == path || QDir::cleanPath(parent) == QDir::cleanPath(path))
            return tr("Please choose a different location. The path %1 doesn't exist.").arg(native);
        return pathProblemForNewFolder(parent);
    }
    if (!FileSystem::isDir(path))
        return tr("Please choose a different location. The path %1 isn't a folder.").arg(native);
    if (!FileSystem::isWritable(path) && !Utility::canCreateFileInPath(path)) {
        //: folder location
        return tr("Please choose a different location. You don't have enough permissions to write to %1.").arg(native);
    }
    return QString();
}

QPair<FolderMan::PathValidityResult, QString> FolderMan::checkPathValidityForNewFolder(const QString &path,
    const QUrl &serverUrl) const
{
    const QString problem = pathProblemForNewFolder(path);
    if (!problem.isEmpty()) {
        qCDebug(lcFolderMan) << problem << path;
        return {PathValidityResult::InvalidPath, problem};
    }

    const Qt::CaseSensitivity cs = pathCaseSensitivity();
    const QString userDir = QDir::cleanPath(resolvedPath(path)) + QLatin1Char('/');
    for (Folder *folder : _folderMap) {
        const QString folderDir = QDir::cleanPath(resolvedPath(folder->canonicalLocalPath())) + QLatin1Char('/');
        const bool differ = QString::compare(folderDir, userDir, cs) != 0;
        if (differ && folderDir.startsWith(userDir, cs)) {
            return {PathValidityResult::ContainsSyncFolder,
                tr("Please choose a different location. %1 is already being used as a sync folder.")
                    .arg(QDir::toNativeSeparators(path))};
        }
        if (differ && userDir.startsWith(folderDir, cs)) {
            return {PathValidityResult::InsideSyncFolder,
                tr("Please choose a different location. %1 is already contained in a folder used as a sync folder.")
                    .arg(QDir::toNativeSeparators(path))};
        }
        if (!differ && serverUrl.isValid()) {
            const AccountPtr account = folder->accountState()->account();
            QUrl folderUrl = account->url();
            if (account->credentials())
                folderUrl.setUserName(account->credentials()->user());
            if (folderUrl == serverUrl) {
                //: folder location, server url
                return {PathValidityResult::SameFolderSameServer,
                    tr("Please choose a different location. %1 is already being used as a sync folder for %2.")
                        .arg(QDir::toNativeSeparators(path), serverUrl.toString())};
            }
        }
    }
    return {PathValidityResult::Valid, QString()};
}

QString FolderMan::suggestPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl,
    NewFolderType folderType) const
{
    const QString parentDir = QFileInfo(basePath).dir().canonicalPath();
    if (!parentDir.isEmpty() && folderContainingPath(parentDir))
        return basePath;

    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QString candidate = attempt == 1 ? basePath : basePath + QString::number(attempt);
        if (!checkPathValidityForNewFolder(candidate, serverUrl).second.isEmpty())
            continue;
        if (folderType == NewFolderType::NewFolder && QFileInfo::exists(candidate))
            continue;
        return candidate;
    }
    return basePath;
}

std::optional<QString> FolderMan::folderLinkedToMultipleAccountsMessage(const QString &path)
{
    if (countJournalFiles(path) < 2)
        return std::nullopt;
    return tr("The folder %1 is linked to multiple accounts.\nThis setup can cause data loss and it is no longer "
              "supported.\nTo resolve this issue: please remove %1 from one of the accounts and create a new sync "
              "folder.\nFor advanced users: this issue might be related to multiple sync database files found in "
              "one folder. Please check %1 for outdated and unused .sync_*.db files and remove them.")
        .arg(path);
}

// ---- Status texts ---------------------------------------------------------------------------------

void FolderMan::overallStatusForFolders(const QList<Folder *> &folders, SyncResult::Status *status,
    bool *unresolvedConflicts, const ProgressInfo **progress)
{
    *status = SyncResult::Undefined;
    *unresolvedConflicts = false;

    const auto conflicts = [](const SyncResult &result) {
        return result.numNewConflictItems() + result.numOldConflictItems() > 0;
    };

    if (folders.size() == 1) {
        Folder *folder = folders.first();
        if (!folder)
            return;
        const SyncResult result = folder->syncResult();
        if (folder->isSyncPaused()) {
            *status = SyncResult::Paused;
        } else {
            *status = result.status();
            if (*status == SyncResult::Undefined)
                *status = SyncResult::Error;
            else if (*status == SyncResult::Problem)
                *status = SyncResult::Success;
        }
        *unresolvedConflicts = conflicts(result);
        if (progress)
            *progress = &folder->syncEngine().progressInfo();
        return;
    }

    bool notStarted = false, running = false, paused = false, good = false, error = false;
    for (Folder *folder : folders) {
        if (error)
            break;
        if (!folder)
            continue;
        const SyncResult result = folder->syncResult();
        if (folder->isSyncPaused()) {
            paused = true;
        } else {
            switch (result.status()) {
            case SyncResult::Undefined:
            case SyncResult::NotYetStarted:
                notStarted = true;
                break;
            case SyncResult::SyncPrepare:
            case SyncResult::SyncRunning:
                running = true;
                break;
            case SyncResult::SyncAbortRequested:
            case SyncResult::Paused:
                paused = true;
                break;
            case SyncResult::Success:
            case SyncResult::Problem:
                good = true;
                break;
            case SyncResult::Error:
            case SyncResult::SetupError:
                error = true;
                break;
            }
        }
        if (conflicts(result))
            *unresolvedConflicts = true;
    }

    if (error)
        *status = SyncResult::Error;
    else if (paused)
        *status = SyncResult::Paused;
    else if (running)
        *status = SyncResult::SyncRunning;
    else if (good)
        *status = SyncResult::Success;
    else if (notStarted)
        *status = SyncResult::Undefined;
}

QString FolderMan::statusTextForTray(SyncResult::Status status, bool hasUnresolvedConflicts, bool paused,
    const ProgressInfo *progress)
{
    QString text;
    switch (status) {
    case SyncResult::Undefined:
        text = tr("Undefined state.");
        break;
    case SyncResult::NotYetStarted:
        text = tr("Waiting to start syncing.");
        break;
    case SyncResult::SyncPrepare:
        text = tr("Preparing for sync.");
        break;
    case SyncResult::SyncRunning:
        if (!progress || progress->status() != ProgressInfo::Propagation) {
            text = tr("Sync is running.");
            break;
        } else {
            const quint64 eta = progress->totalProgress().estimatedEta;
            const bool trusted = progress->trustEta();
            if (progress->totalSize() != 0) {
                const QString size = Utility::octetsToString(progress->totalSize());
                if (trusted && eta != 0)
                    text = tr("Syncing %1 (%2 left)").arg(size, Utility::durationToDescriptiveString1(eta));
                else if (trusted)
                    text = tr("Syncing %1 (A few seconds left)").arg(size);
                else
                    text = tr("Syncing %1").arg(size);
            } else {
                const qint64 current = progress->currentFile();
                const qint64 total = std::max(progress->totalFiles(), current);
                if (!trusted)
                    text = tr("Syncing %1 of %2").arg(current).arg(total);
                else if (eta != 0)
                    text = tr("Syncing %1 of %2 (%3 left)").arg(current).arg(total).arg(Utility::durationToDescriptiveString1(eta));
                else
                    text = tr("Syncing %1 of %2 (A few seconds left)").arg(current).arg(total);
            }
        }
        break;
    case SyncResult::SyncAbortRequested:
        text = tr("Sync request was cancelled.");
        break;
    case SyncResult::Success:
    case SyncResult::Problem:
        text = hasUnresolvedConflicts ? tr("Sync finished with unresolved conflicts.") : tr("Last sync was successful.");
        break;
    case SyncResult::Error:
        break;
    case SyncResult::SetupError:
        text = tr("Setup error.");
        break;
    case SyncResult::Paused:
        text = tr("Sync is paused.");
        break;
    }
    if (paused)
        text = tr("%1 (Sync is paused)").arg(text);
    return text;
}

// ---- Scheduling -----------------------------------------------------------------------------------

std::chrono::milliseconds FolderMan::failureDelay(int failedSyncsInARow) const
{
    if (failedSyncsInARow >= 7)
        return _failureDelays[2];
    if (failedSyncsInARow >= 5)
        return _failureDelays[1];
    if (failedSyncsInARow >= 3)
        return _failureDelays[0];
    return milliseconds(0);
}

std::chrono::milliseconds FolderMan::nextSyncDelay(std::optional<milliseconds> lastDuration,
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

void FolderMan::setFailureDelays(milliseconds afterThree, milliseconds afterFive, milliseconds afterSeven)
{
    _failureDelays[0] = afterThree;
    _failureDelays[1] = afterFive;
    _failureDelays[2] = afterSeven;
}

void FolderMan::setPeriodicCheckInterval(milliseconds interval)
{
    _periodicCheckTimer.setInterval(interval);
}

void FolderMan::setRemotePollInterval(milliseconds interval)
{
    _remotePollInterval = interval;
    _remotePollTimer.setInterval(interval);
}

void FolderMan::enqueueFolder(Folder *folder)
{
    folder->resetSyncResult();
    emit folderSyncStateChange(folder);
    _scheduleQueue.append(folder);
    emit scheduleQueueChanged();
    startScheduledSyncSoon();
}

void FolderMan::scheduleFolder(Folder *folder)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "slotScheduleSync called with null folder";
        return;
    }
    const QString alias = folder->alias();
    qCInfo(lcFolderMan) << "Schedule folder " << alias << " to sync!";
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

    if (!folder->canSync()) {
        qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        emit folderViewUpdateRequested(folder);
        return;
    }

    if (delay.count() > 0) {
        warnDelay();
        QTimer::singleShot(delay, this, [this, guarded = QPointer<Folder>(folder)] {
            // A folder removed (or detached) meanwhile is not queued.
            if (!guarded || !std::any_of(_folderMap.cbegin(), _folderMap.cend(),
                                [&guarded](Folder *f) { return f == guarded.data(); })) {
                return;
            }
            enqueueFolder(guarded);
        });
        return;
    }
    enqueueFolder(folder);
}

void FolderMan::scheduleFolderToStartImmediately(Folder *folder)
{
    _nextSyncShouldStartImmediately = true;
    scheduleFolder(folder);
}

void FolderMan::scheduleFolderNext(Folder *folder)
{
    qCInfo(lcFolderMan) << "Schedule folder " << folder->alias() << " to sync! Front-of-queue.";
    if (!folder->canSync()) {
        qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        return;
    }
    _scheduleQueue.removeAll(folder);
    folder->resetSyncResult();
    emit folderSyncStateChange(folder);
    _scheduleQueue.prepend(folder);
    emit scheduleQueueChanged();
    startScheduledSyncSoon();
}

void FolderMan::scheduleAllFolders()
{
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->canSync())
            scheduleFolder(folder);
    }
}

void FolderMan::forceSyncForFolder(Folder *folder)
{
    if (!folder)
        return;
    for (Folder *other : std::as_const(_folderMap)) {
        if (other->isSyncingOrHydrating()) {
            other->slotTerminateSync();
            scheduleFolder(other);
        }
    }
    folder->slotWipeErrorBlacklist();
    folder->setSyncPaused(false);
    scheduleFolderNext(folder);
}

void FolderMan::setSyncEnabled(bool enabled)
{
    if (!_syncAllowed && enabled && !_scheduleQueue.isEmpty()) {
        // Set first, so the timer armed now does not find syncing still off.
        _syncAllowed = enabled;
        startScheduledSyncSoon();
    }
    _syncAllowed = enabled;
    emit folderSyncStateChange(nullptr);
}

bool FolderMan::anyFolderBusy() const
{
    if (_runningFolder)
        return true;
    return std::any_of(_folderMap.cbegin(), _folderMap.cend(),
        [](const Folder *folder) { return folder->isSyncingOrHydrating(); });
}

void FolderMan::startScheduledSyncSoon()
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

    if (_nextSyncShouldStartImmediately) {
        _nextSyncShouldStartImmediately = false;
        qCInfo(lcFolderMan) << "Next sync is marked to start immediately, so setting the delay to '0'";
        delay = milliseconds(0);
    }
    qCInfo(lcFolderMan) << "Starting the next scheduled sync in" << delay.count() / 1000 << "seconds";
    _queueStartTimer.start(delay);
}

void FolderMan::slotStartScheduledFolderSync()
{
    if (anyFolderBusy()) {
        for (Folder *folder : std::as_const(_folderMap)) {
            if (folder->isSyncingOrHydrating())
                qCInfo(lcFolderMan) << "Currently folder " << folder->remoteFolderUrl().toString()
                                    << " is running, wait for finish!";
        }
        return;
    }
    if (!_syncAllowed) {
        qCInfo(lcFolderMan) << "FolderMan: Syncing is disabled, no scheduling.";
        return;
    }
    qCDebug(lcFolderMan) << "folderQueue size: " << _scheduleQueue.size();

    Folder *folder = nullptr;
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

    folder->setUpWatcher();
    registerFolderWithSocketApi(folder);
    _runningFolder = folder;
    folder->startSync();
}

void FolderMan::slotFolderSyncStarted()
{
    auto *folder = qobject_cast<Folder *>(sender());
    if (!folder) {
        qCCritical(lcFolderMan) << "ASSERT failure: slotFolderSyncStarted from a sender that is not a folder";
        return;
    }
    qCInfo(lcFolderMan, ">========== Sync started for folder [%s] of account [%s] with remote [%s]",
        qPrintable(folder->displayLocalPath()), qPrintable(accountName(folder)),
        qPrintable(folder->remoteFolderUrl().toString()));
}

void FolderMan::slotFolderSyncFinished(const SyncResult &result)
{
    Q_UNUSED(result)
    auto *folder = qobject_cast<Folder *>(sender());
    if (!folder) {
        qCCritical(lcFolderMan) << "ASSERT failure: slotFolderSyncFinished from a sender that is not a folder";
        return;
    }
    qCInfo(lcFolderMan, "<========== Sync finished for folder [%s] of account [%s] with remote [%s]",
        qPrintable(folder->displayLocalPath()), qPrintable(accountName(folder)),
        qPrintable(folder->remoteFolderUrl().toString()));

    if (folder == _runningFolder) {
        _lastFinishedFolder = folder;
        _runningFolder.clear();
    } else if (_runningFolder) {
        return;
    }
    if (!anyFolderBusy())
        startScheduledSyncSoon();
}

void FolderMan::slotFolderSyncPaused(Folder *folder, bool paused)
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

void FolderMan::slotFolderCanSyncChanged()
{
    auto *folder = qobject_cast<Folder *>(sender());
    if (!folder) {
        qCCritical(lcFolderMan) << "ASSERT failure: slotFolderCanSyncChanged from a sender that is not a folder";
        return;
    }
    if (folder->canSync())
        emit registerPathRequested(folder->alias());
    else
        emit unregisterPathRequested(folder->alias());
}

void FolderMan::slotForwardFolderSyncStateChange()
{
    if (auto *folder = qobject_cast<Folder *>(sender()))
        emit folderSyncStateChange(folder);
}

void FolderMan::slotAccountStateChanged()
{
    auto *accountState = qobject_cast<AccountState *>(sender());
    if (!accountState)
        return;
    const QString name = accountState->account()->displayName();
    if (accountState->isConnected()) {
        qCInfo(lcFolderMan) << "Account" << name << "connected, scheduling its folders";
        for (Folder *folder : std::as_const(_folderMap)) {
            if (folder->accountState().data() == accountState && folder->canSync())
                scheduleFolder(folder);
        }
        return;
    }
    qCInfo(lcFolderMan) << "Account" << name << "disconnected or paused, terminating or descheduling sync folders";
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->accountState().data() == accountState && folder->isSyncingOrHydrating())
            folder->slotTerminateSync();
    }
    _scheduleQueue.removeIf([accountState](Folder *folder) { return folder->accountState().data() == accountState; });
    emit scheduleQueueChanged();
}

void FolderMan::slotServerVersionChanged(Account *account)
{
    if (!account || !account->serverVersionUnsupported())
        return;
    qCWarning(lcFolderMan) << "The server version is unsupported:" << account->serverVersion()
                           << "pausing all folders on the account";
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->accountState()->account().data() == account)
            folder->setSyncPaused(true);
    }
}

void FolderMan::slotScheduleFolderByTime()
{
    const milliseconds forceSyncInterval(ConfigFile().forceSyncInterval());
    for (Folder *folder : std::as_const(_folderMap)) {
        if (!folder->canSync() || etagJobOf(folder))
            continue;
        const milliseconds sinceLast = sinceLastSyncDone(folder);
        if (sinceLast > forceSyncInterval) {
            qCInfo(lcFolderMan) << "Scheduling folder" << folder->alias() << "because it has been"
                                << sinceLast.count() << "ms " << "since the last sync";
            scheduleFolder(folder);
            continue;
        }
        const int failures = failedSyncsInARow(folder);
        const auto anotherSyncNeeded = folder->syncEngine().isAnotherSyncNeeded();
        const bool retry = failures == 1 || failures == 2 || anotherSyncNeeded == SyncEngine::DelayedFollowUp;
        const milliseconds wait(failures <= 1 ? 10000 : 60000);
        if (retry && sinceLast > wait) {
            qCInfo(lcFolderMan) << "Scheduling folder" << folder->alias() << ", the last" << failures << "syncs failed"
                                << ", anotherSyncNeeded" << anotherSyncNeeded << ", last status:"
                                << folder->syncResult().statusString() << ", time since last sync:" << sinceLast.count();
            scheduleFolder(folder);
        }
    }
}

void FolderMan::slotSyncOnceFileUnlocks(const QString &path)
{
    _unlockWatcher->addFile(path);
}

void FolderMan::slotWatchedFileUnlocked(const QString &path)
{
    if (Folder *folder = folderContainingPath(path))
        folder->slotWatchedPathChanged(path, Folder::UnLock);
}

void FolderMan::slotScheduleAppRestart()
{
    _restartRequested = true;
    qCInfo(lcFolderMan) << "Application restart requested!";
}

void FolderMan::restartApplicationIfNeeded()
{
    if (_restartRequested && !anyFolderBusy())
        qCDebug(lcFolderMan) << "On this platform we do not restart.";
}

// ---- ETag polling and push notifications ----------------------------------------------------------

bool FolderMan::accountUsesFilesPush(const Account *account)
{
    if (!account)
        return false;
    const PushNotifications *push = account->pushNotifications();
    return account->capabilities().availablePushNotifications().testFlag(PushNotificationType::Files) && push
        && push->isReady();
}

void FolderMan::slotEtagPollTimerTimeout()
{
    qCInfo(lcFolderMan) << "Etag poll timer timeout";
    const QList<Folder *> folders = _folderMap.values();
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

void FolderMan::runEtagJobIfPossible(Folder *folder)
{
    qCInfo(lcFolderMan) << "Run etag job on folder" << folder;
    if (!folder)
        return;
    if (folder->isSyncingOrHydrating()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Sync is running";
        return;
    }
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
    if (!accountUsesFilesPush(folder->accountState()->account().data())
        && sinceLastSyncDone(folder) < _remotePollInterval) {
        qCInfo(lcFolderMan) << "Can not run etag job: Polltime not reached";
        return;
    }
    QMetaObject::invokeMethod(folder, &Folder::slotRunEtagJob, Qt::QueuedConnection);
}

RequestEtagJob *FolderMan::etagJobOf(const Folder *folder) const
{
    return folder ? folder->etagJob() : nullptr;
}

void FolderMan::slotScheduleETagJob(const QString &alias, RequestEtagJob *job)
{
    Q_UNUSED(alias)
    if (!job)
        return;
    connect(job, &QObject::destroyed, this, &FolderMan::slotEtagJobDestroyed);
    QMetaObject::invokeMethod(this, &FolderMan::slotRunOneEtagJob, Qt::QueuedConnection);
}

void FolderMan::slotEtagJobDestroyed(QObject *job)
{
    Q_UNUSED(job)
    QMetaObject::invokeMethod(this, &FolderMan::slotRunOneEtagJob, Qt::QueuedConnection);
}

void FolderMan::slotRunOneEtagJob()
{
    if (_runningEtagJob)
        return;
    Folder *owner = nullptr;
    for (Folder *folder : std::as_const(_folderMap)) {
        if (RequestEtagJob *job = etagJobOf(folder)) {
            _runningEtagJob = job;
            owner = folder;
            break;
        }
    }
    if (owner) {
        qCDebug(lcFolderMan) << "Scheduling" << owner->remoteFolderUrl().toString() << "to check remote ETag";
        _runningEtagJob->start();
        return;
    }
    if (anyFolderBusy())
        return;
    restartApplicationIfNeeded();
}

void FolderMan::slotSetupPushNotifications(const Folder::Map &folders)
{
    for (Folder *folder : folders) {
        Account *account = folder->accountState()->account().data();
        slotConnectToPushNotifications(account);
        connect(account, &Account::pushNotificationsReady, this, &FolderMan::slotConnectToPushNotifications,
            Qt::UniqueConnection);
    }
}

void FolderMan::slotConnectToPushNotifications(Account *account)
{
    if (!accountUsesFilesPush(account))
        return;
    qCInfo(lcFolderMan) << "Push notifications ready";
    connect(account->pushNotifications(), &PushNotifications::filesChanged, this,
        &FolderMan::slotProcessFilesPushNotification, Qt::UniqueConnection);
}

void FolderMan::slotProcessFilesPushNotification(Account *account)
{
    qCInfo(lcFolderMan) << "Got files push notification for account" << account;
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->accountState()->account().data() != account)
            continue;
        qCInfo(lcFolderMan) << "Schedule folder" << folder << "for sync";
        scheduleFolder(folder);
    }
}

} // namespace Kiv
