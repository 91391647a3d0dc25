/*
 * Checks that a snapshot of a sync journal gives the same answers as the journal database it was
 * read from. A test fills a new database with awkward paths, reads the snapshot, then sends
 * identical queries to both and compares the records. Changes made through the journal must mark
 * the snapshot as no longer current while its answers still match, and a further read makes it
 * current again. A change made over a separate SQLite connection stays unnoticed unless the
 * journal is closed and reopened around it.
 */
#include "syncjournalsnapshot.h"

#include "syncjournaldb.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <sqlite3.h>

using namespace Kiv;

namespace {

// Derives the values from the path, so a record returned for the wrong path shows up in a
// comparison. "a/c" gives etag "etag-a/c", inode 1003, modification time 1700000003 and size 45.
// Paths of equal byte length share the three numbers and differ only in the texts.
SyncJournalFileRecord makeRecord(const QByteArray &path, ItemType type = ItemTypeFile)
{
    SyncJournalFileRecord rec;
    rec._path = path;
    rec._type = type;
    rec._etag = "etag-" + path;
    rec._fileId = "id-" + path;
    rec._inode = 1000 + quint64(path.size());
    rec._modtime = 1700000000 + path.size();
    rec._fileSize = 42 + path.size();
    return rec;
}

/// Every field set, at the edges of its range.
SyncJournalFileRecord fullRecord(const QByteArray &path)
{
    SyncJournalFileRecord rec = makeRecord(path, ItemTypeVirtualFile);
    // Above the largest signed 64-bit value. SQLite integers are signed, so this is kept as -16
    // and must come back as the same unsigned number.
    rec._inode = 0xfffffffffffffff0ULL;
    // One day before the epoch, so a negative time has to survive storing and reading.
    rec._modtime = -86400;
    // 1099511627779, too large for 32 bits; a truncated size would come back as 3.
    rec._fileSize = (qint64(1) << 40) + 3;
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
    return rec;
}

/// Names that sort around "/" ('-' and ' ' before it, '0' after), a folder whose records lack their
/// parents, encrypted folders on top and inside, empty and unicode values.
void fill(SyncJournalDb *db)
{
    // QVERIFY returns from the lambda only: a failed insert marks the test as failed, but the
    // remaining records are still added.
    const auto add = [db](const SyncJournalFileRecord &rec) { QVERIFY(db->setFileRecord(rec)); };
    for (const QByteArray &dir : QByteArrayList{"a", "a/b", "Fotos"})
        add(makeRecord(dir, ItemTypeDirectory));
    for (const QByteArray &file : QByteArrayList{"a b", "a-b", "a/b/d", "a/c", "a0", "ab", "x/y/z", "Fotos/Grüße 😀.jpg"})
        add(makeRecord(file));
    add(fullRecord("a/b/full"));
    // Cleared byte arrays are null, which covers rows without an etag or file id.
    SyncJournalFileRecord bare = makeRecord("b");
    bare._etag.clear();
    bare._fileId.clear();
    add(bare);
    SyncJournalFileRecord encrypted = makeRecord("enc", ItemTypeDirectory);
    encrypted._e2eEncryptionStatus = SyncJournalFileRecord::Encrypted;
    add(encrypted);
    // An encrypted folder inside another encrypted one, so the query for top encrypted folders has
    // a nested candidate to decide about.
    SyncJournalFileRecord inside = makeRecord("enc/5f2e", ItemTypeDirectory);
    inside._e2eEncryptionStatus = SyncJournalFileRecord::Encrypted;
    inside._e2eMangledName = "enc/5f2e";
    add(inside);
}

using Records = QList<SyncJournalFileRecord>;

// Keeps the order of the records, so comparing two results also compares the order in which they
// were delivered.
QByteArrayList pathsOf(const Records &records)
{
    QByteArrayList paths;
    for (const auto &rec : records)
        paths.append(rec._path);
    return paths;
}

/// What one read gives, by kind of read, through the snapshot or the journal itself.
template <typename Source>
Records query(Source &source, const QString &kind, const QByteArray &path)
{
    Records out;
    const auto collect = [&out](const SyncJournalFileRecord &rec) { out.append(rec); };
    bool ok = false;
    if (kind == QLatin1String("record")) {
        // Starts from a filled record so that a lookup without a match shows what it does to its
        // output. If one source resets the record and the other leaves it alone, the comparison
        // fails.
        SyncJournalFileRecord rec = makeRecord("not overwritten");
        ok = source.getFileRecord(QString::fromUtf8(path), &rec);
        out.append(rec);
    } else if (kind == QLatin1String("below")) {
        ok = source.getFilesBelowPath(path, collect);
    } else if (kind == QLatin1String("below, in place")) {
        // The filter turns down paths ending in "d", which among the filled paths is just "a/b/d".
        ok = source.readFilesBelowPath(
            path, [](QByteArrayView p) { return !p.endsWith("d"); }, collect);
    } else if (kind == QLatin1String("states")) {
        // Path, etag and file id are copied out because the collected records outlive the
        // callback. Fields that a state does not carry keep their defaults for both sources.
        ok = source.readFileStatesInPath(path, [&out](const SyncJournalDb::FileState &state) {
            SyncJournalFileRecord rec;
            rec._path = state.path.toByteArray();
            rec._inode = state.inode;
            rec._modtime = state.modtime;
            rec._fileSize = state.fileSize;
            rec._etag = state.etag.toByteArray();
            rec._fileId = state.fileId.toByteArray();
            out.append(rec);
        });
        // In no particular order.
        std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a._path < b._path; });
    } else if (kind == QLatin1String("top encrypted")) {
        // Takes no path, so the answer is the same for each queried path.
        ok = source.getTopE2eFolderRecords(collect);
    }
    // A failure becomes an extra record behind whatever was already delivered. One source failing
    // while the other succeeds is then a mismatch, and both failing counts as agreement.
    if (!ok)
        out.append(makeRecord("<error>"));
    return out;
}

const QStringList kinds = {QStringLiteral("record"), QStringLiteral("below"), QStringLiteral("below, in place"),
    QStringLiteral("states"), QStringLiteral("top encrypted")};
// Covers the root as "" and "/", leading and trailing slashes, folders known only from "x/y/z",
// and paths without a record.
const QByteArrayList queriedPaths = {"", "/", "a", "a/", "/a/b", "a/b/full", "a b", "a-b", "a0", "b", "x", "x/y",
    "x/y/z", "enc", "Fotos", "Fotos/Grüße 😀.jpg", "missing", "a/missing"};

/// Every read of the snapshot answers as the journal's own.
void compareWithJournal(const SyncJournalSnapshot &snapshot, SyncJournalDb &db)
{
    for (const QString &kind : kinds) {
        for (const QByteArray &path : queriedPaths) {
            // The snapshot is const here, so its query functions must be callable on a const
            // object.
            const Records fromSnapshot = query(snapshot, kind, path);
            const Records fromJournal = query(db, kind, path);
            const QByteArray what = kind.toUtf8() + " of \"" + path + '"';
            // Paths are compared before whole records because two path lists make a readable
            // failure message. A failure returns from this function only, and the calling test
            // goes on.
            QVERIFY2(pathsOf(fromSnapshot) == pathsOf(fromJournal),
                what + ": " + pathsOf(fromSnapshot).join(',') + " against " + pathsOf(fromJournal).join(','));
            QVERIFY2(fromSnapshot == fromJournal, what.constData());
        }
    }
}

} // namespace

class TestSyncJournalSnapshot : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // init() runs before each test function and each data row, so counting up gives each run its
    // own database file and no records carry over.
    int _round = 0;
    QString _path;

private slots:
    void init() { _path = _dir.filePath(QStringLiteral("journal%1.db").arg(++_round)); }

    /// One read, then every answer from it: also a change made behind the journal's back is not seen.
    void answersAsTheJournalFromOneRead()
    {
        SyncJournalDb db(_path);
        fill(&db);
        SyncJournalSnapshot snapshot(&db);
        QVERIFY(snapshot.read());
        QVERIFY(snapshot.isCurrent());
        QCOMPARE(snapshot.size(), db.fileRecordCount());
        compareWithJournal(snapshot, db);
        // Asked again to show that querying does not make the snapshot stale.
        QVERIFY(snapshot.isCurrent());

        // A second connection empties the table without the journal object taking part, so only
        // records already held by the snapshot can still answer.
        sqlite3 *raw = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(_path).constData(), &raw), SQLITE_OK);
        QCOMPARE(sqlite3_exec(raw, "DELETE FROM files", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
        // The folder itself is part of the result, while "a b", "a-b", "a0" and "ab" are not,
        // although they also begin with "a".
        QCOMPARE(pathsOf(query(snapshot, QStringLiteral("below"), "a")),
            (QByteArrayList{"a", "a/b", "a/b/d", "a/b/full", "a/c"}));
    }

    /// A record changed through the journal after the read: the snapshot answers what the journal now holds.
    void changesAfterTheReadAreSeen_data()
    {
        QTest::addColumn<QString>("change");
        // Each text is both the row name and the key that selects the branch in the test, so a new
        // row needs a matching branch there.
        for (const char *change : {"record rewritten", "record added to a folder", "record added to a new folder",
                 "record removed", "folder removed with its contents", "ETags above a path invalidated",
                 "all folder ETags invalidated", "table cleared", "journal closed and reopened"})
            QTest::newRow(change) << QString::fromLatin1(change);
    }

    void changesAfterTheReadAreSeen()
    {
        QFETCH(QString, change);
        SyncJournalDb db(_path);
        fill(&db);
        SyncJournalSnapshot snapshot(&db);
        QVERIFY(snapshot.read());

        if (change == QLatin1String("record rewritten")) {
            // "a/c" already exists, so this replaces a record instead of adding one.
            SyncJournalFileRecord rec = makeRecord("a/c");
            rec._etag = "changed on the server";
            rec._inode = 7;
            QVERIFY(db.setFileRecord(rec));
        } else if (change == QLatin1String("record added to a folder")) {
            QVERIFY(db.setFileRecord(makeRecord("a/b/new")));
        } else if (change == QLatin1String("record added to a new folder")) {
            // "missing" is also a queried path, so a lookup that had no match at the time of the
            // read must now find a record.
            QVERIFY(db.setFileRecord(makeRecord("missing")));
        } else if (change == QLatin1String("record removed")) {
            QVERIFY(db.deleteFileRecord(QStringLiteral("a/b/full")));
        } else if (change == QLatin1String("folder removed with its contents")) {
            QVERIFY(db.deleteFileRecord(QStringLiteral("a"), true));
        } else if (change == QLatin1String("ETags above a path invalidated")) {
            db.schedulePathForRemoteDiscovery(QStringLiteral("a/b/d"));
        } else if (change == QLatin1String("all folder ETags invalidated")) {
            db.forceRemoteDiscoveryNextSync();
        } else if (change == QLatin1String("table cleared")) {
            db.clearFileTable();
        } else if (change == QLatin1String("journal closed and reopened")) {
            // The row is deleted while the journal is closed, so no journal call reports it.
            // Reopening alone must make the snapshot count as outdated.
            db.close();
            sqlite3 *raw = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(_path).constData(), &raw), SQLITE_OK);
            QCOMPARE(sqlite3_exec(raw, "DELETE FROM files WHERE path = 'a/c'", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(raw);
            QVERIFY(db.open());
        } else {
            QFAIL("no steps for this change");
        }
        QVERIFY(!snapshot.isCurrent());
        // Compared while outdated: stale records must not be returned even though read() has not
        // been called again.
        compareWithJournal(snapshot, db);

        // Read again, it answers from itself once more.
        QVERIFY(snapshot.read());
        QVERIFY(snapshot.isCurrent());
        compareWithJournal(snapshot, db);
    }

    void unreadableJournalFailsTheRead()
    {
        // A folder takes the place of the database file, so SQLite cannot open it.
        QVERIFY(QDir().mkpath(_path));
        SyncJournalDb db(_path);
        SyncJournalSnapshot snapshot(&db);
        QVERIFY(!snapshot.read());
        QVERIFY(!snapshot.isCurrent());
        SyncJournalFileRecord rec;
        // Without a successful read the queries must report failure, which a caller could
        // otherwise mistake for "no such record".
        QVERIFY(!snapshot.getFileRecord(QStringLiteral("a"), &rec));
        QVERIFY(!snapshot.getFilesBelowPath(QByteArray(), [](const SyncJournalFileRecord &) {}));
    }
};

QTEST_GUILESS_MAIN(TestSyncJournalSnapshot)
#include "tst_syncjournalsnapshot.moc"
