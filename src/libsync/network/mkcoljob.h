#pragma once

#include "vandrasynclib.h"

#include "network/abstractnetworkjob.h"

#include <QByteArray>
#include <QMap>

class QNetworkReply;

namespace Kiv {

/// Creates one folder on the server: MKCOL of path(), relative to the account's WebDAV root.
///
/// Ends with exactly one of finishedWithoutError (201) or finishedWithError (the failed reply:
/// HTTP 405 "already exists" comes as ContentOperationNotPermittedError, a missing parent (409)
/// as a content error, no answer as a network error); a failure is also announced by networkError
/// just before. Then the job deletes itself.
class VANDRASYNC_EXPORT MkColJob : public AbstractNetworkJob {
    Q_OBJECT

public:
    explicit MkColJob(const JobAccountPtr &account, const QString &path, QObject *parent = nullptr);

    /// Extra request headers, for example "e2e-token" inside an encrypted folder.
    void setExtraHeaders(const QMap<QByteArray, QByteArray> &headers);

    void start() override;

    /// The server's "OC-FileId" header of a created folder, empty otherwise.
    QByteArray fileId() const { return _fileId; }

signals:
    void finishedWithoutError();
    void finishedWithError(QNetworkReply *reply);

protected:
    bool finished() override;

private:
    QMap<QByteArray, QByteArray> _extraHeaders;
    QByteArray _fileId;
};

} // namespace Kiv
