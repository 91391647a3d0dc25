/*
 * Drives NotificationConfirmJob and ConfabReply against a local FakeServer and checks both what
 * reaches the server and what their finishing signals report. One environment, server and
 * connected account are built in initTestCase() and shared, so init() empties the request record
 * before each test and data row. Where an answer is expected, a test sets the route first, then
 * creates the object, attaches its spies and starts it last. The objects delete themselves when
 * done, which several tests watch through a QPointer.
 */
#include "activities/confabreply.h"
#include "activities/notificationconfirmjob.h"

#include "trayaccountfixture.h"

#include "fakeserver.h"
#include "testenv.h"

#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

namespace {
// The conversation token is appended straight after the final slash, so "tok1" is posted to
// ".../api/v1/chat/tok1".
const QString chatPath = QStringLiteral("/ocs/v2.php/apps/parley/api/v1/chat/");
}

/// The two requests a notification entry sends on the user's behalf: an action of the
/// notification, and a reply to a chat message.
class TestNotificationRequests : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    // Connected to _server, so cleanupTestCase() releases it first, then the server, then the
    // environment: the reverse of the order of creation.
    AccountStatePtr _accountState;

private slots:
    void initTestCase()
    {
        _env = std::make_unique<TestEnv>();
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        _accountState = connectTestAccount(*_server, notificationsCapability());
        QVERIFY(_accountState);
    }

    void cleanupTestCase()
    {
        _accountState.reset();
        _server.reset();
        _env.reset();
    }

    // The request counts below are exact. Without this, the second chatReply() row would find 2
    // POST requests on the same path instead of 1.
    void init() { _server->clearRequests(); }

    void actionSendsItsMethod_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::newRow("GET") << QByteArray("GET");
        QTest::newRow("PUT") << QByteArray("PUT");
        QTest::newRow("POST") << QByteArray("POST");
        QTest::newRow("DELETE") << QByteArray("DELETE");
    }

    void actionSendsItsMethod()
    {
        QFETCH(QByteArray, verb);
        const QString path = QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications/12");
        _server->route(verb, path, Reply::json(ocsEnvelope("[]")));

        auto *job = new NotificationConfirmJob(_accountState->account());
        // The test never deletes the job. The guard turns null once the job has deleted itself.
        QPointer<NotificationConfirmJob> guard(job);
        job->setTarget(_server->url(path), verb);
        QSignalSpy finished(job, &NotificationConfirmJob::jobFinished);
        job->start();
        QVERIFY(finished.wait(10000));

        const auto requests = _server->requests(verb, path);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().header("ocs-apirequest"), QByteArray("true"));
        QCOMPARE(requests.first().header("content-type"), QByteArray("application/x-www-form-urlencoded"));
        // The action's own URL is used as given: no OCS format parameter is added.
        QVERIFY(requests.first().query.isEmpty());
        // jobFinished carries the reply body and then a status code. The body here is JSON, which
        // yields the code 0 even though the request succeeded.
        QCOMPARE(finished.first().at(0).toString(), QString::fromUtf8(ocsEnvelope("[]")));
        QCOMPARE(finished.first().at(1).toInt(), 0);
        // Deletion may come later than jobFinished, so this keeps the event loop running until the
        // guard is null.
        QTRY_VERIFY(guard.isNull());
    }

    void replyCode_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");

        // A code is read only from bodies that start with this declaration. The rows without it,
        // or with single quotes in it, expect 0 although they contain a status of 100.
        const QByteArray declaration = "<?xml version=\"1.0\"?>\n";
        QTest::newRow("XML with status") << declaration + "<ocs><meta><statuscode>100</statuscode></meta></ocs>" << 100;
        QTest::newRow("first of two status elements")
            << declaration + "<ocs><statuscode>997</statuscode><statuscode>100</statuscode></ocs>" << 997;
        QTest::newRow("status element without the declaration")
            << QByteArray("<ocs><statuscode>100</statuscode></ocs>") << 0;
        QTest::newRow("declaration in other form")
            << QByteArray("<?xml version='1.0'?><ocs><statuscode>100</statuscode></ocs>") << 0;
        QTest::newRow("non-numeric status") << declaration + "<ocs><statuscode>ok</statuscode></ocs>" << 0;
        // The envelope holds the status code 100, but as JSON, so it is not picked up.
        QTest::newRow("JSON") << ocsEnvelope("[]", 100) << 0;
        QTest::newRow("empty") << QByteArray() << 0;
    }

    void replyCode()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        const QString path = QStringLiteral("/action");
        // The HTTP status is 200 in every row, so differences in the reported code can come only
        // from the body.
        _server->route("POST", path, Reply::text(200, body));

        auto *job = new NotificationConfirmJob(_accountState->account());
        job->setUrlAndVerb(_server->url(path), "POST");
        QSignalSpy finished(job, &NotificationConfirmJob::jobFinished);
        job->start();
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.first().at(0).toString(), QString::fromUtf8(body));
        QCOMPARE(finished.first().at(1).toInt(), code);
    }

    void failedConnectionStillFinishes()
    {
        const QString path = QStringLiteral("/dropped");
        _server->route("DELETE", path, Reply::drop());

        auto *job = new NotificationConfirmJob(_accountState->account());
        job->setTarget(_server->url(path), "DELETE");
        // A dropped connection is reported by both signals: networkError once, and jobFinished
        // with an empty body and code 0. Whoever waits for jobFinished alone still gets an end.
        QSignalSpy networkError(job, &AbstractNetworkJob::networkError);
        QSignalSpy finished(job, &NotificationConfirmJob::jobFinished);
        job->start();
        QVERIFY(finished.wait(10000));
        QCOMPARE(networkError.count(), 1);
        QCOMPARE(finished.first().at(0).toString(), QString());
        QCOMPARE(finished.first().at(1).toInt(), 0);
    }

    void invalidLinkSendsNothing()
    {
        auto *job = new NotificationConfirmJob(_accountState->account());
        QPointer<NotificationConfirmJob> guard(job);
        // The bracket of the IPv6 host is never closed, so QUrl holds an invalid URL.
        job->setTarget(QUrl(QStringLiteral("http://[::1")), "POST");
        QSignalSpy finished(job, &NotificationConfirmJob::jobFinished);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Attempt to trigger invalid URL: ")));
        job->start();
        // No jobFinished comes for an invalid URL, so the job's own deletion is the event to wait
        // for. After it, the count of 0 is final.
        QTRY_VERIFY(guard.isNull());
        QCOMPARE(finished.count(), 0);
        QVERIFY(_server->requests().isEmpty());
    }

    void chatReply_data()
    {
        QTest::addColumn<QString>("replyTo");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("reported");

        // The stored text differs from the typed one, which proves that the signal reports the
        // server's version of the message.
        QTest::newRow("reply to a message")
            << "42" << 201 << ocsEnvelope("{\"id\":43,\"message\":\"Stored *text*\"}", 201) << "Stored *text*";
        QTest::newRow("no message id") << "" << 201 << ocsEnvelope("{\"id\":44,\"message\":\"Hi\"}", 201) << "Hi";
        // A refusal still emits replyMessageSent, with an empty text.
        QTest::newRow("refused") << "42" << 404 << ocsEnvelope("[]", 404) << "";
    }

    void chatReply()
    {
        QFETCH(QString, replyTo);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(QString, reported);
        _server->route("POST", chatPath + QStringLiteral("tok1"), Reply::json(answer, status));

        auto *reply = new ConfabReply(_accountState.data(), this);
        QPointer<ConfabReply> guard(reply);
        QSignalSpy sent(reply, &ConfabReply::replyMessageSent);
        reply->sendReplyMessage(QStringLiteral("tok1"), QStringLiteral("typed text & more"), replyTo);
        QVERIFY(sent.wait(10000));
        QCOMPARE(sent.count(), 1);
        QCOMPARE(sent.first().first().toString(), reported);
        QTRY_VERIFY(guard.isNull());

        const auto requests = _server->requests("POST", chatPath + QStringLiteral("tok1"));
        QCOMPARE(requests.size(), 1);
        const QUrlQuery query = requests.first().query;
        // With the default decoding, the "&" of the message would stay "%26". Getting it back in
        // full also shows that it did not split the query into a further item.
        QCOMPARE(query.queryItemValue(QStringLiteral("message"), QUrl::FullyDecoded),
            QStringLiteral("typed text & more"));
        // queryItemValue() gives an empty string for an absent item too, so the row without a
        // message id needs this check to show that an empty replyTo is really sent.
        QVERIFY(query.hasQueryItem(QStringLiteral("replyTo")));
        QCOMPARE(query.queryItemValue(QStringLiteral("replyTo")), replyTo);
    }

    void chatReplyTokenStaysOneSegment()
    {
        auto *reply = new ConfabReply(_accountState.data(), this);
        QSignalSpy sent(reply, &ConfabReply::replyMessageSent);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("unusable conversation token")));
        reply->sendReplyMessage(QStringLiteral("../../../../index.php/x"), QStringLiteral("hi"), QStringLiteral("1"));
        // wait() notices only signals emitted while it runs, so the refusal has to be reported
        // after sendReplyMessage() has returned, not from inside it.
        QVERIFY(sent.wait(10000));
        QCOMPARE(sent.first().first().toString(), QString());
        QVERIFY(_server->requests().isEmpty());
    }
};

QTEST_MAIN(TestNotificationRequests)
#include "tst_notificationrequests.moc"
