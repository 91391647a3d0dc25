/*
 * Checks what SyncStatusSummary shows for the current account: a row of syncing flag, file count,
 * status, detail and icon, plus a progress fraction. The cases use a real FolderMan and a DAV
 * server; folders are added, paused or synced, or the signals about folder state, progress and
 * conflicts are emitted by hand, and the row is then compared with an expected one. Two account
 * states live for the whole run, while each case gets a fresh FolderMan and an emptied server
 * directory. The summary takes the current account from a static source, so a case that swaps it
 * has to put it back.
 */
#include "tray/syncstatussummary.h"

#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/theme.h"
#include "davserver.h"
#include "engine/progressdispatcher.h"
#include "fetchedcredentials.h"
#include "folderrun.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "pinnedaccountstate.h"
#include "services/accountfactory.h"
#include "sync/syncengine.h"
#include "testenv.h"
#include "testfiles.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <optional>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

/// A progress report of totalFiles files of fileSize bytes each, of which completed are done and
/// inTransfer more are being sent.
ProgressInfo progressOf(int totalFiles, qint64 fileSize, int completed, int inTransfer = 0)
{
    // For progressOf(10, 100, 3) the totals become 10 files and 1000 bytes, of which 3 files and
    // 300 bytes are done. The loop runs on past totalFiles for the files in transfer, which are
    // reported without being added to the totals: progressOf(10, 100, 10, 2) has 10 files in its
    // totals and f10 and f11 under way.
    ProgressInfo progress;
    progress.setStatus(ProgressInfo::Propagation);
    for (int i = 0; i < totalFiles + inTransfer; ++i) {
        SyncFileItem item;
        item._file = QStringLiteral("f%1").arg(i);
        item._type = ItemTypeFile;
        item._instruction = InstructionNew;
        item._size = fileSize;
        if (i < totalFiles)
            progress.adjustTotalsForFile(item);
        if (i < completed)
            progress.setProgressComplete(item);
        else if (i >= totalFiles)
            progress.setProgressItem(item, 0);
    }
    return progress;
}

/// What the summary shows.
struct Row {
    // Rows are filled by position, so the order of the fields has to stay. The progress fraction
    // is not part of a row; cases that care check syncProgress() on their own.
    bool syncing;
    qint64 totalFiles;
    QString status;
    QString detail;
    QUrl icon;
};

} // namespace

// Data columns keep a Row in a QVariant, which needs the type declared to Qt. The macro
// specializes a Qt template and so has to stand outside the namespace above.
Q_DECLARE_METATYPE(Row)

class TestSyncStatusSummary : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    DavServer _dav;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    QExplicitlySharedDataPointer<PinnedAccountState> _state;
    QExplicitlySharedDataPointer<PinnedAccountState> _otherState;
    // Only counts up, also across cases, so no local directory is used twice: alias a may get a1
    // in one case and a2 in the next, and finds no files left from before.
    int _round = 0;

    QExplicitlySharedDataPointer<PinnedAccountState> makeState()
    {
        AccountPtr account = AccountFactory::create();
        account->setUrl(_dav.baseUrl());
        account->setDavUser(_dav.user());
        account->setCredentials(new FetchedCredentials<>(_dav.user(), _dav.password()));
        QExplicitlySharedDataPointer<PinnedAccountState> state(
            new PinnedAccountState(account, PinnedAccountState::Checks::Run));
        state->pin(AccountState::Connected);
        return state;
    }

    Folder *addFolder(PinnedAccountState *state, const QString &alias, const QString &remotePath = QStringLiteral("/"))
    {
        FolderDefinition definition;
        definition.alias = alias;
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(alias + QString::number(++_round)));
        // The remote directory is not created here: a path the server does not have, such as
        // /missing, gives a folder whose runs fail.
        definition.targetPath = remotePath;
        definition.ignoreHiddenFiles = true;
        return _folderMan->addFolder(state, definition);
    }

    /// Runs the folder once through the scheduler: the status of the run's end, Undefined when it did not end.
    SyncResult::Status runFolder(Folder *folder)
    {
        const std::optional<SyncResult> result = runFolderSync(_folderMan->scheduler(), folder);
        return result ? result->status() : SyncResult::Undefined;
    }

    static Row shown(const SyncStatusSummary &summary)
    {
        return {summary.syncing(), summary.totalFiles(), summary.syncStatusString(), summary.syncStatusDetailString(),
            summary.syncIcon()};
    }

    // A failed QCOMPARE leaves only this function, not the calling case: the failure is recorded,
    // yet the case runs on to its next line.
    static void compareRows(const Row &actual, const Row &expected)
    {
        QCOMPARE(actual.status, expected.status);
        QCOMPARE(actual.detail, expected.detail);
        QCOMPARE(actual.syncing, expected.syncing);
        QCOMPARE(actual.totalFiles, expected.totalFiles);
        QCOMPARE(actual.icon, expected.icon);
    }

    // The icon here is ok(), shown once a folder has synced. The idle state has the same text but
    // syncStatusOk() as its icon, so cases about it write their row out.
    static Row allSynced() { return {false, 0, "All synced!", "", Theme::instance()->ok()}; }
    static Row checking() { return {true, 0, "Checking folder changes", "", Theme::instance()->sync()}; }
    static Row paused() { return {false, 0, "Sync paused", "", Theme::instance()->pause()}; }
    static Row warning()
    {
        return {false, 0, "Some files could not be synced!", "See below for warnings", Theme::instance()->warning()};
    }
    static Row error()
    {
        return {false, 0, "Some files couldn't be synced!", "See below for errors", Theme::instance()->error()};
    }

private slots:
    void initTestCase()
    {
        _env = std::make_unique<TestEnv>();
        QString startError;
        QVERIFY2(_dav.start(&startError), qPrintable(startError));
        _state = makeState();
        _otherState = makeState();
        // The source is static, so it serves the summaries of all cases. It reads _state at each
        // call and holds this, which is why cleanupTestCase clears it.
        SyncStatusSummary::setCurrentAccountStateSource([this] { return AccountStatePtr(_state.data()); });
    }

    void init()
    {
        QDir(_dav.dataDir()).removeRecursively();
        QDir().mkpath(_dav.dataDir());
        giveToServerUser(_dav.dataDir());
        // Files are written right before a run; with a minimum age they could be left out of it as
        // too fresh.
        SyncEngine::setMinimumFileAgeForUpload(0);
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        // Only the test starts syncs.
        _folderMan->scheduler().setSyncEnabled(false);
        // noFolders leaves the shared state disconnected, and offline does so when it fails
        // half-way; the next case must not inherit that.
        _state->pin(AccountState::Connected);
    }

    void cleanup() { _folderMan.reset(); }

    void cleanupTestCase()
    {
        SyncStatusSummary::setCurrentAccountStateSource({});
        _state.reset();
        _otherState.reset();
        _env.reset();
    }

    void initialValues()
    {
        SyncStatusSummary summary(_folderMan.get());
        QCOMPARE(summary.syncProgress(), 1.0);
        compareRows(shown(summary), {false, 0, "All synced!", "", Theme::instance()->syncStatusOk()});
    }

    void noCurrentUserChangesNothing()
    {
        SyncStatusSummary::setCurrentAccountStateSource([] { return AccountStatePtr(); });
        // A folder that never synced would show "Checking folder changes" once loaded for its
        // account, so an unchanged status proves that load() did nothing for want of an account.
        addFolder(_state.data(), QStringLiteral("a"));
        SyncStatusSummary summary(_folderMan.get());
        QSignalSpy status(&summary, &SyncStatusSummary::syncStatusStringChanged);
        QSignalSpy icon(&summary, &SyncStatusSummary::syncIconChanged);
        summary.load();
        // Put back before the checks: a failed QCOMPARE returns at once, and later cases would run
        // without a current account.
        SyncStatusSummary::setCurrentAccountStateSource([this] { return AccountStatePtr(_state.data()); });
        QCOMPARE(status.count(), 0);
        QCOMPARE(icon.count(), 0);
        // Nothing is followed either: a folder state change is ignored.
        emit _folderMan->folderSyncStateChange(_folderMan->folderMap().first());
        QCOMPARE(status.count(), 0);
    }

    void noFolders_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<Row>("row");
        QTest::newRow("connected") << int(AccountState::Connected)
                                   << Row{false, 0, "All synced!", "", Theme::instance()->syncStatusOk()};
        QTest::newRow("disconnected") << int(AccountState::Disconnected)
                                      << Row{false, 0, "Offline", "", Theme::instance()->folderOffline()};
    }

    void noFolders()
    {
        QFETCH(int, state);
        QFETCH(Row, row);
        _state->pin(AccountState::State(state));
        SyncStatusSummary summary(_folderMan.get());
        summary.load();
        compareRows(shown(summary), row);
        QCOMPARE(summary.syncProgress(), 1.0);
    }

    void folderStates_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<Row>("row");
        QTest::newRow("never synced") << "fresh" << checking();
        QTest::newRow("paused") << "paused" << paused();
        QTest::newRow("resumed, not yet started") << "resumed" << checking();
        QTest::newRow("synced") << "synced" << allSynced();
        QTest::newRow("synced with unresolved conflicts") << "conflicts" << warning();
        QTest::newRow("synced, a file kept back") << "kept back" << warning();
        QTest::newRow("failed") << "failed" << error();
    }

    void folderStates()
    {
        QFETCH(QString, setup);
        QFETCH(Row, row);
        const QStringList setups{QStringLiteral("fresh"), QStringLiteral("paused"), QStringLiteral("resumed"),
            QStringLiteral("synced"), QStringLiteral("conflicts"), QStringLiteral("kept back"),
            QStringLiteral("failed")};
        // A mistyped name would match none of the branches below and be tested as fresh.
        if (!setups.contains(setup))
            QFAIL(qPrintable(QStringLiteral("unknown setup \"%1\"").arg(setup)));
        Folder *folder = addFolder(_state.data(), QStringLiteral("f"),
            setup == QLatin1String("failed") ? QStringLiteral("/missing") : QStringLiteral("/"));
        QVERIFY(folder);
        // One summary follows the changes as they come, another loads afterwards.
        SyncStatusSummary following(_folderMan.get());
        // Loaded while the folder is still fresh, so this summary starts from the checking row and
        // has to reach the expected one by signals alone.
        following.load();

        if (setup == QLatin1String("paused") || setup == QLatin1String("resumed"))
            folder->setSyncPaused(true);
        if (setup == QLatin1String("resumed"))
            folder->setSyncPaused(false);
        if (setup == QLatin1String("synced") || setup == QLatin1String("conflicts"))
            QCOMPARE(runFolder(folder), SyncResult::Success);
        if (setup == QLatin1String("kept back")) {
            // A name the server refuses.
            QVERIFY(writeFile(folder->canonicalLocalPath() + QStringLiteral("second\\bad.txt"), "refused"));
            QCOMPARE(runFolder(folder), SyncResult::Problem);
        }
        // The run itself succeeds; the list of copies reported by hand is what turns the row into
        // a warning.
        if (setup == QLatin1String("conflicts"))
            emit ProgressDispatcher::instance()->folderConflicts(folder->alias(),
                {QStringLiteral("a (conflicted copy).txt")});
        // Statuses from Error upwards count as failed, so the case does not depend on which of
        // them a missing remote directory gives.
        if (setup == QLatin1String("failed"))
            QVERIFY(runFolder(folder) >= SyncResult::Error);

        emit _folderMan->folderSyncStateChange(folder);
        compareRows(shown(following), row);
        SyncStatusSummary loading(_folderMan.get());
        loading.load();
        compareRows(shown(loading), row);
    }

    void failedFolderKeepsItsWarning()
    {
        // Its run succeeds; it counts as failing only through the unresolved conflict reported
        // below.
        Folder *failing = addFolder(_state.data(), QStringLiteral("a"));
        Folder *fine = addFolder(_state.data(), QStringLiteral("b"));
        QCOMPARE(runFolder(failing), SyncResult::Success);
        emit ProgressDispatcher::instance()->folderConflicts(failing->alias(),
            {QStringLiteral("x (conflicted copy).txt")});
        QCOMPARE(runFolder(fine), SyncResult::Success);

        SyncStatusSummary summary(_folderMan.get());
        summary.load(); // a (unresolved conflicts), then b (success: held back)
        compareRows(shown(summary), warning());

        // b's running state comes in between; b's success then leaves it standing.
        fine->setSyncPaused(true);
        fine->setSyncPaused(false);
        emit _folderMan->folderSyncStateChange(fine);
        compareRows(shown(summary), checking());
        // As a still has its conflict, b's success is held back again. Holding back means changing
        // nothing, not showing a's warning anew, so the row stays at checking.
        QCOMPARE(runFolder(fine), SyncResult::Success);
        emit _folderMan->folderSyncStateChange(fine);
        compareRows(shown(summary), checking());
    }

    void errorOfOneFolderOutlastsAnothersSuccess()
    {
        Folder *failing = addFolder(_state.data(), QStringLiteral("a"), QStringLiteral("/missing"));
        Folder *fine = addFolder(_state.data(), QStringLiteral("b"));
        QVERIFY(runFolder(failing) >= SyncResult::Error);
        QCOMPARE(runFolder(fine), SyncResult::Success);
        SyncStatusSummary summary(_folderMan.get());
        // The folders are taken as a and then b, so the success comes last and would win if the
        // latest folder simply replaced the row.
        summary.load();
        compareRows(shown(summary), error());
        emit _folderMan->folderSyncStateChange(fine);
        compareRows(shown(summary), error());
    }

    void ignoresOtherFoldersAndNull()
    {
        Folder *mine = addFolder(_state.data(), QStringLiteral("a"));
        Folder *theirs = addFolder(_otherState.data(), QStringLiteral("b"));
        mine->setSyncPaused(true);
        theirs->setSyncPaused(false);
        SyncStatusSummary summary(_folderMan.get());
        summary.load();
        compareRows(shown(summary), paused());

        QSignalSpy status(&summary, &SyncStatusSummary::syncStatusStringChanged);
        emit _folderMan->folderSyncStateChange(nullptr);
        emit _folderMan->folderSyncStateChange(theirs);
        emit theirs->progressInfo(progressOf(10, 100, 3));
        QCOMPARE(status.count(), 0);
        QCOMPARE(summary.syncProgress(), 1.0);
    }

    void offline_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("detail");
        QTest::newRow("disconnected") << int(AccountState::Disconnected) << "";
        QTest::newRow("terms of service")
            << int(AccountState::NeedToSignTermsOfService) << "You need to accept the terms of service";
    }

    void offline()
    {
        QFETCH(int, state);
        QFETCH(QString, detail);
        Folder *folder = addFolder(_state.data(), QStringLiteral("a"));
        folder->setSyncPaused(true);
        SyncStatusSummary summary(_folderMan.get());
        summary.load();
        compareRows(shown(summary), paused());

        // Leaving the connected state shows the idle state at once...
        _state->pin(AccountState::State(state));
        compareRows(shown(summary), {false, 0, "Offline", "", Theme::instance()->folderOffline()});
        // ...and every folder change shows offline.
        emit _folderMan->folderSyncStateChange(folder);
        // Only now does the detail for the terms of service come up: the row right after the
        // change of state has none, for either state.
        compareRows(shown(summary), {false, 0, "Offline", detail, Theme::instance()->folderOffline()});

        _state->pin(AccountState::Connected);
        // The folder is still paused, yet the row is the idle one: coming back to connected does
        // not bring back the folder's own row.
        compareRows(shown(summary), {false, 0, "All synced!", "", Theme::instance()->syncStatusOk()});
    }

    void progress_data()
    {
        QTest::addColumn<ProgressInfo>("progress");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<qint64>("totalFiles");
        QTest::addColumn<QString>("status"); // empty: left as it was
        QTest::addColumn<QString>("detail"); // empty: left as it was

        QTest::newRow("3 of 10 files, 300 of 1000 bytes")
            << progressOf(10, 100, 3) << 0.30 << qint64(10) << "Syncing file 3 of 10"
            << "300 B of 1000 B";
        // Two files beyond the 10 in the totals are under way, so the current file would be 12 of
        // 10; the total shown is raised to 12. The bytes stay at those of the finished files, 10 *
        // 100 of 1000.
        QTest::newRow("current file beyond the total")
            << progressOf(10, 100, 10, 2) << 1.0 << qint64(12) << "Syncing file 12 of 12"
            << "1000 B of 1000 B";
        // With no bytes to count, the fraction comes from the files, 1 / 4 = 0.25, and there is no
        // byte detail.
        QTest::newRow("files without size") << progressOf(4, 0, 1) << 0.25 << qint64(4) << "Syncing file 1 of 4"
                                            << "";
        QTest::newRow("nothing to do") << progressOf(0, 0, 0) << 0.0 << qint64(0) << ""
                                       << "";
    }

    void progress()
    {
        QFETCH(ProgressInfo, progress);
        QFETCH(double, fraction);
        QFETCH(qint64, totalFiles);
        QFETCH(QString, status);
        QFETCH(QString, detail);
        Folder *folder = addFolder(_state.data(), QStringLiteral("a"));
        folder->setSyncPaused(true);
        SyncStatusSummary summary(_folderMan.get());
        summary.load();
        // Loading twice connects the progress once.
        summary.load();
        QSignalSpy totalFilesChanged(&summary, &SyncStatusSummary::totalFilesChanged);

        emit folder->progressInfo(progress);
        QCOMPARE(summary.syncProgress(), fraction);
        QCOMPARE(summary.totalFiles(), totalFiles);
        QCOMPARE(totalFilesChanged.count(), totalFiles == 0 ? 0 : 1);
        QCOMPARE(summary.syncStatusString(), status.isEmpty() ? QStringLiteral("Sync paused") : status);
        QCOMPARE(summary.syncStatusDetailString(), detail);
    }

    // Progress comes per file and per chunk: the row shows the first report at once and then the latest
    // one per interval, and a state shown after a report is not overwritten by it.
    void progressIsShownOncePerInterval()
    {
        Folder *folder = addFolder(_state.data(), QStringLiteral("a"));
        folder->setSyncPaused(true);
        SyncStatusSummary summary(_folderMan.get());
        // With 0 the next tick comes as soon as the event loop runs. The loop below emits without
        // returning to it, so all 100 reports fall into one interval.
        summary.setProgressInterval(0);
        summary.load();
        QSignalSpy statusChanged(&summary, &SyncStatusSummary::syncStatusStringChanged);
        for (int completed = 1; completed <= 100; ++completed)
            emit folder->progressInfo(progressOf(100, 10, completed));
        QCOMPARE(statusChanged.count(), 1);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Syncing file 1 of 100"));
        // wait() runs the event loop, which lets the tick show the latest report: the row goes
        // from file 1 to file 100, and the 98 reports in between are not shown.
        QVERIFY(statusChanged.wait());
        QCOMPARE(statusChanged.count(), 2);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Syncing file 100 of 100"));
        QCOMPARE(summary.syncProgress(), 1.0);

        // Reports that wait for the next tick are older than the state shown after them.
        emit folder->progressInfo(progressOf(10, 10, 2));
        emit _folderMan->folderSyncStateChange(folder);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Sync paused"));
        // Gives a tick still due the chance to run; without this the check would pass even if the
        // waiting report were shown late.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Sync paused"));
    }

    void sameValuesEmitNothing()
    {
        Folder *folder = addFolder(_state.data(), QStringLiteral("a"));
        folder->setSyncPaused(true);
        SyncStatusSummary summary(_folderMan.get());
        summary.load();
        // QSignalSpy cannot be copied into a list, so the list holds pointers and the loop below
        // deletes them. Created after the first load, they see only what the repeats cause.
        const QList<QSignalSpy *> spies{new QSignalSpy(&summary, &SyncStatusSummary::syncProgressChanged),
            new QSignalSpy(&summary, &SyncStatusSummary::syncIconChanged),
            new QSignalSpy(&summary, &SyncStatusSummary::syncingChanged),
            new QSignalSpy(&summary, &SyncStatusSummary::syncStatusStringChanged),
            new QSignalSpy(&summary, &SyncStatusSummary::syncStatusDetailStringChanged),
            new QSignalSpy(&summary, &SyncStatusSummary::totalFilesChanged)};
        summary.load();
        // The folder is still paused, so the second load and this signal lead to the same row, and
        // setting an equal value must not signal.
        emit _folderMan->folderSyncStateChange(folder);
        for (QSignalSpy *spy : spies) {
            QCOMPARE(spy->count(), 0);
            delete spy;
        }
    }
};

QTEST_MAIN(TestSyncStatusSummary)
#include "tst_syncstatussummary.moc"
