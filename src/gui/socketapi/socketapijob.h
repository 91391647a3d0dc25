#pragma once

#include <QJsonObject>
#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace Kiv {

class SocketListener;

/// One asynchronous socket API request ("ASYNC_<verb>:<id>|<json>"). Made without a parent and held
/// by a QSharedPointer that deletes it later.
class SocketApiJob : public QObject {
    Q_OBJECT
public:
    SocketApiJob(const QString &requestId, const QSharedPointer<SocketListener> &listener, const QJsonObject &payload);

    /// Sends "REJECT|<id>|<response>".
    void reject(const QString &response) const;

    const QString requestId;
    const QSharedPointer<SocketListener> listener;
    const QJsonObject payload;
};

} // namespace Kiv
