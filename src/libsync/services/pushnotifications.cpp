/*
 * Keeps a WebSocket to the server's push endpoint and turns its text messages into Qt signals.
 * setup() opens the socket, the connected slot sends the login, and "authenticated" sets _isReady
 * and starts the pings. Change messages are passed on only while _isReady is set. Errors,
 * disconnects and missing pongs meet in lostConnection(), which closes the socket and starts the
 * timer for another openWebSocket(). closeWebSocket() is the common way out and resets the
 * connection state, so each new socket starts from the same point.
 */
#include "network/abstractcredentials.h"
#include "services/pushnotifications.h"

#include "account/account.h"

#include <QLoggingCategory>
#include <QSslConfiguration>
#include <QWebSocket>

Q_LOGGING_CATEGORY(lcPushNotifications, "corvane.sync.pushnotifications", QtInfoMsg)

namespace Kiv {

namespace {

// Supplies the port a URL leaves out, so that an https account without a port, counted as 443,
// equals a wss endpoint that spells out 443.
int defaultPort(const QString &scheme)
{
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return 443;
    return 80;
}

} // namespace

PushNotifications::PushNotifications(Account *account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    // Fires once for each lost connection; a failed attempt starts it again through
    // lostConnection().
    _reconnectTimer.setSingleShot(true);
    _reconnectTimer.setInterval(defaultReconnectTimerInterval);
    connect(&_reconnectTimer, &QTimer::timeout, this, &PushNotifications::reconnectToWebSocket);

    _pingTimer.setInterval(defaultPingInterval);
    connect(&_pingTimer, &QTimer::timeout, this, &PushNotifications::onPingTimedOut);
}

PushNotifications::~PushNotifications()
{
    closeWebSocket();
}

void PushNotifications::setReconnectTimerInterval(int interval)
{
    _reconnectTimer.setInterval(interval);
}

void PushNotifications::setPingInterval(int interval)
{
    _pingTimer.setInterval(interval);
}

bool PushNotifications::isReady() const
{
    return _isReady;
}

void PushNotifications::setup()
{
    qCInfo(lcPushNotifications) << "Setup push notifications";
    // Forgets an earlier refusal, since lostConnection() does nothing while this flag is set and
    // the new socket would not be reconnected. A waiting reconnect is stopped too, as it would
    // replace the socket opened here.
    _failedAuthenticationAttempt = false;
    _reconnectTimer.stop();
    openWebSocket();
}

// Scheme, host and effective port must all agree. For an https account on the default port, wss on
// 443 matches, while ws or wss on 8443 does not.
bool PushNotifications::urlIsAccountOrigin(const QUrl &url) const
{
    const auto accountUrl = _account->url();
    const auto accountScheme = accountUrl.scheme();
    const auto socketScheme = url.scheme();
    const bool schemeMatches = (accountScheme == QLatin1String("https") && socketScheme == QLatin1String("wss"))
        || (accountScheme == QLatin1String("http") && socketScheme == QLatin1String("ws"));
    return schemeMatches && url.host().compare(accountUrl.host(), Qt::CaseInsensitive) == 0
        && url.port(defaultPort(socketScheme)) == accountUrl.port(defaultPort(accountScheme));
}

void PushNotifications::openWebSocket()
{
    // Drops the previous socket first, even if no usable URL follows, so at most one socket is in
    // use and _isReady is false until the next login.
    closeWebSocket();

    const auto url = _account->capabilities().pushNotificationsWebSocketUrl();
    if (!url.isValid() || url.isEmpty()) {
        qCInfo(lcPushNotifications) << "The server names no push endpoint";
        return;
    }
    if (!urlIsAccountOrigin(url)) {
        // The login travels in the clear inside the socket: never to another origin or over a downgrade.
        qCWarning(lcPushNotifications) << "Refusing push endpoint outside the account's origin:"
                                       << url.toDisplayString();
        return;
    }

    _webSocket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    connect(_webSocket, &QWebSocket::connected, this, &PushNotifications::onWebSocketConnected);
    connect(_webSocket, &QWebSocket::disconnected, this, &PushNotifications::onWebSocketDisconnected);
    connect(_webSocket, &QWebSocket::textMessageReceived, this, &PushNotifications::onWebSocketTextMessageReceived);
    // errorOccurred arrives only with Qt 6.5.
    connect(_webSocket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
        &PushNotifications::onWebSocketError);
    connect(_webSocket, &QWebSocket::sslErrors, this, &PushNotifications::onWebSocketSslErrors);
    connect(_webSocket, &QWebSocket::pong, this, &PushNotifications::onWebSocketPongReceived);
    if (url.scheme() == QLatin1String("wss"))
        _webSocket->setSslConfiguration(_account->getOrCreateSslConfig());

    qCInfo(lcPushNotifications) << "Open connection to websocket on" << url.toDisplayString();
    _webSocket->open(url);
}

void PushNotifications::closeWebSocket()
{
    _pingTimer.stop();
    _pongPending = false;
    _isReady = false;
    if (!_webSocket)
        return;
    qCInfo(lcPushNotifications) << "Close websocket";
    // Our own close is no lost connection.
    _webSocket->disconnect(this);
    // Comes after the disconnect above, because aborting can emit disconnected, which would lead
    // back into lostConnection() and schedule a reconnect.
    _webSocket->abort();
    // Deleted later, not at once: this method also runs inside slots called by the socket's own
    // signals, such as onWebSocketError(), and the sender must outlive its signal.
    _webSocket->deleteLater();
    _webSocket = nullptr;
}

void PushNotifications::reconnectToWebSocket()
{
    qCInfo(lcPushNotifications) << "Reconnect to websocket";
    openWebSocket();
}

void PushNotifications::onWebSocketConnected()
{
    qCInfo(lcPushNotifications) << "Connected to websocket";
    const auto credentials = _account->credentials();
    if (!credentials) {
        qCWarning(lcPushNotifications) << "No credentials to log in to the push channel";
        closeWebSocket();
        return;
    }
    _webSocket->sendTextMessage(credentials->user());
    _webSocket->sendTextMessage(credentials->password());
}

void PushNotifications::onWebSocketTextMessageReceived(const QString &message)
{
    qCDebug(lcPushNotifications) << "Received push notification:" << message;
    // The blank is part of the prefix, so "notify_file 12" matches but a longer word that merely
    // begins with notify_file does not. The arguments are not read. Text that fits no branch is
    // ignored.
    if (message == QLatin1String("notify_file") || message.startsWith(QLatin1String("notify_file ")))
        handleNotifyFile();
    else if (message == QLatin1String("notify_activity"))
        handleNotifyActivity();
    else if (message == QLatin1String("notify_notification"))
        handleNotifyNotification();
    else if (message == QLatin1String("authenticated"))
        handleAuthenticated();
    else if (message.startsWith(QLatin1String("err: ")))
        handleInvalidCredentials();
}

void PushNotifications::handleAuthenticated()
{
    qCInfo(lcPushNotifications) << "Authenticated successfully on websocket";
    _failedAuthenticationAttempt = false;
    _isReady = true;
    _pongPending = false;
    // Pings begin only after the login, so the first one goes out a full interval after
    // "authenticated".
    _pingTimer.start();
    emit ready();
}

void PushNotifications::handleNotifyFile()
{
    // Nothing is announced before the login is confirmed; the two handlers below keep the same
    // rule.
    if (!_isReady)
        return;
    qCInfo(lcPushNotifications) << "Files push notification arrived";
    emit filesChanged(_account);
}

void PushNotifications::handleNotifyActivity()
{
    if (!_isReady)
        return;
    qCInfo(lcPushNotifications) << "Push activity arrived";
    emit activitiesChanged(_account);
}

void PushNotifications::handleNotifyNotification()
{
    if (!_isReady)
        return;
    qCInfo(lcPushNotifications) << "Push notification arrived";
    emit notificationsChanged(_account);
}

void PushNotifications::handleInvalidCredentials()
{
    qCInfo(lcPushNotifications) << "Invalid credentials submitted to websocket";
    _failedAuthenticationAttempt = true;
    // Closed before the signal, so a slot that calls setup() with new credentials keeps the socket
    // it opens.
    closeWebSocket();
    emit authenticationFailed();
}

void PushNotifications::onWebSocketDisconnected()
{
    qCInfo(lcPushNotifications) << "Disconnected from websocket";
    lostConnection();
}

void PushNotifications::onWebSocketError(QAbstractSocket::SocketError error)
{
    // A refused or broken connection; QWebSocket may or may not follow with disconnected.
    qCWarning(lcPushNotifications) << "Websocket error" << error;
    lostConnection();
}

void PushNotifications::onWebSocketSslErrors(const QList<QSslError> &errors)
{
    // Only certificates the user approved for this account pass.
    const auto approved = _account->approvedCerts();
    // A single error with a certificate that is not approved ends the check without ignoring
    // anything, and Qt then fails the handshake.
    for (const auto &error : errors) {
        if (!approved.contains(error.certificate())) {
            qCWarning(lcPushNotifications) << "Websocket SSL error" << error.errorString();
            return;
        }
    }
    // Passing the list limits the exception to exactly these errors; the overload without
    // arguments would ignore all of them.
    _webSocket->ignoreSslErrors(errors);
}

// Each tick checks the previous ping before sending the next. With the default intervals and a
// login at 0 s, a ping goes out at 30 s; if no pong has come by 60 s the connection counts as
// lost, and the reconnect follows at about 80 s.
void PushNotifications::onPingTimedOut()
{
    if (!_webSocket)
        return;
    if (_pongPending) {
        qCInfo(lcPushNotifications) << "Websocket did not answer the last ping";
        lostConnection();
        return;
    }
    _pongPending = true;
    _webSocket->ping();
}

void PushNotifications::onWebSocketPongReceived()
{
    _pongPending = false;
}

void PushNotifications::lostConnection()
{
    // An error may be followed by disconnected for the same failure. The first call clears
    // _webSocket, so a second one stops here, and connectionLost is emitted once.
    if (!_webSocket || _failedAuthenticationAttempt)
        return;
    closeWebSocket();
    emit connectionLost();
    _reconnectTimer.start();
}

} // namespace Kiv
