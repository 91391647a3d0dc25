#pragma once

#include "vandrasynclib.h"

#include "network/abstractnetworkjob.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrlQuery>

namespace Kiv {

/// One request to the server's OCS API: the verb to the account URL joined with path(), the
/// query items given plus "format=json", and the header "OCS-APIREQUEST: true" (POST and PUT also
/// "Content-Type: application/x-www-form-urlencoded"). Query items go into the URL for every verb.
///
/// Ends with resultReceived(HTTP status; 0 when the server never answered), then deletes itself.
class VANDRASYNC_EXPORT SimpleApiJob : public AbstractNetworkJob {
    Q_OBJECT

public:
    enum Verb {
        Get = 0,
        Post = 1,
        Put = 2,
        Delete = 3,
    };
    Q_ENUM(Verb)

    explicit SimpleApiJob(const JobAccountPtr &account, const QString &path, QObject *parent = nullptr);

    void setVerb(Verb verb);
    Verb verb() const { return _verb; }
    void addQueryParams(const QUrlQuery &params);
    void addRawHeader(const QByteArray &headerName, const QByteArray &value);

    void start() override;

signals:
    void resultReceived(int statusCode);

protected:
    bool finished() override;
    /// The HTTP status of the reply, 0 when there is none.
    int httpStatusCode() const;

private:
    QByteArray verbText() const;

    Verb _verb = Get;
    QList<QPair<QString, QString>> _query; // decoded
    QList<QPair<QByteArray, QByteArray>> _rawHeaders;
};

} // namespace Kiv
