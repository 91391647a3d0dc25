/*
 * Runs the cloud-files plugin against a simulated Windows platform and an HTTP server, and checks
 * what ends up in the placeholder, the journal, the registry and the plugin's signals. init()
 * gives every test its own folder, journal and started plugin instance, while the account and the
 * fake server are shared by the whole run. A hydration test sets up a server reply, creates a
 * placeholder with a matching journal record, and opens the file under another process id. It then
 * compares the report of that open with the state left behind. Faults are injected either by
 * naming a platform function that must fail or by serving a bad reply.
 */
#include "account/account.h"
#include "account/httpcredentials.h"
#include "cfapi.h"
#include "cfstandin.h"
#include "config/theme.h"
#include "davserver.h"
#include "encryption/clientsideencryption.h"
#include "encryption/e2eecrypto.h"
#include "encryption/e2eetruststore.h"
#include "encryption/foldermetadata.h"
#include "fakee2eeserver.h"
#include "fakeserver.h"
#include "network/abstractcredentials.h"
#include "services/accountfactory.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenv.h"
#include "utility.h"
#include "vfs.h"
#include "vfspluginloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <qt6keychain/keychain.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace Kiv;
using Kiv::Test::FakeServer;
using Kiv::Test::Reply;

namespace {

// The user in this path has to match the one set with setDavUser() in initTestCase(), or the
// routes registered under it would not be the ones the plugin requests.
const QString davRoot = QStringLiteral("/remote.php/dav/files/alice");
// Parent of the per-folder keys that rootKey() builds. It is also walked directly where the
// escaped key name has to be found.
const QString syncRootManager = QStringLiteral(
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager");
// Its last section, the id in braces, is also the value expected in a sync root's
// ThumbnailProvider entry.
const QString thumbnailClassKey = QStringLiteral("Software\\Classes\\CLSID\\{4E2D61A7-58B3-4C1E-9A0F-7B3D2E8C5A14}");
// Tests take the presence of this key as the sign that the handler classes are registered for the
// user.
const QString appIdKey = QStringLiteral("Software\\Classes\\AppID\\{C3A8E0F4-27D9-4B5A-8E61-0F4B9D2C7A56}");

// Returns a temporary, so callers use c_str() on it within a single call expression. A pointer
// kept beyond that statement would dangle.
std::wstring w(const QString &text)
{
    return text.toStdWString();
}

// Built from the Unix user id, so user 1000 gives S-1-5-21-0-0-0-1000. It appears both inside the
// sync root's key name and as the value name under UserSyncRoots.
QString sid()
{
    return QStringLiteral("S-1-5-21-0-0-0-%1").arg(::getuid());
}

// Makes content whose position can be recognised: the letters step by 7 through the alphabet (A,
// H, O, V, C, ...) and repeat after 26 bytes. As 4096 leaves a remainder of 14 when divided by 26,
// data written one block away from its place does not compare equal.
QByteArray pattern(int size)
{
    // The buffer may start uninitialized because the loop below writes each byte of it.
    QByteArray content(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        content[i] = char('A' + (i * 7) % 26);
    return content;
}

/// Carries a simulated program's open from the stand-in's thread to the test's.
class OpenWatcher : public QObject {
    Q_OBJECT
public:
    // Starts the open and returns its id without waiting, which is what lets cancelledOpen()
    // cancel it while it runs. The report arrives later through a queued call, so the thread that
    // owns the watcher has to run its event loop.
    CfStandInOpenId begin(const QString &path, DWORD processId)
    {
        return CfStandInBeginOpenForRead(w(path).c_str(), processId, [this](const CfStandInOpenReport &report) {
            QMetaObject::invokeMethod(
                this,
                [this, report] {
                    // Stored before the signal goes out, and on the watcher's own thread, so
                    // whoever is woken by finished() reads a complete report without locking.
                    _report = report;
                    emit finished();
                },
                Qt::QueuedConnection);
        });
    }
    // Holds the outcome only once finished() has been emitted; until then it is as constructed.
    CfStandInOpenReport _report;
signals:
    void finished();
};

} // namespace

// Qt Test calls initTestCase() once, and init() and cleanup() around every test function and every
// data row. A slot ending in _data supplies the rows for the test of the same name. A failing
// QVERIFY or QCOMPARE returns from the function it stands in, so later statements there do not
// run.
class TestVfsCfApi : public QObject {
    Q_OBJECT

    Kiv::Test::TestEnv _env;
    // Owned through its QObject parent. It listens for the whole run, so init() has to drop the
    // routes and requests of the previous test.
    FakeServer *_server = nullptr;
    // Shared by the tests, so whatever one of them changes on it, such as capabilities or status
    // counts, is still there in the next.
    AccountPtr _account;
    QString _root;
    // Handed to the plugin as a raw pointer, so it has to outlive _vfs. Being declared first, it
    // is destroyed after _vfs.
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<Vfs> _vfs;
    // Opens are made under this id because an open from the client's own process is refused before
    // the plugin is asked, as refusedOpens() checks.
    DWORD _otherProcess = static_cast<DWORD>(::getpid() + 1);

    // Describes one sync folder. Two instances may share the account and the journal, as some
    // tests do; the alias and the root are what keep their registrations apart.
    VfsSetupParams params(const QString &root, const QString &alias)
    {
        VfsSetupParams p;
        // The trailing slash is expected again, in native form, in the UserSyncRoots value.
        p._filesystemPath = root + QLatin1Char('/');
        p._displayName = QStringLiteral("Vandra - ") + alias;
        p._alias = alias;
        p._navigationPaneClsid = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
        p._remotePath = QStringLiteral("/");
        p._account = _account;
        p._journal = _journal.get();
        p._providerName = QStringLiteral("VANDRA");
        p._providerVersion = QStringLiteral("4.0.3");
        return p;
    }

    // Gives the key a folder is registered under, for example VANDRA!S-1-5-21-0-0-0-1000!name!1.
    // The alias goes in unescaped, so this fits only aliases without a backslash or an exclamation
    // mark. Passing the three texts to one arg() call keeps a percent sign in the display name
    // from being taken for a place marker.
    QString rootKey(const QString &alias) const
    {
        return syncRootManager + QLatin1Char('\\')
            + QStringLiteral("VANDRA!%1!%2!%3").arg(sid(), _account->displayName(), alias);
    }

    // The id is a fixed prefix followed by the path, so different paths get different ids: a.txt
    // becomes 000001a.txt, 11 bytes. The modification time must not be zero, since the plugin
    // refuses to create such a placeholder.
    VfsFileItem item(const QString &file, qint64 size, ItemType type = ItemTypeVirtualFile) const
    {
        VfsFileItem i;
        i._file = file;
        i._size = size;
        i._type = type;
        i._modtime = 1700000000;
        i._fileId = "000001" + file.toUtf8();
        return i;
    }

    // Uses the same id and modification time as item(), so the journal and the placeholder
    // describe the same file. A failed check in here ends only this helper; the test is marked as
    // failed but carries on.
    void addRecord(const QString &file, qint64 size, ItemType type = ItemTypeVirtualFile)
    {
        SyncJournalFileRecord record;
        record._path = file.toUtf8();
        record._type = type;
        record._fileSize = size;
        record._modtime = 1700000000;
        record._fileId = "000001" + file.toUtf8();
        record._etag = "e1";
        QVERIFY(_journal->setFileRecord(record));
    }

    // A dehydrated placeholder of `size` bytes that the journal knows as virtual.
    void makeVirtualFile(const QString &file, qint64 size)
    {
        // If this fails the helper returns, and the journal gets no record for a file that does
        // not exist.
        QVERIFY(_vfs->createPlaceholder(item(file, size)));
        addRecord(file, size);
    }

    // Asks the simulated platform rather than the plugin, so the plugin's own answers can be
    // checked against it.
    CfStandInPlaceholderState stateOf(const QString &file)
    {
        CfStandInPlaceholderState state;
        CfStandInGetState(w(_root + QLatin1Char('/') + file).c_str(), &state);
        return state;
    }

    // Opens a file as the given process and blocks until the outcome is known. Waiting on the spy
    // runs the event loop, which delivers the queued report from begin(). After 20 seconds without
    // an answer it logs a warning and returns the report as it stands.
    CfStandInOpenReport openAndWait(const QString &file, DWORD processId)
    {
        OpenWatcher watcher;
        // Created before the open starts, so a quick finish cannot be missed.
        QSignalSpy finished(&watcher, &OpenWatcher::finished);
        watcher.begin(_root + QLatin1Char('/') + file, processId);
        if (!finished.wait(20000))
            qWarning("open did not finish");
        return watcher._report;
    }

    // Reads the record afresh on each call. A successful hydration shows up here as a change from
    // ItemTypeVirtualFile to ItemTypeFile; a failed one leaves the type alone.
    ItemType journalType(const QString &file)
    {
        SyncJournalFileRecord record;
        _journal->getFileRecord(file, &record);
        return record._type;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QVERIFY2(!qEnvironmentVariableIsEmpty("VANDRA_BIN_DIR"), "the test runs with VANDRA_BIN_DIR set");
        // The directory and the switch below are set before the first init(), which already loads
        // the plugin.
        setVfsPluginDirectory(qEnvironmentVariable("VANDRA_BIN_DIR") + QStringLiteral("/plugins"));
        setPlaceholderVfsEnabled(true);
        _server = new FakeServer(this);
        // Listening starts before the account asks for url() below, so the account gets the
        // address the server really uses.
        QVERIFY(_server->listen());
        _account = AccountFactory::create();
        _account->setUrl(_server->url());
        _account->setDavUser(QStringLiteral("alice"));
        _account->setCredentials(new HttpCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
    }

    void init()
    {
        // Injected failures stay in force until cleared. failedConversionNamesHashPaths() leaves
        // its own in place, so without this the next test's conversions would fail too.
        CfStandInResetFaults();
        _server->clearRoutes();
        _server->clearRequests();
        // The handler library is looked for here; most tests have it.
        const QString shellDir = _env.makeDir(QStringLiteral("shellext"));
        // Opening for writing creates the file, and an empty one is enough: the tests look at
        // registry entries and do not load the library.
        QFile dll(shellDir + QStringLiteral("/thornbell.dll"));
        QVERIFY(dll.open(QIODevice::WriteOnly));
        // Set again for every test because withoutHandlerLibraryNoClassesAreWritten() points it to
        // an empty directory.
        qputenv("VANDRA_CFAPI_SHELLEXT_DIR", shellDir.toUtf8());

        // Static, so it keeps counting across tests and data rows: the first uses sync-1 and
        // journal-1.db, the next sync-2 and journal-2.db. No run sees files or records left by
        // another.
        static int folderNumber = 0;
        ++folderNumber;
        _root = _env.makeDir(QStringLiteral("sync-%1").arg(folderNumber));
        _journal = std::make_unique<SyncJournalDb>(_env.root() + QStringLiteral("/journal-%1.db").arg(folderNumber));
        _vfs = createVfsFromPlugin(Vfs::WindowsCfApi);
        QVERIFY(_vfs);
        // The journal has to exist by now, because params() passes its address on.
        _vfs->start(params(_root, QStringLiteral("1")));
        // The connection is expected to be in place as soon as start() returns; the tests do not
        // wait for it.
        QVERIFY(CfStandInIsConnected(w(_root).c_str()));
    }

    // Takes the folder down in the reverse order of init(): the plugin is disconnected, its
    // registration removed and the instance destroyed before the journal it points to.
    void cleanup()
    {
        // Null after unregisterRemovesEntries(), which has taken its folder down itself.
        if (_vfs) {
            // Keeps processing events until a hydration still under way has ended, so that stop()
            // does not cut into it.
            QTRY_VERIFY(!_vfs->isHydrating());
            _vfs->stop();
            _vfs->unregisterFolder();
        }
        _vfs.reset();
        _journal.reset();
    }

    // Looks at what the start() call in init() has left behind, first through the plugin, then on
    // the platform, then in the registry.
    void startRegistersAndConnects()
    {
        QCOMPARE(_vfs->mode(), Vfs::WindowsCfApi);
        // An empty suffix means placeholders carry the real file name, which is why the other
        // tests use the same path before and after hydration.
        QVERIFY(_vfs->fileSuffix().isEmpty());
        QVERIFY(_vfs->showsPinStateActions());
        std::wstring provider;
        QVERIFY(CfStandInIsSyncRoot(w(_root).c_str(), &provider));
        QCOMPARE(QString::fromStdWString(provider), QStringLiteral("VANDRA"));

        const QString key = rootKey(QStringLiteral("1"));
        // The expected number depends on whether the theme enforces virtual files, so the check
        // holds for either setting.
        const uint flags = Theme::instance()->enforceVirtualFilesSyncFolder() ? 2 : 34;
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, key, QStringLiteral("Flags")).toUInt(), flags);
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, key, QStringLiteral("DisplayNameResource"))
                     .toString(),
            QStringLiteral("Vandra - 1"));
        // The value is named after the user and holds the folder's native path, including the
        // trailing separator that params() added.
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, key + QStringLiteral("\\UserSyncRoots\\"), sid())
                     .toString(),
            QDir::toNativeSeparators(_root + QLatin1Char('/')));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, key, QStringLiteral("NamespaceCLSID")).toString(),
            QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
        // Taking the part after the last backslash leaves the id in braces. This ties the sync
        // root to the same class whose threading model is checked next.
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, key, QStringLiteral("ThumbnailProvider")).toString(),
            thumbnailClassKey.section(QLatin1Char('\\'), -1));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, thumbnailClassKey + QStringLiteral("\\InprocServer32"),
                     QStringLiteral("ThreadingModel"))
                     .toString(),
            QStringLiteral("Apartment"));
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, appIdKey));
    }

    // Checks stop() and unregisterFolder() separately: the first ends the connection, the second
    // removes the sync root and its key.
    void unregisterRemovesEntries()
    {
        // A second folder of the same account keeps the handler classes until it goes too.
        const QString otherRoot = _env.makeDir(QStringLiteral("sync-other"));
        std::unique_ptr<Vfs> other = createVfsFromPlugin(Vfs::WindowsCfApi);
        other->start(params(otherRoot, QStringLiteral("2")));
        QVERIFY(Utility::registryKeyExists(HKEY_LOCAL_MACHINE, rootKey(QStringLiteral("2"))));

        _vfs->stop();
        QVERIFY(!CfStandInIsConnected(w(_root).c_str()));
        _vfs->unregisterFolder();
        QVERIFY(!CfStandInIsSyncRoot(w(_root).c_str()));
        QVERIFY(!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, rootKey(QStringLiteral("1"))));
        // Removing folder 1 must leave the other folder's key and the handler classes alone, as
        // folder 2 still depends on them.
        QVERIFY(Utility::registryKeyExists(HKEY_LOCAL_MACHINE, rootKey(QStringLiteral("2"))));
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, appIdKey));

        other->stop();
        other->unregisterFolder();
        QVERIFY(!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, rootKey(QStringLiteral("2"))));
        // Folder 2 was the last one, so the shared classes have to go together with its key.
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, appIdKey));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, thumbnailClassKey));
        // Leaves the pointer null so that cleanup() does not stop and unregister the folder a
        // second time.
        _vfs.reset();
    }

    // In a key name a backslash would open a further level, and the exclamation mark separates the
    // parts. Both therefore have to be escaped in an alias before it becomes part of the name.
    void namesCannotAddKeyLevelsOrMatchOtherAccounts()
    {
        // An alias with a backslash stays one key, and is removed again.
        const QString otherRoot = _env.makeDir(QStringLiteral("sync-escaped"));
        std::unique_ptr<Vfs> other = createVfsFromPlugin(Vfs::WindowsCfApi);
        other->start(params(otherRoot, QStringLiteral("a\\b!c")));
        bool found = false;
        Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, syncRootManager, [&](HKEY, const QString &name) {
            // The alias a\b!c is expected as a%5Cb%21c, with the hexadecimal codes of the two
            // characters. The keys are searched by name ending because rootKey() does not escape.
            if (name.endsWith(QStringLiteral("!a%5Cb%21c")))
                found = true;
        });
        QVERIFY(found);
        other->stop();
        other->unregisterFolder();
        // The check returns from the lambda only, so the walk goes on over the remaining keys even
        // after a failure.
        Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, syncRootManager,
            [&](HKEY, const QString &name) { QVERIFY2(!name.contains(QStringLiteral("a%5Cb")), qPrintable(name)); });
        // This folder's entry is untouched.
        QVERIFY(Utility::registryKeyExists(HKEY_LOCAL_MACHINE, rootKey(QStringLiteral("1"))));
    }

    // init() has already registered this folder with the library present, so that registration is
    // removed first. Otherwise the classes it wrote would still be there and the final check would
    // prove nothing.
    void withoutHandlerLibraryNoClassesAreWritten()
    {
        _vfs->stop();
        _vfs->unregisterFolder();
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, appIdKey));
        // Changed before the new instance is created and started, so the registration it makes
        // already finds the directory without the library.
        qputenv("VANDRA_CFAPI_SHELLEXT_DIR", _env.makeDir(QStringLiteral("empty")).toUtf8());
        _vfs = createVfsFromPlugin(Vfs::WindowsCfApi);
        _vfs->start(params(_root, QStringLiteral("1")));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, appIdKey));
        // The sync root is registered all the same.
        QVERIFY(CfStandInIsConnected(w(_root).c_str()));
    }

    // Follows files through their states: created as an empty placeholder, created in a batch,
    // converted from local content, and dehydrated again. It ends with two inputs that must be
    // refused.
    void placeholdersAndDehydration()
    {
        QVERIFY(_vfs->createPlaceholder(item(QStringLiteral("a.txt"), 5000)));
        CfStandInPlaceholderState state = stateOf(QStringLiteral("a.txt"));
        QVERIFY(state.isPlaceholder && state.dehydrated);
        QCOMPARE(state.logicalSize, qint64(5000));
        // A placeholder created from nothing carries the id's plain bytes. The converted file
        // further down carries the same kind of id in another encoding, so code that reads
        // identities has to cope with both.
        QCOMPARE(state.identity, std::string("000001a.txt"));
        QVERIFY(_vfs->isDehydratedPlaceholder(_root + QStringLiteral("/a.txt")));
        QVERIFY(_vfs->isPlaceHolderInSync(_root + QStringLiteral("/a.txt")));
        // Nothing around the file has been pinned, so the state is Inherited. The next test shows
        // the outcome inside a pinned folder.
        QCOMPARE(*_vfs->pinState(QStringLiteral("a.txt")), PinState::Inherited);

        // Directory and a batch inside it.
        QVERIFY(QDir(_root).mkdir(QStringLiteral("d")));
        QVERIFY(
            _vfs->convertToPlaceholder(_root + QStringLiteral("/d"), item(QStringLiteral("d"), 0, ItemTypeDirectory)));
        QVERIFY(_vfs->createPlaceholders({item(QStringLiteral("d/x.txt"), 10), item(QStringLiteral("d/y.txt"), 20),
            item(QStringLiteral("d/sub"), 0, ItemTypeDirectory)}));
        QVERIFY(stateOf(QStringLiteral("d/x.txt")).dehydrated);
        QVERIFY(stateOf(QStringLiteral("d/sub")).isDirectory);

        // A downloaded file becomes a placeholder, then loses its content.
        const QString local = _root + QStringLiteral("/b.txt");
        {
            // The inner block closes the file before conversion, so its 9000 bytes have left Qt's
            // buffer and no handle is open on it.
            QFile f(local);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(9000, 'b'));
        }
        QVERIFY(!_vfs->isDehydratedPlaceholder(local));
        QVERIFY(_vfs->convertToPlaceholder(local, item(QStringLiteral("b.txt"), 9000, ItemTypeFile)));
        state = stateOf(QStringLiteral("b.txt"));
        QVERIFY(state.isPlaceholder && !state.dehydrated);
        // The identity of a converted file is its id as UTF-16 text with a terminating zero.
        QCOMPARE(state.identity.size(), size_t((11 + 1) * 2));
        // Dehydration drops the content but keeps the visible size: 9000 bytes stay logical while
        // 0 stay allocated. It also leaves the file pinned as online only.
        QVERIFY(_vfs->dehydratePlaceholder(item(QStringLiteral("b.txt"), 9000, ItemTypeVirtualFileDehydration)));
        state = stateOf(QStringLiteral("b.txt"));
        QVERIFY(state.dehydrated);
        QCOMPARE(state.logicalSize, qint64(9000));
        QCOMPARE(state.allocatedSize, qint64(0));
        QCOMPARE(*_vfs->pinState(QStringLiteral("b.txt")), PinState::OnlineOnly);

        // A path that does not exist has to come back as an error result with a message.
        const auto missing = _vfs->dehydratePlaceholder(item(QStringLiteral("gone.txt"), 1));
        QVERIFY(!missing);
        QCOMPARE(missing.error(), QStringLiteral("Couldn't update metadata"));

        // The size and path are valid here, so the zero modification time is the one reason left
        // for refusing the item.
        VfsFileItem badTime = item(QStringLiteral("t.txt"), 1);
        badTime._modtime = 0;
        QVERIFY(!_vfs->createPlaceholder(badTime));
    }

    // The folder is pinned before the file is created, so the new placeholder has to pick up
    // OnlineOnly at creation rather than through a later setPinState().
    void placeholderInOnlineOnlyFolderIsOnlineOnly()
    {
        QVERIFY(QDir(_root).mkdir(QStringLiteral("d")));
        QVERIFY(
            _vfs->convertToPlaceholder(_root + QStringLiteral("/d"), item(QStringLiteral("d"), 0, ItemTypeDirectory)));
        QVERIFY(_vfs->setPinState(QStringLiteral("d"), PinState::OnlineOnly));
        QVERIFY(_vfs->createPlaceholder(item(QStringLiteral("d/n.txt"), 3)));
        QCOMPARE(*_vfs->pinState(QStringLiteral("d/n.txt")), PinState::OnlineOnly);
    }

    void failedConversionNamesHashPaths()
    {
        QVERIFY(QDir(_root).mkpath(QStringLiteral("#notes")));
        const QString local = _root + QStringLiteral("/#notes/a.txt");
        {
            QFile f(local);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // The platform call is forced to fail with an invalid argument. The plugin must then name
        // the leading # in the folder name as the reason instead of giving a general message.
        CfStandInSetFailure("CfConvertToPlaceholder", E_INVALIDARG);
        const auto result = _vfs->convertToPlaceholder(local, item(QStringLiteral("#notes/a.txt"), 0, ItemTypeFile));
        QVERIFY(!result);
        QCOMPARE(result.error(),
            QStringLiteral(
                "Couldn't convert to placeholder: Paths beginning with '#' character are not supported in VFS mode."));
    }

    // Sets one pin state after another on a folder with two dehydrated files, and compares the
    // folder's own availability with the one gathered from its contents.
    void pinStatesAndAvailability()
    {
        QVERIFY(QDir(_root).mkdir(QStringLiteral("d")));
        QVERIFY(
            _vfs->convertToPlaceholder(_root + QStringLiteral("/d"), item(QStringLiteral("d"), 0, ItemTypeDirectory)));
        QVERIFY(_vfs->createPlaceholders({item(QStringLiteral("d/x.txt"), 10), item(QStringLiteral("d/y.txt"), 20)}));

        using R = Vfs::AvailabilityRecursivity;
        // Pinning a folder also reaches the files already in it, so d/x.txt reports the new state
        // without having been pinned itself.
        QVERIFY(_vfs->setPinState(QStringLiteral("d"), PinState::OnlineOnly));
        QCOMPARE(*_vfs->pinState(QStringLiteral("d/x.txt")), PinState::OnlineOnly);
        QCOMPARE(*_vfs->availability(QStringLiteral("d"), R::RecursiveAvailability), VfsItemAvailability::OnlineOnly);
        QCOMPARE(*_vfs->availability(QStringLiteral("d"), R::NotRecursiveAvailability),
            VfsItemAvailability::OnlineOnly);

        QVERIFY(_vfs->setPinState(QStringLiteral("d"), PinState::AlwaysLocal));
        QCOMPARE(*_vfs->pinState(QStringLiteral("d/y.txt")), PinState::AlwaysLocal);
        // Without recursion the folder's own pin state decides, so it counts as AlwaysLocal
        // although neither file has content.
        QCOMPARE(*_vfs->availability(QStringLiteral("d"), R::NotRecursiveAvailability),
            VfsItemAvailability::AlwaysLocal);
        // Pinned but nothing is local yet.
        QCOMPARE(*_vfs->availability(QStringLiteral("d"), R::RecursiveAvailability),
            VfsItemAvailability::AllDehydrated);

        // With the pin state gone the folder itself gives no clear answer, hence Mixed. The
        // recursive query still finds both files dehydrated and says so.
        QVERIFY(_vfs->setPinState(QStringLiteral("d"), PinState::Unspecified));
        QCOMPARE(*_vfs->availability(QStringLiteral("d"), R::NotRecursiveAvailability), VfsItemAvailability::Mixed);
        QCOMPARE(*_vfs->availability(QStringLiteral("d"), R::RecursiveAvailability),
            VfsItemAvailability::AllDehydrated);

        // One local file among online ones.
        {
            QFile f(_root + QStringLiteral("/d/z.txt"));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // The file is empty but was converted from a local one, so it counts as hydrated. One
        // hydrated file beside two dehydrated ones turns the recursive answer into Mixed.
        QVERIFY(_vfs->convertToPlaceholder(_root + QStringLiteral("/d/z.txt"),
            item(QStringLiteral("d/z.txt"), 0, ItemTypeFile)));
        QCOMPARE(*_vfs->availability(QStringLiteral("d"), R::RecursiveAvailability), VfsItemAvailability::Mixed);

        // A plain file has no pin state.
        _env.writeFile(QFileInfo(_root).fileName() + QStringLiteral("/plain.txt"), "p");
        // The file exists but was not converted to a placeholder. Reading its pin state, asking
        // for its availability and pinning it all have to fail.
        QVERIFY(!_vfs->pinState(QStringLiteral("plain.txt")));
        const auto plain = _vfs->availability(QStringLiteral("plain.txt"), R::NotRecursiveAvailability);
        QVERIFY(!plain);
        QCOMPARE(plain.error(), Vfs::AvailabilityError::NoSuchItem);
        QVERIFY(!_vfs->setPinState(QStringLiteral("plain.txt"), PinState::AlwaysLocal));
    }

    // statTypeVirtualFile() returns true when it has given the entry one of the virtual types, and
    // false when discovery should treat it as an ordinary item. The type follows from two facts
    // together: whether the content is local, and how the file is pinned.
    void classifiesDirectoryEntries()
    {
        QVERIFY(_vfs->createPlaceholder(item(QStringLiteral("v.txt"), 10)));
        const QString hydrated = _env.writeFile(QFileInfo(_root).fileName() + QStringLiteral("/h.txt"), "h");
        QVERIFY(_vfs->convertToPlaceholder(hydrated, item(QStringLiteral("h.txt"), 1, ItemTypeFile)));

        VfsDiscoveryEntry entry;
        entry._path = "v.txt";
        // No find data is passed here, so the path relative to the sync folder has to be enough to
        // classify the entry.
        QVERIFY(_vfs->statTypeVirtualFile(&entry, nullptr));
        QCOMPARE(entry._type, ItemTypeVirtualFile);
        QCOMPARE(entry._flags & 0x3, 0);

        QVERIFY(_vfs->setPinState(QStringLiteral("v.txt"), PinState::AlwaysLocal));
        // Dehydrated but pinned as AlwaysLocal means the content is wanted, so the entry becomes a
        // download. The opposite case follows with h.txt: local content pinned as OnlineOnly
        // becomes a dehydration.
        QVERIFY(_vfs->statTypeVirtualFile(&entry, nullptr));
        QCOMPARE(entry._type, ItemTypeVirtualFileDownload);

        entry = VfsDiscoveryEntry();
        entry._path = "h.txt";
        // A hydrated file without a pin of its own is ordinary, so the call returns false until
        // the pin state below changes that.
        QVERIFY(!_vfs->statTypeVirtualFile(&entry, nullptr));
        QVERIFY(_vfs->setPinState(QStringLiteral("h.txt"), PinState::OnlineOnly));
        QVERIFY(_vfs->statTypeVirtualFile(&entry, nullptr));
        QCOMPARE(entry._type, ItemTypeVirtualFileDehydration);

        // Directories are ordinary for discovery.
        WIN32_FIND_DATAW findData{};
        findData.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        findData.dwReserved0 = IO_REPARSE_TAG_CLOUD | 0x3000;
        entry = VfsDiscoveryEntry();
        entry._path = "dir";
        // Set beforehand so that the check below proves the call clears these bits. The find data
        // is changed as well: the reparse attribute has to be gone afterwards, leaving a plain
        // directory.
        entry._flags = 0x3;
        QVERIFY(!_vfs->statTypeVirtualFile(&entry, &findData));
        QCOMPARE(findData.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
        QCOMPARE(entry._flags & 0x3, 0);
    }

    // Sizes are chosen around the 4096-byte block: 10000 is two blocks and 1808 bytes, 8192
    // exactly two blocks, 300000 is 73 blocks and 992 bytes, and the last is 768 blocks and 1234
    // bytes.
    void openHydratesFromServer_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("blocks and a short end") << 10000;
        QTest::newRow("exact blocks") << 8192;
        QTest::newRow("large, in many reads") << 300000;
        QTest::newRow("several transfer buffers and a short end") << (3 * 1024 * 1024 + 1234);
    }

    // The successful path from end to end: the open triggers the callback, the content is fetched
    // from the server into the placeholder, and the journal record turns into that of a normal
    // file.
    void openHydratesFromServer()
    {
        QFETCH(int, size);
        const QByteArray content = pattern(size);
        _server->route("GET", davRoot + QStringLiteral("/docs/report.pdf"), Reply::text(200, content));
        QVERIFY(QDir(_root).mkdir(QStringLiteral("docs")));
        makeVirtualFile(QStringLiteral("docs/report.pdf"), size);
        // The spies are attached before the open, so the counts below cover the whole hydration.
        QSignalSpy begin(_vfs.get(), &Vfs::beginHydrating);
        QSignalSpy done(_vfs.get(), &Vfs::doneHydrating);
        QSignalSpy failure(_vfs.get(), &Vfs::failureHydrating);

        const CfStandInOpenReport report = openAndWait(QStringLiteral("docs/report.pdf"), _otherProcess);
        QCOMPARE(report.result, S_OK);
        QVERIFY(report.fetchDataCalled);
        QFile file(_root + QStringLiteral("/docs/report.pdf"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
        QVERIFY(!stateOf(QStringLiteral("docs/report.pdf")).dehydrated);
        QCOMPARE(journalType(QStringLiteral("docs/report.pdf")), ItemTypeFile);
        SyncJournalFileRecord record;
        _journal->getFileRecord(QStringLiteral("docs/report.pdf"), &record);
        QCOMPARE(record._fileSize, qint64(size));

        // Every piece but the last is whole blocks; progress never reports the final piece.
        qint64 expectedOffset = 0;
        for (const CfStandInTransfer &transfer : report.transfers) {
            QCOMPARE(transfer.status, STATUS_SUCCESS);
            QCOMPARE(transfer.offset, expectedOffset);
            // For 10000 bytes, a first piece of 8192 ends short of the size and must be a multiple
            // of 4096. A second piece of 1808 ends exactly at 10000 and is exempt. The offsets
            // must also follow one another without a gap or an overlap.
            if (transfer.offset + transfer.length != size)
                QCOMPARE(transfer.length % 4096, qint64(0));
            expectedOffset += transfer.length;
        }
        QCOMPARE(expectedOffset, qint64(size));
        for (const CfStandInProgress &progress : report.progress) {
            QCOMPARE(progress.total, qint64(size));
            QVERIFY(progress.completed < size);
        }
        QCOMPARE(begin.count(), 1);
        // beginHydrating must have been emitted by the time the open returns. doneHydrating may
        // still be on its way, so this check keeps processing events until it arrives.
        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(failure.count(), 0);
        QVERIFY(!_vfs->isHydrating());
    }

    /// From a real WebDAV server: the content goes from the transfer into the placeholder, several
    /// transfer buffers of it, and the platform hears how far it got while it runs.
    void hydratesFromApache()
    {
        Kiv::Test::DavServer apache;
        QString error;
        QVERIFY2(apache.start(&error), qPrintable(error));
        const int size = 6 * 1024 * 1024 + 1234;
        const QByteArray content = pattern(size);
        QVERIFY(QDir(apache.dataDir()).mkpath(QStringLiteral("docs")));
        QFile served(apache.dataDir() + QStringLiteral("/docs/big.bin"));
        QVERIFY(served.open(QIODevice::WriteOnly));
        QCOMPARE(served.write(content), qint64(size));
        // Closing flushes the content to disk before the server is asked for it.
        served.close();
        Kiv::Test::giveToServerUser(apache.dataDir());

        AccountPtr account = AccountFactory::create();
        account->setUrl(apache.baseUrl());
        account->setDavUser(apache.user());
        account->setCredentials(new HttpCredentials(apache.user(), apache.password()));
        // The account is given to the plugin at start, so the instance from init() cannot be
        // switched to the other server. Its registration is removed, and a new instance takes over
        // the same root under another alias; cleanup() later takes down that one.
        _vfs->stop();
        _vfs->unregisterFolder();
        _vfs = createVfsFromPlugin(Vfs::WindowsCfApi);
        VfsSetupParams p = params(_root, QStringLiteral("apache"));
        p._account = account;
        _vfs->start(p);
        QVERIFY(QDir(_root).mkdir(QStringLiteral("docs")));
        makeVirtualFile(QStringLiteral("docs/big.bin"), size);
        QSignalSpy failure(_vfs.get(), &Vfs::failureHydrating);

        const CfStandInOpenReport report = openAndWait(QStringLiteral("docs/big.bin"), _otherProcess);
        QCOMPARE(report.result, S_OK);
        QFile file(_root + QStringLiteral("/docs/big.bin"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == content);
        QVERIFY(!stateOf(QStringLiteral("docs/big.bin")).dehydrated);
        QCOMPARE(journalType(QStringLiteral("docs/big.bin")), ItemTypeFile);
        // Starts at -1 so that a first report of 0 bytes is accepted. After that each report must
        // exceed the one before and stay below the full size.
        qint64 previous = -1;
        for (const CfStandInProgress &progress : report.progress) {
            QCOMPARE(progress.total, qint64(size));
            QVERIFY(progress.completed > previous && progress.completed < size);
            previous = progress.completed;
        }
        QTRY_VERIFY(!_vfs->isHydrating());
        QCOMPARE(failure.count(), 0);
    }

    /// The platform refuses the placeholder's descriptor, or the range written through it: the open
    /// fails and the file stays dehydrated.
    void platformRefusalFailsTheOpen_data()
    {
        // The second column says whether the server is expected to see a request. A refused
        // descriptor stops the hydration before anything is fetched, while a refused range is
        // noticed only after data has arrived.
        QTest::addColumn<QByteArray>("function");
        QTest::addColumn<bool>("downloads");
        QTest::newRow("descriptor refused") << QByteArray("CfStandInOpenTransferFile") << false;
        QTest::newRow("written range refused") << QByteArray("CfStandInTransferWritten") << true;
    }

    void platformRefusalFailsTheOpen()
    {
        QFETCH(QByteArray, function);
        QFETCH(bool, downloads);
        _server->route("GET", davRoot + QStringLiteral("/f.bin"), Reply::text(200, pattern(10000)));
        makeVirtualFile(QStringLiteral("f.bin"), 10000);
        CfStandInSetFailure(function.constData(), HRESULT_ACCESS_DENIED);

        const CfStandInOpenReport report = openAndWait(QStringLiteral("f.bin"), _otherProcess);
        // Lifted before the checks, because a failing check returns from the test at once.
        CfStandInSetFailure(function.constData(), S_OK);
        QVERIFY(report.result != S_OK);
        const CfStandInPlaceholderState state = stateOf(QStringLiteral("f.bin"));
        QVERIFY(state.dehydrated);
        QCOMPARE(state.allocatedSize, qint64(0));
        // Either both sides are true or both are false: no request when nothing should be
        // downloaded, at least one when it should.
        QCOMPARE(_server->requests().isEmpty(), !downloads);
        QTRY_VERIFY(!_vfs->isHydrating());
        QCOMPARE(journalType(QStringLiteral("f.bin")), ItemTypeVirtualFile);
    }

    void failedDownloadLeavesFileDehydrated_data()
    {
        // All rows are for a file of 10000 bytes. Status 206 is refused even though it is a
        // success code, and a 200 reply is refused when its body has 5000 or 20000 bytes. For
        // those two the signal still reports 200, as the request itself did succeed.
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<int>("statusCode");
        QTest::newRow("server error 500") << Reply::text(500, "oops") << 500;
        QTest::newRow("partial content 206") << Reply::text(206, pattern(4096)) << 206;
        QTest::newRow("body shorter than the file") << Reply::text(200, pattern(5000)) << 200;
        QTest::newRow("body longer than the file") << Reply::text(200, pattern(20000)) << 200;
    }

    void failedDownloadLeavesFileDehydrated()
    {
        QFETCH(Reply, reply);
        QFETCH(int, statusCode);
        _server->route("GET", davRoot + QStringLiteral("/f.bin"), reply);
        makeVirtualFile(QStringLiteral("f.bin"), 10000);
        QSignalSpy failure(_vfs.get(), &Vfs::failureHydrating);
        // The count belongs to the shared account and grows from row to row, so only the
        // difference can be checked.
        const int reportedBefore = _account->clientStatusCount(ClientStatusReportingStatus::HydrationFailed);

        const CfStandInOpenReport report = openAndWait(QStringLiteral("f.bin"), _otherProcess);
        QVERIFY(report.result != S_OK);
        const CfStandInPlaceholderState state = stateOf(QStringLiteral("f.bin"));
        QVERIFY(state.dehydrated);
        // Bytes that arrived before the failure must not stay behind: after the 5000-byte reply
        // the file has nothing allocated and still shows its full 10000 bytes.
        QCOMPARE(state.allocatedSize, qint64(0));
        QCOMPARE(state.logicalSize, qint64(10000));
        QCOMPARE(journalType(QStringLiteral("f.bin")), ItemTypeVirtualFile);
        QTRY_COMPARE(failure.count(), 1);
        // Argument 1 of the signal carries the HTTP status and argument 3 the path relative to the
        // sync folder.
        QCOMPARE(failure.first().at(1).toInt(), statusCode);
        QCOMPARE(failure.first().at(3).toString(), QStringLiteral("f.bin"));
        QCOMPARE(_account->clientStatusCount(ClientStatusReportingStatus::HydrationFailed), reportedBefore + 1);
        QVERIFY(!_vfs->isHydrating());
    }

    /// A placeholder in an end-to-end encrypted folder, or in a sub-folder at any depth, hydrates
    /// with its decrypted content: the file's own folder is reached from the top-level folder
    /// through the sub-folders' metadata. Any fault on the way fails the open, and nothing reaches
    /// the placeholder.
    void encryptedPlaceholderHydrates_data()
    {
        // Depth counts the sub-folders below the top-level one. The metadata faults strike the
        // first sub-folder, and with depth 2 that is a link in the middle of the chain rather than
        // the file's own folder.
        QTest::addColumn<int>("depth");
        QTest::addColumn<QString>("fault");
        QTest::newRow("top level") << 0 << QString();
        QTest::newRow("in a sub-folder") << 1 << QString();
        QTest::newRow("two levels down") << 2 << QString();
        QTest::newRow("content changed on the server") << 2 << QStringLiteral("content");
        QTest::newRow("sub-folder metadata changed on the server") << 2 << QStringLiteral("tampered");
        QTest::newRow("older sub-folder metadata") << 2 << QStringLiteral("older");
        QTest::newRow("sub-folder replaced by another folder") << 2 << QStringLiteral("replaced");
        QTest::newRow("sub-folder metadata missing") << 2 << QStringLiteral("missing");
        QTest::newRow("file not in the metadata") << 1 << QStringLiteral("no entry");
    }

    // Prepares the device's keys, builds a chain of folder metadata with a matching journal,
    // publishes metadata and encrypted content on the server, and then opens the file. The fault
    // of the row is worked in at the step it concerns; the rest stays valid, so the failure can be
    // traced to that one change.
    void encryptedPlaceholderHydrates()
    {
        QFETCH(int, depth);
        QFETCH(QString, fault);
        // Each row is a device new to the folder: no version of it accepted before.
        QFile::remove(E2eeTrustStore(_account->id()).fileName());
        // This device's keys, as a finished set-up leaves them in the keychain.
        Kiv::Test::FakeE2eeServer issuer;
        // The key is made here, and the issuer turns a signing request for it into alice's
        // certificate, so the two belong together.
        const QByteArray key = E2eeCrypto::generatePrivateKey();
        const QByteArray certificate = issuer.addOtherUser(QStringLiteral("alice"),
            *E2eeCrypto::makeCsr(key, QStringLiteral("alice")));
        const QList<QPair<const char *, QByteArray>> secrets = {{"_e2e-certificate", certificate},
            {"_e2e-private", key}, {"_e2e-mnemonic", E2eeCrypto::generateMnemonic().toUtf8()}};
        for (const auto &secret : secrets) {
            auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
            // With the fallback off, a keychain that cannot be used makes the job fail instead of
            // storing the secret in plain text.
            job->setInsecureFallback(false);
            // The entry name combines the server address, the user with the secret's suffix (such
            // as alice_e2e-private) and the account id.
            job->setKey(AbstractCredentials::keychainKey(_account->url().toString(),
                _account->davUser() + QString::fromLatin1(secret.first), _account->id()));
            job->setBinaryData(secret.second);
            QSignalSpy written(job, &QKeychain::Job::finished);
            job->start();
            QVERIFY(written.wait());
            QCOMPARE(job->error(), QKeychain::NoError);
        }
        // Encryption is announced before initialize() runs, so the account already counts as
        // supporting it.
        _account->setCapabilities({{QStringLiteral("end-to-end-encryption"),
            QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("1.0")}}}});
        QSignalSpy initialized(_account->e2e(), &ClientSideEncryption::initializationFinished);
        _account->e2e()->initialize(nullptr, _account.data());
        QVERIFY(initialized.wait());
        QVERIFY(_account->e2e()->isInitialized());

        // secret (file id 42) holding alpha (43) holding bravo (44); the file sits depth levels down.
        const QStringList names = {QStringLiteral("secret"), QStringLiteral("alpha"), QStringLiteral("bravo")};
        QList<FolderMetadata> folders;
        QString clearPath, serverPath;
        // Level 0 is created from alice and her certificate; deeper levels take over the user list
        // of the top folder. The ids run 000042, 000043, 000044. The top folder keeps its real
        // name on the server, while the sub-folders get generated ones, so clearPath and
        // serverPath part from level 1 on.
        for (int level = 0; level <= depth; ++level) {
            const QByteArray id = "0000" + QByteArray::number(42 + level);
            folders.append(level == 0 ? FolderMetadata::create(id, QStringLiteral("alice"), certificate)
                                      : FolderMetadata::create(id, folders.first().users()));
            const QString serverName = level == 0 ? names.at(0) : FolderMetadata::newEncryptedName();
            if (level > 0)
                folders[level - 1].addFolder({serverName, names.at(level), id});
            clearPath += (level ? QStringLiteral("/") : QString()) + names.at(level);
            serverPath += (level ? QStringLiteral("/") : QString()) + serverName;
            QVERIFY(QDir(_root).mkpath(clearPath));
            SyncJournalFileRecord folder;
            folder._path = clearPath.toUtf8();
            folder._type = ItemTypeDirectory;
            // The journal's id has a suffix that the metadata's id lacks, so the two cannot be
            // compared as they stand. In the "replaced" row the journal knows alpha as 000099
            // while its parent's metadata lists 000043, and that mismatch must stop the open.
            folder._fileId = (fault == QLatin1String("replaced") && level == 1 ? QByteArray("000099") : id) + "oc1";
            // Holds the whole path on the server, not just the folder's last name.
            folder._e2eMangledName = serverPath.toUtf8();
            folder._e2eEncryptionStatus = SyncJournalFileRecord::Encrypted;
            QVERIFY(_journal->setFileRecord(folder));
        }
        const QByteArray content = pattern(10000);
        const FolderMetadata::EncryptedFile entry{FolderMetadata::newEncryptedName(), QStringLiteral("a.txt"),
            E2eeCrypto::randomBytes(32), E2eeCrypto::randomBytes(12), QStringLiteral("text/plain")};
        // The file is listed in the deepest folder's metadata, since that is where its key and its
        // name on the server are looked up.
        if (fault != QLatin1String("no entry"))
            folders.last().addFile(entry);
        if (fault == QLatin1String("older")) {
            // This device has already seen a later state of alpha.
            FolderMetadata later = folders.at(1);
            // Works on a copy: the store remembers the raised counter, while the metadata served
            // below still has the lower one and so looks outdated.
            QVERIFY(later.increaseCounter());
            E2eeTrustStore trust(_account->id());
            later.rememberCounter(&trust);
        }
        // Runs after all folders and files have been added, because what is serialized and signed
        // here is what the server hands out.
        for (int level = 0; level <= depth; ++level) {
            QByteArray json = *folders.at(level).serialize(
                FolderMetadata::signerFor(*_account->e2e(), QStringLiteral("alice")));
            if (level == 1 && fault == QLatin1String("tampered")) {
                // The metadata is a JSON text inside another JSON document, so both are unpacked,
                // one bit of the ciphertext is flipped, and both are packed again. JSON and Base64
                // stay well-formed, which leaves the change to be found by the cryptographic
                // checks rather than by a parser.
                QJsonObject root = QJsonDocument::fromJson(json).object();
                QJsonObject document
                    = QJsonDocument::fromJson(root.value(QStringLiteral("metadata")).toString().toUtf8()).object();
                QByteArray cipher = QByteArray::fromBase64(
                    document.value(QStringLiteral("ciphertext")).toString().toLatin1());
                cipher[5] = char(cipher.at(5) ^ 0x01);
                document.insert(QStringLiteral("ciphertext"), QString::fromLatin1(cipher.toBase64()));
                root.insert(QStringLiteral("metadata"),
                    QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)));
                json = QJsonDocument(root).toJson(QJsonDocument::Compact);
            }
            // No route is set for alpha, while the folders above and below it are still served.
            if (level == 1 && fault == QLatin1String("missing"))
                continue;
            const QJsonObject ocs{{QStringLiteral("ocs"),
                QJsonObject{
                    {QStringLiteral("data"), QJsonObject{{QStringLiteral("metadata"), QString::fromUtf8(json)}}}}}};
            _server->route("GET",
                QStringLiteral("/ocs/v2.php/apps/e2ee/api/v1/metadata/")
                    + QString::fromLatin1(folders.at(level).folderFileId()),
                Reply::json(QJsonDocument(ocs).toJson()));
        }
        QByteArray cipher = *E2eeCrypto::aesGcmEncrypt(entry.encryptionKey, entry.initializationVector, content);
        // Flipping a bit of AES-GCM ciphertext changes just the same bit of the decrypted text and
        // leaves the length alone. Only the authentication tag gives it away.
        if (fault == QLatin1String("content"))
            cipher[5] = char(cipher.at(5) ^ 0x01);
        _server->route("GET", davRoot + QLatin1Char('/') + serverPath + QLatin1Char('/') + entry.encryptedFilename,
            Reply::text(200, cipher));

        const QString file = clearPath + QStringLiteral("/a.txt");
        // The placeholder gets the size of the readable content, because that is what a program
        // opening it will see.
        makeVirtualFile(file, content.size());
        // makeVirtualFile() writes a record without encryption details. It is read back and
        // extended, so the other fields keep their values.
        SyncJournalFileRecord record;
        QVERIFY(_journal->getFileRecord(file, &record));
        record._e2eMangledName = (serverPath + QLatin1Char('/') + entry.encryptedFilename).toUtf8();
        record._e2eEncryptionStatus = SyncJournalFileRecord::Encrypted;
        QVERIFY(_journal->setFileRecord(record));
        QSignalSpy failure(_vfs.get(), &Vfs::failureHydrating);

        const CfStandInOpenReport report = openAndWait(file, _otherProcess);
        // In every fault row the result must be the same: the open fails, nothing is allocated,
        // the readable size is kept and the journal still calls the file virtual.
        if (!fault.isEmpty()) {
            QVERIFY(report.result != S_OK);
            const CfStandInPlaceholderState state = stateOf(file);
            QVERIFY(state.dehydrated);
            QCOMPARE(state.allocatedSize, qint64(0));
            QCOMPARE(state.logicalSize, qint64(content.size()));
            QTRY_COMPARE(failure.count(), 1);
            QCOMPARE(journalType(file), ItemTypeVirtualFile);
        } else {
            QCOMPARE(report.result, S_OK);
            QFile hydrated(_root + QLatin1Char('/') + file);
            QVERIFY(hydrated.open(QIODevice::ReadOnly));
            QCOMPARE(hydrated.readAll(), content);
            QCOMPARE(journalType(file), ItemTypeFile);
        }
        // The account outlives the row, so its keys and capabilities are taken away again.
        // Forgetting finishes later, hence the wait for its signal.
        QSignalSpy forgotten(_account->e2e(), &ClientSideEncryption::sensitiveDataForgotten);
        _account->e2e()->forgetSensitiveData();
        QVERIFY(forgotten.wait());
        _account->setCapabilities({});
    }

    // The reply stalls, so the hydration stays open long enough to try a second open and then to
    // cancel the first.
    void cancelledOpen()
    {
        _server->route("GET", davRoot + QStringLiteral("/slow.bin"), Reply::stall());
        makeVirtualFile(QStringLiteral("slow.bin"), 10000);
        QSignalSpy requested(_server, &FakeServer::requestReceived);

        OpenWatcher watcher;
        QSignalSpy finished(&watcher, &OpenWatcher::finished);
        const CfStandInOpenId id = watcher.begin(_root + QStringLiteral("/slow.bin"), _otherProcess);
        // Waits until the request has reached the server; cancelling earlier would not test a
        // running download.
        QVERIFY(requested.wait());
        QVERIFY(_vfs->isHydrating());

        // A second open of the same file while the first one runs is refused.
        const CfStandInOpenReport second = openAndWait(QStringLiteral("slow.bin"), _otherProcess);
        QVERIFY(second.fetchDataCalled);
        QVERIFY(second.result != S_OK);

        QVERIFY(CfStandInCancelOpen(id));
        QVERIFY(finished.wait());
        QCOMPARE(watcher._report.result, HRESULT_CLOUD_FILE_REQUEST_CANCELED);
        // Cancelling must not delete the file: it stays as a dehydrated placeholder that can be
        // opened again later.
        QVERIFY(QFileInfo::exists(_root + QStringLiteral("/slow.bin")));
        QVERIFY(stateOf(QStringLiteral("slow.bin")).dehydrated);
        QCOMPARE(journalType(QStringLiteral("slow.bin")), ItemTypeVirtualFile);
        QTRY_VERIFY(!_vfs->isHydrating());
    }

    // The last column tells whether the plugin is asked at all. For the client's own process the
    // open fails without the callback; in the other rows the callback runs and the plugin itself
    // refuses.
    void refusedOpens_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("inJournal");
        QTest::addColumn<int>("processId"); // -1: this process, 0: unknown
        QTest::addColumn<bool>("callback");
        QTest::newRow("not in the journal") << QStringLiteral("unknown.bin") << false << 1 << true;
        QTest::newRow("no process information") << QStringLiteral("a.bin") << true << 0 << true;
        QTest::newRow("the client's own process") << QStringLiteral("a.bin") << true << -1 << false;
    }

    void refusedOpens()
    {
        QFETCH(QString, file);
        QFETCH(bool, inJournal);
        QFETCH(int, processId);
        QFETCH(bool, callback);
        // The server could deliver this file, so the empty request list below shows that the
        // refusal came before any download.
        _server->route("GET", davRoot + QLatin1Char('/') + file, Reply::text(200, pattern(100)));
        // Created without makeVirtualFile(), which would add the journal record that the first row
        // has to lack.
        QVERIFY(_vfs->createPlaceholder(item(file, 100)));
        if (inJournal)
            addRecord(file, 100);
        // Maps the row's number to a process: -1 becomes this process, 0 stays 0, and 1 becomes
        // _otherProcess.
        const DWORD pid = processId < 0 ? static_cast<DWORD>(::getpid()) : processId == 0 ? 0 : _otherProcess;
        const CfStandInOpenReport report = openAndWait(file, pid);
        QVERIFY(report.result != S_OK);
        QCOMPARE(report.fetchDataCalled, callback);
        QVERIFY(stateOf(file).dehydrated);
        QVERIFY(_server->requests().isEmpty());
        QVERIFY(!_vfs->isHydrating());
    }

    void listingAnswersEmpty()
    {
        // Starts as a failure, so the success checked below must have been written by the call.
        // The second listing, made as the client's own process, has to turn it back into a
        // failure.
        NTSTATUS answer = STATUS_UNSUCCESSFUL;
        QCOMPARE(CfStandInListDirectory(w(_root).c_str(), _otherProcess, &answer), S_OK);
        QCOMPARE(answer, STATUS_SUCCESS);
        QCOMPARE(CfStandInListDirectory(w(_root).c_str(), ::getpid(), &answer), HRESULT_CLOUD_FILE_UNSUCCESSFUL);
        QCOMPARE(answer, STATUS_UNSUCCESSFUL);
    }
};

// Both Q_OBJECT classes are defined in this source file, so the generated moc code is included
// after them; without it their signals and slots would not link.
QTEST_MAIN(TestVfsCfApi)
#include "tst_vfscfapi.moc"
