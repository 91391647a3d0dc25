#pragma once

#include "itemtype.h"
#include "remotepermissions.h"
#include "tarrowlib.h"

#include <QByteArray>
#include <QString>

namespace Kiv {

/// Server-side lock of a file, as the last listing reported it.
struct VANDRA_TARROW_EXPORT SyncJournalFileLockInfo {
    bool _locked = false;
    QString _lockOwnerDisplayName;
    QString _lockOwnerId;
    /// Who holds the lock, as the server numbers it (0 user, 1 app, 2 token/own client).
    qint64 _lockOwnerType = 0;
    QString _lockEditorApp;
    /// Seconds since the epoch.
    qint64 _lockTime = 0;
    /// Seconds; the lock expires at _lockTime + _lockTimeout.
    qint64 _lockTimeout = 0;
    QString _lockToken;
};

/// One row of the journal's file table: what the last sync saw of an item. A record is valid when it
/// was found in (or is meant for) the journal, i.e. when it has a path.
class VANDRA_TARROW_EXPORT SyncJournalFileRecord {
public:
    /// End-to-end encryption of the item; 0 means not encrypted, higher numbers are metadata versions.
    enum EncryptionStatus {
        NotEncrypted = 0,
        Encrypted = 1,
        EncryptedMigratedV1_2 = 2,
        EncryptedMigratedV2_0 = 4,
    };

    bool isValid() const { return !_path.isEmpty(); }

    /// Path relative to the folder root, "/" separated, no leading or trailing "/".
    QString path() const { return QString::fromUtf8(_path); }
    QString e2eMangledName() const { return QString::fromUtf8(_e2eMangledName); }
    /// The server's file id up to its instance part ("00000123ocxyz" -> "00000123").
    QByteArray numericFileId() const;

    bool isDirectory() const { return _type == ItemTypeDirectory || _type == ItemTypeVirtualDirectory; }
    bool isFile() const { return _type == ItemTypeFile || _type == ItemTypeVirtualFileDehydration; }
    bool isVirtualFile() const { return _type == ItemTypeVirtualFile || _type == ItemTypeVirtualFileDownload; }
    bool isE2eEncrypted() const { return _e2eEncryptionStatus != NotEncrypted; }

    QByteArray _path;
    quint64 _inode = 0;
    /// Seconds since the epoch.
    qint64 _modtime = 0;
    ItemType _type = ItemTypeSkip;
    QByteArray _etag;
    QByteArray _fileId;
    qint64 _fileSize = 0;
    RemotePermissions _remotePerm;
    bool _serverHasIgnoredFiles = false;
    /// "<type>:<hex digest>", e.g. "SHA1:2ef7bde608ce5404e97d5f042f95f89f1c232871".
    QByteArray _checksumHeader;
    QByteArray _e2eMangledName;
    EncryptionStatus _e2eEncryptionStatus = NotEncrypted;
    SyncJournalFileLockInfo _lockstate;
    bool _isShared = false;
    /// Milliseconds since the epoch of the last refresh of _isShared and _sharedByMe.
    qint64 _lastShareStateFetchedTimestamp = 0;
    bool _sharedByMe = false;
};

VANDRA_TARROW_EXPORT bool operator==(const SyncJournalFileRecord &a, const SyncJournalFileRecord &b);
inline bool operator!=(const SyncJournalFileRecord &a, const SyncJournalFileRecord &b)
{
    return !(a == b);
}

} // namespace Kiv
