#pragma once

#include "vandrasynclib.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Kiv {

/// A write-only device that hands its bytes to a thread of its own (started with the first block), which writes them to
/// an open file descriptor in large blocks. The GUI thread then only copies bytes over while the kernel's copy into the
/// page cache runs beside it. At most maxQueuedBytes wait; a writer that is further ahead waits for the disk as a plain
/// write would.
///
/// finish() writes what is left, stops the thread and gives the first write error (empty when all
/// went to the file). The descriptor is not owned and must stay open until then.
class VANDRASYNC_EXPORT BackgroundFileWriter : public QIODevice {
    Q_OBJECT

public:
    /// Bytes handed over at a time: small enough that the writer gets them while they are still in a
    /// processor cache (1 MiB blocks were slower in elapsed time on a loaded machine).
    static constexpr qint64 blockSize = 128 * 1024;
    /// Bytes per write call. A large write makes the kernel look for page-cache folios as large as
    /// it (up to its size), which on fragmented memory means compacting memory first: 1 MiB writes
    /// of a 1 GiB file took three to four times as long as 64 KiB writes.
    static constexpr qint64 writeSize = 64 * 1024;
    static constexpr qint64 maxQueuedBytes = 32 * 1024 * 1024;

    explicit BackgroundFileWriter(int fd, QObject *parent = nullptr);
    ~BackgroundFileWriter() override;

    bool isSequential() const override { return true; }
    QString finish();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    void run();
    void push(std::unique_lock<std::mutex> &lock);

    int _fd;
    QByteArray _pending;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _drained;
    std::deque<QByteArray> _queue;
    std::vector<QByteArray> _spare;
    qint64 _queuedBytes = 0;
    bool _stopping = false;
    QString _error;
    std::thread _thread;
};

} // namespace Kiv
