#pragma once

#include "account/account.h"

#include <QList>
#include <QPair>
#include <QStringList>

namespace Kiv {

/// What the account manager asks of the window side. The manager opens no window: the program sets
/// one delegate (AccountManager::setUiDelegate), and it opens the windows.
class AccountUiDelegate {
public:
    virtual ~AccountUiDelegate() = default;

    /// Gives a new account its windows: SSL errors, proxy authentication, lock-file errors.
    virtual void setUpAccount(const AccountPtr &account) = 0;
    /// Which of the accounts of a legacy client (id and label) to import; an empty list imports none.
    /// Answered before it returns: the restore waits for the user.
    virtual QStringList chooseLegacyAccounts(const QList<QPair<QString, QString>> &accounts) = 0;
    /// The user chose accounts, but they could not be imported.
    virtual void showLegacyImportFailed() = 0;
};

} // namespace Kiv
