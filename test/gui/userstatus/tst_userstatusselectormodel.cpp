/*
 * Exercises UserStatusSelectorModel against a fake HTTP server that answers the user status API,
 * with two accounts as the tray's rows. Models find their connector through a static source
 * installed in initTestCase, so setUserIndex starts the fetches and the results come back as
 * signals. Before each test the success replies are registered again and the request log is
 * emptied. Tests then replace a route with an error, or read the log to see what the model sent.
 * The clear-time texts are checked on bare models without an account.
 */
#include "userstatus/userstatusselectormodel.h"

#include "trayaccountfixture.h"

#include "config/datetimeprovider.h"
#include "fakeserver.h"
#include "services/ocsuserstatusconnector.h"
#include "testenv.h"

#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// Shared by the routes and the request lookups, so both sides name the same paths.
const QString apiPath = QStringLiteral("/ocs/v2.php/apps/user_status/api/v1");
using Stage = UserStatusSelectorModel::ClearStageType;

// Freezes the clock, so that texts worked out from an absolute timestamp come out the same on each
// run.
class FixedDateTimeProvider : public DateTimeProvider {
public:
    explicit FixedDateTimeProvider(const QDateTime &now)
        : _now(now)
    {
    }
    QDateTime currentDateTime() const override { return _now; }
    QDate currentDate() const override { return _now.date(); }

private:
    QDateTime _now;
};

// An empty optional stands for a status that never expires; the other fields keep their defaults,
// as the readable text is tested on the clear time alone.
UserStatus withClearAt(const Optional<ClearAt> &clearAt)
{
    UserStatus status;
    status.setClearAt(clearAt);
    return status;
}

// The second field is used only by Timestamp and the last only by EndOf, so a period leaves them
// at 0 and empty.
ClearAt period(int seconds)
{
    return {ClearAtType::Period, 0, seconds, QString()};
}

} // namespace

class TestUserStatusSelectorModel : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    // A row number is an index into this list. With two accounts, rows 0 and 1 have a connector
    // and row 2 is the first without one.
    QList<AccountPtr> _accounts; // the tray's rows

    // Registers success replies for both fetches and for the writes. It runs before each test,
    // which also puts back the routes that fetchErrors and settingFailsWithMessage turn into 500
    // replies. Of the two predefined statuses, one expires after 3600 seconds and the other has a
    // null clear time.
    void routeStatus(const QByteArray &status)
    {
        _server->route("GET", apiPath + QStringLiteral("/user_status"), Reply::json(ocsEnvelope(status)));
        _server->route("GET", apiPath + QStringLiteral("/predefined_statuses"),
            Reply::json(
                ocsEnvelope("[{\"id\":\"meeting\",\"icon\":\"📅\",\"message\":\"In a meeting\","
                            "\"clearAt\":{\"type\":\"period\",\"time\":3600}},"
                            "{\"id\":\"vacationing\",\"icon\":\"🌴\",\"message\":\"Vacationing\",\"clearAt\":null}]")));
        _server->route("PUT", apiPath + QStringLiteral("/user_status/status"), Reply::json(ocsEnvelope("{}")));
        _server->route("PUT", apiPath + QStringLiteral("/user_status/message/custom"), Reply::json(ocsEnvelope("{}")));
        _server->route("PUT", apiPath + QStringLiteral("/user_status/message/predefined"),
            Reply::json(ocsEnvelope("{}")));
        _server->route("DELETE", apiPath + QStringLiteral("/user_status/message"), Reply::json(ocsEnvelope("{}")));
    }

    /// A model on row 0 with the fetched status in place.
    std::unique_ptr<UserStatusSelectorModel> loadedModel()
    {
        auto model = std::make_unique<UserStatusSelectorModel>();
        // Both spies must exist before setUserIndex, or a signal sent during that call would be
        // missed.
        QSignalSpy predefined(model.get(), &UserStatusSelectorModel::predefinedStatusesChanged);
        QSignalSpy status(model.get(), &UserStatusSelectorModel::userStatusChanged);
        model->setUserIndex(0);
        // The two fetches are answered separately, so wait until both signals have been seen.
        // QVERIFY can't be used in a function that returns a value; a timeout therefore gives a
        // null pointer, which each caller has to check.
        if (!QTest::qWaitFor([&] { return !predefined.isEmpty() && !status.isEmpty(); }, 10000))
            return {};
        // Drops the fetches from the log, so that a test counts only the requests it causes
        // itself.
        _server->clearRequests();
        return model;
    }

private slots:
    void initTestCase()
    {
        // The source is static and serves each model made in this class. It reads _accounts at the
        // time of the call, so it can be installed before the accounts exist. A row past the end
        // gives nullptr, the case rowWithoutUser relies on.
        UserStatusSelectorModel::setUserStatusConnectorSource([this](int row) -> UserStatusConnector * {
            return row < _accounts.size() ? _accounts.at(row)->userStatusConnector() : nullptr;
        });
        _env = std::make_unique<TestEnv>();
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        // Both accounts log in as the same user on the same server; only their connectors differ,
        // which is what switchingUsersLeavesTheOldConnector needs.
        for (int i = 0; i < 2; ++i) {
            AccountPtr account = makeAccount(_server->url(), QStringLiteral("user"), QStringLiteral("secret"));
            // busyStatusSupported on a loaded model is expected to be true because of these
            // capabilities.
            account->setCapabilities({{QStringLiteral("user_status"),
                QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("supports_emoji"), true},
                    {QStringLiteral("supports_busy"), true}}}});
            _accounts.append(account);
        }
    }

    void cleanupTestCase()
    {
        // The installed lambda captures this and reads _accounts, so it is removed before the list
        // is emptied.
        UserStatusSelectorModel::setUserStatusConnectorSource({});
        // A request still out holds its account; let them end before the accounts go.
        for (const AccountPtr &account : std::as_const(_accounts))
            QTRY_VERIFY(!qobject_cast<OcsUserStatusConnector *>(account->userStatusConnector())->hasPendingRequests());
        // Torn down in reverse order of creation: accounts first, then the server they talk to,
        // then the environment.
        _accounts.clear();
        _server.reset();
        _env.reset();
    }

    void init()
    {
        routeStatus("{\"status\":\"away\",\"message\":\"Lunch\",\"icon\":\"🍔\",\"messageId\":null,"
                    "\"messageIsPredefined\":false,\"clearAt\":null}");
        // Tests that don't go through loadedModel, such as rowWithoutUser, also need to start from
        // an empty log.
        _server->clearRequests();
    }

    void cleanup()
    {
        // Answers of this test's requests must not reach the next one.
        for (const AccountPtr &account : std::as_const(_accounts))
            QTRY_VERIFY(!qobject_cast<OcsUserStatusConnector *>(account->userStatusConnector())->hasPendingRequests());
    }

    // These are the texts for the chosen stage, with the "(s)" forms; clearStageList expects
    // differently worded texts for the same stages.
    void clearStages_data()
    {
        QTest::addColumn<Stage>("stage");
        QTest::addColumn<QString>("display");
        QTest::newRow("don't clear") << Stage::DontClear << "Don't clear";
        QTest::newRow("half hour") << Stage::HalfHour << "30 minute(s)";
        QTest::newRow("one hour") << Stage::OneHour << "1 hour(s)";
        QTest::newRow("four hours") << Stage::FourHour << "4 hour(s)";
        QTest::newRow("today") << Stage::Today << "Today";
        QTest::newRow("week") << Stage::Week << "This week";
    }

    void clearStages()
    {
        QFETCH(Stage, stage);
        QFETCH(QString, display);
        UserStatusSelectorModel model;
        // Start from another stage, so that each row shows a change.
        model.setClearAt(stage == Stage::Week ? Stage::Today : Stage::Week);
        // Created after the first setClearAt, so the count of 1 covers only the change to the
        // stage under test.
        QSignalSpy changed(&model, &UserStatusSelectorModel::clearAtDisplayStringChanged);
        model.setClearAt(stage);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(model.clearAtDisplayString(), display);
    }

    void clearStageList()
    {
        UserStatusSelectorModel model;
        const QVariantList stages = model.clearStageTypes();
        const QStringList displays{"Don't clear", "30 minutes", "1 hour", "4 hours", "Today", "This week"};
        QCOMPARE(stages.size(), displays.size());
        for (int i = 0; i < stages.size(); ++i) {
            const QVariantMap stage = stages.at(i).toMap();
            QCOMPARE(stage.value(QStringLiteral("display")).toString(), displays.at(i));
            // Ties the position in the list to the enum's value: entry 0 must be stage 0, and so
            // on. Reordering either the enum or the list breaks this check.
            QCOMPARE(stage.value(QStringLiteral("clearStageType")).value<Stage>(), Stage(i));
        }
    }

    // Covers the edges where the unit changes, at 60, 3600 and 86400 seconds, and the rounding up
    // within a unit. For example, 61 seconds is more than one minute and reads as 2 minutes, 3601
    // reads as 2 hours, and 86399 is still 24 hours while 86400 becomes 1 day. Anything under a
    // minute, negative values included, gives the same text.
    void readableClearAt_data()
    {
        QTest::addColumn<UserStatus>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << withClearAt({}) << "Don't clear";
        QTest::newRow("59 s") << withClearAt(period(59)) << "Less than a minute";
        QTest::newRow("60 s") << withClearAt(period(60)) << "1 minute(s)";
        QTest::newRow("61 s") << withClearAt(period(61)) << "2 minute(s)";
        QTest::newRow("3600 s") << withClearAt(period(3600)) << "1 hour(s)";
        QTest::newRow("3601 s") << withClearAt(period(3601)) << "2 hour(s)";
        QTest::newRow("86399 s") << withClearAt(period(86399)) << "24 hour(s)";
        QTest::newRow("86400 s") << withClearAt(period(86400)) << "1 day(s)";
        QTest::newRow("negative") << withClearAt(period(-30)) << "Less than a minute";
        QTest::newRow("end of day") << withClearAt(ClearAt{ClearAtType::EndOf, 0, 0, QStringLiteral("day")}) << "Today";
        QTest::newRow("end of week") << withClearAt(ClearAt{ClearAtType::EndOf, 0, 0, QStringLiteral("week")})
                                     << "This week";
        // Must be the same instant as the fixed clock in readableClearAt, since the rows are
        // offsets from it. The 5400 seconds are 1.5 hours and round up to 2; 3 * 86400 seconds
        // give exactly 3 days; a time already past reads like a very short one.
        const qint64 now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC).toSecsSinceEpoch();
        QTest::newRow("ten seconds ago") << withClearAt(ClearAt{ClearAtType::Timestamp, now - 10, 0, QString()})
                                         << "Less than a minute";
        QTest::newRow("in 90 minutes") << withClearAt(ClearAt{ClearAtType::Timestamp, now + 5400, 0, QString()})
                                       << "2 hour(s)";
        QTest::newRow("in three days") << withClearAt(ClearAt{ClearAtType::Timestamp, now + 3 * 86400, 0, QString()})
                                       << "3 day(s)";
    }

    void readableClearAt()
    {
        QFETCH(UserStatus, status);
        QFETCH(QString, text);
        UserStatusSelectorModel model;
        // Hands the clock over to the model; it has to be in place before clearAtReadable compares
        // a timestamp with the present.
        model.setDateTimeProvider(
            std::make_unique<FixedDateTimeProvider>(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC)));
        QCOMPARE(model.clearAtReadable(status), text);
    }

    void fetchesTheUsersStatus()
    {
        // A model without a row has no connector to ask, so busy is not supported until a user is
        // chosen.
        QVERIFY(!UserStatusSelectorModel().busyStatusSupported());
        auto loaded = loadedModel();
        QVERIFY(loaded);
        QCOMPARE(loaded->userIndex(), 0);
        QCOMPARE(loaded->onlineStatus(), UserStatus::OnlineStatus::Away);
        QCOMPARE(loaded->userStatusMessage(), QStringLiteral("Lunch"));
        QCOMPARE(loaded->userStatusEmoji(), QStringLiteral("🍔"));
        QCOMPARE(loaded->clearAtDisplayString(), QStringLiteral("Don't clear"));
        QVERIFY(loaded->busyStatusSupported());
        const auto predefined = loaded->predefinedStatuses();
        QCOMPARE(predefined.size(), 2);
        QCOMPARE(predefined.first().message(), QStringLiteral("In a meeting"));
        // The predefined entry carries a period of 3600 seconds, which reads as one hour.
        QCOMPARE(loaded->clearAtReadable(predefined.first()), QStringLiteral("1 hour(s)"));
    }

    void fetchErrors_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        QTest::newRow("status") << "/user_status"
                                << "Could not fetch status. Make sure you are connected to the server.";
        QTest::newRow("predefined statuses")
            << "/predefined_statuses"
            << "Could not fetch predefined statuses. Make sure you are connected to the server.";
    }

    void fetchErrors()
    {
        QFETCH(QString, path);
        QFETCH(QString, message);
        // Replaces just one of the two fetch routes after init has set both. The other still
        // succeeds, so the message must name the fetch that failed.
        _server->route("GET", apiPath + path, Reply::json(ocsEnvelope("[]", 500), 500));
        UserStatusSelectorModel model;
        QSignalSpy error(&model, &UserStatusSelectorModel::errorMessageChanged);
        model.setUserIndex(0);
        QVERIFY(error.wait(10000));
        QCOMPARE(model.errorMessage(), message);
    }

    // Unlike the message, icon and clear time, a new online status goes to the server without a
    // call to setUserStatus.
    void onlineStatusIsSentAtOnce()
    {
        auto model = loadedModel();
        QVERIFY(model);
        QSignalSpy finished(model.get(), &UserStatusSelectorModel::finished);

        // The state that is already set sends nothing.
        model->setOnlineStatus(UserStatus::OnlineStatus::Away);
        QCOMPARE(_server->requests().size(), 0);

        QSignalSpy changed(model.get(), &UserStatusSelectorModel::userStatusChanged);
        model->setOnlineStatus(UserStatus::OnlineStatus::DoNotDisturb);
        // Checked before the event loop runs again: the model shows the new state at once and
        // doesn't wait for the server.
        QCOMPARE(changed.count(), 1);
        QVERIFY(finished.wait(10000));
        const auto sent = _server->requests("PUT", apiPath + QStringLiteral("/user_status/status"));
        // Exactly one request also confirms that setting Away again sent nothing, as a late
        // request from it would have been logged by now.
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().query.queryItemValue(QStringLiteral("statusType")), QStringLiteral("dnd"));
        // The whole status goes along: the message stays as it was.
        const auto message = _server->requests("PUT", apiPath + QStringLiteral("/user_status/message/custom"));
        QCOMPARE(message.size(), 1);
        QCOMPARE(message.first().query.queryItemValue(QStringLiteral("message")), QStringLiteral("Lunch"));
    }

    // Edits stay in the model until setUserStatus sends them, hence the checks for zero requests
    // between the steps.
    void editingThenApplying()
    {
        auto model = loadedModel();
        QVERIFY(model);
        model->setPredefinedStatus(model->predefinedStatuses().first());
        QVERIFY(model->userStatus().messagePredefined());
        QCOMPARE(model->userStatusMessage(), QStringLiteral("In a meeting"));
        // Choosing a predefined status takes over its clear time too: 3600 seconds becomes one
        // hour.
        QCOMPARE(model->clearAtDisplayString(), QStringLiteral("1 hour(s)"));
        QCOMPARE(_server->requests().size(), 0);

        // Typing after choosing a predefined status makes it a custom one.
        model->setUserStatusMessage(QStringLiteral("In a long meeting"));
        QVERIFY(!model->userStatus().messagePredefined());
        model->setUserStatusEmoji(QStringLiteral("⏳"));
        model->setClearAt(Stage::HalfHour);
        QCOMPARE(_server->requests().size(), 0);

        QSignalSpy finished(model.get(), &UserStatusSelectorModel::finished);
        model->setUserStatus();
        QVERIFY(finished.wait(10000));
        // The request goes to the custom route, not the predefined one, because the message was
        // edited after the choice.
        const auto sent = _server->requests("PUT", apiPath + QStringLiteral("/user_status/message/custom"));
        QCOMPARE(sent.size(), 1);
        // Spaces and the emoji are percent-encoded in the query, so it must be fully decoded
        // before comparing.
        QCOMPARE(sent.first().query.queryItemValue(QStringLiteral("message"), QUrl::FullyDecoded),
            QStringLiteral("In a long meeting"));
        QCOMPARE(sent.first().query.queryItemValue(QStringLiteral("statusIcon"), QUrl::FullyDecoded),
            QStringLiteral("⏳"));
        // Only the presence is checked: this model has no fixed clock, so no exact time is pinned
        // here.
        QVERIFY(sent.first().query.hasQueryItem(QStringLiteral("clearAt")));
        QVERIFY(model->errorMessage().isEmpty());
    }

    void clearingTheMessage()
    {
        auto model = loadedModel();
        QVERIFY(model);
        QSignalSpy finished(model.get(), &UserStatusSelectorModel::finished);
        model->clearUserStatus();
        QVERIFY(finished.wait(10000));
        QCOMPARE(_server->requests("DELETE", apiPath + QStringLiteral("/user_status/message")).size(), 1);
    }

    void settingFailsWithMessage()
    {
        auto model = loadedModel();
        QVERIFY(model);
        // Only the status route fails, while the message route still answers with success. One
        // failed part must be enough to report an error.
        _server->route("PUT", apiPath + QStringLiteral("/user_status/status"),
            Reply::json(ocsEnvelope("[]", 500), 500));
        QSignalSpy finished(model.get(), &UserStatusSelectorModel::finished);
        model->setUserStatus();
        QTRY_VERIFY(!model->errorMessage().isEmpty());
        QCOMPARE(model->errorMessage(),
            QStringLiteral("Could not set status. Make sure you are connected to the server."));
        // finished stands for success, so a failed send must leave it silent.
        QCOMPARE(finished.count(), 0);
    }

    void rowWithoutUser()
    {
        UserStatusSelectorModel model;
        // ignoreMessage also demands the warning: the test fails if it doesn't appear.
        QTest::ignoreMessage(QtWarningMsg, "No user status connector set");
        // Row 2 is past the two accounts. The index is still taken over, and the calls below must
        // cope with having no connector.
        model.setUserIndex(2);
        QCOMPARE(model.userIndex(), 2);
        QVERIFY(!model.busyStatusSupported());
        model.setOnlineStatus(UserStatus::OnlineStatus::Busy);
        model.setUserStatus();
        model.clearUserStatus();
        // Gives anything queued by the three calls a chance to run before the log is checked.
        QCoreApplication::processEvents();
        QVERIFY(_server->requests().isEmpty());
    }

    // In contrast to a row without a user, a negative index is refused: no signal is sent and the
    // index keeps its initial value of -1.
    void negativeIndexChangesNothing()
    {
        UserStatusSelectorModel model;
        QSignalSpy indexChanged(&model, &UserStatusSelectorModel::userIndexChanged);
        QTest::ignoreMessage(QtWarningMsg, "Invalid user index:  -1");
        model.setUserIndex(-1);
        QCOMPARE(indexChanged.count(), 0);
        QCOMPARE(model.userIndex(), -1);
    }

    void switchingUsersLeavesTheOldConnector()
    {
        auto model = loadedModel();
        QVERIFY(model);
        // This starts fetches on the second account as well; cleanup waits for them to end.
        model->setUserIndex(1);
        QSignalSpy finished(model.get(), &UserStatusSelectorModel::finished);
        // The first row's connector reporting now is no longer heard.
        emit _accounts.at(0)->userStatusConnector()->userStatusSet();
        QCOMPARE(finished.count(), 0);
        emit _accounts.at(1)->userStatusConnector()->userStatusSet();
        QCOMPARE(finished.count(), 1);
    }
};

QTEST_MAIN(TestUserStatusSelectorModel)
#include "tst_userstatusselectormodel.moc"
