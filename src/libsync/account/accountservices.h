#pragma once

#include "vandrasynclib.h"

namespace Kiv {

class ClientSideEncryption;
class PushNotifications;
class UserStatusConnector;

/// The parts of an account that the layers above it make: its client-side encryption, its user
/// status connector and its push channel. AccountFactory attaches them; a bare account has none.
class VANDRASYNC_EXPORT AccountServices {
public:
    virtual ~AccountServices();

    virtual ClientSideEncryption *e2e() const = 0;
    virtual UserStatusConnector *userStatusConnector() const = 0;
    virtual PushNotifications *pushNotifications() const = 0;
    /// See Account::trySetupPushNotifications().
    virtual void trySetupPushNotifications() = 0;
};

} // namespace Kiv
