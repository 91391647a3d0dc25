// The anchor of bench_startup: a minimal Qt Quick program (one window with a text) that prints the same
// line as the program, with VANDRA_REPORT_IDLE set, the first time its event loop is idle. Built with
// ANCHOR_CONTROLS, the window is a Qt Quick Controls one in the program's style (a label and a button): what
// the toolkit of the program's window costs by itself. Two programs, so that the plain one does not load the
// controls' library.

#include <QAbstractEventDispatcher>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#ifdef ANCHOR_CONTROLS
#include <QQuickStyle>
#endif

#include <cstdio>
#include <memory>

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
            QObject::disconnect(*connection);
            std::fputs("anchor: event loop idle\n", stderr);
            std::fflush(stderr);
        });
    }
    return QGuiApplication::exec();
}
