/*
 * Checks the legal notice dialog as built, through child widgets looked up by object name, and
 * then that its close button ends it as accepted.
 */
#include "settings/legalnotice.h"

#include "config/theme.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;

class TestLegalNotice : public QObject {
    Q_OBJECT

private slots:
    void form()
    {
        LegalNotice dialog;
        QCOMPARE(dialog.objectName(), QStringLiteral("Kiv__LegalNotice"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Legal notice"));
        QCOMPARE(dialog.size(), QSize(591, 360));

        auto *header = dialog.findChild<QLabel *>(QStringLiteral("header"));
        // findChild() gives null for an unknown name, and QVERIFY then leaves the test before the
        // pointer is used.
        QVERIFY(header);
        QCOMPARE(header->text(), QStringLiteral("Legal notice"));
        QCOMPARE(header->font().pointSize(), 13);
        QCOMPARE(header->alignment(), Qt::AlignCenter);

        auto *notice = dialog.findChild<QLabel *>(QStringLiteral("notice"));
        QVERIFY(notice);
        QVERIFY(notice->wordWrap());
        QVERIFY(notice->openExternalLinks());
        QCOMPARE(notice->textInteractionFlags(),
            Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        // Rights holders first, the build's details last, after an empty paragraph.
        QVERIFY(notice->text().startsWith(QStringLiteral("<p>Copyright ")));
        // The details below go through the theme's link colour replacement here too, so the
        // expected ending fits the background in use.
        QVERIFY(notice->text().contains(QStringLiteral("<br />")));
        QVERIFY(notice->text().endsWith(QStringLiteral("<p></p><p>&nbsp;</p>")
            + Theme::instance()->replaceLinkColorStringBackgroundAware(Theme::instance()->aboutDetails())));

        auto *close = dialog.findChild<QPushButton *>(QStringLiteral("closeButton"));
        QVERIFY(close);
        QCOMPARE(close->text(), QStringLiteral("Close"));
    }

    void closeButtonAccepts()
    {
        LegalNotice dialog;
        dialog.show();
        // Connected before the click, as a spy records only what is emitted after its creation.
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("closeButton")), Qt::LeftButton);
        QCOMPARE(accepted.size(), 1);
        // result() returns an int, and QCOMPARE wants both sides of the same type, hence the cast.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
    }
};

QTEST_MAIN(TestLegalNotice)
#include "tst_legalnotice.moc"
