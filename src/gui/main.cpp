#include "application.h"
#include "commandlineparser.h"
#include "fenwoldgui.h"
#include "firstidlereport.h"
#include "traywait.h"

#include <QByteArrayList>
#include <QDir>
#include <QGuiApplication>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QSurfaceFormat>
#include <QWidget>

#include <csignal>
#include <cstdio>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

Q_IMPORT_QML_PLUGIN(com_corvane_desktopclientPlugin)

namespace {

int signalPipe[2] = {-1, -1};

// By default the allocator raises its thresholds with each large block freed, until each thread's heap
// keeps up to 64 MB it no longer uses: an idle program would hold what its largest sync let go of.
// Fixed, the top of a heap goes back beyond 1 MB, and blocks from 128 KB up stay mapped on their own,
// outside the heaps, where nothing left beside them can keep their pages.
void fixHeapThresholds()
{
#ifdef __GLIBC__
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop, so shut-down runs as after a normal quit. A modal box open
// before the event loop is closed, so main goes on as if it was answered.
void quitOnTerminationSignals(QCoreApplication *app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [notifier] {
        char byte;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        notifier->setEnabled(false);
        if (QWidget *modal = QApplication::activeModalWidget())
            modal->close();
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Whether the command line asks for the help or the version text, read with the option parser's rules
// (help stops the parse; an option's value is the next entry unless that begins with "--"). Those
// texts go to the standard output, so such a start needs no display.
bool asksForTextOnly(int argc, char **argv)
{
    static const QByteArrayList withValue = {"--logfile", "--logdir", "--logexpire", "--confdir", "--overrideserverurl",
        "--overridelocaldir", "--set-language", "--apppassword", "--localdirpath", "--remotedirpath", "--serverurl",
        "--userid", "--isvfsenabled"};
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray option(argv[i]);
        if (option == "--help" || option == "-h")
            return true;
        if (option == "--version" || option == "-v")
            version = true;
        else if (withValue.contains(option) && i + 1 < argc && !QByteArray(argv[i + 1]).startsWith("--"))
            ++i;
    }
    return version;
}

// For start-up measurements: with VANDRA_REPORT_IDLE set, one line on the error stream the first time
// the event loop has nothing left to do; with VANDRA_REPORT_IDLE=window, the first time once a window is shown.
void reportFirstIdle()
{
    if (!qEnvironmentVariableIsSet("VANDRA_REPORT_IDLE"))
        return;
    const bool window = qgetenv("VANDRA_REPORT_IDLE") == "window";
    Kiv::FirstIdleReport::install(window ? Kiv::FirstIdleReport::Wait::ShownWindow : Kiv::FirstIdleReport::Wait::Loop,
        [] {
            std::fputs("vandra: event loop idle\n", stderr);
            std::fflush(stderr);
        });
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything else: from here on the secrets are out of the process list.
    QByteArrayList arguments = Kiv::CommandLineParser::hideSecretArguments(argc, argv);
    std::vector<char *> privateArgv;
    for (QByteArray &argument : arguments)
        privateArgv.push_back(argument.data());
    privateArgv.push_back(nullptr);
    argv = privateArgv.data();
    fixHeapThresholds();

    auto surfaceFormat = QSurfaceFormat::defaultFormat();
    surfaceFormat.setOption(QSurfaceFormat::ResetNotification);
    QSurfaceFormat::setDefaultFormat(surfaceFormat);
    QQuickWindow::setTextRenderType(QQuickWindow::NativeTextRendering);

    // The platform's own styles do not exist here; these two look alike and work everywhere.
    const QString widgetStyle = QStringLiteral("Fusion");
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    // The login browser's web engine, loaded later, needs this before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    if (asksForTextOnly(argc, argv))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    Kiv::Application app(argc, argv);
    if (app.helpRequested()) {
        app.showHelpScreen();
        return 0;
    }
    if (app.versionRequested()) {
        app.showVersionScreen();
        return 0;
    }

    // After the text-only starts: the style change logs a palette change, which those keep off stderr.
    QApplication::setStyle(QStyleFactory::create(widgetStyle));
    quitOnTerminationSignals(&app);

    if (app.isRunning()) {
        qCInfo(Kiv::applicationLogCategory) << "Already running, exiting...";
        if (app.isSessionRestored()) {
            qCInfo(Kiv::applicationLogCategory) << "Session was restored, don't notify app!";
            return -1;
        }
        return app.sendMessage(Kiv::Application::messageForRunningInstance(app.commandLine(), QDir::currentPath()),
                   5000)
            ? 0
            : -1;
    }

    // The event loop runs while the notification area is waited for.
    Kiv::TrayWait trayWait(app.accountManager(), app.backgroundMode());
    QObject::connect(&trayWait, &Kiv::TrayWait::tryTrayAgain, &app, &Kiv::Application::tryTrayAgain);
    QObject::connect(&trayWait, &Kiv::TrayWait::showWindowInstead, &app, &Kiv::Application::showMainDialog);
    trayWait.start();
    reportFirstIdle();
    return QApplication::exec();
}
