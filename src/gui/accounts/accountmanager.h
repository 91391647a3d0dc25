#pragma once

#include "accounts/accountregistry.h"
#include "accounts/accountstate.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

class QSettings;

namespace Kiv {

class AccountUiDelegate;

/// The list of the user's accounts, and their persistence. The application makes one and hands it on.
///
/// Each account is the group "Accounts/<id>" of the configuration file (ids "0", "1", ...); "Accounts/version"
/// is the layout version (maxAccountsVersion). The account's proxy password lives in the keychain (service
/// Theme::appName, key "<userIdAtHostWithPort>_proxy_password"), its cookies in Account::cookieJarPath.
///
/// A file written by a newer client is never rewritten in this client's layout: groups of a newer version
/// are skipped and kept, and nothing is saved while "Accounts" itself belongs to a newer version.
class AccountManager : public AccountRegistry {
    Q_OBJECT
    Q_PROPERTY(bool forceLegacyImport READ forceLegacyImport WRITE setForceLegacyImport NOTIFY forceLegacyImportChanged)

public:
    enum AccountsRestoreResult {
        AccountsRestoreFailure = 0,
        AccountsNotFound = 1,
        AccountsRestoreSuccess = 2,
        AccountsRestoreSuccessFromLegacyVersion = 3,
        AccountsRestoreSuccessWithSkipped = 4,
    };
    Q_ENUM(AccountsRestoreResult)

    static constexpr int maxAccountsVersion = 13;

    explicit AccountManager(QObject *parent = nullptr);
    ~AccountManager() override;

    AccountsRestoreResult restore(bool alsoRestoreLegacySettings = true);

    /// Account groups of a newer layout: the whole "Accounts" group goes to deleteKeys, single account
    /// groups to ignoreKeys (as "Accounts/<id>").
    void backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys);

    QList<AccountStatePtr> accounts() const;
    AccountStatePtr accountByDisplayName(const QString &displayName) const;
    /// "davUser@host", with ":port" taken into account only when the id has one.
    AccountStatePtr accountByUserId(const QString &userId) const;

    /// Gives the account a usable id, creates its account state and registers it. The list holds the reference.
    AccountState *addAccount(const AccountPtr &newAccount);
    void registerAccountState(AccountState *accountState);
    bool isAccountIdFree(const QString &id) const;
    QString freeAccountId() const;

    /// A new account with the program's certificate-error handling attached.
    /// A new account, set up by the window side when one is set (setUiDelegate).
    static AccountPtr createAccount();
    /// Opens the windows the manager and its accounts ask for; not owned, null: nobody is asked.
    static void setUiDelegate(AccountUiDelegate *delegate);

    /// Builds the account of the group `settings` is in; null when the group has no "url".
    AccountPtr loadAccountHelper(QSettings &settings);
    /// Writes one account group; `settings` is inside the account's group.
    void saveAccountHelper(const AccountPtr &account, QSettings &settings, bool saveCredentials = true);
    /// Moves the proxy and bandwidth settings that older versions kept globally into the account.
    void migrateNetworkSettings(const AccountPtr &account, QSettings &settings);

    /// The plain keys of an account group, in the order they are written; an invalid value means the key
    /// is removed. Credentials and certificates follow them (saveAccountHelper).
    static QList<QPair<QString, QVariant>> accountSettingsEntries(const AccountPtr &account);
    /// The keychain key of an account's proxy password.
    static QString proxyPasswordKeychainKey(const AccountPtr &account);

    void refreshSubscriptionFlag();

    /// Imports the accounts and settings of an older client's configuration. True when a source was
    /// taken over.
    bool restoreFromLegacySettings();

    bool forceLegacyImport() const;

    /// Test seam: forgets the ids blocked by a restore (they stay blocked for the life of the manager).
    void resetBlockedAccountIdsForTesting();

    void removeWipedAccount(Kiv::AccountState *accountState) override;

signals:
    // accountRemoved comes from AccountRegistry.
    void accountAdded(Kiv::AccountState *account);
    void accountSyncConnectionRemoved(Kiv::AccountState *account);
    void removeAccountFolders(Kiv::AccountState *account);
    void forceLegacyImportChanged();
    void capabilitiesChanged();

public slots:
    void saveAccount(Kiv::AccountPtr newAccountData);
    void saveAccountState(Kiv::AccountState *a);
    void save(bool saveCredentials = true);
    void deleteAccount(Kiv::AccountState *account);
    void shutdown();
    void setForceLegacyImport(bool forceLegacyImport);

private:
    void readProxyPassword(const AccountPtr &account);
    void writeProxyPassword(const AccountPtr &account);
    void deleteProxyPassword(const AccountPtr &account);
    /// True when "Accounts" belongs to a newer layout, so that nothing may be written into it.
    bool accountsStructureTooNew(QSettings &accountsGroup) const;

    QList<AccountStatePtr> _accounts;
    QSet<QString> _blockedAccountIds;
    bool _forceLegacyImport = false;
};

} // namespace Kiv
