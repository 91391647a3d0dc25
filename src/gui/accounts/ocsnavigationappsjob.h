#pragma once

#include "accounts/ocsjob.h"

namespace Kiv {

/// The server's navigation apps, "ocs/v2.php/core/navigation/apps".
class OcsNavigationAppsJob : public OcsJob {
    Q_OBJECT

public:
    explicit OcsNavigationAppsJob(const AccountPtr &account);

    /// GET with "absolute=true".
    void requestNavigationApps();

signals:
    void appsJobFinished(const QJsonDocument &reply, int statusCode);

private slots:
    void jobDone(const QJsonDocument &reply, int statusCode);
};

} // namespace Kiv
