/*
 * Keeps two sets of local paths: those gathered for the next run and those the current run has yet
 * to confirm. Starting a partial run moves the first set into the second. Item results then strike
 * paths from the second or add them to the first, so the start call must come before them, and the
 * end of the run merges or drops the rest.
 */
#include "engine/localdiscoverytracker.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcLocalDiscoveryTracker, "corvane.sync.localdiscoverytracker", QtInfoMsg)

namespace Kiv {

LocalDiscoveryTracker::LocalDiscoveryTracker(QObject *parent)
    : QObject(parent)
{
}

void LocalDiscoveryTracker::addTouchedPath(const QString &relativePath)
{
    qCDebug(lcLocalDiscoveryTracker) << "inserted touched" << relativePath;
    _localDiscoveryPaths.insert(relativePath);
}

void LocalDiscoveryTracker::startSyncFullDiscovery()
{
    _localDiscoveryPaths.clear();
    _previousLocalDiscoveryPaths.clear();
}

void LocalDiscoveryTracker::startSyncPartialDiscovery()
{
    _previousLocalDiscoveryPaths = std::move(_localDiscoveryPaths);
    // A moved-from std::set is valid but its content is unspecified, so it is emptied explicitly
    // before new touches arrive.
    _localDiscoveryPaths.clear();
}

void LocalDiscoveryTracker::slotItemCompleted(const SyncFileItemPtr &item)
{
    if (!item)
        return;
    const bool ok = item->_status == SyncFileItem::Success || item->_status == SyncFileItem::Conflict
        || (item->_status == SyncFileItem::NoStatus && item->_instruction == InstructionNone);
    if (ok) {
        _previousLocalDiscoveryPaths.erase(item->_file);
        if (!item->_renameTarget.isEmpty())
            _previousLocalDiscoveryPaths.erase(item->_renameTarget);
    } else {
        // Keep it for the next run whatever happens to this one; a move that did not happen keeps both
        // names, or the next run sees only the old one gone.
        _localDiscoveryPaths.insert(item->_file);
        if (!item->_renameTarget.isEmpty())
            _localDiscoveryPaths.insert(item->_renameTarget);
    }
}

void LocalDiscoveryTracker::slotSyncFinished(bool success)
{
    // If a and b were handed over and only a completed, a failed run puts just b back.
    if (!success)
        _localDiscoveryPaths.insert(_previousLocalDiscoveryPaths.begin(), _previousLocalDiscoveryPaths.end());
    _previousLocalDiscoveryPaths.clear();
}

} // namespace Kiv
