#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

class QJsonObject;
class QNetworkReply;

namespace Kiv {

class Account;

/// The client side of the server's browser login (login flow v2): asks the server for a login URL
/// and a poll token, opens the login page in the browser (or copies its link), then polls once per
/// configured interval until the server hands out the server URL, login name and app password.
///
/// Requests: POST "<account url>/index.php/login/v2" → {"poll":{"token","endpoint"},"login"};
/// then POST <endpoint> with the form body "token=<token>" → 404 while the user has not logged in,
/// {"server","loginName","appPassword"} once done. After a token request over https, an http
/// server or poll endpoint is refused.
class Flow2Auth : public QObject {
    Q_OBJECT

public:
    enum Result {
        NotSupported = 0,
        LoggedIn = 1,
        Error = 2,
    };
    Q_ENUM(Result)

    enum PollStatus {
        StatusPollCountdown = 1,
        StatusPollNow = 2,
        StatusFetchToken = 3,
        StatusCopyLinkToClipboard = 4,
    };
    Q_ENUM(PollStatus)

    enum TokenAction {
        ActionOpenBrowser = 1,
        ActionCopyLinkToClipboard = 2,
    };
    Q_ENUM(TokenAction)

    static constexpr int PollTimerIntervalMs = 1000;
    static constexpr int MaxRequestTimeoutMs = 30000;

    Flow2Auth(Account *account, QObject *parent);
    ~Flow2Auth() override;

    void openBrowser();
    void copyLinkToClipboard();

    /// The login page the browser was sent to (with the "user" query item when prefilled).
    QUrl authorisationLink() const { return _loginUrl; }

    /// Tick length of the countdown; tests shorten it.
    void setPollTimerInterval(int msec);

signals:
    void result(Kiv::Flow2Auth::Result result, const QString &errorString = QString(), const QString &user = QString(),
        const QString &appPassword = QString());
    void statusChanged(Kiv::Flow2Auth::PollStatus status, int secondsLeft);

public slots:
    void slotPollNow();

private slots:
    void slotPollTimerTimeout();

private:
    void fetchNewToken(TokenAction action);
    void tokenReplyReceived(QNetworkReply *reply, TokenAction action);
    void pollReplyReceived(QNetworkReply *reply);
    QJsonObject handleResponse(QNetworkReply *reply);

    QPointer<Account> _account;
    QUrl _loginUrl;
    QString _pollToken;
    QString _pollEndpoint;
    QTimer _pollTimer;
    qint64 _secondsLeft = 0;
    qint64 _secondsInterval = 0;
    bool _isBusy = false;
    bool _hasToken = false;
    bool _enforceHttps = false;
};

} // namespace Kiv
