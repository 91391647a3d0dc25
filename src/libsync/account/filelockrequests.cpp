/*
 * Sends LOCK and UNLOCK requests for files and records the outcome in the sync journal. request()
 * notes the path and the kind of request in _inProgress, starts a network job and returns. The
 * job's finish handler removes the note, updates the journal record on success and emits
 * succeeded() or failed(). The static queries read the journal alone, so they give the last stored
 * state, not a fresh answer from the server.
 */
#include "account/filelockrequests.h"

#include "network/simplenetworkjob.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPointer>
#include <QXmlStreamReader>

namespace Kiv {

Q_DECLARE_LOGGING_CATEGORY(lcAccount)

namespace {

QString withoutLeadingSlashes(QString path)
{
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return path;
}

/// The server names the holder of a conflicting lock in the reply's properties.
QString lockOwnerDisplayName(const QByteArray &body)
{
    QXmlStreamReader xml(body);
    while (!xml.atEnd() && !xml.hasError()) {
        // name() is the local name, so the namespace prefix the server uses does not matter.
        // readNextStartElement() also returns false at an end tag; the outer loop then carries on
        // until the document ends or proves malformed, which gives an empty name.
        if (xml.readNextStartElement() && xml.name() == QLatin1String("lock-owner-displayname"))
            return xml.readElementText();
    }
    return {};
}

// Picks the most telling text for the case: 423 with a known owner, 423 alone, another HTTP
// status, and last the network error when no HTTP answer came (status 0). The owner is named only
// for a failed lock; a failed unlock with a known owner shows the path and the number 423.
QString failureMessage(const QString &serverRelativePath, FileLockRequests::LockStatus lockStatus, int status,
    const QString &owner, const QString &errorString)
{
    if (status == 423 && !owner.isEmpty()) {
        return lockStatus == SyncFileItemEnums::LockedItem
            ? FileLockRequests::tr("File is already locked by %1.").arg(owner)
            : FileLockRequests::tr("Lock operation on %1 failed with error %2")
                  .arg(serverRelativePath, QString::number(status));
    }
    if (status == 423)
        return FileLockRequests::tr("File is already locked.");
    if (status != 0)
        return FileLockRequests::tr("Lock operation on %1 failed with error %2")
            .arg(serverRelativePath, QString::number(status));
    return FileLockRequests::tr("Lock operation on %1 failed: %2").arg(serverRelativePath, errorString);
}

} // namespace

FileLockRequests::FileLockRequests(QObject *parent)
    : QObject(parent)
{
}

void FileLockRequests::request(const JobAccountPtr &account, const QString &davUser, const QString &serverRelativePath,
    const QString &remoteSyncPathWithTrailingSlash, SyncJournalDb *journal, LockStatus lockStatus,
    LockOwnerType lockOwnerType)
{
    auto &inProgress = _inProgress[serverRelativePath];
    // A LOCK and an UNLOCK for one path may run side by side. A dropped call gets no signal of its
    // own; the request already running reports for both.
    if (inProgress.contains(lockStatus)) {
        qCInfo(lcAccount) << "Already running a lock job for" << serverRelativePath << "with status" << lockStatus;
        return;
    }
    inProgress.append(lockStatus);

    const QString davRelative = withoutLeadingSlashes(serverRelativePath);
    QUrl url = account->davUrl();
    // No separator is added, so the account's DAV path has to end in "/": "/dav/" plus
    // "Docs/a.txt" gives "/dav/Docs/a.txt".
    url.setPath(url.path() + davRelative);

    QNetworkRequest request;
    request.setRawHeader("X-User-Lock", "1");
    if (lockStatus == SyncFileItemEnums::LockedItem)
        request.setRawHeader("X-User-Lock-Type", QByteArray::number(static_cast<int>(lockOwnerType)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/xml; charset=utf-8"));
    const QByteArray verb = lockStatus == SyncFileItemEnums::LockedItem ? QByteArrayLiteral("LOCK")
                                                                        : QByteArrayLiteral("UNLOCK");
    auto *job = new SimpleNetworkJob(account);
    job->prepareRequest(verb, url, request, static_cast<QIODevice *>(nullptr));
    job->start();

    // The journal may be deleted before the answer comes; the pointer is then null and the result
    // is reported without being stored.
    QPointer<SyncJournalDb> journalGuard(journal);
    // Callers write server paths with or without the leading "/": compare both without it.
    const QString folderPrefix = withoutLeadingSlashes(remoteSyncPathWithTrailingSlash);
    // "/Docs/a.txt" in the folder "/Docs/" becomes "a.txt", the form of path the journal is asked
    // for. The prefix's trailing slash keeps "Docs2/a.txt" from matching. For the root folder "/"
    // the prefix is empty and the path stays whole.
    const QString folderRelativePath = davRelative.startsWith(folderPrefix) ? davRelative.mid(folderPrefix.size())
                                                                            : davRelative;
    connect(job, &SimpleNetworkJob::finishedSignal, this,
        [this, serverRelativePath, folderRelativePath, lockStatus, lockOwnerType, journalGuard, davUser](
            QNetworkReply *reply) {
            // Removed before the signals below, so that a slot can send the same request again at
            // once. Dropping the empty list keeps the hash from growing with each path ever used.
            _inProgress[serverRelativePath].removeAll(lockStatus);
            if (_inProgress[serverRelativePath].isEmpty())
                _inProgress.remove(serverRelativePath);

            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QByteArray body = reply->readAll();
            if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) {
                if (journalGuard) {
                    SyncJournalFileRecord record;
                    // Reads the whole record and writes it back with only the lock fields changed.
                    // A file the journal does not know is not added.
                    if (journalGuard->getFileRecord(folderRelativePath, &record) && record.isValid()) {
                        record._lockstate._locked = lockStatus == SyncFileItemEnums::LockedItem;
                        // 0 is also the number of UserLock, so the type means something only while
                        // _locked is set.
                        record._lockstate._lockOwnerType = record._lockstate._locked
                            ? static_cast<qint64>(lockOwnerType)
                            : 0;
                        record._lockstate._lockOwnerId = record._lockstate._locked ? davUser : QString();
                        // A failed write is only logged: the server has already carried out the
                        // request, so succeeded() still follows.
                        if (!journalGuard->setFileRecord(record))
                            qCWarning(lcAccount) << "Could not store the lock state of" << folderRelativePath;
                    }
                }
                emit succeeded();
                return;
            }

            const QString message = failureMessage(serverRelativePath, lockStatus, status, lockOwnerDisplayName(body),
                reply->errorString());
            qCWarning(lcAccount) << "Lock request failed" << status << reply->error();
            emit failed(message);
        });
}

FileLockRequests::LockStatus FileLockRequests::lockStatus(SyncJournalDb *journal, const QString &folderRelativePath)
{
    SyncJournalFileRecord record;
    // A null journal, a failed read and an unknown file all count as unlocked.
    if (journal && journal->getFileRecord(folderRelativePath, &record) && record.isValid() && record._lockstate._locked)
        return SyncFileItemEnums::LockedItem;
    return SyncFileItemEnums::UnlockedItem;
}

bool FileLockRequests::canBeUnlocked(SyncJournalDb *journal, const QString &folderRelativePath, const QString &davUser)
{
    SyncJournalFileRecord record;
    if (!journal || !journal->getFileRecord(folderRelativePath, &record) || !record.isValid()
        || !record._lockstate._locked)
        return false;
    // A user lock with owner "u1" gives false for "u2"; an app or token lock gives true whatever
    // owner is stored.
    return record._lockstate._lockOwnerType != static_cast<qint64>(SyncFileItemEnums::UserLock)
        || record._lockstate._lockOwnerId == davUser;
}

} // namespace Kiv
