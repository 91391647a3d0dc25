/*
 * Looks up a file's link with one PROPFIND and, when the job reports back, picks between the
 * server's value and a link computed beforehand from the numeric id.
 */
#include "services/fetchprivatelinkurl.h"

#include "network/lscoljob.h"
#include "network/propfindjob.h"

#include <QNetworkReply>
#include <QPointer>

namespace Kiv {

void fetchPrivateLinkUrl(const AccountPtr &account, const QString &remotePath, const QByteArray &numericFileId,
    QObject *target, const std::function<void(const QString &url)> &targetFun)
{
    if (!account || !target)
        return;
    const QString fallback = numericFileId.isEmpty()
        ? QString()
        : account->deprecatedPrivateLinkUrl(numericFileId).toString(QUrl::FullyEncoded);

    auto *job = new PropfindJob(account, remotePath, target);
    job->setProperties({Dav::serverProperty("privatelink")});
    // The lambdas keep their own copies of the fallback and the callback, since the answer arrives
    // after this function has returned. With target as context, the connection ends when target is
    // destroyed.
    QObject::connect(job, &PropfindJob::result, target, [fallback, targetFun](const QVariantMap &values) {
        const QString link = values.value(QStringLiteral("privatelink")).toString();
        if (!link.isEmpty())
            targetFun(link);
        else if (!fallback.isEmpty())
            targetFun(fallback);
    });
    QObject::connect(job, &PropfindJob::finishedWithError, target, [fallback, targetFun](QNetworkReply *) {
        if (!fallback.isEmpty())
            targetFun(fallback);
    });
    job->start();
}

} // namespace Kiv
