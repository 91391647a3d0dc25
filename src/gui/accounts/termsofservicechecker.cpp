#include "accounts/termsofservicechecker.h"

#include "account/account.h"
#include "network/jsonapijob.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>

Q_DECLARE_LOGGING_CATEGORY(lcConnectionValidator)

namespace Kiv {

namespace {
int s_requestTimeout = 57000;
}

TermsOfServiceChecker::TermsOfServiceChecker(QObject *parent)
    : QObject(parent)
{
}

TermsOfServiceChecker::TermsOfServiceChecker(const AccountPtr &account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
}

TermsOfServiceChecker::~TermsOfServiceChecker() = default;

int TermsOfServiceChecker::requestTimeout()
{
    return s_requestTimeout;
}

void TermsOfServiceChecker::setRequestTimeout(int msec)
{
    s_requestTimeout = msec;
}

bool TermsOfServiceChecker::needToSign() const
{
    return _needToSign;
}

void TermsOfServiceChecker::start()
{
    if (_job)
        return;
    checkServerTermsOfService();
}

void TermsOfServiceChecker::checkServerTermsOfService()
{
    _lastCheckAnswered = false;
    if (!_account) {
        qCInfo(lcConnectionValidator) << "done";
        emit done();
        return;
    }

    auto *job = new JsonApiJob(_account, QStringLiteral("ocs/v2.php/apps/terms_of_service/terms"), this);
    _job = job;
    job->setTimeout(s_requestTimeout);
    connect(job, &JsonApiJob::networkError, this, [](QNetworkReply *reply) {
        qCInfo(lcConnectionValidator) << "network error"
                                      << (reply ? reply->error() : QNetworkReply::UnknownNetworkError);
    });
    // The job reports every run with jsonReceived. A request that got no answer at all (status 0:
    // connection lost, time-out) says nothing about the terms: keep the last answer, but still end
    // the check so nobody waits for ever.
    connect(job, &JsonApiJob::jsonReceived, this, [this, job](const QJsonDocument &json, int statusCode) {
        if (statusCode == 0) {
            qCInfo(lcConnectionValidator) << "done";
            emit done();
            return;
        }
        // The HTTP status decides first: only a successful answer of the terms app can ask for a
        // signature. A server without the app (404) or failing (5xx) must not block the account,
        // whatever OCS body it sends along.
        const int httpStatus = job->reply() ? job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                                            : 0;
        if (httpStatus < 200 || httpStatus > 299) {
            qCInfo(lcConnectionValidator) << "Terms of service check answered with HTTP status" << httpStatus;
            slotServerTermsOfServiceRecieved(QJsonDocument());
            return;
        }
        // An OCS failure in a successful HTTP answer is no demand to sign anything either.
        if (json.object().contains(QLatin1String("ocs")) && statusCode != 100 && statusCode != 200) {
            slotServerTermsOfServiceRecieved(QJsonDocument());
            return;
        }
        slotServerTermsOfServiceRecieved(json);
    });
    job->start();
}

void TermsOfServiceChecker::slotServerTermsOfServiceRecieved(const QJsonDocument &reply)
{
    qCInfo(lcConnectionValidator) << "Terms of service status" << reply;
    _lastCheckAnswered = true;

    const QJsonObject top = reply.object();
    bool needToSign = false;
    if (top.contains(QLatin1String("ocs"))) {
        const QJsonValue hasSigned = top.value(QLatin1String("ocs"))
                                         .toObject()
                                         .value(QLatin1String("data"))
                                         .toObject()
                                         .value(QLatin1String("hasSigned"));
        needToSign = !(hasSigned.isBool() && hasSigned.toBool());
    }

    if (needToSign != _needToSign) {
        _needToSign = needToSign;
        qCInfo(lcConnectionValidator) << "_needToSign" << (_needToSign ? "need to sign" : "no need to sign");
        emit needToSignChanged();
    }

    qCInfo(lcConnectionValidator) << "done";
    emit done();
}

} // namespace Kiv
