/*
 * Lets a sync run work with clear names in end-to-end encrypted folders while the server lists
 * random ones. The asynchronous first half takes the encrypted folders from the listing, fetches
 * and parses their metadata parent before child, and emits ready(). After that, apply() rewrites
 * the trees to clear names and annotate() marks the resulting items, using the errors and the
 * local tree that apply() kept. The halves share _folders, keyed by clear path, where a folder
 * that failed keeps its entry with an error so that its content is withheld. Changes to metadata
 * go through changeFolder(), which queues them by file id and runs each one under a server lock.
 */
#include "propagation/e2eefolders.h"

#include "encryption/clientsideencryption.h"
#include "encryption/e2eeapi.h"
#include "encryption/e2eecrypto.h"
#include "encryption/e2eetruststore.h"
#include "syncjournaldb.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcE2eeFolders, "corvane.sync.e2ee.folders", QtInfoMsg)

namespace Kiv {

namespace {
// A path without a slash gives an empty string, which is what ends the loops that climb from
// parent to parent: "a/b" gives "a", and "a" gives "".
QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

// Strictly below: the folder itself does not count. The slash test keeps "Docs2/x" out of "Docs",
// and the size test comes first so that at() stays within the path.
bool isBelow(const QString &path, const QString &folder)
{
    return path.size() > folder.size() + 1 && path.startsWith(folder) && path.at(folder.size()) == QLatin1Char('/');
}

// The key is built from the file id and not from the path, so the counter stays with the folder
// when it is renamed.
QString journalCounterKey(const QByteArray &fileId)
{
    return QStringLiteral("e2eeCounter_") + QString::fromLatin1(fileId);
}

/// Whether the id is pinned at another path whose local folder is still there. The pin moves once the
/// folder has moved here, so a listing elsewhere that the run does not follow leaves it in place.
bool pinnedWhereItStillIs(const E2eeTrustStore &trust, const QString &syncFolder, const QString &path,
    const QByteArray &fileId)
{
    const QMap<QString, QByteArray> pins = trust.folderPaths(syncFolder);
    for (auto it = pins.cbegin(); it != pins.cend(); ++it) {
        if (it.key() != path && it.value() == fileId
            && QFileInfo(E2eeTrustStore::syncFolderKey(syncFolder) + QLatin1Char('/') + it.key()).isDir())
            return true;
    }
    return false;
}

// Erases what lies under the folder and leaves the folder's own entry. Keys with the same prefix
// are neighbours in the sorted map, so the first key that is not below ends the loop. The search
// starts at "Docs/" because from "Docs" it could meet "Docs-old", which sorts before "Docs/", and
// stop too early.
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

// Either flag is enough, so a folder that this device knows as encrypted counts even when the
// server no longer flags it.
bool E2eeFolders::hasEncryptedFolders(const RemoteTree &remote)
{
    for (const auto &info : remote) {
        if (info.isDirectory && (info.isE2eEncrypted || info.isKnownEncrypted))
            return true;
    }
    return false;
}

// Enters the top-level encrypted folders into _folders, queues those without an error and returns
// before any metadata is requested. The raw listing is kept because queueSubFolders() searches it
// again as each parent's metadata arrives.
void E2eeFolders::fetch(const RemoteTree &remote, const LocalTree &local)
{
    _remote = remote;
    for (auto it = remote.cbegin(); it != remote.cend(); ++it) {
        if (!it->isDirectory || !(it->isE2eEncrypted || it->isKnownEncrypted))
            continue;
        // Folders inside an encrypted folder are reached through their parent's metadata.
        bool nested = false;
        // Climbs through all ancestors, not just the direct parent: for "A/B/C" it looks at "A/B"
        // and then at "A", and stops at the first encrypted directory.
        for (QString p = parentOf(it.key()); !p.isEmpty() && !nested; p = parentOf(p))
            nested = (remote.value(p).isE2eEncrypted || remote.value(p).isKnownEncrypted)
                && remote.value(p).isDirectory;
        if (nested)
            continue;
        // For a top-level folder the clear path, the server path and the key in the listing are
        // the same. They part ways below it, see queueSubFolders().
        Folder folder;
        folder.fileId = E2eeApi::numericFileId(it->fileId);
        folder.serverPath = it.key();
        folder.sourceKey = it.key();
        SyncJournalFileRecord rec;
        const bool journalKnows = _journal && _journal->getFileRecord(it.key(), &rec) && rec.isValid();
        if (!it->isE2eEncrypted) {
            // Encryption is sticky: a server dropping the flag must not turn the folder into a
            // clear one, whose random names would replace the files and whose uploads are readable.
            folder.error = tr("The server lists the folder %1 as not encrypted, but this device keeps it end-to-end "
                              "encrypted. Nothing in it is changed.")
                               .arg(it.key());
        } else if (journalKnows && rec.isE2eEncrypted() && !rec._fileId.isEmpty()
            && E2eeApi::numericFileId(rec._fileId) != folder.fileId) {
            folder.error = tr("The server lists another folder as the encrypted folder %1 than the one this device "
                              "knows there. Nothing in it is changed.")
                               .arg(it.key());
        } else if (!journalKnows) {
            // A new journal: the trust store remembers which id the folder had at that path.
            folder.error = pinnedIdError(it.key(), folder.fileId);
        } else if (rec.isDirectory() && !rec.isE2eEncrypted()) {
            // With the same id, the clear folder itself became encrypted and may go on. With a
            // different id it is refused only if this device already holds state for that id; an
            // id that is new here goes on too.
            if (E2eeApi::numericFileId(rec._fileId) != folder.fileId && holdsFileId(folder.fileId)) {
                // Another folder's id, one this device holds state for (an encrypted folder it removed,
                // or one listed elsewhere): its metadata would replace what is synced here.
                folder.error = tr("The server lists the folder %1, which this device syncs in the clear, as "
                                  "end-to-end encrypted under the id of another folder (%2). Nothing in it is "
                                  "changed.")
                                   .arg(it.key(), QString::fromLatin1(folder.fileId));
            }
            // Known as clear: only the server says it became encrypted, so its local files are not
            // handed to a first document of anyone the server names.
            const auto below = local.lowerBound(it.key() + QLatin1Char('/'));
            // Set only if the local tree has at least one entry below the folder. The first key at
            // or after "folder/" settles that without a walk through the tree.
            folder.heldClear = below != local.cend() && isBelow(below.key(), it.key());
        }
        // Inserted with or without an error: translate() needs the entry to withhold the content
        // and report the reason. Only folders without an error are queued for fetching.
        _folders.insert(it.key(), folder);
        if (folder.error.isEmpty())
            _toFetch.append(it.key());
        else
            qCWarning(lcE2eeFolders) << "Encrypted folder left out of the run:" << it.key() << folder.error;
    }
    // Has to wait for the end of the loop, since a shared id shows only once all top-level folders
    // are known.
    refuseSharedIds();
    // Deferred so that the caller gets control back before ready() can be emitted, even when
    // nothing is queued.
    QTimer::singleShot(0, this, &E2eeFolders::fetchNext);
}

// Gives an empty string when the id is acceptable: no sync folder is set, nothing is pinned at the
// path, or the pin matches. It also changes state: if the pinned folder is no longer a local
// directory, the old pin is dropped and the new id accepted.
QString E2eeFolders::pinnedIdError(const QString &path, const QByteArray &fileId)
{
    if (_syncFolder.isEmpty())
        return QString();
    E2eeTrustStore trust(_account->id());
    const QByteArray pinned = trust.folderPaths(_syncFolder).value(path);
    if (pinned.isEmpty() || pinned == fileId)
        return QString();
    const QString local = E2eeTrustStore::syncFolderKey(_syncFolder) + QLatin1Char('/') + path;
    if (!QFileInfo(local).isDir()) {
        // Nothing local is left to be uploaded to it or removed: the folder shown now is taken as new.
        qCInfo(lcE2eeFolders) << "The encrypted folder" << path << "is gone locally; its pinned id" << pinned
                              << "gives way to" << fileId;
        trust.forgetFolderPath(_syncFolder, path);
        return QString();
    }
    return tr("The server shows another folder at %1 (id %2) than the encrypted folder this device held there "
              "(id %3). Nothing in it is uploaded or changed. If the folder was really replaced, move the local "
              "folder %1 out of the sync folder; the next sync then takes the new one.")
        .arg(path, QString::fromLatin1(fileId), QString::fromLatin1(pinned));
}

// Two paths with one id would share one metadata document and one queue of changes, so at most one
// path may keep it. If "A" and "B" are both listed with id 7 and the pin for 7 is at "A", only "B"
// is refused; if neither is known here with that id, both are. Folders without an id are left to
// fetchNext(), which reports them.
void E2eeFolders::refuseSharedIds()
{
    QHash<QByteArray, QStringList> pathsById;
    for (auto it = _folders.cbegin(); it != _folders.cend(); ++it) {
        if (!it->isSubFolder && !it->fileId.isEmpty())
            pathsById[it->fileId].append(it.key());
    }
    const QMap<QString, QByteArray> pinned = _syncFolder.isEmpty()
        ? QMap<QString, QByteArray>()
        : E2eeTrustStore(_account->id()).folderPaths(_syncFolder);
    for (auto it = pathsById.cbegin(); it != pathsById.cend(); ++it) {
        if (it->size() < 2)
            continue;
        // One folder, one path: the one this device knows the id at keeps it, if any; no other path gets it.
        QString owner;
        // A pin in the trust store or a valid journal record with this id at the path makes it the
        // owner. When several paths qualify, the last one in the list stays.
        for (const QString &path : *it) {
            SyncJournalFileRecord rec;
            if (pinned.value(path) == it.key()
                || (_journal && _journal->getFileRecord(path, &rec) && rec.isValid()
                    && E2eeApi::numericFileId(rec._fileId) == it.key()))
                owner = path;
        }
        for (const QString &path : *it) {
            if (path == owner)
                continue;
            Folder &folder = _folders[path];
            if (folder.error.isEmpty())
                folder.error = tr("The server lists the folder %1 with the id of another encrypted folder (%2). "
                                  "Nothing in it is changed.")
                                   .arg(path, QString::fromLatin1(it.key()));
            // fetch() may have queued the path already, and fetchNext() does not look at an
            // earlier error, so it has to be taken out here.
            _toFetch.removeAll(path);
            qCWarning(lcE2eeFolders) << "Encrypted folder left out of the run:" << path << folder.error;
        }
    }
}

// Handles one queued folder at a time. Success and failure both lead back here, so one bad folder
// does not hold up the others, and ready() is emitted once the queue is empty.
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
        entry.error
            = tr("The folder %1 is end-to-end encrypted, but encryption is not set up on this device.").arg(folder);
        // Goes through the event loop instead of calling itself, so a long row of folders that
        // fail at once does not nest calls.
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
            // Looked up again by path, so no reference into _folders has to outlive the request.
            Folder &entry = _folders[folder];
            if (status != 200) {
                entry.error = tr("The encryption metadata of the folder %1 could not be fetched (HTTP status %2).")
                                  .arg(folder)
                                  .arg(status);
            } else {
                E2eeTrustStore trust(_account->id());
                auto parsed = FolderMetadata::parse(data.value(QStringLiteral("metadata")).toString().toUtf8(),
                    entry.fileId, _account->davUser(), *_account->e2e(), &trust, placeOf(folder));
                if (parsed) {
                    entry.metadata = std::make_shared<FolderMetadata>(std::move(*parsed));
                    rememberInJournal(*entry.metadata);
                    // Only top-level folders are pinned by path. A sub-folder is tied to its place
                    // by the id in its parent's metadata, which queueSubFolders() compares.
                    if (!entry.isSubFolder && !_syncFolder.isEmpty()
                        && !pinnedWhereItStillIs(trust, _syncFolder, folder, entry.fileId))
                        trust.pinFolderPath(_syncFolder, folder, entry.fileId);
                } else if (entry.heldClear) {
                    entry.error = tr("The server now lists %1, a folder this device syncs in the clear, as "
                                     "end-to-end encrypted: %2")
                                      .arg(folder, parsed.error());
                } else {
                    entry.error = tr("The folder %1 cannot be decrypted: %2").arg(folder, parsed.error());
                }
            }
            if (entry.error.isEmpty())
                queueSubFolders(folder);
            else
                qCWarning(lcE2eeFolders) << "Encrypted folder left out of the run:" << folder << entry.error;
            // Must come after queueSubFolders(): if the queue were checked first, ready() could be
            // emitted while the sub-folders of the last folder were still missing.
            fetchNext();
        });
}

// Matches the direct children of one folder in the raw listing with its metadata and queues them
// under their clear paths. It runs only after the folder's own metadata was parsed, and it
// dereferences that metadata without a check.
void E2eeFolders::queueSubFolders(const QString &folder)
{
    // A copy, because the loop inserts into _folders; source refers to a string in this copy and
    // so stays valid.
    const Folder parent = _folders.value(folder);
    const QString &source = parent.sourceKey;
    for (auto it = _remote.lowerBound(source + QLatin1Char('/')); it != _remote.cend() && isBelow(it.key(), source);
         ++it) {
        const QString name = it.key().mid(source.size() + 1);
        // The range also holds deeper descendants. They are skipped here and get their turn when
        // their own parent has been parsed.
        if (!it->isDirectory || name.contains(QLatin1Char('/')))
            continue;
        // A listed folder has its random name; one taken from the journal already its clear name.
        const auto *described = it->fromJournal ? parent.metadata->folderByOriginalName(name)
                                                : parent.metadata->folderByEncryptedName(name);
        if (!described)
            continue; // not in the metadata: ignored, as an interrupted change leaves it
        // If "Docs" has the server entry "9f3a" and its metadata gives that the name "Taxes", the
        // entry is keyed "Docs/Taxes", while its server path is "Docs/9f3a". The source key is the
        // path as the listing has it, which already ends in the clear name if the entry came from
        // the journal.
        const QString clear = folder + QLatin1Char('/') + described->originalFilename;
        Folder sub;
        sub.fileId = E2eeApi::numericFileId(it->fileId);
        sub.serverPath = parent.serverPath + QLatin1Char('/') + described->encryptedFilename;
        sub.sourceKey = it.key();
        sub.isSubFolder = true;
        if (!it->isE2eEncrypted)
            sub.error = tr("The server does not keep the folder %1 encrypted.").arg(clear);
        else if (sub.fileId != described->fileId)
            sub.error = tr("The folder %1 on the server is not the one its parent's encryption metadata describes.")
                            .arg(clear);
        // A refused sub-folder is entered as well. Without the entry translate() would skip it as
        // unknown, and its error would not be reported.
        _folders.insert(clear, sub);
        if (sub.error.isEmpty())
            _toFetch.append(clear);
        else
            qCWarning(lcE2eeFolders) << "Encrypted folder left out of the run:" << clear << sub.error;
    }
}

// Cuts the raw entries of each top-level encrypted folder out of the remote tree and puts the
// translated ones in their place; sub-folders are handled by the recursion in translate(). For a
// folder that has to be withheld, the local and journal trees lose the same part, so that no
// difference is left to act on.
void E2eeFolders::apply(LocalTree *local, RemoteTree *remote, QMap<QString, SyncJournalFileRecord> *journal)
{
    const QStringList folders = _folders.keys();
    for (const QString &folder : folders) {
        if (_folders.value(folder).isSubFolder)
            continue;
        RemoteTree source;
        // The folder's own entry is copied along because missingEntry() reads its fromJournal
        // flag. It also stays in the remote tree, so the folder itself remains listed.
        source.insert(folder, remote->value(folder));
        for (auto it = remote->lowerBound(folder + QLatin1Char('/'));
             it != remote->end() && isBelow(it.key(), folder);) {
            source.insert(it.key(), it.value());
            // The raw entries go before the clear ones are inserted, so no random name stays
            // behind to be taken for a new file.
            it = remote->erase(it);
        }
        RemoteTree clear;
        translate(folder, source, &clear, local, journal);
        remote->insert(clear);
    }
    // Copied after the translation, so withheld folders are already cut out. mayRename() looks for
    // placeholders in this copy and therefore depends on apply() having run.
    _local = *local;
    _remote.clear();
}

// Translates the direct children of one folder and calls itself for sub-folders. A folder that has
// no metadata, or lacks a listed body, is withheld as a whole with an entry in _errors; its
// siblings are still translated.
void E2eeFolders::translate(const QString &folder, const RemoteTree &source, RemoteTree *clear, LocalTree *local,
    QMap<QString, SyncJournalFileRecord> *journal)
{
    const Folder entry = _folders.value(folder);
    if (!entry.metadata) {
        // Both trees must lose the content. Local files left without a remote counterpart would
        // look as if the server had removed them, or as new files to upload.
        removeBelow(local, folder);
        removeBelow(journal, folder);
        _errors.append({folder,
            entry.error.isEmpty() ? tr("The encrypted folder %1 cannot be opened.").arg(folder) : entry.error});
        return;
    }
    const FolderMetadata &metadata = *entry.metadata;
    const QString &key = entry.sourceKey;
    const QString missing = missingEntry(folder, source);
    if (!missing.isEmpty()) {
        // The metadata is the truth: a body the server does not list is withheld, not removed.
        removeBelow(local, folder);
        removeBelow(journal, folder);
        // The folders below lose their metadata too, so metadata() gives null and mangledPath()
        // gives no name inside them. The folder itself keeps its metadata, which is why
        // isWholeTopLevelFolder() also has to look at _errors.
        for (auto &other : _folders) {
            if (isBelow(other.sourceKey, key))
                other.metadata.reset();
        }
        _errors.append({folder,
            tr("The server does not list %1, which the encryption metadata of the folder %2 "
               "holds. Nothing in the folder is changed until it is back.")
                .arg(missing, folder)});
        qCWarning(lcE2eeFolders) << "Encrypted folder left out of the run, an entry is missing on the server:"
                                 << folder;
        return;
    }
    for (auto it = source.lowerBound(key + QLatin1Char('/')); it != source.cend() && isBelow(it.key(), key); ++it) {
        const QString name = it.key().mid(key.size() + 1);
        if (name.contains(QLatin1Char('/')))
            continue;
        RemoteInfo info = it.value();
        if (info.isDirectory) {
            const auto *sub = info.fromJournal ? metadata.folderByOriginalName(name)
                                               : metadata.folderByEncryptedName(name);
            if (!sub || !_folders.contains(folder + QLatin1Char('/') + sub->originalFilename)) {
                qCInfo(lcE2eeFolders) << "A server folder of" << folder << "is not in its metadata; skipped";
                continue;
            }
            const QString path = folder + QLatin1Char('/') + sub->originalFilename;
            // The sub-folder is listed before the recursion, so it stays in the remote tree even
            // if its content turns out to be withheld.
            clear->insert(path, info);
            translate(path, source, clear, local, journal);
            continue;
        }
        const auto *file = info.fromJournal ? metadata.fileByOriginalName(name) : metadata.fileByEncryptedName(name);
        if (!file) {
            qCInfo(lcE2eeFolders) << "A server entry of" << folder << "is not in its metadata; skipped";
            continue;
        }
        // Listed by the server: its size is the ciphertext's, with the tag, and its time the server's.
        if (!info.fromJournal) {
            // Brings the size down to that of the clear file, which is what the local side has.
            // With a tag of 16 bytes, 1016 listed bytes become 1000; a body shorter than the tag
            // gives 0 and not a negative size.
            info.size = qMax<qint64>(0, info.size - E2eeCrypto::gcmTagSize);
            // A zero means that the metadata has no time for the file; the server's time is then
            // kept.
            if (file->modified != 0)
                info.modtime = file->modified;
        }
        clear->insert(folder + QLatin1Char('/') + file->originalFilename, info);
    }
}

// Gives the clear name of the first metadata entry without a listed body, files before folders, or
// an empty string if there is none. Listed entries that the metadata does not know are not
// reported here; translate() skips those.
QString E2eeFolders::missingEntry(const QString &folder, const RemoteTree &source) const
{
    const Folder entry = _folders.value(folder);
    const QString &key = entry.sourceKey;
    // A listing the journal stands in for (the ETag did not change) holds what this device knew.
    if (source.value(key).fromJournal)
        return QString();
    // Kept apart by kind, so a listed file does not stand in for a folder of the same name.
    QSet<QString> files;
    QSet<QString> folders;
    for (auto it = source.lowerBound(key + QLatin1Char('/')); it != source.cend() && isBelow(it.key(), key); ++it) {
        const QString name = it.key().mid(key.size() + 1);
        if (name.contains(QLatin1Char('/')))
            continue;
        // One child taken from the journal ends the check as well: such entries have clear names
        // and could not be compared with the random ones.
        if (it->fromJournal)
            return QString();
        (it->isDirectory ? folders : files).insert(name);
    }
    for (const auto &file : entry.metadata->files()) {
        if (!files.contains(file.encryptedFilename))
            return file.originalFilename;
    }
    for (const auto &sub : entry.metadata->folders()) {
        if (!folders.contains(sub.encryptedFilename))
            return sub.originalFilename;
    }
    return QString();
}

// A rename is kept when both paths have the same direct parent inside encryption, or when neither
// lies inside it. From "Docs/a" to "Docs/Sub/a" is a crossing even within one encrypted tree,
// because the two folders have separate metadata.
bool E2eeFolders::mayRename(const QString &from, const QString &to) const
{
    if (encryptedFolderOf(from) == encryptedFolderOf(to))
        return true;
    // A placeholder crossing: detected as a rename so that annotate() refuses it; as a removal and
    // a new file it would lose the content that only the server holds.
    if (_local.value(to).isVirtual())
        return true;
    // For a directory, a single placeholder at any depth below the target is enough.
    for (auto it = _local.lowerBound(to + QLatin1Char('/')); it != _local.cend() && isBelow(it.key(), to); ++it) {
        if (it->isVirtual())
            return true;
    }
    return false;
}

// Makes lookups by the new path work before the rename has been carried out: the folder and those
// below it get a second entry under the target path. The old entries stay, because the items still
// name their old path in _file. Renames that cross between encrypted folders are left to
// annotate().
void E2eeFolders::aliasRenamedFolders(const QVector<SyncFileItemPtr> &items)
{
    for (const auto &item : items) {
        if (item->_instruction != InstructionRename || item->_status != SyncFileItem::NoStatus
            || encryptedFolderOf(item->_file) != encryptedFolderOf(item->_renameTarget))
            continue;
        _renamedFrom.insert(item->_renameTarget, item->_file);
        if (!item->isDirectory())
            continue;
        const QString &from = item->_file;
        const QString &to = item->_renameTarget;
        // Outside encrypted folders the rename is a server move: the server paths below change too.
        // Inside one only the clear name in the parent's metadata changes.
        const bool serverMove = encryptedFolderOf(from).isEmpty();
        // Collected first and inserted afterwards, so that the map does not change while it is
        // being walked.
        QList<QPair<QString, Folder>> added;
        for (auto it = _folders.cbegin(); it != _folders.cend(); ++it) {
            if (it.key() != from && !isBelow(it.key(), from))
                continue;
            Folder folder = it.value();
            // If "A" becomes "B", the server path "A/Docs/9f3a" turns into "B/Docs/9f3a". For a
            // rename inside an encrypted folder the random name stays, and so does the server
            // path.
            if (serverMove && (folder.serverPath == from || isBelow(folder.serverPath, from)))
                folder.serverPath = to + folder.serverPath.mid(from.size());
            // The part cut off after the old path starts with its slash, or is empty for the
            // renamed folder itself, so it can be appended to the new path as it is.
            added.append({to + it.key().mid(from.size()), folder});
        }
        for (const auto &entry : std::as_const(added)) {
            if (!_folders.contains(entry.first))
                _folders.insert(entry.first, entry.second);
        }
    }
}

// The order matters. The aliases come first, because the later steps look up target paths; then
// renames that cross become errors; then the items inside encryption are marked; and the folder
// errors come last, so they replace the instruction of an item that was still free of a status.
void E2eeFolders::annotate(QVector<SyncFileItemPtr> *items)
{
    aliasRenamedFolders(*items);
    for (const auto &item : std::as_const(*items)) {
        if (item->_instruction != InstructionRename || item->_status != SyncFileItem::NoStatus
            || encryptedFolderOf(item->_file) == encryptedFolderOf(item->_renameTarget))
            continue;
        // Only a placeholder gets here (mayRename): nothing of it can be uploaded, and its removal
        // would lose the content only the server holds. Nothing is done on either side.
        const QString message = tr("An online-only file cannot be moved into or out of an end-to-end encrypted "
                                   "folder. Make it available on this device first, or move it back.");
        const QString target = item->_renameTarget;
        // Whatever else is planned at or below the target has to stop too, or part of the refused
        // move would still be carried out. Items with nothing to do, or with only a metadata
        // update, are left alone, as are those that already have a status.
        for (const auto &other : std::as_const(*items)) {
            if (other != item && other->_status == SyncFileItem::NoStatus && other->_instruction != InstructionNone
                && other->_instruction != InstructionUpdateMetadata
                && (other->_file == target || isBelow(other->_file, target))) {
                other->_instruction = InstructionError;
                other->_direction = SyncFileItem::None;
                other->_status = SyncFileItem::NormalError;
                other->_errorString = message;
            }
        }
        item->_instruction = InstructionError;
        item->_direction = SyncFileItem::None;
        item->_status = SyncFileItem::NormalError;
        item->_errorString = message;
    }
    for (const auto &item : std::as_const(*items)) {
        if (item->isDirectory() && _folders.contains(item->_file) && encryptedFolderOf(item->_file).isEmpty()) {
            item->_isEncrypted = true; // a top-level encrypted folder
            continue;
        }
        // Both ends are checked, so an item counts as encrypted whether its source or its
        // destination is inside. The top-level encrypted folder was dealt with above and gets no
        // mangled name, since the server lists it under its own.
        if (!encryptedFolderOf(item->destination()).isEmpty() || !encryptedFolderOf(item->_file).isEmpty()) {
            item->_isEncrypted = true;
            // Taken from the old path, under which the server still has the entry. It is empty for
            // a file that the metadata does not hold yet.
            item->_encryptedFileName = mangledPath(item->_file);
            // A new download that was planned as a placeholder becomes a full file inside an
            // encrypted folder.
            if (item->_type == ItemTypeVirtualFile && item->_direction == SyncFileItem::Down
                && item->_instruction == InstructionNew)
                item->_type = ItemTypeFile;
        }
    }
    for (const auto &error : _errors) {
        SyncFileItemPtr target;
        for (const auto &item : std::as_const(*items)) {
            if (item->_file == error.first && item->_status == SyncFileItem::NoStatus
                && item->_instruction != InstructionRename) {
                target = item;
                break;
            }
        }
        // A folder with an error may have no item of its own in this run. One is added then, so
        // that the error still reaches the result.
        if (!target) {
            target = SyncFileItemPtr::create();
            target->_file = error.first;
            target->_shownFile = error.first;
            target->_type = ItemTypeDirectory;
            items->append(target);
        }
        target->_instruction = InstructionError;
        target->_direction = SyncFileItem::None;
        target->_status = SyncFileItem::NormalError;
        target->_errorString = error.second;
    }
}

// Finds out whether any ancestor is a known encrypted folder, but returns the direct parent and
// not that ancestor. With "Docs" known, "Docs/New/a.txt" gives "Docs/New" even before that folder
// has an entry. "Docs" itself gives an empty string, because the search starts at its parent.
QString E2eeFolders::encryptedFolderOf(const QString &path) const
{
    const QString parent = parentOf(path);
    for (QString p = parent; !p.isEmpty(); p = parentOf(p)) {
        if (_folders.contains(p))
            return parent;
    }
    return QString();
}

bool E2eeFolders::isEncryptedFolder(const QString &folder) const
{
    return _folders.contains(folder);
}

// True for a top-level folder that was opened and has no error of its own in either place. An
// error in one of its sub-folders is recorded under that sub-folder's path and does not count
// here.
bool E2eeFolders::isWholeTopLevelFolder(const QString &folder) const
{
    const auto it = _folders.constFind(folder);
    if (it == _folders.cend() || it->isSubFolder || !it->metadata || !it->error.isEmpty())
        return false;
    return std::none_of(_errors.cbegin(), _errors.cend(),
        [&folder](const auto &error) { return error.first == folder; });
}

// Null for an unknown or unopened folder. The object belongs to the entry, and a stored change
// puts another in its place, so the pointer should not be kept while control returns to the event
// loop.
const FolderMetadata *E2eeFolders::metadata(const QString &folder) const
{
    const auto it = _folders.constFind(folder);
    return it == _folders.cend() ? nullptr : it->metadata.get();
}

QString E2eeFolders::folderError(const QString &folder) const
{
    return _folders.value(folder).error;
}

QString E2eeFolders::serverPath(const QString &folder) const
{
    return _folders.value(folder).serverPath;
}

// Gives the server path for a clear path inside an encrypted folder. The result is empty if the
// path is not inside one, if the folder has no metadata, or if neither the name nor the one it was
// renamed from is in it.
QString E2eeFolders::mangledPath(const QString &clearPath) const
{
    const QString folder = encryptedFolderOf(clearPath);
    const auto it = _folders.constFind(folder);
    if (it == _folders.cend() || !it->metadata)
        return QString();
    const QString name = clearPath.mid(folder.size() + 1);
    if (const auto *file = it->metadata->fileByOriginalName(name))
        return it->serverPath + QLatin1Char('/') + file->encryptedFilename;
    if (const auto *sub = it->metadata->folderByOriginalName(name))
        return it->serverPath + QLatin1Char('/') + sub->encryptedFilename;
    // Renamed in this run: the metadata still has the old name.
    const QString from = _renamedFrom.value(clearPath);
    // When "Docs/a.txt" becomes "Docs/b.txt", the metadata does not know "b.txt" yet, so the
    // search is repeated for "Docs/a.txt" and gives that entry's random name.
    return from.isEmpty() ? QString() : mangledPath(from);
}

// Gathers what the parser is told about a folder's position: the counter last kept in the journal,
// or 0 if there is none, and either the top-level role or the parent's id and members.
FolderMetadata::Place E2eeFolders::placeOf(const QString &folder) const
{
    FolderMetadata::Place place;
    const Folder entry = _folders.value(folder);
    if (_journal && !entry.fileId.isEmpty())
        place.journalCounter = _journal->keyValueStoreGetInt(journalCounterKey(entry.fileId), 0);
    if (!entry.isSubFolder) {
        place.role = FolderMetadata::Place::TopLevel;
        place.heldClear = entry.heldClear;
        return place;
    }
    // A sub-folder's clear path is its parent's and its own clear name.
    const Folder parent = _folders.value(parentOf(folder));
    // The parent's entry is looked up by clear path. In the fetch a sub-folder is queued only
    // after its parent was parsed, so the members are there by then; without parent metadata the
    // list stays empty.
    place.role = FolderMetadata::Place::SubFolder;
    place.parentId = parent.fileId;
    if (parent.metadata) {
        for (const auto &user : parent.metadata->users())
            place.parentMembers.append(user.userId);
        place.parentLeaver = parent.metadata->leaver();
    }
    return place;
}

// Looks at the folders of this run, then at the trust store, then at the journal. fetch() asks
// before it inserts the folder in question; afterwards the folder would match its own entry.
bool E2eeFolders::holdsFileId(const QByteArray &fileId) const
{
    const QByteArray numeric = E2eeApi::numericFileId(fileId);
    for (const auto &folder : _folders) {
        if (folder.fileId == numeric)
            return true;
    }
    if (E2eeTrustStore(_account->id()).holdsFolderId(numeric))
        return true;
    bool recorded = false;
    if (_journal)
        _journal->getFileRecordsByFileId(fileId, [&recorded](const SyncJournalFileRecord &) { recorded = true; });
    return recorded;
}

// The stored counter only goes up: with 7 stored, metadata at 5 changes nothing and metadata at 8
// is written. placeOf() hands this value to the next parse.
void E2eeFolders::rememberInJournal(const FolderMetadata &metadata)
{
    const QString key = journalCounterKey(metadata.folderFileId());
    if (_journal && _journal->keyValueStoreGetInt(key, 0) < metadata.counter())
        _journal->setKeyValueStoreEntry(key, metadata.counter());
}

// Enters a folder without a listing behind it, or replaces the entry at that path. It is marked as
// a sub-folder, so placeOf() expects its parent under the parent's clear path. The metadata is
// copied and the caller keeps its own; null gives an entry that is known but not opened.
void E2eeFolders::registerFolder(const QString &folder, const QByteArray &fileId, const QString &serverPath,
    const FolderMetadata *metadata)
{
    Folder entry;
    entry.fileId = E2eeApi::numericFileId(fileId);
    entry.serverPath = serverPath;
    entry.sourceKey = serverPath;
    if (metadata)
        entry.metadata = std::make_shared<FolderMetadata>(*metadata);
    entry.isSubFolder = true;
    _folders.insert(folder, entry);
}

// Queues a change to one folder's metadata. When its turn comes, the folder is locked, the
// metadata fetched, work run on it, the result stored, afterStore run and the lock released, and
// then done gets an empty string or the error. Folders with different ids do not wait for each
// other. If the context is gone, done is not called.
void E2eeFolders::changeFolder(const QString &folder, QObject *context, const Work &work, const Next &done,
    const AfterStore &afterStore)
{
    const QByteArray fileId = _folders.value(folder).fileId;
    if (fileId.isEmpty()) {
        QTimer::singleShot(0, context,
            [done, folder] { done(tr("The folder %1 is not a known encrypted folder.").arg(folder)); });
        return;
    }
    // Keyed by id and not by path, because after a rename two paths can lead to the same folder,
    // and their changes must still run one after the other.
    _queues[fileId].append(Change{context, work, done, folder, afterStore});
    if (!_busy.contains(fileId))
        runNextChange(fileId);
}

// Starts the next waiting change. The id stays in _busy until the queue is empty, so a change
// added in the meantime is only appended and does not start a second chain.
void E2eeFolders::runNextChange(const QByteArray &fileId)
{
    auto &queue = _queues[fileId];
    if (queue.isEmpty()) {
        _busy.remove(fileId);
        return;
    }
    _busy.insert(fileId);
    const Change change = queue.takeFirst();
    // A change whose context went away while it waited is dropped without a lock and without a
    // call to done; the rest of the queue goes on.
    if (!change.context) {
        QTimer::singleShot(0, this, [this, fileId] { runNextChange(fileId); });
        return;
    }
    const QString id = QString::fromLatin1(fileId);
    E2eeApi::send(_account, "POST", QStringLiteral("/lock/") + id, {}, {}, this,
        [this, change, id, fileId](int status, const QJsonObject &data, const QString &) {
            const QByteArray token = data.value(QStringLiteral("e2e-token")).toString().toUtf8();
            // A reply without a token counts as a failure even with status 200, since the later
            // requests need it. The empty token tells finishChange() that there is no lock to
            // release.
            if (status != 200 || token.isEmpty()) {
                finishChange(fileId, QByteArray(), change,
                    status == 423 ? tr("The encrypted folder is locked by another client; trying again later.")
                                  : tr("The encrypted folder could not be locked (HTTP status %1).").arg(status));
                return;
            }
            // One end per change: the work's, or the context's going away while the lock is held.
            auto ended = std::make_shared<bool>(false);
            // The copies of this function share one flag, so the first call decides the result and
            // later ones do nothing. That way the lock is released once and the queue moves on
            // once.
            auto end = [this, ended, fileId, token, change](const QString &error) {
                if (*ended)
                    return;
                *ended = true;
                finishChange(fileId, token, change, error);
            };
            if (!change.context) {
                end(QStringLiteral("aborted"));
                return;
            }
            connect(change.context, &QObject::destroyed, this, [end] { end(QStringLiteral("aborted")); });
            E2eeApi::send(_account, "GET", QStringLiteral("/metadata/") + id, {}, {}, this,
                [this, change, token, fileId, id, end, ended](int status, const QJsonObject &data, const QString &) {
                    // The change may have ended while this request was under way. The lock is then
                    // given up, and nothing more may be done under its token.
                    if (*ended)
                        return;
                    if (status != 200) {
                        end(tr("The encryption metadata could not be fetched (HTTP status %1).").arg(status));
                        return;
                    }
                    E2eeTrustStore trust(_account->id());
                    // Parsed from a document fetched under the lock, not taken from _folders,
                    // because another client may have changed it since the run began.
                    auto parsed = FolderMetadata::parse(data.value(QStringLiteral("metadata")).toString().toUtf8(),
                        fileId, _account->davUser(), *_account->e2e(), &trust, placeOf(change.folder));
                    if (!parsed) {
                        end(parsed.error());
                        return;
                    }
                    if (!change.context) {
                        end(QStringLiteral("aborted"));
                        return;
                    }
                    auto metadata = std::make_shared<FolderMetadata>(std::move(*parsed));
                    // work gets a plain pointer; the callback holds the shared pointer that keeps
                    // the object alive. The callback has to be called in the end, with an empty
                    // string to store the result or with an error to leave the server's document
                    // as it is. Until then the lock is held and later changes of this folder wait.
                    change.work(token, metadata.get(),
                        [this, token, metadata, id, fileId, end, ended, change](const QString &error) {
                            if (*ended)
                                return;
                            if (!error.isEmpty()) {
                                end(error);
                                return;
                            }
                            E2eeTrustStore trust(_account->id());
                            // Has to come before serialize(), so that the document is written from
                            // the metadata with its raised counter.
                            const auto increased = metadata->increaseCounter(&trust);
                            if (!increased) {
                                end(increased.error());
                                return;
                            }
                            const auto json = metadata->serialize(
                                FolderMetadata::signerFor(*_account->e2e(), _account->davUser()));
                            if (!json) {
                                end(json.error());
                                return;
                            }
                            E2eeApi::send(_account, "PUT", QStringLiteral("/metadata/") + id,
                                {{QStringLiteral("metadata"), QString::fromUtf8(*json)}}, token, this,
                                [this, metadata, fileId, end, ended, token, change](int status, const QJsonObject &,
                                    const QString &) {
                                    if (status != 200) {
                                        end(tr("The encryption metadata could not be stored (HTTP status %1).")
                                                .arg(status));
                                        return;
                                    }
                                    E2eeTrustStore trust(_account->id());
                                    // Done only after status 200: a failed store leaves the
                                    // journal's counter and the metadata in _folders as they were.
                                    metadata->rememberCounter(&trust, placeOf(change.folder));
                                    rememberInJournal(*metadata);
                                    // Goes through all entries, since a renamed folder has one
                                    // under its old path and one under its new path with the same
                                    // id.
                                    for (auto &folder : _folders) {
                                        if (folder.fileId == fileId)
                                            folder.metadata = metadata;
                                    }
                                    // The metadata is stored by now, so the change counts as done
                                    // even if there is no afterStore or its context is gone.
                                    if (!change.afterStore || !change.context || *ended) {
                                        end(QString());
                                        return;
                                    }
                                    // Runs while the lock is still held and gets its token. The
                                    // lock is released when it calls back, so it has to do so on
                                    // failure as well.
                                    change.afterStore(token, [end] { end(QString()); });
                                });
                        });
                });
        });
}

// Releases the lock if there is one, then reports the result, then starts the next change. A
// failed unlock is only logged; the change keeps its own result.
void E2eeFolders::finishChange(const QByteArray &fileId, const QByteArray &token, const Change &change,
    const QString &error)
{
    // done comes before the next change. If it queues another change for the same folder, the id
    // is still busy, so that change is appended and picked up by runNextChange() in its turn.
    auto next = [this, fileId, change, error] {
        if (change.context)
            change.done(error);
        runNextChange(fileId);
    };
    if (token.isEmpty()) {
        next();
        return;
    }
    E2eeApi::send(_account, "DELETE", QStringLiteral("/lock/") + QString::fromLatin1(fileId), {}, token, this,
        [change, next](int status, const QJsonObject &, const QString &) {
            if (status != 200)
                qCWarning(lcE2eeFolders) << "Unlocking" << change.folder << "failed:" << status;
            next();
        });
}

} // namespace Kiv
