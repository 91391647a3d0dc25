/*
 * Asks for index.php/204 once and reports the HTTP status as it comes; with redirects not
 * followed, a 302 is itself the result and not the page behind it.
 */
#include "network/checkredirectcostfreeurljob.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcCheckRedirectJob, "corvane.sync.networkjob.checkredirect", QtInfoMsg)
}

CheckRedirectCostFreeUrlJob::CheckRedirectCostFreeUrlJob(const JobAccountPtr &account, QObject *parent)
    : AbstractNetworkJob(account, QStringLiteral("index.php/204"), parent)
{
    setFollowRedirects(false);
}

void CheckRedirectCostFreeUrlJob::start()
{
    sendRequest("GET", makeAccountUrl(path()));
    AbstractNetworkJob::start();
}

bool CheckRedirectCostFreeUrlJob::finished()
{
    if (timedOut()) {
        qCInfo(lcCheckRedirectJob) << "Redirect probe of" << account()->url() << "timed out";
        return true;
    }
    // Without a reply or status attribute the result is 0, since an invalid QVariant converts to
    // 0.
    const int status = reply() ? reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    qCInfo(lcCheckRedirectJob) << "Redirect probe of" << account()->url() << "answered with HTTP status" << status;
    emit jobFinished(status);
    return true;
}

} // namespace Kiv
