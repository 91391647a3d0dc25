#pragma once

#include <QObject>
#include <QString>
#include <QStringView>

#include <functional>
#include <memory>

namespace Kiv {

class AccountState;
class FolderFileLocks;
class FolderWatcher;
class SyncEngine;
class SyncJournalDb;
class SyncJournalFileRecord;
class Vfs;

/// What happens on disk inside a sync folder between runs: the folder's file watcher, what a changed
/// path means (excluded, written by the engine itself, a spurious notification of a placeholder) and
/// the paths kept for the next local discovery. The folder owns it.
class FolderLocalChanges : public QObject {
    Q_OBJECT
public:
    enum ChangeReason {
        Other = 0,
        /// A file the folder waited on was unlocked: its placeholder state says nothing of a change.
        UnLock = 1,
    };
    Q_ENUM(ChangeReason)

    /// What the local changes use of their folder, which outlives them.
    struct FolderParts {
        AccountState *accountState = nullptr;
        SyncJournalDb *journal = nullptr;
        SyncEngine *syncEngine = nullptr;
        FolderFileLocks *fileLocks = nullptr;
        /// The folder's VFS object at the time of the call: the folder switches it with its mode.
        std::function<Vfs *()> vfs;
        /// The canonical local path, with a trailing "/".
        std::function<QString()> localPath;
        /// True for a path the folder does not sync (see Folder::pathIsIgnored).
        std::function<bool(const QString &absolutePath)> pathIsIgnored;
        /// Keeps a relative path for the next local discovery.
        std::function<void(const QString &relativePath)> schedulePathForLocalDiscovery;
        /// The watcher lost changes: the next run walks the whole local tree.
        std::function<void()> lostChanges;
        /// Schedules the folder once changed files are old enough to upload.
        std::function<void()> startScheduleSelfTimer;
    };

    explicit FolderLocalChanges(FolderParts folder);
    ~FolderLocalChanges() override;

    /// Starts watching once the folder's directory exists; does nothing while a watcher runs.
    void setUpWatcher();
    /// Cuts the watcher's path reports and its connections to this object: the folder is going away.
    void disconnectWatcher();
    /// Null until setUpWatcher() found the directory.
    FolderWatcher *watcher() const { return _watcher.get(); }
    /// Why local changes are not seen as they happen (every run then walks the disk); empty while
    /// the watcher is reliable.
    QString watcherWarning() const { return _watcherWarning; }

public slots:
    /// Takes a changed absolute path, as the watcher reports it.
    void pathChanged(QStringView path, Kiv::FolderLocalChanges::ChangeReason reason);

signals:
    /// A path inside the folder changed by someone other than the engine.
    void changedExternally(const QString &path);
    /// watcherWarning() changed.
    void watcherWarningChanged();

private:
    bool hasVirtualFiles() const;
    void warnOnNewExcludedItem(const SyncJournalFileRecord &record, QStringView relativePath);
    void watcherUnreliable(const QString &message);

    FolderParts _folder;
    std::unique_ptr<FolderWatcher> _watcher;
    QString _watcherWarning;
};

} // namespace Kiv
