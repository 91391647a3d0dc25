/*
 * Leaves a received share by deleting it on the server, after checking path and journal. A plain
 * item is deleted straight away. For an encrypted one a metadata job runs first; its folder token
 * then goes with the delete request, and the unlock is asked for once that request is answered.
 * The steps are asynchronous and linked by _shareRemovalJob.
 */
#include "folders/shareleaver.h"

#include "account/account.h"
#include "accounts/accountstate.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "folders/foldermanlog.h"
#include "folders/folderpathrules.h"
#include "network/simpleapijob.h"
#include "syncjournalfilerecord.h"
#include "utility.h"

#include <QSslCertificate>

namespace Kiv {

ShareLeaver::ShareLeaver(Folder::Manager &manager, QObject *parent)
    : QObject(parent)
    , _manager(manager)
{
}

ShareLeaver::~ShareLeaver() = default;

Folder *ShareLeaver::folderContainingPath(const QString &path) const
{
    return FolderPathRules(_manager.folderMap()).folderContainingPath(path);
}

void ShareLeaver::leaveShare(const QString &localFile)
{
    QString path = localFile;
    // Folder and journal are searched by the path without its trailing slash, so
    // "/data/Sync/docs/" is looked up as "/data/Sync/docs".
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);

    Folder *folder = folderContainingPath(path);
    if (!folder)
        return;
    const auto relativePath = FolderPathRules::relativePathInside(folder, path);
    if (!relativePath) {
        qCWarning(lcFolderMan) << "Not leaving a share outside of its sync folder:" << localFile;
        return;
    }

    // Leaving deletes the item on the server: only for what the journal records as shared with this user.
    SyncJournalFileRecord record;
    // A failed lookup or an invalid record ends here too: what the journal does not know is not
    // deleted.
    if (!folder->journal()->getFileRecord(*relativePath, &record) || !record.isValid() || !record._isShared
        || record._sharedByMe) {
        qCWarning(lcFolderMan) << "Not leaving" << localFile << ": it is not a share received by this user";
        return;
    }
    if (!record.isE2eEncrypted()) {
        deleteShareOnServer(path);
        return;
    }

    // One metadata job is tracked at a time; an earlier one that still exists gives way to the new
    // one.
    if (_shareRemovalJob)
        _shareRemovalJob->deleteLater();

    const AccountPtr account = folder->accountState()->account();
    auto job = new UpdateE2eeFolderUsersMetadataJob(account, folder->journal(), folder->remotePath(),
        UpdateE2eeFolderUsersMetadataJob::Remove, folder->remotePathWithTrailingSlash() + *relativePath,
        account->davUser(), QSslCertificate(QByteArray()));
    _shareRemovalJob = job;
    job->setParent(this);
    // Captures the path, not the folder: the folder may be gone when the job ends, so
    // deleteShareOnServer looks it up again.
    connect(job, &UpdateE2eeFolderUsersMetadataJob::finished, this,
        [this, job, path](int code, const QString &message) {
            // The item stays on the server when its metadata could not be changed.
            if (code != 200) {
                qCWarning(lcFolderMan) << "Could not remove share from E2EE folder's metadata!" << code << message;
                return;
            }
            deleteShareOnServer(path, job->folderToken());
        });
    job->start(true);
}

void ShareLeaver::deleteShareOnServer(const QString &localFile, const QByteArray &folderToken)
{
    Folder *folder = folderContainingPath(localFile);
    if (!folder) {
        qCWarning(lcFolderMan) << "Could not find a folder for localFile:" << localFile;
        return;
    }
    const auto relativePath = FolderPathRules::relativePathInside(folder, localFile);
    if (!relativePath) {
        qCWarning(lcFolderMan) << "Not leaving a share outside of its sync folder:" << localFile;
        return;
    }

    const AccountPtr account = folder->accountState()->account();
    // With the remote path "/Team/" and the item "docs/a.txt", "Team/docs/a.txt" is appended to
    // the account's DAV path.
    const QString serverPath = account->davPath() + Utility::noLeadingSlashPath(folder->remotePathWithTrailingSlash())
        + *relativePath;
    auto job = new SimpleApiJob(account, serverPath);
    job->setVerb(SimpleApiJob::Delete);
    job->addRawHeader(QByteArrayLiteral("e2e-token"), folderToken);

    // The reply may come after the folder was removed. The guarded pointer covers a deleted
    // folder, the lookup by alias one that still exists but has left the manager.
    const QPointer<Folder> guardedFolder(folder);
    connect(job, &SimpleApiJob::resultReceived, this, [this, guardedFolder](int statusCode) {
        qCDebug(lcFolderMan) << "slotLeaveShare callback statusCode" << statusCode;
        const auto scheduleIfStillLoaded = [this, guardedFolder] {
            if (guardedFolder && _manager.folderMap().value(guardedFolder->alias()) == guardedFolder.data())
                guardedFolder->slotScheduleThisFolder();
        };
        // With no metadata job there is no unlock to wait for.
        if (!_shareRemovalJob) {
            scheduleIfStillLoaded();
            return;
        }
        // Connected before the unlock is requested, so that the signal cannot be missed; the sync
        // is scheduled once the folder is unlocked.
        connect(_shareRemovalJob.data(), &UpdateE2eeFolderUsersMetadataJob::folderUnlocked, this,
            scheduleIfStillLoaded);
        _shareRemovalJob->unlockFolder(UpdateE2eeFolderUsersMetadataJob::Success);
    });
    job->start();
}

} // namespace Kiv
