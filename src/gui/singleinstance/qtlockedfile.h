#pragma once

#include <QFile>

namespace SharedTools {

/// A file whose lock is shared between processes: a read lock can be held by many, a write lock
/// by one. The lock belongs to this object's open file (an open-file-description lock), so two
/// objects on the same path exclude each other even in one process, and the kernel drops the lock
/// when the holding process ends, however it ends.
class QtLockedFile : public QFile {
    Q_OBJECT

public:
    enum LockMode { NoLock = 0, ReadLock = 1, WriteLock = 2 };
    Q_ENUM(LockMode)

    QtLockedFile();
    explicit QtLockedFile(const QString &name);
    ~QtLockedFile() override;

    /// Takes the lock in `mode`, waiting for it when `block` is true. The file must be open.
    /// Returns false when the lock is held elsewhere (non-blocking) or on an error (logged).
    bool lock(LockMode mode, bool block = true);
    /// Releases the lock. Releasing a write lock removes the file, so that finished instances
    /// leave nothing behind; a reader that gets a lock on a removed file notices and retries on
    /// the path's current file.
    bool unlock();
    bool isLocked() const { return _lockMode != NoLock; }
    LockMode lockMode() const { return _lockMode; }

private:
    bool setLock(int type, bool block);
    bool handleIsCurrentFile() const;

    LockMode _lockMode = NoLock;
};

} // namespace SharedTools
