#include "engine/discoveryphase.h"

#include "encryption/e2eeapi.h"
#include "encryption/e2eetruststore.h"
#include "engine/syncfileitem.h"
#include "engine/temporaryfilename.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "network/accessmanager.h"
#include "network/curltransport.h"
#include "network/etag.h"
#include "network/lscoljob.h"
#include "network/lscolxmlparser.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcDiscovery, "corvane.sync.discovery", QtInfoMsg)

namespace Kiv {

struct DiscoveryPhase::LocalWalkResult {
    QList<QPair<QString, LocalInfo>> entries;
    QString error;
};

namespace {

bool statPath(const QString &absolute, LocalInfo *info, bool *isSymLink)
{
    struct stat st;
    if (::lstat(QFile::encodeName(absolute).constData(), &st) != 0)
        return false;
    *isSymLink = S_ISLNK(st.st_mode);
    info->isDirectory = S_ISDIR(st.st_mode);
    info->size = info->isDirectory ? 0 : qint64(st.st_size);
    info->modtime = qint64(st.st_mtim.tv_sec);
    info->inode = quint64(st.st_ino);
    return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

// Runs on the worker thread: touches nothing but its arguments.
void walkLocal(const QString &root, const QStringList &starts, DiscoveryPhase::LocalWalkResult *out);

bool isBelowOrEqual(const QString &path, const QString &folder)
{
    return folder.isEmpty() || path == folder
        || (path.startsWith(folder) && path.at(folder.size()) == QLatin1Char('/'));
}

/// Whether path is one of starts (when that counts) or below one: one look-up per folder above it,
/// however many starts there are.
bool insideStarts(const QSet<QStringView> &starts, QStringView path, bool orEqual = true)
{
    if (orEqual && starts.contains(path))
        return true;
    for (qsizetype slash = path.lastIndexOf(QLatin1Char('/')); slash > 0;
         slash = path.left(slash).lastIndexOf(QLatin1Char('/'))) {
        if (starts.contains(path.left(slash)))
            return true;
    }
    return false;
}

QSet<QStringView> startSet(const QStringList &starts)
{
    QSet<QStringView> set;
    set.reserve(starts.size());
    for (const QString &start : starts)
        set.insert(start);
    return set;
}

int s_maximumDepth = 256;

/// A refused name shown as one harmless segment: separators, NUL and dot names percent-encoded. A
/// backslash stays, so a local file of that name is recognised and left alone.
QString safeSegment(const QString &name)
{
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QString(name).replace(QLatin1Char('.'), QLatin1String("%2E"));
    QString safe = name;
    safe.replace(QLatin1Char('/'), QLatin1String("%2F"));
    safe.replace(QChar(0), QLatin1String("%00"));
    return safe.isEmpty() ? QStringLiteral("%20") : safe;
}

/// A listing entry's properties read straight into what discovery keeps of it: the same values as
/// SyncFileItem::fromProperties, without making an item per entry.
RemoteInfo remoteInfoFrom(const DavListing &listing, const DavListing::Entry &entry)
{
    // One pass over the entry's properties, each found by its length first; of a property answered
    // twice the last counts, as DavListing::property has it.
    const QByteArrayView *resourceType = nullptr, *lastModified = nullptr, *size = nullptr, *contentLength = nullptr,
                         *etag = nullptr, *id = nullptr, *fileId = nullptr, *permissions = nullptr,
                         *mountRoot = nullptr, *checksums = nullptr, *encrypted = nullptr;
    // The literal's length is known when compiling: no scan of it for every property.
    const auto is = [](QByteArrayView name, const auto &wanted) {
        constexpr qsizetype size = qsizetype(sizeof(wanted) - 1);
        return name.size() == size && std::memcmp(name.data(), wanted, size_t(size)) == 0;
    };
    const auto end = listing.propertyList().cbegin() + entry.firstProperty + entry.propertyCount;
    for (auto property = listing.propertyList().cbegin() + entry.firstProperty; property != end; ++property) {
        const QByteArrayView name = property->name;
        const QByteArrayView *value = &property->value;
        if (is(name, "resourcetype"))
            resourceType = value;
        else if (is(name, "getlastmodified"))
            lastModified = value;
        else if (is(name, "size"))
            size = value;
        else if (is(name, "getcontentlength"))
            contentLength = value;
        else if (is(name, "getetag"))
            etag = value;
        else if (is(name, "id"))
            id = value;
        else if (is(name, "fileid"))
            fileId = value;
        else if (is(name, "permissions"))
            permissions = value;
        else if (is(name, "is-mount-root"))
            mountRoot = value;
        else if (is(name, "checksums"))
            checksums = value;
        else if (is(name, "is-encrypted"))
            encrypted = value;
    }
    const auto text = [](const QByteArrayView *value) { return value ? *value : QByteArrayView(); };
    RemoteInfo info;
    info.isDirectory = text(resourceType).contains("collection");
    info.modtime = SyncFileItem::parseHttpDateUtf8(text(lastModified));
    info.size = info.isDirectory ? 0 : text(size ? size : contentLength).trimmed().toLongLong();
    info.etag = cleanEtagView(text(etag)).toByteArray();
    info.fileId = text(id ? id : fileId).toByteArray();
    if (permissions) {
        // The only other property the permissions read.
        QVariantMap other;
        if (mountRoot)
            other.insert(QStringLiteral("is-mount-root"), QString::fromUtf8(*mountRoot));
        info.remotePerm = RemotePermissions::fromServerString(QString::fromUtf8(*permissions),
            RemotePermissions::UseMountRootProperty, other);
    }
    if (checksums)
        info.checksumHeader = SyncFileItem::firstChecksum(QString::fromUtf8(*checksums));
    info.isE2eEncrypted = text(encrypted) == QByteArrayView("1");
    return info;
}

} // namespace

DiscoveryPhase::DiscoveryPhase(const AccountPtr &account, const QString &localPath, const QString &remotePath,
    SyncJournalDb *journal, ExcludedFiles *excludes, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _localPath(localPath)
    , _remotePath(remotePath)
    , _journal(journal)
    , _excludes(excludes)
{
    _localReadPool.setMaxThreadCount(2);
}

DiscoveryPhase::~DiscoveryPhase()
{
    abort();
}

void DiscoveryPhase::setLocalDiscovery(LocalDiscoveryStyle style, const std::set<QString> &paths)
{
    _localStyle = style;
    _localPaths = paths;
}

bool DiscoveryPhase::isValidRelativePath(const QString &path)
{
    if (path.isEmpty() || path.contains(QChar(0)))
        return false;
    for (const QStringView segment : QStringView(path).split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    return true;
}

bool DiscoveryPhase::isValidEntryName(QStringView name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

int DiscoveryPhase::maximumDepth()
{
    return s_maximumDepth;
}

void DiscoveryPhase::setMaximumDepth(int depth)
{
    s_maximumDepth = qMax(1, depth);
}

bool DiscoveryPhase::isInList(const QStringList &list, const QString &path)
{
    for (const QString &entry : list) {
        if (entry == QLatin1String("/"))
            return true;
        const QString folder = entry.endsWith(QLatin1Char('/')) ? entry.chopped(1) : entry;
        if (!folder.isEmpty() && isBelowOrEqual(path, folder))
            return true;
    }
    return false;
}

void DiscoveryPhase::start()
{
    _recordsStamp = _journal->changeStamp();
    const QStringList starts = localStarts();
    _walkedWhole = starts.size() == 1 && starts.first().isEmpty();
    if (_walkedWhole) {
        // Each folder is walked when its listing arrives, so what is in step leaves memory folder by folder.
        _localDone = true;
        _localFoldersToWalk.insert(QString(), QFile::encodeName(_localPath));
    } else {
        startLocalWalk(starts);
    }
    if (AccessManager::engineTransfersEnabled())
        _listingLane = std::make_shared<CurlLane>(_parallelListings);
    _foldersToList.append(QString());
    listNextFolders();
    planEarlyListings();
    listNextFolders();
    // Read while the first listing is under way: what they give is asked once listings are in.
    if (_account) {
        const E2eeTrustStore trust(_account->id());
        _knownEncryptedIds = trust.folderIds();
        _pinnedEncryptedPaths = trust.folderPaths(_localPath);
    }
    _journal->getTopE2eFolderRecords([this](const SyncJournalFileRecord &rec) {
        _journalEncryptedFolders.insert(rec.path(), E2eeApi::numericFileId(rec._fileId));
        _knownEncryptedIds.insert(E2eeApi::numericFileId(rec._fileId));
    });
    _knownEncryptedIds.remove(QByteArray());
    _started = true;
    maybeFinish();
}

void DiscoveryPhase::abort()
{
    _aborted = true;
    for (const auto &job : std::as_const(_jobs)) {
        if (job && job->reply())
            job->reply()->abort();
    }
    _jobs.clear();
}

namespace {
/// The items of one local folder (its encoded absolute path, ending in "/"), unsorted; one
/// descriptor-relative lstat per item, symbolic links and special files left out.
std::vector<DiscoveryPhase::LocalItem> readLocalFolder(const QByteArray &absolute)
{
    std::vector<DiscoveryPhase::LocalItem> items;
    const int fd = ::open(absolute.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return items;
    // The entries are read in blocks on the stack: a directory stream would take a heap block per folder.
    alignas(dirent64) char block[16384];
    for (;;) {
        const ssize_t read = ::getdents64(fd, block, sizeof block);
        if (read <= 0)
            break;
        // About one item per 32 bytes of entries (short names): the items are not moved item by item.
        const size_t wanted = items.size() + size_t(read) / 32;
        if (wanted > items.capacity())
            items.reserve(qMax(wanted, 2 * items.capacity()));
        for (ssize_t at = 0; at < read;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(block + at);
            at += entry->d_reclen;
            const char *name = entry->d_name;
            // An entry without an inode is a removed one, as the directory stream has it.
            if (entry->d_ino == 0 || (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))))
                continue;
            struct stat st;
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
                continue;
            DiscoveryPhase::LocalItem &item = items.emplace_back();
            // An ASCII name reads the same in every local encoding: widened without a decoder.
            const QByteArrayView bytes(name, qsizetype(std::strlen(name)));
            item.name = QtPrivate::isAscii(QLatin1StringView(bytes.data(), bytes.size())) ? QString::fromLatin1(bytes)
                                                                                          : QFile::decodeName(name);
            item.info.isDirectory = S_ISDIR(st.st_mode);
            item.info.size = item.info.isDirectory ? 0 : qint64(st.st_size);
            item.info.modtime = qint64(st.st_mtim.tv_sec);
            item.info.inode = quint64(st.st_ino);
            if (item.info.isDirectory)
                item.absolute = absolute + name + '/';
        }
    }
    ::close(fd);
    return items;
}

/// Items in name order: the order is found on indices, so each item moves once.
std::vector<DiscoveryPhase::LocalItem> sortedByName(std::vector<DiscoveryPhase::LocalItem> items)
{
    std::vector<quint32> order(items.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = quint32(i);
    std::sort(order.begin(), order.end(), [&items](quint32 a, quint32 b) { return items[a].name < items[b].name; });
    std::vector<DiscoveryPhase::LocalItem> sorted;
    sorted.reserve(items.size());
    for (const quint32 i : order)
        sorted.push_back(std::move(items[i]));
    return sorted;
}

void walkLocal(const QString &root, const QStringList &starts, DiscoveryPhase::LocalWalkResult *out)
{
    // Folders still to read: the encoded absolute path with a trailing "/", and the relative one.
    std::vector<std::pair<QByteArray, QString>> folders;
    for (const QString &start : starts) {
        LocalInfo info;
        bool symLink = false;
        if (!start.isEmpty()) {
            if (!statPath(root + start, &info, &symLink) || symLink)
                continue;
            out->entries.append({start, info});
            if (!info.isDirectory)
                continue;
        }
        const QString relative = start.isEmpty() ? QString() : start + QLatin1Char('/');
        folders.emplace_back(QFile::encodeName(root + relative), relative);
    }
    while (!folders.empty()) {
        const auto [absolute, relative] = std::move(folders.back());
        folders.pop_back();
        for (DiscoveryPhase::LocalItem &item : readLocalFolder(absolute)) {
            const QString path = relative + item.name;
            out->entries.append({path, item.info});
            if (item.info.isDirectory)
                folders.emplace_back(std::move(item.absolute), path + QLatin1Char('/'));
        }
    }
}
} // namespace

QStringList DiscoveryPhase::localStarts() const
{
    QStringList starts;
    if (_localStyle == FilesystemOnly) {
        starts.append(QString());
    } else {
        for (const QString &path : _localPaths) {
            QString clean = path;
            while (clean.startsWith(QLatin1Char('/')))
                clean.remove(0, 1);
            while (clean.endsWith(QLatin1Char('/')))
                clean.chop(1);
            if (clean.isEmpty())
                return QStringList{QString()};
            starts.append(clean);
        }
        // A start below another, or given twice, is walked once with it.
        const QSet<QStringView> all = startSet(starts);
        QSet<QStringView> taken;
        QStringList outermost;
        for (const QString &start : std::as_const(starts)) {
            if (!insideStarts(all, start, false) && !taken.contains(start)) {
                taken.insert(start);
                outermost.append(start);
            }
        }
        starts = std::move(outermost);
    }
    return starts;
}

void DiscoveryPhase::startLocalWalk(const QStringList &starts)
{
    auto result = QSharedPointer<LocalWalkResult>::create();
    const QString root = _localPath;
    QThread *thread = QThread::create([root, starts, result] { walkLocal(root, starts, result.data()); });
    connect(thread, &QThread::finished, this, [this, thread, result, starts] {
        thread->deleteLater();
        const QSet<QStringView> startsSet = startSet(starts);
        // Everything outside the given paths is taken as the journal last saw it.
        _journal->getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
            const QString path = rec.path();
            if (!isValidRelativePath(path) || insideStarts(startsSet, path))
                return; // never stands for a local file, or walked
            LocalInfo info;
            info.isDirectory = rec.isDirectory();
            info.size = rec._fileSize;
            info.modtime = rec._modtime;
            info.inode = rec._inode;
            if (rec._type == ItemTypeVirtualFile || rec._type == ItemTypeVirtualFileDownload)
                info.type = ItemTypeVirtualFile;
            _localTree.insert(path, info);
        });
        // Conflict copies are in no journal record: those outside the walk are known by their
        // conflict records.
        const QByteArrayList conflictRecords = _excludes && _excludes->excludeConflictFiles()
            ? _journal->conflictRecordPaths()
            : QByteArrayList();
        for (const QByteArray &record : conflictRecords) {
            const QString path = QString::fromUtf8(record);
            if (!isValidRelativePath(path) || insideStarts(startsSet, path))
                continue;
            QFileInfo copy(_localPath + path);
            if (copy.isFile() && !copy.isSymLink())
                _conflictFiles.append(path);
        }
        localWalkDone(result);
    });
    thread->start();
}

void DiscoveryPhase::localWalkDone(const QSharedPointer<LocalWalkResult> &result)
{
    // Excludes are applied here, on the GUI thread, because the exclude list is shared with the folder.
    std::sort(result->entries.begin(), result->entries.end(),
        [](const auto &a, const auto &b) { return a.first < b.first; });
    QSet<QString> excludedDirs;
    for (const auto &[path, info] : std::as_const(result->entries)) {
        bool below = false;
        for (qsizetype slash = excludedDirs.isEmpty() ? -1 : path.lastIndexOf(QLatin1Char('/')); slash > 0;
             slash = path.lastIndexOf(QLatin1Char('/'), slash - 1)) {
            if (excludedDirs.contains(path.left(slash))) {
                below = true;
                break;
            }
        }
        if (!below && !takeLocalItem(path, info, std::nullopt) && info.isDirectory)
            excludedDirs.insert(path);
    }
    emit folderDiscovered(true, QString());
    _localDone = true;
    for (auto &waiting : _awaitingLocalWalk)
        settleFiles(waiting.folder, std::move(waiting.files), waiting.mayBeInStep);
    _awaitingLocalWalk.clear();
    maybeFinish();
}

bool DiscoveryPhase::takeLocalItem(QString path, LocalInfo info, std::optional<ExcludedFiles::Type> verdict,
    std::vector<std::pair<QString, LocalInfo>> *heldFiles)
{
    if (!info.isDirectory && !FileSystem::filePathLockFilePatternMatch(path).isEmpty())
        _lockFiles.append(path);
    const auto excluded = !_excludes ? ExcludedFiles::NotExcluded
        : verdict                    ? *verdict
                                     : _excludes->excludeType(path, info.isDirectory, _ignoreHiddenFiles);
    if (excluded != ExcludedFiles::NotExcluded) {
        if (info.isDirectory)
            return false;
        if (excluded == ExcludedFiles::ConflictFile)
            _conflictFiles.append(path);
        else if (TemporaryFileName::matches(path))
            _temporaryFiles.append(path);
        return false;
    }
    if (_vfs && _vfs->mode() != Vfs::Off && !info.isDirectory) {
        VfsDiscoveryEntry entry;
        entry._path = path.toUtf8();
        entry._size = info.size;
        entry._modtime = info.modtime;
        if (_vfs->statTypeVirtualFile(&entry, nullptr)) {
            info.type = entry._type;
            const QString suffix = _vfs->fileSuffix();
            if (!suffix.isEmpty() && path.endsWith(suffix)) {
                path.chop(suffix.size());
                // A hydrated file beside a stale placeholder of the same name (walked before it): the file counts.
                if (path.isEmpty() || _localTree.contains(path))
                    return false;
            }
        }
    }
    const QStringView name = QStringView(path).mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (!isValidEntryName(name)) {
        _invalidLocalNames.insert(path,
            tr("The name \"%1\" is not allowed on the server: a name cannot contain \"\\\".").arg(name.toString()));
    }
    if (heldFiles && !info.isDirectory && info.type == ItemTypeFile) {
        heldFiles->emplace_back(std::move(path), info);
        return false;
    }
    _localTree.insert(path, info);
    return info.isDirectory;
}

bool DiscoveryPhase::holdsFiles() const
{
    return !_vfs || _vfs->mode() == Vfs::Off;
}

namespace {
/// Marks the plain files of items (sorted by name, directly in folder) whose journal record has their inode,
/// size and modification time. Runs on a worker: the journal is shared, behind its own lock.
void matchJournal(SyncJournalDb *journal, const QByteArray &folder, std::vector<DiscoveryPhase::LocalItem> *items)
{
    const qsizetype nameStart = folder.isEmpty() ? 0 : folder.size() + 1;
    QByteArray tags;
    auto next = items->begin();
    journal->readFileStatesInPath(folder, [&](const SyncJournalDb::FileState &rec) {
        if (rec.path.size() <= nameStart
            || (nameStart > 0 && (!rec.path.startsWith(folder) || rec.path.at(folder.size()) != '/')))
            return;
        // An ASCII name is compared as the journal holds it, without making a string of it; in ASCII the
        // order is the one the items are sorted in.
        const QByteArrayView nameBytes = rec.path.sliced(nameStart);
        const QLatin1StringView ascii(nameBytes.data(), nameBytes.size());
        const bool isAscii = QtPrivate::isAscii(ascii);
        const QString decoded = isAscii ? QString() : QString::fromUtf8(nameBytes);
        const auto compare = [&](const QString &itemName) {
            return isAscii ? QtPrivate::compareStrings(itemName, ascii) : QtPrivate::compareStrings(itemName, decoded);
        };
        // The records mostly come in name order: the item after the last one found is tried first.
        auto it = next;
        if (it == items->end() || compare(it->name) != 0) {
            it = std::lower_bound(items->begin(), items->end(), 0,
                [&](const DiscoveryPhase::LocalItem &item, int) { return compare(item.name) < 0; });
            if (it == items->end() || compare(it->name) != 0)
                return;
        }
        next = it + 1;
        const LocalInfo &local = it->info;
        if (local.isDirectory || local.size != rec.fileSize || local.modtime != rec.modtime || local.inode != rec.inode)
            return;
        it->journal.key = DiscoveryPhase::inStepKey(rec.path);
        it->journal.tagsAt = tags.size();
        it->journal.etagSize = rec.etag.size();
        it->journal.fileIdSize = rec.fileId.size();
        tags.append(rec.etag).append(rec.fileId);
    });
    // One block for the folder, not one per file.
    for (DiscoveryPhase::LocalItem &item : *items) {
        if (item.journal.key != 0)
            item.journal.tags = tags;
    }
}
} // namespace

QFuture<std::vector<DiscoveryPhase::LocalItem>> DiscoveryPhase::readLocalFolderAhead(const QString &folder,
    const QByteArray &absolute, bool withJournal)
{
    // The folder's scope is a copy of its patterns: the read touches nothing but its captures and the
    // journal, which has its own lock.
    auto scope = _excludes ? _excludes->folderScope(folder) : std::nullopt;
    const bool noExcludes = !_excludes;
    const QString below = folder.isEmpty() ? QString() : folder + QLatin1Char('/');
    SyncJournalDb *journal = withJournal ? _journal : nullptr;
    return QtConcurrent::run(&_localReadPool,
        [absolute, below, scope = std::move(scope), noExcludes, excludeHidden = _ignoreHiddenFiles, journal,
            journalFolder = folder.toUtf8()] {
            std::vector<LocalItem> items = sortedByName(readLocalFolder(absolute));
            for (LocalItem &item : items) {
                item.path = below + item.name;
                if (noExcludes)
                    item.excluded = ExcludedFiles::NotExcluded;
                else if (scope)
                    item.excluded = ExcludedFiles::excludeTypeIn(*scope, item.path, item.info.isDirectory,
                        excludeHidden);
            }
            if (journal)
                matchJournal(journal, journalFolder, &items);
            return items;
        });
}

void DiscoveryPhase::walkLocalFolder(const QString &folder, const QByteArray &absolute, const QSet<QString> &listed)
{
    // Sub-folders that are listed wait for their listing; the others are walked whole now, breadth first,
    // a few folders read ahead on the workers.
    struct Pending {
        QString path;
        QByteArray absolute;
        QFuture<std::vector<LocalItem>> items;
        bool reading = false;
    };
    std::deque<Pending> folders;
    const bool readAlready = _localReads.contains(folder);
    folders.push_back({folder, absolute, _localReads.take(folder), readAlready});
    constexpr size_t readAhead = 4;
    // Without placeholders a plain file's tree entry depends on no other item: the listed folder's own
    // files wait outside the tree until its listing's files are matched against them.
    const bool holdFiles = holdsFiles();
    _heldLocalFiles.clear();
    _heldJournal.clear();
    while (!folders.empty()) {
        for (size_t i = 0; i < folders.size() && i < readAhead; ++i) {
            if (!folders[i].reading) {
                folders[i].items = readLocalFolderAhead(folders[i].path, folders[i].absolute,
                    holdFiles && folders[i].path == folder);
                folders[i].reading = true;
            }
        }
        Pending current = std::move(folders.front());
        folders.pop_front();
        std::vector<LocalItem> items = current.items.takeResult();
        for (LocalItem &item : items) {
            const QString path = std::move(item.path);
            std::vector<std::pair<QString, LocalInfo>> *held = holdFiles && current.path == folder ? &_heldLocalFiles
                                                                                                   : nullptr;
            const size_t heldBefore = held ? held->size() : 0;
            const bool walk = takeLocalItem(path, item.info, item.excluded, held);
            if (held && held->size() > heldBefore)
                _heldJournal.push_back(std::move(item.journal));
            if (!walk)
                continue;
            if (current.path == folder && listed.contains(path))
                _localFoldersToWalk.insert(path, std::move(item.absolute));
            else
                folders.push_back({path, std::move(item.absolute), {}, false});
        }
    }
}

const QString &DiscoveryPhase::serverPrefix() const
{
    if (_serverPrefix.isEmpty()) {
        _serverPrefix = _account->davPath();
        if (_serverPrefix.endsWith(QLatin1Char('/')))
            _serverPrefix.chop(1);
        _serverPrefix += _remotePath;
        if (!_serverPrefix.endsWith(QLatin1Char('/')))
            _serverPrefix += QLatin1Char('/');
    }
    return _serverPrefix;
}

bool DiscoveryPhase::relativeFromServerPath(QStringView prefix, QStringView serverPath, QString *relative)
{
    // serverPath with a trailing "/" must begin with the prefix; what follows, without that "/", is relative.
    const QStringView path = serverPath;
    const bool slash = path.endsWith(QLatin1Char('/'));
    const QStringView bare = slash ? path.chopped(1) : path;
    if (bare.size() + 1 < prefix.size())
        return false;
    if (bare.size() + 1 == prefix.size()) {
        if (!prefix.startsWith(bare))
            return false;
        relative->clear();
        return true;
    }
    if (!bare.startsWith(prefix))
        return false;
    *relative = bare.mid(prefix.size()).toString();
    return true;
}

void DiscoveryPhase::refuseEntry(const QString &folder, const QString &name, const QString &reason)
{
    const QString path = (folder.isEmpty() ? QString() : folder + QLatin1Char('/')) + safeSegment(name);
    qCWarning(lcDiscovery) << "Refused a listing entry of" << folder << ":" << name << reason;
    _invalidEntries.insert(path, reason);
}

bool DiscoveryPhase::remoteExcluded(const QString &path, bool isDirectory) const
{
    return _excludes && _excludes->excludeType(path, isDirectory, _ignoreHiddenFiles) != ExcludedFiles::NotExcluded;
}

QList<QByteArray> DiscoveryPhase::listingProperties()
{
    return {"resourcetype", "getlastmodified", "getcontentlength", "getetag", Dav::serverProperty("size"),
        Dav::serverProperty("id"), Dav::serverProperty("fileid"), Dav::serverProperty("permissions"),
        Dav::serverProperty("checksums"), Dav::serverProperty("is-encrypted")};
}

void DiscoveryPhase::listNextFolders()
{
    // A listing holds its place on the wire only until its answer is in: the next request goes out while
    // that answer is parsed and settled, so the server is not idle meanwhile. The answers not yet
    // settled are bounded too; early listings have a bound of their own.
    while (!_aborted && _listingsOnWire < listingsOnWireLimit()) {
        if (!_foldersToList.isEmpty() && _listing.size() < listingsOnWireLimit() + _parallelListings) {
            const QString folder = _foldersToList.takeFirst();
            _listing.insert(folder);
            startListing(folder, nullptr);
        } else if (_foldersToList.isEmpty() && !_earlyToList.isEmpty() && _early.size() < maxEarlyListings) {
            const QString folder = _earlyToList.takeFirst();
            auto early = std::make_shared<EarlyListing>();
            _early.insert(folder, early);
            startListing(folder, early);
        } else {
            break;
        }
    }
}

void DiscoveryPhase::startListing(const QString &folder, const std::shared_ptr<EarlyListing> &early)
{
    auto *job = new LsColJob(_account, _remotePath + folder, this);
    job->setProperties(listingProperties());
    // The entries are read where the listing is parsed, on a worker; only their results come here.
    auto listed = std::make_shared<ListedFolder>();
    job->setParsedStep([listed, folder, prefix = serverPrefix()](
                           const DavListing &listing) { *listed = digestListing(listing, folder, prefix); });
    connect(job, &LsColJob::directoryListingParsed, this, [this, folder, listed, early](const DavListing &) {
        if (!early) {
            listingParsed(folder, std::move(*listed));
            return;
        }
        if (early->dropped)
            return;
        early->listed = std::move(*listed);
        early->parsed = true;
        deliverEarlyListing(folder, early);
    });
    connect(job, &LsColJob::finishedWithoutError, this, [this, folder, early] {
        if (!early) {
            listingDone(folder);
            return;
        }
        if (early->dropped)
            return;
        early->done = true;
        deliverEarlyListing(folder, early);
    });
    connect(job, &LsColJob::finishedWithError, this, [this, folder, job, early](QNetworkReply *reply) {
        if (early) {
            if (early->dropped)
                return;
            early->failed = true;
            deliverEarlyListing(folder, early);
            return;
        }
        int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        listingFailed(folder,
            tr("Server replied with an error while reading directory \"%1\": %2")
                .arg(folder.isEmpty() ? QStringLiteral("/") : folder,
                    status ? QString::number(status) + QLatin1Char(' ') + job->errorString() : job->errorString()));
    });
    job->setParseInBackground(true);
    job->setTransferLane(_listingLane);
    _jobs.append(job);
    if (early)
        early->job = job;
    job->start();
    ++_listingsOnWire;
    if (QNetworkReply *reply = job->reply(); reply && !reply->isFinished()) {
        connect(
            reply, &QNetworkReply::finished, this,
            [this] {
                --_listingsOnWire;
                listNextFolders();
            },
            Qt::SingleShotConnection);
    } else {
        --_listingsOnWire;
    }
    // The folder is read here while its listing is under way.
    const auto local = _localFoldersToWalk.constFind(folder);
    if (local != _localFoldersToWalk.cend() && !_localReads.contains(folder))
        _localReads.insert(folder, readLocalFolderAhead(folder, *local, holdsFiles()));
}

void DiscoveryPhase::planEarlyListings()
{
    // Without file ids every folder the root lists is listed: the journal's folders need not wait for
    // the root's listing. One with a file id may be left unlisted (its ETag unchanged), so none is
    // listed early then.
    QStringList folders;
    bool withIds = false;
    _journal->listFilesInPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
        if (!rec.isDirectory())
            return;
        withIds = withIds || !rec._fileId.isEmpty();
        const QString path = rec.path();
        _rootFolderRecords.insert(path, rec);
        if (rec.isE2eEncrypted() || !isValidRelativePath(path) || path.contains(QLatin1Char('/'))
            || isInList(_blackList, path) || remoteExcluded(path, true))
            return;
        folders.append(path);
    });
    if (!withIds)
        _earlyToList = folders;
}

bool DiscoveryPhase::adoptEarlyListing(const QString &folder, const QByteArray &etag)
{
    const std::shared_ptr<EarlyListing> early = _early.take(folder);
    if (!early)
        return false;
    early->adopted = true;
    early->expectedEtag = etag;
    _listing.insert(folder);
    // Handed on from the event loop: the root's listing is settled first, its local folder walked.
    QMetaObject::invokeMethod(
        this, [this, folder, early] { deliverEarlyListing(folder, early); }, Qt::QueuedConnection);
    return true;
}

void DiscoveryPhase::deliverEarlyListing(const QString &folder, const std::shared_ptr<EarlyListing> &early)
{
    if (!early->adopted || early->dropped || early->delivered || _aborted)
        return;
    if (!early->failed && !(early->parsed && early->done))
        return;
    early->delivered = true;
    // The folder as the root listed it: an empty or another ETag may mean another content.
    if (early->failed || !early->listed.sawOwn || early->expectedEtag.isEmpty()
        || early->listed.ownEtag != early->expectedEtag) {
        early->dropped = true;
        if (early->job && early->job->reply())
            early->job->reply()->abort();
        _foldersToList.append(folder);
        listNextFolders();
        return;
    }
    listingParsed(folder, std::move(early->listed));
    listingDone(folder);
}

DiscoveryPhase::ListedFolder DiscoveryPhase::digestListing(const DavListing &listing, const QString &folder,
    QStringView serverPrefix)
{
    ListedFolder listed;
    listed.entries.reserve(listing.entries().size());
    const QString below = folder.isEmpty() ? QString() : folder + QLatin1Char('/');
    for (const DavListing::Entry &entry : listing.entries()) {
        // Every entry must be the listed folder itself or one segment directly below it; anything else
        // would name a place elsewhere, also outside the sync folder.
        const QStringView name = entry.path.size() > 1 && entry.path.endsWith(QLatin1Char('/'))
            ? QStringView(entry.path).chopped(1)
            : QStringView(entry.path);
        QString rel;
        if (!relativeFromServerPath(serverPrefix, name, &rel) || (rel != folder && !rel.startsWith(below))) {
            listed.refused.push_back({name.toString(),
                tr("The server listed \"%1\" in the folder \"%2\", where it does not belong.")
                    .arg(name.toString().replace(QChar(0), QLatin1String("%00")),
                        folder.isEmpty() ? QStringLiteral("/") : folder)});
            continue;
        }
        if (rel == folder) {
            const QByteArrayView *etag = listing.property(entry, "getetag");
            listed.ownEtag = cleanEtag(etag ? etag->toByteArray() : QByteArray());
            listed.sawOwn = true;
            const QByteArrayView *id = listing.property(entry, "id");
            const QByteArrayView *fileId = id ? id : listing.property(entry, "fileid");
            listed.withFileIds = listed.withFileIds || (fileId && !fileId->isEmpty());
            continue;
        }
        const QStringView entryName = QStringView(rel).mid(below.size());
        if (!isValidEntryName(entryName)) {
            listed.refused.push_back({entryName.toString(),
                tr("The server sent the invalid name \"%1\": a name is one path segment, without \"/\", "
                   "\"\\\" or NUL, and not \".\" or \"..\".")
                    .arg(entryName.toString().replace(QChar(0), QLatin1String("%00")))});
            continue;
        }
        RemoteInfo info = remoteInfoFrom(listing, entry);
        listed.withFileIds = listed.withFileIds || !info.fileId.isEmpty();
        if (info.isDirectory) {
            const QByteArrayView *size = listing.property(entry, "size");
            listed.folderSizes.emplace_back(rel, size && !size->isEmpty() ? size->trimmed().toLongLong() : -1);
        }
        listed.entries.emplace_back(std::move(rel), std::move(info));
    }
    // In path order, as a map would give them; of entries listed twice the last counts. The order is found
    // on indices, so each entry moves once.
    auto &entries = listed.entries;
    std::vector<quint32> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = quint32(i);
    std::stable_sort(order.begin(), order.end(),
        [&entries](quint32 a, quint32 b) { return entries[a].first < entries[b].first; });
    std::remove_reference_t<decltype(entries)> sorted;
    sorted.reserve(entries.size());
    for (size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && entries[order[i + 1]].first == entries[order[i]].first)
            continue;
        sorted.push_back(std::move(entries[order[i]]));
    }
    entries = std::move(sorted);
    return listed;
}

void DiscoveryPhase::listingParsed(const QString &folder, ListedFolder listed)
{
    for (const auto &[name, reason] : listed.refused)
        refuseEntry(folder, name, reason);
    if (folder.isEmpty() && listed.sawOwn) {
        _rootEtagShowsChanges = !listed.ownEtag.isEmpty() && listed.withFileIds;
        _rootEtag = std::move(listed.ownEtag);
    }
    for (const auto &[path, size] : listed.folderSizes)
        _pendingSizes.insert(path, size);
    // A folder is listed once a run: its entries come sorted from the listing's worker. Moved in, not copied.
    _pendingEntries.emplace(folder, std::move(listed.entries));
}

void DiscoveryPhase::listingDone(const QString &folder)
{
    _listing.remove(folder);
    if (folder.isEmpty())
        _earlyToList.clear();
    if (_aborted)
        return;
    // In path order, each path once (digestListing).
    auto entries = _pendingEntries.take(folder);
    // Inside an encrypted folder names are random: the folder syncs as a whole, so neither the
    // selective sync lists nor the size limit apply to what lies below it.
    bool insideEncrypted = false;
    for (QString p = folder; !p.isEmpty() && !insideEncrypted; p = p.left(qMax(0, p.lastIndexOf(QLatin1Char('/')))))
        insideEncrypted = _encryptedFolders.contains(p);
    // The sub-folders' records are read together; one stays invalid when the journal cannot be read.
    QStringList folders;
    for (const auto &[path, info] : entries) {
        if (info.isDirectory && !remoteExcluded(path, true))
            folders.append(path);
    }
    // The root's were read at the start (planEarlyListings): unless the journal changed since, only
    // the folders it did not hold as folders then are read.
    const bool rootRead = folder.isEmpty() && !_rootFolderRecords.isEmpty() && _journal->changeStamp() == _recordsStamp;
    QList<SyncJournalFileRecord> records(folders.size());
    QStringList toRead;
    QList<qsizetype> readAt;
    for (qsizetype i = 0; i < folders.size(); ++i) {
        const auto known = rootRead ? _rootFolderRecords.constFind(folders.at(i)) : _rootFolderRecords.cend();
        if (known != _rootFolderRecords.cend()) {
            records[i] = *known;
        } else {
            toRead.append(folders.at(i));
            readAt.append(i);
        }
    }
    if (folder.isEmpty())
        _rootFolderRecords.clear();
    if (!toRead.isEmpty()) {
        QList<SyncJournalFileRecord> read;
        _journal->getFileRecords(toRead, &read);
        for (qsizetype i = 0; i < read.size(); ++i)
            records[readAt.at(i)] = std::move(read[i]);
    }
    qsizetype nextFolder = 0;
    std::vector<std::pair<QString, RemoteInfo>> files;
    QSet<QString> listed;
    for (size_t i = 0; i < entries.size(); ++i) {
        auto &[path, info] = entries[i];
        if (!info.isDirectory) {
            files.push_back(std::move(entries[i]));
            continue;
        }
        if (nextFolder == folders.size() || folders.at(nextFolder) != path)
            continue; // excluded
        const SyncJournalFileRecord &rec = records.at(nextFolder++);
        const bool recorded = rec.isValid();
        if (recorded)
            _recordsRead.insert(rec.path(), rec);
        if (info.isDirectory && !info.isE2eEncrypted && !insideEncrypted) {
            // The listing's flag alone never makes a folder clear that this device keeps encrypted.
            info.isKnownEncrypted = _knownEncryptedIds.contains(E2eeApi::numericFileId(info.fileId))
                || (recorded && rec.isDirectory() && rec.isE2eEncrypted())
                // A new journal: the trust store knows the path held an encrypted folder, while it is here.
                || (!recorded && _pinnedEncryptedPaths.contains(path)
                    && QFileInfo(QDir(_localPath).filePath(path)).isDir());
        }
        if (info.isDirectory && (info.isE2eEncrypted || info.isKnownEncrypted))
            _encryptedFolders.insert(path);
        if (info.isDirectory && !insideEncrypted && isInList(_blackList, path)) {
            _skippedFolders.append(path + QLatin1Char('/'));
            continue;
        }
        _remoteTree.insert(path, info);

        const qint64 size = _pendingSizes.take(path);
        if (!insideEncrypted && !rec.isValid() && _newBigFolderSizeLimit >= 0 && size > _newBigFolderSizeLimit
            && !isInList(_whiteList, path)) {
            _remoteTree.remove(path);
            _skippedFolders.append(path + QLatin1Char('/'));
            emit newBigFolder(path, false);
            continue;
        }
        if (!insideEncrypted && rec.isValid() && _notifyExistingFolders && _newBigFolderSizeLimit >= 0
            && size > _newBigFolderSizeLimit && !isInList(_whiteList, path) && !isInList(_grownFolders, path)) {
            // Still synced; the folder decides whether to stop.
            _grownFolders.append(path + QLatin1Char('/'));
            emit existingFolderNowBig(path);
        }
        // Only a server that sends file ids changes a folder's ETag when something below it changes.
        if (!insideEncrypted && rec.isValid() && rec.isDirectory() && !info.fileId.isEmpty() && !rec._etag.isEmpty()
            && rec._etag == info.etag) {
            _journal->getFilesBelowPath(path.toUtf8(), [&](const SyncJournalFileRecord &below) {
                const QString belowPath = below.path();
                if (belowPath == path)
                    return;
                RemoteInfo fromJournal;
                fromJournal.isDirectory = below.isDirectory();
                fromJournal.size = below._fileSize;
                fromJournal.modtime = below._modtime;
                fromJournal.etag = below._etag;
                fromJournal.fileId = below._fileId;
                fromJournal.remotePerm = below._remotePerm;
                fromJournal.checksumHeader = below._checksumHeader;
                fromJournal.isE2eEncrypted = below.isE2eEncrypted() && below.isDirectory();
                fromJournal.fromJournal = true;
                if (isValidRelativePath(belowPath))
                    _remoteTree.insert(belowPath, fromJournal);
                _recordsRead.insert(belowPath, below);
            });
            continue;
        }
        if (path.count(QLatin1Char('/')) + 1 > s_maximumDepth) {
            // A server that nests for ever must not keep the walk going for ever.
            listingFailed(path,
                tr("The folder \"%1\" on the server lies deeper than %2 levels.").arg(path).arg(s_maximumDepth));
            return;
        }
        listed.insert(path);
        if (folder.isEmpty() && adoptEarlyListing(path, info.etag))
            continue;
        _foldersToList.append(path);
        // The first sub-folders go on the wire now, not after the rest of a large folder is read.
        if (_listingsOnWire < listingsOnWireLimit())
            listNextFolders();
    }
    if (folder.isEmpty()) {
        // What the root did not list to be listed was listed early for nothing.
        for (const auto &early : std::as_const(_early)) {
            early->dropped = true;
            if (early->job && early->job->reply())
                early->job->reply()->abort();
        }
        _early.clear();
    }
    const auto local = _localFoldersToWalk.constFind(folder);
    if (local != _localFoldersToWalk.cend()) {
        const QByteArray absolute = *local;
        _localFoldersToWalk.erase(local);
        walkLocalFolder(folder, absolute, listed);
        // Sub-folders listed before the walk knew them are read now, while their listing is under way.
        for (const QString &onWire : std::as_const(_listing)) {
            const auto sub = _localFoldersToWalk.constFind(onWire);
            if (sub != _localFoldersToWalk.cend() && !_localReads.contains(onWire))
                _localReads.insert(onWire, readLocalFolderAhead(onWire, *sub, holdsFiles()));
        }
    }
    if (_localDone)
        settleFiles(folder, std::move(files), !insideEncrypted);
    else
        _awaitingLocalWalk.push_back({folder, std::move(files), !insideEncrypted});
    emit folderDiscovered(false, folder);
    listNextFolders();
    maybeFinish();
}

void DiscoveryPhase::settleFiles(const QString &folder, std::vector<std::pair<QString, RemoteInfo>> files,
    bool mayBeInStep)
{
    // Files in step on all three sides are settled here: they go into neither tree, and their journal
    // records are left out of the run by key.
    // Unshared, so the local items found stay valid while some of them are erased.
    _localTree.detach();
    std::vector<std::pair<QString, LocalInfo>> held = std::move(_heldLocalFiles);
    _heldLocalFiles.clear();
    const std::vector<LocalItem::JournalMatch> heldJournal = std::move(_heldJournal);
    _heldJournal.clear();
    const std::vector<InStepFile> inStep = mayBeInStep ? findInStepFiles(folder, files, held, heldJournal)
                                                       : std::vector<InStepFile>();
    if (!held.empty()) {
        // What is in step stays out of the tree; the rest of the folder's files go in now, before
        // passedExcludes asks for them. Both lists are in path order.
        std::vector<bool> settled(held.size());
        for (const InStepFile &file : inStep) {
            if (file.key != 0)
                settled[size_t(file.held)] = true;
        }
        auto hint = _localTree.lowerBound(held.front().first);
        for (size_t i = 0; i < held.size(); ++i) {
            if (!settled[i])
                hint = std::next(_localTree.insert(hint, held[i].first, held[i].second));
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const QString &path = files[i].first;
        if (!inStep.empty() && inStep[i].key != 0) {
            if (inStep[i].held < 0)
                _localTree.erase(inStep[i].local);
            _inStepFiles.insert(inStep[i].key);
            continue;
        }
        if (!passedExcludes(path) && remoteExcluded(path, false))
            continue;
        _remoteTree.insert(path, files[i].second);
    }
}

size_t DiscoveryPhase::inStepKey(QByteArrayView journalPath)
{
    // Never 0, which stands for "not in step".
    return qHash(journalPath, size_t(0)) | 1;
}

bool DiscoveryPhase::recordsNotInStep(QMap<QString, SyncJournalFileRecord> *records) const
{
    // Unchanged since discovery began, the journal holds the files in step and the records read, and
    // nothing else, when its count is theirs and no record read is among the files in step.
    if (_journal->changeStamp() != _recordsStamp
        || _journal->fileRecordCount() != _inStepFiles.size() + _recordsRead.size())
        return false;
    for (auto it = _recordsRead.keyBegin(); it != _recordsRead.keyEnd(); ++it) {
        if (_inStepFiles.contains(inStepKey(it->toUtf8())))
            return false;
    }
    *records = _recordsRead;
    return true;
}

bool DiscoveryPhase::passedExcludes(const QString &path) const
{
    // A walked local file of that name (not a placeholder, whose name is another) passed the same test.
    if (!_walkedWhole)
        return false;
    const auto local = _localTree.constFind(path);
    return local != _localTree.cend() && !local->isDirectory && local->type == ItemTypeFile;
}

bool DiscoveryPhase::refused(const QString &path) const
{
    if (_invalidEntries.isEmpty() && _invalidLocalNames.isEmpty())
        return false;
    for (qsizetype end = path.size(); end > 0; end = path.lastIndexOf(QLatin1Char('/'), end - 1)) {
        const QString at = path.left(end);
        if (_invalidEntries.contains(at) || _invalidLocalNames.contains(at))
            return true;
    }
    return false;
}

std::vector<DiscoveryPhase::InStepFile> DiscoveryPhase::findInStepFiles(const QString &folder,
    const std::vector<std::pair<QString, RemoteInfo>> &entries, const std::vector<std::pair<QString, LocalInfo>> &held,
    const std::vector<LocalItem::JournalMatch> &heldJournal) const
{
    // The same test as the reconciler's for a file with nothing to do.
    std::vector<InStepFile> found(entries.size());
    if (!held.empty() && heldJournal.size() == held.size()) {
        // The read of the folder matched its held files to the journal already: the listing's side is left.
        bool any = false;
        for (size_t e = 0, h = 0; e < entries.size() && h < held.size();) {
            const int order = QtPrivate::compareStrings(entries[e].first, held[h].first);
            if (order == 0 && !entries[e].second.isDirectory && heldJournal[h].key != 0) {
                const LocalItem::JournalMatch &journal = heldJournal[h];
                const RemoteInfo &remote = entries[e].second;
                if (QByteArrayView(remote.etag) == journal.etag() && QByteArrayView(remote.fileId) == journal.fileId()
                    && !refused(entries[e].first) && (_walkedWhole || !remoteExcluded(entries[e].first, false))) {
                    found[e].key = journal.key;
                    found[e].held = qsizetype(h);
                    any = true;
                }
            }
            if (order <= 0)
                ++e;
            if (order >= 0)
                ++h;
        }
        return any ? found : std::vector<InStepFile>();
    }
    QHash<QString, size_t> files;
    files.reserve(qsizetype(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].second.isDirectory)
            files.insert(entries[i].first, i);
    }
    if (files.isEmpty())
        return {};
    // Held local files are matched to the listing's by one walk through both, each in path order.
    for (size_t e = 0, h = 0; e < entries.size() && h < held.size();) {
        const int order = QtPrivate::compareStrings(entries[e].first, held[h].first);
        if (order == 0)
            found[e].held = qsizetype(h);
        if (order <= 0)
            ++e;
        if (order >= 0)
            ++h;
    }
    bool any = false;
    _journal->readFileStatesInPath(folder.toUtf8(), [&](const SyncJournalDb::FileState &rec) {
        const QString path = QString::fromUtf8(rec.path);
        const auto entry = files.constFind(path);
        if (entry == files.cend())
            return;
        InStepFile &file = found[*entry];
        LocalTree::const_iterator localIt;
        if (held.empty()) {
            localIt = _localTree.constFind(path);
            if (localIt == _localTree.cend())
                return;
        } else if (file.held < 0) {
            return;
        }
        const LocalInfo &local = held.empty() ? *localIt : held[size_t(file.held)].second;
        const RemoteInfo &remote = entries[*entry].second;
        // A walked plain file passed the excludes already (passedExcludes).
        if (local.type != ItemTypeFile || local.isDirectory || local.size != rec.fileSize
            || local.modtime != rec.modtime || local.inode != rec.inode || QByteArrayView(remote.etag) != rec.etag
            || QByteArrayView(remote.fileId) != rec.fileId || refused(path)
            || (!_walkedWhole && remoteExcluded(path, false)))
            return;
        file.key = inStepKey(rec.path);
        file.local = localIt;
        any = true;
    });
    if (!any)
        return {};
    return found;
}

void DiscoveryPhase::listingFailed(const QString &folder, const QString &message)
{
    _listing.remove(folder);
    if (_aborted)
        return;
    qCWarning(lcDiscovery) << "Listing failed" << folder << message;
    if (_errorString.isEmpty())
        _errorString = message;
    // Without a complete remote tree nothing may be decided: a missing folder would look deleted.
    abort();
    _aborted = false;
    _foldersToList.clear();
    maybeFinish();
}

void DiscoveryPhase::maybeFinish()
{
    if (!_started || _finished || _aborted || !_localDone || !_listing.isEmpty() || !_foldersToList.isEmpty())
        return;
    refuseAbsentEncryptedFolders();
    _finished = true;
    if (_walkedWhole)
        emit folderDiscovered(true, QString());
    emit finished();
}

void DiscoveryPhase::refuseAbsentEncryptedFolders()
{
    // Nothing signed says that a top-level encrypted folder went: a listing that lacks it, or lists a
    // file in its place, is no removal. Until the user removes the local folder nothing below it is
    // removed here, nor uploaded there, where it would be readable. Where the journal has no record
    // of a path (a new journal), the trust store's pin says it held an encrypted folder.
    QMap<QString, QByteArray> known = _journalEncryptedFolders;
    for (auto it = _pinnedEncryptedPaths.cbegin(); it != _pinnedEncryptedPaths.cend(); ++it) {
        SyncJournalFileRecord rec;
        if (!known.contains(it.key()) && (!_journal->getFileRecord(it.key(), &rec) || !rec.isValid()))
            known.insert(it.key(), it.value());
    }
    QSet<QByteArray> listedIds;
    bool idsRead = false;
    for (auto it = known.cbegin(); it != known.cend(); ++it) {
        const QString &path = it.key();
        if (!QFileInfo(QDir(_localPath), path).isDir())
            continue;
        if (refused(path) || isInList(_blackList, path) || isInList(_skippedFolders, path)
            || remoteExcluded(path, true))
            continue;
        _knownEncryptedPaths.insert(path);
        const auto remote = _remoteTree.constFind(path);
        if (remote != _remoteTree.cend() && remote->isDirectory)
            continue;
        if (!idsRead) {
            for (const auto &info : std::as_const(_remoteTree)) {
                if (info.isDirectory && !info.fileId.isEmpty())
                    listedIds.insert(E2eeApi::numericFileId(info.fileId));
            }
            idsRead = true;
        }
        qCWarning(lcDiscovery) << "Encrypted folder missing from the listing:" << path;
        _absentEncryptedFolders.insert(path);
        if (remote == _remoteTree.cend() && !it->isEmpty() && listedIds.contains(*it)) {
            // Listed elsewhere under its id: it leaves this path only by a move the reconciler follows.
            _movedOnlyEncryptedFolders.insert(path,
                tr("The server lists the end-to-end encrypted folder \"%1\" elsewhere, at a place this device "
                   "cannot follow it to. Nothing in it is changed until the server lists it again or the folder "
                   "is removed here.")
                    .arg(path));
            continue;
        }
        const QString reason = remote == _remoteTree.cend()
            ? tr("The server no longer lists the end-to-end encrypted folder \"%1\". Nothing in it is changed "
                 "until the server lists it again or the folder is removed here.")
                  .arg(path)
            : tr("The server lists a file in the place of the end-to-end encrypted folder \"%1\". Nothing in it "
                 "is changed until the server lists the folder again or it is removed here.")
                  .arg(path);
        _invalidEntries.insert(path, reason);
    }
}

} // namespace Kiv
