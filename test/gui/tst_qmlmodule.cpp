/*
 * Checks that the program's QML module can be used from the Qt resources: one test creates a
 * control and switches it on, the other compiles each QML file found in the module. Both make QML
 * warnings count as failures before they create the engine.
 */
#include "qmlwarnings.h"

#include <QDirIterator>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QTest>

// Keeps the statically linked plugin in the test program, so that the import finds the module.
Q_IMPORT_QML_PLUGIN(com_corvane_desktopclientPlugin)

class TestQmlModule : public QObject {
    Q_OBJECT

private slots:
    void loadsTheProgramModule()
    {
        // Any warning of the QML engine fails.
        Kiv::Test::failOnQmlWarnings();
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\n"
                          "import com.corvane.desktopclient 1.0\n"
                          "Item { CVBusyIndicator { objectName: \"busy\"; running: false } }",
            QUrl(QStringLiteral("qrc:/test.qml")));
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        auto busy = root->findChild<QQuickItem *>(QStringLiteral("busy"));
        QVERIFY(busy);
        QVERIFY(!busy->isVisible());
        busy->setProperty("running", true);
        QVERIFY(busy->property("visible").toBool());
    }

    // Compiling a file resolves its imports and every type it names, also in components made only
    // on demand, which no test may create.
    void everyFileCompiles()
    {
        Kiv::Test::failOnQmlWarnings();
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        int files = 0;
        QDirIterator it(QStringLiteral(":/qt/qml/com/corvane/desktopclient"), {QStringLiteral("*.qml")}, QDir::Files,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            // The iterator returns paths such as ":/qt/qml/...", so putting "qrc" in front gives
            // the URL "qrc:/qt/qml/...".
            const QUrl url(QStringLiteral("qrc") + it.next());
            QQmlComponent component(&engine, url);
            QVERIFY2(component.isReady(), qPrintable(url.toString() + QLatin1Char(' ') + component.errorString()));
            ++files;
        }
        // Without this check a wrong or empty resource folder would pass, as the loop would
        // compile nothing.
        QVERIFY(files > 0);
    }
};

QTEST_MAIN(TestQmlModule)
#include "tst_qmlmodule.moc"
