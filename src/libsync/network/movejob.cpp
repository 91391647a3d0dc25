/*
 * Moves or renames one resource with a MOVE request whose target travels in a header. start()
 * builds that target from the account's URL and the stored path. finished() emits the same signal
 * after success and failure, so a listener has to look at the reply to tell them apart.
 */
#include "network/movejob.h"

#include "network/accessmanager.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcMoveJob, "corvane.sync.networkjob.move", QtInfoMsg)
}

MoveJob::MoveJob(const JobAccountPtr &account, const QString &path, const QString &destination, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _destination(destination)
{
}

void MoveJob::setExtraHeaders(const QMap<QByteArray, QByteArray> &headers)
{
    _extraHeaders = headers;
}

void MoveJob::start()
{
    // The destination stays on the account's origin: only its path is the caller's.
    QUrl destinationUrl = account()->url();
    // setPath() takes decoded text by default, so the destination must not be percent-encoded yet:
    // "/a b%.txt" goes out as "/a%20b%25.txt".
    destinationUrl.setPath(_destination);
    destinationUrl.setQuery(QString());
    destinationUrl.setFragment(QString());

    QNetworkRequest request;
    request.setAttribute(AccessManager::EngineTransferAttribute, true);
    request.setRawHeader("Destination", destinationUrl.toEncoded(QUrl::RemoveUserInfo));
    // These come after "Destination", so an extra header of that name would replace the one built
    // above.
    for (auto it = _extraHeaders.cbegin(); it != _extraHeaders.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    sendRequest("MOVE", makeDavUrl(path()), request);
    AbstractNetworkJob::start();
}

bool MoveJob::finished()
{
    QNetworkReply *r = reply();
    qCInfo(lcMoveJob) << "MOVE of" << path() << "to" << _destination << "finished, HTTP status"
                      << (r ? r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0);
    if (r && r->error() != QNetworkReply::NoError)
        qCWarning(lcMoveJob) << "MOVE failed:" << errorString();
    emit finishedSignal();
    return true;
}

} // namespace Kiv
