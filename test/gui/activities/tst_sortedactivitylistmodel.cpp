/*
 * Checks the order in which SortedActivityListModel shows activities, first pair by pair and then
 * on whole lists. Entry describes an activity in short form, makeActivity() expands it, and
 * proxyIds() reads back the ids in displayed order. Some tests feed the proxy from a
 * QStandardItemModel, which offers activities only through ActivityRole, others from the real
 * ActivityListModel. No test calls sort(): the proxy has to order rows by itself as they are
 * added, changed and removed.
 */
#include "activities/activitydata.h"
#include "activities/activitylistmodel.h"
#include "activities/sortedactivitylistmodel.h"

#include <QAbstractItemModelTester>
#include <QStandardItemModel>
#include <QTest>

using namespace Kiv;

namespace {

// A fixed moment in UTC, so that ages and order depend neither on the clock nor on the time zone
// of the machine.
const QDateTime base(QDate(2024, 5, 31), QTime(12, 0), Qt::UTC);

// The defaults describe a plain server activity at the base time, so a row needs to set only what
// it is about.
struct Entry {
    Activity::Type type = Activity::ActivityType;
    QList<QByteArray> verbs;
    // Ends up in Activity::fileAction.
    QString serverType;
    int syncResultStatus = 0;
    int syncFileItemStatus = 0;
    // Negative values lie after the base time: -10 is 12:10, while 50 is 11:10.
    int minutesAgo = 0;
};

Activity makeActivity(qint64 id, const Entry &entry)
{
    Activity activity;
    activity.id = id;
    activity.type = entry.type;
    activity.fileAction = entry.serverType;
    activity.syncResultStatus = entry.syncResultStatus;
    activity.syncFileItemStatus = entry.syncFileItemStatus;
    activity.dateTime = base.addSecs(-60 * entry.minutesAgo);
    for (const QByteArray &verb : entry.verbs) {
        ActivityLink link;
        link.verb = verb;
        activity.links.append(link);
    }
    return activity;
}

// The caller takes over the item. Here that is always the source model, through appendRow().
QStandardItem *item(const Activity &activity)
{
    auto *item = new QStandardItem;
    item->setData(QVariant::fromValue(activity), ActivityListModel::ActivityRole);
    return item;
}

// Follows the rows of the proxy, so the result is the order on screen and not the order of
// insertion.
QList<qint64> proxyIds(const QAbstractItemModel &proxy)
{
    QList<qint64> ids;
    for (int row = 0; row < proxy.rowCount(); ++row)
        ids.append(proxy.index(row, 0).data(ActivityListModel::ActivityRole).value<Activity>().id);
    return ids;
}

/// Counts the rows handed out whole, as a copy inside a QVariant.
class CountingActivityModel : public ActivityListModel {
public:
    // Each read of ActivityRole puts a whole Activity into a QVariant. Counting these reads shows
    // whether the proxy compares rows by copying them.
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role == ActivityRole)
            ++activityReads;
        return ActivityListModel::data(index, role);
    }
    // Mutable because data() is const.
    mutable int activityReads = 0;
};

} // namespace

// Needed for Entry to be used as a test data column and in QFETCH.
Q_DECLARE_METATYPE(Entry)

class TestSortedActivityListModel : public QObject {
    Q_OBJECT

private slots:
    // Each row names two entries; the first must be shown before the second whichever was added first.
    void pairOrder_data()
    {
        QTest::addColumn<Entry>("first");
        QTest::addColumn<Entry>("second");
        const Entry plain;
        Entry newer = plain;
        newer.minutesAgo = -10;
        Entry fetching;
        // The ages of the two special rows work against them: the fetching row is old yet comes
        // first, the more-activities row is the newest yet comes last.
        fetching.type = Activity::DummyFetchingActivityType;
        fetching.minutesAgo = 100;
        Entry more;
        more.type = Activity::DummyMoreActivitiesAvailableType;
        more.minutesAgo = -100;
        // Links outrank age. Post and reply are 50 minutes old and still come before the WEB entry
        // at the base time.
        Entry post{Activity::NotificationType, {"POST"}, {}, 0, 0, 50};
        Entry reply{Activity::NotificationType, {"REPLY"}, {}, 0, 0, 50};
        Entry replyAndWeb{Activity::NotificationType, {"WEB", "REPLY"}, {}, 0, 0, 60};
        Entry web{Activity::NotificationType, {"WEB"}, {}, 0, 0, 0};
        Entry del{Activity::NotificationType, {"DELETE"}, {}, 0, 0, 0};
        // Newer than the security entry, so it would come first if "post" were taken for "POST".
        // It has to sort as an entry without a known verb.
        Entry lowerCasePost{Activity::NotificationType, {"post"}, {}, 0, 0, -10};
        Entry security{Activity::ActivityType, {}, QStringLiteral("security"), 0, 0, 30};
        Entry failedFolder{Activity::SyncResultType, {}, {}, 7, 0, 30};
        Entry failedItem{Activity::SyncFileItemType, {}, {}, 0, 2, 30};
        Entry syncedItem{Activity::SyncFileItemType, {}, {}, 0, 13, 0};
        Entry settings{Activity::OpenSettingsNotificationType, {}, {}, 0, 0, 30};
        Entry notification{Activity::NotificationType, {}, {}, 0, 0, 30};
        Entry softError{Activity::SyncFileItemType, {}, {}, 0, 3, 0};

        QTest::newRow("fetching row before links") << fetching << post;
        QTest::newRow("fetching row before more-activities row") << fetching << more;
        QTest::newRow("more-activities row after everything") << plain << more;
        QTest::newRow("post before reply") << post << reply;
        QTest::newRow("reply before web") << reply << web;
        QTest::newRow("reply and web before web alone") << replyAndWeb << web;
        QTest::newRow("web before delete") << web << del;
        QTest::newRow("delete before security") << del << security;
        QTest::newRow("verbs compare exactly") << security << lowerCasePost;
        QTest::newRow("reply before a newer entry without links") << reply << newer;
        // Both are 30 minutes old, so only the "security" text can decide.
        QTest::newRow("security before ordinary of the same age")
            << security << Entry{Activity::ActivityType, {}, {}, 0, 0, 30};
        QTest::newRow("failed folder before failed item") << failedFolder << failedItem;
        QTest::newRow("failed item before settings notice") << failedItem << settings;
        QTest::newRow("settings notice before notification") << settings << notification;
        QTest::newRow("notification before synced item") << notification << syncedItem;
        QTest::newRow("synced item before server activity") << syncedItem << newer;
        // Status 2 comes before status 3, although the entry with status 3 is 30 minutes newer.
        QTest::newRow("among failed items by status") << failedItem << softError;
        QTest::newRow("newest first") << newer << plain;
    }

    void pairOrder()
    {
        QFETCH(Entry, first);
        QFETCH(Entry, second);
        // In one of the two rounds the source already has the expected order, which an unsorted
        // proxy would pass as well. The other round forces a real move.
        for (bool firstAddedFirst : {true, false}) {
            QStandardItemModel source;
            SortedActivityListModel proxy;
            proxy.setSourceModel(&source);
            const Activity a = makeActivity(1, first);
            const Activity b = makeActivity(2, second);
            source.appendRow(item(firstAddedFirst ? a : b));
            source.appendRow(item(firstAddedFirst ? b : a));
            QCOMPARE(proxyIds(proxy), (QList<qint64>{1, 2}));
        }
    }

    void wholeListOnTheActivityModel()
    {
        ActivityListModel model;
        SortedActivityListModel proxy;
        // Checks, through the whole test, that the proxy's signals and indexes stay consistent
        // while rows come and go.
        QAbstractItemModelTester tester(&proxy, QAbstractItemModelTester::FailureReportingMode::QtTest);
        proxy.setSourceModel(&model);

        model.addSyncFileItemToActivityList(makeActivity(10, Entry{Activity::ActivityType, {}, {}, 0, 0, 5}));
        model.addSyncFileItemToActivityList(
            makeActivity(11, Entry{Activity::DummyMoreActivitiesAvailableType, {}, {}, 0, 0, 0}));
        model.addSyncFileItemToActivityList(makeActivity(12, Entry{Activity::ActivityType, {}, {}, 0, 0, 1}));
        model.addNotificationToActivityList(
            makeActivity(13, Entry{Activity::NotificationType, {"REPLY"}, {}, 0, 0, 90}));
        model.addSyncFileItemToActivityList(makeActivity(14, Entry{Activity::SyncFileItemType, {}, {}, 0, 4, 40}));
        model.addSyncFileItemToActivityList(
            makeActivity(15, Entry{Activity::DummyFetchingActivityType, {}, {}, 0, 0, 0}));
        // The fetching row leads, then the reply notification despite its 90 minutes, the sync
        // item, the two server activities from newest to oldest (1 and 5 minutes), and the
        // more-activities row.
        QCOMPARE(proxyIds(proxy), (QList<qint64>{15, 13, 14, 12, 10, 11}));
        // Clicks report the source row.
        QCOMPARE(proxy.index(0, 0).data(ActivityListModel::ActivityIndexRole).toInt(), 5);

        // The entry to remove is built afresh, so the model has to find its row by comparing
        // values.
        model.removeActivityFromActivityList(
            makeActivity(15, Entry{Activity::DummyFetchingActivityType, {}, {}, 0, 0, 0}));
        QCOMPARE(proxyIds(proxy), (QList<qint64>{13, 14, 12, 10, 11}));
    }

    // Sorting the activity list compares its rows where they are: no copy per comparison.
    void sortingCopiesNoRows()
    {
        CountingActivityModel model;
        SortedActivityListModel proxy;
        proxy.setSourceModel(&model);
        // 7 and 50 share no factor, so (n * 7) % 50 gives each age from 0 to 49 exactly once, out
        // of order: 0, 7, 14 and so on. With no two times equal, the strict comparison below is
        // valid.
        for (int n = 0; n < 50; ++n) {
            model.addNotificationToActivityList(
                makeActivity(n + 1, Entry{Activity::NotificationType, {}, {}, 0, 0, (n * 7) % 50}));
        }
        QCOMPARE(proxy.rowCount(), 50);
        for (int row = 1; row < proxy.rowCount(); ++row) {
            const auto time = [&](int at) {
                // Reads the time from the source list directly. Going through ActivityRole would
                // raise the very counter that is checked at the end.
                return model.activityList().at(proxy.mapToSource(proxy.index(at, 0)).row()).dateTime;
            };
            QVERIFY(time(row - 1) > time(row));
        }
        QCOMPARE(model.activityReads, 0);
    }

    void changedDataMovesTheRow()
    {
        QStandardItemModel source;
        SortedActivityListModel proxy;
        proxy.setSourceModel(&source);
        source.appendRow(item(makeActivity(1, Entry{Activity::ActivityType, {}, {}, 0, 0, 1})));
        source.appendRow(item(makeActivity(2, Entry{Activity::ActivityType, {}, {}, 0, 0, 5})));
        QCOMPARE(proxyIds(proxy), (QList<qint64>{1, 2}));
        // Only the data of an existing row changes. The entry turns from the older plain activity
        // into a POST notification, and the proxy must move it to the top on the model's change
        // signal alone.
        source.item(1)->setData(QVariant::fromValue(
                                    makeActivity(2, Entry{Activity::NotificationType, {"POST"}, {}, 0, 0, 0})),
            ActivityListModel::ActivityRole);
        QCOMPARE(proxyIds(proxy), (QList<qint64>{2, 1}));
    }
};

QTEST_MAIN(TestSortedActivityListModel)
#include "tst_sortedactivitylistmodel.moc"
