/*
 * Checks which account ids LegacyAccountSelectionDialog returns once some of its boxes are
 * unticked. The data rows give id and label pairs, the labels to untick and the ids expected; the
 * test body then sets the dialog's own check boxes without showing it. A separate test pins the
 * fixed texts and window flags.
 */
#include "accounts/legacyaccountselectiondialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QTest>

using namespace Kiv;

using AccountList = QList<QPair<QString, QString>>;

class TestLegacyAccountSelectionDialog : public QObject {
    Q_OBJECT

private slots:
    void selectedAccounts_data()
    {
        QTest::addColumn<AccountList>("accounts");
        QTest::addColumn<QStringList>("unchecked"); // labels
        QTest::addColumn<QStringList>("selected");

        const AccountList three{{"2", "C"}, {"0", "A"}, {"1", "B"}};
        QTest::newRow("all checked, sorted by id") << three << QStringList{} << QStringList{"0", "1", "2"};
        QTest::newRow("one unchecked") << three << QStringList{"A"} << QStringList{"1", "2"};
        QTest::newRow("all unchecked") << three << QStringList{"A", "B", "C"} << QStringList{};
        // Ids sort as text: "10" comes before "9" because '1' is less than '9'. A numeric sort
        // would fail this row.
        QTest::newRow("text order of ids")
            << AccountList{{"10", "X"}, {"9", "Y"}} << QStringList{} << QStringList{"10", "9"};
        QTest::newRow("repeated id counts its last box")
            << AccountList{{"0", "first"}, {"0", "second"}} << QStringList{"first"} << QStringList{"0"};
        // The first box stays ticked, yet the id is dropped, so one ticked box is not enough: the
        // later one decides.
        QTest::newRow("repeated id, last box unchecked")
            << AccountList{{"0", "first"}, {"0", "second"}} << QStringList{"second"} << QStringList{};
    }

    void selectedAccounts()
    {
        QFETCH(AccountList, accounts);
        QFETCH(QStringList, unchecked);
        QFETCH(QStringList, selected);
        LegacyAccountSelectionDialog dialog(accounts);
        const auto boxes = dialog.findChildren<QCheckBox *>();
        // A mismatch returns from the test here, which keeps accounts.at(i) in range below.
        QCOMPARE(boxes.size(), accounts.size());
        for (int i = 0; i < boxes.size(); ++i) {
            QCOMPARE(boxes.at(i)->text(), accounts.at(i).second);
            QVERIFY(boxes.at(i)->isChecked());
            // Unticked by label, since a repeated id could not single out one box.
            if (unchecked.contains(boxes.at(i)->text()))
                boxes.at(i)->setChecked(false);
        }
        QCOMPARE(dialog.selectedAccounts(), selected);
    }

    void layout()
    {
        LegacyAccountSelectionDialog dialog(AccountList{{"0", "A"}});
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Legacy import"));
        QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
        QCOMPARE(dialog.findChild<QLabel *>()->text(),
            QStringLiteral("Select the accounts to import from the legacy configuration:"));
    }
};

QTEST_MAIN(TestLegacyAccountSelectionDialog)
#include "tst_legacyaccountselectiondialog.moc"
