#include "emoji/emoji.h"
#include "emoji/emojicatalogue.h"
#include "emoji/emojicategoriesmodel.h"
#include "emoji/emojimodel.h"

#include "testenv.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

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

QVariant emojiVariant(const QString &unicode, const QString &shortname = QString())
{
    return QVariant::fromValue(Emoji(unicode, shortname));
}

QStringList unicodes(const QVariantList &list)
{
    QStringList result;
    for (const auto &v : list)
        result.append(v.canConvert<Emoji>() ? v.value<Emoji>().unicode : QStringLiteral("<%1>").arg(v.toString()));
    return result;
}

} // namespace

class TestEmojiModel : public QObject {
    Q_OBJECT

    Test::TestEnv _env; // before any QSettings is made

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QCoreApplication::setOrganizationName(QStringLiteral("corvane-test"));
        QCoreApplication::setApplicationName(QStringLiteral("emojimodel"));
    }

    void init() { QSettings().remove(historyKey); }

    void categoriesModelUnderTester()
    {
        EmojiModel model;
        auto categories = model.emojiCategoriesModel();
        QVERIFY(categories);
        QVERIFY(!categories->parent());
        QAbstractItemModelTester tester(categories, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(categories->rowCount(), 9);
        QCOMPARE(categories->rowCount(categories->index(3, 0)), 9);
        QCOMPARE(categories->roleNames(), (QHash<int, QByteArray>{{0, "emoji"}, {1, "label"}}));
    }

    void categoriesModelData_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("emoji");
        QTest::addColumn<QString>("label");

        QTest::newRow("history") << 0 << text({0x231B, 0xFE0F}) << "history";
        QTest::newRow("people") << 1 << text({0x1F60F}) << "people";
        QTest::newRow("symbols") << 7 << text({0x1F523}) << "symbols";
        QTest::newRow("flags") << 8 << text({0x1F3C1}) << "flags";
    }

    void categoriesModelData()
    {
        QFETCH(int, row);
        QFETCH(QString, emoji);
        QFETCH(QString, label);

        EmojiCategoriesModel model;
        const auto index = model.index(row, 0);
        QCOMPARE(model.data(index, 0).metaType(), QMetaType::fromType<QString>());
        QCOMPARE(model.data(index, 0).toString(), emoji);
        QCOMPARE(model.data(index, 1).toString(), label);
        QVERIFY(!model.data(index, 2).isValid());
        QVERIFY(!model.data(index, Qt::UserRole + 1).isValid());
        QVERIFY(!model.data(QModelIndex(), 0).isValid());
    }

    void setCategory_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<bool>("emits");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("firstName");

        // The history holds one entry (":thumbsup:") in every row.
        QTest::newRow("people") << "people" << true << 207 << ":grinning:";
        QTest::newRow("nature") << "nature" << true << 160 << ":see_no_evil:";
        QTest::newRow("flags") << "flags" << true << 257 << ":flag_ac:";
        QTest::newRow("same as current") << "history" << false << 1 << ":thumbsup:";
        QTest::newRow("capital letter shows history") << "People" << true << 1 << ":thumbsup:";
        QTest::newRow("unknown shows history") << "smileys" << true << 1 << ":thumbsup:";
        QTest::newRow("empty shows history") << "" << true << 1 << ":thumbsup:";
    }

    void setCategory()
    {
        QFETCH(QString, category);
        QFETCH(bool, emits);
        QFETCH(int, size);
        QFETCH(QString, firstName);

        EmojiModel model;
        model.emojiUsed(emojiVariant(text({0x1F44D}), QStringLiteral(":thumbsup:")));
        QCOMPARE(model.category(), QStringLiteral("history"));
        QSignalSpy modelChanged(&model, &EmojiModel::modelChanged);

        model.setCategory(category);
        QCOMPARE(modelChanged.count(), emits ? 1 : 0);
        const auto list = model.property("model").toList();
        QCOMPARE(list.size(), size);
        QCOMPARE(list.first().value<Emoji>().shortname, firstName);

        model.setCategory(category);
        QCOMPARE(modelChanged.count(), emits ? 1 : 0);
    }

    void builtInProperties_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");

        QTest::newRow("people") << "people" << 207;
        QTest::newRow("nature") << "nature" << 160;
        QTest::newRow("food") << "food" << 85;
        QTest::newRow("activity") << "activity" << 139;
        QTest::newRow("travel") << "travel" << 118;
        QTest::newRow("objects") << "objects" << 180;
        QTest::newRow("symbols") << "symbols" << 275;
        QTest::newRow("flags") << "flags" << 257;
    }

    void builtInProperties()
    {
        QFETCH(QString, name);
        QFETCH(int, size);

        EmojiModel model;
        const auto value = model.property(name.toLatin1().constData()).toList();
        QCOMPARE(value.size(), size);
        QCOMPARE(value.constData(), EmojiCatalogue::list(name)->constData());
    }

    void picks_data()
    {
        QTest::addColumn<QVariantList>("stored");
        QTest::addColumn<QVariantList>("picks");
        QTest::addColumn<QStringList>("expected");

        const auto grinning = emojiVariant(text({0x1F600}), QStringLiteral(":grinning:"));
        const auto thumbsup = emojiVariant(text({0x1F44D}), QStringLiteral(":thumbsup:"));
        const auto heart = emojiVariant(text({0x2764}), QStringLiteral(":heart:"));

        QTest::newRow("first pick") << QVariantList() << QVariantList{grinning} << QStringList{text({0x1F600})};
        QTest::newRow("repick moves to front") << QVariantList() << QVariantList{grinning, thumbsup, grinning}
                                               << QStringList{text({0x1F600}), text({0x1F44D})};
        QTest::newRow("stored duplicates all go") << QVariantList{thumbsup, heart, thumbsup} << QVariantList{thumbsup}
                                                  << QStringList{text({0x1F44D}), text({0x2764})};
        QTest::newRow("short name plays no part")
            << QVariantList{emojiVariant(text({0x1F600}), QStringLiteral(":other:"))} << QVariantList{grinning}
            << QStringList{text({0x1F600})};
        QTest::newRow("non-emoji entry stays for a text pick") << QVariantList{QStringLiteral("junk"),
            heart} << QVariantList{grinning} << QStringList{text({0x1F600}), QStringLiteral("<junk>"), text({0x2764})};
        QTest::newRow("non-emoji entry goes for an empty pick") << QVariantList{QStringLiteral("junk"),
            heart} << QVariantList{emojiVariant(QString())} << QStringList{QString(), text({0x2764})};
    }

    void picks()
    {
        QFETCH(QVariantList, stored);
        QFETCH(QVariantList, picks);
        QFETCH(QStringList, expected);

        if (!stored.isEmpty())
            QSettings().setValue(historyKey, stored);
        EmojiModel model;
        QSignalSpy historyChanged(&model, &EmojiModel::historyChanged);
        QSignalSpy modelChanged(&model, &EmojiModel::modelChanged);
        for (const auto &pick : picks)
            model.emojiUsed(pick);

        QCOMPARE(historyChanged.count(), picks.size());
        QCOMPARE(modelChanged.count(), 0);
        QCOMPARE(unicodes(model.history()), expected);
        QCOMPARE(unicodes(QSettings().value(historyKey).toList()), expected);
    }

    void historyHasNoLimit()
    {
        EmojiModel model;
        const auto people = model.people();
        for (const auto &emoji : people)
            model.emojiUsed(emoji);
        const auto history = model.history();
        QCOMPARE(history.size(), people.size());
        QCOMPARE(history.first().value<Emoji>().shortname, QStringLiteral(":briefcase:"));
        QCOMPARE(history.last().value<Emoji>().shortname, QStringLiteral(":grinning:"));
    }

    void otherModelsSeeTheHistory()
    {
        EmojiModel first;
        EmojiModel second;
        first.emojiUsed(emojiVariant(text({0x1F600}), QStringLiteral(":grinning:")));
        QCOMPARE(unicodes(second.property("model").toList()), QStringList{text({0x1F600})});
        QCOMPARE(unicodes(second.property("history").toList()), QStringList{text({0x1F600})});
    }

    void storedInTheDefaultSettingsFile()
    {
        {
            EmojiModel model;
            model.emojiUsed(emojiVariant(QStringLiteral("image://emoji/party"), QStringLiteral(":party:")));
            model.emojiUsed(emojiVariant(text({0x1F44D}), QStringLiteral(":thumbsup:")));
        }
        const auto path = _env.configHome() + QStringLiteral("/corvane-test/emojimodel.conf");
        QVERIFY2(QFile::exists(path), qPrintable(path));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const auto contents = file.readAll();
            QVERIFY(contents.contains("[Editor]"));
            QVERIFY2(contents.contains("emojis=\"@Variant("), contents.constData());
            QVERIFY(contents.contains("Kiv::Emoji"));
        }

        // A copy has no in-process cache behind it, so this reads the stored form itself.
        const auto copy = _env.root() + QStringLiteral("/copy.conf");
        QVERIFY(QFile::copy(path, copy));
        const auto list = QSettings(copy, QSettings::NativeFormat).value(historyKey).toList();
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(0).metaType(), QMetaType::fromType<Emoji>());
        QCOMPARE(list.at(0).value<Emoji>().shortname, QStringLiteral(":thumbsup:"));
        QVERIFY(!list.at(0).value<Emoji>().isCustom);
        QCOMPARE(list.at(1).value<Emoji>().unicode, QStringLiteral("image://emoji/party"));
        QVERIFY(list.at(1).value<Emoji>().isCustom);
    }

    void nonListValueReadsAsEmpty()
    {
        QSettings().setValue(historyKey, 42);
        EmojiModel model;
        QVERIFY(model.history().isEmpty());
        model.emojiUsed(emojiVariant(text({0x1F600})));
        QCOMPARE(unicodes(model.history()), QStringList{text({0x1F600})});
    }
};

QTEST_GUILESS_MAIN(TestEmojiModel)
#include "tst_emojimodel.moc"
