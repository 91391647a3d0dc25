#pragma once

#include <QBitArray>
#include <QIODevice>
#include <QPointer>
#include <QString>

namespace Kiv {

/// One connected file-manager client of the socket API. Held through QSharedPointer: a job or a
/// running command may keep it past its connection, whose pointer then turns null.
class SocketListener {
public:
    static constexpr int directoryFilterBits = 1024;
    /// Output a client may leave unread before it is dropped.
    static constexpr qint64 defaultMaxUnsentBytes = 1024 * 1024;

    explicit SocketListener(QIODevice *socket);

    /// Writes message plus "\n" without ever waiting for the client: the bytes leave from the event
    /// loop. `waitForWrite` is kept for callers and has no effect. A client whose unread output passes
    /// `maxUnsentBytes()` is dropped: its connection is aborted from the event loop and nothing more
    /// is written to it.
    void sendMessage(const QString &message, bool waitForWrite = false) const;
    /// Sends "ERROR:" followed by message.
    void sendErrorLine(const QString &message, bool waitForWrite = false) const;

    /// True once the client was dropped for not reading (or for an overlong line).
    bool isDropped() const { return _dropped; }
    /// Aborts the connection from the event loop; later messages are not sent.
    void drop(const char *reason) const;

    /// Marks the directory of path (text before its last "/") as asked about by this client.
    void registerMonitoredDirectory(const QString &path);
    /// True when the directory of path was asked about (false positives are possible).
    bool isMonitoredDirectory(const QString &path) const;
    /// The filter key of a path: the text before its last "/", or the whole text without one.
    static QString directoryKey(const QString &path);

    /// Bound of unread output per client; tests lower it.
    static qint64 maxUnsentBytes();
    static void setMaxUnsentBytes(qint64 bytes);

    QPointer<QIODevice> socket;
    /// Bloom filter (two probes) over the directory keys this client asked about.
    QBitArray directoryFilter;

private:
    mutable bool _dropped = false;
};

} // namespace Kiv
