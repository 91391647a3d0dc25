#pragma once

// A real account that a real connection check brings to "connected" against FakeServer, for the
// tray's server requests.

#include "account/account.h"
#include "accounts/accountstate.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "testaccount.h"

#include <QJsonDocument>
#include <QTest>
#include <QVariantMap>

namespace Kiv::Test {

inline QByteArray ocsEnvelope(const QByteArray &data, int statusCode = 200)
{
    return "{\"ocs\":{\"meta\":{\"statuscode\":" + QByteArray::number(statusCode)
        + ",\"message\":\"OK\"},\"data\":" + data + "}}";
}

/// Routes everything the connection check and the connected account ask for.
inline void routeConnectionCheck(FakeServer &server, const QVariantMap &capabilities, const QByteArray &version)
{
    server.route("GET", QStringLiteral("/index.php/204"), Reply::text(204));
    server.route("GET", QStringLiteral("/status.php"),
        Reply::json("{\"installed\":true,\"maintenance\":false,\"needsDbUpgrade\":false,\"version\":\"" + version
            + ".0\",\"versionstring\":\"" + version + "\"}"));
    server.route("PROPFIND", QStringLiteral("/remote.php/dav/files/user/"),
        Reply::xml(FakeDav::multistatus(
            FakeDav::davResponse(QStringLiteral("/remote.php/dav/files/user/"), "<d:getetag>\"root\"</d:getetag>"))));
    const QVariantMap reply{{QStringLiteral("version"),
                                QVariantMap{{QStringLiteral("string"), QString::fromLatin1(version)}}},
        {QStringLiteral("capabilities"), capabilities}};
    server.route("GET", QStringLiteral("/ocs/v1.php/cloud/capabilities"),
        Reply::json(ocsEnvelope(QJsonDocument::fromVariant(reply).toJson(QJsonDocument::Compact), 100)));
    server.route("GET", QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms"),
        Reply::json(ocsEnvelope("{\"hasSigned\":true}")));
    server.route("GET", QStringLiteral("/ocs/v1.php/cloud/user"),
        Reply::json(ocsEnvelope("{\"id\":\"user\",\"display-name\":\"User\"}", 100)));
    server.route("GET", QStringLiteral("/index.php/avatar/user/128"), Reply::text(404));
    server.route("GET", QStringLiteral("/ocs/v2.php/core/navigation/apps"), Reply::json(ocsEnvelope("[]")));
}

/// An account state that is connected, with the requests of getting there already answered and
/// forgotten. Null when it did not connect.
inline AccountStatePtr connectTestAccount(FakeServer &server, const QVariantMap &capabilities,
    const QByteArray &version = "28.0.1")
{
    routeConnectionCheck(server, capabilities, version);
    AccountStatePtr state(
        new AccountState(makeAccount(server.url(), QStringLiteral("user"), QStringLiteral("secret"))));
    if (!QTest::qWaitFor([&] { return state->state() == AccountState::Connected; }, 10000))
        return {};
    // The connected account asks for its avatar and navigation apps next; let that settle.
    if (!QTest::qWaitFor(
            [&] {
                return !server.requests("GET", QStringLiteral("/index.php/avatar/user/128")).isEmpty()
                    && !server.requests("GET", QStringLiteral("/ocs/v2.php/core/navigation/apps")).isEmpty();
            },
            10000))
        return {};
    server.clearRequests();
    return state;
}

inline QVariantMap notificationsCapability()
{
    return {{QStringLiteral("notifications"),
        QVariantMap{{QStringLiteral("ocs-endpoints"), QStringList{QStringLiteral("list"), QStringLiteral("get")}}}}};
}

} // namespace Kiv::Test
