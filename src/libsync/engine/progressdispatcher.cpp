#include "engine/progressdispatcher.h"

#include <QCoreApplication>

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
    if (_progressPerSec > 0 && remaining() > 0)
        e.estimatedEta = quint64(std::llround(double(remaining()) / _progressPerSec * 1000.0));
    return e;
}

void ProgressInfo::Counter::update(double elapsedSeconds)
{
    if (elapsedSeconds <= 0)
        return;
    const double rate = double(_completed - _prevCompleted) / elapsedSeconds;
    const double smoothing = 0.9 * (1.0 - _initialSmoothing);
    _initialSmoothing *= 0.7;
    _progressPerSec = smoothing * _progressPerSec + (1.0 - smoothing) * qMax(0.0, rate);
    _prevCompleted = _completed;
}

void ProgressInfo::Counter::setCompleted(qint64 completed)
{
    _completed = qMin(completed, _total);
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
    auto &entry = _currentItems[item._file];
    entry._item = item;
    entry._progress._total = item._size;
    entry._progress.setCompleted(completed);
    recomputeCompletedSize();
}

void ProgressInfo::setProgressComplete(const SyncFileItem &item)
{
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
    return _estimateUpdates >= trustedEstimateUpdates && totalProgress().estimatedBandwidth > 0;
}

// ---- Progress

QString Progress::asActionString(const SyncFileItem &item)
{
    const auto tr = [](const char *text) { return QCoreApplication::translate("Kiv::Progress", text); };
    switch (item._instruction) {
    case InstructionConflict:
    case InstructionSync:
    case InstructionNew:
    case InstructionTypeChange:
        if (item._direction != SyncFileItem::Up)
            return tr("downloading");
        return tr("uploading");
    case InstructionRemove:
        return tr("deleting");
    case InstructionEvalRename:
    case InstructionRename:
        return tr("moving");
    case InstructionIgnore:
        return tr("ignoring");
    case InstructionStatError:
    case InstructionError:
        return tr("error");
    case InstructionUpdateMetadata:
    case InstructionUpdateVfsMetadata:
        return tr("updating local metadata");
    case InstructionCaseClashConflict:
        return tr("case clash conflict");
    case InstructionNone:
    case InstructionEval:
        break;
    }
    return {};
}

QString Progress::asResultString(const SyncFileItem &item)
{
    const auto tr = [](const char *text) { return QCoreApplication::translate("Kiv::Progress", text); };
    switch (item._instruction) {
    case InstructionSync:
    case InstructionNew:
    case InstructionTypeChange:
        if (item._direction != SyncFileItem::Up) {
            if (item._type == ItemTypeVirtualFile)
                return tr("Virtual file created");
            if (item._type == ItemTypeVirtualFileDehydration)
                return tr("Replaced by virtual file");
            return tr("Downloaded");
        }
        return tr("Uploaded");
    case InstructionConflict:
        return tr("Server version downloaded, copied changed local file into conflict file");
    case InstructionCaseClashConflict:
        return tr("Server version downloaded, copied changed local file into case conflict conflict file");
    case InstructionRemove:
        return tr("Deleted");
    case InstructionEvalRename:
    case InstructionRename:
        return tr("Moved to %1").arg(item._renameTarget);
    case InstructionIgnore:
        return tr("Ignored");
    case InstructionStatError:
        return tr("Filesystem access error");
    case InstructionError:
        return tr("Error");
    case InstructionUpdateMetadata:
    case InstructionUpdateVfsMetadata:
        return tr("Updated local metadata");
    case InstructionNone:
    case InstructionEval:
        return tr("Unknown");
    }
    return tr("Unknown");
}

bool Progress::isWarningKind(SyncFileItem::Status kind)
{
    switch (kind) {
    case SyncFileItem::SoftError:
    case SyncFileItem::NormalError:
    case SyncFileItem::FatalError:
    case SyncFileItem::FileIgnored:
    case SyncFileItem::Conflict:
    case SyncFileItem::Restoration:
    case SyncFileItem::DetailError:
    case SyncFileItem::BlacklistedError:
    case SyncFileItem::FileNameInvalid:
    case SyncFileItem::FileNameInvalidOnServer:
    case SyncFileItem::FileNameClash:
    case SyncFileItem::FileLocked:
        return true;
    case SyncFileItem::NoStatus:
    case SyncFileItem::Success:
        break;
    }
    return false;
}

bool Progress::isIgnoredKind(SyncFileItem::Status kind)
{
    return kind == SyncFileItem::FileIgnored;
}

// ---- ProgressDispatcher

ProgressDispatcher *ProgressDispatcher::instance()
{
    static ProgressDispatcher *dispatcher = new ProgressDispatcher;
    return dispatcher;
}

ProgressDispatcher::ProgressDispatcher()
{
    qRegisterMetaType<Kiv::ProgressInfo>("Kiv::ProgressInfo");
    qRegisterMetaType<Kiv::ProgressInfo>("ProgressInfo");
    qRegisterMetaType<Kiv::SyncFileItemPtr>("Kiv::SyncFileItemPtr");
    qRegisterMetaType<Kiv::SyncFileItemPtr>("SyncFileItemPtr");
    qRegisterMetaType<Kiv::ErrorCategory>("Kiv::ErrorCategory");
    qRegisterMetaType<Kiv::ErrorCategory>("ErrorCategory");
}

ProgressDispatcher::~ProgressDispatcher() = default;

void ProgressDispatcher::setProgressInfo(const QString &folder, const ProgressInfo &progress)
{
    if (folder.isEmpty())
        return;
    emit progressInfo(folder, progress);
}

} // namespace Kiv
