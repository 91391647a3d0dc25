/*
 * Tests a PushNotifications object directly against a loopback WebSocket server: login, the signal
 * each message raises, loss and reconnect, and refusal of endpoints outside the account's origin.
 * A typical test builds an account whose capabilities name the endpoint, creates PushNotifications
 * on it, attaches signal spies and then calls setup(); the spies come first or an early signal
 * would be missed. init() replaces PushServer for each test, so recorded logins do not leak from
 * one to the next. Results are read from the client's signals and the server's list of logins.
 */
#include "account/account.h"
#include "account/httpcredentials.h"
#include "services/accountfactory.h"
#include "services/pushnotifications.h"
#include "testaccount.h"

#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace Kiv;

namespace {

/// Loopback push server: checks the login (user, then password) of each connection and answers it.
class PushServer : public QObject {
    Q_OBJECT

public:
    PushServer()
        : _server(QStringLiteral("push"), QWebSocketServer::NonSecureMode)
    {
        connect(&_server, &QWebSocketServer::newConnection, this, &PushServer::onNewConnection);
    }

    bool listen() { return _server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return _server.serverPort(); }

    void sendToAll(const QString &message)
    {
        for (const auto &socket : std::as_const(_sockets))
            socket->sendTextMessage(message);
    }
    void closeAll()
    {
        for (const auto &socket : std::as_const(_sockets))
            socket->close();
        // Closed sockets delete themselves on disconnect and their QPointers turn null, so the
        // list is emptied and sendToAll() reaches just the sockets that connect afterwards.
        _sockets.clear();
    }

    QString acceptedPassword = QStringLiteral("secret");
    QStringList logins; // "user/password" of each connection, in order
    int connections = 0;

signals:
    void loginChecked();

private:
    void onNewConnection()
    {
        auto socket = _server.nextPendingConnection();
        ++connections;
        _sockets.append(socket);
        // The handler outlives this call, so one connection's messages are held by a shared
        // pointer copied into it, apart from those of other connections.
        auto received = QSharedPointer<QStringList>::create();
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket, received](const QString &message) {
            received->append(message);
            // Judged once, at the second message: "user" then "secret" is logged as "user/secret"
            // and answered "authenticated", while "user" then "wrong" gets the error text. Later
            // messages are stored but not answered.
            if (received->size() != 2)
                return;
            logins.append(received->at(0) + QLatin1Char('/') + received->at(1));
            socket->sendTextMessage(received->at(0) == QLatin1String("user") && received->at(1) == acceptedPassword
                    ? QStringLiteral("authenticated")
                    : QStringLiteral("err: Invalid credentials"));
            emit loginChecked();
        });
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    }

    QWebSocketServer _server;
    QList<QPointer<QWebSocket>> _sockets;
};

/// An account whose capabilities name pushUrl as the push service's endpoint.
AccountPtr pushAccount(const QString &accountUrl, const QString &pushUrl, const QString &password)
{
    auto account = Kiv::Test::makeAccount(QUrl(accountUrl), QStringLiteral("user"), password);
    QVariantMap push{{QStringLiteral("type"), QStringList{"files", "activities", "notifications"}},
        {QStringLiteral("endpoints"), QVariantMap{{QStringLiteral("websocket"), pushUrl}}}};
    account->setCapabilities(QVariantMap{{QStringLiteral("notify_push"), push}});
    return account;
}

} // namespace

class TestPushNotifications : public QObject {
    Q_OBJECT

private:
    QString base(const char *scheme) const
    {
        // Host and port are the running server's, so an account URL and an endpoint built from
        // base() share an origin. It needs init() to have created _server.
        return QStringLiteral("%1://127.0.0.1:%2").arg(QLatin1String(scheme)).arg(_server->port());
    }

    std::unique_ptr<PushServer> _server;

private slots:
    void init()
    {
        _server = std::make_unique<PushServer>();
        QVERIFY(_server->listen());
    }

    void cleanup() { _server.reset(); }

    void authenticates()
    {
        auto account = pushAccount(base("http"), base("ws") + "/push/ws", QStringLiteral("secret"));
        // push gets a raw account pointer. Locals are destroyed in reverse order, so the account
        // is still there when push goes.
        PushNotifications push(account.data());
        QSignalSpy ready(&push, &PushNotifications::ready);
        QVERIFY(!push.isReady());

        push.setup();
        QVERIFY(ready.wait());
        QVERIFY(push.isReady());
        // contains() instead of an exact count leaves room for further logins on the same server.
        QVERIFY(_server->logins.contains(QStringLiteral("user/secret")));
    }

    void changeMessages_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("signal");

        QTest::newRow("files") << "notify_file"
                               << "files";
        // A message with ids raises none of the three signals, while notify_file does, even with
        // an argument after a space. Matching on the beginning of the text would take this row for
        // a file change.
        QTest::newRow("files with ids") << "notify_file_id [12,13]"
                                        << "none";
        QTest::newRow("files with argument") << "notify_file 12"
                                             << "files";
        QTest::newRow("activities") << "notify_activity"
                                    << "activities";
        QTest::newRow("notifications") << "notify_notification"
                                       << "notifications";
        QTest::newRow("unknown") << "notify_something"
                                 << "none";
    }

    void changeMessages()
    {
        QFETCH(QString, message);
        QFETCH(QString, signal);

        auto account = pushAccount(base("http"), base("ws") + "/push/ws", QStringLiteral("secret"));
        PushNotifications push(account.data());
        QSignalSpy ready(&push, &PushNotifications::ready);
        QSignalSpy files(&push, &PushNotifications::filesChanged);
        QSignalSpy activities(&push, &PushNotifications::activitiesChanged);
        QSignalSpy notifications(&push, &PushNotifications::notificationsChanged);
        push.setup();
        QVERIFY(ready.wait());

        _server->sendToAll(message);
        // A marker message after it proves the first one was handled.
        _server->sendToAll(QStringLiteral("notify_activity"));
        // Messages on one socket arrive in order, so once the marker is counted the tested message
        // is done with. The "activities" row counts itself and the marker, 1 + 1 = 2; in the other
        // rows the marker alone gives 1.
        QTRY_COMPARE(activities.count(), signal == QLatin1String("activities") ? 2 : 1);

        QCOMPARE(files.count(), signal == QLatin1String("files") ? 1 : 0);
        QCOMPARE(notifications.count(), signal == QLatin1String("notifications") ? 1 : 0);
        if (!files.isEmpty())
            QCOMPARE(files.first().first().value<Account *>(), account.data());
        QCOMPARE(activities.first().first().value<Account *>(), account.data());
    }

    void authenticationFailure()
    {
        auto account = pushAccount(base("http"), base("ws") + "/push/ws", QStringLiteral("wrong"));
        PushNotifications push(account.data());
        push.setReconnectTimerInterval(10);
        QSignalSpy failed(&push, &PushNotifications::authenticationFailed);
        QSignalSpy lost(&push, &PushNotifications::connectionLost);
        QSignalSpy ready(&push, &PushNotifications::ready);

        push.setup();
        QVERIFY(failed.wait());
        QVERIFY(!push.isReady());
        QCOMPARE(ready.count(), 0);
        // A refused login is not retried like a lost connection.
        QCOMPARE(lost.count(), 0);
    }

    void connectionLostAndReconnect()
    {
        auto account = pushAccount(base("http"), base("ws") + "/push/ws", QStringLiteral("secret"));
        PushNotifications push(account.data());
        // Ten milliseconds keeps the reconnect well inside the five seconds that QTRY_COMPARE
        // waits by default.
        push.setReconnectTimerInterval(10);
        QSignalSpy ready(&push, &PushNotifications::ready);
        QSignalSpy lost(&push, &PushNotifications::connectionLost);
        push.setup();
        QVERIFY(ready.wait());
        // A baseline, so that the check at the end proves a new login on the server and not just a
        // second ready signal.
        const int loginsBefore = _server->logins.count(QStringLiteral("user/secret"));

        _server->closeAll();
        QVERIFY(lost.wait());
        QVERIFY(!push.isReady());

        QTRY_COMPARE(ready.count(), 2);
        QVERIFY(push.isReady());
        QVERIFY(_server->logins.count(QStringLiteral("user/secret")) > loginsBefore);
    }

    void refusesForeignOrigin_data()
    {
        QTest::addColumn<QString>("accountScheme");
        QTest::addColumn<QString>("pushUrl");

        QTest::newRow("other host") << "http"
                                    << "ws://localhost:%1/push/ws";
        QTest::newRow("other port") << "http"
                                    << "ws://127.0.0.1:1/push/ws";
        QTest::newRow("plain socket for https account") << "https"
                                                        << "ws://127.0.0.1:%1/push/ws";
        QTest::newRow("not a socket scheme") << "http"
                                             << "http://127.0.0.1:%1/push/ws";
    }

    void refusesForeignOrigin()
    {
        QFETCH(QString, accountScheme);
        QFETCH(QString, pushUrl);

        // QString::arg() warns when the text has no place marker, so the port is filled in just
        // where the row asks for it; "other port" brings its fixed :1.
        const auto url = pushUrl.contains(QLatin1String("%1")) ? pushUrl.arg(_server->port()) : pushUrl;
        auto account = pushAccount(base(accountScheme.toLatin1().constData()), url, QStringLiteral("secret"));
        PushNotifications push(account.data());
        // Has to be announced before setup() logs it. Qt Test also fails the test if the announced
        // warning does not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Refusing push endpoint")));
        push.setup();
        QVERIFY(!push.isReady());
        // No login recorded means that the refusal came before the credentials went out.
        QCOMPARE(_server->logins.size(), 0);
    }

    void noEndpointNoConnection()
    {
        // No capabilities are set, so there is no endpoint to connect to and setup() must leave
        // the object not ready.
        auto account = AccountFactory::create();
        account->setUrl(QUrl(base("http")));
        account->setCredentials(new HttpCredentials(QStringLiteral("user"), QStringLiteral("secret")));
        PushNotifications push(account.data());
        push.setup();
        QVERIFY(!push.isReady());
    }
};

// Gives a QCoreApplication: an event loop for the sockets without the need for a display.
QTEST_GUILESS_MAIN(TestPushNotifications)
#include "tst_pushnotifications.moc"
