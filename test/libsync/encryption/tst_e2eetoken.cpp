// End-to-end encryption with the private key on a hardware token, on a SoftHSM token.

#include "account/account.h"
#include "account/httpcredentials.h"
#include "config/logger.h"
#include "encryption/clientsideencryption.h"
#include "encryption/clientsideencryptiontokenselector.h"
#include "encryption/e2eecrypto.h"
#include "encryption/encryptfolderjob.h"
#include "encryption/foldermetadata.h"
#include "fakee2eeserver.h"
#include "softhsmtoken.h"
#include "testaccount.h"
#include "testenv.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QSignalSpy>
#include <QSslKey>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// Serves two ends: the prompts are answered with it, and tokenKeysRoundTrip searches the files
// under the test directory for the same characters.
const QString tokenPin = SoftHsmToken::pin();

// Set on the account directly, so a test needs no capabilities request before the account counts
// the server as offering end-to-end encryption.
QVariantMap e2eeCapabilities()
{
    return {{QStringLiteral("end-to-end-encryption"),
        QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("1.0")}}}};
}

/// The server's account, pinned to the certificate of fingerprint.
AccountPtr tokenAccount(const FakeE2eeServer &server, const QString &id, const QByteArray &fingerprint)
{
    AccountPtr account = makeAccount(server.url(), server.user(), QStringLiteral("secret"));
    // Each test, and each row of errorStates, passes an id of its own, so that whatever is kept
    // under one account id cannot answer for another test.
    account->setId(id);
    account->setCapabilities(e2eeCapabilities());
    // An empty fingerprint means that no certificate is chosen yet, which is how
    // discoveryListsCertificates starts.
    account->setEncryptionCertificateFingerprint(fingerprint);
    return account;
}

/// Runs one initialisation with key generation allowed; false when it did not end.
bool initialize(const AccountPtr &account)
{
    account->setE2eEncryptionKeysGenerationAllowed(true);
    // QSignalSpy::wait() counts only signals that arrive while it waits, so the initialisation has
    // to end from the event loop and not inside initialize(). The size check on top of it rejects
    // a run that reports its end twice.
    QSignalSpy finished(account->e2e(), &ClientSideEncryption::initializationFinished);
    account->e2e()->initialize(nullptr, account.data());
    return finished.wait(60000) && finished.size() == 1;
}

// Installs a prompt that answers at once, inside the call that asks. The hook is static, so it
// replaces the one of the test before and serves all accounts. The lambda copies the PIN but keeps
// only the pointer to the counter: the counter must live as long as a prompt can still come, and a
// test must install its own hook before it initialises.
void answerPinWith(const QString &pin, int *asked)
{
    ClientSideEncryption::setPinPrompt(
        [pin, asked](QObject *, const QString &, std::function<void(const QString &)> answer) {
            ++*asked;
            answer(pin);
        });
}

} // namespace

// One token is made for the whole run and only read afterwards, while each test function and each
// data row gets a new server from init(). Tests therefore share the certificates, but no keys or
// folders on the server.
class TestE2eeToken : public QObject {
    Q_OBJECT

private:
    // Declared before the token, and so destroyed after it, because the token's directory lies
    // under this root.
    TestEnv _env;
    SoftHsmToken _token;
    // Lies under the root of _env, so the search for the PIN at the end of tokenKeysRoundTrip
    // covers it.
    QString _logFile;
    std::unique_ptr<FakeE2eeServer> _server;
    QByteArray _fingerprint; ///< the certificate whose key is on the token
    QByteArray _keylessFingerprint; ///< a certificate on the token without its key
    QByteArray _certificateDer;

private slots:
    void initTestCase()
    {
        // create() reports success as an empty string, and the fingerprints and the certificate
        // are read from the token only after that.
        const QString error = _token.create(_env.makeDir(QStringLiteral("softhsm")));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        _fingerprint = _token.fingerprint;
        _keylessFingerprint = _token.keylessFingerprint;
        _certificateDer = _token.certificateDer;

        _logFile = _env.root() + QStringLiteral("/e2ee.log");
        Logger::instance()->setLogFile(_logFile);
        // Debug output is on so that the later search for the PIN sees the most detailed log there
        // is.
        Logger::instance()->setLogDebug(true);
    }

    void init()
    {
        _server = std::make_unique<FakeE2eeServer>();
        QVERIFY(_server->listen());
        // Set again before each test and row, because the "no module" row of errorStates points
        // the variable at a path that does not exist. Without this line the rows after it and
        // serverHoldsAnotherKey would find no token.
        qputenv("VANDRA_PKCS11_MODULE", SoftHsmToken::module().toUtf8());
    }

    /// The selector lists both certificates and keeps a choice only among them.
    void discoveryListsCertificates()
    {
        const AccountPtr account = tokenAccount(*_server, QStringLiteral("t1"), {});
        ClientSideEncryptionTokenSelector *selector = account->e2e()->tokenSelector();
        QSignalSpy starting(account->e2e(), &ClientSideEncryption::startingDiscoveryEncryptionUsbToken);
        QSignalSpy finished(account->e2e(), &ClientSideEncryption::finishedDiscoveryEncryptionUsbToken);
        QSignalSpy listed(selector, &ClientSideEncryptionTokenSelector::discoveredCertificatesChanged);
        selector->searchForCertificates();
        // The search announces itself inside the call, but its results come through the event
        // loop. That is why isSearching() still holds here and the list is awaited below.
        QCOMPARE(starting.size(), 1);
        QVERIFY(selector->isSearching());
        QVERIFY(listed.wait());
        // The end of the discovery must already have been signalled when the list changes, so
        // whoever reacts to the new list sees a finished search.
        QCOMPARE(finished.size(), 1);
        QVERIFY(!selector->isSearching());
        QVERIFY(selector->errorString().isEmpty());

        const QVariantList certificates = selector->discoveredCertificates();
        QCOMPARE(certificates.size(), 2);
        // The entry is looked up by fingerprint because the order of the two certificates is not
        // part of the contract. It stays empty if none matches, which the check after the loop
        // catches.
        QVariantMap entry;
        for (const auto &value : certificates) {
            if (value.toMap().value(QStringLiteral("sha256Fingerprint")).toByteArray() == _fingerprint)
                entry = value.toMap();
        }
        QVERIFY(!entry.isEmpty());
        QCOMPARE(entry.value(QStringLiteral("subject")).toString(), QStringLiteral("Token alice"));
        QCOMPARE(entry.value(QStringLiteral("issuer")).toString(), QStringLiteral("Token alice"));
        QCOMPARE(entry.value(QStringLiteral("tokenLabel")).toString(), QStringLiteral("vandra test"));
        QVERIFY(entry.value(QStringLiteral("isValid")).toBool());
        QVERIFY(entry.value(QStringLiteral("validFrom")).toDateTime()
            < entry.value(QStringLiteral("validUntil")).toDateTime());

        QVERIFY(!selector->isSetup());
        // Sixty-four digits have the length of a SHA-256 fingerprint in hex, so the refusal comes
        // from the certificate not being listed and not from a malformed argument.
        QVERIFY(!selector->selectCertificate(QString(64, QLatin1Char('0'))));
        QVERIFY(account->encryptionCertificateFingerprint().isEmpty());
        // Created after the refused choice, and read before the selection is cleared, so the one
        // save counted belongs to the accepted choice alone.
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        // The upper-case spelling must be accepted and stored as the listing spells it; otherwise
        // later comparisons with the token's fingerprint would fail.
        QVERIFY(selector->selectCertificate(QString::fromLatin1(_fingerprint.toUpper())));
        QCOMPARE(account->encryptionCertificateFingerprint(), _fingerprint);
        QCOMPARE(selector->sha256Fingerprint(), QString::fromLatin1(_fingerprint));
        QVERIFY(selector->isSetup());
        QCOMPARE(saved.size(), 1);
        selector->clearCertificateSelection();
        QVERIFY(account->encryptionCertificateFingerprint().isEmpty());
    }

    /// Set-up with the token: the server's certificate carries the token's key, folder keys are
    /// unwrapped on the token, the PIN is asked once and kept only in the keychain.
    void tokenKeysRoundTrip()
    {
        const AccountPtr account = tokenAccount(*_server, QStringLiteral("t2"), _fingerprint);
        int asked = 0;
        answerPinWith(tokenPin, &asked);
        QSignalSpy starting(account->e2e(), &ClientSideEncryption::startingDiscoveryEncryptionUsbToken);
        QSignalSpy finished(account->e2e(), &ClientSideEncryption::finishedDiscoveryEncryptionUsbToken);
        QVERIFY(initialize(account));
        QCOMPARE(account->e2e()->state(), ClientSideEncryption::State::Initialized);
        QCOMPARE(starting.size(), 1);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(asked, 1);
        QVERIFY(account->e2e()->usesToken());
        // A mnemonic would stand for a private key held in software; with the token there is none
        // to restore.
        QVERIFY(account->e2e()->getMnemonic().isEmpty());
        // The same key is compared in three places: the token's certificate, the PEM certificate
        // the server now holds, and the key the account encrypts with.
        const QSslKey tokenKey = QSslCertificate(_certificateDer, QSsl::Der).publicKey();
        QCOMPARE(QSslCertificate(_server->publicKey(), QSsl::Pem).publicKey(), tokenKey);
        QCOMPARE(account->e2e()->getPublicKey(), tokenKey);
        // The private key cannot leave the token, so no encrypted copy of it may have been
        // uploaded.
        QVERIFY(_server->privateKeyBlob().isEmpty());

        // An encrypted folder's metadata: written for the token's public key, read through the token.
        _server->addFolder(QStringLiteral("secret"));
        const QByteArray fileId = _server->fileIdOf(QStringLiteral("secret"));
        // The parent is only a fallback for an early return from a failed check; otherwise the job
        // is deleted by hand below.
        auto *job = new EncryptFolderJob(account, nullptr, QStringLiteral("secret"), QStringLiteral("secret"),
            QStringLiteral("/"), fileId, this);
        QSignalSpy encrypted(job, &EncryptFolderJob::finished);
        job->start();
        QVERIFY(encrypted.wait());
        QCOMPARE(encrypted.first().at(0).toInt(), int(EncryptFolderJob::Success));
        delete job;
        auto metadata = FolderMetadata::parse(_server->metadata(fileId), fileId, account->davUser(), *account->e2e());
        // The message is evaluated even when the check passes, so error() may be called only if
        // there is no value.
        QVERIFY2(metadata, metadata ? "" : qPrintable(metadata.error()));
        const QByteArray fileKey = E2eeCrypto::randomBytes(32);
        metadata->addFile({FolderMetadata::newEncryptedName(), QStringLiteral("plan.txt"), fileKey,
            E2eeCrypto::randomBytes(12), QStringLiteral("text/plain")});
        // This second round stays in memory: the text is signed and parsed again without an
        // upload, and the file key must come back byte for byte.
        const auto json = metadata->serialize(FolderMetadata::signerFor(*account->e2e(), account->davUser()));
        QVERIFY(json);
        const auto reread = FolderMetadata::parse(*json, fileId, account->davUser(), *account->e2e());
        QVERIFY2(reread, reread ? "" : qPrintable(reread.error()));
        QCOMPARE(reread->files().size(), 1);
        QCOMPARE(reread->files().first().encryptionKey, fileKey);

        // The next start takes the PIN from the keychain and the certificate from the server.
        QVERIFY(initialize(account));
        QVERIFY(account->e2e()->isInitialized());
        // Still 1 after the second initialisation, so the PIN did not come from the prompt.
        QCOMPARE(asked, 1);

        // Forgetting drops the PIN too.
        QSignalSpy forgotten(account->e2e(), &ClientSideEncryption::sensitiveDataForgotten);
        account->e2e()->forgetSensitiveData();
        QVERIFY(forgotten.wait());
        // The answer must be a failure whatever the input is, because no key is at hand any more.
        QVERIFY(!account->e2e()->decryptWithPrivateKey(QByteArray(256, 'x')));
        QVERIFY(account->encryptionCertificateFingerprint().isEmpty());
        // Forgetting also dropped the chosen certificate, so it has to be pinned again before the
        // token can be used. The prompt then comes a second time, which shows that the keychain
        // entry is gone.
        account->setEncryptionCertificateFingerprint(_fingerprint);
        QVERIFY(initialize(account));
        QCOMPARE(asked, 2);
        QVERIFY(account->e2e()->isInitialized());

        // The PIN is in no file: not in the configuration, the data folders or the log.
        QDirIterator it(_env.root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The keychain's files are where the PIN belongs, and the other directory is the
            // token's own storage. Everything else under the root is searched.
            if (path.contains(QLatin1String("/keyrings/")) || path.contains(QLatin1String("/softhsm/")))
                continue;
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains(tokenPin.toUtf8()), qPrintable(path));
        }
        // An empty log would pass the search without proving anything.
        QVERIFY(QFileInfo(_logFile).size() > 0);
    }

    void errorStates_data()
    {
        // An empty fingerprint stands for the certificate that has its key, and "keyless" for the
        // one without; errorStates replaces both. An empty module leaves the path set by init().
        // An empty PIN is passed on as it is and means that the user gave none.
        QTest::addColumn<QByteArray>("fingerprint");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("module");
        QTest::addColumn<int>("state");
        const QByteArray absent = QByteArray(64, 'a');
        QTest::newRow("wrong PIN") << QByteArray() << QStringLiteral("000000") << QString()
                                   << int(ClientSideEncryption::State::WrongPin);
        // Giving no PIN is kept apart from giving a wrong one: the state is TokenError, not
        // WrongPin.
        QTest::newRow("no PIN given") << QByteArray() << QString() << QString()
                                      << int(ClientSideEncryption::State::TokenError);
        QTest::newRow("certificate on no token")
            << absent << tokenPin << QString() << int(ClientSideEncryption::State::TokenNotFound);
        QTest::newRow("no module") << QByteArray() << tokenPin << QStringLiteral("/nonexistent/pkcs11.so")
                                   << int(ClientSideEncryption::State::TokenNotFound);
        QTest::newRow("token without the key")
            << QByteArray("keyless") << tokenPin << QString() << int(ClientSideEncryption::State::TokenError);
    }

    /// Each failure is a state of its own; nothing reaches the server and no folder can be encrypted.
    void errorStates()
    {
        QFETCH(QByteArray, fingerprint);
        QFETCH(QString, pin);
        QFETCH(QString, module);
        QFETCH(int, state);
        if (fingerprint.isEmpty())
            fingerprint = _fingerprint;
        else if (fingerprint == "keyless")
            fingerprint = _keylessFingerprint;
        if (!module.isEmpty())
            qputenv("VANDRA_PKCS11_MODULE", module.toUtf8());
        const AccountPtr account = tokenAccount(*_server,
            QStringLiteral("t3-") + QString::fromLatin1(QTest::currentDataTag()), fingerprint);
        int asked = 0;
        answerPinWith(pin, &asked);
        QSignalSpy finished(account->e2e(), &ClientSideEncryption::finishedDiscoveryEncryptionUsbToken);
        QVERIFY(initialize(account));
        QCOMPARE(int(account->e2e()->state()), state);
        // The search must report its end on failure too, or a progress display would never stop.
        QCOMPARE(finished.size(), 1);
        QVERIFY(!account->e2e()->isInitialized());
        QVERIFY(!account->e2e()->usesToken());
        QVERIFY(!account->e2e()->errorString().isEmpty());
        // After a failure the account holds no certificate and the server has neither a public key
        // nor a private one, so a later attempt starts from nothing.
        QVERIFY(account->e2e()->certificatePem().isEmpty());
        QVERIFY(_server->publicKey().isEmpty());
        QVERIFY(_server->privateKeyBlob().isEmpty());

        _server->addFolder(QStringLiteral("secret"));
        const QByteArray fileId = _server->fileIdOf(QStringLiteral("secret"));
        auto *job = new EncryptFolderJob(account, nullptr, QStringLiteral("secret"), QStringLiteral("secret"),
            QStringLiteral("/"), fileId, this);
        QSignalSpy encrypted(job, &EncryptFolderJob::finished);
        job->start();
        QVERIFY(encrypted.wait());
        QCOMPARE(encrypted.first().at(0).toInt(), int(EncryptFolderJob::Error));
        delete job;
        // The job must fail before it leaves traces: no metadata is stored and the folder is not
        // marked as encrypted.
        QVERIFY(_server->metadata(fileId).isEmpty());
        QVERIFY(!_server->entries().value(QStringLiteral("secret")).encrypted);

        // A refused PIN is not kept: the next start asks again.
        if (state == int(ClientSideEncryption::State::WrongPin)) {
            // The same counter goes on, so 2 means one prompt for the refused PIN and one for the
            // right one.
            answerPinWith(tokenPin, &asked);
            QVERIFY(initialize(account));
            QCOMPARE(asked, 2);
            QVERIFY(account->e2e()->isInitialized());
        }
    }

    /// A server holding another key for the user is not overwritten, and the token is not used.
    void serverHoldsAnotherKey()
    {
        const QByteArray otherKey = E2eeCrypto::generatePrivateKey();
        // Registering a certificate under the account's own user name makes the server look as if
        // another device had already set up encryption with a different key.
        QVERIFY(!_server->addOtherUser(_server->user(), *E2eeCrypto::makeCsr(otherKey, _server->user())).isEmpty());
        const QByteArray before = _server->publicKey();
        const AccountPtr account = tokenAccount(*_server, QStringLiteral("t4"), _fingerprint);
        int asked = 0;
        answerPinWith(tokenPin, &asked);
        QVERIFY(initialize(account));
        QCOMPARE(account->e2e()->state(), ClientSideEncryption::State::ServerError);
        // The PIN and the token may be fine here; the mismatch with the server alone has to keep
        // the token out of use.
        QVERIFY(!account->e2e()->usesToken());
        QCOMPARE(_server->publicKey(), before);
    }
};

QTEST_MAIN(TestE2eeToken)
#include "tst_e2eetoken.moc"
