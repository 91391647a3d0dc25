#pragma once

#include "accounts/accountstate.h"
#include "folders/folder.h"

#include <QCoreApplication>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

class QSettings;

namespace Kiv {

class NavigationPaneHelper;
class Vfs;

/// Sets the folders up from the configuration: every account's folder entries, the migration of older
/// and legacy entries, and the entries a newer version wrote. A folder entry that cannot be loaded
/// (written by a newer version, or needing a virtual-files back end this installation lacks) stays in
/// the file untouched: it is reported, and its alias is reserved so that no new folder is saved over it.
class FolderSetup {
    Q_DECLARE_TR_FUNCTIONS(FolderSetup)
public:
    /// What the set-up needs of the folder manager it fills.
    class Host {
    public:
        virtual ~Host() = default;
        /// Makes and keeps the folder of an entry; takes the VFS object over.
        virtual Folder *addLoadedFolder(const FolderDefinition &definition, AccountState *accountState,
            std::unique_ptr<Vfs> vfs)
            = 0;
        /// A folder of an entry is set up: it is scheduled and its state announced.
        virtual void folderLoaded(Folder *folder) = 0;
        /// The journal of the entry's folder is about to move: the folder is withdrawn first.
        virtual void journalMoving(const QString &alias) = 0;
    };

    /// host and navigationPaneHelper outlive the set-up.
    FolderSetup(Host &host, NavigationPaneHelper &navigationPaneHelper);
    ~FolderSetup();

    /// The ids of the accounts that have folder entries; none: the folders are in an older configuration.
    static QStringList accountsWithSettings();
    /// Fills the two lists with the settings groups (as QSettings::group() names them) that a newer
    /// version wrote: whole folder groups, and single folder entries.
    static void backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys);

    /// Opens the settings that folders save into while the set-up runs and defers their saves; the
    /// settings are written to disk once, by closeSettings.
    void openSettings();
    void closeSettings();
    /// Between openSettings and closeSettings: the settings (at the top level), else null.
    QSettings *settings() const { return _settings.get(); }
    /// Loads the folder entries of those accounts whose ids are listed, then saves the folders whose
    /// saves were deferred; folders save directly from then on.
    void loadFolderEntries(const QList<AccountStatePtr> &accounts, const QStringList &accountsWithSettings);
    /// Sets up the folders of the older configuration files of every account.
    void migrateLegacyFolders(const QList<AccountStatePtr> &accounts);

    /// While the entries are read: takes note of a folder to save once all are read and returns true.
    /// A change pending in the settings would be written to disk by every settings object opened
    /// meanwhile, which would be once per folder.
    bool deferSave(Folder *folder);
    /// The aliases of the entries kept but not loaded.
    QSet<QString> reservedAliases() const { return _reservedAliases; }

private:
    void loadEntries(QSettings &settings, const QStringList &entries, AccountStatePtr account,
        const QStringList &ignoreKeys, bool backwardsCompatible, bool foldersWithPlaceholders);
    void noteEntryOfRenamedFolder(const QSettings &entry, Folder *folder, const QString &loadedAlias);
    void writeDeferredSaves();
    void setupLegacyFolder(const QString &fileNamePath, AccountState *accountState);
    void migrateLegacyGroup(QSettings &settings, const QString &groupName, AccountState *accountState);
    /// An entry that cannot be set up: kept in the file, its alias reserved, and the user told.
    void reportUnloadableFolder(const QString &groupName, const QString &reason);

    Host &_host;
    NavigationPaneHelper &_navigationPaneHelper;
    QSet<QString> _reservedAliases;
    std::unique_ptr<QSettings> _settings;
    bool _deferSaves = false;
    QList<QPointer<Folder>> _deferredSaves;
    QStringList _entriesToRemove;
};

} // namespace Kiv
