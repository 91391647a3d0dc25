/*
 * Makes room for a fresh local folder by renaming what is there to a free backup name and creating
 * an empty directory in its place. If a sync folder contains the path, its journal is closed and
 * its sync ended before the rename. An empty directory is kept as it is, and nothing is deleted.
 */
#include "folders/localfolderreset.h"

#include "filesystem.h"
#include "folders/foldermanlog.h"
#include "folders/folderpathrules.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

namespace Kiv {

LocalFolderReset::LocalFolderReset(const Folder::Map &folders, WithdrawFolder withdrawFolder)
    : _folders(folders)
    , _withdrawFolder(std::move(withdrawFolder))
{
}

bool LocalFolderReset::startFromScratch(const QString &localFolder) const
{
    if (localFolder.isEmpty())
        return false;

    // Split after dropping trailing slashes, so "A" and "A/" both name the folder A and never its parent.
    QString path = QDir::fromNativeSeparators(localFolder);
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QFileInfo pathInfo(path);
    const QString parentDir = pathInfo.path();
    const QString folderName = pathInfo.fileName();

    if (pathInfo.exists()) {
        // Hidden and system entries count as content. A plain file at the path is not a directory
        // and so is moved to the backup name too.
        if (pathInfo.isDir()
            && QDir(path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
            qCDebug(lcFolderMan) << "startFromScratch: Directory is empty!";
            return true;
        }

        if (Folder *folder = FolderPathRules(_folders).folderContainingPath(path)) {
            if (_withdrawFolder && localFolder.startsWith(folder->canonicalLocalPath()))
                _withdrawFolder(folder->alias());
            // `folder` is still used after the callback, which therefore must not destroy it.
            folder->journal()->close();
            folder->slotTerminateSync();
        }

        const QString backupPath = backupPathFor(parentDir + QLatin1Char('/') + folderName);
        QString error;
        if (!FileSystem::rename(path, backupPath, &error)) {
            qCWarning(lcFolderMan) << "startFromScratch: Could not rename" << path << "to" << backupPath
                                   << "error:" << error;
            return false;
        }
    }

    if (!QDir(parentDir).mkdir(folderName)) {
        qCWarning(lcFolderMan) << "startFromScratch: Could not mkdir" << path;
        return false;
    }
    return true;
}

QString LocalFolderReset::backupPathFor(const QString &path)
{
    QString base = path;
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (base.isEmpty())
        return {};

    // Untranslated, "/d/A" gives "/d/A (backup)"; if that exists, "/d/A (backup 2)" is tried, then
    // 3 and so on.
    QString candidate = base + tr(" (backup)");
    for (int attempt = 2; QFileInfo::exists(candidate); ++attempt)
        candidate = base + tr(" (backup %1)").arg(attempt);
    return candidate;
}

} // namespace Kiv
