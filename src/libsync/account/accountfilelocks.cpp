// Locking and unlocking files on the server for the account, and what the journal knows of a lock.
#include "account/account.h"

#include "network/simplenetworkjob.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QXmlStreamReader>

namespace Kiv {

Q_DECLARE_LOGGING_CATEGORY(lcAccount)

void Account::setLockFileState(const QString &serverRelativePath, const QString &remoteSyncPathWithTrailingSlash,
    const QString &localSyncPath, const QString &etag, SyncJournalDb *journal, LockStatus lockStatus,
    LockOwnerType lockOwnerType)
{
    Q_UNUSED(localSyncPath)
    Q_UNUSED(etag)
    auto &inProgress = _lockStatusChangeInProgress[serverRelativePath];
    // The check is by path and requested status: a second LOCK for a path is dropped while the
    // first one runs, but an UNLOCK for it still goes out. A dropped call emits neither
    // lockFileSuccess() nor lockFileError().
    if (inProgress.contains(lockStatus)) {
        qCInfo(lcAccount) << "Already running a lock job for" << serverRelativePath << "with status" << lockStatus;
        return;
    }
    inProgress.append(lockStatus);

    // The path is appended to the DAV URL's path without a separator, so "/docs/a.txt" is reduced
    // to "docs/a.txt" and the DAV path has to end with a slash itself.
    QString davRelative = serverRelativePath;
    while (davRelative.startsWith(QLatin1Char('/')))
        davRelative.remove(0, 1);
    QUrl url = davUrl();
    url.setPath(url.path() + davRelative);

    QNetworkRequest request;
    request.setRawHeader("X-User-Lock", "1");
    // The owner type matters only when taking a lock, so UNLOCK goes out without it.
    if (lockStatus == SyncFileItemEnums::LockedItem)
        request.setRawHeader("X-User-Lock-Type", QByteArray::number(static_cast<int>(lockOwnerType)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/xml; charset=utf-8"));
    const QByteArray verb = lockStatus == SyncFileItemEnums::LockedItem ? QByteArrayLiteral("LOCK")
                                                                        : QByteArrayLiteral("UNLOCK");
    auto *job = sendRequest(verb, url, request);

    // The journal may be destroyed while the request runs. The guard then turns null and the
    // journal update is skipped, though success is still reported.
    QPointer<SyncJournalDb> journalGuard(journal);
    // Callers write server paths with or without the leading "/": compare both without it.
    QString folderPrefix = remoteSyncPathWithTrailingSlash;
    while (folderPrefix.startsWith(QLatin1Char('/')))
        folderPrefix.remove(0, 1);
    // The journal's paths are relative to the sync folder. With the folder "/docs/" and the file
    // "/docs/sub/a.txt", "docs/" is cut off "docs/sub/a.txt" and "sub/a.txt" remains. For the
    // folder "/" the prefix is empty and the path stays whole, as it does when the file is outside
    // the folder.
    const QString folderRelativePath = davRelative.startsWith(folderPrefix) ? davRelative.mid(folderPrefix.size())
                                                                            : davRelative;
    connect(job, &SimpleNetworkJob::finishedSignal, this,
        [this, serverRelativePath, folderRelativePath, lockStatus, lockOwnerType, journalGuard](QNetworkReply *reply) {
            // Done first and for every outcome, so that a failed request can be repeated. The list
            // is looked up by path again because a reference kept from the call could have become
            // invalid, and an emptied list is removed so the container doesn't grow with each
            // path.
            _lockStatusChangeInProgress[serverRelativePath].removeAll(lockStatus);
            if (_lockStatusChangeInProgress[serverRelativePath].isEmpty())
                _lockStatusChangeInProgress.remove(serverRelativePath);

            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QByteArray body = reply->readAll();
            if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) {
                if (journalGuard) {
                    SyncJournalFileRecord record;
                    // Only an existing record is updated; a file the journal doesn't know gets no
                    // new entry.
                    if (journalGuard->getFileRecord(folderRelativePath, &record) && record.isValid()) {
                        record._lockstate._locked = lockStatus == SyncFileItemEnums::LockedItem;
                        record._lockstate._lockOwnerType = record._lockstate._locked
                            ? static_cast<qint64>(lockOwnerType)
                            : 0;
                        // fileCanBeUnlocked() later compares this id with davUser(). Unlocking
                        // empties it and sets the owner type to 0.
                        record._lockstate._lockOwnerId = record._lockstate._locked ? davUser() : QString();
                        if (!journalGuard->setFileRecord(record))
                            qCWarning(lcAccount) << "Could not store the lock state of" << folderRelativePath;
                    }
                }
                emit lockFileSuccess();
                return;
            }

            // The server names the holder of a conflicting lock in the reply's properties.
            QString owner;
            QXmlStreamReader xml(body);
            while (!xml.atEnd() && !xml.hasError()) {
                // readNextStartElement() also returns false at an end element, so the loop goes on
                // until the end or a parse error and finds the name at any depth. An empty or
                // non-XML body ends in an error and leaves the owner empty.
                if (xml.readNextStartElement() && xml.name() == QLatin1String("lock-owner-displayname")) {
                    owner = xml.readElementText();
                    break;
                }
            }
            QString message;
            // 423 is HTTP's "Locked". The holder is named only if the request was a LOCK; a
            // refused UNLOCK gets the general message with the number.
            if (status == 423 && !owner.isEmpty()) {
                message = lockStatus == SyncFileItemEnums::LockedItem
                    ? tr("File is already locked by %1.").arg(owner)
                    : tr("Lock operation on %1 failed with error %2").arg(serverRelativePath, QString::number(status));
            } else if (status == 423) {
                message = tr("File is already locked.");
            } else if (status != 0) {
                message
                    = tr("Lock operation on %1 failed with error %2").arg(serverRelativePath, QString::number(status));
            } else {
                // Status 0 means that no HTTP response came, for example after a lost connection,
                // so the network error's text is shown instead of a number.
                message = tr("Lock operation on %1 failed: %2").arg(serverRelativePath, reply->errorString());
            }
            qCWarning(lcAccount) << "Lock request failed" << status << reply->error();
            emit lockFileError(message);
        });
}

// Answers from the journal without asking the server. A null journal or a missing or invalid
// record counts as unlocked.
Account::LockStatus Account::fileLockStatus(SyncJournalDb *journal, const QString &folderRelativePath) const
{
    SyncJournalFileRecord record;
    if (journal && journal->getFileRecord(folderRelativePath, &record) && record.isValid() && record._lockstate._locked)
        return SyncFileItemEnums::LockedItem;
    return SyncFileItemEnums::UnlockedItem;
}

// False for a file that isn't known to be locked. A user lock can be lifted only by the user who
// holds it: with the owner id "u1" and a davUser() of "u2" the result is false. For other lock
// types the owner isn't compared here.
bool Account::fileCanBeUnlocked(SyncJournalDb *journal, const QString &folderRelativePath) const
{
    SyncJournalFileRecord record;
    if (!journal || !journal->getFileRecord(folderRelativePath, &record) || !record.isValid()
        || !record._lockstate._locked)
        return false;
    return record._lockstate._lockOwnerType != static_cast<qint64>(SyncFileItemEnums::UserLock)
        || record._lockstate._lockOwnerId == davUser();
}

} // namespace Kiv
