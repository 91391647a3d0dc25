/*
 * Runs one connection check for an account as a chain of asynchronous requests and ends it with a
 * single connectionResult. A full run goes from the proxy choice through the redirect probe,
 * status lookup, authenticated PROPFIND, capabilities and terms of service to the user info and
 * end-to-end setup, each step being started from the handler of the one before. A step that
 * settles the matter calls reportResult, which sets _reported; handlers that arrive later see the
 * flag and return. Texts for the user gather in _errors along the way. The object schedules its
 * own deletion after the verdict, so each check needs a new one.
 */
#include "accounts/connectionvalidator.h"

#include "account/account.h"
#include "accounts/userinfo.h"
#include "config/theme.h"
#include "encryption/clientsideencryption.h"
#include "network/abstractcredentials.h"
#include "network/checkredirectcostfreeurljob.h"
#include "network/checkserverjob.h"
#include "network/clientproxy.h"
#include "network/jsonapijob.h"
#include "network/propfindjob.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>

// The QtInfoMsg threshold keeps the qCDebug lines below silent unless a logging rule enables them.
Q_LOGGING_CATEGORY(lcConnectionValidator, "corvane.sync.connectionvalidator", QtInfoMsg)

namespace Kiv {

namespace {
// Shared by all validators. Jobs copy the value when they are created, so a change reaches only
// the requests started afterwards.
int s_requestTimeout = ConnectionValidator::defaultRequestTimeout;
// Zero means "derive it": a request time-out of 20000 ms then gives an overall limit of 100000 ms.
int s_overallTimeout = 0;
} // namespace

// The terms checker is built from the member _account because the parameter has already been moved
// from. This relies on _account being declared before _termsOfServiceChecker in the class.
ConnectionValidator::ConnectionValidator(AccountPtr account, UserInfoFactory makeUserInfo,
    const QStringList &previousErrors, QObject *parent)
    : QObject(parent)
    , _previousErrors(previousErrors)
    , _account(std::move(account))
    , _makeUserInfo(std::move(makeUserInfo))
    , _termsOfServiceChecker(_account)
{
    connect(&_termsOfServiceChecker, &TermsOfServiceChecker::done, this, &ConnectionValidator::termsOfServiceCheckDone);
}

ConnectionValidator::~ConnectionValidator() = default;

int ConnectionValidator::requestTimeout()
{
    return s_requestTimeout;
}

void ConnectionValidator::setRequestTimeout(int msec)
{
    s_requestTimeout = msec;
}

int ConnectionValidator::overallTimeout()
{
    // Long enough for every step of a full run to use its own request time-out.
    return s_overallTimeout > 0 ? s_overallTimeout : 5 * s_requestTimeout;
}

// Zero or a negative value returns to the limit derived from the request time-out.
void ConnectionValidator::setOverallTimeout(int msec)
{
    s_overallTimeout = msec;
}

// Bounds the run as a whole, so that it still gets a verdict when a step never answers. A second
// call neither restarts nor extends the running timer.
void ConnectionValidator::startOverallDeadline()
{
    if (_deadline)
        return;
    _deadline = new QTimer(this);
    _deadline->setSingleShot(true);
    connect(_deadline, &QTimer::timeout, this, [this] {
        qCWarning(lcConnectionValidator) << "The connection check did not finish in" << overallTimeout() << "ms";
        _errors.append(tr("Timeout"));
        reportResult(Timeout);
    });
    _deadline->start(overallTimeout());
}

void ConnectionValidator::checkServerAndAuth()
{
    if (!_account) {
        //: The placeholder will be the application name. Please keep it
        _errors.append(tr("No %1 account configured").arg(QStringLiteral("VANDRA")));
        // Emitted before this call returns, so connectionResult must be connected before
        // checkServerAndAuth is called. No deadline has been started at this point.
        reportResult(NotConfigured);
        return;
    }
    qCDebug(lcConnectionValidator) << "Checking server and authentication";
    // Makes slotAuthSuccess go on to the capabilities; without it a run ends as Connected right
    // after the PROPFIND.
    _isCheckingServerAndAuth = true;
    startOverallDeadline();

    // The account's own choice holds: none or a proxy of its own. Only an account that leaves it to the
    // program goes through the program's proxy, which is the system's unless the settings name one.
    if (_account->proxyType() == QNetworkProxy::DefaultProxy && ClientProxy::isUsingSystemDefault()) {
        qCDebug(lcConnectionValidator) << "Trying to look up system proxy";
        // The answer comes in systemProxyLookupDone, which starts the redirect probe itself;
        // starting it here too would run the chain twice.
        ClientProxy::lookupSystemProxyAsync(_account->url(), this, &ConnectionValidator::systemProxyLookupDone);
    } else {
        // The account's own proxy is on its manager since it was set; one left to the program is the program's.
        if (_account->proxyType() == QNetworkProxy::DefaultProxy)
            _account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        qCDebug(lcConnectionValidator) << "Using the proxy"
                                       << ClientProxy::printQNetworkProxy(_account->networkAccessManager()->proxy());
        // Queued, so the first request starts from the event loop, after the caller has finished
        // its own setup.
        QMetaObject::invokeMethod(this, &ConnectionValidator::slotCheckRedirectCostFreeUrl, Qt::QueuedConnection);
    }
}

void ConnectionValidator::systemProxyLookupDone(const QNetworkProxy &proxy)
{
    // Gives no verdict here; the overall deadline, started before the lookup, still ends the run.
    if (!_account) {
        qCWarning(lcConnectionValidator) << "Bailing out, Account had been deleted";
        return;
    }
    if (proxy.type() == QNetworkProxy::NoProxy)
        qCInfo(lcConnectionValidator) << "No system proxy set by OS";
    else
        qCInfo(lcConnectionValidator) << "Setting QNAM proxy to be system proxy"
                                      << ClientProxy::printQNetworkProxy(proxy);
    // Must precede the probe, so that it and the later requests go through this proxy. A NoProxy
    // answer is set as well and replaces whatever the manager used before.
    _account->networkAccessManager()->setProxy(proxy);
    slotCheckRedirectCostFreeUrl();
}

void ConnectionValidator::slotCheckRedirectCostFreeUrl()
{
    // The deadline may have fired while the proxy lookup or the queued call was pending.
    if (_reported)
        return;
    auto *job = new CheckRedirectCostFreeUrlJob(_account, this);
    job->setTimeout(s_requestTimeout);
    job->setIgnoreCredentialFailure(true);
    connect(job, &AbstractNetworkJob::timeout, this, &ConnectionValidator::slotJobTimeout);
    connect(job, &CheckRedirectCostFreeUrlJob::jobFinished, this,
        &ConnectionValidator::slotCheckRedirectCostFreeUrlFinished);
    job->start();
}

void ConnectionValidator::slotCheckRedirectCostFreeUrlFinished(int statusCode)
{
    if (_reported)
        return;
    // A 302, for example, ends the run as StatusRedirect, while 204 or 404 goes on to the status
    // lookup.
    if (statusCode >= 301 && statusCode <= 307) {
        reportResult(StatusRedirect);
        return;
    }
    slotCheckServerAndAuth();
}

void ConnectionValidator::slotCheckServerAndAuth()
{
    auto *job = new CheckServerJob(_account, this);
    job->setTimeout(s_requestTimeout);
    job->setIgnoreCredentialFailure(true);
    // The job is captured because the handlers need more than the signal carries: its reply for
    // the connection details and its error text.
    connect(job, &CheckServerJob::instanceFound, this,
        [this, job](const QUrl &url, const QJsonObject &info) { slotStatusFound(job, url, info); });
    connect(job, &CheckServerJob::instanceNotFound, this,
        [this, job](QNetworkReply *reply) { slotNoStatusFound(job, reply); });
    connect(job, &AbstractNetworkJob::timeout, this, &ConnectionValidator::slotJobTimeout);
    job->start();
}

void ConnectionValidator::slotStatusFound(AbstractNetworkJob *job, const QUrl &url, const QJsonObject &info)
{
    if (_reported)
        return;
    const QString version = CheckServerJob::version(info);
    qCInfo(lcConnectionValidator) << "Server found at" << url << "version" << CheckServerJob::versionString(info)
                                  << version;

    // The new address is stored before the next step, so the PROPFIND and the capabilities request
    // already use it, and saving it keeps it for later runs.
    if (_account->url() != url) {
        qCInfo(lcConnectionValidator) << "status.php was redirected to" << url;
        _account->setUrl(url);
        emit _account->wantsAccountSaved(_account);
    }

    // On false the mismatch has already been reported, so returning is enough. An empty version
    // skips the check here; the capabilities may still supply one.
    if (!version.isEmpty() && !setAndCheckServerVersion(job, version))
        return;

    // Converted through QVariant so that the string "true" counts like a JSON true;
    // QJsonValue::toBool() would give false for a string. A missing key means no maintenance.
    if (info.value(QLatin1String("maintenance")).toVariant().toBool()) {
        reportResult(MaintenanceMode);
        return;
    }
    // Lets the status job finish its signal handling before the next request begins.
    QTimer::singleShot(0, this, &ConnectionValidator::checkAuthentication);
}

// Apart from an SSL handshake failure the verdict is StatusNotFound; whether the credentials still
// hold changes only the text shown to the user.
void ConnectionValidator::slotNoStatusFound(AbstractNetworkJob *job, QNetworkReply *reply)
{
    if (_reported)
        return;
    const QString jobError = job ? job->errorString() : QString();
    qCWarning(lcConnectionValidator) << reply->error() << reply->errorString() << jobError << reply->peek(1024);

    Status status = StatusNotFound;
    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        const QString hsts = AbstractNetworkJob::hstsErrorStringFromReply(reply);
        if (!hsts.isEmpty())
            _errors.append(hsts);
        status = SslError;
    } else if (!_account->credentials() || _account->credentials()->stillValid(reply)) {
        _errors.append(jobError);
    } else {
        _errors.append(tr("Authentication error: Either username or password are wrong."));
    }
    reportResult(status);
}

// Serves the redirect probe and the status lookup. The later requests are not connected here and
// are bounded by the overall deadline.
void ConnectionValidator::slotJobTimeout(const QUrl &url)
{
    Q_UNUSED(url)
    if (_reported)
        return;
    _errors.append(tr("Timeout"));
    reportResult(Timeout);
}

void ConnectionValidator::checkAuthentication()
{
    if (_reported || !_account)
        return;
    AbstractCredentials *creds = _account->credentials();
    // Credentials are not fetched here; the receiver of the verdict has to obtain them and start a
    // new check.
    if (!creds || !creds->ready()) {
        reportResult(CredentialsNotReady);
        return;
    }
    qCDebug(lcConnectionValidator) << "# Check whether authenticated propfind works.";
    auto *job = new PropfindJob(_account, QStringLiteral("/"), this);
    job->setTimeout(s_requestTimeout);
    job->setProperties({QByteArrayLiteral("getlastmodified")});
    // A refused login is this run's verdict (CredentialsWrong, which asks the user); left to the
    // job, it would sign the account out before the verdict arrives.
    job->setIgnoreCredentialFailure(true);
    connect(job, &PropfindJob::result, this, &ConnectionValidator::slotAuthSuccess);
    connect(job, &PropfindJob::finishedWithError, this,
        [this, job](QNetworkReply *reply) { slotAuthFailed(job, reply); });
    job->start();
}

void ConnectionValidator::slotAuthFailed(AbstractNetworkJob *job, QNetworkReply *reply)
{
    if (_reported)
        return;
    // Also the verdict for errors that no branch below singles out: an HTTP 500 with credentials
    // that still hold ends as Timeout, with the server's message in _errors.
    Status status = Timeout;

    if (!reply) {
        reportResult(status);
        return;
    }
    AbstractCredentials *creds = _account->credentials();
    // Tested before the credentials, so that a failed handshake is not taken for a refused login.
    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        if (job)
            _errors.append(job->errorStringParsingBody());
        status = SslError;
    } else if (reply->error() == QNetworkReply::AuthenticationRequiredError || (creds && !creds->stillValid(reply))) {
        qCWarning(lcConnectionValidator) << "******** Password is wrong!" << reply->error()
                                         << (job ? job->errorString() : QString());
        _errors.append(tr("The provided credentials are not correct"));
        status = CredentialsWrong;
    } else if (reply->error() != QNetworkReply::NoError) {
        // Filled by errorStringParsingBody and used again below to find the exception name, so
        // that call has to come first.
        QByteArray body;
        if (job)
            _errors.append(job->errorStringParsingBody(&body));
        const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (httpStatus == 503) {
            // An unavailable server is reported by its status alone, without the error text just
            // added.
            _errors.clear();
            status = ServiceUnavailable;
        } else if (httpStatus == 403 && job
            && job->errorStringParsingBodyException(body)
                == QLatin1String("FWA\\TermsOfService\\TermsNotSignedException")) {
            qCInfo(lcConnectionValidator) << "The terms of service need to be signed";
            status = NeedToSignTermsOfService;
        }
    }
    reportResult(status);
}

void ConnectionValidator::slotAuthSuccess()
{
    if (_reported)
        return;
    // The login worked, so texts collected earlier no longer describe this run.
    _errors.clear();
    if (!_isCheckingServerAndAuth) {
        reportResult(Connected);
        return;
    }
    auto *job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/capabilities"), this);
    job->setTimeout(s_requestTimeout);
    connect(job, &JsonApiJob::jsonReceived, this,
        [this, job](const QJsonDocument &json) { slotCapabilitiesRecieved(job, json); });
    job->start();
}

void ConnectionValidator::slotCapabilitiesRecieved(AbstractNetworkJob *job, const QJsonDocument &json)
{
    if (_reported)
        return;
    // A missing key yields an empty object at each level, so an unexpected reply ends in empty
    // capabilities and an empty version, which skips the version check below.
    const QJsonObject caps = json.object()
                                 .value(QLatin1String("ocs"))
                                 .toObject()
                                 .value(QLatin1String("data"))
                                 .toObject()
                                 .value(QLatin1String("capabilities"))
                                 .toObject();
    qCInfo(lcConnectionValidator) << "Server capabilities" << caps;
    _account->setCapabilities(caps.toVariantMap());

    const QString serverVersion = caps.value(QLatin1String("core"))
                                      .toObject()
                                      .value(QLatin1String("status"))
                                      .toObject()
                                      .value(QLatin1String("version"))
                                      .toString();
    if (!serverVersion.isEmpty() && !setAndCheckServerVersion(job, serverVersion))
        return;

    const QJsonObject directEditing
        = caps.value(QLatin1String("files")).toObject().value(QLatin1String("directEditing")).toObject();
    // The run does not wait for the editors; its verdict does not depend on them.
    _account->fetchDirectEditors(QUrl(directEditing.value(QLatin1String("url")).toString()),
        directEditing.value(QLatin1String("etag")).toString());

    // Set before the call, so that a done signal emitted during it is already accepted.
    _waitingForTerms = true;
    _termsOfServiceChecker.checkServerTermsOfService();

    // A public share link skips the user info. Its end-to-end step runs alongside the terms check,
    // and whichever reports first decides the verdict.
    if (_account->isPublicShareLink())
        slotUserFetched(nullptr);
}

void ConnectionValidator::termsOfServiceCheckDone()
{
    // _waitingForTerms lets one done signal through per request; a repeated one would otherwise
    // create a second UserInfo.
    if (_reported || !_waitingForTerms)
        return;
    _waitingForTerms = false;
    if (_termsOfServiceChecker.needToSign()) {
        reportResult(NeedToSignTermsOfService);
        return;
    }
    if (_account->isPublicShareLink())
        return; // the end-to-end step already runs
    UserInfo *userInfo = _makeUserInfo(this);
    connect(userInfo, &UserInfo::fetchedLastInfo, this, &ConnectionValidator::slotUserFetched);
    userInfo->setActive(true);
}

// Called with the fetched user info, or with null for a public share link. Without an end-to-end
// object the run is complete here.
void ConnectionValidator::slotUserFetched(UserInfo *userInfo)
{
    if (_reported)
        return;
    if (userInfo) {
        // One answer is enough. Deletion is deferred because this slot runs inside the object's
        // own signal.
        userInfo->setActive(false);
        userInfo->deleteLater();
    }
    ClientSideEncryption *e2e = _account->e2e();
    if (!e2e) {
        reportResult(Connected);
        return;
    }
    // Connected before initialize(), so a finish signalled during that call is not missed. The
    // object belongs to the account and can serve later runs, hence the single-shot connection.
    // The end of the initialization counts as Connected; its outcome is not examined.
    connect(
        e2e, &ClientSideEncryption::initializationFinished, this, [this] { reportResult(Connected); },
        Qt::SingleShotConnection);
    e2e->initialize(nullptr);
}

// Returns false only after reporting ServerVersionMismatch, so callers must stop without reporting
// again. The version is stored on the account even when it is too old.
bool ConnectionValidator::setAndCheckServerVersion(AbstractNetworkJob *job, const QString &version)
{
    qCInfo(lcConnectionValidator) << _account->url() << "has server version" << version;
    _account->setServerVersion(version);

    const int packed = _account->serverVersionInt();
    // Zero stands for a version that could not be determined and passes; 6.9.0 is refused, 7.0.0
    // accepted.
    if (packed != 0 && packed < Account::makeServerVersion(7, 0, 0)) {
        _errors.append(tr("The configured server for this client is too old"));
        _errors.append(tr("Please update to the latest server and restart the client."));
        reportResult(ServerVersionMismatch);
        return false;
    }

    if (job) {
        if (QNetworkReply *reply = job->reply()) {
            _account->setHttp2Supported(reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool());
            _account->setSslSessionInfo(reply);
        }
    }
    return true;
}

void ConnectionValidator::reportResult(Status status)
{
    if (_reported)
        return;
    // Set before the signal, so that a receiver that causes another report finds the run already
    // closed.
    _reported = true;
    if (_deadline)
        _deadline->stop();
    // Members are still read after this signal, so a receiver must not delete the validator
    // directly from its slot.
    emit connectionResult(status, _errors);

    // Only the log is suppressed when the same errors repeat from the previous check; the receiver
    // has already been given them.
    if (!_errors.isEmpty() && _errors != _previousErrors)
        qCWarning(lcConnectionValidator) << "Connection issues:" << _errors;
    // Deferred because this often runs inside a signal of a job or timer that is a child of this
    // object.
    deleteLater();
}

} // namespace Kiv
