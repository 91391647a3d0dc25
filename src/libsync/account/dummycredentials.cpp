/*
 * Fills the credentials interface with fixed answers that need neither keychain nor user: ready at
 * once, each reply accepted, nothing stored or cleared.
 */
#include "account/dummycredentials.h"

#include "network/accessmanager.h"

#include <QNetworkReply>

namespace Kiv {

QString DummyCredentials::authType() const
{
    return QStringLiteral("dummy");
}

QString DummyCredentials::user() const
{
    return _user;
}

QString DummyCredentials::password() const
{
    return _password;
}

QNetworkAccessManager *DummyCredentials::createQNAM() const
{
    return new AccessManager;
}

bool DummyCredentials::ready() const
{
    return true;
}

void DummyCredentials::fetchFromKeychain(const QString &)
{
    _wasFetched = true;
    // Queued, so the signal comes after this call has returned and a caller may still connect
    // right after it.
    QMetaObject::invokeMethod(this, &DummyCredentials::fetched, Qt::QueuedConnection);
}

void DummyCredentials::askFromUser()
{
    QMetaObject::invokeMethod(this, &DummyCredentials::asked, Qt::QueuedConnection);
}

bool DummyCredentials::stillValid(QNetworkReply *)
{
    return true;
}

void DummyCredentials::persist()
{
}

void DummyCredentials::invalidateToken()
{
}

void DummyCredentials::forgetSensitiveData()
{
}

} // namespace Kiv
