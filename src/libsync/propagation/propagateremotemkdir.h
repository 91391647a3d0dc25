#pragma once

#include "vandrasynclib.h"

#include "propagation/propagateitemjob.h"

#include <QPointer>

class QNetworkReply;

namespace Kiv {

class MkColJob;

/// Creates one folder on the server (MKCOL); a folder that already exists there is fine.
class VANDRASYNC_EXPORT PropagateRemoteMkdir : public PropagateItemJob {
    Q_OBJECT

public:
    using PropagateItemJob::PropagateItemJob;

    void start() override;
    /// An MKCOL needs only the parent folder, so siblings are made side by side.
    bool makesFolderBesideOthers() const override { return true; }

private:
    QNetworkReply *runningReply() const override;
    void created(const QByteArray &fileId);

    QPointer<MkColJob> _job;
};

} // namespace Kiv
