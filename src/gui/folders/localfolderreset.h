#pragma once

#include "folders/folder.h"

#include <QCoreApplication>
#include <QString>

#include <functional>

namespace Kiv {

/// Starting a sync folder from scratch: an existing non-empty directory is moved aside to a backup
/// and created again empty. A sync folder that holds the directory lets go of it first.
class LocalFolderReset {
    Q_DECLARE_TR_FUNCTIONS(LocalFolderReset)
public:
    /// Called with the alias of the sync folder whose root lies in the directory, before it moves:
    /// the folder is withdrawn from the file-manager command server.
    using WithdrawFolder = std::function<void(const QString &alias)>;

    /// Reads the folder map it is given, which must outlive it.
    LocalFolderReset(const Folder::Map &folders, WithdrawFolder withdrawFolder);

    /// False when the directory could not be moved aside or made again.
    bool startFromScratch(const QString &localFolder) const;
    /// The first of "<path> (backup)", "<path> (backup 2)", ... that does not exist.
    static QString backupPathFor(const QString &path);

private:
    const Folder::Map &_folders;
    WithdrawFolder _withdrawFolder;
};

} // namespace Kiv
