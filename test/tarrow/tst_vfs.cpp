/*
 * Exercises the virtual file system layer from mode names and plug-in lookup up to placeholder
 * handling on a real temporary folder. The first tests use the free functions that find, vet and
 * rank plug-ins; the later ones start a suffix-mode VFS on a folder with a journal and check files
 * on disk, pins, availability and discovery types against each other. The plug-in directory, the
 * enabling switch and two environment variables are process-wide, so cleanup() puts them back
 * between tests. The real suffix plug-in is found through VANDRA_BIN_DIR, without which nothing
 * here can run.
 */
#include "syncjournaldb.h"
#include "testenv.h"
#include "testfiles.h"
#include "vfs.h"
#include "vfspluginloader.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Kiv;
using Kiv::Test::readFile;
using Kiv::Test::writeFile;

namespace {

// With the variable unset this would yield "/plugins", which is why initTestCase() checks it
// before any test runs.
QString suffixPluginDir()
{
    return qEnvironmentVariable("VANDRA_BIN_DIR") + QStringLiteral("/plugins");
}

// Variants of a stand-in plug-in, built beside this test.
QString testPluginDir(const QString &variant)
{
    // The macro must expand to a string literal, because it is joined with "/" at compile time.
    return QStringLiteral(VFS_TEST_PLUGIN_DIR "/") + variant;
}

VfsFileItem fileItem(const QString &path, qint64 size, qint64 modtime)
{
    VfsFileItem item;
    item._file = path;
    item._size = size;
    item._modtime = modtime;
    // The etag differs per path while the file id is the same for all items, so tests must not
    // tell items apart by id.
    item._etag = "etag-" + path.toUtf8();
    item._fileId = "00000042ocid";
    return item;
}

// "path=state" pairs, the state as its number.
void applyPins(Vfs &vfs, const QStringList &pins)
{
    // The path may be empty: "=3" splits into "" and "3" and pins the root of the folder, "a=2"
    // pins the folder a. The tables use 1 for always local, 2 for online only and 3 for
    // unspecified. Pins are applied in list order, which matters because setting a folder's pin
    // drops those already set below it. A failing QVERIFY returns from this helper only; the test
    // is marked as failed but its caller carries on.
    for (const QString &pin : pins) {
        const auto parts = pin.split(QLatin1Char('='));
        QVERIFY(vfs.setPinState(parts.at(0), static_cast<PinState>(parts.at(1).toInt())));
    }
}

} // namespace

/// A suffix-mode folder: a temporary folder, its journal and a started VFS from the plug-in.
class SuffixFolder {
public:
    // A failure to open the journal or to load the plug-in ends the constructor early with _vfs
    // still null. Tests therefore check isValid() first, since vfs() dereferences the pointer
    // unconditionally.
    SuffixFolder()
        : _journal(_env.root() + QStringLiteral("/.sync_test.db"))
    {
        // The trailing slash lets path() build absolute names by plain concatenation, so relative
        // names are given without a leading slash.
        _root = _env.makeDir(QStringLiteral("sync")) + QLatin1Char('/');
        if (!_journal.open())
            return;
        // This changes the directory for the whole process and outlives the object; the test class
        // resets it in cleanup().
        setVfsPluginDirectory(suffixPluginDir());
        _vfs = createVfsFromPlugin(Vfs::WithSuffix);
        if (!_vfs)
            return;
        VfsSetupParams params;
        params._filesystemPath = _root;
        params._alias = QStringLiteral("1");
        params._remotePath = QStringLiteral("/");
        // The VFS gets a pointer to the journal member, so the journal has to stay open and in
        // place as long as the VFS is running.
        params._journal = &_journal;
        _vfs->start(params);
    }

    bool isValid() const { return _vfs != nullptr; }
    Vfs &vfs() { return *_vfs; }
    SyncJournalDb &journal() { return _journal; }
    QString path(const QString &relative) const { return _root + relative; }
    /// Entries ending in ".vandra" become placeholders, in "/" empty folders, the rest local files.
    bool makeTree(const QStringList &entries)
    {
        // Stops at the first entry that can't be made, leaving the earlier ones on disk.
        for (const QString &entry : entries) {
            if (entry.endsWith(QLatin1Char('/'))) {
                if (!QDir().mkpath(path(entry)))
                    return false;
            } else if (entry.endsWith(QLatin1String(".vandra"))) {
                // The parent folder is made first, as the placeholder is to be written into it.
                QDir().mkpath(QFileInfo(path(entry)).absolutePath());
                // createPlaceholder() takes the server's name and adds the suffix itself, so the 7
                // characters of ".vandra" are cut off: "a/x.vandra" is passed as "a/x" and ends up
                // on disk as "a/x.vandra".
                if (!_vfs->createPlaceholder(fileItem(entry.chopped(7), 10, 1600000000)))
                    return false;
            } else if (!writeFile(path(entry), "content of " + entry.toUtf8())) {
                return false;
            }
        }
        return true;
    }

private:
    // The order of these members matters. _env comes first because the journal's path is built
    // from it, and _vfs comes last so that it is destroyed before the journal it points to and
    // before the temporary folder goes.
    Test::TestEnv _env;
    QString _root;
    SyncJournalDb _journal;
    std::unique_ptr<Vfs> _vfs;
};

// Qt Test runs the private slots in order of declaration. A slot ending in _data fills the table
// for the slot of the same name, which then runs once per row; initTestCase() runs once before
// them all.
class TestVfs : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // When this fails, Qt Test runs none of the test functions, which gives one clear message
        // instead of many plug-in failures.
        QVERIFY2(!qEnvironmentVariableIsEmpty("VANDRA_BIN_DIR"), "the test runs with VANDRA_BIN_DIR set");
    }

    // Qt Test calls this after each test function and each data row, even when a check failed and
    // returned early. That is why the tests can change global settings without restoring them. By
    // then the test's local objects are already gone.
    void cleanup()
    {
        setVfsPluginDirectory(QString());
        resetPlaceholderVfsEnabled();
        qunsetenv("VANDRA_ENABLE_PLACEHOLDER_VFS");
        qunsetenv("VANDRA_PLUGIN_DIR");
    }

    void modeNames_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("name");
        QTest::newRow("off") << int(Vfs::Off) << "off";
        QTest::newRow("suffix files") << int(Vfs::WithSuffix) << "suffix";
        // The mode's name is "wincfapi", although its plug-in file is named with "cfapi" alone;
        // the two must not be mixed up.
        QTest::newRow("placeholders") << int(Vfs::WindowsCfApi) << "wincfapi";
    }

    // Checks both directions, so a name that is written out can be read back as the same mode.
    void modeNames()
    {
        QFETCH(int, mode);
        QFETCH(QString, name);
        QCOMPARE(Vfs::modeToString(Vfs::Mode(mode)), name);
        const auto back = Vfs::modeFromString(name);
        QVERIFY(back);
        QCOMPARE(int(*back), mode);
    }

    void unknownModeNames_data()
    {
        // Names must match exactly: there is no case folding, no trimming and no reading of a
        // mode's number. An empty name is unknown too and does not mean "off".
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << "";
        QTest::newRow("other case") << "Suffix";
        QTest::newRow("plug-in name instead of mode name") << "cfapi";
        QTest::newRow("surrounding blank") << " off";
        QTest::newRow("number") << "1";
    }

    void unknownModeNames()
    {
        QFETCH(QString, name);
        QVERIFY(!Vfs::modeFromString(name));
    }

    void checkAvailability_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("available");
        // The build tree: a file system the placeholder back end can work on wherever the build runs.
        const QString tmp = QCoreApplication::applicationDirPath();
        QTest::newRow("off anywhere") << "/" << int(Vfs::Off) << true;
        QTest::newRow("suffix files in a folder") << tmp << int(Vfs::WithSuffix) << true;
        QTest::newRow("placeholders in a folder") << tmp << int(Vfs::WindowsCfApi) << true;
        // A folder may be chosen before it exists, so the check can't simply demand that the path
        // is there.
        QTest::newRow("placeholders in a folder not made yet")
            << tmp + "/not/made/yet" << int(Vfs::WindowsCfApi) << true;
        // The same path passes for the off mode above, so the refusal depends on the mode and not
        // on the path alone.
        QTest::newRow("placeholders at the file system root") << "/" << int(Vfs::WindowsCfApi) << false;
        QTest::newRow("placeholders without extended attributes") << "/proc/self" << int(Vfs::WindowsCfApi) << false;
    }

    void checkAvailability()
    {
        QFETCH(QString, path);
        QFETCH(int, mode);
        QFETCH(bool, available);
        const auto result = Vfs::checkAvailability(path, Vfs::Mode(mode));
        // A refusal has to carry a text as well, so that a caller has a reason to show.
        QCOMPARE(result.isValid(), available);
        if (!available)
            QVERIFY(!result.error().isEmpty());
    }

    // Walks up the order of precedence: built-in default, then environment variable, then setter.
    // The variable takes effect although the function was already called once, so its answer must
    // not be cached.
    void pluginDirectory()
    {
        // Beside the program when built, in the prefix's library folder when installed.
        const QString beside = QCoreApplication::applicationDirPath() + "/plugins";
        // cleanPath() folds the ".." away, as the strings are compared literally: a program in
        // /opt/x/bin gives /opt/x/lib/vandra/plugins.
        const QString installed = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../lib/vandra/plugins");
        QCOMPARE(vfsPluginDirectory(), QFileInfo(beside).isDir() ? beside : installed);
        qputenv("VANDRA_PLUGIN_DIR", "/from/environment");
        QCOMPARE(vfsPluginDirectory(), QStringLiteral("/from/environment"));
        setVfsPluginDirectory(QStringLiteral("/from/setter"));
        QCOMPARE(vfsPluginDirectory(), QStringLiteral("/from/setter"));
        // An empty string withdraws the setter's value instead of selecting an empty path, so the
        // environment variable counts again. cleanup() relies on this.
        setVfsPluginDirectory(QString());
        QCOMPARE(vfsPluginDirectory(), QStringLiteral("/from/environment"));
    }

    void suffixPluginLoads()
    {
        setVfsPluginDirectory(suffixPluginDir());
        QVERIFY(isVfsPluginAvailable(Vfs::WithSuffix));
        QCOMPARE(bestAvailableVfsMode(), Vfs::WithSuffix);
        auto vfs = createVfsFromPlugin(Vfs::WithSuffix);
        QVERIFY(vfs);
        QCOMPARE(vfs->mode(), Vfs::WithSuffix);
        QCOMPARE(vfs->fileSuffix(), QStringLiteral(".vandra"));
        QVERIFY(vfs->showsPinStateActions());
        // The caller owns the VFS through the returned smart pointer. A QObject parent would be a
        // second owner and could delete it again.
        QVERIFY(!vfs->parent());
    }

    void offIsBuiltIn()
    {
        QTemporaryDir empty;
        // An empty folder rules out every plug-in, so whatever still works here needs none.
        setVfsPluginDirectory(empty.path());
        QVERIFY(isVfsPluginAvailable(Vfs::Off));
        QVERIFY(!isVfsPluginAvailable(Vfs::WithSuffix));
        QCOMPARE(bestAvailableVfsMode(), Vfs::Off);
        auto off = createVfsFromPlugin(Vfs::Off);
        QVERIFY(off);
        QCOMPARE(off->mode(), Vfs::Off);
        QCOMPARE(off->fileSuffix(), QString());
        // ignoreMessage() has to come before the call that logs. It also acts as a check: the test
        // fails if the expected warning never appears.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("VFS mode \"suffix\" is not available"));
        QVERIFY(!createVfsFromPlugin(Vfs::WithSuffix));
    }

    void placeholderModeNeedsEnabling_data()
    {
        // A null array means that the variable is not set at all, which isNull() in the test tells
        // apart from a value.
        QTest::addColumn<QByteArray>("environment");
        QTest::addColumn<int>("setter"); // -1 not called, else the bool given
        QTest::addColumn<bool>("offered");
        QTest::newRow("by default") << QByteArray() << -1 << false;
        QTest::newRow("environment variable 1") << QByteArray("1") << -1 << true;
        // Only the value "1" is accepted; being set to something else is not enough.
        QTest::newRow("environment variable other than 1") << QByteArray("yes") << -1 << false;
        QTest::newRow("setter") << QByteArray() << 1 << true;
        // The setter has three states, not called, on and off, and an explicit off beats the
        // environment.
        QTest::newRow("setter off wins over environment") << QByteArray("1") << 0 << false;
    }

    void placeholderModeNeedsEnabling()
    {
        QFETCH(QByteArray, environment);
        QFETCH(int, setter);
        QFETCH(bool, offered);
        if (!environment.isNull())
            qputenv("VANDRA_ENABLE_PLACEHOLDER_VFS", environment);
        if (setter >= 0)
            setPlaceholderVfsEnabled(setter == 1);
        // A folder with a working mode-2 plug-in and the real suffix plug-in.
        QTemporaryDir dir;
        // Both plug-ins are present in every row, so the enabling switch alone decides the
        // outcome.
        QVERIFY(QFile::copy(testPluginDir("fakecfapi") + "/vandrasync_vfs_cfapi.so",
            dir.filePath("vandrasync_vfs_cfapi.so")));
        QVERIFY(QFile::copy(suffixPluginDir() + "/vandrasync_vfs_suffix.so", dir.filePath("vandrasync_vfs_suffix.so")));
        setVfsPluginDirectory(dir.path());

        QCOMPARE(isPlaceholderVfsEnabled(), offered);
        QCOMPARE(isVfsPluginAvailable(Vfs::WindowsCfApi), offered);
        // When both modes can be used, placeholders rank above suffix files.
        QCOMPARE(bestAvailableVfsMode(), offered ? Vfs::WindowsCfApi : Vfs::WithSuffix);
        // The warning is announced only for rows that expect a refusal, since an announced message
        // that never comes fails the test.
        if (!offered)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("VFS mode \"wincfapi\" is not available"));
        auto vfs = createVfsFromPlugin(Vfs::WindowsCfApi);
        QCOMPARE(vfs != nullptr, offered);
        if (vfs)
            QCOMPARE(vfs->mode(), Vfs::WindowsCfApi);
        // Suffix files stay available either way.
        QVERIFY(isVfsPluginAvailable(Vfs::WithSuffix));
    }

    void badPluginsAreRefused_data()
    {
        QTest::addColumn<QString>("plugin");
        QTest::addColumn<QString>("reason");
        QTest::newRow("metadata type is not vfs") << testPluginDir("badtype") + "/vandrasync_vfs_suffix.so"
                                                  << "type is \"thumbnailer\"";
        QTest::newRow("built for another version") << testPluginDir("badversion") + "/vandrasync_vfs_suffix.so"
                                                   << "version is \"0.0.1\"";
        QTest::newRow("another interface id") << testPluginDir("wrongiid") + "/vandrasync_vfs_suffix.so"
                                              << "interface id is \"org.example.OtherPluginFactory\"";
        QTest::newRow("factory makes no VFS") << testPluginDir("notvfs") + "/vandrasync_vfs_suffix.so"
                                              << "does not create a VFS object";
        // This plug-in is the one that loads properly in placeholderModeNeedsEnabling(); here it
        // is refused only because its mode doesn't fit the name it is copied to.
        QTest::newRow("factory makes a VFS of another mode") << testPluginDir("fakecfapi") + "/vandrasync_vfs_cfapi.so"
                                                             << "creates mode \"wincfapi\" instead of \"suffix\"";
    }

    void badPluginsAreRefused()
    {
        QFETCH(QString, plugin);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        // Whatever its origin, the plug-in is copied under the suffix plug-in's file name, so that
        // the loader picks it up when asked for suffix mode.
        QVERIFY(QFile::copy(plugin, dir.filePath("vandrasync_vfs_suffix.so")));
        setVfsPluginDirectory(dir.path());

        // The reason is escaped because it holds characters such as the dots in "0.0.1", which
        // would otherwise match anything. The ".*" skips whatever the message says in between.
        const QRegularExpression why("Refusing VFS plugin.*" + QRegularExpression::escape(reason));
        // One ignoreMessage() covers one message, and each of the three calls below logs the
        // refusal anew. createVfsFromPlugin() logs a second warning on top, that the mode is not
        // available.
        QTest::ignoreMessage(QtWarningMsg, why);
        QVERIFY(!isVfsPluginAvailable(Vfs::WithSuffix));
        QTest::ignoreMessage(QtWarningMsg, why);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("VFS mode \"suffix\" is not available"));
        QVERIFY(!createVfsFromPlugin(Vfs::WithSuffix));
        QTest::ignoreMessage(QtWarningMsg, why);
        // A refused plug-in counts as absent, so the choice falls back to the built-in mode.
        QCOMPARE(bestAvailableVfsMode(), Vfs::Off);
    }

    // The steps build on each other: docs/report.pdf stays a placeholder throughout, while
    // docs/notes.txt goes from local file to placeholder, back to a local file and to a
    // placeholder again. Moving a step changes what the later checks find.
    void suffixFolderRoundTrip()
    {
        SuffixFolder folder;
        QVERIFY(folder.isValid());
        Vfs &vfs = folder.vfs();
        QVERIFY(QDir().mkpath(folder.path("docs")));

        // Create: a placeholder named with the suffix, dated like the server's file.
        const auto report = fileItem("docs/report.pdf", 1234, 1600000000);
        QVERIFY(vfs.createPlaceholder(report));
        QVERIFY(!QFileInfo::exists(folder.path("docs/report.pdf")));
        // createPlaceholder() takes a name relative to the folder and without the suffix, whereas
        // this query takes the absolute path as it is on disk.
        QVERIFY(vfs.isDehydratedPlaceholder(folder.path("docs/report.pdf.vandra")));
        QCOMPARE(QFileInfo(folder.path("docs/report.pdf.vandra")).lastModified().toSecsSinceEpoch(), 1600000000);
        QVERIFY(!vfs.isDehydratedPlaceholder(folder.path("docs")));

        // A local file of that name is never shadowed by a placeholder.
        QVERIFY(writeFile(folder.path("docs/notes.txt"), "local notes"));
        // The size is that of "local notes", 11 bytes. The same item serves for the dehydrations
        // and the conversion below.
        const auto notes = fileItem("docs/notes.txt", 11, 1600000100);
        QVERIFY(!vfs.createPlaceholder(notes));
        QCOMPARE(readFile(folder.path("docs/notes.txt"), "<unreadable>"), QByteArray("local notes"));
        QVERIFY(!QFileInfo::exists(folder.path("docs/notes.txt.vandra")));
        QVERIFY(!vfs.isDehydratedPlaceholder(folder.path("docs/notes.txt")));

        // Dehydrate: the file gives way to its placeholder.
        QVERIFY(vfs.dehydratePlaceholder(notes));
        QVERIFY(!QFileInfo::exists(folder.path("docs/notes.txt")));
        QVERIFY(vfs.isDehydratedPlaceholder(folder.path("docs/notes.txt.vandra")));
        // The file is gone by now but its placeholder exists, which counts as success. The missing
        // file further down has neither and is refused.
        QVERIFY2(vfs.dehydratePlaceholder(notes), "dehydrating twice changes nothing");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Couldn't dehydrate non existing file"));
        QVERIFY(!vfs.dehydratePlaceholder(fileItem("docs/missing.txt", 1, 1)));

        // Hydrate on request: the folder is asked to download; a non-placeholder asks nothing.
        QSignalSpy requested(&vfs, &Vfs::hydrationRequested);
        bool accepted = false;
        // The slot is called by name through the meta-object, so renaming it breaks this at run
        // time and not at compile time. The outer QVERIFY tells whether the call took place; the
        // slot's own answer lands in accepted.
        QVERIFY(QMetaObject::invokeMethod(&vfs, "requestHydration", Q_RETURN_ARG(bool, accepted),
            Q_ARG(QString, folder.path("docs/notes.txt.vandra"))));
        QVERIFY(accepted);
        QCOMPARE(requested.count(), 1);
        // The request names the file by absolute path, but the signal reports it relative to the
        // folder and with the suffix kept.
        QCOMPARE(requested.at(0).at(0).toString(), QStringLiteral("docs/notes.txt.vandra"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Not a placeholder of this folder"));
        QVERIFY(QMetaObject::invokeMethod(&vfs, "requestHydration", Q_RETURN_ARG(bool, accepted),
            Q_ARG(QString, QDir::tempPath() + "/elsewhere.vandra")));
        // accepted was still true from the first request, so false can only come from this call.
        QVERIFY(!accepted);
        QCOMPARE(requested.count(), 1);

        // The engine downloaded the file: the placeholder it replaces goes.
        QVERIFY(writeFile(folder.path("docs/notes.txt"), "server notes"));
        // The request above only sent a signal, so the placeholder is still there beside the newly
        // written file. The third argument names the file being replaced: it is removed, and the
        // downloaded content must stay untouched.
        const auto converted = vfs.convertToPlaceholder(folder.path("docs/notes.txt"), notes,
            folder.path("docs/notes.txt.vandra"), Vfs::AllMetadata);
        // There are two levels to check: whether the call gave a result instead of an error, and
        // then which result it was.
        QVERIFY(converted);
        QCOMPARE(*converted, Vfs::ConvertToPlaceholderResult::Ok);
        QVERIFY(!QFileInfo::exists(folder.path("docs/notes.txt.vandra")));
        QCOMPARE(readFile(folder.path("docs/notes.txt"), "<unreadable>"), QByteArray("server notes"));

        // Pin states: set on a folder they cover what is below, and live in the journal.
        QVERIFY(vfs.setPinState(QString(), PinState::AlwaysLocal));
        QCOMPARE(*vfs.pinState("docs/report.pdf"), PinState::AlwaysLocal);
        // Gives the file a pin of its own, so that the next step can show that pinning docs
        // removes it. If it survived, the lookup would still say Unspecified.
        QVERIFY(vfs.setPinState("docs/report.pdf", PinState::Unspecified));
        QVERIFY(vfs.setPinState("docs", PinState::OnlineOnly));
        QCOMPARE(*vfs.pinState("docs/report.pdf"), PinState::OnlineOnly);
        // The suffix is ignored in the lookup, so a placeholder and its file share one pin.
        QCOMPARE(*vfs.pinState("docs/report.pdf.vandra"), PinState::OnlineOnly);
        // The raw query returns only what is stored for exactly this path, without inheritance,
        // and so shows where the pin really lives.
        QCOMPARE(*folder.journal().rawPinStateForPath("docs"), PinState::OnlineOnly);
        QVERIFY2(!folder.journal().rawPinStateForPath("docs/report.pdf"), "a folder's pin replaces those below");

        // Availability follows the files and the pins.
        using R = Vfs::AvailabilityRecursivity;
        // docs now holds the placeholder of report.pdf and the local notes.txt, hence Mixed.
        // Dehydrating notes.txt leaves only placeholders, which together with the pin gives
        // OnlineOnly; once the pin is withdrawn the same files give AllDehydrated.
        QCOMPARE(*vfs.availability("docs", R::RecursiveAvailability), VfsItemAvailability::Mixed);
        QVERIFY(vfs.dehydratePlaceholder(notes));
        QCOMPARE(*vfs.availability("docs", R::RecursiveAvailability), VfsItemAvailability::OnlineOnly);
        QVERIFY(vfs.setPinState("docs", PinState::Unspecified));
        QCOMPARE(*vfs.availability("docs", R::RecursiveAvailability), VfsItemAvailability::AllDehydrated);
        const auto missing = vfs.availability("nothing/here", R::RecursiveAvailability);
        QVERIFY(!missing);
        QCOMPARE(missing.error(), Vfs::AvailabilityError::NoSuchItem);
    }

    // Runs two sessions over one journal file, so that the second can know the pins only from
    // disk. SuffixFolder doesn't fit here, as its journal and temporary folder live and die
    // together.
    void pinStatesSurviveReopening()
    {
        Test::TestEnv env;
        const QString root = env.makeDir("sync") + "/";
        const QString dbPath = env.root() + "/.sync_test.db";
        setVfsPluginDirectory(suffixPluginDir());
        VfsSetupParams params;
        params._filesystemPath = root;
        {
            // This scope ends the first session completely: the VFS is stopped before the journal
            // is closed, and is also destroyed first because it was declared later.
            SyncJournalDb journal(dbPath);
            QVERIFY(journal.open());
            params._journal = &journal;
            auto vfs = createVfsFromPlugin(Vfs::WithSuffix);
            QVERIFY(vfs);
            vfs->start(params);
            QVERIFY(vfs->setPinState(QString(), PinState::Unspecified));
            QVERIFY(vfs->setPinState("photos", PinState::OnlineOnly));
            vfs->stop();
            journal.close();
        }
        SyncJournalDb journal(dbPath);
        QVERIFY(journal.open());
        // The parameters are reused, but the old pointer refers to the journal destroyed with the
        // scope above and must be replaced before start().
        params._journal = &journal;
        auto vfs = createVfsFromPlugin(Vfs::WithSuffix);
        QVERIFY(vfs);
        vfs->start(params);
        // The file doesn't exist and has no pin of its own; it inherits from photos two levels up,
        // while music falls back to the root's pin.
        QCOMPARE(*vfs->pinState("photos/2020/beach.jpg"), PinState::OnlineOnly);
        QCOMPARE(*vfs->pinState("music"), PinState::Unspecified);
    }

    void availability_data()
    {
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QStringList>("pins");
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("recursive");
        // 4 and 3 are placeholders only, with and without an online-only pin; 2 is a mixture. 0
        // and 1 are local files only, with and without an always-local pin that holds throughout.
        QTest::addColumn<int>("expected"); // a VfsItemAvailability, or -1 for "no such item"

        const QStringList placeholders{"a/x.vandra", "a/y.vandra"};
        QTest::newRow("placeholders pinned online only") << placeholders << QStringList{"a=2"} << "a" << true << 4;
        QTest::newRow("placeholders without a pin") << placeholders << QStringList{"=3"} << "a" << true << 3;
        // The pin asks for local files but none has been downloaded, so the state on disk wins and
        // the result is 3, as without a pin.
        QTest::newRow("placeholders in a folder pinned always local")
            << placeholders << QStringList{"a=1"} << "a" << true << 3;
        QTest::newRow("one local file among placeholders")
            << QStringList{"a/x.vandra", "a/b/y.txt"} << QStringList{"a=2"} << "a" << true << 2;
        QTest::newRow("local files pinned always local")
            << QStringList{"a/x", "a/b/y"} << QStringList{"a=1"} << "a" << true << 0;
        QTest::newRow("local files without a pin")
            << QStringList{"a/x", "a/b/y"} << QStringList{"=3"} << "a" << true << 1;
        // Both files are local, yet a/b departs from the pin of a, so the result is 1 and not 0.
        // "a=1" has to come first, since setting it later would wipe the pin on a/b.
        QTest::newRow("local files with different pins below")
            << QStringList{"a/x", "a/b/y"} << QStringList{"a=1", "a/b=3"} << "a" << true << 1;
        // With no files to look at, the pin alone decides.
        QTest::newRow("empty folder pinned online only") << QStringList{"a/"} << QStringList{"a=2"} << "a" << true << 4;
        QTest::newRow("empty folder pinned always local")
            << QStringList{"a/"} << QStringList{"a=1"} << "a" << true << 0;
        // Only a/x.vandra is on disk, but asking for a/x must find it instead of reporting a
        // missing item.
        QTest::newRow("placeholder asked for by its file's name")
            << QStringList{"a/x.vandra"} << QStringList{"=3"} << "a/x" << true << 3;
        // Without recursion the pin alone counts: the files below a are placeholders and the
        // result is still 0. The next row is the reverse, a local file that gives 4.
        QTest::newRow("item alone pinned always local") << placeholders << QStringList{"a=1"} << "a" << false << 0;
        QTest::newRow("item alone pinned online only") << QStringList{"a/x"} << QStringList{"a=2"} << "a" << false << 4;
        QTest::newRow("item alone unspecified") << QStringList{"a/x"} << QStringList{"=3"} << "a" << false << 2;
        QTest::newRow("missing item") << QStringList{"a/x"} << QStringList{} << "b" << true << -1;
    }

    void availability()
    {
        QFETCH(QStringList, tree);
        QFETCH(QStringList, pins);
        QFETCH(QString, item);
        QFETCH(bool, recursive);
        QFETCH(int, expected);
        // A new folder and journal for every row keep pins and files from carrying over.
        SuffixFolder folder;
        QVERIFY(folder.isValid());
        QVERIFY(folder.makeTree(tree));
        applyPins(folder.vfs(), pins);

        const auto result = folder.vfs().availability(item,
            recursive ? Vfs::AvailabilityRecursivity::RecursiveAvailability
                      : Vfs::AvailabilityRecursivity::NotRecursiveAvailability);
        // A result holds either a value or an error, so the value is read only after the check
        // that there is one.
        if (expected < 0) {
            QVERIFY(!result);
            QCOMPARE(result.error(), Vfs::AvailabilityError::NoSuchItem);
        } else {
            QVERIFY(result);
            QCOMPARE(int(*result), expected);
        }
    }

    void statTypeVirtualFile_data()
    {
        QTest::addColumn<QStringList>("pins");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("expectedType");
        QTest::addColumn<bool>("classified");
        // The rows start with "=3" so that the root has a known pin and only the pins added after
        // it make a difference.
        QTest::newRow("placeholder") << QStringList{"=3"} << QByteArray("a.txt.vandra") << int(ItemTypeFile)
                                     << int(ItemTypeVirtualFile) << true;
        // The pin is set on a.txt while the entry is a.txt.vandra, so the suffix must be dropped
        // before the lookup for the download to be asked for.
        QTest::newRow("placeholder pinned always local")
            << QStringList{"=3", "a.txt=1"} << QByteArray("a.txt.vandra") << int(ItemTypeFile)
            << int(ItemTypeVirtualFileDownload) << true;
        QTest::newRow("placeholder in a folder pinned always local")
            << QStringList{"=3", "d=1"} << QByteArray("d/a.txt.vandra") << int(ItemTypeFile)
            << int(ItemTypeVirtualFileDownload) << true;
        // The opposite case: a local file under an online-only pin is marked to be turned into a
        // placeholder.
        QTest::newRow("local file in a folder pinned online only")
            << QStringList{"=3", "d=2"} << QByteArray("d/a.txt") << int(ItemTypeFile)
            << int(ItemTypeVirtualFileDehydration) << true;
        QTest::newRow("local file") << QStringList{"=3"} << QByteArray("a.txt") << int(ItemTypeFile)
                                    << int(ItemTypeFile) << false;
        // The suffix counts for files only, so a directory of such a name keeps its type.
        QTest::newRow("directory named like a placeholder")
            << QStringList{"=3"} << QByteArray("d.vandra") << int(ItemTypeDirectory) << int(ItemTypeDirectory) << false;
    }

    void statTypeVirtualFile()
    {
        QFETCH(QStringList, pins);
        QFETCH(QByteArray, path);
        QFETCH(int, type);
        QFETCH(int, expectedType);
        QFETCH(bool, classified);
        SuffixFolder folder;
        QVERIFY(folder.isValid());
        applyPins(folder.vfs(), pins);

        // No file is created for the entry, so the classification has to come from its path, its
        // type and the pins alone. The type is compared for unclassified rows too, because a false
        // result must leave it unchanged.
        VfsDiscoveryEntry entry;
        entry._path = path;
        entry._type = ItemType(type);
        QCOMPARE(folder.vfs().statTypeVirtualFile(&entry, nullptr), classified);
        QCOMPARE(int(entry._type), expectedType);
    }
};

// The main function makes a QCoreApplication without a GUI, which applicationDirPath() in the
// tests depends on. The moc output is included below because the class with Q_OBJECT is defined in
// a source file and not in a header.
QTEST_GUILESS_MAIN(TestVfs)
#include "tst_vfs.moc"
