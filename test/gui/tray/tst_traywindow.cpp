/*
 * Drives the tray window and its dialogs, menus and drawers through the Systray singleton against
 * a local fake HTTP server, and reads the result back from the QML objects by object name and from
 * the accessibility tree. The test functions form one sequence: QTest runs them in declaration
 * order, the first needs a process without accounts, and the second registers the two accounts and
 * fills the activity list that later tests read. Server, account manager, folder manager and GUI
 * object are shared by the whole run, so a test that adds accounts, folders or rows of its own
 * takes them out again. Static helpers find objects in both the QObject tree and the item tree.
 * Much of the UI is built on first use or loads late, hence the many waiting checks.
 */
#include "accessibletree.h"
#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "activities/activitydata.h"
#include "activities/activitylistmodel.h"
#include "config/theme.h"
#include "fakeserver.h"
#include "fenwoldgui.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "pinnedaccountstate.h"
#include "qmlwarnings.h"
#include "search/unifiedsearchresultslistmodel.h"
#include "testenv.h"
#include "tray/systray.h"
#include "tray/user.h"
#include "tray/userappsmodel.h"
#include "tray/usermodel.h"

#include <QAccessibleActionInterface>
#include <QBuffer>
#include <QFile>
#include <QMenu>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <numeric>

// A statically linked QML plugin has to be referenced by its class name, or the linker may drop it
// and the engine then can't find the module.
Q_IMPORT_QML_PLUGIN(com_corvane_desktopclientPlugin)

using namespace Kiv;
using namespace Kiv::Test;
using namespace std::chrono_literals;

namespace {

// The list shows an entry only while an account of its account name exists.
Activity notification(qint64 id, const QString &subject, const QString &message, const QString &accName)
{
    // The message becomes the second line of a notification row and the subject its title. Links,
    // conversation token and the like stay unset, and a caller that needs them, such as the call
    // dialog test, fills them in on the returned copy.
    Activity activity;
    activity.accName = accName;
    activity.type = Activity::NotificationType;
    activity.id = id;
    activity.objectType = QStringLiteral("remote_share");
    activity.subject = subject;
    activity.message = message;
    activity.dateTime = QDateTime::currentDateTime();
    return activity;
}

// Wraps a payload in the envelope of an OCS answer. The payload is pasted in unescaped, so it must
// be valid JSON by itself: ocsData("[]") gives {"ocs":{"meta":{"statuscode":200},"data":[]}}.
QByteArray ocsData(const QByteArray &data)
{
    return "{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":" + data + "}}";
}

// A plain square picture.
QByteArray avatarPng()
{
    QImage avatar(128, 128, QImage::Format_ARGB32);
    avatar.fill(QColor(0xe0, 0x60, 0x20));
    QByteArray png;
    // The buffer writes straight into the byte array it points to, so the array holds the finished
    // picture as soon as save() returns and must outlive the buffer.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    avatar.save(&buffer, "PNG");
    return png;
}

// Image.Ready
constexpr int imageReady = 1;

// How the second search provider answers.
enum TalkAnswer { Rows, Stall, Failure };

// Builds the row of a successfully synced file, stamped with the current time. The message is what
// the row shows as its title, so tests look the row up by it. For a failed file the caller
// overwrites the status and adds a subject.
Activity syncEntry(const QString &file, const QString &message, const QString &accName)
{
    Activity activity;
    activity.accName = accName;
    activity.type = Activity::SyncFileItemType;
    activity.objectType = QStringLiteral("files");
    activity.syncFileItemStatus = SyncFileItem::Success;
    activity.file = file;
    activity.message = message;
    activity.dateTime = QDateTime::currentDateTime();
    return activity;
}

} // namespace

/// The tray window and the windows the tray opens from QML, loaded for real: every one of them
/// must load without a single QML warning.
class TestTrayWindow : public QObject {
    Q_OBJECT

private:
    // Members are destroyed in reverse order of declaration, so the environment and the server
    // outlive the account manager and the folder manager that were set up on top of them.
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    // The folder manager and the GUI object are given this object's address, so it has to stay
    // declared before them and must not be replaced during the run.
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    // A raw pointer, deleted by hand in cleanupTestCase, because it has to go before the folder
    // manager it was given.
    fenWoldGui *_gui = nullptr;
    // The account states in the order they were added. Later tests rely on the first one being
    // Ann's, and a test that deletes its account must take the state out of here as well.
    QList<PinnedAccountState *> _states;

    // Registers an account on the fake server and reports it as connected. URL, credentials, names
    // and id are set before the registration, so whoever reacts to the new account finds it
    // complete. The password is the same for each user, and the notification route in
    // twoAccountsWithActivities compares against the login header built from it, so the two have
    // to change together.
    PinnedAccountState *addAccount(const QString &user, const QString &displayName)
    {
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(_server->url());
        account->setCredentials(new HttpCredentials(user, QStringLiteral("secret")));
        account->setDavUser(user);
        account->setDavDisplayName(displayName);
        account->setId(_accountManager.freeAccountId());
        auto state = new PinnedAccountState(account);
        _accountManager.registerAccountState(state);
        state->setConnected(true);
        _states.append(state);
        return state;
    }

    // Delegates and popups are items without a QObject parent: walk the item tree too.
    static QList<QObject *> children(QObject *root, const char *name)
    {
        // Collects matches in two passes: first the QObject descendants, then a breadth-first walk
        // through the visual items. An object reachable both ways is listed once. The second pass
        // starts at the root item itself, so an item that carries the name is part of its own
        // result, which findChildren alone would not give.
        QList<QObject *> found = root->findChildren<QObject *>(QLatin1String(name));
        QList<QQuickItem *> pending;
        // Starts one level above the content item where it has a parent, so that items next to the
        // content are searched too. A root that is neither a window nor an item, such as a menu
        // object, leaves the queue empty and only the QObject search counts.
        if (auto window = qobject_cast<QQuickWindow *>(root))
            pending.append(
                window->contentItem()->parentItem() ? window->contentItem()->parentItem() : window->contentItem());
        else if (auto item = qobject_cast<QQuickItem *>(root))
            pending.append(item);
        // Each item taken from the front puts its children at the back, so matches nearer to the
        // root come before deeper ones. That decides which one child() returns when a name occurs
        // several times.
        while (!pending.isEmpty()) {
            QQuickItem *item = pending.takeFirst();
            if (item->objectName() == QLatin1String(name) && !found.contains(item))
                found.append(item);
            pending.append(item->childItems());
        }
        return found;
    }

    // Returns the first match, or null if there is none. Several tests use the null as proof that
    // a popup or delegate has not been made yet. Callers that read a property straight from the
    // result need the object to exist by then.
    static QObject *child(QObject *root, const char *name)
    {
        const QList<QObject *> found = children(root, name);
        return found.isEmpty() ? nullptr : found.first();
    }

    /// The activity entry with that title, when the list has made it.
    static QQuickItem *entry(QObject *window, const QString &title)
    {
        // A list view makes items just for rows in or near its visible area, so null may also mean
        // that the row exists in the model but is scrolled away. Callers that have just opened the
        // window or added rows therefore repeat the call until it finds something.
        for (QObject *item : children(window, "activityItem")) {
            QObject *label = child(item, "titleLabel");
            if (label && label->property("text").toString() == title)
                return qobject_cast<QQuickItem *>(item);
        }
        return nullptr;
    }

    /// Opens the account menu as a click on the account button does: the first click makes the menu.
    static QObject *openAccountMenu(QQuickWindow *window)
    {
        // Looks the menu up twice because the click may be what creates it. A menu that is already
        // visible is not clicked again. The returned menu may still be opening, so callers wait
        // for its "opened" property before they use its entries.
        QObject *menu = child(window, "accountMenu");
        if (!menu || !menu->property("visible").toBool())
            QMetaObject::invokeMethod(child(window, "currentAccountButton"), "clicked");
        return child(window, "accountMenu");
    }

    /// The texts of the visible children of that name.
    static QStringList texts(QObject *root, const char *name)
    {
        // Keeps the order in which children() finds the objects, which for sibling buttons is
        // their order in the row. That is why a test can compare against a list such as Accept,
        // Decline.
        QStringList found;
        for (QObject *object : children(root, name)) {
            if (object->property("visible").toBool())
                found.append(object->property("text").toString());
        }
        return found;
    }

private slots:
    // Runs once, before the first test. No account is added here, since
    // emptyTrayWindowWithoutAccount has to see the tray without one.
    void initTestCase()
    {
        activateAccessibility();
        _env = std::make_unique<TestEnv>();
        QVERIFY(_env->isValid());
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        // The fallback answer for GET requests no test has a route for: a well-formed empty list.
        // Tests register narrower routes beside it for the data they need.
        _server->route("GET", QRegularExpression(QStringLiteral(".*")), Reply::json("{\"ocs\":{\"data\":[]}}"));
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        // Set before a folder is added, so that the folder registered in
        // activityRowsTabFromTheTopIntoView does not start a sync run against the fake server,
        // whose rows would upset the counts.
        _folderMan->scheduler().setSyncEnabled(false);
        _gui = new fenWoldGui(&_accountManager, _folderMan.get(), nullptr);
    }

    // QTest calls this before each test function and again before each data row, so a warning is
    // caught in the test or row that caused it.
    void init()
    {
        // Any warning of the QML engine (binding loops, type errors, missing types) fails.
        failOnQmlWarnings();
    }

    // The GUI object was constructed with the folder manager's pointer, so it is deleted first.
    // The other way round it would hold a dangling pointer while it is destroyed.
    void cleanupTestCase()
    {
        delete _gui;
        _folderMan.reset();
    }

    // Has to stay the first test: from the next one on, two accounts are registered for the rest
    // of the run and this state cannot be reached any more.
    void emptyTrayWindowWithoutAccount()
    {
        Systray *tray = Systray::instance();
        _gui->createTrayWindow();
        // Built when first shown.
        QVERIFY(!tray->trayWindow());
        QCOMPARE(tray->activityModel(), tray->emptyActivityModel());
        // Under a platform without a notification area the window is a normal one.
        QVERIFY(tray->useNormalWindow());
        // Showing is what builds the window. createTrayWindow() above only prepares for it, as the
        // null check before this line proves.
        tray->showWindow();
        QVERIFY(tray->isOpen());
        QVERIFY(QTest::qWaitForWindowExposed(tray->trayWindow()));
        QCOMPARE(child(tray->trayWindow(), "currentAccountName")->property("text").toString(), QString());
        auto empty = qobject_cast<QQuickItem *>(child(tray->trayWindow(), "emptyActivities"));
        QVERIFY(empty && empty->isVisible());
        // The placeholder shows whole inside the list's area, not at the top of an empty content item.
        auto list = qobject_cast<QQuickItem *>(child(tray->trayWindow(), "activityList"));
        QVERIFY(list);
        // Both rectangles are mapped to scene coordinates, since list and placeholder have
        // different parents and their own coordinates could not be compared. The placeholder has
        // to lie inside on all four sides, and the message prints position and size of both if it
        // does not.
        const QRectF area = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
        const QRectF shown = empty->mapRectToScene(QRectF(0, 0, empty->width(), empty->height()));
        QVERIFY2(area.contains(shown),
            qPrintable(QStringLiteral("%1,%2 %3x%4 outside %5,%6 %7x%8")
                           .arg(shown.x())
                           .arg(shown.y())
                           .arg(shown.width())
                           .arg(shown.height())
                           .arg(area.x())
                           .arg(area.y())
                           .arg(area.width())
                           .arg(area.height())));
        tray->hideWindow();
        QVERIFY(!tray->isOpen());
    }

    // Adds the two accounts and the rows that the following tests build on: a share offer, a chat
    // message, a synced file and a failed one, all Ann's. Ann is added first, so her user id is 0
    // and she is the current user.
    void twoAccountsWithActivities()
    {
        // The display name is kept because the rows added below carry it as their account name,
        // and the list shows a row only while an account of that name exists.
        const QString ann = addAccount(QStringLiteral("ann"), QStringLiteral("Ann Example"))->account()->displayName();
        addAccount(QStringLiteral("bob"), QStringLiteral("Bob Example"));
        UserModel *users = UserModel::instance();
        QCOMPARE(users->rowCount(), 2);
        QCOMPARE(users->currentUserId(), 0);

        // Ann's server has a share offer and a chat message for her; opening the window fetches them.
        const QString minutesAgo = QDateTime::currentDateTimeUtc().addSecs(-330).toString(Qt::ISODate);
        // The first notification brings its own two actions. The second has none, yet its row is
        // expected to offer "Reply" further down, which comes from its being a chat message. The
        // user in its rich parameters has the id bob, which leads to the avatar route registered
        // below.
        const QByteArray annNotifications = ocsData(
            "[{\"notification_id\":1,\"object_type\":\"remote_share\",\"object_id\":\"5\","
            "\"subject\":\"Bob shared “Plans.odt” with you\",\"message\":\"Accept it to see it in your files\","
            "\"datetime\":\""
            + minutesAgo.toUtf8()
            + "\",\"actions\":["
              "{\"label\":\"Accept\",\"link\":\""
            + _server->url(QStringLiteral("/accept")).toEncoded()
            + "\",\"type\":\"POST\",\"primary\":true},"
              "{\"label\":\"Decline\",\"link\":\""
            + _server->url(QStringLiteral("/decline")).toEncoded()
            + "\",\"type\":\"DELETE\",\"primary\":false}]},"
              "{\"notification_id\":2,\"object_type\":\"chat\",\"object_id\":\"tok/17\","
              "\"subjectRichParameters\":{\"user\":{\"type\":\"user\",\"id\":\"bob\",\"name\":\"Bob\"}},"
              "\"subject\":\"Bob wrote in “Team”\",\"message\":\"Lunch at noon?\",\"datetime\":\""
            + minutesAgo.toUtf8() + "\"}]");
        // Both accounts talk to the same server and path, so the login header is the only thing
        // that tells them apart. Basic authentication sends the Base64 form of "user:password".
        const QByteArray annAuth = "Basic " + QByteArray("ann:secret").toBase64();
        _server->route("GET", QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications"),
            [annNotifications, annAuth](const RecordedRequest &request) {
                // Any account but Ann's gets an empty list. Without this distinction Bob would
                // receive her notifications too, and the check for 0 rows after switching to him
                // would fail.
                return Reply::json(request.header("authorization") == annAuth ? annNotifications : ocsData("[]"));
            });

        // Serves a real PNG, since the test waits for the avatar to become visible. The call
        // dialog test uses this route again for the caller's picture.
        _server->route("GET", QStringLiteral("/index.php/avatar/bob/128"),
            Reply::text(200, avatarPng()).header("Content-Type", "image/png"));

        ActivityListModel *model = users->currentActivityModel();
        QVERIFY(model);
        model->addSyncFileItemToActivityList(
            syncEntry(QStringLiteral("Report.pdf"), QStringLiteral("Synced Report.pdf"), ann));
        // A copy of a successful entry, turned into a failure by its status. The row is found
        // later by its title "Budget.ods", and the subject set here appears as its second line.
        Activity error = syncEntry(QStringLiteral("Budget.ods"), QStringLiteral("Budget.ods"), ann);
        error.syncFileItemStatus = SyncFileItem::NormalError;
        error.subject = QStringLiteral("The server has no space left for this file");
        model->addErrorToActivityList(error, ActivityListModel::SyncError);

        Systray *tray = Systray::instance();
        QCOMPARE(tray->activityModel(), model);
        // create() discards the window the previous test left behind, as errorMessageDialog
        // checks, so showWindow() builds a new one with the accounts in place. A window pointer
        // taken before create() must not be used after it.
        tray->create();
        tray->showWindow();
        QQuickWindow *window = tray->trayWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));

        QCOMPARE(child(window, "currentAccountName")->property("text").toString(), QStringLiteral("Ann Example"));
        // The server line shows only with more than one account.
        QVERIFY(child(window, "currentAccountServer")->property("visible").toBool());
        QVERIFY(child(window, "syncStatus")->property("visible").toBool());
        auto list = qobject_cast<QQuickItem *>(child(window, "activityList"));
        QVERIFY(list);
        // Four rows: the synced file and the error added above, plus the two notifications. The
        // notifications arrive over HTTP after the window opens, so the count is polled rather
        // than compared once.
        QTRY_COMPARE(list->property("count").toInt(), 4);
        QVERIFY(!child(window, "emptyActivities")->property("visible").toBool());
        // The list shows its top: the entries that arrived above the ones already listed.
        QVERIFY(list->property("atYBeginning").toBool());

        // Each entry shows its texts, its time, its icon and its action buttons.
        QTRY_VERIFY(entry(window, QStringLiteral("Bob shared “Plans.odt” with you")));
        QQuickItem *share = entry(window, QStringLiteral("Bob shared “Plans.odt” with you"));
        QCOMPARE(child(share, "secondLine")->property("text").toString(),
            QStringLiteral("Accept it to see it in your files"));
        // The notification's time was set 330 seconds back, which is 5.5 minutes and shows as 5.
        // The half minute gives the test 30 seconds to get here before the label would turn to 6.
        QCOMPARE(child(share, "dateTimeLabel")->property("text").toString(), QStringLiteral("5 minute(s) ago"));
        QCOMPARE(texts(share, "actionButton"), (QStringList{QStringLiteral("Accept"), QStringLiteral("Decline")}));
        // Images may load after the row itself has been made, so the status is polled until it
        // reaches the ready value.
        QTRY_COMPARE(child(share, "activityIcon")->property("status").toInt(), imageReady);
        QQuickItem *chat = entry(window, QStringLiteral("Bob wrote in “Team”"));
        QVERIFY(chat);
        QCOMPARE(child(chat, "secondLine")->property("text").toString(), QStringLiteral("Lunch at noon?"));
        QCOMPARE(texts(chat, "actionButton"), QStringList{QStringLiteral("Reply")});
        // The sender's avatar, in a circle.
        QTRY_VERIFY(child(chat, "roundAvatar") && child(chat, "roundAvatar")->property("visible").toBool());
        QQuickItem *synced = entry(window, QStringLiteral("Synced Report.pdf"));
        QVERIFY(synced);
        // Only an entry with an avatar makes the circle, which needs the shader effects.
        QVERIFY(!child(synced, "roundAvatar"));
        QVERIFY(!child(synced, "dateTimeLabel")->property("text").toString().isEmpty());
        QVERIFY(texts(synced, "actionButton").isEmpty());
        QTRY_COMPARE(child(synced, "activityIcon")->property("status").toInt(), imageReady);
        QQuickItem *failed = entry(window, QStringLiteral("Budget.ods"));
        QVERIFY(failed);
        QCOMPARE(child(failed, "secondLine")->property("text").toString(),
            QStringLiteral("The server has no space left for this file"));
        QTRY_COMPARE(child(failed, "activityIcon")->property("status").toInt(), imageReady);

        const QString screenshotDir = qEnvironmentVariable("TRAY_SCREENSHOT_DIR");
        // With the variable unset or empty the test takes no picture and does not pause. With it
        // set, the short wait gives running animations time to settle before the window is
        // grabbed.
        if (!screenshotDir.isEmpty()) {
            QTest::qWait(300);
            QVERIFY(window->grabWindow().save(screenshotDir + QStringLiteral("/traywindow.png")));
        }

        // Switching the account switches the list.
        users->setCurrentUserId(1);
        QCOMPARE(tray->activityModel(), users->currentActivityModel());
        QCOMPARE(child(window, "currentAccountName")->property("text").toString(), QStringLiteral("Bob Example"));
        // Bob's list is empty because the notification route answers him with an empty array and
        // no sync entry was added to his model.
        QTRY_COMPARE(list->property("count").toInt(), 0);
        // Back to Ann before the test ends: the following tests read her rows as those of the
        // current account.
        users->setCurrentUserId(0);
        tray->hideWindow();
    }

    // The search's error text shows alone: never over result rows or the rows that stand for a running search.
    void searchErrorShowsOnlyWithoutRows_data()
    {
        // The "rows" column is the number of result rows expected in the list, and "errorShown"
        // whether the error text is visible beside them. Each case uses a different search term,
        // so each one sets a term the model did not have before.
        QTest::addColumn<QString>("term");
        QTest::addColumn<int>("talkAnswer");
        QTest::addColumn<bool>("errorShown");
        QTest::addColumn<int>("rows");
        QTest::newRow("one provider failed, the other found a row")
            << QStringLiteral("plan") << int(Rows) << false << 1;
        QTest::newRow("one provider failed, the other still searches")
            << QStringLiteral("memo") << int(Stall) << false << 0;
        QTest::newRow("every provider failed") << QStringLiteral("note") << int(Failure) << true << 0;
    }

    void searchErrorShowsOnlyWithoutRows()
    {
        QFETCH(QString, term);
        QFETCH(int, talkAnswer);
        QFETCH(bool, errorShown);
        QFETCH(int, rows);
        UserModel *users = UserModel::instance();
        QVERIFY(users->currentUser());
        // Takes away the delay between the last change of the term and the start of the search, so
        // the test does not have to wait for it.
        users->currentUser()->unifiedSearchResultsListModel()->setSearchTermEditingFinishedTimeout(0);
        _server->route("GET", QStringLiteral("/ocs/v2.php/search/providers"),
            Reply::json(ocsData("[{\"id\":\"files\",\"name\":\"Files\",\"order\":1},"
                                "{\"id\":\"talk\",\"name\":\"Talk\",\"order\":2}]")));
        // This provider fails in all three cases, so an error text always exists in the model.
        // What the second provider does then decides whether the window may show it.
        _server->route("GET", QStringLiteral("/ocs/v2.php/search/providers/files/search"), Reply::text(500));
        // Indexed by TalkAnswer, so the order has to follow the enum: Rows is 0, Stall is 1 and
        // Failure is 2. A value added to the enum needs an answer at the same position here.
        const Reply answers[] = {Reply::json(ocsData(
                                     "{\"isPaginated\":false,\"cursor\":null,\"entries\":[{\"title\":\"Plan.odt\","
                                     "\"subline\":\"in Talk\",\"resourceUrl\":\"/f/1\"}]}")),
            Reply::stall(), Reply::text(500)};
        _server->route("GET", QStringLiteral("/ocs/v2.php/search/providers/talk/search"), answers[talkAnswer]);

        Systray *tray = Systray::instance();
        tray->showWindow();
        QQuickWindow *window = tray->trayWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto *field = qobject_cast<QQuickItem *>(child(window, "searchField"));
        QVERIFY(field);
        field->forceActiveFocus();
        users->currentUser()->unifiedSearchResultsListModel()->setSearchTerm(term);
        auto *results = qobject_cast<QQuickItem *>(child(window, "searchResults"));
        QTRY_VERIFY(results->isVisible());
        UnifiedSearchResultsListModel *model = users->currentUser()->unifiedSearchResultsListModel();
        QTRY_COMPARE(model->searchTerm(), term);
        // Waits for the failed provider's error to arrive before looking at the window; otherwise
        // a hidden error text would prove nothing. The limit is raised above the five seconds
        // QTRY_VERIFY normally allows.
        QTRY_VERIFY_WITH_TIMEOUT(!model->errorString().isEmpty(), 10000);
        // A stalled provider never answers, so waiting for the end of the search would time out;
        // there the test asserts instead that it is still running. In the other two cases the
        // search has to finish first, so that the row count compared next is final.
        if (talkAnswer != Stall)
            QTRY_VERIFY(!model->isSearchInProgress());
        else
            QVERIFY(model->isSearchInProgress());
        auto *list = child(window, "searchResultsList");
        QTRY_COMPARE(list->property("count").toInt(), rows);

        auto *error = qobject_cast<QQuickItem *>(child(window, "searchError"));
        QVERIFY(error);
        QTRY_COMPARE(error->isVisible(), errorShown);
        if (errorShown)
            QCOMPARE(error->property("text").toString(), model->errorString());

        // The results stay up as long as the search is in use, so the test clears the term and
        // also moves the focus out of the field. Without that the next test would open the window
        // with the results over the activity list.
        model->setSearchTerm(QString());
        QVERIFY(QMetaObject::invokeMethod(child(window, "trayActivityList"), "forceActiveFocus"));
        QTRY_VERIFY(!results->isVisible());
        tray->hideWindow();
    }

    // Depends on the chat row fetched in twoAccountsWithActivities. That row has the one "Reply"
    // button in the list at this point, so searching the window for that text finds the right one.
    void chatEntryReplyField()
    {
        Systray *tray = Systray::instance();
        tray->showWindow();
        QQuickWindow *window = tray->trayWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The chat entry opens its reply field from its "Reply" button.
        QObject *replyField = nullptr;
        QObject *replyButton = nullptr;
        for (QObject *button : children(window, "actionButton")) {
            if (button->property("text").toString() == QLatin1String("Reply"))
                replyButton = button;
        }
        QVERIFY(replyButton);
        // The field is made when the entry first opens it.
        const auto fieldOfEntry = [&] {
            // Button and field sit at the same depth inside their row, each two levels below a
            // common ancestor. Comparing the grandparents therefore picks the field of this row
            // and not one that another row may have opened.
            for (QObject *field : children(window, "replyField")) {
                if (qobject_cast<QQuickItem *>(field)->parentItem()->parentItem()
                    == qobject_cast<QQuickItem *>(replyButton)->parentItem()->parentItem())
                    return field;
            }
            return static_cast<QObject *>(nullptr);
        };
        QVERIFY(!fieldOfEntry());
        // Invoking "clicked" runs the QML handler before the call returns, so the field can be
        // looked up on the next line without waiting.
        QVERIFY(QMetaObject::invokeMethod(replyButton, "clicked"));
        replyField = fieldOfEntry();
        QVERIFY(replyField);
        QVERIFY(replyField->property("visible").toBool());
        QVERIFY(!replyButton->property("visible").toBool());

        // The reply goes to the current account's user.
        QSignalSpy sent(UserModel::instance()->currentUser(), &User::sendReplyMessage);
        // Calls the field's own send function instead of typing. The signal spy then shows that it
        // reached the current user exactly once, with the text as the signal's third argument.
        QVERIFY(QMetaObject::invokeMethod(replyField, "sendReply", Q_ARG(QString, QStringLiteral("On my way"))));
        QCOMPARE(sent.count(), 1);
        QCOMPARE(sent.first().at(2).toString(), QStringLiteral("On my way"));
        QVERIFY(!replyField->property("visible").toBool());

        tray->hideWindow();
    }

    // What a screen reader finds in the window the earlier tests filled: the search field and the entries
    // by their visible texts.
    void trayWindowNamesItsControls_data()
    {
        QTest::addColumn<QAccessible::Role>("role");
        QTest::addColumn<QString>("name");
        QTest::newRow("search field") << QAccessible::EditableText
                                      << QStringLiteral("Search files, messages, events …");
        QTest::newRow("sync entry") << QAccessible::ListItem << QStringLiteral("Synced Report.pdf");
        QTest::newRow("notification entry") << QAccessible::ListItem << QStringLiteral("Bob wrote in “Team”");
        QTest::newRow("activity list") << QAccessible::List << QStringLiteral("Activities");
        QTest::newRow("activity scroll bar") << QAccessible::ScrollBar << QStringLiteral("Activities");
    }

    void trayWindowNamesItsControls()
    {
        QFETCH(QAccessible::Role, role);
        QFETCH(QString, name);
        Systray *tray = Systray::instance();
        tray->showWindow();
        QQuickWindow *window = tray->trayWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Showing the window may refresh the list, so the test waits until a known row is there
        // before it searches the accessibility tree. If the search fails, the message prints the
        // whole tree.
        QTRY_VERIFY(entry(window, QStringLiteral("Synced Report.pdf")));
        QVERIFY2(findAccessible(window, role, name), qPrintable(describeAccessible(window)));
        tray->hideWindow();
    }

    // The whole window as a screen reader walks it: every control named, none reading enabled while drawn
    // disabled.
    void trayWindowTreeIsNamed()
    {
        Systray *tray = Systray::instance();
        tray->showWindow();
        QQuickWindow *window = tray->trayWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_VERIFY(entry(window, QStringLiteral("Synced Report.pdf")));
        KIV_VERIFY_ACCESSIBLE(window);
        tray->hideWindow();
    }

    // The account menu names each account's entry after the account, and an account's own menu reads its
    // status entries as disabled while they are drawn so: the server of these accounts has no user status.
    void accountMenusAreNamed_data()
    {
        QTest::addColumn<bool>("accountActions");
        QTest::newRow("account menu") << false;
        QTest::newRow("an account's own menu") << true;
    }

    void accountMenusAreNamed()
    {
        QFETCH(bool, accountActions);
        Systray *tray = Systray::instance();
        tray->showWindow();
        QQuickWindow *window = tray->trayWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QObject *menu = openAccountMenu(window);
        QVERIFY(menu);
        // A failing QVERIFY returns from the test function, so the closing is left to a guard that
        // runs on every way out. The account's own menu is looked up at that moment, because the
        // first data row never makes it.
        const auto closeMenus = qScopeGuard([menu, tray] {
            if (QObject *actions = child(tray->trayWindow(), "userMoreMenu"))
                QMetaObject::invokeMethod(actions, "close");
            QMetaObject::invokeMethod(menu, "close");
            QTRY_VERIFY(!menu->property("visible").toBool());
            tray->hideWindow();
        });
        QTRY_VERIFY(menu->property("opened").toBool());
        // One line for each registered account, Ann and Bob. An account that a test adds and
        // leaves behind would break this count.
        QTRY_COMPARE(children(window, "userLineName").size(), 2);
        if (!accountActions) {
            const QString name = UserModel::instance()->currentUser()->name();
            QVERIFY2(findAccessible(window, QAccessible::MenuItem, name), qPrintable(describeAccessible(window)));
        } else {
            // The account's own menu is made by its button's first click.
            QVERIFY(!child(window, "userMoreMenu"));
            // The name occurs once per account line and child() returns the first match. Its click
            // makes the menu, which is why the lookup just before has to find none.
            QVERIFY(QMetaObject::invokeMethod(child(window, "userMoreButton"), "clicked"));
            QObject *actions = child(window, "userMoreMenu");
            QVERIFY(actions);
            QTRY_VERIFY(actions->property("opened").toBool());
            for (const QString &entry : {QStringLiteral("Set status"), QStringLiteral("Status message")}) {
                QAccessibleInterface *found = findAccessible(window, QAccessible::MenuItem, entry);
                QVERIFY2(found, qPrintable(describeAccessible(window)));
                QVERIFY2(found->state().disabled, qPrintable(entry));
            }
        }
        KIV_VERIFY_ACCESSIBLE(window);
    }

    // The search field's clear button is a button a screen reader can press.
    void searchClearButtonPressedThroughAccessibility()
    {
        Systray *tray = Systray::instance();
        tray->showWindow();
        QQuickWindow *window = tray->trayWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        UnifiedSearchResultsListModel *model = UserModel::instance()->currentUser()->unifiedSearchResultsListModel();
        model->setSearchTerm(QStringLiteral("Plan"));
        QAccessibleInterface *clear = nullptr;
        // The assignment sits inside the polled expression, so the search repeats until the button
        // appears and the variable keeps the last, successful result. The extra parentheses mark
        // the assignment as intended. The button exists only while the field holds text.
        QTRY_VERIFY((clear = findAccessible(window, QAccessible::Button, QStringLiteral("Clear search"))));
        QVERIFY(clear->actionInterface());
        // Presses the button through the accessibility interface, the way assistive technology
        // does, instead of invoking the QML signal. That also proves the button has an action
        // attached to it.
        clear->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(model->searchTerm(), QString());
        QTRY_VERIFY(!findAccessible(window, QAccessible::Button, QStringLiteral("Clear search")));
        tray->hideWindow();
    }

    // The icon's menu, as it pops up where the platform has no menu service of its own: named, with its entries.
    void iconMenuIsNamed()
    {
        QMenu *menu = Systray::instance()->contextMenu();
        QVERIFY(menu);
        // popup() returns at once, whereas exec() would run its own event loop and block the test
        // until somebody closed the menu.
        menu->popup(QPoint(20, 20));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        const auto closeMenu = qScopeGuard([menu] { menu->close(); });
        QAccessibleInterface *found = findAccessible(menu, QAccessible::PopupMenu, Theme::instance()->appNameGUI());
        QVERIFY2(found, qPrintable(describeAccessible(menu)));
        // The search starts at the menu's own accessible object, so an entry of the same name
        // elsewhere cannot satisfy it.
        QVERIFY(findAccessible(found, QAccessible::MenuItem, QStringLiteral("Settings")));
        QVERIFY(findAccessible(found, QAccessible::MenuItem,
            QStringLiteral("Exit %1").arg(Theme::instance()->appNameGUI())));
    }

    void userStatusDrawerAndAccountMenu()
    {
        Systray *tray = Systray::instance();
        tray->showWindow();
        QQuickWindow *window = tray->trayWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QObject *menu = openAccountMenu(window);
        QVERIFY(menu);
        QTRY_VERIFY(menu->property("opened").toBool());
        QTRY_COMPARE(children(window, "userLineName").size(), 2);
        // Without sync folders the pause entry takes no space.
        QVERIFY(!child(window, "pauseEntry")->property("visible").toBool());
        // The settings are reached from here, also when the window is a normal window.
        QSignalSpy settings(tray, &Systray::openSettings);
        // Triggers the entry directly; the spy above only records the request, and the test looks
        // for the signal, not for a settings window.
        QVERIFY(QMetaObject::invokeMethod(child(window, "settingsEntry"), "triggered"));
        QCOMPARE(settings.count(), 1);

        // Functions written in QML take their untyped parameters as QVariant, so the arguments
        // have to be passed as QVariant too. With plain int and bool the meta-object call would
        // find no matching method and return false.
        QVERIFY(QMetaObject::invokeMethod(window, "openUserStatus", Q_ARG(QVariant, 0), Q_ARG(QVariant, true)));
        QObject *drawer = child(window, "userStatusDrawer");
        QTRY_VERIFY(drawer->property("opened").toBool());
        QTRY_VERIFY(child(window, "statusMessageView"));
        QVERIFY(child(window, "statusMessageView")->property("visible").toBool());
        QVERIFY(QMetaObject::invokeMethod(drawer, "close"));
        // "opened" turns true when the opening transition is over, and "visible" turns false when
        // the closing one is. Waiting for both keeps the drawer from being half open when the
        // window is hidden.
        QTRY_VERIFY(!drawer->property("visible").toBool());
        tray->hideWindow();
    }

    // A request of the account met a refused password: the tray says the account is signed out, in
    // the header and the status row, and offers the log-in there and in the notification.
    void signedOutAccountOffersTheWayBack()
    {
        PinnedAccountState *state = addAccount(QStringLiteral("carol"), QStringLiteral("Carol Example"));
        UserModel *users = UserModel::instance();
        // A new account goes to the end of the user list: with Ann at 0 and Bob at 1, this one is
        // 2, which is numUsers() - 1. The comparison below makes sure it really is the current
        // one.
        users->setCurrentUserId(users->numUsers() - 1);
        QCOMPARE(users->currentUser()->accountState(), AccountStatePtr(state));
        Systray *tray = Systray::instance();
        tray->showWindow();
        QQuickWindow *window = tray->trayWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(!child(window, "logInButton")->property("visible").toBool());

        // Emitting the signal by hand replaces a request that the server turned down. The state
        // has to change within this call, while the window's texts are allowed to follow a little
        // later.
        emit state->account()->invalidCredentials();
        QCOMPARE(state->state(), AccountState::SignedOut);
        QTRY_COMPARE(child(window, "syncStatusText")->property("text").toString(), QStringLiteral("Signed out"));
        QCOMPARE(child(window, "syncStatusDetailText")->property("text").toString(),
            QStringLiteral("The server refused the password. Log in to go on syncing."));
        QVERIFY(child(window, "logInButton")->property("visible").toBool());
        QVERIFY(child(window, "currentAccountSignedOut")->property("visible").toBool());

        // The notification's click signs in again, which asks for the password.
        _gui->slotCredentialsRejected(state);
        // Stands for the user clicking the notification bubble. The GUI object was told just
        // before which account was rejected, and that is the account the click signs in again.
        emit tray->messageClicked();
        QVERIFY(!state->isSignedOut());
        QTRY_VERIFY(!child(window, "logInButton")->property("visible").toBool());
        // Signing in ends the signed-out state but does not connect by itself, so the row reads
        // "Offline" rather than a connected status.
        QCOMPARE(child(window, "syncStatusText")->property("text").toString(), QStringLiteral("Offline"));
        // Once only: a later click does nothing.
        state->set(AccountState::SignedOut);
        emit tray->messageClicked();
        QVERIFY(state->isSignedOut());
        // And the button in the tray does the same.
        QVERIFY(QMetaObject::invokeMethod(child(window, "logInButton"), "clicked"));
        QVERIFY(!state->isSignedOut());
        tray->hideWindow();
        // The other tests count two accounts.
        _states.removeOne(state);
        // The account leaves both _states and the manager. Otherwise the user list would keep a
        // third entry, and the account menu test after this one expects exactly two account lines.
        _accountManager.deleteAccount(state);
    }

    void accountMenuListsAccountsFirst()
    {
        // Fetches the window before showing it, so it relies on an earlier test having built it.
        // Hiding does not destroy the window, and the one pointer serves both rounds.
        Systray *tray = Systray::instance();
        QQuickWindow *window = tray->trayWindow();
        // Every showing of the window builds the account lines again.
        for (int round = 0; round < 2; ++round) {
            tray->showWindow();
            QVERIFY(QTest::qWaitForWindowExposed(window));
            QObject *menu = openAccountMenu(window);
            QVERIFY(menu);
            QTRY_VERIFY(menu->property("opened").toBool());
            QStringList order;
            for (int i = 0; i < menu->property("count").toInt(); ++i) {
                QQuickItem *item = nullptr;
                // itemAt is a method of the QML menu, so it is called by name and hands its item
                // back through the return argument. The check fails if the menu has no such
                // method.
                QVERIFY(QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, i)));
                // The account lines are recognised by the name label inside them, the fixed
                // entries by their own object name. The expected order is thus two accounts, then
                // the five fixed entries.
                order.append(child(item, "userLineName") ? QStringLiteral("account") : item->objectName());
            }
            QCOMPARE(order,
                (QStringList{QStringLiteral("account"), QStringLiteral("account"), QStringLiteral("addAccountEntry"),
                    QStringLiteral("accountMenuSeparator"), QStringLiteral("pauseEntry"),
                    QStringLiteral("settingsEntry"), QStringLiteral("exitEntry")}));
            QVERIFY(QMetaObject::invokeMethod(menu, "close"));
            tray->hideWindow();
        }
    }

    void errorMessageDialog_data()
    {
        // Whether the window has been built by the time the message arrives. Both cases have to
        // end with the same open dialog and the same text.
        QTest::addColumn<bool>("shownBefore");
        QTest::newRow("window shown before") << true;
        // The window does not exist yet: the message builds it and still reaches it.
        QTest::newRow("window never shown yet") << false;
    }

    void errorMessageDialog()
    {
        QFETCH(bool, shownBefore);
        Systray *tray = Systray::instance();
        // Drops the window of the previous test or data row, so that the second case really starts
        // without one.
        tray->create();
        QVERIFY(!tray->trayWindow());
        if (shownBefore)
            tray->showWindow();
        emit tray->showErrorMessageDialog(QStringLiteral("The lock file could not be written"));
        QVERIFY(tray->trayWindow());
        // Needed for the case in which only the message built the window; the dialog can open
        // fully only in a window that is shown.
        tray->showWindow();
        QObject *dialog = child(tray->trayWindow(), "errorDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(dialog->property("text").toString(), QStringLiteral("The lock file could not be written"));
        KIV_VERIFY_ACCESSIBLE(tray->trayWindow());
        QVERIFY(QMetaObject::invokeMethod(dialog, "close"));
        tray->hideWindow();
    }

    void callDialogs()
    {
        Systray *tray = Systray::instance();
        const AccountStatePtr state = _accountManager.accounts().first();
        // Turns a plain notification into a call: the object type, a conversation token and two
        // links. The "WEB" link is the one that opens the call, so only it may become an answer
        // button, while the "DELETE" link must not.
        const auto call = [&state](qint64 id, const QString &token) {
            Activity activity = notification(id, QStringLiteral("Bob is calling"), QString(),
                state->account()->displayName());
            activity.objectType = QStringLiteral("call");
            activity.confabNotificationData.conversationToken = token;
            ActivityLink answer;
            answer.label = QStringLiteral("Answer");
            answer.verb = "WEB";
            answer.link = QStringLiteral("https://example.invalid/call/") + token;
            ActivityLink dismiss;
            dismiss.label = QStringLiteral("Dismiss");
            dismiss.verb = "DELETE";
            activity.links = {answer, dismiss};
            return activity;
        };
        // Call dialogs are windows of their own and not part of the tray window, so they are
        // looked for among the application's top-level windows. The list is built anew on each
        // call, since dialogs come and go.
        const auto dialogs = [] {
            QList<QQuickWindow *> found;
            for (QWindow *window : QGuiApplication::topLevelWindows()) {
                if (window->objectName() == QLatin1String("callNotificationDialog"))
                    found.append(qobject_cast<QQuickWindow *>(window));
            }
            return found;
        };

        // One dialog per call notification.
        tray->createCallDialog(call(77, QStringLiteral("room1")), state);
        QVERIFY(tray->hasCalledNotified(77));
        QCOMPARE(dialogs().size(), 1);
        // Same id 77 as before: the tray remembers the ids it has shown a call for, so the number
        // of dialogs stays at 1.
        tray->createCallDialog(call(77, QStringLiteral("room1")), state);
        QCOMPARE(dialogs().size(), 1);

        // A QPointer turns null when its object is deleted. Waiting for that below proves the
        // dialog was destroyed, not merely hidden.
        QPointer<QQuickWindow> dialog = dialogs().first();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(child(dialog, "subjectLabel")->property("text").toString(), QStringLiteral("Bob is calling"));
        // Only the links that open the call answer it.
        QCOMPARE(texts(dialog, "answerButton"), QStringList{QStringLiteral("Answer")});
        QObject *ringtone = child(dialog, "ringtone");
        QVERIFY(ringtone);
        QCOMPARE(ringtone->property("source").toUrl(),
            QUrl(QStringLiteral("qrc:///client/theme/call-notification.wav")));
        QCOMPARE(ringtone->property("loops").toInt(), 9);
        QVERIFY(child(dialog, "callStateChecker")->property("checking").toBool());
        KIV_VERIFY_ACCESSIBLE(dialog.data());

        // Declining closes the dialog and it goes.
        auto decline = qobject_cast<QQuickItem *>(child(dialog, "declineButton"));
        QVERIFY(decline);
        // A real mouse event at the middle of the button, converted to window coordinates. Unlike
        // invoking the signal, it fails if something lies over the button or it is out of place.
        QTest::mouseClick(dialog, Qt::LeftButton, Qt::NoModifier,
            decline->mapToScene(QPointF(decline->width() / 2, decline->height() / 2)).toPoint());
        QTRY_VERIFY(!dialog);

        // The caller's avatar shows in a circle and, blurred, behind the dialog.
        Activity withAvatar = call(78, QStringLiteral("room2"));
        // Points to the avatar route registered in twoAccountsWithActivities. Together with the
        // new id 78 this gives a second call with a dialog of its own, and the count of 1 below
        // shows that the declined one is gone.
        withAvatar.confabNotificationData.userAvatar
            = _server->url(QStringLiteral("/index.php/avatar/bob/128")).toString();
        tray->createCallDialog(withAvatar, state);
        QCOMPARE(dialogs().size(), 1);
        dialog = dialogs().first();
        QTRY_VERIFY(dialog->property("hasAvatar").toBool());
        const QString screenshotDir = qEnvironmentVariable("TRAY_SCREENSHOT_DIR");
        if (!screenshotDir.isEmpty()) {
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            QTest::qWait(300);
            QVERIFY(dialog->grabWindow().save(screenshotDir + QStringLiteral("/calldialog.png")));
        }

        // A call taken elsewhere or ended closes its dialog too.
        QObject *checker = child(dialog, "callStateChecker");
        // Invokes the checker's signal directly, so the test does not have to play a call that
        // ends on the server.
        QVERIFY(QMetaObject::invokeMethod(checker, "stopNotifying"));
        QTRY_VERIFY(!dialog);
    }

    void busyDialogs()
    {
        Systray *tray = Systray::instance();
        tray->createEditFileLocallyLoadingDialog(QStringLiteral("Plans.odt"));
        QPointer<QObject> editDialog = tray->editFileLocallyLoadingDialog();
        QVERIFY(editDialog);
        QCOMPARE(child(editDialog, "fileNameLabel")->property("text").toString(), QStringLiteral("Plans.odt"));
        // While one loading dialog is open, a second request does not replace it: the tray still
        // returns the same object, the one made for "Plans.odt".
        tray->createEditFileLocallyLoadingDialog(QStringLiteral("Other.odt"));
        QCOMPARE(tray->editFileLocallyLoadingDialog(), editDialog.data());
        tray->destroyEditFileLocallyLoadingDialog();
        // The tray forgets the dialog at once, but the object itself may be deleted later from the
        // event loop. So the first check is immediate and the second one waits.
        QVERIFY(!tray->editFileLocallyLoadingDialog());
        QTRY_VERIFY(!editDialog);

        tray->createEncryptionTokenDiscoveryDialog();
        QPointer<QObject> tokenDialog = tray->encryptionTokenDiscoveryDialog();
        QVERIFY(tokenDialog);
        tray->destroyEncryptionTokenDiscoveryDialog();
        QTRY_VERIFY(!tokenDialog);
    }
    // The window's menus and drawers are made by their first use: each then opens with its content.
    void popupsAreMadeOnFirstUse()
    {
        Systray *tray = Systray::instance();
        // Earlier tests have already opened several of these popups. A new window is the only way
        // to see them in their unmade state.
        tray->create();
        tray->showWindow();
        QQuickWindow *window = tray->trayWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const auto hide = qScopeGuard([tray] { tray->hideWindow(); });
        // The name is passed as the failure message too, so the output says which popup was made
        // too early.
        for (const char *name : {"accountMenu", "appsMenu", "userStatusDrawer", "fileDetailsDrawer"})
            QVERIFY2(!child(window, name), name);

        // The file details drawer, on the page asked for.
        const QString path = _env->root() + QStringLiteral("/Plans.odt");
        // Creates an empty file for the drawer to describe. The temporary QFile closes it again at
        // the end of the statement.
        QFile(path).open(QIODevice::WriteOnly);
        emit tray->showFileDetails(_states.first(), path, Systray::FileDetailsPage::Sharing);
        QObject *details = child(window, "fileDetailsDrawer");
        QVERIFY(details);
        QTRY_VERIFY(details->property("opened").toBool());
        QTRY_VERIFY(child(window, "tabBar"));
        // The tab order in QML has to match the order of the FileDetailsPage enum, because the
        // page's enum value is compared with the tab index.
        QTRY_COMPARE(child(window, "tabBar")->property("currentIndex").toInt(), int(Systray::FileDetailsPage::Sharing));
        // A screen reader meets the drawer as a dialog named after the file.
        QVERIFY2(findAccessible(window, QAccessible::Dialog, QStringLiteral("File details of Plans.odt")),
            qPrintable(describeAccessible(window)));
        QVERIFY(QMetaObject::invokeMethod(details, "close"));
        QTRY_VERIFY(!details->property("visible").toBool());

        // The apps menu, with the server's apps.
        _server->route("GET", QRegularExpression(QStringLiteral("/navigation/apps")),
            Reply::json(ocsData("[{\"id\":\"calendar\",\"name\":\"Calendar\",\"href\":\""
                + _server->url(QStringLiteral("/apps/calendar")).toEncoded() + "\"}]")));
        UserModel::instance()->currentUser()->accountState()->fetchNavigationApps();
        // The apps arrive over HTTP. The menu is opened only after the model has its one entry, so
        // that it has something to show.
        QTRY_COMPARE(UserAppsModel::instance()->rowCount(), 1);
        QVERIFY(QMetaObject::invokeMethod(child(window, "appsButton"), "clicked"));
        QObject *apps = child(window, "appsMenu");
        QVERIFY(apps);
        QTRY_VERIFY(apps->property("opened").toBool());
        QTRY_VERIFY(findAccessible(window, QAccessible::MenuItem, QStringLiteral("Open Calendar in browser")));
        // A second click closes it.
        QVERIFY(QMetaObject::invokeMethod(child(window, "appsButton"), "clicked"));
        QTRY_VERIFY(!apps->property("visible").toBool());

        // The folders menu, with the server's group folders.
        QVERIFY(!child(window, "foldersMenu"));
        // Here "data" is an object keyed by folder id instead of an array. The single entry's
        // mount point, "Team", is what the menu item is named after.
        _server->route("GET", QStringLiteral("/index.php/apps/groupfolders/folders"),
            Reply::json(R"({"ocs":{"data":{"1":{"mount_point":"Team"}}}})"));
        User *user = UserModel::instance()->currentUser();
        user->slotFetchGroupFolders();
        QTRY_COMPARE(user->groupFolders().size(), 1);
        QVERIFY(QMetaObject::invokeMethod(child(window, "foldersButton"), "clicked"));
        QObject *folders = child(window, "foldersMenu");
        QVERIFY(folders);
        QTRY_VERIFY(folders->property("opened").toBool());
        QTRY_VERIFY(findAccessible(window, QAccessible::MenuItem, QStringLiteral("Team")));
        QVERIFY(QMetaObject::invokeMethod(folders, "close"));
        QTRY_VERIFY(!folders->property("visible").toBool());
    }

    // Tab goes through the activities from the top (newest) row down, whatever order the rows arrived in,
    // and brings each focused row into view; a row's file-details button says which file it opens.
    void activityRowsTabFromTheTopIntoView()
    {
        PinnedAccountState *ann = _states.first();
        UserModel::instance()->setCurrentUserId(0);
        ActivityListModel *model = UserModel::instance()->currentActivityModel();
        // A real sync folder is needed because the new rows refer to it by its alias, and the test
        // expects their file-details button, which belongs to files inside a known folder.
        FolderDefinition definition;
        definition.alias = QStringLiteral("tabbing");
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("tabbing")));
        definition.targetPath = QStringLiteral("/Tabbing");
        Folder *folder = _folderMan->addFolder(ann, definition);
        QVERIFY(folder);
        const auto removeFolder = qScopeGuard([this, folder] { _folderMan->removeFolder(folder); });

        Systray *tray = Systray::instance();
        tray->showWindow();
        QQuickWindow *window = tray->trayWindow();
        const auto hide = qScopeGuard([tray] { tray->hideWindow(); });
        // Key events and focus work only in an active window, so being exposed, which satisfies
        // most of the other tests, is not enough here.
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        auto *list = qobject_cast<QQuickItem *>(child(window, "activityList"));
        QVERIFY(list);
        // Added while the window shows, one after the other: each new row is made above the ones made before.
        const int before = list->property("count").toInt();
        // The count is awaited after each insertion, so the rows really are created one by one
        // while the list is on screen. With 4 rows before, the count goes from 5 after the first
        // to 16 after the twelfth.
        for (int i = 0; i < 12; ++i) {
            const QString file = QStringLiteral("Notes %1.txt").arg(i);
            _env->writeFile(QStringLiteral("tabbing/") + file, "x");
            Activity activity = syncEntry(file, QStringLiteral("Synced ") + file, ann->account()->displayName());
            activity.folder = definition.alias;
            model->addSyncFileItemToActivityList(activity);
            QTRY_COMPARE(list->property("count").toInt(), before + i + 1);
        }
        // Rows below the view, for Tab to bring in.
        QTRY_VERIFY2(list->property("contentHeight").toReal() > list->height() + 200,
            qPrintable(QStringLiteral("%1 in %2").arg(list->property("contentHeight").toReal()).arg(list->height())));

        // Each shown row of a file names its file on its button.
        int namedButtons = 0;
        for (QObject *item : children(window, "activityItem")) {
            const QString title = child(item, "titleLabel")->property("text").toString();
            if (!title.startsWith(QLatin1String("Synced Notes ")))
                continue;
            QObject *details = child(item, "fileDetailsButton");
            QVERIFY(details && details->property("visible").toBool());
            // The title is "Synced " plus the file name, and those first 7 characters are cut off:
            // "Synced Notes 3.txt" gives "Notes 3.txt".
            QCOMPARE(QAccessible::queryAccessibleInterface(details)->text(QAccessible::Name),
                QStringLiteral("Open file details of ") + title.mid(7));
            ++namedButtons;
        }
        // Rows of other kinds are skipped above, so without this check the loop would also pass if
        // it had not looked at a single button.
        QVERIFY(namedButtons > 0);

        QQuickItem *content = list->property("contentItem").value<QQuickItem *>();
        const auto focusedRow = [window, content]() -> QQuickItem * {
            // Climbs from the focused item to the direct child of the list's content item, since
            // the focus may sit on a button deep inside a row. The result is null when the focus
            // is outside the list or on something in it that is not an activity row.
            QQuickItem *item = window->activeFocusItem();
            while (item && item->parentItem() != content)
                item = item->parentItem();
            return item && item->objectName() == QLatin1String("activityItem") ? item : nullptr;
        };
        // From the search field on, as a user tabs into the list and through it.
        auto *field = qobject_cast<QQuickItem *>(child(window, "searchField"));
        QVERIFY(field);
        field->forceActiveFocus(Qt::TabFocusReason);
        // The rows Tab reached, by their place in the list: a row scrolled far out of view is destroyed.
        QList<int> rows;
        // The limit only ends the test if Tab never leaves the list. Normally the loop stops at
        // the first press that moves the focus out of the rows.
        for (int presses = 0; presses < 200; ++presses) {
            QTest::keyClick(window, Qt::Key_Tab);
            // A frame between two presses, as a user's pace leaves: the view lays out the rows it scrolled to.
            QSignalSpy frame(window, &QQuickWindow::frameSwapped);
            // Forces a frame even if nothing changed on screen, because the wait below needs one.
            // The spy is created before this call so that it cannot miss the signal.
            window->update();
            QVERIFY(frame.wait());
            QQuickItem *row = focusedRow();
            // No row focused means two different things: before the first row was reached, Tab is
            // still on its way to the list and goes on; afterwards it has left the list and the
            // walk is over.
            if (!row && rows.isEmpty())
                continue;
            if (!row)
                break;
            const qreal top = list->property("contentY").toReal();
            // The row's position and contentY are both in the coordinates of the list's content,
            // so they compare directly. One pixel of tolerance at each edge allows for rounding.
            QVERIFY2(row->y() >= top - 1 && row->y() + row->height() <= top + list->height() + 1,
                qPrintable(QStringLiteral("row %1 at %2-%3 out of the view's %4-%5")
                               .arg(rows.size())
                               .arg(row->y())
                               .arg(row->y() + row->height())
                               .arg(top)
                               .arg(top + list->height())));
            int index = -1;
            QVERIFY(QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, index), Q_ARG(qreal, row->x()),
                Q_ARG(qreal, row->y())));
            // A row may have several tab stops, and consecutive ones count once: stops in rows 0,
            // 0, 1, 1 are recorded as 0 1. Coming back to an earlier row is recorded again and
            // makes the comparison below fail.
            if (rows.isEmpty() || rows.last() != index)
                rows.append(index);
        }
        // The expected walk is 0, 1, 2 and so on up to the last row, each exactly once. A skipped,
        // repeated or misplaced row makes the two lists differ, and the message prints both.
        QList<int> topDown(list->property("count").toInt());
        std::iota(topDown.begin(), topDown.end(), 0);
        const auto text = [](const QList<int> &list) {
            QStringList texts;
            for (int index : list)
                texts.append(QString::number(index));
            return texts.join(QLatin1Char(' '));
        };
        QVERIFY2(rows == topDown, qPrintable(text(rows) + QStringLiteral(" for ") + text(topDown)));
    }

    // The list shows rows that scroll into view in the items of rows that left it: a reply field opened
    // and typed into stays with its own row.
    void replyFieldStaysWithItsRow()
    {
        PinnedAccountState *ann = _states.first();
        UserModel::instance()->setCurrentUserId(0);
        ActivityListModel *model = UserModel::instance()->currentActivityModel();
        QList<Activity> chats;
        // Each chat is one second older than the one before, so message 0 is the newest and
        // message 2 the third of them. The ids start far above those of the notifications used
        // earlier, so they don't clash.
        for (int i = 0; i < 20; ++i) {
            Activity chat;
            chat.type = Activity::NotificationType;
            chat.id = 9000 + i;
            chat.objectType = QStringLiteral("chat");
            chat.accName = ann->account()->displayName();
            chat.subject = QStringLiteral("Chat message %1").arg(i);
            chat.message = QStringLiteral("Are you there?");
            chat.dateTime = QDateTime::currentDateTime().addSecs(-i);
            chat.confabNotificationData.conversationToken = QStringLiteral("tok");
            chat.confabNotificationData.messageId = QString::number(i);
            ActivityLink reply;
            reply.label = QStringLiteral("Reply");
            reply.verb = QByteArrayLiteral("REPLY");
            reply.primary = true;
            chat.links.append(reply);
            model->addNotificationToActivityList(chat);
            chats.append(chat);
        }
        // Removes the rows again on every way out of the test. The guard refers to the list of
        // chats, which is declared before it and therefore still exists when it runs. The hide
        // guard below is declared later and so runs first.
        const auto removeChats = qScopeGuard([model, &chats] {
            for (const Activity &chat : std::as_const(chats))
                model->removeActivityFromActivityList(chat);
        });

        Systray *tray = Systray::instance();
        tray->showWindow();
        QQuickWindow *window = tray->trayWindow();
        const auto hide = qScopeGuard([tray] { tray->hideWindow(); });
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto *list = qobject_cast<QQuickItem *>(child(window, "activityList"));
        QVERIFY(list);
        QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtBeginning"));
        const auto title = [](QQuickItem *item) { return child(item, "titleLabel")->property("text").toString(); };
        const auto replyButton = [](QQuickItem *item) -> QObject * {
            for (QObject *button : children(item, "actionButton")) {
                if (button->property("text").toString() == QLatin1String("Reply"))
                    return button;
            }
            return nullptr;
        };

        // Guarded, because the list owns its row items and may delete them while scrolling. The
        // polled assignment leaves the item in the pointer once it has been found.
        QPointer<QQuickItem> first;
        QTRY_VERIFY(first = entry(window, QStringLiteral("Chat message 2")));
        QVERIFY(QMetaObject::invokeMethod(replyButton(first), "clicked"));
        QObject *field = child(first, "replyField");
        QVERIFY(field && field->property("visible").toBool());
        field->setProperty("text", QStringLiteral("Half a reply"));

        // Scrolled down a half view at a time, the list shows another row in the chat row's item.
        for (int step = 0; step < 100 && first && title(first) == QLatin1String("Chat message 2"); ++step) {
            // The loop ends when this same item carries another title, which means the list has
            // reused it for another row. Reaching the end of the list before that happens fails
            // here, as the test would then have proved nothing.
            QVERIFY(!list->property("atYEnd").toBool());
            // Half a view per step, so with a height of 400 the position goes 0, 200, 400. A frame
            // is drawn after each step to let the list lay out and reassign its items.
            list->setProperty("contentY", list->property("contentY").toReal() + list->height() / 2);
            QSignalSpy frame(window, &QQuickWindow::frameSwapped);
            window->update();
            QVERIFY(frame.wait());
        }
        // The item must still be alive and merely show another row. Had it been deleted, the
        // pointer would be null and the checks below would have nothing to look at.
        QVERIFY(first);
        QVERIFY(!first->property("replyFieldOpen").toBool());
        // The flag is already off at this point, while the field itself may be destroyed a little
        // later, so only this check waits.
        QTRY_VERIFY(!child(first, "replyField"));

        // Back at the top, the first row's reply field opens empty.
        QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtBeginning"));
        QPointer<QQuickItem> again;
        // The row may come back in a different item than before, so it is looked up again by its
        // title.
        QTRY_VERIFY(again = entry(window, QStringLiteral("Chat message 2")));
        QVERIFY(QMetaObject::invokeMethod(replyButton(again), "clicked"));
        field = child(again, "replyField");
        QVERIFY(field && field->property("visible").toBool());
        // The half-written text went away with the old field. An empty field shows that it neither
        // followed the item to another row nor came back with this one.
        QCOMPARE(field->property("text").toString(), QString());
    }
};

// Provides main() and the application object, which QMenu and the QML windows need before the
// first test runs. The class with Q_OBJECT is defined in this source file, so its generated moc
// code has to be included after it.
QTEST_MAIN(TestTrayWindow)
#include "tst_traywindow.moc"
