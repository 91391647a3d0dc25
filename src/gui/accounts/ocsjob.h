#pragma once

#include "account/account.h"
#include "network/abstractnetworkjob.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkRequest>
#include <QString>

class QJsonDocument;

namespace Kiv {

/// Base of the requests to the server's OCS JSON API ("ocs/v1.php", "ocs/v2.php").
///
/// Request: headers "Ocs-APIREQUEST: true" and "Content-Type: application/x-www-form-urlencoded";
/// GET sends the parameters as query items, POST and PUT as a form body, other verbs not at all;
/// "format=json" is always in the query. Reply: the status code is "ocs/meta/statuscode" of the
/// JSON body, or the HTTP status when the body is not JSON. Pass codes (100, 200, 304 and what a
/// subclass adds) give etagResponseHeaderReceived (when an ETag came) and jobFinished; any other code
/// gives ocsError. One of them per run, then the job deletes itself.
class OcsJob : public AbstractNetworkJob {
    Q_OBJECT

public:
    explicit OcsJob(const AccountPtr &account);
    ~OcsJob() override;

    void addRawHeader(const QByteArray &headerName, const QByteArray &value);

    static int jsonReturnCode(const QJsonDocument &json, QString &message);

signals:
    void jobFinished(const QJsonDocument &reply, int statusCode);
    void ocsError(int statusCode, const QString &message);
    void etagResponseHeaderReceived(const QByteArray &value, int statusCode);

protected:
    void setVerb(const QByteArray &verb);
    void addParam(const QString &name, const QString &value);
    void addPassStatusCode(int code);
    void appendToPath(const QString &id);

protected slots:
    void start() override;

protected:
    bool finished() override;

private:
    QUrl requestUrlWithoutQuery() const;
    QString parametersForLog() const;

    QByteArray _verb;
    QHash<QString, QString> _params;
    QList<int> _passStatusCodes;
    QNetworkRequest _request;
};

} // namespace Kiv
