/*
 * Runs one sharee search as a GET request and passes the reply document on unchanged. The
 * constructor sets the path and routes the base job's finish signal through jobDone. Connect to
 * shareeJobFinished before calling searchSharees, because that call also starts the request.
 */
#include "sharing/ocsshareejob.h"

#include <QJsonDocument>

namespace Kiv {

OcsShareeJob::OcsShareeJob(const AccountPtr &account)
    : OcsJob(account)
{
    setPath(QStringLiteral("ocs/v2.php/apps/files_sharing/api/v1/sharees"));
    connect(this, &OcsJob::jobFinished, this, &OcsShareeJob::jobDone);
}

void OcsShareeJob::searchSharees(const QString &search, const QString &itemType, int page, int perPage, bool lookup)
{
    setVerb("GET");
    addParam(QStringLiteral("search"), search);
    addParam(QStringLiteral("itemType"), itemType);
    addParam(QStringLiteral("page"), QString::number(page));
    addParam(QStringLiteral("perPage"), QString::number(perPage));
    addParam(QStringLiteral("lookup"), lookup ? QStringLiteral("true") : QStringLiteral("false"));
    start();
}

void OcsShareeJob::jobDone(const QJsonDocument &reply)
{
    emit shareeJobFinished(reply);
}

} // namespace Kiv
