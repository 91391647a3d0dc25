/*
 * Drives FolderWatcher with real file operations in a temporary tree and checks which signals come
 * out. init() gives each test run a watched folder and an unwatched sibling under one temporary
 * directory, so a rename between them moves something into or out of the tree. The event-based
 * tests attach QSignalSpy objects before watching starts, change files, let the event loop deliver
 * the reports and compare the spied paths as sets. Where nothing more should arrive, they first
 * wait for a later event or deadline instead of sleeping. Other tests call the watcher directly,
 * to check duplicate suppression and the permission probe.
 */
#include "folders/folderwatcher.h"
#include "folders/folderwatcher_linux.h"
#include "testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Kiv;
using Kiv::Test::inotifyInstances;
using Kiv::Test::writeFile;
using namespace std::chrono_literals;

namespace {

// Gathers the first argument of each spied signal into a set, so order and repeats are lost: a
// file reported twice counts once. Tests that care about the number of reports use spy.count()
// instead.
QSet<QString> spiedPaths(const QSignalSpy &spy)
{
    QSet<QString> paths;
    for (const QList<QVariant> &arguments : spy)
        paths.insert(arguments.at(0).toString());
    return paths;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in order of declaration. A
// slot named like a test plus "_data" supplies its rows, and init() and cleanup() run around each
// row, so no files carry over from one row to the next.
class TestFolderWatcher : public QObject {
    Q_OBJECT

public:
    enum Operation {
        CreateFile,
        WriteFile,
        RenameInside,
        MoveIn,
        MoveOut,
        DeleteFile,
        MoveInDirectory,
        MakeDirectoryThenFile,
        DeleteDirectory,
        WriteInMovedOutDirectory,
        MoveDirectoryInside,
    };
    Q_ENUM(Operation)

private:
    QString _root; // watched folder, canonical, no trailing '/'
    QString _outside; // a sibling folder that is not watched
    // Owns the tree on disk: destroying it deletes both folders, after which _root and _outside
    // name paths that no longer exist.
    std::unique_ptr<QTemporaryDir> _dir;

    /// Waits until a notification test with the given deadline, begun before this call, is past it: a
    /// second watcher's test of a file it never sees fails then, after every deadline set before it.
    bool deadlinePassed(std::chrono::milliseconds deadline)
    {
        FolderWatcher marker;
        marker.setNotificationTestTimeouts(20ms, deadline);
        QSignalSpy failed(&marker, &FolderWatcher::becameUnreliable);
        marker.startWatching(_root);
        // The file lies in the unwatched sibling, so the marker's own test can only run into its
        // deadline. As it starts after the caller's test and uses the same deadline, its failure
        // signal shows that the caller's has run out too.
        marker.beginNotificationTest(_outside + "/.marker.log");
        // Returns false if no signal came within 5 seconds, so the deadline passed in must stay
        // well below that.
        return failed.wait(5000);
    }

    // Writes a file after the operation and waits for it: the kernel queues events in order, so every
    // earlier change has been handled once the marker is reported.
    void waitForMarker(QSignalSpy &spy)
    {
        // Works once per spy: a second call would find the first marker's report still recorded
        // and return without waiting for anything.
        const QString marker = _root + QStringLiteral("/marker");
        QVERIFY(writeFile(marker));
        QTRY_VERIFY_WITH_TIMEOUT(spiedPaths(spy).contains(marker), 10000);
    }

    // Turns absolute paths into names below the root. With _root "/t/root", 7 characters long,
    // "/t/root/dir/a.txt" is cut at 8 and gives "dir/a.txt". A path outside the root stays
    // absolute, so an unwanted report from there shows up as a mismatch rather than being hidden.
    QSet<QString> relative(QSet<QString> paths) const
    {
        QSet<QString> result;
        for (const QString &path : std::as_const(paths)) {
            // The marker is the helper's own file and belongs to no expected set.
            if (path == _root + QStringLiteral("/marker"))
                continue;
            result.insert(path.startsWith(_root + QLatin1Char('/')) ? path.mid(_root.size() + 1) : path);
        }
        return result;
    }

private slots:
    void init()
    {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        // The tests build expected paths as strings from _root and compare them exactly, so
        // symbolic links in the temporary path are resolved once here.
        const QString base = QDir(_dir->path()).canonicalPath();
        QVERIFY(QDir(base).mkpath(QStringLiteral("root")));
        // Being in the same temporary directory as the root keeps both on one file system, where a
        // directory can be renamed across in a single step.
        QVERIFY(QDir(base).mkpath(QStringLiteral("outside")));
        _root = base + QStringLiteral("/root");
        _outside = base + QStringLiteral("/outside");
    }

    void cleanup() { _dir.reset(); }

    // The expected names are relative to the root, as relative() returns them. They must be
    // complete, since the comparison also fails on an additional path.
    void fileOperations_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QSet<QString>>("expected");
        QTest::newRow("create a file") << CreateFile << QSet<QString>{"new.txt"};
        QTest::newRow("write an existing file") << WriteFile << QSet<QString>{"old.txt"};
        // A rename counts as a change of both names, the one that vanished and the one that
        // appeared.
        QTest::newRow("rename inside the folder") << RenameInside << QSet<QString>{"old.txt", "renamed.txt"};
        QTest::newRow("move a file in") << MoveIn << QSet<QString>{"in.txt"};
        QTest::newRow("move a file out") << MoveOut << QSet<QString>{"old.txt"};
        QTest::newRow("delete a file") << DeleteFile << QSet<QString>{"old.txt"};
        // The rename gives the kernel one event to report, for "dir" alone. The other three paths
        // can only come from the watcher walking through the directory that arrived.
        QTest::newRow("move a directory in: expanded")
            << MoveInDirectory << QSet<QString>{"dir", "dir/a.txt", "dir/sub", "dir/sub/b.txt"};
        QTest::newRow("new directory is watched") << MakeDirectoryThenFile << QSet<QString>{"made", "made/f.txt"};
        QTest::newRow("delete a directory") << DeleteDirectory << QSet<QString>{"tree", "tree/leaf.txt"};
        // The later write to the leaf must not appear under the old path or the new one, which
        // leaves just the directory that went away.
        QTest::newRow("moved-out directory is no longer watched") << WriteInMovedOutDirectory << QSet<QString>{"tree"};
        // The content is expected under the new name as well, while "tree/leaf.txt" is not: the
        // old name is reported for the directory only.
        QTest::newRow("directory moved inside stays watched")
            << MoveDirectoryInside << QSet<QString>{"tree", "moved", "moved/leaf.txt", "moved/late.txt"};
    }

    void fileOperations()
    {
        QFETCH(Operation, operation);
        QFETCH(QSet<QString>, expected);

        // The starting files exist before the watcher does, so their creation is not among the
        // reports.
        QVERIFY(writeFile(_root + "/old.txt"));
        QVERIFY(QDir(_root).mkpath("tree"));
        QVERIFY(writeFile(_root + "/tree/leaf.txt"));

        FolderWatcher watcher;
        // With a window of 0 a repeated batch is reported again, as the second row of
        // duplicateBatch() checks, so suppression cannot affect the result here.
        watcher.setDuplicateBatchWindow(0ms);
        QSignalSpy spy(&watcher, &FolderWatcher::pathChanged);
        watcher.startWatching(_root);
        QTRY_VERIFY(watcher.isReady());

        switch (operation) {
        case CreateFile:
            QVERIFY(writeFile(_root + "/new.txt"));
            break;
        case WriteFile:
            QVERIFY(writeFile(_root + "/old.txt", "more", Kiv::Test::WriteMode::Append));
            break;
        case RenameInside:
            QVERIFY(QFile::rename(_root + "/old.txt", _root + "/renamed.txt"));
            break;
        case MoveIn:
            // Written outside first, so that the rename is the only thing that happens to the file
            // inside the root.
            QVERIFY(writeFile(_outside + "/in.txt"));
            QVERIFY(QFile::rename(_outside + "/in.txt", _root + "/in.txt"));
            break;
        case MoveOut:
            QVERIFY(QFile::rename(_root + "/old.txt", _outside + "/old.txt"));
            break;
        case DeleteFile:
            QVERIFY(QFile::remove(_root + "/old.txt"));
            break;
        case MoveInDirectory:
            QVERIFY(QDir(_outside).mkpath("dir/sub"));
            QVERIFY(writeFile(_outside + "/dir/a.txt"));
            QVERIFY(writeFile(_outside + "/dir/sub/b.txt"));
            QVERIFY(QDir().rename(_outside + "/dir", _root + "/dir"));
            break;
        case MakeDirectoryThenFile:
            QVERIFY(QDir(_root).mkdir("made"));
            // The file is written only after the directory has been reported, which keeps the two
            // steps apart: this row is about a change made later in a new directory, not about
            // content it arrived with.
            QTRY_VERIFY(spiedPaths(spy).contains(_root + "/made"));
            QVERIFY(writeFile(_root + "/made/f.txt"));
            break;
        case DeleteDirectory:
            QVERIFY(QDir(_root + "/tree").removeRecursively());
            break;
        case WriteInMovedOutDirectory:
            QVERIFY(QDir().rename(_root + "/tree", _outside + "/tree"));
            // An inotify watch belongs to the directory itself, not to its name, so it would
            // follow the move. Writing right after the rename tests that such an event is not
            // passed on.
            QVERIFY(writeFile(_outside + "/tree/leaf.txt", "later", Kiv::Test::WriteMode::Append));
            break;
        case MoveDirectoryInside:
            QVERIFY(QDir().rename(_root + "/tree", _root + "/moved"));
            // Waits for the new name, so that late.txt is written after the move was handled and
            // has to be reported under "moved".
            QTRY_VERIFY(spiedPaths(spy).contains(_root + "/moved"));
            QVERIFY(writeFile(_root + "/moved/late.txt"));
            break;
        }
        waitForMarker(spy);
        // A failed QVERIFY inside waitForMarker() returns from that helper only, so the caller has
        // to stop by itself.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(relative(spiedPaths(spy)), expected);
    }

    // The last column counts reported paths, not batches. The paths are mere strings and need not
    // exist on disk.
    void duplicateBatch_data()
    {
        QTest::addColumn<QList<QStringList>>("batches");
        QTest::addColumn<int>("windowMs");
        QTest::addColumn<int>("reported");
        const QStringList a{"/r/a"};
        const QStringList b{"/r/b"};
        QTest::newRow("same path twice within the window") << QList<QStringList>{a, a} << 1000 << 1;
        QTest::newRow("same path twice after the window") << QList<QStringList>{a, a} << 0 << 2;
        // Only the batch just before is compared: the second "a" follows "b", so all three are
        // reported.
        QTest::newRow("another path in between") << QList<QStringList>{a, b, a} << 1000 << 3;
        // Order does not matter within a batch: the first one reports 2 paths and the second is
        // dropped as equal, which leaves 2.
        QTest::newRow("same set in another order")
            << QList<QStringList>{{"/r/a", "/r/b"}, {"/r/b", "/r/a"}} << 1000 << 2;
        // Batches are compared as a whole, so the lone path is reported again although it was in
        // the batch before: 2 + 1 = 3.
        QTest::newRow("a subset is no duplicate") << QList<QStringList>{{"/r/a", "/r/b"}, a} << 1000 << 3;
    }

    // Feeds the batches straight into changeDetected() without watching a folder. The count is
    // read with no event loop in between, so the signals must be emitted during the call.
    void duplicateBatch()
    {
        QFETCH(QList<QStringList>, batches);
        QFETCH(int, windowMs);
        QFETCH(int, reported);

        FolderWatcher watcher;
        watcher.setDuplicateBatchWindow(std::chrono::milliseconds(windowMs));
        QSignalSpy spy(&watcher, &FolderWatcher::pathChanged);
        for (const QStringList &batch : std::as_const(batches))
            watcher.changeDetected(batch);
        QCOMPARE(spy.count(), reported);
    }

    void excludedPathsIgnored()
    {
        FolderWatcher watcher;
        watcher.setDuplicateBatchWindow(0ms);
        // Records each path the check is asked about, which lets the test tell a path that was
        // refused from one that was never looked at.
        QStringList asked;
        watcher.setPathIgnoredCheck([&asked](const QString &path) {
            asked.append(path);
            return path.endsWith(".tmp") || path.endsWith("/excluded");
        });
        QSignalSpy spy(&watcher, &FolderWatcher::pathChanged);
        watcher.startWatching(_root);
        QTRY_VERIFY(watcher.isReady());

        QVERIFY(writeFile(_root + "/keep.txt"));
        QVERIFY(writeFile(_root + "/scratch.tmp"));
        QVERIFY(QDir(_outside).mkpath("dir/excluded"));
        QVERIFY(writeFile(_outside + "/dir/excluded/hidden-inside.txt"));
        QVERIFY(writeFile(_outside + "/dir/kept.txt"));
        // The directory arrives complete, so its content has to be found by walking it, and the
        // exclusion must hold there as well as for single events.
        QVERIFY(QDir().rename(_outside + "/dir", _root + "/dir"));
        waitForMarker(spy);
        if (QTest::currentTestFailed())
            return;

        QCOMPARE(relative(spiedPaths(spy)), (QSet<QString>{"keep.txt", "dir", "dir/kept.txt"}));
        QVERIFY(!asked.contains(_root + "/dir/excluded/hidden-inside.txt")); // not walked into
    }

    // The engine's own writes are dropped before any other check and not reported; a directory it made
    // is still looked into, since what was put there before its watch came told of itself by no event.
    void ownWritesDroppedFirst()
    {
        FolderWatcher watcher;
        watcher.setDuplicateBatchWindow(0ms);
        const QSet<QString> own{_root + "/own.txt", _root + "/made"};
        QStringList asked;
        // Excludes nothing and serves only to record which paths get as far as this check.
        watcher.setPathIgnoredCheck([&asked](const QString &path) {
            asked.append(path);
            return false;
        });
        watcher.setOwnWriteCheck([&own](const QString &path) { return own.contains(path); });
        QSignalSpy spy(&watcher, &FolderWatcher::pathChanged);
        watcher.startWatching(_root);
        QTRY_VERIFY(watcher.isReady());

        QVERIFY(writeFile(_root + "/own.txt"));
        QVERIFY(writeFile(_root + "/user.txt"));
        QVERIFY(QDir(_outside).mkpath("made"));
        QVERIFY(writeFile(_outside + "/made/put-in-early.txt"));
        QVERIFY(QDir().rename(_outside + "/made", _root + "/made"));
        waitForMarker(spy);
        if (QTest::currentTestFailed())
            return;

        // "made" is missing because it counts as an own write, yet the file it brought along is
        // reported, so dropping a directory must not skip its content.
        QCOMPARE(relative(spiedPaths(spy)), (QSet<QString>{"user.txt", "made/put-in-early.txt"}));
        // Shows the order of the two checks: an own write is dropped before the ignore check is
        // asked about it.
        QVERIFY(!asked.contains(_root + "/own.txt"));
    }

    void notificationTest_data()
    {
        QTest::addColumn<bool>("inside");
        QTest::newRow("test file inside the folder arrives") << true;
        QTest::newRow("test file never reported") << false;
    }

    void notificationTest()
    {
        QFETCH(bool, inside);
        FolderWatcher watcher;
        watcher.setNotificationTestTimeouts(20ms, 300ms);
        QSignalSpy changed(&watcher, &FolderWatcher::pathChanged);
        QSignalSpy unreliable(&watcher, &FolderWatcher::becameUnreliable);
        watcher.startWatching(_root);
        // A test file outside the tree stands for a file system whose notifications never come.
        const QString testFile = (inside ? _root : _outside) + "/.corvanesync.log";
        watcher.beginNotificationTest(testFile);

        if (inside) {
            QTRY_VERIFY(spiedPaths(changed).contains(testFile));
            // A count of 0 proves nothing until the 300 ms are over, so the deadline is waited out
            // first.
            QVERIFY(deadlinePassed(300ms));
            QCOMPARE(unreliable.count(), 0);
        } else {
            QVERIFY(unreliable.wait(5000));
            QCOMPARE(unreliable.count(), 1);
            QCOMPARE(unreliable.at(0).at(0).toString(),
                QStringLiteral("The watcher did not receive a test notification."));
            // Waits through another full deadline to show that the failure is reported once and
            // not repeated.
            QVERIFY(deadlinePassed(300ms));
            QCOMPARE(unreliable.count(), 1);
        }
        QTRY_VERIFY(!QFile::exists(testFile)); // the probe does not stay behind in the folder
        QVERIFY(watcher.notificationsReliable());
    }

    void queueOverflow()
    {
        // The kernel's limit on events waiting in one inotify instance; events beyond it are
        // discarded and replaced by a single overflow event.
        QFile limitFile("/proc/sys/fs/inotify/max_queued_events");
        QVERIFY(limitFile.open(QIODevice::ReadOnly));
        const int limit = limitFile.readAll().trimmed().toInt();
        QVERIFY(limit > 0);
        if (limit > 100000)
            QSKIP("The kernel's event queue is too long to overflow in a test");
        QLoggingCategory::setFilterRules(QStringLiteral("corvane.gui.folderwatcher.info=false"));

        FolderWatcher watcher;
        QSignalSpy lost(&watcher, &FolderWatcher::lostChanges);
        QSignalSpy changed(&watcher, &FolderWatcher::pathChanged);
        watcher.startWatching(_root);
        QTRY_VERIFY(watcher.isReady());

        // Holding the notifications back lets events pile up while the files are written. With a
        // limit of 16384, the loop makes 8192 + 100 = 8292 files and thus at least 16584 events,
        // 200 more than fit.
        watcher.setNotificationsHeld(true);
        // Each new file queues at least a creation and a close event.
        for (int i = 0; i < limit / 2 + 100; ++i)
            QVERIFY(writeFile(_root + QStringLiteral("/f%1").arg(i)));
        // Made once the queue is already full, so no event tells of it and the watcher has to
        // discover it by looking through the tree again.
        QVERIFY(QDir(_root).mkdir("d"));
        watcher.setNotificationsHeld(false);

        QVERIFY(lost.wait(10000));
        QCOMPARE(lost.count(), 1);
        // After an overflow the root itself is reported, with a trailing slash, in addition to the
        // files below it.
        QTRY_VERIFY(spiedPaths(changed).contains(_root + "/"));
        const QSet<QString> paths = spiedPaths(changed);
        QVERIFY(paths.contains(_root + "/f0"));
        // The last file of the loop, f8291 in the example above. Its events came after the queue
        // was full, so its path can only stem from a new walk.
        QVERIFY(paths.contains(_root + QStringLiteral("/f%1").arg(limit / 2 + 99)));

        // The tree is watched afterwards, the directory made after the overflow included.
        QVERIFY(writeFile(_root + "/d/after.txt"));
        QTRY_VERIFY(spiedPaths(changed).contains(_root + "/d/after.txt"));
        QLoggingCategory::setFilterRules(QString());
    }

    void manyFoldersShareOneInstance()
    {
        // More folders than the default per-user limit of 128 inotify instances.
        constexpr int count = 200;
        // Instances are compared with this starting value, so those that already exist in the
        // process do not matter.
        const int before = inotifyInstances();
        std::vector<std::unique_ptr<FolderWatcher>> watchers;
        // Both vectors hold pointers because QObjects can be neither copied nor moved. Equal
        // indexes belong together: spies[i] listens to watchers[i].
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        for (int i = 0; i < count; ++i) {
            const QString folder = _root + QStringLiteral("/folder%1").arg(i);
            QVERIFY(QDir(folder).mkpath(QStringLiteral("sub")));
            watchers.push_back(std::make_unique<FolderWatcher>());
            spies.push_back(std::make_unique<QSignalSpy>(watchers.back().get(), &FolderWatcher::pathChanged));
            watchers.back()->startWatching(folder);
        }
        // A second folder over the same directory as the first shares its watches.
        auto twin = std::make_unique<FolderWatcher>();
        twin->startWatching(_root + QStringLiteral("/folder0"));
        for (const auto &watcher : watchers)
            QTRY_VERIFY(watcher->isReady());
        QTRY_VERIFY(twin->isReady());
        // 201 watchers, the 200 in the vector and the twin, add one instance between them.
        QCOMPARE(inotifyInstances(), before + 1);

        // All files are written before the first check, so a change delivered to the wrong watcher
        // has a chance to show up in the comparison below.
        for (int i = 0; i < count; ++i)
            QVERIFY(writeFile(_root + QStringLiteral("/folder%1/sub/f.txt").arg(i)));
        for (int i = 0; i < count; ++i) {
            const QString expected = _root + QStringLiteral("/folder%1/sub/f.txt").arg(i);
            QTRY_VERIFY(spiedPaths(*spies[i]).contains(expected));
            QCOMPARE(spiedPaths(*spies[i]), QSet<QString>{expected}); // only its own folder's changes
        }

        // Stopping one of two folders over a directory leaves the other's watches in place.
        QSignalSpy twinChanged(twin.get(), &FolderWatcher::pathChanged);
        watchers[0].reset();
        QVERIFY(writeFile(_root + QStringLiteral("/folder0/sub/g.txt")));
        QTRY_VERIFY(spiedPaths(twinChanged).contains(_root + QStringLiteral("/folder0/sub/g.txt")));

        // A folder whose root goes away is watched again once it is back; the others carry on.
        QSignalSpy *second = spies[1].get();
        QVERIFY(QDir(_root + QStringLiteral("/folder1")).removeRecursively());
        QVERIFY(writeFile(_root + QStringLiteral("/folder2/h.txt")));
        // This report shows that the removal of folder1 did not stop delivery to the others.
        QTRY_VERIFY(spiedPaths(*spies[2]).contains(_root + QStringLiteral("/folder2/h.txt")));
        QVERIFY(QDir(_root).mkpath(QStringLiteral("folder1/back")));
        // Drops the reports of the first round and of the removal, so that only later ones count.
        second->clear();
        // The lambda runs again at each poll and rewrites the file each time. A write made before
        // the folder is watched again causes no event, so a single one could be missed for good.
        // The time allowed covers three retry pauses and 5 seconds more.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                writeFile(_root + QStringLiteral("/folder1/back/again.txt"));
                return spiedPaths(*second).contains(_root + QStringLiteral("/folder1/back/again.txt"));
            }(),
            3 * WatcherThread::retryPauseMs + 5000);

        // The instance goes with the last folder.
        watchers.clear();
        // The twin is still watching and keeps the shared instance open; it closes when the twin
        // goes too.
        QCOMPARE(inotifyInstances(), before + 1);
        twin.reset();
        QCOMPARE(inotifyInstances(), before);
    }

    void lockFiles()
    {
        // The lock file's name is the document's with "~$" in front, in the same folder. The
        // signals are expected to carry the document's path, not that of the lock file.
        const QString document = _root + "/Report.docx";
        const QString lockFile = _root + "/~$Report.docx";
        QVERIFY(writeFile(document));

        FolderWatcher watcher;
        watcher.setDuplicateBatchWindow(0ms);
        watcher.setFileLockingCheck([] { return true; });
        watcher.folderAccountCapabilitiesChanged();
        QSignalSpy imposed(&watcher, &FolderWatcher::filesLockImposed);
        QSignalSpy found(&watcher, &FolderWatcher::lockedFilesFound);
        QSignalSpy released(&watcher, &FolderWatcher::filesLockReleased);
        QSignalSpy changed(&watcher, &FolderWatcher::pathChanged);
        watcher.startWatching(_root);
        QTRY_VERIFY(watcher.isReady());

        QElapsedTimer sinceLockFile;
        // Started before the write, so the measured time can be longer than the watcher's delay
        // but never shorter.
        sinceLockFile.start();
        QVERIFY(writeFile(lockFile));
        QVERIFY(imposed.wait(5000));
        // Handed over only after the debounce interval has passed without another batch (a coarse
        // timer may fire up to 5% early).
        QVERIFY2(sinceLockFile.elapsed() >= FolderWatcher::lockChangeDebounceInterval.count() * 95 / 100,
            qPrintable(QString::number(sinceLockFile.elapsed())));
        QCOMPARE(imposed.count(), 1);
        QCOMPARE(imposed.at(0).at(0).value<QSet<QString>>(), QSet<QString>{document});
        QCOMPARE(found.count(), 1);
        QCOMPARE(found.at(0).at(0).value<QSet<QString>>(), QSet<QString>{document});
        QVERIFY(spiedPaths(changed).contains(lockFile)); // lock files stay in the stream
        QCOMPARE(released.count(), 0);

        // Removing the lock file must release the same document, and must not count as another
        // imposed lock.
        QVERIFY(QFile::remove(lockFile));
        QVERIFY(released.wait(5000));
        QCOMPARE(released.at(0).at(0).value<QSet<QString>>(), QSet<QString>{document});
        QCOMPARE(imposed.count(), 1);
    }

    void permissionTest_data()
    {
        QTest::addColumn<uid_t>("uid");
        // Run as root, this row expects unreliable permissions and the next one reliable ones. Run
        // as an ordinary user, this row expects reliable ones and the next is skipped, unless that
        // user has the very same id.
        QTest::newRow("this process") << ::geteuid();
        QTest::newRow("unprivileged user") << uid_t(65534);
    }

    void permissionTest()
    {
        QFETCH(uid_t, uid);
        const QString testFile = _root + "/.corvanepermissions.log";
        // Root writes read-only files anyway, so the test must find the permissions unreliable there.
        const bool expectReliable = uid != 0;

        if (uid == ::geteuid()) {
            FolderWatcher watcher;
            watcher.performSetPermissionsTest(testFile);
            QCOMPARE(watcher.permissionsReliable(), expectReliable);
        } else {
            if (::geteuid() != 0)
                QSKIP("Another user can only be tried as root");
            // The child has to create its probe file here after giving up root, so it needs to own
            // the folder.
            QVERIFY(::chown(_root.toLocal8Bit().constData(), uid, uid) == 0);
            // QTemporaryDir creates its directory for the owner alone. Without this the other user
            // could not even reach the root folder inside it.
            QVERIFY(::chmod(QFile::encodeName(QDir(_root + "/..").canonicalPath()).constData(), 0755) == 0);
            // Giving up root cannot be undone within a process, so a child does it and passes the
            // verdict back as its exit status.
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                // Keeps the child's messages out of the output it shares with the parent's test
                // log.
                qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
                // The group has to change first, because after setuid() the process may no longer
                // change it. Status 2 marks a failure here, apart from 0 for reliable and 1 for
                // unreliable.
                if (::setgid(uid) != 0 || ::setuid(uid) != 0)
                    ::_exit(2);
                FolderWatcher watcher;
                watcher.performSetPermissionsTest(testFile);
                ::_exit(watcher.permissionsReliable() ? 0 : 1);
            }
            int status = 0;
            QCOMPARE(::waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status));
            QCOMPARE(WEXITSTATUS(status), expectReliable ? 0 : 1);
        }
        // In both branches the probe has to remove its own file.
        QVERIFY(!QFile::exists(testFile));
    }

    // A second folder on the same file system takes the first one's verdict without probing: a
    // file already at its probe path is neither changed nor removed.
    void permissionTestOncePerFileSystem()
    {
        FolderWatcher first;
        first.performSetPermissionsTest(_root + "/.corvanepermissions.log");

        const QString second = _outside + "/.corvanepermissions.log";
        QFile file(second);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("mine");
        file.close();
        FolderWatcher watcher;
        watcher.performSetPermissionsTest(second);
        QCOMPARE(watcher.permissionsReliable(), first.permissionsReliable());
        // Opening fails if the probe removed the file, and the content differs if the probe wrote
        // to it.
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("mine"));
    }
};

// Provides a QCoreApplication without a GUI, whose event loop the spies and the QTRY macros need.
// The moc file is included below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestFolderWatcher)
#include "tst_folderwatcher.moc"
