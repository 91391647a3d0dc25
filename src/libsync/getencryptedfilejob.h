#pragma once

#include "vandrasynclib.h"

#include "account.h"
#include "foldermetadata.h"

#include <QBuffer>
#include <QMap>
#include <QObject>
#include <QPointer>

class QNetworkReply;

namespace Kiv {

class GETFileJob;

/// Downloads a file of an end-to-end encrypted folder and writes it decrypted into the device. The
/// body is held until its GCM tag is checked, so nothing of changed or damaged content reaches the
/// device. Ends with exactly one finishedSignal; the outcome is errorString() (empty on success)
/// and reply() (valid inside the slot). Then the job deletes itself.
class VANDRASYNC_EXPORT GETEncryptedFileJob : public QObject
{
    Q_OBJECT

public:
    GETEncryptedFileJob(const AccountPtr &account, const QString &path, QIODevice *device,
        const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtag, qint64 resumeStart,
        const FolderMetadata::EncryptedFile &encryptedInfo, QObject *parent = nullptr);

    void start();
    /// The decrypted size the file must have; -1 (the default) checks nothing.
    void setExpectedContentLength(qint64 size) { _expectedContentLength = size; }
    QNetworkReply *reply() const;
    QString errorString() const { return _errorString; }
    qint64 bytesWritten() const { return _bytesWritten; }
    void abort();

signals:
    void finishedSignal();

private:
    void transferDone();

    AccountPtr _account;
    QString _path;
    QPointer<QIODevice> _device;
    QMap<QByteArray, QByteArray> _headers;
    QByteArray _expectedEtag;
    FolderMetadata::EncryptedFile _info;
    QBuffer _buffer;
    QPointer<GETFileJob> _job;
    qint64 _expectedContentLength = -1;
    qint64 _bytesWritten = 0;
    QString _errorString;
};

} // namespace Kiv
