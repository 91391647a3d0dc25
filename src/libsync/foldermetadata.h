#pragma once

#include "vandrasynclib.h"

#include "e2eecrypto.h"
#include "result.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace Kiv {

class ClientSideEncryption;
class SyncJournalDb;

/// The metadata of one end-to-end encrypted folder (doc/e2ee.md): the folder key wrapped for each
/// user with access, and, encrypted with the folder key, the clear name and the key of every file.
///
/// JSON on the server:
///   {"version": 1,
///    "users": [{"userId": ..., "certificate": PEM, "encryptedKey": base64 RSA-OAEP(folder key)}],
///    "nonce": base64, "ciphertext": base64 AES-256-GCM(folder key, files JSON)}
/// with the folder's numeric file id and the sorted user ids as additional authenticated data, so metadata
/// cannot be moved to another folder or have its user list changed unnoticed. The files JSON is
///   {"counter": N, "files": {"<encrypted name>": {"filename": ..., "mimetype": ..., "key": base64, "nonce": base64}},
///    "folders": {"<encrypted name>": {"filename": ..., "fileId": "<numeric file id>"}}}
/// A sub-folder is encrypted with its own key and metadata; its entry here names it and pins its
/// file id, so the server cannot swap sub-folders unnoticed. Clear names are single path segments,
/// unique among files and folders together; metadata breaking that is refused as a whole.
///
/// The counter grows by one with every stored change. Each device remembers the highest counter it
/// has seen for a folder (in the sync folder's journal, key "e2eMetadataCounter/<numeric file id>")
/// and refuses older metadata, so a server cannot hand back an earlier state of the folder unnoticed.
class VANDRASYNC_EXPORT FolderMetadata
{
public:
    struct EncryptedFile
    {
        QString encryptedFilename;
        QString originalFilename;
        E2eeCrypto::SecretBytes encryptionKey;
        QByteArray initializationVector;
        QString mimetype;
    };

    struct EncryptedFolder
    {
        QString encryptedFilename;
        QString originalFilename;
        /// Numeric file id of the sub-folder on the server.
        QByteArray fileId;
    };

    struct UserWithFolderAccess
    {
        QString userId;
        QByteArray certificatePem;
    };

    FolderMetadata() = default;

    /// Metadata of a newly encrypted folder with a new folder key, for the one user.
    static FolderMetadata create(const QByteArray &folderFileId, const QString &userId, const QByteArray &certificatePem);
    /// Metadata of a new sub-folder with a new folder key, for the users of its parent.
    static FolderMetadata create(const QByteArray &folderFileId, const QList<UserWithFolderAccess> &users);
    /// Opens the server's metadata with this user's private key; fails on any change to it. With a
    /// journal, also fails on metadata older than the journal has seen, and remembers a newer counter.
    static Result<FolderMetadata> parse(const QByteArray &json, const QByteArray &folderFileId,
        const QString &userId, const ClientSideEncryption &e2e, SyncJournalDb *journal = nullptr);

    Result<QByteArray> serialize() const;

    bool isValid() const { return !_folderKey.isEmpty(); }

    qint64 counter() const { return _counter; }
    /// Before storing a change: one more than both this state and what the journal has seen.
    void increaseCounter(SyncJournalDb *journal = nullptr);
    /// After storing: the journal remembers this counter as the newest seen.
    void rememberCounter(SyncJournalDb *journal) const;
    static qint64 seenCounter(SyncJournalDb *journal, const QByteArray &folderFileId);
    QByteArray folderFileId() const { return _folderFileId; }

    const QList<EncryptedFile> &files() const { return _files; }
    /// Null when no file has that clear name.
    const EncryptedFile *fileByOriginalName(const QString &name) const;
    const EncryptedFile *fileByEncryptedName(const QString &name) const;
    /// Replaces a file of the same clear name.
    void addFile(const EncryptedFile &file);
    void removeFileByOriginalName(const QString &name);

    const QList<EncryptedFolder> &folders() const { return _folders; }
    const EncryptedFolder *folderByOriginalName(const QString &name) const;
    const EncryptedFolder *folderByEncryptedName(const QString &name) const;
    /// Replaces a folder of the same clear name.
    void addFolder(const EncryptedFolder &folder);
    void removeFolderByOriginalName(const QString &name);
    /// Whether a file or a folder has that clear name.
    bool hasOriginalName(const QString &name) const;

    /// Whether name can be the clear name of an entry: one path segment, not "." or "..".
    static bool isValidName(const QString &name);
    /// The same for a server name, which also holds no backslash.
    static bool isValidServerName(const QString &name);

    const QList<UserWithFolderAccess> &users() const { return _users; }
    void addUser(const QString &userId, const QByteArray &certificatePem);
    /// Also rotates the folder key, so the removed user cannot read what is added later.
    void removeUser(const QString &userId);

    /// A new random name for a file on the server: 32 hexadecimal digits.
    static QString newEncryptedName();

private:
    QByteArray aad() const;

    QByteArray _folderFileId;
    E2eeCrypto::SecretBytes _folderKey;
    qint64 _counter = 0;
    QList<UserWithFolderAccess> _users;
    QList<EncryptedFile> _files;
    QList<EncryptedFolder> _folders;
};

} // namespace Kiv
