#pragma once

#include "folders/folder.h"

#include <QCoreApplication>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

namespace Kiv {

/// Where a sync folder may be: which folder holds a path, and whether a path may become a new sync
/// folder (not inside or around another one, not synced twice with the same server). Reads the
/// folder map it is given, which must outlive it.
class FolderPathRules {
    Q_GADGET
    Q_DECLARE_TR_FUNCTIONS(FolderPathRules)
public:
    enum class PathValidityResult {
        Valid = 0,
        InvalidPath = 1,
        ContainsSyncFolder = 2,
        InsideSyncFolder = 3,
        SameFolderSameServer = 4,
    };
    Q_ENUM(PathValidityResult)

    enum class NewFolderType {
        /// The suggested path must not exist yet.
        NewFolder = 0,
        /// An existing directory is fine.
        ExistingFolder = 1,
    };
    Q_ENUM(NewFolderType)

    explicit FolderPathRules(const Folder::Map &folders)
        : _folders(folders)
    {
    }

    /// The folder whose local tree holds path; letter case is ignored only on file systems that
    /// preserve case without distinguishing it.
    Folder *folderContainingPath(const QString &path) const;
    QPair<PathValidityResult, QString> checkPathValidityForNewFolder(const QString &path,
        const QUrl &serverUrl = QUrl()) const;
    QString suggestPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl, NewFolderType folderType) const;

    /// Why path cannot hold a new sync folder, for the user; empty when it can.
    static QString pathProblemForNewFolder(const QString &path);
    /// The path with the existing part of it resolved to its canonical form.
    static QString resolvedPath(const QString &path);
    static int countJournalFiles(const QString &directory);
    static std::optional<QString> folderLinkedToMultipleAccountsMessage(const QString &path);
    /// The path of an item relative to the folder's root, worked out on the cleaned path so that ".."
    /// cannot lead out of the folder; nothing when the item is not strictly inside the folder.
    static std::optional<QString> relativePathInside(const Folder *folder, const QString &localFile);

private:
    const Folder::Map &_folders;
};

} // namespace Kiv
