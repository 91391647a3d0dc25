/*
 * Tests the settings file behind ConfigFile, along with the proxy helpers of ClientProxy, on real
 * files in an environment set up anew for each test row. Many tests write through one ConfigFile
 * and read through another, or through a plain QSettings, so that they see what reached the disk.
 * Inode numbers show whether a write replaced the file or left it alone. The configuration folder
 * is a static setting shared by all ConfigFile objects, so init() has to set it before a test body
 * creates one.
 */
#include "config/configfile.h"
#include "config/theme.h"
#include "excludedfiles.h"
#include "network/clientproxy.h"
#include "testfiles.h"

#include "testenv.h"

#include <QDir>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QUrl>
#include <QFile>
#include <QSaveFile>
#include <QSettings>
#include <QThreadPool>
#include <QTest>

#include <functional>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace Kiv;
using Kiv::Test::readFile;

namespace {

// Root ignores folder permissions. To see a real write failure, this thread gives up the capability
// that overrides them for the lifetime of the object.
class WithoutDacOverride {
public:
    // Does nothing for an ordinary user, whom folder permissions already bind. For root it saves
    // the current capability sets and lowers a copy. If either system call fails, _dropped stays
    // false and the destructor has nothing to restore.
    WithoutDacOverride()
    {
        if (::geteuid() != 0)
            return;
        // The 0 is the thread id and means the calling thread. Version 3 of the interface passes
        // its 64 capability bits in two structures of 32 bits each, hence the arrays of two.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header, _data) != 0)
            return;
        __user_cap_data_struct lowered[2] = {_data[0], _data[1]};
        // CAP_DAC_OVERRIDE is bit 1 and CAP_DAC_READ_SEARCH is bit 2, so the mask clears 2 | 4 = 6
        // in the first structure. Only the effective set is lowered. The permitted set keeps both
        // bits, which is what allows the destructor to raise them again.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        _dropped = ::syscall(SYS_capset, &header, lowered) == 0;
    }
    // Puts the saved sets back. It has to run on the thread that created the object, because the
    // system call changes the calling thread only.
    ~WithoutDacOverride()
    {
        if (!_dropped)
            return;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        ::syscall(SYS_capset, &header, _data);
    }
    // Tells whether a read-only folder will really stop a write. It is false only for root whose
    // capabilities could not be lowered, and the test then skips itself.
    bool writesBlockable() const { return ::geteuid() != 0 || _dropped; }

private:
    // The sets as they were before lowering, kept for the destructor.
    __user_cap_data_struct _data[2] = {};
    bool _dropped = false;
};

// Identifies the file behind a path, so that two calls show whether it was replaced in between.
// The result is 0 when stat fails, for instance because there is no file yet.
ino_t inodeOf(const QString &path)
{
    struct stat info { };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// One row of valuesSurviveReload: the setter calls, the getter calls that read the values back,
// and the result they should give. Several values are packed into a QVariantList so that they fit
// one comparison.
struct Case {
    std::function<void(ConfigFile &)> write;
    std::function<QVariant(const ConfigFile &)> read;
    QVariant expected;
};

// Collects the answers of the proxy lookup. It is a QObject with a real slot because the lookup
// takes a receiver and a member function.
class ProxyReceiver : public QObject {
    Q_OBJECT
public:
    QList<QNetworkProxy> received;
public slots:
    void slotSystemProxyLookupDone(const QNetworkProxy &proxy)
    {
        received.append(proxy);
        // Emitted after the append, so a test woken by this signal finds the proxy already in the
        // list.
        emit done();
    }
signals:
    void done();
};

} // namespace

// Lets a Case travel through the test data table, which stores its cells by meta type. The macro
// specialises a Qt template and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Case)

class TestConfigFile : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row, and cleanup() after it, even
    // when the test failed. No row sees the settings of the one before.
    void init()
    {
        _env = std::make_unique<Test::TestEnv>();
        QVERIFY(ConfigFile::setConfDir(_env->configDir()));
    }
    void cleanup() { _env.reset(); }

    // Creating a ConfigFile does not create the file; the first stored value does. The object made
    // before that write must notice the file too, so exists() cannot rest on an answer from
    // construction time.
    void location()
    {
        const ConfigFile cfg;
        QCOMPARE(cfg.configPath(), _env->configDir() + QStringLiteral("/"));
        QCOMPARE(cfg.configFile(), _env->configDir() + QStringLiteral("/vandra.cfg"));
        QVERIFY(!cfg.exists());
        ConfigFile().setMonoIcons(true);
        QVERIFY(cfg.exists());
    }

    // An empty relative path stands for an empty argument to setConfDir(), not for the root of the
    // test environment.
    void setConfDir_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("ok");
        QTest::newRow("missing folder is made") << QStringLiteral("new/conf") << true;
        QTest::newRow("empty path") << QString() << false;
        QTest::newRow("a file, not a folder") << QStringLiteral("plainfile") << false;
    }
    void setConfDir()
    {
        QFETCH(QString, relative);
        QFETCH(bool, ok);
        _env->writeFile(QStringLiteral("plainfile"), "x");
        // Joining an empty path with the root would name an existing folder, so the empty case is
        // passed on unchanged.
        const QString path = relative.isEmpty() ? QString() : _env->root() + QLatin1Char('/') + relative;
        // A refused folder must leave the earlier setting in force, so the failing rows still
        // expect the folder that init() chose.
        QCOMPARE(ConfigFile::setConfDir(path), ok);
        if (ok)
            QCOMPARE(ConfigFile().configPath(), path + QLatin1Char('/'));
        else
            QCOMPARE(ConfigFile().configPath(), _env->configDir() + QLatin1Char('/'));
    }

    void valuesSurviveReload_data()
    {
        QTest::addColumn<Case>("c");
        // The Case parameter lets the rows below be written as braced lists, which the stream
        // operator could not accept directly.
        auto row = [](const char *name, Case c) { QTest::newRow(name) << c; };
        row("override server url",
            {[](ConfigFile &c) { c.setOverrideServerUrl(QStringLiteral("https://s.example")); },
                [](const ConfigFile &c) { return QVariant(c.overrideServerUrl()); },
                QStringLiteral("https://s.example")});
        row("override local dir",
            {[](ConfigFile &c) { c.setOverrideLocalDir(QStringLiteral("/data/x")); },
                [](const ConfigFile &c) { return QVariant(c.overrideLocalDir()); }, QStringLiteral("/data/x")});
        row("language",
            {[](ConfigFile &c) { c.setLanguage(QStringLiteral("de")); },
                [](const ConfigFile &c) { return QVariant(c.language()); }, QStringLiteral("de")});
        row("vfs enabled",
            {[](ConfigFile &c) { c.setVfsEnabled(true); },
                [](const ConfigFile &c) { return QVariant(c.isVfsEnabled()); }, true});
        row("mono icons",
            {[](ConfigFile &c) { c.setMonoIcons(true); }, [](const ConfigFile &c) { return QVariant(c.monoIcons()); },
                true});
        row("launch on start-up off",
            {[](ConfigFile &c) { c.setLaunchOnSystemStartup(false); },
                [](const ConfigFile &c) { return QVariant(c.launchOnSystemStartup()); }, false});
        row("prompt delete off",
            {[](ConfigFile &c) { c.setPromptDeleteFiles(false); },
                [](const ConfigFile &c) { return QVariant(c.promptDeleteFiles()); }, false});
        // The enumerator SetupFolders is stored and read back as the number 3.
        row("migration phase",
            {[](ConfigFile &c) { c.setMigrationPhase(ConfigFile::SetupFolders); },
                [](const ConfigFile &c) { return QVariant(c.migrationPhase()); }, 3});
        row("client version",
            {[](ConfigFile &c) { c.setClientVersionString(QStringLiteral("4.0.3 (build 20251223)")); },
                [](const ConfigFile &c) { return QVariant(c.clientVersionString()); },
                QStringLiteral("4.0.3 (build 20251223)")});
        row("remote poll interval in ms",
            {[](ConfigFile &c) { c.setRemotePollInterval(45000); },
                [](const ConfigFile &c) { return QVariant(c.remotePollInterval()); }, 45000});
        // 100 is refused and the getter answers 30000, the same value that the next row expects
        // where no interval was stored.
        row("poll interval below minimum is refused",
            {[](ConfigFile &c) { c.setRemotePollInterval(100); },
                [](const ConfigFile &c) { return QVariant(c.remotePollInterval()); }, 30000});
        // The interval belongs to the named connection only: "conn" reads 60000 while the call
        // without a name still reads 30000.
        row("poll interval of a connection",
            {[](ConfigFile &c) { c.setRemotePollInterval(60000, QStringLiteral("conn")); },
                [](const ConfigFile &c) {
                    return QVariant(QVariantList{c.remotePollInterval(QStringLiteral("conn")), c.remotePollInterval()});
                },
                QVariantList{60000, 30000}});
        row("big folder limit",
            {[](ConfigFile &c) { c.setNewBigFolderSizeLimit(false, 1234); },
                [](const ConfigFile &c) {
                    const auto limit = c.newBigFolderSizeLimit();
                    return QVariant(QVariantList{limit.first, limit.second});
                },
                QVariantList{false, qint64(1234)}});
        // All four numbers differ, so a mix-up of upload and download, or of a switch and its
        // limit, would show.
        row("bandwidth limits",
            {[](ConfigFile &c) {
                 c.setUseUploadLimit(1);
                 c.setUploadLimit(77);
                 c.setUseDownloadLimit(-1);
                 c.setDownloadLimit(88);
             },
                [](const ConfigFile &c) {
                    return QVariant(
                        QVariantList{c.useUploadLimit(), c.uploadLimit(), c.useDownloadLimit(), c.downloadLimit()});
                },
                QVariantList{1, 77, -1, 88}});
        // 3 is the value of QNetworkProxy::HttpProxy. The five parts are set by one call and read
        // back by separate getters.
        row("http proxy",
            {[](ConfigFile &c) { c.setProxyType(3, QStringLiteral("proxy.local"), 3128, true, QStringLiteral("pu")); },
                [](const ConfigFile &c) {
                    return QVariant(QVariantList{c.proxyType(), c.proxyHostName(), c.proxyPort(), c.proxyNeedsAuth(),
                        c.proxyUser()});
                },
                QVariantList{3, QStringLiteral("proxy.local"), 3128, true, QStringLiteral("pu")}});
        row("update channel and check",
            {[](ConfigFile &c) {
                 c.setUpdateChannel(QStringLiteral("beta"));
                 c.setAutoUpdateCheck(false, QString());
             },
                [](const ConfigFile &c) {
                    return QVariant(QVariantList{c.currentUpdateChannel(), c.autoUpdateCheck()});
                },
                QVariantList{QStringLiteral("beta"), false}});
        row("log settings",
            {[](ConfigFile &c) {
                 c.setLogDir(QStringLiteral("/var/tmp/l"));
                 c.setLogExpire(5);
                 c.setLogFlush(true);
                 c.setLogDebug(true);
                 c.setAutomaticLogDir(true);
             },
                [](const ConfigFile &c) {
                    return QVariant(
                        QVariantList{c.logDir(), c.logExpire(), c.logFlush(), c.logDebug(), c.automaticLogDir()});
                },
                QVariantList{QStringLiteral("/var/tmp/l"), 5, true, true, true}});
    }
    // Writes through one object, then reads through another that is created after the first is
    // gone, so the value has to come from the file.
    void valuesSurviveReload()
    {
        QFETCH(Case, c);
        {
            ConfigFile cfg;
            c.write(cfg);
            // Checked before reading back, so a write that failed is told apart from a value that
            // was read wrongly.
            QVERIFY(cfg.lastWriteSucceeded());
        }
        // A fresh object reads the file again.
        QCOMPARE(c.read(ConfigFile()), c.expected);
    }

    void settingsWithGroup()
    {
        {
            // The settings object is already inside the group, so the plain key "version" ends up
            // as Accounts/version. The braces destroy it before the raw read below, because
            // QSettings writes pending changes in its destructor.
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            QCOMPARE(settings->group(), QStringLiteral("Accounts"));
            settings->setValue(QStringLiteral("version"), 13);
        }
        QSettings raw(ConfigFile().configFile(), QSettings::IniFormat);
        QCOMPARE(raw.value(QStringLiteral("Accounts/version")).toInt(), 13);
    }

    // Getters keep what they read; every way the file can change must still reach them.
    void gettersSeeEveryWriter_data()
    {
        QTest::addColumn<int>("writer");
        QTest::newRow("a setter of another object") << 0;
        QTest::newRow("a settings object of the program") << 1;
        QTest::newRow("another program replacing the file") << 2;
        QTest::newRow("another program rewriting the file in place") << 3;
    }

    void gettersSeeEveryWriter()
    {
        QFETCH(int, writer);
        // This object lives through the change that follows and is asked again at the end, which
        // is where an outdated value would show.
        ConfigFile cfg;
        cfg.setLanguage(QStringLiteral("de"));
        // This read matters beyond its own check: it makes the getters take in "de" before another
        // writer changes the file.
        QCOMPARE(ConfigFile().language(), QStringLiteral("de"));
        // The new text is longer than "de", so the size of the file changes along with its
        // contents.
        const QByteArray contents = "[General]\nlanguage=fr-longer\n";
        switch (writer) {
        case 0:
            ConfigFile().setLanguage(QStringLiteral("fr-longer"));
            break;
        case 1:
            // The temporary settings object is destroyed at the end of this statement, and that is
            // when its change is written.
            ConfigFile::settingsWithGroup(QString())->setValue(QStringLiteral("language"), QStringLiteral("fr-longer"));
            break;
        case 2: {
            // QSaveFile writes to a temporary file and renames it on commit, so the path then
            // leads to a new inode.
            QSaveFile file(cfg.configFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(contents);
            QVERIFY(file.commit());
            break;
        }
        case 3: {
            // Truncating keeps the inode, unlike the case above. The file object closes at the end
            // of this block, which flushes the contents before the getters run.
            QFile file(cfg.configFile());
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(contents);
            break;
        }
        }
        QCOMPARE(cfg.language(), QStringLiteral("fr-longer"));
        QCOMPARE(ConfigFile().language(), QStringLiteral("fr-longer"));
    }

    void settingTheStoredValueLeavesTheFile_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("number") << 0;
        QTest::newRow("switch") << 1;
        QTest::newRow("text") << 2;
    }

    // A value the file already holds is not written again (a write replaces the file).
    void settingTheStoredValueLeavesTheFile()
    {
        QFETCH(int, kind);
        // Stores the same value on each call, so the first call has to write and the second has
        // nothing to change.
        const auto set = [kind](ConfigFile &c) {
            if (kind == 0)
                c.setMigrationPhase(2);
            else if (kind == 1)
                c.setMonoIcons(true);
            else
                c.setLanguage(QStringLiteral("de"));
        };
        ConfigFile cfg;
        set(cfg);
        QVERIFY(cfg.lastWriteSucceeded());
        const ino_t written = inodeOf(cfg.configFile());
        ConfigFile again;
        set(again);
        // A write that was skipped because the value is already there counts as a success.
        QVERIFY(again.lastWriteSucceeded());
        // A write would have renamed a new file into place, so an unchanged inode shows that none
        // took place.
        QCOMPARE(inodeOf(cfg.configFile()), written);
    }

    void writeReplacesTheFileByRename()
    {
        ConfigFile cfg;
        cfg.setLanguage(QStringLiteral("de"));
        const ino_t before = inodeOf(cfg.configFile());
        // Rules out a failed stat, since a 0 here would make the later comparison pass with any
        // real inode.
        QVERIFY(before != 0);
        // The value has to differ from the stored one, as storing "de" again would leave the file
        // alone.
        cfg.setLanguage(QStringLiteral("fr"));
        // A new inode: the new contents went to another file that was renamed over the old one.
        QVERIFY(inodeOf(cfg.configFile()) != before);
        QCOMPARE(ConfigFile().language(), QStringLiteral("fr"));
    }

    // Makes the folder read-only so that no replacement file can be created in it, then checks
    // that the old contents, the getters and later writes are unaffected by the failed value.
    void failedWriteLeavesOldFileWhole()
    {
        ConfigFile cfg;
        cfg.setLanguage(QStringLiteral("de"));
        cfg.setOverrideServerUrl(QStringLiteral("https://before.example"));
        const QByteArray before = readFile(cfg.configFile());
        QVERIFY(!before.isEmpty());

        const QString dir = cfg.configPath();
        // Read and execute still allow the folder to be listed and its file opened, but no longer
        // let a file be created or renamed in it.
        QVERIFY(QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        {
            WithoutDacOverride noOverride;
            if (!noOverride.writesBlockable()) {
                // QSKIP leaves the function at once, so the folder has to be made writable again
                // before it.
                QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
                QSKIP("cannot make a folder read-only for this user");
            }
            ConfigFile failing;
            failing.setLanguage(QStringLiteral("a much longer value that would change the file size"));
            QVERIFY(!failing.lastWriteSucceeded());
            // A new object must still answer with the value on disk, not with the one that failed
            // to reach it.
            QCOMPARE(ConfigFile().language(), QStringLiteral("de"));
        }
        // The folder becomes writable only after the block above has restored the capabilities,
        // and it must be so before the last write of this test.
        QVERIFY(QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QCOMPARE(readFile(cfg.configFile()), before);
        // No temporary file is left behind either.
        QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList{QStringLiteral("vandra.cfg")});

        // The failed value does not come back with the next write that succeeds.
        ConfigFile().setMonoIcons(true);
        // Read without ConfigFile, so the check covers the file itself and not values held in
        // memory.
        QSettings raw(cfg.configFile(), QSettings::IniFormat);
        QCOMPARE(raw.value(QStringLiteral("language")).toString(), QStringLiteral("de"));
        QCOMPARE(raw.value(QStringLiteral("monoIcons")).toBool(), true);
    }

    // backup() returns a bare file name, which is why the folder is put in front of it below. Two
    // backups made right after each other need different names, or the second would overwrite the
    // first.
    void backup()
    {
        ConfigFile cfg;
        cfg.setLanguage(QStringLiteral("de"));
        const QByteArray original = readFile(cfg.configFile());

        const QString first = cfg.backup(QStringLiteral("vandra.cfg"));
        const QString second = cfg.backup(QStringLiteral("vandra.cfg"));
        QVERIFY(first.startsWith(QStringLiteral("vandra.cfg.backup_")));
        QVERIFY(second != first);
        QCOMPARE(readFile(cfg.configPath() + first), original);
        QCOMPARE(readFile(cfg.configPath() + second), original);
        // Backups are no "*.cfg" files, so a later migration does not back up the backups.
        QCOMPARE(QDir(cfg.configPath()).entryList({QStringLiteral("*.cfg")}, QDir::Files),
            QStringList{QStringLiteral("vandra.cfg")});
        // A file that does not exist gives an empty name, which callers can tell from a backup
        // that was made.
        QVERIFY(cfg.backup(QStringLiteral("missing.cfg")).isEmpty());
    }

    // Any difference between the stored and the running version asks for a migration, while
    // upgrade and downgrade tell its direction. The fixed version texts need a running version
    // above 4.0.3 build 20251101 and below 4.1.0 build 20260301, so they have to move along with
    // the program's version.
    void versionComparison_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("migrate");
        QTest::addColumn<bool>("upgrade");
        QTest::addColumn<bool>("downgrade");
        QTest::newRow("same version") << Theme::instance()->version() << false << false << false;
        QTest::newRow("older release") << QStringLiteral("3.16.2 (build 20250101)") << true << true << false;
        QTest::newRow("same release, older build") << QStringLiteral("4.0.3 (build 20251101)") << true << true << false;
        QTest::newRow("newer release") << QStringLiteral("4.1.0 (build 20260301)") << true << false << true;
        // A file without a version stamp counts as older than the running program: it is migrated
        // and treated as an upgrade.
        QTest::newRow("never stamped") << QString() << true << true << false;
    }
    void versionComparison()
    {
        QFETCH(QString, stored);
        QFETCH(bool, migrate);
        QFETCH(bool, upgrade);
        QFETCH(bool, downgrade);
        ConfigFile cfg;
        // The file has to exist, because without one there is no migration at all, as
        // noFileNoMigration shows. The row without a stamp depends on this write.
        cfg.setMonoIcons(true); // some content
        if (!stored.isEmpty())
            cfg.setClientVersionString(stored);
        QCOMPARE(cfg.shouldTryToMigrate(), migrate);
        QCOMPARE(cfg.isUpgrade(), upgrade);
        QCOMPARE(cfg.isDowngrade(), downgrade);
    }

    void noFileNoMigration()
    {
        const ConfigFile cfg;
        QVERIFY(!cfg.exists());
        QVERIFY(!cfg.shouldTryToMigrate());
    }

    // A phase that was never set and the phase Done both mean that no migration is running. The
    // answers after each change come from new objects, so the phase has to be in the file to
    // survive a restart.
    void migrationPhase()
    {
        ConfigFile cfg;
        QVERIFY(!cfg.isMigrationInProgress());
        cfg.setMigrationPhase(ConfigFile::SetupUsers);
        QVERIFY(ConfigFile().isMigrationInProgress());
        cfg.setMigrationPhase(ConfigFile::Done);
        QVERIFY(!ConfigFile().isMigrationInProgress());
    }

    // A migration starts and ends with one write each: the updater's settings go, the versions are
    // stamped, and too-new keys are removed with their groups.
    void versionMigrationDropsUpdaterSettingsAndStampsVersions()
    {
        {
            // Gives the updater group some content, so that its disappearance after
            // beginVersionMigration() can be seen. The block ends the settings object and thereby
            // writes the key.
            auto settings = ConfigFile::settingsWithGroup(QLatin1String(ConfigFile::updaterGroupC));
            settings->setValue(QStringLiteral("downloadedVersion"), QStringLiteral("9.9"));
        }
        ConfigFile cfg;
        cfg.setUpdateChannel(QStringLiteral("beta"));
        cfg.setClientVersionString(QStringLiteral("3.0.0"));
        {
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts/0/Multifolders"));
            // Stands for a key that is too new for the program. The group name is handed to
            // finishVersionMigration() below, which has to remove the key.
            settings->setValue(QStringLiteral("version"), 99);
        }
        // Besides dropping the updater group, this must keep the update channel, enter the first
        // phase, turn the delete prompt off and remember 3.0.0 as the previous version.
        cfg.beginVersionMigration();
        {
            QSettings raw(cfg.configFile(), QSettings::IniFormat);
            QVERIFY(!raw.childGroups().contains(QLatin1String(ConfigFile::updaterGroupC)));
        }
        QCOMPARE(cfg.currentUpdateChannel(), QStringLiteral("beta"));
        QCOMPARE(cfg.migrationPhase(), int(ConfigFile::SetupConfigFile));
        QCOMPARE(cfg.clientPreviousVersionString(), QStringLiteral("3.0.0"));
        QVERIFY(!cfg.promptDeleteFiles());

        // Takes the groups to remove and the version to stamp. The current version becomes 4.0.0
        // while the previous one stays 3.0.0.
        cfg.finishVersionMigration({QStringLiteral("Accounts/0/Multifolders")}, QStringLiteral("4.0.0"));
        QSettings raw(cfg.configFile(), QSettings::IniFormat);
        QVERIFY(!raw.contains(QStringLiteral("Accounts/0/Multifolders/version")));
        QCOMPARE(cfg.clientVersionString(), QStringLiteral("4.0.0"));
        QCOMPARE(cfg.clientPreviousVersionString(), QStringLiteral("3.0.0"));
    }

    // The two cleanup calls share the work: together they have to remove the proxy settings and
    // the bandwidth limits but leave the stored proxy credentials.
    void cleanupGlobalNetworkConfiguration()
    {
        ConfigFile cfg;
        cfg.setProxyType(3, QStringLiteral("proxy.local"), 3128, true, QStringLiteral("pu"));
        cfg.setUseUploadLimit(1);
        {
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Proxy/Credentials"));
            settings->setValue(QStringLiteral("proxy.local:3128/username"), QStringLiteral("pu"));
        }
        cfg.cleanupGlobalNetworkConfiguration();
        ClientProxy::cleanupGlobalNetworkConfiguration();
        QSettings raw(cfg.configFile(), QSettings::IniFormat);
        // Compares the complete list of keys, so any proxy or limit key left behind fails the
        // test, as does the loss of the credentials entry.
        QCOMPARE(raw.allKeys(), QStringList{QStringLiteral("Proxy/Credentials/proxy.local:3128/username")});
        // With the stored proxy type gone, the program is back on the proxy of the system.
        QVERIFY(ClientProxy::isUsingSystemDefault());
    }

    // Every start clears the global limits: a file without them is left as it is; one that another
    // writer put there still goes.
    void cleanupWithoutLimitsLeavesTheFile()
    {
        ConfigFile cfg;
        cfg.setLanguage(QStringLiteral("de"));
        const ino_t written = inodeOf(cfg.configFile());
        cfg.cleanupGlobalNetworkConfiguration();
        QVERIFY(cfg.lastWriteSucceeded());
        // Clearing limits that are not there must not rewrite the file, so the inode stays the
        // same.
        QCOMPARE(inodeOf(cfg.configFile()), written);
        {
            // Writes past ConfigFile, like another program would. The braces flush the value to
            // disk before the second cleanup, which has to look at the file again to find it.
            QSettings raw(cfg.configFile(), QSettings::IniFormat);
            raw.setValue(QLatin1String(ConfigFile::downloadLimitC), 80);
        }
        cfg.cleanupGlobalNetworkConfiguration();
        QSettings raw(cfg.configFile(), QSettings::IniFormat);
        QCOMPARE(raw.allKeys(), QStringList{QStringLiteral("language")});
        QVERIFY(ConfigFile().downloadLimit() != 80);
    }

    // Imports proxy settings from a file in an older layout. Type 1 is QNetworkProxy::Socks5Proxy,
    // and type, host and port have to arrive in the current configuration file.
    void proxyFromLegacySettings()
    {
        const QString legacy = _env->writeFile(QStringLiteral("legacy/fenwold.cfg"),
            "[Proxy]\ntype=1\nhost=socks.local\nport=1080\nneedsAuth=false\nuser=\npass=c2VjcmV0\n");
        QSettings source(legacy, QSettings::IniFormat);
        ClientProxy().saveProxyConfigurationFromSettings(source);
        const ConfigFile cfg;
        QCOMPARE(cfg.proxyType(), 1);
        QCOMPARE(cfg.proxyHostName(), QStringLiteral("socks.local"));
        QCOMPARE(cfg.proxyPort(), 1080);
        QVERIFY(!ClientProxy::isUsingSystemDefault());
        // A password of the old file is not carried into ours.
        QVERIFY(!readFile(cfg.configFile()).contains("c2VjcmV0"));
    }

    void systemProxyLookup()
    {
        // Qt can take the system proxy from these variables. They are cleared so that the lookup
        // gives NoProxy whatever the calling shell has set.
        qunsetenv("http_proxy");
        qunsetenv("https_proxy");
        ProxyReceiver receiver;
        // The spy has to exist before the lookup starts, so that the answer cannot slip past it.
        QSignalSpy spy(&receiver, &ProxyReceiver::done);
        ClientProxy::lookupSystemProxyAsync(QUrl(QStringLiteral("https://127.0.0.1/")), &receiver,
            &ProxyReceiver::slotSystemProxyLookupDone);
        QVERIFY(spy.wait());
        QCOMPARE(receiver.received.size(), 1);
        QCOMPARE(receiver.received.first().type(), QNetworkProxy::NoProxy);

        // A receiver gone before the answer arrives gets nothing, and nothing crashes.
        auto gone = new ProxyReceiver;
        ClientProxy::lookupSystemProxyAsync(QUrl(QStringLiteral("https://127.0.0.1/")), gone,
            &ProxyReceiver::slotSystemProxyLookupDone);
        // Deleted straight after the request. waitForDone() then lets the global thread pool
        // finish and processEvents() delivers what it queued, so a call into the deleted receiver
        // would happen inside this test.
        delete gone;
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }

    // The proxy is given a user and a password, yet the text may hold only type, host and port.
    // Comparing the whole text catches either of the two leaking into it.
    void printProxyHasNoPassword()
    {
        QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy.local"), 3128, QStringLiteral("u"),
            QStringLiteral("pw-secret"));
        const QString text = ClientProxy::printQNetworkProxy(proxy);
        QCOMPARE(text, QStringLiteral("HttpProxy proxy.local:3128"));
    }

    // The user's exclude list is registered only if the file exists. The first check runs before
    // the file is made, the second after, each with a new ExcludedFiles so that no path carries
    // over.
    void defaultExcludeFilePaths()
    {
        const ConfigFile cfg;
        {
            ExcludedFiles excludes;
            cfg.setupDefaultExcludeFilePaths(excludes);
            QVERIFY(!excludes.excludeFilePaths().contains(cfg.excludeFile(ConfigFile::UserScope)));
        }
        QDir().mkpath(cfg.configPath());
        QFile list(cfg.excludeFile(ConfigFile::UserScope));
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write("*.bak\n");
        list.close();
        ExcludedFiles excludes;
        cfg.setupDefaultExcludeFilePaths(excludes);
        QVERIFY(excludes.excludeFilePaths().contains(cfg.excludeFile(ConfigFile::UserScope)));
    }

private:
    // Lives from init() to cleanup(), so each row gets its own environment.
    std::unique_ptr<Test::TestEnv> _env;
};

QTEST_GUILESS_MAIN(TestConfigFile)
#include "tst_configfile.moc"
