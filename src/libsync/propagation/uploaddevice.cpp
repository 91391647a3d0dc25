#include "propagation/uploaddevice.h"

#include "engine/streamchecksum.h"
#include "network/bandwidththrottle.h"

#include <QTimer>

namespace Kiv {

UploadDevice::UploadDevice(QIODevice *source, BandwidthThrottle *throttle, QObject *parent)
    : QIODevice(parent)
    , _source(source)
    , _throttle(throttle)
    , _resumeTimer(new QTimer(this))
{
    _resumeTimer->setSingleShot(true);
    connect(_resumeTimer, &QTimer::timeout, this, &QIODevice::readyRead);
}

UploadDevice::~UploadDevice() = default;

void UploadDevice::setRange(qint64 start, qint64 length)
{
    _start = start;
    _length = length;
}

bool UploadDevice::open(OpenMode mode)
{
    if (mode & WriteOnly)
        return false;
    if (!_source->isOpen() || !_source->seek(_start))
        return false;
    // The network layer asks for the size and the position at every block; a file's size costs a
    // system call, so it is taken once (a file that changes meanwhile is caught after the upload).
    _size = _length >= 0 ? _length : _source->size() - _start;
    // Unbuffered: a read-ahead buffer would take bytes past the throttle.
    return QIODevice::open(ReadOnly | Unbuffered);
}

void UploadDevice::close()
{
    _resumeTimer->stop();
    QIODevice::close();
}

qint64 UploadDevice::size() const
{
    if (isOpen())
        return _size;
    return _length >= 0 ? _length : _source->size() - _start;
}

bool UploadDevice::seek(qint64 pos)
{
    return QIODevice::seek(pos) && _source->seek(_start + pos);
}

bool UploadDevice::atEnd() const
{
    return pos() >= size();
}

qint64 UploadDevice::bytesAvailable() const
{
    return size() - pos();
}

qint64 UploadDevice::readData(char *data, qint64 maxSize)
{
    if (maxSize <= 0)
        return 0;
    qint64 allowed = qMin(maxSize, size() - pos());
    if (allowed <= 0)
        return -1;
    if (_throttle && _throttle->isActive()) {
        allowed = _throttle->take(allowed);
        if (allowed == 0) {
            if (!_resumeTimer->isActive())
                _resumeTimer->start(int(qMin<qint64>(_throttle->msUntilAvailable(), 1000)));
            return 0;
        }
    }
    const qint64 at = pos();
    const qint64 n = _source->read(data, allowed);
    if (_checksum && n > 0 && at <= _checksummed && at + n > _checksummed) {
        _checksum->add(data + (_checksummed - at), at + n - _checksummed);
        _checksummed = at + n;
    }
    // A source that ended early (the file shrank) ends the body: the request fails as too short.
    return n == 0 ? -1 : n;
}

qint64 UploadDevice::writeData(const char *, qint64)
{
    return -1;
}

} // namespace Kiv
