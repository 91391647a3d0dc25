// A Qt Quick Controls window with a radio button and a tab bar, shown for one frame with accessibility
// switched on (as a screen reader does): run in a sanitizer build, LeakSanitizer reports the QML data
// that a checkable control makes for itself while it is being built (QQuickAbstractButton::setCheckable
// -> QQuickControl::setAccessibleProperty), which the engine's own data for it then replaces. See
// README.md.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QPlatformAccessibility *accessibility = QGuiApplicationPrivate::platformIntegration()->accessibility();
    if (!accessibility)
        return 2;
    accessibility->setActive(true);

    QQmlApplicationEngine engine;
    engine.loadData("import QtQuick\nimport QtQuick.Controls\nApplicationWindow { visible: true; width: 200; "
                    "height: 100\n    Column {\n        RadioButton { text: \"one\" }\n        TabBar { TabButton "
                    "{ text: \"two\" } }\n    }\n}");
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
    if (!window)
        return 2;
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    return app.exec();
}
