/*
 * Checks the model that lists one account's activities: pages fetched from a fake server, and
 * notifications, errors and sync results added directly. init() gives each test its own server,
 * connected account and model; a test then sets a route, triggers a fetch and waits for
 * activityJobStatusCode before it reads the rows. Rows that are not activities, such as "fetching"
 * or "more available", are recognised by their negative ids. A model tester stays attached
 * throughout, so a change announced wrongly to views fails the test even if the rows end up right.
 */
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "activities/activitylistmodel.h"
#include "activities/sortedactivitylistmodel.h"

#include "activitytestaccount.h"
#include "fakeserver.h"
#include "trayaccountfixture.h"
#include "testenv.h"

#include <QAbstractItemModelTester>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

const QString activityPath = QStringLiteral("/ocs/v2.php/apps/activity/api/v2/activity");

// Each entry is finished JSON text and is only joined here: a comma goes before every entry but
// the first, and an empty list gives "[]".
QByteArray page(const QList<QByteArray> &activities)
{
    QByteArray data = "[";
    for (int i = 0; i < activities.size(); ++i)
        data += (i ? "," : "") + activities.at(i);
    return ocsEnvelope(data + "]");
}

/// Activities with ids from `first` down to `last`, newest first, all recent.
QByteArray descendingPage(qint64 first, qint64 last)
{
    QList<QByteArray> activities;
    // One point in time serves for the whole page, so the ages differ by exactly one second per
    // id: id 200 is 800 seconds old and id 199 is 801. Ids must stay below 1000 or the activity
    // would lie in the future.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (qint64 id = first; id >= last; --id)
        activities.append(activityJson(id, now.addSecs(-(1000 - id))));
    return page(activities);
}

Activity notification(qint64 id, const QString &accName, const QList<QByteArray> &verbs = {})
{
    Activity activity;
    activity.type = Activity::NotificationType;
    activity.id = id;
    activity.accName = accName;
    activity.subject = QStringLiteral("Notification %1").arg(id);
    activity.dateTime = QDateTime::currentDateTime();
    // Each verb becomes one link, with the verb also used as its label. Without verbs the
    // notification has no links.
    for (const QByteArray &verb : verbs) {
        ActivityLink link;
        link.verb = verb;
        link.label = QString::fromLatin1(verb);
        activity.links.append(link);
    }
    return activity;
}

/// A successful sync result "Synced f<n>", n seconds after a fixed time.
Activity syncResult(int n, const QString &accName)
{
    // The id is left at its default of 0, which is how sync results show up in rowIds(). Because
    // the time grows with n, a higher number is always the newer result; the tests on the row
    // limit rely on that.
    Activity activity;
    activity.type = Activity::SyncFileItemType;
    activity.syncFileItemStatus = 13;
    activity.accName = accName;
    activity.file = QStringLiteral("f%1").arg(n);
    activity.message = QStringLiteral("Synced f%1").arg(n);
    activity.dateTime = QDateTime(QDate(2024, 5, 31), QTime(12, 0), Qt::UTC).addSecs(n);
    return activity;
}

QStringList rowMessages(const ActivityListModel &model)
{
    // The order is that of the model itself, not the sorted one the user sees through
    // SortedActivityListModel.
    QStringList messages;
    for (const Activity &activity : model.activityList())
        messages.append(activity.message);
    return messages;
}

QList<qint64> rowIds(const ActivityListModel &model)
{
    // Special rows are included: -2 while fetching, -1 for "more available", and 0 for sync
    // results.
    QList<qint64> ids;
    for (const Activity &activity : model.activityList())
        ids.append(activity.id);
    return ids;
}

} // namespace

class TestActivityListModel : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    AccountManager _accountManager;
    std::unique_ptr<FakeServer> _server;
    // Not owned here; the account manager hands it out, and cleanup() clears it once the manager
    // has shut down.
    AccountState *_accountState = nullptr;
    std::unique_ptr<ActivityListModel> _model;
    // Declared after the model it watches, so it is destroyed first even if cleanup() did not run.
    std::unique_ptr<QAbstractItemModelTester> _tester;

    QString accName() const { return _accountState->account()->displayName(); }

    // Only GET requests to the activity path count, so the requests made to connect the account do
    // not disturb the numbers.
    QList<RecordedRequest> activityRequests() const { return _server->requests("GET", activityPath); }

    void refreshAndWait()
    {
        // The spy is set up before the refresh so the signal cannot be missed. The signal comes
        // for broken pages as well, and by then the rows are in place. A disconnected account
        // sends no request, so that test calls the refresh directly.
        QSignalSpy done(_model.get(), &ActivityListModel::activityJobStatusCode);
        _model->slotRefreshActivity();
        QVERIFY(done.wait());
    }

private slots:
    void init()
    {
        _env = std::make_unique<TestEnv>();
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        // The route for the account check has to exist before the account connects in the next
        // line. The URL given here is the one the "more available" row links to later.
        routeActivityAccountCheck(*_server, _server->url(QStringLiteral("/apps/activity/")).toEncoded());
        _accountState = addConnectedActivityAccount(_accountManager, *_server);
        QVERIFY(_accountState);
        _model = std::make_unique<ActivityListModel>(_accountState, nullptr, &_accountManager);
        // The window stays closed unless a test pages: the model tester asks for more rows on every change.
        _tester = std::make_unique<QAbstractItemModelTester>(_model.get(),
            QAbstractItemModelTester::FailureReportingMode::QtTest);
    }

    void cleanup()
    {
        // The order matters: the tester refers to the model, the model to the account and its
        // manager, and the account to the server, so each goes before what it uses.
        _tester.reset();
        _model.reset();
        _accountManager.shutdown();
        _accountState = nullptr;
        _server.reset();
        _env.reset();
    }

    void refreshShowsFetchingRowUntilTheReply()
    {
        _server->route("GET", activityPath, Reply::json(descendingPage(3, 1)));
        QSignalSpy done(_model.get(), &ActivityListModel::activityJobStatusCode);
        _model->slotRefreshActivity();
        // The placeholder row is there as soon as the refresh is called, before the event loop has
        // run.
        QCOMPARE(_model->rowCount(), 1);
        const Activity fetching = _model->activityList().constFirst();
        QCOMPARE(fetching.type, Activity::DummyFetchingActivityType);
        QCOMPARE(fetching.id, -2);
        QCOMPARE(fetching.objectType, QStringLiteral("dummy_fetching_activity"));
        QCOMPARE(fetching.icon, QStringLiteral("image://svgimage-custom-color/change-bordered.svg/"));
        QVERIFY(_model->currentlyFetching());
        QVERIFY(!_model->canFetchMore(QModelIndex()));

        QVERIFY(done.wait());
        QCOMPARE(done.constFirst().at(0).toInt(), 200);
        // The reply replaces the placeholder; its id -2 is gone from the list.
        QCOMPARE(rowIds(*_model), (QList<qint64>{3, 2, 1}));
        QVERIFY(!_model->currentlyFetching());
        // This is the id of the last activity read from the page, and the next page is asked for
        // with it as "since".
        QCOMPARE(_model->currentItem(), 1);

        const QList<RecordedRequest> requests = activityRequests();
        QCOMPARE(requests.size(), 1);
        const auto items = requests.constFirst().query.queryItems();
        // The first three query items are compared by position, so their order is part of the
        // check. "format" is looked up by name and may stand anywhere.
        QCOMPARE(items.value(0), qMakePair(QStringLiteral("previews"), QStringLiteral("true")));
        QCOMPARE(items.value(1), qMakePair(QStringLiteral("since"), QStringLiteral("0")));
        QCOMPARE(items.value(2), qMakePair(QStringLiteral("limit"), QStringLiteral("50")));
        QCOMPARE(requests.constFirst().query.queryItemValue(QStringLiteral("format")), QStringLiteral("json"));
    }

    void pagingStopsAtOneHundredActivities()
    {
        // The first request gets 200 to 151, which is 50 activities. The second has since=151 and
        // gets 151 down to 96, which is 56: one already seen and more new ones than the limit
        // leaves room for.
        _server->route("GET", activityPath, [](const RecordedRequest &request) {
            const qint64 since = request.query.queryItemValue(QStringLiteral("since")).toLongLong();
            // The newest 50 first, then the 50 below the last one seen; ids repeat to show they are skipped.
            return Reply::json(since == 0 ? descendingPage(200, 151) : descendingPage(since, since - 55));
        });
        refreshAndWait();
        // There is no extra row yet, since the limit has not been reached.
        QCOMPARE(_model->rowCount(), 50);
        QCOMPARE(_model->currentItem(), 151);
        QVERIFY(!_model->canFetchMore(QModelIndex()));
        // Only now may the model page. Before this call the same question was answered with no,
        // although more activities were there.
        _model->setWindowOpen(true);
        QVERIFY(_model->canFetchMore(QModelIndex()));

        QSignalSpy done(_model.get(), &ActivityListModel::activityJobStatusCode);
        _model->fetchMore(QModelIndex());
        QVERIFY(done.wait());
        QCOMPARE(activityRequests().size(), 2);
        QCOMPARE(activityRequests().at(1).query.queryItemValue(QStringLiteral("since")), QStringLiteral("151"));

        // Id 151 comes again and is skipped; 150 down to 101 fill up the hundred.
        QCOMPARE(_model->ingestedActivities().size(), 100);
        // The last one taken is 101, so 100 down to 96 from the same page are dropped: the limit
        // holds within a page and not just between pages.
        QCOMPARE(_model->ingestedActivities().constLast().id, 101);
        // One hundred activities and the row that links to the rest on the server.
        QCOMPARE(_model->rowCount(), 101);
        const Activity more = _model->activityList().constLast();
        QCOMPARE(more.type, Activity::DummyMoreActivitiesAvailableType);
        QCOMPARE(more.id, -1);
        QCOMPARE(more.objectType, QStringLiteral("activity_fetch_more_activities"));
        QCOMPARE(more.link, _server->url(QStringLiteral("/apps/activity/")));
        // The window is still open here, so reaching the limit alone is enough to stop further
        // paging.
        QVERIFY(_model->doneFetching());
        QVERIFY(!_model->canFetchMore(QModelIndex()));
    }

    void oldActivitiesEndTheList_data()
    {
        QTest::addColumn<bool>("hideOld");
        QTest::addColumn<QList<qint64>>("ids");
        // The activity with id 10 is 31 days old and the first to count as old. It is still
        // listed, then the list ends with the "more available" row (-1) and id 5 is dropped. With
        // old ones shown, all four are listed and no such row is added.
        QTest::newRow("hidden: stops after the first old one") << true << QList<qint64>{30, 20, 10, -1};
        QTest::newRow("shown") << false << QList<qint64>{30, 20, 10, 5};
    }

    void oldActivitiesEndTheList()
    {
        QFETCH(bool, hideOld);
        QFETCH(QList<qint64>, ids);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        _server->route("GET", activityPath,
            Reply::json(page({activityJson(30, now), activityJson(20, now.addDays(-1)),
                activityJson(10, now.addDays(-31)), activityJson(5, now.addDays(-40))})));
        // The method is called by name, so it has to stay known to the meta-object under this
        // name; a rename would not be noticed by the compiler. It is called before the refresh so
        // that it applies to the page.
        QMetaObject::invokeMethod(_model.get(), "setHideOldActivities", Q_ARG(bool, hideOld));
        refreshAndWait();
        QCOMPARE(rowIds(*_model), ids);
        // Meeting an old activity ends the fetching only if old ones are hidden.
        QCOMPARE(_model->doneFetching(), hideOld);
    }

    void emptyOrBrokenPageEndsFetching_data()
    {
        QTest::addColumn<QByteArray>("body");
        // All three are delivered as successful replies, so the end has to be found in the body:
        // an empty array, a missing one, and text that is not JSON.
        QTest::newRow("empty page") << ocsEnvelope("[]");
        QTest::newRow("no data array") << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":200}}}");
        QTest::newRow("not JSON") << QByteArray("<html>");
    }

    void emptyOrBrokenPageEndsFetching()
    {
        QFETCH(QByteArray, body);
        _server->route("GET", activityPath, Reply::json(body));
        refreshAndWait();
        // The placeholder row must go even though nothing takes its place, and no "more available"
        // row appears.
        QCOMPARE(_model->rowCount(), 0);
        QVERIFY(_model->doneFetching());
        QVERIFY(!_model->currentlyFetching());
        QVERIFY(!_model->canFetchMore(QModelIndex()));
    }

    void canFetchMoreNeedsAnOpenWindow()
    {
        _server->route("GET", activityPath, Reply::json(descendingPage(3, 1)));
        refreshAndWait();
        // Three activities are far from the limit, so the closed window is the one thing in the
        // way. Opening it below turns the answer around with no other change.
        QVERIFY(!_model->canFetchMore(QModelIndex()));
        // A closed window asks for nothing.
        _model->fetchMore(QModelIndex());
        QCOMPARE(activityRequests().size(), 1);
        _model->setWindowOpen(true);
        QVERIFY(_model->canFetchMore(QModelIndex()));
    }

    void initialRefreshOnlyOnce()
    {
        _server->route("GET", activityPath, Reply::json(descendingPage(3, 1)));
        QSignalSpy done(_model.get(), &ActivityListModel::activityJobStatusCode);
        _model->slotRefreshActivityInitial();
        // A second call while the first runs does nothing either.
        _model->slotRefreshActivityInitial();
        QVERIFY(done.wait());
        // This third call comes after the first has finished. Together the three calls make one
        // request: the initial refresh does nothing both while a fetch runs and once activities
        // are there.
        _model->slotRefreshActivityInitial();
        QCOMPARE(activityRequests().size(), 1);
        QCOMPARE(_model->rowCount(), 3);
    }

    void disconnectedAccountSendsNothing()
    {
        _accountState->signOut();
        QVERIFY(!_accountState->isConnected());
        // The refresh returns with fetching marked as done and without a placeholder row, which no
        // reply would ever remove.
        _model->slotRefreshActivity();
        QVERIFY(_model->doneFetching());
        QCOMPARE(_model->rowCount(), 0);
        _model->fetchMore(QModelIndex());
        QVERIFY(!_model->canFetchMore(QModelIndex()));
        // A request that had been queued by mistake would get its chance to leave here, before the
        // count is checked.
        QCoreApplication::processEvents();
        QVERIFY(activityRequests().isEmpty());
    }

    void notificationsAreListedOnce()
    {
        _model->addNotificationToActivityList(notification(7, accName()));
        // Same id and same account: the second call adds no row.
        _model->addNotificationToActivityList(notification(7, accName()));
        QCOMPARE(_model->rowCount(), 1);
        // Removal by row must also forget the id; otherwise the third call would be taken for a
        // repeat and the notification could not come back.
        _model->removeActivityFromActivityList(0);
        QCOMPARE(_model->rowCount(), 0);
        _model->addNotificationToActivityList(notification(7, accName()));
        QCOMPARE(_model->rowCount(), 1);
    }

    void interactiveNotifications_data()
    {
        QTest::addColumn<QList<QByteArray>>("verbs");
        QTest::addColumn<int>("expectedSignals");
        // The signal is sent once per matching link and not once per notification, so WEB and POST
        // together give two.
        QTest::newRow("web and post") << QList<QByteArray>{"WEB", "POST"} << 2;
        QTest::newRow("reply") << QList<QByteArray>{"REPLY"} << 1;
        QTest::newRow("delete and get") << QList<QByteArray>{"DELETE", "GET"} << 0;
        // Verbs are compared with their letter case, so "post" does not count as POST.
        QTest::newRow("lower case") << QList<QByteArray>{"post"} << 0;
    }

    void interactiveNotifications()
    {
        QFETCH(QList<QByteArray>, verbs);
        QFETCH(int, expectedSignals);
        QSignalSpy interactive(_model.get(), &ActivityListModel::interactiveActivityReceived);
        _model->addNotificationToActivityList(notification(1, accName(), verbs));
        QCOMPARE(interactive.count(), expectedSignals);
        // Also when the notification is listed already.
        _model->addNotificationToActivityList(notification(1, accName(), verbs));
        // The second call finds the notification listed and adds no row, yet sends the signals
        // again: with two matching links the total goes from 2 to 4.
        QCOMPARE(interactive.count(), 2 * expectedSignals);
        QCOMPARE(_model->rowCount(), 1);
    }

    void conflictsAreTracked()
    {
        QSignalSpy changed(_model.get(), &ActivityListModel::hasSyncConflictsChanged);
        Activity conflict;
        conflict.type = Activity::SyncFileItemType;
        conflict.syncFileItemStatus = 4;
        conflict.accName = accName();
        conflict.file = QStringLiteral("a (conflicted copy).txt");
        _model->addSyncFileItemToActivityList(conflict);
        QVERIFY(_model->hasSyncConflicts());
        // The signal reports the change from no conflict to one, and below the change back, so it
        // comes twice in all.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(_model->allConflicts().size(), 1);
        // The list is read as a property too, since the interface sees it that way and not through
        // the method.
        QCOMPARE(_model->property("allConflicts").value<ActivityList>().constFirst().file, conflict.file);

        // The row is found by comparing activities, not by its position.
        _model->removeActivityFromActivityList(conflict);
        QVERIFY(!_model->hasSyncConflicts());
        QCOMPARE(changed.count(), 2);
        QVERIFY(_model->allConflicts().isEmpty());
    }

    void errors_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("disconnect");
        QTest::addColumn<qint64>("delay");
        QTest::addColumn<bool>("listed");
        // The long delay is set here on purpose: it holds back network errors only, and a sync
        // error is listed despite it.
        QTest::newRow("sync error while connected")
            << int(ActivityListModel::SyncError) << false << qint64(180000) << true;
        // A network error needs two things to be listed: the account is disconnected and the delay
        // has passed. Here the delay is out of the way, so the connection alone keeps the error
        // off the list.
        QTest::newRow("network error while connected")
            << int(ActivityListModel::NetworkError) << false << qint64(-1) << false;
        QTest::newRow("network error just after the disconnect")
            << int(ActivityListModel::NetworkError) << true << qint64(180000) << false;
        // A delay of -1 counts as passed even if no time has gone by, so the test does not have to
        // wait.
        QTest::newRow("network error after the delay")
            << int(ActivityListModel::NetworkError) << true << qint64(-1) << true;
    }

    void errors()
    {
        QFETCH(int, type);
        QFETCH(bool, disconnect);
        QFETCH(qint64, delay);
        QFETCH(bool, listed);
        // The delay is set before the sign-out, so it already applies when the disconnect happens.
        _model->setNetworkErrorDelay(delay);
        if (disconnect) {
            _accountState->signOut();
            QVERIFY(!_accountState->isConnected());
        }
        Activity error;
        error.type = Activity::SyncResultType;
        error.syncResultStatus = 7;
        error.accName = accName();
        error.subject = QStringLiteral("Folder failed");
        // An announced message that never comes fails the test, so it may be announced only for
        // rows in which the error is listed.
        if (listed)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Error successfully added")));
        _model->addErrorToActivityList(error, static_cast<ActivityListModel::ErrorType>(type));
        QCOMPARE(_model->rowCount(), listed ? 1 : 0);
        QCOMPARE(_model->errorsList().size(), listed ? 1 : 0);
        if (listed) {
            // A network error gets a general text in place of the one passed in, while a sync
            // error keeps its own.
            const QString subject = type == ActivityListModel::NetworkError
                ? QStringLiteral("Network error occurred: client will retry syncing.")
                : QStringLiteral("Folder failed");
            QCOMPARE(_model->activityList().constFirst().subject, subject);
            // Taking the row away must also take the error out of the separate error list.
            _model->removeActivityFromActivityList(_model->activityList().constFirst());
            QVERIFY(_model->errorsList().isEmpty());
        }
    }

    // A busy sync lists its results together: the first at once, the rest in one insertion at the
    // next tick, not one row (and one delegate in the window) per file.
    void syncResultsAreListedInBatches()
    {
        _model->setSyncFileItemBatchInterval(1);
        // The row limit is set well above the 500 results, so that it cannot drop rows and spoil
        // the count.
        _model->setMaxSyncFileItemRows(1000);
        QSignalSpy inserted(_model.get(), &QAbstractItemModel::rowsInserted);
        for (int n = 1; n <= 500; ++n)
            _model->addSyncFileItemToActivityList(syncResult(n, accName()));
        // The loop never returns to the event loop, so the batch timer cannot fire: after 500
        // calls only the first result is in the list.
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(_model->rowCount(), 1);

        // The remaining 499 come in one insertion, which makes two insertions and 500 rows.
        QVERIFY(inserted.wait());
        QCOMPARE(inserted.count(), 2);
        QCOMPARE(_model->rowCount(), 500);
        QCOMPARE(_model->activityList().constLast().message, QStringLiteral("Synced f500"));

        // Errors and conflicts wait for no batch.
        Activity conflict = syncResult(501, accName());
        conflict.syncFileItemStatus = 4;
        _model->addSyncFileItemToActivityList(conflict);
        // The conflict is counted without any waiting, so it went in directly and not through the
        // batch.
        QCOMPARE(_model->rowCount(), 501);
    }

    // Once a sync's results are listed, its rows hold no text of the run's own (the items' paths, texts
    // made while it ran), which would keep the run's memory from going back; the rows of one account
    // share its name. What they show stays as it was.
    void syncResultsLetGoOfTheRunsTexts()
    {
        _model->setSyncFileItemBatchInterval(1);
        // These copies share their string data with the activities handed to the model. As long as
        // a row holds the same data, isSharedWith() tells.
        QList<Activity> made;
        for (int n = 1; n <= 5; ++n) {
            made.append(syncResult(n, accName()));
            _model->addSyncFileItemToActivityList(made.constLast());
        }
        const auto holdsRunTexts = [&] {
            for (const Activity &row : _model->activityList()) {
                for (const Activity &from : std::as_const(made)) {
                    if (row.file.isSharedWith(from.file) || row.message.isSharedWith(from.message)
                        || row.accName.isSharedWith(from.accName))
                        return true;
                }
            }
            return false;
        };
        // The first result is listed at once and still shares its texts. Checking this first
        // proves that the helper can detect sharing, without which the next check could pass for
        // nothing.
        QVERIFY(holdsRunTexts());
        QTRY_VERIFY(!holdsRunTexts());

        QCOMPARE(rowMessages(*_model), QStringList({"Synced f1", "Synced f2", "Synced f3", "Synced f4", "Synced f5"}));
        const ActivityList rows = _model->activityList();
        for (int i = 0; i < rows.size(); ++i) {
            // Equal content but separate storage: the texts were copied, not lost.
            QCOMPARE(rows.at(i).file, made.at(i).file);
            QCOMPARE(rows.at(i).accName, accName());
            // The account name is the exception, being shared among the rows themselves, so that
            // it is held once and not per row.
            QVERIFY(rows.at(i).accName.isSharedWith(rows.constFirst().accName));
        }
    }

    // The list keeps the latest successful sync results; one row counts the older ones. Errors and
    // notifications are never dropped for them.
    void syncResultsAreBounded_data()
    {
        QTest::addColumn<QList<int>>("batches"); // results added per batch
        QTest::addColumn<int>("older");
        QTest::newRow("fewer than the bound") << QList<int>{3} << 0;
        QTest::newRow("as many as the bound") << QList<int>{2, 3} << 0;
        QTest::newRow("one more, in its own batch") << QList<int>{5, 1} << 1;
        // With a limit of 5, a batch of 12 leaves 7 older results. The number depends on the total
        // and not on how it was split: four batches of 4 make 16 and leave 11.
        QTest::newRow("a batch beyond the bound") << QList<int>{12} << 7;
        QTest::newRow("many batches") << QList<int>{4, 4, 4, 4} << 11;
    }

    void syncResultsAreBounded()
    {
        QFETCH(QList<int>, batches);
        QFETCH(int, older);
        const int bound = 5;
        _model->setMaxSyncFileItemRows(bound);
        // The notification and the error below are the two rows that must survive whatever the
        // limit drops; they are the 2 in the row count further down.
        _model->addNotificationToActivityList(notification(7, accName()));
        // Number 0 makes the error older than all results that follow, so it would be the first to
        // go if age alone decided.
        Activity error = syncResult(0, accName());
        error.syncFileItemStatus = 1;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Error successfully added")));
        _model->addErrorToActivityList(error, ActivityListModel::SyncError);
        // The sorted model is attached before the results come in, so it has to follow each
        // insertion and removal and not just read the final state.
        SortedActivityListModel sorted;
        sorted.setSourceModel(_model.get());

        // The counter runs on across batches, so each result has its own number and a later batch
        // is always newer.
        int added = 0;
        for (int size : batches) {
            for (int i = 0; i < size; ++i)
                _model->addSyncFileItemToActivityList(syncResult(++added, accName()));
            // Flushing puts the waiting results into the list right away, ending the batch without
            // waiting for the timer.
            _model->flushPendingSyncFileItems();
        }

        QCOMPARE(_model->olderSyncFileItems(), older);
        QStringList kept;
        // The newest results are expected, at most as many as the limit. For 12 added this runs
        // from 12 - 5 + 1 = 8 to 12; for 3 added it runs from 1 to 3.
        for (int n = added - std::min(added, bound) + 1; n <= added; ++n)
            kept.append(QStringLiteral("Synced f%1").arg(n));
        const QStringList shown = rowMessages(*_model);
        for (const QString &message : kept)
            QVERIFY2(shown.contains(message), qPrintable(shown.join(QLatin1Char('|'))));
        QCOMPARE(rowIds(*_model).count(7), 1);
        QCOMPARE(_model->errorsList().size(), 1);
        QVERIFY(_model->activityList().contains(_model->errorsList().constFirst()));
        const qsizetype summaryRow = rowIds(*_model).indexOf(ActivityListModel::olderSyncFileItemsId);
        // For 12 results these are 2 + 5 + 1 = 8 rows. The summary row exists only if something
        // was dropped.
        QCOMPARE(_model->rowCount(), 2 + kept.size() + (older > 0 ? 1 : 0));
        if (older == 0) {
            // Without dropped results the summary row must be absent altogether, not present with
            // a count of zero.
            QCOMPARE(summaryRow, -1);
            return;
        }
        const QModelIndex summary = _model->index(static_cast<int>(summaryRow));
        QCOMPARE(summary.data(ActivityListModel::TitleRole).toString(),
            QStringLiteral("Files synced earlier: %1").arg(older));
        // Shown below the results it does not list, with the time of the latest one it counts.
        QCOMPARE(_model->activityList().at(summaryRow).dateTime, syncResult(added - bound, accName()).dateTime);
        QStringList sortedTitles;
        for (int row = 0; row < sorted.rowCount(); ++row)
            sortedTitles.append(sorted.index(row, 0).data(ActivityListModel::TitleRole).toString());
        const qsizetype summaryAt = sortedTitles.indexOf(summary.data(ActivityListModel::TitleRole).toString());
        for (const QString &message : kept)
            QVERIFY2(sortedTitles.indexOf(message) < summaryAt, qPrintable(sortedTitles.join(QLatin1Char('|'))));

        // A removed account's list starts counting again.
        _model->slotRemoveAccount();
        // The count is reset together with the rows. The single result added afterwards stands
        // alone, with id 0 and no summary row beside it.
        QCOMPARE(_model->olderSyncFileItems(), 0);
        _model->addSyncFileItemToActivityList(syncResult(1, accName()));
        QCOMPARE(rowIds(*_model), QList<qint64>{0});
    }

    void outdatedNotificationsAreRemoved()
    {
        // Three notifications and one sync result are listed. The sync result has id 0 and is not
        // in the list passed on below, so it tests that only notifications are compared with that
        // list.
        for (qint64 id : {1, 2, 3})
            _model->addNotificationToActivityList(notification(id, accName()));
        Activity syncEntry;
        syncEntry.type = Activity::SyncFileItemType;
        syncEntry.accName = accName();
        _model->addSyncFileItemToActivityList(syncEntry);

        // The argument names the notifications that still exist, not those to remove: 1 and 3 go,
        // 2 stays, and the sync result is left alone.
        _model->removeOutdatedNotifications({notification(2, accName())});
        QCOMPARE(rowIds(*_model), (QList<qint64>{2, 0}));
        // A removed notification can come back.
        _model->addNotificationToActivityList(notification(1, accName()));
        // Removing notification 1 also forgot its id; otherwise this would still be two rows.
        QCOMPARE(_model->rowCount(), 3);
    }

    void removingTheAccountEmptiesTheList()
    {
        _server->route("GET", activityPath, Reply::json(descendingPage(3, 1)));
        refreshAndWait();
        _model->addNotificationToActivityList(notification(9, accName()));
        Activity error;
        error.type = Activity::SyncResultType;
        error.accName = accName();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Error successfully added")));
        _model->addErrorToActivityList(error, ActivityListModel::SyncError);

        _model->slotRemoveAccount();
        // Five rows were there: three activities, a notification and an error.
        QCOMPARE(_model->rowCount(), 0);
        QVERIFY(_model->ingestedActivities().isEmpty());
        // Back at 0, the next refresh starts again from the newest activity and not where the last
        // page ended.
        QCOMPARE(_model->currentItem(), 0);
        QVERIFY(!_model->doneFetching());
        // The error list is not emptied with the rows, so the error stays known although it is no
        // longer shown.
        QCOMPARE(_model->errorsList().size(), 1);
        // Ids are forgotten: the same notification and activities are listed again.
        _model->addNotificationToActivityList(notification(9, accName()));
        QCOMPARE(_model->rowCount(), 1);
        refreshAndWait();
        // The notification and the three activities make four; the remembered error does not come
        // back as a row.
        QCOMPARE(_model->rowCount(), 4);
    }
};

QTEST_MAIN(TestActivityListModel)
#include "tst_activitylistmodel.moc"
