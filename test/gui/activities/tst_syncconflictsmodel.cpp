/*
 * Tests SyncConflictsModel on real files, from the values a row shows, through the marks for the
 * local and server versions, to applySolution(), which renames and deletes files accordingly; the
 * last test does the same by mouse in the QML window. makeConflict() writes a file and its
 * conflict copy into a temporary sync folder and returns the matching activity. Deleting a copy
 * opens a modal question, so a QuestionAnswerer must be running before a solution is applied that
 * drops one. Environment, account and folder are new for each test.
 */
#include "activities/syncconflictsmodel.h"

#include "account/account.h"
#include "account/dummycredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "activities/quickmanagers.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "qmlwarnings.h"
#include "quickviews.h"
#include "services/accountfactory.h"
#include "testenv.h"
#include "testfiles.h"
#include "tray/trayimageprovider.h"

#include <QAbstractButton>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

// The QML module is linked in statically, so its plugin must be imported by name before an engine
// can load the window from it.
Q_IMPORT_QML_PLUGIN(com_corvane_desktopclientPlugin)

using namespace Kiv;
using namespace Kiv::Test;

namespace {

using Roles = SyncConflictsModel::SyncConflictRoles;

// The marker goes between name and extension: "docs/report" and ".txt" give "docs/report
// (conflicted copy 2024-01-02 030405).txt". The model has to get back from this to "report.txt".
QString conflictName(const QString &base, const QString &extension)
{
    return base + QStringLiteral(" (conflicted copy 2024-01-02 030405)") + extension;
}

/// Answers every deletion question while it runs: Yes to All when offered (and wanted), else Yes.
/// Records each question's buttons, so a test sees how many were asked and what they offered.
class QuestionAnswerer : public QObject {
public:
    explicit QuestionAnswerer(bool yesToAll)
        : _yesToAll(yesToAll)
    {
        // applySolution() does not return while a question is open, so the test itself cannot
        // click. The timer still fires in the event loop of the dialog and looks for the active
        // message box there.
        connect(&_timer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // A box can still be the active one at the next tick after its click. The property
            // keeps it from being counted and answered twice.
            if (!box || box->property("answered").toBool())
                return;
            box->setProperty("answered", true);
            offeredYesToAll.append(box->button(QMessageBox::YesToAll) != nullptr);
            // Decided anew for each box, so an answerer that wants Yes to All still gets past a
            // question that offers only Yes.
            const auto choice = _yesToAll && box->button(QMessageBox::YesToAll) ? QMessageBox::YesToAll
                                                                                : QMessageBox::Yes;
            box->button(choice)->click();
        });
        _timer.start(10);
    }

    // One element per question, so the size is the number of questions asked and the value tells
    // whether Yes to All was among the buttons.
    QList<bool> offeredYesToAll;

private:
    QTimer _timer;
    bool _yesToAll;
};

} // namespace

class TestSyncConflictsModel : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    AccountStatePtr _accountState;
    // Declared before _folderMan, which is given its address, and so destroyed after it.
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    // Obtained from _folderMan; cleanup() clears it before the folder manager goes.
    Folder *_folder = nullptr;

    QString path(const QString &relative) const { return QDir(_folder->cleanLocalPath()).filePath(relative); }

    /// A base file and its conflict copy in the sync folder; returns the conflict activity.
    Activity makeConflict(const QString &base, const QString &extension, const QByteArray &existing,
        const QByteArray &conflict, qint64 id)
    {
        // The same name is used for the file on disk and for the activity, relative to the sync
        // folder. The base file is not named in the activity: the model must derive it.
        const QString conflictFile = conflictName(base, extension);
        writeFile(path(base + extension), existing);
        writeFile(path(conflictFile), conflict);
        Activity activity;
        activity.type = Activity::SyncFileItemType;
        // Type and account are the same for all conflicts made here, so the id is what sets them
        // apart. Two conflicts in one list need different ids.
        activity.id = id;
        activity.accName = QStringLiteral("alice");
        activity.folder = _folder->alias();
        activity.file = conflictFile;
        activity.syncFileItemStatus = 4;
        return activity;
    }

    // The fallback text makes a file that is gone differ from an empty one, and lets the tests
    // compare a deletion like any other content.
    QByteArray contents(const QString &relative) const { return readFile(path(relative), "<missing>"); }

private slots:
    void init()
    {
        _env = std::make_unique<TestEnv>();
        AccountPtr account = AccountFactory::create();
        // No server is started in these tests. The account only needs an address and a user for
        // the folder to belong to; the user name matches the accName set in makeConflict().
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        auto *credentials = new DummyCredentials;
        credentials->_user = QStringLiteral("alice");
        account->setCredentials(credentials);
        _accountState = AccountStatePtr(new AccountState(account));
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        FolderDefinition definition;
        definition.alias = QStringLiteral("main");
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("sync")));
        definition.targetPath = QStringLiteral("/");
        _folder = _folderMan->addFolder(_accountState.data(), definition);
        QVERIFY(_folder);
    }

    void cleanup()
    {
        // Taken down in the reverse order of init(): the folder manager goes before the account
        // state its folder uses, and the environment with the sync directory goes last.
        _folder = nullptr;
        _folderMan.reset();
        _accountState.reset();
        _env.reset();
    }

    void rowsShowBothVersions()
    {
        // The two sizes differ widely, 2048 bytes against the 5 of "local", so swapped columns
        // would show.
        const Activity first = makeConflict(QStringLiteral("docs/report"), QStringLiteral(".txt"),
            QByteArray(2048, 'e'), "local", 1);
        Activity missing = makeConflict(QStringLiteral("gone"), QStringLiteral(".md"), "server", "mine", 2);
        // Removed only after the activity was made, like a copy that the user has deleted in the
        // meantime.
        QVERIFY(QFile::remove(path(missing.file)));
        // Differs from the first in id and folder alias. No folder with this alias exists.
        Activity orphan = first;
        orphan.id = 3;
        orphan.folder = QStringLiteral("removed");

        SyncConflictsModel model(_folderMan.get());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy changed(&model, &SyncConflictsModel::conflictActivitiesChanged);
        // Has to be announced before the call that logs it. The test also fails if the warning
        // does not come.
        QTest::ignoreMessage(QtWarningMsg, "no Folder instance for \"removed\"");
        model.setConflictActivities({first, missing, orphan});
        QCOMPARE(changed.size(), 1);
        QCOMPARE(model.rowCount(), 3);

        // The expected sizes are formatted with the default locale, so the comparison holds
        // whatever language the machine uses.
        const QLocale locale;
        const QModelIndex row = model.index(0);
        const QString base = path(QStringLiteral("docs/report.txt"));
        const QString copy = path(first.file);
        // Only the file name is shown, without its "docs/" directory.
        QCOMPARE(row.data(int(Roles::ExistingFileName)).toString(), QStringLiteral("report.txt"));
        QCOMPARE(row.data(int(Roles::ExistingSize)).toString(),
            locale.formattedDataSize(2048, 2, QLocale::DataSizeIecFormat));
        QCOMPARE(row.data(int(Roles::ConflictSize)).toString(),
            locale.formattedDataSize(5, 2, QLocale::DataSizeIecFormat));
        QCOMPARE(row.data(int(Roles::ExistingDate)).toString(), QFileInfo(base).lastModified().toString(Qt::TextDate));
        QCOMPARE(row.data(int(Roles::ConflictDate)).toString(), QFileInfo(copy).lastModified().toString(Qt::TextDate));
        QVERIFY(!row.data(int(Roles::ConflictDate)).toString().isEmpty());
        // The preview address is a fixed prefix followed by the absolute local path, which the
        // tray's image provider receives as its request.
        QCOMPARE(row.data(int(Roles::ExistingPreviewUrl)).toUrl(),
            QUrl("image://tray-image-provider/:/fileicon" + base));
        QCOMPARE(row.data(int(Roles::ConflictPreviewUrl)).toUrl(),
            QUrl("image://tray-image-provider/:/fileicon" + copy));
        QCOMPARE(row.data(int(Roles::ExistingSelected)).toBool(), false);
        QCOMPARE(row.data(int(Roles::ConflictSelected)).toBool(), false);

        // A conflict copy that is gone still gives a row, with a zero size and no date.
        const QModelIndex gone = model.index(1);
        QCOMPARE(gone.data(int(Roles::ExistingFileName)).toString(), QStringLiteral("gone.md"));
        QCOMPARE(gone.data(int(Roles::ConflictSize)).toString(),
            locale.formattedDataSize(0, 2, QLocale::DataSizeIecFormat));
        QCOMPARE(gone.data(int(Roles::ConflictDate)).toString(), QString());

        // A folder that is gone gives an empty row.
        const QModelIndex empty = model.index(2);
        QCOMPARE(empty.data(int(Roles::ExistingFileName)).toString(), QString());
        QCOMPARE(empty.data(int(Roles::ExistingSize)).toString(), QString());
        QCOMPARE(empty.data(int(Roles::ExistingPreviewUrl)).toUrl(), QUrl());

        // A role the model does not know gives an invalid QVariant.
        QCOMPARE(model.data(row, Qt::DisplayRole), QVariant());
    }

    void sameListDoesNotReset()
    {
        const Activity conflict = makeConflict(QStringLiteral("a"), QStringLiteral(".txt"), "s", "l", 1);
        SyncConflictsModel model(_folderMan.get());
        model.setConflictActivities({conflict});
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changed(&model, &SyncConflictsModel::conflictActivitiesChanged);
        // Equal means same type, id and account; other fields do not count.
        Activity sameIdentity = conflict;
        // With only the file name changed, the list counts as the same and the model emits neither
        // signal.
        sameIdentity.file = QStringLiteral("other.txt");
        model.setConflictActivities({sameIdentity});
        QVERIFY(reset.isEmpty());
        QVERIFY(changed.isEmpty());

        Activity other = conflict;
        other.id = 2;
        // One conflict more makes it a different list, and the model resets exactly once.
        model.setConflictActivities({conflict, other});
        QCOMPARE(reset.size(), 1);
        QCOMPARE(model.rowCount(), 2);
    }

    void marksFollowEveryRow_data()
    {
        QTest::addColumn<int>("role");
        QTest::newRow("local versions") << int(Roles::ConflictSelected);
        QTest::newRow("server versions") << int(Roles::ExistingSelected);
    }

    void marksFollowEveryRow()
    {
        QFETCH(int, role);
        SyncConflictsModel model(_folderMan.get());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setConflictActivities({makeConflict("a", ".txt", "s", "l", 1), makeConflict("b", ".txt", "s", "l", 2),
            makeConflict("c", ".txt", "s", "l", 3)});
        const bool local = role == int(Roles::ConflictSelected);
        // The matching property of the model is true only while all rows carry the mark in
        // question.
        const char *flag = local ? "allConflictingSelected" : "allExistingsSelected";
        QSignalSpy flagChanged(&model,
            local ? &SyncConflictsModel::allConflictingSelectedChanged
                  : &SyncConflictsModel::allExistingsSelectedChanged);
        QSignalSpy dataChanged(&model, &QAbstractItemModel::dataChanged);

        QVERIFY(model.setData(model.index(0), true, role));
        QVERIFY(model.setData(model.index(1), true, role));
        // Two of three rows are marked, which is not yet all of them.
        QVERIFY(!model.property(flag).toBool());
        QVERIFY(model.setData(model.index(2), true, role));
        QVERIFY(model.property(flag).toBool());
        // Three rows were marked, but the flag changed only with the third, so its signal came
        // once. dataChanged came once per row.
        QCOMPARE(flagChanged.size(), 1);
        QCOMPARE(dataChanged.size(), 3);
        // Only the role that was written is reported as changed.
        QCOMPARE(dataChanged.last().at(2).value<QList<int>>(), QList<int>{role});

        // Unmarking a single row is enough to clear the flag, and the marks of the other rows
        // stay.
        QVERIFY(model.setData(model.index(1), false, role));
        QVERIFY(!model.property(flag).toBool());
        QCOMPARE(flagChanged.size(), 2);
        QCOMPARE(model.index(1).data(role).toBool(), false);
        QCOMPARE(model.index(0).data(role).toBool(), true);

        // Only the two marks can be written.
        QVERIFY(!model.setData(model.index(0), QStringLiteral("x"), int(Roles::ExistingFileName)));
        QCOMPARE(model.index(0).data(int(Roles::ExistingFileName)).toString(), QStringLiteral("a.txt"));
    }

    void selectAll_data()
    {
        QTest::addColumn<bool>("local");
        QTest::newRow("local versions") << true;
        QTest::newRow("server versions") << false;
    }

    void selectAll()
    {
        QFETCH(bool, local);
        SyncConflictsModel model(_folderMan.get());
        model.setConflictActivities({makeConflict("a", ".txt", "s", "l", 1), makeConflict("b", ".txt", "s", "l", 2)});
        const int role = int(local ? Roles::ConflictSelected : Roles::ExistingSelected);
        const int otherRole = int(local ? Roles::ExistingSelected : Roles::ConflictSelected);
        const char *flag = local ? "allConflictingSelected" : "allExistingsSelected";
        QSignalSpy dataChanged(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy flagChanged(&model,
            local ? &SyncConflictsModel::allConflictingSelectedChanged
                  : &SyncConflictsModel::allExistingsSelectedChanged);

        local ? model.selectAllConflicting(true) : model.selectAllExisting(true);
        // One signal covers the range from the first to the last row, where marking rows one by
        // one would send one signal for each.
        QCOMPARE(dataChanged.size(), 1);
        QCOMPARE(dataChanged.first().at(0).toModelIndex(), model.index(0));
        QCOMPARE(dataChanged.first().at(1).toModelIndex(), model.index(1));
        QCOMPARE(dataChanged.first().at(2).value<QList<int>>(), QList<int>{role});
        QVERIFY(model.property(flag).toBool());
        QCOMPARE(flagChanged.size(), 1);
        for (int row = 0; row < 2; ++row) {
            QVERIFY(model.index(row).data(role).toBool());
            // Marking all rows on one side leaves the other side's marks alone, so both versions
            // of a file can be kept.
            QVERIFY(!model.index(row).data(otherRole).toBool());
        }

        // Selecting again changes no flag; unselecting clears it.
        local ? model.selectAllConflicting(true) : model.selectAllExisting(true);
        QCOMPARE(flagChanged.size(), 1);
        local ? model.selectAllConflicting(false) : model.selectAllExisting(false);
        QVERIFY(!model.property(flag).toBool());
        QCOMPARE(flagChanged.size(), 2);
        QVERIFY(!model.index(0).data(role).toBool());
    }

    void applySolutionPerRow_data()
    {
        // The three contents are those of the base file, the conflict copy and the numbered file
        // "plan_1.odt" after the solution was applied.
        QTest::addColumn<bool>("keepLocal");
        QTest::addColumn<bool>("keepServer");
        QTest::addColumn<QByteArray>("baseAfter");
        QTest::addColumn<QByteArray>("copyAfter");
        QTest::addColumn<QByteArray>("numberedAfter");
        QTest::addColumn<int>("questions");

        const QByteArray missing("<missing>");
        // A row without a mark is left unsolved: both files stay as they are.
        QTest::newRow("no mark") << false << false << QByteArray("server") << QByteArray("local") << missing << 0;
        // The copy takes the place of the base file, and the user is not asked.
        QTest::newRow("local version") << true << false << QByteArray("local") << missing << missing << 0;
        // Dropping the local version deletes the copy for good, and this is the one choice that
        // asks first.
        QTest::newRow("server version") << false << true << QByteArray("server") << missing << missing << 1;
        // The base file keeps the server's content and the copy is renamed to the numbered name,
        // so nothing is lost and no question is needed.
        QTest::newRow("both versions") << true << true << QByteArray("server") << missing << QByteArray("local") << 0;
    }

    void applySolutionPerRow()
    {
        QFETCH(bool, keepLocal);
        QFETCH(bool, keepServer);
        QFETCH(QByteArray, baseAfter);
        QFETCH(QByteArray, copyAfter);
        QFETCH(QByteArray, numberedAfter);
        QFETCH(int, questions);

        const Activity conflict = makeConflict("docs/plan", ".odt", "server", "local", 1);
        SyncConflictsModel model(_folderMan.get());
        model.setConflictActivities({conflict});
        model.setData(model.index(0), keepLocal, int(Roles::ConflictSelected));
        model.setData(model.index(0), keepServer, int(Roles::ExistingSelected));

        // Started before applySolution(), which would otherwise wait on an open question. The
        // answerer wants Yes to All, but gets none for a single conflict and falls back to Yes.
        QuestionAnswerer answerer(true);
        model.applySolution();
        QCOMPARE(contents("docs/plan.odt"), baseAfter);
        QCOMPARE(contents(conflict.file), copyAfter);
        QCOMPARE(contents("docs/plan_1.odt"), numberedAfter);
        QCOMPARE(answerer.offeredYesToAll.size(), questions);
        // A single conflict is no bulk run: no Yes to All.
        QVERIFY(!answerer.offeredYesToAll.contains(true));
        // The rows stay as they were until the window closes.
        QCOMPARE(model.rowCount(), 1);
    }

    void yesToAllCoversTheLaterRows()
    {
        const QList<Activity> conflicts = {makeConflict("a", ".txt", "s", "l", 1),
            makeConflict("b", ".txt", "s", "l", 2), makeConflict("c", ".txt", "s", "l", 3)};
        SyncConflictsModel model(_folderMan.get());
        model.setConflictActivities(conflicts);
        model.selectAllExisting(true);

        QuestionAnswerer answerer(true);
        model.applySolution();
        // Three copies are to be deleted, but the first answer covers the rest, so only one
        // question is asked.
        QCOMPARE(answerer.offeredYesToAll, QList<bool>{true});
        for (const auto &conflict : conflicts) {
            QVERIFY2(!QFileInfo::exists(path(conflict.file)), qPrintable(conflict.file));
            // The base names have a single letter, so the first character of the copy's name leads
            // back to the base file: "a (conflicted copy ...).txt" to "a.txt".
            QCOMPARE(contents(conflict.file.left(1) + QStringLiteral(".txt")), QByteArray("s"));
        }
    }

    void yesAnswersOneRowAtATime()
    {
        SyncConflictsModel model(_folderMan.get());
        model.setConflictActivities({makeConflict("a", ".txt", "s", "l", 1), makeConflict("b", ".txt", "s", "l", 2)});
        model.selectAllExisting(true);
        QuestionAnswerer answerer(false);
        model.applySolution();
        // A plain Yes counts for one row only. The second row asks again, and Yes to All is
        // offered there too.
        QCOMPARE(answerer.offeredYesToAll, (QList<bool>{true, true}));
    }

    void resolveWindow()
    {
        // Any warning of the QML engine fails.
        failOnQmlWarnings();
        const QList<Activity> conflicts = {makeConflict("a", ".txt", "s", "l", 1),
            makeConflict("b", ".txt", "s", "l", 2)};
        // Declared before the window's guard, so the window is deleted first at the end of the
        // scope and never outlives its engine.
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        // As on the tray's engine: the file icons come from the tray's image provider.
        engine.addImageProvider(QStringLiteral("tray-image-provider"), new TrayImageProvider(&_accountManager));
        QuickManagers::attach(&engine, &_accountManager, _folderMan.get());
        QQmlComponent component(&engine,
            QUrl(QStringLiteral("qrc:/qt/qml/com/corvane/desktopclient/activities/ResolveConflictsDialog.qml")));
        // The window deletes itself when done; the guard covers a test that stops before.
        QPointer<QQuickWindow> window(qobject_cast<QQuickWindow *>(
            component.createWithInitialProperties({{"allConflicts", QVariant::fromValue(ActivityList(conflicts))}})));
        // If the window has already deleted itself, the QPointer is null and the delete does
        // nothing.
        const auto forget = qScopeGuard([&window] { delete window; });
        QVERIFY2(window, qPrintable(component.errorString()));
        window->show();
        // Mouse events reach the items reliably only once the window is on screen.
        QVERIFY(QTest::qWaitForWindowExposed(window.data()));
        QCOMPARE(window->title(), QStringLiteral("Solve sync conflicts"));
        auto *count = window->findChild<QObject *>(QStringLiteral("conflictCountLabel"));
        QVERIFY(count);
        QCOMPARE(count->property("text").toString(), QStringLiteral("2 files in conflict"));

        // Clicks the middle of an item, converted from its own coordinates to those of the window.
        const auto click = [&window](QQuickItem *item) {
            QVERIFY(item);
            QTest::mouseClick(window.data(), Qt::LeftButton, Qt::NoModifier,
                item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        };
        auto *list = window->findChild<QQuickItem *>(QStringLiteral("conflictsList"));
        QVERIFY(list);
        // The list creates its row items on its own schedule, so the first one has to be waited
        // for.
        QTRY_VERIFY(viewItemAt(list, 0));
        QQuickItem *first = viewItemAt(list, 0);
        // Keep both versions of the first file, only the server's of the second.
        auto *firstLocal = first->findChild<QQuickItem *>(QStringLiteral("localVersion"));
        QVERIFY(firstLocal);
        // Searched inside the first row's local version, because the same object name can occur
        // again elsewhere in the window.
        click(firstLocal->findChild<QQuickItem *>(QStringLiteral("selectionBox")));
        // Marks the server version in both rows. Together with the click above, the first file now
        // has both marks and the second only the server's.
        click(window->findChild<QQuickItem *>(QStringLiteral("allServerVersions")));
        auto *allServer = window->findChild<QQuickItem *>(QStringLiteral("allServerVersions"));
        QVERIFY(allServer->property("checked").toBool());
        // Only one of the two local versions is marked, so the box for all of them must stay
        // unchecked.
        QVERIFY(!window->findChild<QQuickItem *>(QStringLiteral("allLocalVersions"))->property("checked").toBool());

        QuestionAnswerer answerer(false);
        click(window->findChild<QQuickItem *>(QStringLiteral("resolveButton")));
        QTRY_VERIFY(!window);
        // Only the second file loses its copy, hence one question. It offers Yes to All because
        // two conflicts are being solved in one run.
        QCOMPARE(answerer.offeredYesToAll, QList<bool>{true});
        QCOMPARE(contents("a.txt"), QByteArray("s"));
        // Both versions of the first file were kept, so its copy lives on under the numbered name
        // while "a.txt" keeps the server's content.
        QCOMPARE(contents("a_1.txt"), QByteArray("l"));
        QVERIFY(!QFileInfo::exists(path(conflicts.at(0).file)));
        QCOMPARE(contents("b.txt"), QByteArray("s"));
        QVERIFY(!QFileInfo::exists(path(conflicts.at(1).file)));
    }
};

// With Qt Widgets linked in, this macro creates a QApplication, which the message boxes need.
QTEST_MAIN(TestSyncConflictsModel)
#include "tst_syncconflictsmodel.moc"
