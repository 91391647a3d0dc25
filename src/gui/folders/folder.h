#pragma once

#include "accounts/accountstate.h"
#include "engine/progressdispatcher.h"
#include "engine/syncfileitem.h"
#include "engine/syncresult.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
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
class FolderFileLocks;
class FolderLocalChanges;
class FolderUiDelegate;
class LocalDiscoveryTracker;
class RequestEtagJob;
class SyncEngine;
class SyncOptions;
class SyncRunLog;

/// A folder inside a sync folder grew over the size limit: the tray asks whether it keeps syncing.
struct FolderSizeLimitQuestion {
    /// As the engine reported it, relative to the sync folder.
    QString path;
    /// The grown folder on disk.
    QString localPath;
    qint64 limitMb = 0;
    /// False once its syncing stopped by the settings: only keeping it in sync is offered.
    bool offerStop = true;
};

/// The description of one sync folder, as the configuration stores it.
///
/// In the settings file a folder lives at "Accounts/<account id>/<folder group>/<escaped alias>/" with
/// the keys "localPath", "journalPath", "targetPath", "paused", "ignoreHiddenFiles", "virtualFilesMode"
/// (Vfs::modeToString), "version" (3 for mode 2, else 2), "navigationPaneClsid" (only when set) and
/// "pausedForTermsOfService" (only when true: the pause was made because the account's terms of service
/// were not signed, so signing them resumes the folder, also in a later run).
/// The legacy key "usePlaceholders" is read, never written. The folder groups are "Folders",
/// "Multifolders" (a local path shared with another account's folder) and "FoldersWithPlaceholders".
class FolderDefinition {
public:
    /// Entries whose "version" is above this were written by a newer program.
    static constexpr int maxSettingsVersion = 13;
    /// Folder groups whose own "version" is above this were written by a newer program.
    static constexpr int maxFolderGroupVersion = 1;

    QString alias;
    /// "/" separated, with one trailing "/".
    QString localPath;
    /// Relative to localPath; older configurations may hold an absolute path.
    QString journalPath;
    /// Leading "/", no trailing "/".
    QString targetPath;
    bool paused = false;
    /// The pause is the folder's own, made while the account's terms of service were unsigned.
    bool pausedForTermsOfService = false;
    bool ignoreHiddenFiles = false;
    Vfs::Mode virtualFilesMode = Vfs::Off;
    QUuid navigationPaneClsid;
    /// The mode came from the legacy key "usePlaceholders"; the folder then upgrades mode 1 to 2.
    bool fromLegacyPlaceholders = false;

    /// Reads the entry of the group settings is in; alias is the group name as found (escaped).
    static bool load(QSettings &settings, const QString &alias, FolderDefinition *folder);
    /// Writes the keys into the group settings is in; the alias is the group's name and not written.
    static void save(QSettings &settings, const FolderDefinition &folder);

    /// The settings group name of an alias: the characters a group name cannot hold are spelt out.
    static QString aliasToGroupName(const QString &alias);
    static QString groupNameToAlias(const QString &groupName);

    static QString normalizeLocalPath(const QString &path);
    static QString normalizeTargetPath(const QString &path);

    /// localPath joined with journalPath (an absolute journalPath as it is).
    QString journalFilePath() const;
    QString standardJournalPath(const AccountPtr &account) const;
};

/// One configured sync folder at run time: owns its sync engine, journal, watcher, local-discovery
/// tracker and run log, and shares its VFS object. The folder manager creates it and is its parent.
class Folder : public QObject {
    Q_OBJECT
public:
    using Map = QMap<QString, Folder *>;

    /// What a folder asks of the folder manager that schedules its runs (FolderMan).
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
        virtual std::chrono::milliseconds remotePollInterval() const = 0;
        virtual void scheduleFolder(Folder *folder) = 0;
        virtual void scheduleFolderToStartImmediately(Folder *folder) = 0;
        virtual void setSyncEnabled(bool enabled) = 0;
        /// Runs the folder's ETag request in its turn.
        virtual void slotScheduleETagJob(const QString &alias, RequestEtagJob *job) = 0;
        /// Syncs the folder of the path once the file is unlocked.
        virtual void slotSyncOnceFileUnlocks(const QString &path) = 0;
    };

    /// The run's end is announced this long after its status changed, so that views settle first.
    static constexpr std::chrono::milliseconds syncFinishedDelay{200};
    static constexpr int etagJobTimeoutMs = 60000;

    /// Takes the VFS object over; it must not be null. The manager schedules the folder's runs; without
    /// one the folder runs on its own.
    Folder(const FolderDefinition &definition, AccountState *accountState, std::unique_ptr<Vfs> vfs,
        Manager *manager = nullptr, QObject *parent = nullptr);
    ~Folder() override;

    // Accessors.
    QString alias() const { return _definition.alias; }
    QString remotePath() const { return _definition.targetPath; }
    bool isSyncPaused() const { return _definition.paused; }
    bool isPausedForTermsOfService() const { return _definition.pausedForTermsOfService; }
    AccountStatePtr accountState() const { return _accountState; }
    SyncJournalDb *journal() { return &_journal; }
    Vfs *vfs() const { return _vfs.data(); }
    QSharedPointer<Vfs> vfsPtr() const { return _vfs; }
    SyncEngine &syncEngine() const { return *_syncEngine; }
    const FolderDefinition &definition() const { return _definition; }

    QString canonicalLocalPath() const { return _canonicalLocalPath; }
    /// The directory of a local file relative to this folder: empty for the folder itself, else ending in "/".
    QString relativeDirectoryOf(const QString &localFilePath) const;
    /// A local path relative to this folder, without a leading "/".
    QString relativePathOf(const QString &absolutePath) const;
    QString cleanLocalPath() const;
    QString remotePathWithTrailingSlash() const;
    QString displayLocalPath() const;
    QString displayRemotePath() const;
    QString shellDisplayName() const;
    SyncResult syncResult() const { return _syncResult; }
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
    SyncRunLog &runLog() const { return *_fileLog; }
    LocalDiscoveryTracker &localDiscoveryTracker() const { return *_localDiscoveryTracker; }
    FolderFileLocks &fileLocks() const { return *_fileLocks; }
    /// Invalid when the next sync must walk the whole local tree.
    const QElapsedTimer &timeSinceLastFullLocalDiscovery() const { return _timeSinceLastFullLocalDiscovery; }

    virtual bool isSyncingOrHydrating() const;
    /// The account's WebDAV URL of the folder's remote path.
    QUrl remoteFolderUrl() const;
    /// The absolute local path of a folder-relative path.
    QString localFilePath(const QString &relativePath) const;
    /// True for an empty path or an excluded path that is not a conflict copy.
    bool pathIsIgnored(const QString &absolutePath) const;
    bool isRelativePathExcluded(const QString &relativePath) const;
    int lastSyncDurationMs() const { return static_cast<int>(_lastSyncDuration); }
    int consecutiveFailingSyncs() const { return _consecutiveFailingSyncs; }
    int consecutiveFollowUpSyncs() const { return _consecutiveFollowUpSyncs; }
    const QElapsedTimer &msecSinceLastSync() const { return _timeSinceLastSyncDone; }
    bool isScheduleSelfTimerActive() const { return _scheduleSelfTimer.isActive(); }
    QByteArray lastEtag() const { return _lastEtag; }
    /// The folder's ETag request, waiting in the manager's queue or running; null when none.
    RequestEtagJob *etagJob() const;
    /// The process-wide interval after which a run walks the whole local tree again; negative: never by time.
    static qint64 fullLocalDiscoveryInterval();

    // Operations.
    bool checkLocalPath();
    void setSyncPaused(bool paused);
    void resetSyncResult();
    void setIgnoreHiddenFiles(bool ignore) { _definition.ignoreHiddenFiles = ignore; }
    void setKeepInFoldersGroup(bool keep) { _keepInFoldersGroup = keep; }
    void setKeepInPlaceholdersGroup(bool keep) { _keepInPlaceholdersGroup = keep; }
    void applyNetworkLimits();
    /// The options of the next sync run.
    SyncOptions makeSyncOptions() const;

    void addToSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType type);
    void removeFromSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType type);
    void moveToBlackList(const QString &path);
    void moveToWhiteList(const QString &path);
    void migrateLegacyBlackListPath(const QString &path);

    /// Starts the self-schedule timer unless it runs already.
    void startScheduleSelfTimer();

    // Messages to the user.
    enum class SyncActivityKind {
        Error,
        Conflict,
    };
    void showSyncResultPopup();
    /// `reason`, when given, takes the place of the pointer to the log.
    void postSyncActivityMessage(const QString &file, SyncActivityKind kind, int count,
        const QString &reason = QString());
    void acceptCaseClashConflictFileName(const QString &relativePath);
    void addAcceptedInvalidFileName(const QString &relativePath);
    int downloadInfoCount();
    int errorBlackListEntryCount();
    /// Marks a virtual file for download and schedules the folder.
    void implicitlyHydrateFile(const QString &relativePath);

    // Settings.
    void saveToSettings() const;
    void eraseFromSettings() const;

    // Virtual files and removal.
    void startVfs();
    void setRootPinState(PinState state);
    void correctPlaceholderFiles();
    void setUsesVirtualFiles(bool enable);
    void convertToVirtualFiles();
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
    void startSync(const QStringList &pathList = {});
    /// Stops a running sync; the run itself reports its end.
    void slotTerminateSync();
    void setSilenceErrorsUntilNextSync(bool silence) { _silenceErrorsUntilNextSync = silence; }
    void schedulePathForLocalDiscovery(const QString &relativePath);
    void slotNextSyncFullLocalDiscovery();
    void removeLocalE2eFiles();
    void slotRunEtagJob();
    void slotScheduleThisFolder();
    void slotFolderConflicts(const QString &folder, const QStringList &conflictPaths);
    void slotAboutToRemoveAllFiles(Kiv::SyncFileItem::Direction direction, std::function<void(bool)> callback);
    void slotNewBigFolderDiscovered(const QString &path, bool isExternal);
    void slotExistingFolderNowBig(const QString &path);
    /// Removes the journal's unfinished downloads and their temporary files; returns how many.
    int slotDiscardDownloadProgress();
    int slotWipeErrorBlacklist();

private slots:
    void slotSyncStarted();
    void slotSyncFinished(bool success);
    void slotEmitFinishedDelayed();
    void slotItemCompleted(const Kiv::SyncFileItemPtr &item, Kiv::ErrorCategory category);
    void slotTransmissionProgress(const Kiv::ProgressInfo &progress);
    void slotSyncError(const QString &message, Kiv::ErrorCategory category);
    void slotAddErrorToGui(Kiv::SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
        Kiv::ErrorCategory category);
    void slotLogPropagationStart();
    void etagRetrieved(const QByteArray &etag, const QDateTime &time);
    void etagRetrievedFromSyncEngine(const QByteArray &etag, const QDateTime &time);
    void slotHydrationStarts();
    void slotHydrationDone();
    void slotHydrationFailed(int errorCode, int statusCode, const QString &errorString, const QString &fileName);

private:
    /// Whether the folder's manager follows more than one account.
    bool multipleAccounts() const;

    /// Reacts to the account's terms-of-service state: pauses while the terms are unsigned and resumes
    /// only a pause it made itself.
    void slotTermsOfServiceChanged();
    void disconnectVfs();
    static qint64 reportedErrorKey(const QString &fileAndReason);
    void loadReportedErrorItems();
    void saveReportedErrorItems();

    Manager *_manager;
    AccountStatePtr _accountState;
    FolderDefinition _definition;
    QString _canonicalLocalPath;
    SyncResult _syncResult;
    std::unique_ptr<SyncEngine> _syncEngine;
    QPointer<RequestEtagJob> _requestEtagJob;
    QByteArray _lastEtag;
    QElapsedTimer _timeSinceLastSyncDone;
    QElapsedTimer _timeSinceLastSyncStart;
    QElapsedTimer _timeSinceLastFullLocalDiscovery;
    qint64 _lastSyncDuration = 0;
    int _consecutiveFailingSyncs = 0;
    int _consecutiveFollowUpSyncs = 0;
    // Files kept back by the last run, with their reasons (reportedErrorKey of "path\nreason"): the user
    // hears of each once. Kept in the journal, read at the first run's end.
    QSet<qint64> _reportedErrorItems;
    bool _reportedErrorItemsLoaded = false;
    mutable SyncJournalDb _journal;
    std::unique_ptr<SyncRunLog> _fileLog;
    QTimer _scheduleSelfTimer;
    bool _keepInFoldersGroup = false;
    bool _keepInPlaceholdersGroup = false;
    bool _vfsSwitchPending = false;
    bool _hasSwitchedToVfs = false;
    bool _silenceErrorsUntilNextSync = false;
    std::unique_ptr<FolderLocalChanges> _localChanges;
    std::unique_ptr<LocalDiscoveryTracker> _localDiscoveryTracker;
    QSharedPointer<Vfs> _vfs;
    std::unique_ptr<FolderFileLocks> _fileLocks;
};

} // namespace Kiv
