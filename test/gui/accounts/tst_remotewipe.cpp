// Remote wipe of one account: check, folder wipe, account removal, success report.
#include "accounts/remotewipe.h"

#include "account/dummycredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "fakeserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "testenv.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// Declared before its first use: an optimising build instantiates the lookup where the type is first used.
Q_DECLARE_METATYPE(Kiv::Test::Reply)

using namespace Kiv;

namespace {

// Both paths are relative to an account's base path: an account under "/other/" is asked and
// reported to at "/other" plus this path. That lets the tests count the requests of two accounts
// on one server apart.
const QString checkPath = QStringLiteral("/index.php/core/wipe/check");
const QString successPath = QStringLiteral("/index.php/core/wipe/success");

} // namespace

// The tests start a wipe check by emitting the account's appPasswordRetrieved signal themselves,
// then judge the outcome by the requests the server recorded, the folders on disk and the accounts
// left. init() and cleanup() run around each test and each data row, so rows share no account or
// server.
class TestRemoteWipe : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Test::TestEnv> _env;
    std::unique_ptr<Test::FakeServer> _server;
    // The manager is a plain member and lives through the whole run, unlike the other three, so
    // cleanup() has to empty it or a later test would count accounts left over from an earlier
    // one. It is declared before the folder manager, which keeps a pointer to it.
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;

    // Accounts of one user on one server differ only in the base path, so they share a display name.
    AccountState *addAccount(const QString &basePath)
    {
        // The user is "u" for every account, so an account is told apart by its base path and its
        // id.
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(_server->url(basePath));
        auto credentials = new DummyCredentials;
        credentials->_user = QStringLiteral("u");
        account->setCredentials(credentials);
        account->setDavUser(QStringLiteral("u"));
        return _accountManager.addAccount(account);
    }

    /// Two round trips to the server after the event loop has run once: a report the program
    /// posts on an account's removal (from a zero timer) has reached the server by then.
    void roundTrips()
    {
        // This manager belongs to no account, so the probes still work once the accounts are gone.
        // Waiting for each reply runs the event loop, which is what lets zero timers and pending
        // requests proceed.
        QNetworkAccessManager probe;
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<QNetworkReply> reply(probe.get(QNetworkRequest(_server->url(QStringLiteral("/probe")))));
            QSignalSpy finished(reply.get(), &QNetworkReply::finished);
            // The signal comes for error replies too, so "/probe" needs no route. A failure here
            // leaves this helper only: the calling test runs on, but is recorded as failed.
            QVERIFY(finished.wait());
        }
    }

    Folder *addFolder(AccountState *accountState, const QString &name)
    {
        // The folder gets one file, so a wipe has something to delete and a kept folder something
        // to prove it was kept. The name serves as directory and as alias, and the alias is the
        // key under which folderMap() lists the folder.
        const QString dir = _env->makeDir(name);
        _env->writeFile(name + QStringLiteral("/data.txt"), "data");
        FolderDefinition definition;
        definition.localPath = FolderDefinition::normalizeLocalPath(dir);
        definition.targetPath = QStringLiteral("/");
        definition.alias = name;
        return _folderMan->addFolder(accountState, definition);
    }

    static bool accountGroupExists(const QString &id)
    {
        // The settings are opened afresh on the config file, so the answer reflects what has been
        // written there and not what the manager holds in memory. Account groups are named by
        // account id.
        QSettings config(ConfigFile().configFile(), QSettings::IniFormat);
        config.beginGroup(QStringLiteral("Accounts"));
        return config.childGroups().contains(id);
    }

private slots:
    void init()
    {
        // The environment comes first, so that everything after it is created inside it. The
        // server must listen before addAccount() asks it for a URL.
        _env = std::make_unique<Test::TestEnv>();
        QVERIFY(_env->isValid());
        _server = std::make_unique<Test::FakeServer>();
        QVERIFY(_server->listen());
        // The handler reaches the folder manager only when it exists before the account states.
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
    }

    void cleanup()
    {
        // The list is copied because deleteAccount() changes the manager's own list while the loop
        // runs. Accounts go while folder manager and server still exist, then the rest is taken
        // down in the reverse of the order in init().
        const auto accounts = _accountManager.accounts();
        for (const auto &accountState : accounts)
            _accountManager.deleteAccount(accountState.data());
        _folderMan.reset();
        _server.reset();
        _env.reset();
    }

    void noWipeKeepsTheAccountAndAsksForCredentials_data()
    {
        // Each row is an answer that does not order a wipe: an explicit false, a missing key, an
        // HTTP error and a body that cannot be parsed. All must end the same way, so a failed
        // check can never delete files.
        QTest::addColumn<Test::Reply>("reply");
        QTest::newRow("wipe false") << Test::Reply::json(R"({"wipe":false})");
        QTest::newRow("wipe key missing") << Test::Reply::json("{}");
        QTest::newRow("server error") << Test::Reply::json(R"({"error":"bad token"})", 400);
        QTest::newRow("not JSON") << Test::Reply::text(200, "<html>");
    }

    void noWipeKeepsTheAccountAndAsksForCredentials()
    {
        QFETCH(Test::Reply, reply);
        AccountState *accountState = addAccount(QStringLiteral("/"));
        QVERIFY(addFolder(accountState, QStringLiteral("kept")));
        _server->route("POST", checkPath, reply);
        // The spy has to exist before the signal is emitted, or a state change made at once would
        // be missed.
        QSignalSpy stateChanged(accountState, &AccountState::stateChanged);

        emit accountState->account()->appPasswordRetrieved(QStringLiteral("pw"));

        // The event loop is run until the state shows up or the time limit passes. The spy stores
        // the arguments of each signal as a list, hence the comparison with a list of one value.
        QTRY_VERIFY(stateChanged.contains(QVariantList{QVariant::fromValue(AccountState::AskingCredentials)}));
        QCOMPARE(_accountManager.accounts().size(), 1);
        QVERIFY(QFileInfo::exists(_env->root() + QStringLiteral("/kept/data.txt")));
        QVERIFY(!accountState->account()->isRemoteWipeRequested());

        // A plain removal of the account is no wipe: nothing is reported to the server.
        _accountManager.deleteAccount(accountState);
        // A count of zero proves something only after a report has had time to arrive; without the
        // round trips it would hold even if one were on its way.
        roundTrips();
        QCOMPARE(_server->requests("POST", successPath).size(), 0);
    }

    void orderedWipeRemovesOnlyThatAccount()
    {
        AccountState *keep = addAccount(QStringLiteral("/"));
        AccountState *wipe = addAccount(QStringLiteral("/other/"));
        // Equal display names are the point of the setup: code that picked the account or its
        // folders by name would hit the wrong one, and the checks below would show it.
        QCOMPARE(keep->account()->displayName(), wipe->account()->displayName());
        // The ids are copied as strings now, because the wiped account's state must not be used
        // after its removal.
        const QString keepId = keep->account()->id();
        const QString wipeId = wipe->account()->id();
        Folder *keptFolder = addFolder(keep, QStringLiteral("keep"));
        QVERIFY(keptFolder);
        // Two folders make sure the wipe goes on after the first one is done.
        QVERIFY(addFolder(wipe, QStringLiteral("wipeA")));
        QVERIFY(addFolder(wipe, QStringLiteral("wipeB")));
        // Without this save the config would hold no group for the account, and the later check
        // that the group is gone would pass for the wrong reason.
        _accountManager.save();
        QVERIFY(accountGroupExists(wipeId));

        _server->route("POST", QStringLiteral("/other") + checkPath, Test::Reply::json(R"({"wipe":true})"));
        _server->route("POST", QStringLiteral("/other") + successPath, Test::Reply::json("{}"));
        QSignalSpy wipeDone(_folderMan.get(), &FolderMan::wipeDone);

        // The password holds characters that mean something in a form body. Sent unescaped, "&"
        // would end the value and "+" would be read as a space.
        emit wipe->account()->appPasswordRetrieved(QStringLiteral("app pw&+="));

        // The report is the last step of the wipe, so once it has arrived the folders and the
        // account can be checked without further waiting.
        QTRY_COMPARE(_server->requests("POST", QStringLiteral("/other") + successPath).size(), 1);
        QCOMPARE(wipeDone.size(), 1);
        // The second argument of wipeDone tells whether the wipe succeeded.
        QCOMPARE(wipeDone.first().at(1).toBool(), true);

        QVERIFY(!QFileInfo::exists(_env->root() + QStringLiteral("/wipeA")));
        QVERIFY(!QFileInfo::exists(_env->root() + QStringLiteral("/wipeB")));
        QVERIFY(QFileInfo::exists(_env->root() + QStringLiteral("/keep/data.txt")));
        QCOMPARE(_folderMan->folderMap().keys(), QStringList{QStringLiteral("keep")});

        QCOMPARE(_accountManager.accounts().size(), 1);
        QCOMPARE(_accountManager.accounts().first()->account()->id(), keepId);
        QVERIFY(!accountGroupExists(wipeId));
        QVERIFY(accountGroupExists(keepId));

        const auto check = _server->requests("POST", QStringLiteral("/other") + checkPath);
        const auto success = _server->requests("POST", QStringLiteral("/other") + successPath);
        QCOMPARE(check.size(), 1);
        // Space, "&", "+" and "=" become %20, %26, %2B and %3D; the space is not written as "+".
        // Check and report carry the same body.
        const QByteArray expectedBody("token=app%20pw%26%2B%3D");
        QCOMPARE(check.first().body, expectedBody);
        QCOMPARE(success.first().body, expectedBody);
        QCOMPARE(check.first().header("content-type"), QByteArray("application/x-www-form-urlencoded"));
        // The password travels in the body as the token, not in an authorization header.
        QVERIFY(!check.first().hasHeader("authorization"));

        // Neither the other account's removal nor later events report a second wipe.
        _accountManager.deleteAccount(keep);
        roundTrips();
        // The wiped account's count stays at one. The kept account lives at the root, so a report
        // made for its removal would show up under the path without "/other", which stays at zero.
        QCOMPARE(_server->requests("POST", QStringLiteral("/other") + successPath).size(), 1);
        QCOMPARE(_server->requests("POST", successPath).size(), 0);
    }

    void accountWithoutFoldersCompletesTheWipe()
    {
        AccountState *accountState = addAccount(QStringLiteral("/"));
        _server->route("POST", checkPath, Test::Reply::json(R"({"wipe":true})"));
        _server->route("POST", successPath, Test::Reply::json("{}"));
        // With no folder there is no folder wipe to wait for, yet wipeDone must still come, with
        // success, because the account's removal and the report follow from it.
        QSignalSpy wipeDone(_folderMan.get(), &FolderMan::wipeDone);

        emit accountState->account()->appPasswordRetrieved(QStringLiteral("pw"));

        QTRY_COMPARE(_server->requests("POST", successPath).size(), 1);
        QCOMPARE(wipeDone.size(), 1);
        QCOMPARE(wipeDone.first().at(1).toBool(), true);
        QVERIFY(_accountManager.accounts().isEmpty());
    }

    // An account removed while its check runs is no longer the handler's to wipe or to sign out.
    void answerAfterTheRemovalChangesNothing_data()
    {
        QTest::addColumn<QByteArray>("answer");
        // The two answers would do different damage if handled: "no wipe" would ask for
        // credentials, "wipe" would mark the account and delete its folder. The test checks
        // against both in each row.
        QTest::newRow("no wipe") << QByteArray(R"({"wipe":false})");
        QTest::newRow("wipe") << QByteArray(R"({"wipe":true})");
    }

    void answerAfterTheRemovalChangesNothing()
    {
        QFETCH(QByteArray, answer);
        // The state is held through AccountStatePtr because the test reads it and its account
        // after deleteAccount().
        const AccountStatePtr accountState(addAccount(QStringLiteral("/")));
        QVERIFY(addFolder(accountState.data(), QStringLiteral("kept")));
        _server->route("POST", checkPath, Test::Reply::json(answer));
        _server->route("POST", successPath, Test::Reply::json("{}"));
        QSignalSpy stateChanged(accountState.data(), &AccountState::stateChanged);

        // The event loop does not run between this signal and the removal below, so the server's
        // answer cannot have been read before the account is gone.
        emit accountState->account()->appPasswordRetrieved(QStringLiteral("pw"));
        _accountManager.deleteAccount(accountState.data());
        // The request still has to reach the server, otherwise there would be no late answer to
        // test. The round trips that follow give that answer time to be handled.
        QTRY_COMPARE(_server->requests("POST", checkPath).size(), 1);
        roundTrips();

        QVERIFY(!stateChanged.contains(QVariantList{QVariant::fromValue(AccountState::AskingCredentials)}));
        QVERIFY(!accountState->account()->isRemoteWipeRequested());
        QVERIFY(QFileInfo::exists(_env->root() + QStringLiteral("/kept/data.txt")));
        QCOMPARE(_server->requests("POST", successPath).size(), 0);
    }

    /// The check answers the refusal that started it. The user has logged in again meanwhile: the late
    /// answer asks for no password the server has not refused.
    void answerAfterNewCredentialsAsksNothing()
    {
        AccountState *accountState = addAccount(QStringLiteral("/"));
        _server->route("POST", checkPath, Test::Reply::json(R"({"wipe":false})"));
        const AccountPtr account = accountState->account();
        // The refusal signs the account out at once, with no event loop in between, as the next
        // line checks.
        emit account->invalidCredentials();
        QCOMPARE(accountState->state(), AccountState::SignedOut);
        emit account->appPasswordRetrieved(QStringLiteral("pw"));
        // The spy starts after the sign-out, so it records only what follows the new login.
        QSignalSpy stateChanged(accountState, &AccountState::stateChanged);
        // The user logs in again, and the new password is typed in before the check's answer is read.
        accountState->trySignIn();
        QCOMPARE(accountState->state(), AccountState::Disconnected);
        // The signal is emitted by hand in place of a typed password. All of this happens before
        // the event loop runs again, so the check's answer is sure to come later.
        emit account->credentialsAsked(account->credentials());

        QTRY_COMPARE(_server->requests("POST", checkPath).size(), 1);
        roundTrips();
        QVERIFY(!stateChanged.contains(QVariantList{QVariant::fromValue(AccountState::AskingCredentials)}));
    }

    void emptyPasswordSendsNothing()
    {
        AccountState *accountState = addAccount(QStringLiteral("/"));
        _server->route("POST", checkPath, Test::Reply::json(R"({"wipe":false})"));
        QSignalSpy stateChanged(accountState, &AccountState::stateChanged);
        emit accountState->account()->appPasswordRetrieved(QString());
        // A check with a password, asked for afterwards, is answered: the empty one sent nothing.
        emit accountState->account()->appPasswordRetrieved(QStringLiteral("pw"));
        // Waiting for the effect of the second check gives a request from the empty password time
        // to arrive as well; exactly one request, with the body "token=pw", then shows that none
        // was sent.
        QTRY_VERIFY(stateChanged.contains(QVariantList{QVariant::fromValue(AccountState::AskingCredentials)}));
        const auto checks = _server->requests("POST", checkPath);
        QCOMPARE(checks.size(), 1);
        QCOMPARE(checks.first().body, QByteArray("token=pw"));
    }
};

QTEST_MAIN(TestRemoteWipe)
#include "tst_remotewipe.moc"
