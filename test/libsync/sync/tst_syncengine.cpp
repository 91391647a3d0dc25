/*
 * Runs the sync engine end to end and checks both sides, the journal and the requests afterwards.
 * Two kinds of server are used: a real Apache WebDAV server whose data folder the tests change on
 * disk, and a FakeDav model behind FakeServer, where requests can be inspected, delayed or
 * refused. The usual path is to bring both sides in step with converge(), make one change, run
 * once, inspect the items, then converge and compare. The journal links the runs of one test.
 * Parts such as the throttle, the background writer and the upload body are also tested alone.
 */
#include "account/account.h"
#include "account/httpcredentials.h"
#include "config/configfile.h"
#include "davserver.h"
#include "engine/computechecksum.h"
#include "engine/streamchecksum.h"
#include "engine/localdiscoverytracker.h"
#include "engine/progressdispatcher.h"
#include "excludedfiles.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "filelock.h"
#include "filesystem.h"
#include "network/bandwidththrottle.h"
#include "propagation/backgroundfilewriter.h"
#include "propagation/uploaddevice.h"
#include "services/accountfactory.h"
#include "sync/syncengine.h"
#include "sync/syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "syncrun.h"
#include "testenv.h"
#include "testfiles.h"
#include "utility.h"
#include "vfs.h"
#include "vfspluginloader.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cstdio>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

/// Bytes that tell their place: a piece written out of place or twice shows in a comparison.
QByteArray patterned(int size)
{
    // The period of 251 shares no factor with block sizes that are powers of two, so a shift by a
    // whole block changes the bytes: offset 0 holds 0, offset 256 holds 5. The second term
    // separates distant stretches: offset 65521 gives 65521 % 251 + 1 = 11, where offset 10 gives
    // 10. Sums beyond a byte wrap in the cast, which leaves the pattern repeatable.
    QByteArray content(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        content[i] = char(i % 251 + i / 65521);
    return content;
}

/// The tree below root without the server's lock folders (and conflict copies unless asked for).
Tree syncedTree(const QString &root, bool withConflicts = false)
{
    // The filter returns true for a path to leave out. ".DAV" is looked for at the start and after
    // a slash, since a lock folder can turn up at the root or in a subfolder.
    return Test::readTree(root, [withConflicts](const QString &rel) {
        return rel.startsWith(QLatin1String(".DAV")) || rel.contains(QLatin1String("/.DAV"))
            || (!withConflicts && Utility::isConflictFile(rel));
    });
}

SyncFileItemPtr find(const QList<SyncFileItemPtr> &items, const QString &path)
{
    // Gives the first item with this original path, or a null pointer when the run made none. For
    // a rename _file is the old name and _renameTarget the new one.
    for (const auto &item : items) {
        if (item->_file == path)
            return item;
    }
    return {};
}

} // namespace

// One Apache server and one account serve the whole class; local folder, journal and engine are
// new for each test and each data row. Helpers that use those members need init() to have run.
class TestSyncEngine : public QObject {
    Q_OBJECT

public:
    /// Enough long names that their folder's entries take several reads of the directory.
    static constexpr int manyFiles = 400;
    static QString manyName(int i)
    {
        // Zero padding to four digits makes the names sort by number: manyName(0) ends in
        // 0000.txt, and manyName(399), the last one for manyFiles = 400, in 0399.txt.
        return QStringLiteral("many/a file with a name long enough that the folder's entries fill blocks %1.txt")
            .arg(i, 4, 10, QLatin1Char('0'));
    }
    // A path on the server's own disk, so a test can change the server without a request and
    // behind the engine's back.
    QString serverFile(const QString &rel) const { return _server.dataDir() + QLatin1Char('/') + rel; }
    QString localFile(const QString &rel) const { return _local + rel; }

    void writeServer(const QString &rel, const QByteArray &contents)
    {
        // The new file belongs to the test's user at first; handing over the data folder lets
        // Apache read and change it. Code that creates server paths in another way has to do this
        // itself, as the "first download" scenario does for its empty folder.
        writeFileStamped(serverFile(rel), contents);
        giveToServerUser(_server.dataDir());
    }

    // Returns whether the run succeeded and hands back its items on request; a list used before
    // holds just the latest run's items afterwards.
    bool runSync(QList<SyncFileItemPtr> *done = nullptr) { return Test::runSync(_engine, done); }
    void confirmRemovingAllFiles(bool confirm)
    {
        // Starts from the current options, so parallel jobs or a virtual file system set earlier
        // are kept.
        SyncOptions options = _engine->syncOptions();
        options._confirmRemovingAllFiles = confirm;
        _engine->setSyncOptions(options);
    }

    /// Runs to convergence: the run succeeds and the next one transfers nothing.
    void converge()
    {
        // A failing check returns from this helper alone; the calling test goes on, already marked
        // as failed. The second run is the real proof: a first run may succeed and still leave the
        // journal out of step, which would show as another transfer.
        QVERIFY(runSync());
        QList<SyncFileItemPtr> second;
        QVERIFY(runSync(&second));
        QString what;
        QVERIFY2(Test::changedNothing(second, &what), qPrintable(what));
    }

    void compareSides()
    {
        // Names are compared before contents, so a missing or extra file is reported as such.
        // Conflict copies are left out on both sides; a test that expects one has to look for it
        // itself.
        const Tree local = syncedTree(QDir(_local).absolutePath());
        const Tree server = syncedTree(_server.dataDir());
        QCOMPARE(local.keys(), server.keys());
        QCOMPARE(local, server);
    }

    /// Gives the engine the real suffix plug-in, started on the test's folder.
    QSharedPointer<Vfs> useSuffixVfs()
    {
        // A failure returns a null pointer, which the callers check with QVERIFY. The journal has
        // to be open first, because the plug-in is started with it and the pin state is set right
        // after.
        if (!_journal->isOpen() && !_journal->open())
            return {};
        setVfsPluginDirectory(qEnvironmentVariable("VANDRA_BIN_DIR") + QStringLiteral("/plugins"));
        std::unique_ptr<Vfs> created = createVfsFromPlugin(Vfs::WithSuffix);
        if (!created)
            return {};
        VfsSetupParams params;
        params._filesystemPath = _local;
        params._remotePath = QStringLiteral("/");
        params._account = _account;
        params._journal = _journal;
        created->start(params);
        // As a folder does when virtual files are switched on.
        if (!created->setPinState(QString(), PinState::Unspecified))
            return {};
        // Ownership passes from the unique_ptr to a shared pointer held by the engine's options
        // and the caller. The options are made anew here, so settings given earlier fall back to
        // their defaults.
        QSharedPointer<Vfs> vfs(created.release());
        SyncOptions options;
        options._vfs = vfs;
        _engine->setSyncOptions(options);
        return vfs;
    }

    /// Points the engine at another server.
    void useAccount(const AccountPtr &account, const SyncOptions &options = SyncOptions())
    {
        // The old engine goes before the new one is made, so two never work on the same folder and
        // journal. Signal connections to the old engine are lost with it, so a test connects its
        // spies after this call.
        delete _engine;
        _engine = new SyncEngine(account, _local, options, QStringLiteral("/"), _journal, this);
    }

    static AccountPtr makeAccount(const QUrl &url, const QString &user, const QString &password)
    {
        AccountPtr account = AccountFactory::create();
        account->setUrl(url);
        account->setDavUser(user);
        account->setCredentials(new HttpCredentials(user, password));
        return account;
    }

    static AccountPtr fakeServerAccount(const FakeServer &server)
    {
        return makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));
    }

    /// The Apache server's user, at url (the server itself or a proxy in front of it).
    AccountPtr serverAccount(const QUrl &url) const { return makeAccount(url, _server.user(), _server.password()); }

    /// The local tree equals the model's.
    void compareWith(const FakeDav &dav)
    {
        // The model's root entry has the empty key and no counterpart in the local listing, so it
        // is skipped. Folders get a trailing slash to match the keys read from disk, which also
        // makes an empty folder count in the comparison.
        Tree expected;
        for (auto it = dav.entries().cbegin(); it != dav.entries().cend(); ++it) {
            if (!it.key().isEmpty())
                expected.insert(it->dir ? it.key() + QLatin1Char('/') : it.key(), it->content);
        }
        QCOMPARE(syncedTree(QDir(_local).absolutePath()), expected);
    }

    static quint64 inodeOf(const QString &path)
    {
        // 0 stands for a path that cannot be examined. Tests use the number to tell a file that
        // was renamed from one written anew with the same content.
        struct stat st;
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
    }

    SyncJournalFileRecord record(const QString &path)
    {
        // A path the journal does not know gives a record whose isValid() is false, so callers can
        // test for absence without a separate result.
        SyncJournalFileRecord rec;
        _journal->getFileRecord(path, &rec);
        return rec;
    }

private:
    TestEnv _env;
    DavServer _server;
    AccountPtr _account;
    QString _local;
    // Journal and engine have the test object as parent, yet cleanup() deletes them each time, so
    // they live for one test or data row.
    SyncJournalDb *_journal = nullptr;
    SyncEngine *_engine = nullptr;
    // Counts the calls of init() and numbers the local folder and the journal file, so a test
    // starts without what the one before it left.
    int _round = 0;

private slots:
    void initTestCase()
    {
        QString error;
        // If the server does not start, this check fails initTestCase(), and Qt Test then skips
        // the tests of the class.
        QVERIFY2(_server.start(&error), qPrintable(error));
        // The age limit is a static setting and holds for engines made later too. At 0 a file
        // written a moment ago is uploaded at once; with a limit it would be put off as perhaps
        // still being written, which fileDatedInTheFutureIsUploaded() checks.
        SyncEngine::setMinimumFileAgeForUpload(0);
        _account = serverAccount(_server.baseUrl());
    }

    void init()
    {
        ++_round;
        // The server keeps running while its data folder is replaced, so the new folder has to be
        // handed to the server's user again before a request can create something in it.
        QDir(_server.dataDir()).removeRecursively();
        QDir().mkpath(_server.dataDir());
        giveToServerUser(_server.dataDir());
        _local = _env.makeDir(QStringLiteral("local%1").arg(_round)) + QLatin1Char('/');
        _journal = new SyncJournalDb(_env.root() + QStringLiteral("/journal%1.db").arg(_round), this);
        SyncOptions options;
        _engine = new SyncEngine(_account, _local, options, QStringLiteral("/"), _journal, this);
    }

    void cleanup()
    {
        // The engine goes first, since it was given the pointer to the journal.
        delete _engine;
        _engine = nullptr;
        delete _journal;
        _journal = nullptr;
    }

    void twoSidedScenarios_data()
    {
        QTest::addColumn<QString>("scenario");
        // The name is both the row's title and the value the test branches on. A name without a
        // branch ends in the QFAIL of the last else, so it cannot pass by doing nothing.
        for (const char *name : {"first download", "first upload", "local edit", "remote edit", "both edited",
                 "local delete", "remote delete", "local rename", "remote rename", "local folder rename",
                 "deep new trees", "edited here, deleted there", "deleted here, edited there"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void twoSidedScenarios()
    {
        QFETCH(QString, scenario);

        // Common start: a few files on both sides, in step.
        const bool startEmpty = scenario == QLatin1String("first download")
            || scenario == QLatin1String("first upload");
        // The two first-run scenarios begin with an empty journal. The others need the three files
        // recorded as in step, because an edit, delete or rename can be told only from a record of
        // the earlier state.
        if (!startEmpty) {
            writeServer(QStringLiteral("a.txt"), "alpha");
            writeServer(QStringLiteral("docs/b.txt"), "bravo");
            writeServer(QStringLiteral("docs/deep/c.bin"), QByteArray(70000, 'c'));
            converge();
            compareSides();
        }

        if (scenario == QLatin1String("first download")) {
            writeServer(QStringLiteral("a.txt"), "alpha");
            writeServer(QStringLiteral("sub/b.bin"), patterned(300000));
            // Large enough to be written on the background writer.
            writeServer(QStringLiteral("sub/large.bin"), patterned(5 * 1024 * 1024 + 3));
            writeServer(QStringLiteral("x/y/z/deep.txt"), "deep");
            QDir().mkpath(serverFile(QStringLiteral("empty")));
            // mkpath() made the empty folder after the last writeServer(), so ownership is handed
            // over once more.
            giveToServerUser(_server.dataDir());
        } else if (scenario == QLatin1String("first upload")) {
            writeFileStamped(localFile(QStringLiteral("a.txt")), "alpha");
            writeFileStamped(localFile(QStringLiteral("sub/b.bin")), patterned(300000));
            writeFileStamped(localFile(QStringLiteral("sub/large.bin")), patterned(5 * 1024 * 1024 + 3));
            writeFileStamped(localFile(QStringLiteral("x/y/z/deep.txt")), "deep");
            QDir().mkpath(localFile(QStringLiteral("empty")));
        } else if (scenario == QLatin1String("local edit")) {
            writeFileStamped(localFile(QStringLiteral("docs/b.txt")), "bravo edited here");
        } else if (scenario == QLatin1String("remote edit")) {
            writeServer(QStringLiteral("docs/b.txt"), "bravo edited there");
        } else if (scenario == QLatin1String("both edited")) {
            writeFileStamped(localFile(QStringLiteral("a.txt")), "alpha, local version");
            writeServer(QStringLiteral("a.txt"), "alpha, server version");
        } else if (scenario == QLatin1String("local delete")) {
            QVERIFY(QFile::remove(localFile(QStringLiteral("docs/b.txt"))));
            QVERIFY(QDir(localFile(QStringLiteral("docs/deep"))).removeRecursively());
        } else if (scenario == QLatin1String("remote delete")) {
            QVERIFY(QFile::remove(serverFile(QStringLiteral("docs/b.txt"))));
            QVERIFY(QDir(serverFile(QStringLiteral("docs/deep"))).removeRecursively());
        } else if (scenario == QLatin1String("local rename")) {
            QVERIFY(QFile::rename(localFile(QStringLiteral("docs/b.txt")), localFile(QStringLiteral("docs/b2.txt"))));
        } else if (scenario == QLatin1String("remote rename")) {
            QVERIFY(QFile::rename(serverFile(QStringLiteral("docs/b.txt")), serverFile(QStringLiteral("b-moved.txt"))));
        } else if (scenario == QLatin1String("local folder rename")) {
            // The folder moves with its files inside, so the later check that docs/b.txt is gone
            // covers this scenario as well as the single rename.
            QVERIFY(QDir().rename(localFile(QStringLiteral("docs")), localFile(QStringLiteral("papers"))));
        } else if (scenario == QLatin1String("deep new trees")) {
            for (int i = 0; i < 5; ++i) {
                // Two trees without a name in common, four folders deep with five files each,
                // appear on both sides at once. One run has to carry them in both directions.
                writeFileStamped(localFile(QStringLiteral("l1/l2/l3/l4/here%1.txt").arg(i)), QByteArray::number(i));
                writeServer(QStringLiteral("r1/r2/r3/r4/there%1.txt").arg(i), QByteArray::number(i * 7));
            }
        } else if (scenario == QLatin1String("edited here, deleted there")) {
            // In this case and the next an edit meets a delete. The edit wins whichever side made
            // it, so the content checked at the end is the edited text.
            writeFileStamped(localFile(QStringLiteral("docs/b.txt")), "kept because edited");
            QVERIFY(QFile::remove(serverFile(QStringLiteral("docs/b.txt"))));
        } else if (scenario == QLatin1String("deleted here, edited there")) {
            QVERIFY(QFile::remove(localFile(QStringLiteral("docs/b.txt"))));
            writeServer(QStringLiteral("docs/b.txt"), "kept because edited there");
        } else {
            QFAIL(qPrintable(QStringLiteral("no steps for the scenario \"%1\"").arg(scenario)));
        }

        converge();
        compareSides();

        // Read again with conflict copies included, which compareSides() leaves out.
        const Tree local = syncedTree(QDir(_local).absolutePath(), true);
        if (scenario == QLatin1String("both edited")) {
            // The server's version keeps the name and the local one moves into a conflict copy.
            // The copy stays on this side; compareSides() could not have noticed an upload of it,
            // hence the separate look at the server.
            QCOMPARE(local.value(QStringLiteral("a.txt")), QByteArray("alpha, server version"));
            QStringList conflicts;
            for (auto it = local.cbegin(); it != local.cend(); ++it) {
                if (Utility::isConflictFile(it.key()))
                    conflicts.append(it.key());
            }
            QCOMPARE(conflicts.size(), 1);
            QCOMPARE(local.value(conflicts.first()), QByteArray("alpha, local version"));
            QVERIFY(!QFile::exists(serverFile(conflicts.first())));
        } else if (scenario == QLatin1String("edited here, deleted there")) {
            QCOMPARE(local.value(QStringLiteral("docs/b.txt")), QByteArray("kept because edited"));
        } else if (scenario == QLatin1String("deleted here, edited there")) {
            QCOMPARE(local.value(QStringLiteral("docs/b.txt")), QByteArray("kept because edited there"));
        } else if (scenario == QLatin1String("local rename") || scenario == QLatin1String("local folder rename")) {
            QVERIFY(!local.contains(QStringLiteral("docs/b.txt")));
        }
        // A download is first written under a temporary name with ".~vandra_" in it. One that is
        // still there after two runs would mean a transfer whose last step was left out.
        for (const QString &path : local.keys())
            QVERIFY2(!path.contains(QLatin1String(".~vandra_")), qPrintable(path));
    }
    void excludedAndBlackListedPathsUntouched()
    {
        writeServer(QStringLiteral("kept/a.txt"), "alpha");
        writeServer(QStringLiteral("big/huge.bin"), QByteArray(1000, 'h'));
        writeFileStamped(localFile(QStringLiteral("~draft.tmp")), "excluded by the list");
        writeFileStamped(localFile(QStringLiteral("kept/partial.part")), "excluded too");
        writeFileStamped(localFile(QStringLiteral(".hidden")), "hidden");
        // The folder is listed with a trailing slash. It exists on the server alone, and being
        // left out here must not read as deleted here, so the server's copy has to survive the
        // runs.
        _journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {QStringLiteral("big/")});
        // A listener makes the file states, and their exclude verdicts, be worked out for every item.
        connect(&_engine->syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, this, [] {});

        converge();

        // What the runs classified is not kept between runs: it would hold memory the size of the tree.
        QCOMPARE(_engine->excludedFiles().cachedVerdictCount(), 0);
        QVERIFY(!QFile::exists(localFile(QStringLiteral("big"))));
        QVERIFY(QFile::exists(serverFile(QStringLiteral("big/huge.bin"))));
        QVERIFY(QFile::exists(serverFile(QStringLiteral("kept/a.txt"))));
        QVERIFY(QFile::exists(localFile(QStringLiteral("kept/a.txt"))));
        for (const char *name : {"~draft.tmp", "kept/partial.part", ".hidden"}) {
            // Exclusion works in both directions: the local file is not uploaded, and it is not
            // removed for being absent on the server.
            QVERIFY2(QFile::exists(localFile(QLatin1String(name))), name);
            QVERIFY2(!QFile::exists(serverFile(QLatin1String(name))), name);
        }
    }

    void watcherProbeFilesNeverSync()
    {
        // Hidden files sync here, so only the probe names keep these two out of the run.
        _engine->setIgnoreHiddenFiles(false);
        // The probe names count at the root of the sync folder alone. The same name below "sub" is
        // an ordinary file and is uploaded, as is another hidden file at the root.
        writeFileStamped(localFile(QStringLiteral(".corvanesync.log")), "local probe");
        writeFileStamped(localFile(QStringLiteral(".corvanepermissions.log")), "local probe");
        writeFileStamped(localFile(QStringLiteral(".ordinary-hidden")), "synced");
        writeFileStamped(localFile(QStringLiteral("sub/.corvanesync.log")), "a user's file below the root");
        writeServer(QStringLiteral(".corvanesync.log"), "server probe");

        converge();

        // Both sides hold this name with different contents, so a transfer in either direction
        // would overwrite one of the two texts compared here.
        QCOMPARE(syncedTree(QDir(_local).absolutePath(), true).value(QStringLiteral(".corvanesync.log")),
            QByteArray("local probe"));
        QCOMPARE(syncedTree(_server.dataDir(), true).value(QStringLiteral(".corvanesync.log")),
            QByteArray("server probe"));
        QVERIFY(!QFile::exists(serverFile(QStringLiteral(".corvanepermissions.log"))));
        QVERIFY(QFile::exists(serverFile(QStringLiteral(".ordinary-hidden"))));
        QVERIFY(QFile::exists(serverFile(QStringLiteral("sub/.corvanesync.log"))));
    }

    /// A download's writes explain the watcher's reports: the file by what the write left there, its
    /// temporary file by its name alone.
    void downloadsAreTheEnginesOwnWrites()
    {
        writeServer(QStringLiteral("sub/\u00e9t\u00e9.txt"), "from the server");
        QVERIFY(runSync());
        const QString target = localFile(QStringLiteral("sub/\u00e9t\u00e9.txt"));
        // Built like a real temporary name: in the target's folder, ".~vandra_" before the file
        // name and a short suffix after it. The test creates no such file, so the answer rests on
        // the name.
        const QString temporary = QStringLiteral("sub/.~vandra_\u00e9t\u00e9.txt.1f2e");
        bool settled = false;
        QVERIFY(_engine->wasFileTouched(target, &settled));
        QVERIFY(settled);
        settled = false;
        QVERIFY(_engine->wasFileTouched(localFile(temporary), &settled));
        QVERIFY(settled);

        // A matching name is not enough: the same relative path outside the sync folder is
        // refused, as is a path inside it that the run did not write.
        QVERIFY(!_engine->wasFileTouched(_env.root() + QLatin1Char('/') + temporary));
        QVERIFY(!_engine->wasFileTouched(localFile(QStringLiteral("sub/other.txt"))));
        // After the edit the file no longer matches what the download left there, so the change is
        // put down to the user.
        QVERIFY(writeFileStamped(target, "edited by the user", 3));
        QVERIFY(!_engine->wasFileTouched(target, &settled));
    }

    void deleteEverythingQuestion_data()
    {
        QTest::addColumn<bool>("deletedOnServer");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<bool>("restore");
        QTest::newRow("server emptied, answer no") << true << true << true;
        QTest::newRow("server emptied, answer yes") << true << true << false;
        QTest::newRow("local folder emptied, answer no") << false << true << true;
        QTest::newRow("local folder emptied, answer yes") << false << true << false;
        // A listener alone does not make the engine ask.
        QTest::newRow("server emptied, not to be confirmed") << true << false << true;
        QTest::newRow("local folder emptied, not to be confirmed") << false << false << true;
    }

    void deleteEverythingQuestion()
    {
        QFETCH(bool, deletedOnServer);
        QFETCH(bool, confirm);
        QFETCH(bool, restore);
        confirmRemovingAllFiles(confirm);
        writeServer(QStringLiteral("a.txt"), "alpha");
        writeServer(QStringLiteral("sub/b.txt"), "bravo");
        converge();

        const QString emptied = deletedOnServer ? _server.dataDir() : QDir(_local).absolutePath();
        QVERIFY(QFile::remove(emptied + QStringLiteral("/a.txt")));
        QVERIFY(QDir(emptied + QStringLiteral("/sub")).removeRecursively());

        int asked = 0;
        SyncFileItem::Direction askedDirection = SyncFileItem::None;
        connect(_engine, &SyncEngine::aboutToRemoveAllFiles, this,
            [&](SyncFileItem::Direction direction, const std::function<void(bool)> &callback) {
                // The engine puts its question through a callback, answered here at once: true
                // restores the files, false lets the removal go ahead.
                ++asked;
                askedDirection = direction;
                callback(restore);
            });
        QVERIFY(runSync());
        QCOMPARE(asked, confirm ? 1 : 0);
        // The direction is the way the removal would travel: Down when the server was emptied, Up
        // when the local folder was.
        if (confirm)
            QCOMPARE(askedDirection, deletedOnServer ? SyncFileItem::Down : SyncFileItem::Up);

        const QString other = deletedOnServer ? QDir(_local).absolutePath() : _server.dataDir();
        // The files survive on the other side if the question was asked and answered with restore.
        // In the rows without confirmation restore is true as well, but it is never asked for and
        // the removal goes through. The emptied side gets nothing back within this run.
        QCOMPARE(QFile::exists(other + QStringLiteral("/a.txt")), confirm && restore);
        QCOMPARE(QFile::exists(other + QStringLiteral("/sub/b.txt")), confirm && restore);
        QVERIFY(!QFile::exists(emptied + QStringLiteral("/a.txt")));
    }

    /// Files in step are settled while listing; a removal beside them still is no removal of everything.
    void removalBesideFilesInStep_data()
    {
        QTest::addColumn<bool>("deletedOnServer");
        QTest::newRow("removed on the server") << true;
        QTest::newRow("removed locally") << false;
    }

    void removalBesideFilesInStep()
    {
        QFETCH(bool, deletedOnServer);
        writeServer(QStringLiteral("a.txt"), "alpha");
        writeServer(QStringLiteral("b.txt"), "bravo");
        converge();

        const QString emptied = deletedOnServer ? _server.dataDir() : QDir(_local).absolutePath();
        QVERIFY(QFile::remove(emptied + QStringLiteral("/a.txt")));
        // Switched on so that a wrong verdict of "everything is gone" would show as a question.
        // b.txt is in step and gets no item, so the items alone do not tell that something
        // remains.
        confirmRemovingAllFiles(true);
        int asked = 0;
        connect(_engine, &SyncEngine::aboutToRemoveAllFiles, this,
            [&](SyncFileItem::Direction, const std::function<void(bool)> &callback) {
                ++asked;
                callback(true);
            });
        QList<SyncFileItemPtr> items;
        QVERIFY(runSync(&items));
        QCOMPARE(asked, 0);
        for (const auto &item : std::as_const(items))
            QVERIFY2(item->_file != QLatin1String("b.txt"), "a file in step got an item");
        compareSides();
        QVERIFY(!QFile::exists(localFile(QStringLiteral("a.txt"))));
        QVERIFY(QFile::exists(serverFile(QStringLiteral("b.txt"))));
    }

    /// The local side is walked folder by folder as the listings arrive: a change anywhere in a tree that
    /// is otherwise in step is found, and only it gets an item. A file on one side that is a folder on
    /// the other is an error of that item.
    void changesInATreeInStep_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("typeClash");
        for (const char *name : {"local edit deep down", "remote edit deep down", "local file replaced by a copy",
                 "new local tree below a listed folder", "excluded local file deep down", "excluded local folder"})
            QTest::newRow(name) << QString::fromLatin1(name) << false;
        for (const char *name : {"local file made a folder", "remote file made a folder", "local folder made a file"})
            QTest::newRow(name) << QString::fromLatin1(name) << true;
    }

    void changesInATreeInStep()
    {
        QFETCH(QString, change);
        QFETCH(bool, typeClash);
        // A chain four folders deep with a file at each level, plus a folder "o" that no case
        // changes, so an item for an untouched neighbour is caught by the check further down.
        for (const char *path : {"top.txt", "a/a1.txt", "a/b/b1.txt", "a/b/c/c1.txt", "a/b/c/d/d1.txt", "o/o1.txt"})
            writeServer(QLatin1String(path), QByteArray("in step: ") + path);
        converge();

        QString changed;
        if (change == QLatin1String("local edit deep down")) {
            changed = QStringLiteral("a/b/c/d/d1.txt");
            writeFileStamped(localFile(changed), "edited here");
        } else if (change == QLatin1String("remote edit deep down")) {
            changed = QStringLiteral("a/b/c/d/d1.txt");
            writeServer(changed, "edited there");
        } else if (change == QLatin1String("local file replaced by a copy")) {
            // Same bytes, size and time, another inode: only the journal learns of it.
            changed = QStringLiteral("a/b/c/d/d1.txt");
            // copy() gives the bytes a new inode and a new time. The time is set back, then
            // ::rename() puts the copy over the original, which QFile::rename() would refuse
            // because the target exists. The last check makes sure that the inode really differs
            // from the recorded one.
            const QString file = localFile(changed);
            const QString copy = localFile(QStringLiteral("copy.tmp"));
            QVERIFY(QFile::copy(file, copy));
            QFile stamped(copy);
            QVERIFY(stamped.open(QIODevice::ReadWrite));
            QVERIFY(stamped.setFileTime(QFileInfo(file).lastModified(), QFileDevice::FileModificationTime));
            stamped.close();
            QCOMPARE(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(file).constData()), 0);
            QVERIFY(inodeOf(file) != record(changed)._inode);
        } else if (change == QLatin1String("local file made a folder")) {
            changed = QStringLiteral("a/b/b1.txt");
            QVERIFY(QFile::remove(localFile(changed)));
            writeFileStamped(localFile(changed + QStringLiteral("/inside/deeper.txt")), "a folder now");
        } else if (change == QLatin1String("remote file made a folder")) {
            changed = QStringLiteral("a/b/b1.txt");
            QVERIFY(QFile::remove(serverFile(changed)));
            writeServer(changed + QStringLiteral("/inside.txt"), "a folder now");
        } else if (change == QLatin1String("local folder made a file")) {
            changed = QStringLiteral("a/b/c");
            QVERIFY(QDir(localFile(changed)).removeRecursively());
            writeFileStamped(localFile(changed), "a file now");
        } else if (change == QLatin1String("new local tree below a listed folder")) {
            changed = QStringLiteral("a/b/new");
            writeFileStamped(localFile(changed + QStringLiteral("/x/y/z.txt")), "new");
        } else if (change == QLatin1String("excluded local file deep down")) {
            // changed stays empty in the two excluded cases, which turns the checks below around:
            // the run may not yield a single item.
            writeFileStamped(localFile(QStringLiteral("a/b/c/d/download.part")), "never synced");
        } else if (change == QLatin1String("excluded local folder")) {
            writeFileStamped(localFile(QStringLiteral("a/b/System Volume Information/inside.txt")), "never synced");
        } else {
            QFAIL(qPrintable(QStringLiteral("no steps for the change \"%1\"").arg(change)));
        }

        QList<SyncFileItemPtr> items;
        // A type clash fails the run, the other changes do not. Items may name the changed path or
        // something below it, and the path itself must have one, with an error exactly when the
        // types clash.
        QCOMPARE(runSync(&items), !typeClash);
        bool found = false;
        for (const auto &item : std::as_const(items)) {
            QVERIFY2(!changed.isEmpty()
                    && (item->_file == changed || item->_file.startsWith(changed + QLatin1Char('/'))),
                qPrintable(QStringLiteral("an item for %1").arg(item->_file)));
            if (item->_file == changed) {
                found = true;
                QCOMPARE(item->hasErrorStatus(), typeClash);
            }
        }
        QCOMPARE(found, !changed.isEmpty());
        if (typeClash)
            return;
        converge();
        // Excluded files stay on the local side alone, so the two trees cannot be equal; the
        // server is checked for their absence instead.
        if (changed.isEmpty()) {
            QVERIFY(!QFile::exists(serverFile(QStringLiteral("a/b/c/d/download.part"))));
            QVERIFY(!QFile::exists(serverFile(QStringLiteral("a/b/System Volume Information"))));
        } else {
            compareSides();
        }
    }

    /// A folder in step whose entries take several reads of the directory, with names beyond ASCII (one
    /// outside the basic plane, one that UTF-16 and code points order apart): a run with nothing changed
    /// gives no item, and a change to one of its files gives that file an item and no other file one.
    void manyFilesInStep_data()
    {
        QTest::addColumn<QString>("changed");
        QTest::addColumn<bool>("here");
        QTest::newRow("nothing changed") << QString() << false;
        QTest::newRow("last long name, edited here") << manyName(manyFiles - 1) << true;
        QTest::newRow("first long name, edited there") << manyName(0) << false;
        // U+1F600 and U+E000 are the pair that sorts both ways: in UTF-16 the first begins with
        // the unit D83D and comes before E000, while by code point, and in UTF-8, it comes after.
        // Code that merged a list in one order with a list in the other would lose a match here.
        QTest::newRow("outside the basic plane, edited here") << QStringLiteral("many/\U0001F600.txt") << true;
        QTest::newRow("private use, edited there") << QStringLiteral("many/\uE000.txt") << false;
        QTest::newRow("accented, edited here") << QStringLiteral("many/\u00E9t\u00E9.txt") << true;
    }

    void manyFilesInStep()
    {
        QFETCH(QString, changed);
        QFETCH(bool, here);
        QStringList names;
        for (int i = 0; i < manyFiles; ++i)
            names.append(manyName(i));
        names << QStringLiteral("many/\U0001F600.txt") << QStringLiteral("many/\uE000.txt")
              << QStringLiteral("many/\u00E9t\u00E9.txt") << QStringLiteral("many/\u65E5\u672C.txt");
        // One time two hours back for all: a stamp each would date the files of later tests in the future,
        // and a file written just now has a weak ETag on the server.
        const QDateTime old = QDateTime::currentDateTime().addSecs(-7200);
        for (const QString &name : std::as_const(names)) {
            // Ownership is handed over once after the loop. writeServer() would do so for the
            // whole data folder at each of the 404 files.
            writeFile(serverFile(name), name.toUtf8());
            QFile file(serverFile(name));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
        }
        giveToServerUser(_server.dataDir());
        converge();

        if (!changed.isEmpty()) {
            if (here)
                writeFile(localFile(changed), "edited here");
            else
                writeServer(changed, "edited there");
        }
        QList<SyncFileItemPtr> items;
        QVERIFY(runSync(&items));
        for (const auto &item : std::as_const(items))
            QVERIFY2(item->_file == changed, qPrintable(QStringLiteral("an item for %1").arg(item->_file)));
        // With nothing changed the name is empty and no item may match it; otherwise the changed
        // file must have one.
        QCOMPARE(find(items, changed).isNull(), changed.isEmpty());
        converge();
        compareSides();
    }

    void serverErrorOnOneFile()
    {
        writeServer(QStringLiteral("a.txt"), "alpha");
        writeServer(QStringLiteral("b.txt"), "bravo");
        writeServer(QStringLiteral("c.txt"), "charlie");
        // The server cannot read b.txt: its GET fails with 403.
        const QByteArray refused = QFile::encodeName(serverFile(QStringLiteral("b.txt")));
        // Owned by root with mode 0600, the file still shows in its folder but the server's user
        // cannot open it. Giving a file to root needs the test itself to run as root.
        QVERIFY(::chown(refused.constData(), 0, 0) == 0);
        QVERIFY(::chmod(refused.constData(), 0600) == 0);

        QList<SyncFileItemPtr> items;
        // The run as a whole fails, yet the two files beside the refused one must arrive: one
        // file's error does not stop the others.
        QVERIFY(!runSync(&items));
        QMap<QString, SyncFileItem::Status> statuses;
        for (const auto &item : std::as_const(items))
            statuses.insert(item->_file, item->_status);
        QCOMPARE(statuses.value(QStringLiteral("a.txt")), SyncFileItem::Success);
        QCOMPARE(statuses.value(QStringLiteral("c.txt")), SyncFileItem::Success);
        QCOMPARE(statuses.value(QStringLiteral("b.txt")), SyncFileItem::NormalError);
        QVERIFY(!QFile::exists(localFile(QStringLiteral("b.txt"))));
        // The failure is remembered in the journal and shows in the status: an error on the file
        // itself, a warning on the root (the empty path), and up to date on a.txt.
        QVERIFY(_journal->errorBlacklistEntry(QStringLiteral("b.txt")).isValid());
        QCOMPARE(_engine->syncFileStatusTracker().fileStatus(QStringLiteral("b.txt")).tag(),
            SyncFileStatus::StatusError);
        QCOMPARE(_engine->syncFileStatusTracker().fileStatus(QString()).tag(), SyncFileStatus::StatusWarning);
        QCOMPARE(_engine->syncFileStatusTracker().fileStatus(QStringLiteral("a.txt")).tag(),
            SyncFileStatus::StatusUpToDate);

        // Handing the files back makes b.txt readable again. The first run of converge() must then
        // retry it although it is on the list, and the success takes it off.
        giveToServerUser(_server.dataDir());
        converge();
        compareSides();
        QVERIFY(!_journal->errorBlacklistEntry(QStringLiteral("b.txt")).isValid());
    }

    void abortAndResume()
    {
        for (int i = 0; i < 12; ++i)
            writeServer(QStringLiteral("f%1.bin").arg(i, 2, 10, QLatin1Char('0')),
                QByteArray(5 * 1024 * 1024, char('a' + i)));
        SyncOptions options;
        // Two transfers at a time for twelve files of 5 MiB leave plenty to do when the second one
        // completes, so the abort lands in the middle of the run.
        options._parallelNetworkJobs = 2;
        _engine->setSyncOptions(options);

        QSignalSpy finished(_engine, &SyncEngine::finished);
        int completed = 0;
        connect(_engine, &SyncEngine::itemCompleted, this, [&](const SyncFileItemPtr &, ErrorCategory) {
            if (++completed == 2)
                _engine->abort();
        });
        // Queued, so the engine starts inside finished.wait(), when spy and handler are in place.
        QMetaObject::invokeMethod(_engine, "startSync", Qt::QueuedConnection);
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(!_engine->isSyncRunning());
        disconnect(_engine, &SyncEngine::itemCompleted, this, nullptr);

        // Whatever is in place is complete.
        const Tree partial = syncedTree(QDir(_local).absolutePath());
        const Tree server = syncedTree(_server.dataDir());
        QVERIFY(partial.size() < server.size());
        for (auto it = partial.cbegin(); it != partial.cend(); ++it) {
            // A temporary file may hold part of a download and is passed over; a file under its
            // real name must equal the server's.
            if (!it.key().startsWith(QLatin1String(".~vandra_")))
                QCOMPARE(it.value(), server.value(it.key()));
        }

        converge();
        compareSides();
        // Conflict copies are included and temporary names are not filtered, so a leftover of the
        // aborted run would show as an extra key.
        QVERIFY(syncedTree(QDir(_local).absolutePath(), true).keys() == server.keys());
    }

    void partialLocalDiscovery()
    {
        writeServer(QStringLiteral("a.txt"), "alpha");
        writeServer(QStringLiteral("b.txt"), "bravo");
        converge();
        writeFileStamped(localFile(QStringLiteral("a.txt")), "alpha edited");
        writeFileStamped(localFile(QStringLiteral("b.txt")), "bravo edited");

        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("a.txt"));
        // The engine gets the paths before the tracker starts its run, because
        // startSyncPartialDiscovery() empties the tracker's list; the other way round there would
        // be nothing to walk.
        _engine->setLocalDiscoveryOptions(SyncEngine::DatabaseAndFilesystem, tracker.localDiscoveryPaths());
        tracker.startSyncPartialDiscovery();
        connect(_engine, &SyncEngine::itemCompleted, &tracker, &LocalDiscoveryTracker::slotItemCompleted);
        connect(_engine, &SyncEngine::finished, &tracker, &LocalDiscoveryTracker::slotSyncFinished);
        QVERIFY(runSync());
        // 12 bytes are "alpha edited", 5 are the old "bravo": the edit of b.txt was passed over,
        // since its path had not been reported. The full walk below finds it.
        QCOMPARE(QFile(serverFile(QStringLiteral("a.txt"))).size(), qint64(12));
        QCOMPARE(QFile(serverFile(QStringLiteral("b.txt"))).size(), qint64(5));
        QVERIFY(tracker.localDiscoveryPaths().empty());

        _engine->setLocalDiscoveryOptions(SyncEngine::FilesystemOnly);
        converge();
        compareSides();
    }

    void localDiscoveryStarts_data()
    {
        QTest::addColumn<QStringList>("starts");
        QTest::addColumn<QStringList>("walked");
        QTest::newRow("nested") << QStringList{QStringLiteral("a"), QStringLiteral("a/b/c.txt")}
                                << QStringList{QStringLiteral("a/b/c.txt"), QStringLiteral("a/x.txt")};
        QTest::newRow("deep, siblings beside")
            << QStringList{QStringLiteral("a/b")} << QStringList{QStringLiteral("a/b/c.txt")};
        // Both starts begin with "a", the name of a folder that is not a start itself, so a/x.txt
        // and ab/y.txt must stay untouched. In sorted order the space comes before the dot and the
        // dot before the slash, so the contents of a folder need not follow its name directly.
        QTest::newRow("names that share a beginning") << QStringList{QStringLiteral("a b"),
            QStringLiteral("a.txt")} << QStringList{QStringLiteral("a b/z.txt"), QStringLiteral("a.txt")};
        QTest::newRow("slashes around, given twice")
            << QStringList{QStringLiteral("/ab/"), QStringLiteral("ab")} << QStringList{QStringLiteral("ab/y.txt")};
    }

    /// A partial run walks its starts and what is below them, whatever else shares a beginning with
    /// them; the rest is taken from the journal.
    void localDiscoveryStarts()
    {
        QFETCH(QStringList, starts);
        QFETCH(QStringList, walked);
        // Five paths around "a": a file, a folder with a subfolder, and two folders whose names go
        // on with a letter or a space. All five get edited, so a start that reaches too far shows
        // as an extra upload.
        const QStringList files{QStringLiteral("a.txt"), QStringLiteral("a/x.txt"), QStringLiteral("a/b/c.txt"),
            QStringLiteral("ab/y.txt"), QStringLiteral("a b/z.txt")};
        for (const QString &file : files)
            writeServer(file, "server");
        converge();
        for (const QString &file : files)
            QVERIFY(writeFileStamped(localFile(file), "edited here", 5));

        _engine->setLocalDiscoveryOptions(SyncEngine::DatabaseAndFilesystem,
            std::set<QString>(starts.cbegin(), starts.cend()));
        QVERIFY(runSync());
        QStringList uploaded;
        // What was walked is read off the server: a file whose edited text arrived was seen by the
        // run, one that still reads "server" was taken from the journal. The result is sorted
        // because the expected lists are written in that order.
        for (const QString &file : files) {
            if (readFile(serverFile(file)) == "edited here")
                uploaded.append(file);
        }
        uploaded.sort();
        QCOMPARE(uploaded, walked);

        _engine->setLocalDiscoveryOptions(SyncEngine::FilesystemOnly);
        converge();
        compareSides();
    }

    void virtualFilesWithSuffix()
    {
        writeServer(QStringLiteral("a.txt"), "alpha");
        writeServer(QStringLiteral("docs/b.txt"), "bravo");
        writeServer(QStringLiteral("docs/pinned/c.txt"), "charlie");
        const QSharedPointer<Vfs> vfs = useSuffixVfs();
        QVERIFY(vfs);
        QCOMPARE(vfs->mode(), Vfs::WithSuffix);
        // Set before the first run, when the folder does not exist locally yet, so that c.txt
        // comes with its content from the start.
        QVERIFY(vfs->setPinState(QStringLiteral("docs/pinned"), PinState::AlwaysLocal));

        // New server files become placeholders, except below a folder pinned to this device.
        converge();
        QVERIFY(QFile::exists(localFile(QStringLiteral("a.txt.vandra"))));
        QVERIFY(!QFile::exists(localFile(QStringLiteral("a.txt"))));
        QVERIFY(QFile::exists(localFile(QStringLiteral("docs/b.txt.vandra"))));
        QCOMPARE(syncedTree(QDir(_local).absolutePath()).value(QStringLiteral("docs/pinned/c.txt")),
            QByteArray("charlie"));
        QVERIFY(!QFile::exists(localFile(QStringLiteral("docs/pinned/c.txt.vandra"))));
        // The journal keeps the server's name without the suffix, and the type tells a placeholder
        // from a real file. The size is that of the server's file: 5 for "alpha", and 13 after the
        // edit to "alpha, second".
        QCOMPARE(record(QStringLiteral("a.txt"))._type, ItemTypeVirtualFile);
        QCOMPARE(record(QStringLiteral("a.txt"))._fileSize, qint64(5));
        QCOMPARE(record(QStringLiteral("docs/pinned/c.txt"))._type, ItemTypeFile);

        // A server edit refreshes the placeholder's record, still without content.
        writeServer(QStringLiteral("a.txt"), "alpha, second");
        converge();
        QVERIFY(!QFile::exists(localFile(QStringLiteral("a.txt"))));
        QCOMPARE(record(QStringLiteral("a.txt"))._type, ItemTypeVirtualFile);
        QCOMPARE(record(QStringLiteral("a.txt"))._fileSize, qint64(13));

        // Pinned always local: the placeholder is hydrated (type 5) and goes away.
        QVERIFY(vfs->setPinState(QStringLiteral("a.txt"), PinState::AlwaysLocal));
        QList<SyncFileItemPtr> items;
        QVERIFY(runSync(&items));
        // Neither the server nor a local file changed since the last run, so the one item comes
        // from the pin state alone.
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.first()->_type, ItemTypeVirtualFileDownload);
        converge();
        QCOMPARE(syncedTree(QDir(_local).absolutePath()).value(QStringLiteral("a.txt")), QByteArray("alpha, second"));
        QVERIFY(!QFile::exists(localFile(QStringLiteral("a.txt.vandra"))));
        QCOMPARE(record(QStringLiteral("a.txt"))._type, ItemTypeFile);

        // Pinned online only: the local content is freed (type 6); the server keeps the file.
        QVERIFY(vfs->setPinState(QStringLiteral("docs/pinned/c.txt"), PinState::OnlineOnly));
        // The file's own pin takes precedence over the AlwaysLocal of its folder, which stays set.
        QVERIFY(runSync(&items));
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.first()->_status, SyncFileItem::Success);
        converge();
        QVERIFY(!QFile::exists(localFile(QStringLiteral("docs/pinned/c.txt"))));
        QVERIFY(QFile::exists(localFile(QStringLiteral("docs/pinned/c.txt.vandra"))));
        QCOMPARE(record(QStringLiteral("docs/pinned/c.txt"))._type, ItemTypeVirtualFile);
        QVERIFY(QFile::exists(serverFile(QStringLiteral("docs/pinned/c.txt"))));

        // Deleted on the server: the placeholder goes. Deleted here: the server file goes.
        QVERIFY(QFile::remove(serverFile(QStringLiteral("docs/b.txt"))));
        converge();
        QVERIFY(!QFile::exists(localFile(QStringLiteral("docs/b.txt.vandra"))));
        writeServer(QStringLiteral("d.txt"), "delta");
        converge();
        // Removing a placeholder counts as deleting the file it stands for, so the server's d.txt
        // goes too.
        QVERIFY(QFile::remove(localFile(QStringLiteral("d.txt.vandra"))));
        converge();
        QVERIFY(!QFile::exists(serverFile(QStringLiteral("d.txt"))));

        // Wiped: placeholders and their records go, hydrated files stay; without virtual files the
        // next run downloads everything.
        SyncEngine::wipeVirtualFiles(_local, *_journal, *vfs);
        QVERIFY(!QFile::exists(localFile(QStringLiteral("docs/pinned/c.txt.vandra"))));
        QVERIFY(!record(QStringLiteral("docs/pinned/c.txt")).isValid());
        QVERIFY(QFile::exists(localFile(QStringLiteral("a.txt"))));
        _engine->setSyncOptions(SyncOptions());
        converge();
        compareSides();
    }

    void switchToVirtualFiles()
    {
        writeServer(QStringLiteral("a.txt"), "alpha");
        converge();
        // A leftover placeholder beside the hydrated file.
        writeFileStamped(localFile(QStringLiteral("a.txt.vandra")), "stale");
        const QSharedPointer<Vfs> vfs = useSuffixVfs();
        QVERIFY(vfs);
        // a.txt and a.txt.vandra would both stand for the server's a.txt. The stale placeholder is
        // the one to go, as the plain file holds the content.
        SyncEngine::switchToVirtualFiles(_local, *_journal, *vfs);
        QVERIFY(!QFile::exists(localFile(QStringLiteral("a.txt.vandra"))));
        QCOMPARE(syncedTree(QDir(_local).absolutePath()).value(QStringLiteral("a.txt")), QByteArray("alpha"));

        // Known files stay local; what is new on the server comes as a placeholder.
        writeServer(QStringLiteral("new.txt"), "new");
        converge();
        QVERIFY(QFile::exists(localFile(QStringLiteral("new.txt.vandra"))));
        QVERIFY(!QFile::exists(localFile(QStringLiteral("new.txt"))));
        QCOMPARE(record(QStringLiteral("a.txt"))._type, ItemTypeFile);
    }

    void throttleSchedule_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<qint64>("size");
        QTest::newRow("100 KB/s, 1 MB") << qint64(100000) << qint64(1000000);
        QTest::newRow("1 MB/s, 5 MB") << qint64(1000000) << qint64(5000000);
        QTest::newRow("below the burst") << qint64(1000) << qint64(3000);
    }

    /// A transfer that takes all it may and waits only as long as it is told.
    void throttleSchedule()
    {
        QFETCH(qint64, limit);
        QFETCH(qint64, size);
        BandwidthThrottle throttle;
        qint64 clock = 1000;
        // Time is a variable that the test moves by hand, so a schedule of many seconds is checked
        // without waiting. The lambda holds it by reference, so adding to clock is enough.
        throttle.setClock([&clock] { return clock; });
        throttle.setLimit(limit);
        QCOMPARE(throttle.currentRate(), limit);
        const qint64 start = clock;
        qint64 moved = 0;
        // Each pass moves bytes or advances the clock by a wait that must be above 0, so the loop
        // ends. The sum may not pass the burst plus limit times elapsed time: at 100000 bytes per
        // second, 2000 ms after the start allow burst + 200000.
        while (moved < size) {
            const qint64 got = throttle.take(size - moved);
            moved += got;
            QVERIFY(moved <= throttle.burst() + limit * (clock - start) / 1000);
            if (got == 0) {
                const qint64 wait = throttle.msUntilAvailable();
                QVERIFY(wait > 0);
                clock += wait;
            }
        }
        // The burst may go out at once and the rest is paced, which gives the earliest end; a size
        // within the burst gives 0. The upper bound allows a tenth more plus 50 ms: 1000000 bytes
        // at 100000 per second must be through in 1000000 * 1100 / 100000 + 50 = 11050 ms.
        const qint64 earliest = qMax<qint64>(0, (size - throttle.burst()) * 1000 / limit);
        QVERIFY2(clock - start >= earliest, qPrintable(QString::number(clock - start)));
        // Not needlessly slower either.
        QVERIFY2(clock - start <= size * 1100 / limit + 50, qPrintable(QString::number(clock - start)));
    }

    void automaticThrottleMeasuresFirst()
    {
        BandwidthThrottle throttle;
        qint64 clock = 0;
        throttle.setClock([&clock] { return clock; });
        // A negative limit is a percentage of the measured line speed, here 75. The throttle is
        // active from the start although it has no rate to enforce yet.
        throttle.setLimit(-75);
        QVERIFY(throttle.isActive());
        // A line that gives 1,000,000 bytes per second: unlimited while measuring.
        for (; clock < BandwidthThrottle::measurementWindowMs; clock += 10)
            QCOMPARE(throttle.take(10000), qint64(10000));
        QCOMPARE(throttle.take(10000), qint64(10000));
        // 10000 bytes per 10 ms are 1000000 per second, and 75 percent of that is 750000. The
        // tolerance of 7500, one percent, covers the edge of the measuring window.
        QVERIFY2(qAbs(throttle.currentRate() - 750000) <= 7500, qPrintable(QString::number(throttle.currentRate())));
        // Then 75 percent of it.
        qint64 moved = 0;
        // A thousand steps of 10 ms ask for 10000 bytes each, more than the rate allows, so the
        // throttle decides. Over these ten seconds it may grant burst + 10 * rate and must grant
        // at least 9 * rate, which is 6750000 bytes at 750000 per second.
        const qint64 from = clock;
        for (; clock < from + 10000; clock += 10)
            moved += throttle.take(10000);
        QVERIFY(moved <= throttle.burst() + throttle.currentRate() * 10);
        QVERIFY(moved >= throttle.currentRate() * 9);
        // Measured again after a while.
        clock = from + BandwidthThrottle::remeasureIntervalMs;
        // The full 500000 at once, and a rate of 0 after it, show that a new measurement has
        // begun, again without a limit.
        QCOMPARE(throttle.take(500000), qint64(500000));
        QCOMPARE(throttle.currentRate(), qint64(0));
    }

    void networkLimitsThrottleTransfers_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::newRow("upload") << true;
        QTest::newRow("download") << false;
    }

    /// Each grant of the engine's throttle is checked against the limit: the transfer cannot have
    /// gone faster than burst + limit × time since it started.
    void networkLimitsThrottleTransfers()
    {
        QFETCH(bool, upload);
        const qint64 limit = 200000;
        const qint64 size = 450000;
        // 0 leaves the other direction without a limit. The file is 2.25 seconds' worth at this
        // rate.
        _engine->setNetworkLimits(upload ? int(limit) : 0, upload ? 0 : int(limit));
        BandwidthThrottle *throttle = upload ? _engine->uploadThrottle() : _engine->downloadThrottle();
        QCOMPARE(throttle->currentRate(), limit);
        if (upload)
            writeFileStamped(localFile(QStringLiteral("big.bin")), QByteArray(size, 'u'));
        else
            writeServer(QStringLiteral("big.bin"), QByteArray(size, 'd'));

        qint64 first = -1;
        qint64 total = 0;
        bool withinLimit = true;
        // Time counts from the first grant: one that comes 1500 ms later may bring the total to
        // burst + 300000 at most. The handler just sets a flag, because a failed check in here
        // would return from the lambda and not from the test.
        connect(throttle, &BandwidthThrottle::granted, this, [&](qint64 at, qint64 bytes) {
            if (first < 0)
                first = at;
            total += bytes;
            if (total > throttle->burst() + limit * (at - first) / 1000)
                withinLimit = false;
        });
        QVERIFY(runSync());
        QVERIFY(withinLimit);
        // The grants must cover the whole file; fewer would mean bytes that went past the
        // throttle.
        QVERIFY2(total >= size, qPrintable(QString::number(total)));
        compareSides();
    }

    void lockedFileSkippedAndReported_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("new local file") << QStringLiteral("upload");
        QTest::newRow("server edit of a locked file") << QStringLiteral("download");
        QTest::newRow("server delete of a locked file") << QStringLiteral("delete");
    }

    void lockedFileSkippedAndReported()
    {
        QFETCH(QString, change);
        writeServer(QStringLiteral("other.txt"), "other");
        // For "upload" the file has to be new, so it is brought in step beforehand just for the
        // two changes that come from the server.
        if (change != QLatin1String("upload")) {
            writeServer(QStringLiteral("doc.odt"), "version 1");
            converge();
        }
        if (change == QLatin1String("upload"))
            writeFileStamped(localFile(QStringLiteral("doc.odt")), "written here");
        else if (change == QLatin1String("download"))
            writeServer(QStringLiteral("doc.odt"), "version 2 from the server");
        else if (change == QLatin1String("delete"))
            QVERIFY(QFile::remove(serverFile(QStringLiteral("doc.odt"))));
        else
            QFAIL(qPrintable(QStringLiteral("no steps for the change \"%1\"").arg(change)));
        // An unrelated new file, to prove that the run goes on past the locked one.
        writeServer(QStringLiteral("new.txt"), "new");
        const QByteArray localBefore = syncedTree(QDir(_local).absolutePath()).value(QStringLiteral("doc.odt"));

        QSignalSpy locked(_engine, &SyncEngine::seenLockedFile);
        QList<SyncFileItemPtr> items;
        {
            // The lock lasts for this block, so the converge() further down finds the file free.
            // The run's result is not checked; what counts is the item's status.
            FileLock lock(localFile(QStringLiteral("doc.odt")));
            QVERIFY(lock.isLocked());
            runSync(&items);
        }
        QCOMPARE(locked.size(), 1);
        QCOMPARE(locked.first().first().toString(), localFile(QStringLiteral("doc.odt")));
        QMap<QString, SyncFileItem::Status> statuses;
        for (const auto &item : std::as_const(items))
            statuses.insert(item->_file, item->_status);
        QCOMPARE(statuses.value(QStringLiteral("doc.odt")), SyncFileItem::FileLocked);
        QCOMPARE(statuses.value(QStringLiteral("new.txt")), SyncFileItem::Success);
        // Skipped: untouched on both sides this run.
        QCOMPARE(syncedTree(QDir(_local).absolutePath()).value(QStringLiteral("doc.odt")), localBefore);
        if (change == QLatin1String("upload"))
            QVERIFY(!QFile::exists(serverFile(QStringLiteral("doc.odt"))));

        // Unlocked: the next run syncs it.
        converge();
        compareSides();
    }

    void lockFileDetected()
    {
        writeServer(QStringLiteral("a.txt"), "alpha");
        converge();
        writeFileStamped(localFile(QStringLiteral("report.docx")), "document");
        // Two naming styles of office lock files: "~$" before the document's name, and ".~lock."
        // before it with "#" after it. The document itself is synced, its lock file is not.
        writeFileStamped(localFile(QStringLiteral("~$report.docx")), "lock");
        writeFileStamped(localFile(QStringLiteral("sub/.~lock.notes.odt#")), "lock");
        QSignalSpy detected(_engine, &SyncEngine::lockFileDetected);
        QVERIFY(runSync());
        QStringList paths;
        for (const auto &args : std::as_const(detected))
            paths.append(args.first().toString());
        paths.sort();
        QCOMPARE(paths,
            (QStringList{localFile(QStringLiteral("sub/.~lock.notes.odt#")),
                localFile(QStringLiteral("~$report.docx"))}));
        QVERIFY(!QFile::exists(serverFile(QStringLiteral("~$report.docx"))));
        QVERIFY(QFile::exists(serverFile(QStringLiteral("report.docx"))));

        // Still there: not reported again, so an open document does not start run after run.
        detected.clear();
        QVERIFY(runSync());
        QCOMPARE(detected.size(), 0);
        // Gone and back: reported again.
        QVERIFY(QFile::remove(localFile(QStringLiteral("~$report.docx"))));
        // This run sees the lock file gone. Without it, removal and return would fall between two
        // runs, and the file would look as if it had been there throughout.
        QVERIFY(runSync());
        writeFileStamped(localFile(QStringLiteral("~$report.docx")), "lock");
        QVERIFY(runSync());
        QCOMPARE(detected.size(), 1);
    }

    void slowServerSeesNoMoreListingsThanParallelJobs()
    {
        // Listings may wait for their turn beside the transfer, but the server never sees more of them at
        // once than the run's parallel jobs, and every folder is listed.
        for (int i = 0; i < 9; ++i)
            writeServer(QStringLiteral("d%1/f.txt").arg(i), "x");
        FakeServer proxy;
        QVERIFY(proxy.listen());
        constexpr int answerDelayMs = 150;
        QElapsedTimer clock;
        clock.start();
        QList<qint64> arrivals;
        // The fake server stands between engine and Apache as a recording proxy. It notes when a
        // PROPFIND comes in and holds back its answer, while other requests pass without delay.
        proxy.route("*", QRegularExpression(QStringLiteral(".*")), [&](const RecordedRequest &request) {
            if (request.method == "PROPFIND")
                arrivals.append(clock.elapsed());
            Reply reply = forwardRequest(_server.baseUrl(), request);
            if (request.method == "PROPFIND")
                reply.delayMs = answerDelayMs;
            return reply;
        });
        SyncOptions options;
        options._parallelNetworkJobs = 2;
        // The options have to go in together with the account, since useAccount() makes a new
        // engine and starts from defaults when given none.
        useAccount(serverAccount(proxy.url()), options);
        QVERIFY(runSync());
        compareSides();

        // The answer to a listing goes out answerDelayMs after it came in: listings that came in within
        // that time of each other were open on the server together.
        QVERIFY(arrivals.size() >= 10);
        int most = 0;
        for (qsizetype i = 0; i < arrivals.size(); ++i) {
            // Counts the listings that came in during the 130 ms up to this one: the delay of 150
            // less 20 ms of slack. For an arrival at 300 ms, those after 170 and up to 300 count,
            // itself included, as their answers were still held back.
            const auto open = std::count_if(arrivals.cbegin(), arrivals.cend(),
                [&](qint64 t) { return t <= arrivals.at(i) && t > arrivals.at(i) - answerDelayMs + 20; });
            most = qMax(most, int(open));
        }
        // Exactly 2: more would break the limit, and fewer would mean that the listings ran one
        // after the other.
        QCOMPARE(most, 2);
    }

    void remoteRenameFollowedByFileId()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        dav.addFile(QStringLiteral("docs/a.txt"), "alpha");
        dav.addFile(QStringLiteral("docs/deep/b.txt"), "bravo");
        dav.addFile(QStringLiteral("c.txt"), "charlie");
        useAccount(fakeServerAccount(server));
        converge();
        compareWith(dav);
        // Taken before the moves. A local rename keeps the inode, while a fresh download would put
        // another file in its place.
        const quint64 inodeA = inodeOf(localFile(QStringLiteral("docs/a.txt")));
        const quint64 inodeB = inodeOf(localFile(QStringLiteral("docs/deep/b.txt")));
        const QByteArray idA = record(QStringLiteral("docs/a.txt"))._fileId;
        QVERIFY(!idA.isEmpty());

        dav.move(QStringLiteral("docs/a.txt"), QStringLiteral("moved/a2.txt"));
        dav.move(QStringLiteral("docs/deep"), QStringLiteral("papers"));
        server.clearRequests();
        QList<SyncFileItemPtr> items;
        QVERIFY(runSync(&items));
        QStringList renames;
        for (const auto &item : std::as_const(items)) {
            if (item->_instruction == InstructionRename)
                renames.append(item->_file + QStringLiteral(" -> ") + item->_renameTarget);
        }
        renames.sort();
        // The folder counts as one rename that carries b.txt along, so the file has no rename of
        // its own in the list.
        QCOMPARE(renames,
            (QStringList{QStringLiteral("docs/a.txt -> moved/a2.txt"), QStringLiteral("docs/deep -> papers")}));
        // Moved here, not downloaded again.
        for (const auto &request : server.requests())
            QVERIFY2(request.method == "PROPFIND", qPrintable(request.method + ' ' + request.path));
        QCOMPARE(inodeOf(localFile(QStringLiteral("moved/a2.txt"))), inodeA);
        QCOMPARE(inodeOf(localFile(QStringLiteral("papers/b.txt"))), inodeB);
        QCOMPARE(record(QStringLiteral("moved/a2.txt"))._fileId, idA);
        QVERIFY(!record(QStringLiteral("docs/a.txt")).isValid());
        converge();
        compareWith(dav);
    }

    void localRenameIsOneMove_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("file renamed in its folder") << QStringLiteral("docs/a.txt") << QStringLiteral("docs/a2.txt");
        QTest::newRow("file moved to another folder") << QStringLiteral("docs/a.txt") << QStringLiteral("other/a.txt");
        QTest::newRow("folder renamed") << QStringLiteral("docs/deep") << QStringLiteral("papers");
    }

    void localRenameIsOneMove()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        dav.addFile(QStringLiteral("docs/a.txt"), "alpha");
        dav.addFile(QStringLiteral("docs/deep/b.txt"), "bravo");
        dav.addFile(QStringLiteral("other/c.txt"), "charlie");
        useAccount(fakeServerAccount(server));
        converge();
        const QByteArray fileId = record(from)._fileId;
        QVERIFY(!fileId.isEmpty());

        // QDir::rename() takes files and folders alike, as the rows have both. The folder "other"
        // is there already thanks to c.txt.
        QVERIFY(QDir().rename(localFile(from), localFile(to)));
        server.clearRequests();
        QVERIFY(runSync());
        // One MOVE to the new name; nothing uploaded, created or deleted instead.
        QStringList changes;
        for (const auto &request : server.requests()) {
            if (request.method == "MOVE")
                changes.append(QStringLiteral("MOVE %1 -> %2")
                                   .arg(request.path, QUrl(QString::fromUtf8(request.header("destination"))).path()));
            else if (request.method != "PROPFIND")
                changes.append(QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path);
        }
        // The rename must reach the server as a single request. Paths are compared by their ends
        // because the recorded ones begin with the DAV root; the Destination header is a URL, of
        // which path() keeps the part after the host.
        QCOMPARE(changes.size(), 1);
        QVERIFY2(changes.first().startsWith(QStringLiteral("MOVE ")) && changes.first().endsWith(QLatin1Char('/') + to)
                && changes.first().section(QStringLiteral(" -> "), 0, 0).endsWith(QLatin1Char('/') + from),
            qPrintable(changes.join(QLatin1Char('|'))));
        QCOMPARE(record(to)._fileId, fileId);
        QVERIFY(!record(from).isValid());
        converge();
        compareWith(dav);
    }

    void unchangedFoldersSkippedByEtag()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        dav.addFile(QStringLiteral("stable/x.txt"), "x");
        dav.addFile(QStringLiteral("stable/deep/y.txt"), "y");
        dav.addFile(QStringLiteral("busy/z.txt"), "z");
        useAccount(fakeServerAccount(server));
        converge();

        auto listed = [&server, &dav] {
            QStringList paths;
            for (const auto &request : server.requests()) {
                if (request.method == "PROPFIND")
                    paths.append(request.path.mid(dav.root().size()));
            }
            paths.sort();
            return paths;
        };
        // Requests of the earlier runs are dropped first. The root's listing shows both folders
        // with the ETags already known, so neither is asked for and no item comes up.
        server.clearRequests();
        QList<SyncFileItemPtr> items;
        QVERIFY(runSync(&items));
        QCOMPARE(listed(), QStringList{QStringLiteral("/")});
        QVERIFY(items.isEmpty());

        // A change deep down changes the ETags up to the root: only that branch is listed again.
        dav.edit(QStringLiteral("busy/z.txt"), "z, edited");
        server.clearRequests();
        QVERIFY(runSync());
        QCOMPARE(listed(), (QStringList{QStringLiteral("/"), QStringLiteral("/busy")}));
        compareWith(dav);
        // The records of the skipped folder were kept.
        QVERIFY(record(QStringLiteral("stable/deep/y.txt")).isValid());
        converge();
        compareWith(dav);
    }

    /// A folder the run does not list (its ETag unchanged) still answers for its files from the journal.
    void removalInAFolderNotListed()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        dav.addFile(QStringLiteral("stable/x.txt"), "x");
        dav.addFile(QStringLiteral("stable/deep/y.txt"), "y");
        dav.addFile(QStringLiteral("top.txt"), "top");
        useAccount(fakeServerAccount(server));
        converge();

        // Deleting here does not change an ETag on the server, so the run has no reason to list
        // "stable" and must learn of the file from the journal.
        QVERIFY(QFile::remove(localFile(QStringLiteral("stable/deep/y.txt"))));
        server.clearRequests();
        QVERIFY(runSync());
        for (const auto &request : server.requests())
            QVERIFY2(request.method != "PROPFIND" || !request.path.contains(QLatin1String("/stable")),
                "the folder was listed");
        // Without its record the file would have looked new on the server and come back.
        QVERIFY(!dav.contains(QStringLiteral("stable/deep/y.txt")));
        QVERIFY(!QFile::exists(localFile(QStringLiteral("stable/deep/y.txt"))));
        QVERIFY(!record(QStringLiteral("stable/deep/y.txt")).isValid());
        QVERIFY(record(QStringLiteral("stable/x.txt")).isValid());
        converge();
        compareWith(dav);
    }

    /// On a server without file ids the journal's top folders are listed while the root's listing is
    /// under way; such a listing counts only when the root lists its folder with the ETag it saw.
    void earlyListingOfAChangedFolderIsRepeated()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        dav.setFileIds(false);
        dav.addFile(QStringLiteral("a/x.txt"), "first");
        dav.addFile(QStringLiteral("b/y.txt"), "y");
        useAccount(fakeServerAccount(server));
        converge();

        // The root, answered late, lists "a" in another state than its early listing saw; the change
        // shows in the listing after that.
        int listingsOfA = 0;
        // nullopt passes the request on to the model, a Reply takes the place of its answer. The
        // hook refers to a counter on the stack and makes up the root's listing, so it is removed
        // again before converge().
        dav.setHook([&](const RecordedRequest &request) -> std::optional<Reply> {
            if (request.method != "PROPFIND")
                return std::nullopt;
            const QString path = request.path.mid(dav.root().size());
            if (path == QLatin1String("/")) {
                // One multistatus answer for the root, "a" and "b": "a" gets an ETag that its
                // early listing cannot have seen, "b" its true one. The delay of 200 ms lets the
                // early listings of both come in first.
                const QByteArray folder = "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"";
                Reply reply;
                reply.status = 207;
                reply.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
                reply.body = FakeDav::multistatus(
                    FakeDav::davResponse(dav.root() + QStringLiteral("/"), folder + "root, later" + "\"</d:getetag>")
                    + FakeDav::davResponse(dav.root() + QStringLiteral("/a/"), folder + "a, later" + "\"</d:getetag>")
                    + FakeDav::davResponse(dav.root() + QStringLiteral("/b/"),
                        folder + dav.entry(QStringLiteral("b")).etag + "\"</d:getetag>"));
                reply.delayMs = 200;
                return reply;
            }
            // The edit is made when the second listing of "a" is asked for and before the model
            // answers, so that answer already describes "second". The path counts with and without
            // its final slash.
            if ((path == QLatin1String("/a") || path == QLatin1String("/a/")) && ++listingsOfA == 2)
                dav.edit(QStringLiteral("a/x.txt"), "second");
            return std::nullopt;
        });
        QVERIFY(runSync());
        dav.setHook({});
        // Two listings: the early one, discarded for its ETag, and its repeat.
        QCOMPARE(listingsOfA, 2);
        QCOMPARE(readFile(localFile(QStringLiteral("a/x.txt"))), QByteArray("second"));
        QCOMPARE(readFile(localFile(QStringLiteral("b/y.txt"))), QByteArray("y"));
        converge();
        compareWith(dav);
    }

    /// A record written while the run discovers (by the folder, a placeholder being filled) is what the
    /// run decides on, not the one read at its start.
    void recordWrittenDuringDiscoveryIsSeen_data()
    {
        QTest::addColumn<bool>("afterFolderSettled");
        QTest::newRow("as discovery starts") << false;
        // The journal then has as many records as discovery accounted for: only its stamp tells.
        QTest::newRow("after the folder settled, a record in step removed") << true;
    }

    void recordWrittenDuringDiscoveryIsSeen()
    {
        QFETCH(bool, afterFolderSettled);
        writeServer(QStringLiteral("a/in step.txt"), "in step");
        writeServer(QStringLiteral("a/other.txt"), "other");
        converge();

        bool written = false;
        // Progress is signalled while the run discovers, which gives the test a moment to write
        // into the journal behind the engine's back. The first row acts on the first signal, the
        // second waits until folder "a" is reported; written keeps it to one time.
        connect(_engine, &SyncEngine::transmissionProgress, this, [&](const ProgressInfo &progress) {
            if (written || (afterFolderSettled && progress._currentDiscoveredRemoteFolder != QLatin1String("a")))
                return;
            written = true;
            // Neither side holds it: the run drops the record.
            SyncJournalFileRecord stale;
            stale._path = "a/gone.txt";
            stale._type = ItemTypeFile;
            stale._etag = "gone";
            stale._inode = 1;
            QVERIFY(_journal->setFileRecord(stale));
            if (afterFolderSettled)
                QVERIFY(_journal->deleteFileRecord(QStringLiteral("a/other.txt")));
        });
        QList<SyncFileItemPtr> items;
        QVERIFY(runSync(&items));
        QVERIFY(written);
        // An item for a file that neither side holds can come only from the record written during
        // the run, so the journal was read again after that. At the end the record must be gone.
        QVERIFY(std::any_of(items.cbegin(), items.cend(),
            [](const SyncFileItemPtr &item) { return item->_file == QLatin1String("a/gone.txt"); }));
        QVERIFY(!record(QStringLiteral("a/gone.txt")).isValid());
        QVERIFY(record(QStringLiteral("a/in step.txt")).isValid());
    }

    /// A folder record changed after the run read it is written again: the run's view of the folder
    /// wins over the change, as it does over any record it has read.
    void folderRecordChangedDuringTheRunIsWritten()
    {
        writeServer(QStringLiteral("a/in step.txt"), "in step");
        writeServer(QStringLiteral("b/in step.txt"), "in step");
        converge();
        const SyncJournalFileRecord synced = record(QStringLiteral("a"));
        QVERIFY(synced.isValid());

        bool changed = false;
        // The signal comes after discovery has read the record and before the run writes its own,
        // so the change lands between the two. ETag and inode are altered, and the comparison with
        // synced covers the whole record.
        connect(_engine, &SyncEngine::aboutToPropagate, this, [&] {
            SyncJournalFileRecord stale = record(QStringLiteral("a"));
            stale._etag = "changed meanwhile";
            stale._inode += 1;
            changed = bool(_journal->setFileRecord(stale));
        });
        QList<SyncFileItemPtr> items;
        QVERIFY(runSync(&items));
        QVERIFY(changed);
        QCOMPARE(record(QStringLiteral("a")), synced);
        QVERIFY(record(QStringLiteral("b")).isValid());
    }

    /// The root's folders are read from the journal as discovery starts; one forgotten by the journal
    /// before the root's listing is in is a folder the journal does not know.
    void rootFolderForgottenBeforeTheRootListing()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        dav.addFile(QStringLiteral("known/a.bin"), QByteArray(5000, 'a'));
        SyncOptions options;
        // "known" holds 5000 bytes, over the limit of 1000, so it takes the white list to sync it
        // at first. That entry is removed afterwards, which leaves the journal's record as the
        // sign that the folder is not new.
        options._newBigFolderSizeLimit = 1000;
        useAccount(fakeServerAccount(server), options);
        _journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, {QStringLiteral("known/")});
        converge();
        QVERIFY(record(QStringLiteral("known")).isValid());
        _journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, {});

        bool forgotten = false;
        // The record is deleted as the first PROPFIND reaches the server: discovery has begun, but
        // the answer is still outstanding.
        connect(&server, &FakeServer::requestReceived, this, [&](const RecordedRequest &request) {
            if (forgotten || request.method != "PROPFIND")
                return;
            forgotten = true;
            QVERIFY(_journal->deleteFileRecord(QStringLiteral("known")));
        });
        QSignalSpy fresh(_engine, &SyncEngine::newBigFolder);
        runSync();
        QVERIFY(forgotten);
        // Unknown and over the limit, the folder is announced as a new big one. The signal names
        // it without the trailing slash used in the white list.
        QCOMPARE(fresh.size(), 1);
        QCOMPARE(fresh.first().first().toString(), QStringLiteral("known"));
    }

    void existingFolderNowBig()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        dav.addFile(QStringLiteral("small/a.txt"), "alpha");
        ConfigFile().setNotifyExistingFoldersOverLimit(true);
        SyncOptions options;
        options._newBigFolderSizeLimit = 1000;
        useAccount(fakeServerAccount(server), options);
        converge();

        // "small" grows from 5 bytes to 5 + 5000 + 500 = 5505, and "fresh" is new with 3000; both
        // pass the limit of 1000. The known folder goes on syncing and is reported as grown, the
        // new one is announced and not downloaded.
        dav.addFile(QStringLiteral("small/big.bin"), QByteArray(5000, 'b'));
        dav.addFile(QStringLiteral("small/sub/more.bin"), QByteArray(500, 'm'));
        dav.addFile(QStringLiteral("fresh/huge.bin"), QByteArray(3000, 'h'));
        QSignalSpy grown(_engine, &SyncEngine::existingFolderNowBig);
        QSignalSpy fresh(_engine, &SyncEngine::newBigFolder);
        QVERIFY(runSync());
        // Once, for the known folder only; it keeps syncing until the folder decides otherwise.
        QCOMPARE(grown.size(), 1);
        QCOMPARE(grown.first().first().toString(), QStringLiteral("small"));
        QCOMPARE(fresh.size(), 1);
        QCOMPARE(fresh.first().first().toString(), QStringLiteral("fresh"));
        QVERIFY(QFile::exists(localFile(QStringLiteral("small/big.bin"))));
        QVERIFY(!QFile::exists(localFile(QStringLiteral("fresh"))));

        // Accepted by the user (white list): quiet.
        _journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, {QStringLiteral("small/")});
        grown.clear();
        // A new file gives the folder another ETag. Without a change it would not be listed, and
        // the silence would prove nothing about the white list.
        dav.addFile(QStringLiteral("small/later.bin"), QByteArray(10, 'l'));
        QVERIFY(runSync());
        QCOMPARE(grown.size(), 0);

        // Not asked for: quiet too.
        ConfigFile().setNotifyExistingFoldersOverLimit(false);
        _journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, {});
        dav.addFile(QStringLiteral("small/last.bin"), QByteArray(10, 'l'));
        QVERIFY(runSync());
        QCOMPARE(grown.size(), 0);
    }

    void backgroundFileWriter()
    {
        const QString path = _env.root() + QStringLiteral("/written.bin");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray expected;
        {
            // The writer works on the raw descriptor and ends with this block, before the file is
            // closed; a write after that would fail or hit whatever file got the number next.
            BackgroundFileWriter writer(file.handle());
            // Odd sizes around the block size, more than the queue holds, so written blocks are filled
            // again; every byte tells its place, so a byte out of place or left over from a reused block shows.
            const int pieces = int(BackgroundFileWriter::maxQueuedBytes / BackgroundFileWriter::blockSize) + 40;
            for (int i = 0; i < pieces; ++i) {
                // Sizes run from blockSize - 7 (i = 0) over blockSize + 6 (i = 1) to blockSize +
                // 500 (i = 39) and then start over, so the pieces cross block borders at changing
                // places.
                QByteArray piece(int(BackgroundFileWriter::blockSize) - 7 + i % 40 * 13, Qt::Uninitialized);
                for (int j = 0; j < piece.size(); ++j) {
                    const qint64 at = expected.size() + j;
                    piece[j] = char(at % 251 + at / 1000003);
                }
                QCOMPARE(writer.write(piece), qint64(piece.size()));
                expected += piece;
            }
            // An empty text means no error. finish() comes before the file is read back, so that
            // blocks still queued are not missed.
            QCOMPARE(writer.finish(), QString());
        }
        file.close();
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == expected);
    }

    void uploadReadByTheTransport_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("limit"); // upload limit in bytes per second, 0: none
        QTest::newRow("one block and a byte") << 1024 * 1024 + 1 << 0;
        QTest::newRow("several blocks") << 9 * 1024 * 1024 + 13 << 0;
        QTest::newRow("several blocks under a limit") << 3 * 1024 * 1024 + 7 << 4 * 1024 * 1024;
    }

    /// A file larger than one block goes up as the transport reads it (or through the limit's metered body):
    /// the server's copy, the journal's checksum and the progress all match the file.
    void uploadReadByTheTransport()
    {
        QFETCH(int, size);
        QFETCH(int, limit);
        // The limited row sends 3145735 bytes at 4194304 per second, so the metered path is taken
        // and costs the test less than a second.
        _engine->setNetworkLimits(limit, 0);
        const QByteArray content = patterned(size);
        writeFileStamped(localFile(QStringLiteral("big.bin")), content);
        qint64 reported = 0;
        // Progress is signalled repeatedly, so the highest value is kept. It must end at exactly
        // the file's size: bytes counted twice would pass it, a lost report would fall short.
        connect(_engine, &SyncEngine::transmissionProgress, this,
            [&reported](const ProgressInfo &progress) { reported = std::max(reported, progress.completedSize()); });
        QVERIFY(runSync());
        QFile stored(serverFile(QStringLiteral("big.bin")));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll() == content);
        // The journal stores the type, a colon and the digest in hex. The expected value is hashed
        // from the content in memory and so does not depend on what the upload read.
        QCOMPARE(record(QStringLiteral("big.bin"))._checksumHeader,
            "SHA256:" + QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        QCOMPARE(reported, qint64(size));
        converge();
    }

    /// An upload the transport reads itself, aborted once bytes went: the run ends, and the next one sends the
    /// file whole.
    void uploadReadByTheTransportAborted()
    {
        const QByteArray content = patterned(24 * 1024 * 1024 + 5);
        writeFileStamped(localFile(QStringLiteral("big.bin")), content);
        bool aborted = false;
        connect(_engine, &SyncEngine::transmissionProgress, this, [&](const ProgressInfo &progress) {
            // A completed size above 0 makes sure that bytes have gone out before the abort, and
            // the flag keeps it to one call.
            if (!aborted && progress.completedSize() > 0) {
                aborted = true;
                _engine->abort();
            }
        });
        QVERIFY(!runSync());
        QVERIFY(aborted);
        disconnect(_engine, &SyncEngine::transmissionProgress, this, nullptr);
        converge();
        QFile stored(serverFile(QStringLiteral("big.bin")));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll() == content);
    }

    void uploadBodyEndsWhenTheFileShrinks()
    {
        // The body's size is taken at open; a file cut short meanwhile must end the body with an error,
        // not leave the network layer waiting for bytes that never come.
        const QString path = _env.root() + QStringLiteral("/shrinking.bin");
        QFile writer(path);
        QVERIFY(writer.open(QIODevice::WriteOnly));
        writer.write(QByteArray(100000, 'x'));
        writer.close();
        QFile source(path);
        QVERIFY(source.open(QIODevice::ReadOnly));
        UploadDevice body(&source, nullptr);
        // The range runs from byte 1000 to the end (-1), so the body has 100000 - 1000 = 99000
        // bytes, and it must still report that number after the cut.
        body.setRange(1000, -1);
        QVERIFY(body.open(QIODevice::ReadOnly));
        QCOMPARE(body.size(), qint64(99000));
        char buffer[16384];
        QCOMPARE(body.read(buffer, sizeof buffer), qint64(sizeof buffer));
        // The file now ends at 20000, which leaves 20000 - 1000 = 19000 bytes of the range. 16384
        // are read already, so the loop adds 2616 and then gets -1, an error; 0 would look like an
        // ordinary end.
        QVERIFY(QFile::resize(path, 20000));
        qint64 total = sizeof buffer;
        qint64 n = 0;
        while ((n = body.read(buffer, sizeof buffer)) > 0)
            total += n;
        QCOMPARE(n, qint64(-1));
        QCOMPARE(total, qint64(19000));
        QCOMPARE(body.size(), qint64(99000));

        // Seeking back (a resent request) reads from the start of the range again.
        QVERIFY(body.seek(0));
        QCOMPARE(body.read(buffer, 10), qint64(10));
    }

    void uploadBodyChecksumsWhatItSends()
    {
        // The checksum of a PUT is taken from the body as the network reads it: a resent body (seek
        // back) is not added twice, and only a body read through is complete.
        QByteArray content;
        // The numbers 0 to 4999, a line each, make 23890 bytes, so the 7000-byte buffer needs at
        // least four reads and the first one cannot finish the body.
        for (int i = 0; i < 5000; ++i)
            content += QByteArray::number(i) + '\n';
        const QString path = _env.root() + QStringLiteral("/checksummed.txt");
        QFile writer(path);
        QVERIFY(writer.open(QIODevice::WriteOnly));
        writer.write(content);
        writer.close();
        QFile source(path);
        QVERIFY(source.open(QIODevice::ReadOnly));
        StreamChecksum checksum("SHA256");
        UploadDevice body(&source, nullptr);
        QVERIFY(body.open(QIODevice::ReadOnly));
        // Attached before the first read, as bytes read earlier would be missing from the
        // checksum.
        body.setChecksum(&checksum);
        char buffer[7000];
        QVERIFY(body.read(buffer, sizeof buffer) > 0);
        QVERIFY(!body.checksumComplete());
        // The bytes read so far are in the checksum already. After the seek they pass through the
        // body again, and the hash must still be that of the content taken once.
        QVERIFY(body.seek(0));
        while (body.read(buffer, sizeof buffer) > 0) { }
        QVERIFY(body.checksumComplete());
        QCOMPARE(checksum.header(), "SHA256:" + QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    }

    /// A download's writer that is handed no bytes (the transfer thread writes the file itself) holds no thread.
    void backgroundFileWriterStartsItsThreadWithTheFirstBlock()
    {
        // Linux shows one folder per thread of the process in /proc/self/task.
        auto threads = [] {
            return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
        };
        QFile file(_env.root() + QStringLiteral("/unused.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        const qsizetype before = threads();
        std::vector<std::unique_ptr<BackgroundFileWriter>> writers;
        for (int i = 0; i < 20; ++i)
            writers.push_back(std::make_unique<BackgroundFileWriter>(file.handle()));
        // A thread for each writer would add 20. Asking for fewer than 20 rather than for none
        // leaves room for a thread started elsewhere in the process.
        QVERIFY(threads() - before < 20);
        QCOMPARE(writers.front()->finish(), QString());
    }

    void backgroundFileWriterReportsWriteErrors()
    {
        // This device can be opened, but writing to it fails as on a full disk.
        QFile full(QStringLiteral("/dev/full"));
        QVERIFY(full.open(QIODevice::WriteOnly));
        BackgroundFileWriter writer(full.handle());
        // write() may merely queue the bytes, so its result is not checked and the error is looked
        // for in finish().
        writer.write(QByteArray(10, 'x'));
        QVERIFY(!writer.finish().isEmpty());
    }

    void virtualRecordsWithoutVirtualFilesDeleteNothing()
    {
        writeServer(QStringLiteral("a.txt"), "alpha");
        const QSharedPointer<Vfs> vfs = useSuffixVfs();
        QVERIFY(vfs);
        converge();
        QVERIFY(QFile::exists(localFile(QStringLiteral("a.txt.vandra"))));
        // Virtual files switched off without the wipe: the missing local file is no local delete.
        QVERIFY(QFile::remove(localFile(QStringLiteral("a.txt.vandra"))));
        // With plain options the record still says placeholder while the disk shows nothing. The
        // run must fetch a.txt and not delete it on the server.
        _engine->setSyncOptions(SyncOptions());
        converge();
        QVERIFY(QFile::exists(serverFile(QStringLiteral("a.txt"))));
        compareSides();
    }

    /// A file dated ahead of the clock (another device's clock, a camera's) is not one still being
    /// written: it goes up on the first run, as a new file and as an edit.
    void fileDatedInTheFutureIsUploaded()
    {
        SyncEngine::setMinimumFileAgeForUpload(60 * 1000);
        // The age limit is static and would outlast this test. The guard sets it back to 0 on the
        // way out, even when a failed check returns early.
        auto restore = qScopeGuard([] { SyncEngine::setMinimumFileAgeForUpload(0); });
        writeServer(QStringLiteral("edited.txt"), "old");
        converge();
        const qint64 twoDays = 2 * 24 * 3600;
        // An age taken as now minus the file's time is negative here, so a bare comparison with
        // the 60 seconds would hold both files back for two days.
        writeFileStamped(localFile(QStringLiteral("new.txt")), "new, dated ahead", twoDays);
        writeFileStamped(localFile(QStringLiteral("edited.txt")), "edited, dated ahead", twoDays);
        QVERIFY(runSync());
        QCOMPARE(readFile(serverFile(QStringLiteral("new.txt"))), QByteArray("new, dated ahead"));
        QCOMPARE(readFile(serverFile(QStringLiteral("edited.txt"))), QByteArray("edited, dated ahead"));
        // A file written just now still waits.
        writeFile(localFile(QStringLiteral("fresh.txt")), "fresh");
        QList<SyncFileItemPtr> items;
        runSync(&items);
        QCOMPARE(find(items, QStringLiteral("fresh.txt"))->_status, SyncFileItem::SoftError);
    }

    /// A file moved here into a folder the server removed meanwhile: no move the server must refuse
    /// on every run, but the folder back with the file in it.
    void localMoveIntoFolderGoneOnServer()
    {
        writeServer(QStringLiteral("A/x.txt"), "moved here");
        writeServer(QStringLiteral("B/sub/y.txt"), "removed there");
        converge();
        // In the journal B/sub is in step, so seen from here the move is an ordinary one. Only the
        // server's listing tells that the target folder is gone.
        QVERIFY(QDir().rename(localFile(QStringLiteral("A/x.txt")), localFile(QStringLiteral("B/sub/x.txt"))));
        QVERIFY(QDir(serverFile(QStringLiteral("B/sub"))).removeRecursively());

        converge();
        compareSides();
        // B/sub comes back with x.txt alone: y.txt was unchanged here and removed there, so its
        // removal is carried out.
        QCOMPARE(readFile(serverFile(QStringLiteral("B/sub/x.txt"))), QByteArray("moved here"));
        QVERIFY(!QFileInfo::exists(serverFile(QStringLiteral("A/x.txt"))));
        QVERIFY(!QFileInfo::exists(localFile(QStringLiteral("B/sub/y.txt"))));
    }

    void refusedLocalRenameKeepsBothNames_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("500") << 500;
        QTest::newRow("503") << 503;
        QTest::newRow("507") << 507;
    }

    /// A local rename the server refuses, walked only where the watcher saw changes: the new name is
    /// walked again on every run until the move happens; the old name never goes from the server
    /// alone, and a run that only waits out the refusal is no success.
    void refusedLocalRenameKeepsBothNames()
    {
        QFETCH(int, status);
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        dav.addFile(QStringLiteral("docs/a.txt"), "alpha");
        useAccount(fakeServerAccount(server));
        converge();

        bool refuse = true;
        // refuse is read on each request, so the same hook turns the MOVE down now and lets it
        // through once the flag is cleared. Other methods go to the model.
        dav.setHook([&](const RecordedRequest &request) -> std::optional<Reply> {
            if (refuse && request.method == "MOVE")
                return Reply::text(status);
            return std::nullopt;
        });
        LocalDiscoveryTracker tracker;
        connect(_engine, &SyncEngine::itemCompleted, &tracker, &LocalDiscoveryTracker::slotItemCompleted);
        connect(_engine, &SyncEngine::finished, &tracker, &LocalDiscoveryTracker::slotSyncFinished);
        QVERIFY(QDir().rename(localFile(QStringLiteral("docs/a.txt")), localFile(QStringLiteral("docs/b.txt"))));
        tracker.addTouchedPath(QStringLiteral("docs/a.txt"));
        tracker.addTouchedPath(QStringLiteral("docs/b.txt"));
        const auto partialRun = [&](QList<SyncFileItemPtr> *items) {
            // The current paths go to the engine first; starting the tracker's run takes them off
            // its list, and they are back there after a run in which the move failed.
            _engine->setLocalDiscoveryOptions(SyncEngine::DatabaseAndFilesystem, tracker.localDiscoveryPaths());
            tracker.startSyncPartialDiscovery();
            return runSync(items);
        };
        server.clearRequests();
        // Refused twice, then left out while it waits, then walked again.
        bool sawSkipped = false;
        for (int run = 0; run < 5; ++run) {
            QList<SyncFileItemPtr> items;
            const bool ok = partialRun(&items);
            QVERIFY2(!ok, qPrintable(QString::number(run)));
            // The item is filed under the old name with the new one as its target, even in a run
            // that leaves the move out. Taken for a delete and a new file instead, the old name
            // would be removed on the server.
            const SyncFileItemPtr item = find(items, QStringLiteral("docs/a.txt"));
            QVERIFY2(item && item->_renameTarget == QLatin1String("docs/b.txt"), qPrintable(QString::number(run)));
            sawSkipped = sawSkipped || item->_status == SyncFileItem::BlacklistedError;
            QCOMPARE(tracker.localDiscoveryPaths(),
                (std::set<QString>{QStringLiteral("docs/a.txt"), QStringLiteral("docs/b.txt")}));
        }
        QVERIFY(sawSkipped);
        QVERIFY(server.requests("DELETE", dav.root() + QStringLiteral("/docs/a.txt")).isEmpty());
        QCOMPARE(dav.entry(QStringLiteral("docs/a.txt")).content, QByteArray("alpha"));

        refuse = false;
        // Without this the next run could still be waiting out the last refusal and leave the move
        // out.
        _journal->wipeErrorBlacklist();
        QVERIFY(partialRun(nullptr));
        QVERIFY(tracker.localDiscoveryPaths().empty());
        QVERIFY(!dav.contains(QStringLiteral("docs/a.txt")));
        QCOMPARE(dav.entry(QStringLiteral("docs/b.txt")).content, QByteArray("alpha"));
        // The requests were last cleared before the five refused runs, so this covers them and the
        // final one: the old name left the server by the MOVE alone.
        QVERIFY(server.requests("DELETE", dav.root() + QStringLiteral("/docs/a.txt")).isEmpty());
    }

    void localDiscoveryTrackerKeepsPathsOfFailedRuns()
    {
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("ok.txt"));
        tracker.addTouchedPath(QStringLiteral("bad.txt"));
        // Starting a run sets the reported paths aside; later.txt is added while that run is under
        // way.
        tracker.startSyncPartialDiscovery();
        QVERIFY(tracker.localDiscoveryPaths().empty());
        tracker.addTouchedPath(QStringLiteral("later.txt"));
        auto ok = SyncFileItemPtr::create();
        ok->_file = QStringLiteral("ok.txt");
        ok->_status = SyncFileItem::Success;
        // ok.txt is done and dropped. As the run failed, bad.txt returns to the list and joins
        // later.txt, which no run has looked at yet.
        tracker.slotItemCompleted(ok);
        tracker.slotSyncFinished(false);
        QCOMPARE(tracker.localDiscoveryPaths(),
            (std::set<QString>{QStringLiteral("bad.txt"), QStringLiteral("later.txt")}));
        // A full run walks everything, so paths left by the failed run need not be kept either.
        tracker.startSyncFullDiscovery();
        QVERIFY(tracker.localDiscoveryPaths().empty());

        // A move refused in a run that walked everything: the next run, walking only what changed, must
        // see both names, or it finds the old one gone and removes it on the server.
        auto move = SyncFileItemPtr::create();
        move->_file = QStringLiteral("a.txt");
        move->_renameTarget = QStringLiteral("b.txt");
        move->_instruction = InstructionRename;
        move->_status = SyncFileItem::BlacklistedError;
        // Neither name was reported as touched; the refused item alone, with its file and its
        // rename target, brings both into the list.
        tracker.slotItemCompleted(move);
        tracker.slotSyncFinished(false);
        QCOMPARE(tracker.localDiscoveryPaths(), (std::set<QString>{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
    }
};

QTEST_GUILESS_MAIN(TestSyncEngine)
#include "tst_syncengine.moc"
