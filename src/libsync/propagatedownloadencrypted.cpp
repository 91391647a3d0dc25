/*
 * Fetches the ciphertext of one file into memory, decrypts it and moves the result into place on
 * disk. start looks up the server name, key and nonce in the folder's metadata and keeps the
 * latter two in members until transferDone needs them. transferDone sorts out aborts and errors,
 * decrypts, and passes the plain content to writeFile. That writes a temporary file first, sets
 * aside a local version that would be lost, renames, and finally updates the journal.
 */
#include "propagatedownloadencrypted.h"

#include "e2eecrypto.h"
#include "e2eefolders.h"
#include "filesystem.h"
#include "getfilejob.h"
#include "propagator.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>

namespace Kiv {

PropagateDownloadEncrypted::PropagateDownloadEncrypted(Propagator *propagator, const SyncFileItemPtr &item,
    E2eeFolders *folders)
    : PropagateItemJob(propagator, item)
    , _folders(folders)
{
}

void PropagateDownloadEncrypted::start()
{
    const QString target = _propagator->fullLocalPath(_item->_file);
    if (skipIfLocked(target))
        return;
    const QString folder = _folders->encryptedFolderOf(_item->_file);
    const FolderMetadata *metadata = _folders->metadata(folder);
    // The metadata knows names without the folder: for folder "Docs" and file "Docs/a.txt", mid(5)
    // gives "a.txt". Missing metadata and a missing entry both end in the error below.
    const auto *entry = metadata ? metadata->fileByOriginalName(_item->_file.mid(folder.size() + 1)) : nullptr;
    if (!entry) {
        done(SyncFileItem::NormalError, tr("The file is not described by its folder's encryption metadata"));
        return;
    }
    _item->_encryptedFileName = _folders->serverPath(folder) + QLatin1Char('/') + entry->encryptedFilename;
    _key = entry->encryptionKey;
    _nonce = entry->initializationVector;
    _buffer.open(QIODevice::WriteOnly);
    _job = new GETFileJob(_propagator->account(), _propagator->davPath(_item->_encryptedFileName),
        &_buffer, {}, _item->_etag, 0, this);
    _job->setBandwidthThrottle(_propagator->downloadThrottle());
    connect(_job, &GETFileJob::finishedSignal, this, &PropagateDownloadEncrypted::transferDone);
    _job->start();
}

void PropagateDownloadEncrypted::abort()
{
    // Aborting a running reply makes it finish, and transferDone then reports the end because of
    // this flag. Without a reply nothing would call back, so the job is ended here.
    _aborted = true;
    if (_job && _job->reply())
        _job->reply()->abort();
    else
        done(SyncFileItem::SoftError, tr("Aborted"));
}

void PropagateDownloadEncrypted::transferDone()
{
    GETFileJob *job = _job;
    _buffer.close();
    // Checked before the error, since an aborted reply carries an error too and would be reported
    // as a normal one.
    if (_aborted) {
        done(SyncFileItem::SoftError, tr("Aborted"));
        return;
    }
    const QString error = job ? job->errorString() : tr("Aborted");
    if (!error.isEmpty()) {
        QNetworkReply *reply = job->reply();
        const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        _item->_httpErrorCode = status;
        _item->_requestId = job->requestId();
        // 404 and 412 mean that the file went away or changed on the server since discovery, which
        // is a soft error. A status of 0 means that no HTTP answer came.
        done(status == 404 || status == 412 ? SyncFileItem::SoftError : SyncFileItem::NormalError, error);
        return;
    }
    // GCM authenticates the content, so a changed file or a wrong key gives no result instead of
    // garbage. An empty file still gives a result, an empty array, and passes the check below.
    const auto plain = E2eeCrypto::aesGcmDecrypt(_key, _nonce, _buffer.data());
    // Releases the ciphertext before the plain content is written, as both are held in memory
    // whole.
    _buffer.setData(QByteArray());
    if (!plain) {
        done(SyncFileItem::NormalError, tr("The downloaded file could not be decrypted: it was changed on the server or its key is wrong"));
        return;
    }
    writeFile(*plain);
}

void PropagateDownloadEncrypted::writeFile(const QByteArray &plain)
{
    const QString target = _propagator->fullLocalPath(_item->_file);
    QFile tmp(Propagator::temporaryFileName(target));
    _propagator->reportTouched(tmp.fileName());
    // The flush belongs to the check: QFile buffers writes, so a full disk may show up only there.
    // The error text is read before remove(), which resets it.
    if (!tmp.open(QIODevice::WriteOnly | QIODevice::Truncate) || tmp.write(plain) != plain.size() || !tmp.flush()) {
        const QString error = tmp.errorString();
        tmp.remove();
        done(SyncFileItem::NormalError, tr("Could not write the downloaded data: %1").arg(error));
        return;
    }
    tmp.close();
    // Set after closing, because a later write would change the time again; the rename keeps it.
    FileSystem::setModTime(tmp.fileName(), _item->_modtime);

    SyncFileItem::Status status = SyncFileItem::Success;
    if (QFileInfo(target).isDir()) {
        tmp.remove();
        done(SyncFileItem::NormalError, tr("A folder is in the way of the downloaded file"));
        return;
    }
    if (QFileInfo::exists(target)) {
        // True when this is an update and the local file still has the size and time from before.
        // For a new item a file already at the target is never expected.
        const bool expected = _item->_instruction == InstructionSync
            && !FileSystem::fileChanged(target, _item->_previousSize, _item->_previousModtime);
        QFile existing(target);
        // Equal content needs no conflict copy, whatever its time. A file that cannot be read
        // counts as different and is kept.
        const bool same = existing.open(QIODevice::ReadOnly) && existing.readAll() == plain;
        if (!expected && !same) {
            // Never overwrite a local edit: keep it beside the server's version.
            const QDateTime when = QFileInfo(target).lastModified();
            const QString conflict = Utility::makeConflictFileName(target, when.isValid() ? when : QDateTime::currentDateTime());
            _propagator->reportTouched(target);
            _propagator->reportTouched(conflict);
            QString renameError;
            if (!FileSystem::rename(target, conflict, &renameError)) {
                tmp.remove();
                done(SyncFileItem::NormalError, tr("Could not keep the local version as a conflict copy: %1").arg(renameError));
                return;
            }
            ConflictRecord record;
            record.path = conflict.mid(_propagator->fullLocalPath(QString()).size()).toUtf8();
            record.baseFileId = _item->_fileId;
            record.baseModtime = _item->_modtime;
            record.baseEtag = _item->_etag;
            record.initialBasePath = _item->_file.toUtf8();
            _propagator->journal()->setConflictRecord(record);
            _propagator->reportConflictCopy(QString::fromUtf8(record.path));
            // The download still goes into place below; the status is held back until the record
            // is written.
            status = SyncFileItem::Conflict;
        }
    }
    _propagator->reportTouched(target);
    QString renameError;
    if (!FileSystem::uncheckedRenameReplace(tmp.fileName(), target, &renameError)) {
        tmp.remove();
        done(SyncFileItem::NormalError, tr("Could not move the download into place: %1").arg(renameError));
        return;
    }
    // The size of the decrypted file on disk, which is what later local comparisons see, not that
    // of the ciphertext.
    _item->_size = plain.size();
    _item->_isEncrypted = true;
    // The content is here: a placeholder it replaces goes.
    if (!replacePlaceholder(target))
        return;
    SyncJournalFileRecord rec = makeRecord(target);
    // Read back from the disk, since a file system may store times more coarsely than they were
    // set.
    rec._modtime = FileSystem::getModTime(target);
    if (writeRecord(rec))
        done(status);
}

} // namespace Kiv
