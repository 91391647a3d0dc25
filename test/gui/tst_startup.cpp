// Starts of the real program: hand-off to a running instance, options, overrides, configuration migration.
#include "testenv.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace {

QString vandraPath()
{
    return qEnvironmentVariable("VANDRA_BIN_DIR") + QStringLiteral("/vandra");
}

/// One run of a program with this test's private environment; output read line by line.
class Run {
public:
    Run(const QString &program, const QStringList &arguments, const QProcessEnvironment &extra = {},
        const QByteArray &input = {}, const QString &workingDirectory = {})
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(extra);
        // An empty value in extra takes the variable away.
        for (const QString &name : extra.keys()) {
            if (extra.value(name).isEmpty())
                env.remove(name);
        }
        // The tray wait would otherwise look for a desktop's panel.
        env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        env.remove(QStringLiteral("DESKTOP_SESSION"));
        _process.setProcessEnvironment(env);
        _process.setProgram(program);
        _process.setArguments(arguments);
        if (!workingDirectory.isEmpty())
            _process.setWorkingDirectory(workingDirectory);
        _process.start();
        _process.waitForStarted();
        _process.write(input);
        _process.closeWriteChannel();
    }
    ~Run()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished();
        }
    }

    /// Waits until the error stream shows `text` after the previous match; all output read so far is kept.
    bool waitForErrorLine(const QString &text, int timeout = 30000)
    {
        const QDeadlineTimer deadline(timeout);
        _process.setReadChannel(QProcess::StandardError);
        for (;;) {
            _stderr += QString::fromUtf8(_process.readAllStandardError());
            const qsizetype found = _stderr.indexOf(text, _matchedUpTo);
            if (found >= 0) {
                _matchedUpTo = found + text.size();
                return true;
            }
            if (deadline.hasExpired() || _process.state() == QProcess::NotRunning)
                return false;
            _process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
        }
    }

    /// The next line of the standard output; empty when none came.
    QString nextOutputLine(int timeout = 20000)
    {
        _process.setReadChannel(QProcess::StandardOutput);
        const QDeadlineTimer deadline(timeout);
        while (!_process.canReadLine() && !deadline.hasExpired()) {
            if (!_process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime()))))
                break;
        }
        return _process.canReadLine() ? QString::fromUtf8(_process.readLine()).trimmed() : QString();
    }

    /// Waits for the end; the exit code, or -100 when it did not end normally in time.
    int exitCode(int timeout = 30000)
    {
        if (_process.state() != QProcess::NotRunning && !_process.waitForFinished(timeout))
            return -100;
        if (_process.exitStatus() != QProcess::NormalExit)
            return -100;
        return _process.exitCode();
    }

    QString standardOutput() { return QString::fromUtf8(_process.readAllStandardOutput()); }
    QString standardError()
    {
        _stderr += QString::fromUtf8(_process.readAllStandardError());
        return _stderr;
    }
    void terminate() { _process.terminate(); }
    bool isRunning() const { return _process.state() == QProcess::Running; }
    qint64 pid() const { return _process.processId(); }

private:
    QProcess _process;
    QString _stderr;
    qsizetype _matchedUpTo = 0;
};

// Logged by main once the first instance's start-up is complete and it listens for later starts.
const QString startedLine = QStringLiteral("System tray is not available, waiting...");

std::unique_ptr<Run> startFirstInstance(const QStringList &arguments = {}, const QProcessEnvironment &extra = {},
    const QString &workingDirectory = {})
{
    auto run = std::make_unique<Run>(vandraPath(), arguments, extra, QByteArray(), workingDirectory);
    if (!run->waitForErrorLine(startedLine)) {
        qWarning().noquote() << "vandra did not start:" << run->standardError();
        return nullptr;
    }
    return run;
}

/// A stand-in for the running program: the single-instance helper under the program's id, which prints
/// every message it receives.
std::unique_ptr<Run> startReceiver()
{
    auto receiver = std::make_unique<Run>(QCoreApplication::applicationDirPath()
            + QStringLiteral("/singleinstancehelper"),
        QStringList{QStringLiteral("vandra")});
    if (receiver->nextOutputLine() != QStringLiteral("primary ") + QString::number(receiver->pid()))
        return nullptr;
    return receiver;
}

int sendAsHelper(const QString &message)
{
    Run sender(QCoreApplication::applicationDirPath() + QStringLiteral("/singleinstancehelper"),
        {QStringLiteral("vandra"), QStringLiteral("--send"), message});
    return sender.exitCode();
}

/// The message a second start in that working folder sends for these arguments (the program path first);
/// without a folder, the bare list that a running instance also takes.
QString optionsMessage(const QStringList &arguments, const QString &workingDirectory = QString())
{
    QString list;
    for (const QString &argument : arguments) {
        QString quoted = argument;
        quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        quoted.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        list += (list.isEmpty() ? QString() : QStringLiteral(",")) + QLatin1Char('"') + quoted + QLatin1Char('"');
    }
    if (workingDirectory.isEmpty())
        return QStringLiteral("MSG_PARSEOPTIONS:[") + list + QLatin1Char(']');
    return QStringLiteral("MSG_PARSEOPTIONS:{\"arguments\":[") + list + QStringLiteral("],\"workingDirectory\":\"")
        + workingDirectory + QStringLiteral("\"}");
}

/// Whether a running process has the web engine's library mapped.
bool webEngineLoaded(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Kiv::Test::TestEnv> _env;

    /// One account on an unreachable server: the program then shows its window when it finds no tray.
    void writeConfiguredAccount()
    {
        QDir().mkpath(_env->configDir());
        QSettings settings(_env->configDir() + QStringLiteral("/vandra.cfg"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Accounts/version"), 13);
        settings.setValue(QStringLiteral("Accounts/0/url"), QStringLiteral("http://127.0.0.1:9/"));
        settings.setValue(QStringLiteral("Accounts/0/authType"), QStringLiteral("webflow"));
        settings.setValue(QStringLiteral("Accounts/0/dav_user"), QStringLiteral("ann"));
        settings.setValue(QStringLiteral("Accounts/0/webflow_user"), QStringLiteral("ann"));
    }

private slots:
    void init()
    {
        _env = std::make_unique<Kiv::Test::TestEnv>();
        QVERIFY(_env->isValid());
        QVERIFY(QFileInfo::exists(vandraPath()));
    }

    void cleanup() { _env.reset(); }

    void firstStartOpensTheWizardWithoutImportMessage()
    {
        // An empty configuration: nothing to import, so no import message, and the set-up wizard
        // on its welcome page.
        auto run = startFirstInstance();
        QVERIFY(run);
        QTRY_VERIFY_WITH_TIMEOUT(run->standardError().contains(QLatin1String("Opening the setup wizard on page 0")),
            30000);
        QVERIFY2(!run->standardError().contains(QLatin1String("Showing the legacy import message")),
            qPrintable(run->standardError()));
        // The web engine comes only with a login page.
        QVERIFY(!webEngineLoaded(run->pid()));
    }

    // Without a notification area a configured program shows its window instead of staying invisible.
    void withoutNotificationAreaTheWindowOpens()
    {
        writeConfiguredAccount();
        auto run = startFirstInstance();
        QVERIFY(run);
        QVERIFY2(run->waitForErrorLine(
                     QStringLiteral("System tray still not available, showing window and trying again later")),
            qPrintable(run->standardError()));
        QVERIFY(run->isRunning());
        QVERIFY(!webEngineLoaded(run->pid()));
    }

    void secondStartHandsOverItsCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        // "%1" stands for the second start's working folder.
        QTest::newRow("no options") << QStringList() << QStringLiteral("MSG_SHOWMAINDIALOG");
        QTest::newRow("log window") << QStringList{QStringLiteral("--logwindow")}
                                    << QStringLiteral("MSG_PARSEOPTIONS:{\"arguments\":[\"") + vandraPath()
                + QStringLiteral("\",\"--logwindow\"],\"workingDirectory\":\"%1\"}");
        const QString hostile = QStringLiteral("/tmp/x|--quit\n--userid \"evil\\");
        QTest::newRow("a bar, a newline and quotes stay inside their argument")
            << QStringList{QStringLiteral("--logfile"), hostile}
            << QStringLiteral("MSG_PARSEOPTIONS:{\"arguments\":[\"") + vandraPath()
                + QStringLiteral(
                    "\",\"--logfile\",\"/tmp/x|--quit\\n--userid \\\"evil\\\\\"],\"workingDirectory\":\"%1\"}");
        QTest::newRow("a relative placeholder name goes with the working folder")
            << QStringList{QStringLiteral("report.txt.vandra")}
            << QStringLiteral("MSG_PARSEOPTIONS:{\"arguments\":[\"") + vandraPath()
                + QStringLiteral("\",\"report.txt.vandra\"],\"workingDirectory\":\"%1\"}");
    }

    void secondStartHandsOverItsCommandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        auto receiver = startReceiver();
        QVERIFY(receiver);

        const QString workingDirectory = _env->makeDir(QStringLiteral("work"));
        Run second(vandraPath(), arguments, {}, {}, workingDirectory);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(receiver->nextOutputLine(),
            QStringLiteral("message ")
                + (message.contains(QLatin1String("%1")) ? message.arg(workingDirectory) : message));
        QVERIFY(second.standardError().contains(QStringLiteral("Already running, exiting...")));
    }

    // A running instance resolves relative placeholder names against the working folder that came with them,
    // and takes a file URL as the file it names.
    void placeholderNamesFromAnotherStartAreResolved_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("logged");
        // "%1" stands for the folder the name lies in.
        QTest::newRow("relative name") << QStringLiteral(
            "MSG_PARSEOPTIONS:{\"arguments\":[\"/usr/bin/vandra\",\"sub/../a b.txt.vandra\"],"
            "\"workingDirectory\":\"%1\"}")
                                       << QStringLiteral("Can't find sync folder for \"%1/a b.txt.vandra\"");
        QTest::newRow("file URL") << QStringLiteral(
            "MSG_PARSEOPTIONS:{\"arguments\":[\"/usr/bin/vandra\",\"file://%1/a%20b.txt.vandra\"],"
            "\"workingDirectory\":\"/\"}")
                                  << QStringLiteral("Can't find sync folder for \"%1/a b.txt.vandra\"");
        QTest::newRow("relative name without a working folder")
            << QStringLiteral("MSG_PARSEOPTIONS:[\"/usr/bin/vandra\",\"a b.txt.vandra\"]")
            << QStringLiteral("Can't find the placeholder \"a b.txt.vandra\" without the working folder");
    }

    void placeholderNamesFromAnotherStartAreResolved()
    {
        QFETCH(QString, message);
        QFETCH(QString, logged);
        auto first = startFirstInstance();
        QVERIFY(first);
        const QString folder = _env->makeDir(QStringLiteral("elsewhere"));

        QCOMPARE(sendAsHelper(message.arg(folder)), 0);
        QVERIFY2(first->waitForErrorLine(logged.arg(folder)), qPrintable(first->standardError()));
        QVERIFY(first->isRunning());
    }

    void unrecognisedOptionEndsWithUsageAndSendsNothing()
    {
        auto receiver = startReceiver();
        QVERIFY(receiver);

        Run second(vandraPath(), {QStringLiteral("--bogus")});
        QCOMPARE(second.exitCode(), 1);
        QVERIFY2(second.standardError().endsWith(
                     QStringLiteral("Unrecognized option '--bogus'\nTry 'vandra --help' for more information\n")),
            qPrintable(second.standardError()));

        // The first message the receiver sees is this one: the failed start sent nothing.
        QCOMPARE(sendAsHelper(QStringLiteral("after")), 0);
        QCOMPARE(receiver->nextOutputLine(), QStringLiteral("message after"));
    }

    void quitEndsTheRunningInstance()
    {
        auto first = startFirstInstance();
        QVERIFY(first);

        Run second(vandraPath(), {QStringLiteral("--quit")});
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first->exitCode(), 0);
    }

    // File-manager clients that keep the command socket busy do not keep "--quit" from ending it.
    void quitEndsTheInstanceWhileClientsSendCommands()
    {
        auto first = startFirstInstance();
        QVERIFY(first);
        const QString socketPath = _env->runtimeDir() + QStringLiteral("/vandra-")
            + QString::fromLocal8Bit(::getpwuid(::getuid())->pw_name);
        QByteArray batch;
        for (const char *verb : {"RETRIEVE_FILE_STATUS", "GET_MENU_ITEMS", "SHARE", "ACTIVITY", "DELETE_ITEM",
                 "MOVE_ITEM", "RESOLVE_CONFLICT", "ENCRYPT", "VERSION", "GET_STRINGS"})
            batch += QByteArray(verb) + ':' + _env->root().toUtf8() + "/file.txt\n";
        std::vector<std::unique_ptr<QLocalSocket>> clients;
        for (int i = 0; i < 8; ++i) {
            clients.push_back(std::make_unique<QLocalSocket>());
            clients.back()->connectToServer(socketPath);
            QVERIFY(clients.back()->waitForConnected(5000));
            clients.back()->write(batch.repeated(50));
            clients.back()->flush();
        }
        // The commands are being served: the last client gets its answers.
        QByteArray answers;
        const QDeadlineTimer deadline(30000);
        while (!answers.contains("VERSION:") && !deadline.hasExpired()) {
            // The event loop also drains the program's log output, which would otherwise stall it.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            clients.back()->waitForReadyRead(20);
            answers += clients.back()->readAll();
        }
        QVERIFY(answers.contains("VERSION:"));

        Run quit(vandraPath(), {QStringLiteral("--quit")});
        QCOMPARE(quit.exitCode(), 0);
        QCOMPARE(first->exitCode(), 0);
    }

    void badOptionFromAnotherStartLeavesTheInstanceRunning_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown option") << optionsMessage(
            {QStringLiteral("/usr/bin/vandra"), QStringLiteral("--bogus")});
        QTest::newRow("missing value") << optionsMessage(
            {QStringLiteral("/usr/bin/vandra"), QStringLiteral("--logfile")});
        QTest::newRow("bad option after quit")
            << optionsMessage({QStringLiteral("/usr/bin/vandra"), QStringLiteral("--quit"), QStringLiteral("--bogus")});
        QTest::newRow("a list joined with bars is no list")
            << QStringLiteral("MSG_PARSEOPTIONS:/usr/bin/vandra|--quit");
        QTest::newRow("a list of other than strings")
            << QStringLiteral("MSG_PARSEOPTIONS:[\"/usr/bin/vandra\",\"--quit\",1]");
    }

    void badOptionFromAnotherStartLeavesTheInstanceRunning()
    {
        QFETCH(QString, message);
        auto first = startFirstInstance();
        QVERIFY(first);

        QCOMPARE(sendAsHelper(message), 0);
        QVERIFY(first->waitForErrorLine(QStringLiteral("Ignoring options from another start")));
        QVERIFY(first->isRunning());

        Run quit(vandraPath(), {QStringLiteral("--quit")});
        QCOMPARE(quit.exitCode(), 0);
        QCOMPARE(first->exitCode(), 0);
    }

    void overrideServerUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stored");
        QTest::newRow("https") << QStringLiteral("https://cloud.example.org") << 0
                               << QStringLiteral("https://cloud.example.org");
        QTest::newRow("http") << QStringLiteral("http://cloud.example.org") << 0
                              << QStringLiteral("http://cloud.example.org");
        QTest::newRow("other scheme") << QStringLiteral("ftp://cloud.example.org") << 1 << QString();
    }

    void overrideServerUrl()
    {
        QFETCH(QString, url);
        QFETCH(int, exitCode);
        QFETCH(QString, stored);

        Run run(vandraPath(), {QStringLiteral("--overrideserverurl"), url});
        QCOMPARE(run.exitCode(), exitCode);
        if (exitCode == 1) {
            QVERIFY(run.standardError().endsWith(QStringLiteral(
                "Invalid URL passed to --overrideserverurl\nTry 'vandra --help' for more information\n")));
        }
        QSettings settings(_env->configDir() + QStringLiteral("/vandra.cfg"), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("overrideServerUrl")).toString(), stored);
    }

    // The texts go to the standard output and need no display: no platform, no X server.
    // The program's QML comes from itself and Qt: a "qml" folder in the folder it was started from (a
    // download in the home folder, say) is never imported. The second row shows that the folder would be
    // imported if it were on the import path.
    void qmlFolderOfTheWorkingFolderIsNotImported_data()
    {
        QTest::addColumn<bool>("namedInEnvironment");
        QTest::addColumn<bool>("imported");
        QTest::newRow("qml folder in the working folder") << false << false;
        QTest::newRow("same folder named by QML_IMPORT_PATH") << true << true;
    }

    void qmlFolderOfTheWorkingFolderIsNotImported()
    {
        QFETCH(bool, namedInEnvironment);
        QFETCH(bool, imported);
        // A module the tray window imports, replaced by one whose type does not even parse: the error
        // names its file as soon as the window uses it.
        _env->writeFile(QStringLiteral("work/qml/QtQuick/Layouts/qmldir"),
            "module QtQuick.Layouts\nColumnLayout 1.0 Planted.qml\nRowLayout 1.0 Planted.qml\n");
        _env->writeFile(QStringLiteral("work/qml/QtQuick/Layouts/Planted.qml"), "import QtQuick\nItem {\n");
        writeConfiguredAccount();
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("QML_IMPORT_PATH"),
            namedInEnvironment ? _env->root() + QStringLiteral("/work/qml") : QString());
        auto run = startFirstInstance({}, extra, _env->root() + QStringLiteral("/work"));
        QVERIFY(run);
        QVERIFY2(run->waitForErrorLine(
                     QStringLiteral("System tray still not available, showing window and trying again later")),
            qPrintable(run->standardError()));
        // The window is built as it is shown; once a later message is handled, it has been.
        QCOMPARE(sendAsHelper(optionsMessage({QStringLiteral("/usr/bin/vandra"), QStringLiteral("--marker-option")})),
            0);
        QVERIFY2(run->waitForErrorLine(QStringLiteral("--marker-option")), qPrintable(run->standardError()));
        const QString log = run->standardError();
        QVERIFY2(log.contains(QLatin1String("work/qml/QtQuick/Layouts/Planted.qml")) == imported, qPrintable(log));
    }

    void helpAndVersionPrintWithoutADisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("text");
        QTest::newRow("help with version shows only the help")
            << QStringList{QStringLiteral("--help"), QStringLiteral("--version")}
            << QStringLiteral(
                   "vandra version 4.0.3 (build 20251223)\nFile synchronisation desktop utility.\n\nOptions:\n");
        QTest::newRow("version") << QStringList{QStringLiteral("-v")} << QStringLiteral("vandra version 4.0.3");
    }

    void helpAndVersionPrintWithoutADisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, text);
        QProcessEnvironment env;
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QString());
        env.insert(QStringLiteral("DISPLAY"), QString());
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), QString());
        Run run(vandraPath(), arguments, env);
        QCOMPARE(run.exitCode(), 0);
        const QString shown = run.standardOutput();
        QVERIFY2(shown.contains(text), qPrintable(shown + run.standardError()));
        QCOMPARE(run.standardError(), QString());
        if (arguments.contains(QStringLiteral("--help"))) {
            QVERIFY(shown.contains(QStringLiteral("  --help, -h                 : show this help screen.\n")));
            QVERIFY(shown.contains(QStringLiteral("  --reverse                  : use a reverse layout direction.\n")));
            QVERIFY(shown.contains(
                QStringLiteral("  --apppassword -            : read the app password to pass when creating an "
                               "account via command-line\n                               from the first line of "
                               "the standard input (\"--apppassword <secret>\"\n")));
            QVERIFY(!shown.contains(QStringLiteral("Using Qt")));
        }
    }

    // Every option in one column, its description in the next, in lower case and ending with a full
    // stop; an option that takes a value names it.
    void helpTextLayout()
    {
        Run run(vandraPath(), {QStringLiteral("--help")});
        QCOMPARE(run.exitCode(), 0);
        const QStringList lines = run.standardOutput()
                                      .section(QStringLiteral("Options:\n"), 1)
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(lines.size() > 20);
        static const QStringList withValue = {QStringLiteral("--logfile"), QStringLiteral("--logdir"),
            QStringLiteral("--logexpire"), QStringLiteral("--confdir"), QStringLiteral("--overrideserverurl"),
            QStringLiteral("--overridelocaldir"), QStringLiteral("--set-language"), QStringLiteral("--apppassword"),
            QStringLiteral("--localdirpath"), QStringLiteral("--remotedirpath"), QStringLiteral("--serverurl"),
            QStringLiteral("--userid"), QStringLiteral("--isvfsenabled")};
        const QString indent(31, QLatin1Char(' '));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString &line = lines.at(i);
            const bool lastOfEntry = i + 1 == lines.size() || !lines.at(i + 1).startsWith(indent);
            if (lastOfEntry)
                QVERIFY2(line.endsWith(QLatin1Char('.')), qPrintable(line));
            if (line.startsWith(indent))
                continue;
            const QString description = line.mid(31);
            const auto firstLetter = std::find_if(description.cbegin(), description.cend(),
                [](QChar c) { return c.isLetter(); });
            QVERIFY2(line.startsWith(QLatin1String("  -")) && line.mid(29, 2) == QLatin1String(": ")
                    && line.at(28) == QLatin1Char(' ') && firstLetter != description.cend() && firstLetter->isLower(),
                qPrintable(line));
            const QString option = line.mid(2).section(QLatin1Char(' '), 0, 0);
            // "-" as the value: read from the standard input.
            if (withValue.contains(option))
                QVERIFY2(line.left(29).contains(QLatin1Char('<')) || line.left(29).contains(QLatin1String(" - ")),
                    qPrintable(line));
        }
    }

    // "--apppassword -" takes the secret from the standard input, so that it never shows in the process
    // list; the running instance gets the secret itself.
    void appPasswordFromStandardInput()
    {
        auto receiver = startReceiver();
        QVERIFY(receiver);
        const QStringList arguments{QStringLiteral("--serverurl"), QStringLiteral("http://127.0.0.1:9/"),
            QStringLiteral("--userid"), QStringLiteral("u"), QStringLiteral("--apppassword"), QStringLiteral("-")};
        Run second(vandraPath(), arguments, {}, "s3cr et|--quit\nnext line\n", _env->root());
        QCOMPARE(second.exitCode(), 0);
        QStringList expected = QStringList{vandraPath()} + arguments;
        expected.last() = QStringLiteral("s3cr et|--quit");
        QCOMPARE(receiver->nextOutputLine(), QStringLiteral("message ") + optionsMessage(expected, _env->root()));
        QVERIFY(!second.standardError().contains(QLatin1String("s3cr et")));

        Run empty(vandraPath(), arguments, {}, "");
        QCOMPARE(empty.exitCode(), 1);
        QVERIFY2(empty.standardError().startsWith(QStringLiteral("No app password on the standard input\n")),
            qPrintable(empty.standardError()));
    }

    // A link of the program's scheme comes from any web page and reaches the running instance as one
    // argument: whatever it holds, it is handled as a link, never as options.
    void hostileLinkStaysALink_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("handledAsLink");
        QTest::newRow("account options after bars")
            << QStringList{QStringLiteral("cv://open/x|--serverurl|http://127.0.0.1:9/|--userid|evil|--apppassword|x"
                                          "|--localdirpath|/tmp/vandra-hostile")}
            << true;
        QTest::newRow("quit after a bar") << QStringList{QStringLiteral("cv://open/x|--quit")} << true;
        QTest::newRow("quit after a newline") << QStringList{QStringLiteral("cv://open/x\n--quit")} << true;
        QTest::newRow("quit after a bar in capitals") << QStringList{QStringLiteral("CV://open/x|--quit")} << false;
        QTest::newRow("link as the value of an option")
            << QStringList{QStringLiteral("--userid"), QStringLiteral("cv://open/x"), QStringLiteral("--quit")}
            << false;
        QTest::newRow("link of another kind") << QStringList{QStringLiteral("cv://x|--quit")} << false;
    }

    void hostileLinkStaysALink()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, handledAsLink);
        auto first = startFirstInstance();
        QVERIFY(first);

        // A start that cannot parse its own arguments ends with a usage error and sends nothing.
        Run second(vandraPath(), arguments);
        const int secondExit = second.exitCode();
        QVERIFY(secondExit == 0 || (!handledAsLink && secondExit == 1));
        // Messages are handled in order: once the next one is answered, the link has been handled.
        QCOMPARE(sendAsHelper(optionsMessage({QStringLiteral("/usr/bin/vandra"), QStringLiteral("--marker-option")})),
            0);
        QVERIFY2(first->waitForErrorLine(QStringLiteral("--marker-option")), qPrintable(first->standardError()));
        QVERIFY(first->isRunning());
        const QString log = first->standardError();
        if (handledAsLink)
            QVERIFY2(log.contains(QLatin1String("Invalid URL for file local editing")), qPrintable(log));
        QVERIFY2(!log.contains(QLatin1String("Could not fetch username")), qPrintable(log));

        Run quit(vandraPath(), {QStringLiteral("--quit")});
        QCOMPARE(quit.exitCode(), 0);
        QCOMPARE(first->exitCode(), 0);
        QSettings settings(_env->configDir() + QStringLiteral("/vandra.cfg"), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Accounts"));
        QCOMPARE(settings.childGroups(), QStringList());
    }

    // The first start stamps its version: the second is no upgrade and writes no autostart entry.
    void secondStartIsNoUpgrade()
    {
        for (int start = 0; start < 2; ++start) {
            auto run = startFirstInstance();
            QVERIFY(run);
            QVERIFY2(run->standardError().contains(QLatin1String("This is not an upgrade/downgrade/migration")),
                qPrintable(run->standardError()));
            run->terminate();
            QCOMPARE(run->exitCode(), 0);
            QSettings settings(_env->configDir() + QStringLiteral("/vandra.cfg"), QSettings::IniFormat);
            QCOMPARE(settings.value(QStringLiteral("clientVersion")).toString(),
                QStringLiteral("4.0.3 (build 20251223)"));
        }
        QVERIFY(!QFileInfo::exists(_env->configHome() + QStringLiteral("/autostart/vandra.desktop")));
    }

    // The account's own proxy survives starts; only a migration of an account that never held its own
    // takes the global one.
    void accountProxyChoiceSurvivesStarts_data()
    {
        QTest::addColumn<QString>("storedVersion");
        QTest::addColumn<QVariant>("proxySetting");
        QTest::addColumn<int>("expectedType");
        QTest::addColumn<bool>("globalTaken");

        const int noProxy = 2; // QNetworkProxy::NoProxy
        const int httpProxy = 3;
        QTest::newRow("same version") << QStringLiteral("4.0.3 (build 20251223)") << QVariant() << noProxy << false;
        QTest::newRow("upgrade, account's own proxy")
            << QStringLiteral("3.9.0 (build 20250101)") << QVariant(1) << noProxy << false;
        QTest::newRow("upgrade, account without one")
            << QStringLiteral("3.9.0 (build 20250101)") << QVariant() << httpProxy << true;
    }

    void accountProxyChoiceSurvivesStarts()
    {
        QFETCH(QString, storedVersion);
        QFETCH(QVariant, proxySetting);
        QFETCH(int, expectedType);
        QFETCH(bool, globalTaken);

        writeConfiguredAccount();
        {
            QSettings settings(_env->configDir() + QStringLiteral("/vandra.cfg"), QSettings::IniFormat);
            settings.setValue(QStringLiteral("clientVersion"), storedVersion);
            settings.setValue(QStringLiteral("Accounts/0/networkProxyType"), 2);
            if (proxySetting.isValid())
                settings.setValue(QStringLiteral("Accounts/0/networkProxySetting"), proxySetting);
            settings.setValue(QStringLiteral("Proxy/type"), 3);
            settings.setValue(QStringLiteral("Proxy/host"), QStringLiteral("proxy.example.org"));
            settings.setValue(QStringLiteral("Proxy/port"), 3128);
        }

        for (int start = 0; start < 2; ++start) {
            auto run = startFirstInstance();
            QVERIFY(run);
            run->terminate();
            QCOMPARE(run->exitCode(), 0);
            QCOMPARE(run->standardError().contains(QLatin1String("Account is using global settings")),
                globalTaken && start == 0);

            QSettings settings(_env->configDir() + QStringLiteral("/vandra.cfg"), QSettings::IniFormat);
            QCOMPARE(settings.value(QStringLiteral("Accounts/0/networkProxyType")).toInt(), expectedType);
            QCOMPARE(settings.value(QStringLiteral("Accounts/0/networkProxySetting")).toInt(), 1);
        }
    }

    // A second start hands its options over; set-up options and "--confdir" among them must neither end
    // the running instance nor move it to another configuration.
    void setupOptionsFromAnotherStartKeepTheInstance()
    {
        auto first = startFirstInstance();
        QVERIFY(first);
        const QString otherConf = _env->makeDir(QStringLiteral("otherconf"));
        // A server that is not there: the set-up fails, as it may, but only in the log.
        Run second(vandraPath(),
            {QStringLiteral("--confdir"), otherConf, QStringLiteral("--serverurl"),
                QStringLiteral("http://127.0.0.1:9/"), QStringLiteral("--userid"), QStringLiteral("u"),
                QStringLiteral("--apppassword"), QStringLiteral("pw")});
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(first->waitForErrorLine(QStringLiteral("Ignoring --confdir from another start")),
            qPrintable(first->standardError()));
        QVERIFY2(first->waitForErrorLine(QStringLiteral("Could not fetch username")),
            qPrintable(first->standardError()));
        // Still there after the failed set-up: it answers the next start.
        QCOMPARE(sendAsHelper(optionsMessage({QStringLiteral("/usr/bin/vandra"), QStringLiteral("--logdebug")})), 0);
        QVERIFY(first->isRunning());

        // "--quit" still ends it, and it saved nothing in the other folder.
        Run quit(vandraPath(), {QStringLiteral("--quit")});
        QCOMPARE(quit.exitCode(), 0);
        QCOMPARE(first->exitCode(), 0);
        QVERIFY(QDir(otherConf).isEmpty());
    }

    // A start that only hands over to the running instance makes no configuration folder.
    void secondStartCreatesNoConfigurationFolder()
    {
        auto first = startFirstInstance();
        QVERIFY(first);
        const QString otherConf = _env->root() + QStringLiteral("/not-made/conf");
        Run second(vandraPath(), {QStringLiteral("--confdir"), otherConf});
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(first->waitForErrorLine(QStringLiteral("Ignoring --confdir from another start")),
            qPrintable(first->standardError()));
        QVERIFY(!QFileInfo::exists(_env->root() + QStringLiteral("/not-made")));

        Run quit(vandraPath(), {QStringLiteral("--quit")});
        QCOMPARE(quit.exitCode(), 0);
        QCOMPARE(first->exitCode(), 0);
    }

    void newerConfigurationIsBackedUpAndTooNewKeysRemoved()
    {
        const QByteArray newer = "[General]\n"
                                 "clientVersion=9.0.0 (build 20300101)\n"
                                 "launchOnSystemStartup=false\n"
                                 "[Accounts]\n"
                                 "version=14\n"
                                 "0\\url=https://cloud.example.org\n";
        QDir().mkpath(_env->configDir());
        QFile file(_env->configDir() + QStringLiteral("/vandra.cfg"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(newer);
        file.close();

        auto first = startFirstInstance();
        QVERIFY(first);
        QVERIFY(first->standardError().contains(QStringLiteral("Migration: removed \"Accounts\" key from settings.")));
        first->terminate();
        QCOMPARE(first->exitCode(), 0);

        const QStringList backups
            = QDir(_env->configDir()).entryList({QStringLiteral("vandra.cfg.backup_*")}, QDir::Files);
        QCOMPARE(backups.size(), 1);
        // The backup is taken once the migration has begun: it holds the newer version's keys.
        QSettings backup(_env->configDir() + QLatin1Char('/') + backups.first(), QSettings::IniFormat);
        QCOMPARE(backup.value(QStringLiteral("Accounts/version")).toInt(), 14);
        QCOMPARE(backup.value(QStringLiteral("Accounts/0/url")).toString(),
            QStringLiteral("https://cloud.example.org"));
        QCOMPARE(backup.value(QStringLiteral("clientVersion")).toString(), QStringLiteral("9.0.0 (build 20300101)"));

        QSettings settings(_env->configDir() + QStringLiteral("/vandra.cfg"), QSettings::IniFormat);
        // The account list writes its own version again when it saves at the end; the old entries are gone.
        QCOMPARE(settings.value(QStringLiteral("Accounts/version"), 13).toInt(), 13);
        QVERIFY(!settings.contains(QStringLiteral("Accounts/0/url")));
        QCOMPARE(settings.value(QStringLiteral("clientVersion")).toString(), QStringLiteral("4.0.3 (build 20251223)"));
        QCOMPARE(settings.value(QStringLiteral("clientPreviousVersion")).toString(),
            QStringLiteral("9.0.0 (build 20300101)"));
    }

    void simultaneousStartsLeaveOneRunning()
    {
        Run a(vandraPath(), {});
        Run b(vandraPath(), {});

        // One hands over to the other and ends with 0; the other stays.
        QTRY_VERIFY_WITH_TIMEOUT(!a.isRunning() || !b.isRunning(), 30000);
        Run &ended = a.isRunning() ? b : a;
        Run &running = a.isRunning() ? a : b;
        QCOMPARE(ended.exitCode(), 0);
        QVERIFY(running.waitForErrorLine(startedLine));
        QVERIFY(running.isRunning());

        running.terminate();
        QCOMPARE(running.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
