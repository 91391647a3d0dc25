#pragma once

#include "vandrasynclib.h"

#include "engine/syncfileitem.h"

#include <QObject>
#include <QString>

#include <set>

namespace Kiv {

/// The local paths that changed since the last run, for runs that walk only those (partial local
/// discovery). Paths are folder-relative. A path handed to a run stays remembered until an item for it
/// completed without error or the run succeeded; after a failed run it is walked again next time.
class VANDRASYNC_EXPORT LocalDiscoveryTracker : public QObject {
    Q_OBJECT

public:
    explicit LocalDiscoveryTracker(QObject *parent = nullptr);

    void addTouchedPath(const QString &relativePath);
    /// The paths the next partial run must walk.
    const std::set<QString> &localDiscoveryPaths() const { return _localDiscoveryPaths; }

    /// The next run walks everything: what was touched so far is covered.
    void startSyncFullDiscovery();
    /// The next run walks the current paths; new touches gather for the run after it.
    void startSyncPartialDiscovery();

public slots:
    void slotItemCompleted(const Kiv::SyncFileItemPtr &item);
    void slotSyncFinished(bool success);

private:
    std::set<QString> _localDiscoveryPaths;
    /// Paths handed to the running sync that have not completed yet.
    std::set<QString> _previousLocalDiscoveryPaths;
};

} // namespace Kiv
