#pragma once

#include "vandrasynclib.h"

#include "account/account.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

namespace Kiv {

class SyncJournalDb;

namespace EncryptionStatusEnums {
Q_NAMESPACE_EXPORT(VANDRASYNC_EXPORT)
/// The same numbers as the journal's SyncJournalFileRecord::EncryptionStatus.
enum class ItemEncryptionStatus {
    NotEncrypted = 0,
    Encrypted = 1,
};
Q_ENUM_NS(ItemEncryptionStatus)
} // namespace EncryptionStatusEnums

/// Makes an empty folder on the server end-to-end encrypted (doc/e2ee.md): checks that it is empty,
/// sets its "encrypted" flag, and stores its first metadata (a new folder key for this user) under
/// the folder lock. A folder that is flagged but gets no metadata is flagged back. An id this device
/// already holds state for (trust store), or another than the journal's for the folder, is refused
/// before any request.
///
/// Ends with finished once, from the event loop: Success and Encrypted, or Error and NotEncrypted with
/// errorString() saying why for the user (with the HTTP status of the failed request). The caller
/// owns the job.
class VANDRASYNC_EXPORT EncryptFolderJob : public QObject {
    Q_OBJECT

public:
    enum Status {
        Success = 0,
        Error = 1,
    };
    Q_ENUM(Status)

    /// path is relative to the sync folder, remotePath is the sync folder's path on the server, and
    /// fileId the folder's own file id (full or numeric).
    EncryptFolderJob(const AccountPtr &account, SyncJournalDb *journal, const QString &path,
        const QString &pathNonEncrypted, const QString &remotePath, const QByteArray &fileId,
        QObject *parent = nullptr);

    void start();
    QString errorString() const { return _errorString; }

signals:
    void finished(int status, Kiv::EncryptionStatusEnums::ItemEncryptionStatus encryptionStatus);

private:
    void checkEmpty();
    void setFlag();
    void lock();
    void uploadMetadata(const QByteArray &token);
    void unlock(const QByteArray &token, bool success);
    void rollback(int status, const QString &error);
    /// The folder's id is one the device holds state for: nothing is written under it.
    QString knownIdError() const;
    void fail(int status, const QString &error);
    void succeed();

    AccountPtr _account;
    // The folder (and its journal) may be removed while a reply is pending.
    QPointer<SyncJournalDb> _journal;
    QString _path;
    QString _pathNonEncrypted;
    QString _remotePath;
    QByteArray _fileId;
    QString _errorString;
    bool _done = false;
};

} // namespace Kiv
