/*
 * Drives the sync engines of several simulated devices against one fake server and checks that
 * folders encrypted on one device stay readable on the user's other devices, while the server
 * holds random names and unreadable contents. A typical test restores a second device from the
 * first one's mnemonic, encrypts an empty folder, then alternates local file changes with sync()
 * calls. Results are read from three places: the local tree, the device's journal, and the
 * server's entries, metadata and recorded requests. Faults are injected by editing the server's
 * state or routes directly. Order matters: keys come before encrypt(), and clearRequests() comes
 * before the run whose requests are counted.
 */
#include "account/account.h"
#include "account/httpcredentials.h"
#include "e2eedevice.h"
#include "encryption/clientsideencryption.h"
#include "encryption/e2eecrypto.h"
#include "encryption/e2eetruststore.h"
#include "encryption/encryptfolderjob.h"
#include "encryption/foldermetadata.h"
#include "encryption/getencryptedfilejob.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "fakee2eeserver.h"
#include "propagation/encryptedfoldermetadatahandler.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"
#include "testenv.h"
#include "testfiles.h"
#include "vfs.h"
#include "vfspluginloader.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

// Qt Test calls the private slots: initTestCase() once, init() before each test function and each
// of its data rows, and a slot ending in _data to supply the rows of its namesake. Members live as
// long as the test object, so what init() does not replace is shared by all tests.
class TestE2eeSync : public QObject {
    Q_OBJECT

private:
    // Supplies the directories and the root for the journals. It is not renewed between tests, so
    // files of earlier tests are still around while later ones run.
    TestEnv _env;
    // Replaced by init() for each test. Devices are built on this object and are locals of the
    // test functions, so they are gone before the next server takes its place.
    std::unique_ptr<FakeE2eeServer> _server;
    // Never reset, which keeps device names, directories and journal files distinct across all
    // tests. Starting again at zero would let a test meet the files or the journal of an earlier
    // one.
    int _devices = 0;

    // Gives each device its own directory and journal: the third call makes dev3, device3/ and
    // journal3.db. The directory ends in a slash because the tests build paths by appending names
    // such as "secret/a.txt" to it. The device has no keys yet; the caller decides whether and how
    // to call initialize().
    std::unique_ptr<E2eeDevice> makeDevice()
    {
        ++_devices;
        auto device = std::make_unique<E2eeDevice>(*_server, QStringLiteral("dev%1").arg(_devices),
            _env.makeDir(QStringLiteral("device%1").arg(_devices)) + QLatin1Char('/'));
        device->newJournal(_env.root() + QStringLiteral("/journal%1.db").arg(_devices));
        return device;
    }

    /// Server PUTs and MKCOLs below the folder since the last clearRequests().
    int writesBelow(const QString &folder) const
    {
        // DELETE counts as well. The prefix ends in a slash, so a request on the folder itself or
        // on a neighbour such as "secret2" is left out: for "secret", a PUT to secret/ab counts
        // and a MKCOL of secret does not.
        int count = 0;
        for (const auto &request : _server->http().requests()) {
            if ((request.method == "PUT" || request.method == "MKCOL" || request.method == "DELETE")
                && request.path.startsWith(_server->davRoot() + QLatin1Char('/') + folder + QLatin1Char('/')))
                ++count;
        }
        return count;
    }

    /// Two devices of one user: one encrypted "secret" (empty), both in step.
    void makePair(std::unique_ptr<E2eeDevice> *one, std::unique_ptr<E2eeDevice> *two)
    {
        *one = makeDevice();
        // Device one goes first because device two is restored with the mnemonic read from device
        // one's account. Both then work with the same user's keys.
        QVERIFY((*one)->initialize(true));
        *two = makeDevice();
        QVERIFY((*two)->initialize(false, (*one)->account->e2e()->getMnemonic()));
        _server->addFolder(QStringLiteral("secret"));
        // Brings the new server folder down to device one before encrypt() is called on it. The
        // folder has to be empty at that point, since one with contents is refused, as
        // encryptFolderWithOnlyHiddenFiles() shows.
        QVERIFY((*one)->sync());
        QCOMPARE((*one)->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        // Lets device two learn about the encrypted folder while it is still empty, so tests that
        // use the pair begin with both journals knowing it.
        QVERIFY((*two)->sync());
    }

    /// Every server path at or below the folder is made of random names below it.
    bool onlyRandomNamesBelow(const QString &folder) const
    {
        // The folder name is escaped so that characters special to a regular expression match
        // literally. The group may repeat zero times, so the folder itself passes; "secret/" plus
        // 32 hex digits passes at any depth, while "secret/alpha" fails.
        const QRegularExpression random(
            QStringLiteral("^") + QRegularExpression::escape(folder) + QStringLiteral("(/[0-9a-f]{32})*$"));
        for (auto it = _server->entries().cbegin(); it != _server->entries().cend(); ++it) {
            if ((it.key().startsWith(folder + QLatin1Char('/')) || it.key() == folder)
                && !random.match(it.key()).hasMatch()) {
                qWarning() << "clear server path" << it.key();
                return false;
            }
        }
        // With no entry below the folder the answer is also true, so this says nothing about how
        // much was stored. Tests that care about the amount look at children() as well.
        return true;
    }

    // Unlike writesBelow(), this looks at the whole server and at requests of every device since
    // the last clearRequests(). A count is only meaningful when that call was placed right before
    // the runs in question.
    int requestsWithMethod(const QByteArray &method) const
    {
        int count = 0;
        for (const auto &request : _server->http().requests())
            count += request.method == method ? 1 : 0;
        return count;
    }

    /// The server path the device's journal has for a clear path.
    static QString serverPathOf(E2eeDevice &device, const QString &path)
    {
        // The record holds the whole server path, such as secret/ followed by 32 hex digits, not
        // just the last name. For a top-level encrypted folder the field is empty, as
        // roundTripBetweenTwoDevices() checks, so tests use the clear path for that one.
        SyncJournalFileRecord rec;
        device.journal->getFileRecord(path, &rec);
        return rec.e2eMangledName();
    }

    /// A folder key as the device's user opens it from the server's metadata of a folder.
    QByteArray folderKeyFor(E2eeDevice &device, const QString &serverPath)
    {
        // The key is wrapped separately for each user in the signed part of the metadata. The
        // entry of the server's own user is picked and opened with the device's private key, so
        // the device must belong to that user and must have been initialized.
        const QJsonObject root = FakeE2eeServer::signedDocument(_server->metadata(_server->fileIdOf(serverPath)));
        for (const auto &user : root.value(QStringLiteral("users")).toArray()) {
            if (user.toObject().value(QStringLiteral("userId")).toString() == _server->user()) {
                const auto key = device.account->e2e()->decryptWithPrivateKey(QByteArray::fromBase64(
                    user.toObject().value(QStringLiteral("encryptedKey")).toString().toLatin1()));
                // A key that cannot be unwrapped and a user who is not listed both end as an empty
                // array. A caller comparing keys has to rule out the empty result first.
                return key ? *key : QByteArray();
            }
        }
        return {};
    }

    // Sorting makes the result independent of the order in which users were written to the
    // metadata, so it can be compared with a fixed list.
    static QStringList usersOf(const QByteArray &metadata)
    {
        QStringList ids;
        for (const auto &user : FakeE2eeServer::signedDocument(metadata).value(QStringLiteral("users")).toArray())
            ids.append(user.toObject().value(QStringLiteral("userId")).toString());
        ids.sort();
        return ids;
    }

    /// The real suffix plug-in for the device's engine.
    static QSharedPointer<Vfs> useSuffixVfs(E2eeDevice &device)
    {
        // The plug-in receives the journal before the device's first run, so the journal is opened
        // here if nothing has opened it yet. Any failure in this method gives a null pointer,
        // which the tests check before going on.
        if (!device.journal->isOpen() && !device.journal->open())
            return {};
        // The plug-in is loaded from the build tree named by the environment variable
        // VANDRA_BIN_DIR. With the variable unset the directory would be just "/plugins".
        setVfsPluginDirectory(qEnvironmentVariable("VANDRA_BIN_DIR") + QStringLiteral("/plugins"));
        std::unique_ptr<Vfs> created = createVfsFromPlugin(Vfs::WithSuffix);
        if (!created)
            return {};
        VfsSetupParams params;
        params._filesystemPath = device.local;
        params._remotePath = QStringLiteral("/");
        params._account = device.account;
        // Only a raw pointer is handed over and the device keeps ownership of the journal. The Vfs
        // must therefore not be used once the device is gone.
        params._journal = device.journal.get();
        created->start(params);
        // With this state a file that is new on the server arrives as a placeholder rather than
        // with its contents, which placeholderMovedIntoEncryptedFolder() relies on for its
        // starting point.
        if (!created->setPinState(QString(), PinState::Unspecified))
            return {};
        // Until here the unique_ptr frees the plug-in object on each early return. From here the
        // shared pointer owns it, held both by the engine's options and by the caller, who uses it
        // to change pin states.
        QSharedPointer<Vfs> vfs(created.release());
        SyncOptions options;
        options._vfs = vfs;
        device.engine->setSyncOptions(options);
        return vfs;
    }

private slots:
    void initTestCase()
    {
        // The settings in this method are static, so making them once covers all tests. A test
        // that changes one must put it back, as fileDatedInTheFutureMovedIntoSubFolder() does.
        ClientSideEncryption::setKeyDerivationIterations(1000);
        // With a minimum age of zero a file written by a test goes up in the very next run. A
        // higher value could hold back files that are only milliseconds old and make the checks
        // depend on timing.
        SyncEngine::setMinimumFileAgeForUpload(0);
        // Contents span many blocks, so every transfer crosses block seams.
        E2eeCrypto::setStreamBlockSize(5);
    }

    void init()
    {
        // A new server drops the entries, folder metadata, extra routes and forced failures of the
        // previous test or data row, so no test has to undo what it did to the server.
        _server = std::make_unique<FakeE2eeServer>();
        QVERIFY(_server->listen());
    }

    /// Device one encrypts a folder and fills it; device two, restored from the mnemonic, reads it;
    /// the server holds neither names nor contents in the clear.
    void roundTripBetweenTwoDevices()
    {
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        // The mnemonic is the only thing carried from device one to device two; everything else
        // device two needs to read the folder has to come from the server.
        const QString mnemonic = one->account->e2e()->getMnemonic();
        auto two = makeDevice();
        QVERIFY(two->initialize(false, mnemonic));

        _server->addFolder(QStringLiteral("secret"));
        _server->addFile(QStringLiteral("plain.txt"), "not secret");
        QVERIFY(one->sync());
        QCOMPARE(readTree(QDir(one->local).absolutePath()),
            (Tree{{QStringLiteral("plain.txt"), "not secret"}, {QStringLiteral("secret/"), {}}}));
        QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));

        writeFile(one->local + QStringLiteral("secret/plan.txt"), "top secret plan");
        writeFile(one->local + QStringLiteral("secret/notes.md"), "meeting notes");
        writeFile(one->local + QStringLiteral("secret/.hidden"), "hidden stays here");
        QList<SyncFileItemPtr> items;
        QVERIFY(one->sync(&items));
        QVERIFY(itemFor(items, QStringLiteral("secret/plan.txt")));
        QCOMPARE(itemFor(items, QStringLiteral("secret/plan.txt"))->_status, SyncFileItem::Success);

        const QStringList names = _server->children(QStringLiteral("secret"));
        // Two and not three: plan.txt and notes.md went up, while .hidden stayed on the device.
        // The loop below then checks that both carry random names.
        QCOMPARE(names.size(), 2);
        for (const QString &name : names)
            QVERIFY(QRegularExpression(QStringLiteral("^secret/[0-9a-f]{32}$")).match(name).hasMatch());
        const QByteArray stored = _server->storedBytes();
        for (const char *clear : {"plan.txt", "notes.md", "top secret plan", "meeting notes", ".hidden"})
            QVERIFY2(!stored.contains(clear), clear);
        // Control for the search above: the plain file's text is found in the same bytes, so a
        // clear string that is not found there is really absent and the dump is not simply empty.
        QVERIFY(stored.contains("not secret"));
        // A change to an encrypted folder is made under a server lock. A lock left behind after
        // the run would stand in the way of the next device that wants to write.
        QVERIFY(!_server->isLocked(_server->fileIdOf(QStringLiteral("secret"))));

        // Journal: clear path, server name and encryption status.
        SyncJournalFileRecord rec;
        QVERIFY(one->journal->getFileRecord(QStringLiteral("secret/plan.txt"), &rec));
        QVERIFY(rec.isE2eEncrypted());
        QVERIFY(names.contains(rec.e2eMangledName()));
        QVERIFY(one->journal->getFileRecord(QStringLiteral("secret"), &rec));
        QVERIFY(rec.isE2eEncrypted());
        // The top-level encrypted folder keeps its clear name on the server, so the record needs
        // no separate server name. Files and folders below it do have one.
        QVERIFY(rec.e2eMangledName().isEmpty());

        // Nothing more to do on device one.
        QVERIFY(one->sync(&items));
        // Items may still be listed, but only ones that refresh journal data. Any other
        // instruction would mean that the state saved by the first run does not match what is on
        // disk or on the server, and the engine would repeat work in each run.
        for (const auto &item : std::as_const(items))
            QVERIFY2(item->_instruction == InstructionUpdateMetadata, qPrintable(item->_file));

        QVERIFY(two->sync());
        QCOMPARE(readTree(QDir(two->local).absolutePath()),
            (Tree{{QStringLiteral("plain.txt"), "not secret"}, {QStringLiteral("secret/"), {}},
                {QStringLiteral("secret/notes.md"), "meeting notes"},
                {QStringLiteral("secret/plan.txt"), "top secret plan"}}));

        // Changes from device two: an edit, a removal, a rename inside the folder.
        writeFile(two->local + QStringLiteral("secret/plan.txt"), "revised plan, longer than before");
        QFile::remove(two->local + QStringLiteral("secret/notes.md"));
        writeFile(two->local + QStringLiteral("secret/draft.txt"), "draft");
        // The draft has to be uploaded before it is renamed. Without this run the engine would see
        // nothing but a new final.txt and the rename would never be exercised.
        QVERIFY(two->sync());
        QVERIFY(QFile::rename(two->local + QStringLiteral("secret/draft.txt"),
            two->local + QStringLiteral("secret/final.txt")));
        QVERIFY(two->sync());
        // The folder started with plan.txt and notes.md, lost notes.md and gained draft.txt, which
        // is now final.txt. The edit and the rename must leave no extra body behind, so the count
        // is two again.
        QCOMPARE(_server->children(QStringLiteral("secret")).size(), 2);
        QVERIFY(!_server->storedBytes().contains("revised plan"));
        QVERIFY(!_server->storedBytes().contains("final.txt"));

        // Device one has to take over the edit, the removal and the rename in a single run, and
        // its own .hidden file must survive although the folder's metadata does not know it.
        QVERIFY(one->sync());
        QCOMPARE(readTree(QDir(one->local).absolutePath()),
            (Tree{{QStringLiteral("plain.txt"), "not secret"}, {QStringLiteral("secret/"), {}},
                {QStringLiteral("secret/.hidden"), "hidden stays here"}, {QStringLiteral("secret/final.txt"), "draft"},
                {QStringLiteral("secret/plan.txt"), "revised plan, longer than before"}}));
    }

    /// In an encrypted folder a move to a sub-folder is a removal and an upload: a file dated ahead of
    /// the clock must go up, or the removal leaves it on this device alone.
    void fileDatedInTheFutureMovedIntoSubFolder()
    {
        std::unique_ptr<E2eeDevice> one;
        std::unique_ptr<E2eeDevice> two;
        makePair(&one, &two);
        // Creates the sub-folder on both devices beforehand, so the later move goes into a folder
        // that already exists and only the one file changes place.
        writeFileStamped(one->local + QStringLiteral("secret/sub/keep.txt"), "keep");
        // 2 * 24 * 3600 is 172800 seconds, so the file is dated two days ahead of the clock.
        writeFileStamped(one->local + QStringLiteral("secret/ahead.txt"), "dated ahead", 2 * 24 * 3600);
        // One minute, in milliseconds. A file dated ahead has a negative age, which is below any
        // minimum, so a plain comparison of ages would hold it back for two days.
        SyncEngine::setMinimumFileAgeForUpload(60 * 1000);
        // A failing QVERIFY or QCOMPARE returns from the function at once. The guard resets the
        // static setting on that path too; otherwise the tests that follow would run with a
        // minimum age of a minute.
        auto restore = qScopeGuard([] { SyncEngine::setMinimumFileAgeForUpload(0); });
        QVERIFY(one->sync());
        QVERIFY(two->sync());
        // Shows that the date alone does not stop an ordinary upload, before the same file is put
        // through a move.
        QCOMPARE(readFile(two->local + QStringLiteral("secret/ahead.txt")), QByteArray("dated ahead"));

        QVERIFY(QFile::rename(one->local + QStringLiteral("secret/ahead.txt"),
            one->local + QStringLiteral("secret/sub/ahead.txt")));
        QVERIFY(one->sync());
        QVERIFY(two->sync());
        QCOMPARE(readFile(two->local + QStringLiteral("secret/sub/ahead.txt")), QByteArray("dated ahead"));
        // The removal half of the move must arrive as well. Together with the check above this
        // rules out both losing the file and ending up with two copies.
        QVERIFY(!QFile::exists(two->local + QStringLiteral("secret/ahead.txt")));
    }

    /// A folder holding only hidden (never synced) files is empty on the server and can be encrypted.
    void encryptFolderWithOnlyHiddenFiles()
    {
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        _server->addFolder(QStringLiteral("hidden"));
        _server->addFolder(QStringLiteral("full"));
        QVERIFY(one->sync());
        writeFile(one->local + QStringLiteral("hidden/.secret"), "x");
        writeFile(one->local + QStringLiteral("full/visible.txt"), "x");
        // This run uploads visible.txt but not .secret. On the server "hidden" stays empty while
        // "full" has contents, although on disk both folders hold one file.
        QVERIFY(one->sync());
        QString error;
        QCOMPARE(one->encrypt(*_server, QStringLiteral("hidden")), int(EncryptFolderJob::Success));
        QCOMPARE(one->encrypt(*_server, QStringLiteral("full"), &error), int(EncryptFolderJob::Error));
        QVERIFY(error.contains(QLatin1String("with contents")));
        // A refused folder must not be left flagged as encrypted, since its visible.txt is stored
        // in the clear.
        QVERIFY(!_server->entries().value(QStringLiteral("full")).encrypted);
    }

    /// A clear folder both devices sync is emptied and encrypted on device two. Device one, which
    /// still holds the removed file and has a new one of its own there, follows the user's signed
    /// change: the removal comes down, device two's file comes down, its own goes up encrypted.
    void clearFolderEncryptedOnAnotherDevice()
    {
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        auto two = makeDevice();
        QVERIFY(two->initialize(false, one->account->e2e()->getMnemonic()));
        _server->addFolder(QStringLiteral("docs"));
        _server->addFile(QStringLiteral("docs/old.txt"), "old");
        QVERIFY(one->sync());
        QVERIFY(two->sync());

        // The folder can only be encrypted when it is empty, so the file is removed and the
        // removal is synced before encrypt() is called.
        QVERIFY(QFile::remove(two->local + QStringLiteral("docs/old.txt")));
        QVERIFY(two->sync());
        QCOMPARE(two->encrypt(*_server, QStringLiteral("docs")), int(EncryptFolderJob::Success));
        writeFile(two->local + QStringLiteral("docs/new.txt"), "from two");
        QVERIFY(two->sync());
        // Written without a run in between, so device one meets everything at once: a folder that
        // has turned encrypted, a file that is gone, a file that is new, and a local file it has
        // not uploaded yet.
        writeFile(one->local + QStringLiteral("docs/mine.txt"), "from one");

        QVERIFY(one->sync());
        const Tree expected{{QStringLiteral("docs/"), {}}, {QStringLiteral("docs/mine.txt"), "from one"},
            {QStringLiteral("docs/new.txt"), "from two"}};
        QCOMPARE(readTree(QDir(one->local).absolutePath()), expected);
        SyncJournalFileRecord rec;
        // mine.txt was created while device one still knew the folder as a clear one. The flag in
        // its record shows that the run recognised the change before it uploaded.
        QVERIFY(one->journal->getFileRecord(QStringLiteral("docs/mine.txt"), &rec) && rec.isE2eEncrypted());
        QVERIFY(onlyRandomNamesBelow(QStringLiteral("docs")));
        QVERIFY(!_server->storedBytes().contains("from one"));
        QVERIFY(two->sync());
        QCOMPARE(readTree(QDir(two->local).absolutePath()), expected);
    }

    /// Changed content, changed metadata, or no keys: an error, nothing written locally, nothing
    /// sent in the clear.
    void undecryptableDataIsAnError_data()
    {
        QTest::addColumn<QString>("fault");
        // Each text is both the row's name in the test output and the value the test compares
        // against, so a change here needs the same change in undecryptableDataIsAnError().
        for (const char *fault :
            {"tampered content", "tampered metadata", "no keys on this device", "metadata missing"})
            QTest::newRow(fault) << QString::fromLatin1(fault);
    }

    void undecryptableDataIsAnError()
    {
        QFETCH(QString, fault);
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        _server->addFolder(QStringLiteral("secret"));
        QVERIFY(one->sync());
        QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("secret/a.txt"), "alpha");
        writeFile(one->local + QStringLiteral("secret/b.txt"), "bravo");
        QVERIFY(one->sync());
        const QByteArray folderId = _server->fileIdOf(QStringLiteral("secret"));

        // The reader has not synced yet, so nothing it remembers can help it notice the fault. In
        // the row without keys it simply stays uninitialized.
        auto reader = makeDevice();
        if (fault != QLatin1String("no keys on this device"))
            QVERIFY(reader->initialize(false, one->account->e2e()->getMnemonic()));

        QString tamperedName;
        if (fault == QLatin1String("tampered content")) {
            SyncJournalFileRecord rec;
            QVERIFY(one->journal->getFileRecord(QStringLiteral("secret/a.txt"), &rec));
            tamperedName = rec.e2eMangledName();
            // The body is changed in place through the reference: one bit of the second byte is
            // flipped. Size and etag stay as they were, so nothing but the decryption can reveal
            // the change.
            QByteArray &content = _server->entries()[tamperedName].content;
            content[1] = char(content.at(1) ^ 0x04);
        } else if (fault == QLatin1String("tampered metadata")) {
            // The encrypted part sits as Base64 text inside the signed document. It is decoded,
            // one bit of the fourth byte is flipped, and the result is encoded and put back into
            // the existing metadata, so the document still parses and fails only later.
            QJsonObject root = FakeE2eeServer::signedDocument(_server->metadata(folderId));
            QByteArray cipher = QByteArray::fromBase64(root.value(QStringLiteral("ciphertext")).toString().toLatin1());
            cipher[3] = char(cipher.at(3) ^ 0x01);
            root.insert(QStringLiteral("ciphertext"), QString::fromLatin1(cipher.toBase64()));
            _server->setMetadata(folderId, FakeE2eeServer::withSignedDocument(_server->metadata(folderId), root));
        } else if (fault == QLatin1String("metadata missing")) {
            // Both the stored metadata and the answer to its GET request go away, while the
            // folder's entry stays. The reader meets a folder that exists but cannot be opened.
            _server->setMetadata(folderId, QByteArray());
            _server->http().route("GET",
                QStringLiteral("/ocs/v2.php/apps/e2ee/api/v1/metadata/")
                    + QString::fromLatin1(FakeE2eeServer::numericId(folderId)),
                Reply::text(404));
        }

        // The reader also has a new local file in the folder that must not go up in the clear.
        writeFile(reader->local + QStringLiteral("secret/local.txt"), "local clear text");
        // Taken after the fault was planted, so the comparison at the end covers only what the
        // reader's run does to the server.
        const QByteArray before = _server->storedBytes();
        _server->http().clearRequests();
        QList<SyncFileItemPtr> items;
        // The run reports failure in each row, also when a single file is affected and the rest of
        // the folder syncs normally.
        QVERIFY(!reader->sync(&items));
        QVERIFY(!_server->storedBytes().contains("local clear text"));

        if (fault == QLatin1String("tampered content")) {
            // Only the changed file fails; the other one arrives; the new local file goes up encrypted.
            const auto failed = itemFor(items, QStringLiteral("secret/a.txt"));
            QVERIFY(failed);
            QCOMPARE(failed->_status, SyncFileItem::NormalError);
            QVERIFY(failed->_errorString.contains(QLatin1String("decrypted")));
            QVERIFY(!QFile::exists(reader->local + QStringLiteral("secret/a.txt")));
            QCOMPARE(readTree(reader->local + QStringLiteral("secret")).value(QStringLiteral("b.txt")),
                QByteArray("bravo"));
            QCOMPARE(readTree(reader->local + QStringLiteral("secret")).keys(),
                (QStringList{QStringLiteral("b.txt"), QStringLiteral("local.txt")}));
            QVERIFY(readTree(QDir(reader->local).absolutePath()).keys().filter(QLatin1String(".~vandra")).isEmpty());
            // The remaining checks are for folders that cannot be read at all. Here the folder's
            // metadata is intact and local.txt is rightly uploaded, so demanding an unchanged
            // server would fail.
            return;
        }
        // When the folder cannot be opened, the error belongs to the folder's own item, because
        // the reader has no file names to report.
        const auto failed = itemFor(items, QStringLiteral("secret"));
        QVERIFY(failed);
        QCOMPARE(failed->_status, SyncFileItem::NormalError);
        QVERIFY(!failed->_errorString.isEmpty());
        QCOMPARE(readTree(reader->local + QStringLiteral("secret")).keys(), QStringList{QStringLiteral("local.txt")});
        QCOMPARE(writesBelow(QStringLiteral("secret")), 0);
        QCOMPARE(_server->storedBytes(), before);
        // Both of device one's files must still be there. A reader that took the unreadable folder
        // for an empty one might have removed them.
        QCOMPARE(_server->children(QStringLiteral("secret")).size(), 2);
    }

    /// An edit goes up under a new name and the old body goes only after the metadata naming the
    /// new one is stored: when storing fails, every device still reads the previous version; when
    /// it works, the previous body is gone from the server.
    void editKeepsThePreviousVersionUntilStored()
    {
        std::unique_ptr<E2eeDevice> one;
        std::unique_ptr<E2eeDevice> two;
        makePair(&one, &two);
        writeFile(one->local + QStringLiteral("secret/plan.txt"), "version one");
        QVERIFY(one->sync());
        // Remembered as a full server path, which can be looked up directly in the list from
        // children().
        const QString firstBody = serverPathOf(*one, QStringLiteral("secret/plan.txt"));
        QVERIFY(_server->children(QStringLiteral("secret")).contains(firstBody));

        // Only the storing of metadata is made to fail. The new body can still be uploaded, which
        // leaves the run in the critical spot between upload and metadata.
        _server->setMetadataStoreFailure(500);
        writeFile(one->local + QStringLiteral("secret/plan.txt"), "version two, longer than one");
        QList<SyncFileItemPtr> items;
        QVERIFY(!one->sync(&items));
        QVERIFY(itemFor(items, QStringLiteral("secret/plan.txt")));
        QCOMPARE(itemFor(items, QStringLiteral("secret/plan.txt"))->_status, SyncFileItem::NormalError);
        // The lock has to be given back on the failure path too, or the retry further down and the
        // other devices could not change the folder.
        QVERIFY(!_server->isLocked(_server->fileIdOf(QStringLiteral("secret"))));
        QVERIFY(_server->children(QStringLiteral("secret")).contains(firstBody));

        // Device two has not seen plan.txt before. It follows the stored metadata, which still
        // names the first body, and so gets version one although a newer local edit exists on
        // device one.
        QVERIFY(two->sync());
        QCOMPARE(readTree(two->local + QStringLiteral("secret")), (Tree{{QStringLiteral("plan.txt"), "version one"}}));
        // A device that reads the folder afresh gets the previous version too.
        auto three = makeDevice();
        QVERIFY(three->initialize(false, one->account->e2e()->getMnemonic()));
        QVERIFY(three->sync());
        QCOMPARE(readTree(three->local + QStringLiteral("secret")),
            (Tree{{QStringLiteral("plan.txt"), "version one"}}));

        // Zero switches the forced failure off. The file is not written again: the failed edit
        // must still count as pending, so that the next run uploads it on its own.
        _server->setMetadataStoreFailure(0);
        QVERIFY(one->sync());
        const QString secondBody = serverPathOf(*one, QStringLiteral("secret/plan.txt"));
        // Each upload of changed contents gets a new random name. Reusing the old name would
        // overwrite the body that the stored metadata still refers to.
        QVERIFY(secondBody != firstBody);
        QVERIFY(_server->children(QStringLiteral("secret")).contains(secondBody));
        QVERIFY(!_server->children(QStringLiteral("secret")).contains(firstBody));
        QVERIFY(two->sync());
        QVERIFY(three->sync());
        for (E2eeDevice *device : {two.get(), three.get()}) {
            QCOMPARE(readTree(device->local + QStringLiteral("secret")),
                (Tree{{QStringLiteral("plan.txt"), "version two, longer than one"}}));
        }
    }

    /// The server hands back an earlier state of a folder (a removed file back, a new one gone): the
    /// metadata counter tells, and the folder is an error with nothing changed locally.
    void olderMetadataIsRefused()
    {
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        _server->addFolder(QStringLiteral("secret"));
        QVERIFY(one->sync());
        QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("secret/a.txt"), "alpha");
        QVERIFY(one->sync());
        const QByteArray folderId = _server->fileIdOf(QStringLiteral("secret"));
        const QByteArray olderMetadata = _server->metadata(folderId);
        // A copy and not a reference, since auto drops it. The second state below therefore leaves
        // this snapshot untouched.
        const auto olderEntries = _server->entries();

        QVERIFY(QFile::remove(one->local + QStringLiteral("secret/a.txt")));
        writeFile(one->local + QStringLiteral("secret/b.txt"), "bravo");
        QVERIFY(one->sync());
        QVERIFY(_server->metadata(folderId) != olderMetadata);

        // The metadata and the entries are put back together, so the older state is consistent in
        // itself: a.txt is listed and its body exists. Only a value remembered by the device can
        // show that it is out of date.
        _server->setMetadata(folderId, olderMetadata);
        _server->entries() = olderEntries;
        // New etags on the folder and on the entry above it make the run examine the folder again.
        // With etags it already knows, the engine could take the folder for unchanged and never
        // reach the check.
        _server->entries()[QStringLiteral("secret")].etag = "rolled-back";
        _server->entries()[QString()].etag = "rolled-back-root";
        QList<SyncFileItemPtr> items;
        QVERIFY(!one->sync(&items));
        const auto failed = itemFor(items, QStringLiteral("secret"));
        QVERIFY(failed);
        QCOMPARE(failed->_status, SyncFileItem::NormalError);
        QVERIFY2(failed->_errorString.contains(QLatin1String("older")), qPrintable(failed->_errorString));
        // Following the older state would have brought a.txt back and removed b.txt. Neither may
        // happen.
        QCOMPARE(readTree(one->local + QStringLiteral("secret")), (Tree{{QStringLiteral("b.txt"), "bravo"}}));
    }

    /// Outside a run (hydration of a placeholder): the metadata handler and the decrypting download.
    void fetchOneFileOutsideARun_data()
    {
        QTest::addColumn<bool>("tamper");
        QTest::newRow("as stored") << false;
        QTest::newRow("content changed on the server") << true;
    }

    void fetchOneFileOutsideARun()
    {
        QFETCH(bool, tamper);
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        _server->addFolder(QStringLiteral("secret"));
        QVERIFY(one->sync());
        QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("secret/a.txt"), "alpha contents");
        QVERIFY(one->sync());
        SyncJournalFileRecord rec;
        QVERIFY(one->journal->getFileRecord(QStringLiteral("secret/a.txt"), &rec));
        const QString mangled = rec.e2eMangledName();
        if (tamper) {
            QByteArray &content = _server->entries()[mangled].content;
            // Flips one bit of the first stored byte and leaves the length alone, so the download
            // itself completes and the failure has to come from the decryption.
            content[0] = char(content.at(0) ^ 0x10);
        }

        auto *handler = new EncryptedFolderMetadataHandler(one->account, one->journal.get(), QStringLiteral("secret"),
            this);
        // The spy is connected before the request starts, so the signal cannot be missed. The
        // first argument of the signal is the HTTP status, checked below.
        QSignalSpy fetched(handler, &EncryptedFolderMetadataHandler::fetchFinished);
        handler->fetchMetadata();
        QVERIFY(fetched.wait());
        QCOMPARE(fetched.first().at(0).toInt(), 200);
        // The metadata lists only the last name of a path, so "secret/" plus a random name is cut
        // down to the random name. The entry returned points into the handler's metadata, which is
        // why the handler is kept until the end.
        const auto *entry = handler->folderMetadata()->fileByEncryptedName(mangled.section(QLatin1Char('/'), -1));
        QVERIFY(entry);
        QCOMPARE(entry->originalFilename, QStringLiteral("a.txt"));

        QBuffer out;
        out.open(QIODevice::WriteOnly);
        auto *job = new GETEncryptedFileJob(one->account, QStringLiteral("/") + mangled, &out, {}, {}, 0, *entry, this);
        job->setExpectedContentLength(rec._fileSize);
        QSignalSpy done(job, &GETEncryptedFileJob::finishedSignal);
        // Waiting for the destruction, and not just for the finished signal, shows that the job
        // deletes itself. It also means finishedSignal can be counted afterwards without another
        // one arriving.
        QSignalSpy destroyed(job, &QObject::destroyed);
        QString error;
        // The error text is copied while the job still exists. Once the wait below returns, the
        // job is gone and must not be asked for anything.
        connect(job, &GETEncryptedFileJob::finishedSignal, this, [job, &error] { error = job->errorString(); });
        job->start();
        QVERIFY(destroyed.wait());
        QCOMPARE(done.size(), 1);
        QCOMPARE(error.isEmpty(), !tamper);
        if (tamper) {
            QVERIFY(error.contains(QLatin1String("decrypted")));
            // The text has 14 bytes, and with a stream block size of 5 that is more than one
            // block. Blocks handled before the failure is noticed must not show up in the output.
            QVERIFY(out.data().isEmpty());
        } else {
            QCOMPARE(out.data(), QByteArray("alpha contents"));
        }
        // The handler is a child of the test object and would otherwise live as long as that does.
        // When a check above returns early, the parent still frees it in the end.
        delete handler;
    }

    /// A file two levels down in an encrypted folder set to online-only becomes a placeholder whose
    /// record carries what hydration needs (its server path, found again through the sub-folders'
    /// metadata), and comes back when wanted again; nothing is uploaded on the way.
    void subFolderFileOnlineOnlyAndBack()
    {
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        _server->addFolder(QStringLiteral("secret"));
        // Attached before the first run, so the device works with placeholders from the start and
        // does not switch mode halfway.
        const QSharedPointer<Vfs> vfs = useSuffixVfs(*one);
        QVERIFY(vfs);
        QVERIFY(one->sync());
        QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        const QString file = QStringLiteral("secret/alpha/bravo/c.txt");
        writeFile(one->local + file, "deep secret");
        QVERIFY(one->sync());
        const QString mangled = serverPathOf(*one, file);
        QVERIFY(mangled.startsWith(serverPathOf(*one, QStringLiteral("secret/alpha/bravo")) + QLatin1Char('/')));

        // Cleared once for both conversions, so the count at the end covers the way to the
        // placeholder and the way back.
        _server->http().clearRequests();
        QVERIFY(vfs->setPinState(file, PinState::OnlineOnly));
        QVERIFY(one->sync());
        QVERIFY(!QFile::exists(one->local + file));
        QVERIFY(QFile::exists(one->local + file + QStringLiteral(".vandra")));
        SyncJournalFileRecord rec;
        QVERIFY(one->journal->getFileRecord(file, &rec));
        QVERIFY(rec.isVirtualFile());
        QVERIFY(rec.isE2eEncrypted());
        // The server path must be the same as before. A new or missing name would leave the
        // placeholder without a way to find its body.
        QCOMPARE(rec.e2eMangledName(), mangled);

        // The handler gets just the clear path of the inner folder. It has to work out the random
        // server path from what is known about the folders above, and the comparison below checks
        // that it arrives at the file's real location.
        EncryptedFolderMetadataHandler handler(one->account, one->journal.get(), QStringLiteral("secret/alpha/bravo"));
        QSignalSpy fetched(&handler, &EncryptedFolderMetadataHandler::fetchFinished);
        handler.fetchMetadata();
        QVERIFY(fetched.wait());
        QCOMPARE(fetched.first().at(0).toInt(), 200);
        const auto *entry = handler.folderMetadata()->fileByEncryptedName(mangled.section(QLatin1Char('/'), -1));
        QVERIFY(entry);
        QCOMPARE(entry->originalFilename, QStringLiteral("c.txt"));
        QCOMPARE(handler.serverPath() + QLatin1Char('/') + entry->encryptedFilename, mangled);

        // Asking for the file locally makes the next run download and decrypt it again, this time
        // starting from the placeholder's record.
        QVERIFY(vfs->setPinState(file, PinState::AlwaysLocal));
        QVERIFY(one->sync());
        QCOMPARE(readTree(one->local + QStringLiteral("secret/alpha/bravo")),
            (Tree{{QStringLiteral("c.txt"), "deep secret"}}));
        QVERIFY(one->journal->getFileRecord(file, &rec));
        QVERIFY(!rec.isVirtualFile());
        QCOMPARE(rec.e2eMangledName(), mangled);
        QCOMPARE(requestsWithMethod("PUT") + requestsWithMethod("DELETE") + requestsWithMethod("MKCOL"), 0);
    }

    /// Device one makes folders inside the encrypted folder, to any depth; device two gets them
    /// decrypted. The server holds random names only, each sub-folder flagged with its own metadata.
    void subFoldersRoundTrip()
    {
        std::unique_ptr<E2eeDevice> one, two;
        makePair(&one, &two);
        writeFile(one->local + QStringLiteral("secret/alpha/bravo/charlie.txt"), "deep secret");
        writeFile(one->local + QStringLiteral("secret/alpha/delta.txt"), "middle secret");
        writeFile(one->local + QStringLiteral("secret/top.txt"), "top secret");
        // A folder without files has no upload that would create it on the way, so it has to be
        // synced in its own right and appear on device two.
        QDir().mkpath(one->local + QStringLiteral("secret/empty"));
        _server->http().clearRequests();
        QVERIFY(one->sync());

        // Only direct children count: alpha, empty and top.txt. The folder bravo and the files
        // delta.txt and charlie.txt lie deeper.
        QCOMPARE(_server->children(QStringLiteral("secret")).size(), 3);
        QVERIFY(onlyRandomNamesBelow(QStringLiteral("secret")));
        const QByteArray stored = _server->storedBytes();
        for (const char *clear :
            {"alpha", "bravo", "charlie", "delta", "empty", "top.txt", "secret plain", "deep secret", "middle secret"})
            QVERIFY2(!stored.contains(clear), clear);
        const QString alpha = serverPathOf(*one, QStringLiteral("secret/alpha"));
        const QString bravo = serverPathOf(*one, QStringLiteral("secret/alpha/bravo"));
        QVERIFY(alpha.startsWith(QLatin1String("secret/")));
        QVERIFY(bravo.startsWith(alpha + QLatin1Char('/')));
        QVERIFY(
            serverPathOf(*one, QStringLiteral("secret/alpha/bravo/charlie.txt")).startsWith(bravo + QLatin1Char('/')));
        for (const QString &folder : {alpha, bravo}) {
            QVERIFY(_server->entries().value(folder).encrypted);
            QVERIFY(!_server->metadata(_server->fileIdOf(folder)).isEmpty());
            QVERIFY(!_server->isLocked(_server->fileIdOf(folder)));
        }
        QVERIFY(!_server->isLocked(_server->fileIdOf(QStringLiteral("secret"))));
        // A sub-folder's first metadata carries the counter like any other.
        E2eeTrustStore trust(one->account->id());
        // The counter is remembered per folder id in the account's trust store. Having one for a
        // folder created just now means that an earlier state of it can already be told from the
        // current one.
        QCOMPARE(FolderMetadata::seenCounter(&trust, _server->fileIdOf(bravo)), qint64(2));

        // Nothing more to do, also once the unchanged folders stand in by their journal records
        // (clear names) instead of a listing.
        QList<SyncFileItemPtr> items;
        // The recorded requests are cleared in each round, so the checks after the loop see the
        // second idle run only. By then the unchanged folder must not be requested at all.
        for (int run = 0; run < 2; ++run) {
            _server->http().clearRequests();
            QVERIFY(one->sync(&items));
            for (const auto &item : std::as_const(items))
                QVERIFY2(item->_instruction == InstructionUpdateMetadata, qPrintable(item->_file));
        }
        for (const auto &request : _server->http().requests())
            QVERIFY2(!request.path.contains(alpha), qPrintable(request.method + ' ' + request.path));
        QCOMPARE(requestsWithMethod("PUT") + requestsWithMethod("DELETE") + requestsWithMethod("MKCOL"), 0);

        QVERIFY(two->sync());
        const Tree expected{{QStringLiteral("secret/"), {}}, {QStringLiteral("secret/alpha/"), {}},
            {QStringLiteral("secret/alpha/bravo/"), {}},
            {QStringLiteral("secret/alpha/bravo/charlie.txt"), "deep secret"},
            {QStringLiteral("secret/alpha/delta.txt"), "middle secret"}, {QStringLiteral("secret/empty/"), {}},
            {QStringLiteral("secret/top.txt"), "top secret"}};
        QCOMPARE(readTree(QDir(two->local).absolutePath()), expected);
        // The random name is chosen once, by the device that creates the file, and is passed on in
        // the metadata. Different paths here would mean that the devices look for one file in two
        // places.
        QCOMPARE(serverPathOf(*two, QStringLiteral("secret/alpha/bravo/charlie.txt")),
            serverPathOf(*one, QStringLiteral("secret/alpha/bravo/charlie.txt")));

        // And back: device two adds deep inside; device one gets it.
        writeFile(two->local + QStringLiteral("secret/alpha/bravo/echo/foxtrot.txt"), "from two");
        QVERIFY(two->sync());
        QVERIFY(onlyRandomNamesBelow(QStringLiteral("secret")));
        QVERIFY(!_server->storedBytes().contains("foxtrot"));
        QVERIFY(one->sync());
        QCOMPARE(readTree(one->local + QStringLiteral("secret/alpha/bravo/echo")),
            (Tree{{QStringLiteral("foxtrot.txt"), "from two"}}));
    }

    /// Rename and removal of a sub-folder, made on either device: the parent's metadata changes, the
    /// server never sees a MOVE, and the other device follows.
    void subFolderRenameAndRemove_data()
    {
        QTest::addColumn<bool>("onTwo");
        QTest::addColumn<bool>("remove");
        QTest::newRow("rename on device one") << false << false;
        QTest::newRow("rename on device two") << true << false;
        QTest::newRow("remove on device one") << false << true;
        QTest::newRow("remove on device two") << true << true;
    }

    void subFolderRenameAndRemove()
    {
        QFETCH(bool, onTwo);
        QFETCH(bool, remove);
        std::unique_ptr<E2eeDevice> one, two;
        makePair(&one, &two);
        writeFile(one->local + QStringLiteral("secret/alpha/bravo/charlie.txt"), "deep secret");
        writeFile(one->local + QStringLiteral("secret/alpha/delta.txt"), "middle secret");
        QVERIFY(one->sync());
        QVERIFY(two->sync());
        // The rest of the test speaks only of the acting and the following device, so each change
        // is checked in both directions with the same code.
        E2eeDevice &actor = onTwo ? *two : *one;
        E2eeDevice &other = onTwo ? *one : *two;
        // Looked up before the change, because after a rename the journal no longer has a record
        // under the old clear path.
        const QString alpha = serverPathOf(actor, QStringLiteral("secret/alpha"));
        const QStringList before = _server->children(alpha);

        _server->http().clearRequests();
        if (remove)
            QVERIFY(QDir(actor.local + QStringLiteral("secret/alpha/bravo")).removeRecursively());
        else
            QVERIFY(QDir().rename(actor.local + QStringLiteral("secret/alpha"),
                actor.local + QStringLiteral("secret/omega")));
        QVERIFY(actor.sync());
        QCOMPARE(requestsWithMethod("MOVE"), 0);
        QVERIFY(onlyRandomNamesBelow(QStringLiteral("secret")));
        QVERIFY(!_server->storedBytes().contains("omega"));
        if (remove) {
            // Only bravo was removed, with charlie.txt in it. delta.txt remains, so alpha keeps
            // exactly one child.
            QCOMPARE(_server->children(alpha).size(), 1);
        } else {
            // Same server folder, same contents: only the parent's metadata names it anew.
            QCOMPARE(_server->children(alpha), before);
            QCOMPARE(serverPathOf(actor, QStringLiteral("secret/omega")), alpha);
            // The first two parts of the file's server path are "secret" and the random name of
            // the renamed folder. They must equal the path from before the rename, which shows
            // that the records below the folder still point to the same place.
            QCOMPARE(serverPathOf(actor, QStringLiteral("secret/omega/delta.txt")).section(QLatin1Char('/'), 0, 1),
                alpha);
        }

        QVERIFY(other.sync());
        // In the remove rows alpha itself stays and only its sub-folder goes, so the expected tree
        // is built around the old name there and around omega after a rename.
        const QString top = remove ? QStringLiteral("secret/alpha/") : QStringLiteral("secret/omega/");
        Tree expected{{QStringLiteral("secret/"), {}}, {top, {}}, {top + QStringLiteral("delta.txt"), "middle secret"}};
        if (!remove) {
            expected.insert(top + QStringLiteral("bravo/"), {});
            expected.insert(top + QStringLiteral("bravo/charlie.txt"), "deep secret");
        }
        QCOMPARE(readTree(QDir(other.local).absolutePath()), expected);
        QCOMPARE(readTree(QDir(actor.local).absolutePath()), expected);

        // In step: a change below the renamed folder still goes to its server folder.
        writeFile(other.local + top + QStringLiteral("delta.txt"), "middle secret, edited");
        QVERIFY(other.sync());
        QVERIFY(actor.sync());
        // Dropping the last character turns "secret/omega/" into "secret/omega", the form used for
        // directories elsewhere in these tests.
        QCOMPARE(readTree(actor.local + top.chopped(1)).value(QStringLiteral("delta.txt")),
            QByteArray("middle secret, edited"));
        QVERIFY(onlyRandomNamesBelow(QStringLiteral("secret")));
    }

    /// A sub-folder whose metadata cannot be trusted is an error for that sub-folder alone: nothing
    /// below it is downloaded, uploaded or removed; its parent and sibling sync on.
    void brokenSubFolderIsAnErrorForItAlone_data()
    {
        QTest::addColumn<QString>("fault");
        for (const char *fault :
            {"tampered metadata", "older metadata", "not flagged as encrypted", "replaced by another folder"})
            QTest::newRow(fault) << QString::fromLatin1(fault);
    }

    void brokenSubFolderIsAnErrorForItAlone()
    {
        QFETCH(QString, fault);
        std::unique_ptr<E2eeDevice> one, two;
        makePair(&one, &two);
        writeFile(one->local + QStringLiteral("secret/good/g1.txt"), "good one");
        writeFile(one->local + QStringLiteral("secret/bad/b1.txt"), "bad one");
        QVERIFY(one->sync());
        const QString bad = serverPathOf(*one, QStringLiteral("secret/bad"));
        const QByteArray badId = _server->fileIdOf(bad);
        // Saved while the folder holds only b1.txt. Put back later, it is genuine metadata of this
        // very folder that device two has already moved beyond.
        const QByteArray olderMetadata = _server->metadata(badId);
        writeFile(one->local + QStringLiteral("secret/bad/b2.txt"), "bad two");
        QVERIFY(one->sync());
        QVERIFY(two->sync());
        QCOMPARE(readTree(two->local + QStringLiteral("secret/bad")).size(), 2);

        // Gives device two something to fetch in the sibling and in the parent. Without pending
        // work there, an error that stops the whole folder would look the same as one that stops
        // only the broken part.
        writeFile(one->local + QStringLiteral("secret/good/g2.txt"), "good two");
        writeFile(one->local + QStringLiteral("secret/t.txt"), "top");
        QVERIFY(one->sync());
        if (fault == QLatin1String("tampered metadata")) {
            QJsonObject root = FakeE2eeServer::signedDocument(_server->metadata(badId));
            QByteArray cipher = QByteArray::fromBase64(root.value(QStringLiteral("ciphertext")).toString().toLatin1());
            cipher[5] = char(cipher.at(5) ^ 0x01);
            root.insert(QStringLiteral("ciphertext"), QString::fromLatin1(cipher.toBase64()));
            _server->setMetadata(badId, FakeE2eeServer::withSignedDocument(_server->metadata(badId), root));
        } else if (fault == QLatin1String("older metadata")) {
            _server->setMetadata(badId, olderMetadata);
        } else if (fault == QLatin1String("not flagged as encrypted")) {
            // A device that believed the cleared flag would treat the folder as an ordinary one
            // and send local.txt in the clear.
            _server->entries()[bad].encrypted = false;
        } else if (fault == QLatin1String("replaced by another folder")) {
            // Path and contents stay and only the id changes, so the folder must not be taken for
            // the one that was synced before.
            _server->entries()[bad].fileId = "99999999ocx";
        }
        writeFile(two->local + QStringLiteral("secret/bad/local.txt"), "local clear text");
        const QStringList badBefore = _server->children(bad);
        _server->http().clearRequests();
        QList<SyncFileItemPtr> items;
        QVERIFY(!two->sync(&items));

        QVERIFY(!_server->storedBytes().contains("local clear text"));
        QCOMPARE(_server->children(bad), badBefore);
        QCOMPARE(writesBelow(bad), 0);
        const Tree tree = readTree(QDir(two->local).absolutePath());
        // Device two keeps what it already has. With the older metadata, for instance, b2.txt is
        // no longer named, and following it would delete the local copy.
        QCOMPARE(tree.value(QStringLiteral("secret/bad/b1.txt")), QByteArray("bad one"));
        QCOMPARE(tree.value(QStringLiteral("secret/bad/b2.txt")), QByteArray("bad two"));
        QCOMPARE(tree.value(QStringLiteral("secret/bad/local.txt")), QByteArray("local clear text"));
        const auto failed = itemFor(items, QStringLiteral("secret/bad"));
        QVERIFY(failed);
        QCOMPARE(failed->_status, SyncFileItem::NormalError);
        QVERIFY(!failed->_errorString.isEmpty());
        QCOMPARE(tree.value(QStringLiteral("secret/good/g2.txt")), QByteArray("good two"));
        QCOMPARE(tree.value(QStringLiteral("secret/t.txt")), QByteArray("top"));
        // The engine may leave the new file out altogether or list it with some other status, and
        // both are fine. It must not be reported as uploaded.
        QVERIFY(!itemFor(items, QStringLiteral("secret/bad/local.txt"))
            || itemFor(items, QStringLiteral("secret/bad/local.txt"))->_status != SyncFileItem::Success);
    }

    /// A folder moved into, out of or between encrypted folders is removed and uploaded anew, never
    /// moved on the server, so no clear name lands in an encrypted folder.
    void folderMovesAcrossTheBoundary_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("clear folder into the encrypted folder") << "plain/docs"
                                                                << "secret/docs";
        QTest::newRow("clear folder into a sub-folder") << "plain/docs"
                                                        << "secret/inner/docs";
        QTest::newRow("sub-folder out to a clear folder") << "secret/inner"
                                                          << "plain/inner";
        QTest::newRow("sub-folder into its sibling") << "secret/inner"
                                                     << "secret/other/inner";
        QTest::newRow("encrypted folder into another one") << "secret"
                                                           << "vault/secret";
    }

    void folderMovesAcrossTheBoundary()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        std::unique_ptr<E2eeDevice> one, two;
        makePair(&one, &two);
        // A second encrypted folder, needed as the target of the last row. It is set up in each
        // row so that all of them start from the same tree.
        _server->addFolder(QStringLiteral("vault"));
        QVERIFY(one->sync());
        QCOMPARE(one->encrypt(*_server, QStringLiteral("vault")), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("plain/docs/p.txt"), "paper");
        writeFile(one->local + QStringLiteral("secret/inner/i.txt"), "inside");
        writeFile(one->local + QStringLiteral("secret/other/o.txt"), "other");
        QVERIFY(one->sync());
        QVERIFY(two->sync());

        // A rename needs the parent of its target to exist. For "plain/inner" that is plain, for
        // "secret/other/inner" it is other.
        QDir().mkpath(QFileInfo(one->local + to).path());
        QVERIFY(QDir().rename(one->local + from, one->local + to));
        _server->http().clearRequests();
        QVERIFY(one->sync());
        QCOMPARE(requestsWithMethod("MOVE"), 0);
        QVERIFY(onlyRandomNamesBelow(QStringLiteral("secret")));
        QVERIFY(onlyRandomNamesBelow(QStringLiteral("vault")));
        for (const char *clear : {"docs", "p.txt", "inner", "i.txt", "o.txt"}) {
            const QString below = QStringLiteral("secret/");
            for (auto it = _server->entries().cbegin(); it != _server->entries().cend(); ++it)
                QVERIFY2(!(it.key().startsWith(below) || it.key().startsWith(QLatin1String("vault/")))
                        || !it->content.contains(clear),
                    clear);
        }
        // Only in the rows that start at "plain" did p.txt leave the clear folder, so its text
        // must be gone from the server. In the other rows it is still stored in the clear, as it
        // should be.
        if (from.startsWith(QLatin1String("plain")))
            QVERIFY(!_server->storedBytes().contains("paper"));

        if (from == QLatin1String("secret")) {
            // Nothing signed tells the other device that the top-level folder went: it keeps it, as
            // an error, until its user removes it there.
            QList<SyncFileItemPtr> items;
            QVERIFY(!two->sync(&items));
            QVERIFY(itemFor(items, from));
            QCOMPARE(itemFor(items, from)->_status, SyncFileItem::NormalError);
            QCOMPARE(readFile(two->local + QStringLiteral("secret/inner/i.txt")), QByteArray("inside"));
            // Stands for the user's own decision on device two. Once the local folder is gone, the
            // next run has no conflict left to report and both trees can be compared.
            QVERIFY(QDir(two->local + from).removeRecursively());
        }
        QVERIFY(two->sync());
        QCOMPARE(readTree(QDir(two->local).absolutePath()), readTree(QDir(one->local).absolutePath()));
        QList<SyncFileItemPtr> items;
        QVERIFY(one->sync(&items));
        // The moving device must be in step after device two has synced. Only journal updates and
        // items without any action are accepted.
        for (const auto &item : std::as_const(items))
            QVERIFY2(item->_instruction == InstructionUpdateMetadata || item->_instruction == InstructionNone,
                qPrintable(item->_file));
    }

    /// Renaming a top-level encrypted folder is a server move of it; the journal's server paths of
    /// everything below follow, so later changes go to the right place, on both devices.
    void renamedEncryptedFolderKeepsServerPaths()
    {
        std::unique_ptr<E2eeDevice> one, two;
        makePair(&one, &two);
        writeFile(one->local + QStringLiteral("secret/inner/i.txt"), "inside");
        writeFile(one->local + QStringLiteral("secret/t.txt"), "top");
        QVERIFY(one->sync());
        QVERIFY(two->sync());

        QVERIFY(QDir().rename(one->local + QStringLiteral("secret"), one->local + QStringLiteral("vault")));
        QVERIFY(one->sync());
        QVERIFY(two->sync());
        for (E2eeDevice *device : {one.get(), two.get()}) {
            // Covers a sub-folder, a file in it and a file at the top. For each, the start of the
            // recorded server path must have changed from "secret/" to "vault/", and the path must
            // exist on the server.
            for (const char *path : {"vault/inner", "vault/inner/i.txt", "vault/t.txt"}) {
                const QString server = serverPathOf(*device, QString::fromLatin1(path));
                QVERIFY2(server.startsWith(QLatin1String("vault/")) && _server->entries().contains(server), path);
            }
        }
        // Changes at both depths plus a new file. With a stale server path in the journal these
        // uploads would aim below the old "secret" folder.
        writeFile(two->local + QStringLiteral("vault/inner/i.txt"), "inside, edited on two");
        writeFile(two->local + QStringLiteral("vault/t.txt"), "top, edited on two");
        writeFile(two->local + QStringLiteral("vault/inner/new.txt"), "new");
        QVERIFY(two->sync());
        QVERIFY(one->sync());
        QCOMPARE(readTree(QDir(one->local).absolutePath()), readTree(QDir(two->local).absolutePath()));
        QCOMPARE(readTree(one->local + QStringLiteral("vault")).value(QStringLiteral("inner/i.txt")),
            QByteArray("inside, edited on two"));
        QVERIFY(onlyRandomNamesBelow(QStringLiteral("vault")));
    }

    /// An online-only placeholder, or a folder holding one, moved into an encrypted folder is an
    /// error: no server move, nothing removed, nothing uploaded in the clear.
    void placeholderMovedIntoEncryptedFolder_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        // The names end in .vandra because that is how the suffix plug-in marks a placeholder on
        // disk. On the server the file is plain/big.txt.
        QTest::newRow("the placeholder") << "plain/big.txt.vandra"
                                         << "secret/big.txt.vandra";
        QTest::newRow("a folder with the placeholder") << "plain"
                                                       << "secret/plain";
    }

    void placeholderMovedIntoEncryptedFolder()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        _server->addFolder(QStringLiteral("secret"));
        _server->addFile(QStringLiteral("plain/big.txt"), "only on the server");
        const QSharedPointer<Vfs> vfs = useSuffixVfs(*one);
        QVERIFY(vfs);
        QVERIFY(one->sync());
        QVERIFY(QFile::exists(one->local + QStringLiteral("plain/big.txt.vandra")));
        QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        QVERIFY(one->sync());

        // Moving into an encrypted folder means removing the file and uploading it anew, but the
        // contents are not on this device. Carrying on would delete the only copy, so the run has
        // to stop with an error.
        QVERIFY(QDir().rename(one->local + from, one->local + to));
        const QByteArray before = _server->storedBytes();
        _server->http().clearRequests();
        QList<SyncFileItemPtr> items;
        QVERIFY(!one->sync(&items));
        QCOMPARE(requestsWithMethod("MOVE"), 0);
        QCOMPARE(writesBelow(QStringLiteral("secret")), 0);
        QCOMPARE(writesBelow(QStringLiteral("plain")), 0);
        QCOMPARE(_server->storedBytes(), before);
        QCOMPARE(_server->entries().value(QStringLiteral("plain/big.txt")).content, QByteArray("only on the server"));
        bool reported = false;
        // Which item carries the message differs between a moved file and a moved folder, so it is
        // enough that one failed item mentions it.
        for (const auto &item : std::as_const(items))
            reported = reported
                || (item->_status == SyncFileItem::NormalError
                    && item->_errorString.contains(QLatin1String("online-only")));
        QVERIFY(reported);
        // The local move is not undone. The placeholder stays where the user put it, below
        // secret/plain in the folder row.
        QVERIFY(QFile::exists(one->local + QStringLiteral("secret/")
            + (from == QLatin1String("plain") ? QStringLiteral("plain/big.txt.vandra")
                                              : QStringLiteral("big.txt.vandra"))));

        // Moved back, all is as before.
        QVERIFY(QDir().rename(one->local + to, one->local + from));
        QVERIFY(one->sync());
        QCOMPARE(_server->entries().value(QStringLiteral("plain/big.txt")).content, QByteArray("only on the server"));
        // The failed attempt must leave nothing behind in the encrypted folder.
        QVERIFY(_server->children(QStringLiteral("secret")).isEmpty());
    }

    /// Adding and removing a user of an encrypted folder reaches every sub-folder: each sub-folder
    /// key is wrapped for the same users, and a removal replaces every key.
    void usersChangeReachesSubFolders()
    {
        std::unique_ptr<E2eeDevice> one, two;
        makePair(&one, &two);
        writeFile(one->local + QStringLiteral("secret/alpha/bravo/charlie.txt"), "deep secret");
        QVERIFY(one->sync());
        // The top-level folder goes by its clear path because its record has no server name. The
        // other two need the random paths from the journal, since the server knows them by no
        // other name.
        const QStringList folders{QStringLiteral("secret"), serverPathOf(*one, QStringLiteral("secret/alpha")),
            serverPathOf(*one, QStringLiteral("secret/alpha/bravo"))};
        // Bob exists only as a private key and a certificate request registered with the server.
        // No device is made for him, and his view is checked directly with the key.
        const QByteArray bobKey = E2eeCrypto::generatePrivateKey();
        const auto csr = E2eeCrypto::makeCsr(bobKey, QStringLiteral("bob"));
        QVERIFY(csr);
        QVERIFY(!_server->addOtherUser(QStringLiteral("bob"), *csr).isEmpty());

        // Runs one change on the top-level folder and reports success only when the job finishes
        // in time with status 200. The sub-folders are not named here, so reaching them is up to
        // the job.
        auto run = [&](UpdateE2eeFolderUsersMetadataJob::Operation operation) {
            auto *job = new UpdateE2eeFolderUsersMetadataJob(one->account, one->journal.get(), QStringLiteral("/"),
                operation, QStringLiteral("/secret"), QStringLiteral("bob"));
            QSignalSpy finished(job, &UpdateE2eeFolderUsersMetadataJob::finished);
            job->start();
            return finished.wait() && finished.first().first().toInt() == 200;
        };
        // Recorded before the change. Adding a user must leave these keys as they are, and
        // removing one must replace each of them.
        QMap<QString, QByteArray> keys;
        for (const QString &folder : folders)
            keys.insert(folder, folderKeyFor(*one, folder));

        QVERIFY(run(UpdateE2eeFolderUsersMetadataJob::Add));
        for (const QString &folder : folders) {
            const QByteArray metadata = _server->metadata(_server->fileIdOf(folder));
            QCOMPARE(usersOf(metadata), (QStringList{QStringLiteral("alice"), QStringLiteral("bob")}));
            QByteArray wrapped;
            for (const auto &user : FakeE2eeServer::signedDocument(metadata).value(QStringLiteral("users")).toArray()) {
                if (user.toObject().value(QStringLiteral("userId")).toString() == QLatin1String("bob"))
                    wrapped = QByteArray::fromBase64(
                        user.toObject().value(QStringLiteral("encryptedKey")).toString().toLatin1());
            }
            // Bob's name in the list is not enough. Opening the wrapped key with his own private
            // key shows that he gets the same folder key as the owner.
            const auto bobsView = E2eeCrypto::rsaDecrypt(bobKey, wrapped);
            QVERIFY(bobsView);
            QCOMPARE(*bobsView, keys.value(folder));
            QVERIFY(!_server->isLocked(_server->fileIdOf(folder)));
        }

        QVERIFY(run(UpdateE2eeFolderUsersMetadataJob::Remove));
        for (const QString &folder : folders) {
            QCOMPARE(usersOf(_server->metadata(_server->fileIdOf(folder))), QStringList{QStringLiteral("alice")});
            const QByteArray key = folderKeyFor(*one, folder);
            // An unreadable key comes back empty and would differ from the old one too, so the
            // comparison below would pass for the wrong reason without this check.
            QVERIFY(!key.isEmpty());
            QVERIFY2(key != keys.value(folder), qPrintable(folder));
        }
        // Both devices still read everything, with the counters they remember.
        writeFile(one->local + QStringLiteral("secret/alpha/bravo/new.txt"), "after");
        QVERIFY(one->sync());
        QVERIFY(two->sync());
        QCOMPARE(readTree(two->local + QStringLiteral("secret/alpha/bravo")),
            (Tree{{QStringLiteral("charlie.txt"), "deep secret"}, {QStringLiteral("new.txt"), "after"}}));
    }

    /// A run aborted while a change holds the folder's lock releases the lock; the metadata stays
    /// as it was.
    void abortReleasesTheLock()
    {
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        _server->addFolder(QStringLiteral("secret"));
        QVERIFY(one->sync());
        QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        const QByteArray secretId = _server->fileIdOf(QStringLiteral("secret"));
        const QByteArray metadata = _server->metadata(secretId);
        writeFile(one->local + QStringLiteral("secret/a.txt"), "alpha");
        // Uploads below the folder never get an answer, which freezes the run while it holds the
        // lock.
        _server->http().route("PUT",
            QRegularExpression(
                QStringLiteral("^") + QRegularExpression::escape(_server->davRoot()) + QStringLiteral("/secret/.*$")),
            [](const RecordedRequest &) { return Reply::stall(); });
        QSignalSpy finished(one->engine.get(), &SyncEngine::finished);
        // Queued, so the run starts from the event loop that the waiting macro below keeps
        // turning.
        QMetaObject::invokeMethod(one->engine.get(), "startSync", Qt::QueuedConnection);
        // The abort must not come earlier: without the lock taken and an upload under way there
        // would be nothing to release, and the test would pass without showing anything.
        QTRY_VERIFY(_server->isLocked(secretId) && writesBelow(QStringLiteral("secret")) > 0);
        one->engine->abort();
        QVERIFY(finished.wait());
        QCOMPARE(finished.first().first().toBool(), false);
        // The unlock request may reach the server after the engine has reported the end of the
        // run, so this waits instead of checking once.
        QTRY_VERIFY(!_server->isLocked(secretId));
        // The interrupted upload must not be announced. The stored metadata has to be the same,
        // byte for byte, as before the run.
        QCOMPARE(_server->metadata(secretId), metadata);
    }

    /// Sub-folders of an encrypted folder are never new big folders on their own: the folder syncs
    /// as a whole once it is chosen.
    void nestedFoldersAreNoBigFolders()
    {
        std::unique_ptr<E2eeDevice> one, two;
        makePair(&one, &two);
        writeFile(one->local + QStringLiteral("secret/alpha/bravo/charlie.txt"), "deep secret, long enough");
        writeFile(one->local + QStringLiteral("plain/big/p.txt"), "plain and long enough");
        QVERIFY(one->sync());

        SyncOptions options;
        // With a limit of 1 both test files are large enough to count, so whether a folder is
        // reported depends on its kind and not on its size.
        options._newBigFolderSizeLimit = 1;
        two->engine->setSyncOptions(options);
        QSignalSpy big(two->engine.get(), &SyncEngine::newBigFolder);
        QVERIFY(two->sync());
        QStringList reported;
        for (const auto &arguments : std::as_const(big))
            reported.append(arguments.first().toString());
        // Control for the loop below: the plain folder is reported, so the limit is in force and
        // silence about the sub-folders means something.
        QVERIFY2(reported.contains(QStringLiteral("plain")), qPrintable(reported.join(QLatin1Char(','))));
        for (const QString &folder : std::as_const(reported))
            QVERIFY2(!folder.startsWith(QLatin1String("secret/")), qPrintable(folder));
        QCOMPARE(readTree(two->local + QStringLiteral("secret/alpha/bravo")).value(QStringLiteral("charlie.txt")),
            QByteArray("deep secret, long enough"));
    }
};

// Provides a main() without a graphical environment. The application object it creates still gives
// the event loop that the engine, the jobs and the signal spies need.
QTEST_GUILESS_MAIN(TestE2eeSync)
#include "tst_e2eesync.moc"
