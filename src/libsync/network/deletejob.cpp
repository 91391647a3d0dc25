/*
 * Sends one DELETE through the job base class and signals its end, whether it succeeded or failed.
 * The target is a full URL stored at construction or, failing that, a path that start() turns into
 * a WebDAV URL. The folder token and ETag are read only in start(), so set them before calling it.
 */
#include "network/deletejob.h"

#include "network/accessmanager.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcDeleteJob, "corvane.sync.networkjob.delete", QtInfoMsg)
}

DeleteJob::DeleteJob(const JobAccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

DeleteJob::DeleteJob(const JobAccountPtr &account, const QUrl &url, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
{
}

void DeleteJob::setFolderToken(const QByteArray &folderToken)
{
    _folderToken = folderToken;
}

void DeleteJob::start()
{
    QNetworkRequest request;
    request.setAttribute(AccessManager::EngineTransferAttribute, true);
    if (!_folderToken.isEmpty())
        request.setRawHeader("e2e-token", _folderToken);
    // The quotes are added here, so setEtag() takes the bare value: abc goes out as "abc".
    if (!_etag.isEmpty())
        request.setRawHeader("If-Match", '"' + _etag + '"');
    // The path constructor leaves _url invalid, which selects path().
    sendRequest("DELETE", _url.isValid() ? _url : makeDavUrl(path()), request);
    AbstractNetworkJob::start();
}

bool DeleteJob::finished()
{
    QNetworkReply *r = reply();
    qCInfo(lcDeleteJob) << "DELETE of" << (_url.isValid() ? _url.toDisplayString(QUrl::RemoveUserInfo) : path())
                        << "finished, HTTP status"
                        << (r ? r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0);
    if (r && r->error() != QNetworkReply::NoError)
        qCWarning(lcDeleteJob) << "DELETE failed:" << errorString();
    emit finishedSignal();
    return true;
}

} // namespace Kiv
