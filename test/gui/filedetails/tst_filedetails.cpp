#include "accessibletree.h"
#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "activities/quickmanagers.h"
#include "filedetails/datefieldbackend.h"
#include "filedetails/filedetails.h"
#include "filedetails/filetagmodel.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "network/simplenetworkjob.h"
#include "services/accountfactory.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "tray/accessiblequickitems.h"
#include "tray/imageprovider.h"
#include "tray/svgimageprovider.h"
#include "tray/trayimageprovider.h"

#include "fakedav.h"
#include "fakeserver.h"
#include "qmlwarnings.h"
#include "quickviews.h"
#include "testenv.h"
#include "testfiles.h"
#include "trayaccountfixture.h"

#include <QAbstractItemModelTester>
#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

#include <unistd.h>

Q_IMPORT_QML_PLUGIN(com_corvane_desktopclientPlugin)

using namespace Kiv;
using namespace Kiv::Test;

namespace {

qint64 utcMidnight(int y, int m, int d)
{
    return QDateTime(QDate(y, m, d), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
}

QVariantMap sharingCapabilities()
{
    return {{QStringLiteral("files_sharing"),
        QVariantMap{{QStringLiteral("api_enabled"), true}, {QStringLiteral("resharing"), true},
            {QStringLiteral("default_permissions"), 31},
            {QStringLiteral("public"), QVariantMap{{QStringLiteral("enabled"), true}}}}}};
}

QByteArray pngBytes()
{
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::darkCyan);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return buffer.data();
}

/// An engine as the tray sets it up: the module's import path, the three image providers and the items' states
/// for assistive technology.
void setUpEngine(QQmlEngine &engine, AccountManager *accountManager)
{
    installAccessibleQuickItems();
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.addImageProvider(QStringLiteral("avatars"), new ImageProvider(accountManager));
    engine.addImageProvider(QStringLiteral("svgimage-custom-color"), new Ui::SvgImageProvider);
    engine.addImageProvider(QStringLiteral("tray-image-provider"), new TrayImageProvider(accountManager));
}

/// Whether an image has loaded a picture; a provider's empty answer leaves it "ready" but blank.
bool showsPicture(const QQuickItem *image)
{
    return image->property("status").toInt() == 1 /* Image.Ready */ && image->implicitWidth() > 0;
}

/// The images below an object that are shown (an item is visible only while its parents are) and
/// have a source.
QList<QQuickItem *> shownImages(QObject *root)
{
    QList<QQuickItem *> images;
    for (QQuickItem *item : root->findChildren<QQuickItem *>()) {
        if (item->inherits("QQuickImage") && item->isVisible() && !item->property("source").toUrl().isEmpty())
            images.append(item);
    }
    return images;
}

} // namespace

class TestFileDetails : public QObject {
    Q_OBJECT

    AccountManager _accountManager;

private slots:
    void initTestCase() { activateAccessibility(); }

    void init() { failOnQmlWarnings(); }

    void dateFormats_data()
    {
        QTest::addColumn<QString>("shortFormat");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("leadingZero");
        QTest::newRow("US") << "M/d/yy"
                            << "M/d/yyyy"
                            << "MM/d/yyyy";
        QTest::newRow("German") << "dd.MM.yy"
                                << "dd.MM.yyyy"
                                << "dd.MM.yyyy";
        QTest::newRow("four-digit year") << "yyyy-MM-dd"
                                         << "yyyy-MM-dd"
                                         << "yyyy-MM-dd";
    }

    void dateFormats()
    {
        QFETCH(QString, shortFormat);
        QFETCH(QString, format);
        QFETCH(QString, leadingZero);
        QCOMPARE(Quick::DateFieldBackend::fourDigitYearFormat(shortFormat), format);
        QCOMPARE(Quick::DateFieldBackend::leadingZeroMonthFormat(format), leadingZero);
    }

    void dateTextRoundTrip()
    {
        Quick::DateFieldBackend backend;
        backend.setDate(QDate(2024, 5, 31));
        const QString text = backend.dateString();
        backend.setDate(QDate(2020, 1, 1));
        QSignalSpy valid(&backend, &Quick::DateFieldBackend::validDateChanged);
        backend.setDateString(text);
        QCOMPARE(backend.date(), QDate(2024, 5, 31));
        QVERIFY(backend.validDate());
        backend.setDateString(QStringLiteral("not a date"));
        QVERIFY(!backend.date().isValid());
        QVERIFY(!backend.validDate());
        QCOMPARE(valid.count(), 2);
    }

    void dateBounds_data()
    {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<qint64>("minimum");
        QTest::addColumn<qint64>("maximum");
        QTest::addColumn<bool>("valid");
        const qint64 min = utcMidnight(2024, 5, 10);
        const qint64 max = utcMidnight(2024, 5, 20);
        QTest::newRow("on minimum") << QDate(2024, 5, 10) << min << max << true;
        QTest::newRow("on maximum") << QDate(2024, 5, 20) << min << max << true;
        QTest::newRow("before minimum") << QDate(2024, 5, 9) << min << max << false;
        QTest::newRow("after maximum") << QDate(2024, 5, 21) << min << max << false;
        QTest::newRow("minimum at the epoch is ignored") << QDate(1960, 1, 1) << qint64(0) << max << true;
    }

    void dateBounds()
    {
        QFETCH(QDate, date);
        QFETCH(qint64, minimum);
        QFETCH(qint64, maximum);
        QFETCH(bool, valid);
        Quick::DateFieldBackend backend;
        backend.setDate(date);
        backend.setMinimumDateMsecs(minimum);
        backend.setMaximumDateMsecs(maximum);
        QCOMPARE(backend.validDate(), valid);
    }

    void dateMsecsAreUtcDays()
    {
        Quick::DateFieldBackend backend;
        backend.setDateMsecs(utcMidnight(2024, 5, 31));
        QCOMPARE(backend.date(), QDate(2024, 5, 31));
        QCOMPARE(backend.dateMsecs(), utcMidnight(2024, 5, 31));
        backend.setMaximumDateMsecs(utcMidnight(2024, 6, 1));
        QSignalSpy changed(&backend, &Quick::DateFieldBackend::maximumDateChanged);
        backend.setMaximumDateMsecs(utcMidnight(2024, 6, 1));
        QCOMPARE(changed.count(), 0);
    }

    void lastChangedText_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("59 s") << qint64(59) << "59 second(s) ago";
        QTest::newRow("60 s") << qint64(60) << "1 minute(s) ago";
        QTest::newRow("hours") << qint64(7300) << "2 hour(s) ago";
        QTest::newRow("30 days") << qint64(2592000) << "1 month(s) ago";
        QTest::newRow("360 days") << qint64(31104000) << "1 year(s) ago";
        QTest::newRow("future") << qint64(-5) << "-5 second(s) ago";
    }

    void lastChangedText()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(FileDetails::lastChangedText(seconds), text);
    }

    void fileOutsideSyncFolders()
    {
        TestEnv env;
        const QString path = env.writeFile(QStringLiteral("loose.bin"), QByteArray(1536, 'x'));
        FileDetails details;
        QSignalSpy changed(&details, &FileDetails::fileChanged);
        details.setLocalPath(path);
        QCOMPARE(details.name(), QStringLiteral("loose.bin"));
        QCOMPARE(details.sizeString(), QLocale().formattedDataSize(1536, 2, QLocale::DataSizeIecFormat));
        QVERIFY(details.sizeString().contains(QStringLiteral("KiB")));
        QVERIFY(details.lockExpireString().isEmpty());
        QVERIFY(details.sharingAvailable());
        QVERIFY(!details.fileTagModel());
        details.setLocalPath(QString());
        QCOMPARE(details.localPath(), path);
    }

    // Every window watches its file through one inotify instance (the user's limit of them is small
    // and shared by all programs); each still sees its own file change, also after another window on
    // the same file closed.
    void windowsShareOneFileWatcher()
    {
        TestEnv env;
        const QString first = env.writeFile(QStringLiteral("first.txt"), "1");
        const QString second = env.writeFile(QStringLiteral("second.txt"), "2");
        const int before = inotifyInstances();
        std::vector<std::unique_ptr<FileDetails>> windows;
        for (int i = 0; i < 8; ++i) {
            windows.push_back(std::make_unique<FileDetails>());
            windows.back()->setLocalPath(i % 2 ? second : first);
        }
        QVERIFY2(inotifyInstances() - before <= 1,
            qPrintable(QStringLiteral("%1 inotify instances more").arg(inotifyInstances() - before)));

        QSignalSpy lastOnFirst(windows.at(6).get(), &FileDetails::fileChanged);
        QSignalSpy onSecond(windows.at(7).get(), &FileDetails::fileChanged);
        windows.at(0).reset();
        windows.at(2).reset();
        env.writeFile(QStringLiteral("first.txt"), "first, longer now");
        QVERIFY(lastOnFirst.wait());
        QCOMPARE(windows.at(6)->sizeString(), QLocale().formattedDataSize(17, 2, QLocale::DataSizeIecFormat));
        QCOMPARE(onSecond.size(), 0);

        // A window moved to another file watches that one, no longer the old.
        windows.at(4)->setLocalPath(second);
        QSignalSpy moved(windows.at(4).get(), &FileDetails::fileChanged);
        env.writeFile(QStringLiteral("second.txt"), "second, changed");
        QVERIFY(moved.wait());
        QTRY_VERIFY(onSecond.size() >= 1);
        windows.clear();
        QVERIFY(inotifyInstances() - before <= 1);
    }

    void tagsFromPropfind()
    {
        TestEnv env;
        FakeServer server;
        QVERIFY(server.listen());
        auto account = AccountFactory::create();
        account->setUrl(server.url());
        account->setCredentials(new HttpCredentials(QStringLiteral("user"), QStringLiteral("secret")));
        account->setDavUser(QStringLiteral("user"));
        FakeDav dav(&server, QStringLiteral("user"));
        dav.addFile(QStringLiteral("Docs/a.txt"), "a");
        dav.setProperty(QStringLiteral("Docs/a.txt"), "vd:tags", "<vd:tag>a</vd:tag><vd:tag>b</vd:tag>");
        dav.setProperty(QStringLiteral("Docs/a.txt"), "vd:system-tags",
            "<vd:system-tag can-assign=\"true\">c</vd:system-tag><vd:system-tag can-assign=\"true\">d</vd:system-tag>"
            "<vd:system-tag can-assign=\"false\">e</vd:system-tag>");

        FileTagModel model(QStringLiteral("/Docs/a.txt"), account);
        QAbstractItemModelTester tester(&model);
        QTRY_COMPARE(model.totalTags(), 5);
        QCOMPARE(model.rowCount(), 5);
        QCOMPARE(model.index(0).data().toString(), QStringLiteral("a"));
        QCOMPARE(model.index(2).data().toString(), QStringLiteral("c"));
        const auto request = server.requests().first();
        QVERIFY(request.body.contains("tags"));
        QVERIFY(request.body.contains("system-tags"));

        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.setMaxTags(3);
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.overflowTagsString(), QStringLiteral("d, e"));
        QCOMPARE(reset.count(), 1);
        model.setMaxTags(10);
        QCOMPARE(model.rowCount(), 5);
        QCOMPARE(reset.count(), 2); // the grown list is announced too
        QVERIFY(model.overflowTagsString().isEmpty());
    }

    void emptyPathSendsNothing()
    {
        FakeServer server;
        QVERIFY(server.listen());
        auto account = AccountFactory::create();
        account->setUrl(server.url());
        QTest::ignoreMessage(QtWarningMsg,
            "Cannot fetch filetags as account is null, or server relative path is empty");
        FileTagModel model(QString(), account);
        // A request of the account's own, sent afterwards, has come back: the model sent none before it.
        QSignalSpy probed(account->sendRequest("GET", server.url(QStringLiteral("/probe"))), &QObject::destroyed);
        QVERIFY(probed.wait(10000));
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().path, QStringLiteral("/probe"));
    }

    void fileDetailsWindowLoads()
    {
        TestEnv env;
        const QString path = env.writeFile(QStringLiteral("window.txt"), "hello");
        QQmlEngine engine;
        setUpEngine(engine, &_accountManager);
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport com.corvane.desktopclient\n"
                          "FileDetailsWindow { visible: true }",
            QUrl(QStringLiteral("qrc:/test.qml")));
        std::unique_ptr<QObject> root(component.createWithInitialProperties({{QStringLiteral("localPath"), path}}));
        QVERIFY2(root, qPrintable(component.errorString()));
        auto *window = qobject_cast<QQuickWindow *>(root.get());
        QVERIFY(window);
        QTRY_VERIFY(window->title().contains(QStringLiteral("window.txt")));
        QCOMPARE(window->width(), 400);
        auto *name = root->findChild<QQuickItem *>(QStringLiteral("fileNameLabel"));
        QVERIFY(name);
        QCOMPARE(name->property("text").toString(), QStringLiteral("window.txt"));
        // Outside a sync folder there is no share model and the share editor parts stay unloaded.
        QVERIFY(root->findChild<QQuickItem *>(QStringLiteral("sharingTab")));

        // As a screen reader walks it: the panel, the page and the tab list named after the file.
        QVERIFY(QTest::qWaitForWindowExposed(window));
        for (const auto &[role, text] :
            {std::pair{QAccessible::LayeredPane, QStringLiteral("File details of window.txt")},
                std::pair{QAccessible::PageTab, QStringLiteral("window.txt")},
                std::pair{QAccessible::PageTabList, QStringLiteral("File details")}})
            QVERIFY2(findAccessible(window, role, text), qPrintable(describeAccessible(window)));
        KIV_VERIFY_ACCESSIBLE(window);
    }

    // The window of a synced file with the shares the server lists: one row per share, each with an
    // icon (or the recipient's avatar) that loads, and the editor of a share, all without a QML warning.
    void shareWindowListsTheServersShares()
    {
        TestEnv env;
        FakeServer server;
        QVERIFY(server.listen());
        // The avatar provider fetches only for the account manager's accounts.
        routeConnectionCheck(server, sharingCapabilities(), "28.0.1");
        AccountPtr account = makeAccount(server.url(), QStringLiteral("user"), QStringLiteral("secret"));
        account->setId(_accountManager.freeAccountId());
        auto *state = new AccountState(account);
        _accountManager.registerAccountState(state);
        auto forget = qScopeGuard([this, state] { _accountManager.deleteAccount(state); });
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 10000);

        FolderMan folderMan(&_accountManager);
        FolderDefinition definition;
        definition.alias = QStringLiteral("1");
        definition.localPath = FolderDefinition::normalizeLocalPath(env.makeDir(QStringLiteral("sync")));
        definition.targetPath = QStringLiteral("/Docs");
        Folder *folder = folderMan.addFolder(state, definition);
        QVERIFY(folder);
        const QString path = env.writeFile(QStringLiteral("sync/Plans.odt"), "plans");
        SyncJournalFileRecord record;
        record._path = "Plans.odt";
        record._type = ItemTypeFile;
        record._fileId = "00000042abc";
        QVERIFY(folder->journal()->setFileRecord(record));

        FakeDav dav(&server, QStringLiteral("user"));
        dav.addFile(QStringLiteral("Docs/Plans.odt"), "plans");
        dav.setProperty(QStringLiteral("Docs/Plans.odt"), "vd:share-permissions", "31");
        dav.setProperty(QStringLiteral("Docs/Plans.odt"), "vd:fileid", "42");
        server.route("GET", QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares"),
            [](const RecordedRequest &request) {
                if (request.query.hasQueryItem(QStringLiteral("shared_with_me")))
                    return Reply::json(ocsEnvelope("[]"));
                return Reply::json(ocsEnvelope(
                    "[{\"share_type\":3,\"id\":\"1\",\"uid_file_owner\":\"user\",\"path\":\"/Docs/"
                    "Plans.odt\",\"token\":\"t\","
                    "\"label\":\"Team\",\"permissions\":1},"
                    "{\"share_type\":0,\"id\":\"2\",\"uid_file_owner\":\"user\",\"share_with\":\"ann\","
                    "\"share_with_displayname\":\"Ann\",\"permissions\":19},"
                    "{\"share_type\":0,\"id\":\"3\",\"uid_file_owner\":\"user\",\"share_with\":\"bob\","
                    "\"share_with_displayname\":\"Bob\",\"permissions\":17,\"note\":\"read this\"},"
                    "{\"share_type\":1,\"id\":\"4\",\"uid_file_owner\":\"user\",\"share_with\":\"staff\","
                    "\"share_with_displayname\":\"Staff\",\"permissions\":1},"
                    "{\"share_type\":4,\"id\":\"5\",\"uid_file_owner\":\"user\",\"share_with\":\"eve@example.org\","
                    "\"share_with_displayname\":\"eve@example.org\",\"permissions\":1},"
                    "{\"share_type\":10,\"id\":\"6\",\"uid_file_owner\":\"user\",\"share_with\":\"r1\","
                    "\"share_with_displayname\":\"Planning\",\"permissions\":1}]"));
            });
        server.route("GET", QStringLiteral("/ocs/v2.php/apps/activity/api/v2/activity/filter"), Reply::text(304));
        // Ann has an avatar; the others fall back to the icon of their share type.
        server.route("GET", QStringLiteral("/remote.php/dav/avatars/ann/64.png"), Reply::text(200, pngBytes()));

        QQmlEngine engine;
        setUpEngine(engine, &_accountManager);
        QuickManagers::attach(&engine, &_accountManager, &folderMan);
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport com.corvane.desktopclient\nFileDetailsWindow { visible: true }",
            QUrl(QStringLiteral("qrc:/test3.qml")));
        std::unique_ptr<QObject> root(component.createWithInitialProperties(
            {{QStringLiteral("accountState"), QVariant::fromValue(state)}, {QStringLiteral("localPath"), path}}));
        QVERIFY2(root, qPrintable(component.errorString()));
        auto *tabBar = root->findChild<QObject *>(QStringLiteral("tabBar"));
        QVERIFY(tabBar);
        tabBar->setProperty("currentIndex", 1);

        auto *list = root->findChild<QQuickItem *>(QStringLiteral("shareList"));
        QVERIFY(list);
        QTRY_COMPARE(list->property("count").toInt(), 7); // six shares and the internal link
        QTRY_VERIFY(list->isEnabled()); // loading is over
        QStringList texts;
        QList<QQuickItem *> delegates;
        for (int row = 0; row < 7; ++row) {
            QTRY_VERIFY(viewItemAt(list, row));
            QQuickItem *delegate = viewItemAt(list, row);
            delegates.append(delegate);
            texts.append(delegate->property("text").toString());
        }
        QCOMPARE(texts,
            (QStringList{QStringLiteral("Share link (Team)"), QStringLiteral("Ann"), QStringLiteral("Bob"),
                QStringLiteral("Staff (group)"), QStringLiteral("eve@example.org (email)"),
                QStringLiteral("Planning (conversation)"), QStringLiteral("Internal link")}));

        // The tray switches pages through the window; the tab of the page shown is the one marked, and the
        // tabs differ by nothing else.
        auto *window = qobject_cast<QQuickWindow *>(root.get());
        QVERIFY(window);
        const auto tabAt = [tabBar](int index) {
            QQuickItem *tab = nullptr;
            QMetaObject::invokeMethod(tabBar, "itemAt", Q_RETURN_ARG(QQuickItem *, tab), Q_ARG(int, index));
            return tab;
        };
        const auto isChecked = [](QQuickItem *tab) { return tab && tab->property("checked").toBool(); };
        const auto pixel = [](const QImage &shot, QQuickItem *tab, qreal y) {
            return shot.pixel(tab->mapToScene(QPointF(2, y)).toPoint());
        };
        auto *pages = root->findChild<QQuickItem *>(QStringLiteral("activityPage"));
        QVERIFY(pages);
        for (int page : {0, 1}) {
            QVERIFY(QMetaObject::invokeMethod(root.get(), "showPage", Q_ARG(QVariant, page)));
            QTRY_COMPARE(pages->isVisible(), page == 0);
            QTRY_VERIFY(isChecked(tabAt(page)) && !isChecked(tabAt(1 - page)));
            // A frame drawn after the switch: the tabs are laid out for their new titles.
            QSignalSpy drawn(window, &QQuickWindow::frameSwapped);
            window->update();
            QVERIFY(drawn.wait());
            const QImage shot = window->grabWindow();
            for (int index : {0, 1}) {
                QQuickItem *tab = tabAt(index);
                QVERIFY(tab);
                const bool marked = pixel(shot, tab, tab->height() - 2) != pixel(shot, tab, 4);
                QVERIFY2(marked == (index == page),
                    qPrintable(QStringLiteral("page %1 shown, tab %2 %3")
                                   .arg(page)
                                   .arg(index)
                                   .arg(marked ? "marked" : "unmarked")));
            }
            QCOMPARE(pixel(shot, tabAt(0), 4), pixel(shot, tabAt(1), 4));
        }
        // The sharing page as a screen reader walks it.
        KIV_VERIFY_ACCESSIBLE(window);

        // Each row shows one loaded picture: Ann's avatar, elsewhere the share type's icon.
        const auto loadedPicture = [](QQuickItem *delegate) {
            const QList<QQuickItem *> images = shownImages(delegate);
            if (images.size() != 1 || !showsPicture(images.first()))
                return QString();
            return images.first()->property("source").toUrl().toString();
        };
        for (QQuickItem *delegate : delegates) {
            const bool ann = delegate->property("text").toString() == QLatin1String("Ann");
            QTRY_VERIFY_WITH_TIMEOUT(!loadedPicture(delegate).isEmpty()
                    && loadedPicture(delegate).contains(QLatin1String("/avatars/ann/")) == ann,
                10000);
            const QString picture = loadedPicture(delegate);
            QVERIFY2(ann || picture.startsWith(QLatin1String("image://svgimage-custom-color/")), qPrintable(picture));
        }

        // The other pictures of the window load too: the file's icon in the header.
        const QList<QQuickItem *> pictures = shownImages(root.get());
        QVERIFY(!pictures.isEmpty());
        for (QQuickItem *picture : pictures)
            QTRY_VERIFY2_WITH_TIMEOUT(showsPicture(picture), qPrintable(picture->property("source").toString()), 10000);

        // "Edit" on a recipient opens the share's editor with what the server said.
        auto *view = root->findChild<QQuickItem *>(QStringLiteral("fileDetailsView"));
        QVERIFY(view);
        auto *edit = delegates.at(2)->findChild<QQuickItem *>(QStringLiteral("editShareButton"));
        QVERIFY(edit && edit->isVisible());
        QVERIFY(QMetaObject::invokeMethod(edit, "clicked"));
        QTRY_COMPARE(view->property("depth").toInt(), 2);
        auto *page = qvariant_cast<QQuickItem *>(view->property("currentItem"));
        QVERIFY(page);
        QCOMPARE(page->property("shareId").toString(), QStringLiteral("3"));
        QCOMPARE(page->property("note").toString(), QStringLiteral("read this"));
        QVERIFY(page->property("noteEnabled").toBool());
        QTRY_VERIFY(!view->property("busy").toBool());

        // A change made there reaches the server and comes back into the open editor.
        server.route("PUT", QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares/3"),
            Reply::json(ocsEnvelope("{}")));
        auto *resharing = page->findChild<QQuickItem *>(QStringLiteral("allowResharingCheck"));
        QVERIFY(resharing && resharing->isVisible());
        QVERIFY(resharing->property("checked").toBool());
        QVERIFY(QMetaObject::invokeMethod(resharing, "toggle"));
        QVERIFY(QMetaObject::invokeMethod(resharing, "clicked"));
        QTRY_VERIFY(
            !server.requests("PUT", QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares/3")).isEmpty());
        QTRY_VERIFY(!page->property("permissionChangeInProgress").toBool());
        QVERIFY(!page->property("resharingAllowed").toBool());

        auto *close = page->findChild<QQuickItem *>(QStringLiteral("closeShareDetails"));
        QVERIFY(close);
        QVERIFY(QMetaObject::invokeMethod(close, "clicked"));
        QTRY_COMPARE(view->property("depth").toInt(), 1);

        // A sharee search the server refuses says why in the page's error box.
        server.route("GET", QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/sharees"),
            Reply::json("{\"ocs\":{\"meta\":{\"status\":\"failure\",\"statuscode\":400,"
                        "\"message\":\"The search is not possible now\"},\"data\":[]}}",
                400));
        auto *errorBox = root->findChild<QQuickItem *>(QStringLiteral("errorBox"));
        auto *search = root->findChild<QQuickItem *>(QStringLiteral("shareeSearchField"));
        QVERIFY(errorBox && search);
        QVERIFY(!errorBox->isVisible());
        QTRY_VERIFY(search->isEnabled());
        search->setProperty("text", QStringLiteral("carl"));
        QTRY_VERIFY_WITH_TIMEOUT(
            !server.requests("GET", QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/sharees")).isEmpty(), 10000);
        QTRY_VERIFY(errorBox->isVisible());
        QVERIFY2(errorBox->property("text").toString().contains(QStringLiteral("The search is not possible now")),
            qPrintable(errorBox->property("text").toString()));
        QTRY_VERIFY(search->isEnabled());
    }

    void shareViewLoads()
    {
        QQmlEngine engine;
        setUpEngine(engine, &_accountManager);
        QQmlComponent component(&engine);
        component
            .setData("import QtQuick\nimport QtQuick.Controls\nimport com.corvane.desktopclient\n"
                     "Item { width: 400; height: 400\n"
                     "  StackView { id: stack; anchors.fill: parent\n"
                     "    initialItem: ShareView { objectName: \"view\"; stackView: stack } }\n"
                     "  DateField { objectName: \"date\" }\n"
                     "  Component { id: details; ShareDetailsPage { objectName: \"details\"; stackView: stack } }\n"
                     "  Component.onCompleted: stack.push(details)\n"
                     "}",
                QUrl(QStringLiteral("qrc:/test2.qml")));
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        auto *view = root->findChild<QQuickItem *>(QStringLiteral("view"));
        QVERIFY(view);
        // No account: sharing is not possible and the view says so.
        QVERIFY(!view->property("sharingPossible").toBool());
        QTRY_VERIFY(root->findChild<QQuickItem *>(QStringLiteral("details")));
        auto *date = root->findChild<QQuickItem *>(QStringLiteral("date"));
        QVERIFY(date);
        QVERIFY(!date->property("text").toString().isEmpty());
    }
};

QTEST_MAIN(TestFileDetails)
#include "tst_filedetails.moc"
