#include <QDir>
#include <QTest>
#include <QTranslator>

class TestTranslations : public QObject
{
    Q_OBJECT

private slots:
    void catalogueSitsBesideTheProgram()
    {
        const QString binDir = qEnvironmentVariable("VANDRA_BIN_DIR");
        QVERIFY2(!binDir.isEmpty(), "VANDRA_BIN_DIR names the program's folder");
        QVERIFY(QFileInfo::exists(binDir + QStringLiteral("/vandra")));

        QTranslator translator;
        QVERIFY(translator.load(QLocale(QStringLiteral("de_DE")), QStringLiteral("client"), QStringLiteral("_"),
                                binDir + QStringLiteral("/i18n")));
        QCOMPARE(translator.language(), QStringLiteral("de_DE"));
        QVERIFY(!translator.load(QLocale(QStringLiteral("xx_XX")), QStringLiteral("client"), QStringLiteral("_"),
                                 binDir + QStringLiteral("/i18n")));
    }
};

QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_translations.moc"
