#pragma once

#include "vandrasynclib.h"

#include "propagateitemjob.h"

#include <QPointer>

namespace Kiv {

class DeleteJob;

/// Removes one file or folder (with everything below it) on the server; a 404 counts as removed. The
/// request carries "If-Match" with the ETag discovery saw (for a folder only where the server marks
/// changes up the tree), so a server change made meanwhile is not removed: 412 ends the job with a soft
/// error and the next run lists the item again.
class VANDRASYNC_EXPORT PropagateRemoteDelete : public PropagateItemJob
{
    Q_OBJECT

public:
    using PropagateItemJob::PropagateItemJob;

    void start() override;
    void abort() override;

private:
    QPointer<DeleteJob> _job;
    bool _aborted = false;
};

} // namespace Kiv
