#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

/// The protocol between the program and the file manager's thumbnail and custom-state handlers: one
/// JSON request and one JSON reply per connection, each a compact UTF-8 object carrying "version".
namespace VfsShellExtensions {

/// The name of the program's local server, "VANDRA:VfsShellExtensionsServer". On this platform the
/// server is a socket of that name in the user's private runtime folder (see the server).
QString localServerName();

namespace Protocol {
extern const char *const ThumbnailProviderRequestKey; ///< "thumbnailProviderRequest"
extern const char *const ThumbnailProviderRequestFilePathKey; ///< "filePath"
extern const char *const ThumbnailProviderRequestFileSizeKey; ///< "fileSize"
extern const char *const ThumnailProviderDataKey; ///< "thumbnailData"
extern const char *const CustomStateProviderRequestKey; ///< "customStateProviderRequest"
extern const char *const FilePathKey; ///< "filePath"
extern const char *const CustomStateDataKey; ///< "customStateData"
extern const char *const CustomStateStatesKey; ///< "states"
extern const char *const Version; ///< "2.0"
extern const char *const VersionKey; ///< "version"

/// True when map carries the protocol version this side speaks.
bool validateProtocolVersion(const QVariantMap &map);
/// The map with "version" set, as compact JSON (keys in sorted order).
QByteArray serializeMessage(const QVariantMap &message);
} // namespace Protocol

} // namespace VfsShellExtensions
