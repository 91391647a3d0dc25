// Leaving a share and starting a folder from scratch.
#include "folders/folderman.h"

#include "account/dummycredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "fakeserver.h"
#include "folders/folder.h"
#include "socketapi/socketapi.h"
#include "syncjournaldb.h"
#include "testenv.h"

#include <QDir>
#include <QLocalSocket>
#include <QTest>

#include <memory>

using namespace Kiv;

// Runs share one test environment, one fake server and one account, while the FolderMan and its
// SocketApi are rebuilt around every test function and data row. Most tests trigger an action on
// FolderMan and then judge it by the DELETE requests the server recorded, or by what is left on
// disk.
class TestFolderManRemoval : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Test::TestEnv> _env;
    std::unique_ptr<Test::FakeServer> _server;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    std::unique_ptr<SocketApi> _socketApi;
    // Borrowed from _accountManager.addAccount() and never deleted here. Folders added to a
    // FolderMan point to it, so it has to stay valid across all tests.
    AccountState *_accountState = nullptr;

    // Filters the server's record down to DELETE requests below the DAV root, keeping their order.
    // Other traffic, such as connection checks, would otherwise upset the counts. The list is a
    // snapshot, so polling checks call this again each time.
    QList<Test::RecordedRequest> deletes() const
    {
        QList<Test::RecordedRequest> result;
        const auto requests = _server->requests();
        for (const auto &request : requests) {
            if (request.method == "DELETE" && request.path.startsWith(QLatin1String("/remote.php/dav/")))
                result.append(request);
        }
        return result;
    }

    /// Records item in the folder's journal, as a share received by this user unless told otherwise.
    static void recordShare(Folder *folder, const QString &item, bool isShared = true, bool sharedByMe = false)
    {
        SyncJournalFileRecord record;
        record._path = item.toUtf8();
        record._type = ItemTypeDirectory;
        record._etag = "etag";
        record._fileId = "00000042ocid";
        record._isShared = isShared;
        record._sharedByMe = sharedByMe;
        // On failure QVERIFY returns from this helper only. The test is marked as failed, but its
        // calling function carries on.
        QVERIFY(folder->journal()->setFileRecord(record));
    }

    // Connects the local directory "sync" to remotePath and seeds the journal with received
    // shares, since leaving is allowed only for items recorded as such. Returns null if FolderMan
    // refuses the folder, so callers check the result before using it.
    Folder *addFolder(const QString &remotePath)
    {
        const QString dir = _env->makeDir(QStringLiteral("sync"));
        FolderDefinition definition;
        definition.localPath = FolderDefinition::normalizeLocalPath(dir);
        definition.targetPath = remotePath;
        definition.alias = QStringLiteral("0");
        Folder *folder = _folderMan->addFolder(_accountState, definition);
        if (folder) {
            // "Shared" and "sync/x" are items under test; "Marker" is the one whose request shows
            // that earlier calls have been dealt with. They are entries in the journal only: no
            // directories are created for them here.
            for (const QString &item : {QStringLiteral("Shared"), QStringLiteral("sync/x"), QStringLiteral("Marker")})
                recordShare(folder, item);
        }
        return folder;
    }

private slots:
    void initTestCase()
    {
        _env = std::make_unique<Test::TestEnv>();
        QVERIFY(_env->isValid());
        _server = std::make_unique<Test::FakeServer>();
        QVERIFY(_server->listen());
        // Any DELETE below the DAV root is answered with 204, so leaving succeeds whatever path is
        // asked for, and a wrong path shows up in the recorded request rather than as an error
        // reply.
        _server->route("DELETE", QRegularExpression(QStringLiteral("^/remote\\.php/dav/.*")), Test::Reply::text(204));
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(_server->url(QStringLiteral("/")));
        auto credentials = new DummyCredentials;
        credentials->_user = QStringLiteral("alice");
        account->setCredentials(credentials);
        account->setDavUser(QStringLiteral("alice"));
        _accountState = _accountManager.addAccount(account);
        // The first connection check replaces the account's network access manager, dropping requests
        // sent before it; leave shares once it has ended.
        QTRY_COMPARE(_accountState->state(), AccountState::NetworkError);
    }

    // SocketApi is built on the FolderMan, so the manager comes first. Clearing the recorded
    // requests lets each row count its deletes from zero.
    void init()
    {
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        _socketApi = std::make_unique<SocketApi>(_folderMan.get());
        _server->clearRequests();
    }

    void cleanup()
    {
        _folderMan.reset();
        _socketApi.reset();
        // Rows reuse the same directory names. A leftover "A (backup)" in scratch, for instance,
        // would shift the number that the next row expects.
        QDir(_env->root() + QStringLiteral("/sync")).removeRecursively();
        QDir(_env->root() + QStringLiteral("/scratch")).removeRecursively();
    }

    void cleanupTestCase()
    {
        // The account manager shuts down while the server still exists, and the environment goes
        // last.
        _accountManager.shutdown();
        _server.reset();
        _env.reset();
    }

    // Each item is appended to the folder's local path. An empty expectedPath means that no
    // request may be sent for it.
    void leaveShareSendsTheRequestForTheItem_data()
    {
        QTest::addColumn<QString>("remotePath");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("expectedPath");
        QTest::newRow("folder at the server root, trailing slash")
            << QStringLiteral("/") << QStringLiteral("Shared/") << QStringLiteral("/remote.php/dav/files/alice/Shared");
        QTest::newRow("folder below /Team") << QStringLiteral("/Team") << QStringLiteral("Shared")
                                            << QStringLiteral("/remote.php/dav/files/alice/Team/Shared");
        QTest::newRow("dot-dot inside the folder is resolved") << QStringLiteral("/") << QStringLiteral("a/../Shared")
                                                               << QStringLiteral("/remote.php/dav/files/alice/Shared");
        // The local folder is itself called "sync", so the full path ends in sync/sync/x. Only the
        // leading folder path may be cut off, which leaves sync/x for the server; removing the
        // name wherever it occurs would lose a level.
        QTest::newRow("folder name repeated below it")
            << QStringLiteral("/") << QStringLiteral("sync/x") << QStringLiteral("/remote.php/dav/files/alice/sync/x");
        QTest::newRow("dot-dot out of the folder")
            << QStringLiteral("/") << QStringLiteral("../outside/Shared") << QString();
        // An empty item gives the folder path plus a slash, which is the folder itself and not an
        // item in it.
        QTest::newRow("the folder root itself") << QStringLiteral("/") << QString() << QString();
    }

    void leaveShareSendsTheRequestForTheItem()
    {
        QFETCH(QString, remotePath);
        QFETCH(QString, item);
        QFETCH(QString, expectedPath);
        // The target of the "../outside/Shared" row really exists, so its refusal can't be put
        // down to a missing directory.
        _env->makeDir(QStringLiteral("outside/Shared"));
        Folder *folder = addFolder(remotePath);
        QVERIFY(folder);
        const QString dir = folder->cleanLocalPath();

        _folderMan->leaveShare(dir + QLatin1Char('/') + item);
        // A known-good request afterwards shows whether the first sent anything.
        _folderMan->leaveShare(dir + QStringLiteral("/Marker"));

        // Requests arrive asynchronously. Waiting for Marker as the last one lets rows that expect
        // no request finish without a fixed delay. The isEmpty() check has to come first, because
        // last() needs a non-empty list.
        QTRY_VERIFY(!deletes().isEmpty() && deletes().last().path.endsWith(QLatin1String("/Marker")));
        const auto sent = deletes();
        if (expectedPath.isEmpty()) {
            QCOMPARE(sent.size(), 1);
            return;
        }
        // The item's request comes first, then Marker's. With remotePath "/Team" and item "Shared"
        // these end in /Team/Shared and /Team/Marker.
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.first().path, expectedPath);
        // No folder token for an unencrypted item (the network stack drops a header without a value).
        QCOMPARE(sent.first().header("e2e-token"), QByteArray());
    }

    // Leaving deletes the item on the server: an item that is not a share received by this user is
    // never left, whatever the file manager asks.
    void leaveShareOnlyForSharesReceived_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("isShared");
        QTest::addColumn<bool>("sharedByMe");
        QTest::addColumn<bool>("inJournal");
        QTest::newRow("not shared") << QStringLiteral("Own") << false << false << true;
        QTest::newRow("shared by this user") << QStringLiteral("Mine") << true << true << true;
        // With inJournal false the test skips recordShare(), so the sharing flags of this row
        // never reach the journal. The missing record alone must prevent the request.
        QTest::newRow("not in the journal") << QStringLiteral("New") << true << false << false;
        QTest::newRow("received share") << QStringLiteral("Got") << true << false << true;
    }

    void leaveShareOnlyForSharesReceived()
    {
        QFETCH(QString, item);
        QFETCH(bool, isShared);
        QFETCH(bool, sharedByMe);
        QFETCH(bool, inJournal);
        Folder *folder = addFolder(QStringLiteral("/"));
        QVERIFY(folder);
        if (inJournal)
            recordShare(folder, item, isShared, sharedByMe);

        _folderMan->leaveShare(folder->cleanLocalPath() + QLatin1Char('/') + item);
        _folderMan->leaveShare(folder->cleanLocalPath() + QStringLiteral("/Marker"));

        QTRY_VERIFY(!deletes().isEmpty() && deletes().last().path.endsWith(QLatin1String("/Marker")));
        // All three conditions must hold. Only "Got" meets them and gives two deletes; the other
        // rows give one, Marker's own.
        const bool left = isShared && !sharedByMe && inJournal;
        QCOMPARE(deletes().size(), left ? 2 : 1);
    }

    // Takes the route through the local socket instead of calling leaveShare() directly, so it
    // also covers parsing the command and handing the path to FolderMan.
    void leaveShareFromTheFileManagerSocket()
    {
        Folder *folder = addFolder(QStringLiteral("/Team"));
        QVERIFY(folder);
        const QString dir = folder->cleanLocalPath();

        QLocalSocket client;
        client.connectToServer(_socketApi->serverPath());
        QVERIFY(client.waitForConnected(5000));
        // The path is sent in the encoding used for file names, and the newline ends the command.
        client.write("LEAVESHARE:" + QFile::encodeName(dir) + "/Shared\n");
        client.flush();

        QTRY_COMPARE(deletes().size(), 1);
        QCOMPARE(deletes().first().path, QStringLiteral("/remote.php/dav/files/alice/Team/Shared"));
    }

    void accountRemovalTakesItsFoldersAlong_data()
    {
        QTest::addColumn<bool>("deleteAccount");
        QTest::newRow("account deleted") << true;
        QTest::newRow("folders of the account removed") << false;
    }

    // A second account on the same server owns the folder "gone", while "kept" belongs to the
    // shared account. Only the folder of the removed account may disappear, whether the account is
    // deleted or just the signal to remove its folders is emitted.
    void accountRemovalTakesItsFoldersAlong()
    {
        QFETCH(bool, deleteAccount);
        AccountPtr otherAccount = AccountManager::createAccount();
        otherAccount->setUrl(_server->url(QStringLiteral("/other")));
        otherAccount->setCredentials(new DummyCredentials);
        otherAccount->setDavUser(QStringLiteral("bob"));
        AccountState *other = _accountManager.addAccount(otherAccount);

        FolderDefinition kept;
        kept.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("sync/kept")));
        kept.targetPath = QStringLiteral("/");
        kept.alias = QStringLiteral("kept");
        QVERIFY(_folderMan->addFolder(_accountState, kept));
        // Copied from kept, so both have the same remote path; the local path and the alias must
        // differ.
        FolderDefinition gone = kept;
        gone.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("sync/gone")));
        gone.alias = QStringLiteral("gone");
        QVERIFY(_folderMan->addFolder(other, gone));
        QCOMPARE(_folderMan->folderMap().keys(), (QStringList{QStringLiteral("gone"), QStringLiteral("kept")}));

        if (deleteAccount)
            _accountManager.deleteAccount(other);
        else
            emit _accountManager.removeAccountFolders(other);

        // Compared without waiting: the folder has to be out of the map by the time the call or
        // signal returns.
        QCOMPARE(_folderMan->folderMap().keys(), QStringList{QStringLiteral("kept")});
        // Emitting the signal leaves the account itself in place. The manager is shared by all
        // tests, so the account is deleted here to keep it out of later ones.
        if (!deleteAccount)
            _accountManager.deleteAccount(other);
        // The folder's local files stay; only the sync connection ends.
        QVERIFY(QDir(gone.localPath).exists());
    }

    // Entries in existing that end in a slash become directories, the others files. An empty
    // movedTo means that no backup is looked for.
    void startFromScratch_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("movedTo");
        // "A (backup)" and "A (backup 2)" are taken, so the next free name is "A (backup 3)".
        QTest::newRow("two backups exist")
            << QStringList{QStringLiteral("A/file"), QStringLiteral("A (backup)/f"), QStringLiteral("A (backup 2)/f")}
            << QStringLiteral("A/") << QStringLiteral("A (backup 3)");
        QTest::newRow("without trailing slash")
            << QStringList{QStringLiteral("A/file")} << QStringLiteral("A") << QStringLiteral("A (backup)");
        QTest::newRow("empty directory") << QStringList{QStringLiteral("A/")} << QStringLiteral("A/") << QString();
        QTest::newRow("does not exist yet") << QStringList() << QStringLiteral("A/") << QString();
    }

    void startFromScratch()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, argument);
        QFETCH(QString, movedTo);
        const QString base = _env->makeDir(QStringLiteral("scratch"));
        for (const QString &entry : existing) {
            if (entry.endsWith(QLatin1Char('/')))
                _env->makeDir(QStringLiteral("scratch/") + entry);
            else
                _env->writeFile(QStringLiteral("scratch/") + entry, "x");
        }

        QVERIFY(_folderMan->startFromScratch(base + QLatin1Char('/') + argument));

        QVERIFY(QDir(base + QStringLiteral("/A")).exists());
        // Hidden is added to the filter because QDir::isEmpty() leaves hidden entries out by
        // default, and a hidden leftover would then pass unnoticed.
        QVERIFY(QDir(base + QStringLiteral("/A")).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        // Only A held an entry called "file"; the older backups hold "f". Finding "file" under the
        // new name therefore proves that A's content was moved there.
        if (!movedTo.isEmpty())
            QVERIFY(QFileInfo::exists(base + QLatin1Char('/') + movedTo + QStringLiteral("/file")));
        // Nothing above the folder moves.
        QVERIFY(QDir(base).exists());
    }

    // An empty path names no folder: the call must report failure, and no backup name may be made
    // up for it.
    void startFromScratchRefusesAnEmptyPath()
    {
        QVERIFY(!_folderMan->startFromScratch(QString()));
        QCOMPARE(FolderMan::backupPathFor(QString()), QString());
    }
};

QTEST_MAIN(TestFolderManRemoval)
#include "tst_foldermanremoval.moc"
