/*
 * Holds the shared defaults for credentials: the link to one account, hooks that do nothing unless
 * overridden, and the naming of keychain entries.
 */
#include "network/abstractcredentials.h"

#include <QLoggingCategory>

namespace Kiv {

Q_LOGGING_CATEGORY(lcCredentials, "corvane.sync.credentials", QtInfoMsg)

AbstractCredentials::AbstractCredentials(QObject *parent)
    : QObject(parent)
{
}

AbstractCredentials::~AbstractCredentials() = default;

void AbstractCredentials::setAccount(Account *account)
{
    // Setting the same account again is allowed; moving to another one is not.
    Q_ASSERT(!_account || _account == account);
    _account = account;
}

void AbstractCredentials::stopAsking()
{
}

bool AbstractCredentials::retryIfNeeded(AbstractNetworkJob *)
{
    // False lets the failed job go on with its normal error handling.
    return false;
}

QString AbstractCredentials::keychainKey(const QString &url, const QString &user, const QString &accountId,
    const QString &appName)
{
    Q_UNUSED(appName)
    QString u(url);
    if (u.isEmpty()) {
        qCWarning(lcCredentials) << "Empty url in keychain key";
        return {};
    }
    if (user.isEmpty()) {
        qCWarning(lcCredentials) << "Empty user in keychain key";
        return {};
    }
    if (!u.endsWith(QLatin1Char('/')))
        u.append(QLatin1Char('/'));
    // User "u", URL "x" and account id "0" give "u:x/:0"; without an id the key is "u:x/".
    QString key = user + QLatin1Char(':') + u;
    if (!accountId.isEmpty())
        key += QLatin1Char(':') + accountId;
    return key;
}

} // namespace Kiv
