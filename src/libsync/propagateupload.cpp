/*
 * Uploads one local file with a single PUT and records the result in the journal. start checks
 * that the file is still the one discovery saw and has settled, then streams it from _file, which
 * stays open until putDone. putDone judges the answer and takes the ETag from it, or has fetchEtag
 * ask for it. Both ways meet in finishWithEtag, which writes the record and ends the job.
 */
#include "propagateupload.h"

#include "filesystem.h"
#include "propagator.h"
#include "propfindjob.h"
#include "simplenetworkjob.h"
#include "syncengine.h"
#include "uploaddevice.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QVariantMap>

namespace Kiv {

namespace {
QByteArray cleanEtag(QByteArray etag)
{
    // Drops the weak mark first, then the quotes: W/"abc" becomes "abc" and then abc. The size
    // check keeps a lone quote from counting as both ends.
    if (etag.startsWith("W/"))
        etag = etag.mid(2);
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"'))
        etag = etag.mid(1, etag.size() - 2);
    return etag;
}
} // namespace

void PropagateUpload::start()
{
    const QString path = _propagator->fullLocalPath(_item->_file);
    if (!checkInsideSyncFolder(path))
        return;
    const QFileInfo info(path);
    if (!info.isFile()) {
        done(SyncFileItem::SoftError, tr("The file vanished before the upload"));
        return;
    }
    if (FileSystem::fileChanged(path, _item->_size, _item->_modtime)) {
        done(SyncFileItem::SoftError, tr("The file changed since discovery; it is uploaded next time"));
        return;
    }
    if (skipIfLocked(path))
        return;
    // _modtime is in seconds: 1700000000 with the clock at 1700000001500 ms gives an age of 1500
    // ms. A time in the future gives a negative age, so such a file waits as well.
    const qint64 ageMs = QDateTime::currentMSecsSinceEpoch() - _item->_modtime * 1000;
    if (ageMs < SyncEngine::minimumFileAgeForUpload()) {
        done(SyncFileItem::SoftError, tr("The file is still being written; it is uploaded next time"));
        return;
    }
    _file.setFileName(path);
    if (!_file.open(QIODevice::ReadOnly)) {
        done(SyncFileItem::NormalError, tr("Could not read %1: %2").arg(QDir::toNativeSeparators(path), _file.errorString()));
        return;
    }

    QUrl url = _propagator->account()->davUrl();
    QString urlPath = url.path();
    // Joins with exactly one slash, whether or not either side brings its own: "/dav" and
    // "/a/b.txt" give "/dav/a/b.txt".
    if (!urlPath.endsWith(QLatin1Char('/')))
        urlPath += QLatin1Char('/');
    QString relative = _propagator->davPath(_item->_file);
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    // The path is a plain file name, not URL text: in decoded mode the "%" of "50%25.txt" is taken
    // literally and encoded, not read as an escape.
    url.setPath(urlPath + relative, QUrl::DecodedMode);

    QNetworkRequest request;
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, _file.size());
    request.setRawHeader("X-OC-Mtime", QByteArray::number(_item->_modtime));
    // Makes the server refuse the PUT with 412 if a file of that name exists by now; putDone turns
    // that into a soft error.
    if (_item->_instruction == InstructionNew)
        request.setRawHeader("If-None-Match", "*");

    _job = new SimpleNetworkJob(_propagator->account(), this);
    // The job does not own its body, so the device is a child of this object and reads from the
    // _file member, which both outlive start.
    auto *body = new UploadDevice(&_file, _propagator->uploadThrottle(), this);
    body->open(QIODevice::ReadOnly);
    _job->prepareRequest("PUT", url, request, body);
    connect(_job, &SimpleNetworkJob::finishedSignal, this, &PropagateUpload::putDone);
    _job->start();
    // The reply exists only once the job has started, so progress cannot be connected earlier.
    if (QNetworkReply *reply = _job->reply()) {
        connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
            _propagator->reportProgress(*_item, sent);
        });
    }
}

void PropagateUpload::abort()
{
    // With a reply running, its end leads to putDone, which sees the flag and calls done;
    // otherwise done has to be called here.
    _aborted = true;
    if (_job && _job->reply())
        _job->reply()->abort();
    else
        done(SyncFileItem::SoftError, tr("Aborted"));
}

void PropagateUpload::putDone(QNetworkReply *reply)
{
    _file.close();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_httpErrorCode = status;
    _item->_requestId = _job ? _job->requestId() : QByteArray();
    // Comes before the error check, which would report the aborted reply as a normal error.
    if (_aborted) {
        done(SyncFileItem::SoftError, tr("Aborted"));
        return;
    }
    if (reply->error() != QNetworkReply::NoError || (status != 200 && status != 201 && status != 204)) {
        const QString error = _job ? _job->errorString() : reply->errorString();
        if (status == 412) {
            done(SyncFileItem::SoftError, tr("The file appeared on the server meanwhile"));
            return;
        }
        done(SyncFileItem::NormalError, error);
        return;
    }
    // Compared with the state from discovery, because the file was read while others could write
    // to it. The result is kept in a member, as a PROPFIND may come before finishWithEtag needs
    // it.
    _changedDuringUpload = FileSystem::fileChanged(_file.fileName(), _item->_size, _item->_modtime);
    const QByteArray etag = cleanEtag(reply->rawHeader("ETag"));
    const QByteArray fileId = reply->rawHeader("OC-FileId");
    // Some servers send no usable ETag with the PUT answer, so it is asked for separately.
    if (etag.isEmpty())
        fetchEtag();
    else
        finishWithEtag(etag, fileId);
}

void PropagateUpload::fetchEtag()
{
    auto *job = new PropfindJob(_propagator->account(), _propagator->davPath(_item->_file), this);
    job->setProperties({"getetag"});
    connect(job, &PropfindJob::result, this, [this](const QVariantMap &values) {
        finishWithEtag(cleanEtag(values.value(QStringLiteral("getetag")).toByteArray()), QByteArray());
    });
    connect(job, &PropfindJob::finishedWithError, this, [this](QNetworkReply *) {
        // Uploaded, but its ETag is unknown: an empty one makes the next run compare contents.
        finishWithEtag(QByteArray(), QByteArray());
    });
    job->start();
}

void PropagateUpload::finishWithEtag(const QByteArray &etag, const QByteArray &fileId)
{
    _item->_etag = etag;
    // The PROPFIND path passes no file id, and an empty one must not wipe the id already known.
    if (!fileId.isEmpty())
        _item->_fileId = fileId;
    SyncJournalFileRecord rec = makeRecord(_file.fileName());
    if (!writeRecord(rec))
        return;
    // The record is written even then, but the soft error keeps the item from counting as
    // finished.
    if (_changedDuringUpload)
        done(SyncFileItem::SoftError, tr("The file changed during the upload; it is uploaded again next time"));
    else
        done(SyncFileItem::Success);
}

} // namespace Kiv
