#pragma once

#include <QObject>

namespace Kiv {

class AccountState;

/// Where account states are registered (the account manager): a remote wipe removes its account there
/// and hears when an account state leaves.
class AccountRegistry : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    /// Removes a wiped account's state and saves the remaining accounts.
    virtual void removeWipedAccount(Kiv::AccountState *accountState) = 0;

signals:
    void accountRemoved(Kiv::AccountState *account);
};

} // namespace Kiv
