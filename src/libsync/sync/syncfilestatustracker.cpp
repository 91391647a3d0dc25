/*
 * Derives a path's status on demand from two in-memory maps, the running sync counts and the
 * remembered problems, and falls back to the journal and then the disk. A run raises the counts
 * for its items in slotAboutToPropagate, lowers them one by one in slotItemCompleted and drops
 * what is left in slotSyncFinished. Problems outlive the run and go only when an item completes
 * without one. Each handler updates the maps before it emits, because fileStatus reads them to
 * build the value sent.
 */
#include "sync/syncfilestatustracker.h"

#include "syncjournaldb.h"

#include <QFileInfo>
#include <QMetaMethod>

namespace Kiv {

namespace {
bool isError(SyncFileItem::Status status)
{
    return status == SyncFileItem::FatalError || status == SyncFileItem::NormalError
        || status == SyncFileItem::BlacklistedError || status == SyncFileItem::DetailError;
}

// "a/b" gives "a", and "a" gives "", the folder itself, where the loops that climb with this stop.
QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}
} // namespace

SyncFileStatusTracker::SyncFileStatusTracker(const QString &localPath, SyncJournalDb *journal,
    const ExcludedCheck &isExcluded, QObject *parent)
    : QObject(parent)
    , _localPath(localPath)
    , _journal(journal)
    , _isExcluded(isExcluded)
{
}

QString SyncFileStatusTracker::absolute(const QString &relativePath) const
{
    QString path = _localPath + relativePath;
    // For "" this turns "/data/Sync/" into "/data/Sync"; the size check keeps a bare "/" from
    // becoming empty.
    if (path.endsWith(QLatin1Char('/')) && path.size() > 1)
        path.chop(1);
    return path;
}

bool SyncFileStatusTracker::hasProblemBelow(const QString &path) const
{
    // The slash keeps a problem in "ab/x" from counting for "a". For the folder itself the prefix
    // is empty and matches any problem.
    const QString prefix = path.isEmpty() ? QString() : path + QLatin1Char('/');
    for (auto it = _problems.cbegin(); it != _problems.cend(); ++it) {
        if (it.key().startsWith(prefix))
            return true;
    }
    return false;
}

SyncFileStatus SyncFileStatusTracker::fileStatus(const QString &relativePath)
{
    QString path = relativePath;
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    SyncJournalFileRecord rec;
    bool existsOnDisk = false;
    if (!path.isEmpty()) {
        _journal->getFileRecord(path, &rec);
        // The journal tells a known item's type; only an unknown one is looked at on the disk, once.
        bool isDirectory = rec.isDirectory();
        if (!rec.isValid()) {
            const QFileInfo info(absolute(path));
            existsOnDisk = info.exists();
            isDirectory = info.isDir();
        }
        // Tested before the maps, so an excluded path reports neither syncing nor a problem.
        if (_isExcluded(path, isDirectory))
            return SyncFileStatus(SyncFileStatus::StatusExcluded);
    }

    SyncFileStatus status;
    // The first match wins: a folder with one failed file and another still syncing shows syncing,
    // and the warning appears once its count is gone. The folder itself has no record looked up,
    // hence the separate tests for an empty path.
    if (_syncCount.value(path) > 0)
        status.set(SyncFileStatus::StatusSync);
    else if (_problems.contains(path))
        status.set(isError(_problems.value(path)) ? SyncFileStatus::StatusError : SyncFileStatus::StatusWarning);
    else if ((path.isEmpty() || rec.isDirectory()) && hasProblemBelow(path))
        status.set(SyncFileStatus::StatusWarning);
    else if (path.isEmpty() || rec.isValid())
        status.set(SyncFileStatus::StatusUpToDate);
    else if (existsOnDisk)
        status.set(SyncFileStatus::StatusNew);
    else
        status.set(SyncFileStatus::StatusNone);
    if (rec.isValid() && status.tag() != SyncFileStatus::StatusNone)
        status.setShared(rec._isShared);
    return status;
}

void SyncFileStatusTracker::slotPathTouched(const QString &absolutePath)
{
    const QString &root = _localPath;
    if (!absolutePath.startsWith(root))
        return;
    const QString path = absolutePath.mid(root.size());
    // A counted path already reports syncing through fileStatus. Others get the status here for
    // display only, with no count to undo later.
    if (_syncCount.value(path) > 0)
        return;
    emit fileStatusChanged(absolutePath, SyncFileStatus(SyncFileStatus::StatusSync));
}

// Counting "a/b.txt" also changes "a" and "", so a folder's count is the sum of the items at or
// below it. Entries that reach zero are removed, which keeps the map down to paths still syncing.
void SyncFileStatusTracker::changeSyncCount(const QString &path, int delta)
{
    QString current = path;
    while (true) {
        const int count = _syncCount.value(current) + delta;
        if (count > 0)
            _syncCount.insert(current, count);
        else
            _syncCount.remove(current);
        if (current.isEmpty())
            break;
        current = parentOf(current);
    }
}

void SyncFileStatusTracker::emitWithParents(const QString &path)
{
    QString current = path;
    while (true) {
        // A folder with something below it still syncing shows "SYNC" before and after.
        if (current == path || _syncCount.value(current) == 0)
            emit fileStatusChanged(absolute(current), fileStatus(current));
        if (current.isEmpty())
            break;
        current = parentOf(current);
    }
}

bool SyncFileStatusTracker::hasListener() const
{
    static const QMetaMethod changed = QMetaMethod::fromSignal(&SyncFileStatusTracker::fileStatusChanged);
    return isSignalConnected(changed);
}

void SyncFileStatusTracker::slotAboutToPropagate(const QVector<SyncFileItemPtr> &items)
{
    // All items are counted before the first signal, so every status sent below already reflects
    // the whole run.
    for (const auto &item : items) {
        if (item->_instruction == InstructionNone || item->_instruction == InstructionUpdateMetadata
            || item->_instruction == InstructionIgnore) {
            if (item->_status == SyncFileItem::BlacklistedError)
                _problems.insert(item->_file, item->_status);
            continue;
        }
        changeSyncCount(item->_file, 1);
    }
    if (!hasListener())
        return;
    for (const auto &item : items) {
        if (item->_instruction != InstructionNone && item->_instruction != InstructionUpdateMetadata)
            emit fileStatusChanged(absolute(item->_file), fileStatus(item->_file));
    }
    emit fileStatusChanged(absolute(QString()), fileStatus(QString()));
}

void SyncFileStatusTracker::slotItemCompleted(const SyncFileItemPtr &item)
{
    // Must skip the same instructions as the counting in slotAboutToPropagate; otherwise a count
    // would be lowered that was never raised.
    if (item->_instruction == InstructionNone || item->_instruction == InstructionUpdateMetadata
        || item->_instruction == InstructionIgnore)
        return;
    changeSyncCount(item->_file, -1);
    if (item->_status == SyncFileItem::Success || item->_status == SyncFileItem::NoStatus) {
        // A renamed item may have left a problem under either name, so success clears both.
        _problems.remove(item->_file);
        if (!item->_renameTarget.isEmpty())
            _problems.remove(item->_renameTarget);
    } else {
        _problems.insert(item->_file, item->_status);
    }
    if (hasListener())
        emitWithParents(item->destination());
}

void SyncFileStatusTracker::slotSyncFinished()
{
    // Paths still counted belong to items that never completed. The keys are copied and the map
    // cleared first, or fileStatus would report them as syncing again.
    const QList<QString> stillCounted = _syncCount.keys();
    _syncCount.clear();
    for (const QString &path : stillCounted)
        emit fileStatusChanged(absolute(path), fileStatus(path));
}

} // namespace Kiv
