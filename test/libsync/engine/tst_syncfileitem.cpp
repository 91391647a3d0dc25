/*
 * Tests how a sync item is built from the properties a server lists, turned into a journal record
 * and back, and counted in sync progress. A slot ending in _data fills a table of named rows, and
 * Qt Test runs the slot without that ending once per row. Server data enters as a string map
 * through SyncFileItem::fromProperties, and the checks read the fields of the returned item. The
 * progress test is one sequence whose later expectations rest on earlier calls.
 */
#include "network/etag.h"
#include "engine/progressdispatcher.h"
#include "engine/syncfileitem.h"
#include "syncjournalfilerecord.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <sys/stat.h>

using namespace Kiv;

using PropertyMap = QMap<QString, QString>;

class TestSyncFileItem : public QObject {
    Q_OBJECT

private slots:
    // Values in a row must follow the column order and types. A bare string literal is stored as a
    // QString, so the QByteArray columns need an explicit QByteArray.
    void fromProperties_data()
    {
        QTest::addColumn<PropertyMap>("properties");
        QTest::addColumn<int>("type");
        QTest::addColumn<qint64>("modtime");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("fileId");
        QTest::addColumn<QString>("permissions");
        QTest::addColumn<QByteArray>("checksum");

        // Both ids are given and "id" is expected to win over "fileid". Of the two checksums only
        // the SHA1 entry remains. The date is 1445412480 seconds after the epoch.
        QTest::newRow("file") << PropertyMap{{"resourcetype", ""}, {"getlastmodified", "Wed, 21 Oct 2015 07:28:00 GMT"},
            {"getcontentlength", "1234"}, {"getetag", "\"5f3a\""}, {"fileid", "123"}, {"id", "00000123ocabc"},
            {"permissions", "RGDNVW"}, {"checksums", "SHA1:2ef7bde608ce5404e97d5f042f95f89f1c232871 MD5:abc"}}
                              << int(ItemTypeFile) << qint64(1445412480) << qint64(1234) << QByteArray("5f3a")
                              << QByteArray("00000123ocabc") << "RGDNVW"
                              << QByteArray("SHA1:2ef7bde608ce5404e97d5f042f95f89f1c232871");
        // For this folder "size" wins over "getcontentlength", giving 4096 and not 0. Without an
        // "id" property, "fileid" supplies the file id.
        QTest::newRow("folder with size property") << PropertyMap{{"resourcetype", "collection"}, {"size", "4096"},
            {"getcontentlength", "0"}, {"getetag", "W/\"abc\""}, {"fileid", "7"}}
                                                   << int(ItemTypeDirectory) << qint64(0) << qint64(4096)
                                                   << QByteArray("abc") << QByteArray("7") << "" << QByteArray();
        QTest::newRow("gzip etag suffix, bad date")
            << PropertyMap{{"getetag", "\"tag-gzip\""}, {"getlastmodified", "yesterday"}} << int(ItemTypeFile)
            << qint64(0) << qint64(0) << QByteArray("tag") << QByteArray() << "" << QByteArray();
    }

    void fromProperties()
    {
        // The alias is needed here: the comma between the map's key and value types would make the
        // macro see an extra argument.
        QFETCH(PropertyMap, properties);
        QFETCH(int, type);
        QFETCH(qint64, modtime);
        QFETCH(qint64, size);
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, fileId);
        QFETCH(QString, permissions);
        QFETCH(QByteArray, checksum);

        const auto item = SyncFileItem::fromProperties(QStringLiteral("dir/name"), properties,
            RemotePermissions::WildGuessMountedSubProperty);
        QCOMPARE(item->_file, QStringLiteral("dir/name"));
        QCOMPARE(int(item->_type), type);
        QCOMPARE(item->_modtime, modtime);
        QCOMPARE(item->_size, size);
        QCOMPARE(item->_etag, etag);
        QCOMPARE(item->_fileId, fileId);
        // A null permission set means that the server sent no permissions property. Only the first
        // row has one, so the other two must give null.
        QCOMPARE(item->_remotePerm.isNull(), !properties.contains(QStringLiteral("permissions")));
        // The order of the letters is not compared, so both sides are sorted first: "RGDNVW"
        // becomes "DGNRVW" whichever order toString() uses.
        const auto sorted = [](QString s) {
            std::sort(s.begin(), s.end());
            return s;
        };
        QCOMPARE(sorted(item->_remotePerm.toString()), sorted(permissions));
        QCOMPARE(item->_checksumHeader, checksum);
        QCOMPARE(item->_instruction, InstructionNone);
        QCOMPARE(item->_locked, SyncFileItemEnums::UnlockedItem);
    }

    // Traced for W/"abc-gzip": without the weak marker and the quotes it is abc-gzip, and without
    // the suffix abc. The suffix sits inside the quotes, so it ends the text only once the closing
    // quote is gone.
    void cleanedEtags_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("clean");
        QTest::newRow("a quoted tag loses its quotes") << QByteArray("\"5f3a\"") << QByteArray("5f3a");
        QTest::newRow("a weak tag loses its marker and quotes") << QByteArray("W/\"6-662a\"") << QByteArray("6-662a");
        QTest::newRow("a compressing front end's suffix goes") << QByteArray("\"abc-gzip\"") << QByteArray("abc");
        QTest::newRow("weak with the suffix") << QByteArray("W/\"abc-gzip\"") << QByteArray("abc");
        QTest::newRow("an unquoted tag stays as it is") << QByteArray("abc") << QByteArray("abc");
        QTest::newRow("white space around a header value goes") << QByteArray(" \"abc\"\r\n") << QByteArray("abc");
        // One character cannot be both the opening and the closing quote, so quotes go only as a
        // pair.
        QTest::newRow("a lone quote is kept") << QByteArray("\"") << QByteArray("\"");
        QTest::newRow("only the end's suffix goes") << QByteArray("\"a-gzip-b\"") << QByteArray("a-gzip-b");
        QTest::newRow("nothing stays nothing") << QByteArray() << QByteArray();
    }

    /// One cleaning for every answer that carries an ETag: a listing's, a PUT's and a GET's agree.
    void cleanedEtags()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, clean);
        QCOMPARE(cleanEtag(raw), clean);
        // The property path must agree with the direct call. The row texts are ASCII, so the
        // conversion to QString loses nothing.
        const auto listed = SyncFileItem::fromProperties(QStringLiteral("f"),
            {{QStringLiteral("getetag"), QString::fromUtf8(raw)}}, RemotePermissions::WildGuessMountedSubProperty);
        QCOMPARE(listed->_etag, clean);
    }

    // An unreadable date yields 0, so the rows expecting 0 are the refused ones. No accepted row
    // uses the epoch itself, which would look the same as a failure.
    void lastModifiedDates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("expected");
        // Qt::UTC keeps the expected seconds fixed; in local time they would shift with the time
        // zone of the machine running the test.
        const auto utc = [](int y, int mo, int d, int h, int mi, int s) {
            return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC).toSecsSinceEpoch();
        };
        QTest::newRow("plain date") << "Sun, 06 Nov 1994 08:49:37 GMT" << utc(1994, 11, 6, 8, 49, 37);
        QTest::newRow("surrounding white space") << "  Mon, 01 Jan 2024 00:00:00 GMT\n" << utc(2024, 1, 1, 0, 0, 0);
        QTest::newRow("leap day") << "Thu, 29 Feb 2024 23:59:59 GMT" << utc(2024, 2, 29, 23, 59, 59);
        // One minute before the epoch is -60, so a negative time is a valid result and must not be
        // clamped to 0 or taken for a failure.
        QTest::newRow("before the epoch") << "Wed, 31 Dec 1969 23:59:00 GMT" << qint64(-60);
        // The year 2400 is divisible by 400 and has a 29 February, unlike 2100. The date falls
        // right after that leap day, so a wrong century rule would shift the result by 86400
        // seconds.
        QTest::newRow("far future") << "Tue, 01 Mar 2400 12:00:00 GMT" << utc(2400, 3, 1, 12, 0, 0);
        QTest::newRow("no leap day in 2100") << "Mon, 29 Feb 2100 00:00:00 GMT" << qint64(0);
        QTest::newRow("day out of range") << "Fri, 32 Jan 2021 00:00:00 GMT" << qint64(0);
        QTest::newRow("hour out of range") << "Fri, 01 Jan 2021 24:00:00 GMT" << qint64(0);
        QTest::newRow("unknown month") << "Fri, 01 Foo 2021 00:00:00 GMT" << qint64(0);
        QTest::newRow("another zone") << "Fri, 01 Jan 2021 00:00:00 CET" << qint64(0);
        QTest::newRow("trailing text") << "Fri, 01 Jan 2021 00:00:00 GMTX" << qint64(0);
        QTest::newRow("cut short") << "Fri, 01 Jan 2021 00:00" << qint64(0);
        QTest::newRow("not a date") << "yesterday" << qint64(0);
        QTest::newRow("empty") << "" << qint64(0);
    }

    void lastModifiedDates()
    {
        QFETCH(QString, text);
        QFETCH(qint64, expected);
        const auto item = SyncFileItem::fromProperties(QStringLiteral("f"), {{QStringLiteral("getlastmodified"), text}},
            RemotePermissions::WildGuessMountedSubProperty);
        QCOMPARE(item->_modtime, expected);
    }

    // Lock details arrive as strings and must land in typed fields: "1" becomes LockedItem and "2"
    // becomes TokenLock. The values all differ, "alice" and "Alice" by case, so swapped fields
    // would be noticed.
    void lockProperties()
    {
        const PropertyMap props{{"lock", "1"}, {"lock-owner", "alice"}, {"lock-owner-displayname", "Alice"},
            {"lock-owner-type", "2"}, {"lock-owner-editor", "office"}, {"lock-time", "1700000000"},
            {"lock-timeout", "1800"}, {"lock-token", "tok"}};
        const auto item = SyncFileItem::fromProperties(QStringLiteral("f"), props,
            RemotePermissions::UseMountRootProperty);
        QCOMPARE(item->_locked, SyncFileItemEnums::LockedItem);
        QCOMPARE(item->_lockOwnerId, QStringLiteral("alice"));
        QCOMPARE(item->_lockOwnerDisplayName, QStringLiteral("Alice"));
        QCOMPARE(item->_lockOwnerType, SyncFileItemEnums::TokenLock);
        QCOMPARE(item->_lockEditorApp, QStringLiteral("office"));
        QCOMPARE(item->_lockTime, qint64(1700000000));
        QCOMPARE(item->_lockTimeout, qint64(1800));
        QCOMPARE(item->_lockToken, QStringLiteral("tok"));

        // An unknown owner type keeps the default instead of an out-of-range enum value.
        const auto odd = SyncFileItem::fromProperties(QStringLiteral("f"),
            PropertyMap{{"lock", "1"}, {"lock-owner-type", "9"}}, RemotePermissions::UseMountRootProperty);
        QCOMPARE(odd->_lockOwnerType, SyncFileItemEnums::UserLock);
    }

    void destination()
    {
        SyncFileItem item;
        item._file = QStringLiteral("old");
        QCOMPARE(item.destination(), QStringLiteral("old"));
        item._renameTarget = QStringLiteral("new");
        QCOMPARE(item.destination(), QStringLiteral("new"));
        QVERIFY(!item.isEmpty());
        QVERIFY(SyncFileItem().isEmpty());
    }

    // A real file is needed because the record's inode is compared with the one stat() reports. A
    // failed check returns from the function, so later steps do not run without a usable file.
    void journalRecordRoundTrip()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto localFile = dir.filePath(QStringLiteral("a.txt"));
        QFile f(localFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
        f.close();
        struct stat st { };
        QCOMPARE(::stat(QFile::encodeName(localFile).constData(), &st), 0);

        SyncFileItem item;
        item._file = QStringLiteral("a.txt");
        item._type = ItemTypeVirtualFileDownload;
        // This is not the time of the file just written, so getting 1000 back shows that the time
        // came from the item and not from disk.
        item._modtime = 1000;
        item._size = 1;
        item._etag = "e";
        item._fileId = "00000001oc";
        item._locked = SyncFileItemEnums::LockedItem;
        item._lockOwnerId = QStringLiteral("bob");

        const auto record = item.toSyncJournalFileRecordWithInode(localFile);
        QCOMPARE(record.path(), QStringLiteral("a.txt"));
        QCOMPARE(record._inode, quint64(st.st_ino));
        // A pending download is a plain file once recorded.
        QCOMPARE(record._type, ItemTypeFile);
        QVERIFY(record._lockstate._locked);

        const auto back = SyncFileItem::fromSyncJournalFileRecord(record);
        QCOMPARE(back->_file, QStringLiteral("a.txt"));
        QCOMPARE(back->_modtime, qint64(1000));
        QCOMPARE(back->_etag, QByteArray("e"));
        QCOMPARE(back->_fileId, QByteArray("00000001oc"));
        QCOMPARE(back->_inode, quint64(st.st_ino));
        QCOMPARE(back->_locked, SyncFileItemEnums::LockedItem);
        QCOMPARE(back->_lockOwnerId, QStringLiteral("bob"));
    }

    // Three items are offered to the totals: a 10000 byte upload, a new folder and an item with no
    // instruction set. The first two count as files and only the upload adds bytes.
    void progressTotalsAndEstimates()
    {
        ProgressInfo progress;
        SyncFileItem upload;
        upload._file = QStringLiteral("big");
        upload._instruction = InstructionNew;
        upload._direction = SyncFileItem::Up;
        upload._size = 10000;
        SyncFileItem folder;
        folder._file = QStringLiteral("dir");
        folder._type = ItemTypeDirectory;
        folder._instruction = InstructionNew;
        SyncFileItem untouched;
        untouched._file = QStringLiteral("same");

        for (const auto &item : {upload, folder, untouched})
            progress.adjustTotalsForFile(item);
        QCOMPARE(progress.totalFiles(), qint64(2));
        QCOMPARE(progress.totalSize(), qint64(10000));
        QVERIFY(ProgressInfo::isSizeDependent(upload));
        QVERIFY(!ProgressInfo::isSizeDependent(folder));

        progress.setStatus(ProgressInfo::Propagation);
        progress.setProgressItem(upload, 0);
        QCOMPARE(progress.currentFile(), qint64(1));
        QVERIFY(!progress.trustEta());
        // Each pass reports another 1000 bytes before updating the estimates, so the update has
        // new progress to work with. Elapsed time is passed in as a number, which spares the test
        // real waiting.
        for (int second = 1; second <= 4; ++second) {
            progress.setProgressItem(upload, second * 1000);
            progress.updateEstimates(1000);
        }
        QCOMPARE(progress.completedSize(), qint64(4000));
        QVERIFY(progress.trustEta());
        const auto total = progress.totalProgress();
        QVERIFY(total.estimatedBandwidth > 500);
        QVERIFY(total.estimatedEta > 0);
        QVERIFY(progress.fileProgress(upload).estimatedBandwidth > 0);

        // Completion credits the full size, so the total jumps from the 4000 reported so far to
        // 10000. The item leaves the current items and is kept as the last completed one.
        progress.setProgressComplete(upload);
        QCOMPARE(progress.completedSize(), qint64(10000));
        QCOMPARE(progress.completedFiles(), qint64(1));
        QCOMPARE(progress._lastCompletedItem._file, QStringLiteral("big"));
        QVERIFY(progress._currentItems.isEmpty());
        QCOMPARE(Progress::asActionString(upload), QStringLiteral("uploading"));
        QVERIFY(Progress::isWarningKind(SyncFileItem::Conflict));
        QVERIFY(!Progress::isWarningKind(SyncFileItem::Success));
    }

    // The spy records only signals sent after its creation, so it comes first. The counts are read
    // without running an event loop, so the signal must be emitted within setProgressInfo()
    // itself.
    void dispatcherDropsProgressWithoutFolder()
    {
        QSignalSpy spy(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo);
        ProgressDispatcher::instance()->setProgressInfo(QString(), ProgressInfo());
        QCOMPARE(spy.count(), 0);
        ProgressDispatcher::instance()->setProgressInfo(QStringLiteral("f"), ProgressInfo());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.first().first().toString(), QStringLiteral("f"));
    }
};

QTEST_GUILESS_MAIN(TestSyncFileItem)
#include "tst_syncfileitem.moc"
