#include "sharemodel.h"

#include "accounts/accountstate.h"
#include "config/theme.h"
#include "encryption/e2eetruststore.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "network/lscoljob.h"
#include "network/propfindjob.h"
#include "sharing/linkshare.h"
#include "sharing/sharemanager.h"
#include "sharing/usergroupshare.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimeZone>

#include <openssl/rand.h>

#include <array>
#include <random>

Q_LOGGING_CATEGORY(lcShareModel, "com.corvane.sharemodel")

namespace Kiv {

namespace {

qint64 utcMidnightMsecs(const QDate &date)
{
    return QDateTime(date, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
}

bool isBelowRemotePath(const QString &path, const QString &remote)
{
    if (!path.startsWith(remote))
        return false;
    return path.size() == remote.size() || remote.endsWith(QLatin1Char('/')) || path.at(remote.size()) == QLatin1Char('/');
}

ShareModel::SharePermissionsMode permissionMode(Share::Permissions permissions)
{
    const int bits = int(permissions);
    if (bits == SharePermissionCreate)
        return ShareModel::SharePermissionsMode::ModeFileDropOnly;
    const int editing = SharePermissionRead | SharePermissionUpdate | SharePermissionCreate | SharePermissionDelete;
    if ((bits & editing) == editing)
        return ShareModel::SharePermissionsMode::ModeUploadAndEditing;
    return ShareModel::SharePermissionsMode::ModeViewOnly;
}

} // namespace

ShareModel::ShareModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

ShareModel::~ShareModel() = default;

// ---- rows and roles ----

int ShareModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid() || !_accountState || _localPath.isEmpty())
        return 0;
    return _shares.size();
}

QHash<int, QByteArray> ShareModel::roleNames() const
{
    auto roles = QAbstractListModel::roleNames();
    roles.insert({
        {ShareRole, "share"},
        {ShareTypeRole, "shareType"},
        {ShareIdRole, "shareId"},
        {IconUrlRole, "iconUrl"},
        {AvatarUrlRole, "avatarUrl"},
        {LinkRole, "link"},
        {LinkShareNameRole, "linkShareName"},
        {LinkShareLabelRole, "linkShareLabel"},
        {NoteEnabledRole, "noteEnabled"},
        {NoteRole, "note"},
        {ExpireDateEnabledRole, "expireDateEnabled"},
        {ExpireDateEnforcedRole, "expireDateEnforced"},
        {ExpireDateRole, "expireDate"},
        {EnforcedMaximumExpireDateRole, "enforcedMaximumExpireDate"},
        {PasswordProtectEnabledRole, "passwordProtectEnabled"},
        {PasswordRole, "password"},
        {PasswordEnforcedRole, "passwordEnforced"},
        {EditingAllowedRole, "editingAllowed"},
        {CurrentPermissionModeRole, "currentPermissionMode"},
        {SharedItemTypeRole, "sharedItemType"},
        {SharedItemIsFolderRole, "sharedItemIsFolder"},
        {SharedItemIsEncryptedRole, "sharedItemIsEncrypted"},
        {IsSharePermissionsChangeInProgress, "isSharePermissionChangeInProgress"},
        {HideDownloadEnabledRole, "hideDownload"},
        {IsHideDownloadEnabledChangeInProgress, "isHideDownloadInProgress"},
        {ResharingAllowedRole, "resharingAllowed"},
        {CertificateFingerprintRole, "certificateFingerprint"},
    });
    return roles;
}

QVariant ShareModel::data(const QModelIndex &index, int role) const
{
    const int row = index.row();
    if (row < 0 || row >= _shares.size())
        return {};
    const SharePtr share = _shares.at(row);
    if (!share)
        return {};
    const auto linkShare = share.objectCast<LinkShare>();
    const auto userGroupShare = share.objectCast<UserGroupShare>();

    switch (role) {
    case Qt::DisplayRole:
        return displayStringForShare(share, _duplicateNameGroups.contains(share.data()));
    case ShareRole:
        return QVariant::fromValue(share);
    case ShareTypeRole:
        return int(share->getShareType());
    case ShareIdRole:
        return share->getId();
    case IconUrlRole:
        return iconUrlForShare(share);
    case AvatarUrlRole:
        return avatarUrlForShare(share);
    case LinkRole:
        if (linkShare)
            return linkShare->getLink();
        if (share->getShareType() == Share::TypeInternalLink)
            return _privateLinkUrl;
        return {};
    case LinkShareNameRole:
        return linkShare ? QVariant(linkShare->getName()) : QVariant();
    case LinkShareLabelRole:
        return linkShare ? QVariant(linkShare->getLabel()) : QVariant();
    case NoteEnabledRole:
        if (linkShare)
            return !linkShare->getNote().isEmpty();
        if (userGroupShare)
            return !userGroupShare->getNote().isEmpty();
        return false;
    case NoteRole:
        if (linkShare)
            return linkShare->getNote();
        if (userGroupShare)
            return userGroupShare->getNote();
        return {};
    case ExpireDateEnabledRole:
        if (linkShare)
            return linkShare->getExpireDate().isValid();
        if (userGroupShare)
            return userGroupShare->getExpireDate().isValid();
        return false;
    case ExpireDateEnforcedRole:
        return expireDateEnforcedForShare(share);
    case ExpireDateRole:
        if (linkShare)
            return utcMidnightMsecs(linkShare->getExpireDate());
        if (userGroupShare)
            return utcMidnightMsecs(userGroupShare->getExpireDate());
        return {};
    case EnforcedMaximumExpireDateRole:
        return enforcedMaxExpireDateForShare(share);
    case PasswordProtectEnabledRole:
        return share->isPasswordSet();
    case PasswordRole:
        if (share->isPasswordSet() && _recentlySetPasswords.contains(share->getId()))
            return _recentlySetPasswords.value(share->getId());
        return {};
    case PasswordEnforcedRole:
        if (linkShare && share->getShareType() == Share::TypeLink)
            return validCapabilities() && _accountState->account()->capabilities().sharePublicLinkEnforcePassword();
        if (userGroupShare && share->getShareType() == Share::TypeEmail)
            return validCapabilities() && _accountState->account()->capabilities().shareEmailPasswordEnforced();
        return false;
    case EditingAllowedRole:
        return bool(share->getPermissions() & SharePermissionUpdate);
    case CurrentPermissionModeRole:
        return QVariant::fromValue(permissionMode(share->getPermissions()));
    case SharedItemTypeRole:
        return int(_sharedItemType);
    case SharedItemIsFolderRole:
        return _sharedItemType == SharedItemType::SharedItemTypeFolder
            || _sharedItemType == SharedItemType::SharedItemTypeEncryptedFolder
            || _sharedItemType == SharedItemType::SharedItemTypeEncryptedTopLevelFolder;
    case SharedItemIsEncryptedRole:
        return isEncryptedItem();
    case IsSharePermissionsChangeInProgress:
        return _sharePermissionChangeInProgress;
    case HideDownloadEnabledRole:
        return linkShare ? linkShare->getHideDownload() : false;
    case IsHideDownloadEnabledChangeInProgress:
        return _hideDownloadEnabledChangeInProgress;
    case ResharingAllowedRole:
        return bool(share->getPermissions() & SharePermissionShare);
    case CertificateFingerprintRole: {
        if (share->getShareType() != Share::TypeUser || !share->getShareWith() || !isEncryptedItem() || !_accountState
            || !_accountState->account())
            return QString();
        const QByteArray pinned =
            E2eeTrustStore(_accountState->account()->id()).pinnedFingerprint(share->getShareWith()->shareWith());
        return pinned.isEmpty() ? QString() : Utility::formatFingerprint(pinned);
    }
    }
    return {};
}

QString ShareModel::displayStringForShare(const SharePtr &share, bool showShareWith) const
{
    if (const auto linkShare = share.objectCast<LinkShare>()) {
        const QString base = isSecureFileDropSupportedFolder() && (share->getPermissions() & SharePermissionCreate)
            ? tr("Secure file drop link")
            : tr("Share link");
        if (linkShare->getLabel().isEmpty())
            return base;
        return QStringLiteral("%1 (%2)").arg(base, linkShare->getLabel());
    }
    switch (share->getShareType()) {
    case Share::TypePlaceholderLink:
        return tr("Link share");
    case Share::TypeInternalLink:
        return tr("Internal link");
    case Share::TypeSecureFileDropPlaceholderLink:
        return tr("Secure file drop");
    default:
        break;
    }
    const ShareePtr sharee = share->getShareWith();
    if (!sharee) {
        qCWarning(lcShareModel) << "displayStringForShare:" << "Unable to provide good display string for share";
        return QStringLiteral("Share");
    }
    if (showShareWith)
        return QStringLiteral("%1 (%2)").arg(sharee->format(), sharee->shareWith());
    return sharee->format();
}

QString ShareModel::iconUrlForShare(const SharePtr &share) const
{
    const QString prefix = QStringLiteral("image://svgimage-custom-color/");
    switch (share->getShareType()) {
    case Share::TypeUser:
        return prefix + QStringLiteral("user.svg");
    case Share::TypeGroup:
        return prefix + QStringLiteral("wizard-groupware.svg");
    case Share::TypeLink:
    case Share::TypePlaceholderLink:
    case Share::TypeSecureFileDropPlaceholderLink:
        return prefix + QStringLiteral("public.svg");
    case Share::TypeEmail:
        return prefix + QStringLiteral("email.svg");
    case Share::TypeRoom:
        return prefix + QStringLiteral("wizard-confab.svg");
    case Share::TypeInternalLink:
        return prefix + QStringLiteral("external.svg");
    default:
        return QString();
    }
}

QString ShareModel::avatarUrlForShare(const SharePtr &share) const
{
    const ShareePtr sharee = share->getShareWith();
    if (!sharee || sharee->type() != Sharee::User || !_accountState || !_accountState->account())
        return QString();
    const QString path = QStringLiteral("remote.php/dav/avatars/%1/%2.png").arg(sharee->shareWith(), QString::number(64));
    const QUrl url = Utility::concatUrlPath(_accountState->account()->url(), path, QUrlQuery());
    return QStringLiteral("image://tray-image-provider/") + url.toString();
}

bool ShareModel::expireDateEnforcedForShare(const SharePtr &share) const
{
    if (!validCapabilities())
        return false;
    const Capabilities &caps = _accountState->account()->capabilities();
    switch (share->getShareType()) {
    case Share::TypeLink:
    case Share::TypeEmail:
        return caps.sharePublicLinkEnforceExpireDate();
    case Share::TypeRemote:
        return caps.shareRemoteEnforceExpireDate();
    case Share::TypeUser:
    case Share::TypeGroup:
    case Share::TypeTeam:
    case Share::TypeRoom:
        return caps.shareInternalEnforceExpireDate();
    default:
        return false;
    }
}

qint64 ShareModel::enforcedMaxExpireDateForShare(const SharePtr &share) const
{
    if (!validCapabilities() || !expireDateEnforcedForShare(share))
        return 0;
    const Capabilities &caps = _accountState->account()->capabilities();
    int days = 0;
    switch (share->getShareType()) {
    case Share::TypeLink:
    case Share::TypeEmail:
        days = caps.sharePublicLinkExpireDateDays();
        break;
    case Share::TypeRemote:
        days = caps.shareRemoteExpireDateDays();
        break;
    default:
        days = caps.shareInternalExpireDateDays();
        break;
    }
    return utcMidnightMsecs(QDate::currentDate().addDays(days));
}

bool ShareModel::isEncryptedItem() const
{
    return _sharedItemType == SharedItemType::SharedItemTypeEncryptedFile
        || _sharedItemType == SharedItemType::SharedItemTypeEncryptedFolder
        || _sharedItemType == SharedItemType::SharedItemTypeEncryptedTopLevelFolder;
}

bool ShareModel::isSecureFileDropSupportedFolder() const
{
    return _sharedItemType == SharedItemType::SharedItemTypeEncryptedTopLevelFolder && _accountState
        && _accountState->account() && _accountState->account()->secureFileDropSupported();
}

// ---- properties ----

AccountState *ShareModel::accountState() const
{
    return _accountState;
}

bool ShareModel::accountConnected() const
{
    return _accountState && _accountState->isConnected();
}

bool ShareModel::validCapabilities() const
{
    return _accountState && _accountState->account() && _accountState->account()->capabilities().isValid();
}

bool ShareModel::sharingEnabled() const
{
    return validCapabilities() && _accountState->account()->capabilities().shareAPI();
}

bool ShareModel::publicLinkSharesEnabled() const
{
    return Theme::instance()->linkSharing() && validCapabilities()
        && _accountState->account()->capabilities().sharePublicLink();
}

bool ShareModel::userGroupSharingEnabled() const
{
    return Theme::instance()->userGroupSharing();
}

bool ShareModel::canShare() const
{
    return _maxSharingPermissions & SharePermissionShare;
}

bool ShareModel::serverAllowsResharing() const
{
    return validCapabilities() && _accountState->account()->capabilities().shareResharing();
}

QVariantList ShareModel::sharees() const
{
    QVariantList list;
    for (const auto &sharee : _sharees)
        list.append(QVariant::fromValue(sharee));
    return list;
}

// ---- row maintenance ----

void ShareModel::slotAddShare(const SharePtr &share)
{
    if (!share)
        return;
    const QString id = share->getId();
    const QPersistentModelIndex existing = _shareIdIndex.value(id);
    if (existing.isValid()) {
        _shares[existing.row()] = share;
        emit dataChanged(existing, existing, {});
    } else {
        // The internal link stays the last row, whichever answer came first.
        int row = _shares.size();
        if (row > 0 && _internalLinkShare && _shares.last() == _internalLinkShare)
            --row;
        beginInsertRows({}, row, row);
        _shares.insert(row, share);
        endInsertRows();
        if (share->getShareWith()) {
            _sharees.append(share->getShareWith());
            emit shareesChanged();
        }
    }
    _shareIdIndex.insert(id, QPersistentModelIndex(index(_shares.indexOf(share))));
    connectShareSignals(share);
    handleLinkShare();
    emit sharesChanged();
}

void ShareModel::connectShareSignals(const SharePtr &share)
{
    const QString id = share->getId();
    Share *object = share.data();
    // A replaced share object is connected again; drop old connections to avoid doubled reactions.
    disconnect(object, nullptr, this, nullptr);

    connect(object, &Share::serverError, this, [this](int code, const QString &message) {
        qCWarning(lcShareModel) << "Error from server from Share class" << code << message;
        emit serverError(code, message);
    });
    connect(object, &Share::passwordSetError, this, [this, id](int code, const QString &message) {
        _recentlySetPasswords.remove(id);
        slotSharePasswordSet(id);
        emit passwordSetError(id, code, message);
    });
    connect(object, &Share::shareDeleted, this, [this, id] { slotRemoveShareWithId(id); });
    connect(object, &Share::permissionsSet, this, [this, id] { slotSharePermissionsSet(id); });
    connect(object, &Share::passwordSet, this, [this, id] { slotSharePasswordSet(id); });

    if (auto *linkShare = qobject_cast<LinkShare *>(object)) {
        connect(linkShare, &LinkShare::noteSet, this, [this, id] { slotShareNoteSet(id); });
        connect(linkShare, &LinkShare::nameSet, this, [this, id] { slotShareNameSet(id); });
        connect(linkShare, &LinkShare::labelSet, this, [this, id] { slotShareLabelSet(id); });
        connect(linkShare, &LinkShare::expireDateSet, this, [this, id] { slotShareExpireDateSet(id); });
        connect(linkShare, &Share::hideDownloadSet, this, [this, id] { slotHideDownloadSet(id); });
    } else if (auto *userGroupShare = qobject_cast<UserGroupShare *>(object)) {
        connect(userGroupShare, &UserGroupShare::noteSet, this, [this, id] { slotShareNoteSet(id); });
        connect(userGroupShare, &UserGroupShare::expireDateSet, this, [this, id] { slotShareExpireDateSet(id); });
    }
}

void ShareModel::slotRemoveShareWithId(const QString &shareId)
{
    if (_shares.isEmpty() || shareId.isEmpty() || !_shareIdIndex.contains(shareId))
        return;
    _recentlySetPasswords.remove(shareId);
    const QPersistentModelIndex shareIndex = _shareIdIndex.take(shareId);
    if (!shareIndex.isValid() || shareIndex.model() != this || shareIndex.parent().isValid()) {
        qCWarning(lcShareModel) << "Won't remove share with id:" << shareId << ", invalid share index: " << shareIndex;
        return;
    }

    const int row = shareIndex.row();
    const SharePtr share = _shares.at(row);
    if (const ShareePtr sharee = share->getShareWith()) {
        _sharees.removeAll(sharee);
        emit shareesChanged();
    }

    beginRemoveRows({}, row, row);
    _shares.removeAt(row);
    endRemoveRows();

    if (const auto group = _duplicateNameGroups.take(share.data())) {
        group->remove(share.data());
        if (group->size() == 1) {
            const Share *last = *group->cbegin();
            _duplicateNameGroups.remove(last);
            for (int i = 0; i < _shares.size(); ++i) {
                if (_shares.at(i).data() == last)
                    emit dataChanged(index(i), index(i), {Qt::DisplayRole});
            }
        }
    }

    handleLinkShare();
    emit sharesChanged();
}

void ShareModel::rebuildDuplicateNameGroups()
{
    _duplicateNameGroups.clear();
    for (int i = 0; i < _shares.size(); ++i) {
        const SharePtr first = _shares.at(i);
        if (_duplicateNameGroups.contains(first.data()) || !first->getShareWith())
            continue;
        const QString name = first->getShareWith()->format();
        QSharedPointer<QSet<const Share *>> group;
        for (int j = i + 1; j < _shares.size(); ++j) {
            const SharePtr other = _shares.at(j);
            if (!other->getShareWith() || other->getShareWith()->format() != name)
                continue;
            if (!group) {
                group = QSharedPointer<QSet<const Share *>>::create();
                group->insert(first.data());
                _duplicateNameGroups.insert(first.data(), group);
            }
            group->insert(other.data());
            _duplicateNameGroups.insert(other.data(), group);
            emit dataChanged(index(j), index(j), {Qt::DisplayRole});
        }
        if (group)
            emit dataChanged(index(i), index(i), {Qt::DisplayRole});
    }
}

void ShareModel::handlePlaceholderLinkShare()
{
    bool linkShareFound = false;
    bool placeholderFound = false;
    for (const auto &share : std::as_const(_shares)) {
        if (share->getShareType() == Share::TypeLink)
            linkShareFound = true;
        else if (share->getShareType() == Share::TypePlaceholderLink)
            placeholderFound = true;
    }
    if (linkShareFound && placeholderFound) {
        slotRemoveShareWithId(placeholderLinkShareId);
        emit sharesChanged();
        return;
    }
    if (!linkShareFound && !placeholderFound && Theme::instance()->linkSharing() && validCapabilities()
        && _accountState->account()->capabilities().sharePublicLink() && _placeholderLinkShare) {
        slotAddShare(_placeholderLinkShare);
    }
    emit sharesChanged();
}

void ShareModel::handleSecureFileDropLinkShare()
{
    bool linkShareFound = false;
    bool placeholderFound = false;
    for (const auto &share : std::as_const(_shares)) {
        if (share->getShareType() == Share::TypeLink)
            linkShareFound = true;
        else if (share->getShareType() == Share::TypeSecureFileDropPlaceholderLink)
            placeholderFound = true;
    }
    if (linkShareFound && placeholderFound)
        slotRemoveShareWithId(secureFileDropPlaceholderLinkShareId);
    else if (!linkShareFound && !placeholderFound && _secureFileDropPlaceholderLinkShare)
        slotAddShare(_secureFileDropPlaceholderLinkShare);
}

void ShareModel::handleLinkShare()
{
    if (!isEncryptedItem())
        handlePlaceholderLinkShare();
    else if (isSecureFileDropSupportedFolder())
        handleSecureFileDropLinkShare();
}

// ---- operations ----

void ShareModel::createNewLinkShare()
{
    if (isEncryptedItem() && !isSecureFileDropSupportedFolder()) {
        qCWarning(lcShareModel) << "Attempt to create a link share for non-root encrypted folder or a file.";
        return;
    }
    if (!_manager)
        return;
    const QString password = _accountState->account()->capabilities().sharePublicLinkAskOptionalPassword()
        ? generatePassword()
        : QString();
    if (isSecureFileDropSupportedFolder())
        _manager->requestNewSecureFileDropLinkShare(_sharePath, QString(), password);
    else
        _manager->requestNewLinkShare(_sharePath, QString(), password);
}

void ShareModel::createNewLinkShareWithPassword(const QString &password)
{
    if (_manager)
        _manager->requestNewLinkShare(_sharePath, QString(), password);
}

void ShareModel::createNewUserGroupShare(const ShareePtr &sharee)
{
    if (!sharee || !_manager)
        return;
    qCInfo(lcShareModel) << "Creating new user/group share for sharee: " << sharee->format();

    if (sharee->type() == Sharee::Email && validCapabilities()
        && _accountState->account()->capabilities().shareEmailPasswordEnforced()) {
        emit requestPasswordForEmailSharee(sharee);
        return;
    }
    if (isSecureFileDropSupportedFolder()) {
        if (!_synchronizationFolder) {
            qCWarning(lcShareModel) << "Could not share an E2EE folder" << _localPath << "no responsible folder found";
            return;
        }
        _manager->requestNewE2eeUserGroupShare(_sharePath, sharee, Share::Permissions(_maxSharingPermissions), QString());
        return;
    }
    _manager->requestNewUserGroupShare(_sharePath, Share::ShareType(sharee->type()), sharee->shareWith(),
        Share::Permissions(_maxSharingPermissions), QString());
}

void ShareModel::createNewUserGroupShareFromQml(const QVariant &sharee)
{
    createNewUserGroupShare(sharee.value<ShareePtr>());
}

void ShareModel::createNewUserGroupShareWithPassword(const ShareePtr &sharee, const QString &password)
{
    if (!sharee || !_manager)
        return;
    _manager->requestNewUserGroupShare(_sharePath, Share::ShareType(sharee->type()), sharee->shareWith(),
        Share::Permissions(_maxSharingPermissions), password);
}

void ShareModel::createNewUserGroupShareWithPasswordFromQml(const QVariant &sharee, const QString &password)
{
    createNewUserGroupShareWithPassword(sharee.value<ShareePtr>(), password);
}

void ShareModel::deleteShare(const SharePtr &share)
{
    if (!share)
        return;
    if (isEncryptedItem() && Share::isUserGroupShareType(share->getShareType()))
        slotDeleteE2EeShare(share);
    else
        share->deleteShare();
}

void ShareModel::deleteShareFromQml(const QVariant &share)
{
    deleteShare(share.value<SharePtr>());
}

void ShareModel::slotDeleteE2EeShare(const SharePtr &share)
{
    if (!share || !_manager || !_accountState)
        return;
    const AccountPtr account = _accountState->account();
    QString alias;
    if (auto *folderMan = FolderMan::instance()) {
        for (Folder *folder : folderMan->folderMap()) {
            if (!folder->accountState() || folder->accountState()->account() != account)
                continue;
            if (isBelowRemotePath(share->path(), folder->remotePath()))
                alias = folder->alias();
        }
    }
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folderByAlias(alias) : nullptr;
    if (!folder) {
        emit serverError(404, tr("Could not find local folder for %1").arg(share->path()));
        return;
    }
    const ShareePtr sharee = share->getShareWith();
    auto *job = new UpdateE2eeFolderUsersMetadataJob(account, folder->journal(), folder->remotePath(),
        UpdateE2eeFolderUsersMetadataJob::Remove, share->path(), sharee ? sharee->shareWith() : QString(),
        QSslCertificate());
    job->setParent(_manager.data());
    connect(job, &UpdateE2eeFolderUsersMetadataJob::finished, this, [this, share](int code, const QString &message) {
        if (code != 200) {
            qCWarning(lcShareModel) << "Could not remove share from E2EE folder's metadata!";
            emit serverError(code, message);
            return;
        }
        share->deleteShare();
    });
    job->start(false);
}

void ShareModel::changePermissionModeFromQml(const QVariant &shareVariant, SharePermissionsMode mode)
{
    const auto share = shareVariant.value<SharePtr>();
    if (!share || _sharePermissionChangeInProgress)
        return;
    const QPersistentModelIndex shareIndex = _shareIdIndex.value(share->getId());
    if (!shareIndex.isValid() || shareIndex.parent().isValid()) {
        qCWarning(lcShareModel) << "Can't change permission mode for:" << share->getId()
                                << ", invalid share index: " << shareIndex;
        return;
    }
    const auto current = shareIndex.data(CurrentPermissionModeRole).value<SharePermissionsMode>();
    if (mode == current)
        return;
    int permissions = SharePermissionRead;
    if (mode == SharePermissionsMode::ModeUploadAndEditing)
        permissions = SharePermissionRead | SharePermissionUpdate | SharePermissionCreate | SharePermissionDelete;
    else if (mode == SharePermissionsMode::ModeFileDropOnly)
        permissions = SharePermissionCreate;
    setSharePermissionChangeInProgress(share->getId(), true);
    share->setPermissions(Share::Permissions(permissions));
}

void ShareModel::toggleShareAllowEditing(const SharePtr &share, bool enable)
{
    if (!share || _sharePermissionChangeInProgress)
        return;
    auto permissions = share->getPermissions();
    permissions.setFlag(SharePermissionUpdate, enable);
    setSharePermissionChangeInProgress(share->getId(), true);
    share->setPermissions(permissions);
}

void ShareModel::toggleShareAllowEditingFromQml(const QVariant &share, bool enable)
{
    toggleShareAllowEditing(share.value<SharePtr>(), enable);
}

void ShareModel::toggleShareAllowResharing(const SharePtr &share, bool enable)
{
    if (!share || _sharePermissionChangeInProgress)
        return;
    auto permissions = share->getPermissions();
    permissions.setFlag(SharePermissionShare, enable);
    setSharePermissionChangeInProgress(share->getId(), true);
    share->setPermissions(permissions);
}

void ShareModel::toggleShareAllowResharingFromQml(const QVariant &share, bool enable)
{
    toggleShareAllowResharing(share.value<SharePtr>(), enable);
}

void ShareModel::toggleHideDownloadFromQml(const QVariant &shareVariant, bool enable)
{
    const auto linkShare = shareVariant.value<SharePtr>().objectCast<LinkShare>();
    if (!linkShare || _hideDownloadEnabledChangeInProgress)
        return;
    setHideDownloadEnabledChangeInProgress(linkShare->getId(), true);
    linkShare->setHideDownload(enable);
}

void ShareModel::toggleSharePasswordProtect(const SharePtr &share, bool enable)
{
    if (!share)
        return;
    if (enable) {
        const QString password = generatePassword();
        _recentlySetPasswords.insert(share->getId(), password);
        share->setPassword(password);
    } else {
        share->setPassword(QString());
    }
}

void ShareModel::toggleSharePasswordProtectFromQml(const QVariant &share, bool enable)
{
    toggleSharePasswordProtect(share.value<SharePtr>(), enable);
}

static void setExpireDateOf(const SharePtr &share, const QDate &date)
{
    if (const auto linkShare = share.objectCast<LinkShare>())
        linkShare->setExpireDate(date);
    else if (const auto userGroupShare = share.objectCast<UserGroupShare>())
        userGroupShare->setExpireDate(date);
}

void ShareModel::toggleShareExpirationDate(const SharePtr &share, bool enable)
{
    if (!share)
        return;
    setExpireDateOf(share, enable ? QDate::currentDate().addDays(1) : QDate());
}

void ShareModel::toggleShareExpirationDateFromQml(const QVariant &share, bool enable)
{
    toggleShareExpirationDate(share.value<SharePtr>(), enable);
}

void ShareModel::setShareExpireDate(const SharePtr &share, qlonglong milliseconds)
{
    if (!share)
        return;
    setExpireDateOf(share, QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC).date());
}

void ShareModel::setShareExpireDateFromQml(const QVariant &share, const QVariant &milliseconds)
{
    setShareExpireDate(share.value<SharePtr>(), milliseconds.toLongLong());
}

void ShareModel::setSharePassword(const SharePtr &share, const QString &password)
{
    if (!share)
        return;
    _recentlySetPasswords.insert(share->getId(), password);
    share->setPassword(password);
}

void ShareModel::setSharePasswordFromQml(const QVariant &share, const QString &password)
{
    setSharePassword(share.value<SharePtr>(), password);
}

void ShareModel::setShareNote(const SharePtr &share, const QString &note)
{
    if (const auto linkShare = share.objectCast<LinkShare>())
        linkShare->setNote(note);
    else if (const auto userGroupShare = share.objectCast<UserGroupShare>())
        userGroupShare->setNote(note);
}

void ShareModel::setShareNoteFromQml(const QVariant &share, const QString &note)
{
    setShareNote(share.value<SharePtr>(), note);
}

void ShareModel::setLinkShareLabel(const LinkSharePtr &linkShare, const QString &label)
{
    if (linkShare)
        linkShare->setLabel(label);
}

void ShareModel::setLinkShareLabelFromQml(const QVariant &linkShare, const QString &label)
{
    setLinkShareLabel(linkShare.value<SharePtr>().objectCast<LinkShare>(), label);
}

void ShareModel::setSharePermissionChangeInProgress(const QString &shareId, bool isInProgress)
{
    if (_sharePermissionChangeInProgress == isInProgress)
        return;
    _sharePermissionChangeInProgress = isInProgress;
    emitRowChanged(shareId, {IsSharePermissionsChangeInProgress});
}

void ShareModel::setHideDownloadEnabledChangeInProgress(const QString &shareId, bool isInProgress)
{
    if (_hideDownloadEnabledChangeInProgress == isInProgress)
        return;
    _hideDownloadEnabledChangeInProgress = isInProgress;
    emitRowChanged(shareId, {IsHideDownloadEnabledChangeInProgress});
}

void ShareModel::emitRowChanged(const QString &shareId, const QList<int> &roles)
{
    if (shareId.isEmpty() || !_shareIdIndex.contains(shareId))
        return;
    const QPersistentModelIndex shareIndex = _shareIdIndex.value(shareId);
    if (!shareIndex.isValid())
        return;
    const QModelIndex changed = index(shareIndex.row());
    emit dataChanged(changed, changed, roles);
}

void ShareModel::slotSharePermissionsSet(const QString &shareId)
{
    if (shareId.isEmpty() || !_shareIdIndex.contains(shareId))
        return;
    emitRowChanged(shareId, {EditingAllowedRole, CurrentPermissionModeRole, ResharingAllowedRole});
    setSharePermissionChangeInProgress(shareId, false);
}

void ShareModel::slotSharePasswordSet(const QString &shareId)
{
    emitRowChanged(shareId, {PasswordProtectEnabledRole, PasswordRole});
}

void ShareModel::slotShareNoteSet(const QString &shareId)
{
    emitRowChanged(shareId, {NoteEnabledRole, NoteRole});
}

void ShareModel::slotHideDownloadSet(const QString &shareId)
{
    if (shareId.isEmpty() || !_shareIdIndex.contains(shareId))
        return;
    emitRowChanged(shareId, {HideDownloadEnabledRole});
    setHideDownloadEnabledChangeInProgress(shareId, false);
}

void ShareModel::slotShareNameSet(const QString &shareId)
{
    emitRowChanged(shareId, {LinkShareNameRole});
}

void ShareModel::slotShareLabelSet(const QString &shareId)
{
    emitRowChanged(shareId, {Qt::DisplayRole, LinkShareLabelRole});
}

void ShareModel::slotShareExpireDateSet(const QString &shareId)
{
    emitRowChanged(shareId, {ExpireDateEnabledRole, ExpireDateRole});
}

void ShareModel::slotAddSharee(const ShareePtr &sharee)
{
    if (!sharee)
        return;
    _sharees.append(sharee);
    emit shareesChanged();
}

void ShareModel::slotRemoveSharee(const ShareePtr &sharee)
{
    _sharees.removeAll(sharee);
    emit shareesChanged();
}

QString ShareModel::generatePassword() const
{
    constexpr int randomLength = 24;
    std::array<unsigned char, randomLength> bytes{};
    if (RAND_bytes(bytes.data(), randomLength) != 1) {
        // Never build a password from bytes the random source did not supply.
        qCWarning(lcShareModel) << "The system's random source failed; no password generated";
        return QString();
    }
    QString password;
    for (unsigned char byte : bytes)
        password.append(QChar(byte % 94 + 33));

    std::random_device seedSource;
    std::mt19937 generator(seedSource());

    static const QString digits = QStringLiteral("0123456789");
    static const QString upper = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    static const QString lower = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
    static const QString special = QString::fromUtf8("\u00aa\u00ba\\\\/|\"'*+-_\u00b4\u00a8{}\u00b7#$%&()=\\[\\]<>;:@~");
    for (const QString *characterClass : {&digits, &upper, &lower, &special}) {
        bool found = false;
        for (QChar c : std::as_const(password)) {
            if (characterClass->contains(c)) {
                found = true;
                break;
            }
        }
        if (found)
            continue;
        std::uniform_int_distribution<int> positionDistribution(0, password.size() - 1);
        const int position = positionDistribution(generator);
        std::uniform_int_distribution<int> indexDistribution(0, characterClass->size() - 1);
        password.insert(position, characterClass->at(indexDistribution(generator)));
    }
    return password;
}

// ---- loading ----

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

void ShareModel::setLocalPath(const QString &localPath)
{
    if (_localPath == localPath)
        return;
    _localPath = localPath;
    emit localPathChanged();
    updateData();
}

void ShareModel::resetData()
{
    beginResetModel();
    _synchronizationFolder.clear();
    _sharePath.clear();
    _maxSharingPermissions = 0;
    _privateLinkUrl.clear();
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

SharePtr ShareModel::makeSpecialShare(const QString &id, Share::ShareType type) const
{
    const AccountPtr account = _accountState->account();
    return SharePtr(new Share(account, id, account->id(), account->id(), account->davDisplayName(), _sharePath, type,
        false, Share::Permissions(SharePermissionAll)));
}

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
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folderContainingPath(_localPath) : nullptr;
    _synchronizationFolder = folder;
    if (!folder) {
        qCWarning(lcShareModel) << "Could not update share model data for" << _localPath << "no responsible folder found";
        resetData();
        return;
    }
    qCDebug(lcShareModel) << "Updating share model data now.";

    const QString relativePath = _localPath.mid(folder->cleanLocalPath().size() + 1);
    _sharePath = folder->remotePathWithTrailingSlash() + relativePath;

    SyncJournalFileRecord record;
    bool resharingAllowed = true;
    if (folder->journal()->getFileRecord(relativePath, &record) && record.isValid() && !record._remotePerm.isNull()
        && !record._remotePerm.hasPermission(RemotePermissions::CanReshare)) {
        qCInfo(lcShareModel) << "File record says resharing not allowed";
        resharingAllowed = false;
    }

    const int itemType = int(record._type);
    if ((itemType == ItemTypeVirtualFile || itemType == ItemTypeVirtualFileDownload) && folder->vfs()
        && folder->vfs()->mode() == Vfs::WithSuffix) {
        const QString suffix = folder->vfs()->fileSuffix();
        if (!suffix.isEmpty() && _sharePath.endsWith(suffix))
            _sharePath.chop(suffix.size());
    }

    _maxSharingPermissions = resharingAllowed ? _accountState->account()->capabilities().shareDefaultPermissions() : 0;
    emit sharePermissionsChanged();

    const int encryption = int(record._e2eEncryptionStatus);
    if (itemType == ItemTypeDirectory || itemType == ItemTypeVirtualDirectory) {
        if (encryption != 0)
            _sharedItemType = record.e2eMangledName().isEmpty() ? SharedItemType::SharedItemTypeEncryptedTopLevelFolder
                                                                 : SharedItemType::SharedItemTypeEncryptedFolder;
        else
            _sharedItemType = SharedItemType::SharedItemTypeFolder;
    } else {
        _sharedItemType = encryption != 0 ? SharedItemType::SharedItemTypeEncryptedFile : SharedItemType::SharedItemTypeFile;
    }

    const bool disabled = encryption != 0
        && !(_sharedItemType == SharedItemType::SharedItemTypeEncryptedTopLevelFolder && encryption >= 4);
    if (disabled != _isShareDisabledEncryptedFolder) {
        _isShareDisabledEncryptedFolder = disabled;
        emit isShareDisabledEncryptedFolderChanged();
    }

    _placeholderLinkShare = makeSpecialShare(placeholderLinkShareId, Share::TypePlaceholderLink);
    _internalLinkShare = makeSpecialShare(internalLinkShareId, Share::TypeInternalLink);
    _secureFileDropPlaceholderLinkShare = makeSpecialShare(secureFileDropPlaceholderLinkShareId,
        Share::TypeSecureFileDropPlaceholderLink);

    auto *job = new PropfindJob(_accountState->account(), _sharePath);
    job->setProperties({Dav::serverProperty("share-permissions"), Dav::serverProperty("fileid"),
        Dav::serverProperty("privatelink"), Dav::serverProperty("owner-id"), Dav::serverProperty("owner-display-name")});
    job->setTimeout(propfindTimeout);
    connect(job, &PropfindJob::result, this, &ShareModel::slotPropfindReceived);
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

void ShareModel::slotPropfindReceived(const QVariantMap &result)
{
    setFetchOngoing(false);

    const QString permissionsText = result.value(QStringLiteral("share-permissions")).toString();
    if (!permissionsText.isEmpty()) {
        const int oldPermissions = _maxSharingPermissions;
        _maxSharingPermissions = permissionsText.toInt();
        emit sharePermissionsChanged();
        qCInfo(lcShareModel) << "Received sharing permissions for" << _sharePath << _maxSharingPermissions;
        if (!(oldPermissions & SharePermissionShare) && (_maxSharingPermissions & SharePermissionShare)) {
            qCInfo(lcShareModel) << "Received updated sharing data that says we have permission to share now."
                                 << "Trying to init share manager again.";
            initShareManager();
        }
    }

    const QString privateLink = result.value(QStringLiteral("privatelink")).toString();
    const QByteArray fileId = result.value(QStringLiteral("fileid")).toByteArray();
    if (privateLink.isEmpty() && !fileId.isEmpty()) {
        qCInfo(lcShareModel) << "Received numeric file id for" << _sharePath << fileId;
        _privateLinkUrl = _accountState->account()->deprecatedPrivateLinkUrl(fileId).toString(QUrl::FullyEncoded);
    } else if (!privateLink.isEmpty()) {
        qCInfo(lcShareModel) << "Received private link url for" << _sharePath << privateLink;
        _privateLinkUrl = privateLink;
    }
    setupInternalLinkShare();
}

void ShareModel::setupInternalLinkShare()
{
    if (!_accountState || !_accountState->account() || _localPath.isEmpty() || _privateLinkUrl.isEmpty()
        || isEncryptedItem() || !_internalLinkShare) {
        return;
    }
    const int row = _shares.size();
    beginInsertRows({}, row, row);
    _shares.append(_internalLinkShare);
    endInsertRows();
    emit internalLinkReady();
}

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

    _manager = QSharedPointer<ShareManager>(new ShareManager(_accountState->account(), this));
    connect(_manager.data(), &ShareManager::sharesFetched, this, &ShareModel::slotSharesFetched);
    connect(_manager.data(), &ShareManager::sharedWithMeFetched, this, &ShareModel::slotSharedWithMeFetched);
    connect(_manager.data(), &ShareManager::shareCreated, this, [this] {
        if (_manager)
            _manager->requestSharesForPath(_sharePath);
    });
    connect(_manager.data(), &ShareManager::linkShareCreated, this,
        [this](const LinkSharePtr &share) { slotAddShare(share); });
    connect(_manager.data(), &ShareManager::linkShareRequiresPassword, this, &ShareModel::requestPasswordForLinkShare);
    connect(_manager.data(), &ShareManager::serverError, this, [this](int code, const QString &message) {
        setHasInitialShareFetchCompleted(true);
        qCWarning(lcShareModel) << "Error from server from ShareManager class and initShareManager" << code << message;
        emit serverError(code, message);
    });

    _manager->requestSharesForPath(_sharePath);
    _manager->requestSharedWithMe(_sharePath);
}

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
        _shareOwnerAvatar = QStringLiteral("image://avatars/user-id=%1/local-account:%2")
                                .arg(share->getUidOwner(), account->displayName());
        emit shareOwnerAvatarChanged();

        const auto userShare = share.objectCast<UserGroupShare>();
        if (userShare && share->getShareType() == Share::TypeUser && share->getShareWith()
            && share->getShareWith()->shareWith() == account->davUser()) {
            const QDate expireDate = userShare->getExpireDate();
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
