/*
 * Gathers the outcome of a sync run. Status, folder and errors are set from outside, while
 * finished items go one by one through processCompletedItem, which sorts them into conflicts,
 * errors and kinds of change. Beside a count it keeps the first such item as an example, and the
 * shared pointers keep these items alive until reset.
 */
#include "engine/syncresult.h"

#include "engine/progressdispatcher.h"

#include <QCoreApplication>

namespace Kiv {

SyncResult::SyncResult() = default;

SyncResult::Status SyncResult::status() const
{
    return _status;
}

void SyncResult::setStatus(Status status)
{
    _status = status;
    // Stamped at every status change, so the time also moves when a run is merely being prepared
    // or aborted.
    _syncTime = QDateTime::currentDateTimeUtc();
}

QString SyncResult::statusString() const
{
    switch (_status) {
    case Undefined:
        return QCoreApplication::translate("Kiv::SyncResult", "Undefined");
    case NotYetStarted:
        return QCoreApplication::translate("Kiv::SyncResult", "Not yet Started");
    case SyncPrepare:
        return QCoreApplication::translate("Kiv::SyncResult", "Preparing to sync");
    case SyncRunning:
        return QCoreApplication::translate("Kiv::SyncResult", "Sync is running");
    case SyncAbortRequested:
        return QCoreApplication::translate("Kiv::SyncResult", "Aborting");
    case Success:
        return QCoreApplication::translate("Kiv::SyncResult", "Success");
    case Problem:
        return QCoreApplication::translate("Kiv::SyncResult", "Success, some files were ignored");
    case Error:
        return QCoreApplication::translate("Kiv::SyncResult", "Error");
    case SetupError:
        return QCoreApplication::translate("Kiv::SyncResult", "Setup Error");
    case Paused:
        return QCoreApplication::translate("Kiv::SyncResult", "Sync Paused");
    }
    return {};
}

QStringList SyncResult::errorStrings() const
{
    return _errors;
}

QString SyncResult::errorString() const
{
    return _errors.isEmpty() ? QString() : _errors.first();
}

void SyncResult::appendErrorString(const QString &error)
{
    _errors.append(error);
}

void SyncResult::clearErrors()
{
    _errors.clear();
}

QString SyncResult::folder() const
{
    return _folder;
}

void SyncResult::setFolder(const QString &folder)
{
    _folder = folder;
}

QDateTime SyncResult::syncTime() const
{
    return _syncTime;
}

void SyncResult::reset()
{
    // Assigning a fresh object clears the tallies, so a new counter needs no line here, but a new
    // field that must survive does. The time is put back directly because setStatus would stamp
    // the current one.
    const auto status = _status;
    const auto folder = _folder;
    const auto errors = _errors;
    const auto syncTime = _syncTime;
    *this = SyncResult();
    _status = status;
    _folder = folder;
    _errors = errors;
    _syncTime = syncTime;
}

// An item can set the flags and the locked count and still go on, but a conflict or an error
// returns before the instruction is looked at. An InstructionNew item with an error status
// therefore counts as an error, not as new.
void SyncResult::processCompletedItem(const SyncFileItemPtr &item)
{
    if (!item)
        return;

    if (Progress::isWarningKind(item->_status))
        _foundFilesNotSynced = true;

    // Tested before the status, so a directory operation that failed sets the flag too.
    if (item->isDirectory()
        && (item->_instruction == InstructionNew || item->_instruction == InstructionTypeChange
            || item->_instruction == InstructionRemove || item->_instruction == InstructionRename)) {
        _folderStructureWasChanged = true;
    }

    // No return here: a locked item is also counted as an error if hasErrorStatus says so.
    // Otherwise the status check further down drops it, so it never counts as a change.
    if (item->_status == SyncFileItem::FileLocked) {
        ++_numLockedItems;
        if (!_firstItemLocked)
            _firstItemLocked = item;
    }

    if (item->_status == SyncFileItem::Conflict) {
        // A conflict copy left from an earlier run is reported again as an ignored item.
        if (item->_instruction == InstructionIgnore) {
            ++_numOldConflictItems;
            return;
        }
        ++_numNewConflictItems;
        if (!_firstNewConflictItem)
            _firstNewConflictItem = item;
        return;
    }

    if (item->hasErrorStatus()) {
        ++_numErrorItems;
        if (!_firstItemError)
            _firstItemError = item;
        _errorItems.append(item);
        return;
    }

    // Only items that succeeded or carry no status count as changes.
    if (item->_status != SyncFileItem::NoStatus && item->_status != SyncFileItem::Success)
        return;

    // A type change counts as new. Other instructions, such as a metadata update, leave the counts
    // alone.
    switch (item->_instruction) {
    case InstructionNew:
    case InstructionTypeChange:
        ++_numNewItems;
        if (!_firstItemNew)
            _firstItemNew = item;
        break;
    case InstructionRemove:
        ++_numRemovedItems;
        if (!_firstItemDeleted)
            _firstItemDeleted = item;
        break;
    case InstructionSync:
        ++_numUpdatedItems;
        if (!_firstItemUpdated)
            _firstItemUpdated = item;
        break;
    case InstructionRename:
        ++_numRenamedItems;
        if (!_firstItemRenamed)
            _firstItemRenamed = item;
        break;
    default:
        break;
    }
}

} // namespace Kiv
