/*
 * Checks the services an Account carries: the user status connector, the end-to-end encryption
 * object and the push channel. The push test runs against a small WebSocket server on the loopback
 * interface and follows the channel from not offered, through ready, to withdrawn. Control runs
 * through the account's capabilities, and the results are read from its signals and from the
 * server's connection count.
 */
#include "account.h"
#include "clientsideencryption.h"
#include "httpcredentials.h"
#include "pushnotifications.h"
#include "userstatusconnector.h"

#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace Kiv;

namespace {

/// Loopback push endpoint that accepts every login.
class AcceptingPushServer : public QObject
{
    Q_OBJECT

public:
    AcceptingPushServer()
        : _server(QStringLiteral("push"), QWebSocketServer::NonSecureMode)
    {
        connect(&_server, &QWebSocketServer::newConnection, this, [this] {
            QWebSocket *socket = _server.nextPendingConnection();
            ++connections;
            // The counter belongs to one socket: the lambda's shared pointer keeps it alive as
            // long as the connection exists. Message one raises it to 1 and gets no answer,
            // message two raises it to 2 and is answered, and later messages pass in silence.
            auto messages = std::make_shared<int>(0);
            connect(socket, &QWebSocket::textMessageReceived, socket, [socket, messages](const QString &) {
                if (++*messages == 2)
                    socket->sendTextMessage(QStringLiteral("authenticated"));
            });
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        });
    }

    // Port 0 lets the system pick a free port, so both URLs are meaningful only after listen() has
    // succeeded.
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

class TestAccountServices : public QObject
{
    Q_OBJECT

private slots:
    void servicesBelongToTheAccount()
    {
        auto account = Account::create();
        QVERIFY(account->userStatusConnector());
        QVERIFY(account->e2e());
        QCOMPARE(account->e2e()->state(), ClientSideEncryption::State::Uninitialized);
        QVERIFY(!account->pushNotifications());
    }

    void userStatusChangeReachesTheAccount()
    {
        auto account = Account::create();
        QSignalSpy changed(account.data(), &Account::serverUserStatusChanged);
        // Emits the connector's own signal directly, so no server is needed to check that the
        // account passes it on exactly once.
        emit account->userStatusConnector()->serverUserStatusChanged();
        QCOMPARE(changed.count(), 1);
    }

    void pushFollowsTheCapabilities()
    {
        // Declared before the account, so it is destroyed after it and the account never outlives
        // its endpoint.
        AcceptingPushServer server;
        QVERIFY(server.listen());
        auto account = Account::create();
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
        // The login runs over the event loop, so the object exists at once but is ready only after
        // this wait.
        QVERIFY(ready.wait());
        QCOMPARE(ready.at(0).at(0).value<Account *>(), account.data());
        QVERIFY(account->pushNotifications()->isReady());

        // Asking again while it is up keeps the one connection.
        account->trySetupPushNotifications();
        QCOMPARE(server.connections, 1);

        // Withdrawn: the channel goes and the account says so.
        account->setCapabilities({});
        QVERIFY(!account->pushNotifications());
        // The spy has watched since the start, so a count of 1 also shows that the first attempt,
        // with no push on offer, did not report the channel as disabled.
        QCOMPARE(disabled.count(), 1);
    }
};

QTEST_MAIN(TestAccountServices)
#include "tst_accountservices.moc"
