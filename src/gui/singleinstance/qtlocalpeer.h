#pragma once

#include "qtlockedfile.h"

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace SharedTools {

/// One instance's message endpoint. The process that holds the write lock of the peer's lock file
/// owns the name and serves it with a local server; everybody else is a client of it.
///
/// Wire format, one message per connection: the byte count as unsigned 32-bit big-endian, then the
/// message in UTF-8. A receiver that got the whole message answers "ack".
class QtLocalPeer : public QObject {
    Q_OBJECT

public:
    /// `appId` names the peer; an empty id stands for the program's file path.
    explicit QtLocalPeer(QObject *parent = nullptr, const QString &appId = QString());
    ~QtLocalPeer() override;

    /// False when this object serves the name (taking it over if nobody holds it), true when
    /// another process serves it.
    bool isClient();
    /// Sends `message` to the process serving the name; true when it answered "ack". `block` is
    /// kept for callers: the receiver keeps the connection open, so there is nothing more to wait for.
    bool sendMessage(const QString &message, int timeout, bool block);

    QString applicationId() const { return _id; }
    /// Absolute path of the local socket; empty when no private instance folder exists.
    QString socketName() const { return _socketName; }

    /// How long a receiver waits for a whole message, which it reads from the event loop as it
    /// comes; 5000 ms by default. Applies to every peer of the process.
    static void setReceiveTimeout(int msecs);
    static int receiveTimeout();

signals:
    /// A whole message arrived and was acknowledged; `socket` is the connection it came on.
    void messageReceived(const QString &message, QObject *socket);

public slots:
    void receiveConnection();

private:
    bool isSameUser(QLocalSocket *socket) const;
    void dropConnection(QLocalSocket *socket);
    void readMessage(QLocalSocket *socket);
    void stopReading(QLocalSocket *socket);

    QString _id;
    QString _socketName;
    QLocalServer *_server = nullptr;
    QtLockedFile _lockFile;
};

} // namespace SharedTools
