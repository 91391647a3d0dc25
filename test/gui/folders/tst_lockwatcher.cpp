/*
 * Checks a watcher that polls files and signals a path once no lock stands in the way any more. A
 * helper takes a real write lock, either in this process or in a forked child, so that both kinds
 * of owner are met. The tests add paths, run passes by hand with checkFiles or leave them to the
 * check interval, and judge the result by the fileUnlocked signals. A path is expected to be
 * reported once and then dropped.
 */
#include "folders/lockwatcher.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Kiv;
using namespace std::chrono_literals;

namespace {

// Holds a write lock on a file until released, either through a second descriptor of this process
// or from a child process.
class LockHolder {
public:
    // The file must already exist, as neither open call creates it. A failed step leaves _locked
    // false instead of raising an error, so callers have to check isLocked.
    LockHolder(const QString &path, bool inChild)
    {
        const QByteArray name = QFile::encodeName(path);
        if (!inChild) {
            _fd = ::open(name.constData(), O_RDWR | O_CLOEXEC);
            // The zeroed fields matter: l_start and l_len of 0 cover the whole file however large
            // it grows, and F_OFD_SETLK requires l_pid to be 0.
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            // This kind of lock belongs to the open descriptor, so it conflicts with other
            // descriptors of the same process. A classic F_SETLK lock would not block its own
            // process.
            _locked = _fd >= 0 && ::fcntl(_fd, F_OFD_SETLK, &lock) == 0;
            return;
        }
        // fromChild carries one byte with the result of locking. toChild carries no data: closing
        // its write end tells the child to exit.
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            return;
        _child = ::fork();
        // The child first closes the ends it does not use. If it kept its own copy of toChild's
        // write end, its read below would never see the end of the pipe.
        if (_child == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            // Classic process-owned lock, as another program would hold it.
            const int fd = ::open(name.constData(), O_RDWR);
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0) ? '1' : '0';
            [[maybe_unused]] auto written = ::write(fromChild[1], &ok, 1);
            char byte;
            [[maybe_unused]] auto read = ::read(toChild[0], &byte, 1); // returns when the parent closes
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        _toChild = toChild[1];
        char answer = '0';
        // Blocks until the child has tried to lock, so the lock is in place when the constructor
        // returns. If the child dies first, read returns 0 and the lock counts as not taken.
        _locked = _child > 0 && ::read(fromChild[0], &answer, 1) == 1 && answer == '1';
        ::close(fromChild[0]);
    }
    ~LockHolder() { release(); }

    bool isLocked() const { return _locked; }

    // Closing the descriptor drops the lock of this process. For a child, closing the pipe ends
    // it, and waitpid makes sure that its lock is gone on return. Both descriptors become -1, so
    // the destructor's second call does nothing.
    void release()
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
        if (_toChild >= 0) {
            ::close(_toChild);
            _toChild = -1;
            ::waitpid(_child, nullptr, 0);
        }
    }

private:
    int _fd = -1;
    int _toChild = -1;
    pid_t _child = -1;
    bool _locked = false;
};

} // namespace

class TestLockWatcher : public QObject {
    Q_OBJECT

private slots:
    void releasedLockIsReported_data()
    {
        QTest::addColumn<bool>("inChild");
        QTest::newRow("second descriptor of this process") << false;
        QTest::newRow("another process") << true;
    }

    void releasedLockIsReported()
    {
        QFETCH(bool, inChild);
        QTemporaryDir dir;
        const QString path = dir.filePath("Report.docx");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        LockHolder holder(path, inChild);
        QVERIFY(holder.isLocked());

        LockWatcher watcher;
        QSignalSpy unlocked(&watcher, &LockWatcher::fileUnlocked);
        watcher.addFile(path);
        watcher.addFile(path);
        watcher.checkFiles();
        watcher.checkFiles();
        QCOMPARE(unlocked.count(), 0); // still locked: tested again and again, never reported

        // No pass is run by hand until the signal arrives, so the timed check alone must notice
        // the release.
        watcher.setCheckInterval(20ms);
        holder.release();
        QVERIFY(unlocked.wait(5000));
        QCOMPARE(unlocked.count(), 1);
        QCOMPARE(unlocked.at(0).at(0).toString(), path);

        watcher.checkFiles(); // added twice, reported once and then forgotten
        QCOMPARE(unlocked.count(), 1);
    }

    void onePassReportsEveryReleasedFile()
    {
        QTemporaryDir dir;
        const QString free = dir.filePath("free.txt");
        const QString gone = dir.filePath("gone.txt"); // deleted files count as released
        QFile file(free);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        LockWatcher watcher;
        QSignalSpy unlocked(&watcher, &LockWatcher::fileUnlocked);
        watcher.addFile(free);
        watcher.addFile(gone);
        QCOMPARE(unlocked.count(), 0); // nothing is tested when a file is added

        watcher.checkFiles();
        QCOMPARE(unlocked.count(), 2);
        // Compared as a set, because the order of reports within one pass is not part of the
        // expectation.
        QSet<QString> reported{unlocked.at(0).at(0).toString(), unlocked.at(1).at(0).toString()};
        QCOMPARE(reported, (QSet<QString>{free, gone}));
    }

    void pathAddedDuringPassWaitsForNextPass()
    {
        QTemporaryDir dir;
        const QString first = dir.filePath("first.txt");
        const QString second = dir.filePath("second.txt");
        LockWatcher watcher;
        QStringList reported;
        // The slot runs directly inside checkFiles, so second is added while the pass is still
        // going. Neither file exists, so each counts as released as soon as it is tested.
        connect(&watcher, &LockWatcher::fileUnlocked, this, [&](const QString &path) {
            reported.append(path);
            if (path == first)
                watcher.addFile(second);
        });
        watcher.addFile(first);
        watcher.checkFiles();
        QCOMPARE(reported, QStringList{first});
        watcher.checkFiles();
        QCOMPARE(reported, (QStringList{first, second}));
    }
};

QTEST_GUILESS_MAIN(TestLockWatcher)
#include "tst_lockwatcher.moc"
