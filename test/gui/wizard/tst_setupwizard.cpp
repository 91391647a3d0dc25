/*
 * Drives the account set-up wizard through its real widgets, against scripted fake servers, an
 * Apache DAV server and a squid proxy, and checks what each path leaves behind. A test opens the
 * wizard, types into its pages and waits for the page that the server's answers lead to. Finishing
 * or leaving then shows as a number in the receiver, and the accounts, folders, settings file and
 * keychain are compared with what should be there. The account manager, browser catcher and
 * receiver are shared by all tests, so init and cleanup bracket each one with a fresh environment
 * and folder manager. A fake server must be listening before it is scripted, and single answers
 * are replaced by adding routes after that.
 */
#include "wizard/fenwoldsetupwizard.h"

#include "accessibletree.h"
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "accounts/termsofservicechecker.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "creds/flow2authwidget.h"
#include "davserver.h"
#include "dialogs/folderdialogs.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "folderrun.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "modalanswer.h"
#include "network/abstractcredentials.h"
#include "network/simplenetworkjob.h"
#include "squidproxy.h"
#include "syncjournaldb.h"
#include "testenv.h"
#include "testfiles.h"
#include "testkeychain.h"
#include "urlcatcher.h"
#include "utility.h"
#include "vfs.h"
#include "vfspluginloader.h"
#include "widgets/webview.h"
#include "wizard/fenwoldadvancedsetuppage.h"
#include "wizard/fenwoldhttpcredspage.h"
#include "wizard/fenwoldsetuppage.h"
#include "wizard/fenwoldwizard.h"
#include "wizard/flow2authcredspage.h"
#include "wizard/slideshow.h"
#include "wizard/termsofservicecheckwidget.h"
#include "wizard/termsofservicewizardpage.h"
#include "wizard/welcomepage.h"
#include "wizard/wizardproxysettingsdialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <algorithm>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// Distinctive on purpose for the checks: checkRegisteredAndSync searches every file of the test
// environment for these bytes, so the text must not turn up there for another reason.
const QString appPassword = QStringLiteral("app-pw-7731-secret");

// Served both by the fake servers and, as a plain file, by Apache, so a change here reaches the
// server probe of nearly every test.
QByteArray statusJson()
{
    return R"({"installed":true,"maintenance":false,"needsDbUpgrade":false,"version":"28.0.1.2","versionstring":"28.0.1"})";
}

// The display name is the id in capitals, for instance "alice" and "ALICE", so the two fields stay
// distinguishable in an answer.
QByteArray userJson(const QString &id)
{
    return QJsonDocument(
        QJsonObject{{QStringLiteral("ocs"),
            QJsonObject{{QStringLiteral("meta"), QJsonObject{{QStringLiteral("statuscode"), 100}}},
                {QStringLiteral("data"),
                    QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("display-name"), id.toUpper()}}}}}})
        .toJson();
}

// Describes one collection and nothing inside it. Callers pass the path of the request, so the
// answer is always about the resource that was asked for.
QByteArray multistatus(const QString &href)
{
    return FakeDav::multistatus(FakeDav::davResponse(href,
        "<d:getlastmodified>Mon, 01 Jan 2024 00:00:00 GMT</d:getlastmodified>"
        "<d:resourcetype><d:collection/></d:resourcetype>"));
}

// Every file below `dir` that holds `text`.
QStringList filesContaining(const QString &dir, const QByteArray &text)
{
    // Hidden files count as well, since a leaked secret could sit in one. A file that cannot be
    // opened is not listed, and each file is read whole, which suits the small trees of a test.
    QStringList found;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
            found.append(file.fileName());
    }
    return found;
}

} // namespace

/// The application's side of the wizard: records fenWoldWizardDone.
class DoneReceiver : public QObject {
    Q_OBJECT

public:
    // One entry per call, in order. Comparing with a one-element list therefore checks both the
    // result and that the wizard reported only once.
    QList<int> results;

public slots:
    void wizardDone(int result) { results.append(result); }
};

// Qt Test runs init, one test with one data row, and cleanup in turn, all on the same object.
// Whatever a member keeps between rows has to be cleared in init or torn down in cleanup.
class TestSetupWizard : public QObject {
    Q_OBJECT

private:
    // Owns the directory tree of the running test, including the configuration folder. It is made
    // first and released last, because the folder manager and the accounts work on files below it.
    std::unique_ptr<TestEnv> _env;
    FolderDialogs _folderDialogs;
    AccountManager _accountManager;
    // A pointer, so that each test gets a new one and the restart test can drop and rebuild it
    // halfway. It is given the address of _accountManager, which is declared earlier and so
    // outlives it.
    std::unique_ptr<FolderMan> _folderMan;
    // Stands in for the system browser.
    UrlCatcher _browser{QStringList{QStringLiteral("http"), QStringLiteral("https")}};
    DoneReceiver _receiver;

    // With VANDRA_TEST_SCREENSHOTS naming a folder, the pages are saved there as they are shown.
    // Only pictures are taken here, nothing is checked: a web page is given renderMs to draw itself.
    static void snapshot(QWidget *window, const QString &name, int renderMs = 0)
    {
        // Without the variable this returns before waiting for the window, so ordinary runs lose
        // no time here.
        const QString dir = qEnvironmentVariable("VANDRA_TEST_SCREENSHOTS");
        if (dir.isEmpty())
            return;
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Pending layout requests are delivered now; otherwise the picture could show widgets at
        // the positions they had before the latest change of text or visibility.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (renderMs > 0)
            QTest::qWait(renderMs);
        window->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    // Opening goes through the same static entry point the application uses, with
    // _receiver.wizardDone as the slot to call at the end. The controller comes from instance(),
    // as openSetupWizard itself hands nothing back here.
    FenwoldSetupWizard *openWizard()
    {
        FenwoldSetupWizard::openSetupWizard(&_accountManager, _folderMan.get(), &_receiver, &DoneReceiver::wizardDone,
            nullptr);
        return FenwoldSetupWizard::instance();
    }

    // The click changes the page synchronously, so the page is compared at once without waiting. A
    // failing check leaves only this helper; the calling test runs on until its own next check.
    static void leaveWelcomePage(FenwoldWizard *wizard)
    {
        auto *loginButton = wizard->welcomePage()->findChild<QAbstractButton *>(QStringLiteral("loginButton"));
        QVERIFY(loginButton);
        loginButton->click();
        QCOMPARE(wizard->currentId(), int(PageServer));
    }

    // Returns as soon as next() has been called. Which page follows depends on the server's
    // answers, so callers wait for the page they expect instead of comparing it directly.
    static void enterServerAddress(FenwoldWizard *wizard, const QString &address)
    {
        auto *leUrl = wizard->serverPage()->findChild<QLineEdit *>(QStringLiteral("leUrl"));
        QVERIFY(leUrl);
        leUrl->setText(address);
        wizard->next();
    }

    // Like the server address, this only starts the credential test. The caller must already be on
    // the credentials page, and must wait for what follows: the next page, or the error label.
    static void enterCredentials(FenwoldWizard *wizard, const QString &user, const QString &password)
    {
        wizard->httpCredsPage()->findChild<QLineEdit *>(QStringLiteral("leUsername"))->setText(user);
        wizard->httpCredsPage()->findChild<QLineEdit *>(QStringLiteral("lePassword"))->setText(password);
        wizard->next();
    }

    // From the welcome page through the server address to alice's credentials, sent.
    static void logInAsAlice(FenwoldWizard *wizard, const QString &address)
    {
        // The order matters: the credentials page is reached only after the server has been
        // probed, and typing earlier would make next() act on the wrong page. On return the
        // credential test is still running, so the caller waits for the advanced, terms or error
        // outcome.
        leaveWelcomePage(wizard);
        enterServerAddress(wizard, address);
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageBasicCredentials), 30000);
        enterCredentials(wizard, QStringLiteral("alice"), appPassword);
    }

    // A new QSettings on the file of the current configuration folder, so a caller reads what is
    // stored under this test's directory. QSettings cannot be copied; returning it by value works
    // because the object is built directly in the caller's variable.
    QSettings configuration() const { return QSettings(ConfigFile().configFile(), QSettings::IniFormat); }

    // Writes the two documents the wizard asks for and then starts the server. The && chain stops
    // at the first failure, so Apache is not started without its files, and `error` stays empty
    // when it was a write that failed. Files a test adds itself go in before this call.
    static bool startApache(DavServer &dav)
    {
        QString error;
        const bool ok = dav.writeServerFile(QStringLiteral("/status.php"), statusJson())
            && dav.writeServerFile(QStringLiteral("/ocs/v1.php/cloud/user"), userJson(dav.user())) && dav.start(&error);
        if (!ok)
            qWarning() << "Apache:" << error;
        return ok;
    }

    // Connect on the last page, and the wizard's end.
    void connectAndFinish(FenwoldWizard *wizard)
    {
        // The tests reach this point by different logins, some with the credential test still
        // running, hence the long wait for the last page.
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageAdvancedSetup), 30000);
        // The button may still be disabled when the page appears, and clicking a disabled button
        // does nothing, which would only show as a timeout further down.
        QTRY_VERIFY(wizard->button(QWizard::FinishButton)->isEnabled());
        wizard->button(QWizard::FinishButton)->click();
        // init emptied the list, so {1} means one report in this test, with the result of a
        // completed wizard. A wizard that is closed reports 0, as cancelAtEachPage expects.
        QTRY_COMPARE_WITH_TIMEOUT(_receiver.results, QList<int>{1}, 30000);
    }

    // The registered account and its folder hold what the wizard set up, the app password is in
    // the keychain only, and a sync brings the server's file down.
    void checkRegisteredAndSync(DavServer &dav, const QString &remoteFolder, const QString &authType)
    {
        // Exactly one account may exist, since cleanup shuts the shared account manager down after
        // each test. The account is taken from memory first; the settings file is then compared
        // separately, so a value that was never saved is noticed.
        const auto accounts = _accountManager.accounts();
        QCOMPARE(accounts.size(), 1);
        const AccountPtr account = accounts.first()->account();
        const auto withoutSlash = [](QString url) {
            while (url.endsWith(QLatin1Char('/')))
                url.chop(1);
            return url;
        };
        const QString baseUrl = withoutSlash(dav.baseUrl().toString());
        QCOMPARE(withoutSlash(account->url().toString()), baseUrl);
        QCOMPARE(account->davUser(), dav.user());

        // The keys name account 0, so these checks rely on the first account of each test being
        // stored under that id although the account manager lives through all tests.
        QSettings settings = configuration();
        QCOMPARE(withoutSlash(settings.value(QStringLiteral("Accounts/0/url")).toString()), baseUrl);
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/authType")).toString(), authType);
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/dav_user")).toString(), dav.user());

        const auto folders = _folderMan->folderMap();
        QCOMPARE(folders.size(), 1);
        Folder *folder = folders.first();
        QCOMPARE(folder->remotePath(), remoteFolder);
        QVERIFY(QFileInfo(folder->definition().localPath).isDir());
        // Looks at the server's own data directory, not at an answer of the server. For "/Sync"
        // this shows that the wizard really created the folder; for "/" it is the data directory
        // itself.
        QVERIFY(QFileInfo(dav.dataDir() + remoteFolder).isDir());

        // The key is formed from the account's own address, user and id, so the entry must be
        // stored under what the finished account uses, not under the address as it was typed.
        const QString key = AbstractCredentials::keychainKey(account->url().toString(), dav.user(), account->id());
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(key), dav.password().toUtf8(), 10000);
        // The search starts at the root of the test environment, so it covers the configuration
        // folder and anything else written below it. An empty list is the only accepted result.
        QCOMPARE(filesContaining(_env->root(), dav.password().toUtf8()), QStringList());

        // With "/Sync" the path ends in "/Sync/hello.txt". With "/" it contains two slashes in a
        // row, which the file system treats as one.
        const QString serverFile = dav.dataDir() + remoteFolder + QStringLiteral("/hello.txt");
        QVERIFY(writeFile(serverFile, "hello from the server\n"));
        // Has to follow the write: the new file is created by the test's own user and must be
        // handed over before the server is asked for it.
        giveToServerUser(dav.dataDir());
        QVERIFY(runFolderSync(_folderMan->scheduler(), folder));
        // The name is appended without a separator, which relies on the folder's local path ending
        // in a slash.
        QFile local(folder->definition().localPath + QStringLiteral("hello.txt"));
        QVERIFY2(local.open(QIODevice::ReadOnly), qPrintable(local.fileName()));
        QCOMPARE(local.readAll(), QByteArray("hello from the server\n"));
    }

    // Nothing of a left wizard stays: no account, no folder, no secret.
    void checkNothingLeft(const QUrl &serverUrl, const QString &user)
    {
        // Memory, settings and keychain are checked separately, because an abandoned wizard could
        // clean up one and forget another.
        QCOMPARE(_accountManager.accounts().size(), 0);
        QCOMPARE(_folderMan->folderMap().size(), 0);
        QSettings settings = configuration();
        settings.beginGroup(QStringLiteral("Accounts"));
        QCOMPARE(settings.childGroups(), QStringList());
        settings.endGroup();
        // The account id is part of the keychain key, so a secret could remain under the key
        // without an id or under that of a first account, "0". Both are looked up.
        for (const QString &id : {QString(), QStringLiteral("0")}) {
            const QString key = AbstractCredentials::keychainKey(serverUrl.toString(), user, id);
            // readKeychain gives this text for a missing entry, which keeps it apart from an entry
            // that exists but is empty.
            QCOMPARE(readKeychain(key), QByteArray("<no entry>"));
        }
    }

    /// A fake server whose answers lead the wizard to the page of `route`: "basic" (no login
    /// flow), "flow2", "webview" (the DAV root redirects), "terms" (basic, the credential test
    /// meets the terms).
    static void scriptServer(FakeServer &server, const QString &route)
    {
        // These answers are common to all routes. Tests that need another answer call route()
        // again after this method, and they count on the later one being used.
        server.route("GET", QStringLiteral("/status.php"), Reply::json(statusJson()));
        server.route("GET", QRegularExpression(QStringLiteral("^/ocs/v1\\.php/cloud/user")),
            Reply::json(userJson(QStringLiteral("alice"))));
        // The handler decides by the Authorization header, since the same paths serve two
        // purposes: without it the wizard is finding out how to log in, with it the credentials
        // are being tested. `route` is captured by value because the handler is called long after
        // this method has returned.
        server.route("PROPFIND", QRegularExpression(QStringLiteral("^/remote\\.php/dav/")),
            [route](const RecordedRequest &request) {
                // An empty header is treated like a missing one, so a request without real
                // credentials cannot pass as logged in.
                if (!request.hasHeader("authorization") || request.header("authorization").isEmpty())
                    return route == QLatin1String("webview")
                        ? Reply::redirect(QUrl(QStringLiteral("http://127.0.0.1:1/login")))
                        : Reply::text(401);
                // The probe without credentials still got 401, so the wizard shows the credentials
                // page first. Only the request that carries the password meets this 403, and the
                // exception named in the body tells it from an ordinary refusal.
                if (route == QLatin1String("terms")) {
                    return Reply::xml(
                        "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\">"
                        "<s:exception>FWA\\TermsOfService\\TermsNotSignedException</s:exception>"
                        "<s:message>Terms of service not signed!</s:message></d:error>",
                        403);
                }
                // Any user name and password is accepted here. Tests that need a password to be
                // really checked use Apache.
                return Reply::xml(multistatus(request.path));
            });
        // What sets "flow2" apart from "basic" is only that these two addresses exist. The poll
        // address gets no answer here; a test that completes the login adds it.
        if (route == QLatin1String("flow2")) {
            server.route("GET", QStringLiteral("/index.php/login/v2"), Reply::text(200, "login"));
            // The endpoint and the login page are absolute addresses of this server, port
            // included, which is why the tests call listen() before scripting.
            const QUrl endpoint = server.url(QStringLiteral("/index.php/login/v2/poll"));
            server.route("POST", QStringLiteral("/index.php/login/v2"),
                Reply::json(
                    QJsonDocument(QJsonObject{{QStringLiteral("poll"),
                                                  QJsonObject{{QStringLiteral("token"), QStringLiteral("tok")},
                                                      {QStringLiteral("endpoint"), endpoint.toString()}}},
                                      {QStringLiteral("login"), server.url(QStringLiteral("/login/abc")).toString()}})
                        .toJson()));
        }
        // Registered for each route but of interest only once the terms page asks. It keeps saying
        // "not signed", so the wizard stays on that page unless a test replaces the answer.
        server.route("GET", QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms"),
            Reply::json(R"({"ocs":{"data":{"hasSigned":false}}})"));
    }

private slots:
    void init()
    {
        // The environment comes first because the configuration folder is made inside it, and the
        // folder is set before any value is written, so the poll interval below lands in the
        // test's own configuration.
        _env = std::make_unique<TestEnv>();
        QVERIFY(_env->isValid());
        QVERIFY(ConfigFile::setConfDir(_env->makeDir(QStringLiteral("conf"))));
        // Sets the countdown between two checks. At 5000 ms a countdown runs out well within the
        // 15-second waits of the terms test, while activationChecksTheTermsOnlyOnTheirPage raises
        // the value to keep countdowns out of the way.
        ConfigFile().setRemotePollInterval(5000);
        _accountManager.resetBlockedAccountIdsForTesting();
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        _folderMan->setUiDelegate(&_folderDialogs);
        // The catcher and the receiver outlive a test. Left uncleared, an address opened or a
        // result reported earlier would upset the exact comparisons, such as one browser address
        // or the result list {1}.
        _browser.clear();
        _receiver.results.clear();
    }

    void cleanup()
    {
        // A test that failed halfway leaves its wizard open, and so do tests that end on a page.
        // The wizard is closed here, or the next openWizard() would only raise the old one.
        if (FenwoldSetupWizard *controller = FenwoldSetupWizard::instance())
            controller->wizard()->close();
        // Closing does not delete the controller at once, so the event loop has to run until the
        // instance is gone.
        QTRY_VERIFY(!FenwoldSetupWizard::instance());
        // The window (and its web view) goes after its controller.
        const auto noWizardWindow = [] {
            // Found by type among the top-level widgets, since no pointer to the window can be
            // relied on after its controller is gone.
            const auto widgets = QApplication::topLevelWidgets();
            return std::none_of(widgets.cbegin(), widgets.cend(),
                [](QWidget *widget) { return qobject_cast<FenwoldWizard *>(widget) != nullptr; });
        };
        QTRY_VERIFY(noWizardWindow());
        // Folders go before the accounts they belong to, then the folder manager, and the
        // environment with its files last. In another order something still alive could reach for
        // an object or file already removed.
        _folderMan->unloadAndDeleteAllFolders();
        _accountManager.shutdown();
        _folderMan.reset();
        _env.reset();
    }

    void welcomePageShowsFourSlidesOnce()
    {
        FenwoldSetupWizard *controller = openWizard();
        QVERIFY(controller);
        FenwoldWizard *wizard = controller->wizard();
        QCOMPARE(wizard->currentId(), int(PageWelcome));
        QVERIFY(wizard->isVisible());
        snapshot(wizard, QStringLiteral("0-welcome"));
        QCOMPARE(wizard->windowTitle(), QStringLiteral("Add %1 account").arg(Theme::instance()->appNameGUI()));
        auto *slideShow = wizard->welcomePage()->findChild<SlideShow *>(QStringLiteral("slideShow"));
        QVERIFY(slideShow);
        QCOMPARE(slideShow->slideCount(), 4);
        // This page is left by its own buttons, so the wizard's Next button must not offer a
        // second way.
        QVERIFY(!wizard->button(QWizard::NextButton)->isVisible());

        // A screen reader reads the text of the slide shown, and follows the show.
        slideShow->stopShow();
        // Slides count from 0, so this is the second one.
        slideShow->setCurrentSlide(1);
        QVERIFY2(findAccessible(wizard, QAccessible::StaticText,
                     QStringLiteral("Secure collaboration & file exchange")),
            qPrintable(describeAccessible(wizard)));

        // Every restart initialises the welcome page again; the show keeps four slides.
        wizard->restart();
        wizard->restart();
        QCOMPARE(slideShow->slideCount(), 4);

        // A second opening raises the same wizard.
        FenwoldSetupWizard::openSetupWizard(&_accountManager, _folderMan.get(), &_receiver, &DoneReceiver::wizardDone,
            nullptr);
        // Comparing the pointers shows that the running controller was kept, rather than replaced
        // by a new one that looks the same.
        QCOMPARE(FenwoldSetupWizard::instance(), controller);
        QVERIFY(FenwoldSetupWizard::raiseWizardIfOpen());
    }

    // What a screen reader finds on each page: every control by its role and its visible text or label.
    void pagesNameTheirControls_data()
    {
        // The rows use three pages: welcome, server and advanced set-up. The test body knows how
        // to reach just these, so a row for another page also needs steps there, or the comparison
        // of the current page fails.
        QTest::addColumn<int>("page");
        QTest::addColumn<QAccessible::Role>("role");
        QTest::addColumn<QString>("name");
        QTest::newRow("previous slide") << int(PageWelcome) << QAccessible::Button << QStringLiteral("Previous slide");
        QTest::newRow("next slide") << int(PageWelcome) << QAccessible::Button << QStringLiteral("Next slide");
        QTest::newRow("server address") << int(PageServer) << QAccessible::EditableText
                                        << QStringLiteral("Server address");
        QTest::newRow("choose what to sync")
            << int(PageAdvancedSetup) << QAccessible::RadioButton << QStringLiteral("Choose what to sync");
        QTest::newRow("virtual files")
            << int(PageAdvancedSetup) << QAccessible::RadioButton
            << QStringLiteral("Use virtual files instead of downloading content immediately (experimental)");
        QTest::newRow("size limit") << int(PageAdvancedSetup) << QAccessible::SpinBox
                                    << QStringLiteral("Ask before syncing folders larger than");
    }

    void pagesNameTheirControls()
    {
        QFETCH(int, page);
        QFETCH(QAccessible::Role, role);
        QFETCH(QString, name);
        // The virtual files choice is one of the rows, so a plugin must be available. The suffix
        // plugin has to be the best one found, since the expected label with "(experimental)" goes
        // with that mode.
        setVfsPluginDirectory(QStringLiteral(VFS_PLUGIN_DIR));
        // A guard rather than a last statement: a failing check returns from the test at once, and
        // the plugin directory would otherwise stay set for the tests that follow.
        const auto restorePlugins = qScopeGuard([] { setVfsPluginDirectory(QString()); });
        QCOMPARE(bestAvailableVfsMode(), Vfs::WithSuffix);
        FakeServer server;
        QVERIFY(server.listen());
        scriptServer(server, QStringLiteral("basic"));

        FenwoldWizard *wizard = openWizard()->wizard();
        if (page != PageWelcome) {
            leaveWelcomePage(wizard);
        }
        if (page == PageAdvancedSetup) {
            enterServerAddress(wizard, server.url().toString());
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageBasicCredentials), 30000);
            enterCredentials(wizard, QStringLiteral("alice"), appPassword);
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageAdvancedSetup), 30000);
        }
        // Confirms the steps above before searching, so a missing control is not blamed on the
        // wrong page.
        QCOMPARE(wizard->currentId(), page);
        QVERIFY(QTest::qWaitForWindowExposed(wizard));
        // On failure the accessible tree of the current page is printed, which shows the roles and
        // names that were there instead.
        QVERIFY2(findAccessible(wizard, role, name), qPrintable(describeAccessible(wizard->currentPage())));
        KIV_VERIFY_ACCESSIBLE(wizard);
    }

    void brandedMediaAboveAndBelowThePages()
    {
        Theme *theme = Theme::instance();
        const QString top = QStringLiteral("<a href=\"https://example.org/help\">Help</a>");
        // Entry 0 appears in the top label and entry 2 in the bottom one. Both are set before the
        // wizard is opened, so the pages already find them when they are built.
        theme->setCustomMedia(0, top);
        theme->setCustomMedia(2, QString());
        // Theme is one object for the whole program, so the values must go back even when a check
        // fails. An invalid QVariant is set here, unlike the empty text above, which is itself a
        // value.
        const auto restore = qScopeGuard([theme] {
            theme->setCustomMedia(0, QVariant());
            theme->setCustomMedia(2, QVariant());
        });

        FenwoldWizard *wizard = openWizard()->wizard();
        // The three page classes differ, and an initializer list needs one element type, hence the
        // casts to QWidget.
        for (QWidget *page :
            {static_cast<QWidget *>(wizard->serverPage()), static_cast<QWidget *>(wizard->httpCredsPage()),
                static_cast<QWidget *>(wizard->advancedSetupPage())}) {
            auto *topLabel = page->findChild<QLabel *>(QStringLiteral("topLabel"));
            auto *bottomLabel = page->findChild<QLabel *>(QStringLiteral("bottomLabel"));
            QVERIFY2(topLabel && bottomLabel, qPrintable(page->objectName()));
            // isHidden() asks about the label itself. isVisible() would be false for any label on
            // a page that is not the current one, whatever its own state.
            QVERIFY(!topLabel->isHidden());
            QCOMPARE(topLabel->text(), top);
            // An empty text is no media: the label stays hidden.
            QVERIFY(bottomLabel->isHidden());
        }
    }

    void hostedServiceButtonGoesStraightToBrowserLogin()
    {
        FakeServer server;
        QVERIFY(server.listen());
        scriptServer(server, QStringLiteral("flow2"));
        // The address is static and so shared by all wizards. It is kept here and put back after
        // the click, by which time the wizard has taken it over, as the account's address below
        // shows.
        const QString previous = WelcomePage::hostedServiceUrl();
        WelcomePage::setHostedServiceUrl(server.url().toString());

        FenwoldWizard *wizard = openWizard()->wizard();
        auto *hostedButton = wizard->welcomePage()->findChild<QAbstractButton *>(QStringLiteral("vandraTolvoButton"));
        QVERIFY(hostedButton);
        hostedButton->click();
        WelcomePage::setHostedServiceUrl(previous);

        // No server page, no probe: the browser login of the hosted service starts at once.
        QCOMPARE(wizard->currentId(), int(PageLoginFlowV2));
        QCOMPARE(wizard->account()->url(), server.url());
        QCOMPARE(wizard->serverPage()->findChild<QLineEdit *>(QStringLiteral("leUrl"))->text(),
            server.url().toString());
        // Waiting for the browser comes before the two request counts: once the login page has
        // been opened, the token request is over and an earlier probe of the server would already
        // be on record.
        QTRY_COMPARE(_browser.urls().size(), 1);
        QVERIFY(server.requests("GET", QStringLiteral("/status.php")).isEmpty());
        // One request means one token. A second would start another login while the browser shows
        // the page of the first.
        QCOMPARE(server.requests("POST", QStringLiteral("/index.php/login/v2")).size(), 1);
    }

    void basicCredentialsAgainstApache_data()
    {
        // Both rows must end with the same account and folder; they differ only in whether the
        // credentials page is filled in by the test or from the address.
        QTest::addColumn<bool>("credentialsInAddress");
        QTest::newRow("typed on the credentials page") << false;
        QTest::newRow("user and password in the address") << true;
    }

    void basicCredentialsAgainstApache()
    {
        QFETCH(bool, credentialsInAddress);
        DavServer dav(QStringLiteral("alice"), appPassword);
        QVERIFY(startApache(dav));

        FenwoldSetupWizard *controller = openWizard();
        // The remote folder is set on the controller before the first page is left, since no page
        // of this test asks for it.
        FenwoldWizard *wizard = controller->wizard();
        // A folder the server does not have yet: the wizard creates it.
        controller->setRemoteFolder(QStringLiteral("/Sync"));
        leaveWelcomePage(wizard);

        QUrl typed = dav.baseUrl();
        // People paste the address from their browser. The field drops "/index.php" while the text
        // is being set, which is checked before next() is called.
        typed.setPath(QStringLiteral("/index.php"));
        // QUrl::toString() keeps the password, so the field receives user and password in front of
        // the host.
        if (credentialsInAddress) {
            typed.setUserName(dav.user());
            typed.setPassword(dav.password());
        }
        auto *leUrl = wizard->serverPage()->findChild<QLineEdit *>(QStringLiteral("leUrl"));
        leUrl->setText(typed.toString());
        QVERIFY(!leUrl->text().endsWith(QLatin1String("index.php")));
        if (!credentialsInAddress)
            snapshot(wizard, QStringLiteral("1-server"));
        wizard->next();

        if (!credentialsInAddress) {
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageBasicCredentials), 30000);
            // The user name is filled in early so that the picture shows it; enterCredentials sets
            // it again together with the password.
            wizard->httpCredsPage()->findChild<QLineEdit *>(QStringLiteral("leUsername"))->setText(dav.user());
            snapshot(wizard, QStringLiteral("2-basic-credentials"));
            enterCredentials(wizard, dav.user(), dav.password());
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageAdvancedSetup), 30000);
            snapshot(wizard, QStringLiteral("6-advanced"));
        }
        // The address's user information fills the credentials page, which tests them at once.
        // A finished wizard may already be deleted: a deleted one is not shown either.
        const QPointer<FenwoldWizard> finished(wizard);
        connectAndFinish(wizard);
        QVERIFY(!finished || !finished->isVisible());
        // "http" is the stored type for a password typed in or taken from the address. The two
        // browser logins below are stored as "webflow".
        checkRegisteredAndSync(dav, QStringLiteral("/Sync"), QStringLiteral("http"));
        // Only "Launch on System Startup" in the settings writes an autostart entry.
        QVERIFY(!Utility::hasLaunchOnStartup(Theme::instance()->appName()));
    }

    // A proxy set by hand in the wizard (squid with Basic authentication; the server's name resolves only
    // there) carries the account: its connection and a sync right after the wizard, and again once the
    // program restarted from what it saved, with the proxy's password from the keychain only.
    void manualProxyCarriesTheAccountAfterTheWizardAndARestart()
    {
        // The proxy's password differs from the account's, so the file search further down can
        // only find this one.
        SquidProxy squid(QStringLiteral("puser"), QStringLiteral("proxy-pw-5521-secret"));
        squid.addHost(QStringLiteral("cloud.proxied.test"));
        QString error;
        QVERIFY2(squid.start(&error), qPrintable(error));
        DavServer dav(QStringLiteral("alice"), appPassword);
        // Has to be written before startApache(), like the other documents. This is the Apache
        // test that waits for the account to become connected, not just for a sync.
        QVERIFY(dav.writeServerFile(QStringLiteral("/ocs/v1.php/cloud/capabilities"),
            R"({"ocs":{"meta":{"status":"ok","statuscode":100},"data":{"version":{"string":"28.0.1"},)"
            R"("capabilities":{"core":{"pollinterval":60,"status":{"version":"28.0.1.2"}}}}}})"));
        QVERIFY(startApache(dav));
        // Only the host is replaced; the port stays that of Apache. The client cannot resolve this
        // name by itself, so a request that bypasses the proxy fails instead of passing unnoticed.
        QUrl address = dav.baseUrl();
        address.setHost(QStringLiteral("cloud.proxied.test"));

        FenwoldSetupWizard *controller = openWizard();
        FenwoldWizard *wizard = controller->wizard();
        controller->setRemoteFolder(QStringLiteral("/Sync"));
        leaveWelcomePage(wizard);
        wizard->serverPage()->findChild<QLineEdit *>(QStringLiteral("leUrl"))->setText(address.toString());
        QAbstractButton *proxyButton = wizard->button(QWizard::CustomButton3);
        QVERIFY(proxyButton->isEnabled());
        proxyButton->click();
        // The dialog is a child of the server page, and its controls are reached by object name,
        // so renaming one in the form breaks this test.
        auto *dialog = wizard->serverPage()->findChild<WizardProxySettingsDialog *>();
        QVERIFY(dialog && dialog->isVisible());
        dialog->findChild<QRadioButton *>(QStringLiteral("manualProxyRadioButton"))->click();
        dialog->findChild<QLineEdit *>(QStringLiteral("hostLineEdit"))->setText(QStringLiteral("127.0.0.1"));
        dialog->findChild<QSpinBox *>(QStringLiteral("portSpinBox"))->setValue(squid.port());
        dialog->findChild<QCheckBox *>(QStringLiteral("authRequiredcheckBox"))->setChecked(true);
        dialog->findChild<QLineEdit *>(QStringLiteral("userLineEdit"))->setText(squid.user());
        dialog->findChild<QLineEdit *>(QStringLiteral("passwordLineEdit"))->setText(squid.password());
        QPushButton *ok
            = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);
        // OK is checked after all fields are filled, because a disabled button would ignore the
        // click and leave the dialog open.
        QVERIFY(ok->isEnabled());
        ok->click();
        QVERIFY(!dialog->isVisible());
        // Reaching the credentials page already proves something: the probe of a name known only
        // to squid must have gone through the proxy, with its user and password.
        wizard->next();
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageBasicCredentials), 30000);
        enterCredentials(wizard, dav.user(), dav.password());
        connectAndFinish(wizard);

        const QString serverFolder = dav.dataDir() + QStringLiteral("/Sync/");
        // One sync of the account's folder after the account is connected: a file of the server comes down.
        const auto connectAndSync = [&](const QString &file) {
            QCOMPARE(_accountManager.accounts().size(), 1);
            AccountState *state = _accountManager.accounts().constFirst().data();
            QCOMPARE(state->account()->proxyType(), QNetworkProxy::HttpProxy);
            QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
            QCOMPARE(_folderMan->folderMap().size(), 1);
            Folder *folder = _folderMan->folderMap().first();
            // The name serves as content too, and each call uses a new one. That way neither an
            // old local file nor an old entry in the proxy's log can satisfy the second round.
            QVERIFY(writeFile(serverFolder + file, file.toUtf8()));
            giveToServerUser(dav.dataDir());
            const std::optional<SyncResult> result = runFolderSync(_folderMan->scheduler(), folder);
            QVERIFY(result);
            QCOMPARE(result->status(), SyncResult::Success);
            QFile local(folder->definition().localPath + file);
            QVERIFY2(local.open(QIODevice::ReadOnly), qPrintable(local.fileName()));
            QCOMPARE(local.readAll(), file.toUtf8());
            // It came through the proxy, as its user.
            const auto log = squid.accessLog();
            // A successful sync alone would not show the path it took. The log must hold a GET for
            // this file made under the proxy's user name.
            QVERIFY(std::any_of(log.cbegin(), log.cend(), [&](const SquidProxy::Entry &e) {
                return e.method == QLatin1String("GET") && e.user == squid.user() && e.url.endsWith(file);
            }));
        };
        connectAndSync(QStringLiteral("after-the-wizard.txt"));
        // The checks inside the lambda cannot end this method, so the test stops here by itself
        // before tearing down a half-working set-up.
        if (QTest::currentTestFailed())
            return;

        // A restart: everything goes, and comes back from the settings and the keychain.
        _folderMan->unloadAndDeleteAllFolders();
        _folderMan.reset();
        _accountManager.shutdown();
        // Searched after shutdown, so that anything saved on the way out is covered as well.
        QCOMPARE(filesContaining(_env->root(), squid.password().toUtf8()), QStringList());
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        _folderMan->setUiDelegate(&_folderDialogs);
        // Accounts come back before the folders, because a folder is set up for an account that
        // must already exist.
        QCOMPARE(_accountManager.restore(false), AccountManager::AccountsRestoreSuccess);
        QCOMPARE(_folderMan->setupFolders(), 1);
        connectAndSync(QStringLiteral("after-a-restart.txt"));
        // The files were shown not to hold this password, so after the restart it can only have
        // come from the keychain.
        QCOMPARE(_accountManager.accounts().constFirst()->account()->proxyPassword(), squid.password());
    }

    void loginFlowV2AgainstApache()
    {
        DavServer dav(QStringLiteral("alice"), appPassword);
        QVERIFY(startApache(dav));
        FakeServer server;
        QVERIFY(server.listen());
        scriptServer(server, QStringLiteral("flow2"));
        int polls = 0;
        // The first poll says that nobody has logged in yet, the second hands over the
        // credentials. The answer names Apache as the server, so the fake one only plays the login
        // and the account ends up on the real one.
        server.route("POST", QStringLiteral("/index.php/login/v2/poll"), [&polls, &dav](const RecordedRequest &) {
            if (++polls == 1)
                return Reply::text(404);
            return Reply::json(QJsonDocument(
                QJsonObject{{QStringLiteral("server"), dav.baseUrl().toString()},
                    {QStringLiteral("loginName"), dav.user()}, {QStringLiteral("appPassword"), dav.password()}})
                                   .toJson());
        });

        FenwoldWizard *wizard = openWizard()->wizard();
        leaveWelcomePage(wizard);
        enterServerAddress(wizard, server.url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageLoginFlowV2), 30000);
        QTRY_COMPARE(_browser.urls().size(), 1);
        // The browser must get the login address from the token answer, not the address the user
        // typed.
        QCOMPARE(_browser.urls().first().path(), QStringLiteral("/login/abc"));
        snapshot(wizard, QStringLiteral("3-login-flow-v2"));

        // Coming back to the window polls at once; the first poll finds no login yet.
        QTRY_VERIFY(wizard->flow2CredsPage()->flow2AuthWidget()->flow());
        // The comma expression is evaluated anew at each try, so it asks for a poll and then looks
        // at the counter. Waiting for 1 and then 2 takes the flow through the "not yet" answer
        // before the successful one, without sitting out a countdown.
        QTRY_VERIFY_WITH_TIMEOUT((wizard->flow2CredsPage()->slotPollNow(), polls >= 1), 10000);
        QTRY_VERIFY_WITH_TIMEOUT((wizard->flow2CredsPage()->slotPollNow(), polls >= 2), 10000);

        connectAndFinish(wizard);
        // No remote folder was set on the controller, so the account's root "/" is expected.
        checkRegisteredAndSync(dav, QStringLiteral("/"), QStringLiteral("webflow"));
    }

    void webViewLoginAgainstApache()
    {
        DavServer dav(QStringLiteral("alice"), appPassword);
        QVERIFY(startApache(dav));
        FakeServer server;
        QVERIFY(server.listen());
        scriptServer(server, QStringLiteral("webview"));
        // The login hands its result over as an address of its own scheme, with server, user and
        // password after one another. It is put together after Apache has started, as it contains
        // Apache's address.
        const QString result = QStringLiteral("cv://login/server:") + dav.baseUrl().toString()
            + QStringLiteral("&user:") + dav.user() + QStringLiteral("&password:") + dav.password();
        // The script goes to the result address as soon as the page loads, so no one has to fill
        // in a form.
        server.route("GET", QStringLiteral("/index.php/login/flow"),
            Reply::text(200,
                "<html><body>Logging in<script>window.location.href = \"" + result.toUtf8()
                    + "\";</script></body></html>")
                .header("content-type", "text/html"));

        FenwoldWizard *wizard = openWizard()->wizard();
        leaveWelcomePage(wizard);
        enterServerAddress(wizard, server.url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageWebView), 30000);
        snapshot(wizard, QStringLiteral("4-web-view"));
        connectAndFinish(wizard);

        const auto pages = server.requests("GET", QStringLiteral("/index.php/login/flow"));
        QVERIFY(!pages.isEmpty());
        // The first request is the one the wizard's web view made for the login page, and it has
        // to carry this header.
        QCOMPARE(pages.first().header("ocs-apirequest"), QByteArray("true"));
        checkRegisteredAndSync(dav, QStringLiteral("/"), QStringLiteral("webflow"));
    }

    void cancelAtEachPage_data()
    {
        // Each row names the scripted route, the page on which to stop, and whether to leave by
        // the Cancel button or by closing the window.
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("byCancelButton");
        QTest::newRow("welcome") << QStringLiteral("basic") << int(PageWelcome) << false;
        QTest::newRow("server address") << QStringLiteral("basic") << int(PageServer) << false;
        QTest::newRow("basic credentials") << QStringLiteral("basic") << int(PageBasicCredentials) << false;
        QTest::newRow("login flow v2") << QStringLiteral("flow2") << int(PageLoginFlowV2) << false;
        QTest::newRow("web view") << QStringLiteral("webview") << int(PageWebView) << false;
        QTest::newRow("terms of service") << QStringLiteral("terms") << int(PageTermsOfService) << false;
        QTest::newRow("advanced set-up") << QStringLiteral("basic") << int(PageAdvancedSetup) << false;
        QTest::newRow("advanced set-up, Cancel button") << QStringLiteral("basic") << int(PageAdvancedSetup) << true;
    }

    void cancelAtEachPage()
    {
        QFETCH(QString, route);
        QFETCH(int, page);
        QFETCH(bool, byCancelButton);
        FakeServer server;
        QVERIFY(server.listen());
        scriptServer(server, route);
        // Unlike the page in webViewLoginAgainstApache, this one has no script, so the web view
        // stays where it is until the wizard is closed.
        server.route("GET", QStringLiteral("/index.php/login/flow"),
            Reply::text(200, "<html><body><h1>Log in</h1></body></html>").header("content-type", "text/html"));

        FenwoldWizard *wizard = openWizard()->wizard();
        // These comparisons depend on the order of the page ids: the welcome page before the
        // server page, and that before the login pages and all that follow.
        if (page >= PageServer)
            leaveWelcomePage(wizard);
        if (page >= PageBasicCredentials)
            enterServerAddress(wizard, server.url().toString());
        // The terms and advanced pages lie behind the credentials page, so all three wait for it
        // and only the later two send a password. The flow2 and web view rows skip this, as their
        // servers lead elsewhere.
        if (page == PageBasicCredentials || page == PageTermsOfService || page == PageAdvancedSetup) {
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageBasicCredentials), 30000);
            if (page != PageBasicCredentials)
                enterCredentials(wizard, QStringLiteral("alice"), appPassword);
        }
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), page, 30000);
        // A web page needs a moment to render.
        snapshot(wizard,
            QStringLiteral("cancel-%1-%2")
                .arg(page)
                .arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))),
            page == PageWebView ? 4000 : 0);
        // Read while the wizard still exists; after closing, neither it nor its controller may be
        // used.
        const QString localFolder = wizard->localFolder();

        if (byCancelButton) {
            QAbstractButton *cancel = wizard->button(QWizard::CustomButton2);
            QVERIFY(cancel->isVisible());
            QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
            // The set-up ends as on closing the window; it does not start over on the welcome page.
            cancel->click();
        } else {
            wizard->close();
        }
        // Exactly one report, 0 for a set-up that was given up, whichever way the wizard was left.
        QTRY_COMPARE(_receiver.results, QList<int>{0});
        QTRY_VERIFY(!FenwoldSetupWizard::instance());
        checkNothingLeft(server.url(), QStringLiteral("alice"));
        // The local folder matters only on the advanced page, where it is offered: leaving there
        // must not have created it. On the other pages the second half makes the check pass.
        QVERIFY(!QFileInfo::exists(localFolder) || page != PageAdvancedSetup);
    }

    // Apache answers a wrong password with 401: the page says the user name or password was refused
    // (not that access is forbidden) and stays, and the right password then goes on.
    void wrongPasswordSaysItWasRefused()
    {
        DavServer dav(QStringLiteral("alice"), appPassword);
        QVERIFY(startApache(dav));
        FenwoldWizard *wizard = openWizard()->wizard();
        leaveWelcomePage(wizard);
        enterServerAddress(wizard, dav.baseUrl().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageBasicCredentials), 30000);

        enterCredentials(wizard, dav.user(), QStringLiteral("not the password"));
        // The label is looked up once and watched: it exists all along and becomes visible when
        // the refusal arrives.
        auto *errorLabel = wizard->httpCredsPage()->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QTRY_VERIFY_WITH_TIMEOUT(errorLabel->isVisible(), 30000);
        QCOMPARE(errorLabel->text(),
            QStringLiteral("The server refused the user name or password. Check them and try again."));
        // The wizard has to stay on this page, because the second attempt below types into the
        // same fields.
        QCOMPARE(wizard->currentId(), int(PageBasicCredentials));

        enterCredentials(wizard, dav.user(), dav.password());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageAdvancedSetup), 30000);
    }

    void authenticatedRedirect_data()
    {
        // Both rows send the credential test to "/cloud"; they differ in whether that address
        // still belongs to the server the user named.
        QTest::addColumn<bool>("sameServer");
        QTest::newRow("same server, other base path") << true;
        QTest::newRow("another host") << false;
    }

    void authenticatedRedirect()
    {
        QFETCH(bool, sameServer);
        FakeServer server;
        QVERIFY(server.listen());
        scriptServer(server, QStringLiteral("basic"));
        // The credential test of the user's DAV root is sent elsewhere.
        const QString otherBase = sameServer ? server.url(QStringLiteral("/cloud")).toString()
                                             : QStringLiteral("http://localhost:%1/cloud").arg(server.port());
        // Added after scriptServer and for one exact path, so only the test of alice's DAV root is
        // redirected; other DAV paths keep the scripted answers.
        server.route("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/"),
            [otherBase](const RecordedRequest &request) {
                if (!request.hasHeader("authorization"))
                    return Reply::text(401);
                return Reply::redirect(QUrl(otherBase + QStringLiteral("/remote.php/dav/files/alice/")), 301);
            });
        server.route("GET", QRegularExpression(QStringLiteral("^/cloud/ocs/v1\\.php/cloud/user")),
            Reply::json(userJson(QStringLiteral("alice"))));
        server.route("PROPFIND", QStringLiteral("/cloud/remote.php/dav/files/alice/"),
            [](const RecordedRequest &request) { return Reply::xml(multistatus(request.path)); });

        FenwoldWizard *wizard = openWizard()->wizard();
        logInAsAlice(wizard, server.url().toString());

        if (sameServer) {
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageAdvancedSetup), 30000);
            // The new base is the redirect's target without the DAV part:
            // ".../cloud/remote.php/dav/files/alice/" becomes ".../cloud". The account must keep
            // it, so that later requests go straight there.
            QCOMPARE(wizard->account()->url(), server.url(QStringLiteral("/cloud")));
        } else {
            auto *errorLabel = wizard->httpCredsPage()->findChild<QLabel *>(QStringLiteral("errorLabel"));
            QTRY_VERIFY_WITH_TIMEOUT(errorLabel->isVisible(), 30000);
            QVERIFY2(errorLabel->text().contains(QLatin1String("The URL is bad, the server is misconfigured.")),
                qPrintable(errorLabel->text()));
            QCOMPARE(wizard->currentId(), int(PageBasicCredentials));
            QCOMPARE(wizard->account()->url(), server.url());
            // The page's error alone would not show whether the other host was contacted. No
            // PROPFIND may have arrived under "/cloud", so the user's credentials were not sent
            // on.
            QVERIFY(server.requests("PROPFIND", QStringLiteral("/cloud/remote.php/dav/files/alice/")).isEmpty());
        }
    }

    void termsPageWaitsAgainAfterAFailedCheck()
    {
        FakeServer server;
        QVERIFY(server.listen());
        scriptServer(server, QStringLiteral("terms"));
        // Captured by reference by the route below, so the test changes the server's behaviour
        // while the wizard is running: first silence, then "not signed", then "signed".
        bool answer = false;
        bool hasSigned = false;
        server.route("GET", QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms"), [&](const RecordedRequest &) {
            if (!answer)
                return Reply::stall();
            return Reply::json(
                hasSigned ? R"({"ocs":{"data":{"hasSigned":true}}})" : R"({"ocs":{"data":{"hasSigned":false}}})");
        });
        // The timeout is static, so it is kept and put back at the end. With 300 ms an unanswered
        // check gives up quickly enough for the test to see a new countdown.
        const int requestTimeout = TermsOfServiceChecker::requestTimeout();
        TermsOfServiceChecker::setRequestTimeout(300);

        FenwoldWizard *wizard = openWizard()->wizard();
        logInAsAlice(wizard, server.url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageTermsOfService), 30000);
        QVERIFY(wizard->needToAcceptTermsOfService());
        snapshot(wizard, QStringLiteral("5-terms-of-service"));

        // The countdown runs out and the check gets no answer: the page must count down again
        // rather than stay "Polling" for ever.
        auto *widget = wizard->termsOfServicePage()->checkWidget();
        // The order of the two waits is the point: "Polling" must be seen first, otherwise the
        // "Waiting" text from before the check would satisfy the second one.
        QTRY_VERIFY_WITH_TIMEOUT(widget->statusText().startsWith(QLatin1String("Polling")), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(widget->statusText().startsWith(QLatin1String("Waiting for terms to be accepted")),
            15000);
        QCOMPARE(wizard->currentId(), int(PageTermsOfService));

        // Not signed yet, then signed: the wizard moves on.
        answer = true;
        const auto checks = [&server] {
            return server.requests("GET", QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms")).size();
        };
        // Counted after the answer was switched on, so the next request is one that gets "not
        // signed" and not silence.
        const auto checksBefore = checks();
        QTRY_VERIFY_WITH_TIMEOUT(checks() > checksBefore, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(widget->statusText().startsWith(QLatin1String("Waiting for terms to be accepted")),
            15000);
        QCOMPARE(wizard->currentId(), int(PageTermsOfService));
        hasSigned = true;
        // Asks at once instead of waiting for the countdown. The flag is set before, so this check
        // already finds the terms signed.
        wizard->termsOfServicePage()->slotPollNow();
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageAdvancedSetup), 15000);
        TermsOfServiceChecker::setRequestTimeout(requestTimeout);
    }

    // Coming back to the window asks about the terms at once, but only while their page waits.
    void activationChecksTheTermsOnlyOnTheirPage()
    {
        // No countdown runs out during the test: every check comes from an activation.
        ConfigFile().setRemotePollInterval(600000);
        FakeServer server;
        QVERIFY(server.listen());
        scriptServer(server, QStringLiteral("terms"));
        const auto checks = [&server] {
            return server.requests("GET", QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms")).size();
        };

        FenwoldWizard *wizard = openWizard()->wizard();
        logInAsAlice(wizard, server.url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageTermsOfService), 30000);

        // Arriving on the page may itself have caused checks, so the test counts from here and
        // expects exactly one more for the activation.
        const auto onArrival = checks();
        emit wizard->onActivate();
        QTRY_COMPARE_WITH_TIMEOUT(checks(), onArrival + 1, 10000);
        QCOMPARE(wizard->currentId(), int(PageTermsOfService));

        // Going back leaves the terms unsigned and the wizard open: the state in which an
        // activation must stay without effect.
        wizard->back();
        QCOMPARE(wizard->currentId(), int(PageBasicCredentials));
        const auto afterLeaving = checks();
        emit wizard->onActivate();
        // The account's next request marks the end: a check the activation started went out before it.
        SimpleNetworkJob *probe = wizard->account()->sendRequest("GET", server.url(QStringLiteral("/status.php")));
        QSignalSpy answered(probe, &SimpleNetworkJob::finishedSignal);
        // "Nothing happened" cannot be waited for directly. The event loop runs until the probe is
        // answered, which gives a wrongly started check the time to reach the server and be
        // counted.
        QVERIFY(answered.wait());
        QCOMPARE(checks(), afterLeaving);
    }

    void loginFlowMissingOffersBasicCredentials()
    {
        FakeServer server;
        QVERIFY(server.listen());
        scriptServer(server, QStringLiteral("basic"));
        // The server claims a login flow, but the token request finds none.
        server.route("GET", QStringLiteral("/index.php/login/v2"), Reply::text(200, "login"));
        // GET promises the login flow and so selects its page; the POST for a token then fails.
        // These routes are added to a "basic" server, so the password login remains available.
        server.route("POST", QStringLiteral("/index.php/login/v2"), Reply::text(404));

        FenwoldWizard *wizard = openWizard()->wizard();
        leaveWelcomePage(wizard);
        enterServerAddress(wizard, server.url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageLoginFlowV2), 30000);

        auto *page = wizard->flow2CredsPage();
        auto *errorLabel = page->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QVERIFY(errorLabel);
        QTRY_VERIFY_WITH_TIMEOUT(errorLabel->isVisible(), 10000);
        auto *fallback = page->findChild<QAbstractButton *>(QStringLiteral("basicCredentialsButton"));
        // The way out is offered only after the error, so the button is waited for instead of
        // being clicked as soon as it is found.
        QTRY_VERIFY(fallback->isVisible());
        fallback->click();
        QCOMPARE(wizard->currentId(), int(PageBasicCredentials));
        enterCredentials(wizard, QStringLiteral("alice"), appPassword);
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageAdvancedSetup), 30000);
        // Even with the credentials accepted, no account is registered before the last page is
        // confirmed.
        QCOMPARE(_accountManager.accounts().size(), 0);
    }

    void failedRemoteFolderCreationKeepsThePage()
    {
        FakeServer server;
        QVERIFY(server.listen());
        scriptServer(server, QStringLiteral("basic"));
        // HEAD says the folder is missing, which makes the wizard try to create it; MKCOL then
        // refuses.
        server.route("HEAD", QStringLiteral("/remote.php/dav/files/alice/Missing"), Reply::text(404));
        server.route("MKCOL", QStringLiteral("/remote.php/dav/files/alice/Missing"), Reply::text(409));

        FenwoldSetupWizard *controller = openWizard();
        FenwoldWizard *wizard = controller->wizard();
        controller->setRemoteFolder(QStringLiteral("/Missing"));
        logInAsAlice(wizard, server.url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageAdvancedSetup), 30000);
        // The size answer refreshes the page's status line; let it come first.
        auto *sizeLabel = wizard->advancedSetupPage()->findChild<QLabel *>(QStringLiteral("lSyncEverythingSizeLabel"));
        QTRY_VERIFY_WITH_TIMEOUT(!sizeLabel->text().isEmpty(), 10000);
        QTRY_VERIFY(wizard->button(QWizard::FinishButton)->isEnabled());
        wizard->button(QWizard::FinishButton)->click();

        auto *errorLabel = wizard->advancedSetupPage()->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QTRY_VERIFY_WITH_TIMEOUT(errorLabel->isVisible(), 30000);
        QCOMPARE(errorLabel->text(), QStringLiteral("The folder creation resulted in HTTP error code 206"));
        // One request: the failure is shown to the user rather than retried unasked.
        QCOMPARE(server.requests("MKCOL", QStringLiteral("/remote.php/dav/files/alice/Missing")).size(), 1);
        QCOMPARE(wizard->currentId(), int(PageAdvancedSetup));
        QVERIFY(wizard->isVisible());
        // An empty list means the wizard has not ended. Together with no registered account, the
        // user can choose another folder or try again with the button, which must be enabled once
        // more.
        QCOMPARE(_receiver.results, QList<int>());
        QCOMPARE(_accountManager.accounts().size(), 0);
        QVERIFY(wizard->button(QWizard::FinishButton)->isEnabled());
    }

    void failedFolderRegistrationIsReported()
    {
        FakeServer server;
        QVERIFY(server.listen());
        scriptServer(server, QStringLiteral("basic"));
        // The remote root is reported as present, so nothing has to be created on the server and
        // the only failure is the local one prepared below.
        server.route("HEAD", QStringLiteral("/remote.php/dav/files/alice/"), Reply::text(200));

        FenwoldWizard *wizard = openWizard()->wizard();
        logInAsAlice(wizard, server.url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(PageAdvancedSetup), 30000);

        // A journal that cannot be replaced (a folder in its place) makes the folder manager refuse.
        const QString localFolder = FolderDefinition::normalizeLocalPath(wizard->localFolder());
        const QString journal = SyncJournalDb::makeDbName(localFolder, wizard->account()->url(),
            FolderDefinition::normalizeTargetPath(QStringLiteral("/")), QStringLiteral("alice"));
        // The subfolder keeps the obstacle from being empty, so it cannot be removed like a file
        // or an empty folder. The path needs no separator before the journal's name, as the
        // normalised folder ends in a slash.
        QVERIFY(QDir().mkpath(localFolder + journal + QStringLiteral("/inside")));
        wizard->setLocalFolder(localFolder);

        // The folder manager asks whether to retry; the answer is Abort.
        QStringList boxes;
        // A modal box runs its own event loop and holds up the code that opened it, so the answer
        // comes from a timer that was started before Finish is clicked.
        QTimer answerer;
        connect(&answerer, &QTimer::timeout, this, [&boxes] {
            // Runs every 20 ms and ignores everything except a visible message box with an Abort
            // button, so other dialogs are left alone. The title is noted before the click, as the
            // box may be gone afterwards.
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || !box->button(QMessageBox::Abort))
                return;
            boxes.append(box->windowTitle());
            box->button(QMessageBox::Abort)->click();
        });
        answerer.start(20);
        QTRY_VERIFY(wizard->button(QWizard::FinishButton)->isEnabled());
        wizard->button(QWizard::FinishButton)->click();
        // The result is 1 although the folder failed: the account itself was set up, and the
        // folder problem is told separately.
        QTRY_COMPARE_WITH_TIMEOUT(_receiver.results, QList<int>{1}, 30000);
        QTRY_COMPARE(boxes, QStringList{QStringLiteral("Could not reset folder state")});

        // The account is there, its folder is not, and the user is told so.
        QCOMPARE(_accountManager.accounts().size(), 1);
        QCOMPARE(_folderMan->folderMap().size(), 0);
        QMessageBox *notice = nullptr;
        // The lambda runs again at each try until the box appears, and the assignment keeps the
        // pointer for the lines below. The double parentheses keep the assignment one argument of
        // the macro.
        QTRY_VERIFY((notice = [] {
            const auto widgets = QApplication::topLevelWidgets();
            for (QWidget *widget : widgets) {
                auto *box = qobject_cast<QMessageBox *>(widget);
                if (box && box->isVisible() && box->windowTitle() == QLatin1String("Sync folder not added"))
                    return box;
            }
            return static_cast<QMessageBox *>(nullptr);
        }()));
        QVERIFY(notice->text().contains(QDir::toNativeSeparators(localFolder)));
        notice->close();
    }

    void confirmExperimentalVirtualFiles_data()
    {
        // An empty `click` means that no box is expected at all. "<close>" is not a button text
        // but tells the test to dismiss the box without choosing. `answers` lists the calls of the
        // callback, so it also fixes that there is exactly one.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("click");
        QTest::addColumn<QList<bool>>("answers");
        QTest::newRow("placeholder mode: no question") << int(Vfs::WindowsCfApi) << QString() << QList<bool>{true};
        QTest::newRow("suffix mode, enabled")
            << int(Vfs::WithSuffix) << QStringLiteral("Enable experimental placeholder mode") << QList<bool>{true};
        QTest::newRow("suffix mode, stay safe")
            << int(Vfs::WithSuffix) << QStringLiteral("Stay safe") << QList<bool>{false};
        QTest::newRow("suffix mode, box closed")
            << int(Vfs::WithSuffix) << QStringLiteral("<close>") << QList<bool>{false};
    }

    void confirmExperimentalVirtualFiles()
    {
        QFETCH(int, mode);
        QFETCH(QString, click);
        QFETCH(QList<bool>, answers);
        QWidget receiver;
        receiver.show();
        QList<bool> got;
        QPointer<QMessageBox> shownBox;
        if (!click.isEmpty()) {
            // Set up before the question is asked, so that the box finds its answer waiting. With
            // no question expected, nothing is set up and the callback must come by itself.
            answerNextModal([&](QWidget *dialog) {
                auto *box = qobject_cast<QMessageBox *>(dialog);
                QVERIFY(box);
                // A QPointer turns null when the box is deleted, which the last check waits for.
                shownBox = box;
                QCOMPARE(box->windowTitle(), QStringLiteral("Enable experimental feature?"));
                // The user has to be told which suffix the placeholder files will carry.
                QVERIFY(box->text().contains(QLatin1String("\".vandra\"")));
                if (click == QLatin1String("<close>")) {
                    box->reject();
                    return;
                }
                const auto buttons = box->buttons();
                for (QAbstractButton *button : buttons) {
                    if (button->text() == click)
                        button->click();
                }
            });
        }
        FenwoldWizard::confirmExperimentalVirtualFiles(
            &receiver, [&got](bool enable) { got.append(enable); }, static_cast<Vfs::Mode>(mode));
        // The answer arrives through the callback, possibly after the call has returned, so the
        // list is polled. An empty list never matches, so a callback that is not called fails each
        // row.
        QTRY_COMPARE(got, answers);
        // The box goes whatever the answer was.
        if (!click.isEmpty())
            QTRY_VERIFY(!shownBox);
    }
};

// Needs a real QApplication, since the tests show windows. The test object is created after it and
// destroyed before it, because its members must not outlive the application. The return value is
// the one of qExec, so failed tests make the program fail.
int main(int argc, char **argv)
{
    // The web engine, loaded on first use, needs this before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Set before any test opens the wizard, so the web view module is found when the first web
    // page is shown.
    WebView::setModuleDirectory(QStringLiteral(WEBVIEW_MODULE_DIR));
    TestSetupWizard test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_setupwizard.moc"
