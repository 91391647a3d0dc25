/*
 * Creates accounts for tests; the password overload only builds the credentials and leaves the
 * rest to the other.
 */
#include "testaccount.h"

#include "account/httpcredentials.h"
#include "services/accountfactory.h"

namespace Kiv::Test {

AccountPtr makeAccount(const QUrl &url, const QString &user, const QString &password)
{
    // Only a null password means no credentials; an empty but non-null one still creates them.
    return makeAccount(url, user, password.isNull() ? nullptr : new HttpCredentials(user, password));
}

AccountPtr makeAccount(const QUrl &url, const QString &user, AbstractCredentials *credentials)
{
    AccountPtr account = AccountFactory::create();
    account->setUrl(url);
    if (!user.isEmpty())
        account->setDavUser(user);
    if (credentials)
        account->setCredentials(credentials);
    return account;
}

} // namespace Kiv::Test
