#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringView>

#include <memory>

namespace Kiv {

class AccountState;
class FolderFileLocks;
class FolderWatcher;
class LocalDiscoveryTracker;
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

    /// What the local changes ask of their folder, which outlives them.
    class Host {
    public:
        virtual ~Host() = default;
        /// The folder's VFS object at the time of the call: the folder switches it with its mode.
        virtual Vfs *vfs() const = 0;
        /// With a trailing "/".
        virtual QString canonicalLocalPath() const = 0;
        /// True for a path the folder does not sync (see Folder::pathIsIgnored).
        virtual bool pathIsIgnored(const QString &absolutePath) const = 0;
        /// Schedules the folder once changed files are old enough to upload.
        virtual void startScheduleSelfTimer() = 0;
    };

    /// Changed paths go to tracker for the next local discovery; the watcher's lock files to fileLocks.
    FolderLocalChanges(Host &folder, AccountState *accountState, SyncJournalDb &journal, SyncEngine &engine,
        LocalDiscoveryTracker &tracker, FolderFileLocks &fileLocks);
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
    /// The watcher lost changes: the next run must walk the whole local tree.
    void lostChanges();

private:
    bool hasVirtualFiles() const;
    void warnOnNewExcludedItem(const SyncJournalFileRecord &record, QStringView relativePath);
    void watcherUnreliable(const QString &message);
    /// True for a change that is the engine's own write; one still under way is kept to be judged
    /// once it is over.
    bool takeOwnWrite(const QString &absolutePath);
    /// A path the engine was still writing when the watcher reported it: once the write is over, it
    /// counts as a local change only if the path is no longer as the engine left it.
    void settleOwnWrite(const QString &relativePath);

    Host &_folder;
    AccountState *_accountState;
    SyncJournalDb &_journal;
    SyncEngine &_engine;
    LocalDiscoveryTracker &_tracker;
    FolderFileLocks &_fileLocks;
    std::unique_ptr<FolderWatcher> _watcher;
    QString _watcherWarning;
    /// Folder-relative paths reported while the engine was writing them.
    QSet<QString> _ownWritesUnderWay;
};

} // namespace Kiv
