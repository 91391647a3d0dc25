/*
 * Finds the sign-in method with at most two probes, each started only from the event before it.
 * start() sends the PROPFIND, davRootAnswered() either ends the job or sends the GET, and
 * loginFlowAnswered() decides from that second status. Status 0 means no answer at both steps.
 * Outcomes go through finish(), which emits the result and schedules deletion.
 */
#include "network/determineauthtypejob.h"

#include "network/simplenetworkjob.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcDetermineAuthTypeJob, "corvane.sync.networkjob.determineauthtype", QtInfoMsg)

// The HTTP status of a probe. A challenge that the credentials refused to answer stops the
// reply before Qt records the status; it was a 401 all the same.
int httpStatus(const AbstractNetworkJob *job, QNetworkReply *reply)
{
    if (!reply)
        return 0;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 0)
        return status;
    // A time-out must stay 0: if its reply ended as cancelled, it would otherwise count as 401 and
    // detection would go on.
    if (!job->timedOut()
        && (reply->error() == QNetworkReply::AuthenticationRequiredError
            || reply->error() == QNetworkReply::OperationCanceledError))
        return 401;
    return 0;
}

SimpleNetworkJob *probe(const JobAccountPtr &account, const QByteArray &verb, const QUrl &url, qint64 timeoutMsec,
    QObject *parent)
{
    auto *job = new SimpleNetworkJob(account, parent);
    // The default of -1 keeps the job's own time-out, while 0 is passed on.
    if (timeoutMsec >= 0)
        job->setTimeout(timeoutMsec);
    job->setIgnoreCredentialFailure(true);
    // If redirects were followed, the target's status would replace the 3xx that selects
    // WebViewFlow.
    job->setFollowRedirects(false);
    QNetworkRequest request;
    if (verb == "PROPFIND")
        request.setRawHeader("Depth", "0");
    job->prepareRequest(verb, url, request);
    return job;
}
} // namespace

DetermineAuthTypeJob::DetermineAuthTypeJob(const JobAccountPtr &account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
}

void DetermineAuthTypeJob::setTimeout(qint64 msec)
{
    _timeoutMsec = msec;
}

void DetermineAuthTypeJob::start()
{
    if (!_account) {
        // Reported from the event loop, like every other outcome.
        QTimer::singleShot(0, this, [this] { finish(NoAuthType); });
        return;
    }
    auto *job = probe(_account, "PROPFIND", _account->davUrl(), _timeoutMsec, this);
    connect(job, &SimpleNetworkJob::finishedSignal, this,
        [this, job](QNetworkReply *reply) { davRootAnswered(httpStatus(job, reply)); });
    job->start();
}

void DetermineAuthTypeJob::davRootAnswered(int status)
{
    qCInfo(lcDetermineAuthTypeJob) << "WebDAV root answered with HTTP status" << status;
    if (status == 0) {
        finish(NoAuthType);
        return;
    }
    // Other statuses, errors included, go on to the second probe: 207 and 401 both lead to the
    // GET.
    if (status >= 300 && status < 400) {
        finish(WebViewFlow);
        return;
    }
    QUrl url = _account->url();
    QString p = url.path();
    // Account paths /cloud and /cloud/ both become /cloud/index.php/login/v2.
    if (!p.endsWith(QLatin1Char('/')))
        p.append(QLatin1Char('/'));
    url.setPath(p + QStringLiteral("index.php/login/v2"));
    auto *job = probe(_account, "GET", url, _timeoutMsec, this);
    connect(job, &SimpleNetworkJob::finishedSignal, this,
        [this, job](QNetworkReply *reply) { loginFlowAnswered(httpStatus(job, reply)); });
    job->start();
}

void DetermineAuthTypeJob::loginFlowAnswered(int status)
{
    qCInfo(lcDetermineAuthTypeJob) << "Login flow answered with HTTP status" << status;
    // Only 404 rules the login flow out, so a 302 or 500 also gives LoginFlowV2.
    if (status == 0)
        finish(NoAuthType);
    else if (status == 404)
        finish(Basic);
    else
        finish(LoginFlowV2);
}

void DetermineAuthTypeJob::finish(AuthType type)
{
    // deleteLater() leaves the object alive until the event loop runs, so the flag stops a further
    // call from emitting authType again.
    if (_finished)
        return;
    _finished = true;
    qCInfo(lcDetermineAuthTypeJob) << "Authentication type:" << type;
    emit authType(type);
    deleteLater();
}

} // namespace Kiv
