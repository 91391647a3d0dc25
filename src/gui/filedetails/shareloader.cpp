/*
 * Gathers what is known about sharing one local item and passes it on by signals. load() first
 * clears the former item, then takes the path, the permissions and the item type from the journal,
 * and after that starts a PROPFIND and, where the permissions allow it, a ShareManager that lists
 * the shares. The PROPFIND answer may replace the permissions and so start the manager late.
 * Answers are written into the same fields that reset() clears, which is why reset() also has to
 * cut off the requests still running.
 */
#include "shareloader.h"

#include "accounts/accountstate.h"
#include "sharemodellog.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "network/lscoljob.h"
#include "network/propfindjob.h"
#include "sharing/linkshare.h"
#include "sharing/sharemanager.h"
#include "sharing/usergroupshare.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QNetworkReply>

namespace Kiv {

ShareLoader::ShareLoader(QObject *parent)
    : QObject(parent)
{
}

// Defaulted here and not in the header, because the unique_ptr needs the complete ShareManager
// type to delete it and the header only forward-declares that class.
ShareLoader::~ShareLoader() = default;

void ShareLoader::setFolderMan(FolderMan *folderMan)
{
    _folderMan = folderMan;
}

FolderMan *ShareLoader::folderMan() const
{
    return _folderMan;
}

AccountState *ShareLoader::accountState() const
{
    return _accountState;
}

Folder *ShareLoader::folder() const
{
    return _folder;
}

// Undefined counts as not encrypted, so before the first load the item is treated like a plain
// one.
bool ShareLoader::isEncryptedItem() const
{
    return _itemType == ItemType::EncryptedFile || _itemType == ItemType::EncryptedFolder
        || _itemType == ItemType::EncryptedTopLevelFolder;
}

// Needs both the right kind of item and an account that supports it; an encrypted folder below the
// top level never qualifies.
bool ShareLoader::isSecureFileDropSupportedFolder() const
{
    return _itemType == ItemType::EncryptedTopLevelFolder && _accountState && _accountState->account()
        && _accountState->account()->secureFileDropSupported();
}

// Fields with a change signal are compared with their default first, so a second reset in a row
// emits nothing. That matters because ShareModel resets the loader itself just before load() does
// it again. The share path and the private link are cleared without a signal.
void ShareLoader::reset()
{
    // The running job is not aborted, only disconnected. Otherwise a late answer for the former
    // item would overwrite the permissions and link of the new one.
    if (_propfind)
        disconnect(_propfind, nullptr, this, nullptr);
    _propfind.clear();
    // Destroying the manager ends its connections too, so no share list of the former item can
    // arrive through it.
    _manager.reset();
    _folder.clear();
    _sharePath.clear();
    _privateLinkUrl.clear();
    if (_maxSharingPermissions != 0) {
        _maxSharingPermissions = 0;
        emit sharePermissionsChanged();
    }
    // setFetchOngoing() emits on every call, hence the test here;
    // setHasInitialShareFetchCompleted() below compares for itself.
    if (_fetchOngoing)
        setFetchOngoing(false);
    setHasInitialShareFetchCompleted(false);
    if (_displayShareOwner) {
        _displayShareOwner = false;
        emit displayShareOwnerChanged();
    }
    if (!_shareOwnerDisplayName.isEmpty()) {
        _shareOwnerDisplayName.clear();
        emit shareOwnerDisplayNameChanged();
    }
    if (!_shareOwnerAvatar.isEmpty()) {
        _shareOwnerAvatar.clear();
        emit shareOwnerAvatarChanged();
    }
    if (_sharedWithMeExpires) {
        _sharedWithMeExpires = false;
        emit sharedWithMeExpiresChanged();
    }
    if (!_sharedWithMeRemainingTimeString.isEmpty()) {
        _sharedWithMeRemainingTimeString.clear();
        emit sharedWithMeRemainingTimeStringChanged();
    }
}

bool ShareLoader::load(AccountState *accountState, const QString &localPath)
{
    // Comes before the checks, so a load that fails leaves no permissions, link or shares of the
    // former item behind.
    reset();
    // Stored even if the load is about to fail; accountState() then still names the account that
    // was tried.
    _accountState = accountState;

    if (localPath.isEmpty() || !accountState || !accountState->account()) {
        qCWarning(lcShareModel) << "Not updating share model data. Local path is:" << localPath
                                << "Is account state null:" << !accountState;
        return false;
    }
    const Capabilities &capabilities = accountState->account()->capabilities();
    if (!capabilities.isValid() || !capabilities.shareAPI()) {
        qCWarning(lcShareModel) << "Server does not support sharing";
        return false;
    }
    Folder *folder = _folderMan ? _folderMan->folderContainingPath(localPath) : nullptr;
    if (!folder) {
        qCWarning(lcShareModel) << "Could not update share model data for" << localPath
                                << "no responsible folder found";
        return false;
    }
    qCDebug(lcShareModel) << "Updating share model data now.";

    _folder = folder;
    // The 1 skips the slash after the folder's path. With the folder at /home/u/Sync (12
    // characters), /home/u/Sync/docs/a.txt gives mid(13), which is docs/a.txt; under the remote
    // path /Team/ the share path becomes /Team/docs/a.txt. For the sync folder itself the relative
    // path is empty and the share path is just the remote path.
    const QString relativePath = localPath.mid(folder->cleanLocalPath().size() + 1);
    _sharePath = folder->remotePathWithTrailingSlash() + relativePath;
    // Has to run before both requests: it may shorten _sharePath, which they send, and it sets the
    // permissions that initShareManager() tests.
    readJournal(relativePath);
    requestItemProperties();
    initShareManager();
    return true;
}

// Gives the first, local answer to what may be done with the item, before the server has said
// anything. A missing record is no error; the item then starts with the account's default
// permissions.
void ShareLoader::readJournal(const QString &relativePath)
{
    SyncJournalFileRecord record;
    bool resharingAllowed = true;
    // Resharing is ruled out only when a valid record has known permissions that lack it. No
    // record or null permissions leave it allowed until the PROPFIND answers.
    if (_folder->journal()->getFileRecord(relativePath, &record) && record.isValid() && !record._remotePerm.isNull()
        && !record._remotePerm.hasPermission(RemotePermissions::CanReshare)) {
        qCInfo(lcShareModel) << "File record says resharing not allowed";
        resharingAllowed = false;
    }

    const int itemType = int(record._type);
    // In suffix mode a virtual file carries an extra ending on disk that the server's file does
    // not have. With the suffix .ext, photo.jpg.ext is asked for as photo.jpg.
    if ((itemType == ItemTypeVirtualFile || itemType == ItemTypeVirtualFileDownload) && _folder->vfs()
        && _folder->vfs()->mode() == Vfs::WithSuffix) {
        const QString suffix = _folder->vfs()->fileSuffix();
        if (!suffix.isEmpty() && _sharePath.endsWith(suffix))
            _sharePath.chop(suffix.size());
    }

    _maxSharingPermissions = resharingAllowed ? _accountState->account()->capabilities().shareDefaultPermissions() : 0;
    emit sharePermissionsChanged();

    const int encryption = int(record._e2eEncryptionStatus);
    if (itemType == ItemTypeDirectory || itemType == ItemTypeVirtualDirectory) {
        // For an encrypted directory an empty mangled name marks the top level; a nested one has a
        // mangled name.
        if (encryption != 0)
            _itemType = record.e2eMangledName().isEmpty() ? ItemType::EncryptedTopLevelFolder
                                                          : ItemType::EncryptedFolder;
        else
            _itemType = ItemType::Folder;
    } else {
        _itemType = encryption != 0 ? ItemType::EncryptedFile : ItemType::File;
    }

    // Sharing stays enabled for unencrypted items and for a top-level encrypted folder with a
    // status of at least 4. Status 0 gives false, a top-level folder with 3 gives true, and a
    // nested folder or a file with 4 gives true.
    const bool disabled = encryption != 0 && !(_itemType == ItemType::EncryptedTopLevelFolder && encryption >= 4);
    if (disabled != _isShareDisabledEncryptedFolder) {
        _isShareDisabledEncryptedFolder = disabled;
        emit isShareDisabledEncryptedFolderChanged();
    }
}

void ShareLoader::requestItemProperties()
{
    auto *job = new PropfindJob(_accountState->account(), _sharePath);
    job->setProperties(
        {Dav::serverProperty("share-permissions"), Dav::serverProperty("fileid"), Dav::serverProperty("privatelink"),
            Dav::serverProperty("owner-id"), Dav::serverProperty("owner-display-name")});
    job->setTimeout(propfindTimeout);
    connect(job, &PropfindJob::result, this, &ShareLoader::itemPropertiesFetched);
    const QString path = _sharePath;
    // A failed request must end the fetch as well, or fetchOngoing would stay true. The reply may
    // be null; the error is then reported as code 0 with an empty text.
    connect(job, &PropfindJob::finishedWithError, this, [this, path](QNetworkReply *reply) {
        qCWarning(lcShareModel) << "Propfind for" << path << "failed";
        setFetchOngoing(false);
        emit serverError(reply ? int(reply->error()) : 0, reply ? reply->errorString() : QString());
    });
    // Remembered before the start, so that reset() can disconnect the job at any later moment.
    _propfind = job;
    setFetchOngoing(true);
    job->start();
}

void ShareLoader::itemPropertiesFetched(const QVariantMap &result)
{
    setFetchOngoing(false);

    const QString permissionsText = result.value(QStringLiteral("share-permissions")).toString();
    // Without this property the value from the journal stands. Text that is no number turns into
    // 0, which means no sharing.
    if (!permissionsText.isEmpty()) {
        const int oldPermissions = _maxSharingPermissions;
        _maxSharingPermissions = permissionsText.toInt();
        emit sharePermissionsChanged();
        qCInfo(lcShareModel) << "Received sharing permissions for" << _sharePath << _maxSharingPermissions;
        // Only the step from not allowed to allowed matters. If the journal had already granted
        // the share permission, load() has started the manager; if it set 0 and the server now
        // grants it, this is the point where the shares get requested.
        if (!(oldPermissions & SharePermissionShare) && (_maxSharingPermissions & SharePermissionShare)) {
            qCInfo(lcShareModel) << "Received updated sharing data that says we have permission to share now."
                                 << "Trying to init share manager again.";
            initShareManager();
        }
    }

    const QString privateLink = result.value(QStringLiteral("privatelink")).toString();
    const QByteArray fileId = result.value(QStringLiteral("fileid")).toByteArray();
    // A link sent by the server wins, and the file id serves only as a fallback. With neither, the
    // link stays empty and ShareModel adds no internal link row.
    if (privateLink.isEmpty() && !fileId.isEmpty()) {
        qCInfo(lcShareModel) << "Received numeric file id for" << _sharePath << fileId;
        _privateLinkUrl = _accountState->account()->deprecatedPrivateLinkUrl(fileId).toString(QUrl::FullyEncoded);
    } else if (!privateLink.isEmpty()) {
        qCInfo(lcShareModel) << "Received private link url for" << _sharePath << privateLink;
        _privateLinkUrl = privateLink;
    }
    // Emitted last, since ShareModel reads privateLinkUrl() in its handler.
    emit itemPropertiesReceived();
}

// May be called from load() and again from itemPropertiesFetched(). An existing manager makes the
// second call a no-op, so the shares are not requested twice for one load.
void ShareLoader::initShareManager()
{
    if (!_accountState || !_accountState->account())
        return;
    if (!(_maxSharingPermissions & SharePermissionShare)) {
        qCWarning(lcSharing) << "The file cannot be shared because it does not have sharing permission.";
        return;
    }
    if (_manager)
        return;

    _manager = std::make_unique<ShareManager>(_accountState->account(), _folderMan);
    ShareManager *manager = _manager.get();
    connect(manager, &ShareManager::sharesFetched, this, &ShareLoader::ownSharesFetched);
    connect(manager, &ShareManager::sharedWithMeFetched, this, &ShareLoader::sharedWithMeFetched);
    // A created share is not added directly; the list is requested again and the share arrives
    // through ownSharesFetched(). Link shares, below, are passed on as they are.
    connect(manager, &ShareManager::shareCreated, this, [this] {
        if (_manager)
            _manager->requestSharesForPath(_sharePath);
    });
    connect(manager, &ShareManager::linkShareCreated, this,
        [this](const LinkSharePtr &share) { emit linkShareCreated(share); });
    connect(manager, &ShareManager::linkShareRequiresPassword, this, &ShareLoader::linkShareRequiresPassword);
    connect(manager, &ShareManager::serverError, this, [this](int code, const QString &message) {
        // An error also counts as the end of the first fetch, so a view waiting for it does not
        // wait forever.
        setHasInitialShareFetchCompleted(true);
        qCWarning(lcShareModel) << "Error from server from ShareManager class and initShareManager" << code << message;
        emit serverError(code, message);
    });

    // Requested only after the connections above are made, so no answer can be missed.
    manager->requestSharesForPath(_sharePath);
    manager->requestSharedWithMe(_sharePath);
}

void ShareLoader::ownSharesFetched(const QList<SharePtr> &shares)
{
    setHasInitialShareFetchCompleted(true);
    qCInfo(lcSharing) << "Fetched" << shares.count() << "shares";
    QList<SharePtr> own;
    for (const auto &share : shares) {
        // Compares the owner of the file, not the creator of the share: a share that someone else
        // made of this user's file is kept, one of another user's file is dropped. The list is
        // emitted even when empty.
        if (share && share->account() && share->getUidFileOwner() == share->account()->davUser())
            own.append(share);
    }
    emit sharesFetched(own);
}

// Fills the fields about who shared the item with this user. Shares this user made are skipped; if
// several others remain, the last one in the list determines the owner shown.
void ShareLoader::sharedWithMeFetched(const QList<SharePtr> &shares)
{
    qCInfo(lcSharing) << "Fetched" << shares.count() << "shares that have been shared_with_me";
    if (!_accountState || !_accountState->account())
        return;
    const AccountPtr account = _accountState->account();
    for (const auto &share : shares) {
        if (!share || share->getUidOwner() == account->davUser())
            continue;

        _displayShareOwner = true;
        emit displayShareOwnerChanged();
        _shareOwnerDisplayName = share->getOwnerDisplayName();
        emit shareOwnerDisplayNameChanged();
        _shareOwnerAvatar = QStringLiteral("image://avatars/user-id=%1/local-account:%2")
                                .arg(share->getUidOwner(), account->displayName());
        emit shareOwnerAvatarChanged();

        const auto userShare = share.objectCast<UserGroupShare>();
        // Only a share addressed to this very user sets the expiry. One that comes through a group
        // sets the owner fields above and leaves the expiry as it was.
        if (userShare && share->getShareType() == Share::TypeUser && share->getShareWith()
            && share->getShareWith()->shareWith() == account->davUser()) {
            const QDate expireDate = userShare->getExpireDate();
            // An expiry five days ahead gives "5 days", one day ahead "1 day", and today or a past
            // day "Today". Without a date days is 0 and the text is "Today" too, so it means
            // something only while sharedWithMeExpires is true.
            const qint64 days = expireDate.isValid() ? QDate::currentDate().daysTo(expireDate) : 0;
            _sharedWithMeExpires = expireDate.isValid();
            emit sharedWithMeExpiresChanged();
            if (days >= 2)
                _sharedWithMeRemainingTimeString = tr("%1 days").arg(days);
            else if (days == 1)
                _sharedWithMeRemainingTimeString = tr("1 day");
            else
                _sharedWithMeRemainingTimeString = tr("Today");
            emit sharedWithMeRemainingTimeStringChanged();
        }
    }
}

// Emits even when the value stays the same; callers that care must compare first.
void ShareLoader::setFetchOngoing(bool ongoing)
{
    _fetchOngoing = ongoing;
    emit fetchOngoingChanged();
}

void ShareLoader::setHasInitialShareFetchCompleted(bool completed)
{
    if (_hasInitialShareFetchCompleted == completed)
        return;
    _hasInitialShareFetchCompleted = completed;
    emit hasInitialShareFetchCompletedChanged();
}

} // namespace Kiv
