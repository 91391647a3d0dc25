/*
 * Fetches the ciphertext of one file, decrypts it and puts the plain file in the target's place.
 * Control runs from start(), which looks up the key and server name and sends the GET, through
 * transferDone(), which hands the decryption to a worker, to writeFile(), which runs once the
 * worker has finished. The two temporary files belong to the job until the plain one is moved into
 * place, and errors in between go through fail(), which removes them. The worker shares only the
 * _cancelled flag with the job, so it can outlive it.
 */
#include "propagation/propagatedownloadencrypted.h"

#include "encryption/e2eecrypto.h"
#include "encryption/opensslthreadrun.h"
#include "filesystem.h"
#include "network/getfilejob.h"
#include "propagation/e2eefolders.h"
#include "propagation/propagator.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QNetworkReply>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcDownloadEncrypted, "corvane.sync.propagator.downloadencrypted", QtInfoMsg)
} // namespace

// The folders object is borrowed, not owned; only start() reads it.
PropagateDownloadEncrypted::PropagateDownloadEncrypted(Propagator *propagator, const SyncFileItemPtr &item,
    E2eeFolders *folders)
    : PropagateItemJob(propagator, item)
    , _folders(folders)
{
}

// The job may go while a worker still decrypts. The flag is set before the files are removed: a
// worker that finishes later sees it and removes both files itself, and one that checked the flag
// earlier has left them for the call below. In the reverse order a plain file written in between
// could stay behind.
PropagateDownloadEncrypted::~PropagateDownloadEncrypted()
{
    *_cancelled = true;
    discardTemporaries();
}

void PropagateDownloadEncrypted::discardTemporaries()
{
    _cipherFile.close();
    // The name is empty until start() has set it, and _plainPath is empty before the transfer ends
    // and again after the move into place. The destructor comes through here after fail() too;
    // removing a file that is already gone does nothing.
    if (!_cipherFile.fileName().isEmpty())
        _cipherFile.remove();
    if (!_plainPath.isEmpty())
        QFile::remove(_plainPath);
}

// Cleans up before it reports, so no temporary file is left when finished() is emitted.
void PropagateDownloadEncrypted::fail(SyncFileItem::Status status, const QString &error)
{
    discardTemporaries();
    done(status, error);
}

void PropagateDownloadEncrypted::start()
{
    const QString target = _propagator->fullLocalPath(_item->_file);
    if (skipIfLocked(target))
        return;
    const QString folder = _folders->encryptedFolderOf(_item->_file);
    const FolderMetadata *metadata = _folders->metadata(folder);
    // The metadata is searched by the name relative to the folder: with folder "Docs/Private" (12
    // characters) and file "Docs/Private/a.txt", mid(13) gives "a.txt". Missing metadata and a
    // missing entry end the same way below.
    const auto *entry = metadata ? metadata->fileByOriginalName(_item->_file.mid(folder.size() + 1)) : nullptr;
    if (!entry) {
        done(SyncFileItem::NormalError, tr("The file is not described by its folder's encryption metadata"));
        return;
    }
    _item->_encryptedFileName = _folders->serverPath(folder) + QLatin1Char('/') + entry->encryptedFilename;
    // Key and nonce are kept in the job because decryption starts only in transferDone(), after
    // the whole body has arrived.
    _key = entry->encryptionKey;
    _nonce = entry->initializationVector;
    // The ciphertext goes to a hidden file beside the target, is decrypted into another, and only
    // content whose tag matched is moved into place.
    _cipherFile.setFileName(Propagator::temporaryFileName(target));
    _propagator->reportTouched(_cipherFile.fileName());
    // Truncating drops whatever an earlier attempt left under this name, so the body is written
    // from the start.
    if (!_cipherFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail(SyncFileItem::NormalError, tr("Could not write the downloaded data: %1").arg(_cipherFile.errorString()));
        return;
    }
    _job = new GETFileJob(_propagator->account(), _propagator->davPath(_item->_encryptedFileName), &_cipherFile, {},
        _item->_etag, 0, this);
    _job->setBandwidthThrottle(_propagator->downloadThrottle());
    connect(_job, &GETFileJob::finishedSignal, this, &PropagateDownloadEncrypted::transferDone);
    _job->start();
}

QNetworkReply *PropagateDownloadEncrypted::runningReply() const
{
    return _job ? _job->reply() : nullptr;
}

// Reached from abort() when no reply is running. Ending the job during a decryption would remove
// the files the worker is still reading and writing, so that case is left to the watcher's
// handler.
void PropagateDownloadEncrypted::abortIdle()
{
    // A decryption under way ends the job itself when it sees _aborted.
    if (!_decrypting)
        fail(SyncFileItem::SoftError, tr("Aborted"));
}

void PropagateDownloadEncrypted::transferDone()
{
    GETFileJob *job = _job;
    // Buffered bytes may fail to reach the disk only now, so the result is kept. It is looked at
    // after the abort and network checks, which name the earlier cause.
    const bool flushed = _cipherFile.flush();
    _cipherFile.close();
    // Tested before the job's error, because an aborted request also reports an error and would
    // otherwise count as a normal one.
    if (_aborted) {
        fail(SyncFileItem::SoftError, tr("Aborted"));
        return;
    }
    const QString error = job ? job->errorString() : tr("Aborted");
    if (!error.isEmpty()) {
        QNetworkReply *reply = job->reply();
        const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        _item->_httpErrorCode = status;
        _item->_requestId = job->requestId();
        // A file that is gone (404) or no longer matches the request's condition (412) gives a
        // soft error. Other failures are normal errors: 500, for instance, or 0 when no HTTP
        // answer came.
        fail(status == 404 || status == 412 ? SyncFileItem::SoftError : SyncFileItem::NormalError, error);
        return;
    }
    if (!flushed) {
        fail(SyncFileItem::NormalError, tr("Could not write the downloaded data: %1").arg(_cipherFile.errorString()));
        return;
    }
    const QString target = _propagator->fullLocalPath(_item->_file);
    _plainPath = Propagator::temporaryFileName(target);
    _propagator->reportTouched(_plainPath);
    // Set before the worker starts and cleared in the handler, so abortIdle() knows at any moment
    // whether a worker has the files.
    _decrypting = true;
    auto *watcher = new QFutureWatcher<Result<qint64>>(this);
    // Connected before setFuture(), so that even a very quick decryption is noticed. With the job
    // as context, the handler runs in the job's thread and not at all once the job is gone.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        _decrypting = false;
        const auto plain = watcher->result();
        // The ciphertext has served its purpose whether or not the decryption worked.
        _cipherFile.remove();
        // An abort during the decryption takes effect here; even a good result is thrown away.
        if (_aborted) {
            fail(SyncFileItem::SoftError, tr("Aborted"));
            return;
        }
        if (!plain) {
            qCWarning(lcDownloadEncrypted) << "Decrypting" << _item->_file << "failed:" << plain.error();
            fail(SyncFileItem::NormalError,
                tr("The downloaded file could not be decrypted: it was changed on the server or its key is wrong"));
            return;
        }
        writeFile(*plain);
    });
    const QString cipherPath = _cipherFile.fileName();
    const QString plainPath = _plainPath;
    const auto cancelled = _cancelled;
    // Everything is captured by value and the job itself is not, since it may be deleted while
    // this runs.
    watcher->setFuture(runWithOpenSsl([key = _key, nonce = _nonce, cipherPath, plainPath, cancelled] {
        auto result = E2eeCrypto::decryptFile(key, nonce, cipherPath, plainPath);
        if (*cancelled) {
            QFile::remove(cipherPath);
            QFile::remove(plainPath);
        }
        return result;
    }));
}

void PropagateDownloadEncrypted::writeFile(qint64 size)
{
    const QString target = _propagator->fullLocalPath(_item->_file);
    // The server's time is set before the move, so the file never appears at the target with
    // another one.
    FileSystem::setModTime(_plainPath, _item->_modtime);

    SyncFileItem::Status status = SyncFileItem::Success;
    if (QFileInfo(target).isDir()) {
        fail(SyncFileItem::NormalError, tr("A folder is in the way of the downloaded file"));
        return;
    }
    if (QFileInfo::exists(target)) {
        // A local file may be replaced without a copy only if this is an update and it still has
        // the size and time known from before. Otherwise the contents decide: a file equal to the
        // download needs no conflict copy, even if its time changed.
        const bool expected = _item->_instruction == InstructionSync
            && !FileSystem::fileChanged(target, _item->_previousSize, _item->_previousModtime);
        if (!expected && !FileSystem::sameContents(target, _plainPath)) {
            // Never overwrite a local edit: keep it beside the server's version.
            const QDateTime when = QFileInfo(target).lastModified();
            const QString conflict = Utility::makeConflictFileName(target,
                when.isValid() ? when : QDateTime::currentDateTime());
            _propagator->reportTouched(target);
            _propagator->reportTouched(conflict);
            QString renameError;
            // If the local version cannot be moved aside it stays at the target, and the download
            // is dropped.
            if (!FileSystem::rename(target, conflict, &renameError)) {
                fail(SyncFileItem::NormalError,
                    tr("Could not keep the local version as a conflict copy: %1").arg(renameError));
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
            // The download is still installed after this; only the reported outcome differs.
            status = SyncFileItem::Conflict;
        }
    }
    _propagator->reportTouched(target);
    QString renameError;
    if (!FileSystem::uncheckedRenameReplace(_plainPath, target, &renameError)) {
        fail(SyncFileItem::NormalError, tr("Could not move the download into place: %1").arg(renameError));
        return;
    }
    // The file is now the target and no longer the job's to remove.
    _plainPath.clear();
    _item->_size = size;
    _item->_isEncrypted = true;
    // The content is here: a placeholder it replaces goes.
    if (!replacePlaceholder(target))
        return;
    SyncJournalFileRecord rec = makeRecord(target);
    // Read back from disk, because a file system may store times more coarsely than asked, and the
    // journal has to match what later comparisons find.
    rec._modtime = FileSystem::getModTime(target);
    if (writeRecord(rec))
        done(status);
}

} // namespace Kiv
