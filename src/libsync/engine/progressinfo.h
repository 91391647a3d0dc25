#pragma once

#include "vandrasynclib.h"

#include "engine/syncfileitem.h"

#include <QHash>
#include <QObject>
#include <QString>

namespace Kiv {

/// Progress of one sync run; a copyable value the engine updates and hands out by signal.
///
/// The engine calls updateEstimates() about once a second while propagating; the bandwidth and the
/// time left are smoothed over those calls.
class VANDRASYNC_EXPORT ProgressInfo {
    Q_GADGET

public:
    /// Compared by number by callers: keep the values.
    enum Status {
        Starting = 0,
        Discovery = 1,
        Reconcile = 2, ///< discovery is over, propagation not yet started
        Propagation = 3,
        Done = 4,
    };
    Q_ENUM(Status)

    struct Estimates {
        /// Bytes (or files, where sizes are unknown) per second.
        qint64 estimatedBandwidth = 0;
        /// Milliseconds left.
        quint64 estimatedEta = 0;
    };

    /// Completed and total amounts of one kind (bytes or files) with a smoothed rate.
    struct Counter {
        Estimates estimates() const;
        qint64 completed() const { return _completed; }
        qint64 remaining() const { return _total - _completed; }
        void update(double elapsedSeconds);
        void setCompleted(qint64 completed);

        double _progressPerSec = 0;
        qint64 _prevCompleted = 0;
        /// Starts at 1 and decays, so the first samples count fully and later ones are smoothed.
        double _initialSmoothing = 1.0;
        qint64 _completed = 0;
        qint64 _total = 0;
    };

    struct ProgressItem {
        SyncFileItem _item;
        Counter _progress;
    };

    ProgressInfo();

    /// Back to Starting with nothing counted.
    void reset();

    Status status() const;
    void setStatus(Status status);

    /// Counts the item in the totals; called once per item during reconcile.
    void adjustTotalsForFile(const SyncFileItem &item);
    /// Bytes of an item done so far; the item is listed as in transfer.
    void setProgressItem(const SyncFileItem &item, qint64 completed);
    /// The item is done: it leaves the transfer list and becomes the last completed item.
    void setProgressComplete(const SyncFileItem &item);
    /// Advances the estimates by one sample.
    void updateEstimates(qint64 elapsedMs = 1000);

    qint64 totalFiles() const;
    qint64 completedFiles() const;
    qint64 totalSize() const;
    qint64 completedSize() const;
    /// Number of the file being worked on (1-based), for "Syncing x of y".
    qint64 currentFile() const;

    Estimates totalProgress() const;
    Estimates fileProgress(const SyncFileItem &item) const;
    /// Whether the estimates have settled enough to show a time left.
    bool trustEta() const;

    /// Whether the item's progress is measured in bytes (a transfer), not just as one file.
    static bool isSizeDependent(const SyncFileItem &item);

    QString _currentDiscoveredRemoteFolder;
    QString _currentDiscoveredLocalFolder;
    SyncFileItem _lastCompletedItem;
    /// Items in transfer, by path.
    QHash<QString, ProgressItem> _currentItems;

private:
    void recomputeCompletedSize();

    Status _status = Starting;
    Counter _sizeProgress;
    Counter _fileProgress;
    /// Bytes of the items already completed; the in-transfer part is added on top.
    qint64 _completedSizeOfDoneItems = 0;
    int _estimateUpdates = 0;
};

} // namespace Kiv
