#include "propagation/propagatedownload.h"

#include "engine/computechecksum.h"
#include "filesystem.h"
#include "network/getfilejob.h"
#include "propagation/backgroundfilewriter.h"
#include "propagation/propagator.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkReply>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcDownload, "corvane.sync.propagator.download", QtInfoMsg)

constexpr qint64 backgroundWriteThreshold = 4 * 1024 * 1024;
/// Failed attempts to continue a partial download before it is dropped and started over (a server
/// that ignores Range would otherwise fail every resume).
constexpr int maxResumeErrors = 3;

/// Whether a write failed for lack of room: each way of writing the body (the transfer thread, a file,
/// the background writer) reports the system's text for it.
bool isOutOfSpace(const QString &error)
{
    for (const int code : {ENOSPC, EDQUOT}) {
        if (error.contains(QString::fromLocal8Bit(std::strerror(code))))
            return true;
    }
    return false;
}
} // namespace

qint64 PropagateDownload::s_resumableSize = 1024 * 1024;

PropagateDownload::~PropagateDownload()
{
    closeTemporary();
}

QString PropagateDownload::finishWriting()
{
    QString error;
    if (_writer) {
        error = _writer->finish();
        delete _writer;
        _writer = nullptr;
    }
    return error;
}

QString PropagateDownload::closeTemporary()
{
    const QString error = finishWriting();
    _tmp.close();
    return error;
}

bool PropagateDownload::stampAndLook(struct stat *st)
{
    // Bytes Qt's layer left in the file's buffer land first, so the time set stays.
    if (!_tmp.isOpen() || !_tmp.flush())
        return false;
    const timespec times[2] = {{time_t(_item->_modtime), 0}, {time_t(_item->_modtime), 0}};
    if (::futimens(_tmp.handle(), times) != 0)
        qCWarning(lcDownload) << "Could not set the modification time of" << _tmp.fileName() << ":"
                              << std::strerror(errno);
    return ::fstat(_tmp.handle(), st) == 0;
}

void PropagateDownload::start()
{
    SyncJournalDb *journal = _propagator->journal();
    const QString target = _propagator->fullLocalPath(_item->_file);
    // A new file had nothing here to lock; one that appeared since is looked at before it is replaced.
    if (!checkInsideSyncFolder(target) || (_item->_instruction != InstructionNew && skipIfLocked(target)))
        return;
    SyncJournalDb::DownloadInfo info;
    if (_propagator->mayHaveDownloadInfo(_item->_file))
        info = journal->getDownloadInfo(_item->_file);
    qint64 resumeStart = 0;
    bool freshName = false;
    if (info._valid && info._errorCount >= maxResumeErrors) {
        QFile::remove(info._tmpfile);
        info = SyncJournalDb::DownloadInfo();
    }
    if (info._valid && info._etag == _item->_etag && QFileInfo::exists(info._tmpfile)
        && QFileInfo(info._tmpfile).path() == QFileInfo(target).path()) {
        _tmp.setFileName(info._tmpfile);
        resumeStart = QFileInfo(info._tmpfile).size();
        // A complete (or longer) file leaves nothing to ask for: it starts over.
        if (resumeStart > 0 && resumeStart >= _item->_size) {
            QFile::remove(info._tmpfile);
            resumeStart = 0;
        }
    } else {
        if (info._valid && _propagator->isInsideSyncFolder(info._tmpfile))
            QFile::remove(info._tmpfile);
        _tmp.setFileName(Propagator::temporaryFileName(target));
        freshName = true;
    }
    // A fresh name must not exist yet (nor be a link someone put there).
    const QIODevice::OpenMode mode = resumeStart > 0 ? QIODevice::Append
        : freshName                                  ? QIODevice::WriteOnly | QIODevice::NewOnly
                                                     : QIODevice::WriteOnly | QIODevice::Truncate;
    if (!_tmp.open(mode)) {
        done(SyncFileItem::NormalError,
            tr("Could not open the temporary file %1: %2")
                .arg(QDir::toNativeSeparators(_tmp.fileName()), _tmp.errorString()));
        return;
    }
    _propagator->reportTouched(_tmp.fileName());
    // A small body is fetched again rather than resumed: it costs no journal write before and after.
    _resumable = info._valid || _item->_size >= s_resumableSize;
    if (_resumable) {
        SyncJournalDb::DownloadInfo pending;
        pending._tmpfile = _tmp.fileName();
        pending._etag = _item->_etag;
        pending._errorCount = info._valid ? info._errorCount : 0;
        pending._valid = true;
        journal->setDownloadInfo(_item->_file, pending);
    }

    // The transfer thread writes the body into the file itself where it can; otherwise (Qt's layer, a
    // bandwidth limit) large files are written beside the GUI thread; for small ones a thread costs more
    // than it saves.
    QIODevice *device = &_tmp;
    if (_item->_size - resumeStart >= backgroundWriteThreshold) {
        _writer = new BackgroundFileWriter(_tmp.handle(), this);
        device = _writer;
    }
    _job = new GETFileJob(_propagator->account(), _propagator->davPath(_item->_file), device, {}, _item->_etag,
        resumeStart, this);
    _job->setDirectFile(&_tmp);
    _job->setTransferLane(_propagator->transferLane());
    _job->setExpectedContentLength(_item->_size - resumeStart);
    _job->setBandwidthThrottle(_propagator->downloadThrottle());
    connect(_job, &GETFileJob::finishedSignal, this, &PropagateDownload::transferDone);
    _job->start();
    if (QNetworkReply *reply = _job->reply()) {
        connect(reply, &QNetworkReply::downloadProgress, this, [this, resumeStart](qint64 received, qint64) {
            // A body that arrives whole in one notice has no progress to show before its item completes.
            if (!_progressShown && resumeStart + received >= _item->_size)
                return;
            _progressShown = true;
            _propagator->reportProgress(*_item, resumeStart + received);
        });
    }
}

QNetworkReply *PropagateDownload::runningReply() const
{
    return _job ? _job->reply() : nullptr;
}

void PropagateDownload::discardTemporary()
{
    closeTemporary();
    _tmp.remove();
    if (_resumable)
        _propagator->journal()->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
}

bool PropagateDownload::keepLocalAsConflictCopy(const QString &target)
{
    const QDateTime when = QFileInfo(target).lastModified();
    const QString conflict = Utility::makeConflictFileName(target,
        when.isValid() ? when : QDateTime::currentDateTime());
    _propagator->reportTouched(target);
    _propagator->reportTouched(conflict);
    QString error;
    if (!FileSystem::rename(target, conflict, &error)) {
        discardTemporary();
        done(SyncFileItem::NormalError, tr("Could not keep the local version as a conflict copy: %1").arg(error));
        return false;
    }
    ConflictRecord record;
    record.path = conflict.mid(_propagator->fullLocalPath(QString()).size()).toUtf8();
    record.baseFileId = _item->_fileId;
    record.baseModtime = _item->_modtime;
    record.baseEtag = _item->_etag;
    record.initialBasePath = _item->_file.toUtf8();
    _propagator->journal()->setConflictRecord(record);
    _propagator->reportConflictCopy(QString::fromUtf8(record.path));
    return true;
}

void PropagateDownload::transferDone()
{
    GETFileJob *job = _job;
    const QString writeError = finishWriting();
    QString error = job ? job->errorString() : tr("Aborted");
    if (error.isEmpty() && !writeError.isEmpty())
        error = tr("Could not write the downloaded data: %1").arg(writeError);
    if (_aborted || !error.isEmpty())
        _tmp.close();
    if (_aborted) {
        // The temporary file stays for resuming; the target was never touched. On a full disk it goes:
        // what it holds keeps every other write from happening.
        if (!_resumable || _propagator->localDiskFull())
            discardTemporary();
        done(SyncFileItem::SoftError, tr("Aborted"));
        return;
    }
    if (!error.isEmpty()) {
        QNetworkReply *reply = job->reply();
        const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        _item->_httpErrorCode = status;
        _item->_requestId = job->requestId();
        if (status == 404 || status == 412 || (job->etag() != _item->_etag && !job->etag().isEmpty())) {
            // Changed or gone on the server since discovery: the next run decides again.
            discardTemporary();
            done(SyncFileItem::SoftError, error);
            return;
        }
        if (isOutOfSpace(error)) {
            // The part written keeps the disk full, and with it every other write (the journal's too):
            // it goes with its resume entry, and the run stops with one error instead of one per file.
            discardTemporary();
            if (_propagator->noteLocalDiskFull()) {
                done(SyncFileItem::SoftError, tr("Not enough free space on the local disk"));
                return;
            }
            done(SyncFileItem::FatalError,
                tr("There is not enough free space on the local disk for %1. The sync stopped; it continues "
                   "once space is freed.")
                    .arg(QDir::toNativeSeparators(_item->_file)));
            return;
        }
        if (!reply || reply->error() == QNetworkReply::NoError || status == 416 || !_resumable) {
            discardTemporary(); // local trouble, a bad range or a small body: start over next time
        } else {
            // The partial file stays for resuming, but only for a few failed attempts.
            SyncJournalDb::DownloadInfo info = _propagator->journal()->getDownloadInfo(_item->_file);
            if (info._valid) {
                ++info._errorCount;
                _propagator->journal()->setDownloadInfo(_item->_file, info);
            }
        }
        done(SyncFileItem::NormalError, error);
        return;
    }

    // The server's time goes on through the still open file; one look at it then gives the size, and the
    // stored time the record takes.
    struct stat written { };
    const bool looked = stampAndLook(&written);
    _tmp.close();
    _writtenModtime = written.st_mtime;
    _written = looked ? WrittenStamp::of(written) : WrittenStamp();
    if (!looked || written.st_size != _item->_size) {
        discardTemporary();
        done(SyncFileItem::SoftError, tr("The file changed on the server during the download"));
        return;
    }
    const QByteArray listed = _item->_checksumHeader;
    if (listed.isEmpty() || !ComputeChecksum::isSupportedType(ComputeChecksum::typeOf(listed))) {
        installDownload();
        return;
    }
    // The whole file is checked, also the part an earlier run downloaded.
    auto *checksum = new ComputeChecksum(this);
    connect(checksum, &ComputeChecksum::done, this, [this, checksum, listed](const QByteArray &computed) {
        checksum->deleteLater();
        if (_aborted) {
            done(SyncFileItem::SoftError, tr("Aborted"));
            return;
        }
        if (computed.isEmpty()
            || computed.mid(computed.indexOf(':')).compare(listed.mid(listed.indexOf(':')), Qt::CaseInsensitive) != 0) {
            // Bad data never replaces the local file.
            discardTemporary();
            done(SyncFileItem::NormalError,
                tr("The downloaded file does not match the checksum the server lists for it"));
            return;
        }
        installDownload();
    });
    checksum->start(_tmp.fileName(), ComputeChecksum::typeOf(listed));
}

void PropagateDownload::installDownload()
{
    const QString target = _propagator->fullLocalPath(_item->_file);
    SyncFileItem::Status status = SyncFileItem::Success;
    if (!checkInsideSyncFolder(target)) {
        discardTemporary();
        return;
    }
    // A file new to this side takes its place in one step, unless something was made there meanwhile (then
    // it is looked at as below). The write is reported before the event loop runs again, which is before
    // anyone hears of it.
    if (_item->_instruction == InstructionNew && FileSystem::renameNoReplace(_tmp.fileName(), target) == 0) {
        _propagator->reportTouched(target);
        finishInstall(target, SyncFileItem::Success);
        return;
    }
    struct stat existing { };
    const bool exists = ::stat(QFile::encodeName(target).constData(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        discardTemporary();
        done(SyncFileItem::NormalError, tr("A folder is in the way of the downloaded file"));
        return;
    }
    if (exists && FileSystem::isFileLocked(target)) {
        discardTemporary();
        skipIfLocked(target);
        return;
    }
    // A file the download replaces keeps the mode the user gave it (read-only, private, executable).
    const bool keepMode = exists && S_ISREG(existing.st_mode);
    if (exists) {
        const bool expected = _item->_instruction == InstructionSync
            && !FileSystem::fileChanged(target, _item->_previousSize, _item->_previousModtime);
        if (!expected && !FileSystem::sameContents(target, _tmp.fileName())) {
            if (!keepLocalAsConflictCopy(target))
                return;
            status = SyncFileItem::Conflict;
        }
    }
    if (keepMode)
        (void)::chmod(QFile::encodeName(_tmp.fileName()).constData(), existing.st_mode & 07777);
    _propagator->reportTouched(target);
    QString renameError;
    if (!FileSystem::uncheckedRenameReplace(_tmp.fileName(), target, &renameError)) {
        discardTemporary();
        done(SyncFileItem::NormalError, tr("Could not move the download into place: %1").arg(renameError));
        return;
    }
    finishInstall(target, status);
}

void PropagateDownload::finishInstall(const QString &target, SyncFileItem::Status status)
{
    // The temporary name is gone, and the target is the file written and looked at (a rename keeps the
    // inode and the time): the engine takes both as they are instead of looking again.
    _propagator->reportWritten(_tmp.fileName(), WrittenStamp());
    if (_resumable)
        _propagator->journal()->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
    // The content is here: a placeholder it replaces goes.
    if (!replacePlaceholder(target))
        return;
    SyncJournalFileRecord rec;
    if (_propagator->vfs()) {
        // A virtual-files plug-in may have touched the file since.
        rec = makeRecord(target);
        rec._modtime = FileSystem::getModTime(target);
    } else {
        _propagator->reportWritten(target, _written);
        rec = _item->toSyncJournalFileRecord();
        rec._inode = _written.inode;
        rec._modtime = _writtenModtime;
    }
    if (writeRecord(rec))
        done(status);
}

} // namespace Kiv
