#pragma once

#include "tarrowlib.h"

#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <ctime>
#include <functional>

namespace Kiv {

/// File tests and changes on local paths. Paths use "/" separators. On this platform the Windows-only
/// attributes map to POSIX modes: read-only is the absence of write bits, "hidden" is the dot-name rule
/// and so setting it changes nothing, long-path forms are the paths themselves.
namespace FileSystem {

/// Answers about `path` itself (a link is not followed). `fileInfo` may carry cached information
/// about the same path; an empty one makes the function look at the disk.
VANDRA_TARROW_EXPORT bool fileExists(const QString &path, const QFileInfo &fileInfo = QFileInfo());
VANDRA_TARROW_EXPORT bool isDir(const QString &path, const QFileInfo &fileInfo = QFileInfo());
VANDRA_TARROW_EXPORT bool isFile(const QString &path, const QFileInfo &fileInfo = QFileInfo());
VANDRA_TARROW_EXPORT bool isReadable(const QString &path, const QFileInfo &fileInfo = QFileInfo());
/// Whether this process may write to the path (for root that is nearly always true).
VANDRA_TARROW_EXPORT bool isWritable(const QString &path, const QFileInfo &fileInfo = QFileInfo());

/// Size in bytes, 0 when the path cannot be read.
VANDRA_TARROW_EXPORT qint64 getSize(const QString &path);
/// Modification time in seconds since 1970, -1 when the path cannot be read.
VANDRA_TARROW_EXPORT time_t getModTime(const QString &path);
VANDRA_TARROW_EXPORT bool setModTime(const QString &path, time_t modTime);
/// True when the file is missing or its size or modification time differs from the given ones.
/// Whether both files hold the same bytes; read a piece at a time, so any size is fine.
VANDRA_TARROW_EXPORT bool sameContents(const QString &a, const QString &b);
VANDRA_TARROW_EXPORT bool fileChanged(const QString &path, qint64 previousSize, time_t previousModTime);

/// True while another open file description holds an fcntl lock (read or write) on the file.
/// Linux has no mandatory locks, so this sees only programs that lock advisorily (office suites
/// and this program do). A missing file is not locked.
VANDRA_TARROW_EXPORT bool isFileLocked(const QString &path);

/// Removes a file (or an empty directory); `errorString` gets the reason on failure.
VANDRA_TARROW_EXPORT bool remove(const QString &path, QString *errorString = nullptr);
/// Renames without replacing: fails when `destination` exists and is another file.
VANDRA_TARROW_EXPORT bool rename(const QString &origin, const QString &destination, QString *errorString = nullptr);
/// Renames and replaces an existing `destination` file atomically.
VANDRA_TARROW_EXPORT bool uncheckedRenameReplace(const QString &origin, const QString &destination,
    QString *errorString = nullptr);
/// Renames unless something exists at `destination`, in one step, so nothing made there meanwhile is
/// replaced. 0 when renamed, else the error: EEXIST when `destination` exists, EINVAL when the file system
/// cannot refuse in one step (nothing was renamed then either).
VANDRA_TARROW_EXPORT int renameNoReplace(const QString &origin, const QString &destination);
/// Deletes a directory tree without following links. `onDeleted(path, isDir)` is called for every
/// removed entry; failures are appended to `errors` and reported to `onError(path, isDir)`. True
/// when the whole tree is gone.
VANDRA_TARROW_EXPORT bool removeRecursively(const QString &path,
    const std::function<void(const QString &path, bool isDir)> &onDeleted = nullptr, QStringList *errors = nullptr,
    const std::function<void(const QString &path, bool isDir)> &onError = nullptr);

/// Whether `path` lies strictly below `folder` (both absolute): no "." or ".." segment and no NUL in
/// what follows `folder`, and no link on the way leads out (the deepest existing folder above
/// `path` resolves below `folder`). The last segment itself is not followed, so a link inside the
/// folder may be removed or renamed. Checked before every local write, rename and delete of a sync.
VANDRA_TARROW_EXPORT bool isInsideFolder(const QString &path, const QString &folder);
/// The same with `folder` resolved once by the caller (QFileInfo::canonicalFilePath), for many checks
/// against one folder.
VANDRA_TARROW_EXPORT bool isInsideFolder(const QString &path, const QString &folder, const QString &canonicalFolder);

/// Dot-names are hidden on this platform; nothing to change, so this reports success.
VANDRA_TARROW_EXPORT bool setFileHidden(const QString &path, bool hidden);
/// Read-only clears every write bit; writable again adds the owner's write bit.
VANDRA_TARROW_EXPORT bool setFileReadOnly(const QString &path, bool readOnly);

enum class FolderPermissions {
    ReadOnly = 0,
    ReadWrite = 1,
};
/// ReadWrite gives the owner read, write and search rights; ReadOnly clears every write bit.
VANDRA_TARROW_EXPORT bool setFolderPermissions(const QString &path, FolderPermissions permissions);
/// Makes sure the owner can read, write and enter the folder; other bits stay as they are.
VANDRA_TARROW_EXPORT bool setFolderMinimumPermissions(const QString &path);

/// Long-path form for the platform's file calls: the path itself here.
VANDRA_TARROW_EXPORT QString longWinPath(const QString &path);

/// Files the client keeps for itself inside a sync folder and never syncs: its journals
/// (".sync_*.db*", "._sync_*.db*", ".tarrow_journal.db*") and the folder exclude list
/// (".sync-exclude.lst").
VANDRA_TARROW_EXPORT bool isExcludeFile(const QString &path);

/// Office lock files. Two forms are known: "~$" + the document name, of which the office suite may
/// drop the first one or two characters of long names ("~$cument.docx" for "Document.docx"), and
/// ".~lock." + the document name + "#".
enum class FileLockingState {
    Locked = 0, ///< the lock file exists: the document is open somewhere
    Unlocked = 1, ///< the lock file is gone
};
struct FileLockingInfo {
    QString path; ///< absolute document path, empty when no document was found
    FileLockingState type = FileLockingState::Unlocked;
};
/// The lock-file name pattern ("~$" or ".~lock.") that `path`'s file name follows, else empty.
VANDRA_TARROW_EXPORT QString filePathLockFilePatternMatch(const QString &path);
/// The document that the lock file `lockFilePath` (following `pattern`) belongs to, and whether the
/// lock file exists. For a shortened "~$" name the document is looked for in the same folder; the
/// path stays empty when there is no such document.
VANDRA_TARROW_EXPORT FileLockingInfo lockFileTargetFilePath(const QString &lockFilePath, const QString &pattern);

} // namespace FileSystem
} // namespace Kiv
