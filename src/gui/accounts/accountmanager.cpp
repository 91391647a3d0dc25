/*
 * Keeps the program's accounts in memory and in the configuration file, and brings them over from
 * older clients. restore() reads the account groups through loadAccountHelper() and hands the
 * results to registerAccountState(), which addAccount() uses too; save() and saveAccount() write
 * back through saveAccountHelper(). The list _accounts and the set _blockedAccountIds together
 * decide which ids are free. Proxy passwords stay out of the settings and go through keychain jobs
 * that finish after the call has returned. restore() turns to restoreFromLegacySettings() when the
 * configuration has neither accounts nor a structure version.
 */
#include "accounts/accountmanager.h"

#include "account/account.h"
#include "accounts/accountuidelegate.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "creds/credentialsfactory.h"
#include "encryption/clientsideencryption.h"
#include "network/abstractcredentials.h"
#include "network/clientproxy.h"
#include "network/cookiejar.h"
#include "services/accountfactory.h"
#include "utility.h"

#include <QAuthenticator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QSslCertificate>
#include <QStandardPaths>

#include <qt6keychain/keychain.h>

Q_LOGGING_CATEGORY(lcAccountManager, "corvane.gui.account.manager", QtInfoMsg)

namespace Kiv {

namespace {

// Names as they stand in the stored configuration. Changing the text of one would leave the values
// that users already have under the old name unread.
constexpr char accountsC[] = "Accounts";
constexpr char versionC[] = "version";
constexpr char urlC[] = "url";
constexpr char authTypeC[] = "authType";
constexpr char userC[] = "user";
constexpr char httpUserC[] = "http_user";
constexpr char davUserC[] = "dav_user";
constexpr char displayNameC[] = "displayName";
constexpr char serverVersionC[] = "serverVersion";
constexpr char serverColorC[] = "serverColor";
constexpr char serverTextColorC[] = "serverTextColor";
constexpr char serverHasValidSubscriptionC[] = "serverHasValidSubscription";
constexpr char encryptionCertificateSha256FingerprintC[] = "encryptionCertificateSha256Fingerprint";
constexpr char skipE2eeMetadataChecksumValidationC[] = "skipE2eeMetadataChecksumValidation";
constexpr char networkProxySettingC[] = "networkProxySetting";
constexpr char networkProxyTypeC[] = "networkProxyType";
// networkProxySetting: 0 (or none) takes the global proxy during a migration, this keeps the account's.
constexpr int ownProxySetting = 1;
constexpr char networkProxyHostNameC[] = "networkProxyHostName";
constexpr char networkProxyPortC[] = "networkProxyPort";
constexpr char networkProxyNeedsAuthC[] = "networkProxyNeedsAuth";
constexpr char networkProxyUserC[] = "networkProxyUser";
constexpr char networkUploadLimitSettingC[] = "networkUploadLimitSetting";
constexpr char networkDownloadLimitSettingC[] = "networkDownloadLimitSetting";
constexpr char networkUploadLimitC[] = "networkUploadLimit";
constexpr char networkDownloadLimitC[] = "networkDownloadLimit";
constexpr char generalC[] = "General";
constexpr char caCertsKeyC[] = "CaCertificates";
// Ends the keychain key built by proxyPasswordKeychainKey(). With another suffix, passwords stored
// earlier would no longer be found.
constexpr char proxyPasswordSuffixC[] = "_proxy_password";

// The first pair is searched under every theme, the branded pair after it only when the theme is
// branded. The relative paths begin with a slash because they are appended to folders that have
// none at the end.
constexpr char legacyCfgFileNameC[] = "fenwold.cfg";
constexpr char legacyCfgFileRelativePathC[] = "/fenWold/fenwold.cfg";
constexpr char brandedLegacyCfgFileNameC[] = "corvane.cfg";
constexpr char brandedLegacyCfgFileRelativePathC[] = "/Corvane/corvane.cfg";

QString key(const char *text)
{
    return QString::fromLatin1(text);
}

// Cuts off the last path component with its slash: "/a/b/c.cfg" gives "/a/b", and a second call
// gives "/a". Without a slash lastIndexOf() is -1, and left(-1) returns the whole string.
QString upToLastSlash(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

// Returns a reference to the pointer itself, so that setUiDelegate() can assign through it. The
// pointer is null until then, and each use has to test it.
AccountUiDelegate *&uiDelegate()
{
    static AccountUiDelegate *delegate = nullptr;
    return delegate;
}

// The configuration files of older clients of the family, most likely first.
QStringList legacyConfigCandidates()
{
    // With the configuration file at /c/App/app.cfg, configDir is /c/App and configParent is /c.
    // The candidates built from them are then /c/App/fenwold.cfg and /c/fenWold/fenwold.cfg.
    const QString configDir = upToLastSlash(QDir::fromNativeSeparators(ConfigFile().configFile()));
    const QString configParent = upToLastSlash(configDir);
    // upToLastSlash() takes the appended "/data" off again, so this is the generic data folder
    // itself.
    const QString genericData = upToLastSlash(
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/data"));
    const QString appDataParent = upToLastSlash(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));

    // The order counts: restoreFromLegacySettings() settles on the first file that exists and is
    // readable, even if it holds no accounts, and does not look at the later ones.
    QStringList candidates{
        genericData + key(legacyCfgFileRelativePathC),
        appDataParent + key(legacyCfgFileRelativePathC),
        configDir + QLatin1Char('/') + key(legacyCfgFileNameC),
        configParent + key(legacyCfgFileRelativePathC),
    };
    if (Theme::instance()->isBranded()) {
        candidates.append(configDir + QLatin1Char('/') + key(brandedLegacyCfgFileNameC));
        candidates.append(configParent + key(brandedLegacyCfgFileRelativePathC));
    }
    return candidates;
}

} // namespace

AccountManager::AccountManager(QObject *parent)
    : AccountRegistry(parent)
{
}

AccountManager::~AccountManager() = default;

// ---- Restore ---------------------------------------------------------------------------------------

void AccountManager::backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys)
{
    // Finds what a newer client has written. A structure version above maxAccountsVersion puts the
    // whole accounts group into deleteKeys and ends the search; otherwise each account with a
    // version above the limit goes into ignoreKeys. Nothing is deleted here, the lists only carry
    // group names, and restore() passes the same list for both.
    const auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    const int accountsVersion = settings->value(key(versionC)).toInt();
    qCInfo(lcAccountManager) << "Checking for accounts versions.";
    qCInfo(lcAccountManager) << "Config accounts version:" << accountsVersion;
    qCInfo(lcAccountManager) << "Max accounts Version is set to:" << maxAccountsVersion;

    if (accountsVersion > maxAccountsVersion) {
        deleteKeys->append(settings->group());
        return;
    }
    const auto ids = settings->childGroups();
    for (const auto &accountId : ids) {
        settings->beginGroup(accountId);
        // An account without a version of its own counts as version 1, while a missing structure
        // version above counts as 0.
        const int accountVersion = settings->value(key(versionC), 1).toInt();
        if (accountVersion > maxAccountsVersion) {
            // group() gives the full path, such as Accounts/3 for the account 3. restore()
            // compares the same form after entering the same group.
            ignoreKeys->append(settings->group());
            qCInfo(lcAccountManager) << "Ignoring account" << accountId << "because of version" << accountVersion;
        }
        settings->endGroup();
    }
}

// Loads the stored accounts into the list and reports how that went. Accounts written by a newer
// client are left out but keep their id reserved, and the result then says that some were skipped.
// An account without a URL is passed over without changing the result.
AccountManager::AccountsRestoreResult AccountManager::restore(bool alsoRestoreLegacySettings)
{
    QStringList skipSettingsKeys;
    backwardMigrationSettingsKeys(&skipSettingsKeys, &skipSettingsKeys);

    const auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    // A file that can be read but not written is a failure as well, and it is noticed before an
    // account has been created from it.
    if (settings->status() != QSettings::NoError || !settings->isWritable()) {
        qCWarning(lcAccountManager) << "Could not read settings from" << settings->fileName() << settings->status();
        return AccountsRestoreFailure;
    }

    // The whole structure is too new, so no account is loaded. save() and saveAccount() test the
    // same version and leave the file as it is.
    if (skipSettingsKeys.contains(settings->group())) {
        qCWarning(lcAccountManager) << "Accounts structure is too new, ignoring";
        return AccountsRestoreSuccessWithSkipped;
    }

    const auto ids = settings->childGroups();
    // A stored structure version without accounts means that this client has already saved here,
    // for instance after the last account was removed. Only a configuration without that version
    // is treated as new and looks for older clients' files.
    if (ids.isEmpty() && !settings->contains(key(versionC)) && alsoRestoreLegacySettings) {
        restoreFromLegacySettings();
        return AccountsRestoreSuccessFromLegacyVersion;
    }
    if (ids.isEmpty())
        return AccountsNotFound;

    auto result = AccountsRestoreSuccess;
    for (const auto &accountId : ids) {
        settings->beginGroup(accountId);
        if (skipSettingsKeys.contains(settings->group())) {
            qCInfo(lcAccountManager) << "Account" << accountId << "is too new, ignoring";
            // The group of the skipped account stays in the file under this id. Reserving the id
            // keeps freeAccountId() from giving it to a new account, whose save would overwrite
            // that group.
            _blockedAccountIds.insert(accountId);
            result = AccountsRestoreSuccessWithSkipped;
        } else if (const auto account = loadAccountHelper(*settings)) {
            account->setId(accountId);
            auto *accountState = new AccountState(account);
            // The cookies are restored before registerAccountState(), because that calls
            // trySignIn().
            if (auto *jar = qobject_cast<CookieJar *>(account->networkAccessManager()->cookieJar()))
                jar->restore(account->cookieJarPath());
            registerAccountState(accountState);
            migrateNetworkSettings(account, *settings);
        }
        settings->endGroup();
    }

    // Comes after the loop, since migrateNetworkSettings() may still need the global proxy and
    // limits for each account.
    ConfigFile().cleanupGlobalNetworkConfiguration();
    ClientProxy().cleanupGlobalNetworkConfiguration();
    return result;
}

// Builds an account from the group in which settings currently stands; the caller enters and
// leaves that group. Without a url the result is a null pointer, and no account has been created.
// The id is not set here: restore() uses the group's name, the legacy import picks a free one.
AccountPtr AccountManager::loadAccountHelper(QSettings &settings)
{
    const QVariant urlValue = settings.value(key(urlC));
    if (!urlValue.isValid()) {
        qCWarning(lcAccountManager) << "No URL for account " << settings.group();
        return {};
    }

    auto account = createAccount();

    QString authType = settings.value(key(authTypeC)).toString();
    // A missing or "dummy" type is derived from the user key that is present, with http_user
    // tested first. If none of the three exists, the type stays as it was, unless the theme forces
    // one below.
    if (authType == QLatin1String("dummy") || authType.isEmpty()) {
        if (settings.contains(QStringLiteral("http_user")))
            authType = QStringLiteral("http");
        else if (settings.contains(QStringLiteral("shibboleth_shib_user")))
            authType = QStringLiteral("shibboleth");
        else if (settings.contains(QStringLiteral("webflow_user")))
            authType = QStringLiteral("webflow");
    }

    const auto *theme = Theme::instance();
    const QString overrideUrl = theme->overrideServerUrl();
    const QString forceAuth = theme->forceConfigAuthType();
    // The theme's address and login type replace the stored ones only together, and only if the
    // theme does not offer several servers. In the other cases the stored URL and the type found
    // above stay.
    if (!forceAuth.isEmpty() && !overrideUrl.isEmpty() && !theme->multipleOverrideServers()) {
        account->setUrl(QUrl(overrideUrl));
        authType = forceAuth;
    } else {
        account->setUrl(urlValue.toUrl());
    }

    QVariantMap credentialSettings;
    const QStringList groupKeys = settings.childKeys();
    // An http account becomes a webflow account. mid(5) cuts "http_" off, so http_user turns into
    // webflow_user. authType changes first, so the prefix loop further down also copies webflow_
    // keys that are already stored, and these win over the converted values where both exist.
    if (authType == QLatin1String("http")) {
        authType = QStringLiteral("webflow");
        credentialSettings.insert(key(authTypeC), authType);
        for (const auto &groupKey : groupKeys) {
            if (groupKey.startsWith(QLatin1String("http_")))
                credentialSettings.insert(QStringLiteral("webflow_") + groupKey.mid(5), settings.value(groupKey));
        }
    }

    qCInfo(lcAccountManager) << "Account for" << account->url() << "using auth type" << authType;

    account->setServerVersion(settings.value(key(serverVersionC)).toString());
    account->setServerColor(settings.value(key(serverColorC)).value<QColor>());
    account->setServerTextColor(settings.value(key(serverTextColorC)).value<QColor>());
    account->setSkipE2eeMetadataChecksumValidation(
        settings.value(key(skipE2eeMetadataChecksumValidationC), false).toBool());
    account->setDavUser(settings.value(key(davUserC)).toString());

    credentialSettings.insert(key(userC), settings.value(key(userC)));
    account->setDavDisplayName(settings.value(key(displayNameC)).toString());

    // Only keys with the prefix of the login type reach the credentials: for webflow that includes
    // webflow_user but not url or displayName. The plain user key has no prefix and is therefore
    // inserted separately above.
    const QString authTypePrefix = authType + QLatin1Char('_');
    for (const auto &groupKey : groupKeys) {
        if (groupKey.startsWith(authTypePrefix))
            credentialSettings.insert(groupKey, settings.value(groupKey));
    }
    account->setCredentialSettings(credentialSettings);
    account->setCredentials(CredentialsFactory::create(authType));

    // Missing limits read as 0. migrateNetworkSettings() uses the values set here as its defaults,
    // so it has to run after this method.
    account->setUploadLimitSetting(static_cast<Account::AccountNetworkTransferLimitSetting>(
        settings.value(key(networkUploadLimitSettingC), 0).toInt()));
    account->setDownloadLimitSetting(static_cast<Account::AccountNetworkTransferLimitSetting>(
        settings.value(key(networkDownloadLimitSettingC), 0).toInt()));
    account->setUploadLimit(settings.value(key(networkUploadLimitC), 0).toUInt());
    account->setDownloadLimit(settings.value(key(networkDownloadLimitC), 0).toUInt());

    // Has to follow setUrl() and setDavUser(), because the keychain key is built from the
    // account's user and host. The password itself is set later, when the job finishes, so the
    // account returned from here does not have it yet.
    readProxyPassword(account);

    account->setEncryptionCertificateFingerprint(
        settings.value(key(encryptionCertificateSha256FingerprintC)).toByteArray());

    // The certificates lie in a subgroup of the account, such as Accounts/0/General, as several
    // PEM blocks in one value. The endGroup() below has to match, or the caller would go on
    // reading in the wrong group.
    settings.beginGroup(key(generalC));
    // Reading even no certificate loads the TLS back end.
    const QByteArray approved = settings.value(key(caCertsKeyC)).toByteArray();
    const auto certs = approved.isEmpty() ? QList<QSslCertificate>() : QSslCertificate::fromData(approved);
    qCInfo(lcAccountManager) << "Restored: " << certs.count() << " unknown certs.";
    account->setApprovedCerts(certs);
    settings.endGroup();

    return account;
}

void AccountManager::migrateNetworkSettings(const AccountPtr &account, QSettings &settings)
{
    // Gives the account its proxy and transfer limits, starting from its own group and falling
    // back on the global configuration where the account relied on it. settings must still stand
    // in the account's group.
    auto proxyType = static_cast<QNetworkProxy::ProxyType>(settings.value(key(networkProxyTypeC), 0).toInt());
    QString proxyHost = settings.value(key(networkProxyHostNameC)).toString();
    int proxyPort = settings.value(key(networkProxyPortC)).toInt();
    bool proxyNeedsAuth = settings.value(key(networkProxyNeedsAuthC)).toBool();
    QString proxyUser = settings.value(key(networkProxyUserC)).toString();

    const ConfigFile cfg;
    // Two conditions have to hold for the global proxy: the account has none of its own, where a
    // missing value also reads as 0, and a migration is in progress. After the first save the
    // stored value is 1, so a later migration passes this branch by.
    if (settings.value(key(networkProxySettingC), 0).toInt() == 0 && cfg.isMigrationInProgress()) {
        proxyType = static_cast<QNetworkProxy::ProxyType>(cfg.proxyType());
        proxyHost = cfg.proxyHostName();
        proxyPort = cfg.proxyPort();
        proxyNeedsAuth = cfg.proxyNeedsAuth();
        proxyUser = cfg.proxyUser();
        qCInfo(lcAccountManager) << "Account is using global settings:" << proxyType;
    }
    account->setProxyType(proxyType);
    account->setProxyHostName(proxyHost);
    account->setProxyPort(proxyPort);
    account->setProxyNeedsAuth(proxyNeedsAuth);
    account->setProxyUser(proxyUser);

    using Setting = Account::AccountNetworkTransferLimitSetting;
    constexpr int legacyGlobalLimit = static_cast<int>(Setting::LegacyGlobalLimit);

    // The default is what loadAccountHelper() has already set on the account.
    int uploadSetting
        = settings.value(key(networkUploadLimitSettingC), static_cast<int>(account->uploadLimitSetting())).toInt();
    unsigned int uploadLimit = settings.value(key(networkUploadLimitC), account->uploadLimit()).toUInt();
    // LegacyGlobalLimit is a marker for following the global limit and is replaced by the actual
    // values. With a global setting of 1 and a limit of 80, the account gets 1 and 80 and no
    // longer depends on the global configuration.
    if (uploadSetting == legacyGlobalLimit) {
        uploadSetting = cfg.useUploadLimit();
        uploadLimit = static_cast<unsigned int>(cfg.uploadLimit());
        qCDebug(lcAccountManager) << "Overriding upload limit with global setting:" << uploadSetting
                                  << "- upload limit:" << uploadLimit;
    }
    if (uploadSetting != 0) {
        account->setUploadLimitSetting(static_cast<Setting>(uploadSetting));
        account->setUploadLimit(uploadLimit);
    }

    // The same steps for downloads, with keys of their own: one direction can come from the global
    // configuration while the other keeps the account's value.
    int downloadSetting
        = settings.value(key(networkDownloadLimitSettingC), static_cast<int>(account->downloadLimitSetting())).toInt();
    unsigned int downloadLimit = settings.value(key(networkDownloadLimitC), account->downloadLimit()).toUInt();
    if (downloadSetting == legacyGlobalLimit) {
        downloadSetting = cfg.useDownloadLimit();
        downloadLimit = static_cast<unsigned int>(cfg.downloadLimit());
        qCDebug(lcAccountManager) << "Overriding download limit with global setting" << downloadSetting
                                  << "- download limit:" << downloadLimit;
    }
    if (downloadSetting != 0) {
        account->setDownloadLimitSetting(static_cast<Setting>(downloadSetting));
        account->setDownloadLimit(downloadLimit);
    }
}

// ---- Save ------------------------------------------------------------------------------------------

bool AccountManager::accountsStructureTooNew(QSettings &accountsGroup) const
{
    // Tested by save() and saveAccount() before they write, so that a structure from a newer
    // client is not overwritten with older contents. A missing version reads as 0, which lets a
    // new configuration be written.
    const int version = accountsGroup.value(key(versionC)).toInt();
    if (version <= maxAccountsVersion)
        return false;
    qCWarning(lcAccountManager) << "Accounts structure version" << version << "is newer than" << maxAccountsVersion
                                << ", not writing to it";
    return true;
}

// Writes the accounts in the list, each into the group named by its id. Groups without an entry in
// the list, such as those of skipped accounts, are not touched; removing a group is the work of
// deleteAccount().
void AccountManager::save(bool saveCredentials)
{
    const auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    if (accountsStructureTooNew(*settings))
        return;
    // Written even when the list is empty. restore() recognises by it that the configuration has
    // been in use and does not start the legacy import again.
    settings->setValue(key(versionC), maxAccountsVersion);
    for (const auto &accountState : std::as_const(_accounts)) {
        const auto account = accountState->account();
        settings->beginGroup(account->id());
        saveAccountHelper(account, *settings, saveCredentials);
        settings->endGroup();
    }
    // The status logged below covers the writing to disk only because sync() has run before it.
    settings->sync();
    qCInfo(lcAccountManager) << "Saved all account settings, status:" << settings->status();
}

// Writes one account when it emits wantsAccountSaved, to which registerAccountState() connects
// this method. The credentials are not persisted here, only their settings are written, and the
// structure version is left to save().
void AccountManager::saveAccount(Kiv::AccountPtr newAccountData)
{
    if (!newAccountData)
        return;
    qCDebug(lcAccountManager) << "Saving account" << newAccountData->url().toString();
    const auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    if (accountsStructureTooNew(*settings))
        return;
    settings->beginGroup(newAccountData->id());
    saveAccountHelper(newAccountData, *settings, false);
    settings->endGroup();
    settings->sync();
    qCDebug(lcAccountManager) << "Saved account settings, status:" << settings->status();
}

void AccountManager::saveAccountState(Kiv::AccountState *a)
{
    if (!a || !a->account())
        return;
    qCDebug(lcAccountManager) << "Saving account state" << a->account()->url().toString();
    const auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    settings->beginGroup(a->account()->id());
    settings->endGroup();
    settings->sync();
    qCDebug(lcAccountManager) << "Saved account state settings, status:" << settings->status();
}

// Lists the plain values of an account in the order of writing. An invalid QVariant is an
// instruction to saveAccountHelper() to remove the key, which is different from an empty string:
// that one is stored.
QList<QPair<QString, QVariant>> AccountManager::accountSettingsEntries(const AccountPtr &account)
{
    // An account made from a public share link is stored with the link's address, so that loading
    // it starts from the link again.
    const QUrl url = account->isPublicShareLink() ? account->publicShareLinkUrl() : account->url();
    return {
        {key(versionC), maxAccountsVersion},
        {key(urlC), url.toString()},
        {key(davUserC), account->davUser()},
        {key(displayNameC), account->davDisplayName()},
        {key(serverVersionC), account->serverVersion()},
        {key(serverColorC), account->serverColor()},
        {key(serverTextColorC), account->serverTextColor()},
        {key(serverHasValidSubscriptionC), account->serverHasValidSubscription()},
        {key(encryptionCertificateSha256FingerprintC), account->encryptionCertificateFingerprint()},
        {key(skipE2eeMetadataChecksumValidationC),
            account->skipE2eeMetadataChecksumValidation() ? QVariant(true) : QVariant()},
        // The account's proxy is its own from now on: a later migration keeps it.
        {key(networkProxySettingC), ownProxySetting},
        {key(networkProxyTypeC), static_cast<int>(account->proxyType())},
        {key(networkProxyHostNameC), account->proxyHostName()},
        {key(networkProxyPortC), account->proxyPort()},
        {key(networkProxyNeedsAuthC), account->proxyNeedsAuth()},
        {key(networkProxyUserC), account->proxyUser()},
        {key(networkUploadLimitSettingC), static_cast<int>(account->uploadLimitSetting())},
        {key(networkDownloadLimitSettingC), static_cast<int>(account->downloadLimitSetting())},
        {key(networkUploadLimitC), account->uploadLimit()},
        {key(networkDownloadLimitC), account->downloadLimit()},
    };
}

// Reading, writing and deleting all take their key from here and so address the same entry. The
// account's id is not part of it, so the legacy import can assign a new id before or after the
// password is read.
QString AccountManager::proxyPasswordKeychainKey(const AccountPtr &account)
{
    return account->userIdAtHostWithPort() + key(proxyPasswordSuffixC);
}

// Writes everything that belongs to one account: settings, proxy password, credentials, approved
// certificates and cookies. settings must stand in the account's group and stands there again at
// the end. The keychain work is only started here, and its outcome is logged later.
void AccountManager::saveAccountHelper(const AccountPtr &account, QSettings &settings, bool saveCredentials)
{
    qCDebug(lcAccountManager) << "Saving settings to" << settings.fileName();

    const auto entries = accountSettingsEntries(account);
    for (const auto &[entryKey, value] : entries) {
        // Removing the key matters when a value is switched off.
        // skipE2eeMetadataChecksumValidation is stored only while true, so an earlier true has to
        // disappear for the next load to fall back on false.
        if (value.isValid())
            settings.setValue(entryKey, value);
        else
            settings.remove(entryKey);
    }

    // An empty password has no keychain entry, so one left from earlier is deleted.
    if (account->proxyPassword().isEmpty())
        deleteProxyPassword(account);
    else
        writeProxyPassword(account);

    if (auto *credentials = account->credentials()) {
        if (saveCredentials)
            credentials->persist();
        // Read after persist(), so that a change persist() makes to these settings is written as
        // well.
        const QVariantMap credentialSettings = account->credentialSettings();
        for (auto it = credentialSettings.cbegin(); it != credentialSettings.cend(); ++it) {
            // Unlike the entries above, an invalid value here leaves the stored key as it is.
            if (it.value().isValid())
                settings.setValue(it.key(), it.value());
        }
        settings.setValue(key(authTypeC), credentials->authType());
        // If the credentials carry an http_user, it is also stored as user, the key without a
        // prefix that loadAccountHelper() reads for each login type.
        const QVariant httpUser = credentialSettings.value(key(httpUserC));
        if (httpUser.isValid())
            settings.setValue(key(userC), httpUser);
    }

    settings.beginGroup(key(generalC));
    const auto certs = account->approvedCerts();
    qCInfo(lcAccountManager) << "Saving " << certs.count() << " unknown certs.";
    if (certs.isEmpty()) {
        // No certificate is approved any more: an older list must not come back at the next start.
        settings.remove(key(caCertsKeyC));
    } else {
        // The PEM texts are joined into one value, with a line break after each.
        // QSslCertificate::fromData() splits them into separate certificates again on loading.
        QByteArray pem;
        for (const auto &cert : certs)
            pem += cert.toPem() + '\n';
        settings.setValue(key(caCertsKeyC), pem);
    }
    settings.endGroup();

    // Both steps can come out null: there may be no network manager, or its jar may be of another
    // class. The cookies are then left out, and a failed save is only logged.
    if (auto *manager = account->networkAccessManager()) {
        if (auto *jar = qobject_cast<CookieJar *>(manager->cookieJar())) {
            const QString path = account->cookieJarPath();
            qCInfo(lcAccountManager) << "Saving cookies." << path;
            if (!jar->save(path))
                qCWarning(lcAccountManager) << "Failed to save cookies to" << path;
        }
    }
}

// ---- Proxy password in the keychain ------------------------------------------------------------------

void AccountManager::readProxyPassword(const AccountPtr &account)
{
    // While an unbranded client is being migrated to a branded one, the password still lies under
    // the unbranded name. Writing always uses the current name, so the next save of the account
    // stores it there.
    const QString service = ConfigFile().isUnbrandedToBrandedMigrationInProgress() ? ConfigFile::unbrandedAppName()
                                                                                   : Theme::instance()->appName();
    auto *job = new QKeychain::ReadPasswordJob(service, this);
    // Without a usable keychain the job is to fail rather than fall back on plain text storage.
    job->setInsecureFallback(false);
    job->setKey(proxyPasswordKeychainKey(account));
    // The handler holds its own AccountPtr, so the account still exists when the answer comes,
    // even if it has been removed from the list meanwhile. On an error the account's password is
    // not changed.
    connect(job, &QKeychain::Job::finished, this, [account](QKeychain::Job *incoming) {
        auto *readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
        if (readJob->error() != QKeychain::NoError) {
            qCWarning(lcAccountManager) << "Failed to read proxy password to keychain" << readJob->errorString();
            return;
        }
        qCInfo(lcAccountManager) << "Read proxy password to keychain for" << account->userIdAtHostWithPort();
        account->setProxyPassword(QString::fromUtf8(readJob->binaryData()));
    });
    job->start();
}

// Copies the password into the job before starting it, so a later change on the account does not
// affect this write. The job deletes itself after finishing, as QtKeychain jobs do by default.
void AccountManager::writeProxyPassword(const AccountPtr &account)
{
    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName(), this);
    job->setInsecureFallback(false);
    job->setKey(proxyPasswordKeychainKey(account));
    job->setBinaryData(account->proxyPassword().toUtf8());
    connect(job, &QKeychain::Job::finished, this, [](QKeychain::Job *incoming) {
        if (incoming->error() != QKeychain::NoError)
            qCWarning(lcAccountManager) << "Failed to save proxy password to keychain" << incoming->errorString();
        else
            qCInfo(lcAccountManager) << "Saved proxy password to keychain";
    });
    job->start();
}

// Runs on each save of an account without a proxy password and when an account is deleted. A
// missing entry is therefore the normal case and is logged for debugging only.
void AccountManager::deleteProxyPassword(const AccountPtr &account)
{
    auto *job = new QKeychain::DeletePasswordJob(Theme::instance()->appName(), this);
    job->setInsecureFallback(false);
    job->setKey(proxyPasswordKeychainKey(account));
    connect(job, &QKeychain::Job::finished, this, [](QKeychain::Job *incoming) {
        if (incoming->error() == QKeychain::NoError)
            qCInfo(lcAccountManager) << "Deleted proxy password from keychain";
        else if (incoming->error() == QKeychain::EntryNotFound)
            qCDebug(lcAccountManager) << "Proxy password not found in keychain, can't delete";
        else
            qCWarning(lcAccountManager) << "Failed to delete proxy password to keychain" << incoming->errorString();
    });
    job->start();
}

// ---- The list ----------------------------------------------------------------------------------------

QList<AccountStatePtr> AccountManager::accounts() const
{
    // The caller gets its own list, so accounts can be added or removed while it loops over the
    // result.
    return _accounts;
}

// Display names need not be unique; the first match in list order is returned, or null if there is
// none.
AccountStatePtr AccountManager::accountByDisplayName(const QString &displayName) const
{
    for (const auto &accountState : _accounts) {
        if (accountState->account()->displayName() == displayName)
            return accountState;
    }
    return {};
}

// Compares userId with user@host built for each account, with the port appended where it counts.
// Returns the first match or null.
AccountStatePtr AccountManager::accountByUserId(const QString &userId) const
{
    // A colon in the id means that it names a port. For ann@host:8443 the account's own port is
    // compared too; for ann@host the port is ignored, so an account on port 8443 also matches.
    const bool idHasPort = userId.split(QLatin1Char(':')).size() >= 2;
    for (const auto &accountState : _accounts) {
        const auto account = accountState->account();
        const int port = idHasPort ? account->url().port() : -1;
        // QUrl::port() is -1 for a URL without a port. That case and the standard ports 80 and 443
        // give no suffix, so the candidate is then plain user@host.
        const QString portSuffix = (port < 1 || port == 80 || port == 443) ? QString()
                                                                           : QLatin1Char(':') + QString::number(port);
        const QString candidate = account->davUser() + QLatin1Char('@') + account->url().host(QUrl::FullyDecoded)
            + portSuffix;
        if (candidate == userId)
            return accountState;
    }
    return {};
}

// Takes in a newly set up account, keeps its id if that is free and otherwise assigns one. It does
// not write the configuration itself. The returned pointer is held by the list, so the caller must
// not delete it.
AccountState *AccountManager::addAccount(const AccountPtr &newAccount)
{
    QString id = newAccount->id();
    if (id.isEmpty() || !isAccountIdFree(id))
        id = freeAccountId();
    newAccount->setId(id);

    auto *accountState = new AccountState(newAccount);
    registerAccountState(accountState);
    return accountState;
}

// The common last step for new, restored and imported accounts. The account needs its final id
// before this call, because a save request may come from now on and the id names the group to
// write. The list takes hold of the state here.
void AccountManager::registerAccountState(AccountState *accountState)
{
    const auto account = accountState->account();
    connect(account.data(), &Account::wantsAccountSaved, this, &AccountManager::saveAccount);
    connect(account.data(), &Account::capabilitiesChanged, this, &AccountManager::capabilitiesChanged);

    // The registry is set and the state is in the list before trySignIn(), so whatever the sign-in
    // sets off already finds both.
    accountState->setAccountRegistry(this);
    _accounts.append(AccountStatePtr(accountState));
    accountState->trySignIn();

    // The stored flag only needs raising here, as an added account cannot make it false. The
    // account has to be in the list by now, because the recalculation goes through _accounts.
    if (account->serverHasValidSubscription() && !ConfigFile().serverHasValidSubscription())
        refreshSubscriptionFlag();

    // Emitted last, so receivers already find the account in accounts().
    emit accountAdded(accountState);
}

// An id is taken if an account in the list has it or if it belongs to a skipped account that
// exists only in the file.
bool AccountManager::isAccountIdFree(const QString &id) const
{
    if (_blockedAccountIds.contains(id))
        return false;
    for (const auto &accountState : _accounts) {
        if (accountState->account()->id() == id)
            return false;
    }
    return true;
}

// Counts up from 0 and takes the first gap: with 0 and 1 in the list and 2 blocked, the result is
// 3. An id released by deleteAccount() can be given out again.
QString AccountManager::freeAccountId() const
{
    for (qint64 i = 0;; ++i) {
        const QString candidate = QString::number(i);
        if (isAccountIdFree(candidate))
            return candidate;
    }
}

// Only the pointer is stored and nothing here deletes it, so the delegate has to outlive its use
// or be replaced by null first.
void AccountManager::setUiDelegate(AccountUiDelegate *delegate)
{
    uiDelegate() = delegate;
}

// The delegate sees the account before loadAccountHelper() fills in the stored values. Without a
// delegate the account stays as the factory made it.
AccountPtr AccountManager::createAccount()
{
    auto account = AccountFactory::create();
    if (AccountUiDelegate *ui = uiDelegate())
        ui->setUpAccount(account);
    return account;
}

// Removes an account for good: from the list, the configuration, the keychain and the cookie file.
// A pointer that is not in the list is ignored, so a second call for the same account does
// nothing.
void AccountManager::deleteAccount(Kiv::AccountState *account)
{
    const auto it = std::find_if(_accounts.begin(), _accounts.end(),
        [account](const AccountStatePtr &entry) { return entry.data() == account; });
    if (it == _accounts.end())
        return;
    // Holds the state after it has left the list. Without this reference it could be destroyed by
    // erase(), while the steps below and the signals at the end still use it.
    const AccountStatePtr keep = *it;
    _accounts.erase(it);

    keep->retire();
    const auto acc = keep->account();
    if (auto *credentials = acc->credentials())
        credentials->forgetSensitiveData();
    QFile::remove(acc->cookieJarPath());

    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    // Removes the account's group with its subgroups. For an empty name QSettings would remove
    // every key of the accounts group, so an account in the list must have an id; restore(),
    // addAccount() and the import see to that.
    settings->remove(acc->id());

    if (auto *e2e = acc->e2e())
        e2e->forgetSensitiveData();
    acc->deleteAppToken();
    // The secrets that belong to the account alone go with it: its app password and proxy password.
    acc->deleteAppPassword();
    deleteProxyPassword(acc);

    // The account has already left the list, so the flag is recalculated from the remaining ones
    // and becomes false if this was the last with a subscription.
    if (acc->serverHasValidSubscription())
        refreshSubscriptionFlag();

    emit accountSyncConnectionRemoved(account);
    emit accountRemoved(account);

    settings.reset();
}

// deleteAccount() has already removed the account's group; save() then writes the remaining
// accounts and the structure version.
void AccountManager::removeWipedAccount(AccountState *accountState)
{
    deleteAccount(accountState);
    save();
}

// Lets go of the accounts when the program ends. Unlike deleteAccount(), it leaves configuration,
// cookies and keychain as they are, so the accounts are there again at the next start.
void AccountManager::shutdown()
{
    // The copy keeps the states alive during the loop, while the member is emptied first so that
    // receivers of the signals find no accounts in the registry.
    const auto accountsCopy = _accounts;
    _accounts.clear();
    for (const auto &accountState : accountsCopy) {
        accountState->retire();
        emit accountRemoved(accountState.data());
        emit removeAccountFolders(accountState.data());
    }
}

// Stores whether at least one account in the list has a valid subscription. For an empty list
// std::any_of() gives false, so the flag is cleared.
void AccountManager::refreshSubscriptionFlag()
{
    const bool anyValid = std::any_of(_accounts.cbegin(), _accounts.cend(),
        [](const AccountStatePtr &accountState) { return accountState->account()->serverHasValidSubscription(); });
    ConfigFile().setServerHasValidSubscription(anyValid);
}

bool AccountManager::forceLegacyImport() const
{
    return _forceLegacyImport;
}

// The signal is sent only on a real change, so a receiver that sets the same value again causes no
// loop.
void AccountManager::setForceLegacyImport(bool forceLegacyImport)
{
    if (_forceLegacyImport == forceLegacyImport)
        return;
    _forceLegacyImport = forceLegacyImport;
    emit forceLegacyImportChanged();
}

void AccountManager::resetBlockedAccountIdsForTesting()
{
    _blockedAccountIds.clear();
}

// ---- Legacy import -----------------------------------------------------------------------------------

bool AccountManager::restoreFromLegacySettings()
{
    // Imports settings and accounts from an older configuration. The source is either the group
    // named after the application in the current file or, if that has no keys, the first usable
    // legacy file. Global settings are copied first, then the accounts. Returns true if the source
    // had keys to import from, and false also when the user chose no account.
    const auto *theme = Theme::instance();
    qCInfo(lcAccountManager) << "Migrate: restoreFromLegacySettings, checking settings group" << theme->appName();

    std::unique_ptr<QSettings> source = ConfigFile::settingsWithGroup(theme->appName());
    const bool displayLegacyImportDialog = theme->displayLegacyImportDialog();
    QStringList selectedAccountIds;
    bool userWasAsked = false;

    // childKeys() counts only the keys directly in the group; subgroups alone do not stop the
    // search for a legacy file.
    if (source->childKeys().isEmpty()) {
        std::unique_ptr<QSettings> legacySettings;
        QString legacyPath;
        QStringList legacyAccountIds;
        const auto candidates = legacyConfigCandidates();
        for (const auto &candidate : candidates) {
            auto candidateSettings = std::make_unique<QSettings>(candidate, QSettings::IniFormat);
            if (candidateSettings->status() != QSettings::NoError) {
                qCInfo(lcAccountManager) << "Error reading legacy configuration file" << candidateSettings->status();
                break;
            }
            candidateSettings->beginGroup(key(accountsC));
            const auto ids = candidateSettings->childGroups();
            candidateSettings->endGroup();
            const QFileInfo info(candidate);
            // QSettings opens a missing file without an error, as if it were empty. The status
            // above therefore says nothing about existence, and the file is tested separately
            // before moving on to the next candidate.
            if (!info.exists() || !info.isReadable()) {
                qCInfo(lcAccountManager) << "Migrate: could not read old config " << candidate;
                continue;
            }
            legacySettings = std::move(candidateSettings);
            legacyPath = candidate;
            legacyAccountIds = ids;
            break;
        }

        if (legacySettings) {
            qCInfo(lcAccountManager) << "Migrate: checking old config " << legacyPath;
            // The user is asked only if there are accounts to choose from, the theme wants the
            // dialog and the import is not forced. Otherwise all accounts found are taken.
            if (_forceLegacyImport || legacyAccountIds.isEmpty() || !displayLegacyImportDialog) {
                selectedAccountIds = legacyAccountIds;
            } else {
                userWasAsked = true;
                QList<QPair<QString, QString>> labels;
                for (const auto &accountId : std::as_const(legacyAccountIds)) {
                    legacySettings->beginGroup(key(accountsC) + QLatin1Char('/') + accountId);
                    labels.append({accountId,
                        QStringLiteral("%1 - %2").arg(legacySettings->value(key(displayNameC)).toString(),
                            legacySettings->value(key(urlC)).toString())});
                    legacySettings->endGroup();
                }
                if (AccountUiDelegate *ui = uiDelegate())
                    selectedAccountIds = ui->chooseLegacyAccounts(labels);
                else
                    qCWarning(lcAccountManager) << "Nobody to ask which legacy accounts to import; none imported";
                // An empty choice ends the import before a global setting has been changed. It
                // must not go on, because an empty selection further down means all accounts.
                if (selectedAccountIds.isEmpty())
                    return false;
            }

            const QString previousVersion = legacySettings->value(key(ConfigFile::clientVersionC)).toString();
            ConfigFile().setClientPreviousVersionString(previousVersion);
            qCInfo(lcAccountManager) << "Migrating from" << previousVersion;
            qCInfo(lcAccountManager) << "Copy settings" << legacySettings->allKeys().join(QStringLiteral(", "));
            // From here on the legacy file is the source, standing at its top level, so the global
            // keys below are looked up there and no longer in the application's group.
            source = std::move(legacySettings);
            ConfigFile::setDiscoveredLegacyConfigPath(QFileInfo(legacyPath).canonicalPath());
        }
    }

    // Global settings, each read with the current value as default.
    {
        ConfigFile cfg;
        // A key that the source lacks yields the current value, which is then stored again. The
        // block can therefore also run with an empty source, as happens when no legacy file was
        // found.
        const auto boolValue = [&source](const char *name, bool current) {
            return source->value(key(name), current).toBool();
        };
        cfg.setVfsEnabled(boolValue(ConfigFile::isVfsEnabledC, cfg.isVfsEnabled()));
        // Without a value of the source, the start at log-on is on exactly when its entry exists: the
        // setting's own default would store "on" for a user who never asked for it.
        cfg.setLaunchOnSystemStartup(
            boolValue(ConfigFile::launchOnSystemStartupC, Utility::hasLaunchOnStartup(Theme::instance()->appName())));
        // The value goes to the theme and to the configuration: the first applies to the running
        // program, the second to the next start.
        const bool monoIcons = boolValue(ConfigFile::monoIconsC, cfg.monoIcons());
        Theme::instance()->setSystrayUseMonoIcons(monoIcons);
        cfg.setMonoIcons(monoIcons);
        cfg.setOptionalServerNotifications(
            boolValue(ConfigFile::optionalServerNotificationsC, cfg.optionalServerNotifications()));
        cfg.setPromptDeleteFiles(boolValue(ConfigFile::promptDeleteC, cfg.promptDeleteFiles()));
        cfg.setShowCallNotifications(boolValue(ConfigFile::showCallNotificationsC, cfg.showCallNotifications()));
        cfg.setShowChatNotifications(boolValue(ConfigFile::showChatNotificationsC, cfg.showChatNotifications()));
        cfg.setShowInExplorerNavigationPane(
            boolValue(ConfigFile::showInExplorerNavigationPaneC, cfg.showInExplorerNavigationPane()));
        // The pair holds the switch and the size; each falls back on its current value separately.
        const auto bigFolderLimit = cfg.newBigFolderSizeLimit();
        cfg.setNewBigFolderSizeLimit(boolValue(ConfigFile::useNewBigFolderSizeLimitC, bigFolderLimit.first),
            source->value(key(ConfigFile::newBigFolderSizeLimitC), bigFolderLimit.second).toLongLong());
        cfg.setNotifyExistingFoldersOverLimit(
            boolValue(ConfigFile::notifyExistingFoldersOverLimitC, cfg.notifyExistingFoldersOverLimit()));
        cfg.setStopSyncingExistingFoldersOverLimit(
            boolValue(ConfigFile::stopSyncingExistingFoldersOverLimitC, cfg.stopSyncingExistingFoldersOverLimit()));
        cfg.setConfirmExternalStorage(boolValue(ConfigFile::confirmExternalStorageC, cfg.confirmExternalStorage()));
        cfg.setMoveToTrash(boolValue(ConfigFile::moveToTrashC, cfg.moveToTrash()));
        cfg.setUpdateChannel(source->value(key(ConfigFile::updateChannelC), cfg.currentUpdateChannel()).toString());

        const QString updaterGroup = source->contains(ConfigFile::legacyAppName()) ? ConfigFile::legacyAppName()
                                                                                   : ConfigFile::unbrandedAppName();
        // The update check is stored in a subgroup named after the application, so its key is put
        // together as group/name, unlike the top-level keys above.
        const QString autoUpdateKey = QStringLiteral("%1/%2").arg(updaterGroup, key(ConfigFile::autoUpdateCheckC));
        cfg.setAutoUpdateCheck(source->value(autoUpdateKey, cfg.autoUpdateCheck(QString())).toBool(), QString());

        // Proxy and limits have to be in the global configuration before the accounts are loaded,
        // because migrateNetworkSettings() reads them from there for accounts that have none of
        // their own.
        ClientProxy().saveProxyConfigurationFromSettings(*source);

        cfg.setUseUploadLimit(source->value(key(ConfigFile::useUploadLimitC), cfg.useUploadLimit()).toInt());
        cfg.setUploadLimit(source->value(key(ConfigFile::uploadLimitC), cfg.uploadLimit()).toInt());
        cfg.setUseDownloadLimit(source->value(key(ConfigFile::useDownloadLimitC), cfg.useDownloadLimit()).toInt());
        cfg.setDownloadLimit(source->value(key(ConfigFile::downloadLimitC), cfg.downloadLimit()).toInt());

        cfg.setMigrationPhase(ConfigFile::SetupUsers);
    }

    // Tested on the source finally chosen. If it has no keys of its own, no account is imported,
    // although the block above has run.
    if (!source->childKeys().isEmpty()) {
        source->beginGroup(key(accountsC));
        // An empty selection means that nobody was asked, as with the application's own group, and
        // all account groups are taken. A user who chose none has already left the method above.
        const QStringList ids = selectedAccountIds.isEmpty() ? source->childGroups() : selectedAccountIds;
        for (const auto &accountId : ids) {
            source->beginGroup(accountId);
            if (const auto account = loadAccountHelper(*source)) {
                // The name of the source group is not taken over as the id. Each account is
                // checked against those registered in earlier rounds and against blocked ids, so
                // imported accounts cannot collide with existing ones.
                if (account->id().isEmpty() || !isAccountIdFree(account->id()))
                    account->setId(freeAccountId());
                auto *accountState = new AccountState(account);
                registerAccountState(accountState);
                // Still inside the account's group of the source, since the proxy and limit keys
                // are read from there.
                migrateNetworkSettings(account, *source);
            }
            source->endGroup();
        }
        source->endGroup();

        // Only after the loop, when each imported account has received its copy of the global
        // network values.
        ConfigFile().cleanupGlobalNetworkConfiguration();
        ClientProxy().cleanupGlobalNetworkConfiguration();
        return true;
    }

    // Reached when the user picked accounts but the source had no top-level keys, so nothing was
    // imported. Without a question beforehand the method ends silently.
    if (userWasAsked) {
        if (AccountUiDelegate *ui = uiDelegate())
            ui->showLegacyImportFailed();
    }
    return false;
}

} // namespace Kiv
