/*
 * Drives InvalidFilenameDialog through its widgets against a local folder and a test server, then
 * checks the labels, the recorded requests and the files. A file known to be on the server has its
 * permissions looked up by PROPFIND before its name can be edited, while a local one is editable
 * at once. After OK the dialog looks up the new name and the current one, then renames on disk or
 * sends a MOVE. Replies arrive through the event loop, so tests wait with QTRY macros before
 * checking that something did not happen.
 */
#include "dialogs/invalidfilenamedialog.h"

#include "accessibletree.h"
#include "network/simplenetworkjob.h"
#include "renamefixture.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

using FileOrigin = InvalidFilenameDialog::FileOrigin;
using RejectedBy = InvalidFilenameDialog::RejectedBy;

namespace {

// Shown while the permission look-up is running. renamePermission waits for the label to change
// from exactly this text, so it must match the dialog's wording.
const QString checking = QStringLiteral("Checking rename permissions …");

} // namespace

class TestInvalidFilenameDialog : public QObject {
    Q_OBJECT

private:
    // Owns the account, folder and server that the dialogs use. Dialogs are local to a test
    // function and so are gone before cleanup() resets this.
    std::unique_ptr<RenameFixture> _fx;

    // Found by object name, so this and the helpers below depend on the names given to the widgets
    // in the dialog. An unknown name makes findChild return null.
    static QPushButton *ok(InvalidFilenameDialog &d)
    {
        return d.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);
    }
    static QLabel *label(InvalidFilenameDialog &d, const char *name)
    {
        return d.findChild<QLabel *>(QString::fromLatin1(name));
    }
    static QLineEdit *edit(InvalidFilenameDialog &d)
    {
        return d.findChild<QLineEdit *>(QStringLiteral("filenameLineEdit"));
    }

    // Takes a path relative to the sync folder and passes on the full local path. The file need
    // not exist on disk, and several tests leave it out. The dialog is not shown here.
    std::unique_ptr<InvalidFilenameDialog> makeDialog(const QString &relative, FileOrigin origin,
        RejectedBy rejectedBy = RejectedBy::ThisSystem)
    {
        return std::make_unique<InvalidFilenameDialog>(_fx->account, _fx->folder, _fx->local(relative), origin,
            rejectedBy);
    }

    /// A dialog whose rename is allowed at once (no server round trip).
    std::unique_ptr<InvalidFilenameDialog> editableDialog(const QString &relative)
    {
        auto dialog = makeDialog(relative, FileOrigin::LocalOnly);
        dialog->show();
        return dialog;
    }

    // Sends real key events, because QLineEdit::setText would not emit textEdited. Backspace
    // removes the whole selection, then the name arrives one character at a time, so the dialog
    // sees each partial name and the checks afterwards apply to the last one.
    void typeName(InvalidFilenameDialog &d, const QString &name)
    {
        edit(d)->selectAll();
        QTest::keyClick(edit(d), Qt::Key_Backspace);
        QTest::keyClicks(edit(d), name);
    }

private slots:
    // Uses the server's root as the remote folder. fileOnServerIsMoved sets up its own fixture for
    // other remote paths.
    void init()
    {
        _fx = std::make_unique<RenameFixture>();
        QVERIFY(_fx->setUp(QStringLiteral("/")));
    }

    void cleanup() { _fx.reset(); }

    // The edit field holds just the last part of the path, while the description shows the path
    // relative to the folder.
    void localOnlyIsEditableAtOnce()
    {
        _fx->env->writeFile(QStringLiteral("sync/docs/a:b.txt"), "x");
        auto d = makeDialog(QStringLiteral("docs/a:b.txt"), FileOrigin::LocalOnly);
        QCOMPARE(d->windowTitle(), QStringLiteral("Invalid filename"));
        QVERIFY(ok(*d)->isEnabled());
        QCOMPARE(ok(*d)->text(), QStringLiteral("Rename file"));
        QVERIFY(edit(*d)->isEnabled());
        QCOMPARE(edit(*d)->text(), QStringLiteral("a:b.txt"));
        // The whole name is selected, so typing replaces it straight away.
        QCOMPARE(edit(*d)->selectedText(), QStringLiteral("a:b.txt"));
        QCOMPARE(label(*d, "errorLabel")->text(), QString());
        QCOMPARE(label(*d, "descriptionLabel")->text(),
            QStringLiteral("The file \"docs/a:b.txt\" could not be synced because the name contains characters which "
                           "are not allowed on this system."));
        QCOMPARE(label(*d, "explanationLabel")->text(),
            QStringLiteral("The following characters are not allowed on the system: \\ / : ? * \"  < > | "
                           "leading/trailing spaces"));
        // A request the account sends now marks the end: a check the dialog started would come first.
        QSignalSpy probed(_fx->account->sendRequest("GET", _fx->server.url(QStringLiteral("/probe"))),
            &SimpleNetworkJob::finishedSignal);
        QVERIFY(probed.wait());
        // The file lies in "docs", so a look-up of it would have this part in its path.
        for (const auto &request : _fx->server.requests())
            QVERIFY2(!request.path.contains(QLatin1String("/docs/")), qPrintable(request.path));
    }

    // The dialog as a screen reader walks it: the new-name field is named by the request above it.
    void dialogTreeIsNamed()
    {
        _fx->env->writeFile(QStringLiteral("sync/docs/a:b.txt"), "x");
        auto d = editableDialog(QStringLiteral("docs/a:b.txt"));
        // The window must be on screen before its accessible tree is walked.
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        // On failure the whole tree is printed, which shows the name the field has instead.
        QVERIFY2(findAccessible(d.get(), QAccessible::EditableText,
                     QStringLiteral("Please enter a new name for the file:")),
            qPrintable(describeAccessible(d.get())));
        KIV_VERIFY_ACCESSIBLE(d.get());
    }

    void folderPathRepeatedBelowTheFolder()
    {
        // Only the leading folder path is taken off: a sub-folder may repeat the folder's own path.
        const QString nested = _fx->folder->canonicalLocalPath().mid(1) + QStringLiteral("a:b.txt");
        auto d = makeDialog(nested, FileOrigin::LocalOnly);
        // Cutting off the leading slash turns the folder's path into a relative one: a folder at
        // "/t/sync/" gives "t/sync/a:b.txt". The quotes on both sides matter, since a path
        // shortened too far would not match them.
        QVERIFY(label(*d, "descriptionLabel")->text().contains(QStringLiteral("\"") + nested + QStringLiteral("\"")));
    }

    // Renaming needs both N and V in the permissions. A missing property and a file unknown to the
    // server both count as allowed, while a failed look-up blocks editing and reports its status.
    void renamePermission_data()
    {
        QTest::addColumn<int>("status"); // of the server's answer; 0: none
        QTest::addColumn<QByteArray>("permissions"); // the file's listed ones
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("message");

        const QString refused = QStringLiteral(
            "You don't have the permission to rename this file. Please ask the author of the file to rename it.");
        QTest::newRow("rename and move allowed") << 207 << QByteArray("RGDNVW") << true << QString();
        QTest::newRow("no permissions property") << 207 << QByteArray() << true << QString();
        // "RGDVW" lacks N and the next row lacks V, so each letter is shown to be required by
        // itself.
        QTest::newRow("rename missing") << 207 << QByteArray("RGDVW") << false << refused;
        QTest::newRow("move missing") << 207 << QByteArray("RGDNW") << false << refused;
        QTest::newRow("not on the server") << 404 << QByteArray() << true << QString();
        QTest::newRow("server error") << 500 << QByteArray() << false
                                      << QStringLiteral("Failed to fetch permissions with error 500");
        // Without an HTTP answer there is no status, and the message reports 0.
        QTest::newRow("no answer") << 0 << QByteArray() << false
                                   << QStringLiteral("Failed to fetch permissions with error 0");
    }

    void renamePermission()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, permissions);
        QFETCH(bool, enabled);
        QFETCH(QString, message);

        // A 207 comes from listing the file with the given permissions. Other statuses get a fixed
        // route, with 0 standing for a dropped connection. For 404 nothing is set up, so the file
        // is simply not on the server.
        if (status == 207)
            _fx->addServerFile(QStringLiteral("bad.txt"), permissions);
        else if (status != 404)
            _fx->server.route("PROPFIND", _fx->davPath(QStringLiteral("bad.txt")),
                status ? Reply::text(status) : Reply::drop());
        auto d = makeDialog(QStringLiteral("bad.txt"), FileOrigin::OnServer);
        // The event loop has not run since the dialog was made, so the answer cannot have been
        // handled yet and the waiting state can be checked without a race.
        QVERIFY(!ok(*d)->isEnabled());
        QVERIFY(!edit(*d)->isEnabled());
        QCOMPARE(label(*d, "errorLabel")->text(), checking);

        // A dropped connection is retried once by the network layer.
        QTRY_VERIFY(!_fx->server.requests("PROPFIND", _fx->davPath(QStringLiteral("bad.txt"))).isEmpty());
        // The widgets are disabled both while waiting and after a refusal, so the changed text is
        // the sign that the answer has arrived. The states are compared after that.
        QTRY_VERIFY(label(*d, "errorLabel")->text() != checking);
        QCOMPARE(label(*d, "errorLabel")->text(), message);
        QCOMPARE(ok(*d)->isEnabled(), enabled);
        QCOMPARE(edit(*d)->isEnabled(), enabled);
        // The look-up must ask for these properties by name, or the dialog could not judge from
        // the reply.
        const QByteArray body = _fx->server.requests("PROPFIND", _fx->davPath(QStringLiteral("bad.txt"))).first().body;
        QVERIFY(body.contains("permissions"));
        QVERIFY(body.contains("is-mount-root"));
    }

    void currentNameWithSpacesIsPointedOut_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");

        QTest::newRow("trailing") << "report.txt "
                                  << "Filename contains trailing spaces.";
        QTest::newRow("leading") << " report.txt"
                                 << "Filename contains leading spaces.";
        QTest::newRow("both") << " report.txt "
                              << "Filename contains leading and trailing spaces.";
    }

    // The 404 permits the rename. The error label is then not empty but points out the spaces,
    // which are hard to see in the edit field.
    void currentNameWithSpacesIsPointedOut()
    {
        QFETCH(QString, name);
        QFETCH(QString, message);

        _fx->server.route("PROPFIND", _fx->davPath(name), Reply::text(404));
        auto d = makeDialog(name, FileOrigin::OnServer);
        QTRY_VERIFY(ok(*d)->isEnabled());
        QCOMPARE(label(*d, "errorLabel")->text(), message);
    }

    // Each list the server announces gives one line and a missing list gives none, not an empty
    // heading. The lines keep the dialog's own order: QVariantMap sorts its keys, which would put
    // basenames before characters.
    void serverExplanation_data()
    {
        QTest::addColumn<QVariantMap>("files");
        QTest::addColumn<QString>("explanation");

        QTest::newRow("no lists") << QVariantMap() << QString();
        QTest::newRow("all lists") << QVariantMap{{QStringLiteral("forbidden_filename_characters"),
                                                      QStringList{"<", ">"}},
            {QStringLiteral("forbidden_filename_basenames"), QStringList{"con", "prn"}},
            {QStringLiteral("forbidden_filenames"), QStringList{".htaccess"}},
            {QStringLiteral("forbidden_filename_extensions"), QStringList{".part", ".filepart"}}}
                                   << "The following characters are not allowed: < >\n"
                                      "The following basenames are not allowed: con prn\n"
                                      "The following filenames are not allowed: .htaccess\n"
                                      "The following file extensions are not allowed: .part .filepart";
        QTest::newRow("only extensions") << QVariantMap{{QStringLiteral("forbidden_filename_extensions"),
            QStringList{".part"}}} << "The following file extensions are not allowed: .part";
    }

    void serverExplanation()
    {
        QFETCH(QVariantMap, files);
        QFETCH(QString, explanation);

        // Set before the dialog is created, because the labels are checked right after
        // construction.
        _fx->account->setCapabilities({{QStringLiteral("files"), files}});
        // Where the file is and who rejected its name are separate settings. A local file avoids
        // the permission look-up here.
        auto d = makeDialog(QStringLiteral("sub/x.part"), FileOrigin::LocalOnly, RejectedBy::Server);
        QCOMPARE(label(*d, "descriptionLabel")->text(),
            QStringLiteral("The file \"sub/x.part\" could not be synced because the name contains characters which are "
                           "not allowed on the server."));
        QCOMPARE(label(*d, "explanationLabel")->text(), explanation);
    }

    // Spaces at the ends bring a message but do not block OK, since they are trimmed on renaming.
    // Illegal characters do block it.
    void typedNameIsChecked_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("message");

        QTest::newRow("valid") << "good.txt" << true << QString();
        QTest::newRow("current name") << "bad?.txt" << false << "Filename contains illegal characters: ?";
        // Each illegal character is listed once, in order of first appearance: "a?b*c?.txt" gives
        // "? *".
        QTest::newRow("repeated characters") << "a?b*c?.txt" << false << "Filename contains illegal characters: ? *";
        // A final dot is refused although no single character is illegal, so the list after the
        // colon is empty.
        QTest::newRow("final dot") << "name." << false << "Filename contains illegal characters: ";
        QTest::newRow("slash") << "../x" << false << "Filename contains illegal characters: /";
        QTest::newRow("leading space") << " good.txt" << true << "Filename contains leading spaces.";
        // The message about spaces takes precedence, yet the illegal character still disables OK.
        QTest::newRow("trailing space and illegal") << "a|b " << false << "Filename contains trailing spaces.";
        // Nothing would be left after trimming, so this name is refused, unlike the others with
        // spaces.
        QTest::newRow("only spaces") << "   " << false << "Filename contains leading and trailing spaces.";
    }

    void typedNameIsChecked()
    {
        QFETCH(QString, typed);
        QFETCH(bool, enabled);
        QFETCH(QString, message);

        auto d = editableDialog(QStringLiteral("bad?.txt"));
        typeName(*d, typed);
        // Makes sure that all keys reached the field before the result is judged.
        QCOMPARE(edit(*d)->text(), typed);
        QCOMPARE(ok(*d)->isEnabled(), enabled);
        QCOMPARE(label(*d, "errorLabel")->text(), message);
    }

    // The look-up after OK finds the new name on the server. The dialog must stay open, rename
    // nothing and keep OK disabled until another name is typed.
    void nameTakenOnServer()
    {
        _fx->addServerFile(QStringLiteral("good.txt"), {});
        _fx->env->writeFile(QStringLiteral("sync/bad?.txt"), "x");
        auto d = editableDialog(QStringLiteral("bad?.txt"));
        QSignalSpy finished(d.get(), &QDialog::finished);
        typeName(*d, QStringLiteral("good.txt"));
        QTest::mouseClick(ok(*d), Qt::LeftButton);
        QTRY_COMPARE(label(*d, "errorLabel")->text(),
            QStringLiteral("Cannot rename file because a file with the same name does already exist on the server. "
                           "Please pick another name."));
        QVERIFY(!ok(*d)->isEnabled());
        // Checked after the error text has appeared, when the dialog has already dealt with the
        // answer.
        QCOMPARE(finished.size(), 0);
        QVERIFY(QFile::exists(_fx->local(QStringLiteral("bad?.txt"))));
        QVERIFY(_fx->server.requests("MOVE", _fx->davPath(QStringLiteral("bad?.txt"))).isEmpty());
        typeName(*d, QStringLiteral("other.txt"));
        QVERIFY(ok(*d)->isEnabled());
    }

    // Neither name is on the server, so the rename happens on disk alone and no MOVE is sent.
    void fileOnlyLocalIsRenamedLocally()
    {
        _fx->env->writeFile(QStringLiteral("sync/docs/bad?.txt"), "contents");
        auto d = editableDialog(QStringLiteral("docs/bad?.txt"));
        QSignalSpy accepted(d.get(), &QDialog::accepted);
        typeName(*d, QStringLiteral("  good.txt "));
        QTest::mouseClick(ok(*d), Qt::LeftButton);
        QTRY_COMPARE(accepted.size(), 1);
        QVERIFY(!QFile::exists(_fx->local(QStringLiteral("docs/bad?.txt"))));
        QFile renamed(_fx->local(QStringLiteral("docs/good.txt")));
        QVERIFY(renamed.open(QIODevice::ReadOnly));
        QCOMPARE(renamed.readAll(), QByteArray("contents"));
        // One look-up for the trimmed name shows that the spaces are removed before the server is
        // asked. The current name is looked up as well, even for a file opened as local.
        QCOMPARE(_fx->server.requests("PROPFIND", _fx->davPath(QStringLiteral("docs/good.txt"))).size(), 1);
        QCOMPARE(_fx->server.requests("PROPFIND", _fx->davPath(QStringLiteral("docs/bad?.txt"))).size(), 1);
        QVERIFY(_fx->server.requests("MOVE", _fx->davPath(QStringLiteral("docs/bad?.txt"))).isEmpty());
    }

    // The new name is free on the server but taken on disk, so the clash appears at the local
    // rename. Both files must survive with the dialog still open.
    void localRenameNeverReplaces()
    {
        _fx->env->writeFile(QStringLiteral("sync/bad?.txt"), "mine");
        _fx->env->writeFile(QStringLiteral("sync/good.txt"), "other");
        auto d = editableDialog(QStringLiteral("bad?.txt"));
        QSignalSpy finished(d.get(), &QDialog::finished);
        typeName(*d, QStringLiteral("good.txt"));
        QTest::mouseClick(ok(*d), Qt::LeftButton);
        // The rest of the message gives the reason for the failure and is not compared.
        QTRY_VERIFY(label(*d, "errorLabel")->text().startsWith(QStringLiteral("Could not rename local file. ")));
        QCOMPARE(finished.size(), 0);
        QFile other(_fx->local(QStringLiteral("good.txt")));
        QVERIFY(other.open(QIODevice::ReadOnly));
        QCOMPARE(other.readAll(), QByteArray("other"));
        QVERIFY(QFile::exists(_fx->local(QStringLiteral("bad?.txt"))));
    }

    // A 404 means that a name is free, but a 503 leaves the question open, so either failed
    // look-up must stop the rename. In the second row the new name is free and the current one
    // fails.
    void lookupFailureRenamesNothing_data()
    {
        QTest::addColumn<bool>("newNameLookupFails");

        QTest::newRow("new name look-up fails") << true;
        QTest::newRow("current name look-up fails") << false;
    }

    void lookupFailureRenamesNothing()
    {
        QFETCH(bool, newNameLookupFails);

        _fx->env->writeFile(QStringLiteral("sync/bad?.txt"), "mine");
        _fx->server.route("PROPFIND",
            _fx->davPath(newNameLookupFails ? QStringLiteral("good.txt") : QStringLiteral("bad?.txt")),
            Reply::text(503));
        auto d = editableDialog(QStringLiteral("bad?.txt"));
        QSignalSpy finished(d.get(), &QDialog::finished);
        typeName(*d, QStringLiteral("good.txt"));
        QTest::mouseClick(ok(*d), Qt::LeftButton);
        QTRY_COMPARE(label(*d, "errorLabel")->text(),
            QStringLiteral("Could not rename file. Please make sure you are connected to the server."));
        QCOMPARE(finished.size(), 0);
        QVERIFY(QFile::exists(_fx->local(QStringLiteral("bad?.txt"))));
        QVERIFY(!QFile::exists(_fx->local(QStringLiteral("good.txt"))));
        QVERIFY(_fx->server.requests("MOVE", _fx->davPath(QStringLiteral("bad?.txt"))).isEmpty());
    }

    // A sub folder checks that the folder's remote path becomes part of both the source and the
    // destination.
    void fileOnServerIsMoved_data()
    {
        QTest::addColumn<QString>("remotePath");
        QTest::addColumn<int>("moveStatus");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("root folder") << "/" << 201 << true;
        QTest::newRow("sub folder") << "/Shared/Team" << 201 << true;
        // 412 is the WebDAV answer when the destination exists and overwriting was not allowed.
        QTest::newRow("move refused") << "/" << 412 << false;
    }

    void fileOnServerIsMoved()
    {
        QFETCH(QString, remotePath);
        QFETCH(int, moveStatus);
        QFETCH(bool, accepted);

        // Replaces the fixture from init(), because the remote path is given in setUp().
        _fx = std::make_unique<RenameFixture>();
        QVERIFY(_fx->setUp(remotePath));
        const QString source = _fx->davPath(QStringLiteral("docs/bad?.txt"));
        // For the root folder nothing is inserted, as adding "/" would double the slash before
        // "docs". For "/Shared/Team" the path goes on with "/Shared/Team/docs/".
        QVERIFY(source.startsWith(QStringLiteral("/remote.php/dav/files/alice")
            + (remotePath == QLatin1String("/") ? QString() : remotePath) + QStringLiteral("/docs/")));
        _fx->addServerFile(QStringLiteral("docs/bad?.txt"), "RGDNVW");
        _fx->server.route("MOVE", source, Reply::text(moveStatus));

        auto d = makeDialog(QStringLiteral("docs/bad?.txt"), FileOrigin::OnServer);
        d->show();
        // The permission answer has to arrive first, because the field takes no input until then.
        QTRY_VERIFY(ok(*d)->isEnabled());
        QSignalSpy finished(d.get(), &QDialog::finished);
        typeName(*d, QStringLiteral("good.txt"));
        QTest::mouseClick(ok(*d), Qt::LeftButton);
        QTRY_COMPARE(_fx->server.requests("MOVE", source).size(), 1);
        const RecordedRequest move = _fx->server.requests("MOVE", source).first();
        // The header holds a percent-encoded absolute URL. It is decoded to compare the path, and
        // the port shows that it points to the same server.
        const QUrl destination = QUrl::fromEncoded(move.header("destination"));
        QCOMPARE(destination.path(), _fx->davPath(QStringLiteral("docs/good.txt")));
        QCOMPARE(destination.port(), int(_fx->server.port()));
        // "F" tells the server not to replace an existing file, which covers a name taken after
        // the look-up had found it free.
        QCOMPARE(move.header("overwrite"), QByteArray("F"));
        if (accepted) {
            QTRY_COMPARE(finished.size(), 1);
            QCOMPARE(d->result(), int(QDialog::Accepted));
        } else {
            // A refused move shows the same text as a failed look-up and leaves the dialog open
            // for another try.
            QTRY_COMPARE(label(*d, "errorLabel")->text(),
                QStringLiteral("Could not rename file. Please make sure you are connected to the server."));
            QCOMPARE(finished.size(), 0);
        }
    }

    void useInvalidNameEmitsThePath()
    {
        auto d = editableDialog(QStringLiteral("bad?.txt"));
        QSignalSpy spy(d.get(), &InvalidFilenameDialog::acceptedInvalidName);
        // Called by name through the meta-object, which fails if the method is not a slot or
        // invokable. The call is direct within one thread, so the signal can be counted at once.
        QVERIFY(QMetaObject::invokeMethod(d.get(), "useInvalidName"));
        QCOMPARE(spy.size(), 1);
        // The signal carries the full local path, not the one relative to the folder.
        QCOMPARE(spy.first().first().toString(), _fx->local(QStringLiteral("bad?.txt")));
    }
};

QTEST_MAIN(TestInvalidFilenameDialog)
#include "tst_invalidfilenamedialog.moc"
