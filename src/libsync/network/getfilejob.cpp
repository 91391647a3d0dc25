#include "network/getfilejob.h"

#include "network/accessmanager.h"
#include "network/bandwidththrottle.h"
#include "network/curlreply.h"
#include "network/curltransport.h"
#include "network/etag.h"

#include <QFileDevice>
#include <QIODevice>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QScopedValueRollback>
#include <QTimer>
#include <QtMath>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcGetFileJob, "corvane.sync.networkjob.get", QtInfoMsg)
// Large reads: fewer calls and copies per byte on fast links.
constexpr qint64 readBlockSize = 1024 * 1024;
// A stream device (a socket) buffers what its reader has not taken yet: reading pauses above this and
// resumes as the device writes, so neither its buffer nor the reply's grows with the file.
constexpr qint64 maxPendingStreamBytes = 4 * 1024 * 1024;
constexpr qint64 maxPendingFileBytes = 8 * 1024 * 1024;
// What of an error answer's body (never the file) is read and dropped, so the transfer ends with the answer;
// past it the transfer is ended with the status it had.
constexpr qint64 maxErrorBodyBytes = 1024 * 1024;
// Bytes per write into a file: large writes make the kernel compact memory for large page-cache
// folios (see BackgroundFileWriter::writeSize).
constexpr qint64 fileWriteSize = 64 * 1024;
} // namespace

GETFileJob::GETFileJob(const JobAccountPtr &account, const QString &path, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
    QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtag(cleanEtag(expectedEtagForResume))
    , _resumeStart(resumeStart)
{
    if (_device && _device->isSequential())
        connect(_device, &QIODevice::bytesWritten, this, &GETFileJob::slotReadyRead);
}

void GETFileJob::start()
{
    QNetworkRequest request;
    request.setAttribute(AccessManager::EngineTransferAttribute, true);
    if (_lane)
        request.setAttribute(AccessManager::TransferLaneAttribute, QVariant::fromValue(_lane));
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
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

void GETFileJob::newReplyHook(QNetworkReply *reply)
{
    _bodyAccepted = false;
    _dropBody = false;
    _bytesDropped = 0;
    _direct = false;
    auto *curl = qobject_cast<CurlReply *>(reply);
    if (curl && _expectedContentLength >= 0) {
        curl->setExpectedBodySize(_expectedContentLength);
        // A body longer than the file ends the transfer as soon as it passes it, on either path.
        curl->setMaxBodySize(_expectedContentLength);
    }
    if (curl && _directFile && _directFile->isOpen() && !(_throttle && _throttle->isActive())) {
        // The same answers the checks below accept: the whole file, or the part after the offset.
        _direct = _directFile->flush()
            && curl->setBodyFile(_directFile->handle(), _resumeStart > 0 ? 206 : 200, _expectedEtag);
    }
    if (_throttle && _throttle->isActive()) {
        // Bounded buffering, so a throttled reader holds the sender back instead of queueing the file.
        reply->setReadBufferSize(qMax<qint64>(64 * 1024, _throttle->currentRate()));
    } else if (_device && _device->isSequential()) {
        reply->setReadBufferSize(maxPendingStreamBytes);
    } else {
        // The file takes the bytes as they come; a busy main thread holds the transfer back, not memory.
        reply->setReadBufferSize(maxPendingFileBytes);
    }
    connect(reply, &QNetworkReply::readyRead, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &GETFileJob::downloadProgress);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Redirect bodies and error pages never reach the device; they are read and dropped.
        if (status != 200 && status != 206) {
            _dropBody = true;
            dropErrorBody();
            return;
        }
        _dropBody = false; // an answer after a refused one (a challenge answered)
        _etag = cleanEtag(reply->rawHeader("ETag"));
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

void GETFileJob::fail(const QString &message)
{
    if (_errorString.isEmpty())
        _errorString = message;
    if (QNetworkReply *r = reply())
        r->abort();
    // The reply had already ended while its rest was read slowly: nothing else reports now.
    if (_completePending)
        complete();
}

void GETFileJob::dropErrorBody()
{
    QNetworkReply *r = reply();
    if (!r || !_errorString.isEmpty())
        return;
    while (r->bytesAvailable() > 0) {
        const qint64 n = r->skip(r->bytesAvailable());
        if (n <= 0)
            break;
        _bytesDropped += n;
    }
    if (_bytesDropped > maxErrorBodyBytes) {
        qCInfo(lcGetFileJob) << "Ending the error answer of" << path() << "after" << _bytesDropped << "bytes";
        // The answer's status says it all: it is what the job reports.
        fail(AbstractNetworkJob::networkReplyErrorString(*r));
    }
}

void GETFileJob::slotReadyRead()
{
    QNetworkReply *r = reply();
    if (r && _dropBody) {
        dropErrorBody();
        return;
    }
    if (!r || !_bodyAccepted || !_errorString.isEmpty() || _reading)
        return;
    // A device may report bytesWritten from inside write(); the running loop goes on by itself then.
    const QScopedValueRollback<bool> reading(_reading, true);
    if (!_device) {
        fail(tr("The download target went away"));
        return;
    }
    const bool throttled = _throttle && _throttle->isActive();
    const bool stream = _device->isSequential();
    while (r->bytesAvailable() > 0) {
        // Resumed by the device's bytesWritten.
        if (stream && _device->bytesToWrite() >= maxPendingStreamBytes)
            return;
        qint64 wanted = qMin(r->bytesAvailable(), readBlockSize);
        if (throttled) {
            wanted = _throttle->take(wanted);
            if (wanted == 0) {
                if (!_throttleTimer) {
                    _throttleTimer = new QTimer(this);
                    _throttleTimer->setSingleShot(true);
                    connect(_throttleTimer, &QTimer::timeout, this, &GETFileJob::slotReadyRead);
                }
                if (!_throttleTimer->isActive())
                    _throttleTimer->start(int(qMin<qint64>(_throttle->msUntilAvailable(), 1000)));
                return;
            }
        }
        // Grows with what arrives: a small file never pays for a whole block (and for the heap trim its
        // release causes).
        if (_buffer.size() < wanted)
            _buffer.resize(qMin<qint64>(readBlockSize, qint64(qNextPowerOfTwo(quint64(wanted)))));
        const qint64 n = r->read(_buffer.data(), wanted);
        if (n <= 0)
            break;
        // Qt's layer has no bound of its own.
        if (_expectedContentLength >= 0 && _bytesWritten + n > _expectedContentLength) {
            fail(tr("The server sent more than the %1 bytes expected").arg(_expectedContentLength));
            return;
        }
        const qint64 piece = stream ? n : fileWriteSize;
        for (qint64 at = 0; at < n; at += piece) {
            const qint64 length = qMin(piece, n - at);
            if (_device->write(_buffer.constData() + at, length) != length) {
                fail(tr("Could not write the downloaded data: %1").arg(_device->errorString()));
                return;
            }
        }
        _bytesWritten += n;
    }
    if (_completePending && r->bytesAvailable() == 0)
        complete();
}

QString GETFileJob::errorString() const
{
    if (!_errorString.isEmpty())
        return _errorString;
    QNetworkReply *r = reply();
    if (timedOut() || !r || r->error() == QNetworkReply::NoError)
        return timedOut() || !r ? AbstractNetworkJob::errorString() : QString();
    if (auto *curl = qobject_cast<CurlReply *>(r); curl && !curl->bodyFileError().isEmpty())
        return tr("Could not write the downloaded data: %1").arg(curl->bodyFileError());
    const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qint64 expected = _expectedContentLength;
    if (expected < 0)
        expected = r->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    // The body began and then stopped: how far it came says more than the status line did.
    if ((status == 200 || status == 206) && expected > _bytesWritten && r->error() != QNetworkReply::ProtocolFailure) {
        return tr("%1: received %2 of %3 bytes")
            .arg(AbstractNetworkJob::errorString())
            .arg(_bytesWritten)
            .arg(expected);
    }
    return AbstractNetworkJob::errorString();
}

bool GETFileJob::finished()
{
    QNetworkReply *r = reply();
    if (auto *curl = qobject_cast<CurlReply *>(r); curl && _direct)
        _bytesWritten += curl->bodyFileWritten();
    if (r && r->error() == QNetworkReply::NoError && _errorString.isEmpty()) {
        slotReadyRead();
        if (_errorString.isEmpty() && _bodyAccepted && r->bytesAvailable() > 0) {
            // The rest of the body is read as the throttle or the device allows; complete() ends the job then.
            _completePending = true;
            return false;
        }
    }
    _completePending = true;
    complete();
    return false;
}

void GETFileJob::complete()
{
    if (!_completePending || _finishedEmitted)
        return;
    _completePending = false;
    _finishedEmitted = true;
    if (_throttleTimer)
        _throttleTimer->stop();
    QNetworkReply *r = reply();
    if (r && r->error() == QNetworkReply::NoError && _errorString.isEmpty()) {
        const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 200 && status != 206)
            _errorString = AbstractNetworkJob::networkReplyErrorString(*r);
        else if (_expectedContentLength >= 0 && _bytesWritten != _expectedContentLength)
            _errorString
                = tr("The download is %1 bytes long, expected %2").arg(_bytesWritten).arg(_expectedContentLength);
    }
    qCInfo(lcGetFileJob) << "GET of" << path() << "finished:" << _bytesWritten << "bytes"
                         << (errorString().isEmpty() ? QStringLiteral("ok") : errorString());
    emit finishedSignal();
    deleteLater();
}

} // namespace Kiv
