/*
 * Runs one encrypted upload as a chain of asynchronous steps. start() turns away files that are
 * gone, changed, locked or too fresh and encrypts the rest on a worker thread; upload() then hands
 * three callbacks to E2eeFolders::changeFolder, for the PUT, for the outcome and for deleting the
 * former body. State such as _entry, _cipherPath, _mangled and _oldMangled lives in members
 * because the callbacks run after the method that set it has returned. The new ETag and file id
 * reach _item only in the outcome callback, when no error came back.
 */
#include "propagation/propagateuploadencrypted.h"

#include "encryption/e2eeapi.h"
#include "encryption/e2eecrypto.h"
#include "encryption/opensslthreadrun.h"
#include "filesystem.h"
#include "network/etag.h"
#include "network/simplenetworkjob.h"
#include "propagation/e2eefolders.h"
#include "propagation/propagator.h"

#include "propagation/uploaddevice.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QNetworkReply>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcPropagateUploadEncrypted, "corvane.sync.propagator.uploadencrypted", QtInfoMsg)
} // namespace

PropagateUploadEncrypted::PropagateUploadEncrypted(Propagator *propagator, const SyncFileItemPtr &item,
    E2eeFolders *folders)
    : PropagateItemJob(propagator, item)
    , _folders(folders)
{
}

// The flag is set before the file is removed, which covers both orders of events: a worker that
// ends later sees the flag and removes the file itself, and one that checked the flag earlier had
// finished writing, so the removal here finds its file.
PropagateUploadEncrypted::~PropagateUploadEncrypted()
{
    *_cancelled = true;
    removeCipherFile();
}

void PropagateUploadEncrypted::removeCipherFile()
{
    // Empty until start() gets as far as encrypting, so a job that stopped earlier removes
    // nothing. On a second call QFile::remove finds no file and just returns false.
    if (!_cipherPath.isEmpty())
        QFile::remove(_cipherPath);
}

void PropagateUploadEncrypted::start()
{
    const QString path = _propagator->fullLocalPath(_item->_file);
    if (!QFileInfo(path).isFile()) {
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

    // The content is encrypted into a hidden file beside it, off the GUI thread, before the folder
    // is locked; the upload then streams that file.
    _entry.encryptionKey = E2eeCrypto::randomBytes(E2eeCrypto::aesKeySize);
    // Key and nonce are both drawn anew for each attempt, because AES-GCM loses its protection
    // when a nonce is used twice with one key.
    _entry.initializationVector = E2eeCrypto::randomBytes(E2eeCrypto::gcmNonceSize);
    _cipherPath = Propagator::temporaryFileName(path);
    _propagator->reportTouched(_cipherPath);
    auto *watcher = new QFutureWatcher<Result<qint64>>(this);
    // Connected before setFuture() so that the end of a quick worker is not missed. The watcher is
    // a child of this job, so the callback does not run once the job is destroyed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, path] {
        watcher->deleteLater();
        const auto encrypted = watcher->result();
        if (!encrypted) {
            removeCipherFile();
            done(SyncFileItem::NormalError,
                tr("Could not encrypt %1: %2").arg(QDir::toNativeSeparators(path), encrypted.error()));
            return;
        }
        // Second check against discovery, as the file may have been written to while the worker
        // read it. The byte count must match too: if discovery saw 1000 bytes and encryptFile
        // returned 1200, the ciphertext is dropped and the item ends with a soft error.
        if (*encrypted != _item->_size || FileSystem::fileChanged(path, _item->_size, _item->_modtime)) {
            removeCipherFile();
            done(SyncFileItem::SoftError, tr("The file changed since discovery; it is uploaded next time"));
            return;
        }
        upload(path);
    });
    // The worker gets copies and a share of the flag, not this, since it can outlive the job.
    const QByteArray key = _entry.encryptionKey;
    const QByteArray nonce = _entry.initializationVector;
    const QString cipherPath = _cipherPath;
    const auto cancelled = _cancelled;
    watcher->setFuture(runWithOpenSsl([key, nonce, path, cipherPath, cancelled] {
        auto result = E2eeCrypto::encryptFile(key, nonce, path, cipherPath);
        // The job went away meanwhile: nobody else removes the file now.
        if (*cancelled)
            QFile::remove(cipherPath);
        return result;
    }));
}

void PropagateUploadEncrypted::upload(const QString &path)
{
    const QString folder = _folders->encryptedFolderOf(_item->_file);
    // The name in the metadata is relative to the encrypted folder: for folder "Docs" and _file
    // "Docs/a.txt", mid(5) gives "a.txt".
    const QString name = _item->_file.mid(folder.size() + 1);
    _entry.originalFilename = name;
    _entry.mimetype = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name();
    // The modification time travels in the metadata; the server keeps its own time of the upload.
    _entry.modified = _item->_modtime;
    // Every version goes up under a new name: the old body stays readable until the metadata that
    // names the new one is stored, and only then goes.
    _entry.encryptedFilename = FolderMetadata::newEncryptedName();
    // Every path of the first callback ends in a next() call, with an error text to give up or an
    // empty string once the entry is in the metadata. The metadata pointer is used again when the
    // PUT finishes, so it must stay valid until next() is called.
    _folders->changeFolder(
        folder, this,
        [this, folder, name](const QByteArray &token, FolderMetadata *metadata, E2eeFolders::Next next) {
            if (metadata->folderByOriginalName(name)) {
                next(tr("A folder of the same name is in the way"));
                return;
            }
            // The old name is copied out before addFile() can alter the metadata that existing
            // points into. A file new to the folder leaves _oldMangled empty, which the last
            // callback takes as nothing to delete.
            const auto *existing = metadata->fileByOriginalName(name);
            _oldMangled = existing ? _folders->serverPath(folder) + QLatin1Char('/') + existing->encryptedFilename
                                   : QString();
            _mangled = _folders->serverPath(folder) + QLatin1Char('/') + _entry.encryptedFilename;
            _cipherFile.setFileName(_cipherPath);
            if (!_cipherFile.open(QIODevice::ReadOnly)) {
                next(tr("Could not read the encrypted file: %1").arg(_cipherFile.errorString()));
                return;
            }
            QNetworkRequest request;
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
            request.setHeader(QNetworkRequest::ContentLengthHeader, _cipherFile.size());
            request.setRawHeader(E2eeApi::tokenHeader, token);
            auto *job = new SimpleNetworkJob(_propagator->account(), this);
            auto *body = new UploadDevice(&_cipherFile, _propagator->uploadThrottle(), job);
            body->open(QIODevice::ReadOnly);
            job->prepareRequest("PUT", _propagator->davUrl(_mangled), request, body);
            connect(job, &SimpleNetworkJob::finishedSignal, this, [this, job, next, metadata](QNetworkReply *reply) {
                _cipherFile.close();
                const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                _item->_httpErrorCode = status;
                _item->_requestId = job->requestId();
                if (reply->error() != QNetworkReply::NoError || (status != 200 && status != 201 && status != 204)) {
                    next(job->errorString().isEmpty() ? tr("Upload failed (HTTP status %1)").arg(status)
                                                      : job->errorString());
                    return;
                }
                _etag = cleanEtag(reply->rawHeader("ETag"));
                _fileId = reply->rawHeader("OC-FileId");
                metadata->addFile(_entry);
                next(QString());
            });
            job->start();
            // sent counts ciphertext bytes and is capped at the item's size, so 1016 sent for a
            // 1000-byte item is reported as 1000.
            if (QNetworkReply *reply = job->reply()) {
                connect(reply, &QNetworkReply::uploadProgress, this,
                    [this](qint64 sent, qint64) { _propagator->reportProgress(*_item, qMin(sent, _item->_size)); });
            }
        },
        [this](const QString &error) {
            // Done on success and failure alike, so that the ciphertext does not stay behind in
            // the local folder.
            removeCipherFile();
            if (!error.isEmpty()) {
                done(SyncFileItem::NormalError, error);
                return;
            }
            _item->_etag = _etag;
            if (!_fileId.isEmpty())
                _item->_fileId = _fileId;
            _item->_isEncrypted = true;
            _item->_encryptedFileName = _mangled;
            if (writeRecord(makeRecord(_propagator->fullLocalPath(_item->_file))))
                done(SyncFileItem::Success);
        },
        [this](const QByteArray &token, std::function<void()> next) {
            if (_oldMangled.isEmpty()) {
                next();
                return;
            }
            // The stored metadata no longer names the old body. Should this fail, the old body stays
            // on the server unread, which costs space but no data.
            QNetworkRequest request;
            request.setRawHeader(E2eeApi::tokenHeader, token);
            auto *job = new SimpleNetworkJob(_propagator->account(), this);
            job->prepareRequest("DELETE", _propagator->davUrl(_oldMangled), request);
            connect(job, &SimpleNetworkJob::finishedSignal, this, [this, next](QNetworkReply *reply) {
                const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                // A 404 means the body is already gone. next() follows whatever the status, so a
                // failed removal does not hold up the folder change.
                if (status != 404 && (status < 200 || status >= 300))
                    qCWarning(lcPropagateUploadEncrypted)
                        << "The previous body" << _oldMangled << "could not be removed:" << status;
                next();
            });
            job->start();
        });
}

} // namespace Kiv
