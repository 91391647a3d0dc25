/*
 * Exercises the ignore-pattern table and the editor dialog around it, from reading and writing
 * pattern files to the buttons and what accepting or cancelling leaves behind. Table contents are
 * turned into lists of Row, so pattern files, fixed rows and the user's own lines can be compared
 * in order with one QCOMPARE. The table tests use a bare IgnoreListTableWidget, while the editor
 * tests open an IgnoreListEditor on the FolderMan built in init() and then look at the user's
 * exclude file or the schedule queue. A user file has to be written before the editor is
 * constructed, since the tests expect its lines in the table from then on.
 */
#include "settings/ignorelisteditor.h"

#include "accessibletree.h"
#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "excludedfiles.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "modalanswer.h"
#include "pinnedaccountstate.h"
#include "services/accountfactory.h"
#include "settings/ignorelisttablewidget.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenv.h"
#include "testfiles.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTableWidget>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;
using namespace std::chrono_literals;

namespace {

// One table line as the tests see it. All three fields take part in equality, so a wrong check
// state or a row that is wrongly editable fails a comparison just as a wrong pattern does.
struct Row {
    QString pattern;
    bool deletable;
    bool readOnly;
    bool operator==(const Row &other) const
    {
        return pattern == other.pattern && deletable == other.deletable && readOnly == other.readOnly;
    }
};

// QCOMPARE finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// Row. The flags print as numbers: Row{"*.o", true, false} gives "*.o|1|0".
char *toString(const Row &row)
{
    return QTest::toString(QStringLiteral("%1|%2|%3").arg(row.pattern).arg(row.deletable).arg(row.readOnly));
}

} // namespace

// Needed to carry Row through QVariant in the `readBack` test column. The macro specializes a Qt
// template, so it must stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Row)

class TestIgnoreListEditor : public QObject {
    Q_OBJECT

private:
    // Holds the directories that addFolder() creates, so it is made first in init() and released
    // last in cleanup().
    std::unique_ptr<TestEnv> _env;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    // addFolder() hands this out as a raw pointer, so it has to outlive the folders in
    // `_folderMan`.
    AccountStatePtr _state;

    static QTableWidget *table(QWidget *widget)
    {
        return widget->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
    }
    static QPushButton *button(QWidget *widget, const char *name)
    {
        return widget->findChild<QPushButton *>(QString::fromLatin1(name));
    }

    // Rebuilds the rows from the cells: column 0 gives the text and, by not being enabled, the
    // read-only flag; column 1 gives the deletable flag from its check state. Both cells must
    // exist in each row, as they are dereferenced directly.
    static QList<Row> rows(QWidget *widget)
    {
        QList<Row> result;
        QTableWidget *t = table(widget);
        for (int row = 0; row < t->rowCount(); ++row) {
            result.append({t->item(row, 0)->text(), t->item(row, 1)->checkState() == Qt::Checked,
                !(t->item(row, 0)->flags() & Qt::ItemIsEnabled)});
        }
        return result;
    }

    // Order matters, because lists of rows are compared position by position.
    // buttonsFollowTheRows() also uses these three as sample read-only rows.
    static QList<Row> builtIns()
    {
        return {{".tarrow_journal.db*", false, true}, {"._sync_*.db*", false, true}, {".sync_*.db*", false, true}};
    }

    /// The editor's fixed rows: the client's own files, then the default list that applies to every
    /// folder, all read-only.
    static QList<Row> editorBuiltIns()
    {
        IgnoreListTableWidget defaults;
        // Reading the resource through the table itself keeps the expected rows in step with its
        // contents. The `true` makes the rows read-only, as the editor shows them.
        defaults.readPatternFile(ExcludedFiles::systemExcludeFileResource(), true);
        return builtIns() + rows(&defaults);
    }

    QString userFile() const { return ConfigFile().excludeFile(ConfigFile::UserScope); }

    // Pairs a new local directory with a remote path of the same name: alias "f" gives local/f in
    // the test environment and "/f" on the server. Needs `_folderMan` and `_state` from init(),
    // and the tests leave the returned folder to the manager.
    Folder *addFolder(const QString &alias)
    {
        FolderDefinition definition;
        definition.alias = alias;
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("local/") + alias));
        definition.targetPath = QStringLiteral("/") + alias;
        return _folderMan->addFolder(_state.data(), definition);
    }

private slots:
    void init()
    {
        _env = std::make_unique<TestEnv>();
        QVERIFY(_env->isValid());
        // Made up front so that a test can start without a user file and still have a directory
        // for the editor to write it in.
        QVERIFY(QDir().mkpath(ConfigFile().configPath()));
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        // The long intervals and the disabled sync keep the schedule queue still. Tests compare it
        // with exactly one folder, which a periodic check or a starting sync could upset.
        _folderMan->scheduler().setRemotePollInterval(1h);
        _folderMan->scheduler().setPeriodicCheckInterval(1h);
        _folderMan->scheduler().setSyncEnabled(false);
        AccountPtr account = AccountFactory::create();
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        account->setCredentials(new HttpCredentials(QStringLiteral("u"), QStringLiteral("p")));
        account->setDavUser(QStringLiteral("u"));
        auto *state = new PinnedAccountState(account);
        state->setConnected();
        _state = AccountStatePtr(state);
    }

    void cleanup()
    {
        // The folders refer to `_state` and lie in `_env`, so the manager goes first and the
        // environment last.
        _folderMan.reset();
        _state.reset();
        _env.reset();
    }

    void readsPatternFile_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QList<Row>>("expected");
        // A null array means that no file is written at all. An empty but non-null one would
        // produce an empty file instead.
        QTest::newRow("missing file") << QByteArray() << QList<Row>();
        // Of the five lines two survive: the comment, the empty line and `\#*#` are dropped,
        // `*.tmp` stays unmarked, and `]*.meta` loses its bracket and becomes deletable.
        QTest::newRow("comments, empty lines and the \\#*# line") << QByteArray(
            "# comment\n\n*.tmp\n\\#*#\n]*.meta\n") << QList<Row>{{"*.tmp", false, false}, {"*.meta", true, false}};
        // Contrast to the row above: an escaped hash alone does not drop a line, and the backslash
        // stays part of the pattern.
        QTest::newRow("escaped hash is read whole")
            << QByteArray("\\#backup#\n") << QList<Row>{{"\\#backup#", false, false}};
        QTest::newRow("last line without line feed")
            << QByteArray("a\nlast") << QList<Row>{{"a", false, false}, {"last", false, false}};
        // The two escapes are the UTF-8 bytes of "é"; the second one ends at `*`, which is no hex
        // digit.
        QTest::newRow("utf-8") << QByteArray("caf\xc3\xa9*\n") << QList<Row>{{QStringLiteral("café*"), false, false}};
    }

    void readsPatternFile()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QList<Row>, expected);
        // Nothing creates this path, so it stands for the missing file unless the row brings
        // contents.
        QString path = _env->root() + QStringLiteral("/none.lst");
        if (!contents.isNull())
            path = _env->writeFile(QStringLiteral("list.lst"), contents);
        IgnoreListTableWidget widget;
        widget.readPatternFile(path, false);
        QCOMPARE(rows(&widget), expected);
    }

    void writeThenReadRoundTrip_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("deletable");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<Row>("readBack");
        QTest::newRow("plain") << QStringLiteral("*.o") << false << QByteArray("*.o\n") << Row{"*.o", false, false};
        QTest::newRow("marked") << QStringLiteral("*.o") << true << QByteArray("]*.o\n") << Row{"*.o", true, false};
        // A leading hash would make the line a comment, so it is written as `\#x#`. Reading keeps
        // the backslash, so the pattern does not come back as it was typed.
        QTest::newRow("hash unmarked") << QStringLiteral("#x#") << false << QByteArray("\\#x#\n")
                                       << Row{"\\#x#", false, false};
        // With the mark in front the hash is no longer the first character, needs no escape and
        // comes back unchanged.
        QTest::newRow("hash marked") << QStringLiteral("#x#") << true << QByteArray("]#x#\n")
                                     << Row{"#x#", true, false};
        // The pattern's own bracket is written as it stands and then read as the deletion mark, so
        // "]odd" comes back as a deletable "odd".
        QTest::newRow("bracket unmarked")
            << QStringLiteral("]odd") << false << QByteArray("]odd\n") << Row{"odd", true, false};
    }

    void writeThenReadRoundTrip()
    {
        QFETCH(QString, pattern);
        QFETCH(bool, deletable);
        QFETCH(QByteArray, written);
        QFETCH(Row, readBack);
        const QString path = _env->root() + QStringLiteral("/out.lst");
        IgnoreListTableWidget widget;
        // This row must leave no trace in the file: `written` holds just the line of the second
        // row.
        widget.appendPatternRow(QStringLiteral("read-only"), false, true);
        widget.appendPatternRow(pattern, deletable, false);
        widget.slotWriteIgnoreFile(path);
        QCOMPARE(readFile(path, "<missing>"), written);

        // A fresh table makes sure the rows come from the file and not from what the first widget
        // still holds.
        IgnoreListTableWidget again;
        again.readPatternFile(path, false);
        QCOMPARE(rows(&again), QList<Row>{readBack});
    }

    // One table passes through filling, removing, adding and clearing. The steps build on each
    // other, so the row indexes and counts below depend on their order.
    void buttonsFollowTheRows()
    {
        IgnoreListTableWidget widget;
        widget.show();
        QVERIFY(!button(&widget, "removePushButton")->isEnabled());
        for (const Row &row : builtIns())
            widget.appendPatternRow(row.pattern, row.deletable, row.readOnly);
        // Lands at index 3, behind the three built-in rows at 0 to 2.
        widget.appendPatternRow(QStringLiteral("mine"), false, false);
        QTableWidget *t = table(&widget);

        // A read-only row cannot be removed on its own.
        t->setCurrentCell(1, 0);
        QVERIFY(!button(&widget, "removePushButton")->isEnabled());
        t->setCurrentCell(3, 0);
        QVERIFY(button(&widget, "removePushButton")->isEnabled());
        QTest::mouseClick(button(&widget, "removePushButton"), Qt::LeftButton);
        QCOMPARE(rows(&widget), builtIns());
        // Three read-only rows are left, and they alone do not enable this button.
        QVERIFY(!button(&widget, "removeAllPushButton")->isEnabled());

        // Adding through the input dialog; an empty text adds nothing.
        answerNextModal([](QWidget *dialog) {
            auto *input = qobject_cast<QInputDialog *>(dialog);
            QVERIFY(input);
            QCOMPARE(input->windowTitle(), QStringLiteral("Add Ignore Pattern"));
            QCOMPARE(input->labelText(), QStringLiteral("Add a new ignore pattern:"));
            input->setTextValue(QStringLiteral("*.added"));
            input->accept();
        });
        // The dialog opens and closes within this click, so its answer has to be queued
        // beforehand.
        QTest::mouseClick(button(&widget, "addPushButton"), Qt::LeftButton);
        answerNextModal([](QWidget *dialog) { qobject_cast<QInputDialog *>(dialog)->accept(); });
        QTest::mouseClick(button(&widget, "addPushButton"), Qt::LeftButton);
        // Three built-in rows plus "*.added"; the second, empty answer left the count alone.
        QCOMPARE(rows(&widget).size(), 4);
        // The extra parentheses keep the macro from splitting its argument at the commas inside
        // the braces.
        QCOMPARE(rows(&widget).last(), (Row{"*.added", false, false}));
        QVERIFY(button(&widget, "removeAllPushButton")->isEnabled());

        // Remove all clears the read-only rows too.
        QTest::mouseClick(button(&widget, "removeAllPushButton"), Qt::LeftButton);
        QCOMPARE(t->rowCount(), 0);
    }

    void editorShowsBuiltInsAndUserFile()
    {
        // writeFile() is given paths relative to the environment's root, so the absolute user path
        // is converted first.
        _env->writeFile(QDir(_env->root()).relativeFilePath(userFile()), "*.bak\n]*.thumb\n");
        IgnoreListEditor editor(_folderMan.get());
        QCOMPARE(editor.objectName(), QStringLiteral("Kiv__IgnoreListEditor"));
        QCOMPARE(editor.windowTitle(), QStringLiteral("Ignored Files Editor"));
        QList<Row> expected = editorBuiltIns();
        // What really applies is shown, not only the client's own files.
        QVERIFY(expected.contains(Row{"desktop.ini", true, true}));
        QVERIFY(expected.contains(Row{".DS_Store", true, true}));
        // The user's rows follow the fixed ones in file order, and unlike them are not read-only.
        expected += QList<Row>{{"*.bak", false, false}, {"*.thumb", true, false}};
        QCOMPARE(rows(editor.ignoreTableWidget()), expected);
        // None of the fixed rows is written to the user's file.
        editor.accept();
        QCOMPARE(readFile(userFile(), "<missing>"), QByteArray("*.bak\n]*.thumb\n"));
    }

    // The editor as a screen reader walks it: every cell named, the "Allow Deletion" check boxes by their
    // column, on the fixed rows and the user's own.
    void editorTreeIsNamed()
    {
        // The two lines give the user's part one unticked and one ticked check box.
        _env->writeFile(QDir(_env->root()).relativeFilePath(userFile()), "*.bak\n]*.thumb\n");
        IgnoreListEditor editor(_folderMan.get());
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        // On failure the message prints the accessible tree, which shows what the cells are called
        // instead.
        QVERIFY2(findAccessible(&editor, QAccessible::Cell, QStringLiteral("Allow Deletion")),
            qPrintable(describeAccessible(&editor)));
        KIV_VERIFY_ACCESSIBLE(&editor);
    }

    void okWritesUserFileAndTellsFolders()
    {
        Folder *folder = addFolder(QStringLiteral("f"));
        SyncJournalFileRecord record;
        record._path = "dir";
        record._type = ItemTypeDirectory;
        // A known etag, so that the end of the test can tell whether accepting the editor touched
        // the journal.
        record._etag = "etag-1";
        record._fileId = "1";
        QVERIFY(folder->journal()->setFileRecord(record));

        IgnoreListEditor editor(_folderMan.get());
        // The box means the opposite of the stored flag: ticked is "sync hidden files", so
        // unticking it must turn ignoreHiddenFiles() on.
        QVERIFY(editor.findChild<QCheckBox *>(QStringLiteral("syncHiddenFilesCheckBox"))->isChecked());
        editor.ignoreTableWidget()->appendPatternRow(QStringLiteral("*.new"), false, false);
        editor.findChild<QCheckBox *>(QStringLiteral("syncHiddenFilesCheckBox"))->setChecked(false);
        editor.show();
        // Checked right before the click, so the folder found in the queue afterwards was put
        // there by OK and not by addFolder().
        QVERIFY(_folderMan->scheduler().scheduleQueue().isEmpty());
        QTest::mouseClick(editor.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))
                              ->button(QDialogButtonBox::Ok),
            Qt::LeftButton);

        QCOMPARE(readFile(userFile(), "<missing>"), QByteArray("*.new\n"));
        QVERIFY(_folderMan->ignoreHiddenFiles());
        QVERIFY(folder->ignoreHiddenFiles());
        // Patterns and the hidden files option both changed, yet the folder is queued once.
        QCOMPARE(_folderMan->scheduler().scheduleQueue(), QList<Folder *>{folder});
        SyncJournalFileRecord after;
        QVERIFY(folder->journal()->getFileRecord(QStringLiteral("dir"), &after));
        QVERIFY(after._etag != "etag-1");
    }

    void cancelWritesNothing()
    {
        const QString original = QStringLiteral("keep\n");
        _env->writeFile(QDir(_env->root()).relativeFilePath(userFile()), original.toUtf8());
        IgnoreListEditor editor(_folderMan.get());
        editor.show();
        // Clears the table including the fixed rows, so any write on Cancel would show up as a
        // changed file.
        QTest::mouseClick(button(editor.ignoreTableWidget(), "removeAllPushButton"), Qt::LeftButton);
        QTest::mouseClick(editor.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))
                              ->button(QDialogButtonBox::Cancel),
            Qt::LeftButton);
        QCOMPARE(readFile(userFile(), "<missing>"), original.toUtf8());
    }

    void emptyUserFileWritesEmptyFile()
    {
        // With no user rows at all, accepting must still leave zero bytes, not the fixed rows the
        // table shows.
        _env->writeFile(QDir(_env->root()).relativeFilePath(userFile()), QByteArray());
        IgnoreListEditor editor(_folderMan.get());
        QCOMPARE(rows(editor.ignoreTableWidget()), editorBuiltIns());
        editor.accept();
        QCOMPARE(readFile(userFile(), "<missing>"), QByteArray());
    }

    void unwritableFileWarnsAndStillSchedules()
    {
        Folder *folder = addFolder(QStringLiteral("f"));
        // A directory where the file should be cannot be opened for writing.
        QVERIFY(QDir().mkpath(userFile()));
        IgnoreListEditor editor(_folderMan.get());
        QVERIFY(_folderMan->scheduler().scheduleQueue().isEmpty());
        QString title;
        QString text;
        // The captured locals are filled while accept() runs. The handler must press OK, as the
        // message box blocks accept() until it is closed.
        answerNextModal([&](QWidget *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            box->button(QMessageBox::Ok)->click();
        });
        editor.accept();
        QCOMPARE(title, QStringLiteral("Could not open file"));
        QCOMPARE(text, QStringLiteral("Cannot write changes to \"%1\".").arg(userFile()));
        // The folder is queued even though the patterns could not be saved.
        QCOMPARE(_folderMan->scheduler().scheduleQueue(), QList<Folder *>{folder});
    }

    void restoreDefaultsLoadsSystemList()
    {
        // The system list sits beside the program; create one for this test when none is there.
        const QString systemFile = ConfigFile().excludeFile(ConfigFile::SystemScope);
        // Remembered before anything is created, so that the guard below deletes the list only if
        // this test made it.
        const bool ownFile = !QFileInfo::exists(systemFile);
        if (ownFile) {
            // The inner scope closes the file, and so flushes it, before the reference table reads
            // it.
            QFile file(systemFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("*.restore-defaults-check\n]*.restore-defaults-meta\n");
        }
        // A guard rather than a last statement, because a failing QVERIFY or QCOMPARE returns from
        // the function early.
        auto removeOwnFile = qScopeGuard([&] {
            if (ownFile)
                QFile::remove(systemFile);
        });
        IgnoreListTableWidget reference;
        reference.readPatternFile(systemFile, false);
        const QList<Row> systemRows = rows(&reference);
        // An empty list would let the comparisons below pass without showing that anything was
        // loaded.
        QVERIFY(!systemRows.isEmpty());

        _env->writeFile(QDir(_env->root()).relativeFilePath(userFile()), "mine\n");
        IgnoreListEditor editor(_folderMan.get());
        editor.show();
        auto *box = editor.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        QTest::mouseClick(box->button(QDialogButtonBox::RestoreDefaults), Qt::LeftButton);
        // The row "mine" is gone from the table, but the file keeps it until OK is pressed.
        QCOMPARE(rows(editor.ignoreTableWidget()), editorBuiltIns() + systemRows);
        QCOMPARE(readFile(userFile(), "<missing>"), QByteArray("mine\n"));

        QTest::mouseClick(box->button(QDialogButtonBox::Ok), Qt::LeftButton);
        IgnoreListTableWidget written;
        written.readPatternFile(userFile(), false);
        // Read back without the fixed rows, which shows that OK saved the restored patterns alone.
        QCOMPARE(rows(&written), systemRows);
    }
};

// Supplies main() with an application object and runs the private slots. The generated .moc has to
// be included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestIgnoreListEditor)
#include "tst_ignorelisteditor.moc"
