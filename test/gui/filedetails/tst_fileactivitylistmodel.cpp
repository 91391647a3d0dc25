#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "activities/quickmanagers.h"
#include "filedetails/fileactivitylistmodel.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include "activitytestaccount.h"
#include "fakeserver.h"
#include "trayaccountfixture.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QSignalSpy>
#include <QTest>

Q_IMPORT_QML_PLUGIN(com_corvane_desktopclientPlugin)

using namespace Kiv;
using namespace Kiv::Test;

namespace {

const QString filterPath = QStringLiteral("/ocs/v2.php/apps/activity/api/v2/activity/filter");

} // namespace

class TestFileActivityListModel : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    AccountState *_accountState = nullptr;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    Folder *_folder = nullptr;
    QString _filePath;

private slots:
    void init()
    {
        _env = std::make_unique<TestEnv>();
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        routeActivityAccountCheck(*_server, _server->url(QStringLiteral("/apps/activity/")).toEncoded());
        _accountState = addConnectedActivityAccount(_accountManager, *_server);
        QVERIFY(_accountState);

        const QString root = _env->makeDir(QStringLiteral("sync"));
        QDir(root).mkpath(QStringLiteral("a"));
        _filePath = root + QStringLiteral("/a/b.txt");
        QFile file(_filePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        FolderDefinition definition;
        definition.alias = QStringLiteral("1");
        definition.localPath = FolderDefinition::normalizeLocalPath(root);
        definition.targetPath = QStringLiteral("/Docs");
        _folder = _folderMan->addFolder(_accountState, definition);
        QVERIFY(_folder);
        _filePath = _folder->cleanLocalPath() + QStringLiteral("/a/b.txt");
        SyncJournalFileRecord record;
        record._path = "a/b.txt";
        record._type = ItemTypeFile;
        record._fileId = "00000012ocabcdef";
        QVERIFY(_folder->journal()->setFileRecord(record));

        const QDateTime now = QDateTime::currentDateTimeUtc();
        _server->route("GET", filterPath,
            Reply::json(ocsEnvelope("["
                + activityJson(1, now.addDays(-2), "\"object_type\":\"files\",\"object_name\":\"/Docs/a/b.txt\"") + ","
                + activityJson(2, now.addDays(-1), "\"object_type\":\"files\",\"object_name\":\"/Docs/a/b.txt\"")
                + "]")));
    }

    void cleanup()
    {
        _folder = nullptr;
        _folderMan.reset();
        _accountManager.shutdown();
        _accountState = nullptr;
        _server.reset();
        _env.reset();
    }

    void loadsOnceBothAreKnown()
    {
        FileActivityListModel model(_folderMan.get(), &_accountManager);
        QSignalSpy pathChanged(&model, &FileActivityListModel::localPathChanged);
        model.setLocalPath(_filePath);
        QCOMPARE(pathChanged.count(), 1);
        QCoreApplication::processEvents();
        QVERIFY(_server->requests("GET", filterPath).isEmpty());

        QSignalSpy done(&model, &ActivityListModel::activityJobStatusCode);
        model.setAccountState(_accountState);
        QCOMPARE(model.fileId(), 12);
        QVERIFY(model.currentlyFetching());
        QVERIFY(done.wait());
        model.setLocalPath(_filePath);
        QCOMPARE(pathChanged.count(), 1);

        const QList<RecordedRequest> requests = _server->requests("GET", filterPath);
        QCOMPARE(requests.size(), 1);
        const auto items = requests.constFirst().query.queryItems();
        QCOMPARE(items.value(0), qMakePair(QStringLiteral("sort"), QStringLiteral("asc")));
        QCOMPARE(items.value(1), qMakePair(QStringLiteral("object_type"), QStringLiteral("files")));
        QCOMPARE(items.value(2), qMakePair(QStringLiteral("object_id"), QStringLiteral("12")));
        QVERIFY(_server->requests("GET", QStringLiteral("/ocs/v2.php/apps/activity/api/v2/activity")).isEmpty());

        QCOMPARE(model.rowCount(), 2);
        QVERIFY(model.doneFetching());
        QVERIFY(!model.canFetchMore(QModelIndex()));
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex index = model.index(row);
            QVERIFY(!index.data(ActivityListModel::DisplayActions).toBool());
            // The file exists locally, but rows of this list offer no details.
            QVERIFY(!index.data(ActivityListModel::OpenablePathRole).toString().isEmpty());
            QVERIFY(!index.data(ActivityListModel::ShowFileDetailsRole).toBool());
        }
    }

    void oldActivityFirstEndsTheList()
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        _server->route("GET", filterPath,
            Reply::json(
                ocsEnvelope("[" + activityJson(1, now.addDays(-40)) + "," + activityJson(2, now.addDays(-1)) + "]")));
        FileActivityListModel model(_folderMan.get(), &_accountManager);
        model.setAccountState(_accountState);
        QSignalSpy done(&model, &ActivityListModel::activityJobStatusCode);
        model.setLocalPath(_filePath);
        QVERIFY(done.wait());
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.activityList().at(0).id, 1);
        QCOMPARE(model.activityList().at(1).type, Activity::DummyMoreActivitiesAvailableType);
    }

    void nothingToLoad_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("warning");
        QTest::newRow("outside every folder") << "/nowhere/x.txt"
                                              << "^Invalid folder for localPath:";
        QTest::newRow("not in the journal") << "a/unknown.txt"
                                            << "^Invalid file record for path:";
    }

    void nothingToLoad()
    {
        QFETCH(QString, path);
        QFETCH(QString, warning);
        const QString localPath = path.startsWith(QLatin1Char('/'))
            ? path
            : _folder->cleanLocalPath() + QLatin1Char('/') + path;
        FileActivityListModel model(_folderMan.get(), &_accountManager);
        model.setAccountState(_accountState);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        model.setLocalPath(localPath);
        QCOMPARE(model.fileId(), -1);
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!model.currentlyFetching());
        QCoreApplication::processEvents();
        QVERIFY(_server->requests("GET", filterPath).isEmpty());
    }

    void disconnectedAccountSendsNothing()
    {
        _accountState->signOut();
        FileActivityListModel model(_folderMan.get(), &_accountManager);
        model.setAccountState(_accountState);
        model.setLocalPath(_filePath);
        QCOMPARE(model.fileId(), 12);
        QVERIFY(model.doneFetching());
        QCOMPARE(model.rowCount(), 0);
        QCoreApplication::processEvents();
        QVERIFY(_server->requests("GET", filterPath).isEmpty());
    }

    void eachEngineHandsOutItsOwnManagers()
    {
        // What an engine makes works with the managers attached to that engine, not another's.
        QQmlEngine attached;
        QQmlEngine bare;
        QuickManagers::attach(&attached, &_accountManager, _folderMan.get());
        QuickManagers::attach(&bare, &_accountManager, nullptr);
        const auto make = [](QQmlEngine &engine) {
            engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
            QQmlComponent component(&engine);
            component.setData("import QtQml\nimport com.corvane.desktopclient\nFileActivityListModel {}", QUrl());
            std::unique_ptr<QObject> made(component.create());
            return std::unique_ptr<FileActivityListModel>(qobject_cast<FileActivityListModel *>(made.release()));
        };
        const auto withFolders = make(attached);
        const auto withoutFolders = make(bare);
        QVERIFY(withFolders && withoutFolders);
        QCOMPARE(withFolders->folderMan(), _folderMan.get());
        QCOMPARE(withoutFolders->folderMan(), nullptr);
        QCOMPARE(QuickManagers::of(withFolders.get())->accountManager(), &_accountManager);
    }

    void qmlCreatesTheActivityModels()
    {
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QuickManagers::attach(&engine, &_accountManager, _folderMan.get());
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQml
            import com.corvane.desktopclient
            QtObject {
                property FileActivityListModel fileModel: FileActivityListModel { localPath: "/x" }
                property ActivityListModel listModel: ActivityListModel {}
                property SortedActivityListModel sorted: SortedActivityListModel { sourceModel: listModel }
                property int buttons: listModel.maxActionButtons
            }
        )",
            QUrl());
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        QCOMPARE(root->property("buttons").toInt(), 3);
        QCOMPARE(root->property("fileModel").value<QObject *>()->property("localPath").toString(),
            QStringLiteral("/x"));
        QVERIFY(root->property("sorted").value<QObject *>());
    }
};

QTEST_MAIN(TestFileActivityListModel)
#include "tst_fileactivitylistmodel.moc"
