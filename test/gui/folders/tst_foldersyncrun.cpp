/*
 * Drives sync folders through complete runs and checks what the program around them sees: status
 * changes, the SyncResult, the journal, the watcher's reports, the scheduler's queue and the
 * messages posted. Many tests write straight into the data directory of one DAV server; those that
 * need chosen replies or counted requests use a fake server. Usually makeFolder builds a folder
 * outside the manager's list and runFolder starts it and waits for its end; tests of the
 * scheduler's own part add the folder through FolderMan instead. Server, account states and the
 * directory counter are shared by all tests, while server data and FolderMan are made anew for
 * each. Signal spies are set up before the action they observe, since a spy misses what was
 * emitted earlier.
 */
#include "folders/folder.h"

#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/logger.h"
#include "davserver.h"
#include "dialogs/folderdialogs.h"
#include "dialogs/invalidfilenamedialog.h"
#include "engine/localdiscoverytracker.h"
#include "engine/progressdispatcher.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "fetchedcredentials.h"
#include "filelock.h"
#include "folderrun.h"
#include "folders/folderfilelocks.h"
#include "folders/folderlocalchanges.h"
#include "folders/folderman.h"
#include "folders/folderwatcher.h"
#include "folders/folderwatcher_linux.h"
#include "folders/lockwatcher.h"
#include "modalanswer.h"
#include "network/requestetagjob.h"
#include "pinnedaccountstate.h"
#include "settings/folderstatusmodel.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"
#include "testaccount.h"
#include "testenv.h"
#include "testfiles.h"
#include "vfsoff.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QScopeGuard>
#include <QThread>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

/// The paths a spy on FolderLocalChanges::changedExternally heard of, each once, in the order first told.
/// One write can be told in two batches (its creation, then its close), so a path may come twice.
QStringList reportedPaths(const QSignalSpy &changed)
{
    // A list with a lookup instead of a set, to keep the order: told A, B, A it gives A, B. Tests
    // can then compare with an exact list even when one write was told twice.
    QStringList reported;
    for (const auto &args : changed) {
        const QString path = args.first().toString();
        if (!reported.contains(path))
            reported.append(path);
    }
    return reported;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and init and cleanup around each
// test function and each of its data rows. The order matters at the end: the last test quits the
// application and closes its windows.
class TestFolderSyncRun : public QObject {
    Q_OBJECT

public:
    /// A folder of the account on a new local directory.
    Folder *makeFolder(PinnedAccountState *state, const QString &alias, const QString &targetPath = QStringLiteral("/"))
    {
        // Only the definition and the Folder are made here. No watcher is set up and no run is
        // started, so a test that wants local changes noticed calls setUpWatcher itself and then
        // waitForWatcher.
        FolderDefinition definition;
        definition.alias = alias;
        // The counter gives each folder a directory of its own, even when data rows use the same
        // alias: "silence" may get silence4 in one row and silence5 in the next. No run then finds
        // a journal or files left by an earlier one.
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(alias + QString::number(++_round)));
        definition.journalPath = QStringLiteral(".sync_test.db");
        definition.targetPath = targetPath;
        // Hidden: the watcher's own test files are then excluded like the journal.
        definition.ignoreHiddenFiles = true;
        auto *folder = new Folder(definition, state, std::make_unique<VfsOff>(), _folderMan.get(), _folderMan.get());
        // Not in the manager's list, but its wishes go to the manager's scheduler.
        folder->setScheduler(&_folderMan->scheduler());
        return folder;
    }

    /// Runs the folder once and returns its syncFinished result. Started directly: the run itself is under
    /// test, and a folder of makeFolder is not in the manager's list, so its scheduler never starts it.
    SyncResult runFolder(Folder *folder)
    {
        // Made before the start so that it is connected in time. The wait below only counts
        // signals that arrive while it runs the event loop, so it relies on the run ending after
        // startSync has returned.
        QSignalSpy finished(folder, &Folder::syncFinished);
        folder->startSync();
        // A run without an end within 60 seconds does not fail here: the caller gets a default
        // SyncResult, and its own checks have to notice.
        if (!finished.wait(60000))
            return {};
        // A copy taken from the signal's argument. It keeps the values of this run, while
        // folder->syncResult() moves on with the next one.
        return finished.first().first().value<SyncResult>();
    }

    // Needs a watcher, so setUpWatcher has to come first. Tests call this before they write the
    // files whose reports they check, and wrap it in QVERIFY because it returns false after 10
    // seconds.
    bool waitForWatcher(Folder *folder)
    {
        return QTest::qWaitFor([folder] { return folder->localChanges().watcher()->isReady(); }, 10000);
    }

private:
    // Made in initTestCase instead of with the object, and the parent of the local directories:
    // makeFolder and the hand-written definitions all ask it for theirs.
    std::unique_ptr<TestEnv> _env;
    // The tests bypass the protocol: they read and write dataDir() directly, and hand over what
    // they wrote with giveToServerUser before a run looks at it.
    DavServer _dav;
    FakeServer _fake;
    FolderDialogs _folderDialogs;
    AccountManager _accountManager;
    // Declared after the dialogs and the account manager, to which it is given pointers. Members
    // are destroyed in reverse order, so both outlive it even if cleanup did not run.
    std::unique_ptr<FolderMan> _folderMan;
    // These two references keep the account states alive across all tests; makeFolder is handed
    // only the plain pointer.
    QExplicitlySharedDataPointer<PinnedAccountState> _davState;
    QExplicitlySharedDataPointer<PinnedAccountState> _fakeState;
    // Never set back, so the directory names stay distinct over all tests and rows of one program
    // run.
    int _round = 0;

private slots:
    // Runs once. If a check fails here, Qt Test skips the test functions, so they may take both
    // servers and both account states for granted.
    void initTestCase()
    {
        _env = std::make_unique<TestEnv>();
        QString error;
        QVERIFY2(_dav.start(&error), qPrintable(error));
        QVERIFY(_fake.listen());
        // No waiting time for fresh files: a file written a moment before a run goes up in that
        // run.
        SyncEngine::setMinimumFileAgeForUpload(0);

        _davState = new PinnedAccountState(makeAccount(_dav.baseUrl(), QStringLiteral("u"),
                                               new FetchedCredentials<>(QStringLiteral("u"), QStringLiteral("p"))),
            PinnedAccountState::Checks::Run);
        _davState->pin(AccountState::Connected);
        AccountPtr fakeAccount = makeAccount(_fake.url(), QStringLiteral("u"),
            new FetchedCredentials<>(QStringLiteral("u"), QStringLiteral("p")));
        // Only the account on the fake server is given the locking capability here; the lock tests
        // make their folders with this account's state.
        fakeAccount->setCapabilities(
            {{QStringLiteral("files"), QVariantMap{{QStringLiteral("locking"), QStringLiteral("1.0")}}}});
        _fakeState = new PinnedAccountState(fakeAccount, PinnedAccountState::Checks::Run);
        _fakeState->pin(AccountState::Connected);
    }

    void init()
    {
        // Nothing a former test or row put on the server may be left, since tests count new items
        // and list the whole directory.
        QDir(_dav.dataDir()).removeRecursively();
        QDir().mkpath(_dav.dataDir());
        // The directory was just made by this process, so its ownership is handed over again.
        // Tests repeat this after writing to the data directory, as new files belong to the test's
        // own user.
        giveToServerUser(_dav.dataDir());
        // A new manager brings a new scheduler: an entry left in the queue, a changed poll
        // interval or disabled syncing cannot reach the next test.
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        _folderMan->setUiDelegate(&_folderDialogs);
        // The value is static and outlives the manager. localChangeSchedulesAfterMinimumFileAge
        // raises it to 300 and leaves it so; without this line the tests after it would run with
        // that age.
        SyncEngine::setMinimumFileAgeForUpload(0);
    }

    // Some tests have already reset the manager themselves; a second reset of the empty pointer
    // does nothing.
    void cleanup() { _folderMan.reset(); }

    void cleanupTestCase()
    {
        // cleanup has destroyed the last manager by now. The account states go next, and the
        // environment with the local directories last.
        _davState.reset();
        _fakeState.reset();
        _env.reset();
    }

    /// The end comes after the final status, once what that status change queued has run.
    void runEndsWithStatusThenFinished()
    {
        writeFile(_dav.dataDir() + QStringLiteral("/a.txt"), "alpha");
        giveToServerUser(_dav.dataDir());
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("run"));
        // The journal is made by the first run, not when the folder is set up.
        QVERIFY(!folder->journal()->isOpen());
        QVERIFY(!QFileInfo::exists(folder->journal()->databaseFilePath()));

        QList<SyncResult::Status> statuses;
        // Separate from the spy inside runFolder: this one exists while the status handler runs,
        // which can therefore ask whether the end was already signalled.
        QSignalSpy finished(folder, &Folder::syncFinished);
        // Whether the call queued at the final status ran before the end: empty until it ran.
        const auto settledFirst = std::make_shared<std::optional<bool>>();
        // Two looks at the same question. During the final status change the end must not have
        // been signalled yet, and the call queued from there looks again one turn of the event
        // loop later, when it must still be outstanding.
        connect(folder, &Folder::syncStateChange, this, [&, settledFirst] {
            statuses.append(folder->syncResult().status());
            if (folder->syncResult().status() != SyncResult::Success)
                return;
            QVERIFY(finished.isEmpty());
            QMetaObject::invokeMethod(
                this, [settledFirst, &finished] { *settledFirst = finished.isEmpty(); }, Qt::QueuedConnection);
        });
        QSignalSpy started(folder, &Folder::syncStarted);

        const SyncResult result = runFolder(folder);
        // No value would mean that the run ended before the queued call got its turn; a value of
        // false, checked next, that the call came after syncFinished.
        QVERIFY(settledFirst->has_value());
        QVERIFY(settledFirst->value());
        QCOMPARE(started.size(), 1);
        // The exact list also fails on a status that is signalled twice or in another order.
        QCOMPARE(statuses,
            (QList<SyncResult::Status>{SyncResult::SyncPrepare, SyncResult::SyncRunning, SyncResult::Success}));
        QCOMPARE(result.status(), SyncResult::Success);
        QCOMPARE(result.numNewItems(), 1);
        QCOMPARE(folder->consecutiveFailingSyncs(), 0);
        QFile local(folder->canonicalLocalPath() + QStringLiteral("a.txt"));
        QVERIFY(local.open(QIODevice::ReadOnly));
        QCOMPARE(local.readAll(), QByteArray("alpha"));
        // The journal is closed until the next use, which opens it again.
        QVERIFY(!folder->journal()->isOpen());
        // getFileRecord also returns true when it found no such path, as removeAllQuestion shows,
        // so the record has to be asked whether it is valid.
        SyncJournalFileRecord record;
        QVERIFY(folder->journal()->getFileRecord(QStringLiteral("a.txt"), &record) && record.isValid());
        // A successful run that walked the whole tree lets the next one read from the journal.
        QVERIFY(folder->timeSinceLastFullLocalDiscovery().isValid());
    }

    // Without an inotify instance (the user's limit of instances reached) the watcher is unreliable:
    // every run walks the disk, so a new local file goes up at the next run, and the account page
    // says why changes are not noticed at once.
    void withoutInotifyEveryRunWalksTheDisk()
    {
        // Behaves like inotify_init1 at the limit: -1 with errno set to EMFILE. It has to be in
        // place before addFolder, which brings the folder its watcher.
        WatcherThread::setInitFunction([](int) {
            errno = EMFILE;
            return -1;
        });
        // A failing QVERIFY returns from the function at once. The guard puts the real function
        // back even then; otherwise the later tests would run without a watcher too.
        const auto restore = qScopeGuard([] { WatcherThread::setInitFunction(nullptr); });
        // The scheduler must not start a run of its own when the folder is added: each run below
        // is asked for, so it is known which run saw which file.
        _folderMan->scheduler().setSyncEnabled(false);
        FolderDefinition definition;
        definition.alias = QStringLiteral("blind");
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("blind")));
        definition.journalPath = QStringLiteral(".sync_test.db");
        definition.targetPath = QStringLiteral("/");
        definition.ignoreHiddenFiles = true;
        // Has to be announced before the message comes. Qt Test also fails the test if the
        // expected message never arrives, so this checks that the warning is written.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Failed to create an inotify instance")));
        Folder *folder = _folderMan->addFolder(_davState.data(), definition);
        QVERIFY(folder);
        // Polled, because the failure may become known only after addFolder has returned.
        QTRY_VERIFY(!folder->localChanges().watcher()->notificationsReliable());
        QVERIFY(!folder->localChanges().watcherWarning().isEmpty());

        writeFile(folder->canonicalLocalPath() + QStringLiteral("first.txt"), "first");
        std::optional<SyncResult> result = runFolderSync(_folderMan->scheduler(), folder);
        QVERIFY(result);
        QCOMPARE(result->status(), SyncResult::Success);
        // A full walk was done: with a working watcher the next run would read the journal.
        QVERIFY(folder->timeSinceLastFullLocalDiscovery().isValid());
        writeFile(folder->canonicalLocalPath() + QStringLiteral("later.txt"), "later");
        result = runFolderSync(_folderMan->scheduler(), folder);
        QVERIFY(result);
        QCOMPARE(result->status(), SyncResult::Success);
        // Nothing reported later.txt, so a run reading from the journal would have missed it. The
        // style shows that it was found by walking the disk and not by luck.
        QCOMPARE(folder->syncEngine().lastLocalDiscoveryStyle(), SyncEngine::FilesystemOnly);
        QVERIFY(QFile::exists(_dav.dataDir() + QStringLiteral("/later.txt")));

        FolderStatusModel model(_folderMan.get());
        model.setAccountState(_davState.data());
        QCOMPARE(model.itemKind(model.index(0)), FolderStatusModel::SyncFolderItem);
        // The exact list with one entry: the folder synced well, so the watcher's warning is the
        // only message on the account page.
        QCOMPARE(model.data(model.index(0), FolderStatusModel::InfoMessagesRole).toStringList(),
            QStringList{QStringLiteral("Changes in this folder are not noticed as they happen: every sync searches "
                                       "the whole folder for them.")});
    }

    void terminatedRunIsAborted()
    {
        // 20 files of 256 KiB, 5 MiB in all, give the run downloads that are still to be done when
        // it is terminated.
        for (int i = 0; i < 20; ++i)
            writeFile(_dav.dataDir() + QStringLiteral("/f%1.bin").arg(i), QByteArray(256 * 1024, 'x'));
        giveToServerUser(_dav.dataDir());
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("abort"));
        // Connected before the recorder below, so the run is terminated before the recorder hears
        // of SyncRunning. The recorder reads the status of that moment, which may already be the
        // abort; that is why the test only asks whether SyncAbortRequested is in the list.
        connect(folder, &Folder::syncStateChange, this, [folder] {
            if (folder->syncResult().status() == SyncResult::SyncRunning)
                folder->slotTerminateSync();
        });
        QList<SyncResult::Status> statuses;
        connect(folder, &Folder::syncStateChange, this, [&] { statuses.append(folder->syncResult().status()); });
        const SyncResult result = runFolder(folder);
        QVERIFY(statuses.contains(SyncResult::SyncAbortRequested));
        // Checked after the end was signalled: the engine must have stopped and not go on
        // downloading behind the folder's back.
        QVERIFY(!folder->syncEngine().isSyncRunning());
        Q_UNUSED(result)
    }

    void silencedErrorsEndTheRunAsSuccess_data()
    {
        QTest::addColumn<bool>("silence");
        QTest::newRow("errors reported") << false;
        QTest::newRow("errors silenced until the next run") << true;
    }

    void silencedErrorsEndTheRunAsSuccess()
    {
        QFETCH(bool, silence);
        // The server has no such folder: the run fails while listing it.
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("silence"), QStringLiteral("/missing"));
        // The steps of runFolder are written out here because the silencing has to happen between
        // the start and the wait.
        QSignalSpy finished(folder, &Folder::syncFinished);
        QSignalSpy dispatched(ProgressDispatcher::instance(), &ProgressDispatcher::syncError);
        // Started directly, as runFolder does, so that the call below reaches the run that is going on.
        folder->startSync();
        // As the edit-locally job does to a run that is going on.
        folder->setSilenceErrorsUntilNextSync(silence);
        QVERIFY(finished.wait(60000));
        const SyncResult result = finished.first().first().value<SyncResult>();
        // The same failure, told in two ways: silenced it gives Success, no error strings and no
        // syncError from the dispatcher; otherwise Error with all of them.
        QCOMPARE(result.status(), silence ? SyncResult::Success : SyncResult::Error);
        QCOMPARE(result.errorStrings().isEmpty(), silence);
        QCOMPARE(dispatched.isEmpty(), silence);
        if (!silence)
            return;

        // The next run starts unsilenced.
        QCOMPARE(runFolder(folder).status(), SyncResult::Error);
        // The silenced run left this spy empty, as checked above, so whatever it holds now comes
        // from the second run.
        QVERIFY(!dispatched.isEmpty());
    }

    void failedRunDoesNotTaintTheNextRun()
    {
        // The server has no such folder yet: the first run fails while listing it.
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("recover"), QStringLiteral("/later"));
        // The result is a copy, so its errors can still be read after the next run has replaced
        // the folder's own result.
        const SyncResult failed = runFolder(folder);
        QCOMPARE(failed.status(), SyncResult::Error);
        QVERIFY(!failed.errorStrings().isEmpty());
        QCOMPARE(folder->consecutiveFailingSyncs(), 1);

        // Writing the file also brings the missing folder /later into being, which removes the
        // cause of the first failure.
        writeFile(_dav.dataDir() + QStringLiteral("/later/b.txt"), "beta");
        giveToServerUser(_dav.dataDir());
        const SyncResult recovered = runFolder(folder);
        QCOMPARE(recovered.status(), SyncResult::Success);
        QVERIFY(recovered.errorStrings().isEmpty());
        // Only b.txt counts. The folder /later is the target itself and not an item in it.
        QCOMPARE(recovered.numNewItems(), 1);
        QCOMPARE(folder->consecutiveFailingSyncs(), 0);
    }

    void conflictCountDoesNotOutliveItsRun()
    {
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("conflictcount"));
        QCOMPARE(runFolder(folder).status(), SyncResult::Success);
        // The activity list reports two conflict files of this folder and one of another.
        emit ProgressDispatcher::instance()->folderConflicts(QStringLiteral("conflictcount"),
            {QStringLiteral("a (conflicted copy).txt"), QStringLiteral("b (conflicted copy).txt")});
        emit ProgressDispatcher::instance()->folderConflicts(QStringLiteral("elsewhere"), {QStringLiteral("c.txt")});
        // The report is matched by the alias: the one for "elsewhere" neither adds to the two nor
        // replaces them.
        QCOMPARE(folder->syncResult().numOldConflictItems(), 2);

        const SyncResult clean = runFolder(folder);
        QCOMPARE(clean.status(), SyncResult::Success);
        QCOMPARE(clean.numOldConflictItems(), 0);
        QCOMPARE(clean.numNewConflictItems(), 0);
        // The folder's own result must have lost the count too, not only the copy that came with
        // the signal.
        QCOMPARE(folder->syncResult().numOldConflictItems(), 0);
    }

    void localChangeSchedulesAfterMinimumFileAge()
    {
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("watch"));
        folder->localChanges().setUpWatcher();
        QVERIFY(waitForWatcher(folder));
        // In milliseconds. Raised only once the watcher is ready, so that the delay concerns the
        // one file written below.
        SyncEngine::setMinimumFileAgeForUpload(300);

        QSignalSpy changed(&folder->localChanges(), &FolderLocalChanges::changedExternally);
        QSignalSpy queued(_folderMan.get(), &FolderMan::scheduleQueueChanged);
        const QString path = folder->canonicalLocalPath() + QStringLiteral("new.txt");
        writeFile(path, "hello");
        QVERIFY(changed.wait());
        // Started only after the change was heard, so it begins slightly later than the folder's
        // own timer.
        QElapsedTimer sinceChange;
        sinceChange.start();
        QCOMPARE(changed.first().first().toString(), path);
        QVERIFY(folder->isScheduleSelfTimerActive());
        // The signal gives the absolute path, while the tracker keeps paths relative to the
        // folder: new.txt.
        QVERIFY(folder->localDiscoveryTracker().localDiscoveryPaths().count(QStringLiteral("new.txt")));

        QVERIFY(queued.wait());
        // 250 instead of 300, since the clock here started late and a timer may fire a little
        // early. A folder scheduled at once would still fail.
        QVERIFY2(sinceChange.elapsed() >= 250, qPrintable(QString::number(sinceChange.elapsed())));
        QVERIFY(_folderMan->scheduler().scheduleQueue().contains(folder));
    }

    void nameTheServerRefusesIsRenamedBeforeUpload_data()
    {
        // "refused" is the name in the folder's top level that holds the backslash. "inside" is a
        // file below it, or empty when the refused name is the file itself.
        QTest::addColumn<QString>("refused");
        QTest::addColumn<QString>("inside");
        QTest::newRow("file with a backslash") << QStringLiteral("back\\slash.txt") << QString();
        QTest::newRow("folder with a backslash, a file inside")
            << QStringLiteral("dir\\name") << QStringLiteral("inner.txt");
    }

    // The listing refuses a name with a backslash; such a local name is never uploaded, and the item
    // asks to be renamed. The rename through the invalid-name dialog then syncs it.
    void nameTheServerRefusesIsRenamedBeforeUpload()
    {
        QFETCH(QString, refused);
        QFETCH(QString, inside);
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("refused"));
        const QString local = folder->canonicalLocalPath();
        // The path of the written file: back\slash.txt in the first row, dir\name/inner.txt in the
        // second. On Linux a backslash is an ordinary character of a name, so only the slash
        // separates.
        const QString file = inside.isEmpty() ? refused : refused + QLatin1Char('/') + inside;
        writeFile(local + file, "kept");
        writeFile(local + QStringLiteral("plain.txt"), "plain");

        QList<SyncFileItemPtr> items;
        // Gathers what the engine says of each item, as the run's result alone does not show the
        // status given to the refused name.
        connect(&folder->syncEngine(), &SyncEngine::itemCompleted, this,
            [&items](const SyncFileItemPtr &item) { items.append(item); });
        runFolder(folder);
        // The refused name must not hold back the rest of the run: the plain file next to it still
        // goes up.
        QVERIFY(QFileInfo::exists(_dav.dataDir() + QStringLiteral("/plain.txt")));
        QVERIFY(QDir(_dav.dataDir())
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                    .filter(QStringLiteral("\\"))
                    .isEmpty());
        SyncFileItemPtr refusedItem;
        // Looks for the refused name itself and checks what lies below it. A file inside a refused
        // folder has to be ignored quietly, or the user would be asked once for the folder and
        // again for each file.
        for (const auto &item : std::as_const(items)) {
            if (item->_file == refused)
                refusedItem = item;
            // Nothing below the refused folder asks for a rename of its own.
            if (item->_file.startsWith(refused + QLatin1Char('/')))
                QCOMPARE(item->_status, SyncFileItem::FileIgnored);
        }
        QVERIFY(!refusedItem.isNull());
        QCOMPARE(refusedItem->_status, SyncFileItem::FileNameInvalidOnServer);
        QVERIFY(refusedItem->_errorString.contains(refused));

        // As the activity list opens it for this status.
        InvalidFilenameDialog dialog(_davState->account(), folder, local + refused,
            InvalidFilenameDialog::FileOrigin::LocalOnly, InvalidFilenameDialog::RejectedBy::Server);
        // The rename is not finished when click returns: the dialog accepts later from the event
        // loop, which the wait below runs.
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        auto *edit = dialog.findChild<QLineEdit *>(QStringLiteral("filenameLineEdit"));
        QVERIFY(edit->isEnabled());
        // replace changes the string it is called on, hence the copy; "refused" is still needed
        // unchanged. back\slash.txt becomes back-slash.txt.
        edit->setText(QString(refused).replace(QLatin1Char('\\'), QLatin1Char('-')));
        QPushButton *ok
            = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);
        QVERIFY(ok->isEnabled());
        ok->click();
        QVERIFY(accepted.wait(10000));

        QCOMPARE(runFolder(folder).status(), SyncResult::Success);
        // The rename of the folder has to carry its content along: dir\name/inner.txt is expected
        // on the server as dir-name/inner.txt.
        QFile uploaded(_dav.dataDir() + QLatin1Char('/') + QString(file).replace(QLatin1Char('\\'), QLatin1Char('-')));
        QVERIFY(uploaded.open(QIODevice::ReadOnly));
        QCOMPARE(uploaded.readAll(), QByteArray("kept"));
    }

    void lockedFileIsSyncedOnceUnlocked()
    {
        // Filled in by hand instead of by makeFolder, because the folder has to be in the
        // manager's list: the scheduler is to start it by itself once the lock is gone.
        FolderDefinition definition;
        definition.alias = QStringLiteral("locked");
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("locked")));
        definition.targetPath = QStringLiteral("/");
        definition.ignoreHiddenFiles = true;
        // Written before the folder watches, so only the lock watcher can report it later.
        const QString path = definition.localPath + QStringLiteral("doc.odt");
        writeFile(path, "draft");
        Folder *folder = _folderMan->addFolder(_davState.data(), definition);
        QVERIFY(folder);
        // A short interval, so that the released lock is found soon and within the time the spy
        // below waits.
        _folderMan->scheduler().lockWatcher().setCheckInterval(std::chrono::milliseconds(50));
        QSignalSpy unlocked(&_folderMan->scheduler().lockWatcher(), &LockWatcher::fileUnlocked);
        QSignalSpy changed(&folder->localChanges(), &FolderLocalChanges::changedExternally);

        {
            // Held for the inner block only. The run takes place under the lock and must leave the
            // file out; the closing brace releases it.
            FileLock lock(path, FileLock::Read);
            QVERIFY(lock.isLocked());
            QVERIFY(runFolderSync(_folderMan->scheduler(), folder));
            QVERIFY(!QFileInfo::exists(_dav.dataDir() + QStringLiteral("/doc.odt")));
        }

        // Built from the folder's canonical path, the form in which changes are reported. It may
        // differ from definition.localPath, for example through a symbolic link.
        const QString reported = folder->canonicalLocalPath() + QStringLiteral("doc.odt");
        QVERIFY(unlocked.wait());
        QCOMPARE(unlocked.first().first().toString(), reported);
        // One report only: the content was not written again, so the change comes from the
        // released lock alone.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().first().toString(), reported);
        // The folder is scheduled and syncs the file now.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(_dav.dataDir() + QStringLiteral("/doc.odt")), 30000);
    }

    void engineWritesAndExcludedPathsAreIgnored()
    {
        writeFile(_dav.dataDir() + QStringLiteral("/server.txt"), "from the server");
        giveToServerUser(_dav.dataDir());
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("ignore"));
        folder->localChanges().setUpWatcher();
        QVERIFY(waitForWatcher(folder));
        QSignalSpy changed(&folder->localChanges(), &FolderLocalChanges::changedExternally);

        // The watcher is already listening during this run, so the download of server.txt gives it
        // a real write of the engine to leave out.
        QCOMPARE(runFolder(folder).status(), SyncResult::Success);
        writeFile(folder->canonicalLocalPath() + QStringLiteral("draft.part"), "excluded");
        // Writes are heard of in order, though one batch of them is told in any order: once the marker
        // is told, the earlier writes were seen.
        const QString marker = folder->canonicalLocalPath() + QStringLiteral("marker.txt");
        writeFile(marker, "mark");
        QTRY_VERIFY_WITH_TIMEOUT(reportedPaths(changed).contains(marker), 10000);

        // Neither server.txt, written by the engine, nor the excluded draft.part may appear. The
        // marker can be told twice, for its creation and its close, which reportedPaths reduces to
        // one entry.
        QCOMPARE(reportedPaths(changed), QStringList{marker});
    }

    void userChangeSoonAfterDownloadIsSynced_data()
    {
        QTest::addColumn<bool>("remove");
        QTest::newRow("edited") << false;
        QTest::newRow("deleted") << true;
    }

    /// The user changes a file seconds after the engine downloaded it, while the engine still
    /// remembers its own write: the watcher's event is the user's, and it schedules the folder.
    void userChangeSoonAfterDownloadIsSynced()
    {
        QFETCH(bool, remove);
        writeFile(_dav.dataDir() + QStringLiteral("/server.txt"), "from the server");
        giveToServerUser(_dav.dataDir());
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("soon"));
        folder->localChanges().setUpWatcher();
        QVERIFY(waitForWatcher(folder));
        QSignalSpy changed(&folder->localChanges(), &FolderLocalChanges::changedExternally);
        QCOMPARE(runFolder(folder).status(), SyncResult::Success);
        const QString path = folder->canonicalLocalPath() + QStringLiteral("server.txt");
        // The condition the test stands on: without the engine still remembering its download, the
        // report of the user's change would prove nothing.
        QVERIFY(folder->syncEngine().wasFileTouched(path));

        if (remove)
            QVERIFY(QFile::remove(path));
        else
            QVERIFY(writeFileStamped(path, "edited by the user", 3));
        // The marker is written after the user's change. Once it has been told, a missing report
        // for server.txt is a lost one and not a late one.
        const QString marker = folder->canonicalLocalPath() + QStringLiteral("marker.txt");
        writeFile(marker, "mark");
        QTRY_VERIFY_WITH_TIMEOUT(reportedPaths(changed).contains(marker), 10000);
        const QStringList reported = reportedPaths(changed);
        // On failure the message lists the paths that were reported instead.
        QVERIFY2(reported.contains(path), qPrintable(reported.join(QLatin1Char(' '))));
    }

    void ownWritesLeaveTheNextRunNothingToWalk_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::newRow("main thread keeps up") << false;
        // A run, or the main thread's delay in hearing of a write, longer than the engine remembers
        // its writes after a run.
        QTest::newRow("main thread busy longer than the memory") << true;
    }

    /// The watcher reports every file a large download wrote: none of them is a local change, so the
    /// next run walks only what the user touched, and still brings the server's change.
    void ownWritesLeaveTheNextRunNothingToWalk()
    {
        QFETCH(bool, busy);
        // The runs are the test's: the marker's change below would have the scheduler start one of its own.
        _folderMan->scheduler().setSyncEnabled(false);
        // Spreads 300 files over ten folders of thirty: number 127 becomes d4/f7.txt, since 127 /
        // 30 is 4 and 127 % 30 is 7. That file is the one changed on the server below.
        for (int i = 0; i < 300; ++i)
            writeFile(_dav.dataDir() + QStringLiteral("/d%1/f%2.txt").arg(i / 30).arg(i % 30), "from the server");
        giveToServerUser(_dav.dataDir());
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("own"));
        folder->localChanges().setUpWatcher();
        QVERIFY(waitForWatcher(folder));
        QSignalSpy changed(&folder->localChanges(), &FolderLocalChanges::changedExternally);
        // Two seconds of memory instead of the usual fifteen, so that a short stall is enough to
        // outlast it.
        constexpr qint64 memoryMs = 2000;
        SyncEngine::setTouchedFileMemory(memoryMs);
        // The memory is a static setting, so it has to be put back even when a check below returns
        // early; later tests use it too.
        const auto restoreMemory = qScopeGuard([] { SyncEngine::setTouchedFileMemory(15000); });
        bool blocked = false;
        const QMetaObject::Connection block = connect(&folder->syncEngine(), &SyncEngine::itemCompleted, this,
            [&](const SyncFileItemPtr &item) {
                // Halfway through, the main thread stalls while the downloads go on and the watcher
                // queues their notifications.
                if (!busy || blocked || !item->_file.startsWith(QLatin1String("d5/")))
                    return;
                // Set before the sleep and tested above, so that the stall happens once and not
                // for every file of d5.
                blocked = true;
                // 2500 ms against a memory of 2000: when the main thread hears of the writes
                // again, a memory counted in time alone would have dropped them.
                QThread::msleep(memoryMs + 500);
            });
        QCOMPARE(runFolder(folder).status(), SyncResult::Success);
        disconnect(block);
        // Makes sure the busy row really stalled and the other did not; otherwise both rows could
        // pass while testing the same thing.
        QCOMPARE(blocked, busy);
        const QString marker = folder->canonicalLocalPath() + QStringLiteral("marker.txt");
        writeFile(marker, "mark");
        QTRY_VERIFY_WITH_TIMEOUT(reportedPaths(changed).contains(marker), 10000);
        // With an unreliable watcher every run walks the disk, and the checks of the next run's
        // style would say nothing about the engine's own writes.
        QVERIFY(folder->localChanges().watcher()->notificationsReliable());
        const std::set<QString> &touched = folder->localDiscoveryTracker().localDiscoveryPaths();
        // Of 301 files written since the watcher started, only the marker counts as a local
        // change. The set is a reference to live data, so it is copied and compared before the
        // next run.
        QCOMPARE(QStringList(touched.cbegin(), touched.cend()), QStringList{QStringLiteral("marker.txt")});

        writeFileStamped(_dav.dataDir() + QStringLiteral("/d4/f7.txt"), "changed on the server", 5);
        giveToServerUser(_dav.dataDir());
        QCOMPARE(runFolder(folder).status(), SyncResult::Success);
        // The second run reads the journal and looks on the disk only where a change was reported.
        QCOMPARE(folder->syncEngine().lastLocalDiscoveryStyle(), SyncEngine::DatabaseAndFilesystem);
        // The download has to arrive even though the file's path is not looked at locally: the
        // change is learned from the server's listing.
        QVERIFY(!folder->syncEngine().shouldDiscoverLocally(QStringLiteral("d4/f7.txt")));
        QCOMPARE(readFile(folder->canonicalLocalPath() + QStringLiteral("d4/f7.txt")),
            QByteArray("changed on the server"));
        QVERIFY(QFile::exists(_dav.dataDir() + QStringLiteral("/marker.txt")));
    }

    /// Apache keeps the root's ETag when a file two folders down is edited in place: without file ids
    /// the poll lists the tree, and the change arrives.
    void deepChangeOnApacheArrivesAtThePoll()
    {
        writeFile(_dav.dataDir() + QStringLiteral("/a/b/c.txt"), "first");
        giveToServerUser(_dav.dataDir());
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("deep"));
        QCOMPARE(runFolder(folder).status(), SyncResult::Success);
        // Finishes the ETag check that may follow the first run, so that the one looked for after
        // the poll is a new one. The job deletes itself, so its end is seen by its destruction and
        // the pointer must not be used after that.
        if (RequestEtagJob *job = folder->etagJob()) {
            QSignalSpy gone(job, &QObject::destroyed);
            job->start();
            QVERIFY(gone.wait());
        }
        // The first run and its check must leave nothing scheduled, or the entry found below could
        // not be put down to the poll.
        QVERIFY(_folderMan->scheduler().scheduleQueue().isEmpty());

        writeFileStamped(_dav.dataDir() + QStringLiteral("/a/b/c.txt"), "second, edited in place", 5);
        giveToServerUser(_dav.dataDir());
        QSignalSpy finished(folder, &Folder::syncFinished);
        // An interval of zero makes the poll due at once. Right after it the interval goes to an
        // hour, so that no second poll disturbs the wait.
        _folderMan->scheduler().setRemotePollInterval(std::chrono::milliseconds(0));
        folder->slotRunEtagJob();
        _folderMan->scheduler().setRemotePollInterval(std::chrono::hours(1));
        if (RequestEtagJob *job = folder->etagJob()) {
            QSignalSpy gone(job, &QObject::destroyed);
            job->start();
            QVERIFY(gone.wait());
        }
        // Two outcomes are right here: the folder still waits in the queue, or the scheduler has
        // already started it while the job was being waited for.
        QVERIFY(_folderMan->scheduler().scheduleQueue().contains(folder) || folder->syncEngine().isSyncRunning());
        QVERIFY(finished.wait(30000));
        QCOMPARE(readFile(folder->canonicalLocalPath() + QStringLiteral("a/b/c.txt")),
            QByteArray("second, edited in place"));
        _folderMan.reset();
    }

    void pathOutsideTheFolderOnlyLogs()
    {
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("outside"));
        QSignalSpy changed(&folder->localChanges(), &FolderLocalChanges::changedExternally);
        // A sibling whose name starts like the folder's.
        QString sibling = folder->cleanLocalPath() + QStringLiteral("-sibling/file.txt");
        writeFile(sibling, "x");
        // Called directly, as this folder has no watcher. A test of the mere beginning of the path
        // would take the sibling for a part of the folder: folder7-sibling starts with folder7.
        folder->localChanges().pathChanged(sibling, FolderLocalChanges::ChangeReason::Other);
        // The three effects that localChangeSchedulesAfterMinimumFileAge sees for a change inside
        // the folder: the signal, the remembered path and the running timer. None may happen here.
        QVERIFY(changed.isEmpty());
        QVERIFY(folder->localDiscoveryTracker().localDiscoveryPaths().empty());
        QVERIFY(!folder->isScheduleSelfTimerActive());
    }

    void removeAllQuestion_data()
    {
        // The direction travels as an int, which needs no type registration for the test table,
        // and is cast back at the signal.
        QTest::addColumn<int>("direction");
        QTest::addColumn<bool>("restore");
        QTest::addColumn<QString>("restoreLabel");
        // The label depends on the direction: files deleted on the server can be restored from
        // here to it, files deleted locally are fetched back from it.
        QTest::newRow("server deletions, proceed") << int(SyncFileItem::Down) << false << "Restore Files to Server";
        QTest::newRow("server deletions, restore") << int(SyncFileItem::Down) << true << "Restore Files to Server";
        QTest::newRow("local deletions, proceed") << int(SyncFileItem::Up) << false << "Restore Files from Server";
        QTest::newRow("local deletions, restore") << int(SyncFileItem::Up) << true << "Restore Files from Server";
    }

    void removeAllQuestion()
    {
        QFETCH(int, direction);
        QFETCH(bool, restore);
        QFETCH(QString, restoreLabel);

        Folder *folder = makeFolder(_davState.data(), QStringLiteral("removeall"));
        // A record to watch: whether it is still in the journal afterwards tells the two answers
        // apart.
        SyncJournalFileRecord record;
        record._path = "known.txt";
        record._type = ItemTypeFile;
        record._etag = "e1";
        QVERIFY(folder->journal()->setFileRecord(record));

        bool pausedWhileAsked = false;
        QStringList buttons;
        QString text;
        // Prepared before the signal, since the answer has to be ready when the question opens.
        // The lambda only notes what it sees and clicks; the comparisons follow outside.
        answerNextModal([&](QWidget *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            // In a lambda QVERIFY leaves only the lambda. The failure is recorded, but the test
            // goes on and then also misses the answer.
            QVERIFY(box);
            pausedWhileAsked = folder->isSyncPaused();
            text = box->text();
            QAbstractButton *toClick = nullptr;
            for (QAbstractButton *button : box->buttons()) {
                buttons.append(button->text());
                if (button->text() == (restore ? restoreLabel : QStringLiteral("Proceed with Deletion")))
                    toClick = button;
            }
            QVERIFY(toClick);
            toClick->click();
        });

        QSignalSpy queued(_folderMan.get(), &FolderMan::scheduleQueueChanged);
        QList<bool> answers;
        // The engine's signal is sent by hand: the question can be tested without a run or any
        // real deletion. The callback is how the engine would get its answer.
        emit folder->syncEngine().aboutToRemoveAllFiles(static_cast<SyncFileItem::Direction>(direction),
            [&answers](bool answer) { answers.append(answer); });
        // The folder is paused by the time the signal returns, while the answer comes only later
        // from the event loop, hence the polling below.
        QVERIFY(folder->isSyncPaused());
        QTRY_COMPARE(answers.size(), 1);

        // The callback's value means keep: true for restoring the files, false for going on with
        // the deletion.
        QCOMPARE(answers.first(), restore);
        QVERIFY(pausedWhileAsked);
        QVERIFY(!folder->isSyncPaused());
        QCOMPARE(buttons.size(), 2);
        QVERIFY(buttons.contains(restoreLabel));
        QVERIFY(text.contains(folder->displayLocalPath()));
        SyncJournalFileRecord after;
        QVERIFY(folder->journal()->getFileRecord(QStringLiteral("known.txt"), &after));
        // Restoring clears the journal, so known.txt is no longer in it; proceeding leaves the
        // record. The lookup itself succeeds in both cases.
        QCOMPARE(after.isValid(), !restore);
        // Only a restore schedules the folder, as a new run has to bring the files back.
        QCOMPARE(_folderMan->scheduler().scheduleQueue().contains(folder), restore);
    }

    void lockFilePairLocksTheDocument()
    {
        const QString lockPath = QStringLiteral("/remote.php/dav/files/u/doc.odt");
        _fake.route("LOCK", lockPath, Reply::text(200));
        Folder *folder = makeFolder(_fakeState.data(), QStringLiteral("lock"));
        folder->localChanges().setUpWatcher();
        QVERIFY(waitForWatcher(folder));
        // The document is entered in the journal as if it had been synced before; the lock state
        // is later read from this record.
        SyncJournalFileRecord record;
        record._path = "doc.odt";
        record._type = ItemTypeFile;
        record._etag = "e1";
        QVERIFY(folder->journal()->setFileRecord(record));
        writeFile(folder->canonicalLocalPath() + QStringLiteral("doc.odt"), "document");

        QSignalSpy lockedFound(folder->localChanges().watcher(), &FolderWatcher::lockedFilesFound);
        QSignalSpy queued(_folderMan.get(), &FolderMan::scheduleQueueChanged);
        // An office lock file: the name between ".~lock." and "#" is that of the document it
        // belongs to, doc.odt.
        writeFile(folder->canonicalLocalPath() + QStringLiteral(".~lock.doc.odt#"), "lock");
        QVERIFY(lockedFound.wait());
        // The watcher names the document and not the lock file next to it.
        QCOMPARE(lockedFound.first().first().value<QSet<QString>>(),
            QSet<QString>{folder->canonicalLocalPath() + QStringLiteral("doc.odt")});
        QTRY_VERIFY(_folderMan->scheduler().scheduleQueue().contains(folder));
        // One request for one lock file, even though creating and closing it can reach the watcher
        // as two events.
        QCOMPARE(_fake.requests("LOCK", lockPath).size(), 1);
        SyncJournalFileRecord after;
        QVERIFY(folder->journal()->getFileRecord(QStringLiteral("doc.odt"), &after));
        QVERIFY(after._lockstate._locked);
    }

    void lockStateReachesTheRecord_data()
    {
        // The same document is given with and without leading slashes on either side. Every row
        // has to lead to the same local record, doc.odt.
        QTest::addColumn<QString>("targetPath");
        QTest::addColumn<QString>("serverPath");
        QTest::newRow("root folder") << QStringLiteral("/") << QStringLiteral("/doc.odt");
        QTest::newRow("nested folder") << QStringLiteral("/Team/Docs") << QStringLiteral("/Team/Docs/doc.odt");
        QTest::newRow("nested, server path without leading slash")
            << QStringLiteral("/Team/Docs") << QStringLiteral("Team/Docs/doc.odt");
        QTest::newRow("nested, folder path without leading slash")
            << QStringLiteral("Team/Docs") << QStringLiteral("/Team/Docs/doc.odt");
    }

    void lockStateReachesTheRecord()
    {
        QFETCH(QString, targetPath);
        QFETCH(QString, serverPath);
        // The fake server is shared and keeps its requests. Three rows ask for /Team/Docs/doc.odt,
        // and the root path was already used by the test before; without clearing, the count of
        // one below would be wrong.
        _fake.clearRequests();
        _fake.route("LOCK", QRegularExpression(QStringLiteral("^/remote\\.php/dav/files/u/.*doc\\.odt$")),
            Reply::text(200));
        Folder *folder = makeFolder(_fakeState.data(), QStringLiteral("lockstate"), targetPath);
        SyncJournalFileRecord record;
        record._path = "doc.odt";
        record._type = ItemTypeFile;
        record._etag = "e1";
        QVERIFY(folder->journal()->setFileRecord(record));

        const AccountPtr account = _fakeState->account();
        QSignalSpy succeeded(account.data(), &Account::lockFileSuccess);
        // Called on the account directly, without watcher or lock file: under test is how the
        // server path minus the folder's remote path finds the record.
        account->setLockFileState(serverPath, folder->remotePathWithTrailingSlash(), folder->canonicalLocalPath(),
            QStringLiteral("e1"), folder->journal(), SyncFileItemEnums::LockedItem, SyncFileItemEnums::TokenLock);
        QVERIFY(succeeded.wait());

        // With a leading slash the sum is ".../files/u//doc.odt", which the replacement turns into
        // ".../files/u/doc.odt". Without one there is nothing to replace.
        QString expectedPath = QStringLiteral("/remote.php/dav/files/u/") + serverPath;
        expectedPath.replace(QStringLiteral("u//"), QStringLiteral("u/"));
        QCOMPARE(_fake.requests("LOCK", expectedPath).size(), 1);
        SyncJournalFileRecord after;
        QVERIFY(folder->journal()->getFileRecord(QStringLiteral("doc.odt"), &after));
        QVERIFY(after._lockstate._locked);
        QCOMPARE(after._lockstate._lockOwnerType, qint64(SyncFileItemEnums::TokenLock));
    }

    void lockRepliesMatchTheirOwnRequest()
    {
        // Two folders of one account: one document is locked by someone else (423), the other is free.
        _fake.route("LOCK", QStringLiteral("/remote.php/dav/files/u/taken/doc.odt"), Reply::text(423));
        _fake.route("LOCK", QStringLiteral("/remote.php/dav/files/u/free/doc.odt"), Reply::text(200));
        // Both records have the same relative path, doc.odt, in two journals. Only the remote path
        // tells which reply belongs to which folder.
        Folder *taken = makeFolder(_fakeState.data(), QStringLiteral("taken"), QStringLiteral("/taken"));
        Folder *free = makeFolder(_fakeState.data(), QStringLiteral("free"), QStringLiteral("/free"));
        for (Folder *folder : {taken, free}) {
            SyncJournalFileRecord record;
            record._path = "doc.odt";
            record._type = ItemTypeFile;
            QVERIFY(folder->journal()->setFileRecord(record));
        }

        // The signal belongs to the account and both folders share that account, so a folder could
        // take the other's failure for its own.
        QSignalSpy errors(_fakeState->account().data(), &Account::lockFileError);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Lock request failed")));
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("Failed to lock a file: \"/taken/doc.odt\"")));
        // The two requests go out one right after the other, without the event loop in between, so
        // both are under way before either reply is handled.
        taken->fileLocks().slotLockedFilesFound({taken->canonicalLocalPath() + QStringLiteral("doc.odt")});
        free->fileLocks().slotLockedFilesFound({free->canonicalLocalPath() + QStringLiteral("doc.odt")});

        QTRY_VERIFY(_folderMan->scheduler().scheduleQueue().contains(free));
        QTRY_COMPARE(_fake.requests("LOCK", QStringLiteral("/remote.php/dav/files/u/taken/doc.odt")).size(), 1);
        // Let the refused answer arrive too before judging.
        QTRY_COMPARE(errors.size(), 1);
        // Only a granted lock schedules its folder. The empty place in the queue means something
        // only now that the refusal has been received.
        QVERIFY(!_folderMan->scheduler().scheduleQueue().contains(taken));
    }

    void syncActivityTexts_data()
    {
        // "count" includes the file that is named: three errors read as the file "and 2 other".
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one error") << int(Folder::SyncActivityKind::Error) << 1
                                   << "dir/a.txt could not be synced due to an error. See the log for details.";
        QTest::newRow("three errors")
            << int(Folder::SyncActivityKind::Error) << 3
            << "dir/a.txt and 2 other file(s) could not be synced due to errors. See the log for details.";
        QTest::newRow("one conflict") << int(Folder::SyncActivityKind::Conflict) << 1
                                      << "dir/a.txt has a sync conflict. Please check the conflict file!";
        QTest::newRow("three conflicts") << int(Folder::SyncActivityKind::Conflict) << 3
                                         << "dir/a.txt has and 2 other file(s) have sync conflicts.";
        // An empty expected text stands for no message at all, not for a message without text.
        QTest::newRow("nothing") << int(Folder::SyncActivityKind::Error) << 0 << QString();
    }

    void syncActivityTexts()
    {
        QFETCH(int, kind);
        QFETCH(int, count);
        QFETCH(QString, expected);
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("texts"));
        QSignalSpy posted(Logger::instance(), &Logger::guiLog);
        folder->postSyncActivityMessage(QStringLiteral("dir/a.txt"), static_cast<Folder::SyncActivityKind>(kind),
            count);
        if (expected.isEmpty()) {
            QVERIFY(posted.isEmpty());
            return;
        }
        QCOMPARE(posted.size(), 1);
        // guiLog carries the title first and the message second.
        QCOMPARE(posted.first().at(0).toString(), QStringLiteral("Sync Activity"));
        QCOMPARE(posted.first().at(1).toString(), expected);
    }

    // A file the server refuses comes back on every run: the user hears of it once, with the reason,
    // and the folder's state counts it instead of reading as all synced.
    void keptBackFileIsToldOnceWithItsReason()
    {
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("keptback"));
        // The backslash is in the local name itself, so every run that walks the disk meets the
        // refused file again.
        writeFile(folder->canonicalLocalPath() + QStringLiteral("second\\bad.txt"), "refused");
        QSignalSpy posted(Logger::instance(), &Logger::guiLog);

        const SyncResult first = runFolder(folder);
        QCOMPARE(first.numErrorItems(), 1);
        const QString reason = first.errorItems().first()->_errorString;
        QVERIFY(!reason.isEmpty());
        QCOMPARE(posted.size(), 1);
        QCOMPARE(posted.first().at(1).toString(), QStringLiteral("second\\bad.txt could not be synced: ") + reason);

        SyncResult::Status status = SyncResult::Undefined;
        bool conflicts = false;
        const ProgressInfo *progress = nullptr;
        // Fills the three variables through their pointers; they are used again for the later
        // calls, each of which has to set them anew.
        FolderMan::overallStatusForFolders({folder}, &status, &conflicts, &progress);
        QCOMPARE(status, SyncResult::Problem);
        QCOMPARE(FolderMan::statusTextForTray(status, conflicts, false, progress),
            QStringLiteral("Synced with problems: some files were not synced."));
        // A null entry in the list is passed over and does not change the outcome.
        FolderMan::overallStatusForFolders({folder, nullptr}, &status, &conflicts, &progress);
        QCOMPARE(status, SyncResult::Problem);

        for (int run = 0; run < 2; ++run) {
            // Without a full walk the run could read the journal and not come across the file, and
            // the missing message would prove nothing.
            folder->slotNextSyncFullLocalDiscovery();
            QCOMPARE(runFolder(folder).numErrorItems(), 1);
        }
        // Still the message of the first run: two more runs counted the error but did not tell it
        // again.
        QCOMPARE(posted.size(), 1);

        // Once renamed the file syncs; should the name come back, so does the message.
        QVERIFY(QFile::rename(folder->canonicalLocalPath() + QStringLiteral("second\\bad.txt"),
            folder->canonicalLocalPath() + QStringLiteral("second-bad.txt")));
        folder->slotNextSyncFullLocalDiscovery();
        // This run without the file is needed before the name returns: it is what makes the folder
        // forget that the file was already told.
        QCOMPARE(runFolder(folder).numErrorItems(), 0);
        FolderMan::overallStatusForFolders({folder}, &status, &conflicts, &progress);
        QCOMPARE(status, SyncResult::Success);
        writeFile(folder->canonicalLocalPath() + QStringLiteral("second\\bad.txt"), "again");
        folder->slotNextSyncFullLocalDiscovery();
        QCOMPARE(runFolder(folder).numErrorItems(), 1);
        // One message more than before, since the file had been in order in between.
        QCOMPARE(posted.size(), 2);
    }

    /// A file the server refuses on every try is retried after a growing delay, and told meanwhile as
    /// left out with a countdown: one notification for it and its cause, not one per run.
    void refusedFileIsToldOnceWhileItWaits()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server, QStringLiteral("u"));
        // Only the upload of refused.txt is answered with 500. An empty optional leaves the
        // request to the fake DAV server's normal handling.
        dav.setHook([](const RecordedRequest &request) -> std::optional<Reply> {
            if (request.method == "PUT" && request.path.endsWith(QLatin1String("/refused.txt")))
                return Reply::text(500, "refused");
            return std::nullopt;
        });
        QExplicitlySharedDataPointer<PinnedAccountState> state(
            new PinnedAccountState(makeAccount(server.url(), QStringLiteral("u"),
                                       new FetchedCredentials<>(QStringLiteral("u"), QStringLiteral("p"))),
                PinnedAccountState::Checks::Run));
        state->pin(AccountState::Connected);
        Folder *folder = makeFolder(state.data(), QStringLiteral("waits"));
        writeFileStamped(folder->canonicalLocalPath() + QStringLiteral("refused.txt"), "refused");
        QSignalSpy posted(Logger::instance(), &Logger::guiLog);

        // Refused twice, then left out while it waits.
        QList<SyncFileItem::Status> seen;
        for (int run = 0; run < 4; ++run) {
            folder->slotNextSyncFullLocalDiscovery();
            const SyncResult result = runFolder(folder);
            // Holds for each of the four runs: a file left out while it waits still counts as an
            // error item, so the folder does not read as synced.
            QCOMPARE(result.numErrorItems(), 1);
            seen.append(result.errorItems().first()->_status);
        }
        QCOMPARE(seen.last(), SyncFileItem::BlacklistedError);
        // The change from a refused upload to a file that is waiting is no new cause and brings no
        // second message.
        QCOMPARE(posted.size(), 1);
        // Done here and not left to cleanup, which runs only after this function's server, DAV
        // handler and account state are gone.
        _folderMan.reset();
    }

    void conflictRunPostsConflictMessage()
    {
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("conflict"));
        writeFile(_dav.dataDir() + QStringLiteral("/c.txt"), "server version");
        giveToServerUser(_dav.dataDir());
        // The same name with different content on both sides and no journal record of an earlier
        // sync: neither version can be taken as the newer one, which makes it a conflict.
        writeFile(folder->canonicalLocalPath() + QStringLiteral("c.txt"), "local version, different");
        QSignalSpy posted(Logger::instance(), &Logger::guiLog);
        const SyncResult result = runFolder(folder);
        QCOMPARE(result.numNewConflictItems(), 1);
        QCOMPARE(posted.size(), 1);
        QCOMPARE(posted.first().at(1).toString(),
            QStringLiteral("c.txt has a sync conflict. Please check the conflict file!"));
    }

    void runEndsAsTheEngineReported_data()
    {
        // "failedInARow" is the expected consecutiveFailingSyncs: only a run the engine ends as
        // failed counts, not a single failed file and not a run the user terminated.
        QTest::addColumn<QString>("ending");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("failedInARow");
        QTest::newRow("a file failed") << QStringLiteral("item error") << int(SyncResult::Problem) << 0;
        QTest::newRow("engine stopped") << QStringLiteral("engine stopped") << int(SyncResult::Error) << 1;
        QTest::newRow("terminated") << QStringLiteral("terminated") << int(SyncResult::SyncAbortRequested) << 0;
    }

    /// A run the engine ended as failed never reads as one without problems.
    void runEndsAsTheEngineReported()
    {
        QFETCH(QString, ending);
        QFETCH(int, status);
        QFETCH(int, failedInARow);
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server, QStringLiteral("u"));
        dav.addFile(QStringLiteral("a.txt"), "alpha");
        dav.addFile(QStringLiteral("b.txt"), "bravo");
        // The other two endings need no hook: they are brought about on the client when the run
        // reaches SyncRunning.
        if (ending == QLatin1String("item error")) {
            dav.setHook([](const RecordedRequest &request) -> std::optional<Reply> {
                if (request.method == "GET" && request.path.endsWith(QLatin1String("/b.txt")))
                    return Reply::text(500);
                return std::nullopt;
            });
        }
        QExplicitlySharedDataPointer<PinnedAccountState> state(
            new PinnedAccountState(makeAccount(server.url(), QStringLiteral("u"),
                                       new FetchedCredentials<>(QStringLiteral("u"), QStringLiteral("p"))),
                PinnedAccountState::Checks::Run));
        state->pin(AccountState::Connected);
        Folder *folder = makeFolder(state.data(), QStringLiteral("report"));
        // Acts on SyncRunning only. The abort brings further status changes through this same
        // handler, and they must not trigger it again.
        connect(folder, &Folder::syncStateChange, this, [folder, ending] {
            if (folder->syncResult().status() != SyncResult::SyncRunning)
                return;
            if (ending == QLatin1String("engine stopped"))
                folder->syncEngine().abort();
            else if (ending == QLatin1String("terminated"))
                folder->slotTerminateSync();
        });
        // The warning is expected in all three rows: Qt Test would fail a row in which the engine
        // ended without writing it.
        QTest::ignoreMessage(QtWarningMsg, "SyncEngine finished with ERROR");
        const SyncResult result = runFolder(folder);
        QCOMPARE(int(result.status()), status);
        // Error strings come with Error alone; a problem with one file and a terminated run leave
        // the list empty.
        QCOMPARE(result.errorStrings().isEmpty(), status != SyncResult::Error);
        QCOMPARE(folder->consecutiveFailingSyncs(), failedInARow);
        _folderMan.reset();
    }

    void serverWithoutRootEtagIsListedAtPollTime_data()
    {
        // Two properties of the server. The rows cover each one missing and both present.
        QTest::addColumn<bool>("folderEtags");
        QTest::addColumn<bool>("fileIds");
        QTest::newRow("folders without ETag") << false << true;
        QTest::newRow("folder ETags, no file ids") << true << false;
        QTest::newRow("folder ETags and file ids") << true << true;
    }

    /// The poll asks for the root's ETag only where the server lists one; elsewhere the folder is
    /// scheduled at once, and the run's listing brings the remote change without a local change.
    void serverWithoutRootEtagIsListedAtPollTime()
    {
        QFETCH(bool, folderEtags);
        QFETCH(bool, fileIds);
        // Both are needed: an ETag on folders alone may stay the same when a file deep below
        // changes, as deepChangeOnApacheArrivesAtThePoll shows.
        const bool etagShowsChanges = folderEtags && fileIds;
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server, QStringLiteral("u"));
        dav.setFolderEtags(folderEtags);
        dav.setFileIds(fileIds);
        dav.addFile(QStringLiteral("a.txt"), "alpha");
        QExplicitlySharedDataPointer<PinnedAccountState> state(
            new PinnedAccountState(makeAccount(server.url(), QStringLiteral("u"),
                                       new FetchedCredentials<>(QStringLiteral("u"), QStringLiteral("p"))),
                PinnedAccountState::Checks::Run));
        state->pin(AccountState::Connected);
        Folder *folder = makeFolder(state.data(), QStringLiteral("poll"));
        QCOMPARE(runFolder(folder).status(), SyncResult::Success);
        // The engine learns this from the listing of its first run, so the run above has to come
        // before the poll.
        QCOMPARE(folder->syncEngine().remoteRootEtagShowsChanges(), etagShowsChanges);
        // The check that follows a run that changed something (the folder manager runs the checks
        // only of its own folders).
        if (RequestEtagJob *job = folder->etagJob()) {
            QSignalSpy gone(job, &QObject::destroyed);
            job->start();
            QVERIFY(gone.wait());
        }
        // An empty queue here lets the check after the poll say that the poll itself scheduled the
        // folder.
        QVERIFY(_folderMan->scheduler().scheduleQueue().isEmpty());

        dav.addFile(QStringLiteral("sub/b.txt"), "bravo");
        QSignalSpy finished(folder, &Folder::syncFinished);
        // As the poll timer does once the poll interval passed.
        _folderMan->scheduler().setRemotePollInterval(std::chrono::milliseconds(0));
        folder->slotRunEtagJob();
        _folderMan->scheduler().setRemotePollInterval(std::chrono::hours(1));
        // This check and the next exclude each other: either the folder is queued at once or an
        // ETag request is prepared, never both.
        QCOMPARE(_folderMan->scheduler().scheduleQueue().contains(folder), !etagShowsChanges);
        QCOMPARE(folder->etagJob() != nullptr, etagShowsChanges);
        // Either way the change arrives: by the ETag check (started here, as the folder manager runs
        // the checks only of its own folders) or by the scheduled run.
        if (etagShowsChanges)
            folder->etagJob()->start();
        // The spy was made after the first run, so the end it waits for belongs to the run the
        // poll brought about.
        QVERIFY(finished.wait(30000));
        QFile local(folder->canonicalLocalPath() + QStringLiteral("sub/b.txt"));
        QVERIFY(local.open(QIODevice::ReadOnly));
        QCOMPARE(local.readAll(), QByteArray("bravo"));
        _folderMan.reset();
    }

    // Ending the program (log-out, "--quit", SIGTERM) closes every window, and a window that will not
    // close cancels the quit: the open question must close, answered with its safe choice (the files
    // are kept, as without a window side). Last: the quit closes every window of this test.
    void quitAnswersTheRemoveAllQuestionWithKeep()
    {
        Folder *folder = makeFolder(_davState.data(), QStringLiteral("removeallquit"));
        QList<bool> answers;
        // Sent by hand as in removeAllQuestion. No answer is prepared, so the question stays open
        // until the quit.
        emit folder->syncEngine().aboutToRemoveAllFiles(SyncFileItem::Down,
            [&answers](bool answer) { answers.append(answer); });
        // Becomes null by itself when the message box is deleted, which the test waits for after
        // the quit.
        QPointer<QMessageBox> box;
        // The question is already on the screen when the signal returns and does not block, so it
        // is found among the top-level windows by its type, visibility and title.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *candidate = qobject_cast<QMessageBox *>(widget);
            if (candidate && candidate->isVisible() && candidate->windowTitle() == QStringLiteral("Remove all files?"))
                box = candidate;
        }
        QVERIFY(box);

        // The program's own loop and quit; should the quit be refused, the loop is ended another way.
        bool refused = false;
        // A quit before exec would have no loop to end. The zero timer lets it run as one of the
        // first events inside the loop.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        // exit ends the loop without asking any window, so the test cannot hang: after ten seconds
        // it leaves with 1, and the flag tells why.
        QTimer::singleShot(10000, qApp, [&refused] {
            refused = true;
            QCoreApplication::exit(1);
        });
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(!refused);
        QTRY_VERIFY(!box);
        // Exactly one answer, and true means keep the files, the same value the restore button
        // gives in removeAllQuestion.
        QCOMPARE(answers, QList<bool>{true});
        QVERIFY(!folder->isSyncPaused());
    }
};

// Provides main with the application object and runs the slots. As the class with Q_OBJECT is
// defined in a source file, its moc output has to be included after it.
QTEST_MAIN(TestFolderSyncRun)
#include "tst_foldersyncrun.moc"
