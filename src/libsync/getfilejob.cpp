/*
 * Streams the body of a GET into a device as it arrives, optionally continuing from an offset.
 * start() builds the range headers, and the reply's status and ETag decide in newReplyHook()
 * whether the body may be written. slotReadyRead() then copies it, and finished() drains the rest,
 * checks the result and emits finishedSignal. A text in _errorString stops further writing.
 */
#include "getfilejob.h"

#include "requestetagjob.h"

#include <QIODevice>
#include <QLoggingCategory>
#include <QNetworkReply>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcGetFileJob, "corvane.sync.networkjob.get", QtInfoMsg)
}

GETFileJob::GETFileJob(const AccountPtr &account, const QString &path, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
    QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtag(RequestEtagJob::parseEtag(expectedEtagForResume))
    , _resumeStart(resumeStart)
{
}

void GETFileJob::start()
{
    QNetworkRequest request;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    // An offset of 1000 asks for "bytes=1000-". If-Range makes the server send the whole file when
    // the ETag no longer matches, and newReplyHook() turns that answer into a failure.
    if (_resumeStart > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(_resumeStart) + '-');
        if (!_expectedEtag.isEmpty())
            request.setRawHeader("If-Range", '"' + _expectedEtag + '"');
    }
    // Bytes must reach the device as they come, not after the whole file.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    sendRequest("GET", makeDavUrl(path()), request);
    AbstractNetworkJob::start();
}

// Runs for each new reply, redirect hops included, so acceptance of an earlier body must not carry
// over.
void GETFileJob::newReplyHook(QNetworkReply *reply)
{
    _bodyAccepted = false;
    connect(reply, &QNetworkReply::readyRead, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Redirect bodies and error pages never reach the device.
        if (status != 200 && status != 206)
            return;
        _etag = RequestEtagJob::parseEtag(reply->rawHeader("ETag"));
        // The ETags are compared only when both are known; both went through parseEtag(), so they
        // have the same form.
        if (!_expectedEtag.isEmpty() && !_etag.isEmpty() && _etag != _expectedEtag) {
            fail(tr("The file changed on the server while it was downloaded"));
            return;
        }
        if (_resumeStart > 0 && status == 200) {
            // The server sent the whole file; this download cannot continue the old one.
            fail(tr("The server does not support resuming this download"));
            return;
        }
        _bodyAccepted = true;
    });
}

// Keeps an earlier message. The text is stored before abort(), because aborting finishes the reply
// and errorString() must then give this reason instead of the cancellation.
void GETFileJob::fail(const QString &message)
{
    if (_errorString.isEmpty())
        _errorString = message;
    if (QNetworkReply *r = reply())
        r->abort();
}

void GETFileJob::slotReadyRead()
{
    QNetworkReply *r = reply();
    if (!r || !_bodyAccepted || !_errorString.isEmpty())
        return;
    if (!_device) {
        fail(tr("The download target went away"));
        return;
    }
    // Copies at most 64 KiB at a time: 150 KiB waiting become chunks of 64, 64 and 22. A short
    // write counts as a failure.
    while (r->bytesAvailable() > 0) {
        const QByteArray chunk = r->read(qMin<qint64>(r->bytesAvailable(), 64 * 1024));
        if (_device->write(chunk) != chunk.size()) {
            fail(tr("Could not write the downloaded data: %1").arg(_device->errorString()));
            return;
        }
        _bytesWritten += chunk.size();
    }
}

QString GETFileJob::errorString() const
{
    if (!_errorString.isEmpty())
        return _errorString;
    QNetworkReply *r = reply();
    if (timedOut() || !r || r->error() != QNetworkReply::NoError)
        return AbstractNetworkJob::errorString();
    return {};
}

bool GETFileJob::finished()
{
    QNetworkReply *r = reply();
    if (r && r->error() == QNetworkReply::NoError && _errorString.isEmpty()) {
        // Takes bytes still waiting in the reply, so that the length check below sees the whole
        // body.
        slotReadyRead();
        const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 200 && status != 206)
            _errorString = AbstractNetworkJob::networkReplyErrorString(*r);
        else if (_expectedContentLength >= 0 && _bytesWritten != _expectedContentLength)
            _errorString = tr("The download is %1 bytes long, expected %2").arg(_bytesWritten).arg(_expectedContentLength);
    }
    qCInfo(lcGetFileJob) << "GET of" << path() << "finished:" << _bytesWritten << "bytes"
                         << (errorString().isEmpty() ? QStringLiteral("ok") : errorString());
    emit finishedSignal();
    // Returning true lets the base class delete the job later, after the receivers of
    // finishedSignal have read it.
    return true;
}

} // namespace Kiv
