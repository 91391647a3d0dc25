#pragma once

#include "accounts/accountstate.h"
#include "engine/progressdispatcher.h"
#include "engine/syncfileitem.h"
#include "engine/syncresult.h"
#include "folders/folderdefinition.h"
#include "folders/folderfilelocks.h"
#include "folders/folderlocalchanges.h"
#include "folders/folderselectivesync.h"
#include "folders/foldersyncrun.h"
#include "folders/foldervirtualfiles.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>

class QSettings;

namespace Kiv {

class AccountManager;
class FolderUiDelegate;
class LocalDiscoveryTracker;
class RequestEtagJob;
class SyncEngine;
class SyncOptions;
class SyncRunLog;

/// One configured sync folder at run time: owns its journal, sync engine and local-discovery tracker,
/// and the parts that work on them: its runs (FolderSyncRun), local changes and their watcher
/// (FolderLocalChanges), lock files (FolderFileLocks), selective sync lists (FolderSelectiveSync) and
/// virtual files (FolderVirtualFiles), each of which sees the folder only through its Host. The folder
/// manager creates it and is its parent.
class Folder
    : public QObject
    , private FolderFileLocks::Host
    , private FolderLocalChanges::Host
    , private FolderSelectiveSync::Host
    , private FolderSyncRun::Host
    , private FolderVirtualFiles::Host {
    Q_OBJECT
public:
    using Map = QMap<QString, Folder *>;

    /// What a folder asks of the folder manager that keeps it (FolderMan).
    class Manager {
    public:
        virtual ~Manager() = default;
        virtual AccountManager *accountManager() const = 0;
        virtual const Map &folderMap() const = 0;
        /// Null: nobody is asked (see FolderUiDelegate).
        virtual FolderUiDelegate *uiDelegate() const = 0;
        /// The settings a running folder set-up saves into; null otherwise.
        virtual QSettings *setupSettings() const = 0;
        /// True when the manager saves the folder itself once its set-up ends.
        virtual bool deferSaveDuringSetup(Folder *folder) = 0;
    };

    /// What a folder tells the scheduler that runs it (SyncScheduler): it says it wants a run, and the
    /// scheduler decides when the run starts.
    class Scheduler {
    public:
        virtual ~Scheduler() = default;
        /// The folder wants a run; now: without the pause between runs.
        virtual void folderWantsSync(Folder *folder, bool now) = 0;
        /// Starts the folder's ETag request in its turn.
        virtual void queueEtagJob(Folder *folder, RequestEtagJob *job) = 0;
        /// Syncs the folder of the path once the file is unlocked.
        virtual void syncOnceFileUnlocks(const QString &path) = 0;
        /// A folder reached its server: runs may start again.
        virtual void serverReachable() = 0;
        virtual std::chrono::milliseconds remotePollInterval() const = 0;
    };

    static constexpr int etagJobTimeoutMs = FolderSyncRun::etagJobTimeoutMs;

    /// Takes the VFS object over; it must not be null. Its runs start when its scheduler says (see
    /// setScheduler); without one the folder starts its own ETag requests and waits to be started.
    Folder(const FolderDefinition &definition, AccountState *accountState, std::unique_ptr<Vfs> vfs,
        Manager *manager = nullptr, QObject *parent = nullptr);
    ~Folder() override;

    /// The scheduler that starts the folder's runs (not owned); null: none.
    void setScheduler(Scheduler *scheduler) { _scheduler = scheduler; }

    // Accessors.
    QString alias() const { return _definition.alias; }
    QString remotePath() const { return _definition.targetPath; }
    bool isSyncPaused() const { return _definition.paused; }
    bool isPausedForTermsOfService() const { return _definition.pausedForTermsOfService; }
    AccountStatePtr accountState() const { return _accountState; }
    SyncJournalDb *journal() { return &_journal; }
    Vfs *vfs() const override { return _virtualFiles->vfs(); }
    QSharedPointer<Vfs> vfsPtr() const override { return _virtualFiles->vfsPtr(); }
    SyncEngine &syncEngine() const { return *_syncEngine; }
    const FolderDefinition &definition() const { return _definition; }

    QString canonicalLocalPath() const override { return _canonicalLocalPath; }
    /// The directory of a local file relative to this folder: empty for the folder itself, else ending in "/".
    QString relativeDirectoryOf(const QString &localFilePath) const;
    /// A local path relative to this folder, without a leading "/".
    QString relativePathOf(const QString &absolutePath) const override;
    QString cleanLocalPath() const override;
    QString remotePathWithTrailingSlash() const override;
    QString displayLocalPath() const;
    QString displayRemotePath() const;
    QString shellDisplayName() const override;
    SyncResult syncResult() const { return _run->result(); }
    bool canSync() const;
    bool usesVirtualFiles() const;
    bool allowsSelectiveSync() const;
    bool ignoreHiddenFiles() const { return _definition.ignoreHiddenFiles; }
    QUuid navigationPaneClsid() const { return _definition.navigationPaneClsid; }
    void setNavigationPaneClsid(const QUuid &clsid) { _definition.navigationPaneClsid = clsid; }
    bool keepInFoldersGroup() const { return _keepInFoldersGroup; }
    bool keepInPlaceholdersGroup() const { return _keepInPlaceholdersGroup; }
    bool vfsSwitchPending() const { return _vfsSwitchPending; }
    void setVfsSwitchPending(bool pending) { _vfsSwitchPending = pending; }
    FolderLocalChanges &localChanges() const { return *_localChanges; }
    SyncRunLog &runLog() const { return _run->log(); }
    LocalDiscoveryTracker &localDiscoveryTracker() const { return *_localDiscoveryTracker; }
    FolderFileLocks &fileLocks() const { return *_fileLocks; }
    FolderSyncRun &syncRun() const { return *_run; }
    FolderSelectiveSync &selectiveSync() const { return *_selectiveSync; }
    FolderVirtualFiles &virtualFiles() const { return *_virtualFiles; }
    /// Invalid when the next sync must walk the whole local tree.
    const QElapsedTimer &timeSinceLastFullLocalDiscovery() const { return _run->timeSinceLastFullLocalDiscovery(); }

    bool isSyncingOrHydrating() const override;
    /// The account's WebDAV URL of the folder's remote path.
    QUrl remoteFolderUrl() const override;
    /// The absolute local path of a folder-relative path.
    QString localFilePath(const QString &relativePath) const;
    /// True for an empty path or an excluded path that is not a conflict copy.
    bool pathIsIgnored(const QString &absolutePath) const override;
    bool isRelativePathExcluded(const QString &relativePath) const;
    int lastSyncDurationMs() const { return static_cast<int>(_run->lastSyncDurationMs()); }
    int consecutiveFailingSyncs() const { return _run->consecutiveFailingSyncs(); }
    int consecutiveFollowUpSyncs() const { return _run->consecutiveFollowUpSyncs(); }
    const QElapsedTimer &msecSinceLastSync() const { return _run->timeSinceLastSyncDone(); }
    bool isScheduleSelfTimerActive() const { return _scheduleSelfTimer.isActive(); }
    QByteArray lastEtag() const { return _run->lastEtag(); }
    /// The folder's ETag request, waiting in the manager's queue or running; null when none.
    RequestEtagJob *etagJob() const { return _run->etagJob(); }
    /// The process-wide interval after which a run walks the whole local tree again; negative: never by time.
    static qint64 fullLocalDiscoveryInterval() { return FolderSyncRun::fullLocalDiscoveryInterval(); }

    // Operations.
    bool checkLocalPath();
    void setSyncPaused(bool paused);
    void resetSyncResult() { _run->resetResult(); }
    void setIgnoreHiddenFiles(bool ignore) { _definition.ignoreHiddenFiles = ignore; }
    void setKeepInFoldersGroup(bool keep) { _keepInFoldersGroup = keep; }
    void setKeepInPlaceholdersGroup(bool keep) { _keepInPlaceholdersGroup = keep; }
    void applyNetworkLimits() { _run->applyNetworkLimits(); }
    /// The options of the next sync run.
    SyncOptions makeSyncOptions() const;

    void addToSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType type)
    {
        _selectiveSync->addToList(path, type);
    }
    void removeFromSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType type)
    {
        _selectiveSync->removeFromList(path, type);
    }
    void moveToBlackList(const QString &path) { _selectiveSync->moveToBlackList(path); }
    void moveToWhiteList(const QString &path) { _selectiveSync->moveToWhiteList(path); }
    void migrateLegacyBlackListPath(const QString &path) { _selectiveSync->migrateLegacyBlackListPath(path); }

    /// Starts the self-schedule timer unless it runs already.
    void startScheduleSelfTimer() override;

    // Messages to the user.
    using SyncActivityKind = FolderSyncRun::ActivityKind;
    void showSyncResultPopup() { _run->showResultPopup(); }
    /// `reason`, when given, takes the place of the pointer to the log.
    void postSyncActivityMessage(const QString &file, SyncActivityKind kind, int count,
        const QString &reason = QString())
    {
        _run->postActivityMessage(file, kind, count, reason);
    }
    void acceptCaseClashConflictFileName(const QString &relativePath);
    void addAcceptedInvalidFileName(const QString &relativePath);
    int downloadInfoCount();
    int errorBlackListEntryCount();
    /// Marks a virtual file for download and schedules the folder.
    void implicitlyHydrateFile(const QString &relativePath) { _virtualFiles->implicitlyHydrateFile(relativePath); }

    // Settings.
    void saveToSettings() const;
    void eraseFromSettings() const;

    // Virtual files and removal.
    void startVfs() { _virtualFiles->start(); }
    void setRootPinState(PinState state);
    void correctPlaceholderFiles() override { _virtualFiles->correctPlaceholderFiles(); }
    void setUsesVirtualFiles(bool enable);
    void convertToVirtualFiles() { _virtualFiles->convertToVirtualFiles(); }
    void saveAfterVirtualFilesSwitch();
    virtual void wipeForRemoval();

signals:
    void syncStateChange();
    void syncStarted();
    void syncFinished(const Kiv::SyncResult &result);
    void progressInfo(const Kiv::ProgressInfo &progress);
    void newBigFolderDiscovered(const QString &path);
    void sizeLimitQuestionAsked(const Kiv::FolderSizeLimitQuestion &question);
    /// wipeForRemoval begins: the folder is no longer offered to the file manager.
    void wipeStarted();
    void syncPausedChanged(Kiv::Folder *folder, bool paused);
    void canSyncChanged();

public slots:
    /// Starts a run unless one is going on; the engine starts on a later turn of the event loop.
    void startSync();
    /// Stops a running sync; the run itself reports its end.
    void slotTerminateSync() override { _run->terminate(); }
    void setSilenceErrorsUntilNextSync(bool silence) { _run->setSilenceErrorsUntilNextSync(silence); }
    void schedulePathForLocalDiscovery(const QString &relativePath) override;
    void slotNextSyncFullLocalDiscovery() { _run->nextSyncFullLocalDiscovery(); }
    void removeLocalE2eFiles() { _selectiveSync->removeLocalE2eFiles(); }
    void slotRunEtagJob() { _run->runEtagJob(); }
    void slotScheduleThisFolder() override;
    void slotFolderConflicts(const QString &folder, const QStringList &conflictPaths)
    {
        _run->folderConflicts(folder, conflictPaths);
    }
    void slotAboutToRemoveAllFiles(Kiv::SyncFileItem::Direction direction, std::function<void(bool)> callback);
    void slotNewBigFolderDiscovered(const QString &path, bool isExternal)
    {
        _selectiveSync->newBigFolderDiscovered(path, isExternal);
    }
    void slotExistingFolderNowBig(const QString &path) { _selectiveSync->existingFolderNowBig(path); }
    /// Removes the journal's unfinished downloads and their temporary files; returns how many.
    int slotDiscardDownloadProgress();
    int slotWipeErrorBlacklist();

private slots:
    // What the engine and the VFS object report, also to callers that invoke these by name.
    void slotSyncStarted() { _run->slotEngineStarted(); }
    void slotSyncFinished(bool success) { _run->slotEngineFinished(success); }
    void slotHydrationFailed(int errorCode, int statusCode, const QString &errorString, const QString &fileName)
    {
        _virtualFiles->slotHydrationFailed(errorCode, statusCode, errorString, fileName);
    }

private:
    // What the folder's parts ask of it, beyond its public API.
    bool multipleAccounts() const override;
    void scheduleImmediately() override;
    std::chrono::milliseconds remotePollInterval() const override;
    void queueEtagJob(RequestEtagJob *job) override;
    void serverReachable() override;

    /// Reacts to the account's terms-of-service state: pauses while the terms are unsigned and resumes
    /// only a pause it made itself.
    void slotTermsOfServiceChanged();
    void slotHydrationDone();
    void showHydrationFailure(const QString &message, const QString &fileName);
    void setupError(const QString &error);

    Manager *_manager;
    Scheduler *_scheduler = nullptr;
    AccountStatePtr _accountState;
    FolderDefinition _definition;
    QString _canonicalLocalPath;
    mutable SyncJournalDb _journal;
    QTimer _scheduleSelfTimer;
    bool _keepInFoldersGroup = false;
    bool _keepInPlaceholdersGroup = false;
    bool _vfsSwitchPending = false;
    // The engine goes before the parts and the VFS object it uses (see ~Folder).
    std::unique_ptr<LocalDiscoveryTracker> _localDiscoveryTracker;
    std::unique_ptr<FolderFileLocks> _fileLocks;
    std::unique_ptr<FolderLocalChanges> _localChanges;
    std::unique_ptr<FolderVirtualFiles> _virtualFiles;
    std::unique_ptr<FolderSelectiveSync> _selectiveSync;
    std::unique_ptr<FolderSyncRun> _run;
    std::unique_ptr<SyncEngine> _syncEngine;
};

} // namespace Kiv
