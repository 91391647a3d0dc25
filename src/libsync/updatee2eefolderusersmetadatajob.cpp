/*
 * Ends each request to change the users of an encrypted folder with an error code and a message.
 * start() defers the check to the event loop, and finish() logs the outcome, emits it and
 * schedules the job's deletion.
 */
#include "updatee2eefolderusersmetadatajob.h"

#include "clientsideencryption.h"

#include <QLoggingCategory>
#include <QTimer>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcUpdateE2eeUsersJob, "corvane.sync.networkjob.updatee2eefolderusersmetadata", QtInfoMsg)
}

UpdateE2eeFolderUsersMetadataJob::UpdateE2eeFolderUsersMetadataJob(const AccountPtr &account, SyncJournalDb *journalDb,
    const QString &syncFolderRemotePath, Operation operation, const QString &path, const QString &folderUserId,
    const QSslCertificate &certificate, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _journalDb(journalDb)
    , _syncFolderRemotePath(syncFolderRemotePath)
    , _operation(operation)
    , _path(path)
    , _folderUserId(folderUserId)
    , _certificate(certificate)
{
}

void UpdateE2eeFolderUsersMetadataJob::start(bool keepLock)
{
    Q_UNUSED(keepLock)
    if (_started)
        return;
    // Set before the timer is armed, so a second start() cannot queue a second finished signal.
    _started = true;
    // The job is the timer's context object, so the call is dropped if the job is deleted first.
    QTimer::singleShot(0, this, [this] {
        ClientSideEncryption *e2e = _account ? _account->e2e() : nullptr;
        if (!e2e || !e2e->isInitialized()) {
            finish(412, tr("End-to-end encryption is not set up on this device."));
            return;
        }
        finish(501, tr("Changing the users of an end-to-end encrypted folder is not supported by this client."));
    });
}

void UpdateE2eeFolderUsersMetadataJob::finish(int code, const QString &message)
{
    qCWarning(lcUpdateE2eeUsersJob) << "Metadata update" << _operation << "of" << _path << "for" << _folderUserId
                                    << "failed:" << code << message;
    emit finished(code, message);
    // Deferred deletion lets slots connected to finished still read the job's user data and path.
    deleteLater();
}

void UpdateE2eeFolderUsersMetadataJob::unlockFolder(UnlockFolderWithResult result)
{
    Q_UNUSED(result)
    // Nothing is locked; answer from the event loop like a real unlock would.
    QTimer::singleShot(0, this, [this] { emit folderUnlocked(QByteArray(), 200); });
}

} // namespace Kiv
