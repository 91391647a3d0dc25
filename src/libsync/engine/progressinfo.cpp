/*
 * Counts the work of one sync run in files and in bytes and derives smoothed rates and times left
 * from it. Totals are built first with adjustTotalsForFile, because completed amounts are capped
 * at them. During propagation, setProgressItem and setProgressComplete update the amounts, and
 * updateEstimates samples all counters. Completed bytes are the finished items' sizes plus the
 * partial amounts of the items in transfer.
 */
#include "engine/progressinfo.h"

#include <cmath>

namespace Kiv {

namespace {
// Samples before an estimate is shown as a time left.
constexpr int trustedEstimateUpdates = 3;
} // namespace

// ---- ProgressInfo::Counter

ProgressInfo::Estimates ProgressInfo::Counter::estimates() const
{
    Estimates e;
    e.estimatedBandwidth = qint64(std::llround(_progressPerSec));
    // With 5000 bytes left at 1000 per second this gives 5000 ms. Without a rate the time stays 0,
    // which therefore does not by itself mean finished.
    if (_progressPerSec > 0 && remaining() > 0)
        e.estimatedEta = quint64(std::llround(double(remaining()) / _progressPerSec * 1000.0));
    return e;
}

void ProgressInfo::Counter::update(double elapsedSeconds)
{
    // Besides avoiding a division by zero, returning early leaves _prevCompleted alone, so the
    // progress made counts in the next sample.
    if (elapsedSeconds <= 0)
        return;
    const double rate = double(_completed - _prevCompleted) / elapsedSeconds;
    // The weight of the old rate is 0 for the first sample, then 0.27, then 0.459, and approaches
    // 0.9. Samples of 1000 and 2000 per second thus give 1000, then 0.27 * 1000 + 0.73 * 2000 =
    // 1730.
    const double smoothing = 0.9 * (1.0 - _initialSmoothing);
    _initialSmoothing *= 0.7;
    _progressPerSec = smoothing * _progressPerSec + (1.0 - smoothing) * qMax(0.0, rate);
    _prevCompleted = _completed;
}

void ProgressInfo::Counter::setCompleted(qint64 completed)
{
    _completed = qMin(completed, _total);
    // When the amount falls, as for a transfer that starts over, the baseline falls with it, so
    // the next sample measures from the new position.
    _prevCompleted = qMin(_prevCompleted, _completed);
}

// ---- ProgressInfo

ProgressInfo::ProgressInfo() = default;

void ProgressInfo::reset()
{
    *this = ProgressInfo();
}

ProgressInfo::Status ProgressInfo::status() const
{
    return _status;
}

void ProgressInfo::setStatus(Status status)
{
    _status = status;
}

// Totals, finished bytes and bytes in transfer all use this test, which keeps them comparable.
bool ProgressInfo::isSizeDependent(const SyncFileItem &item)
{
    // Placeholders transfer no content.
    return !item.isDirectory()
        && (item._instruction == InstructionConflict || item._instruction == InstructionSync
            || item._instruction == InstructionNew || item._instruction == InstructionTypeChange)
        && item._type != ItemTypeVirtualFile && item._type != ItemTypeVirtualFileDehydration;
}

void ProgressInfo::adjustTotalsForFile(const SyncFileItem &item)
{
    // Items that only touch the journal are not counted as work.
    if (!item._isRestoration
        && (item._instruction == InstructionNone || item._instruction == InstructionIgnore
            || item._instruction == InstructionUpdateMetadata || item._instruction == InstructionUpdateVfsMetadata)) {
        return;
    }
    _fileProgress._total += 1;
    if (isSizeDependent(item))
        _sizeProgress._total += item._size;
}

void ProgressInfo::setProgressItem(const SyncFileItem &item, qint64 completed)
{
    // Reuses the entry of a known path, so its smoothed rate survives from call to call.
    auto &entry = _currentItems[item._file];
    entry._item = item;
    // Must precede setCompleted, which caps at the total: a new entry still has 0 there.
    entry._progress._total = item._size;
    entry._progress.setCompleted(completed);
    recomputeCompletedSize();
}

void ProgressInfo::setProgressComplete(const SyncFileItem &item)
{
    // The entry goes before its full size is added below; otherwise an item of 100 bytes with 60
    // transferred would count as 160.
    _currentItems.remove(item._file);
    // Removing keeps a hash's storage, sized for dozens of items: let go of it with the last one.
    if (_currentItems.isEmpty())
        _currentItems.clear();
    _fileProgress.setCompleted(_fileProgress._completed + 1);
    if (isSizeDependent(item))
        _completedSizeOfDoneItems += item._size;
    recomputeCompletedSize();
    _lastCompletedItem = item;
}

void ProgressInfo::recomputeCompletedSize()
{
    qint64 size = _completedSizeOfDoneItems;
    for (const auto &entry : std::as_const(_currentItems)) {
        if (isSizeDependent(entry._item))
            size += entry._progress.completed();
    }
    _sizeProgress.setCompleted(size);
}

void ProgressInfo::updateEstimates(qint64 elapsedMs)
{
    const double seconds = double(elapsedMs) / 1000.0;
    _sizeProgress.update(seconds);
    _fileProgress.update(seconds);
    for (auto &entry : _currentItems)
        entry._progress.update(seconds);
    ++_estimateUpdates;
}

qint64 ProgressInfo::totalFiles() const
{
    return _fileProgress._total;
}

qint64 ProgressInfo::completedFiles() const
{
    return _fileProgress._completed;
}

qint64 ProgressInfo::totalSize() const
{
    return _sizeProgress._total;
}

qint64 ProgressInfo::completedSize() const
{
    return _sizeProgress._completed;
}

qint64 ProgressInfo::currentFile() const
{
    return completedFiles() + _currentItems.size();
}

ProgressInfo::Estimates ProgressInfo::totalProgress() const
{
    // A run without bytes to transfer, such as one of deletions only, is measured in files
    // instead.
    return _sizeProgress._total > 0 ? _sizeProgress.estimates() : _fileProgress.estimates();
}

ProgressInfo::Estimates ProgressInfo::fileProgress(const SyncFileItem &item) const
{
    const auto it = _currentItems.constFind(item._file);
    if (it == _currentItems.constEnd())
        return {};
    return it->_progress.estimates();
}

bool ProgressInfo::trustEta() const
{
    // The bandwidth is already rounded, so a rate below 0.5 per second counts as none.
    return _estimateUpdates >= trustedEstimateUpdates && totalProgress().estimatedBandwidth > 0;
}

} // namespace Kiv
