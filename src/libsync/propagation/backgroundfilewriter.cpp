#include "propagation/backgroundfilewriter.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace Kiv {

BackgroundFileWriter::BackgroundFileWriter(int fd, QObject *parent)
    : QIODevice(parent)
    , _fd(fd)
{
    QIODevice::open(WriteOnly | Unbuffered);
}

BackgroundFileWriter::~BackgroundFileWriter()
{
    finish();
}

void BackgroundFileWriter::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
        if (_queue.empty()) {
            if (_stopping)
                return;
            continue;
        }
        QByteArray block = std::move(_queue.front());
        _queue.pop_front();
        const bool failed = !_error.isEmpty();
        lock.unlock();
        QString error;
        const char *data = block.constData();
        qint64 left = block.size();
        while (!failed && left > 0) {
            const ssize_t written = ::write(_fd, data, size_t(qMin(left, writeSize)));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                error = QString::fromLocal8Bit(std::strerror(errno));
                break;
            }
            data += written;
            left -= written;
        }
        lock.lock();
        if (!error.isEmpty() && _error.isEmpty())
            _error = error;
        _queuedBytes -= block.size();
        // Written blocks are filled again: fresh large buffers cost page faults and unmapping.
        block.resize(0);
        _spare.push_back(std::move(block));
        _drained.notify_all();
    }
}

void BackgroundFileWriter::push(std::unique_lock<std::mutex> &lock)
{
    if (_pending.isEmpty())
        return;
    // A writer handed no bytes (the transfer thread wrote the file itself) never starts its thread.
    if (!_thread.joinable())
        _thread = std::thread([this] { run(); });
    // Beyond the bound, wait for the disk as a plain write would.
    _drained.wait(lock, [this] { return _queuedBytes < maxQueuedBytes || !_error.isEmpty(); });
    _queuedBytes += _pending.size();
    _queue.push_back(std::move(_pending));
    if (_spare.empty()) {
        _pending = QByteArray();
        _pending.reserve(blockSize);
    } else {
        _pending = std::move(_spare.back());
        _spare.pop_back();
    }
    _wake.notify_one();
}

qint64 BackgroundFileWriter::writeData(const char *data, qint64 maxSize)
{
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_error.isEmpty() || _stopping) {
        setErrorString(_error);
        return -1;
    }
    lock.unlock();
    // _pending belongs to this thread between pushes; it is filled to blockSize at most, so its buffer
    // never grows and is reused as it is.
    if (_pending.capacity() < blockSize)
        _pending.reserve(blockSize);
    qint64 left = maxSize;
    while (left > 0) {
        const qint64 n = qMin(left, blockSize - _pending.size());
        _pending.append(data, n);
        data += n;
        left -= n;
        if (_pending.size() >= blockSize) {
            lock.lock();
            push(lock);
            lock.unlock();
        }
    }
    return maxSize;
}

qint64 BackgroundFileWriter::readData(char *, qint64)
{
    return -1;
}

QString BackgroundFileWriter::finish()
{
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (_stopping)
            return _error;
        push(lock);
        _stopping = true;
        _wake.notify_one();
    }
    if (_thread.joinable())
        _thread.join();
    QIODevice::close();
    return _error;
}

} // namespace Kiv
