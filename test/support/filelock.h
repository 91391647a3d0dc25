#pragma once

#include <QString>

namespace Kiv::Test {

/// Holds an fcntl lock on a file, as an office program does, until destroyed. A read lock opens the
/// file read-only, so that closing it is no change a folder watcher reports.
class FileLock {
public:
    enum Kind { Read, Write };

    explicit FileLock(const QString &path, Kind kind = Write);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    bool isLocked() const { return _locked; }

private:
    int _fd;
    bool _locked = false;
};

} // namespace Kiv::Test
