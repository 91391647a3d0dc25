#pragma once

#include "engine/progressdispatcher.h"
#include "engine/syncfileitem.h"
#include "engine/syncresult.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

namespace Kiv {

class Account;
class AccountState;
class FolderDefinition;
class FolderLocalChanges;
class LocalDiscoveryTracker;
class RequestEtagJob;
class SyncEngine;
class SyncJournalDb;
class SyncOptions;
class SyncRunLog;
class Vfs;

/// The sync runs of one folder: starting the engine, following it through a run, the result and what
/// the user is told of it at its end, and the remote ETag checks that ask for the next run. Made and
/// owned by its folder.
class FolderSyncRun : public QObject {
    Q_OBJECT
public:
    /// What a run asks of its folder, which outlives it.
    class Host {
    public:
        virtual ~Host() = default;
        /// With a trailing "/".
        virtual QString canonicalLocalPath() const = 0;
        /// The account's WebDAV URL of the folder's remote path.
        virtual QUrl remoteFolderUrl() const = 0;
        virtual QSharedPointer<Vfs> vfsPtr() const = 0;
        virtual bool isSyncingOrHydrating() const = 0;
        /// Makes every virtual file a placeholder before the engine starts.
        virtual void correctPlaceholderFiles() = 0;
        /// Queues a run of the folder.
        virtual void slotScheduleThisFolder() = 0;
        /// Schedules the folder once changed files are old enough to upload.
        virtual void startScheduleSelfTimer() = 0;
        virtual std::chrono::milliseconds remotePollInterval() const = 0;
        /// Runs the ETag request in its turn among all folders; it has not started yet.
        virtual void queueEtagJob(RequestEtagJob *job) = 0;
        /// The server answered: syncing may go on.
        virtual void serverReachable() = 0;
    };

    enum class ActivityKind {
        Error,
        Conflict,
    };

    static constexpr int etagJobTimeoutMs = 60000;

    FolderSyncRun(Host &folder, const FolderDefinition &definition, AccountState *accountState, SyncJournalDb &journal,
        SyncEngine &engine, LocalDiscoveryTracker &tracker, const FolderLocalChanges &localChanges);
    ~FolderSyncRun() override;

    /// The options of a run for the account and the VFS object.
    static SyncOptions makeSyncOptions(const QSharedPointer<Account> &account, const QSharedPointer<Vfs> &vfs);
    /// The process-wide interval after which a run walks the whole local tree again; negative: never by time.
    static qint64 fullLocalDiscoveryInterval();

    const SyncResult &result() const { return _result; }
    void setStatus(SyncResult::Status status);
    void appendError(const QString &message);
    /// A result of no run, of the folder's alias.
    void resetResult();

    SyncRunLog &log() const { return *_log; }
    /// Invalid when the next sync must walk the whole local tree.
    const QElapsedTimer &timeSinceLastFullLocalDiscovery() const { return _timeSinceLastFullLocalDiscovery; }
    const QElapsedTimer &timeSinceLastSyncDone() const { return _timeSinceLastSyncDone; }
    qint64 lastSyncDurationMs() const { return _lastSyncDuration; }
    int consecutiveFailingSyncs() const { return _consecutiveFailingSyncs; }
    int consecutiveFollowUpSyncs() const { return _consecutiveFollowUpSyncs; }
    QByteArray lastEtag() const { return _lastEtag; }
    void clearLastEtag() { _lastEtag.clear(); }
    /// Waiting in the folder's queue or running; null when none.
    RequestEtagJob *etagJob() const;

    /// Starts a run unless one is going on; the engine starts on a later turn of the event loop.
    void start();
    /// Stops a running sync; the run itself reports its end.
    void terminate();
    void setSilenceErrorsUntilNextSync(bool silence) { _silenceErrorsUntilNextSync = silence; }
    void nextSyncFullLocalDiscovery() { _timeSinceLastFullLocalDiscovery.invalidate(); }
    /// The account's bandwidth limits onto the engine.
    void applyNetworkLimits();
    /// Asks the server whether the folder changed; schedules the folder when it did.
    void runEtagJob();

    void showResultPopup();
    /// `reason`, when given, takes the place of the pointer to the log.
    void postActivityMessage(const QString &file, ActivityKind kind, int count, const QString &reason = QString());
    /// The conflict list of a folder was counted: old conflicts of this one join its result.
    void folderConflicts(const QString &folder, const QStringList &conflictPaths);

    /// The engine's start and end, as they arrive queued.
    void slotEngineStarted();
    void slotEngineFinished(bool success);

signals:
    void stateChanged();
    /// The folder's run began; the engine starts on a later turn of the event loop.
    void started();
    /// The run's end, on the turn of the event loop after stateChanged, once what that queued has run.
    void finished(const Kiv::SyncResult &result);
    void progressInfo(const Kiv::ProgressInfo &progress);

private:
    void emitFinished();
    void slotItemCompleted(const Kiv::SyncFileItemPtr &item, Kiv::ErrorCategory category);
    void slotTransmissionProgress(const Kiv::ProgressInfo &progress);
    void slotSyncError(const QString &message, Kiv::ErrorCategory category);
    void slotAddErrorToGui(Kiv::SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
        Kiv::ErrorCategory category);
    void etagRetrieved(const QByteArray &etag, const QDateTime &time);
    void etagRetrievedFromSyncEngine(const QByteArray &etag, const QDateTime &time);
    static qint64 reportedErrorKey(const QString &fileAndReason);
    void loadReportedErrorItems();
    void saveReportedErrorItems();

    Host &_folder;
    const FolderDefinition &_definition;
    AccountState *_accountState;
    SyncJournalDb &_journal;
    SyncEngine &_engine;
    LocalDiscoveryTracker &_tracker;
    const FolderLocalChanges &_localChanges;
    std::unique_ptr<SyncRunLog> _log;
    SyncResult _result;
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
    bool _silenceErrorsUntilNextSync = false;
};

} // namespace Kiv
