#include "emoji/emoji.h"

#include "quickviews.h"
#include "testenv.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

Q_IMPORT_QML_PLUGIN(com_corvane_desktopclientPlugin)

using namespace Kiv;

namespace {

const QString historyKey = QStringLiteral("Editor/emojis");

QString text(std::initializer_list<char32_t> codePoints)
{
    QString result;
    for (auto cp : codePoints)
        result += QString::fromUcs4(&cp, 1);
    return result;
}

} // namespace

class TestEmojiPicker : public QObject {
    Q_OBJECT

    Test::TestEnv _env;
    std::unique_ptr<QQmlEngine> _engine;
    std::unique_ptr<QQuickWindow> _window;
    QQuickItem *_picker = nullptr;
    QQuickItem *_categories = nullptr;
    QQuickItem *_grid = nullptr;
    QQuickItem *_placeholder = nullptr;

    void loadPicker()
    {
        _engine = std::make_unique<QQmlEngine>();
        _engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(_engine.get());
        component.setData("import QtQuick\n"
                          "import QtQuick.Window\n"
                          "import com.corvane.desktopclient 1.0\n"
                          "Window { width: 400; height: 400; visible: true\n"
                          "    EmojiPicker { objectName: \"picker\"; anchors.fill: parent } }",
            QUrl(QStringLiteral("qrc:/tst_emojipicker.qml")));
        _window.reset(qobject_cast<QQuickWindow *>(component.create()));
        QVERIFY2(_window, qPrintable(component.errorString()));
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        _picker = _window->findChild<QQuickItem *>(QStringLiteral("picker"));
        _categories = _window->findChild<QQuickItem *>(QStringLiteral("emojiCategories"));
        _grid = _window->findChild<QQuickItem *>(QStringLiteral("emojiGrid"));
        _placeholder = _window->findChild<QQuickItem *>(QStringLiteral("emojiPlaceholder"));
        QVERIFY(_picker && _categories && _grid && _placeholder);
    }

    bool click(QQuickItem *item)
    {
        if (!item)
            return false;
        const auto centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        QTest::mouseClick(_window.get(), Qt::LeftButton, Qt::NoModifier, centre);
        return true;
    }

    QString cellText(int index)
    {
        auto cell = Test::viewItemAt(_grid, index);
        if (!cell)
            return QString();
        auto label = cell->property("contentItem").value<QQuickItem *>();
        return label ? label->property("text").toString() : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QCoreApplication::setOrganizationName(QStringLiteral("corvane-test"));
        QCoreApplication::setApplicationName(QStringLiteral("emojipicker"));
    }

    void init()
    {
        QTest::failOnWarning(QRegularExpression(QStringLiteral("EmojiPicker\\.qml")));
        QSettings().remove(historyKey);
        loadPicker();
    }

    void cleanup()
    {
        _window.reset();
        _engine.reset();
    }

    void opensOnEmptyHistory()
    {
        QCOMPARE(_categories->property("count").toInt(), 9);
        QCOMPARE(_grid->property("count").toInt(), 0);
        QVERIFY(_placeholder->isVisible());
        QCOMPARE(_placeholder->property("text").toString(), QStringLiteral("No recent emojis"));
    }

    void tabsSwitchTheGrid_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("first");

        QTest::newRow("people") << 1 << 207 << text({0x1F600});
        QTest::newRow("activity") << 4 << 139 << text({0x1F47E});
        QTest::newRow("flags") << 8 << 257 << text({0x1F1E6, 0x1F1E8});
    }

    void tabsSwitchTheGrid()
    {
        QFETCH(int, tab);
        QFETCH(int, count);
        QFETCH(QString, first);

        QVERIFY(click(Test::viewItemAt(_categories, tab)));
        QTRY_COMPARE(_grid->property("count").toInt(), count);
        QTRY_COMPARE(cellText(0), first);
        QVERIFY(!_placeholder->isVisible());
        // Clicking a tab selects the category, not the strip's current item.
        QCOMPARE(_categories->property("currentIndex").toInt(), 0);
    }

    void pickingReportsAndRecords()
    {
        QSignalSpy chosen(_picker, SIGNAL(chosen(QString)));
        QVERIFY(click(Test::viewItemAt(_categories, 1)));
        QTRY_COMPARE(_grid->property("count").toInt(), 207);

        QVERIFY(click(Test::viewItemAt(_grid, 0)));
        QCOMPARE(chosen.count(), 1);
        QCOMPARE(chosen.at(0).at(0).toString(), text({0x1F600}));
        QVERIFY(click(Test::viewItemAt(_grid, 1)));
        QCOMPARE(chosen.at(1).at(0).toString(), text({0x1F601}));

        const auto stored = QSettings().value(historyKey).toList();
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored.at(0).metaType(), QMetaType::fromType<Emoji>());
        QCOMPARE(stored.at(0).value<Emoji>().shortname, QStringLiteral(":grin:"));
        QCOMPARE(stored.at(1).value<Emoji>().shortname, QStringLiteral(":grinning:"));

        QVERIFY(click(Test::viewItemAt(_categories, 0)));
        QTRY_COMPARE(_grid->property("count").toInt(), 2);
        QTRY_COMPARE(cellText(0), text({0x1F601}));
        QVERIFY(!_placeholder->isVisible());
    }

    void pickOnHistoryTabKeepsTheGrid()
    {
        QSettings().setValue(historyKey,
            QVariantList{QVariant::fromValue(Emoji(text({0x1F44D}), QStringLiteral(":thumbsup:"))),
                QVariant::fromValue(Emoji(text({0x1F600}), QStringLiteral(":grinning:")))});
        // The model reads the history when the grid binds, so start over with it stored.
        cleanup();
        loadPicker();
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE(_grid->property("count").toInt(), 2);
        QCOMPARE(cellText(1), text({0x1F600}));

        QVERIFY(click(Test::viewItemAt(_grid, 1)));
        QCOMPARE(cellText(0), text({0x1F44D}));
        QCOMPARE(QSettings().value(historyKey).toList().first().value<Emoji>().shortname, QStringLiteral(":grinning:"));

        QVERIFY(click(Test::viewItemAt(_categories, 2)));
        QTRY_COMPARE(_grid->property("count").toInt(), 160);
        QVERIFY(click(Test::viewItemAt(_categories, 0)));
        QTRY_COMPARE(cellText(0), text({0x1F600}));
    }
};

QTEST_MAIN(TestEmojiPicker)
#include "tst_emojipicker.moc"
