// The folder manager's operations that end folders in bulk or make room for a new one: removal of an
// account's folders, the remote wipe, leaving a share and starting from scratch.
#include "folders/folderman.h"

#include "account/account.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "filesystem.h"
#include "network/simpleapijob.h"
#include "syncjournalfilerecord.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSslCertificate>

#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcFolderMan)

namespace Kiv {

namespace {

// Where the file system ignores letter case, "/home/A/x" has to count as lying under "/home/a", so
// prefix tests in this file take their case rule from here.
Qt::CaseSensitivity pathCaseSensitivity()
{
    return Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
}

// Builds a separate list instead of handing out the map, so callers can remove folders while they
// loop without disturbing an iteration over the map. An account without folders gives an empty
// list.
QList<Folder *> foldersOfAccount(const Folder::Map &folderMap, const AccountState *accountState)
{
    QList<Folder *> folders;
    for (Folder *folder : folderMap) {
        if (folder->accountState().data() == accountState)
            folders.append(folder);
    }
    return folders;
}

// The path of an item relative to its folder's root, worked out on the cleaned path so that ".."
// cannot lead out of the folder; nothing when the item is not strictly inside the folder.
std::optional<QString> relativePathInside(const Folder *folder, const QString &localFile)
{
    const QString cleaned = QDir::cleanPath(localFile);
    // An item may be spelled with either form of the root, so the canonical one is tried first and
    // the cleaned one second.
    for (const QString &root : {folder->canonicalLocalPath(), folder->cleanLocalPath()}) {
        // The slash makes the match end at a name boundary: root "/home/a/Sync" gives the prefix
        // "/home/a/Sync/", so "/home/a/Sync/docs/x" yields "docs/x" while "/home/a/Sync2/x" does
        // not match.
        const QString prefix = QDir::cleanPath(root) + QLatin1Char('/');
        if (cleaned.startsWith(prefix, pathCaseSensitivity()) && cleaned.size() > prefix.size())
            return cleaned.mid(prefix.size());
    }
    return std::nullopt;
}

} // namespace

// ---- Removal of an account's folders ------------------------------------------------------------------

void FolderMan::slotAccountRemoved(AccountState *accountState)
{
    const auto folders = foldersOfAccount(_folderMap, accountState);
    for (Folder *folder : folders)
        removeFolder(folder);
}

void FolderMan::slotRemoveFoldersForAccount(AccountState *accountState)
{
    const auto folders = foldersOfAccount(_folderMap, accountState);
    for (Folder *folder : folders)
        removeFolder(folder);
    // Unlike slotAccountRemoved, this announces the list itself, once after the last folder and
    // even when the account had none.
    emit folderListChanged(_folderMap);
}

// Handles the folders one after another, and a failure lowers the result without ending the loop.
// With three folders of which the second cannot be deleted from disk, the third is still wiped,
// the second still loses its settings, and the result is false.
bool FolderMan::wipeLocalData(AccountState *accountState)
{
    const auto folders = foldersOfAccount(_folderMap, accountState);
    // Every folder must be gone for the wipe to count; an account without folders has nothing left.
    bool success = true;
    for (Folder *folder : folders) {
        qCInfo(lcFolderMan) << "Removing " << folder->alias();

        // Must be read before the sync is terminated, because the choice at the end between
        // deleting now and deleting later depends on the state found here.
        const bool currentlyRunning = folder->isSyncingOrHydrating();
        if (currentlyRunning)
            folder->slotTerminateSync();

        _scheduler->unqueueFolder(folder);

        folder->wipeForRemoval();

        const QString localPath = folder->canonicalLocalPath();
        // A missing directory is only logged and leaves success untouched, as there is no local
        // data left to delete; only a failed removal makes the wipe count as failed.
        if (QFileInfo(localPath).isDir()) {
            if (FileSystem::removeRecursively(localPath)) {
                qCInfo(lcFolderMan) << "wipe: Removed  file " << localPath;
            } else {
                qCWarning(lcFolderMan) << "Failed to remove existing folder " << localPath;
                success = false;
            }
        } else {
            qCWarning(lcFolderMan) << "folder does not exist, can not remove.";
        }

        folder->setSyncPaused(true);
        folder->eraseFromSettings();
        detachFolder(folder);

        // A folder that was syncing has to outlive this call: it is deleted once it emits
        // syncFinished, and deleteLater waits for the event loop so the object is not destroyed
        // inside its own signal. An idle folder is deleted at once, so it must not be used after
        // this point.
        if (currentlyRunning)
            connect(folder, &Folder::syncFinished, folder, &QObject::deleteLater);
        else
            delete folder;

        _navigationPaneHelper.scheduleRegistryUpdate();
    }

    emit folderListChanged(_folderMap);
    emit wipeDone(accountState, success);
    return success;
}

// ---- Leaving a share ----------------------------------------------------------------------------------

void FolderMan::leaveShare(const QString &localFile)
{
    QString path = localFile;
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);

    Folder *folder = folderContainingPath(path);
    if (!folder)
        return;
    const auto relativePath = relativePathInside(folder, path);
    if (!relativePath) {
        qCWarning(lcFolderMan) << "Not leaving a share outside of its sync folder:" << localFile;
        return;
    }

    // Leaving deletes the item on the server: only for what the journal records as shared with this user.
    SyncJournalFileRecord record;
    // Refuses when the lookup fails, when no valid record exists, when the item is not shared, or
    // when this user is the one sharing it. In that last case the delete request would hit the
    // user's own item.
    if (!folder->journal()->getFileRecord(*relativePath, &record) || !record.isValid() || !record._isShared
        || record._sharedByMe) {
        qCWarning(lcFolderMan) << "Not leaving" << localFile << ": it is not a share received by this user";
        return;
    }
    // An unencrypted item goes straight to the delete request, with the default empty token. An
    // encrypted one first has this user removed from the folder's metadata, and the delete request
    // follows from that job's finished signal.
    if (!record.isE2eEncrypted()) {
        slotLeaveShare(path);
        return;
    }

    // Only one metadata job is remembered, so an earlier one is scheduled for deletion before the
    // member is overwritten.
    if (_shareRemovalJob)
        _shareRemovalJob->deleteLater();

    const AccountPtr account = folder->accountState()->account();
    auto job = new UpdateE2eeFolderUsersMetadataJob(account, folder->journal(), folder->remotePath(),
        UpdateE2eeFolderUsersMetadataJob::Remove, folder->remotePathWithTrailingSlash() + *relativePath,
        account->davUser(), QSslCertificate(QByteArray()));
    // Stored before the start because the reply handler in slotLeaveShare looks at this member to
    // tell whether a folder has to be unlocked.
    _shareRemovalJob = job;
    job->setParent(this);
    connect(job, &UpdateE2eeFolderUsersMetadataJob::finished, this,
        [this, job, path](int code, const QString &message) {
            // On failure the chain ends here, so no delete request is sent and the share stays in
            // place.
            if (code != 200) {
                qCWarning(lcFolderMan) << "Could not remove share from E2EE folder's metadata!" << code << message;
                return;
            }
            slotLeaveShare(path, job->folderToken());
        });
    job->start(true);
}

void FolderMan::slotLeaveShare(const QString &localFile, const QByteArray &folderToken)
{
    // Looked up again rather than passed in: for an encrypted item a network job has run since
    // leaveShare, and the folder may have been removed meanwhile.
    Folder *folder = folderContainingPath(localFile);
    if (!folder) {
        qCWarning(lcFolderMan) << "Could not find a folder for localFile:" << localFile;
        return;
    }
    const auto relativePath = relativePathInside(folder, localFile);
    if (!relativePath) {
        qCWarning(lcFolderMan) << "Not leaving a share outside of its sync folder:" << localFile;
        return;
    }

    const AccountPtr account = folder->accountState()->account();
    // Joins the account's DAV path, the folder's remote path and the item's relative path. With
    // "/dav/me/", "/Team/" and "docs/a" the result is "/dav/me/Team/docs/a"; dropping the leading
    // slash avoids a double one in the middle.
    const QString serverPath = account->davPath() + Utility::noLeadingSlashPath(folder->remotePathWithTrailingSlash())
        + *relativePath;
    auto job = new SimpleApiJob(account, serverPath);
    job->setVerb(SimpleApiJob::Delete);
    job->addRawHeader(QByteArrayLiteral("e2e-token"), folderToken);

    // The reply arrives later, when the folder may already be destroyed; the guarded pointer is
    // null in that case.
    const QPointer<Folder> guardedFolder(folder);
    connect(job, &SimpleApiJob::resultReceived, this, [this, guardedFolder](int statusCode) {
        qCDebug(lcFolderMan) << "slotLeaveShare callback statusCode" << statusCode;
        const auto scheduleIfStillLoaded = [this, guardedFolder] {
            // Being alive is not enough, since a folder that was syncing can outlive its removal
            // for a while. Only one still registered under its alias is scheduled.
            if (guardedFolder && _folderMap.value(guardedFolder->alias()) == guardedFolder.data())
                scheduleFolder(guardedFolder);
        };
        if (!_shareRemovalJob) {
            scheduleIfStillLoaded();
            return;
        }
        // For an encrypted item the sync waits until the folder is unlocked. The connection is
        // made before unlockFolder is called, so a signal emitted during that call is not missed.
        connect(_shareRemovalJob.data(), &UpdateE2eeFolderUsersMetadataJob::folderUnlocked, this,
            scheduleIfStillLoaded);
        _shareRemovalJob->unlockFolder(UpdateE2eeFolderUsersMetadataJob::Success);
    });
    job->start();
}

// ---- Start from scratch -------------------------------------------------------------------------------

bool FolderMan::startFromScratch(const QString &localFolder)
{
    if (localFolder.isEmpty())
        return false;

    // Split after dropping trailing slashes, so "A" and "A/" both name the folder A and never its parent.
    QString path = QDir::fromNativeSeparators(localFolder);
    // The length check keeps the root "/" from being cut down to an empty string.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QFileInfo pathInfo(path);
    const QString parentDir = pathInfo.path();
    const QString folderName = pathInfo.fileName();

    if (pathInfo.exists()) {
        // Hidden and system entries count as content, so a directory holding just one dotfile is
        // moved aside, not treated as empty. An existing plain file is moved aside as well.
        if (pathInfo.isDir()
            && QDir(path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
            qCDebug(lcFolderMan) << "startFromScratch: Directory is empty!";
            return true;
        }

        if (Folder *folder = folderContainingPath(path)) {
            if (localFolder.startsWith(folder->canonicalLocalPath()))
                emit unregisterPathRequested(folder->alias());
            // The journal is closed before the rename below, because on Windows an open file
            // inside a directory can keep that directory from being renamed.
            folder->journal()->close();
            folder->slotTerminateSync();
        }

        const QString backupPath = backupPathFor(parentDir + QLatin1Char('/') + folderName);
        QString error;
        if (!FileSystem::rename(path, backupPath, &error)) {
            qCWarning(lcFolderMan) << "startFromScratch: Could not rename" << path << "to" << backupPath
                                   << "error:" << error;
            return false;
        }
    }

    // Reached both after the move and when nothing existed at the path. mkdir creates a single
    // level, so a missing parent directory makes the call return false.
    if (!QDir(parentDir).mkdir(folderName)) {
        qCWarning(lcFolderMan) << "startFromScratch: Could not mkdir" << path;
        return false;
    }
    return true;
}

QString FolderMan::backupPathFor(const QString &path)
{
    QString base = path;
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    // Both an empty path and "/" end up here and give an empty result.
    if (base.isEmpty())
        return {};

    // The suffix is translated, so its wording depends on the interface language. For "/x/A/" the
    // first candidate is "/x/A (backup)"; if that exists, counting starts at 2 with "/x/A (backup
    // 2)".
    QString candidate = base + tr(" (backup)");
    for (int attempt = 2; QFileInfo::exists(candidate); ++attempt)
        candidate = base + tr(" (backup %1)").arg(attempt);
    return candidate;
}

} // namespace Kiv
