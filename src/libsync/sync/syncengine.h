#pragma once

#include "vandrasynclib.h"

#include "account/account.h"
#include "engine/progressdispatcher.h"
#include "engine/syncfileitem.h"
#include "engine/syncoptions.h"
#include "propagation/writtenstamp.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>
#include <set>

class ExcludedFiles;

namespace Kiv {

class BandwidthThrottle;
class DiscoveryPhase;
class E2eeFolders;
class Propagator;
class SyncFileStatusTracker;
class SyncJournalDb;
class Vfs;

/// Keeps one local folder and one folder on the server in step. A run starts with the slot startSync
/// (invoked queued), discovers both sides, reconciles them against the journal and propagates the
/// result; it reports through its signals and ends with exactly one finished(). Lives on the GUI
/// thread; the local walk runs on a worker thread.
///
/// Never loses a user's edit: a file changed on both sides is kept locally as a conflict copy and the
/// server version downloaded; a delete never wins over an edit; a run that would delete every file on
/// one side asks first (aboutToRemoveAllFiles) when SyncOptions::_confirmRemovingAllFiles is set.
class VANDRASYNC_EXPORT SyncEngine : public QObject {
    Q_OBJECT

public:
    enum LocalDiscoveryStyle {
        FilesystemOnly = 0, ///< walk the whole local tree
        DatabaseAndFilesystem = 1, ///< walk only the given paths; the journal stands for the rest
    };
    Q_ENUM(LocalDiscoveryStyle)

    enum AnotherSyncNeeded {
        NoFollowUpSync = 0,
        ImmediateFollowUp = 1,
        DelayedFollowUp = 2,
    };
    Q_ENUM(AnotherSyncNeeded)

    /// Limits a run to one item: the folder to discover and the file inside it.
    struct SingleItemDiscoveryOptions {
        QString discoveryPath;
        QString filePathRelative;
        SyncFileItemPtr discoveryDirItem;
        bool isValid() const
        {
            return !discoveryPath.isEmpty() && !filePathRelative.isEmpty() && discoveryDirItem
                && !discoveryDirItem->isEmpty();
        }
    };

    /// remotePath is the folder's path below the user's WebDAV root ("/" for all of it).
    SyncEngine(const AccountPtr &account, const QString &localPath, const SyncOptions &options,
        const QString &remotePath, SyncJournalDb *journal, QObject *parent = nullptr);
    ~SyncEngine() override;

    bool isSyncRunning() const { return _syncRunning; }
    AnotherSyncNeeded isAnotherSyncNeeded() const { return _anotherSyncNeeded; }
    LocalDiscoveryStyle lastLocalDiscoveryStyle() const { return _lastLocalDiscoveryStyle; }
    /// Whether the last run left items out only because they wait out the delay after an earlier error:
    /// such a run ends as failed, though it walked everything it was asked to.
    bool lastRunOnlySkipped() const { return _lastRunOnlySkipped; }
    /// Whether the root's ETag on the server changes for any change below it, as the last discovery
    /// found: the server lists the root with an ETag and sends file ids, as it does where folder
    /// ETags go up the tree. Otherwise (folders without ETag, or a plain WebDAV server) only a full
    /// listing finds remote changes. True until a discovery said otherwise.
    bool remoteRootEtagShowsChanges() const { return _remoteRootEtagShowsChanges; }
    void setLocalDiscoveryOptions(LocalDiscoveryStyle style, std::set<QString> paths = {});
    /// Whether the next run walks path locally.
    bool shouldDiscoverLocally(const QString &path) const;
    const SingleItemDiscoveryOptions &singleItemDiscoveryOptions() const { return _singleItemDiscoveryOptions; }
    void setSingleItemDiscoveryOptions(const SingleItemDiscoveryOptions &options)
    {
        _singleItemDiscoveryOptions = options;
    }

    /// Bytes per second when positive; 0 unlimited; negative is automatic: -n limits each direction to
    /// n percent of the rate measured without a limit (the folder passes -75). Applies to running
    /// transfers too.
    void setNetworkLimits(int upload, int download);
    /// Test seam: the throttles the transfers share.
    BandwidthThrottle *uploadThrottle() const { return _uploadThrottle; }
    BandwidthThrottle *downloadThrottle() const { return _downloadThrottle; }
    int uploadLimit() const { return _uploadLimit; }
    int downloadLimit() const { return _downloadLimit; }
    void setSyncOptions(const SyncOptions &options) { _syncOptions = options; }
    const SyncOptions &syncOptions() const { return _syncOptions; }
    bool ignoreHiddenFiles() const { return _ignoreHiddenFiles; }
    void setIgnoreHiddenFiles(bool ignore) { _ignoreHiddenFiles = ignore; }
    void setFilesystemPermissionsReliable(bool reliable) { _filesystemPermissionsReliable = reliable; }

    ExcludedFiles &excludedFiles() { return *_excludedFiles; }
    /// Whether a watcher notification for absolutePath comes from the engine's own write: it wrote
    /// there during the running run, or during the last few seconds and what is on disk is still what
    /// it left (size, modification time, inode, or that nothing is there after it removed the path).
    /// settled: whether that write is over and the path is still as it left it; a write under way
    /// cannot tell a user's change made meanwhile. A temporary download file in the folder counts as
    /// written and settled by its name alone: no run syncs such a file, whoever changed it.
    bool wasFileTouched(const QString &absolutePath, bool *settled = nullptr) const;
    SyncFileStatusTracker &syncFileStatusTracker() { return *_syncFileStatusTracker; }
    const ProgressInfo &progressInfo() const { return _progressInfo; }
    /// A name the user accepted although it is not valid everywhere; the next run syncs it.
    void addAcceptedInvalidFileName(const QString &path) { _acceptedInvalidFileNames.insert(path); }

    AccountPtr account() const { return _account; }
    /// With a trailing "/".
    QString localPath() const { return _localPath; }
    QString remotePath() const { return _remotePath; }
    SyncJournalDb *journal() const { return _journal; }

    /// A file modified less than this many milliseconds ago is not uploaded yet.
    static qint64 minimumFileAgeForUpload();
    static void setMinimumFileAgeForUpload(qint64 milliseconds);
    /// How long a write of the engine still explains a notification once its run is over (counted
    /// from the run's end, or from the write when that is later). 15 s; tests shorten it.
    static void setTouchedFileMemory(qint64 milliseconds);
    /// Turns the known files of the folder into placeholders of vfs.
    static void switchToVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs);
    /// Removes every placeholder that has no local content and its journal record, so the next run
    /// downloads them as normal files.
    static void wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs);

public slots:
    void startSync();
    /// Stops the run between items; finished(false) follows.
    void abort();

signals:
    void rootEtag(const QByteArray &etag, const QDateTime &time);
    void started();
    void finished(bool success);
    /// Every file of the folder would be deleted on one side (direction Down: by the server's deletes,
    /// here; Up: by local deletes, on the server); sent only with SyncOptions::_confirmRemovingAllFiles. The run waits
    /// until callback is called: true cancels the deletes and keeps both sides, false goes ahead.
    void aboutToRemoveAllFiles(Kiv::SyncFileItem::Direction direction, std::function<void(bool)> callback);
    void transmissionProgress(const Kiv::ProgressInfo &progress);
    void itemCompleted(const Kiv::SyncFileItemPtr &item, Kiv::ErrorCategory category);
    void itemDiscovered(const Kiv::SyncFileItemPtr &item);
    void newBigFolder(const QString &folder, bool isExternal);
    void existingFolderNowBig(const QString &folder);
    void seenLockedFile(const QString &fileName);
    void aboutToPropagate(const QVector<Kiv::SyncFileItemPtr> &items);
    void syncError(const QString &message, Kiv::ErrorCategory category);
    void addErrorToGui(Kiv::SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
        Kiv::ErrorCategory category);
    void lockFileDetected(const QString &absolutePath);

private:
    void discoveryFinished();
    void checkErrorBlacklist(const QVector<SyncFileItemPtr> &items);
    /// An unresolved conflict copy, reported on every run so the user keeps seeing it.
    SyncFileItemPtr conflictCopyItem(const QString &path) const;
    /// With virtual files, new server files become placeholders unless pinned always local.
    void applyVirtualFiles(const QVector<SyncFileItemPtr> &items);
    /// Whether the run's removes in direction cover every item held (path -> is a folder) on the
    /// side that loses them, at least one of them a file.
    bool removesEverything(const QVector<SyncFileItemPtr> &items, SyncFileItem::Direction direction,
        const QMap<QString, bool> &held) const;
    void startPropagation();
    void slotItemCompleted(const SyncFileItemPtr &item);
    void slotProgress(const SyncFileItem &item, qint64 bytes);
    void slotTouched(const QString &absolutePath);
    void slotWritten(const QString &absolutePath, const WrittenStamp &written);
    void finalize(bool success);
    void needAnotherSync(AnotherSyncNeeded value);

    AccountPtr _account;
    QString _localPath;
    QString _remotePath;
    SyncJournalDb *_journal;
    SyncOptions _syncOptions;
    std::unique_ptr<ExcludedFiles> _excludedFiles;
    SyncFileStatusTracker *_syncFileStatusTracker;
    BandwidthThrottle *_uploadThrottle;
    BandwidthThrottle *_downloadThrottle;
    ProgressInfo _progressInfo;

    bool _syncRunning = false;
    bool _aborted = false;
    bool _waitingForAnswer = false;
    bool _lastRunOnlySkipped = false;
    bool _skippedForEarlierError = false;
    AnotherSyncNeeded _anotherSyncNeeded = NoFollowUpSync;
    LocalDiscoveryStyle _localDiscoveryStyle = FilesystemOnly;
    LocalDiscoveryStyle _lastLocalDiscoveryStyle = FilesystemOnly;
    std::set<QString> _localDiscoveryPaths;
    SingleItemDiscoveryOptions _singleItemDiscoveryOptions;
    int _uploadLimit = 0;
    int _downloadLimit = 0;
    bool _ignoreHiddenFiles = true;
    bool _filesystemPermissionsReliable = true;
    bool _remoteRootEtagShowsChanges = true;
    QSet<QString> _acceptedInvalidFileNames;
    /// Lock files reported by the last run: reported again only after they were gone once, so a
    /// document kept open does not make every run start another.
    QSet<QString> _reportedLockFiles;
    /// What the engine left at a path it wrote; stamped once the write is over.
    struct TouchedFile {
        qint64 when = 0; // milliseconds since the epoch
        bool stamped = false;
        bool directory = false;
        WrittenStamp written;
        bool sameAsOnDisk(const QString &absolutePath) const;
    };
    /// Stamps what the engine's finished writes left.
    void stampTouchedFiles();
    /// Whether a write no longer explains a notification at `now`, once no run is going on: the memory
    /// runs from the later of the write and the last run's end. Counted from the write alone, a long
    /// run, or a main thread that hears of the write late, would make the engine's writes the user's.
    bool touchedFileExpired(const TouchedFile &touched, qint64 now) const;
    /// Forgets the writes too old to explain a notification.
    void pruneTouchedFiles();
    /// Removes the temporary files (folder-relative) no resumable download refers to, and empty ones.
    void removeStaleTemporaryFiles(const QStringList &paths);
    /// The key a written path is remembered by: relative to the folder and in UTF-8, for a large run
    /// remembers every file it wrote.
    QByteArray touchedKey(const QString &absolutePath) const;
    /// touchedKey() -> the engine's last write there.
    QHash<QByteArray, TouchedFile> _touchedFiles;
    qint64 _touchedFilesRunEndMs = 0; // when the last run ended, milliseconds since the epoch
    /// Touched paths not stamped yet: each completion stamps them.
    QStringList _unstampedFiles;

    QPointer<DiscoveryPhase> _discovery;
    QPointer<Propagator> _propagator;
    /// The run's end-to-end encrypted folders; made only when the server lists one.
    QPointer<E2eeFolders> _e2eeFolders;
    QVector<SyncFileItemPtr> _items;
    /// The journal's records the run decided on (all but those of files in step), and the journal's
    /// change stamp before they were read.
    QMap<QString, SyncJournalFileRecord> _journalAsRead;
    SyncJournalDb::ChangeStamp _journalStamp;
    /// The run's remote folders left out by discovery (trailing "/").
    QStringList _skippedFolders;
    /// The run's top-level encrypted folders known to this device (DiscoveryPhase::knownEncryptedPaths).
    QSet<QString> _knownEncryptedPaths;
    QElapsedTimer _progressTimer;
    QElapsedTimer _runTimer;
};

} // namespace Kiv
