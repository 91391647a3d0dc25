#pragma once

#include "accounts/accountstate.h"
#include "accounts/remotewipe.h"
#include "engine/syncfilestatus.h"
#include "folders/folder.h"
#include "folders/navigationpanehelper.h"
#include "folders/syncscheduler.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

class QSettings;

namespace Kiv {

class AccountManager;
class FolderUiDelegate;
class ProgressInfo;
class RequestEtagJob;

/// Keeps every sync folder of every account, keyed by alias (walks go in ascending alias order). One
/// instance per process, made by the application. What the file-manager command server must know (folders
/// to announce or withdraw, views to refresh, file states) it reports by signal; the server listens.
///
/// A folder entry of the configuration that cannot be loaded (written by a newer version, or needing a
/// virtual-files back end this installation lacks) stays in the file untouched: it is reported, and its
/// alias is reserved so that no new folder is saved over it.
class FolderMan
    : public QObject
    , public Folder::Manager
    , public SyncScheduler::FolderSource
    , public RemoteWipe::LocalDataWiper {
    Q_OBJECT
public:
    enum class PathValidityResult {
        Valid = 0,
        InvalidPath = 1,
        ContainsSyncFolder = 2,
        InsideSyncFolder = 3,
        SameFolderSameServer = 4,
    };
    Q_ENUM(PathValidityResult)

    enum class NewFolderType {
        /// The suggested path must not exist yet.
        NewFolder = 0,
        /// An existing directory is fine.
        ExistingFolder = 1,
    };
    Q_ENUM(NewFolderType)

    /// Folders follow the accounts of accountManager, which outlives the folder manager.
    explicit FolderMan(AccountManager *accountManager, QObject *parent = nullptr);
    ~FolderMan() override;

    /// Opens the windows the folders ask for; not owned, null: nobody is asked (see FolderUiDelegate).
    void setUiDelegate(FolderUiDelegate *delegate) { _uiDelegate = delegate; }
    FolderUiDelegate *uiDelegate() const override { return _uiDelegate; }
    AccountManager *accountManager() const override { return _accountManager; }

    // Folders.
    const Folder::Map &folderMap() const override { return _folderMap; }
    Folder *folderByAlias(const QString &alias) const;
    /// The folder whose local tree holds path; letter case is ignored only on file systems that
    /// preserve case without distinguishing it.
    Folder *folderContainingPath(const QString &path) const override;
    QStringList localPathsForServerPath(const QString &serverPath, const AccountPtr &account = {}) const;
    /// Creates, saves and announces a folder; null when nothing was created.
    Folder *addFolder(AccountState *accountState, const FolderDefinition &folderDefinition);
    void removeFolder(Folder *folder);
    void detachFolder(Folder *folder);
    int unloadAndDeleteAllFolders();
    /// Removes an old journal file, asking the user to retry while it cannot be removed.
    bool ensureJournalGone(const QString &journalDbFile) const;
    /// Announces the folder to the file-manager command server when its tree exists and it can sync.
    void registerFolderWithSocketApi(Folder *folder) override;
    bool ignoreHiddenFiles() const;
    void setIgnoreHiddenFiles(bool ignore);
    void applyNetworkLimitsForAccount(const AccountPtr &account);
    Folder *addPathToSelectiveSyncBlacklist(const QString &localPath);
    Folder *addPathToSelectiveSyncWhitelist(const QString &localPath);
    NavigationPaneHelper &navigationPaneHelper() { return _navigationPaneHelper; }
    QSet<QString> reservedAliases() const { return _reservedAliases; }

    // Set-up from the configuration.
    int setupFolders();
    int setupFoldersMigration();
    /// Fills the two lists with the settings groups (as QSettings::group() names them) that a newer
    /// version wrote: whole folder groups, and single folder entries.
    static void backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys);
    /// While setupFolders runs: the settings (at the top level) that folders save into, written to
    /// disk once when the set-up ends. Null otherwise.
    QSettings *setupSettings() const override { return _setupSettings.get(); }
    /// While setupFolders reads the entries: takes note of a folder to save once all are read and
    /// returns true. A change pending in the settings would be written to disk by every settings
    /// object opened meanwhile, which would be once per folder.
    bool deferSaveDuringSetup(Folder *folder) override;

    // New-folder path validation.
    QPair<PathValidityResult, QString> checkPathValidityForNewFolder(const QString &path,
        const QUrl &serverUrl = QUrl()) const;
    static QString pathProblemForNewFolder(const QString &path);
    static QString resolvedPath(const QString &path);
    QString suggestPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl, NewFolderType folderType) const;
    static int countJournalFiles(const QString &directory);
    static std::optional<QString> folderLinkedToMultipleAccountsMessage(const QString &path);

    // Status texts for the tray.
    static void overallStatusForFolders(const QList<Folder *> &folders, SyncResult::Status *status,
        bool *unresolvedConflicts, const ProgressInfo **progress);
    static QString statusTextForTray(SyncResult::Status status, bool hasUnresolvedConflicts, bool paused,
        const ProgressInfo *progress);

    // Scheduling: one queue, one folder syncing at a time; the calls go to the sync scheduler.
    SyncScheduler &scheduler() const { return *_scheduler; }
    void scheduleFolder(Folder *folder) override { _scheduler->scheduleFolder(folder); }
    void scheduleFolderToStartImmediately(Folder *folder) override
    {
        _scheduler->scheduleFolderToStartImmediately(folder);
    }
    void scheduleAllFolders() { _scheduler->scheduleAllFolders(); }
    QList<Folder *> scheduleQueue() const { return _scheduler->scheduleQueue(); }
    void setSyncEnabled(bool enabled) override { _scheduler->setSyncEnabled(enabled); }
    bool isSyncEnabled() const { return _scheduler->isSyncEnabled(); }
    bool anyFolderBusy() const { return _scheduler->anyFolderBusy(); }
    Folder *runningFolder() const { return _scheduler->runningFolder(); }
    std::chrono::milliseconds failureDelay(int failedSyncsInARow) const
    {
        return _scheduler->failureDelay(failedSyncsInARow);
    }
    static std::chrono::milliseconds nextSyncDelay(std::optional<std::chrono::milliseconds> lastDuration,
        std::chrono::milliseconds sinceLastSyncDone)
    {
        return SyncScheduler::nextSyncDelay(lastDuration, sinceLastSyncDone);
    }
    static bool accountUsesFilesPush(const Account *account) { return SyncScheduler::accountUsesFilesPush(account); }

    /// Seams for tests; the defaults are 10 s, 30 s and 60 s after 3, 5 and 7 failures, the 5000 ms
    /// periodic check and the configured remote poll interval.
    void setFailureDelays(std::chrono::milliseconds afterThree, std::chrono::milliseconds afterFive,
        std::chrono::milliseconds afterSeven)
    {
        _scheduler->setFailureDelays(afterThree, afterFive, afterSeven);
    }
    void setPeriodicCheckInterval(std::chrono::milliseconds interval)
    {
        _scheduler->setPeriodicCheckInterval(interval);
    }
    void setRemotePollInterval(std::chrono::milliseconds interval, std::optional<std::chrono::milliseconds> tick = {})
    {
        _scheduler->setRemotePollInterval(interval, tick);
    }
    std::chrono::milliseconds remotePollInterval() const override { return _scheduler->remotePollInterval(); }
    LockWatcher &lockWatcher() const { return _scheduler->lockWatcher(); }

    // Removal of an account's folders, remote wipe, leaving a share, start from scratch
    // (foldermanremoval.cpp). A wipe reports true only when every folder of the account was removed.
    Q_SIGNAL void wipeDone(Kiv::AccountState *accountState, bool success);
    Q_SLOT void slotAccountRemoved(Kiv::AccountState *accountState);
    Q_SLOT void slotRemoveFoldersForAccount(Kiv::AccountState *accountState);
    /// Emits wipeDone too.
    bool wipeLocalData(AccountState *accountState) override;
    /// Asks the server to remove the share at the item's path for this user, then syncs its folder.
    void leaveShare(const QString &localFile);
    Q_SLOT void slotLeaveShare(const QString &localFile, const QByteArray &folderToken = QByteArray());
    /// Moves an existing non-empty directory aside and creates it again empty.
    bool startFromScratch(const QString &localFolder);
    /// The first of "<path> (backup)", "<path> (backup 2)", ... that does not exist.
    static QString backupPathFor(const QString &path);

private:
    QPointer<class UpdateE2eeFolderUsersMetadataJob> _shareRemovalJob;

public:
signals:
    void folderSyncStateChange(Kiv::Folder *folder);
    void scheduleQueueChanged();
    void folderListChanged(const Kiv::Folder::Map &folders);
    /// For the file-manager command server: announce the folder, withdraw it (both by alias), refresh
    /// its view, push a file's new state.
    void registerPathRequested(const QString &alias);
    void unregisterPathRequested(const QString &alias);
    void folderViewUpdateRequested(Kiv::Folder *folder);
    void fileStatusChanged(const QString &systemPath, const Kiv::SyncFileStatus &fileStatus);
    /// A folder's question for the tray's activity list.
    void sizeLimitQuestionAsked(Kiv::Folder *folder, const Kiv::FolderSizeLimitQuestion &question);

public slots:
    void accountStateChanged(Kiv::AccountState *accountState) { _scheduler->accountStateChanged(accountState); }
    void slotSyncOnceFileUnlocks(const QString &path) override { _scheduler->syncOnceFileUnlocks(path); }
    void slotScheduleETagJob(const QString &alias, Kiv::RequestEtagJob *job) override;
    /// Terminates busy folders (they are queued again) and puts the folder at the head of the queue.
    void forceSyncForFolder(Kiv::Folder *folder) { _scheduler->forceSyncForFolder(folder); }
    void removeE2eFiles(const Kiv::AccountPtr &account) const;
    void folderCanSyncChanged(Kiv::Folder *folder);
    void slotEtagPollTimerTimeout() { _scheduler->pollRemoteChanges(); }
    void slotServerVersionChanged(Kiv::Account *account);

private:
    /// Takes the VFS object over.
    Folder *addFolderInternal(FolderDefinition folderDefinition, AccountState *accountState, std::unique_ptr<Vfs> vfs);
    /// Sets up the listed entries of the folder group settings is in.
    void noteEntryOfRenamedFolder(const QSettings &entry, Folder *folder, const QString &loadedAlias);
    void writeDeferredSaves();
    void setupFoldersHelper(QSettings &settings, const QStringList &entries, AccountStatePtr account,
        const QStringList &ignoreKeys, bool backwardsCompatible, bool foldersWithPlaceholders);
    void setupLegacyFolder(const QString &fileNamePath, AccountState *accountState);
    void migrateLegacyGroup(QSettings &settings, const QString &groupName, AccountState *accountState);
    Folder *moveToSelectiveSyncList(const QString &localPath, SyncJournalDb::SelectiveSyncListType type);
    /// An entry that cannot be set up: kept in the file, its alias reserved, and the user told.
    void reportUnloadableFolder(const QString &groupName, const QString &reason);

    AccountManager *_accountManager;
    Folder::Map _folderMap;
    FolderUiDelegate *_uiDelegate = nullptr;
    QString _folderConfigPath;
    QSet<QString> _reservedAliases;
    std::unique_ptr<SyncScheduler> _scheduler;
    NavigationPaneHelper _navigationPaneHelper;
    std::unique_ptr<QSettings> _setupSettings;
    bool _deferSaves = false;
    QList<QPointer<Folder>> _deferredSaves;
    QStringList _entriesToRemove;

    // Only to report a second folder manager, which would write over the first one's folder list.
    static FolderMan *_instance;
};

} // namespace Kiv
