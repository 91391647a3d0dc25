// Latency of file-status queries over the file-manager socket: the real socket API server of a folder
// manager with one synced folder (1,000 files known to its journal), against a Qt echo server
// (QLocalServer in the same event loop, answering each line with a status line) and a C echo server
// (blocking reads and writes in a thread of its own) over a Unix socket, in the same run. A client
// thread sends one query, waits for its answer, and sends the next; rounds alternate between the
// servers. A fourth contender is the socket API server again while another client keeps sending
// commands that open windows (deletion questions) as fast as it can.
//
// Usage: bench_socketapi [--rounds N] [--queries Q] (or BENCH_REPS, BENCH_QUERIES; defaults 5, 2000)

#include "accounts/accountmanager.h"
#include "account/dummycredentials.h"
#include "accounts/accountstate.h"
#include "benchutil.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "socketapi/socketapi.h"
#include "syncjournaldb.h"
#include "testenv.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Kiv;
using namespace Kiv::Bench;

namespace {

/// An account state pinned to connected: there is no server behind the account.
class PinnedAccountState : public AccountState {
public:
    using AccountState::AccountState;
    void setState(AccountState::State) override { AccountState::setState(AccountState::Connected); }
};

/// A blocking line client on a Unix socket.
class LineClient {
public:
    ~LineClient()
    {
        if (_fd >= 0)
            ::close(_fd);
    }

    bool connectTo(const std::string &path)
    {
        _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (_fd < 0 || path.size() >= sizeof(address.sun_path))
            return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return ::connect(_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }

    bool send(const std::string &line)
    {
        size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::send(_fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    /// Ends a send or read under way in another thread.
    void shutdown()
    {
        if (_fd >= 0)
            ::shutdown(_fd, SHUT_RDWR);
    }

    bool readLine(std::string *line)
    {
        for (;;) {
            const size_t end = _buffer.find('\n');
            if (end != std::string::npos) {
                line->assign(_buffer, 0, end);
                _buffer.erase(0, end + 1);
                return true;
            }
            char chunk[4096];
            const ssize_t n = ::read(_fd, chunk, sizeof(chunk));
            if (n <= 0)
                return false;
            _buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    /// Reads lines until one starts with prefix (the server may push others in between).
    bool readUntil(const std::string &prefix, std::string *line)
    {
        while (readLine(line)) {
            if (line->compare(0, prefix.size(), prefix) == 0)
                return true;
        }
        return false;
    }

private:
    int _fd = -1;
    std::string _buffer;
};

/// One status line per request line, from the GUI thread's event loop.
class QtEchoServer : public QObject {
public:
    bool listen(const QString &path)
    {
        QLocalServer::removeServer(path);
        connect(&_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *socket = _server.nextPendingConnection()) {
                connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                    while (socket->canReadLine()) {
                        QByteArray line = socket->readLine();
                        line.chop(1);
                        const qsizetype colon = line.indexOf(':');
                        socket->write("STATUS:OK:" + line.mid(colon + 1) + '\n');
                    }
                });
                connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return _server.listen(path);
    }

private:
    QLocalServer _server;
};

/// The same in plain C calls: one thread, one client, blocking reads and writes.
class CEchoServer {
public:
    ~CEchoServer()
    {
        if (_listener >= 0)
            ::shutdown(_listener, SHUT_RDWR);
        if (_thread.joinable())
            _thread.join();
        if (_listener >= 0)
            ::close(_listener);
    }

    bool listen(const std::string &path)
    {
        ::unlink(path.c_str());
        _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(_listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
            || ::listen(_listener, 4) != 0)
            return false;
        _thread = std::thread([this] { serve(); });
        return true;
    }

private:
    void serve()
    {
        for (;;) {
            const int fd = ::accept(_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            std::string buffer;
            char chunk[4096];
            for (;;) {
                const ssize_t n = ::read(fd, chunk, sizeof(chunk));
                if (n <= 0)
                    break;
                buffer.append(chunk, static_cast<size_t>(n));
                size_t end;
                while ((end = buffer.find('\n')) != std::string::npos) {
                    const size_t colon = buffer.find(':');
                    const std::string reply = "STATUS:OK:" + buffer.substr(colon + 1, end - colon - 1) + '\n';
                    buffer.erase(0, end + 1);
                    if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                        break;
                }
            }
            ::close(fd);
        }
    }

    int _listener = -1;
    std::thread _thread;
};

/// Sends deletion questions for the paths in turn until stopped, reading whatever comes back.
class WindowFlood {
public:
    WindowFlood(const std::string &serverPath, const std::vector<std::string> &paths)
    {
        if (!_client.connectTo(serverPath))
            return;
        _thread = std::thread([this, paths] {
            std::string batch;
            for (size_t i = 0; !_stop; ++i) {
                batch.clear();
                for (size_t k = 0; k < 64; ++k)
                    batch += "DELETE_ITEM:" + paths[(i * 64 + k) % paths.size()] + '\n';
                if (!_client.send(batch))
                    return;
                ++_lines;
            }
        });
    }
    ~WindowFlood()
    {
        _stop = true;
        _client.shutdown();
        if (_thread.joinable())
            _thread.join();
    }
    long batches() const { return _lines; }

private:
    LineClient _client;
    std::atomic<bool> _stop{false};
    std::atomic<long> _lines{0};
    std::thread _thread;
};

/// Per-query latencies in microseconds over one connection; empty when an answer did not come.
std::vector<double> queryRound(const std::string &serverPath, const std::vector<std::string> &paths, int queries,
    int offset)
{
    std::vector<double> latencies;
    LineClient client;
    if (!client.connectTo(serverPath))
        return latencies;
    std::string line;
    // Whatever the server greets with (folder registrations) is read with the first answer, which is not counted.
    auto ask = [&](const std::string &path) {
        const std::string expectedEnd = ":" + path;
        if (!client.send("RETRIEVE_FILE_STATUS:" + path + '\n'))
            return false;
        for (;;) {
            if (!client.readUntil("STATUS:", &line))
                return false;
            if (line.size() >= expectedEnd.size()
                && line.compare(line.size() - expectedEnd.size(), expectedEnd.size(), expectedEnd) == 0)
                return true;
        }
    };
    if (!ask(paths.front()))
        return latencies;
    latencies.reserve(static_cast<size_t>(queries));
    for (int i = 0; i < queries; ++i) {
        const std::string &path = paths[static_cast<size_t>(offset + i) % paths.size()];
        const auto start = std::chrono::steady_clock::now();
        if (!ask(path))
            return {};
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    return latencies;
}

SyncJournalFileRecord makeRecord(const QByteArray &path, ItemType type)
{
    SyncJournalFileRecord record;
    record._path = path;
    record._type = type;
    record._etag = "etag";
    record._fileId = "00000042ocid";
    record._modtime = QDateTime::currentSecsSinceEpoch();
    record._fileSize = 5;
    record._remotePerm = RemotePermissions::fromServerString(QStringLiteral("RDNVCKSW"));
    return record;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Kiv::Bench::printLoad("at start");
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    const int rounds = static_cast<int>(option(app.arguments(), QStringLiteral("--rounds"), "BENCH_REPS", 5));
    const int queries = static_cast<int>(option(app.arguments(), QStringLiteral("--queries"), "BENCH_QUERIES", 2000));

    Test::TestEnv env;
    AccountManager accountManager;
    AccountPtr account = AccountManager::createAccount();
    account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9/")));
    auto *credentials = new DummyCredentials;
    credentials->_user = QStringLiteral("alice");
    account->setCredentials(credentials);
    auto *accountState = new PinnedAccountState(account);
    AccountStatePtr accountStateRef(accountState);
    accountState->setState(AccountState::Connected);

    auto folderMan = std::make_unique<FolderMan>(&accountManager);
    // No sync runs (there is no server): the event loop serves the socket only.
    folderMan->scheduler().setSyncEnabled(false);
    auto socketApi = std::make_unique<SocketApi>(folderMan.get());
    const QString localPath = env.makeDir(QStringLiteral("sync"));
    std::vector<std::string> paths;
    FolderDefinition definition;
    definition.alias = QStringLiteral("main");
    definition.localPath = FolderDefinition::normalizeLocalPath(localPath);
    definition.targetPath = QStringLiteral("/");
    Folder *folder = folderMan->addFolder(accountState, definition);
    if (!folder) {
        std::fprintf(stderr, "could not add the folder\n");
        return 1;
    }
    // 10 folders of 100 files, all synced: the common case of a file manager showing a folder.
    for (int d = 0; d < 10; ++d) {
        const QString dir = QStringLiteral("docs%1").arg(d);
        env.makeDir(QStringLiteral("sync/") + dir);
        folder->journal()->setFileRecord(makeRecord(dir.toUtf8(), ItemTypeDirectory));
        for (int f = 0; f < 100; ++f) {
            const QString relative = dir + QStringLiteral("/report %1.txt").arg(f);
            env.writeFile(QStringLiteral("sync/") + relative, "hello");
            folder->journal()->setFileRecord(makeRecord(relative.toUtf8(), ItemTypeFile));
            paths.push_back((folder->cleanLocalPath() + QLatin1Char('/') + relative).toStdString());
        }
    }

    const std::string apiPath = socketApi->serverPath().toStdString();
    const QString qtEchoPath = env.runtimeDir() + QStringLiteral("/qt-echo");
    const std::string cEchoPath = (env.runtimeDir() + QStringLiteral("/c-echo")).toStdString();
    QtEchoServer qtEcho;
    CEchoServer cEcho;
    if (!qtEcho.listen(qtEchoPath) || !cEcho.listen(cEchoPath)) {
        std::fprintf(stderr, "could not start the echo servers\n");
        return 1;
    }

    struct Contender {
        const char *name;
        std::string path;
        bool flood;
        std::vector<double> latencies;
    };
    std::vector<Contender> contenders{{"socket API server", apiPath, false, {}},
        {"Qt echo server", qtEchoPath.toStdString(), false, {}}, {"C echo server", cEchoPath, false, {}},
        {"socket API, flooded", apiPath, true, {}}};
    long floodBatches = 0;
    bool failed = false;

    std::thread client([&] {
        // A first round of each warms caches and is not counted.
        for (Contender &c : contenders)
            queryRound(c.path, paths, queries / 4 + 1, 0);
        for (int round = 0; round < rounds && !failed; ++round) {
            for (size_t k = 0; k < contenders.size(); ++k) {
                // The order rotates every round.
                Contender &c = contenders[(k + static_cast<size_t>(round)) % contenders.size()];
                std::unique_ptr<WindowFlood> flood;
                if (c.flood)
                    flood = std::make_unique<WindowFlood>(c.path, paths);
                const std::vector<double> latencies = queryRound(c.path, paths, queries, round * queries);
                if (flood)
                    floodBatches += flood->batches();
                if (latencies.empty()) {
                    std::fprintf(stderr, "%s did not answer\n", c.name);
                    failed = true;
                    break;
                }
                c.latencies.insert(c.latencies.end(), latencies.begin(), latencies.end());
            }
        }
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    QApplication::exec();
    client.join();
    if (failed)
        return 1;

    std::printf("file-status query latency, %d rounds x %d queries over %zu synced files\n", rounds, queries,
        paths.size());
    std::printf("%-20s %9s %9s %9s %9s %9s\n", "server", "min µs", "median µs", "p90 µs", "p99 µs", "max µs");
    std::vector<double> medians;
    for (const Contender &c : contenders) {
        Series s;
        for (double v : c.latencies)
            s.add(v);
        medians.push_back(s.median());
        std::printf("%-20s %9.1f %9.1f %9.1f %9.1f %9.1f\n", c.name, s.min(), s.median(), s.percentile(90),
            s.percentile(99), s.max());
    }
    std::printf("ratio socket API / Qt echo (medians): %.2f\n", medians[0] / medians[1]);
    std::printf("ratio socket API / C echo (medians):  %.2f\n", medians[0] / medians[2]);
    std::printf("ratio flooded / quiet socket API (medians): %.2f (%ld batches of 64 deletion questions sent)\n",
        medians[3] / medians[0], floodBatches);

    Kiv::Bench::printLoad("at end");
    folderMan.reset();
    socketApi.reset();
    return 0;
}
