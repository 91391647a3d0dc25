#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

class QNetworkReply;

namespace Kiv {

class Folder;

/// The office lock files of one sync folder: while a lock file exists, the document it belongs to is
/// locked on the server, and unlocked when the lock file goes. Made and owned by its folder; it hears
/// the folder's watcher and the account's lock answers, and schedules the folder once a lock changed.
class FolderFileLocks : public QObject {
    Q_OBJECT
public:
    explicit FolderFileLocks(Folder &folder);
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

    Folder &_folder;
    QList<LockRequest> _pendingLockRequests;
    std::optional<LockRequest> _answeredLockRequest;
};

} // namespace Kiv
