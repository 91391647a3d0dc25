#include "network/simpleapijob.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcSimpleApiJob, "corvane.sync.networkjob.simpleapi", QtInfoMsg)
}

SimpleApiJob::SimpleApiJob(const JobAccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void SimpleApiJob::setVerb(Verb verb)
{
    _verb = verb;
}

void SimpleApiJob::addQueryParams(const QUrlQuery &params)
{
    _query.append(params.queryItems(QUrl::FullyDecoded));
}

void SimpleApiJob::addRawHeader(const QByteArray &headerName, const QByteArray &value)
{
    _rawHeaders.append({headerName, value});
}

QByteArray SimpleApiJob::verbText() const
{
    switch (_verb) {
    case Post:
        return QByteArrayLiteral("POST");
    case Put:
        return QByteArrayLiteral("PUT");
    case Delete:
        return QByteArrayLiteral("DELETE");
    case Get:
        break;
    }
    return QByteArrayLiteral("GET");
}

void SimpleApiJob::start()
{
    QNetworkRequest request;
    request.setRawHeader("OCS-APIREQUEST", "true");
    if (_verb == Post || _verb == Put)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    for (const auto &header : std::as_const(_rawHeaders))
        request.setRawHeader(header.first, header.second);

    // Every character but the unreserved ones is percent-encoded: a literal "+" would reach the
    // server's form decoding as a space.
    QList<QPair<QString, QString>> items = _query;
    items.append({QStringLiteral("format"), QStringLiteral("json")});
    QByteArray queryText;
    for (const auto &item : std::as_const(items)) {
        if (!queryText.isEmpty())
            queryText += '&';
        queryText += QUrl::toPercentEncoding(item.first) + '=' + QUrl::toPercentEncoding(item.second);
    }
    QUrl url = makeAccountUrl(path());
    url.setQuery(QString::fromLatin1(queryText), QUrl::StrictMode);

    // The path may carry a token (edit locally), so only the verb is logged.
    qCDebug(lcSimpleApiJob) << "Sending" << verbText() << "request";
    if (_verb == Post || _verb == Put) {
        // An empty body of our own: given none, Qt would move a form POST's query into the body.
        sendRequest(verbText(), url, request, QByteArray());
    } else {
        sendRequest(verbText(), url, request);
    }
    AbstractNetworkJob::start();
}

int SimpleApiJob::httpStatusCode() const
{
    return reply() ? reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

bool SimpleApiJob::finished()
{
    const int status = httpStatusCode();
    qCInfo(lcSimpleApiJob) << verbText() << "request finished with HTTP status" << status;
    emit resultReceived(status);
    return true;
}

} // namespace Kiv
