/*
 * Drives the dialog that creates a folder inside a local destination directory, from the proposed
 * name to the directory on disk. init() gives each test an empty "dest" directory in a fresh
 * environment, and the static helpers reach the dialog's widgets by object name. A test then sets
 * a name, presses OK and checks the outcome on three sides: the file system, the folderCreated and
 * accepted signals, and the inline warning or message box.
 */
#include "settings/foldercreationdialog.h"

#include "modalanswer.h"
#include "testenv.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

class TestFolderCreationDialog : public QObject {
    Q_OBJECT

private:
    // Held by pointer so that init() can replace it: a folder made by one test would otherwise
    // change the name proposed in the next.
    std::unique_ptr<TestEnv> _env;
    QString _destination;

    // The helpers depend on the object names in the dialog's form. After a rename findChild()
    // returns null, and the tests use the result without checking it.
    static QLineEdit *nameEdit(FolderCreationDialog &dialog)
    {
        return dialog.findChild<QLineEdit *>(QStringLiteral("newFolderNameEdit"));
    }
    static QLabel *errorLabel(FolderCreationDialog &dialog)
    {
        return dialog.findChild<QLabel *>(QStringLiteral("labelErrorMessage"));
    }
    // A real mouse click runs the dialog's whole OK handling before this returns, including a
    // message box opened on the way.
    static void clickOk(FolderCreationDialog &dialog)
    {
        auto *box = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        QTest::mouseClick(box->button(QDialogButtonBox::Ok), Qt::LeftButton);
    }

private slots:
    void init()
    {
        _env = std::make_unique<TestEnv>();
        QVERIFY(_env->isValid());
        _destination = _env->makeDir(QStringLiteral("dest"));
    }

    void cleanup() { _env.reset(); }

    void proposesFreeName_data()
    {
        QTest::addColumn<QStringList>("existingDirs");
        QTest::addColumn<QStringList>("existingFiles");
        QTest::addColumn<QString>("proposal");
        QTest::newRow("empty destination") << QStringList() << QStringList() << QStringLiteral("New folder");
        // With "New folder" and "New folder (2)" taken, the first free number is 3. Counting
        // starts at 2, since the bare name stands for the first.
        QTest::newRow("base and 2 taken")
            << QStringList{"New folder", "New folder (2)"} << QStringList() << QStringLiteral("New folder (3)");
        // The lowest free number wins, not the one after the highest: 2 is free although 3 is
        // taken.
        QTest::newRow("gap after base") << QStringList{"New folder", "New folder (3)"} << QStringList()
                                        << QStringLiteral("New folder (2)");
        // Only directories are looked at for the proposal. Pressing OK on such a name fails later,
        // as the "a file of that name" row below shows.
        QTest::newRow("a file does not count")
            << QStringList() << QStringList{"New folder"} << QStringLiteral("New folder");
    }

    void proposesFreeName()
    {
        QFETCH(QStringList, existingDirs);
        QFETCH(QStringList, existingFiles);
        QFETCH(QString, proposal);
        for (const QString &dir : existingDirs)
            QVERIFY(QDir(_destination).mkdir(dir));
        for (const QString &file : existingFiles)
            _env->writeFile(QStringLiteral("dest/") + file, "x");

        FolderCreationDialog dialog(_destination);
        QCOMPARE(dialog.objectName(), QStringLiteral("Kiv__FolderCreationDialog"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Create new folder"));
        QCOMPARE(nameEdit(dialog)->text(), proposal);
        // The whole proposal is selected, so that typing replaces it.
        QCOMPARE(nameEdit(dialog)->selectedText(), proposal);
        // isHidden() tells whether the label itself was hidden. isVisible() would be false here in
        // any case, because the dialog has not been shown.
        QVERIFY(errorLabel(dialog)->isHidden());
    }

    void createsTheTypedFolder()
    {
        FolderCreationDialog dialog(_destination);
        dialog.show();
        QSignalSpy created(&dialog, &FolderCreationDialog::folderCreated);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        nameEdit(dialog)->clear();
        QTest::keyClicks(nameEdit(dialog), QStringLiteral("Reports 2026"));
        clickOk(dialog);
        QVERIFY(QFileInfo(_destination + QStringLiteral("/Reports 2026")).isDir());
        QCOMPARE(created.size(), 1);
        // The signal carries the full path of the new folder, not the typed name.
        QCOMPARE(created.first().first().toString(), _destination + QStringLiteral("/Reports 2026"));
        QCOMPARE(accepted.size(), 1);
        QVERIFY(!dialog.isVisible());
    }

    void existingNameWarnsAndStaysOpen()
    {
        QVERIFY(QDir(_destination).mkdir(QStringLiteral("taken")));
        FolderCreationDialog dialog(_destination);
        dialog.show();
        QSignalSpy created(&dialog, &FolderCreationDialog::folderCreated);
        nameEdit(dialog)->clear();
        // The name is checked on every change of the text: "take" is free and brings no warning,
        // and the added "n" makes it "taken".
        QTest::keyClicks(nameEdit(dialog), QStringLiteral("take"));
        QVERIFY(errorLabel(dialog)->isHidden());
        QTest::keyClicks(nameEdit(dialog), QStringLiteral("n"));
        QVERIFY(!errorLabel(dialog)->isHidden());
        QCOMPARE(errorLabel(dialog)->text(), QStringLiteral("Folder already exists"));

        clickOk(dialog);
        QVERIFY(dialog.isVisible());
        QCOMPARE(created.size(), 0);

        // Emptying the edit hides the warning; OK with no name names the destination itself.
        nameEdit(dialog)->clear();
        QVERIFY(errorLabel(dialog)->isHidden());
        clickOk(dialog);
        QVERIFY(!errorLabel(dialog)->isHidden());
        QVERIFY(dialog.isVisible());
        QCOMPARE(created.size(), 0);
    }

    // Both names get past the inline check, one because files do not count and the other because
    // "no/such" does not exist, so the failure appears only when the folder is created.
    void failedCreationIsReportedAndCloses_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("fileInTheWay");
        QTest::newRow("a file of that name") << QStringLiteral("notes.txt") << true;
        QTest::newRow("missing intermediate folder") << QStringLiteral("no/such") << false;
    }

    void failedCreationIsReportedAndCloses()
    {
        QFETCH(QString, name);
        QFETCH(bool, fileInTheWay);
        if (fileInTheWay)
            _env->writeFile(QStringLiteral("dest/") + name, "x");
        FolderCreationDialog dialog(_destination);
        dialog.show();
        QSignalSpy created(&dialog, &FolderCreationDialog::folderCreated);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        nameEdit(dialog)->setText(name);
        QVERIFY(errorLabel(dialog)->isHidden());

        QString boxTitle;
        QString boxText;
        // The answer has to be arranged before the click: clickOk() blocks in the message box's
        // event loop until the box is closed.
        answerNextModal([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            QVERIFY(box);
            boxTitle = box->windowTitle();
            boxText = box->text();
            box->button(QMessageBox::Ok)->click();
        });
        clickOk(dialog);
        QCOMPARE(boxTitle, QStringLiteral("Error"));
        QCOMPARE(boxText, QStringLiteral("Could not create a folder! Check your write permissions."));
        QCOMPARE(created.size(), 0);
        // The dialog is accepted even though nothing was created. A caller has to rely on
        // folderCreated, not on accepted, to learn of a new folder.
        QCOMPARE(accepted.size(), 1);
        QVERIFY(!QFileInfo(_destination + QLatin1Char('/') + name).isDir());
    }

    // Counterpart to the "no/such" row above: just the last part of the path is created, so
    // "parent/child" works once "parent" exists.
    void nestedNameNeedsItsParent()
    {
        QVERIFY(QDir(_destination).mkdir(QStringLiteral("parent")));
        FolderCreationDialog dialog(_destination);
        dialog.show();
        nameEdit(dialog)->setText(QStringLiteral("parent/child"));
        clickOk(dialog);
        QVERIFY(QFileInfo(_destination + QStringLiteral("/parent/child")).isDir());
    }
};

QTEST_MAIN(TestFolderCreationDialog)
#include "tst_foldercreationdialog.moc"
