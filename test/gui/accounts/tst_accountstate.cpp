/*
 * Drives AccountState through its connection checks against a FakeServer with scripted answers,
 * and checks the state, the signals and the requests that follow. A test usually overrides one or
 * two routes of a healthy server, creates the state, which starts checking by itself, and then
 * spins the event loop with QTRY macros until the expected state appears. Other tests use the
 * parts of a check directly, such as the terms checker and the user info fetch. The last group
 * watches weak pointers to prove that running requests and dialogs do not keep an account alive.
 * Timeouts held in static settings are shared between tests, so they have to be put back.
 */
#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountapp.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "accounts/connectionvalidator.h"
#include "accounts/termsofservicechecker.h"
#include "accounts/userinfo.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "creds/credentialsfactory.h"
#include "creds/httpcredentialsgui.h"
#include "creds/webflowcredentials.h"
#include "dialogs/accountdialogs.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "engine/syncoptions.h"
#include "services/accountfactory.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"

#include "fakedav.h"
#include "fakeserver.h"
#include "squidproxy.h"
#include "testaccount.h"
#include "testenv.h"
#include "testkeychain.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QInputDialog>
#include <QLineEdit>
#include <QMetaEnum>
#include <QNetworkProxy>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

// Reply is used as a column type in the data tables, and QTest stores such values through the meta
// type system, so the type has to be declared here before the first addColumn<Reply>.
Q_DECLARE_METATYPE(Kiv::Test::Reply)

namespace {

// Filled by captureWarnings and emptied in init, so a test sees the warnings of its own row.
// freshAccountConnects reads it to notice an event that has no signal.
QStringList s_warnings;
QtMessageHandler s_previousHandler = nullptr;

// Records warnings and hands each message, of whatever type, on to the handler that was installed
// before. Without that call the test output would lose its messages while this handler is active.
void captureWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        s_warnings.append(message);
    s_previousHandler(type, context, message);
}

// Served with status 403. The body makes the difference: a 403 without it ends as NetworkError in
// failureVerdicts, while this one leads to NeedToSignTermsOfService.
const QByteArray termsExceptionBody = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                      "<d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\">\n"
                                      "  <s:exception>FWA\\TermsOfService\\TermsNotSignedException</s:exception>\n"
                                      "  <s:message>Terms of service not signed!</s:message>\n"
                                      "</d:error>";

QByteArray statusBody(bool maintenance)
{
    return QByteArrayLiteral("{\"installed\":true,\"maintenance\":") + (maintenance ? "true" : "false")
        + QByteArrayLiteral(",\"needsDbUpgrade\":false,\"version\":\"28.0.1.0\",\"versionstring\":\"28.0.1\","
                            "\"productname\":\"Server\"}");
}

// A multistatus answer with a single entry, the user's root folder. It stands for accepted
// credentials in the tests that switch the PROPFIND route between refusal and success.
QByteArray propfindBody()
{
    return FakeDav::multistatus(FakeDav::davResponse(QStringLiteral("/remote.php/dav/files/user/"),
        "<d:getlastmodified>Mon, 01 Jan 2024 10:00:00 GMT</d:getlastmodified>"));
}

// The size of 8 by 8 pixels matters: userInfoEndsWithOrWithoutAvatar gives the account a 4 by 4
// image first and tells the two apart by size.
QByteArray avatarPng()
{
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The quotes are part of the value, as HTTP writes entity tags. The same bytes are sent in the
// ETag header, expected back in If-None-Match and compared with what the state has stored.
const QByteArray appsEtag = "\"apps-1\"";

/// A server that answers every request of a connection check with success.
void routeHealthyServer(FakeServer &server)
{
    // Tests rely on a later route for the same method and path replacing the earlier one. They
    // override single routes after this function has run, and unansweredUserRequestEndsTheCheck
    // calls it again to undo its override.
    server.route("GET", QStringLiteral("/index.php/204"), Reply::text(204));
    server.route("GET", QStringLiteral("/status.php"), Reply::json(statusBody(false)));
    server.route("PROPFIND", QStringLiteral("/remote.php/dav/files/user/"), Reply::xml(propfindBody()));
    server.route("GET", QStringLiteral("/ocs/v1.php/cloud/capabilities"),
        Reply::json(
            "{\"ocs\":{\"meta\":{\"status\":\"ok\",\"statuscode\":100},\"data\":{\"version\":{\"string\":\"28.0.1\"},\n"
            "            \"capabilities\":{\"core\":{\"pollinterval\":60,\"status\":{\"version\":\"28.0.1.0\"}}}}}}"));
    server.route("GET", QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms"),
        Reply::json("{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{\"hasSigned\":true}}}"));
    // The used quota has a fraction on purpose. The user info test expects 1024 bytes from 1024.7,
    // so a value that is not a whole number has to be accepted and cut down.
    server.route("GET", QStringLiteral("/ocs/v1.php/cloud/user"),
        Reply::json("{\"ocs\":{\"meta\":{\"statuscode\":100},\"data\":{\"id\":\"user\",\"display-name\":\"User One\",\n"
                    "            \"quota\":{\"used\":1024.7,\"quota\":4096}}}}"));
    server.route("GET", QStringLiteral("/index.php/avatar/user/128"),
        Reply{200, {{"Content-Type", "image/png"}}, avatarPng()});
    // A handler instead of a fixed reply, because the answer depends on the request. The first
    // fetch carries no matching tag and gets the list of two apps with its ETag; a fetch that
    // sends the tag back gets an empty 304.
    server.route("GET", QStringLiteral("/ocs/v2.php/core/navigation/apps"), [](const RecordedRequest &request) {
        if (request.header("if-none-match") == appsEtag)
            return Reply::text(304).header("ETag", appsEtag);
        return Reply::json("{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":[\n"
                           "            "
                           "{\"id\":\"files\",\"name\":\"Files\",\"href\":\"https://cloud.example/apps/files/"
                           "\",\"icon\":\"https://cloud.example/files.svg\"},\n"
                           "            "
                           "{\"id\":\"mail\",\"name\":\"Mail\",\"href\":\"https://cloud.example/apps/mail/"
                           "\",\"icon\":\"https://cloud.example/mail.svg\"}]}}")
            .header("ETag", appsEtag);
    });
}

} // namespace

class TestAccountState : public QObject {
    Q_OBJECT

private:
    // The server is declared after the environment, so it is also destroyed first if the object
    // goes away without cleanup having run.
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;

    /// The fake server's account, with the user's name saved as the wizard saves it.
    AccountPtr serverAccount() const
    {
        auto account = makeAccount(_server->url(), QStringLiteral("user"), QStringLiteral("secret"));
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("user"));
        return account;
    }

    // Takes the first argument of each recorded stateChanged signal, in the order of emission.
    // Looking at the history also finds a state that was left again between two polls of a QTRY
    // macro, which a comparison with the current state could miss.
    static QList<AccountState::State> statesOf(const QSignalSpy &spy)
    {
        QList<AccountState::State> states;
        for (const auto &arguments : spy)
            states.append(arguments.at(0).value<AccountState::State>());
        return states;
    }

private slots:
    void initTestCase()
    {
        // Loopback requests must not meet a proxy of the machine.
        for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            qunsetenv(name);
        s_previousHandler = qInstallMessageHandler(captureWarnings);
    }

    // QTest runs this before each data row, so a row starts with its own environment, a new server
    // and healthy routes. The two ConnectionValidator timeouts are static and outlive a test; some
    // tests shorten them (1500 overall, 300 per request), and without the reset here those values
    // would leak into the tests that follow.
    void init()
    {
        _env = std::make_unique<TestEnv>();
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        routeHealthyServer(*_server);
        ConnectionValidator::setOverallTimeout(0);
        ConnectionValidator::setRequestTimeout(ConnectionValidator::defaultRequestTimeout);
        s_warnings.clear();
    }

    // The reverse order of init: the server goes while the environment still exists.
    void cleanup()
    {
        _server.reset();
        _env.reset();
    }

    // The row names must be the exact names of the enum keys, because states() compares the
    // current data tag with the key that the meta enum gives for the number.
    void states_data()
    {
        QTest::addColumn<AccountState::State>("state");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("text");

        QTest::newRow("SignedOut") << AccountState::SignedOut << 0 << "Signed out";
        QTest::newRow("Disconnected") << AccountState::Disconnected << 1 << "Disconnected";
        QTest::newRow("Connected") << AccountState::Connected << 2 << "Connected";
        QTest::newRow("ServiceUnavailable") << AccountState::ServiceUnavailable << 3 << "Service unavailable";
        QTest::newRow("RedirectDetected") << AccountState::RedirectDetected << 4 << "Redirect detected";
        QTest::newRow("MaintenanceMode") << AccountState::MaintenanceMode << 5 << "Maintenance mode";
        QTest::newRow("NetworkError") << AccountState::NetworkError << 6 << "Network error";
        QTest::newRow("ConfigurationError") << AccountState::ConfigurationError << 7 << "Configuration error";
        QTest::newRow("AskingCredentials") << AccountState::AskingCredentials << 8 << "Asking Credentials";
        QTest::newRow("NeedToSignTermsOfService")
            << AccountState::NeedToSignTermsOfService << 9 << "Need the user to accept the terms of service";
    }

    void states()
    {
        QFETCH(AccountState::State, state);
        QFETCH(int, number);
        QFETCH(QString, text);

        QCOMPARE(int(state), number);
        QCOMPARE(AccountState::stateString(state), text);
        // The fixed count catches a state that was added to the enum without a row in this table.
        // With ten keys and rows numbered 0 to 9, a new state fails here until the count, and with
        // it the table, is brought up to date.
        const QMetaEnum metaEnum = QMetaEnum::fromType<AccountState::State>();
        QCOMPARE(metaEnum.keyCount(), 10);
        QCOMPARE(QString::fromLatin1(metaEnum.valueToKey(number)), QString::fromLatin1(QTest::currentDataTag()));
    }

    // No call starts the check here: constructing the state is enough. Right after construction
    // the state is still Disconnected, as the event loop has not run yet.
    void freshAccountConnects()
    {
        auto account = serverAccount();
        AccountStatePtr state(new AccountState(account));
        QCOMPARE(state->state(), AccountState::Disconnected);
        // The default delay is at least one minute and less than five, so 60000 passes and 300000
        // does not. Tests that have to wait for the delay must therefore set a short one
        // themselves.
        QVERIFY(state->reconnectionDelay() >= 60000 && state->reconnectionDelay() < 300000);
        // The spy has to exist before the event loop runs, otherwise the signal of the first apps
        // fetch could be missed and the count below would stay at 0.
        QSignalSpy apps(state.data(), &AccountState::hasFetchedNavigationApps);

        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 10000);
        QCOMPARE(state->connectionStatus(), ConnectionValidator::Connected);
        QVERIFY(state->connectionErrors().isEmpty());
        QCOMPARE(account->serverVersion(), QStringLiteral("28.0.1.0"));
        QCOMPARE(account->capabilities()
                     .raw()
                     .value(QStringLiteral("core"))
                     .toMap()
                     .value(QStringLiteral("pollinterval"))
                     .toInt(),
            60);
        QCOMPARE(account->davUser(), QStringLiteral("user"));
        QCOMPARE(account->davDisplayName(), QStringLiteral("User One"));
        QVERIFY(!account->avatar().isNull());
        QVERIFY(!state->isValidatorRunning());

        // The navigation apps: one request, then a 304 keeps the list.
        QTRY_COMPARE(apps.count(), 1);
        QCOMPARE(_server->requests("GET", QStringLiteral("/ocs/v2.php/core/navigation/apps")).size(), 1);
        const auto firstList = state->navigationApps();
        QCOMPARE(firstList.size(), 2);
        QCOMPARE(state->findNavigationApp(QStringLiteral("mail"))->url(),
            QUrl(QStringLiteral("https://cloud.example/apps/mail/")));
        QCOMPARE(state->navigationAppsEtag(), appsEtag);

        state->fetchNavigationApps();
        // A 304 leaves the list alone and emits no hasFetchedNavigationApps, so there is no signal
        // to wait for. The warning with the text Not Modified is the sign that the answer has been
        // handled; the count of 1 further down confirms that the signal stayed away.
        QTRY_VERIFY(s_warnings.join(QLatin1Char('\n')).contains(QLatin1String("Not Modified")));
        const auto second = _server->requests("GET", QStringLiteral("/ocs/v2.php/core/navigation/apps"));
        QCOMPARE(second.size(), 2);
        QCOMPARE(second.last().header("if-none-match"), appsEtag);
        QCOMPARE(second.last().query.queryItemValue(QStringLiteral("absolute")), QStringLiteral("true"));
        QCOMPARE(state->navigationApps(), firstList);
        QCOMPARE(apps.count(), 1);
    }

    // The server is reachable only through squid (its name resolves nowhere else). A proxy set by hand on
    // the account, as the wizard and the network page set it, carries the account's connection check: right
    // away, and once the account was saved and restored as at a restart.
    void manualProxyCarriesTheAccount_data()
    {
        QTest::addColumn<bool>("restored");
        QTest::newRow("set by hand") << false;
        QTest::newRow("restored at a start") << true;
    }

    void manualProxyCarriesTheAccount()
    {
        QFETCH(bool, restored);
        SquidProxy squid;
        squid.addHost(QStringLiteral("cloud.proxied.test"));
        QString error;
        QVERIFY2(squid.start(&error), qPrintable(error));
        QUrl url = _server->url();
        url.setHost(QStringLiteral("cloud.proxied.test"));
        // Saving and restoring go through the configuration, so it is pointed at a directory of
        // this row's environment before the manager exists. The accounts of one row then cannot
        // show up in another.
        QVERIFY(ConfigFile::setConfDir(_env->makeDir(QStringLiteral("conf"))));
        AccountDialogs dialogs;
        AccountManager::setUiDelegate(&dialogs);
        AccountManager manager;
        // Runs on each way out, also when a failed QVERIFY returns early. Being declared after the
        // dialogs and the manager, it runs before they are destroyed, so the manager is shut down
        // while it is alive and the static delegate pointer does not outlast the local dialogs
        // object.
        const auto restore = qScopeGuard([&manager] {
            manager.shutdown();
            AccountManager::setUiDelegate(nullptr);
        });

        AccountPtr account = AccountManager::createAccount();
        account->setUrl(url);
        account->setDavUser(QStringLiteral("user"));
        account->setCredentials(new HttpCredentials(QStringLiteral("user"), QStringLiteral("secret")));
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("user"));
        account->setProxySettings(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), squid.port(), true,
            squid.user(), squid.password());
        AccountStatePtr state;
        if (restored) {
            manager.addAccount(account);
            manager.save(false);
            // The password reaches the keychain some time after save returns. Restoring before it
            // has arrived would give an account without a proxy password, so the test waits for
            // the stored value first.
            QTRY_COMPARE(readKeychain(AccountManager::proxyPasswordKeychainKey(account)), squid.password().toUtf8());
            manager.shutdown();
            // Dropping the local handle lets the restored account be a new object built from the
            // saved settings, rather than the one whose proxy was set by hand above.
            account.reset();
            QCOMPARE(manager.restore(false), AccountManager::AccountsRestoreSuccess);
            state = manager.accounts().value(0);
            QVERIFY(state);
            account = state->account();
            // The user's credentials are not what this is about: ready at once.
            account->setCredentials(new HttpCredentials(QStringLiteral("user"), QStringLiteral("secret")));
            QCOMPARE(account->proxyType(), QNetworkProxy::HttpProxy);
            // The proxy type is there as soon as restore returns, but the password is read from
            // the keychain asynchronously and has to be waited for.
            QTRY_COMPARE(account->proxyPassword(), squid.password());
            // A check that began before the keychain gave the password is done with; the next one counts.
            QTRY_VERIFY(!state->isValidatorRunning());
            state->checkConnectivity();
        } else {
            state = AccountStatePtr(new AccountState(account));
        }

        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
        QVERIFY(!_server->requests("GET", QStringLiteral("/status.php")).isEmpty());
        // Being connected does not by itself show which way the requests went. The proxy's log
        // does: it must hold a status.php request made under the proxy user, so the login at the
        // proxy worked as well.
        const auto log = squid.accessLog();
        QVERIFY(std::any_of(log.cbegin(), log.cend(), [&](const SquidProxy::Entry &e) {
            return e.user == squid.user() && e.url.contains(QLatin1String("/status.php"));
        }));
    }

    void maintenanceHoldsBack()
    {
        _server->route("GET", QStringLiteral("/status.php"), Reply::json(statusBody(true)));
        AccountStatePtr state(new AccountState(serverAccount()));
        // Replaces the default of one minute or more, which would exceed the 10 seconds the test
        // waits for Connected.
        state->setReconnectionDelay(400);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::MaintenanceMode, 10000);
        // A server in maintenance ends the check at status.php, so the request that needs the
        // user's credentials is not sent.
        QVERIFY(_server->requests("PROPFIND", QStringLiteral("/remote.php/dav/files/user/")).isEmpty());

        // The server is back: the first Connected verdict is held back by the reconnection delay.
        _server->route("GET", QStringLiteral("/status.php"), Reply::json(statusBody(false)));
        // Started before the check, so the measured time includes the whole hold. Starting it
        // after the verdict could give slightly less than 400 ms for a hold of the right length.
        QElapsedTimer sinceBack;
        sinceBack.start();
        state->checkConnectivity();
        // The verdict and the state are separate: the validator already reports Connected while
        // the state still says MaintenanceMode. The test makes no further call after this; the
        // state connects by itself once the delay is over.
        QTRY_COMPARE(state->lastConnectionValidatorStatus(), ConnectionValidator::Connected);
        QCOMPARE(state->state(), AccountState::MaintenanceMode);

        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 10000);
        QVERIFY(sinceBack.elapsed() >= 400);
    }

    void failureVerdicts_data()
    {
        QTest::addColumn<int>("propfindStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<AccountState::State>("expected");
        QTest::addColumn<ConnectionValidator::Status>("verdict");

        QTest::newRow("503") << 503 << QByteArray() << AccountState::ServiceUnavailable
                             << ConnectionValidator::ServiceUnavailable;
        QTest::newRow("401") << 401 << QByteArray() << AccountState::AskingCredentials
                             << ConnectionValidator::CredentialsWrong;
        // A 403 without the terms exception in its body gets the general verdict Timeout, which
        // the state shows as NetworkError.
        QTest::newRow("403 other") << 403 << QByteArray() << AccountState::NetworkError << ConnectionValidator::Timeout;
    }

    void failureVerdicts()
    {
        QFETCH(int, propfindStatus);
        QFETCH(QByteArray, body);
        QFETCH(AccountState::State, expected);
        QFETCH(ConnectionValidator::Status, verdict);

        _server->route("PROPFIND", QStringLiteral("/remote.php/dav/files/user/"), Reply::text(propfindStatus, body));
        AccountStatePtr state(new AccountState(serverAccount()));
        QSignalSpy changes(state.data(), &AccountState::stateChanged);
        // Searches the recorded changes rather than the current state, so the row passes even if
        // the state has moved on by the time of the poll. The same record then shows that
        // Connected did not occur at any point.
        QTRY_VERIFY_WITH_TIMEOUT(statesOf(changes).contains(expected), 10000);
        QCOMPARE(state->lastConnectionValidatorStatus(), verdict);
        QVERIFY(!statesOf(changes).contains(AccountState::Connected));
    }

    void termsOfServiceNeedSigning()
    {
        _server->route("PROPFIND", QStringLiteral("/remote.php/dav/files/user/"), Reply::xml(termsExceptionBody, 403));
        auto account = serverAccount();
        AccountStatePtr state(new AccountState(account));
        QSignalSpy terms(state.data(), &AccountState::termsOfServiceChanged);

        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::NeedToSignTermsOfService, 10000);
        // One signal for entering the state, carrying the account and the new state. The count is
        // followed through the test: it stays at 1 when a second check finds the same, and becomes
        // 2 when the account connects after signing.
        QCOMPARE(terms.count(), 1);
        QCOMPARE(terms.at(0).at(0).value<AccountPtr>(), account);
        QCOMPARE(terms.at(0).at(1).value<AccountState::State>(), AccountState::NeedToSignTermsOfService);

        // A second check that finds the same keeps quiet.
        state->checkConnectivity();
        QTRY_VERIFY(!state->isValidatorRunning());
        QCOMPARE(state->state(), AccountState::NeedToSignTermsOfService);
        QCOMPARE(terms.count(), 1);

        // The user signs on the server; the periodic check brings the account back.
        _server->route("PROPFIND", QStringLiteral("/remote.php/dav/files/user/"), Reply::xml(propfindBody()));
        // Brings the periodic check down to 200 ms, so the recovery comes from the timer and not
        // from a call to checkConnectivity in the test.
        state->setCheckInterval(200);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 10000);
        QCOMPARE(terms.count(), 2);
        QCOMPARE(terms.at(1).at(1).value<AccountState::State>(), AccountState::Connected);
    }

    // A request of a sync run that the server refuses for unsigned terms asks at once, not at the next
    // connection check a minute later.
    void termsRefusedDuringASyncAreCheckedAtOnce()
    {
        auto account = serverAccount();
        AccountStatePtr state(new AccountState(account));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 10000);
        QVERIFY(!state->isValidatorRunning());
        // Forgets the requests of the first connection check, so the count at the end covers what
        // the sync run has set off and nothing earlier.
        _server->clearRequests();

        _server->route("PROPFIND", QStringLiteral("/remote.php/dav/files/user/"), Reply::xml(termsExceptionBody, 403));
        _server->route("GET", QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms"),
            Reply::json("{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{\"hasSigned\":false}}}"));
        const QString local = _env->makeDir(QStringLiteral("termssync")) + QLatin1Char('/');
        SyncJournalDb journal(_env->root() + QStringLiteral("/termssync.db"));
        // The engine is given the account but not the AccountState, so the refusal has to reach
        // the state by way of the account.
        SyncEngine engine(account, local, SyncOptions(), QStringLiteral("/"), &journal);
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        QVERIFY(finished.wait(10000));
        // The engine's first PROPFIND meets the 403 with the terms exception, so the run ends
        // without success.
        QCOMPARE(finished.first().first().toBool(), false);

        // The check interval is left at its default here. Reaching the state within 5 seconds
        // therefore shows that the refused request itself started the question about the terms.
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::NeedToSignTermsOfService, 5000);
        QCOMPARE(_server->requests("GET", QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms")).size(), 1);
    }

    void signInAgainWithoutBrowserLoginAsksForThePassword_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::newRow("password refused") << true;
        QTest::newRow("password missing from the keychain") << false;
    }

    // An account from the browser login (or one whose user and password were taken over as such) on a
    // server without that login: the user is asked for the password, not sent to a browser login
    // that cannot happen.
    void signInAgainWithoutBrowserLoginAsksForThePassword()
    {
        QFETCH(bool, stored);
        const QByteArray expected = "Basic " + QByteArrayLiteral("user:secret").toBase64();
        // Accepts exactly one authorization header, user and secret joined by a colon in Base64,
        // and answers 401 to anything else. The outdated or missing password fails with it, and
        // the one typed into the dialog succeeds.
        _server->route("PROPFIND", QStringLiteral("/remote.php/dav/files/user/"),
            [expected](const RecordedRequest &request) {
                return request.header("authorization") == expected ? Reply::xml(propfindBody()) : Reply::text(401);
            });
        auto account = AccountFactory::create();
        account->setUrl(_server->url());
        account->setDavUser(QStringLiteral("user"));
        // As loaded from the settings file; the keychain has no password for it.
        account->setCredentialSettings({{QStringLiteral("webflow_user"), QStringLiteral("user")}});
        // Both rows end at the same question by different ways. With a stored password the server
        // refuses it with 401; otherwise the credentials come from the factory and find nothing in
        // the keychain.
        if (stored)
            account->setCredentials(new WebFlowCredentials(QStringLiteral("user"), QStringLiteral("outdated")));
        else
            account->setCredentials(CredentialsFactory::create(QStringLiteral("webflow")));
        AccountStatePtr state(new AccountState(account));

        QPointer<QInputDialog> dialog;
        // Removes the dialog if a check fails while it is open, so it does not stay on screen as
        // the modal widget of the next row. If the dialog is already gone, the QPointer is null
        // and the delete does nothing.
        auto closeDialog = qScopeGuard([&dialog] { delete dialog.data(); });
        // The assignment inside the condition is intended: the macro evaluates it again on each
        // poll, so the pointer is set in the same moment the dialog appears. The cast keeps
        // another kind of modal window from being taken for the password question.
        QTRY_VERIFY_WITH_TIMEOUT((dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget())), 10000);
        QCOMPARE(state->state(), AccountState::AskingCredentials);
        QCOMPARE(dialog->textEchoMode(), QLineEdit::Password);
        QVERIFY2(dialog->labelText().contains(QStringLiteral("Username: user<br>")), qPrintable(dialog->labelText()));
        // The server has no browser login: it was asked, and nothing offers one.
        QVERIFY(!_server->requests("GET", QStringLiteral("/index.php/login/v2")).isEmpty());
        QVERIFY(_server->requests("POST", QStringLiteral("/index.php/login/v2")).isEmpty());

        dialog->setTextValue(QStringLiteral("secret"));
        dialog->accept();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 10000);
        QCOMPARE(account->credentials()->password(), QStringLiteral("secret"));
        // The last PROPFIND counts, since earlier ones may have carried the refused password. It
        // shows that the new password is really sent and not just stored.
        QCOMPARE(
            _server->requests("PROPFIND", QStringLiteral("/remote.php/dav/files/user/")).last().header("authorization"),
            expected);
    }

    void unansweredUserRequestEndsTheCheck()
    {
        _server->route("GET", QStringLiteral("/ocs/v1.php/cloud/user"), Reply::stall());
        // The user request stalls for good, so the limit on the whole check has to end it. init
        // puts the value back to 0 for the next row.
        ConnectionValidator::setOverallTimeout(1500);
        AccountStatePtr state(new AccountState(serverAccount()));

        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::NetworkError, 10000);
        QCOMPARE(state->connectionStatus(), ConnectionValidator::Timeout);
        QVERIFY(state->connectionErrors().contains(QStringLiteral("Timeout")));
        QVERIFY(!state->isValidatorRunning());
        // One failed check counts as one retry, even though several requests of that check had
        // succeeded before the stalled one.
        QCOMPARE(state->retryCount(), 1);

        // The account checks again later and connects once the server answers.
        routeHealthyServer(*_server);
        state->setCheckInterval(200);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 10000);
    }

    // Every answer ends the terms check, also none at all; only a clear "not signed" asks to sign.
    void termsCheckEndsOnEveryAnswer_data()
    {
        QTest::addColumn<Reply>("terms");
        QTest::addColumn<bool>("needToSign");
        QTest::newRow("signed") << Reply::json(
            "{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{\"hasSigned\":true}}}")
                                << false;
        QTest::newRow("not signed") << Reply::json(
            "{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{\"hasSigned\":false}}}")
                                    << true;
        QTest::newRow("no terms app") << Reply::json("{\"ocs\":{\"meta\":{\"statuscode\":998}}}", 404) << false;
        // The HTTP status decides before any OCS body.
        QTest::newRow("not found, body says not signed")
            << Reply::json("{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{\"hasSigned\":false}}}", 404) << false;
        QTest::newRow("not found, OCS envelope without data")
            << Reply::json("{\"ocs\":{\"meta\":{\"statuscode\":100}}}", 404) << false;
        QTest::newRow("server error, body says not signed")
            << Reply::json("{\"ocs\":{\"meta\":{\"statuscode\":100},\"data\":{\"hasSigned\":false}}}", 500) << false;
        // The last two rows have no HTTP status at all. A dropped connection ends the check by its
        // error, a stalled one by the request timeout of 300 set in the test; neither may be read
        // as unsigned terms.
        QTest::newRow("connection dropped") << Reply::drop() << false;
        QTest::newRow("never answers") << Reply::stall() << false;
    }

    void termsCheckEndsOnEveryAnswer()
    {
        QFETCH(Reply, terms);
        QFETCH(bool, needToSign);
        _server->route("GET", QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms"), terms);
        // This timeout is static and init does not reset it, so the test keeps the old value and
        // the guard restores it even after a failed check.
        const int previousTimeout = TermsOfServiceChecker::requestTimeout();
        TermsOfServiceChecker::setRequestTimeout(300);
        const auto restore = qScopeGuard(
            [previousTimeout] { TermsOfServiceChecker::setRequestTimeout(previousTimeout); });

        // The checker runs on its own with just an account, without an AccountState, so the one
        // done signal counted here comes from the explicit call below.
        TermsOfServiceChecker checker(serverAccount());
        QSignalSpy done(&checker, &TermsOfServiceChecker::done);
        checker.checkServerTermsOfService();
        QVERIFY(done.wait(10000));
        QCOMPARE(done.count(), 1);
        QCOMPARE(checker.needToSign(), needToSign);
    }

    // The user data ends the fetch even when the avatar request fails or never answers; the avatar
    // the account has is kept then.
    void userInfoEndsWithOrWithoutAvatar_data()
    {
        QTest::addColumn<Reply>("avatar");
        QTest::addColumn<bool>("newAvatar");
        QTest::newRow("avatar") << Reply{200, {{"Content-Type", "image/png"}}, avatarPng()} << true;
        QTest::newRow("avatar missing") << Reply::text(404) << false;
        QTest::newRow("avatar never answers") << Reply::stall() << false;
    }

    void userInfoEndsWithOrWithoutAvatar()
    {
        QFETCH(Reply, avatar);
        QFETCH(bool, newAvatar);
        _server->route("GET", QStringLiteral("/index.php/avatar/user/128"), avatar);
        auto account = serverAccount();
        AccountStatePtr state(new AccountState(account));
        // A size different from the 8 by 8 image on the server, so that the size alone tells
        // whether the avatar was replaced. It must be set before the fetch starts.
        QImage previous(4, 4, QImage::Format_ARGB32);
        previous.fill(Qt::blue);
        account->setAvatar(previous);

        UserInfo userInfo(state.data(), true, true);
        userInfo.setRequestTimeout(300);
        QSignalSpy fetched(&userInfo, &UserInfo::fetchedLastInfo);
        QSignalSpy quota(&userInfo, &UserInfo::quotaUpdated);
        // Activation starts the fetch, so the timeout and both spies have to be in place before
        // it.
        userInfo.setActive(true);
        QVERIFY(fetched.wait(10000));
        QCOMPARE(fetched.count(), 1);
        QCOMPARE(quota.count(), 1);
        QCOMPARE(userInfo.lastQuotaUsedBytes(), 1024);
        QCOMPARE(userInfo.lastQuotaTotalBytes(), 4096);
        QCOMPARE(account->davDisplayName(), QStringLiteral("User One"));
        // With the avatar served, the size goes from 4 by 4 to 8 by 8 and the comparison gives
        // true. After a 404 or a stalled request the image is still 4 by 4 and it gives false,
        // matching the column.
        QCOMPARE(account->avatar().size() != previous.size(), newAvatar);
        // The next refresh is planned at the regular interval.
        QVERIFY(userInfo.refreshTimer().isActive());
    }

    // Terms to sign pause the account's folders; signing undoes that pause, never the user's own.
    void termsOfServicePauseKeepsTheUsersPause_data()
    {
        QTest::addColumn<bool>("pausedByUser");
        QTest::newRow("running folder") << false;
        QTest::newRow("folder paused by the user") << true;
    }

    void termsOfServicePauseKeepsTheUsersPause()
    {
        QFETCH(bool, pausedByUser);
        _server->route("PROPFIND", QStringLiteral("/remote.php/dav/files/user/"), Reply::xml(termsExceptionBody, 403));
        AccountManager accountManager;
        FolderMan folderMan(&accountManager);
        // With the scheduler off, the folder is not synced during the test, so its pause flag is
        // affected by the terms handling alone.
        folderMan.scheduler().setSyncEnabled(false);
        AccountStatePtr state(new AccountState(serverAccount()));
        FolderDefinition definition;
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("sync")));
        definition.targetPath = QStringLiteral("/");
        definition.alias = QStringLiteral("sync");
        definition.paused = pausedByUser;
        Folder *folder = folderMan.addFolder(state.data(), definition);
        QVERIFY(folder);

        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::NeedToSignTermsOfService, 10000);
        // Holds in both rows, whoever paused the folder. The difference shows after the recovery:
        // the running folder must be running again, the one paused by the user must still be
        // paused.
        QVERIFY(folder->isSyncPaused());

        _server->route("PROPFIND", QStringLiteral("/remote.php/dav/files/user/"), Reply::xml(propfindBody()));
        state->setCheckInterval(200);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 10000);
        QCOMPARE(folder->isSyncPaused(), pausedByUser);
        // The folder was created with a plain pointer to the state. As the later local, the state
        // is destroyed before folderMan, so the folders have to be unloaded while it still exists.
        folderMan.unloadAndDeleteAllFolders();
    }

    // The running check does not keep the account state: the last handle going ends both at once.
    void droppingTheLastHandleEndsTheRunningCheck()
    {
        _server->route("PROPFIND", QStringLiteral("/remote.php/dav/files/user/"), Reply::stall());
        auto account = serverAccount();
        AccountStatePtr state(new AccountState(account));
        // Waits until the server has the stalled request, which places the check in the middle of
        // its work when the handle is dropped.
        QTRY_COMPARE_WITH_TIMEOUT(_server->requests("PROPFIND", QStringLiteral("/remote.php/dav/files/user/")).size(),
            1, 10000);
        QVERIFY(state->isValidatorRunning());

        const QWeakPointer<Account> accountLeft = account;
        // The local handle has to go, or it would keep the account alive by itself and the weak
        // pointer could not become null.
        account.clear();
        const QPointer<AccountState> stateLeft = state.data();
        state.reset();
        // A plain QVERIFY, with no turn of the event loop since the reset: the state has to be
        // gone immediately. The account may take a little longer, hence the QTRY macro for it.
        QVERIFY(!stateLeft);
        // The abandoned check goes too, and with it the last hold on the account.
        QTRY_VERIFY_WITH_TIMEOUT(accountLeft.isNull(), 10000);
    }

    void removingOrReplacingTheAccountEndsItsRequests_data()
    {
        QTest::addColumn<QString>("stalledPath");
        QTest::addColumn<bool>("replace");
        // Two requests, each with both endings, make four rows. The names are built from the loop
        // value, for example "navigation apps, removed".
        for (const bool replace : {false, true}) {
            const char *how = replace ? "replaced" : "removed";
            QTest::addRow("navigation apps, %s", how) << QStringLiteral("/ocs/v2.php/core/navigation/apps") << replace;
            QTest::addRow("availability probe, %s", how) << QStringLiteral("/index.php/204") << replace;
        }
    }

    // A request the state started, still waiting for its answer, does not keep the account alive.
    void removingOrReplacingTheAccountEndsItsRequests()
    {
        QFETCH(QString, stalledPath);
        QFETCH(bool, replace);
        _server->route("GET", stalledPath, Reply::stall());
        const bool probe = stalledPath == QLatin1String("/index.php/204");
        // The probe runs only while the server cannot be reached.
        if (probe)
            _server->route("GET", QStringLiteral("/status.php"), Reply::text(404));

        AccountManager manager;
        AccountPtr account = serverAccount();
        const QWeakPointer<Account> accountLeft = account;
        AccountStatePtr state(manager.addAccount(account));
        account.clear();
        // The probe rows need checks to follow quickly, and the default interval could be longer
        // than the wait below.
        if (probe)
            state->setCheckInterval(100);
        QTRY_VERIFY_WITH_TIMEOUT(!_server->requests("GET", stalledPath).isEmpty(), 10000);

        // Replacing keeps the state and the manager's entry and swaps the account inside; removing
        // ends the entry, and the local handle must go too because the state holds the account. In
        // both cases it is the first account that has to disappear.
        if (replace) {
            state->setAccount(serverAccount());
        } else {
            manager.deleteAccount(state.data());
            state.reset();
        }
        QTRY_VERIFY_WITH_TIMEOUT(accountLeft.isNull(), 10000);
    }

    void removingOrReplacingTheAccountEndsItsQuestion_data()
    {
        QTest::addColumn<QString>("authType");
        QTest::addColumn<bool>("dialogShown");
        QTest::addColumn<bool>("replace");
        // Two kinds of credentials, two moments and two endings give eight rows, such as "webflow,
        // probe running, replaced".
        for (const char *authType : {"http", "webflow"}) {
            for (const bool dialogShown : {false, true}) {
                for (const bool replace : {false, true}) {
                    QTest::addRow("%s, %s, %s", authType, dialogShown ? "dialog shown" : "probe running",
                        replace ? "replaced" : "removed")
                        << QString::fromLatin1(authType) << dialogShown << replace;
                }
            }
        }
    }

    // A password question open for an account that is removed or replaced ends: nobody is asked for it, and
    // nothing it started keeps the account alive.
    void removingOrReplacingTheAccountEndsItsQuestion()
    {
        QFETCH(QString, authType);
        QFETCH(bool, dialogShown);
        QFETCH(bool, replace);
        const QByteArray expected = "Basic " + QByteArrayLiteral("user:secret").toBase64();
        _server->route("PROPFIND", QStringLiteral("/remote.php/dav/files/user/"),
            [expected](const RecordedRequest &request) {
                return request.header("authorization") == expected ? Reply::xml(propfindBody()) : Reply::text(401);
            });
        // No browser login: the user is asked for the password once the probe has its answer.
        const QString loginFlow = QStringLiteral("/index.php/login/v2");
        // Chooses the moment at which the account goes away. A 404 finishes the probe for the
        // browser login and the password dialog opens; a stalled answer keeps the probe waiting
        // with no dialog yet.
        _server->route("GET", loginFlow, dialogShown ? Reply::text(404) : Reply::stall());

        // The manager outlives the row: the keychain jobs of a removed account end after it.
        auto *manager = new AccountManager(this);
        AccountPtr account = AccountFactory::create();
        account->setUrl(_server->url());
        account->setDavUser(QStringLiteral("user"));
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("user"));
        // Both kinds start with a password the server refuses, so the 401 brings them to the same
        // question through their own code.
        if (authType == QLatin1String("http"))
            account->setCredentials(new HttpCredentialsGui(QStringLiteral("user"), QStringLiteral("outdated"), {}, {}));
        else
            account->setCredentials(new WebFlowCredentials(QStringLiteral("user"), QStringLiteral("outdated")));
        const QWeakPointer<Account> accountLeft = account;
        AccountStatePtr state(manager->addAccount(account));
        account.clear();

        QPointer<QWidget> dialog;
        auto closeDialog = qScopeGuard([&dialog] { delete dialog.data(); });
        if (dialogShown) {
            QTRY_VERIFY_WITH_TIMEOUT((dialog = QApplication::activeModalWidget()), 10000);
            QVERIFY(qobject_cast<QInputDialog *>(dialog));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!_server->requests("GET", loginFlow).isEmpty(), 10000);
        }
        // True at both moments: the state turns to AskingCredentials when the question begins,
        // before a dialog is visible.
        QCOMPARE(state->state(), AccountState::AskingCredentials);

        if (replace) {
            state->setAccount(serverAccount());
        } else {
            manager->deleteAccount(state.data());
            state.reset();
        }
        QTRY_VERIFY_WITH_TIMEOUT(accountLeft.isNull(), 10000);
        // In the dialog rows this waits for the open question to be withdrawn. In the probe rows
        // the pointer was null from the start, and the check after it matters instead: the
        // abandoned probe must not open a dialog afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog, 10000);
        QVERIFY(!QApplication::activeModalWidget());
    }

    // A receiver of the state change may remove the account while the verdict is being delivered.
    void accountRemovedWhileTheVerdictIsDelivered_data()
    {
        QTest::addColumn<Reply>("propfind");
        QTest::addColumn<AccountState::State>("removeAt");
        QTest::newRow("time-out") << Reply::stall() << AccountState::NetworkError;
        QTest::newRow("connection dropped") << Reply::drop() << AccountState::NetworkError;
        QTest::newRow("503") << Reply::text(503) << AccountState::ServiceUnavailable;
    }

    void accountRemovedWhileTheVerdictIsDelivered()
    {
        QFETCH(Reply, propfind);
        QFETCH(AccountState::State, removeAt);
        _server->route("PROPFIND", QStringLiteral("/remote.php/dav/files/user/"), propfind);
        // Lets the stalled row end by its request time-out after 300 instead of the default. The
        // other two rows get their answer or error without it.
        ConnectionValidator::setRequestTimeout(300);

        AccountStatePtr state(new AccountState(serverAccount()));
        const QPointer<AccountState> stateLeft = state.data();
        QList<AccountState::State> seen;
        // The handler drops the last handle while the state is still emitting the signal, so the
        // code that delivers the verdict has to cope with its object being gone when emit returns.
        // The history records what was delivered up to then.
        connect(state.data(), &AccountState::stateChanged, this, [&](AccountState::State newState) {
            seen.append(newState);
            if (newState == removeAt)
                state.reset();
        });
        QTRY_VERIFY_WITH_TIMEOUT(!stateLeft, 10000);
        // Nothing may arrive after the removal, so the state that triggered it is the last one
        // seen. The list cannot be empty here, because the handler appends to it before it resets
        // the handle.
        QCOMPARE(seen.last(), removeAt);
    }
};

// The password dialogs are widgets and need the QApplication that this macro creates in a build
// with Qt Widgets. The moc output is included below because the Q_OBJECT class is defined in this
// source file and its generated code needs the full definition.
QTEST_MAIN(TestAccountState)
#include "tst_accountstate.moc"
