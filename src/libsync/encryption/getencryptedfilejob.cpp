/*
 * Fetches an encrypted file in two passes, so that plain text reaches the target device only after
 * the whole ciphertext has passed its authentication check. start() downloads the body into a
 * temporary file, and transferDone() checks the transfer and has the file verified on another
 * thread. startWriting() then sets up a fresh decryption, and writeMore() feeds the device block
 * by block, in as many calls as a slow reader needs. Success and failure both end in finish(),
 * which reports once and schedules the job's deletion.
 */
#include "encryption/getencryptedfilejob.h"

#include "encryption/e2eecrypto.h"
#include "encryption/opensslthreadrun.h"
#include "network/getfilejob.h"

#include <QDir>
#include <QFutureWatcher>
#include <QNetworkReply>
#include <QScopedValueRollback>
#include <QTemporaryFile>
#include <QTimer>

namespace Kiv {

namespace {
// As much plain text as may wait in a stream device for its reader.
constexpr qint64 maxPendingStreamBytes = 4 * 1024 * 1024;
} // namespace

// The network error starts as cancelled, so a job that ends before it has a reply does not look
// like a successful transfer.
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
    , _networkError(QNetworkReply::OperationCanceledError)
{
    // Ciphertext cannot be resumed into plain text: always the whole file.
    Q_UNUSED(resumeStart)
}

GETEncryptedFileJob::~GETEncryptedFileJob() = default;

void GETEncryptedFileJob::start()
{
    _cipherFile = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/vandra-download-XXXXXX"));
    if (!_cipherFile->open()) {
        // Reported through the event loop, so finishedSignal is not emitted while the caller is
        // still inside start().
        QTimer::singleShot(0, this,
            [this] { finish(tr("Could not make a temporary file: %1").arg(_cipherFile->errorString())); });
        return;
    }
    _job = new GETFileJob(_account, _path, _cipherFile.get(), _headers, _expectedEtag, 0, this);
    connect(_job, &GETFileJob::finishedSignal, this, &GETEncryptedFileJob::transferDone);
    _job->start();
}

QNetworkReply *GETEncryptedFileJob::reply() const
{
    return _job ? _job->reply() : nullptr;
}

// Does not finish the job itself: transferDone() or the verification handler sees the flag and
// reports it.
void GETEncryptedFileJob::abort()
{
    _aborted = true;
    if (_job && _job->reply())
        _job->reply()->abort();
}

void GETEncryptedFileJob::transferDone()
{
    if (QNetworkReply *reply = _job->reply()) {
        _networkError = reply->error();
        _httpStatusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }
    const QString error = _job->errorString();
    if (!error.isEmpty() || _aborted) {
        finish(error.isEmpty() ? tr("Aborted") : error);
        return;
    }
    // Verification opens the file by its path, so bytes still in this object's buffer must be
    // written out first.
    if (!_cipherFile->flush()) {
        finish(tr("Could not write the downloaded data: %1").arg(_cipherFile->errorString()));
        return;
    }
    // The tag follows the ciphertext: with a 16-byte tag, a body of 1016 bytes holds 1000 of plain
    // text. A body shorter than the tag gives a negative size, shown as 0 in the message. A
    // negative expected length skips the comparison.
    const qint64 plainSize = _cipherFile->size() - E2eeCrypto::gcmTagSize;
    if (_expectedContentLength >= 0 && plainSize != _expectedContentLength) {
        finish(tr("The download is %1 bytes long, expected %2")
                   .arg(qMax<qint64>(plainSize, 0))
                   .arg(_expectedContentLength));
        return;
    }
    // The whole body is checked before any of it reaches the device.
    auto *watcher = new QFutureWatcher<Result<qint64>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        if (_aborted) {
            finish(tr("Aborted"));
            return;
        }
        if (!watcher->result()) {
            finish(tr("The downloaded file could not be decrypted: it was changed on the server or its key is wrong"));
            return;
        }
        startWriting();
    });
    // The lambda captures copies of key, nonce and path, so the worker thread does not touch this
    // object.
    watcher->setFuture(
        runWithOpenSsl([key = _info.encryptionKey, nonce = _info.initializationVector, path = _cipherFile->fileName()] {
            return E2eeCrypto::verifyFile(key, nonce, path);
        }));
}

void GETEncryptedFileJob::startWriting()
{
    _plainSize = _cipherFile->size() - E2eeCrypto::gcmTagSize;
    _gcm = std::make_unique<E2eeCrypto::AesGcmStream>(E2eeCrypto::AesGcmStream::Decrypt, _info.encryptionKey,
        _info.initializationVector);
    // The download left the file position at the end, so decryption must rewind first.
    if (!_device || !_cipherFile->seek(0) || !_gcm->isValid()) {
        finish(tr("Could not write the downloaded data"));
        return;
    }
    if (_device->isSequential())
        connect(_device, &QIODevice::bytesWritten, this, &GETEncryptedFileJob::writeMore);
    writeMore();
}

void GETEncryptedFileJob::writeMore()
{
    // A device may emit bytesWritten from inside write(); a nested call would take blocks out of
    // order.
    if (_writing || _finished)
        return;
    const QScopedValueRollback<bool> writing(_writing, true);
    if (!_device) {
        finish(tr("The download target went away"));
        return;
    }
    const qint64 block = E2eeCrypto::streamBlockSize();
    QByteArray cipher(block, Qt::Uninitialized);
    QByteArray plain(block, Qt::Uninitialized);
    while (_bytesWritten < _plainSize) {
        // A socket keeps what its reader has not taken yet: go on when it has written some.
        if (_device->isSequential() && _device->bytesToWrite() >= maxPendingStreamBytes)
            return;
        // For example, 150000 bytes in blocks of 65536 go out as 65536, 65536 and 18928, which
        // keeps the tag out of the plain text.
        const qint64 wanted = qMin(block, _plainSize - _bytesWritten);
        if (_cipherFile->read(cipher.data(), wanted) != wanted
            || !_gcm->update(cipher.constData(), wanted, plain.data())
            || _device->write(plain.constData(), wanted) != wanted) {
            E2eeCrypto::wipe(plain);
            finish(tr("Could not write the downloaded data"));
            return;
        }
        _bytesWritten += wanted;
    }
    E2eeCrypto::wipe(plain);
    // The loop stops exactly where the tag begins, so this read returns the tag. An empty file
    // skips the loop and comes straight here.
    if (!_gcm->finishDecryption(_cipherFile->read(E2eeCrypto::gcmTagSize))) {
        finish(tr("The downloaded file could not be decrypted: it was changed on the server or its key is wrong"));
        return;
    }
    finish(QString());
}

void GETEncryptedFileJob::finish(const QString &error)
{
    if (_finished)
        return;
    _finished = true;
    _errorString = error;
    if (_device)
        disconnect(_device, nullptr, this, nullptr);
    _gcm.reset();
    _cipherFile.reset();
    emit finishedSignal();
    // Deferred because callers such as writeMore() are still on the stack and reset _writing on
    // return.
    deleteLater();
}

} // namespace Kiv
