/*
 * Tests the Emoji value type and the built-in catalogue behind it. The first group covers what
 * lets an Emoji travel inside a QVariant: its registered name, its properties, and stream
 * operators that store two strings and work out the custom flag on reading. The second group reads
 * the catalogue by label and checks sizes, ends, chosen rows and finally the whole data against
 * common rules. Places in a list are fixed by the tests, so inserting or moving a row shifts the
 * expected numbers. No GUI application is needed.
 */
#include "emoji/emoji.h"
#include "emoji/emojicatalogue.h"

#include "testenv.h"

#include <QDataStream>
#include <QFile>
#include <QMetaProperty>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTest>

using namespace Kiv;

namespace {

// The labels that own a list. "history" is missing on purpose: it is a category, but the catalogue
// has no list for it.
const QStringList builtInLabels = {QStringLiteral("people"), QStringLiteral("nature"), QStringLiteral("food"),
    QStringLiteral("activity"), QStringLiteral("travel"), QStringLiteral("objects"), QStringLiteral("symbols"),
    QStringLiteral("flags")};

// Builds the string from whole code points, so that callers need not write surrogate pairs.
// U+1F600, for example, becomes two QChars.
QString text(std::initializer_list<char32_t> codePoints)
{
    QString result;
    for (auto cp : codePoints)
        result += QString::fromUcs4(&cp, 1);
    return result;
}

// An unknown label gives an empty list here instead of a dereferenced null result. Tests that care
// about the difference call EmojiCatalogue::list themselves.
QVariantList builtIn(const QString &label)
{
    auto list = EmojiCatalogue::list(label);
    return list ? *list : QVariantList();
}

// The place counts from zero and must lie inside the list, because QList::at does no recovery for
// a bad index.
Emoji at(const QString &label, int place)
{
    return builtIn(label).at(place).value<Emoji>();
}

} // namespace

class TestEmoji : public QObject {
    Q_OBJECT

private slots:
    void registeredByName()
    {
        // A lookup by name succeeds only for a registered type. QVariant stores custom types in a
        // stream under their name, so reading them back depends on this lookup and on the stream
        // operators checked below.
        const auto type = QMetaType::fromName("Kiv::Emoji");
        QVERIFY(type.isValid());
        QCOMPARE(type, QMetaType::fromType<Emoji>());
        QVERIFY(type.hasRegisteredDataStreamOperators());
    }

    void propertiesInOrder()
    {
        const auto &mo = Emoji::staticMetaObject;
        // Pins both number and order, because the tests below address properties by index.
        QCOMPARE(mo.propertyCount(), 3);
        QCOMPARE(mo.property(0).name(), "unicode");
        QCOMPARE(mo.property(1).name(), "shortname");
        QCOMPARE(mo.property(2).name(), "isCustom");

        Emoji emoji(QStringLiteral("a"), QStringLiteral(":a:"));
        QVERIFY(mo.property(1).writeOnGadget(&emoji, QStringLiteral(":b:")));
        QCOMPARE(emoji.shortname, QStringLiteral(":b:"));
        QCOMPARE(mo.property(2).readOnGadget(&emoji).toBool(), false);
    }

    void streamRoundTrip_data()
    {
        QTest::addColumn<QString>("unicode");
        QTest::addColumn<bool>("isCustom");
        QTest::addColumn<bool>("readBackCustom");

        QTest::newRow("custom image, flag not set") << QStringLiteral("image://emoji/party") << false << true;
        // The set flag is lost in the stream, since the text has no image prefix.
        QTest::newRow("text emoji flagged custom") << text({0x1F600}) << true << false;
        // The prefix is compared with case, so the capital letter makes this an ordinary text.
        QTest::newRow("prefix in other case") << QStringLiteral("Image://emoji/party") << true << false;
        QTest::newRow("prefix alone") << QStringLiteral("image://") << false << true;
        QTest::newRow("empty") << QString() << false << false;
    }

    void streamRoundTrip()
    {
        QFETCH(QString, unicode);
        QFETCH(bool, isCustom);
        QFETCH(bool, readBackCustom);

        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out << Emoji(unicode, QStringLiteral(":grinning:"), isCustom);
        }
        // Only the two strings are written.
        QByteArray expected;
        {
            QDataStream out(&expected, QIODevice::WriteOnly);
            out << unicode << QStringLiteral(":grinning:");
        }
        QCOMPARE(bytes, expected);

        QDataStream in(bytes);
        // Starts with the opposite of the expected flag and with other strings, so a reader that
        // leaves a field untouched fails the test.
        Emoji read(QStringLiteral("x"), QStringLiteral(":x:"), !readBackCustom);
        in >> read;
        QCOMPARE(in.status(), QDataStream::Ok);
        QCOMPARE(read.unicode, unicode);
        QCOMPARE(read.shortname, QStringLiteral(":grinning:"));
        QCOMPARE(read.isCustom, readBackCustom);
    }

    void shortInputLeavesStatus()
    {
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            // Writes the first string only, so reading the second one runs past the end. The
            // stream keeps that status, yet the text and the flag derived from it are already set.
            out << QStringLiteral("image://a");
        }
        QDataStream in(bytes);
        Emoji read;
        in >> read;
        QCOMPARE(in.status(), QDataStream::ReadPastEnd);
        QCOMPARE(read.unicode, QStringLiteral("image://a"));
        QVERIFY(read.isCustom);
    }

    void settingsKeepAListOfEmoji()
    {
        Test::TestEnv env;
        const auto path = env.root() + QStringLiteral("/emoji.conf");
        {
            // The inner scope matters: the destructor of QSettings writes the file, which must be
            // complete before it is copied.
            QSettings settings(path, QSettings::IniFormat);
            settings.setValue(QStringLiteral("Editor/emojis"),
                QVariantList{QVariant::fromValue(Emoji(text({0x1F44D}), QStringLiteral(":thumbsup:"))),
                    QVariant::fromValue(Emoji(QStringLiteral("image://custom/1"), QStringLiteral(":one:")))});
        }
        // A copy has no in-process cache behind it, so this reads the stored form itself.
        const auto copy = env.root() + QStringLiteral("/copy.conf");
        QVERIFY(QFile::copy(path, copy));
        const auto list = QSettings(copy, QSettings::IniFormat).value(QStringLiteral("Editor/emojis")).toList();
        QCOMPARE(list.size(), 2);
        // The element must come back as a real Emoji, not as a string or raw bytes, which shows
        // that the type was found by name while loading.
        QCOMPARE(list.at(0).metaType(), QMetaType::fromType<Emoji>());
        QCOMPARE(list.at(0).value<Emoji>().unicode, text({0x1F44D}));
        QCOMPARE(list.at(0).value<Emoji>().shortname, QStringLiteral(":thumbsup:"));
        QVERIFY(!list.at(0).value<Emoji>().isCustom);
        QVERIFY(list.at(1).value<Emoji>().isCustom);
    }

    void categories_data()
    {
        QTest::addColumn<int>("place");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("emoji");

        // The category symbol carries the variation selector U+FE0F, unlike the catalogue rows,
        // where everyRowWellFormed forbids it.
        QTest::newRow("history") << 0 << "history" << text({0x231B, 0xFE0F});
        QTest::newRow("people") << 1 << "people" << text({0x1F60F});
        QTest::newRow("nature") << 2 << "nature" << text({0x1F332});
        QTest::newRow("food") << 3 << "food" << text({0x1F35B});
        QTest::newRow("activity") << 4 << "activity" << text({0x1F681});
        QTest::newRow("travel") << 5 << "travel" << text({0x1F685});
        QTest::newRow("objects") << 6 << "objects" << text({0x1F4A1});
        QTest::newRow("symbols") << 7 << "symbols" << text({0x1F523});
        QTest::newRow("flags") << 8 << "flags" << text({0x1F3C1});
    }

    void categories()
    {
        QFETCH(int, place);
        QFETCH(QString, label);
        QFETCH(QString, emoji);
        // Nine is "history" at place 0 plus the eight labels that own a list.
        QCOMPARE(EmojiCatalogue::categoryCount(), 9);
        QCOMPARE(EmojiCatalogue::category(place).label, label);
        QCOMPARE(EmojiCatalogue::category(place).emoji, emoji);
    }

    void unknownLabelsHaveNoList_data()
    {
        QTest::addColumn<QString>("label");
        // A valid category label that still has no list, so callers cannot assume a list for each
        // category.
        QTest::newRow("history") << "history";
        // Labels are matched with case.
        QTest::newRow("capital letter") << "People";
        QTest::newRow("empty") << "";
    }

    void unknownLabelsHaveNoList()
    {
        QFETCH(QString, label);
        QVERIFY(!EmojiCatalogue::list(label));
    }

    void listSizeAndEnds_data()
    {
        QTest::addColumn<QString>("label");
        // The eight sizes add up to the total in everyRowWellFormed: 207 + 160 + 85 + 139 + 118 +
        // 180 + 275 + 257 = 1421. Adding a row means changing both places.
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("firstName");
        QTest::addColumn<QString>("firstText");
        QTest::addColumn<QString>("lastName");
        QTest::addColumn<QString>("lastText");

        QTest::newRow("people") << "people" << 207 << ":grinning:" << text({0x1F600})
                                << ":briefcase:" << text({0x1F4BC});
        QTest::newRow("nature") << "nature" << 160 << ":see_no_evil:" << text({0x1F648})
                                << ":bamboo:" << text({0x1F38D});
        QTest::newRow("food") << "food" << 85 << ":grapes:" << text({0x1F347}) << ":spoon:" << text({0x1F944});
        QTest::newRow("activity") << "activity" << 139 << ":space_invader:" << text({0x1F47E})
                                  << ":bow_and_arrow:" << text({0x1F3F9});
        QTest::newRow("travel") << "travel" << 118 << ":race_car:" << text({0x1F3CE})
                                << ":checkered_flag:" << text({0x1F3C1});
        QTest::newRow("objects") << "objects" << 180 << ":skull_crossbones:" << text({0x2620})
                                 << ":rainbow_flag:" << text({0x1F3F3, 0x1F308});
        QTest::newRow("symbols") << "symbols" << 275 << ":eye_in_speech_bubble:" << text({0x1F441, 0x1F5E8})
                                 << ":blue_circle:" << text({0x1F535});
        QTest::newRow("flags") << "flags" << 257 << ":flag_ac:" << text({0x1F1E6, 0x1F1E8})
                               << ":flag_zw:" << text({0x1F1FF, 0x1F1FC});
    }

    void listSizeAndEnds()
    {
        QFETCH(QString, label);
        QFETCH(int, size);
        QFETCH(QString, firstName);
        QFETCH(QString, firstText);
        QFETCH(QString, lastName);
        QFETCH(QString, lastText);

        const auto list = builtIn(label);
        // Comes before first() and last(), which must not be called on an empty list.
        QCOMPARE(list.size(), size);
        QCOMPARE(list.first().value<Emoji>().shortname, firstName);
        QCOMPARE(list.first().value<Emoji>().unicode, firstText);
        QCOMPARE(list.last().value<Emoji>().shortname, lastName);
        QCOMPARE(list.last().value<Emoji>().unicode, lastText);
    }

    void namedRows_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("place");
        QTest::addColumn<QString>("shortname");
        QTest::addColumn<QString>("unicode");

        QTest::newRow("tone base") << "activity" << 3 << ":horse_racing:" << text({0x1F3C7});
        // Tones follow their base directly: the base is at place 3, so tone 5 is at 3 + 5 = 8, and
        // its modifier is 0x1F3FA + 5 = 0x1F3FF.
        QTest::newRow("last tone of base") << "activity" << 8 << ":horse_racing_tone5:" << text({0x1F3C7, 0x1F3FF});
        QTest::newRow("two-letter base") << "activity" << 31 << ":basketball_player_tone1:" << text({0x26F9, 0x1F3FB});
        QTest::newRow("last tone row") << "activity" << 93 << ":bath_tone5:" << text({0x1F6C0, 0x1F3FF});
        QTest::newRow("keycap hash") << "symbols" << 200 << ":hash:" << text({0x23, 0x20E3});
        QTest::newRow("keycap asterisk") << "symbols" << 201 << ":asterisk:" << text({0x2A, 0x20E3});
        // The digits stand in numerical order, so zero at 202 puts nine at 202 + 9 = 211. Ten is
        // no such pair but a single code point.
        QTest::newRow("keycap zero") << "symbols" << 202 << ":zero:" << text({0x30, 0x20E3});
        QTest::newRow("keycap nine") << "symbols" << 211 << ":nine:" << text({0x39, 0x20E3});
        QTest::newRow("keycap ten") << "symbols" << 212 << ":keycap_ten:" << text({0x1F51F});
        // This row and the next two hold symbols often written with U+FE0F after them; the
        // catalogue keeps the bare code point.
        QTest::newRow("heart without selector") << "symbols" << 2 << ":heart:" << text({0x2764});
        QTest::newRow("relaxed without selector") << "people" << 17 << ":relaxed:" << text({0x263A});
        QTest::newRow("hourglass without selector") << "objects" << 20 << ":hourglass:" << text({0x231B});
        // Letters count from U+1F1E6 for "a": "e" is 4 further, giving U+1F1EA, and "u" is 20
        // further, giving U+1F1FA.
        QTest::newRow("flag eu") << "flags" << 73 << ":flag_eu:" << text({0x1F1EA, 0x1F1FA});
        QTest::newRow("flag xk") << "flags" << 251 << ":flag_xk:" << text({0x1F1FD, 0x1F1F0});
    }

    void namedRows()
    {
        QFETCH(QString, label);
        QFETCH(int, place);
        QFETCH(QString, shortname);
        QFETCH(QString, unicode);

        const auto emoji = at(label, place);
        QCOMPARE(emoji.shortname, shortname);
        QCOMPARE(emoji.unicode, unicode);
        QVERIFY(!emoji.isCustom);
    }

    void tmIsSingle()
    {
        const auto symbols = builtIn(QStringLiteral("symbols"));
        const auto it = std::find_if(symbols.cbegin(), symbols.cend(),
            [](const QVariant &v) { return v.value<Emoji>().shortname == QLatin1String(":tm:"); });
        // Guards the dereference on the next line, since find_if returns the end when the name is
        // absent.
        QVERIFY(it != symbols.cend());
        QCOMPARE(it->value<Emoji>().unicode, text({0x2122}));
    }

    // Walks through the lists row by row and holds each row to the shared rules first, then to the
    // rule of its kind: flag, skin tone, keycap, one of two named pairs, or a single code point. A
    // row that fits a special kind leaves the loop body early through continue, so the order of
    // these branches matters. The first failing check ends the test.
    void everyRowWellFormed()
    {
        static const QRegularExpression name(QStringLiteral("^:[a-z0-9_+\\-]+:$"));
        static const QRegularExpression tone(QStringLiteral("^(:.+)_tone([1-5]):$"));
        // Both sets live outside the loops, so a name or text may not be repeated in another list
        // either.
        QSet<QString> names;
        QSet<QString> texts;
        int total = 0;
        int toneRows = 0;
        for (const auto &label : builtInLabels) {
            const auto list = builtIn(label);
            for (int i = 0; i < list.size(); ++i) {
                const auto &value = list.at(i);
                QCOMPARE(value.metaType(), QMetaType::fromType<Emoji>());
                const auto emoji = value.value<Emoji>();
                // Label, place and name of the row, used as the failure message because the loop
                // itself would not tell which row failed.
                const auto where = QStringLiteral("%1 %2 %3").arg(label).arg(i).arg(emoji.shortname);
                QVERIFY2(name.match(emoji.shortname).hasMatch(), qPrintable(where));
                QVERIFY2(!emoji.unicode.isEmpty(), qPrintable(where));
                QVERIFY2(!emoji.unicode.contains(QChar(0xFE0F)), qPrintable(where));
                // U+200D joins several emoji into one picture. Combined emoji are therefore stored
                // as plain pairs, such as U+1F441 U+1F5E8 for the eye in the speech bubble.
                QVERIFY2(!emoji.unicode.contains(QChar(0x200D)), qPrintable(where));
                QVERIFY2(!emoji.isCustom, qPrintable(where));
                QVERIFY2(!names.contains(emoji.shortname), qPrintable(where));
                QVERIFY2(!texts.contains(emoji.unicode), qPrintable(where));
                names.insert(emoji.shortname);
                texts.insert(emoji.unicode);

                // Counts code points, as the string length would be 2 for a single emoji above
                // U+FFFF.
                const auto codePoints = emoji.unicode.toUcs4();
                if (label == QLatin1String("flags")) {
                    // ":flag_" has six characters, so the country code starts at index 6.
                    const auto code = emoji.shortname.mid(6, 2);
                    // Rebuilding the name proves that the code has exactly two characters, so it
                    // must come before the at() calls on it.
                    QVERIFY2(emoji.shortname == QStringLiteral(":flag_%1:").arg(code), qPrintable(where));
                    QCOMPARE(codePoints.size(), 2);
                    // For ":flag_de:" the letter "d" is 3 after "a" and gives U+1F1E9, and "e"
                    // gives U+1F1EA.
                    QCOMPARE(codePoints.at(0), char32_t(0x1F1E6 + code.at(0).unicode() - 'a'));
                    QCOMPARE(codePoints.at(1), char32_t(0x1F1E6 + code.at(1).unicode() - 'a'));
                    // Flags must be in strictly ascending order of their names; the first row has
                    // no predecessor to compare with.
                    if (i > 0)
                        QVERIFY2(list.at(i - 1).value<Emoji>().shortname < emoji.shortname, qPrintable(where));
                    continue;
                }
                const auto toneMatch = tone.match(emoji.shortname);
                if (toneMatch.hasMatch()) {
                    ++toneRows;
                    QCOMPARE(label, QStringLiteral("activity"));
                    const int number = toneMatch.captured(2).toInt();
                    // The tone number is also the distance to the base. ":horse_racing_tone5:" at
                    // place 8 leads to place 3, so a row inserted between a base and its tones
                    // breaks this.
                    const auto base = list.at(i - number).value<Emoji>();
                    // The first capture lacks the closing colon, which is added back:
                    // ":horse_racing" becomes ":horse_racing:".
                    QCOMPARE(base.shortname, toneMatch.captured(1) + QLatin1Char(':'));
                    QCOMPARE(emoji.unicode, base.unicode + text({char32_t(0x1F3FA + number)}));
                    continue;
                }
                // Keycaps are a character followed by U+20E3, so two code points are right for
                // them.
                if (codePoints.size() == 2 && codePoints.at(1) == 0x20E3)
                    continue;
                // The only other rows allowed to have two code points; another such pair would
                // need its name added here.
                if (emoji.shortname == QLatin1String(":eye_in_speech_bubble:")
                    || emoji.shortname == QLatin1String(":rainbow_flag:")) {
                    QCOMPARE(codePoints.size(), 2);
                    continue;
                }
                QVERIFY2(codePoints.size() == 1, qPrintable(where));
            }
            total += list.size();
        }
        QCOMPARE(total, 1421);
        // Makes sure that the tone branch was really taken. If the pattern stopped matching, its
        // checks would be skipped.
        QCOMPARE(toneRows, 70);
    }

    void listsAreShared()
    {
        const auto a = builtIn(QStringLiteral("people"));
        const auto b = builtIn(QStringLiteral("people"));
        // QVariantList is implicitly shared, so equal data pointers mean that both calls handed
        // out the same stored list and did not build it anew. Both copies are const, and constData
        // does not detach.
        QCOMPARE(a.constData(), b.constData());
    }
};

QTEST_GUILESS_MAIN(TestEmoji)
#include "tst_emoji.moc"
