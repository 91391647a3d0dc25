/*
 * Holds what the jobs for single items share: ending, aborting, checks before local changes, and
 * writing the journal. Outcomes pass through done(), which records the first one and emits
 * finished() later from the event loop. The helpers that return bool may already have ended the
 * job through done(), so a caller has to look at the result and simply return.
 */
#include "propagation/propagateitemjob.h"

#include "filesystem.h"
#include "propagation/propagator.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QDir>
#include <QNetworkReply>
#include <QTimer>

namespace Kiv {

PropagateItemJob::PropagateItemJob(Propagator *propagator, const SyncFileItemPtr &item)
    : PropagatorJob(item, propagator)
    , _propagator(propagator)
{
}

PropagateItemJob::~PropagateItemJob() = default;

void PropagateItemJob::abort()
{
    // Set before the reply is aborted, because abort() can emit the reply's finished signal at
    // once and the handler reads this flag.
    _aborted = true;
    if (QNetworkReply *reply = runningReply())
        reply->abort();
    else
        abortIdle();
}

void PropagateItemJob::abortIdle()
{
    done(SyncFileItem::SoftError, tr("Aborted"));
}

void PropagateItemJob::done(SyncFileItem::Status status, const QString &errorString)
{
    // The first outcome stands: an abort that arrives after an error does not replace it.
    if (_finished)
        return;
    _finished = true;
    _item->_status = status;
    // An empty text leaves an error string already in the item as it is.
    if (!errorString.isEmpty())
        _item->_errorString = errorString;
    // Always from the event loop, so a job that fails at once reports in the same order as any other.
    QTimer::singleShot(0, this, [this] {
        emit finished(_item);
        deleteLater();
    });
}

bool PropagateItemJob::checkInsideSyncFolder(const QString &path)
{
    if (_propagator->isInsideSyncFolder(path))
        return true;
    done(SyncFileItem::NormalError,
        tr("%1 does not lie inside the sync folder; it was left alone").arg(QDir::toNativeSeparators(path)));
    return false;
}

bool PropagateItemJob::skipIfLocked(const QString &path)
{
    if (!FileSystem::isFileLocked(path))
        return false;
    _propagator->reportLockedFile(path);
    done(SyncFileItem::FileLocked,
        tr("%1 is locked by another program; it is synced once it is unlocked").arg(QDir::toNativeSeparators(path)));
    return true;
}

SyncJournalFileRecord PropagateItemJob::makeRecord(const QString &localFile) const
{
    return _item->toSyncJournalFileRecordWithInode(localFile);
}

bool PropagateItemJob::writeRecord(const SyncJournalFileRecord &record)
{
    const auto result = _propagator->journal()->setFileRecord(record);
    if (!result) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database: %1").arg(result.error()));
        return false;
    }
    return true;
}

bool PropagateItemJob::replacePlaceholder(const QString &target)
{
    Vfs *vfs = _propagator->vfs();
    // Without virtual files there is nothing to replace, which counts as success.
    if (!vfs)
        return true;
    const QString placeholder = target + vfs->fileSuffix();
    _propagator->reportTouched(placeholder);
    const auto converted = vfs->convertToPlaceholder(target, VfsFileItem::fromItem(*_item), placeholder);
    if (!converted) {
        done(SyncFileItem::NormalError, converted.error());
        return false;
    }
    return true;
}

bool PropagateItemJob::moveRecords(const QString &from, const QString &to)
{
    SyncJournalDb *journal = _propagator->journal();
    // The records are collected first, because the deletion below would leave nothing to read.
    QVector<SyncJournalFileRecord> records;
    const bool ok = journal->getFilesBelowPath(from.toUtf8(),
        [&](const SyncJournalFileRecord &rec) { records.append(rec); });
    if (!ok) {
        done(SyncFileItem::FatalError, tr("Error reading the database"));
        return false;
    }
    journal->deleteFileRecord(from, true);
    for (SyncJournalFileRecord rec : std::as_const(records)) {
        // Moving "A" to "B/C" turns "A/x.txt" into "B/C/x.txt"; the record of "A" itself has an
        // empty rest and becomes "B/C".
        rec._path = (to + rec.path().mid(from.size())).toUtf8();
        // Server paths of encrypted items below a moved folder whose server path is its clear path
        // (a top-level encrypted folder, or a clear folder above one) move along.
        const QString mangled = rec.e2eMangledName();
        // The slash keeps a sibling out: "A/" does not match "AB/x". Server paths that do not
        // begin this way stay unchanged.
        if (mangled.startsWith(from + QLatin1Char('/')))
            rec._e2eMangledName = (to + mangled.mid(from.size())).toUtf8();
        if (!writeRecord(rec))
            return false;
    }
    return true;
}

} // namespace Kiv
