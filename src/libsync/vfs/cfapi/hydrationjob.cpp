#include "hydrationjob.h"

#include "account/account.h"
#include "encryption/getencryptedfilejob.h"
#include "filesystem.h"
#include "network/getfilejob.h"
#include "propagation/encryptedfoldermetadatahandler.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"
#include "vfs.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QMutex>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <memory>

namespace Kiv {

Q_LOGGING_CATEGORY(lcHydration, "corvane.sync.vfs.hydrationjob", QtInfoMsg)

namespace {

// The folder holding this process's hydration channels. Made again when it disappeared (a test
// environment, or a cleaner of the runtime folder, may remove it).
QString channelDirectory()
{
    static QMutex mutex;
    static std::unique_ptr<QTemporaryDir> directory;
    QMutexLocker lock(&mutex);
    if (!directory || !directory->isValid() || !QFileInfo::exists(directory->path())) {
        QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (base.isEmpty() || !QFileInfo(base).isDir())
            base = QDir::tempPath();
        // QTemporaryDir makes the folder with mode 0700.
        directory = std::make_unique<QTemporaryDir>(base + QStringLiteral("/vandra-hydration-XXXXXX"));
        if (!directory->isValid())
            qCCritical(lcHydration) << "Couldn't create the hydration channel folder in" << base;
    }
    return directory->path();
}

} // namespace

HydrationJob::HydrationJob(QObject *parent)
    : QObject(parent)
{
}

HydrationJob::~HydrationJob() = default;

QString HydrationJob::dataChannelName(const QString &requestId)
{
    return channelDirectory() + QLatin1Char('/') + requestId;
}

QString HydrationJob::cancellationChannelName(const QString &requestId)
{
    return channelDirectory() + QLatin1Char('/') + requestId + QStringLiteral(":cancellation");
}

void HydrationJob::setRemoteSyncRootPath(const QString &path)
{
    _remoteSyncRootPath = Utility::noLeadingSlashPath(path);
}

QLocalServer *HydrationJob::listen(const QString &name)
{
    auto *server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(name)) {
        qCCritical(lcHydration) << "Couldn't get server to listen" << name << _localPath << _folderPath
                                << server->errorString();
        delete server;
        if (!_isCancelled) {
            _status = Error;
            closeSockets();
            emitFinished();
        }
        return nullptr;
    }
    qCInfo(lcHydration) << "Server ready, waiting for connections" << name << _localPath << _folderPath;
    return server;
}

void HydrationJob::start()
{
    _signalServer = listen(cancellationChannelName(_requestId));
    if (!_signalServer)
        return;
    connect(_signalServer, &QLocalServer::newConnection, this, &HydrationJob::onCancellationServerNewConnection);

    _transferDataServer = listen(dataChannelName(_requestId));
    if (!_transferDataServer)
        return;
    connect(_transferDataServer, &QLocalServer::newConnection, this, &HydrationJob::onNewConnection);
}

void HydrationJob::onCancellationServerNewConnection()
{
    qCInfo(lcHydration) << "Got new connection on cancellation server" << _requestId << _folderPath;
    _signalSocket = _signalServer->nextPendingConnection();
}

void HydrationJob::onNewConnection()
{
    // Only the first connection is the callback's; the channel carries one transfer.
    if (_transferDataSocket || _finished)
        return;
    if (_isEncryptedFile)
        handleNewConnectionForEncryptedFile();
    else
        handleNewConnection();
}

void HydrationJob::handleNewConnection()
{
    qCInfo(lcHydration) << "Got new connection starting GETFileJob" << _requestId << _folderPath;
    _transferDataSocket = _transferDataServer->nextPendingConnection();
    _job = new GETFileJob(_account, Utility::trailingSlashPath(_remoteSyncRootPath) + _folderPath, _transferDataSocket,
        {}, {}, 0, this);
    if (_fileTotalSize >= 0)
        _job->setExpectedContentLength(_fileTotalSize);
    connect(_job, &GETFileJob::finishedSignal, this, &HydrationJob::onGetFinished);
    _job->start();
}

void HydrationJob::handleNewConnectionForEncryptedFile()
{
    qCInfo(lcHydration) << "Got new connection for encrypted file. Getting required info for decryption...";
    // The metadata of the folder that holds the file, reached from the top-level encrypted folder
    // through the sub-folders on the way (any depth).
    const QString folder = _folderPath.section(QLatin1Char('/'), 0, -2);
    if (!_journal || folder.isEmpty()) {
        failEncrypted(tr("The file is not inside an end-to-end encrypted folder."));
        return;
    }
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(_account, _journal, folder);
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &HydrationJob::slotFetchMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata();
}

void HydrationJob::failEncrypted(const QString &message)
{
    qCCritical(lcHydration) << "Couldn't hydrate the encrypted file" << _folderPath << message;
    _errorString = message;
    _status = Error;
    closeSockets();
    emitFinished();
}

void HydrationJob::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    if (_isCancelled || _finished)
        return;
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (statusCode != 200 || !metadata || !metadata->isValid()) {
        failEncrypted(message.isEmpty() ? tr("The folder's encryption metadata could not be opened.") : message);
        return;
    }
    // The placeholder stands for the server file the journal names; the metadata must still give it
    // the placeholder's name.
    const QString fileName = _folderPath.section(QLatin1Char('/'), -1);
    const QString serverName = _e2eMangledName.section(QLatin1Char('/'), -1);
    const auto *entry = serverName.isEmpty() ? metadata->fileByOriginalName(fileName)
                                             : metadata->fileByEncryptedName(serverName);
    if (!entry || entry->originalFilename != fileName) {
        failEncrypted(tr("The file is not in its folder's encryption metadata."));
        return;
    }
    const QString serverPath = _encryptedFolderMetadataHandler->serverPath() + QLatin1Char('/')
        + entry->encryptedFilename;
    qCDebug(lcHydration) << "Found matching encrypted metadata for file, starting download" << _requestId
                         << _folderPath;
    _transferDataSocket = _transferDataServer->nextPendingConnection();
    _encryptedJob = new GETEncryptedFileJob(_account, Utility::trailingSlashPath(_remoteSyncRootPath) + serverPath,
        _transferDataSocket, {}, {}, 0, *entry, this);
    if (_fileTotalSize >= 0)
        _encryptedJob->setExpectedContentLength(_fileTotalSize);
    connect(_encryptedJob, &GETEncryptedFileJob::finishedSignal, this, &HydrationJob::onEncryptedGetFinished);
    _encryptedJob->start();
}

void HydrationJob::onEncryptedGetFinished()
{
    auto *job = qobject_cast<GETEncryptedFileJob *>(sender());
    _errorCode = job ? job->networkError() : static_cast<int>(QNetworkReply::UnknownNetworkError);
    _statusCode = job ? job->httpStatusCode() : 0;
    _errorString = job ? job->errorString() : tr("Aborted");
    qCInfo(lcHydration) << "GETFileJob finished" << _requestId << _folderPath << _errorCode << _statusCode
                        << _errorString;
    _encryptedJob = nullptr;
    // Nothing of content that did not decrypt went into the channel; it fails as a whole.
    finishDownload();
}

void HydrationJob::onGetFinished()
{
    auto *job = qobject_cast<GETFileJob *>(sender());
    QNetworkReply *reply = job ? job->reply() : nullptr;
    _errorCode = reply ? static_cast<int>(reply->error()) : static_cast<int>(QNetworkReply::UnknownNetworkError);
    _statusCode = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    const QString jobError = job ? job->errorString() : QString();

    // Only a whole body counts: a 206 (part of the file) or any other status is a failed download,
    // even without a network error, and so is a body of the wrong size.
    const bool statusOk = _statusCode == 200 || (_statusCode == 204 && _fileTotalSize <= 0);
    if (_errorCode != 0 || !jobError.isEmpty() || !statusOk) {
        _errorString = !jobError.isEmpty() ? jobError
            : reply && !reply->errorString().isEmpty() && _errorCode != 0
            ? reply->errorString()
            : tr("Unexpected HTTP status %1 while downloading the file").arg(_statusCode);
    }
    if (_errorString.isEmpty())
        qCInfo(lcHydration) << "GETFileJob finished" << _requestId << _folderPath;
    else
        qCInfo(lcHydration) << "GETFileJob finished" << _requestId << _folderPath << _errorCode << _statusCode
                            << _errorString;
    _job = nullptr;
    finishDownload();
}

void HydrationJob::finishDownload()
{
    if (_isCancelled) {
        _errorCode = 0;
        _statusCode = 0;
        _errorString.clear();
        return;
    }
    if (!_errorString.isEmpty()) {
        _status = Error;
        closeSockets();
        emitFinished();
        return;
    }
    finishWithStatus(Success);
}

void HydrationJob::finishWithStatus(Status status)
{
    _status = status;
    if (_signalSocket)
        _signalSocket->close();
    if (status == Success && _transferDataSocket && _transferDataSocket->state() == QLocalSocket::ConnectedState) {
        // finished only after every byte has gone into the channel.
        connect(_transferDataSocket, &QLocalSocket::disconnected, this, [this] {
            _transferDataSocket->close();
            emitFinished();
        });
        _transferDataSocket->disconnectFromServer();
        return;
    }
    if (_transferDataSocket)
        _transferDataSocket->close();
    emitFinished();
}

void HydrationJob::cancel()
{
    if (_finished)
        return;
    _isCancelled = true;
    if (_job) {
        if (QNetworkReply *reply = _job->reply())
            reply->abort();
    }
    if (_encryptedJob)
        _encryptedJob->abort();
    if (_signalSocket) {
        _signalSocket->write("cancelled");
        _signalSocket->flush();
        _signalSocket->close();
    }
    if (_transferDataSocket)
        _transferDataSocket->close();
    _status = Cancelled;
    emitFinished();
}

void HydrationJob::closeSockets()
{
    // A job that failed before it took the callback's connection (the encryption metadata could not
    // be opened) closes it too, so the callback does not wait for data that never comes.
    if (!_transferDataSocket && _transferDataServer && _transferDataServer->hasPendingConnections())
        _transferDataSocket = _transferDataServer->nextPendingConnection();
    if (_signalSocket)
        _signalSocket->close();
    if (_transferDataSocket)
        _transferDataSocket->close();
}

void HydrationJob::emitFinished()
{
    if (_finished)
        return;
    _finished = true;
    emit finished(this);
}

void HydrationJob::finalize(Vfs *vfs)
{
    if (!_finished)
        cancel();

    SyncJournalFileRecord record;
    if (!_journal || !_journal->getFileRecord(_folderPath, &record)) {
        qCWarning(lcHydration) << "could not get file from local DB" << _folderPath;
        return;
    }
    if (!record.isValid()) {
        qCWarning(lcHydration) << "Couldn't find record to update after hydration" << _requestId << _folderPath;
        return;
    }

    const QString localFile = _localPath + _folderPath;
    if (_isCancelled) {
        // The platform drops what a cancelled transfer wrote and leaves the placeholder dehydrated;
        // deleting the file here would risk losing it for good (the next sync could take the
        // missing file for a local deletion). Only a file that is gone is made again.
        if (!FileSystem::fileExists(localFile)) {
            VfsFileItem item;
            item._file = record.path();
            item._type = record._type;
            item._size = record._fileSize;
            item._modtime = record._modtime;
            item._etag = record._etag;
            item._fileId = record._fileId;
            const auto created = vfs->createPlaceholder(item);
            if (!created)
                qCWarning(lcHydration) << "Couldn't recreate the placeholder after cancellation" << _folderPath
                                       << created.error();
        }
        return;
    }

    record._type = _status == Success ? ItemTypeFile : ItemTypeVirtualFile;
    record._fileSize = FileSystem::getSize(localFile);
    const auto stored = _journal->setFileRecord(record);
    if (!stored)
        qCWarning(lcHydration) << "Error when setting the file record to the database" << record.path()
                               << stored.error();
}

} // namespace Kiv
