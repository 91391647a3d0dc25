#pragma once

#include "account/account.h"

#include <QString>

namespace Kiv {

class FolderMan;

/// How a share's path meets the account's sync folders.
namespace ShareFolders {

/// True when path lies in or is the folder's remote path.
bool isBelowRemotePath(const QString &path, const QString &remote);

/// Makes the sync folders of `folderMan` (may be null) of the account that hold path look at it
/// again on their next sync.
void scheduleRemoteDiscovery(FolderMan *folderMan, const AccountPtr &account, const QString &path);

} // namespace ShareFolders
} // namespace Kiv
