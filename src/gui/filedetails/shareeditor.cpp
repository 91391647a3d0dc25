/*
 * Turns the user's wishes about shares into requests, through the loader's share manager for new
 * shares and through the share objects for changes. Permission and hide-download changes raise a
 * flag that blocks further ones until the matching confirmed method is called. Passwords set here
 * are remembered by share id until they are refused or the share is forgotten. In an encrypted
 * item a user or group share leaves the folder's metadata first and is deleted only once that has
 * worked.
 */
#include "shareeditor.h"

#include "accounts/accountstate.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "shareloader.h"
#include "sharemodellog.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "sharing/linkshare.h"
#include "sharing/sharemanager.h"
#include "sharing/usergroupshare.h"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace Kiv {

namespace {

// A plain prefix test would be too wide: "/Docs2/a" starts with "/Docs" but does not lie below it.
// So the path has to end where the remote path ends, or go on with a slash, unless the remote path
// itself ends in one, as "/" does.
bool isBelowRemotePath(const QString &path, const QString &remote)
{
    if (!path.startsWith(remote))
        return false;
    return path.size() == remote.size() || remote.endsWith(QLatin1Char('/'))
        || path.at(remote.size()) == QLatin1Char('/');
}

} // namespace

// Keeps a reference to the loader, not a copy, so the loader has to outlive the editor.
ShareEditor::ShareEditor(const ShareLoader &item, QObject *parent)
    : QObject(parent)
    , _item(item)
{
}

void ShareEditor::createLinkShare()
{
    // Within encrypted items, only a folder that supports secure file drop may get a link; other
    // requests end here without a signal.
    if (_item.isEncryptedItem() && !_item.isSecureFileDropSupportedFolder()) {
        qCWarning(lcShareModel) << "Attempt to create a link share for non-root encrypted folder or a file.";
        return;
    }
    ShareManager *manager = _item.shareManager();
    if (!manager)
        return;
    // The server's capabilities decide whether a generated password goes along with the request.
    const QString password = _item.accountState()->account()->capabilities().sharePublicLinkAskOptionalPassword()
        ? generatePassword()
        : QString();
    if (_item.isSecureFileDropSupportedFolder())
        manager->requestNewSecureFileDropLinkShare(_item.sharePath(), QString(), password);
    else
        manager->requestNewLinkShare(_item.sharePath(), QString(), password);
}

void ShareEditor::createLinkShareWithPassword(const QString &password)
{
    if (ShareManager *manager = _item.shareManager())
        manager->requestNewLinkShare(_item.sharePath(), QString(), password);
}

void ShareEditor::createUserGroupShare(const ShareePtr &sharee)
{
    ShareManager *manager = _item.shareManager();
    if (!sharee || !manager)
        return;
    qCInfo(lcShareModel) << "Creating new user/group share for sharee: " << sharee->format();

    const AccountState *accountState = _item.accountState();
    // No share is made yet on this path: the signal asks for a password, and
    // createUserGroupShareWithPassword() can then make the request. The capabilities have to be
    // valid before their answer counts.
    if (sharee->type() == Sharee::Email && accountState && accountState->account()
        && accountState->account()->capabilities().isValid()
        && accountState->account()->capabilities().shareEmailPasswordEnforced()) {
        emit requestPasswordForEmailSharee(sharee);
        return;
    }
    const auto permissions = Share::Permissions(_item.maxSharingPermissions());
    // Sharing an encrypted folder takes a request of its own, which is made only if a local sync
    // folder is responsible for the item.
    if (_item.isSecureFileDropSupportedFolder()) {
        if (!_item.folder()) {
            qCWarning(lcShareModel) << "Could not share an E2EE folder" << _item.sharePath()
                                    << "no responsible folder found";
            return;
        }
        manager->requestNewE2eeUserGroupShare(_item.sharePath(), sharee, permissions, QString());
        return;
    }
    manager->requestNewUserGroupShare(_item.sharePath(), Share::ShareType(sharee->type()), sharee->shareWith(),
        permissions, QString());
}

void ShareEditor::createUserGroupShareWithPassword(const ShareePtr &sharee, const QString &password)
{
    ShareManager *manager = _item.shareManager();
    if (!sharee || !manager)
        return;
    manager->requestNewUserGroupShare(_item.sharePath(), Share::ShareType(sharee->type()), sharee->shareWith(),
        Share::Permissions(_item.maxSharingPermissions()), password);
}

void ShareEditor::deleteShare(const SharePtr &share)
{
    if (!share)
        return;
    // Link shares of an encrypted item are deleted directly; only user and group shares take the
    // way through the metadata.
    if (_item.isEncryptedItem() && Share::isUserGroupShareType(share->getShareType()))
        deleteE2eeShare(share);
    else
        share->deleteShare();
}

// Finds the local sync folder of the same account whose remote path holds the share, has a job
// take the sharee out of the encrypted folder's metadata, and deletes the share after that. If no
// folder is found, serverError reports 404 and nothing is sent.
void ShareEditor::deleteE2eeShare(const SharePtr &share)
{
    ShareManager *manager = _item.shareManager();
    if (!manager || !_item.accountState())
        return;
    const AccountPtr account = _item.accountState()->account();
    FolderMan *folderMan = _item.folderMan();
    QString alias;
    if (folderMan) {
        for (Folder *folder : folderMan->folderMap()) {
            if (!folder->accountState() || folder->accountState()->account() != account)
                continue;
            // The loop does not stop at a match, so with several matching folders the last one in
            // the map is used.
            if (isBelowRemotePath(share->path(), folder->remotePath()))
                alias = folder->alias();
        }
    }
    Folder *folder = folderMan ? folderMan->folderByAlias(alias) : nullptr;
    if (!folder) {
        emit serverError(404, tr("Could not find local folder for %1").arg(share->path()));
        return;
    }
    const ShareePtr sharee = share->getShareWith();
    auto *job = new UpdateE2eeFolderUsersMetadataJob(account, folder->journal(), folder->remotePath(),
        UpdateE2eeFolderUsersMetadataJob::Remove, share->path(), sharee ? sharee->shareWith() : QString(),
        QSslCertificate());
    job->setParent(manager);
    // The lambda holds its own pointer to the share, which keeps it alive until the job ends. With
    // any code but 200 the share stays, so the share is not dropped while the metadata may still
    // name its user. If the editor is destroyed first, Qt drops the connection and the share is
    // not deleted.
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

void ShareEditor::setPermissions(const SharePtr &share, Share::Permissions permissions)
{
    if (!share || _permissionChangeInProgress)
        return;
    // The flag goes up before the request, so that an answer finds it set. It is one flag for the
    // whole editor: a pending change on one share also holds back changes on the others, until
    // permissionsConfirmed() lowers it.
    setPermissionChangeInProgress(share->getId(), true);
    share->setPermissions(permissions);
}

void ShareEditor::setHideDownload(const LinkSharePtr &share, bool enable)
{
    if (!share || _hideDownloadChangeInProgress)
        return;
    // Same order and same editor-wide flag as in setPermissions(), but counted apart, so the two
    // kinds of change do not block each other.
    setHideDownloadChangeInProgress(share->getId(), true);
    share->setHideDownload(enable);
}

void ShareEditor::setPasswordProtect(const SharePtr &share, bool enable)
{
    if (!share)
        return;
    if (enable)
        setPassword(share, generatePassword());
    else
        share->setPassword(QString());
}

void ShareEditor::setPassword(const SharePtr &share, const QString &password)
{
    if (!share)
        return;
    // Remembered before it is sent, so passwordRefused() finds the entry to remove when the server
    // says no.
    _recentlySetPasswords.insert(share->getId(), password);
    share->setPassword(password);
}

void ShareEditor::setExpireDate(const SharePtr &share, const QDate &date)
{
    // Only link shares and user or group shares are handled here; for other kinds, and for a null
    // share, both casts give null and nothing happens.
    if (const auto linkShare = share.objectCast<LinkShare>())
        linkShare->setExpireDate(date);
    else if (const auto userGroupShare = share.objectCast<UserGroupShare>())
        userGroupShare->setExpireDate(date);
}

void ShareEditor::setNote(const SharePtr &share, const QString &note)
{
    if (const auto linkShare = share.objectCast<LinkShare>())
        linkShare->setNote(note);
    else if (const auto userGroupShare = share.objectCast<UserGroupShare>())
        userGroupShare->setNote(note);
}

void ShareEditor::setLabel(const LinkSharePtr &share, const QString &label)
{
    if (share)
        share->setLabel(label);
}

void ShareEditor::permissionsConfirmed(const QString &shareId)
{
    setPermissionChangeInProgress(shareId, false);
}

void ShareEditor::hideDownloadConfirmed(const QString &shareId)
{
    setHideDownloadChangeInProgress(shareId, false);
}

void ShareEditor::passwordRefused(const QString &shareId)
{
    _recentlySetPasswords.remove(shareId);
}

void ShareEditor::forgetShare(const QString &shareId)
{
    _recentlySetPasswords.remove(shareId);
}

void ShareEditor::setPermissionChangeInProgress(const QString &shareId, bool inProgress)
{
    // Signals only a real flip of the flag; a confirmation that arrives when no change is pending
    // stays silent.
    if (_permissionChangeInProgress == inProgress)
        return;
    _permissionChangeInProgress = inProgress;
    emit permissionChangeInProgressChanged(shareId);
}

void ShareEditor::setHideDownloadChangeInProgress(const QString &shareId, bool inProgress)
{
    if (_hideDownloadChangeInProgress == inProgress)
        return;
    _hideDownloadChangeInProgress = inProgress;
    emit hideDownloadChangeInProgressChanged(shareId);
}

QString ShareEditor::generatePassword()
{
    constexpr int randomLength = 24;
    std::array<unsigned char, randomLength> bytes{};
    if (RAND_bytes(bytes.data(), randomLength) != 1) {
        // Never build a password from bytes the random source did not supply.
        qCWarning(lcShareModel) << "The system's random source failed; no password generated";
        return QString();
    }
    QString password;
    // Maps each byte to one of the 94 printable ASCII characters from 33 '!' to 126 '~': 0 gives
    // '!', 93 gives '~', 94 gives '!' again and 255 gives 67 + 33 = 100, 'd'.
    for (unsigned char byte : bytes)
        password.append(QChar(byte % 94 + 33));

    std::random_device seedSource;
    std::mt19937 generator(seedSource());

    static const QString digits = QStringLiteral("0123456789");
    static const QString upper = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    static const QString lower = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
    static const QString special = QString::fromUtf8(
        "\u00aa\u00ba\\\\/|\"'*+-_\u00b4\u00a8{}\u00b7#$%&()=\\[\\]<>;:@~");
    // Makes sure that each of the four classes occurs. A missing one gets a character inserted,
    // not replaced, so a class already present cannot be lost; the length grows by at most one per
    // class, from 24 up to 28.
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
        // The upper bound is the last existing index, so the new character lands before an
        // existing one and is not put at the end.
        std::uniform_int_distribution<int> positionDistribution(0, password.size() - 1);
        const int position = positionDistribution(generator);
        std::uniform_int_distribution<int> indexDistribution(0, characterClass->size() - 1);
        password.insert(position, characterClass->at(indexDistribution(generator)));
    }
    return password;
}

} // namespace Kiv
