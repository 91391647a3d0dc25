/*
 * Turns QString paths into the POSIX calls that test, change and delete local files, and adds the
 * path and name rules a sync needs around them. Existence and type tests answer from a QFileInfo
 * made for the same path, or else from a fresh lstat, so a link is described rather than its
 * target. The checked rename ends in the replacing one, and deleting a tree ends in a single-entry
 * removal for each non-folder. No state is kept between calls, so an answer such as that of
 * isInsideFolder holds for the disk as it is then and belongs just before the change it guards.
 */
#include "filesystem.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcFileSystem, "corvane.tarrow.filesystem", QtInfoMsg)

namespace Kiv {
namespace FileSystem {

namespace {

// The bytes live in the returned array. A pointer from constData() is good only within the same
// full expression, unless the array is kept in a variable as remove does for its two calls.
QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// An empty path fails here without a system call. On false, `st` holds nothing usable.
bool lstatPath(const QString &path, struct stat *st)
{
    return !path.isEmpty() && ::lstat(encoded(path).constData(), st) == 0;
}

// Takes the error as a number because logging or another call may overwrite errno; callers with
// work in between save it first. A null `errorString` means the caller does not want the text.
void setError(QString *errorString, int error)
{
    if (errorString)
        *errorString = QString::fromLocal8Bit(std::strerror(error));
}

bool chmodPath(const QString &path, mode_t mode)
{
    if (::chmod(encoded(path).constData(), mode) != 0) {
        qCWarning(lcFileSystem) << "Could not change the permissions of" << path << ":" << std::strerror(errno);
        return false;
    }
    return true;
}

const QString msLockPrefix = QStringLiteral("~$");
const QString libreLockPrefix = QStringLiteral(".~lock.");

} // namespace

bool fileExists(const QString &path, const QFileInfo &fileInfo)
{
    // A default QFileInfo has an empty path, so it never equals a non-empty `path` and the disk is
    // asked. exists() follows links, hence the isSymLink() test: a dangling link counts as
    // existing, just as with lstat below.
    if (fileInfo.filePath() == path && !path.isEmpty())
        return fileInfo.exists() || fileInfo.isSymLink();
    struct stat st;
    return lstatPath(path, &st);
}

bool isDir(const QString &path, const QFileInfo &fileInfo)
{
    // QFileInfo::isDir() follows links, so a link to a folder has to be ruled out to agree with
    // the lstat branch.
    if (fileInfo.filePath() == path && !path.isEmpty())
        return fileInfo.isDir() && !fileInfo.isSymLink();
    struct stat st;
    return lstatPath(path, &st) && S_ISDIR(st.st_mode);
}

bool isFile(const QString &path, const QFileInfo &fileInfo)
{
    if (fileInfo.filePath() == path && !path.isEmpty())
        return fileInfo.isFile() && !fileInfo.isSymLink();
    struct stat st;
    return lstatPath(path, &st) && S_ISREG(st.st_mode);
}

bool isReadable(const QString &path, const QFileInfo &fileInfo)
{
    if (fileInfo.filePath() == path && !path.isEmpty())
        return fileInfo.isReadable();
    // access() lets the kernel decide, so ownership, groups and read-only mounts count, which the
    // mode bits alone would not show.
    return !path.isEmpty() && ::access(encoded(path).constData(), R_OK) == 0;
}

bool isWritable(const QString &path, const QFileInfo &fileInfo)
{
    if (fileInfo.filePath() == path && !path.isEmpty())
        return fileInfo.isWritable();
    return !path.isEmpty() && ::access(encoded(path).constData(), W_OK) == 0;
}

qint64 getSize(const QString &path)
{
    struct stat st;
    if (!lstatPath(path, &st))
        return 0;
    return static_cast<qint64>(st.st_size);
}

time_t getModTime(const QString &path)
{
    struct stat st;
    if (!lstatPath(path, &st))
        return -1;
    return st.st_mtime;
}

bool setModTime(const QString &path, time_t modTime)
{
    // utimes sets access and modification time together, and both get the same value. With zero
    // microseconds the whole second that getModTime reads back equals the one given here.
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = modTime;
    times[0].tv_usec = times[1].tv_usec = 0;
    if (::utimes(encoded(path).constData(), times) != 0) {
        qCWarning(lcFileSystem) << "Could not set the modification time of" << path << ":" << std::strerror(errno);
        return false;
    }
    return true;
}

bool sameContents(const QString &a, const QString &b)
{
    QFile fa(a);
    QFile fb(b);
    // Sizes are compared before anything is opened, so files of different length cost no reading.
    // A missing file reports size 0 but then fails to open, so it equals nothing, not even an
    // empty file.
    if (fa.size() != fb.size() || !fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return false;
    // Pieces are 65536 bytes: two files of 150000 bytes are compared as 65536, 65536 and 18928.
    // Two empty files skip the loop and are equal.
    while (!fa.atEnd()) {
        if (fa.read(1 << 16) != fb.read(1 << 16))
            return false;
    }
    return true;
}

bool fileChanged(const QString &path, qint64 previousSize, time_t previousModTime)
{
    // A path that cannot be examined counts as changed, so the caller looks again instead of
    // relying on old values.
    struct stat st;
    if (!lstatPath(path, &st))
        return true;
    return static_cast<qint64>(st.st_size) != previousSize || st.st_mtime != previousModTime;
}

bool isFileLocked(const QString &path)
{
    // Open-file-description locks conflict with every lock held through another description, also
    // classic POSIX locks of this very process, so the probe sees locks made anywhere.
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A missing or unreadable file, or a link (refused by O_NOFOLLOW), ends here and counts as not
    // locked.
    if (fd < 0)
        return false;
    struct flock probe;
    // The kernel requires l_pid to be 0 for open-file-description lock commands, which the
    // clearing takes care of.
    std::memset(&probe, 0, sizeof probe);
    // Asks whether a write lock could be placed, since that conflicts with read and write locks
    // alike; a read probe would miss other readers. Nothing is actually locked. Start 0 with
    // length 0 covers the file to its end, however far it grows.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    bool locked = false;
    // The kernel overwrites `probe` with a conflicting lock, or sets only l_type to F_UNLCK when
    // there is none.
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0)
        locked = probe.l_type != F_UNLCK;
    else
        qCWarning(lcFileSystem) << "Could not test the lock of" << path << ":" << std::strerror(errno);
    ::close(fd);
    return locked;
}

bool remove(const QString &path, QString *errorString)
{
    const QByteArray name = encoded(path);
    if (::unlink(name.constData()) == 0)
        return true;
    int error = errno;
    // unlink refuses a directory with EISDIR on Linux and EPERM in POSIX, so only these lead to
    // rmdir. EPERM can also concern a plain file: rmdir then says ENOTDIR and the first error is
    // kept as the true reason. For a real directory the rmdir error, such as "not empty", is the
    // useful one.
    if (error == EISDIR || error == EPERM) {
        if (::rmdir(name.constData()) == 0)
            return true;
        if (errno != ENOTDIR)
            error = errno;
    }
    setError(errorString, error);
    return false;
}

bool rename(const QString &origin, const QString &destination, QString *errorString)
{
    // Device and inode together identify a file, whatever name led to it.
    struct stat from;
    struct stat to;
    if (!lstatPath(origin, &from)) {
        setError(errorString, errno);
        return false;
    }
    // A target that is the same file (a change of case on a case-folding mount) may be replaced.
    if (lstatPath(destination, &to) && (to.st_dev != from.st_dev || to.st_ino != from.st_ino)) {
        if (errorString)
            *errorString = QStringLiteral("Destination exists: %1").arg(destination);
        return false;
    }
    return uncheckedRenameReplace(origin, destination, errorString);
}

bool uncheckedRenameReplace(const QString &origin, const QString &destination, QString *errorString)
{
    if (::rename(encoded(origin).constData(), encoded(destination).constData()) != 0) {
        // Saved before the warning is written, as logging may change errno.
        const int error = errno;
        qCWarning(lcFileSystem) << "Could not rename" << origin << "to" << destination << ":" << std::strerror(error);
        setError(errorString, error);
        return false;
    }
    return true;
}

int renameNoReplace(const QString &origin, const QString &destination)
{
    if (::renameat2(AT_FDCWD, encoded(origin).constData(), AT_FDCWD, encoded(destination).constData(), RENAME_NOREPLACE)
        == 0)
        return 0;
    return errno;
}

bool removeRecursively(const QString &path, const std::function<void(const QString &, bool)> &onDeleted,
    QStringList *errors, const std::function<void(const QString &, bool)> &onError)
{
    bool allRemoved = true;
    QDir dir(path);
    // Hidden and System bring in dot-names, sockets, pipes and broken links. An entry left out of
    // this list would stay behind and make the final rmdir fail.
    const auto entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString entryPath = entry.filePath();
        // A link to a folder is treated as a file: the link is removed and the tree it points to
        // is left alone.
        const bool entryIsDir = entry.isDir() && !entry.isSymLink();
        bool removed = false;
        QString error;
        if (entryIsDir) {
            // The nested call reports its own removals and failures, folder included, so nothing
            // is reported again here.
            removed = removeRecursively(entryPath, onDeleted, errors, onError);
        } else {
            removed = remove(entryPath, &error);
            if (removed && onDeleted)
                onDeleted(entryPath, false);
            if (!removed) {
                qCWarning(lcFileSystem) << "Could not remove" << entryPath << ":" << error;
                if (errors)
                    errors->append(QStringLiteral("Error removing \"%1\": %2").arg(entryPath, error));
                if (onError)
                    onError(entryPath, false);
            }
        }
        allRemoved = allRemoved && removed;
    }
    // Something inside is left, and its failure was already reported. Trying rmdir would only add
    // a "not empty" error for each folder above it. Siblings were still removed, as the loop does
    // not stop at a failure.
    if (!allRemoved)
        return false;
    if (::rmdir(encoded(path).constData()) != 0) {
        const QString error = QString::fromLocal8Bit(std::strerror(errno));
        qCWarning(lcFileSystem) << "Could not remove folder" << path << ":" << error;
        if (errors)
            errors->append(QStringLiteral("Could not remove folder \"%1\": %2").arg(path, error));
        if (onError)
            onError(path, true);
        return false;
    }
    // Comes after the reports for the contents, so a caller sees children before their folder.
    if (onDeleted)
        onDeleted(path, true);
    return true;
}

bool isInsideFolder(const QString &path, const QString &folder)
{
    QString root = folder;
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    // A folder that does not exist resolves to an empty string, which the other overload answers
    // with false.
    return isInsideFolder(path, folder, QFileInfo(root).canonicalFilePath());
}

bool isInsideFolder(const QString &path, const QString &folder, const QString &canonicalFolder)
{
    QString root = folder;
    // Drops trailing slashes but keeps a lone "/".
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    // C calls stop at a NUL, so a path containing one would be checked as one path and used as a
    // shorter one.
    if (!root.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return false;
    // The added slash keeps "/data/sync2/a" from passing as below "/data/sync".
    const QString prefix = root == QLatin1String("/") ? root : root + QLatin1Char('/');
    if (!path.startsWith(prefix))
        return false;
    QString rest = path.mid(prefix.size());
    while (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    // The folder itself, with or without trailing slashes, is not below itself.
    if (rest.isEmpty())
        return false;
    const QStringList segments = rest.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }

    const QString &canonicalRoot = canonicalFolder;
    if (canonicalRoot.isEmpty())
        return false;
    const QString canonicalPrefix = canonicalRoot == QLatin1String("/") ? canonicalRoot
                                                                        : canonicalRoot + QLatin1Char('/');
    // Usually no folder on the way is a link: then the deepest existing one lies below the root as
    // written, and resolving it (a readlink per segment of the whole path) is not needed.
    bool throughLink = false;
    {
        QString above = root;
        // Stops before the last segment: for "a/b/c.txt" it tests "a" and "a/b" only. The first
        // missing folder ends the walk, as nothing can exist below it.
        for (int depth = 0; depth + 1 < segments.size(); ++depth) {
            above += QLatin1Char('/') + segments.at(depth);
            struct stat st;
            if (!lstatPath(above, &st))
                break;
            if (S_ISLNK(st.st_mode)) {
                throughLink = true;
                break;
            }
            if (!S_ISDIR(st.st_mode))
                break;
        }
    }
    if (!throughLink) {
        struct stat st;
        // The root itself must still be the folder it was resolved to.
        if (root == canonicalRoot)
            return lstatPath(root, &st) && S_ISDIR(st.st_mode);
        return QFileInfo(root).canonicalFilePath() == canonicalRoot;
    }
    // The folders above the last segment, deepest first, up to the root itself.
    for (int depth = segments.size() - 1; depth >= 0; --depth) {
        const QString above = depth == 0 ? root : prefix + QStringList(segments.mid(0, depth)).join(QLatin1Char('/'));
        struct stat st;
        if (!lstatPath(above, &st))
            continue; // not there yet: made below whatever exists above it
        const QString canonical = QFileInfo(above).canonicalFilePath();
        if (canonical.isEmpty())
            return false; // a dangling link
        // A link leading to another place inside the root is accepted; one leading to "/etc" is
        // not.
        return canonical == canonicalRoot || canonical.startsWith(canonicalPrefix);
    }
    return false;
}

bool setFileHidden(const QString &path, bool hidden)
{
    Q_UNUSED(path)
    Q_UNUSED(hidden)
    return true;
}

bool setFileReadOnly(const QString &path, bool readOnly)
{
    struct stat st;
    // chmod follows links, so a link is refused rather than changing its target.
    if (!lstatPath(path, &st) || S_ISLNK(st.st_mode))
        return false;
    mode_t mode = st.st_mode & 07777;
    // Making a file writable again does not restore the former mode: 0664 becomes 0444, then 0644.
    // An unchanged mode skips chmod, which would fail for a file owned by someone else.
    mode = readOnly ? (mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    return mode == (st.st_mode & 07777) || chmodPath(path, mode);
}

bool setFolderPermissions(const QString &path, FolderPermissions permissions)
{
    struct stat st;
    if (!lstatPath(path, &st) || !S_ISDIR(st.st_mode))
        return false;
    // The mask keeps the setuid, setgid and sticky bits. ReadWrite turns 0555 into 0755, ReadOnly
    // turns 0775 into 0555, so a read-only folder can still be listed and entered.
    mode_t mode = st.st_mode & 07777;
    if (permissions == FolderPermissions::ReadWrite)
        mode |= S_IRWXU;
    else
        mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
    return mode == (st.st_mode & 07777) || chmodPath(path, mode);
}

bool setFolderMinimumPermissions(const QString &path)
{
    return setFolderPermissions(path, FolderPermissions::ReadWrite);
}

QString longWinPath(const QString &path)
{
    return path;
}

bool isExcludeFile(const QString &path)
{
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (name == QLatin1String(".sync-exclude.lst"))
        return true;
    // ".db" may stand anywhere after the prefix, so companions such as ".sync_ab.db-wal" match
    // too, while ".sync_notes" does not.
    const auto isJournal = [&name](const QString &prefix) {
        if (!name.startsWith(prefix))
            return false;
        const int db = name.indexOf(QLatin1String(".db"), prefix.size());
        return db >= 0;
    };
    return name.startsWith(QLatin1String(".tarrow_journal.db")) || isJournal(QStringLiteral(".sync_"))
        || isJournal(QStringLiteral("._sync_"));
}

QString filePathLockFilePatternMatch(const QString &path)
{
    const QStringView name = QStringView(path).mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    // The size test demands at least one character between prefix and "#": ".~lock.a#" has 9 and
    // passes, ".~lock.#" has 8 and does not.
    if (name.startsWith(libreLockPrefix) && name.endsWith(QLatin1Char('#')) && name.size() > libreLockPrefix.size() + 1)
        return libreLockPrefix;
    if (name.startsWith(msLockPrefix) && name.size() > msLockPrefix.size())
        return msLockPrefix;
    return QString();
}

FileLockingInfo lockFileTargetFilePath(const QString &lockFilePath, const QString &pattern)
{
    FileLockingInfo result;
    // Set before any early return, so the state is valid even when no document is found.
    result.type = fileExists(lockFilePath) ? FileLockingState::Locked : FileLockingState::Unlocked;
    const int slash = lockFilePath.lastIndexOf(QLatin1Char('/'));
    const QString folder = lockFilePath.left(slash + 1);
    const QString name = lockFilePath.mid(slash + 1);
    if (pattern.isEmpty() || !name.startsWith(pattern))
        return result;

    if (pattern == libreLockPrefix) {
        if (!name.endsWith(QLatin1Char('#')))
            return result;
        // For ".~lock.Report.odt#", 18 - 7 - 1 leaves the 10 characters of "Report.odt". Whether
        // that document exists is not checked.
        const QString document = name.mid(pattern.size(), name.size() - pattern.size() - 1);
        if (!document.isEmpty())
            result.path = folder + document;
        return result;
    }

    // The full name is tried first, as short names are not cut: "~$Plan.docx" gives "Plan.docx".
    const QString rest = name.mid(pattern.size());
    if (fileExists(folder + rest)) {
        result.path = folder + rest;
        return result;
    }
    // The office suite shortens long names by one or two leading characters; find the document that
    // ends with what is left.
    QDir dir(folder.isEmpty() ? QStringLiteral(".") : folder);
    const auto candidates = dir.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    // "~$cument.docx" leaves 11 characters, and "Document.docx" with 13 matches at two dropped.
    // One dropped character is tried first, and among equals the first by name wins.
    for (int dropped = 1; dropped <= 2; ++dropped) {
        for (const QString &candidate : candidates) {
            // The lock file itself ends with `rest` and is exactly two characters longer, so
            // without the last test it would be found as its own document.
            if (candidate.size() == rest.size() + dropped && candidate.endsWith(rest)
                && !candidate.startsWith(pattern)) {
                result.path = folder + candidate;
                return result;
            }
        }
    }
    return result;
}

} // namespace FileSystem
} // namespace Kiv
