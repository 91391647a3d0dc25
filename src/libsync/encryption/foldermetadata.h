#pragma once

#include "vandrasynclib.h"

#include "encryption/e2eecrypto.h"
#include "encryption/secretbytes.h"
#include "result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace Kiv {

class ClientSideEncryption;
class E2eeTrustStore;

/// What the reader knows of a folder apart from its document.
struct E2eeFolderPlace {
    enum Role { Unknown, TopLevel, SubFolder };

    /// The metadata of one end-to-end encrypted folder (doc/e2ee.md): the folder key wrapped for each
    /// user with access, and, encrypted with the folder key, the clear name and the key of every file.
    ///
    /// JSON on the server:
    ///   {"version": 2, "metadata": "<signed document, a JSON text>", "signedBy": "<user id>",
    ///    "signature": base64 RSA-PSS-SHA256 over the UTF-8 bytes of "metadata" as stored}
    /// and the signed document
    ///   {"folderId": "<numeric file id>", "counter": N,
    ///    "users": [{"userId": ..., "certificate": PEM, "encryptedKey": base64 RSA-OAEP(folder key)}],
    ///    "nonce": base64, "ciphertext": base64 AES-256-GCM(folder key, files JSON)}
    /// with the folder id, the counter and the sorted user ids, each length-prefixed, as additional
    /// authenticated data. The files JSON is
    ///   {"files": {"<encrypted name>": {"filename": ..., "mimetype": ..., "key": base64, "nonce": base64,
    ///                                   "modified": seconds since the epoch (optional)}},
    ///    "folders": {"<encrypted name>": {"filename": ..., "fileId": "<numeric file id>"}}}
    /// A sub-folder is encrypted with its own key and metadata; its entry here names it and pins its
    /// file id, so the server cannot swap sub-folders unnoticed. Clear names are single path segments,
    /// unique among files and folders together; metadata breaking that is refused as a whole.
    ///
    /// The signed document also holds "previous": the hex SHA-256 of the signed bytes of the version it
    /// replaces ("" for a folder's first). Documents written before that field are read while the
    /// device has not yet accepted one that has it.
    ///
    /// A reader trusts nothing before the signature holds for a member of the version this device last
    /// accepted for the folder (for a sub-folder new to it: a member of its parent; for a top-level
    /// folder new to it: any listed user, trust on first use), every listed certificate names its user
    /// with an RSA key of 2048 bits or more and is the pinned one, the counter is not below the
    /// highest the device knows, and the document continues the history the device accepted. A
    /// sub-folder's signer and users must also be members of its parent's accepted version.
    /// Version 1 (unsigned) is still read for a folder this device holds in version 1; the next change
    /// writes version 2 under a new folder key.
    Role role = Unknown;
    /// For a sub-folder: its parent's numeric file id and the members of the parent's version,
    /// which was itself checked against the folder above it.
    QByteArray parentId;
    QStringList parentMembers;
    /// For a sub-folder: who signed the parent's version while leaving it (not listed in it), if anyone.
    QString parentLeaver;
    /// The highest counter the sync folder's journal holds for the folder.
    qint64 journalCounter = 0;
    /// For a top-level folder: the device syncs it as a clear folder with something in it. Its first
    /// document is then not taken on first use: only the own user, or a user pinned before, signs it.
    bool heldClear = false;
};

class VANDRASYNC_EXPORT FolderMetadata {
public:
    struct EncryptedFile {
        QString encryptedFilename;
        QString originalFilename;
        E2eeCrypto::SecretBytes encryptionKey;
        QByteArray initializationVector;
        QString mimetype;
        /// The file's modification time (seconds since the epoch); 0 when the writer gave none.
        qint64 modified = 0;
    };

    struct EncryptedFolder {
        QString encryptedFilename;
        QString originalFilename;
        /// Numeric file id of the sub-folder on the server.
        QByteArray fileId;
    };

    struct UserWithFolderAccess {
        QString userId;
        QByteArray certificatePem;
    };

    /// Who writes a document: a member's user id and its private key's RSA-PSS signature.
    struct Signer {
        QString userId;
        QByteArray certificatePem;
        std::function<Result<QByteArray>(const QByteArray &data)> sign;
    };

    using Place = E2eeFolderPlace;

    /// Bounds of a document (as stored) that a reader takes and a writer makes: anything above is
    /// refused before it is read further, so a server cannot stall a device with one.
    static constexpr qsizetype maximumDocumentSize = 16 * 1024 * 1024;
    static constexpr int maximumUsers = 1000;

    FolderMetadata() = default;

    /// Metadata of a newly encrypted folder with a new folder key, for the one user.
    static FolderMetadata create(const QByteArray &folderFileId, const QString &userId,
        const QByteArray &certificatePem);
    /// Metadata of a new sub-folder with a new folder key, for the users of its parent.
    static FolderMetadata create(const QByteArray &folderFileId, const QList<UserWithFolderAccess> &users);
    /// Opens the server's metadata with this user's private key; fails on any change to it, on a
    /// signature that does not hold, and on a certificate that is not the one pinned. With a trust
    /// store, also fails on metadata older than seen, and remembers what it accepted.
    static Result<FolderMetadata> parse(const QByteArray &json, const QByteArray &folderFileId, const QString &userId,
        const ClientSideEncryption &e2e, E2eeTrustStore *trust = nullptr, const Place &place = {});
    /// The hash a successor names as "previous": of the signed bytes (version 2), or of the whole
    /// stored text (version 1). Empty for anything else.
    static QByteArray documentHash(const QByteArray &json);

    static Signer signerFor(const ClientSideEncryption &e2e, const QString &userId);
    /// The signed document (version 2); the signer must be a member, or be leaving (not listed any more).
    Result<QByteArray> serialize(const Signer &signer) const;

    bool isValid() const { return !_folderKey.isEmpty(); }
    /// Whether the document read was of the unsigned earlier format.
    bool isLegacy() const { return _legacy; }
    /// Who signed this version while leaving the folder (a signer it does not list); empty otherwise.
    QString leaver() const { return _leaver; }

    qint64 counter() const { return _counter; }
    /// Before storing a change: one more than both this state and what the account has seen; fails
    /// at the largest counter. A document read in the unsigned format gets a new folder key here:
    /// the first signed one must not keep a key the server could have chosen.
    Result<void> increaseCounter(E2eeTrustStore *trust = nullptr);
    /// After storing: the account remembers this counter, signed, with the hash of what was stored
    /// (and, for a folder it just made, its place) as the newest seen.
    void rememberCounter(E2eeTrustStore *trust, const Place &place = {}) const;
    /// The hash of the document this one replaces; serialize() writes it as "previous".
    QByteArray predecessor() const { return _predecessor; }
    void setPredecessor(const QByteArray &hash) { _predecessor = hash; }
    static qint64 seenCounter(E2eeTrustStore *trust, const QByteArray &folderFileId);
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

    /// The additional authenticated data of the files document: unambiguous for any user ids.
    static QByteArray additionalData(const QByteArray &folderFileId, qint64 counter, const QStringList &userIds);

private:
    static Result<FolderMetadata> parseLegacy(const QByteArray &json, const QJsonObject &root,
        const QByteArray &folderFileId, const QString &userId, const ClientSideEncryption &e2e, E2eeTrustStore *trust,
        const Place &place);
    Result<void> readFiles(const QByteArray &plain);
    /// Unwraps the folder key with this user's private key and opens the files document sealed with it.
    Result<QByteArray> openFilesDocument(const ClientSideEncryption &e2e, const QByteArray &wrappedKey,
        const QJsonObject &sealed, const QByteArray &aad);
    QByteArray legacyAad() const;
    QStringList userIds() const;

    QByteArray _folderFileId;
    E2eeCrypto::SecretBytes _folderKey;
    qint64 _counter = 0;
    QList<UserWithFolderAccess> _users;
    QList<EncryptedFile> _files;
    QList<EncryptedFolder> _folders;
    bool _legacy = false;
    QByteArray _predecessor;
    /// Hash of the signed bytes serialize() made last, for rememberCounter().
    mutable QByteArray _written;
    mutable QString _leaver;
};

} // namespace Kiv
