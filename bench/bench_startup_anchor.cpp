// The anchor of bench_startup: a minimal Qt Quick program (one window with a text) that prints the same
// line as the program, with VANDRA_REPORT_IDLE set, the first time its event loop is idle with its window
// shown, by the program's rule: aboutToBlock, with the window exposed and nothing pending in GLib's main
// context (Qt's GLib dispatcher announces each wait before it looks for work). Built with
// ANCHOR_CONTROLS, the window is a Qt Quick Controls one in the program's style (a label and a button): what
// the toolkit of the program's window costs by itself. Two programs, so that the plain one does not load the
// controls' library.

#include <QAbstractEventDispatcher>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QWindow>
#ifdef ANCHOR_CONTROLS
#include <QQuickStyle>
#endif

#include <algorithm>
#include <cstdio>
#include <memory>

#include <glib.h>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
#ifdef ANCHOR_CONTROLS
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    engine.loadData(
        "import QtQuick\nimport QtQuick.Controls\nApplicationWindow { visible: true; width: 320; height: 240; "
        "Column { Label { text: \"anchor\" } Button { text: \"anchor\" } } }");
#else
    engine.loadData("import QtQuick\nWindow { visible: true; width: 320; height: 240; Text { text: \"anchor\" } }");
#endif
    if (engine.rootObjects().isEmpty())
        return 1;
    if (qEnvironmentVariableIsSet("VANDRA_REPORT_IDLE")) {
        auto *dispatcher = QAbstractEventDispatcher::instance();
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, [connection] {
            const auto windows = QGuiApplication::topLevelWindows();
            if (std::none_of(windows.cbegin(), windows.cend(),
                    [](const QWindow *window) { return window->isVisible() && window->isExposed(); })
                || g_main_context_pending(g_main_context_default()))
                return;
            QObject::disconnect(*connection);
            std::fputs("anchor: event loop idle\n", stderr);
            std::fflush(stderr);
        });
    }
    return QGuiApplication::exec();
}
