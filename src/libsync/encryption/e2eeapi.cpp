/*
 * Builds requests to the end-to-end encryption endpoints, sends them through the account and hands
 * the unpacked OCS answer to a callback. While the answer arrives, send() collects it in a shared
 * buffer; the finish handler adds the rest, parses the envelope and reports status, data and
 * message. The buffer and the overflow flag are shared pointers because both handlers use them
 * after send() has returned.
 */
#include "encryption/e2eeapi.h"

#include "network/simplenetworkjob.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPointer>
#include <QUrlQuery>

#include <memory>

Q_LOGGING_CATEGORY(lcE2eeApi, "corvane.sync.networkjob.e2ee", QtInfoMsg)

namespace Kiv::E2eeApi {

QByteArray numericFileId(const QByteArray &fileId)
{
    // Stops at the first byte that is not an ASCII digit, so leading zeros are kept and an id
    // starting with a letter gives an empty result.
    int digits = 0;
    while (digits < fileId.size() && fileId.at(digits) >= '0' && fileId.at(digits) <= '9')
        ++digits;
    return fileId.left(digits);
}

void send(const AccountPtr &account, const QByteArray &verb, const QString &path, const QJsonObject &body,
    const QByteArray &token, QObject *context, Callback callback)
{
    QUrl url = account->url();
    QString urlPath = url.path();
    // basePath starts with a slash, so a trailing one goes: "/cloud/" becomes "/cloud".
    if (urlPath.endsWith(QLatin1Char('/')))
        urlPath.chop(1);
    // setPath() would escape a question mark, so a query is split off and merged: "/x?a=1" ends up
    // with the query "a=1&format=json".
    const int query = path.indexOf(QLatin1Char('?'));
    url.setPath(urlPath + QLatin1String(basePath) + (query < 0 ? path : path.left(query)));
    QUrlQuery q(query < 0 ? QString() : path.mid(query + 1));
    q.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    url.setQuery(q);

    QNetworkRequest request;
    request.setRawHeader("OCS-APIRequest", "true");
    request.setRawHeader("Accept", "application/json");
    if (!token.isEmpty())
        request.setRawHeader(tokenHeader, token);
    QByteArray data;
    if (!body.isEmpty())
        data = QJsonDocument(body).toJson(QJsonDocument::Compact);
    if (!body.isEmpty() || verb == "POST" || verb == "PUT")
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Paths hold file ids only, never names or keys, so they may be logged.
    qCDebug(lcE2eeApi) << verb << path;
    auto *job = account->sendRequest(verb, url, request, data);
    // Read as it arrives: an answer left unread stalls its transfer once the transport's buffer is full.
    auto answer = std::make_shared<QByteArray>();
    auto tooLarge = std::make_shared<bool>(false);
    if (QNetworkReply *reply = job->reply()) {
        QObject::connect(reply, &QIODevice::readyRead, job, [reply, answer, tooLarge] {
            if (*tooLarge)
                return;
            answer->append(reply->readAll());
            // The flag is set before abort(), which can finish the job at once; the finish handler
            // must already see it.
            if (answer->size() > maximumAnswerSize) {
                *tooLarge = true;
                answer->clear();
                reply->abort();
            }
        });
    }
    QPointer<QObject> guard(context);
    QObject::connect(job, &SimpleNetworkJob::finishedSignal, context,
        [guard, callback, verb, path, answer, tooLarge](QNetworkReply *reply) {
            if (!guard)
                return;
            // The HTTP status of a cut-off answer may have arrived long ago, so 0 is passed
            // explicitly instead of reading it from the reply.
            if (*tooLarge) {
                qCWarning(lcE2eeApi) << verb << path << "answered more than" << maximumAnswerSize << "bytes";
                callback(0, {}, QStringLiteral("answer too large"));
                return;
            }
            answer->append(reply->readAll());
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // Anything but the expected JSON turns into empty objects here: the callback then gets
            // the status with empty data and an empty message, not a parse error.
            const QJsonObject ocs = QJsonDocument::fromJson(*answer).object().value(QStringLiteral("ocs")).toObject();
            const QString message
                = ocs.value(QStringLiteral("meta")).toObject().value(QStringLiteral("message")).toString();
            if (status < 200 || status >= 300)
                qCInfo(lcE2eeApi) << verb << path << "answered" << status << reply->error() << message;
            callback(status, ocs.value(QStringLiteral("data")).toObject(), message);
        });
}

} // namespace Kiv::E2eeApi
