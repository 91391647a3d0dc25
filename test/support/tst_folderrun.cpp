/*
 * Runs real folder syncs against an in-process server to check how the run helpers behave when a
 * sync is already going on, and that they put the scheduler's on/off setting back. One account,
 * folder and scheduler are built in initTestCase() and shared by the tests, so files from one test
 * are still there in the next. Data goes from the fake DAV tree through the folder to a local
 * directory and back.
 */
#include "folderrun.h"

#include "accounts/accountmanager.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "folders/syncscheduler.h"
#include "sync/syncengine.h"
#include "testenv.h"
#include "testfiles.h"
#include "trayaccountfixture.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <optional>

using namespace Kiv;
using namespace Kiv::Test;

class TestFolderRun : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    FakeServer _server;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    AccountStatePtr _state;
    std::unique_ptr<FakeDav> _dav;
    Folder *_folder = nullptr;

    // Usable between initTestCase() and cleanupTestCase(), while the folder manager exists.
    SyncScheduler &scheduler() const { return _folderMan->scheduler(); }

private slots:
    void initTestCase()
    {
        _env = std::make_unique<TestEnv>();
        QVERIFY(_env->isValid());
        QVERIFY(_server.listen());
        _state = connectTestAccount(_server, {});
        QVERIFY(_state);
        _state->account()->setId(_accountManager.freeAccountId());
        _accountManager.registerAccountState(_state.data());
        // The user name has to be the one connectTestAccount() signs in with, because it is part
        // of the DAV path.
        _dav = std::make_unique<FakeDav>(&_server, QStringLiteral("user"));
        // The tests sync files right after writing them. With a minimum age, such a fresh file
        // could be held back from the upload.
        SyncEngine::setMinimumFileAgeForUpload(0);
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        FolderDefinition definition;
        definition.alias = QStringLiteral("sync");
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("sync")));
        // The whole remote tree is synced, so a.txt on the server becomes a.txt directly in the
        // local folder.
        definition.targetPath = QStringLiteral("/");
        _folder = _folderMan->addFolder(_state.data(), definition);
        QVERIFY(_folder);
    }

    void cleanupTestCase()
    {
        // Torn down from the user to the used: the folder manager was built on the account manager
        // and its folder on the account state, so it goes first. The environment that holds the
        // local directory goes last.
        _folderMan.reset();
        _accountManager.shutdown();
        _state.reset();
        _dav.reset();
        _env.reset();
    }

    // A run asked for while another is going on starts once that one ended: what was written meanwhile
    // goes up, and the end reported is the new run's, not the end of the run that was going on.
    void runAskedForDuringAnotherIsANewOne()
    {
        _dav->addFile(QStringLiteral("a.txt"), "from the server");
        // Created before the first run starts, so that it counts the ends of both runs.
        QSignalSpy ends(_folder, &Folder::syncFinished);
        FolderRun going(scheduler(), _folder);
        // Starts the first run without waiting for its end, so the file below is written and the
        // second run asked for while it is still going on.
        QVERIFY(going.start());
        writeFile(_folder->canonicalLocalPath() + QStringLiteral("late.txt"), "written during the run");

        // Empty when no result came. A helper that took the first run's end for its own would
        // return after one syncFinished, which the count of two below rules out.
        const std::optional<SyncResult> result = runFolderSync(scheduler(), _folder);
        QVERIFY(result);
        QVERIFY2(ends.size() >= 2, "the end of the run that was going on was taken");
        QCOMPARE(result->status(), SyncResult::Success);
        QCOMPARE(_dav->entry(QStringLiteral("late.txt")).content, QByteArray("written during the run"));
        QVERIFY(QFile::exists(_folder->canonicalLocalPath() + QStringLiteral("a.txt")));
    }

    // Syncing is turned on for the run only: a scheduler that was off is off again once the run ended.
    void syncingIsLeftAsFound_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::newRow("off") << false;
        QTest::newRow("on") << true;
    }

    void syncingIsLeftAsFound()
    {
        QFETCH(bool, enabled);
        scheduler().setSyncEnabled(enabled);
        // A real run takes place in both rows. In the "off" row it can only happen if syncing is
        // switched on in between, and the comparison then shows that it was switched off again.
        QVERIFY(runFolderSync(scheduler(), _folder));
        QCOMPARE(scheduler().isSyncEnabled(), enabled);
    }
};

QTEST_MAIN(TestFolderRun)
#include "tst_folderrun.moc"
