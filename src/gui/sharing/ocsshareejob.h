#pragma once

#include "accounts/ocsjob.h"

namespace Kiv {

/// The server's sharee search "ocs/v2.php/apps/files_sharing/api/v1/sharees".
class OcsShareeJob : public OcsJob {
    Q_OBJECT

public:
    explicit OcsShareeJob(const AccountPtr &account);

    /// GET with "search", "itemType", "page", "perPage" and "lookup".
    void searchSharees(const QString &search, const QString &itemType, int page, int perPage, bool lookup);

signals:
    void shareeJobFinished(const QJsonDocument &reply);

private slots:
    void jobDone(const QJsonDocument &reply);
};

} // namespace Kiv
