/*
 * Carries a network request from sending to its final result. sendRequest() passes the request to
 * the account and adoptReply() connects the answer, whose finished signal enters slotFinished().
 * There the job is retried by the credentials, sent on to a redirect target, or completed through
 * the subclass's finished(). One timer watches for inactivity, and its abort takes the same path.
 * The current reply, the request body and the redirect count are shared by these steps, and a
 * reply that has been replaced is ignored.
 */
#include "network/abstractcredentials.h"
#include "network/abstractnetworkjob.h"
#include "network/curlreply.h"

#include "network/urlforlog.h"

#include <QBuffer>
#include <QHstsPolicy>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QXmlStreamReader>

#include <limits>

namespace Kiv {

Q_LOGGING_CATEGORY(lcNetworkJob, "corvane.sync.networkjob", QtInfoMsg)

namespace {
// Seconds, shared by all jobs; 0 or less selects defaultHttpTimeout. The constructor reads it, so
// a change affects only jobs created afterwards.
int s_httpTimeout = 0;
// An error body names its exception near the start; more is not looked at.
constexpr qint64 maxPeekedErrorBody = 64 * 1024;

// Gives the text of the first element of that name in an XML document whose root is "error".
// Another root, a missing element or malformed XML gives an empty string, so callers can pass in
// whatever body came.
QString extractBodyElement(const QByteArray &body, QLatin1String element)
{
    QXmlStreamReader reader(body);
    reader.readNextStartElement();
    if (reader.name() != QLatin1String("error"))
        return {};
    while (!reader.atEnd() && !reader.hasError()) {
        reader.readNextStartElement();
        if (reader.name() == element)
            return reader.readElementText();
    }
    return {};
}

} // namespace

AbstractNetworkJob::AbstractNetworkJob(const JobAccountPtr &account, const QString &path, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _path(path)
{
    _timer.setSingleShot(true);
    _timeoutMsec = qint64(s_httpTimeout > 0 ? s_httpTimeout : defaultHttpTimeout) * 1000;
    connect(&_timer, &QTimer::timeout, this, &AbstractNetworkJob::onTimedOut);
}

AbstractNetworkJob::~AbstractNetworkJob()
{
    // A job ended before its answer takes its request with it: the reply may not start later and read a
    // body the job owned.
    if (_reply && !_reply->isFinished()) {
        // abort() makes the reply emit finished, which must not reach slotFinished() while the job
        // is being destroyed.
        disconnect(_reply, nullptr, this, nullptr);
        _reply->abort();
    }
    // Must come before setReply(nullptr): the body can only be handed to the reply while _reply
    // still points to it.
    releaseOwnedBody();
    setReply(nullptr);
}

void AbstractNetworkJob::releaseOwnedBody()
{
    // A reply reads its body until it is gone, even after a later deleteLater: the body goes with it.
    if (_ownedBody && _reply)
        _ownedBody->setParent(_reply);
    else
        delete _ownedBody;
    _ownedBody = nullptr;
}

void AbstractNetworkJob::start()
{
    // Also covers a job that has not sent anything yet; onTimedOut() then ends it without a reply.
    _timer.start(static_cast<int>(_timeoutMsec));
    qCInfo(lcNetworkJob) << metaObject()->className() << "created for"
                         << (_account ? urlForLog(_account->url()) : QString()) << "+" << pathForLog(_path);
}

// Ends the job early. During a delivery slotFinished() is still on the stack and uses the members,
// so deletion waits for the event loop. Otherwise the job is gone on return, and the caller must
// not touch it again.
void AbstractNetworkJob::end()
{
    if (_delivering) {
        // What is left of the delivery reaches nobody.
        disconnect(this, nullptr, nullptr, nullptr);
        deleteLater();
        return;
    }
    delete this;
}

void AbstractNetworkJob::setPath(const QString &path)
{
    _path = path;
}

QNetworkReply *AbstractNetworkJob::reply() const
{
    return _reply;
}

void AbstractNetworkJob::setReply(QNetworkReply *reply)
{
    QNetworkReply *old = _reply;
    _reply = reply;
    // Deleted later because the old reply may be the sender of the signal being handled now, as it
    // is when a redirect replaces it. Setting the same reply again keeps it.
    if (old && old != reply)
        old->deleteLater();
}

void AbstractNetworkJob::setIgnoreCredentialFailure(bool ignore)
{
    _ignoreCredentialFailure = ignore;
}

void AbstractNetworkJob::setFollowRedirects(bool follow)
{
    _followRedirects = follow;
}

QByteArray AbstractNetworkJob::requestId() const
{
    return _reply ? _reply->request().rawHeader("X-Request-ID") : QByteArray();
}

qint64 AbstractNetworkJob::timeoutMsec() const
{
    return _timeoutMsec;
}

void AbstractNetworkJob::setTimeout(qint64 msec)
{
    // QTimer takes an int, so 3000000000 ms becomes 2147483647 and a negative value becomes 0. The
    // timer restarts at once, even if the job was not started.
    _timeoutMsec = qBound<qint64>(qint64(0), msec, qint64(std::numeric_limits<int>::max()));
    _timer.start(static_cast<int>(_timeoutMsec));
}

void AbstractNetworkJob::resetTimeout()
{
    _timer.start(static_cast<int>(_timeoutMsec));
}

int AbstractNetworkJob::httpTimeout()
{
    return s_httpTimeout;
}

void AbstractNetworkJob::setHttpTimeout(int seconds)
{
    s_httpTimeout = seconds;
}

// Joins the two paths with exactly one slash when at most one stands on each side: "/cloud/" and
// "status" give "/cloud/status", and so do "/cloud" and "/status". The account must be set.
QUrl AbstractNetworkJob::makeAccountUrl(const QString &relativePath) const
{
    QUrl url = _account->url();
    QString path = url.path();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (!relativePath.startsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + relativePath);
    return url;
}

QUrl AbstractNetworkJob::makeDavUrl(const QString &relativePath) const
{
    // No request leaves the user's WebDAV root: a dot segment makes the request fail instead.
    for (const QStringView segment : QStringView(relativePath).split(QLatin1Char('/'))) {
        // Whole segments are compared, so "a/../b" is refused while "a..b" passes.
        if (segment == QLatin1String(".") || segment == QLatin1String("..")) {
            qCWarning(lcNetworkJob) << "Refused a request path with a dot segment:" << relativePath;
            return QUrl();
        }
    }
    QUrl url = _account->davUrl();
    QString path = url.path();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (!relativePath.startsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    // setPath() takes decoded text, so a "%" in a file name stands for itself and is encoded by
    // QUrl.
    url.setPath(path + relativePath);
    return url;
}

QNetworkReply *AbstractNetworkJob::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request,
    QIODevice *requestBody)
{
    // Remembered because a redirect may have to send the same body again; the device must stay
    // alive until then.
    _requestBody = requestBody;
    _networkAccessManager = _account->sharedNetworkAccessManager();
    QNetworkReply *reply = _account->sendRawRequest(verb, url, request, requestBody);
    adoptReply(reply);
    return reply;
}

QNetworkReply *AbstractNetworkJob::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request,
    const QByteArray &requestBody)
{
    auto *buffer = new QBuffer;
    buffer->setData(requestBody);
    buffer->open(QIODevice::ReadOnly);
    // Runs before _ownedBody is overwritten and while _reply is still the previous reply, so an
    // earlier body stays with the request that may still read it.
    releaseOwnedBody();
    _ownedBody = buffer;
    return sendRequest(verb, url, request, buffer);
}

// Makes the reply the current one and starts its inactivity time. With a null reply nothing is
// connected, and a running timer is what ends the job.
void AbstractNetworkJob::adoptReply(QNetworkReply *reply)
{
    setReply(reply);
    if (!reply)
        return;
    // The reply is captured so that slotFinished() can tell a late signal of a replaced reply from
    // the current one.
    connect(reply, &QNetworkReply::finished, this, [this, reply] { slotFinished(reply); });
    // Progress in either direction restarts the timer, so a long transfer runs on as long as data
    // keeps moving.
    connect(reply, &QNetworkReply::downloadProgress, this, [this] {
        resetTimeout();
        emit networkActivity();
    });
    connect(reply, &QNetworkReply::uploadProgress, this, [this] {
        resetTimeout();
        emit networkActivity();
    });
    resetTimeout();
    // Comes last, so that the subclass finds reply() already set.
    newReplyHook(reply);
}

void AbstractNetworkJob::slotFinished(QNetworkReply *finishedReply)
{
    // Lets each reply be handled only while it is current, and nothing after finished() has been
    // called.
    if (_finished || finishedReply != _reply)
        return;
    // A receiver may delete the job while it delivers.
    const QPointer<AbstractNetworkJob> self(this);
    _delivering = true;
    const auto delivered = qScopeGuard([this, &self] {
        if (self)
            _delivering = false;
    });
    _timer.stop();
    _responseTimestamp = _reply->rawHeader("Date");

    if (_reply->error() != QNetworkReply::NoError) {
        // True means that the credentials have taken over the job: finished() is not called for
        // this reply, and _finished stays false so that a new one is accepted.
        if (_account->credentials() && _account->credentials()->retryIfNeeded(this))
            return;
        if (!_ignoreCredentialFailure || _reply->error() != QNetworkReply::AuthenticationRequiredError) {
            qCWarning(lcNetworkJob) << _reply->error() << (_timedout ? QStringLiteral("(timed out)") : QString())
                                    << urlForLog(_reply->request().url());
        }
        // Without a status no HTTP answer arrived, so this is a failure of the connection and not
        // of the request.
        if (!_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            emit networkError(_reply);
    }

    // Follow redirects ourselves, so every hop goes through the access manager's origin check.
    const int httpStatus = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QUrl requestedUrl = _reply->request().url();
    QUrl redirectUrl = _reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    const bool isRedirect = httpStatus == 301 || httpStatus == 302 || httpStatus == 303 || httpStatus == 307
        || httpStatus == 308;
    // A redirect refused below is not an error here: control falls through, and finished() sees
    // the 3xx reply itself.
    if (_followRedirects && isRedirect && !redirectUrl.isEmpty()) {
        // A relative target is resolved against the URL just requested: "c" after "/a/b" leads to
        // "/a/c".
        if (redirectUrl.isRelative())
            redirectUrl = requestedUrl.resolved(redirectUrl);
        // Verbs without an operation of their own, such as PROPFIND, are kept in this attribute;
        // for the standard ones it may be empty and the operation tells the verb.
        QByteArray verb = _reply->request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
        if (verb.isEmpty()) {
            switch (_reply->operation()) {
            case QNetworkAccessManager::GetOperation:
                verb = "GET";
                break;
            case QNetworkAccessManager::HeadOperation:
                verb = "HEAD";
                break;
            case QNetworkAccessManager::PutOperation:
                verb = "PUT";
                break;
            case QNetworkAccessManager::PostOperation:
                verb = "POST";
                break;
            case QNetworkAccessManager::DeleteOperation:
                verb = "DELETE";
                break;
            default:
                break;
            }
        }
        // Counts hops already followed: with a limit of 2, the third redirect is refused.
        if (_redirectCount >= maxRedirects()) {
            qCWarning(lcNetworkJob) << "Too many redirects, not following" << urlForLog(redirectUrl);
        } else if (requestedUrl.scheme() == QLatin1String("https") && redirectUrl.scheme() == QLatin1String("http")) {
            qCWarning(lcNetworkJob) << "HTTPS to HTTP downgrade refused:" << urlForLog(redirectUrl);
        } else if (requestedUrl == redirectUrl) {
            // Catches only a target equal to the request; a loop over several URLs is ended by the
            // hop limit.
            qCWarning(lcNetworkJob) << "Redirect loop detected";
        } else if (_requestBody && _requestBody->isSequential()) {
            // A sequential device cannot be rewound, so its body cannot be sent a second time.
            qCWarning(lcNetworkJob) << "Cannot redirect a request with a sequential body";
        } else if (verb.isEmpty()) {
            qCWarning(lcNetworkJob) << "Cannot redirect a request of unknown verb";
        } else {
            emit redirected(_reply, redirectUrl, _redirectCount);
            // Checked again because a receiver of redirected() may have turned following off; the
            // reply is then completed as it is.
            if (_followRedirects) {
                ++_redirectCount;
                QIODevice *body = _requestBody;
                // A 303 asks for the result to be fetched elsewhere, so a POST becomes a GET
                // without a body. The other codes repeat the verb and the body: a PUT answered
                // with 307 stays a PUT.
                if (httpStatus == 303 && verb != "HEAD") {
                    verb = "GET";
                    body = nullptr;
                }
                if (body) {
                    if (!body->isOpen())
                        body->open(QIODevice::ReadOnly);
                    // The previous hop has read from the body, so the next one must start at its
                    // beginning.
                    body->seek(0);
                }
                qCInfo(lcNetworkJob) << "Redirecting" << verb << urlForLog(requestedUrl) << "to"
                                     << urlForLog(redirectUrl);
                QNetworkRequest request = _reply->request();
                // The next hop gets its own credentials (or none) from the access manager.
                request.setRawHeader("Authorization", QByteArray());
                // The request is a copy of the last hop's, other headers included. An empty null
                // value removes a header, so neither the cookies nor the request id of that hop
                // are sent on.
                request.setRawHeader("Cookie", QByteArray());
                request.setRawHeader("X-Request-ID", QByteArray());
                // An old custom verb must not stay on the request, since the verb may have become
                // GET above.
                request.setAttribute(QNetworkRequest::CustomVerbAttribute, QVariant());
                // Replaces _reply. A body owned by the job is still owned by it, because this
                // overload leaves _ownedBody alone.
                sendRequest(verb, redirectUrl, request, body);
                return;
            }
        }
    }

    AbstractCredentials *creds = _account->credentials();
    // Asked after successful replies too, since the credentials judge the whole reply and not only
    // its error.
    if (creds && !_ignoreCredentialFailure && !creds->stillValid(_reply))
        _account->handleInvalidCredentials();
    // Peeked, so that the job still reads the whole body.
    if (httpStatus == 403
        && errorStringParsingBodyException(_reply->peek(maxPeekedErrorBody))
            == QLatin1String("FWA\\TermsOfService\\TermsNotSignedException")) {
        _account->handleTermsOfServiceNotSigned();
    }

    // Set before finished(), so that another finished signal raised from inside it is ignored. A
    // subclass returning false keeps the job alive and must see to its deletion.
    _finished = true;
    if (finished())
        deleteLater();
}

void AbstractNetworkJob::onTimedOut()
{
    // A transfer waiting for its turn in its lane has sent nothing yet; one that got its turn since gets
    // its whole time from then.
    if (const auto *curl = qobject_cast<const CurlReply *>(_reply.data())) {
        const qint64 interval = timeoutMsec();
        const qint64 running = curl->msecsSinceTransferStart();
        // With an interval of 300000 ms and 100000 ms running, the timer is set for the remaining
        // 200000. A negative value means that the transfer has not started, and it gets the full
        // interval.
        if (running < interval) {
            _timer.start(static_cast<int>(running < 0 ? interval : interval - running));
            return;
        }
    }
    if (_reply) {
        // Set before abort(), whose finished signal leads to slotFinished(); errorString() then
        // names the timeout instead of the cancellation.
        _timedout = true;
        qCWarning(lcNetworkJob) << "Network job timed out" << urlForLog(_reply->request().url());
        emit timeout(_reply->request().url());
        _reply->abort();
    } else {
        qCWarning(lcNetworkJob) << "Network job timed out before sending a request";
        _timedout = true;
        emit timeout(QUrl());
        // No reply means no finished signal, so finished() is not called: receivers learn of the
        // end only through timeout().
        deleteLater();
    }
}

// Chooses between the HTTP status and the transport error. A 404 explains itself even if the
// connection then closed, whereas a 200 followed by a break is described by the break.
QString AbstractNetworkJob::networkReplyErrorString(const QNetworkReply &reply)
{
    const QString base = reply.errorString();
    const int httpStatus = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString httpReason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    // A success status that came before the fault says nothing about it.
    const bool statusExplains = httpStatus != 0 && (httpStatus < 200 || httpStatus >= 300);
    // Qt reports a reset met while sending as an unknown error without any detail.
    const bool resetWhileSending = reply.error() == QNetworkReply::UnknownNetworkError
        && (base.isEmpty() || base == QLatin1String("Unknown error"));
    if ((reply.error() == QNetworkReply::RemoteHostClosedError || resetWhileSending) && !statusExplains)
        return tr("Connection closed by the server");
    if (reply.error() == QNetworkReply::UnknownNetworkError && !statusExplains)
        return tr("The connection to the server broke off (%1)").arg(base);
    // A reply without a transport error may still get the status text here: a 204 that GETFileJob
    // does not accept becomes "Server replied "204 No Content" ...". Without a reason phrase Qt's
    // own text is used.
    if (httpStatus == 0 || httpReason.isEmpty() || (reply.error() != QNetworkReply::NoError && !statusExplains))
        return base;
    QByteArray verb = reply.request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    if (verb.isEmpty()) {
        switch (reply.operation()) {
        case QNetworkAccessManager::GetOperation:
            verb = "GET";
            break;
        case QNetworkAccessManager::HeadOperation:
            verb = "HEAD";
            break;
        case QNetworkAccessManager::PutOperation:
            verb = "PUT";
            break;
        case QNetworkAccessManager::PostOperation:
            verb = "POST";
            break;
        case QNetworkAccessManager::DeleteOperation:
            verb = "DELETE";
            break;
        default:
            break;
        }
    }
    return tr("Server replied \"%1 %2\" to \"%3 %4\"")
        .arg(QString::number(httpStatus), httpReason, QString::fromLatin1(verb), urlForLog(reply.request().url()));
}

// Ordered by how much each source explains: the timeout hides the abort it caused, and a text sent
// by the server in the header beats a generated one. The result can be non-empty for a successful
// reply, so callers check the reply's error first.
QString AbstractNetworkJob::errorString() const
{
    if (_timedout)
        return tr("Connection timed out");
    if (!_reply)
        return tr("Unknown error: network reply was deleted");
    if (_reply->hasRawHeader("OC-ErrorString"))
        return QString::fromUtf8(_reply->rawHeader("OC-ErrorString"));
    return networkReplyErrorString(*_reply);
}

// Adds the "message" element of an XML error body in brackets, unless the header already supplied
// the text. This consumes the body, so a caller who needs it must pass a pointer. Without a base
// text or a reply nothing is read and *body stays unchanged.
QString AbstractNetworkJob::errorStringParsingBody(QByteArray *body)
{
    const QString base = errorString();
    if (base.isEmpty() || !_reply)
        return {};
    const QByteArray replyBody = _reply->readAll();
    if (body)
        *body = replyBody;
    const QString extra = extractBodyElement(replyBody, QLatin1String("message"));
    if (!extra.isEmpty() && !_reply->hasRawHeader("OC-ErrorString"))
        return QStringLiteral("%1 (%2)").arg(base, extra);
    return base;
}

QString AbstractNetworkJob::errorStringParsingBodyException(const QByteArray &body) const
{
    return extractBodyElement(body, QLatin1String("exception"));
}

// Explains a failed TLS handshake by a strict transport policy known to the manager. Any other
// error, a reply without a manager, or disabled HSTS gives an empty string.
QString AbstractNetworkJob::hstsErrorStringFromReply(QNetworkReply *reply)
{
    if (!reply || reply->error() != QNetworkReply::SslHandshakeFailedError || !reply->manager())
        return {};
    QNetworkAccessManager *manager = reply->manager();
    if (!manager->isStrictTransportSecurityEnabled())
        return {};
    const QString host = reply->url().host();
    const auto policies = manager->strictTransportSecurityHosts();
    for (const QHstsPolicy &policy : policies) {
        // Expired policies do not count. The dot put before the policy's host keeps the match on
        // label borders: a policy for "b" including sub-domains covers "a.b" but not "ab".
        if (!policy.isExpired()
            && (policy.host().compare(host, Qt::CaseInsensitive) == 0
                || (policy.includesSubDomains()
                    && host.endsWith(QLatin1Char('.') + policy.host(), Qt::CaseInsensitive)))) {
            return tr("The server enforces strict transport security and does not accept untrusted certificates.");
        }
    }
    return {};
}

} // namespace Kiv
