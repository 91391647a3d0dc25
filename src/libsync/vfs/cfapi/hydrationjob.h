#pragma once

#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

#include <memory>

class QFile;

namespace Kiv {

class Account;
using AccountPtr = QSharedPointer<Account>;
class EncryptedFolderMetadataHandler;
class GETEncryptedFileJob;
class GETFileJob;
class SyncJournalDb;
class Vfs;

/// Downloads one placeholder's content on demand straight into the placeholder, through a descriptor
/// the platform opened for the request (setTargetFile): a plain file's body is written there by the
/// transfer thread as it arrives, an encrypted file's after it was checked and decrypted. Only a
/// whole body counts; what else was written the platform drops when the request fails.
///
/// Created, configured and started by VfsCfApi on the main thread; reports progress, emits finished
/// once when it ends, then waits for the back end's finalize, which records the outcome in the
/// journal. The back end deletes it.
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
    /// The descriptor the content goes into, open for writing at offset 0; the job owns it from here
    /// on (also when fd is -1 or cannot be used: the job then fails).
    void setTargetFile(int fd);

    Status status() const { return _status; }
    int errorCode() const { return _errorCode; }
    int statusCode() const { return _statusCode; }
    QString errorString() const { return _errorString; }
    bool isFinished() const { return _finished; }
    /// Bytes of the content written into the target so far.
    qint64 bytesWritten() const { return _bytesWritten; }

    /// Starts the download (an encrypted file's after its folder's metadata). Reports a failure from
    /// the event loop, never from inside start().
    void start();
    /// Stops the download; nothing is written after it returns. Nothing once the job has finished.
    void cancel();
    /// Records the outcome in the journal (after the transfer). A job that has not finished yet is
    /// cancelled first; a successful one whose content the platform did not take (delivered false)
    /// is recorded as failed.
    void finalize(Vfs *vfs, bool delivered);

signals:
    /// Bytes of the content received so far; last, on success, the whole content's size.
    void progress(Kiv::HydrationJob *job, qint64 bytes);
    void finished(Kiv::HydrationJob *job);

private:
    void startDownload();
    void startEncryptedDownload();
    void slotFetchMetadataJobFinished(int statusCode, const QString &message);
    void fail(const QString &message);
    void onEncryptedGetFinished(GETEncryptedFileJob *job);
    void onGetFinished(GETFileJob *job);
    /// After the download: a cancel ends quietly, an error fails the request, else it succeeded.
    void finishDownload();
    void emitFinished();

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

    std::unique_ptr<QFile> _target;
    QPointer<GETFileJob> _job;
    QPointer<GETEncryptedFileJob> _encryptedJob;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
    Status _status = Success;
    int _errorCode = 0;
    int _statusCode = 0;
    QString _errorString;
    qint64 _bytesWritten = 0;
    bool _finished = false;
};

} // namespace Kiv
