/*
 * Runs ServerNotificationHandler against a local FakeServer and checks the lists it emits, the
 * ETag it leaves in the account state and the cases in which it declines to start. answerWith()
 * sets the server's reply, and fetch() runs one handler to its end and copies its signals into a
 * Run, which the tests then inspect. The account state carries the ETag from one fetch to the next
 * within a test. Server, account and environment are therefore built anew for each test and data
 * row.
 */
#include "activities/servernotificationhandler.h"

#include "trayaccountfixture.h"

#include "fakeserver.h"
#include "network/abstractcredentials.h"
#include "testenv.h"

#include <QDateTime>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// Used both to set routes and to look up recorded requests, so the two cannot drift apart.
const QString notificationsUrlPath = QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications");

// Gives local time without a zone suffix. A negative argument lies ahead: isoSecondsAgo(-300) is
// five minutes from now. The time is taken when the data rows are built, so an entry is slightly
// older by the time its row runs.
QByteArray isoSecondsAgo(int seconds)
{
    return QDateTime::currentDateTime().addSecs(-seconds).toString(Qt::ISODate).toUtf8();
}

/// The signals of one handler run.
struct Run {
    // The return value of startFetchNotifications(); false means that the handler refused.
    bool started = false;
    // One element per emission, each holding that emission's arguments. An empty outer list means
    // that the signal never came, which is different from a signal that carried an empty list.
    QList<QList<QVariant>> notificationLists;
    QList<QList<QVariant>> callLists;
    int finishedCount = 0;
    // Whether the handler had deleted itself within the five seconds that fetch() allows.
    bool deleted = false;

    // Reads the first argument of the first emission. The result is empty both when no signal came
    // and when its list was empty, so tests that care about the difference look at
    // notificationLists itself.
    ActivityList notifications() const
    {
        return notificationLists.isEmpty() ? ActivityList() : notificationLists.first().first().value<ActivityList>();
    }
    ActivityList calls() const
    {
        return callLists.isEmpty() ? ActivityList() : callLists.first().first().value<ActivityList>();
    }
};

} // namespace

class TestServerNotificationHandler : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    AccountStatePtr _accountState;

    /// Runs one handler to its end (or to its refusal).
    Run fetch()
    {
        Run run;
        // Created without a parent and never deleted here: the handler has to delete itself, after
        // a refusal as well as after a run, and the guard shows whether it did.
        auto *handler = new ServerNotificationHandler(_accountState.data());
        QPointer<ServerNotificationHandler> guard(handler);
        // The spies are attached before the start so that no early signal is lost.
        QSignalSpy notifications(handler, &ServerNotificationHandler::newNotificationList);
        QSignalSpy calls(handler, &ServerNotificationHandler::newIncomingCallsList);
        QSignalSpy finished(handler, &ServerNotificationHandler::jobFinished);
        run.started = handler->startFetchNotifications();
        // A refused start skips the wait, as no jobFinished is due. On a timeout the Run goes back
        // with only "started" set, so checks for a finished count of 1 or for deletion fail in the
        // caller.
        if (run.started && !finished.wait(10000))
            return run;
        // Waiting here also keeps the event loop running, so signals that arrive up to the
        // deletion are still in the spies when they are copied below.
        run.deleted = QTest::qWaitFor([&] { return guard.isNull(); }, 5000);
        run.notificationLists = notifications;
        run.callLists = calls;
        run.finishedCount = finished.count();
        return run;
    }

    // Wraps the data in an OCS envelope. An empty etag means that no ETag header is sent at all. A
    // later call takes the place of the earlier route on this path, which
    // etagIsSentStoredAndHonoured() relies on.
    void answerWith(const QByteArray &data, const QByteArray &etag = {})
    {
        Reply reply = Reply::json(ocsEnvelope(data));
        if (!etag.isEmpty())
            reply.header("ETag", etag);
        _server->route("GET", notificationsUrlPath, reply);
    }

private slots:
    // Everything is rebuilt because the tests change the account: they store ETags, sign out,
    // remove credentials or replace capabilities. An ETag left over from another test could make a
    // fresh list count as already known.
    void init()
    {
        _env = std::make_unique<TestEnv>();
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        _accountState = connectTestAccount(*_server, notificationsCapability());
        QVERIFY(_accountState);
    }

    void cleanup()
    {
        _accountState.reset();
        _server.reset();
        _env.reset();
    }

    void etagIsSentStoredAndHonoured()
    {
        // The inner quotes belong to the ETag value. They are stored and sent back unchanged.
        answerWith("[{\"notification_id\":7,\"object_type\":\"files\",\"subject\":\"one\"}]", "\"v1\"");
        Run first = fetch();
        QVERIFY(first.started);
        QCOMPARE(first.notifications().size(), 1);
        QCOMPARE(first.notifications().first().id, qint64(7));
        QCOMPARE(first.notifications().first().type, Activity::NotificationType);
        QCOMPARE(_accountState->notificationsEtag(), QByteArray("\"v1\""));
        QVERIFY(first.deleted);

        // A server that honours If-None-Match answers 304: nothing but the end.
        _server->route("GET", notificationsUrlPath, [](const RecordedRequest &request) {
            return request.header("if-none-match") == "\"v1\"" ? Reply::text(304) : Reply::text(500);
        });
        Run second = fetch();
        QVERIFY(second.started);
        // A 304 ends the run with a single jobFinished and neither of the list signals.
        QCOMPARE(second.finishedCount, 1);
        QVERIFY(second.notificationLists.isEmpty());
        QVERIFY(second.callLists.isEmpty());
        QVERIFY(second.deleted);
        // Seen through the signals, the 500 that the route gives for a wrong header would look
        // just like the 304, as failedRequestOnlyEnds() shows. Only the recorded header proves
        // that the stored ETag was sent.
        QCOMPARE(_server->requests("GET", notificationsUrlPath).last().header("if-none-match"), QByteArray("\"v1\""));

        // A server that ignores If-None-Match but sends the same ETag: the list is old news.
        answerWith("[{\"notification_id\":7}]", "\"v1\"");
        Run third = fetch();
        QCOMPARE(third.finishedCount, 1);
        QVERIFY(third.notificationLists.isEmpty());

        // A changed list under a new ETag is shown and its ETag kept.
        answerWith("[{\"notification_id\":8},{\"notification_id\":9}]", "\"v2\"");
        // Three fetches have passed through the same account state by now: "v1" was stored by the
        // first, kept over the next two, and is replaced by "v2" here.
        Run fourth = fetch();
        QCOMPARE(fourth.notifications().size(), 2);
        QCOMPARE(_accountState->notificationsEtag(), QByteArray("\"v2\""));
    }

    void serverWithoutEtagShowsEveryList()
    {
        answerWith("[{\"notification_id\":1}]");
        // Both fetches get identical content, yet both deliver it: with no ETag stored there is
        // nothing that could mark the second list as known.
        QCOMPARE(fetch().notifications().size(), 1);
        QCOMPARE(fetch().notifications().size(), 1);
        QVERIFY(_accountState->notificationsEtag().isEmpty());
    }

    void failedRequestOnlyEnds()
    {
        _server->route("GET", notificationsUrlPath, Reply::text(500, "oops"));
        const Run run = fetch();
        QVERIFY(run.started);
        QCOMPARE(run.finishedCount, 1);
        // No list signal at all, rather than an empty list, so a receiver can tell a failed fetch
        // from an account without notifications.
        QVERIFY(run.notificationLists.isEmpty());
        QVERIFY(run.deleted);
    }

    void replyWithoutDataGivesEmptyLists()
    {
        // The "data" value is an object where a list is expected. The reply still counts as a
        // success, so both signals come once, each with an empty list.
        _server->route("GET", notificationsUrlPath,
            Reply::json("{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{}}}"));
        const Run run = fetch();
        QCOMPARE(run.notificationLists.size(), 1);
        QCOMPARE(run.callLists.size(), 1);
        QVERIFY(run.notifications().isEmpty());
        QVERIFY(run.calls().isEmpty());
    }

    void refusesWithoutRequest_data()
    {
        // The text is a key that refusesWithoutRequest() turns into a change of the account. An
        // unknown key ends in QFAIL, so a mistyped row cannot pass unnoticed.
        QTest::addColumn<QString>("situation");
        QTest::newRow("signed out") << "signedOut";
        QTest::newRow("no credentials") << "noCredentials";
        QTest::newRow("credentials not ready") << "credentialsNotReady";
        QTest::newRow("notifications off on the server") << "capabilityOff";
    }

    void refusesWithoutRequest()
    {
        QFETCH(QString, situation);
        if (situation == QLatin1String("signedOut"))
            _accountState->signOut();
        else if (situation == QLatin1String("noCredentials"))
            _accountState->account()->setCredentials(nullptr);
        else if (situation == QLatin1String("credentialsNotReady"))
            _accountState->account()->credentials()->invalidateToken();
        else if (situation == QLatin1String("capabilityOff"))
            _accountState->account()->setCapabilities({{QStringLiteral("files"), QVariantMap{}}});
        else
            QFAIL(qPrintable(QStringLiteral("unknown situation \"%1\"").arg(situation)));
        // Drops what was recorded while the account was connected and changed, so the check at the
        // end sees only requests made by fetch().
        _server->clearRequests();

        const Run run = fetch();
        QVERIFY(!run.started);
        QVERIFY(run.deleted);
        // A refusing handler deletes itself without jobFinished. A caller must go by the return
        // value of startFetchNotifications() and not wait for the signal.
        QCOMPARE(run.finishedCount, 0);
        QVERIFY(_server->requests("GET", notificationsUrlPath).isEmpty());
    }

    void notificationRules_data()
    {
        QTest::addColumn<QByteArray>("notification");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("messageId");
        // Where the "Reply" link lands: "first", "last" or "none".
        QTest::addColumn<QString>("replyLink");
        QTest::addColumn<bool>("replyPrimary");
        QTest::addColumn<QString>("avatarUserId");
        QTest::addColumn<bool>("ringing");

        // Not primary, so that in the rows where the reply link comes first and is primary, the
        // two links can be told apart.
        const QByteArray action
            = "\"actions\":[{\"label\":\"View\",\"link\":\"https://x/y\",\"type\":\"WEB\",\"primary\":false}]";
        // Rows with this parameter expect an avatar and a reply link that comes last and is not
        // primary.
        const QByteArray user
            = "\"subjectRichParameters\":{\"user\":{\"type\":\"user\",\"id\":\"alice\",\"name\":\"Alice\"}}";

        // The object id is split at the slash: "tok1/42" gives the token "tok1" and the message id
        // "42".
        QTest::newRow("chat with message id") << "{\"object_type\":\"chat\",\"object_id\":\"tok1/42\"," + action + "}"
                                              << "tok1"
                                              << "42"
                                              << "first" << true << "" << false;
        QTest::newRow("chat without message id") << "{\"object_type\":\"chat\",\"object_id\":\"tok2\"," + action + "}"
                                                 << "tok2"
                                                 << ""
                                                 << "first" << true << "" << false;
        // The same form of id as in the chat row, but for a room the part after the slash is
        // dropped: "tok3/42" gives "tok3" and no message id.
        QTest::newRow("room never gets a message id")
            << "{\"object_type\":\"room\",\"object_id\":\"tok3/42\"," + action + "}"
            << "tok3"
            << ""
            << "first" << true << "" << false;
        // An age of 30 seconds still rings, while the 600 seconds of the "old call" row do not.
        QTest::newRow("ringing call from a user") << "{\"object_type\":\"call\",\"object_id\":\"tok4\",\"datetime\":\""
                + isoSecondsAgo(30) + "\"," + user + "," + action + "}"
                                                  << "tok4"
                                                  << ""
                                                  << "last" << false << "alice" << true;
        // Five minutes ahead, as when the clocks of server and client differ. Without a user
        // parameter the reply link goes first, as it does for a chat.
        QTest::newRow("call from the future still rings")
            << "{\"object_type\":\"call\",\"object_id\":\"tok5\",\"datetime\":\"" + isoSecondsAgo(-300) + "\"," + action
                + "}"
            << "tok5"
            << ""
            << "first" << true << "" << true;
        // Being too old stops only the ringing: token, avatar and reply link remain. The row has
        // no actions, so the reply is the sole link and "first" and "last" would name the same
        // one.
        QTest::newRow("old call") << "{\"object_type\":\"call\",\"object_id\":\"tok6\",\"datetime\":\""
                + isoSecondsAgo(600) + "\"," + user + "}"
                                  << "tok6"
                                  << ""
                                  << "last" << false << "alice" << false;
        // "Chat" is not "chat": the entry is still listed, but without token, message id or reply
        // link.
        QTest::newRow("object type differing in case")
            << "{\"object_type\":\"Chat\",\"object_id\":\"tok7/42\"," + action + "}"
            << ""
            << ""
            << "none" << false << "" << false;
    }

    void notificationRules()
    {
        QFETCH(QByteArray, notification);
        QFETCH(QString, token);
        QFETCH(QString, messageId);
        QFETCH(QString, replyLink);
        QFETCH(bool, replyPrimary);
        QFETCH(QString, avatarUserId);
        QFETCH(bool, ringing);

        answerWith("[" + notification + "]");
        const Run run = fetch();
        QCOMPARE(run.notifications().size(), 1);
        const Activity activity = run.notifications().first();

        QCOMPARE(activity.confabNotificationData.conversationToken, token);
        QCOMPARE(activity.confabNotificationData.messageId, messageId);

        const auto isReply = [](const ActivityLink &link) { return link.verb == "REPLY"; };
        // The expected number of links is the action, if the row has one, plus the reply: 2 for
        // the chat rows, 1 for "old call".
        const int hasAction = notification.contains("\"actions\"") ? 1 : 0;
        if (replyLink == QLatin1String("none")) {
            QVERIFY(std::none_of(activity.links.cbegin(), activity.links.cend(), isReply));
        } else {
            QCOMPARE(activity.links.size(), hasAction + 1);
            const ActivityLink reply = replyLink == QLatin1String("first") ? activity.links.first()
                                                                           : activity.links.last();
            QVERIFY(isReply(reply));
            QCOMPARE(reply.label, QStringLiteral("Reply"));
            QCOMPARE(reply.primary, replyPrimary);
            // The reply link carries no address. Its verb alone tells what it is for.
            QVERIFY(reply.link.isEmpty());
        }

        if (avatarUserId.isEmpty()) {
            QVERIFY(activity.confabNotificationData.userAvatar.isEmpty());
        } else {
            // For "alice" this is the server's address followed by "/index.php/avatar/alice/128".
            QCOMPARE(activity.confabNotificationData.userAvatar,
                _server->url().toString() + QStringLiteral("/index.php/avatar/") + avatarUserId
                    + QStringLiteral("/128"));
        }

        // A ringing call appears in both lists: in the notifications, checked above, and once more
        // in the list of calls.
        QCOMPARE(run.calls().size(), ringing ? 1 : 0);
        if (ringing) {
            // The call entry is the activity before the reply link was added.
            const Activity call = run.calls().first();
            QCOMPARE(call.confabNotificationData.conversationToken, token);
            QVERIFY(std::none_of(call.links.cbegin(), call.links.cend(), isReply));
        }
    }

    void richParametersAndNotifyFlag()
    {
        // The first entry leaves out shouldNotify, the others set it to false and true. Its "user"
        // parameter has no name, to show what a missing field turns into.
        answerWith("[{\"notification_id\":1,\"subjectRichParameters\":{"
                   "\"file\":{\"type\":\"file\",\"id\":\"12\",\"name\":\"a.txt\",\"path\":\"/a.txt\",\"link\":\"https:/"
                   "/h/f\"},"
                   "\"user\":{\"type\":\"user\",\"id\":\"bob\"}}},"
                   "{\"notification_id\":2,\"shouldNotify\":false},"
                   "{\"notification_id\":3,\"shouldNotify\":true}]");
        const ActivityList list = fetch().notifications();
        QCOMPARE(list.size(), 3);

        const auto file
            = list.at(0).subjectRichParameters.value(QStringLiteral("file")).value<Activity::RichSubjectParameter>();
        QCOMPARE(file.type, QStringLiteral("file"));
        QCOMPARE(file.id, QStringLiteral("12"));
        QCOMPARE(file.name, QStringLiteral("a.txt"));
        // Path and link of a notification parameter are not taken over.
        QVERIFY(file.path.isEmpty());
        QVERIFY(file.link.isEmpty());
        const auto user
            = list.at(0).subjectRichParameters.value(QStringLiteral("user")).value<Activity::RichSubjectParameter>();
        QCOMPARE(user.id, QStringLiteral("bob"));
        QVERIFY(user.name.isEmpty());

        // A missing flag counts as true; only an explicit false turns it off.
        QCOMPARE(list.at(0).shouldNotify, true);
        QCOMPARE(list.at(1).shouldNotify, false);
        QCOMPARE(list.at(2).shouldNotify, true);
    }

    void linkCompletion_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("expected"); // "%1" = the account's port

        // Scheme, host and port are filled in from the account, and the query is kept.
        QTest::newRow("relative") << "/apps/x?a=1"
                                  << "http://127.0.0.1:%1/apps/x?a=1";
        QTest::newRow("own host without port gets the account's port") << "https://other.example/y"
                                                                       << "https://other.example:%1/y";
        // A port that the link names itself is not replaced.
        QTest::newRow("own host and port") << "https://other.example:9/y"
                                           << "https://other.example:9/y";
        // Without a link the activity's link stays empty and does not turn into the account's
        // address.
        QTest::newRow("missing") << ""
                                 << "";
    }

    void linkCompletion()
    {
        QFETCH(QString, link);
        QFETCH(QString, expected);
        // An empty column value leaves the "link" key out of the JSON, rather than sending it with
        // an empty string.
        answerWith(link.isEmpty() ? QByteArray("[{\"notification_id\":1}]")
                                  : "[{\"notification_id\":1,\"link\":\"" + link.toUtf8() + "\"}]");
        const ActivityList list = fetch().notifications();
        QCOMPARE(list.size(), 1);
        // The port is known only once init() has started the server, so the rows carry a
        // placeholder that is filled in here.
        QCOMPARE(list.first().link.toString(), expected.isEmpty() ? QString() : expected.arg(_server->port()));
    }
};

QTEST_MAIN(TestServerNotificationHandler)
#include "tst_servernotificationhandler.moc"
