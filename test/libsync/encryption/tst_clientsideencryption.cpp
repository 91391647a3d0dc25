#include "account/account.h"
#include "account/httpcredentials.h"
#include "config/configfile.h"
#include "config/logger.h"
#include "encryption/clientsideencryption.h"
#include "encryption/e2eecrypto.h"
#include "encryption/e2eetruststore.h"
#include "encryption/encryptfolderjob.h"
#include "encryption/foldermetadata.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "fakee2eeserver.h"
#include "services/accountfactory.h"
#include "syncjournaldb.h"
#include "testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <sys/prctl.h>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

QVariantMap e2eeCapabilities()
{
    return {{QStringLiteral("end-to-end-encryption"),
        QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("1.0")}}}};
}

/// Each call is a new device: the keychain keys name the account id and the server's address, and a
/// new test server may get a port an earlier one had, which would hand this device the other's keys.
AccountPtr makeDevice(const FakeE2eeServer &server, const QString &id)
{
    static int devices = 0;
    AccountPtr account = AccountFactory::create();
    account->setId(QStringLiteral("%1-%2").arg(id).arg(++devices));
    account->setUrl(server.url());
    account->setDavUser(server.user());
    account->setCredentials(new HttpCredentials(server.user(), QStringLiteral("secret")));
    account->setCapabilities(e2eeCapabilities());
    return account;
}

/// Runs one initialisation; returns the argument of initializationFinished.
bool initialize(const AccountPtr &account, bool generate, bool ask)
{
    account->setE2eEncryptionKeysGenerationAllowed(generate);
    account->setAskUserForMnemonic(ask);
    QSignalSpy finished(account->e2e(), &ClientSideEncryption::initializationFinished);
    account->e2e()->initialize(nullptr, account.data());
    if (!finished.wait(60000) || finished.size() != 1)
        return false;
    return finished.first().first().toBool();
}

void answerMnemonicWith(const QString &mnemonic, int *asked = nullptr)
{
    ClientSideEncryption::setMnemonicPrompt([mnemonic, asked](QObject *, std::function<void(const QString &)> answer) {
        if (asked)
            ++*asked;
        answer(mnemonic);
    });
}

/// The signed document inside stored metadata.
QJsonObject signedDocument(const QByteArray &json)
{
    return QJsonDocument::fromJson(
        QJsonDocument::fromJson(json).object().value(QStringLiteral("metadata")).toString().toUtf8())
        .object();
}

/// Stored metadata with its signed document replaced: signed again by signer, else with the old signature.
QByteArray withDocument(const QByteArray &json, const QJsonObject &document,
    const ClientSideEncryption *signer = nullptr)
{
    QJsonObject root = QJsonDocument::fromJson(json).object();
    const QByteArray bytes = QJsonDocument(document).toJson(QJsonDocument::Compact);
    root.insert(QStringLiteral("metadata"), QString::fromUtf8(bytes));
    if (signer)
        root.insert(QStringLiteral("signature"), QString::fromLatin1(signer->signWithPrivateKey(bytes)->toBase64()));
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

QByteArray flipLastBase64Char(const QByteArray &json, const QString &field)
{
    QJsonObject document = signedDocument(json);
    QByteArray data = QByteArray::fromBase64(document.value(field).toString().toLatin1());
    data[data.size() / 2] = char(data.at(data.size() / 2) ^ 0x01);
    document.insert(field, QString::fromLatin1(data.toBase64()));
    return withDocument(json, document);
}

} // namespace

class TestClientSideEncryption : public QObject {
    Q_OBJECT

private:
    TestEnv _env;
    QString _logFile;
    std::unique_ptr<FakeE2eeServer> _server;

private slots:
    void initTestCase()
    {
        ClientSideEncryption::setKeyDerivationIterations(1000);
        _logFile = _env.root() + QStringLiteral("/e2ee.log");
        Logger::instance()->setLogFile(_logFile);
        Logger::instance()->setLogDebug(true);
    }

    void init()
    {
        _server = std::make_unique<FakeE2eeServer>();
        QVERIFY(_server->listen());
        ClientSideEncryption::setMnemonicPrompt({});
    }

    void aesGcmRefusesAnyChange_data()
    {
        QTest::addColumn<QString>("change");
        for (const char *change : {"ciphertext", "tag", "nonce", "aad", "key", "truncated"})
            QTest::newRow(change) << QString::fromLatin1(change);
    }

    void aesGcmRefusesAnyChange()
    {
        QFETCH(QString, change);
        QByteArray key = E2eeCrypto::randomBytes(32);
        QByteArray nonce = E2eeCrypto::randomBytes(12);
        QByteArray aad = "folder 42";
        const auto cipher = E2eeCrypto::aesGcmEncrypt(key, nonce, "secret contents", aad);
        QVERIFY(cipher);
        QByteArray data = *cipher;
        QCOMPARE(*E2eeCrypto::aesGcmDecrypt(key, nonce, data, aad), QByteArray("secret contents"));
        if (change == QLatin1String("ciphertext"))
            data[2] = char(data.at(2) ^ 0x20);
        else if (change == QLatin1String("tag"))
            data[data.size() - 1] = char(data.at(data.size() - 1) ^ 0x01);
        else if (change == QLatin1String("nonce"))
            nonce[0] = char(nonce.at(0) ^ 0x01);
        else if (change == QLatin1String("aad"))
            aad = "folder 43";
        else if (change == QLatin1String("key"))
            key = E2eeCrypto::randomBytes(32);
        else if (change == QLatin1String("truncated"))
            data.chop(1);
        else
            QFAIL(qPrintable(QStringLiteral("unknown change \"%1\"").arg(change)));
        QVERIFY(!E2eeCrypto::aesGcmDecrypt(key, nonce, data, aad));
    }

    /// File content is encrypted and decrypted a block at a time; sizes around the block size show
    /// every seam (the tag held back across reads, a last short block, no block at all).
    void fileEncryptionAcrossBlockBoundaries_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::newRow("an empty file") << qint64(0);
        QTest::newRow("one byte") << qint64(1);
        QTest::newRow("one byte short of a block") << qint64(15);
        QTest::newRow("exactly one block") << qint64(16);
        QTest::newRow("one byte past a block") << qint64(17);
        QTest::newRow("shorter than the tag past a block") << qint64(16 + 5);
        QTest::newRow("several blocks and a bit") << qint64(16 * 7 + 3);
        QTest::newRow("several whole blocks") << qint64(16 * 8);
    }

    void fileEncryptionAcrossBlockBoundaries()
    {
        QFETCH(qint64, size);
        const qint64 defaultBlock = E2eeCrypto::streamBlockSize();
        E2eeCrypto::setStreamBlockSize(16);
        auto restore = qScopeGuard([defaultBlock] { E2eeCrypto::setStreamBlockSize(defaultBlock); });
        const QString dir = _env.makeDir(QStringLiteral("blocks-%1").arg(size));
        const QByteArray key = E2eeCrypto::randomBytes(32);
        const QByteArray nonce = E2eeCrypto::randomBytes(12);
        const QByteArray plain = E2eeCrypto::randomBytes(int(size));
        QFile plainFile(dir + QStringLiteral("/plain"));
        QVERIFY(plainFile.open(QIODevice::WriteOnly));
        plainFile.write(plain);
        plainFile.close();

        const auto encrypted = E2eeCrypto::encryptFile(key, nonce, plainFile.fileName(),
            dir + QStringLiteral("/cipher"));
        QVERIFY2(encrypted, encrypted ? "" : qPrintable(encrypted.error()));
        QCOMPARE(*encrypted, size);
        QFile cipherFile(dir + QStringLiteral("/cipher"));
        QVERIFY(cipherFile.open(QIODevice::ReadOnly));
        const QByteArray cipher = cipherFile.readAll();
        cipherFile.close();
        // The same bytes as whole-buffer encryption: ciphertext, then the 16-byte tag.
        QCOMPARE(cipher, *E2eeCrypto::aesGcmEncrypt(key, nonce, plain));
        QVERIFY(E2eeCrypto::verifyFile(key, nonce, cipherFile.fileName()));

        const QString target = dir + QStringLiteral("/target");
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("previous version");
        old.close();
        const auto decrypted = E2eeCrypto::decryptFile(key, nonce, cipherFile.fileName(), target);
        QVERIFY2(decrypted, decrypted ? "" : qPrintable(decrypted.error()));
        QCOMPARE(*decrypted, size);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), plain);
    }

    /// Content that does not check out never replaces the target, and leaves no file behind.
    void fileDecryptionRefusesChangedContent_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("a changed tag") << QStringLiteral("tag");
        QTest::newRow("a changed byte in the last block") << QStringLiteral("last");
        QTest::newRow("a body one byte short") << QStringLiteral("truncated");
        QTest::newRow("a body cut at a block boundary") << QStringLiteral("block");
        QTest::newRow("a body shorter than a tag") << QStringLiteral("stub");
        QTest::newRow("one byte appended") << QStringLiteral("appended");
        QTest::newRow("another key") << QStringLiteral("key");
    }

    void fileDecryptionRefusesChangedContent()
    {
        QFETCH(QString, change);
        const qint64 defaultBlock = E2eeCrypto::streamBlockSize();
        E2eeCrypto::setStreamBlockSize(16);
        auto restore = qScopeGuard([defaultBlock] { E2eeCrypto::setStreamBlockSize(defaultBlock); });
        const QString dir = _env.makeDir(QStringLiteral("changed-") + change);
        QByteArray key = E2eeCrypto::randomBytes(32);
        const QByteArray nonce = E2eeCrypto::randomBytes(12);
        QByteArray cipher = *E2eeCrypto::aesGcmEncrypt(key, nonce, E2eeCrypto::randomBytes(16 * 4 + 9));
        if (change == QLatin1String("tag"))
            cipher[cipher.size() - 3] = char(cipher.at(cipher.size() - 3) ^ 0x10);
        else if (change == QLatin1String("last"))
            cipher[cipher.size() - 17] = char(cipher.at(cipher.size() - 17) ^ 0x01);
        else if (change == QLatin1String("truncated"))
            cipher.chop(1);
        else if (change == QLatin1String("block"))
            cipher.truncate(16 * 3);
        else if (change == QLatin1String("stub"))
            cipher.truncate(15);
        else if (change == QLatin1String("appended"))
            cipher.append('\0');
        else
            key = E2eeCrypto::randomBytes(32);
        QFile cipherFile(dir + QStringLiteral("/cipher"));
        QVERIFY(cipherFile.open(QIODevice::WriteOnly));
        cipherFile.write(cipher);
        cipherFile.close();
        QFile target(dir + QStringLiteral("/target"));
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.write("previous version");
        target.close();

        QVERIFY(!E2eeCrypto::verifyFile(key, nonce, cipherFile.fileName()));
        QVERIFY(!E2eeCrypto::decryptFile(key, nonce, cipherFile.fileName(), target.fileName()));
        QVERIFY(target.open(QIODevice::ReadOnly));
        QCOMPARE(target.readAll(), QByteArray("previous version"));
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden),
            (QStringList{QStringLiteral("cipher"), QStringLiteral("target")}));
    }

    /// Wiping overwrites the secret's own bytes, so a copy sharing them is zeros too.
    void wipeOverwritesTheBytes()
    {
        QByteArray bytes = E2eeCrypto::randomBytes(64);
        bytes[0] = 'k';
        const QByteArray shared = bytes;
        E2eeCrypto::wipe(bytes);
        QVERIFY(bytes.isEmpty());
        QCOMPARE(shared, QByteArray(64, '\0'));

        QString text = E2eeCrypto::generateMnemonic();
        const QString sharedText = text;
        const qsizetype length = text.size();
        E2eeCrypto::wipe(text);
        QVERIFY(text.isEmpty());
        QCOMPARE(sharedText, QString(length, QChar(0)));

        // Literals live in read-only memory: left alone, only dropped.
        QByteArray literal = QByteArrayLiteral("not ours");
        E2eeCrypto::wipe(literal);
        QVERIFY(literal.isEmpty());
    }

    void mnemonicNormalization_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        const QString words = QStringLiteral("acorn actor adult agent album alarm alley amber angle ankle apple apron");
        QTest::newRow("as generated") << words << words;
        QTest::newRow("upper case and extra spaces")
            << QStringLiteral("  ACORN actor\tadult agent album alarm alley amber angle ankle apple  Apron ") << words;
        QTest::newRow("eleven words") << QStringLiteral(
            "acorn actor adult agent album alarm alley amber angle ankle apple")
                                      << QString();
        QTest::newRow("unknown word") << QStringLiteral(
            "acorn actor adult agent album alarm alley amber angle ankle apple zzz")
                                      << QString();
        QTest::newRow("empty") << QString() << QString();
    }

    void mnemonicNormalization()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(E2eeCrypto::normalizeMnemonic(input), expected);
        QCOMPARE(E2eeCrypto::mnemonicWords().size(), 256);
        QCOMPARE(QSet<QString>(E2eeCrypto::mnemonicWords().cbegin(), E2eeCrypto::mnemonicWords().cend()).size(), 256);
    }

    void privateKeyBlobNeedsTheMnemonic()
    {
        const QByteArray key = E2eeCrypto::generatePrivateKey();
        QVERIFY(key.startsWith("-----BEGIN PRIVATE KEY-----"));
        const QString mnemonic = E2eeCrypto::generateMnemonic();
        const auto blob = E2eeCrypto::encryptPrivateKey(key, mnemonic, 1000);
        QVERIFY(blob);
        QVERIFY(!blob->contains("PRIVATE KEY"));
        QCOMPARE(*E2eeCrypto::decryptPrivateKey(*blob, mnemonic.toUpper()), key);
        QString other = mnemonic;
        other.replace(0, other.indexOf(QLatin1Char(' ')),
            other.startsWith(QLatin1String("acorn")) ? QStringLiteral("actor") : QStringLiteral("acorn"));
        QVERIFY(!E2eeCrypto::decryptPrivateKey(*blob, other));
        // A server lowering the work factor to make guessing cheap is refused.
        QJsonObject weak = QJsonDocument::fromJson(*blob).object();
        weak.insert(QStringLiteral("iterations"), 1);
        QVERIFY(!E2eeCrypto::decryptPrivateKey(QJsonDocument(weak).toJson(), mnemonic));
    }

    /// Device one sets up, device two restores with the mnemonic; a wrong mnemonic stores nothing.
    void setUpAndRestoreOnSecondDevice()
    {
        QCOMPARE(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
        const AccountPtr one = makeDevice(*_server, QStringLiteral("1"));
        QVERIFY(initialize(one, /*generate*/ true, /*ask*/ false));
        QCOMPARE(one->e2e()->state(), ClientSideEncryption::State::Initialized);
        // With keys in memory no core dump may be written.
        QCOMPARE(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
        const QString mnemonic = one->e2e()->getMnemonic();
        QCOMPARE(mnemonic.split(QLatin1Char(' ')).size(), 12);
        QCOMPARE(E2eeCrypto::normalizeMnemonic(mnemonic), mnemonic);
        QVERIFY(!_server->publicKey().isEmpty());
        QCOMPARE(one->e2e()->certificatePem(), _server->publicKey());
        QVERIFY(!_server->privateKeyBlob().isEmpty());
        QVERIFY(!_server->storedBytes().contains("PRIVATE KEY"));
        for (const QString &word : mnemonic.split(QLatin1Char(' ')))
            QVERIFY2(!_server->storedBytes().contains(word.toUtf8()), qPrintable(word));

        // Taken up again from the keychain: no new keys, no new mnemonic.
        QVERIFY(!initialize(one, true, false));
        QVERIFY(one->e2e()->isInitialized());
        QCOMPARE(one->e2e()->getMnemonic(), mnemonic);

        // Device two without permission to ask sees the key set up elsewhere.
        ConfigFile::setConfDir(_env.makeDir(QStringLiteral("device2-config")));
        const AccountPtr two = makeDevice(*_server, QStringLiteral("2"));
        QVERIFY(!initialize(two, false, false));
        QCOMPARE(two->e2e()->state(), ClientSideEncryption::State::NoKeysOnDevice);
        QVERIFY(!two->e2e()->getPublicKey().isNull());
        QCOMPARE(two->e2e()->getPublicKey(), one->e2e()->getPublicKey());

        // A wrong mnemonic: a clear error, nothing kept.
        const QStringList words = mnemonic.split(QLatin1Char(' '));
        QStringList wrong = words;
        wrong[3] = words[3] == QLatin1String("zebra") ? QStringLiteral("acorn") : QStringLiteral("zebra");
        int asked = 0;
        answerMnemonicWith(wrong.join(QLatin1Char(' ')), &asked);
        QVERIFY(!initialize(two, false, true));
        QCOMPARE(asked, 1);
        QCOMPARE(two->e2e()->state(), ClientSideEncryption::State::WrongMnemonic);
        QVERIFY(two->e2e()->errorString().contains(QLatin1String("mnemonic is wrong")));
        QVERIFY(two->e2e()->getMnemonic().isEmpty());
        QVERIFY(!two->askUserForMnemonic());
        QVERIFY(!initialize(two, false, false));
        QCOMPARE(two->e2e()->state(), ClientSideEncryption::State::NoKeysOnDevice);

        // Cancelling the question is not an error of the keys.
        answerMnemonicWith(QString());
        QVERIFY(!initialize(two, false, true));
        QCOMPARE(two->e2e()->state(), ClientSideEncryption::State::NoKeysOnDevice);

        // The right mnemonic, typed loosely.
        answerMnemonicWith(QLatin1Char(' ') + mnemonic.toUpper() + QLatin1Char(' '));
        QVERIFY(!initialize(two, false, true));
        QCOMPARE(two->e2e()->state(), ClientSideEncryption::State::Initialized);
        QCOMPARE(two->e2e()->getMnemonic(), mnemonic);
        QCOMPARE(two->e2e()->certificate(), one->e2e()->certificate());
        const auto wrapped = E2eeCrypto::rsaEncrypt(one->e2e()->certificatePem(), "folder key");
        QCOMPARE(*two->e2e()->decryptWithPrivateKey(*wrapped), QByteArray("folder key"));

        // Later starts of device two need neither the server's private key nor the user.
        _server->http().clearRequests();
        answerMnemonicWith(QStringLiteral("never asked"), &asked);
        QVERIFY(!initialize(two, false, true));
        QVERIFY(two->e2e()->isInitialized());
        QCOMPARE(asked, 1);
        QVERIFY(_server->http().requests("GET", QStringLiteral("/ocs/v2.php/apps/e2ee/api/v1/private-key")).isEmpty());

        // Forgetting removes the keys from this device only.
        QSignalSpy forgotten(two->e2e(), &ClientSideEncryption::sensitiveDataForgotten);
        two->e2e()->forgetSensitiveData();
        QVERIFY(forgotten.wait());
        QVERIFY(!two->e2e()->isInitialized());
        QVERIFY(!initialize(two, false, false));
        QCOMPARE(two->e2e()->state(), ClientSideEncryption::State::NoKeysOnDevice);
        QVERIFY(one->e2e()->isInitialized());

        // Nothing secret in the configuration folders, the data folders or the log.
        QDirIterator it(_env.root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        int files = 0;
        while (it.hasNext()) {
            const QString path = it.next();
            // The keyring daemon's store is encrypted with the keyring password.
            if (path.contains(QLatin1String("/keyrings/")))
                continue;
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray content = file.readAll();
            ++files;
            QVERIFY2(!content.contains(mnemonic.toUtf8()), qPrintable(path));
            QVERIFY2(!content.contains("PRIVATE KEY"), qPrintable(path));
            int wordsFound = 0;
            for (const QString &word : words)
                wordsFound += content.contains(word.toUtf8()) ? 1 : 0;
            QVERIFY2(wordsFound < words.size(), qPrintable(path));
        }
        QVERIFY(files > 0);
        QVERIFY(QFileInfo(_logFile).size() > 0);
    }

    void keysGenerationNeedsPermission()
    {
        const AccountPtr account = makeDevice(*_server, QStringLiteral("3"));
        QVERIFY(!initialize(account, false, true));
        QCOMPARE(account->e2e()->state(), ClientSideEncryption::State::NoKeysOnDevice);
        QVERIFY(account->e2e()->getPublicKey().isNull());
        QVERIFY(_server->publicKey().isEmpty());

        // A server without the capability is not asked at all.
        account->setCapabilities({});
        QVERIFY(!initialize(account, true, true));
        QCOMPARE(account->e2e()->state(), ClientSideEncryption::State::NotAvailable);
        QVERIFY(_server->publicKey().isEmpty());
    }

    void serverFailureDuringSetUp()
    {
        // The private key cannot be stored: the public key is taken back, nothing is kept.
        _server->http().route("PUT", QStringLiteral("/ocs/v2.php/apps/e2ee/api/v1/private-key"), Reply::text(507));
        const AccountPtr account = makeDevice(*_server, QStringLiteral("4"));
        QVERIFY(!initialize(account, true, false));
        QCOMPARE(account->e2e()->state(), ClientSideEncryption::State::ServerError);
        QVERIFY(account->e2e()->errorString().contains(QLatin1String("507")));
        QTRY_VERIFY(_server->publicKey().isEmpty());
        QVERIFY(account->e2e()->getMnemonic().isEmpty());
    }

    void encryptFolder_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<int>("status");
        QTest::newRow("empty folder") << QString() << int(EncryptFolderJob::Success);
        QTest::newRow("folder with a file") << QStringLiteral("a.txt") << int(EncryptFolderJob::Error);
        QTest::newRow("folder with a sub-folder") << QStringLiteral("sub/") << int(EncryptFolderJob::Error);
    }

    void encryptFolder()
    {
        QFETCH(QString, content);
        QFETCH(int, status);
        const AccountPtr account = makeDevice(*_server, QStringLiteral("5"));
        QVERIFY(initialize(account, true, false));
        _server->addFolder(QStringLiteral("secret"));
        if (content.endsWith(QLatin1Char('/')))
            _server->addFolder(QStringLiteral("secret/") + content.chopped(1));
        else if (!content.isEmpty())
            _server->addFile(QStringLiteral("secret/") + content, "clear");
        const QByteArray fileId = _server->fileIdOf(QStringLiteral("secret"));

        auto *job = new EncryptFolderJob(account, nullptr, QStringLiteral("secret"), QStringLiteral("secret"),
            QStringLiteral("/"), fileId, this);
        QSignalSpy finished(job, &EncryptFolderJob::finished);
        job->start();
        QVERIFY(finished.wait());
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(0).toInt(), status);
        const auto entry = _server->entries().value(QStringLiteral("secret"));
        QVERIFY(!_server->isLocked(fileId));
        if (status != EncryptFolderJob::Success) {
            QVERIFY(job->errorString().contains(QLatin1String("with contents")));
            QVERIFY(!entry.encrypted);
            QVERIFY(_server->metadata(fileId).isEmpty());
            delete job;
            return;
        }
        QVERIFY(job->errorString().isEmpty());
        QCOMPARE(finished.first().at(1).value<EncryptionStatusEnums::ItemEncryptionStatus>(),
            EncryptionStatusEnums::ItemEncryptionStatus::Encrypted);
        QVERIFY(entry.encrypted);
        const auto metadata = FolderMetadata::parse(_server->metadata(fileId), fileId, account->davUser(),
            *account->e2e());
        QVERIFY2(metadata, metadata ? "" : qPrintable(metadata.error()));
        QVERIFY(metadata->files().isEmpty());
        QCOMPARE(metadata->users().size(), 1);
        delete job;
    }

    // The folder that owns the journal may be removed while the server has not answered yet: the
    // job ends without touching the journal that went with it.
    void encryptFolderWhoseJournalGoesAway()
    {
        const AccountPtr account = makeDevice(*_server, QStringLiteral("20"));
        QVERIFY(initialize(account, true, false));
        _server->addFolder(QStringLiteral("going"));
        const QByteArray fileId = _server->fileIdOf(QStringLiteral("going"));
        auto journal = std::make_unique<SyncJournalDb>(_env.root() + QStringLiteral("/going.db"));
        QVERIFY(journal->open());
        SyncJournalFileRecord rec;
        rec._path = "going";
        rec._type = ItemTypeDirectory;
        rec._fileId = fileId;
        QVERIFY(journal->setFileRecord(rec));

        // The unlock is the last request: its answer is on its way when the journal goes.
        connect(&_server->http(), &FakeServer::requestReceived, this, [&journal](const RecordedRequest &request) {
            if (request.method == "DELETE" && request.path.contains(QLatin1String("/lock/")))
                journal.reset();
        });
        auto *job = new EncryptFolderJob(account, journal.get(), QStringLiteral("going"), QStringLiteral("going"),
            QStringLiteral("/"), fileId, this);
        QSignalSpy finished(job, &EncryptFolderJob::finished);
        job->start();
        QVERIFY(finished.wait());
        disconnect(&_server->http(), &FakeServer::requestReceived, this, nullptr);
        QVERIFY(!journal);
        QCOMPARE(finished.first().at(0).toInt(), int(EncryptFolderJob::Success));
        QVERIFY(_server->entries().value(QStringLiteral("going")).encrypted);
        delete job;
    }

    void encryptFolderWithoutKeys()
    {
        const AccountPtr account = makeDevice(*_server, QStringLiteral("6"));
        _server->addFolder(QStringLiteral("secret"));
        auto *job = new EncryptFolderJob(account, nullptr, QStringLiteral("secret"), QStringLiteral("secret"),
            QStringLiteral("/"), _server->fileIdOf(QStringLiteral("secret")), this);
        QSignalSpy finished(job, &EncryptFolderJob::finished);
        job->start();
        QVERIFY(finished.wait());
        QCOMPARE(finished.first().at(0).toInt(), int(EncryptFolderJob::Error));
        QVERIFY(!job->errorString().isEmpty());
        QVERIFY(_server->http().requests().isEmpty());
        delete job;
    }

    /// Sharing adds a user's wrapped folder key; leaving removes it and replaces the folder key, with
    /// the lock kept for the caller's own request until it unlocks.
    void folderUsersJob()
    {
        const AccountPtr account = makeDevice(*_server, QStringLiteral("8"));
        QVERIFY(initialize(account, true, false));
        _server->addFolder(QStringLiteral("secret"));
        const QByteArray fileId = _server->fileIdOf(QStringLiteral("secret"));
        auto *encrypt = new EncryptFolderJob(account, nullptr, QStringLiteral("secret"), QStringLiteral("secret"),
            QStringLiteral("/"), fileId, this);
        QSignalSpy encrypted(encrypt, &EncryptFolderJob::finished);
        encrypt->start();
        QVERIFY(encrypted.wait());
        delete encrypt;

        SyncJournalDb journal(_env.root() + QStringLiteral("/users.db"));
        QVERIFY(journal.open());
        SyncJournalFileRecord rec;
        rec._path = "secret";
        rec._type = ItemTypeDirectory;
        rec._fileId = fileId;
        rec._e2eEncryptionStatus = SyncJournalFileRecord::Encrypted;
        QVERIFY(journal.setFileRecord(rec));

        const QByteArray bobKey = E2eeCrypto::generatePrivateKey();
        QVERIFY(!_server->addOtherUser(QStringLiteral("bob"), *E2eeCrypto::makeCsr(bobKey, QStringLiteral("bob")))
                     .isEmpty());
        auto bobFolderKey = [&] {
            const QJsonArray users
                = FakeE2eeServer::signedDocument(_server->metadata(fileId)).value(QStringLiteral("users")).toArray();
            for (const auto &user : users) {
                if (user.toObject().value(QStringLiteral("userId")).toString() == QLatin1String("bob"))
                    return E2eeCrypto::rsaDecrypt(bobKey,
                        QByteArray::fromBase64(
                            user.toObject().value(QStringLiteral("encryptedKey")).toString().toLatin1()));
            }
            return Result<QByteArray>(QStringLiteral("bob is not a user"));
        };

        auto *add = new UpdateE2eeFolderUsersMetadataJob(account, &journal, QStringLiteral("/"),
            UpdateE2eeFolderUsersMetadataJob::Add, QStringLiteral("/secret"), QStringLiteral("bob"));
        QSignalSpy added(add, &UpdateE2eeFolderUsersMetadataJob::finished);
        QSignalSpy addDestroyed(add, &QObject::destroyed);
        add->start();
        QVERIFY(addDestroyed.wait());
        QCOMPARE(added.size(), 1);
        QCOMPARE(added.first().at(0).toInt(), 200);
        QVERIFY(!_server->isLocked(fileId));
        const auto bobsKey = bobFolderKey();
        QVERIFY(bobsKey);
        QCOMPARE(FolderMetadata::parse(_server->metadata(fileId), fileId, account->davUser(), *account->e2e())
                     ->users()
                     .size(),
            2);

        auto *remove = new UpdateE2eeFolderUsersMetadataJob(account, &journal, QStringLiteral("/"),
            UpdateE2eeFolderUsersMetadataJob::Remove, QStringLiteral("/secret"), QStringLiteral("bob"));
        QSignalSpy removed(remove, &UpdateE2eeFolderUsersMetadataJob::finished);
        QSignalSpy unlocked(remove, &UpdateE2eeFolderUsersMetadataJob::folderUnlocked);
        QSignalSpy removeDestroyed(remove, &QObject::destroyed);
        remove->start(true);
        QVERIFY(removed.wait());
        QCOMPARE(removed.first().at(0).toInt(), 200);
        QVERIFY(!remove->folderToken().isEmpty());
        QVERIFY(_server->isLocked(fileId));
        remove->unlockFolder(UpdateE2eeFolderUsersMetadataJob::Success);
        QVERIFY(removeDestroyed.wait());
        QCOMPARE(unlocked.size(), 1);
        QCOMPARE(unlocked.first().at(1).toInt(), 200);
        QVERIFY(!_server->isLocked(fileId));
        QVERIFY(!bobFolderKey());
        // The folder key bob knew is replaced.
        const QJsonArray users
            = FakeE2eeServer::signedDocument(_server->metadata(fileId)).value(QStringLiteral("users")).toArray();
        const auto newKey = account->e2e()->decryptWithPrivateKey(QByteArray::fromBase64(
            users.first().toObject().value(QStringLiteral("encryptedKey")).toString().toLatin1()));
        QVERIFY(newKey);
        QVERIFY(*newKey != *bobsKey);
        QCOMPARE(FolderMetadata::parse(_server->metadata(fileId), fileId, account->davUser(), *account->e2e())
                     ->users()
                     .size(),
            1);
    }

    /// Metadata opens only unchanged, for its own folder, and with a key of a listed user.
    void metadataRefusesTampering_data()
    {
        QTest::addColumn<QString>("change");
        for (const char *change :
            {"none", "ciphertext", "nonce", "user list", "other folder", "wrapped key", "not json"})
            QTest::newRow(change) << QString::fromLatin1(change);
    }

    void metadataRefusesTampering()
    {
        QFETCH(QString, change);
        const AccountPtr account = makeDevice(*_server, QStringLiteral("7"));
        QVERIFY(initialize(account, true, false));
        FolderMetadata metadata = FolderMetadata::create("00042ocx", account->davUser(),
            account->e2e()->certificatePem());
        metadata.addFile({FolderMetadata::newEncryptedName(), QStringLiteral("plan.txt"), E2eeCrypto::randomBytes(32),
            E2eeCrypto::randomBytes(12), QStringLiteral("text/plain")});
        QByteArray json = *metadata.serialize(FolderMetadata::signerFor(*account->e2e(), account->davUser()));
        QVERIFY(!json.contains("plan.txt"));
        QByteArray fileId = "00042ocx";
        if (change == QLatin1String("ciphertext") || change == QLatin1String("nonce")) {
            json = flipLastBase64Char(json, change);
        } else if (change == QLatin1String("user list")) {
            QJsonObject root = signedDocument(json);
            QJsonArray users = root.value(QStringLiteral("users")).toArray();
            QJsonObject extra = users.first().toObject();
            extra.insert(QStringLiteral("userId"), QStringLiteral("mallory"));
            users.append(extra);
            root.insert(QStringLiteral("users"), users);
            json = withDocument(json, root);
        } else if (change == QLatin1String("other folder")) {
            fileId = "00043ocx";
        } else if (change == QLatin1String("wrapped key")) {
            QJsonObject root = signedDocument(json);
            QJsonArray users = root.value(QStringLiteral("users")).toArray();
            QJsonObject user = users.first().toObject();
            user.insert(QStringLiteral("encryptedKey"),
                QString::fromLatin1(
                    E2eeCrypto::rsaEncrypt(account->e2e()->certificatePem(), E2eeCrypto::randomBytes(32))->toBase64()));
            users[0] = user;
            root.insert(QStringLiteral("users"), users);
            json = withDocument(json, root);
        } else if (change == QLatin1String("not json")) {
            json = "plan.txt";
        }
        const auto parsed = FolderMetadata::parse(json, fileId, account->davUser(), *account->e2e());
        if (change == QLatin1String("none")) {
            QVERIFY(parsed);
            QCOMPARE(parsed->files().size(), 1);
            QCOMPARE(parsed->files().first().originalFilename, QStringLiteral("plan.txt"));
        } else {
            QVERIFY(!parsed);
            QVERIFY(!parsed.error().isEmpty());
        }
    }

    /// Names in metadata come from whoever wrote it: a clear name is one segment and names one
    /// entry only, among files and folders together; a folder entry pins a numeric file id. Anything
    /// else refuses the metadata as a whole, and this client never writes it.
    void metadataEntriesMustBeSafe_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("valid");
        QTest::newRow("a file and a folder") << "none" << true;
        QTest::newRow("file and folder of one clear name") << "folder named as file" << false;
        QTest::newRow("two files of one clear name") << "file twice" << false;
        QTest::newRow("folder named ..") << "folder .." << false;
        QTest::newRow("folder name with a slash") << "folder slash" << false;
        QTest::newRow("folder without file id") << "no file id" << false;
        QTest::newRow("server name with a slash") << "server slash" << false;
        QTest::newRow("server name used twice") << "server twice" << false;
    }

    void metadataEntriesMustBeSafe()
    {
        QFETCH(QString, change);
        QFETCH(bool, valid);
        const AccountPtr account = makeDevice(*_server, QStringLiteral("8"));
        QVERIFY(initialize(account, true, false));
        const QByteArray fileId = "00042";
        FolderMetadata metadata = FolderMetadata::create(fileId, account->davUser(), account->e2e()->certificatePem());
        const QString fileName = FolderMetadata::newEncryptedName();
        metadata.addFile({fileName, QStringLiteral("plan.txt"), E2eeCrypto::randomBytes(32),
            E2eeCrypto::randomBytes(12), QStringLiteral("text/plain")});
        metadata.addFolder({FolderMetadata::newEncryptedName(), QStringLiteral("drafts"), "00043"});
        QByteArray json = *metadata.serialize(FolderMetadata::signerFor(*account->e2e(), account->davUser()));

        // Rewrites the encrypted document as a member holding the folder key could.
        QJsonObject root = signedDocument(json);
        const auto key = account->e2e()->decryptWithPrivateKey(
            QByteArray::fromBase64(root.value(QStringLiteral("users"))
                                       .toArray()
                                       .first()
                                       .toObject()
                                       .value(QStringLiteral("encryptedKey"))
                                       .toString()
                                       .toLatin1()));
        QVERIFY(key);
        const QByteArray aad = FolderMetadata::additionalData(fileId, root.value(QStringLiteral("counter")).toInteger(),
            {account->davUser()});
        const QByteArray nonce = QByteArray::fromBase64(root.value(QStringLiteral("nonce")).toString().toLatin1());
        const auto plain = E2eeCrypto::aesGcmDecrypt(*key, nonce,
            QByteArray::fromBase64(root.value(QStringLiteral("ciphertext")).toString().toLatin1()), aad);
        QVERIFY(plain);
        QJsonObject document = QJsonDocument::fromJson(*plain).object();
        QJsonObject files = document.value(QStringLiteral("files")).toObject();
        QJsonObject folders = document.value(QStringLiteral("folders")).toObject();
        QCOMPARE(folders.size(), 1);
        const QString folderName = folders.keys().first();
        QJsonObject folder = folders.value(folderName).toObject();
        if (change == QLatin1String("folder named as file")) {
            folder.insert(QStringLiteral("filename"), QStringLiteral("plan.txt"));
        } else if (change == QLatin1String("file twice")) {
            files.insert(FolderMetadata::newEncryptedName(), files.value(fileName));
        } else if (change == QLatin1String("folder ..")) {
            folder.insert(QStringLiteral("filename"), QStringLiteral(".."));
        } else if (change == QLatin1String("folder slash")) {
            folder.insert(QStringLiteral("filename"), QStringLiteral("../drafts"));
        } else if (change == QLatin1String("no file id")) {
            folder.remove(QStringLiteral("fileId"));
        } else if (change == QLatin1String("server slash")) {
            files.insert(QStringLiteral("../") + fileName, files.take(fileName));
        } else if (change == QLatin1String("server twice")) {
            folders.remove(folderName);
            folders.insert(fileName, folder);
        } else if (change != QLatin1String("none")) {
            QFAIL(qPrintable(QStringLiteral("unknown change \"%1\"").arg(change)));
        }
        if (folders.contains(folderName))
            folders.insert(folderName, folder);
        document.insert(QStringLiteral("files"), files);
        document.insert(QStringLiteral("folders"), folders);
        const auto cipher = E2eeCrypto::aesGcmEncrypt(*key, nonce,
            QJsonDocument(document).toJson(QJsonDocument::Compact), aad);
        QVERIFY(cipher);
        root.insert(QStringLiteral("ciphertext"), QString::fromLatin1(cipher->toBase64()));
        json = withDocument(json, root, account->e2e());

        const auto parsed = FolderMetadata::parse(json, fileId, account->davUser(), *account->e2e());
        QCOMPARE(bool(parsed), valid);
        if (valid) {
            QCOMPARE(parsed->folders().size(), 1);
            QCOMPARE(parsed->folders().first().originalFilename, QStringLiteral("drafts"));
            QCOMPARE(parsed->folders().first().fileId, QByteArray("00043"));
            QCOMPARE(parsed->folderByEncryptedName(folderName)->originalFilename, QStringLiteral("drafts"));
            // This client never writes one clear name twice.
            FolderMetadata clash = *parsed;
            clash.addFolder({FolderMetadata::newEncryptedName(), QStringLiteral("plan.txt"), "00044"});
            QVERIFY(!clash.serialize(FolderMetadata::signerFor(*account->e2e(), account->davUser())));
        }
    }

    /// The writer never makes a document a reader refuses as too large or with too many users, and
    /// one at the bounds is still written and read.
    void writerStaysWithinTheBounds()
    {
        const AccountPtr account = makeDevice(*_server, QStringLiteral("8"));
        QVERIFY(initialize(account, true, false));
        const auto signer = FolderMetadata::signerFor(*account->e2e(), account->davUser());
        FolderMetadata crowded = FolderMetadata::create("00046ocx", account->davUser(),
            account->e2e()->certificatePem());
        for (int i = 1; i <= FolderMetadata::maximumUsers; ++i)
            crowded.addUser(QStringLiteral("user%1").arg(i), account->e2e()->certificatePem());
        const auto tooMany = crowded.serialize(signer);
        QVERIFY(!tooMany);
        QVERIFY2(tooMany.error().contains(QLatin1String("too many")), qPrintable(tooMany.error()));

        // One entry of a long name stands for many: 10 MiB of it fits, 17 MiB does not.
        FolderMetadata large = FolderMetadata::create("00047ocx", account->davUser(), account->e2e()->certificatePem());
        const auto withName = [&](int size) {
            large.addFile({QStringLiteral("0123456789abcdef0123456789abcdef"), QString(size, QLatin1Char('n')),
                E2eeCrypto::randomBytes(32), E2eeCrypto::randomBytes(12), QStringLiteral("text/plain")});
            return large.serialize(signer);
        };
        const auto fits = withName(10 * 1024 * 1024);
        QVERIFY(fits);
        QVERIFY(FolderMetadata::parse(*fits, "00047ocx", account->davUser(), *account->e2e()));
        const auto tooLarge = withName(17 * 1024 * 1024);
        QVERIFY(!tooLarge);
        QVERIFY2(tooLarge.error().contains(QLatin1String("too large")), qPrintable(tooLarge.error()));
    }

    /// The authenticated data keeps user ids apart whatever they hold: a line break inside an id
    /// does not make two ids of it.
    void additionalDataIsUnambiguous()
    {
        const QByteArray joined = FolderMetadata::additionalData("42", 1, {QStringLiteral("a\nb")});
        const QByteArray split = FolderMetadata::additionalData("42", 1, {QStringLiteral("a"), QStringLiteral("b")});
        QVERIFY(joined != split);
        QVERIFY(FolderMetadata::additionalData("4", 21, {}) != FolderMetadata::additionalData("42", 1, {}));
    }

    /// The counter never wraps: at the largest value a change is refused, one below it still goes.
    void counterStopsAtItsLimit()
    {
        E2eeTrustStore trust(QStringLiteral("counter-limit"));
        FolderMetadata metadata = FolderMetadata::create("00077ocx", QStringLiteral("alice"), QByteArray());
        trust.rememberFolder("00077", {std::numeric_limits<qint64>::max() - 1, true, {}});
        QVERIFY(metadata.increaseCounter(&trust));
        QCOMPARE(metadata.counter(), std::numeric_limits<qint64>::max());
        trust.rememberFolder("00077", {std::numeric_limits<qint64>::max(), true, {}});
        QVERIFY(!metadata.increaseCounter(&trust));
        QCOMPARE(metadata.counter(), std::numeric_limits<qint64>::max());
        // A new store object reads what the last one wrote.
        QCOMPARE(FolderMetadata::seenCounter(&trust, "00077ocx"), std::numeric_limits<qint64>::max());
        E2eeTrustStore reread(QStringLiteral("counter-limit"));
        QCOMPARE(FolderMetadata::seenCounter(&reread, "00077ocx"), std::numeric_limits<qint64>::max());
    }
};

QTEST_GUILESS_MAIN(TestClientSideEncryption)
#include "tst_clientsideencryption.moc"
