/*
 * Keeps the sync folders in a map by alias and takes them from creation to removal. New folders
 * and folders loaded by FolderSetup meet in addFolderInternal(), which gives the folder a free
 * alias, connects it to the scheduler, starts its watcher and offers it for registration. Removal,
 * wipe and unloading call detachFolder() while the folder still exists. Removal and wipe leave a
 * folder with a run under way to be deleted at its syncFinished() signal. The map is shared by
 * reference with several helpers, and folderListChanged() tells others of its changes.
 */
#include "folders/folderman.h"

#include "accounts/accountmanager.h"
#include "filesystem.h"
#include "folders/folderlocalchanges.h"
#include "folders/foldermanlog.h"
#include "folders/folderuidelegate.h"
#include "folders/shareleaver.h"
#include "sync/syncengine.h"
#include "sync/syncfilestatustracker.h"
#include "utility.h"
#include "vfspluginloader.h"

#include <QMetaMethod>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSettings>
#include <QUuid>

#include <utility>

Q_LOGGING_CATEGORY(lcFolderMan, "corvane.gui.folder.manager", QtInfoMsg)

namespace Kiv {

FolderMan *FolderMan::_instance = nullptr;

// ---- Life -----------------------------------------------------------------------------------------

FolderMan::FolderMan(AccountManager *accountManager, QObject *parent)
    : QObject(parent)
    , _accountManager(accountManager)
    , _scheduler(std::make_unique<SyncScheduler>(*this))
    , _navigationPaneHelper(_folderMap)
    , _pathRules(_folderMap)
    , _localFolderReset(_folderMap, [this](const QString &alias) { emit unregisterPathRequested(alias); })
    , _setup(std::make_unique<FolderSetup>(static_cast<FolderSetup::Host &>(*this), _navigationPaneHelper))
    , _shareLeaver(new ShareLeaver(*this, this))
{
    // A second manager is logged but not refused: it takes over both the instance pointer and the
    // data wiper.
    if (_instance)
        qCCritical(lcFolderMan) << "ASSERT failure: a second folder manager was created";
    _instance = this;
    RemoteWipe::setLocalDataWiper(this);

    connect(this, &FolderMan::folderListChanged, _scheduler.get(), &SyncScheduler::slotSetupPushNotifications);
    connect(_scheduler.get(), &SyncScheduler::scheduleQueueChanged, this, &FolderMan::scheduleQueueChanged);
    connect(_scheduler.get(), &SyncScheduler::folderSyncStateChange, this, &FolderMan::folderSyncStateChange);

    connect(_accountManager, &AccountManager::removeAccountFolders, this, &FolderMan::slotRemoveFoldersForAccount);
    connect(_accountManager, &AccountManager::accountSyncConnectionRemoved, this, &FolderMan::slotAccountRemoved);
}

FolderMan::~FolderMan()
{
    // Members are destroyed only after this body, so the scheduler and the helpers still exist
    // while the folders go. Clearing the map leaves them no dangling pointers.
    qDeleteAll(_folderMap);
    _folderMap.clear();
    // Another object may have been set as wiper in the meantime and must keep its place.
    if (RemoteWipe::localDataWiper() == this)
        RemoteWipe::setLocalDataWiper(nullptr);
    _instance = nullptr;
}

// ---- Folders --------------------------------------------------------------------------------------

Folder *FolderMan::folderByAlias(const QString &alias) const
{
    if (alias.isEmpty())
        return nullptr;
    return _folderMap.value(alias, nullptr);
}

QStringList FolderMan::localPathsForServerPath(const QString &serverPath, const AccountPtr &account) const
{
    QString path = serverPath;
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    QStringList result;
    for (Folder *folder : _folderMap) {
        // A null account means no filter: folders of all accounts are searched.
        if (account && folder->accountState()->account() != account)
            continue;
        const QString remote = folder->remotePathWithTrailingSlash();
        // The trailing "/" keeps "/Docs2/a.txt" out of a folder synced from "/Docs/". It also
        // means that "/Docs" itself, without a slash, does not match.
        if (!path.startsWith(remote))
            continue;
        // For a folder that syncs "/Docs/" to "/home/u/Sync", the server path "Docs/b/a.txt" first
        // gets its leading slash and then becomes "/home/u/Sync/b/a.txt". Paths that do not exist
        // on disk are left out.
        const QString local = folder->cleanLocalPath() + QLatin1Char('/') + path.mid(remote.length());
        if (FileSystem::fileExists(local))
            result.append(local);
    }
    return result;
}

Folder *FolderMan::addFolder(AccountState *accountState, const FolderDefinition &folderDefinition)
{
    FolderDefinition definition = folderDefinition;
    // Replaces whatever journal path the caller filled in.
    definition.journalPath = definition.standardJournalPath(accountState->account());

    // A journal left at this path would describe files of some earlier folder as already synced.
    // The new folder is therefore not made until the file is gone.
    if (!ensureJournalGone(definition.journalFilePath()))
        return nullptr;

    // Both ways to fail come before the folder is made, so a null result leaves the map and the
    // settings as they were.
    auto vfs = createVfsFromPlugin(definition.virtualFilesMode);
    if (!vfs) {
        qCWarning(lcFolderMan) << "Could not load plugin for mode" << definition.virtualFilesMode;
        return nullptr;
    }

    Folder *folder = addFolderInternal(definition, accountState, std::move(vfs));

    bool samePathAsOther = false;
    // The new folder is already in the map and has to skip itself. Only its own flag is set;
    // folders that share the path keep theirs.
    for (Folder *other : _folderMap) {
        if (other != folder && other->cleanLocalPath() == folder->cleanLocalPath())
            samePathAsOther = true;
    }
    folder->setKeepInFoldersGroup(!samePathAsOther);

    // Saved after the flag is set, so that the stored entry reflects it.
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
    // The count is added to the original number and not to the last try. If "3" and "4" are taken,
    // "3" becomes "4" and then "5". An empty or non-numeric alias counts as 0, so the first try is
    // "1".
    while (folderDefinition.alias.isEmpty() || _folderMap.contains(folderDefinition.alias)
        || _setup->reservedAliases().contains(folderDefinition.alias)) {
        ++count;
        folderDefinition.alias = QString::number(originalAlias.toInt() + count);
    }

    auto *folder = new Folder(folderDefinition, accountState, std::move(vfs), this, this);

    // An id is made only if the folder has none, and saved at once so that the next start finds
    // the same one.
    if (_navigationPaneHelper.showInExplorerNavigationPane() && folderDefinition.navigationPaneClsid.isNull()) {
        folder->setNavigationPaneClsid(QUuid::createUuid());
        folder->saveToSettings();
    }

    qCDebug(lcFolderMan) << "Adding folder to Folder Map " << folder << folder->alias();
    // Entered under the final alias before the signals below, so that a receiver of
    // registerPathRequested() can already find the folder by it.
    _folderMap[folder->alias()] = folder;

    // relayFileStatusIfWanted() visits the folders only when the wish changes, so a folder added
    // while relaying is on has to be joined here.
    if (_relayingFileStatus)
        relayFileStatusOf(folder, true);
    // The lambdas hold a bare folder pointer. That works because the folder is also the sender,
    // and Qt drops the connections when it is destroyed.
    connect(folder, &Folder::sizeLimitQuestionAsked, this,
        [this, folder](const FolderSizeLimitQuestion &question) { emit sizeLimitQuestionAsked(folder, question); });
    connect(folder, &Folder::wipeStarted, this, [this, folder] { emit unregisterPathRequested(folder->alias()); });
    connect(&folder->localChanges(), &FolderLocalChanges::changedExternally,
        &folder->syncEngine().syncFileStatusTracker(), &SyncFileStatusTracker::slotPathTouched);
    _scheduler->addFolder(folder);
    connect(folder, &Folder::syncStateChange, this, [this, folder] { emit folderSyncStateChange(folder); });
    connect(folder, &Folder::canSyncChanged, this, [this, folder] { folderCanSyncChanged(folder); });

    // The watcher may report paths from here on, so the connection of changedExternally() to the
    // status tracker has to exist by now.
    folder->localChanges().setUpWatcher();
    registerFolderWithSocketApi(folder);
    return folder;
}

void FolderMan::registerFolderWithSocketApi(Folder *folder)
{
    if (!folder)
        return;
    // A folder refused here gets another chance through folderCanSyncChanged() when its ability to
    // sync changes.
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

    // Remembered before the run is terminated, because the answer may change with it, and the
    // choice at the end between deleting now and later depends on it.
    const bool currentlyRunning = folder->isSyncingOrHydrating();
    if (currentlyRunning)
        folder->slotTerminateSync();

    // Taken out of the queue first, so that the scheduler does not start a folder that is being
    // taken apart.
    _scheduler->unqueueFolder(folder);

    folder->setSyncPaused(true);
    folder->wipeForRemoval();
    folder->eraseFromSettings();
    Utility::removeFavLink(folder->canonicalLocalPath());

    // Needs a living folder, since it reads the alias and disconnects the parts the folder owns.
    detachFolder(folder);

    if (currentlyRunning) {
        // Destroyed once the terminated run reports its end.
        _scheduler->waitForRunEnd(folder);
        // The folder is still emitting this signal when the slot runs. deleteLater() waits for the
        // event loop, while a direct delete would destroy the sender in mid-emission.
        connect(folder, &Folder::syncFinished, folder, &QObject::deleteLater);
    } else
        delete folder;

    _navigationPaneHelper.scheduleRegistryUpdate();
    emit folderListChanged(_folderMap);
}

void FolderMan::connectNotify(const QMetaMethod &signal)
{
    if (signal == QMetaMethod::fromSignal(&FolderMan::fileStatusChanged))
        relayFileStatusIfWanted();
}

void FolderMan::disconnectNotify(const QMetaMethod &signal)
{
    // An invalid method: every connection of this object went at once.
    if (!signal.isValid() || signal == QMetaMethod::fromSignal(&FolderMan::fileStatusChanged))
        relayFileStatusIfWanted();
}

// File status signals are passed on only while someone listens. The first listener connects all
// folders and the last one to leave disconnects them; with a second listener the wish equals the
// current state and nothing happens.
void FolderMan::relayFileStatusIfWanted()
{
    const bool wanted = isSignalConnected(QMetaMethod::fromSignal(&FolderMan::fileStatusChanged));
    if (wanted == _relayingFileStatus)
        return;
    // Stored before the loop, so that folders added from now on follow the new state.
    _relayingFileStatus = wanted;
    for (Folder *folder : std::as_const(_folderMap))
        relayFileStatusOf(folder, wanted);
}

void FolderMan::relayFileStatusOf(Folder *folder, bool relay)
{
    const SyncFileStatusTracker *tracker = &folder->syncEngine().syncFileStatusTracker();
    if (relay)
        connect(tracker, &SyncFileStatusTracker::fileStatusChanged, this, &FolderMan::fileStatusChanged,
            Qt::UniqueConnection);
    else
        disconnect(tracker, &SyncFileStatusTracker::fileStatusChanged, this, &FolderMan::fileStatusChanged);
}

void FolderMan::detachFolder(Folder *folder)
{
    if (!folder)
        return;
    // Sent while the folder is still in the map, so that a receiver can look up the alias.
    emit unregisterPathRequested(folder->alias());
    _folderMap.remove(folder->alias());
    _scheduler->detachFolder(folder);
    // A folder whose run is still ending lives on for a while, and its state changes must no
    // longer be announced for a folder that has left the map.
    disconnect(folder, &Folder::syncStateChange, this, nullptr);
    relayFileStatusOf(folder, false);
    disconnect(&folder->localChanges(), &FolderLocalChanges::changedExternally,
        &folder->syncEngine().syncFileStatusTracker(), &SyncFileStatusTracker::slotPathTouched);
}

int FolderMan::unloadAndDeleteAllFolders()
{
    int count = 0;
    // detachFolder() removes entries from _folderMap, so the loop goes over a copy.
    const Folder::Map folders = _folderMap;
    for (Folder *folder : folders) {
        detachFolder(folder);
        delete folder;
        ++count;
    }
    if (!_folderMap.isEmpty())
        qCCritical(lcFolderMan) << "ASSERT failure: folders left after unloading all";
    _scheduler->clear();
    emit folderListChanged(_folderMap);
    emit scheduleQueueChanged();
    return count;
}

bool FolderMan::ensureJournalGone(const QString &journalDbFile) const
{
    // A missing file counts as success at once. After a failed removal the delegate decides
    // whether to try again, for as long as it says yes; without a delegate the first failure is
    // final.
    while (QFile::exists(journalDbFile) && !QFile::remove(journalDbFile)) {
        qCWarning(lcFolderMan) << "Could not remove old db file at" << journalDbFile;
        if (!_uiDelegate || !_uiDelegate->retryJournalRemoval(journalDbFile))
            return false;
    }
    return true;
}

bool FolderMan::ignoreHiddenFiles() const
{
    // Each folder stores this setting, but it is meant as one value: the first folder is read and
    // setIgnoreHiddenFiles() writes to all. With no folders the answer is false, since first()
    // must not be called on an empty map.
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
        // Touches only folders with a run or hydration under way.
        if (folder->accountState()->account() == account && folder->isSyncingOrHydrating())
            folder->applyNetworkLimits();
    }
}

void FolderMan::folderCanSyncChanged(Folder *folder)
{
    if (folder->canSync())
        emit registerPathRequested(folder->alias());
    else
        emit unregisterPathRequested(folder->alias());
}

void FolderMan::slotServerVersionChanged(Account *account)
{
    // This slot only pauses. When the server reports a supported version again, it returns here
    // and the folders stay paused.
    if (!account || !account->serverVersionUnsupported())
        return;
    qCWarning(lcFolderMan) << "The server version is unsupported:" << account->serverVersion()
                           << "pausing all folders on the account";
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->accountState()->account().data() == account)
            folder->setSyncPaused(true);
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
    // The clean path has no trailing slash, so one more character is skipped: "/home/u/Sync" has
    // 12 characters, and position 13 of "/home/u/Sync/Photos" gives "Photos".
    const QString relative = localPath.mid(folder->cleanLocalPath().length() + 1);
    // Any type other than the black list ends in the white list; the two callers below pass just
    // these two.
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
    // Starting from an empty map lets this method run again without doubling folders, and the
    // stored aliases are free when the entries are loaded.
    unloadAndDeleteAllFolders();

    const QStringList accountsWithSettings = FolderSetup::accountsWithSettings();
    // Without any stored folder settings the folders come from the older configuration. The
    // accounts are saved only if that gave at least one folder.
    if (accountsWithSettings.isEmpty()) {
        const int result = setupFoldersMigration();
        if (result > 0)
            _accountManager->save(false);
        return result;
    }

    qCInfo(lcFolderMan) << "Setup folders from settings file";

    // Folders save themselves while they are set up; the file is written once at the end instead of
    // once per folder, also when a step returns early.
    _setup->openSettings();
    const auto closeSettings = qScopeGuard([this] { _setup->closeSettings(); });

    _setup->loadFolderEntries(_accountManager->accounts(), accountsWithSettings);

    emit folderListChanged(_folderMap);

    // Runs before the guard closes the settings, so these saves join the same single write.
    for (Folder *folder : std::as_const(_folderMap))
        folder->saveAfterVirtualFilesSwitch();

    return static_cast<int>(_folderMap.size());
}

int FolderMan::setupFoldersMigration()
{
    _setup->migrateLegacyFolders(_accountManager->accounts());
    emit folderListChanged(_folderMap);
    return static_cast<int>(_folderMap.size());
}

Folder *FolderMan::addLoadedFolder(const FolderDefinition &definition, AccountState *accountState,
    std::unique_ptr<Vfs> vfs)
{
    // Goes past the journal removal in addFolder(): a loaded folder keeps its journal, and with it
    // the knowledge of what is already synced.
    return addFolderInternal(definition, accountState, std::move(vfs));
}

void FolderMan::folderLoaded(Folder *folder)
{
    _scheduler->scheduleFolder(folder);
    emit folderSyncStateChange(folder);
}

void FolderMan::journalMoving(const QString &alias)
{
    // Only takes the path back. It is offered again when addFolderInternal() adds the folder.
    emit unregisterPathRequested(alias);
}

QList<Folder *> FolderMan::foldersOfAccount(const AccountState *accountState) const
{
    // A separate list, so that callers can remove folders from the map while they walk it.
    QList<Folder *> folders;
    for (Folder *folder : _folderMap) {
        if (folder->accountState().data() == accountState)
            folders.append(folder);
    }
    return folders;
}

// ---- Removal of an account's folders ------------------------------------------------------------------

void FolderMan::slotAccountRemoved(AccountState *accountState)
{
    const auto folders = foldersOfAccount(accountState);
    for (Folder *folder : folders)
        removeFolder(folder);
}

void FolderMan::slotRemoveFoldersForAccount(AccountState *accountState)
{
    const auto folders = foldersOfAccount(accountState);
    for (Folder *folder : folders)
        removeFolder(folder);
    // removeFolder() already announces the list after each folder. This further signal also covers
    // an account that had no folders.
    emit folderListChanged(_folderMap);
}

bool FolderMan::wipeLocalData(AccountState *accountState)
{
    const auto folders = foldersOfAccount(accountState);
    // Every folder must be gone for the wipe to count; an account without folders has nothing left.
    bool success = true;
    // Follows the order of removeFolder() in its first steps, but deletes the local files as well.
    // A folder that fails does not stop the others, so as much data as possible is removed.
    for (Folder *folder : folders) {
        qCInfo(lcFolderMan) << "Removing " << folder->alias();

        const bool currentlyRunning = folder->isSyncingOrHydrating();
        if (currentlyRunning)
            folder->slotTerminateSync();

        _scheduler->unqueueFolder(folder);

        folder->wipeForRemoval();

        const QString localPath = folder->canonicalLocalPath();
        // A directory that is already missing is logged and does not count as a failure; only a
        // removal that was tried and failed turns the result to false.
        if (QFileInfo(localPath).isDir()) {
            if (FileSystem::removeRecursively(localPath)) {
                qCInfo(lcFolderMan) << "wipe: Removed  file " << localPath;
            } else {
                qCWarning(lcFolderMan) << "Failed to remove existing folder " << localPath;
                success = false;
            }
        } else {
            qCWarning(lcFolderMan) << "folder does not exist, can not remove.";
        }

        // Happens whether or not the files could be removed: the folder leaves the settings and
        // the map even when the wipe reports failure.
        folder->setSyncPaused(true);
        folder->eraseFromSettings();
        detachFolder(folder);

        // The run was told to stop but may not have ended, so the folder stays alive until it
        // reports its end.
        if (currentlyRunning)
            connect(folder, &Folder::syncFinished, folder, &QObject::deleteLater);
        else
            delete folder;

        _navigationPaneHelper.scheduleRegistryUpdate();
    }

    emit folderListChanged(_folderMap);
    // Sent once for the whole account, after the list is up to date, with the same result the
    // caller gets. With three folders of which one could not be removed, both say false.
    emit wipeDone(accountState, success);
    return success;
}

// ---- Leaving a share ------------------------------------------------------------------------------

void FolderMan::leaveShare(const QString &localFile)
{
    _shareLeaver->leaveShare(localFile);
}

void FolderMan::slotLeaveShare(const QString &localFile, const QByteArray &folderToken)
{
    _shareLeaver->deleteShareOnServer(localFile, folderToken);
}

} // namespace Kiv
