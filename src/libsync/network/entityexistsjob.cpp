/*
 * Checks for a resource with a HEAD request and hands the reply to the exists signal without
 * judging it, so listeners read the outcome from the reply's error.
 */
#include "network/entityexistsjob.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcEntityExistsJob, "corvane.sync.networkjob.entityexists", QtInfoMsg)
}

EntityExistsJob::EntityExistsJob(const JobAccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void EntityExistsJob::start()
{
    sendRequest("HEAD", makeAccountUrl(path()));
    AbstractNetworkJob::start();
}

bool EntityExistsJob::finished()
{
    QNetworkReply *r = reply();
    // Without a reply the log shows status 0 and UnknownNetworkError, and exists carries null.
    qCInfo(lcEntityExistsJob) << "Existence check of" << path()
                              << "finished:" << (r ? r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0)
                              << (r ? r->error() : QNetworkReply::UnknownNetworkError);
    emit exists(r);
    return true;
}

} // namespace Kiv
