/*
 * Exercises AccountManager through its public calls: restoring accounts from the configuration,
 * saving, deleting, id assignment, lookups, signals and the import from a legacy client. Most
 * tests write a configuration or add accounts, make one call, then compare the account list, the
 * stored settings, the keychain or the emitted signals. One manager object serves the whole run,
 * while init() gives each test a fresh configuration folder and cleanup() empties the manager
 * again. Keychain contents are polled, because they change some time after the call that causes
 * it.
 */
#include "accounts/accountmanager.h"

#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/legacyaccountselectiondialog.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "dialogs/accountdialogs.h"
#include "fakeserver.h"
#include "modalanswer.h"
#include "network/abstractcredentials.h"
#include "network/cookiejar.h"
#include "testenv.h"
#include "testkeychain.h"
#include "utility.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Kiv;
using Kiv::Test::readKeychain;

namespace {

// Nothing listens there: account states that try to connect fail at once.
const QString deadUrl = QStringLiteral("http://127.0.0.1:1/");

// Keeps the manager's list order, so a comparison with the result checks the order as well as the
// ids.
QStringList accountIds(const AccountManager &manager)
{
    QStringList ids;
    const auto accounts = manager.accounts();
    for (const auto &state : accounts)
        ids.append(state->account()->id());
    return ids;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, with init() before and cleanup()
// after each data row. A slot named like another plus "_data" supplies that one's rows.
class TestAccountManager : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Test::TestEnv> _env;
    // Lives as long as the test object, so whatever a test leaves in it reaches the next one
    // unless init() or cleanup() resets it.
    AccountManager _accountManager;
    QString _confDir;
    AccountDialogs _dialogs;

    QString configFile() const { return _confDir + QStringLiteral("/vandra.cfg"); }
    // Replaces the whole file, so it has to run before restore(). A failing QVERIFY here marks the
    // test as failed but returns only from this helper; the calling test goes on.
    void writeConfig(const QByteArray &contents) const
    {
        QFile file(configFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    // The account is not registered yet: it gets its final id in addAccount(). It has no
    // credentials set here, so tests that need a stored password add them.
    AccountPtr newAccount(const QString &davUser, const QString &url = deadUrl) const
    {
        auto account = AccountManager::createAccount();
        account->setUrl(QUrl(url));
        account->setDavUser(davUser);
        return account;
    }

private slots:
    void init()
    {
        // The order counts: the environment must exist before a folder is made in it, and
        // ConfigFile must point to that folder before a test reads or writes settings.
        _env = std::make_unique<Test::TestEnv>();
        QVERIFY(_env->isValid());
        _confDir = _env->makeDir(QStringLiteral("conf"));
        QVERIFY(ConfigFile::setConfDir(_confDir));
        auto *manager = &_accountManager;
        // Ids blocked by an earlier restore() would otherwise shift the ids that later tests
        // expect.
        manager->resetBlockedAccountIdsForTesting();
        manager->setForceLegacyImport(false);
        AccountManager::setUiDelegate(&_dialogs);
    }

    void cleanup()
    {
        // The accounts go while the delegate and the configuration folder still exist; the
        // environment is destroyed last.
        _accountManager.shutdown();
        AccountManager::setUiDelegate(nullptr);
        _env.reset();
    }

    // First of all tests: nothing else in this process may have loaded the TLS back end yet.
    void restoreLoadsNoTlsBackEnd()
    {
        // Both addresses use https, so a restore that prepared a connection would need TLS. One
        // account of each stored type makes both ways of restoring credentials run.
        writeConfig("[Accounts]\nversion=13\n0\\version=13\n0\\url=https://127.0.0.1:1/\n0\\dav_user=alice\n"
                    "0\\authType=http\n0\\http_user=alice\n"
                    "1\\version=13\n1\\url=https://127.0.0.1:1/b/\n1\\dav_user=bob\n1\\authType=webflow\n"
                    "1\\webflow_user=bob\n");
        QCOMPARE(int(_accountManager.restore(true)), int(AccountManager::AccountsRestoreSuccess));
        QCOMPARE(accountIds(_accountManager), (QStringList{"0", "1"}));

        // Linux lists there every file mapped into the process. Qt's TLS back ends are plug-ins in
        // a folder named "tls", so a loaded one shows up by its path.
        QFile maps(QStringLiteral("/proc/self/maps"));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        QVERIFY2(!maps.readAll().contains("/plugins/tls/"), "restoring accounts loaded the TLS back end");
    }

    // Each row holds a configuration and what restore() must make of it. The lists ids, davUsers
    // and authTypes run in parallel, one entry for each loaded account; blocked names ids that
    // must not be given out.
    void restore_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QStringList>("davUsers");
        QTest::addColumn<QStringList>("authTypes");
        QTest::addColumn<QStringList>("blocked");

        const QByteArray twoAccounts = "0\\url=http://127.0.0.1:1/\n0\\dav_user=alice\n0\\authType=webflow\n"
                                       "0\\webflow_user=alice\n"
                                       "1\\url=http://127.0.0.1:1/b/\n1\\dav_user=bob\n1\\authType=webflow\n"
                                       "1\\webflow_user=bob\n";

        QTest::newRow("current version") << QByteArray("[Accounts]\nversion=13\n0\\version=13\n1\\version=13\n"
            + twoAccounts) << int(AccountManager::AccountsRestoreSuccess)
                                         << QStringList{"0", "1"} << QStringList{"alice", "bob"}
                                         << QStringList{"webflow", "webflow"} << QStringList{};
        // The structure says 2, account 0 says 1 and account 1 has no version at all. Both load
        // just as with the current version.
        QTest::newRow("older version") << QByteArray("[Accounts]\nversion=2\n0\\version=1\n" + twoAccounts)
                                       << int(AccountManager::AccountsRestoreSuccess) << QStringList{"0", "1"}
                                       << QStringList{"alice", "bob"} << QStringList{"webflow", "webflow"}
                                       << QStringList{};
        // Group 1 is passed over without being reported as skipped, and the others keep their
        // numbers 0 and 2. Its id counts as free, so restore() below expects "1" as the next one.
        // Accounts 0 and 2 have no authType; their webflow_user is enough to make them "webflow".
        QTest::newRow("group without url")
            << QByteArray("[Accounts]\nversion=13\n0\\url=http://127.0.0.1:1/\n0\\dav_user=alice\n"
                          "0\\webflow_user=alice\n1\\dav_user=nobody\n1\\authType=webflow\n"
                          "2\\url=http://127.0.0.1:1/c/\n2\\dav_user=carol\n2\\webflow_user=carol\n")
            << int(AccountManager::AccountsRestoreSuccess) << QStringList{"0", "2"} << QStringList{"alice", "carol"}
            << QStringList{"webflow", "webflow"} << QStringList{};
        QTest::newRow("http turned into webflow")
            << QByteArray("[Accounts]\nversion=13\n0\\url=http://127.0.0.1:1/\n0\\dav_user=dan\n"
                          "0\\authType=http\n0\\http_user=dan\n")
            << int(AccountManager::AccountsRestoreSuccess) << QStringList{"0"} << QStringList{"dan"}
            << QStringList{"webflow"} << QStringList{};
        // An empty authType is treated like a missing one: the type follows from which user key is
        // present, here giving "dummy".
        QTest::newRow("empty auth type deduced")
            << QByteArray("[Accounts]\nversion=13\n0\\url=http://127.0.0.1:1/\n0\\dav_user=eve\n"
                          "0\\authType=\n0\\shibboleth_shib_user=eve\n")
            << int(AccountManager::AccountsRestoreSuccess) << QStringList{"0"} << QStringList{"eve"}
            << QStringList{"dummy"} << QStringList{};
        // The structure version 13 is accepted, but account 1 carries 14. That account alone is
        // left out and its id is held back, so that a new account cannot overwrite its group.
        QTest::newRow("account too new") << QByteArray(
            "[Accounts]\nversion=13\n0\\version=13\n1\\version=14\n" + twoAccounts)
                                         << int(AccountManager::AccountsRestoreSuccessWithSkipped) << QStringList{"0"}
                                         << QStringList{"alice"} << QStringList{"webflow"} << QStringList{"1"};
        // The version of the whole structure is too new, so neither account is loaded, although
        // they carry no version themselves. No single id is blocked, and "0" counts as free.
        QTest::newRow("accounts structure too new") << QByteArray("[Accounts]\nversion=14\n" + twoAccounts)
                                                    << int(AccountManager::AccountsRestoreSuccessWithSkipped)
                                                    << QStringList{} << QStringList{} << QStringList{} << QStringList{};
        // An [Accounts] group without any account is a result of its own. It differs from the next
        // row, where the group is absent and the legacy import is tried.
        QTest::newRow("only a version") << QByteArray("[Accounts]\nversion=13\n")
                                        << int(AccountManager::AccountsNotFound) << QStringList{} << QStringList{}
                                        << QStringList{} << QStringList{};
        // The result names the legacy import even though there is no legacy file and no account
        // comes from it.
        QTest::newRow("no accounts at all")
            << QByteArray("[General]\nlanguage=de\n") << int(AccountManager::AccountsRestoreSuccessFromLegacyVersion)
            << QStringList{} << QStringList{} << QStringList{} << QStringList{};
    }

    void restore()
    {
        QFETCH(QByteArray, config);
        QFETCH(int, result);
        QFETCH(QStringList, ids);
        QFETCH(QStringList, davUsers);
        QFETCH(QStringList, authTypes);
        QFETCH(QStringList, blocked);
        writeConfig(config);

        auto *manager = &_accountManager;
        // Must be listening before restore(), since the signals are emitted during that call.
        QSignalSpy added(manager, &AccountManager::accountAdded);
        QCOMPARE(int(manager->restore(true)), result);
        QCOMPARE(accountIds(*manager), ids);
        // One signal for each loaded account; groups that were passed over emit none.
        QCOMPARE(added.count(), ids.count());

        const auto accounts = manager->accounts();
        // The ids were compared before, so the list has the expected length and index i fits the
        // parallel lists.
        for (int i = 0; i < accounts.size(); ++i) {
            const auto account = accounts.at(i)->account();
            QCOMPARE(account->davUser(), davUsers.at(i));
            QVERIFY(account->credentials());
            QCOMPARE(account->credentials()->authType(), authTypes.at(i));
        }
        for (const auto &id : blocked)
            QVERIFY(!manager->isAccountIdFree(id));
        // No other id is held back: the first free one follows the loaded ids.
        if (blocked.isEmpty()) {
            // For ids 0 and 2 the loop stops at 1; for no ids at all it stops at 0.
            int firstFree = 0;
            while (ids.contains(QString::number(firstFree)))
                ++firstFree;
            QCOMPARE(manager->freeAccountId(), QString::number(firstFree));
        }
    }

    void restore_httpUserBecomesWebflowUser_data()
    {
        // extra is appended to the configuration, and webflowUser is the name expected afterwards.
        // Without a webflow_user of its own the account takes over http_user, "dan"; a stored
        // "daniel" is kept.
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<QString>("webflowUser");
        QTest::newRow("from http_user") << QByteArray() << QStringLiteral("dan");
        QTest::newRow("own webflow_user wins") << QByteArray("0\\webflow_user=daniel\n") << QStringLiteral("daniel");
    }

    void restore_httpUserBecomesWebflowUser()
    {
        QFETCH(QByteArray, extra);
        QFETCH(QString, webflowUser);
        // extra can simply follow the last key, because [Accounts] is the open section there.
        writeConfig("[Accounts]\nversion=13\n0\\url=http://127.0.0.1:1/\n0\\authType=http\n0\\http_user=dan\n" + extra);
        QCOMPARE(_accountManager.restore(true), AccountManager::AccountsRestoreSuccess);
        const auto settings = _accountManager.accounts().value(0)->account()->credentialSettings();
        QCOMPARE(settings.value(QStringLiteral("webflow_user")).toString(), webflowUser);
        QCOMPARE(settings.value(QStringLiteral("authType")).toString(), QStringLiteral("webflow"));
    }

    // The account itself always stores setting -2 and limit 7. A global useUploadLimit of 1
    // replaces them with 1 and 50; a global 0 leaves -2 and 7 in place.
    void restore_bandwidthFromGlobalSettings_data()
    {
        QTest::addColumn<QByteArray>("global");
        QTest::addColumn<int>("uploadSetting");
        QTest::addColumn<uint>("uploadLimit");

        QTest::newRow("global manual limit") << QByteArray("[BWLimit]\nuseUploadLimit=1\nuploadLimit=50\n") << 1 << 50u;
        QTest::newRow("global no limit keeps the stored values")
            << QByteArray("[BWLimit]\nuseUploadLimit=0\n") << -2 << 7u;
    }

    void restore_bandwidthFromGlobalSettings()
    {
        QFETCH(QByteArray, global);
        QFETCH(int, uploadSetting);
        QFETCH(uint, uploadLimit);
        // The global section comes first, so that the keys after it belong to [Accounts] and not
        // to [BWLimit].
        writeConfig(global
            + "[Accounts]\nversion=13\n0\\url=http://127.0.0.1:1/\n0\\webflow_user=a\n"
              "0\\networkUploadLimitSetting=-2\n0\\networkUploadLimit=7\n");
        QCOMPARE(_accountManager.restore(true), AccountManager::AccountsRestoreSuccess);
        const auto account = _accountManager.accounts().value(0)->account();
        QCOMPARE(int(account->uploadLimitSetting()), uploadSetting);
        QCOMPARE(account->uploadLimit(), uploadLimit);
        // The global values of older versions are retired.
        QSettings file(configFile(), QSettings::IniFormat);
        // No save() was called: restore() itself takes the key out of the configuration.
        QVERIFY(!file.contains(QStringLiteral("BWLimit/useUploadLimit")));
    }

    void save_keepsGroupsThatWereNotLoaded()
    {
        // Three kinds of group: 0 loads, 1 has no url but holds a nested folder group, and 2 is
        // too new and holds a key this client does not know. Saving account 0 must leave the other
        // two whole, nested keys included.
        writeConfig("[Accounts]\nversion=13\n0\\url=http://127.0.0.1:1/\n0\\webflow_user=a\n"
                    "1\\dav_user=nourl\n1\\Folders\\f\\localPath=/tmp/x\n"
                    "2\\version=14\n2\\url=http://127.0.0.1:1/new/\n2\\futureKey=1\n");
        auto *manager = &_accountManager;
        // The skipped result comes from group 2 alone; a group without url does not cause it.
        QCOMPARE(manager->restore(true), AccountManager::AccountsRestoreSuccessWithSkipped);
        QCOMPARE(accountIds(*manager), QStringList{"0"});
        manager->save(false);

        QSettings file(configFile(), QSettings::IniFormat);
        QCOMPARE(file.value(QStringLiteral("Accounts/1/dav_user")).toString(), QStringLiteral("nourl"));
        QCOMPARE(file.value(QStringLiteral("Accounts/1/Folders/f/localPath")).toString(), QStringLiteral("/tmp/x"));
        // Still 14: writing 13 here would make this client take the group for one it understands.
        QCOMPARE(file.value(QStringLiteral("Accounts/2/version")).toInt(), 14);
        QCOMPARE(file.value(QStringLiteral("Accounts/2/futureKey")).toInt(), 1);
        // A new account never takes the id of the newer client's account.
        QCOMPARE(manager->addAccount(newAccount(QStringLiteral("x")))->account()->id(), QStringLiteral("1"));
    }

    void save_neverRewritesANewerStructure()
    {
        // The structure version is above 13, so the layout below it is unknown and even group 0
        // must stay as it is.
        const QByteArray config = "[Accounts]\nversion=14\n0\\url=http://127.0.0.1:1/\n0\\newLayoutKey=yes\n";
        writeConfig(config);
        auto *manager = &_accountManager;
        QCOMPARE(manager->restore(true), AccountManager::AccountsRestoreSuccessWithSkipped);
        // The account can be used in memory and gets id "0", the first free one. That is the
        // number of the stored group, so a save that wrote anything would mix both accounts.
        auto *state = manager->addAccount(newAccount(QStringLiteral("x")));
        manager->save(false);
        // Saving one account is a separate way to the file and has to respect the newer structure
        // too.
        manager->saveAccount(state->account());

        QSettings file(configFile(), QSettings::IniFormat);
        QCOMPARE(file.value(QStringLiteral("Accounts/version")).toInt(), 14);
        QCOMPARE(file.value(QStringLiteral("Accounts/0/newLayoutKey")).toString(), QStringLiteral("yes"));
        // newAccount() sets a DAV user, so this key would appear if the account had been written.
        QVERIFY(!file.contains(QStringLiteral("Accounts/0/dav_user")));
    }

    void save_writesTheListedKeysAndKeepsTheProxyPasswordInTheKeychain()
    {
        // A real certificate is needed, because it is later parsed back from the stored bytes and
        // compared.
        QSslCertificate cert;
        QSslKey key;
        QVERIFY(Test::makeTestCertificate(&cert, &key));

        auto *manager = &_accountManager;
        auto account = newAccount(QStringLiteral("frank"));
        account->setCredentials(new HttpCredentials(QStringLiteral("frank"), QStringLiteral("app-secret")));
        // Set to true because the key is written just for a set flag; the end of this test shows
        // it gone after a reset.
        account->setSkipE2eeMetadataChecksumValidation(true);
        account->setProxySettings(QNetworkProxy::HttpProxy, QStringLiteral("proxy.invalid"), 3128, true,
            QStringLiteral("puser"), QStringLiteral("proxy-secret-42"));
        account->setApprovedCerts({cert});
        auto *state = manager->addAccount(account);
        const QString id = state->account()->id();

        // Compared before anything is saved, and in order: the list of entries is checked by
        // itself, apart from what credentials and certificates add to the file.
        QStringList entryKeys;
        for (const auto &entry : AccountManager::accountSettingsEntries(account))
            entryKeys.append(entry.first);
        const QStringList listed{"version", "url", "dav_user", "displayName", "serverVersion", "serverColor",
            "serverTextColor", "serverHasValidSubscription", "encryptionCertificateSha256Fingerprint",
            "skipE2eeMetadataChecksumValidation", "networkProxySetting", "networkProxyType", "networkProxyHostName",
            "networkProxyPort", "networkProxyNeedsAuth", "networkProxyUser", "networkUploadLimitSetting",
            "networkDownloadLimitSetting", "networkUploadLimit", "networkDownloadLimit"};
        QCOMPARE(entryKeys, listed);

        manager->save(true);

        QSettings file(configFile(), QSettings::IniFormat);
        QCOMPARE(file.value(QStringLiteral("Accounts/version")).toInt(), 13);
        file.beginGroup(QStringLiteral("Accounts/") + id);
        QStringList expected = listed;
        // These keys are not among the entries above. They come from the credentials and from the
        // approved certificates, which lie in a subgroup of the account.
        expected << "http_user"
                 << "authType"
                 << "user"
                 << "General/CaCertificates";
        // QSettings returns keys in its own order, so both lists are sorted before the comparison.
        // Equal lists also prove that no unexpected key was written.
        QStringList written = file.allKeys();
        written.sort();
        expected.sort();
        QCOMPARE(written, expected);
        QCOMPARE(file.value(QStringLiteral("user")).toString(), QStringLiteral("frank"));
        QCOMPARE(file.value(QStringLiteral("authType")).toString(), QStringLiteral("http"));
        QCOMPARE(QSslCertificate::fromData(file.value(QStringLiteral("General/CaCertificates")).toByteArray()),
            QList<QSslCertificate>{cert});
        file.endGroup();

        // Reads the raw bytes rather than known keys, so a password stored under any name would be
        // found.
        QFile raw(configFile());
        QVERIFY(raw.open(QIODevice::ReadOnly));
        const QByteArray contents = raw.readAll();
        QVERIFY(!contents.contains("proxy-secret-42"));
        QVERIFY(!contents.contains("app-secret"));
        // The keychain is written in the background, so the value is polled until it arrives or
        // the time runs out.
        QTRY_COMPARE(readKeychain(AccountManager::proxyPasswordKeychainKey(account)),
            QByteArrayLiteral("proxy-secret-42"));

        // Certificates no longer approved and a cleared flag leave no trace; an empty proxy password
        // removes its keychain entry.
        account->setApprovedCerts({});
        account->setSkipE2eeMetadataChecksumValidation(false);
        account->setProxyPassword(QString());
        // Saves this one account, and must remove stale keys as well as write current ones.
        manager->saveAccount(account);
        QSettings reread(configFile(), QSettings::IniFormat);
        reread.beginGroup(QStringLiteral("Accounts/") + id);
        QVERIFY(!reread.contains(QStringLiteral("General/CaCertificates")));
        QVERIFY(!reread.contains(QStringLiteral("skipE2eeMetadataChecksumValidation")));
        // Still present, which shows that the two keys before it were removed one by one and the
        // group was not simply lost.
        QVERIFY(reread.contains(QStringLiteral("networkDownloadLimit")));
        // readKeychain() answers with this text when the key has no entry, which keeps a removed
        // entry apart from an empty one.
        QTRY_COMPARE(readKeychain(AccountManager::proxyPasswordKeychainKey(account)), QByteArrayLiteral("<no entry>"));
    }

    // Saves an account, drops it from memory and reads it back with the same manager. What is
    // compared at the end can therefore come only from the configuration and the keychain.
    void saveAndRestore_roundTrip()
    {
        auto *manager = &_accountManager;
        auto account = newAccount(QStringLiteral("gina"));
        account->setDavDisplayName(QStringLiteral("Gina G."));
        account->setCredentials(new HttpCredentials(QStringLiteral("gina"), QStringLiteral("pw")));
        account->setProxySettings(QNetworkProxy::HttpProxy, QStringLiteral("proxy.invalid"), 3128, true,
            QStringLiteral("puser"), QStringLiteral("round-trip-secret"));
        account->setDownloadLimitSetting(Account::AccountNetworkTransferLimitSetting::ManualLimit);
        account->setDownloadLimit(321);
        manager->addAccount(account);
        manager->save(false);
        // Has to finish before shutdown(), or the restore could ask the keychain for a password
        // that is not there yet.
        QTRY_COMPARE(readKeychain(AccountManager::proxyPasswordKeychainKey(account)),
            QByteArrayLiteral("round-trip-secret"));
        manager->shutdown();

        QCOMPARE(manager->restore(true), AccountManager::AccountsRestoreSuccess);
        const auto restored = manager->accounts().value(0)->account();
        QCOMPARE(restored->id(), QStringLiteral("0"));
        QCOMPARE(restored->davDisplayName(), QStringLiteral("Gina G."));
        QCOMPARE(restored->proxyHostName(), QStringLiteral("proxy.invalid"));
        QCOMPARE(restored->proxyPort(), 3128);
        // ManualLimit was set above; its number is 1, the value that a global manual limit also
        // leads to.
        QCOMPARE(int(restored->downloadLimitSetting()), 1);
        QCOMPARE(restored->downloadLimit(), 321u);
        // "http" accounts come back as web-flow accounts.
        QCOMPARE(restored->credentials()->authType(), QStringLiteral("webflow"));
        // The proxy password arrives after restore() has returned, unlike the settings compared
        // before, so it is polled.
        QTRY_COMPARE(restored->proxyPassword(), QStringLiteral("round-trip-secret"));
    }

    // Deleting must clear every place where an account leaves data: its settings group, its cookie
    // file and two keychain entries. Hank gets id 0 and is deleted; Ivy gets id 1 and must be
    // untouched.
    void deleteAccount_removesGroupCookiesAndSecrets()
    {
        auto *manager = &_accountManager;
        auto account = newAccount(QStringLiteral("hank"));
        account->setCredentials(new HttpCredentials(QStringLiteral("hank"), QStringLiteral("hank-password")));
        account->setProxyPassword(QStringLiteral("hank-proxy"));
        auto *state = manager->addAccount(account);
        auto *other = manager->addAccount(newAccount(QStringLiteral("ivy")));
        // The cast confirms that the account's network manager uses the project's own jar, the one
        // with a file behind it.
        auto *jar = qobject_cast<CookieJar *>(account->networkAccessManager()->cookieJar());
        QVERIFY(jar);
        QNetworkCookie cookie("session", "abc");
        cookie.setDomain(QStringLiteral("127.0.0.1"));
        cookie.setPath(QStringLiteral("/"));
        // Without an expiry date Qt regards a cookie as a session cookie, which is not meant to
        // outlive the program.
        cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
        QVERIFY(jar->insertCookie(cookie));
        manager->save(true);

        // The key is made of url, user and account id. Both keys are worked out before the
        // deletion and used again after it.
        const QString passwordKey = AbstractCredentials::keychainKey(account->url().toString(), QStringLiteral("hank"),
            account->id());
        const QString proxyKey = AccountManager::proxyPasswordKeychainKey(account);
        // Waits until both secrets and the cookie file exist. Otherwise their absence at the end
        // would prove nothing.
        QTRY_COMPARE(readKeychain(passwordKey), QByteArrayLiteral("hank-password"));
        QTRY_COMPARE(readKeychain(proxyKey), QByteArrayLiteral("hank-proxy"));
        QVERIFY(QFile::exists(account->cookieJarPath()));

        // Both signals are expected once each, and during deleteAccount() itself, so no waiting is
        // needed for them.
        QSignalSpy syncRemoved(manager, &AccountManager::accountSyncConnectionRemoved);
        QSignalSpy removed(manager, &AccountManager::accountRemoved);
        manager->deleteAccount(state);

        QCOMPARE(syncRemoved.count(), 1);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(accountIds(*manager), QStringList{other->account()->id()});
        QSettings file(configFile(), QSettings::IniFormat);
        // Makes sure that the file still has content; an empty one would pass the next check for
        // the wrong reason.
        QVERIFY(!file.childGroups().isEmpty());
        QVERIFY(!file.contains(QStringLiteral("Accounts/0/url")));
        QVERIFY(file.contains(QStringLiteral("Accounts/1/url")));
        // account is still held by this test, so it can be asked for its path after the manager
        // has let go of it.
        QVERIFY(!QFile::exists(account->cookieJarPath()));
        QTRY_COMPARE(readKeychain(passwordKey), QByteArrayLiteral("<no entry>"));
        QTRY_COMPARE(readKeychain(proxyKey), QByteArrayLiteral("<no entry>"));

        // Not registered (any more): nothing happens.
        manager->deleteAccount(state);
        // Still the one signal from the first deletion.
        QCOMPARE(removed.count(), 1);
    }

    void freeAccountId_data()
    {
        // registered lists the ids in use, requested is the id the new account brings along, and
        // expected is the one it ends up with.
        QTest::addColumn<QStringList>("registered");
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("expected");
        // 0 is taken and 1 is not, so the gap is used before 3.
        QTest::newRow("gap is filled") << QStringList{"0", "2"} << QString() << QStringLiteral("1");
        // A request for a taken id does not fail: the account gets the first free one, 1, instead.
        QTest::newRow("taken id replaced") << QStringList{"0", "2"} << QStringLiteral("2") << QStringLiteral("1");
        // A free id is accepted as it is, even if it leaves a gap from 3 to 6.
        QTest::newRow("free id kept") << QStringList{"0", "2"} << QStringLiteral("7") << QStringLiteral("7");
        QTest::newRow("after the last") << QStringList{"0", "1", "2"} << QString() << QStringLiteral("3");
    }

    void freeAccountId()
    {
        QFETCH(QStringList, registered);
        QFETCH(QString, requested);
        QFETCH(QString, expected);
        auto *manager = &_accountManager;
        for (const auto &id : registered) {
            auto account = newAccount(QStringLiteral("u") + id);
            account->setId(id);
            // These ids are free when asked for, so each must be kept; the rows rely on that.
            QCOMPARE(manager->addAccount(account)->account()->id(), id);
        }
        auto account = newAccount(QStringLiteral("new"));
        // An empty id expresses no wish and leads to the first free one.
        account->setId(requested);
        QCOMPARE(manager->addAccount(account)->account()->id(), expected);
    }

    // The only stored account is too new, so the list is empty and yet "0" is not free. Giving it
    // out would let a new account be saved over the stored one.
    void blockedIdIsNeverHandedOut()
    {
        writeConfig("[Accounts]\nversion=13\n0\\version=14\n0\\url=http://127.0.0.1:1/\n");
        auto *manager = &_accountManager;
        QCOMPARE(manager->restore(true), AccountManager::AccountsRestoreSuccessWithSkipped);
        QVERIFY(manager->accounts().isEmpty());
        QCOMPARE(manager->freeAccountId(), QStringLiteral("1"));
    }

    // A user id is the DAV user, "@" and the host, with an optional port. The rows show when the
    // port has to agree.
    void accountByUserId_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<bool>("found");
        // An id without a port matches whatever port the account's address has, here 8443.
        QTest::newRow("no port in id") << "https://127.0.0.1:8443/"
                                       << "kim@127.0.0.1" << true;
        QTest::newRow("matching port") << "https://127.0.0.1:8443/"
                                       << "kim@127.0.0.1:8443" << true;
        QTest::newRow("other port") << "https://127.0.0.1:8443/"
                                    << "kim@127.0.0.1:9443" << false;
        // 443 is the default port of https and is not part of the account's id, even when the
        // address spells it out. The id with ":443" therefore finds nothing, and the next row
        // without it does.
        QTest::newRow("port 443 in id") << "https://127.0.0.1:443/"
                                        << "kim@127.0.0.1:443" << false;
        QTest::newRow("port 443 not in id") << "https://127.0.0.1:443/"
                                            << "kim@127.0.0.1" << true;
        // Differs in the first letter alone: user names are compared with case.
        QTest::newRow("other user") << "https://127.0.0.1/"
                                    << "Kim@127.0.0.1" << false;
    }

    void accountByUserId()
    {
        QFETCH(QString, url);
        QFETCH(QString, userId);
        QFETCH(bool, found);
        auto *manager = &_accountManager;
        auto *state = manager->addAccount(newAccount(QStringLiteral("kim"), url));
        // Compares the pointers themselves, so a different state object for the same user would
        // not pass. When nothing is expected, the lookup must give null.
        QCOMPARE(manager->accountByUserId(userId).data(), found ? state : nullptr);
    }

    void accountByDisplayName_firstRegisteredWins()
    {
        auto *manager = &_accountManager;
        auto *first = manager->addAccount(newAccount(QStringLiteral("lee")));
        // Same user and same address, so both accounts have the same display name and only their
        // place in the list tells them apart.
        manager->addAccount(newAccount(QStringLiteral("lee")));
        QCOMPARE(manager->accountByDisplayName(first->account()->displayName()).data(), first);
        QVERIFY(!manager->accountByDisplayName(QStringLiteral("nobody@127.0.0.1")));
    }

    void shutdown_emitsInListOrder()
    {
        auto *manager = &_accountManager;
        // Both signals write to one list, so their order relative to each other is recorded, which
        // two separate spies would not show.
        QStringList events;
        connect(manager, &AccountManager::accountRemoved, this,
            [&events](AccountState *s) { events << QStringLiteral("removed ") + s->account()->davUser(); });
        connect(manager, &AccountManager::removeAccountFolders, this,
            [&events](AccountState *s) { events << QStringLiteral("folders ") + s->account()->davUser(); });
        // With no accounts registered, shutdown() must stay silent.
        manager->shutdown();
        QVERIFY(events.isEmpty());
        manager->addAccount(newAccount(QStringLiteral("a")));
        manager->addAccount(newAccount(QStringLiteral("b")));
        manager->shutdown();
        // The signals come in pairs: account a is finished completely before b begins.
        QCOMPARE(events, (QStringList{"removed a", "folders a", "removed b", "folders b"}));
        QVERIFY(manager->accounts().isEmpty());
        // The manager outlives this function, and the lambdas hold a reference to the local list.
        // Left connected, the next shutdown() that removes an account would write to a list that
        // no longer exists.
        disconnect(manager, nullptr, this, nullptr);
    }

    // init() has already set false, so the first call repeats the current value and must not
    // notify; the second changes it. init() also undoes the change for the next test.
    void forceLegacyImport_notifiesOnlyOnChange()
    {
        auto *manager = &_accountManager;
        QSignalSpy changed(manager, &AccountManager::forceLegacyImportChanged);
        manager->setForceLegacyImport(false);
        QCOMPARE(changed.count(), 0);
        manager->setForceLegacyImport(true);
        QCOMPARE(changed.count(), 1);
    }

    // The stored flag is a summary over the accounts: it turns true when an account with a
    // subscription is added and false when the last such account goes. Each check builds a new
    // ConfigFile, so it does not look at an older object's values.
    void subscriptionFlagFollowsTheAccounts()
    {
        auto *manager = &_accountManager;
        auto account = newAccount(QStringLiteral("sub"));
        account->setServerHasValidSubscription(true);
        auto *state = manager->addAccount(account);
        QVERIFY(ConfigFile().serverHasValidSubscription());
        manager->deleteAccount(state);
        QVERIFY(!ConfigFile().serverHasValidSubscription());
    }

    // ---- Legacy import ----------------------------------------------------------------------------

    void legacyImport_forced()
    {
        writeLegacyFile();
        auto *manager = &_accountManager;
        // Skips the question to the user. No modal answer is prepared here, so a dialog would
        // block the test.
        manager->setForceLegacyImport(true);
        QCOMPARE(manager->restore(true), AccountManager::AccountsRestoreSuccessFromLegacyVersion);
        // The legacy groups are 0 and 3; imported accounts are numbered anew, so the second one
        // becomes 1.
        QCOMPARE(accountIds(*manager), (QStringList{"0", "1"}));
        QCOMPARE(manager->accounts().at(0)->account()->davUser(), QStringLiteral("ann"));
        QCOMPARE(manager->accounts().at(1)->account()->davUser(), QStringLiteral("ben"));
        // General settings come along with the accounts: the old client's version and its
        // moveToTrash are taken over.
        const ConfigFile cfg;
        QCOMPARE(cfg.clientPreviousVersionString(), QStringLiteral("3.2.1"));
        QCOMPARE(cfg.migrationPhase(), 2);
        QVERIFY(cfg.moveToTrash());
        // The legacy file lies in the configuration folder itself. The canonical path is compared,
        // because the temporary folder may be reached through a symbolic link.
        QCOMPARE(ConfigFile::discoveredLegacyConfigPath(), QDir(_confDir).canonicalPath());
    }

    // With two accounts and no forced import, a selection dialog appears. The test removes the
    // tick from Ann and accepts, so Ben alone is imported.
    void legacyImport_userPicksOneAccount()
    {
        writeLegacyFile();
        QStringList labels;
        QString title;
        // Must be set up before restore(), because the modal dialog keeps that call from returning
        // until it is answered.
        Test::answerNextModal([&labels, &title](QWidget *dialog) {
            auto *selection = qobject_cast<LegacyAccountSelectionDialog *>(dialog);
            // Closes a dialog of another kind, so that the test fails on the comparisons below
            // instead of waiting without end.
            if (!selection) {
                dialog->close();
                return;
            }
            title = selection->windowTitle();
            for (auto *box : selection->findChildren<QCheckBox *>()) {
                labels << box->text();
                // Only Ann's box is touched. That Ben is imported shows that the boxes start out
                // ticked.
                if (box->text().startsWith(QLatin1String("Ann")))
                    box->setChecked(false);
            }
            selection->accept();
        });
        auto *manager = &_accountManager;
        QCOMPARE(manager->restore(true), AccountManager::AccountsRestoreSuccessFromLegacyVersion);
        QCOMPARE(title, QStringLiteral("Legacy import"));
        QCOMPARE(labels, (QStringList{"Ann - http://127.0.0.1:1/ann/", "Ben - http://127.0.0.1:1/ben/"}));
        // Ben comes from legacy group 3 but gets "0", since nothing was imported before him.
        QCOMPARE(accountIds(*manager), QStringList{"0"});
        QCOMPARE(manager->accounts().at(0)->account()->davUser(), QStringLiteral("ben"));
    }

    void legacyImport_skipOfTheOnlyAccountCopiesNothing()
    {
        // With a single account the question is a plain message box and not the selection dialog.
        writeLegacyFile(false);
        QString text;
        Test::answerNextModal([&text](QWidget *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            if (!box) {
                dialog->close();
                return;
            }
            text = box->text();
            for (auto *button : box->buttons()) {
                // The button is found by its English text, so the test depends on untranslated
                // labels.
                if (button->text() == QLatin1String("Skip"))
                    button->click();
            }
        });
        auto *manager = &_accountManager;
        QCOMPARE(manager->restore(true), AccountManager::AccountsRestoreSuccessFromLegacyVersion);
        QCOMPARE(text,
            QStringLiteral("An account was detected from a legacy desktop client.\nShould the account be imported?"));
        QVERIFY(manager->accounts().isEmpty());
        // Skipping leaves the general settings alone as well: the phase stays 0 and the legacy
        // moveToTrash=true is not taken over.
        QCOMPARE(ConfigFile().migrationPhase(), 0);
        QVERIFY(!ConfigFile().moveToTrash());
    }

    // Calls the import directly, without restore(). It returns false as there is nothing to
    // import, yet the phase moves to 2, unlike after Skip, where it stays 0.
    void legacyImport_noLegacyFile()
    {
        auto *manager = &_accountManager;
        QVERIFY(!manager->restoreFromLegacySettings());
        QVERIFY(manager->accounts().isEmpty());
        QCOMPARE(ConfigFile().migrationPhase(), 2);
    }

    // The stored start at log-on says what the user has: the old client's choice, else whether the
    // program's start-up entry exists. Nobody who has no entry is stored as starting at log-on.
    void legacyImport_launchOnStartupFollowsTheUsersChoice_data()
    {
        // An empty legacyValue means that no legacy file is written. In the last two rows the file
        // contradicts the start-up entry, which proves that the old client's choice wins.
        QTest::addColumn<QByteArray>("legacyValue");
        QTest::addColumn<bool>("entryExists");
        QTest::addColumn<bool>("stored");
        QTest::newRow("no legacy file, no entry") << QByteArray() << false << false;
        QTest::newRow("no legacy file, an entry") << QByteArray() << true << true;
        QTest::newRow("legacy file says off") << QByteArray("false") << true << false;
        QTest::newRow("legacy file says on") << QByteArray("true") << false << true;
    }

    void legacyImport_launchOnStartupFollowsTheUsersChoice()
    {
        QFETCH(QByteArray, legacyValue);
        QFETCH(bool, entryExists);
        QFETCH(bool, stored);
        const QString appName = Theme::instance()->appName();
        // Sets up the start-up entry through the same helper the program has, so both outcomes
        // start from a known state.
        QVERIFY(Utility::setLaunchOnStartup(appName, appName, entryExists));
        // A failing check leaves the function early; the guard removes the entry in that case too,
        // so it does not reach the next row.
        auto removeEntry = qScopeGuard([&appName] { Utility::setLaunchOnStartup(appName, appName, false); });
        if (!legacyValue.isEmpty()) {
            QFile file(_confDir + QStringLiteral("/fenwold.cfg"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[General]\nclientVersion=3.2.1\nlaunchOnSystemStartup=" + legacyValue + "\n");
        }
        _accountManager.restoreFromLegacySettings();
        // Keys of the [General] section are read without a group name in QSettings' INI format.
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("launchOnSystemStartup")).toBool(), stored);
    }

private:
    // Writes the old client's file into the current configuration folder, where the import looks
    // for it. The second account sits in group 3 rather than 1, so that tests can see the
    // renumbering.
    void writeLegacyFile(bool twoAccounts = true) const
    {
        QByteArray contents = "[General]\nclientVersion=3.2.1\nmoveToTrash=true\n"
                              "[Accounts]\nversion=2\n"
                              "0\\url=http://127.0.0.1:1/ann/\n0\\dav_user=ann\n0\\displayName=Ann\n"
                              "0\\authType=webflow\n0\\webflow_user=ann\n";
        // [Accounts] is the last section, so these keys can be appended and still belong to it.
        if (twoAccounts) {
            contents += "3\\url=http://127.0.0.1:1/ben/\n3\\dav_user=ben\n3\\displayName=Ben\n"
                        "3\\authType=webflow\n3\\webflow_user=ben\n";
        }
        QFile file(_confDir + QStringLiteral("/fenwold.cfg"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
};

// The class uses Q_OBJECT inside a .cpp, so the code moc makes for it is included after the class
// definition.
QTEST_MAIN(TestAccountManager)
#include "tst_accountmanager.moc"
