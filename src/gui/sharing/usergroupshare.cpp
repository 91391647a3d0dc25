/*
 * Changes a share's note and expiry date on the server and mirrors them locally. Each setter
 * starts a job and returns; the matching slot stores the value once the job finishes and then
 * emits the signal. Until then the getters answer with the old value.
 */
#include "sharing/usergroupshare.h"

#include "sharing/linkshare.h"
#include "sharing/ocssharejob.h"

#include <QJsonDocument>

namespace Kiv {

UserGroupShare::UserGroupShare(AccountPtr account, const QString &id, const QString &uidOwner,
    const QString &uidFileOwner, const QString &ownerDisplayName, const QString &path, ShareType shareType,
    bool isPasswordSet, Permissions permissions, const ShareePtr &shareWith, const QDate &expireDate,
    const QString &note)
    : Share(std::move(account), id, uidOwner, uidFileOwner, ownerDisplayName, path, shareType, isPasswordSet,
        permissions, shareWith)
    , _note(note)
    , _expireDate(expireDate)
{
}

void UserGroupShare::setNote(const QString &note)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &UserGroupShare::slotNoteSet);
    // Only the failure itself is passed on, without code or message; _note keeps its former value.
    connect(job, &OcsJob::ocsError, this, [this] { emit noteSetError(); });
    job->updateNote(getId(), note);
}

void UserGroupShare::setExpireDate(const QDate &expireDate)
{
    // Two null dates compare equal, so clearing a date that isn't set ends here too, with the
    // signal emitted before the setter returns.
    if (expireDate == _expireDate) {
        emit expireDateSet();
        return;
    }
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &UserGroupShare::slotExpireDateSet);
    connect(job, &OcsJob::ocsError, this, &UserGroupShare::slotOcsError);
    job->updateExpireDate(getId(), expireDate);
}

void UserGroupShare::slotNoteSet(const QJsonDocument &, const QVariant &value)
{
    _note = value.toString();
    emit noteSet();
}

void UserGroupShare::slotExpireDateSet(const QJsonDocument &reply, const QVariant &value)
{
    // Stored before the signal, so a handler that calls getExpireDate() already reads the new
    // date.
    _expireDate = expireDateFromReply(reply, value);
    emit expireDateSet();
}

} // namespace Kiv
