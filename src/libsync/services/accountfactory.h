#pragma once

#include "vandrasynclib.h"

#include "account/account.h"

namespace Kiv {

/// Makes accounts with the services the account layer only knows by name: the client-side
/// encryption, the user status connector and the push channel (set up from the capabilities).
class VANDRASYNC_EXPORT AccountFactory {
public:
    /// A new account with no id, URL or credentials, its services attached.
    static AccountPtr create();
};

} // namespace Kiv
