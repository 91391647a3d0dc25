#pragma once

#include "vandrasynclib.h"

#include "network/abstractnetworkjob.h"

class QNetworkReply;

namespace Kiv {

/// Asks whether a resource exists: HEAD of path(), relative to the account URL (for a folder of
/// the user: Account::davPath() joined with the folder).
///
/// Ends with exactly one exists(reply): its error is NoError when the resource exists,
/// ContentNotFoundError for HTTP 404, another error otherwise. Then the job deletes itself.
class VANDRASYNC_EXPORT EntityExistsJob : public AbstractNetworkJob {
    Q_OBJECT

public:
    explicit EntityExistsJob(const JobAccountPtr &account, const QString &path, QObject *parent = nullptr);

    void start() override;

signals:
    void exists(QNetworkReply *reply);

protected:
    bool finished() override;
};

} // namespace Kiv
