// Account set-up from the command line, run in the real program against the fake server.
#include "configfile.h"
#include "fakeserver.h"
#include "syncjournaldb.h"
#include "testenv.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <memory>

using namespace Kiv;

namespace {

const QString appPassword = QStringLiteral("s3cretAppPw");

QString vandraPath()
{
    return qEnvironmentVariable("VANDRA_BIN_DIR") + QStringLiteral("/vandra");
}

struct Outcome
{
    int exitCode = -100;
    QString errorOutput;
};

} // namespace

class TestAccountSetupCommandLine : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Test::TestEnv> _env;
    std::unique_ptr<Test::FakeServer> _server;

    // The fake server lives in this process, so the wait keeps the event loop running.
    Outcome runVandra(const QStringList &arguments)
    {
        QProcess process;
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        env.remove(QStringLiteral("DESKTOP_SESSION"));
        process.setProcessEnvironment(env);
        process.start(vandraPath(), arguments);
        Outcome outcome;
        if (!process.waitForStarted())
            return outcome;
        const bool ended = QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, 60000);
        if (!ended) {
            process.kill();
            process.waitForFinished();
        } else if (process.exitStatus() == QProcess::NormalExit) {
            outcome.exitCode = process.exitCode();
        }
        outcome.errorOutput = QString::fromUtf8(process.readAllStandardError());
        return outcome;
    }

    QStringList setupArguments(const QString &localDir) const
    {
        return {QStringLiteral("--serverurl"), _server->url().toString(), QStringLiteral("--userid"), QStringLiteral("u"),
            QStringLiteral("--apppassword"), appPassword, QStringLiteral("--localdirpath"), localDir};
    }

private slots:
    void init()
    {
        QVERIFY(QFileInfo::exists(vandraPath()));
        _env = std::make_unique<Test::TestEnv>();
        QVERIFY(_env->isValid());
        _server = std::make_unique<Test::FakeServer>();
        QVERIFY(_server->listen());
        _server->route("GET", QStringLiteral("/ocs/v1.php/cloud/user"),
            Test::Reply::json(R"({"ocs":{"meta":{"statuscode":100},"data":{"id":"u","display-name":"User U"}}})"));
        _server->route("PROPFIND", QStringLiteral("/remote.php/dav/files/u/"),
            Test::Reply::xml(R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:"><d:response><d:href>/remote.php/dav/files/u/</d:href>
<d:propstat><d:prop><d:getlastmodified>Mon, 01 Jan 2024 00:00:00 GMT</d:getlastmodified></d:prop>
<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)"));
    }

    void cleanup()
    {
        _server.reset();
        _env.reset();
    }

    void setsUpAccountAndFolderThenRefusesARepeat()
    {
        // A choice stored before must survive a start that does not ask to change it.
        ConfigFile().setVfsEnabled(true);
        const QString localDir = _env->root() + QStringLiteral("/sync/u");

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
        config.beginGroup(QStringLiteral("Folders"));
        const QStringList folders = config.childGroups();
        QCOMPARE(folders, QStringList{QStringLiteral("0")});
        QCOMPARE(config.value(QStringLiteral("0/localPath")).toString(), localDir + QLatin1Char('/'));
        QCOMPARE(config.value(QStringLiteral("0/targetPath")).toString(), QStringLiteral("/"));
        const QString journalPath = localDir + QLatin1Char('/') + config.value(QStringLiteral("0/journalPath")).toString();
        config.endGroup();
        config.endGroup();
        config.endGroup();
        QVERIFY(ConfigFile().isVfsEnabled());

        {
            SyncJournalDb journal(journalPath);
            bool ok = false;
            QCOMPARE(journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList{QStringLiteral("/")});
            QVERIFY(ok);
        }

        const Outcome repeat = runVandra(setupArguments(localDir));
        QCOMPARE(repeat.exitCode, 1);
        QVERIFY2(repeat.errorOutput.contains(QStringLiteral("Account u already exists!")), qPrintable(repeat.errorOutput));
        QSettings after(ConfigFile().configFile(), QSettings::IniFormat);
        after.beginGroup(QStringLiteral("Accounts"));
        QCOMPARE(after.childGroups().size(), 1);
    }

    void failuresEndWithExitCodeOne_data()
    {
        QTest::addColumn<QStringList>("extraArguments");
        QTest::addColumn<bool>("nonEmptyFolder");
        QTest::addColumn<bool>("userRefused");
        QTest::addColumn<QString>("message");
        QTest::newRow("non-empty local folder") << QStringList() << true << false
                                                << QStringLiteral("already exists and is non-empty!");
        QTest::newRow("user request refused") << QStringList() << false << true
                                              << QStringLiteral("Could not fetch username.");
    }

    void failuresEndWithExitCodeOne()
    {
        QFETCH(QStringList, extraArguments);
        QFETCH(bool, nonEmptyFolder);
        QFETCH(bool, userRefused);
        QFETCH(QString, message);
        const QString localDir = _env->makeDir(QStringLiteral("sync/u"));
        if (nonEmptyFolder)
            _env->writeFile(QStringLiteral("sync/u/file.txt"), "x");
        if (userRefused)
            _server->route("GET", QStringLiteral("/ocs/v1.php/cloud/user"),
                Test::Reply::json(R"({"ocs":{"meta":{"statuscode":997},"data":[]}})", 401));

        const Outcome outcome = runVandra(setupArguments(localDir) + extraArguments);
        QCOMPARE(outcome.exitCode, 1);
        QVERIFY2(outcome.errorOutput.contains(message), qPrintable(outcome.errorOutput));
        QSettings config(ConfigFile().configFile(), QSettings::IniFormat);
        config.beginGroup(QStringLiteral("Accounts"));
        QVERIFY(config.childGroups().isEmpty());
    }

    void missingValueIsAUsageError_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        QTest::newRow("userid last") << QStringList{QStringLiteral("--userid")} << QStringLiteral("userid not specified");
        QTest::newRow("value begins with --") << QStringList{QStringLiteral("--serverurl"), QStringLiteral("--userid"), QStringLiteral("u")}
                                              << QStringLiteral("serverurl not specified");
        QTest::newRow("password in one word") << QStringList{QStringLiteral("--apppassword=") + appPassword}
                                              << QStringLiteral("Unrecognized option '--apppassword=");
    }

    void missingValueIsAUsageError()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        const Outcome outcome = runVandra(arguments);
        QCOMPARE(outcome.exitCode, 1);
        QVERIFY2(outcome.errorOutput.contains(error), qPrintable(outcome.errorOutput));
        QVERIFY(!outcome.errorOutput.contains(appPassword));
    }
};

QTEST_GUILESS_MAIN(TestAccountSetupCommandLine)
#include "tst_accountsetupcommandline.moc"
