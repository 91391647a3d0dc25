// The choose-what-to-sync tree against the loopback fake server (scripted listings with sizes and
// the encryption flag) and against a real WebDAV server: rows, check-state rules, the black list
// and the size estimate.

#include "wizard/selectivesyncdialog.h"
#include "wizard/selectivesyncwidget.h"

#include "account/account.h"
#include "account/dummycredentials.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "davserver.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "modalanswer.h"
#include "services/accountfactory.h"
#include "testenv.h"
#include "utility.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <memory>

using namespace Kiv;
using Test::FakeDav;
using Test::Reply;

namespace {

// Has no slash at its end; callers add one. The last part must equal the user set in
// initTestCase(), because the account's requests go to that user's folder.
const QString davRoot = QStringLiteral("/remote.php/dav/files/u");

// One row of a scripted listing, as the fake server will report it.
struct Entry {
    QString path; // relative to the user's WebDAV root; folders end in "/", "" is the root
    // A negative size leaves the property out of the reply, which is not the same as reporting 0.
    qint64 size = -1;
    bool encrypted = false;
};

// Builds the body of a PROPFIND reply. As on a real server, the first entry should be the listed
// folder itself, followed by its direct children.
QByteArray listing(const QList<Entry> &entries)
{
    QByteArray responses;
    for (const Entry &entry : entries) {
        // The form of the path decides: "" and "Photos/" are collections, "notes.txt" is a file.
        const bool folder = entry.path.isEmpty() || entry.path.endsWith(QLatin1Char('/'));
        QByteArray props = folder ? "<d:resourcetype><d:collection/></d:resourcetype>" : "<d:resourcetype/>";
        if (entry.size >= 0)
            props += "<vd:size>" + QByteArray::number(entry.size) + "</vd:size>";
        if (entry.encrypted)
            props += "<vd:is-encrypted>1</vd:is-encrypted>";
        // The path is percent-encoded as a server would send it, with the slashes kept:
        // "Photos/2020/" becomes "/remote.php/dav/files/u/Photos/2020/".
        responses += FakeDav::davResponse(QString::fromLatin1(
                                              QUrl::toPercentEncoding(davRoot + QLatin1Char('/') + entry.path, "/")),
            props);
    }
    return FakeDav::multistatus(responses);
}

/// The account's root: four folders, an excluded one, a hidden one and two files (90 bytes).
const QList<Entry> rootEntries = {
    {"", 5000},
    {"Documents/", 300},
    {"Photos/", 2048},
    {"Vault/", 100, true},
    {"Music/", 10},
    {"Old~/", 7},
    {".config/", 40},
    {"notes.txt", 60},
    {"todo.txt", 30},
};

// Searches the direct children only, by the text of column 0, and returns null when there is none
// with that name.
QTreeWidgetItem *childNamed(QTreeWidgetItem *parent, const QString &name)
{
    for (int i = 0; i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == name)
            return parent->child(i);
    }
    return nullptr;
}

// Keeps the order of the rows in the tree, which sortsBySizeInBytes() relies on. Tests that do not
// care about the order pass the result through sorted().
QStringList childNames(QTreeWidgetItem *parent)
{
    QStringList names;
    for (int i = 0; i < parent->childCount(); ++i)
        names.append(parent->child(i)->text(0));
    return names;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

// One fake server and one account serve all tests, while each test builds its own widget. init()
// restores the scripted listings, so a test may replace a route without touching the next one.
class TestSelectiveSync : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Test::TestEnv> _env;
    AccountManager _accountManager;
    std::unique_ptr<Test::FakeServer> _server;
    AccountPtr _account;

    // Starts the first listing and returns before the reply is in. Callers go on with
    // waitForTop(), or look at the loading label before any event has been handled. Without a
    // folder manager nothing hides the hidden folders.
    std::unique_ptr<SelectiveSyncWidget> makeWidget(const QString &folder, const QStringList &blackList,
        const FolderMan *folderMan = nullptr)
    {
        auto widget = std::make_unique<SelectiveSyncWidget>(_account, folderMan);
        widget->setFolderInfo(folder, QStringLiteral("Root"), blackList);
        return widget;
    }

    static QTreeWidget *treeOf(QWidget *widget) { return widget->findChild<QTreeWidget *>(); }
    static QLabel *loadingLabelOf(QWidget *widget)
    {
        return treeOf(widget)->findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
    }

    /// Waits until the first listing filled the tree; returns the top item.
    static QTreeWidgetItem *waitForTop(QWidget *widget)
    {
        QTreeWidget *tree = treeOf(widget);
        // The top item appears only with a successful listing, so a failed one ends in null after
        // 10 seconds.
        if (!QTest::qWaitFor([tree] { return tree->topLevelItem(0) != nullptr; }, 10000))
            return nullptr;
        return tree->topLevelItem(0);
    }

    // The root is asked for with a slash at its end, ".../u/", and folders below it without one,
    // ".../u/Photos". The tests count requests under these same paths. A second call for a folder
    // has to replace its earlier listing.
    void routeFolder(const QString &relativeFolder, const QList<Entry> &entries)
    {
        const QString path = relativeFolder.isEmpty() ? davRoot + QLatin1Char('/')
                                                      : davRoot + QLatin1Char('/') + relativeFolder;
        _server->route("PROPFIND", path, Reply::xml(listing(entries)));
    }

    /// Expands the item and waits for the listing of its folder to arrive.
    bool expandAndWait(QTreeWidgetItem *item, int expectedChildren)
    {
        // expectedChildren must differ from the present number of children, otherwise the wait is
        // over before the listing has arrived. Files do not count, since they get no rows.
        item->setExpanded(true);
        return QTest::qWaitFor([item, expectedChildren] { return item->childCount() == expectedChildren; }, 10000);
    }

private slots:
    void initTestCase()
    {
        _env = std::make_unique<Test::TestEnv>();
        QVERIFY(_env->isValid());
        _server = std::make_unique<Test::FakeServer>();
        // Must come before url() is read for the account below.
        QVERIFY(_server->listen());
        _account = AccountFactory::create();
        _account->setUrl(_server->url());
        _account->setDavUser(QStringLiteral("u"));
        _account->setCredentials(new HttpCredentials(QStringLiteral("u"), QStringLiteral("p")));
    }

    void init()
    {
        _server->clearRoutes();
        // Request counts start from zero in each test, so a test can expect exact numbers.
        _server->clearRequests();
        routeFolder(QString(), rootEntries);
        // The parts add up to the folder's own size: 1024 + 1000 + 24 = 2048.
        routeFolder(QStringLiteral("Photos"),
            {{"Photos/", 2048}, {"Photos/2020/", 1024}, {"Photos/2021/", 1000}, {"Photos/cover.jpg", 24}});
        routeFolder(QStringLiteral("Vault"), {{"Vault/", 100}, {"Vault/Inner/", 50}});
    }

    void cleanupTestCase()
    {
        // Taken down in reverse order: the account that talks to the server goes first, the
        // environment last.
        _account.reset();
        _server.reset();
        _env.reset();
    }

    void listsFoldersWithSizes()
    {
        // The folder may be given as "/" or as an empty string; both list the account's root.
        auto widget = makeWidget(QStringLiteral("/"), {});
        QTreeWidgetItem *top = waitForTop(widget.get());
        QVERIFY(top);

        QCOMPARE(top->text(0), QStringLiteral("Root"));
        QCOMPARE(top->checkState(0), Qt::Checked);
        // Column 1 keeps the raw number of bytes in the user role. Its text is only the readable
        // form.
        QCOMPARE(top->data(1, Qt::UserRole).toLongLong(), 5000);
        QVERIFY(top->isExpanded());
        QVERIFY(loadingLabelOf(widget.get())->isHidden());
        // Files are no rows; the excluded "Old~" never shows; hidden names do while nothing hides them.
        QCOMPARE(sorted(childNames(top)), (QStringList{".config", "Documents", "Music", "Photos", "Vault"}));

        QTreeWidgetItem *photos = childNamed(top, QStringLiteral("Photos"));
        QCOMPARE(photos->checkState(0), Qt::Checked);
        // Row paths have no slash at their end, unlike the entries of the black list: "Photos"
        // here, "Photos/" there.
        QCOMPARE(photos->data(0, Qt::UserRole).toString(), QStringLiteral("Photos"));
        QCOMPARE(photos->toolTip(0), QStringLiteral("Photos"));
        QCOMPARE(photos->text(1), Utility::octetsToString(2048));
        QCOMPARE(photos->data(1, Qt::UserRole).toLongLong(), 2048);
        // The row has no children yet, but must offer the expander, because expanding is what
        // loads the next level.
        QCOMPARE(photos->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);

        QCOMPARE(widget->createBlackList(), QStringList());
        // With everything checked the estimate is the size reported for the root. The listed
        // entries would only add up to 2595.
        QCOMPARE(widget->estimatedSize(), qint64(5000));
        QVERIFY(widget->sizeHint().width() >= 600 && widget->sizeHint().height() >= 600);

        const auto requests = _server->requests("PROPFIND", davRoot + QLatin1Char('/'));
        // Only the root was asked for; deeper levels are listed when their row is expanded.
        QCOMPARE(requests.size(), 1);
        for (const char *property : {"resourcetype", "size", "is-encrypted"})
            QVERIFY2(requests.first().body.contains(property), requests.first().body.constData());
    }

    void nothingSelectedStartsUnchecked()
    {
        // The single entry "/" stands for "nothing selected".
        auto widget = makeWidget(QString(), {QStringLiteral("/")});
        QTreeWidgetItem *top = waitForTop(widget.get());
        QVERIFY(top);

        for (int i = 0; i < top->childCount(); ++i)
            QCOMPARE(top->child(i)->checkState(0), Qt::Unchecked);
        // The files lying directly in the folder are synced in any case, so the top never drops to
        // unchecked here.
        QCOMPARE(top->checkState(0), Qt::PartiallyChecked);
        const QStringList firstLevel{".config/", "Documents/", "Music/", "Photos/", "Vault/"};
        // Once the listing is in, the entry "/" has been replaced by one entry for each
        // first-level folder. That keeps the old list comparable with a newly created one.
        QCOMPARE(sorted(widget->oldBlackList()), firstLevel);
        QCOMPARE(sorted(widget->createBlackList()), firstLevel);
        // Only the files lying directly in the folder are left.
        QCOMPARE(widget->estimatedSize(), qint64(90));
    }

    void uncheckingTheTopUnchecksEverything()
    {
        auto widget = makeWidget(QString(), {});
        QTreeWidgetItem *top = waitForTop(widget.get());
        QVERIFY(top);

        top->setCheckState(0, Qt::Unchecked);

        // The request to uncheck the top is turned into a partial check, for the same reason as
        // above, while it is passed down to the children in full.
        QCOMPARE(top->checkState(0), Qt::PartiallyChecked);
        for (int i = 0; i < top->childCount(); ++i)
            QCOMPARE(top->child(i)->checkState(0), Qt::Unchecked);
        QCOMPARE(sorted(widget->createBlackList()),
            (QStringList{".config/", "Documents/", "Music/", "Photos/", "Vault/"}));

        // Works from the partial state as well and checks all children again.
        top->setCheckState(0, Qt::Checked);
        QCOMPARE(widget->createBlackList(), QStringList());
    }

    void checkStatesClimbAndDescend()
    {
        // The entry lies one level below what the first listing shows, so the state of "Photos"
        // must come from the old list alone.
        auto widget = makeWidget(QString(), {QStringLiteral("Photos/2020/")});
        QTreeWidgetItem *top = waitForTop(widget.get());
        QVERIFY(top);
        QTreeWidgetItem *photos = childNamed(top, QStringLiteral("Photos"));
        QCOMPARE(photos->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(top->checkState(0), Qt::PartiallyChecked);
        // Never listed below: the old entries stand, and the size cannot be told.
        QCOMPARE(widget->createBlackList(), QStringList{"Photos/2020/"});
        // "Photos" is partly checked but its children are unknown, so its share cannot be worked
        // out. -1 stands for that, not for an empty folder.
        QCOMPARE(widget->estimatedSize(), qint64(-1));

        // Two rows, 2020 and 2021; cover.jpg gets none.
        QVERIFY(expandAndWait(photos, 2));
        QTreeWidgetItem *y2020 = childNamed(photos, QStringLiteral("2020"));
        QTreeWidgetItem *y2021 = childNamed(photos, QStringLiteral("2021"));
        QCOMPARE(y2020->checkState(0), Qt::Unchecked);
        QCOMPARE(y2020->data(0, Qt::UserRole).toString(), QStringLiteral("Photos/2020"));
        QCOMPARE(y2021->checkState(0), Qt::Checked);
        QCOMPARE(widget->createBlackList(), QStringList{"Photos/2020/"});
        // Documents, Music, Vault, .config, Photos/2021 and the two files in the root, 1540 in
        // all. Photos/2020 is left out, and the 24 bytes of cover.jpg are not part of the sum.
        QCOMPARE(widget->estimatedSize(), qint64(300 + 10 + 100 + 40 + 1000 + 90));

        // The last unchecked child checked: the parent becomes checked, and so does the top.
        y2020->setCheckState(0, Qt::Checked);
        QCOMPARE(photos->checkState(0), Qt::Checked);
        QCOMPARE(top->checkState(0), Qt::Checked);
        QCOMPARE(widget->createBlackList(), QStringList());
        QCOMPARE(widget->estimatedSize(), qint64(5000));

        // Unchecking a folder unchecks what lies below it and marks the parents.
        photos->setCheckState(0, Qt::Unchecked);
        QCOMPARE(y2020->checkState(0), Qt::Unchecked);
        QCOMPARE(y2021->checkState(0), Qt::Unchecked);
        QCOMPARE(top->checkState(0), Qt::PartiallyChecked);
        // The entry of the parent covers everything below it, so 2020 and 2021 are not listed as
        // well.
        QCOMPARE(widget->createBlackList(), QStringList{"Photos/"});

        // Expanding again lists again; rows found by name keep their state.
        const int requestsBefore = _server->requests("PROPFIND", davRoot + QStringLiteral("/Photos")).size();
        // Created before the row is expanded, so that the reply cannot slip past it.
        QSignalSpy replies(_account->networkAccessManager(), &QNetworkAccessManager::finished);
        // Expanding a row that is already expanded changes nothing, so it has to be collapsed
        // first.
        photos->setExpanded(false);
        photos->setExpanded(true);
        QVERIFY(replies.wait());
        // Lets work that is still queued after the reply run before the rows are looked at.
        QCoreApplication::processEvents();
        QCOMPARE(_server->requests("PROPFIND", davRoot + QStringLiteral("/Photos")).size(), requestsBefore + 1);
        QCOMPARE(photos->childCount(), 2);
        // The old pointer is used on purpose: the row must have been kept and updated, not
        // replaced by a new one.
        QCOMPARE(y2020->checkState(0), Qt::Unchecked);
    }

    void oldEntryBelowARowDecidesItsState_data()
    {
        QTest::addColumn<QStringList>("oldBlackList");
        QTest::addColumn<int>("photosState");
        QTest::addColumn<QStringList>("blackList");

        QTest::newRow("entry below") << QStringList{"Photos/2020/"} << int(Qt::PartiallyChecked)
                                     << QStringList{"Photos/2020/"};
        // The entry below comes first and alone would give a partial check. The folder's own
        // entry, found later, must still win, and the new list shrinks to "Photos/".
        QTest::newRow("own path wins, also after an entry below")
            << QStringList{"Photos/2020/", "Photos/"} << int(Qt::Unchecked) << QStringList{"Photos/"};
        // "PhotosX/" begins with "Photos" but not with "Photos/", so the comparison has to include
        // the slash.
        QTest::newRow("a sibling with the same beginning is not below")
            << QStringList{"Photos/2020/", "PhotosX/"} << int(Qt::PartiallyChecked) << QStringList{"Photos/2020/"};
    }

    void oldEntryBelowARowDecidesItsState()
    {
        QFETCH(QStringList, oldBlackList);
        QFETCH(int, photosState);
        QFETCH(QStringList, blackList);

        QList<Entry> entries = rootEntries;
        entries.append({"PhotosX/", 5});
        // Replaces the root listing from init(). It must be in place before the widget is made,
        // because that starts the request.
        routeFolder(QString(), entries);
        auto widget = makeWidget(QString(), oldBlackList);
        QTreeWidgetItem *top = waitForTop(widget.get());
        QVERIFY(top);
        QCOMPARE(int(childNamed(top, QStringLiteral("Photos"))->checkState(0)), photosState);

        // "PhotosX" chosen again: only the never-listed "Photos" keeps its old entries.
        childNamed(top, QStringLiteral("PhotosX"))->setCheckState(0, Qt::Checked);
        // "Photos" was never expanded, so an old entry below it can only come from the old list.
        // The re-checked "PhotosX" must not bring its entry back.
        QCOMPARE(widget->createBlackList(), blackList);
    }

    void encryptedFolderHidesItsSubfolders_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("account root") << QString();
        QTest::newRow("folder below the root") << QStringLiteral("Team");
    }

    void encryptedFolderHidesItsSubfolders()
    {
        QFETCH(QString, folder);
        // Either empty or "Team/". As the first entry of the listing it is the listed folder
        // itself.
        const QString prefix = folder.isEmpty() ? QString() : folder + QLatin1Char('/');
        // Only this listing marks "Vault" as encrypted. Its own listing below does report a
        // subfolder, so it is up to the widget to leave that out.
        routeFolder(folder, {{prefix, 500}, {prefix + "Vault/", 100, true}, {prefix + "Open/", 10}});
        routeFolder(prefix + "Vault", {{prefix + "Vault/", 100}, {prefix + "Vault/Inner/", 50}});
        routeFolder(prefix + "Open", {{prefix + "Open/", 10}, {prefix + "Open/Inner/", 5}});

        auto widget = makeWidget(folder, {});
        QTreeWidgetItem *top = waitForTop(widget.get());
        QVERIFY(top);
        QTreeWidgetItem *vault = childNamed(top, QStringLiteral("Vault"));
        QVERIFY(vault);

        // The counterpart without encryption: built the same way, it does show its subfolder.
        QVERIFY(expandAndWait(childNamed(top, QStringLiteral("Open")), 1));
        QSignalSpy replies(_account->networkAccessManager(), &QNetworkAccessManager::finished);
        // expandAndWait() is of no use here, because no children are expected and it would return
        // at once. The test waits for the reply instead.
        vault->setExpanded(true);
        QVERIFY(replies.wait());
        QCoreApplication::processEvents();
        // Shows that the listing was really asked for, so the missing rows are not due to a
        // missing request.
        QCOMPARE(_server->requests("PROPFIND", davRoot + QLatin1Char('/') + prefix + QStringLiteral("Vault")).size(),
            1);
        QCOMPARE(vault->childCount(), 0);
    }

    void hiddenFoldersFollowTheFolderManager()
    {
        // A configured sync folder that ignores hidden files makes the tree leave them out.
        AccountPtr other = AccountManager::createAccount();
        // This account only owns the configured folder. The tree still lists through the shared
        // _account and its fake server.
        other->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        auto *credentials = new DummyCredentials;
        credentials->_user = QStringLiteral("alice");
        other->setCredentials(credentials);
        AccountState *state = _accountManager.addAccount(other);
        QVERIFY(state);
        {
            // The inner block ends the life of the widget and the folder manager before the
            // account manager is shut down.
            FolderMan folderMan(&_accountManager);
            FolderDefinition definition;
            definition.alias = QStringLiteral("hidden");
            definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("local/hidden")));
            definition.targetPath = QStringLiteral("/");
            QVERIFY(folderMan.addFolder(state, definition));
            folderMan.setIgnoreHiddenFiles(true);
            // Makes sure that the setting took hold before the tree is built with it.
            QVERIFY(folderMan.ignoreHiddenFiles());

            auto widget = makeWidget(QString(), {}, &folderMan);
            QTreeWidgetItem *top = waitForTop(widget.get());
            QVERIFY(top);
            // The same root listing as before, now without ".config".
            QCOMPARE(sorted(childNames(top)), (QStringList{"Documents", "Music", "Photos", "Vault"}));
        }
        _accountManager.shutdown();
    }

    void emptyOrFailedListing_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");

        const QString none = QStringLiteral("No subfolders currently on the server.");
        // Status 207 is a successful listing without folders. A missing folder gets the same
        // message, while another error must not be mistaken for an empty folder.
        QTest::newRow("only the folder itself") << 207 << none;
        QTest::newRow("not found") << 404 << none;
        QTest::newRow("server error") << 500
                                      << QStringLiteral("An error occurred while loading the list of sub folders.");
    }

    void emptyOrFailedListing()
    {
        QFETCH(int, status);
        QFETCH(QString, message);

        // The successful row contains the folder itself and one file, neither of which counts as a
        // subfolder.
        _server->route("PROPFIND", davRoot + QLatin1Char('/'),
            status == 207 ? Reply::xml(listing({{"", 50}, {"a.txt", 50}})) : Reply::text(status));
        auto widget = makeWidget(QString(), {});
        QLabel *loading = loadingLabelOf(widget.get());
        // No event has been handled since the request went out, so the reply cannot have changed
        // the label yet.
        QCOMPARE(loading->text(), QStringLiteral("Loading …"));
        QVERIFY(!loading->isHidden());

        QTRY_COMPARE(loading->text(), message);
        QVERIFY(!loading->isHidden());
        QVERIFY(!treeOf(widget.get())->topLevelItem(0));
        QCOMPARE(widget->createBlackList(), QStringList());
        // Unknown even for the row whose listing reported 50 bytes, since no top item was made.
        QCOMPARE(widget->estimatedSize(), qint64(-1));

        // A new listing starts over; the label keeps the last text until the rows arrive.
        routeFolder(QString(), rootEntries);
        // The same widget is used again, which shows that a failed listing does not keep a later
        // one from filling the tree.
        widget->setFolderInfo(QString(), QStringLiteral("Root"), {});
        QCOMPARE(loading->text(), message);
        QVERIFY(waitForTop(widget.get()));
        QVERIFY(loading->isHidden());
    }

    void sortsBySizeInBytes()
    {
        auto widget = makeWidget(QString(), {});
        QTreeWidgetItem *top = waitForTop(widget.get());
        QVERIFY(top);

        // Sorts on the raw bytes: 10, 40, 100, 300, 2048.
        treeOf(widget.get())->sortByColumn(1, Qt::AscendingOrder);
        // By text "2 KB" would come before "300 B".
        QCOMPARE(childNames(top), (QStringList{"Music", ".config", "Vault", "Documents", "Photos"}));
    }

    void dialog_data()
    {
        QTest::addColumn<QDialogButtonBox::StandardButton>("button");
        QTest::addColumn<int>("result");

        QTest::newRow("OK") << QDialogButtonBox::Ok << int(QDialog::Accepted);
        QTest::newRow("Cancel") << QDialogButtonBox::Cancel << int(QDialog::Rejected);
    }

    void dialog()
    {
        QFETCH(QDialogButtonBox::StandardButton, button);
        QFETCH(int, result);

        // "Music/" is unchecked from the start and has to appear in both lists later on.
        SelectiveSyncDialog dialog(_account, nullptr, QStringLiteral("/"), {QStringLiteral("Music/")});
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Choose What to Sync"));
        QTreeWidgetItem *top = waitForTop(&dialog);
        QVERIFY(top);
        QCOMPARE(top->text(0), QStringLiteral("/"));
        // Changed before exec(), so both rows leave the dialog with the same edited tree.
        childNamed(top, QStringLiteral("Documents"))->setCheckState(0, Qt::Unchecked);

        // Must be registered first, because exec() blocks until the dialog is closed.
        Test::answerNextModal(
            [button](QWidget *modal) { modal->findChild<QDialogButtonBox *>()->button(button)->click(); });
        QCOMPARE(dialog.exec(), result);
        // The list reflects the tree after Cancel too, so a caller has to look at the result
        // before using it. The old list keeps only the entry that was passed in.
        QCOMPARE(sorted(dialog.createBlackList()), (QStringList{"Documents/", "Music/"}));
        QCOMPARE(dialog.oldBlackList(), QStringList{"Music/"});
        // Photos, Vault, .config and the files in the root, 2278 in all; Documents with 300 and
        // Music with 10 are left out.
        QCOMPARE(dialog.estimatedSize(), qint64(2048 + 100 + 40 + 90));
    }

    void realWebDavServer()
    {
        Test::DavServer dav;
        QString error;
        QVERIFY2(dav.start(&error), qPrintable(error));
        // "Deep" gives "Beta" a child of its own, which the second expansion below waits for.
        for (const char *dir : {"Alpha/Beta", "Gamma", "Alpha/Beta/Deep"})
            QVERIFY(QDir().mkpath(dav.dataDir() + QLatin1Char('/') + QString::fromLatin1(dir)));
        QFile file(dav.dataDir() + QStringLiteral("/top.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("12345");
        file.close();

        // The shared account points to the fake server, so this test uses one of its own with the
        // login of the real server.
        AccountPtr account = AccountFactory::create();
        account->setUrl(dav.baseUrl());
        account->setDavUser(dav.user());
        account->setCredentials(new HttpCredentials(dav.user(), dav.password()));

        SelectiveSyncWidget widget(account, nullptr);
        widget.setFolderInfo(QString(), QStringLiteral("Root"), {});
        QTreeWidgetItem *top = waitForTop(&widget);
        QVERIFY(top);
        QCOMPARE(sorted(childNames(top)), (QStringList{"Alpha", "Gamma"}));

        QTreeWidgetItem *alpha = childNamed(top, QStringLiteral("Alpha"));
        QVERIFY(expandAndWait(alpha, 1));
        QTreeWidgetItem *beta = childNamed(alpha, QStringLiteral("Beta"));
        QVERIFY(beta);
        // The path is put together from the account's root, not from the parent row alone.
        QCOMPARE(beta->data(0, Qt::UserRole).toString(), QStringLiteral("Alpha/Beta"));
        QVERIFY(expandAndWait(beta, 1));

        beta->setCheckState(0, Qt::Unchecked);
        childNamed(top, QStringLiteral("Gamma"))->setCheckState(0, Qt::Unchecked);
        // "Beta" is the only child of "Alpha", yet unchecking it leaves "Alpha" partly checked.
        // The black list therefore names "Alpha/Beta/" and not "Alpha/".
        QCOMPARE(alpha->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(widget.createBlackList(), (QStringList{"Alpha/Beta/", "Gamma/"}));
        // A plain WebDAV server knows no "size" property, so there is nothing to add up.
        QCOMPARE(widget.estimatedSize(), qint64(0));
    }
};

QTEST_MAIN(TestSelectiveSync)
#include "tst_selectivesync.moc"
