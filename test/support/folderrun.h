#pragma once

#include "engine/syncresult.h"

#include <QPointer>

#include <memory>
#include <optional>

class QSignalSpy;

namespace Kiv {
class Folder;
class SyncScheduler;
} // namespace Kiv

namespace Kiv::Test {

/// One run of a sync folder, started as the program starts runs: by the folder manager's scheduler, once no
/// folder is busy. A run that a poll answer or the folder watcher queued meanwhile is this run, never one
/// that starts beside it or after it. Syncing is left on or off as it was found.
class FolderRun {
public:
    FolderRun(SyncScheduler &scheduler, Folder *folder);
    ~FolderRun();
    Q_DISABLE_COPY_MOVE(FolderRun)

    /// Waits until no folder is busy, turns syncing on and queues the folder to start at once; whether
    /// its run started.
    bool start();
    /// The result the started run's end carried; empty when the run did not start or end in time.
    std::optional<SyncResult> waitForEnd();

private:
    QPointer<SyncScheduler> _scheduler;
    QPointer<Folder> _folder;
    bool _wasEnabled;
    std::unique_ptr<QSignalSpy> _ends;
    qsizetype _endsBeforeStart = -1;
};

/// Runs folder once through scheduler (a FolderRun) and waits for that run's end: its result, empty when the
/// run did not start or end in time.
std::optional<SyncResult> runFolderSync(SyncScheduler &scheduler, Folder *folder);

} // namespace Kiv::Test
