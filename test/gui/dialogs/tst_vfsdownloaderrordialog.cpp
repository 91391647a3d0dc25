/*
 * Tests the dialog for a failed virtual file download, first on its own and then as the result of
 * a failed hydration in a folder. The dialog takes a file name and an error text, shows the name
 * at once and reveals the error text on request. In the folder test the failure passes from the
 * folder through the UI delegate to a dialog that nobody returns, so the test searches the
 * top-level widgets for it.
 */
#include "dialogs/vfsdownloaderrordialog.h"

#include "dialogs/folderdialogs.h"
#include "folders/folderman.h"

#include "engine/syncresult.h"
#include "renamefixture.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;

class TestVfsDownloadErrorDialog : public QObject {
    Q_OBJECT

private slots:
    void detailsStayHiddenUntilAsked()
    {
        const QString error = QStringLiteral(
            "Virtual file download failed with code \"2\", status \"404\" and error message \"gone\"");
        VfsDownloadErrorDialog dialog(QStringLiteral("report.pdf"), error);
        // isVisible is false for children of a hidden window, so the visibility checks below mean
        // something only after show().
        dialog.show();
        auto *details = dialog.findChild<QLabel *>(QStringLiteral("moreDetailsLabel"));
        auto *more = dialog.findChild<QPushButton *>(QStringLiteral("moreDetailsButton"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Download error"));
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("descriptionLabel"))->text(),
            QStringLiteral("Error downloading report.pdf"));
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("explanationLabel"))->text(),
            QStringLiteral("report.pdf could not be downloaded."));
        QCOMPARE(details->text(), error);
        QVERIFY(!details->isVisible());
        QVERIFY(more->isVisible());
        QCOMPARE(more->text(), QStringLiteral("> More details"));

        // One click swaps the two: the details appear and the button that asked for them
        // disappears.
        QTest::mouseClick(more, Qt::LeftButton);
        QVERIFY(details->isVisible());
        QVERIFY(!more->isVisible());
    }

    void longTextsWrapOnlyInTheDetails()
    {
        // 204 characters without a space. As the labels with the name do not wrap, the dialog has
        // to ask for more width than this text takes.
        const QString longName = QString(200, QLatin1Char('n')) + QStringLiteral(".txt");
        // Each of the 50 letters becomes "error ", giving 300 characters with spaces at which the
        // details label can wrap.
        VfsDownloadErrorDialog dialog(longName,
            QString(50, QLatin1Char('e')).replace(QLatin1Char('e'), QStringLiteral("error ")));
        dialog.show();
        QVERIFY(!dialog.findChild<QLabel *>(QStringLiteral("descriptionLabel"))->wordWrap());
        QVERIFY(!dialog.findChild<QLabel *>(QStringLiteral("explanationLabel"))->wordWrap());
        QVERIFY(dialog.findChild<QLabel *>(QStringLiteral("moreDetailsLabel"))->wordWrap());
        QVERIFY(dialog.sizeHint().width() > dialog.fontMetrics().horizontalAdvance(longName));
    }

    void failedHydrationOpensADialog()
    {
        Test::RenameFixture fx;
        QVERIFY(fx.setUp(QStringLiteral("/")));
        FolderDialogs dialogs;
        // Has to be set before the failure is raised, since the dialog is opened through this
        // delegate.
        fx.folderMan->setUiDelegate(&dialogs);
        // Calls the slot by name; invokeMethod returns false if name or argument types no longer
        // match. Caller and folder share a thread, so the call is finished when the status is
        // checked.
        QVERIFY(QMetaObject::invokeMethod(fx.folder, "slotHydrationFailed", Q_ARG(int, 2), Q_ARG(int, 404),
            Q_ARG(QString, QStringLiteral("gone")), Q_ARG(QString, QStringLiteral("report.pdf"))));
        const QString message = QStringLiteral(
            "Virtual file download failed with code \"2\", status \"404\" and error message \"gone\"");
        QCOMPARE(fx.folder->syncResult().status(), SyncResult::Error);

        // The QPointer turns null when the dialog is destroyed, which the last check of this test
        // depends on.
        QPointer<VfsDownloadErrorDialog> dialog;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *candidate = qobject_cast<VfsDownloadErrorDialog *>(widget))
                dialog = candidate;
        }
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QVERIFY(!dialog->parentWidget());
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("descriptionLabel"))->text(),
            QStringLiteral("Error downloading report.pdf"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("moreDetailsLabel"))->text(), message);
        dialog->close();
        // Closing must also delete the dialog. The deletion may need the event loop, so the check
        // is repeated until it holds or times out.
        QTRY_VERIFY(!dialog);
    }

    void okAccepts()
    {
        VfsDownloadErrorDialog dialog(QStringLiteral("a.txt"), QStringLiteral("e"));
        dialog.show();
        // The spy must be connected before the click, or it would miss the signal.
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QTest::mouseClick(dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QCOMPARE(accepted.size(), 1);
    }
};

QTEST_MAIN(TestVfsDownloadErrorDialog)
#include "tst_vfsdownloaderrordialog.moc"
