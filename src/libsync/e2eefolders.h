#pragma once

#include "vandrasynclib.h"

#include "account.h"
#include "discoveryphase.h"
#include "foldermetadata.h"
#include "syncfileitem.h"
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

/// The end-to-end encrypted folders of one sync run (doc/e2ee.md).
///
/// Before reconciling, fetch() opens the metadata of every encrypted folder the server listed, and
/// apply() turns the server's random names into the clear names of the metadata, so the rest of
/// the engine sees clear names. A folder whose metadata cannot be opened (no keys on this device,
/// missing, changed or damaged metadata) is taken out of the run on all sides: nothing below it is
/// downloaded, uploaded or removed, and annotate() reports it as an error. Sub-folders inside an
/// encrypted folder are not synced either way and are reported.
///
/// During propagation, changeFolder() runs each change of an encrypted folder in turn under the
/// server's folder lock and stores the changed metadata. Owned by the engine for one run.
class PropagateItemJob;
class Propagator;
class SyncJournalDb;

class VANDRASYNC_EXPORT E2eeFolders : public QObject
{
    Q_OBJECT

public:
    using Next = std::function<void(const QString &error)>;
    /// Does the change's own server request with the lock token and edits metadata; calls next once.
    using Work = std::function<void(const QByteArray &token, FolderMetadata *metadata, Next next)>;

    /// The journal remembers the newest metadata counter seen per folder; may be null.
    E2eeFolders(const AccountPtr &account, SyncJournalDb *journal = nullptr, QObject *parent = nullptr);
    ~E2eeFolders() override;

    static bool hasEncryptedFolders(const RemoteTree &remote);

    /// Opens the metadata of the encrypted folders of remote; ends with ready() from the event loop.
    void fetch(const RemoteTree &remote);
    void apply(LocalTree *local, RemoteTree *remote, QMap<QString, SyncJournalFileRecord> *journal);
    /// Marks the items in encrypted folders and adds the errors found by apply(). A rename into or
    /// out of an encrypted folder becomes a removal and a new file; files in encrypted folders are
    /// never placeholders.
    void annotate(QVector<SyncFileItemPtr> *items) const;
    /// The job for an item in an encrypted folder; null for any other item.
    PropagateItemJob *createJob(Propagator *propagator, const SyncFileItemPtr &item);

    /// The encrypted folder that directly holds path, or an empty string.
    QString encryptedFolderOf(const QString &path) const;
    bool isEncryptedFolder(const QString &folder) const;
    /// The folder's metadata as fetched for this run; null when it could not be opened.
    const FolderMetadata *metadata(const QString &folder) const;
    /// Folder-relative server path of a clear path in an encrypted folder; empty when unknown.
    QString mangledPath(const QString &clearPath) const;

    /// Runs work under the folder's lock: the local turn (one change per folder at a time), the
    /// server lock, the freshly fetched metadata; then stores the metadata when work succeeded,
    /// unlocks, and calls done with the first error (empty on success). Nothing is called on context
    /// once it is gone, but the lock is still released.
    void changeFolder(const QString &folder, QObject *context, const Work &work, const Next &done);

signals:
    void ready();

private:
    struct Folder
    {
        QByteArray fileId;
        std::shared_ptr<FolderMetadata> metadata;
        QString error;
    };
    struct Change
    {
        QPointer<QObject> context;
        Work work;
        Next done;
    };

    void fetchNext();
    void runNextChange(const QString &folder);
    void finishChange(const QString &folder, const QByteArray &token, const Change &change, const QString &error);

    AccountPtr _account;
    SyncJournalDb *_journal;
    QMap<QString, Folder> _folders;
    QStringList _toFetch;
    QHash<QString, QString> _mangled;
    QList<QPair<QString, QString>> _errors; // path, message
    QHash<QString, QList<Change>> _queues;
    QSet<QString> _busy;
};

} // namespace Kiv
