/*
 * Checks that an account built by AccountFactory owns its services, and that they follow the
 * account's life and capabilities. The tests make their own accounts, so nothing is carried from
 * one to the next. Ownership is proved by dropping the AccountPtr while work is pending and
 * watching QPointers to the account or its service turn null. The push test drives the channel
 * through setCapabilities() against AcceptingPushServer; the others need a fake HTTP server, a
 * port where nothing listens, or no server at all.
 */
#include "account/account.h"
#include "account/httpcredentials.h"
#include "encryption/clientsideencryption.h"
#include "fakeserver.h"
#include "services/accountfactory.h"
#include "services/pushnotifications.h"
#include "services/userstatusconnector.h"
#include "testaccount.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace Kiv;

namespace {

/// Loopback push endpoint that accepts every login.
class AcceptingPushServer : public QObject {
    Q_OBJECT

public:
    AcceptingPushServer()
        : _server(QStringLiteral("push"), QWebSocketServer::NonSecureMode)
    {
        connect(&_server, &QWebSocketServer::newConnection, this, [this] {
            QWebSocket *socket = _server.nextPendingConnection();
            // Counted as soon as the socket opens, before a login message, so a repeated set-up
            // shows even if it does not log in.
            ++connections;
            // The handler runs after this lambda has returned, so its message count lives in a
            // shared_ptr copied into it. A fresh one per connection keeps logins apart: message 1
            // gets no answer, message 2 gets "authenticated", message 3 nothing again.
            auto messages = std::make_shared<int>(0);
            connect(socket, &QWebSocket::textMessageReceived, socket, [socket, messages](const QString &) {
                if (++*messages == 2)
                    socket->sendTextMessage(QStringLiteral("authenticated"));
            });
            // The socket frees itself once the peer is gone, and its text handler, which has the
            // socket as context, goes with it.
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        });
    }

    // Port 0 lets the system pick a free port, so url() and accountUrl() name a real port only
    // after listen() has succeeded.
    bool listen() { return _server.listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/push/ws").arg(_server.serverPort()); }
    QString accountUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }

    int connections = 0;

private:
    QWebSocketServer _server;
};

QVariantMap pushCapabilities(const QString &url)
{
    return {{QStringLiteral("notify_push"),
        QVariantMap{{QStringLiteral("type"), QStringList{QStringLiteral("files"), QStringLiteral("notifications")}},
            {QStringLiteral("endpoints"), QVariantMap{{QStringLiteral("websocket"), url}}}}}};
}

} // namespace

// Qt Test runs the private slots as tests, and one with a _data twin once for each row that the
// twin adds.
class TestAccountServices : public QObject {
    Q_OBJECT

private slots:
    void servicesBelongToTheAccount()
    {
        auto account = AccountFactory::create();
        QVERIFY(account->userStatusConnector());
        QVERIFY(account->e2e());
        QCOMPARE(account->e2e()->state(), ClientSideEncryption::State::Uninitialized);
        QVERIFY(!account->pushNotifications());
    }

    // An account made by the account layer alone has none of them; push on offer sets up no channel.
    void bareAccountHasNoServices()
    {
        auto account = Account::create();
        account->setCapabilities(pushCapabilities(QStringLiteral("ws://127.0.0.1:9/push")));
        QVERIFY(!account->pushNotifications());
        QVERIFY(!account->userStatusConnector());
        QVERIFY(!account->e2e());
    }

    // The account goes while its keychain jobs run, or from inside their answer: no job may be left
    // to call into it, and none may be destroyed while it still reports.
    void accountDeletedAroundKeychainJobs_data()
    {
        QTest::addColumn<bool>("forget");
        QTest::addColumn<bool>("fromTheAnswer");
        QTest::newRow("while reading the keys") << false << false;
        QTest::newRow("while removing the keys") << true << false;
        QTest::newRow("when the keys are removed") << true << true;
    }
    void accountDeletedAroundKeychainJobs()
    {
        QFETCH(bool, forget);
        QFETCH(bool, fromTheAnswer);
        const auto e2eeAccount = [](const QString &id) {
            // Nothing listens there: without keys in the keychain, asking the server fails at once.
            auto account = Kiv::Test::makeAccount(QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("user"));
            account->setId(id);
            account->setCapabilities({{QStringLiteral("end-to-end-encryption"),
                QVariantMap{{QStringLiteral("enabled"), true},
                    {QStringLiteral("api-version"), QStringLiteral("2.0")}}}});
            return account;
        };

        auto doomed = e2eeAccount(QStringLiteral("0"));
        // Turns null when the service is destroyed, so the checks below see the deletion without
        // touching a dead object.
        QPointer<ClientSideEncryption> doomedE2e = doomed->e2e();
        QSignalSpy initialized(doomedE2e.data(), &ClientSideEncryption::initializationFinished);
        if (fromTheAnswer) {
            // The reference is dropped from inside the service's own signal, so the service is
            // destroyed while it is still emitting. doomed is captured by reference because a copy
            // in the lambda would itself keep the account alive.
            connect(doomedE2e.data(), &ClientSideEncryption::sensitiveDataForgotten, this,
                [&doomed] { doomed.reset(); });
        }
        if (forget)
            doomedE2e->forgetSensitiveData();
        else
            doomedE2e->initialize();
        // Both calls return before their keychain work is done: initialize() shows Initializing at
        // once, forgetSensitiveData() leaves Uninitialized. That is what lets the account go in
        // the middle of a job.
        QCOMPARE(doomedE2e->state(),
            forget ? ClientSideEncryption::State::Uninitialized : ClientSideEncryption::State::Initializing);
        if (fromTheAnswer)
            QTRY_VERIFY_WITH_TIMEOUT(!doomedE2e, 10000);
        else
            doomed.reset();
        QVERIFY(!doomedE2e);

        // The secret service answers in order: once a later request is answered, so was the first.
        auto witness = e2eeAccount(QStringLiteral("1"));
        QVERIFY(witness->capabilities().clientSideEncryptionAvailable());
        QSignalSpy witnessFinished(witness->e2e(), &ClientSideEncryption::initializationFinished);
        witness->e2e()->initialize();
        QVERIFY(witnessFinished.wait(10000));
        // ServerError is the expected end: the keychain holds no keys, and the request that
        // follows finds no server. By then a late answer to the doomed service would have come
        // too, so its spy must still count 0.
        QCOMPARE(witness->e2e()->state(), ClientSideEncryption::State::ServerError);
        QCOMPARE(initialized.count(), 0);
    }

    void userStatusChangeReachesTheAccount()
    {
        auto account = AccountFactory::create();
        QSignalSpy changed(account.data(), &Account::serverUserStatusChanged);
        // Emitting the connector's signal by hand tests just the forwarding to the account, with
        // no server or capability involved.
        emit account->userStatusConnector()->serverUserStatusChanged();
        QCOMPARE(changed.count(), 1);
    }

    // A pending user-status request may hold the last reference to its account: the account then
    // ends when the finished request is deleted, and with it the connector that sent the request.
    void accountEndsWithItsLastUserStatusRequest_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("httpStatus");
        QTest::newRow("fetch status") << QStringLiteral("fetch") << 200;
        QTest::newRow("fetch status, server error") << QStringLiteral("fetch") << 500;
        QTest::newRow("predefined statuses") << QStringLiteral("predefined") << 200;
        QTest::newRow("set status and message") << QStringLiteral("set") << 200;
        QTest::newRow("set status, server error") << QStringLiteral("set") << 500;
        QTest::newRow("clear message") << QStringLiteral("clear") << 200;
    }
    void accountEndsWithItsLastUserStatusRequest()
    {
        QFETCH(QString, request);
        QFETCH(int, httpStatus);
        Kiv::Test::FakeServer server;
        QVERIFY(server.listen());
        // One route answers the user_status paths, so the rows differ in the call made and the
        // HTTP status. A 500 must release the account just as a 200 does.
        server.route("*", QRegularExpression(QStringLiteral("^/ocs/v2\\.php/apps/user_status/")),
            Kiv::Test::Reply::json(R"({"ocs":{"meta":{"statuscode":200},"data":{"status":"away"}}})", httpStatus));

        auto account = AccountFactory::create();
        account->setUrl(server.url());
        account->setCredentials(new HttpCredentials(QStringLiteral("user"), QStringLiteral("secret")));
        account->setCapabilities({{QStringLiteral("user_status"), QVariantMap{{QStringLiteral("enabled"), true}}}});
        QPointer<Account> watched = account.data();
        QPointer<UserStatusConnector> connector = account->userStatusConnector();
        QSignalSpy received(&server, &Kiv::Test::FakeServer::requestReceived);

        if (request == QLatin1String("fetch")) {
            connector->fetchUserStatus();
        } else if (request == QLatin1String("predefined")) {
            connector->fetchPredefinedStatuses();
        } else if (request == QLatin1String("set")) {
            UserStatus status;
            status.setState(UserStatus::OnlineStatus::DoNotDisturb);
            status.setMessage(QStringLiteral("In a meeting"));
            connector->setUserStatus(status);
        } else if (request == QLatin1String("clear")) {
            connector->clearMessage();
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown request \"%1\"").arg(request)));
        }
        // Drops the test's own reference. The account must still be there right after, held by the
        // request that has no answer yet; had the call sent nothing, watched would already be
        // null.
        account.reset();
        QVERIFY(watched);

        QTRY_VERIFY_WITH_TIMEOUT(!watched, 10000);
        QVERIFY(!connector);
        // A request must really have reached the server, or the account's end would say nothing
        // about a finished reply.
        QVERIFY(!received.isEmpty());
    }

    void pushFollowsTheCapabilities()
    {
        AcceptingPushServer server;
        QVERIFY(server.listen());
        auto account = AccountFactory::create();
        // Account and push endpoint share host and port here, since an endpoint of another origin
        // is refused.
        account->setUrl(QUrl(server.accountUrl()));
        account->setCredentials(new HttpCredentials(QStringLiteral("user"), QStringLiteral("secret")));
        QSignalSpy ready(account.data(), &Account::pushNotificationsReady);
        QSignalSpy disabled(account.data(), &Account::pushNotificationsDisabled);

        // No push on offer: no push object, the folders are polled.
        account->trySetupPushNotifications();
        QVERIFY(!account->pushNotifications());

        // Offered: setting the capabilities sets the channel up.
        account->setCapabilities(pushCapabilities(server.url()));
        QVERIFY(account->pushNotifications());
        QVERIFY(ready.wait());
        QCOMPARE(ready.at(0).at(0).value<Account *>(), account.data());
        QVERIFY(account->pushNotifications()->isReady());

        // Asking again while it is up keeps the one connection.
        account->trySetupPushNotifications();
        QCOMPARE(server.connections, 1);

        // Withdrawn: the channel goes and the account says so.
        account->setCapabilities({});
        QVERIFY(!account->pushNotifications());
        // One signal for the whole test: the spy was in place before the first set-up without an
        // offer, which must not report a channel as disabled when none was running.
        QCOMPARE(disabled.count(), 1);
    }
};

QTEST_MAIN(TestAccountServices)
#include "tst_accountservices.moc"
