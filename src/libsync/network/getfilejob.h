#pragma once

#include "vandrasynclib.h"

#include "network/abstractnetworkjob.h"

#include <QByteArray>
#include <QMap>
#include <QPointer>

#include <memory>

class QFileDevice;
class QIODevice;
class QNetworkReply;
class QTimer;

namespace Kiv {

class BandwidthThrottle;
struct CurlLane;

/// Downloads one file below the account's WebDAV root (path() is relative to Account::davUrl())
/// and writes the body into the given device as it arrives; the device is not owned.
///
/// With a resume offset the request asks for "Range: bytes=<offset>-" and, when an ETag is given,
/// "If-Range" with it, so a changed file comes whole instead of a wrong tail. A given ETag must
/// match the reply's; a set expected size must match the number of bytes written.
///
/// Ends with exactly one finishedSignal; the outcome is errorString() (empty on success) and
/// reply(). To cancel, abort reply(). Then the job deletes itself.
class VANDRASYNC_EXPORT GETFileJob : public AbstractNetworkJob {
    Q_OBJECT

public:
    GETFileJob(const JobAccountPtr &account, const QString &path, QIODevice *device,
        const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
        QObject *parent = nullptr);

    void start() override;

    /// The size the download must have; a longer body ends it as soon as it passes the size. -1 (the
    /// default) checks nothing.
    void setExpectedContentLength(qint64 size) { _expectedContentLength = size; }
    qint64 expectedContentLength() const { return _expectedContentLength; }
    /// Reads the body only as fast as throttle grants (not owned; null for no limit). Set before start.
    void setBandwidthThrottle(BandwidthThrottle *throttle) { _throttle = throttle; }
    /// The open file the device writes into: where the transfer allows it (an engine transfer without a
    /// bandwidth limit), the accepted body goes into it straight from the transfer thread, past the
    /// device. Not owned; set before start.
    void setDirectFile(QFileDevice *file) { _directFile = file; }
    /// The lane the transfer waits in for its turn (AccessManager::TransferLaneAttribute); set before start.
    void setTransferLane(const std::shared_ptr<CurlLane> &lane) { _lane = lane; }
    qint64 resumeStart() const { return _resumeStart; }
    /// Bytes written into the device.
    qint64 bytesWritten() const { return _bytesWritten; }
    /// The ETag of the reply, without quotes.
    QByteArray etag() const { return _etag; }

    /// Empty on success; otherwise a text for the user. Hides the base's so the job's own checks
    /// (ETag, size, writing) are included.
    QString errorString() const;

signals:
    /// Bytes of the answer's body received so far (also those the transfer writes into the direct file).
    void downloadProgress(qint64 received, qint64 total);
    void finishedSignal();

protected:
    bool finished() override;
    void newReplyHook(QNetworkReply *reply) override;

private:
    void slotReadyRead();
    /// Reads what an error answer carries and drops it; ends the transfer once it is too much.
    void dropErrorBody();
    void fail(const QString &message);
    void complete();

    QPointer<QIODevice> _device;
    QPointer<QFileDevice> _directFile;
    std::shared_ptr<CurlLane> _lane;
    /// The reply writes the body into _directFile itself.
    bool _direct = false;
    QMap<QByteArray, QByteArray> _headers;
    QByteArray _expectedEtag;
    QByteArray _etag;
    qint64 _resumeStart = 0;
    qint64 _expectedContentLength = -1;
    qint64 _bytesWritten = 0;
    QString _errorString;
    bool _bodyAccepted = false;
    bool _dropBody = false; // the answer is an error (or redirect): its body is dropped
    qint64 _bytesDropped = 0;
    BandwidthThrottle *_throttle = nullptr;
    QTimer *_throttleTimer = nullptr;
    /// The reply ended while throttled bytes were still unread.
    bool _completePending = false;
    bool _finishedEmitted = false;
    bool _reading = false;
    QByteArray _buffer;
};

} // namespace Kiv
