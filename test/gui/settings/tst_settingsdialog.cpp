/*
 * Drives the settings window and checks that its toolbar, pages and accessible buttons, and the
 * tray's user model, follow an account manager. That manager is one object for the whole run,
 * while the environment, fake server, folder manager and tray controller are rebuilt around each
 * test. Tests add accounts, usually build a dialog over the same manager, then act from one side
 * and look at the other. QTRY checks poll with the event loop running; a plain check straight
 * after a call demands that the effect is there when the call returns.
 */
#include "settings/settingsdialog.h"

#include "accessibletree.h"
#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "fakeserver.h"
#include "fenwoldgui.h"
#include "folders/folderman.h"
#include "settings/accountsettings.h"
#include "settings/generalsettings.h"
#include "testenv.h"
#include "tray/usermodel.h"
#include "trayaccountfixture.h"
#include "widgets/guiutility.h"
#include "wizard/folderwizard.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QScopeGuard>
#include <QTabWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

using namespace Kiv;
using namespace Kiv::Test;

class TestSettingsDialog : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    // Held by value, so it outlives each test, unlike the members around it; cleanup() has to
    // empty it or accounts would leak into the next test's toolbar.
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    std::unique_ptr<fenWoldGui> _gui;

    // Adds an account without waiting for any connection, so callers can't rely on its state being
    // Connected. The user name doubles as DAV user and display name, which is how tests find
    // "anna" or "bert" in the toolbar labels.
    AccountState *addAccount(const QString &user, const QUrl &url)
    {
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(url);
        account->setCredentials(new HttpCredentials(user, QStringLiteral("p")));
        account->setDavUser(user);
        account->setDavDisplayName(user);
        return _accountManager.addAccount(account);
    }

    // Lists the toolbar from left to right. A spacer is told from a page entry by being a
    // QWidgetAction without text; the type alone won't do, because a page entry may be a widget
    // action too, and then its text is kept.
    static QStringList toolbarTexts(SettingsDialog &dialog)
    {
        QStringList texts;
        for (QAction *action : dialog.toolBar()->actions())
            texts.append(qobject_cast<QWidgetAction *>(action) && action->text().isEmpty() ? QStringLiteral("<spacer>")
                                                                                           : action->text());
        return texts;
    }

private slots:
    void init()
    {
        _env = std::make_unique<TestEnv>();
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        // The controller below receives the raw folder manager pointer, so the folder manager has
        // to exist first and go last.
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        _gui = std::make_unique<fenWoldGui>(&_accountManager, _folderMan.get(), nullptr);
    }

    void cleanup()
    {
        // Accounts go while the controller and folder manager still exist, so these see the
        // removals. The resets below then run in the reverse order of init().
        for (const AccountStatePtr &state : _accountManager.accounts())
            _accountManager.deleteAccount(state.data());
        _gui.reset();
        _folderMan.reset();
        _server.reset();
        _env.reset();
    }

    void withoutAccountsShowsGeneral()
    {
        SettingsDialog dialog(&_accountManager, _folderMan.get());
        QCOMPARE(toolbarTexts(dialog), (QStringList{QStringLiteral("<spacer>"), QStringLiteral("General")}));
        // Polled, so a page that is set after the constructor returns is accepted as well.
        QTRY_VERIFY(qobject_cast<GeneralSettings *>(dialog.currentPage()));
        QCOMPARE(dialog.objectName(), QStringLiteral("Settings"));
        QVERIFY(dialog.windowTitle().endsWith(QStringLiteral(" Settings")));
    }

    void accountsFollowTheManager()
    {
        QUrl url = _server->url();
        AccountState *a = addAccount(QStringLiteral("anna"), url);
        // Changes the local copy of the URL, not the server's. The two accounts then share a host
        // and differ in user and port.
        url.setPort(8443);
        AccountState *b = addAccount(QStringLiteral("bert"), url);

        SettingsDialog dialog(&_accountManager, _folderMan.get());
        dialog.show();
        // Newest account leftmost, then the spacer and General; the window opens on the leftmost page.
        const QStringList texts = toolbarTexts(dialog);
        // Two accounts, the spacer and General make four entries.
        QCOMPARE(texts.size(), 4);
        QVERIFY(texts.at(0).contains(QStringLiteral("bert")));
        QVERIFY(texts.at(1).contains(QStringLiteral("anna")));
        QCOMPARE(texts.mid(2), (QStringList{QStringLiteral("<spacer>"), QStringLiteral("General")}));
        QTRY_VERIFY(qobject_cast<AccountSettings *>(dialog.currentPage()));
        // The static_cast relies on the check above, which leaves the test if the page has another
        // type.
        QCOMPARE(static_cast<AccountSettings *>(dialog.currentPage())->accountState(), b);
        QVERIFY(dialog.toolBar()->actions().at(0)->isChecked());

        // The second line names the host, with a port other than 80 and 443.
        const QString bLabel = dialog.toolBar()->actions().at(0)->iconText();
        // section() from index 1 drops the first line of the label: "bert\nhost:8443" leaves
        // "host:8443".
        QVERIFY2(bLabel.section(QLatin1Char('\n'), 1).endsWith(QStringLiteral(":8443")), qPrintable(bLabel));
        const QString aLabel = dialog.toolBar()->actions().at(1)->iconText();
        QVERIFY(aLabel.section(QLatin1Char('\n'), 1)
                    .endsWith(QStringLiteral(":") + QString::number(_server->url().port())));
        auto *button = dialog.findChild<QToolButton *>(QStringLiteral("settingsdialog_toolbutton_General"));
        QVERIFY(button);

        // Removing the shown account goes to the new leftmost one; removing the last hides the window.
        _accountManager.deleteAccount(b);
        // Deleting b must bring up a's page, not General, as long as an account remains.
        QTRY_COMPARE(static_cast<AccountSettings *>(dialog.currentPage())->accountState(), a);
        // One account, the spacer and General are left.
        QCOMPARE(toolbarTexts(dialog).size(), 3);
        QVERIFY(dialog.isVisible());
        _accountManager.deleteAccount(a);
        // Not polled: the window has to be hidden by the time deleteAccount() returns.
        QVERIFY(!dialog.isVisible());
        QCOMPARE(toolbarTexts(dialog), (QStringList{QStringLiteral("<spacer>"), QStringLiteral("General")}));
    }

    void pageButtonsSwitchThroughAccessibility()
    {
        // With a single account, its toolbar action is at index 0, which the checks below count
        // on.
        addAccount(QStringLiteral("anna"), _server->url());
        SettingsDialog dialog(&_accountManager, _folderMan.get());
        dialog.show();
        QTRY_VERIFY(qobject_cast<AccountSettings *>(dialog.currentPage()));
        auto *general = dialog.findChild<QToolButton *>(QStringLiteral("settingsdialog_toolbutton_General"));
        QVERIFY(general);

        // As an assistive tool presses a page button: through its "Toggle" action, no mouse.
        QAccessibleInterface *button = QAccessible::queryAccessibleInterface(general);
        // Either pointer may be null, so both are tested before the action interface is used.
        QVERIFY(button && button->actionInterface());
        QVERIFY(button->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        button->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        QTRY_VERIFY(qobject_cast<GeneralSettings *>(dialog.currentPage()));
        QVERIFY(general->isChecked());
        // The page buttons exclude each other: checking General must uncheck the account's button,
        // or two pages would look selected.
        QVERIFY(!dialog.toolBar()->actions().at(0)->isChecked());

        // And back to the account page the same way.
        auto *account = qobject_cast<QToolButton *>(
            dialog.toolBar()->widgetForAction(dialog.toolBar()->actions().at(0)));
        // Null if the toolbar has no widget for the action or the widget isn't a QToolButton.
        QVERIFY(account);
        QAccessible::queryAccessibleInterface(account)->actionInterface()->doAction(
            QAccessibleActionInterface::toggleAction());
        QTRY_VERIFY(qobject_cast<AccountSettings *>(dialog.currentPage()));
        QVERIFY(!general->isChecked());
    }

    // A screen reader meets "Add Folder Sync Connection" in the folder list as a button and presses it
    // through its action, which opens the add-folder wizard; while signed out it is a button that cannot
    // be pressed.
    void addFolderButtonPressedThroughAccessibility()
    {
        // The replies are in place before the account is added, so a connection check finds them
        // however early it starts.
        routeConnectionCheck(*_server, {}, "28.0.1");
        AccountState *state = _accountManager.addAccount(
            makeAccount(_server->url(), QStringLiteral("user"), QStringLiteral("secret")));
        // The button can be pressed only while the account is signed in, so the dialog is built
        // after Connected is reached. The limit is 10 seconds, above Qt's default of 5.
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 10000);
        SettingsDialog dialog(&_accountManager, _folderMan.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTRY_VERIFY(qobject_cast<AccountSettings *>(dialog.currentPage()));

        const QString name = QStringLiteral("Add Folder Sync Connection");
        QAccessibleInterface *button = findAccessible(&dialog, QAccessible::Button, name);
        QVERIFY2(button, qPrintable(describeAccessible(&dialog)));
        QVERIFY(button->actionInterface());
        // Compares the whole list, so an enabled button must offer the press action and no other.
        QCOMPARE(button->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
        button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        // Becomes null when the wizard is destroyed, which lets the test below wait for its
        // deletion and not merely for its closing.
        QPointer<FolderWizard> wizard;
        // The assignment sits inside the polled expression so that each try asks for the modal
        // widget afresh. Reaching this line also shows that the press returned while the wizard
        // was open; a blocking exec() would hold the test up here.
        QTRY_VERIFY((wizard = qobject_cast<FolderWizard *>(QApplication::activeModalWidget())));
        QCOMPARE(wizard->windowTitle(), name);
        wizard->reject();
        QTRY_VERIFY(!wizard);

        state->signOut();
        // Looked up again instead of reusing the earlier pointer, since signing out may change
        // what the list exposes.
        button = findAccessible(&dialog, QAccessible::Button, name);
        QVERIFY2(button, qPrintable(describeAccessible(&dialog)));
        QVERIFY(button->state().disabled);
        QVERIFY(button->actionInterface()->actionNames().isEmpty());
        // The wizard would open at once, as it does for an enabled button.
        button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(!QApplication::activeModalWidget());
    }

    // The window as a screen reader walks it: the account page on both its tabs, then the general page.
    void windowTreeIsNamed()
    {
        routeConnectionCheck(*_server, {}, "28.0.1");
        AccountState *state = _accountManager.addAccount(
            makeAccount(_server->url(), QStringLiteral("user"), QStringLiteral("secret")));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 10000);
        SettingsDialog dialog(&_accountManager, _folderMan.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTRY_VERIFY(qobject_cast<AccountSettings *>(dialog.currentPage()));
        KIV_VERIFY_ACCESSIBLE(&dialog);
        auto *tabs = dialog.currentPage()->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
        QVERIFY(tabs);
        // The check above saw the tab the page opened with; this one brings up the second tab for
        // another pass.
        tabs->setCurrentIndex(1);
        KIV_VERIFY_ACCESSIBLE(&dialog);

        dialog.findChild<QToolButton *>(QStringLiteral("settingsdialog_toolbutton_General"))->click();
        QTRY_VERIFY(qobject_cast<GeneralSettings *>(dialog.currentPage()));
        KIV_VERIFY_ACCESSIBLE(&dialog);
    }

    void openedByTheTrayController()
    {
        addAccount(QStringLiteral("anna"), _server->url());
        _gui->slotOpenSettingsDialog();
        QPointer<SettingsDialog> dialog = _gui->settingsDialog();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        // This attribute is what makes close() below destroy the dialog and not just hide it.
        QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        // A second request must return to the open window, not create another one.
        _gui->slotOpenSettingsDialog();
        QCOMPARE(_gui->settingsDialog(), dialog.data());
        dialog->close();
        // Qt defers the deletion to the event loop, hence the polling. Afterwards the controller
        // must report no dialog, not a stale pointer, so that a later request can build a new one.
        QTRY_VERIFY(!dialog);
        QVERIFY(!_gui->settingsDialog());
    }

    void issuesListChoosesTheAccountsTrayUser()
    {
        AccountState *a = addAccount(QStringLiteral("anna"), _server->url());
        AccountState *b = addAccount(QStringLiteral("bert"), _server->url());
        UserModel *users = UserModel::instance();
        const int rowA = users->rowForAccountState(AccountStatePtr(a));
        const int rowB = users->rowForAccountState(AccountStatePtr(b));
        // A row of -1 means unknown to the model, and equal rows would make the checks below pass
        // without proving a switch.
        QVERIFY(rowA >= 0 && rowB >= 0 && rowA != rowB);

        SettingsDialog dialog(&_accountManager, _folderMan.get());
        dialog.showIssuesList(a);
        // The dialog turns the account state into a row of the user model, and that row serves as
        // the current user id.
        QCOMPARE(users->currentUserId(), rowA);
        dialog.showIssuesList(b);
        QCOMPARE(users->currentUserId(), rowB);

        // An account the tray does not know passes row -1 on.
        AccountPtr stranger = AccountManager::createAccount();
        stranger->setUrl(_server->url());
        // This state is never added to the manager, so the model has no row for it. The smart
        // pointer owns it for the rest of the test.
        AccountStatePtr strangerState(new AccountState(stranger));
        dialog.showIssuesList(strangerState.data());
        QCOMPARE(users->currentUserId(), -1);
    }

    void removedAccountsLeaveTheTrayUsers()
    {
        AccountState *a = addAccount(QStringLiteral("anna"), _server->url());
        AccountState *b = addAccount(QStringLiteral("bert"), _server->url());
        AccountState *c = addAccount(QStringLiteral("cora"), _server->url());
        UserModel *users = UserModel::instance();
        // Counts are compared with this starting value rather than with fixed numbers, because the
        // model is a shared instance.
        const int before = users->numUsers();
        // Makes cora current so that removing an account in a lower row would shift her.
        users->setCurrentUserId(users->rowForAccountState(AccountStatePtr(c)));

        // Removed by another part of the program: the user goes, the current user stays the same.
        const AccountStatePtr keepA(a);
        _accountManager.deleteAccount(a);
        // keepA holds the state alive after its removal, so the pointer can still be used for the
        // lookup.
        QCOMPARE(users->rowForAccountState(keepA), -1);
        QCOMPARE(users->numUsers(), before - 1);
        // The current id is a row and has to move with its user: if anna, bert and cora sit in
        // rows 0, 1 and 2 with 2 current, removing anna must leave 1 current.
        QCOMPARE(users->currentUserId(), users->rowForAccountState(AccountStatePtr(c)));

        // Removed from the tray window: one row goes, not two.
        const AccountStatePtr keepB(b);
        users->removeAccount(users->rowForAccountState(keepB));
        QMessageBox *box = nullptr;
        // removeAccount() asks first. It must return with the box still open, or the test could
        // not go on to answer it.
        QTRY_VERIFY((box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())));
        const auto buttons = box->buttons();
        const auto remove = std::find_if(buttons.cbegin(), buttons.cend(),
            [](const QAbstractButton *button) { return button->text() == QStringLiteral("Remove connection"); });
        // Guards the dereference below, as find_if gives the end iterator when no button has that
        // text.
        QVERIFY(remove != buttons.cend());
        (*remove)->click();
        QCOMPARE(users->rowForAccountState(keepB), -1);
        // Two fewer than at the start: anna and bert. The removal reaches the model from the tray
        // request and from the manager, and must take one row in total.
        QCOMPARE(users->numUsers(), before - 2);
        QVERIFY(users->rowForAccountState(AccountStatePtr(c)) >= 0);
        QVERIFY(!_accountManager.accounts().contains(keepB));
    }

    void accountRemovalDefaultsToCancel()
    {
        AccountState *a = addAccount(QStringLiteral("anna"), _server->url());
        const AccountStatePtr keep(a);
        UserModel *users = UserModel::instance();
        users->removeAccount(users->rowForAccountState(keep));
        QTRY_VERIFY(qobject_cast<QMessageBox *>(QApplication::activeModalWidget()));
        // A QPointer, because the box may be destroyed once it is answered.
        QPointer<QMessageBox> box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QCOMPARE(box->windowTitle(), QStringLiteral("Confirm Account Removal"));
        QVERIFY(box->defaultButton());
        QCOMPARE(box->defaultButton()->text(), QStringLiteral("Cancel"));
        // Enter answers with the default button.
        QTest::keyClick(box.data(), Qt::Key_Return);
        // Read before the event loop is polled again, while the box still exists to tell which
        // button was taken.
        QVERIFY(box && box->clickedButton());
        QCOMPARE(box->clickedButton()->text(), QStringLiteral("Cancel"));
        QTRY_VERIFY(!QApplication::activeModalWidget());
        // Cancelling must leave the account in the manager as well as in the tray's model.
        QVERIFY(_accountManager.accounts().contains(keep));
        QVERIFY(users->rowForAccountState(keep) >= 0);
    }

    void raiseLeavesChildrenAndNullAlone()
    {
        // Must return without touching the pointer; a crash here fails the test.
        Utility::raiseToForeground(nullptr);
        QWidget parent;
        auto *child = new QWidget(&parent);
        child->hide();
        // A child widget isn't a window of its own, so the call must not show one that was hidden
        // on purpose.
        Utility::raiseToForeground(child);
        QVERIFY(child->isHidden());
        QWidget topLevel;
        topLevel.showMinimized();
        // A minimized window has to be restored, since being raised alone would leave it out of
        // sight.
        Utility::raiseToForeground(&topLevel);
        QVERIFY(topLevel.isVisible());
        QVERIFY(!topLevel.isMinimized());
    }
};

// Supplies main() with a QApplication. The moc include after it is needed because the Q_OBJECT
// class is defined in a .cpp file.
QTEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
