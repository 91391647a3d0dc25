#pragma once

#include "vandrasynclib.h"

#include "network/abstractnetworkjob.h"

#include <QByteArray>
#include <QDateTime>

class QNetworkReply;

namespace Kiv {

/// Asks for the ETag of one resource below the account's WebDAV root: PROPFIND "Depth: 0" of
/// "getetag" (path() is relative to Account::davUrl()).
///
/// Ends with exactly one of etagRetrieved (the ETag without quotes and weak marker, and the local
/// time of the answer) or finishedWithError (HTTP error, no answer, time-out, no ETag in the
/// reply); then the job deletes itself.
class VANDRASYNC_EXPORT RequestEtagJob : public AbstractNetworkJob {
    Q_OBJECT

public:
    explicit RequestEtagJob(const JobAccountPtr &account, const QString &path, QObject *parent = nullptr);

    void start() override;

signals:
    void etagRetrieved(const QByteArray &etag, const QDateTime &time);
    void finishedWithError(QNetworkReply *reply);

protected:
    bool finished() override;
};

} // namespace Kiv
