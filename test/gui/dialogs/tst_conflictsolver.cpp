/*
 * Runs each ConflictSolver solution on real files and checks three results together: the return
 * value, the message boxes shown and the files left on disk. A test writes a base file with the
 * content "server" and a copy with the content "local", gives the solver their paths, sets up a
 * ModalRecorder with the planned answers and then calls executeSolution. The recorder has to exist
 * before that call, since a box may open inside it. The two contents show afterwards which version
 * ended up under which name.
 */
#include "dialogs/conflictsolver.h"

#include "modalrecorder.h"
#include "testenv.h"
#include "testfiles.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

using namespace Kiv;
using Kiv::Test::ModalRecorder;
using Kiv::Test::readFile;

namespace {

// The mark in parentheses sits before the extension. Keeping both versions is expected to drop it:
// this name becomes "notes_1.txt".
const QString conflictName = QStringLiteral("notes (conflicted copy 2024-01-02 030405).txt");

} // namespace

// Qt Test runs the private slots as tests, apart from init, cleanup and the "_data" slots that
// supply rows. The helpers stay in the plain private section so that they are not run as tests.
class TestConflictSolver : public QObject {
    Q_OBJECT

private:
    // Made anew for each test function and each data row, so files left by one row cannot affect
    // the next.
    std::unique_ptr<Test::TestEnv> _env;
    // The directory that _env calls "sync". Files are written through _env with a "sync/" prefix
    // but handed to the solver through path(), so both must mean the same place.
    QString _dir;

    QString path(const QString &name) const { return _dir + QLatin1Char('/') + name; }

    /// A base file (server version) and its conflict copy (local version).
    void makeConflict(const QString &base = QStringLiteral("notes.txt"), const QString &conflict = conflictName)
    {
        _env->writeFile(QStringLiteral("sync/") + base, "server");
        _env->writeFile(QStringLiteral("sync/") + conflict, "local");
    }

private slots:
    // A failed check here makes Qt Test skip the test function, so no test works with an unusable
    // environment.
    void init()
    {
        _env = std::make_unique<Test::TestEnv>();
        QVERIFY(_env->isValid());
        _dir = _env->makeDir(QStringLiteral("sync"));
    }

    void cleanup() { _env.reset(); }

    // The base exists beforehand, so success shows that the move replaces it. No confirmation is
    // expected for this solution.
    void keepLocalReplacesBase()
    {
        makeConflict();
        ConflictSolver solver;
        solver.setLocalVersionFilename(path(conflictName));
        solver.setRemoteVersionFilename(path(QStringLiteral("notes.txt")));
        ModalRecorder boxes;
        QVERIFY(solver.executeSolution(ConflictSolver::KeepLocalVersion));
        // The second argument is what readFile yields for a file that does not exist, so a lost
        // file shows as "<missing>" and is not mistaken for an empty one.
        QCOMPARE(readFile(path(QStringLiteral("notes.txt")), "<missing>"), QByteArray("local"));
        QVERIFY(!QFile::exists(path(conflictName)));
        QVERIFY(boxes.seen.isEmpty());
    }

    // Covers a copy that is gone from disk and a name that was not set. No row expects keeping the
    // server version to fail for want of a server name, because the tests below use that solution
    // with the local name alone.
    void missingOrUnsetNamesChangeNothing_data()
    {
        QTest::addColumn<int>("solution");
        QTest::addColumn<bool>("localExists");
        QTest::addColumn<bool>("localSet");
        QTest::addColumn<bool>("remoteSet");

        QTest::newRow("keep local, copy gone") << int(ConflictSolver::KeepLocalVersion) << false << true << true;
        QTest::newRow("keep local, no server name") << int(ConflictSolver::KeepLocalVersion) << true << true << false;
        QTest::newRow("keep server, copy gone") << int(ConflictSolver::KeepRemoteVersion) << false << true << true;
        QTest::newRow("keep server, no local name") << int(ConflictSolver::KeepRemoteVersion) << true << false << true;
        QTest::newRow("keep both, copy gone") << int(ConflictSolver::KeepBothVersions) << false << true << true;
        QTest::newRow("keep both, no local name") << int(ConflictSolver::KeepBothVersions) << true << false << true;
    }

    void missingOrUnsetNamesChangeNothing()
    {
        QFETCH(int, solution);
        QFETCH(bool, localExists);
        QFETCH(bool, localSet);
        QFETCH(bool, remoteSet);

        _env->writeFile(QStringLiteral("sync/notes.txt"), "server");
        if (localExists)
            _env->writeFile(QStringLiteral("sync/") + conflictName, "local");
        ConflictSolver solver;
        if (localSet)
            solver.setLocalVersionFilename(path(conflictName));
        if (remoteSet)
            solver.setRemoteVersionFilename(path(QStringLiteral("notes.txt")));

        // A Yes is at hand although no box is expected: if the solver did ask, the deletion would
        // go ahead and the file checks below would notice it too.
        ModalRecorder boxes({QMessageBox::Yes});
        QVERIFY(!solver.executeSolution(static_cast<ConflictSolver::Solution>(solution)));
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(readFile(path(QStringLiteral("notes.txt")), "<missing>"), QByteArray("server"));
        QCOMPARE(readFile(path(conflictName), "<missing>"),
            localExists ? QByteArray("local") : QByteArray("<missing>"));
        // The count catches stray files that the checks by name would miss, such as a numbered
        // copy left by a failed attempt to keep both.
        QCOMPARE(QDir(_dir).entryList(QDir::Files).size(), localExists ? 2 : 1);
    }

    void keepRemoteAsksFirst_data()
    {
        QTest::addColumn<QMessageBox::StandardButton>("answer");
        QTest::addColumn<bool>("deleted");

        QTest::newRow("yes") << QMessageBox::Yes << true;
        QTest::newRow("no") << QMessageBox::No << false;
    }

    // The return value follows the answer: declining the deletion counts as not solved and leaves
    // both files in place.
    void keepRemoteAsksFirst()
    {
        QFETCH(QMessageBox::StandardButton, answer);
        QFETCH(bool, deleted);

        makeConflict();
        // Declared before the solver, so it is destroyed after it and the pointer stays valid for
        // the solver's whole life. It is not shown; the test compares its address with the parent
        // of the box.
        QWidget parent;
        ConflictSolver solver(&parent);
        solver.setLocalVersionFilename(path(conflictName));
        ModalRecorder boxes({answer});
        QCOMPARE(solver.executeSolution(ConflictSolver::KeepRemoteVersion), deleted);

        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.first().title, QStringLiteral("Confirm deletion"));
        QCOMPARE(boxes.seen.first().text,
            QStringLiteral("Do you want to delete the file <i>%1</i> permanently?").arg(conflictName));
        QCOMPARE(boxes.seen.first().buttons, QMessageBox::Yes | QMessageBox::No);
        // With No as the default, pressing Enter by reflex keeps the file.
        QCOMPARE(boxes.seen.first().defaultButton, QMessageBox::No);
        QCOMPARE(boxes.seen.first().parent, &parent);
        QCOMPARE(QFile::exists(path(conflictName)), !deleted);
        QCOMPARE(readFile(path(QStringLiteral("notes.txt")), "<missing>"), QByteArray("server"));
    }

    // A conflict copy may be a folder. It gets its own question, and the file nested in "deep"
    // means that removing one empty directory would not be enough.
    void keepRemoteRemovesDirectoryTree()
    {
        const QString conflictDir = QStringLiteral("photos (conflicted copy 2024-01-02 030405)");
        _env->writeFile(QStringLiteral("sync/photos/a.jpg"), "server");
        _env->writeFile(QStringLiteral("sync/") + conflictDir + QStringLiteral("/deep/b.jpg"), "local");
        ConflictSolver solver;
        solver.setLocalVersionFilename(path(conflictDir));
        ModalRecorder boxes({QMessageBox::Yes});
        QVERIFY(solver.executeSolution(ConflictSolver::KeepRemoteVersion));
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.first().text,
            QStringLiteral("Do you want to delete the directory <i>%1</i> and all its contents permanently?")
                .arg(conflictDir));
        // QFile::exists is also true for a directory, so this proves that the tree itself is gone.
        QVERIFY(!QFile::exists(path(conflictDir)));
        QCOMPARE(readFile(path(QStringLiteral("photos/a.jpg")), "<missing>"), QByteArray("server"));
    }

    // In a bulk run the box offers a third button. The solver keeps that answer as a property, and
    // the caller must pass it on to the next solver, which then deletes without asking.
    void yesToAllCarriesOver()
    {
        makeConflict();
        makeConflict(QStringLiteral("plan.txt"), QStringLiteral("plan (conflicted copy 2024-01-02 030405).txt"));

        ConflictSolver first;
        first.setIsBulkSolution(true);
        first.setLocalVersionFilename(path(conflictName));
        QSignalSpy yesToAll(&first, &ConflictSolver::yesToAllRequestedChanged);
        {
            // The inner scope ends this recorder before the second one is created, so the two are
            // not active together and their lists stay separate.
            ModalRecorder boxes({QMessageBox::YesToAll});
            QVERIFY(first.executeSolution(ConflictSolver::KeepRemoteVersion));
            QCOMPARE(boxes.seen.size(), 1);
            QCOMPARE(boxes.seen.first().buttons, QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No);
        }
        QCOMPARE(yesToAll.size(), 1);
        QVERIFY(first.yesToAllRequested());

        ConflictSolver second;
        second.setYesToAllRequested(first.yesToAllRequested());
        second.setLocalVersionFilename(path(QStringLiteral("plan (conflicted copy 2024-01-02 030405).txt")));
        ModalRecorder boxes;
        QVERIFY(second.executeSolution(ConflictSolver::KeepRemoteVersion));
        QVERIFY(boxes.seen.isEmpty());
        // QDir sorts by name by default, which makes comparing with an ordered list reliable.
        QCOMPARE(QDir(_dir).entryList(QDir::Files),
            QStringList({QStringLiteral("notes.txt"), QStringLiteral("plan.txt")}));
    }

    // The number goes before the last extension and counts up from 1 to the first free name. With
    // "notes_1.txt" and "notes_2.txt" present, the copy becomes "notes_3.txt".
    void keepBothPicksFirstFreeNumber_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("conflict");
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("expected");

        QTest::newRow("first number free") << "notes.txt" << conflictName << QStringList() << "notes_1.txt";
        QTest::newRow("1 and 2 taken") << "notes.txt" << conflictName
                                       << QStringList{QStringLiteral("notes_1.txt"), QStringLiteral("notes_2.txt")}
                                       << "notes_3.txt";
        QTest::newRow("no extension") << "README"
                                      << "README (conflicted copy 2024-01-02 030405)" << QStringList() << "README_1";
        // Without its mark the copy is "backup.tar.gz", and the split is at the last dot, giving
        // "backup.tar" + "_1" + ".gz".
        QTest::newRow("several dots") << "backup.tar.gz"
                                      << "backup.tar (conflicted copy 2024-01-02 030405).gz" << QStringList()
                                      << "backup.tar_1.gz";
        // The dot in "v1.2" belongs to the folder. Taking it for the start of an extension would
        // put the number into the folder name.
        QTest::newRow("dot only in the folder name")
            << "v1.2/README"
            << "v1.2/README (conflicted copy 2024-01-02 030405)" << QStringList() << "v1.2/README_1";
        // Without a mark to remove, the copy's own name is numbered, not the name of the base.
        QTest::newRow("no conflict mark") << "notes.txt"
                                          << "other.txt" << QStringList() << "other_1.txt";
    }

    void keepBothPicksFirstFreeNumber()
    {
        QFETCH(QString, base);
        QFETCH(QString, conflict);
        QFETCH(QStringList, taken);
        QFETCH(QString, expected);

        makeConflict(base, conflict);
        // std::as_const keeps the range loop from detaching the list.
        for (const QString &name : std::as_const(taken))
            _env->writeFile(QStringLiteral("sync/") + name, "taken");
        ConflictSolver solver;
        solver.setLocalVersionFilename(path(conflict));
        solver.setRemoteVersionFilename(path(base));
        ModalRecorder boxes;
        QVERIFY(solver.executeSolution(ConflictSolver::KeepBothVersions));
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(readFile(path(expected), "<missing>"), QByteArray("local"));
        QCOMPARE(readFile(path(base), "<missing>"), QByteArray("server"));
        QVERIFY(!QFile::exists(path(conflict)));
        // The occupied names must be skipped, not overwritten.
        for (const QString &name : std::as_const(taken))
            QCOMPARE(readFile(path(name), "<missing>"), QByteArray("taken"));
    }

    // A failed move must return false, tell the user why and leave both sides as they were.
    void renameFailureShowsErrorAndKeepsFiles()
    {
        // The base is a non-empty folder: the copy cannot take its place.
        _env->writeFile(QStringLiteral("sync/notes.txt/inside"), "server");
        _env->writeFile(QStringLiteral("sync/") + conflictName, "local");
        QWidget parent;
        ConflictSolver solver(&parent);
        solver.setLocalVersionFilename(path(conflictName));
        solver.setRemoteVersionFilename(path(QStringLiteral("notes.txt")));
        ModalRecorder boxes({QMessageBox::Ok});
        QVERIFY(!solver.executeSolution(ConflictSolver::KeepLocalVersion));
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.first().title, QStringLiteral("Error"));
        QVERIFY2(boxes.seen.first().text.startsWith(QStringLiteral("Moving file failed:\n\n")),
            qPrintable(boxes.seen.first().text));
        // Some reason must follow the fixed prefix. Its wording comes from elsewhere and is not
        // compared.
        QVERIFY(boxes.seen.first().text.size() > QStringLiteral("Moving file failed:\n\n").size());
        QCOMPARE(boxes.seen.first().icon, QMessageBox::Warning);
        QCOMPARE(boxes.seen.first().buttons, QMessageBox::Ok);
        QCOMPARE(readFile(path(conflictName), "<missing>"), QByteArray("local"));
        QCOMPARE(readFile(path(QStringLiteral("notes.txt/inside")), "<missing>"), QByteArray("server"));
    }

    // A setter given the value already held must stay silent. The first four calls repeat the
    // defaults; the loop then sets new values once and repeats them.
    void settersSignalOnlyChanges()
    {
        ConflictSolver solver;
        QSignalSpy local(&solver, &ConflictSolver::localVersionFilenameChanged);
        QSignalSpy remote(&solver, &ConflictSolver::remoteVersionFilenameChanged);
        QSignalSpy bulk(&solver, &ConflictSolver::isBulkSolutionChanged);
        QSignalSpy yesToAll(&solver, &ConflictSolver::yesToAllRequestedChanged);

        solver.setLocalVersionFilename(QString());
        solver.setRemoteVersionFilename(QString());
        solver.setIsBulkSolution(false);
        solver.setYesToAllRequested(false);
        QCOMPARE(local.size() + remote.size() + bulk.size() + yesToAll.size(), 0);

        for (int i = 0; i < 2; ++i) {
            // setProperty returns true when a declared, writable property has that name, so these
            // lines also check the property names. The second pass must add no signal, hence one
            // signal each after two passes.
            QVERIFY(solver.setProperty("localVersionFilename", QStringLiteral("/a")));
            QVERIFY(solver.setProperty("remoteVersionFilename", QStringLiteral("/b")));
            QVERIFY(solver.setProperty("isBulkSolution", true));
            QVERIFY(solver.setProperty("yesToAllRequested", true));
        }
        QCOMPARE(local.size(), 1);
        QCOMPARE(remote.size(), 1);
        QCOMPARE(bulk.size(), 1);
        QCOMPARE(yesToAll.size(), 1);
    }
};

// Supplies a main() with the QApplication that widgets need. The moc output is included after it
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestConflictSolver)
#include "tst_conflictsolver.moc"
