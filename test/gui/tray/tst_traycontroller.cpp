/*
 * Drives a real main window and the process-wide Systray singleton against a fake server, and
 * checks what a user would see: icon, tool tip, menu, placement, windows and message boxes.
 * initTestCase() builds the long-lived objects once; the tests add accounts and folders through
 * two helpers, and cleanup() removes them again. The scheduler is switched off, so folder states
 * come from invoking the folders' slots directly. Singletons outlive a test function, so windows,
 * registry values and user-model entries can carry over, and several tests clear them first.
 * Results that arrive through the event loop are awaited with the QTRY macros.
 */
#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "activities/activitylistmodel.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "dialogs/folderdialogs.h"
#include "engine/progressdispatcher.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "fenwoldgui.h"
#include "folders/editlocallymanager.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "pinnedaccountstate.h"
#include "qmlwarnings.h"
#include "quickviews.h"
#include "settings/settingsdialog.h"
#include "socketapi/socketapi.h"
#include "syncjournaldb.h"
#include "testenv.h"
#include "tray/systray.h"
#include "tray/user.h"
#include "tray/userappsmodel.h"
#include "tray/usermodel.h"
#include "traywait.h"
#include "utility.h"
#include "widgets/commandwindows.h"
#include "wizard/fenwoldsetupwizard.h"
#include "wizard/fenwoldwizard.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScopeGuard>
#include <QQuickItem>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

// A statically linked QML plug-in has to be referenced by its class name. Without this the linker
// may drop it, and the imports of the tray's QML would not resolve.
Q_IMPORT_QML_PLUGIN(com_corvane_desktopclientPlugin)

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// The tests write the taskbar's edge under one of these two keys, as the value "Settings". Whoever
// writes one has to clear the other first, since a value left under either can decide the edge in
// a later test.
const QString stuckRects3 = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects3");
const QString stuckRects2 = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects2");

// QIcon has no equality operator, so icons are compared by their pixels, both rendered at the same
// 32 by 32 size.
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(32, 32).toImage();
}

} // namespace

/// The tray controller and the notification-area icon: the overall icon and tool tip, the context
/// menu, pausing, placement next to the taskbar and the file-details windows.
class TestTrayController : public QObject {
    Q_OBJECT

private:
    // Members are destroyed in reverse order of declaration. _accountManager stands before
    // _folderMan because the folder manager is built with its address and must go first.
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    FolderDialogs _folderDialogs;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    std::unique_ptr<SocketApi> _socketApi;
    std::unique_ptr<EditLocallyManager> _editLocally;
    // Created without a parent, so the test owns it and deletes it by hand in cleanupTestCase().
    fenWoldGui *_gui = nullptr;

    // Gives an account whose login and DAV user are both the given name, on the fake server's URL.
    // With no id given the manager hands out a free one; tests that look into the user model pass
    // their own, so that they do not meet the user of an account removed earlier. The returned
    // pointer is good until the account is deleted, at the latest in cleanup().
    PinnedAccountState *addAccount(const QString &user, AccountState::State state, QString id = QString())
    {
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(_server->url());
        account->setCredentials(new HttpCredentials(user, QStringLiteral("secret")));
        account->setDavUser(user);
        account->setId(id.isEmpty() ? _accountManager.freeAccountId() : id);
        auto accountState = new PinnedAccountState(account);
        _accountManager.registerAccountState(accountState);
        // Set after registering, so the manager already knows the account when its state changes.
        accountState->set(state);
        return accountState;
    }

    // Pairs a local directory with a remote one of the same name: alias "docs" becomes local/docs
    // below the test's root and "/docs" on the server. Tests build both local paths and server
    // paths from this rule, so a change here has to be followed there.
    Folder *addFolder(AccountState *state, const QString &alias, bool paused)
    {
        FolderDefinition definition;
        definition.alias = alias;
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("local/") + alias));
        definition.targetPath = QStringLiteral("/") + alias;
        definition.paused = paused;
        return _folderMan->addFolder(state, definition);
    }

    // Folders go before accounts, because a folder is tied to the account state it was added with.
    void removeAll()
    {
        // values() gives a list of its own, so removing folders from the manager does not disturb
        // the loop.
        for (Folder *folder : _folderMan->folderMap().values())
            _folderMan->removeFolder(folder);
        for (const auto &state : _accountManager.accounts())
            _accountManager.deleteAccount(state.data());
    }

    // Reads the menu without showing it: emitting aboutToShow() by hand gives it the chance to
    // bring its entries up to date, as a real opening would. Hidden entries are left out by
    // default, so an index into this list need not match an index into menu->actions().
    QStringList menuTexts(bool visibleOnly = true) const
    {
        QMenu *menu = Systray::instance()->contextMenu();
        emit menu->aboutToShow();
        QStringList texts;
        for (QAction *action : menu->actions())
            if (!visibleOnly || action->isVisible())
                texts.append(action->text());
        return texts;
    }

private slots:
    void initTestCase()
    {
        _env = std::make_unique<TestEnv>();
        QVERIFY(_env->isValid());
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        // Requests no test has prepared get a definite 404 instead of hanging. A test that needs a
        // real answer adds a more specific route afterwards, as the one for the share page does.
        _server->route("GET", QRegularExpression(QStringLiteral(".*")), Reply::text(404));
        _server->route("PROPFIND", QRegularExpression(QStringLiteral(".*")), Reply::text(404));
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        _folderMan->setUiDelegate(&_folderDialogs);
        // Keeps folders from syncing on their own; a run would change their status behind the
        // tests' backs and make the expected icon and tool tip depend on timing.
        _folderMan->scheduler().setSyncEnabled(false);
        // The start-up's wait for a notification area looks at the desktop's name.
        qunsetenv("XDG_CURRENT_DESKTOP");
        qunsetenv("DESKTOP_SESSION");
        _socketApi = std::make_unique<SocketApi>(_folderMan.get());
        // The window keeps working with the managers passed to it here and just below, so they
        // have to live as long as it does.
        _gui = new fenWoldGui(&_accountManager, _folderMan.get(), nullptr);
        _gui->setSocketApi(_socketApi.get());
        _editLocally = std::make_unique<EditLocallyManager>(&_accountManager, _folderMan.get());
        _gui->setEditLocallyManager(_editLocally.get());
        // "Exit" would end the test's event loops.
        disconnect(Systray::instance(), &Systray::shutdown, qApp, nullptr);
    }

    // Qt Test calls this before each test function and each data row.
    void init() { failOnQmlWarnings(); }

    // Runs after a failed test too. QVERIFY and QCOMPARE return early on failure, so clean-up at
    // the end of a test body would be skipped, while this still takes its accounts and folders
    // away.
    void cleanup() { removeAll(); }

    // The window goes first, since it was given pointers to the three objects reset after it.
    void cleanupTestCase()
    {
        delete _gui;
        _editLocally.reset();
        _folderMan.reset();
        _socketApi.reset();
    }

    void overallStatus_data()
    {
        // Folders, all of the first account: P paused, I not yet synced; then, after the first
        // computation, R a run starts, S a run succeeds, E a run fails.
        QTest::addColumn<QList<int>>("accountStates");
        QTest::addColumn<QString>("folders");
        QTest::addColumn<QString>("toolTip");
        QTest::addColumn<int>("iconStatus"); // -1: the offline icon

        const QList<int> connected{AccountState::Connected};
        QTest::newRow("no account") << QList<int>{} << QString() << QStringLiteral("Please sign in") << -1;
        QTest::newRow("all signed out") << QList<int>{AccountState::SignedOut, AccountState::SignedOut} << QString()
                                        << QStringLiteral("Please sign in") << -1;
        QTest::newRow("one of two disconnected") << QList<int>{AccountState::Connected, AccountState::Disconnected}
                                                 << QString() << QStringLiteral("Disconnected from bob") << -1;
        // NetworkError counts as disconnected just as Disconnected does, and both names are
        // listed, in the order the accounts were added.
        QTest::newRow("both disconnected") << QList<int>{AccountState::NetworkError, AccountState::Disconnected}
                                           << QString() << QStringLiteral("Disconnected from ann, bob") << -1;
        QTest::newRow("disconnected beats a running folder")
            << QList<int>{AccountState::Disconnected} << QStringLiteral("R") << QStringLiteral("Disconnected from ann")
            << -1;
        // Having no folder gives the same result as having them all paused, the next row.
        QTest::newRow("connected, no folder")
            << connected << QString() << QStringLiteral("Account synchronization is disabled")
            << int(SyncResult::Paused);
        QTest::newRow("all three paused")
            << connected << QStringLiteral("PPP") << QStringLiteral("Account synchronization is disabled")
            << int(SyncResult::Paused);
        QTest::newRow("one folder not yet synced")
            << connected << QStringLiteral("I") << QStringLiteral("Waiting to start syncing.")
            << int(SyncResult::NotYetStarted);
        // A single folder passes its own status through, as in the row above with "Waiting to
        // start syncing.". Two that have not started are combined, and the combination ends as
        // Problem with "Undefined state.".
        QTest::newRow("two folders not yet synced")
            << connected << QStringLiteral("II") << QStringLiteral("Undefined state.") << int(SyncResult::Problem);
        QTest::newRow("syncing") << connected << QStringLiteral("R") << QStringLiteral("Sync is running.")
                                 << int(SyncResult::SyncRunning);
        // One paused folder outweighs the running one here, and the text is the plain "Sync is
        // paused."; "Account synchronization is disabled" is kept for the case that no folder is
        // active at all.
        QTest::newRow("syncing next to a paused folder")
            << connected << QStringLiteral("PR") << QStringLiteral("Sync is paused.") << int(SyncResult::Paused);
        QTest::newRow("synced") << connected << QStringLiteral("S") << QStringLiteral("Last sync was successful.")
                                << int(SyncResult::Success);
        // Folder f0 has finished and f1 is still running, so the run in progress wins over the
        // success.
        QTest::newRow("synced and syncing")
            << connected << QStringLiteral("SR") << QStringLiteral("Sync is running.") << int(SyncResult::SyncRunning);
        // The error of f0 stays on the icon although f1 finishes successfully after it.
        QTest::newRow("error") << connected << QStringLiteral("ES") << QString() << int(SyncResult::Error);
    }

    void overallStatus()
    {
        QFETCH(QList<int>, accountStates);
        QFETCH(QString, folders);
        QFETCH(QString, toolTip);
        QFETCH(int, iconStatus);

        const QStringList users{QStringLiteral("ann"), QStringLiteral("bob")};
        QList<AccountState *> states;
        for (int i = 0; i < accountStates.size(); ++i)
            states.append(addAccount(users.at(i), AccountState::State(accountStates.at(i))));
        // All folders go to the first account, so a row that names folders needs at least one
        // account. Without folders the loop does not run and states.first() is not reached.
        QList<Folder *> added;
        for (int i = 0; i < folders.size(); ++i)
            added.append(addFolder(states.first(), QStringLiteral("f%1").arg(i), folders.at(i) == QLatin1Char('P')));
        // Needed for rows without a step: nothing else in them would bring the icon up to date at
        // a known moment.
        _gui->slotComputeOverallSyncStatus();

        // Runs starting and ending reach the icon through the folders' own signals.
        for (int i = 0; i < folders.size(); ++i) {
            // The slots are invoked by name, and directly, since caller and folder share a thread.
            // By the time the loop ends the status has been recomputed, so the comparisons below
            // need no waiting. QVERIFY catches a renamed slot, for which invokeMethod() returns
            // false.
            const QChar step = folders.at(i);
            if (step == QLatin1Char('R'))
                QVERIFY(QMetaObject::invokeMethod(added.at(i), "slotSyncStarted"));
            else if (step == QLatin1Char('S') || step == QLatin1Char('E'))
                QVERIFY(
                    QMetaObject::invokeMethod(added.at(i), "slotSyncFinished", Q_ARG(bool, step == QLatin1Char('S'))));
        }

        // Account names in the expected texts carry the server.
        QString expected = toolTip;
        for (const QString &user : users)
            expected.replace(QRegularExpression(QStringLiteral("\\b%1\\b").arg(user)),
                user + QLatin1Char('@') + _server->url().host() + QLatin1Char(':')
                    + QString::number(_server->url().port()));
        QCOMPARE(Systray::instance()->toolTip(), expected);
        // The expected icon is asked from the theme with the same flag for both kinds, and
        // compared as an image rather than by name.
        const QIcon expectedIcon = iconStatus < 0 ? Theme::instance()->folderOfflineIcon(true)
                                                  : Theme::instance()->syncStateIcon(iconStatus, true);
        QCOMPARE(iconImage(Systray::instance()->icon()), iconImage(expectedIcon));
    }

    // Follows which progress signals reach the tool tip. The account state is changed underneath
    // each time, so that a changed text proves a recomputation took place, and an unchanged one
    // that none did. No folder "f" exists; the result comes from the account alone.
    void progressRecomputesTheStatus()
    {
        auto state = addAccount(QStringLiteral("ann"), AccountState::Connected);
        _gui->slotComputeOverallSyncStatus();
        QCOMPARE(Systray::instance()->toolTip(), QStringLiteral("Account synchronization is disabled"));

        state->set(AccountState::Disconnected);
        ProgressInfo progress;
        progress.setStatus(ProgressInfo::Discovery);
        emit ProgressDispatcher::instance()->progressInfo(QStringLiteral("f"), progress);
        // Discovery leaves the text alone, although the account is already disconnected.
        QCOMPARE(Systray::instance()->toolTip(), QStringLiteral("Account synchronization is disabled"));
        progress.setStatus(ProgressInfo::Propagation);
        emit ProgressDispatcher::instance()->progressInfo(QStringLiteral("f"), progress);
        // Propagation recomputes within the signal, so the new text can be checked straight after
        // it.
        QVERIFY(Systray::instance()->toolTip().startsWith(QStringLiteral("Disconnected from")));

        state->set(AccountState::Connected);
        progress.setStatus(ProgressInfo::Done);
        emit ProgressDispatcher::instance()->progressInfo(QStringLiteral("f"), progress);
        // Done recomputes with a delay: right after the signal the old text still stands, and the
        // next line waits for the new one. Checking both pins down the delay as well as the
        // result.
        QVERIFY(Systray::instance()->toolTip().startsWith(QStringLiteral("Disconnected from")));
        QTRY_COMPARE(Systray::instance()->toolTip(), QStringLiteral("Account synchronization is disabled"));
    }

    // Walks the menu through its forms: no account, an account without folders, one active folder,
    // one active and one paused, and all paused.
    void contextMenu()
    {
        QCOMPARE(menuTexts().first(), QStringLiteral("Add account"));
        QSignalSpy wizard(Systray::instance(), &Systray::openAccountWizard);
        // Besides being counted by the spy, this opens a real account wizard, which stays open.
        // fileDetailsWindowsCloseAndStayBounded() has to reject it before it can click the icon.
        Systray::instance()->contextMenu()->actions().first()->trigger();
        QCOMPARE(wizard.count(), 1);

        auto state = addAccount(QStringLiteral("ann"), AccountState::Connected);
        QCOMPARE(menuTexts(),
            (QStringList{QStringLiteral("Open VANDRA Desktop"), QStringLiteral("Settings"), QStringLiteral("Help"),
                QStringLiteral("Exit ") + Theme::instance()->appNameGUI()}));

        Folder *one = addFolder(state, QStringLiteral("one"), false);
        // With one folder the entry reads "Pause sync"; from two on it gets "for all", as seen
        // below.
        QCOMPARE(menuTexts().at(1), QStringLiteral("Pause sync"));
        QVERIFY(!menuTexts().contains(QStringLiteral("Resume sync")));

        addFolder(state, QStringLiteral("two"), true);
        // One folder is active and one paused, so both directions make sense and both entries are
        // visible.
        QCOMPARE(menuTexts().mid(1, 2),
            (QStringList{QStringLiteral("Pause sync for all"), QStringLiteral("Resume sync for all")}));

        // "Pause sync for all" pauses every folder; only the resume entry is left.
        QMenu *menu = Systray::instance()->contextMenu();
        menu->actions().at(1)->trigger();
        QVERIFY(one->isSyncPaused());
        QCOMPARE(menuTexts().at(1), QStringLiteral("Resume sync for all"));
        // The property follows the folders through the event loop here, whereas isSyncPaused() on
        // the folder is true at once.
        QTRY_VERIFY(Systray::instance()->syncIsPaused());

        QSignalSpy settings(Systray::instance(), &Systray::openSettings);
        QSignalSpy shutdown(Systray::instance(), &Systray::shutdown);
        // These indices count hidden actions too: open, pause, resume, settings, help, exit. With
        // the pause entry hidden, settings is third in menuTexts() but still at 3 in actions().
        menu->actions().at(3)->trigger();
        menu->actions().at(5)->trigger();
        QCOMPARE(settings.count(), 1);
        QCOMPARE(shutdown.count(), 1);
    }

    // The folders are spread over two accounts, so the test would notice if writing the property
    // reached only the current account. Writing false has to resume them all again.
    void writingSyncIsPausedPausesAllFolders()
    {
        auto ann = addAccount(QStringLiteral("ann"), AccountState::Connected);
        auto bob = addAccount(QStringLiteral("bob"), AccountState::Connected);
        const QList<Folder *> folders{addFolder(ann, QStringLiteral("a1"), false),
            addFolder(ann, QStringLiteral("a2"), false), addFolder(bob, QStringLiteral("b1"), false)};
        Systray::instance()->setSyncIsPaused(true);
        QVERIFY(Systray::instance()->syncIsPaused());
        for (const Folder *folder : folders)
            QVERIFY(folder->isSyncPaused());
        Systray::instance()->setSyncIsPaused(false);
        for (const Folder *folder : folders)
            QVERIFY(!folder->isSyncPaused());
    }

    void taskbarOrientation_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        // The edge is a number from 0 to 3 for left, top, right and bottom. A missing key, a
        // number outside that range and a value that is not a number all end at the bottom.
        QTest::addColumn<Systray::TaskBarPosition>("position");
        QTest::newRow("no key") << QString() << QVariant() << Systray::TaskBarPosition::Bottom;
        QTest::newRow("0 left") << stuckRects3 << QVariant(0u) << Systray::TaskBarPosition::Left;
        QTest::newRow("1 top") << stuckRects3 << QVariant(1u) << Systray::TaskBarPosition::Top;
        QTest::newRow("2 right, older key") << stuckRects2 << QVariant(2u) << Systray::TaskBarPosition::Right;
        QTest::newRow("3 bottom") << stuckRects3 << QVariant(3u) << Systray::TaskBarPosition::Bottom;
        QTest::newRow("7 bottom") << stuckRects3 << QVariant(7u) << Systray::TaskBarPosition::Bottom;
        QTest::newRow("not a number") << stuckRects3 << QVariant(QStringLiteral("x"))
                                      << Systray::TaskBarPosition::Bottom;
    }

    void taskbarOrientation()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(Systray::TaskBarPosition, position);
        // Both keys are cleared for each row. Otherwise the row "2 right, older key" would still
        // find the 1 that the row before it wrote under the newer key, and give top.
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, stuckRects3);
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, stuckRects2);
        if (!key.isEmpty()) {
            // The variant's own type picks the registry type: the text "x" is stored as REG_SZ,
            // the unsigned numbers as REG_DWORD.
            QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, key, QStringLiteral("Settings"),
                value.typeId() == QMetaType::QString ? REG_SZ : REG_DWORD, value));
        }
        QCOMPARE(Systray::taskbarOrientation(), position);
    }

    // Feeds made-up geometry to the tray, as screen, available area and icon centre, so the
    // results do not depend on the machine. The registry value has to agree with the side on which
    // the available area leaves room for the taskbar.
    void windowPlacement()
    {
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, stuckRects2);
        QVERIFY(
            Utility::registrySetKeyValue(HKEY_CURRENT_USER, stuckRects3, QStringLiteral("Settings"), REG_DWORD, 3u));
        Systray *tray = Systray::instance();
        // QRect's two-point form includes the second corner, so the area ends at row 1039 and
        // leaves 40 rows of the 1080 to the taskbar.
        tray->setPlacementOverride(QRect(0, 0, 1920, 1080), QRect(QPoint(0, 0), QPoint(1919, 1039)),
            QPoint(1800, 1060));
        // The reference point keeps the icon's x and lies 4 above the last available row: 1039 - 4
        // = 1035.
        QCOMPARE(tray->computeWindowReferencePoint(), QPoint(1800, 1035));
        // Centred on the icon the window would start at 1800 - 200 = 1600 and reach past the right
        // edge, so it is pushed back to 1919 - 4 - 400 = 1515. Its bottom sits on the reference
        // point: 1035 - 500 = 535.
        QCOMPARE(tray->computeWindowPosition(400, 500), QPoint(1515, 535));

        // Taskbar on the left, icon in the lower half: the call dialog's bottom-left corner sits at
        // the reference point.
        QVERIFY(
            Utility::registrySetKeyValue(HKEY_CURRENT_USER, stuckRects3, QStringLiteral("Settings"), REG_DWORD, 0u));
        tray->setPlacementOverride(QRect(0, 0, 1920, 1080), QRect(QPoint(40, 0), QPoint(1919, 1079)), QPoint(20, 900));
        const QPoint reference = tray->computeNotificationReferencePoint(20, Systray::NotificationPosition::Default);
        // A spacing of 20 from the available area's left and bottom edges: 40 + 20 = 60 and 1079 -
        // 20 = 1059.
        QCOMPARE(reference, QPoint(60, 1059));
        // The dialog is 100 high and stands on the reference point, so its top is at 1059 - 100 =
        // 959 while x stays 60.
        QCOMPARE(tray->computeNotificationPosition(240, 100, 20, Systray::NotificationPosition::Default),
            QPoint(60, 959));

        // Taskbar on the right, icon in the lower half: left of and above the reference point.
        QVERIFY(
            Utility::registrySetKeyValue(HKEY_CURRENT_USER, stuckRects3, QStringLiteral("Settings"), REG_DWORD, 2u));
        tray->setPlacementOverride(QRect(0, 0, 1920, 1080), QRect(QPoint(0, 0), QPoint(1879, 1079)), QPoint(1900, 900));
        const QPoint rightReference = tray->computeNotificationReferencePoint(20,
            Systray::NotificationPosition::Default);
        // The reference is taken from the tray itself here, so this checks the offset by the
        // dialog's full width and height and not the point as such.
        QCOMPARE(tray->computeNotificationPosition(240, 100, 20, Systray::NotificationPosition::Default),
            rightReference - QPoint(240, 100));
        // Later tests place windows too and should not find a right-hand taskbar.
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, stuckRects3);
    }

    void windowPlacementWithoutTaskbarSettings_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("iconCenter");
        QTest::addColumn<Systray::TaskBarPosition>("edge");
        QTest::addColumn<QPoint>("topLeft");
        // Stands for a desktop where the panel takes nothing off the available area. The icon is
        // then the thing to keep clear of: in the first row the window starts at 12 + 5 = 17, five
        // below the icon's centre, and at 1279 - 4 - 400 = 875 from the left.
        const QRect full(0, 0, 1280, 900);
        // Without a window manager the panel is not left out of the available area: the window
        // still opens clear of the icon, below a top panel and above a bottom one.
        QTest::newRow("top panel, right")
            << full << QPoint(1268, 12) << Systray::TaskBarPosition::Top << QPoint(875, 17);
        // The panel's 24 rows are reserved, so the window starts 4 below them, at 28. There is
        // room on both sides of the icon, and it is centred: 600 - 200 = 400.
        QTest::newRow("top panel, reserved")
            << QRect(0, 24, 1280, 876) << QPoint(600, 12) << Systray::TaskBarPosition::Top << QPoint(400, 28);
        // The mirror image of the first row: the window's bottom is five above the icon's centre,
        // 888 - 5 = 883, and its top at 883 - 500 = 383.
        QTest::newRow("bottom panel") << full << QPoint(1268, 888) << Systray::TaskBarPosition::Bottom
                                      << QPoint(875, 383);
        // The window sits 4 right of the reserved strip, at 34. Centred on the icon it would start
        // at 800 - 250 = 550 and leave the screen, so it is moved up to 899 - 4 - 500 = 395.
        QTest::newRow("left panel, reserved")
            << QRect(30, 0, 1250, 900) << QPoint(15, 800) << Systray::TaskBarPosition::Left << QPoint(34, 395);
    }

    void windowPlacementWithoutTaskbarSettings()
    {
        QFETCH(QRect, available);
        QFETCH(QPoint, iconCenter);
        QFETCH(Systray::TaskBarPosition, edge);
        QFETCH(QPoint, topLeft);
        // With both keys gone the tray has to tell the edge from the geometry alone, which is what
        // these rows are about.
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, stuckRects3);
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, stuckRects2);
        Systray *tray = Systray::instance();
        tray->setPlacementOverride(QRect(0, 0, 1280, 900), available, iconCenter);
        QCOMPARE(tray->taskbarEdge(), edge);
        QCOMPARE(tray->computeWindowPosition(400, 500), topLeft);
    }

    void shareCommandOpensTheFileDetailsWindow()
    {
        auto state = addAccount(QStringLiteral("ann"), AccountState::Connected);
        // Marks the sharing API as enabled on the server, which the share page depends on.
        state->account()->setCapabilities(
            {{QStringLiteral("files_sharing"), QVariantMap{{QStringLiteral("api_enabled"), true}}}});
        Folder *folder = addFolder(state, QStringLiteral("docs"), true);
        const QString file = folder->canonicalLocalPath() + QStringLiteral("Plans.odt");
        QFile(file).open(QIODevice::WriteOnly);
        const QString other = folder->canonicalLocalPath() + QStringLiteral("Notes.txt");
        QFile(other).open(QIODevice::WriteOnly);

        Systray *tray = Systray::instance();
        // The signal's second argument is the page asked for; the checks below read it with at(1).
        QSignalSpy page(tray, &Systray::showFileDetailsPage);
        _gui->slotShowShareDialog(file);
        QCOMPARE(tray->fileDetailsDialogs().size(), 1);
        QQuickWindow *window = tray->fileDetailsDialogs().first();
        QCOMPARE(window->property("localPath").toString(), file);
        QVERIFY(window->isVisible());
        QCOMPARE(page.count(), 1);
        QCOMPARE(page.first().at(1).value<Systray::FileDetailsPage>(), Systray::FileDetailsPage::Sharing);
        auto *tabs = window->findChild<QQuickItem *>(QStringLiteral("tabBar"));
        QVERIFY(tabs);
        // The page number doubles as the tab's index, so the enumerators have to stay in the order
        // of the tabs. The bar follows the signal through QML, hence the waiting.
        QTRY_COMPARE(tabs->property("currentIndex").toInt(), int(Systray::FileDetailsPage::Sharing));

        // The same path again raises the open window, on the page asked for.
        _gui->slotShowFileActivityDialog(file);
        QCOMPARE(tray->fileDetailsDialogs().size(), 1);
        QTRY_COMPARE(tabs->property("currentIndex").toInt(), int(Systray::FileDetailsPage::Activity));
        _gui->slotShowShareDialog(file);
        QCOMPARE(tray->fileDetailsDialogs().size(), 1);
        QTRY_COMPARE(tabs->property("currentIndex").toInt(), int(Systray::FileDetailsPage::Sharing));
        // Another path opens a second window; the first one stays open and known.
        _gui->slotShowFileActivityDialog(other);
        QCOMPARE(tray->fileDetailsDialogs().size(), 2);
        // New windows are appended, so the last one belongs to the path just opened.
        QPointer<QQuickWindow> second = tray->fileDetailsDialogs().last();
        QCOMPARE(second->property("localPath").toString(), other);
        QCOMPARE(page.last().at(1).value<Systray::FileDetailsPage>(), Systray::FileDetailsPage::Activity);
        QPointer<QQuickWindow> first = window;
        first->close();
        second->close();
        // Closed windows drop out of the tray's reckoning at once, before they are deleted:
        // raiseDialogs() finds nothing to raise although the deletion is awaited only on the next
        // line.
        QVERIFY(!tray->raiseDialogs());
        QTRY_VERIFY(!first && !second); // closed windows are deleted

        // A path outside every sync folder opens nothing.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no responsible folder found")));
        // The announced warning must really appear, or Qt Test fails the test; so the refusal is
        // checked as well as the absence of a window.
        _gui->slotShowShareDialog(_env->root() + QStringLiteral("/elsewhere.txt"));
        QVERIFY(tray->fileDetailsDialogs().isEmpty());
    }

    // Removing an account (also by a remote wipe) closes the file details it shows, in their own windows
    // and in the tray window; another account's stay.
    void removedAccountsWindowsClose()
    {
        auto ann = addAccount(QStringLiteral("ann"), AccountState::Connected);
        auto bob = addAccount(QStringLiteral("bob"), AccountState::Connected);
        const QString annFile = addFolder(ann, QStringLiteral("annsdocs"), true)->canonicalLocalPath()
            + QStringLiteral("a.txt");
        const QString bobFile = addFolder(bob, QStringLiteral("bobsdocs"), true)->canonicalLocalPath()
            + QStringLiteral("b.txt");
        QFile(annFile).open(QIODevice::WriteOnly);
        QFile(bobFile).open(QIODevice::WriteOnly);
        Systray *tray = Systray::instance();
        _gui->slotShowShareDialog(annFile);
        _gui->slotShowShareDialog(bobFile);
        QCOMPARE(tray->fileDetailsDialogs().size(), 2);
        // The windows are listed in the order of opening, ann's first. QPointer turns null when a
        // window is deleted, which is how the closing is observed below.
        QPointer<QQuickWindow> annWindow = tray->fileDetailsDialogs().first();
        QPointer<QQuickWindow> bobWindow = tray->fileDetailsDialogs().last();
        QCOMPARE(annWindow->property("localPath").toString(), annFile);
        // A failing check returns from the function early; the guard still closes the windows and
        // hides the tray, so the following tests start with none open.
        const auto closeAll = qScopeGuard([tray] {
            for (QQuickWindow *window : tray->fileDetailsDialogs())
                window->close();
            tray->hideWindow();
        });

        _gui->createTrayWindow();
        tray->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(tray->trayWindow()));
        // Puts ann's file into the drawer of the tray window, next to the window it already has,
        // so both places are showing her account when it goes.
        tray->presentShareViewInTray(annFile);
        QObject *drawer = tray->trayWindow()->findChild<QObject *>(QStringLiteral("fileDetailsDrawer"));
        QVERIFY(drawer);
        QTRY_VERIFY(drawer->property("opened").toBool());

        // The folder is removed before its account, the same order as in removeAll().
        _folderMan->removeFolder(_folderMan->folderByAlias(QStringLiteral("annsdocs")));
        _accountManager.deleteAccount(ann);
        QTRY_VERIFY(!annWindow);
        QTRY_VERIFY(!drawer->property("visible").toBool());
        QVERIFY(bobWindow && bobWindow->isVisible());
        // Comparing the whole list also shows that ann's window left it, not just that bob's is
        // still there.
        QCOMPARE(tray->fileDetailsDialogs(), QList<QQuickWindow *>{bobWindow.data()});
    }

    // File-details windows close on Escape and by their own close button, at most the limit are
    // open at once (the oldest closes), and a click on the icon still opens the tray window.
    void fileDetailsWindowsCloseAndStayBounded()
    {
        auto state = addAccount(QStringLiteral("ann"), AccountState::Connected);
        Folder *folder = addFolder(state, QStringLiteral("many"), true);
        _gui->createTrayWindow();
        Systray *tray = Systray::instance();
        const auto closeAll = qScopeGuard([tray] {
            for (QQuickWindow *window : tray->fileDetailsDialogs())
                window->close();
        });
        // The limit is read, not assumed. Opening two more than it pushes out f0 and f1: with a
        // limit of 5, seven are opened and f2 to f6 stay. The steps below use the windows at 2 and
        // 3, so the limit has to be at least 2.
        const int limit = CommandWindows::instance().limit();
        QList<QPointer<QQuickWindow>> windows;
        for (int i = 0; i < limit + 2; ++i) {
            const QString file = folder->canonicalLocalPath() + QStringLiteral("f%1.txt").arg(i);
            QFile(file).open(QIODevice::WriteOnly);
            _gui->slotShowShareDialog(file);
            // Held by QPointer, because opening the next window may close the oldest, and a plain
            // pointer would then dangle.
            windows.append(tray->fileDetailsDialogs().last());
            QCOMPARE(windows.last()->property("localPath").toString(), file);
        }
        QTRY_VERIFY(!windows.at(0) && !windows.at(1));
        QCOMPARE(tray->fileDetailsDialogs().size(), limit);
        // The oldest survivor is f2, which shows that windows close in the order they were opened.
        QCOMPARE(tray->fileDetailsDialogs().first(), windows.at(2).data());

        // The icon opens the tray window; the details windows stay as they are.
        QVERIFY(!tray->isOpen());
        // An account wizard would take the click (one is left from the context menu's test).
        if (FenwoldSetupWizard *setup = FenwoldSetupWizard::instance()) {
            // Rejecting does not delete the wizard at once, so its disappearance is awaited before
            // the click is sent.
            QPointer<FenwoldSetupWizard> closing = setup;
            setup->wizard()->reject();
            QTRY_VERIFY(!closing);
        }
        // Trigger is the reason Qt gives for a plain click on the icon. The signal is handled
        // directly, so the window can be checked without waiting.
        emit tray->activated(QSystemTrayIcon::Trigger);
        QVERIFY(tray->isOpen());
        QVERIFY(tray->trayWindow()->isVisible());
        QCOMPARE(tray->fileDetailsDialogs().size(), limit);
        tray->hideWindow();

        QQuickWindow *escaped = windows.at(2);
        escaped->requestActivate();
        // A key press is handled by the active window's focus item, so the window has to be active
        // before Escape is sent.
        QVERIFY(QTest::qWaitForWindowActive(escaped));
        QTest::keyClick(escaped, Qt::Key_Escape);
        QTRY_VERIFY(!windows.at(2));

        auto closeButton = windows.at(3)->findChild<QQuickItem *>(QStringLiteral("closeButton"));
        QVERIFY(closeButton);
        QVERIFY(closeButton->isVisible());
        // Raises the button's own QML signal by name, which runs its handler without depending on
        // mouse coordinates.
        QVERIFY(QMetaObject::invokeMethod(closeButton, "clicked"));
        QTRY_VERIFY(!windows.at(3));

        for (QQuickWindow *window : tray->fileDetailsDialogs())
            window->close();
        // The predicate returns the QPointer itself, which counts as false once its window is
        // deleted. Waiting for all of them keeps dying windows out of the next test.
        QTRY_VERIFY(std::none_of(windows.cbegin(), windows.cend(), [](const auto &window) { return window; }));
    }

    // Goes the whole way from a command on the local socket to the rows shown in the window. The
    // file has to be known in three places under matching names: on disk, in the folder's journal
    // and on the fake server.
    void shareCommandOverTheSocketOpensTheSharePage()
    {
        auto state = addAccount(QStringLiteral("ann"), AccountState::Connected);
        state->account()->setCapabilities(
            {{QStringLiteral("files_sharing"), QVariantMap{{QStringLiteral("api_enabled"), true}}}});
        Folder *folder = addFolder(state, QStringLiteral("shared"), true);
        const QString file = folder->canonicalLocalPath() + QStringLiteral("Plans.odt");
        _env->writeFile(QStringLiteral("local/shared/Plans.odt"), "plans");
        // No sync runs, so the journal entry that would mark the file as synced is written by
        // hand. Its file id starts with the same number, 42, that the PROPFIND answer below
        // reports.
        SyncJournalFileRecord record;
        record._path = "Plans.odt";
        record._type = ItemTypeFile;
        record._etag = "etag";
        record._fileId = "00000042ocid";
        record._modtime = QDateTime::currentSecsSinceEpoch();
        record._remotePerm = RemotePermissions::fromServerString(QStringLiteral("RDNVSW"));
        QVERIFY(folder->journal()->setFileRecord(record));
        // Made of the DAV user ann, the folder's remote path "/shared" and the file name; it has
        // to follow what addAccount() and addFolder() set up.
        const QString href = QStringLiteral("/remote.php/dav/files/ann/shared/Plans.odt");
        _server->route("PROPFIND", href,
            Reply::xml(FakeDav::multistatus(FakeDav::davResponse(href,
                "<vd:share-permissions>31</vd:share-permissions><vd:fileid>42</vd:fileid>"))));
        const QString sharesPath = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares");
        _server->route("GET", sharesPath, [](const RecordedRequest &request) {
            // The client also asks for shares others made with this user. Answering that with an
            // empty list keeps the same two shares from turning up twice.
            if (request.query.hasQueryItem(QStringLiteral("shared_with_me")))
                return Reply::json("{\"ocs\":{\"meta\":{\"statuscode\":200,\"message\":\"OK\"},\"data\":[]}}");
            // Share type 0 is a share with a user and 3 a public link. The user comes first here
            // on purpose of the check below, where the list shows the link before Bob.
            return Reply::json("{\"ocs\":{\"meta\":{\"statuscode\":200,\"message\":\"OK\"},\"data\":["
                               "{\"share_type\":0,\"id\":\"7\",\"uid_file_owner\":\"ann\",\"share_with\":\"bob\","
                               "\"share_with_displayname\":\"Bob\",\"permissions\":19},"
                               "{\"share_type\":3,\"id\":\"8\",\"uid_file_owner\":\"ann\",\"token\":\"tok\","
                               "\"label\":\"Press\",\"permissions\":1}]}}");
        });

        QLocalSocket socket;
        socket.connectToServer(_socketApi->serverPath());
        QVERIFY(socket.waitForConnected(5000));
        // A command is one line, its name and the path separated by a colon; the newline ends it.
        socket.write("SHARE:" + file.toUtf8() + '\n');
        socket.flush();

        Systray *tray = Systray::instance();
        // The socket is read by the event loop of this same thread, so the window can only appear
        // while the test waits.
        QTRY_COMPARE(tray->fileDetailsDialogs().size(), 1);
        QQuickWindow *window = tray->fileDetailsDialogs().first();
        QCOMPARE(window->property("localPath").toString(), file);
        QVERIFY(window->isVisible());
        auto tabBar = window->findChild<QObject *>(QStringLiteral("tabBar"));
        QVERIFY(tabBar);
        QTRY_COMPARE(tabBar->property("currentIndex").toInt(), 1);
        QVERIFY(window->findChild<QQuickItem *>(QStringLiteral("sharingTab"))->isVisible());

        // The share page lists what the server has for this file: its shares, then the internal link.
        auto shareList = window->findChild<QQuickItem *>(QStringLiteral("shareList"));
        QVERIFY(shareList);
        QTRY_VERIFY(shareList->isVisible());
        // The model may fetch again once it learns the share permissions: wait for the list to settle.
        const auto shown = [shareList] {
            QStringList texts;
            for (int row = 0; row < shareList->property("count").toInt(); ++row) {
                // A view need not have a delegate for each row at each moment. An empty text
                // stands in for a missing one, so the comparison fails for now and is tried again.
                QQuickItem *delegate = viewItemAt(shareList, row);
                texts.append(delegate ? delegate->property("text").toString() : QString());
            }
            return texts;
        };
        // The lambda is called anew on each try. The server sent Bob before the link; the list
        // puts the link first and adds the internal link at the end.
        QTRY_COMPARE(shown(),
            (QStringList{QStringLiteral("Share link (Press)"), QStringLiteral("Bob"),
                QStringLiteral("Internal link")}));
        // Looks through the recorded requests for one that asked for this file. The decoding turns
        // an escaped slash back into "/", so it does not matter how the client wrote the path.
        const auto listed = _server->requests("GET", sharesPath);
        QVERIFY(std::any_of(listed.cbegin(), listed.cend(), [](const RecordedRequest &request) {
            return request.query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded)
                == QLatin1String("/shared/Plans.odt");
        }));

        // "Activity" for the same file turns the same window to the activity page.
        socket.write("ACTIVITY:" + file.toUtf8() + '\n');
        socket.flush();
        QTRY_COMPARE(tabBar->property("currentIndex").toInt(), 0);
        QCOMPARE(tray->fileDetailsDialogs().size(), 1);
        window->close();
        QVERIFY(!tray->raiseDialogs());
    }

    // A synced folder that grew over the size limit: the tray asks, and the answer moves it to the
    // folder's white list ("Keep syncing") or black list ("Stop syncing").
    void folderOverTheSizeLimitIsAskedAboutInTheTray_data()
    {
        // Of the columns, "answer" is the position of the chosen button in "labels", and "list"
        // the selective-sync list the folder must be in afterwards.
        QTest::addColumn<bool>("stopSyncing");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("list");
        const QStringList both{QStringLiteral("Keep syncing"), QStringLiteral("Stop syncing")};
        QTest::newRow("keep syncing") << false << both << 0 << int(SyncJournalDb::SelectiveSyncWhiteList);
        QTest::newRow("stop syncing") << false << both << 1 << int(SyncJournalDb::SelectiveSyncBlackList);
        // The folder is already stopped, so stopping is not offered and "Keep syncing" is the one
        // answer, at position 0.
        QTest::newRow("already stopped, keep syncing")
            << true << QStringList{QStringLiteral("Keep syncing")} << 0 << int(SyncJournalDb::SelectiveSyncWhiteList);
    }

    void folderOverTheSizeLimitIsAskedAboutInTheTray()
    {
        QFETCH(bool, stopSyncing);
        QFETCH(QStringList, labels);
        QFETCH(int, answer);
        QFETCH(int, list);
        // Has to be set before the folder is reported, because the report acts on the setting: it
        // decides the first list and the buttons.
        ConfigFile().setStopSyncingExistingFoldersOverLimit(stopSyncing);
        // The tray keeps the users of removed accounts (the user model does not follow removals):
        // an id of its own keeps earlier cases' users out of the way.
        auto state = addAccount(QStringLiteral("ann"), AccountState::Connected,
            QString::fromLatin1(QTest::currentDataTag()));
        Folder *folder = addFolder(state, QStringLiteral("photos"), true);
        _env->makeDir(QStringLiteral("local/photos/holiday"));
        // Reports the folder as a sync run would on finding it too big. The name goes in without a
        // slash, but the journal's lists hold it as "holiday/", which is what the checks look for.
        folder->slotExistingFolderNowBig(QStringLiteral("holiday"));

        User *user = UserModel::instance()->userForAccountState(AccountStatePtr(state));
        QVERIFY(user);
        ActivityListModel *model = user->getActivityModel();
        // A reference to the model's own list, and found points into it. Both hold until the
        // action is triggered, so nothing between here and there may add or remove activities.
        const ActivityList &rows = model->activityList();
        const auto found = std::find_if(rows.cbegin(), rows.cend(), [](const Activity &activity) {
            return activity.subject.contains(QLatin1String("surpassed the set folder size limit"));
        });
        QVERIFY(found != rows.cend());
        QCOMPARE(found->message, QStringLiteral("Would you like to stop syncing this folder?"));
        QStringList shown;
        for (const ActivityLink &link : found->links)
            shown.append(link.label);
        QCOMPARE(shown, labels);

        // The opposite of the expected list. The folder must have left it, since being in both
        // would leave the answer undecided.
        const auto other = list == SyncJournalDb::SelectiveSyncWhiteList ? SyncJournalDb::SelectiveSyncBlackList
                                                                         : SyncJournalDb::SelectiveSyncWhiteList;
        // Until the answer the folder stays as the setting says: synced, or no longer synced.
        bool ok = false;
        const auto before = stopSyncing ? SyncJournalDb::SelectiveSyncBlackList : SyncJournalDb::SelectiveSyncWhiteList;
        QVERIFY(folder->journal()->getSelectiveSyncList(before, &ok).contains(QStringLiteral("holiday/")));

        // The model takes the row as a number, so the iterator's distance from the start is
        // passed, with the button's position.
        model->slotTriggerAction(int(found - rows.cbegin()), answer);
        const auto chosen = SyncJournalDb::SelectiveSyncListType(list);
        QVERIFY(folder->journal()->getSelectiveSyncList(chosen, &ok).contains(QStringLiteral("holiday/")));
        QVERIFY(!folder->journal()->getSelectiveSyncList(other, &ok).contains(QStringLiteral("holiday/")));
        // The question is answered, so the folder must not be waiting among the undecided ones
        // either.
        QVERIFY(!folder->journal()
                     ->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok)
                     .contains(QStringLiteral("holiday/")));
        // The setting is kept in the configuration, beyond this test, and is put back to false for
        // the tests that follow.
        ConfigFile().setStopSyncingExistingFoldersOverLimit(false);
    }

    // Edit locally reports by signal: the tray shows its loading dialog while the server checks the
    // request, and a refusal as a balloon.
    void editLocallyRequestIsShownByTheTray()
    {
        auto state = addAccount(QStringLiteral("ann"), AccountState::Connected);
        // Nothing in the test makes the server accept this token, so the request is bound to be
        // refused.
        const QString token(128, QLatin1Char('a'));
        const QUrl url(
            QStringLiteral("cv://open/%1/Docs/a.txt?token=%2").arg(state->account()->userIdAtHostWithPort(), token));
        // The balloon itself cannot be inspected, but the tray logs its title and message joined
        // by " - ". Since an announced message must appear, this line checks the balloon's text.
        QTest::ignoreMessage(QtInfoMsg,
            "Tray message: Could not validate the request to open a file from server. - Please try again.");

        _editLocally->handleRequest(url);
        // The dialog is there as soon as the request is handed over; it goes when the check is
        // answered, which the next wait observes.
        QPointer<QObject> loading = Systray::instance()->editFileLocallyLoadingDialog();
        QVERIFY(loading);

        QTRY_VERIFY(!loading);
        // The box beside the balloon does not wait for an answer.
        QMessageBox *box = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto candidate = qobject_cast<QMessageBox *>(widget); candidate && candidate->isVisible())
                box = candidate;
        }
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("Could not validate the request to open a file from server."));
        // Must not stay open: openingAFolderWithoutFileManagerTellsTheUser() starts from no
        // visible box, and trayWait() expects a different text in the boxes it finds.
        box->close();
    }

    void withoutNotificationAreaTheTrayWindowIsANormalWindow_data()
    {
        QTest::addColumn<bool>("preloaded");
        QTest::newRow("built when shown") << false;
        // As a start without a notification area does: the QML loads while the start goes on.
        QTest::newRow("loaded ahead") << true;
    }

    void withoutNotificationAreaTheTrayWindowIsANormalWindow()
    {
        QFETCH(bool, preloaded);
        // A precondition rather than a result: on a platform with a notification area the tray
        // would not use a normal window and the rest would not apply.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        Systray *tray = Systray::instance();
        QVERIFY(tray->useNormalWindow());
        addAccount(QStringLiteral("ann"), AccountState::Connected);
        // This prepares the window but does not build it; that happens when it is first shown,
        // even if its QML was loaded ahead.
        _gui->createTrayWindow();
        if (preloaded)
            tray->preloadTrayWindow();
        // Built when first shown.
        QVERIFY(!tray->trayWindow());

        // The start-up's wait gives up at once here and asks for the window instead.
        TrayWait wait(&_accountManager, false);
        // Zero intervals turn the waits into immediate timers, so the sequence is the same but
        // takes no time.
        wait.setIntervals(0, 0);
        connect(&wait, &TrayWait::showWindowInstead, _gui, &fenWoldGui::slotOpenMainDialog);
        QSignalSpy retry(&wait, &TrayWait::tryTrayAgain);
        QSignalSpy finished(&wait, &TrayWait::finished);
        wait.start();
        QVERIFY(finished.isEmpty()); // the event loop goes on meanwhile
        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(tray->trayWindow()->isVisible());
        QVERIFY(tray->isOpen());
        QVERIFY(!(tray->trayWindow()->flags() & Qt::FramelessWindowHint));
        // After the window has been shown instead, one more attempt at the icon still follows.
        QTRY_COMPARE(retry.count(), 1);

        // A second start (its message) does not hide it, and opens it again once the user closed it.
        _gui->slotOpenMainDialog();
        QVERIFY(tray->trayWindow()->isVisible());
        // Closing through the window itself, as the user does, has to reset the tray's open state;
        // otherwise the next slotOpenMainDialog() could take it for still open.
        tray->trayWindow()->close();
        QVERIFY(!tray->isOpen());
        _gui->slotOpenMainDialog();
        QVERIFY(tray->trayWindow()->isVisible());
        QVERIFY(tray->isOpen());

        // From it the user reaches the settings, in the menu the account button opens.
        auto accountButton = tray->trayWindow()->findChild<QObject *>(QStringLiteral("currentAccountButton"));
        QVERIFY(accountButton);
        QVERIFY(QMetaObject::invokeMethod(accountButton, "clicked"));
        auto settingsEntry = tray->trayWindow()->findChild<QObject *>(QStringLiteral("settingsEntry"));
        QVERIFY(settingsEntry);
        QVERIFY(QMetaObject::invokeMethod(settingsEntry, "triggered"));
        // The dialog deletes itself after closing, so it is held by QPointer and its end is
        // awaited.
        QPointer<SettingsDialog> settings = _gui->settingsDialog();
        QVERIFY(settings);
        QVERIFY(settings->isVisible());
        settings->close();
        QTRY_VERIFY(!settings);
        tray->hideWindow();
    }

    void aPreloadGoesOnWhileTheStartIsBusy()
    {
        Systray *tray = Systray::instance();
        addAccount(QStringLiteral("ann"), AccountState::Connected);
        _gui->createTrayWindow();
        // A new engine, whose loader thread has each plug-in it imports initialised on the main thread.
        tray->setTrayEngine(nullptr);
        tray->setTrayEngineOwner(_gui);
        // Returns while the loading is still going on, which the next line confirms.
        tray->preloadTrayWindow();
        QVERIFY(tray->isPreloadingTrayWindow());

        // As the start's set-up of accounts and folders does: no event loop, the preload served between steps.
        const QDeadlineTimer deadline(60000);
        while (tray->isPreloadingTrayWindow() && !deadline.hasExpired()) {
            // With no event loop running, this call is what lets the loader thread's requests to
            // the main thread be met. Without it the loop would go on until the deadline of 60000
            // ms.
            tray->serveTrayWindowPreload();
            QThread::yieldCurrentThread();
        }
        // The loop ends either way; this tells a finished preload from an expired deadline.
        QVERIFY(!tray->isPreloadingTrayWindow());

        _gui->slotOpenMainDialog();
        QVERIFY(tray->trayWindow());
        QVERIFY(tray->trayWindow()->isVisible());
        tray->hideWindow();
    }

    void rightClickWithTheWindowOpenShowsTheMenu()
    {
        Systray *tray = Systray::instance();
        addAccount(QStringLiteral("ann"), AccountState::Connected);
        _gui->createTrayWindow();
        tray->showWindow();
        QQuickWindow *window = tray->trayWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));

        // Context is the reason Qt gives for a right click. The window is closed within the
        // signal, while the menu appears a little later and is awaited.
        emit tray->activated(QSystemTrayIcon::Context);
        QVERIFY(!tray->isOpen());
        QVERIFY(!window->isVisible());
        QTRY_VERIFY(tray->contextMenu()->isVisible());
        tray->contextMenu()->hide();
    }

    void escapeClosesTheTrayWindow()
    {
        Systray *tray = Systray::instance();
        addAccount(QStringLiteral("ann"), AccountState::Connected);
        _gui->createTrayWindow();
        tray->showWindow();
        QQuickWindow *window = tray->trayWindow();
        // Escape reaches the window's QML only when the window is active.
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, Qt::Key_Escape);
        QVERIFY(!tray->isOpen());
        QVERIFY(!window->isVisible());
    }

    // "Open local folder" without any program to show folders (the offscreen platform has none) says so,
    // from the tray's folder button and from the settings' folder menu.
    void openingAFolderWithoutFileManagerTellsTheUser_data()
    {
        QTest::addColumn<bool>("fromTray");
        QTest::newRow("tray") << true;
        QTest::newRow("settings") << false;
    }

    void openingAFolderWithoutFileManagerTellsTheUser()
    {
        QFETCH(bool, fromTray);
        UserModel *users = UserModel::instance();
        auto ann = addAccount(QStringLiteral("ann"), AccountState::Connected);
        Folder *folder = addFolder(ann, QStringLiteral("open"), true);
        const auto openBoxes = [] {
            QList<QMessageBox *> boxes;
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
                    boxes.append(box);
            }
            return boxes;
        };
        // The count below has to start from zero, so that the one box found is the one this test
        // caused.
        QVERIFY(openBoxes().isEmpty());

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("openUrl")));
        if (fromTray) {
            // The button opens the folder of the current user. Users of removed accounts remain in
            // the model, so the current one is chosen explicitly.
            users->setCurrentUserId(users->rowForAccountState(AccountStatePtr(ann)));
            users->openCurrentAccountLocalFolder();
        } else {
            _gui->slotFolderOpenAction(QStringLiteral("open"));
        }
        QTRY_COMPARE(openBoxes().size(), 1);
        QMessageBox *box = openBoxes().first();
        QCOMPARE(box->windowTitle(), QStringLiteral("Could not open folder"));
        // The box shows the path in the platform's notation and without the closing slash that the
        // folder's path carries, so the same conversion is applied before searching.
        QVERIFY2(box->text().contains(QDir::toNativeSeparators(QDir::cleanPath(folder->canonicalLocalPath()))),
            qPrintable(box->text()));
        QVERIFY(box->text().contains(QLatin1String("file manager")));
        box->close();
    }

    // A user reaches the tray through the user model: its activity list's settings entry opens the
    // settings, and the apps menu lists the current user's apps once they are fetched.
    void userRequestsReachTheTray()
    {
        Systray *tray = Systray::instance();
        UserModel *users = UserModel::instance();
        auto ann = addAccount(QStringLiteral("ann"), AccountState::Connected, QStringLiteral("requests-ann"));
        User *user = users->userForAccountState(AccountStatePtr(ann));
        QVERIFY(user);
        users->setCurrentUserId(users->rowForAccountState(AccountStatePtr(ann)));

        QSignalSpy settings(tray, &Systray::openSettings);
        emit user->getActivityModel()->showSettingsDialog();
        QCOMPARE(settings.count(), 1);

        // The server's answer in its usual nesting, ocs, then data, then a list of apps. It is
        // handed straight to the slot with status 200, so no request is made.
        const QJsonObject files{{QStringLiteral("id"), QStringLiteral("files")},
            {QStringLiteral("name"), QStringLiteral("Files")}, {QStringLiteral("href"), _server->url().toString()}};
        const QJsonObject ocs{{QStringLiteral("ocs"), QJsonObject{{QStringLiteral("data"), QJsonArray{files}}}}};
        ann->slotNavigationAppsFetched(QJsonDocument(ocs), 200);
        UserAppsModel *apps = UserAppsModel::instance();
        QCOMPARE(apps->rowCount(), 1);
        QCOMPARE(apps->index(0).data(UserAppsModel::NameRole).toString(), QStringLiteral("Files"));
    }

    // The activity lists page in more rows only while the tray window shows them (a user added while
    // it is open too); the lists themselves do not know the tray.
    void activityListsPageOnlyWhileTheWindowIsOpen()
    {
        Systray *tray = Systray::instance();
        // Goes from the account to its user and on to that user's list, which exists as soon as
        // the account is registered.
        const auto activityList = [](AccountState *state) {
            return UserModel::instance()->userForAccountState(AccountStatePtr(state))->getActivityModel();
        };
        auto ann = addAccount(QStringLiteral("ann"), AccountState::Connected, QStringLiteral("paging-ann"));
        _gui->createTrayWindow();
        tray->hideWindow();
        // The starting point: the window has been prepared but is hidden, so the list does not
        // page.
        QVERIFY(!activityList(ann)->windowOpen());

        tray->showWindow();
        QVERIFY(tray->isOpen());
        QVERIFY(activityList(ann)->windowOpen());
        auto bob = addAccount(QStringLiteral("bob"), AccountState::Connected, QStringLiteral("paging-bob"));
        // Bob joined while the window was open. His list has to learn that on creation, because no
        // further opening will tell it.
        QVERIFY(activityList(bob)->windowOpen());

        tray->hideWindow();
        QVERIFY(!activityList(ann)->windowOpen());
        QVERIFY(!activityList(bob)->windowOpen());
    }

    void trayWait_data()
    {
        QTest::addColumn<QString>("desktop");
        // The number of the check from which on the tray is there, so 2 means missing once and
        // then found.
        QTest::addColumn<int>("trayAtCheck"); // 0: never
        QTest::addColumn<bool>("background");
        QTest::addColumn<bool>("hasAccount");
        QTest::addColumn<int>("checks");
        QTest::addColumn<bool>("window");
        QTest::addColumn<int>("retries");

        QTest::newRow("tray there at once") << QString() << 1 << false << true << 1 << false << 0;
        // Found at the second check. The icon could not be shown at the first, so one retry asks
        // for it again; the row above needs none.
        QTest::newRow("tray after the first wait") << QString() << 2 << false << true << 2 << false << 1;
        QTest::newRow("no tray: window") << QString() << 0 << false << true << 2 << true << 1;
        // A start in the background must not put up a window unasked. Together with the next two
        // rows it lists the cases that end with neither window nor retry.
        QTest::newRow("no tray, background") << QString() << 0 << true << true << 2 << false << 0;
        QTest::newRow("no tray, no account") << QString() << 0 << false << false << 2 << false << 0;
        QTest::newRow("no tray on ubuntu") << QStringLiteral("ubuntu") << 0 << false << true << 2 << false << 0;
        // XFCE is checked repeatedly for its panel, and once more after it was found, which makes
        // 6. The rows spell the name in capitals and in small letters, and both are recognised.
        QTest::newRow("xfce panel at the fifth check")
            << QStringLiteral("XFCE") << 5 << false << true << 6 << false << 1;
        QTest::newRow("xfce without a panel") << QStringLiteral("xfce") << 0 << false << true << 32 << true << 1;
    }

    void trayWait()
    {
        QFETCH(QString, desktop);
        QFETCH(int, trayAtCheck);
        QFETCH(bool, background);
        QFETCH(bool, hasAccount);
        QFETCH(int, checks);
        QFETCH(bool, window);
        QFETCH(int, retries);

        if (hasAccount)
            addAccount(QStringLiteral("ann"), AccountState::Connected);
        qputenv("XDG_CURRENT_DESKTOP", desktop.toUtf8());
        int checked = 0;
        TrayWait wait(&_accountManager, background);
        wait.setIntervals(0, 0);
        // True from check trayAtCheck onwards: for 2 the answers are false, true, true. With 0 the
        // first comparison cannot hold, as the counter is already 1, and the second part is
        // switched off, so the tray stays missing.
        wait.setTrayAvailableCheck([&] { return ++checked == trayAtCheck || (trayAtCheck && checked > trayAtCheck); });
        QSignalSpy shown(&wait, &TrayWait::showWindowInstead);
        QSignalSpy retry(&wait, &TrayWait::tryTrayAgain);
        QSignalSpy finished(&wait, &TrayWait::finished);
        // Announced only for this case, because an announced message that does not come fails the
        // test.
        if (desktop.toLower() == QLatin1String("xfce") && !trayAtCheck)
            QTest::ignoreMessage(QtWarningMsg, "System tray unavailable (xfce)");
        wait.start();
        QTRY_COMPARE(finished.count(), 1);
        // A retry, if any, is due at once, from a zero timer armed before this one.
        bool turned = false;
        QTimer::singleShot(0, &wait, [&turned] { turned = true; });
        QTRY_VERIFY(turned);
        // Unset before the comparisons, so that a failing one does not leave the desktop's name to
        // later tests.
        qunsetenv("XDG_CURRENT_DESKTOP");
        QCOMPARE(checked, checks);
        QCOMPARE(shown.count(), window ? 1 : 0);
        QCOMPARE(retry.count(), retries);
        // The box about XFCE does not wait for an answer.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto box = qobject_cast<QMessageBox *>(widget)) {
                // Checks each message box in the application, hidden ones included, so a box left
                // over from an earlier test would fail here.
                QVERIFY(box->text().contains(QLatin1String("\"trayer\"")));
                box->close();
            }
        }
    }
};

// Creates a QApplication, which the widgets and message boxes need. The generated moc code is
// included after it because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(TestTrayController)
#include "tst_traycontroller.moc"
