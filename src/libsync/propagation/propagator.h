#pragma once

#include "vandrasynclib.h"

#include "account/account.h"
#include "engine/syncfileitem.h"
#include "engine/syncoptions.h"
#include "propagation/writtenstamp.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVector>

#include <functional>
#include <memory>
#include <utility>

class QNetworkRequest;
class QTimer;

namespace Kiv {

class BandwidthThrottle;
struct CurlLane;
class PropagatorJob;
class PropagatorJobFactory;
class Vfs;

/// Carries out the items of one run, in phases: renames; new folders (parents first; plain server folders
/// side by side up to the options' number of parallel jobs, each once the folder above it is made);
/// file transfers and removals (up to the options' number of parallel jobs); folder removals (deepest
/// first); finally the journal records of folders whose contents all succeeded. Owned by the engine for
/// one run, on the GUI thread; ends with one finished().
class VANDRASYNC_EXPORT Propagator : public QObject {
    Q_OBJECT

public:
    Propagator(const AccountPtr &account, const QString &localPath, const QString &remotePath, SyncJournalDb *journal,
        const SyncOptions &options, QObject *parent = nullptr);
    ~Propagator() override;

    void start(const QVector<SyncFileItemPtr> &items);
    /// Stops between items: running jobs are cancelled, nothing new starts; finished(false) follows.
    void abort();
    bool isAborted() const { return _aborted; }

    AccountPtr account() const { return _account; }
    SyncJournalDb *journal() const { return _journal; }
    const SyncOptions &options() const { return _options; }
    /// Whether a file changed at modtime (seconds) may still be being written: changed less than the
    /// minimum age ago. A time ahead of the clock says nothing about that.
    bool mayStillBeWritten(qint64 modtime) const;
    /// Absolute local path of a folder-relative path.
    QString fullLocalPath(const QString &relative) const;
    /// Whether an absolute path lies inside the sync folder (FileSystem::isInsideFolder), against the
    /// folder as resolved when the run started. The folders on the way that passed once are after that
    /// only compared with what they were (each still the same directory, none a link); any change
    /// checks the path again.
    bool isInsideSyncFolder(const QString &path) const;
    /// Whether the journal may hold a download entry for the file: false only when it held none when
    /// the run started.
    bool mayHaveDownloadInfo(const QString &file) const;
    /// A download found the local disk full; whether one did before in this run. The first stops the run
    /// with its error, the others report none of their own.
    bool noteLocalDiskFull() { return std::exchange(_localDiskFull, true); }
    bool localDiskFull() const { return _localDiskFull; }
    /// The folder's virtual-files object when it has one other than off, else null.
    Vfs *vfs() const;
    /// Where the item is on disk: its placeholder for a placeholder item, else fullLocalPath.
    QString localFileOnDisk(const SyncFileItem &item) const;
    /// The run's file transfers wait in one lane on the transfer thread, which runs as many of them at once
    /// as the run has parallel jobs: the next one starts there as soon as one ends. Jobs whose transfers
    /// do (PropagatorJob::waitsInTransferLane) are started beyond those, as many per running transfer as the
    /// job says (PropagatorJob::waitingPerRunning, at most maxWaitingPerRunning).
    const std::shared_ptr<CurlLane> &transferLane() const { return _transferLane; }
    static constexpr int maxWaitingPerRunning = 4;
    /// Puts the request into the run's transfer lane.
    void addToTransferLane(QNetworkRequest *request) const;
    /// Path below the account's WebDAV root, as the network jobs take it.
    QString davPath(const QString &relative) const;
    /// The WebDAV URL of a folder-relative path, for requests the network jobs do not build.
    QUrl davUrl(const QString &relative) const;
    /// Full server path (WebDAV root included), as MOVE's destination takes it.
    QString fullServerPath(const QString &relative) const;

    /// The engine's throttles shared by all transfers of one direction (not owned; may be null).
    void setBandwidthThrottles(BandwidthThrottle *upload, BandwidthThrottle *download)
    {
        _uploadThrottle = upload;
        _downloadThrottle = download;
    }
    BandwidthThrottle *uploadThrottle() const { return _uploadThrottle; }
    BandwidthThrottle *downloadThrottle() const { return _downloadThrottle; }
    /// Makes the job of each item; set before start().
    void setJobFactory(std::unique_ptr<PropagatorJobFactory> factory);
    /// The journal's records as the run read them (a path without one had none), with the journal's
    /// change stamp taken before that read: while the stamp holds, the folder records are compared
    /// with these instead of being read again. Set before start().
    void setRecordsAsRead(const QMap<QString, SyncJournalFileRecord> &records, const SyncJournalDb::ChangeStamp &stamp)
    {
        _recordsAsRead = records;
        _recordsStamp = stamp;
    }

    /// Whether the run leaves a server entry out on purpose (an excluded name, a folder not synced):
    /// such an entry does not keep a folder removed here on the server. Unset leaves nothing out.
    using LeftOutCheck = std::function<bool(const QString &relative, bool isDirectory)>;
    void setLeftOutCheck(const LeftOutCheck &check) { _leftOut = check; }
    bool isLeftOut(const QString &relative, bool isDirectory) const
    {
        return _leftOut && _leftOut(relative, isDirectory);
    }

    /// Jobs report the engine's own writes, so the folder watcher can ignore them.
    void reportTouched(const QString &absolutePath) { emit touchedFile(absolutePath); }
    /// What a reported write left, where the job knows it: the engine need not look at the path again.
    void reportWritten(const QString &absolutePath, const WrittenStamp &written)
    {
        emit wroteFile(absolutePath, written);
    }
    void reportProgress(const SyncFileItem &item, qint64 bytes) { emit progress(item, bytes); }
    /// A local file another program holds locked: it is skipped now and synced once it is unlocked.
    void reportLockedFile(const QString &absolutePath) { emit seenLockedFile(absolutePath); }
    /// The local version of a file was kept as a conflict copy (folder-relative path).
    void reportConflictCopy(const QString &relativePath) { emit conflictCopyMade(relativePath); }

    /// The entry of a just uploaded file in a listing of the server, or null when the listing failed or
    /// lacks it.
    using ListedCallback = std::function<void(const SyncFileItemPtr &listed)>;
    /// For an upload whose answer carried no ETag: one listing of the folder (Depth 1) answers all the
    /// folder's uploads of the run that wait, taken once none of them is still transferring (or when
    /// maxWaitingForListing wait); a single waiting file is asked for alone (Depth 0). While it waits the
    /// job leaves its place among the parallel transfers to the next item.
    void listAfterUpload(PropagatorJob *job, const ListedCallback &callback);
    static constexpr int maxWaitingForListing = 100;

    /// A download's temporary file in the same folder as the target; excluded from syncing
    /// (TemporaryFileName).
    static QString temporaryFileName(const QString &target);
    /// Whether path's file name is one temporaryFileName gives.
    static bool isTemporaryFileName(const QString &path);
    /// The target a temporary file name was made for; empty when path is no such name.
    static QString targetOfTemporaryFile(const QString &path);

signals:
    void itemCompleted(const Kiv::SyncFileItemPtr &item);
    void progress(const Kiv::SyncFileItem &item, qint64 bytes);
    void touchedFile(const QString &absolutePath);
    void wroteFile(const QString &absolutePath, const Kiv::WrittenStamp &written);
    void seenLockedFile(const QString &absolutePath);
    void conflictCopyMade(const QString &relativePath);
    void finished(bool success);

private:
    enum Phase { Renames, MakeFolders, Files, RemoveFolders, Done };

    void scheduleNext();
    /// Runs scheduleNext from the event loop, once for all the calls made before it runs.
    void postScheduleNext();
    void jobFinished(const SyncFileItemPtr &item);
    void recordErrorBlacklist(const SyncFileItem &item);
    bool mayHaveErrorBlacklistEntry(const QString &file) const;
    void writeFolderRecords();
    int parallelism() const;
    /// Whether a running job makes a folder above file.
    bool folderAboveIsBeingMade(const QString &file) const;
    /// Whether every running job makes a folder beside others (PropagatorJob::makesFolderBesideOthers).
    bool runningBesideOthers() const;
    /// Jobs whose transfers wait in the lane that may run beyond parallelism().
    int laneRoom() const;
    /// Running jobs that hold a place among the parallel ones.
    int busySlots() const;
    /// An upload counted in _uploadsInTransfer is through its transfer (or ended): its folder's listing
    /// may be due.
    void uploadThroughTransfer(const SyncFileItemPtr &item);
    void listWaitingUploads(const QString &folder);

    AccountPtr _account;
    QString _localPath;
    QString _canonicalLocalPath;
    /// A folder that passed isInsideSyncFolder: its path and the directory each folder from the root
    /// down to it was then.
    struct InsideFolder {
        QByteArray encoded;
        struct Level {
            qsizetype length; // of encoded's part up to this folder
            quint64 device;
            quint64 inode;
        };
        QVector<Level> levels;
    };
    void rememberInsideFolder(const QString &folder) const;
    bool stillInside(const InsideFolder &folder) const;
    /// By absolute path; only when the folder's path is its canonical path.
    mutable QHash<QString, InsideFolder> _insideFolders;
    QString _remotePath;
    SyncJournalDb *_journal;
    SyncOptions _options;
    BandwidthThrottle *_uploadThrottle = nullptr;
    BandwidthThrottle *_downloadThrottle = nullptr;
    std::unique_ptr<PropagatorJobFactory> _jobFactory;
    LeftOutCheck _leftOut;

    QVector<SyncFileItemPtr> _items;
    QMap<QString, SyncJournalFileRecord> _recordsAsRead;
    SyncJournalDb::ChangeStamp _recordsStamp;
    QList<SyncFileItemPtr> _phaseQueues[Done];
    Phase _phase = Renames;
    QList<QPointer<PropagatorJob>> _running;
    std::shared_ptr<CurlLane> _transferLane;
    /// The journal's download and error entries when the run started (error entries recorded since
    /// added); when a set could not be read, every file asks the journal.
    QSet<QByteArray> _downloadInfoPaths;
    QSet<QByteArray> _errorBlacklistPaths;
    bool _downloadInfoPathsKnown = false;
    bool _errorBlacklistPathsKnown = false;
    /// Folders with a failed item at or below them: their records keep the old ETag, so the next run
    /// lists them again.
    QSet<QString> _failedFolders;
    struct WaitingUpload {
        QPointer<PropagatorJob> job;
        QString file;
        ListedCallback callback;
    };
    /// Per folder: its uploads of this run that have not yet finished their transfer.
    QHash<QString, int> _uploadsInTransfer;
    QSet<const SyncFileItem *> _countedUploads;
    QHash<QString, QList<WaitingUpload>> _waitingForListing;
    QSet<const PropagatorJob *> _waitingJobs;
    /// Commits the journal's batch while long transfers run, so a kill loses at most its interval.
    QTimer *_journalCommitTimer = nullptr;
    bool _aborted = false;
    bool _hadError = false;
    bool _localDiskFull = false;
    /// A fatal error stopped the run: what the stop cuts short is no error of its own.
    bool _stoppedByFatalError = false;
    bool _finished = false;
    bool _scheduleNextPosted = false;
};

} // namespace Kiv
