/*
 * Fetches the content of one placeholder into a descriptor and settles the result in the journal.
 * start() picks a plain GET or, for an encrypted file, first the metadata of its folder and then a
 * decrypting GET; both transfers end in finishDownload(). Success, failure and cancel all pass
 * through emitFinished(), which lets finished go out once. The setters must have run before
 * start(), and finalize() comes last, because it needs the final status to choose what the record
 * becomes.
 */
#include "hydrationjob.h"

#include "account/account.h"
#include "encryption/getencryptedfilejob.h"
#include "filesystem.h"
#include "network/getfilejob.h"
#include "propagation/encryptedfoldermetadatahandler.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"
#include "vfs.h"

#include <QFile>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>

#include <unistd.h>

namespace Kiv {

Q_LOGGING_CATEGORY(lcHydration, "corvane.sync.vfs.hydrationjob", QtInfoMsg)

HydrationJob::HydrationJob(QObject *parent)
    : QObject(parent)
{
}

HydrationJob::~HydrationJob() = default;

void HydrationJob::setRemoteSyncRootPath(const QString &path)
{
    _remoteSyncRootPath = Utility::noLeadingSlashPath(path);
}

void HydrationJob::setTargetFile(int fd)
{
    _target = std::make_unique<QFile>();
    // On success AutoCloseHandle passes the descriptor to _target; after a failed open it must be
    // closed by hand or it would leak. With a negative fd or a failed open, _target exists but is
    // not open, which is what start() tests.
    if (fd >= 0 && !_target->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        qCWarning(lcHydration) << "Couldn't use the placeholder's descriptor" << _folderPath << _target->errorString();
        ::close(fd);
    }
}

void HydrationJob::start()
{
    if (!_target || !_target->isOpen()) {
        // cancel() may end the job before the timer fires, hence the test of _finished. With this
        // as context, the call is dropped if the job is deleted first.
        QTimer::singleShot(0, this, [this] {
            if (!_finished)
                fail(tr("The placeholder could not be opened for writing."));
        });
        return;
    }
    if (_isEncryptedFile)
        startEncryptedDownload();
    else
        startDownload();
}

void HydrationJob::startDownload()
{
    qCInfo(lcHydration) << "Starting GETFileJob" << _requestId << _folderPath;
    _job = new GETFileJob(_account, Utility::trailingSlashPath(_remoteSyncRootPath) + _folderPath, _target.get(), {},
        {}, 0, this);
    // The transfer thread writes the accepted body into the placeholder itself.
    _job->setDirectFile(_target.get());
    // A negative size sets no expected length; 0 is a real expectation.
    if (_fileTotalSize >= 0)
        _job->setExpectedContentLength(_fileTotalSize);
    connect(_job, &GETFileJob::downloadProgress, this, [this](qint64 received) { emit progress(this, received); });
    connect(_job, &GETFileJob::finishedSignal, this, [this, job = _job.data()] { onGetFinished(job); });
    _job->start();
}

void HydrationJob::startEncryptedDownload()
{
    qCInfo(lcHydration) << "Getting the required info for decrypting" << _requestId << _folderPath;
    // The metadata of the folder that holds the file, reached from the top-level encrypted folder
    // through the sub-folders on the way (any depth).
    const QString folder = _folderPath.section(QLatin1Char('/'), 0, -2);
    // "Enc/a/b.txt" gives the folder "Enc/a". A file directly in the sync root, such as "b.txt",
    // gives an empty folder and fails here, as does a job without a journal.
    if (!_journal || folder.isEmpty()) {
        QTimer::singleShot(0, this, [this] {
            if (!_finished)
                fail(tr("The file is not inside an end-to-end encrypted folder."));
        });
        return;
    }
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(_account, _journal, folder);
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &HydrationJob::slotFetchMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata();
}

// Ends the job for reasons found before a transfer ran, so errorCode() and statusCode() stay 0 and
// only the message tells what happened.
void HydrationJob::fail(const QString &message)
{
    qCCritical(lcHydration) << "Couldn't hydrate" << _folderPath << message;
    _errorString = message;
    _status = Error;
    emitFinished();
}

void HydrationJob::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    // The answer may arrive after cancel(), which does not stop the metadata fetch; a transfer
    // started then would find its target closed.
    if (_isCancelled || _finished)
        return;
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (statusCode != 200 || !metadata || !metadata->isValid()) {
        fail(message.isEmpty() ? tr("The folder's encryption metadata could not be opened.") : message);
        return;
    }
    // The placeholder stands for the server file the journal names; the metadata must still give it
    // the placeholder's name.
    const QString fileName = _folderPath.section(QLatin1Char('/'), -1);
    const QString serverName = _e2eMangledName.section(QLatin1Char('/'), -1);
    // Without a server name in the journal the lookup falls back to the local name. With one, the
    // entry found may carry another original name by now, and the job then fails instead of
    // filling this placeholder.
    const auto *entry = serverName.isEmpty() ? metadata->fileByOriginalName(fileName)
                                             : metadata->fileByEncryptedName(serverName);
    if (!entry || entry->originalFilename != fileName) {
        fail(tr("The file is not in its folder's encryption metadata."));
        return;
    }
    const QString serverPath = _encryptedFolderMetadataHandler->serverPath() + QLatin1Char('/')
        + entry->encryptedFilename;
    qCDebug(lcHydration) << "Found matching encrypted metadata for file, starting download" << _requestId
                         << _folderPath;
    _encryptedJob = new GETEncryptedFileJob(_account, Utility::trailingSlashPath(_remoteSyncRootPath) + serverPath,
        _target.get(), {}, {}, 0, *entry, this);
    if (_fileTotalSize >= 0)
        _encryptedJob->setExpectedContentLength(_fileTotalSize);
    connect(_encryptedJob, &GETEncryptedFileJob::finishedSignal, this,
        [this, job = _encryptedJob.data()] { onEncryptedGetFinished(job); });
    _encryptedJob->start();
}

void HydrationJob::onEncryptedGetFinished(GETEncryptedFileJob *job)
{
    _errorCode = job->networkError();
    _statusCode = job->httpStatusCode();
    _errorString = job->errorString();
    _bytesWritten = job->bytesWritten();
    qCInfo(lcHydration) << "GETEncryptedFileJob finished" << _requestId << _folderPath << _errorCode << _statusCode
                        << _errorString;
    _encryptedJob = nullptr;
    // Nothing of content that did not decrypt was written; it fails as a whole.
    finishDownload();
}

void HydrationJob::onGetFinished(GETFileJob *job)
{
    QNetworkReply *reply = job->reply();
    // The reply can be gone by now. That counts as a network error with status 0, so the test
    // below fails the job.
    _errorCode = reply ? static_cast<int>(reply->error()) : static_cast<int>(QNetworkReply::UnknownNetworkError);
    _statusCode = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    _bytesWritten = job->bytesWritten();
    const QString jobError = job->errorString();

    // Only a whole body counts: a 206 (part of the file) or any other status is a failed download,
    // even without a network error, and so is a body of the wrong size.
    const bool statusOk = _statusCode == 200 || (_statusCode == 204 && _fileTotalSize <= 0);
    // An empty file may come as 204: with _fileTotalSize 0 that passes, with 5 it fails as status
    // 204. The job's own message is preferred, then the reply's, then the status text.
    if (_errorCode != 0 || !jobError.isEmpty() || !statusOk) {
        _errorString = !jobError.isEmpty() ? jobError
            : reply && !reply->errorString().isEmpty() && _errorCode != 0
            ? reply->errorString()
            : tr("Unexpected HTTP status %1 while downloading the file").arg(_statusCode);
    }
    if (_errorString.isEmpty())
        qCInfo(lcHydration) << "GETFileJob finished" << _requestId << _folderPath;
    else
        qCInfo(lcHydration) << "GETFileJob finished" << _requestId << _folderPath << _errorCode << _statusCode
                            << _errorString;
    _job = nullptr;
    finishDownload();
}

void HydrationJob::finishDownload()
{
    // cancel() emits finished itself. The error left by the abort is wiped so that the owner does
    // not report a cancel as a failure.
    if (_isCancelled) {
        _errorCode = 0;
        _statusCode = 0;
        _errorString.clear();
        return;
    }
    if (!_errorString.isEmpty()) {
        _status = Error;
        emitFinished();
        return;
    }
    _status = Success;
    emit progress(this, _bytesWritten);
    emitFinished();
}

void HydrationJob::cancel()
{
    if (_finished)
        return;
    // Set before the aborts: if one ends the transfer while still inside this call,
    // finishDownload() must see a cancel and not an error.
    _isCancelled = true;
    // Aborting the reply stops the transfer thread's writes before abort() returns.
    if (_job) {
        if (QNetworkReply *reply = _job->reply())
            reply->abort();
    }
    if (_encryptedJob)
        _encryptedJob->abort();
    _status = Cancelled;
    emitFinished();
}

void HydrationJob::emitFinished()
{
    if (_finished)
        return;
    _finished = true;
    // Closed before the signal, so that listeners find the content flushed and the descriptor
    // released.
    if (_target)
        _target->close();
    emit finished(this);
}

void HydrationJob::finalize(Vfs *vfs, bool delivered)
{
    // Makes the status final before it is recorded; finished is then emitted from inside
    // finalize().
    if (!_finished)
        cancel();
    if (_status == Success && !delivered) {
        qCWarning(lcHydration) << "The platform did not take the content of" << _requestId << _folderPath;
        _status = Error;
    }

    SyncJournalFileRecord record;
    if (!_journal || !_journal->getFileRecord(_folderPath, &record)) {
        qCWarning(lcHydration) << "could not get file from local DB" << _folderPath;
        return;
    }
    if (!record.isValid()) {
        qCWarning(lcHydration) << "Couldn't find record to update after hydration" << _requestId << _folderPath;
        return;
    }

    const QString localFile = _localPath + _folderPath;
    if (_isCancelled) {
        // The platform drops what a cancelled transfer wrote and leaves the placeholder dehydrated;
        // deleting the file here would risk losing it for good (the next sync could take the
        // missing file for a local deletion). Only a file that is gone is made again.
        if (!FileSystem::fileExists(localFile)) {
            // Rebuilt from the journal, so the new placeholder matches the record, which stays
            // unchanged.
            VfsFileItem item;
            item._file = record.path();
            item._type = record._type;
            item._size = record._fileSize;
            item._modtime = record._modtime;
            item._etag = record._etag;
            item._fileId = record._fileId;
            const auto created = vfs->createPlaceholder(item);
            if (!created)
                qCWarning(lcHydration) << "Couldn't recreate the placeholder after cancellation" << _folderPath
                                       << created.error();
        }
        return;
    }

    // An error puts the record back to a virtual file, even if requestHydration() had marked it
    // for download, so the file can be requested again.
    record._type = _status == Success ? ItemTypeFile : ItemTypeVirtualFile;
    record._fileSize = FileSystem::getSize(localFile);
    const auto stored = _journal->setFileRecord(record);
    if (!stored)
        qCWarning(lcHydration) << "Error when setting the file record to the database" << record.path()
                               << stored.error();
}

} // namespace Kiv
