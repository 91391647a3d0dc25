#pragma once

#include "accounts/accountstate.h"
#include "accounts/remotewipe.h"
#include "engine/syncfilestatus.h"
#include "folders/folder.h"
#include "folders/folderpathrules.h"
#include "folders/foldersetup.h"
#include "folders/folderstatesummary.h"
#include "folders/localfolderreset.h"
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
class ShareLeaver;

/// Keeps every sync folder of every account, keyed by alias (walks go in ascending alias order). One
/// instance per process, made by the application. What the file-manager command server must know (folders
/// to announce or withdraw, views to refresh, file states) it reports by signal; the server listens.
///
/// Its parts: FolderSetup loads the folders from the configuration, SyncScheduler runs them,
/// FolderPathRules says where a folder may be, ShareLeaver leaves shares, LocalFolderReset starts a
/// folder from scratch and FolderStateSummary sums their states up; the calls below go to them.
class FolderMan
    : public QObject
    , public Folder::Manager
    , public SyncScheduler::FolderSource
    , public RemoteWipe::LocalDataWiper
    , private FolderSetup::Host {
    Q_OBJECT
public:
    using PathValidityResult = FolderPathRules::PathValidityResult;
    using NewFolderType = FolderPathRules::NewFolderType;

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
    Folder *folderContainingPath(const QString &path) const override { return _pathRules.folderContainingPath(path); }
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
    QSet<QString> reservedAliases() const { return _setup->reservedAliases(); }

    // Set-up from the configuration.
    int setupFolders();
    int setupFoldersMigration();
    /// Fills the two lists with the settings groups (as QSettings::group() names them) that a newer
    /// version wrote: whole folder groups, and single folder entries.
    static void backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys)
    {
        FolderSetup::backwardMigrationSettingsKeys(deleteKeys, ignoreKeys);
    }
    /// While setupFolders runs: the settings (at the top level) that folders save into, written to
    /// disk once when the set-up ends. Null otherwise.
    QSettings *setupSettings() const override { return _setup->settings(); }
    /// While setupFolders reads the entries: takes note of a folder to save once all are read and
    /// returns true.
    bool deferSaveDuringSetup(Folder *folder) override { return _setup->deferSave(folder); }

    // New-folder path validation.
    QPair<PathValidityResult, QString> checkPathValidityForNewFolder(const QString &path,
        const QUrl &serverUrl = QUrl()) const
    {
        return _pathRules.checkPathValidityForNewFolder(path, serverUrl);
    }
    static QString pathProblemForNewFolder(const QString &path)
    {
        return FolderPathRules::pathProblemForNewFolder(path);
    }
    static QString resolvedPath(const QString &path) { return FolderPathRules::resolvedPath(path); }
    QString suggestPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl, NewFolderType folderType) const
    {
        return _pathRules.suggestPathForNewSyncFolder(basePath, serverUrl, folderType);
    }
    static int countJournalFiles(const QString &directory) { return FolderPathRules::countJournalFiles(directory); }
    static std::optional<QString> folderLinkedToMultipleAccountsMessage(const QString &path)
    {
        return FolderPathRules::folderLinkedToMultipleAccountsMessage(path);
    }

    // Status texts for the tray.
    static void overallStatusForFolders(const QList<Folder *> &folders, SyncResult::Status *status,
        bool *unresolvedConflicts, const ProgressInfo **progress)
    {
        FolderStateSummary::overallStatusForFolders(folders, status, unresolvedConflicts, progress);
    }
    static QString statusTextForTray(SyncResult::Status status, bool hasUnresolvedConflicts, bool paused,
        const ProgressInfo *progress)
    {
        return FolderStateSummary::statusTextForTray(status, hasUnresolvedConflicts, paused, progress);
    }

    /// Runs the folders: one queue, one folder syncing at a time.
    SyncScheduler &scheduler() const { return *_scheduler; }

    // Removal of an account's folders, remote wipe, leaving a share, start from scratch. A wipe
    // reports true only when every folder of the account was removed.
    Q_SIGNAL void wipeDone(Kiv::AccountState *accountState, bool success);
    Q_SLOT void slotAccountRemoved(Kiv::AccountState *accountState);
    Q_SLOT void slotRemoveFoldersForAccount(Kiv::AccountState *accountState);
    /// Emits wipeDone too.
    bool wipeLocalData(AccountState *accountState) override;
    /// Asks the server to remove the share at the item's path for this user, then syncs its folder.
    void leaveShare(const QString &localFile);
    Q_SLOT void slotLeaveShare(const QString &localFile, const QByteArray &folderToken = QByteArray());
    /// Moves an existing non-empty directory aside and creates it again empty.
    bool startFromScratch(const QString &localFolder) { return _localFolderReset.startFromScratch(localFolder); }
    /// The first of "<path> (backup)", "<path> (backup 2)", ... that does not exist.
    static QString backupPathFor(const QString &path) { return LocalFolderReset::backupPathFor(path); }

signals:
    void folderSyncStateChange(Kiv::Folder *folder);
    void scheduleQueueChanged();
    void folderListChanged(const Kiv::Folder::Map &folders);
    /// For the file-manager command server: announce the folder, withdraw it (both by alias), push a
    /// file's new state. A refresh of a folder's view comes from the scheduler.
    void registerPathRequested(const QString &alias);
    void unregisterPathRequested(const QString &alias);
    void fileStatusChanged(const QString &systemPath, const Kiv::SyncFileStatus &fileStatus);
    /// A folder's question for the tray's activity list.
    void sizeLimitQuestionAsked(Kiv::Folder *folder, const Kiv::FolderSizeLimitQuestion &question);

public slots:
    void removeE2eFiles(const Kiv::AccountPtr &account) const;
    void folderCanSyncChanged(Kiv::Folder *folder);
    void slotServerVersionChanged(Kiv::Account *account);

protected:
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;

private:
    /// Relays the folders' file states while someone takes `fileStatusChanged`: each state costs a
    /// journal query and an exclude check per synced file.
    void relayFileStatusIfWanted();
    void relayFileStatusOf(Folder *folder, bool relay);
    /// Takes the VFS object over.
    Folder *addFolderInternal(FolderDefinition folderDefinition, AccountState *accountState, std::unique_ptr<Vfs> vfs);
    Folder *moveToSelectiveSyncList(const QString &localPath, SyncJournalDb::SelectiveSyncListType type);
    QList<Folder *> foldersOfAccount(const AccountState *accountState) const;

    // FolderSetup::Host
    Folder *addLoadedFolder(const FolderDefinition &definition, AccountState *accountState,
        std::unique_ptr<Vfs> vfs) override;
    void folderLoaded(Folder *folder) override;
    void journalMoving(const QString &alias) override;

    AccountManager *_accountManager;
    Folder::Map _folderMap;
    FolderUiDelegate *_uiDelegate = nullptr;
    std::unique_ptr<SyncScheduler> _scheduler;
    NavigationPaneHelper _navigationPaneHelper;
    FolderPathRules _pathRules;
    LocalFolderReset _localFolderReset;
    std::unique_ptr<FolderSetup> _setup;
    ShareLeaver *_shareLeaver;
    bool _relayingFileStatus = false;

    // Only to report a second folder manager, which would write over the first one's folder list.
    static FolderMan *_instance;
};

} // namespace Kiv
