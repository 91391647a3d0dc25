#include "config/theme.h"
#include "engine/syncresult.h"

#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;

class TestTheme : public QObject {
    Q_OBJECT

private slots:
    void namesAndVersion()
    {
        const auto theme = Theme::instance();
        QCOMPARE(theme->appName(), QStringLiteral("vandra"));
        QCOMPARE(theme->appNameGUI(), QStringLiteral("VANDRA"));
        QCOMPARE(theme->version(), QStringLiteral("4.0.3 (build 20251223)"));
        QCOMPARE(theme->configFileName(), QStringLiteral("vandra.cfg"));
        QVERIFY(theme->versionSwitchOutput().startsWith(QStringLiteral("vandra version 4.0.3 (build 20251223)\n")));
        // The same values reach QML through the properties.
        QCOMPARE(theme->property("appNameGUI").toString(), QStringLiteral("VANDRA"));
        QCOMPARE(theme->property("version").toString(), theme->version());
    }

    void applicationIconFromResources()
    {
        const QIcon icon = Theme::instance()->applicationIcon();
        QVERIFY(!icon.isNull());
        QVERIFY(!icon.pixmap(32, 32).isNull());
    }

    // Each sync status against the icon file it must show; a swapped entry draws another picture.
    void stateIcons_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("name");
        QTest::newRow("undefined") << int(SyncResult::Undefined) << QStringLiteral("state-offline");
        QTest::newRow("not yet started") << int(SyncResult::NotYetStarted) << QStringLiteral("state-sync");
        QTest::newRow("preparing") << int(SyncResult::SyncPrepare) << QStringLiteral("state-sync");
        QTest::newRow("running") << int(SyncResult::SyncRunning) << QStringLiteral("state-sync");
        QTest::newRow("abort requested") << int(SyncResult::SyncAbortRequested) << QStringLiteral("state-pause");
        QTest::newRow("success") << int(SyncResult::Success) << QStringLiteral("state-ok");
        QTest::newRow("problem") << int(SyncResult::Problem) << QStringLiteral("state-warning");
        QTest::newRow("error") << int(SyncResult::Error) << QStringLiteral("state-error");
        QTest::newRow("setup error") << int(SyncResult::SetupError) << QStringLiteral("state-error");
        QTest::newRow("paused") << int(SyncResult::Paused) << QStringLiteral("state-pause");
    }
    void stateIcons()
    {
        QFETCH(int, status);
        QFETCH(QString, name);
        const auto theme = Theme::instance();
        const QString file = theme->themePrefix() + QStringLiteral("colored/") + name + QStringLiteral(".svg");
        QVERIFY(QFile::exists(file));
        const QImage expected = QIcon(file).pixmap(32, 32).toImage();
        QCOMPARE(theme->syncStateIcon(status).pixmap(32, 32).toImage(), expected);
        QCOMPARE(theme->folderStateIcon(status).pixmap(32, 32).toImage(), expected);
    }

    // The tray asks for its icon on every progress signal: the same icon comes back, so its pixmaps
    // are drawn once; switching to mono icons gives the mono picture, not the cached coloured one.
    void stateIconsAreMadeOnce()
    {
        const auto theme = Theme::instance();
        const QIcon running = theme->syncStateIcon(SyncResult::SyncRunning, true);
        QCOMPARE(theme->syncStateIcon(SyncResult::SyncRunning, true).cacheKey(), running.cacheKey());
        QCOMPARE(theme->folderOfflineIcon(true).cacheKey(), theme->folderOfflineIcon(true).cacheKey());
        QVERIFY(theme->syncStateIcon(SyncResult::Success, true).cacheKey() != running.cacheKey());

        theme->setSystrayUseMonoIcons(true);
        const auto restore = qScopeGuard([theme] { theme->setSystrayUseMonoIcons(false); });
        const QIcon mono = theme->syncStateIcon(SyncResult::SyncRunning, true);
        QVERIFY(mono.cacheKey() != running.cacheKey());
        const QString monoFile = theme->themePrefix()
            + (theme->darkMode() ? QStringLiteral("white/") : QStringLiteral("black/"))
            + QStringLiteral("state-sync.svg");
        QVERIFY(QFile::exists(monoFile));
        QCOMPARE(mono.pixmap(32, 32).toImage(), QIcon(monoFile).pixmap(32, 32).toImage());
    }

    void monoIconsSwitch()
    {
        const auto theme = Theme::instance();
        QSignalSpy spy(theme, &Theme::systrayUseMonoIconsChanged);
        theme->setSystrayUseMonoIcons(true);
        theme->setSystrayUseMonoIcons(true);
        QCOMPARE(spy.count(), 1);
        QVERIFY(theme->systrayUseMonoIcons());
        QVERIFY(theme->monoIconsAvailable());
        theme->setSystrayUseMonoIcons(false);
        QCOMPARE(spy.count(), 2);
    }

    void darkColors_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<bool>("dark");
        QTest::newRow("black") << QColor(Qt::black) << true;
        QTest::newRow("white") << QColor(Qt::white) << false;
        QTest::newRow("dark grey window") << QColor(0x30, 0x30, 0x30) << true;
        QTest::newRow("light grey window") << QColor(0xef, 0xef, 0xef) << false;
    }
    void darkColors()
    {
        QFETCH(QColor, color);
        QFETCH(bool, dark);
        QCOMPARE(Theme::isDarkColor(color), dark);
    }

    void paletteChangeFollowsDarkMode()
    {
        const auto theme = Theme::instance();
        QSignalSpy spy(theme, &Theme::darkModeChanged);
        QPalette palette;
        palette.setColor(QPalette::Window, theme->darkMode() ? Qt::white : Qt::black);
        const bool wasDark = theme->darkMode();
        QGuiApplication::setPalette(palette);
        theme->systemPaletteHasChanged();
        QCOMPARE(theme->darkMode(), !wasDark);
        QCOMPARE(spy.count(), 1);
    }
};

QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
