/*
 * Runs the FileSystem helpers against real files, links and locks and checks both their results
 * and what is left on disk. Tests that touch the disk build their own TestEnv and work below its
 * root, so they share no state and can run in any order. Slots ending in _data supply rows, and Qt
 * Test calls the slot of the same name once per row. Two helpers act beside the code under test:
 * HeldLock plays a foreign lock holder, and modeOf reads permission bits straight from stat, so a
 * wrong result cannot be hidden by the library reading back its own idea of the mode.
 */
#include "filesystem.h"

#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Kiv;

namespace {

/// Holds an fcntl lock through its own open file description, as another program would.
class HeldLock {
public:
    // The open mode follows the lock type, because fcntl grants a write lock only on a descriptor
    // open for writing and a read lock only on one open for reading.
    HeldLock(const QString &path, short type, bool ofd)
        : _fd(::open(QFile::encodeName(path).constData(), type == F_WRLCK ? O_RDWR : O_RDONLY))
    {
        struct flock lock;
        // Zeroed start and length, with SEEK_SET, cover the whole file however long it grows. The
        // pid must be zero as well, or F_OFD_SETLK fails with EINVAL.
        std::memset(&lock, 0, sizeof lock);
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        // Nothing is thrown when the open or the lock fails. The result is kept in _locked, so a
        // test has to check isLocked() before it relies on the lock.
        _locked = _fd >= 0 && ::fcntl(_fd, ofd ? F_OFD_SETLK : F_SETLK, &lock) == 0;
    }
    // Closing the descriptor is what gives the lock up, so the lock lasts exactly as long as the
    // object.
    ~HeldLock()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    bool isLocked() const { return _locked; }

private:
    int _fd;
    bool _locked = false;
};

// Masks out the file type and keeps permission, set-id and sticky bits. A failed stat gives 0,
// which looks the same as a file with no permissions at all.
mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

class TestFileSystem : public QObject {
    Q_OBJECT

private slots:
    void fileTests()
    {
        Test::TestEnv env;
        const QString file = env.writeFile(QStringLiteral("d/f.txt"), "hello");
        const QString dir = env.root() + QStringLiteral("/d");
        QVERIFY(FileSystem::fileExists(file));
        QVERIFY(FileSystem::isFile(file));
        QVERIFY(!FileSystem::isDir(file));
        QVERIFY(FileSystem::isDir(dir));
        QVERIFY(FileSystem::isReadable(file));
        QVERIFY(FileSystem::isWritable(file));
        QVERIFY(!FileSystem::fileExists(dir + QStringLiteral("/missing")));
        QVERIFY(!FileSystem::fileExists(QString()));
        QCOMPARE(FileSystem::getSize(file), qint64(5));
        // On this platform the path has to come back unchanged.
        QCOMPARE(FileSystem::longWinPath(file), file);
        // A link is answered about itself, also when it points nowhere.
        const QString link = dir + QStringLiteral("/dangling");
        // QFile::link takes the target first and the link name second. The target does not exist,
        // so a check that followed the link would report nothing there.
        QVERIFY(QFile::link(dir + QStringLiteral("/nowhere"), link));
        QVERIFY(FileSystem::fileExists(link));
        QVERIFY(!FileSystem::isFile(link));
    }

    void fileChanged_data()
    {
        QTest::addColumn<qint64>("sizeDelta");
        QTest::addColumn<qint64>("mtimeDelta");
        QTest::addColumn<bool>("changed");
        // The deltas are added to the expected values, not to the file: 4 bytes and time
        // 1700000000 are the true state, so only the row with two zeros describes the file as it
        // is.
        QTest::newRow("same size and time") << qint64(0) << qint64(0) << false;
        QTest::newRow("other size") << qint64(1) << qint64(0) << true;
        QTest::newRow("other time") << qint64(0) << qint64(-1) << true;
    }
    void fileChanged()
    {
        QFETCH(qint64, sizeDelta);
        QFETCH(qint64, mtimeDelta);
        QFETCH(bool, changed);
        Test::TestEnv env;
        const QString file = env.writeFile(QStringLiteral("f"), "1234");
        // The time is set explicitly so that the comparison does not depend on when the file was
        // written.
        QVERIFY(FileSystem::setModTime(file, 1700000000));
        QCOMPARE(FileSystem::getModTime(file), time_t(1700000000));
        // For "other time" the call expects 4 bytes at 1699999999 while the file says 1700000000,
        // so it must answer true.
        QCOMPARE(FileSystem::fileChanged(file, 4 + sizeDelta, 1700000000 + mtimeDelta), changed);
        // A missing file counts as changed even when the expected size and time are those of the
        // real one.
        QVERIFY(FileSystem::fileChanged(file + QStringLiteral(".gone"), 4, 1700000000));
    }

    void lockedBetweenDescriptors_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("ofd");
        QTest::newRow("write lock of another description") << int(F_WRLCK) << true;
        // A read lock still lets others read, but it must count as locked too, since it keeps
        // others from taking a write lock.
        QTest::newRow("read lock of another description") << int(F_RDLCK) << true;
        // A classic lock belongs to the process, here the test itself. A classic F_GETLK from the
        // same process would not report it, so this row needs a check that sees locks of its own
        // process.
        QTest::newRow("classic process lock") << int(F_WRLCK) << false;
    }
    void lockedBetweenDescriptors()
    {
        QFETCH(int, type);
        QFETCH(bool, ofd);
        Test::TestEnv env;
        const QString file = env.writeFile(QStringLiteral("doc.odt"), "content");
        QVERIFY(!FileSystem::isFileLocked(file));
        {
            // The block limits the lock's lifetime: the destructor runs at its end, and the next
            // query must find the file free again.
            HeldLock lock(file, static_cast<short>(type), ofd);
            QVERIFY(lock.isLocked());
            QVERIFY(FileSystem::isFileLocked(file));
        }
        QVERIFY(!FileSystem::isFileLocked(file));
        // A file that does not exist is reported as not locked.
        QVERIFY(!FileSystem::isFileLocked(file + QStringLiteral(".missing")));
    }

    void removeAndRename()
    {
        Test::TestEnv env;
        const QString a = env.writeFile(QStringLiteral("a"), "A");
        const QString b = env.writeFile(QStringLiteral("b"), "B");
        QString error;
        // Plain rename must refuse an existing target, fill in the error and leave the source
        // alone. Replacing is left to uncheckedRenameReplace below.
        QVERIFY(!FileSystem::rename(a, b, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(QFile::exists(a));
        QVERIFY(FileSystem::uncheckedRenameReplace(a, b, &error));
        QVERIFY(!QFile::exists(a));
        QFile replaced(b);
        QVERIFY(replaced.open(QIODevice::ReadOnly));
        // The content "A" under the name b shows that a really took the place of b, which held
        // "B".
        QCOMPARE(replaced.readAll(), QByteArray("A"));
        const QString c = env.root() + QStringLiteral("/c");
        QVERIFY(FileSystem::rename(b, c, &error));
        QVERIFY(FileSystem::remove(c, &error));
        QVERIFY(!FileSystem::remove(c, &error));
        QVERIFY(!error.isEmpty());
        const QString emptyDir = env.makeDir(QStringLiteral("empty"));
        // An empty folder can be removed by the same call as a file, and the error argument may be
        // left out.
        QVERIFY(FileSystem::remove(emptyDir));
        QVERIFY(!QFileInfo::exists(emptyDir));
    }

    void removeRecursivelyReportsEachEntry()
    {
        Test::TestEnv env;
        env.writeFile(QStringLiteral("tree/a.txt"), "a");
        env.writeFile(QStringLiteral("tree/sub/.hidden"), "h");
        const QString outside = env.writeFile(QStringLiteral("outside.txt"), "keep");
        // The link points to a parent of the tree being deleted. Following it would reach
        // outside.txt and the tree itself again.
        QVERIFY(QFile::link(env.root(), env.root() + QStringLiteral("/tree/sub/link-to-root")));
        QStringList deleted;
        const bool ok = FileSystem::removeRecursively(env.root() + QStringLiteral("/tree"),
            [&deleted](const QString &path, bool isDir) {
                // Keeps the last path component and marks folders with a slash. The link must
                // therefore arrive with isDir false, though its target is a folder.
                deleted.append(path.section(QLatin1Char('/'), -1) + (isDir ? "/" : ""));
            });
        QVERIFY(ok);
        // Sorted because the order of entries in a folder is not fixed, so this test says nothing
        // about the order of the callbacks.
        deleted.sort();
        QCOMPARE(deleted, (QStringList{".hidden", "a.txt", "link-to-root", "sub/", "tree/"}));
        QVERIFY(QFile::exists(outside)); // the link was not followed
    }

    void isInsideFolder_data()
    {
        QTest::addColumn<QString>("relative"); // below the test root; "sync" is the folder
        QTest::addColumn<bool>("inside");
        QTest::newRow("file") << "sync/a.txt" << true;
        QTest::newRow("not yet made, deep") << "sync/new/deeper/a.txt" << true;
        // The last component is judged by where it lies, not where it points, so a link that leads
        // out is itself still inside.
        QTest::newRow("link inside, itself") << "sync/out" << true;
        QTest::newRow("link to a folder inside") << "sync/alias/a.txt" << true;
        QTest::newRow("the folder itself") << "sync" << false;
        QTest::newRow("the folder with a slash") << "sync/" << false;
        QTest::newRow("parent") << "sync/../evil.txt" << false;
        QTest::newRow("down and up") << "sync/sub/../../evil.txt" << false;
        QTest::newRow("dot") << "sync/." << false;
        // Refused although it would resolve to sync/a.txt: a dot segment is not accepted even when
        // it does no harm to the result.
        QTest::newRow("dot segment") << "sync/./a.txt" << false;
        // Guards against a bare prefix comparison, as "sync2/a.txt" also starts with "sync".
        QTest::newRow("sibling with the same start") << "sync2/a.txt" << false;
        // System calls end a path at the NUL and would see only "sync/a", so the text checked and
        // the file used would differ.
        QTest::newRow("NUL") << QStringLiteral("sync/a") + QChar(0) + QStringLiteral("b") << false;
        QTest::newRow("through a link that leads out") << "sync/out/a.txt" << false;
        // Since "new" does not exist, the path cannot be resolved as a whole. The answer has to
        // come from the existing part above it, where the link leads out.
        QTest::newRow("not yet made below a link that leads out") << "sync/out/new/a.txt" << false;
        QTest::newRow("through a dangling link") << "sync/dangling/a.txt" << false;
    }

    void isInsideFolder()
    {
        QFETCH(QString, relative);
        QFETCH(bool, inside);
        Test::TestEnv env;
        const QString root = env.root() + QLatin1Char('/');
        env.writeFile(QStringLiteral("sync/a.txt"), "a");
        env.makeDir(QStringLiteral("sync/sub"));
        env.makeDir(QStringLiteral("elsewhere"));
        // The links match the rows: out leads to a sibling of sync, alias to a folder within it,
        // and dangling to a name that is never created.
        QVERIFY(QFile::link(root + QStringLiteral("elsewhere"), root + QStringLiteral("sync/out")));
        QVERIFY(QFile::link(root + QStringLiteral("sync/sub"), root + QStringLiteral("sync/alias")));
        QVERIFY(QFile::link(root + QStringLiteral("missing"), root + QStringLiteral("sync/dangling")));
        QCOMPARE(FileSystem::isInsideFolder(root + relative, root + QStringLiteral("sync")), inside);
        // The folder given with a trailing slash, or reached through a link, changes nothing.
        QCOMPARE(FileSystem::isInsideFolder(root + relative, root + QStringLiteral("sync/")), inside);
        const QString canonical = QFileInfo(root + QStringLiteral("sync")).canonicalFilePath();
        // Passing the folder's canonical path along must give the same answer as letting the
        // function work without it.
        QCOMPARE(FileSystem::isInsideFolder(root + relative, root + QStringLiteral("sync"), canonical), inside);
        QVERIFY(QFile::link(root + QStringLiteral("sync"), root + QStringLiteral("via")));
        // mid(4) cuts off "sync" and keeps the slash, so "sync/a.txt" becomes "via/a.txt". Rows
        // without "sync/" at the start, such as "sync2/a.txt", have no counterpart below the link.
        if (relative.startsWith(QLatin1String("sync/")))
            QCOMPARE(FileSystem::isInsideFolder(root + QStringLiteral("via") + relative.mid(4),
                         root + QStringLiteral("via")),
                inside);
    }

    void isInsideFolderResolvedOnceSeesTheFolderReplaced()
    {
        // The folder resolved once, then swapped for a link that leads elsewhere: nothing is inside any more.
        Test::TestEnv env;
        const QString root = env.root() + QLatin1Char('/');
        env.writeFile(QStringLiteral("sync/sub/a.txt"), "a");
        env.writeFile(QStringLiteral("elsewhere/sub/a.txt"), "b");
        // Must be read before the swap, because afterwards the same call would yield the path of
        // elsewhere.
        const QString canonical = QFileInfo(root + QStringLiteral("sync")).canonicalFilePath();
        QVERIFY(FileSystem::isInsideFolder(root + QStringLiteral("sync/sub/a.txt"), root + QStringLiteral("sync"),
            canonical));
        QVERIFY(QDir().rename(root + QStringLiteral("sync"), root + QStringLiteral("old")));
        // elsewhere also holds sub/a.txt, so the path below still exists after the swap and the
        // refusal cannot come from a missing file.
        QVERIFY(QFile::link(root + QStringLiteral("elsewhere"), root + QStringLiteral("sync")));
        QVERIFY(!FileSystem::isInsideFolder(root + QStringLiteral("sync/sub/a.txt"), root + QStringLiteral("sync"),
            canonical));
        // Here the parent is the replaced folder itself, so the swap must be noticed without any
        // subfolder in between.
        QVERIFY(
            !FileSystem::isInsideFolder(root + QStringLiteral("sync/a.txt"), root + QStringLiteral("sync"), canonical));
    }

    void readOnlyAndFolderPermissions()
    {
        Test::TestEnv env;
        const QString file = env.writeFile(QStringLiteral("f"), "x");
        QVERIFY(FileSystem::setFileReadOnly(file, true));
        // 0222 covers the write bits of owner, group and others, and all three must be gone.
        QCOMPARE(modeOf(file) & 0222, mode_t(0));
        QVERIFY(FileSystem::setFileReadOnly(file, false));
        QVERIFY(modeOf(file) & S_IWUSR);
        QVERIFY(FileSystem::setFileHidden(file, true));

        const QString dir = env.makeDir(QStringLiteral("dir"));
        // Starts at 0044, with no rights for the owner. The minimum adds the owner's 0700 and
        // keeps the rest, giving 0744; ReadOnly then drops the owner's write bit, giving 0544.
        QVERIFY(QFile::setPermissions(dir, QFile::ReadGroup | QFile::ReadOther));
        QVERIFY(FileSystem::setFolderMinimumPermissions(dir));
        QCOMPARE(modeOf(dir), mode_t(S_IRWXU | S_IRGRP | S_IROTH));
        QVERIFY(FileSystem::setFolderPermissions(dir, FileSystem::FolderPermissions::ReadOnly));
        QCOMPARE(modeOf(dir), mode_t(S_IRUSR | S_IXUSR | S_IRGRP | S_IROTH));
        QVERIFY(FileSystem::setFolderPermissions(dir, FileSystem::FolderPermissions::ReadWrite));
        // A regular file is turned down, since these permissions are meant for folders.
        QVERIFY(!FileSystem::setFolderMinimumPermissions(file));
    }

    void excludeFiles_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("excluded");
        QTest::newRow("journal") << "/s/.sync_0123abcd.db" << true;
        QTest::newRow("journal wal") << "/s/.sync_0123abcd.db-wal" << true;
        QTest::newRow("old journal") << "/s/._sync_0123.db" << true;
        QTest::newRow("old journal name") << "/s/.tarrow_journal.db-shm" << true;
        QTest::newRow("folder exclude list") << "/s/sub/.sync-exclude.lst" << true;
        // The start ".sync_" alone does not exclude a file, and the next row shows that the ending
        // ".db" alone does not either.
        QTest::newRow("ordinary dot file") << "/s/.sync_notes.txt" << false;
        QTest::newRow("document") << "/s/report.db" << false;
    }
    void excludeFiles()
    {
        QFETCH(QString, path);
        QFETCH(bool, excluded);
        QCOMPARE(FileSystem::isExcludeFile(path), excluded);
    }

    void officeLockFiles_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("lockName");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("second suite") << "Budget.ods"
                                      << ".~lock.Budget.ods#"
                                      << ".~lock.";
        QTest::newRow("short name") << "Memo.docx"
                                    << "~$Memo.docx"
                                    << "~$";
        // How much of the name is lost depends on its length: "Memo" (4 characters) stays whole,
        // "Letter1" (7) loses one and "Document" (8) loses two.
        QTest::newRow("one character dropped") << "Letter1.docx"
                                               << "~$etter1.docx"
                                               << "~$";
        QTest::newRow("two characters dropped") << "Document.docx"
                                                << "~$cument.docx"
                                                << "~$";
    }
    void officeLockFiles()
    {
        QFETCH(QString, document);
        QFETCH(QString, lockName);
        QFETCH(QString, pattern);
        Test::TestEnv env;
        const QString documentPath = env.writeFile(QStringLiteral("docs/") + document, "doc");
        // A second file in the folder, so that the document must be picked by name and not just
        // because it is the only candidate.
        env.writeFile(QStringLiteral("docs/unrelated.txt"), "x");
        const QString lockPath = env.writeFile(QStringLiteral("docs/") + lockName, "owner");

        QCOMPARE(FileSystem::filePathLockFilePatternMatch(lockPath), pattern);
        QCOMPARE(FileSystem::filePathLockFilePatternMatch(documentPath), QString());
        auto info = FileSystem::lockFileTargetFilePath(lockPath, pattern);
        // For "~$cument.docx" the letters "Do" are not in the lock name, so the full path can only
        // be found by matching against the files in the folder.
        QCOMPARE(info.path, documentPath);
        QCOMPARE(info.type, FileSystem::FileLockingState::Locked);

        QVERIFY(QFile::remove(lockPath));
        // The same path is asked about after the lock file is gone: the document must still be
        // found, and the state now follows from the lock file's absence.
        info = FileSystem::lockFileTargetFilePath(lockPath, pattern);
        QCOMPARE(info.path, documentPath);
        QCOMPARE(info.type, FileSystem::FileLockingState::Unlocked);
    }

    void lockFileWithoutDocument()
    {
        Test::TestEnv env;
        const QString lockPath = env.writeFile(QStringLiteral("~$nothing.docx"), "owner");
        const auto info = FileSystem::lockFileTargetFilePath(lockPath,
            FileSystem::filePathLockFilePatternMatch(lockPath));
        // With no matching document in the folder the path stays empty, which callers can test
        // for.
        QVERIFY(info.path.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestFileSystem)
#include "tst_filesystem.moc"
