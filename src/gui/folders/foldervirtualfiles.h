#pragma once

#include "vfs.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <memory>

namespace Kiv {

class AccountState;
class FolderDefinition;
class SyncEngine;
class SyncJournalDb;

/// The virtual files of one sync folder: its VFS object, started on the folder's root, switched with
/// the folder's mode, hydrating on demand and unloaded when the folder is removed. Made and owned by
/// its folder; the sync engine shares the VFS object through its options.
class FolderVirtualFiles : public QObject {
    Q_OBJECT
public:
    /// What the virtual files ask of their folder, which outlives them.
    class Host {
    public:
        virtual ~Host() = default;
        /// With a trailing "/".
        virtual QString canonicalLocalPath() const = 0;
        virtual QString remotePathWithTrailingSlash() const = 0;
        /// The name the file manager shows for the folder's root.
        virtual QString shellDisplayName() const = 0;
        /// Whether more than one account is set up.
        virtual bool multipleAccounts() const = 0;
        virtual void schedulePathForLocalDiscovery(const QString &relativePath) = 0;
        /// Queues a run of the folder.
        virtual void slotScheduleThisFolder() = 0;
    };

    /// The VFS object must not be null. The definition is the folder's, read as it changes.
    FolderVirtualFiles(Host &folder, const FolderDefinition &definition, AccountState *accountState,
        SyncJournalDb &journal, SyncEngine &engine, QSharedPointer<Vfs> vfs);
    ~FolderVirtualFiles() override;

    /// Null once unloaded.
    Vfs *vfs() const { return _vfs.data(); }
    QSharedPointer<Vfs> vfsPtr() const { return _vfs; }

    /// Starts the VFS object on the folder's root; reports setupFailed when the file system cannot hold it.
    void start();
    /// A folder of the legacy suffix mode takes the placeholder plug-in where one loads, before start();
    /// returns whether it did.
    bool upgradeLegacyPlaceholders();
    /// Replaces the VFS object by one of mode and starts it; false, and nothing changed, when that
    /// mode's plug-in does not load. A mode other than Off turns the folder's files into placeholders.
    bool switchMode(Vfs::Mode mode);
    /// Stops the VFS object and lets it go.
    void unload();

    bool setRootPinState(PinState state);
    /// Once per journal: makes every virtual file a placeholder of the current mode.
    void correctPlaceholderFiles();
    void convertToVirtualFiles();
    /// True once after files were turned into placeholders: the folder then saves its settings.
    bool takeSwitchedToVfs();
    /// Marks a virtual file for download and schedules the folder.
    void implicitlyHydrateFile(const QString &relativePath);

    /// The VFS object's report of a failed download.
    void slotHydrationFailed(int errorCode, int statusCode, const QString &errorString, const QString &fileName);

signals:
    void setupFailed(const QString &error);
    void hydrationDone();
    void hydrationFailed(const QString &message, const QString &fileName);

private:
    void disconnectVfs();

    Host &_folder;
    const FolderDefinition &_definition;
    AccountState *_accountState;
    SyncJournalDb &_journal;
    SyncEngine &_engine;
    QSharedPointer<Vfs> _vfs;
    bool _hasSwitchedToVfs = false;
};

} // namespace Kiv
