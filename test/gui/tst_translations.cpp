/*
 * Checks that the translation catalogues are found in the folder beside the program and that
 * English texts with a count take the right singular or plural form. initTestCase() installs the
 * English catalogue before the other functions run. The data function then builds the translated
 * texts, so they depend on that installation, and the test function merely compares them.
 */
#include "filedetails/filedetails.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTest>
#include <QTranslator>

class TestTranslations : public QObject {
    Q_OBJECT

private:
    QString _i18nDir;
    // Qt keeps just a pointer to an installed translator, so it is a member that outlives the test
    // functions.
    QTranslator _english;

private slots:
    void initTestCase()
    {
        const QString binDir = qEnvironmentVariable("VANDRA_BIN_DIR");
        QVERIFY2(!binDir.isEmpty(), "VANDRA_BIN_DIR names the program's folder");
        QVERIFY(QFileInfo::exists(binDir + QStringLiteral("/vandra")));
        _i18nDir = binDir + QStringLiteral("/i18n");
        QVERIFY(_english.load(QStringLiteral("client_en"), _i18nDir));
        QVERIFY(!_english.isEmpty());
        QVERIFY(QCoreApplication::installTranslator(&_english));
    }

    void catalogueSitsBesideTheProgram()
    {
        QTranslator translator;
        QVERIFY(
            translator.load(QLocale(QStringLiteral("de_DE")), QStringLiteral("client"), QStringLiteral("_"), _i18nDir));
        QCOMPARE(translator.language(), QStringLiteral("de_DE"));
        QVERIFY(!translator.load(QLocale(QStringLiteral("xx_XX")), QStringLiteral("client"), QStringLiteral("_"),
            _i18nDir));
        // An English system finds the plural catalogue through the language alone.
        QVERIFY(
            translator.load(QLocale(QStringLiteral("en_GB")), QStringLiteral("client"), QStringLiteral("_"), _i18nDir));
        // The lookup shortens the locale name until a file fits, here from client_en_GB to
        // client_en.
        QCOMPARE(translator.language(), QStringLiteral("en"));
    }

    void englishPlurals_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("english");
        // One fixed time serves as start and reference, so the differences are exact, such as 3 *
        // 3600 s for three hours.
        const QDateTime now = QDateTime::currentDateTime();
        QTest::newRow("one second") << Kiv::FileDetails::lastChangedText(1) << "1 second ago";
        QTest::newRow("59 seconds") << Kiv::FileDetails::lastChangedText(59) << "59 seconds ago";
        // 2592000 s are 30 days of 86400 s, which count as one month.
        QTest::newRow("one month") << Kiv::FileDetails::lastChangedText(2592000) << "1 month ago";
        QTest::newRow("one day ago") << Kiv::Utility::timeAgoInWords(now.addDays(-1), now) << "1 day ago";
        QTest::newRow("three hours ago") << Kiv::Utility::timeAgoInWords(now.addSecs(-3 * 3600), now) << "3 hours ago";
        // The argument is in milliseconds: 62000 ms are 60 s and 2 s.
        QTest::newRow("one minute, two seconds")
            << Kiv::Utility::durationToDescriptiveString2(62000) << "1 minute 2 seconds";
        QTest::newRow("texts without a count stay")
            << Kiv::Utility::timeAgoInWords(now.addSecs(-10), now) << "Less than a minute ago";
    }

    void englishPlurals()
    {
        QFETCH(QString, text);
        QFETCH(QString, english);
        QCOMPARE(text, english);
    }
};

QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_translations.moc"
