#pragma once

#include "vandrasynclib.h"

#include "account/filelockenums.h"
#include "itemtype.h"
#include "remotepermissions.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringView>

namespace Kiv {

class SyncJournalFileRecord;

/// What the sync engine decided to do with an item. Bit values, compared by number by callers.
enum SyncInstruction {
    InstructionNone = 0x0000, ///< nothing to do
    InstructionEval = 0x0001, ///< still to be decided
    InstructionRemove = 0x0002,
    InstructionRename = 0x0004,
    InstructionNew = 0x0008,
    InstructionConflict = 0x0010,
    InstructionIgnore = 0x0020,
    InstructionSync = 0x0040, ///< content changed
    InstructionStatError = 0x0080,
    InstructionError = 0x0100,
    InstructionTypeChange = 0x0200,
    InstructionUpdateMetadata = 0x0400, ///< only the journal changes
    InstructionEvalRename = 0x0800,
    InstructionCaseClashConflict = 0x1000,
    InstructionUpdateVfsMetadata = 0x2000,
};

/// Why a sync error happened, so the GUI can offer the right action.
enum class ErrorCategory {
    NoError = 0,
    GenericError = 1,
    /// The server could not be reached; the GUI lists it only after a longer outage.
    NetworkError = 2,
    /// The server lacks space: the GUI offers "Retry all uploads".
    InsufficientRemoteStorage = 3,
};

class SyncFileItem;
using SyncFileItemPtr = QSharedPointer<SyncFileItem>;

/// One item of a sync run: what discovery found and what propagation did with it.
///
/// fromProperties reads a WebDAV listing entry. Its map is keyed by the properties' local names, as the
/// listing jobs deliver them; standard properties are in "DAV:", the server's extra ones in its own
/// namespace (ours: "http://vandra.invalid/ns", prefix "vd"). Keys read:
///   resourcetype             contains "collection" for a directory
///   getlastmodified          RFC 1123 date
///   getcontentlength, size   bytes ("size" wins: it is also given for directories)
///   getetag                  quotes and a weak "W/" marker are removed
///   id, fileid               the full file id ("id") wins over the numeric one
///   permissions              see RemotePermissions
///   is-mount-root            passed to RemotePermissions
///   checksums                first "TYPE:digest" token
///   share-types              not empty: the item is shared
///   is-encrypted             "1": end-to-end encrypted
///   lock, lock-owner, lock-owner-displayname, lock-owner-type, lock-owner-editor, lock-time,
///   lock-timeout, lock-token
class VANDRASYNC_EXPORT SyncFileItem {
    Q_GADGET

public:
    enum Direction {
        None = 0,
        Up = 1, ///< a local change goes to the server
        Down = 2, ///< a server change comes here
    };
    Q_ENUM(Direction)

    enum Status {
        NoStatus = 0,
        FatalError = 1, ///< the whole run stops
        NormalError = 2,
        SoftError = 3, ///< retried on the next run without blacklisting
        Conflict = 4, ///< a conflict copy was made
        FileIgnored = 5,
        Restoration = 6, ///< a local change was undone from the server's copy
        DetailError = 7,
        FileNameInvalid = 8, ///< the name cannot exist locally
        FileNameInvalidOnServer = 9,
        FileNameClash = 10, ///< case clash on a case-insensitive file system
        BlacklistedError = 11,
        FileLocked = 12,
        Success = 13,
    };
    Q_ENUM(Status)

    SyncFileItem();

    static SyncFileItemPtr fromSyncJournalFileRecord(const SyncJournalFileRecord &record);
    /// Seconds since the epoch of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"); 0 when it is not one.
    static qint64 parseHttpDate(const QString &text);
    static qint64 parseHttpDate(QStringView text);
    /// The same of the date's UTF-8 bytes.
    static qint64 parseHttpDateUtf8(QByteArrayView text);
    static SyncFileItemPtr fromProperties(const QString &filePath, const QMap<QString, QString> &properties,
        RemotePermissions::MountedPermissionAlgorithm algorithm);
    /// The first "type:value" checksum of a listing's "checksums" property; empty when it has none.
    static QByteArray firstChecksum(const QString &checksums);
    /// The permissions of a listing entry; null when it lists none.
    static RemotePermissions permissionsFromProperties(const QMap<QString, QString> &properties,
        RemotePermissions::MountedPermissionAlgorithm algorithm);

    /// A journal record of the item with the item's inode.
    SyncJournalFileRecord toSyncJournalFileRecord() const;
    /// A journal record of the item; the inode comes from the local file at localFileName.
    SyncJournalFileRecord toSyncJournalFileRecordWithInode(const QString &localFileName) const;

    /// Where the item is after the run: the rename target when renamed, else its path.
    QString destination() const;
    bool isEmpty() const { return _file.isEmpty(); }
    bool isDirectory() const { return _type == ItemTypeDirectory || _type == ItemTypeVirtualDirectory; }
    bool hasErrorStatus() const;

    /// Sorted by path, so a directory comes before its contents.
    friend bool operator<(const SyncFileItem &a, const SyncFileItem &b) { return a._file < b._file; }

    // Paths, relative to the folder root.
    QString _file;
    QString _renameTarget;
    QString _originalFile;
    /// The path shown to the user (the clear name of an encrypted item).
    QString _shownFile;
    QString _encryptedFileName;

    ItemType _type = ItemTypeSkip;
    Direction _direction = None;
    SyncInstruction _instruction = InstructionNone;
    Status _status = NoStatus;
    bool _isRestoration = false;
    bool _isSelectiveSync = false;
    bool _isEncrypted = false;
    bool _serverHasIgnoredFiles = false;
    bool _isShared = false;
    bool _sharedByMe = false;

    QString _errorString;
    int _httpErrorCode = 0;
    QByteArray _requestId;
    QByteArray _responseTimeStamp;

    /// Seconds since the epoch.
    qint64 _modtime = 0;
    qint64 _size = 0;
    quint64 _inode = 0;
    QByteArray _etag;
    QByteArray _fileId;
    RemotePermissions _remotePerm;
    QByteArray _checksumHeader;

    qint64 _previousSize = 0;
    qint64 _previousModtime = 0;

    SyncFileItemEnums::LockStatus _locked = SyncFileItemEnums::UnlockedItem;
    QString _lockOwnerId;
    QString _lockOwnerDisplayName;
    SyncFileItemEnums::LockOwnerType _lockOwnerType = SyncFileItemEnums::UserLock;
    QString _lockEditorApp;
    /// Seconds since the epoch.
    qint64 _lockTime = 0;
    /// Seconds.
    qint64 _lockTimeout = 0;
    QString _lockToken;
};

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::SyncFileItemPtr)
Q_DECLARE_METATYPE(Kiv::ErrorCategory)
