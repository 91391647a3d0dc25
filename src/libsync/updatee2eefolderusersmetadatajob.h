#pragma once

#include "vandrasynclib.h"

#include "account.h"

#include <QByteArray>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QVariantMap>

namespace Kiv {

class SyncJournalDb;

/// Adds a user to, or removes one from, the metadata of an end-to-end encrypted folder.
///
/// This client keeps no encrypted folder metadata of its own, so it cannot rewrite anyone's: the
/// job always ends with a failure the caller can show, never with a pretended success:
///   412 "end-to-end encryption is not set up on this device" when the account has no initialised
///       ClientSideEncryption;
///   501 "changing the users of an encrypted folder is not supported" otherwise.
/// finished comes once, from the event loop; as no folder lock is ever taken, the job deletes
/// itself right after it. unlockFolder() on a job still alive reports folderUnlocked at once.
class VANDRASYNC_EXPORT UpdateE2eeFolderUsersMetadataJob : public QObject
{
    Q_OBJECT

public:
    enum Operation {
        Add = 0,
        Remove = 1,
        ReEncrypt = 2,
    };
    Q_ENUM(Operation)

    enum UnlockFolderWithResult {
        Success = 0,
        Failure = 1,
    };
    Q_ENUM(UnlockFolderWithResult)

    UpdateE2eeFolderUsersMetadataJob(const AccountPtr &account, SyncJournalDb *journalDb,
        const QString &syncFolderRemotePath, Operation operation, const QString &path = QString(),
        const QString &folderUserId = QString(), const QSslCertificate &certificate = QSslCertificate(),
        QObject *parent = nullptr);

    /// keepLock: leave the folder locked after success for a request that needs the token.
    void start(bool keepLock = false);

    /// Opaque data of the caller that travels with the job (for example the sharee of a new share).
    void setUserData(const QVariantMap &userData) { _userData = userData; }
    QVariantMap userData() const { return _userData; }

    QString path() const { return _path; }
    Operation operation() const { return _operation; }
    QString folderUserId() const { return _folderUserId; }
    /// The token of the folder lock; empty, as no lock is taken.
    QByteArray folderToken() const { return _folderToken; }

    void unlockFolder(UnlockFolderWithResult result);

signals:
    /// code 200 means done; any other code comes with a message for the user.
    void finished(int code, const QString &message);
    void folderUnlocked(const QByteArray &folderId, int httpStatus);

private:
    void finish(int code, const QString &message);

    AccountPtr _account;
    SyncJournalDb *_journalDb = nullptr;
    QString _syncFolderRemotePath;
    Operation _operation;
    QString _path;
    QString _folderUserId;
    QSslCertificate _certificate;
    QVariantMap _userData;
    QByteArray _folderToken;
    bool _started = false;
};

} // namespace Kiv
