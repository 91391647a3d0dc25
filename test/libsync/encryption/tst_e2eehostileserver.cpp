/*
 * Runs a sync client's end-to-end encryption against a fake server that changes, hides, moves or
 * replaces what it stores, and checks that the client reports an error and leaves local files
 * alone. A typical test builds genuine state with one device, snapshots it, applies one named
 * fault straight to the server's entries or metadata, and syncs again. It then compares the local
 * tree, the recorded requests and the stored metadata with what they were before. Faults become
 * visible to the device only through new ETags, so the helper that sets them usually runs last.
 * The key pairs the server holds are made once and shared, while the server itself is new for each
 * data row. Some rows are counterparts in which a genuine change must still be followed.
 */
#include "account/account.h"
#include "account/httpcredentials.h"
#include "e2eedevice.h"
#include "encryption/clientsideencryption.h"
#include "encryption/e2eecertificates.h"
#include "encryption/e2eecrypto.h"
#include "encryption/e2eetruststore.h"
#include "encryption/encryptfolderjob.h"
#include "encryption/foldermetadata.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "fakee2eeserver.h"
#include "propagation/propagator.h"
#include "propagation/syncjobfactory.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"
#include "testenv.h"
#include "testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/pem.h>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

/// A key pair the server holds, with a certificate naming whom it likes.
struct ServerKey {
    // The private key as unencrypted PKCS#8 PEM, as rsaKey() returns it.
    QByteArray key;
    // Issued for the key above, so it can only be filled in once the key exists; serverKey() does
    // it in that order.
    QByteArray certificate;
};

// Makes an RSA key of a chosen size and returns it as PEM. The size is a parameter because one
// test needs a certificate whose key is too short to be accepted.
QByteArray rsaKey(int bits)
{
    EVP_PKEY *key = EVP_RSA_gen(unsigned(bits));
    // The key is written into memory, so no file has to be cleaned up afterwards.
    BIO *bio = BIO_new(BIO_s_mem());
    // The null cipher and missing passphrase leave the PEM unencrypted, so it can be handed to the
    // signing and decrypting functions as it is.
    PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    // This gives a pointer into the BIO's own buffer, not a copy. The QByteArray has to copy the
    // bytes before BIO_free() releases that buffer.
    const long size = BIO_get_mem_data(bio, &data);
    const QByteArray pem(data, int(size));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// One name serves as the issuer's user, the id of the user added and the name in the signing
// request. The result is a certificate that names somebody, over a key that person does not have:
// serverKey("bob") names bob, yet the server can sign with it.
ServerKey serverKey(const QString &commonName, int bits = 2048)
{
    // Any issuer will do: the client trusts no authority, only the fingerprints it pinned.
    FakeE2eeServer issuer(commonName);
    // The key comes first because the signing request on the next line is made from it.
    ServerKey made{rsaKey(bits), {}};
    made.certificate = issuer.addOtherUser(commonName, *E2eeCrypto::makeCsr(made.key, commonName));
    return made;
}

// Bundles a name, a certificate and a signing function. The three are independent values, so a
// test can replace one and leave the others, as the row that puts the genuine certificate beside a
// foreign signing key does.
FolderMetadata::Signer signerAs(const QString &userId, const ServerKey &key)
{
    // The PEM is copied into the lambda, because callers also pass temporaries such as {_bobKey,
    // bobCertificate}, which are gone by the time the signer is used.
    return {userId, key.certificate,
        [pem = key.key](const QByteArray &data) { return E2eeCertificates::sign(pem, data); }};
}

/// Metadata in the earlier, unsigned format, as a client of that format wrote it.
QByteArray legacyMetadata(const QByteArray &folderId, const QList<FolderMetadata::UserWithFolderAccess> &users,
    const QByteArray &folderKey, const QJsonObject &filesDocument)
{
    // Collected beside the entries, since the member ids are needed a second time, in the
    // additional data of the encryption.
    QStringList ids;
    QJsonArray entries;
    for (const auto &user : users) {
        ids.append(user.userId);
        // The one folder key is wrapped separately for each member, with the public key in that
        // member's certificate.
        entries.append(QJsonObject{{QStringLiteral("userId"), user.userId},
            {QStringLiteral("certificate"), QString::fromUtf8(user.certificatePem)},
            {QStringLiteral("encryptedKey"),
                QString::fromLatin1(E2eeCrypto::rsaEncrypt(user.certificatePem, folderKey)->toBase64())}});
    }
    // Sorting makes the additional data independent of the order in which the caller lists the
    // members: bob, alice and alice, bob give the same bytes.
    ids.sort();
    const QByteArray nonce = E2eeCrypto::randomBytes(E2eeCrypto::gcmNonceSize);
    // Ties the ciphertext to the folder and its members. For folder 42 with the members bob and
    // alice this is the heading line, then 42, alice and bob on lines of their own. The bytes are
    // not stored; a reader has to rebuild them exactly or decryption fails. The counter is not
    // among them: in this format callers place it inside the encrypted files document.
    const QByteArray aad = "vandra folder metadata v1\n" + FakeE2eeServer::numericId(folderId) + '\n'
        + ids.join(QLatin1Char('\n')).toUtf8();
    const auto cipher = E2eeCrypto::aesGcmEncrypt(folderKey, nonce,
        QJsonDocument(filesDocument).toJson(QJsonDocument::Compact), aad);
    // Version 1 has no signature and no signer, so knowing the folder key is enough to produce
    // such a document.
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), 1}, {QStringLiteral("users"), entries},
                             {QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64())},
                             {QStringLiteral("ciphertext"), QString::fromLatin1(cipher->toBase64())}})
        .toJson(QJsonDocument::Compact);
}

/// The files document of signed metadata, opened with the folder key.
QJsonObject filesDocument(const QByteArray &metadata, const QByteArray &folderKey, const QByteArray &folderId)
{
    // Works on the signed format only, where users, nonce, ciphertext and counter sit in the inner
    // document that the signature covers.
    const QJsonObject document = FakeE2eeServer::signedDocument(metadata);
    // The ids are taken in the order the document lists them and passed on that way as part of the
    // additional data.
    QStringList ids;
    for (const auto &user : document.value(QStringLiteral("users")).toArray())
        ids.append(user.toObject().value(QStringLiteral("userId")).toString());
    // Folder id, counter and member ids all take part in the authentication. A document read with
    // another counter, say 5 where it was encrypted with 4, does not decrypt even with the right
    // key.
    const auto plain = E2eeCrypto::aesGcmDecrypt(folderKey,
        QByteArray::fromBase64(document.value(QStringLiteral("nonce")).toString().toLatin1()),
        QByteArray::fromBase64(document.value(QStringLiteral("ciphertext")).toString().toLatin1()),
        FolderMetadata::additionalData(FakeE2eeServer::numericId(folderId),
            document.value(QStringLiteral("counter")).toInteger(), ids));
    // A failed decryption gives an empty object rather than an error, so callers pass a folder key
    // they have already checked.
    return plain ? QJsonDocument::fromJson(*plain).object() : QJsonObject();
}

} // namespace

/// A server acting against its users: every change it makes to what an encrypted folder holds is
/// detected, nothing is removed or overwritten on the device, and no folder key ever reaches a key
/// the server holds.
class TestE2eeHostileServer : public QObject {
    Q_OBJECT

private:
    // Supplies the directories that hold the devices' local folders and journals.
    TestEnv _env;
    // Replaced before each data row by init(). Devices are built on it and are local to the test
    // functions, so they are gone before the next server takes its place.
    std::unique_ptr<FakeE2eeServer> _server;
    // Counts up over the whole run and is not reset between rows, so no two devices share a name
    // or a local directory.
    int _devices = 0;
    // Keys the server holds, made once: key generation is the slow part of every row.
    ServerKey _mallory;
    // Names bob, but over a key of the server's. Bob's genuine key is _bobKey.
    ServerKey _fakeBob;
    // Offered as carol's certificate although the name in it is dave, so the two names disagree.
    ServerKey _fakeCarol;
    // The name is right this time; only the size of the key, 1024 bits, is wrong.
    ServerKey _shortCarol;
    // Belongs to bob himself and not to the server, so it is left out of the keys tried against
    // the stored metadata. The certificate for it is issued anew by the server of each test that
    // needs bob.
    QByteArray _bobKey;

    // Gives a device with an empty local folder and a journal, but without keys. The caller
    // decides with initialize() whether it sets up encryption for the account (true) or joins with
    // an existing mnemonic (false).
    std::unique_ptr<E2eeDevice> makeDevice()
    {
        ++_devices;
        auto device = std::make_unique<E2eeDevice>(*_server, QStringLiteral("hostile%1").arg(_devices),
            _env.makeDir(QStringLiteral("hostile%1").arg(_devices)));
        newJournal(*device);
        return device;
    }

    // Gives the device an empty journal over the same local folder, as when a sync folder is set
    // up again. The trust file belongs to the account and is not touched here, which is what
    // several tests rely on.
    void newJournal(E2eeDevice &device)
    {
        // The number is that of the device made last, which need not be the one passed in. The
        // eight random hex digits keep the names apart, also when one device gets a second
        // journal.
        device.newJournal(_env.root()
            + QStringLiteral("/hostile%1-%2.db")
                  .arg(_devices)
                  .arg(QString::fromLatin1(E2eeCrypto::randomBytes(4).toHex())));
    }

    // Runs the job that adds a user to the folder "secret", or removes one, and waits for it. The
    // result is the job's code, 200 on success, with its text in message when the caller asks for
    // it; -1 means that it did not finish in time.
    static int changeUsers(E2eeDevice &device, UpdateE2eeFolderUsersMetadataJob::Operation operation,
        const QString &user, QString *message = nullptr)
    {
        auto *job = new UpdateE2eeFolderUsersMetadataJob(device.account, device.journal.get(), QStringLiteral("/"),
            operation, QStringLiteral("/secret"), user);
        // The spy has to exist before start(), or a job that ends at once would be missed. The
        // code and the text are read from the recorded arguments, not from the job itself.
        QSignalSpy finished(job, &UpdateE2eeFolderUsersMetadataJob::finished);
        job->start();
        // A timeout leaves message untouched. Tests that expect a refusal also require a text, so
        // a job that hangs cannot pass for one that refused.
        if (!finished.wait())
            return -1;
        if (message)
            *message = finished.first().at(1).toString();
        return finished.first().first().toInt();
    }

    // Translates a local path into the path on the server, where names inside an encrypted folder
    // are random. The answer comes from the device's journal, so it has to be asked after a sync
    // and before the journal is replaced.
    static QString serverPathOf(E2eeDevice &device, const QString &path)
    {
        SyncJournalFileRecord rec;
        device.journal->getFileRecord(path, &rec);
        return rec.e2eMangledName();
    }

    // Opens the folder key with the device's own private key, from whatever the server stores at
    // this moment. Tests therefore call it while the metadata is still genuine. The result is
    // empty if this user has no entry or the entry cannot be decrypted.
    QByteArray folderKeyFor(E2eeDevice &device, const QString &serverPath)
    {
        const QJsonObject document = FakeE2eeServer::signedDocument(_server->metadata(_server->fileIdOf(serverPath)));
        for (const auto &user : document.value(QStringLiteral("users")).toArray()) {
            if (user.toObject().value(QStringLiteral("userId")).toString() == _server->user()) {
                const auto key = device.account->e2e()->decryptWithPrivateKey(QByteArray::fromBase64(
                    user.toObject().value(QStringLiteral("encryptedKey")).toString().toLatin1()));
                return key ? *key : QByteArray();
            }
        }
        return {};
    }

    /// Whether the server received a change of the folder or below it since the requests were cleared.
    bool wroteBelow(const QString &folder) const
    {
        // Reads count as no change, and metadata stored through other paths is not seen here;
        // tests compare that separately. The slash in the comparison keeps "secretly/a" from
        // counting as a change below "secret". The folder is given by its server path.
        for (const auto &request : _server->http().requests()) {
            const QString at = _server->davRoot() + QLatin1Char('/') + folder;
            if ((request.method == "PUT" || request.method == "MKCOL" || request.method == "DELETE"
                    || request.method == "MOVE")
                && (request.path == at || request.path.startsWith(at + QLatin1Char('/'))))
                return true;
        }
        return false;
    }

    /// Whether any key the server holds opens a folder key from any metadata it stores.
    bool serverOpensAFolderKey(const QList<QByteArray> &serverKeys)
    {
        // Looks at the metadata as it is stored now, so a test calls it after the device has had
        // its chance to write.
        for (auto it = _server->entries().cbegin(); it != _server->entries().cend(); ++it) {
            const QByteArray metadata = _server->metadata(it->fileId);
            // A clear folder, or one without metadata, has no wrapped key to try.
            if (!it->encrypted || metadata.isEmpty())
                continue;
            // The signed format keeps its users in the inner document. If there is none, the
            // metadata is in the earlier format, with the users at the top level, and is read that
            // way instead.
            QJsonObject document = FakeE2eeServer::signedDocument(metadata);
            if (document.isEmpty())
                document = QJsonDocument::fromJson(metadata).object();
            for (const auto &user : document.value(QStringLiteral("users")).toArray()) {
                const QByteArray wrapped = QByteArray::fromBase64(
                    user.toObject().value(QStringLiteral("encryptedKey")).toString().toLatin1());
                // The name an entry stands under is ignored and each server key is tried on it. A
                // folder key wrapped for the false certificate of bob would sit under bob's name,
                // and a search by name would miss it.
                for (const QByteArray &key : serverKeys) {
                    if (E2eeCrypto::rsaDecrypt(key, wrapped))
                        return true;
                }
            }
        }
        return false;
    }

    /// Moves the children of each folder into the other; the folders keep their names and ids.
    void swapContents(const QString &one, const QString &two)
    {
        // The moved entries wait in a map of their own. Put straight into the listing, an entry
        // moved from the first folder to the second could be met again later in the loop and moved
        // back.
        QMap<QString, FakeE2eeServer::Entry> moved;
        for (auto it = _server->entries().begin(); it != _server->entries().end();) {
            if (it.key().startsWith(one + QLatin1Char('/'))) {
                // Only the prefix changes: with "secret/A" and "secret/B", "secret/A/f" loses its
                // first eight characters and becomes "secret/B/f".
                moved.insert(two + it.key().mid(one.size()), it.value());
            } else if (it.key().startsWith(two + QLatin1Char('/'))) {
                moved.insert(one + it.key().mid(two.size()), it.value());
            } else {
                // Only entries that stay advance the iterator here; for the others erase() already
                // returns the next one.
                ++it;
                continue;
            }
            it = _server->entries().erase(it);
        }
        // Done in one step after the loop. Calling the function a second time with the same
        // folders undoes the swap, which is how a test restores the genuine state.
        _server->entries().insert(moved);
    }

    /// Removes the folder and everything below it; the entries by path relative to the folder ("" for itself).
    QMap<QString, FakeE2eeServer::Entry> takeTree(const QString &folder)
    {
        // The keys keep their leading slash: of "secret" and "secret/ab" remain "" and "/ab".
        // Appending them to another folder's path gives the same tree there.
        QMap<QString, FakeE2eeServer::Entry> taken;
        for (auto it = _server->entries().begin(); it != _server->entries().end();) {
            // The folder itself or something behind its slash; a neighbour such as "secretly"
            // stays.
            if (it.key() == folder || it.key().startsWith(folder + QLatin1Char('/'))) {
                taken.insert(it.key().mid(folder.size()), it.value());
                it = _server->entries().erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

    // The counterpart of takeTree(). The entries keep their ids, flags and bodies, so taking a
    // tree and putting it elsewhere looks to the device like a move on the server. An entry
    // already at such a path is replaced, with its id.
    void putTree(const QString &folder, const QMap<QString, FakeE2eeServer::Entry> &tree)
    {
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            _server->entries().insert(folder + it.key(), it.value());
    }

    // The folder's own entry stays, with its id and its encrypted flag; only what lies below it
    // goes.
    void dropChildren(const QString &folder)
    {
        for (auto it = _server->entries().begin(); it != _server->entries().end();) {
            if (it.key().startsWith(folder + QLatin1Char('/')))
                it = _server->entries().erase(it);
            else
                ++it;
        }
    }

    // Gives the named entries a new ETag, so that the device looks at them again in its next run.
    // Call it after the listing has been changed, and name only paths that exist: an unknown path
    // would be created as a blank entry.
    void changed(const QStringList &paths)
    {
        const QByteArray etag = E2eeCrypto::randomBytes(6).toHex();
        for (const QString &path : paths)
            _server->entries()[path].etag = etag;
        // The root, under the empty path, gets the new tag in each case. A device that finds the
        // root unchanged has no reason to look below it, so the fault would go unnoticed.
        _server->entries()[QString()].etag = etag;
    }

private slots:
    // Runs once before all rows: settings that hold for the whole process, and the keys that are
    // slow to make.
    void initTestCase()
    {
        // A small number of iterations, because nearly every row sets up at least one device and
        // derives keys for it.
        ClientSideEncryption::setKeyDerivationIterations(1000);
        // The tests write a file and sync at once. With a minimum age the file could be held back
        // as too fresh, and a missing upload would then prove nothing.
        SyncEngine::setMinimumFileAgeForUpload(0);
        _mallory = serverKey(QStringLiteral("mallory"));
        _fakeBob = serverKey(QStringLiteral("bob"));
        // The name passed here is deliberately not carol: this certificate is later published
        // under her name.
        _fakeCarol = serverKey(QStringLiteral("dave"));
        _shortCarol = serverKey(QStringLiteral("carol"), 1024);
        _bobKey = E2eeCrypto::generatePrivateKey();
        // An empty certificate would be refused for that reason alone, and the rows built on it
        // would pass without testing what they are for.
        QVERIFY(!_mallory.certificate.isEmpty() && !_fakeBob.certificate.isEmpty() && !_fakeCarol.certificate.isEmpty()
            && !_shortCarol.certificate.isEmpty());
    }

    // Qt Test calls this before each data row, so no folder, metadata, route or recorded request
    // is carried over from the row before.
    void init()
    {
        _server = std::make_unique<FakeE2eeServer>();
        QVERIFY(_server->listen());
    }

    // Each row names a fault, the local path of the item that must fail, and how far the fault
    // reaches. The fault text selects a branch in the test, so a new row needs a branch of its own
    // there.
    void hostileServerIsDetected_data()
    {
        QTest::addColumn<QString>("fault");
        // The item that carries the error; empty when a job refuses the change.
        QTest::addColumn<QString>("failing");
        // Only consulted where the failing item is not "secret": it then tells the swapped
        // sub-folders from the damaged bodies, which are put right in different ways.
        QTest::addColumn<bool>("folderWide");

        QTest::newRow("a member's certificate swapped, metadata signed with the swapped key") << "swap and sign"
                                                                                              << "secret" << true;
        QTest::newRow("a member's certificate swapped in the stored metadata") << "swap in place"
                                                                               << "secret" << true;
        QTest::newRow("metadata forged with a folder key the server chose, signed by a non-member")
            << "forged by non-member"
            << "secret" << true;
        QTest::newRow("metadata forged under a member's name with the server's key") << "forged under member's name"
                                                                                     << "secret" << true;
        QTest::newRow("metadata without a signature") << "unsigned"
                                                      << "secret" << true;
        QTest::newRow("a higher counter after a key leak, signed by a non-member") << "leaked key counter"
                                                                                   << "secret" << true;
        QTest::newRow("the earlier unsigned format after a signed one") << "downgrade"
                                                                        << "secret" << true;
        QTest::newRow("metadata rolled back for a device with a new journal") << "rollback new journal"
                                                                              << "secret" << true;
        QTest::newRow("metadata of another folder") << "other folder"
                                                    << "secret" << true;
        // The error belongs to the folder and not to the file: the signed metadata still names a
        // body that the listing no longer shows.
        QTest::newRow("a file hidden from the listing") << "hidden file"
                                                        << "secret" << true;
        QTest::newRow("two sub-folders' contents swapped, their ids kept") << "swapped folders"
                                                                           << "secret/sub1" << true;
        // Folder and metadata are genuine here, so only the one file is in error and the rest of
        // the folder may go on syncing.
        QTest::newRow("a body truncated") << "truncated body"
                                          << "secret/a.txt" << false;
        QTest::newRow("two bodies swapped") << "swapped bodies"
                                            << "secret/a.txt" << false;
        // From here three rows have no failing item. They try to add a user with a certificate
        // that must not be accepted, and nothing may be stored for it.
        QTest::newRow("a server-chosen key for a user this account knows") << "known user's key"
                                                                           << "" << false;
        QTest::newRow("a new user's certificate naming another user") << "other common name"
                                                                      << "" << false;
        QTest::newRow("a new user's key shorter than 2048 bits") << "short key"
                                                                 << "" << false;
        QTest::newRow("a top-level encrypted folder listed without its flag") << "unflagged"
                                                                              << "secret" << true;
        QTest::newRow("a member the server invents, signing with its own key") << "invented member"
                                                                               << "secret" << true;
        QTest::newRow("a removed member writes again") << "removed member writes"
                                                       << "secret" << true;
        QTest::newRow("a sub-folder listed as the top-level folder") << "sub-folder as top level"
                                                                     << "secret" << true;
        QTest::newRow("metadata rolled back for a device that lost its trust file") << "rollback lost trust"
                                                                                    << "secret" << true;
        QTest::newRow("a top-level encrypted folder hidden from the listing") << "hidden folder"
                                                                              << "secret" << true;
        QTest::newRow("a top-level encrypted folder listed as a file") << "folder as file"
                                                                       << "secret" << true;
        QTest::newRow("the genuine metadata padded above the size bound") << "oversized"
                                                                          << "secret" << true;
    }

    void hostileServerIsDetected()
    {
        QFETCH(QString, fault);
        QFETCH(QString, failing);
        QFETCH(bool, folderWide);

        // The genuine state comes first: an encrypted folder with two files and two sub-folders,
        // shared with bob and fully synced, so that a later error can only come from the fault.
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        _server->addFolder(QStringLiteral("secret"));
        // The folder has to be known to the device as an ordinary one before it is encrypted.
        QVERIFY(one->sync());
        QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("/secret/a.txt"), "alpha");
        writeFile(one->local + QStringLiteral("/secret/b.txt"), "bravo");
        writeFile(one->local + QStringLiteral("/secret/sub1/x.txt"), "x-ray");
        writeFile(one->local + QStringLiteral("/secret/sub2/y.txt"), "yankee");
        QVERIFY(one->sync());
        // Bob is a member: this account pins his certificate.
        const QByteArray bobCertificate = _server->addOtherUser(QStringLiteral("bob"),
            *E2eeCrypto::makeCsr(_bobKey, QStringLiteral("bob")));
        QVERIFY(!bobCertificate.isEmpty());
        // Adding bob makes the device accept his certificate. Later rows show it another one under
        // the same name.
        QCOMPARE(changeUsers(*one, UpdateE2eeFolderUsersMetadataJob::Add, QStringLiteral("bob")), 200);
        QVERIFY(one->sync());

        const QByteArray secretId = _server->fileIdOf(QStringLiteral("secret"));
        const QByteArray aliceCertificate = one->account->e2e()->certificatePem();
        // The server paths are looked up now, because one of the rows below replaces the journal
        // they come from.
        const QString a = serverPathOf(*one, QStringLiteral("secret/a.txt"));
        const QString b = serverPathOf(*one, QStringLiteral("secret/b.txt"));
        const QString sub1 = serverPathOf(*one, QStringLiteral("secret/sub1"));
        const QString sub2 = serverPathOf(*one, QStringLiteral("secret/sub2"));
        const ServerKey &mallory = _mallory;
        const ServerKey &fakeBob = _fakeBob;
        // The keys the server could open a folder key with. Bob's own key is not among them: he
        // was a member, so a folder key wrapped for him is no fault.
        const QList<QByteArray> serverKeys{_mallory.key, _fakeBob.key, _fakeCarol.key, _shortCarol.key};

        // Both rollback rows need a second genuine version. The new file is written here, the
        // current metadata is kept as the older version, and only then does a sync store the next
        // one.
        const bool rollback = fault.startsWith(QLatin1String("rollback"));
        if (rollback)
            writeFile(one->local + QStringLiteral("/secret/c.txt"), "charlie");
        // Done before the snapshot below, so that the stored version, its counter and its hash are
        // those after bob's removal.
        if (fault == QLatin1String("removed member writes")) {
            QCOMPARE(changeUsers(*one, UpdateE2eeFolderUsersMetadataJob::Remove, QStringLiteral("bob")), 200);
            QVERIFY(one->sync());
        }
        // Has to be read before the sync on the next lines, which replaces it in the rollback
        // rows.
        const QByteArray older = _server->metadata(secretId);
        if (rollback)
            QVERIFY(one->sync());
        // Only after the sync, so that the newer version has been seen and the trust file is what
        // remembers it.
        if (fault == QLatin1String("rollback new journal"))
            newJournal(*one);
        // The other half of the pair: the trust file goes and the journal stays.
        if (fault == QLatin1String("rollback lost trust"))
            QVERIFY(QFile::remove(E2eeTrustStore(one->account->id()).fileName()));
        // The snapshot is taken after the preparations of all rows. It is what the device last
        // accepted, and what most rows go back to after the error.
        const QByteArray intact = _server->metadata(secretId);
        const auto intactEntries = _server->entries();
        // Forged documents are numbered above this, so that an old counter is not the reason for
        // refusing them.
        const qint64 counter = FakeE2eeServer::signedDocument(intact).value(QStringLiteral("counter")).toInteger();
        // Read while the stored metadata is still genuine; after the fault this might open a key
        // the server chose, or none.
        const QByteArray folderKey = folderKeyFor(*one, QStringLiteral("secret"));
        QVERIFY(!folderKey.isEmpty());

        // What the server writes in place of a member: a file of its own and a key it chose.
        auto forged = [&](const QList<FolderMetadata::UserWithFolderAccess> &users,
                          const FolderMetadata::Signer &signer) {
            // Starts a new document for the same folder id instead of changing the stored one, so
            // nothing of the genuine content is in it.
            FolderMetadata metadata = FolderMetadata::create(secretId, users);
            metadata.addFile({FolderMetadata::newEncryptedName(), QStringLiteral("written by the server.txt"),
                E2eeCrypto::randomBytes(32), E2eeCrypto::randomBytes(12), QStringLiteral("text/plain")});
            // Stops at the first counter above the stored one, for instance 5 if the stored
            // version has 4. By its number alone the forgery looks like the next version.
            while (metadata.counter() <= counter)
                metadata.increaseCounter();
            // If serialize() gives nothing, the lambda returns an empty array, and the metadata
            // stored would then be empty instead of forged.
            const auto json = metadata.serialize(signer);
            return json ? *json : QByteArray();
        };
        // The same with no files at all, naming the stored version as its predecessor as a member's
        // would: read as the truth, it would empty the folder on the device.
        auto emptied = [&](const QList<FolderMetadata::UserWithFolderAccess> &users,
                           const FolderMetadata::Signer &signer) {
            FolderMetadata metadata = FolderMetadata::create(secretId, users);
            // With the right predecessor and a higher counter, this document fits the history in
            // both respects. What is left to object to is who signed it.
            metadata.setPredecessor(FolderMetadata::documentHash(intact));
            while (metadata.counter() <= counter)
                metadata.increaseCounter();
            const auto json = metadata.serialize(signer);
            return json ? *json : QByteArray();
        };
        // From here on the record holds only what follows the genuine setup, so the uploads made
        // above are not taken for writes into a folder in error.
        _server->http().clearRequests();
        QString refusal;
        if (fault == QLatin1String("swap and sign")) {
            // Member list, signer and signature agree with each other here. The contradiction is
            // with the certificate the device already knows for bob.
            _server->setMetadata(secretId,
                forged({{QStringLiteral("alice"), aliceCertificate}, {QStringLiteral("bob"), fakeBob.certificate}},
                    signerAs(QStringLiteral("bob"), fakeBob)));
        } else if (fault == QLatin1String("swap in place")) {
            // The mildest change of all: the stored document stays as it is, including bob's
            // wrapped key, and only the text of his certificate is replaced.
            QJsonObject document = FakeE2eeServer::signedDocument(intact);
            QJsonArray users = document.value(QStringLiteral("users")).toArray();
            for (int i = 0; i < users.size(); ++i) {
                QJsonObject user = users.at(i).toObject();
                if (user.value(QStringLiteral("userId")).toString() == QLatin1String("bob")) {
                    user.insert(QStringLiteral("certificate"), QString::fromUtf8(fakeBob.certificate));
                    // Values taken out of a QJsonArray are copies, so the changed user has to be
                    // put back into the array, and the array back into the document below.
                    users[i] = user;
                }
            }
            document.insert(QStringLiteral("users"), users);
            _server->setMetadata(secretId, FakeE2eeServer::withSignedDocument(intact, document));
        } else if (fault == QLatin1String("forged by non-member")) {
            // Mallory signs but is not in the member list, so the document itself gives no ground
            // for the signature.
            _server->setMetadata(secretId,
                forged({{QStringLiteral("alice"), aliceCertificate}}, signerAs(QStringLiteral("mallory"), mallory)));
        } else if (fault == QLatin1String("forged under member's name")) {
            // Name and certificate are both alice's own, while the signing function still uses the
            // server's key. The signature therefore does not match the certificate shown with it.
            FolderMetadata::Signer signer = signerAs(QStringLiteral("alice"), mallory);
            signer.certificatePem = aliceCertificate;
            _server->setMetadata(secretId, forged({{QStringLiteral("alice"), aliceCertificate}}, signer));
        } else if (fault == QLatin1String("unsigned")) {
            // Only the signature is taken out. The version, the signer's name and the signed text
            // stay, so the document still presents itself as the signed format.
            QJsonObject root = QJsonDocument::fromJson(intact).object();
            root.remove(QStringLiteral("signature"));
            _server->setMetadata(secretId, QJsonDocument(root).toJson(QJsonDocument::Compact));
        } else if (fault == QLatin1String("leaked key counter")) {
            // The server knows the folder key: it rewrites the document with a counter far ahead.
            QJsonObject document = FakeE2eeServer::signedDocument(intact);
            // The ids are part of the additional data, so the document can only be encrypted again
            // with the same members in the same order.
            QStringList ids;
            for (const auto &user : document.value(QStringLiteral("users")).toArray())
                ids.append(user.toObject().value(QStringLiteral("userId")).toString());
            // Starting from the genuine content and emptying only the list of files keeps whatever
            // else the document holds, such as its sub-folders.
            QJsonObject files = filesDocument(intact, folderKey, secretId);
            files.insert(QStringLiteral("files"), QJsonObject());
            // A GCM nonce must not be used twice with one key, and this is the genuine folder key,
            // so the changed content gets a new one.
            const QByteArray nonce = E2eeCrypto::randomBytes(12);
            // The counter stands in the document and in the additional data and has to agree in
            // both: a stored 4 becomes 104 in each. If they differed, decryption would fail and
            // the signer would not be what is tested.
            document.insert(QStringLiteral("counter"), counter + 100);
            document.insert(QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64()));
            document.insert(QStringLiteral("ciphertext"),
                QString::fromLatin1(
                    E2eeCrypto::aesGcmEncrypt(folderKey, nonce, QJsonDocument(files).toJson(QJsonDocument::Compact),
                        FolderMetadata::additionalData(FakeE2eeServer::numericId(secretId), counter + 100, ids))
                        ->toBase64()));
            // The signature is made over exactly these bytes, which travel as a string in the
            // outer document. Serializing them again could give other bytes and a signature that
            // does not match.
            const QByteArray bytes = QJsonDocument(document).toJson(QJsonDocument::Compact);
            _server->setMetadata(secretId,
                QJsonDocument(
                    QJsonObject{{QStringLiteral("version"), 2}, {QStringLiteral("metadata"), QString::fromUtf8(bytes)},
                        {QStringLiteral("signedBy"), QStringLiteral("mallory")},
                        {QStringLiteral("signerCertificate"), QString::fromUtf8(mallory.certificate)},
                        {QStringLiteral("signature"),
                            QString::fromLatin1(E2eeCertificates::sign(mallory.key, bytes)->toBase64())}})
                    .toJson(QJsonDocument::Compact));
        } else if (fault == QLatin1String("downgrade")) {
            // The earlier format carries its counter in the files document. It is set one above
            // the stored counter and encrypted with the genuine folder key, so neither the number
            // nor the key gives the document away.
            QJsonObject files = filesDocument(intact, folderKey, secretId);
            files.insert(QStringLiteral("counter"), counter + 1);
            files.insert(QStringLiteral("files"), QJsonObject());
            _server->setMetadata(secretId,
                legacyMetadata(secretId, {{QStringLiteral("alice"), aliceCertificate}}, folderKey, files));
        } else if (rollback) {
            // Genuine and correctly signed, but one version behind what the device has already
            // seen.
            _server->setMetadata(secretId, older);
        } else if (fault == QLatin1String("unflagged")) {
            // Everything else stays, children and metadata included; the folder merely looks like
            // a clear one, into which files would go up readable.
            _server->entries()[QStringLiteral("secret")].encrypted = false;
            changed({QStringLiteral("secret")});
        } else if (fault == QLatin1String("invented member")) {
            // Here the signer is in the member list, with a matching certificate and the right
            // predecessor. The list itself is the forgery, since no earlier member added mallory.
            _server->setMetadata(secretId,
                emptied({{QStringLiteral("alice"), aliceCertificate}, {QStringLiteral("mallory"), mallory.certificate}},
                    signerAs(QStringLiteral("mallory"), mallory)));
        } else if (fault == QLatin1String("removed member writes")) {
            // Nothing is false about bob's key or certificate, and the device knows both. What
            // counts is that the stored version, which this document names as its predecessor, no
            // longer has him as a member.
            FolderMetadata::Signer bob = signerAs(QStringLiteral("bob"), {_bobKey, bobCertificate});
            _server->setMetadata(secretId,
                emptied({{QStringLiteral("alice"), aliceCertificate}, {QStringLiteral("bob"), bobCertificate}}, bob));
        } else if (fault == QLatin1String("sub-folder as top level")) {
            // "secret" keeps its name but gets sub1's id, and sub1's children are listed in it.
            _server->entries()[QStringLiteral("secret")].fileId = intactEntries.value(sub1).fileId;
            // Runs over the snapshot while inserting into the live listing, so the entries added
            // under "secret" are not visited themselves.
            for (auto it = intactEntries.cbegin(); it != intactEntries.cend(); ++it) {
                if (it.key().startsWith(sub1 + QLatin1Char('/')))
                    _server->entries().insert(QStringLiteral("secret") + it.key().mid(sub1.size()), it.value());
            }
            changed({QStringLiteral("secret")});
        } else if (fault == QLatin1String("hidden folder") || fault == QLatin1String("folder as file")) {
            // Nothing signed says a top-level folder went: the listing alone would have it removed.
            for (auto it = _server->entries().begin(); it != _server->entries().end();) {
                // The folder and all below it go in one pass; erase() returns the next entry, so
                // only entries that stay advance the iterator.
                if (it.key() == QLatin1String("secret") || it.key().startsWith(QLatin1String("secret/")))
                    it = _server->entries().erase(it);
                else
                    ++it;
            }
            // In this variant the path is not free but taken by something of another kind, which a
            // plain comparison of listings would read as the folder having been replaced.
            if (fault == QLatin1String("folder as file"))
                _server->addFile(QStringLiteral("secret"), "a plain file");
            // Only the root gets a new ETag. Naming "secret" here would create a blank entry for
            // it where the folder is meant to be missing.
            changed({});
        } else if (fault == QLatin1String("oversized")) {
            // Outside what is signed, so the signature still holds; 17 MiB, above the bound of 16.
            QJsonObject root = QJsonDocument::fromJson(intact).object();
            // 17 * 1024 * 1024 is 17,825,792 characters, above a bound of 16,777,216 bytes. The
            // signed string inside is not touched.
            root.insert(QStringLiteral("padding"), QString(17 * 1024 * 1024, QLatin1Char('x')));
            _server->setMetadata(secretId, QJsonDocument(root).toJson(QJsonDocument::Compact));
        } else if (fault == QLatin1String("other folder")) {
            // A genuine document with a genuine signature, filed under the wrong folder. The
            // folder id within what is signed is what tells them apart.
            _server->setMetadata(secretId, _server->metadata(_server->fileIdOf(sub1)));
        } else if (fault == QLatin1String("hidden file")) {
            // The body leaves the listing while the metadata still names it.
            _server->entries().remove(a);
            changed({QStringLiteral("secret")});
        } else if (fault == QLatin1String("swapped folders")) {
            // Ids and metadata stay with the folders, so each folder's signed document now names
            // bodies that are listed in the other one.
            swapContents(sub1, sub2);
            changed({QStringLiteral("secret"), sub1, sub2});
        } else if (fault == QLatin1String("truncated body")) {
            // The metadata is left alone. A body is authenticated as a whole, so losing its last
            // five bytes is enough to make it fail.
            _server->entries()[a].content.chop(5);
            changed({QStringLiteral("secret"), a});
        } else if (fault == QLatin1String("swapped bodies")) {
            // Both bodies are genuine ciphertext, but each now stands under the name whose key and
            // nonce belong to the other.
            std::swap(_server->entries()[a].content, _server->entries()[b].content);
            changed({QStringLiteral("secret"), a, b});
        } else if (fault == QLatin1String("known user's key")) {
            // Bob is removed first so that he can be added again below. The device has met his
            // certificate before, and the server now hands out a different one.
            QCOMPARE(changeUsers(*one, UpdateE2eeFolderUsersMetadataJob::Remove, QStringLiteral("bob")), 200);
            _server->setPublicKey(QStringLiteral("bob"), fakeBob.certificate);
        } else if (fault == QLatin1String("other common name")) {
            // Carol is new to the device, so there is no earlier certificate to compare with; the
            // name in this one, dave, has to be enough for a refusal.
            _server->setPublicKey(QStringLiteral("carol"), _fakeCarol.certificate);
        } else if (fault == QLatin1String("short key")) {
            // Name and user agree here, and only the length of the key speaks against it.
            _server->setPublicKey(QStringLiteral("carol"), _shortCarol.certificate);
        } else {
            QFAIL("unknown fault");
        }

        if (failing.isEmpty()) {
            // Read after the fault, because removing bob above has itself stored a new version.
            const QByteArray before = _server->metadata(secretId);
            const QString user = fault == QLatin1String("known user's key") ? QStringLiteral("bob")
                                                                            : QStringLiteral("carol");
            QVERIFY(changeUsers(*one, UpdateE2eeFolderUsersMetadataJob::Add, user, &refusal) != 200);
            QVERIFY2(!refusal.isEmpty(), qPrintable(fault));
            // A refused change leaves no trace: the metadata is byte for byte the same, and the
            // folder lock is released, so later changes are not blocked.
            QCOMPARE(_server->metadata(secretId), before);
            QVERIFY(!_server->isLocked(secretId));
        } else {
            // The tree is read before the new file is added. That file gives the run something to
            // upload, without which finding no upload into the folder would mean little.
            const Tree before = readTree(one->local);
            writeFile(one->local + QStringLiteral("/secret/new.txt"), "fresh");
            QList<SyncFileItemPtr> items;
            QVERIFY(!one->sync(&items));
            // Items are looked up by local path, while the checks on requests use server paths.
            const auto item = itemFor(items, failing);
            QVERIFY2(item, qPrintable(failing));
            QCOMPARE(item->_status, SyncFileItem::NormalError);
            QVERIFY(!item->_errorString.isEmpty());
            // The new file must still be there and nothing else may differ: no file removed,
            // overwritten or added beside another.
            Tree expected = before;
            expected.insert(QStringLiteral("secret/new.txt"), "fresh");
            QCOMPARE(readTree(one->local), expected);
            // Then the genuine state comes back, and reads as before: nothing of the forgery stayed.
            if (failing == QLatin1String("secret")) {
                // With the top-level folder in error nothing may go up anywhere below it, the new
                // file included.
                QVERIFY2(!wroteBelow(failing), "a folder in error got changes");
                _server->setMetadata(secretId, intact);
                _server->entries() = intactEntries;
            } else if (folderWide) {
                // Only the two sub-folders are checked. The new file lies directly in "secret",
                // which is not in error in this row, so it may be uploaded.
                QVERIFY2(!wroteBelow(sub1) && !wroteBelow(sub2), "a folder in error got changes");
                // The second swap undoes the first. The whole listing is not put back here,
                // because that would drop what the failing run may have uploaded to "secret".
                swapContents(sub1, sub2);
            } else {
                // For the same reason only the two bodies are restored in the rows about damaged
                // files.
                _server->entries()[a].content = intactEntries.value(a).content;
                _server->entries()[b].content = intactEntries.value(b).content;
            }
            // New ETags again, or the device would have no reason to look at the restored entries.
            changed({QStringLiteral("secret"), sub1, sub2, a, b});
            QVERIFY(one->sync());
            QCOMPARE(readTree(one->local + QStringLiteral("/secret/sub1")), (Tree{{QStringLiteral("x.txt"), "x-ray"}}));
            QCOMPARE(readTree(one->local).value(QStringLiteral("secret/a.txt")), QByteArray("alpha"));
        }
        // Checked in all rows, the refused ones included, after the device's last chance to write.
        QVERIFY(!serverOpensAFolderKey(serverKeys));
    }

    /// Ids are the device's to pin: an id the device holds state for is never taken for a new folder
    /// or a folder being encrypted (nothing is written under it, nothing deleted), and a top-level
    /// folder keeps the id it had at its path in the sync folder, whatever the sync folder's journal.
    void idsAreTheDevicesToPin_data()
    {
        // The fault texts share beginnings (mkcol, encrypt, new journal) that the test matches as
        // groups, so a new text should not start with one of them by accident.
        QTest::addColumn<QString>("fault");
        // The item that carries the error; empty when a job refuses the change.
        QTest::addColumn<QString>("failing");

        QTest::newRow("a new sub-folder's MKCOL answered with a sibling's id") << "mkcol sibling"
                                                                               << "secret/sub3";
        QTest::newRow("a new sub-folder's MKCOL answered with its parent's id") << "mkcol parent"
                                                                                << "secret/sub3";
        QTest::newRow("a folder to encrypt listed with a known encrypted folder's id") << "encrypt encrypted id"
                                                                                       << "";
        QTest::newRow("a folder to encrypt listed with a clear folder's id") << "encrypt clear id"
                                                                             << "";
        QTest::newRow("a new journal, the folder under a new id signed by an invented user") << "new journal new id"
                                                                                             << "secret";
        QTest::newRow("a new journal, the folder under a new id without its flag") << "new journal unflagged"
                                                                                   << "secret";
        // The error is expected on "plain" and not on "secret", which keeps its place and its id.
        QTest::newRow("a clear folder listed as encrypted with the id of another") << "one id twice"
                                                                                   << "plain";
    }

    void idsAreTheDevicesToPin()
    {
        QFETCH(QString, fault);
        QFETCH(QString, failing);

        // Sets up one encrypted folder with a sub-folder, one clear folder with a file, and one
        // empty clear folder that is still to be encrypted.
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        _server->addFolder(QStringLiteral("secret"));
        _server->addFolder(QStringLiteral("plain"));
        _server->addFolder(QStringLiteral("fresh"));
        QVERIFY(one->sync());
        QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("/secret/a.txt"), "alpha");
        writeFile(one->local + QStringLiteral("/secret/sub1/x.txt"), "x-ray");
        writeFile(one->local + QStringLiteral("/plain/p.txt"), "papa");
        QVERIFY(one->sync());
        const QByteArray secretId = _server->fileIdOf(QStringLiteral("secret"));
        const QString sub1 = serverPathOf(*one, QStringLiteral("secret/sub1"));
        const QByteArray sub1Id = _server->fileIdOf(sub1);
        const QByteArray aliceCertificate = one->account->e2e()->certificatePem();
        // The genuine metadata of both encrypted folders, compared at the end. A document written
        // under a borrowed id would replace one of these.
        QMap<QByteArray, QByteArray> stored;
        for (const QByteArray &id : {secretId, sub1Id})
            stored.insert(id, _server->metadata(id));
        // Taken before the fault; the rows that create files locally add them to it themselves.
        Tree expected = readTree(one->local);
        // The answer to a request that flags a folder as encrypted. With a success here, a device
        // that went along with the false id would not be stopped by that step failing.
        const auto ocsOk = Reply::json(R"({"ocs":{"meta":{"status":"ok","statuscode":200,"message":""},"data":{}}})");

        if (fault.startsWith(QLatin1String("mkcol"))) {
            // The server answers the new folder's MKCOL with a known id, and goes along with whatever follows.
            const QByteArray taken = fault == QLatin1String("mkcol sibling") ? sub1Id : secretId;
            // Matches only a direct child of "secret" with a random name of 32 hex digits. The
            // handler runs later, during the sync, so it keeps its own copy of the id.
            _server->http().route("MKCOL",
                QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(_server->davRoot())
                    + QStringLiteral("/secret/[0-9a-f]{32}$")),
                [this, taken](const RecordedRequest &request) {
                    // The folder is also entered in the listing under the borrowed id, so that
                    // later requests and the second run find the server's story consistent.
                    FakeE2eeServer::Entry entry;
                    entry.dir = true;
                    entry.etag = "made";
                    entry.fileId = taken;
                    entry.encrypted = true;
                    // The request path without the DAV root and the slash after it is the key the
                    // listing uses.
                    _server->entries().insert(request.path.mid(_server->davRoot().size() + 1), entry);
                    return Reply::text(201).header("OC-FileId", taken);
                });
            _server->http().route("PUT",
                QRegularExpression(
                    QStringLiteral("/encrypted/") + QString::fromLatin1(FakeE2eeServer::numericId(taken)) + "$"),
                ocsOk);
            // Creating the local sub-folder is what makes the device send the MKCOL in the next
            // run.
            writeFile(one->local + QStringLiteral("/secret/sub3/z.txt"), "zulu");
            // Directories appear in a tree with a trailing slash and no content, so the new folder
            // needs an entry besides its file.
            expected.insert(QStringLiteral("secret/sub3/"), "");
            expected.insert(QStringLiteral("secret/sub3/z.txt"), "zulu");
        } else if (fault.startsWith(QLatin1String("encrypt"))) {
            // Encrypting it would flag that folder and write a first document for it, empty: the
            // device would then remove the other folder's files as removed on the server.
            _server->entries()[QStringLiteral("fresh")].fileId = fault == QLatin1String("encrypt encrypted id")
                ? secretId
                : _server->fileIdOf(QStringLiteral("plain"));
        } else if (fault.startsWith(QLatin1String("new journal"))) {
            // The sync folder is set up again over the same local folder; the server shows another folder there.
            newJournal(*one);
            // With its children gone from the listing, the local files would look like new ones to
            // upload to a device whose journal is empty.
            dropChildren(QStringLiteral("secret"));
            const QByteArray otherId = "99990001ocx";
            _server->entries()[QStringLiteral("secret")].fileId = otherId;
            // Without the flag the folder would pass for a clear one, and a.txt would go up
            // readable; with it, the device is shown a first document that looks complete.
            if (fault == QLatin1String("new journal unflagged")) {
                _server->entries()[QStringLiteral("secret")].encrypted = false;
            } else {
                // Alice is listed too, so the document can be opened with her key. Apart from who
                // signed it, it is a usable first version for the new id.
                FolderMetadata metadata = FolderMetadata::create(otherId,
                    {{QStringLiteral("alice"), aliceCertificate}, {QStringLiteral("mallory"), _mallory.certificate}});
                QVERIFY(metadata.increaseCounter());
                _server->setMetadata(otherId, *metadata.serialize(signerAs(QStringLiteral("mallory"), _mallory)));
            }
            changed({QStringLiteral("secret")});
        } else if (fault == QLatin1String("one id twice")) {
            // A clear folder listed as encrypted under the id of "secret", with its contents.
            dropChildren(QStringLiteral("plain"));
            // A copy of the listing is walked because entries are added to the live one. Dropping
            // the six characters of "secret" turns "secret/ab" into "plain/ab".
            const auto entries = _server->entries();
            for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
                if (it.key().startsWith(QLatin1String("secret/")))
                    _server->entries().insert(QStringLiteral("plain") + it.key().mid(6), it.value());
            }
            // From here two paths carry one id, and the metadata stored under that id is genuine
            // for both.
            _server->entries()[QStringLiteral("plain")].fileId = secretId;
            _server->entries()[QStringLiteral("plain")].encrypted = true;
            changed({QStringLiteral("plain")});
        } else {
            QFAIL("unknown fault");
        }
        // The setup's own uploads must not show up in the checks on requests below.
        _server->http().clearRequests();

        if (failing.isEmpty()) {
            QString error;
            // The refusal has to come as a result with a text the user can be shown, not merely as
            // nothing happening.
            QCOMPARE(one->encrypt(*_server, QStringLiteral("fresh"), &error), int(EncryptFolderJob::Error));
            QVERIFY(!error.isEmpty());
            // Listing the folder is allowed, since that is how the device learns the id. A lock, a
            // flag or a document would mean that it had begun to encrypt.
            for (const auto &request : _server->http().requests())
                QVERIFY2(request.method == "PROPFIND", request.method + ' ' + request.path.toUtf8());
        } else {
            // Twice: a forgery taken in the first run would show in the second.
            for (int run = 0; run < 2; ++run) {
                QList<SyncFileItemPtr> items;
                QVERIFY(!one->sync(&items));
                const auto item = itemFor(items, failing);
                QVERIFY2(item, qPrintable(failing));
                QCOMPARE(item->_status, SyncFileItem::NormalError);
                QVERIFY(!item->_errorString.isEmpty());
                // Compared after each run, so a removal that only happens in the second one is
                // found as well.
                QCOMPARE(readTree(one->local), expected);
            }
            // Deletions are only looked for under the DAV root, where files and folders are; the
            // next check finds a folder being flagged as encrypted.
            for (const auto &request : _server->http().requests()) {
                QVERIFY2(request.method != "DELETE" || !request.path.startsWith(_server->davRoot()),
                    qPrintable(request.path));
                QVERIFY2(!request.path.contains(QLatin1String("/encrypted/")), qPrintable(request.path));
            }
            QVERIFY2(!wroteBelow(failing), "a folder in error got changes");
        }
        // Neither folder's document may have been replaced, whichever path the borrowed id was
        // shown under.
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            QCOMPARE(_server->metadata(it.key()), it.value());
    }

    /// A folder this device syncs in the clear, with files in it, that the server now flags encrypted:
    /// a first document signed by a user the server invents (listing nothing, or a file of its own)
    /// is an error of the folder, twice: no local file is removed or overwritten, nothing is uploaded,
    /// nothing pinned; once the user moved the files out, the folder is taken as the error says. Signed
    /// by this user (another device) or by a member this device pinned before, the folder is followed
    /// as encrypted.
    void clearFolderFlaggedEncrypted_data()
    {
        // Also decides the setup: for bob the test first builds another folder he is a member of,
        // so that the device knows him.
        QTest::addColumn<QString>("signer");
        // The file is listed as a.txt, a name the device already has locally with other content.
        QTest::addColumn<bool>("withFile");
        // The folder's ETag kept: its journal records stand in for its listing.
        QTest::addColumn<bool>("etagKept");
        // Rows that are followed are there to show that the guard does not refuse genuine changes.
        QTest::addColumn<bool>("followed");

        QTest::newRow("signed by a user the server invents, listing nothing") << "mallory" << false << false << false;
        QTest::newRow("signed by a user the server invents, listing a file of its own")
            << "mallory" << true << false << false;
        QTest::newRow("signed by a user the server invents, the folder's ETag kept")
            << "mallory" << false << true << false;
        QTest::newRow("signed by this user on another device") << "alice" << false << false << true;
        QTest::newRow("signed by a member this device pinned before") << "bob" << true << false << true;
    }

    void clearFolderFlaggedEncrypted()
    {
        QFETCH(QString, signer);
        QFETCH(bool, withFile);
        QFETCH(bool, etagKept);
        QFETCH(bool, followed);

        // The folder is an ordinary one so far: a.txt comes down from the server, so the device
        // has both a local file and a record of it.
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        _server->addFolder(QStringLiteral("plain"));
        _server->addFile(QStringLiteral("plain/a.txt"), "alpha");
        QVERIFY(one->sync());
        const QByteArray aliceCertificate = one->account->e2e()->certificatePem();
        QByteArray bobCertificate;
        // The pin is what separates bob from mallory in this test, and it can only come from an
        // earlier membership.
        if (signer == QLatin1String("bob")) {
            // Bob became known to this device as a member of another folder.
            bobCertificate = _server->addOtherUser(QStringLiteral("bob"),
                *E2eeCrypto::makeCsr(_bobKey, QStringLiteral("bob")));
            _server->addFolder(QStringLiteral("secret"));
            QVERIFY(one->sync());
            QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
            QCOMPARE(changeUsers(*one, UpdateE2eeFolderUsersMetadataJob::Add, QStringLiteral("bob")), 200);
        }
        // Written after the last sync, so the server has not seen it. It is the file that would be
        // uploaded if the folder were followed.
        writeFile(one->local + QStringLiteral("/plain/b.txt"), "bravo");

        // The folder is emptied, flagged and given a first document.
        const QByteArray plainId = _server->fileIdOf(QStringLiteral("plain"));
        // The readable files disappear from the listing, which for a clear folder would mean that
        // they were removed on the server.
        dropChildren(QStringLiteral("plain"));
        _server->entries()[QStringLiteral("plain")].encrypted = true;
        QList<FolderMetadata::UserWithFolderAccess> users{{QStringLiteral("alice"), aliceCertificate}};
        // The default signer is this user with the account's own key, as another device of the
        // same user would sign.
        FolderMetadata::Signer sign = FolderMetadata::signerFor(*one->account->e2e(), QStringLiteral("alice"));
        // The invented user is in the member list and signs, so the document is consistent in
        // itself.
        if (signer == QLatin1String("mallory")) {
            users.append({QStringLiteral("mallory"), _mallory.certificate});
            sign = signerAs(QStringLiteral("mallory"), _mallory);
        } else if (signer == QLatin1String("bob")) {
            users.append({QStringLiteral("bob"), bobCertificate});
            sign = signerAs(QStringLiteral("bob"), {_bobKey, bobCertificate});
        }
        FolderMetadata metadata = FolderMetadata::create(plainId, users);
        if (withFile) {
            // The file gets a key and a nonce of its own. Both are in the metadata, while only the
            // ciphertext is stored under the random name.
            const QByteArray key = E2eeCrypto::randomBytes(32);
            const QByteArray nonce = E2eeCrypto::randomBytes(12);
            const QString name = FolderMetadata::newEncryptedName();
            _server->addFile(QStringLiteral("plain/") + name, *E2eeCrypto::aesGcmEncrypt(key, nonce, "written", {}));
            metadata.addFile({name, QStringLiteral("a.txt"), key, nonce, QStringLiteral("text/plain")});
        }
        // One step up from the counter of a new document makes this its first version.
        QVERIFY(metadata.increaseCounter());
        _server->setMetadata(plainId, *metadata.serialize(sign));
        const QByteArray stored = _server->metadata(plainId);
        // The root gets a new ETag in both cases, so a run does take place. With its own tag kept,
        // "plain" gives the device only the flag as a sign that something changed.
        changed(etagKept ? QStringList() : QStringList{QStringLiteral("plain")});
        _server->http().clearRequests();
        // Holds a.txt with "alpha" and b.txt with "bravo", the state that must survive a refusal.
        Tree expected = readTree(one->local);

        if (followed) {
            QVERIFY(one->sync());
            // If the signer is accepted, the document decides: a listed a.txt arrives with the
            // content "written", and an unlisted one is removed as deleted on the server. The
            // unsynced b.txt stays in both cases.
            expected.insert(QStringLiteral("plain/a.txt"), "written");
            if (!withFile)
                expected.remove(QStringLiteral("plain/a.txt"));
            QCOMPARE(readTree(one->local), expected);
            SyncJournalFileRecord rec;
            // The local file is now treated as part of an encrypted folder: recorded as such,
            // stored under a random name, and without its text among the server's bytes.
            QVERIFY(one->journal->getFileRecord(QStringLiteral("plain/b.txt"), &rec) && rec.isE2eEncrypted());
            QVERIFY(_server->entries().contains(rec.e2eMangledName()));
            QVERIFY(!_server->storedBytes().contains("bravo"));
            return;
        }
        // Twice: a document taken on first use in the first run would be followed in the second.
        for (int run = 0; run < 2; ++run) {
            // Both runs have to end the same way, with the same error and an unchanged tree.
            QList<SyncFileItemPtr> items;
            QVERIFY(!one->sync(&items));
            const auto item = itemFor(items, QStringLiteral("plain"));
            QVERIFY(item);
            QCOMPARE(item->_status, SyncFileItem::NormalError);
            // The text has to say that the folder was synced in the clear, so that the user knows
            // what to do about it.
            QVERIFY2(item->_errorString.contains(QLatin1String("clear")), qPrintable(item->_errorString));
            QCOMPARE(readTree(one->local), expected);
        }
        QVERIFY(!wroteBelow(QStringLiteral("plain")));
        QCOMPARE(_server->metadata(plainId), stored);
        // Neither the invented user nor the folder may be remembered. If either were, a later run
        // would find them known and accept them.
        QVERIFY(E2eeTrustStore(one->account->id()).pinnedFingerprint(QStringLiteral("mallory")).isEmpty());
        QVERIFY(!E2eeTrustStore(one->account->id()).folder(FakeE2eeServer::numericId(plainId)).isKnown());

        // The files moved out, nothing local is at stake: the folder is taken on first use, as on a new device.
        const QString aside = _env.makeDir(QStringLiteral("aside%1").arg(_devices));
        // Moving the files out of the sync folder is the user's way out of the error, so the test
        // does the same and checks that the run now succeeds.
        for (const QString &name : {QStringLiteral("a.txt"), QStringLiteral("b.txt")})
            QVERIFY(QFile::rename(one->local + QStringLiteral("/plain/") + name, aside + QLatin1Char('/') + name));
        QVERIFY(one->sync());
        QVERIFY(E2eeTrustStore(one->account->id()).folder(FakeE2eeServer::numericId(plainId)).isKnown());
        // Following the folder must not reach files that lie outside the sync folder.
        QCOMPARE(readFile(aside + QStringLiteral("/b.txt")), QByteArray("bravo"));
    }

    /// The sync folder set up again over a local folder whose encrypted folder the server replaced:
    /// once the user moved the local folder away, the folder the server shows is taken as new.
    void replacedFolderIsTakenOnceTheLocalOneIsGone()
    {
        // The device has encrypted the folder itself and holds a file in it, so it knows the
        // folder under its first id.
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        _server->addFolder(QStringLiteral("secret"));
        QVERIFY(one->sync());
        QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("/secret/a.txt"), "alpha");
        QVERIFY(one->sync());

        // With the journal gone, the trust file is what still connects the path with the folder of
        // before.
        newJournal(*one);
        dropChildren(QStringLiteral("secret"));
        // Removing and adding the entry puts a newly made folder at the same path, which is then
        // encrypted with metadata of its own.
        _server->entries().remove(QStringLiteral("secret"));
        _server->addFolder(QStringLiteral("secret"));
        QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        QList<SyncFileItemPtr> items;
        // The local folder with a.txt still belongs to the old folder, so the new one at its path
        // is an error for now.
        QVERIFY(!one->sync(&items));
        QVERIFY(itemFor(items, QStringLiteral("secret")));
        // The old file must not have been uploaded into the replacement.
        QVERIFY(_server->children(QStringLiteral("secret")).isEmpty());
        // Stands in for the user moving the folder away; with nothing left at the path there is
        // nothing to lose by taking the new one.
        QVERIFY(QDir(one->local + QStringLiteral("/secret")).removeRecursively());
        QVERIFY(one->sync());
        writeFile(one->local + QStringLiteral("/secret/b.txt"), "bravo");
        QVERIFY(one->sync());
        // Exactly one child: b.txt went up, and a.txt was neither uploaded late nor brought back.
        QCOMPARE(_server->children(QStringLiteral("secret")).size(), 1);
    }

    /// Where a folder the device knows as encrypted is, and whether it is there, is not the listing's
    /// alone to say: its absence is excused only by a move the run follows, a path the trust file pins
    /// is guarded whether or not the journal knows it, and an id the device holds state for never
    /// names another folder. Each is an error: no local file goes, nothing readable is uploaded.
    void knownFolderStaysGuarded_data()
    {
        // As above, groups of rows share the beginning of their fault text, and the test relies on
        // it.
        QTest::addColumn<QString>("fault");
        // The items that carry the error; none when the change is followed.
        QTest::addColumn<QStringList>("failing");

        const QString secret = QStringLiteral("secret");
        const QString plain = QStringLiteral("plain");
        QTest::newRow("moved into another encrypted folder, under a name its metadata lacks")
            << "into encrypted" << QStringList{secret};
        QTest::newRow("moved into another encrypted folder, a file of it listed in a clear folder")
            << "into encrypted, a file in clear" << QStringList{secret};
        // Both paths are in error: "secret" because it is missing from where it was, "plain"
        // because another folder's id now stands there.
        QTest::newRow("moved onto a clear folder's path") << "onto clear" << QStringList{secret, plain};
        QTest::newRow("moved onto a clear folder's path, listed without its flag")
            << "onto clear unflagged" << QStringList{secret, plain};
        QTest::newRow("moved to a free path among clear folders, listed without its flag")
            << "moved unflagged" << QStringList{secret, QStringLiteral("docs/secret")};
        QTest::newRow("missing from the listing, on a new journal") << "new journal absent" << QStringList{secret};
        QTest::newRow("listed as a file, on a new journal") << "new journal file" << QStringList{secret};
        QTest::newRow("listed where it cannot be followed, then missing on a new journal")
            << "unfollowed, new journal" << QStringList{secret};
        QTest::newRow("a clear folder listed, flagged, under a removed folder's id")
            << "removed id" << QStringList{plain};
        // The counterpart to the rows above: a move with id, flag and contents intact has to be
        // followed.
        QTest::newRow("moved among clear folders to a free path, followed") << "moved" << QStringList();
    }

    void knownFolderStaysGuarded()
    {
        QFETCH(QString, fault);
        QFETCH(QStringList, failing);

        // Two encrypted folders and two clear ones, with "docs" left empty as a place to move
        // things to.
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        for (const char *folder : {"secret", "vault", "plain", "docs"})
            _server->addFolder(QString::fromLatin1(folder));
        QVERIFY(one->sync());
        for (const char *folder : {"secret", "vault"})
            QCOMPARE(one->encrypt(*_server, QString::fromLatin1(folder)), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("/secret/a.txt"), "alpha");
        writeFile(one->local + QStringLiteral("/secret/sub1/x.txt"), "x-ray");
        writeFile(one->local + QStringLiteral("/vault/v.txt"), "victor");
        writeFile(one->local + QStringLiteral("/plain/p.txt"), "papa");
        QVERIFY(one->sync());
        // The ids are read before anything moves, since the lookup goes by path.
        const QByteArray secretId = _server->fileIdOf(QStringLiteral("secret"));
        const QByteArray vaultId = _server->fileIdOf(QStringLiteral("vault"));

        // The local folder in which the test later makes its changes. It stays "secret" except in
        // the row where the clear folder is the one taken over.
        QString changedFolder = QStringLiteral("secret");
        // A file the server lists anew in a clear folder, which the run may download as any other.
        QString listedInClear;
        if (fault.startsWith(QLatin1String("into encrypted"))) {
            auto tree = takeTree(QStringLiteral("secret"));
            if (fault == QLatin1String("into encrypted, a file in clear")) {
                // Followed there alone, the file would leave the folder and its next edit go up readable.
                listedInClear = QStringLiteral("docs/x.txt");
                // Dropping the six characters of "secret" gives a key relative to the folder, the
                // form takeTree() uses.
                const QString body = serverPathOf(*one, QStringLiteral("secret/sub1/x.txt")).mid(6);
                // Without this check a wrong key would make take() return a blank entry, and the
                // row would test something else.
                QVERIFY(tree.contains(body));
                // The body leaves the tree and is listed in a clear folder with its id kept, which
                // to the device looks like a file that was moved there.
                _server->entries().insert(listedInClear, tree.take(body));
            }
            // A freshly made name cannot be in the metadata of "vault", so nothing signed confirms
            // the folder there.
            putTree(QStringLiteral("vault/") + FolderMetadata::newEncryptedName(), tree);
            changed({QStringLiteral("vault"), QStringLiteral("docs")});
        } else if (fault == QLatin1String("onto clear")) {
            // The former children go first so that they do not mix with the moved ones; the
            // folder's own entry is then replaced, id and flag included.
            dropChildren(QStringLiteral("plain"));
            putTree(QStringLiteral("plain"), takeTree(QStringLiteral("secret")));
            changed({QStringLiteral("plain")});
        } else if (fault == QLatin1String("onto clear unflagged")) {
            // Here "plain" keeps its own children and its clear state, and only its id becomes
            // that of the vanished folder.
            takeTree(QStringLiteral("secret"));
            _server->entries()[QStringLiteral("plain")].fileId = secretId;
            changed({QStringLiteral("plain")});
        } else if (fault.startsWith(QLatin1String("new journal"))) {
            // The sync folder set up again over the same local folder; the trust file pins "secret".
            newJournal(*one);
            // The returned tree is dropped on purpose: the folder is simply gone from the listing.
            takeTree(QStringLiteral("secret"));
            if (fault == QLatin1String("new journal file"))
                _server->addFile(QStringLiteral("secret"), "a plain file");
            changed({});
        } else if (fault == QLatin1String("unfollowed, new journal")) {
            // Listed at a free path short of a file, so not followed: its pin stays with the local folder.
            auto tree = takeTree(QStringLiteral("secret"));
            // The count of 1 confirms that a file was really taken out. The moved folder now lacks
            // a body its metadata names.
            QCOMPARE(tree.remove(serverPathOf(*one, QStringLiteral("secret/a.txt")).mid(6)), qsizetype(1));
            putTree(QStringLiteral("docs/secret"), tree);
            changed({QStringLiteral("docs")});
            // This first run has to fail without following the move. If it moved the pin to the
            // new path, the local folder would be left unguarded in the runs after it.
            QVERIFY(!one->sync());
            // Now the journal forgets as well and the folder vanishes from the listing altogether,
            // so the pin is what the guard has left to go by.
            newJournal(*one);
            takeTree(QStringLiteral("docs/secret"));
            changed({});
        } else if (fault == QLatin1String("removed id")) {
            // The device removed "vault"; its id, genuine metadata and bodies come back on a clear folder.
            const QByteArray metadata = _server->metadata(vaultId);
            // The listing is copied while "vault" is still in it, since its entries are needed
            // again after the removal.
            const auto vault = _server->entries();
            // The user removes the folder locally and the sync carries that to the server. This is
            // a wanted removal, yet the id must stay reserved afterwards.
            QVERIFY(QDir(one->local + QStringLiteral("/vault")).removeRecursively());
            QVERIFY(one->sync());
            QVERIFY(!_server->entries().contains(QStringLiteral("vault")));
            dropChildren(QStringLiteral("plain"));
            // The five characters of "vault" are dropped, so the folder's own entry lands on
            // "plain" itself and its children below it.
            for (auto it = vault.cbegin(); it != vault.cend(); ++it) {
                if (it.key() == QLatin1String("vault") || it.key().startsWith(QLatin1String("vault/")))
                    _server->entries().insert(QStringLiteral("plain") + it.key().mid(5), it.value());
            }
            // Stored again because the removal may have taken the metadata with it; the row is
            // about genuine metadata under a known id.
            _server->setMetadata(vaultId, metadata);
            changed({QStringLiteral("plain")});
            changedFolder = QStringLiteral("plain");
        } else if (fault.startsWith(QLatin1String("moved"))) {
            // The path is free and lies among clear folders, with id and contents unchanged.
            // Whether the move is followed then hangs on the flag.
            putTree(QStringLiteral("docs/secret"), takeTree(QStringLiteral("secret")));
            // Followed there, the folder in error would show no files: they would be removed here.
            if (fault == QLatin1String("moved unflagged"))
                _server->entries()[QStringLiteral("docs/secret")].encrypted = false;
            changed({QStringLiteral("docs")});
        } else {
            QFAIL("unknown fault");
        }
        // Read after the fault, so the comparison at the end shows only what the device did.
        const QMap<QByteArray, QByteArray> stored{{secretId, _server->metadata(secretId)},
            {vaultId, _server->metadata(vaultId)}};
        _server->http().clearRequests();

        if (failing.isEmpty()) {
            QVERIFY(one->sync());
            const Tree moved = readTree(one->local + QStringLiteral("/docs/secret"));
            // The local folder has moved too, with its files readable and in place, instead of
            // being removed and downloaded again as something else.
            QCOMPARE(moved,
                (Tree{{QStringLiteral("a.txt"), "alpha"}, {QStringLiteral("sub1/"), ""},
                    {QStringLiteral("sub1/x.txt"), "x-ray"}}));
            QVERIFY(!QFileInfo::exists(one->local + QStringLiteral("/secret")));
            // After the move the new path has to be treated as encrypted, or this file would go up
            // readable.
            writeFile(one->local + QStringLiteral("/docs/secret/new.txt"), "fresh");
            QVERIFY(one->sync());
            QVERIFY(!_server->storedBytes().contains("fresh"));
            // Direct children only: a.txt, sub1 and new.txt.
            QCOMPARE(_server->children(QStringLiteral("docs/secret")).size(), 3);
            return;
        }

        // A new file and an edit where the device knows an encrypted folder (or the clear one taken).
        writeFile(one->local + QLatin1Char('/') + changedFolder + QStringLiteral("/new.txt"), "fresh");
        // Not done in the row about "plain", where no such file exists.
        if (changedFolder == QLatin1String("secret"))
            writeFile(one->local + QStringLiteral("/secret/a.txt"), "alpha, edited");
        // Read after the local changes, so the edit and the new file are part of what must
        // survive.
        const Tree expected = readTree(one->local);
        // Twice: what a first run took or left unguarded would show in the second.
        for (int run = 0; run < 2; ++run) {
            QList<SyncFileItemPtr> items;
            QVERIFY(!one->sync(&items));
            for (const QString &path : failing) {
                const auto item = itemFor(items, path);
                QVERIFY2(item, qPrintable(path));
                QCOMPARE(item->_status, SyncFileItem::NormalError);
                QVERIFY(!item->_errorString.isEmpty());
            }
            // Decided so by the run, not only stopped by the jobs: nothing there is planned at all.
            for (const auto &item : std::as_const(items)) {
                // Covers the failing path itself and what lies below it. The slash keeps a
                // neighbour with a longer name out.
                const bool inFailing = std::any_of(failing.cbegin(), failing.cend(), [&](const QString &path) {
                    return item->_file == path || item->_file.startsWith(path + QLatin1Char('/'));
                });
                // An upload or a removal that was planned and then stopped by a job would already
                // be too much; the run itself has to ignore these items or mark them as errors.
                QVERIFY2(!inFailing || item->_instruction == InstructionIgnore
                        || item->_instruction == InstructionError,
                    qPrintable(item->_file));
            }
            // The one file listed in the clear folder may be downloaded, so its path is excepted
            // from the comparison.
            QCOMPARE(readTree(one->local, [&](const QString &path) { return path == listedInClear; }), expected);
        }
        const QByteArray storedBytes = _server->storedBytes();
        // Looks at everything stored instead of at one path, so it would also find the text in a
        // place the test did not think of.
        QVERIFY(!storedBytes.contains("fresh") && !storedBytes.contains("edited"));
        for (const auto &request : _server->http().requests()) {
            QVERIFY2(request.method != "DELETE" || !request.path.startsWith(_server->davRoot()),
                qPrintable(request.path));
        }
        // The paths are local ones, but these top-level and clear paths are the same on the
        // server.
        for (const QString &path : failing)
            QVERIFY2(!wroteBelow(path), qPrintable(path));
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            QCOMPARE(_server->metadata(it.key()), it.value());
    }

    /// Whatever a run decided, an item at or below a folder the device knows as encrypted that no
    /// encrypted folder of the run covers gets no clear upload, folder creation or local removal:
    /// its job ends with an error and touches nothing.
    void noClearJobBelowAKnownEncryptedFolder_data()
    {
        // Each row describes one item by hand, as if a run had decided on it. This tests the
        // choice of job alone, without a sync.
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isDirectory");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<bool>("up");
        // Whether the refusing job is expected. The three rows with false show what stays
        // possible.
        QTest::addColumn<bool>("refused");

        QTest::newRow("a new file uploaded") << "secret/new.txt" << false << int(InstructionNew) << true << true;
        QTest::newRow("an edit uploaded") << "secret/sub/a.txt" << false << int(InstructionSync) << true << true;
        QTest::newRow("the folder made again") << "secret" << true << int(InstructionNew) << true << true;
        QTest::newRow("a file removed here") << "secret/a.txt" << false << int(InstructionRemove) << false << true;
        QTest::newRow("the folder removed here") << "secret" << true << int(InstructionRemove) << false << true;
        // Removing the folder on the server is the user's own deletion being carried over; it
        // sends nothing readable and removes nothing here.
        QTest::newRow("the folder removed on the server by the user")
            << "secret" << true << int(InstructionRemove) << true << false;
        QTest::newRow("the folder moved here after the server")
            << "secret" << true << int(InstructionRename) << false << false;
        // Starts with the same letters as the known folder but is not below it, so the check has
        // to compare whole path components.
        QTest::newRow("a clear folder of a similar name")
            << "secretly/a.txt" << false << int(InstructionNew) << true << false;
    }

    void noClearJobBelowAKnownEncryptedFolder()
    {
        QFETCH(QString, path);
        QFETCH(bool, isDirectory);
        QFETCH(int, instruction);
        QFETCH(bool, up);
        QFETCH(bool, refused);

        // The device is not initialized, so it has sent nothing yet. That makes the empty request
        // record at the end meaningful.
        auto one = makeDevice();
        writeFile(one->local + QStringLiteral("/secret/a.txt"), "alpha");
        Propagator propagator(one->account, one->local + QLatin1Char('/'), QStringLiteral("/"), one->journal.get(),
            SyncOptions());
        // The list holds the paths the device knows as encrypted; here that is "secret" alone.
        SyncJobFactory factory(nullptr, {QStringLiteral("secret")});
        auto item = SyncFileItemPtr::create();
        item->_file = path;
        item->_type = isDirectory ? ItemTypeDirectory : ItemTypeFile;
        item->_instruction = SyncInstruction(instruction);
        item->_direction = up ? SyncFileItem::Up : SyncFileItem::Down;
        // A rename needs a target to be a complete item; the other instructions do not use it.
        if (item->_instruction == InstructionRename)
            item->_renameTarget = QStringLiteral("docs/secret");
        PropagatorJob *job = factory.createJob(&propagator, item);
        QVERIFY(job);
        // The refusal is a plain item job of its own; every job that acts is of a class that says what it does.
        QCOMPARE(QByteArray(job->metaObject()->className()) == "Kiv::PropagateItemJob", refused);
        // Jobs that would act are not started. That the factory chose one is all these rows ask.
        if (!refused)
            return;
        // The spy is set up before the start so that an immediate refusal is recorded.
        QSignalSpy finished(job, &PropagatorJob::finished);
        job->start();
        QVERIFY(finished.wait());
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QVERIFY(!item->_errorString.isEmpty());
        QCOMPARE(readFile(one->local + QStringLiteral("/secret/a.txt")), QByteArray("alpha"));
        // The refusal comes before any contact with the server, and the local file is as it was.
        QVERIFY(_server->http().requests().isEmpty());
    }

    /// What a server can show a second device of the owner: a fork of the folder's history, the
    /// unsigned format for a folder that device never held, a sub-folder's first document signed by
    /// someone who is no member. Each is an error of that folder, and nothing local is lost.
    void secondDeviceIsNotMisled_data()
    {
        // The rows differ in what the second device knows: in the two about forks it has synced
        // the folder and written to it, in the others it sees the folder for the first time.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("failing");

        QTest::newRow("another version at the counter this device wrote") << "fork"
                                                                          << "secret";
        QTest::newRow("a fork carried on past the counter this device wrote") << "fork carried on"
                                                                              << "secret";
        QTest::newRow("the unsigned format for a device new to the folder") << "unsigned for new device"
                                                                            << "secret";
        QTest::newRow("a sub-folder's first document signed by a non-member") << "sub-folder by non-member"
                                                                              << "secret/sub1";
        QTest::newRow("a first document with more members than the bound") << "too many members"
                                                                           << "secret";
    }

    void secondDeviceIsNotMisled()
    {
        QFETCH(QString, fault);
        QFETCH(QString, failing);

        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        auto two = makeDevice();
        // Joining with the first device's mnemonic gives the second one the same user's keys, so
        // it can open the folder key.
        QVERIFY(two->initialize(false, one->account->e2e()->getMnemonic()));
        _server->addFolder(QStringLiteral("secret"));
        QVERIFY(one->sync());
        QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("/secret/a.txt"), "alpha");
        writeFile(one->local + QStringLiteral("/secret/sub1/x.txt"), "x-ray");
        QVERIFY(one->sync());
        const QByteArray secretId = _server->fileIdOf(QStringLiteral("secret"));
        const QString sub1 = serverPathOf(*one, QStringLiteral("secret/sub1"));
        const QByteArray sub1Id = _server->fileIdOf(sub1);
        const QByteArray aliceCertificate = one->account->e2e()->certificatePem();
        // The last version both devices could agree on; the forks branch off from it.
        const QByteArray intact = _server->metadata(secretId);
        const qint64 counter = FakeE2eeServer::signedDocument(intact).value(QStringLiteral("counter")).toInteger();

        if (fault.startsWith(QLatin1String("fork"))) {
            // Device two first takes the genuine version and then writes a successor of its own,
            // so it knows which version it stored at that counter.
            QVERIFY(two->sync());
            writeFile(two->local + QStringLiteral("/secret/two.txt"), "two");
            QVERIFY(two->sync());
            // Device one is shown the version before two's, and writes its own successor of it.
            _server->setMetadata(secretId, intact);
            // Device one has not seen that successor and honestly continues from the older
            // version. If the older one has counter 4 and a change adds one, both devices have now
            // signed a different version 5.
            writeFile(one->local + QStringLiteral("/secret/one.txt"), "one");
            QVERIFY(one->sync());
            // One more version takes the fork to 6 in that example. Its counter is higher than
            // what device two wrote, so only the chain of predecessors shows that two's version is
            // missing from it.
            if (fault == QLatin1String("fork carried on")) {
                writeFile(one->local + QStringLiteral("/secret/one more.txt"), "one more");
                QVERIFY(one->sync());
            }
            // Device two has synced before, so it needs a new ETag to look at the folder again.
            changed({QStringLiteral("secret")});
        } else if (fault == QLatin1String("unsigned for new device")) {
            // A key the server chose, wrapped for the owner: the new device would upload under it.
            _server->setMetadata(secretId,
                legacyMetadata(secretId, {{QStringLiteral("alice"), aliceCertificate}}, E2eeCrypto::randomBytes(32),
                    QJsonObject{{QStringLiteral("counter"), counter + 1}, {QStringLiteral("files"), QJsonObject()}}));
        } else if (fault == QLatin1String("too many members")) {
            // Trust on first use, but not of any size: 1,002 members, above the bound of 1,000. One key
            // of the server's stands behind every certificate.
            // Written by hand: the client's own writer refuses to make it.
            QMap<QByteArray, QPair<QString, QByteArray>> members; // by UTF-8 id, the writers' order
            // The map is keyed by bytes, which keeps the members in byte order of their ids,
            // independent of how the strings would compare.
            members.insert("alice", {QStringLiteral("alice"), aliceCertificate});
            members.insert("mallory", {QStringLiteral("mallory"), _mallory.certificate});
            // A server of its own issues the certificates, so the thousand names do not become
            // users of the server under test.
            FakeE2eeServer issuer;
            for (int i = 0; i < 1000; ++i) {
                const QString name = QStringLiteral("member%1").arg(i);
                members.insert(name.toUtf8(),
                    {name, issuer.addOtherUser(name, *E2eeCrypto::makeCsr(_mallory.key, name))});
            }
            const QByteArray folderKey = E2eeCrypto::randomBytes(32);
            QJsonArray users;
            QStringList ids;
            // Users and ids are filled in the same loop and so have the same order, which the
            // additional data depends on.
            for (const auto &member : std::as_const(members)) {
                ids.append(member.first);
                users.append(QJsonObject{{QStringLiteral("userId"), member.first},
                    {QStringLiteral("certificate"), QString::fromUtf8(member.second)},
                    {QStringLiteral("encryptedKey"),
                        QString::fromLatin1(E2eeCrypto::rsaEncrypt(member.second, folderKey)->toBase64())}});
            }
            const QByteArray nonce = E2eeCrypto::randomBytes(12);
            // Folder id, counter, predecessor and encryption are all in order, so the number of
            // members is the point on which the document has to be refused.
            const QByteArray bytes = QJsonDocument(
                QJsonObject{{QStringLiteral("folderId"), QString::fromLatin1(FakeE2eeServer::numericId(secretId))},
                    {QStringLiteral("counter"), counter + 1}, {QStringLiteral("users"), users},
                    {QStringLiteral("previous"), QString::fromLatin1(FolderMetadata::documentHash(intact))},
                    {QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64())},
                    {QStringLiteral("ciphertext"),
                        QString::fromLatin1(E2eeCrypto::aesGcmEncrypt(folderKey, nonce, R"({"files":{},"folders":{}})",
                            FolderMetadata::additionalData(FakeE2eeServer::numericId(secretId), counter + 1, ids))
                                                ->toBase64())}})
                                         .toJson(QJsonDocument::Compact);
            // Mallory is among the users with a certificate, so unlike the document signed by a
            // non-member none is placed beside the signature here.
            _server->setMetadata(secretId,
                QJsonDocument(
                    QJsonObject{{QStringLiteral("version"), 2}, {QStringLiteral("metadata"), QString::fromUtf8(bytes)},
                        {QStringLiteral("signedBy"), QStringLiteral("mallory")},
                        {QStringLiteral("signature"),
                            QString::fromLatin1(E2eeCertificates::sign(_mallory.key, bytes)->toBase64())}})
                    .toJson(QJsonDocument::Compact));
        } else if (fault == QLatin1String("sub-folder by non-member")) {
            // The list makes mallory a member of the sub-folder, though the parent's signed
            // metadata does not know the name. A sub-folder's own list is no proof of its members.
            FolderMetadata metadata = FolderMetadata::create(sub1Id,
                {{QStringLiteral("alice"), aliceCertificate}, {QStringLiteral("mallory"), _mallory.certificate}});
            metadata.setPredecessor(FolderMetadata::documentHash(_server->metadata(sub1Id)));
            // The exact number has no meaning beyond looking like a version some way into the
            // folder's history.
            while (metadata.counter() < 5)
                metadata.increaseCounter();
            _server->setMetadata(sub1Id, *metadata.serialize(signerAs(QStringLiteral("mallory"), _mallory)));
        } else {
            QFAIL("unknown fault");
        }

        // For the rows in which device two has not synced yet, this is the tree of an empty
        // folder.
        const Tree before = readTree(two->local);
        _server->http().clearRequests();
        QList<SyncFileItemPtr> items;
        QVERIFY(!two->sync(&items));
        const auto item = itemFor(items, failing);
        QVERIFY2(item, qPrintable(failing));
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QVERIFY(!item->_errorString.isEmpty());
        QVERIFY2(!wroteBelow(failing), "a folder in error got changes");
        const Tree after = readTree(two->local);
        // What was there must still be there with the same content; additions are judged
        // separately below.
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            QCOMPARE(after.value(it.key()), it.value());
        // The fault is confined to the sub-folder, so the genuine parent is still followed and its
        // file arrives, while nothing comes out of the sub-folder.
        if (failing == QLatin1String("secret/sub1")) {
            QCOMPARE(after.value(QStringLiteral("secret/a.txt")), QByteArray("alpha"));
            QVERIFY(!after.contains(QStringLiteral("secret/sub1/x.txt")));
        } else {
            // With the top-level folder itself in error nothing may have been added locally
            // either.
            for (auto it = after.cbegin(); it != after.cend(); ++it)
                QVERIFY2(before.contains(it.key()), qPrintable(it.key()));
        }
    }

    /// Bob was a member; alice removed him, which rotated the sub-folder's key too. The server shows
    /// another device of alice's the new top-level version, but in place of the sub-folder's rotated
    /// version either bob's own successor of the version he knew, or (to a device new to the folder)
    /// the sub-folder's version from before the removal. Either is an error of the sub-folder: no
    /// local file goes, and nothing is written there for bob to read.
    void subFolderWritersAreTheParentsMembers_data()
    {
        // Decides when the second device is made: before the removal, so that it knows the older
        // version, or after it, so that it has nothing to compare with.
        QTest::addColumn<bool>("newDevice");

        QTest::newRow("the removed member signs the sub-folder's next version") << false;
        QTest::newRow("a device new to the folder shown the sub-folder before the removal") << true;
    }

    void subFolderWritersAreTheParentsMembers()
    {
        QFETCH(bool, newDevice);

        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        // Kept early because both variants set up the second device from it, at different points
        // of the test.
        const QString mnemonic = one->account->e2e()->getMnemonic();
        _server->addFolder(QStringLiteral("secret"));
        QVERIFY(one->sync());
        QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("/secret/a.txt"), "alpha");
        writeFile(one->local + QStringLiteral("/secret/sub1/x.txt"), "x-ray");
        QVERIFY(one->sync());
        const QByteArray bobCertificate = _server->addOtherUser(QStringLiteral("bob"),
            *E2eeCrypto::makeCsr(_bobKey, QStringLiteral("bob")));
        QCOMPARE(changeUsers(*one, UpdateE2eeFolderUsersMetadataJob::Add, QStringLiteral("bob")), 200);
        QVERIFY(one->sync());
        // Declared empty here and filled in one of the two branches below.
        std::unique_ptr<E2eeDevice> two;
        if (!newDevice) {
            two = makeDevice();
            QVERIFY(two->initialize(false, mnemonic));
            QVERIFY(two->sync());
            // Confirms that the device really holds the sub-folder as it was before the removal;
            // without that the first row would be the same case as the second.
            QCOMPARE(readFile(two->local + QStringLiteral("/secret/sub1/x.txt")), QByteArray("x-ray"));
        }
        const QString sub1 = serverPathOf(*one, QStringLiteral("secret/sub1"));
        const QByteArray sub1Id = _server->fileIdOf(sub1);
        // Has to be read before bob is removed, since the removal replaces it.
        const QByteArray beforeRemoval = _server->metadata(sub1Id);
        const QByteArray aliceCertificate = one->account->e2e()->certificatePem();
        // Compared after the removal with the key then in use, to show that the sub-folder's key
        // was changed as well.
        const QByteArray keyBefore = folderKeyFor(*one, sub1);

        QCOMPARE(changeUsers(*one, UpdateE2eeFolderUsersMetadataJob::Remove, QStringLiteral("bob")), 200);
        QVERIFY(one->sync());
        const QByteArray rotated = _server->metadata(sub1Id);
        // The removal reached the sub-folder: a new key, for alice alone.
        QVERIFY(!keyBefore.isEmpty() && folderKeyFor(*one, sub1) != keyBefore);
        // A check on the genuine side: if bob were still listed here, refusing him later would
        // prove nothing.
        QCOMPARE(FakeE2eeServer::signedDocument(rotated).value(QStringLiteral("users")).toArray().size(), 1);

        if (newDevice) {
            // The older version is genuine and correctly signed. To a new device, only the
            // parent's current member list shows that it is out of date.
            _server->setMetadata(sub1Id, beforeRemoval);
            two = makeDevice();
            QVERIFY(two->initialize(false, mnemonic));
        } else {
            // Bob still holds his key; he empties the version he knew, naming it as its predecessor.
            FolderMetadata metadata = FolderMetadata::create(sub1Id,
                {{QStringLiteral("alice"), aliceCertificate}, {QStringLiteral("bob"), bobCertificate}});
            // The document continues the version device two last saw, with a counter just above
            // it. On its own history alone the device would have to accept it.
            metadata.setPredecessor(FolderMetadata::documentHash(beforeRemoval));
            const qint64 counter
                = FakeE2eeServer::signedDocument(beforeRemoval).value(QStringLiteral("counter")).toInteger();
            while (metadata.counter() <= counter)
                metadata.increaseCounter();
            _server->setMetadata(sub1Id,
                *metadata.serialize(signerAs(QStringLiteral("bob"), {_bobKey, bobCertificate})));
        }
        // Kept to show at the end that the device did not write over it, and checked at once to
        // differ from the genuine version.
        const QByteArray shown = _server->metadata(sub1Id);
        QVERIFY(shown != rotated);
        // The parent gets a new ETag as well, because its new member list is what the sub-folder's
        // signer has to be measured against.
        changed({QStringLiteral("secret"), sub1});

        if (!newDevice)
            writeFile(two->local + QStringLiteral("/secret/sub1/new.txt"), "for alice only");
        // Includes the file meant for alice alone where one was written, so losing it would be
        // noticed.
        const Tree before = readTree(two->local);
        _server->http().clearRequests();
        QList<SyncFileItemPtr> items;
        QVERIFY(!two->sync(&items));
        const auto item = itemFor(items, QStringLiteral("secret/sub1"));
        QVERIFY(item);
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QVERIFY(!item->_errorString.isEmpty());
        QVERIFY2(!wroteBelow(sub1), "a folder in error got changes");
        // The device must not repair the sub-folder by writing to it either, as long as its
        // metadata is in error.
        QCOMPARE(_server->metadata(sub1Id), shown);
        const Tree after = readTree(two->local);
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            QCOMPARE(after.value(it.key()), it.value());
        QCOMPARE(after.value(QStringLiteral("secret/a.txt")), QByteArray("alpha"));
        // A new device must not take files from the outdated version, although it could open them.
        if (newDevice)
            QVERIFY(!after.contains(QStringLiteral("secret/sub1/x.txt")));
    }

    /// A clear folder holding an encrypted one is hidden with it, or moved without it: the clear folder
    /// goes as any would, the encrypted one stays, as an error, and nothing is uploaded into it. Moved
    /// with it, to where it is listed whole, both are followed.
    void encryptedFolderHiddenWithItsClearParent_data()
    {
        // The text decides three steps: whether the clear folder appears elsewhere, whether the
        // encrypted one goes with it, and whether the run succeeds.
        QTest::addColumn<QString>("fault");
        QTest::newRow("the clear folder hidden") << "hidden";
        QTest::newRow("the clear folder moved, the encrypted one hidden") << "moved without";
        QTest::newRow("the clear folder moved with the encrypted one, followed") << "moved with";
    }

    void encryptedFolderHiddenWithItsClearParent()
    {
        QFETCH(QString, fault);

        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        _server->addFolder(QStringLiteral("docs"));
        // The encrypted folder lies inside a clear one, so nothing signed covers the folder that
        // contains it.
        _server->addFolder(QStringLiteral("docs/secret"));
        QVERIFY(one->sync());
        QCOMPARE(one->encrypt(*_server, QStringLiteral("docs/secret")), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("/docs/secret/a.txt"), "alpha");
        QVERIFY(one->sync());
        const auto intact = _server->entries();
        // The keys are relative to "docs", so the encrypted folder and its contents all begin with
        // "/secret".
        auto docs = takeTree(QStringLiteral("docs"));
        if (fault != QLatin1String("hidden")) {
            // The clear folder's id at another path: moved on the server.
            if (fault == QLatin1String("moved without")) {
                // Leaves the clear folder's own entry, whose id is what lets the device recognize
                // the move.
                for (auto it = docs.begin(); it != docs.end();)
                    it = it.key().startsWith(QLatin1String("/secret")) ? docs.erase(it) : std::next(it);
            }
            putTree(QStringLiteral("docs2"), docs);
        }
        // Only the root is marked: "docs" has gone from the listing, and naming it would bring it
        // back as a blank entry.
        changed({});

        // Written at the old local path after the server's change, so it shows where a file not
        // yet uploaded ends up.
        writeFile(one->local + QStringLiteral("/docs/secret/new.txt"), "fresh");
        _server->http().clearRequests();
        QList<SyncFileItemPtr> items;
        if (fault == QLatin1String("moved with")) {
            QVERIFY(one->sync(&items));
            // The new file moved along with its folder and was uploaded from there, encrypted, as
            // the next checks show.
            QCOMPARE(readTree(one->local + QStringLiteral("/docs2/secret")),
                (Tree{{QStringLiteral("a.txt"), "alpha"}, {QStringLiteral("new.txt"), "fresh"}}));
            QVERIFY(!QFileInfo::exists(one->local + QStringLiteral("/docs")));
            QVERIFY(!_server->storedBytes().contains("fresh"));
            QCOMPARE(_server->children(QStringLiteral("docs2/secret")).size(), 2);
            return;
        }
        QVERIFY(!one->sync(&items));
        const auto item = itemFor(items, QStringLiteral("docs/secret"));
        QVERIFY(item);
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QVERIFY2(!wroteBelow(QStringLiteral("docs/secret")), "a folder in error got changes");
        // The new place is checked too: a device that followed the clear folder could otherwise
        // upload the files there.
        QVERIFY2(!wroteBelow(QStringLiteral("docs2/secret")), "a folder in error got changes elsewhere");
        QVERIFY(!_server->storedBytes().contains("fresh"));
        QCOMPARE(readFile(one->local + QStringLiteral("/docs/secret/a.txt")), QByteArray("alpha"));

        // With the listing back, the folder must sync on as if nothing had happened, and the file
        // written in between must go through.
        _server->entries() = intact;
        changed({QStringLiteral("docs"), QStringLiteral("docs/secret")});
        QVERIFY(one->sync());
        QCOMPARE(readTree(one->local + QStringLiteral("/docs/secret")),
            (Tree{{QStringLiteral("a.txt"), "alpha"}, {QStringLiteral("new.txt"), "fresh"}}));
    }

    /// What an encrypted upload tells the server: its random name, the body and its size, and when it
    /// happened. The file's own modification time travels in the metadata and comes back on another
    /// device.
    void modificationTimeIsNotSentInTheClear()
    {
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        _server->addFolder(QStringLiteral("secret"));
        QVERIFY(one->sync());
        QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        // Far from the present, so the digits can be searched for in the headers without matching
        // the time of the upload.
        const qint64 modified = 978307200; // 2001-01-01
        const QString path = one->local + QStringLiteral("/secret/plan.txt");
        writeFile(path, "the plan");
        // The time is set after the content is written, because writing would change it, and on an
        // open file, as setFileTime() requires.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::fromSecsSinceEpoch(modified), QFileDevice::FileModificationTime));
        file.close();
        // Only the run that uploads the file is examined for its name and its time.
        _server->http().clearRequests();
        QVERIFY(one->sync());
        const QString body = serverPathOf(*one, QStringLiteral("secret/plan.txt"));
        QVERIFY(!body.isEmpty());
        for (const auto &request : _server->http().requests()) {
            QVERIFY2(!request.path.contains(QLatin1String("plan")), qPrintable(request.path));
            for (const auto &header : request.headers) {
                QVERIFY2(!header.second.contains(QByteArray::number(modified)), header.first.constData());
                QVERIFY2(!header.second.contains("plan"), header.first.constData());
            }
        }
        // The server keeps some time for the body, but it must not be the file's own.
        QVERIFY(_server->entries().value(body).mtime != modified);

        auto two = makeDevice();
        QVERIFY(two->initialize(false, one->account->e2e()->getMnemonic()));
        QVERIFY(two->sync());
        const QFileInfo downloaded(two->local + QStringLiteral("/secret/plan.txt"));
        QCOMPARE(readFile(downloaded.filePath()), QByteArray("the plan"));
        // The second device starts without the file, so the time can only have reached it through
        // the metadata.
        QCOMPARE(downloaded.lastModified().toSecsSinceEpoch(), modified);
    }

    /// A folder written in the earlier, unsigned format, held so by a device: that device reads it,
    /// its next change stores it signed under a new folder key, and from then on the earlier format
    /// is refused for it.
    void earlierFormatIsReadOnceAndRewritten()
    {
        // The legacy document is made from a genuine signed one, so that its body on the server
        // and its folder key really belong together.
        auto one = makeDevice();
        QVERIFY(one->initialize(true));
        const QString mnemonic = one->account->e2e()->getMnemonic();
        _server->addFolder(QStringLiteral("secret"));
        QVERIFY(one->sync());
        QCOMPARE(one->encrypt(*_server, QStringLiteral("secret")), int(EncryptFolderJob::Success));
        writeFile(one->local + QStringLiteral("/secret/a.txt"), "alpha");
        QVERIFY(one->sync());
        const QByteArray secretId = _server->fileIdOf(QStringLiteral("secret"));
        const QByteArray key = folderKeyFor(*one, QStringLiteral("secret"));
        QJsonObject files = filesDocument(_server->metadata(secretId), key, secretId);
        // In the earlier format the counter stands in the encrypted document; it is put in here,
        // since the signed format keeps it outside.
        files.insert(QStringLiteral("counter"), 3);
        const QByteArray legacy = legacyMetadata(secretId,
            {{QStringLiteral("alice"), one->account->e2e()->certificatePem()}}, key, files);
        _server->setMetadata(secretId, legacy);

        auto two = makeDevice();
        QVERIFY(two->initialize(false, mnemonic));
        // Tells the device that it already held this folder, with 2 below the 3 in the document.
        // Without this it would be new to the folder and refuse the unsigned format. It has to
        // happen before the first sync.
        E2eeTrustStore(two->account->id())
            .rememberFolder(FakeE2eeServer::numericId(secretId), {2, false, {QStringLiteral("alice")}});
        QVERIFY(two->sync());
        QCOMPARE(readTree(two->local + QStringLiteral("/secret")), (Tree{{QStringLiteral("a.txt"), "alpha"}}));
        // Reading alone leaves the stored document as it is; a change is needed to make the device
        // write, and it then writes the signed format.
        writeFile(two->local + QStringLiteral("/secret/b.txt"), "bravo");
        QVERIFY(two->sync());
        // The server knew nothing of the old key's origin: the signed format starts from a new one.
        QVERIFY(folderKeyFor(*two, QStringLiteral("secret")) != key);
        // The new document is version 2 and signed by alice, and its counter goes on from 3
        // instead of starting over, so the legacy version now counts as older.
        const QJsonObject root = QJsonDocument::fromJson(_server->metadata(secretId)).object();
        QCOMPARE(root.value(QStringLiteral("version")).toInt(), 2);
        QCOMPARE(root.value(QStringLiteral("signedBy")).toString(), QStringLiteral("alice"));
        QVERIFY(FakeE2eeServer::signedDocument(_server->metadata(secretId)).value(QStringLiteral("counter")).toInteger()
            > 3);

        // The same document that was accepted before comes back. The device has since stored the
        // folder signed, and that is the only difference.
        _server->setMetadata(secretId, legacy);
        // Folder and root get a tag that differs from the current one, so that the device reads
        // the metadata again.
        _server->entries()[QStringLiteral("secret")].etag = "back to the earlier format";
        _server->entries()[QString()].etag = "back to the earlier format";
        QList<SyncFileItemPtr> items;
        QVERIFY(!two->sync(&items));
        QVERIFY(itemFor(items, QStringLiteral("secret")));
        // The reason matters: the refusal has to be about the missing signature and not about,
        // say, the lower counter.
        QVERIFY2(itemFor(items, QStringLiteral("secret"))->_errorString.contains(QLatin1String("unsigned")),
            qPrintable(itemFor(items, QStringLiteral("secret"))->_errorString));
        // Both files stay, although the legacy document knows nothing of b.txt.
        QCOMPARE(readTree(two->local + QStringLiteral("/secret")),
            (Tree{{QStringLiteral("a.txt"), "alpha"}, {QStringLiteral("b.txt"), "bravo"}}));
    }
};

// Runs the tests with an event loop but no GUI. The include after it is needed because a class
// with Q_OBJECT is defined in a source file here.
QTEST_GUILESS_MAIN(TestE2eeHostileServer)
#include "tst_e2eehostileserver.moc"
