/*
 * Runs the account manager, the folder manager and the main window against a server whose password
 * changes during the test, then signs in again by the route the row names. All routes share the
 * same preparation and the same final checks. The server, the folder manager and the window are
 * made for each row, while the account manager lives through all of them and has to be emptied
 * each time. The password dialog is modal, so its answer is arranged before the route is taken.
 */
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "davserver.h"
#include "fenwoldgui.h"
#include "folderrun.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "modalanswer.h"
#include "network/abstractcredentials.h"
#include "settings/accountsettings.h"
#include "sync/syncengine.h"
#include "testenv.h"
#include "testfiles.h"
#include "testkeychain.h"
#include "tray/systray.h"
#include "tray/usermodel.h"

#include <QDir>
#include <QInputDialog>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

/// An account as the program has it after a start: restored from the settings file with its password in
/// the keychain, syncing against Apache. The password is changed on the server; a sync run meets the
/// refusal and signs the account out. Every way back to the password dialog says that the server refused
/// the password.
class TestRefusedPassword : public QObject {
    Q_OBJECT

public:
    // Q_ENUM makes the type known to the meta-object system, which lets it serve as a test data
    // column.
    enum WayBack { TrayAccountMenu, Notification, SettingsPage };
    Q_ENUM(WayBack)

private:
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<DavServer> _dav;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    // Owned by hand: cleanup deletes it before the folder manager it was given.
    fenWoldGui *_gui = nullptr;

private slots:
    void initTestCase()
    {
        // A proxy taken from the environment could catch the requests meant for the local server.
        for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            qunsetenv(name);
        // The test syncs right after writing its file, so a file must count for upload without
        // having reached some age.
        SyncEngine::setMinimumFileAgeForUpload(0);
    }

    void init()
    {
        _env = std::make_unique<TestEnv>();
        QVERIFY(_env->isValid());
        _dav = std::make_unique<DavServer>(QStringLiteral("alice"), QStringLiteral("first"));
        QString error;
        QVERIFY2(_dav->start(&error), qPrintable(error));
        // The server hands these out as plain files, which is enough to answer the status,
        // capabilities and user requests.
        QVERIFY(_dav->writeServerFile(QStringLiteral("/status.php"),
            "{\"installed\":true,\"maintenance\":false,\"needsDbUpgrade\":false,\"version\":\"28.0.1.0\","
            "\"versionstring\":\"28.0.1\",\"productname\":\"Server\"}"));
        QVERIFY(_dav->writeServerFile(QStringLiteral("/ocs/v1.php/cloud/capabilities"),
            "{\"ocs\":{\"meta\":{\"status\":\"ok\",\"statuscode\":100},\"data\":{\"version\":{\"string\":\"28.0.1\"},"
            "\"capabilities\":{\"core\":{\"pollinterval\":60,\"status\":{\"version\":\"28.0.1.0\"}}}}}}"));
        QVERIFY(_dav->writeServerFile(QStringLiteral("/ocs/v1.php/cloud/user"),
            "{\"ocs\":{\"meta\":{\"statuscode\":100},\"data\":{\"id\":\"alice\",\"display-name\":\"Alice\"}}}"));
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        _gui = new fenWoldGui(&_accountManager, _folderMan.get(), nullptr);
    }

    void cleanup()
    {
        // The account manager outlives the row. An account left here would break the next row,
        // which expects exactly one after restoring.
        for (const AccountStatePtr &state : _accountManager.accounts())
            _accountManager.deleteAccount(state.data());
        // The window goes before the folder manager, and the server stays up until both are gone.
        delete _gui;
        _gui = nullptr;
        _folderMan.reset();
        _dav.reset();
        _env.reset();
    }

    void everyWayBackSaysThePasswordWasRefused_data()
    {
        QTest::addColumn<WayBack>("way");
        QTest::newRow("tray account menu") << TrayAccountMenu;
        QTest::newRow("sign-out notification") << Notification;
        QTest::newRow("settings page") << SettingsPage;
    }

    void everyWayBackSaysThePasswordWasRefused()
    {
        QFETCH(WayBack, way);
        // The account as an earlier run of the program saved it.
        {
            // The inner block matters: QSettings writes its values to the file at the latest when
            // it is destroyed, which is before restore() reads them.
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.beginGroup(QStringLiteral("Accounts"));
            settings.setValue(QStringLiteral("version"), 13);
            settings.setValue(QStringLiteral("0/version"), 13);
            settings.setValue(QStringLiteral("0/url"), _dav->baseUrl().toString());
            settings.setValue(QStringLiteral("0/authType"), QStringLiteral("http"));
            settings.setValue(QStringLiteral("0/http_user"), _dav->user());
            settings.setValue(QStringLiteral("0/dav_user"), _dav->user());
            settings.setValue(QStringLiteral("0/displayName"), QStringLiteral("Alice"));
        }
        // The key is built from the same URL, user and account id "0" as the settings above. If
        // one of them differed, the restored account would not find its password.
        QVERIFY(writeKeychain(AbstractCredentials::keychainKey(_dav->baseUrl().toString(), _dav->user(),
                                  QStringLiteral("0")),
            _dav->password()));
        QCOMPARE(_accountManager.restore(false), AccountManager::AccountsRestoreSuccess);
        QCOMPARE(_accountManager.accounts().size(), 1);
        AccountState *state = _accountManager.accounts().constFirst().data();
        // With the window as context, the connection ends when cleanup deletes it.
        connect(state, &AccountState::credentialsRejected, _gui,
            [this, state] { _gui->slotCredentialsRejected(state); });
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);

        FolderDefinition definition;
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("Sync")));
        definition.targetPath = QStringLiteral("/");
        Folder *folder = _folderMan->addFolder(state, definition);
        QVERIFY(folder);

        // The password changes on the server; the next run meets the refusal.
        QVERIFY(_dav->setPassword(QStringLiteral("changed on the server")));
        writeFile(folder->canonicalLocalPath() + QStringLiteral("new.txt"), "local");
        // Watches from before the sync run, so the refusal met there is counted.
        QSignalSpy rejected(state, &AccountState::credentialsRejected);
        QVERIFY(runFolderSync(_folderMan->scheduler(), folder));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::SignedOut, 10000);
        // One signal for the whole run, so the window handles the refusal a single time.
        QCOMPARE(rejected.size(), 1);

        QString asked;
        // Arranged before the switch, because a modal dialog runs its own event loop and the call
        // that opens it may return only after the answer. The label text is copied since the
        // dialog may be gone when it is checked.
        answerNextModal(
            [this, &asked](QWidget *dialog) {
                auto *input = qobject_cast<QInputDialog *>(dialog);
                QVERIFY(input);
                asked = input->labelText();
                input->setTextValue(_dav->password());
                input->accept();
            },
            30000);
        // Declared outside the switch so that the page lives on while the sign-in it began is
        // still under way.
        std::unique_ptr<AccountSettings> page;
        switch (way) {
        case TrayAccountMenu: {
            UserModel *users = UserModel::instance();
            users->login(users->rowForAccountState(AccountStatePtr(state)));
            break;
        }
        case Notification:
            // Emitting the tray's signal takes the place of a user's click on the notification.
            emit Systray::instance()->messageClicked();
            break;
        case SettingsPage: {
            page = std::make_unique<AccountSettings>(state, &_accountManager, _folderMan.get());
            auto *logIn = page->findChild<QPushButton *>(QStringLiteral("signInButton"));
            // The page is never shown, so isVisible() would be false for the button in any case.
            // isHidden() is true only if the button itself was hidden.
            QVERIFY(logIn && !logIn->isHidden());
            logIn->click();
            break;
        }
        }
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
        QVERIFY2(asked.contains(QStringLiteral("The server refused the user name or password.")), qPrintable(asked));
        // The account must now hold the changed password, not the "first" it was restored with.
        QCOMPARE(state->account()->credentials()->password(), _dav->password());
    }
};

QTEST_MAIN(TestRefusedPassword)
#include "tst_refusedpassword.moc"
