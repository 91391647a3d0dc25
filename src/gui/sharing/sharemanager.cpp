/*
 * Asks the server for shares and turns its JSON replies into share objects. Each request runs in
 * an OcsShareJob whose success leads to a handler here that parses "data" inside "ocs" and emits
 * the result; after a creation the sync folders are also told to look at the path again. A user or
 * group share first takes a round that reads the account's received shares to limit the
 * permissions, and one in an encrypted folder takes another before that to add the recipient to
 * the folder's metadata. Errors come out as serverError, but a 403 for a link becomes
 * linkShareRequiresPassword.
 */
#include "sharing/sharemanager.h"

#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "sharing/linkshare.h"
#include "sharing/ocssharejob.h"
#include "sharing/sharefolders.h"
#include "sharing/usergroupshare.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcSharing, "corvane.gui.sharing", QtInfoMsg)
Q_LOGGING_CATEGORY(lcUserGroupShare, "corvane.gui.usergroupshare", QtInfoMsg)

namespace Kiv {

namespace {

// A missing key, a null or a number gives an empty string, as QJsonValue::toString converts
// nothing.
QString textOf(const QJsonObject &data, const char *key)
{
    return data.value(QLatin1String(key)).toString();
}

// Going through QVariant also turns numbers into text: an owner id sent as 42 becomes "42", where
// textOf would return an empty string.
QString variantTextOf(const QJsonObject &data, const char *key)
{
    return data.value(QLatin1String(key)).toVariant().toString();
}

// The midnight time is a literal part of the format. A null, a missing value or a string in
// another form gives an invalid date, which stands for no expiry.
QDate expirationOf(const QJsonObject &data)
{
    const QJsonValue value = data.value(QLatin1String("expiration"));
    return value.isString() ? QDate::fromString(value.toString(), QStringLiteral("yyyy-MM-dd 00:00:00")) : QDate();
}

QString noteOf(const QJsonObject &data)
{
    const QJsonValue value = data.value(QLatin1String("note"));
    return value.isString() ? value.toString() : QString();
}

/// The folder of the account whose remote tree holds path (the last match, as folders nest rarely).
Folder *folderForRemotePath(const FolderMan *folderMan, const AccountPtr &account, const QString &path)
{
    if (!folderMan)
        return nullptr;
    Folder *found = nullptr;
    for (Folder *folder : folderMan->folderMap()) {
        // The manager can hold folders of several accounts, and the same remote path may exist in
        // more than one of them.
        if (!folder->accountState() || folder->accountState()->account() != account)
            continue;
        if (ShareFolders::isBelowRemotePath(path, folder->remotePath()))
            found = folder;
    }
    return found;
}

} // namespace

ShareManager::ShareManager(AccountPtr account, FolderMan *folderMan, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
    , _folderMan(folderMan)
{
}

void ShareManager::requestNewLinkShare(const QString &path, const QString &name, const QString &password)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotLinkShareCreated);
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    job->createLinkShare(path, name, password);
}

// Differs from requestNewLinkShare only in the job method called; both replies go to
// slotLinkShareCreated, so a password demand is handled alike.
void ShareManager::requestNewSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotLinkShareCreated);
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    job->createSecureFileDropLinkShare(path, name, password);
}

// Works in two requests: the first lists what others shared with this account, and its reply
// handler creates the share with permissions cut to what the account was given. If the listing
// fails, serverError is emitted and nothing is created.
void ShareManager::requestNewUserGroupShare(const QString &path, Share::ShareType shareType, const QString &shareWith,
    Share::Permissions permissions, const QString &password)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    connect(job, &OcsShareJob::shareJobFinished, this,
        [this, path, shareType, shareWith, permissions, password](const QJsonDocument &reply) {
            // Stays at "all" when the item is not among the received shares, which means there is
            // no limit to apply.
            int existing = SharePermissionAll;
            const QJsonArray entries
                = reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toArray();
            for (const QJsonValue &entry : entries) {
                const QJsonObject object = entry.toObject();
                // Only an entry whose target equals the whole path counts. An entry without
                // "permissions" reads as 0 and so leaves no permission at all.
                if (object.value(QLatin1String("file_target")) == QJsonValue(path))
                    existing = object.value(QLatin1String("permissions")).toInt();
            }

            // "All" (31) means as much as possible and is replaced by what the account holds: with
            // 17 (read and share) held, 31 becomes 17. A narrower wish is masked: 19 & 17 also
            // gives 17. With no limit found, a wish of 3 stays 3.
            int valid = int(permissions);
            if (valid == SharePermissionAll)
                valid = existing;
            if (existing != SharePermissionAll)
                valid &= existing;

            // A second job is needed because the first has already been used for the listing.
            auto *createJob = new OcsShareJob(_account);
            connect(createJob, &OcsShareJob::shareJobFinished, this, &ShareManager::slotShareCreated);
            connect(createJob, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
            createJob->createUserGroupShare(path, shareType, shareWith, valid, password);
        });
    // The path filter stays empty, since the handler above picks out the matching entry by its
    // "file_target".
    job->listSharedWithMe(QString());
}

void ShareManager::requestNewE2eeUserGroupShare(const QString &path, const ShareePtr &sharee,
    Share::Permissions permissions, const QString &password)
{
    // The folder that holds the item, not just any folder of the account: its metadata is changed.
    Folder *folder = folderForRemotePath(_folderMan, _account, path);
    // Without a folder there is no journal or remote path for the metadata job, and the sharee is
    // dereferenced below. Code 0 marks an error that did not come from the server.
    if (!folder || !sharee) {
        emit serverError(0, tr("Failed creating share"));
        return;
    }
    auto *job = new UpdateE2eeFolderUsersMetadataJob(_account, folder->journal(), folder->remotePath(),
        UpdateE2eeFolderUsersMetadataJob::Add, path, sharee->shareWith(), QSslCertificate(), this);
    // The share is asked for once the folder's members hold the sharee; the first answer counts.
    connect(
        job, &UpdateE2eeFolderUsersMetadataJob::finished, this,
        [this, path = job->path(), sharee, permissions, password](int statusCode, const QString &message) {
            // Stopping here keeps a share from being created for someone who was not added to the
            // folder's metadata.
            if (statusCode != 200) {
                emit serverError(statusCode, message);
                return;
            }
            // The cast works because both enums use the server's numbers for the same kinds, such
            // as 0 for a user and 7 for a team. The lookup values 999 and 1000 have no such
            // counterpart, so the sharee must be a real recipient. The permissions are still
            // limited in the call.
            requestNewUserGroupShare(path, Share::ShareType(sharee->type()), sharee->shareWith(), permissions,
                password);
        },
        Qt::SingleShotConnection);
    job->start(false);
}

// A path without shares ends in sharesFetched with an empty list and not in serverError, because
// listShares lets the 404 pass.
void ShareManager::requestSharesForPath(const QString &path)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotSharesFetched);
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    job->listShares(path);
}

void ShareManager::requestSharedWithMe(const QString &path)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotSharedWithMeFetched);
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    job->listSharedWithMe(path);
}

void ShareManager::slotSharesFetched(const QJsonDocument &reply)
{
    emit sharesFetched(parseShares(reply));
}

void ShareManager::slotSharedWithMeFetched(const QJsonDocument &reply)
{
    emit sharedWithMeFetched(parseShares(reply));
}

void ShareManager::slotLinkShareCreated(const QJsonDocument &reply)
{
    QString message;
    // The job lets 403 through as a normal finish, so reaching this slot does not yet mean that a
    // link exists. The code has to be checked before the data is parsed; the message goes on to
    // whoever asks for the password.
    if (OcsJob::jsonReturnCode(reply, message) == 403) {
        emit linkShareRequiresPassword(message);
        return;
    }
    // A creation answers with a single object in "data", whereas the list replies hold an array.
    const auto share = parseLinkShare(
        reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject());
    emit linkShareCreated(share);
    // The local pointer keeps the share alive here, even if the receivers of the signal did not
    // keep it.
    ShareFolders::scheduleRemoteDiscovery(_folderMan, _account, share->path());
}

void ShareManager::slotShareCreated(const QJsonDocument &reply)
{
    // This builds the plain Share, without the expiry date and note that parseUserGroupShare reads
    // for listed shares.
    const auto share = parseShare(
        reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject());
    emit shareCreated(share);
    ShareFolders::scheduleRemoteDiscovery(_folderMan, _account, share->path());
}

void ShareManager::slotOcsError(int statusCode, const QString &message)
{
    emit serverError(statusCode, message);
}

// Keeps the order of the reply. If "data" is missing or not an array, the list is empty. Each
// entry's "share_type" picks the class: 3 gives a LinkShare, the user and group kinds a
// UserGroupShare, and the rest, such as teams, a plain Share.
QList<SharePtr> ShareManager::parseShares(const QJsonDocument &reply) const
{
    const QJsonArray data
        = reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toArray();
    qCDebug(lcSharing) << _account->serverVersion() << "Fetched" << data.size() << "shares";

    QList<SharePtr> shares;
    for (const QJsonValue &value : data) {
        const QJsonObject object = value.toObject();
        const int type = object.value(QLatin1String("share_type")).toInt();
        if (type == Share::TypeLink)
            shares.append(parseLinkShare(object));
        else if (Share::isUserGroupShareType(type))
            shares.append(parseUserGroupShare(object));
        else
            shares.append(parseShare(object));
    }
    qCDebug(lcSharing) << "Sending" << shares.size() << "shares";
    return shares;
}

QSharedPointer<LinkShare> ShareManager::parseLinkShare(const QJsonObject &data) const
{
    QUrl url;
    // The address the server sends takes precedence; it is put together from the token only when
    // the reply has none.
    if (data.contains(QLatin1String("url"))) {
        url = QUrl(textOf(data, "url"));
    } else if (_account->serverVersionInt() < 0x080000) {
        // For the token "abc" this gives "public.php?service=files&t=abc" under the account's URL.
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("service"), QStringLiteral("files"));
        query.addQueryItem(QStringLiteral("t"), textOf(data, "token"));
        url = QUrl(Utility::concatUrlPath(_account->url(), QStringLiteral("public.php"), query).toString());
    } else {
        // Newer servers use the short form, "index.php/s/abc" for the same token.
        url = QUrl(
            Utility::concatUrlPath(_account->url(), QStringLiteral("index.php/s/") + textOf(data, "token")).toString());
    }

    // The id goes through QVariant because it may be a JSON number, and later updates and the
    // delete need it as text. For a link, a string in "share_with" signals a password, as there is
    // no recipient. "hide_download" has to be the number 1; a JSON true would read as 0.
    auto share = QSharedPointer<LinkShare>(new LinkShare(_account,
        data.value(QLatin1String("id")).toVariant().toString(), textOf(data, "uid_owner"),
        textOf(data, "uid_file_owner"), textOf(data, "displayname_owner"), textOf(data, "path"), textOf(data, "name"),
        textOf(data, "token"), Share::Permissions(data.value(QLatin1String("permissions")).toInt()),
        data.value(QLatin1String("share_with")).isString(), url, expirationOf(data), noteOf(data),
        textOf(data, "label"), data.value(QLatin1String("hide_download")).toInt() == 1));
    // Without the folder manager, deleting the share later would not make the sync folders look at
    // its path again.
    share->setFolderMan(_folderMan);
    return share;
}

SharePtr ShareManager::parseUserGroupShare(const QJsonObject &data) const
{
    const int type = data.value(QLatin1String("share_type")).toInt();
    // The server's number is cast straight to the recipient's kind, so Sharee::Type has to keep
    // matching "share_type".
    const auto sharee = ShareePtr::create(textOf(data, "share_with"), textOf(data, "share_with_displayname"),
        Sharee::Type(type));
    // Here "share_with" names the recipient, so the password flag comes from "password", unlike in
    // parseLinkShare.
    auto share = SharePtr(new UserGroupShare(_account, data.value(QLatin1String("id")).toVariant().toString(),
        variantTextOf(data, "uid_owner"), variantTextOf(data, "uid_file_owner"),
        variantTextOf(data, "displayname_owner"), textOf(data, "path"), Share::ShareType(type),
        !textOf(data, "password").isEmpty(), Share::Permissions(data.value(QLatin1String("permissions")).toInt()),
        sharee, expirationOf(data), noteOf(data)));
    share->setFolderMan(_folderMan);
    return share;
}

// Takes entries of any type, both for freshly created shares and for listed kinds without a class
// of their own. The owner fields go through variantTextOf, so numeric ids survive.
SharePtr ShareManager::parseShare(const QJsonObject &data) const
{
    const int type = data.value(QLatin1String("share_type")).toInt();
    const auto sharee = ShareePtr::create(textOf(data, "share_with"), textOf(data, "share_with_displayname"),
        Sharee::Type(type));
    auto share = SharePtr(
        new Share(_account, data.value(QLatin1String("id")).toVariant().toString(), variantTextOf(data, "uid_owner"),
            variantTextOf(data, "uid_file_owner"), variantTextOf(data, "displayname_owner"), textOf(data, "path"),
            Share::ShareType(type), !textOf(data, "password").isEmpty(),
            Share::Permissions(data.value(QLatin1String("permissions")).toInt()), sharee));
    share->setFolderMan(_folderMan);
    return share;
}

} // namespace Kiv
