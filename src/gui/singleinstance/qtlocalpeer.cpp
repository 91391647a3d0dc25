#include "qtlocalpeer.h"

#include "sessionkey.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <sys/socket.h>
#include <unistd.h>

namespace SharedTools {

namespace {
constexpr int RetryPauseMsecs = 250;
constexpr qint64 HeaderSize = sizeof(quint32);
// A command line is far shorter; the announced length is only a claim.
constexpr quint32 MaxMessageBytes = 1024 * 1024;
const char AckText[] = "ack";
constexpr qint64 AckSize = 3;

int s_receiveTimeout = 5000;
} // namespace

QtLocalPeer::QtLocalPeer(QObject *parent, const QString &appId)
    : QObject(parent)
    , _id(appId)
{
    if (_id.isEmpty())
        _id = QCoreApplication::applicationFilePath();
    _socketName = peerSocketPath(_id);
    _server = new QLocalServer(this);
    if (_socketName.isEmpty())
        return;
    _lockFile.setFileName(_socketName + QStringLiteral("-lockfile"));
    if (!_lockFile.open(QIODevice::ReadWrite))
        qCWarning(lcSingleInstance) << "Cannot open the peer lock file" << _lockFile.fileName()
                                    << _lockFile.errorString();
}

// Out of line so that the server (a child) goes before the lock file: the name is released only
// after nobody listens on it any more.
QtLocalPeer::~QtLocalPeer()
{
    delete _server;
    _server = nullptr;
}

void QtLocalPeer::setReceiveTimeout(int msecs)
{
    s_receiveTimeout = msecs;
}

int QtLocalPeer::receiveTimeout()
{
    return s_receiveTimeout;
}

bool QtLocalPeer::isClient()
{
    if (_lockFile.isLocked())
        return false;
    if (!_lockFile.isOpen())
        return false; // no private folder or no lock file: nobody can be reached under this name

    if (!_lockFile.lock(QtLockedFile::WriteLock, false))
        return true;

    if (!QLocalServer::removeServer(_socketName))
        qCWarning(lcSingleInstance, "QtSingleCoreApplication: could not cleanup socket");
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(_socketName)) {
        qCWarning(lcSingleInstance, "QtSingleCoreApplication: listen on local socket failed, %s",
            _server->errorString().toLocal8Bit().constData());
    }
    connect(_server, &QLocalServer::newConnection, this, &QtLocalPeer::receiveConnection, Qt::UniqueConnection);
    return false;
}

// Runs before the event loop (a second start hands over its command line and exits), so it waits
// synchronously.
bool QtLocalPeer::sendMessage(const QString &message, int timeout, bool block)
{
    Q_UNUSED(block)
    if (!isClient())
        return false;

    QLocalSocket socket;
    bool connected = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        socket.connectToServer(_socketName, QIODevice::ReadWrite);
        connected = socket.waitForConnected(timeout / 2);
        if (connected || attempt == 1)
            break;
        QThread::msleep(RetryPauseMsecs);
    }
    if (!connected)
        return false;

    const QByteArray utf8 = message.toUtf8();
    QDataStream stream(&socket);
    stream.writeBytes(utf8.constData(), static_cast<uint>(utf8.size()));

    bool ok = socket.waitForBytesWritten(timeout);
    ok &= socket.waitForReadyRead(timeout);
    while (socket.bytesAvailable() < AckSize && socket.waitForReadyRead(timeout)) { }
    ok &= socket.read(AckSize) == QByteArrayView(AckText);
    return ok;
}

bool QtLocalPeer::isSameUser(QLocalSocket *socket) const
{
    struct ucred cred { };
    socklen_t length = sizeof(cred);
    if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    return cred.uid == ::geteuid();
}

void QtLocalPeer::dropConnection(QLocalSocket *socket)
{
    socket->abort();
    socket->deleteLater();
}

// The message is read from the event loop as it arrives: a slow, stalled or oversized sender never
// holds the program up. The whole message must arrive within the receive time-out.
void QtLocalPeer::receiveConnection()
{
    QLocalSocket *socket = _server->nextPendingConnection();
    if (!socket)
        return;
    // The connection object goes with the connection: nobody may keep it past messageReceived.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);

    if (!isSameUser(socket)) {
        qCWarning(lcSingleInstance) << "QtLocalPeer: refused a connection from another user";
        dropConnection(socket);
        return;
    }

    auto *deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, socket] {
        qCWarning(lcSingleInstance) << "QtLocalPeer: Message dropped, the sender did not send it in time ("
                                    << socket->bytesAvailable() << "bytes came)";
        stopReading(socket);
        dropConnection(socket);
    });
    connect(socket, &QIODevice::readyRead, this, [this, socket] { readMessage(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
        qCWarning(lcSingleInstance) << "QtLocalPeer: Message dropped, the sender stopped after"
                                    << socket->bytesAvailable() << "bytes";
        stopReading(socket);
    });
    deadline->start(s_receiveTimeout);
    readMessage(socket);
}

void QtLocalPeer::readMessage(QLocalSocket *socket)
{
    if (socket->bytesAvailable() < HeaderSize)
        return;
    quint32 expected = 0;
    if (socket->peek(reinterpret_cast<char *>(&expected), HeaderSize) != HeaderSize)
        return;
    expected = qFromBigEndian(expected);
    if (expected > MaxMessageBytes) {
        qCWarning(lcSingleInstance) << "QtLocalPeer: Message dropped, the sender announced" << expected << "bytes";
        stopReading(socket);
        dropConnection(socket);
        return;
    }
    if (socket->bytesAvailable() < HeaderSize + static_cast<qint64>(expected))
        return;

    socket->skip(HeaderSize);
    const QByteArray buffer = socket->read(expected);
    stopReading(socket);
    const QString message = QString::fromUtf8(buffer);
    socket->write(AckText, AckSize);
    socket->flush();
    emit messageReceived(message, socket);
}

void QtLocalPeer::stopReading(QLocalSocket *socket)
{
    disconnect(socket, nullptr, this, nullptr);
    if (auto *deadline = socket->findChild<QTimer *>()) {
        deadline->stop();
        deadline->deleteLater();
    }
}

} // namespace SharedTools
