/*
 * Checks how FolderSelectiveSync moves paths between the black, white and undecided lists of a
 * sync journal, and what it asks of its folder meanwhile. The journal is a real database in the
 * TestEnv, while RecordingFolder takes the folder's place and counts the calls it gets. Tests fill
 * the lists, call FolderSelectiveSync and then read back lists, counters and signals. Paths passed
 * without a trailing slash are stored with one, so the expected lists say "c/" where a test passes
 * "c".
 */
#include "folders/folderselectivesync.h"

#include "config/configfile.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenv.h"

#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

/// The folder side of the selective sync: records what it was asked to do.
class RecordingFolder : public FolderSelectiveSync::Host {
public:
    // A made-up path: it only appears as the prefix of the local path in the size limit question.
    QString cleanLocalPath() const override { return QStringLiteral("/sync/root"); }
    bool isSyncingOrHydrating() const override { return syncing; }
    void slotTerminateSync() override { ++terminated; }
    void startScheduleSelfTimer() override { ++selfTimerStarts; }
    void schedulePathForLocalDiscovery(const QString &relativePath) override { localDiscovery.append(relativePath); }
    void scheduleImmediately() override { ++immediateRuns; }

    // Set by a test to pretend that a run is going on; isSyncingOrHydrating() returns it
    // unchanged.
    bool syncing = false;
    int terminated = 0;
    int selfTimerStarts = 0;
    int immediateRuns = 0;
    QStringList localDiscovery;
};

using List = SyncJournalDb::SelectiveSyncListType;

} // namespace

class TestFolderSelectiveSync : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<SyncJournalDb> _journal;
    // The same object serves all tests because FolderSelectiveSync is constructed on it, so init()
    // resets it by assignment.
    RecordingFolder _folder;
    std::unique_ptr<FolderSelectiveSync> _sync;

    // Sorts the entries, so the comparisons do not depend on the order in which the journal
    // returns them.
    QStringList list(List type)
    {
        bool ok = false;
        QStringList entries = _journal->getSelectiveSyncList(type, &ok);
        // QVERIFY returns without a value on failure, which does not compile in a function
        // returning a list. Inside the lambda it records the failure, and list() carries on.
        [&] { QVERIFY(ok); }();
        entries.sort();
        return entries;
    }

    // Writes a directory record as a finished sync would leave it. The path doubles as file id,
    // which keeps the ids distinct.
    void addDirectory(const QByteArray &path, bool encrypted)
    {
        SyncJournalFileRecord record;
        record._path = path;
        record._type = ItemTypeDirectory;
        record._etag = "e";
        record._fileId = path;
        record._e2eEncryptionStatus = encrypted ? SyncJournalFileRecord::Encrypted
                                                : SyncJournalFileRecord::NotEncrypted;
        QVERIFY(_journal->setFileRecord(record));
    }

private slots:
    void init()
    {
        _env = std::make_unique<TestEnv>();
        _journal = std::make_unique<SyncJournalDb>(_env->makeDir(QStringLiteral("sync")) + QStringLiteral("/.sync.db"));
        // Clears the counters before the new FolderSelectiveSync is built on the folder.
        _folder = RecordingFolder();
        _sync = std::make_unique<FolderSelectiveSync>(_folder, *_journal);
    }

    // FolderSelectiveSync goes first because it works on the journal, and the journal before the
    // environment that holds its database file.
    void cleanup()
    {
        _sync.reset();
        _journal.reset();
        _env.reset();
    }

    void testMovesBetweenLists_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("black");
        QTest::addColumn<QStringList>("white");
        QTest::addColumn<QStringList>("undecided");

        // Before each move: "a/" is black-listed, "b/" white-listed, "c/" undecided.
        QTest::newRow("undecided to black") << "black"
                                            << "c" << QStringList{"a/", "c/"} << QStringList{"b/"} << QStringList{};
        // A folder stays on one list at a time: "b/" joins the black list and leaves the white
        // list empty, while "c/" is not touched.
        QTest::newRow("white to black") << "black"
                                        << "b/" << QStringList{"a/", "b/"} << QStringList{} << QStringList{"c/"};
        QTest::newRow("black to white") << "white"
                                        << "a" << QStringList{} << QStringList{"a/", "b/"} << QStringList{"c/"};
        QTest::newRow("undecided to white") << "white"
                                            << "c/" << QStringList{"a/"} << QStringList{"b/", "c/"} << QStringList{};
        // An absolute path of an old configuration becomes relative; the absolute entry goes.
        QTest::newRow("legacy absolute path") << "legacy"
                                              << "/c" << QStringList{"a/", "c/"} << QStringList{"b/"} << QStringList{};
        // Only "/c" is converted. For "c" nothing changes: the absolute entry stays, sorted before
        // "a/", and "c/" remains undecided.
        QTest::newRow("relative path is no legacy path")
            << "legacy"
            << "c" << QStringList{"/c/", "a/"} << QStringList{"b/"} << QStringList{"c/"};
    }

    void testMovesBetweenLists()
    {
        QFETCH(QString, operation);
        QFETCH(QString, path);
        QFETCH(QStringList, black);
        QFETCH(QStringList, white);
        QFETCH(QStringList, undecided);
        _journal->setSelectiveSyncList(List::SelectiveSyncBlackList, {QStringLiteral("a/")});
        _journal->setSelectiveSyncList(List::SelectiveSyncWhiteList, {QStringLiteral("b/")});
        _journal->setSelectiveSyncList(List::SelectiveSyncUndecidedList, {QStringLiteral("c/")});
        // Puts the old absolute entry beside "a/", stored as "/c/", for both legacy rows.
        if (operation == QLatin1String("legacy"))
            _sync->addToList(QStringLiteral("/c"), List::SelectiveSyncBlackList);

        if (operation == QLatin1String("black"))
            _sync->moveToBlackList(path);
        else if (operation == QLatin1String("white"))
            _sync->moveToWhiteList(path);
        else
            _sync->migrateLegacyBlackListPath(path);

        QCOMPARE(list(List::SelectiveSyncBlackList), black);
        QCOMPARE(list(List::SelectiveSyncWhiteList), white);
        QCOMPARE(list(List::SelectiveSyncUndecidedList), undecided);
    }

    void testNewBigFolderIsHeldBackOnce()
    {
        QSignalSpy undecided(_sync.get(), &FolderSelectiveSync::undecidedFolderAdded);
        _journal->setSelectiveSyncList(List::SelectiveSyncWhiteList, {QStringLiteral("chosen/")});

        // The repeated call must change nothing, as the folder is already on the lists.
        _sync->newBigFolderDiscovered(QStringLiteral("big"), false);
        _sync->newBigFolderDiscovered(QStringLiteral("big"), false);
        // A folder the user chose to sync is asked about, but keeps syncing.
        _sync->newBigFolderDiscovered(QStringLiteral("chosen"), true);

        QCOMPARE(list(List::SelectiveSyncBlackList), QStringList{"big/"});
        QCOMPARE(list(List::SelectiveSyncWhiteList), QStringList{"chosen/"});
        QCOMPARE(list(List::SelectiveSyncUndecidedList), (QStringList{"big/", "chosen/"}));
        // One signal for "big/" and one for "chosen/"; the second call for "big" adds none.
        QCOMPARE(undecided.count(), 2);
        QCOMPARE(undecided.at(0).at(0).toString(), QStringLiteral("big/"));
        QCOMPARE(_folder.terminated, 0);
    }

    void testExistingFolderNowBig_data()
    {
        QTest::addColumn<bool>("stopSyncing");
        QTest::newRow("keeps syncing") << false;
        QTest::newRow("stops syncing") << true;
    }

    // The setting decides the list: the folder goes to the black list if syncing stops and to the
    // white list if it goes on. It becomes undecided in both cases, and the user is asked once.
    void testExistingFolderNowBig()
    {
        QFETCH(bool, stopSyncing);
        // The settings are written through temporary objects, so they have to reach the stored
        // configuration to have an effect.
        ConfigFile().setStopSyncingExistingFoldersOverLimit(stopSyncing);
        ConfigFile().setNewBigFolderSizeLimit(true, 7);
        QSignalSpy questions(_sync.get(), &FolderSelectiveSync::sizeLimitQuestionAsked);
        QSignalSpy undecided(_sync.get(), &FolderSelectiveSync::undecidedFolderAdded);

        _sync->existingFolderNowBig(QStringLiteral("grown"));

        const QStringList grown{QStringLiteral("grown/")};
        QCOMPARE(list(List::SelectiveSyncBlackList), stopSyncing ? grown : QStringList());
        QCOMPARE(list(List::SelectiveSyncWhiteList), stopSyncing ? QStringList() : grown);
        QCOMPARE(list(List::SelectiveSyncUndecidedList), grown);
        // Stopping terminates the sync and starts the self timer, even though the recorded folder
        // is not syncing here. Going on does neither.
        QCOMPARE(_folder.terminated, stopSyncing ? 1 : 0);
        QCOMPARE(_folder.selfTimerStarts, stopSyncing ? 1 : 0);
        QCOMPARE(undecided.count(), 1);
        QCOMPARE(questions.count(), 1);
        const auto question = questions.at(0).at(0).value<FolderSizeLimitQuestion>();
        QCOMPARE(question.path, QStringLiteral("grown"));
        // Built from the folder's root, the path and a closing slash, whereas question.path keeps
        // the form that was passed in.
        QCOMPARE(question.localPath, QStringLiteral("/sync/root/grown/"));
        QCOMPARE(question.limitMb, qint64(7));
        // Stopping is only offered while the folder still syncs.
        QCOMPARE(question.offerStop, !stopSyncing);

        // Once the folder is on a list, the user was asked already.
        _sync->existingFolderNowBig(QStringLiteral("grown"));
        QCOMPARE(questions.count(), 1);
    }

    // "secret/inner" lies in an encrypted folder that is listed already, so it gets no entry of
    // its own. "plain" is not encrypted, which makes "plain/vault" the topmost encrypted folder on
    // its branch.
    void testRemoveLocalE2eFilesBlackListsTopmostEncryptedFolders()
    {
        addDirectory("secret", true);
        addDirectory("secret/inner", true);
        addDirectory("plain", false);
        addDirectory("plain/vault", true);
        _journal->setSelectiveSyncList(List::SelectiveSyncBlackList, {QStringLiteral("old/")});
        _journal->setSelectiveSyncList(List::SelectiveSyncUndecidedList, {QStringLiteral("big/")});
        _folder.syncing = true;

        _sync->removeLocalE2eFiles();

        QCOMPARE(list(List::SelectiveSyncBlackList), (QStringList{"old/", "plain/vault/", "secret/"}));
        // Holds only the folders added by this call, so "old/", which was black-listed before, is
        // not among them.
        QCOMPARE(list(List::SelectiveSyncE2eFoldersToRemoveFromBlacklist), (QStringList{"plain/vault/", "secret/"}));
        QCOMPARE(list(List::SelectiveSyncUndecidedList), QStringList());
        QCOMPARE(_folder.terminated, 1);
        // The order of the discovery calls is not part of the check.
        _folder.localDiscovery.sort();
        QCOMPARE(_folder.localDiscovery, (QStringList{"plain/vault/", "secret/"}));
        QCOMPARE(_folder.immediateRuns, 1);

        // Nothing new to take out: no run is asked for.
        _sync->removeLocalE2eFiles();
        // Both folders are black-listed by now, so the second call finds nothing to add and leaves
        // this list empty. The running sync is not terminated again either.
        QCOMPARE(list(List::SelectiveSyncE2eFoldersToRemoveFromBlacklist), QStringList());
        QCOMPARE(_folder.immediateRuns, 1);
        QCOMPARE(_folder.terminated, 1);
    }
};

// No window is shown here, so an application object without a GUI is enough.
QTEST_GUILESS_MAIN(TestFolderSelectiveSync)
#include "tst_folderselectivesync.moc"
