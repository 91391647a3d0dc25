/*
 * Drives the client's encryption and sync code as one device of a user, so a test can set several
 * devices against the same server. The constructor prepares only the account; newJournal() must
 * run before sync() or encrypt(), which use its engine and journal. Asynchronous jobs are turned
 * into blocking calls by waiting for their finished signals.
 */
#include "e2eedevice.h"

#include "account/httpcredentials.h"
#include "encryption/clientsideencryption.h"
#include "encryption/encryptfolderjob.h"
#include "fakee2eeserver.h"
#include "services/accountfactory.h"
#include "syncrun.h"

#include <QSignalSpy>

namespace Kiv::Test {

E2eeDevice::E2eeDevice(const FakeE2eeServer &server, const QString &id, const QString &local)
    : account(AccountFactory::create())
    , local(local)
{
    account->setId(id);
    account->setUrl(server.url());
    account->setDavUser(server.user());
    account->setCredentials(new HttpCredentials(server.user(), QStringLiteral("secret")));
    // Set by hand, so the account counts as having end-to-end encryption without fetching
    // capabilities first.
    account->setCapabilities({{QStringLiteral("end-to-end-encryption"),
        QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("1.0")}}}});
}

void E2eeDevice::newJournal(const QString &path)
{
    // The engine holds a plain pointer to the journal, so it must go before the assignment below
    // destroys the old one.
    engine.reset();
    journal = std::make_unique<SyncJournalDb>(path);
    const QString root = local.endsWith(QLatin1Char('/')) ? local : local + QLatin1Char('/');
    engine = std::make_unique<SyncEngine>(account, root, SyncOptions(), QStringLiteral("/"), journal.get());
}

bool E2eeDevice::initialize(bool generate, const QString &mnemonic)
{
    account->setE2eEncryptionKeysGenerationAllowed(generate);
    account->setAskUserForMnemonic(!mnemonic.isEmpty());
    // The prompt is static and thus shared by all devices: each call replaces the one before.
    ClientSideEncryption::setMnemonicPrompt(
        [mnemonic](QObject *, std::function<void(const QString &)> answer) { answer(mnemonic); });
    QSignalSpy finished(account->e2e(), &ClientSideEncryption::initializationFinished);
    account->e2e()->initialize(nullptr, account.data());
    // The signal only says that the attempt ended; isInitialized() tells whether it worked.
    return finished.wait(60000) && account->e2e()->isInitialized();
}

bool E2eeDevice::sync(QList<SyncFileItemPtr> *done)
{
    return runSync(engine.get(), done, 60000);
}

int E2eeDevice::encrypt(const FakeE2eeServer &server, const QString &folder, QString *error)
{
    auto job = std::make_unique<EncryptFolderJob>(account, journal.get(), folder, folder, QStringLiteral("/"),
        server.fileIdOf(folder));
    QSignalSpy finished(job.get(), &EncryptFolderJob::finished);
    job->start();
    // Waits for the default time of QSignalSpy, 5 seconds. On a time-out error is left untouched.
    if (!finished.wait())
        return -1;
    if (error)
        *error = job->errorString();
    return finished.first().first().toInt();
}

SyncFileItemPtr itemFor(const QList<SyncFileItemPtr> &items, const QString &path)
{
    for (const auto &item : items) {
        if (item->_file == path)
            return item;
    }
    return {};
}

} // namespace Kiv::Test
