/*
 * Checks how FolderMan loads, places, renames and saves folder entries, and how it judges and
 * looks up local paths. The loading tests write a fixture configuration, call setupFolders and
 * compare both the folders in memory and the entries read back from the settings; the others add
 * folders directly through addFolder. One account is shared by the whole run, while the folder
 * manager is rebuilt for every test, so state passes between managers only through the
 * configuration and the disk. The account must exist before a configuration can be written,
 * because the entries lie under its id.
 */
#include "folders/folderman.h"

#include "account/dummycredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "folders/folder.h"
#include "folders/navigationpanehelper.h"
#include "syncjournaldb.h"
#include "testenv.h"
#include "utility.h"
#include "vfspluginloader.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <QScopeGuard>

#include <utility>

using namespace Kiv;

namespace {

/// One folder entry of a fixture configuration: "Accounts/<id>/<group>/<name>/<key>".
struct Entry {
    // Used unchanged as a settings group, so it has to be one of the three folder groups that
    // groupsHolding searches.
    QString group;
    // The name as stored, with special characters escaped: "a__SLASH__b__COLON__c" is loaded as
    // the alias "a/b:c".
    QString name;
    QVariantMap keys;
};

} // namespace

// Qt Test runs the private slots in order of declaration, with init and cleanup around each data
// row as well as each plain test. The helpers stand in the plain private section so that they
// aren't run as tests.
class TestFolderMan : public QObject {
    Q_OBJECT

private:
    // Valid only once initTestCase has set _accountState.
    QString accountId() const { return _accountState->account()->id(); }

    /// Writes a fresh configuration holding the account's group and the given folder entries; group
    /// versions are written as "<group>/version".
    void writeConfig(const QList<Entry> &entries, const QVariantMap &groupVersions = {})
    {
        // Removing the old file first keeps entries of an earlier test or data row from being
        // loaded by this one.
        QFile::remove(ConfigFile().configFile());
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        settings->beginGroup(accountId());
        settings->setValue(QStringLiteral("url"), _accountState->account()->url());
        // A pair such as {"Multifolders", 2} becomes the key "Multifolders/version", beside the
        // entries of that group and separate from the version key inside an entry.
        for (auto it = groupVersions.cbegin(); it != groupVersions.cend(); ++it)
            settings->setValue(it.key() + QStringLiteral("/version"), it.value());
        for (const Entry &entry : entries) {
            // The slash opens two levels in one call. A single endGroup undoes the whole call, so
            // the next entry starts from the account's group again.
            settings->beginGroup(entry.group + QLatin1Char('/') + entry.name);
            for (auto it = entry.keys.cbegin(); it != entry.keys.cend(); ++it)
                settings->setValue(it.key(), it.value());
            settings->endGroup();
        }
        settings->endGroup();
        // Puts the entries in the file before a folder manager reads it.
        settings->sync();
    }

    /// The folder groups that hold an entry named groupName.
    QStringList groupsHolding(const QString &groupName) const
    {
        // Takes the escaped name, not the alias. The result follows the order of the list below,
        // and more than one element means that the entry is stored twice.
        QStringList result;
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        settings->beginGroup(accountId());
        for (const QString &group :
            {QStringLiteral("Folders"), QStringLiteral("Multifolders"), QStringLiteral("FoldersWithPlaceholders")}) {
            settings->beginGroup(group);
            if (settings->childGroups().contains(groupName))
                result.append(group);
            settings->endGroup();
        }
        return result;
    }

    // A missing key gives an invalid variant, which reads as 0 or an empty string. Comparing with
    // any other value therefore also proves that the entry still exists.
    QVariant entryValue(const QString &group, const QString &name, const QString &key) const
    {
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        return settings->value(
            accountId() + QLatin1Char('/') + group + QLatin1Char('/') + name + QLatin1Char('/') + key);
    }

    QString makeDir(const QString &name) const { return _env->makeDir(name); }

    // Builds the keys of an ordinary entry and then applies extra on top. {"version", 14} replaces
    // the default 2, while a null value removes the key, which is how a test gets an entry without
    // a version.
    static QVariantMap folderKeys(const QString &localPath, const QVariantMap &extra = {})
    {
        QVariantMap keys{{QStringLiteral("localPath"), localPath}, {QStringLiteral("targetPath"), QStringLiteral("/")},
            {QStringLiteral("version"), 2}};
        for (auto it = extra.cbegin(); it != extra.cend(); ++it) {
            // The data rows of usePlaceholders depend on this: their QVariant() for the version
            // ends up here and leaves the key out.
            if (it.value().isNull())
                keys.remove(it.key());
            else
                keys.insert(it.key(), it.value());
        }
        return keys;
    }

private slots:
    void initTestCase()
    {
        // A failed check in initTestCase makes Qt Test skip the tests instead of running them
        // without their set-up.
        QVERIFY2(!qEnvironmentVariableIsEmpty("VANDRA_BIN_DIR"), "the test runs with VANDRA_BIN_DIR set");
        // The suffix plug-in and the stand-in placeholder plug-in, side by side.
        setVfsPluginDirectory(QStringLiteral(VFS_TEST_PLUGIN_DIR));
        _env = std::make_unique<Test::TestEnv>();
        QVERIFY(_env->isValid());

        AccountPtr account = AccountManager::createAccount();
        // A loopback address keeps requests to the account's server on this machine.
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        auto *credentials = new DummyCredentials;
        // The user name counts in pathValidity: for the same folder, a server URL with this user
        // gives code 4 and one with another user gives 0.
        credentials->_user = QStringLiteral("alice");
        account->setCredentials(credentials);
        _accountState = _accountManager.addAccount(account);
        QVERIFY(_accountState);
    }

    void init()
    {
        // The placeholder plug-in is off before each manager is built. Without this, a row of
        // usePlaceholders that turned it on would also change the tests after it.
        resetPlaceholderVfsEnabled();
        setPlaceholderVfsEnabled(false);
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
    }

    // Runs after a failed check too, so folders left behind by a test that returned early go with
    // their manager. It also ends the manager's use of _accountManager before cleanupTestCase
    // shuts that down.
    void cleanup() { _folderMan.reset(); }

    void cleanupTestCase()
    {
        // The accounts are shut down while the test environment still exists.
        _accountManager.shutdown();
        _env.reset();
    }

    // Covers where an entry ends up after loading and saving. alpha and beta share a directory and
    // keep their different groups, lonely has its directory to itself and moves from Multifolders
    // to Folders, and gamma stays among the placeholder entries although its mode is off.
    void setupPutsFoldersInTheirGroups()
    {
        const QString shared = makeDir(QStringLiteral("groups/shared"));
        const QString own = makeDir(QStringLiteral("groups/own"));
        const QString vfsOff = makeDir(QStringLiteral("groups/vfsoff"));
        const QString escaped = makeDir(QStringLiteral("groups/escaped"));
        writeConfig({
            {QStringLiteral("Folders"), QStringLiteral("alpha"), folderKeys(shared)},
            {QStringLiteral("Multifolders"), QStringLiteral("beta"), folderKeys(shared)},
            {QStringLiteral("Multifolders"), QStringLiteral("lonely"), folderKeys(own)},
            {QStringLiteral("FoldersWithPlaceholders"), QStringLiteral("gamma"),
                folderKeys(vfsOff, {{QStringLiteral("virtualFilesMode"), QStringLiteral("off")}})},
            {QStringLiteral("Folders"), QStringLiteral("a__SLASH__b__COLON__c"), folderKeys(escaped)},
        });

        QCOMPARE(_folderMan->setupFolders(), 5);
        // The aliases come back unescaped and sorted; the slash sorts before letters, which puts
        // "a/b:c" ahead of "alpha".
        QCOMPARE(_folderMan->folderMap().keys(), (QStringList{"a/b:c", "alpha", "beta", "gamma", "lonely"}));
        // Both flags must be set by loading. The group checks after the saves show the outcome:
        // alpha isn't moved to Multifolders by sharing a path, nor gamma to Folders by having
        // virtual files off.
        QVERIFY(_folderMan->folderByAlias(QStringLiteral("alpha"))->keepInFoldersGroup());
        QVERIFY(_folderMan->folderByAlias(QStringLiteral("gamma"))->keepInPlaceholdersGroup());

        // Saving twice never leaves an entry in two groups.
        for (Folder *folder : _folderMan->folderMap()) {
            folder->saveToSettings();
            folder->saveToSettings();
        }
        QCOMPARE(groupsHolding(QStringLiteral("alpha")), QStringList{"Folders"});
        QCOMPARE(groupsHolding(QStringLiteral("beta")), QStringList{"Multifolders"});
        // Alone again: a folder group of its own.
        QCOMPARE(groupsHolding(QStringLiteral("lonely")), QStringList{"Folders"});
        QCOMPARE(groupsHolding(QStringLiteral("gamma")), QStringList{"FoldersWithPlaceholders"});
        // The stored name stays escaped, since a plain slash in a settings group name would open a
        // nested group.
        QCOMPARE(groupsHolding(QStringLiteral("a__SLASH__b__COLON__c")), QStringList{"Folders"});
        // The fixture wrote the path without a trailing slash; loading and saving adds one.
        QCOMPARE(entryValue(QStringLiteral("Folders"), QStringLiteral("alpha"), QStringLiteral("localPath")).toString(),
            shared + QLatin1Char('/'));
    }

    // Two accounts hold entries with the same names, but aliases are unique within one manager.
    // Clashing entries have to be renamed on loading, and no entry may be lost or overwritten by
    // the rename.
    void aliasesRepeatedAcrossAccountsLoadOnce()
    {
        AccountPtr second = AccountManager::createAccount();
        second->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9/other/")));
        auto *credentials = new DummyCredentials;
        credentials->_user = QStringLiteral("bob");
        second->setCredentials(credentials);
        AccountState *secondState = _accountManager.addAccount(second);
        // A failed comparison returns from the test at once, so the guard is what keeps the second
        // account out of the later tests. It runs before cleanup, while the current folder manager
        // still exists.
        const auto removeSecond = qScopeGuard([&] { _accountManager.deleteAccount(secondState); });

        // Both accounts number their folders from 0, as each account's set-up does. The second
        // account's "0" is renamed to "2", which that account also holds: its own "2" is read as it is.
        writeConfig({{QStringLiteral("Folders"), QStringLiteral("0"), folderKeys(makeDir(QStringLiteral("repeat/a0")))},
            {QStringLiteral("Multifolders"), QStringLiteral("1"), folderKeys(makeDir(QStringLiteral("repeat/a1")))}});
        {
            // writeConfig replaces the whole file and knows only the first account, so the second
            // account's group has to be added after that call.
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            settings->beginGroup(second->id());
            settings->setValue(QStringLiteral("url"), second->url());
            for (const QString &name : {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}) {
                const QVariantMap keys = folderKeys(makeDir(QStringLiteral("repeat/b") + name));
                for (auto it = keys.cbegin(); it != keys.cend(); ++it)
                    settings->setValue(QStringLiteral("Folders/") + name + QLatin1Char('/') + it.key(), it.value());
            }
        }

        // Identifies entries by the last part of their local path, because their names may change
        // on loading. "repeat/b0" gives "b0" with or without a trailing slash, and an entry stored
        // in two groups is listed twice.
        const auto entriesOf = [](const QString &id) {
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts/") + id);
            QStringList paths;
            for (const QString &group : {QStringLiteral("Folders"), QStringLiteral("Multifolders"),
                     QStringLiteral("FoldersWithPlaceholders")}) {
                settings->beginGroup(group);
                for (const QString &name : settings->childGroups())
                    paths.append(QDir(settings->value(name + QStringLiteral("/localPath")).toString()).dirName());
                settings->endGroup();
            }
            // Sorting makes the result independent of the group an entry was saved in.
            paths.sort();
            return paths;
        };

        // Loading twice, as two starts do, neither duplicates nor loses an entry.
        for (int start = 0; start < 2; ++start) {
            // Two entries of the first account plus three of the second; a clash that dropped a
            // folder would give fewer.
            QCOMPARE(_folderMan->setupFolders(), 5);
            for (Folder *folder : _folderMan->folderMap())
                folder->saveToSettings();
            QCOMPARE(entriesOf(accountId()), (QStringList{"a0", "a1"}));
            QCOMPARE(entriesOf(second->id()), (QStringList{"b0", "b1", "b2"}));
            // The second pass needs a new manager that knows nothing of the first one's renames
            // and must work from the saved entries alone.
            _folderMan = std::make_unique<FolderMan>(&_accountManager);
        }
    }

    // Entry version 13 is still loaded and 14 is refused. A group version of 2 shuts out the whole
    // Multifolders group, even though the entry in it has an ordinary version, so one of the three
    // entries remains.
    void tooNewEntriesAreSkippedAndReserved()
    {
        const QString dir = makeDir(QStringLiteral("toonew/dir"));
        writeConfig(
            {
                {QStringLiteral("Folders"), QStringLiteral("3"), folderKeys(dir, {{QStringLiteral("version"), 14}})},
                {QStringLiteral("Folders"), QStringLiteral("current"),
                    folderKeys(dir, {{QStringLiteral("version"), 13}})},
                {QStringLiteral("Multifolders"), QStringLiteral("newgroup"), folderKeys(dir)},
            },
            {{QStringLiteral("Multifolders"), 2}});

        QCOMPARE(_folderMan->setupFolders(), 1);
        QVERIFY(_folderMan->folderByAlias(QStringLiteral("current")));
        QVERIFY(!_folderMan->folderByAlias(QStringLiteral("3")));
        QVERIFY(!_folderMan->folderByAlias(QStringLiteral("newgroup")));
        QVERIFY(_folderMan->reservedAliases().contains(QStringLiteral("3")));

        // A new folder asking for the reserved alias gets the next number, and the newer entry stays.
        FolderDefinition definition;
        definition.alias = QStringLiteral("3");
        definition.localPath = FolderDefinition::normalizeLocalPath(makeDir(QStringLiteral("toonew/other")));
        definition.targetPath = QStringLiteral("/other");
        Folder *added = _folderMan->addFolder(_accountState, definition);
        QVERIFY(added);
        QCOMPARE(added->alias(), QStringLiteral("4"));
        // Had the new folder been saved under the alias it asked for, this entry would have been
        // overwritten and its version changed.
        QCOMPARE(entryValue(QStringLiteral("Folders"), QStringLiteral("3"), QStringLiteral("version")).toInt(), 14);
        // This is the entry's own version from folderKeys, not the group's, which also happens to
        // be 2. A removed entry would read as 0.
        QCOMPARE(entryValue(QStringLiteral("Multifolders"), QStringLiteral("newgroup"), QStringLiteral("version"))
                     .toInt(),
            2);
    }

    // No file manager here reads Explorer's navigation-pane entries: a folder gets none, and what an
    // earlier version left is removed.
    void noNavigationPaneEntries()
    {
        const QString nameSpace = QStringLiteral(
            "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace");
        const QString leftover = QStringLiteral("{00000000-0000-0000-0000-0000000000aa}");
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, nameSpace + QLatin1Char('\\') + leftover,
            QStringLiteral("ApplicationName"), REG_SZ, QStringLiteral("VANDRA")));
        // With the setting on, the missing entry can't be explained by the option being off.
        ConfigFile().setShowInExplorerNavigationPane(true);
        // Replaces the manager made by init, so that the leftover key and the setting are already
        // there when the constructor runs.
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        // Connected before addFolder, which comes ahead of the awaited update.
        QSignalSpy updated(&_folderMan->navigationPaneHelper(), &NavigationPaneHelper::registryUpdated);

        FolderDefinition definition;
        definition.alias = QStringLiteral("navpane");
        definition.localPath = FolderDefinition::normalizeLocalPath(makeDir(QStringLiteral("navpane")));
        definition.targetPath = QStringLiteral("/navpane");
        Folder *folder = _folderMan->addFolder(_accountState, definition);
        QVERIFY(folder);
        // Runs the event loop until the signal arrives or the default timeout passes. Only a
        // signal emitted after the wait has begun counts, so the update has to be asynchronous.
        QVERIFY(updated.wait());
        QVERIFY(folder->navigationPaneClsid().isNull());
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, nameSpace + QLatin1Char('\\') + leftover));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, QStringLiteral("Software\\Classes\\CLSID")));
    }

    // An entry with an absolute journal path is switched to the standard name inside the sync
    // folder. The files must be moved with their content, and the entry must be saved with the new
    // name during loading.
    void absoluteJournalPathIsMoved()
    {
        const QString local = makeDir(QStringLiteral("journalmove/local"));
        const QString oldDir = makeDir(QStringLiteral("journalmove/olddb"));
        const QString oldDb = oldDir + QStringLiteral("/old.db");
        // A journal whose last write is still only in its "-wal" file: the record survives the move
        // only if the "-wal" file moves with the database.
        {
            // Stays open while its files are copied: SQLite normally merges the "-wal" file into
            // the database and deletes it when the last connection closes.
            SyncJournalDb source(oldDir + QStringLiteral("/source.db"));
            QVERIFY(source.open());
            SyncJournalFileRecord record;
            record._path = "a.txt";
            record._type = ItemTypeFile;
            record._etag = "e1";
            QVERIFY(source.setFileRecord(record));
            for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                QVERIFY(QFile::copy(source.databaseFilePath() + suffix, oldDb + suffix));
            // Confirms that the copy really has unmerged content; with an empty "-wal" file the
            // record check below would prove nothing about moving it.
            QVERIFY(QFileInfo(oldDb + QStringLiteral("-wal")).size() > 0);
        }
        const QString next = makeDir(QStringLiteral("journalmove/next"));
        writeConfig({
            {QStringLiteral("Folders"), QStringLiteral("moved"),
                folderKeys(local, {{QStringLiteral("journalPath"), oldDb}})},
            {QStringLiteral("Folders"), QStringLiteral("next"), folderKeys(next)},
        });

        QCOMPARE(_folderMan->setupFolders(), 2);
        Folder *folder = _folderMan->folderByAlias(QStringLiteral("moved"));
        QVERIFY(folder);
        // A relative name that depends on the account; the full path checked below is the local
        // folder, a slash and this name.
        const QString standard = folder->definition().standardJournalPath(_accountState->account());
        QVERIFY(standard.startsWith(QStringLiteral(".sync_")));
        QCOMPARE(folder->definition().journalPath, standard);
        // The files were moved, not copied: none of the three may remain at the old place.
        for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QVERIFY(!QFile::exists(oldDb + suffix));
        QCOMPARE(folder->journal()->databaseFilePath(), local + QLatin1Char('/') + standard);
        SyncJournalFileRecord moved;
        QVERIFY(folder->journal()->getFileRecord(QStringLiteral("a.txt"), &moved));
        QVERIFY(moved.isValid());
        QCOMPARE(moved._etag, QByteArray("e1"));
        // Saved at once with the new name.
        QCOMPARE(entryValue(QStringLiteral("Folders"), QStringLiteral("moved"), QStringLiteral("journalPath"))
                     .toString(),
            standard);
        // Moving one folder's journal doesn't stop the entries after it from loading.
        QVERIFY(_folderMan->folderByAlias(QStringLiteral("next")));
    }

    // An entry with the old usePlaceholders key gets its mode from the plug-in that is enabled:
    // suffix when placeholders are off, the Windows one when they are on. A missing version
    // additionally makes the root online-only, in both modes.
    void usePlaceholders_data()
    {
        QTest::addColumn<QVariant>("version");
        QTest::addColumn<bool>("placeholderPluginEnabled");
        QTest::addColumn<bool>("onlineOnly");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("savedMode");

        QTest::newRow("no version, suffix") << QVariant() << false << true << int(Vfs::WithSuffix) << "suffix";
        QTest::newRow("version 2, suffix") << QVariant(2) << false << false << int(Vfs::WithSuffix) << "suffix";
        QTest::newRow("no version, placeholders") << QVariant() << true << true << int(Vfs::WindowsCfApi) << "wincfapi";
        QTest::newRow("version 2, placeholders")
            << QVariant(2) << true << false << int(Vfs::WindowsCfApi) << "wincfapi";
    }

    void usePlaceholders()
    {
        QFETCH(QVariant, version);
        QFETCH(bool, placeholderPluginEnabled);
        QFETCH(bool, onlineOnly);
        QFETCH(int, mode);
        QFETCH(QString, savedMode);

        // Overrides the value set by init, and has to come before setupFolders, where the mode is
        // chosen.
        setPlaceholderVfsEnabled(placeholderPluginEnabled);
        // The row's name in the path gives each row its own directory, so no journal or pin state
        // carries over from the row before.
        const QString dir = makeDir(QStringLiteral("placeholders/%1").arg(QTest::currentDataTag()));
        writeConfig({{QStringLiteral("Folders"), QStringLiteral("legacy"),
            folderKeys(dir, {{QStringLiteral("usePlaceholders"), true}, {QStringLiteral("version"), version}})}});

        const int loaded = _folderMan->setupFolders();
        QCOMPARE(_folderMan->folderMap().keys(), QStringList{"legacy"});
        QCOMPARE(loaded, 1);
        Folder *folder = _folderMan->folderByAlias(QStringLiteral("legacy"));
        QVERIFY(folder);
        // Compares the running plug-in and the stored definition separately, since either could
        // keep the old mode without the other.
        QCOMPARE(int(folder->vfs()->mode()), mode);
        QCOMPARE(int(folder->definition().virtualFilesMode), mode);
        const auto rootPin = folder->vfs()->pinState(QString());
        // The pin state is optional. An unset one counts as not online-only, and the left operand
        // keeps it from being dereferenced.
        QCOMPARE(rootPin && *rootPin == PinState::OnlineOnly, onlineOnly);

        // The constructor saved the entry with a mode text, so the upgrade is not tried again.
        const QStringList groups = groupsHolding(QStringLiteral("legacy"));
        // Any group will do here, but only one. The check also guards the calls to first() below,
        // which need a non-empty list.
        QCOMPARE(groups.size(), 1);
        QCOMPARE(entryValue(groups.first(), QStringLiteral("legacy"), QStringLiteral("virtualFilesMode")).toString(),
            savedMode);
        // The upgrade writes version 3 for the Windows mode and 2 for suffix, so the rows without
        // a version get one as well.
        QCOMPARE(entryValue(groups.first(), QStringLiteral("legacy"), QStringLiteral("version")).toInt(),
            mode == Vfs::WindowsCfApi ? 3 : 2);
    }

    // init leaves the placeholder plug-in off, so "cloud" can't be loaded. It must be neither
    // deleted nor downgraded, and its alias stays reserved so that a new folder can't take over
    // the entry.
    void placeholderEntryWithoutPluginIsKept()
    {
        const QString dir = makeDir(QStringLiteral("noplugin/dir"));
        const QString other = makeDir(QStringLiteral("noplugin/other"));
        writeConfig({
            {QStringLiteral("FoldersWithPlaceholders"), QStringLiteral("cloud"),
                folderKeys(dir,
                    {{QStringLiteral("virtualFilesMode"), QStringLiteral("wincfapi")},
                        {QStringLiteral("version"), 3}})},
            {QStringLiteral("Folders"), QStringLiteral("plain"), folderKeys(other)},
        });

        QCOMPARE(_folderMan->setupFolders(), 1);
        QVERIFY(!_folderMan->folderByAlias(QStringLiteral("cloud")));
        QVERIFY(_folderMan->reservedAliases().contains(QStringLiteral("cloud")));
        // Saving another folder must leave the entry that wasn't loaded as it was.
        _folderMan->folderByAlias(QStringLiteral("plain"))->saveToSettings();
        QCOMPARE(entryValue(QStringLiteral("FoldersWithPlaceholders"), QStringLiteral("cloud"),
                     QStringLiteral("virtualFilesMode"))
                     .toString(),
            QStringLiteral("wincfapi"));
    }

    void badLocalPathIsASetupError_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << "missing"
                                 << "Please choose a different location. The folder %1 doesn't exist.";
        QTest::newRow("file") << "file"
                              << "Please choose a different location. %1 isn't a valid folder.";
    }

    // A bad local path doesn't drop the entry. The folder is loaded and counted, but reports a
    // set-up error and refuses to sync.
    void badLocalPathIsASetupError()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        // For "missing" the path is only put together and nothing is created there; for "file" the
        // next step replaces it with the path of a real file.
        QString path = _env->root() + QStringLiteral("/badpath/") + kind;
        if (kind == QLatin1String("file"))
            path = _env->writeFile(QStringLiteral("badpath/file"), "x");
        writeConfig({{QStringLiteral("Folders"), QStringLiteral("broken"), folderKeys(path)}});

        QCOMPARE(_folderMan->setupFolders(), 1);
        Folder *folder = _folderMan->folderByAlias(QStringLiteral("broken"));
        QVERIFY(folder);
        QCOMPARE(folder->syncResult().status(), SyncResult::SetupError);
        // The message names the path with a trailing slash, even where it is a file.
        QCOMPARE(folder->syncResult().errorStrings(), QStringList{message.arg(path + QLatin1Char('/'))});
        QVERIFY(!folder->canSync());
    }

    void pathValidity_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QUrl>("serverUrl");
        // Expected codes: 0 valid, 1 unusable in itself, 2 contains a sync folder, 3 lies inside
        // one, 4 is one for the same server and user.
        QTest::addColumn<int>("code");
        // %1 the chosen path, %2 the sync folder; empty: the message is not checked
        QTest::addColumn<QString>("message");

        const QUrl sameServer(QStringLiteral("http://alice@127.0.0.1:9/"));
        const QString used = QStringLiteral(
            "Please choose a different location. %1 is already being used as a sync folder.");
        QTest::newRow("new below existing") << "valid/new/deeper" << sameServer << 0 << QString();
        QTest::newRow("existing empty") << "valid" << sameServer << 0 << QString();
        QTest::newRow("empty") << "" << sameServer << 1 << QString();
        QTest::newRow("file") << "afile" << sameServer << 1 << QString();
        // A journal file alone marks a directory as used, although no folder is configured there.
        QTest::newRow("leftover journal") << "withjournal" << sameServer << 1 << used;
        QTest::newRow("contains sync folder")
            << "synced" << sameServer << 2
            << QStringLiteral("Please choose a different location. %1 contains %2, which is already being used as a "
                              "sync folder.");
        QTest::newRow("inside sync folder")
            << "synced/folder/sub" << sameServer << 3
            << QStringLiteral("Please choose a different location. %1 is already contained in a folder used as a "
                              "sync folder.");
        QTest::newRow("same folder, same server")
            << "synced/folder" << sameServer << 4
            << QStringLiteral("Please choose a different location. %1 is already being used as a sync folder for "
                              "http://alice@127.0.0.1:9/.");
        // The same directory may be synced for a different user; the user name in the URL is what
        // tells this row from the one above.
        QTest::newRow("same folder, other user")
            << "synced/folder" << QUrl(QStringLiteral("http://bob@127.0.0.1:9/")) << 0 << QString();
        // Without a valid server URL there is nothing to match the existing folder against, so the
        // path is accepted.
        QTest::newRow("same folder, invalid url") << "synced/folder" << QUrl() << 0 << QString();
    }

    void pathValidity()
    {
        QFETCH(QString, path);
        QFETCH(QUrl, serverUrl);
        QFETCH(int, code);
        QFETCH(QString, message);

        const QString root = _env->root() + QStringLiteral("/validity");
        QDir().mkpath(root + QStringLiteral("/valid"));
        QDir().mkpath(root + QStringLiteral("/withjournal"));
        // An empty file is enough, as the row expects the directory to be refused without a
        // readable journal in it.
        QFile journal(root + QStringLiteral("/withjournal/.sync_0123456789ab.db"));
        QVERIFY(journal.open(QIODevice::WriteOnly));
        journal.close();
        _env->writeFile(QStringLiteral("validity/afile"), "x");
        QDir().mkpath(root + QStringLiteral("/synced/folder/sub"));

        FolderDefinition definition;
        definition.alias = QStringLiteral("synced");
        definition.localPath = FolderDefinition::normalizeLocalPath(root + QStringLiteral("/synced/folder"));
        definition.targetPath = QStringLiteral("/");
        Folder *synced = _folderMan->addFolder(_accountState, definition);
        QVERIFY(synced);
        // The folder's own journal would make the path count as used before the folder comparisons;
        // these rows are about a folder whose journal is not written yet.
        synced->journal()->close();
        // The Hidden filter is needed because the names start with a dot. The pattern also catches
        // companion files such as "-wal", whose names begin the same way.
        const QStringList journals = QDir(root + QStringLiteral("/synced/folder"))
                                         .entryList({QStringLiteral(".sync_*")}, QDir::Files | QDir::Hidden);
        for (const QString &name : journals)
            QVERIFY(QFile::remove(root + QStringLiteral("/synced/folder/") + name));

        // The empty row must stay empty; with the root put in front it would name an existing
        // directory and test something else.
        const QString fullPath = path.isEmpty() ? QString() : root + QLatin1Char('/') + path;
        const auto result = _folderMan->checkPathValidityForNewFolder(fullPath, serverUrl);
        QCOMPARE(int(result.first), code);
        QCOMPARE(result.second.isEmpty(), code == 0);
        if (!message.isEmpty()) {
            // arg fills the lowest-numbered marker first, so %1 gets the chosen path and %2 is
            // left for the canonical path of the sync folder. The check for %2 avoids calling arg
            // on a text with no marker left.
            QString expected = message.arg(fullPath);
            if (expected.contains(QLatin1String("%2")))
                expected = expected.arg(QFileInfo(root + QStringLiteral("/synced/folder")).canonicalFilePath());
            QCOMPARE(result.second, expected);
        }

        _folderMan->removeFolder(_folderMan->folderByAlias(QStringLiteral("synced")));
    }

    void folderLookupFollowsFileSystemCase_data()
    {
        QTest::addColumn<bool>("casePreserving");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("alias");
        QTest::newRow("exact case") << false << "Sync/a.txt"
                                    << "upper";
        QTest::newRow("the other folder's case") << false << "sync/a.txt"
                                                 << "lower";
        QTest::newRow("case of neither, case-sensitive") << false << "SYNC/a.txt"
                                                         << "";
        // Both folders match when case is ignored; the row fixes "lower" as the one returned.
        QTest::newRow("case of neither, case-preserving") << true << "SYNC/a.txt"
                                                          << "lower";
        QTest::newRow("the folder itself") << false << "Sync"
                                           << "upper";
        // Ignoring case, "SyncMore" begins with the name of both folders. The match must end at a
        // path separator, so neither contains it.
        QTest::newRow("a longer name is another folder") << true << "SyncMore/a.txt"
                                                         << "";
    }

    void folderLookupFollowsFileSystemCase()
    {
        QFETCH(bool, casePreserving);
        QFETCH(QString, path);
        QFETCH(QString, alias);
        const QString base = _env->root() + QStringLiteral("/lookup/");
        // The two directories differ only in case, so they are separate only on a case-sensitive
        // file system. The variable below changes how the lookup compares, not the disk.
        for (const auto &[name, dir] : {std::pair{QStringLiteral("upper"), QStringLiteral("Sync")},
                 std::pair{QStringLiteral("lower"), QStringLiteral("sync")}}) {
            QVERIFY(QDir().mkpath(base + dir));
            FolderDefinition definition;
            definition.alias = name;
            definition.localPath = FolderDefinition::normalizeLocalPath(base + dir);
            definition.targetPath = QLatin1Char('/') + name;
            QVERIFY(_folderMan->addFolder(_accountState, definition));
        }

        if (casePreserving)
            qputenv("VANDRA_TEST_FS_CASE_PRESERVING", "1");
        Folder *found = _folderMan->folderContainingPath(base + path);
        // Unset before the comparison, which returns on failure and would otherwise leave the
        // variable set for later rows.
        qunsetenv("VANDRA_TEST_FS_CASE_PRESERVING");

        // No folder found is compared as an empty string, matching the rows with an empty alias.
        QCOMPARE(found ? found->alias() : QString(), alias);
        for (const QString &name : {QStringLiteral("upper"), QStringLiteral("lower")})
            _folderMan->removeFolder(_folderMan->folderByAlias(name));
    }

private:
    std::unique_ptr<Test::TestEnv> _env;
    // Set by initTestCase from addAccount and not deleted here; the account manager is what gets
    // shut down at the end.
    AccountState *_accountState = nullptr;
    AccountManager _accountManager;
    // Declared after _accountManager, whose address it is given, so that it is also destroyed
    // first if cleanup hasn't reset it.
    std::unique_ptr<FolderMan> _folderMan;
};

// Supplies main, which creates the application object and runs the slots. The moc file is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestFolderMan)
#include "tst_folderman.moc"
