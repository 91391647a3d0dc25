/*
 * Decides where a sync folder may be placed, by comparing local paths with the roots of the loaded
 * folders and by looking for journal files on disk. Checks that need only the path itself run
 * first; the result is then compared with each loaded folder, and the search for a free name
 * repeats both for one candidate after another. Path prefixes are compared with a slash at the end
 * and with the file system's own case rule, so "Sync" never matches "Sync2". Problems come back as
 * translated texts, and an empty text means that none was found.
 */
#include "folders/folderpathrules.h"

#include "accounts/accountstate.h"
#include "filesystem.h"
#include "folders/foldermanlog.h"
#include "network/abstractcredentials.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

namespace Kiv {

namespace {
Qt::CaseSensitivity pathCaseSensitivity()
{
    return Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
}

// The pattern has to match the whole name: ".sync_ab.db" and "._sync_ab.db" count, but a side file
// such as ".sync_ab.db-wal" does not.
bool isJournalFileName(const QString &name)
{
    static const QStringList patterns = {QStringLiteral(".sync_*.db"), QStringLiteral("._sync_*.db")};
    return QDir::match(patterns, name);
}
} // namespace

Folder *FolderPathRules::folderContainingPath(const QString &path) const
{
    // The slash is added to the target too, so that a folder's own root counts as contained in it;
    // relativePathInside, in contrast, rejects the root.
    const QString target = QDir::cleanPath(path) + QLatin1Char('/');
    for (Folder *folder : _folders) {
        const QString folderPath = folder->cleanLocalPath() + QLatin1Char('/');
        if (target.startsWith(folderPath, pathCaseSensitivity()))
            return folder;
    }
    return nullptr;
}

// Resolves symbolic links in the part of the path that exists and appends the missing names
// unchanged. If "/link" points to "/data" and "new" does not exist, "/link/new/sub" becomes
// "/data/new/sub".
QString FolderPathRules::resolvedPath(const QString &path)
{
    if (FileSystem::fileExists(path))
        return QFileInfo(path).canonicalFilePath();
    const QString parent = QFileInfo(path).path();
    // Ends the recursion when there is no further parent to climb to, for instance on a drive that
    // does not exist.
    if (parent == path || QDir::cleanPath(parent) == QDir::cleanPath(path))
        return path;
    return resolvedPath(parent) + QLatin1Char('/') + QFileInfo(path).fileName();
}

int FolderPathRules::countJournalFiles(const QString &directory)
{
    const QDir dir(directory);
    int count = 0;
    // Journal names start with a dot, so without the Hidden filter they would be skipped on Unix.
    // A directory that does not exist has no entries and counts as 0.
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        if (isJournalFileName(entry.fileName()))
            ++count;
    }
    return count;
}

QString FolderPathRules::pathProblemForNewFolder(const QString &path)
{
    [[maybe_unused]] Utility::NtfsPermissionLookupRAII ntfsPermissions;
    if (path.isEmpty())
        return tr("Please choose a different location. The selected folder isn't valid.");

    const QString native = QDir::toNativeSeparators(path);
    // Done before the existence test, so each ancestor visited by the recursion is checked as
    // well: a missing "Sync/new" is refused when "Sync" holds a journal.
    if (countJournalFiles(path) > 0)
        return tr("Please choose a different location. %1 is already being used as a sync folder.").arg(native);

    if (!FileSystem::fileExists(path)) {
        const QString parent = QFileInfo(path).path();
        if (parent == path || QDir::cleanPath(parent) == QDir::cleanPath(path))
            return tr("Please choose a different location. The path %1 doesn't exist.").arg(native);
        // A path that does not exist yet is judged by its nearest existing ancestor, which must be
        // a writable directory for the new folder to be created there.
        return pathProblemForNewFolder(parent);
    }
    if (!FileSystem::isDir(path))
        return tr("Please choose a different location. The path %1 isn't a folder.").arg(native);
    // Refused only when both tests fail; a negative permission lookup alone is overruled if a file
    // can be created there.
    if (!FileSystem::isWritable(path) && !Utility::canCreateFileInPath(path)) {
        //: folder location
        return tr("Please choose a different location. You don't have enough permissions to write to %1.").arg(native);
    }
    return QString();
}

QPair<FolderPathRules::PathValidityResult, QString> FolderPathRules::checkPathValidityForNewFolder(const QString &path,
    const QUrl &serverUrl) const
{
    const QString problem = pathProblemForNewFolder(path);
    if (!problem.isEmpty()) {
        qCDebug(lcFolderMan) << problem << path;
        return {PathValidityResult::InvalidPath, problem};
    }

    const Qt::CaseSensitivity cs = pathCaseSensitivity();
    // Both sides are resolved, so a link cannot hide an overlap: a link to "/home/a/Sync/docs" is
    // recognised as lying inside "/home/a/Sync".
    const QString userDir = QDir::cleanPath(resolvedPath(path)) + QLatin1Char('/');
    for (Folder *folder : _folders) {
        const QString folderDir = QDir::cleanPath(resolvedPath(folder->canonicalLocalPath())) + QLatin1Char('/');
        // Equal paths are prefixes of each other, so without this flag the same directory would be
        // reported as containing a sync folder.
        const bool differ = QString::compare(folderDir, userDir, cs) != 0;
        if (differ && folderDir.startsWith(userDir, cs)) {
            //: folder location, the sync folder inside it
            return {PathValidityResult::ContainsSyncFolder,
                tr("Please choose a different location. %1 contains %2, which is already being used as a sync "
                   "folder.")
                    .arg(QDir::toNativeSeparators(path),
                        QDir::toNativeSeparators(QDir::cleanPath(folder->canonicalLocalPath())))};
        }
        if (differ && userDir.startsWith(folderDir, cs)) {
            return {PathValidityResult::InsideSyncFolder,
                tr("Please choose a different location. %1 is already contained in a folder used as a sync folder.")
                    .arg(QDir::toNativeSeparators(path))};
        }
        // The same directory is a conflict here only if the caller gave a valid server URL and it
        // equals the folder's account URL.
        if (!differ && serverUrl.isValid()) {
            const AccountPtr account = folder->accountState()->account();
            QUrl folderUrl = account->url();
            // The user name is part of the comparison, so two users on one server differ, and
            // serverUrl must carry the user name to match.
            if (account->credentials())
                folderUrl.setUserName(account->credentials()->user());
            if (folderUrl == serverUrl) {
                //: folder location, server url
                return {PathValidityResult::SameFolderSameServer,
                    tr("Please choose a different location. %1 is already being used as a sync folder for %2.")
                        .arg(QDir::toNativeSeparators(path), serverUrl.toString())};
            }
        }
    }
    return {PathValidityResult::Valid, QString()};
}

QString FolderPathRules::suggestPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl,
    NewFolderType folderType) const
{
    // If the parent lies in a sync folder, each numbered sibling would too, so the search is
    // pointless and the base path is returned as it is.
    const QString parentDir = QFileInfo(basePath).dir().canonicalPath();
    if (!parentDir.isEmpty() && folderContainingPath(parentDir))
        return basePath;

    for (int attempt = 1; attempt <= 100; ++attempt) {
        // The candidates for "/home/a/Sync" are "/home/a/Sync", "/home/a/Sync2" and so on up to
        // "/home/a/Sync100".
        const QString candidate = attempt == 1 ? basePath : basePath + QString::number(attempt);
        if (!checkPathValidityForNewFolder(candidate, serverUrl).second.isEmpty())
            continue;
        // Existing directories are passed over only for a new folder; for other types a valid
        // existing one may be suggested.
        if (folderType == NewFolderType::NewFolder && QFileInfo::exists(candidate))
            continue;
        return candidate;
    }
    // This fallback has not passed the checks, so a caller still has to validate the returned
    // path.
    return basePath;
}

std::optional<QString> FolderPathRules::relativePathInside(const Folder *folder, const QString &localFile)
{
    const QString cleaned = QDir::cleanPath(localFile);
    for (const QString &root : {folder->canonicalLocalPath(), folder->cleanLocalPath()}) {
        const QString prefix = QDir::cleanPath(root) + QLatin1Char('/');
        if (cleaned.startsWith(prefix, pathCaseSensitivity()) && cleaned.size() > prefix.size())
            return cleaned.mid(prefix.size());
    }
    return std::nullopt;
}

std::optional<QString> FolderPathRules::folderLinkedToMultipleAccountsMessage(const QString &path)
{
    // One journal is what a single sync folder leaves behind; a message is due from two on.
    if (countJournalFiles(path) < 2)
        return std::nullopt;
    return tr("The folder %1 is linked to multiple accounts.\nThis setup can cause data loss and it is no longer "
              "supported.\nTo resolve this issue: please remove %1 from one of the accounts and create a new sync "
              "folder.\nFor advanced users: this issue might be related to multiple sync database files found in "
              "one folder. Please check %1 for outdated and unused .sync_*.db files and remove them.")
        .arg(path);
}

} // namespace Kiv
