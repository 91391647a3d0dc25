// Opening a placeholder through the real program: the running instance downloads the file.
#include "fakedav.h"
#include "fakeserver.h"
#include "testenv.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <memory>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// If the variable is unset this gives "/vandra", and the existence check in init fails before any
// program is started.
QString vandraPath()
{
    return qEnvironmentVariable("VANDRA_BIN_DIR") + QStringLiteral("/vandra");
}

// The envelope around the API replies. The data is inserted as it is and must already be valid
// JSON.
QByteArray ocs(const QByteArray &data)
{
    return "{\"ocs\":{\"meta\":{\"statuscode\":100,\"message\":\"OK\"},\"data\":" + data + "}}";
}

} // namespace

// Each row starts the program several times: one run sets up the account and exits, another stays
// and syncs, and the placeholder's path is then passed on a command line. Server and folders are
// made anew for each row by init and removed by cleanup.
class TestOpenPlaceholder : public QObject {
    Q_OBJECT

private:
    // FakeDav is given a plain pointer to the server, so it is declared after it and destroyed
    // before it.
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    std::unique_ptr<FakeDav> _dav;

    /// The fake server lives in this process: every wait keeps the event loop running.
    std::unique_ptr<QProcess> start(const QStringList &arguments, const QString &workingDirectory = QString())
    {
        auto process = std::make_unique<QProcess>();
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        env.remove(QStringLiteral("DESKTOP_SESSION"));
        // Suffix placeholders, the mode a user gets here.
        env.remove(QStringLiteral("VANDRA_ENABLE_PLACEHOLDER_VFS"));
        process->setProcessEnvironment(env);
        // The program's error output appears among the test's own, where a failing run can be
        // read.
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (!workingDirectory.isEmpty())
            process->setWorkingDirectory(workingDirectory);
        process->start(vandraPath(), arguments);
        // Null if the program could not be started. Otherwise the caller owns the process, and
        // destroying the object kills a program that still runs.
        return process->waitForStarted() ? std::move(process) : nullptr;
    }

    // Returns the exit code, or -100 if the program did not start, crashed or ran longer than 60
    // s. Exit codes on Unix lie between 0 and 255, so -100 cannot be mistaken for one.
    int runToEnd(const QStringList &arguments, const QString &workingDirectory = QString())
    {
        auto process = start(arguments, workingDirectory);
        if (!process || !QTest::qWaitFor([&process] { return process->state() == QProcess::NotRunning; }, 60000))
            return -100;
        return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -100;
    }

private slots:
    void init()
    {
        // A proxy from the environment could take the requests meant for the local server. The
        // started programs are covered too, since start() copies this process's environment.
        for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            qunsetenv(name);
        QVERIFY(QFileInfo::exists(vandraPath()));
        _env = std::make_unique<TestEnv>();
        QVERIFY(_env->isValid());
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        _dav = std::make_unique<FakeDav>(_server.get(), QStringLiteral("u"));
        // Fixed answers for the status, the capabilities, the user and the terms of service; the
        // files themselves come from FakeDav.
        _server->route("GET", QStringLiteral("/status.php"),
            Reply::json("{\"installed\":true,\"maintenance\":false,\"needsDbUpgrade\":false,"
                        "\"version\":\"28.0.1.0\",\"versionstring\":\"28.0.1\"}"));
        _server->route("GET", QStringLiteral("/ocs/v1.php/cloud/capabilities"),
            Reply::json(
                ocs("{\"version\":{\"string\":\"28.0.1\"},\"capabilities\":{\"core\":{\"pollinterval\":60}}}")));
        _server->route("GET", QStringLiteral("/ocs/v1.php/cloud/user"),
            Reply::json(ocs("{\"id\":\"u\",\"display-name\":\"User U\"}")));
        _server->route("GET", QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms"),
            Reply::json(ocs("{\"hasSigned\":true}")));
    }

    void cleanup()
    {
        // Reverse order of creation, so FakeDav never holds a pointer to a server that is gone.
        _dav.reset();
        _server.reset();
        _env.reset();
    }

    void openingAPlaceholderDownloadsTheFile_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("argument");
        // False: the path goes to a second process while an instance is already running. True: the
        // process given the path is the only one.
        QTest::addColumn<bool>("byTheFirstStart");
        // "%1" stands for the sync folder.
        QTest::newRow("absolute path") << QStringLiteral("report.txt") << QStringLiteral("%1/report.txt.vandra")
                                       << false;
        QTest::newRow("relative path from inside the sync folder")
            << QStringLiteral("report.txt") << QStringLiteral("report.txt.vandra") << false;
        QTest::newRow("relative path with a dot segment")
            << QStringLiteral("report.txt") << QStringLiteral("./report.txt.vandra") << false;
        QTest::newRow("file URL, percent-encoded")
            << QStringLiteral("my report.txt") << QStringLiteral("file://%1/my%20report.txt.vandra") << false;
        QTest::newRow("relative path to the first start")
            << QStringLiteral("report.txt") << QStringLiteral("report.txt.vandra") << true;
    }

    void openingAPlaceholderDownloadsTheFile()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, argument);
        QFETCH(bool, byTheFirstStart);
        _dav->addFile(fileName, "the report");
        const QString localDir = _env->root() + QStringLiteral("/sync/u");
        // Creates the account with virtual files switched on. It must exit with 0, since the later
        // starts get no account arguments and rely on what it saved.
        QCOMPARE(runToEnd({QStringLiteral("--serverurl"), _server->url().toString(), QStringLiteral("--userid"),
                     QStringLiteral("u"), QStringLiteral("--apppassword"), QStringLiteral("app-password"),
                     QStringLiteral("--localdirpath"), localDir, QStringLiteral("--isvfsenabled"),
                     QStringLiteral("1")}),
            0);
        const QString placeholder = localDir + QLatin1Char('/') + fileName + QStringLiteral(".vandra");
        // arg() replaces only the marker with the lowest number. In the URL row both "%1" and
        // "%20" look like markers; 1 is lower, so the folder goes there and "%20" stays as the
        // encoded space.
        const QString opened = argument.contains(QLatin1String("%1")) ? argument.arg(localDir) : argument;

        std::unique_ptr<QProcess> running;
        if (byTheFirstStart) {
            // The placeholder is there from an earlier run; the program starts in the folder and is named it.
            running = start({});
            QVERIFY(running);
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(placeholder), 60000);
            // The first instance has to be gone before the next start; otherwise that start would
            // hand the path over instead of opening it itself.
            running->terminate();
            QVERIFY(QTest::qWaitFor([&running] { return running->state() == QProcess::NotRunning; }, 30000));
            running = start({opened}, localDir);
            QVERIFY(running);
        } else {
            running = start({});
            QVERIFY(running);
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(placeholder), 60000);
            // Only the placeholder may exist so far, or finding the file later would not show that
            // opening it caused the download.
            QVERIFY(!QFileInfo::exists(localDir + QLatin1Char('/') + fileName));
            // As a shell in the sync folder, or a file manager, starts the program: the running instance takes it.
            QCOMPARE(runToEnd({opened}, localDir), 0);
        }
        // Waits for the content and not merely for the file to exist, so a file that is still
        // being written does not end the wait.
        QTRY_COMPARE_WITH_TIMEOUT(readFile(localDir + QLatin1Char('/') + fileName), QByteArray("the report"), 60000);
        // The downloaded file takes the place of the placeholder; the two must not remain side by
        // side.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(placeholder), 10000);

        // The program must end before cleanup removes the server and the folder it works with.
        running->terminate();
        QVERIFY(QTest::qWaitFor([&running] { return running->state() == QProcess::NotRunning; }, 30000));
    }
};

// The test itself shows nothing and needs no GUI application; the program runs in a process of its
// own.
QTEST_GUILESS_MAIN(TestOpenPlaceholder)
#include "tst_openplaceholder.moc"
