#pragma once

#include "vandrasynclib.h"

#include "account/account.h"
#include "encryption/foldermetadata.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QObject>
#include <QSslCertificate>
#include <QString>

#include <functional>
#include <memory>

namespace Kiv {

class FolderMetadata;
class SyncJournalDb;

/// Adds a user to, or removes one from, the metadata of an end-to-end encrypted folder (doc/e2ee.md).
///
/// path is the folder's server path ("/<sync folder remote path>/<relative path>"); the folder is
/// found in the journal by its path relative to the sync folder. Under the folder lock the metadata
/// is fetched, opened with this device's keys, changed (Add: the user's certificate, given or
/// fetched from the server, gets the folder key once it names the user, holds an RSA key of at
/// least 2048 bits and is the one the account pinned for the user, or is pinned now; Remove: the
/// user goes and the folder key is replaced; ReEncrypt: a new folder key for the same users) and stored. The same
/// change reaches every sub-folder the metadata describes, at any depth, each under its own lock, before the folder's
/// own metadata is stored last.
///
/// finished comes once, from the event loop: 200 on success, else an HTTP status (or 412 when this
/// device has no keys, 404 when the folder is not a known encrypted folder) with a message for the
/// user. With start(true) the lock is kept after success: folderToken() carries it for the caller's
/// own request, and unlockFolder() releases it (folderUnlocked follows). Without it, or on failure,
/// the lock is released before finished. The job deletes itself once it is done and unlocked.
class VANDRASYNC_EXPORT UpdateE2eeFolderUsersMetadataJob : public QObject {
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

    QString path() const { return _path; }
    Operation operation() const { return _operation; }
    QString folderUserId() const { return _folderUserId; }
    /// The token of the folder lock while it is kept; empty otherwise.
    QByteArray folderToken() const { return _folderToken; }

    void unlockFolder(UnlockFolderWithResult result);

signals:
    /// code 200 means done; any other code comes with a message for the user.
    void finished(int code, const QString &message);
    void folderUnlocked(const QByteArray &folderId, int httpStatus);

private:
    void lock();
    void fetchMetadata();
    void changeMetadata(const QByteArray &metadataJson);
    /// Checks the new member's certificate and pins it; finishes with the error when it is refused.
    bool acceptNewMember();
    void applyOperation(FolderMetadata *metadata) const;
    void changeSubFolders();
    void queueSubFolders(const FolderMetadata &metadata);
    void nextSubFolder();
    void storeMetadata(FolderMetadata *metadata);
    void finish(int code, const QString &message);
    void releaseLock(std::function<void(int status)> then);

    AccountPtr _account;
    SyncJournalDb *_journalDb = nullptr;
    QString _syncFolderRemotePath;
    Operation _operation;
    QString _path;
    QString _folderUserId;
    QSslCertificate _certificate;
    QByteArray _folderToken;
    QByteArray _folderId;
    std::shared_ptr<FolderMetadata> _topMetadata;
    QByteArray _certificatePem;
    /// The sub-folders still to change, with where each sits: its parent's id and members.
    QList<QByteArray> _subFolders;
    QHash<QByteArray, FolderMetadata::Place> _places;
    QSet<QByteArray> _visited;
    bool _topStored = false;
    bool _started = false;
    bool _keepLock = false;
    bool _finished = false;
};

} // namespace Kiv
