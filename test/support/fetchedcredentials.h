#pragma once

#include "account/httpcredentials.h"

namespace Kiv::Test {

/// Credentials that count as read from the keychain already, so a connection check uses them as
/// they are. Base is HttpCredentials or its GUI subclass (which can ask the user again).
template <typename Base = HttpCredentials>
class FetchedCredentials : public Base {
public:
    FetchedCredentials(const QString &user, const QString &password)
        : Base(user, password, {}, {})
    {
        this->_wasFetched = true;
    }
};

} // namespace Kiv::Test
