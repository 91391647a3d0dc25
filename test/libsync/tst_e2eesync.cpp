/*
 * Runs real sync engines against a fake server to check end-to-end encrypted folders. A test makes
 * one or two devices, sets up their keys, syncs a folder down, encrypts it, and then changes files
 * and syncs again. Results are read from the local trees, the journal, the reported items and the
 * bytes the server holds. Each test starts with a new server, while the device counter runs on
 * through the whole class. The order matters: a folder has to exist on the server before it can be
 * encrypted, and a second device needs the first one's mnemonic.
 */
#include "account.h"
#include "clientsideencryption.h"
#include "e2eecrypto.h"
#include "encryptedfoldermetadatahandler.h"
#include "encryptfolderjob.h"
#include "getencryptedfilejob.h"
#include "fakee2eeserver.h"
#include "foldermetadata.h"
#include "httpcredentials.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "testenv.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

using Tree = QMap<QString, QByteArray>;

// Maps relative paths to contents. Folders get a trailing slash and an empty value, so an empty
// folder still shows up and differs from an empty file. A root that does not exist gives an empty
// map.
Tree readTree(const QString &root)
{
    Tree tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The root must come without a trailing slash: with root "/tmp/d" the path
        // "/tmp/d/secret/a.txt" is cut at 7 and leaves "secret/a.txt". Device::local ends in a
        // slash, which is why callers pass it through QDir::absolutePath() first.
        const QString rel = path.mid(root.size() + 1);
        // Skips such names directly below the given root only; "secret/.sync_x" would still be
        // listed when reading from the device's root.
        if (rel.startsWith(QLatin1String(".sync_")))
            continue;
        if (it.fileInfo().isDir()) {
            tree.insert(rel + QLatin1Char('/'), QByteArray());
        } else {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            tree.insert(rel, file.readAll());
        }
    }
    return tree;
}

void writeFile(const QString &path, const QByteArray &contents)
{
    // Creates missing parent folders too, so writing "secret/inner/deep.txt" is also how a test
    // makes a new sub-folder.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A failing QVERIFY returns from this helper only: the test is marked as failed, but its body
    // carries on after the call.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
}

/// One device: an account of its own id (its own keychain entries), a local folder and a journal.
struct Device
{
    AccountPtr account;
    QString local;
    std::unique_ptr<SyncJournalDb> journal;
    // Holds a raw pointer to the journal. Members are destroyed in reverse order, so the engine
    // has to stay declared after it.
    std::unique_ptr<SyncEngine> engine;
};

} // namespace

class TestE2eeSync : public QObject
{
    Q_OBJECT

private:
    TestEnv _env;
    std::unique_ptr<FakeE2eeServer> _server;
    // Not reset by init(), so account ids, local folders and journal files stay distinct across
    // all tests and data rows of a run.
    int _devices = 0;

    // Gives a device that has no keys yet; initialize() is a separate step so that a test can
    // leave it out. The server must already be listening, since its URL is read here.
    std::unique_ptr<Device> makeDevice()
    {
        auto device = std::make_unique<Device>();
        ++_devices;
        device->account = Account::create();
        device->account->setId(QStringLiteral("dev%1").arg(_devices));
        device->account->setUrl(_server->url());
        device->account->setDavUser(_server->user());
        device->account->setCredentials(new HttpCredentials(_server->user(), QStringLiteral("secret")));
        device->account->setCapabilities({{QStringLiteral("end-to-end-encryption"),
            QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("1.0")}}}});
        // The slash is added so that tests can append relative paths directly.
        device->local = _env.makeDir(QStringLiteral("device%1").arg(_devices)) + QLatin1Char('/');
        device->journal = std::make_unique<SyncJournalDb>(_env.root() + QStringLiteral("/journal%1.db").arg(_devices));
        device->engine = std::make_unique<SyncEngine>(device->account, device->local, SyncOptions(), QStringLiteral("/"),
            device->journal.get());
        return device;
    }

    // With generate set, a first device may create new keys; with a mnemonic instead, a further
    // device restores the existing ones. An empty mnemonic also turns the question to the user
    // off.
    static bool initialize(Device &device, bool generate, const QString &mnemonic = QString())
    {
        device.account->setE2eEncryptionKeysGenerationAllowed(generate);
        device.account->setAskUserForMnemonic(!mnemonic.isEmpty());
        // The prompt is set on the class, not on the device, so each call replaces the one left by
        // the device before. It captures the mnemonic by value and answers at once, without any
        // dialog.
        ClientSideEncryption::setMnemonicPrompt(
            [mnemonic](QWidget *, std::function<void(const QString &)> answer) { answer(mnemonic); });
        QSignalSpy finished(device.account->e2e(), &ClientSideEncryption::initializationFinished);
        device.account->e2e()->initialize(nullptr, device.account.data());
        // The finished signal only says that the attempt is over, so isInitialized() has to
        // confirm that it worked.
        return finished.wait(60000) && device.account->e2e()->isInitialized();
    }

    /// One run; the items that did or reported something.
    static bool sync(Device &device, QList<SyncFileItemPtr> *done = nullptr)
    {
        QSignalSpy finished(device.engine.get(), &SyncEngine::finished);
        QList<SyncFileItemPtr> items;
        // Ends the connection below when this function returns. The lambda writes to the local
        // list, and the same engine is run again later; without this object a later run would
        // append to a list that is gone.
        QObject context;
        QObject::connect(device.engine.get(), &SyncEngine::itemCompleted, &context,
            [&items](const SyncFileItemPtr &item, ErrorCategory) { items.append(item); });
        // Queued so that the run starts inside the wait below. QSignalSpy::wait() only notices
        // signals that arrive while it waits, so a run that ended during a direct call would be
        // missed.
        QMetaObject::invokeMethod(device.engine.get(), "startSync", Qt::QueuedConnection);
        const bool ended = finished.wait(60000);
        if (done)
            *done = items;
        // True needs exactly one finished signal whose first argument is true. False stands for a
        // timeout as well as a failed run, so tests that expect a failure also look at the
        // reported item.
        return ended && finished.size() == 1 && finished.first().first().toBool();
    }

    // Returns the first item with this path, or a null pointer when the run did not report it;
    // callers check that before they dereference it.
    static SyncFileItemPtr itemFor(const QList<SyncFileItemPtr> &items, const QString &path)
    {
        for (const auto &item : items) {
            if (item->_file == path)
                return item;
        }
        return {};
    }

    // Returns the job's status, or -1 when no finished signal came in time, in which case the
    // error text is left untouched. The folder must exist on the server, as its file id is looked
    // up there.
    int encrypt(Device &device, const QString &folder, QString *error = nullptr)
    {
        auto job = std::make_unique<EncryptFolderJob>(device.account, device.journal.get(), folder, folder,
            QStringLiteral("/"), _server->fileIdOf(folder));
        QSignalSpy finished(job.get(), &EncryptFolderJob::finished);
        job->start();
        if (!finished.wait())
            return -1;
        if (error)
            *error = job->errorString();
        return finished.first().first().toInt();
    }

    /// Server PUTs and MKCOLs below the folder since the last clearRequests().
    int writesBelow(const QString &folder) const
    {
        int count = 0;
        for (const auto &request : _server->http().requests()) {
            // DELETE counts as a write as well. The closing slash restricts the match to what lies
            // inside: for "secret", a PUT to "secret/x" counts, while requests on "secret" itself
            // or on "secretary/x" do not.
            if ((request.method == "PUT" || request.method == "MKCOL" || request.method == "DELETE")
                && request.path.startsWith(_server->davRoot() + QLatin1Char('/') + folder + QLatin1Char('/')))
                ++count;
        }
        return count;
    }

private slots:
    void initTestCase()
    {
        ClientSideEncryption::setKeyDerivationIterations(1000);
        // Both settings are static and hold for the whole run. A minimum age of 0 lets a file
        // written just before sync() go up in that same run.
        SyncEngine::setMinimumFileAgeForUpload(0);
    }

    // Qt Test calls this before every test function and every data row, so no folder, lock or
    // metadata carries over from one to the next.
    void init()
    {
        _server = std::make_unique<FakeE2eeServer>();
        QVERIFY(_server->listen());
    }

    /// Device one encrypts a folder and fills it; device two, restored from the mnemonic, reads it;
    /// the server holds neither names nor contents in the clear.
    void roundTripBetweenTwoDevices()
    {
        auto one = makeDevice();
        QVERIFY(initialize(*one, true));
        // Read after the keys exist, since it is what lets device two open the same keys.
        const QString mnemonic = one->account->e2e()->getMnemonic();
        auto two = makeDevice();
        QVERIFY(initialize(*two, false, mnemonic));

        _server->addFolder(QStringLiteral("secret"));
        _server->addFile(QStringLiteral("plain.txt"), "not secret");
        // Brings the still empty folder to device one, so that it is known locally and in the
        // journal before it is encrypted.
        QVERIFY(sync(*one));
        QCOMPARE(readTree(QDir(one->local).absolutePath()),
            (Tree{{QStringLiteral("plain.txt"), "not secret"}, {QStringLiteral("secret/"), {}}}));
        QCOMPARE(encrypt(*one, QStringLiteral("secret")), int(EncryptFolderJob::Success));

        writeFile(one->local + QStringLiteral("secret/plan.txt"), "top secret plan");
        writeFile(one->local + QStringLiteral("secret/notes.md"), "meeting notes");
        writeFile(one->local + QStringLiteral("secret/.hidden"), "hidden stays here");
        QList<SyncFileItemPtr> items;
        QVERIFY(sync(*one, &items));
        QVERIFY(itemFor(items, QStringLiteral("secret/plan.txt")));
        QCOMPARE(itemFor(items, QStringLiteral("secret/plan.txt"))->_status, SyncFileItem::Success);

        const QStringList names = _server->children(QStringLiteral("secret"));
        // Three files were written but two are expected: the hidden one is not uploaded.
        QCOMPARE(names.size(), 2);
        for (const QString &name : names)
            QVERIFY(QRegularExpression(QStringLiteral("^secret/[0-9a-f]{32}$")).match(name).hasMatch());
        const QByteArray stored = _server->storedBytes();
        for (const char *clear : {"plan.txt", "notes.md", "top secret plan", "meeting notes", ".hidden"})
            QVERIFY2(!stored.contains(clear), clear);
        // Counter-check for the loop above: the unencrypted file is found, so the search does look
        // at file contents and a missing match means something.
        QVERIFY(stored.contains("not secret"));
        // A lock left behind would keep other devices from changing the folder.
        QVERIFY(!_server->isLocked(_server->fileIdOf(QStringLiteral("secret"))));

        // Journal: clear path, server name and encryption status.
        SyncJournalFileRecord rec;
        QVERIFY(one->journal->getFileRecord(QStringLiteral("secret/plan.txt"), &rec));
        QVERIFY(rec.isE2eEncrypted());
        QVERIFY(names.contains(rec.e2eMangledName()));
        QVERIFY(one->journal->getFileRecord(QStringLiteral("secret"), &rec));
        QVERIFY(rec.isE2eEncrypted());
        // The folder keeps its own name on the server; only the entries inside it get a mangled
        // one.
        QVERIFY(rec.e2eMangledName().isEmpty());

        // Nothing more to do on device one.
        QVERIFY(sync(*one, &items));
        // A run with nothing to do may still report items, but they may only refresh metadata, not
        // move any data.
        for (const auto &item : std::as_const(items))
            QVERIFY2(item->_instruction == InstructionUpdateMetadata, qPrintable(item->_file));

        QVERIFY(sync(*two));
        QCOMPARE(readTree(QDir(two->local).absolutePath()),
            (Tree{{QStringLiteral("plain.txt"), "not secret"}, {QStringLiteral("secret/"), {}},
                {QStringLiteral("secret/notes.md"), "meeting notes"}, {QStringLiteral("secret/plan.txt"), "top secret plan"}}));

        // Changes from device two: an edit, a removal, a rename inside the folder.
        writeFile(two->local + QStringLiteral("secret/plan.txt"), "revised plan, longer than before");
        QFile::remove(two->local + QStringLiteral("secret/notes.md"));
        writeFile(two->local + QStringLiteral("secret/draft.txt"), "draft");
        QVERIFY(sync(*two));
        QVERIFY(QFile::rename(two->local + QStringLiteral("secret/draft.txt"), two->local + QStringLiteral("secret/final.txt")));
        QVERIFY(sync(*two));
        // Two files, less notes.md, plus the draft makes 2. The rename must not leave a second
        // entry behind, so the count stays the same.
        QCOMPARE(_server->children(QStringLiteral("secret")).size(), 2);
        QVERIFY(!_server->storedBytes().contains("revised plan"));
        QVERIFY(!_server->storedBytes().contains("final.txt"));

        QVERIFY(sync(*one));
        // Device one gets the edit, the removal and the renamed file, and keeps its own hidden
        // file, which device two never had.
        QCOMPARE(readTree(QDir(one->local).absolutePath()),
            (Tree{{QStringLiteral("plain.txt"), "not secret"}, {QStringLiteral("secret/"), {}},
                {QStringLiteral("secret/.hidden"), "hidden stays here"},
                {QStringLiteral("secret/final.txt"), "draft"},
                {QStringLiteral("secret/plan.txt"), "revised plan, longer than before"}}));
    }

    /// A folder holding only hidden (never synced) files is empty on the server and can be encrypted.
    void encryptFolderWithOnlyHiddenFiles()
    {
        auto one = makeDevice();
        QVERIFY(initialize(*one, true));
        _server->addFolder(QStringLiteral("hidden"));
        _server->addFolder(QStringLiteral("full"));
        QVERIFY(sync(*one));
        writeFile(one->local + QStringLiteral("hidden/.secret"), "x");
        writeFile(one->local + QStringLiteral("full/visible.txt"), "x");
        // Uploads visible.txt, so "full" has contents on the server by the time it is to be
        // encrypted, while "hidden" is still empty there.
        QVERIFY(sync(*one));
        QString error;
        QCOMPARE(encrypt(*one, QStringLiteral("hidden")), int(EncryptFolderJob::Success));
        QCOMPARE(encrypt(*one, QStringLiteral("full"), &error), int(EncryptFolderJob::Error));
        QVERIFY(error.contains(QLatin1String("with contents")));
        // The refusal must come before the folder is marked, or it would be flagged as encrypted
        // with a clear file in it.
        QVERIFY(!_server->entries().value(QStringLiteral("full")).encrypted);
    }

    /// Changed content, changed metadata, or no keys: an error, nothing written locally, nothing
    /// sent in the clear.
    void undecryptableDataIsAnError_data()
    {
        QTest::addColumn<QString>("fault");
        // The texts serve as row names and as the values the test body compares with, so a change
        // here has to be made there too; an unmatched text would inject no fault at all.
        for (const char *fault : {"tampered content", "tampered metadata", "no keys on this device", "metadata missing"})
            QTest::newRow(fault) << QString::fromLatin1(fault);
    }

    void undecryptableDataIsAnError()
    {
        QFETCH(QString, fault);
        auto one = makeDevice();
        QVERIFY(initialize(*one, true));
        _server->addFolder(QStringLiteral("secret"));
        QVERIFY(sync(*one));
        QCOMPARE(encrypt(*one, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("secret/a.txt"), "alpha");
        writeFile(one->local + QStringLiteral("secret/b.txt"), "bravo");
        QVERIFY(sync(*one));
        const QByteArray folderId = _server->fileIdOf(QStringLiteral("secret"));

        auto reader = makeDevice();
        // For the row without keys, initialize() is left out on purpose: the reader sees an
        // encrypted folder it has no means to open.
        if (fault != QLatin1String("no keys on this device"))
            QVERIFY(initialize(*reader, false, one->account->e2e()->getMnemonic()));

        QString tamperedName;
        if (fault == QLatin1String("tampered content")) {
            SyncJournalFileRecord rec;
            QVERIFY(one->journal->getFileRecord(QStringLiteral("secret/a.txt"), &rec));
            tamperedName = rec.e2eMangledName();
            QByteArray &content = _server->entries()[tamperedName].content;
            // Flips a single bit of the second byte. The length stays the same, so a size check
            // cannot notice; only decryption can.
            content[1] = char(content.at(1) ^ 0x04);
        } else if (fault == QLatin1String("tampered metadata")) {
            QJsonObject root = QJsonDocument::fromJson(_server->metadata(folderId)).object();
            // Decodes, flips one bit and encodes again, so the document remains valid JSON with
            // valid base64 and the fault shows up in decryption rather than in parsing.
            QByteArray cipher = QByteArray::fromBase64(root.value(QStringLiteral("ciphertext")).toString().toLatin1());
            cipher[3] = char(cipher.at(3) ^ 0x01);
            root.insert(QStringLiteral("ciphertext"), QString::fromLatin1(cipher.toBase64()));
            _server->setMetadata(folderId, QJsonDocument(root).toJson(QJsonDocument::Compact));
        } else if (fault == QLatin1String("metadata missing")) {
            _server->setMetadata(folderId, QByteArray());
            // Makes the request for this folder's metadata answer 404, as if the server had none.
            _server->http().route("GET", QStringLiteral("/ocs/v2.php/apps/e2ee/api/v1/metadata/") + QString::fromLatin1(FakeE2eeServer::numericId(folderId)),
                Reply::text(404));
        }

        // The reader also has a new local file in the folder that must not go up in the clear.
        writeFile(reader->local + QStringLiteral("secret/local.txt"), "local clear text");
        // Taken after the fault was put in, so the later comparison shows only what the reader's
        // run changed. The request log is cleared for the same reason.
        const QByteArray before = _server->storedBytes();
        _server->http().clearRequests();
        QList<SyncFileItemPtr> items;
        QVERIFY(!sync(*reader, &items));
        QVERIFY(!_server->storedBytes().contains("local clear text"));

        if (fault == QLatin1String("tampered content")) {
            // Only the changed file fails; the other one arrives; the new local file goes up encrypted.
            const auto failed = itemFor(items, QStringLiteral("secret/a.txt"));
            QVERIFY(failed);
            QCOMPARE(failed->_status, SyncFileItem::NormalError);
            // The text ties the failure to decryption and not to, say, a network error.
            QVERIFY(failed->_errorString.contains(QLatin1String("decrypted")));
            QVERIFY(!QFile::exists(reader->local + QStringLiteral("secret/a.txt")));
            QCOMPARE(readTree(reader->local + QStringLiteral("secret")).value(QStringLiteral("b.txt")), QByteArray("bravo"));
            // QMap keeps its keys sorted, so the list can be compared in a fixed order.
            QCOMPARE(readTree(reader->local + QStringLiteral("secret")).keys(),
                (QStringList{QStringLiteral("b.txt"), QStringLiteral("local.txt")}));
            // Searches the device's whole tree, so a leftover from the failed download would be
            // found wherever it was put.
            QVERIFY(readTree(QDir(reader->local).absolutePath()).keys().filter(QLatin1String(".~vandra")).isEmpty());
            // With intact metadata the folder itself works and only one file fails. The checks
            // below are for the other faults, where the folder as a whole is the error.
            return;
        }
        const auto failed = itemFor(items, QStringLiteral("secret"));
        QVERIFY(failed);
        QCOMPARE(failed->_status, SyncFileItem::NormalError);
        QVERIFY(!failed->_errorString.isEmpty());
        // Nothing was downloaded, and the reader's own file is still there.
        QCOMPARE(readTree(reader->local + QStringLiteral("secret")).keys(), QStringList{QStringLiteral("local.txt")});
        QCOMPARE(writesBelow(QStringLiteral("secret")), 0);
        // Together with the count of writes above, this rules out a change that was sent as well
        // as one that reached the server in another way.
        QCOMPARE(_server->storedBytes(), before);
        QCOMPARE(_server->children(QStringLiteral("secret")).size(), 2);
    }

    /// The server hands back an earlier state of a folder (a removed file back, a new one gone): the
    /// metadata counter tells, and the folder is an error with nothing changed locally.
    void olderMetadataIsRefused()
    {
        auto one = makeDevice();
        QVERIFY(initialize(*one, true));
        _server->addFolder(QStringLiteral("secret"));
        QVERIFY(sync(*one));
        QCOMPARE(encrypt(*one, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("secret/a.txt"), "alpha");
        QVERIFY(sync(*one));
        const QByteArray folderId = _server->fileIdOf(QStringLiteral("secret"));
        const QByteArray olderMetadata = _server->metadata(folderId);
        // Plain auto makes a copy here, so the snapshot is not affected by the sync that follows.
        const auto olderEntries = _server->entries();

        QVERIFY(QFile::remove(one->local + QStringLiteral("secret/a.txt")));
        writeFile(one->local + QStringLiteral("secret/b.txt"), "bravo");
        QVERIFY(sync(*one));
        // Makes sure there really is a newer state; otherwise putting the old metadata back would
        // change nothing.
        QVERIFY(_server->metadata(folderId) != olderMetadata);

        _server->setMetadata(folderId, olderMetadata);
        _server->entries() = olderEntries;
        // The folder and the root, stored under the empty path, get new etags so that the next run
        // sees a change and descends into the folder instead of passing over it.
        _server->entries()[QStringLiteral("secret")].etag = "rolled-back";
        _server->entries()[QString()].etag = "rolled-back-root";
        QList<SyncFileItemPtr> items;
        QVERIFY(!sync(*one, &items));
        const auto failed = itemFor(items, QStringLiteral("secret"));
        QVERIFY(failed);
        QCOMPARE(failed->_status, SyncFileItem::NormalError);
        // Tells the refusal of an older state apart from other metadata errors. The old metadata
        // is intact and would decrypt, so only the comparison with what the device saw before can
        // reject it.
        QVERIFY2(failed->_errorString.contains(QLatin1String("older")), qPrintable(failed->_errorString));
        // a.txt does not come back and b.txt is not removed, though the server's listing asks for
        // both.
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
        QVERIFY(initialize(*one, true));
        _server->addFolder(QStringLiteral("secret"));
        QVERIFY(sync(*one));
        QCOMPARE(encrypt(*one, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("secret/a.txt"), "alpha contents");
        QVERIFY(sync(*one));
        SyncJournalFileRecord rec;
        QVERIFY(one->journal->getFileRecord(QStringLiteral("secret/a.txt"), &rec));
        const QString mangled = rec.e2eMangledName();
        if (tamper) {
            QByteArray &content = _server->entries()[mangled].content;
            content[0] = char(content.at(0) ^ 0x10);
        }

        // The parent frees the handler if a check below fails early; otherwise it is deleted at
        // the end, once the entry taken from its metadata is no longer needed.
        auto *handler = new EncryptedFolderMetadataHandler(one->account, QStringLiteral("/secret"), QStringLiteral("/"),
            one->journal.get(), QStringLiteral("secret"), this);
        QSignalSpy fetched(handler, &EncryptedFolderMetadataHandler::fetchFinished);
        handler->fetchMetadata(0);
        QVERIFY(fetched.wait());
        QCOMPARE(fetched.first().at(0).toInt(), 200);
        // The journal stores the path "secret/" plus the mangled name, while the metadata is
        // searched by the name alone, so only the part after the last slash is passed.
        const auto *entry = handler->folderMetadata()->fileByEncryptedName(mangled.section(QLatin1Char('/'), -1));
        QVERIFY(entry);
        QCOMPARE(entry->originalFilename, QStringLiteral("a.txt"));

        QBuffer out;
        out.open(QIODevice::WriteOnly);
        auto *job = new GETEncryptedFileJob(one->account, QStringLiteral("/") + mangled, &out, {}, {}, 0, *entry, this);
        job->setExpectedContentLength(rec._fileSize);
        QSignalSpy done(job, &GETEncryptedFileJob::finishedSignal);
        QSignalSpy destroyed(job, &QObject::destroyed);
        QString error;
        // The text is fetched while the signal is being delivered, because the job is gone by the
        // time the checks run.
        connect(job, &GETEncryptedFileJob::finishedSignal, this, [job, &error] { error = job->errorString(); });
        job->start();
        // Waits for the job to delete itself, which comes after its finished signal, so the count
        // that follows is final. The test must not delete the job.
        QVERIFY(destroyed.wait());
        QCOMPARE(done.size(), 1);
        QCOMPARE(error.isEmpty(), !tamper);
        if (tamper) {
            QVERIFY(error.contains(QLatin1String("decrypted")));
            // No part of the contents may reach the output when the check fails, not even the
            // bytes that were unchanged.
            QVERIFY(out.data().isEmpty());
        } else {
            QCOMPARE(out.data(), QByteArray("alpha contents"));
        }
        delete handler;
    }

    /// A sub-folder made inside an encrypted folder is reported and never created on the server.
    void subFolderInEncryptedFolderStaysLocal()
    {
        auto one = makeDevice();
        QVERIFY(initialize(*one, true));
        _server->addFolder(QStringLiteral("secret"));
        QVERIFY(sync(*one));
        QCOMPARE(encrypt(*one, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("secret/inner/deep.txt"), "deep");
        // Drops the requests made while encrypting the folder, so that only those of the next run
        // are counted.
        _server->http().clearRequests();
        QList<SyncFileItemPtr> items;
        QVERIFY(!sync(*one, &items));
        QCOMPARE(writesBelow(QStringLiteral("secret")), 0);
        QVERIFY(!_server->storedBytes().contains("inner"));
        // The error is reported on the encrypted folder, not on "secret/inner".
        QVERIFY(itemFor(items, QStringLiteral("secret")));
        QVERIFY(itemFor(items, QStringLiteral("secret"))->_errorString.contains(QLatin1String("Sub-folders")));
        // Refusing the upload must not cost the user the local data.
        QVERIFY(QFile::exists(one->local + QStringLiteral("secret/inner/deep.txt")));
    }
};

QTEST_GUILESS_MAIN(TestE2eeSync)
#include "tst_e2eesync.moc"
