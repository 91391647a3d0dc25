#pragma once

#include "vandrasynclib.h"

#include "result.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace Kiv {

class ClientSideEncryption;

/// The metadata of one end-to-end encrypted folder (doc/e2ee.md): the folder key wrapped for each
/// user with access, and, encrypted with the folder key, the clear name and the key of every file.
///
/// JSON on the server:
///   {"version": 1,
///    "users": [{"userId": ..., "certificate": PEM, "encryptedKey": base64 RSA-OAEP(folder key)}],
///    "nonce": base64, "ciphertext": base64 AES-256-GCM(folder key, files JSON)}
/// with the folder's numeric file id and the sorted user ids as additional authenticated data, so metadata
/// cannot be moved to another folder or have its user list changed unnoticed. The files JSON is
///   {"files": {"<encrypted name>": {"filename": ..., "mimetype": ..., "key": base64, "nonce": base64}}}
class VANDRASYNC_EXPORT FolderMetadata
{
public:
    struct EncryptedFile
    {
        QString encryptedFilename;
        QString originalFilename;
        QByteArray encryptionKey;
        QByteArray initializationVector;
        QString mimetype;
    };

    struct UserWithFolderAccess
    {
        QString userId;
        QByteArray certificatePem;
    };

    FolderMetadata() = default;

    /// Metadata of a newly encrypted folder with a new folder key, for the one user.
    static FolderMetadata create(const QByteArray &folderFileId, const QString &userId, const QByteArray &certificatePem);
    /// Opens the server's metadata with this user's private key; fails on any change to it.
    static Result<FolderMetadata> parse(const QByteArray &json, const QByteArray &folderFileId,
        const QString &userId, const ClientSideEncryption &e2e);

    Result<QByteArray> serialize() const;

    bool isValid() const { return !_folderKey.isEmpty(); }
    QByteArray folderFileId() const { return _folderFileId; }

    const QList<EncryptedFile> &files() const { return _files; }
    /// Null when no file has that clear name.
    const EncryptedFile *fileByOriginalName(const QString &name) const;
    const EncryptedFile *fileByEncryptedName(const QString &name) const;
    /// Replaces a file of the same clear name.
    void addFile(const EncryptedFile &file);
    void removeFileByOriginalName(const QString &name);

    const QList<UserWithFolderAccess> &users() const { return _users; }
    void addUser(const QString &userId, const QByteArray &certificatePem);
    /// Also rotates the folder key, so the removed user cannot read what is added later.
    void removeUser(const QString &userId);

    /// A new random name for a file on the server: 32 hexadecimal digits.
    static QString newEncryptedName();

private:
    QByteArray aad() const;

    QByteArray _folderFileId;
    QByteArray _folderKey;
    QList<UserWithFolderAccess> _users;
    QList<EncryptedFile> _files;
};

} // namespace Kiv
