#pragma once

#include "vandrasynclib.h"

#include "network/simpleapijob.h"

class QJsonDocument;

namespace Kiv {

/// An OCS request whose reply is JSON (see SimpleApiJob for the request).
///
/// Every run ends with exactly one jsonReceived, also on failure, then the job deletes itself:
///   - the document is the parsed body, or a null document when the body is empty or not JSON;
///   - the status code is the OCS status at "ocs"/"meta"/"statuscode" when the body carries it
///     (100 for the first API version, 200 for the second), otherwise the HTTP status (304 for
///     "not modified"), and 0 when the server never answered (connection failure, time-out).
/// A failure without an HTTP status is also announced by networkError before jsonReceived.
/// When the reply carries an ETag header, etagResponseHeaderReceived comes just before jsonReceived.
class VANDRASYNC_EXPORT JsonApiJob : public SimpleApiJob {
    Q_OBJECT

public:
    explicit JsonApiJob(const JobAccountPtr &account, const QString &path, QObject *parent = nullptr);

signals:
    void jsonReceived(const QJsonDocument &json, int statusCode);
    void etagResponseHeaderReceived(const QByteArray &value, int statusCode);

protected:
    bool finished() override;
};

} // namespace Kiv
