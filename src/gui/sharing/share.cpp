/*
 * Holds the local state of one share and changes it through the server. Each request gets its own
 * OcsShareJob with a success slot and an error slot connected before it is sent. The success slots
 * apply the value the job hands back and then emit, so a refused request leaves the members as
 * they were.
 */
#include "sharing/share.h"

#include "folders/folderman.h"
#include "sharing/ocssharejob.h"
#include "sharing/sharefolders.h"

#include <QJsonDocument>

namespace Kiv {

Share::Share(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner,
    const QString &ownerDisplayName, const QString &path, ShareType shareType, bool isPasswordSet,
    Permissions permissions, const ShareePtr &shareWith)
    : _account(std::move(account))
    , _id(id)
    , _uidOwner(uidOwner)
    , _uidFileOwner(uidFileOwner)
    , _ownerDisplayName(ownerDisplayName)
    , _path(path)
    , _shareType(shareType)
    , _isPasswordSet(isPasswordSet)
    , _permissions(permissions)
    , _shareWith(shareWith)
{
}

bool Share::isUserGroupShareType(int type)
{
    // Teams (7) are left out, so ShareManager::parseShares builds a plain Share for them.
    return type == TypeUser || type == TypeGroup || type == TypeEmail || type == TypeRemote || type == TypeRoom;
}

void Share::deleteShare()
{
    auto *job = new OcsShareJob(_account);
    // With this share as the receiver, Qt drops the connection if the share is destroyed before
    // the answer comes.
    connect(job, &OcsShareJob::shareJobFinished, this, &Share::slotDeleted);
    connect(job, &OcsJob::ocsError, this, &Share::slotOcsError);
    job->removeShare(getId());
}

void Share::setPermissions(SharePermissions permissions)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &Share::slotPermissionsSet);
    connect(job, &OcsJob::ocsError, this, &Share::slotOcsError);
    job->updatePermissions(getId(), int(permissions));
}

void Share::setPassword(const QString &password)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &Share::slotPasswordSet);
    // Password failures go to passwordSetError instead of serverError, so a view can show them at
    // the password field.
    connect(job, &OcsJob::ocsError, this, &Share::slotSetPasswordError);
    job->updatePassword(getId(), password);
}

void Share::slotOcsError(int statusCode, const QString &message)
{
    emit serverError(statusCode, message);
}

void Share::slotPasswordSet(const QJsonDocument &, const QVariant &value)
{
    // Only the fact that a password exists is kept, not its text; an empty one counts as none.
    _isPasswordSet = !value.toString().isEmpty();
    emit passwordSet();
}

void Share::slotSetPasswordError(int statusCode, const QString &message)
{
    emit passwordSetError(statusCode, message);
}

void Share::setFolderMan(FolderMan *folderMan)
{
    _folderMan = folderMan;
}

void Share::slotDeleted()
{
    // The members are read before the signal, as a receiver may let go of the share. A folder
    // manager that was not set or is already destroyed reads as null, and then nothing is
    // scheduled.
    ShareFolders::scheduleRemoteDiscovery(_folderMan, _account, _path);
    emit shareDeleted();
}

void Share::slotPermissionsSet(const QJsonDocument &, const QVariant &value)
{
    _permissions = Permissions(value.toInt());
    emit permissionsSet();
}

} // namespace Kiv
