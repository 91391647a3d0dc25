#pragma once

#include "vandrasynclib.h"

#include <QIODevice>
#include <QPointer>

class QTimer;

namespace Kiv {

class BandwidthThrottle;
class StreamChecksum;

/// The body of an upload: reads an open source device and hands the network only what the throttle
/// grants. When it grants nothing the device returns 0 bytes and signals readyRead once the throttle
/// has bytes again, so the network layer pauses without anyone sleeping. Without a throttle (or an
/// inactive one) it passes everything through.
class VANDRASYNC_EXPORT UploadDevice : public QIODevice {
    Q_OBJECT

public:
    /// source must be open for reading and outlive this device.
    UploadDevice(QIODevice *source, BandwidthThrottle *throttle, QObject *parent = nullptr);
    ~UploadDevice() override;

    /// Limits the body to length bytes of the source from start (before open).
    void setRange(qint64 start, qint64 length);
    /// Adds every byte of the body to checksum (not owned) the first time the network reads it; a
    /// resent body is not added twice.
    void setChecksum(StreamChecksum *checksum) { _checksum = checksum; }
    /// Whether the checksum has seen the whole body.
    bool checksumComplete() const { return _checksum && _checksummed == size(); }

    bool open(OpenMode mode) override;
    void close() override;
    qint64 size() const override;
    bool isSequential() const override { return false; }
    bool seek(qint64 pos) override;
    bool atEnd() const override;
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    QIODevice *_source;
    BandwidthThrottle *_throttle = nullptr;
    QTimer *_resumeTimer;
    qint64 _start = 0;
    qint64 _length = -1; // to the end of the source
    qint64 _size = 0; // of the body, from open()
    StreamChecksum *_checksum = nullptr;
    qint64 _checksummed = 0; // bytes of the body added to _checksum
};

} // namespace Kiv
