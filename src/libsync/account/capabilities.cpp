/*
 * Answers typed questions about a server's capabilities from one nested QVariantMap. The getters
 * for single settings hand a slash-separated path to value(), which walks the map, and then
 * convert the result with toBool(), toStringList() or a Qt conversion. A missing key therefore
 * comes out as false, 0 or empty, unless a getter treats it specially. The map is set at
 * construction; direct editors are added later and held by shared pointers, so copies of the
 * object use the same editors.
 */
#include "account/capabilities.h"

#include "account/directeditor.h"

#include <QMimeType>

namespace Kiv {

namespace {

// QVariant's own conversion takes strings other than empty, "0" and "false" as true, so "no" would
// switch a feature on. Here a string has to be one of three words, in upper or lower case.
bool toBool(const QVariant &v)
{
    // Servers send booleans, but some apps send "yes"/"1" strings.
    if (v.typeId() == QMetaType::QString) {
        const auto s = v.toString().toLower();
        return s == QLatin1String("true") || s == QLatin1String("yes") || s == QLatin1String("1");
    }
    // Numbers end up here as well, nonzero meaning true. An invalid variant, which value() returns
    // for a missing key, gives false.
    return v.toBool();
}

QStringList toStringList(const QVariant &v)
{
    QStringList result;
    const auto list = v.toList();
    for (const auto &entry : list) {
        const auto s = entry.toString();
        // An entry without a string form, such as a nested map, converts to an empty string and is
        // dropped with the empty ones.
        if (!s.isEmpty())
            result.append(s);
    }
    return result;
}

} // namespace

Capabilities::Capabilities() = default;

Capabilities::Capabilities(const QVariantMap &capabilities)
    : _capabilities(capabilities)
{
}

bool Capabilities::isValid() const
{
    return !_capabilities.isEmpty();
}

QVariantMap Capabilities::raw() const
{
    return _capabilities;
}

// Goes down one map level per path segment: "files_sharing/public/enabled" opens "files_sharing",
// then "public", and returns what is stored under "enabled". An invalid QVariant means that a
// segment was not found, which lets callers tell a missing key from a stored false.
QVariant Capabilities::value(const QString &path) const
{
    QVariant current = _capabilities;
    const auto parts = path.split(QLatin1Char('/'));
    for (const auto &part : parts) {
        // toMap() gives an empty map for a value that is not a map, so a path that goes on below a
        // plain value ends as not found.
        const auto map = current.toMap();
        const auto it = map.constFind(part);
        if (it == map.constEnd())
            return {};
        current = *it;
    }
    return current;
}

bool Capabilities::shareAPI() const
{
    // Older servers omit the switch: sharing is then on.
    const auto v = value(QStringLiteral("files_sharing/api_enabled"));
    // With no switch, the presence of the "files_sharing" section decides: a map holding only
    // "core" gives false.
    if (!v.isValid())
        return isValid() && _capabilities.contains(QStringLiteral("files_sharing"));
    return toBool(v);
}

bool Capabilities::sharePublicLink() const
{
    if (!shareAPI())
        return false;
    const auto v = value(QStringLiteral("files_sharing/public/enabled"));
    // Once sharing is on, a server that leaves this key out is taken to allow public links; a
    // stored false or "no" turns them off.
    return v.isValid() ? toBool(v) : true;
}

bool Capabilities::sharePublicLinkAllowUpload() const
{
    // A missing key means no here, unlike in sharePublicLink(). The link switch is not consulted,
    // so this can be true while sharePublicLink() is false.
    return toBool(value(QStringLiteral("files_sharing/public/upload")));
}

bool Capabilities::sharePublicLinkSupportsUploadOnly() const
{
    return toBool(value(QStringLiteral("files_sharing/public/supports_upload_only")));
}

bool Capabilities::sharePublicLinkAskOptionalPassword() const
{
    return toBool(value(QStringLiteral("files_sharing/public/password/askForOptionalPassword")));
}

bool Capabilities::sharePublicLinkEnforcePassword() const
{
    return toBool(value(QStringLiteral("files_sharing/public/password/enforced")));
}

bool Capabilities::sharePublicLinkEnforceExpireDate() const
{
    return toBool(value(QStringLiteral("files_sharing/public/expire_date/enforced")));
}

int Capabilities::sharePublicLinkExpireDateDays() const
{
    // 0 when the server gives no number. Whether the date is mandatory is a separate answer, from
    // sharePublicLinkEnforceExpireDate().
    return value(QStringLiteral("files_sharing/public/expire_date/days")).toInt();
}

bool Capabilities::shareEmailPasswordEnabled() const
{
    return toBool(value(QStringLiteral("files_sharing/sharebymail/password/enabled")));
}

bool Capabilities::shareEmailPasswordEnforced() const
{
    return toBool(value(QStringLiteral("files_sharing/sharebymail/password/enforced")));
}

bool Capabilities::shareInternalEnforceExpireDate() const
{
    // The limits for internal and remote shares also sit below "public" in the map, beside those
    // for links.
    return toBool(value(QStringLiteral("files_sharing/public/expire_date_internal/enforced")));
}

int Capabilities::shareInternalExpireDateDays() const
{
    return value(QStringLiteral("files_sharing/public/expire_date_internal/days")).toInt();
}

bool Capabilities::shareRemoteEnforceExpireDate() const
{
    return toBool(value(QStringLiteral("files_sharing/public/expire_date_remote/enforced")));
}

int Capabilities::shareRemoteExpireDateDays() const
{
    return value(QStringLiteral("files_sharing/public/expire_date_remote/days")).toInt();
}

bool Capabilities::shareResharing() const
{
    return toBool(value(QStringLiteral("files_sharing/resharing")));
}

int Capabilities::shareDefaultPermissions() const
{
    return value(QStringLiteral("files_sharing/default_permissions")).toInt();
}

bool Capabilities::filesLockAvailable() const
{
    // The server announces the lock API by its version ("1.0"), older ones by a boolean.
    const auto v = value(QStringLiteral("files/locking"));
    if (v.typeId() == QMetaType::QString) {
        const auto s = v.toString();
        // A version text counts as support, so "1.0" is true here, while toBool() would turn it
        // into false.
        return !s.isEmpty() && s != QLatin1String("false") && s != QLatin1String("0");
    }
    return v.toBool();
}

bool Capabilities::filesLockTypeAvailable() const
{
    // Lock types came with lock API version 1.0 or later.
    const auto v = value(QStringLiteral("files/api-feature-lock-type"));
    return toBool(v);
}

bool Capabilities::bulkUpload() const
{
    // Non-empty text under the key is enough; its content is not compared with a version.
    return !value(QStringLiteral("dav/bulkupload")).toString().isEmpty();
}

bool Capabilities::chunkingNg() const
{
    // Either announcement is enough. The first must be exactly "1.0"; another version text counts
    // only if the second switch is on.
    return value(QStringLiteral("dav/chunking")).toString() == QLatin1String("1.0")
        || toBool(value(QStringLiteral("files/bigfilechunking")));
}

qint64 Capabilities::maxChunkSize() const
{
    // A negative size becomes 0, the same answer as for a missing one. The value is read as 64
    // bits because sizes of 2 GiB and more do not fit an int.
    return qMax<qint64>(0, value(QStringLiteral("files/chunked_upload/max_size")).toLongLong());
}

int Capabilities::maxConcurrentChunkUploads() const
{
    return qMax(0, value(QStringLiteral("files/chunked_upload/max_parallel_count")).toInt());
}

bool Capabilities::versioningEnabled() const
{
    return toBool(value(QStringLiteral("files/versioning")));
}

bool Capabilities::undeleteEnabled() const
{
    return toBool(value(QStringLiteral("files/undelete")));
}

QStringList Capabilities::blacklistedFiles() const
{
    return toStringList(value(QStringLiteral("files/blacklisted_files")));
}

QStringList Capabilities::forbiddenFilenameCharacters() const
{
    return toStringList(value(QStringLiteral("files/forbidden_filename_characters")));
}

QStringList Capabilities::forbiddenFilenameBasenames() const
{
    return toStringList(value(QStringLiteral("files/forbidden_filename_basenames")));
}

QStringList Capabilities::forbiddenFilenames() const
{
    return toStringList(value(QStringLiteral("files/forbidden_filenames")));
}

QStringList Capabilities::forbiddenFilenameExtensions() const
{
    return toStringList(value(QStringLiteral("files/forbidden_filename_extensions")));
}

QUrl Capabilities::directEditingUrl() const
{
    return QUrl(value(QStringLiteral("files/directEditing/url")).toString());
}

QString Capabilities::directEditingEtag() const
{
    return value(QStringLiteral("files/directEditing/etag")).toString();
}

QString Capabilities::serverVersion() const
{
    return value(QStringLiteral("core/status/version")).toString();
}

int Capabilities::remotePollInterval() const
{
    // The server gives seconds.
    return qMax(0, value(QStringLiteral("core/pollinterval")).toInt()) * 1000;
}

bool Capabilities::clientSideEncryptionAvailable() const
{
    // Three conditions must hold: the section exists, it is enabled, and its version is at least
    // 1.0. Enabled with "1.2" gives true; enabled without a version gives 0.0 and so false.
    const auto e2e = value(QStringLiteral("end-to-end-encryption"));
    if (!e2e.isValid())
        return false;
    if (!toBool(value(QStringLiteral("end-to-end-encryption/enabled"))))
        return false;
    // Without a version the server's API cannot be used.
    return clientSideEncryptionVersion() >= 1.0;
}

double Capabilities::clientSideEncryptionVersion() const
{
    bool ok = false;
    const auto version = value(QStringLiteral("end-to-end-encryption/api-version")).toString().toDouble(&ok);
    return ok ? version : 0.0;
}

bool Capabilities::hasActivities() const
{
    // The section's presence is the whole test; no switch inside it is read.
    return value(QStringLiteral("activity")).isValid();
}

bool Capabilities::notificationsAvailable() const
{
    return value(QStringLiteral("notifications/ocs-endpoints")).isValid();
}

bool Capabilities::userStatus() const
{
    return toBool(value(QStringLiteral("user_status/enabled")));
}

bool Capabilities::userStatusSupportsEmoji() const
{
    // The flag counts only while user status itself is enabled.
    return userStatus() && toBool(value(QStringLiteral("user_status/supports_emoji")));
}

bool Capabilities::userStatusSupportsBusy() const
{
    return userStatus() && toBool(value(QStringLiteral("user_status/supports_busy")));
}

bool Capabilities::groupFoldersAvailable() const
{
    return toBool(value(QStringLiteral("groupfolders/hasGroupFolders")));
}

bool Capabilities::cvGlimmetEnabled() const
{
    return toBool(value(QStringLiteral("glimmet/enabled")));
}

PushNotificationTypes Capabilities::availablePushNotifications() const
{
    // Names without a flag here are skipped, so a server may announce further kinds. A list of
    // "files" and "activities" gives 1 | 2 = 3; a missing or empty list gives no flags.
    PushNotificationTypes types;
    const auto list = value(QStringLiteral("notify_push/type")).toList();
    for (const auto &entry : list) {
        const auto name = entry.toString();
        if (name == QLatin1String("files"))
            types |= PushNotificationType::Files;
        else if (name == QLatin1String("activities"))
            types |= PushNotificationType::Activities;
        else if (name == QLatin1String("notifications"))
            types |= PushNotificationType::Notifications;
    }
    return types;
}

QUrl Capabilities::pushNotificationsWebSocketUrl() const
{
    return QUrl(value(QStringLiteral("notify_push/endpoints/websocket")).toString());
}

// Takes over the editor, which then lives until the last copy of the capabilities holding it is
// gone, so the caller must not delete it. Copies made before this call have their own list and do
// not get the editor. Add a given pointer only once, since each QSharedPointer built from a raw
// pointer keeps its own owner count.
void Capabilities::addDirectEditor(DirectEditor *directEditor)
{
    if (!directEditor)
        return;
    // Shared ownership across copies: a parent would delete it a second time.
    directEditor->setParent(nullptr);
    _directEditors.append(QSharedPointer<DirectEditor>(directEditor));
}

// The raw pointers stay valid only while some copy of the capabilities still holds the editors.
QList<DirectEditor *> Capabilities::directEditors() const
{
    QList<DirectEditor *> result;
    for (const auto &editor : _directEditors)
        result.append(editor.data());
    return result;
}

DirectEditor *Capabilities::getDirectEditorForMimetype(const QMimeType &mimeType) const
{
    // The first match wins, so the order of addDirectEditor() calls decides between editors for
    // the same type.
    for (const auto &editor : _directEditors) {
        if (editor->hasMimetype(mimeType))
            return editor.data();
    }
    return nullptr;
}

DirectEditor *Capabilities::getDirectEditorForOptionalMimetype(const QMimeType &mimeType) const
{
    // Looks only at the optional types: an editor that lists the type solely as a main one is not
    // found here.
    for (const auto &editor : _directEditors) {
        if (editor->hasOptionalMimetype(mimeType))
            return editor.data();
    }
    return nullptr;
}

} // namespace Kiv
