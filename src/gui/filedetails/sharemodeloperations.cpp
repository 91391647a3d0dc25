// The share model's changes to shares: creating link, user and group shares, deleting them (from an
// encrypted folder's metadata too), each setting of a share, the rows that change once the server
// confirmed, and new share passwords.
#include "sharemodel.h"

#include "accounts/accountstate.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "sharing/linkshare.h"
#include "sharing/sharemanager.h"
#include "sharing/usergroupshare.h"

#include <QDateTime>
#include <QLoggingCategory>

#include <openssl/rand.h>

#include <array>
#include <random>

// Turns user actions into requests on the share manager or on a single share, and announces
// changed rows afterwards. The FromQml methods unwrap a QVariant and mostly forward to a typed
// method, where a variant of the wrong type arrives as a null pointer and is ignored. Setters do
// not touch the rows' data themselves; the slots ending in Set later emit dataChanged for the
// roles concerned, finding the row through _shareIdIndex. Permission and hide-download changes
// also hold an in-progress flag from the request until the matching slot, which blocks a second
// change meanwhile.
Q_DECLARE_LOGGING_CATEGORY(lcShareModel)

namespace Kiv {

namespace {

// A plain prefix test would confuse siblings, so the match must end at a path boundary. For the
// remote /Docs, both /Docs and /Docs/a match, but /Docs2 does not, because its character at
// position 5 is 2 and not a slash. A remote ending in a slash, such as the root, already ends at a
// boundary.
bool isBelowRemotePath(const QString &path, const QString &remote)
{
    if (!path.startsWith(remote))
        return false;
    return path.size() == remote.size() || remote.endsWith(QLatin1Char('/'))
        || path.at(remote.size()) == QLatin1Char('/');
}

} // namespace

// Encrypted items are refused unless the folder supports secure file drop, which then gets its own
// kind of request. The result comes back through the manager's signals connected in
// initShareManager.
void ShareModel::createNewLinkShare()
{
    if (isEncryptedItem() && !isSecureFileDropSupportedFolder()) {
        qCWarning(lcShareModel) << "Attempt to create a link share for non-root encrypted folder or a file.";
        return;
    }
    if (!_manager)
        return;
    // A password is generated up front only when the server's capabilities ask for an optional
    // one; otherwise an empty string is passed on.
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

// Picks one of three ways: ask for a password first, share an encrypted folder, or send an
// ordinary request. Both kinds of request ask for the highest permissions known for the item.
void ShareModel::createNewUserGroupShare(const ShareePtr &sharee)
{
    if (!sharee || !_manager)
        return;
    qCInfo(lcShareModel) << "Creating new user/group share for sharee: " << sharee->format();

    // Where the server enforces passwords for mail shares, nothing is requested yet. The signal
    // asks for a password, and createNewUserGroupShareWithPassword can then send the request with
    // it.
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
        _manager->requestNewE2eeUserGroupShare(_sharePath, sharee, Share::Permissions(_maxSharingPermissions),
            QString());
        return;
    }
    // The cast relies on the sharee's type numbers matching those of Share::ShareType, so the two
    // enums must be changed together.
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

// User and group shares of an encrypted item must first leave the folder's metadata, so they take
// the longer way through slotDeleteE2EeShare. Others, links included, are deleted directly.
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

// Works in two steps: a job removes the sharee from the encrypted folder's metadata, and the share
// itself is deleted once that has succeeded. The job needs the journal and remote path of the
// local sync folder, so that folder is looked up first.
void ShareModel::slotDeleteE2EeShare(const SharePtr &share)
{
    if (!share || !_manager || !_accountState)
        return;
    const AccountPtr account = _accountState->account();
    QString alias;
    if (_folderMan) {
        for (Folder *folder : _folderMan->folderMap()) {
            // Folders of other accounts are skipped because two accounts can use the same remote
            // path, and a path match alone could pick the wrong journal.
            if (!folder->accountState() || folder->accountState()->account() != account)
                continue;
            if (isBelowRemotePath(share->path(), folder->remotePath()))
                alias = folder->alias();
        }
    }
    Folder *folder = _folderMan ? _folderMan->folderByAlias(alias) : nullptr;
    if (!folder) {
        // This 404 is raised locally when no sync folder covers the share's path; no request has
        // been sent at that point.
        emit serverError(404, tr("Could not find local folder for %1").arg(share->path()));
        return;
    }
    const ShareePtr sharee = share->getShareWith();
    auto *job = new UpdateE2eeFolderUsersMetadataJob(account, folder->journal(), folder->remotePath(),
        UpdateE2eeFolderUsersMetadataJob::Remove, share->path(), sharee ? sharee->shareWith() : QString(),
        QSslCertificate());
    // As a child of the manager, the job is destroyed along with it if it is still around then.
    job->setParent(_manager.data());
    // The share is captured by value, so it stays alive until the job reports back. Any code but
    // 200 keeps the share and passes the error on, so a share is not deleted while its sharee may
    // still be in the metadata.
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

// Replaces the whole permission set with the one for the chosen mode. Ignored while another
// permission change is running, for a share without a valid top-level row, or when the mode is
// already the current one.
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
    // The current mode is read through the model's own role, so the comparison uses what the view
    // shows and choosing the same mode again costs no request.
    const auto current = shareIndex.data(CurrentPermissionModeRole).value<SharePermissionsMode>();
    if (mode == current)
        return;
    // Read is the result for any mode not named below. Upload and editing adds update, create and
    // delete to it, while file drop replaces it with create alone, so reading is not granted
    // there.
    int permissions = SharePermissionRead;
    if (mode == SharePermissionsMode::ModeUploadAndEditing)
        permissions = SharePermissionRead | SharePermissionUpdate | SharePermissionCreate | SharePermissionDelete;
    else if (mode == SharePermissionsMode::ModeFileDropOnly)
        permissions = SharePermissionCreate;
    // The flag goes up before the request, so a second change is refused until
    // slotSharePermissionsSet takes it down.
    setSharePermissionChangeInProgress(share->getId(), true);
    share->setPermissions(Share::Permissions(permissions));
}

// Starts from the share's present permissions and switches the update bit alone, so the others,
// such as resharing, survive. toggleShareAllowResharing does the same with the share bit.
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

// The cast yields null for shares that are not links, which ends the call here. The in-progress
// flag is separate from the one for permissions, so the two kinds of change do not block each
// other.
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
        // The plain password is kept under the share's id before the request goes out, so it is
        // already there when the confirmation triggers slotSharePasswordSet. setSharePassword
        // keeps the same order.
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

// Link shares and user or group shares each have their own setter, so the date is routed by the
// share's actual class. Shares of other classes are left alone without notice.
static void setExpireDateOf(const SharePtr &share, const QDate &date)
{
    if (const auto linkShare = share.objectCast<LinkShare>())
        linkShare->setExpireDate(date);
    else if (const auto userGroupShare = share.objectCast<UserGroupShare>())
        userGroupShare->setExpireDate(date);
}

// Switching on starts with tomorrow as the date: on 30 April it becomes 1 May. Switching off sends
// a null QDate, meaning no expiry.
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

// Takes milliseconds since the epoch and reads the day in UTC, so the local time zone cannot shift
// it. 86399999 is still 1 January 1970, and 86400000 is 2 January.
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

// Needs no null check of its own: casting a null share gives null in both branches, and nothing
// happens.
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

// The variant holds a SharePtr, so it is unwrapped as that first and cast to a link share second.
// A share of another class becomes null and is ignored.
void ShareModel::setLinkShareLabelFromQml(const QVariant &linkShare, const QString &label)
{
    setLinkShareLabel(linkShare.value<SharePtr>().objectCast<LinkShare>(), label);
}

// One flag serves the whole model, so a running change on one share also holds back permission
// changes on the others. The row is announced only when the flag really flips.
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

// Unknown or empty ids are ignored, which lets the slots below pass on whatever id they receive.
// The persistent index follows the row when rows move and turns invalid when the row is removed,
// hence the second check.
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
    // The new permission values are announced first and the flag is cleared after, so the row is
    // still marked as busy while views pick them up. slotHideDownloadSet follows the same order.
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

// Shared pointers compare by address, so only this very object is removed, not another sharee with
// the same content. The signal is sent even if nothing matched.
void ShareModel::slotRemoveSharee(const ShareePtr &sharee)
{
    _sharees.removeAll(sharee);
    emit shareesChanged();
}

// Draws 24 random printable characters, then adds one character for each class that is missing:
// digit, upper case, lower case and special. The result has 24 to 28 characters, or is empty if
// the random source fails.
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
    // Maps each byte to the printable ASCII range 33 to 126, which leaves out the space. Byte 0
    // gives 33, 93 gives 126, 94 starts again at 33, and 255 gives 67 + 33 = 100, the letter d.
    for (unsigned char byte : bytes)
        password.append(QChar(byte % 94 + 33));

    std::random_device seedSource;
    std::mt19937 generator(seedSource());

    static const QString digits = QStringLiteral("0123456789");
    static const QString upper = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    static const QString lower = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
    static const QString special = QString::fromUtf8(
        "\u00aa\u00ba\\\\/|\"'*+-_\u00b4\u00a8{}\u00b7#$%&()=\\[\\]<>;:@~");
    // Classes are checked one after another against the password as it stands, including
    // characters inserted for an earlier class.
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
        // The character is inserted in front of an existing one, not put in its place, so a class
        // already present cannot be lost. If no digit was drawn, one inserted at position 5 shifts
        // the rest and makes the length 25. The password is not empty here, which keeps the upper
        // bound at 23 or more.
        std::uniform_int_distribution<int> positionDistribution(0, password.size() - 1);
        const int position = positionDistribution(generator);
        std::uniform_int_distribution<int> indexDistribution(0, characterClass->size() - 1);
        password.insert(position, characterClass->at(indexDistribution(generator)));
    }
    return password;
}

} // namespace Kiv
