/*
 * Drives the wizard that adds a sync folder, page by page, against a local WebDAV server with real
 * folders on disk. Each test starts from a fresh server tree, folder manager and connected
 * account, opens the wizard and works its widgets, found by object name, as a user would. Listings
 * arrive asynchronously, so a test has to wait for the tree to fill before it selects anything.
 * The last test goes the whole way from the account page through Finish to a folder that really
 * syncs, once for each virtual file mode.
 */
#include "wizard/folderwizard.h"

#include "accessibletree.h"
#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "davserver.h"
#include "fetchedcredentials.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "modalanswer.h"
#include "pinnedaccountstate.h"
#include "services/accountfactory.h"
#include "settings/accountsettings.h"
#include "settings/foldertreeactions.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"
#include "testenv.h"
#include "vfs.h"
#include "vfspluginloader.h"
#include "wizard/folderwizardremotepath.h"
#include "wizard/folderwizardselectivesync.h"
#include "wizard/selectivesyncwidget.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// The path sits in the user role of column 0 without a leading slash, "Photos/2020", while the
// entry field and the wizard's choice show "/Photos/2020". No current item gives an empty string.
QString selectedPath(QTreeWidget *tree)
{
    return tree->currentItem() ? tree->currentItem()->data(0, Qt::UserRole).toString() : QString();
}

} // namespace

// The server and the account manager live as long as the test object. The folder manager and the
// account state are made anew by init(), so no folder added in one test is seen by the next.
class TestFolderWizard : public QObject {
    Q_OBJECT

private:
    // Created in initTestCase() and not with the object, so that the proxy variables are gone
    // before it exists.
    std::unique_ptr<TestEnv> _env;
    DavServer _dav;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    QExplicitlySharedDataPointer<PinnedAccountState> _state;
    // Stays empty. Used as the plugin directory it makes sure that no virtual file plugin is
    // found, which is the starting point of every test.
    QTemporaryDir _noPlugins;

    void mkdirOnServer(const QString &path)
    {
        QDir().mkpath(_dav.dataDir() + QLatin1Char('/') + path);
        // Comes after mkpath(), so that it acts on a tree which already holds the new folders.
        giveToServerUser(_dav.dataDir());
    }

    /// Goes to the remote page and waits for the listing of the account's root.
    static FolderWizardRemotePath *toRemotePage(FolderWizard &wizard)
    {
        wizard.show();
        wizard.next();
        auto *page = qobject_cast<FolderWizardRemotePath *>(wizard.currentPage());
        // Null when next() did not lead to the remote page, for example because the local page was
        // not complete. Callers check the result before they use it.
        if (!page)
            return nullptr;
        auto *tree = page->findChild<QTreeWidget *>(QStringLiteral("folderTreeWidget"));
        // Waits for children and not just for the root item, so the server must have at least one
        // folder. With an empty root this would run into the 10 second limit and return null.
        if (!QTest::qWaitFor([tree] { return tree->topLevelItem(0) && tree->topLevelItem(0)->childCount() > 0; },
                10000))
            return nullptr;
        return page;
    }

private slots:
    void initTestCase()
    {
        // Proxy settings from the caller's environment could steer the requests for the local
        // server elsewhere. They are removed before the server and the first account are set up.
        for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            qunsetenv(name);
        _env = std::make_unique<TestEnv>();
        QString error;
        QVERIFY2(_dav.start(&error), qPrintable(error));
        SyncEngine::setMinimumFileAgeForUpload(0);
        // The default for all tests. finishAddsTheFolder() points it to the real plugins for some
        // rows, and cleanup() sets it back.
        setVfsPluginDirectory(_noPlugins.path());
    }

    void init()
    {
        // Removes the data folder itself as well; mkdirOnServer() creates it again. The tests
        // count on exactly two folders in the root, with "Docs" as child 0 and "Photos" as child
        // 1.
        QDir(_dav.dataDir()).removeRecursively();
        mkdirOnServer(QStringLiteral("Docs"));
        // Two levels below "Photos", so there are folders which the listing of the root does not
        // contain and which need a listing of their own.
        mkdirOnServer(QStringLiteral("Photos/2020/Jan"));
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        AccountPtr account = AccountFactory::create();
        account->setUrl(_dav.baseUrl());
        account->setDavUser(QStringLiteral("u"));
        account->setCredentials(new FetchedCredentials<>(QStringLiteral("u"), QStringLiteral("p")));
        _state = new PinnedAccountState(account);
        // The state is set by hand, so a test need not wait for a connection check.
        _state->set(AccountState::Connected);
    }

    void cleanup()
    {
        // Done here and not at the end of the test, because a failed check leaves the test
        // function early and the next row would inherit the plugins and the placeholder setting.
        setVfsPluginDirectory(_noPlugins.path());
        resetPlaceholderVfsEnabled();
        // The manager goes before the state, because its folders were added with that state.
        _folderMan.reset();
        _state.reset();
    }

    void cleanupTestCase() { _env.reset(); }

    void joinWarnings()
    {
        FormatWarningsWizardPage page;
        // No warning gives an empty string and a single one is returned as it is. The list markup
        // starts with the second warning.
        QCOMPARE(page.joinWarnings({}), QString());
        QCOMPARE(page.joinWarnings({QStringLiteral("a")}), QStringLiteral("a"));
        QCOMPARE(page.joinWarnings({QStringLiteral("a"), QStringLiteral("b")}),
            QStringLiteral("<ul><li>a</li><li>b</li></ul>"));
    }

    void localPageRefusesAnEmptyPath()
    {
        FolderWizard wizard(_state->account(), _folderMan.get());
        wizard.show();
        auto *edit = wizard.currentPage()->findChild<QLineEdit *>(QStringLiteral("localFolderLineEdit"));
        // The page starts with a suggestion below the home folder and is complete. So it is the
        // clearing, and nothing else, that makes it incomplete further down.
        QVERIFY(edit->text().startsWith(QDir::homePath()));
        QVERIFY(wizard.currentPage()->isComplete());
        edit->clear();
        QVERIFY(!wizard.currentPage()->isComplete());
        auto *warning = wizard.currentPage()->findChild<QLabel *>(QStringLiteral("warnLabel"));
        // isVisible() is true only when the parents are visible too, so this check needs the
        // wizard to have been shown.
        QVERIFY(warning->isVisible());
        QCOMPARE(warning->text(),
            QStringLiteral("Please choose a different location. The selected folder isn't valid."));
        QCOMPARE(wizard.windowTitle(), QStringLiteral("Add Folder Sync Connection"));
        QCOMPARE(wizard.buttonText(QWizard::FinishButton), QStringLiteral("Add Sync Connection"));
    }

    void typedPathIsListedAndSelected()
    {
        FolderWizard wizard(_state->account(), _folderMan.get());
        FolderWizardRemotePath *page = toRemotePage(wizard);
        QVERIFY(page);
        auto *tree = page->findChild<QTreeWidget *>(QStringLiteral("folderTreeWidget"));
        auto *entry = page->findChild<QLineEdit *>(QStringLiteral("folderEntry"));
        QTreeWidgetItem *root = tree->topLevelItem(0);
        QCOMPARE(root->childCount(), 2);
        QCOMPARE(root->child(0)->text(0), QStringLiteral("Docs"));
        QCOMPARE(root->child(1)->text(0), QStringLiteral("Photos"));
        QVERIFY(root->isExpanded());

        // A loaded folder is selected at once.
        QTest::keyClicks(entry, QStringLiteral("Photos"));
        // Checked without waiting, because the root's listing already holds this folder. Selecting
        // it also rewrites the field with a leading slash: "Photos" becomes "/Photos".
        QCOMPARE(selectedPath(tree), QStringLiteral("Photos"));
        QCOMPARE(entry->text(), QStringLiteral("/Photos"));

        // One not loaded yet clears the selection until its listing has come.
        entry->clear();
        // Keys arrive one at a time, so the field passes through "Photos", a loaded folder, on its
        // way. The full path must end up with no current item all the same, until the listing of
        // "Photos" is in.
        QTest::keyClicks(entry, QStringLiteral("Photos/2020"));
        QVERIFY(!tree->currentItem());
        // Without a selection the page must not let the wizard go on, or it would finish with a
        // path that nobody has confirmed on the server.
        QVERIFY(!page->isComplete());
        QTRY_COMPARE_WITH_TIMEOUT(selectedPath(tree), QStringLiteral("Photos/2020"), 10000);
        QCOMPARE(entry->text(), QStringLiteral("/Photos/2020"));
        QVERIFY(page->isComplete());
        QCOMPARE(wizard.choice().targetPath, QStringLiteral("/Photos/2020"));

        // A path the server does not have: 404 is silent and nothing gets selected.
        entry->clear();
        bool answered = false;
        // The page has handled a reply by the time the manager reports it.
        connect(_state->account()->networkAccessManager(), &QNetworkAccessManager::finished, page,
            [&answered](QNetworkReply *reply) {
                // Once true it stays true. Other requests may be answered after the awaited one,
                // and their replies must not reset the flag.
                answered = answered
                    || (reply->url().path().contains(QStringLiteral("/Nowhere"))
                        && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 404);
            });
        QTest::keyClicks(entry, QStringLiteral("Nowhere"));
        // The wait is what gives the next check its meaning: the selection is empty while the
        // request is still under way, so only after the 404 does it show that nothing was
        // selected.
        QTRY_VERIFY_WITH_TIMEOUT(answered, 10000);
        QVERIFY(!tree->currentItem());
        QVERIFY(page->findChild<QFrame *>(QStringLiteral("warnFrame"))->isHidden());
    }

    // Each page as a screen reader walks it: every control named, the remote path field by the text above
    // the folder tree.
    void pageTreesAreNamed()
    {
        FolderWizard wizard(_state->account(), _folderMan.get());
        wizard.show();
        // The accessible tree is examined on a window that is really on the screen, so its widgets
        // have their final visibility.
        QVERIFY(QTest::qWaitForWindowExposed(&wizard));
        KIV_VERIFY_ACCESSIBLE(&wizard);
        FolderWizardRemotePath *page = toRemotePage(wizard);
        QVERIFY(page);
        // On failure the described tree is printed, which shows the name the field has instead.
        QVERIFY2(findAccessible(&wizard, QAccessible::EditableText,
                     QStringLiteral("Select a remote destination folder")),
            qPrintable(describeAccessible(&wizard)));
        KIV_VERIFY_ACCESSIBLE(&wizard);

        auto *tree = page->findChild<QTreeWidget *>(QStringLiteral("folderTreeWidget"));
        tree->setCurrentItem(tree->topLevelItem(0)->child(1));
        QCOMPARE(selectedPath(tree), QStringLiteral("Photos"));
        wizard.next();
        // Makes sure that the next check walks a third page and not the remote page once more.
        QVERIFY(wizard.currentPage() != page);
        KIV_VERIFY_ACCESSIBLE(&wizard);
    }

    void createdFolderIsSentAndSelected()
    {
        FolderWizard wizard(_state->account(), _folderMan.get());
        FolderWizardRemotePath *page = toRemotePage(wizard);
        QVERIFY(page);
        auto *tree = page->findChild<QTreeWidget *>(QStringLiteral("folderTreeWidget"));
        // The new folder is created below the current item, here the root.
        tree->setCurrentItem(tree->topLevelItem(0));
        // The slot is called by its name, so renaming it or changing its parameter still compiles.
        // The call would then fail at run time and the wait below would time out.
        QMetaObject::invokeMethod(page, "slotCreateRemoteFolder", Q_ARG(QString, QStringLiteral("New")));
        // Looks at the server's disk first, which proves that the request was carried out. The
        // selection follows later, when the tree has listed the new folder.
        QTRY_VERIFY_WITH_TIMEOUT(QDir(_dav.dataDir() + QStringLiteral("/New")).exists(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(selectedPath(tree), QStringLiteral("New"), 10000);
        QVERIFY(page->findChild<QLabel *>(QStringLiteral("warnLabel"))
                    ->text()
                    .startsWith(QStringLiteral("Folder was successfully created on ")));

        // Below a selected folder.
        // The root's listing may still be refreshed after the new folder is selected.
        const auto photos = [tree] {
            return tree->findItems(QStringLiteral("Photos"), Qt::MatchExactly | Qt::MatchRecursive);
        };
        // The item is looked up afresh on each try and no pointer is kept from before, because a
        // refreshed listing may replace the items.
        QTRY_VERIFY_WITH_TIMEOUT(!photos().isEmpty(), 10000);
        tree->setCurrentItem(photos().constFirst());
        QCOMPARE(selectedPath(tree), QStringLiteral("Photos"));
        // The same name as before, now below "Photos". Only the full path "Photos/New" tells the
        // two folders apart.
        QMetaObject::invokeMethod(page, "slotCreateRemoteFolder", Q_ARG(QString, QStringLiteral("New")));
        QTRY_VERIFY_WITH_TIMEOUT(QDir(_dav.dataDir() + QStringLiteral("/Photos/New")).exists(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(selectedPath(tree), QStringLiteral("Photos/New"), 10000);
    }

    void overlapsWithSyncedFolders_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("info");
        // The warning names the folder that is already synced, not the chosen one: choosing "/"
        // also yields "/Photos/". The text ends before the local path, which differs from run to
        // run.
        const QString synced = QStringLiteral(
            "Please choose a different location. /Photos/ is already being synced to ");
        QTest::newRow("the synced folder itself") << QStringLiteral("Photos") << synced << QString();
        QTest::newRow("the root that holds the synced folder") << QStringLiteral("/") << synced << QString();
        QTest::newRow("a folder inside the synced folder") << QStringLiteral(
            "Photos/2020") << QString() << QStringLiteral("You are already syncing the subfolder /Photos/2020 at ");
    }

    void overlapsWithSyncedFolders()
    {
        QFETCH(QString, typed);
        QFETCH(QString, warning);
        QFETCH(QString, info);
        FolderDefinition definition;
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("photos")));
        definition.targetPath = QStringLiteral("/Photos");
        // Must happen before the wizard is opened and a folder chosen, as this is the connection
        // the choice collides with.
        QVERIFY(_folderMan->addFolder(_state.data(), definition));

        FolderWizard wizard(_state->account(), _folderMan.get());
        FolderWizardRemotePath *page = toRemotePage(wizard);
        QVERIFY(page);
        auto *tree = page->findChild<QTreeWidget *>(QStringLiteral("folderTreeWidget"));
        auto *entry = page->findChild<QLineEdit *>(QStringLiteral("folderEntry"));
        auto *warnFrame = page->findChild<QFrame *>(QStringLiteral("warnFrame"));
        auto *warnLabel = page->findChild<QLabel *>(QStringLiteral("warnLabel"));
        auto *infoLabel = page->findChild<QLabel *>(QStringLiteral("infoLabel"));

        // Chosen as a user does: typed, selected once its listing is in.
        QTest::keyClicks(entry, typed);
        QTRY_VERIFY_WITH_TIMEOUT(tree->currentItem(), 10000);
        // The choice carries exactly one leading slash: "Photos" becomes "/Photos", while "/"
        // stays "/".
        QCOMPARE(wizard.choice().targetPath, typed.startsWith(QLatin1Char('/')) ? typed : QLatin1Char('/') + typed);
        QVERIFY(!page->isComplete());
        QVERIFY(!wizard.button(QWizard::NextButton)->isEnabled());
        // A click on a disabled button does nothing, so the wizard has to stay on this page.
        wizard.button(QWizard::NextButton)->click();
        QCOMPARE(wizard.currentPage(), page);
        // Each row fills either the warning or the info column. The empty one decides which label
        // is expected to speak.
        QLabel *shown = warning.isEmpty() ? infoLabel : warnLabel;
        QVERIFY(shown->isVisible());
        QVERIFY2(shown->text().startsWith(warning.isEmpty() ? info : warning), qPrintable(shown->text()));

        // A folder that overlaps nothing: the message goes and the wizard goes on.
        tree->setCurrentItem(tree->topLevelItem(0)->child(0));
        QCOMPARE(selectedPath(tree), QStringLiteral("Docs"));
        // The block must be lifted by the new selection alone, without leaving the page.
        QVERIFY(page->isComplete());
        QVERIFY(warnFrame->isHidden());
        QVERIFY(wizard.button(QWizard::NextButton)->isEnabled());
        wizard.button(QWizard::NextButton)->click();
        QVERIFY(qobject_cast<FolderWizardSelectiveSync *>(wizard.currentPage()));
    }

    void finishAddsTheFolder_data()
    {
        // The number is cast to Vfs::Mode below. It also forms part of the local folder's name.
        QTest::addColumn<int>("mode");
        QTest::newRow("no virtual files") << 0;
        QTest::newRow("suffix, confirmed") << 1;
        QTest::newRow("placeholders") << 2;
    }

    void finishAddsTheFolder()
    {
        QFETCH(int, mode);
        // Row 0 keeps the empty plugin directory from init(). Placeholders are enabled for row 2
        // only, so row 1 has to fall back to the suffix mode. The comparison stops the test here
        // if a plugin was not built.
        if (mode > 0) {
            setVfsPluginDirectory(QStringLiteral(VFS_PLUGIN_DIR));
            setPlaceholderVfsEnabled(mode == 2);
            QCOMPARE(bestAvailableVfsMode(), Vfs::Mode(mode));
        }
        QFile file(_dav.dataDir() + QStringLiteral("/Docs/readme.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("hello");
        file.close();
        // Needed again after init(), because the file did not exist then.
        giveToServerUser(_dav.dataDir());

        AccountSettings accountPage(_state.data(), &_accountManager, _folderMan.get());
        accountPage.show();
        QMetaObject::invokeMethod(accountPage.folderActions(), "slotAddFolder");
        auto *wizard = accountPage.findChild<FolderWizard *>();
        QVERIFY(wizard);
        // The wizard deletes itself once closed, so the pointer must not be used after the click
        // on Finish.
        QVERIFY(wizard->testAttribute(Qt::WA_DeleteOnClose));
        // Syncing is paused while the wizard is open and must be running again after Finish.
        QVERIFY(!_folderMan->scheduler().isSyncEnabled());
        // The environment lives on across the rows, so each mode gets a folder of its own:
        // "added0", "added1", "added2".
        const QString localPath = _env->root() + QStringLiteral("/added") + QString::number(mode);
        wizard->currentPage()->findChild<QLineEdit *>(QStringLiteral("localFolderLineEdit"))->setText(localPath);
        wizard->next();
        auto *remote = qobject_cast<FolderWizardRemotePath *>(wizard->currentPage());
        QVERIFY(remote);
        auto *tree = remote->findChild<QTreeWidget *>(QStringLiteral("folderTreeWidget"));
        QTRY_VERIFY_WITH_TIMEOUT(tree->topLevelItem(0) && tree->topLevelItem(0)->childCount() == 2, 10000);
        // Choosing the root makes "/" the remote path and leaves both folders for the selective
        // sync page.
        tree->setCurrentItem(tree->topLevelItem(0));
        wizard->next();
        auto *selective = qobject_cast<FolderWizardSelectiveSync *>(wizard->currentPage());
        QVERIFY(selective);
        QCheckBox *box = selective->virtualFilesCheckBox();
        // The box exists only when a virtual file mode is available.
        QCOMPARE(box != nullptr, mode != 0);
        if (mode == 1) {
            QVERIFY(box->text().endsWith(QStringLiteral("(experimental)")));
            QVERIFY(!box->isChecked());
            // Registered before the click, because the click may open the question and block until
            // it is answered. The button is found by its text, as it is no standard button.
            answerNextModal([](QWidget *dialog) {
                auto *question = qobject_cast<QMessageBox *>(dialog);
                QVERIFY(question);
                for (QAbstractButton *button : question->buttons()) {
                    if (button->text() == QStringLiteral("Enable experimental placeholder mode"))
                        button->click();
                }
            });
            box->click();
            // The question is answered before the wizard goes on.
            QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget() || QApplication::activeModalWidget() == wizard,
                10000);
            QVERIFY(box->isChecked());
        } else if (mode == 2) {
            // With placeholders the box starts checked and the folder tree is disabled, so nothing
            // can be left out and the black list stays empty.
            QVERIFY(box->isChecked());
            QVERIFY(!selective->selectiveSyncWidget()->isEnabled());
        }
        if (mode == 0) {
            // Leave "Photos" out of the sync.
            auto *syncTree = selective->selectiveSyncWidget()->findChild<QTreeWidget *>();
            // This tree loads its own listing. Child 1, "Photos", can be unchecked only after that
            // has arrived.
            QTRY_VERIFY_WITH_TIMEOUT(syncTree->topLevelItem(0) && syncTree->topLevelItem(0)->childCount() == 2, 10000);
            syncTree->topLevelItem(0)->child(1)->setCheckState(0, Qt::Unchecked);
        }

        // Set up before the click, so the signal is counted even if it comes during the click.
        QSignalSpy changed(&accountPage, &AccountSettings::folderChanged);
        wizard->button(QWizard::FinishButton)->click();
        QTRY_COMPARE(changed.count(), 1);
        QVERIFY(_folderMan->scheduler().isSyncEnabled());
        QCOMPARE(_folderMan->folderMap().size(), 1);
        Folder *folder = _folderMan->folderMap().first();
        QCOMPARE(folder->cleanLocalPath(), localPath);
        QCOMPARE(folder->remotePath(), QStringLiteral("/"));
        QCOMPARE(folder->definition().virtualFilesMode, Vfs::Mode(mode));
        bool ok = false;
        // The white list holds the root in every mode. Only mode 0 has a black list entry, written
        // with a slash at its end: "Photos/".
        QCOMPARE(folder->journal()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok),
            QStringList{QStringLiteral("/")});
        const QStringList blackList = folder->journal()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
            &ok);
        QCOMPARE(blackList, mode == 0 ? QStringList{QStringLiteral("Photos/")} : QStringList());

        if (mode == 0) {
            // The new folder syncs: the file arrives, the left-out folder does not.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(localPath + QStringLiteral("/Docs/readme.txt")), 30000);
            QVERIFY(!QDir(localPath + QStringLiteral("/Photos")).exists());
        }
    }
};

QTEST_MAIN(TestFolderWizard)
#include "tst_folderwizard.moc"
