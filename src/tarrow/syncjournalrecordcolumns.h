#pragma once

// Inside the library only: how a row of the journal's file table maps to a record, shared by the
// journal's own reads and by the snapshot that keeps rows for a sync run.

#include "syncjournalfilerecord.h"

#include <QByteArrayView>

#include <cstring>

namespace Kiv::JournalColumns {

/// The file table's columns in the order every record read selects them.
inline constexpr const char *names
    = "path, inode, modtime, type, etag, fileid, filesize, remote_perm, server_has_ignored_files, checksum, "
      "e2e_mangled_name, e2e_status, lock_locked, lock_owner_display_name, lock_owner_id, lock_owner_type, "
      "lock_editor_app, lock_time, lock_timeout, lock_token, is_shared, shared_by_me, share_state_fetched";
inline constexpr int count = 23;
/// Columns read as text; the others are read as integers.
inline constexpr bool isText[count] = {true, false, false, false, true, true, false, true, false, true, true, false,
    false, true, true, false, true, false, false, true, false, false, false};
enum Column { Path = 0, Inode = 1, Modtime = 2, Type = 3, Etag = 4, FileId = 5, FileSize = 6, E2eMangledName = 10,
    E2eStatus = 11 };

/// The value into target's own bytes: no allocation while they suffice and nobody else holds them.
inline void assignText(QByteArray *target, QByteArrayView value)
{
    if (value.isNull()) {
        target->clear();
        return;
    }
    target->resize(value.size());
    if (!value.isEmpty())
        std::memcpy(target->data(), value.data(), size_t(value.size()));
}

/// A row into rec, reusing the buffers of a record read before. Row gives textView (null for SQL NULL),
/// textValue, stringValue and intValue by column.
template <typename Row>
void readRecord(const Row &row, SyncJournalFileRecord *rec)
{
    assignText(&rec->_path, row.textView(0));
    rec->_inode = static_cast<quint64>(row.intValue(1));
    rec->_modtime = row.intValue(2);
    rec->_type = static_cast<ItemType>(row.intValue(3));
    assignText(&rec->_etag, row.textView(4));
    assignText(&rec->_fileId, row.textView(5));
    rec->_fileSize = row.intValue(6);
    rec->_remotePerm = RemotePermissions::fromDbValue(row.textValue(7));
    rec->_serverHasIgnoredFiles = row.intValue(8) != 0;
    assignText(&rec->_checksumHeader, row.textView(9));
    assignText(&rec->_e2eMangledName, row.textView(10));
    rec->_e2eEncryptionStatus = static_cast<SyncJournalFileRecord::EncryptionStatus>(row.intValue(11));
    rec->_lockstate._locked = row.intValue(12) != 0;
    rec->_lockstate._lockOwnerDisplayName = row.stringValue(13);
    rec->_lockstate._lockOwnerId = row.stringValue(14);
    rec->_lockstate._lockOwnerType = row.intValue(15);
    rec->_lockstate._lockEditorApp = row.stringValue(16);
    rec->_lockstate._lockTime = row.intValue(17);
    rec->_lockstate._lockTimeout = row.intValue(18);
    rec->_lockstate._lockToken = row.stringValue(19);
    rec->_isShared = row.intValue(20) != 0;
    rec->_sharedByMe = row.intValue(21) != 0;
    rec->_lastShareStateFetchedTimestamp = row.intValue(22);
}

} // namespace Kiv::JournalColumns
