#pragma once

#include "vandrasynclib.h"

#include <QAbstractSocket>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QTimer>
#include <QUrl>

class QWebSocket;

namespace Kiv {

class Account;

/// Client of the server's push channel: a WebSocket to the URL the capabilities name at
/// "notify_push/endpoints/websocket".
///
/// Protocol: after the socket opens the client sends the user name, then the password, as the first
/// two text messages. The server answers "authenticated", or a text beginning with "err: " when it
/// refuses the login. After that each text message announces a change: "notify_file" (also with
/// arguments after a blank), "notify_activity", "notify_notification". The client pings the server
/// and counts a missing pong as a lost connection.
///
/// The credentials go only to the account's own origin: the socket URL must have the account's host
/// and port, and "wss" for an "https" account ("ws" for "http"). Any other URL is not contacted.
class VANDRASYNC_EXPORT PushNotifications : public QObject {
    Q_OBJECT

public:
    static constexpr int defaultReconnectTimerInterval = 20 * 1000;
    static constexpr int defaultPingInterval = 30 * 1000;

    explicit PushNotifications(Account *account, QObject *parent = nullptr);
    ~PushNotifications() override;

    /// Opens the socket (closing a previous one) and logs in.
    void setup();
    /// Logged in and listening.
    bool isReady() const;

    /// Seams for tests.
    void setReconnectTimerInterval(int interval);
    void setPingInterval(int interval);

signals:
    void ready();
    void filesChanged(Kiv::Account *account);
    void activitiesChanged(Kiv::Account *account);
    void notificationsChanged(Kiv::Account *account);
    /// The server refused the credentials; no reconnect follows.
    void authenticationFailed();
    /// The socket closed or failed; a reconnect is scheduled.
    void connectionLost();

private:
    void openWebSocket();
    void closeWebSocket();
    void reconnectToWebSocket();
    void onWebSocketConnected();
    void onWebSocketDisconnected();
    void onWebSocketTextMessageReceived(const QString &message);
    void onWebSocketError(QAbstractSocket::SocketError error);
    void onWebSocketSslErrors(const QList<QSslError> &errors);
    void onPingTimedOut();
    void onWebSocketPongReceived();
    void handleAuthenticated();
    void handleNotifyFile();
    void handleNotifyActivity();
    void handleNotifyNotification();
    void handleInvalidCredentials();
    void lostConnection();
    bool urlIsAccountOrigin(const QUrl &url) const;

    Account *_account = nullptr;
    QWebSocket *_webSocket = nullptr;
    bool _isReady = false;
    bool _failedAuthenticationAttempt = false;
    bool _pongPending = false;
    QTimer _reconnectTimer;
    QTimer _pingTimer;
};

} // namespace Kiv
