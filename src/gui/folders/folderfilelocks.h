#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <optional>

class QNetworkReply;

namespace Kiv {

class AccountState;
class FolderWatcher;
class SyncJournalDb;
class Vfs;

/// The office lock files of one sync folder: while a lock file exists, the document it belongs to is
/// locked on the server, and unlocked when the lock file goes. Made and owned by its folder; it hears
/// the folder's watcher and the account's lock answers, and tells when a lock changed.
class FolderFileLocks : public QObject {
    Q_OBJECT
public:
    /// What the lock files ask of their folder, which outlives them.
    class Host {
    public:
        virtual ~Host() = default;
        /// The folder's VFS object at the time of the call: the folder switches it with its mode.
        virtual Vfs *vfs() const = 0;
        /// With a trailing "/".
        virtual QString canonicalLocalPath() const = 0;
        /// An absolute local path relative to the folder, without a leading "/".
        virtual QString relativePathOf(const QString &absolutePath) const = 0;
        virtual QString remotePathWithTrailingSlash() const = 0;
    };

    FolderFileLocks(Host &folder, AccountState *accountState, SyncJournalDb &journal);
    ~FolderFileLocks() override;

    /// Follows the lock files the watcher finds; called once the folder's watcher runs.
    void setWatcher(FolderWatcher *watcher);

signals:
    /// The server took a lock or unlock request: the folder syncs again.
    void lockStateChanged();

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

    Host &_folder;
    AccountState *_accountState;
    SyncJournalDb &_journal;
    QPointer<FolderWatcher> _watcher;
    QList<LockRequest> _pendingLockRequests;
    std::optional<LockRequest> _answeredLockRequest;
};

} // namespace Kiv
