/*
 * Exercises the sharing layer at three levels, all against a local fake server: the OCS jobs that
 * build requests, ShareManager and the share objects that turn replies into signals and state, and
 * the item models that show them. Each test starts from an account that has already connected and
 * from an empty request log, so the requests it counts are its own. Tests usually install routes
 * first, then create a manager or model, start an operation and wait for a signal or a condition.
 * They then check what was sent as well as what came back. Because replies arrive through the
 * event loop, anything checked before a wait shows the state between request and answer.
 */
#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "filedetails/shareemodel.h"
#include "filedetails/sharemodel.h"
#include "filedetails/sortedsharemodel.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "services/accountfactory.h"
#include "sharing/linkshare.h"
#include "sharing/ocsshareejob.h"
#include "sharing/ocssharejob.h"
#include "sharing/sharemanager.h"
#include "sharing/usergroupshare.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "tray/svgimageprovider.h"

#include "fakedav.h"
#include "fakeserver.h"
#include "testenv.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// Used both as exact routes and as path prefixes. The prefix "/shares" does not match "/sharees",
// so requests to the two endpoints are never confused.
const QString sharesPath = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares");
const QString shareesPath = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/sharees");

// Wraps data in the OCS reply frame. The data is spliced in as raw JSON and the message is not
// escaped, so neither may break the surrounding text. The status code here is the one inside the
// body; the HTTP status is given separately to Reply::json, so a test can make the two differ. For
// example, envelope("[]", 404, "Wrong path") gives
// {"ocs":{"meta":{"statuscode":404,"message":"Wrong path"},"data":[]}}.
QByteArray envelope(const QByteArray &data, int statusCode = 200, const QByteArray &message = "OK")
{
    return "{\"ocs\":{\"meta\":{\"statuscode\":" + QByteArray::number(statusCode) + ",\"message\":\"" + message
        + "\"},\"data\":" + data + "}}";
}

// Splits the body at the raw separators before decoding, so separators that are part of a value
// survive: "password=p%20w%2B%3D%26" yields the value "p w+=&". A plus sign is not turned into a
// space, so a sender that writes spaces as "+" fails the comparison. If a key is repeated, the
// last value wins.
QMap<QString, QString> formFields(const QByteArray &body)
{
    QMap<QString, QString> fields;
    for (const QByteArray &pair : body.split('&')) {
        if (pair.isEmpty())
            continue;
        // Only the first "=" separates key from value; later ones stay in the value.
        const int eq = pair.indexOf('=');
        fields.insert(QUrl::fromPercentEncoding(pair.left(eq)), QUrl::fromPercentEncoding(pair.mid(eq + 1)));
    }
    return fields;
}

// Decodes fully, so tests compare plain text such as "/Docs/a b&c.txt" rather than one particular
// escaping. A repeated key keeps only its last value.
QMap<QString, QString> queryFields(const QUrlQuery &query)
{
    QMap<QString, QString> fields;
    for (const auto &item : query.queryItems(QUrl::FullyDecoded))
        fields.insert(item.first, item.second);
    return fields;
}

// Serves both as the capabilities set directly on the account and as those in the capabilities
// reply, so the two sources agree. Without enforced expiry the expire_date key is absent
// altogether, not present with a false value.
QVariantMap sharingCapabilities(bool enforceLinkExpiry = false)
{
    QVariantMap publicLinks{{QStringLiteral("enabled"), true}};
    if (enforceLinkExpiry) {
        publicLinks.insert(QStringLiteral("expire_date"),
            QVariantMap{{QStringLiteral("enforced"), true}, {QStringLiteral("days"), 7}});
    }
    return {{QStringLiteral("files_sharing"),
        QVariantMap{{QStringLiteral("api_enabled"), true}, {QStringLiteral("resharing"), true},
            {QStringLiteral("default_permissions"), 31}, {QStringLiteral("public"), publicLinks}}}};
}

/// Answers the connection check of a new account state (the files root aside), so that it connects and keeps its
/// network manager.
void routeConnectionCheck(FakeServer &server)
{
    // The order of these routes does not matter, but all must exist before the account state is
    // created.
    server.route("GET", QStringLiteral("/index.php/204"), Reply::text(204));
    server.route("GET", QStringLiteral("/status.php"),
        Reply::json("{\"installed\":true,\"maintenance\":false,\"needsDbUpgrade\":false,"
                    "\"version\":\"28.0.1.0\",\"versionstring\":\"28.0.1\"}"));
    // The version matches the one in the status reply above and the one init sets on the account.
    const QVariantMap capabilities{{QStringLiteral("version"),
                                       QVariantMap{{QStringLiteral("string"), QStringLiteral("28.0.1")}}},
        {QStringLiteral("capabilities"), sharingCapabilities()}};
    // The v1 endpoints report success with status code 100 in the body, while the v2 ones use 200,
    // the default of envelope.
    server.route("GET", QStringLiteral("/ocs/v1.php/cloud/capabilities"),
        Reply::json(envelope(QJsonDocument::fromVariant(capabilities).toJson(QJsonDocument::Compact), 100)));
    server.route("GET", QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms"),
        Reply::json(envelope("{\"hasSigned\":true}")));
    server.route("GET", QStringLiteral("/ocs/v1.php/cloud/user"),
        Reply::json(envelope("{\"id\":\"user\",\"display-name\":\"User\"}", 100)));
    // No image is needed here. The test setup only waits for this request to arrive, so a 404
    // answer is enough.
    server.route("GET", QStringLiteral("/index.php/avatar/user/128"), Reply::text(404));
    server.route("GET", QStringLiteral("/ocs/v2.php/core/navigation/apps"), Reply::json(envelope("[]")));
}

} // namespace

// Qt Test runs init before and cleanup after each test, and again for each data row, so no server,
// account or route carries over from one to the next. A slot whose name ends in _data fills the
// table that the slot of the same name reads with QFETCH.
class TestSharing : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    // Answers from the routes a test installs and records the requests it receives. The log grows
    // until clearRequests is called.
    std::unique_ptr<FakeServer> _server;
    // Built on the raw pointer of the server above, so it is created after it.
    std::unique_ptr<FakeDav> _dav;
    AccountPtr _account;
    AccountStatePtr _accountState;

    // Returns the count-th matching request in order of arrival, counting from 1, so count must be
    // at least 1. It waits up to five seconds; on a timeout it returns an empty request, which
    // makes the caller's comparison fail instead of reading past the end of the list.
    RecordedRequest waitForRequest(const QByteArray &method, const QString &pathPrefix, int count = 1)
    {
        // Scans the whole log again on every poll, because requests are added while qWaitFor runs
        // the event loop.
        auto matching = [&] {
            QList<RecordedRequest> found;
            for (const auto &request : _server->requests()) {
                if (request.method == method && request.path.startsWith(pathPrefix))
                    found.append(request);
            }
            return found;
        };
        if (!QTest::qWaitFor([&] { return matching().size() >= count; }, 5000))
            return {};
        return matching().at(count - 1);
    }

private slots:
    // Brings up a connected account with an empty request log. The order matters: the server
    // listens before its address is read, and the routes are in place before the account state
    // starts its connection check.
    void init()
    {
        _env = std::make_unique<TestEnv>();
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        _account = AccountFactory::create();
        _account->setUrl(_server->url());
        _account->setCredentials(new HttpCredentials(QStringLiteral("user"), QStringLiteral("secret")));
        _account->setDavUser(QStringLiteral("user"));
        _account->setServerVersion(QStringLiteral("28.0.1"));
        _account->setCapabilities(sharingCapabilities());
        _dav = std::make_unique<FakeDav>(_server.get(), QStringLiteral("user"));
        routeConnectionCheck(*_server);
        // Creating the state is enough to start connecting; nothing else is called before the wait
        // below.
        _accountState = AccountStatePtr(new AccountState(_account));
        QTRY_COMPARE_WITH_TIMEOUT(_accountState->state(), AccountState::Connected, 10000);
        // The connected account asks for its avatar and navigation apps next; let that settle before tests count.
        QTRY_VERIFY(!_server->requests("GET", QStringLiteral("/index.php/avatar/user/128")).isEmpty()
            && !_server->requests("GET", QStringLiteral("/ocs/v2.php/core/navigation/apps")).isEmpty());
        // Drops the requests of the connection check, so tests that compare the number of requests
        // start from zero.
        _server->clearRequests();
    }

    // The account state and the account are released before the server they talk to, and the
    // environment, which init creates first, goes last.
    void cleanup()
    {
        _accountState.reset();
        _account.reset();
        _server.reset();
        _dav.reset();
        _env.reset();
    }

    // The operation number picks the call made in shareJobRequests. The fields are compared as a
    // complete map, so a row must list every parameter: an additional one fails the test just as a
    // missing one does. For GET rows they describe the query and so include format; for the others
    // they describe the form body.
    void shareJobRequests_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QVariantMap>("fields");

        const QString one = sharesPath + QStringLiteral("/17");
        // The path holds a space and an ampersand, so it only comes back whole if the job escapes
        // it.
        QTest::newRow("list") << 0 << QByteArray("GET") << sharesPath
                              << QVariantMap{{"path", "/Docs/a b&c.txt"}, {"reshares", "true"}, {"format", "json"}};
        // The call passes a null path, and the parameter must still be sent, with an empty value.
        QTest::newRow("shared with me") << 1 << QByteArray("GET") << sharesPath
                                        << QVariantMap{{"path", ""}, {"shared_with_me", "true"}, {"format", "json"}};
        // Null name and password must be left out of the body, not sent as empty fields.
        QTest::newRow("link, no name and password")
            << 2 << QByteArray("POST") << sharesPath << QVariantMap{{"path", "/Docs"}, {"shareType", "3"}};
        // The password contains every character that has a meaning in a form body: a space, plus,
        // equals sign and ampersand.
        QTest::newRow("link with name and password")
            << 3 << QByteArray("POST") << sharesPath
            << QVariantMap{{"path", "/Docs"}, {"shareType", "3"}, {"name", "n"}, {"password", "p w+=&"}};
        // The call for this row passes no permissions, so the 4 has to come from the job itself.
        QTest::newRow("file drop") << 4 << QByteArray("POST") << sharesPath
                                   << QVariantMap{{"path", "/Docs"}, {"shareType", "3"}, {"permissions", "4"}};
        QTest::newRow("user share") << 5 << QByteArray("POST") << sharesPath
                                    << QVariantMap{{"path", "/Docs"}, {"shareType", "0"}, {"shareWith", "ann"},
                                           {"permissions", "19"}};
        QTest::newRow("delete") << 6 << QByteArray("DELETE") << one << QVariantMap{};
        // Removing an expiry date means sending the field empty; leaving the field out would not
        // express a change.
        QTest::newRow("null expiry") << 7 << QByteArray("PUT") << one << QVariantMap{{"expireDate", ""}};
        QTest::newRow("expiry") << 8 << QByteArray("PUT") << one << QVariantMap{{"expireDate", "2024-05-31"}};
        QTest::newRow("permissions") << 9 << QByteArray("PUT") << one << QVariantMap{{"permissions", "15"}};
        QTest::newRow("hide download") << 10 << QByteArray("PUT") << one << QVariantMap{{"hideDownload", "true"}};
        QTest::newRow("sharees") << 11 << QByteArray("GET") << shareesPath
                                 << QVariantMap{{"search", "ann lee"}, {"itemType", "folder"}, {"page", "1"},
                                        {"perPage", "50"}, {"lookup", "false"}, {"format", "json"}};
    }

    // Runs one job call per row and checks the single request it produces: method, path, headers,
    // query and body.
    void shareJobRequests()
    {
        QFETCH(int, operation);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QVariantMap, fields);

        // One reply for every method and every OCS path. Its data is empty, so the test depends on
        // what is sent and not on the parsing of an answer.
        _server->route("*", QRegularExpression(QStringLiteral("^/ocs/")), Reply::json(envelope("[]")));
        if (operation == 11) {
            auto *job = new OcsShareeJob(_account);
            QSignalSpy finished(job, &OcsShareeJob::shareeJobFinished);
            job->searchSharees(QStringLiteral("ann lee"), QStringLiteral("folder"), 1, 50, false);
            QVERIFY(finished.wait());
        } else {
            auto *job = new OcsShareJob(_account);
            QSignalSpy finished(job, &OcsShareJob::shareJobFinished);
            // The numbers correspond to the operation column of the data table; a new row with a
            // new number needs a case here.
            switch (operation) {
            case 0:
                job->listShares(QStringLiteral("/Docs/a b&c.txt"));
                break;
            case 1:
                job->listSharedWithMe(QString());
                break;
            case 2:
                job->createLinkShare(QStringLiteral("/Docs"), QString(), QString());
                break;
            case 3:
                job->createLinkShare(QStringLiteral("/Docs"), QStringLiteral("n"), QStringLiteral("p w+=&"));
                break;
            case 4:
                job->createSecureFileDropLinkShare(QStringLiteral("/Docs"), QString(), QString());
                break;
            case 5:
                job->createUserGroupShare(QStringLiteral("/Docs"), 0, QStringLiteral("ann"), 19, QString());
                break;
            case 6:
                job->removeShare(QStringLiteral("17"));
                break;
            case 7:
                job->updateExpireDate(QStringLiteral("17"), QDate());
                break;
            case 8:
                job->updateExpireDate(QStringLiteral("17"), QDate(2024, 5, 31));
                break;
            case 9:
                job->updatePermissions(QStringLiteral("17"), 15);
                break;
            case 10:
                job->updateHideDownload(QStringLiteral("17"), true);
                break;
            }
            QVERIFY(finished.wait());
            // The reply carries no data, so the value in the signal's second argument must be the
            // one that was requested.
            if (operation == 7)
                QVERIFY(finished.first().at(1).toDate().isNull());
            if (operation == 9)
                QCOMPARE(finished.first().at(1).toInt(), 15);
        }

        // Looks at the file sharing endpoints only, so a background request of the connected
        // account cannot disturb the count.
        QList<RecordedRequest> sharing;
        for (const auto &request : _server->requests()) {
            if (request.path.startsWith(QLatin1String("/ocs/v2.php/apps/files_sharing/")))
                sharing.append(request);
        }
        QCOMPARE(sharing.size(), 1);
        const RecordedRequest request = sharing.first();
        QCOMPARE(request.method, method);
        QCOMPARE(request.path, path);
        QCOMPARE(request.header("ocs-apirequest"), QByteArray("true"));
        // Expected on GET requests as well, although their body is checked to be empty below.
        QCOMPARE(request.header("content-type"), QByteArray("application/x-www-form-urlencoded"));
        // What the server received is text, so the expected values are converted to strings before
        // the maps are compared.
        QMap<QString, QString> expected;
        for (auto it = fields.cbegin(); it != fields.cend(); ++it)
            expected.insert(it.key(), it.value().toString());
        if (method == "GET") {
            QCOMPARE(queryFields(request.query), expected);
            QVERIFY(request.body.isEmpty());
        } else {
            // The outer parentheses keep the commas in the initializer from being read as further
            // macro arguments.
            QCOMPARE(queryFields(request.query),
                (QMap<QString, QString>{{QStringLiteral("format"), QStringLiteral("json")}}));
            QCOMPARE(formFields(request.body), expected);
        }
    }

    // A 404, both as HTTP status and inside the envelope, means that the path has no shares. It
    // must arrive as an empty list through sharesFetched and not as a server error.
    void listWithoutSharesIsAnAnswer()
    {
        _server->route("GET", sharesPath, Reply::json(envelope("[]", 404, "Wrong path"), 404));
        ShareManager manager(_account, nullptr);
        QSignalSpy fetched(&manager, &ShareManager::sharesFetched);
        QSignalSpy errors(&manager, &ShareManager::serverError);
        manager.requestSharesForPath(QStringLiteral("/none"));
        QVERIFY(fetched.wait());
        QVERIFY(fetched.first().first().value<QList<SharePtr>>().isEmpty());
        QCOMPARE(errors.count(), 0);
    }

    // Feeds four records through one fetch. They vary the types on purpose: the id is a number in
    // the first and a string in the others, the expiration is a date with time in one and null in
    // another, and two share types have no class of their own.
    void parsesShareRecords()
    {
        _server->route("GET", sharesPath,
            Reply::json(envelope("[{\"share_type\":3,\"id\":42,\"path\":\"/"
                                 "Docs\",\"token\":\"tok\",\"share_with\":\"x\",\"hide_download\":2,"
                                 "\"expiration\":\"2024-05-31 00:00:00\",\"label\":\"L\",\"permissions\":1},"
                                 "{\"share_type\":0,\"id\":\"7\",\"share_with\":\"ann\",\"share_with_displayname\":"
                                 "\"Ann\",\"password\":\"\","
                                 "\"expiration\":null,\"note\":\"hi\",\"permissions\":19},"
                                 "{\"share_type\":7,\"id\":\"8\"},{\"share_type\":12,\"id\":\"9\"}]")));
        ShareManager manager(_account, nullptr);
        QSignalSpy fetched(&manager, &ShareManager::sharesFetched);
        manager.requestSharesForPath(QStringLiteral("/Docs"));
        QVERIFY(fetched.wait());
        const auto shares = fetched.first().first().value<QList<SharePtr>>();
        QCOMPARE(shares.size(), 4);

        // The list keeps the order of the reply, which is what makes the fixed positions below
        // valid.
        const auto link = shares.at(0).objectCast<LinkShare>();
        QVERIFY(link);
        QCOMPARE(link->getId(), QStringLiteral("42"));
        // This record has no password field; the non-empty share_with is what marks a link as
        // protected.
        QVERIFY(link->isPasswordSet());
        // The record holds 2 for hide_download, which must not be taken as true.
        QVERIFY(!link->getHideDownload());
        QCOMPARE(link->getExpireDate(), QDate(2024, 5, 31));
        // The record has no url, so the address is built from the token: "tok" becomes
        // /index.php/s/tok, and the direct download adds /download.
        QCOMPARE(link->getLink(), _server->url(QStringLiteral("/index.php/s/tok")));
        QCOMPARE(link->getDirectDownloadLink(), _server->url(QStringLiteral("/index.php/s/tok/download")));

        const auto user = shares.at(1).objectCast<UserGroupShare>();
        QVERIFY(user);
        // A JSON null must give a null date, not an invalid attempt at parsing text.
        QVERIFY(user->getExpireDate().isNull());
        QCOMPARE(user->getNote(), QStringLiteral("hi"));
        QCOMPARE(user->getShareWith()->displayName(), QStringLiteral("Ann"));
        // The password field is present but empty, which counts as no password.
        QVERIFY(!user->isPasswordSet());

        // Share types 7 and 12 stay in the list as plain shares; an unfamiliar type neither drops
        // the record nor ends the parsing.
        for (int i : {2, 3}) {
            QVERIFY(!shares.at(i).objectCast<LinkShare>());
            QVERIFY(!shares.at(i).objectCast<UserGroupShare>());
        }
    }

    // With server version 7.0.2 the same kind of record leads to /public.php?service=files&t=tok
    // instead of /index.php/s/tok. The record has no url, so the address must be built from the
    // token.
    void oldServerLinkUrl()
    {
        // Set before the fetch, so the shares are created and read with the old version in place.
        _account->setServerVersion(QStringLiteral("7.0.2"));
        _server->route("GET", sharesPath, Reply::json(envelope("[{\"share_type\":3,\"id\":1,\"token\":\"tok\"}]")));
        ShareManager manager(_account, nullptr);
        QSignalSpy fetched(&manager, &ShareManager::sharesFetched);
        manager.requestSharesForPath(QStringLiteral("/Docs"));
        QVERIFY(fetched.wait());
        const auto link = fetched.first().first().value<QList<SharePtr>>().first().objectCast<LinkShare>();
        QCOMPARE(link->getLink().path(), QStringLiteral("/public.php"));
        QCOMPARE(QUrlQuery(link->getLink()).query(), QStringLiteral("service=files&t=tok"));
    }

    // The permission sent is the bitwise AND of what is wanted and what was received: 31 & 17 =
    // 17, and 15 & 17 = 1, since 17 is 16 + 1 and 15 lacks the 16.
    void reshareNeverGrantsMore_data()
    {
        QTest::addColumn<int>("wanted");
        QTest::addColumn<QByteArray>("sharedWithMe");
        QTest::addColumn<QString>("sent");
        QTest::newRow("all, received 17")
            << 31 << QByteArray("[{\"file_target\":\"/Docs\",\"permissions\":17}]") << "17";
        QTest::newRow("15, received 17") << 15 << QByteArray("[{\"file_target\":\"/Docs\",\"permissions\":17}]") << "1";
        // The received share is for another path, so it sets no limit and the 15 goes out
        // unchanged.
        QTest::newRow("15, own item") << 15 << QByteArray("[{\"file_target\":\"/Other\",\"permissions\":17}]") << "15";
    }

    // Creating a share takes two requests: a GET for the items shared with the user, whose
    // permissions set the limit, then the POST with the reduced value. Both are in the log by the
    // time shareCreated arrives, so the two lookups below return without a real wait.
    void reshareNeverGrantsMore()
    {
        QFETCH(int, wanted);
        QFETCH(QByteArray, sharedWithMe);
        QFETCH(QString, sent);
        _server->route("GET", sharesPath, Reply::json(envelope(sharedWithMe)));
        _server->route("POST", sharesPath, Reply::json(envelope("{\"id\":5,\"share_type\":0,\"path\":\"/Docs\"}")));
        ShareManager manager(_account, nullptr);
        QSignalSpy created(&manager, &ShareManager::shareCreated);
        manager.requestNewUserGroupShare(QStringLiteral("/Docs"), Share::TypeUser, QStringLiteral("ann"),
            Share::Permissions(wanted));
        QVERIFY(created.wait());
        const RecordedRequest post = waitForRequest("POST", sharesPath);
        QCOMPARE(formFields(post.body).value(QStringLiteral("permissions")), sent);
        const RecordedRequest list = waitForRequest("GET", sharesPath);
        QCOMPARE(queryFields(list.query).value(QStringLiteral("shared_with_me")), QStringLiteral("true"));
    }

    // Link tokens are access rights; with every category at debug level, neither they nor a password
    // reaches a log line.
    void noSecretInAnyLog_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("httpStatus");
        // The secrets are distinctive words, so finding one in the log cannot be a coincidence.
        // The token occurs twice, alone and inside the url, because either could be logged.
        const QByteArray linkShare
            = "[{\"share_type\":3,\"id\":42,\"path\":\"/Docs\",\"token\":\"tokSecret7\","
              "\"url\":\"https://host/s/tokSecret7\",\"password\":\"pwSecret7\",\"permissions\":1}]";
        QTest::newRow("share list with a link") << QByteArray("GET") << envelope(linkShare) << 200;
        // HTTP reports success here while the envelope carries 996, so the body with the token
        // passes through error handling.
        QTest::newRow("share list with an unexpected status") << QByteArray("GET") << envelope(linkShare, 996) << 200;
        // The first 120 bytes end inside the "url" key, just after the complete token. The reply
        // is therefore no longer valid JSON but still contains a secret that a parse error message
        // could quote.
        QTest::newRow("share list cut short") << QByteArray("GET") << envelope(linkShare).left(120) << 200;
        // In this row the secret is in the request: the reply does not hold the password, but the
        // form body of the POST does.
        QTest::newRow("new link with a password refused")
            << QByteArray("POST") << envelope("[]", 400, "Password too weak") << 400;
    }

    // Collects every log line while one request runs, then searches the lines for the token, the
    // link password, the account password and its encoded form.
    void noSecretInAnyLog()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, reply);
        QFETCH(int, httpStatus);

        // Static because a lambda used as a message handler cannot capture anything. It outlives a
        // single row and is therefore cleared at the start of each one.
        static QStringList logged;
        logged.clear();
        // While this handler is installed, messages are only collected and not passed on to the
        // previous one.
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &context, const QString &text) {
                logged.append(QString::fromUtf8(context.category) + QLatin1Char(' ') + text);
            });
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        // Set after the handler and the rules are in place, so anything logged while credentials
        // are replaced is collected too.
        _account->setCredentials(new HttpCredentials(QStringLiteral("user"), QStringLiteral("appSecret7")));

        _server->route(method, sharesPath, Reply::json(reply, httpStatus));
        ShareManager manager(_account, nullptr);
        QSignalSpy fetched(&manager, &ShareManager::sharesFetched);
        QSignalSpy errors(&manager, &ShareManager::serverError);
        if (method == "GET")
            manager.requestSharesForPath(QStringLiteral("/Docs"));
        else
            manager.requestNewLinkShare(QStringLiteral("/Docs"), QStringLiteral("n"), QStringLiteral("pwSecret7"));
        // Some rows end in a list and others in an error, so either signal finishes the wait.
        QTRY_VERIFY(fetched.count() + errors.count() > 0);

        // Logging is put back before the checks below, each of which leaves the function when it
        // fails.
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previous);
        // With nothing collected, the search for secrets would pass without proving anything.
        QVERIFY(!logged.isEmpty());
        const QString all = logged.join(QLatin1Char('\n'));
        // The last entry is the base64 form of user and password as used in a basic authorization
        // header, which a search for the plain password would miss.
        for (const QString &secret : {QStringLiteral("tokSecret7"), QStringLiteral("pwSecret7"),
                 QStringLiteral("appSecret7"), QString::fromLatin1(QByteArray("user:appSecret7").toBase64())}) {
            QVERIFY2(!all.contains(secret), qPrintable(all));
        }
    }

    // A 403 answer to a link request without a password is reported through its own signal,
    // carrying the server's message, so that the caller can ask for a password. No link may be
    // announced as created.
    void linkPasswordRequired()
    {
        _server->route("POST", sharesPath, Reply::json(envelope("[]", 403, "Password needed"), 403));
        ShareManager manager(_account, nullptr);
        QSignalSpy required(&manager, &ShareManager::linkShareRequiresPassword);
        QSignalSpy created(&manager, &ShareManager::linkShareCreated);
        manager.requestNewLinkShare(QStringLiteral("/Docs"), QString(), QString());
        QVERIFY(required.wait());
        QCOMPARE(required.first().first().toString(), QStringLiteral("Password needed"));
        QCOMPARE(created.count(), 0);
    }

    // Checks that a share object takes over a new value only once the server has confirmed it, and
    // how it treats values that do not change.
    void shareSettersApplyAfterReply()
    {
        _server->route("PUT", QRegularExpression(QStringLiteral("^/ocs/.*/shares/5$")), Reply::json(envelope("{}")));
        // The share starts with the label "same" and permissions 1, the values that the steps
        // below compare with.
        auto label = QSharedPointer<LinkShare>::create(_account, QStringLiteral("5"), QString(), QString(), QString(),
            QStringLiteral("/Docs"), QString(), QString(), Share::Permissions(1), false, QUrl(), QDate(), QString(),
            QStringLiteral("same"), false);
        QSignalSpy labelSet(label.data(), &LinkShare::labelSet);
        // The label is already "same", yet the request is still sent. What must be absent is the
        // labelSet signal, which is checked after a later answer has arrived.
        label->setLabel(QStringLiteral("same"));
        QTRY_COMPARE(_server->requests().size(), 1);

        QSignalSpy permissionsSet(label.data(), &Share::permissionsSet);
        label->setPermissions(Share::Permissions(15));
        // Still 1 straight after the call: the new value 15 is stored only when the reply has been
        // handled.
        QCOMPARE(int(label->getPermissions()), 1);
        QVERIFY(permissionsSet.wait());
        QCOMPARE(int(label->getPermissions()), 15);
        // The label's answer came before the later one.
        QCOMPARE(labelSet.count(), 0);

        // Has the same id as the link above, so its changes are answered by the same route.
        auto user = QSharedPointer<UserGroupShare>::create(_account, QStringLiteral("5"), QString(), QString(),
            QString(), QStringLiteral("/Docs"), Share::TypeUser, false, Share::Permissions(1), ShareePtr(),
            QDate::currentDate(), QString());
        QSignalSpy expirySet(user.data(), &UserGroupShare::expireDateSet);
        _server->clearRequests();
        user->setExpireDate(QDate::currentDate());
        // No event loop has run since the call, so the signal for an unchanged date must be
        // emitted directly by the setter.
        QCOMPARE(expirySet.count(), 1);
        // A change sent afterwards is answered: the unchanged date sent nothing before it.
        QSignalSpy userPermissionsSet(user.data(), &Share::permissionsSet);
        user->setPermissions(Share::Permissions(15));
        QVERIFY(userPermissionsSet.wait());
        // Exactly one request, and it holds the permissions: the unchanged expiry date did not
        // reach the server.
        QCOMPARE(_server->requests().size(), 1);
        QVERIFY(_server->requests().first().body.contains("permissions"));
    }

    // Several search strings set in quick succession must lead to one request with the last of
    // them. The test then checks how the results are labelled and how the blocklist filters them.
    void shareeSearchIsDebounced()
    {
        _server->route("GET", shareesPath,
            Reply::json(envelope(
                "{\"users\":[{\"label\":\"Ann\",\"value\":{\"shareWith\":\"ann\",\"shareType\":0,"
                "\"shareWithAdditionalInfo\":\"Sales\"}}],"
                "\"groups\":[{\"label\":\"Ann\",\"value\":{\"shareWith\":\"ann\",\"shareType\":1}}],"
                "\"exact\":{\"users\":[{\"label\":\"Ann\",\"value\":{\"shareWith\":\"ann\",\"shareType\":0}}]}}")));
        ShareeModel model;
        // Watches the model during the whole test and reports signals or indexes that break the
        // item model rules.
        QAbstractItemModelTester tester(&model);
        model.setSearchDebounceInterval(30);
        model.setAccountState(_accountState.data());
        QSignalSpy ready(&model, &ShareeModel::shareesReady);
        model.setSearchString(QStringLiteral("a"));
        model.setSearchString(QStringLiteral("ab"));
        model.setSearchString(QStringLiteral("abc"));
        model.setSearchString(QStringLiteral("abc"));
        // The reply holds three entries, one user, one group and one exact match; the fourth row
        // is added by the model and offers the global search.
        QTRY_COMPARE(model.rowCount(), 4);
        QCOMPARE(_server->requests(QByteArray("GET"), shareesPath).size(), 1);
        QCOMPARE(queryFields(_server->requests().first().query).value(QStringLiteral("search")), QStringLiteral("abc"));
        QCOMPARE(model.index(0).data().toString(), QStringLiteral("Ann (Sales)"));
        // The completer text also contains the id, so typing "ann" as an id can match as well as
        // the display name.
        QCOMPARE(model.index(0).data(ShareeModel::AutoCompleterStringMatchRole).toString(),
            QStringLiteral("Ann (Sales) (ann)"));
        // All three results are called Ann. The user is told apart by the additional information,
        // the group by its suffix, and the exact match, which has neither, shows the bare name.
        QCOMPARE(model.index(1).data().toString(), QStringLiteral("Ann (group)"));
        QCOMPARE(model.index(2).data().toString(), QStringLiteral("Ann"));
        QCOMPARE(model.index(3).data(ShareeModel::TypeRole).toInt(), int(Sharee::LookupServerSearch));
        const QString icon = model.index(3).data(ShareeModel::IconRole).toString();
        const QString provider = QStringLiteral("image://svgimage-custom-color/");
        QVERIFY(icon.startsWith(provider + QStringLiteral("magnifying-glass.svg/")));
        QSize size;
        QVERIFY(!Ui::SvgImageProvider().requestImage(icon.mid(provider.size()), &size, QSize(16, 16)).isNull());

        // A user with a share is not offered again; a group of the same id stays.
        model.setShareeBlocklist(
            {QVariant::fromValue(ShareePtr::create(QStringLiteral("ann"), QStringLiteral("Ann"), Sharee::User))});
        // Four rows become two: both user entries for "ann" go, including the exact match, while
        // the group and the global search row remain.
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.index(0).data(ShareeModel::TypeRole).toInt(), int(Sharee::Group));
    }

    // The global search is started directly and not by typing, finds nothing, and must then show
    // one row that says so.
    void globalSearchWithoutResults()
    {
        _server->route("GET", shareesPath, Reply::json(envelope("{\"exact\":{}}")));
        ShareeModel model;
        QAbstractItemModelTester tester(&model);
        // Ten seconds is longer than the wait below lasts, so the one request can only come from
        // searchGlobally and not from the delayed search for "zed".
        model.setSearchDebounceInterval(10000);
        model.setAccountState(_accountState.data());
        model.searchGlobally();
        model.setSearchString(QStringLiteral("zed"));
        model.searchGlobally();
        QTRY_COMPARE(model.rowCount(), 1);
        QCOMPARE(_server->requests().size(), 1); // an empty search string is never sent
        QCOMPARE(queryFields(_server->requests().first().query).value(QStringLiteral("lookup")),
            QStringLiteral("true"));
        QCOMPARE(model.index(0).data().toString(), QStringLiteral("No results found"));
        QCOMPARE(model.index(0).data(ShareeModel::TypeRole).toInt(), int(Sharee::LookupServerSearchResults));
        // The global mode does not persist: once the answer is in, the model reports the local
        // search again.
        QCOMPARE(model.lookupMode(), ShareeModel::LookupMode::LocalSearch);
    }

    // Passwords are random, so many are drawn: one that lacks a character group now and then would
    // hardly show up in a single try. Each must have 24 to 28 characters and at least one digit,
    // one upper case letter, one lower case letter and one special character.
    void generatedPasswordForm()
    {
        ShareModel model;
        const QString digits = QStringLiteral("0123456789");
        for (int i = 0; i < 200; ++i) {
            const QString password = model.generatePassword();
            QVERIFY2(password.size() >= 24 && password.size() <= 28, qPrintable(password));
            bool digit = false, upper = false, lower = false, special = false;
            for (QChar c : password) {
                digit |= digits.contains(c);
                upper |= (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
                lower |= (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
                // The set includes characters outside ASCII, which is why it is decoded from
                // UTF-8.
                special |= QString::fromUtf8("\u00aa\u00ba\\/|\"'*+-_\u00b4\u00a8{}\u00b7#$%&()=[]<>;:@~").contains(c);
            }
            QVERIFY2(digit && upper && lower && special, qPrintable(password));
        }
    }

    // Follows one synced file through the whole model: mapping the local path to the server path,
    // loading shares and file properties, the displayed rows, and then permission, expiry and
    // removal changes made through the model.
    void shareModelLoadsAndEdits()
    {
        // The file has to exist on disk, in the sync journal and on the fake DAV server; the three
        // blocks below set up these views of it.
        const QString root = _env->makeDir(QStringLiteral("sync"));
        QDir(root).mkpath(QStringLiteral("a"));
        QFile file(root + QStringLiteral("/a/b.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
        file.close();

        AccountManager accountManager;
        FolderMan folderMan(&accountManager);
        FolderDefinition definition;
        definition.alias = QStringLiteral("1");
        definition.localPath = FolderDefinition::normalizeLocalPath(root);
        // The folder root corresponds to /Docs on the server, so the local a/b.txt becomes
        // /Docs/a/b.txt.
        definition.targetPath = QStringLiteral("/Docs");
        Folder *folder = folderMan.addFolder(_accountState.data(), definition);
        QVERIFY(folder);
        SyncJournalFileRecord record;
        record._path = "a/b.txt";
        record._type = ItemTypeFile;
        // The journal holds the long form of the id, while the DAV property below gives 12. The
        // internal link is compared with the one built from 12.
        record._fileId = "00000012abc";
        QVERIFY(folder->journal()->setFileRecord(record));

        _dav->addFile(QStringLiteral("Docs/a/b.txt"), "b");
        _dav->setProperty(QStringLiteral("Docs/a/b.txt"), "vd:share-permissions", "31");
        _dav->setProperty(QStringLiteral("Docs/a/b.txt"), "vd:fileid", "12");
        // Both lists are fetched from the same path, and only the shared_with_me parameter tells
        // them apart. The empty answer to it means the file was not received from someone else, so
        // no permission limit comes from there.
        _server->route("GET", sharesPath, [](const RecordedRequest &request) {
            if (request.query.hasQueryItem(QStringLiteral("shared_with_me")))
                return Reply::json(envelope("[]"));
            return Reply::json(envelope("[{\"share_type\":3,\"id\":\"1\",\"uid_file_owner\":\"user\",\"path\":\"/Docs/"
                                        "a/b.txt\",\"token\":\"t\",\"label\":\"Team\",\"permissions\":1},"
                                        "{\"share_type\":0,\"id\":\"2\",\"uid_file_owner\":\"user\",\"share_with\":"
                                        "\"ann1\",\"share_with_displayname\":\"Ann\",\"permissions\":15},"
                                        "{\"share_type\":0,\"id\":\"3\",\"uid_file_owner\":\"user\",\"share_with\":"
                                        "\"ann2\",\"share_with_displayname\":\"Ann\",\"permissions\":17},"
                                        "{\"share_type\":0,\"id\":\"4\",\"uid_file_owner\":\"other\",\"share_with\":"
                                        "\"bob\",\"share_with_displayname\":\"Bob\"}]"));
        });
        _server->route("PUT", QRegularExpression(QStringLiteral("^/ocs/.*/shares/\\d+$")), Reply::json(envelope("{}")));
        _server->route("DELETE", QRegularExpression(QStringLiteral("^/ocs/.*/shares/\\d+$")),
            Reply::json(envelope("{}")));

        ShareModel model(&folderMan);
        QAbstractItemModelTester tester(&model);
        model.setAccountState(_accountState.data());
        // Created before the path is set, because that call starts the loading which emits the
        // signal.
        QSignalSpy internalLink(&model, &ShareModel::internalLinkReady);
        // Setting the same path twice must not load twice; the check for a single PROPFIND below
        // relies on this repetition.
        model.setLocalPath(root + QStringLiteral("/a/b.txt"));
        model.setLocalPath(root + QStringLiteral("/a/b.txt"));
        QCOMPARE(model.sharePath(), QStringLiteral("/Docs/a/b.txt"));
        QVERIFY(model.canShare());
        QVERIFY(model.sharingEnabled());

        QTRY_VERIFY(model.hasInitialShareFetchCompleted());
        // The signal may already have arrived during the wait above, and wait() only notices later
        // ones, so the count is checked first.
        QVERIFY(internalLink.count() == 1 || internalLink.wait());
        QTRY_COMPARE(model.rowCount(), 4); // link, two users, internal link; no placeholder
        QCOMPARE(_server->requests(QByteArray("PROPFIND"), QStringLiteral("/remote.php/dav/files/user/Docs/a/b.txt"))
                     .size(),
            1);

        QStringList texts;
        for (int row = 0; row < model.rowCount(); ++row)
            texts.append(model.index(row).data().toString());
        // Two recipients are named Ann, so each gets the id in brackets. Bob's share, whose owner
        // is "other", has no row.
        QCOMPARE(texts,
            (QStringList{QStringLiteral("Share link (Team)"), QStringLiteral("Ann (ann1)"),
                QStringLiteral("Ann (ann2)"), QStringLiteral("Internal link")}));
        QCOMPARE(model.index(3).data(ShareModel::LinkRole).toString(),
            _account->deprecatedPrivateLinkUrl("12").toString(QUrl::FullyEncoded));
        QVERIFY(!model.index(1).data(ShareModel::LinkRole).isValid());
        QCOMPARE(model.index(1).data(ShareModel::AvatarUrlRole).toString(),
            QStringLiteral("image://tray-image-provider/")
                + _server->url(QStringLiteral("/remote.php/dav/avatars/ann1/64.png")).toString());
        // Permissions 15 are shown as upload and editing, while 17 for the second recipient is
        // view only.
        QCOMPARE(model.index(1).data(ShareModel::CurrentPermissionModeRole).value<ShareModel::SharePermissionsMode>(),
            ShareModel::SharePermissionsMode::ModeUploadAndEditing);
        QCOMPARE(model.index(2).data(ShareModel::CurrentPermissionModeRole).value<ShareModel::SharePermissionsMode>(),
            ShareModel::SharePermissionsMode::ModeViewOnly);
        // Only the two user shares count as recipients; the link and the internal link do not.
        QCOMPARE(model.sharees().size(), 2);
        // A plain file: the page offers the file's permission choices.
        QCOMPARE(model.index(1).data(ShareModel::SharedItemIsFolderRole), QVariant(false));
        QCOMPARE(model.index(1).data(ShareModel::SharedItemIsEncryptedRole), QVariant(false));

        // Sorted: link first, then users, internal link last.
        SortedShareModel sorted;
        sorted.setSourceModel(&model);
        QCOMPARE(sorted.index(0, 0).data().toString(), QStringLiteral("Share link (Team)"));
        QCOMPARE(sorted.index(3, 0).data().toString(), QStringLiteral("Internal link"));

        // A permission change is sent once; a second change waits for the first.
        const QVariant ann1 = model.index(1).data(ShareModel::ShareRole);
        const QVariant ann2 = model.index(2).data(ShareModel::ShareRole);
        _server->clearRequests();
        model.changePermissionModeFromQml(ann1, ShareModel::SharePermissionsMode::ModeViewOnly);
        // True directly after the call, before any reply can arrive, and reset when the answer has
        // been handled.
        QVERIFY(model.index(1).data(ShareModel::IsSharePermissionsChangeInProgress).toBool());
        model.toggleShareAllowResharingFromQml(ann2, false);
        QTRY_VERIFY(!model.index(1).data(ShareModel::IsSharePermissionsChangeInProgress).toBool());
        QCOMPARE(_server->requests().size(), 1);
        QCOMPARE(_server->requests().first().path, sharesPath + QStringLiteral("/2"));
        // View only is sent as 1, replacing the earlier 15. The 17 of the other recipient also
        // reads as view only, so the 16 in it has no influence on the mode.
        QCOMPARE(formFields(_server->requests().first().body).value(QStringLiteral("permissions")),
            QStringLiteral("1"));
        QCOMPARE(model.index(1).data(ShareModel::CurrentPermissionModeRole).value<ShareModel::SharePermissionsMode>(),
            ShareModel::SharePermissionsMode::ModeViewOnly);

        // The expiry date is the UTC day of the given instant.
        _server->clearRequests();
        // At 23:30 UTC on 31 May it is already 1 June in time zones more than half an hour ahead.
        // A conversion through local time would send 2024-06-01 there.
        model.setShareExpireDateFromQml(ann2,
            QDateTime(QDate(2024, 5, 31), QTime(23, 30), Qt::UTC).toMSecsSinceEpoch());
        QTRY_COMPARE(_server->requests().size(), 1);
        QCOMPARE(formFields(_server->requests().first().body).value(QStringLiteral("expireDate")),
            QStringLiteral("2024-05-31"));

        // Removing one of two same-named recipients shows the other by name alone.
        QSignalSpy changed(&model, &ShareModel::sharesChanged);
        model.deleteShareFromQml(ann1);
        // Three rows are left: the share link, the remaining Ann and the internal link.
        QTRY_COMPARE(model.rowCount(), 3);
        QCOMPARE(model.index(1).data().toString(), QStringLiteral("Ann"));
        QCOMPARE(model.sharees().size(), 1);
        QVERIFY(changed.count() > 0);
    }

    // A password the user enters is shown at once, but when the server refuses it the model must
    // drop it, so that the user does not see a password that was never set.
    void rejectedPasswordIsForgotten()
    {
        const QString root = _env->makeDir(QStringLiteral("sync"));
        QFile file(root + QStringLiteral("/c.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        AccountManager accountManager;
        FolderMan folderMan(&accountManager);
        FolderDefinition definition;
        definition.alias = QStringLiteral("1");
        definition.localPath = FolderDefinition::normalizeLocalPath(root);
        // With the server root as target the share path must be "/c.txt", without a doubled slash.
        definition.targetPath = QStringLiteral("/");
        QVERIFY(folderMan.addFolder(_accountState.data(), definition));

        // Makes loading the file properties fail while the share list still succeeds, so the test
        // also shows that one failure does not prevent the shares from appearing.
        _server->route("PROPFIND", QRegularExpression(QStringLiteral("^/remote.php/")), Reply::text(500));
        _server->route("GET", sharesPath, [](const RecordedRequest &request) {
            if (request.query.hasQueryItem(QStringLiteral("shared_with_me")))
                return Reply::json(envelope("[]"));
            // The non-empty share_with marks this link as protected by a password, although the
            // value itself is not the password.
            return Reply::json(envelope(
                "[{\"share_type\":3,\"id\":\"1\",\"uid_file_owner\":\"user\",\"token\":\"t\",\"share_with\":\"p\"}]"));
        });
        _server->route("PUT", QRegularExpression(QStringLiteral("^/ocs/.*/shares/1$")),
            Reply::json(envelope("[]", 400, "Too weak"), 400));

        ShareModel model(&folderMan);
        QAbstractItemModelTester tester(&model);
        QSignalSpy errors(&model, &ShareModel::serverError);
        model.setAccountState(_accountState.data());
        model.setLocalPath(root + QStringLiteral("/c.txt"));
        QCOMPARE(model.sharePath(), QStringLiteral("/c.txt"));
        // Only the link is listed; there is no internal link row as in the successful case.
        QTRY_COMPARE(model.rowCount(), 1);
        QTRY_VERIFY(!errors.isEmpty()); // the PROPFIND failure is reported
        // The failed request must also end the loading state, or the model would appear busy
        // forever.
        QVERIFY(!model.fetchOngoing());

        QSignalSpy passwordError(&model, &ShareModel::passwordSetError);
        QSignalSpy dataChanged(&model, &QAbstractItemModel::dataChanged);
        model.setSharePasswordFromQml(model.index(0).data(ShareModel::ShareRole), QStringLiteral("weak"));
        // Readable before the server has answered, since no event loop has run since the call.
        QCOMPARE(model.index(0).data(ShareModel::PasswordRole).toString(), QStringLiteral("weak"));
        QVERIFY(passwordError.wait());
        // The signal names the share by its id first and carries the server's message as its third
        // argument.
        QCOMPARE(passwordError.first().at(0).toString(), QStringLiteral("1"));
        QCOMPARE(passwordError.first().at(2).toString(), QStringLiteral("Too weak"));
        // An invalid value, not an empty string, shows that the model holds no password for the
        // share any more.
        QVERIFY(!model.index(0).data(ShareModel::PasswordRole).isValid());
        // The last change notice must name both roles, in this order, because lists are compared
        // element by element. Without it a view would keep showing the refused password.
        QCOMPARE(dataChanged.last().at(2).value<QList<int>>(),
            (QList<int>{ShareModel::PasswordProtectEnabledRole, ShareModel::PasswordRole}));
    }
};

// Supplies the main function that creates the application object and runs the slots. The include
// after it is needed because a class with Q_OBJECT is declared in a source file and not in a
// header.
QTEST_MAIN(TestSharing)
#include "tst_sharing.moc"
