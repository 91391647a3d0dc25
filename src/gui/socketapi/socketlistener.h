#pragma once

#include <QBitArray>
#include <QIODevice>
#include <QPointer>
#include <QString>

namespace Kiv {

/// One connected file-manager client of the socket API. Held through QSharedPointer: a job or a
/// running command may keep it past its connection, whose pointer then turns null.
class SocketListener
{
public:
    static constexpr int directoryFilterBits = 1024;

    explicit SocketListener(QIODevice *socket);

    /// Writes message plus "\n"; with waitForWrite, waits up to 1000 ms for the bytes to leave.
    void sendMessage(const QString &message, bool waitForWrite = false) const;
    /// Sends "ERROR:" followed by message.
    void sendErrorLine(const QString &message, bool waitForWrite = false) const;

    /// Marks the directory of path (text before its last "/") as asked about by this client.
    void registerMonitoredDirectory(const QString &path);
    /// True when the directory of path was asked about (false positives are possible).
    bool isMonitoredDirectory(const QString &path) const;
    /// The filter key of a path: the text before its last "/", or the whole text without one.
    static QString directoryKey(const QString &path);

    QPointer<QIODevice> socket;
    /// Bloom filter (two probes) over the directory keys this client asked about.
    QBitArray directoryFilter;
};

} // namespace Kiv
