#include "network/lscoljob.h"

#include "network/accessmanager.h"
#include "network/lscolxmlparser.h"
#include "network/propfindjob.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcLsColJob, "corvane.sync.networkjob.lscol", QtInfoMsg)

QString withTrailingSlash(QString path)
{
    if (!path.endsWith(QLatin1Char('/')))
        path.append(QLatin1Char('/'));
    return path;
}
} // namespace

QByteArray Dav::serverProperty(const char *name)
{
    return QByteArray(serverNamespace) + ':' + name;
}

LsColJob::LsColJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    _properties = {
        "resourcetype",
        "getlastmodified",
        "getcontentlength",
        "getetag",
        Dav::serverProperty("size"),
        Dav::serverProperty("fileid"),
        Dav::serverProperty("id"),
        Dav::serverProperty("permissions"),
    };
}

void LsColJob::setProperties(const QList<QByteArray> &properties)
{
    _properties = properties;
}

qint64 LsColJob::sizeOf(const QString &path) const
{
    return _sizes.value(path, -1);
}

void LsColJob::start()
{
    QNetworkRequest request;
    request.setAttribute(AccessManager::EngineTransferAttribute, true);
    request.setRawHeader("Depth", "1");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/xml; charset=utf-8"));
    sendRequest("PROPFIND", makeDavUrl(path()), request, PropfindJob::requestBody(_properties));
    AbstractNetworkJob::start();
}

bool LsColJob::finished()
{
    QNetworkReply *r = reply();
    const int httpStatus = r ? r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    qCInfo(lcLsColJob) << "Listing of" << path() << "finished, HTTP status" << httpStatus;

    if (!r || r->error() != QNetworkReply::NoError || httpStatus != 207) {
        qCWarning(lcLsColJob) << "Listing of" << path() << "failed:" << errorString() << "HTTP status" << httpStatus;
        emit finishedWithError(r);
        return true;
    }
    const auto parsed = LsColXMLParser::parse(r->peek(r->bytesAvailable()), LsColXMLParser::PlainProperties);
    if (!parsed.isValid()) {
        qCWarning(lcLsColJob) << "Could not parse the listing of" << path() << ":" << parsed.error();
        emit finishedWithError(r);
        return true;
    }

    const QString folderPath = withTrailingSlash(r->url().path(QUrl::FullyDecoded));
    QStringList subfolders;
    bool sawFolderItself = false;
    for (const DavResponse &entry : *parsed) {
        const QString &size = entry.properties.contains(QStringLiteral("size"))
            ? entry.properties[QStringLiteral("size")]
            : entry.properties.value(QStringLiteral("getcontentlength"));
        bool ok = false;
        const qint64 bytes = size.toLongLong(&ok);
        if (ok)
            _sizes.insert(entry.path, bytes);
        const QString fileId = entry.properties.value(QStringLiteral("fileid"),
            entry.properties.value(QStringLiteral("id")));
        if (!fileId.isEmpty())
            _fileIds.insert(entry.path, fileId.toUtf8());

        if (entry.isCollection) {
            if (entry.path == folderPath && !sawFolderItself) {
                subfolders.prepend(entry.path);
                sawFolderItself = true;
            } else {
                subfolders.append(entry.path);
            }
        }
    }

    for (const DavResponse &entry : *parsed) {
        QString name = entry.path;
        if (name.size() > 1 && name.endsWith(QLatin1Char('/')))
            name.chop(1);
        emit directoryListingIterated(name, entry.properties);
    }
    emit directoryListingSubfolders(subfolders);
    emit finishedWithoutError();
    return true;
}

} // namespace Kiv
