#include "singleinstance/qtlocalpeer.h"
#include "singleinstance/qtlockedfile.h"
#include "singleinstance/qtsingleapplication.h"
#include "singleinstance/sessionkey.h"
#include "testenv.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <array>
#include <charconv>
#include <functional>
#include <memory>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace SharedTools;

namespace {

constexpr int ListSlots = 128;

/// One run of the helper program, with this test's environment (its private runtime folder).
class Helper {
public:
    explicit Helper(const QStringList &arguments, std::function<void()> childSetup = {},
        const QProcessEnvironment &extra = {})
    {
        if (childSetup)
            _process.setChildProcessModifier(childSetup);
        _process.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/singleinstancehelper"));
        _process.setArguments(arguments);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(extra);
        _process.setProcessEnvironment(env);
        _process.start();
    }
    ~Helper()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished();
        }
    }

    /// Waits for the next line of output; empty when none came.
    QString nextLine(int timeout = 20000)
    {
        const QDeadlineTimer deadline(timeout);
        while (!_process.canReadLine() && !deadline.hasExpired()) {
            if (!_process.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
                break;
        }
        return _process.canReadLine() ? QString::fromUtf8(_process.readLine()).trimmed() : QString();
    }

    /// Waits for the end; the exit code, or -100 when it did not end normally.
    int exitCode(int timeout = 20000)
    {
        if (!_process.waitForFinished(timeout) || _process.exitStatus() != QProcess::NormalExit)
            return -100;
        return _process.exitCode();
    }

    void kill()
    {
        _process.kill();
        _process.waitForFinished();
    }

    void closeInput() { _process.closeWriteChannel(); }
    QString standardError() { return QString::fromUtf8(_process.readAllStandardError()); }
    qint64 pid() const { return _process.processId(); }

private:
    QProcess _process;
};

int send(const QString &appId, const QString &message)
{
    Helper sender({appId, QStringLiteral("--send"), message});
    return sender.exitCode();
}

/// Starts an instance that must be the first; null (with the reason logged) when it is not.
std::unique_ptr<Helper> startPrimary(const QString &appId, const QStringList &extra = {})
{
    auto primary = std::make_unique<Helper>(QStringList{appId} + extra);
    const QString line = primary->nextLine();
    if (line != QStringLiteral("primary ") + QString::number(primary->pid())) {
        qWarning() << "not the first instance:" << line << primary->standardError();
        return nullptr;
    }
    return primary;
}

/// The instance list as the instances share it; reads and writes take the list's lock.
class InstanceList {
public:
    explicit InstanceList(const QString &appId)
        : _appId(appId)
        , _file(instanceListPath(appId))
    {
    }

    QString path() const { return _file.fileName(); }

    QList<qint64> read()
    {
        QtLockedFile lock(instancesLockFilePath(_appId));
        lock.open(QIODevice::ReadWrite);
        lock.lock(QtLockedFile::WriteLock);
        std::array<qint64, ListSlots> list{};
        if (_file.open(QIODevice::ReadOnly)) {
            _file.read(reinterpret_cast<char *>(list.data()), sizeof(list));
            _file.close();
        }
        QList<qint64> pids;
        for (int i = 0; i < ListSlots && list[i] != 0; ++i)
            pids.append(list[i]);
        return pids;
    }

    bool write(const QList<qint64> &pids)
    {
        QtLockedFile lock(instancesLockFilePath(_appId));
        lock.open(QIODevice::ReadWrite);
        lock.lock(QtLockedFile::WriteLock);
        std::array<qint64, ListSlots> list{};
        std::copy(pids.cbegin(), pids.cend(), list.begin());
        const bool written = _file.open(QIODevice::WriteOnly)
            && _file.write(reinterpret_cast<const char *>(list.data()), sizeof(list)) == qint64(sizeof(list));
        _file.close();
        return written;
    }

private:
    QString _appId;
    QFile _file;
};

/// Segments of System V shared memory made by process `pid`, from the kernel's table.
int sharedMemorySegmentsMadeBy(qint64 pid)
{
    QFile table(QStringLiteral("/proc/sysvipc/shm"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    int count = 0;
    table.readLine(); // the heading
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        // key shmid perms size cpid ...
        if (fields.size() > 4 && fields.at(4).toLongLong() == pid)
            ++count;
    }
    return count;
}

/// An id other than `appId` with the same 16-bit session key.
QString idSharingTheSessionKey(const QString &appId)
{
    for (int n = 0;; ++n) {
        const QString other = appId + QLatin1Char('-') + QString::number(n);
        if (sessionKey(other) == sessionKey(appId))
            return other;
    }
}

/// Process ids that no process can have (above the kernel's limit of 2^22) and whose peer names
/// all share one key: one peer in this test then stands for all of them, and a new instance's own
/// key meets theirs with a chance of only 1 in 65536.
QList<qint64> impossiblePidsSharingOneKey(const QString &appId, int count)
{
    QByteArray id = appId.toUtf8() + '-';
    const qsizetype prefixSize = id.size();
    id.resize(prefixSize + 24);
    QList<qint64> pids;
    quint16 key = 0;
    for (qint64 pid = 5000000; pids.size() < count; ++pid) {
        char *const digits = id.data() + prefixSize;
        const auto end = std::to_chars(digits, id.data() + id.size(), pid).ptr;
        const quint16 checksum = qChecksum(QByteArrayView(id.constData(), end - id.constData()));
        if (pids.isEmpty())
            key = checksum;
        if (checksum == key)
            pids.append(pid);
    }
    return pids;
}

QByteArray wireMessage(const QByteArray &utf8)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.writeBytes(utf8.constData(), static_cast<uint>(utf8.size()));
    return bytes;
}

} // namespace

/// A client in a child process of this test, made with fork and no exec (so it needs no access to the
/// build folder): it may change its user first, connects to socketPath, writes head, then one byte of
/// drip every dripIntervalMs for dripCount times, and ends with 0 when "ack" came back, 1 when not, 2
/// when it could not connect, 99 when it could not change its user.
class ForkedClient {
public:
    ForkedClient(const QString &socketPath, const QByteArray &head, uid_t asUser = 0, int dripCount = 0,
        int dripIntervalMs = 0)
    {
        const QByteArray path = QFile::encodeName(socketPath);
        _pid = ::fork();
        if (_pid != 0)
            return;
        ::alarm(30);
        if (asUser != 0 && (::setgid(asUser) != 0 || ::setuid(asUser) != 0))
            ::_exit(99);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            ::_exit(2);
        ::signal(SIGPIPE, SIG_IGN);
        if (::write(fd, head.constData(), head.size()) != head.size())
            ::_exit(1);
        for (int i = 0; i < dripCount; ++i) {
            ::usleep(static_cast<useconds_t>(dripIntervalMs) * 1000);
            if (::write(fd, "x", 1) != 1)
                ::_exit(1);
        }
        char answer[3] = {};
        qsizetype got = 0;
        while (got < 3) {
            const ssize_t n = ::read(fd, answer + got, 3 - got);
            if (n <= 0)
                ::_exit(1);
            got += n;
        }
        ::_exit(std::memcmp(answer, "ack", 3) == 0 ? 0 : 1);
    }
    ~ForkedClient()
    {
        if (_pid > 0 && !_reaped) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    /// The exit code; -1 when it was ended by a signal.
    int exitCode()
    {
        int status = 0;
        if (_pid <= 0 || ::waitpid(_pid, &status, 0) != _pid)
            return -1;
        _reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t _pid = -1;
    bool _reaped = false;
};

class TestSingleInstance : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        _env = std::make_unique<Kiv::Test::TestEnv>();
        QVERIFY(_env->isValid());
    }
    void cleanup() { _env.reset(); }

    void namesLiveInAPrivateFolder()
    {
        const QString appId = uniqueAppId();
        QCOMPARE(QFileInfo(peerSocketPath(appId)).absolutePath(), _env->runtimeDir());
        QVERIFY(instancesLockFilePath(appId).startsWith(_env->runtimeDir() + QLatin1Char('/')));
        QVERIFY(instanceListPath(appId).startsWith(_env->runtimeDir() + QLatin1Char('/')));
        QVERIFY(peerSocketPath(appId).endsWith(QLatin1Char('-') + QString::number(::getuid(), 16)));

        // A runtime folder others can enter is not used; the fallback is private to this user.
        const QByteArray savedTmp = qgetenv("TMPDIR");
        const auto restoreTmp = qScopeGuard([&] {
            if (savedTmp.isNull())
                qunsetenv("TMPDIR");
            else
                qputenv("TMPDIR", savedTmp);
        });
        qputenv("TMPDIR", QFile::encodeName(_env->makeDir(QStringLiteral("tmp"))));
        QVERIFY(QFile::setPermissions(_env->runtimeDir(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        const QString fallback = instanceDirectory();
        QCOMPARE(fallback, QDir::tempPath() + QStringLiteral("/qtsingleapplication-") + QString::number(::getuid()));
        struct stat st { };
        QCOMPARE(::lstat(QFile::encodeName(fallback).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0700u);
        QCOMPARE(st.st_uid, ::geteuid());
    }

    void emptyPeerIdStandsForTheProgram()
    {
        QtLocalPeer peer(nullptr, QString());
        QCOMPARE(peer.applicationId(), QCoreApplication::applicationFilePath());
        QCOMPARE(peer.socketName(), peerSocketPath(QCoreApplication::applicationFilePath()));
    }

    void lockedFileExcludesOtherOpenFiles_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::addColumn<bool>("bothHeld");
        QTest::newRow("read, read") << int(QtLockedFile::ReadLock) << int(QtLockedFile::ReadLock) << true;
        QTest::newRow("read, write") << int(QtLockedFile::ReadLock) << int(QtLockedFile::WriteLock) << false;
        QTest::newRow("write, read") << int(QtLockedFile::WriteLock) << int(QtLockedFile::ReadLock) << false;
        QTest::newRow("write, write") << int(QtLockedFile::WriteLock) << int(QtLockedFile::WriteLock) << false;
    }

    void lockedFileExcludesOtherOpenFiles()
    {
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(bool, bothHeld);
        const QString path = _env->runtimeDir() + QStringLiteral("/probe-lockfile");
        QtLockedFile a(path);
        QtLockedFile b(path);
        QVERIFY(a.open(QIODevice::ReadWrite));
        QVERIFY(b.open(QIODevice::ReadWrite));

        QVERIFY(a.lock(QtLockedFile::LockMode(first), false));
        QCOMPARE(b.lock(QtLockedFile::LockMode(second), false), bothHeld);
        if (!bothHeld) {
            // Released by its holder (a writer also removes the file): the other gets it on the
            // path's current file, which exists again.
            QVERIFY(a.unlock());
            QVERIFY(b.lock(QtLockedFile::LockMode(second), false));
            QVERIFY(QFile::exists(path));
            QVERIFY(!a.lock(QtLockedFile::WriteLock, false));
        }
    }

    void messageReachesTheRunningInstance_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("show main dialog") << QStringLiteral("MSG_SHOWMAINDIALOG");
        QTest::newRow("options") << QStringLiteral("MSG_PARSEOPTIONS:/usr/bin/vandra|--logwindow");
        QTest::newRow("non-ASCII path") << QStringLiteral("MSG_PARSEOPTIONS:/usr/bin/vandra|--confdir|/tmp/Grüße ✓");
    }

    void messageReachesTheRunningInstance()
    {
        QFETCH(QString, message);
        const QString appId = uniqueAppId();
        auto primary = startPrimary(appId);
        QVERIFY(primary);

        Helper second({appId});
        QCOMPARE(second.nextLine(), QStringLiteral("secondary ") + QString::number(primary->pid()));
        QCOMPARE(second.exitCode(), 3);

        QCOMPARE(send(appId, message), 0);
        QCOMPARE(primary->nextLine(), QStringLiteral("message ") + message);

        QCOMPARE(send(appId, QStringLiteral("quit")), 0);
        QCOMPARE(primary->exitCode(), 0);
        QCOMPARE(send(appId, QStringLiteral("MSG_SHOWMAINDIALOG")), 2);
    }

    void wireFormatIsLengthThenUtf8AndAnswerIsAck()
    {
        const QString appId = uniqueAppId();
        auto primary = startPrimary(appId);
        QVERIFY(primary);

        QLocalSocket socket;
        socket.connectToServer(peerSocketPath(appId + QLatin1Char('-') + QString::number(primary->pid())));
        QVERIFY(socket.waitForConnected(5000));
        socket.write(QByteArray("\0\0\0\x12", 4) + "MSG_SHOWMAINDIALOG");
        QTRY_COMPARE(socket.bytesAvailable(), 3);
        QCOMPARE(socket.readAll(), QByteArray("ack"));
        QCOMPARE(primary->nextLine(), QStringLiteral("message MSG_SHOWMAINDIALOG"));
        QCOMPARE(send(appId, QStringLiteral("quit")), 0);
        QCOMPARE(primary->exitCode(), 0);
    }

    void truncatedMessageIsDropped_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("senderHangsUp");
        const QByteArray whole = wireMessage("MSG_PARSEOPTIONS:/usr/bin/vandra|--quit");
        QTest::newRow("half the text, then silence") << whole.left(20) << false;
        QTest::newRow("half the text, then hang-up") << whole.left(20) << true;
        QTest::newRow("length only, then silence") << whole.left(4) << false;
        QTest::newRow("part of the length, then silence") << whole.left(2) << false;
        QTest::newRow("all but the last byte, then hang-up") << whole.chopped(1) << true;
    }

    void truncatedMessageIsDropped()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, senderHangsUp);
        const QString appId = uniqueAppId();
        auto primary = startPrimary(appId, {QStringLiteral("--receive-timeout"), QStringLiteral("300")});
        QVERIFY(primary);

        QLocalSocket socket;
        socket.connectToServer(peerSocketPath(appId + QLatin1Char('-') + QString::number(primary->pid())));
        QVERIFY(socket.waitForConnected(5000));
        socket.write(bytes);
        QVERIFY(socket.waitForBytesWritten(5000));
        if (senderHangsUp) {
            socket.disconnectFromServer();
        } else {
            // The receiver gives up on the stalled message and closes without an answer.
            QVERIFY(socket.state() == QLocalSocket::UnconnectedState || socket.waitForDisconnected(10000));
            QCOMPARE(socket.readAll(), QByteArray());
        }

        // Nothing was delivered: the next message is the first the instance reports.
        QCOMPARE(send(appId, QStringLiteral("after")), 0);
        QCOMPARE(primary->nextLine(), QStringLiteral("message after"));
        QCOMPARE(send(appId, QStringLiteral("quit")), 0);
        QCOMPARE(primary->exitCode(), 0);
        QVERIFY(primary->standardError().contains(QStringLiteral("Message dropped")) || bytes.size() < 4);
    }

    // The message is read from the event loop: a sender that drips its bytes does not hold up the
    // running instance, and one that announces more than a command line is turned away at once.
    void slowSenderDoesNotHoldUpTheInstance()
    {
        const QString appId = uniqueAppId();
        auto primary = startPrimary(appId, {QStringLiteral("--receive-timeout"), QStringLiteral("20000")});
        QVERIFY(primary);
        const QString socketPath = peerSocketPath(appId + QLatin1Char('-') + QString::number(primary->pid()));

        ForkedClient dripper(socketPath, QByteArray("\x00\x0f\x42\x40", 4), 0, 200, 100);
        QCOMPARE(send(appId, QStringLiteral("meanwhile")), 0);
        QCOMPARE(primary->nextLine(), QStringLiteral("message meanwhile"));

        ForkedClient oversized(socketPath, QByteArray("\x7f\xff\xff\xff", 4) + QByteArray(64, 'x'));
        QCOMPARE(oversized.exitCode(), 1);
        QCOMPARE(send(appId, QStringLiteral("quit")), 0);
        QCOMPARE(primary->exitCode(), 0);
        QVERIFY(primary->standardError().contains(QStringLiteral("the sender announced 2147483647 bytes")));
    }

    void connectionFromAnotherUserIsRefused()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to run a client as another user");
        const QString appId = uniqueAppId();
        auto primary = startPrimary(appId);
        QVERIFY(primary);
        const QString socketPath = peerSocketPath(appId + QLatin1Char('-') + QString::number(primary->pid()));

        // Open the way to the socket, as a careless folder or socket mode would: the peer check
        // must still turn the other user away.
        const auto openToAll = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup
            | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(_env->root(), openToAll));
        QVERIFY(QFile::setPermissions(_env->runtimeDir(), openToAll));
        QCOMPARE(::chmod(QFile::encodeName(socketPath).constData(), 0777), 0);

        // The stranger runs no program of the build: the checkout may lie where other users cannot enter.
        ForkedClient stranger(socketPath, wireMessage("MSG_PARSEOPTIONS:x|--quit"), 65534);
        QCOMPARE(stranger.exitCode(), 1);
        QVERIFY(QFile::setPermissions(_env->runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        Helper owner({socketPath, QStringLiteral("--raw-send"), QStringLiteral("after")});
        QCOMPARE(owner.exitCode(), 0);
        QCOMPARE(primary->nextLine(), QStringLiteral("message after"));
        QCOMPARE(send(appId, QStringLiteral("quit")), 0);
        QCOMPARE(primary->exitCode(), 0);
        QVERIFY(primary->standardError().contains(QStringLiteral("refused a connection from another user")));
    }

    void simultaneousStartsLeaveOnePrimary()
    {
        const QString appId = uniqueAppId();
        constexpr int Starts = 5;
        std::vector<std::unique_ptr<Helper>> helpers;
        for (int i = 0; i < Starts; ++i)
            helpers.push_back(std::make_unique<Helper>(QStringList{appId}));

        Helper *primary = nullptr;
        QStringList seconds;
        for (const auto &helper : helpers) {
            const QString line = helper->nextLine();
            if (line.startsWith(QStringLiteral("primary "))) {
                QVERIFY2(!primary,
                    qPrintable(QStringLiteral("two instances think they are the first: %1 and %2\n%3\n%4")
                                   .arg(primary ? primary->pid() : 0)
                                   .arg(helper->pid())
                                   .arg(primary ? primary->standardError() : QString(), helper->standardError())));
                primary = helper.get();
            } else {
                QVERIFY2(line.startsWith(QStringLiteral("secondary ")), qPrintable(line + helper->standardError()));
                seconds.append(line);
            }
        }
        QVERIFY(primary);
        for (const QString &line : std::as_const(seconds))
            QCOMPARE(line, QStringLiteral("secondary ") + QString::number(primary->pid()));

        QCOMPARE(send(appId, QStringLiteral("quit")), 0);
        QCOMPARE(primary->nextLine(), QStringLiteral("message quit"));
        QCOMPARE(primary->exitCode(), 0);
    }

    // Programs with another runtime folder cannot reach our instances; they must not see or edit
    // our instance list either (they would drop our running instance from it).
    void anotherRuntimeFolderLeavesTheListAlone()
    {
        const QString appId = uniqueAppId();
        auto primary = startPrimary(appId);
        QVERIFY(primary);

        QTemporaryDir otherRuntime;
        QVERIFY(otherRuntime.isValid());
        QVERIFY(QFile::setPermissions(otherRuntime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QProcessEnvironment elsewhere;
        elsewhere.insert(QStringLiteral("XDG_RUNTIME_DIR"), otherRuntime.path());
        // Finds no instance there, and tidies its list on the way out.
        Helper stranger({appId, QStringLiteral("--send"), QStringLiteral("hello")}, {}, elsewhere);
        QCOMPARE(stranger.exitCode(), 2);

        Helper second({appId});
        QCOMPARE(second.nextLine(), QStringLiteral("secondary ") + QString::number(primary->pid()));
        QCOMPARE(second.exitCode(), 3);
        InstanceList list(appId);
        QCOMPARE(list.read(), QList<qint64>{primary->pid()});
    }

    // The session key has 16 bits: another program's id can share it, and with it the lock file.
    // Its instances must not see or edit our list.
    void programSharingTheSessionKeyLeavesTheListAlone()
    {
        const QString appId = uniqueAppId();
        const QString otherId = idSharingTheSessionKey(appId);
        auto primary = startPrimary(appId);
        QVERIFY(primary);
        auto other = startPrimary(otherId);
        QVERIFY(other);

        Helper second({appId});
        QCOMPARE(second.nextLine(), QStringLiteral("secondary ") + QString::number(primary->pid()));
        QCOMPARE(second.exitCode(), 3);
        QCOMPARE(InstanceList(appId).read(), QList<qint64>{primary->pid()});
        QCOMPARE(InstanceList(otherId).read(), QList<qint64>{other->pid()});

        QCOMPARE(send(otherId, QStringLiteral("quit")), 0);
        QCOMPARE(other->nextLine(), QStringLiteral("message quit"));
        QCOMPARE(other->exitCode(), 0);
        QCOMPARE(send(appId, QStringLiteral("quit")), 0);
        QCOMPARE(primary->nextLine(), QStringLiteral("message quit"));
        QCOMPARE(primary->exitCode(), 0);
        // The last instance out leaves no list behind.
        QVERIFY(!QFile::exists(InstanceList(appId).path()));
    }

    void fullInstanceList_data()
    {
        QTest::addColumn<bool>("listedInstancesRun");
        QTest::newRow("ended instances make room") << false;
        QTest::newRow("all running: the new one stays out") << true;
    }

    void fullInstanceList()
    {
        QFETCH(bool, listedInstancesRun);
        const QString appId = uniqueAppId();
        const QList<qint64> listed = impossiblePidsSharingOneKey(appId, QtSingleApplication::MaxInstances);

        InstanceList list(appId);
        QVERIFY(list.write(listed));

        // One peer serving the shared name makes every listed instance look alive.
        std::unique_ptr<QtLocalPeer> alive;
        if (listedInstancesRun) {
            alive = std::make_unique<QtLocalPeer>(nullptr, appId + QLatin1Char('-') + QString::number(listed.first()));
            QVERIFY(!alive->isClient());
        }

        Helper instance({appId});
        const QString line = instance.nextLine();
        if (listedInstancesRun) {
            QCOMPARE(line, QStringLiteral("secondary ") + QString::number(listed.first()));
            QCOMPARE(instance.exitCode(), 3);
            QVERIFY(instance.standardError().contains(QStringLiteral("Instance list is full")));
            QCOMPARE(list.read(), listed);
        } else {
            QCOMPARE(line, QStringLiteral("primary ") + QString::number(instance.pid()));
            QCOMPARE(list.read(), QList<qint64>{instance.pid()});
            QCOMPARE(send(appId, QStringLiteral("quit")), 0);
            QCOMPARE(instance.exitCode(), 0);
            QCOMPARE(list.read(), QList<qint64>{});
        }
    }

    // An ended instance's id, left in the list, can come back as a later start's own: that start must
    // not stay ahead of the first instance, or a start passing meanwhile takes it for the first.
    void ownIdLeftInTheListDoesNotPutAStartFirst()
    {
        const QString appId = uniqueAppId();
        auto primary = startPrimary(appId);
        QVERIFY(primary);
        InstanceList list(appId);
        const QByteArray listPath = QFile::encodeName(list.path());

        // Before it runs, the passing start finds its own id listed ahead of the first instance.
        Helper passing({appId, QStringLiteral("--linger")}, [listPath] {
            const int fd = ::open(listPath.constData(), O_RDWR);
            qint64 ids[3] = {::getpid(), 0, 0};
            if (fd < 0 || ::pread(fd, &ids[1], sizeof(qint64), 0) != sizeof(qint64)
                || ::pwrite(fd, ids, sizeof(ids), 0) != sizeof(ids))
                ::_exit(98);
            ::close(fd);
        });
        const QString first = QString::number(primary->pid());
        QCOMPARE(passing.nextLine(), QStringLiteral("secondary ") + first);
        QCOMPARE(list.read(), (QList<qint64>{primary->pid(), passing.pid()}));

        Helper next({appId});
        QCOMPARE(next.nextLine(), QStringLiteral("secondary ") + first);
        QCOMPARE(next.exitCode(), 3);
        passing.closeInput();
        QCOMPARE(passing.exitCode(), 3);
        QCOMPARE(list.read(), QList<qint64>{primary->pid()});
    }

    void killedInstanceDoesNotBlockANewStart()
    {
        const QString appId = uniqueAppId();
        auto killed = startPrimary(appId);
        QVERIFY(killed);
        const qint64 killedPid = killed->pid();
        Helper lockHolder({appId, QStringLiteral("--hold-instance-lock")});
        QCOMPARE(lockHolder.nextLine(), QStringLiteral("locked"));
        killed->kill();
        lockHolder.kill();

        // Its locks went with it; its socket and lock files are still there, and nothing outside the
        // private folder.
        QVERIFY(QFile::exists(peerSocketPath(appId + QLatin1Char('-') + QString::number(killedPid))));
        QCOMPARE(sharedMemorySegmentsMadeBy(killedPid), 0);
        auto next = startPrimary(appId);
        QVERIFY(next);
        // The killed instance's id left the list when the next one joined it.
        QCOMPARE(InstanceList(appId).read(), QList<qint64>{next->pid()});
        QCOMPARE(send(appId, QStringLiteral("hello")), 0);
        QCOMPARE(next->nextLine(), QStringLiteral("message hello"));
        QCOMPARE(send(appId, QStringLiteral("quit")), 0);
        QCOMPARE(next->nextLine(), QStringLiteral("message quit"));
        QCOMPARE(next->exitCode(), 0);
    }

private:
    static QString uniqueAppId()
    {
        return QStringLiteral("vandra-test-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    }

    std::unique_ptr<Kiv::Test::TestEnv> _env;
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
