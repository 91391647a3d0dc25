#pragma once

#include "vandrasynclib.h"

#include "engine/syncfileitem.h"
#include "engine/syncfilestatus.h"

#include <QHash>
#include <QObject>
#include <QVector>

#include <functional>

namespace Kiv {

class SyncJournalDb;

/// The sync state of every path of one folder, for the file-manager overlays: asked with fileStatus,
/// pushed with fileStatusChanged when it changes. Owned by its engine, which connects its signals to
/// the public slots; a folder shows "SYNC" while anything below it is being synced and "WARNING" while
/// anything below it has a problem.
class VANDRASYNC_EXPORT SyncFileStatusTracker : public QObject {
    Q_OBJECT

public:
    /// Whether the folder leaves a folder-relative path out of syncing.
    using ExcludedCheck = std::function<bool(const QString &relativePath, bool isDirectory)>;

    /// localPath ends with "/".
    SyncFileStatusTracker(const QString &localPath, SyncJournalDb *journal, const ExcludedCheck &isExcluded,
        QObject *parent);

    /// Status of a folder-relative path; "" is the folder itself.
    SyncFileStatus fileStatus(const QString &relativePath);

public slots:
    /// The engine changed the file at this absolute path.
    void slotPathTouched(const QString &absolutePath);
    /// The engine's aboutToPropagate, itemCompleted and finished.
    void slotAboutToPropagate(const QVector<Kiv::SyncFileItemPtr> &items);
    void slotItemCompleted(const Kiv::SyncFileItemPtr &item);
    void slotSyncFinished();

signals:
    void fileStatusChanged(const QString &systemFileName, Kiv::SyncFileStatus fileStatus);

private:
    void changeSyncCount(const QString &path, int delta);
    /// Emits the status of path and of those folders above it whose status may have changed.
    void emitWithParents(const QString &path);
    /// Whether anyone receives fileStatusChanged: statuses nobody receives are not worked out.
    bool hasListener() const;
    bool hasProblemBelow(const QString &path) const;
    QString absolute(const QString &relativePath) const;

    QString _localPath;
    SyncJournalDb *_journal;
    ExcludedCheck _isExcluded;
    /// Items being synced at or below each path ("" counts everything).
    QHash<QString, int> _syncCount;
    /// Paths whose last sync had a problem.
    QHash<QString, SyncFileItem::Status> _problems;
};

} // namespace Kiv
