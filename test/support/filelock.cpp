/*
 * Takes a lock on a whole file without waiting and holds it until the descriptor is closed.
 */
#include "filelock.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace Kiv::Test {

FileLock::FileLock(const QString &path, Kind kind)
    : _fd(::open(QFile::encodeName(path).constData(), (kind == Read ? O_RDONLY : O_RDWR) | O_CLOEXEC))
{
    struct flock lock = {};
    lock.l_type = kind == Read ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The lock belongs to this open file description, so it also conflicts with locks taken
    // through other ones in the same process.
    _locked = _fd >= 0 && ::fcntl(_fd, F_OFD_SETLK, &lock) == 0;
}

FileLock::~FileLock()
{
    if (_fd >= 0)
        ::close(_fd);
}

} // namespace Kiv::Test
