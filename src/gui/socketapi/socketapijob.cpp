/*
 * Stores one request with a shared hold on its listener, so a late reject() still has an object to
 * send through.
 */
#include "socketapijob.h"

#include "socketlistener.h"

namespace Kiv {

SocketApiJob::SocketApiJob(const QString &requestId, const QSharedPointer<SocketListener> &listener,
    const QJsonObject &payload)
    : requestId(requestId)
    , listener(listener)
    , payload(payload)
{
}

void SocketApiJob::reject(const QString &response) const
{
    listener->sendMessage(QStringLiteral("REJECT|") + requestId + QLatin1Char('|') + response);
}

} // namespace Kiv
