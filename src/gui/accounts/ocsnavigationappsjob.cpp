/*
 * Requests the navigation apps with the OcsJob machinery and passes a successful reply on through
 * appsJobFinished; failures are reported by the inherited ocsError, so callers connect to both.
 */
#include "accounts/ocsnavigationappsjob.h"

namespace Kiv {

OcsNavigationAppsJob::OcsNavigationAppsJob(const AccountPtr &account)
    : OcsJob(account)
{
    setPath(QStringLiteral("ocs/v2.php/core/navigation/apps"));
    connect(this, &OcsJob::jobFinished, this, &OcsNavigationAppsJob::jobDone);
}

void OcsNavigationAppsJob::requestNavigationApps()
{
    setVerb("GET");
    addParam(QStringLiteral("absolute"), QStringLiteral("true"));
    start();
}

void OcsNavigationAppsJob::jobDone(const QJsonDocument &reply, int statusCode)
{
    emit appsJobFinished(reply, statusCode);
}

} // namespace Kiv
