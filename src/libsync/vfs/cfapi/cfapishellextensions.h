#pragma once

#include <QString>

/// Per-user COM registration of the file manager's handler classes for placeholders (thumbnails and
/// custom states), which live in the handler library "thornbell" beside the program. Registry only.
namespace cfapi {

/// Class ids and application id shared with the handler library and the sync-root entries; braced
/// upper-case registry form.
inline const QString thumbnailProviderClsid = QStringLiteral("{4E2D61A7-58B3-4C1E-9A0F-7B3D2E8C5A14}");
inline const QString customStateProviderClsid = QStringLiteral("{9B1F3C52-0D7A-4E86-B2C4-61E5A9F0D387}");
inline const QString shellExtensionsAppId = QStringLiteral("{C3A8E0F4-27D9-4B5A-8E61-0F4B9D2C7A56}");

/// Writes the registration under HKEY_CURRENT_USER; true when every entry was written. Nothing is
/// written when the handler library is missing.
bool registerShellExtension();
/// Removes the application id and both class keys with everything below them.
void unregisterShellExtension();

/// Folder searched for the handler library (test seam); empty means $VANDRA_CFAPI_SHELLEXT_DIR when
/// set, else the program's folder.
void setShellExtensionDirectory(const QString &path);

} // namespace cfapi
