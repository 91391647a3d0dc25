/*
 * Sends one local file to the server and records the result in the journal. start checks the file
 * and picks a single PUT or a chunked transfer, which creates or lists a collection, sends chunk
 * after chunk and ends with a MOVE. PUT and MOVE both end in transferDone; recordTransfer then
 * settles the ETag and finishWithEtag writes the record. The checksum may arrive before, during or
 * after the transfer, so _transferStarted, _assembleWaiting and _transferSucceeded tell whichever
 * finishes last to go on.
 */
#include "propagation/propagateupload.h"

#include "account/capabilities.h"
#include "engine/computechecksum.h"
#include "filesystem.h"
#include "network/accessmanager.h"
#include "network/bandwidththrottle.h"
#include "network/curlreply.h"
#include "network/deletejob.h"
#include "network/etag.h"
#include "network/lscoljob.h"
#include "network/lscolxmlparser.h"
#include "network/propfindjob.h"
#include "network/simplenetworkjob.h"
#include "propagation/propagator.h"
#include "propagation/uploaddevice.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMap>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QVariantMap>
#include <QtMath>

Q_LOGGING_CATEGORY(lcUpload, "corvane.sync.propagator.upload", QtInfoMsg)

namespace Kiv {

namespace {
// Pads the offset with zeros, so names sorted as text follow the order in the file: 10485760
// becomes 0000000010485760. listChunks builds the same names to find the chunks again, so a change
// here makes saved transfers unreadable.
QString chunkName(qint64 offset)
{
    return QString::number(offset).rightJustified(16, QLatin1Char('0'));
}

int statusOf(QNetworkReply *reply)
{
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}
} // namespace

// Builds on the path of the account's URL: path /cloud/ with user u and transfer 7 gives
// /cloud/remote.php/dav/uploads/u/7. DecodedMode takes a percent sign in the user name literally
// instead of as the start of an escape.
QUrl PropagateUpload::uploadCollectionUrl(const AccountPtr &account, uint transferId)
{
    QUrl url = account->url();
    QString path = url.path();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/remote.php/dav/uploads/") + account->davUser() + QLatin1Char('/')
            + QString::number(transferId),
        QUrl::DecodedMode);
    return url;
}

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
    if (_propagator->mayStillBeWritten(_item->_modtime)) {
        done(SyncFileItem::SoftError, tr("The file is still being written; it is uploaded next time"));
        return;
    }
    _file.setFileName(path);
    if (!_file.open(QIODevice::ReadOnly)) {
        done(SyncFileItem::NormalError,
            tr("Could not read %1: %2").arg(QDir::toNativeSeparators(path), _file.errorString()));
        return;
    }
    const Capabilities &capabilities = _propagator->account()->capabilities();
    // At least 1, because putNextChunk advances by this length and a length of 0 would make no
    // progress. With a chunk size of 10 bytes, a file of 10 bytes still goes as a single PUT.
    _chunkSize = qMax<qint64>(1, _propagator->options().initialChunkSize());
    _chunked = capabilities.chunkingNg() && _file.size() > _chunkSize;
    if (!_chunked && !ComputeChecksum::serverAnnounces(capabilities)) {
        // Nobody checks a checksum header here: the PUT goes at once, and the checksum, for the
        // journal, is computed from the bytes the PUT reads, so the file is read once.
        _readChecksum = std::make_unique<StreamChecksum>(ComputeChecksum::uploadType(capabilities));
        startSinglePut();
        return;
    }
    auto *checksum = new ComputeChecksum(this);
    connect(checksum, &ComputeChecksum::done, this, [this, checksum](const QByteArray &header) {
        checksum->deleteLater();
        checksumComputed(header);
    });
    checksum->start(path, ComputeChecksum::uploadType(capabilities));
    if (_chunked) {
        // A new transfer needs the checksum only for the assembling MOVE: the chunks go while it is
        // computed. Resuming compares it first.
        const SyncJournalDb::UploadInfo info = _propagator->journal()->getUploadInfo(_item->_file);
        // A saved chunked transfer waits for checksumComputed, which leads to startChunked and the
        // comparison there.
        if (!info._valid || !info.isChunked())
            newTransfer();
    }
}

// Takes up the job at whatever point the checksum finds it. In a running chunked transfer it saves
// the header and releases a waiting MOVE. With a single PUT under way it just stores the header,
// or records the upload if the answer has already come. If nothing was sent yet, it starts the
// transfer.
void PropagateUpload::checksumComputed(const QByteArray &checksumHeader)
{
    if (_aborted || isFinished())
        return;
    if (checksumHeader.isEmpty()) {
        if (QNetworkReply *reply = runningReply()) {
            _aborted = true; // its answer handler finds the job done
            reply->abort();
        }
        done(SyncFileItem::NormalError,
            tr("Could not read %1 to compute its checksum").arg(QDir::toNativeSeparators(_file.fileName())));
        return;
    }
    _checksumHeader = checksumHeader;
    if (_transferStarted && _chunked) {
        // Until this is stored, the journal's info has an empty checksum, which cannot match in
        // startChunked; a run cut off earlier therefore begins anew instead of resuming.
        _uploadInfo._contentChecksum = _checksumHeader;
        _propagator->journal()->setUploadInfo(_item->_file, _uploadInfo);
        if (_assembleWaiting)
            assemble();
        return;
    }
    if (_transferStarted) {
        if (_transferSucceeded)
            recordTransfer();
        return;
    }
    if (_chunked)
        startChunked();
    else
        startSinglePut();
}

// Needs the reply, so it is called after the job has started. setUploadFile comes last in the
// condition, so the reply is switched to the file only if the other tests hold. On false the
// request keeps reading from its UploadDevice.
bool PropagateUpload::sendFromFile(QNetworkReply *reply, qint64 offset, qint64 length) const
{
    // A body of one block goes at once anyway; a metered one is read at the limit's pace on this thread.
    auto *curl = qobject_cast<CurlReply *>(reply);
    const BandwidthThrottle *throttle = _propagator->uploadThrottle();
    return curl && length > CurlReply::bodyBlockSize && !(throttle && throttle->isActive())
        && curl->setUploadFile(_file.handle(), offset, length);
}

QUrl PropagateUpload::targetUrl() const
{
    return _propagator->davUrl(_item->_file);
}

void PropagateUpload::setConditions(QNetworkRequest *request) const
{
    if (_item->_instruction == InstructionNew)
        request->setRawHeader("If-None-Match", "*");
    else if (!_item->_etag.isEmpty())
        request->setRawHeader("If-Match", '"' + _item->_etag + '"');
}

void PropagateUpload::startSinglePut()
{
    QNetworkRequest request;
    request.setAttribute(AccessManager::EngineTransferAttribute, true);
    _propagator->addToTransferLane(&request);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, _file.size());
    request.setRawHeader("X-OC-Mtime", QByteArray::number(_item->_modtime));
    setConditions(&request);

    if (!_checksumHeader.isEmpty())
        request.setRawHeader("OC-Checksum", _checksumHeader);
    // Set before the request starts, so a checksum that arrives from now on is stored by
    // checksumComputed instead of starting a second PUT.
    _transferStarted = true;

    _job = new SimpleNetworkJob(_propagator->account(), this);
    auto *body = new UploadDevice(&_file, _propagator->uploadThrottle(), this);
    body->open(QIODevice::ReadOnly);
    // _body is kept so that transferDone can ask whether the device was read to the end; the
    // checksum of a partly read body must not be recorded.
    if (_readChecksum) {
        _readChecksum->reset();
        body->setChecksum(_readChecksum.get());
        _body = body;
    }
    _job->prepareRequest("PUT", targetUrl(), request, body);
    connect(_job, &SimpleNetworkJob::finishedSignal, this, &PropagateUpload::transferDone);
    _sent.size = body->size();
    _transferTimer.start();
    _job->start();
    if (QNetworkReply *reply = _job->reply()) {
        connect(reply, &QNetworkReply::uploadProgress, this,
            [this](qint64 sent, qint64) { _propagator->reportProgress(*_item, sent); });
        // If the transport reads the file itself, the bytes no longer pass through the device and
        // its checksum would stay incomplete. The device is detached before _readChecksum is
        // destroyed, because it holds a raw pointer to it. With _readChecksum empty, transferDone
        // relies on checksumComputed instead.
        if (sendFromFile(reply, 0, _sent.size) && _readChecksum) {
            // The transport reads the file on its own thread; the checksum is taken beside it, from the file.
            body->setChecksum(nullptr);
            _body = nullptr;
            _readChecksum.reset();
            auto *checksum = new ComputeChecksum(this);
            connect(checksum, &ComputeChecksum::done, this, [this, checksum](const QByteArray &header) {
                checksum->deleteLater();
                checksumComputed(header);
            });
            checksum->start(_file.fileName(), ComputeChecksum::uploadType(_propagator->account()->capabilities()));
        }
    }
}

void PropagateUpload::startChunked()
{
    SyncJournalDb *journal = _propagator->journal();
    const SyncJournalDb::UploadInfo info = journal->getUploadInfo(_item->_file);
    // The saved transfer must belong to this very content. The error limit is exclusive: with
    // maxChunkedErrors at 3, an info with 2 errors is resumed and one with 3 is given up.
    const bool resumable = info._valid && info.isChunked() && info._size == _file.size()
        && info._modtime == _item->_modtime && info._contentChecksum == _checksumHeader
        && info._errorCount < maxChunkedErrors;
    if (!resumable) {
        if (info._valid && info.isChunked()) {
            // A transfer of another state of the file, or one that failed too often: its chunks go.
            auto *job = new DeleteJob(_propagator->account(),
                uploadCollectionUrl(_propagator->account(), info._transferid));
            // The job is not made a child of this one, so it is not deleted along with it; its
            // result is not awaited before the new transfer starts.
            job->start();
        }
        newTransfer();
        return;
    }
    _uploadInfo = info;
    listChunks();
}

// Asks the server which chunks it holds and continues after them. Depth 1 returns the collection
// itself along with its members, which is why collections are skipped below. Failures other than a
// 404 or an unreadable answer count as an error of the saved transfer.
void PropagateUpload::listChunks()
{
    QNetworkRequest request;
    request.setAttribute(AccessManager::EngineTransferAttribute, true);
    _propagator->addToTransferLane(&request);
    request.setRawHeader("Depth", "1");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/xml; charset=utf-8"));
    _job = new SimpleNetworkJob(_propagator->account(), this);
    _job->prepareRequest("PROPFIND", uploadCollectionUrl(_propagator->account(), _uploadInfo._transferid), request,
        PropfindJob::requestBody({"resourcetype", "getcontentlength"}));
    connect(_job, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        if (_aborted) {
            done(SyncFileItem::SoftError, tr("Aborted"));
            return;
        }
        const int status = statusOf(reply);
        if (reply->error() != QNetworkReply::NoError || status != 207) {
            if (status == 404) {
                newTransfer(); // the server dropped the collection
                return;
            }
            chunkedFailed(reply, _job ? _job->errorString() : reply->errorString());
            return;
        }
        const auto parsed = LsColXMLParser::parse(reply->readAll(), LsColXMLParser::PlainProperties);
        if (!parsed) {
            newTransfer();
            return;
        }
        QMap<QString, qint64> chunks;
        for (const DavResponse &response : *parsed) {
            if (response.isCollection)
                continue;
            chunks.insert(response.path.section(QLatin1Char('/'), -1),
                response.properties.value(QStringLiteral("getcontentlength")).toLongLong());
        }
        // Only an unbroken run of complete chunks from the start counts.
        qint64 offset = 0;
        int used = 0;
        // Follows the chunks by their own lengths, so a chunk size that changed between runs does
        // no harm. For a file of 25 bytes with chunks of 10 bytes at 0 and 10, offset ends at 20
        // and used at 2. With chunks at 0 and 20, the walk stops at 10 with used at 1.
        while (chunks.contains(chunkName(offset)) && chunks.value(chunkName(offset)) > 0 && offset < _file.size()) {
            offset += chunks.value(chunkName(offset));
            ++used;
        }
        // An entry the walk did not reach, such as a chunk behind a gap, would still lie in the
        // collection at the MOVE, so the transfer starts over. An empty collection passes with 0
        // of 0 and goes on from offset 0.
        if (used != chunks.size() || offset > _file.size()) {
            newTransfer();
            return;
        }
        qCInfo(lcUpload) << "Resuming the upload of" << _item->_file << "at" << offset << "of" << _file.size()
                         << "bytes";
        _offset = offset;
        putNextChunk();
    });
    _job->start();
}

// Sets up a collection under a fresh id and sends from the first byte. The info is written to the
// journal before MKCOL goes out, so a later run can find the collection after an interruption. It
// replaces the earlier info as a whole, error count included.
void PropagateUpload::newTransfer()
{
    _uploadInfo = SyncJournalDb::UploadInfo();
    _uploadInfo._transferid = QRandomGenerator::global()->bounded(1u, std::numeric_limits<uint>::max());
    _uploadInfo._size = _file.size();
    _uploadInfo._modtime = _item->_modtime;
    _uploadInfo._contentChecksum = _checksumHeader; // empty while it is still computed
    _uploadInfo._valid = true;
    _transferStarted = true;
    _propagator->journal()->setUploadInfo(_item->_file, _uploadInfo);
    _offset = 0;

    QNetworkRequest request;
    request.setAttribute(AccessManager::EngineTransferAttribute, true);
    _propagator->addToTransferLane(&request);
    request.setRawHeader("Destination", targetUrl().toEncoded());
    _job = new SimpleNetworkJob(_propagator->account(), this);
    _job->prepareRequest("MKCOL", uploadCollectionUrl(_propagator->account(), _uploadInfo._transferid), request);
    connect(_job, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        if (_aborted) {
            done(SyncFileItem::SoftError, tr("Aborted"));
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            chunkedFailed(reply, _job ? _job->errorString() : reply->errorString());
            return;
        }
        putNextChunk();
    });
    _job->start();
}

// Sends one chunk at a time: the handler of an accepted chunk moves _offset and calls this again.
// A file of 25 bytes with _chunkSize 10 gives chunks at 0, 10 and 20 with lengths 10, 10 and 5;
// then _offset is 25 and assemble follows.
void PropagateUpload::putNextChunk()
{
    if (_offset >= _file.size()) {
        assemble();
        return;
    }
    const qint64 length = qMin(_chunkSize, _file.size() - _offset);
    QNetworkRequest request;
    request.setAttribute(AccessManager::EngineTransferAttribute, true);
    _propagator->addToTransferLane(&request);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, length);
    QUrl url = uploadCollectionUrl(_propagator->account(), _uploadInfo._transferid);
    url.setPath(url.path() + QLatin1Char('/') + chunkName(_offset));

    _job = new SimpleNetworkJob(_propagator->account(), this);
    auto *body = new UploadDevice(&_file, _propagator->uploadThrottle(), _job);
    body->setRange(_offset, length);
    body->open(QIODevice::ReadOnly);
    _job->prepareRequest("PUT", url, request, body);
    connect(_job, &SimpleNetworkJob::finishedSignal, this, [this, length](QNetworkReply *reply) {
        if (_aborted) {
            done(SyncFileItem::SoftError, tr("Aborted"));
            return;
        }
        const int status = statusOf(reply);
        if (reply->error() != QNetworkReply::NoError || (status != 200 && status != 201 && status != 204)) {
            chunkedFailed(reply, _job ? _job->errorString() : reply->errorString());
            return;
        }
        _offset += length;
        putNextChunk();
    });
    _job->start();
    if (QNetworkReply *reply = _job->reply()) {
        // A copy, because _offset moves on while progress has to keep this chunk's start: at
        // offset 10 with 4 bytes sent, 14 is reported.
        const qint64 offset = _offset;
        connect(reply, &QNetworkReply::uploadProgress, this,
            [this, offset](qint64 sent, qint64) { _propagator->reportProgress(*_item, offset + sent); });
        sendFromFile(reply, _offset, length);
    }
}

// Asks the server to join the chunks into the target. Reached before the checksum is ready, it
// just notes that, and checksumComputed calls it again, so the MOVE is not sent without its
// checksum header.
void PropagateUpload::assemble()
{
    if (_checksumHeader.isEmpty()) {
        _assembleWaiting = true;
        return;
    }
    QUrl url = uploadCollectionUrl(_propagator->account(), _uploadInfo._transferid);
    url.setPath(url.path() + QStringLiteral("/.file"));
    QNetworkRequest request;
    request.setAttribute(AccessManager::EngineTransferAttribute, true);
    _propagator->addToTransferLane(&request);
    request.setRawHeader("Destination", targetUrl().toEncoded());
    request.setRawHeader("Overwrite", "T");
    request.setRawHeader("OC-Total-Length", QByteArray::number(_file.size()));
    request.setRawHeader("X-OC-Mtime", QByteArray::number(_item->_modtime));
    request.setRawHeader("OC-Checksum", _checksumHeader);
    setConditions(&request);
    _job = new SimpleNetworkJob(_propagator->account(), this);
    _job->prepareRequest("MOVE", url, request);
    connect(_job, &SimpleNetworkJob::finishedSignal, this, &PropagateUpload::transferDone);
    _sent.size = _file.size();
    // Measured from the MOVE, not from the first chunk, because the MOVE is what writes the target
    // and its answer's Date is the base of the time window in transferDone.
    _transferTimer.start();
    _job->start();
}

// Common end for a failed listing, MKCOL, chunk or MOVE. The count is kept in the journal and so
// adds up over runs: after the third failure startChunked no longer resumes the transfer.
void PropagateUpload::chunkedFailed(QNetworkReply *reply, const QString &error)
{
    _item->_httpErrorCode = statusOf(reply);
    _item->_requestId = _job ? _job->requestId() : QByteArray();
    // The chunks on the server stay for the next run, but only for a few failed attempts.
    ++_uploadInfo._errorCount;
    _propagator->journal()->setUploadInfo(_item->_file, _uploadInfo);
    done(SyncFileItem::NormalError, error);
}

QNetworkReply *PropagateUpload::runningReply() const
{
    return _job ? _job->reply() : nullptr;
}

void PropagateUpload::transferDone(QNetworkReply *reply)
{
    const int status = statusOf(reply);
    _item->_httpErrorCode = status;
    _item->_requestId = _job ? _job->requestId() : QByteArray();
    if (_aborted) {
        _file.close();
        done(SyncFileItem::SoftError, tr("Aborted"));
        return;
    }
    if (reply->error() != QNetworkReply::NoError || (status != 200 && status != 201 && status != 204)) {
        _file.close();
        const QString error = _job ? _job->errorString() : reply->errorString();
        // This case returns before chunkedFailed, so a conflict on the target does not count
        // against the saved chunks.
        if (status == 412) {
            // Changed or created on the server since discovery: nothing is overwritten; the next run
            // lists it again and keeps both versions.
            _propagator->journal()->schedulePathForRemoteDiscovery(_item->_file);
            done(SyncFileItem::SoftError,
                _item->_instruction == InstructionNew ? tr("The file appeared on the server meanwhile")
                                                      : tr("The file changed on the server meanwhile"));
            return;
        }
        if (_chunked) {
            chunkedFailed(reply, error);
            return;
        }
        done(SyncFileItem::NormalError, error);
        return;
    }
    // The chunks have been joined, so an empty info replaces the saved transfer and a later run
    // does not try to resume it.
    if (_chunked)
        _propagator->journal()->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
    _changedDuringUpload = FileSystem::fileChanged(_file.fileName(), _item->_size, _item->_modtime);
    _file.close();
    _answerEtag = cleanEtag(reply->rawHeader("ETag"));
    _answerFileId = reply->rawHeader("OC-FileId");
    _sent.modtime = _item->_modtime;
    _sent.modtimeKept = reply->rawHeader("X-OC-MTime").compare("accepted", Qt::CaseInsensitive) == 0;
    const qint64 answered = SyncFileItem::parseHttpDate(QString::fromLatin1(reply->rawHeader("Date")));
    if (answered != 0) {
        // Servers stamp Date at the start or at the end of the request, to the second.
        const qint64 slack = qCeil(_transferTimer.elapsed() / 1000.0) + 1;
        _sent.serverFrom = answered - slack;
        _sent.serverTo = answered + slack;
    }
    // Has to be set before checksumComputed is called below, which goes on to recordTransfer only
    // if it is true.
    _transferSucceeded = true;
    if (_readChecksum) {
        if (_body && _body->checksumComplete()) {
            checksumComputed(_readChecksum->header());
            return;
        }
        // The network did not read the body through (it cannot have sent less, so this is a
        // transport that reads elsewhere): the file is read once more.
        auto *checksum = new ComputeChecksum(this);
        connect(checksum, &ComputeChecksum::done, this, [this, checksum](const QByteArray &header) {
            checksum->deleteLater();
            checksumComputed(header);
        });
        checksum->start(_file.fileName(), ComputeChecksum::uploadType(_propagator->account()->capabilities()));
        return;
    }
    // A PUT sent before its checksum was known waits for it here.
    if (!_checksumHeader.isEmpty())
        recordTransfer();
}

// Runs once both the transfer and the checksum are complete, whichever came last. An ETag in the
// answer is taken directly; otherwise the decision waits for the listing.
void PropagateUpload::recordTransfer()
{
    _sent.checksumHeader = _checksumHeader;
    if (!_answerEtag.isEmpty())
        finishWithEtag(_answerEtag, _answerFileId);
    else
        _propagator->listAfterUpload(this, [this](const SyncFileItemPtr &listed) { etagListed(listed); });
}

// Stops at the first evidence that decides. If the types differ, as with SHA1 listed and SHA256
// sent, the checksums are not comparable and the times decide. With sent.modtime 500, not
// confirmed as kept, and a window of 996 to 1004, a listed time of 1001 is Ours and 1010 is
// NotOurs. Had the server confirmed the time, both would be NotOurs.
PropagateUpload::Listed PropagateUpload::judgeListing(const Sent &sent, const SyncFileItem *listed)
{
    if (!listed || listed->_etag.isEmpty())
        return Listed::Unknown;
    if (listed->isDirectory() || listed->_size != sent.size)
        return Listed::NotOurs;
    const QByteArray listedType = ComputeChecksum::typeOf(listed->_checksumHeader);
    if (!listedType.isEmpty()
        && listedType.compare(ComputeChecksum::typeOf(sent.checksumHeader), Qt::CaseInsensitive) == 0)
        return listed->_checksumHeader.compare(sent.checksumHeader, Qt::CaseInsensitive) == 0 ? Listed::Ours
                                                                                              : Listed::NotOurs;
    // A time of 0 is no evidence, so two zeros do not count as a match.
    if (listed->_modtime == sent.modtime && sent.modtime != 0)
        return Listed::Ours;
    if (sent.modtimeKept)
        return Listed::NotOurs;
    if (listed->_modtime == 0 || sent.serverFrom == 0)
        return Listed::Unknown;
    return listed->_modtime >= sent.serverFrom && listed->_modtime <= sent.serverTo ? Listed::Ours : Listed::NotOurs;
}

// The listing comes back through a callback, so the job may have ended or been aborted by then.
// The three outcomes differ in the tag: the listed one, an empty one, or a further request.
void PropagateUpload::etagListed(const SyncFileItemPtr &listed)
{
    if (isFinished())
        return;
    if (_aborted) {
        done(SyncFileItem::SoftError, tr("Aborted"));
        return;
    }
    switch (judgeListing(_sent, listed.data())) {
    case Listed::Ours:
        finishWithEtag(listed->_etag, listed->_fileId);
        break;
    case Listed::NotOurs:
        // Changed on the server since this upload: without a tag the next run takes the server's
        // state as a change.
        qCInfo(lcUpload) << "The server's" << _item->_file << "changed after the upload; its ETag is not taken";
        finishWithEtag(QByteArray(), QByteArray());
        break;
    case Listed::Unknown:
        fetchEtag();
        break;
    }
}

// Second attempt when the folder listing could not tell, asking for this one file. Unlike
// etagListed it settles for Unknown, so no further request follows.
void PropagateUpload::fetchEtag()
{
    auto *job = new PropfindJob(_propagator->account(), _propagator->davPath(_item->_file), this);
    job->setProperties({"resourcetype", "getlastmodified", "getcontentlength", "getetag", Dav::serverProperty("fileid"),
        Dav::serverProperty("id"), Dav::serverProperty("checksums")});
    connect(job, &PropfindJob::result, this, [this](const QVariantMap &values) {
        if (isFinished())
            return;
        QMap<QString, QString> properties;
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            QStringList texts;
            // A property with several children comes as a list, but fromProperties takes one text
            // for each name, so the parts are joined with spaces: A and B become "A B".
            if (it.value().typeId() == QMetaType::QVariantList) {
                for (const QVariant &child : it.value().toList())
                    texts.append(child.toString());
            } else {
                texts.append(it.value().toString());
            }
            properties.insert(it.key(), texts.join(QLatin1Char(' ')));
        }
        const SyncFileItemPtr listed = SyncFileItem::fromProperties(_item->_file, properties,
            RemotePermissions::UseMountRootProperty);
        // Asked alone, the file's entry is taken unless it shows another write.
        if (judgeListing(_sent, listed.data()) == Listed::NotOurs)
            finishWithEtag(QByteArray(), QByteArray());
        else
            finishWithEtag(listed->_etag, listed->_fileId);
    });
    connect(job, &PropfindJob::finishedWithError, this, [this](QNetworkReply *) {
        if (isFinished())
            return;
        // Uploaded, but its ETag is unknown: an empty one makes the next run compare contents.
        finishWithEtag(QByteArray(), QByteArray());
    });
    job->start();
}

// Last step of an upload that reached the server. An empty fileId keeps the id the item already
// had, whereas an empty etag is stored as such. The record is written even if the file changed
// meanwhile; just the final status differs.
void PropagateUpload::finishWithEtag(const QByteArray &etag, const QByteArray &fileId)
{
    _item->_etag = etag;
    if (!fileId.isEmpty())
        _item->_fileId = fileId;
    _item->_checksumHeader = _checksumHeader;
    SyncJournalFileRecord rec = makeRecord(_file.fileName());
    if (!writeRecord(rec))
        return;
    if (_changedDuringUpload)
        done(SyncFileItem::SoftError, tr("The file changed during the upload; it is uploaded again next time"));
    else
        done(SyncFileItem::Success);
}

} // namespace Kiv
