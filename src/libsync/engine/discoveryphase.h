#pragma once

#include "vandrasynclib.h"

#include "account/account.h"
#include "engine/localinfo.h"
#include "excludedfiles.h"
#include "itemtype.h"
#include "remotepermissions.h"
#include "syncjournaldb.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFuture>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <memory>
#include <optional>

#include <set>
#include <utility>
#include <vector>

namespace Kiv {

struct CurlLane;
class DavListing;
class LsColJob;
class Vfs;

/// What remote discovery saw of one item, or took from the journal for a folder it did not list.
struct RemoteInfo {
    qint64 size = 0;
    /// Seconds since the epoch.
    qint64 modtime = 0;
    QByteArray etag;
    QByteArray fileId;
    RemotePermissions remotePerm;
    /// The content checksum the server lists ("TYPE:hex"), if any.
    QByteArray checksumHeader;
    bool isDirectory = false;
    /// The server's "is-encrypted": an end-to-end encrypted folder (or, from the journal, an item in one).
    bool isE2eEncrypted = false;
    /// A folder listed without "is-encrypted" that this device keeps as end-to-end encrypted (its
    /// journal or its trust store): an error, never a clear folder.
    bool isKnownEncrypted = false;
    /// Taken from the journal (a folder whose ETag did not change): inside an encrypted folder the
    /// path is then a clear path, not the server's random names.
    bool fromJournal = false;
};

/// Both trees of one run, keyed by folder-relative path ("a/b.txt", no leading or trailing "/").
using LocalTree = QMap<QString, LocalInfo>;
using RemoteTree = QMap<QString, RemoteInfo>;

/// Discovery of one sync run: walks the local tree and lists the remote tree folder by folder with
/// PROPFIND depth 1, then emits finished() once. Lives on the GUI thread and is owned by the engine for
/// the length of the run. Workers parse the listings and read each local folder while its listing is
/// under way; the trees are built on the GUI thread.
///
/// A remote folder whose ETag equals the journal's is not listed again when the server marks changes
/// up the tree (it sends file ids); its journal records stand in for the listing. A plain WebDAV server
/// keeps a folder's ETag when something deeper changes, so there every folder is listed.
class VANDRASYNC_EXPORT DiscoveryPhase : public QObject {
    Q_OBJECT

public:
    enum LocalDiscoveryStyle {
        FilesystemOnly = 0,
        DatabaseAndFilesystem = 1,
    };
    Q_ENUM(LocalDiscoveryStyle)

    DiscoveryPhase(const AccountPtr &account, const QString &localPath, const QString &remotePath,
        SyncJournalDb *journal, ExcludedFiles *excludes, QObject *parent = nullptr);
    ~DiscoveryPhase() override;

    void setIgnoreHiddenFiles(bool ignore) { _ignoreHiddenFiles = ignore; }
    void setLocalDiscovery(LocalDiscoveryStyle style, const std::set<QString> &paths);
    /// Folders (trailing "/") neither listed nor walked.
    void setSelectiveSyncBlackList(const QStringList &list) { _blackList = list; }
    void setSelectiveSyncWhiteList(const QStringList &list) { _whiteList = list; }
    /// New remote folders above this many bytes are reported and left out; -1 switches it off.
    void setNewBigFolderSizeLimit(qint64 bytes) { _newBigFolderSizeLimit = bytes; }
    void setParallelListings(int count) { _parallelListings = qMax(1, count); }
    /// Known folders that grew above the size limit are reported (existingFolderNowBig).
    void setNotifyExistingFoldersOverLimit(bool notify) { _notifyExistingFolders = notify; }
    /// The folder's virtual-files object; local placeholders are classified by it. Not owned.
    void setVfs(Vfs *vfs) { _vfs = vfs; }

    void start();
    void abort();

    /// Empty on success.
    QString errorString() const { return _errorString; }
    const LocalTree &localTree() const { return _localTree; }
    const RemoteTree &remoteTree() const { return _remoteTree; }
    /// Folders left out of this run (black-listed or waiting for the user), trailing "/".
    QStringList skippedFolders() const { return _skippedFolders; }
    QByteArray rootEtag() const { return _rootEtag; }
    /// Whether the root's ETag changes for any change below it: the root was listed with an ETag by a
    /// server that sends file ids. A plain WebDAV server changes a folder's ETag only for its own entries.
    bool rootEtagShowsChanges() const { return _rootEtagShowsChanges; }
    /// Office lock files seen locally (folder-relative), excluded or not.
    QStringList lockFiles() const { return _lockFiles; }
    /// Local conflict copies (folder-relative) the exclude list kept out of the trees.
    QStringList conflictFiles() const { return _conflictFiles; }
    /// Temporary transfer files (folder-relative) the walk met: leftovers of a run that ended early,
    /// or of a download that can resume.
    QStringList temporaryFiles() const { return _temporaryFiles; }

    /// Whether path (folder-relative) is inside one of the list's folders.
    static bool isInList(const QStringList &list, const QString &path);
    /// Whether path is a folder-relative path that stays inside the folder: non-empty segments
    /// joined by "/", none of them "." or "..", no NUL.
    static bool isValidRelativePath(const QString &path);
    /// Whether a listing entry's decoded name is one path segment: not empty, ".", "..", and without
    /// "/", "\" or NUL.
    static bool isValidEntryName(QStringView name);

    /// Listing entries refused (a name that is no single segment, an href outside the listed
    /// folder), by a folder-relative path that names them safely, with the reason. Nothing is
    /// written, requested or deleted for them, nor for what lies at or below these paths locally.
    QMap<QString, QString> invalidEntries() const { return _invalidEntries; }
    /// The known encrypted folders that the listing lacks or lists as files, those of invalidEntries()
    /// and of encryptedFoldersMovedOnly(): each one refused is an error of the run, not only a refused
    /// entry.
    QSet<QString> absentEncryptedFolders() const { return _absentEncryptedFolders; }
    /// The absent encrypted folders whose id the listing shows elsewhere, with the error each is when
    /// the run does not follow that move (Reconciler::setMovedOnlyFolders). Not among invalidEntries().
    QMap<QString, QString> encryptedFoldersMovedOnly() const { return _movedOnlyEncryptedFolders; }
    /// The paths this device knows as top-level encrypted folders and still holds locally (journal, and
    /// where the journal has no record, the trust store's pins): nothing at or below them goes through
    /// a clear job.
    QSet<QString> knownEncryptedPaths() const { return _knownEncryptedPaths; }
    /// Local items whose name a listing would refuse (isValidEntryName), by folder-relative path, with
    /// the reason: they are never uploaded, and the user is asked to rename them.
    QMap<QString, QString> invalidLocalNames() const { return _invalidLocalNames; }

    /// Files found in step on all three sides (local, remote and journal agree, a plain file): they are
    /// in neither tree, and their journal records are known by inStepKey(path in the journal).
    const QSet<size_t> &inStepFiles() const { return _inStepFiles; }
    static size_t inStepKey(QByteArrayView journalPath);
    /// The journal's records not in step, by path, when discovery read them all on the way: false (records
    /// untouched) when the journal must be read for them.
    bool recordsNotInStep(QMap<QString, SyncJournalFileRecord> *records) const;

    /// The properties each folder's listing asks for.
    static QList<QByteArray> listingProperties();

    /// Folders nested deeper than this below the sync folder end the listing with an error.
    static int maximumDepth();
    /// Test seam.
    static void setMaximumDepth(int depth);

    /// Output of the worker thread's walk.
    struct LocalWalkResult;
    /// One item a local folder holds.
    struct LocalItem {
        QString name;
        LocalInfo info;
        /// A folder's encoded absolute path with a trailing "/".
        QByteArray absolute;
        /// Folder-relative, when read ahead.
        QString path;
        /// The excludes' verdict, when the read had its folder's scope.
        std::optional<ExcludedFiles::Type> excluded;
        /// What the journal says of a plain file, when the read asked it.
        struct JournalMatch {
            /// inStepKey of the file's record when that record has the file's inode, size and
            /// modification time; 0 otherwise.
            size_t key = 0;
            /// The record's ETag, then its file id, at tagsAt in a block the folder's items share.
            QByteArray tags;
            qsizetype tagsAt = 0;
            qsizetype etagSize = 0;
            qsizetype fileIdSize = 0;
            QByteArrayView etag() const { return QByteArrayView(tags).sliced(tagsAt, etagSize); }
            QByteArrayView fileId() const { return QByteArrayView(tags).sliced(tagsAt + etagSize, fileIdSize); }
        } journal;
    };

signals:
    void folderDiscovered(bool local, const QString &folder);
    void newBigFolder(const QString &folder, bool isExternal);
    void existingFolderNowBig(const QString &folder);
    void finished();

private:
    /// The folder-relative paths the local walk starts from; one empty path for the whole folder.
    QStringList localStarts() const;
    /// Walks the given paths on a worker thread; everything else is taken from the journal.
    void startLocalWalk(const QStringList &starts);
    void localWalkDone(const QSharedPointer<LocalWalkResult> &result);
    /// Puts one walked local item into the local tree unless the excludes keep it out (excluded: their
    /// verdict, if known already); true for a folder whose items are to be walked.
    /// A plain file goes into heldFiles instead of the tree when that is given.
    bool takeLocalItem(QString path, LocalInfo info, std::optional<ExcludedFiles::Type> excluded,
        std::vector<std::pair<QString, LocalInfo>> *heldFiles = nullptr);
    /// Walks one listed local folder (absolute: its encoded path with a trailing "/"): sub-folders that
    /// are listed too wait for their listing, the others are walked whole now.
    void walkLocalFolder(const QString &folder, const QByteArray &absolute, const QSet<QString> &listed);
    /// Reads one local folder's items (folder: its relative path), sorted by name, on the walk's workers,
    /// and has the excludes judge them there.
    /// withJournal: the folder is listed and its plain files are held, so each is matched to its journal
    /// record there too.
    QFuture<std::vector<LocalItem>> readLocalFolderAhead(const QString &folder, const QByteArray &absolute,
        bool withJournal);
    /// Whether the plain files of listed folders are held outside the tree (see walkLocalFolder).
    bool holdsFiles() const;
    void listNextFolders();
    /// What one folder's listing holds, read on the worker that parsed it.
    struct ListedFolder {
        /// Folder-relative paths, in path order, each once (of entries listed twice the last).
        std::vector<std::pair<QString, RemoteInfo>> entries;
        /// Sub-folders' "size" (-1 without one), in listing order.
        std::vector<std::pair<QString, qint64>> folderSizes;
        /// Refused entries: the name as listed and the reason, in listing order.
        std::vector<std::pair<QString, QString>> refused;
        /// The listed folder's own ETag (the root's, in the root's listing), when the listing lists the
        /// folder itself.
        QByteArray ownEtag;
        bool sawOwn = false;
        /// Whether the listing gave the folder itself or any entry a file id.
        bool withFileIds = false;
    };
    /// A listing of a folder the journal knows, asked for while the root's listing is under way; it
    /// counts once the root lists that folder with the ETag this listing gave it.
    struct EarlyListing {
        ListedFolder listed;
        /// The folder's ETag in the root's listing, once the root listed it to be listed.
        QByteArray expectedEtag;
        bool adopted = false;
        bool dropped = false;
        bool parsed = false;
        bool done = false;
        bool failed = false;
        bool delivered = false;
        QPointer<LsColJob> job;
    };
    /// Sends the listing of folder; early: one asked for ahead of the root's listing.
    void startListing(const QString &folder, const std::shared_ptr<EarlyListing> &early);
    /// Folders the journal knows directly below the root that a server without file ids lists in any
    /// case: they are listed while the root's listing is under way.
    void planEarlyListings();
    /// The root listed folder (with etag) to be listed: true when an early listing stands for it.
    bool adoptEarlyListing(const QString &folder, const QByteArray &etag);
    /// Hands an adopted early listing on once it is complete, or lists the folder again when it failed
    /// or saw the folder in another state than the root's listing.
    void deliverEarlyListing(const QString &folder, const std::shared_ptr<EarlyListing> &early);
    /// Reads a listing of folder; touches nothing but its arguments.
    static ListedFolder digestListing(const DavListing &listing, const QString &folder, QStringView serverPrefix);
    void listingParsed(const QString &folder, ListedFolder listed);
    void listingDone(const QString &folder);
    void listingFailed(const QString &folder, const QString &message);
    void maybeFinish();
    /// Refuses each top-level encrypted folder of the journal (or pinned where the journal has no
    /// record) that the whole listing lacks (or shows as a file) while it is still there locally; one
    /// listed elsewhere under its id is refused unless the reconciler follows that move.
    void refuseAbsentEncryptedFolders();
    /// The server path of the synced folder with a trailing "/".
    const QString &serverPrefix() const;
    /// False when serverPath does not lie below prefix (serverPrefix()).
    static bool relativeFromServerPath(QStringView prefix, QStringView serverPath, QString *relative);
    void refuseEntry(const QString &folder, const QString &name, const QString &reason);
    bool remoteExcluded(const QString &path, bool isDirectory) const;
    /// Whether the local walk found a file at path that the excludes let through.
    bool passedExcludes(const QString &path) const;
    /// Whether path or a folder above it was refused, by the listing or for its local name.
    bool refused(const QString &path) const;
    /// Puts a listed folder's files into the remote tree, those in step into neither tree.
    void settleFiles(const QString &folder, std::vector<std::pair<QString, RemoteInfo>> files, bool mayBeInStep);
    struct InStepFile {
        /// inStepKey of the file's journal path; 0 for a file not in step.
        size_t key = 0;
        /// The local item in the tree, when no files were held.
        LocalTree::const_iterator local;
        /// The index of the local item among the held files, or -1.
        qsizetype held = -1;
    };
    /// Per entry of a folder's listing its key and local item when the file is in step; empty when none is.
    /// held: the folder's plain local files, in path order, when they were kept out of the tree.
    /// heldJournal: per held file, its match to the journal.
    std::vector<InStepFile> findInStepFiles(const QString &folder,
        const std::vector<std::pair<QString, RemoteInfo>> &entries,
        const std::vector<std::pair<QString, LocalInfo>> &held,
        const std::vector<LocalItem::JournalMatch> &heldJournal) const;

    AccountPtr _account;
    QString _localPath;
    QString _remotePath;
    /// The server path of the synced folder with a trailing "/", made on first use.
    mutable QString _serverPrefix;
    SyncJournalDb *_journal;
    ExcludedFiles *_excludes;
    bool _ignoreHiddenFiles = true;
    LocalDiscoveryStyle _localStyle = FilesystemOnly;
    std::set<QString> _localPaths;
    QStringList _blackList;
    QStringList _whiteList;
    qint64 _newBigFolderSizeLimit = -1;
    int _parallelListings = 4;
    Vfs *_vfs = nullptr;
    bool _notifyExistingFolders = false;
    QStringList _grownFolders;
    QStringList _lockFiles;
    QStringList _conflictFiles;
    QStringList _temporaryFiles;

    LocalTree _localTree;
    RemoteTree _remoteTree;
    QStringList _skippedFolders;
    QMap<QString, QString> _invalidEntries;
    QMap<QString, QString> _invalidLocalNames;
    QByteArray _rootEtag;
    bool _rootEtagShowsChanges = false;
    QString _errorString;

    QStringList _foldersToList;
    /// Folders whose listing is not settled yet.
    QSet<QString> _listing;
    /// Listings whose answer is still coming, those waiting in _listingLane included.
    int _listingsOnWire = 0;
    /// On the engine's transfers, listings wait in a lane of _parallelListings on the transfer thread,
    /// so the next one starts there as soon as one ends instead of after a round through this thread.
    std::shared_ptr<CurlLane> _listingLane;
    int listingsOnWireLimit() const { return _listingLane ? 2 * _parallelListings : _parallelListings; }
    QList<QPointer<LsColJob>> _jobs;
    /// Folders to list early while the root's listing is under way (planEarlyListings).
    QStringList _earlyToList;
    /// Early listings not adopted yet.
    QHash<QString, std::shared_ptr<EarlyListing>> _early;
    /// Early listings held at most, each a folder's parsed entries.
    static constexpr int maxEarlyListings = 128;
    /// Folders' listing entries gathered until the listing ends; subfolders are decided then.
    QHash<QString, std::vector<std::pair<QString, RemoteInfo>>> _pendingEntries;
    QMap<QString, qint64> _pendingSizes;
    QSet<size_t> _inStepFiles;
    /// Journal records read whole on the way (listed folders and what unlisted folders hold), by path, and
    /// the journal's stamp from before the first read.
    QMap<QString, SyncJournalFileRecord> _recordsRead;
    SyncJournalDb::ChangeStamp _recordsStamp;
    /// The journal's folders directly in the root, read at the start, until the root's listing is in.
    QHash<QString, SyncJournalFileRecord> _rootFolderRecords;
    /// Files of folders listed before the local walk ended.
    struct ListedFiles {
        QString folder;
        std::vector<std::pair<QString, RemoteInfo>> files;
        bool mayBeInStep = true;
    };
    std::vector<ListedFiles> _awaitingLocalWalk;
    /// Server paths of the encrypted folders listed so far.
    QSet<QString> _encryptedFolders;
    /// Numeric ids of the folders this device keeps as encrypted (its trust store, the journal's top-level
    /// encrypted folders), whatever the listing says.
    QSet<QByteArray> _knownEncryptedIds;
    /// The journal's top-level encrypted folders: path -> numeric file id.
    QMap<QString, QByteArray> _journalEncryptedFolders;
    QSet<QString> _absentEncryptedFolders;
    QMap<QString, QString> _movedOnlyEncryptedFolders;
    QSet<QString> _knownEncryptedPaths;
    /// Paths of the top-level encrypted folders the trust store pinned for this sync folder.
    QMap<QString, QByteArray> _pinnedEncryptedPaths;
    /// The local walk covers the whole folder, folder by folder as the listings arrive: the local tree
    /// holds nothing taken from the journal.
    bool _walkedWhole = true;
    /// Local folders whose walk waits for their listing, with their encoded absolute paths.
    QHash<QString, QByteArray> _localFoldersToWalk;
    /// The plain files directly inside the folder walkLocalFolder walked last, in path order, until
    /// settleFiles matched them against its listing.
    std::vector<std::pair<QString, LocalInfo>> _heldLocalFiles;
    /// Per held file, its match to the journal.
    std::vector<LocalItem::JournalMatch> _heldJournal;
    /// Items of local folders read while their listing is under way.
    QHash<QString, QFuture<std::vector<LocalItem>>> _localReads;
    /// start() is over: the journal's encrypted folders and the trust store are read.
    bool _started = false;
    bool _localDone = false;
    bool _finished = false;
    bool _aborted = false;
    /// Reads local folders ahead of the walk; last, so that it waits for its reads before the rest goes.
    QThreadPool _localReadPool;
};

} // namespace Kiv
