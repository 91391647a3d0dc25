/*
 * Separates the numeric part of a server file id from what follows it, and compares two journal
 * records field by field, lock state included.
 */
#include "syncjournalfilerecord.h"

namespace Kiv {

QByteArray SyncJournalFileRecord::numericFileId() const
{
    // The id is the decimal number followed by the server instance id, which starts with a letter.
    for (int i = 0; i < _fileId.size(); ++i) {
        // An id that starts with anything but a digit gives an empty result.
        if (_fileId[i] < '0' || _fileId[i] > '9')
            return _fileId.left(i);
    }
    // Reached when the id is empty or holds digits only; it is then returned whole.
    return _fileId;
}

// A field added to the record or to its lock info has to be added here too, or records that differ
// only in it compare equal. operator!= is built on this one.
bool operator==(const SyncJournalFileRecord &a, const SyncJournalFileRecord &b)
{
    const auto &la = a._lockstate;
    const auto &lb = b._lockstate;
    return a._path == b._path && a._inode == b._inode && a._modtime == b._modtime && a._type == b._type
        && a._etag == b._etag && a._fileId == b._fileId && a._fileSize == b._fileSize && a._remotePerm == b._remotePerm
        && a._serverHasIgnoredFiles == b._serverHasIgnoredFiles && a._checksumHeader == b._checksumHeader
        && a._e2eMangledName == b._e2eMangledName && a._e2eEncryptionStatus == b._e2eEncryptionStatus
        && la._locked == lb._locked && la._lockOwnerDisplayName == lb._lockOwnerDisplayName
        && la._lockOwnerId == lb._lockOwnerId && la._lockOwnerType == lb._lockOwnerType
        && la._lockEditorApp == lb._lockEditorApp && la._lockTime == lb._lockTime && la._lockTimeout == lb._lockTimeout
        && la._lockToken == lb._lockToken && a._isShared == b._isShared
        && a._lastShareStateFetchedTimestamp == b._lastShareStateFetchedTimestamp && a._sharedByMe == b._sharedByMe;
}

} // namespace Kiv
