// Every network job against the loopback fake server: the request it sends, and how it ends on
// success, HTTP error, malformed reply and time-out, always exactly once and followed by its own
// deletion.

#include "account/account.h"
#include "account/httpcredentials.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "network/checkredirectcostfreeurljob.h"
#include "network/checkserverjob.h"
#include "network/deletejob.h"
#include "network/determineauthtypejob.h"
#include "network/entityexistsjob.h"
#include "network/getfilejob.h"
#include "network/jsonapijob.h"
#include "network/lscoljob.h"
#include "network/mkcoljob.h"
#include "network/movejob.h"
#include "network/propfindjob.h"
#include "network/requestetagjob.h"
#include "network/simpleapijob.h"
#include "network/simplenetworkjob.h"
#include "services/avatarjob.h"
#include "services/fetchprivatelinkurl.h"
#include "testaccount.h"
#include "testenv.h"

#include <QBuffer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <functional>

using namespace Kiv;
using Kiv::Test::FakeDav;
using Kiv::Test::FakeServer;
using Kiv::Test::makeAccount;
using Kiv::Test::RecordedRequest;
using Kiv::Test::Reply;

namespace {

// The decoded path of alice's files on the server. Jobs that take a path such as "/Docs" are
// expected to put this in front of it.
const QString davRoot = QStringLiteral("/remote.php/dav/files/alice");

// Encodes a plain red picture in memory; avatarJobImage() later looks for that red in the middle
// of the cropped image.
QByteArray pngImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

/// How one kind of job is made and how it ends.
struct JobKind {
    QByteArray method;
    QString serverPath; // where the request arrives
    // Returns a job that has not been started; the test can still attach spies and set a time-out.
    // The job deletes itself at its end.
    std::function<AbstractNetworkJob *(const AccountPtr &)> make;
    // The malformed-reply test reuses this reply with its status and headers and changes just the
    // body.
    Reply success;
    QByteArray successSignal; // SIGNAL() form
    // Equal to successSignal for jobs that report every outcome through one signal; the tests then
    // skip the check that success never fired.
    QByteArray failureSignal; // the signal an HTTP error ends with
    QByteArray timeoutSignal; // the signal a time-out ends with
    bool parsesBody = false; // a 200/207 reply with a garbage body counts as failure
};

// Builds the table anew on each call. The key serves as the row's name and as the lookup key in
// the tests, so a new kind of job is covered by the shared tests as soon as it is inserted here.
QHash<QString, JobKind> jobKinds()
{
    const QByteArray statusJson
        = R"({"installed":true,"maintenance":false,"version":"28.0.1.2","versionstring":"28.0.1"})";
    // A folder and one file in it, as a listing with depth 1 returns; the jobs that ask about the
    // folder alone get the shorter reply below.
    const QByteArray listing = FakeDav::multistatus(
        FakeDav::davResponse(davRoot + QStringLiteral("/Docs/"),
            "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"e1\"</d:getetag>")
        + FakeDav::davResponse(davRoot + QStringLiteral("/Docs/a.txt"), "<d:resourcetype/><vd:size>5</vd:size>"));
    const QByteArray single = FakeDav::multistatus(FakeDav::davResponse(davRoot + QStringLiteral("/Docs/"),
        "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"e1\"</d:getetag>"));

    QHash<QString, JobKind> kinds;
    // The values follow the order of JobKind's fields. resultReceived fires on success, on an HTTP
    // error and on a time-out alike, with the status as its argument.
    kinds.insert(QStringLiteral("SimpleApiJob"),
        {"POST", QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/tok"),
            [](const AccountPtr &a) {
                auto *job = new SimpleApiJob(a, QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/tok"));
                job->setVerb(SimpleApiJob::Post);
                return job;
            },
            Reply::json("{}"), SIGNAL(resultReceived(int)), SIGNAL(resultReceived(int)), SIGNAL(resultReceived(int))});
    // The path is given without a leading slash here and with one for SimpleApiJob; both arrive at
    // the server with exactly one.
    kinds.insert(QStringLiteral("JsonApiJob"),
        {"GET", QStringLiteral("/ocs/v1.php/cloud/user"),
            [](const AccountPtr &a) { return new JsonApiJob(a, QStringLiteral("ocs/v1.php/cloud/user")); },
            Reply::json(R"({"ocs":{"meta":{"statuscode":100},"data":{"id":"alice"}}})"),
            SIGNAL(jsonReceived(QJsonDocument, int)), SIGNAL(jsonReceived(QJsonDocument, int)),
            SIGNAL(jsonReceived(QJsonDocument, int))});
    // "true" at the end puts the job into the malformed-reply test: a 207 whose body is no
    // multistatus must end with finishedWithError.
    kinds.insert(QStringLiteral("PropfindJob"),
        {"PROPFIND", davRoot + QStringLiteral("/Docs"),
            [](const AccountPtr &a) {
                auto *job = new PropfindJob(a, QStringLiteral("/Docs"));
                job->setProperties({"getetag"});
                return job;
            },
            Reply::xml(single), SIGNAL(result(QVariantMap)), SIGNAL(finishedWithError(QNetworkReply *)),
            SIGNAL(finishedWithError(QNetworkReply *)), true});
    kinds.insert(QStringLiteral("LsColJob"),
        {"PROPFIND", davRoot + QStringLiteral("/Docs"),
            [](const AccountPtr &a) { return new LsColJob(a, QStringLiteral("/Docs")); }, Reply::xml(listing),
            SIGNAL(finishedWithoutError()), SIGNAL(finishedWithError(QNetworkReply *)),
            SIGNAL(finishedWithError(QNetworkReply *)), true});
    // The same request and the same endings as the row above, but a bad body is found on another
    // thread and has to come back as the one failure signal.
    kinds.insert(QStringLiteral("LsColJob parsing in background"),
        {"PROPFIND", davRoot + QStringLiteral("/Docs"),
            [](const AccountPtr &a) {
                auto *job = new LsColJob(a, QStringLiteral("/Docs"));
                job->setParseInBackground(true);
                return job;
            },
            Reply::xml(listing), SIGNAL(finishedWithoutError()), SIGNAL(finishedWithError(QNetworkReply *)),
            SIGNAL(finishedWithError(QNetworkReply *)), true});
    kinds.insert(QStringLiteral("RequestEtagJob"),
        {"PROPFIND", davRoot + QStringLiteral("/Docs"),
            [](const AccountPtr &a) { return new RequestEtagJob(a, QStringLiteral("/Docs")); }, Reply::xml(single),
            SIGNAL(etagRetrieved(QByteArray, QDateTime)), SIGNAL(finishedWithError(QNetworkReply *)),
            SIGNAL(finishedWithError(QNetworkReply *)), true});
    // The one kind here with three different endings: found, not found and timed out.
    kinds.insert(QStringLiteral("CheckServerJob"),
        {"GET", QStringLiteral("/status.php"), [](const AccountPtr &a) { return new CheckServerJob(a); },
            Reply::json(statusJson), SIGNAL(instanceFound(QUrl, QJsonObject)),
            SIGNAL(instanceNotFound(QNetworkReply *)), SIGNAL(timeout(QUrl)), true});
    // jobFinished carries the status for HTTP errors as well; a time-out is told apart by its own
    // signal.
    kinds.insert(QStringLiteral("CheckRedirectCostFreeUrlJob"),
        {"GET", QStringLiteral("/index.php/204"),
            [](const AccountPtr &a) { return new CheckRedirectCostFreeUrlJob(a); }, Reply::text(204),
            SIGNAL(jobFinished(int)), SIGNAL(jobFinished(int)), SIGNAL(timeout(QUrl))});
    // avatarPixmap also fires on failure, then with a null image, so the malformed-reply test
    // looks at the image and not at the signal's name.
    kinds.insert(QStringLiteral("AvatarJob"),
        {"GET", QStringLiteral("/index.php/avatar/bob/64"),
            [](const AccountPtr &a) { return new AvatarJob(a, QStringLiteral("bob"), 64); },
            Reply::text(200, pngImage(8, 8)).header("Content-Type", "image/png"), SIGNAL(avatarPixmap(QImage)),
            SIGNAL(avatarPixmap(QImage)), SIGNAL(avatarPixmap(QImage)), true});
    // The path is relative to the server and names the WebDAV root itself, unlike the file jobs
    // below. The signal exists fires even when the entity is not there; the reply's error tells
    // which it was.
    kinds.insert(QStringLiteral("EntityExistsJob"),
        {"HEAD", davRoot + QStringLiteral("/Docs"),
            [](const AccountPtr &a) {
                return new EntityExistsJob(a, QStringLiteral("remote.php/dav/files/alice/Docs"));
            },
            Reply::text(200), SIGNAL(exists(QNetworkReply *)), SIGNAL(exists(QNetworkReply *)),
            SIGNAL(exists(QNetworkReply *))});
    // The path is relative to the user's files: "/New" is requested below davRoot.
    kinds.insert(QStringLiteral("MkColJob"),
        {"MKCOL", davRoot + QStringLiteral("/New"),
            [](const AccountPtr &a) { return new MkColJob(a, QStringLiteral("/New")); }, Reply::text(201),
            SIGNAL(finishedWithoutError()), SIGNAL(finishedWithError(QNetworkReply *)),
            SIGNAL(finishedWithError(QNetworkReply *))});
    kinds.insert(QStringLiteral("DeleteJob"),
        {"DELETE", davRoot + QStringLiteral("/Old"),
            [](const AccountPtr &a) { return new DeleteJob(a, QStringLiteral("/Old")); }, Reply::text(204),
            SIGNAL(finishedSignal()), SIGNAL(finishedSignal()), SIGNAL(finishedSignal())});
    // The job needs its device when it is built, so the buffer comes first, already open for
    // writing, and is then given to the job as a child. It lives exactly as long as the job and
    // needs no clean-up in the tests.
    kinds.insert(QStringLiteral("GETFileJob"),
        {"GET", davRoot + QStringLiteral("/a.txt"),
            [](const AccountPtr &a) {
                auto *device = new QBuffer;
                device->open(QIODevice::WriteOnly);
                auto *job = new GETFileJob(a, QStringLiteral("/a.txt"), device, {}, {}, 0);
                device->setParent(job);
                return job;
            },
            Reply::text(200, "hello"), SIGNAL(finishedSignal()), SIGNAL(finishedSignal()), SIGNAL(finishedSignal())});
    // The two paths differ in form: the source is relative to the user's files, while the
    // destination is a full path on the server.
    kinds.insert(QStringLiteral("MoveJob"),
        {"MOVE", davRoot + QStringLiteral("/a.txt"),
            [](const AccountPtr &a) {
                return new MoveJob(a, QStringLiteral("/a.txt"), QStringLiteral("/remote.php/dav/files/alice/b.txt"));
            },
            Reply::text(201), SIGNAL(finishedSignal()), SIGNAL(finishedSignal()), SIGNAL(finishedSignal())});
    return kinds;
}

} // namespace

// Runs jobs against a fresh fake server and account for every test row. runToEnd() holds the rule
// that the jobs share: one end signal, then the job's own deletion. The shared tests walk through
// jobKinds(); the later ones check what a single job sends or reports.
class TestNetworkJobs : public QObject {
    Q_OBJECT

    Kiv::Test::TestEnv _env;
    // Made in init() and deleted in cleanup(), so recorded requests and routes never carry over
    // from one row to the next.
    FakeServer *_server = nullptr;
    AccountPtr _account;

    // Gives a test one row for each kind. Just the name travels through the test data; the test
    // looks up the functions and replies itself.
    static void addKindRows()
    {
        QTest::addColumn<QString>("kind");
        for (const QString &name : jobKinds().keys())
            QTest::newRow(qPrintable(name)) << name;
    }

    // Starts a job and waits for the one signal that must end it; checks the signal came once
    // and the job deleted itself.
    void runToEnd(AbstractNetworkJob *job, const QByteArray &endSignal, QList<QVariant> *arguments = nullptr)
    {
        // Both spies are attached before start(), so no signal can be missed.
        QSignalSpy ended(job, endSignal.constData());
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();
        // wait() counts signals that arrive while it waits, so a job that ended inside start()
        // would fail here: the end must come from the event loop.
        QVERIFY(ended.wait(5000));
        // This also fails if the job was deleted before the first wait returned. Deletion has to
        // come in a later turn of the event loop, which leaves receivers time to use the job in
        // their slots.
        QVERIFY(destroyed.wait(5000));
        // Counted after the deletion, because only then can no second signal follow.
        QCOMPARE(ended.count(), 1);
        // The spy holds copies of the arguments, but a QNetworkReply pointer among them may no
        // longer point to anything. Tests that need the reply read it in a slot connected to the
        // end signal.
        if (arguments)
            *arguments = ended.first();
    }

private slots:
    // QSignalSpy stores arguments as QVariant and needs the pointer type registered to record it.
    void initTestCase() { qRegisterMetaType<QNetworkReply *>(); }

    // Qt Test calls this before every test row, and cleanup() after it.
    void init()
    {
        _server = new FakeServer(this);
        QVERIFY(_server->listen());
        _account = makeAccount(_server->url(), QStringLiteral("alice"), QStringLiteral("secret"));
    }

    void cleanup()
    {
        // The account is let go before the server that its address points to.
        _account.clear();
        delete _server;
        _server = nullptr;
    }

    void sendsItsRequest_data() { addKindRows(); }
    void sendsItsRequest()
    {
        QFETCH(QString, kind);
        const JobKind k = jobKinds().value(kind);
        // The server answers any method and path, so a wrong request still ends the job normally
        // and shows up in the comparisons below with what was really sent.
        _server->route("*", QRegularExpression(QStringLiteral(".*")), k.success);
        AbstractNetworkJob *job = k.make(_account);
        runToEnd(job, k.successSignal);

        const auto requests = _server->requests();
        QVERIFY(!requests.isEmpty());
        // The first request is the one checked; a job may send more.
        QCOMPARE(requests.first().method, k.method);
        QCOMPARE(requests.first().path, k.serverPath);
        // Our own origin: the credentials go along.
        QCOMPARE(requests.first().header("authorization"),
            QByteArray("Basic ") + QByteArray("alice:secret").toBase64());
    }

    // A path with a dot segment would leave the user's WebDAV root: the job fails without a request.
    void davPathsNeverLeaveTheRoot_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("parent") << QStringLiteral("/../evil.txt");
        // Resolved, this goes into sub, back to the root and then one level above it.
        QTest::newRow("down and up twice") << QStringLiteral("/sub/../../evil.txt");
        // This path would stay inside the root and is refused all the same: a dot segment alone is
        // enough.
        QTest::newRow("dot") << QStringLiteral("/./evil.txt");
    }
    void davPathsNeverLeaveTheRoot()
    {
        QFETCH(QString, path);
        // The server would accept the deletion, so a request that slipped through would be
        // recorded and counted below.
        _server->route("*", QRegularExpression(QStringLiteral(".*")), Reply::text(204));
        auto *job = new DeleteJob(_account, path);
        // The refusal is reported like any other end, through finishedSignal and from the event
        // loop, so callers need no special case for it.
        runToEnd(job, SIGNAL(finishedSignal()));
        QCOMPARE(_server->requests().size(), 0);
    }

    void endsOnceOnHttpError_data() { addKindRows(); }
    // The server answers 500 with a short body; each kind must end once with its failure signal.
    void endsOnceOnHttpError()
    {
        QFETCH(QString, kind);
        const JobKind k = jobKinds().value(kind);
        _server->route("*", QRegularExpression(QStringLiteral(".*")), Reply::text(500, "broken"));
        AbstractNetworkJob *job = k.make(_account);
        // Attached before runToEnd() starts the job, so an early success signal would be counted
        // as well.
        QSignalSpy succeeded(job, k.successSignal.constData());
        runToEnd(job, k.failureSignal);
        // For a job with one signal for every outcome this count is 1 by design, so the check
        // applies just where the two differ.
        if (k.successSignal != k.failureSignal)
            QCOMPARE(succeeded.count(), 0);
    }

    // Takes just the kinds that read the body: for the others a strange body behind a good status
    // is still a success.
    void endsOnceOnMalformedReply_data()
    {
        QTest::addColumn<QString>("kind");
        const auto kinds = jobKinds();
        for (auto it = kinds.cbegin(); it != kinds.cend(); ++it) {
            if (it->parsesBody)
                QTest::newRow(qPrintable(it.key())) << it.key();
        }
    }
    void endsOnceOnMalformedReply()
    {
        QFETCH(QString, kind);
        const JobKind k = jobKinds().value(kind);
        // Status and headers stay those of a success, for example 207 with an XML type, so the job
        // can notice the problem through the body alone. A login page in place of the answer is
        // what a captive portal typically sends.
        Reply garbage = k.success;
        garbage.body = "<html><body>Please log in</body>";
        _server->route("*", QRegularExpression(QStringLiteral(".*")), garbage);
        AbstractNetworkJob *job = k.make(_account);
        QSignalSpy succeeded(job, k.successSignal.constData());
        QList<QVariant> arguments;
        runToEnd(job, k.failureSignal, &arguments);
        if (k.successSignal != k.failureSignal)
            QCOMPARE(succeeded.count(), 0);
        // AvatarJob has the same signal for both outcomes; a null image is its sign of failure.
        if (kind == QLatin1String("AvatarJob"))
            QVERIFY(arguments.first().value<QImage>().isNull());
    }

    void endsOnceOnTimeout_data() { addKindRows(); }
    // A time-out must give the base class's timeout signal once and the kind's own end signal
    // once. A job that reported the time-out and then the aborted reply as well would fail the
    // counts.
    void endsOnceOnTimeout()
    {
        QFETCH(QString, kind);
        const JobKind k = jobKinds().value(kind);
        // The request is accepted but not answered, so the job's own timer has to end it.
        _server->route("*", QRegularExpression(QStringLiteral(".*")), Reply::stall());
        AbstractNetworkJob *job = k.make(_account);
        // Set before runToEnd() starts the job; 100 ms is far below the 5 seconds that the helper
        // waits.
        job->setTimeout(100);
        QSignalSpy timedOut(job, &AbstractNetworkJob::timeout);
        QSignalSpy succeeded(job, k.successSignal.constData());
        runToEnd(job, k.timeoutSignal);
        QCOMPARE(timedOut.count(), 1);
        if (k.successSignal != k.timeoutSignal)
            QCOMPARE(succeeded.count(), 0);
    }

    // --- OCS jobs ---

    void simpleApiJobRequest_data()
    {
        // The enum is passed as an int and cast back in the test, which spares a meta type
        // registration.
        QTest::addColumn<int>("verb");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("formContentType");
        // POST and PUT are sent with a form content type even though the job has no body; GET and
        // DELETE are not.
        QTest::newRow("GET") << int(SimpleApiJob::Get) << QByteArray("GET") << false;
        QTest::newRow("POST") << int(SimpleApiJob::Post) << QByteArray("POST") << true;
        QTest::newRow("PUT") << int(SimpleApiJob::Put) << QByteArray("PUT") << true;
        QTest::newRow("DELETE (leave share)") << int(SimpleApiJob::Delete) << QByteArray("DELETE") << false;
    }
    void simpleApiJobRequest()
    {
        QFETCH(int, verb);
        QFETCH(QByteArray, method);
        QFETCH(bool, formContentType);
        _server->route("*", QRegularExpression(QStringLiteral(".*")), Reply::text(200));
        auto *job = new SimpleApiJob(_account, QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/tok"));
        job->setVerb(SimpleApiJob::Verb(verb));
        // Already encoded by the caller, as edit-locally does; "+" must not turn into a space.
        job->addQueryParams(QUrlQuery(QStringLiteral("path=%2Fa%20b%2Bc.txt")));
        // Extra headers such as this token must arrive next to the ones the job sets itself.
        job->addRawHeader("e2e-token", "t0k");
        QList<QVariant> arguments;
        runToEnd(job, SIGNAL(resultReceived(int)), &arguments);
        QCOMPARE(arguments.first().toInt(), 200);

        const RecordedRequest request = _server->requests().first();
        QCOMPARE(request.method, method);
        QCOMPARE(request.path, QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/tok"));
        // "%2Fa%20b%2Bc.txt" decodes to "/a b+c.txt". Had "%2B" been sent as a bare "+", a server
        // that reads queries as form data would look for "a b c.txt".
        QCOMPARE(request.query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded),
            QStringLiteral("/a b+c.txt"));
        // The caller gave just the path; format=json and the OCS-APIRequest header below are added
        // by the job.
        QCOMPARE(request.query.queryItemValue(QStringLiteral("format")), QStringLiteral("json"));
        QCOMPARE(request.header("ocs-apirequest"), QByteArray("true"));
        QCOMPARE(request.header("e2e-token"), QByteArray("t0k"));
        // The comparison yields a bool, so one line checks presence for POST and PUT and absence
        // for GET and DELETE.
        QCOMPARE(request.header("content-type") == "application/x-www-form-urlencoded", formContentType);
    }

    void simpleApiJobReportsHttpStatus_data()
    {
        QTest::addColumn<int>("serverStatus");
        QTest::newRow("200") << 200;
        QTest::newRow("403") << 403;
        QTest::newRow("500") << 500;
    }
    // The argument is the HTTP status itself, for errors too: a 403 from the server arrives as
    // 403.
    void simpleApiJobReportsHttpStatus()
    {
        QFETCH(int, serverStatus);
        _server->route("*", QRegularExpression(QStringLiteral(".*")), Reply::json("{}", serverStatus));
        auto *job = new SimpleApiJob(_account, QStringLiteral("ocs/v2.php/x"));
        QList<QVariant> arguments;
        runToEnd(job, SIGNAL(resultReceived(int)), &arguments);
        QCOMPARE(arguments.first().toInt(), serverStatus);
    }

    // Shows where the reported code comes from: the statuscode inside the OCS envelope if there is
    // one, otherwise the HTTP status, and 0 if no answer arrived.
    void jsonApiJobStatusCode_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<int>("statusCode");
        QTest::addColumn<bool>("nullDocument");
        QTest::addColumn<bool>("networkError");
        // OCS v1 means success with 100 although the HTTP status is 200; the envelope's number is
        // the one reported.
        QTest::newRow("OCS v1 success") << Reply::json(R"({"ocs":{"meta":{"statuscode":100},"data":{}}})") << 100
                                        << false << false;
        QTest::newRow("OCS v2 success") << Reply::json(R"({"ocs":{"meta":{"statuscode":200},"data":[]}})") << 200
                                        << false << false;
        // The body of an error answer is still parsed, so the caller gets the server's message;
        // networkError stays silent.
        QTest::newRow("OCS error inside HTTP 404")
            << Reply::json(R"({"ocs":{"meta":{"statuscode":404,"message":"nope"}}})", 404) << 404 << false << false;
        // A 304 has no body. The null document together with the code 304 tells the caller to keep
        // what it has.
        QTest::newRow("not modified") << Reply::text(304) << 304 << true << false;
        QTest::newRow("JSON without envelope") << Reply::json(R"({"server":"x"})") << 200 << false << false;
        // The code is a plain 200 here, so a caller has to look at the document as well as the
        // code before it uses the data.
        QTest::newRow("not JSON") << Reply::text(200, "<html>") << 200 << true << false;
        QTest::newRow("server error without body") << Reply::text(502) << 502 << true << false;
        // The one row without an HTTP answer and the one row in which networkError fires.
        QTest::newRow("connection dropped") << Reply::drop() << 0 << true << true;
    }
    void jsonApiJobStatusCode()
    {
        QFETCH(Reply, reply);
        QFETCH(int, statusCode);
        QFETCH(bool, nullDocument);
        QFETCH(bool, networkError);
        _server->route("*", QRegularExpression(QStringLiteral(".*")), reply);
        auto *job = new JsonApiJob(_account, QStringLiteral("ocs/v2.php/apps/notifications/api/v2/notifications"));
        QSignalSpy errors(job, &AbstractNetworkJob::networkError);
        QList<QVariant> arguments;
        runToEnd(job, SIGNAL(jsonReceived(QJsonDocument, int)), &arguments);
        QCOMPARE(arguments.at(1).toInt(), statusCode);
        QCOMPARE(arguments.at(0).value<QJsonDocument>().isNull(), nullDocument);
        QCOMPARE(errors.count(), networkError ? 1 : 0);
    }

    void jsonApiJobEtagComesFirst()
    {
        _server->route("GET", QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications"),
            Reply::json(R"({"ocs":{"meta":{"statuscode":200},"data":[]}})").header("ETag", "\"n1\""));
        auto *job = new JsonApiJob(_account, QStringLiteral("ocs/v2.php/apps/notifications/api/v2/notifications"));
        // The old tag makes the request conditional; the server here answers with new data and a
        // new tag all the same.
        job->addRawHeader("If-None-Match", "\"n0\"");
        // Both slots write to one list, so the order of the two signals can be compared, not just
        // that they fired.
        QStringList order;
        QByteArray etag;
        // The captured locals outlive the connection, because runToEnd() returns after the job is
        // gone.
        connect(job, &JsonApiJob::etagResponseHeaderReceived, this, [&](const QByteArray &value, int) {
            order << QStringLiteral("etag");
            etag = value;
        });
        connect(job, &JsonApiJob::jsonReceived, this, [&] { order << QStringLiteral("json"); });
        runToEnd(job, SIGNAL(jsonReceived(QJsonDocument, int)));
        // The tag is announced first, so a receiver already has it when the data arrives and can
        // store the two together.
        QCOMPARE(order, QStringList({QStringLiteral("etag"), QStringLiteral("json")}));
        // The tag is passed on with its quotes, ready to be sent back in If-None-Match;
        // RequestEtagJob strips them instead.
        QCOMPARE(etag, QByteArray("\"n1\""));
        QCOMPARE(_server->requests().first().header("if-none-match"), QByteArray("\"n0\""));
    }

    // --- WebDAV jobs ---

    void propfindJobResult()
    {
        // One plain property and two structured ones in the same answer.
        _server->route("PROPFIND", davRoot + QStringLiteral("/Photos"),
            Reply::xml(FakeDav::multistatus(FakeDav::davResponse(davRoot + QStringLiteral("/Photos/"),
                "<d:getlastmodified>Mon, 01 Jan 2024 00:00:00 GMT</d:getlastmodified>"
                "<vd:tags><vd:tag>holiday</vd:tag></vd:tags>"
                "<vd:system-tags><vd:system-tag vd:id=\"1\">Red</vd:system-tag></vd:system-tags>"))));
        auto *job = new PropfindJob(_account, QStringLiteral("/Photos"));
        // A bare name means the DAV: namespace; serverProperty() gives the name in the server's
        // own namespace.
        job->setProperties({"getlastmodified", Dav::serverProperty("tags"), Dav::serverProperty("system-tags")});
        QList<QVariant> arguments;
        runToEnd(job, SIGNAL(result(QVariantMap)), &arguments);
        const QVariantMap values = arguments.first().toMap();
        QCOMPARE(values.value(QStringLiteral("getlastmodified")).toString(),
            QStringLiteral("Mon, 01 Jan 2024 00:00:00 GMT"));
        // Structured values keep their shape in the result map: tags is a list of strings,
        // system-tags a list of maps. The plain listing form tested with the parser would leave
        // them out.
        QCOMPARE(values.value(QStringLiteral("tags")).toStringList(), QStringList(QStringLiteral("holiday")));
        QCOMPARE(values.value(QStringLiteral("system-tags"))
                     .toList()
                     .first()
                     .toMap()
                     .value(QStringLiteral("tag"))
                     .toString(),
            QStringLiteral("Red"));

        const RecordedRequest request = _server->requests().first();
        // Depth 0 asks about the entry itself and not its children.
        QCOMPARE(request.header("depth"), QByteArray("0"));
        QVERIFY(request.body.contains("propfind"));
        // The namespace may be declared as the default one or with a prefix; the XML writer is
        // free to choose, and the check on tags below allows both forms too.
        QVERIFY(request.body.contains("xmlns=\"http://vandra.invalid/ns\"")
            || request.body.contains("=\"http://vandra.invalid/ns\""));
        QVERIFY(request.body.contains(":tags") || request.body.contains("<tags"));
        QVERIFY(request.body.contains("getlastmodified"));
    }

    // The job must not consume the body of an error answer, because the receiver of
    // finishedWithError parses it for the server's message.
    void propfindJobLeavesErrorBodyToCaller()
    {
        _server->route("PROPFIND", davRoot + QStringLiteral("/"),
            Reply::xml("<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://vandra.invalid/ns\">"
                       "<s:exception>FWA\\TermsOfService\\TermsNotSignedException</s:exception>"
                       "<s:message>Sign the terms</s:message></d:error>",
                403));
        auto *job = new PropfindJob(_account, QStringLiteral("/"));
        job->setProperties({"getlastmodified"});
        QString exception;
        QString error;
        connect(job, &PropfindJob::finishedWithError, this, [&] {
            QByteArray body;
            // The body can be read from the reply once. The first call reads it and hands it back
            // through its argument, and the second works on that copy, so the order matters; both
            // run inside the slot while the job still exists.
            error = job->errorStringParsingBody(&body);
            exception = job->errorStringParsingBodyException(body);
        });
        runToEnd(job, SIGNAL(finishedWithError(QNetworkReply *)));
        QCOMPARE(exception, QStringLiteral("FWA\\TermsOfService\\TermsNotSignedException"));
        QVERIFY2(error.contains(QStringLiteral("Sign the terms")), qPrintable(error));
    }

    void propfindJobDoesNotFollowRedirectWhenAsked()
    {
        _server->route("PROPFIND", davRoot + QStringLiteral("/"),
            Reply::redirect(_server->url(QStringLiteral("/elsewhere/")), 301));
        auto *job = new PropfindJob(_account, QStringLiteral("/"));
        // Without following, the 301 itself ends the job, as an error.
        job->setFollowRedirects(false);
        job->setIgnoreCredentialFailure(true);
        QList<QVariant> arguments;
        runToEnd(job, SIGNAL(finishedWithError(QNetworkReply *)), &arguments);
        // One recorded request: the address the server pointed to was not asked.
        QCOMPARE(_server->requests().size(), 1);
    }

    void lsColJobListing_data()
    {
        QTest::addColumn<bool>("background");
        QTest::newRow("parsed on the job's thread") << false;
        QTest::newRow("parsed in background") << true;
    }
    void lsColJobListing()
    {
        QFETCH(bool, background);
        // The hrefs are percent-encoded as on the wire; the signals checked below must carry
        // decoded paths.
        _server->route("PROPFIND", davRoot + QStringLiteral("/Docs"),
            Reply::xml(FakeDav::multistatus(
                FakeDav::davResponse(davRoot + QStringLiteral("/Docs/"),
                    "<d:resourcetype><d:collection/></d:resourcetype><vd:size>105</vd:size><vd:fileid>7</vd:fileid>")
                + FakeDav::davResponse(davRoot + QStringLiteral("/Docs/Sub%20Folder/"),
                    "<d:resourcetype><d:collection/></d:resourcetype><vd:size>100</vd:size>")
                + FakeDav::davResponse(davRoot + QStringLiteral("/Docs/a%C3%A4.txt"),
                    "<d:resourcetype/><d:getcontentlength>5</d:getcontentlength><vd:permissions>RGDNVW</"
                    "vd:permissions>"))));
        auto *job = new LsColJob(_account, QStringLiteral("/Docs"));
        job->setProperties({"resourcetype", "getcontentlength", Dav::serverProperty("size"),
            Dav::serverProperty("permissions"), Dav::serverProperty("fileid")});
        // The two rows differ in this switch alone, so signals, order and values must match
        // whichever thread parses.
        job->setParseInBackground(background);

        QStringList order;
        // Done before every signal, on the worker when the listing is parsed there.
        QThread *stepThread = nullptr;
        // In background mode this function runs on a worker thread and writes to the test's
        // locals. The other slots run after it, so the accesses do not overlap.
        job->setParsedStep([&order, &stepThread](const DavListing &listing) {
            order << QStringLiteral("step %1").arg(listing.entries().size());
            stepThread = QThread::currentThread();
        });
        connect(job, &LsColJob::directoryListingParsed, this, [&](const DavListing &listing) {
            order << QStringLiteral("parsed");
            QCOMPARE(listing.entries().size(), size_t(3));
        });
        QList<QPair<QString, QMap<QString, QString>>> entries;
        QStringList subfolders;
        QHash<QString, qint64> sizes;
        connect(job, &LsColJob::directoryListingIterated, this,
            [&](const QString &name, const QMap<QString, QString> &props) {
                order << QStringLiteral("iterated");
                entries.append({name, props});
            });
        // This signal comes after the entries, so the sizes are complete; they are copied here,
        // while the job still exists.
        connect(job, &LsColJob::directoryListingSubfolders, this, [&](const QStringList &list) {
            order << QStringLiteral("subfolders");
            subfolders = list;
            sizes = job->sizes();
            // -1 stands for a path the listing does not contain, as opposed to an entry of size 0.
            QCOMPARE(job->sizeOf(davRoot + QStringLiteral("/Docs/gone")), qint64(-1));
        });
        connect(job, &LsColJob::finishedWithoutError, this, [&] { order << QStringLiteral("finished"); });
        runToEnd(job, SIGNAL(finishedWithoutError()));

        // The step must run on another thread exactly when background is true; the comparison
        // covers both rows.
        QCOMPARE(stepThread != QThread::currentThread(), background);
        // The step sees the whole listing before any receiver does, then come the whole listing,
        // its three entries one by one, the subfolders and the end. Receivers may build on that
        // order.
        QCOMPARE(order,
            QStringList({QStringLiteral("step 3"), QStringLiteral("parsed"), QStringLiteral("iterated"),
                QStringLiteral("iterated"), QStringLiteral("iterated"), QStringLiteral("subfolders"),
                QStringLiteral("finished")}));
        // Entry names are decoded and lose the trailing slash, even for folders.
        QCOMPARE(entries.at(0).first, davRoot + QStringLiteral("/Docs"));
        QCOMPARE(entries.at(1).first, davRoot + QStringLiteral("/Docs/Sub Folder"));
        QCOMPARE(entries.at(2).first, davRoot + QString::fromUtf8("/Docs/a\xC3\xA4.txt"));
        QCOMPARE(entries.at(2).second.value(QStringLiteral("permissions")), QStringLiteral("RGDNVW"));
        QCOMPARE(entries.at(0).second.value(QStringLiteral("resourcetype")), QStringLiteral("collection"));
        // The subfolder list keeps the slash and includes the listed folder itself as its first
        // item.
        QCOMPARE(subfolders,
            QStringList({davRoot + QStringLiteral("/Docs/"), davRoot + QStringLiteral("/Docs/Sub Folder/")}));
        // Sizes are keyed by the path with a folder's trailing slash. A folder's value comes from
        // the server's size property, 105 here; the file answers getcontentlength alone, and its 5
        // is used.
        QCOMPARE(sizes.value(davRoot + QStringLiteral("/Docs/")), qint64(105));
        QCOMPARE(sizes.value(davRoot + QString::fromUtf8("/Docs/a\xC3\xA4.txt")), qint64(5));

        const RecordedRequest request = _server->requests().first();
        // Depth 1 covers the folder and its direct children.
        QCOMPARE(request.header("depth"), QByteArray("1"));
        QVERIFY(request.body.contains("resourcetype"));
        QVERIFY(request.body.contains("http://vandra.invalid/ns"));
    }

    void requestEtagJobEtag_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("reported");
        // The quotes are written as entities in the XML. W/"abc", "abc" and abc must all be
        // reported as abc, so that tags from different answers compare equal.
        QTest::newRow("quoted") << QByteArray("&quot;abc&quot;") << QByteArray("abc");
        QTest::newRow("weak") << QByteArray("W/&quot;abc&quot;") << QByteArray("abc");
        QTest::newRow("bare") << QByteArray("abc") << QByteArray("abc");
    }
    void requestEtagJobEtag()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, reported);
        _server->route("PROPFIND", davRoot + QStringLiteral("/"),
            Reply::xml(FakeDav::multistatus(
                FakeDav::davResponse(davRoot + QStringLiteral("/"), "<d:getetag>" + sent + "</d:getetag>"))));
        auto *job = new RequestEtagJob(_account, QStringLiteral("/"));
        QList<QVariant> arguments;
        const QDateTime before = QDateTime::currentDateTimeUtc();
        runToEnd(job, SIGNAL(etagRetrieved(QByteArray, QDateTime)), &arguments);
        QCOMPARE(arguments.at(0).toByteArray(), reported);
        // One second of slack keeps a time in whole seconds from counting as earlier than the
        // start, which has milliseconds.
        QVERIFY(arguments.at(1).toDateTime() >= before.addSecs(-1));
        QVERIFY(_server->requests().first().body.contains("getetag"));
    }

    // The answer is a proper 207 but names no getetag. The job ends with an error instead of an
    // empty tag, which a caller could take for a changed folder.
    void requestEtagJobWithoutEtagFails()
    {
        _server->route("PROPFIND", davRoot + QStringLiteral("/"),
            Reply::xml(FakeDav::multistatus(
                FakeDav::davResponse(davRoot + QStringLiteral("/"), "<d:getlastmodified>x</d:getlastmodified>"))));
        auto *job = new RequestEtagJob(_account, QStringLiteral("/"));
        runToEnd(job, SIGNAL(finishedWithError(QNetworkReply *)));
    }

    // Qt's error codes for the usual refusals. A caller that accepts an existing folder can tell
    // 405 from a parent that isn't there, which gives 409.
    void mkColJobErrors_data()
    {
        QTest::addColumn<int>("serverStatus");
        QTest::addColumn<int>("networkError");
        QTest::newRow("already exists") << 405 << int(QNetworkReply::ContentOperationNotPermittedError);
        QTest::newRow("parent missing") << 409 << int(QNetworkReply::ContentConflictError);
        QTest::newRow("forbidden") << 403 << int(QNetworkReply::ContentAccessDenied);
    }
    void mkColJobErrors()
    {
        QFETCH(int, serverStatus);
        QFETCH(int, networkError);
        _server->route("MKCOL", davRoot + QStringLiteral("/New"), Reply::text(serverStatus));
        auto *job = new MkColJob(_account, QStringLiteral("/New"));
        QSignalSpy announced(job, &AbstractNetworkJob::networkError);
        int error = -1;
        // The error is read while the signal is delivered, because the reply need not outlive the
        // job.
        connect(job, &MkColJob::finishedWithError, this, [&](QNetworkReply *reply) { error = reply->error(); });
        runToEnd(job, SIGNAL(finishedWithError(QNetworkReply *)));
        QCOMPARE(error, networkError);
        // A failure is announced through the base class's networkError as well, and once only.
        QCOMPARE(announced.count(), 1);
    }

    void entityExistsJob_data()
    {
        QTest::addColumn<int>("serverStatus");
        QTest::addColumn<int>("networkError");
        QTest::newRow("exists") << 200 << int(QNetworkReply::NoError);
        QTest::newRow("missing") << 404 << int(QNetworkReply::ContentNotFoundError);
    }
    // The signal exists arrives for 200 and for 404; the answer lies in the reply's error, and
    // receivers must read it.
    void entityExistsJob()
    {
        QFETCH(int, serverStatus);
        QFETCH(int, networkError);
        _server->route("HEAD", davRoot + QStringLiteral("/Docs"), Reply::text(serverStatus));
        auto *job = new EntityExistsJob(_account, QStringLiteral("remote.php/dav/files/alice/Docs"));
        int error = -1;
        connect(job, &EntityExistsJob::exists, this, [&](QNetworkReply *reply) { error = reply->error(); });
        runToEnd(job, SIGNAL(exists(QNetworkReply *)));
        QCOMPARE(error, networkError);
    }

    void moveJobDestination()
    {
        _server->route("MOVE", davRoot + QStringLiteral("/a b.txt"), Reply::text(201));
        // The source is below the user's files, the destination is a full server path; both are
        // given decoded, with their spaces.
        auto *job = new MoveJob(_account, QStringLiteral("/a b.txt"),
            QStringLiteral("/remote.php/dav/files/alice/c d.txt"));
        job->setExtraHeaders({{"Overwrite", "F"}});
        int error = -1;
        connect(job, &MoveJob::finishedSignal, this, [&] { error = job->reply()->error(); });
        runToEnd(job, SIGNAL(finishedSignal()));
        QCOMPARE(error, int(QNetworkReply::NoError));
        const RecordedRequest request = _server->requests().first();
        // The Destination header is an absolute URL: the server's address is put in front and the
        // path is encoded, so "c d.txt" becomes "c%20d.txt".
        QCOMPARE(request.header("destination"),
            _server->url().toEncoded() + QByteArray("/remote.php/dav/files/alice/c%20d.txt"));
        // Overwrite: F asks the server to refuse the move when the target exists; the job passes
        // such extra headers on unchanged.
        QCOMPARE(request.header("overwrite"), QByteArray("F"));
    }

    void deleteJobFolderToken()
    {
        // A 404 still ends with finishedSignal, the job's one end signal; the receiver finds the
        // failure in the reply.
        _server->route("DELETE", davRoot + QStringLiteral("/Old"), Reply::text(404));
        auto *job = new DeleteJob(_account, QStringLiteral("/Old"));
        job->setFolderToken("tok");
        int error = -1;
        connect(job, &DeleteJob::finishedSignal, this, [&] { error = job->reply()->error(); });
        runToEnd(job, SIGNAL(finishedSignal()));
        QCOMPARE(error, int(QNetworkReply::ContentNotFoundError));
        // The folder token travels as the e2e-token header of the DELETE.
        QCOMPARE(_server->requests().first().header("e2e-token"), QByteArray("tok"));
    }

    // The bytes in "written" are what this one request put on the device, which starts empty even
    // in the resume rows. "ok" means that the job's errorString() stayed empty.
    void getFileJobDownload_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<qint64>("resumeStart");
        QTest::addColumn<qint64>("expectedSize");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<bool>("ok");
        const Reply whole = Reply::text(200, "hello").header("ETag", "\"e1\"");
        // The last part of "hello": bytes 3 to 4 of 5 are "lo", with the same ETag as the whole
        // file.
        Reply tail = Reply::text(206, "lo").header("ETag", "\"e1\"");
        tail.header("Content-Range", "bytes 3-4/5");
        Reply changedTail = Reply::text(206, "XY").header("ETag", "\"e2\"");
        QTest::newRow("whole file") << whole << qint64(0) << qint64(-1) << QByteArray("hello") << true;
        QTest::newRow("expected size matches") << whole << qint64(0) << qint64(5) << QByteArray("hello") << true;
        // All 5 bytes are written before the total can be compared with the expected 7, so the
        // device has content although the job fails. A caller must look at the error before it
        // uses the file.
        QTest::newRow("expected size differs") << whole << qint64(0) << qint64(7) << QByteArray("hello") << false;
        QTest::newRow("resumed") << tail << qint64(3) << qint64(-1) << QByteArray("lo") << true;
        // A 200 to a range request starts again at byte 0. Added behind the 3 bytes already there
        // it would give a broken file, so nothing is written and the job fails.
        QTest::newRow("resume answered with the whole file")
            << whole << qint64(3) << qint64(-1) << QByteArray() << false;
        // A 206 whose ETag is "e2" while the first part came from "e1": joining them would mix two
        // versions of the file.
        QTest::newRow("changed while resuming") << changedTail << qint64(3) << qint64(-1) << QByteArray() << false;
        QTest::newRow("missing on the server")
            << Reply::text(404, "error page") << qint64(0) << qint64(-1) << QByteArray() << false;
    }
    void getFileJobDownload()
    {
        QFETCH(Reply, reply);
        QFETCH(qint64, resumeStart);
        QFETCH(qint64, expectedSize);
        QFETCH(QByteArray, written);
        QFETCH(bool, ok);
        _server->route("GET", davRoot + QStringLiteral("/a b.txt"), reply);
        QBuffer device;
        device.open(QIODevice::WriteOnly);
        // The ETag given here is the one of the part already downloaded; the answers are compared
        // against it.
        auto *job = new GETFileJob(_account, QStringLiteral("/a b.txt"), &device, {{"X-Extra", "1"}}, "\"e1\"",
            resumeStart);
        job->setExpectedContentLength(expectedSize);
        QString error;
        connect(job, &GETFileJob::finishedSignal, this, [&] { error = job->errorString(); });
        runToEnd(job, SIGNAL(finishedSignal()));
        QCOMPARE(device.data(), written);
        QCOMPARE(error.isEmpty(), ok);

        const RecordedRequest request = _server->requests().first();
        QCOMPARE(request.header("x-extra"), QByteArray("1"));
        if (resumeStart > 0) {
            // For a start of 3 the header is "bytes=3-", from there to the end. If-Range asks the
            // server for the part only if the ETag still fits, and for the whole file otherwise.
            QCOMPARE(request.header("range"), "bytes=" + QByteArray::number(resumeStart) + "-");
            QCOMPARE(request.header("if-range"), QByteArray("\"e1\""));
        } else {
            // A download from the beginning is a plain GET without a range.
            QVERIFY(!request.hasHeader("range"));
        }
    }

    void getFileJobStreamsBeforeTheEnd()
    {
        // 4000 bytes in four pieces, 20 ms apart, so the transfer spans several turns of the event
        // loop.
        Reply slow = Reply::text(200, QByteArray(4000, 'x'));
        slow.pieceSize = 1000;
        slow.pieceIntervalMs = 20;
        _server->route("GET", davRoot + QStringLiteral("/big"), slow);
        QBuffer device;
        device.open(QIODevice::WriteOnly);
        auto *job = new GETFileJob(_account, QStringLiteral("/big"), &device, {}, {}, 0);
        qint64 writtenBeforeEnd = -1;
        // Notes how much had arrived at the first write signal. The start value of -1 makes sure
        // that just the first one counts.
        connect(&device, &QIODevice::bytesWritten, this, [&] {
            if (writtenBeforeEnd < 0)
                writtenBeforeEnd = device.size();
        });
        runToEnd(job, SIGNAL(finishedSignal()));
        QCOMPARE(device.size(), qint64(4000));
        // A job that collected the body and wrote it at the end would show 4000 here; streaming
        // shows less.
        QVERIFY(writtenBeforeEnd > 0 && writtenBeforeEnd < 4000);
    }

    // An error answer's body never reaches the device; it is read and dropped, so a large error page ends
    // the download at once with its status, not with the time-out of a transfer nobody reads.
    void getFileJobReportsAnErrorWithAnyBody_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("bodySize");
        QTest::addColumn<QString>("reason");
        // Covers a page that fits into buffers and one of 20 << 20 = 20971520 bytes, which arrives
        // completely only if somebody keeps reading it.
        QTest::newRow("404, small page") << 404 << 1000 << QStringLiteral("404 Not Found");
        QTest::newRow("404, 20 MB page") << 404 << (20 << 20) << QStringLiteral("404 Not Found");
        QTest::newRow("503, 20 MB page") << 503 << (20 << 20) << QStringLiteral("503 Service Unavailable");
    }

    void getFileJobReportsAnErrorWithAnyBody()
    {
        QFETCH(int, status);
        QFETCH(int, bodySize);
        QFETCH(QString, reason);
        _server->route("GET", davRoot + QStringLiteral("/gone.bin"), Reply::text(status, QByteArray(bodySize, 'e')));
        QBuffer device;
        device.open(QIODevice::WriteOnly);
        auto *job = new GETFileJob(_account, QStringLiteral("/gone.bin"), &device, {}, {}, 0);
        // None of the error pages is 100 bytes long. The message must still name the HTTP status
        // and not a wrong size, so the status has to be looked at first.
        job->setExpectedContentLength(100);
        QString error;
        int seenStatus = 0;
        connect(job, &GETFileJob::finishedSignal, this, [&] {
            error = job->errorString();
            seenStatus = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        });
        runToEnd(job, SIGNAL(finishedSignal()));
        QVERIFY2(error.contains(reason), qPrintable(error));
        QCOMPARE(seenStatus, status);
        // The page was read but none of it was written to the device.
        QCOMPARE(device.size(), qint64(0));
    }

    void connectionCutShortIsNamed_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<QStringList>("expected");
        // The download must also say how far it got: 400 bytes arrived of the 1000 that the header
        // promised.
        QTest::newRow("download cut short")
            << false << QStringList{QStringLiteral("closed by the server"), QStringLiteral("400 of 1000 bytes")};
        QTest::newRow("upload reset") << true << QStringList{QStringLiteral("closed by the server")};
    }

    /// A server that drops the connection mid-transfer: the error says so, never a success status or
    /// "Unknown error".
    void connectionCutShortIsNamed()
    {
        QFETCH(bool, upload);
        QFETCH(QStringList, expected);
        // A bare socket server, because the connection has to break at a chosen point in the
        // middle of a transfer.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        connect(&server, &QTcpServer::newConnection, this, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [socket, upload] {
                if (upload) {
                    // Unread body bytes make the close a reset.
                    socket->abort();
                    return;
                }
                // The answer is sent once the blank line that ends the request's header has been
                // seen.
                if (!socket->readAll().contains("\r\n\r\n"))
                    return;
                // The header announces 1000 bytes and 400 follow. disconnectFromHost() sends what
                // is still queued before it closes, so those 400 do arrive.
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"e1\"\r\n\r\n" + QByteArray(400, 'x'));
                socket->disconnectFromHost();
            });
        });
        // Its own account, because the one from init() points to the fake server.
        const AccountPtr account = makeAccount(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())),
            QStringLiteral("alice"), QStringLiteral("secret"));
        QString error;
        if (upload) {
            auto *job = new SimpleNetworkJob(account, this);
            auto *body = new QBuffer(this);
            // 16 << 20 is 16777216 bytes, too much to fit into the socket buffers, so the upload
            // is still running when the server breaks off.
            body->setData(QByteArray(16 << 20, 'u'));
            body->open(QIODevice::ReadOnly);
            job->prepareRequest("PUT", account->davUrl().resolved(QUrl(QStringLiteral("up.bin"))), QNetworkRequest(),
                body);
            connect(job, &SimpleNetworkJob::finishedSignal, this, [&] { error = job->errorString(); });
            runToEnd(job, SIGNAL(finishedSignal(QNetworkReply *)));
        } else {
            QBuffer device;
            device.open(QIODevice::WriteOnly);
            auto *job = new GETFileJob(account, QStringLiteral("/cut.bin"), &device, {}, {}, 0);
            // Matches the announced length, so the message can't come from a dispute about the
            // expected size.
            job->setExpectedContentLength(1000);
            connect(job, &GETFileJob::finishedSignal, this, [&] { error = job->errorString(); });
            runToEnd(job, SIGNAL(finishedSignal()));
        }
        for (const QString &part : expected)
            QVERIFY2(error.contains(part, Qt::CaseInsensitive), qPrintable(error));
        // The status line said 200 before the connection broke; a message built from it would read
        // like a success.
        QVERIFY2(!error.contains(QLatin1String("200 OK")) && !error.contains(QLatin1String("Unknown error")),
            qPrintable(error));
    }

    // The server's own link wins. Without one, or after a failed request, the link is built from
    // the file id, and without an id there is none to give.
    void privateLink_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QByteArray>("fileId");
        QTest::addColumn<QString>("link"); // empty: never called
        QTest::newRow("server's link") << Reply::xml(
            FakeDav::multistatus(FakeDav::davResponse(davRoot + QStringLiteral("/a.txt"),
                "<vd:privatelink>https://example.invalid/f/12</vd:privatelink>")))
                                       << QByteArray("12") << QStringLiteral("https://example.invalid/f/12");
        QTest::newRow("no link from the server") << Reply::xml(
            FakeDav::multistatus(FakeDav::davResponse(davRoot + QStringLiteral("/a.txt"), "<d:getetag>x</d:getetag>")))
                                                 << QByteArray("12") << QStringLiteral("/index.php/f/12");
        QTest::newRow("request failed") << Reply::text(500) << QByteArray("12") << QStringLiteral("/index.php/f/12");
        // With no id there is nothing to build a link from, so the callback is never called and a
        // caller must not wait for it.
        QTest::newRow("failed without file id") << Reply::text(500) << QByteArray() << QString();
    }
    void privateLink()
    {
        QFETCH(Reply, reply);
        QFETCH(QByteArray, fileId);
        QFETCH(QString, link);
        _server->route("PROPFIND", davRoot + QStringLiteral("/a.txt"), reply);
        // The function returns no job; it makes one as a child of this context object, where the
        // test finds it.
        QObject context;
        QStringList received;
        fetchPrivateLinkUrl(_account, QStringLiteral("/a.txt"), fileId, &context,
            [&](const QString &url) { received << url; });
        auto *job = context.findChild<PropfindJob *>();
        QVERIFY(job);
        // With an empty link no callback comes, so the job's deletion is the one event that both
        // cases have in common.
        QSignalSpy destroyed(job, &QObject::destroyed);
        QVERIFY(destroyed.wait(5000));
        if (link.isEmpty()) {
            QVERIFY(received.isEmpty());
        } else {
            QCOMPARE(received.size(), 1);
            // The built link starts with the server's address, whose port changes from run to run,
            // so just its end is compared.
            QVERIFY2(received.first().endsWith(link), qPrintable(received.first()));
        }
        QVERIFY(_server->requests().first().body.contains("privatelink"));
    }

    // --- server probes ---

    void checkServerJobOutcome_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("found");
        QTest::newRow("installed") << Reply::json(R"({"installed":true,"version":"28.0.1.2","versionstring":"28.0.1"})")
                                   << true;
        QTest::newRow("not installed") << Reply::json(R"({"installed":false})") << false;
        // Valid JSON is not enough: an array at the top has no "installed" field.
        QTest::newRow("JSON array") << Reply::json("[1]") << false;
        QTest::newRow("404") << Reply::text(404) << false;
        QTest::newRow("connection dropped") << Reply::drop() << false;
    }
    void checkServerJobOutcome()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, found);
        _server->route("GET", QStringLiteral("/status.php"), reply);
        auto *job = new CheckServerJob(_account);
        QSignalSpy notFound(job, &CheckServerJob::instanceNotFound);
        QList<QVariant> arguments;
        // The signal to wait for depends on the row; for a found server, the spy above makes sure
        // that the opposite signal stayed silent.
        runToEnd(job, found ? SIGNAL(instanceFound(QUrl, QJsonObject)) : SIGNAL(instanceNotFound(QNetworkReply *)),
            &arguments);
        if (found) {
            QCOMPARE(notFound.count(), 0);
            QCOMPARE(arguments.at(0).toUrl(), _account->url());
            const QJsonObject info = arguments.at(1).toJsonObject();
            // version() gives the four-part number and versionString() the one for display; both
            // read the JSON object that the signal carries.
            QCOMPARE(CheckServerJob::version(info), QStringLiteral("28.0.1.2"));
            QCOMPARE(CheckServerJob::versionString(info), QStringLiteral("28.0.1"));
        }
    }

    // The address reported is where status.php was finally found, without the file name:
    // "/cloud/status.php" gives "/cloud". The account can then use that address. A server in
    // maintenance still counts as found.
    void checkServerJobReportsRedirectedUrl()
    {
        _server->route("GET", QStringLiteral("/status.php"),
            Reply::redirect(_server->url(QStringLiteral("/cloud/status.php")), 301));
        _server->route("GET", QStringLiteral("/cloud/status.php"),
            Reply::json(R"({"installed":true,"maintenance":true})"));
        auto *job = new CheckServerJob(_account);
        QList<QVariant> arguments;
        runToEnd(job, SIGNAL(instanceFound(QUrl, QJsonObject)), &arguments);
        QCOMPARE(arguments.at(0).toUrl(), _server->url(QStringLiteral("/cloud")));
        QVERIFY(arguments.at(1).toJsonObject().value(QStringLiteral("maintenance")).toBool());
    }

    void checkRedirectCostFreeUrlJobStatus_data()
    {
        QTest::addColumn<int>("serverStatus");
        QTest::newRow("no redirect") << 204;
        QTest::newRow("moved permanently") << 301;
        QTest::newRow("temporary redirect") << 307;
        QTest::newRow("permanent redirect") << 308;
    }
    // The 204 means that nothing stands between client and server; a redirect, as a captive portal
    // sends it, is reported by its own status. Following it would hide exactly what the caller
    // wants to know.
    void checkRedirectCostFreeUrlJobStatus()
    {
        QFETCH(int, serverStatus);
        // The 204 has no target; the other three statuses point to a page for which the server has
        // no route.
        Reply reply = serverStatus == 204 ? Reply::text(204)
                                          : Reply::redirect(_server->url(QStringLiteral("/portal")), serverStatus);
        _server->route("GET", QStringLiteral("/index.php/204"), reply);
        auto *job = new CheckRedirectCostFreeUrlJob(_account);
        QList<QVariant> arguments;
        runToEnd(job, SIGNAL(jobFinished(int)), &arguments);
        QCOMPARE(arguments.first().toInt(), serverStatus);
        QCOMPARE(_server->requests().size(), 1); // the redirect is reported, not followed
    }

    void avatarJobImage()
    {
        // The route is matched against the decoded path, so the user name is written with its
        // space.
        _server->route("GET", QStringLiteral("/index.php/avatar/bob smith/128"),
            Reply::text(200, pngImage(40, 20)).header("Content-Type", "image/png"));
        auto *job = new AvatarJob(_account, QStringLiteral("bob smith"), 128);
        QList<QVariant> arguments;
        runToEnd(job, SIGNAL(avatarPixmap(QImage)), &arguments);
        const QImage image = arguments.first().value<QImage>();
        // The image is delivered in the size the server sent, 40 by 20, although 128 was asked
        // for; the job does not scale it.
        QCOMPARE(image.size(), QSize(40, 20));

        const QImage circle = AvatarJob::makeCircularAvatar(image);
        // The circle's square has the shorter side: 40 by 20 gives 20 by 20.
        QCOMPARE(circle.size(), QSize(20, 20));
        QCOMPARE(qAlpha(circle.pixel(0, 0)), 0); // corner outside the circle
        QCOMPARE(circle.pixelColor(10, 10), QColor(Qt::red));
        // A null image, as a failed job delivers it, stays null instead of becoming an empty
        // circle.
        QVERIFY(AvatarJob::makeCircularAvatar(QImage()).isNull());
    }

    // The type follows from two questions: how the WebDAV root answers without credentials, and
    // whether the address for login flow v2 exists. The "requests" column counts both, so 1 means
    // that the second was never asked.
    void determineAuthType_data()
    {
        QTest::addColumn<Reply>("davRoot");
        QTest::addColumn<Reply>("loginFlow");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("requests");
        // 405 is enough for v2: the address is there and just does not accept a GET. A 404, as in
        // the next row, means it isn't there, which leaves basic authentication.
        QTest::newRow("login flow v2") << Reply::text(401) << Reply::text(405) << int(DetermineAuthTypeJob::LoginFlowV2)
                                       << 2;
        QTest::newRow("basic only") << Reply::text(401).header("WWW-Authenticate", "Basic realm=\"x\"")
                                    << Reply::text(404) << int(DetermineAuthTypeJob::Basic) << 2;
        // A redirect of the first request already decides for the browser login, without a second
        // question.
        QTest::newRow("browser login page") << Reply::redirect(QUrl(QStringLiteral("http://127.0.0.1:1/login")), 302)
                                            << Reply::text(405) << int(DetermineAuthTypeJob::WebViewFlow) << 1;
        QTest::newRow("no answer") << Reply::drop() << Reply::text(405) << int(DetermineAuthTypeJob::NoAuthType) << 1;
    }
    void determineAuthType()
    {
        QFETCH(Reply, davRoot);
        QFETCH(Reply, loginFlow);
        QFETCH(int, type);
        QFETCH(int, requests);
        // QFETCH has made a local variable named davRoot that hides the path constant, hence the
        // leading colons.
        _server->route("PROPFIND", ::davRoot + QStringLiteral("/"), davRoot);
        _server->route("GET", QStringLiteral("/index.php/login/v2"), loginFlow);
        auto *job = new DetermineAuthTypeJob(_account);
        QSignalSpy result(job, &DetermineAuthTypeJob::authType);
        QSignalSpy destroyed(job, &QObject::destroyed);
        // The account would otherwise ask the user for a new password when the probe meets its
        // expected 401.
        QSignalSpy invalid(_account.data(), &Account::invalidCredentials);
        job->start();
        QVERIFY(result.wait(5000));
        QVERIFY(destroyed.wait(5000));
        QCOMPARE(result.count(), 1);
        QCOMPARE(int(result.first().first().value<DetermineAuthTypeJob::AuthType>()), type);
        // A dropped connection may be retried once by Qt; the login flow is asked only after an answer.
        QCOMPARE(_server->requests(QByteArrayLiteral("GET"), QStringLiteral("/index.php/login/v2")).size(),
            requests - 1);
        QCOMPARE(invalid.count(), 0); // a 401 while probing is no credential failure
    }

    // A time-out still gives an answer, NoAuthType, and gives it once; a receiver that waits for
    // authType is never left hanging.
    void determineAuthTypeTimesOut()
    {
        _server->route("*", QRegularExpression(QStringLiteral(".*")), Reply::stall());
        auto *job = new DetermineAuthTypeJob(_account);
        job->setTimeout(100);
        QSignalSpy result(job, &DetermineAuthTypeJob::authType);
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();
        QVERIFY(destroyed.wait(5000));
        QCOMPARE(result.count(), 1);
        QCOMPARE(result.first().first().value<DetermineAuthTypeJob::AuthType>(), DetermineAuthTypeJob::NoAuthType);
    }

    void e2eeUsersJobRefusesWithoutKeys()
    {
        // The account has no encryption keys in this test, so the job must stop before it contacts
        // the server.
        auto *job = new UpdateE2eeFolderUsersMetadataJob(_account, nullptr, QStringLiteral("/Secret/"),
            UpdateE2eeFolderUsersMetadataJob::Remove, QStringLiteral("/Secret/a"), QStringLiteral("bob"));
        QSignalSpy finished(job, &UpdateE2eeFolderUsersMetadataJob::finished);
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start(true);
        // A caller that connects right after start() still gets the signal, because it comes from
        // the event loop.
        QCOMPARE(finished.count(), 0); // never from inside start()
        QVERIFY(destroyed.wait(5000));
        QCOMPARE(finished.count(), 1);
        // The code is 412, precondition failed, and comes with a message, although no server was
        // asked.
        QCOMPARE(finished.first().at(0).toInt(), 412);
        QVERIFY(!finished.first().at(1).toString().isEmpty());
        QVERIFY(_server->requests().isEmpty());
    }

    // The account replaces its access manager (new credentials, a connection check) while a request
    // runs: the request still ends, once, with its answer.
    void endsOnceWhenTheAccountRenewsItsAccessManager()
    {
        Reply slow = Reply::json(R"({"ocs":{"meta":{"statuscode":100},"data":{}}})");
        // The delay keeps the request open while the access manager is replaced.
        slow.delayMs = 200;
        _server->route("GET", QStringLiteral("/ocs/v1.php/cloud/user"), slow);
        auto *job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/user"));
        QSignalSpy ended(job, &JsonApiJob::jsonReceived);
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();
        // At this point the request has been started and the answer can't have been handled, since
        // the event loop has not run yet.
        _account->resetNetworkAccessManager();

        QVERIFY(ended.wait(5000));
        QCOMPARE(ended.first().at(1).toInt(), 100);
        QVERIFY(destroyed.wait(5000));
        // Checked after the deletion: giving up the old manager must not add a second end, such as
        // an abort, to the real answer.
        QCOMPARE(ended.count(), 1);
    }

    // --- what the log shows ---

    void logsLeaveQueriesOut_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("path with a query") << QStringLiteral("path");
        QTest::newRow("HTTP error") << QStringLiteral("error");
        QTest::newRow("time-out") << QStringLiteral("timeout");
        QTest::newRow("endless redirects") << QStringLiteral("redirects");
    }
    // Queries can carry tokens, so no log line may contain one. Each scenario takes a different
    // way to a message that names a URL: the start of a job, an HTTP error, a time-out and the
    // redirect limit.
    void logsLeaveQueriesOut()
    {
        QFETCH(QString, scenario);
        const QString secret = QStringLiteral("S3cr3tT0ken");
        const QString hop = QStringLiteral("/hop");
        // Redirects to itself without end. The counter n rises with each hop (absent, then 1, 2
        // and so on), so every address is new and just the redirect limit can stop the job. The
        // token is in each of them.
        _server->route("GET", hop, [this, hop, secret](const RecordedRequest &request) {
            QUrl next = _server->url(hop);
            next.setQuery(QStringLiteral("token=%1&n=%2")
                              .arg(secret)
                              .arg(request.query.queryItemValue(QStringLiteral("n")).toInt() + 1));
            return Reply::redirect(next, 302);
        });
        _server->route("GET", QStringLiteral("/missing"), Reply::text(404));
        _server->route("GET", QStringLiteral("/slow"), Reply::stall());
        _server->route("GET", QRegularExpression(QStringLiteral("^/ocs/.*")), Reply::text(200));

        // A message handler is a plain function pointer and its lambda can capture nothing, so the
        // list is static. It keeps its content between rows and is cleared for each.
        static QStringList lines;
        lines.clear();
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &text) { lines.append(text); });
        // Restored by a guard, because a failed check leaves the function early and the handler
        // would otherwise stay in place for the tests that follow.
        const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
        // Switches the jobs' debug messages on, so that the most talkative output is checked too;
        // the second guard takes the rule back.
        QLoggingCategory::setFilterRules(QStringLiteral("corvane.sync.networkjob.debug=true"));
        const auto resetRules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });

        const auto urlWithToken = [&](const QString &path) {
            QUrl url = _server->url(path);
            url.setQuery(QStringLiteral("token=") + secret);
            return url;
        };
        AbstractNetworkJob *job = nullptr;
        if (scenario == QLatin1String("path")) {
            job = new SimpleApiJob(_account, QStringLiteral("ocs/v2.php/apps/files/api/v1/x?token=") + secret);
            job->start();
        } else if (scenario == QLatin1String("error")) {
            // sendRequest() returns a job that is already started, so there is no start() here as
            // there is in the first scenario.
            job = _account->sendRequest("GET", urlWithToken(QStringLiteral("/missing")));
        } else if (scenario == QLatin1String("timeout")) {
            job = _account->sendRequest("GET", urlWithToken(QStringLiteral("/slow")));
            job->setTimeout(100);
        } else if (scenario == QLatin1String("redirects")) {
            job = _account->sendRequest("GET", urlWithToken(hop));
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown scenario \"%1\"").arg(scenario)));
        }
        // No event loop has run since the start, so the deletion is still ahead and the spy can
        // see it.
        QSignalSpy destroyed(job, &QObject::destroyed);
        QVERIFY(destroyed.wait(5000));

        // Without a single captured line the loop below would prove nothing.
        QVERIFY(!lines.isEmpty());
        for (const QString &line : std::as_const(lines))
            QVERIFY2(!line.contains(secret), qPrintable(line));
        // The first request plus the permitted number of redirects: the chain ended at the limit
        // and not earlier for another reason.
        if (scenario == QLatin1String("redirects"))
            QCOMPARE(_server->requests("GET", hop).size(), AbstractNetworkJob::maxRedirects() + 1);
    }

    // --- credentials stay with the account's origin ---

    void credentialsDoNotFollowRedirectToAnotherHost()
    {
        FakeServer other;
        QVERIFY(other.listen());
        other.route("*", QRegularExpression(QStringLiteral(".*")),
            Reply::json(R"({"ocs":{"meta":{"statuscode":100}}})"));
        // "localhost" is another origin than "127.0.0.1", though the same machine.
        QUrl target = other.url(QStringLiteral("/ocs/v1.php/cloud/user"));
        target.setHost(QStringLiteral("localhost"));
        // The account's own server sends the job on to the other one.
        _server->route("GET", QStringLiteral("/ocs/v1.php/cloud/user"), Reply::redirect(target, 302));

        auto *job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/user"));
        QList<QVariant> arguments;
        runToEnd(job, SIGNAL(jsonReceived(QJsonDocument, int)), &arguments);
        // The 100 comes from the other server's body, so the redirect was followed and the request
        // without credentials was answered.
        QCOMPARE(arguments.at(1).toInt(), 100);
        QVERIFY(_server->requests().first().hasHeader("authorization"));
        QCOMPARE(other.requests().size(), 1);
        // The first server got the credentials, the second must not: they belong to scheme, host
        // and port together, and host and port both differ here.
        QVERIFY(!other.requests().first().hasHeader("authorization"));
    }

    void noHttpDowngradeForHttpsAccount()
    {
        FakeServer secure;
        // "true" makes this server speak TLS; the plain one would answer with 100 if it were ever
        // asked.
        QVERIFY(secure.listen(true));
        FakeServer plain;
        QVERIFY(plain.listen());
        plain.route("*", QRegularExpression(QStringLiteral(".*")),
            Reply::json(R"({"ocs":{"meta":{"statuscode":100}}})"));
        secure.route("GET", QStringLiteral("/ocs/v1.php/cloud/user"),
            Reply::redirect(plain.url(QStringLiteral("/ocs/v1.php/cloud/user")), 302));

        // The account's address is the https one, which is what forbids the step down to http.
        AccountPtr account = makeAccount(secure.url(), QStringLiteral("alice"), QStringLiteral("secret"));
        // The server's test certificate has to be approved, or the connection would end before any
        // redirect is seen.
        account->setApprovedCerts({secure.certificate()});
        auto *job = new JsonApiJob(account, QStringLiteral("ocs/v1.php/cloud/user"));
        QList<QVariant> arguments;
        runToEnd(job, SIGNAL(jsonReceived(QJsonDocument, int)), &arguments);
        QCOMPARE(arguments.at(1).toInt(), 302); // the redirect is the answer; it is not followed
        QCOMPARE(secure.requests().size(), 1);
        QVERIFY(secure.requests().first().hasHeader("authorization"));
        // Not even a request without credentials reached the plain server, since its address and
        // content would travel in clear text.
        QVERIFY(plain.requests().isEmpty());
    }
};

QTEST_MAIN(TestNetworkJobs)
#include "tst_networkjobs.moc"
