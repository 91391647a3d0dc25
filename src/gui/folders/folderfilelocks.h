#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class QNetworkReply;

namespace Kiv {

class AccountState;
class FolderWatcher;
class SyncJournalDb;
class Vfs;

/// The office lock files of one sync folder: while a lock file exists, the document it belongs to is
/// locked on the server, and unlocked when the lock file goes. Made and owned by its folder; it hears
/// the folder's watcher and the account's lock answers, and schedules the folder once a lock changed.
class FolderFileLocks : public QObject {
    Q_OBJECT
public:
    /// What the lock files use of their folder, which outlives them.
    struct FolderParts {
        AccountState *accountState = nullptr;
        SyncJournalDb *journal = nullptr;
        /// The folder's VFS object at the time of the call: the folder switches it with its mode.
        std::function<Vfs *()> vfs;
        /// The canonical local path, with a trailing "/".
        std::function<QString()> localPath;
        /// An absolute local path relative to the folder, without a leading "/".
        std::function<QString(const QString &absolutePath)> relativePathOf;
        /// The remote path, with a trailing "/".
        std::function<QString()> remotePath;
        /// The folder's watcher; null while it has none.
        std::function<FolderWatcher *()> watcher;
        /// Queues a run of the folder.
        std::function<void()> scheduleSync;
    };

    explicit FolderFileLocks(FolderParts folder);
    ~FolderFileLocks() override;

public slots:
    /// Follows the watcher's found and released lock files once the server offers file locking.
    void slotCapabilitiesChanged();
    /// Marks the documents of new lock files in sync, so that the placeholder's state stays right.
    void slotFilesLockImposed(const QSet<QString> &files);
    /// Locks the documents of new lock files on the server.
    void slotLockedFilesFound(const QSet<QString> &files);
    /// Unlocks the documents of removed lock files on the server, when the lock is this user's token lock.
    void slotFilesLockReleased(const QSet<QString> &files);

private:
    /// A lock or unlock request of this folder, waiting for the server's answer.
    struct LockRequest {
        QString serverPath;
        QString urlPath;
        QByteArray verb;
        bool lock = false;
    };
    void requestLockState(const QString &serverPath, const QString &etag, bool lock, int ownerType);
    /// Learns which request the account's next lock answer belongs to: the account's answer follows
    /// the finished reply at once and names no file.
    void slotNetworkReplyFinished(QNetworkReply *reply);
    void slotLockAnswer(bool success, const QString &message);

    FolderParts _folder;
    QList<LockRequest> _pendingLockRequests;
    std::optional<LockRequest> _answeredLockRequest;
};

} // namespace Kiv
