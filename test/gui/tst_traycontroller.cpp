/*
 * Builds the tray GUI once on top of a temporary environment, a fake server and a folder manager
 * with syncing turned off, and runs the test functions against these shared objects. The tests add
 * accounts whose connection state they set by hand and folders below the temporary directory, then
 * trigger a recomputation, a menu action or a window request and read the outcome from the Systray
 * singleton. cleanup() removes folders and accounts after each test function and data row.
 * Registry values and the placement override are not part of that cleanup, so the tests that
 * depend on them set them before reading.
 */
#include "account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "fakeserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "httpcredentials.h"
#include "progressdispatcher.h"
#include "testenv.h"
#include "theme.h"
#include "tray/fenwoldgui.h"
#include "tray/systray.h"
#include "utility.h"

#include <QMenu>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

// A statically linked QML plugin has to be referenced by name, or the linker drops it and its QML
// types are missing at run time.
Q_IMPORT_QML_PLUGIN(com_corvane_desktopclientPlugin)

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// An account state that stays where the test puts it. The connectivity check is overridden to do
// nothing, because a real check against the fake server could replace the pinned state in the
// middle of a test.
class PinnedAccountState : public AccountState
{
public:
    using AccountState::AccountState;
    void checkConnectivity() override { }
    // Goes through the inherited setState(), so the change takes the same path as a real one.
    void pin(State state) { setState(state); }
};

const QString stuckRects3 = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects3");
const QString stuckRects2 = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects2");

// QIcon has no equality operator, so icons are compared by the pixels they render at one fixed
// size.
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(32, 32).toImage();
}

} // namespace

/// The tray controller and the notification-area icon: the overall icon and tool tip, the context
/// menu, pausing, placement next to the taskbar and the file-details windows.
class TestTrayController : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    std::unique_ptr<FolderMan> _folderMan;
    fenWoldGui *_gui = nullptr;

    // Registers an account on the fake server and then pins its state, in that order, so the
    // manager already knows the account when the state changes. The id is taken from the manager
    // before registration. Callers must not keep the returned pointer beyond cleanup(), which
    // deletes the account.
    PinnedAccountState *addAccount(const QString &user, AccountState::State state)
    {
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(_server->url());
        account->setCredentials(new HttpCredentials(user, QStringLiteral("secret")));
        account->setDavUser(user);
        account->setId(AccountManager::instance()->freeAccountId());
        auto accountState = new PinnedAccountState(account);
        AccountManager::instance()->registerAccountState(accountState);
        accountState->pin(state);
        return accountState;
    }

    // Creates the local directory first and derives both paths from the alias: "docs" becomes
    // local/docs below the temporary root and /docs on the server. The path is normalized before
    // it enters the definition.
    Folder *addFolder(AccountState *state, const QString &alias, bool paused)
    {
        FolderDefinition definition;
        definition.alias = alias;
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("local/") + alias));
        definition.targetPath = QStringLiteral("/") + alias;
        definition.paused = paused;
        return _folderMan->addFolder(state, definition);
    }

    void removeAll()
    {
        // Folders go before accounts because each folder was created with a pointer to its account
        // state. values() returns a separate list, so removing folders does not disturb the loop.
        for (Folder *folder : _folderMan->folderMap().values())
            _folderMan->removeFolder(folder);
        for (const auto &state : AccountManager::instance()->accounts())
            AccountManager::instance()->deleteAccount(state.data());
    }

    QStringList menuTexts(bool visibleOnly = true) const
    {
        QMenu *menu = Systray::instance()->contextMenu();
        // Announces the menu as if it were about to open, so that slots connected to this signal
        // bring the entries up to date before they are read. Without it the texts could describe
        // an earlier set of accounts and folders.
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
        // GET and PROPFIND requests get a 404 whatever their path, so the results depend on the
        // states set by the tests and not on server content.
        _server->route("GET", QRegularExpression(QStringLiteral(".*")), Reply::text(404));
        _server->route("PROPFIND", QRegularExpression(QStringLiteral(".*")), Reply::text(404));
        _folderMan = std::make_unique<FolderMan>();
        // Folders may be added unpaused in these tests; with syncing off their status does not
        // change through a running sync.
        _folderMan->setSyncEnabled(false);
        _gui = new fenWoldGui(nullptr);
        // "Exit" would end the test's event loops.
        disconnect(Systray::instance(), &Systray::shutdown, qApp, nullptr);
    }

    // The pattern is registered for one test function at a time, so it is set again before each of
    // them.
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("qrc:|\\.qml|QML|qml"))); }

    void cleanup() { removeAll(); }

    void cleanupTestCase()
    {
        // Torn down in the reverse order of creation: the GUI was built while the folder manager
        // existed and goes first.
        delete _gui;
        _folderMan.reset();
    }

    void overallStatus_data()
    {
        QTest::addColumn<QList<int>>("accountStates");
        QTest::addColumn<QList<bool>>("pausedFolders");
        QTest::addColumn<QString>("toolTip");
        // -2 marks a row whose tool tip and icon are worked out from the folders in the test
        // function; 0 and above are SyncResult values.
        QTest::addColumn<int>("iconStatus"); // -1: the offline icon

        QTest::newRow("no account") << QList<int>{} << QList<bool>{} << QStringLiteral("Please sign in") << -1;
        QTest::newRow("all signed out") << QList<int>{AccountState::SignedOut, AccountState::SignedOut}
                                        << QList<bool>{} << QStringLiteral("Disconnected from ann, bob") << -1;
        // One disconnected account is enough for the offline icon, and the tool tip names just
        // that account: bob, although ann is connected.
        QTest::newRow("one of two disconnected") << QList<int>{AccountState::Connected, AccountState::Disconnected}
                                                 << QList<bool>{} << QStringLiteral("Disconnected from bob") << -1;
        QTest::newRow("both disconnected") << QList<int>{AccountState::NetworkError, AccountState::Disconnected}
                                           << QList<bool>{} << QStringLiteral("Disconnected from ann, bob") << -1;
        // Having no folder looks the same as having every folder paused: same text, same icon.
        QTest::newRow("connected, no folder") << QList<int>{AccountState::Connected} << QList<bool>{}
                                              << QStringLiteral("Account synchronization is disabled")
                                              << int(SyncResult::Paused);
        QTest::newRow("connected, all three paused")
            << QList<int>{AccountState::Connected} << QList<bool>{true, true, true}
            << QStringLiteral("Account synchronization is disabled") << int(SyncResult::Paused);
        QTest::newRow("connected, one folder not yet synced")
            << QList<int>{AccountState::Connected} << QList<bool>{true, false}
            << QString() << -2;
    }

    void overallStatus()
    {
        QFETCH(QList<int>, accountStates);
        QFETCH(QList<bool>, pausedFolders);
        QFETCH(QString, toolTip);
        QFETCH(int, iconStatus);

        const QStringList users{QStringLiteral("ann"), QStringLiteral("bob")};
        QList<AccountState *> states;
        // Names are taken by position, so a row can hold at most two account states. Folders all
        // go to the first account, so a row with folders needs at least one account.
        for (int i = 0; i < accountStates.size(); ++i)
            states.append(addAccount(users.at(i), AccountState::State(accountStates.at(i))));
        for (int i = 0; i < pausedFolders.size(); ++i)
            addFolder(states.first(), QStringLiteral("f%1").arg(i), pausedFolders.at(i));

        _gui->slotComputeOverallSyncStatus();
        if (iconStatus == -2) {
            // Not all paused: the folders' folded status decides.
            SyncResult::Status status = SyncResult::Undefined;
            bool conflicts = false;
            const ProgressInfo *progress = nullptr;
            FolderMan::overallStatusForFolders(_folderMan->folderMap().values(), &status, &conflicts, &progress);
            toolTip = FolderMan::statusTextForTray(status, conflicts, false, progress);
            // An undefined overall status is shown with the problem icon.
            iconStatus = status == SyncResult::Undefined ? int(SyncResult::Problem) : int(status);
        }
        // Signed-out accounts are not connected either: they are listed as disconnected first.
        QString expected = toolTip;
        // The rows hold bare user names, while the tool tip shows the account with host and port.
        // The word boundaries keep the replacement to whole names, so "ann, bob" becomes
        // "ann@host:port, bob@host:port".
        for (const QString &user : users)
            expected.replace(QRegularExpression(QStringLiteral("\\b%1\\b").arg(user)),
                user + QLatin1Char('@') + _server->url().host() + QLatin1Char(':')
                    + QString::number(_server->url().port()));
        QCOMPARE(Systray::instance()->toolTip(), expected);
        const QIcon expectedIcon = iconStatus < 0 ? Theme::instance()->folderOfflineIcon(true)
                                                  : Theme::instance()->syncStateIcon(iconStatus, true);
        QCOMPARE(iconImage(Systray::instance()->icon()), iconImage(expectedIcon));
    }

    void progressRecomputesTheStatus()
    {
        auto state = addAccount(QStringLiteral("ann"), AccountState::Connected);
        _gui->slotComputeOverallSyncStatus();
        QCOMPARE(Systray::instance()->toolTip(), QStringLiteral("Account synchronization is disabled"));

        // Changing the state does not update the tool tip by itself here. The old text is still
        // there after the Discovery signal, which shows that this phase causes no recomputation.
        state->pin(AccountState::Disconnected);
        ProgressInfo progress;
        progress.setStatus(ProgressInfo::Discovery);
        emit ProgressDispatcher::instance()->progressInfo(QStringLiteral("f"), progress);
        QCOMPARE(Systray::instance()->toolTip(), QStringLiteral("Account synchronization is disabled"));
        // Propagation recomputes while the signal is being delivered, so the new text can be
        // checked directly afterwards.
        progress.setStatus(ProgressInfo::Propagation);
        emit ProgressDispatcher::instance()->progressInfo(QStringLiteral("f"), progress);
        QVERIFY(Systray::instance()->toolTip().startsWith(QStringLiteral("Disconnected from")));

        state->pin(AccountState::Connected);
        progress.setStatus(ProgressInfo::Done);
        emit ProgressDispatcher::instance()->progressInfo(QStringLiteral("f"), progress);
        // After Done the old text is still shown at first, because the recomputation comes later
        // from the event loop. The next check therefore polls instead of comparing once.
        QVERIFY(Systray::instance()->toolTip().startsWith(QStringLiteral("Disconnected from")));
        QTRY_COMPARE(Systray::instance()->toolTip(), QStringLiteral("Account synchronization is disabled"));
    }

    void contextMenu()
    {
        QCOMPARE(menuTexts().first(), QStringLiteral("Add account"));
        QSignalSpy wizard(Systray::instance(), &Systray::openAccountWizard);
        // Without an account the first entry starts the account wizard. The spy is created
        // beforehand because it records just the signals sent during its lifetime.
        Systray::instance()->contextMenu()->actions().first()->trigger();
        QCOMPARE(wizard.count(), 1);

        auto state = addAccount(QStringLiteral("ann"), AccountState::Connected);
        QCOMPARE(menuTexts(), (QStringList{QStringLiteral("Open VANDRA Desktop"), QStringLiteral("Settings"),
                                  QStringLiteral("Help"), QStringLiteral("Exit ") + Theme::instance()->appNameGUI()}));

        Folder *one = addFolder(state, QStringLiteral("one"), false);
        // With a single folder the entries have no "for all", and the resume entry is hidden while
        // that folder is running.
        QCOMPARE(menuTexts().at(1), QStringLiteral("Pause sync"));
        QVERIFY(!menuTexts().contains(QStringLiteral("Resume sync")));

        addFolder(state, QStringLiteral("two"), true);
        // One running and one paused folder make both entries useful, so both are visible.
        QCOMPARE(menuTexts().mid(1, 2), (QStringList{QStringLiteral("Pause sync for all"), QStringLiteral("Resume sync for all")}));

        // "Pause sync for all" pauses every folder; only the resume entry is left.
        QMenu *menu = Systray::instance()->contextMenu();
        menu->actions().at(1)->trigger();
        QVERIFY(one->isSyncPaused());
        QCOMPARE(menuTexts().at(1), QStringLiteral("Resume sync for all"));
        // The paused flag is polled, since it may follow the folders with a delay.
        QTRY_VERIFY(Systray::instance()->syncIsPaused());

        QSignalSpy settings(Systray::instance(), &Systray::openSettings);
        QSignalSpy shutdown(Systray::instance(), &Systray::shutdown);
        // These indexes count hidden actions, unlike menuTexts(). The hidden pause entry still
        // occupies 1 and the resume entry 2, which puts the settings at 3, the help at 4 and the
        // exit entry at 5.
        menu->actions().at(3)->trigger();
        menu->actions().at(5)->trigger();
        QCOMPARE(settings.count(), 1);
        QCOMPARE(shutdown.count(), 1);
    }

    void writingSyncIsPausedPausesAllFolders()
    {
        auto ann = addAccount(QStringLiteral("ann"), AccountState::Connected);
        auto bob = addAccount(QStringLiteral("bob"), AccountState::Connected);
        // The folders are spread over two accounts to show that the flag reaches beyond the
        // current one.
        const QList<Folder *> folders{addFolder(ann, QStringLiteral("a1"), false), addFolder(ann, QStringLiteral("a2"), false),
            addFolder(bob, QStringLiteral("b1"), false)};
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
        QTest::addColumn<Systray::TaskBarPosition>("position");
        // Bottom is the fallback: it is expected without a key, for a number outside 0 to 3 and
        // for a value that is not a number.
        QTest::newRow("no key") << QString() << QVariant() << Systray::TaskBarPosition::Bottom;
        QTest::newRow("0 left") << stuckRects3 << QVariant(0u) << Systray::TaskBarPosition::Left;
        QTest::newRow("1 top") << stuckRects3 << QVariant(1u) << Systray::TaskBarPosition::Top;
        QTest::newRow("2 right, older key") << stuckRects2 << QVariant(2u) << Systray::TaskBarPosition::Right;
        QTest::newRow("3 bottom") << stuckRects3 << QVariant(3u) << Systray::TaskBarPosition::Bottom;
        QTest::newRow("7 bottom") << stuckRects3 << QVariant(7u) << Systray::TaskBarPosition::Bottom;
        QTest::newRow("not a number") << stuckRects3 << QVariant(QStringLiteral("x")) << Systray::TaskBarPosition::Bottom;
    }

    void taskbarOrientation()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(Systray::TaskBarPosition, position);
        // Both keys are deleted before each row. Otherwise a value from the previous row could
        // answer in place of this one, and the row for the older key would find the newer key
        // still present.
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, stuckRects3);
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, stuckRects2);
        if (!key.isEmpty()) {
            // The text row has to be stored as a string value; the numbers are stored as 32-bit
            // values.
            QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, key, QStringLiteral("Settings"),
                value.typeId() == QMetaType::QString ? REG_SZ : REG_DWORD, value));
        }
        QCOMPARE(Systray::taskbarOrientation(), position);
    }

    void windowPlacement()
    {
        // With the older key removed and the newer one written, the taskbar edge comes from a
        // single known value, here 3 for the bottom.
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, stuckRects2);
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, stuckRects3, QStringLiteral("Settings"), REG_DWORD, 3u));
        Systray *tray = Systray::instance();
        // A QRect made from two points includes both corners, so the usable area ends at row 1039
        // and leaves 40 rows for the taskbar, where the icon at y = 1060 sits.
        tray->setPlacementOverride(QRect(0, 0, 1920, 1080), QRect(QPoint(0, 0), QPoint(1919, 1039)), QPoint(1800, 1060));
        // The reference point keeps the icon's x and lies 4 pixels above the last usable row: 1039
        // - 4 = 1035.
        QCOMPARE(tray->computeWindowReferencePoint(), QPoint(1800, 1035));
        // The window's bottom edge meets the reference point, 535 + 500 = 1035. Its right edge is
        // held 4 pixels inside the last column, 1515 + 400 = 1915 = 1919 - 4.
        QCOMPARE(tray->computeWindowPosition(400, 500), QPoint(1515, 535));

        // Taskbar on the left, icon in the lower half: the call dialog's bottom-left corner sits at
        // the reference point.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, stuckRects3, QStringLiteral("Settings"), REG_DWORD, 0u));
        tray->setPlacementOverride(QRect(0, 0, 1920, 1080), QRect(QPoint(40, 0), QPoint(1919, 1079)), QPoint(20, 900));
        const QPoint reference = tray->computeNotificationReferencePoint(20, Systray::NotificationPosition::Default);
        // The spacing of 20 is applied from the usable area's bottom-left corner: 40 + 20 = 60 and
        // 1079 - 20 = 1059.
        QCOMPARE(reference, QPoint(60, 1059));
        // Height 100 is subtracted to get the top-left corner: 1059 - 100 = 959. The width plays
        // no part on this side.
        QCOMPARE(tray->computeNotificationPosition(240, 100, 20, Systray::NotificationPosition::Default),
            QPoint(60, 959));

        // Taskbar on the right, icon in the lower half: left of and above the reference point.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, stuckRects3, QStringLiteral("Settings"), REG_DWORD, 2u));
        tray->setPlacementOverride(QRect(0, 0, 1920, 1080), QRect(QPoint(0, 0), QPoint(1879, 1079)), QPoint(1900, 900));
        const QPoint rightReference = tray->computeNotificationReferencePoint(20, Systray::NotificationPosition::Default);
        // On this side the dialog extends to the left, so its width of 240 is subtracted as well
        // as its height.
        QCOMPARE(tray->computeNotificationPosition(240, 100, 20, Systray::NotificationPosition::Default),
            rightReference - QPoint(240, 100));
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, stuckRects3);
    }

    void shareCommandOpensTheFileDetailsWindow()
    {
        auto state = addAccount(QStringLiteral("ann"), AccountState::Connected);
        Folder *folder = addFolder(state, QStringLiteral("docs"), true);
        const QString file = folder->canonicalLocalPath() + QStringLiteral("Plans.odt");
        // Creates an empty file; the temporary QFile closes it again at the end of the statement.
        // The name is appended without a separator, so the folder's path has to end with one.
        QFile(file).open(QIODevice::WriteOnly);
        const QString other = folder->canonicalLocalPath() + QStringLiteral("Notes.txt");
        QFile(other).open(QIODevice::WriteOnly);

        Systray *tray = Systray::instance();
        QSignalSpy page(tray, &Systray::showFileDetailsPage);
        _gui->slotShowShareDialog(file);
        QCOMPARE(tray->fileDetailsDialogs().size(), 1);
        // Kept in a local variable because the tray's list drops this window when the second one
        // opens, and the test still has to close it.
        QQuickWindow *window = tray->fileDetailsDialogs().first();
        QCOMPARE(window->property("localPath").toString(), file);
        QVERIFY(window->isVisible());
        QCOMPARE(page.count(), 1);
        QCOMPARE(page.first().at(1).value<Systray::FileDetailsPage>(), Systray::FileDetailsPage::Sharing);

        // The same path again raises the open window.
        _gui->slotShowShareDialog(file);
        QCOMPARE(tray->fileDetailsDialogs().size(), 1);
        // Another path opens a second window and forgets the first one.
        _gui->slotShowFileActivityDialog(other);
        QCOMPARE(tray->fileDetailsDialogs().size(), 1);
        QCOMPARE(tray->fileDetailsDialogs().first()->property("localPath").toString(), other);
        QCOMPARE(page.last().at(1).value<Systray::FileDetailsPage>(), Systray::FileDetailsPage::Activity);
        window->close();
        tray->fileDetailsDialogs().first()->close();
        // raiseDialogs() returns false once both windows are closed, since there is none left to
        // raise.
        QVERIFY(!tray->raiseDialogs());

        // A path outside every sync folder opens nothing.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no responsible folder found")));
        _gui->slotShowShareDialog(_env->root() + QStringLiteral("/elsewhere.txt"));
        QVERIFY(tray->fileDetailsDialogs().isEmpty());
    }
};

// The tray uses widgets such as QMenu, so the test needs the full application object rather than a
// console one.
QTEST_MAIN(TestTrayController)
#include "tst_traycontroller.moc"
