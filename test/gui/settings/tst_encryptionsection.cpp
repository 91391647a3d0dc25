// The end-to-end encryption section of the account page against the encryption test server:
// the message bar and its actions, the mnemonic, the "Encrypt" entry, and a round trip between
// two devices driven through their pages.

#include "settings/accountsettings.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "creds/encryptionprompts.h"
#include "creds/httpcredentialsgui.h"
#include "encryption/clientsideencryption.h"
#include "encryption/e2eecertificates.h"
#include "encryptionpagefixture.h"
#include "fakee2eeserver.h"
#include "folderrun.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "services/accountfactory.h"
#include "settings/accountencryptionsection.h"
#include "settings/folderstatusdelegate.h"
#include "settings/folderstatusmodel.h"
#include "settings/folderstatusview.h"
#include "settings/foldertreeactions.h"
#include "settings/messagebar.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"
#include "testenv.h"
#include "testfiles.h"
#include "utility.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

/// Visible files below a folder (no dot entries, no hidden files), with their contents.
QMap<QString, QByteArray> visibleFiles(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        files.insert(path.mid(root.size()), file.readAll());
    }
    return files;
}

/// The open top-level window of that kind (the section's boxes have no parent).
template <typename T>
T *openWindow(const std::function<bool(T *)> &match = {})
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *window = qobject_cast<T *>(widget);
        if (window && window->isVisible() && (!match || match(window)))
            return window;
    }
    return nullptr;
}

QMessageBox *openBox(const QString &textPart)
{
    return openWindow<QMessageBox>(
        [&](QMessageBox *box) { return box->text().contains(textPart) || box->informativeText().contains(textPart); });
}

void clickButton(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *button : box->buttons()) {
        if (button->text() == text) {
            button->click();
            return;
        }
    }
    QFAIL(qPrintable(QStringLiteral("no button ") + text));
}

void closeAllWindows()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QDialog *>(widget) && widget->isVisible())
            widget->close();
    }
}

} // namespace

class TestEncryptionSection : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeE2eeServer> _server;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    QList<QExplicitlySharedDataPointer<PinnedAccountState>> _states;
    int _round = 0;

    /// One device: an account of its own id (its own keychain entries), connected.
    PinnedAccountState *makeDevice(bool e2eCapability = true)
    {
        AccountPtr account = AccountFactory::create();
        account->setId(QStringLiteral("dev%1").arg(++_round));
        account->setUrl(_server->url());
        account->setDavUser(_server->user());
        account->setCredentials(new FetchedCredentials<HttpCredentialsGui>(_server->user(), QStringLiteral("secret")));
        if (e2eCapability) {
            account->setCapabilities({{QStringLiteral("end-to-end-encryption"),
                QVariantMap{{QStringLiteral("enabled"), true},
                    {QStringLiteral("api-version"), QStringLiteral("1.0")}}}});
        }
        QExplicitlySharedDataPointer<PinnedAccountState> state(new PinnedAccountState(account));
        state->set(AccountState::Connected);
        _states.append(state);
        return state.data();
    }

    Folder *addFolder(PinnedAccountState *state)
    {
        FolderDefinition definition;
        definition.localPath = FolderDefinition::normalizeLocalPath(
            _env->makeDir(QStringLiteral("sync%1").arg(++_round)));
        definition.targetPath = QStringLiteral("/");
        definition.ignoreHiddenFiles = true;
        return _folderMan->addFolder(state, definition);
    }

    /// Lists the folder row's children in the tree and returns the sub-folder's record.
    static FolderStatusModel::SubFolderInfo *subFolder(AccountSettings &page, Folder *folder, const QString &name)
    {
        FolderStatusModel *model = page.model();
        const QModelIndex row = model->indexForPath(folder, QString());
        if (!model->infoForIndex(row)->_isFetched)
            model->fetchMore(row);
        if (!QTest::qWaitFor([&] { return model->indexForPath(folder, name).isValid(); }, 20000))
            return nullptr;
        return model->infoForIndex(model->indexForPath(folder, name));
    }

    /// Opens the sub-folder menu of the tree and returns its texts; "choose" is triggered when offered.
    static QStringList subFolderMenu(AccountSettings &page, Folder *folder, const QString &name,
        const QString &choose = {})
    {
        QStringList texts;
        // The menu runs its own loop: read it from a timer while it is open.
        auto *poll = new QTimer(&page);
        poll->setInterval(10);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, &texts, choose] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu)
                return;
            poll->stop();
            QAction *chosen = nullptr;
            for (QAction *action : menu->actions()) {
                if (action->isSeparator())
                    continue;
                texts.append(action->text());
                if (action->text() == choose)
                    chosen = action;
            }
            menu->close();
            if (chosen)
                chosen->trigger();
            poll->deleteLater();
        });
        poll->start();
        QMetaObject::invokeMethod(page.folderActions(), "slotSubfolderContextMenuRequested",
            Q_ARG(QModelIndex, page.model()->indexForPath(folder, name)), Q_ARG(QPoint, QPoint()));
        return texts;
    }

    /// Requests the server received to the encryption API's path below its base (as "/public-keys").
    int e2eeRequests(const QByteArray &method, const QString &path) const
    {
        return _server->http().requests(method, QStringLiteral("/ocs/v2.php/apps/e2ee/api/v1") + path).size();
    }

    int flagRequests(const QString &folder) const
    {
        return e2eeRequests("PUT",
            QStringLiteral("/encrypted/") + QString::fromLatin1(FakeE2eeServer::numericId(_server->fileIdOf(folder))));
    }

    static bool setUpKeys(AccountSettings &page, PinnedAccountState *state)
    {
        QSignalSpy finished(state->account()->e2e(), &ClientSideEncryption::initializationFinished);
        trigger(bar(page), QStringLiteral("setup_encryption"));
        return finished.wait(60000) && state->account()->e2e()->isInitialized();
    }

private slots:
    void initTestCase()
    {
        _env = std::make_unique<TestEnv>();
        ClientSideEncryption::setKeyDerivationIterations(1000);
        SyncEngine::setMinimumFileAgeForUpload(0);
        // No hardware token module: the bar offers the keys of the device only (tst_encryptiontoken).
        qputenv("VANDRA_PKCS11_MODULE", "/nonexistent/pkcs11.so");
    }

    void init()
    {
        _server = std::make_unique<FakeE2eeServer>();
        QVERIFY(_server->listen());
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        EncryptionPrompts::install();
    }

    void cleanup()
    {
        closeAllWindows();
        _folderMan.reset();
        _states.clear();
        _server.reset();
    }

    void cleanupTestCase() { _env.reset(); }

    /// The bar from "needs set-up" through key generation and the mnemonic to "set up", and back
    /// by forgetting.
    void barFollowsTheSetUp()
    {
        // Without the capability the bar stays hidden, and so does its set-up action.
        {
            PinnedAccountState *plain = makeDevice(false);
            AccountSettings page(plain, &_accountManager, _folderMan.get());
            page.show();
            QVERIFY(!bar(page)->isVisible());
        }

        PinnedAccountState *state = makeDevice();
        ClientSideEncryption *e2e = state->account()->e2e();
        QSignalSpy firstLook(e2e, &ClientSideEncryption::initializationFinished);
        AccountSettings page(state, &_accountManager, _folderMan.get());
        page.show();
        QVERIFY(bar(page)->isVisible());
        QCOMPARE(bar(page)->text(),
            QStringLiteral("This account supports end-to-end encryption, but it needs to be set up first."));
        QCOMPARE(actionIds(bar(page)), QStringList{QStringLiteral("setup_encryption")});
        // The first look only takes up keys that exist: none here, and none are made.
        QVERIFY(firstLook.wait(20000));
        QVERIFY(!e2e->isInitialized());
        QVERIFY(_server->publicKey().isEmpty());
        QCOMPARE(bar(page)->text(),
            QStringLiteral("This account supports end-to-end encryption, but it needs to be set up first."));

        QSignalSpy foldersSynced(state->account().data(), &Account::wantsFoldersSynced);
        QVERIFY(setUpKeys(page, state));
        QCOMPARE(foldersSynced.count(), 1);
        QCOMPARE(bar(page)->messageType(), MessageBar::Positive);
        QVERIFY(bar(page)->text().startsWith(QStringLiteral("Encryption is set-up.")));
        QCOMPARE(actionIds(bar(page)),
            (QStringList{QStringLiteral("forget_encryption"), QStringLiteral("display_mnemonic")}));
        QVERIFY(!state->account()->askUserForMnemonic());
        // The own certificate's fingerprint, for comparing with the people one shares with.
        const QString ownFingerprint = Utility::formatFingerprint(E2eeCertificates::fingerprint(e2e->certificatePem()));
        QVERIFY(!ownFingerprint.isEmpty());
        QVERIFY2(bar(page)->toolTip().contains(ownFingerprint), qPrintable(bar(page)->toolTip()));

        // The new mnemonic is shown once, read-only, all of it.
        auto *dialog = openWindow<QDialog>(
            [](QDialog *d) { return d->windowTitle() == QStringLiteral("End-to-end encryption mnemonic"); });
        QVERIFY(dialog);
        auto *line = dialog->findChild<QLineEdit *>(QStringLiteral("lineEdit"));
        QCOMPARE(line->text(), e2e->getMnemonic());
        QCOMPARE(line->text().split(QLatin1Char(' ')).size(), 12);
        QVERIFY(line->isReadOnly());
        // Nothing of it is cut off, in the line's own font.
        QVERIFY(line->width() >= QFontMetrics(QFont(QString(), 0)).horizontalAdvance(line->text()));
        QVERIFY(line->width() > line->fontMetrics().horizontalAdvance(line->text()));
        dialog->close();

        // A page made later for the initialised account shows "set up" at once, without the mnemonic.
        {
            AccountSettings again(state, &_accountManager, _folderMan.get());
            again.show();
            QCOMPARE(bar(again)->messageType(), MessageBar::Positive);
            QVERIFY(bar(again)->isVisible());
            QCOMPARE(actionIds(bar(again)),
                (QStringList{QStringLiteral("forget_encryption"), QStringLiteral("display_mnemonic")}));
            // The page decides from the keys it holds: what it would open, it opens from the event queue.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            QVERIFY(!openWindow<QDialog>(
                [](QDialog *d) { return d->windowTitle() == QStringLiteral("End-to-end encryption mnemonic"); }));
            // On request it is shown again.
            trigger(bar(again), QStringLiteral("display_mnemonic"));
            dialog = openWindow<QDialog>(
                [](QDialog *d) { return d->windowTitle() == QStringLiteral("End-to-end encryption mnemonic"); });
            QVERIFY(dialog);
            QCOMPARE(dialog->findChild<QLineEdit *>()->text(), e2e->getMnemonic());
            dialog->close();
        }

        // Forgetting: Cancel changes nothing; OK forgets and brings back "needs set-up".
        trigger(bar(page), QStringLiteral("forget_encryption"));
        QMessageBox *box = openBox(
            QStringLiteral("Do you want to forget the end-to-end encryption settings for alice on this device?"));
        QVERIFY(box);
        QSignalSpy forgotten(e2e, &ClientSideEncryption::sensitiveDataForgotten);
        box->button(QMessageBox::Cancel)->click();
        QVERIFY(e2e->isInitialized());
        trigger(bar(page), QStringLiteral("forget_encryption"));
        box = openBox(QStringLiteral("Do you want to forget"));
        QVERIFY(box);
        box->button(QMessageBox::Ok)->click();
        QVERIFY(forgotten.wait(20000));
        // Forgotten once, by OK: Cancel started nothing that ended meanwhile.
        QCOMPARE(forgotten.size(), 1);
        QVERIFY(!e2e->isInitialized());
        QCOMPARE(actionIds(bar(page)), QStringList{QStringLiteral("setup_encryption")});
        QCOMPARE(bar(page)->messageType(), MessageBar::Information);
        QVERIFY(bar(page)->isVisible());
    }

    /// Once set up, encrypted folders that were put on the black list (list 4) come off it, for the
    /// page's account only; a folder without list 4 is left as it is.
    void blackListCleanUpAfterSetUp()
    {
        PinnedAccountState *state = makeDevice();
        PinnedAccountState *other = makeDevice();
        Folder *withList = addFolder(state);
        Folder *withoutList = addFolder(state);
        Folder *ofOther = addFolder(other);
        const QStringList blackList{QStringLiteral("keep/"), QStringLiteral("secret/")};
        for (Folder *folder : {withList, withoutList, ofOther}) {
            folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
            folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist,
                folder == withoutList ? QStringList() : QStringList{QStringLiteral("secret/")});
        }
        AccountSettings page(state, &_accountManager, _folderMan.get());
        page.show();
        QVERIFY(setUpKeys(page, state));

        const auto list = [](Folder *folder, SyncJournalDb::SelectiveSyncListType type) {
            bool ok = false;
            return folder->journal()->getSelectiveSyncList(type, &ok);
        };
        QTRY_COMPARE_WITH_TIMEOUT(list(withList, SyncJournalDb::SelectiveSyncBlackList),
            QStringList{QStringLiteral("keep/")}, 20000);
        QVERIFY(list(withList, SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist).isEmpty());
        QCOMPARE(list(withoutList, SyncJournalDb::SelectiveSyncBlackList), blackList);
        QCOMPARE(list(ofOther, SyncJournalDb::SelectiveSyncBlackList), blackList);
        QCOMPARE(list(ofOther, SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist),
            QStringList{QStringLiteral("secret/")});
    }

    /// The rules of "Encrypt": offered only for a plain direct sub-folder; refused without a file
    /// id, without keys, or with visible contents; hidden files do not count.
    void encryptRules()
    {
        PinnedAccountState *state = makeDevice();
        QSignalSpy checked(state->account()->e2e(), &ClientSideEncryption::initializationFinished);
        for (const char *name : {"empty", "hidden", "full"})
            _server->addFolder(QString::fromLatin1(name));
        Folder *folder = addFolder(state);
        QVERIFY(runFolderSync(_folderMan->scheduler(), folder));
        writeFile(folder->canonicalLocalPath() + QStringLiteral("hidden/.only-hidden"), "x");
        writeFile(folder->canonicalLocalPath() + QStringLiteral("full/visible.txt"), "x");

        AccountSettings page(state, &_accountManager, _folderMan.get());
        page.show();
        QVERIFY(subFolder(page, folder, QStringLiteral("empty")));
        QVERIFY(subFolderMenu(page, folder, QStringLiteral("empty")).contains(QStringLiteral("Encrypt")));

        // No keys on this device: the question; Cancel starts nothing, and nothing is encrypted.
        QVERIFY(QTest::qWaitFor([&] { return !checked.isEmpty(); }));
        QCOMPARE(state->account()->e2e()->state(), ClientSideEncryption::State::NoKeysOnDevice);
        // The tree lists its rows anew once the keys' state is known.
        QVERIFY(subFolder(page, folder, QStringLiteral("empty")));
        subFolderMenu(page, folder, QStringLiteral("empty"), QStringLiteral("Encrypt"));
        QMessageBox *box = openBox(QStringLiteral("Would you like to do this now?"));
        QVERIFY(box);
        box->button(QMessageBox::Cancel)->click();
        QVERIFY(_server->publicKey().isEmpty());
        // OK sets up the keys, but encrypts nothing yet.
        subFolderMenu(page, folder, QStringLiteral("empty"), QStringLiteral("Encrypt"));
        box = openBox(QStringLiteral("Would you like to do this now?"));
        QVERIFY(box);
        QSignalSpy initialized(state->account()->e2e(), &ClientSideEncryption::initializationFinished);
        box->button(QMessageBox::Ok)->click();
        QVERIFY(initialized.wait(60000));
        QVERIFY(state->account()->e2e()->isInitialized());
        // One key sent, by OK: Cancel sent none.
        QCOMPARE(e2eeRequests("POST", QStringLiteral("/public-keys")), 1);
        QVERIFY(!_server->entries().value(QStringLiteral("empty")).encrypted);
        closeAllWindows();

        // No file id yet: the text follows the folder's last sync result.
        FolderStatusModel::SubFolderInfo noId = *subFolder(page, folder, QStringLiteral("empty"));
        noId._fileId.clear();
        page.encryptionSection()->slotMarkSubfolderEncrypted(&noId);
        box = openBox(QStringLiteral("Please wait for the folder to sync before trying to encrypt it."));
        QVERIFY(box);
        box->close();

        // Visible contents stop it; nothing is sent.
        page.encryptionSection()->slotMarkSubfolderEncrypted(subFolder(page, folder, QStringLiteral("full")));
        box = openBox(QStringLiteral("You cannot encrypt a folder with contents, please remove the files."));
        QVERIFY(box);
        box->close();
        QVERIFY(!openBox(QStringLiteral("This will encrypt your folder")));

        // Only hidden files: the confirmation; "Do not encrypt folder" sends nothing.
        page.encryptionSection()->slotMarkSubfolderEncrypted(subFolder(page, folder, QStringLiteral("hidden")));
        box = openBox(QStringLiteral("This will encrypt your folder"));
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("End-to-end Encryption"));
        clickButton(box, QStringLiteral("Do not encrypt folder"));
        QVERIFY(!_server->entries().value(QStringLiteral("hidden")).encrypted);

        page.encryptionSection()->slotMarkSubfolderEncrypted(subFolder(page, folder, QStringLiteral("hidden")));
        box = openBox(QStringLiteral("This will encrypt your folder"));
        clickButton(box, QStringLiteral("Encrypt folder"));
        QTRY_VERIFY_WITH_TIMEOUT(!_server->metadata(_server->fileIdOf(QStringLiteral("hidden"))).isEmpty(), 20000);
        QVERIFY(_server->entries().value(QStringLiteral("hidden")).encrypted);
        // Flagged once, by "Encrypt folder": "Do not encrypt folder" sent nothing.
        QCOMPARE(flagRequests(QStringLiteral("hidden")), 1);
        // The tree lists the folder again with its new state, and no longer offers "Encrypt" on it.
        QTRY_VERIFY_WITH_TIMEOUT(subFolder(page, folder, QStringLiteral("hidden"))
                && subFolder(page, folder, QStringLiteral("hidden"))->_isEncrypted,
            20000);
        QVERIFY(!subFolderMenu(page, folder, QStringLiteral("hidden")).contains(QStringLiteral("Encrypt")));
        QVERIFY(!openWindow<QMessageBox>());

        // The folder goes while the confirmation is open: "Encryption failed", no job.
        page.encryptionSection()->slotMarkSubfolderEncrypted(subFolder(page, folder, QStringLiteral("empty")));
        box = openBox(QStringLiteral("This will encrypt your folder"));
        QVERIFY(box);
        _folderMan->removeFolder(folder);
        clickButton(box, QStringLiteral("Encrypt folder"));
        box = openBox(QStringLiteral("Could not encrypt folder because the folder does not exist anymore"));
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("Encryption failed"));
        // The folder is found gone before anything is asked of the server.
        QCOMPARE(flagRequests(QStringLiteral("empty")), 0);
        QVERIFY(!_server->entries().value(QStringLiteral("empty")).encrypted);
    }

    /// Device one sets up and encrypts a folder from its page and fills it; device two restores
    /// its keys with the mnemonic (a wrong one first) from its own page and reads the files; the
    /// server never holds a name or a content in the clear.
    void roundTripThroughTheAccountPage()
    {
        PinnedAccountState *one = makeDevice();
        _server->addFolder(QStringLiteral("secret"));
        Folder *folderOne = addFolder(one);
        QVERIFY(runFolderSync(_folderMan->scheduler(), folderOne));
        auto pageOne = std::make_unique<AccountSettings>(one, &_accountManager, _folderMan.get());
        pageOne->show();
        QTRY_VERIFY_WITH_TIMEOUT(actionIds(bar(*pageOne)).contains(QStringLiteral("setup_encryption")), 20000);
        QVERIFY(setUpKeys(*pageOne, one));
        const QString mnemonic = one->account()->e2e()->getMnemonic();
        QCOMPARE(mnemonic.split(QLatin1Char(' ')).size(), 12);
        closeAllWindows();

        QVERIFY(subFolder(*pageOne, folderOne, QStringLiteral("secret")));
        const QStringList menu = subFolderMenu(*pageOne, folderOne, QStringLiteral("secret"),
            QStringLiteral("Encrypt"));
        QVERIFY2(menu.contains(QStringLiteral("Encrypt")), qPrintable(menu.join(QLatin1Char('|'))));
        QMessageBox *box = openBox(QStringLiteral("This will encrypt your folder"));
        QVERIFY(box);
        clickButton(box, QStringLiteral("Encrypt folder"));
        // The job has ended once the metadata is stored and the lock released.
        QTRY_VERIFY_WITH_TIMEOUT(!_server->metadata(_server->fileIdOf(QStringLiteral("secret"))).isEmpty()
                && !_server->isLocked(_server->fileIdOf(QStringLiteral("secret"))),
            20000);
        QVERIFY(_server->entries().value(QStringLiteral("secret")).encrypted);
        QVERIFY(!openWindow<QMessageBox>());

        writeFile(folderOne->canonicalLocalPath() + QStringLiteral("secret/plan.txt"), "top secret plan");
        writeFile(folderOne->canonicalLocalPath() + QStringLiteral("secret/notes.md"), "meeting notes");
        // The watcher may tell of the new files only after the run has started: walk the whole folder.
        folderOne->slotNextSyncFullLocalDiscovery();
        QVERIFY(runFolderSync(_folderMan->scheduler(), folderOne));
        QCOMPARE(_server->children(QStringLiteral("secret")).size(), 2);
        const QByteArray stored = _server->storedBytes();
        for (const char *clear : {"plan.txt", "notes.md", "top secret plan", "meeting notes"})
            QVERIFY2(!stored.contains(clear), clear);

        // Device two: the first look finds keys made elsewhere.
        PinnedAccountState *two = makeDevice();
        QSignalSpy firstLook(two->account()->e2e(), &ClientSideEncryption::initializationFinished);
        Folder *folderTwo = addFolder(two);
        auto pageTwo = std::make_unique<AccountSettings>(two, &_accountManager, _folderMan.get());
        pageTwo->show();
        QVERIFY(firstLook.wait(20000));
        QVERIFY(bar(*pageTwo)->text().startsWith(
            QStringLiteral("End-to-end encryption has been initialized on this account with another device.")));
        QCOMPARE(actionIds(bar(*pageTwo)), QStringList{QStringLiteral("setup_encryption")});

        // A wrong mnemonic: a clear state, no keys, and the encrypted folder stays empty here.
        const auto typeMnemonic = [](const QString &words) {
            auto *input = openWindow<QInputDialog>();
            QVERIFY(input);
            // Typed words are not shown on the screen.
            QCOMPARE(input->textEchoMode(), QLineEdit::Password);
            QCOMPARE(input->findChild<QLineEdit *>()->echoMode(), QLineEdit::Password);
            input->setTextValue(words);
            input->accept();
        };
        QSignalSpy finished(two->account()->e2e(), &ClientSideEncryption::initializationFinished);
        trigger(bar(*pageTwo), QStringLiteral("setup_encryption"));
        QTRY_VERIFY_WITH_TIMEOUT(openWindow<QInputDialog>(), 20000);
        QStringList wrong = mnemonic.split(QLatin1Char(' '));
        wrong.move(0, wrong.size() - 1);
        QVERIFY(wrong.join(QLatin1Char(' ')) != mnemonic);
        typeMnemonic(wrong.join(QLatin1Char(' ')));
        QVERIFY(finished.wait(60000));
        QVERIFY(!two->account()->e2e()->isInitialized());
        QCOMPARE(two->account()->e2e()->state(), ClientSideEncryption::State::WrongMnemonic);
        QCOMPARE(actionIds(bar(*pageTwo)), QStringList{QStringLiteral("setup_encryption")});
        const QByteArray before = _server->storedBytes();
        runFolderSync(_folderMan->scheduler(), folderTwo);
        QVERIFY(visibleFiles(folderTwo->canonicalLocalPath()).isEmpty());
        QCOMPARE(_server->storedBytes(), before);

        // The right one: keys taken up, no new mnemonic shown, the folder syncs decrypted.
        finished.clear();
        trigger(bar(*pageTwo), QStringLiteral("setup_encryption"));
        QTRY_VERIFY_WITH_TIMEOUT(openWindow<QInputDialog>(), 20000);
        typeMnemonic(mnemonic);
        QVERIFY(finished.wait(60000));
        QVERIFY(two->account()->e2e()->isInitialized());
        QCOMPARE(bar(*pageTwo)->messageType(), MessageBar::Positive);
        QVERIFY(actionIds(bar(*pageTwo)).contains(QStringLiteral("display_mnemonic")));
        QVERIFY(!openWindow<QDialog>(
            [](QDialog *d) { return d->windowTitle() == QStringLiteral("End-to-end encryption mnemonic"); }));
        QVERIFY(runFolderSync(_folderMan->scheduler(), folderTwo));
        QCOMPARE(visibleFiles(folderTwo->canonicalLocalPath()),
            (QMap<QString, QByteArray>{{QStringLiteral("secret/notes.md"), "meeting notes"},
                {QStringLiteral("secret/plan.txt"), "top secret plan"}}));

        // No key and no mnemonic word sequence in the configuration.
        QDirIterator it(_env->configDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            QVERIFY2(!bytes.contains(mnemonic.toUtf8()), qPrintable(file.fileName()));
            QVERIFY2(!bytes.contains("PRIVATE KEY"), qPrintable(file.fileName()));
        }
    }
};

QTEST_MAIN(TestEncryptionSection)
#include "tst_encryptionsection.moc"
