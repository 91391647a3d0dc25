/*
 * Keeps one entry per encrypted folder, holding a file id plus either opened metadata or an error
 * text, and drives both the planning and the propagation of a sync run from it. The calls build on
 * each other: fetch() fills the entries, apply() may run after ready() and records the name
 * mapping and the errors, and annotate() and createJob() then read what it left. Changes made
 * during propagation go through a queue per folder, where each step starts from the reply to the
 * previous request. A successful change replaces the folder's metadata in the same entry, so later
 * readers see the stored version.
 */
#include "e2eefolders.h"

#include "clientsideencryption.h"
#include "e2eeapi.h"
#include "e2eecrypto.h"
#include "propagatedownloadencrypted.h"
#include "propagateremotedeleteencrypted.h"
#include "propagateremotemoveencrypted.h"
#include "propagateuploadencrypted.h"

#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcE2eeFolders, "corvane.sync.e2ee.folders", QtInfoMsg)

namespace Kiv {

namespace {
// "a/b/c" gives "a/b", and a name without a slash gives an empty string. The ancestor walk in
// fetch() stops on that empty result, and encryptedFolderOf() takes it to mean that no folder
// holds the path.
QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

// The slash at the folder's length keeps siblings apart: "Docs2/x" is not below "Docs". The size
// test comes first, so at() stays in range and a bare "Docs/" does not count.
bool isBelow(const QString &path, const QString &folder)
{
    return path.size() > folder.size() + 1 && path.startsWith(folder) && path.at(folder.size()) == QLatin1Char('/');
}

// Relies on the map's sorted keys: everything that starts with "folder/" lies in one run, so the
// scan starts at its lower bound and stops at the first key outside. The entry of the folder
// itself stays.
template <typename Map>
void removeBelow(Map *map, const QString &folder)
{
    for (auto it = map->lowerBound(folder + QLatin1Char('/')); it != map->end();) {
        if (!isBelow(it.key(), folder))
            break;
        it = map->erase(it);
    }
}
} // namespace

E2eeFolders::E2eeFolders(const AccountPtr &account, SyncJournalDb *journal, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _journal(journal)
{
}

E2eeFolders::~E2eeFolders() = default;

bool E2eeFolders::hasEncryptedFolders(const RemoteTree &remote)
{
    for (const auto &info : remote) {
        if (info.isDirectory && info.isE2eEncrypted)
            return true;
    }
    return false;
}

void E2eeFolders::fetch(const RemoteTree &remote)
{
    for (auto it = remote.cbegin(); it != remote.cend(); ++it) {
        if (!it->isDirectory || !it->isE2eEncrypted)
            continue;
        // Folders inside an encrypted folder are not synced; their parent reports them.
        const QString parent = parentOf(it.key());
        bool nested = false;
        // Checks every ancestor, not just the direct parent: for "a/b/c" it looks at "a/b" and
        // then "a". A path missing from the tree yields a default entry.
        for (QString p = parent; !p.isEmpty(); p = parentOf(p))
            nested = nested || (remote.value(p).isE2eEncrypted && remote.value(p).isDirectory);
        if (nested)
            continue;
        _folders.insert(it.key(), Folder{E2eeApi::numericFileId(it->fileId), nullptr, QString()});
        _toFetch.append(it.key());
    }
    // Deferred, so ready() is never emitted inside this call, even when there is nothing to fetch.
    QTimer::singleShot(0, this, &E2eeFolders::fetchNext);
}

// Handles one folder per call and comes back for the next until the list is empty. Each folder
// leaves here with either metadata or an error; apply() depends on that, since it reports the
// error text whenever metadata is null.
void E2eeFolders::fetchNext()
{
    if (_toFetch.isEmpty()) {
        emit ready();
        return;
    }
    const QString folder = _toFetch.takeFirst();
    Folder &entry = _folders[folder];
    ClientSideEncryption *e2e = _account->e2e();
    if (!e2e || !e2e->isInitialized()) {
        entry.error = tr("The folder %1 is end-to-end encrypted, but encryption is not set up on this device.").arg(folder);
        // Going through the event loop keeps a long list of failing folders from nesting one call
        // per folder.
        QTimer::singleShot(0, this, &E2eeFolders::fetchNext);
        return;
    }
    if (entry.fileId.isEmpty()) {
        entry.error = tr("The server gave no file id for the encrypted folder %1.").arg(folder);
        QTimer::singleShot(0, this, &E2eeFolders::fetchNext);
        return;
    }
    E2eeApi::send(_account, "GET", QStringLiteral("/metadata/") + QString::fromLatin1(entry.fileId), {}, {}, this,
        [this, folder](int status, const QJsonObject &data, const QString &) {
            // Looked up again by name, because the reference in the enclosing function does not
            // outlive that call.
            Folder &entry = _folders[folder];
            if (status != 200) {
                entry.error = tr("The encryption metadata of the folder %1 could not be fetched (HTTP status %2).")
                                  .arg(folder)
                                  .arg(status);
            } else {
                auto parsed = FolderMetadata::parse(data.value(QStringLiteral("metadata")).toString().toUtf8(),
                    entry.fileId, _account->davUser(), *_account->e2e(), _journal);
                if (parsed)
                    entry.metadata = std::make_shared<FolderMetadata>(std::move(*parsed));
                else
                    entry.error = tr("The folder %1 cannot be decrypted: %2").arg(folder, parsed.error());
            }
            if (!entry.error.isEmpty())
                qCWarning(lcE2eeFolders) << "Encrypted folder left out of the run:" << folder << entry.error;
            fetchNext();
        });
}

void E2eeFolders::apply(LocalTree *local, RemoteTree *remote, QMap<QString, SyncJournalFileRecord> *journal)
{
    for (auto folderIt = _folders.cbegin(); folderIt != _folders.cend(); ++folderIt) {
        const QString &folder = folderIt.key();
        if (!folderIt->metadata) {
            // All three trees lose the contents together. If only one side lost them, the
            // comparison would take the files for deleted or new ones.
            removeBelow(local, folder);
            removeBelow(remote, folder);
            removeBelow(journal, folder);
            _errors.append({folder, folderIt->error});
            continue;
        }
        const FolderMetadata &metadata = *folderIt->metadata;
        bool subFolders = false;
        // Renamed entries are gathered here and inserted after the loop. Put straight into remote,
        // a clear name could sort ahead of the iterator and be visited a second time.
        RemoteTree clear;
        for (auto it = remote->lowerBound(folder + QLatin1Char('/')); it != remote->end() && isBelow(it.key(), folder);) {
            const QString name = it.key().mid(folder.size() + 1);
            RemoteInfo info = it.value();
            it = remote->erase(it);
            if (info.isDirectory || name.contains(QLatin1Char('/'))) {
                subFolders = true;
                continue;
            }
            if (const auto *file = metadata.fileByEncryptedName(name)) {
                // Listed by the server: its size is the ciphertext's, with the tag.
                info.size = qMax<qint64>(0, info.size - E2eeCrypto::gcmTagSize);
                const QString path = folder + QLatin1Char('/') + file->originalFilename;
                clear.insert(path, info);
                _mangled.insert(path, folder + QLatin1Char('/') + file->encryptedFilename);
            } else if (const auto *known = metadata.fileByOriginalName(name)) {
                // Taken from the journal: already the clear name.
                clear.insert(folder + QLatin1Char('/') + name, info);
                _mangled.insert(folder + QLatin1Char('/') + name, folder + QLatin1Char('/') + known->encryptedFilename);
            } else {
                // The entry was already erased from remote above, so the rest of the run does not
                // see it.
                qCInfo(lcE2eeFolders) << "A server entry of" << folder << "is not in its metadata; skipped";
            }
        }
        remote->insert(clear);
        for (auto it = local->lowerBound(folder + QLatin1Char('/')); it != local->end() && isBelow(it.key(), folder);) {
            if (it->isDirectory || it.key().mid(folder.size() + 1).contains(QLatin1Char('/'))) {
                subFolders = true;
                it = local->erase(it);
            } else {
                ++it;
            }
        }
        // Records of sub-folders are dropped without setting subFolders: a leftover record alone
        // is no reason for a report, only something present locally or on the server is.
        for (auto it = journal->lowerBound(folder + QLatin1Char('/')); it != journal->end() && isBelow(it.key(), folder);) {
            if (it->isDirectory() || it.key().mid(folder.size() + 1).contains(QLatin1Char('/')))
                it = journal->erase(it);
            else
                ++it;
        }
        if (subFolders)
            _errors.append({folder, tr("Sub-folders inside the encrypted folder %1 are not synchronized.").arg(folder)});
    }
}

// Works in three passes whose order matters: renames across folders are split first, so that the
// second pass marks both halves, and errors are attached last, so that no error item is marked or
// split.
void E2eeFolders::annotate(QVector<SyncFileItemPtr> *items) const
{
    // Fixed before the loop, which appends to the list; the added items are new files and need no
    // splitting.
    const int count = int(items->size());
    for (int i = 0; i < count; ++i) {
        // A copy of the shared pointer, not a reference, because append() below may move the
        // vector's storage.
        const SyncFileItemPtr item = items->at(i);
        // Equal folders mean either a rename inside one encrypted folder or one with no encrypted
        // folder on either side, where both results are empty. Both stay renames.
        if (item->_instruction != InstructionRename || item->isDirectory()
            || encryptedFolderOf(item->_file) == encryptedFolderOf(item->_renameTarget))
            continue;
        // The server name and key live in one folder's metadata: across folders it is a new file.
        auto added = SyncFileItemPtr::create(*item);
        added->_file = item->_renameTarget;
        added->_renameTarget.clear();
        added->_originalFile.clear();
        added->_instruction = InstructionNew;
        // The etag and file id belong to the old server file, which the other half of the split
        // removes.
        added->_etag.clear();
        added->_fileId.clear();
        if (added->_type == ItemTypeVirtualFile)
            added->_type = ItemTypeFile;
        items->append(added);
        // Cleared only now, since the new item took its path from here.
        item->_renameTarget.clear();
        item->_instruction = InstructionRemove;
    }
    for (const auto &item : std::as_const(*items)) {
        if (item->isDirectory() && isEncryptedFolder(item->_file)) {
            item->_isEncrypted = true;
            continue;
        }
        const QString destination = item->destination();
        if (!encryptedFolderOf(destination).isEmpty() || !encryptedFolderOf(item->_file).isEmpty()) {
            item->_isEncrypted = true;
            // Empty for a file that apply() did not find on the server, such as a new upload.
            item->_encryptedFileName = mangledPath(item->_file);
            // createJob() has no job for a new item that is still a placeholder, so it is turned
            // into a full download here.
            if (item->_type == ItemTypeVirtualFile && item->_direction == SyncFileItem::Down
                && item->_instruction == InstructionNew)
                item->_type = ItemTypeFile;
        }
    }
    for (const auto &error : _errors) {
        SyncFileItemPtr target;
        for (const auto &item : std::as_const(*items)) {
            // Only an idle item without a status may carry the error, so planned work on the
            // folder is not overwritten. Otherwise a separate directory item is added.
            if (item->_file == error.first && item->_status == SyncFileItem::NoStatus
                && (item->_instruction == InstructionNone || item->_instruction == InstructionUpdateMetadata)) {
                target = item;
                break;
            }
        }
        if (!target) {
            target = SyncFileItemPtr::create();
            target->_file = error.first;
            target->_type = ItemTypeDirectory;
            items->append(target);
        }
        target->_instruction = InstructionError;
        target->_direction = SyncFileItem::None;
        target->_status = SyncFileItem::NormalError;
        target->_errorString = error.second;
    }
}

// Looks at the source path only, which is enough for renames because annotate() has already split
// those that cross folders. Downward renames and removals return null, as they need no change to
// the server's metadata.
PropagateItemJob *E2eeFolders::createJob(Propagator *propagator, const SyncFileItemPtr &item)
{
    const QString folder = encryptedFolderOf(item->_file);
    if (folder.isEmpty() || item->isDirectory())
        return nullptr;
    const bool up = item->_direction == SyncFileItem::Up;
    switch (item->_instruction) {
    case InstructionRename:
        return up ? new PropagateRemoteMoveEncrypted(propagator, item, this) : nullptr;
    case InstructionNew:
    case InstructionSync:
    case InstructionConflict:
        if (up)
            return new PropagateUploadEncrypted(propagator, item, this);
        if (item->_type == ItemTypeFile || item->_type == ItemTypeVirtualFileDownload)
            return new PropagateDownloadEncrypted(propagator, item, this);
        return nullptr;
    case InstructionRemove:
        return up ? new PropagateRemoteDeleteEncrypted(propagator, item, this) : nullptr;
    default:
        return nullptr;
    }
}

// Considers the direct parent only. With "Enc" encrypted, "Enc/x" gives "Enc", while "Enc/sub/x"
// gives an empty string because "Enc/sub" has no entry.
QString E2eeFolders::encryptedFolderOf(const QString &path) const
{
    const QString parent = parentOf(path);
    return !parent.isEmpty() && _folders.contains(parent) ? parent : QString();
}

bool E2eeFolders::isEncryptedFolder(const QString &folder) const
{
    return _folders.contains(folder);
}

// The pointer belongs to the folder's entry. Do not keep it across a changeFolder() on the same
// folder: a successful change puts a new object in its place and the old one may be freed.
const FolderMetadata *E2eeFolders::metadata(const QString &folder) const
{
    const auto it = _folders.constFind(folder);
    return it == _folders.cend() ? nullptr : it->metadata.get();
}

// Only apply() fills this map, so a file added during the run has no entry. The result includes
// the folder's own path in front of the encrypted name.
QString E2eeFolders::mangledPath(const QString &clearPath) const
{
    return _mangled.value(clearPath);
}

// A folder in _busy already has a change under way, and finishing that one starts the next, so
// here it is enough to queue. Work must call its next callback on every path: without it the
// server lock is not released and the folder's queue stops.
void E2eeFolders::changeFolder(const QString &folder, QObject *context, const Work &work, const Next &done)
{
    _queues[folder].append(Change{context, work, done});
    if (!_busy.contains(folder))
        runNextChange(folder);
}

void E2eeFolders::runNextChange(const QString &folder)
{
    auto &queue = _queues[folder];
    if (queue.isEmpty()) {
        _busy.remove(folder);
        return;
    }
    // Marked before anything is called, so a changeFolder() made from within a callback only joins
    // the queue. The mark goes away only when the queue is found empty.
    _busy.insert(folder);
    const Change change = queue.takeFirst();
    const QByteArray fileId = _folders.value(folder).fileId;
    // A change whose context died while waiting is dropped before any lock is requested.
    if (!change.context || fileId.isEmpty()) {
        if (change.context)
            change.done(tr("The folder %1 is not a known encrypted folder.").arg(folder));
        QTimer::singleShot(0, this, [this, folder] { runNextChange(folder); });
        return;
    }
    const QString id = QString::fromLatin1(fileId);
    E2eeApi::send(_account, "POST", QStringLiteral("/lock/") + id, {}, {}, this,
        [this, folder, change, id, fileId](int status, const QJsonObject &data, const QString &) {
            const QByteArray token = data.value(QStringLiteral("e2e-token")).toString().toUtf8();
            // A reply of 200 without a token counts as a failure too, since the later requests
            // have to present it. The empty token passed on tells finishChange() that there is no
            // lock to release.
            if (status != 200 || token.isEmpty()) {
                finishChange(folder, QByteArray(), change,
                    status == 423 ? tr("The encrypted folder is locked by another client; trying again later.")
                                  : tr("The encrypted folder could not be locked (HTTP status %1).").arg(status));
                return;
            }
            // Fetched again under the lock, because another client may have changed the metadata
            // since fetch(); editing the older copy would overwrite that change.
            E2eeApi::send(_account, "GET", QStringLiteral("/metadata/") + id, {}, {}, this,
                [this, folder, change, token, fileId, id](int status, const QJsonObject &data, const QString &) {
                    if (status != 200) {
                        finishChange(folder, token, change,
                            tr("The encryption metadata could not be fetched (HTTP status %1).").arg(status));
                        return;
                    }
                    auto parsed = FolderMetadata::parse(data.value(QStringLiteral("metadata")).toString().toUtf8(),
                        fileId, _account->davUser(), *_account->e2e(), _journal);
                    if (!parsed) {
                        finishChange(folder, token, change, parsed.error());
                        return;
                    }
                    // The context may have died during the two requests. The change still ends
                    // through finishChange() to release the lock; the text reaches nobody, as done
                    // is skipped without a context.
                    if (!change.context) {
                        finishChange(folder, token, change, QStringLiteral("aborted"));
                        return;
                    }
                    // Work gets a raw pointer, and the callback handed to it shares ownership, so
                    // the metadata lives as long as work holds on to that callback.
                    auto metadata = std::make_shared<FolderMetadata>(std::move(*parsed));
                    change.work(token, metadata.get(), [this, folder, change, token, metadata, id](const QString &error) {
                        if (!error.isEmpty()) {
                            finishChange(folder, token, change, error);
                            return;
                        }
                        // Raised before serialize(), so that the text sent is made from the new
                        // counter.
                        metadata->increaseCounter(_journal);
                        const auto json = metadata->serialize();
                        if (!json) {
                            finishChange(folder, token, change, json.error());
                            return;
                        }
                        E2eeApi::send(_account, "PUT", QStringLiteral("/metadata/") + id,
                            {{QStringLiteral("metadata"), QString::fromUtf8(*json)}}, token, this,
                            [this, folder, change, token, metadata](int status, const QJsonObject &, const QString &) {
                                if (status != 200) {
                                    finishChange(folder, token, change,
                                        tr("The encryption metadata could not be stored (HTTP status %1).").arg(status));
                                    return;
                                }
                                // Reached only once the server has accepted the metadata, so a
                                // refused upload leaves the folder's entry as it was and its
                                // counter is not remembered.
                                metadata->rememberCounter(_journal);
                                _folders[folder].metadata = metadata;
                                finishChange(folder, token, change, QString());
                            });
                    });
                });
        });
}

// Ends each change that got as far as asking for the lock, whether it succeeded or failed, and
// starts the next one.
void E2eeFolders::finishChange(const QString &folder, const QByteArray &token, const Change &change, const QString &error)
{
    // done runs while the folder is still marked busy, so a change it requests is queued and
    // picked up by the call that follows.
    auto next = [this, folder, change, error] {
        if (change.context)
            change.done(error);
        runNextChange(folder);
    };
    if (token.isEmpty()) {
        next();
        return;
    }
    E2eeApi::send(_account, "DELETE", QStringLiteral("/lock/") + QString::fromLatin1(_folders.value(folder).fileId), {},
        token, this, [folder, next](int status, const QJsonObject &, const QString &) {
            // A failed unlock is only logged. The caller still gets the result of the change
            // itself, and the queue moves on.
            if (status != 200)
                qCWarning(lcE2eeFolders) << "Unlocking" << folder << "failed:" << status;
            next();
        });
}

} // namespace Kiv
