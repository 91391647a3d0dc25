/*
 * Drives the account settings page of the desktop client as a user or a screen reader would, and
 * checks what it shows and what it does to folders and the account. The test sets the account
 * state by hand, while folder syncs run against a WebDAV server started once for the whole run.
 * Before a test or data row, init empties the server's data directory and builds a new folder
 * manager and a connected account state; the test then adds folders, opens a page on that state
 * and calls the page's slots by name. Questions that block are answered by handlers set up before
 * the step that raises them.
 */
#include "settings/accountsettings.h"

#include "accessibletree.h"
#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "creds/httpcredentialsgui.h"
#include "davserver.h"
#include "fetchedcredentials.h"
#include "folderrun.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "modalanswer.h"
#include "pinnedaccountstate.h"
#include "settings/folderstatusmodel.h"
#include "settings/folderstatusview.h"
#include "settings/foldertreeactions.h"
#include "settings/messagebar.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"
#include "testaccount.h"
#include "testenv.h"
#include "testfiles.h"
#include "vfs.h"
#include "vfspluginloader.h"

#include <QAbstractButton>
#include <QAccessibleActionInterface>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QSignalSpy>
#include <QTest>

#include <cmath>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// A disabled entry comes back with a suffix, "Pause sync [disabled]" for instance, so an exact
// search for "Pause sync" finds only an entry the user could click. Separators are left out, which
// keeps comparisons of two menus to their texts and order.
QStringList menuTexts(QMenu *menu)
{
    QStringList texts;
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator())
            texts.append(action->text() + (action->isEnabled() ? QString() : QStringLiteral(" [disabled]")));
    }
    return texts;
}

} // namespace

// One object serves the whole run, so a member that init does not renew carries over from test to
// test. Qt Test calls init and cleanup around each data row too, not just around each function.
class TestAccountSettings : public QObject {
    Q_OBJECT

private:
    // Made once in initTestCase and kept to the end. The local folders of the tests are
    // directories made through it, side by side.
    std::unique_ptr<TestEnv> _env;
    // Stays up between tests. Only its data directory is emptied by init; what a test writes below
    // wwwDir() is not cleared there.
    DavServer _dav;
    AccountManager _accountManager;
    // Built on a pointer to _accountManager, which is declared earlier and so outlives it.
    std::unique_ptr<FolderMan> _folderMan;
    // Holds the reference that keeps the state alive while folders and pages use its plain
    // pointer. A test that needs another account has to replace it before it adds folders or opens
    // a page.
    QExplicitlySharedDataPointer<PinnedAccountState> _state;
    // Counts the folders added over the whole run and is not reset between tests. Two tests use
    // the name "menu"; the number gives them different directories, such as "menu3" and "menu9",
    // so neither starts with the other's files.
    int _round = 0;

    /// The WebDAV server's account, with the user's name saved as the wizard saves it.
    AccountPtr davAccount(const QString &password = QStringLiteral("p"))
    {
        // The user is "u" throughout. A test that wants the server to refuse the login passes
        // another password, and the credentials hand that one out as if it had been fetched.
        AccountPtr account = makeAccount(_dav.baseUrl(), QStringLiteral("u"),
            new FetchedCredentials<HttpCredentialsGui>(QStringLiteral("u"), password));
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("u"));
        return account;
    }

    // Adds a folder for the account in _state, with a local directory of its own. The target path
    // also decides how the row is named: with "/Docs" the accessibility tests look for a row
    // called "Docs".
    Folder *addFolder(const QString &name, const QString &targetPath = QStringLiteral("/"))
    {
        FolderDefinition definition;
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(name + QString::number(++_round)));
        definition.targetPath = targetPath;
        definition.ignoreHiddenFiles = true;
        return _folderMan->addFolder(_state.data(), definition);
    }

    // The view is found by its object name in the form. Callers use the result unchecked, so a
    // rename there has to be made here as well.
    static FolderStatusView *view(AccountSettings &page)
    {
        return page.findChild<FolderStatusView *>(QStringLiteral("_folderList"));
    }

    // Makes the folder's row the current one. The folder actions whose slot names end in
    // "CurrentFolder" take no folder argument, so a test calls this before it invokes one. A
    // failed comparison leaves this helper only, and the calling test goes on.
    static void select(AccountSettings &page, Folder *folder)
    {
        view(page)->setCurrentIndex(page.model()->indexForPath(folder, QString()));
        QCOMPARE(page.selectedFolderAlias(), folder->alias());
    }

    /// The folder menu of the folder's row, as the options button opens it.
    static QStringList folderMenu(AccountSettings &page, Folder *folder)
    {
        FolderStatusView *tree = view(page);
        // The row's rectangle comes from the laid-out view, so the tests show the page before they
        // ask for a menu. Its centre stands for the point that was clicked.
        const QRect rect = tree->visualRect(page.model()->indexForPath(folder, QString()));
        // Invoked by name, so the slot need not be public. Sender and receiver share a thread,
        // which makes this a direct call: the menu exists when it returns.
        QMetaObject::invokeMethod(page.folderActions(), "slotCustomContextMenuRequested", Q_ARG(QPoint, rect.center()));
        auto *menu = tree->findChild<QMenu *>();
        // With no menu the list is empty, and a test that expects an entry fails on that instead
        // of crashing here.
        if (!menu)
            return {};
        const QStringList texts = menuTexts(menu);
        menu->close();
        // Deleted at once, not left to the tree: the next call looks for the first QMenu below the
        // tree and would otherwise find this one, with the entries of an earlier folder state.
        delete menu;
        return texts;
    }

    // Polls while the event loop runs, so the sync that is to bring the file can go on meanwhile.
    // Returns false if the file is still missing at the timeout.
    static bool waitForLocalFile(const QString &path, int timeoutMs = 30000)
    {
        return QTest::qWaitFor([&path] { return QFile::exists(path); }, timeoutMs);
    }

private slots:
    void initTestCase()
    {
        // Proxy settings from the caller's environment could send requests for the test server
        // through a proxy, so they go before anything connects.
        for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            qunsetenv(name);
        _env = std::make_unique<TestEnv>();
        QString error;
        QVERIFY2(_dav.start(&error), qPrintable(error));
        // Tests write a file and sync at once. With a minimum age in force, such a file would be
        // held back as too new to upload.
        SyncEngine::setMinimumFileAgeForUpload(0);
        // Lets the virtual files test find its plug-in in the build's directory.
        setVfsPluginDirectory(QStringLiteral(VFS_PLUGIN_DIR));
    }

    void init()
    {
        // Removed and made anew, so files one test put on the server do not sync down into the
        // next test's folders.
        QDir(_dav.dataDir()).removeRecursively();
        QDir().mkpath(_dav.dataDir());
        // The directory was just made by the test's own user. Tests that write below the server's
        // directories call this again after writing, for the same reason.
        giveToServerUser(_dav.dataDir());
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        // A new account with the right password. It is connected because the test says so on the
        // next line, not because the server was asked.
        _state = new PinnedAccountState(davAccount());
        _state->set(AccountState::Connected);
    }

    // Runs after a failed test as well. The folder manager goes first: its folders were given a
    // plain pointer to the account state, which may be destroyed once _state lets go of it.
    void cleanup()
    {
        _folderMan.reset();
        _state.reset();
    }

    // By now cleanup has deleted the last folder manager, so no folder is left working in the
    // environment's directories when they go.
    void cleanupTestCase() { _env.reset(); }

    // The expected texts are fragments, because the label also names the server. "red" stands for
    // the label having a style sheet of its own.
    void connectionLabel_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("red");
        QTest::newRow("signed out") << int(AccountState::SignedOut) << QStringList()
                                    << QStringLiteral("Signed out from ") << false;
        QTest::newRow("connected") << int(AccountState::Connected) << QStringList() << QStringLiteral("Connected to ")
                                   << false;
        QTest::newRow("maintenance") << int(AccountState::MaintenanceMode) << QStringList()
                                     << QStringLiteral("is currently in maintenance mode.") << false;
        QTest::newRow("terms") << int(AccountState::NeedToSignTermsOfService) << QStringList()
                               << QStringLiteral("You need to accept the terms of service at ") << false;
        // Two errors, the first with a link in it: the row checks both that the errors are listed
        // and that the server cannot put markup into the label.
        QTest::newRow("network error with markup")
            << int(AccountState::NetworkError)
            << QStringList{QStringLiteral("<a href=\"http://evil\">click</a>"), QStringLiteral("Timeout")}
            << QStringLiteral("Unable to connect to ") << true;
        QTest::newRow("disconnected") << int(AccountState::Disconnected) << QStringList() << QStringLiteral("No ")
                                      << false;
    }

    // The page is built while the account is still connected, so the rows for other states check
    // the text the label takes on when the state changes, not only the one it starts with.
    void connectionLabel()
    {
        QFETCH(int, state);
        QFETCH(QStringList, errors);
        QFETCH(QString, expected);
        QFETCH(bool, red);

        // A password in the account's URL must never reach the label.
        QUrl url = _dav.baseUrl();
        // Name and password go into the URL before the page is built, so its first text is made
        // from a URL that holds them.
        url.setUserName(QStringLiteral("u"));
        url.setPassword(QStringLiteral("secretpw"));
        _state->account()->setUrl(url);
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        auto *label = page.findChild<QLabel *>(QStringLiteral("connectLabel"));
        // The network error comes in as the result of a connection check, since set() has no way
        // to pass the error texts along.
        if (state == AccountState::NetworkError)
            _state->slotConnectionValidatorResult(ConnectionValidator::StatusNotFound, errors);
        else
            _state->set(AccountState::State(state));

        const QString text = label->text();
        QVERIFY2(text.contains(expected), qPrintable(text));
        QVERIFY(!text.contains(QStringLiteral("secretpw")));
        QCOMPARE(!label->styleSheet().isEmpty(), red);
        if (red) {
            // One line for the failed connection and one for each of the two errors makes three
            // lines, thus two breaks.
            QCOMPARE(text.count(QStringLiteral("<br>")), 2);
            // The breaks show that the label takes rich text, so the error must arrive escaped.
            // "<a href=" has to read "&lt;a href=", and the quote and bracket that would close the
            // tag must not survive as they were.
            QVERIFY2(text.contains(QStringLiteral("&lt;a href=")), qPrintable(text));
            QVERIFY(!text.contains(QStringLiteral("http://evil\">")));
            // A following Connected state restores the normal style.
            _state->set(AccountState::Connected);
            // Both the red style and the tool tip belong to the error and have to go with it.
            QVERIFY(label->styleSheet().isEmpty());
            QVERIFY(label->toolTip().isEmpty());
        }
    }

    // The account is connected here, so the red style comes from the server's version alone. The
    // warning is added below the usual text and does not replace it.
    void unsupportedServerVersionTurnsTheLabelRed()
    {
        _state->account()->setServerVersion(QStringLiteral("10.0.1"));
        // Makes sure that 10.0.1 does count as unsupported; otherwise the label checks below would
        // fail for a reason that is hard to see.
        QVERIFY(_state->account()->serverVersionUnsupported());
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        _state->set(AccountState::Connected);
        auto *label = page.findChild<QLabel *>(QStringLiteral("connectLabel"));
        const QStringList lines = label->text().split(QStringLiteral("<br>"));
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(0).startsWith(QStringLiteral("Connected to ")));
        QCOMPARE(lines.at(1), QStringLiteral("The server version 10.0.1 is unsupported! Proceed at your own risk."));
        QVERIFY(!label->styleSheet().isEmpty());
    }

    void encryptionBarOfADisconnectedAccount()
    {
        _state->set(AccountState::Disconnected);
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        // A child widget reports itself visible only when its window is shown, so without this the
        // visibility checks would say nothing about the bar.
        page.show();
        auto *bar = page.findChild<MessageBar *>(QStringLiteral("encryptionMessage"));
        QVERIFY(bar);
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->text(), QStringLiteral("End-to-end encryption has not been initialized on this account."));
        QVERIFY(!bar->isCloseButtonVisible());
        // Each action of the bar is a button; it goes with the action.
        QAction setup(QStringLiteral("Set up encryption"));
        bar->addAction(&setup);
        QToolButton *button = bar->buttonForAction(&setup);
        QVERIFY(button);
        QSignalSpy triggered(&setup, &QAction::triggered);
        button->click();
        QCOMPARE(triggered.count(), 1);
        // The action lives on the stack of this test. Taking it out of the bar has to remove its
        // button too, which the null result on the next line shows.
        bar->removeAction(&setup);
        QVERIFY(!bar->buttonForAction(&setup));

        // Connected, the bar no longer claims that: it waits for the server to offer encryption.
        _state->set(AccountState::Connected);
        QVERIFY(!bar->isVisible());
        QCOMPARE(bar->text(),
            QStringLiteral("This account supports end-to-end encryption, but it needs to be set up first."));
    }

    // Amounts are in bytes. A negative total carries no amount, only the meaning its row names.
    // For rows without a bar, the -1 in barValue is a filler that is not compared.
    void quota_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("used");
        QTest::addColumn<bool>("barShown");
        QTest::addColumn<int>("barValue");
        QTest::addColumn<QString>("labelPart");
        const qint64 gib = qint64(1) << 30;
        QTest::newRow("2.5 of 10 GiB") << 10 * gib << qint64(2.5 * gib) << true << 25 << QStringLiteral(" in use");
        // 2.55 GiB is 2738041651.2 bytes. Cut to a whole number it would be just under 25.5% of 10
        // GiB and round down to 25; ceil makes it 2738041652, just over, so the bar must show 26.
        QTest::newRow("2.55 of 10 GiB rounds half up")
            << 10 * gib << qint64(std::ceil(2.55 * gib)) << true << 26 << QStringLiteral(" in use");
        // 12 of 10 GiB would be 120%, beyond the end of the bar.
        QTest::newRow("over quota caps the bar") << 10 * gib << 12 * gib << true << 100 << QStringLiteral(" in use");
        QTest::newRow("unlimited") << qint64(-3) << qint64(1 << 20) << false << -1 << QStringLiteral(" in use");
        QTest::newRow("unknown") << qint64(-1) << qint64(0) << false << -1
                                 << QStringLiteral("Currently there is no storage usage information available.");
    }

    void quota()
    {
        QFETCH(qint64, total);
        QFETCH(qint64, used);
        QFETCH(bool, barShown);
        QFETCH(int, barValue);
        QFETCH(QString, labelPart);
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        page.show();
        auto *bar = page.findChild<QProgressBar *>(QStringLiteral("quotaProgressBar"));
        auto *label = page.findChild<QLabel *>(QStringLiteral("quotaInfoLabel"));
        // The text before any quota has come in. It also proves that the later text was set by the
        // call below.
        QCOMPARE(label->text(), QStringLiteral("Storage space: …"));
        // Hands the numbers to the page directly, as if the server had just reported them.
        page.slotUpdateQuota(total, used);
        QCOMPARE(bar->isVisible(), barShown);
        QVERIFY(label->text().contains(labelPart));
        if (barShown) {
            QCOMPARE(bar->value(), barValue);
            QVERIFY(bar->toolTip().contains(QStringLiteral("%)")));
            // The bar takes whole percents and the tool tip keeps one decimal, so the same amount
            // reads 26 on the bar and 25.5% in the tip.
            if (barValue == 26)
                QVERIFY2(bar->toolTip().contains(QStringLiteral("(25.5%)")), qPrintable(bar->toolTip()));
        } else {
            QVERIFY(label->toolTip().isEmpty());
        }
    }

    void folderMenuFollowsTheFolderState()
    {
        Folder *folder = addFolder(QStringLiteral("menu"));
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        page.show();
        QStringList texts = folderMenu(page, folder);
        QVERIFY2(texts.contains(QStringLiteral("Force sync now")), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY(texts.contains(QStringLiteral("Pause sync")));
        QVERIFY(texts.contains(QStringLiteral("Remove folder sync connection")));
        // This entry belongs to folders that use virtual files. The test that switches them on
        // checks for its presence.
        QVERIFY(!texts.contains(QStringLiteral("Availability")));

        // Paused: no sync to force, "Resume sync" in place of "Pause sync", the rest as before.
        folder->setSyncPaused(true);
        const QStringList paused = folderMenu(page, folder);
        // The expected menu is made from the one before the pause, so an entry that vanished,
        // moved or became disabled by mistake fails the comparison too. replace() needs a valid
        // index, which the earlier check for "Pause sync" ensures.
        QStringList expected = texts;
        expected.removeOne(QStringLiteral("Force sync now"));
        expected.replace(expected.indexOf(QStringLiteral("Pause sync")), QStringLiteral("Resume sync"));
        QCOMPARE(paused, expected);
    }

    // What a screen reader finds on the page: rows by the texts the delegate paints, the folder menu by name.
    void pageNamesItsControls_data()
    {
        // Role and name have to match one accessible element; the description only has to be
        // contained in the element's own.
        QTest::addColumn<QAccessible::Role>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::newRow("folder row") << QAccessible::TreeItem << QStringLiteral("Docs")
                                    << QStringLiteral("Synchronizing files in local folder");
        QTest::newRow("add folder button") << QAccessible::Button << QStringLiteral("Add Folder Sync Connection")
                                           << QStringLiteral("Click this button to add a folder to synchronize.");
        QTest::newRow("folder menu") << QAccessible::PopupMenu << QStringLiteral("Folder actions") << QString();
        QTest::newRow("folder tree") << QAccessible::Tree << QStringLiteral("Standard file sync") << QString();
        QTest::newRow("connection security button")
            << QAccessible::ButtonMenu << QStringLiteral("The connection is not secure")
            << QStringLiteral("This connection is NOT secure");
    }

    void pageNamesItsControls()
    {
        QFETCH(QAccessible::Role, role);
        QFETCH(QString, name);
        QFETCH(QString, description);
        Folder *folder = addFolder(QStringLiteral("named"), QStringLiteral("/Docs"));
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QWidget *root = &page;
        // The folder menu is a popup window of its own and not part of the page's accessible tree.
        // It has to be opened first, and the search then starts at the popup.
        if (role == QAccessible::PopupMenu) {
            const QRect rect = view(page)->visualRect(page.model()->indexForPath(folder, QString()));
            QMetaObject::invokeMethod(page.folderActions(), "slotCustomContextMenuRequested",
                Q_ARG(QPoint, rect.center()));
            root = QApplication::activePopupWidget();
            QVERIFY(root);
        }
        // Closes the popup even when a check below leaves the test early. Made after the page, the
        // guard runs before the page is destroyed.
        const auto closeMenu = qScopeGuard([root, &page] {
            if (root != &page)
                root->close();
        });
        QAccessibleInterface *found = findAccessible(root, role, name);
        // On failure the message is the tree that was searched, which shows what the element is
        // called instead.
        QVERIFY2(found, qPrintable(describeAccessible(root)));
        QVERIFY2(found->text(QAccessible::Description).contains(description),
            qPrintable(found->text(QAccessible::Description)));
        if (role == QAccessible::PopupMenu)
            QVERIFY(findAccessible(found, QAccessible::MenuItem, QStringLiteral("Pause sync")));
    }

    // The page as a screen reader walks it, with a folder and the quota known: every control named, the
    // quota bar by the label that shows the usage.
    void pageTreeIsNamed()
    {
        addFolder(QStringLiteral("tree"), QStringLiteral("/Docs"));
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const qint64 gib = qint64(1) << 30;
        // Half of the quota is used. Without this call the label would still hold its placeholder,
        // and the bar's name could not be checked against the usage.
        page.slotUpdateQuota(10 * gib, 5 * gib);
        KIV_VERIFY_ACCESSIBLE(&page);
        // Read from the label after the update, so the test follows its wording and only demands
        // that the bar has the same text as its name.
        const QString usage = page.findChild<QLabel *>(QStringLiteral("quotaInfoLabel"))->text();
        QVERIFY2(findAccessible(&page, QAccessible::ProgressBar, usage), qPrintable(describeAccessible(&page)));
    }

    // A folder row reads focused only while the tree has the focus, and not showing while the page's other
    // tab is shown.
    void folderRowStateFollowsFocusAndTab()
    {
        Folder *folder = addFolder(QStringLiteral("state"), QStringLiteral("/Docs"));
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        page.show();
        // Keyboard focus needs an active window; in an inactive one hasFocus() would stay false
        // and the wait below would run out.
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        select(page, folder);
        view(page)->setFocus();
        QTRY_VERIFY(view(page)->hasFocus());
        // The same interface is kept through the focus and tab changes, as a screen reader may
        // keep it. That is why isValid() is asked again before its state is read.
        QAccessibleInterface *row = findAccessible(&page, QAccessible::TreeItem, QStringLiteral("Docs"));
        QVERIFY2(row, qPrintable(describeAccessible(&page)));
        QVERIFY(row->state().focused);
        QVERIFY(!row->state().invisible);

        auto *tabs = page.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
        QVERIFY(tabs);
        // Takes the focus from the tree while the tree stays on screen, so "focused" and
        // "invisible" are seen to change independently.
        tabs->tabBar()->setFocus();
        QTRY_VERIFY(tabs->tabBar()->hasFocus());
        QVERIFY(row->isValid());
        QVERIFY(!row->state().focused);
        QVERIFY(!row->state().invisible);

        // Switching to the second tab hides the tree. The row has to stay a valid element that
        // reports itself invisible, not disappear.
        tabs->setCurrentIndex(1);
        QVERIFY(!view(page)->isVisible());
        QVERIFY(row->isValid());
        QVERIFY(row->state().invisible);
    }

    // The folder row opens its menu through its show-menu action, as a click on its menu button does.
    void folderRowOpensItsMenuThroughAccessibility()
    {
        addFolder(QStringLiteral("menu"), QStringLiteral("/Docs"));
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QAccessibleInterface *row = findAccessible(&page, QAccessible::TreeItem, QStringLiteral("Docs"));
        QVERIFY2(row && row->actionInterface(), qPrintable(describeAccessible(&page)));
        QVERIFY(row->actionInterface()->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
        // The action must open the menu and return. If it ran the menu in a loop of its own, this
        // line would not come back until the menu was closed, and no popup would be left to look
        // at.
        row->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
        QWidget *menu = QApplication::activePopupWidget();
        QVERIFY(menu);
        const auto closeMenu = qScopeGuard([menu] { menu->close(); });
        QVERIFY2(findAccessible(menu, QAccessible::PopupMenu, QStringLiteral("Folder actions")),
            qPrintable(describeAccessible(menu)));
        KIV_VERIFY_ACCESSIBLE(menu);
    }

    // Both questions lead to something the user may not want, so each row runs the same steps:
    // open the box, press Enter, and expect Cancel.
    void destructiveConfirmationsDefaultToCancel_data()
    {
        QTest::addColumn<QByteArray>("slot");
        QTest::addColumn<QString>("title");
        QTest::newRow("removing a folder sync connection")
            << QByteArray("slotRemoveCurrentFolder") << QStringLiteral("Confirm Folder Sync Connection Removal");
        QTest::newRow("disabling virtual file support")
            << QByteArray("slotDisableVfsCurrentFolder") << QStringLiteral("Disable virtual file support?");
    }

    void destructiveConfirmationsDefaultToCancel()
    {
        QFETCH(QByteArray, slot);
        QFETCH(QString, title);
        Folder *folder = addFolder(QStringLiteral("confirm"));
        // Copied now, because the folder pointer could not be used for the last check if the
        // folder had been removed after all.
        const QString alias = folder->alias();
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        page.show();
        select(page, folder);
        // The slot has to return with its box still open, since the key press that answers it
        // comes from this function.
        QVERIFY(QMetaObject::invokeMethod(page.folderActions(), slot.constData()));
        QTRY_VERIFY(qobject_cast<QMessageBox *>(QApplication::activeModalWidget()));
        // The box may delete itself once it is answered; a QPointer turns null then, so the check
        // after the key press cannot touch a deleted box.
        QPointer<QMessageBox> box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QCOMPARE(box->windowTitle(), title);
        QVERIFY(box->defaultButton());
        QCOMPARE(box->defaultButton()->text(), QStringLiteral("Cancel"));
        // Enter answers with the default button.
        QTest::keyClick(box.data(), Qt::Key_Return);
        QVERIFY(box && box->clickedButton());
        QCOMPARE(box->clickedButton()->text(), QStringLiteral("Cancel"));
        QTRY_VERIFY(!QApplication::activeModalWidget());
        QVERIFY(_folderMan->folderByAlias(alias));
    }

    void pauseAndResumeChangeWhatTheFolderDoes()
    {
        Folder *folder = addFolder(QStringLiteral("pause"));
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        page.show();
        select(page, folder);

        // The slot switches between the two states: this call pauses the folder, and the same call
        // with the same argument resumes it further down.
        QMetaObject::invokeMethod(page.folderActions(), "slotEnableCurrentFolder", Q_ARG(bool, false));
        QVERIFY(folder->isSyncPaused());
        // Written only after the pause, so the file can reach a local folder only through a sync
        // that starts later.
        writeFile(_dav.dataDir() + QStringLiteral("/news.txt"), "fresh");
        giveToServerUser(_dav.dataDir());
        // A running folder scheduled after the paused one syncs the file: the paused one, first in
        // the queue, would have synced before it.
        _folderMan->scheduler().scheduleFolder(folder);
        Folder *witness = addFolder(QStringLiteral("witness"));
        // Connected before the folder is scheduled, so the end of even a very quick run is not
        // missed.
        QSignalSpy witnessDone(witness, &Folder::syncFinished);
        _folderMan->scheduler().scheduleFolder(witness);
        QVERIFY(witnessDone.wait(30000));
        QVERIFY(QFile::exists(witness->canonicalLocalPath() + QStringLiteral("news.txt")));
        QVERIFY(!QFile::exists(folder->canonicalLocalPath() + QStringLiteral("news.txt")));

        // Resuming never asks, and the folder syncs the server's file down.
        select(page, folder);
        // No schedule call follows this one: resuming has to be enough for the file to arrive.
        QMetaObject::invokeMethod(page.folderActions(), "slotEnableCurrentFolder", Q_ARG(bool, false));
        QVERIFY(!folder->isSyncPaused());
        QVERIFY(waitForLocalFile(folder->canonicalLocalPath() + QStringLiteral("news.txt")));
    }

    void pausingARunningSyncAsksFirst_data()
    {
        QTest::addColumn<bool>("terminate");
        QTest::newRow("yes terminates and pauses") << true;
        QTest::newRow("no changes nothing") << false;
    }

    void pausingARunningSyncAsksFirst()
    {
        QFETCH(bool, terminate);
        // Twenty files of 256 KiB, 5 MiB together, make the run long enough that it can be stopped
        // with files still outstanding.
        for (int i = 0; i < 20; ++i)
            writeFile(_dav.dataDir() + QStringLiteral("/f%1.bin").arg(i), QByteArray(256 * 1024, 'x'));
        giveToServerUser(_dav.dataDir());
        Folder *folder = addFolder(QStringLiteral("running"));
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        page.show();
        select(page, folder);

        QString question;
        // Set up before the sync starts, because the question is raised from inside the state
        // handler below, where this function cannot act. The title is stored and compared after
        // the run.
        answerNextModal([&](QWidget *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            QVERIFY(box);
            question = box->windowTitle();
            box->button(terminate ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        bool asked = false;
        QStringList menuWhileSyncing;
        connect(folder, &Folder::syncStateChange, &page, [&] {
            // Acts on the first change to "running" only. Opening the menu and pausing can lead to
            // further state changes, which would otherwise ask again.
            if (asked || folder->syncResult().status() != SyncResult::SyncRunning)
                return;
            asked = true;
            QVERIFY(folder->isSyncingOrHydrating());
            // Taken before the pause is requested, while the sync still runs: that is the only
            // time "Restart sync" stands in place of "Force sync now".
            menuWhileSyncing = folderMenu(page, folder);
            QMetaObject::invokeMethod(page.folderActions(), "slotEnableCurrentFolder", Q_ARG(bool, false));
        });
        QVERIFY(runFolderSync(_folderMan->scheduler(), folder));
        QCOMPARE(question, QStringLiteral("Sync Running"));
        QVERIFY(menuWhileSyncing.contains(QStringLiteral("Restart sync")));
        QVERIFY(!menuWhileSyncing.contains(QStringLiteral("Force sync now")));
        QCOMPARE(folder->isSyncPaused(), terminate);
        // Yes stops the run before all files arrived; No lets it complete.
        const int arrived
            = QDir(folder->canonicalLocalPath()).entryList({QStringLiteral("f*.bin")}, QDir::Files).size();
        // After No, the full twenty must be there; after Yes, any smaller number will do, since
        // how far the run got depends on timing.
        QCOMPARE(arrived == 20, !terminate);
    }

    // Switches a folder to virtual files in the middle of a sync. The switch has to stop the run,
    // wait for its end and only then convert the folder, with its unselected directory turned into
    // an online-only one.
    void virtualFilesSwitchWaitsForTheRunningSync()
    {
        QVERIFY2(bestAvailableVfsMode() != Vfs::Off, "the virtual-files plug-in was not found");
        // The menu entry for virtual files depends on this option. The temporary QSettings object
        // writes the file when it is destroyed at the end of the statement, so the ConfigFile made
        // next can read the value. Nothing here sets it back for later tests.
        QSettings(ConfigFile().configFile(), QSettings::IniFormat)
            .setValue(QStringLiteral("showExperimentalOptions"), true);
        QVERIFY(ConfigFile().showExperimentalOptions());
        for (int i = 0; i < 20; ++i)
            writeFile(_dav.dataDir() + QStringLiteral("/big/f%1.bin").arg(i), QByteArray(256 * 1024, 'x'));
        giveToServerUser(_dav.dataDir());
        Folder *folder = addFolder(QStringLiteral("vfs"));
        // "big/" starts out deselected. After the switch the list has to be empty and the
        // directory pinned online-only, so its files still do not take up local space.
        folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {QStringLiteral("big/")});
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        page.show();
        select(page, folder);
        QVERIFY(
            folderMenu(page, folder).join(QLatin1Char('|')).contains(QStringLiteral("Enable virtual file support")));

        // Start and end of the run are separate steps here, because the switch has to be requested
        // between them.
        FolderRun run(_folderMan->scheduler(), folder);
        QVERIFY(run.start());
        QTRY_VERIFY(folder->isSyncingOrHydrating());
        // Both answers are set up before the slot is invoked: an Ok, and for the experimental
        // question the button that enables the mode. That button is found by its text.
        clickInNextModal(QDialogButtonBox::Ok);
        answerNextModal([](QWidget *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            QVERIFY(box);
            QCOMPARE(box->windowTitle(), QStringLiteral("Enable experimental feature?"));
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() == QStringLiteral("Enable experimental placeholder mode"))
                    button->click();
            }
        });
        QMetaObject::invokeMethod(page.folderActions(), "slotEnableVfsCurrentFolder");
        // Until the aborted run reports its end the folder neither uses virtual files nor offers
        // selective sync; then the switch runs once.
        QTRY_VERIFY(folder->vfsSwitchPending());
        // Switch requested, but not done: the folder must not act as a virtual one while the old
        // run is still winding down.
        QVERIFY(!folder->usesVirtualFiles());
        QVERIFY(!folder->allowsSelectiveSync());
        QVERIFY(run.waitForEnd());
        QVERIFY(!folder->vfsSwitchPending());
        QVERIFY(folder->usesVirtualFiles());
        bool ok = false;
        QVERIFY(folder->journal()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok).isEmpty());
        const auto pin = folder->vfs()->pinState(QStringLiteral("big"));
        // The pin state is an optional value. It has to be checked before it is read on the next
        // line.
        QVERIFY(pin);
        QCOMPARE(*pin, PinState::OnlineOnly);
        QVERIFY(folderMenu(page, folder).contains(QStringLiteral("Availability")));
    }

    void removingAFolderKeepsItsFiles()
    {
        Folder *folder = addFolder(QStringLiteral("remove"));
        const QString alias = folder->alias();
        // The path is built while the folder exists, since the folder object cannot be asked after
        // the removal.
        const QString localFile = folder->canonicalLocalPath() + QStringLiteral("keep.txt");
        writeFile(localFile, "mine");
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        page.show();
        select(page, folder);
        QSignalSpy changed(&page, &AccountSettings::folderChanged);

        // Confirms by clicking the button with the matching text, as the default button would
        // cancel.
        answerNextModal([](QWidget *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            QVERIFY(box);
            QCOMPARE(box->windowTitle(), QStringLiteral("Confirm Folder Sync Connection Removal"));
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() == QStringLiteral("Remove Folder Sync Connection"))
                    button->click();
            }
        });
        QMetaObject::invokeMethod(page.folderActions(), "slotRemoveCurrentFolder");
        // Exactly one signal for one removal. The removal may finish after the slot has returned,
        // hence the wait.
        QTRY_COMPARE(changed.count(), 1);
        QVERIFY(!_folderMan->folderByAlias(alias));
        QVERIFY(QFile::exists(localFile));
        // Only the add-folder row is left.
        QCOMPARE(page.model()->rowCount(), 1);
    }

    // The box does not stop the rest of the program, so its folder can vanish before the user
    // answers. Confirming then must neither use the deleted folder nor report a change.
    void removalBoxOutlivesTheFolder()
    {
        Folder *folder = addFolder(QStringLiteral("gone"));
        const QString alias = folder->alias();
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        page.show();
        select(page, folder);
        QSignalSpy changed(&page, &AccountSettings::folderChanged);
        QMetaObject::invokeMethod(page.folderActions(), "slotRemoveCurrentFolder");
        // The slot returns with the box open, and the box is a child of the page. The QPointer
        // tells later when it has been deleted.
        QPointer<QMessageBox> box = page.findChild<QMessageBox *>();
        QVERIFY(box);
        // The folder goes by another way while the question is open.
        _folderMan->removeFolder(folder);
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == QStringLiteral("Remove Folder Sync Connection"))
                button->click();
        }
        // The answer has been handled once the box, closed by it, is gone.
        QTRY_VERIFY(!box);
        // Checked only once the box is gone, as a signal sent while handling the answer would come
        // before that. Zero means the page did not announce a removal it had not made.
        QCOMPARE(changed.count(), 0);
        QVERIFY(!_folderMan->folderByAlias(alias));
    }

    // A local name the server refuses: the folder's row says how many files were kept back and why,
    // in its text and its tool tip, instead of reading as synced.
    void keptBackFileIsCountedOnTheFolderRow()
    {
        Folder *folder = addFolder(QStringLiteral("keptback"));
        // The doubled backslash is C++ escaping: the file is a single one, called second\bad.txt,
        // and not a file in a directory.
        writeFile(folder->canonicalLocalPath() + QStringLiteral("second\\bad.txt"), "refused");
        // A second file with an ordinary name shows that the refusal holds back one file and not
        // the whole run.
        writeFile(folder->canonicalLocalPath() + QStringLiteral("good.txt"), "fine");
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        QVERIFY(runFolderSync(_folderMan->scheduler(), folder));
        QVERIFY(QFile::exists(_dav.dataDir() + QStringLiteral("/good.txt")));
        // The reason is taken from the sync result, so the checks below do not depend on its
        // wording. They demand that the row and the tool tip pass it on unchanged.
        const QString reason = folder->syncResult().errorItems().value(0)->_errorString;
        QVERIFY(!reason.isEmpty());

        const QModelIndex row = page.model()->indexForPath(folder, QString());
        QCOMPARE(row.data(FolderStatusModel::ConflictMessagesRole).toStringList(),
            QStringList{QStringLiteral("second\\bad.txt could not be synced: ") + reason});
        // The first line of the tip sums up with the count, the second names the file and the
        // reason.
        const QStringList tip = row.data(Qt::ToolTipRole).toString().split(QLatin1Char('\n'));
        QCOMPARE(tip.value(0), QStringLiteral("Synced with problems: 1 file was not synced"));
        QCOMPARE(tip.value(1), QStringLiteral("second\\bad.txt: ") + reason);
    }

    // The password was changed on the server while the account synced: the run meets the refusal, the
    // account signs out, and the page says so and offers the way back, which asks for the password
    // and says why.
    void passwordRefusedDuringASyncSignsOutWithTheWayBack()
    {
        // The files written here answer the requests of a connection check: server status,
        // capabilities and the user's data. They are needed at the end, when the account signs in
        // through real checks.
        const QString www = _dav.wwwDir();
        writeFile(www + QStringLiteral("/status.php"),
            "{\"installed\":true,\"maintenance\":false,\"needsDbUpgrade\":false,\"version\":\"28.0.1.0\","
            "\"versionstring\":\"28.0.1\",\"productname\":\"Server\"}");
        writeFile(www + QStringLiteral("/ocs/v1.php/cloud/capabilities"),
            "{\"ocs\":{\"meta\":{\"status\":\"ok\",\"statuscode\":100},\"data\":{\"version\":{\"string\":\"28.0.1\"},"
            "\"capabilities\":{\"core\":{\"pollinterval\":60,\"status\":{\"version\":\"28.0.1.0\"}}}}}}");
        writeFile(www + QStringLiteral("/ocs/v1.php/cloud/user"),
            "{\"ocs\":{\"meta\":{\"statuscode\":100},\"data\":{\"id\":\"u\",\"display-name\":\"U\"}}}");
        giveToServerUser(www);

        // Replaces the state from init before the folder and the page are made, so both belong to
        // the account whose password the server refuses.
        _state = new PinnedAccountState(davAccount(QStringLiteral("changed on the server")));
        // Connected in spite of the wrong password, so it is the sync that first finds out about
        // the refusal.
        _state->set(AccountState::Connected);
        QSignalSpy rejected(_state.data(), &AccountState::credentialsRejected);
        Folder *folder = addFolder(QStringLiteral("refused"));
        writeFile(folder->canonicalLocalPath() + QStringLiteral("new.txt"), "local");
        AccountSettings page(_state.data(), &_accountManager, _folderMan.get());
        auto *label = page.findChild<QLabel *>(QStringLiteral("connectLabel"));
        auto *logIn = page.findChild<QPushButton *>(QStringLiteral("signInButton"));
        QVERIFY(logIn);
        // The page is not shown in this test, so isVisible() would be false in any case.
        // isHidden() tells whether the button itself has been hidden.
        QVERIFY(logIn->isHidden());

        QVERIFY(runFolderSync(_folderMan->scheduler(), folder));
        QCOMPARE(_state->state(), AccountState::SignedOut);
        // The refusal is announced once for the run, so the user is not told of it repeatedly.
        QCOMPARE(rejected.size(), 1);
        QVERIFY2(label->text().contains(QStringLiteral("the server refused the password")), qPrintable(label->text()));
        QVERIFY(!logIn->isHidden());
        const QModelIndex row = page.model()->indexForPath(folder, QString());
        QVERIFY(row.data(FolderStatusModel::SyncModeTextRole).toString().startsWith(QStringLiteral("Signed out")));

        QString asked;
        // Set up before the button is clicked. The prompt may appear only after the server has
        // answered, so up to 20 seconds are allowed for it.
        answerNextModal(
            [this, &asked](QWidget *dialog) {
                auto *input = qobject_cast<QInputDialog *>(dialog);
                QVERIFY(input);
                asked = input->labelText();
                input->setTextValue(_dav.password());
                input->accept();
            },
            20000);
        // From here on the account's state has to be earned: checks run, and only the right
        // password can bring it back to Connected.
        _state->setChecksRun(true);
        logIn->click();
        QTRY_COMPARE_WITH_TIMEOUT(_state->state(), AccountState::Connected, 30000);
        QVERIFY2(asked.contains(QStringLiteral("The server refused the user name or password.")), qPrintable(asked));
        QVERIFY(logIn->isHidden());
        QVERIFY(label->text().startsWith(QStringLiteral("Connected to ")));
        // The mark left by the refusal has to go after a successful login, or the next sign-out
        // would still be blamed on the password.
        QVERIFY(!_state->credentialsWereRejected());
    }

    // Unlike the refusal during a sync, the account is signed out on purpose here, and signing in
    // starts from the page's own toggle slot. The test uses a state of its own and leaves _state
    // alone.
    void signedOutAccountSignsInWithANewPassword()
    {
        // The server changed the password; the account still holds the old one.
        const QString www = _dav.wwwDir();
        writeFile(www + QStringLiteral("/status.php"),
            "{\"installed\":true,\"maintenance\":false,\"needsDbUpgrade\":false,\"version\":\"28.0.1.0\","
            "\"versionstring\":\"28.0.1\",\"productname\":\"Server\"}");
        writeFile(www + QStringLiteral("/ocs/v1.php/cloud/capabilities"),
            "{\"ocs\":{\"meta\":{\"status\":\"ok\",\"statuscode\":100},\"data\":{\"version\":{\"string\":\"28.0.1\"},"
            "\"capabilities\":{\"core\":{\"pollinterval\":60,\"status\":{\"version\":\"28.0.1.0\"}}}}}}");
        writeFile(www + QStringLiteral("/ocs/v1.php/cloud/user"),
            "{\"ocs\":{\"meta\":{\"statuscode\":100},\"data\":{\"id\":\"u\",\"display-name\":\"U\"}}}");
        giveToServerUser(www);

        QExplicitlySharedDataPointer<PinnedAccountState> state(
            new PinnedAccountState(davAccount(QStringLiteral("old"))));
        // Signed out first and only then allowed to run checks, so the page opens on a signed-out
        // account.
        state->signOut();
        state->setChecksRun(true);
        QCOMPARE(state->state(), AccountState::SignedOut);
        AccountSettings page(state.data(), &_accountManager, _folderMan.get());
        QVERIFY(page.findChild<QLabel *>(QStringLiteral("connectLabel"))
                    ->text()
                    .startsWith(QStringLiteral("Signed out from ")));

        answerNextModal(
            [this](QWidget *dialog) {
                auto *input = qobject_cast<QInputDialog *>(dialog);
                QVERIFY(input);
                input->setTextValue(_dav.password());
                input->accept();
            },
            20000);
        // The same slot signs in or out depending on the state; signed out, it leads to the
        // password prompt answered above.
        QMetaObject::invokeMethod(&page, "slotToggleSignInState");
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
        QVERIFY(page.findChild<QLabel *>(QStringLiteral("connectLabel"))
                    ->text()
                    .startsWith(QStringLiteral("Connected to ")));
        // The account must now hold the password that was typed in, not the old one it was created
        // with.
        QCOMPARE(state->account()->credentials()->password(), _dav.password());
    }
};

// Creates the application object and runs the private slots as tests. The .moc file is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestAccountSettings)
#include "tst_accountsettings.moc"
