// The anchor of bench_startup: a minimal Qt Quick program (one window with a text) that prints the same
// line as the program, with VANDRA_REPORT_IDLE set, the first time its event loop is idle.

#include <QAbstractEventDispatcher>
#include <QGuiApplication>
#include <QQmlApplicationEngine>

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData("import QtQuick\nWindow { visible: true; width: 320; height: 240; Text { text: \"anchor\" } }");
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
