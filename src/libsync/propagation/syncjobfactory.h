#pragma once

#include "vandrasynclib.h"

#include "propagation/propagatorjob.h"

#include <QPointer>

namespace Kiv {

class E2eeFolders;

/// The jobs of a sync run: an item in an end-to-end encrypted folder gets its encrypted job, any other
/// item the plain one.
class VANDRASYNC_EXPORT SyncJobFactory : public PropagatorJobFactory {
public:
    /// The run's encrypted folders (not owned; may be null).
    explicit SyncJobFactory(E2eeFolders *e2eeFolders = nullptr);

    PropagatorJob *createJob(Propagator *propagator, const SyncFileItemPtr &item) override;

private:
    /// The job for an item in an encrypted folder; null for any other item.
    PropagatorJob *createEncryptedJob(Propagator *propagator, const SyncFileItemPtr &item);

    QPointer<E2eeFolders> _e2eeFolders;
};

} // namespace Kiv
