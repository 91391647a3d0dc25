// Account set-up from the command line, run in the real program against the fake server.
#include "account/abstractsslerrorhandler.h"
#include "accounts/accountmanager.h"
#include "accounts/accountuidelegate.h"
#include "accountsetupcommandlinemanager.h"
#include "config/configfile.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "network/abstractcredentials.h"
#include "syncjournaldb.h"
#include "testenv.h"
#include "testkeychain.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslError>
#include <QTest>

#include <memory>

using namespace Kiv;

namespace {

// One value is used for the arguments, the keychain checks and the searches that prove it did not
// leak. Those searches are plain substring matches, so it must stay a text that cannot turn up in
// the output or a command line by chance.
const QString appPassword = QStringLiteral("s3cretAppPw");

// With VANDRA_BIN_DIR unset this yields "/vandra", which init() rejects before a test runs.
QString vandraPath()
{
    return qEnvironmentVariable("VANDRA_BIN_DIR") + QStringLiteral("/vandra");
}

// The exit code stays at -100 when the program did not start, crashed or had to be killed, so no
// comparison with 0 or 1 can pass by accident.
struct Outcome {
    int exitCode = -100;
    QString errorOutput;
};

/// What the keychain holds as the app password of the account `accountId` at `url`.
QByteArray storedAppPassword(const QString &url, const QString &accountId)
{
    // The key contains the server address as text, so callers pass the address in the form the
    // program used for storing, here the fake server's url().toString().
    return Test::readKeychain(AbstractCredentials::keychainKey(url, QStringLiteral("u"), accountId, QString()));
}

/// Stands for the program's account windows: every account it is given asks this handler about
/// certificates, which trusts what it is shown and counts the questions.
class CountingUiDelegate : public AccountUiDelegate {
public:
    // Each handler writes through a pointer into the delegate's counter, so the delegate must
    // outlive every account that may still ask.
    class Handler : public AbstractSslErrorHandler {
    public:
        explicit Handler(int *questions)
            : _questions(questions)
        {
        }
        // The count goes up once per call, not once per error: a call with two errors adds 1 to
        // the counter and appends two certificates.
        bool handleErrors(const QList<QSslError> &errors, const QSslConfiguration &, QList<QSslCertificate> *certs,
            AccountPtr) override
        {
            ++*_questions;
            for (const QSslError &error : errors)
                certs->append(error.certificate());
            return true;
        }

    private:
        int *_questions;
    };

    int questions = 0;

    // Every account gets a handler of its own, but all of them share one counter, so `questions`
    // is the sum over all accounts.
    void setUpAccount(const AccountPtr &account) override { account->setSslErrorHandler(new Handler(&questions)); }
    QStringList chooseLegacyAccounts(const QList<QPair<QString, QString>> &) override { return {}; }
    void showLegacyImportFailed() override { }
};

} // namespace

// Qt Test calls init() and cleanup() around each test function and each data row, so every case
// starts with a fresh environment and server. Most tests run the program as a child process
// through runVandra() and then read the settings file and keychain from this process. Only
// accountFromAnotherStartAsksAboutCertificates() runs the set-up inside the test process.
class TestAccountSetupCommandLine : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Test::TestEnv> _env;
    // Unlike the members around it, this one lives through all tests, so the test that fills it
    // has to shut it down itself.
    AccountManager _accountManager;
    std::unique_ptr<Test::FakeServer> _server;
    std::unique_ptr<Test::FakeDav> _dav;
    /// The program runVandra() runs, while it runs.
    qint64 _runningPid = 0;

    // The fake server lives in this process, so the wait keeps the event loop running.
    Outcome runVandra(const QStringList &arguments, const QProcessEnvironment &extra = {})
    {
        QProcess process;
        auto env = QProcessEnvironment::systemEnvironment();
        // Entries in `extra` replace inherited ones of the same name. The two desktop variables
        // are removed afterwards, so they never reach the program, whatever session the tests run
        // in.
        env.insert(extra);
        env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        env.remove(QStringLiteral("DESKTOP_SESSION"));
        process.setProcessEnvironment(env);
        process.start(vandraPath(), arguments);
        Outcome outcome;
        // A program that cannot be started gives exit code -100 and an empty error output.
        if (!process.waitForStarted())
            return outcome;
        _runningPid = process.processId();
        // Resets the id on every way out, so that a request arriving later is not matched with a
        // process that has ended.
        auto forget = qScopeGuard([this] { _runningPid = 0; });
        // A blocking wait on the process would stall the fake server, and the program would wait
        // for answers that never come. The limit is one minute.
        const bool ended = QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, 60000);
        if (!ended) {
            // Waiting after the kill lets the process end before `process` is destroyed and its
            // last output is read.
            process.kill();
            process.waitForFinished();
        } else if (process.exitStatus() == QProcess::NormalExit) {
            outcome.exitCode = process.exitCode();
        }
        // Read after a crash or time-out too, so that a failing test can show how far the program
        // got.
        outcome.errorOutput = QString::fromUtf8(process.readAllStandardError());
        return outcome;
    }

    // An empty `serverUrl` selects the fake server, which init() must have created.
    QStringList setupArguments(const QString &localDir, const QString &serverUrl = QString()) const
    {
        return {QStringLiteral("--serverurl"), serverUrl.isEmpty() ? _server->url().toString() : serverUrl,
            QStringLiteral("--userid"), QStringLiteral("u"), QStringLiteral("--apppassword"), appPassword,
            QStringLiteral("--localdirpath"), localDir};
    }

private slots:
    void init()
    {
        // A failure in init() keeps the test function from running, so a missing program is
        // reported here and not as a puzzling exit code.
        QVERIFY(QFileInfo::exists(vandraPath()));
        _env = std::make_unique<Test::TestEnv>();
        QVERIFY(_env->isValid());
        _server = std::make_unique<Test::FakeServer>();
        QVERIFY(_server->listen());
        // The default answer names user "u", the same as --userid. Tests that need another answer
        // route this path again before they start the program.
        _server->route("GET", QStringLiteral("/ocs/v1.php/cloud/user"),
            Test::Reply::json(R"({"ocs":{"meta":{"statuscode":100},"data":{"id":"u","display-name":"User U"}}})"));
        _dav = std::make_unique<Test::FakeDav>(_server.get(), QStringLiteral("u"));
    }

    void cleanup()
    {
        _server.reset();
        _dav.reset();
        _env.reset();
    }

    void setsUpAccountAndFolderThenRefusesARepeat()
    {
        // A choice stored before must survive a start that does not ask to change it.
        ConfigFile().setVfsEnabled(true);
        const QString localDir = _env->root() + QStringLiteral("/sync/u");

        // The folder does not exist yet; the program has to create it along with the account.
        const Outcome first = runVandra(setupArguments(localDir));
        QVERIFY2(first.exitCode == 0, qPrintable(first.errorOutput));
        QVERIFY(first.errorOutput.contains(QStringLiteral("setup from command line success.")));
        QVERIFY2(!first.errorOutput.contains(appPassword), "the app password reached the log");

        QSettings config(ConfigFile().configFile(), QSettings::IniFormat);
        config.beginGroup(QStringLiteral("Accounts"));
        const QStringList accounts = config.childGroups();
        QCOMPARE(accounts.size(), 1);
        config.beginGroup(accounts.first());
        QCOMPARE(config.value(QStringLiteral("url")).toUrl(), _server->url());
        // The program ended only once the keychain held the app password.
        QCOMPARE(storedAppPassword(_server->url().toString(), accounts.first()), appPassword.toUtf8());
        // The groups nest, so this opens Accounts/<id>/Folders, and a key such as "0/localPath"
        // belongs to the first folder of that account.
        config.beginGroup(QStringLiteral("Folders"));
        const QStringList folders = config.childGroups();
        QCOMPARE(folders, QStringList{QStringLiteral("0")});
        // The path was given without a final slash but is saved with one: ".../sync/u" becomes
        // ".../sync/u/".
        QCOMPARE(config.value(QStringLiteral("0/localPath")).toString(), localDir + QLatin1Char('/'));
        QCOMPARE(config.value(QStringLiteral("0/targetPath")).toString(), QStringLiteral("/"));
        // The journal path is stored relative to the local folder. It has to be read before the
        // groups are closed, because the key is looked up inside them.
        const QString journalPath = localDir + QLatin1Char('/')
            + config.value(QStringLiteral("0/journalPath")).toString();
        config.endGroup();
        config.endGroup();
        config.endGroup();
        QVERIFY(ConfigFile().isVfsEnabled());

        {
            // The inner block closes the journal before the program runs again on the same folder.
            SyncJournalDb journal(journalPath);
            bool ok = false;
            QCOMPARE(journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok),
                QStringList{QStringLiteral("/")});
            QVERIFY(ok);
        }

        // The folder now contains the journal from the first run, yet the message has to name the
        // existing account.
        const Outcome repeat = runVandra(setupArguments(localDir));
        QCOMPARE(repeat.exitCode, 1);
        QVERIFY2(repeat.errorOutput.contains(QStringLiteral("Account u already exists!")),
            qPrintable(repeat.errorOutput));
        QSettings after(ConfigFile().configFile(), QSettings::IniFormat);
        after.beginGroup(QStringLiteral("Accounts"));
        QCOMPARE(after.childGroups().size(), 1);
    }

    // The app password given on the command line is gone from the process list (which every local user
    // reads) while the program sets up the account, and the account still gets it.
    void appPasswordLeavesTheProcessList()
    {
        QList<QByteArray> commandLines;
        // The slot runs inside runVandra()'s wait, at a moment when the program has sent a
        // request. Each request thus takes a snapshot of its command line while the set-up is
        // under way.
        connect(_server.get(), &Test::FakeServer::requestReceived, this, [&] {
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(_runningPid));
            if (_runningPid && cmdline.open(QIODevice::ReadOnly))
                commandLines.append(cmdline.readAll());
        });
        const Outcome outcome = runVandra(setupArguments(_env->root() + QStringLiteral("/sync/u")));
        QVERIFY2(outcome.exitCode == 0, qPrintable(outcome.errorOutput));
        // Without any snapshot the loop below would check nothing and pass.
        QVERIFY(!commandLines.isEmpty());
        for (const QByteArray &commandLine : std::as_const(commandLines)) {
            // The option name must still be there, which shows that the program's own command line
            // was read and not an empty one. contains() searches the whole array, past the NUL
            // bytes that separate the arguments.
            QVERIFY2(commandLine.contains("--apppassword"), commandLine.constData());
            QVERIFY2(!commandLine.contains(appPassword.toUtf8()), "the app password is in the process list");
        }
        // Wiping the argument must not lose the value, so the keychain is checked as well.
        QSettings config(ConfigFile().configFile(), QSettings::IniFormat);
        config.beginGroup(QStringLiteral("Accounts"));
        QCOMPARE(config.childGroups().size(), 1);
        QCOMPARE(storedAppPassword(_server->url().toString(), config.childGroups().first()), appPassword.toUtf8());
    }

    // An account that another start sets up in the running program asks about an untrusted certificate
    // as every account does, instead of being refused without a word.
    void accountFromAnotherStartAsksAboutCertificates()
    {
        // A separate server with TLS is used, as the one from init() listens without it.
        Test::FakeServer server;
        QVERIFY(server.listen(true));
        server.route("GET", QStringLiteral("/ocs/v1.php/cloud/user"),
            Test::Reply::json(R"({"ocs":{"meta":{"statuscode":100},"data":{"id":"u","display-name":"User U"}}})"));
        Test::FakeDav dav(&server, QStringLiteral("u"));
        CountingUiDelegate windows;
        AccountManager::setUiDelegate(&windows);
        // Declared after the servers and the delegate, so it runs before they are destroyed, also
        // when a check fails early. The accounts are shut down while the counter their handlers
        // point to still exists.
        auto forget = qScopeGuard([this] {
            AccountManager::setUiDelegate(nullptr);
            _accountManager.shutdown();
        });

        AccountSetupCommandLineManager *setup = AccountSetupCommandLineManager::instance();
        const QStringList arguments{QStringLiteral("vandra"), QStringLiteral("--serverurl"), server.url().toString(),
            QStringLiteral("--userid"), QStringLiteral("u"), QStringLiteral("--apppassword"), appPassword};
        // Index 0 is the program name, as in a real argument list, so parsing starts at 1.
        for (qsizetype i = 1; i < arguments.size(); ++i) {
            QString error;
            QVERIFY(setup->parseOption(arguments.at(i), arguments, i, error));
        }
        QVERIFY(setup->hasCompleteParameters());
        // The set-up runs in the test's own process, which has to go on to the checks below.
        setup->setEndsProgram(false);
        setup->setupAccountFromCommandLine(&_accountManager, nullptr);
        // The instance is destroyed before the wait for the account, so the set-up in progress
        // must not depend on it.
        AccountSetupCommandLineManager::destroy();

        QTRY_COMPARE_WITH_TIMEOUT(_accountManager.accounts().size(), 1, 20000);
        // The exact number is left open, since several connections may each ask.
        QVERIFY(windows.questions > 0);
        QVERIFY(!server.requests("GET", QStringLiteral("/ocs/v1.php/cloud/user")).isEmpty());
    }

    // Each failure says what went wrong, on the error stream, ends with exit code 1, saves no account
    // and leaves no local folder that the set-up made.
    void failuresEndWithExitCodeOne_data()
    {
        // `failure` selects the branch in the test function and must match its text exactly. A
        // misspelt value would change nothing, and the run would then fail the check for exit code
        // 1.
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("message");
        QTest::newRow("non-empty local folder")
            << QStringLiteral("non-empty folder") << QStringLiteral("already exists and is non-empty!");
        QTest::newRow("wrong password") << QStringLiteral("401")
                                        << QStringLiteral("refused the user name or app password (HTTP 401)");
        QTest::newRow("unreachable host") << QStringLiteral("closed port") << QStringLiteral("Connection refused");
        QTest::newRow("unknown host") << QStringLiteral("unknown host") << QStringLiteral("not found");
        QTest::newRow("TLS mismatch") << QStringLiteral("tls") << QStringLiteral("could not reach the server (SSL");
        QTest::newRow("not a file server")
            << QStringLiteral("html") << QStringLiteral("did not answer as a file server (HTTP 200)");
        QTest::newRow("keychain unavailable")
            << QStringLiteral("no keychain") << QStringLiteral("could not store the app password in the keychain");
    }

    void failuresEndWithExitCodeOne()
    {
        QFETCH(QString, failure);
        QFETCH(QString, message);
        QString localDir = _env->root() + QStringLiteral("/sync/u");
        QString serverUrl;
        QProcessEnvironment env;
        // Declared outside the branch so that it still listens while the program runs.
        Test::FakeServer tlsServer;
        if (failure == QLatin1String("non-empty folder")) {
            _env->writeFile(QStringLiteral("sync/u/file.txt"), "x");
        } else if (failure == QLatin1String("401")) {
            _server->route("GET", QStringLiteral("/ocs/v1.php/cloud/user"),
                Test::Reply::json(R"({"ocs":{"meta":{"statuscode":997},"data":[]}})", 401));
        } else if (failure == QLatin1String("closed port")) {
            serverUrl = QStringLiteral("http://127.0.0.1:9/");
        } else if (failure == QLatin1String("unknown host")) {
            // The top-level domain .invalid is reserved and never resolves.
            serverUrl = QStringLiteral("http://no-such-host.invalid/");
        } else if (failure == QLatin1String("tls")) {
            // A server whose certificate nobody vouches for.
            QVERIFY(tlsServer.listen(true));
            QUrl url = tlsServer.url();
            url.setScheme(QStringLiteral("https"));
            serverUrl = url.toString();
        } else if (failure == QLatin1String("html")) {
            // The status is 200, so only the body shows that this is no file server.
            _server->route("GET", QStringLiteral("/ocs/v1.php/cloud/user"),
                Test::Reply::text(200, "<html>Welcome</html>"));
        } else if (failure == QLatin1String("no keychain")) {
            // Only the child process gets this bus address; the test's own environment stays as it
            // is.
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
        }

        const Outcome outcome = runVandra(setupArguments(localDir, serverUrl), env);
        // The end of the log is shown, where the cause of a failure is most likely to be.
        QVERIFY2(outcome.exitCode == 1,
            qPrintable(QString::number(outcome.exitCode) + QLatin1Char(' ') + outcome.errorOutput.right(900)));
        QVERIFY2(outcome.errorOutput.contains(message), qPrintable(outcome.errorOutput));
        QSettings config(ConfigFile().configFile(), QSettings::IniFormat);
        config.beginGroup(QStringLiteral("Accounts"));
        QVERIFY(config.childGroups().isEmpty());
        // The folder may exist only in the row where the test made it. The next check covers its
        // parent "sync", which the program would also have had to create.
        QCOMPARE(QFileInfo::exists(localDir), failure == QLatin1String("non-empty folder"));
        QVERIFY(
            !QFileInfo::exists(_env->root() + QStringLiteral("/sync")) || failure == QLatin1String("non-empty folder"));
    }

    void missingValueIsAUsageError_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        QTest::newRow("userid last") << QStringList{QStringLiteral("--userid")}
                                     << QStringLiteral("userid not specified");
        // The word after --serverurl starts with "--", so it is not taken as its value, and the
        // error names serverurl although --userid has one.
        QTest::newRow("value begins with --") << QStringList{QStringLiteral("--serverurl"), QStringLiteral("--userid"),
            QStringLiteral("u")} << QStringLiteral("serverurl not specified");
        // The expected text stops at "=", so the row passes only if the password after it is left
        // out, which the test function checks.
        QTest::newRow("password in one word") << QStringList{QStringLiteral("--apppassword=") + appPassword}
                                              << QStringLiteral("Unrecognized option '--apppassword=");
        QTest::newRow("server address that is none")
            << QStringList{QStringLiteral("--serverurl"), QStringLiteral("not a url"), QStringLiteral("--userid"),
                   QStringLiteral("u"), QStringLiteral("--apppassword"), appPassword}
            << QStringLiteral("Invalid URL passed to --serverurl\nTry 'vandra --help' for more information");
        // The address is well formed and the other options are missing, yet the error must be
        // about the scheme of the URL.
        QTest::newRow("server address of another scheme") << QStringList{QStringLiteral("--serverurl"),
            QStringLiteral("ftp://cloud.example.org")} << QStringLiteral("Invalid URL passed to --serverurl");
    }

    void missingValueIsAUsageError()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        const Outcome outcome = runVandra(arguments);
        QCOMPARE(outcome.exitCode, 1);
        QVERIFY2(outcome.errorOutput.contains(error), qPrintable(outcome.errorOutput));
        // This matters in the two rows that pass the password; in the others it holds anyway.
        QVERIFY(!outcome.errorOutput.contains(appPassword));
    }
};

// The tests need an event loop but no display. The .moc file is included because the Q_OBJECT
// class is defined in this source file.
QTEST_GUILESS_MAIN(TestAccountSetupCommandLine)
#include "tst_accountsetupcommandline.moc"
