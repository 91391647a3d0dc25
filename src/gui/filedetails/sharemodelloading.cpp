// The share model's loading: the account and the local path it shows, what the journal and a PROPFIND
// of the item tell about it, the share manager, and the shares fetched from the server.
#include "sharemodel.h"

#include "accounts/accountstate.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "network/lscoljob.h"
#include "network/propfindjob.h"
#include "sharing/linkshare.h"
#include "sharing/sharemanager.h"
#include "sharing/usergroupshare.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QLoggingCategory>
#include <QNetworkReply>

// Rebuilds the model's contents whenever the account or the local path changes. Both setters end
// in updateData, which clears the previous item's state, maps the local path to a sync folder and
// a server path, takes provisional permissions and the item type from the journal, then starts a
// PROPFIND and tries to set up the share manager. Replies arrive later through signals: the
// PROPFIND brings the server's permissions and the private link, the manager brings the shares.
// Sharing permission gates the manager, so it is created either straight from updateData or later
// from the PROPFIND reply.
Q_DECLARE_LOGGING_CATEGORY(lcShareModel)

namespace Kiv {

// Accepts null: updateData then clears the model and stops. A later stateChanged of the account
// only re-announces the properties connected below; it does not reload the shares.
void ShareModel::setAccountState(AccountState *accountState)
{
    if (_accountState == accountState)
        return;
    _accountState = accountState;
    if (accountState) {
        connect(accountState, &AccountState::stateChanged, this, &ShareModel::accountConnectedChanged);
        connect(accountState, &AccountState::stateChanged, this, &ShareModel::sharingEnabledChanged);
        connect(accountState, &AccountState::stateChanged, this, &ShareModel::publicLinkSharesEnabledChanged);
        connect(accountState, &AccountState::stateChanged, this, &ShareModel::userGroupSharingEnabledChanged);
    }
    emit accountStateChanged();
    emit accountConnectedChanged();
    emit sharingEnabledChanged();
    emit publicLinkSharesEnabledChanged();
    emit userGroupSharingEnabledChanged();
    emit serverAllowsResharingChanged();
    updateData();
}

// An empty path is valid input and leaves the model empty, because updateData stops right after
// its reset. Setting the same path again returns early, so it cannot serve as a refresh.
void ShareModel::setLocalPath(const QString &localPath)
{
    if (_localPath == localPath)
        return;
    _localPath = localPath;
    emit localPathChanged();
    updateData();
}

// Rows and their lookup tables are cleared between beginResetModel and endResetModel, so attached
// views drop their old indexes instead of reading rows that are gone.
void ShareModel::resetData()
{
    beginResetModel();
    _synchronizationFolder.clear();
    _sharePath.clear();
    _maxSharingPermissions = 0;
    _privateLinkUrl.clear();
    // Dropping the manager is what lets initShareManager build a new one for the next item, since
    // that method returns early while one exists.
    _manager.reset();
    _shares.clear();
    _shareIdIndex.clear();
    _duplicateNameGroups.clear();
    _fetchOngoing = false;
    _hasInitialShareFetchCompleted = false;
    _sharees.clear();
    _displayShareOwner = false;
    _shareOwnerDisplayName.clear();
    _shareOwnerAvatar.clear();
    _sharedWithMeExpires = false;
    _sharedWithMeRemainingTimeString.clear();
    emit sharePermissionsChanged();
    emit fetchOngoingChanged();
    emit hasInitialShareFetchCompletedChanged();
    emit shareesChanged();
    emit displayShareOwnerChanged();
    emit shareOwnerDisplayNameChanged();
    emit shareOwnerAvatarChanged();
    emit sharedWithMeExpiresChanged();
    emit sharedWithMeRemainingTimeStringChanged();
    endResetModel();
}

// Builds a share locally, without asking the server. It reads _accountState unchecked and copies
// in the current _sharePath, so call it only once the account is known and the path is final, as
// updateData does.
SharePtr ShareModel::makeSpecialShare(const QString &id, Share::ShareType type) const
{
    const AccountPtr account = _accountState->account();
    auto share = SharePtr(new Share(account, id, account->id(), account->id(), account->davDisplayName(), _sharePath,
        type, false, Share::Permissions(SharePermissionAll)));
    share->setFolderMan(_folderMan);
    return share;
}

// The order matters: the account and folder checks come first, then the share path is settled,
// then the permissions, and only then are the special shares, the PROPFIND and the manager created
// from them. Each early return leaves the model in its reset state.
void ShareModel::updateData()
{
    resetData();

    if (_localPath.isEmpty() || !_accountState || !_accountState->account()) {
        qCWarning(lcShareModel) << "Not updating share model data. Local path is:" << _localPath
                                << "Is account state null:" << !_accountState;
        return;
    }
    if (!validCapabilities() || !_accountState->account()->capabilities().shareAPI()) {
        qCWarning(lcShareModel) << "Server does not support sharing";
        return;
    }
    Folder *folder = _folderMan ? _folderMan->folderContainingPath(_localPath) : nullptr;
    _synchronizationFolder = folder;
    if (!folder) {
        qCWarning(lcShareModel) << "Could not update share model data for" << _localPath
                                << "no responsible folder found";
        resetData();
        return;
    }
    qCDebug(lcShareModel) << "Updating share model data now.";

    // The extra 1 skips the separator after the folder path. With the folder at /home/u/Files (13
    // characters), /home/u/Files/a/b.txt gives mid(14), which is a/b.txt. For the folder itself
    // the result is empty, and the share path is just the remote path with its trailing slash.
    const QString relativePath = _localPath.mid(folder->cleanLocalPath().size() + 1);
    _sharePath = folder->remotePathWithTrailingSlash() + relativePath;

    SyncJournalFileRecord record;
    bool resharingAllowed = true;
    // Resharing is refused only when a valid record carries known permissions that lack
    // CanReshare. A missing record or null permissions mean nothing is known, so resharing stays
    // allowed until the server answers.
    if (folder->journal()->getFileRecord(relativePath, &record) && record.isValid() && !record._remotePerm.isNull()
        && !record._remotePerm.hasPermission(RemotePermissions::CanReshare)) {
        qCInfo(lcShareModel) << "File record says resharing not allowed";
        resharingAllowed = false;
    }

    const int itemType = int(record._type);
    // Placeholder files in suffix mode carry an extra ending on disk that the server's name lacks,
    // so it is cut from the share path. The journal lookup above still uses the name as it is on
    // disk. With a suffix of .virt, a/b.txt.virt would be shared as a/b.txt.
    if ((itemType == ItemTypeVirtualFile || itemType == ItemTypeVirtualFileDownload) && folder->vfs()
        && folder->vfs()->mode() == Vfs::WithSuffix) {
        const QString suffix = folder->vfs()->fileSuffix();
        if (!suffix.isEmpty() && _sharePath.endsWith(suffix))
            _sharePath.chop(suffix.size());
    }

    // A provisional value until the PROPFIND answers. When it is 0, the initShareManager call at
    // the end of this method does nothing, and slotPropfindReceived may try again.
    _maxSharingPermissions = resharingAllowed ? _accountState->account()->capabilities().shareDefaultPermissions() : 0;
    emit sharePermissionsChanged();

    const int encryption = int(record._e2eEncryptionStatus);
    // Among encrypted folders, an empty mangled name marks the top-level one; a folder below it
    // has a mangled name. Files make no such distinction.
    if (itemType == ItemTypeDirectory || itemType == ItemTypeVirtualDirectory) {
        if (encryption != 0)
            _sharedItemType = record.e2eMangledName().isEmpty() ? SharedItemType::SharedItemTypeEncryptedTopLevelFolder
                                                                : SharedItemType::SharedItemTypeEncryptedFolder;
        else
            _sharedItemType = SharedItemType::SharedItemTypeFolder;
    } else {
        _sharedItemType = encryption != 0 ? SharedItemType::SharedItemTypeEncryptedFile
                                          : SharedItemType::SharedItemTypeFile;
    }

    // Sharing is disabled for encrypted items except a top-level encrypted folder whose status is
    // at least 4. Such a folder with status 4 gives false, the same folder with status 3 gives
    // true, and a nested folder gives true with either status.
    const bool disabled = encryption != 0
        && !(_sharedItemType == SharedItemType::SharedItemTypeEncryptedTopLevelFolder && encryption >= 4);
    // resetData leaves this flag alone, so the comparison is with the previously shown item and
    // the signal fires only on a real change.
    if (disabled != _isShareDisabledEncryptedFolder) {
        _isShareDisabledEncryptedFolder = disabled;
        emit isShareDisabledEncryptedFolderChanged();
    }

    // These are rebuilt on each update because they carry the account and the share path of the
    // current item. The internal link gets its row later, once a private link is known.
    _placeholderLinkShare = makeSpecialShare(placeholderLinkShareId, Share::TypePlaceholderLink);
    _internalLinkShare = makeSpecialShare(internalLinkShareId, Share::TypeInternalLink);
    _secureFileDropPlaceholderLinkShare = makeSpecialShare(secureFileDropPlaceholderLinkShareId,
        Share::TypeSecureFileDropPlaceholderLink);

    auto *job = new PropfindJob(_accountState->account(), _sharePath);
    job->setProperties(
        {Dav::serverProperty("share-permissions"), Dav::serverProperty("fileid"), Dav::serverProperty("privatelink"),
            Dav::serverProperty("owner-id"), Dav::serverProperty("owner-display-name")});
    job->setTimeout(propfindTimeout);
    connect(job, &PropfindJob::result, this, &ShareModel::slotPropfindReceived);
    // The error handler runs later, when _sharePath may already belong to another item, so it logs
    // its own copy of the path.
    const QString path = _sharePath;
    connect(job, &PropfindJob::finishedWithError, this, [this, path](QNetworkReply *reply) {
        qCWarning(lcShareModel) << "Propfind for" << path << "failed";
        setFetchOngoing(false);
        emit serverError(reply ? int(reply->error()) : 0, reply ? reply->errorString() : QString());
    });
    setFetchOngoing(true);
    job->start();

    initShareManager();
}

// Emits on each call, even when the value stays the same, unlike setHasInitialShareFetchCompleted
// below.
void ShareModel::setFetchOngoing(bool ongoing)
{
    _fetchOngoing = ongoing;
    emit fetchOngoingChanged();
}

void ShareModel::setHasInitialShareFetchCompleted(bool completed)
{
    if (_hasInitialShareFetchCompleted == completed)
        return;
    _hasInitialShareFetchCompleted = completed;
    emit hasInitialShareFetchCompletedChanged();
}

// Replaces the provisional permissions with the server's, if it sent them, and picks the private
// link. An absent or empty share-permissions property keeps the value that updateData chose; text
// that is not a number becomes 0.
void ShareModel::slotPropfindReceived(const QVariantMap &result)
{
    setFetchOngoing(false);

    const QString permissionsText = result.value(QStringLiteral("share-permissions")).toString();
    if (!permissionsText.isEmpty()) {
        const int oldPermissions = _maxSharingPermissions;
        _maxSharingPermissions = permissionsText.toInt();
        emit sharePermissionsChanged();
        qCInfo(lcShareModel) << "Received sharing permissions for" << _sharePath << _maxSharingPermissions;
        // Only a change from no sharing permission to having it needs a retry. If the journal had
        // refused resharing, the old value was 0 and no manager was made; if the old value already
        // had the bit, updateData's own call has dealt with it.
        if (!(oldPermissions & SharePermissionShare) && (_maxSharingPermissions & SharePermissionShare)) {
            qCInfo(lcShareModel) << "Received updated sharing data that says we have permission to share now."
                                 << "Trying to init share manager again.";
            initShareManager();
        }
    }

    const QString privateLink = result.value(QStringLiteral("privatelink")).toString();
    const QByteArray fileId = result.value(QStringLiteral("fileid")).toByteArray();
    // A link sent by the server wins, and one built from the file id is the fallback. With
    // neither, _privateLinkUrl stays empty and setupInternalLinkShare adds no row.
    if (privateLink.isEmpty() && !fileId.isEmpty()) {
        qCInfo(lcShareModel) << "Received numeric file id for" << _sharePath << fileId;
        _privateLinkUrl = _accountState->account()->deprecatedPrivateLinkUrl(fileId).toString(QUrl::FullyEncoded);
    } else if (!privateLink.isEmpty()) {
        qCInfo(lcShareModel) << "Received private link url for" << _sharePath << privateLink;
        _privateLinkUrl = privateLink;
    }
    setupInternalLinkShare();
}

// Needs both the PROPFIND's link and the internal share made in updateData, which is why it runs
// from the reply. Encrypted items get no internal link row.
void ShareModel::setupInternalLinkShare()
{
    if (!_accountState || !_accountState->account() || _localPath.isEmpty() || _privateLinkUrl.isEmpty()
        || isEncryptedItem() || !_internalLinkShare) {
        return;
    }
    // The new row's number is the size before the append: with three shares present, row 3 is
    // announced and then filled. The append must stay between the begin and end calls.
    const int row = _shares.size();
    beginInsertRows({}, row, row);
    _shares.append(_internalLinkShare);
    endInsertRows();
    emit internalLinkReady();
}

// May be called repeatedly for one item: without the sharing bit it does nothing, and once a
// manager exists it returns, so signals are not connected twice and the shares are not requested
// twice.
void ShareModel::initShareManager()
{
    if (!_accountState || !_accountState->account())
        return;
    if (!(_maxSharingPermissions & SharePermissionShare)) {
        qCWarning(lcSharing) << "The file cannot be shared because it does not have sharing permission.";
        return;
    }
    if (_manager)
        return;

    _manager = QSharedPointer<ShareManager>(new ShareManager(_accountState->account(), _folderMan, this));
    connect(_manager.data(), &ShareManager::sharesFetched, this, &ShareModel::slotSharesFetched);
    connect(_manager.data(), &ShareManager::sharedWithMeFetched, this, &ShareModel::slotSharedWithMeFetched);
    connect(_manager.data(), &ShareManager::shareCreated, this, [this] {
        // resetData can drop the manager, so the pointer is checked again when the signal arrives.
        if (_manager)
            _manager->requestSharesForPath(_sharePath);
    });
    connect(_manager.data(), &ShareManager::linkShareCreated, this,
        [this](const LinkSharePtr &share) { slotAddShare(share); });
    connect(_manager.data(), &ShareManager::linkShareRequiresPassword, this, &ShareModel::requestPasswordForLinkShare);
    connect(_manager.data(), &ShareManager::serverError, this, [this](int code, const QString &message) {
        // A failed fetch counts as completed too, so whoever waits for the initial fetch is not
        // left waiting after an error.
        setHasInitialShareFetchCompleted(true);
        qCWarning(lcShareModel) << "Error from server from ShareManager class and initShareManager" << code << message;
        emit serverError(code, message);
    });

    _manager->requestSharesForPath(_sharePath);
    _manager->requestSharedWithMe(_sharePath);
}

// Takes in only shares whose file owner is the current user; null shares and shares without an
// account are skipped. The duplicate name groups and the link share handling follow once, after
// the whole batch.
void ShareModel::slotSharesFetched(const QList<SharePtr> &shares)
{
    setHasInitialShareFetchCompleted(true);
    qCInfo(lcSharing) << "Fetched" << shares.count() << "shares";
    for (const auto &share : shares) {
        if (!share || !share->account() || share->getUidFileOwner() != share->account()->davUser())
            continue;
        slotAddShare(share);
    }
    rebuildDuplicateNameGroups();
    handleLinkShare();
}

// Describes who shared the item with the user, skipping shares the user made. If several remain,
// each overwrites the owner fields, so the last one in the list is shown.
void ShareModel::slotSharedWithMeFetched(const QList<SharePtr> &shares)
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
        // The two-argument form of arg fills both places at once, so a percent sign in the user id
        // cannot be taken for the second placeholder.
        _shareOwnerAvatar = QStringLiteral("image://avatars/user-id=%1/local-account:%2")
                                .arg(share->getUidOwner(), account->displayName());
        emit shareOwnerAvatarChanged();

        // The expiry is read only from a user share addressed to this very user. A group share
        // still sets the owner above but leaves the remaining time untouched.
        const auto userShare = share.objectCast<UserGroupShare>();
        if (userShare && share->getShareType() == Share::TypeUser && share->getShareWith()
            && share->getShareWith()->shareWith() == account->davUser()) {
            const QDate expireDate = userShare->getExpireDate();
            // A date three days ahead gives "3 days", tomorrow gives "1 day", and today or a past
            // date gives "Today". Without a valid date days is 0 and the text is also "Today", so
            // _sharedWithMeExpires is what tells the two cases apart.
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

} // namespace Kiv
