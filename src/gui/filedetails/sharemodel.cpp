/*
 * Shows the shares of one local item as rows for QML and hands the user's changes on. Setting the
 * account or the path runs updateData(), which empties the rows and makes the ShareLoader fetch;
 * the loader's signals then bring in the shares and the internal link. Changes go to the
 * ShareEditor, and the signals of the share objects come back through connectShareSignals() as
 * dataChanged for a single row. _shares holds the row order and _shareIdIndex finds the row of a
 * share added by slotAddShare(), so rows may only change between Qt's begin and end calls.
 * Placeholder rows come and go with the first and last link share.
 */
#include "sharemodel.h"

#include "accounts/accountstate.h"
#include "activities/quickmanagers.h"
#include "config/theme.h"
#include "encryption/e2eetruststore.h"
#include "shareeditor.h"
#include "sharemodellog.h"
#include "sharing/linkshare.h"
#include "sharing/usergroupshare.h"
#include "utility.h"

#include <QDateTime>
#include <QTimeZone>

// ShareLoader logs to this category as well, so it stands outside the namespace and must be
// defined exactly once.
Q_LOGGING_CATEGORY(lcShareModel, "com.corvane.sharemodel")

namespace Kiv {

namespace {

// Dates travel to QML as milliseconds at midnight UTC, and setShareExpireDate() reads them back in
// UTC. The day after the epoch gives 86400000. Using local time on either side could shift the
// date by a day.
qint64 utcMidnightMsecs(const QDate &date)
{
    return QDateTime(date, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
}

// Reduces the permission bits to the three modes the view offers. Create alone is file drop; read,
// update, create and delete together are editing, whatever other bits are set; everything else is
// view only. Read plus update without create therefore counts as view only, although
// EditingAllowedRole, which looks at the update bit alone, is true for it.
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

// Starts without a folder manager, which classBegin() fills in when the model is created from QML.
ShareModel::ShareModel(QObject *parent)
    : ShareModel(nullptr, parent)
{
}

// The editor is built from *_loader, so _loader has to be declared before _editor: members are
// initialised in the order of their declaration. Most loader signals are passed straight on as
// signals of the model; those that bring shares or the link end in methods that change rows.
ShareModel::ShareModel(FolderMan *folderMan, QObject *parent)
    : QAbstractListModel(parent)
    , _loader(std::make_unique<ShareLoader>())
    , _editor(std::make_unique<ShareEditor>(*_loader))
{
    _loader->setFolderMan(folderMan);

    ShareLoader *loader = _loader.get();
    connect(loader, &ShareLoader::sharePermissionsChanged, this, &ShareModel::sharePermissionsChanged);
    connect(loader, &ShareLoader::isShareDisabledEncryptedFolderChanged, this,
        &ShareModel::isShareDisabledEncryptedFolderChanged);
    connect(loader, &ShareLoader::fetchOngoingChanged, this, &ShareModel::fetchOngoingChanged);
    connect(loader, &ShareLoader::hasInitialShareFetchCompletedChanged, this,
        &ShareModel::hasInitialShareFetchCompletedChanged);
    connect(loader, &ShareLoader::displayShareOwnerChanged, this, &ShareModel::displayShareOwnerChanged);
    connect(loader, &ShareLoader::shareOwnerDisplayNameChanged, this, &ShareModel::shareOwnerDisplayNameChanged);
    connect(loader, &ShareLoader::shareOwnerAvatarChanged, this, &ShareModel::shareOwnerAvatarChanged);
    connect(loader, &ShareLoader::sharedWithMeExpiresChanged, this, &ShareModel::sharedWithMeExpiresChanged);
    connect(loader, &ShareLoader::sharedWithMeRemainingTimeStringChanged, this,
        &ShareModel::sharedWithMeRemainingTimeStringChanged);
    connect(loader, &ShareLoader::itemPropertiesReceived, this, &ShareModel::setupInternalLinkShare);
    connect(loader, &ShareLoader::sharesFetched, this, &ShareModel::addFetchedShares);
    connect(loader, &ShareLoader::linkShareCreated, this, &ShareModel::slotAddShare);
    connect(loader, &ShareLoader::linkShareRequiresPassword, this, &ShareModel::requestPasswordForLinkShare);
    connect(loader, &ShareLoader::serverError, this, &ShareModel::serverError);

    ShareEditor *editor = _editor.get();
    // The editor names the share whose state changed, and only that row is announced.
    connect(editor, &ShareEditor::permissionChangeInProgressChanged, this,
        [this](const QString &shareId) { emitRowChanged(shareId, {IsSharePermissionsChangeInProgress}); });
    connect(editor, &ShareEditor::hideDownloadChangeInProgressChanged, this,
        [this](const QString &shareId) { emitRowChanged(shareId, {IsHideDownloadEnabledChangeInProgress}); });
    connect(editor, &ShareEditor::requestPasswordForEmailSharee, this, &ShareModel::requestPasswordForEmailSharee);
    connect(editor, &ShareEditor::serverError, this, &ShareModel::serverError);
}

// Defaulted here, where the headers of the loader and the editor are included.
ShareModel::~ShareModel() = default;

// The QML engine calls this before it assigns the properties. The folder manager has to be known
// by then, because setting the account and the path triggers updateData(), and a load without it
// finds no sync folder.
void ShareModel::classBegin()
{
    if (const QuickManagers *managers = QuickManagers::of(this))
        _loader->setFolderMan(managers->folderMan());
}

// ---- the item ----

void ShareModel::setAccountState(AccountState *accountState)
{
    // Stops a repeated assignment from throwing away the rows and fetching everything again.
    if (_accountState == accountState)
        return;
    _accountState = accountState;
    if (accountState) {
        // Connecting or losing the connection can change the capabilities, so the properties
        // computed from them are announced again with each change of state.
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
    // Comes after the notifications. If the path is not set yet, the load returns early and
    // setLocalPath() starts it again.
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

// Clears everything that belongs to the current item inside one model reset, so views never see
// half of it. The loader is reset within the same bracket, and its change signals fire while the
// rows are being dropped.
void ShareModel::resetData()
{
    beginResetModel();
    _loader->reset();
    _shares.clear();
    // A model reset makes persistent indexes invalid, so none of these could be used again.
    _shareIdIndex.clear();
    // The groups hold raw pointers to shares that _shares keeps alive, so they must go together
    // with it.
    _duplicateNameGroups.clear();
    _sharees.clear();
    emit shareesChanged();
    endResetModel();
}

// Builds a row that has no share on the server behind it: a placeholder or the internal link. The
// account must be set and the loader must already know the share path, so this is called only
// after a successful load.
SharePtr ShareModel::makeSpecialShare(const QString &id, Share::ShareType type) const
{
    const AccountPtr account = _accountState->account();
    auto share = SharePtr(new Share(account, id, account->id(), account->id(), account->davDisplayName(),
        _loader->sharePath(), type, false, Share::Permissions(SharePermissionAll)));
    share->setFolderMan(_loader->folderMan());
    return share;
}

void ShareModel::updateData()
{
    resetData();
    // A failed load stops here, before the account is dereferenced; the list stays empty.
    if (!_loader->load(_accountState, _localPath))
        return;
    _placeholderLinkShare = makeSpecialShare(placeholderLinkShareId, Share::TypePlaceholderLink);
    _internalLinkShare = makeSpecialShare(internalLinkShareId, Share::TypeInternalLink);
    _secureFileDropPlaceholderLinkShare = makeSpecialShare(secureFileDropPlaceholderLinkShareId,
        Share::TypeSecureFileDropPlaceholderLink);
}

// Runs when the item's properties have arrived. An encrypted item gets no internal link, nor does
// one for which the loader found no address.
void ShareModel::setupInternalLinkShare()
{
    if (!_accountState || !_accountState->account() || _localPath.isEmpty() || _loader->privateLinkUrl().isEmpty()
        || _loader->isEncryptedItem() || !_internalLinkShare) {
        return;
    }
    // Appended directly and not through slotAddShare(): the row has no entry in _shareIdIndex and
    // no connected signals. slotAddShare() recognises it by its pointer and keeps it last.
    const int row = _shares.size();
    beginInsertRows({}, row, row);
    _shares.append(_internalLinkShare);
    endInsertRows();
    emit internalLinkReady();
}

// Receives each list the server sends, including the one requested again after a share was
// created. Shares already shown are replaced in their row.
void ShareModel::addFetchedShares(const QList<SharePtr> &shares)
{
    for (const auto &share : shares)
        slotAddShare(share);
    // Groups are built once the whole list is in, because a name can only be seen as a duplicate
    // when both rows exist.
    rebuildDuplicateNameGroups();
    // With an empty list the loop above never ran, and this call alone brings in the placeholder.
    handleLinkShare();
}

// ---- rows and roles ----

int ShareModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat, so a valid parent has no children. Without an account or path the model
    // reports no rows, whatever _shares holds.
    if (parent.isValid() || !_accountState || _localPath.isEmpty())
        return 0;
    return _shares.size();
}

// Delegates in QML use these names, so renaming one breaks them without a compile error. The names
// of the base class are kept, which leaves "display" available for Qt::DisplayRole.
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
    // A null result marks a share of another kind. Placeholders and the internal link are plain
    // Share objects, so both casts give null for them and the type-specific roles fall back to an
    // empty value or false.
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
    // A link share carries its own address, while the internal link's comes from the loader. Other
    // rows have none.
    case LinkRole:
        if (linkShare)
            return linkShare->getLink();
        if (share->getShareType() == Share::TypeInternalLink)
            return _loader->privateLinkUrl();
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
    // Meaningful only where ExpireDateEnabledRole is true; that role tells whether the share has a
    // valid date at all.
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
    // Passwords are not read from the share. What can be shown is one the editor still remembers
    // as recently used, and only while the share is protected.
    case PasswordRole:
        if (share->isPasswordSet() && _editor->hasRecentPassword(share->getId()))
            return _editor->recentPassword(share->getId());
        return {};
    // Public links and email shares follow separate server settings; no other type has an enforced
    // password.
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
        return int(sharedItemType());
    case SharedItemIsFolderRole:
        return _loader->itemType() == ShareLoader::ItemType::Folder
            || _loader->itemType() == ShareLoader::ItemType::EncryptedFolder
            || _loader->itemType() == ShareLoader::ItemType::EncryptedTopLevelFolder;
    case SharedItemIsEncryptedRole:
        return _loader->isEncryptedItem();
    // The editor keeps one flag, not one per share, so every row returns the same value here.
    case IsSharePermissionsChangeInProgress:
        return _editor->permissionChangeInProgress();
    case HideDownloadEnabledRole:
        return linkShare ? linkShare->getHideDownload() : false;
    case IsHideDownloadEnabledChangeInProgress:
        return _editor->hideDownloadChangeInProgress();
    case ResharingAllowedRole:
        return bool(share->getPermissions() & SharePermissionShare);
    // Shown only for a share with a single user of an encrypted item. The fingerprint is the one
    // pinned for that recipient in this account's trust store; an empty string means that none is
    // pinned or that the role does not apply.
    case CertificateFingerprintRole: {
        if (share->getShareType() != Share::TypeUser || !share->getShareWith() || !_loader->isEncryptedItem()
            || !_accountState || !_accountState->account())
            return QString();
        const QByteArray pinned
            = E2eeTrustStore(_accountState->account()->id()).pinnedFingerprint(share->getShareWith()->shareWith());
        return pinned.isEmpty() ? QString() : Utility::formatFingerprint(pinned);
    }
    }
    return {};
}

// Chooses the row's title. Link shares are named by kind and label, so the label "Plans" gives
// "Share link (Plans)"; the special rows have fixed texts, and the rest show the recipient. The
// second argument is true when another row has the same recipient name.
QString ShareModel::displayStringForShare(const SharePtr &share, bool showShareWith) const
{
    if (const auto linkShare = share.objectCast<LinkShare>()) {
        // Both conditions must hold: the item is a folder that supports secure file drop, and the
        // link allows creating files.
        const QString base = _loader->isSecureFileDropSupportedFolder()
                && (share->getPermissions() & SharePermissionCreate)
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
        qCWarning(lcShareModel) << "displayStringForShare:"
                                << "Unable to provide good display string for share";
        return QStringLiteral("Share");
    }
    // Two recipients that both format as "Guest" become "Guest (g17)" and "Guest (g42)", so the
    // rows can be told apart.
    if (showShareWith)
        return QStringLiteral("%1 (%2)").arg(sharee->format(), sharee->shareWith());
    return sharee->format();
}

// Types without a picture of their own, such as remote and team shares, return an empty string,
// which the view has to handle.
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

// Only users have an avatar; groups, links and others return an empty string. For the recipient id
// u1 the path is remote.php/dav/avatars/u1/64.png below the account's server address, loaded
// through the image provider in front of it.
QString ShareModel::avatarUrlForShare(const SharePtr &share) const
{
    const ShareePtr sharee = share->getShareWith();
    if (!sharee || sharee->type() != Sharee::User || !_accountState || !_accountState->account())
        return QString();
    const QString path
        = QStringLiteral("remote.php/dav/avatars/%1/%2.png").arg(sharee->shareWith(), QString::number(64));
    const QUrl url = Utility::concatUrlPath(_accountState->account()->url(), path, QUrlQuery());
    return QStringLiteral("image://tray-image-provider/") + url.toString();
}

// Tells whether the server insists on an expiry date for this type of share. Email shares follow
// the setting for public links; users, groups, teams and rooms share the internal one. Special
// rows are never enforced.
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

// The latest date the server accepts, as midnight UTC, or 0 when there is no limit. With 7 days
// configured the result is the date seven days from today. The default branch is reached only by
// the internal types, because expireDateEnforcedForShare() has already turned away the others.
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

// ---- properties ----

AccountState *ShareModel::accountState() const
{
    return _accountState;
}

bool ShareModel::accountConnected() const
{
    return _accountState && _accountState->isConnected();
}

// Guards access to the account. Callers test it first and reach the capabilities behind && or
// after an early return, so they never dereference a null account.
bool ShareModel::validCapabilities() const
{
    return _accountState && _accountState->account() && _accountState->account()->capabilities().isValid();
}

bool ShareModel::sharingEnabled() const
{
    return validCapabilities() && _accountState->account()->capabilities().shareAPI();
}

// The theme and the server must both permit public links. handlePlaceholderLinkShare() tests the
// same conditions before it offers the placeholder.
bool ShareModel::publicLinkSharesEnabled() const
{
    return Theme::instance()->linkSharing() && validCapabilities()
        && _accountState->account()->capabilities().sharePublicLink();
}

// Depends on the theme alone, not on the account or the server.
bool ShareModel::userGroupSharingEnabled() const
{
    return Theme::instance()->userGroupSharing();
}

// Starts from the journal's view of the item and may change when the PROPFIND answers;
// sharePermissionsChanged tells when to read it again.
bool ShareModel::canShare() const
{
    return _loader->maxSharingPermissions() & SharePermissionShare;
}

bool ShareModel::serverAllowsResharing() const
{
    return validCapabilities() && _accountState->account()->capabilities().shareResharing();
}

// Wraps each pointer in a QVariant, since QML cannot read a list of shared pointers directly.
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
    // Adds a share as a new row, or replaces the object in its row if the id is already shown.
    // Fetched shares, new links and placeholders all come through here, which keeps the row, the
    // index and the signal connections in step.
    if (!share)
        return;
    const QString id = share->getId();
    // An unknown id yields a default index, which is invalid and leads to the insertion below.
    const QPersistentModelIndex existing = _shareIdIndex.value(id);
    if (existing.isValid()) {
        _shares[existing.row()] = share;
        emit dataChanged(existing, existing, {});
    } else {
        // The internal link stays the last row, whichever answer came first.
        int row = _shares.size();
        // With the rows A and internal link the size is 2; the last row is the internal link, so
        // the new share goes in at 1 and the order becomes A, new share, internal link.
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
    // Created after endInsertRows(), because index() is valid only for an existing row. Being
    // persistent, it follows its row when others are inserted or removed before it.
    _shareIdIndex.insert(id, QPersistentModelIndex(index(_shares.indexOf(share))));
    connectShareSignals(share);
    // May call back into this method with a placeholder. The nested call then finds that
    // placeholder among the rows and adds nothing more, so the recursion ends there.
    handleLinkShare();
    emit sharesChanged();
}

void ShareModel::connectShareSignals(const SharePtr &share)
{
    // The handlers capture the id and not the share. They look up the row when the signal arrives,
    // wherever it has moved by then, and do nothing if it is gone; the share is not kept alive by
    // its own connections.
    const QString id = share->getId();
    Share *object = share.data();
    // A replaced share object is connected again; drop old connections to avoid doubled reactions.
    disconnect(object, nullptr, this, nullptr);

    connect(object, &Share::serverError, this, [this](int code, const QString &message) {
        qCWarning(lcShareModel) << "Error from server from Share class" << code << message;
        emit serverError(code, message);
    });
    // The editor hears of the refusal first, so that a view reading the password roles again after
    // sharePasswordSet() gets the state that follows it.
    connect(object, &Share::passwordSetError, this, [this, id](int code, const QString &message) {
        _editor->passwordRefused(id);
        sharePasswordSet(id);
        emit passwordSetError(id, code, message);
    });
    connect(object, &Share::shareDeleted, this, [this, id] { slotRemoveShareWithId(id); });
    connect(object, &Share::permissionsSet, this, [this, id] { sharePermissionsSet(id); });
    connect(object, &Share::passwordSet, this, [this, id] { sharePasswordSet(id); });

    // Notes and expiry dates exist on both kinds of share, but each class declares its own
    // signals, so they are connected separately. Name, label and hidden download concern link
    // shares only.
    if (auto *linkShare = qobject_cast<LinkShare *>(object)) {
        connect(linkShare, &LinkShare::noteSet, this, [this, id] { shareNoteSet(id); });
        connect(linkShare, &LinkShare::nameSet, this, [this, id] { shareNameSet(id); });
        connect(linkShare, &LinkShare::labelSet, this, [this, id] { shareLabelSet(id); });
        connect(linkShare, &LinkShare::expireDateSet, this, [this, id] { shareExpireDateSet(id); });
        connect(linkShare, &Share::hideDownloadSet, this, [this, id] { hideDownloadSet(id); });
    } else if (auto *userGroupShare = qobject_cast<UserGroupShare *>(object)) {
        connect(userGroupShare, &UserGroupShare::noteSet, this, [this, id] { shareNoteSet(id); });
        connect(userGroupShare, &UserGroupShare::expireDateSet, this, [this, id] { shareExpireDateSet(id); });
    }
}

void ShareModel::slotRemoveShareWithId(const QString &shareId)
{
    // Removes the row once the server has confirmed the deletion, or when a placeholder is no
    // longer needed. An id without an entry is ignored, so a repeated signal does no harm.
    if (_shares.isEmpty() || shareId.isEmpty() || !_shareIdIndex.contains(shareId))
        return;
    _editor->forgetShare(shareId);
    // Taken out of the hash first: removing the row invalidates the persistent index, and the
    // entry would be left behind useless. The row number is read before that happens.
    const QPersistentModelIndex shareIndex = _shareIdIndex.take(shareId);
    if (!shareIndex.isValid() || shareIndex.model() != this || shareIndex.parent().isValid()) {
        qCWarning(lcShareModel) << "Won't remove share with id:" << shareId << ", invalid share index: " << shareIndex;
        return;
    }

    const int row = shareIndex.row();
    // This copy keeps the object alive after _shares lets go of it; its address is still needed as
    // a key below.
    const SharePtr share = _shares.at(row);
    if (const ShareePtr sharee = share->getShareWith()) {
        _sharees.removeAll(sharee);
        emit shareesChanged();
    }

    beginRemoveRows({}, row, row);
    _shares.removeAt(row);
    endRemoveRows();

    // All members point to the same set, so taking the share out here changes it for the others
    // too.
    if (const auto group = _duplicateNameGroups.take(share.data())) {
        group->remove(share.data());
        // A single remaining share no longer has a duplicate, and its title loses the suffix. Of
        // three rows with one name, removing the first leaves two and changes nothing; removing
        // the second leaves one, which is then announced.
        if (group->size() == 1) {
            const Share *last = *group->cbegin();
            _duplicateNameGroups.remove(last);
            for (int i = 0; i < _shares.size(); ++i) {
                if (_shares.at(i).data() == last)
                    emit dataChanged(index(i), index(i), {Qt::DisplayRole});
            }
        }
    }

    // If the removed row was the last link share, this brings the placeholder back. If it was the
    // placeholder itself, a link share is present and nothing is added.
    handleLinkShare();
    emit sharesChanged();
}

// Finds rows whose recipients have the same formatted name by comparing each row with those after
// it. For the names A, B, A the first row opens a group and the third joins it; the second gets
// none, and the third is skipped when its own turn comes. A share is in the hash only if its name
// occurs at least twice.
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
            // The set is created at the first match, so a name that occurs once never gets a
            // group.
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

// Keeps the rule that an unencrypted item shows either real link shares or one placeholder for
// making the first. Both flags are gathered before anything changes, since adding or removing a
// row during the loop would invalidate its iterators.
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
    // The placeholder is offered only where theme and server permit public links, and only after
    // updateData() has created it.
    if (!linkShareFound && !placeholderFound && Theme::instance()->linkSharing() && validCapabilities()
        && _accountState->account()->capabilities().sharePublicLink() && _placeholderLinkShare) {
        slotAddShare(_placeholderLinkShare);
    }
    emit sharesChanged();
}

// The same exchange for an encrypted folder that accepts secure file drops, with a placeholder of
// its own.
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

// Called after every added or removed row. An encrypted item without support for secure file drop
// falls through both branches and gets no placeholder.
void ShareModel::handleLinkShare()
{
    if (!_loader->isEncryptedItem())
        handlePlaceholderLinkShare();
    else if (_loader->isSecureFileDropSupportedFolder())
        handleSecureFileDropLinkShare();
}

// ---- changes ----

QString ShareModel::generatePassword() const
{
    return ShareEditor::generatePassword();
}

void ShareModel::createNewLinkShare()
{
    _editor->createLinkShare();
}

void ShareModel::createNewLinkShareWithPassword(const QString &password)
{
    _editor->createLinkShareWithPassword(password);
}

void ShareModel::createNewUserGroupShare(const ShareePtr &sharee)
{
    _editor->createUserGroupShare(sharee);
}

void ShareModel::createNewUserGroupShareFromQml(const QVariant &sharee)
{
    // QML passes shares and recipients as QVariant. value() gives a null pointer if the variant
    // holds something else, so the methods behind these wrappers must expect null.
    createNewUserGroupShare(sharee.value<ShareePtr>());
}

void ShareModel::createNewUserGroupShareWithPassword(const ShareePtr &sharee, const QString &password)
{
    _editor->createUserGroupShareWithPassword(sharee, password);
}

void ShareModel::createNewUserGroupShareWithPasswordFromQml(const QVariant &sharee, const QString &password)
{
    createNewUserGroupShareWithPassword(sharee.value<ShareePtr>(), password);
}

void ShareModel::deleteShare(const SharePtr &share)
{
    _editor->deleteShare(share);
}

void ShareModel::deleteShareFromQml(const QVariant &share)
{
    deleteShare(share.value<SharePtr>());
}

void ShareModel::changePermissionModeFromQml(const QVariant &shareVariant, SharePermissionsMode mode)
{
    const auto share = shareVariant.value<SharePtr>();
    // One change of permissions at a time: while the editor still waits for an answer, another
    // request is dropped.
    if (!share || _editor->permissionChangeInProgress())
        return;
    const QPersistentModelIndex shareIndex = _shareIdIndex.value(share->getId());
    if (!shareIndex.isValid() || shareIndex.parent().isValid()) {
        qCWarning(lcShareModel) << "Can't change permission mode for:" << share->getId()
                                << ", invalid share index: " << shareIndex;
        return;
    }
    // Read through the model's own role, so the comparison uses the same mode the view shows.
    // Choosing the current mode sends nothing.
    const auto current = shareIndex.data(CurrentPermissionModeRole).value<SharePermissionsMode>();
    if (mode == current)
        return;
    // The new permissions are built from the mode alone, not from the share's present ones. View
    // only is the starting value, and the two other modes replace it.
    int permissions = SharePermissionRead;
    if (mode == SharePermissionsMode::ModeUploadAndEditing)
        permissions = SharePermissionRead | SharePermissionUpdate | SharePermissionCreate | SharePermissionDelete;
    else if (mode == SharePermissionsMode::ModeFileDropOnly)
        permissions = SharePermissionCreate;
    _editor->setPermissions(share, Share::Permissions(permissions));
}

void ShareModel::toggleShareAllowEditing(const SharePtr &share, bool enable)
{
    if (!share)
        return;
    // Changes one bit in a copy and sends the whole set, so the other permissions stay as they
    // are.
    auto permissions = share->getPermissions();
    permissions.setFlag(SharePermissionUpdate, enable);
    _editor->setPermissions(share, permissions);
}

void ShareModel::toggleShareAllowEditingFromQml(const QVariant &share, bool enable)
{
    toggleShareAllowEditing(share.value<SharePtr>(), enable);
}

void ShareModel::toggleShareAllowResharing(const SharePtr &share, bool enable)
{
    if (!share)
        return;
    auto permissions = share->getPermissions();
    permissions.setFlag(SharePermissionShare, enable);
    _editor->setPermissions(share, permissions);
}

void ShareModel::toggleShareAllowResharingFromQml(const QVariant &share, bool enable)
{
    toggleShareAllowResharing(share.value<SharePtr>(), enable);
}

void ShareModel::toggleHideDownloadFromQml(const QVariant &share, bool enable)
{
    // The cast gives null for a share that is not a link, and the editor is then called with that
    // null.
    _editor->setHideDownload(share.value<SharePtr>().objectCast<LinkShare>(), enable);
}

void ShareModel::toggleSharePasswordProtect(const SharePtr &share, bool enable)
{
    _editor->setPasswordProtect(share, enable);
}

void ShareModel::toggleSharePasswordProtectFromQml(const QVariant &share, bool enable)
{
    toggleSharePasswordProtect(share.value<SharePtr>(), enable);
}

void ShareModel::toggleShareExpirationDate(const SharePtr &share, bool enable)
{
    // Switching on proposes tomorrow as the date. Switching off sends an invalid QDate, the same
    // state that ExpireDateEnabledRole reports as no expiry.
    if (share)
        _editor->setExpireDate(share, enable ? QDate::currentDate().addDays(1) : QDate());
}

void ShareModel::toggleShareExpirationDateFromQml(const QVariant &share, bool enable)
{
    toggleShareExpirationDate(share.value<SharePtr>(), enable);
}

void ShareModel::setShareExpireDate(const SharePtr &share, qlonglong milliseconds)
{
    // Reads the day in UTC, the reverse of utcMidnightMsecs(): 86400000 is the day after the
    // epoch. In local time west of Greenwich, midnight UTC would still fall on the day before.
    if (share)
        _editor->setExpireDate(share, QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC).date());
}

void ShareModel::setShareExpireDateFromQml(const QVariant &share, const QVariant &milliseconds)
{
    setShareExpireDate(share.value<SharePtr>(), milliseconds.toLongLong());
}

void ShareModel::setSharePassword(const SharePtr &share, const QString &password)
{
    _editor->setPassword(share, password);
}

void ShareModel::setSharePasswordFromQml(const QVariant &share, const QString &password)
{
    setSharePassword(share.value<SharePtr>(), password);
}

void ShareModel::setShareNote(const SharePtr &share, const QString &note)
{
    _editor->setNote(share, note);
}

void ShareModel::setShareNoteFromQml(const QVariant &share, const QString &note)
{
    setShareNote(share.value<SharePtr>(), note);
}

void ShareModel::setLinkShareLabel(const LinkSharePtr &linkShare, const QString &label)
{
    _editor->setLabel(linkShare, label);
}

void ShareModel::setLinkShareLabelFromQml(const QVariant &linkShare, const QString &label)
{
    // Goes by way of SharePtr because ShareRole hands QML that type; a QVariant holding it does
    // not convert to LinkSharePtr by itself.
    setLinkShareLabel(linkShare.value<SharePtr>().objectCast<LinkShare>(), label);
}

// ---- rows the server's confirmations change ----

void ShareModel::emitRowChanged(const QString &shareId, const QList<int> &roles)
{
    // Announces a change in one row, limited to the given roles. An unknown id is ignored, which
    // covers answers that arrive after the row was removed.
    if (shareId.isEmpty() || !_shareIdIndex.contains(shareId))
        return;
    const QPersistentModelIndex shareIndex = _shareIdIndex.value(shareId);
    if (!shareIndex.isValid())
        return;
    const QModelIndex changed = index(shareIndex.row());
    emit dataChanged(changed, changed, roles);
}

void ShareModel::sharePermissionsSet(const QString &shareId)
{
    // Tested here as well as in emitRowChanged(), so that the editor gets no confirmation for a
    // share that is no longer listed; slotRemoveShareWithId() has already told it to forget that
    // one.
    if (shareId.isEmpty() || !_shareIdIndex.contains(shareId))
        return;
    emitRowChanged(shareId, {EditingAllowedRole, CurrentPermissionModeRole, ResharingAllowedRole});
    _editor->permissionsConfirmed(shareId);
}

void ShareModel::sharePasswordSet(const QString &shareId)
{
    // Serves both success and refusal: connectShareSignals() calls it for passwordSet and for
    // passwordSetError.
    emitRowChanged(shareId, {PasswordProtectEnabledRole, PasswordRole});
}

void ShareModel::shareNoteSet(const QString &shareId)
{
    emitRowChanged(shareId, {NoteEnabledRole, NoteRole});
}

void ShareModel::hideDownloadSet(const QString &shareId)
{
    // The same guard as in sharePermissionsSet(): the editor is told only about shares still in
    // the list.
    if (shareId.isEmpty() || !_shareIdIndex.contains(shareId))
        return;
    emitRowChanged(shareId, {HideDownloadEnabledRole});
    _editor->hideDownloadConfirmed(shareId);
}

void ShareModel::shareNameSet(const QString &shareId)
{
    emitRowChanged(shareId, {LinkShareNameRole});
}

void ShareModel::shareLabelSet(const QString &shareId)
{
    // The label is part of a link share's title in displayStringForShare(), so the display role
    // changes with it. The name is not, which is why shareNameSet() announces only its own role.
    emitRowChanged(shareId, {Qt::DisplayRole, LinkShareLabelRole});
}

void ShareModel::shareExpireDateSet(const QString &shareId)
{
    emitRowChanged(shareId, {ExpireDateEnabledRole, ExpireDateRole});
}

} // namespace Kiv
