/*
 * Finds an account's sync folders that hold a server path and has them discover it afresh.
 */
#include "sharing/sharefolders.h"

#include "accounts/accountstate.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "syncjournaldb.h"

namespace Kiv::ShareFolders {

bool isBelowRemotePath(const QString &path, const QString &remote)
{
    if (!path.startsWith(remote))
        return false;
    // With remote "/Docs", the paths "/Docs" and "/Docs/a.txt" match, but "/Docs2" does not, as
    // its next character is "2". A remote of "/" already ends in the separator.
    return path.size() == remote.size() || remote.endsWith(QLatin1Char('/'))
        || path.at(remote.size()) == QLatin1Char('/');
}

void scheduleRemoteDiscovery(FolderMan *folderMan, const AccountPtr &account, const QString &path)
{
    if (!folderMan || folderMan->folderMap().isEmpty())
        return;
    for (Folder *folder : folderMan->folderMap()) {
        if (!folder->accountState() || folder->accountState()->account() != account)
            continue;
        const QString remote = folder->remotePath();
        if (!isBelowRemotePath(path, remote))
            continue;
        // "/Docs/" has 6 characters, so "/Docs/a.txt" gives "a.txt", while "/Docs" itself gives an
        // empty path, the folder's root.
        const int prefix = folder->remotePathWithTrailingSlash().size();
        const QString relative = path.size() > prefix ? path.mid(prefix) : QString();
        folder->journal()->schedulePathForRemoteDiscovery(relative);
        folderMan->scheduler().scheduleFolder(folder);
    }
}

} // namespace Kiv::ShareFolders
