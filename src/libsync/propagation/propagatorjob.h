#pragma once

#include "vandrasynclib.h"

#include "engine/syncfileitem.h"

#include <QObject>

namespace Kiv {

/// What the Propagator runs for one item: started once, ends with exactly one finished().
class VANDRASYNC_EXPORT PropagatorJob : public QObject {
    Q_OBJECT

public:
    PropagatorJob(const SyncFileItemPtr &item, QObject *parent)
        : QObject(parent)
        , _item(item)
    {
    }

    virtual void start() = 0;
    /// Stops the job; it still reports finished().
    virtual void abort() = 0;

    SyncFileItemPtr item() const { return _item; }
    /// Whether every request the job sends while it holds its place waits in the propagator's transfer
    /// lane: such a job may start while as many as may run are already running.
    virtual bool waitsInTransferLane() const { return false; }
    /// For such a job: how many of its kind may wait in the lane per transfer running there.
    virtual int waitingPerRunning() const { return 1; }
    /// Whether the job makes a folder that needs nothing but its parent: such jobs of the new-folder phase
    /// run side by side, each once no folder above it is still being made. Others run alone.
    virtual bool makesFolderBesideOthers() const { return false; }

signals:
    void finished(const Kiv::SyncFileItemPtr &item);

protected:
    SyncFileItemPtr _item;
};

} // namespace Kiv
