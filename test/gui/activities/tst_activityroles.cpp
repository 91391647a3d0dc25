/*
 * Checks what an activity list model answers for the roles of a row and what it does when a row's
 * default action, links, dismissal or reply is triggered. Before a test, init() builds a sync
 * folder with real files, a fake server, a connected account and the model; cleanup() takes them
 * apart. A test fills a record from entry(), appends it with add(), then reads roles through the
 * returned index or calls a slot with row and action numbers. Effects are observed from outside:
 * signal spies for requests, the folder's journal for sync lists, and the URL catcher, which is
 * fed through the openUrlRequested connection made in init().
 */
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "activities/activitylistmodel.h"
#include "config/datetimeprovider.h"
#include "dialogs/conflictdialog.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "tray/traydialogs.h"

#include "activitytestaccount.h"
#include "fakeserver.h"
#include "testenv.h"
#include "testfiles.h"
#include "urlcatcher.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSet>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// An empty label falls back to the verb, so link("REPLY") carries the label "REPLY". The target
// stays an empty string unless given, which suits tests where the link is never followed.
ActivityLink link(const QByteArray &verb, const QString &label = {}, const QString &target = {})
{
    ActivityLink result;
    result.verb = verb;
    result.label = label.isEmpty() ? QString::fromLatin1(verb) : label;
    result.link = target;
    return result;
}

// A variant that holds something other than an ActivityLink converts to a default one, so it shows
// up as an extra empty verb in the comparison instead of being skipped.
QStringList verbsOf(const QVariantList &links)
{
    QStringList verbs;
    for (const QVariant &variant : links)
        verbs.append(QString::fromLatin1(variant.value<ActivityLink>().verb));
    return verbs;
}

/// A clock the test moves by hand.
class MovableClock : public DateTimeProvider {
public:
    // A fixed start keeps the texts independent of the wall clock, and 09:30 leaves room to add
    // minutes without crossing midnight. Both overrides read this one value, so date and time
    // cannot drift apart.
    QDateTime now = QDateTime(QDate(2026, 3, 2), QTime(9, 30));
    QDateTime currentDateTime() const override { return now; }
    QDate currentDate() const override { return now.date(); }
};

} // namespace

// Qt Test finds the private slots through the meta-object and runs init() and cleanup() around
// each test function and each of its data rows. The model is therefore new every time, and tests
// count on their first added record being row 0.
class TestActivityRoles : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    // Borrowed pointer, set by init() from the account helper. It is cleared in cleanup() right
    // after the account manager is shut down, so nothing may use it between tests.
    AccountState *_accountState = nullptr;
    // Unlike the fixtures held by unique_ptr, this one lives as long as the test object. It is
    // emptied with shutdown() in cleanup() rather than rebuilt.
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    // Borrowed from the folder manager's addFolder(). It is set to null before the manager is
    // destroyed.
    Folder *_folder = nullptr;
    QString _root;
    std::unique_ptr<ActivityListModel> _model;
    // Qt's own checker: it follows the model's signals and fails the running test when rows or
    // indexes break the item model contract. It has to go before the model it watches.
    std::unique_ptr<QAbstractItemModelTester> _tester;
    /// Receives what the desktop services would open.
    UrlCatcher _catcher{
        QStringList{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file"), QStringLiteral("ftp")}};

    // Records name their account by this display name. A record with another name gets no answers
    // from the model, as entryOfARemovedAccount() shows.
    QString accName() const { return _accountState->account()->displayName(); }

    // Sets only what a record needs to belong to the test account: type, account name and time.
    // Id, subject, file, links and status keep their defaults, so a test states just the fields
    // its result depends on.
    Activity entry(Activity::Type type = Activity::ActivityType) const
    {
        Activity activity;
        activity.type = type;
        activity.accName = accName();
        // Two minutes in the past by the real clock. Tests that compare an exact relative time
        // must overwrite this together with the model's clock.
        activity.dateTime = QDateTime::currentDateTime().addSecs(-120);
        return activity;
    }

    /// Adds the entry as the only row and returns its index.
    QModelIndex add(const Activity &activity)
    {
        // The same entry point takes notifications, sync results and placeholder rows here, not
        // just synced files; the record's type decides how the row behaves.
        _model->addSyncFileItemToActivityList(activity);
        // The last row is taken to be the new record, so a second add() in one test returns an
        // index for its own record. Had nothing been added, this would ask for row -1 and later
        // reads would find no data.
        return _model->index(_model->rowCount() - 1);
    }

private slots:
    // The order matters: the account needs a listening server, the folder needs the account and
    // the files on disk, and the model is given the account state, the folder manager and the
    // account manager.
    void init()
    {
        _env = std::make_unique<TestEnv>();
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        // The route is set up before the account is created against this server, so the answer is
        // ready if connecting asks for it.
        routeActivityAccountCheck(*_server, _server->url(QStringLiteral("/apps/activity/")).toEncoded());
        _accountState = addConnectedActivityAccount(_accountManager, *_server);
        QVERIFY(_accountState);

        _root = _env->makeDir(QStringLiteral("sync"));
        // These files decide the path tests: a/b.txt and a/new.txt exist, while a/gone.txt is
        // deliberately not written and stands for a file that is missing locally.
        writeFile(_root + QStringLiteral("/a/b.txt"));
        writeFile(_root + QStringLiteral("/a/new.txt"));
        writeFile(_root + QStringLiteral("/secret.txt"));
        // Each conflicted copy sits beside its base file, here c.txt. The conflict test tells the
        // two pairs apart by their base names c.txt and d.txt.
        writeFile(_root + QStringLiteral("/c (conflicted copy 2024-05-31 101010).txt"));
        writeFile(_root + QStringLiteral("/c.txt"));
        writeFile(_root + QStringLiteral("/d (conflicted copy 2024-05-31 101010).txt"));
        writeFile(_root + QStringLiteral("/d.txt"));
        // A directory rather than a file, because selectiveSyncLinks() puts it on a folder list.
        QDir().mkpath(_root + QStringLiteral("/big"));
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        FolderDefinition definition;
        // Records refer to the folder by this alias: activity.folder set to "1" ties a relative
        // file name to this folder.
        definition.alias = QStringLiteral("1");
        // The path is normalized here, so expected paths in the tests are built from
        // cleanLocalPath() and not from _root, which might be spelled differently.
        definition.localPath = FolderDefinition::normalizeLocalPath(_root);
        // The remote side of the folder. It is the source of the "Docs/" prefix in displayed
        // paths, and it lets a server path such as /Docs/a/b.txt be mapped to a/b.txt below the
        // local root.
        definition.targetPath = QStringLiteral("/Docs");
        _folder = _folderMan->addFolder(_accountState, definition);
        QVERIFY(_folder);
        // The file exists on disk like the others; only this journal record marks it as encrypted.
        // Without the record, the row "encrypted file has no local path" in paths_data() would
        // describe an ordinary file.
        SyncJournalFileRecord secret;
        secret._path = "secret.txt";
        secret._type = ItemTypeFile;
        secret._e2eEncryptionStatus = SyncJournalFileRecord::Encrypted;
        QVERIFY(_folder->journal()->setFileRecord(secret));

        _model = std::make_unique<ActivityListModel>(_accountState, _folderMan.get(), &_accountManager);
        _tester = std::make_unique<QAbstractItemModelTester>(_model.get(),
            QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The model opens nothing itself: what it asks for is opened as the tray opens it.
        connect(_model.get(), &ActivityListModel::openUrlRequested, this,
            [](const QUrl &url) { QDesktopServices::openUrl(url); });
        // The catcher outlives single tests, so URLs from the previous case must be dropped or
        // they would be counted in this one.
        _catcher.clear();
    }

    void cleanup()
    {
        // Dialogs opened by a test are top-level widgets and would otherwise stay visible to the
        // next test, which counts them. The loop walks a list returned by value, so deletions do
        // not alter it.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog *>(widget))
                delete widget;
        }
        // Taken down from user to used: the tester before its model, the model before the folder
        // manager it was given, the folder manager before the accounts, and the server and
        // temporary directory last.
        _tester.reset();
        _model.reset();
        _folder = nullptr;
        _folderMan.reset();
        _accountManager.shutdown();
        _accountState = nullptr;
        _server.reset();
        _env.reset();
    }

    /// The list's delegates read roles by name: two roles under one name would hide one of them.
    void roleNamesAreDistinct()
    {
        const QHash<int, QByteArray> names = _model->roleNames();
        QSet<QByteArray> seen;
        for (auto it = names.cbegin(); it != names.cend(); ++it) {
            // Roles registered without a name are left out, so several of them may exist without
            // counting as duplicates.
            if (it.value().isEmpty())
                continue;
            QVERIFY2(!seen.contains(it.value()), it.value().constData());
            seen.insert(it.value());
        }
        // The standard name for the display role must survive among the model's own names, even
        // though plainRoles() expects that role to return no data.
        QCOMPARE(names.value(Qt::DisplayRole), QByteArray("display"));
    }

    // Streamed values must match the declared column types, hence the int() and qint64() casts.
    // Plain string literals fit the QString columns because Qt Test stores them as QString.
    void plainRoles_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QString>("actionText");
        QTest::addColumn<QString>("color");
        QTest::addColumn<bool>("hasTime");
        QTest::newRow("fetching row") << int(Activity::DummyFetchingActivityType) << qint64(-2) << "Activity"
                                      << "#222" << true;
        // The exception in this table: grey text and no time, although the record itself does
        // carry a time from entry().
        QTest::newRow("more-activities row")
            << int(Activity::DummyMoreActivitiesAvailableType) << qint64(-1) << "Activity"
            << "#808080" << false;
        QTest::newRow("settings notice") << int(Activity::OpenSettingsNotificationType) << qint64(3) << "Notification"
                                         << "#222" << true;
        QTest::newRow("notification") << int(Activity::NotificationType) << qint64(3) << "Notification"
                                      << "#222" << true;
        QTest::newRow("sync result") << int(Activity::SyncResultType) << qint64(0) << "Sync"
                                     << "#222" << true;
        QTest::newRow("synced file") << int(Activity::SyncFileItemType) << qint64(0) << "File"
                                     << "#222" << true;
        QTest::newRow("server activity") << int(Activity::ActivityType) << qint64(3) << "Activity"
                                         << "#222" << true;
    }

    void plainRoles()
    {
        QFETCH(int, type);
        QFETCH(qint64, id);
        QFETCH(QString, actionText);
        QFETCH(QString, color);
        QFETCH(bool, hasTime);
        Activity activity = entry(static_cast<Activity::Type>(type));
        activity.id = id;
        activity.subject = QStringLiteral("plain");
        activity.link = QUrl(QStringLiteral("https://example.org/x"));
        const QModelIndex index = add(activity);
        QCOMPARE(index.data(ActivityListModel::ActionRole).toString(), actionText);
        QCOMPARE(index.data(ActivityListModel::ActionTextColorRole).toString(), color);
        // Only presence is compared, since the text depends on the real clock. For
        // "more-activities row" hasTime is false, so the text has to be empty.
        QCOMPARE(!index.data(ActivityListModel::PointInTimeRole).toString().isEmpty(), hasTime);
        // The plain subject appears because subjectDisplay is left empty; richSubjectWins() covers
        // the case where both are set.
        QCOMPARE(index.data(ActivityListModel::ActionTextRole).toString(), QStringLiteral("plain"));
        QCOMPARE(index.data(ActivityListModel::LinkRole).toString(), QStringLiteral("https://example.org/x"));
        QCOMPARE(index.data(ActivityListModel::AccountRole).toString(), accName());
        QVERIFY(index.data(ActivityListModel::AccountConnectedRole).toBool());
        QCOMPARE(index.data(ActivityListModel::ActivityIndexRole).toInt(), 0);
        // The whole record comes back through this role, checked by its id, including the negative
        // ids of the placeholder rows.
        QCOMPARE(index.data(ActivityListModel::ActivityRole).value<Activity>().id, id);
        // These two roles must give an invalid variant, not merely an empty or false one, for
        // every type in the table.
        QVERIFY(!index.data(ActivityListModel::ShareableRole).isValid());
        QVERIFY(!index.data(Qt::DisplayRole).isValid());
    }

    void relativeTimeMovesOnWhileShown()
    {
        // Ownership passes to the model on the next line. The raw pointer is kept to move the
        // clock and must not be used once the model has let go of the provider.
        auto clock = new MovableClock;
        _model->setDateTimeProvider(std::unique_ptr<DateTimeProvider>(clock));
        // Must be short enough for a refresh to happen within the default five seconds that
        // changed.wait() allows.
        _model->setTimeRefreshInterval(10);
        Activity activity = entry(Activity::SyncFileItemType);
        // Replaces the wall clock time from entry() with the movable clock's own. The difference
        // is then exactly zero, which reads "now".
        activity.dateTime = clock->now;
        const QModelIndex index = add(activity);
        QCOMPARE(index.data(ActivityListModel::PointInTimeRole).toString(), QStringLiteral("now"));

        // The list is told, so a view that shows the row reads the new text.
        QSignalSpy changed(_model.get(), &QAbstractItemModel::dataChanged);
        // 5 * 60 is 300 seconds, hence "5 minute(s) ago" below. Moving the clock notifies nobody,
        // so the model has to notice by its own refresh.
        clock->now = clock->now.addSecs(5 * 60);
        // No events run between creating the spy and this wait, so a refresh signal received here
        // was sent after the clock had moved.
        QVERIFY(changed.wait());
        QCOMPARE(changed.last().at(0).toModelIndex(), index);
        // Argument 2 of dataChanged is the list of changed roles. A view that repaints by role
        // would keep the old text if the time role were missing from it.
        QVERIFY(changed.last().at(2).value<QList<int>>().contains(ActivityListModel::PointInTimeRole));
        QCOMPARE(index.data(ActivityListModel::PointInTimeRole).toString(), QStringLiteral("5 minute(s) ago"));
    }

    // When a record has both texts, subjectDisplay takes precedence over subject.
    void richSubjectWins()
    {
        Activity activity = entry();
        activity.subject = QStringLiteral("plain");
        activity.subjectDisplay = QStringLiteral("Ann shared a.txt");
        QCOMPARE(add(activity).data(ActivityListModel::ActionTextRole).toString(), QStringLiteral("Ann shared a.txt"));
    }

    // Status comes first: error, warning and info icons are expected whatever the file action.
    // With the remaining statuses used here, 0 and 13, a synced file takes its icon from
    // fileAction, and a preview switches to the "-bordered" image.
    void icon_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("fileAction");
        QTest::addColumn<bool>("previews");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("expected");
        const QString svg = QStringLiteral("image://svgimage-custom-color/");
        // An int copy of the enumerator, because the column is declared as int and a streamed enum
        // would not match it.
        const int file = Activity::SyncFileItemType;
        // A sync result gets the error icon even with status 0, where a synced file or server
        // activity with the same status does not.
        QTest::newRow("sync result") << int(Activity::SyncResultType) << 0 << "" << false << "" << svg + "error.svg";
        QTest::newRow("fatal error") << file << 1 << "" << false << "" << svg + "error.svg";
        QTest::newRow("locked") << file << 12 << "" << false << "" << svg + "error.svg";
        QTest::newRow("soft error") << file << 3 << "" << false << "" << svg + "warning.svg";
        QTest::newRow("case clash") << file << 10 << "" << false << "" << svg + "warning.svg";
        QTest::newRow("ignored") << file << 5 << "" << false << "" << svg + "info.svg";
        QTest::newRow("created") << file << 13 << "file_created" << false << "" << svg + "add.svg";
        QTest::newRow("created with preview") << file << 13 << "file_created" << true << "" << svg + "add-bordered.svg";
        QTest::newRow("deleted") << file << 0 << "file_deleted" << false << "" << svg + "delete.svg";
        QTest::newRow("changed with preview")
            << file << 0 << "file_changed" << true << "" << svg + "change-bordered.svg";
        QTest::newRow("activity without icon")
            << int(Activity::ActivityType) << 0 << "" << false << "" << svg + "activity.svg";
        QTest::newRow("activity with server icon")
            << int(Activity::ActivityType) << 0 << "" << false << "https://x/i.svg"
            << "image://tray-image-provider/https://x/i.svg";
    }

    void icon()
    {
        QFETCH(int, type);
        QFETCH(int, status);
        QFETCH(QString, fileAction);
        QFETCH(bool, previews);
        QFETCH(QString, icon);
        QFETCH(QString, expected);
        Activity activity = entry(static_cast<Activity::Type>(type));
        activity.syncFileItemStatus = status;
        activity.fileAction = fileAction;
        activity.icon = icon;
        // A default preview is enough: the icon depends on the list being non-empty, not on what
        // the preview contains.
        if (previews)
            activity.previews.append(PreviewData());
        QCOMPARE(add(activity).data(ActivityListModel::IconRole).toString(), expected);
    }

    void chatNotificationUsesAvatar()
    {
        Activity activity = entry(Activity::NotificationType);
        // The avatar alone is set, with no object type or conversation token. That is enough to
        // change both the icon and the thumbnail.
        activity.confabNotificationData.userAvatar = QStringLiteral("https://x/avatar.png");
        const QModelIndex index = add(activity);
        QCOMPARE(index.data(ActivityListModel::IconRole).toString(),
            QStringLiteral("image://svgimage-custom-color/confab-bordered.svg"));
        const QVariantMap thumbnail = index.data(ActivityListModel::ThumbnailRole).toMap();
        // The avatar URL is passed on as it is, without the image provider prefix that
        // previewThumbnail() expects for a file preview. The isUserAvatar flag lets a reader tell
        // the two kinds apart.
        QCOMPARE(thumbnail.value(QStringLiteral("source")).toString(), QStringLiteral("https://x/avatar.png"));
        QVERIFY(thumbnail.value(QStringLiteral("isUserAvatar")).toBool());
        QCOMPARE(index.data(ActivityListModel::ConfabNotificationUserAvatarRole).toString(),
            QStringLiteral("https://x/avatar.png"));
    }

    void previewThumbnail()
    {
        Activity activity = entry();
        PreviewData preview;
        preview.source = QStringLiteral("https://x/p.png");
        preview.mimeType = QStringLiteral("image/png");
        preview.fileId = 12;
        preview.filename = QStringLiteral("p.png");
        // Two previews, the second one empty, show that the thumbnail is taken from the first.
        activity.previews = {preview, PreviewData()};
        const QModelIndex index = add(activity);
        const QVariantMap thumbnail = index.data(ActivityListModel::ThumbnailRole).toMap();
        QCOMPARE(thumbnail.value(QStringLiteral("source")).toString(),
            QStringLiteral("image://tray-image-provider/https://x/p.png"));
        QCOMPARE(thumbnail.value(QStringLiteral("fileId")).toInt(), 12);
        QCOMPARE(thumbnail.value(QStringLiteral("filename")).toString(), QStringLiteral("p.png"));
        QVERIFY(!thumbnail.value(QStringLiteral("isUserAvatar")).toBool());
        // Without previews or an avatar the role is invalid rather than an empty map. This adds a
        // second row and reads that row, not the one above.
        QVERIFY(!add(entry()).data(ActivityListModel::ThumbnailRole).isValid());
    }

    // In "six links" the first four become buttons and the menu starts at index 3, so WEB at index
    // 3 appears in both. Three links all fit as buttons and leave the menu empty. Filtering
    // depends on the object type: DELETE becomes a button for remote_share but not for files, and
    // WEB is dropped for a chat.
    void actionLinks_data()
    {
        QTest::addColumn<QString>("objectType");
        QTest::addColumn<QList<QByteArray>>("verbs");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QList<int>>("menuIndexes");
        QTest::newRow("six links") << "files" << QList<QByteArray>{"POST", "GET", "PUT", "WEB", "POST", "GET"}
                                   << QStringList{"POST", "GET", "PUT", "WEB"} << QList<int>{3, 4, 5};
        QTest::newRow("delete only for a remote share")
            << "files" << QList<QByteArray>{"DELETE", "POST"} << QStringList{"POST"} << QList<int>{};
        QTest::newRow("delete on a remote share")
            << "remote_share" << QList<QByteArray>{"DELETE", "POST"} << QStringList{"DELETE", "POST"} << QList<int>{};
        QTest::newRow("no web button for a chat")
            << "chat" << QList<QByteArray>{"WEB", "REPLY"} << QStringList{"REPLY"} << QList<int>{};
        QTest::newRow("three links, no menu")
            << "files" << QList<QByteArray>{"GET", "GET", "GET"} << QStringList{"GET", "GET", "GET"} << QList<int>{};
    }

    void actionLinks()
    {
        QFETCH(QString, objectType);
        QFETCH(QList<QByteArray>, verbs);
        QFETCH(QStringList, buttons);
        QFETCH(QList<int>, menuIndexes);
        Activity activity = entry(Activity::NotificationType);
        activity.objectType = objectType;
        // The label holds the link's position, because verbs repeat: in "six links" two are POST
        // and two are GET, and only the number tells them apart.
        for (int i = 0; i < verbs.size(); ++i)
            activity.links.append(link(verbs.at(i), QStringLiteral("label %1").arg(i)));
        const QModelIndex index = add(activity);

        // This role returns the links unfiltered, so its size matches the input even where the
        // buttons leave out DELETE or WEB.
        QCOMPARE(index.data(ActivityListModel::ActionsLinksRole).toList().size(), verbs.size());
        QCOMPARE(verbsOf(index.data(ActivityListModel::ActionsLinksForActionButtonsRole).toList()), buttons);
        QList<int> indexes;
        // A menu entry's actionIndex counts in the full list of links, not in the menu. The label
        // check proves it: an entry with index 4 must be called "label 4".
        for (const QVariant &item : index.data(ActivityListModel::ActionsLinksContextMenuRole).toList()) {
            const QVariantMap map = item.toMap();
            indexes.append(map.value(QStringLiteral("actionIndex")).toInt());
            QCOMPARE(map.value(QStringLiteral("label")).toString(),
                QStringLiteral("label %1").arg(indexes.constLast()));
        }
        QCOMPARE(indexes, menuIndexes);
    }

    void replyButtonGetsItsImage()
    {
        Activity activity = entry(Activity::NotificationType);
        activity.links = {link("REPLY")};
        // value(0) on an empty list gives a default link, so a missing button fails the image
        // comparison below instead of reading past the end.
        const auto button = add(activity)
                                .data(ActivityListModel::ActionsLinksForActionButtonsRole)
                                .toList()
                                .value(0)
                                .value<ActivityLink>();
        // The comparison is exact, including the slash after reply.svg. The hovered image is the
        // same one.
        QCOMPARE(button.imageSource, QStringLiteral("image://svgimage-custom-color/reply.svg/"));
        QCOMPARE(button.imageSourceHovered, button.imageSource);
        // The stored record keeps its empty image.
        QVERIFY(_model->activityList().constFirst().links.constFirst().imageSource.isEmpty());
    }

    // Two conditions show in the table: the row must have a link, and its status must not be 4, 8,
    // 9 or 10, which block dismissal even with a link. Status 2 with a link can be dismissed, so
    // errors as such do not block it.
    void dismissable_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("withLink");
        QTest::addColumn<bool>("dismissable");
        QTest::newRow("notification with link") << 0 << true << true;
        QTest::newRow("without link") << 0 << false << false;
        QTest::newRow("informational, no link") << 5 << false << false;
        QTest::newRow("conflict") << 4 << true << false;
        QTest::newRow("invalid name") << 8 << true << false;
        QTest::newRow("invalid name on server") << 9 << true << false;
        QTest::newRow("case clash") << 10 << true << false;
        QTest::newRow("error with link") << 2 << true << true;
    }

    void dismissable()
    {
        QFETCH(int, status);
        QFETCH(bool, withLink);
        QFETCH(bool, dismissable);
        // Every case runs on a synced-file record, including those whose row name speaks of a
        // notification; only status and link vary.
        Activity activity = entry(Activity::SyncFileItemType);
        activity.syncFileItemStatus = status;
        if (withLink)
            activity.links = {link("DELETE")};
        QCOMPARE(add(activity).data(ActivityListModel::DismissableRole).toBool(), dismissable);
    }

    // The localPath column is relative to the folder's root, and an empty one means that no path
    // is expected. For "synced file", a/b.txt under target /Docs is displayed as Docs/a/b.txt with
    // location Docs/a.
    void paths_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("fileAction");
        QTest::addColumn<QString>("renamedFile");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("displayPath");
        QTest::addColumn<QString>("localPath");
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("details");
        QTest::newRow("synced file") << "1"
                                     << "a/b.txt"
                                     << "file_changed"
                                     << "" << 13 << "Docs/a/b.txt"
                                     << "/a/b.txt"
                                     << "Docs/a" << true;
        // With no folder alias the file is a full server path. It is matched to the folder by the
        // target /Docs, and the rest, /a/b.txt, is looked up below the local root.
        QTest::newRow("server activity") << ""
                                         << "/Docs/a/b.txt"
                                         << "file_created"
                                         << "" << 0 << "Docs/a/b.txt"
                                         << "/a/b.txt"
                                         << "Docs/a" << true;
        // The two paths part here: the displayed path keeps the old a/b.txt, while the local path
        // uses a/new.txt, the name under which the file is found after the rename.
        QTest::newRow("renamed file follows the new name for its local path") << "1"
                                                                              << "a/b.txt"
                                                                              << "file_renamed"
                                                                              << "a/new.txt" << 0 << "Docs/a/b.txt"
                                                                              << "/a/new.txt"
                                                                              << "Docs/a" << true;
        // The paths stay filled even though the action is a deletion; only the details are
        // withheld. The same holds for the ignored file with status 5.
        QTest::newRow("deleted file has no details") << "1"
                                                     << "a/b.txt"
                                                     << "file_deleted"
                                                     << "" << 0 << "Docs/a/b.txt"
                                                     << "/a/b.txt"
                                                     << "Docs/a" << false;
        QTest::newRow("ignored file has no details") << "1"
                                                     << "a/b.txt"
                                                     << "file_changed"
                                                     << "" << 5 << "Docs/a/b.txt"
                                                     << "/a/b.txt"
                                                     << "Docs/a" << false;
        // The file is on disk, yet no local path is given because of the encrypted journal record
        // from init(). The displayed path and location remain.
        QTest::newRow("encrypted file has no local path") << "1"
                                                          << "secret.txt"
                                                          << "file_changed"
                                                          << "" << 0 << "Docs/secret.txt"
                                                          << ""
                                                          << "Docs" << false;
        // init() never writes a/gone.txt. Then even the displayed path and location are empty,
        // unlike the encrypted file, which keeps both.
        QTest::newRow("no local file") << "1"
                                       << "a/gone.txt"
                                       << "file_changed"
                                       << "" << 0 << ""
                                       << ""
                                       << "" << false;
        QTest::newRow("no file") << "1"
                                 << ""
                                 << "file_changed"
                                 << "" << 0 << ""
                                 << ""
                                 << "" << false;
    }

    void paths()
    {
        QFETCH(QString, folder);
        QFETCH(QString, file);
        QFETCH(QString, fileAction);
        QFETCH(QString, renamedFile);
        QFETCH(int, status);
        QFETCH(QString, displayPath);
        QFETCH(QString, localPath);
        QFETCH(QString, location);
        QFETCH(bool, details);
        // All rows use the synced-file type, including "server activity"; what sets that one apart
        // is its empty folder and its path starting at the server root.
        Activity activity = entry(Activity::SyncFileItemType);
        activity.objectType = QStringLiteral("files");
        activity.folder = folder;
        activity.file = file;
        activity.fileAction = fileAction;
        activity.renamedFile = renamedFile;
        activity.syncFileItemStatus = status;
        const QModelIndex index = add(activity);
        // An empty expectation stays empty rather than turning into the bare folder path, which
        // would be a different result.
        const QString expectedLocal = localPath.isEmpty() ? QString() : _folder->cleanLocalPath() + localPath;
        QCOMPARE(index.data(ActivityListModel::DisplayPathRole).toString(), displayPath);
        QCOMPARE(index.data(ActivityListModel::PathRole).toString(), expectedLocal);
        // PathRole and OpenablePathRole are expected to agree in every row of this table.
        QCOMPARE(index.data(ActivityListModel::OpenablePathRole).toString(), expectedLocal);
        QCOMPARE(index.data(ActivityListModel::DisplayLocationRole).toString(), location);
        QCOMPARE(index.data(ActivityListModel::ShowFileDetailsRole).toBool(), details);
    }

    void entryOfARemovedAccount()
    {
        Activity activity = entry(Activity::NotificationType);
        // No account carries this name. The record is still accepted as a row, but its data can no
        // longer be tied to an account.
        activity.accName = QStringLiteral("gone@nowhere");
        activity.subject = QStringLiteral("orphan");
        const QModelIndex index = add(activity);
        // Walks the role numbers from IconRole to ActivityRole. A role numbered outside these two
        // is not covered by this check.
        for (int role = ActivityListModel::IconRole; role <= ActivityListModel::ActivityRole; ++role)
            QVERIFY2(!index.data(role).isValid(), qPrintable(QString::number(role)));

        // A model without an account answers all the same.
        ActivityListModel unbound;
        // The same record that gave nothing in the bound model is readable here: without an
        // account the text is returned, and the connected role is simply false.
        unbound.addNotificationToActivityList(activity);
        QCOMPARE(unbound.index(0).data(ActivityListModel::ActionTextRole).toString(), QStringLiteral("orphan"));
        QVERIFY(!unbound.index(0).data(ActivityListModel::AccountConnectedRole).toBool());
    }

    // ---- Actions ----

    void defaultActionOpens_data()
    {
        // The opened column has two special values: "file" stands for the local file's URL, built
        // in the test because the root is temporary, and an empty string means that nothing may be
        // opened.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("opened");
        QTest::newRow("local file") << "a/b.txt"
                                    << "https://example.org/f"
                                    << "file";
        // The file is tried first and the link is the fallback, so a record with both opens the
        // link only when the file is missing locally.
        QTest::newRow("no local file: the link") << "a/gone.txt"
                                                 << "https://example.org/f"
                                                 << "https://example.org/f";
        QTest::newRow("plain http link") << ""
                                         << "http://example.org/f"
                                         << "http://example.org/f";
        // The catcher also listens for ftp, so an attempt to open this link would be recorded and
        // fail the test instead of going unnoticed.
        QTest::newRow("other scheme is refused") << ""
                                                 << "ftp://example.org/f"
                                                 << "";
    }

    void defaultActionOpens()
    {
        QFETCH(QString, file);
        // This local name hides the link() helper for the rest of the function.
        QFETCH(QString, link);
        QFETCH(QString, opened);
        Activity activity = entry(Activity::SyncFileItemType);
        activity.folder = QStringLiteral("1");
        activity.file = file;
        activity.link = QUrl(link);
        add(activity);
        // Must be registered before the slot runs. Qt Test also fails a test whose expected
        // message never arrives, so this checks that the refusal is logged.
        if (opened.isEmpty())
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("^Not opening a link that is no web page")));
        _model->slotTriggerDefaultAction(0);
        if (opened.isEmpty()) {
            QVERIFY(_catcher.urls().isEmpty());
        } else if (opened == QLatin1String("file")) {
            // The whole list is compared: one URL, the file's. Opening the record's link in
            // addition would fail.
            QCOMPARE(_catcher.urls(),
                QList<QUrl>{QUrl::fromLocalFile(_folder->cleanLocalPath() + QStringLiteral("/a/b.txt"))});
        } else {
            QCOMPARE(_catcher.urls(), QList<QUrl>{QUrl(opened)});
        }
    }

    void settingsNoticeOpensSettingsAndLink()
    {
        Activity activity = entry(Activity::OpenSettingsNotificationType);
        activity.link = QUrl(QStringLiteral("https://example.org/settings"));
        add(activity);
        QSignalSpy settings(_model.get(), &ActivityListModel::showSettingsDialog);
        _model->slotTriggerDefaultAction(0);
        QCOMPARE(settings.count(), 1);
        // Showing the settings does not replace the link; one trigger does both.
        QCOMPARE(_catcher.urls(), QList<QUrl>{activity.link});
    }

    void conflictRowsShareOneDialog()
    {
        // Two conflicts with different base files, so the name in the remaining dialog tells which
        // row opened it.
        for (const QString &file : {QStringLiteral("c (conflicted copy 2024-05-31 101010).txt"),
                 QStringLiteral("d (conflicted copy 2024-05-31 101010).txt")}) {
            Activity conflict = entry(Activity::SyncFileItemType);
            conflict.syncFileItemStatus = 4;
            conflict.folder = QStringLiteral("1");
            conflict.file = file;
            // Gives the records different ids from their first letters: 99 for "c" and 100 for
            // "d".
            conflict.id = file.at(0).unicode();
            conflict.links = {link("FIX_CONFLICT_LOCALLY")};
            add(conflict);
        }
        TrayDialogs dialogs;
        // The model only asks for dialogs; this object listens and creates them. It must be
        // watching before the first trigger.
        dialogs.watch(_model.get());
        _model->slotTriggerDefaultAction(0);
        // The link of a conflict row opens the dialog too, and replaces the first one.
        QSignalSpy requests(_model.get(), &ActivityListModel::sendNotificationRequest);
        // Row 1, link 0. The first dialog came from the default action of row 0, so both ways of
        // opening are covered.
        _model->slotTriggerAction(1, 0);
        // Nothing may go to the server: on a synced-file conflict this verb is handled locally,
        // whereas triggerAction() expects it to be sent for a notification.
        QCOMPARE(requests.count(), 0);
        // Objects released with deleteLater() go only when such events are handled. Flushing them
        // here lets a replaced dialog disappear before the remaining ones are counted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        QList<ConflictDialog *> open;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *dialog = qobject_cast<ConflictDialog *>(widget); dialog && dialog->isVisible())
                open.append(dialog);
        }
        // A mismatch leaves the function at once, so constFirst() below is not reached with an
        // empty list. The name d.txt shows that the second row's dialog is the one that stayed.
        QCOMPARE(open.size(), 1);
        QCOMPARE(open.constFirst()->baseFilename(), QStringLiteral("d.txt"));
    }

    // Verbs without local handling are sent as requests. WEB goes to the browser, but lower-case
    // "web" is sent like any other verb. The conflict and whitelist rows show that a verb with
    // local handling is also sent when the record does not fit, here a notification without a
    // file.
    void triggerAction_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("request");
        QTest::addColumn<bool>("browser");
        QTest::newRow("post is sent") << int(Activity::NotificationType) << QByteArray("POST") << "" << true << false;
        QTest::newRow("web opens the browser")
            << int(Activity::NotificationType) << QByteArray("WEB") << "" << false << true;
        QTest::newRow("fixing a conflict of a notification is sent")
            << int(Activity::NotificationType) << QByteArray("FIX_CONFLICT_LOCALLY") << "" << true << false;
        QTest::newRow("whitelisting without a file is sent")
            << int(Activity::NotificationType) << QByteArray("WHITELIST_FOLDER") << "" << true << false;
        QTest::newRow("verbs are compared exactly")
            << int(Activity::NotificationType) << QByteArray("web") << "" << true << false;
    }

    void triggerAction()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, verb);
        QFETCH(QString, file);
        QFETCH(bool, request);
        QFETCH(bool, browser);
        Activity activity = entry(static_cast<Activity::Type>(type));
        activity.id = 5;
        activity.file = file;
        // The tested link sits at index 1 behind a GET without a target. Taking the wrong index
        // would show up as a wrong verb and an empty URL.
        activity.links = {link("GET"), link(verb, QString(), QStringLiteral("https://example.org/act"))};
        add(activity);
        QSignalSpy requests(_model.get(), &ActivityListModel::sendNotificationRequest);
        _model->slotTriggerAction(0, 1);
        QCOMPARE(requests.count(), request ? 1 : 0);
        if (request) {
            // The signal carries account name, link target, verb and row, in that order. The last
            // value is the row, 0, and not the action index, which is 1.
            QCOMPARE(requests.constFirst().at(0).toString(), accName());
            QCOMPARE(requests.constFirst().at(1).toString(), QStringLiteral("https://example.org/act"));
            QCOMPARE(requests.constFirst().at(2).toByteArray(), verb);
            QCOMPARE(requests.constFirst().at(3).toInt(), 0);
        }
        QCOMPARE(_catcher.urls().size(), browser ? 1 : 0);
        // Triggering an action does not remove the row by itself, whether it was sent or opened in
        // the browser.
        QCOMPARE(_model->rowCount(), 1);
    }

    // Each verb maps to one journal list: WHITELIST_FOLDER to the white list and BLACKLIST_FOLDER
    // to the black list.
    void selectiveSyncLinks_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<int>("list");
        QTest::newRow("keep syncing") << QByteArray("WHITELIST_FOLDER") << int(SyncJournalDb::SelectiveSyncWhiteList);
        QTest::newRow("stop syncing") << QByteArray("BLACKLIST_FOLDER") << int(SyncJournalDb::SelectiveSyncBlackList);
    }

    void selectiveSyncLinks()
    {
        QFETCH(QByteArray, verb);
        QFETCH(int, list);
        Activity activity = entry(Activity::NotificationType);
        activity.folder = QStringLiteral("1");
        // An absolute local path, unlike the relative names in other tests. The journal is
        // expected to hold it relative to the folder root, as "big" or "big/".
        activity.file = _folder->cleanLocalPath() + QStringLiteral("/big");
        activity.links = {link(verb)};
        add(activity);
        QSignalSpy requests(_model.get(), &ActivityListModel::sendNotificationRequest);
        _model->slotTriggerAction(0, 0);
        // The choice is settled locally: no request is sent, and the row goes away because there
        // is nothing left to decide.
        QCOMPARE(requests.count(), 0);
        QCOMPARE(_model->rowCount(), 0);
        bool ok = false;
        const QStringList paths
            = _folder->journal()->getSelectiveSyncList(static_cast<SyncJournalDb::SelectiveSyncListType>(list), &ok);
        // An empty list could also mean a failed read, so the flag is checked before the contents.
        QVERIFY(ok);
        // Both spellings are accepted, with and without the trailing slash. On failure the paths
        // found are printed.
        QVERIFY2(paths.contains(QStringLiteral("big/")) || paths.contains(QStringLiteral("big")),
            qPrintable(paths.join(',')));
    }

    // Each list is tried just outside both ends: rows -1 and 1 for one activity, actions -1 and 2
    // for two links. The warnings name the index and the list size, so they depend on the records
    // the test adds.
    void invalidIndexes_data()
    {
        QTest::addColumn<int>("activityIndex");
        QTest::addColumn<int>("actionIndex");
        QTest::addColumn<QString>("warning");
        QTest::newRow("row below") << -1 << 0
                                   << "^Couldn't trigger action on activity at index -1 / final list size: 1";
        QTest::newRow("row past the end")
            << 1 << 0 << "^Couldn't trigger action on activity at index 1 / final list size: 1";
        QTest::newRow("action below") << 0 << -1 << "^Couldn't trigger action at index -1 / actions list size: 2";
        QTest::newRow("action past the end") << 0 << 2 << "^Couldn't trigger action at index 2 / actions list size: 2";
    }

    void invalidIndexes()
    {
        QFETCH(int, activityIndex);
        QFETCH(int, actionIndex);
        QFETCH(QString, warning);
        Activity activity = entry(Activity::NotificationType);
        activity.links = {link("POST"), link("WEB", QString(), QStringLiteral("https://example.org"))};
        add(activity);
        QSignalSpy requests(_model.get(), &ActivityListModel::sendNotificationRequest);
        // One registration covers one message, which is why it is repeated before every further
        // call below.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        _model->slotTriggerAction(activityIndex, actionIndex);
        QCOMPARE(requests.count(), 0);
        QVERIFY(_catcher.urls().isEmpty());
        // The slots below take a row but no action index, so they are tried only when the row is
        // the invalid part.
        if (activityIndex != 0) {
            // The default action has a warning of its own, while dismissing and replying are
            // expected to log the same text as slotTriggerAction().
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("^Couldn't trigger default action at index")));
            _model->slotTriggerDefaultAction(activityIndex);
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
            _model->slotTriggerDismiss(activityIndex);
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
            _model->setReplyMessageSent(activityIndex, QStringLiteral("hi"));
            QCOMPARE(requests.count(), 0);
        }
    }

    // The record has no links, so the request is built from its id: 42 becomes the last part of
    // the notification URL on the account's server, sent with the verb DELETE.
    void dismissSendsDelete()
    {
        Activity activity = entry(Activity::NotificationType);
        activity.id = 42;
        add(activity);
        QSignalSpy requests(_model.get(), &ActivityListModel::sendNotificationRequest);
        _model->slotTriggerDismiss(0);
        QCOMPARE(requests.count(), 1);
        QCOMPARE(requests.constFirst().at(1).toString(),
            _server->url(QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications/42")).toString());
        QCOMPARE(requests.constFirst().at(2).toByteArray(), QByteArray("DELETE"));
        // Dismissing only asks for the deletion; the row is still there when the slot returns.
        QCOMPARE(_model->rowCount(), 1);
    }

    // Notifications lead with the subject, sync rows lead with the message, and a server activity
    // shows no second line even though the record has a message.
    void rowTextsFollowTheKind_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("detail");
        QTest::newRow("server activity shows its subject alone")
            << int(Activity::ActivityType) << QString() << "the subject"
            << "";
        QTest::newRow("notification shows subject, then message")
            << int(Activity::NotificationType) << QString() << "the subject"
            << "the message";
        QTest::newRow("settings notice is a notification")
            << int(Activity::OpenSettingsNotificationType) << QString() << "the subject"
            << "the message";
        QTest::newRow("sync result shows message, then subject")
            << int(Activity::SyncResultType) << QString() << "the message"
            << "the subject";
        QTest::newRow("synced file shows message, then subject")
            << int(Activity::SyncFileItemType) << QString() << "the message"
            << "the subject";
        // The reply takes the place of "the message" in the second line; the title stays the
        // subject.
        QTest::newRow("a sent reply replaces the second line")
            << int(Activity::NotificationType) << QStringLiteral("On my way") << "the subject"
            << "On my way";
    }

    void rowTextsFollowTheKind()
    {
        QFETCH(int, type);
        QFETCH(QString, sent);
        QFETCH(QString, title);
        QFETCH(QString, detail);
        Activity activity = entry(static_cast<Activity::Type>(type));
        activity.subject = QStringLiteral("the subject");
        activity.message = QStringLiteral("the message");
        activity.confabNotificationData.messageSent = sent;
        const QModelIndex index = add(activity);
        QCOMPARE(index.data(ActivityListModel::TitleRole).toString(), title);
        QCOMPARE(index.data(ActivityListModel::DetailTextRole).toString(), detail);
    }

    // Three things must hold together: the object type is chat, room or call, the conversation
    // token is set, and no reply was sent yet. The last three rows break one condition each.
    void replyIsOfferedForOpenChats_data()
    {
        QTest::addColumn<QString>("objectType");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<bool>("canReply");
        QTest::newRow("chat with a conversation") << "chat"
                                                  << "tok"
                                                  << "" << true;
        QTest::newRow("room with a conversation") << "room"
                                                  << "tok"
                                                  << "" << true;
        QTest::newRow("call with a conversation") << "call"
                                                  << "tok"
                                                  << "" << true;
        QTest::newRow("chat without a conversation") << "chat"
                                                     << ""
                                                     << "" << false;
        QTest::newRow("chat already answered") << "chat"
                                               << "tok"
                                               << "On my way" << false;
        QTest::newRow("file activity") << "files"
                                       << "tok"
                                       << "" << false;
    }

    void replyIsOfferedForOpenChats()
    {
        QFETCH(QString, objectType);
        QFETCH(QString, token);
        QFETCH(QString, sent);
        QFETCH(bool, canReply);
        Activity activity = entry(Activity::NotificationType);
        activity.objectType = objectType;
        activity.confabNotificationData.conversationToken = token;
        activity.confabNotificationData.messageSent = sent;
        // Both links are present in every case, so a REPLY link alone is not enough to offer a
        // reply.
        activity.links = {link("REPLY"), link("WEB")};
        const QModelIndex index = add(activity);
        QCOMPARE(index.data(ActivityListModel::CanReplyRole).toBool(), canReply);
        const QVariantList links = index.data(ActivityListModel::ActionsLinksRole).toList();
        // isReply() looks at the link itself and holds even in rows where canReply is false.
        QVERIFY(links.value(0).value<ActivityLink>().isReply());
        QVERIFY(!links.value(1).value<ActivityLink>().isReply());
    }

    void replyMessageSent()
    {
        Activity activity = entry(Activity::NotificationType);
        activity.objectType = QStringLiteral("chat");
        add(activity);
        QSignalSpy changed(_model.get(), &QAbstractItemModel::dataChanged);
        _model->setReplyMessageSent(0, QStringLiteral("On my way"));
        // One signal for the whole change, so a view updates the row once.
        QCOMPARE(changed.count(), 1);
        // The lists are compared in order. The detail text and the reply offer belong in it
        // because both depend on the sent message: one now shows it, the other is withdrawn.
        QCOMPARE(changed.constFirst().at(2).value<QList<int>>(),
            (QList<int>{ActivityListModel::ConfabNotificationMessageSentRole, ActivityListModel::DetailTextRole,
                ActivityListModel::CanReplyRole}));
        QCOMPARE(_model->index(0).data(ActivityListModel::ConfabNotificationMessageSentRole).toString(),
            QStringLiteral("On my way"));
        QCOMPARE(_model->index(0).data(ActivityListModel::DetailTextRole).toString(), QStringLiteral("On my way"));
    }
};

// With Qt Widgets in use this macro creates a QApplication, which the dialogs and
// topLevelWidgets() need. The .moc include after it supplies the meta-object code, as the Q_OBJECT
// class is declared in a .cpp file.
QTEST_MAIN(TestActivityRoles)
#include "tst_activityroles.moc"
