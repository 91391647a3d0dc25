#include "engine/reconciler.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace Kiv {

namespace {

bool isBelow(const QString &path, const QString &folder)
{
    return path.size() > folder.size() && path.startsWith(folder) && path.at(folder.size()) == QLatin1Char('/');
}

/// Moves every key equal to or below from to the same place below to.
template <typename Map>
void rekey(Map *map, const QString &from, const QString &to)
{
    QList<QString> keys;
    for (auto it = map->lowerBound(from); it != map->end(); ++it) {
        if (it.key() == from || isBelow(it.key(), from))
            keys.append(it.key());
        else if (!it.key().startsWith(from))
            break;
    }
    QList<typename Map::mapped_type> values;
    for (const QString &key : std::as_const(keys))
        values.append(map->take(key));
    for (int i = 0; i < keys.size(); ++i)
        map->insert(to + keys.at(i).mid(from.size()), values.at(i));
}

bool localChanged(const LocalInfo &local, const SyncJournalFileRecord &rec)
{
    // A placeholder holds no user data: its size and time say nothing about the file.
    if (local.isVirtual())
        return false;
    return !local.isDirectory && (local.size != rec._fileSize || local.modtime != rec._modtime);
}

bool remoteChanged(const RemoteInfo &remote, const SyncJournalFileRecord &rec)
{
    return !remote.isDirectory && remote.etag != rec._etag;
}

} // namespace

Reconciler::Reconciler(const LocalTree &local, const RemoteTree &remote,
    const QMap<QString, SyncJournalFileRecord> &journal)
    : _local(local)
    , _remote(remote)
    , _journal(journal)
{
}

const QString *Reconciler::refusal(const QString &path, QString *refusedAt, bool *local) const
{
    if (_invalid.isEmpty() && _invalidLocal.isEmpty())
        return nullptr;
    for (int end = path.size(); end > 0; end = path.lastIndexOf(QLatin1Char('/'), end - 1)) {
        const QString at = path.left(end);
        // The local refusal first: it is the one the user can mend by renaming.
        for (const QMap<QString, QString> *map : {&_invalidLocal, &_invalid}) {
            const auto it = map->constFind(at);
            if (it == map->constEnd())
                continue;
            if (refusedAt)
                *refusedAt = at;
            if (local)
                *local = map == &_invalidLocal;
            return &it.value();
        }
    }
    return nullptr;
}

bool Reconciler::targetFolderGoneOnServer(const QString &path) const
{
    // A folder the server removed since the journal saw it: a move into it cannot happen there. The
    // move becomes a removal and a new file, which brings the folder back with the file in it.
    for (int slash = path.lastIndexOf(QLatin1Char('/')); slash > 0;
         slash = path.lastIndexOf(QLatin1Char('/'), slash - 1)) {
        const QString folder = path.left(slash);
        if (_remote.contains(folder))
            return false;
        if (_journal.contains(folder))
            return true;
    }
    return false;
}

void Reconciler::detectLocalRenames(QVector<SyncFileItemPtr> *items)
{
    QHash<quint64, QString> byInode;
    for (auto it = _journal.cbegin(); it != _journal.cend(); ++it) {
        if (it->_inode != 0)
            byInode.insert(it->_inode, it.key());
    }
    const QStringList paths = _local.keys();
    for (const QString &path : paths) {
        if (_journal.contains(path) || _remote.contains(path) || !_local.contains(path) || refusal(path))
            continue;
        const LocalInfo local = _local.value(path);
        const QString old = byInode.value(local.inode);
        if (old.isEmpty() || _local.contains(old) || !_remote.contains(old) || isBelow(path, old) || refusal(old)
            || (_renameCheck && !_renameCheck(old, path)) || targetFolderGoneOnServer(path))
            continue;
        const SyncJournalFileRecord rec = _journal.value(old);
        const RemoteInfo remote = _remote.value(old);
        if (rec.isDirectory() != local.isDirectory || remote.isDirectory != local.isDirectory)
            continue;
        // A moved file that was also edited, or changed on the server, is handled as delete + new.
        if (localChanged(local, rec) || remoteChanged(remote, rec))
            continue;
        auto item = SyncFileItemPtr::create();
        item->_file = old;
        item->_renameTarget = path;
        item->_originalFile = old;
        item->_type = local.isDirectory ? ItemTypeDirectory : local.isVirtual() ? ItemTypeVirtualFile : ItemTypeFile;
        item->_direction = SyncFileItem::Up;
        item->_instruction = InstructionRename;
        item->_size = local.size;
        item->_modtime = local.modtime;
        item->_inode = local.inode;
        item->_etag = remote.etag;
        item->_fileId = remote.fileId;
        item->_remotePerm = remote.remotePerm;
        items->append(item);
        rekey(&_journal, old, path);
        rekey(&_remote, old, path);
        byInode.insert(local.inode, path);
    }
}

void Reconciler::detectRemoteRenames(QVector<SyncFileItemPtr> *items)
{
    QHash<QByteArray, QString> byFileId;
    for (auto it = _journal.cbegin(); it != _journal.cend(); ++it) {
        if (!it->_fileId.isEmpty())
            byFileId.insert(it->_fileId, it.key());
    }
    if (byFileId.isEmpty())
        return;
    const QStringList paths = _remote.keys();
    for (const QString &path : paths) {
        if (_journal.contains(path) || _local.contains(path) || !_remote.contains(path))
            continue;
        const RemoteInfo remote = _remote.value(path);
        if (remote.fileId.isEmpty())
            continue;
        const QString old = byFileId.value(remote.fileId);
        if (old.isEmpty() || _remote.contains(old) || !_local.contains(old) || isBelow(path, old) || refusal(old)
            || (_renameCheck && !_renameCheck(old, path)) || movesGuardedFolderAway(old, path))
            continue;
        const SyncJournalFileRecord rec = _journal.value(old);
        const LocalInfo local = _local.value(old);
        if (rec.isDirectory() != remote.isDirectory || local.isDirectory != remote.isDirectory)
            continue;
        if (localChanged(local, rec))
            continue;
        auto item = SyncFileItemPtr::create();
        item->_file = old;
        item->_renameTarget = path;
        item->_originalFile = old;
        item->_type = remote.isDirectory ? ItemTypeDirectory : local.isVirtual() ? ItemTypeVirtualFile : ItemTypeFile;
        item->_direction = SyncFileItem::Down;
        item->_instruction = InstructionRename;
        item->_size = local.size;
        item->_modtime = local.modtime;
        item->_inode = local.inode;
        // The journal keeps the old ETag, so a rename that came with an edit still downloads the edit.
        item->_etag = rec._etag;
        item->_fileId = remote.fileId;
        item->_remotePerm = remote.remotePerm;
        items->append(item);
        rekey(&_journal, old, path);
        rekey(&_local, old, path);
        for (auto it = _journal.lowerBound(path); it != _journal.end() && (it.key() == path || isBelow(it.key(), path));
             ++it)
            byFileId.insert(it->_fileId, it.key());
    }
}

bool Reconciler::movesGuardedFolderAway(const QString &old, const QString &to) const
{
    // A refused path is refused where the journal knows it: moved along, its local files would lose that.
    for (auto it = _invalid.upperBound(old); it != _invalid.cend() && it.key().startsWith(old); ++it) {
        if (isBelow(it.key(), old))
            return true;
    }
    for (auto it = _movedOnly.cbegin(); it != _movedOnly.cend(); ++it) {
        const QString &folder = it.key();
        if (isBelow(old, folder))
            return true;
        // Not carried by this move, or already followed by a move of its own.
        if ((folder != old && !isBelow(folder, old)) || !_local.contains(folder))
            continue;
        const QString target = to + folder.mid(old.size());
        const auto remote = _remote.constFind(target);
        if (remote == _remote.cend() || !remote->isDirectory || remote->fileId != _journal.value(folder)._fileId
            || !(_movedOnlyTarget && _movedOnlyTarget(target)))
            return true;
    }
    return false;
}

namespace {

/// One path as the local tree, the server and the journal know it.
struct PathSides {
    const LocalInfo &local;
    const RemoteInfo &remote;
    const SyncJournalFileRecord &rec;
    bool hasLocal;
    bool hasRemote;
    bool hasRecord;

    /// A plain file that nothing changed on either side since the journal saw it.
    bool isUnchangedFile() const
    {
        return hasLocal && hasRemote && hasRecord && local.type == ItemTypeFile && !local.isDirectory
            && !remote.isDirectory && !localChanged(local, rec) && !remoteChanged(remote, rec)
            && local.inode == rec._inode && remote.fileId == rec._fileId;
    }
};

void takeLocal(const PathSides &s, SyncFileItem &item)
{
    item._size = s.local.size;
    item._modtime = s.local.modtime;
    item._inode = s.local.inode;
    item._etag = s.hasRemote ? s.remote.etag : s.rec._etag;
    item._fileId = s.hasRemote ? s.remote.fileId : s.rec._fileId;
}

void takeRemote(const PathSides &s, SyncFileItem &item)
{
    item._size = s.remote.size;
    item._modtime = s.remote.modtime;
    item._etag = s.remote.etag;
    item._fileId = s.remote.fileId;
    item._remotePerm = s.remote.remotePerm;
    item._checksumHeader = s.remote.checksumHeader;
    item._previousSize = s.local.size;
    item._previousModtime = s.local.modtime;
    item._inode = s.local.inode;
}

void setAction(SyncFileItem &item, SyncInstruction instruction, SyncFileItem::Direction direction)
{
    item._instruction = instruction;
    item._direction = direction;
}

void decideRefused(SyncFileItem &item, const QString &reason, bool refusedHere, bool localRefusal)
{
    item._instruction = InstructionIgnore;
    item._direction = SyncFileItem::None;
    if (!localRefusal)
        item._status = SyncFileItem::NormalError;
    else if (refusedHere)
        item._status = SyncFileItem::FileNameInvalidOnServer;
    else
        item._status = SyncFileItem::FileIgnored;
    item._errorString = reason;
}

void decideInSkippedFolder(const PathSides &s, SyncFileItem &item)
{
    if (s.hasRecord && s.hasLocal && !localChanged(s.local, s.rec)) {
        takeRemote(s, item);
        setAction(item, InstructionRemove, SyncFileItem::Down);
    } else if (s.hasRecord && !s.hasLocal) {
        setAction(item, InstructionRemove, SyncFileItem::None);
    }
}

void decideTypeClash(const PathSides &s, SyncFileItem &item)
{
    takeRemote(s, item);
    setAction(item, InstructionTypeChange, SyncFileItem::None);
    item._status = SyncFileItem::NormalError;
    item._errorString = QObject::tr("The item is a folder on one side and a file on the other.");
}

void decideLocalPlaceholder(const PathSides &s, SyncFileItem &item)
{
    // The user opened the placeholder: the journal asks for its content.
    if (s.hasRecord && s.rec._type == ItemTypeVirtualFileDownload)
        item._type = ItemTypeVirtualFileDownload;
    if (!s.hasRemote) {
        // Gone on the server (or a stale placeholder nobody knows): the placeholder goes too.
        takeRemote(s, item);
        setAction(item, InstructionRemove, SyncFileItem::Down);
    } else if (!s.hasRecord || remoteChanged(s.remote, s.rec) || item._type == ItemTypeVirtualFileDownload) {
        // Placeholder metadata from the server, or its content when the user asked for it.
        takeRemote(s, item);
        setAction(item, InstructionSync, SyncFileItem::Down);
    } else if (s.local.inode != s.rec._inode || s.remote.fileId != s.rec._fileId) {
        takeRemote(s, item);
        setAction(item, InstructionUpdateMetadata, SyncFileItem::None);
    }
}

void decideWithoutRecord(const PathSides &s, SyncFileItem &item, bool isDir)
{
    if (s.hasLocal && s.hasRemote) {
        takeRemote(s, item);
        if (isDir)
            setAction(item, InstructionUpdateMetadata, SyncFileItem::None);
        else
            setAction(item, InstructionConflict, SyncFileItem::Down);
    } else if (s.hasLocal) {
        takeLocal(s, item);
        setAction(item, InstructionNew, SyncFileItem::Up);
    } else if (s.hasRemote) {
        takeRemote(s, item);
        setAction(item, InstructionNew, SyncFileItem::Down);
    }
}

void decideOnBothSides(const PathSides &s, SyncFileItem &item, bool isDir)
{
    const bool lc = localChanged(s.local, s.rec);
    const bool rc = remoteChanged(s.remote, s.rec);
    if (lc && rc) {
        takeRemote(s, item);
        setAction(item, InstructionConflict, SyncFileItem::Down);
    } else if (lc) {
        takeLocal(s, item);
        setAction(item, InstructionSync, SyncFileItem::Up);
    } else if (rc || item._type == ItemTypeVirtualFileDehydration) {
        takeRemote(s, item);
        setAction(item, InstructionSync, SyncFileItem::Down);
    } else if (!isDir && (s.local.inode != s.rec._inode || s.remote.fileId != s.rec._fileId)) {
        takeRemote(s, item);
        item._size = s.local.size;
        item._modtime = s.local.modtime;
        setAction(item, InstructionUpdateMetadata, SyncFileItem::None);
    } else if (isDir) {
        takeRemote(s, item);
    }
}

void decideOnlyLocal(const PathSides &s, SyncFileItem &item)
{
    if (localChanged(s.local, s.rec)) {
        // Deleted on the server but edited here: the edit wins and goes up again.
        takeLocal(s, item);
        item._etag.clear();
        item._fileId.clear();
        setAction(item, InstructionNew, SyncFileItem::Up);
    } else {
        takeRemote(s, item);
        setAction(item, InstructionRemove, SyncFileItem::Down);
    }
}

void decideOnlyRemote(const PathSides &s, SyncFileItem &item)
{
    takeRemote(s, item);
    if (remoteChanged(s.remote, s.rec))
        setAction(item, InstructionNew, SyncFileItem::Down);
    else
        setAction(item, InstructionRemove, SyncFileItem::Up);
}

void decideWithRecord(const PathSides &s, SyncFileItem &item, bool isDir)
{
    if (s.hasLocal && s.hasRemote)
        decideOnBothSides(s, item, isDir);
    else if (s.hasLocal)
        decideOnlyLocal(s, item);
    else if (s.hasRemote)
        decideOnlyRemote(s, item);
    else
        setAction(item, InstructionRemove, SyncFileItem::None);
}

} // namespace

SyncFileItemPtr Reconciler::decide(const QString &path)
{
    // Looked up once and compared in place: most paths of a run are unchanged.
    static const LocalInfo noLocal;
    static const RemoteInfo noRemote;
    static const SyncJournalFileRecord noRecord;
    const auto localIt = _local.constFind(path);
    const auto remoteIt = _remote.constFind(path);
    const auto recordIt = _journal.constFind(path);
    const bool hasLocal = localIt != _local.cend();
    const bool hasRemote = remoteIt != _remote.cend();
    const SyncJournalFileRecord &rec = recordIt != _journal.cend() ? *recordIt : noRecord;
    const PathSides s{hasLocal ? *localIt : noLocal, hasRemote ? *remoteIt : noRemote, rec, hasLocal, hasRemote,
        recordIt != _journal.cend() && (_virtualFiles || hasLocal || !rec.isVirtualFile())};

    if (!_keepUnchangedFiles && s.isUnchangedFile() && !refusal(path)
        && !DiscoveryPhase::isInList(_skippedFolders, path))
        return {};

    auto item = SyncFileItemPtr::create();
    item->_file = path;
    item->_instruction = InstructionNone;
    const bool isDir = hasLocal ? s.local.isDirectory : hasRemote ? s.remote.isDirectory : rec.isDirectory();
    item->_type = isDir ? ItemTypeDirectory : ItemTypeFile;
    // The placeholder state of the local side: a placeholder stays one, one to hydrate or to dehydrate
    // says so; the engine decides for new remote files.
    if (hasLocal && !isDir)
        item->_type = s.local.type;

    QString refusedAt;
    bool localRefusal = false;
    if (const QString *reason = refusal(path, &refusedAt, &localRefusal)) {
        decideRefused(*item, *reason, refusedAt == path, localRefusal);
        return item;
    }
    if (DiscoveryPhase::isInList(_skippedFolders, path)) {
        decideInSkippedFolder(s, *item);
        return item;
    }
    if (hasLocal && hasRemote && s.local.isDirectory != s.remote.isDirectory) {
        decideTypeClash(s, *item);
        return item;
    }
    if (hasLocal && s.local.isVirtual()) {
        decideLocalPlaceholder(s, *item);
        return item;
    }
    if (item->_type == ItemTypeVirtualFileDehydration && !(s.hasRecord && hasRemote && !localChanged(s.local, rec))) {
        // Only a file that is in step can become a placeholder; anything else syncs as a file first.
        item->_type = ItemTypeFile;
    }
    if (s.hasRecord)
        decideWithRecord(s, *item, isDir);
    else
        decideWithoutRecord(s, *item, isDir);
    return item;
}

void Reconciler::fixDirectories(QVector<SyncFileItemPtr> *items)
{
    // A removed folder that still has something to keep below it becomes a folder to create; removes
    // below a folder removed on the server as a whole are dropped (the folder's removal covers them).
    // Items are sorted so that everything below a folder follows it without a gap: one pass with a
    // stack of the open folders finds what each folder keeps, a second drops the covered items.
    auto keeps = [](const SyncFileItem &item) {
        return item._instruction == InstructionNew || item._instruction == InstructionSync
            || item._instruction == InstructionConflict || item._instruction == InstructionTypeChange
            || item._instruction == InstructionIgnore;
    };
    auto isRemovedFolder = [](const SyncFileItem &item) {
        return item.isDirectory() && item._instruction == InstructionRemove && item._direction != SyncFileItem::None;
    };
    struct Open {
        int index;
        bool keep;
    };
    QVector<Open> stack;
    auto close = [&] {
        const Open open = stack.takeLast();
        SyncFileItem &dir = *items->at(open.index);
        if (open.keep && isRemovedFolder(dir)) {
            dir._instruction = InstructionNew;
            dir._direction = dir._direction == SyncFileItem::Down ? SyncFileItem::Up : SyncFileItem::Down;
        }
        if (open.keep && !stack.isEmpty())
            stack.last().keep = true;
    };
    for (int i = 0; i < items->size(); ++i) {
        const SyncFileItem &item = *items->at(i);
        while (!stack.isEmpty() && !isBelow(item._file, items->at(stack.last().index)->_file))
            close();
        if (keeps(item) && !stack.isEmpty())
            stack.last().keep = true;
        if (item.isDirectory())
            stack.append({i, false});
    }
    while (!stack.isEmpty())
        close();

    QString coveredBy;
    int kept = 0;
    for (int i = 0; i < items->size(); ++i) {
        const SyncFileItemPtr item = items->at(i);
        if (!coveredBy.isNull() && isBelow(item->_file, coveredBy))
            continue;
        coveredBy = isRemovedFolder(*item) && item->_direction == SyncFileItem::Up ? item->_file : QString();
        (*items)[kept++] = item;
    }
    items->resize(kept);
}

QVector<SyncFileItemPtr> Reconciler::reconcile()
{
    QVector<SyncFileItemPtr> renames;
    detectLocalRenames(&renames);
    detectRemoteRenames(&renames);
    // A folder whose absence only a move excuses stays, refused, where no move took it.
    for (auto it = _movedOnly.cbegin(); it != _movedOnly.cend(); ++it) {
        const bool moved = std::any_of(renames.cbegin(), renames.cend(), [&](const SyncFileItemPtr &item) {
            return (item->_file == it.key() || isBelow(it.key(), item->_file))
                && item->_direction == SyncFileItem::Down;
        });
        if (!moved)
            _invalid.insert(it.key(), it.value());
    }

    // The three trees are sorted alike: one merge yields every path once, without hashing them.
    QStringList paths;
    paths.reserve(qMax(_local.size(), qMax(_remote.size(), _journal.size())) + _invalid.size());
    auto l = _local.cbegin();
    auto r = _remote.cbegin();
    auto j = _journal.cbegin();
    while (l != _local.cend() || r != _remote.cend() || j != _journal.cend()) {
        const QString *next = nullptr;
        for (const QString *candidate : {l != _local.cend() ? &l.key() : nullptr,
                 r != _remote.cend() ? &r.key() : nullptr, j != _journal.cend() ? &j.key() : nullptr}) {
            if (candidate && (!next || *candidate < *next))
                next = candidate;
        }
        const QString path = *next;
        if (l != _local.cend() && l.key() == path)
            ++l;
        if (r != _remote.cend() && r.key() == path)
            ++r;
        if (j != _journal.cend() && j.key() == path)
            ++j;
        if (!path.isEmpty())
            paths.append(path);
    }
    bool extra = false;
    for (auto it = _invalid.cbegin(); it != _invalid.cend(); ++it) {
        paths.append(it.key());
        extra = true;
    }
    // '/' sorts first, so everything below a folder follows it without a gap ("a", "a/b", "a b").
    std::sort(paths.begin(), paths.end(), [](const QString &a, const QString &b) {
        const int n = qMin(a.size(), b.size());
        for (int i = 0; i < n; ++i) {
            const QChar ca = a.at(i) == QLatin1Char('/') ? QChar(1) : a.at(i);
            const QChar cb = b.at(i) == QLatin1Char('/') ? QChar(1) : b.at(i);
            if (ca != cb)
                return ca < cb;
        }
        return a.size() < b.size();
    });
    if (extra)
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

    QVector<SyncFileItemPtr> items;
    items.reserve(paths.size());
    for (const QString &path : std::as_const(paths)) {
        if (SyncFileItemPtr item = decide(path))
            items.append(std::move(item));
    }
    fixDirectories(&items);

    QVector<SyncFileItemPtr> result = renames;
    result += items;
    // What the user is told about: the name the item has after the run.
    for (const auto &item : std::as_const(result))
        item->_shownFile = item->destination();
    return result;
}

} // namespace Kiv
