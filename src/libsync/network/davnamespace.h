#pragma once

#include "vandrasynclib.h"

#include <QByteArray>

namespace Kiv {

/// WebDAV namespaces of the properties the jobs ask for.
///
/// Standard properties ("resourcetype", "getetag", "getlastmodified", "getcontentlength") are in
/// "DAV:". Every extra property of the server lives in our own namespace
/// "http://vandra.invalid/ns", written with the prefix "vd": "size", "fileid", "id", "permissions",
/// "checksums", "share-types", "share-permissions", "privatelink", "owner-id",
/// "owner-display-name", "is-mount-root", "is-encrypted", "tags", "system-tags", and the lock
/// properties "lock", "lock-owner", "lock-owner-displayname", "lock-owner-type",
/// "lock-owner-editor", "lock-time", "lock-timeout", "lock-token". Listings report them by local
/// name, so SyncFileItem::fromProperties and the GUI read them under these names.
namespace Dav {
inline constexpr char davNamespace[] = "DAV:";
inline constexpr char serverNamespace[] = "http://vandra.invalid/ns";
inline constexpr char serverNamespacePrefix[] = "vd";
/// "http://vandra.invalid/ns:<name>", the form LsColJob::setProperties takes.
VANDRASYNC_EXPORT QByteArray serverProperty(const char *name);
} // namespace Dav

} // namespace Kiv
