#pragma once

#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

namespace Kiv {

class Account;
using AccountPtr = QSharedPointer<Account>;
class EncryptedFolderMetadataHandler;
class GETEncryptedFileJob;
class GETFileJob;
class SyncJournalDb;
class Vfs;

/// Downloads one placeholder's content on demand and streams it to the waiting fetch-data callback
/// through the hydration channel: two local servers named after the request, "<id>" (the file's
/// bytes from offset 0, no framing; the job disconnects after the last byte) and
/// "<id>:cancellation" (the 9 bytes "cancelled" when the job is cancelled). Both live in a private
/// folder of this process (mode 0700, random name, in $XDG_RUNTIME_DIR when set), so no other user
/// can take or serve a channel name.
///
/// Created, configured and started by VfsCfApi on the main thread; emits finished once when it ends,
/// then waits for the back end's finalize, which records the outcome in the journal. The back end
/// deletes it.
class HydrationJob : public QObject {
    Q_OBJECT
public:
    enum Status {
        Success = 0,
        Error,
        Cancelled,
    };
    Q_ENUM(Status)

    explicit HydrationJob(QObject *parent = nullptr);
    ~HydrationJob() override;

    /// Full local-socket names of a request's two channels.
    static QString dataChannelName(const QString &requestId);
    static QString cancellationChannelName(const QString &requestId);

    AccountPtr account() const { return _account; }
    void setAccount(const AccountPtr &account) { _account = account; }
    QString remoteSyncRootPath() const { return _remoteSyncRootPath; }
    /// Stored without a leading "/".
    void setRemoteSyncRootPath(const QString &path);
    QString localPath() const { return _localPath; }
    void setLocalPath(const QString &path) { _localPath = path; }
    SyncJournalDb *journal() const { return _journal; }
    void setJournal(SyncJournalDb *journal) { _journal = journal; }
    QString requestId() const { return _requestId; }
    void setRequestId(const QString &requestId) { _requestId = requestId; }
    QString folderPath() const { return _folderPath; }
    void setFolderPath(const QString &folderPath) { _folderPath = folderPath; }
    bool isEncryptedFile() const { return _isEncryptedFile; }
    void setIsEncryptedFile(bool isEncrypted) { _isEncryptedFile = isEncrypted; }
    QString e2eMangledName() const { return _e2eMangledName; }
    void setE2eMangledName(const QString &name) { _e2eMangledName = name; }
    qint64 fileTotalSize() const { return _fileTotalSize; }
    void setFileTotalSize(qint64 size) { _fileTotalSize = size; }

    Status status() const { return _status; }
    int errorCode() const { return _errorCode; }
    int statusCode() const { return _statusCode; }
    QString errorString() const { return _errorString; }
    bool isFinished() const { return _finished; }

    /// Opens the channel; the download starts when the callback connects.
    void start();
    /// Stops the download and tells the callback; nothing once the job has finished.
    void cancel();
    /// Records the outcome in the journal (after the transfer). A job that has not finished yet is
    /// cancelled first.
    void finalize(Vfs *vfs);

signals:
    void finished(Kiv::HydrationJob *job);

private:
    QLocalServer *listen(const QString &name);
    void onNewConnection();
    void handleNewConnection();
    void handleNewConnectionForEncryptedFile();
    void slotFetchMetadataJobFinished(int statusCode, const QString &message);
    void failEncrypted(const QString &message);
    void onEncryptedGetFinished();
    void onCancellationServerNewConnection();
    void onGetFinished();
    /// After the download: a cancel ends quietly, an error fails the request, else the file is finalised.
    void finishDownload();
    void finishWithStatus(Status status);
    void emitFinished();
    void closeSockets();

    AccountPtr _account;
    QString _remoteSyncRootPath;
    QString _localPath;
    SyncJournalDb *_journal = nullptr;
    bool _isCancelled = false;
    QString _requestId;
    QString _folderPath;
    bool _isEncryptedFile = false;
    QString _e2eMangledName;
    qint64 _fileTotalSize = 0;

    QLocalServer *_transferDataServer = nullptr;
    QLocalServer *_signalServer = nullptr;
    QLocalSocket *_transferDataSocket = nullptr;
    QLocalSocket *_signalSocket = nullptr;
    QPointer<GETFileJob> _job;
    QPointer<GETEncryptedFileJob> _encryptedJob;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
    Status _status = Success;
    int _errorCode = 0;
    int _statusCode = 0;
    QString _errorString;
    bool _finished = false;
};

} // namespace Kiv
