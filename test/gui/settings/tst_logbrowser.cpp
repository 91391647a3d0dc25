/*
 * Operates the log window's check box and buttons and checks their effect on the stored setting,
 * the logger and the disk. Logger::instance() is shared by the whole process, so cleanup() turns
 * file logging off again before the next test expects it to be off. init() redirects TMPDIR before
 * a window is built, which places the temporary log folder inside the test environment.
 */
#include "settings/logbrowser.h"

#include "config/configfile.h"
#include "config/logger.h"
#include "testenv.h"
#include "urlcatcher.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace Kiv;

class TestLogBrowser : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Test::TestEnv> _env;
    // Put back by cleanup(), since environment variables belong to the process and not to one
    // test.
    QByteArray _oldTmpDir;

    static QCheckBox *loggingBox(LogBrowser &browser)
    {
        return browser.findChild<QCheckBox *>(QStringLiteral("enableLoggingButton"));
    }
    // Aims 5 pixels from the left edge at half height, (5, 10) for a height of 20. A check box
    // wider than its text ignores clicks beyond the label, so the centre could miss.
    static void click(QAbstractButton *button)
    {
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, button->height() / 2));
    }

private slots:
    void init()
    {
        _env = std::make_unique<Test::TestEnv>();
        QVERIFY(_env->isValid());
        // The temporary log folder lives below the temporary folder: keep it in this test's folder.
        _oldTmpDir = qgetenv("TMPDIR");
        qputenv("TMPDIR", _env->makeDir(QStringLiteral("tmp")).toLocal8Bit());
    }

    void cleanup()
    {
        // Logging stops before `_env` goes, as the log files lie in its directory.
        Logger::instance()->disableTemporaryFolderLogDir();
        Logger::instance()->setLogFile(QString());
        qputenv("TMPDIR", _oldTmpDir);
        _env.reset();
    }

    void windowLayout()
    {
        LogBrowser browser;
        QCOMPARE(browser.objectName(), QStringLiteral("LogBrowser"));
        QCOMPARE(browser.windowTitle(), QStringLiteral("Log Output"));
        QCOMPARE(browser.minimumWidth(), 600);
        QVERIFY(!browser.isModal());
        QVERIFY(!(browser.windowFlags() & Qt::WindowContextHelpButtonHint));
        QVERIFY(!loggingBox(browser)->isChecked());
        bool pathShown = false;
        // The label is recognized by its ending, which must name the log folder currently in
        // effect.
        for (QLabel *label : browser.findChildren<QLabel *>())
            pathShown |= label->text().endsWith(QStringLiteral("If enabled, logs will be written to ")
                + Logger::instance()->temporaryFolderLogDirPath());
        QVERIFY(pathShown);
    }

    void switchingOnStartsTemporaryLogging()
    {
        LogBrowser browser;
        browser.show();
        QVERIFY(!Logger::instance()->isLoggingToFile());
        click(loggingBox(browser));
        QVERIFY(ConfigFile().automaticLogDir());
        QVERIFY(Logger::instance()->isLoggingToFile());
        const QString folder = Logger::instance()->temporaryFolderLogDirPath();
        QVERIFY(folder.startsWith(_env->root()));
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/corvane.log")));

        // The second click unticks the box and must undo both the setting and the logging.
        click(loggingBox(browser));
        QVERIFY(!ConfigFile().automaticLogDir());
        QVERIFY(!Logger::instance()->isLoggingToFile());
    }

    void switchingOnWhileLoggingKeepsTheFile()
    {
        const QString ownLog = _env->root() + QStringLiteral("/own.log");
        // A log file is already chosen, so ticking the box should store the setting but neither
        // switch files nor create the temporary folder.
        Logger::instance()->setLogFile(ownLog);
        QVERIFY(Logger::instance()->isLoggingToFile());
        LogBrowser browser;
        browser.show();
        click(loggingBox(browser));
        QVERIFY(ConfigFile().automaticLogDir());
        QCOMPARE(Logger::instance()->logFile(), ownLog);
        QVERIFY(!QFileInfo::exists(Logger::instance()->temporaryFolderLogDirPath()));
    }

    void checkBoxShowsTheStoredSetting()
    {
        // Stored before the window is built, which takes the box's state from it.
        ConfigFile().setAutomaticLogDir(true);
        LogBrowser browser;
        QVERIFY(loggingBox(browser)->isChecked());
        // Unticking turns the temporary logging off, whatever the logger was doing.
        Logger::instance()->setupTemporaryFolderLogDir();
        Logger::instance()->enterNextLogFile(QStringLiteral("corvane.log"), Logger::Log);
        QVERIFY(Logger::instance()->isLoggingToFile());
        browser.show();
        click(loggingBox(browser));
        QVERIFY(!Logger::instance()->isLoggingToFile());
        QVERIFY(!ConfigFile().automaticLogDir());
    }

    void openFolderCreatesIt()
    {
        // Receives the URLs the window hands to the desktop.
        Test::UrlCatcher catcher{QStringList{QStringLiteral("file")}};
        const QString folder = Logger::instance()->temporaryFolderLogDirPath();
        // Makes sure that the folder found after the click was created by the button.
        QVERIFY(!QFileInfo::exists(folder));
        LogBrowser browser;
        browser.show();
        click(browser.findChild<QPushButton *>(QStringLiteral("openFolderButton")));
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(catcher.urls(), QList<QUrl>{QUrl::fromLocalFile(folder)});
    }

    void closingHidesAndKeepsGeometry_data()
    {
        QTest::addColumn<bool>("byKey");

        QTest::newRow("Close button") << false;
        QTest::newRow("F12") << true;
    }

    void closingHidesAndKeepsGeometry()
    {
        QFETCH(bool, byKey);

        // QPointer becomes null if the object is deleted, so the later QVERIFY(browser) proves
        // that closing hides the window without destroying it.
        QPointer<LogBrowser> browser = new LogBrowser;
        browser->show();
        QVERIFY(QTest::qWaitForWindowExposed(browser));
        const QRect geometry(40, 50, 640, 420);
        browser->setGeometry(geometry);
        // Read back because the window system may adjust the requested rectangle; the next window
        // is compared with what was really in place.
        const QRect saved = browser->geometry();
        if (byKey) {
            browser->activateWindow();
            // The key press goes to the window, which has to be active first.
            QVERIFY(QTest::qWaitForWindowActive(browser));
            QTest::keyClick(browser, Qt::Key_F12);
        } else {
            click(browser->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Close));
        }
        QVERIFY(browser);
        QVERIFY(!browser->isVisible());
        delete browser;

        // A new window must come up with the geometry that the deleted one left in the settings.
        LogBrowser next;
        QCOMPARE(next.geometry().size(), saved.size());
        QCOMPARE(next.geometry().topLeft(), saved.topLeft());
    }
};

QTEST_MAIN(TestLogBrowser)
#include "tst_logbrowser.moc"
