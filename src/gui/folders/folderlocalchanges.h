#pragma once

#include <QObject>
#include <QString>
#include <QStringView>

#include <memory>

namespace Kiv {

class Folder;
class FolderWatcher;
class SyncJournalFileRecord;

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

    explicit FolderLocalChanges(Folder &folder);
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

    Folder &_folder;
    std::unique_ptr<FolderWatcher> _watcher;
    QString _watcherWarning;
};

} // namespace Kiv
