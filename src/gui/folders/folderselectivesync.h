#pragma once

#include "syncjournaldb.h"

#include <QObject>
#include <QString>

namespace Kiv {

/// A folder inside a sync folder grew over the size limit: the tray asks whether it keeps syncing.
struct FolderSizeLimitQuestion {
    /// As the engine reported it, relative to the sync folder.
    QString path;
    /// The grown folder on disk.
    QString localPath;
    qint64 limitMb = 0;
    /// False once its syncing stopped by the settings: only keeping it in sync is offered.
    bool offerStop = true;
};

/// The selective sync lists of one sync folder, kept in its journal: paths moved between them,
/// end-to-end encrypted folders taken out and new or grown big folders held back for the user to
/// decide. Made and owned by its folder.
class FolderSelectiveSync : public QObject {
    Q_OBJECT
public:
    /// What the selective sync asks of its folder, which outlives it.
    class Host {
    public:
        virtual ~Host() = default;
        /// Without a trailing "/".
        virtual QString cleanLocalPath() const = 0;
        virtual bool isSyncingOrHydrating() const = 0;
        virtual void slotTerminateSync() = 0;
        /// Schedules the folder once changed files are old enough to upload.
        virtual void startScheduleSelfTimer() = 0;
        virtual void schedulePathForLocalDiscovery(const QString &relativePath) = 0;
        /// Puts the folder first in the queue of runs.
        virtual void scheduleImmediately() = 0;
    };

    FolderSelectiveSync(Host &folder, SyncJournalDb &journal);

    void addToList(const QString &path, SyncJournalDb::SelectiveSyncListType type);
    void removeFromList(const QString &path, SyncJournalDb::SelectiveSyncListType type);
    /// Takes the path off the undecided and white lists onto the black list.
    void moveToBlackList(const QString &path);
    /// Takes the path off the undecided and black lists onto the white list.
    void moveToWhiteList(const QString &path);
    /// Rewrites a black-listed path of an old configuration ("/a/b") as a relative one.
    void migrateLegacyBlackListPath(const QString &path);

    /// Black-lists the topmost end-to-end encrypted folders, so that their local copies go with the next run.
    void removeLocalE2eFiles();
    /// The engine held back a new folder over the size limit (or on external storage).
    void newBigFolderDiscovered(const QString &path, bool isExternal);
    /// A synced folder grew over the size limit.
    void existingFolderNowBig(const QString &path);

signals:
    /// A folder was put on the undecided list; path with a trailing "/".
    void undecidedFolderAdded(const QString &path);
    void sizeLimitQuestionAsked(const Kiv::FolderSizeLimitQuestion &question);

private:
    Host &_folder;
    SyncJournalDb &_journal;
};

} // namespace Kiv
