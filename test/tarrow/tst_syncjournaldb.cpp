/*
 * Drives a SQLite-backed sync journal through its public interface and opens raw sqlite3
 * connections beside it to see what has really been committed or to prepare files the journal did
 * not write. The test functions share one temporary directory, and the standard journal file in it
 * is removed before a test or data row begins, so what a test reads back is what it stored itself.
 * A journal object can be used without calling open() first, since its first read or write opens
 * the file. Persistence is checked by letting one journal object go out of scope, or closing it,
 * and reading with another object or connection.
 */
#include "syncjournaldb.h"
#include "testfiles.h"
#include "utility.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

using namespace Kiv;
using Kiv::Test::readFile;
using Kiv::Test::writeFile;

namespace {

/// Runs SQL on a raw connection, as an older client (or a test) would.
bool rawExec(const QString &dbPath, const QByteArray &sql)
{
    // Default flags make sqlite3_open create a file that does not exist yet, which is how the
    // tests with hand-written schemas get theirs.
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(dbPath).constData(), &db) != SQLITE_OK) {
        // SQLite hands out a handle even when opening fails, so it has to be closed on this path
        // too.
        sqlite3_close(db);
        return false;
    }
    char *msg = nullptr;
    // sqlite3_exec runs the statements of a semicolon-separated string one after another and stops
    // at the first that fails, so a false result can leave the earlier ones applied.
    const bool ok = sqlite3_exec(db, sql.constData(), nullptr, nullptr, &msg) == SQLITE_OK;
    if (!ok)
        qWarning() << "raw SQL failed:" << msg;
    // The message was allocated by SQLite and must go back through sqlite3_free, which accepts the
    // null left by a successful run.
    sqlite3_free(msg);
    sqlite3_close(db);
    return ok;
}

// Returns one column of the first result row as text, integers included, so a count of two reads
// "2". Failing to open, prepare or find a row gives an empty array, which differs from a count of
// "0", so a comparison with a number cannot pass by accident.
QByteArray rawSingleText(const QString &dbPath, const char *sql, int column = 0)
{
    sqlite3 *db = nullptr;
    QByteArray result;
    if (sqlite3_open(QFile::encodeName(dbPath).constData(), &db) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        // The text pointer belongs to the statement and dies with it; assigning it to the
        // QByteArray copies the bytes before the finalize below.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            result = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
        // Finalizing has to come before sqlite3_close, which refuses to close a connection that
        // still has statements. A statement left null by a failed prepare is accepted here.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return result;
}

// Etag and file id are derived from the path, so "a/b" gets "etag-a/b" and "id-a/b" and a mix-up
// between rows shows in a comparison. An empty fileId argument also selects the derived id; a test
// that wants an empty id must clear the field afterwards.
SyncJournalFileRecord makeRecord(const QByteArray &path, ItemType type = ItemTypeFile, const QByteArray &fileId = {})
{
    SyncJournalFileRecord rec;
    rec._path = path;
    rec._type = type;
    rec._etag = "etag-" + path;
    rec._fileId = fileId.isEmpty() ? "id-" + path : fileId;
    rec._modtime = 1700000000;
    rec._fileSize = 42;
    return rec;
}

// Collects the paths in the order the walk delivers them, so comparing the list checks the order
// as well. A walk that reports failure adds "<error>" after whatever it had delivered, which makes
// a partial result such as {"a", "<error>"} fail the caller's comparison, by content or by size.
QByteArrayList paths(const std::function<bool(const std::function<void(const SyncJournalFileRecord &)> &)> &walk)
{
    QByteArrayList result;
    if (!walk([&result](const SyncJournalFileRecord &rec) { result.append(rec._path); }))
        result.append("<error>");
    return result;
}

using PinTable = QList<QPair<QByteArray, int>>;

} // namespace

class TestSyncJournalDb : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString dbPath(const char *name = "journal.db") const { return _dir.filePath(QString::fromLatin1(name)); }

private slots:
    // Qt Test calls init() before every row of a data-driven test as well as before plain tests.
    // The "-wal" and "-shm" files are part of the database in write-ahead mode, so they have to go
    // with the main file.
    void init()
    {
        // A fresh journal file per test function.
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(dbPath() + QLatin1String(suffix));
    }

    void fileRecordRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("plain") << QByteArray("Documents/report.odt");
        // The emoji lies outside the basic plane: four bytes in UTF-8 and two code units in the
        // QString that the lookup is given, so both conversions are exercised.
        QTest::newRow("unicode") << QByteArray("Fotos/Grüße 😀.jpg");
        // Quotes and a semicolon would end a literal if the path were pasted into the SQL text
        // instead of being bound.
        QTest::newRow("sql text in name") << QByteArray("a'b\"; DROP TABLE files; --.txt");
        // Both characters are wildcards in a SQL LIKE pattern.
        QTest::newRow("percent and underscore") << QByteArray("100%_done.txt");
    }

    // Fills the optional fields with values that are not defaults, so that a column dropped or
    // swapped on the way in or out breaks the comparison of the whole record. The writing journal
    // is destroyed before the reading one is created, hence the values must come from the file.
    void fileRecordRoundTrip()
    {
        QFETCH(QByteArray, path);
        SyncJournalFileRecord rec = makeRecord(path, ItemTypeVirtualFile);
        // Larger than 32 bits can hold (4294967295), so a narrowed column or binding would show.
        rec._inode = 123456789012ULL;
        rec._remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNVRS"));
        rec._serverHasIgnoredFiles = true;
        rec._checksumHeader = "SHA1:2ef7bde608ce5404e97d5f042f95f89f1c232871";
        rec._e2eMangledName = "0a1b2c3d";
        rec._e2eEncryptionStatus = SyncJournalFileRecord::EncryptedMigratedV2_0;
        rec._lockstate._locked = true;
        rec._lockstate._lockOwnerDisplayName = QStringLiteral("Ann Example");
        rec._lockstate._lockOwnerId = QStringLiteral("ann");
        rec._lockstate._lockOwnerType = 2;
        rec._lockstate._lockEditorApp = QStringLiteral("editor");
        rec._lockstate._lockTime = 1700000100;
        rec._lockstate._lockTimeout = 1800;
        rec._lockstate._lockToken = QStringLiteral("token");
        rec._isShared = true;
        rec._sharedByMe = true;
        rec._lastShareStateFetchedTimestamp = 1700000000123;

        {
            SyncJournalDb db(dbPath());
            QVERIFY(db.open());
            QVERIFY(db.setFileRecord(rec));
        }
        // No open() here: the lookup opens the journal itself.
        SyncJournalDb db(dbPath());
        SyncJournalFileRecord read;
        QVERIFY(db.getFileRecord(QString::fromUtf8(path), &read));
        QVERIFY(read.isValid());
        QCOMPARE(read, rec);
        QCOMPARE(db.fileRecordCount(), 1);

        SyncJournalFileRecord byMangled;
        // The mangled name and the inode are alternative keys to the same row, and both must lead
        // back to its path.
        QVERIFY(db.getFileRecordByE2eMangledName(QStringLiteral("0a1b2c3d"), &byMangled));
        QCOMPARE(byMangled._path, path);
        SyncJournalFileRecord byInode;
        QVERIFY(db.getFileRecordByInode(123456789012ULL, &byInode));
        QCOMPARE(byInode._path, path);
    }

    void missingRecordIsNoError()
    {
        SyncJournalDb db(dbPath());
        // Starts out filled in, so the lookup has to reset the record when it finds nothing;
        // otherwise the caller would take the stale content for a hit.
        SyncJournalFileRecord rec = makeRecord("stale");
        // The return value tells whether the query worked and isValid() whether a row was found,
        // so an unknown path gives true with an invalid record.
        QVERIFY(db.getFileRecord(QStringLiteral("does/not/exist"), &rec));
        QVERIFY(!rec.isValid());
        // A default-constructed record has no path to store it under, and writing it is refused.
        QVERIFY(!db.setFileRecord(SyncJournalFileRecord()));
    }

    void recordsBelowPath()
    {
        SyncJournalDb db(dbPath());
        // Chosen around the slash (0x2F): the space (0x20) sorts before it and '0' (0x30) right
        // after it. So "a b", "a0" and "ab" share the prefix "a" and sort close to "a/b" without
        // being inside "a", and a loose prefix or range match would pick them up.
        const QByteArrayList all = {"a", "a b", "a/b", "a/b/c", "a0", "ab", "b"};
        for (const auto &p : all)
            QVERIFY(db.setFileRecord(makeRecord(p, p == "a" || p == "a/b" ? ItemTypeDirectory : ItemTypeFile)));

        // The walk starts with the folder's own record and then goes down through the whole
        // subtree.
        QCOMPARE(paths([&](auto cb) { return db.getFilesBelowPath("a", cb); }), (QByteArrayList{"a", "a/b", "a/b/c"}));
        // A trailing slash makes no difference, the folder's record is still included.
        QCOMPARE(paths([&](auto cb) { return db.getFilesBelowPath("a/b/", cb); }), (QByteArrayList{"a/b", "a/b/c"}));
        // The empty path stands for the root, so the seven records all come.
        QCOMPARE(paths([&](auto cb) { return db.getFilesBelowPath("", cb); }).size(), all.size());
        // Only direct children are listed here: "a/b" comes, while "a/b/c" and "a" itself do not.
        QCOMPARE(paths([&](auto cb) { return db.listFilesInPath("a", cb); }), QByteArrayList{"a/b"});
        QCOMPARE(paths([&](auto cb) { return db.listFilesInPath("", cb); }),
            (QByteArrayList{"a", "a b", "a0", "ab", "b"}));

        // A callback may use the journal itself.
        QVERIFY(db.getFilesBelowPath("a/b", [&db](const SyncJournalFileRecord &rec) {
            // A nested lookup runs while the outer walk is still under way, so the two must not
            // share a statement or block each other on a lock.
            SyncJournalFileRecord again;
            QVERIFY(db.getFileRecord(rec._path, &again));
            QCOMPARE(again._path, rec._path);
        }));

        // With false only the one row goes, and its child "a/b/c" stays behind without a parent
        // record. The next call passes true and takes "a" with everything below it, that orphan
        // included, but not the siblings that merely begin with "a".
        QVERIFY(db.deleteFileRecord(QStringLiteral("a/b"), false));
        QCOMPARE(paths([&](auto cb) { return db.getFilesBelowPath("a", cb); }), (QByteArrayList{"a", "a/b/c"}));
        QVERIFY(db.deleteFileRecord(QStringLiteral("a"), true));
        QCOMPARE(paths([&](auto cb) { return db.getFilesBelowPath("", cb); }),
            (QByteArrayList{"a b", "a0", "ab", "b"}));

        db.clearFileTable();
        QCOMPARE(db.fileRecordCount(), 0);
    }

    /// Whether the filter refuses few rows or nearly all (then only the wanted rows are read, by path),
    /// the same whole records come, in path order.
    void recordsBelowPathFiltered_data()
    {
        QTest::addColumn<QByteArray>("below");
        QTest::addColumn<QByteArrayList>("wanted");
        QTest::addColumn<int>("count");
        // The test stores three folders with 20 files each, 3 * 21 = 63 records. The "*" is a
        // marker understood by the test function, not a pattern the journal knows.
        QTest::newRow("all wanted") << QByteArray() << QByteArrayList{"*"} << 63;
        QTest::newRow("few wanted") << QByteArray() << QByteArrayList{"a", "a/f7", "b/f3"} << 3;
        QTest::newRow("none wanted") << QByteArray() << QByteArrayList{} << 0;
        // "b/f3" passes the filter but lies outside "a", so the folder limits the result to 2 of
        // the 3 wanted paths.
        QTest::newRow("few below a folder") << QByteArray("a") << QByteArrayList{"a", "a/f12", "b/f3"} << 2;
        QTest::newRow("all below a folder") << QByteArray("b") << QByteArrayList{"*"} << 21;
    }

    // Reads the same rows in two ways: filtered by the journal, and by a full walk that applies
    // the same filter in its callback. Both lists must agree in content and order. The fixed count
    // guards against both of them being wrong in the same manner, for instance both empty.
    void recordsBelowPathFiltered()
    {
        QFETCH(QByteArray, below);
        QFETCH(QByteArrayList, wanted);
        QFETCH(int, count);
        SyncJournalDb db(dbPath());
        QByteArrayList all;
        for (const char *folder : {"a", "a0", "b"}) {
            all.append(folder);
            QVERIFY(db.setFileRecord(makeRecord(folder, ItemTypeDirectory)));
            for (int i = 0; i < 20; ++i) {
                SyncJournalFileRecord rec = makeRecord(QByteArray(folder) + "/f" + QByteArray::number(i));
                // Grows with the list, which already contains the folder: "a/f0" gets 5001,
                // "a/f19" 5020 and "a0/f0" 5022. No two files share an inode, so fields taken from
                // a neighbouring row are noticed.
                rec._inode = 5000 + quint64(all.size());
                rec._remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNV"));
                rec._checksumHeader = "SHA1:" + QByteArray::number(i);
                QVERIFY(db.setFileRecord(rec));
                all.append(rec._path);
            }
        }
        const bool allWanted = wanted == QByteArrayList{"*"};
        // The filter is given a view of the path; the copy is made just for the lookup in the
        // list.
        const auto isWanted = [&](QByteArrayView path) { return allWanted || wanted.contains(path.toByteArray()); };

        QList<SyncJournalFileRecord> read;
        // Appending copies the record out of the reference the callback is handed.
        QVERIFY(db.readFilesBelowPath(below, isWanted, [&](SyncJournalFileRecord &rec) { read.append(rec); }));
        QList<SyncJournalFileRecord> expected;
        QVERIFY(db.getFilesBelowPath(below, [&](const SyncJournalFileRecord &rec) {
            if (isWanted(rec._path))
                expected.append(rec);
        }));
        QCOMPARE(read, expected);
        QCOMPARE(read.size(), count);
    }

    void fileStatesInPath_data()
    {
        QTest::addColumn<QByteArray>("folder");
        QTest::addColumn<QByteArrayList>("expected");
        // Direct children only, so "a/b" and the records below it are absent from the root's list.
        QTest::newRow("root") << QByteArray() << QByteArrayList{"a", "a b", "a0", "b"};
        QTest::newRow("folder") << QByteArray("a") << QByteArrayList{"a/b", "a/c"};
        QTest::newRow("trailing slash") << QByteArray("a/") << QByteArrayList{"a/b", "a/c"};
        QTest::newRow("nested") << QByteArray("a/b") << QByteArrayList{"a/b/d"};
        // A file and an unknown path both give an empty list and no error, because neither has
        // children.
        QTest::newRow("file") << QByteArray("b") << QByteArrayList{};
        QTest::newRow("missing") << QByteArray("x") << QByteArrayList{};
    }

    // Compares the reduced state of a folder's children with the full records of the same paths.
    // The walk only collects; the lookups with getFileRecord follow when it is over.
    void fileStatesInPath()
    {
        QFETCH(QByteArray, folder);
        QFETCH(QByteArrayList, expected);
        SyncJournalDb db(dbPath());
        for (const QByteArray &p : QByteArrayList{"a", "a b", "a/b", "a/b/d", "a/c", "a0", "b"}) {
            SyncJournalFileRecord rec = makeRecord(p, p == "a" || p == "a/b" ? ItemTypeDirectory : ItemTypeFile);
            // Derived from the path length to vary the numbers between rows: "a" gets inode 1001
            // and size 43, "a/b" 1003 and 45.
            rec._inode = 1000 + quint64(p.size());
            rec._modtime += p.size();
            rec._fileSize += p.size();
            // One row has an empty etag and file id, to check that empty values pass through this
            // way of reading as well. makeRecord would fill them in, so they are cleared
            // afterwards.
            if (p == "a/c") {
                rec._etag.clear();
                rec._fileId.clear();
            }
            QVERIFY(db.setFileRecord(rec));
        }

        // The states as records, compared once the journal is free again.
        QList<SyncJournalFileRecord> states;
        // Path, etag and file id are turned into byte arrays of their own inside the callback,
        // since they are needed after the walk has ended.
        QVERIFY(db.readFileStatesInPath(folder, [&](const SyncJournalDb::FileState &state) {
            SyncJournalFileRecord rec;
            rec._path = state.path.toByteArray();
            rec._inode = state.inode;
            rec._modtime = state.modtime;
            rec._fileSize = state.fileSize;
            rec._etag = state.etag.toByteArray();
            rec._fileId = state.fileId.toByteArray();
            states.append(rec);
        }));
        // Sorted here because the test does not ask for any order from this walk.
        std::sort(states.begin(), states.end(), [](const auto &a, const auto &b) { return a._path < b._path; });
        QByteArrayList read;
        for (const SyncJournalFileRecord &state : std::as_const(states)) {
            read.append(state._path);
            SyncJournalFileRecord rec;
            // The full record is the reference; a field that differs means the two ways of reading
            // disagree about a column.
            QVERIFY(db.getFileRecord(state._path, &rec));
            QCOMPARE(state._inode, rec._inode);
            QCOMPARE(state._modtime, rec._modtime);
            QCOMPARE(state._fileSize, rec._fileSize);
            QCOMPARE(state._etag, rec._etag);
            QCOMPARE(state._fileId, rec._fileId);
        }
        QCOMPARE(read, expected);
    }

    // Three properties decide here: the record is a folder, it is encrypted, and it has no mangled
    // name. "Plain" fails the second, "Secret/0a1b" the third, and "Secret/0c2d" is a file.
    void topEncryptedFolders()
    {
        SyncJournalDb db(dbPath());
        // The two top folders are given an empty mangled name and the items inside "Secret" a
        // filled one, which is what sets the levels apart.
        auto encrypted = [](const QByteArray &path, ItemType type, const QByteArray &mangledName) {
            SyncJournalFileRecord rec = makeRecord(path, type);
            rec._e2eEncryptionStatus = SyncJournalFileRecord::EncryptedMigratedV2_0;
            rec._e2eMangledName = mangledName;
            return rec;
        };
        QVERIFY(db.setFileRecord(makeRecord("Plain", ItemTypeDirectory)));
        QVERIFY(db.setFileRecord(encrypted("Secret", ItemTypeDirectory, {})));
        QVERIFY(db.setFileRecord(encrypted("Secret/0a1b", ItemTypeDirectory, "0a1b")));
        QVERIFY(db.setFileRecord(encrypted("Secret/0c2d", ItemTypeFile, "0c2d")));
        QVERIFY(db.setFileRecord(encrypted("Vault", ItemTypeDirectory, {})));
        // Only encrypted folders that are not inside another one, each once.
        QByteArrayList top = paths([&](auto cb) { return db.getTopE2eFolderRecords(cb); });
        // The order of the folders is not part of what is checked.
        std::sort(top.begin(), top.end());
        QCOMPARE(top, (QByteArrayList{"Secret", "Vault"}));
    }

    // Follows one conflict through two ways of finding its base: first the file id, which survives
    // a rename, then the path noted when the conflict arose. The record is stored with
    // "dir/base.txt" as base path while the journal knows that file id as "renamed/base.txt", so
    // the two ways give different answers and the order of preference shows.
    void recordsByFileIdAndConflictBase()
    {
        SyncJournalDb db(dbPath());
        QVERIFY(db.setFileRecord(makeRecord("renamed/base.txt", ItemTypeFile, "00000042ocabc")));
        QCOMPARE(paths([&](auto cb) { return db.getFileRecordsByFileId("00000042ocabc", cb); }),
            QByteArrayList{"renamed/base.txt"});
        SyncJournalFileRecord rec;
        QVERIFY(db.getFileRecord(QStringLiteral("renamed/base.txt"), &rec));
        // The leading digits come back as text with their zeros, not as the number 42.
        QCOMPARE(rec.numericFileId(), QByteArray("00000042"));

        ConflictRecord conflict;
        conflict.path = "dir/base (conflicted copy).txt";
        conflict.baseFileId = "00000042ocabc";
        conflict.baseModtime = 1700000000;
        conflict.baseEtag = "etag";
        conflict.initialBasePath = "dir/base.txt";
        db.setConflictRecord(conflict);

        const ConflictRecord read = db.conflictRecord(conflict.path);
        QVERIFY(read.isValid());
        QCOMPARE(read.baseFileId, conflict.baseFileId);
        QCOMPARE(read.baseModtime, conflict.baseModtime);
        QCOMPARE(read.initialBasePath, conflict.initialBasePath);
        QCOMPARE(db.conflictRecordPaths(), QByteArrayList{conflict.path});

        // The base was renamed since: its file id finds it.
        QCOMPARE(db.conflictFileBaseName(conflict.path), QByteArray("renamed/base.txt"));
        // Without the base in the journal, the path at conflict time.
        QVERIFY(db.deleteFileRecord(QStringLiteral("renamed/base.txt")));
        QCOMPARE(db.conflictFileBaseName(conflict.path), QByteArray("dir/base.txt"));

        db.deleteConflictRecord(conflict.path);
        QVERIFY(!db.conflictRecord(conflict.path).isValid());
    }

    // With no conflict record stored, the base name can only be worked out from the file name of
    // the copy. The name is produced by the same utility that makes real ones, so this test fails
    // if writing and parsing drift apart.
    void conflictBaseWithoutRecordFollowsTheName()
    {
        SyncJournalDb db(dbPath());
        const QString copy = Utility::makeConflictFileName(QStringLiteral("dir/report.odt"),
            QDateTime(QDate(2024, 5, 1), QTime(12, 0)), QStringLiteral("ann"));
        QVERIFY(Utility::isConflictFile(copy));
        QCOMPARE(db.conflictFileBaseName(copy.toUtf8()), QByteArray("dir/report.odt"));
        // A name without the conflict marking gives an empty result, not the name itself.
        QVERIFY(db.conflictFileBaseName("dir/plain.txt").isEmpty());
    }

    // A clash record can be looked up from either side, by the path of the renamed copy or by the
    // path it was meant to have.
    void caseClashRecords()
    {
        SyncJournalDb db(dbPath());
        ConflictRecord clash;
        clash.path = "Docs/Readme (case clash from server).md";
        clash.baseFileId = "7";
        clash.initialBasePath = "Docs/README.md";
        db.setCaseConflictRecord(clash);

        QCOMPARE(db.caseConflictRecordByBasePath(QStringLiteral("Docs/README.md")).path, clash.path);
        QCOMPARE(db.caseConflictRecordByPath(QString::fromUtf8(clash.path)).initialBasePath, clash.initialBasePath);
        // The lookup must be case-sensitive: these records are about names that differ in nothing
        // but case, and folding would confuse the two sides.
        QVERIFY(!db.caseConflictRecordByBasePath(QStringLiteral("Docs/readme.md")).isValid());
        QCOMPARE(db.caseClashConflictRecordPaths(), QByteArrayList{clash.path});

        db.deleteCaseClashConflictByPathRecord(QString::fromUtf8(clash.path));
        QVERIFY(!db.caseConflictRecordByPath(QString::fromUtf8(clash.path)).isValid());
        QVERIFY(db.caseClashConflictRecordPaths().isEmpty());
    }

    // Stores one list for each of four types and reads them back through a second journal object.
    // Within a list the entries are in ascending order, so the comparison holds whether they come
    // back as stored or sorted by path; keep that order when adding entries.
    void selectiveSyncListsSurviveReopen()
    {
        const QList<QPair<SyncJournalDb::SelectiveSyncListType, QStringList>> lists = {
            {SyncJournalDb::SelectiveSyncBlackList, {QStringLiteral("Big/"), QStringLiteral("Old photos/")}},
            {SyncJournalDb::SelectiveSyncWhiteList, {QStringLiteral("/")}},
            {SyncJournalDb::SelectiveSyncUndecidedList, {QStringLiteral("New/"), QStringLiteral("it's/")}},
            {SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, {QStringLiteral("Secret/")}},
        };
        {
            SyncJournalDb db(dbPath());
            for (const auto &[type, list] : lists)
                db.setSelectiveSyncList(type, list);
        }
        SyncJournalDb db(dbPath());
        for (const auto &[type, list] : lists) {
            // An empty list is a legitimate answer, so the flag is what tells it from a failed
            // read.
            bool ok = false;
            QCOMPARE(db.getSelectiveSyncList(type, &ok), list);
            QVERIFY(ok);
        }
        // Storing an empty list clears this type only; the white list read further down must be
        // untouched.
        db.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
        bool ok = false;
        QVERIFY(db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok).isEmpty());
        QVERIFY(ok);
        QCOMPARE(db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList{QStringLiteral("/")});
    }

    void findPathInSelectiveSyncList_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("found");
        QTest::newRow("empty list") << QStringList{} << "a/" << false;
        // A single slash covers every path, nested ones too.
        QTest::newRow("whole folder") << QStringList{"/"} << "a/b/" << true;
        QTest::newRow("exact") << QStringList{"a/"} << "a/" << true;
        QTest::newRow("below") << QStringList{"a/"} << "a/b/" << true;
        // Entries end in a slash, so "a/" is no prefix of "ab/" and the sibling does not match.
        QTest::newRow("sibling prefix") << QStringList{"a/"} << "ab/" << false;
        QTest::newRow("case differs") << QStringList{"A/"} << "a/" << false;
    }

    // The function is static and works on the list alone, so no journal is opened here.
    void findPathInSelectiveSyncList()
    {
        QFETCH(QStringList, list);
        QFETCH(QString, path);
        QFETCH(bool, found);
        QCOMPARE(SyncJournalDb::findPathInSelectiveSyncList(list, path), found);
    }

    // A folder's etag is replaced by "_invalid_" so that it can no longer equal one reported by
    // the server, which makes the folder count as changed. The tests read the etags back to see
    // exactly which rows were hit.
    void remoteDiscovery()
    {
        SyncJournalDb db(dbPath());
        for (const auto &p : {"a", "a/b", "c"})
            QVERIFY(db.setFileRecord(makeRecord(p, ItemTypeDirectory)));
        QVERIFY(db.setFileRecord(makeRecord("a/b/f", ItemTypeFile)));
        QVERIFY(db.setFileRecord(makeRecord("c/v", ItemTypeVirtualDirectory)));

        auto etag = [&db](const char *path) {
            SyncJournalFileRecord rec;
            db.getFileRecord(QByteArray(path), &rec);
            return rec._etag;
        };
        // Invalidates the folders on the way to the path, "a" and "a/b". The file at the end keeps
        // its etag, and the unrelated folder "c" is left alone.
        db.schedulePathForRemoteDiscovery(QStringLiteral("a/b/f"));
        QCOMPARE(etag("a"), QByteArray("_invalid_"));
        QCOMPARE(etag("a/b"), QByteArray("_invalid_"));
        QCOMPARE(etag("a/b/f"), QByteArray("etag-a/b/f"));
        QCOMPARE(etag("c"), QByteArray("etag-c"));

        // Now the folders are hit regardless of path. The virtual directory "c/v" counts as a
        // folder, whereas the file "a/b/f" keeps its etag even here.
        db.forceRemoteDiscoveryNextSync();
        QCOMPARE(etag("c"), QByteArray("_invalid_"));
        QCOMPARE(etag("c/v"), QByteArray("_invalid_"));
        QCOMPARE(etag("a/b/f"), QByteArray("etag-a/b/f"));
    }

    // Four entries go in and leave by different routes: one by path, one by category, one as
    // stale, the rest by a full wipe. The count goes 4, 3, 2, 1, then 2 with "e.txt" and finally
    // 0.
    void errorBlacklist()
    {
        SyncJournalDb db(dbPath());
        auto entry = [](const QString &file, SyncJournalErrorBlacklistRecord::Category category) {
            SyncJournalErrorBlacklistRecord r;
            r._file = file;
            r._errorCategory = category;
            r._retryCount = 3;
            r._errorString = QStringLiteral("Server replied 507");
            r._lastTryEtag = "e";
            r._lastTryModtime = 1700000000;
            r._lastTryTime = 1700000500;
            r._ignoreDuration = 3600;
            r._renameTarget = QStringLiteral("x");
            r._requestId = "req-1";
            return r;
        };
        db.setErrorBlacklistEntry(entry(QStringLiteral("a.txt"), SyncJournalErrorBlacklistRecord::Normal));
        // The category differs from that of its neighbours, so reading it back shows that it is
        // stored per entry.
        db.setErrorBlacklistEntry(
            entry(QStringLiteral("b.txt"), SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage));
        db.setErrorBlacklistEntry(entry(QStringLiteral("c.txt"), SyncJournalErrorBlacklistRecord::LocalSoftError));
        db.setErrorBlacklistEntry(entry(QStringLiteral("d.txt"), SyncJournalErrorBlacklistRecord::Normal));
        QCOMPARE(db.errorBlackListEntryCount(), 4);

        const auto read = db.errorBlacklistEntry(QStringLiteral("b.txt"));
        QVERIFY(read.isValid());
        QCOMPARE(read._errorCategory, SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage);
        QCOMPARE(read._retryCount, 3);
        QCOMPARE(read._errorString, QStringLiteral("Server replied 507"));
        QCOMPARE(read._ignoreDuration, qint64(3600));
        QCOMPARE(read._requestId, QByteArray("req-1"));
        // An unknown path gives an invalid record.
        QVERIFY(!db.errorBlacklistEntry(QStringLiteral("nothing")).isValid());

        db.wipeErrorBlacklistEntry(QStringLiteral("a.txt"));
        QVERIFY(!db.errorBlacklistEntry(QStringLiteral("a.txt")).isValid());
        db.wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::LocalSoftError);
        QCOMPARE(db.errorBlackListEntryCount(), 2);
        // The argument names the paths to keep, not those to remove: "d.txt" stays and "b.txt"
        // goes.
        QVERIFY(db.deleteStaleErrorBlacklistEntries({QStringLiteral("d.txt")}));
        QCOMPARE(db.errorBlackListEntryCount(), 1);
        db.setErrorBlacklistEntry(entry(QStringLiteral("e.txt"), SyncJournalErrorBlacklistRecord::Normal));
        // Returns how many entries were removed, here "d.txt" and "e.txt".
        QCOMPARE(db.wipeErrorBlacklist(), 2);
        QCOMPARE(db.errorBlackListEntryCount(), 0);
    }

    // Both kinds of transfer state are cleaned up by naming the paths to keep. What is handed back
    // about the removed entries differs: whole records for downloads, transfer ids for uploads.
    void downloadAndUploadInfos()
    {
        SyncJournalDb db(dbPath());
        for (const char *p : {"keep.bin", "stale1.bin", "stale2.bin"}) {
            SyncJournalDb::DownloadInfo info;
            info._tmpfile = QStringLiteral(".%1.~tmp").arg(QLatin1String(p));
            info._etag = "etag";
            info._errorCount = 1;
            info._valid = true;
            db.setDownloadInfo(QString::fromLatin1(p), info);
        }
        QCOMPARE(db.downloadInfoCount(), 3);
        QCOMPARE(db.getDownloadInfo(QStringLiteral("keep.bin"))._tmpfile, QStringLiteral(".keep.bin.~tmp"));

        // The removed entries are returned because after this call the journal no longer knows the
        // names of their temporary files.
        auto stale = db.getAndDeleteStaleDownloadInfos({QStringLiteral("keep.bin")});
        QStringList tmpFiles;
        for (const auto &i : stale)
            tmpFiles.append(i._tmpfile);
        // Sorted because the order of the returned entries is not guaranteed to the test.
        tmpFiles.sort();
        QCOMPARE(tmpFiles, (QStringList{QStringLiteral(".stale1.bin.~tmp"), QStringLiteral(".stale2.bin.~tmp")}));
        QCOMPARE(db.downloadInfoCount(), 1);
        // Storing a default-constructed info removes the entry instead of writing a blank one.
        db.setDownloadInfo(QStringLiteral("keep.bin"), {});
        QCOMPARE(db.downloadInfoCount(), 0);
        QVERIFY(!db.getDownloadInfo(QStringLiteral("keep.bin"))._valid);

        SyncJournalDb::UploadInfo up;
        up._chunkUploadV1 = 4;
        up._transferid = 77;
        up._size = 1 << 20;
        up._modtime = 1700000000;
        up._contentChecksum = "SHA1:abc";
        up._valid = true;
        db.setUploadInfo(QStringLiteral("up.bin"), up);
        // A different transfer id for the second upload lets the result of the stale cleanup show
        // which of the two was removed.
        up._transferid = 78;
        db.setUploadInfo(QStringLiteral("gone.bin"), up);
        const auto readUp = db.getUploadInfo(QStringLiteral("up.bin"));
        QVERIFY(readUp._valid && readUp.isChunked());
        QCOMPARE(readUp._transferid, 77u);
        QCOMPARE(readUp._size, qint64(1 << 20));
        QCOMPARE(readUp._contentChecksum, QByteArray("SHA1:abc"));
        // Only "gone.bin" is outside the paths to keep, so its id 78 comes back and 77 does not.
        QCOMPARE(db.deleteStaleUploadInfos({QStringLiteral("up.bin")}), QVector<uint>{78});
        QVERIFY(!db.getUploadInfo(QStringLiteral("gone.bin"))._valid);
    }

    void keyValueStoreSurvivesReopen()
    {
        {
            SyncJournalDb db(dbPath());
            db.setKeyValueStoreEntry(QStringLiteral("placeholders_corrected"), 1);
            // Needs 41 bits, so a 32-bit column or binding would lose it. The 64-bit constant
            // matters as well, since shifting a plain int by 40 is undefined.
            db.setKeyValueStoreEntry(QStringLiteral("big"), Q_INT64_C(1) << 40);
            db.setKeyValueStoreEntry(QStringLiteral("gone"), 5);
            db.keyValueStoreDelete(QStringLiteral("gone"));
        }
        SyncJournalDb db(dbPath());
        QCOMPARE(db.keyValueStoreGetInt(QStringLiteral("placeholders_corrected"), 0), qint64(1));
        QCOMPARE(db.keyValueStoreGetInt(QStringLiteral("big"), 0), Q_INT64_C(1) << 40);
        // The fallback is neither the deleted value 5 nor zero, so getting it back proves that it
        // came from the argument.
        QCOMPARE(db.keyValueStoreGetInt(QStringLiteral("gone"), -7), qint64(-7));
        QCOMPARE(db.keyValueStoreGetInt(QStringLiteral("never"), 9), qint64(9));
    }

    // A row gives the stored states, a path, and three expected answers: the state stored for
    // exactly that path, the state in force after walking up through its ancestors, and the state
    // shared by the path and everything below it.
    void pinStates_data()
    {
        QTest::addColumn<PinTable>("stored");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("raw"); // -1: none stored
        QTest::addColumn<int>("effective");
        QTest::addColumn<int>("subtree");

        // The numbers are PinState values: 0 inherited, 1 always local, 2 online only, 3
        // unspecified, 4 excluded. In the subtree column 0 has a second meaning, that the states
        // below are mixed.
        const PinTable tree = {
            {"", 2}, // root online only
            {"local", 1},
            {"local/inherit", 0},
            {"local/inherit/online", 2},
            {"mixed", 0},
            {"mixed/a", 1},
            {"excluded", 4},
            {"unspec", 3},
            {"same", 2},
            {"same/deeper", 2},
        };
        QTest::newRow("unset root defaults to always local") << PinTable{} << QByteArray("") << -1 << 1 << 1;
        QTest::newRow("unset path below unset root") << PinTable{} << QByteArray("x/y") << -1 << 1 << 1;
        // A root stored as inherited has nothing above it to inherit from, so it falls back to
        // always local just like an unset one.
        QTest::newRow("inherited root is always local") << PinTable{{"", 0}} << QByteArray("x") << -1 << 1 << 1;
        // The root's own state is 2, but "local" below it has 1, which makes the subtree mixed.
        QTest::newRow("root set") << tree << QByteArray("") << 2 << 2 << 0;
        QTest::newRow("unset path takes the root's") << tree << QByteArray("other/file") << -1 << 2 << 2;
        QTest::newRow("own state") << tree << QByteArray("local") << 1 << 1 << 0;
        // The stored 0 passes the question up to "local", giving 1. The subtree is mixed because
        // "local/inherit/online" below has 2.
        QTest::newRow("inherited walks up") << tree << QByteArray("local/inherit") << 0 << 1 << 0;
        QTest::newRow("below inherited walks up") << tree << QByteArray("local/inherit/x") << -1 << 1 << 1;
        // Going up from the file, the first explicit state met is the 2 of "local/inherit/online",
        // so the 1 of "local" is not reached.
        QTest::newRow("deepest explicit wins") << tree << QByteArray("local/inherit/online/f") << -1 << 2 << 2;
        // "mixed" inherits 2 from the root while "mixed/a" has 1, so no single state covers the
        // subtree.
        QTest::newRow("mixed subtree") << tree << QByteArray("mixed") << 0 << 2 << 0;
        QTest::newRow("excluded") << tree << QByteArray("excluded/x") << -1 << 4 << 4;
        QTest::newRow("unspecified") << tree << QByteArray("unspec") << 3 << 3 << 3;
        QTest::newRow("same state below is not mixed") << tree << QByteArray("same") << 2 << 2 << 2;
        // "localfile" begins with "local" but is no child of it, so the walk goes straight up to
        // the root's 2.
        QTest::newRow("name prefix is no ancestor") << tree << QByteArray("localfile") << -1 << 2 << 2;
        QTest::newRow("trailing slash") << tree << QByteArray("local/") << 1 << 1 << 0;
    }

    void pinStates()
    {
        // The alias is needed here: written out, the comma inside the pair's template arguments
        // would be read as separating macro arguments.
        QFETCH(PinTable, stored);
        QFETCH(QByteArray, path);
        QFETCH(int, raw);
        QFETCH(int, effective);
        QFETCH(int, subtree);

        SyncJournalDb db(dbPath());
        // Starts from no stored state at all, root included, so the rows about an unset root do
        // not depend on what a new journal begins with.
        db.wipePinStateForPathAndBelow("");
        for (const auto &[p, state] : stored)
            db.setPinStateForPath(p, static_cast<PinState>(state));

        const auto rawState = db.rawPinStateForPath(path);
        // No stored state is reported as an empty optional, which the table writes as -1 to keep
        // it apart from a stored 0.
        QCOMPARE(rawState ? int(*rawState) : -1, raw);
        const auto eff = db.effectivePinStateForPath(path);
        // The optional is empty on failure, so it is checked before being dereferenced.
        QVERIFY(eff);
        QCOMPARE(int(*eff), effective);
        const auto sub = db.effectivePinStateForSubtree(path);
        QVERIFY(sub);
        QCOMPARE(int(*sub), subtree);
    }

    // Wiping "a" takes "a", "a/b" and "a/b/c". "ab" only shares the first letter and stays, as
    // does "b", and the two come back in path order.
    void wipePinStates()
    {
        SyncJournalDb db(dbPath());
        for (const QByteArray p : {"a", "a/b", "a/b/c", "ab", "b"})
            db.setPinStateForPath(p, PinState::OnlineOnly);
        db.wipePinStateForPathAndBelow("a");
        const auto all = db.rawPinStates();
        QVERIFY(all);
        QCOMPARE(all->size(), 2);
        QCOMPARE(all->at(0).first, QByteArray("ab"));
        QCOMPARE(all->at(1).first, QByteArray("b"));
        // With no state left on the path or its ancestors the default applies, although "a/b"
        // itself was online only before.
        QCOMPARE(int(*db.effectivePinStateForPath("a/b")), int(PinState::AlwaysLocal));
        db.wipePinStateForPathAndBelow("");
        QVERIFY(db.rawPinStates()->isEmpty());
    }

    // Builds a version 1 file by hand, opens it with the journal, and checks in turn that the old
    // rows survived, that the newer features work on them, and that the result persists.
    void upgradeFromVersion1KeepsData()
    {
        const QString path = dbPath();
        // These statements define what version 1 looks like and must stay as they are when the
        // current schema grows, or the upgrade is no longer what is tested. The files table has no
        // columns for encryption, locks or shares, and there is no table for pin states or case
        // clashes.
        QVERIFY(rawExec(path,
            "CREATE TABLE metadata (key TEXT PRIMARY KEY, value INTEGER);"
            "INSERT INTO metadata VALUES ('schema_version', 1);"
            "CREATE TABLE files (path TEXT PRIMARY KEY, parent TEXT NOT NULL, inode INTEGER, modtime INTEGER, "
            "type INTEGER, etag TEXT, fileid TEXT, filesize INTEGER, remote_perm TEXT, server_has_ignored_files "
            "INTEGER, "
            "checksum TEXT);"
            "INSERT INTO files VALUES ('Docs', '', 11, 1600000000, 2, 'e1', '00000001oc', 0, 'RDNVCK', 0, '');"
            "INSERT INTO files VALUES ('Docs/a.txt', 'Docs', 12, 1600000001, 0, 'e2', '00000002oc', 12, 'WDNVR', 0, "
            "'SHA1:00');"
            "CREATE TABLE selective_sync (path TEXT NOT NULL, type INTEGER NOT NULL, PRIMARY KEY(path, type));"
            "INSERT INTO selective_sync VALUES ('Big/', 1);"
            "CREATE TABLE error_blacklist (path TEXT PRIMARY KEY, last_try_etag TEXT, last_try_modtime INTEGER, "
            "retry_count INTEGER, error_string TEXT, last_try_time INTEGER, ignore_duration INTEGER, rename_target "
            "TEXT, "
            "error_category INTEGER, request_id TEXT);"
            "INSERT INTO error_blacklist VALUES ('bad.txt', 'x', 1, 2, 'failed', 1600000000, 60, '', 0, '');"
            "CREATE TABLE download_info (path TEXT PRIMARY KEY, tmpfile TEXT, etag TEXT, error_count INTEGER);"
            "INSERT INTO download_info VALUES ('big.iso', '.big.iso.~1', 'e', 0);"
            "CREATE TABLE upload_info (path TEXT PRIMARY KEY, chunk INTEGER, transferid INTEGER, error_count INTEGER, "
            "size INTEGER, modtime INTEGER, content_checksum TEXT);"
            "CREATE TABLE conflicts (path TEXT PRIMARY KEY, base_file_id TEXT, base_modtime INTEGER, base_etag TEXT, "
            "base_path TEXT);"
            "CREATE TABLE key_value_store (key TEXT PRIMARY KEY, value INTEGER);"
            "INSERT INTO key_value_store VALUES ('placeholders_corrected', 1);"));

        SyncJournalDb db(path);
        const auto opened = db.open();
        // The journal's own error text is printed when the upgrade fails, since the bare result
        // says nothing about the step that broke.
        QVERIFY2(opened, qPrintable(db.lastError()));

        SyncJournalFileRecord rec;
        QVERIFY(db.getFileRecord(QStringLiteral("Docs/a.txt"), &rec));
        QVERIFY(rec.isValid());
        QCOMPARE(rec._etag, QByteArray("e2"));
        QCOMPARE(rec._inode, quint64(12));
        QCOMPARE(rec._fileSize, qint64(12));
        QCOMPARE(rec._checksumHeader, QByteArray("SHA1:00"));
        QVERIFY(rec._remotePerm.hasPermission(RemotePermissions::CanWrite));
        // Version 1 had no such column, so the upgraded row must read as not encrypted, and
        // likewise as not locked.
        QCOMPARE(rec._e2eEncryptionStatus, SyncJournalFileRecord::NotEncrypted);
        QVERIFY(!rec._lockstate._locked);
        QCOMPARE(paths([&](auto cb) { return db.listFilesInPath("Docs", cb); }), QByteArrayList{"Docs/a.txt"});

        bool ok = false;
        QCOMPARE(db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            QStringList{QStringLiteral("Big/")});
        QVERIFY(ok);
        QCOMPARE(db.errorBlackListEntryCount(), 1);
        QCOMPARE(db.downloadInfoCount(), 1);
        QCOMPARE(db.keyValueStoreGetInt(QStringLiteral("placeholders_corrected"), 0), qint64(1));

        // What the new version added works on the upgraded file.
        rec._lockstate._locked = true;
        // The changed record is kept in memory and compared as a whole with the row read after the
        // reopen at the end.
        rec._isShared = true;
        QVERIFY(db.setFileRecord(rec));
        db.setPinStateForPath("Docs", PinState::OnlineOnly);
        // The state is stored on the folder "Docs" and reaches the file by inheritance.
        QCOMPARE(int(*db.effectivePinStateForPath("Docs/a.txt")), int(PinState::OnlineOnly));
        ConflictRecord clash;
        clash.path = "Docs/A (case clash).txt";
        clash.initialBasePath = "Docs/A.txt";
        db.setCaseConflictRecord(clash);
        QCOMPARE(db.caseConflictRecordByBasePath(QStringLiteral("Docs/A.txt")).path, clash.path);
        db.close();

        QCOMPARE(rawSingleText(path, "SELECT value FROM metadata WHERE key = 'schema_version'"), QByteArray("2"));
        // The encrypted folders are found through their own index, not by reading every record.
        QCOMPARE(rawSingleText(path,
                     "EXPLAIN QUERY PLAN SELECT path, etag FROM files WHERE type = 2 AND e2e_status != 0 AND "
                     "ifnull(e2e_mangled_name, '') = ''",
                     3),
            QByteArray("SCAN files USING INDEX files_e2e_folders"));
        SyncJournalDb reopened(path);
        SyncJournalFileRecord again;
        QVERIFY(reopened.getFileRecord(QStringLiteral("Docs/a.txt"), &again));
        QCOMPARE(again, rec);
    }

    // Looks for the log file while the journal is open, because the clean close of the last
    // connection removes it. The mode itself is recorded in the database file, so a raw connection
    // still reports "wal" afterwards.
    void usesWriteAheadLog()
    {
        {
            SyncJournalDb db(dbPath());
            QVERIFY(db.open());
            QVERIFY(db.setFileRecord(makeRecord("x")));
            QVERIFY(QFile::exists(dbPath() + QStringLiteral("-wal")));
        }
        QCOMPARE(rawSingleText(dbPath(), "PRAGMA journal_mode"), QByteArray("wal"));
    }

    void unusableFileIsErrorAndKept_data()
    {
        QTest::addColumn<QByteArray>("contents"); // raw bytes; empty: build with SQL
        QTest::addColumn<QByteArray>("sql");

        QTest::newRow("text file") << QByteArray("this is not a database, but the user's data\n").repeated(200)
                                   << QByteArray();
        // The explicit length of 16 keeps the terminating zero byte, which is part of SQLite's
        // file signature. With 4080 more bytes the file is exactly 4096 bytes long and starts like
        // a database but has no usable header.
        QTest::newRow("damaged header") << QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\xff')
                                        << QByteArray();
        // A healthy SQLite file, but without the metadata table that marks a journal.
        QTest::newRow("another database")
            << QByteArray() << QByteArray("CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('x');");
        // Looks like a journal, but version 99 is beyond the 2 that an upgraded file ends up with,
        // so its layout cannot be known.
        QTest::newRow("newer schema") << QByteArray()
                                      << QByteArray("CREATE TABLE metadata (key TEXT PRIMARY KEY, value INTEGER);"
                                                    "INSERT INTO metadata VALUES ('schema_version', 99);");
    }

    // A file the journal cannot use must be refused with an error text and left byte for byte as
    // it was, instead of being replaced by an empty journal. The calls after the failed open try
    // reading and writing anyway, since each of them could otherwise try to open or create the
    // file again.
    void unusableFileIsErrorAndKept()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QByteArray, sql);
        const QString path = dbPath();
        if (sql.isEmpty())
            QVERIFY(writeFile(path, contents));
        else
            QVERIFY(rawExec(path, sql));
        // Taken before the journal object exists, as the reference for the last comparison.
        const QByteArray before = readFile(path);

        SyncJournalDb db(path);
        const auto opened = db.open();
        QVERIFY(!opened);
        QVERIFY(!opened.error().isEmpty());
        QVERIFY(!db.isOpen());

        SyncJournalFileRecord rec;
        QVERIFY(!db.getFileRecord(QStringLiteral("a"), &rec));
        QVERIFY(!db.setFileRecord(makeRecord("a")));
        // Starts as true, so the call has to set it to false itself.
        bool ok = true;
        db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        QVERIFY(!ok);
        // This call and the next return nothing; that they changed nothing is seen only from the
        // file comparison at the end.
        db.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {QStringLiteral("x/")});
        db.setPinStateForPath("x", PinState::OnlineOnly);
        // The answer is empty and not the always local default, so a caller can tell a broken
        // journal from an unset path.
        QVERIFY(!db.effectivePinStateForPath("x"));

        QCOMPARE(readFile(path), before);
    }

    // Damages the second page of a sound journal and expects open() to refuse the file and leave
    // it alone. The first page with the header is untouched, so the damage only shows when the
    // second page is read.
    void corruptPageIsError()
    {
        const QString path = dbPath();
        {
            SyncJournalDb db(path);
            for (int i = 0; i < 200; ++i)
                QVERIFY(db.setFileRecord(makeRecord(QByteArray("dir/file-") + QByteArray::number(i))));
        }
        // Everything must be in the main file by now, since only that file is read and damaged
        // below.
        QVERIFY(!QFile::exists(path + QStringLiteral("-wal"))); // checkpointed on close
        QByteArray data = readFile(path);
        // Makes sure that the 200 records have spread over several pages, so the overwritten range
        // is inside the file.
        QVERIFY(data.size() > 3 * 4096);
        // Overwrite the second page (the first table's b-tree) with noise.
        for (int i = 4096; i < 2 * 4096; ++i)
            data[i] = char(i * 37);
        QVERIFY(writeFile(path, data));

        SyncJournalDb db(path);
        QVERIFY(!db.open());
        QCOMPARE(readFile(path), data);
    }

    // A journal closed between sync runs reopens on its next use without checking every page again;
    // another journal object on the file (as in the next process) checks it on its first open.
    void reopenAfterCloseSkipsTheCheckDoneOnce()
    {
        // The same damage leads to two results: the object that has already checked the file opens
        // it, a new object refuses it. That difference is the evidence for when the check runs.
        const QString path = dbPath();
        SyncJournalDb db(path);
        for (int i = 0; i < 200; ++i)
            QVERIFY(db.setFileRecord(makeRecord(QByteArray("dir/file-") + QByteArray::number(i))));
        db.close();
        QVERIFY(!db.isOpen());

        SyncJournalFileRecord rec;
        // Used right after close() without an open(), so the lookup must bring the connection back
        // by itself.
        QVERIFY(db.getFileRecord(QByteArray("dir/file-7"), &rec));
        QCOMPARE(rec._etag, QByteArray("etag-dir/file-7"));
        QVERIFY(db.isOpen());
        QVERIFY(db.setFileRecord(makeRecord("after-reopen")));
        // The 200 records from before the close plus the one written after it.
        QCOMPARE(db.fileRecordCount(), 201);
        db.close();

        // Noise over the last page, which holds file rows and not the schema version.
        QByteArray data = readFile(path);
        for (int i = data.size() - 4096; i < data.size(); ++i)
            data[i] = char(i * 37);
        // The journal is closed at this point, so no open connection has the file's pages cached
        // when they change underneath it.
        QVERIFY(writeFile(path, data));
        // Succeeds in spite of the noise because this object does not go through all the pages a
        // second time.
        QVERIFY(db.open());
        db.close();

        SyncJournalDb fresh(path);
        QVERIFY(!fresh.open());
    }

    // The name depends on four inputs: local folder, server address, remote folder and user. The
    // last four checks change one of them at a time and expect a different name.
    void makeDbName()
    {
        const QUrl url(QStringLiteral("https://cloud.example.org"));
        const QString name = SyncJournalDb::makeDbName(QStringLiteral("/home/ann/Cloud"), url, QStringLiteral("/"),
            QStringLiteral("ann"));
        QVERIFY(name.startsWith(QLatin1String(".sync_")));
        QVERIFY(name.endsWith(QLatin1String(".db")));
        // Six characters for ".sync_", twelve in the middle and three for ".db", 21 in total.
        QCOMPARE(name.size(), 6 + 12 + 3);
        // A trailing slash on the local folder must not change the name, or the same folder would
        // get a second, empty journal.
        QCOMPARE(SyncJournalDb::makeDbName(QStringLiteral("/home/ann/Cloud/"), url, QStringLiteral("/"),
                     QStringLiteral("ann")),
            name);
        QVERIFY(SyncJournalDb::makeDbName(QStringLiteral("/home/ann/Other"), url, QStringLiteral("/"),
                    QStringLiteral("ann"))
            != name);
        QVERIFY(SyncJournalDb::makeDbName(QStringLiteral("/home/ann/Cloud"),
                    QUrl(QStringLiteral("https://other.example.org")), QStringLiteral("/"), QStringLiteral("ann"))
            != name);
        QVERIFY(SyncJournalDb::makeDbName(QStringLiteral("/home/ann/Cloud"), url, QStringLiteral("/Photos"),
                    QStringLiteral("ann"))
            != name);
        QVERIFY(SyncJournalDb::makeDbName(QStringLiteral("/home/ann/Cloud"), url, QStringLiteral("/"),
                    QStringLiteral("bob"))
            != name);
    }

    // Walks through three situations in an order that matters: no old journal, an old one to move,
    // and an old one next to a new one. The last relies on the file that the second has put in
    // place.
    void maybeMigrateDb()
    {
        QTemporaryDir folder;
        const QString local = folder.path();
        const QString name = SyncJournalDb::makeDbName(local, QUrl(QStringLiteral("https://c.example")),
            QStringLiteral("/"), QStringLiteral("ann"));
        const QString newPath = local + QLatin1Char('/') + name;
        // Cutting the six characters of ".sync_" and putting "._sync_" in front gives the older
        // form of the same name.
        const QString oldPath = local + QStringLiteral("/._sync_") + name.mid(6);

        // Nothing to move.
        QVERIFY(SyncJournalDb::maybeMigrateDb(local, newPath));
        QVERIFY(!QFile::exists(newPath));

        // An old journal with an uncheckpointed WAL moves whole: the record in the WAL survives.
        {
            // Closing the journal would fold the log into the main file and delete it, so both
            // files are copied while it is still open. The copies then take the place of the
            // closed file and look like a journal whose process ended abruptly.
            SyncJournalDb old(oldPath);
            QVERIFY(old.setFileRecord(makeRecord("kept.txt")));
            QVERIFY(QFile::copy(oldPath, oldPath + QStringLiteral(".snap")));
            QVERIFY(QFile::copy(oldPath + QStringLiteral("-wal"), oldPath + QStringLiteral(".snap-wal")));
        }
        // QFile::rename does not overwrite, so the cleanly closed file has to go before the copy
        // can take its name.
        QFile::remove(oldPath);
        QVERIFY(QFile::rename(oldPath + QStringLiteral(".snap"), oldPath));
        QVERIFY(QFile::rename(oldPath + QStringLiteral(".snap-wal"), oldPath + QStringLiteral("-wal")));

        QVERIFY(SyncJournalDb::maybeMigrateDb(local, newPath));
        QVERIFY(!QFile::exists(oldPath));
        QVERIFY(!QFile::exists(oldPath + QStringLiteral("-wal")));
        QVERIFY(QFile::exists(newPath));
        {
            SyncJournalDb moved(newPath);
            SyncJournalFileRecord rec;
            QVERIFY(moved.getFileRecord(QStringLiteral("kept.txt"), &rec));
            QVERIFY(rec.isValid());
        }

        // With a new journal in place, an old one is left alone.
        QVERIFY(writeFile(oldPath, "old"));
        // Still reports success, although the old file is neither moved nor deleted.
        QVERIFY(SyncJournalDb::maybeMigrateDb(local, newPath));
        QCOMPARE(readFile(oldPath), QByteArray("old"));
    }

    // Compares what the journal sees inside a batch with what a second connection sees, which is
    // only what has been committed.
    void batchedWritesCommitTogether()
    {
        // Opens a connection of its own on each call, so the uncommitted writes of the journal are
        // not in the count.
        const auto committed = [this](const char *table) {
            return rawSingleText(dbPath(), QByteArray("SELECT count(*) FROM ").append(table).constData());
        };
        SyncJournalDb db(dbPath());
        QVERIFY(db.open());
        db.beginBatch();
        // What a resumed transfer needs is stored at once.
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = QStringLiteral("a.~tmp");
        info._valid = true;
        db.setDownloadInfo(QStringLiteral("a"), info);
        // Already visible from outside although the batch has begun and not ended.
        QCOMPARE(committed("download_info"), QByteArray("1"));
        QVERIFY(db.setFileRecord(makeRecord("a")));
        QVERIFY(db.setFileRecord(makeRecord("b")));
        // A change that is a transaction of its own runs inside the batch.
        QCOMPARE(db.getAndDeleteStaleDownloadInfos({}).size(), 1);
        // The journal's own connection sees both rows, while the raw count is 0.
        QCOMPARE(db.fileRecordCount(), 2);
        QCOMPARE(committed("files"), QByteArray("0"));
        QCOMPARE(committed("download_info"), QByteArray("1"));

        db.endBatch();
        // The two new records and the removed download entry become visible in the same commit.
        QCOMPARE(committed("files"), QByteArray("2"));
        QCOMPARE(committed("download_info"), QByteArray("0"));

        // Closing the journal commits what a batch holds.
        db.beginBatch();
        QVERIFY(db.setFileRecord(makeRecord("c")));
        db.close();
        QCOMPARE(committed("files"), QByteArray("3"));
    }

    // The stamp lets a caller find out whether the journal may have changed since it was taken. It
    // must stay equal across reads and differ after a change, whichever connection made it.
    void changeStampFollowsEveryChange()
    {
        SyncJournalDb db(dbPath());
        QVERIFY(db.open());
        QVERIFY(db.setFileRecord(makeRecord("a")));
        QVERIFY(db.setFileRecord(makeRecord("d", ItemTypeDirectory)));
        const auto stamp = db.changeStamp();
        QVERIFY(stamp.isValid());
        // Reads keep it.
        SyncJournalFileRecord rec;
        QVERIFY(db.getFileRecord(QByteArray("a"), &rec));
        QCOMPARE(paths([&db](const auto &cb) { return db.getFilesBelowPath({}, cb); }).size(), 2);
        QVERIFY(db.changeStamp() == stamp);

        // The order of the steps matters, as each builds on the state left by those before it. The
        // batch begun in the second step stays open through the delete and the scheduling, so
        // changes are also checked while uncommitted.
        const std::vector<std::pair<const char *, std::function<void()>>> changes = {
            {"own write", [&] { QVERIFY(db.setFileRecord(makeRecord("b"))); }},
            {"own write in a batch",
                [&] {
                    db.beginBatch();
                    QVERIFY(db.setFileRecord(makeRecord("c")));
                }},
            {"own delete", [&] { QVERIFY(db.deleteFileRecord(QStringLiteral("b"))); }},
            {"folder to list again", [&] { db.schedulePathForRemoteDiscovery(QByteArray("d")); }},
            {"commit of another connection",
                [&] {
                    // Ends the batch first, because its open write transaction would keep the raw
                    // connection from writing.
                    db.endBatch();
                    QVERIFY(rawExec(dbPath(), "UPDATE files SET etag = 'other' WHERE path = 'a'"));
                }},
            {"reopen", [&] { db.close(); }},
        };
        auto before = db.changeStamp();
        for (const auto &[what, change] : changes) {
            change();
            const auto after = db.changeStamp();
            // Compared with the stamp after the previous step, not with the first one, so each
            // change has to move it by itself. Validity is checked too, as an invalid stamp would
            // differ from anything.
            QVERIFY2(after.isValid() && after != before, what);
            before = after;
        }
        // Taken again with no change in between, even after the reopen, the stamp is the same.
        QVERIFY(db.changeStamp() == before);
        // An invalid stamp does not equal even another invalid one, so a caller without a real
        // stamp cannot conclude that nothing changed.
        QVERIFY(SyncJournalDb::ChangeStamp() != SyncJournalDb::ChangeStamp());
    }

    // Releases memory once in the middle of a batch and once outside of one. Neither may close the
    // connection, and the first may neither commit nor lose the pending write.
    void releasingMemoryKeepsConnectionAndBatch()
    {
        const auto committed = [this] { return rawSingleText(dbPath(), "SELECT count(*) FROM files"); };
        SyncJournalDb db(dbPath());
        QVERIFY(db.open());
        QVERIFY(db.setFileRecord(makeRecord("a")));
        db.beginBatch();
        QVERIFY(db.setFileRecord(makeRecord("b")));
        db.releaseMemory();
        QVERIFY(db.isOpen());
        // The batch's writes stay uncommitted and readable, and statements are prepared again.
        QCOMPARE(committed(), QByteArray("1"));
        SyncJournalFileRecord rec;
        QVERIFY(db.getFileRecord(QByteArray("b"), &rec));
        QCOMPARE(rec._etag, QByteArray("etag-b"));
        // A write after the release still joins the batch that was open before it, and endBatch()
        // then commits "b" and "c" together.
        QVERIFY(db.setFileRecord(makeRecord("c")));
        db.endBatch();
        QCOMPARE(committed(), QByteArray("3"));
        db.releaseMemory();
        QCOMPARE(db.fileRecordCount(), 3);
    }

    // Four threads share one journal object, so its methods have to do their own locking. The
    // paths contain the thread number, hence no thread overwrites another's rows and the totals
    // are exactly 4 * 100.
    void concurrentWriters()
    {
        SyncJournalDb db(dbPath());
        QVERIFY(db.open());
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The thread number is captured by value because the loop variable moves on while the
            // threads run.
            threads.emplace_back([&db, t] {
                for (int i = 0; i < 100; ++i) {
                    const QByteArray path = "t" + QByteArray::number(t) + "/f" + QByteArray::number(i);
                    // Results are not checked inside the threads; a write that failed or got lost
                    // shows in the counts at the end.
                    db.setFileRecord(makeRecord(path));
                    db.setPinStateForPath(path, PinState::OnlineOnly);
                    SyncJournalFileRecord rec;
                    db.getFileRecord(path, &rec);
                }
            });
        }
        // Joining comes before the counts, so they see finished work, and before the journal goes
        // out of scope while threads still use it.
        for (auto &thread : threads)
            thread.join();
        QCOMPARE(db.fileRecordCount(), 400);
        QCOMPARE(db.rawPinStates()->size(), 400);
    }
};

// Runs the tests with a core application only, so no display is needed. The include after it
// brings in the meta-object code, which is required because the Q_OBJECT class is defined in a
// source file and not in a header.
QTEST_GUILESS_MAIN(TestSyncJournalDb)
#include "tst_syncjournaldb.moc"
