#pragma once

#include "vandrasynclib.h"

#include "network/curltransfer.h"

#include <QByteArray>
#include <QObject>

#include <memory>

namespace Kiv {

/// Runs every engine transfer of the process on one thread through libcurl's multi interface,
/// which keeps connections per host (up to maxHostConnections) for reuse. Replies are told of
/// progress on the thread that made the transport, in large blocks: a notification waits until the
/// previous one was taken, so bytes pile up instead of notifications.
class VANDRASYNC_EXPORT CurlTransport : public QObject {
    Q_OBJECT

public:
    static constexpr int maxHostConnections = 6;

    /// The speed floor of every transfer: one that moves fewer than bytes in seconds while it sends its
    /// request's body or receives its answer ends as timed out (CURLE_OPERATION_TIMEDOUT). Waiting for the
    /// server to answer, or for its reader or body, does not count. Running transfers keep to a new floor too.
    static void setSpeedFloor(qint64 bytes, int seconds);
    static constexpr qint64 defaultSpeedFloorBytes = 16 * 1024;
    static constexpr int defaultSpeedFloorSeconds = 60;

    /// The transport of the process, made on first use on the calling thread; null after shutdown.
    static CurlTransport *instance();
    /// Stops the thread; later transfers fail at once. Runs at application exit by itself.
    static void shutdown();

    void start(const std::shared_ptr<CurlTransfer> &transfer);
    void cancel(const std::shared_ptr<CurlTransfer> &transfer);
    /// Body data arrived or the reader took data: lets a paused transfer go on.
    void resume(const std::shared_ptr<CurlTransfer> &transfer);

    /// Called on the transfer thread: tells the transfer's client on the main thread.
    void notify(const std::shared_ptr<CurlTransfer> &transfer);

    /// Takes back a block of body bytes its reader is done with (any thread): the transfer thread fills a few
    /// such blocks again rather than new ones. Leaves block empty or as it was.
    static void recycleBlock(QByteArray &block);

    /// Test seam: runs on the transfer thread once a transfer is marked ended, before its client is told.
    static void setEndedHook(void (*hook)());

private:
    CurlTransport();
    ~CurlTransport() override;
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace Kiv
