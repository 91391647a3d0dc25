/*
 * Changes a public link share on the server and mirrors the result locally. Each setter starts a
 * job from makeJob and leaves its field untouched; the matching slot stores the value and emits
 * the change signal when the job reports success. Until then, and after an error, the getters
 * return the old value.
 */
#include "sharing/linkshare.h"

#include "sharing/ocssharejob.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace Kiv {

// Missing keys give empty objects, so a reply without the entry, or with null in it, falls through
// to the sent value. The zeros in the format are literal: "2030-01-31 00:00:00" gives 31 January
// 2030, while another time of day gives an invalid date.
QDate expireDateFromReply(const QJsonDocument &reply, const QVariant &sentValue)
{
    const QJsonValue expiration = reply.object()
                                      .value(QLatin1String("ocs"))
                                      .toObject()
                                      .value(QLatin1String("data"))
                                      .toObject()
                                      .value(QLatin1String("expiration"));
    if (expiration.isString())
        return QDate::fromString(expiration.toString(), QStringLiteral("yyyy-MM-dd 00:00:00"));
    return sentValue.toDate();
}

LinkShare::LinkShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner,
    const QString &ownerDisplayName, const QString &path, const QString &name, const QString &token,
    Permissions permissions, bool isPasswordSet, const QUrl &url, const QDate &expireDate, const QString &note,
    const QString &label, bool hideDownload)
    : Share(std::move(account), id, uidOwner, uidFileOwner, ownerDisplayName, path, TypeLink, isPasswordSet,
        permissions)
    , _name(name)
    , _token(token)
    , _note(note)
    , _expireDate(expireDate)
    , _url(url)
    , _label(label)
    , _hideDownload(hideDownload)
{
}

// Works on a copy of the link: the path "/s/abc" becomes "/s/abc/download", and a query stays in
// place. The path is read and written in decoded form, so that a percent sign in it is not taken
// for an escape.
QUrl LinkShare::getDirectDownloadLink() const
{
    QUrl url = _url;
    url.setPath(url.path(QUrl::FullyDecoded) + QStringLiteral("/download"), QUrl::DecodedMode);
    return url;
}

// Connects the error path shared by the setters; each setter adds its own success slot before it
// starts the request.
OcsShareJob *LinkShare::makeJob()
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsJob::ocsError, this, &LinkShare::slotOcsError);
    return job;
}

void LinkShare::setName(const QString &name)
{
    auto *job = makeJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &LinkShare::slotNameSet);
    job->updateName(getId(), name);
}

void LinkShare::setNote(const QString &note)
{
    auto *job = makeJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &LinkShare::slotNoteSet);
    job->updateNote(getId(), note);
}

void LinkShare::setExpireDate(const QDate &expireDate)
{
    auto *job = makeJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &LinkShare::slotExpireDateSet);
    job->updateExpireDate(getId(), expireDate);
}

void LinkShare::setLabel(const QString &label)
{
    auto *job = makeJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &LinkShare::slotLabelSet);
    job->updateLabel(getId(), label);
}

void LinkShare::setHideDownload(bool hideDownload)
{
    auto *job = makeJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &LinkShare::slotHideDownloadSet);
    job->updateHideDownload(getId(), hideDownload);
}

void LinkShare::slotNoteSet(const QJsonDocument &, const QVariant &value)
{
    _note = value.toString();
    emit noteSet();
}

void LinkShare::slotExpireDateSet(const QJsonDocument &reply, const QVariant &value)
{
    _expireDate = expireDateFromReply(reply, value);
    emit expireDateSet();
}

void LinkShare::slotNameSet(const QJsonDocument &, const QVariant &value)
{
    _name = value.toString();
    emit nameSet();
}

// Emits only on a real change, unlike the slots for the name and the note, which signal on each
// success.
void LinkShare::slotLabelSet(const QJsonDocument &, const QVariant &value)
{
    if (_label != value.toString()) {
        _label = value.toString();
        emit labelSet();
    }
}

void LinkShare::slotHideDownloadSet(const QJsonDocument &, const QVariant &value)
{
    // An invalid value would turn into false and clear the flag, so it is ignored.
    if (!value.isValid())
        return;
    _hideDownload = value.toBool();
    emit hideDownloadSet();
}

} // namespace Kiv
