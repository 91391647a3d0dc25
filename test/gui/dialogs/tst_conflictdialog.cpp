/*
 * Drives ConflictDialog on two real files in a test folder and checks what it shows, which files
 * remain on disk and what it hands to the desktop. init() writes the server's version under the
 * base name and the local version under the conflicted-copy name; fill() then gives the dialog
 * both paths. No server or account takes part. Message boxes are answered by ModalRecorder and
 * opened URLs are caught by UrlCatcher, so both are created before the click that needs them. A
 * choice is applied during the click, so its results are checked without waiting.
 */
#include "dialogs/conflictdialog.h"

#include "accessibletree.h"
#include "dialogs/conflictsolver.h"
#include "modalrecorder.h"
#include "testenv.h"
#include "urlcatcher.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace Kiv;
using Kiv::Test::ModalRecorder;

namespace {

const QString conflictName = QStringLiteral("notes (conflicted copy 2024-01-02 030405).txt");

// The file has to be open for setFileTime(), and ReadWrite keeps its contents where WriteOnly
// alone would empty it. A failed QVERIFY here marks the test as failed but returns only from this
// helper, so the caller runs on.
void setMtime(const QString &path, const QDateTime &time)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
}

} // namespace

class TestConflictDialog : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Test::TestEnv> _env;
    // The local version lives in the conflicted copy, while the base name notes.txt holds the
    // server's. Keeping the local one therefore means replacing notes.txt.
    QString _local;
    QString _remote;

    static QPushButton *okButton(ConflictDialog &dialog)
    {
        return dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);
    }
    // Looks a widget up by object name and ends the program with that name if it is missing,
    // instead of passing on a null pointer.
    template <typename T>
    static T *child(ConflictDialog &dialog, const char *name)
    {
        T *widget = dialog.findChild<T *>(QString::fromLatin1(name));
        if (!widget)
            qFatal("no widget %s", name);
        return widget;
    }

    void fill(ConflictDialog &dialog)
    {
        dialog.setBaseFilename(QStringLiteral("notes.txt"));
        dialog.setLocalVersionFilename(_local);
        dialog.setRemoteVersionFilename(_remote);
    }

private slots:
    void init()
    {
        _env = std::make_unique<Test::TestEnv>();
        QVERIFY(_env->isValid());
        // The two sizes differ so that swapped labels would be noticed: 14 bytes here, and 3000
        // for the local version, about 2.93 KiB.
        _remote = _env->writeFile(QStringLiteral("sync/notes.txt"), "server version");
        _local = _env->writeFile(QStringLiteral("sync/") + conflictName, QByteArray(3000, 'l'));
    }

    void cleanup() { _env.reset(); }

    void freshDialog()
    {
        ConflictDialog dialog;
        QCOMPARE(dialog.objectName(), QStringLiteral("Kiv__ConflictDialog"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Sync Conflict"));
        QVERIFY(!okButton(dialog)->isEnabled());
        QCOMPARE(okButton(dialog)->text(), QStringLiteral("Keep selected version"));
        QCOMPARE(child<QLabel>(dialog, "conflictMessage")->text(), QStringLiteral("Conflicting versions of %1."));
        QCOMPARE(child<QLabel>(dialog, "localVersionMtime")->text(), QStringLiteral("today"));
        QCOMPARE(child<QLabel>(dialog, "remoteVersionSize")->text(), QStringLiteral("0 byte"));

        // An empty name equals the stored one: the title line keeps its form text.
        dialog.setBaseFilename(QString());
        QCOMPARE(child<QLabel>(dialog, "conflictMessage")->text(), QStringLiteral("Conflicting versions of %1."));
        // The name looks as if it holds a tag. With the label set to plain text, <b> is shown as
        // typed; rich text would swallow it.
        dialog.setBaseFilename(QStringLiteral("a <b>.txt"));
        QCOMPARE(child<QLabel>(dialog, "conflictMessage")->text(),
            QStringLiteral("Conflicting versions of a <b>.txt."));
        QCOMPARE(child<QLabel>(dialog, "conflictMessage")->textFormat(), Qt::PlainText);
    }

    void versionGroupsShowTheFiles()
    {
        ConflictDialog dialog;
        fill(dialog);
        QCOMPARE(child<QLabel>(dialog, "localVersionSize")->text(),
            dialog.locale().formattedDataSize(3000, 2, QLocale::DataSizeIecFormat));
        QCOMPARE(child<QLabel>(dialog, "remoteVersionSize")->text(),
            dialog.locale().formattedDataSize(14, 2, QLocale::DataSizeIecFormat));
        QCOMPARE(child<QLabel>(dialog, "localVersionMtime")->text(),
            QFileInfo(_local).lastModified().toString(Qt::TextDate));
        QCOMPARE(child<QLabel>(dialog, "localVersionLink")->text(),
            QStringLiteral("<a href=\"%1\">Open local version</a>")
                .arg(QUrl::fromLocalFile(_local).toString().toHtmlEscaped()));
        QCOMPARE(child<QLabel>(dialog, "remoteVersionLink")->text(),
            QStringLiteral("<a href=\"%1\">Open server version</a>").arg(QUrl::fromLocalFile(_remote).toString()));

        // Without a theme icon for the type, the generic file icon.
        const QImage generic
            = QIcon(QStringLiteral(":/qt-project.org/styles/commonstyle/images/file-128.png")).pixmap(64).toImage();
        // Two null images compare as equal, so a missing resource would let the comparison below
        // pass for nothing.
        QVERIFY(!generic.isNull());
        const QIcon icon = child<QToolButton>(dialog, "localVersionButton")->icon();
        // A theme on the test machine may supply its own text-plain icon, whose pixels are not
        // known here; then the icon only has to be non-null.
        if (!QIcon::hasThemeIcon(QStringLiteral("text-plain")))
            QCOMPARE(icon.pixmap(64).toImage(), generic);
        QVERIFY(!icon.isNull());
    }

    // The file icons open the files: a screen reader names them as the links beside them.
    void controlsNamedForScreenReaders_data()
    {
        QTest::addColumn<QAccessible::Role>("role");
        QTest::addColumn<QString>("name");
        QTest::newRow("local file icon") << QAccessible::Button << QStringLiteral("Open local version");
        QTest::newRow("server file icon") << QAccessible::Button << QStringLiteral("Open server version");
        QTest::newRow("local choice") << QAccessible::CheckBox << QStringLiteral("Local version");
        QTest::newRow("server choice") << QAccessible::CheckBox << QStringLiteral("Server version");
    }

    void controlsNamedForScreenReaders()
    {
        QFETCH(QAccessible::Role, role);
        QFETCH(QString, name);
        ConflictDialog dialog;
        fill(dialog);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY2(Test::findAccessible(&dialog, role, name), qPrintable(Test::describeAccessible(&dialog)));
    }

    void sameNameTwiceRefreshesOnce()
    {
        ConflictDialog dialog;
        QSignalSpy changed(dialog.solver(), &ConflictSolver::localVersionFilenameChanged);
        dialog.setLocalVersionFilename(_local);
        auto *size = child<QLabel>(dialog, "localVersionSize");
        // The marker shows whether the second, equal call refreshes the widgets: a refresh would
        // overwrite it with the file size. The signal count alone would miss a refresh that sends
        // no signal.
        size->setText(QStringLiteral("marker"));
        dialog.setLocalVersionFilename(_local);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(size->text(), QStringLiteral("marker"));
    }

    void newerTimeIsBold_data()
    {
        QTest::addColumn<int>("localOffset"); // seconds relative to the server version
        QTest::addColumn<bool>("localBold");
        QTest::addColumn<bool>("remoteBold");

        QTest::newRow("local newer") << 60 << true << false;
        QTest::newRow("server newer") << -60 << false << true;
        QTest::newRow("equal") << 0 << false << false;
    }

    void newerTimeIsBold()
    {
        QFETCH(int, localOffset);
        QFETCH(bool, localBold);
        QFETCH(bool, remoteBold);

        // Both times come from one base, so an offset of 0 gives equal times. Going a day back
        // keeps the 60-second offsets in the past.
        const QDateTime base = QDateTime::currentDateTime().addDays(-1);
        // The times must be set before fill(), since the labels are checked right after it with no
        // later refresh.
        setMtime(_remote, base);
        setMtime(_local, base.addSecs(localOffset));
        ConflictDialog dialog;
        fill(dialog);
        QCOMPARE(child<QLabel>(dialog, "localVersionMtime")->font().weight(), localBold ? QFont::Bold : QFont::Normal);
        QCOMPARE(child<QLabel>(dialog, "remoteVersionMtime")->font().weight(),
            remoteBold ? QFont::Bold : QFont::Normal);
    }

    void acceptButtonFollowsTicks_data()
    {
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("remote");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("text");

        QTest::newRow("none") << false << false << false << "Keep selected version";
        QTest::newRow("local") << true << false << true << "Keep local version";
        QTest::newRow("server") << false << true << true << "Keep server version";
        QTest::newRow("both") << true << true << true << "Keep both versions";
    }

    void acceptButtonFollowsTicks()
    {
        QFETCH(bool, local);
        QFETCH(bool, remote);
        QFETCH(bool, enabled);
        QFETCH(QString, text);

        ConflictDialog dialog;
        fill(dialog);
        dialog.show();
        // Tick everything first, so that unticking has to bring the state back too.
        for (auto *box :
            {child<QCheckBox>(dialog, "localVersionRadio"), child<QCheckBox>(dialog, "remoteVersionRadio")})
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        // With both ticked, each row starts from the same state and unticks what it does not want;
        // the "none" row unticks both and must end disabled again.
        QCOMPARE(okButton(dialog)->text(), QStringLiteral("Keep both versions"));
        // The click goes near the left edge, because a wide check box reacts only over its mark
        // and text, and the default point, the centre, could miss both.
        if (!local)
            QTest::mouseClick(child<QCheckBox>(dialog, "localVersionRadio"), Qt::LeftButton, {}, QPoint(5, 5));
        if (!remote)
            QTest::mouseClick(child<QCheckBox>(dialog, "remoteVersionRadio"), Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(okButton(dialog)->isEnabled(), enabled);
        QCOMPARE(okButton(dialog)->text(), text);
    }

    void choiceIsApplied_data()
    {
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QByteArray>("baseContents");

        QTest::newRow("keep local") << true << false << QStringList{QStringLiteral("notes.txt")}
                                    << QByteArray(3000, 'l');
        QTest::newRow("keep server") << false << true << QStringList{QStringLiteral("notes.txt")}
                                     << QByteArray("server version");
        // Keeping both leaves the server's version under the base name and gives the local one the
        // free name notes_1.txt, so neither is lost.
        QTest::newRow("keep both") << true << true
                                   << QStringList{QStringLiteral("notes.txt"), QStringLiteral("notes_1.txt")}
                                   << QByteArray("server version");
    }

    void choiceIsApplied()
    {
        QFETCH(bool, local);
        QFETCH(bool, remote);
        QFETCH(QStringList, files);
        QFETCH(QByteArray, baseContents);

        ConflictDialog dialog;
        fill(dialog);
        dialog.show();
        child<QCheckBox>(dialog, "localVersionRadio")->setChecked(local);
        child<QCheckBox>(dialog, "remoteVersionRadio")->setChecked(remote);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        // The recorder has to be in place before the click, or a question asked during it would
        // block the test with nobody to answer.
        ModalRecorder boxes({QMessageBox::Yes});
        QTest::mouseClick(okButton(dialog), Qt::LeftButton);
        QCOMPARE(accepted.size(), 1);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Only dropping the local version for the server's is confirmed first: remote without
        // local gives 1 box, the other two rows 0.
        QCOMPARE(boxes.seen.size(), remote && !local ? 1 : 0);
        // The whole folder is compared, so a leftover conflicted copy fails the row too.
        QCOMPARE(QDir(QFileInfo(_remote).path()).entryList(QDir::Files), files);
        QFile base(_remote);
        QVERIFY(base.open(QIODevice::ReadOnly));
        QCOMPARE(base.readAll(), baseContents);
    }

    void refusedDeletionKeepsDialogOpen()
    {
        ConflictDialog dialog;
        fill(dialog);
        dialog.show();
        // Keeping only the server's version is the choice that asks first, since it deletes the
        // local file.
        child<QCheckBox>(dialog, "remoteVersionRadio")->setChecked(true);
        QSignalSpy finished(&dialog, &QDialog::finished);
        ModalRecorder boxes({QMessageBox::No});
        QTest::mouseClick(okButton(dialog), Qt::LeftButton);
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.first().parent, &dialog);
        QCOMPARE(finished.size(), 0);
        QVERIFY(dialog.isVisible());
        // A No must change nothing: the file and the tick both stay, so the user can choose again.
        QVERIFY(QFile::exists(_local));
        QVERIFY(child<QCheckBox>(dialog, "remoteVersionRadio")->isChecked());
    }

    void iconButtonsOpenTheFiles()
    {
        // Receives the URLs the dialog hands to the desktop.
        Test::UrlCatcher catcher{QStringList{QStringLiteral("file")}};
        ConflictDialog dialog;
        fill(dialog);
        dialog.show();
        QTest::mouseClick(child<QToolButton>(dialog, "localVersionButton"), Qt::LeftButton);
        QTest::mouseClick(child<QToolButton>(dialog, "remoteVersionButton"), Qt::LeftButton);
        // The whole list is compared, so each click must hand over exactly one URL, in click
        // order.
        QCOMPARE(catcher.urls(), QList<QUrl>({QUrl::fromLocalFile(_local), QUrl::fromLocalFile(_remote)}));
    }
};

// QTEST_MAIN creates the QApplication before the test slots run, which the widgets need.
QTEST_MAIN(TestConflictDialog)
#include "tst_conflictdialog.moc"
