/*
 * Creates the sync folders from the settings at start and carries older configurations over to the
 * present layout. For each account the entries of three groups become definitions, get a virtual
 * files back end and go to the host, which makes the folder. Saves requested meanwhile are queued
 * and replaced entries are noted, so that the settings do not change under the reader;
 * writeDeferredSaves later removes the old entries and then saves the folders. The settings must
 * be open, through openSettings, while entries are noted for removal, and closeSettings writes
 * what is left. A separate path imports the .cfg files of an older client.
 */
#include "folders/foldersetup.h"

#include "config/configfile.h"
#include "config/logger.h"
#include "folders/foldermanlog.h"
#include "folders/navigationpanehelper.h"
#include "utility.h"
#include "vfspluginloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>

#include <utility>

namespace Kiv {

namespace {
const QLatin1String foldersGroupC("Folders");
const QLatin1String multifoldersGroupC("Multifolders");
const QLatin1String placeholdersGroupC("FoldersWithPlaceholders");
// An entry or group without this key counts as version 1 wherever it is read here.
const QLatin1String versionC("version");
} // namespace

FolderSetup::FolderSetup(Host &host, NavigationPaneHelper &navigationPaneHelper)
    : _host(host)
    , _navigationPaneHelper(navigationPaneHelper)
{
}

FolderSetup::~FolderSetup() = default;

QStringList FolderSetup::accountsWithSettings()
{
    return ConfigFile::settingsWithGroup(QStringLiteral("Accounts"))->childGroups();
}

void FolderSetup::openSettings()
{
    // Opened without a group, because entries are noted for removal by the full path that
    // QSettings::group() returns.
    _settings = ConfigFile::settingsWithGroup(QString());
    _deferSaves = true;
}

void FolderSetup::closeSettings()
{
    // Nothing is open after the first call, so a second one does nothing.
    if (!_settings)
        return;
    // Deferring ends before the queue is written, so that saves from here on go straight to the
    // settings.
    _deferSaves = false;
    writeDeferredSaves();
    _settings->sync();
    _settings.reset();
}

void FolderSetup::loadFolderEntries(const QList<AccountStatePtr> &accounts, const QStringList &accountsWithSettings)
{
    auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));

    QStringList skipSettingsKeys;
    // One list takes both results: groups and single entries that are too new are treated alike
    // here, skipped and left in place.
    backwardMigrationSettingsKeys(&skipSettingsKeys, &skipSettingsKeys);

    for (const AccountStatePtr &account : accounts) {
        const QString id = account->account()->id();
        // An account whose id has no group in the settings has no entries to read.
        if (!accountsWithSettings.contains(id))
            continue;
        settings->beginGroup(id);

        // The entries are listed before any folder is made: a folder saves itself while it is set up
        // (a legacy upgrade, a moved journal) and may land in a group that is read after its own.
        QHash<QString, QStringList> entriesByGroup;
        for (const QString &groupName :
            {QString(foldersGroupC), QString(multifoldersGroupC), QString(placeholdersGroupC)}) {
            settings->beginGroup(groupName);
            entriesByGroup.insert(groupName, settings->childGroups());
            settings->endGroup();
        }

        const auto process = [&](const QString &groupName, bool backwardsCompatible, bool foldersWithPlaceholders) {
            settings->beginGroup(groupName);
            // The comparison uses the full group path, so a group that is too new in one account
            // does not hide the group of the same name in another.
            if (skipSettingsKeys.contains(settings->group())) {
                qCWarning(lcFolderMan) << "Folder structure" << groupName << "is too new, ignoring";
            } else {
                loadEntries(*settings, entriesByGroup.value(groupName), account, skipSettingsKeys, backwardsCompatible,
                    foldersWithPlaceholders);
            }
            settings->endGroup();
        };
        // Only this group is read as backwards compatible, which makes loadEntries try the journal
        // migration and keep the folder in this group.
        process(foldersGroupC, true, false);
        process(multifoldersGroupC, false, false);
        process(placeholdersGroupC, false, true);

        settings->endGroup();
    }

    // Reading is over, so the queue can be written without disturbing it.
    _deferSaves = false;
    writeDeferredSaves();
}

void FolderSetup::reportUnloadableFolder(const QString &groupName, const QString &reason)
{
    // The entry stays in the settings without a folder, so its name is reserved, as loadEntries
    // does for an entry that is too new.
    _reservedAliases.insert(groupName);
    qCWarning(lcFolderMan) << "Folder" << groupName << "is kept in the settings but not loaded:" << reason;
    Logger::instance()->postGuiLog(tr("Folder not loaded"),
        tr("The sync folder \"%1\" could not be set up: %2 Its settings are kept.")
            .arg(FolderDefinition::groupNameToAlias(groupName), reason));
}

// Aliases are unique in the program, not in the configuration: two accounts may both hold a folder
// "0". The later one gets a new alias; its entry moves to that name, so that it is not kept twice.
// The entry is removed and the folder saved under its new name once all entries are read.
void FolderSetup::noteEntryOfRenamedFolder(const QSettings &entry, Folder *folder, const QString &loadedAlias)
{
    if (folder->alias() == loadedAlias)
        return;
    qCInfo(lcFolderMan) << "Folder" << loadedAlias << "of" << folder->accountState()->account()->id() << "is renamed to"
                        << folder->alias();
    // The caller must still be inside the entry's group, since the current group path is what gets
    // removed later.
    _entriesToRemove.append(entry.group());
    folder->saveToSettings();
}

// Returns true when the save was queued and the caller must not write now, false when it should
// write itself. A folder that saves several times while loading is queued once and later written
// in its final state. The queue holds guarded pointers, so a folder deleted meanwhile does no
// harm.
bool FolderSetup::deferSave(Folder *folder)
{
    if (!_deferSaves)
        return false;
    if (!_deferredSaves.contains(folder))
        _deferredSaves.append(folder);
    return true;
}

// Old entries go first: a renamed folder may take the name of an entry that was itself renamed.
void FolderSetup::writeDeferredSaves()
{
    // Deferring is switched off here, or the saves below would be queued again instead of written.
    // The former state is put back at the end because loadEntries calls this halfway through its
    // loop.
    const bool deferring = std::exchange(_deferSaves, false);
    // Suppose entry "0" became folder "1" and entry "1" became folder "2". Removing "1" after the
    // saves would delete the settings just written for the first folder. The exchange empties the
    // member first, so the loop runs over its own copy.
    for (const QString &group : std::exchange(_entriesToRemove, {}))
        _settings->remove(group);
    for (const QPointer<Folder> &folder : std::exchange(_deferredSaves, {})) {
        if (folder)
            folder->saveToSettings();
    }
    _deferSaves = deferring;
}

// Expects settings to stand in the group that holds the entries. Each entry is checked for
// version, loaded and given a back end before anything on disk is touched; then its journal is
// brought to the standard place and name if needed, and the folder is made and announced.
void FolderSetup::loadEntries(QSettings &settings, const QStringList &entries, AccountStatePtr account,
    const QStringList &ignoreKeys, bool backwardsCompatible, bool foldersWithPlaceholders)
{
    for (const QString &folderAlias : entries) {
        settings.beginGroup(folderAlias);
        // Closes the entry on every way out of the loop body. Without it, a continue would leave
        // the group open and the next entry would be looked up beneath this one.
        const auto closeEntry = qScopeGuard([&settings] { settings.endGroup(); });

        if (ignoreKeys.contains(settings.group())) {
            qCInfo(lcFolderMan) << "Folder" << folderAlias << "is too new, ignoring";
            _reservedAliases.insert(folderAlias);
            continue;
        }

        FolderDefinition folderDefinition;
        if (!FolderDefinition::load(settings, folderAlias, &folderDefinition))
            continue;

        const QString defaultJournalPath = folderDefinition.standardJournalPath(account->account());
        if (folderDefinition.journalPath.isEmpty())
            folderDefinition.journalPath = defaultJournalPath;

        // Without a VFS object the folder cannot start; such an entry is kept as it is (its journal
        // included) for an installation that has the back end.
        auto vfs = createVfsFromPlugin(folderDefinition.virtualFilesMode);
        if (!vfs) {
            qCWarning(lcFolderMan) << "Could not load plugin for mode" << folderDefinition.virtualFilesMode;
            reportUnloadableFolder(folderAlias,
                tr("The virtual files mode \"%1\" is not available.")
                    .arg(Vfs::modeToString(folderDefinition.virtualFilesMode)));
            continue;
        }

        // A journal path that does not start with a dot is in the old style and names a file
        // elsewhere. The journal moves into the local folder under its standard name, and the
        // stored path becomes relative to that folder.
        if (!folderDefinition.journalPath.startsWith(QLatin1Char('.'))) {
            const QString oldJournal = folderDefinition.journalPath;
            const QString oldJournalShm = oldJournal + QLatin1String("-shm");
            const QString oldJournalWal = oldJournal + QLatin1String("-wal");
            folderDefinition.journalPath = defaultJournalPath;

            // The host is told before the first file moves.
            _host.journalMoving(folderAlias);

            const QString newJournal = folderDefinition.localPath + QLatin1Char('/') + folderDefinition.journalPath;
            // A file that does not exist counts as moved. After one failure the remaining files
            // stay where they are. SQLite may keep committed changes in the -wal file, so the side
            // files must follow the database under matching names.
            bool ok = true;
            if (QFile::exists(oldJournal))
                ok = QFile::rename(oldJournal, newJournal);
            if (QFile::exists(oldJournalShm))
                ok = ok && QFile::rename(oldJournalShm, newJournal + QLatin1String("-shm"));
            if (QFile::exists(oldJournalWal))
                ok = ok && QFile::rename(oldJournalWal, newJournal + QLatin1String("-wal"));

            if (ok)
                qCInfo(lcFolderMan) << "Successfully migrated syncjournal database.";
            else
                qCWarning(lcFolderMan) << "Wasn't able to move 3.0 syncjournal database files to new location. "
                                          "One-time loss off sync settings possible.";

            // The folder is made even if the move failed; it then uses the new path. The back end
            // is handed over here and must not be used afterwards.
            Folder *folder = _host.addLoadedFolder(folderDefinition, account.data(), std::move(vfs));
            noteEntryOfRenamedFolder(settings, folder, folderDefinition.alias);
            folder->saveToSettings();
            // The journal has moved on disk: its new path is written now.
            writeDeferredSaves();
            // Brings the new path to disk at once, so that an early exit does not leave the
            // settings pointing at the old place.
            if (_settings)
                _settings->sync();
            continue;
        }

        // A stored name starting with "._sync_" gives way to a default starting with ".sync_", but
        // only while no file exists under the stored name. An existing journal keeps its name,
        // because the folder's sync state is in it.
        if (folderDefinition.journalPath.startsWith(QLatin1String("._sync_"))
            && defaultJournalPath.startsWith(QLatin1String(".sync_"))
            && !QFile::exists(folderDefinition.journalFilePath())) {
            folderDefinition.journalPath = defaultJournalPath;
        }

        // Runs before the folder is made, so that the journal is in place under the path the
        // folder will use.
        if (backwardsCompatible)
            SyncJournalDb::maybeMigrateDb(folderDefinition.localPath, folderDefinition.journalFilePath());

        // Read before the folder exists: a legacy folder rewrites its own entry while it is made.
        const bool legacyPlaceholders = settings.value(versionC, 1).toInt() == 1
            && settings.value(QStringLiteral("usePlaceholders"), false).toBool();

        Folder *folder = _host.addLoadedFolder(folderDefinition, account.data(), std::move(vfs));
        noteEntryOfRenamedFolder(settings, folder, folderDefinition.alias);

        if (legacyPlaceholders) {
            qCInfo(lcFolderMan) << "Migrate: From usePlaceholders to PinState::OnlineOnly";
            folder->setRootPinState(PinState::OnlineOnly);
        }
        if (backwardsCompatible)
            folder->setKeepInFoldersGroup(true);
        if (foldersWithPlaceholders)
            folder->setKeepInPlaceholdersGroup(true);

        // Comes last, so that the host sees the folder with its pin state and group flags already
        // set.
        _host.folderLoaded(folder);
    }
}

// Looks in the discovered legacy directory, or in the current configuration directory if there is
// none. Every .cfg file is tried with every account; a file without entries under an account's id
// adds nothing for it.
void FolderSetup::migrateLegacyFolders(const QList<AccountStatePtr> &accounts)
{
    QString dirPath = ConfigFile().configPath();
    const QString legacyConfigPath = ConfigFile::discoveredLegacyConfigPath();
    if (!legacyConfigPath.isEmpty()) {
        qCInfo(lcFolderMan) << "Starting folder migration from legacy path:" << legacyConfigPath;
        dirPath = legacyConfigPath;
    }
    qCInfo(lcFolderMan) << "Setup folders from" << dirPath;

    const QDir dir(dirPath);
    const QStringList files = dir.entryList({QStringLiteral("*.cfg")}, QDir::Files | QDir::Hidden);
    for (const QString &file : files) {
        for (const AccountStatePtr &account : accounts)
            setupLegacyFolder(dir.filePath(file), account.data());
    }
}

void FolderSetup::setupLegacyFolder(const QString &fileNamePath, AccountState *accountState)
{
    qCInfo(lcFolderMan) << "  ` -> setting up:" << fileNamePath;
    if (!QFileInfo(fileNamePath).isReadable()) {
        qCWarning(lcFolderMan) << "Cannot read folder definition for alias " + fileNamePath;
        return;
    }
    QSettings settings(fileNamePath, QSettings::IniFormat);
    qCInfo(lcFolderMan) << "    -> file path: " << settings.fileName();

    // Without a single group there can be no "Accounts" section to read.
    if (settings.childGroups().isEmpty()) {
        qCWarning(lcFolderMan) << "empty file:" << fileNamePath;
        return;
    }
    if (!accountState) {
        qCCritical(lcFolderMan) << "can't create folder without an account";
        return;
    }

    const QString accountId = accountState->account()->id();
    // Entries lie under Accounts, then the account id, then the group. Each beginGroup needs its
    // endGroup, or the second group would be looked up inside the first.
    settings.beginGroup(QStringLiteral("Accounts"));
    qCDebug(lcFolderMan) << "try to migrate accountId:" << accountId;
    settings.beginGroup(accountId);

    settings.beginGroup(placeholdersGroupC);
    migrateLegacyGroup(settings, placeholdersGroupC, accountState);
    _navigationPaneHelper.scheduleRegistryUpdate();
    settings.endGroup();

    settings.beginGroup(foldersGroupC);
    migrateLegacyGroup(settings, foldersGroupC, accountState);
    settings.endGroup();

    settings.endGroup();
    settings.endGroup();
}

// Expects settings to stand in the group named by groupName, which itself serves only for the log.
// An entry needs a local path, a target path and a journal path; if one is empty it is skipped and
// the next is tried.
void FolderSetup::migrateLegacyGroup(QSettings &settings, const QString &groupName, AccountState *accountState)
{
    const QStringList entries = settings.childGroups();
    if (entries.isEmpty()) {
        qCDebug(lcFolderMan) << "There are no" << groupName << "to migrate from account"
                             << accountState->account()->id();
        return;
    }
    for (const QString &alias : entries) {
        settings.beginGroup(alias);
        const auto closeEntry = qScopeGuard([&settings] { settings.endGroup(); });
        qCDebug(lcFolderMan) << "try to migrate" << groupName << "alias:" << alias;

        const QString localPath = settings.value(QStringLiteral("localPath")).toString();
        const QString targetPath = settings.value(QStringLiteral("targetPath")).toString();
        const QString journalPath = settings.value(QStringLiteral("journalPath")).toString();
        const bool paused = settings.value(QStringLiteral("paused"), false).toBool();
        const bool ignoreHiddenFiles = settings.value(QStringLiteral("ignoreHiddenFiles"), false).toBool();
        // A missing key yields the text "false". Text that modeFromString does not recognise
        // leaves the definition at its default mode.
        const QString modeText = settings.value(QStringLiteral("virtualFilesMode"), false).toString();

        if (localPath.isEmpty()) {
            qCDebug(lcFolderMan) << "localPath is empty";
            continue;
        }
        if (targetPath.isEmpty()) {
            qCDebug(lcFolderMan) << "targetPath is empty";
            continue;
        }
        if (journalPath.isEmpty()) {
            qCDebug(lcFolderMan) << "journalPath is empty";
            continue;
        }
        qCDebug(lcFolderMan) << alias << "located at" << localPath;

        FolderDefinition definition;
        definition.alias = alias;
        definition.localPath = localPath;
        definition.targetPath = targetPath;
        definition.journalPath = journalPath;
        definition.paused = paused;
        definition.ignoreHiddenFiles = ignoreHiddenFiles;
        if (const auto mode = Vfs::modeFromString(modeText))
            definition.virtualFilesMode = *mode;
        else
            qCWarning(lcFolderMan) << "Unknown virtualFilesMode:" << modeText << "assuming 'off'";
        qCDebug(lcFolderMan) << "folderDefinition.alias" << definition.alias;
        qCDebug(lcFolderMan) << "folderDefinition.virtualFilesMode" << definition.virtualFilesMode;

        auto vfs = createVfsFromPlugin(definition.virtualFilesMode);
        if (!vfs) {
            // The old client's file is left as it is; nothing of it is lost.
            qCWarning(lcFolderMan) << "Could not load plugin for mode" << definition.virtualFilesMode;
            reportUnloadableFolder(alias,
                tr("The virtual files mode \"%1\" is not available.")
                    .arg(Vfs::modeToString(definition.virtualFilesMode)));
            continue;
        }

        Folder *folder = _host.addLoadedFolder(definition, accountState, std::move(vfs));

        bool ok = false;
        // Joins the paths already in the journal with those of the old file. If the journal read
        // fails, the old file's list is still carried over.
        QStringList blackList = folder->journal()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        if (!ok)
            qCInfo(lcFolderMan) << "There was a problem retrieving the database selective sync for " << folder;
        blackList += settings.value(QStringLiteral("blackList")).toStringList();
        if (!blackList.isEmpty()) {
            qCInfo(lcFolderMan) << "Legacy selective sync list found:" << blackList;
            for (const QString &path : std::as_const(blackList))
                folder->migrateLegacyBlackListPath(path);
            // The paths are in the journal now, so the list is dropped from the old file and a
            // later migration will not apply it again.
            settings.remove(QStringLiteral("blackList"));
        }

        folder->saveToSettings();
        qCInfo(lcFolderMan) << "Migrated!" << folder->canonicalLocalPath();
        // Writes the removal above to the old file before the host is told about the folder.
        settings.sync();
        _host.folderLoaded(folder);
        Utility::migrateFavLink(folder->cleanLocalPath());
    }
}

// Collects the full paths of settings written in a newer format than this program reads. Whole
// groups go to deleteKeys and single entries to ignoreKeys; nothing is deleted here. The caller
// may pass the same list for both, as loadFolderEntries does.
void FolderSetup::backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys)
{
    auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));

    const auto processSubgroup = [&](const QString &name) {
        settings->beginGroup(name);
        const int foldersVersion = settings->value(versionC, 1).toInt();
        qCDebug(lcFolderMan) << "FolderDefinition::maxSettingsVersion:" << FolderDefinition::maxSettingsVersion;
        // The entries of a group that is too new are not examined, since the group as a whole is
        // already listed. In a readable group each entry is tested against its own limit, so one
        // newer folder does not exclude its neighbours.
        if (foldersVersion > FolderDefinition::maxFolderGroupVersion) {
            qCInfo(lcFolderMan) << "Ignoring group:" << name << "version:" << foldersVersion;
            deleteKeys->append(settings->group());
        } else {
            const QStringList entries = settings->childGroups();
            for (const QString &folderAlias : entries) {
                settings->beginGroup(folderAlias);
                const int folderVersion = settings->value(versionC, 1).toInt();
                if (folderVersion > FolderDefinition::maxSettingsVersion) {
                    qCInfo(lcFolderMan) << "Ignoring folder:" << folderAlias << "version:" << folderVersion;
                    ignoreKeys->append(settings->group());
                }
                settings->endGroup();
            }
        }
        settings->endGroup();
    };

    const QStringList accounts = settings->childGroups();
    for (const QString &accountId : accounts) {
        settings->beginGroup(accountId);
        processSubgroup(foldersGroupC);
        processSubgroup(multifoldersGroupC);
        processSubgroup(placeholdersGroupC);
        settings->endGroup();
    }
}

} // namespace Kiv
