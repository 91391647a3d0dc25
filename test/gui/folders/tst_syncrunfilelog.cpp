/*
 * Checks the text log of sync runs by writing real files and reading them back. A run goes through
 * start, optional item or lap lines, and finish, and appends to a file named after the synced
 * folder. The first line of that file holds the folder path, which tells folders with the same
 * last name apart. The remaining tests pin down the format of item and lap lines and the size at
 * which a new run moves the old file aside.
 */
#include "folders/syncrunfilelog.h"

#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

using namespace Kiv;

class TestSyncRunFileLog : public QObject {
    Q_OBJECT

private:
    // Worked out on each call, because the location depends on the organization and application
    // names that init sets.
    QString logDir() const { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }

    // Dropping empty parts keeps the final newline from counting as a line. A file that cannot be
    // opened gives an empty list, so callers compare the size before they use at().
    static QStringList readLines(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // With nothing logged in between, a run adds a start and a finish line. A new file also gets
    // the path and the header, which makes 4 lines.
    static QString runOnce(const QString &folderPath)
    {
        SyncRunLog log;
        log.start(folderPath);
        log.finish();
        return log.fileName();
    }

private slots:
    void init()
    {
        // Runs before every data row as well as every test. The expected names and line counts
        // rely on log files of earlier rows being out of the way.
        _env = std::make_unique<Test::TestEnv>();
        QVERIFY(_env->isValid());
        QCoreApplication::setOrganizationName(QStringLiteral("TestOrg"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_syncrunfilelog"));
    }

    void cleanup() { _env.reset(); }

    void fileNameAndHeader()
    {
        const QString path = QStringLiteral("/Users/me/Docs/");
        const QString fileName = runOnce(path);
        QCOMPARE(fileName, logDir() + QStringLiteral("/Docs_sync.log"));

        const QStringList lines = readLines(fileName);
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines.at(0), path);
        QCOMPARE(lines.at(1),
            QStringLiteral(
                "# timestamp | duration | file | instruction | dir | modtime | etag | size | fileId | status "
                "| errorString | http result code | other size | other modtime | X-Request-ID"));
        QVERIFY(lines.at(2).startsWith(QStringLiteral("#=#=#=# Syncrun started ")));
        QVERIFY(lines.at(2).endsWith(QLatin1Char('Z')));
        QVERIFY(lines.at(3).startsWith(QStringLiteral("#=#=#=# Syncrun finished ")));
        QVERIFY(lines.at(3).contains(QStringLiteral(" (last step: ")));

        // A second run appends to the same file without repeating the first two lines.
        QCOMPARE(runOnce(path), fileName);
        // The 4 lines of the first run plus a start and a finish line make 6.
        QCOMPARE(readLines(fileName).size(), 6);
    }

    // The folders of a row are run in order in one log directory, so each expected name depends on
    // the folders before it.
    void nameClashes_data()
    {
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("expectedNames");

        QTest::newRow("distinct last names")
            << QStringList{"/a/Docs/", "/a/Music/"} << QStringList{"Docs_sync.log", "Music_sync.log"};
        // Docs_sync.log already belongs to /Users/me/Docs/, so the parent part is put in front of
        // the name for /Work/Docs/.
        QTest::newRow("same last name") << QStringList{"/Users/me/Docs/", "/Work/Docs/"}
                                        << QStringList{"Docs_sync.log", "Work_Docs_sync.log"};
        // The repeated /x/Docs/ finds its own file again. For /z/y/x/Docs/ both Docs and x_Docs
        // belong to other folders, so the name grows to y_x_Docs.
        QTest::newRow("every part taken") << QStringList{"/x/Docs/", "/y/x/Docs/", "/x/Docs/",
            "/z/y/x/Docs/"} << QStringList{"Docs_sync.log", "x_Docs_sync.log", "Docs_sync.log", "y_x_Docs_sync.log"};
        // The part before Docs in //Docs/ is empty, so lengthening the name adds only the
        // underscore.
        QTest::newRow("empty first part")
            << QStringList{"/Docs/", "//Docs/"} << QStringList{"Docs_sync.log", "_Docs_sync.log"};
        // The relative path Docs/ has no further part to put in front, so a number is added. On
        // the second round both folders get their earlier names back.
        QTest::newRow("suffix _1 after all parts") << QStringList{"/Docs/", "Docs/", "/Docs/",
            "Docs/"} << QStringList{"Docs_sync.log", "Docs_1_sync.log", "Docs_sync.log", "Docs_1_sync.log"};
        // For /A/Docs/ the names Docs and A_Docs are taken, and the next part is the empty one
        // before the leading slash, hence _A_Docs. B/A/Docs/ passes the same two and ends at
        // B_A_Docs.
        QTest::newRow("lengthened step by step") << QStringList{"/Docs/", "A/Docs/", "/A/Docs/",
            "B/A/Docs/"} << QStringList{"Docs_sync.log", "A_Docs_sync.log", "_A_Docs_sync.log", "B_A_Docs_sync.log"};
    }

    void nameClashes()
    {
        QFETCH(QStringList, folders);
        QFETCH(QStringList, expectedNames);
        for (int i = 0; i < folders.size(); ++i) {
            const QString fileName = runOnce(folders.at(i));
            QCOMPARE(QFileInfo(fileName).fileName(), expectedNames.at(i));
            // The first line proves that the file belongs to this folder and was not shared with
            // another of the same name.
            QCOMPARE(readLines(fileName).value(0), folders.at(i));
        }
    }

    void itemLines_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QByteArray>("responseTimeStamp");
        QTest::addColumn<QString>("expectedLine");

        // Following the header's columns, the duration stays empty, 8 is the value of
        // InstructionNew, 2 of Down and 13 of Success.
        QTest::newRow("download")
            << int(SyncFileItem::Down) << int(InstructionNew) << QByteArray("12:00")
            << QStringLiteral("12:00||dir/a.txt|8|2|1700000000|etag1|42|fid1|13|oops|200|7|1600000000|req-1|");
        // Without a response time the line starts with two bars. The file column shows both the
        // old and the new name.
        QTest::newRow("rename")
            << int(SyncFileItem::Up) << int(InstructionRename) << QByteArray()
            << QStringLiteral("||dir/a.txt -> dir/b.txt|4|1|1700000000|etag1|42|fid1|13|oops|200|7|1600000000|req-1|");
        // Only the time of day is kept from a full HTTP date.
        QTest::newRow("http date")
            << int(SyncFileItem::Down) << int(InstructionSync) << QByteArray("Mon, 14 Dec 2026 10:11:12 GMT")
            << QStringLiteral("10:11:12||dir/a.txt|64|2|1700000000|etag1|42|fid1|13|oops|200|7|1600000000|req-1|");
        // An empty expected line means that logItem must write nothing.
        QTest::newRow("no direction") << int(SyncFileItem::None) << int(InstructionNew) << QByteArray() << QString();
        QTest::newRow("ignored") << int(SyncFileItem::Down) << int(InstructionIgnore) << QByteArray() << QString();
    }

    void itemLines()
    {
        QFETCH(int, direction);
        QFETCH(int, instruction);
        QFETCH(QByteArray, responseTimeStamp);
        QFETCH(QString, expectedLine);

        SyncFileItem item;
        item._file = QStringLiteral("dir/a.txt");
        item._renameTarget = instruction == InstructionRename ? QStringLiteral("dir/b.txt") : QString();
        item._direction = static_cast<SyncFileItem::Direction>(direction);
        item._instruction = static_cast<SyncInstruction>(instruction);
        item._responseTimeStamp = responseTimeStamp;
        item._modtime = 1700000000;
        item._etag = "etag1";
        item._size = 42;
        item._fileId = "fid1";
        item._status = SyncFileItem::Success;
        item._errorString = QStringLiteral("oops");
        item._httpErrorCode = 200;
        item._previousSize = 7;
        item._previousModtime = 1600000000;
        item._requestId = "req-1";

        SyncRunLog log;
        log.start(QStringLiteral("/data/Items/"));
        log.logItem(item);
        log.finish();

        const QStringList lines = readLines(log.fileName());
        // path, header, start, [item], finish
        if (expectedLine.isEmpty()) {
            QCOMPARE(lines.size(), 4);
            return;
        }
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines.at(3), expectedLine);
        // Each of the 15 columns ends with a bar, the last one included, so there are 15 bars and
        // not 14. This catches a dropped column.
        QCOMPARE(lines.at(3).count(QLatin1Char('|')), 15);
    }

    void lapLine()
    {
        SyncRunLog log;
        log.start(QStringLiteral("/data/Lap/"));
        log.logLap(QStringLiteral("Propagation starts"));
        log.finish();
        const QStringList lines = readLines(log.fileName());
        QCOMPARE(lines.size(), 5);
        // A lap line has five hash marks where the start and finish lines have four.
        QVERIFY(lines.at(3).startsWith(QStringLiteral("#=#=#=#=# Propagation starts ")));
        QVERIFY(lines.at(3).contains(QStringLiteral("msec, total: ")));
        QVERIFY(lines.at(3).endsWith(QStringLiteral(" msec)")));
    }

    void rotation_data()
    {
        QTest::addColumn<qint64>("existingSize");
        QTest::addColumn<bool>("rotated");
        // The limit itself is still allowed: only a file larger than maxLogFileSize is moved
        // aside.
        QTest::newRow("at the limit") << SyncRunLog::maxLogFileSize << false;
        QTest::newRow("one byte above") << SyncRunLog::maxLogFileSize + 1 << true;
    }

    void rotation()
    {
        QFETCH(qint64, existingSize);
        QFETCH(bool, rotated);

        const QString path = QStringLiteral("/data/Big/");
        const QString fileName = runOnce(path);
        {
            // The inner block closes the file, so the padding is on disk before the size is
            // checked. The padding is the wanted size minus what the first run wrote.
            QFile file(fileName);
            QVERIFY(file.open(QIODevice::Append));
            file.write(QByteArray(existingSize - file.size(), 'x'));
        }
        QCOMPARE(QFileInfo(fileName).size(), existingSize);
        // An older rotated file is replaced.
        {
            QFile old(fileName + QStringLiteral(".1"));
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("older");
        }

        QCOMPARE(runOnce(path), fileName);
        if (rotated) {
            // The old log must have moved as a whole and taken the place of the 5 byte file, while
            // the new run starts again with path and header.
            QCOMPARE(QFileInfo(fileName + QStringLiteral(".1")).size(), existingSize);
            const QStringList lines = readLines(fileName);
            QCOMPARE(lines.size(), 4);
            QCOMPARE(lines.at(0), path);
            QVERIFY(lines.at(1).startsWith(QStringLiteral("# timestamp | duration")));
        } else {
            // Without rotation the run is appended, and the .1 file keeps the 5 bytes of "older".
            QVERIFY(QFileInfo(fileName).size() > existingSize);
            QCOMPARE(QFileInfo(fileName + QStringLiteral(".1")).size(), qint64(5));
        }
    }

private:
    std::unique_ptr<Test::TestEnv> _env;
};

QTEST_GUILESS_MAIN(TestSyncRunFileLog)
#include "tst_syncrunfilelog.moc"
