/*
 * Runs a browser login in two stages: one request fetches a login link and a poll token, then a
 * timer counts down and queries the poll endpoint until it answers with credentials. Both replies
 * pass through handleResponse, which returns an empty object for anything unusable. _isBusy is
 * held while a request is in flight or a handler is working, and _hasToken marks the span in which
 * polling makes sense; fetching checks the first and polling checks both, so requests do not
 * overlap. Progress goes out through statusChanged(), the outcome through result().
 */
#include "flow2auth.h"

#include "account/account.h"
#include "config/configfile.h"
#include "network/abstractnetworkjob.h"
#include "network/simplenetworkjob.h"
#include "utility.h"
#include "widgets/guiutility.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QUrlQuery>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcFlow2auth, "corvane.sync.credentials.flow2auth", QtInfoMsg)

void capTimeout(AbstractNetworkJob *job)
{
    // Lowers the timeout to the cap and leaves a shorter one alone: with the cap of 30000 ms,
    // 300000 becomes 30000 and 10000 stays. The flow is busy until its reply arrives, so a long
    // timeout would hold up the countdown for just as long.
    job->setTimeout(qMin<qint64>(Flow2Auth::MaxRequestTimeoutMs, job->timeoutMsec()));
}
} // namespace

Flow2Auth::Flow2Auth(Account *account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    // One tick is one step of the countdown, not one poll. The timer stays stopped until a token
    // has arrived.
    _pollTimer.setInterval(PollTimerIntervalMs);
    connect(&_pollTimer, &QTimer::timeout, this, &Flow2Auth::slotPollTimerTimeout);
}

Flow2Auth::~Flow2Auth() = default;

void Flow2Auth::setPollTimerInterval(int msec)
{
    _pollTimer.setInterval(msec);
}

void Flow2Auth::openBrowser()
{
    fetchNewToken(ActionOpenBrowser);
}

void Flow2Auth::copyLinkToClipboard()
{
    fetchNewToken(ActionCopyLinkToClipboard);
}

// Starts over with a new token, whichever button asked for it. A call during a running request is
// dropped, so a double click sends one request. Clearing _hasToken makes the ticks of a timer
// still running from an earlier token do nothing until the new one is in.
void Flow2Auth::fetchNewToken(TokenAction action)
{
    if (_isBusy || !_account)
        return;

    _isBusy = true;
    _hasToken = false;
    emit statusChanged(StatusFetchToken, 0);

    const QUrl url = Utility::concatUrlPath(QUrl(_account->url().toString()), QStringLiteral("/index.php/login/v2"));
    // Set from the scheme of this request and consulted again for the later poll replies, which
    // come from an address the server chose.
    _enforceHttps = url.scheme() == QLatin1String("https");

    QNetworkRequest req;
    req.setHeader(QNetworkRequest::ContentLengthHeader, 0);
    req.setHeader(QNetworkRequest::UserAgentHeader, Utility::friendlyUserAgentString());

    auto *job = _account->sendRequest("POST", url, req);
    capTimeout(job);
    connect(job, &SimpleNetworkJob::finishedSignal, this,
        [this, action](QNetworkReply *reply) { tokenReplyReceived(reply, action); });
}

void Flow2Auth::tokenReplyReceived(QNetworkReply *reply, TokenAction action)
{
    const QJsonObject json = handleResponse(reply);
    QString pollToken, pollEndpoint, loginUrl;
    if (!json.isEmpty()) {
        pollToken = json.value(QLatin1String("poll")).toObject().value(QLatin1String("token")).toString();
        pollEndpoint = json.value(QLatin1String("poll")).toObject().value(QLatin1String("endpoint")).toString();
        loginUrl = json.value(QLatin1String("login")).toString();
    }

    if (json.isEmpty() || pollToken.isEmpty() || pollEndpoint.isEmpty() || loginUrl.isEmpty()) {
        // handleResponse has reported the error, where there was one. A 404 here is not a login
        // still pending but a server without the browser login: say so, or the caller waits for ever.
        _pollTimer.stop();
        _isBusy = false;
        if (reply->error() == QNetworkReply::ContentNotFoundError) {
            emit result(Error,
                tr("The server does not offer the login in the browser: <br><em>%1</em>")
                    .arg(Utility::escape(reply->url().adjusted(QUrl::RemoveUserInfo).toString())),
                QString(), QString());
        }
        return;
    }

    _loginUrl = QUrl(loginUrl);
    // The user name known to the credentials goes first, the name of the system user is the
    // fallback. The query is built from the login URL's own, so items the server put there are
    // kept.
    if (_account && _account->isUsernamePrefillSupported()) {
        QString userName = _account->userFromCredentials();
        if (userName.isEmpty())
            userName = Utility::getCurrentUserName();
        if (!userName.isEmpty()) {
            QUrlQuery query(_loginUrl);
            query.addQueryItem(QStringLiteral("user"), userName);
            _loginUrl.setQuery(query);
        }
    }

    _pollToken = pollToken;
    _pollEndpoint = pollEndpoint;

    const int pollInterval = ConfigFile().remotePollInterval();
    qCInfo(lcFlow2auth) << "setting remote poll timer interval to" << pollInterval << "msec";
    // The countdown is kept in whole seconds: an interval of 30000 ms gives 30 ticks, and so does
    // 30500 because of the integer division.
    _secondsInterval = pollInterval / 1000;
    _secondsLeft = _secondsInterval;
    emit statusChanged(StatusPollCountdown, static_cast<int>(_secondsLeft));

    if (!_pollTimer.isActive())
        _pollTimer.start();

    // The flow is still marked busy here, so a slotPollNow() called by a receiver of these signals
    // is ignored instead of polling in the middle of the set-up.
    switch (action) {
    case ActionOpenBrowser:
        if (!Utility::openBrowser(_loginUrl)) {
            // The user can still copy the link; polling goes on.
            emit result(NotSupported, QString(), QString(), QString());
        }
        break;
    case ActionCopyLinkToClipboard:
        QGuiApplication::clipboard()->setText(_loginUrl.toString(QUrl::FullyEncoded));
        emit statusChanged(StatusCopyLinkToClipboard, 0);
        break;
    }

    _isBusy = false;
    _hasToken = true;
}

// Handles one tick: counts down and sends the poll when the count reaches zero. Starting from 30,
// the first tick reports 29 and the thirtieth polls. On that path _isBusy stays set until
// pollReplyReceived clears it, so the ticks in between neither count nor send.
void Flow2Auth::slotPollTimerTimeout()
{
    if (_isBusy || !_hasToken)
        return;

    _isBusy = true;

    _secondsLeft--;
    if (_secondsLeft > 0) {
        emit statusChanged(StatusPollCountdown, static_cast<int>(_secondsLeft));
        _isBusy = false;
        return;
    }
    emit statusChanged(StatusPollNow, 0);

    QNetworkRequest req;
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");

    QUrlQuery arguments(QStringLiteral("token=%1").arg(_pollToken));
    const QByteArray requestBody = arguments.query(QUrl::FullyEncoded).toLatin1();

    auto *job = _account->sendRequest("POST", QUrl(_pollEndpoint), req, requestBody);
    capTimeout(job);
    connect(job, &SimpleNetworkJob::finishedSignal, this, &Flow2Auth::pollReplyReceived);
}

void Flow2Auth::pollReplyReceived(QNetworkReply *reply)
{
    const QJsonObject json = handleResponse(reply);
    QUrl serverUrl;
    QString loginName, appPassword;
    if (!json.isEmpty()) {
        serverUrl = QUrl(json.value(QLatin1String("server")).toString());
        loginName = json.value(QLatin1String("loginName")).toString();
        appPassword = json.value(QLatin1String("appPassword")).toString();
    }

    if (json.isEmpty() || serverUrl.isEmpty() || loginName.isEmpty() || appPassword.isEmpty()) {
        // Not logged in yet (or a failure already reported): wait a full interval.
        _secondsLeft = _secondsInterval;
        _isBusy = false;
        return;
    }

    _pollTimer.stop();

    qCInfo(lcFlow2auth) << "Success getting the appPassword for user: " << loginName
                        << ", server: " << serverUrl.toString();

    // The server names the address to use from now on. It is set before result() goes out, so that
    // receivers already find it in the account.
    if (_account)
        _account->setUrl(serverUrl);

    emit result(LoggedIn, QString(), loginName, appPassword);

    // Cleared only after the signal, whose arguments refer to these strings; a queued receiver
    // holds its own copies.
    appPassword.clear();
    loginName.clear();
    _loginUrl.clear();
    _pollToken.clear();
    _pollEndpoint.clear();

    _isBusy = false;
    _hasToken = false;
}

// The direct call takes the count from 1 to 0 and so sends the request, while the timer keeps its
// own rhythm. Without a token or during a request the call is dropped, not remembered.
void Flow2Auth::slotPollNow()
{
    if (_isBusy || !_hasToken)
        return;
    // Let the next tick poll at once.
    _secondsLeft = 1;
    slotPollTimerTimeout();
}

// Returns the parsed object only when the transfer, the parsing and the https rule all pass. The
// body is read once, here, so callers must work with the returned object. JSON that is not an
// object, such as [1], parses without error but yields an empty object and ends in the message
// about missing fields.
QJsonObject Flow2Auth::handleResponse(QNetworkReply *reply)
{
    const QByteArray jsonData = reply->readAll();
    QJsonParseError jsonParseError;
    const QJsonObject json = QJsonDocument::fromJson(jsonData, &jsonParseError).object();
    const bool transferOk = reply->error() == QNetworkReply::NoError;
    const bool parseOk = jsonParseError.error == QJsonParseError::NoError;

    if (transferOk && parseOk && !json.isEmpty() && _enforceHttps) {
        // A finished login carries "server"; a token reply has none, so its poll endpoint is
        // tested instead. With neither present isHttps stays false and the reply is refused.
        QString returnedUrl = json.value(QLatin1String("server")).toString();
        if (returnedUrl.isEmpty())
            returnedUrl = json.value(QLatin1String("poll")).toObject().value(QLatin1String("endpoint")).toString();
        bool isHttps = false;
        if (!returnedUrl.isEmpty()) {
            qCDebug(lcFlow2auth) << "Server url returned is" << returnedUrl;
            isHttps = QUrl(returnedUrl).scheme() == QLatin1String("https");
        }
        if (!isHttps) {
            qCWarning(lcFlow2auth) << "Returned server url | poll endpoint does not start with https";
            emit result(Error,
                tr("The returned server URL does not start with HTTPS despite the login URL started with HTTPS. "
                   "Login will not be possible because this might be a security issue. Please contact your "
                   "administrator."),
                QString(), QString());
            return {};
        }
    }

    if (transferOk && parseOk && !json.isEmpty())
        return json;

    // The most specific cause wins: the server's own error text, then a transfer failure, then a
    // parse failure. Text from outside is escaped because these messages contain markup.
    QString errorReason;
    const QString errorFromJson = json.value(QLatin1String("error")).toString();
    if (!errorFromJson.isEmpty()) {
        errorReason = tr("Error returned from the server: <em>%1</em>").arg(Utility::escape(errorFromJson));
    } else if (!transferOk) {
        QString errorString = AbstractNetworkJob::hstsErrorStringFromReply(reply);
        if (errorString.isEmpty())
            errorString = reply->errorString();
        errorReason = tr("There was an error accessing the \"token\" endpoint: <br><em>%1</em>")
                          .arg(Utility::escape(errorString));
    } else if (!parseOk) {
        errorReason = tr("Could not parse the JSON returned from the server: <br><em>%1</em>")
                          .arg(jsonParseError.errorString());
    } else {
        errorReason = tr("The reply from the server did not contain all expected fields: <br><em>%1</em>")
                          .arg(jsonParseError.errorString());
    }

    qCWarning(lcFlow2auth) << "Error when requesting:" << reply->url() << "- json returned:" << json
                           << "- error:" << errorReason;

    // 404 means the user has not logged in yet: keep polling quietly.
    if (reply->error() != QNetworkReply::ContentNotFoundError)
        emit result(Error, errorReason, QString(), QString());
    return {};
}

} // namespace Kiv
