#pragma once

#include "vandrasynclib.h"

#include "account/filelockenums.h"
#include "network/jobaccount.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

namespace Kiv {

class SyncJournalDb;

/// Locks and unlocks files on the server and keeps the journal's lock state of a file in step
/// with the answer: "LOCK" or "UNLOCK" on the file's DAV URL with "X-User-Lock: 1" (and
/// "X-User-Lock-Type: <owner type>" when locking); 200 means done, 423 locked by someone else.
/// A second request of the same kind for a path still in progress is dropped.
class VANDRASYNC_EXPORT FileLockRequests : public QObject {
    Q_OBJECT

public:
    using LockStatus = SyncFileItemEnums::LockStatus;
    using LockOwnerType = SyncFileItemEnums::LockOwnerType;

    explicit FileLockRequests(QObject *parent = nullptr);

    /// Sends the request through account; davUser is the lock's owner written to the journal.
    void request(const JobAccountPtr &account, const QString &davUser, const QString &serverRelativePath,
        const QString &remoteSyncPathWithTrailingSlash, SyncJournalDb *journal, LockStatus lockStatus,
        LockOwnerType lockOwnerType);

    /// The journal's lock state of a folder-relative path.
    static LockStatus lockStatus(SyncJournalDb *journal, const QString &folderRelativePath);
    /// True when the file is locked by davUser, or with a lock that is not a user's.
    static bool canBeUnlocked(SyncJournalDb *journal, const QString &folderRelativePath, const QString &davUser);

signals:
    void succeeded();
    /// The text is for the user.
    void failed(const QString &errorMessage);

private:
    // Requests in progress, by server path.
    QHash<QString, QList<LockStatus>> _inProgress;
};

} // namespace Kiv
