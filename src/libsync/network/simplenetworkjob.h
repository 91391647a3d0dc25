#pragma once

#include "vandrasynclib.h"

#include "network/abstractnetworkjob.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QUrl>

class QIODevice;
class QNetworkReply;

namespace Kiv {

/// Sends one prepared request for the account and hands the final reply to finishedSignal. The
/// reply is valid inside the slot only; the job deletes itself afterwards.
class VANDRASYNC_EXPORT SimpleNetworkJob : public AbstractNetworkJob {
    Q_OBJECT

public:
    explicit SimpleNetworkJob(const JobAccountPtr &account, QObject *parent = nullptr);

    /// The body is not owned and must outlive the job.
    void prepareRequest(const QByteArray &verb, const QUrl &url, const QNetworkRequest &request = QNetworkRequest(),
        QIODevice *requestBody = nullptr);
    /// The job keeps a copy of the body.
    void prepareRequest(const QByteArray &verb, const QUrl &url, const QNetworkRequest &request,
        const QByteArray &requestBody);

    void start() override;

signals:
    void finishedSignal(QNetworkReply *reply);

protected:
    bool finished() override;

private:
    QByteArray _verb;
    QUrl _url;
    QNetworkRequest _request;
    QIODevice *_body = nullptr;
    QByteArray _bodyData;
    bool _hasBodyData = false;
};

} // namespace Kiv
