/*
 * Fetches the current ETag of one resource with a small PROPFIND. It borrows the request body from
 * PropfindJob, and finished() reads the ETag from the first entry of the parsed reply. Either a
 * non-empty ETag is emitted with the current UTC time, or the job falls through to
 * finishedWithError.
 */
#include "network/requestetagjob.h"

#include "network/etag.h"
#include "network/lscolxmlparser.h"
#include "network/propfindjob.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcRequestEtagJob, "corvane.sync.networkjob.etag", QtInfoMsg)
}

RequestEtagJob::RequestEtagJob(const JobAccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void RequestEtagJob::start()
{
    QNetworkRequest request;
    // Depth 0 keeps a folder's children out of the answer, which is why finished() can take the
    // first entry as the resource itself.
    request.setRawHeader("Depth", "0");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/xml; charset=utf-8"));
    sendRequest("PROPFIND", makeDavUrl(path()), request, PropfindJob::requestBody({"getetag"}));
    AbstractNetworkJob::start();
}

bool RequestEtagJob::finished()
{
    QNetworkReply *r = reply();
    const int httpStatus = r ? r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    qCInfo(lcRequestEtagJob) << "ETag request of" << path() << "finished, HTTP status" << httpStatus;

    if (r && r->error() == QNetworkReply::NoError && httpStatus == 207) {
        // The ETag is plain text, so the structured form of the properties is not needed.
        const auto parsed = LsColXMLParser::parse(r->peek(r->bytesAvailable()), LsColXMLParser::PlainProperties);
        if (parsed.isValid() && !parsed->isEmpty()) {
            const QByteArray etag = cleanEtag(parsed->first().properties.value(QStringLiteral("getetag")).toUtf8());
            // value() gives an empty string when the server answered without "getetag". Such a
            // reply counts as a failure, so etagRetrieved never carries an empty ETag.
            if (!etag.isEmpty()) {
                emit etagRetrieved(etag, QDateTime::currentDateTimeUtc());
                return true;
            }
            qCWarning(lcRequestEtagJob) << "The reply for" << path() << "carries no ETag";
        } else {
            qCWarning(lcRequestEtagJob) << "Could not parse the ETag reply of" << path()
                                        << (parsed.isValid() ? QStringLiteral("empty listing") : parsed.error());
        }
    } else {
        qCWarning(lcRequestEtagJob) << "ETag request of" << path() << "failed:" << errorString();
    }
    emit finishedWithError(r);
    return true;
}

} // namespace Kiv
