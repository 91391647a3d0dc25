/*
 * Writes newline-ended UTF-8 lines to one client and drops a client that lets too many replies
 * pile up unread. It also remembers, in a small Bloom filter, which directories the client has
 * asked about, so that a path can be tested cheaply.
 */
#include "socketlistener.h"

#include <QHash>
#include <QLocalSocket>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSocketApi)

namespace Kiv {

namespace {
qint64 s_maxUnsentBytes = SocketListener::defaultMaxUnsentBytes;

// Takes two bit positions from 0 to 1023 out of one hash: 0x00050003 gives 3 and 5. The fixed seed
// makes a key give the same pair each time.
QPair<int, int> filterBits(const QString &key)
{
    const auto h = static_cast<quint32>(qHash(QStringView(key), 0));
    return {static_cast<int>(h & 0x3FF), static_cast<int>((h >> 16) & 0x3FF)};
}
} // namespace

SocketListener::SocketListener(QIODevice *socket)
    : socket(socket)
    , directoryFilter(directoryFilterBits)
{
}

void SocketListener::sendMessage(const QString &message, bool waitForWrite) const
{
    Q_UNUSED(waitForWrite)
    if (!socket) {
        qCWarning(lcSocketApi) << "Not sending message to dead socket:" << message;
        return;
    }
    if (_dropped)
        return;
    qCDebug(lcSocketApi) << "Sending SocketAPI message -->" << message << "to" << socket;
    QString line = message;
    if (!line.endsWith(QLatin1Char('\n')))
        line.append(QLatin1Char('\n'));
    const QByteArray bytes = line.toUtf8();
    const qint64 written = socket->write(bytes);
    if (written != bytes.size())
        qCWarning(lcSocketApi) << "Could not send all data on socket for " << line;
    // Checked after the write, so the line that crosses the limit is still queued before the drop.
    if (socket->bytesToWrite() > s_maxUnsentBytes)
        drop("it does not read its replies");
}

void SocketListener::drop(const char *reason) const
{
    if (_dropped || !socket)
        return;
    // Set at once, so later messages are skipped while the queued disconnection is pending.
    _dropped = true;
    qCWarning(lcSocketApi) << "Dropping client" << socket.data() << "because" << reason;
    // Callers may be walking the listener map: the connection ends once control is back in the
    // event loop, where its disconnection removes the listener.
    QPointer<QIODevice> device = socket;
    QMetaObject::invokeMethod(
        device.data(),
        [device] {
            // abort() discards unsent data, while close() would first try to deliver it to a
            // client that may not be reading.
            if (auto *local = qobject_cast<QLocalSocket *>(device.data()))
                local->abort();
            else if (device)
                device->close();
        },
        Qt::QueuedConnection);
}

qint64 SocketListener::maxUnsentBytes()
{
    return s_maxUnsentBytes;
}

void SocketListener::setMaxUnsentBytes(qint64 bytes)
{
    s_maxUnsentBytes = bytes;
}

void SocketListener::sendErrorLine(const QString &message, bool waitForWrite) const
{
    sendMessage(QStringLiteral("ERROR:") + message, waitForWrite);
}

// "/a/b/c.txt" gives "/a/b"; a path without a slash is its own key.
QString SocketListener::directoryKey(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.left(slash);
}

void SocketListener::registerMonitoredDirectory(const QString &path)
{
    const auto bits = filterBits(directoryKey(path));
    directoryFilter.setBit(bits.first);
    directoryFilter.setBit(bits.second);
}

// May say true for a directory never registered, when other keys have set both bits, but never
// false for a registered one.
bool SocketListener::isMonitoredDirectory(const QString &path) const
{
    const auto bits = filterBits(directoryKey(path));
    return directoryFilter.testBit(bits.first) && directoryFilter.testBit(bits.second);
}

} // namespace Kiv
