#pragma once

#include "vandrasynclib.h"

#include <QIODevice>
#include <QPointer>

#include <memory>

class QTimer;

namespace Kiv {

class BandwidthThrottle;
class StreamChecksum;

/// The body of an upload: reads an open source device and hands the network only what the throttle
/// grants. When it grants nothing the device returns 0 bytes and signals readyRead once the throttle
/// has bytes again, so the network layer pauses without anyone sleeping. Without a throttle (or an
/// inactive one) it passes everything through.
class VANDRASYNC_EXPORT UploadDevice : public QIODevice
{
    Q_OBJECT

public:
    /// source must be open for reading and outlive this device.
    UploadDevice(QIODevice *source, BandwidthThrottle *throttle, QObject *parent = nullptr);
    ~UploadDevice() override;

    /// Limits the body to length bytes of the source from start (before open).
    void setRange(qint64 start, qint64 length);
    /// Computes a checksum of the type over the body as the network reads it (see bodyChecksum()).
    void setChecksumType(const QByteArray &type);
    /// "TYPE:hex" of the body when the last reading went from its start to its end in order, else empty.
    QByteArray bodyChecksum() const;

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
    std::unique_ptr<StreamChecksum> _checksum;
    qint64 _checksummedTo = 0; // body bytes in _checksum, from the start
    bool _checksumBroken = false;
};

} // namespace Kiv
