#pragma once

#include "conflictrecord.h"
#include "optional.h"
#include "pinstate.h"
#include "result.h"
#include "syncjournalerrorblacklistrecord.h"
#include "syncjournalfilerecord.h"
#include "tarrowlib.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QRecursiveMutex>
#include <QSet>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

class QUrl;

namespace Kiv {

/// The journal of one sync folder: a SQLite database (WAL mode, so "-wal" and "-shm" files sit beside
/// it) holding what the last sync saw of every item, plus the lists and small tables the client keeps per
/// folder.
///
/// Paths are relative to the folder root, "/" separated, without leading "/"; "" is the root.
/// Every method may be called from any thread: one recursive mutex guards the connection. The file is
/// opened lazily on first use (or by open()); a file that cannot be read as a journal is reported, and
/// is never replaced.
///
/// Schema (version in the "metadata" table, key "schema_version"; older versions are upgraded in
/// place when opened):
///   metadata(key TEXT PRIMARY KEY, value INTEGER)
///   files(path TEXT PRIMARY KEY, parent TEXT, inode, modtime, type, etag, fileid, filesize,
///         remote_perm, server_has_ignored_files, checksum, e2e_mangled_name, e2e_status,
///         lock_locked, lock_owner_display_name, lock_owner_id, lock_owner_type, lock_editor_app,
///         lock_time, lock_timeout, lock_token, is_shared, shared_by_me, share_state_fetched)
///   selective_sync(path TEXT, type INTEGER, PRIMARY KEY(path, type))
///   error_blacklist(path TEXT PRIMARY KEY, ...), download_info(path ...), upload_info(path ...)
///   conflicts(path ...), case_clash_conflicts(path ...), key_value_store(key TEXT PRIMARY KEY, value)
///   pin_states(path TEXT PRIMARY KEY, pin_state INTEGER)
class VANDRA_TARROW_EXPORT SyncJournalDb : public QObject {
    Q_OBJECT
public:
    /// Kinds of the selective-sync lists; the numbers are stored.
    enum SelectiveSyncListType {
        /// Folders (trailing "/") that are not synced; "/" means the whole folder.
        SelectiveSyncBlackList = 1,
        /// Big folders the user accepted.
        SelectiveSyncWhiteList = 2,
        /// New big folders waiting for the user's decision.
        SelectiveSyncUndecidedList = 3,
        /// End-to-end encrypted folders put on the black list until the keys are available; taken off
        /// it again once they are.
        SelectiveSyncE2eFoldersToRemoveFromBlacklist = 4,
    };
    Q_ENUM(SelectiveSyncListType)

    /// A partial download kept for resuming.
    struct DownloadInfo {
        QString _tmpfile;
        QByteArray _etag;
        int _errorCount = 0;
        bool _valid = false;
    };

    /// A partial (chunked) upload kept for resuming.
    struct UploadInfo {
        int _chunkUploadV1 = 0;
        uint _transferid = 0;
        qint64 _size = 0;
        /// Seconds since the epoch.
        qint64 _modtime = 0;
        int _errorCount = 0;
        bool _valid = false;
        QByteArray _contentChecksum;
        bool isChunked() const { return _transferid != 0; }
    };

    explicit SyncJournalDb(const QString &dbFilePath, QObject *parent = nullptr);
    ~SyncJournalDb() override;

    /// Journal file name for a folder: ".sync_" + the first 6 bytes of a hash over the user, server URL,
    /// remote path and local path, in hex, + ".db". The same inputs always give the same name.
    static QString makeDbName(const QString &localPath, const QUrl &remoteUrl, const QString &remotePath,
        const QString &user);
    /// Moves a journal kept under the older "._sync_" name (same hash) to absoluteJournalPath, with its
    /// "-wal" and "-shm" files. Returns false only when an old journal exists and could not be moved;
    /// an existing new journal is kept and the old one left alone.
    static bool maybeMigrateDb(const QString &localPath, const QString &absoluteJournalPath);

    /// Whether path lies in one of the list's folders (entries end with "/"; "/" covers everything).
    static bool findPathInSelectiveSyncList(const QStringList &list, const QString &path);

    /// Opens (and creates or upgrades) the database. An unreadable or corrupt file is an error, left
    /// untouched.
    Kiv::Result<void> open();
    bool isOpen() const;
    /// Closes the connection; the next call reopens it.
    void close();
    /// Lets go of the connection's cached pages and prepared statements, kept open: for a journal that
    /// sits unused until the next sync run, which reads and prepares again what it needs.
    void releaseMemory();

    /// Groups the writes that follow into transactions of about batchCommitInterval ms each, committed
    /// by commitBatchIfDue and endBatch (and close). A sync run writes several records per file; one
    /// commit each made the journal a large part of a run of small files. A kill loses at most the
    /// last interval's records: the next run finds those files changed on both sides with equal
    /// contents, as after a kill between a transfer and its record. What a resumed transfer starts
    /// from (upload and download infos) is committed at once.
    void beginBatch();
    void commitBatchIfDue();
    void endBatch();
    static constexpr qint64 batchCommitInterval = 500;

    /// Changes whenever the journal's content may have changed: a write of this connection or a commit
    /// of another one, or a reopen. Equal stamps mean that every read in between saw the same journal.
    struct ChangeStamp {
        quint64 opens = 0;
        qint64 ownChanges = -1;
        qint64 dataVersion = -1;
        bool isValid() const { return ownChanges >= 0 && dataVersion >= 0; }
        bool operator==(const ChangeStamp &other) const
        {
            return isValid() && opens == other.opens && ownChanges == other.ownChanges
                && dataVersion == other.dataVersion;
        }
        bool operator!=(const ChangeStamp &other) const { return !(*this == other); }
    };
    /// Invalid (equal to no stamp) when the journal cannot be read.
    ChangeStamp changeStamp();
    QString databaseFilePath() const;
    /// Text of the last database error, for logs.
    QString lastError() const;

    // File records.
    /// False only on a database error; rec->isValid() tells whether a record was found.
    bool getFileRecord(const QString &path, SyncJournalFileRecord *rec);
    bool getFileRecord(const QByteArray &path, SyncJournalFileRecord *rec);
    /// The records at these paths, read together: records gets one per path, invalid where there is
    /// none. False only on a database error.
    bool getFileRecords(const QStringList &paths, QList<SyncJournalFileRecord> *records);
    bool getFileRecordByInode(quint64 inode, SyncJournalFileRecord *rec);
    bool getFileRecordByE2eMangledName(const QString &mangledName, SyncJournalFileRecord *rec);
    /// Every record with this file id (a file may appear twice during a move).
    bool getFileRecordsByFileId(const QByteArray &fileId,
        const std::function<void(const SyncJournalFileRecord &)> &rowCallback);
    /// The topmost encrypted directory above (or at) path; rec stays invalid when none is encrypted.
    bool getRootE2eFolderRecord(const QString &path, SyncJournalFileRecord *rec);
    /// Every encrypted directory that is not inside another one (it has no server name of its own).
    bool getTopE2eFolderRecords(const std::function<void(const SyncJournalFileRecord &)> &rowCallback);
    /// Records of path and everything below it, parents before children; "" gives all records.
    bool getFilesBelowPath(const QByteArray &path,
        const std::function<void(const SyncJournalFileRecord &)> &rowCallback);
    /// The same, read in place: rows whose path `wanted` refuses are not read into a record at all, the
    /// others one by one into a record the callback may take from. Both callbacks run with the journal
    /// locked: they must not use the journal.
    bool readFilesBelowPath(const QByteArray &path, const std::function<bool(QByteArrayView path)> &wanted,
        const std::function<void(SyncJournalFileRecord &)> &rowCallback);
    /// Records directly inside the directory path.
    bool listFilesInPath(const QByteArray &path, const std::function<void(const SyncJournalFileRecord &)> &rowCallback);
    /// What a record says of a file's state on both sides: the fields that tell whether it changed.
    /// The views hold until the callback returns.
    struct FileState {
        QByteArrayView path;
        quint64 inode = 0;
        qint64 modtime = 0;
        qint64 fileSize = 0;
        QByteArrayView etag;
        QByteArrayView fileId;
    };
    /// The states of the records directly inside the directory path, in no particular order, read
    /// without making records. The callback runs with the journal locked: it must not use the journal.
    bool readFileStatesInPath(const QByteArray &path, const std::function<void(const FileState &)> &rowCallback);
    Kiv::Result<void> setFileRecord(const SyncJournalFileRecord &record);
    bool deleteFileRecord(const QString &path, bool recursively = false);
    /// Removes every file record (and with them the pending remote discoveries).
    void clearFileTable();
    int fileRecordCount();

    // Selective sync.
    QStringList getSelectiveSyncList(SelectiveSyncListType type, bool *ok);
    void setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list);

    // Remote discovery.
    /// Makes the next sync list path and its parent directories on the server again, by invalidating
    /// their stored ETags (a directory with an unchanged ETag is not listed).
    void schedulePathForRemoteDiscovery(const QString &fileName);
    void schedulePathForRemoteDiscovery(const QByteArray &fileName);
    /// Makes the next sync list every directory again.
    void forceRemoteDiscoveryNextSync();

    // Error blacklist.
    SyncJournalErrorBlacklistRecord errorBlacklistEntry(const QString &file);
    void setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &item);
    void wipeErrorBlacklistEntry(const QString &file);
    void wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::Category category);
    /// Removes all entries; returns how many there were, or -1 on error.
    int wipeErrorBlacklist();
    int errorBlackListEntryCount();
    /// The paths with an entry, in UTF-8 as stored; false when the journal cannot be read.
    bool errorBlacklistPaths(QSet<QByteArray> *paths);
    /// Removes the entries whose path is not in keep.
    bool deleteStaleErrorBlacklistEntries(const QSet<QString> &keep);

    // Downloads and uploads in progress.
    DownloadInfo getDownloadInfo(const QString &file);
    /// An invalid info removes the entry.
    void setDownloadInfo(const QString &file, const DownloadInfo &i);
    /// Removes the entries whose path is not in keep and returns them, so their temporary files can go.
    QVector<DownloadInfo> getAndDeleteStaleDownloadInfos(const QSet<QString> &keep);
    int downloadInfoCount();
    /// The paths with an entry, in UTF-8 as stored; false when the journal cannot be read.
    bool downloadInfoPaths(QSet<QByteArray> *paths);
    UploadInfo getUploadInfo(const QString &file);
    /// An invalid info removes the entry.
    void setUploadInfo(const QString &file, const UploadInfo &i);
    /// Removes the entries whose path is not in keep; returns their transfer ids.
    QVector<uint> deleteStaleUploadInfos(const QSet<QString> &keep);

    // Conflicts.
    void setConflictRecord(const ConflictRecord &record);
    ConflictRecord conflictRecord(const QByteArray &path);
    void deleteConflictRecord(const QByteArray &path);
    QByteArrayList conflictRecordPaths();
    /// Path of the file a conflict copy belongs to: the base's current path (found by its file id) when
    /// the conflict is recorded, else the name with the conflict tag removed; empty when the name is no
    /// conflict copy.
    QByteArray conflictFileBaseName(const QByteArray &conflictName);

    // Case-clash conflicts: copies made because two server names differ only in case.
    void setCaseConflictRecord(const ConflictRecord &record);
    ConflictRecord caseConflictRecordByBasePath(const QString &baseNamePath);
    ConflictRecord caseConflictRecordByPath(const QString &path);
    void deleteCaseClashConflictByPathRecord(const QString &path);
    QByteArrayList caseClashConflictRecordPaths();

    // Integer key-value store.
    void setKeyValueStoreEntry(const QString &key, qint64 value);
    qint64 keyValueStoreGetInt(const QString &key, qint64 defaultValue);
    void keyValueStoreDelete(const QString &key);

    // Pin states for folders without placeholders.
    /// The state stored for exactly this path; none when unset or on error.
    Kiv::Optional<Kiv::PinState> rawPinStateForPath(const QByteArray &path);
    /// The state that applies: walks up through Inherited (and unset) paths; the root defaults to
    /// AlwaysLocal. None only on error.
    Kiv::Optional<Kiv::PinState> effectivePinStateForPath(const QByteArray &path);
    /// Like effectivePinStateForPath, but gives Inherited when something below path has another
    /// effective state.
    Kiv::Optional<Kiv::PinState> effectivePinStateForSubtree(const QByteArray &path);
    void setPinStateForPath(const QByteArray &path, Kiv::PinState state);
    void wipePinStateForPathAndBelow(const QByteArray &path);
    /// Every stored (path, state) pair, for diagnostics and tests.
    Kiv::Optional<QVector<QPair<QByteArray, Kiv::PinState>>> rawPinStates();

    /// Connection state; opaque outside the implementation.
    struct Private;

private:
    bool checkConnect();
    /// Runs a selectFiles() query with its parameters bound as text to ?1, ?2, … and collects the
    /// records under the lock, then hands each to rowCallback without it, so callbacks may use the
    /// journal and other threads are not held up. False on a database error, with no callback made.
    bool forEachFileRecord(const QByteArray &sql, const QList<QByteArray> &parameters,
        const std::function<void(const SyncJournalFileRecord &)> &rowCallback);
    bool readFiles(const QByteArray &sql, const QByteArray &path,
        const std::function<bool(QByteArrayView path)> &wanted,
        const std::function<void(SyncJournalFileRecord &)> &rowCallback);
    mutable QRecursiveMutex _mutex;
    std::unique_ptr<Private> d;
};

} // namespace Kiv
