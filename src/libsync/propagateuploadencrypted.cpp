/*
 * Encrypts one local file in memory and puts it on the server under a random name, then enters its
 * key in the folder's metadata. start checks and reads the file before it asks changeFolder for
 * the change. The first callback encrypts and sends the PUT; its reply handler keeps ETag and file
 * id in members and calls next. The second callback copies them to the item and writes the journal
 * record, provided that no step passed on an error.
 */
#include "propagateuploadencrypted.h"

#include "e2eeapi.h"
#include "e2eecrypto.h"
#include "e2eefolders.h"
#include "filesystem.h"
#include "propagator.h"
#include "simplenetworkjob.h"
#include "syncengine.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QNetworkReply>

namespace Kiv {

namespace {
QByteArray cleanEtag(QByteArray etag)
{
    // W/"5f2" and "5f2" in quotes both become 5f2, so a weak and a strong form of the same tag
    // compare equal.
    if (etag.startsWith("W/"))
        etag = etag.mid(2);
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"'))
        etag = etag.mid(1, etag.size() - 2);
    return etag;
}
} // namespace

PropagateUploadEncrypted::PropagateUploadEncrypted(Propagator *propagator, const SyncFileItemPtr &item,
    E2eeFolders *folders)
    : PropagateItemJob(propagator, item)
    , _folders(folders)
{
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
    // Seconds are scaled to milliseconds for the comparison; a file changed too recently may still
    // be growing and waits.
    if (QDateTime::currentMSecsSinceEpoch() - _item->_modtime * 1000 < SyncEngine::minimumFileAgeForUpload()) {
        done(SyncFileItem::SoftError, tr("The file is still being written; it is uploaded next time"));
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        done(SyncFileItem::NormalError, tr("Could not read %1: %2").arg(QDir::toNativeSeparators(path), file.errorString()));
        return;
    }
    // The callback captures this copy, so an edit made while the folder change is under way does
    // not alter what is sent.
    const QByteArray plain = file.readAll();
    file.close();

    const QString folder = _folders->encryptedFolderOf(_item->_file);
    const QString name = _item->_file.mid(folder.size() + 1);
    // Judged by the file name alone; the content is not examined.
    const QString mimetype = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name();
    _folders->changeFolder(folder, this,
        [this, folder, name, plain, mimetype](const QByteArray &token, FolderMetadata *metadata, E2eeFolders::Next next) {
            // A name may stand for a file or a folder, not both, so the upload stops before
            // anything is sent.
            if (metadata->folderByOriginalName(name)) {
                next(tr("A folder of the same name is in the way"));
                return;
            }
            const auto *existing = metadata->fileByOriginalName(name);
            FolderMetadata::EncryptedFile entry;
            // Keeping the old random name lets the PUT replace the server's file; a new name would
            // leave the old one behind without an entry.
            entry.encryptedFilename = existing ? existing->encryptedFilename : FolderMetadata::newEncryptedName();
            entry.originalFilename = name;
            entry.mimetype = mimetype;
            // Key and nonce are drawn anew for each upload, also for a replaced file: GCM loses
            // its protection when the same pair encrypts two contents.
            entry.encryptionKey = E2eeCrypto::randomBytes(E2eeCrypto::aesKeySize);
            entry.initializationVector = E2eeCrypto::randomBytes(E2eeCrypto::gcmNonceSize);
            const auto cipher = E2eeCrypto::aesGcmEncrypt(entry.encryptionKey, entry.initializationVector, plain);
            if (!cipher) {
                next(cipher.error());
                return;
            }
            // Kept in a member because the second callback needs it after this one has returned.
            _mangled = _folders->serverPath(folder) + QLatin1Char('/') + entry.encryptedFilename;
            const QUrl url = _propagator->davUrl(_mangled);
            QNetworkRequest request;
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
            request.setRawHeader(E2eeApi::tokenHeader, token);
            request.setRawHeader("X-OC-Mtime", QByteArray::number(_item->_modtime));
            auto *job = new SimpleNetworkJob(_propagator->account(), this);
            // This overload stores the array in the job, so the ciphertext may go out of scope
            // before the transfer ends.
            job->prepareRequest("PUT", url, request, *cipher);
            connect(job, &SimpleNetworkJob::finishedSignal, this, [this, job, next, metadata, entry](QNetworkReply *reply) {
                const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                _item->_httpErrorCode = status;
                _item->_requestId = job->requestId();
                if (reply->error() != QNetworkReply::NoError || (status != 200 && status != 201 && status != 204)) {
                    // next takes an empty string as success, so a failure without a text of its
                    // own gets one here.
                    next(job->errorString().isEmpty() ? tr("Upload failed (HTTP status %1)").arg(status) : job->errorString());
                    return;
                }
                // Held in members for now: the item takes them over only if the rest of the folder
                // change succeeds too.
                _etag = cleanEtag(reply->rawHeader("ETag"));
                _fileId = reply->rawHeader("OC-FileId");
                // Added only after the PUT succeeded. Entered earlier, the new key would stand
                // beside content on the server that it cannot decrypt.
                metadata->addFile(entry);
                next(QString());
            });
            job->start();
        },
        [this](const QString &error) {
            // Reached with the error of a step above or of the folder change itself; the item then
            // keeps its former ETag and file id.
            if (!error.isEmpty()) {
                done(SyncFileItem::NormalError, error);
                return;
            }
            _item->_etag = _etag;
            // An answer without a file id leaves the known one in place.
            if (!_fileId.isEmpty())
                _item->_fileId = _fileId;
            _item->_isEncrypted = true;
            _item->_encryptedFileName = _mangled;
            if (writeRecord(makeRecord(_propagator->fullLocalPath(_item->_file))))
                done(SyncFileItem::Success);
        });
}

} // namespace Kiv
