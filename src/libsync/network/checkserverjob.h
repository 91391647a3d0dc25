#pragma once

#include "vandrasynclib.h"

#include "network/abstractnetworkjob.h"

#include <QJsonObject>
#include <QUrl>

class QNetworkReply;

namespace Kiv {

/// Probes the account URL for a server: GET "<account URL>/status.php", following redirects
/// (credentials never leave the account's origin, see Account). A server is found when the reply
/// is HTTP 200 with a JSON object whose "installed" is true; the object's "version",
/// "versionstring" and "maintenance" tell the rest.
///
/// Ends with exactly one of: instanceFound (the server's base URL, which differs from the account
/// URL when the probe was redirected, and the status object), instanceNotFound (the failed or
/// unusable reply), or the base's timeout (url). Then the job deletes itself.
class VANDRASYNC_EXPORT CheckServerJob : public AbstractNetworkJob {
    Q_OBJECT

public:
    explicit CheckServerJob(const JobAccountPtr &account, QObject *parent = nullptr);

    void start() override;

    /// "version" of the status object, for example "28.0.1.2".
    static QString version(const QJsonObject &info);
    /// "versionstring", the human form, for example "28.0.1".
    static QString versionString(const QJsonObject &info);
    static bool installed(const QJsonObject &info);

signals:
    void instanceFound(const QUrl &url, const QJsonObject &info);
    void instanceNotFound(QNetworkReply *reply);

protected:
    bool finished() override;
};

} // namespace Kiv
