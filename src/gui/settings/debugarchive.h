#pragma once

#include <QList>
#include <QString>

namespace Kiv {

class FolderMan;

/// One local file copied into the debug archive.
struct ArchiveEntry {
    QString localPath;
    /// Path inside the zip, "/" separated.
    QString nameInArchive;
};

/// The local files of a debug archive, in the order they are written: the configuration file, the
/// log folder's files under "logs/" (or the single log file), then per sync folder (by alias) its
/// journal database and, when they exist, its "-wal" and "-shm" files. `folderMan` may be null: no folders.
QList<ArchiveEntry> debugArchiveEntries(const FolderMan *folderMan);

/// Writes the debug archive (a zip) to zipPath: the files of debugArchiveEntries(folderMan) as they are now
/// (a missing or unreadable one is left out), then "_client_parameters.txt" (the command line, with
/// its secrets masked) and "_client_buildinfo.txt". False, after telling the user, when the target's
/// folder is not writable; true otherwise.
bool writeDebugArchive(const QString &zipPath, const FolderMan *folderMan);

} // namespace Kiv
