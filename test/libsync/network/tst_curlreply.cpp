// The engine's transfers on the libcurl thread: what a request carries, bodies both ways through
// real Apache, aborts and deleted replies, the TLS certificate flow and proxies.
#include "account/abstractsslerrorhandler.h"
#include "account/account.h"
#include "account/httpcredentials.h"
#include "davserver.h"
#include "fakeserver.h"
#include "network/accessmanager.h"
#include "network/curlreply.h"
#include "network/curltransport.h"
#include "network/getfilejob.h"
#include "network/jsonapijob.h"
#include "network/lscoljob.h"
#include "network/mkcoljob.h"
#include "network/simplenetworkjob.h"
#include "squidproxy.h"
#include "testaccount.h"
#include "testcertificates.h"
#include "testenv.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Kiv;
using namespace std::chrono_literals;
using Kiv::Test::DavServer;
using Kiv::Test::FakeServer;
using Kiv::Test::makeAccount;
using Kiv::Test::Reply;

namespace {

// Builds test data from a generator with a fixed seed, so a run can be repeated with the same
// bytes and a failure shows up again. Because the sequence starts anew on each call, arrays of
// different sizes begin alike: a test that wants to tell two bodies apart has to do it by their
// length, as laterTransfersTakeNothingFromEarlierOnes does.
QByteArray randomBytes(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    auto *words = reinterpret_cast<quint32 *>(data.data());
    // The generator fills whole 32-bit words, so the count is size / 4: 1000 bytes are 250 words.
    // A size of 0 gives a count of 0 and leaves the array empty, which the empty file and empty
    // body rows rely on.
    QRandomGenerator(7).fillRange(words, size / 4);
    return data;
}

/// A body that only streams: it hands out its data in small pieces, a piece per readyRead.
class TrickleDevice : public QIODevice {
public:
    explicit TrickleDevice(QByteArray data)
        : _data(std::move(data))
    {
    }
    // A sequential device has no size a reader could ask for and cannot be rewound. That is why
    // the upload test must announce the length itself with a Content-Length header when it uses
    // this device.
    bool isSequential() const override { return true; }
    // QIODevice may hold bytes it already took from readData() in its own buffer. Leaving out the
    // base class's count would hide those from a reader that asks before it reads.
    qint64 bytesAvailable() const override { return _available + QIODevice::bytesAvailable(); }

    // Opens the next portion of at most 300 KiB and announces it. For the body of 3 MiB + 5 bytes
    // (3145733) that makes ten portions of 307200 bytes and a last one of 73733.
    void release()
    {
        _available = qMin<qint64>(_data.size() - _pos, 300 * 1024);
        // readData() queues a release each time it finds the portion used up, so two may be
        // waiting at once. If the first one's portion was the last and is already read, the second
        // finds nothing left and must stay silent.
        if (_available > 0)
            emit readyRead();
    }

protected:
    // Hands out bytes of the current portion and moves both counters by the same amount, so
    // _available never exceeds what is left after _pos. The two empty cases differ: -1 means the
    // end of the body, 0 means that more comes later.
    qint64 readData(char *data, qint64 maxSize) override
    {
        // The end has to be tested before the empty portion: after the last byte _available is 0
        // as well, and the reader would otherwise be told to wait for a readyRead that never
        // comes.
        if (_pos == _data.size())
            return -1;
        if (_available == 0) {
            // The release is queued instead of called, so readyRead is not emitted from inside the
            // reader's own read() call. It runs when control is back in the event loop of this
            // device's thread, so a body moves on only while that loop runs.
            QMetaObject::invokeMethod(
                this, [this] { release(); }, Qt::QueuedConnection);
            return 0;
        }
        // A read may ask for more than the portion holds or for less. Limiting it to the smaller
        // of the two keeps the copy inside _data and leaves the rest of the portion for the next
        // read.
        const qint64 n = qMin(maxSize, _available);
        memcpy(data, _data.constData() + _pos, size_t(n));
        _pos += n;
        _available -= n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray _data;
    // Bytes of _data handed out so far; reaching _data.size() is the end of the stream.
    qint64 _pos = 0;
    // Bytes of the current portion not read yet. It starts at 0, so the very first read gets
    // nothing and sets the first release going.
    qint64 _available = 0;
};

/// An HTTP peer on 127.0.0.1 with a thread of its own, so it goes on sending while the test's thread is busy:
/// each connection reads one request (head and announced body) and plays the script on it.
class ThreadedPeer {
public:
    /// Writes to the connection; false once the client went away or the peer stops.
    using Send = std::function<bool(const QByteArray &)>;
    using Script = std::function<void(const QByteArray &request, const Send &send, const std::atomic<bool> &stop)>;

    // Opens the listening socket, learns its port and starts the thread last: run() uses _listener
    // and _script, and url() needs _port, so all of them must be set before a connection can come
    // in.
    explicit ThreadedPeer(Script script)
        : _script(std::move(script))
    {
        // Close-on-exec keeps the listener out of child processes such as the gzip and server
        // programs the tests start. A child holding a copy would keep the port open after the peer
        // has closed it.
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed structure leaves the port at 0, which lets the kernel choose a free one.
        // Tests running side by side therefore do not compete for a fixed port; getsockname()
        // tells afterwards which one it became.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(_listener, reinterpret_cast<sockaddr *>(&address), length);
        ::listen(_listener, 8);
        ::getsockname(_listener, reinterpret_cast<sockaddr *>(&address), &length);
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] { run(); });
    }
    // The order matters: the flag makes run() and the connection threads leave their loops, join()
    // waits until they have, and only then is the listener closed, so no thread polls a descriptor
    // that is already gone. What a script captured by reference must live until this has returned,
    // so declare it before the peer.
    ~ThreadedPeer()
    {
        _stop = true;
        _thread.join();
        ::close(_listener);
    }
    // The path is appended directly to the port, so it must start with a slash. An empty one gives
    // the bare address, which the tests use as the account's URL.
    QUrl url(const QString &path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_port).arg(path)); }
    /// Sleeps while the peer runs; false once it stops.
    static bool pause(std::chrono::milliseconds time, const std::atomic<bool> &stop)
    {
        // Sleeps in slices of at most 10 ms so that a stopping peer is not held up by a long
        // pause: 150 ms are fifteen slices, 1 ms is a single sleep of 1 ms.
        for (auto left = time; left.count() > 0 && !stop; left -= 10ms)
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        return !stop;
    }

private:
    // Accepts connections until the peer stops and gives each a thread of its own, so several
    // requests are answered at the same time, as the test with eight parallel transfers needs.
    void run()
    {
        std::vector<std::thread> connections;
        while (!_stop) {
            pollfd waiting{_listener, POLLIN, 0};
            // A wait of 20 ms at most, so _stop is looked at about fifty times a second even if
            // nobody connects. A time-out and a failed poll are treated alike: check the flag and
            // try again.
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                connections.emplace_back([this, fd] { serve(fd); });
        }
        // A std::thread destroyed while it is still joinable ends the program, so each one is
        // joined here, including those whose connection ended long ago. They return soon because
        // the reads, the sends and pause() look at _stop.
        for (std::thread &connection : connections)
            connection.join();
    }
    // Serves exactly one request: reads it whole, runs the script on it and closes the connection.
    // A client that wants a second answer has to connect again, whatever the script's headers say
    // about keeping the connection.
    void serve(int fd)
    {
        QByteArray request;
        char buffer[64 * 1024];
        // Appends whatever has arrived to request and tells whether anything came. False stands
        // for a client that closed, a failed read or a stopping peer, and ends both reading loops
        // below.
        const auto readSome = [&] {
            pollfd readable{fd, POLLIN, 0};
            while (!_stop) {
                if (::poll(&readable, 1, 20) > 0) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n > 0)
                        request.append(buffer, n);
                    return n > 0;
                }
            }
            return false;
        };
        // The head ends at the first empty line and may arrive in several pieces, so the whole of
        // what was collected is searched again after each read.
        while (!request.contains("\r\n\r\n") && readSome()) { }
        const qsizetype headEnd = request.indexOf("\r\n\r\n") + 4;
        // The leading line break ties the name to the start of a header line, so text inside
        // another header's value is not taken for it. Header names are case-insensitive in HTTP,
        // hence the (?i).
        const QRegularExpression lengthHeader(QStringLiteral("(?i)\r\ncontent-length: *(\\d+)"));
        const auto match = lengthHeader.match(QString::fromLatin1(request.left(headEnd)));
        const qint64 bodyLength = match.hasMatch() ? match.captured(1).toLongLong() : 0;
        // Part of the body often comes in the same read as the head, so the total is compared and
        // not the bytes read from here on: a head of 400 bytes announcing 600 is complete at 1000.
        // Without an announced length the body counts as empty.
        while (request.size() < headEnd + bodyLength && readSome()) { }
        // Sends the data whole, however the kernel splits it. It gives false as soon as the client
        // is gone or the peer stops, which lets a script end with a plain return, or loop on it
        // for a body without end.
        const Send send = [this, fd](const QByteArray &data) {
            qsizetype at = 0;
            while (at < data.size() && !_stop) {
                pollfd writable{fd, POLLOUT, 0};
                if (::poll(&writable, 1, 20) <= 0)
                    continue;
                // Without MSG_NOSIGNAL, writing to a connection the client has closed raises
                // SIGPIPE and would end the test program. With it the call just fails, which is
                // the normal case for tests that abort a transfer or cut a body short.
                const ssize_t n = ::send(fd, data.constData() + at, size_t(data.size() - at), MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                // send() may take fewer bytes than offered; the next round goes on behind those it
                // took.
                at += n;
            }
            // False also when all of the data went out but the peer has been stopped meanwhile, so
            // that a script does not begin its next step.
            return !_stop;
        };
        _script(request, send, _stop);
        ::close(fd);
    }

    Script _script;
    int _listener = -1;
    quint16 _port = 0;
    // Set by the destructor on the test's thread and read by the accepting thread and the
    // connection threads, so it has to be atomic.
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Gives the same answer to each question and counts the questions, so a test can tell an account
// that asked once from one that asked again or not at all.
class ScriptedSslErrorHandler : public AbstractSslErrorHandler {
public:
    // The counter stays the caller's, and the handler writes through the pointer whenever it is
    // asked. The tests pass a local variable that lives until the end of the test function.
    explicit ScriptedSslErrorHandler(bool accept, int *asked)
        : _accept(accept)
        , _asked(asked)
    {
    }
    // Accepting means both returning true and naming the approved certificates in certs. A
    // certificate with two errors, such as an unknown issuer and a wrong name, is appended twice.
    // Refusing leaves the list untouched.
    bool handleErrors(const QList<QSslError> &errors, const QSslConfiguration &, QList<QSslCertificate> *certs,
        AccountPtr) override
    {
        // Counted before the decision, so refusals count as questions as well.
        ++*_asked;
        if (_accept) {
            for (const QSslError &error : errors)
                certs->append(error.certificate());
        }
        return _accept;
    }

private:
    bool _accept;
    int *_asked;
};

/// Approves the certificates whose errors decide() accepts.
class CallbackSslErrorHandler : public AbstractSslErrorHandler {
public:
    explicit CallbackSslErrorHandler(std::function<bool(const QList<QSslError> &)> decide)
        : _decide(std::move(decide))
    {
    }
    // The decision covers the whole list of errors: either the certificates of all of them are
    // approved or none is. The callback runs before anything is appended, so a test may use it to
    // change the server between the question and the retry.
    bool handleErrors(const QList<QSslError> &errors, const QSslConfiguration &, QList<QSslCertificate> *certs,
        AccountPtr) override
    {
        if (!_decide(errors))
            return false;
        for (const QSslError &error : errors)
            certs->append(error.certificate());
        return true;
    }

private:
    std::function<bool(const QList<QSslError> &)> _decide;
};

// Compresses data with the gzip program instead of code shared with the program under test. If
// gzip cannot be started the result is empty, and the caller checks for that.
QByteArray gzipped(const QByteArray &data)
{
    QProcess gzip;
    // -c writes to standard output; -n leaves the name and the time out of the gzip header, so the
    // same input gives the same bytes.
    gzip.start(QStringLiteral("gzip"), {QStringLiteral("-c"), QStringLiteral("-n")});
    if (!gzip.waitForStarted())
        return {};
    gzip.write(data);
    // gzip finishes its output when its input ends. Without closing the channel it would go on
    // waiting for more, and the loop below would run into its time-out.
    gzip.closeWriteChannel();
    QByteArray out;
    // waitForReadyRead() gives false once the process has ended, even if output is still buffered.
    // Asking bytesAvailable() as well picks up that last part.
    while (gzip.waitForReadyRead(10000) || gzip.bytesAvailable() > 0)
        out += gzip.readAllStandardOutput();
    gzip.waitForFinished();
    return out;
}

// A CA the account trusts, and a certificate it issued for names (OpenSSL's subjectAltName form).
struct IssuedCertificate {
    // Kept along with the certificates because its key is needed later: the tests give
    // issuer.key() to the server as the private key of certificate.
    Kiv::Test::CertificateMaker issuer;
    QSslCertificate ca;
    QSslCertificate certificate;

    // names decides for which hosts the certificate is valid, for example DNS:other.example or
    // IP:127.0.0.1. The CA has to be made first, since the second make() call signs with it.
    explicit IssuedCertificate(const QByteArray &commonName, const QByteArray &names)
    {
        Kiv::Test::CertificateFields caFields("Test CA");
        caFields.ca = true;
        ca = issuer.make(caFields);
        Kiv::Test::CertificateFields fields(commonName);
        fields.subjectAltNames = names;
        // An issuer must not use a serial number twice, so the issued certificate is given one
        // explicitly.
        fields.serial = 2;
        certificate = issuer.make(fields, &ca);
    }
    // Adds the CA to a copy of the account's TLS configuration and sets it back, so the CAs
    // already there remain. This makes the chain acceptable but not a wrong host name: that
    // difference is what the tests of names build on.
    void trustIn(const AccountPtr &account) const
    {
        QSslConfiguration ssl = account->getOrCreateSslConfig();
        ssl.addCaCertificate(ca);
        account->setSslConfiguration(ssl);
    }
};

// What the transfer thread's end hook (a plain function: the state is here) tells the tests that race it:
// transfersEnded gets a release each time a transfer is marked ended; with holdNotice set, the next
// transfer's client is told of its end only once noticeMayGo is released.
QSemaphore transfersEnded;
// Lets a held notice go. reportTransferEnd() waits for it on the transfer thread; the test's
// thread releases it.
QSemaphore noticeMayGo;
// A one-shot request to hold back the next notice. Atomic because the test sets it on its own
// thread while the transfer thread reads and clears it.
std::atomic<bool> holdNotice{false};

// Runs on the transfer thread, between a transfer being marked ended and its client being told,
// and so can widen that gap as far as a test needs.
void reportTransferEnd()
{
    // Has to come before the wait below: the test first waits for this count and lets the notice
    // go afterwards. The other way round both threads would wait for each other until a time-out.
    transfersEnded.release();
    // exchange() reads and clears in one step, so exactly one transfer is held and the later ones
    // pass. The wait is limited to ten seconds, so a failing test cannot block the transfer thread
    // for good.
    if (holdNotice.exchange(false))
        noticeMayGo.tryAcquire(1, 10000);
}

/// Sets the end hook to reportTransferEnd with nothing counted yet; holding back the first notice when hold.
void watchTransferEnds(bool hold)
{
    // Taking as many as are available sets the semaphore back to zero. Releases left over from an
    // earlier test would otherwise pass for the end of a transfer that is still running.
    transfersEnded.acquire(transfersEnded.available());
    noticeMayGo.acquire(noticeMayGo.available());
    // Set before the hook is installed, so that the first transfer to reach the hook already finds
    // it.
    holdNotice = hold;
    CurlTransport::setEndedHook(&reportTransferEnd);
}

/// Removes the end hook and lets a held notice go.
void stopWatchingTransferEnds()
{
    // The hook goes first so that no further transfer enters it, then the flag is cleared, and the
    // release wakes a transfer that is still waiting. If none waits, the release stays counted
    // until watchTransferEnds() drains it.
    CurlTransport::setEndedHook(nullptr);
    holdNotice = false;
    noticeMayGo.release();
}

/// Runs one more engine transfer to its end. The transfer thread tells the main thread of it after all
/// it told before, so its end marks that any notice of an earlier transfer has been delivered.
bool laterTransferEnds(const AccountPtr &account, const QUrl &url)
{
    // Whether the later transfer succeeds does not matter, only that the transfer thread carried
    // it and that it ended within ten seconds. The url must therefore lead to a server that still
    // answers.
    QNetworkRequest request(url);
    request.setAttribute(AccessManager::EngineTransferAttribute, true);
    std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", url, request));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    return qobject_cast<CurlReply *>(reply.get()) && finished.wait(10000);
}

} // namespace

// Qt Test calls each private slot as a test, once per row if a slot of the same name with _data
// exists. Most tests follow one pattern: start a server, build an account for it, send a request
// marked as an engine transfer or start a job, check that a CurlReply carries it, wait for its
// signals, then compare both what the client got and what the server recorded.
class TestCurlReply : public QObject {
    Q_OBJECT

    Kiv::Test::TestEnv _env;
    // One Apache for the whole class, started once in initTestCase(). Files stored by one test are
    // still there for the next, so each test needs names of its own.
    DavServer _dav;

    AccountPtr davAccount() const { return makeAccount(_dav.baseUrl(), _dav.user(), _dav.password()); }

    // Sends verb through the account's manager as the engine's jobs do and waits for the job.
    static QNetworkReply *runSimple(SimpleNetworkJob *job, const QByteArray &verb, const QUrl &url,
        QNetworkRequest request, QIODevice *body, int *status)
    {
        // The attribute marks the request as one of the engine's. The check after start() relies
        // on it and gives up if the reply is not a CurlReply, so a test cannot pass unnoticed on
        // Qt's layer.
        request.setAttribute(AccessManager::EngineTransferAttribute, true);
        job->prepareRequest(verb, url, request, body);
        // Created before start(), so that the signal cannot come before somebody listens.
        QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
        job->start();
        // Both failures, the wrong carrier and no end within twenty seconds, give a null reply and
        // leave *status as it was. Callers therefore check the result first and the status second.
        if (!qobject_cast<CurlReply *>(job->reply()))
            return nullptr;
        if (!done.wait(20000))
            return nullptr;
        auto *reply = done.first().first().value<QNetworkReply *>();
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        return reply;
    }

private slots:
    void initTestCase()
    {
        // The signal spies store the replies they see as QVariant, and runSimple() takes them out
        // again by type; both need the pointer type to be known to Qt's meta-object system.
        qRegisterMetaType<QNetworkReply *>();
        QString error;
        // Qt Test runs none of the tests if initTestCase() fails, so a missing or broken Apache
        // shows up once, with its own message, and not as a failure of each test.
        QVERIFY2(_dav.start(&error), qPrintable(error));
    }

    // Credentials, the request id, the user agent, the job's own headers and the cookie jar both ways.
    void carriesWhatTheRequestCarries()
    {
        FakeServer server;
        QVERIFY(server.listen());
        const QString path = QStringLiteral("/remote.php/dav/files/alice/New");
        // Two separate Set-Cookie headers, because they must not be merged into one or the first
        // be lost: the second request has to bring both cookies back.
        server.route("MKCOL", path,
            Reply::text(201).header("Set-Cookie", "session=s1; Path=/").header("Set-Cookie", "other=o2; Path=/"));
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));
        // Put into the jar before any request, so the first request shows the way from the jar to
        // the server and the second one the way from the answer into the jar.
        account->networkAccessManager()->cookieJar()->setCookiesFromUrl({QNetworkCookie("earlier", "e0")},
            server.url());

        for (int round = 0; round < 2; ++round) {
            auto *job = new MkColJob(account, QStringLiteral("/New"));
            QSignalSpy done(job, &MkColJob::finishedWithoutError);
            job->start();
            QVERIFY(qobject_cast<CurlReply *>(job->reply()));
            QVERIFY(done.wait());
        }
        const auto requests = server.requests("MKCOL", path);
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).header("authorization"), "Basic " + QByteArray("alice:secret").toBase64());
        QVERIFY(!requests.at(0).header("x-request-id").isEmpty());
        // The id belongs to the request and not to the account or the connection: two requests
        // made one after the other must differ in it.
        QVERIFY(requests.at(0).header("x-request-id") != requests.at(1).header("x-request-id"));
        QVERIFY(requests.at(0).header("user-agent").startsWith("Mozilla/5.0"));
        // An exact comparison: at this point the server has not answered yet, so nothing but the
        // cookie set above may be sent.
        QCOMPARE(requests.at(0).header("cookie"), QByteArray("earlier=e0"));
        // The order of the cookies in the header is not fixed, so each one is looked for
        // separately.
        const QByteArray second = requests.at(1).header("cookie");
        QVERIFY2(second.contains("session=s1") && second.contains("other=o2") && second.contains("earlier=e0"), second);
    }

    // Bodies of every shape go up whole, and come down whole (also from an offset).
    void uploadsAndDownloadsThroughApache_data()
    {
        // The first column chooses the kind of device the body comes from, the second its size.
        // The odd 17 and 5 bytes keep the larger sizes from being a multiple of a power of two, so
        // a last incomplete piece has to be handled as well.
        QTest::addColumn<QString>("body");
        QTest::addColumn<qint64>("size");
        QTest::newRow("small buffer") << "buffer" << qint64(1000);
        QTest::newRow("empty file") << "file" << qint64(0);
        QTest::newRow("file of several blocks") << "file" << qint64(9 * 1024 * 1024 + 17);
        QTest::newRow("trickling stream with a length") << "stream" << qint64(3 * 1024 * 1024 + 5);
    }

    void uploadsAndDownloadsThroughApache()
    {
        QFETCH(QString, body);
        QFETCH(qint64, size);
        const QByteArray data = randomBytes(size);
        AccountPtr account = davAccount();
        // The name is built from the row, for example up-small-buffer, so each row creates a new
        // file. Only then does Apache answer 201; overwriting a file would give 204.
        const QString name = QStringLiteral("up-%1").arg(
            QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
        QUrl url = account->davUrl();
        url.setPath(url.path() + name);

        // Owned by the test and not by the job, because the transfer goes on reading from it until
        // runSimple() returns.
        std::unique_ptr<QIODevice> device;
        QNetworkRequest request;
        if (body == QLatin1String("buffer")) {
            auto *buffer = new QBuffer;
            buffer->setData(data);
            device.reset(buffer);
        } else if (body == QLatin1String("file")) {
            const QString local = _env.writeFile(name, data);
            device = std::make_unique<QFile>(local);
        } else {
            device = std::make_unique<TrickleDevice>(data);
            // The stream cannot tell its size, so the request announces it. The buffer and the
            // file are random access devices whose size can be asked for, and they go without the
            // header.
            request.setHeader(QNetworkRequest::ContentLengthHeader, size);
        }
        QVERIFY(device->open(QIODevice::ReadOnly));
        int status = 0;
        auto *put = new SimpleNetworkJob(account);
        QVERIFY(runSimple(put, "PUT", url, request, device.get(), &status));
        QCOMPARE(status, 201);
        // Read from Apache's directory on disk and not over HTTP, so a fault in the download
        // cannot hide one in the upload.
        QFile stored(_dav.dataDir() + QLatin1Char('/') + name);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll() == data);

        // Downloads the file once whole and once from its middle: for 1000 bytes from 0 and from
        // 500, where the job must deliver the last 500 only.
        for (const qint64 from : {qint64(0), size / 2}) {
            if (from == 0 && size > 0 && size / 2 == 0)
                continue;
            QBuffer target;
            target.open(QIODevice::WriteOnly);
            auto *get = new GETFileJob(account, QLatin1Char('/') + name, &target, {}, {}, from);
            QSignalSpy done(get, &GETFileJob::finishedSignal);
            get->start();
            QVERIFY(qobject_cast<CurlReply *>(get->reply()));
            QVERIFY(done.wait(20000));
            QCOMPARE(get->errorString(), QString());
            QVERIFY(target.data() == data.mid(from));
            // For an empty file both offsets are 0, so a second round would only repeat the first.
            if (size == 0)
                break;
        }
    }

    // A body goes up whole with the length and the content type the request gave, or none: curl adds no type
    // of its own, whether the body goes with the request's head (small) or after it.
    void bodyGoesUpAsTheRequestGaveIt_data()
    {
        // An empty contentType stands for a request that gives none; the server must then see none
        // either.
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArray>("contentType");
        QTest::newRow("listing query") << QByteArray("PROPFIND") << qint64(600) << QByteArray("application/xml");
        QTest::newRow("small body without a type") << QByteArray("PROPFIND") << qint64(600) << QByteArray();
        QTest::newRow("empty body") << QByteArray("POST") << qint64(0) << QByteArray();
        QTest::newRow("form post") << QByteArray("POST") << qint64(2000)
                                   << QByteArray("application/x-www-form-urlencoded");
        QTest::newRow("body larger than one send") << QByteArray("PUT") << qint64(200 * 1024) << QByteArray();
    }

    // Compares the request as the server recorded it with what was given to the job. A header the
    // server did not get compares equal to an empty array here, which is how the absent ones are
    // checked.
    void bodyGoesUpAsTheRequestGaveIt()
    {
        QFETCH(QByteArray, verb);
        QFETCH(qint64, size);
        QFETCH(QByteArray, contentType);
        FakeServer server;
        QVERIFY(server.listen());
        const QString path = QStringLiteral("/remote.php/dav/files/alice/target");
        server.route(verb, path, Reply::text(201));
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));
        QUrl url = account->davUrl();
        url.setPath(url.path() + QStringLiteral("target"));
        const QByteArray data = randomBytes(size);
        QBuffer body;
        body.setData(data);
        QVERIFY(body.open(QIODevice::ReadOnly));
        QNetworkRequest request;
        if (!contentType.isEmpty())
            request.setRawHeader("Content-Type", contentType);

        int status = 0;
        QVERIFY(runSimple(new SimpleNetworkJob(account), verb, url, request, &body, &status));
        QCOMPARE(status, 201);
        const auto requests = server.requests(verb, path);
        QCOMPARE(requests.size(), 1);
        const auto &received = requests.first();
        QVERIFY(received.body == data);
        // The length must be announced for an empty body too, as 0: a POST without any length
        // would leave the server guessing whether a body follows.
        QCOMPARE(received.header("content-length"), QByteArray::number(size));
        QCOMPARE(received.header("content-type"), contentType);
        // libcurl can add Expect: 100-continue to uploads by itself, which costs a wait for the
        // server's go-ahead before the body is sent.
        QCOMPARE(received.header("expect"), QByteArray());
        // A body of known size must not go up chunked: not every server takes such uploads.
        QCOMPARE(received.header("transfer-encoding"), QByteArray());
    }

    // A body the transfer thread reads from the file itself: exactly the range asked for goes up, and a file
    // shorter than announced fails the request instead of leaving the server waiting for the rest.
    void sendsAFileRangeItself_data()
    {
        QTest::addColumn<qint64>("fileSize");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        QTest::newRow("whole file of several blocks")
            << qint64(5 * 1024 * 1024 + 7) << qint64(0) << qint64(5 * 1024 * 1024 + 7);
        // The range lies strictly inside: it starts at 12345 and ends before 3158076, while the
        // file has 5242887 bytes. Bytes from before or behind it would show in the comparison.
        QTest::newRow("range inside the file")
            << qint64(5 * 1024 * 1024 + 7) << qint64(12345) << qint64(3 * 1024 * 1024 + 3);
        // Starts exactly at the end of the file and asks for nothing. Since 1000 + 0 is not more
        // than the file's size, this has to succeed and store an empty file.
        QTest::newRow("empty range") << qint64(1000) << qint64(1000) << qint64(0);
        // Announces 3145728 bytes but the file has 100000, as if it had been cut shorter after the
        // size was taken.
        QTest::newRow("file shorter than announced") << qint64(100000) << qint64(0) << qint64(3 * 1024 * 1024);
    }

    // Hands the transfer a file descriptor with a range in addition to the job's normal body
    // device, and then checks that the range reached the server and that neither device was moved.
    void sendsAFileRangeItself()
    {
        QFETCH(qint64, fileSize);
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        const QByteArray data = randomBytes(fileSize);
        AccountPtr account = davAccount();
        const QString name
            = QStringLiteral("range-%1").arg(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
        QUrl url = account->davUrl();
        url.setPath(url.path() + name);
        QFile file(_env.writeFile(name, data));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The body device is what the job hands over; the transfer must not read it.
        QBuffer unused;
        unused.setData("never sent");
        QVERIFY(unused.open(QIODevice::ReadOnly));

        QNetworkRequest request;
        request.setAttribute(AccessManager::EngineTransferAttribute, true);
        // The length of the range has to be announced explicitly: the job's device has ten bytes
        // and says nothing about the file.
        request.setHeader(QNetworkRequest::ContentLengthHeader, length);
        auto *put = new SimpleNetworkJob(account);
        put->prepareRequest("PUT", url, request, &unused);
        QSignalSpy done(put, &SimpleNetworkJob::finishedSignal);
        put->start();
        auto *curl = qobject_cast<CurlReply *>(put->reply());
        QVERIFY(curl);
        // The reply exists only after start(), so the file is handed over now, before control
        // returns to the event loop. From here on the descriptor must stay open until the transfer
        // has ended; file lives to the end of the function.
        QVERIFY(curl->setUploadFile(file.handle(), offset, length));
        QVERIFY(done.wait(20000));
        auto *reply = done.first().first().value<QNetworkReply *>();
        // Both positions must still be 0: the job's device was not read at all, and the file was
        // read without moving the position its owner sees.
        QCOMPARE(unused.pos(), qint64(0));
        QCOMPARE(file.pos(), qint64(0));
        // Only the row with the file shorter than announced gets here: 0 + 3145728 is more than
        // 100000. No complete upload exists to compare, so the test ends after checking the error
        // and its text.
        if (offset + length > fileSize) {
            QCOMPARE(reply->error(), QNetworkReply::UnknownNetworkError);
            QVERIFY2(reply->errorString().contains(QLatin1String("shorter")), qPrintable(reply->errorString()));
            return;
        }
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
        QFile stored(_dav.dataDir() + QLatin1Char('/') + name);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll() == data.mid(offset, length));
    }

    // Transfers one after another run on the handles the earlier ones left: nothing of a HEAD or a PUT
    // carries over, and a body larger than its announced size still arrives whole.
    void laterTransfersTakeNothingFromEarlierOnes()
    {
        AccountPtr account = davAccount();
        const QByteArray first = randomBytes(700 * 1024 + 3);
        // Larger than the first body, so a size or a limit remembered from an earlier transfer
        // would cut it off.
        const QByteArray second = randomBytes(2 * 1024 * 1024 + 9);
        const QString name = QStringLiteral("reused");
        QUrl url = account->davUrl();
        url.setPath(url.path() + name);
        // A failed check inside a lambda returns from the lambda only. The test is still counted
        // as failed, but the steps after the call go on.
        const auto upload = [&](const QByteArray &data, int expectedStatus) {
            QBuffer body;
            body.setData(data);
            QVERIFY(body.open(QIODevice::ReadOnly));
            int status = 0;
            QVERIFY(runSimple(new SimpleNetworkJob(account), "PUT", url, {}, &body, &status));
            QCOMPARE(status, expectedStatus);
        };

        const auto download = [&](const QByteArray &expected) {
            QBuffer target;
            target.open(QIODevice::WriteOnly);
            auto *get = new GETFileJob(account, QLatin1Char('/') + name, &target, {}, {}, 0);
            QSignalSpy done(get, &GETFileJob::finishedSignal);
            get->start();
            QVERIFY(qobject_cast<CurlReply *>(get->reply()));
            QVERIFY(done.wait(20000));
            QCOMPARE(get->errorString(), QString());
            QVERIFY(target.data() == expected);
        };

        // The order is the point: a PUT creates the file (201), a HEAD without a body follows,
        // then a GET whose body must not be suppressed because of the HEAD, then a PUT that
        // overwrites (204).
        upload(first, 201);
        int status = 0;
        QVERIFY(runSimple(new SimpleNetworkJob(account), "HEAD", url, {}, nullptr, &status));
        QCOMPARE(status, 200);
        download(first);
        upload(second, 204);

        QNetworkRequest request(url);
        request.setAttribute(AccessManager::EngineTransferAttribute, true);
        QNetworkReply *reply = account->sendRawRequest("GET", url, request);
        auto *curl = qobject_cast<CurlReply *>(reply);
        QVERIFY(curl);
        // Announces 100 bytes for a body of 2097161. The size here is merely an expectation: the
        // transfer must neither stop at it nor fail, and deliver the whole body.
        curl->setExpectedBodySize(100);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(20000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QVERIFY(reply->readAll() == second);
        reply->deleteLater();

        // One more ordinary download shows that the wrong expectation of the transfer before has
        // not stayed on the handle.
        download(second);
    }

    // Transfers of a lane beyond its limit wait on the transfer thread: one starts as soon as a running one
    // ends, and one cancelled while it waits never reaches the server.
    void laneRunsAtMostItsLimitAtOnce()
    {
        FakeServer server;
        QVERIFY(server.listen());
        // The stalled answer keeps each held request running until the test aborts it, so the test
        // alone decides when a place in the lane becomes free.
        server.route("GET", QRegularExpression(QStringLiteral("^/held/")), Reply::stall());
        server.route("GET", QStringLiteral("/probe"), Reply::text(200));
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));
        // The lane is shared through the request attribute: requests carrying the same object
        // count against the same limit of two, and the probe below, carrying none, counts against
        // none.
        const auto lane = std::make_shared<CurlLane>(2);
        QList<QNetworkReply *> replies;
        const auto send = [&](int i) {
            const QUrl url = server.url(QStringLiteral("/held/%1").arg(i));
            QNetworkRequest request(url);
            request.setAttribute(AccessManager::EngineTransferAttribute, true);
            request.setAttribute(AccessManager::TransferLaneAttribute, QVariant::fromValue(lane));
            replies.append(account->sendRawRequest("GET", url, request));
            QVERIFY(qobject_cast<CurlReply *>(replies.last()));
        };
        for (int i = 0; i < 4; ++i)
            send(i);
        // Sorted, because the held requests use different connections and the server may see them
        // in any order.
        const auto paths = [&server] {
            QStringList paths;
            for (const auto &request : server.requests())
                paths.append(request.path);
            paths.sort();
            return paths;
        };
        QTRY_COMPARE(paths(), QStringList({QStringLiteral("/held/0"), QStringLiteral("/held/1")}));
        // A request outside the lane, sent after the four, marks the end: a third one let through went out
        // before it.
        const QUrl probeUrl = server.url(QStringLiteral("/probe"));
        QNetworkRequest probeRequest(probeUrl);
        probeRequest.setAttribute(AccessManager::EngineTransferAttribute, true);
        std::unique_ptr<QNetworkReply> probe(account->sendRawRequest("GET", probeUrl, probeRequest));
        QSignalSpy probed(probe.get(), &QNetworkReply::finished);
        QVERIFY(probed.wait());
        QCOMPARE(paths(),
            QStringList({QStringLiteral("/held/0"), QStringLiteral("/held/1"), QStringLiteral("/probe")}));

        // Cancels the waiting transfer before a running one is ended, so the lane has to pick from
        // the queue with the cancelled one already out: request 2 gets the place of request 0.
        replies.at(3)->abort();
        replies.at(0)->abort();
        QTRY_COMPARE(paths(),
            QStringList({QStringLiteral("/held/0"), QStringLiteral("/held/1"), QStringLiteral("/held/2"),
                QStringLiteral("/probe")}));
        // The cancelled one never starts: the next of the lane takes the free place at once.
        replies.at(1)->abort();
        // Now 1 has been ended and 2 is running, so one place is free. Had the cancelled request 3
        // stayed in the queue, it would have taken that place and appeared in the list; request 4
        // has to go out instead.
        send(4);
        QTRY_COMPARE(paths(),
            QStringList({QStringLiteral("/held/0"), QStringLiteral("/held/1"), QStringLiteral("/held/2"),
                QStringLiteral("/held/4"), QStringLiteral("/probe")}));
        // The remaining two are still held by the server and would never end by themselves, so
        // they are aborted before the replies are deleted. The test owns all of them.
        replies.at(2)->abort();
        replies.at(4)->abort();
        qDeleteAll(replies);
    }

    // A transfer's time-out counts from when it gets its turn in its lane, not from when it began to wait:
    // the second job waits as long as the first one runs, then has its own time.
    void waitingInTheLaneIsNoTimeOut()
    {
        FakeServer server;
        QVERIFY(server.listen());
        server.route("GET", QRegularExpression(QStringLiteral("^/held/")), Reply::stall());
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));
        // The time-out is one setting for all jobs in the program. The guard puts it back even if
        // a check returns early, since later tests would otherwise run with the short one.
        const int oldTimeout = AbstractNetworkJob::httpTimeout();
        AbstractNetworkJob::setHttpTimeout(1);
        const auto restore = qScopeGuard([oldTimeout] { AbstractNetworkJob::setHttpTimeout(oldTimeout); });
        // Room for a single transfer, so the second job is certain to wait for as long as the
        // first one runs.
        const auto lane = std::make_shared<CurlLane>(1);
        QList<QPointer<SimpleNetworkJob>> jobs;
        for (const auto *name : {"first", "second"}) {
            QNetworkRequest request;
            request.setAttribute(AccessManager::EngineTransferAttribute, true);
            request.setAttribute(AccessManager::TransferLaneAttribute, QVariant::fromValue(lane));
            auto *job = new SimpleNetworkJob(account);
            job->prepareRequest("GET", server.url(QStringLiteral("/held/%1").arg(QLatin1String(name))), request);
            jobs.append(job);
        }
        // Both spies exist before either job starts, so a time-out of the second job that comes
        // too early is recorded and found below.
        QSignalSpy firstTimedOut(jobs.at(0).data(), &AbstractNetworkJob::timeout);
        QSignalSpy secondTimedOut(jobs.at(1).data(), &AbstractNetworkJob::timeout);
        for (const auto &job : jobs)
            job->start();
        const auto secondSent = [&server] {
            const auto requests = server.requests();
            return std::any_of(requests.cbegin(), requests.cend(),
                [](const auto &request) { return request.path == QLatin1String("/held/second"); });
        };
        // The three steps belong together: the first job times out and frees the lane, the second
        // request reaches the server, and its time-out has not fired yet. Both jobs started
        // together, so a clock running since start() would have ended the second with the first.
        // The last wait shows that it does have a time-out of its own.
        QVERIFY(firstTimedOut.wait(5000));
        QTRY_VERIFY(secondSent());
        QVERIFY(secondTimedOut.isEmpty());
        QVERIFY(secondTimedOut.wait(5000));
    }

    // A download into a file is written by the transfer thread itself, and only the answer the job accepts
    // (the whole file, or the rest after the offset, of the expected ETag): an error page, a whole file
    // where a rest was asked for, or a changed file never reaches it; a cut-off body or a failed write
    // fails the job.
    void writesTheBodyIntoTheFileItself_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<qint64>("from");
        QTest::addColumn<bool>("cutOff");
        QTest::addColumn<bool>("diskFull");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("fileBytes"); // of the data's start that the file ends with
        // The last column has two marker values: -1 means that the file ends up with all of the
        // data, -2 that it holds some beginning of it. Any other value is the exact number of
        // bytes from the data's start.
        QTest::newRow("whole file") << 200 << QByteArray("e1") << qint64(0) << false << false << true << qint64(-1);
        QTest::newRow("the rest after an offset")
            << 206 << QByteArray("e1") << qint64(1000) << false << false << true << qint64(-1);
        QTest::newRow("error page") << 404 << QByteArray() << qint64(0) << false << false << false << qint64(0);
        // The file already holds 1000 bytes and must keep just those: appending a whole file
        // behind them would give a file of the right kind but with its start doubled.
        QTest::newRow("whole file where the rest was asked for")
            << 200 << QByteArray("e1") << qint64(1000) << false << false << false << qint64(1000);
        QTest::newRow("changed file") << 200 << QByteArray("e2") << qint64(0) << false << false << false << qint64(0);
        QTest::newRow("cut off") << 200 << QByteArray("e1") << qint64(0) << true << false << false << qint64(-2);
        QTest::newRow("disk full") << 200 << QByteArray("e1") << qint64(0) << false << true << false << qint64(-2);
    }

    // Builds the answer the row describes, gives the job a file to be written directly, and
    // compares what is in the file afterwards. The job always expects the ETag e1 and starts at
    // from.
    void writesTheBodyIntoTheFileItself()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, etag);
        QFETCH(qint64, from);
        QFETCH(bool, cutOff);
        QFETCH(bool, diskFull);
        QFETCH(bool, ok);
        QFETCH(qint64, fileBytes);
        const QByteArray data = randomBytes(3 * 1024 * 1024 + 3);
        FakeServer server;
        QVERIFY(server.listen());
        const QByteArray body = status == 404 ? QByteArray("<html>not here</html>")
            : status == 206                   ? data.mid(from)
                                              : data;
        Reply reply = Reply::text(status, body);
        // HTTP wants the ETag in quotes, while the job is given it without them, so the comparison
        // in the job has to cope with the difference.
        if (!etag.isEmpty())
            reply.header("ETag", '"' + etag + '"');
        // For the row with an offset this gives bytes 1000-3145730/3145731: the last position is
        // inclusive, hence the size minus 1.
        if (status == 206)
            reply.header("Content-Range",
                "bytes " + QByteArray::number(from) + '-' + QByteArray::number(data.size() - 1) + '/'
                    + QByteArray::number(data.size()));
        // Sends the first 1572865 bytes, announces all 3145731 and closes the connection, so that
        // the client can tell from the announced length alone that something is missing.
        if (cutOff) {
            reply.body = data.left(data.size() / 2);
            reply.header("Content-Length", QByteArray::number(data.size()));
            reply.closeAfterBody = true;
        }
        server.route("GET", QStringLiteral("/remote.php/dav/files/alice/f.bin"), reply);
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));

        // On Linux, writing to /dev/full fails as on a full disk, which tests the write error
        // without filling a real one.
        const QString path = diskFull ? QStringLiteral("/dev/full") : _env.writeFile(QStringLiteral("f.bin"), {});
        QFile file(path);
        // Writes the part that an earlier, interrupted download would have left. The file has to
        // exist with this content before it is opened for appending.
        if (from > 0)
            QCOMPARE(_env.writeFile(QStringLiteral("f.bin"), data.left(from)), path);
        // Append keeps the first part and puts the rest behind it; a download from the start
        // empties the file first.
        QVERIFY(file.open(from > 0 ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate));
        auto *get = new GETFileJob(account, QStringLiteral("/f.bin"), &file, {}, "e1", from);
        get->setDirectFile(&file);
        QSignalSpy done(get, &GETFileJob::finishedSignal);
        get->start();
        QVERIFY(qobject_cast<CurlReply *>(get->reply()));
        // It is early enough to begin listening here: control has not been back to the event loop
        // since start(), so nothing has been delivered yet.
        QSignalSpy readyRead(get->reply(), &QNetworkReply::readyRead);
        QVERIFY(done.wait(20000));
        QCOMPARE(get->errorString().isEmpty(), ok);
        if (diskFull)
            QVERIFY2(get->errorString().startsWith(QStringLiteral("Could not write the downloaded data")),
                qPrintable(get->errorString()));
        file.close();
        // Reading /dev/full yields zero bytes without end, so the comparison of the content below
        // would never finish for this row.
        if (diskFull)
            return;
        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QByteArray got = written.readAll();
        if (fileBytes == -1) {
            QVERIFY(got == data);
            // Counts what this transfer wrote and not the file's size: for the offset row 3145731
            // - 1000 = 3144731.
            QCOMPARE(get->bytesWritten(), data.size() - from);
            QCOMPARE(readyRead.count(), 0); // nothing went through the job's device
        } else if (fileBytes == -2) {
            // How much arrived before the end is left open, but it must be less than the whole and
            // must be the data's true beginning, because a later download may continue from there.
            QVERIFY(got.size() < data.size() && got == data.left(got.size()));
        } else {
            QVERIFY(got == data.left(fileBytes));
        }
    }

    // abort() ends at once with OperationCanceledError, once; a reply deleted while its transfer runs
    // is never called back, and the connections stay usable for the next request.
    void abortAndDeleteMidTransfer_data()
    {
        QTest::addColumn<bool>("deleteOnly");
        QTest::newRow("abort") << false;
        QTest::newRow("delete") << true;
    }

    // Runs three rounds so that connections and handles left by an aborted or deleted transfer are
    // used again, and ends with a small request that has to work in spite of them.
    void abortAndDeleteMidTransfer()
    {
        QFETCH(bool, deleteOnly);
        // 64 MiB, so that the transfer is still under way when the first data arrives and the
        // abort really hits it in the middle.
        const QByteArray data = randomBytes(64 * 1024 * 1024);
        {
            QFile file(_dav.dataDir() + QStringLiteral("/big.bin"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(data), qint64(data.size()));
        }
        AccountPtr account = davAccount();
        QUrl url = account->davUrl();
        url.setPath(url.path() + QStringLiteral("big.bin"));
        QNetworkRequest request(url);
        request.setAttribute(AccessManager::EngineTransferAttribute, true);
        for (int round = 0; round < 3; ++round) {
            QNetworkReply *reply = account->sendRawRequest("GET", url, request);
            QVERIFY(qobject_cast<CurlReply *>(reply));
            QSignalSpy finished(reply, &QNetworkReply::finished);
            QSignalSpy errors(reply, &QNetworkReply::errorOccurred);
            QSignalSpy readyRead(reply, &QNetworkReply::readyRead);
            QVERIFY(readyRead.wait());
            if (deleteOnly) {
                // Deletes the reply directly, without abort(), while the transfer thread is still
                // receiving for it. The rounds after it and the last request give a late call the
                // time to show itself.
                delete reply;
            } else {
                reply->abort();
                // Checked without any wait in between: abort() has to emit both signals before it
                // returns.
                QCOMPARE(finished.count(), 1);
                QCOMPARE(errors.count(), 1);
                QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
                const int reads = readyRead.count();
                // A later small request runs to its end: nothing more comes for the aborted one.
                QNetworkRequest small(request);
                // Byte ranges are inclusive at both ends, so 0-9 asks for ten bytes. The same URL
                // is used, so the request may take over a connection from before.
                small.setRawHeader("Range", "bytes=0-9");
                QNetworkReply *next = account->sendRawRequest("GET", url, small);
                QSignalSpy nextDone(next, &QNetworkReply::finished);
                QVERIFY(nextDone.wait());
                QCOMPARE(next->readAll(), data.left(10));
                // Compared again after the event loop has run for the second request: any notice
                // still on its way for the aborted transfer would have raised one of these counts.
                QCOMPARE(finished.count(), 1);
                QCOMPARE(readyRead.count(), reads);
                delete next;
                delete reply;
            }
        }
        // After the rounds, one more request has to give exactly the part asked for, 5-9 being the
        // five bytes from position 5. A leftover of the large body on a reused connection would
        // show here.
        QNetworkRequest small(request);
        small.setRawHeader("Range", "bytes=5-9");
        QNetworkReply *last = account->sendRawRequest("GET", url, small);
        QSignalSpy lastDone(last, &QNetworkReply::finished);
        QVERIFY(lastDone.wait());
        QCOMPARE(last->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 206);
        QCOMPARE(last->readAll(), data.mid(5, 5));
        delete last;
    }

    // A certificate the account does not trust goes through the account's handler: approved, the request
    // is made again and succeeds, and the next request does not ask; refused, it fails and nothing is sent.
    void certificateErrorsGoThroughTheAccount_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("approved") << true;
        QTest::newRow("refused") << false;
    }

    void certificateErrorsGoThroughTheAccount()
    {
        QFETCH(bool, accept);
        FakeServer server;
        QVERIFY(server.listen(true));
        const QString path = QStringLiteral("/remote.php/dav/files/alice/New");
        server.route("MKCOL", path, Reply::text(201));
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));
        int asked = 0;
        account->setSslErrorHandler(new ScriptedSslErrorHandler(accept, &asked));

        // The second round tells whether the account remembers the answer: it must come to the
        // same result without asking again.
        for (int round = 0; round < 2; ++round) {
            auto *job = new MkColJob(account, QStringLiteral("/New"));
            QSignalSpy ok(job, &MkColJob::finishedWithoutError);
            QSignalSpy failed(job, &MkColJob::finishedWithError);
            job->start();
            QVERIFY(qobject_cast<CurlReply *>(job->reply()));
            // Waits for either outcome, so a wrong one is reported by the comparison that follows
            // and not as a plain time-out.
            QTRY_VERIFY(ok.count() + failed.count() == 1);
            QCOMPARE(ok.count(), accept ? 1 : 0);
            if (!accept)
                QCOMPARE(failed.first().first().value<QNetworkReply *>()->error(),
                    QNetworkReply::SslHandshakeFailedError);
        }
        // One question for two requests, in both rows: an approval is kept, and so is a refusal.
        QCOMPARE(asked, 1);
        // Two requests and not three: the first attempt failed in the handshake, before a request
        // could be sent, so only its repetition counts. Refused, none may arrive.
        QCOMPARE(server.requests("MKCOL", path).size(), accept ? 2 : 0);
        QCOMPARE(account->approvedCerts().contains(server.certificate()), accept);
    }

    // A connection one account's approval opened is not reused for another account that never approved
    // the certificate: that account is asked itself, and refusing, sends nothing.
    void approvalOfOneAccountDoesNotCarryToAnother()
    {
        FakeServer server;
        QVERIFY(server.listen(true));
        const QString path = QStringLiteral("/remote.php/dav/files/alice/New");
        server.route("MKCOL", path, Reply::text(201));
        // Both accounts have the same server, user and password, so nothing but the approval
        // distinguishes them. A connection chosen by address or login alone would be shared.
        AccountPtr trusting = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));
        int trustingAsked = 0;
        trusting->setSslErrorHandler(new ScriptedSslErrorHandler(true, &trustingAsked));
        AccountPtr careful = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));
        int carefulAsked = 0;
        careful->setSslErrorHandler(new ScriptedSslErrorHandler(false, &carefulAsked));

        // Alternating leaves an open connection of the approving account each time the other one
        // sends. The third and fourth requests repeat this once both answers have been given.
        for (const AccountPtr &account : {trusting, careful, trusting, careful}) {
            auto *job = new MkColJob(account, QStringLiteral("/New"));
            QSignalSpy ok(job, &MkColJob::finishedWithoutError);
            QSignalSpy failed(job, &MkColJob::finishedWithError);
            job->start();
            QVERIFY(qobject_cast<CurlReply *>(job->reply()));
            QTRY_VERIFY(ok.count() + failed.count() == 1);
            QCOMPARE(ok.count(), account == trusting ? 1 : 0);
        }
        QCOMPARE(trustingAsked, 1);
        QCOMPARE(carefulAsked, 1); // a refusal is remembered, as for one account alone
        // Both belong to the approving account. A third request here would mean that the refusing
        // one has used its connection.
        QCOMPARE(server.requests("MKCOL", path).size(), 2);
    }

    // Apache that requires a client certificate: the account's certificate (from its credentials' bundle)
    // opens the connection; without one the request fails as a TLS failure whose text names the
    // certificate, not as a connection the server happened to close.
    void clientCertificateReachesTheServer_data()
    {
        QTest::addColumn<bool>("withCertificate");
        QTest::newRow("with the account's certificate") << true;
        QTest::newRow("without a certificate") << false;
    }

    void clientCertificateReachesTheServer()
    {
        // Uses a server of its own rather than the shared one, since the demand for a client
        // certificate applies to every connection to it.
        QFETCH(bool, withCertificate);
        QSslCertificate serverCertificate;
        QSslKey serverKey;
        QSslCertificate clientCertificate;
        QSslKey clientKey;
        QVERIFY(Kiv::Test::makeTestCertificate(&serverCertificate, &serverKey));
        QVERIFY(Kiv::Test::makeTestCertificate(&clientCertificate, &clientKey));
        DavServer server;
        // The last argument lists the client certificates the server accepts.
        server.setTls(serverCertificate, serverKey, {clientCertificate});
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        {
            // The inner block closes the file, and so writes it out, before any request asks for
            // it.
            QFile file(server.dataDir() + QStringLiteral("/hello.txt"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("hello over TLS");
        }

        const QByteArray bundle = withCertificate
            ? Kiv::Test::pkcs12Bundle(clientCertificate, clientKey, "bundle-password")
            : QByteArray();
        QVERIFY(!withCertificate || !bundle.isEmpty());
        // Put together by hand because the client certificate comes in through the credentials:
        // they take the bundle and the password that opens it.
        AccountPtr account = Account::create();
        account->setUrl(server.baseUrl());
        account->setDavUser(server.user());
        account->setCredentials(new HttpCredentials(server.user(), server.password(), bundle, "bundle-password"));
        // Approved beforehand, so the server's own certificate raises no question and the outcome
        // depends on the client's certificate alone.
        account->addApprovedCerts({serverCertificate});

        QUrl url = account->davUrl();
        url.setPath(url.path() + QStringLiteral("hello.txt"));
        QNetworkRequest request(url);
        request.setAttribute(AccessManager::EngineTransferAttribute, true);
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", url, request));
        QVERIFY(qobject_cast<CurlReply *>(reply.get()));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.count(), 1);
        if (withCertificate) {
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
            QCOMPARE(reply->readAll(), QByteArray("hello over TLS"));
        } else {
            QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
            QVERIFY2(reply->errorString().contains(QLatin1String("certificate"), Qt::CaseInsensitive),
                qPrintable(reply->errorString()));
            // No answer was received, so the attribute is not set and converts to 0.
            QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 0);
        }
    }

    // An approval forgives the approved certificate only. Once the user approved a self-signed certificate
    // whose name does not match, a certificate with a chain the account trusts but for another name (an
    // attacker's, shown from the moment the user said yes) gets no request: not in the retry, not later.
    void approvalPinsTheApprovedCertificateOnly()
    {
        // Issued by a CA the account will trust, so its chain is fine and the host name is its
        // only flaw.
        const IssuedCertificate other("other.example", "DNS:other.example");
        const Kiv::Test::CertificateMaker selfSigner;
        Kiv::Test::CertificateFields approvedFields("wrong.example");
        approvedFields.subjectAltNames = "DNS:wrong.example";
        // Made without an issuer, which makes it self-signed. Together with the foreign name it
        // has two reasons to be refused, and the user's approval forgives both for this
        // certificate alone.
        const QSslCertificate approved = selfSigner.make(approvedFields);

        FakeServer server;
        // Set before listen(), so the very first handshake already shows this certificate.
        server.setCertificate(approved, selfSigner.key());
        QVERIFY(server.listen(true));
        server.route("MKCOL", QStringLiteral("/remote.php/dav/files/alice/New"), Reply::text(201));
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));
        other.trustIn(account);
        QList<QSslCertificate> shown;
        // Approves the first certificate and in the same moment switches the server to the other
        // one, so the retry that follows the approval meets a certificate nobody has approved.
        // Asked about that one, it refuses.
        account->setSslErrorHandler(new CallbackSslErrorHandler([&](const QList<QSslError> &errors) {
            shown.append(errors.first().certificate());
            if (errors.first().certificate() != approved)
                return false;
            server.setCertificate(other.certificate, other.issuer.key());
            return true;
        }));

        // Neither round may succeed: the first covers the retry directly after the approval, the
        // second a fresh request later on.
        for (int round = 0; round < 2; ++round) {
            auto *job = new MkColJob(account, QStringLiteral("/New"));
            QSignalSpy ok(job, &MkColJob::finishedWithoutError);
            QSignalSpy failed(job, &MkColJob::finishedWithError);
            job->start();
            QVERIFY(qobject_cast<CurlReply *>(job->reply()));
            QTRY_VERIFY(ok.count() + failed.count() == 1);
            QCOMPARE(ok.count(), 0);
        }
        QVERIFY(server.requests().isEmpty());
        QVERIFY(!shown.isEmpty());
        QCOMPARE(shown.first(), approved);
        // The approval itself must be kept, although no request succeeded with it, and it must not
        // have drawn the second certificate in with it.
        QVERIFY(account->approvedCerts().contains(approved));
        QVERIFY(!account->approvedCerts().contains(other.certificate));
    }

    // A certificate the account's trust accepts, issued for another name than the one the server is reached
    // by, is put to the account like any other refused one: approved, the requests go through, and the
    // approval asks no more; refused, nothing is sent.
    void certificateForAnotherNameIsPutToTheAccount_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("approved") << true;
        QTest::newRow("refused") << false;
    }

    void certificateForAnotherNameIsPutToTheAccount()
    {
        QFETCH(bool, accept);
        const IssuedCertificate other("other.example", "DNS:other.example");
        FakeServer server;
        // Valid chain, wrong name: with the CA trusted below, the check of the host name is the
        // only thing left that can object.
        server.setCertificate(other.certificate, other.issuer.key());
        QVERIFY(server.listen(true));
        const QString path = QStringLiteral("/remote.php/dav/files/alice/New");
        server.route("MKCOL", path, Reply::text(201));
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));
        other.trustIn(account);
        QList<QSslError::SslError> shown;
        // Notes the kind of each error shown, so that the test can tell a question about the name
        // from one about the issuer.
        account->setSslErrorHandler(new CallbackSslErrorHandler([&](const QList<QSslError> &errors) {
            for (const QSslError &e : errors)
                shown.append(e.error());
            return accept;
        }));

        for (int round = 0; round < 2; ++round) {
            auto *job = new MkColJob(account, QStringLiteral("/New"));
            QSignalSpy ok(job, &MkColJob::finishedWithoutError);
            QSignalSpy failed(job, &MkColJob::finishedWithError);
            job->start();
            QVERIFY(qobject_cast<CurlReply *>(job->reply()));
            QTRY_VERIFY(ok.count() + failed.count() == 1);
            QCOMPARE(ok.count(), accept ? 1 : 0);
        }
        // Checks the reason and not just that there was a question; the number printed on failure
        // is how many errors were shown.
        QVERIFY2(shown.contains(QSslError::HostNameMismatch), qPrintable(QString::number(shown.size())));
        QCOMPARE(server.requests("MKCOL", path).size(), accept ? 2 : 0);
        QCOMPARE(account->approvedCerts().contains(other.certificate), accept);
    }

    // The account's approved certificates are taken when a transfer is set up: ten requests cost one
    // handshake and ask nobody.
    void approvedCertificateCostsNoFailedHandshake()
    {
        FakeServer server;
        QVERIFY(server.listen(true));
        const QString path = QStringLiteral("/remote.php/dav/files/alice/New");
        server.route("MKCOL", path, Reply::text(201));
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));
        int asked = 0;
        // Refuses if it is asked at all, so a transfer that forgot the approved certificates would
        // fail here and not merely take longer.
        account->setSslErrorHandler(new ScriptedSslErrorHandler(false, &asked));
        account->addApprovedCerts({server.certificate()});

        for (int i = 0; i < 10; ++i) {
            auto *job = new MkColJob(account, QStringLiteral("/New"));
            QSignalSpy ok(job, &MkColJob::finishedWithoutError);
            job->start();
            QVERIFY(qobject_cast<CurlReply *>(job->reply()));
            QVERIFY(ok.wait());
        }
        QCOMPARE(asked, 0);
        QCOMPARE(server.requests("MKCOL", path).size(), 10);
        // Ten requests over one connection. A first attempt that failed and was then repeated
        // would add a handshake, and so would a connection that is not reused.
        QCOMPARE(server.handshakeCount(), 1);
    }

    // A handshake that fails for another reason than the certificate (here: Apache wants a client certificate
    // the account has none of) puts no certificate to the user, even one Qt's own check does not know the
    // issuer of: the account trusts it.
    void handshakeFailingOtherwiseAsksNobody()
    {
        // Issued for the address the server is reached at, so that neither the name nor, once the
        // CA is trusted, the chain gives a reason to refuse it.
        const IssuedCertificate serverCertificate("127.0.0.1", "IP:127.0.0.1");
        QSslCertificate clientCertificate;
        QSslKey clientKey;
        QVERIFY(Kiv::Test::makeTestCertificate(&clientCertificate, &clientKey));
        DavServer server;
        server.setTls(serverCertificate.certificate, serverCertificate.issuer.key(), {clientCertificate});
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        AccountPtr account = makeAccount(server.baseUrl(), server.user(), server.password());
        serverCertificate.trustIn(account);
        int asked = 0;
        // This handler would approve, so a mistaken question would not make the request fail
        // differently; the counter is what reveals it.
        account->setSslErrorHandler(new ScriptedSslErrorHandler(true, &asked));

        QUrl url = account->davUrl();
        // The file does not exist on this server, which does not matter: the handshake fails
        // before any path is sent.
        url.setPath(url.path() + QStringLiteral("hello.txt"));
        QNetworkRequest request(url);
        request.setAttribute(AccessManager::EngineTransferAttribute, true);
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", url, request));
        QVERIFY(qobject_cast<CurlReply *>(reply.get()));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(20000));
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(asked, 0);
    }

    // Compressed answers are asked for as Qt's layer asks, in the user's languages as Qt's layer tells them:
    // a gzip listing arrives decoded, and one that expands beyond Qt's layer's bounds (a decompression bomb)
    // is refused before it is held whole.
    void asksForCompressedAnswersInTheUsersLanguage_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<bool>("bomb");
        // A listing of 2000 similar entries, which compresses well and still stays far from the
        // bounds the second row is meant to hit.
        QByteArray listing = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">";
        for (int i = 0; i < 2000; ++i)
            listing += "<d:response><d:href>/remote.php/dav/files/alice/f" + QByteArray::number(i)
                + "</d:href></d:response>";
        listing += "</d:multistatus>";
        QTest::newRow("gzip listing") << listing << false;
        // 64 MiB of zero bytes shrink to a tiny answer, so size alone does not warn the client
        // before it unpacks.
        QTest::newRow("decompression bomb") << QByteArray(64 * 1024 * 1024, '\0') << true;
    }

    void asksForCompressedAnswersInTheUsersLanguage()
    {
        QFETCH(QByteArray, plain);
        QFETCH(bool, bomb);
        const QByteArray compressed = gzipped(plain);
        // Also guards the test itself: an empty result means that gzip could not be run, and a
        // weak compression would not test much.
        QVERIFY(!compressed.isEmpty() && compressed.size() < plain.size() / 10);
        FakeServer server;
        QVERIFY(server.listen());
        const QString path = QStringLiteral("/remote.php/dav/files/alice/");
        server.route("PROPFIND", path, Reply::xml(compressed).header("Content-Encoding", "gzip"));
        server.route("GET", QStringLiteral("/qt"), Reply::text(200, "qt"));
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));

        // A plain manager sends one request to the same server, and its headers serve as the
        // reference. Fixed strings would not do, since the language header depends on the user's
        // settings and the encodings on the Qt build.
        QNetworkAccessManager qtLayer;
        std::unique_ptr<QNetworkReply> reference(qtLayer.get(QNetworkRequest(server.url(QStringLiteral("/qt")))));
        QSignalSpy referenceDone(reference.get(), &QNetworkReply::finished);
        QVERIFY(referenceDone.wait());
        const auto qtRequest = server.requests("GET", QStringLiteral("/qt")).first();

        const QUrl url = server.url(path);
        QNetworkRequest request(url);
        request.setAttribute(AccessManager::EngineTransferAttribute, true);
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("PROPFIND", url, request));
        QVERIFY(qobject_cast<CurlReply *>(reply.get()));
        QByteArray received;
        // Takes the data as it comes, as a streaming reader does, so for the refused answer the
        // sum tells how much was let through before the end.
        connect(reply.get(), &QNetworkReply::readyRead, this, [&] { received += reply->readAll(); });
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(20000));
        // Picks up what arrived after the last readyRead was handled.
        received += reply->readAll();

        const auto sent = server.requests("PROPFIND", path);
        QCOMPARE(sent.size(), 1);
        QVERIFY(!qtRequest.header("accept-language").isEmpty());
        QCOMPARE(sent.first().header("accept-language"), qtRequest.header("accept-language"));
        QCOMPARE(sent.first().header("accept-encoding"), qtRequest.header("accept-encoding"));
        if (bomb) {
            QCOMPARE(reply->error(), QNetworkReply::ProtocolFailure);
            // The bound is a quarter of the plain size, 16 MiB of 64: the refusal has to come
            // while unpacking and not after it.
            QVERIFY2(received.size() < plain.size() / 4, QByteArray::number(received.size()));
        } else {
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QVERIFY(received == plain);
            // The header told the encoded length, which the body no longer has.
            QVERIFY(!reply->hasRawHeader("Content-Length"));
        }
    }

    // Behind a proxy that wants credentials the account has none for (the system's), the user is asked
    // once, on either layer, and the engine's listings pass from then on; unanswered, a listing ends with
    // the proxy's refusal.
    void asksForTheProxysCredentials_data()
    {
        QTest::addColumn<bool>("qtLayerFirst");
        QTest::addColumn<bool>("answer");
        QTest::newRow("answered on Qt's layer first") << true << true;
        QTest::newRow("answered for a listing") << false << true;
        QTest::newRow("not answered") << false << false;
    }

    // The proxy is a FakeServer that answers in place of the origin, whose name resolves nowhere.
    // It refuses with 407 until the right credentials come.
    void asksForTheProxysCredentials()
    {
        QFETCH(bool, qtLayerFirst);
        QFETCH(bool, answer);
        FakeServer proxy;
        QVERIFY(proxy.listen());
        const QByteArray proxyCredentials = "Basic " + QByteArray("puser:ppass").toBase64();
        proxy.route("*", QRegularExpression(QStringLiteral(".*")), [&](const Kiv::Test::RecordedRequest &r) {
            if (r.header("proxy-authorization") != proxyCredentials)
                return Reply::text(407).header("Proxy-Authenticate", "Basic realm=\"proxy\"");
            if (r.method == "PROPFIND")
                return Reply::xml("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"/>");
            return Reply::text(200, "ok");
        });
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
        // The application's proxy is global, so it must be taken back even if a check fails, or
        // the following tests would go through a server that no longer exists.
        const auto restore = qScopeGuard([] { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); });
        AccountPtr account = makeAccount(QUrl(QStringLiteral("http://cloud.invalid")), QStringLiteral("alice"),
            QStringLiteral("secret"));
        account->setProxyType(QNetworkProxy::DefaultProxy);
        int asked = 0;
        // Stands for the user. In the row without an answer it leaves the authenticator empty,
        // which means that the question was declined.
        connect(account.data(), &Account::proxyAuthenticationRequired, this,
            [&](const QNetworkProxy &, QAuthenticator *authenticator) {
                ++asked;
                if (answer) {
                    authenticator->setUser(QStringLiteral("puser"));
                    authenticator->setPassword(QStringLiteral("ppass"));
                }
            });

        if (qtLayerFirst) {
            const QUrl status(QStringLiteral("http://cloud.invalid/status.php"));
            std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", status, QNetworkRequest(status)));
            // Without the engine attribute, a request through a proxy that lacks credentials stays
            // with Qt's layer. The answer given there must also serve the transfer thread
            // afterwards.
            QVERIFY(!qobject_cast<CurlReply *>(reply.get()));
            QSignalSpy finished(reply.get(), &QNetworkReply::finished);
            QVERIFY(finished.wait());
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(asked, 1);
        }
        for (int round = 0; round < 2; ++round) {
            QNetworkRequest request;
            request.setRawHeader("Depth", "1");
            request.setAttribute(AccessManager::EngineTransferAttribute, true);
            auto *job = new SimpleNetworkJob(account);
            job->prepareRequest("PROPFIND", QUrl(QStringLiteral("http://cloud.invalid/remote.php/dav/files/alice/")),
                request);
            int status = 0;
            auto error = QNetworkReply::UnknownNetworkError;
            // Reads the status and the error inside the slot, while the reply is sure to be there,
            // and not after the wait.
            connect(job, &SimpleNetworkJob::finishedSignal, this, [&](QNetworkReply *reply) {
                status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                error = reply->error();
            });
            QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
            job->start();
            QVERIFY(qobject_cast<CurlReply *>(job->reply()));
            QVERIFY(done.wait(20000));
            QCOMPARE(status, answer ? 207 : 407);
            QCOMPARE(error, answer ? QNetworkReply::NoError : QNetworkReply::ProxyAuthenticationRequiredError);
        }
        // An answer is remembered for the second round, whichever layer asked first. An unanswered
        // question is not: each of the two listings asks once more.
        QCOMPARE(asked, answer ? 1 : 2);
    }

    // The account's proxy, and the program's when the account uses the default, with the proxy's credentials.
    void goesThroughTheProxy_data()
    {
        QTest::addColumn<bool>("programProxy");
        QTest::newRow("account's proxy") << false;
        QTest::newRow("program's proxy") << true;
    }

    void goesThroughTheProxy()
    {
        QFETCH(bool, programProxy);
        FakeServer proxy;
        QVERIFY(proxy.listen());
        const QByteArray proxyCredentials = "Basic " + QByteArray("puser:ppass").toBase64();
        proxy.route("MKCOL", QStringLiteral("/remote.php/dav/files/alice/New"),
            [&](const Kiv::Test::RecordedRequest &r) {
                // The first request may come without credentials, so the proxy answers it with its
                // challenge first.
                if (r.header("proxy-authorization") != proxyCredentials)
                    return Reply::text(407).header("Proxy-Authenticate", "Basic realm=\"proxy\"");
                return Reply::text(201);
            });
        // The origin's name resolves nowhere (and is no loopback address, which is never proxied): only the
        // proxy can answer.
        AccountPtr account = makeAccount(QUrl(QStringLiteral("http://cloud.invalid")), QStringLiteral("alice"),
            QStringLiteral("secret"));
        const QNetworkProxy viaProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port(),
            QStringLiteral("puser"), QStringLiteral("ppass"));
        // The two ways to the same proxy: as the application's, with the account told to use the
        // default, or as the account's own setting. In both the user and the password are known
        // from the start, so nobody has to be asked.
        if (programProxy) {
            QNetworkProxy::setApplicationProxy(viaProxy);
            account->setProxyType(QNetworkProxy::DefaultProxy);
        } else {
            account->setProxySettings(QNetworkProxy::HttpProxy, viaProxy.hostName(), viaProxy.port(), true,
                viaProxy.user(), viaProxy.password());
        }
        auto *job = new MkColJob(account, QStringLiteral("/New"));
        QSignalSpy ok(job, &MkColJob::finishedWithoutError);
        job->start();
        QVERIFY(qobject_cast<CurlReply *>(job->reply()));
        // The result is kept and the application's proxy reset before it is checked, since a
        // failing check returns at once and would leave the proxy in place.
        const bool passed = ok.wait();
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        QVERIFY(passed);
        const auto requests = proxy.requests("MKCOL", QStringLiteral("/remote.php/dav/files/alice/New"));
        QVERIFY(!requests.isEmpty());
        // The last request is looked at, because an earlier one may have been the try without
        // credentials. Its Host header must name the origin and not the proxy.
        QCOMPARE(requests.last().header("proxy-authorization"), proxyCredentials);
        QCOMPARE(requests.last().header("host"), QByteArray("cloud.invalid"));
    }

    // Through squid with Basic authentication: once the proxy named its scheme, a transfer with known
    // credentials sends them in its first request, on plain requests and on the tunnel of https alike.
    void sendsKnownProxyCredentialsAtOnce_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("http") << false;
        QTest::newRow("https through CONNECT") << true;
    }

    void sendsKnownProxyCredentialsAtOnce()
    {
        QFETCH(bool, tls);
        Kiv::Test::SquidProxy squid;
        // The name is made known to squid alone. The program does not resolve it, so a request
        // that bypassed the proxy would not arrive.
        squid.addHost(QStringLiteral("cloud.proxied.test"));
        QString error;
        QVERIFY2(squid.start(&error), qPrintable(error));
        FakeServer server;
        QVERIFY(server.listen(tls));
        const QString path = QStringLiteral("/remote.php/dav/files/alice/New");
        // Each answer ends its connection: every request opens a new one (a new tunnel for https).
        server.route("MKCOL", path, Reply::text(201).header("Connection", "close"));
        // Replaces the host and keeps the port, which is the one the server listens on.
        QUrl url = server.url();
        url.setHost(QStringLiteral("cloud.proxied.test"));
        AccountPtr account = makeAccount(url, QStringLiteral("alice"), QStringLiteral("secret"));
        // The tunnel ends at the server, whose certificate is checked as without a proxy, so it is
        // approved beforehand.
        if (tls)
            account->addApprovedCerts({server.certificate()});
        account->setProxySettings(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), squid.port(), true,
            squid.user(), squid.password());

        constexpr int requests = 5;
        for (int i = 0; i < requests; ++i) {
            auto *job = new MkColJob(account, QStringLiteral("/New"));
            QSignalSpy ok(job, &MkColJob::finishedWithoutError);
            job->start();
            QVERIFY(qobject_cast<CurlReply *>(job->reply()));
            QVERIFY(ok.wait(20000));
        }
        // All five must get through to the server, each over a connection of its own, so
        // credentials that were merely remembered for an open connection would not suffice.
        QCOMPARE(server.requests("MKCOL", path).size(), requests);
        // The first request learns the scheme; none after it is refused.
        QVERIFY2(squid.count(407) <= 1, qPrintable(QString::number(squid.count(407))));
        // Goes through squid's own log: apart from refusals, each entry must carry the user's
        // name, so no request passed without having logged in.
        const auto log = squid.accessLog();
        QVERIFY(std::all_of(log.cbegin(), log.cend(),
            [&](const Kiv::Test::SquidProxy::Entry &e) { return e.status == 407 || e.user == squid.user(); }));
    }

    // A reader that reads only at the end (as the listing and JSON jobs do) gets an answer of any size whole,
    // as from Qt's layer: a listing of 120,000 entries and a JSON answer far beyond a few megabytes.
    void largeAnswersArriveWhole_data()
    {
        QTest::addColumn<bool>("listing");
        QTest::newRow("listing of 120,000 entries") << true;
        QTest::newRow("JSON answer of 12 MB") << false;
    }

    void largeAnswersArriveWhole()
    {
        QFETCH(bool, listing);
        FakeServer server;
        QVERIFY(server.listen());
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));
        // Building, sending and parsing so large an answer takes a while, so the jobs get a longer
        // time-out, and the guard restores the old one.
        const int oldTimeout = AbstractNetworkJob::httpTimeout();
        AbstractNetworkJob::setHttpTimeout(30);
        const auto restore = qScopeGuard([oldTimeout] { AbstractNetworkJob::setHttpTimeout(oldTimeout); });
        constexpr int entries = 120000;
        if (listing) {
            const QByteArray folder = "/remote.php/dav/files/alice/Big/";
            QByteArray xml
                = "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:vd=\"http://vandra.invalid/ns\">";
            // Reserved in advance, 48 million bytes, so that the text does not have to be copied
            // again and again as it grows.
            xml.reserve(entries * 400);
            // Appends one entry as a server lists it. The id also goes into the ETag and the file
            // id, so the entries differ from each other.
            const auto entry = [&xml](const QByteArray &href, const QByteArray &type, int id) {
                xml += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" + type
                    + "</d:resourcetype><d:getlastmodified>Wed, 16 Dec 2026 12:00:00 GMT</d:getlastmodified>"
                      "<d:getcontentlength>10</d:getcontentlength><d:getetag>\"5f1e2d3c4b5a"
                    + QByteArray::number(id) + "\"</d:getetag><vd:fileid>" + QByteArray::number(id)
                    + "</vd:fileid><vd:permissions>RGDNVW"
                      "</vd:permissions></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
            };
            entry(folder, "<d:collection/>", 0);
            for (int i = 1; i <= entries; ++i)
                entry(folder + "file-" + QByteArray::number(i) + ".txt", QByteArray(), i);
            xml += "</d:multistatus>";
            // Makes sure that the test still tests something large if the entries are ever made
            // shorter.
            QVERIFY(xml.size() > 40 * 1000 * 1000);
            // The route is the folder's path without its final slash, as the job asks for it.
            server.route("PROPFIND", QString::fromLatin1(folder.chopped(1)), Reply::xml(xml));
            auto *job = new LsColJob(account, QStringLiteral("/Big"));
            qsizetype listed = 0;
            connect(job, &LsColJob::directoryListingParsed, this,
                [&listed](const DavListing &parsed) { listed = qsizetype(parsed.entries().size()); });
            QSignalSpy ok(job, &LsColJob::finishedWithoutError);
            job->start();
            QVERIFY(qobject_cast<CurlReply *>(job->reply()));
            QVERIFY(ok.wait(60000));
            // One more than the files, because a listing begins with the folder itself.
            QCOMPARE(listed, qsizetype(entries + 1));
        } else {
            QByteArray json = "{\"ocs\":{\"data\":[";
            json.reserve(entries * 110);
            // Each element takes 103 bytes (a comma, two quotes and 100 characters), the first one
            // 102, so 120000 of them make about 12.4 MB.
            for (int i = 0; i < entries; ++i)
                json += (i > 0 ? ",\"" : "\"") + QByteArray::number(i).rightJustified(100, 'x') + '"';
            json += "]}}";
            QVERIFY(json.size() > 12 * 1000 * 1000);
            server.route("GET", QStringLiteral("/ocs/v2.php/apps/activity/api/v2/activity"), Reply::json(json));
            auto *job = new JsonApiJob(account, QStringLiteral("ocs/v2.php/apps/activity/api/v2/activity"));
            QSignalSpy received(job, &JsonApiJob::jsonReceived);
            job->start();
            QVERIFY(qobject_cast<CurlReply *>(job->reply()));
            QVERIFY(received.wait(60000));
            const auto document = received.first().first().value<QJsonDocument>();
            QCOMPARE(document.object()
                         .value(QStringLiteral("ocs"))
                         .toObject()
                         .value(QStringLiteral("data"))
                         .toArray()
                         .size(),
                entries);
        }
    }

    // Bodies land in blocks sized from their announced length or grown with them, and blocks a reader is
    // done with are filled again for later answers: every answer, read in small pieces while it arrives,
    // holds its own bytes only, whatever its size against the blocks'.
    void answersKeepTheirOwnBytesAcrossBlocks_data()
    {
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<int>("size");
        // The sizes are a single byte, one past 16 KiB, exactly 64 KiB, one past it, and several
        // times that, each with a length announced and chunked: ten rows that end a body on, just
        // behind and far from such limits.
        for (const bool chunked : {false, true}) {
            for (const int size : {1, 16 * 1024 + 1, 64 * 1024, 64 * 1024 + 1, 300 * 1024}) {
                QTest::addRow("%s, %d bytes", chunked ? "chunked" : "with length", size) << chunked << size;
            }
        }
    }

    void answersKeepTheirOwnBytesAcrossBlocks()
    {
        QFETCH(bool, chunked);
        QFETCH(int, size);
        // Makes a body from its number alone, so the peer's threads and the test can each produce
        // the same bytes without sharing any. Bodies with different numbers differ, which is how
        // bytes from a wrong answer would be noticed.
        const auto bodyOf = [size](int seed) {
            QByteArray data(size, Qt::Uninitialized);
            QRandomGenerator generator{quint32(seed)};
            for (char &c : data)
                c = char(generator.generate());
            return data;
        };
        ThreadedPeer peer(
            [&](const QByteArray &request, const ThreadedPeer::Send &send, const std::atomic<bool> &stop) {
                // The number in the path chooses the body, so answers that arrive mixed up can be
                // told apart.
                const int seed = QRegularExpression(QStringLiteral("/body/(\\d+)"))
                                     .match(QString::fromLatin1(request.left(request.indexOf('\n'))))
                                     .captured(1)
                                     .toInt();
                const QByteArray body = bodyOf(seed);
                // Without a length and with chunked coding the client cannot size its memory in
                // advance and has to let it grow, which is the other case to test.
                if (!send("HTTP/1.1 200 OK\r\nConnection: close\r\n"
                        + (chunked ? QByteArray("Transfer-Encoding: chunked\r\n")
                                   : "Content-Length: " + QByteArray::number(body.size()) + "\r\n")
                        + "\r\n"))
                    return;
                // Pieces apart in time, so that an answer comes in several writes.
                constexpr qsizetype piece = 7000;
                // 300 KiB, which is 307200 bytes, go out in 44 pieces, the last one of 6200. A
                // piece never matches the sizes under test, so writes fall across their limits.
                for (qsizetype at = 0; at < body.size(); at += piece) {
                    const QByteArray part = body.mid(at, piece);
                    // Chunked coding puts the length in hexadecimal before each piece: 7000 bytes
                    // are announced as 1b58.
                    if (!send(chunked ? QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n" : part)
                        || !ThreadedPeer::pause(1ms, stop))
                        return;
                }
                // A chunk of length zero marks the end of the body; without it the client would
                // take the closed connection for an answer cut off.
                if (chunked)
                    send("0\r\n\r\n");
            });
        AccountPtr account = makeAccount(peer.url(QString()), QStringLiteral("alice"), QStringLiteral("secret"));
        constexpr int rounds = 3;
        constexpr int parallel = 8;
        // Eight transfers run at once, and three rounds follow each other, so later answers can be
        // given memory that earlier ones have used. The bodies are numbered through: round 2,
        // transfer 3 gets number 19.
        for (int round = 0; round < rounds; ++round) {
            std::vector<std::unique_ptr<QNetworkReply>> replies;
            // Has its full size from the start, because the slots below keep references to its
            // elements: growing it later would move them.
            std::vector<QByteArray> received(parallel);
            int finished = 0;
            for (int i = 0; i < parallel; ++i) {
                const QUrl url = peer.url(QStringLiteral("/body/%1").arg(round * parallel + i));
                QNetworkRequest request(url);
                request.setAttribute(AccessManager::EngineTransferAttribute, true);
                replies.emplace_back(account->sendRawRequest("GET", url, request));
                QNetworkReply *reply = replies.back().get();
                QVERIFY(qobject_cast<CurlReply *>(reply));
                // Reads 5000 bytes at a time, which matches neither the pieces sent nor the sizes
                // under test, so reads begin and end in the middle of the memory the data lies in.
                connect(reply, &QNetworkReply::readyRead, this, [reply, &data = received[size_t(i)]] {
                    while (reply->bytesAvailable() > 0)
                        data += reply->read(5000);
                });
                connect(reply, &QNetworkReply::finished, this, [&finished] { ++finished; });
            }
            QTRY_COMPARE_WITH_TIMEOUT(finished, parallel, 20000);
            for (int i = 0; i < parallel; ++i) {
                QCOMPARE(replies[size_t(i)]->error(), QNetworkReply::NoError);
                // What came in after the last readyRead was handled is still in the reply and
                // belongs to the answer.
                received[size_t(i)] += replies[size_t(i)]->readAll();
                QVERIFY2(received[size_t(i)] == bodyOf(round * parallel + i),
                    qPrintable(QStringLiteral("answer %1 of round %2: %3 bytes")
                                   .arg(i)
                                   .arg(round)
                                   .arg(received[size_t(i)].size())));
            }
        }
    }

    // A body longer than the file's listed size ends the download as soon as it passes it, whether the
    // transfer thread writes the file itself or the job's device takes the bytes: a server that never ends
    // its body fills nothing.
    void downloadEndsWhereTheFileDoes_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::newRow("into the file on the transfer thread") << true;
        QTest::newRow("through the job's device") << false;
    }

    void downloadEndsWhereTheFileDoes()
    {
        QFETCH(bool, direct);
        // Counted on the connection's thread and read by the test for its message, hence atomic.
        // Declared before the peer, so it is still there while the peer's threads finish.
        std::atomic<qint64> sent{0};
        // The answer has no length, so by HTTP's rules its body lasts until the connection closes,
        // and the server never closes it. The loop ends when the client goes away or the peer is
        // stopped.
        ThreadedPeer peer([&sent](const QByteArray &, const ThreadedPeer::Send &send, const std::atomic<bool> &) {
            if (!send("HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nConnection: close\r\n\r\n"))
                return;
            const QByteArray block(64 * 1024, 'x');
            while (send(block))
                sent += block.size();
        });
        AccountPtr account = makeAccount(peer.url(QString()), QStringLiteral("alice"), QStringLiteral("secret"));
        const QString path = _env.writeFile(QStringLiteral("endless.bin"), {});
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        auto *get = new GETFileJob(account, QStringLiteral("/endless.bin"), &file, {}, "e1", 0);
        // The size a listing would have given for the file. The first block alone has 65536 bytes,
        // so the limit is passed with the very first data.
        get->setExpectedContentLength(10);
        if (direct)
            get->setDirectFile(&file);
        QSignalSpy done(get, &GETFileJob::finishedSignal);
        get->start();
        QVERIFY(qobject_cast<CurlReply *>(get->reply()));
        QVERIFY2(done.wait(10000), qPrintable(QStringLiteral("%1 bytes sent").arg(sent.load())));
        QVERIFY2(get->errorString().contains(QLatin1String("more than the 10 bytes")), qPrintable(get->errorString()));
        file.close();
        // Not even the data that proved the body too long may be written beyond the tenth byte;
        // fewer bytes are fine, as the download has failed anyway.
        QVERIFY(QFileInfo(path).size() <= 10);
    }

    // A header with a line break in its value would carry headers of its own: the request is refused on
    // either layer and nothing reaches the server.
    void headerWithLineBreakIsRefused_data()
    {
        QTest::addColumn<bool>("qtLayer");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("transfer thread, CR LF") << false << QByteArray("\"e1\"\r\nX-Injected: yes");
        QTest::newRow("transfer thread, LF") << false << QByteArray("\"e1\"\nX-Injected: yes");
        QTest::newRow("Qt's layer, CR LF") << true << QByteArray("\"e1\"\r\nX-Injected: yes");
    }

    void headerWithLineBreakIsRefused()
    {
        QFETCH(bool, qtLayer);
        QFETCH(QByteArray, value);
        FakeServer server;
        QVERIFY(server.listen());
        server.route("*", QRegularExpression(QStringLiteral(".*")), Reply::text(204));
        AccountPtr account = makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));
        // A switch for the whole program: turned off, engine transfers are carried by Qt's layer,
        // and both layers can be held to the same behaviour. The guard turns it on again for the
        // tests that follow.
        AccessManager::setEngineTransfersEnabled(!qtLayer);
        const auto restore = qScopeGuard([] { AccessManager::setEngineTransfersEnabled(true); });
        const QUrl url = server.url(QStringLiteral("/remote.php/dav/files/alice/f.txt"));
        QNetworkRequest request(url);
        request.setAttribute(AccessManager::EngineTransferAttribute, true);
        request.setRawHeader("If-Match", value);
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("DELETE", url, request));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait());
        QCOMPARE(reply->error(), QNetworkReply::ProtocolInvalidOperationError);
        // The message has to name the header, so that the cause can be found from a log.
        QVERIFY2(reply->errorString().contains(QLatin1String("If-Match")), qPrintable(reply->errorString()));
        // The same request with a clean header, sent after it, marks the end: the refused one never went out.
        request.setRawHeader("If-Match", "\"1\"");
        std::unique_ptr<QNetworkReply> clean(account->sendRawRequest("DELETE", url, request));
        QSignalSpy cleanFinished(clean.get(), &QNetworkReply::finished);
        QVERIFY(cleanFinished.wait());
        QCOMPARE(clean->error(), QNetworkReply::NoError);
        // Exactly one request, the clean one: the refused request was sent first, so it would have
        // been recorded by now.
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().header("if-match"), QByteArray("\"1\""));
    }

    // The main thread takes a transfer's end from an earlier notice while the transfer thread is between
    // marking it ended and telling it: the reply, deleted at its finished, is never called back (under
    // AddressSanitizer a call would be a use after free).
    void replyDeletedAtItsEndIsNotCalledBack()
    {
        // Sends 3000 bytes in three parts with 150 ms between them. The first, coming with the
        // head, causes a readyRead, and the others follow while the test's slot is still busy with
        // it.
        ThreadedPeer peer([](const QByteArray &, const ThreadedPeer::Send &send, const std::atomic<bool> &stop) {
            const QByteArray part(1000, 'x');
            if (!send("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + part) || !ThreadedPeer::pause(150ms, stop)
                || !send(part) || !ThreadedPeer::pause(150ms, stop) || !send(part))
                return;
            ThreadedPeer::pause(2s, stop);
        });
        // The transfer thread tells the reply of the end only once the reply is gone.
        watchTransferEnds(true);
        const auto restore = qScopeGuard([] { stopWatchingTransferEnds(); });
        AccountPtr account = makeAccount(peer.url(QString()), QStringLiteral("alice"), QStringLiteral("secret"));
        const QUrl url = peer.url(QStringLiteral("/remote.php/dav/files/alice/f.bin"));
        QNetworkRequest request(url);
        request.setAttribute(AccessManager::EngineTransferAttribute, true);
        // A QPointer, because the reply deletes itself during the test; its becoming null is what
        // the test waits for.
        QPointer<QNetworkReply> reply = account->sendRawRequest("GET", url, request);
        QVERIFY(qobject_cast<CurlReply *>(reply.data()));
        bool busy = false;
        bool endedMeanwhile = false;
        qint64 received = 0;
        // Blocks the main thread in the first readyRead until the transfer thread reports the end.
        // After that the end is already marked, but its notice is held in the hook, so the main
        // thread must learn of it from the notice of earlier data.
        connect(reply, &QNetworkReply::readyRead, this, [&] {
            received += reply->readAll().size();
            // The rest arrives and the transfer ends meanwhile.
            if (!std::exchange(busy, true))
                endedMeanwhile = transfersEnded.tryAcquire(1, 10000);
        });
        connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
        // Only now may the transfer thread go on and send its notice, which is certain to find the
        // reply gone.
        connect(reply, &QObject::destroyed, this, [] { noticeMayGo.release(); });
        // Longer than the hook holds the notice back: a reply that waits for that notice still ends.
        QTRY_VERIFY_WITH_TIMEOUT(!reply, 20000);
        QVERIFY(endedMeanwhile);
        // Taking the end early must not lose data: the 2000 bytes that came while the slot was
        // blocked have to be read as well.
        QCOMPARE(received, qint64(3000));
        // The transfer thread's notice of the first would be delivered by now.
        QVERIFY(laterTransferEnds(account, url));
    }

    // abort() from a slot ends the reply there: no signal follows, neither metaDataChanged with the answer's
    // headers nor a second finished.
    void nothingIsEmittedAfterAnAbort_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::newRow("from uploadProgress") << true;
        QTest::newRow("from downloadProgress") << false;
    }

    void nothingIsEmittedAfterAnAbort()
    {
        QFETCH(bool, upload);
        // Sends head and body in one go, so the answer is complete at once and much could still be
        // emitted after the abort.
        ThreadedPeer peer([](const QByteArray &, const ThreadedPeer::Send &send, const std::atomic<bool> &stop) {
            if (send("HTTP/1.1 201 Created\r\nETag: \"e2\"\r\nContent-Length: 5\r\n\r\nhello"))
                ThreadedPeer::pause(1s, stop);
        });
        watchTransferEnds(false);
        const auto restore = qScopeGuard([] { stopWatchingTransferEnds(); });
        AccountPtr account = makeAccount(peer.url(QString()), QStringLiteral("alice"), QStringLiteral("secret"));
        const QUrl url = peer.url(QStringLiteral("/remote.php/dav/files/alice/f.bin"));
        QNetworkRequest request(url);
        request.setAttribute(AccessManager::EngineTransferAttribute, true);
        QBuffer body;
        body.setData(randomBytes(1000));
        QVERIFY(body.open(QIODevice::ReadOnly));
        std::unique_ptr<QNetworkReply> reply(
            account->sendRawRequest(upload ? "PUT" : "GET", url, request, upload ? &body : nullptr));
        QVERIFY(qobject_cast<CurlReply *>(reply.get()));
        QStringList emitted;
        // Connects a slot that notes the signal's name. Slots run in the order they were
        // connected, so the recorders come before the abort: whatever the abort emits is appended
        // behind the signal it was called from.
        const auto record = [this, &reply, &emitted](auto signal, const QString &name) {
            connect(reply.get(), signal, this, [&emitted, name] { emitted.append(name); });
        };
        record(&QNetworkReply::metaDataChanged, QStringLiteral("metaDataChanged"));
        record(&QNetworkReply::readyRead, QStringLiteral("readyRead"));
        record(&QNetworkReply::finished, QStringLiteral("finished"));
        record(&QNetworkReply::errorOccurred, QStringLiteral("errorOccurred"));
        record(&QNetworkReply::downloadProgress, QStringLiteral("downloadProgress"));
        const auto abort = [&reply] { reply->abort(); };
        if (upload)
            connect(reply.get(), &QNetworkReply::uploadProgress, this, abort);
        else
            connect(reply.get(), &QNetworkReply::downloadProgress, this, abort);
        // The request starts, and its whole answer is there before the reply hears of any of it.
        QCoreApplication::processEvents();
        // Waits for the end on the semaphore and not in an event loop, so the reply has all its
        // news still ahead of it: the progress, the headers, the data and the end are delivered
        // together, and the abort comes in the middle.
        QVERIFY(transfersEnded.tryAcquire(1, 10000));
        QTRY_VERIFY(emitted.contains(QStringLiteral("finished")));
        QVERIFY(laterTransferEnds(account, url));
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QCOMPARE(emitted.count(QStringLiteral("finished")), 1);
        // errorOccurred may come before it, but nothing after it. The later transfer has shown
        // that the notices of this one are through.
        QVERIFY2(emitted.last() == QLatin1String("finished"), qPrintable(emitted.join(QLatin1Char(' '))));
    }

    // A server that trickles its answer meets the speed floor and the transfer ends as timed out; one that
    // thinks long before it answers, or sends steadily above the floor, does not.
    void speedFloorEndsATricklingTransfer_data()
    {
        QTest::addColumn<int>("thinkMs");
        QTest::addColumn<int>("pieceBytes"); // sent every 100 ms
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("requestBody"); // bytes of a PROPFIND's body; 0: a GET
        // One byte each 100 ms makes 10 a second, below the floor of 200 that the test sets. The
        // whole answer would take over three minutes.
        QTest::newRow("trickles 10 bytes a second") << 0 << 1 << false << qint64(0);
        // Silent for longer than the floor's one second, then all 2000 bytes in a single piece:
        // the time before the answer begins must not count as a slow transfer.
        QTest::newRow("thinks 2.5 s, then answers at once") << 2500 << 2000 << true << qint64(0);
        // The same with a body sent first: having moved some bytes already, the request must still
        // be allowed to wait for its answer.
        QTest::newRow("thinks 2.5 s after a small request body") << 2500 << 2000 << true << qint64(600);
        // 100 bytes each 100 ms, in twenty pieces over about two seconds: longer than the floor's
        // period, but above its rate throughout.
        QTest::newRow("sends 1000 bytes a second") << 0 << 100 << true << qint64(0);
    }

    void speedFloorEndsATricklingTransfer()
    {
        QFETCH(int, thinkMs);
        QFETCH(int, pieceBytes);
        QFETCH(bool, ok);
        QFETCH(qint64, requestBody);
        // Copies the row's values, so the peer's threads share no variables with the test.
        ThreadedPeer peer([=](const QByteArray &, const ThreadedPeer::Send &send, const std::atomic<bool> &stop) {
            if (!ThreadedPeer::pause(std::chrono::milliseconds(thinkMs), stop)
                || !send("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n"))
                return;
            for (int at = 0; at < 2000; at += pieceBytes) {
                if (!send(QByteArray(qMin(pieceBytes, 2000 - at), 'x')) || !ThreadedPeer::pause(100ms, stop))
                    return;
            }
        });
        // 200 bytes in one second instead of the normal values, so that the test is quick. The
        // setting holds for all transfers, so the guard returns it to the defaults.
        CurlTransport::setSpeedFloor(200, 1);
        const auto restore = qScopeGuard([] {
            CurlTransport::setSpeedFloor(CurlTransport::defaultSpeedFloorBytes,
                CurlTransport::defaultSpeedFloorSeconds);
        });
        AccountPtr account = makeAccount(peer.url(QString()), QStringLiteral("alice"), QStringLiteral("secret"));
        const QUrl url = peer.url(QStringLiteral("/remote.php/dav/files/alice/f.bin"));
        QNetworkRequest request(url);
        request.setAttribute(AccessManager::EngineTransferAttribute, true);
        QBuffer body;
        body.setData(QByteArray(requestBody, 'b'));
        QVERIFY(body.open(QIODevice::ReadOnly));
        // The body device is passed only if the row has a body; the other rows send a GET without
        // one.
        std::unique_ptr<QNetworkReply> reply(requestBody > 0 ? account->sendRawRequest("PROPFIND", url, request, &body)
                                                             : account->sendRawRequest("GET", url, request));
        QVERIFY(qobject_cast<CurlReply *>(reply.get()));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        if (ok) {
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(reply->readAll().size(), 2000);
        } else {
            QCOMPARE(reply->error(), QNetworkReply::TimeoutError);
            // The text must state the limit in force, which shows that the floor ended the
            // transfer and not some other time-out.
            QVERIFY2(reply->errorString().contains(QLatin1String("fewer than 200 bytes in 1 seconds")),
                qPrintable(reply->errorString()));
        }
    }
};

// Runs the tests with a QCoreApplication: the signals and queued calls need an event loop, but no
// display.
QTEST_GUILESS_MAIN(TestCurlReply)
#include "tst_curlreply.moc"
