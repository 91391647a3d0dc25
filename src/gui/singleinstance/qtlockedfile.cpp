#include "qtlockedfile.h"

#include "sessionkey.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SharedTools {

QtLockedFile::QtLockedFile() = default;

QtLockedFile::QtLockedFile(const QString &name)
    : QFile(name)
{
}

QtLockedFile::~QtLockedFile()
{
    if (isOpen())
        unlock();
}

bool QtLockedFile::setLock(int type, bool block)
{
    struct flock fl { };
    fl.l_type = static_cast<short>(type);
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0; // the whole file
    fl.l_pid = 0; // required for open-file-description locks
    int rc;
    do {
        rc = ::fcntl(handle(), block ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (rc == -1 && errno == EINTR);
    return rc == 0;
}

bool QtLockedFile::handleIsCurrentFile() const
{
    struct stat own { };
    struct stat current { };
    if (::fstat(handle(), &own) != 0)
        return false;
    if (::stat(QFile::encodeName(fileName()).constData(), &current) != 0)
        return false;
    return own.st_dev == current.st_dev && own.st_ino == current.st_ino;
}

bool QtLockedFile::lock(LockMode mode, bool block)
{
    if (!isOpen()) {
        qCWarning(lcSingleInstance, "QtLockedFile::lock(): file is not opened");
        return false;
    }
    if (mode == NoLock)
        return unlock();
    if (mode == _lockMode)
        return true;
    if (_lockMode != NoLock)
        unlock();

    for (;;) {
        if (!setLock(mode == ReadLock ? F_RDLCK : F_WRLCK, block)) {
            if (!block && (errno == EAGAIN || errno == EACCES))
                return false;
            qCWarning(lcSingleInstance, "QtLockedFile::lock(): fcntl: %s", ::strerror(errno));
            return false;
        }
        if (handleIsCurrentFile())
            break;
        // The previous holder removed the file while we waited for it: our lock guards nothing.
        // Open the path afresh (creating the file again) and lock that one.
        setLock(F_UNLCK, false);
        const OpenMode openedAs = openMode();
        close();
        if (!open(openedAs)) {
            qCWarning(lcSingleInstance, "QtLockedFile::lock(): cannot reopen %s: %s", qPrintable(fileName()),
                qPrintable(errorString()));
            return false;
        }
    }
    _lockMode = mode;
    return true;
}

bool QtLockedFile::unlock()
{
    if (!isOpen()) {
        qCWarning(lcSingleInstance, "QtLockedFile::unlock(): file is not opened");
        return false;
    }
    if (!isLocked())
        return true;

    // Only the writer may remove the file, and only while it still holds the lock: readers can
    // share a lock, and removing it after the release could remove a newer holder's file.
    if (_lockMode == WriteLock && handleIsCurrentFile())
        ::unlink(QFile::encodeName(fileName()).constData());

    if (!setLock(F_UNLCK, false)) {
        qCWarning(lcSingleInstance, "QtLockedFile::unlock(): fcntl: %s", ::strerror(errno));
        return false;
    }
    _lockMode = NoLock;
    return true;
}

} // namespace SharedTools
