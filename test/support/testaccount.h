#pragma once

#include "account/account.h"

#include <QString>
#include <QUrl>

namespace Kiv {
class AbstractCredentials;
}

namespace Kiv::Test {

/// An account at url whose DAV user is user (none when empty), signing in through HttpCredentials of
/// user and password when a password is given. Ids, capabilities and other credentials are the caller's.
AccountPtr makeAccount(const QUrl &url, const QString &user = QString(), const QString &password = QString());
/// An account at url whose DAV user is user, signing in through credentials (the account takes them).
AccountPtr makeAccount(const QUrl &url, const QString &user, AbstractCredentials *credentials);

} // namespace Kiv::Test
