/*
 * Scripts the server side of an account with the activity app and brings a client account to the
 * connected state against it. The routes must be in place before the account is added, because the
 * connection check starts asking for them at once. Adding then waits in two stages, for the
 * connection and for the avatar request, and wipes the request log, so a test counts only what it
 * causes itself.
 */
#include "activitytestaccount.h"

#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"

#include "fakedav.h"
#include "fakeserver.h"
#include "trayaccountfixture.h"

#include <QJsonDocument>
#include <QTest>
#include <QVariantMap>

namespace Kiv::Test {

void routeActivityAccountCheck(FakeServer &server, const QByteArray &activityAppUrl)
{
    server.route("GET", QStringLiteral("/index.php/204"), Reply::text(204));
    server.route("GET", QStringLiteral("/status.php"),
        Reply::json("{\"installed\":true,\"maintenance\":false,\"needsDbUpgrade\":false,"
                    "\"version\":\"28.0.1.0\",\"versionstring\":\"28.0.1\"}"));
    server.route("PROPFIND", QStringLiteral("/remote.php/dav/files/user/"),
        Reply::xml(FakeDav::multistatus(
            FakeDav::davResponse(QStringLiteral("/remote.php/dav/files/user/"), "<d:getetag>\"root\"</d:getetag>"))));
    const QVariantMap capabilities{
        {QStringLiteral("version"), QVariantMap{{QStringLiteral("string"), QStringLiteral("28.0.1")}}},
        {QStringLiteral("capabilities"),
            QVariantMap{{QStringLiteral("activity"),
                QVariantMap{
                    {QStringLiteral("apiv2"), QVariantList{QStringLiteral("filters"), QStringLiteral("previews")}}}}}},
    };
    // The v1 paths pass status 100 to the envelope explicitly, while the v2 paths keep its
    // default.
    server.route("GET", QStringLiteral("/ocs/v1.php/cloud/capabilities"),
        Reply::json(ocsEnvelope(QJsonDocument::fromVariant(capabilities).toJson(QJsonDocument::Compact), 100)));
    server.route("GET", QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms"),
        Reply::json(ocsEnvelope("{\"hasSigned\":true}")));
    server.route("GET", QStringLiteral("/ocs/v1.php/cloud/user"),
        Reply::json(ocsEnvelope("{\"id\":\"user\",\"display-name\":\"User\"}", 100)));
    // The 404 is enough: addConnectedActivityAccount() waits for the avatar request to arrive, not
    // for a picture.
    server.route("GET", QStringLiteral("/index.php/avatar/user/128"), Reply::text(404));
    server.route("GET", QStringLiteral("/ocs/v2.php/core/navigation/apps"),
        Reply::json(ocsEnvelope(
            "[{\"id\":\"activity\",\"name\":\"Activity\",\"href\":\"" + activityAppUrl + "\",\"icon\":\"\"}]")));
}

AccountState *addConnectedActivityAccount(AccountManager &accountManager, FakeServer &server)
{
    AccountPtr account = AccountManager::createAccount();
    account->setUrl(server.url());
    account->setCredentials(new HttpCredentials(QStringLiteral("user"), QStringLiteral("secret")));
    account->setDavUser(QStringLiteral("user"));
    AccountState *state = accountManager.addAccount(account);
    // Being connected is not enough, since the navigation apps arrive in a reply of their own. On
    // a time-out the account stays registered with the manager although the caller gets null.
    if (!QTest::qWaitFor(
            [state] { return state->isConnected() && state->findNavigationApp(QStringLiteral("activity")); }, 10000)) {
        return nullptr;
    }
    // The connected account asks for its avatar next; let that settle before a test counts requests.
    if (!QTest::qWaitFor(
            [&server] { return !server.requests("GET", QStringLiteral("/index.php/avatar/user/128")).isEmpty(); },
            10000)) {
        return nullptr;
    }
    // Drops the requests of the connection phase, so counts in the test start at zero.
    server.clearRequests();
    return state;
}

QByteArray activityJson(qint64 id, const QDateTime &dateTime, const QByteArray &extraMembers)
{
    QByteArray json = "{\"activity_id\":" + QByteArray::number(id) + ",\"datetime\":\""
        + dateTime.toString(Qt::ISODate).toUtf8() + "\",\"subject\":\"Activity " + QByteArray::number(id) + "\"";
    // The extra members are raw JSON without a leading comma, such as "type":"file"; they are
    // neither checked nor escaped.
    if (!extraMembers.isEmpty())
        json += "," + extraMembers;
    return json + "}";
}

} // namespace Kiv::Test
