/*
 * Checks what the tray shows and does for one account, against a fake HTTP server in the same
 * process. initTestCase() builds one server, one connected account, one folder manager and a
 * settable clock, and the test functions share them, so files, folders and clock steps left by one
 * test are still there for the next. A typical test makes its own User on that account, feeds it
 * through a refresh, a hand-made item or a real folder run, then reads the activity model. Signal
 * spies catch desktop messages, the server records requests, and a catcher records browser
 * openings.
 */
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "activities/activitylistmodel.h"
#include "config/logger.h"
#include "dialogs/conflictdialog.h"
#include "engine/syncfileitem.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "folderrun.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "folders/syncscheduler.h"
#include "network/simplenetworkjob.h"
#include "sync/syncengine.h"
#include "testenv.h"
#include "tray/imageprovider.h"
#include "tray/systray.h"
#include "tray/traydialogs.h"
#include "tray/user.h"
#include "tray/usernotifications.h"
#include "tray/usersyncactivities.h"
#include "tray/usermodel.h"
#include "trayaccountfixture.h"
#include "urlcatcher.h"
#include "utility.h"

#include <QApplication>
#include <QFile>
#include <QQuickImageResponse>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <algorithm>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// Routed once in initTestCase() and counted in pollingTicksFetchAtMostEvery15Seconds(); both must
// use the same path or the count stays at 0.
const QString notificationsPath = QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications");

// Gives an entry like one read from the server. The id is what tells a known notification from a
// new one, so entries of one list need different ids; the subject is what a single desktop message
// shows as its title.
Activity serverNotification(qint64 id, const QString &subject)
{
    Activity activity;
    activity.type = Activity::NotificationType;
    activity.id = id;
    activity.objectType = QStringLiteral("remote_share");
    activity.subject = subject;
    activity.accName = QStringLiteral("user");
    activity.shouldNotify = true;
    ActivityLink accept;
    accept.label = QStringLiteral("Accept");
    accept.verb = "POST";
    activity.links = {accept};
    return activity;
}

// The path is appended as it is, so the folder path has to end in a separator, and a directory
// named in it has to exist because QFile creates none. Existing contents are replaced. The file is
// closed when the helper returns, so a sync run started afterwards reads the full contents. A
// failed QVERIFY leaves only this helper: the test is marked as failed, but its caller goes on.
void writeLocal(const Folder *folder, const QString &path, const QByteArray &contents)
{
    QFile file(folder->canonicalLocalPath() + path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
}

// Keeps the order of the model's rows, with one string for each row, so an index found in the list
// is also the row number. syncRunEntriesNameTheirFiles() and
// refusedServerNameIsListedWithItsReason() rely on this to get back from a text to its entry.
QStringList messages(const ActivityListModel *model)
{
    QStringList found;
    for (int row = 0; row < model->rowCount(); ++row)
        found.append(model->data(model->index(row), ActivityListModel::MessageRole).toString());
    return found;
}

} // namespace

/// The tray user of one account: refreshes, desktop notifications, notification actions and the
/// entries it builds itself.
class TestTrayUser : public QObject {
    Q_OBJECT

private:
    // Members are destroyed in reverse order of declaration, which the raw pointers between them
    // depend on: the FakeDav goes before the server it was given, and the folder manager before
    // the account manager. The environment was made first and goes last. Keep this order when
    // adding members.
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    AccountStatePtr _state;
    // The time in milliseconds that User reads through the lambda set in initTestCase(). Tests
    // only move it forward and do not put it back, so work with differences and not with the
    // starting value.
    qint64 _now = 1000000;
    /// Records what the program hands to the browser.
    UrlCatcher _browser{QStringList{QStringLiteral("http"), QStringLiteral("https")}};
    std::unique_ptr<FakeDav> _dav;

    /// The account's files on the server; the sync folder is synced against them.
    FakeDav &dav()
    {
        // Made on first use because the server exists only once initTestCase() has run. Later
        // calls return the same object, so files added by one test are still served in the next
        // unless they are removed.
        if (!_dav)
            _dav = std::make_unique<FakeDav>(_server.get(), QStringLiteral("user"));
        return *_dav;
    }

    /// The account's sync folder, made on first use.
    Folder *syncFolder()
    {
        // Looked up by alias on each call and not kept in a member, because setupFolders() reads
        // the folders again from the settings. After such a call a Folder pointer taken earlier
        // must not be used; call this again, as refusedNameIsToldOnceAcrossRestarts() does.
        if (Folder *folder = _folderMan->folderByAlias(QStringLiteral("sync")))
            return folder;
        FolderDefinition definition;
        definition.alias = QStringLiteral("sync");
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("sync")));
        definition.targetPath = QStringLiteral("/");
        return _folderMan->addFolder(_state.data(), definition);
    }

private slots:
    void initTestCase()
    {
        // The order matters: the environment comes before the objects that work in it, the user
        // model and the tray get their managers before an account is registered, and the server
        // listens and has its route before the account connects to it.
        _env = std::make_unique<TestEnv>();
        QVERIFY(_env->isValid());
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        UserModel::instance()->setManagers(&_accountManager, _folderMan.get());
        Systray::instance()->setManagers(&_accountManager, _folderMan.get());
        // Keeps the scheduler from syncing by itself during setup; tests that want a run ask for
        // it with runFolderSync() and wait for its result.
        _folderMan->scheduler().setSyncEnabled(false);
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        // An empty list, so that a refresh gets a valid answer without adding rows. Tests that
        // need notifications hand them to buildNotificationDisplay() directly.
        _server->route("GET", notificationsPath, Reply::json(ocsEnvelope("[]")));
        _state = connectTestAccount(*_server, notificationsCapability());
        QVERIFY(_state);
        // The id is set before the account is registered, so it is known to the manager under its
        // final id. avatarByAccountIdIsReadOnTheGuiThread() later asks for the image by this id.
        _state->account()->setId(_accountManager.freeAccountId());
        _accountManager.registerAccountState(_state.data());
        User::setClock([this] { return _now; });
        // With an age of 0 a file written a moment ago is uploaded in the very next run. Otherwise
        // a file such as notes.txt could be held back as too new, and its entry would be missing
        // from the model.
        SyncEngine::setMinimumFileAgeForUpload(0);
    }

    // The clock is static and its lambda captures this test object, so it has to be replaced
    // before the object is gone.
    void cleanupTestCase() { User::setClock({}); }

    // Runs before each test function and each data row. Request counts can therefore be compared
    // with plain numbers, without subtracting what earlier tests sent.
    void init() { _server->clearRequests(); }

    void trayMadeWhileAccountsExist()
    {
        // The tray builds the user model, whose users must not need the tray while it is being made.
        QVERIFY(Systray::instance());
        QCOMPARE(UserModel::instance()->rowCount(), 1);
        QVERIFY(UserModel::instance()->userForAccountState(_state));
    }

    // The user model opens nothing itself: it asks, and the tray opens the account's server.
    void serverIsOpenedByTheTray()
    {
        UserModel *users = UserModel::instance();
        User *user = users->userForAccountState(_state);
        QVERIFY(user);
        // The server that gets opened is that of the current user, who is chosen by position in
        // the list, so the position is looked up first.
        users->setCurrentUserId(int(users->users().indexOf(user)));
        QSignalSpy asked(users, &UserModel::openUrlRequested);
        _browser.clear();
        users->openCurrentAccountServer();
        QCOMPARE(asked.count(), 1);
        QVERIFY(_browser.urls().isEmpty());

        // The first call had no listener, which is why the browser stayed empty. From here on the
        // request is connected to something that opens it. The second call must give exactly one
        // address, the one carried by the signal: the earlier request is not made up for.
        TrayDialogs dialogs;
        dialogs.watch(users);
        users->openCurrentAccountServer();
        QCOMPARE(asked.count(), 2);
        QCOMPARE(_browser.urls(), QList<QUrl>{asked.last().first().toUrl()});
        QCOMPARE(_browser.urls().first().host(), _state->account()->url().host());
    }

    void pollingTicksFetchAtMostEvery15Seconds()
    {
        User user(_state, true, _folderMan.get(), &_accountManager);
        // Counts at the server and not in the client, so a fetch that was started but never sent
        // would show up as a missing request.
        const auto fetches = [this] { return _server->requests("GET", notificationsPath).size(); };
        user.slotRefresh();
        QTRY_VERIFY(!user.notifications()->isFetchRunning());
        QCOMPARE(fetches(), 1);

        _now += 10000;
        user.slotRefresh();
        // Can be checked without waiting: a fetch would be marked as running as soon as
        // slotRefresh() returns.
        QVERIFY(!user.notifications()->isFetchRunning());
        QCOMPARE(fetches(), 1);

        // The limit itself counts as elapsed. With the first fetch at time t, the tick at t +
        // 10000 is skipped and the one at t + 15000 fetches. It also shows that the skipped tick
        // did not restart the interval, since only 5000 ms have passed since then.
        _now += 5000;
        user.slotRefresh();
        QTRY_VERIFY(!user.notifications()->isFetchRunning());
        QCOMPARE(fetches(), 2);
    }

    void threeNewNotificationsGiveOneMessage()
    {
        User user(_state, true, _folderMan.get(), &_accountManager);
        // The spy sees what would be shown on the desktop: argument 0 is the title and argument 1
        // the text. Inside this function the name hides the messages() helper.
        QSignalSpy messages(Logger::instance(), &Logger::guiLog);
        ActivityList list{serverNotification(1, QStringLiteral("One")), serverNotification(2, QStringLiteral("Two")),
            serverNotification(3, QStringLiteral("Three"))};
        user.notifications()->buildNotificationDisplay(list);
        // Three new ids in one call are merged into a message that gives only their number, while
        // the model still gets a row for each of them.
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.first().at(0).toString(), QStringLiteral("3 notification(s)"));
        QCOMPARE(user.getActivityModel()->rowCount(), 3);

        // A fourth arriving later is shown on its own; the three known ones are not shown again.
        list.append(serverNotification(4, QStringLiteral("Four")));
        // The whole list is passed again, as a fetch would return it. Of the ids 1 to 4 only 4 is
        // unknown, so one message is added and it carries the subject and not a count.
        user.notifications()->buildNotificationDisplay(list);
        QCOMPARE(messages.count(), 2);
        QCOMPARE(messages.last().at(0).toString(), QStringLiteral("Four"));
        user.notifications()->buildNotificationDisplay(list);
        QCOMPARE(messages.count(), 2);

        // After an hour without a desktop notification the ids are forgotten.
        _now += UserNotifications::notifiedMemoryMs + 1;
        QVERIFY(user.notifications()->canShowNotification(1));
    }

    void quotaWarnings()
    {
        // An account of its own: the user model's user of the listed account warns as well.
        const AccountStatePtr state = connectTestAccount(*_server, notificationsCapability());
        QVERIFY(state);
        User user(state, true, _folderMan.get(), &_accountManager);
        QSignalSpy messages(Logger::instance(), &Logger::guiLog);
        // A message is due only when a higher tier is reached: 70 is below the first one, 85
        // reaches 80, 87 stays there, 92 reaches 90, 96 reaches 95 and 99 stays there. Six reports
        // therefore give three messages.
        for (qint64 percent : {70, 85, 87, 92, 96, 99})
            emit state->account()->rootFolderQuotaChanged(percent, 100 - percent);
        QStringList titles;
        for (const auto &message : messages)
            titles.append(message.at(0).toString());
        QCOMPARE(titles,
            (QStringList{QStringLiteral("Quota Warning - 80 percent or more storage in use"),
                QStringLiteral("Quota Warning - 90 percent or more storage in use"),
                QStringLiteral("Quota Warning - 95 percent or more storage in use")}));
        // One warning entry at a time.
        QCOMPARE(user.getActivityModel()->rowCount(), 1);

        // An unknown quota removes the warning and resets the tier.
        emit state->account()->rootFolderQuotaChanged(10, -3);
        QCOMPARE(user.getActivityModel()->rowCount(), 0);
        // 85 percent was already reported above. It is told again only because the unknown quota
        // reset the tier; without the reset the last message would still be the one for 95
        // percent.
        emit state->account()->rootFolderQuotaChanged(85, 15);
        QCOMPARE(messages.last().at(0).toString(), QStringLiteral("Quota Warning - 80 percent or more storage in use"));
    }

    void syncResultsBecomeEntries_data()
    {
        // The enums travel as int, which QTest can store without a registered metatype; the test
        // function casts them back.
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("error");
        // "file" (a synced file), "error" (a listed error) or "none"
        QTest::addColumn<QString>("kind");
        // Message and subject change roles with the kind of entry. For a synced file the message
        // is a sentence and the subject is empty; for an error the message is the file's path and
        // the subject is the error text.
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("subject");
        // The verb of the entry's first link; empty means that the entry must have no links at
        // all.
        QTest::addColumn<QByteArray>("verb");

        const int up = SyncFileItem::Up;
        const int down = SyncFileItem::Down;
        const QString renamed = QStringLiteral("docs/new.txt");
        // The form of this name marks it as a conflict copy. Two rows below share the status
        // Conflict: docs/a.txt gives no entry, while this name gives one that offers to resolve
        // the conflict.
        const QString conflict = QStringLiteral("docs/a (conflicted copy 2024-01-01 100000).txt");
        // The direction picks the wording: a rename going up reads "You renamed", one coming down
        // reads "Synced". Sentences show only the last part of the path, so docs/new.txt becomes
        // new.txt, while error entries show the path in full.
        QTest::newRow("upload after a local rename")
            << up << int(InstructionRename) << int(SyncFileItem::Success) << renamed << QString() << "file"
            << "You renamed new.txt" << QString() << QByteArray();
        // An item whose status was never set is listed like a successful one.
        QTest::newRow("new local file") << up << int(InstructionNew) << int(SyncFileItem::NoStatus) << renamed
                                        << QString() << "file"
                                        << "You created new.txt" << QString() << QByteArray();
        QTest::newRow("rename from the server")
            << down << int(InstructionRename) << int(SyncFileItem::Success) << renamed << QString() << "file"
            << "Synced new.txt" << QString() << QByteArray();
        QTest::newRow("content change from the server")
            << down << int(InstructionSync) << int(SyncFileItem::Success) << renamed << QString() << "none" << QString()
            << QString() << QByteArray();
        QTest::newRow("file kept back") << up << int(InstructionNew) << int(SyncFileItem::FileIgnored) << renamed
                                        << QStringLiteral("ignored") << "error" << renamed << QStringLiteral("ignored")
                                        << QByteArray();
        QTest::newRow("conflict of a file that is no conflict copy")
            << up << int(InstructionSync) << int(SyncFileItem::Conflict) << QStringLiteral("docs/a.txt")
            << QStringLiteral("Conflict") << "none" << QString() << QString() << QByteArray();
        QTest::newRow("conflict copy") << down << int(InstructionNew) << int(SyncFileItem::Conflict) << conflict
                                       << QStringLiteral("Both changed") << "error" << conflict
                                       << QStringLiteral("Both changed") << QByteArray("FIX_CONFLICT_LOCALLY");
        QTest::newRow("name not allowed")
            << up << int(InstructionNew) << int(SyncFileItem::FileNameInvalid) << QStringLiteral("a:b.txt")
            << QStringLiteral("Name not allowed") << "error" << QStringLiteral("a:b.txt")
            << QStringLiteral("Name not allowed") << QByteArray("RENAME_LOCAL_FILE");
        QTest::newRow("upload failed") << up << int(InstructionNew) << int(SyncFileItem::NormalError) << renamed
                                       << QStringLiteral("Server replied 507") << "error" << renamed
                                       << QStringLiteral("Server replied 507") << QByteArray();
    }

    void syncResultsBecomeEntries()
    {
        QFETCH(int, direction);
        QFETCH(int, instruction);
        QFETCH(int, status);
        QFETCH(QString, file);
        QFETCH(QString, error);
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QFETCH(QString, subject);
        QFETCH(QByteArray, verb);

        const QString alias = syncFolder()->alias();
        User user(_state, true, _folderMan.get(), &_accountManager);
        QSignalSpy messages(Logger::instance(), &Logger::guiLog);
        SyncFileItemPtr item(new SyncFileItem);
        item->_file = file;
        item->_shownFile = file;
        item->_type = ItemTypeFile;
        item->_direction = SyncFileItem::Direction(direction);
        item->_instruction = SyncInstruction(instruction);
        item->_status = SyncFileItem::Status(status);
        item->_errorString = error;
        // The item is passed in by hand, so no sync run is needed and each row controls exactly
        // one combination of direction, instruction and status.
        user.syncActivities()->itemCompleted(alias, item);
        // Another account's folder or an unknown one gives nothing.
        user.syncActivities()->itemCompleted(QStringLiteral("nosuchfolder"), item);

        const ActivityListModel *model = user.getActivityModel();
        if (kind == QLatin1String("none")) {
            QCOMPARE(model->rowCount(), 0);
            return;
        }
        // One row although itemCompleted() was called twice, so the call with the unknown alias
        // added nothing.
        QCOMPARE(model->rowCount(), 1);
        const Activity entry = model->activityList().first();
        QCOMPARE(entry.type, Activity::SyncFileItemType);
        QCOMPARE(int(entry.syncFileItemStatus), status);
        QCOMPARE(entry.message, message);
        QCOMPARE(entry.subject, subject);
        QCOMPARE(entry.file, file);
        QCOMPARE(entry.folder, alias);
        QCOMPARE(entry.accName, _state->account()->displayName());
        // Errors are in the error list as well as among the rows; synced files are only among the
        // rows.
        QCOMPARE(model->errorsList().size(), kind == QLatin1String("error") ? 1 : 0);
        QCOMPARE(entry.links.isEmpty(), verb.isEmpty());
        if (!verb.isEmpty())
            QCOMPARE(entry.links.first().verb, verb);
        // The folder tells of kept-back files at the run's end; the entry itself notifies nobody.
        QCOMPARE(messages.count(), 0);
    }

    void syncRunEntriesNameTheirFiles()
    {
        Folder *folder = syncFolder();
        dav().addFile(QStringLiteral("docs/report.txt"), "from the server");
        writeLocal(folder, QStringLiteral("notes.txt"), "written here");
        // The User has to exist before the run starts, because it builds its entries from what the
        // run reports while it is going on.
        User user(_state, true, _folderMan.get(), &_accountManager);
        QVERIFY(runFolderSync(_folderMan->scheduler(), folder));

        ActivityListModel *model = user.getActivityModel();
        // Entries for synced files may still be waiting in the model when the run ends, so they
        // are put into the rows before these are read.
        model->flushPendingSyncFileItems();
        const QStringList shown = messages(model);
        QVERIFY2(shown.contains(QStringLiteral("You created notes.txt")), qPrintable(shown.join(QLatin1Char('|'))));
        QVERIFY2(shown.contains(QStringLiteral("Synced report.txt")), qPrintable(shown.join(QLatin1Char('|'))));
        const qsizetype row = shown.indexOf(QStringLiteral("You created notes.txt"));
        // The row keeps no preview strings of its own: they are worked out from the file when shown.
        QVERIFY(model->activityList().at(row).previews.isEmpty());
        const QVariantMap thumbnail
            = model->index(static_cast<int>(row)).data(ActivityListModel::ThumbnailRole).toMap();
        QCOMPARE(thumbnail.value(QStringLiteral("filename")).toString(), QStringLiteral("notes.txt"));
        QCOMPARE(thumbnail.value(QStringLiteral("mimeType")).toString(), QStringLiteral("text/plain"));
        QVERIFY(thumbnail.value(QStringLiteral("isMimeTypeIcon")).toBool());
        // The part after the provider's name is the complete address of the icon on the account's
        // server. The type text/plain leads to text.svg there, so the thumbnail is an icon of the
        // file's type and not a picture of its contents.
        QCOMPARE(thumbnail.value(QStringLiteral("source")).toString(),
            QStringLiteral("image://tray-image-provider/") + _state->account()->url().toString()
                + QStringLiteral("/index.php/apps/theming/img/core/filetypes/text.svg"));
    }

    void refusedServerNameIsListedWithItsReason()
    {
        Folder *folder = syncFolder();
        // The literal holds a single backslash, which makes the name one that a listing refuses.
        // The file never reaches the local folder, so the entry is the only trace of it for the
        // user.
        dav().addFile(QStringLiteral("back\\slash.txt"), "refused by every listing");
        User user(_state, true, _folderMan.get(), &_accountManager);
        QVERIFY(runFolderSync(_folderMan->scheduler(), folder));

        const ActivityListModel *model = user.getActivityModel();
        const QStringList shown = messages(model);
        QVERIFY2(shown.contains(QStringLiteral("back\\slash.txt")), qPrintable(shown.join(QLatin1Char('|'))));
        const Activity entry = model->activityList().at(shown.indexOf(QStringLiteral("back\\slash.txt")));
        QVERIFY(entry.subject.contains(QLatin1String("invalid name")));
        QVERIFY(model->errorsList().contains(entry));
        // The server's files are shared with later tests, whose runs would otherwise meet this
        // name again.
        dav().remove(QStringLiteral("back\\slash.txt"));
    }

    // A refused name is one desktop notification, with the tray user listening as well; after a restart
    // (the folders read again from the settings, with their journals) it is not told again, but still
    // listed and counted.
    void refusedNameIsToldOnceAcrossRestarts_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::newRow("name from the server") << true;
        QTest::newRow("name made here") << false;
    }

    void refusedNameIsToldOnceAcrossRestarts()
    {
        QFETCH(bool, onServer);
        // Each row has a name of its own, different from the one in the test above. A name that
        // was already told is not told again, so a reused one would give a count of 0 in the first
        // pass.
        const QString name = onServer ? QStringLiteral("kept\\back.txt") : QStringLiteral("made\\here.txt");
        if (onServer)
            dav().addFile(name, "refused by every listing");
        else
            writeLocal(syncFolder(), name, "refused by the server");
        // Also runs when a check fails and leaves the function early. It asks for the folder
        // again, since the one used at the start may have been replaced by setupFolders().
        const auto removeFile = qScopeGuard([this, name, onServer] {
            if (onServer)
                dav().remove(name);
            else
                QFile::remove(syncFolder()->canonicalLocalPath() + name);
        });
        QSignalSpy posted(Logger::instance(), &Logger::guiLog);
        const auto toldOfIt = [&posted, &name] {
            return std::count_if(posted.cbegin(), posted.cend(), [&name](const QList<QVariant> &message) {
                return message.at(0).toString().contains(name) || message.at(1).toString().contains(name);
            });
        };
        // The spy lives outside the loop, so its count adds up over both passes. The first run
        // must bring it to 1 and the run after the simulated restart must leave it there, while
        // the name has to be listed in each pass by a newly made User.
        for (int start = 0; start < 2; ++start) {
            if (start > 0)
                QCOMPARE(_folderMan->setupFolders(), 1);
            Folder *folder = syncFolder();
            User user(_state, true, _folderMan.get(), &_accountManager);
            // Makes the run look at the whole local tree, so a name made here is found again in
            // the second pass even though the file has not changed since.
            folder->slotNextSyncFullLocalDiscovery();
            const std::optional<SyncResult> result = runFolderSync(_folderMan->scheduler(), folder);
            QVERIFY(result);
            QCOMPARE(toldOfIt(), 1);
            // The folder may already be on a next run (its watcher saw the file, or the run's closing poll
            // answered): the run's own result is the one its end carried.
            QCOMPARE(result->status(), SyncResult::Problem);
            const QStringList listed = messages(user.getActivityModel());
            QVERIFY2(listed.contains(name), qPrintable(listed.join(QLatin1Char('|'))));
        }
    }

    // The status the server answers is what the tray header shows (it follows statusChanged).
    void fetchedUserStatusReachesTheUser()
    {
        FakeServer server;
        QVERIFY(server.listen());
        server.route("GET", QStringLiteral("/ocs/v2.php/apps/user_status/api/v1/user_status"),
            Reply::json(ocsEnvelope("{\"userId\":\"user\",\"status\":\"dnd\",\"message\":\"On holiday\","
                                    "\"icon\":\"\\ud83c\\udf34\",\"clearAt\":null,\"messageIsPredefined\":false}")));
        const AccountStatePtr state = connectTestAccount(server,
            {{QStringLiteral("user_status"),
                QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("supports_emoji"), true}}}});
        QVERIFY(state);
        User user(state, false, _folderMan.get(), &_accountManager);
        QVERIFY(user.serverHasUserStatus());
        QSignalSpy changed(&user, &User::statusChanged);

        user.slotRefreshUserStatus();
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(user.status(), UserStatus::OnlineStatus::DoNotDisturb);
        QCOMPARE(user.statusMessage(), QStringLiteral("On holiday"));
        // The two escapes in the JSON answer are a surrogate pair, which stands for one character.
        // It is compared with the same character written as its four UTF-8 bytes.
        QCOMPARE(user.statusEmoji(), QString::fromUtf8("\xf0\x9f\x8c\xb4"));

        // The same answer again changes nothing: by the end of the second fetch no change was told.
        QSignalSpy fetched(state->account()->userStatusConnector(), &UserStatusConnector::userStatusFetched);
        user.slotRefreshUserStatus();
        QVERIFY(fetched.wait());
        // Two requests show that the second refresh really asked the server, so the unchanged
        // count below is not due to a skipped fetch.
        QCOMPARE(server.requests("GET", QStringLiteral("/ocs/v2.php/apps/user_status/api/v1/user_status")).size(), 2);
        QCOMPARE(changed.count(), 1);
    }

    void conflictIsListedAndOpensTheConflictDialog()
    {
        Folder *folder = syncFolder();
        dav().addFile(QStringLiteral("both.txt"), "base");
        // This first run gives both sides the same base. Only then do the two edits that follow
        // count as changes on both sides, which is what makes a conflict.
        QVERIFY(runFolderSync(_folderMan->scheduler(), folder));
        dav().edit(QStringLiteral("both.txt"), "edited on the server");
        writeLocal(folder, QStringLiteral("both.txt"), "edited here as well, differently");
        User user(_state, true, _folderMan.get(), &_accountManager);
        ActivityListModel *model = user.getActivityModel();
        TrayDialogs dialogs;
        dialogs.watch(model);
        QVERIFY(runFolderSync(_folderMan->scheduler(), folder));

        // The row names the conflict copy, which the conflict dialog and "Resolve conflicts" work on.
        QVERIFY(model->hasSyncConflicts());
        QCOMPARE(model->allConflicts().size(), 1);
        const Activity conflict = model->allConflicts().first();
        QVERIFY2(Utility::isConflictFile(conflict.file), qPrintable(conflict.file));
        QVERIFY(QFileInfo::exists(folder->canonicalLocalPath() + conflict.file));
        QCOMPARE(conflict.message, conflict.file);
        QCOMPARE(conflict.links.size(), 1);
        QCOMPARE(conflict.links.first().verb, QByteArray("FIX_CONFLICT_LOCALLY"));
        const int row = int(model->activityList().indexOf(conflict));
        QVERIFY(row >= 0);

        // Goes the same way as a click on the row: the model asks, and the TrayDialogs object
        // watching it opens the dialog. Without watch() above no dialog would appear.
        model->slotTriggerDefaultAction(row);
        ConflictDialog *dialog = nullptr;
        // The dialog is not handed back to the caller, so it is searched for among the
        // application's windows. Only a visible one counts, which leaves out a closed dialog that
        // has not been deleted yet.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto found = qobject_cast<ConflictDialog *>(widget); found && found->isVisible())
                dialog = found;
        }
        QVERIFY(dialog);
        // The row names the conflict copy, but the dialog has to work out the original file from
        // it.
        QCOMPARE(dialog->baseFilename(), QStringLiteral("both.txt"));
        dialog->close();

        // The next run finds the copy still there: the conflict stays listed, once.
        QVERIFY(runFolderSync(_folderMan->scheduler(), folder));
        QCOMPARE(model->allConflicts().size(), 1);
        QCOMPARE(model->allConflicts().first().file, conflict.file);
        QCOMPARE(messages(model).count(conflict.file), 1);

        // Resolved by removing the copy: the next run withdraws it.
        QVERIFY(QFile::remove(folder->canonicalLocalPath() + conflict.file));
        QVERIFY(runFolderSync(_folderMan->scheduler(), folder));
        QVERIFY(!model->hasSyncConflicts());
    }

    void syncErrorsBecomeEntries()
    {
        Folder *folder = syncFolder();
        User user(_state, true, _folderMan.get(), &_accountManager);
        QSignalSpy messages(Logger::instance(), &Logger::guiLog);
        const ActivityListModel *model = user.getActivityModel();

        // A folder's sync error: listed, offering to retry when the server is full, not told on the desktop.
        user.syncActivities()->addError(folder->alias(), QStringLiteral("Not enough space on the server"),
            ErrorCategory::InsufficientRemoteStorage);
        QCOMPARE(model->errorsList().size(), 1);
        Activity entry = model->errorsList().first();
        QCOMPARE(entry.type, Activity::SyncResultType);
        QCOMPARE(entry.subject, QStringLiteral("Not enough space on the server"));
        QCOMPARE(entry.message, folder->displayLocalPath());
        QCOMPARE(entry.links.size(), 1);
        QCOMPARE(entry.links.first().label, QStringLiteral("Retry all uploads"));
        QCOMPARE(entry.links.first().link, folder->canonicalLocalPath());
        // This entry gets no time of expiry, unlike the file's error below.
        QCOMPARE(entry.expireAtMsecs, -1);
        QCOMPARE(messages.count(), 0);

        // A file's error: listed for ten minutes, told on the desktop once.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        user.syncActivities()->addErrorToGui(folder->alias(), SyncFileItem::Conflict, QStringLiteral("Both changed"),
            QStringLiteral("a.txt"), ErrorCategory::GenericError);
        QCOMPARE(model->errorsList().size(), 2);
        // The newer error comes first. For entries made by addErrorToGui() the subject is the file
        // and the message is the error text, the other way round from those made by
        // itemCompleted().
        entry = model->errorsList().first();
        QCOMPARE(entry.type, Activity::SyncFileItemType);
        QCOMPARE(entry.subject, QStringLiteral("a.txt"));
        QCOMPARE(entry.message, QStringLiteral("Both changed"));
        QCOMPARE(entry.links.first().verb, QByteArray("FIX_CONFLICT_LOCALLY"));
        // The expiry is taken from the real time and not from the test's clock. The exact moment
        // is unknown, so it is enclosed between the times read before and after the call, each
        // plus the lifetime.
        QVERIFY(entry.expireAtMsecs >= before + UserSyncActivities::errorLifetimeMs);
        QVERIFY(entry.expireAtMsecs <= QDateTime::currentMSecsSinceEpoch() + UserSyncActivities::errorLifetimeMs);
        QVERIFY(user.syncActivities()->isExpiredActivitiesCheckTimerActive());
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.first().at(0).toString(), QStringLiteral("a.txt"));
        // The same error again has the same id: not told twice.
        const qint64 id = entry.id;
        user.syncActivities()->addErrorToGui(folder->alias(), SyncFileItem::Conflict, QStringLiteral("Both changed"),
            QStringLiteral("a.txt"), ErrorCategory::GenericError);
        QCOMPARE(model->errorsList().first().id, id);
        QCOMPARE(messages.count(), 1);
        // Not yet expired: the check keeps it and goes on.
        user.syncActivities()->checkExpiredActivities();
        QVERIFY(!model->errorsList().isEmpty());
        QVERIFY(user.syncActivities()->isExpiredActivitiesCheckTimerActive());

        // Unknown folders give nothing.
        user.syncActivities()->addError(QStringLiteral("nosuchfolder"), QStringLiteral("x"),
            ErrorCategory::GenericError);
        user.syncActivities()->addErrorToGui(QStringLiteral("nosuchfolder"), SyncFileItem::NormalError,
            QStringLiteral("x"), QString(), ErrorCategory::GenericError);
        QCOMPARE(messages.count(), 1);
    }

    void actionLinksCarryCredentialsOnlyToTheAccountServer()
    {
        FakeServer other;
        QVERIFY(other.listen());
        other.route("POST", QStringLiteral("/steal"), Reply::text(200));
        _server->route("POST", QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/remote_shares/pending/7"),
            Reply::text(200));
        User user(_state, true, _folderMan.get(), &_accountManager);
        const QString name = _state->account()->displayName();

        _browser.clear();
        user.notifications()->sendNotificationRequest(name, other.url(QStringLiteral("/steal")).toString(), "POST", 0);
        // The count rises before sendNotificationRequest() returns, as the third request below
        // shows, so 0 right after the call means that nothing was started. The address went to the
        // browser instead.
        QCOMPARE(user.notifications()->requestsRunning(), 0);
        QCOMPARE(_browser.urls(), QList<QUrl>{other.url(QStringLiteral("/steal"))});

        // The same path on the account's host but another port is another server.
        QUrl otherPort = _server->url(QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/remote_shares/pending/7"));
        // Uses the port on which the second server listens, so a request sent there by mistake
        // would be recorded by it and found in the last check.
        otherPort.setPort(other.url().port());
        user.notifications()->sendNotificationRequest(name, otherPort.toString(), "POST", 0);
        QCOMPARE(user.notifications()->requestsRunning(), 0);

        const QUrl own = _server->url(QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/remote_shares/pending/7"));
        user.notifications()->sendNotificationRequest(name, own.toString(), "POST", 0);
        QCOMPARE(user.notifications()->requestsRunning(), 1);
        QTRY_COMPARE(user.notifications()->requestsRunning(), 0);
        const auto sent = _server->requests("POST", own.path());
        QCOMPARE(sent.size(), 1);
        // The account's own server, by contrast, gets the request directly, with the account's
        // login in the header.
        QVERIFY(sent.first().header("authorization").startsWith("Basic "));
        // Sent after the other two, the own request's answer marks that neither went out.
        QVERIFY(other.requests().isEmpty());
    }

    void failedActionEndsItsRequestOnce_data()
    {
        QTest::addColumn<bool>("dropped");
        QTest::newRow("server error") << false;
        // A broken connection reports a network error and then the finish.
        QTest::newRow("connection dropped") << true;
    }

    void failedActionEndsItsRequestOnce()
    {
        QFETCH(bool, dropped);
        const QString path = QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications/9");
        _server->route("DELETE", path,
            dropped ? Reply::drop() : Reply::text(500, "<?xml version=\"1.0\"?><ocs></ocs>"));
        User user(_state, true, _folderMan.get(), &_accountManager);
        // QTest fails a test whose announced message does not come, so the warning is announced
        // only for the row that causes it.
        if (dropped)
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("Server notify job failed with code")));
        user.notifications()->sendNotificationRequest(_state->account()->displayName(), _server->url(path).toString(),
            "DELETE", 0);
        QCOMPARE(user.notifications()->requestsRunning(), 1);
        QTRY_VERIFY(!_server->requests("DELETE", path).isEmpty());
        QTRY_COMPARE(user.notifications()->requestsRunning(), 0);
        // A later request of the account has come back: a second end of the first would be in by now.
        QSignalSpy probed(_state->account()->sendRequest("GET", _server->url(QStringLiteral("/probe"))),
            &QObject::destroyed);
        // The job's destruction marks its end whatever the server answers, so /probe needs no
        // route of its own.
        QVERIFY(probed.wait(10000));
        QCOMPARE(user.notifications()->requestsRunning(), 0);

        // The counter did not go below zero: the next refresh fetches.
        user.notifications()->refresh();
        // A fetch starts only when no action is counted as running. Ending the failed request
        // twice would take the count from 1 to -1, and this check would catch that.
        QVERIFY(user.notifications()->isFetchRunning());
        QTRY_VERIFY(!user.notifications()->isFetchRunning());
    }

    void invalidVerbsAreRefused_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::newRow("WEB") << QByteArray("WEB");
        QTest::newRow("REPLY") << QByteArray("REPLY");
        QTest::newRow("lower case") << QByteArray("post");
    }

    void invalidVerbsAreRefused()
    {
        QFETCH(QByteArray, verb);
        User user(_state, true, _folderMan.get(), &_accountManager);
        // This also demands the warning: the test fails if the verb is turned down silently. The
        // lower-case row shows that verbs are compared exactly, so "post" does not pass for
        // "POST".
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Invalid verb")));
        user.notifications()->sendNotificationRequest(_state->account()->displayName(),
            _server->url(QStringLiteral("/x")).toString(), verb, 0);
        QCOMPARE(user.notifications()->requestsRunning(), 0);
    }

    void avatarByAccountIdIsReadOnTheGuiThread()
    {
        UserModel::instance();
        QImage avatar(32, 32, QImage::Format_ARGB32);
        avatar.fill(Qt::red);
        _state->account()->setAvatar(avatar);
        ImageProvider provider(&_accountManager);
        QThread worker;
        worker.start();
        // Lives in the worker thread so that a call invoked on it runs there. The blocking
        // connection makes this thread wait until the call is done, which keeps the captured
        // locals valid; it would deadlock if both were in the same thread.
        QObject context;
        context.moveToThread(&worker);
        QQuickImageResponse *response = nullptr;
        // As the QML engine does: the request comes from an image-loading thread.
        QMetaObject::invokeMethod(
            &context, [&] { response = provider.requestImageResponse(_state->account()->id(), QSize()); },
            Qt::BlockingQueuedConnection);
        QVERIFY(response);
        // Early enough although the request has already returned: this thread was blocked
        // meanwhile, so work queued for it runs only inside wait(), when the spy is already
        // listening.
        QSignalSpy finished(response, &QQuickImageResponse::finished);
        QVERIFY(finished.wait());
        context.moveToThread(thread());
        // The thread has to have ended before its QThread goes out of scope, since destroying a
        // running one aborts the program.
        worker.quit();
        worker.wait();
        // The factory is newly made for the caller, who has to delete it. The response belongs to
        // the caller too, as no QML engine is here to take it, and is deleted last.
        std::unique_ptr<QQuickTextureFactory> texture(response->textureFactory());
        QVERIFY(!texture->image().isNull());
        delete response;
    }
};

// With Qt Widgets in use this creates a QApplication, which the conflict dialog needs. The include
// after it is required because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(TestTrayUser)
#include "tst_trayuser.moc"
