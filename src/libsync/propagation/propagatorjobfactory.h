#pragma once

#include "vandrasynclib.h"

#include "engine/syncfileitem.h"
#include "propagation/propagatorjob.h"

namespace Kiv {

class Propagator;

/// Makes the job that carries out an item. The propagator knows only this interface; whoever makes the
/// propagator hands it the factory that knows the concrete jobs.
class VANDRASYNC_EXPORT PropagatorJobFactory {
public:
    virtual ~PropagatorJobFactory() = default;

    /// The job for item, a child of propagator; never null.
    virtual PropagatorJob *createJob(Propagator *propagator, const SyncFileItemPtr &item) = 0;
};

} // namespace Kiv
