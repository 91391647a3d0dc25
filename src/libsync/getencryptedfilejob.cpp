/*
 * Fetches one encrypted file into memory, decrypts it in a single step and hands plain text to the
 * caller's device. start() runs an inner GETFileJob on the buffer, and its finishedSignal leads to
 * transferDone(), which decrypts, checks the length and writes. The outcome is settled before this
 * job emits its own finishedSignal.
 */
#include "getencryptedfilejob.h"

#include "e2eecrypto.h"
#include "getfilejob.h"

#include <QNetworkReply>

namespace Kiv {

GETEncryptedFileJob::GETEncryptedFileJob(const AccountPtr &account, const QString &path, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtag, qint64 resumeStart,
    const FolderMetadata::EncryptedFile &encryptedInfo, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _path(path)
    , _device(device)
    , _headers(headers)
    , _expectedEtag(expectedEtag)
    , _info(encryptedInfo)
{
    // Ciphertext cannot be resumed into plain text: always the whole file.
    Q_UNUSED(resumeStart)
}

void GETEncryptedFileJob::start()
{
    _buffer.open(QIODevice::WriteOnly);
    _job = new GETFileJob(_account, _path, &_buffer, _headers, _expectedEtag, 0, this);
    connect(_job, &GETFileJob::finishedSignal, this, &GETEncryptedFileJob::transferDone);
    _job->start();
}

QNetworkReply *GETEncryptedFileJob::reply() const
{
    return _job ? _job->reply() : nullptr;
}

// Does nothing before start() or without a reply; otherwise the inner job ends and transferDone()
// reports the error.
void GETEncryptedFileJob::abort()
{
    if (_job && _job->reply())
        _job->reply()->abort();
}

void GETEncryptedFileJob::transferDone()
{
    _buffer.close();
    _errorString = _job ? _job->errorString() : tr("Aborted");
    if (_errorString.isEmpty()) {
        const auto plain = E2eeCrypto::aesGcmDecrypt(_info.encryptionKey, _info.initializationVector, _buffer.data());
        if (!plain) {
            // The expected length is that of the plain text, so it is compared only after
            // decryption and not handed to the inner job.
            _errorString = tr("The downloaded file could not be decrypted: it was changed on the server or its key is wrong");
        } else if (_expectedContentLength >= 0 && plain->size() != _expectedContentLength) {
            _errorString = tr("The download is %1 bytes long, expected %2").arg(plain->size()).arg(_expectedContentLength);
        } else if (!_device || _device->write(*plain) != plain->size()) {
            _errorString = tr("Could not write the downloaded data");
        } else {
            // Set only after a complete write, so it stays 0 on failure.
            _bytesWritten = plain->size();
        }
    }
    // Frees the ciphertext before the receivers run.
    _buffer.setData(QByteArray());
    emit finishedSignal();
    deleteLater();
}

} // namespace Kiv
