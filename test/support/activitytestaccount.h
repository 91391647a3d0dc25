#pragma once

#include <QByteArray>
#include <QDateTime>

namespace Kiv {
class AccountManager;
class AccountState;
namespace Test {
class FakeServer;

/// Routes what a new account state asks while it connects: status, capabilities (with the activity
/// app), user, terms, avatar, and navigation apps with an "activity" app whose link is `activityAppUrl`.
void routeActivityAccountCheck(FakeServer &server, const QByteArray &activityAppUrl);

/// Registers an account for user "user" on `server` with `accountManager` and waits until it is connected
/// and its navigation apps have arrived; null on a time-out. AccountManager::shutdown forgets it.
AccountState *addConnectedActivityAccount(AccountManager &accountManager, FakeServer &server);

/// One activity object of the server's activity app.
QByteArray activityJson(qint64 id, const QDateTime &dateTime, const QByteArray &extraMembers = {});

} // namespace Test
} // namespace Kiv
