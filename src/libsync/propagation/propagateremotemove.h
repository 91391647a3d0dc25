#pragma once

#include "vandrasynclib.h"

#include "propagation/propagateitemjob.h"

#include <QPointer>

class QNetworkReply;

namespace Kiv {

class MoveJob;

/// Renames one file or folder on the server (MOVE, never overwriting) after it was renamed here, and
/// moves its journal records (and those below it) along.
class VANDRASYNC_EXPORT PropagateRemoteMove : public PropagateItemJob {
    Q_OBJECT

public:
    using PropagateItemJob::PropagateItemJob;

    void start() override;

private:
    QNetworkReply *runningReply() const override;
    QPointer<MoveJob> _job;
};

} // namespace Kiv
