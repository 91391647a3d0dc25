#pragma once

#include "vandrasynclib.h"

#include "network/abstractnetworkjob.h"

#include <QByteArray>
#include <QList>
#include <QVariantMap>

class QNetworkReply;

namespace Kiv {

/// PROPFIND with "Depth: 0" of one resource below the account's WebDAV root (path() is relative
/// to Account::davUrl()).
///
/// Properties are named as in LsColJob: a plain name is in "DAV:", otherwise the namespace URI, a
/// colon and the local name (see davnamespace.h for our namespace).
///
/// Ends with exactly one of: result (the resource's properties by local name, in the structured
/// form of DavResponse::richProperties: "tags" reads as a string list, "system-tags" as a list of
/// maps with "tag"), or finishedWithError (HTTP error, no answer, time-out, or a reply that is not
/// a multistatus with the resource in it). Then the job deletes itself.
class VANDRASYNC_EXPORT PropfindJob : public AbstractNetworkJob {
    Q_OBJECT

public:
    explicit PropfindJob(const JobAccountPtr &account, const QString &path, QObject *parent = nullptr);

    void setProperties(const QList<QByteArray> &properties);
    QList<QByteArray> properties() const { return _properties; }

    void start() override;

    /// The XML body of a PROPFIND asking for these properties.
    static QByteArray requestBody(const QList<QByteArray> &properties);

signals:
    void result(const QVariantMap &values);
    void finishedWithError(QNetworkReply *reply);

protected:
    bool finished() override;

private:
    QList<QByteArray> _properties;
};

} // namespace Kiv
