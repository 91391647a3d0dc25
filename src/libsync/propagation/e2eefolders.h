#pragma once

#include "vandrasynclib.h"

#include "account/account.h"
#include "encryption/foldermetadata.h"
#include "engine/discoveryphase.h"
#include "engine/syncfileitem.h"
#include "syncjournalfilerecord.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace Kiv {

class SyncJournalDb;

/// The end-to-end encrypted folders of one sync run (doc/e2ee.md).
///
/// Before reconciling, fetch() opens the metadata of every encrypted folder the server listed,
/// descending from each top-level encrypted folder into the sub-folders its metadata describes, and
/// apply() turns the server's random names into the clear names of the metadata, so the rest of
/// the engine sees clear names. A folder whose metadata cannot be opened (no keys on this device,
/// missing, changed or damaged metadata, a sub-folder the server swapped or left unflagged) is taken
/// out of the run on all sides: nothing below it is downloaded, uploaded or removed, and annotate()
/// reports it as an error. Its parent and siblings sync as usual.
///
/// During propagation, changeFolder() runs each change of an encrypted folder in turn under the
/// server's folder lock and stores the changed metadata. Owned by the engine for one run.
class VANDRASYNC_EXPORT E2eeFolders : public QObject {
    Q_OBJECT

public:
    using Next = std::function<void(const QString &error)>;
    /// Does the change's own server request with the lock token and edits metadata; calls next once.
    using Work = std::function<void(const QByteArray &token, FolderMetadata *metadata, Next next)>;
    /// Runs under the lock once the metadata is stored, before unlocking; calls next once.
    using AfterStore = std::function<void(const QByteArray &token, std::function<void()> next)>;

    /// The journal remembers the newest metadata counter seen per folder; may be null.
    E2eeFolders(const AccountPtr &account, SyncJournalDb *journal = nullptr, QObject *parent = nullptr);
    ~E2eeFolders() override;

    static bool hasEncryptedFolders(const RemoteTree &remote);
    /// The sync folder's local path: the trust store pins each top-level encrypted folder's id at its
    /// path there, so a new journal does not take another id at that path on first use.
    void setSyncFolder(const QString &localPath) { _syncFolder = localPath; }

    /// Opens the metadata of the encrypted folders of remote; ends with ready() from the event loop.
    /// local tells which folders the journal knows as clear still hold something on this device.
    void fetch(const RemoteTree &remote, const LocalTree &local = {});
    void apply(LocalTree *local, RemoteTree *remote, QMap<QString, SyncJournalFileRecord> *journal);
    /// Whether a rename from -> to may be carried out as one (Reconciler::setRenameCheck). A rename
    /// into or out of an encrypted folder, or between two of them, may not: the server name and key
    /// live in one folder's metadata, so it is a removal and a new upload. Except when a placeholder
    /// is involved, which has no content to upload: that rename is let through for annotate() to
    /// refuse as a whole.
    bool mayRename(const QString &from, const QString &to) const;
    /// Marks the items in encrypted folders and adds the errors found by apply(). A rename that
    /// mayRename() let through although it crosses encrypted folders (placeholders) is refused with
    /// everything below it; files in encrypted folders are never placeholders.
    void annotate(QVector<SyncFileItemPtr> *items);

    /// The encrypted folder that directly holds path, or an empty string. A folder below an
    /// encrypted folder counts as one even before it exists on the server.
    QString encryptedFolderOf(const QString &path) const;
    /// A known encrypted folder (top-level or sub-folder), with its file id.
    bool isEncryptedFolder(const QString &folder) const;
    /// A top-level encrypted folder of the run whose metadata opened and whose listing is whole: one a
    /// known folder may be followed to when it moved (Reconciler::setMovedOnlyFolders).
    bool isWholeTopLevelFolder(const QString &folder) const;
    /// The folder's metadata as fetched for this run; null when it could not be opened.
    const FolderMetadata *metadata(const QString &folder) const;
    /// Why the folder's metadata could not be opened; empty when it was, or the folder is unknown.
    QString folderError(const QString &folder) const;
    /// Folder-relative server path of an encrypted folder (random names below the top level).
    QString serverPath(const QString &folder) const;
    /// Folder-relative server path of a clear path in an encrypted folder; empty when unknown.
    QString mangledPath(const QString &clearPath) const;
    SyncJournalDb *journal() const { return _journal; }
    /// What this device knows of the folder's place and history for reading its metadata: its
    /// parent (and the parent's members) for a sub-folder, the counter the journal holds.
    FolderMetadata::Place placeOf(const QString &folder) const;
    /// Whether the device holds state for the id (full or numeric): a folder of this run, the trust
    /// store, or a record of the journal. Such an id is never taken for a new folder.
    bool holdsFileId(const QByteArray &fileId) const;
    /// The journal keeps the highest counter accepted per folder beside the trust store.
    void rememberInJournal(const FolderMetadata &metadata);
    /// A sub-folder made on the server during the run (metadata null when another device made it);
    /// changes inside it can follow.
    void registerFolder(const QString &folder, const QByteArray &fileId, const QString &serverPath,
        const FolderMetadata *metadata);

    /// Runs work under the folder's lock: the local turn (one change per folder at a time), the
    /// server lock, the freshly fetched metadata; then stores the metadata when work succeeded,
    /// unlocks, and calls done with the first error (empty on success). When context goes away
    /// while the lock is held, the metadata is left as it was and the lock is released. afterStore
    /// (optional) cleans up what the stored metadata no longer names; it cannot fail the change.
    void changeFolder(const QString &folder, QObject *context, const Work &work, const Next &done,
        const AfterStore &afterStore = {});

signals:
    void ready();

private:
    struct Folder {
        QByteArray fileId;
        /// Relative to the sync folder; equals the clear path for a top-level folder.
        QString serverPath;
        /// Key of the folder in the discovered remote tree.
        QString sourceKey;
        std::shared_ptr<FolderMetadata> metadata;
        QString error;
        bool isSubFolder = false;
        /// A top-level folder the journal knows as clear, with something in it locally.
        bool heldClear = false;
    };
    struct Change {
        QPointer<QObject> context;
        Work work;
        Next done;
        QString folder;
        AfterStore afterStore;
    };

    void fetchNext();
    /// Why the top-level folder listed at path with fileId is not the one pinned there; empty when it
    /// is, or when no local folder is left there (the pin is then forgotten).
    QString pinnedIdError(const QString &path, const QByteArray &fileId);
    /// Leaves out every top-level folder listed with the id of another listed at its pinned path.
    void refuseSharedIds();
    void queueSubFolders(const QString &folder);
    /// The clear name of a file or sub-folder the folder's metadata holds but the server's listing
    /// lacks; empty when all are listed or the journal stands in for the listing.
    QString missingEntry(const QString &folder, const RemoteTree &source) const;
    void translate(const QString &folder, const RemoteTree &source, RemoteTree *clear, LocalTree *local,
        QMap<QString, SyncJournalFileRecord> *journal);
    void aliasRenamedFolders(const QVector<SyncFileItemPtr> &items);
    void runNextChange(const QByteArray &fileId);
    void finishChange(const QByteArray &fileId, const QByteArray &token, const Change &change, const QString &error);

    AccountPtr _account;
    SyncJournalDb *_journal;
    QString _syncFolder;
    QMap<QString, Folder> _folders; // by clear path
    QStringList _toFetch;
    RemoteTree _remote;
    LocalTree _local;
    QList<QPair<QString, QString>> _errors; // path, message
    /// Rename targets of the run -> their sources, until the metadata knows the new names.
    QHash<QString, QString> _renamedFrom;
    QHash<QByteArray, QList<Change>> _queues; // by numeric file id
    QSet<QByteArray> _busy;
};

} // namespace Kiv
