#pragma once

#include "vandrasynclib.h"

#include "propagateitemjob.h"

#include <QPointer>

namespace Kiv {

class DeleteJob;

/// Removes one file or folder (with everything below it) on the server; a 404 counts as removed.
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
