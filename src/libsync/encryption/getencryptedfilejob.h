#pragma once

#include "vandrasynclib.h"

#include "account/account.h"
#include "encryption/foldermetadata.h"

#include <QMap>
#include <QObject>
#include <QPointer>

#include <memory>

class QNetworkReply;
class QTemporaryFile;

namespace Kiv {

class GETFileJob;
namespace E2eeCrypto {
class AesGcmStream;
}

/// Downloads a file of an end-to-end encrypted folder and writes it decrypted into the device. The
/// body waits in a temporary file until its GCM tag is checked, so nothing of changed or damaged
/// content reaches the device; then it is decrypted into the device a block at a time (a stream
/// device as fast as its reader takes it). The GET's outcome is kept in networkError() and
/// httpStatusCode(), since its reply is gone by the time the job ends. Ends with exactly one finishedSignal; the
/// outcome is errorString() (empty on success) and reply() (valid inside the slot). Then the job deletes itself.
class VANDRASYNC_EXPORT GETEncryptedFileJob : public QObject {
    Q_OBJECT

public:
    GETEncryptedFileJob(const AccountPtr &account, const QString &path, QIODevice *device,
        const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtag, qint64 resumeStart,
        const FolderMetadata::EncryptedFile &encryptedInfo, QObject *parent = nullptr);
    ~GETEncryptedFileJob() override;

    void start();
    /// The decrypted size the file must have; -1 (the default) checks nothing.
    void setExpectedContentLength(qint64 size) { _expectedContentLength = size; }
    /// The GET's reply while it runs.
    QNetworkReply *reply() const;
    int networkError() const { return _networkError; }
    int httpStatusCode() const { return _httpStatusCode; }
    QString errorString() const { return _errorString; }
    qint64 bytesWritten() const { return _bytesWritten; }
    void abort();

signals:
    void finishedSignal();

private:
    void transferDone();
    void startWriting();
    void writeMore();
    void finish(const QString &error);

    AccountPtr _account;
    QString _path;
    QPointer<QIODevice> _device;
    QMap<QByteArray, QByteArray> _headers;
    QByteArray _expectedEtag;
    FolderMetadata::EncryptedFile _info;
    std::unique_ptr<QTemporaryFile> _cipherFile;
    std::unique_ptr<E2eeCrypto::AesGcmStream> _gcm;
    QPointer<GETFileJob> _job;
    qint64 _expectedContentLength = -1;
    qint64 _plainSize = 0;
    qint64 _bytesWritten = 0;
    QString _errorString;
    int _networkError; // cancelled until the GET ends
    int _httpStatusCode = 0;
    bool _aborted = false;
    bool _writing = false;
    bool _finished = false;
};

} // namespace Kiv
