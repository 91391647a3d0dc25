#include "qtlocalpeer.h"

#include "sessionkey.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

namespace SharedTools {

namespace {
    constexpr int HeaderWaitMsecs = 1000;
    constexpr int AckWriteMsecs = 1000;
    constexpr int RetryPauseMsecs = 250;
    const char AckText[] = "ack";
    constexpr qint64 AckSize = 3;

    int s_receiveTimeout = 2000;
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
        qCWarning(lcSingleInstance) << "Cannot open the peer lock file" << _lockFile.fileName() << _lockFile.errorString();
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
    struct ucred cred {};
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

// The sender blocks until its "ack" arrives, and messages are a command line long, so the whole
// message is read here with short synchronous waits, as the sender expects.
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

    while (socket->bytesAvailable() < static_cast<qint64>(sizeof(quint32))) {
        if (!socket->isValid() || !socket->waitForReadyRead(HeaderWaitMsecs)) {
            // A stale request, or a sender that connected and stalled: do not block on it.
            dropConnection(socket);
            return;
        }
    }

    QDataStream stream(socket);
    quint32 expected = 0;
    stream >> expected;

    // Collect without sizing the buffer up front: the announced length is only a claim.
    QByteArray buffer;
    while (static_cast<quint64>(buffer.size()) < expected) {
        const qint64 missing = static_cast<qint64>(expected) - buffer.size();
        QByteArray chunk(qMin(missing, qMax<qint64>(socket->bytesAvailable(), 0)), Qt::Uninitialized);
        const qint64 got = chunk.isEmpty() ? 0 : socket->read(chunk.data(), chunk.size());
        if (got < 0) {
            qCWarning(lcSingleInstance, "QtLocalPeer: Message reception failed %s", qPrintable(socket->errorString()));
            dropConnection(socket);
            return;
        }
        buffer.append(chunk.constData(), got);
        if (static_cast<quint64>(buffer.size()) < expected && !socket->waitForReadyRead(s_receiveTimeout))
            break;
    }
    if (static_cast<quint64>(buffer.size()) != expected) {
        qCWarning(lcSingleInstance) << "QtLocalPeer: Message dropped, the sender stopped after" << buffer.size() << "of"
                                    << expected << "bytes";
        dropConnection(socket);
        return;
    }

    const QString message = QString::fromUtf8(buffer);
    socket->write(AckText, AckSize);
    socket->waitForBytesWritten(AckWriteMsecs);
    emit messageReceived(message, socket);
}

} // namespace SharedTools
