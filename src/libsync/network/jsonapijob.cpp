/*
 * Turns the reply to an API request into one JSON document and one status code, emitted together
 * once the reply has ended. A status inside the body takes precedence over the HTTP status, and
 * failures go through the same path with whatever could be read.
 */
#include "network/jsonapijob.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QNetworkReply>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcJsonApiJob, "corvane.sync.networkjob.jsonapi", QtInfoMsg)
}

JsonApiJob::JsonApiJob(const JobAccountPtr &account, const QString &path, QObject *parent)
    : SimpleApiJob(account, path, parent)
{
}

bool JsonApiJob::finished()
{
    const int httpStatus = httpStatusCode();
    QJsonDocument json;
    QByteArray etag;
    if (QNetworkReply *r = reply()) {
        // Peeking leaves the body in the reply, so it can still be read after this.
        const QByteArray body = r->peek(r->bytesAvailable());
        QJsonParseError parseError;
        json = QJsonDocument::fromJson(body, &parseError);
        if (!body.isEmpty() && parseError.error != QJsonParseError::NoError)
            qCWarning(lcJsonApiJob) << "Reply of" << path() << "is not JSON:" << parseError.errorString();
        etag = r->rawHeader("ETag");
    }

    int statusCode = httpStatus;
    // A null document or a missing key yields empty objects down the chain, so the lookup needs no
    // checks. With HTTP 200 and a statuscode of 404 in the body, 404 is reported.
    const QJsonValue ocsStatus = json.object()
                                     .value(QLatin1String("ocs"))
                                     .toObject()
                                     .value(QLatin1String("meta"))
                                     .toObject()
                                     .value(QLatin1String("statuscode"));
    if (ocsStatus.isDouble())
        statusCode = ocsStatus.toInt();

    if (reply() && reply()->error() != QNetworkReply::NoError)
        qCWarning(lcJsonApiJob) << "Request to" << path() << "failed:" << errorString();
    qCInfo(lcJsonApiJob) << "Request to" << path() << "finished, HTTP status" << httpStatus << "status code"
                         << statusCode;

    if (!etag.isEmpty())
        emit etagResponseHeaderReceived(etag, statusCode);
    emit jsonReceived(json, statusCode);
    return true;
}

} // namespace Kiv
