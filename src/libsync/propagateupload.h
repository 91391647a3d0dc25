#pragma once

#include "vandrasynclib.h"

#include "propagateitemjob.h"

#include <QFile>
#include <QPointer>

class QNetworkReply;

namespace Kiv {

class SimpleNetworkJob;

/// Uploads one file with a plain PUT. A file younger than SyncEngine::minimumFileAgeForUpload, or one
/// that changed since discovery, waits for the next run; a file that changes during the upload is
/// recorded as sent in its old state, so the next run uploads it again. A new file is sent with
/// "If-None-Match: *", so a file that appeared on the server meanwhile is not overwritten.
class VANDRASYNC_EXPORT PropagateUpload : public PropagateItemJob
{
    Q_OBJECT

public:
    using PropagateItemJob::PropagateItemJob;

    void start() override;
    void abort() override;

private:
    void putDone(QNetworkReply *reply);
    void fetchEtag();
    void finishWithEtag(const QByteArray &etag, const QByteArray &fileId);

    QFile _file;
    QPointer<SimpleNetworkJob> _job;
    bool _changedDuringUpload = false;
    bool _aborted = false;
};

} // namespace Kiv
