/*
 * Creates one folder with an MKCOL request and reports how that ended. Extra headers have to be
 * set before start(), which copies them into the request. When the reply is done, finished()
 * either stores the file id and signals success, or signals the failure together with the reply.
 */
#include "network/mkcoljob.h"

#include "network/accessmanager.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcMkColJob, "corvane.sync.networkjob.mkcol", QtInfoMsg)
}

MkColJob::MkColJob(const JobAccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void MkColJob::setExtraHeaders(const QMap<QByteArray, QByteArray> &headers)
{
    _extraHeaders = headers;
}

void MkColJob::start()
{
    QNetworkRequest request;
    request.setAttribute(AccessManager::EngineTransferAttribute, true);
    for (auto it = _extraHeaders.cbegin(); it != _extraHeaders.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    sendRequest("MKCOL", makeDavUrl(path()), request);
    AbstractNetworkJob::start();
}

bool MkColJob::finished()
{
    QNetworkReply *r = reply();
    // Stays 0 without a reply or an HTTP answer, and the failure path below uses that to decide
    // whether networkError is still to be emitted.
    const int httpStatus = r ? r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    qCInfo(lcMkColJob) << "MKCOL of" << path() << "finished, HTTP status" << httpStatus;
    if (r && r->error() == QNetworkReply::NoError) {
        // Stored before the signal, so that a slot of finishedWithoutError can already read
        // fileId().
        _fileId = r->rawHeader("OC-FileId");
        emit finishedWithoutError();
        return true;
    }
    qCWarning(lcMkColJob) << "MKCOL of" << path() << "failed:" << errorString();
    // A failure with an HTTP status is not announced by the base, yet callers (the folder
    // wizard) listen for networkError to learn of it.
    if (httpStatus != 0)
        emit networkError(r);
    emit finishedWithError(r);
    return true;
}

} // namespace Kiv
