/*
 * Builds one request to the shares endpoint: a public method sets verb, path and parameters, then
 * starts the job itself, so signals are connected beforehand. The update methods all go through
 * update, which keeps the typed value until jobDone hands it back with the reply; after a list,
 * create or delete that value is an invalid QVariant. An object serves one request, since removing
 * and updating append the share id to the path it holds.
 */
#include "sharing/ocssharejob.h"

#include <QJsonDocument>

namespace Kiv {

OcsShareJob::OcsShareJob(const AccountPtr &account)
    : OcsJob(account)
{
    setPath(sharesPath());
    connect(this, &OcsJob::jobFinished, this, &OcsShareJob::jobDone);
}

QString OcsShareJob::sharesPath()
{
    static const QString path = QStringLiteral("ocs/v2.php/apps/files_sharing/api/v1/shares");
    return path;
}

void OcsShareJob::listShares(const QString &path, const QMap<QString, QString> &extraParams)
{
    setVerb("GET");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("reshares"), QStringLiteral("true"));
    for (auto it = extraParams.cbegin(); it != extraParams.cend(); ++it)
        addParam(it.key(), it.value());
    // "No shares for this path" comes as 404 and is a normal answer.
    addPassStatusCode(404);
    start();
}

// Unlike listShares, this adds no pass code for 404.
void OcsShareJob::listSharedWithMe(const QString &path)
{
    setVerb("GET");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shared_with_me"), QStringLiteral("true"));
    start();
}

void OcsShareJob::createLinkShare(const QString &path, const QString &name, const QString &password)
{
    setVerb("POST");
    addParam(QStringLiteral("path"), path);
    // The same number as Share::TypeLink.
    addParam(QStringLiteral("shareType"), QString::number(3));
    // An empty name or password is left out of the request instead of being sent as an empty
    // parameter.
    if (!name.isEmpty())
        addParam(QStringLiteral("name"), name);
    if (!password.isEmpty())
        addParam(QStringLiteral("password"), password);
    // 403: the server wants a password for links; the share manager tells it apart.
    addPassStatusCode(403);
    start();
}

void OcsShareJob::createSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password)
{
    setVerb("POST");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shareType"), QString::number(3));
    // 4 is SharePermissionCreate alone. Without the read bit (1) a visitor can add files but not
    // see what is there.
    addParam(QStringLiteral("permissions"), QString::number(4));
    if (!name.isEmpty())
        addParam(QStringLiteral("name"), name);
    if (!password.isEmpty())
        addParam(QStringLiteral("password"), password);
    // As in createLinkShare, a 403 arrives through shareJobFinished, so the receiver has to check
    // the return code before it reads any share data.
    addPassStatusCode(403);
    start();
}

// The permissions go out as given; ShareManager has already cut them down to what the account
// itself holds.
void OcsShareJob::createUserGroupShare(const QString &path, int shareType, const QString &shareWith, int permissions,
    const QString &password)
{
    setVerb("POST");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shareType"), QString::number(shareType));
    addParam(QStringLiteral("shareWith"), shareWith);
    addParam(QStringLiteral("permissions"), QString::number(permissions));
    if (!password.isEmpty())
        addParam(QStringLiteral("password"), password);
    start();
}

void OcsShareJob::removeShare(const QString &shareId)
{
    appendToPath(shareId);
    setVerb("DELETE");
    start();
}

// `text` is what the server gets, `value` the typed form for the caller. For example,
// updatePermissions with 19 sends "19" and returns the int 19, which Share::slotPermissionsSet
// reads with toInt.
void OcsShareJob::update(const QString &shareId, const QString &name, const QString &text, const QVariant &value)
{
    appendToPath(shareId);
    setVerb("PUT");
    addParam(name, text);
    // Stored before the start, so that jobDone finds it whenever the answer comes.
    _value = value;
    start();
}

void OcsShareJob::updateExpireDate(const QString &shareId, const QDate &date)
{
    // An invalid date is sent as an empty text, and the invalid date itself comes back with the
    // reply.
    const QString text = date.isValid() ? date.toString(QStringLiteral("yyyy-MM-dd")) : QString();
    update(shareId, QStringLiteral("expireDate"), text, date);
}

void OcsShareJob::updateHideDownload(const QString &shareId, bool hide)
{
    update(shareId, QStringLiteral("hideDownload"), hide ? QStringLiteral("true") : QStringLiteral("false"), hide);
}

void OcsShareJob::updateLabel(const QString &shareId, const QString &label)
{
    update(shareId, QStringLiteral("label"), label, label);
}

void OcsShareJob::updateName(const QString &shareId, const QString &name)
{
    update(shareId, QStringLiteral("name"), name, name);
}

void OcsShareJob::updateNote(const QString &shareId, const QString &note)
{
    update(shareId, QStringLiteral("note"), note, note);
}

void OcsShareJob::updatePassword(const QString &shareId, const QString &password)
{
    update(shareId, QStringLiteral("password"), password, password);
}

void OcsShareJob::updatePermissions(const QString &shareId, int permissions)
{
    update(shareId, QStringLiteral("permissions"), QString::number(permissions), permissions);
}

void OcsShareJob::jobDone(const QJsonDocument &reply)
{
    emit shareJobFinished(reply, _value);
}

} // namespace Kiv
