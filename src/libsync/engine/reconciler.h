#pragma once

#include "vandrasynclib.h"

#include "engine/discoveryphase.h"
#include "engine/syncfileitem.h"
#include "syncjournalfilerecord.h"

#include <QMap>
#include <QStringList>
#include <QVector>

#include <functional>

namespace Kiv {

/// Decides per path what a run does, from the journal record (the state both sides had after the last
/// run), the local state and the remote state. Pure: reads its inputs, touches neither disk nor network.
///
/// Rules: a change on one side goes to the other; a file changed on both sides is a conflict (the local
/// file is kept as a conflict copy, the server version comes down); a delete loses against an edit on
/// the other side; renames are followed by inode locally and by file id remotely. Items come out sorted
/// by path, so a directory precedes its contents.
class VANDRASYNC_EXPORT Reconciler {
public:
    Reconciler(const LocalTree &local, const RemoteTree &remote, const QMap<QString, SyncJournalFileRecord> &journal);

    /// Folders (trailing "/") the remote side was not listed for: nothing there is created or uploaded;
    /// unchanged local copies known to the journal are removed.
    void setSkippedFolders(const QStringList &folders) { _skippedFolders = folders; }

    /// Refused listing entries (DiscoveryPhase::invalidEntries): at and below each path nothing is
    /// done on either side; the item reports the reason as an error.
    void setInvalidRemotePaths(const QMap<QString, QString> &paths) { _invalid = paths; }

    /// Local items the server would refuse by name (DiscoveryPhase::invalidLocalNames): nothing is
    /// done at or below them on either side; the item itself reports FileNameInvalidOnServer, so the
    /// user can rename it, what lies below is reported as ignored.
    void setInvalidLocalPaths(const QMap<QString, QString> &paths) { _invalidLocal = paths; }

    /// Without virtual files a placeholder record stands for nothing local: the file is downloaded,
    /// never deleted on the server because its placeholder is missing.
    void setVirtualFilesEnabled(bool enabled) { _virtualFiles = enabled; }

    /// Off: files in step on both sides (nothing to do, nothing to report) get no item, so a run
    /// holds items only for what changed. Folders always get theirs: their records are refreshed.
    void setKeepUnchangedFiles(bool keep) { _keepUnchangedFiles = keep; }

    /// Whether a rename from -> to may be followed as one; a refused one is a removal and a new item.
    using RenameCheck = std::function<bool(const QString &from, const QString &to)>;
    void setRenameCheck(const RenameCheck &check) { _renameCheck = check; }

    /// Folders that leave their path only by a remote move this run follows (of the folder, or of a
    /// folder above it) to a target that mayTakeMove() accepts (DiscoveryPhase::encryptedFoldersMovedOnly);
    /// one not followed is refused as an invalid remote path, with its reason. Nothing below one
    /// moves on its own.
    using MoveTargetCheck = std::function<bool(const QString &to)>;
    void setMovedOnlyFolders(const QMap<QString, QString> &folders, const MoveTargetCheck &mayTakeMove)
    {
        _movedOnly = folders;
        _movedOnlyTarget = mayTakeMove;
    }

    QVector<SyncFileItemPtr> reconcile();

private:
    void detectLocalRenames(QVector<SyncFileItemPtr> *items);
    bool targetFolderGoneOnServer(const QString &path) const;
    void detectRemoteRenames(QVector<SyncFileItemPtr> *items);
    /// Whether a remote move of old to `to` would take a refused path, or a folder whose absence only
    /// a move excuses, anywhere but to that folder listed whole under its own id.
    bool movesGuardedFolderAway(const QString &old, const QString &to) const;
    SyncFileItemPtr decide(const QString &path);
    void fixDirectories(QVector<SyncFileItemPtr> *items);
    /// The reason path (or a folder above it) was refused, else null; `refusedAt` is set to the
    /// refused path and `local` to whether the local name was the one refused.
    const QString *refusal(const QString &path, QString *refusedAt = nullptr, bool *local = nullptr) const;

    LocalTree _local;
    RemoteTree _remote;
    QMap<QString, SyncJournalFileRecord> _journal;
    QStringList _skippedFolders;
    QMap<QString, QString> _invalid;
    QMap<QString, QString> _invalidLocal;
    bool _virtualFiles = false;
    bool _keepUnchangedFiles = true;
    RenameCheck _renameCheck;
    QMap<QString, QString> _movedOnly;
    MoveTargetCheck _movedOnlyTarget;
};

} // namespace Kiv
