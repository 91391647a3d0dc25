/*
 * Drives CaseClashFilenameDialog with real key presses and clicks against a fake WebDAV server on
 * the loopback interface, then checks its labels, its signals and the requests the server
 * received. Each test row gets a fresh RenameFixture, and the server's answers are registered
 * before the dialog is built, because it asks for the file's permissions on its own. The rename
 * tests then wait for the OK button, type a name and click. Answers arrive through the event loop,
 * so checks placed before the first wait see the starting state.
 */
#include "dialogs/caseclashfilenamedialog.h"

#include "renamefixture.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

class TestCaseClashFilenameDialog : public QObject {
    Q_OBJECT

private:
    // Rebuilt before each data row and destroyed after it. The dialogs are given its account and
    // folder, so it has to outlive them; they are locals of the test functions and are gone before
    // cleanup() runs.
    std::unique_ptr<RenameFixture> _fx;

    static QDialogButtonBox *box(CaseClashFilenameDialog &d)
    {
        return d.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    }
    static QPushButton *ok(CaseClashFilenameDialog &d) { return box(d)->button(QDialogButtonBox::Ok); }
    static QLabel *label(CaseClashFilenameDialog &d, const char *name)
    {
        return d.findChild<QLabel *>(QString::fromLatin1(name));
    }
    static QLineEdit *edit(CaseClashFilenameDialog &d)
    {
        return d.findChild<QLineEdit *>(QStringLiteral("filenameLineEdit"));
    }

    /// docs/Report.txt exists locally; the server's docs/report.txt waits in a marked copy.
    std::unique_ptr<CaseClashFilenameDialog> makeDialog(const QString &dir = QStringLiteral("docs/"))
    {
        _fx->env->writeFile(QStringLiteral("sync/") + dir + QStringLiteral("Report.txt"), "existing");
        const QString tagged = _fx->env->writeFile(QStringLiteral("sync/") + dir
                + QStringLiteral("report (case clash from server 2024-01-02 030405).txt"),
            "clashing");
        auto d = std::make_unique<CaseClashFilenameDialog>(_fx->account, _fx->folder,
            _fx->local(dir + QStringLiteral("report.txt")), tagged);
        d->show();
        return d;
    }

    // Gives the server a file whose permissions include N and V, the two letters the refused row
    // leaves out. Call it before makeDialog(), so that the answer is ready when the dialog asks.
    void allowRename(const QString &relative = QStringLiteral("docs/report.txt"))
    {
        _fx->addServerFile(relative, "RGDNVW");
    }

    // Replaces the text the way a user would, with one key for each character. An empty name sends
    // only the Backspace. The field has to be enabled already, so callers wait for the permissions
    // first.
    void typeName(CaseClashFilenameDialog &d, const QString &name)
    {
        edit(d)->selectAll();
        QTest::keyClick(edit(d), Qt::Key_Backspace);
        QTest::keyClicks(edit(d), name);
    }

private slots:
    void init()
    {
        _fx = std::make_unique<RenameFixture>();
        QVERIFY(_fx->setUp(QStringLiteral("/")));
    }

    void cleanup() { _fx.reset(); }

    void waitsForPermissionThenEdits()
    {
        allowRename();
        auto d = makeDialog();
        QCOMPARE(d->windowTitle(), QStringLiteral("Case Clash Conflict"));
        // No event loop has run since the dialog was built, so the permission answer cannot have
        // been handled yet and these checks see the waiting state, however fast the server is.
        QVERIFY(!ok(*d)->isEnabled());
        QCOMPARE(ok(*d)->text(), QStringLiteral("Rename file"));
        QVERIFY(!edit(*d)->isEnabled());
        QCOMPARE(edit(*d)->text(), QStringLiteral("report.txt"));
        QCOMPARE(label(*d, "errorLabel")->text(), QString());
        QCOMPARE(label(*d, "descriptionLabel")->text(),
            QStringLiteral("The file \"docs/report.txt\" could not be synced because of a case clash conflict with an "
                           "existing file on this system."));
        QCOMPARE(label(*d, "explanationLabel")->text(),
            QStringLiteral("%1 does not support equal file names with only letter casing differences.")
                .arg(QSysInfo::prettyProductName()));
        QCOMPARE(label(*d, "localVersionFilename")->text(), QStringLiteral("Report.txt"));
        QCOMPARE(label(*d, "remoteVersionFilename")->text(), QStringLiteral("report.txt"));
        QCOMPARE(label(*d, "remoteVersionSize")->text(),
            d->locale().formattedDataSize(8, 2, QLocale::DataSizeIecFormat));

        QTRY_VERIFY(ok(*d)->isEnabled());
        QVERIFY(edit(*d)->isEnabled());
        QCOMPARE(edit(*d)->selectedText(), QStringLiteral("report.txt"));
        QVERIFY(!box(*d)->button(QDialogButtonBox::No));
    }

    void refusedRenameOffersNo_data()
    {
        QTest::addColumn<int>("status"); // of the server's answer
        QTest::addColumn<QString>("message");

        // A successful multi-status answer that lists the file with RGDW, so the refusal comes
        // from the missing permission and not from a failed request.
        QTest::newRow("no rename permission") << 207
                                              << "You don't have the permission to rename this file. Please ask the "
                                                 "author of the file to rename it.";
        QTest::newRow("server error") << 500 << "Failed to fetch permissions with error 500";
    }

    void refusedRenameOffersNo()
    {
        QFETCH(int, status);
        QFETCH(QString, message);

        if (status == 207)
            _fx->addServerFile(QStringLiteral("docs/report.txt"), "RGDW");
        else
            _fx->server.route("PROPFIND", _fx->davPath(QStringLiteral("docs/report.txt")), Reply::text(status));
        auto d = makeDialog();
        QTRY_VERIFY(box(*d)->button(QDialogButtonBox::No));
        QCOMPARE(label(*d, "errorLabel")->text(), message);
        QVERIFY(!ok(*d)->isEnabled());
        QVERIFY(!edit(*d)->isEnabled());
        QSignalSpy rejected(d.get(), &QDialog::rejected);
        QTest::mouseClick(box(*d)->button(QDialogButtonBox::No), Qt::LeftButton);
        QCOMPARE(rejected.size(), 1);
    }

    void typedNameIsChecked_data()
    {
        // The folder is a column because the same name can get a different verdict at the top and
        // below it: report.txt is refused with an empty dir and accepted with docs/.
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("message");

        QTest::newRow("valid") << "docs/"
                               << "report-2.txt" << true << QString();
        // Each illegal character is listed once, in the order it first appears: a?b*c?.txt has ?,
        // * and ? again, and gives "? *".
        QTest::newRow("question mark, asterisk, question mark")
            << "docs/"
            << "a?b*c?.txt" << false << "Filename contains illegal characters: ? *";
        QTest::newRow("final dot") << "docs/"
                                   << "report." << false << "Filename contains illegal characters: ";
        // A leading space only warns and leaves OK enabled; renameOnServer() shows that the space
        // is dropped from the name sent.
        QTest::newRow("leading space") << "docs/"
                                       << " report-2.txt" << true << "Filename contains leading spaces.";
        QTest::newRow("current name at the top") << ""
                                                 << "report.txt" << false << "Filename contains illegal characters: ";
        QTest::newRow("current name below the top") << "docs/"
                                                    << "report.txt" << true << QString();
        QTest::newRow("empty") << "docs/"
                               << "" << false << "Filename contains illegal characters: ";
    }

    void typedNameIsChecked()
    {
        QFETCH(QString, dir);
        QFETCH(QString, typed);
        QFETCH(bool, enabled);
        QFETCH(QString, message);

        allowRename(dir + QStringLiteral("report.txt"));
        auto d = makeDialog(dir);
        QTRY_VERIFY(ok(*d)->isEnabled());
        // Going through another name first means the final state has to come from checking the
        // typed text. The keys also pass through rejected names: report-2.txt is "report-2." for
        // one key, with a final dot, and OK must come back after it.
        typeName(*d, QStringLiteral("x"));
        typeName(*d, typed);
        QCOMPARE(ok(*d)->isEnabled(), enabled);
        QCOMPARE(label(*d, "errorLabel")->text(), message);
    }

    void renameOnServer_data()
    {
        QTest::addColumn<QString>("remotePath");
        QTest::addColumn<QString>("signalled");

        // The signal carries the path with the synced server folder in front but without the
        // WebDAV prefix: /Team and docs/report-2.txt give /Team/docs/report-2.txt.
        QTest::newRow("server root") << "/"
                                     << "/docs/report-2.txt";
        QTest::newRow("server sub folder") << "/Team"
                                           << "/Team/docs/report-2.txt";
    }

    void renameOnServer()
    {
        QFETCH(QString, remotePath);
        QFETCH(QString, signalled);

        // init() has already set up a fixture for the server root. Assigning the new one destroys
        // it before setUp() runs, so the two fixtures' FolderMan objects do not exist at the same
        // time.
        _fx = std::make_unique<RenameFixture>();
        QVERIFY(_fx->setUp(remotePath));
        allowRename();
        const QString source = _fx->davPath(QStringLiteral("docs/report.txt"));
        _fx->server.route("MOVE", source, Reply::text(201));
        auto d = makeDialog();
        QTRY_VERIFY(ok(*d)->isEnabled());
        QSignalSpy renamed(d.get(), &CaseClashFilenameDialog::successfulRename);
        QSignalSpy accepted(d.get(), &QDialog::accepted);
        typeName(*d, QStringLiteral(" report-2.txt"));
        QTest::mouseClick(ok(*d), Qt::LeftButton);
        QTRY_COMPARE(accepted.size(), 1);
        QCOMPARE(renamed.size(), 1);
        QCOMPARE(renamed.first().first().toString(), signalled);
        const auto moves = _fx->server.requests("MOVE", source);
        QCOMPARE(moves.size(), 1);
        QCOMPARE(QUrl::fromEncoded(moves.first().header("destination")).path(),
            _fx->davPath(QStringLiteral("docs/report-2.txt")));
        // Overwrite F makes a WebDAV server refuse the move when the target exists, so a file that
        // took the name in the meantime is kept.
        QCOMPARE(moves.first().header("overwrite"), QByteArray("F"));
        // Both local files are left for the sync to settle.
        QVERIFY(QFile::exists(_fx->local(QStringLiteral("docs/Report.txt"))));
    }

    void failedRenameKeepsDialogOpen_data()
    {
        QTest::addColumn<bool>("nameTaken");
        QTest::addColumn<QString>("message");

        QTest::newRow("name taken") << true
                                    << "Cannot rename file because a file with the same name does already exist on the "
                                       "server. Please pick another name.";
        QTest::newRow("move fails") << false
                                    << "Could not rename file. Please make sure you are connected to the server.";
    }

    void failedRenameKeepsDialogOpen()
    {
        QFETCH(bool, nameTaken);
        QFETCH(QString, message);

        allowRename();
        // The MOVE route below is set in both rows. With the name taken the dialog must stop
        // before any MOVE, which the request count at the end proves: 0 there, 1 when the move
        // itself fails.
        if (nameTaken)
            allowRename(QStringLiteral("docs/taken.txt"));
        _fx->server.route("MOVE", _fx->davPath(QStringLiteral("docs/report.txt")), Reply::text(500));
        auto d = makeDialog();
        QTRY_VERIFY(ok(*d)->isEnabled());
        QSignalSpy renamed(d.get(), &CaseClashFilenameDialog::successfulRename);
        QSignalSpy finished(d.get(), &QDialog::finished);
        typeName(*d, QStringLiteral("taken.txt"));
        QTest::mouseClick(ok(*d), Qt::LeftButton);
        QTRY_COMPARE(label(*d, "errorLabel")->text(), message);
        QVERIFY(!ok(*d)->isEnabled());
        QVERIFY(edit(*d)->isEnabled());
        QCOMPARE(renamed.size(), 0);
        QCOMPARE(finished.size(), 0);
        QCOMPARE(_fx->server.requests("MOVE", _fx->davPath(QStringLiteral("docs/report.txt"))).size(),
            nameTaken ? 0 : 1);
    }

    void caseClashConflictFile_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QString>("found");

        QTest::newRow("sibling") << QStringList{"a/Readme.md", "a/other.md"} << "a/README.md"
                                 << "a/Readme.md";
        QTest::newRow("same case only") << QStringList{"a/README.md"} << "a/README.md"
                                        << "";
        QTest::newRow("nothing similar") << QStringList{"a/notes.md"} << "a/README.md"
                                         << "";
        // Writing a/Readme.md/inner makes Readme.md a directory, which does not count as a clash
        // with a file of that name.
        QTest::newRow("directory skipped for a file") << QStringList{"a/Readme.md/inner"} << "a/README.md"
                                                      << "";
        // The search also goes down into sub-folders of the asked file's folder: a/README.md finds
        // a/b/readme.md.
        QTest::newRow("below a sub-folder") << QStringList{"a/b/readme.md"} << "a/README.md"
                                            << "a/b/readme.md";
    }

    void caseClashConflictFile()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, asked);
        QFETCH(QString, found);

        for (const QString &file : std::as_const(files))
            _fx->env->writeFile(QStringLiteral("sync/") + file, "x");
        const QString result = CaseClashFilenameDialog::caseClashConflictFile(_fx->local(asked));
        // No clash gives an empty string. It needs its own case, because local() of an empty path
        // would be the sync folder itself.
        QCOMPARE(result, found.isEmpty() ? QString() : _fx->local(found));
    }

    void noClashingEntryShowsEmptyName()
    {
        allowRename();
        // Without docs/Report.txt no entry in the folder differs from report.txt by case alone, so
        // there is no name to show.
        const QString tagged = _fx->env->writeFile(QStringLiteral("sync/docs/tagged.txt"), "clashing");
        CaseClashFilenameDialog d(_fx->account, _fx->folder, _fx->local(QStringLiteral("docs/report.txt")), tagged);
        QCOMPARE(label(d, "localVersionFilename")->text(), QString());
    }
};

QTEST_MAIN(TestCaseClashFilenameDialog)
#include "tst_caseclashfilenamedialog.moc"
