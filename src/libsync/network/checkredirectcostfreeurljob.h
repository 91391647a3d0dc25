#pragma once

#include "vandrasynclib.h"

#include "network/abstractnetworkjob.h"

namespace Kiv {

/// Probes whether requests to the server are redirected (a captive portal, a moved server): GET
/// "<account URL>/index.php/204", an answer that costs the server nothing, without following
/// redirects.
///
/// Ends with exactly one of jobFinished (the HTTP status; 301 to 308 mean a redirect, 0 no
/// answer) or the base's timeout (url). Then the job deletes itself.
class VANDRASYNC_EXPORT CheckRedirectCostFreeUrlJob : public AbstractNetworkJob {
    Q_OBJECT

public:
    explicit CheckRedirectCostFreeUrlJob(const JobAccountPtr &account, QObject *parent = nullptr);

    void start() override;

signals:
    void jobFinished(int statusCode);

protected:
    bool finished() override;
};

} // namespace Kiv
