/*
 * Keeps the journal's file rows in memory, packed into one byte buffer per parent folder, and
 * answers lookups from them. read() clears the old state, has the journal deliver its rows and
 * then sorts; find() and rowsBelow() search by bisection and depend on that order. Each public
 * lookup asks isCurrent() first and hands the call to the journal when the answer is no. Records
 * are decoded from the packed bytes on every call, so callers get copies rather than stored
 * objects.
 */
#include "syncjournalsnapshot.h"

#include "syncjournalrecordcolumns.h"

#include <algorithm>
#include <cstring>

namespace Kiv {

namespace {

// append() packs up to columnCount while PackedRow decodes up to JournalColumns::count, so the two
// numbers have to stay equal.
static_assert(JournalColumns::count == 23);

// "/a/b//" becomes "a/b". "/" becomes empty, which rowsBelow() takes as the whole journal.
QByteArray normalizedPath(QByteArray path)
{
    while (path.startsWith('/'))
        path.remove(0, 1);
    while (path.endsWith('/'))
        path.chop(1);
    return path;
}

// "a/b/c" gives "a/b"; a top-level "c" gives the empty key, under which find() looks for top-level
// rows.
QByteArray parentPath(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray() : path.left(slash);
}

/// Byte order, as SQLite compares the journal's paths.
bool pathLess(QByteArrayView a, QByteArrayView b)
{
    // memcmp compares unsigned bytes. The length decides only when the common part is equal, so
    // "a" sorts before "a/b".
    const int common = std::memcmp(a.data(), b.data(), size_t(std::min(a.size(), b.size())));
    return common < 0 || (common == 0 && a.size() < b.size());
}

// A packed row is the columns in order: an integer as a zigzag varint; a text as a varint of its length
// plus one (0 for NULL), then its bytes.
void putVarint(QByteArray *out, quint64 value)
{
    // Each byte carries seven bits, so 64 bits need at most ten bytes.
    char bytes[10];
    int n = 0;
    while (value >= 0x80) {
        // The high bit says that another byte follows. 300 is written as 0xAC 0x02.
        bytes[n++] = char(value | 0x80);
        value >>= 7;
    }
    bytes[n++] = char(value);
    out->append(bytes, n);
}

// Moves *p past the value, ready for the next column. It relies on bytes written by putVarint():
// only a byte without the high bit ends the loop.
quint64 takeVarint(const char **p)
{
    quint64 value = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = quint8(*(*p)++);
        value |= quint64(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            return value;
    }
}

/// A packed row's first columns, read as the journal reads a query's.
struct PackedRow {
    // These views point into the folder's packed bytes and hold only while that buffer is
    // unchanged. A NULL or undecoded column stays a null view.
    QByteArrayView text[JournalColumns::count];
    qint64 number[JournalColumns::count] = {};

    // Columns have no fixed width, so reaching one means decoding those before it; a caller passes
    // the last column it needs plus one.
    PackedRow(const char *p, int columns)
    {
        for (int column = 0; column < columns; ++column) {
            const quint64 value = takeVarint(&p);
            if (JournalColumns::isText[column]) {
                // A stored 0 leaves the view null, while 1 gives an empty text that is not null.
                if (value != 0) {
                    text[column] = QByteArrayView(p, qsizetype(value - 1));
                    p += value - 1;
                }
            } else {
                // Undoes the zigzag: 0, 1, 2, 3 become 0, -1, 1, -2.
                number[column] = qint64(value >> 1) ^ -qint64(value & 1);
            }
        }
    }
    QByteArrayView textView(int column) const { return text[column]; }
    QByteArray textValue(int column) const
    {
        return text[column].isNull() ? QByteArray() : text[column].toByteArray();
    }
    QString stringValue(int column) const { return QString::fromUtf8(textValue(column)); }
    qint64 intValue(int column) const { return number[column]; }
};

// The path is the first column, so comparing rows while sorting or searching decodes nothing else.
QByteArrayView packedPath(const char *row)
{
    return PackedRow(row, 1).text[JournalColumns::Path];
}

SyncJournalFileRecord recordOf(const char *row)
{
    SyncJournalFileRecord rec;
    JournalColumns::readRecord(PackedRow(row, JournalColumns::count), &rec);
    return rec;
}

// Rows gathered folder by folder are not in overall path order; this puts them there.
void sortByPath(std::vector<const char *> *rows)
{
    std::sort(rows->begin(), rows->end(),
        [](const char *a, const char *b) { return pathLess(packedPath(a), packedPath(b)); });
}

} // namespace

SyncJournalSnapshot::SyncJournalSnapshot(SyncJournalDb *journal)
    : _journal(journal)
{
}

bool SyncJournalSnapshot::read()
{
    // Goes false first, so that a read that fails leaves the lookups with the journal.
    _read = false;
    _rowCount = 0;
    _folders.clear();
    _folderNames.clear();
    _topE2eFolders.clear();
    _lastParent.clear();
    _lastFolder = nullptr;
    const bool ok = _journal->readSnapshot(this);
    // The pointer leads into _folders and serves only from one append() to the next, so it is
    // dropped before the hash is cleared or sorted.
    _lastFolder = nullptr;
    _lastParent.clear();
    // A failed read may have delivered some rows already; they are dropped so that size() gives 0.
    if (!ok) {
        _folders.clear();
        _topE2eFolders.clear();
        _rowCount = 0;
        return false;
    }
    // Sorting comes before _read is set, because the bisecting lookups are wrong on unsorted rows.
    sortFolders();
    _read = true;
    return true;
}

// Once the version has moved on, every lookup goes to the journal until read() succeeds again.
bool SyncJournalSnapshot::isCurrent() const
{
    return _read && _journal->fileRecordsVersion() == _version;
}

void SyncJournalSnapshot::append(QByteArrayView parent, const Columns &row)
{
    // Successive rows of one folder skip the hash lookup. Inserting a key may move the hash's
    // entries, and the pointer is fetched anew right then. The null check covers a first row with
    // an empty parent, which would equal the cleared _lastParent.
    if (!_lastFolder || parent != QByteArrayView(_lastParent)) {
        _lastParent = parent.toByteArray();
        _lastFolder = &_folders[_lastParent];
    }
    QByteArray &rows = _lastFolder->rows;
    // An offset rather than a pointer, as appending can reallocate the buffer. It has 32 bits, so
    // one folder's packed rows have to stay below 4 GiB.
    const auto start = quint32(rows.size());
    _lastFolder->starts.push_back(start);
    for (int column = 0; column < columnCount; ++column) {
        if (JournalColumns::isText[column]) {
            const QByteArrayView text = row.text[column];
            // "abc" is stored as 4 and three bytes, an empty text as 1 alone, NULL as 0.
            putVarint(&rows, text.isNull() ? 0 : quint64(text.size()) + 1);
            rows.append(text.data(), text.size());
        } else {
            const qint64 number = row.number[column];
            // Zigzag keeps small negative numbers short: 5 is stored as 10 and -5 as 9.
            putVarint(&rows, (quint64(number) << 1) ^ quint64(number >> 63));
        }
    }
    // As the journal selects them: "type = 2 AND e2e_status != 0 AND ifnull(e2e_mangled_name, '') = ''".
    if (row.number[JournalColumns::Type] == 2 && row.number[JournalColumns::E2eStatus] != 0
        && row.text[JournalColumns::E2eMangledName].isEmpty())
        _topE2eFolders.emplace_back(_lastParent, start);
    ++_rowCount;
}

void SyncJournalSnapshot::sortFolders()
{
    _folderNames.reserve(size_t(_folders.size()));
    for (auto it = _folders.begin(); it != _folders.end(); ++it) {
        _folderNames.push_back(it.key());
        const char *rows = it->rows.constData();
        // Only the offsets are reordered and the packed bytes stay put, so the offsets kept in
        // _topE2eFolders remain right.
        std::sort(it->starts.begin(), it->starts.end(),
            [rows](quint32 a, quint32 b) { return pathLess(packedPath(rows + a), packedPath(rows + b)); });
    }
    std::sort(_folderNames.begin(), _folderNames.end(),
        [](const QByteArray &a, const QByteArray &b) { return pathLess(a, b); });
}

const char *SyncJournalSnapshot::find(const QByteArray &path) const
{
    const auto folder = _folders.constFind(parentPath(path));
    if (folder == _folders.cend())
        return nullptr;
    const char *rows = folder->rows.constData();
    const auto it = std::lower_bound(folder->starts.cbegin(), folder->starts.cend(), path,
        [rows](quint32 start, const QByteArray &key) { return pathLess(packedPath(rows + start), key); });
    // lower_bound gives the first row not less than path, which may be a different one, hence the
    // comparison.
    if (it == folder->starts.cend() || packedPath(rows + *it) != QByteArrayView(path))
        return nullptr;
    return rows + *it;
}

std::vector<const char *> SyncJournalSnapshot::rowsBelow(const QByteArray &path) const
{
    std::vector<const char *> found;
    const auto addFolder = [&](const QByteArray &name) {
        const auto folder = _folders.constFind(name);
        if (folder == _folders.cend())
            return;
        for (const quint32 start : folder->starts)
            found.push_back(folder->rows.constData() + start);
    };
    if (path.isEmpty()) {
        found.reserve(size_t(_rowCount));
        for (const QByteArray &name : _folderNames)
            addFolder(name);
        return found;
    }
    // The row of path itself lies in its parent's group, while its direct children lie in the
    // group named path.
    if (const char *row = find(path))
        found.push_back(row);
    addFolder(path);
    // The folders below path are those whose name starts with "path/": from "path/" up to "path0".
    const QByteArray from = path + '/';
    // "0" is the byte right after "/". For "a" the range holds "a/b" but not "a-b", which sorts
    // before "a/".
    const QByteArray to = path + '0';
    auto it = std::lower_bound(_folderNames.cbegin(), _folderNames.cend(), from,
        [](const QByteArray &a, const QByteArray &b) { return pathLess(a, b); });
    for (; it != _folderNames.cend() && pathLess(*it, to); ++it)
        addFolder(*it);
    return found;
}

bool SyncJournalSnapshot::getFileRecord(const QString &path, SyncJournalFileRecord *rec) const
{
    if (!isCurrent())
        return _journal->getFileRecord(path, rec);
    const QByteArray key = normalizedPath(path.toUtf8());
    // A missing row, or the empty root path, still returns true but leaves rec invalid; false is
    // left to database errors from the journal.
    const char *row = key.isEmpty() ? nullptr : find(key);
    *rec = row ? recordOf(row) : SyncJournalFileRecord();
    return true;
}

bool SyncJournalSnapshot::getTopE2eFolderRecords(
    const std::function<void(const SyncJournalFileRecord &)> &rowCallback) const
{
    if (!isCurrent())
        return _journal->getTopE2eFolderRecords(rowCallback);
    for (const auto &[parent, start] : _topE2eFolders)
        rowCallback(recordOf(_folders.constFind(parent)->rows.constData() + start));
    return true;
}

bool SyncJournalSnapshot::getFilesBelowPath(const QByteArray &path,
    const std::function<void(const SyncJournalFileRecord &)> &rowCallback) const
{
    if (!isCurrent())
        return _journal->getFilesBelowPath(path, rowCallback);
    // The pointers lead into the folder buffers, so the callback must not call read(), which would
    // free them.
    std::vector<const char *> rows = rowsBelow(normalizedPath(path));
    sortByPath(&rows);
    for (const char *row : rows)
        rowCallback(recordOf(row));
    return true;
}

bool SyncJournalSnapshot::readFilesBelowPath(const QByteArray &path,
    const std::function<bool(QByteArrayView path)> &wanted,
    const std::function<void(SyncJournalFileRecord &)> &rowCallback) const
{
    if (!isCurrent())
        return _journal->readFilesBelowPath(path, wanted, rowCallback);
    std::vector<const char *> rows = rowsBelow(normalizedPath(path));
    // Filtering first spares unwanted rows the sort and the full decoding. An empty function lets
    // every row through.
    if (wanted) {
        rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const char *row) { return !wanted(packedPath(row)); }),
            rows.end());
    }
    sortByPath(&rows);
    // One record serves all rows to reuse its buffers; a callback that wants to keep it has to
    // copy or move it out.
    SyncJournalFileRecord rec;
    for (const char *row : rows) {
        JournalColumns::readRecord(PackedRow(row, JournalColumns::count), &rec);
        rowCallback(rec);
    }
    return true;
}

bool SyncJournalSnapshot::readFileStatesInPath(const QByteArray &path,
    const std::function<void(const SyncJournalDb::FileState &)> &rowCallback) const
{
    if (!isCurrent())
        return _journal->readFileStatesInPath(path, rowCallback);
    // Covers direct children only. A folder without rows is a success without callbacks.
    const auto folder = _folders.constFind(normalizedPath(path));
    if (folder == _folders.cend())
        return true;
    SyncJournalDb::FileState state;
    for (const quint32 start : folder->starts) {
        // Decoding stops at the file size, the last column used below.
        const PackedRow row(folder->rows.constData() + start, JournalColumns::FileSize + 1);
        state.path = row.text[JournalColumns::Path];
        state.inode = quint64(row.number[JournalColumns::Inode]);
        state.modtime = row.number[JournalColumns::Modtime];
        state.fileSize = row.number[JournalColumns::FileSize];
        state.etag = row.text[JournalColumns::Etag];
        state.fileId = row.text[JournalColumns::FileId];
        rowCallback(state);
    }
    return true;
}

} // namespace Kiv
