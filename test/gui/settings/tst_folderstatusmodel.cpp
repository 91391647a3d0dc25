/*
 * Checks the tree model that shows an account's sync folders, the remote sub-folders below them
 * and their selective-sync check marks. A test builds an account and folders, puts PROPFIND
 * answers into _listings and sets the account on a model, which then requests the listings from
 * the fake server and turns the answers into rows. Where a model tester is attached it also
 * fetches children as a view would, so deeper levels load by themselves. An answer has to be in
 * place before the model asks, or the request gets a 404. Results are read from the roles, the row
 * records and the journal's selective-sync lists, while syncing is switched off so that queued
 * folders stay queued.
 */
#include "settings/folderstatusmodel.h"

#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "engine/progressdispatcher.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "pinnedaccountstate.h"
#include "services/accountfactory.h"
#include "syncjournaldb.h"
#include "testenv.h"
#include "utility.h"

#include <QAbstractItemModelTester>
#include <QColor>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

using namespace Kiv;
using namespace Kiv::Test;
using namespace std::chrono_literals;

namespace {

// One sub-folder in a fake listing. The defaults stand for a property the server does not send,
// except for encrypted, which is written as 0 or 1 in any case.
struct DirEntry {
    QString name;
    // Zero is a real size and is sent; a negative value leaves the property out, and the row then
    // shows no size.
    qint64 size = -1;
    QString permissions;
    bool encrypted = false;
    QByteArray fileId;
};

// Has no trailing slash, because the remote paths appended to it start with one. The last part has
// to match the DAV user set in makeAccountState().
const QString davRoot = QStringLiteral("/remote.php/dav/files/u");

/// A Depth 1 multistatus of the folder at davPath (with trailing "/") and its sub-folders.
QByteArray listingBody(const QString &davPath, const QList<DirEntry> &entries)
{
    auto response = [](const QString &href, const DirEntry &entry) {
        QByteArray props = "<d:resourcetype><d:collection/></d:resourcetype>";
        if (entry.size >= 0)
            props += "<vd:size>" + QByteArray::number(entry.size) + "</vd:size>";
        if (!entry.permissions.isEmpty())
            props += "<vd:permissions>" + entry.permissions.toUtf8() + "</vd:permissions>";
        if (!entry.fileId.isEmpty())
            props += "<vd:fileid>" + entry.fileId + "</vd:fileid>";
        props += QByteArray("<vd:is-encrypted>") + (entry.encrypted ? "1" : "0") + "</vd:is-encrypted>";
        // The slashes are kept while the rest is encoded, so a folder "My Docs" is sent as
        // "My%20Docs/" and the path still splits into its parts.
        return FakeDav::davResponse(QString::fromLatin1(QUrl::toPercentEncoding(href, "/")), props);
    };
    // A Depth 1 answer contains the listed folder as well as its children. The model has to skip
    // this first response, which listingBecomesRows() checks.
    QByteArray body = response(davPath, DirEntry{});
    for (const DirEntry &entry : entries)
        body += response(davPath + entry.name + QLatin1Char('/'), entry);
    return FakeDav::multistatus(body);
}

/// Plain sub-folders without any property.
QList<DirEntry> dirs(const QStringList &names)
{
    QList<DirEntry> entries;
    for (const QString &name : names)
        entries.append({name, -1, {}, false, {}});
    return entries;
}

} // namespace

class TestFolderStatusModel : public QObject {
    Q_OBJECT

private:
    // The environment, server and folder manager are built anew for each test, while the account
    // manager below is shared by the whole class.
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    // Keeps the states alive that makeAccountState() hands out as raw pointers, until cleanup()
    // drops them.
    QList<AccountStatePtr> _states;
    /// Listing answers by request path below the WebDAV root ("/Docs/"); others get 404.
    QHash<QString, Reply> _listings;

    // A disconnected state makes the model list nothing, which suits tests about texts and lists
    // that want no network traffic.
    PinnedAccountState *makeAccountState(bool connected = true)
    {
        AccountPtr account = AccountFactory::create();
        account->setUrl(_server->url());
        account->setCredentials(new HttpCredentials(QStringLiteral("u"), QStringLiteral("p")));
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("u"));
        account->setDavUser(QStringLiteral("u"));
        auto *state = new PinnedAccountState(account);
        _states.append(AccountStatePtr(state));
        state->setConnected(connected);
        return state;
    }

    // The alias also names the local directory, so it has to be unique within a test. The target
    // path is given without a trailing slash, while the listing for the same folder is stored with
    // one: "/F" here, "/F/" in setListing().
    Folder *addFolder(AccountState *state, const QString &alias, const QString &targetPath, bool ignoreHidden = false)
    {
        FolderDefinition definition;
        definition.alias = alias;
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("local/") + alias));
        definition.targetPath = targetPath;
        definition.ignoreHiddenFiles = ignoreHidden;
        return _folderMan->addFolder(state, definition);
    }

    // The path needs a slash at both ends: it is compared with the request path as it stands, and
    // the child names are appended to it directly. A second call for the same path replaces the
    // answer, which is how tests change the server's content between two listings.
    void setListing(const QString &remotePath, const QList<DirEntry> &entries)
    {
        _listings.insert(remotePath, Reply::xml(listingBody(davRoot + remotePath, entries)));
    }

    // Counts just the requests that ask for direct children; a PROPFIND with another depth on the
    // same path is left out.
    QList<RecordedRequest> listingRequests(const QString &remotePath) const
    {
        QList<RecordedRequest> result;
        for (const RecordedRequest &request : _server->requests("PROPFIND", davRoot + remotePath)) {
            if (request.header("depth") == "1")
                result.append(request);
        }
        return result;
    }

    // Rows without a record, such as an error label, are skipped. Waiting for certain names
    // therefore cannot be satisfied by a label row.
    static QStringList childNames(const FolderStatusModel &model, const QModelIndex &parent)
    {
        QStringList names;
        for (int row = 0; row < model.rowCount(parent); ++row) {
            if (const auto *info = model.infoForIndex(model.index(row, 0, parent)))
                names.append(info->_name);
        }
        return names;
    }

    // Sorted, so that comparisons do not depend on the journal's order. A failed read gives a
    // marker instead of an empty list, because many tests expect an empty list and would otherwise
    // pass.
    static QStringList list(Folder *folder, SyncJournalDb::SelectiveSyncListType type)
    {
        bool ok = false;
        QStringList result = folder->journal()->getSelectiveSyncList(type, &ok);
        result.sort();
        return ok ? result : QStringList{QStringLiteral("<unreadable>")};
    }

    /// A model under the tester with its folder's first level listed.
    std::unique_ptr<FolderStatusModel> listedModel(AccountState *state, int expectedChildren = -1)
    {
        auto model = std::make_unique<FolderStatusModel>(_folderMan.get());
        // The tester is a child of the model and goes with it. Besides checking the model's
        // consistency it fetches children of rows that can fetch more, and this is what starts the
        // listings here without a view.
        new QAbstractItemModelTester(model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest, model.get());
        model->setAccountState(state);
        // QTRY_COMPARE contains a bare return, which does not compile in a function with a result,
        // so it sits in a lambda of its own. If the wait fails, the test is marked failed but
        // still receives the model. The count concerns the first folder row; a negative number
        // means no waiting.
        if (expectedChildren >= 0)
            [&] { QTRY_COMPARE(model->rowCount(model->index(0)), expectedChildren); }();
        return model;
    }

private slots:
    void initTestCase()
    {
        // A proxy set in the environment could catch the requests meant for the loopback server,
        // so these variables are removed before the first request.
        for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            qunsetenv(name);
        qRegisterMetaType<QModelIndex>();
    }

    void init()
    {
        _env = std::make_unique<TestEnv>();
        QVERIFY(_env->isValid());
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        _listings.clear();
        // The captured group is the path below the root: "/remote.php/dav/files/u/Docs/" gives
        // "/Docs/". The table is read when a request arrives, so an answer inserted later in a
        // test takes effect with the next listing.
        _server->route("PROPFIND", QRegularExpression(QStringLiteral("^/remote\\.php/dav/files/u(/.*)$")),
            [this](const RecordedRequest &request) {
                return _listings.value(request.match.captured(1), Reply::text(404));
            });
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        // With intervals of an hour and syncing off, no poll or sync run comes in between. Request
        // counts stay exact, and a scheduled folder remains in the queue where a test can see it.
        _folderMan->scheduler().setRemotePollInterval(1h);
        _folderMan->scheduler().setPeriodicCheckInterval(1h);
        _folderMan->scheduler().setSyncEnabled(false);
    }

    void cleanup()
    {
        // The folder manager goes first, while the accounts and local directories its folders use
        // still exist. The environment with those directories goes last.
        _folderMan.reset();
        _states.clear();
        _server.reset();
        _env.reset();
    }

    void topLevelRowsAndRoles()
    {
        auto *state = makeAccountState(false);
        {
            // An account without folders has a single row, the one for adding a folder. It has no
            // enabled flag here because the account is disconnected.
            FolderStatusModel model(_folderMan.get());
            QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
            model.setAccountState(state);
            QCOMPARE(model.rowCount(), 1);
            QCOMPARE(model.itemKind(model.index(0)), FolderStatusModel::AddFolderItem);
            QCOMPARE(model.data(model.index(0), FolderStatusModel::AddButtonRole), QVariant(true));
            QCOMPARE(model.data(model.index(0), Qt::ToolTipRole).toString(),
                QStringLiteral("You need to be connected to add a folder"));
            QCOMPARE(model.flags(model.index(0)), Qt::ItemNeverHasChildren);
        }

        // The folders are added in the reverse of the expected order, and the third belongs to
        // another account. Two folders and the add row make three rows.
        Folder *docs = addFolder(state, QStringLiteral("d"), QStringLiteral("/Documents"));
        addFolder(state, QStringLiteral("a"), QStringLiteral("/archive"));
        addFolder(makeAccountState(false), QStringLiteral("other"), QStringLiteral("/Other"));
        FolderStatusModel model(_folderMan.get());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setAccountState(state);

        QCOMPARE(model.rowCount(), 3);
        const QModelIndex first = model.index(0);
        const QModelIndex second = model.index(1);
        // The title is the last part of the remote path, not the alias. "archive" comes before
        // "Documents" because case is ignored; by character code the capital D would come first.
        QCOMPARE(model.data(first, FolderStatusModel::FolderTitleRole).toString(), QStringLiteral("archive"));
        QCOMPARE(model.data(second, FolderStatusModel::FolderTitleRole).toString(), QStringLiteral("Documents"));
        QCOMPARE(model.itemKind(second), FolderStatusModel::SyncFolderItem);
        QCOMPARE(model.flags(second), Qt::ItemIsEnabled);
        QCOMPARE(model.data(second, FolderStatusModel::FolderAliasRole).toString(), QStringLiteral("d"));
        QCOMPARE(model.data(second, FolderStatusModel::RemotePathRole).toString(), QStringLiteral("/Documents"));
        // The path role holds the display form of the local path, while the tooltip below ends
        // with the canonical one.
        QCOMPARE(model.data(second, FolderStatusModel::LocalPathRole).toString(), docs->displayLocalPath());
        QCOMPARE(model.data(second, FolderStatusModel::SyncModeTextRole).toString(),
            QStringLiteral("Synchronizing files in local folder"));
        QCOMPARE(model.data(second, FolderStatusModel::AccountConnectedRole), QVariant(false));
        QCOMPARE(model.data(second, Qt::ToolTipRole).toString(),
            QStringLiteral("Signed out\n") + docs->canonicalLocalPath());
        QVERIFY(!model.data(second, Qt::DisplayRole).isValid());
        QVERIFY(!model.data(second, Qt::EditRole).isValid());
        QCOMPARE(model.data(second, FolderStatusModel::ConflictMessagesRole).toStringList(), QStringList());
        // Disconnected: nothing is listed, but the rows show an expander.
        QVERIFY(model.hasChildren(second));
        QVERIFY(!model.canFetchMore(second));
        QVERIFY(_server->requests().isEmpty());

        // The same model follows the change of connection without being set up again, so the
        // indexes taken above are still used.
        state->setConnected(true);
        QCOMPARE(model.data(second, FolderStatusModel::AccountConnectedRole), QVariant(true));
        QCOMPARE(model.data(model.index(2), Qt::ToolTipRole).toString(),
            QStringLiteral("Click this button to add a folder to synchronize."));
        // An empty path stands for the sync folder itself, so its top-level row is found.
        QCOMPARE(model.indexForPath(docs, QString()), second);
    }

    void listingBecomesRows()
    {
        auto *state = makeAccountState();
        // The last argument makes the folder ignore hidden files, which is why ".hidden" gets no
        // row further down.
        Folder *folder = addFolder(state, QStringLiteral("docs"), QStringLiteral("/Docs"), true);
        // The entries are sent out of order on purpose: sorting as text would keep b10 before b2,
        // while sorting by number puts b2 first.
        setListing(QStringLiteral("/Docs/"),
            {{QStringLiteral("b10"), 2048, QStringLiteral("RGDNVCK"), false, "id-b10"},
                {QStringLiteral("b2"), 0, {}, false, {}}, {QStringLiteral("mnt"), -1, QStringLiteral("SRM"), false, {}},
                {QStringLiteral(".hidden"), 5, {}, false, {}}});
        setListing(QStringLiteral("/Docs/b10/"), {{QStringLiteral("deep"), 1, {}, false, {}}});
        auto model = listedModel(state, 3);
        const QModelIndex folderIndex = model->index(0);

        const QList<RecordedRequest> requests = listingRequests(QStringLiteral("/Docs/"));
        // A single request is expected although the tester looks at the row many times: a listing
        // under way must not be started again.
        QCOMPARE(requests.size(), 1);
        for (const char *property : {"resourcetype", "size", "permissions", "is-mount-root", "fileid", "is-encrypted"})
            QVERIFY2(requests.first().body.contains(property), property);

        // The listed folder itself is no child; the hidden one is excluded; names sort by number.
        QCOMPARE(childNames(*model, folderIndex), (QStringList{"b2", "b10", "mnt"}));
        const QModelIndex b2 = model->index(0, 0, folderIndex);
        const QModelIndex b10 = model->index(1, 0, folderIndex);
        const QModelIndex mnt = model->index(2, 0, folderIndex);
        QCOMPARE(model->data(b10, Qt::DisplayRole).toString(),
            QStringLiteral("b10 (%1)").arg(Utility::octetsToString(2048)));
        // A size of 0 is shown, whereas "mnt", for which no size was sent, appears as the bare
        // name.
        QCOMPARE(model->data(b2, Qt::DisplayRole).toString(),
            QStringLiteral("b2 (%1)").arg(Utility::octetsToString(0)));
        QCOMPARE(model->data(mnt, Qt::DisplayRole).toString(), QStringLiteral("mnt"));
        QCOMPARE(model->data(mnt, Qt::ToolTipRole).toString(), QStringLiteral("<qt>mnt</qt>"));
        QCOMPARE(model->data(b10, FolderStatusModel::FileIdRole).toByteArray(), QByteArray("id-b10"));
        QCOMPARE(model->data(b10, FolderStatusModel::LocalPathRole).toString(),
            folder->canonicalLocalPath() + QStringLiteral("b10/"));
        // The fake answer never contains is-mount-root, so the mount is recognised from the
        // permissions: "SRM" marks one and "RGDNVCK" does not.
        QVERIFY(model->infoForIndex(mnt)->_isMounted);
        QVERIFY(!model->infoForIndex(b10)->_isMounted);
        // Record paths are relative to the sync folder and end with a slash. The row path lists
        // the row on each level: folder row 0, then row 1 after sorting.
        QCOMPARE(model->infoForIndex(b10)->_path, QStringLiteral("b10/"));
        QCOMPARE(model->infoForIndex(b10)->_rowPath, (QList<int>{0, 1}));
        QCOMPARE(model->data(b10, Qt::CheckStateRole), QVariant(int(Qt::Checked)));
        QCOMPARE(model->flags(b10), Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        QCOMPARE(model->parent(b10), folderIndex);
        // A path is found with or without its final slash. An unknown one gives an invalid index,
        // not the nearest row above it.
        QCOMPARE(model->indexForPath(folder, QStringLiteral("b10")), b10);
        QCOMPARE(model->indexForPath(folder, QStringLiteral("b10/")), b10);
        QVERIFY(!model->indexForPath(folder, QStringLiteral("nope")).isValid());

        // Second level (listed as soon as the tester looks at the new row, as a view would): the
        // grandchild's path is relative to the folder root.
        QTRY_COMPARE(model->rowCount(b10), 1);
        QCOMPARE(listingRequests(QStringLiteral("/Docs/b10/")).size(), 1);
        const QModelIndex deep = model->index(0, 0, b10);
        QCOMPARE(model->infoForIndex(deep)->_path, QStringLiteral("b10/deep/"));
        QCOMPARE(model->parent(deep), b10);
        QCOMPARE(model->indexForPath(folder, QStringLiteral("b10/deep")), deep);
        QVERIFY(!model->canFetchMore(b10));
    }

    void encryptedFolderBeforeEncryptionIsSetUp()
    {
        auto *state = makeAccountState();
        addFolder(state, QStringLiteral("f"), QStringLiteral("/F"));
        setListing(QStringLiteral("/F/"), {{QStringLiteral("secret"), 10, {}, true, {}}});
        // "inner" is sent as not encrypted, so that what its row shows later cannot come from a
        // flag of its own.
        setListing(QStringLiteral("/F/secret/"), {{QStringLiteral("inner"), 5, {}, false, {}}});
        auto model = listedModel(state, 1);
        const QModelIndex secret = model->index(0, 0, model->index(0));
        QVERIFY(model->infoForIndex(secret)->_isEncrypted);
        QVERIFY(model->infoForIndex(secret)->_cannotDecrypt);
        // The server offers no client-side encryption: the row can be seen and checked, not used.
        QCOMPARE(model->flags(secret), Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        // Icons cannot be compared directly, so both sides are drawn at the same size and their
        // pixels are compared.
        const auto image = [](const QVariant &icon) { return qvariant_cast<QIcon>(icon).pixmap(16, 16).toImage(); };
        const QImage broken = image(QIcon(QStringLiteral(":/client/theme/lock-broken.svg")));
        const QImage locked = image(QIcon(QStringLiteral(":/client/theme/lock-https.svg")));
        const QString plain = QStringLiteral("secret (%1)").arg(Utility::octetsToString(10));

        QCOMPARE(model->data(secret, Qt::DisplayRole).toString(), plain + QStringLiteral(" - Could not decrypt!"));
        // The tooltip leaves out the decryption note that the row's text carries.
        QCOMPARE(model->data(secret, Qt::ToolTipRole).toString(), QStringLiteral("<qt>%1</qt>").arg(plain));
        QCOMPARE(model->data(secret, Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
        QCOMPARE(image(model->data(secret, Qt::DecorationRole)), broken);

        // Left out of the sync, it is only an encrypted folder.
        model->setData(secret, Qt::Unchecked, Qt::CheckStateRole);
        QCOMPARE(model->data(secret, Qt::DisplayRole).toString(), plain);
        QVERIFY(!model->data(secret, Qt::ForegroundRole).isValid());
        QCOMPARE(image(model->data(secret, Qt::DecorationRole)), locked);

        // A row that is neither enabled nor checked is still listed, so its content can be seen.
        QTRY_COMPARE(model->rowCount(secret), 1);
        const QModelIndex inner = model->index(0, 0, secret);
        // The row itself does not count as its own ancestor, so the answer is false for the
        // outermost encrypted folder.
        QVERIFY(model->hasEncryptedAncestor(inner));
        QVERIFY(!model->hasEncryptedAncestor(secret));
        QCOMPARE(image(model->data(inner, Qt::DecorationRole)), broken);
    }

    void checkStatesFromBlackList_data()
    {
        QTest::addColumn<QStringList>("blackList");
        QTest::addColumn<QList<int>>("states"); // of a/ and c/
        QTest::newRow("empty") << QStringList() << QList<int>{Qt::Checked, Qt::Checked};
        // The single entry "/" stands for everything in the sync folder, so both rows are
        // unchecked without being named.
        QTest::newRow("whole folder") << QStringList{"/"} << QList<int>{Qt::Unchecked, Qt::Unchecked};
        // "a/b/" starts with "a/" but is not equal to it, so something below a is left out and a
        // is partially checked. No entry concerns c.
        QTest::newRow("below a") << QStringList{"a/b/"} << QList<int>{Qt::PartiallyChecked, Qt::Checked};
        QTest::newRow("a itself") << QStringList{"a/"} << QList<int>{Qt::Unchecked, Qt::Checked};
        // The slash at the end of the paths matters: "ab/" does not start with "a/", while a
        // comparison without the slash would wrongly mark a as partial.
        QTest::newRow("prefix of another name") << QStringList{"ab/"} << QList<int>{Qt::Checked, Qt::Checked};
    }

    void checkStatesFromBlackList()
    {
        QFETCH(QStringList, blackList);
        QFETCH(QList<int>, states);
        auto *state = makeAccountState();
        Folder *folder = addFolder(state, QStringLiteral("f"), QStringLiteral("/F"));
        // The list has to be in the journal before the model is created, because the check states
        // are worked out when the listing arrives.
        folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
        setListing(QStringLiteral("/F/"), dirs({"a", "c"}));
        auto model = listedModel(state, 2);
        const QModelIndex folderIndex = model->index(0);
        QCOMPARE(model->data(model->index(0, 0, folderIndex), Qt::CheckStateRole).toInt(), states.at(0));
        QCOMPARE(model->data(model->index(1, 0, folderIndex), Qt::CheckStateRole).toInt(), states.at(1));
    }

    void undecidedFoldersAreMarkedAndCleaned()
    {
        auto *state = makeAccountState();
        Folder *folder = addFolder(state, QStringLiteral("f"), QStringLiteral("/F"));
        // Three cases in one list: a folder one level further down, one the server no longer has,
        // and one directly in the listing.
        folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList,
            {QStringLiteral("a/b/"), QStringLiteral("gone/"), QStringLiteral("c/")});
        setListing(QStringLiteral("/F/"), dirs({"a", "c"}));
        setListing(QStringLiteral("/F/a/"), dirs({"b", "x"}));

        auto model = std::make_unique<FolderStatusModel>(_folderMan.get());
        QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Both spies are connected before the account is set, since setting it already reports a
        // change.
        QSignalSpy expand(model.get(), &FolderStatusModel::suggestExpand);
        QSignalSpy dirty(model.get(), &FolderStatusModel::dirtyChanged);
        model->setAccountState(state);
        QTRY_COMPARE(model->rowCount(model->index(0)), 2);

        const QModelIndex a = model->index(0, 0, model->index(0));
        const QModelIndex c = model->index(1, 0, model->index(0));
        // a/ holds an undecided folder: suggested for expansion, not red itself; c/ is undecided.
        QCOMPARE(expand.size(), 1);
        QCOMPARE(expand.first().first().value<QModelIndex>(), a);
        QVERIFY(!model->data(a, Qt::ForegroundRole).isValid());
        QCOMPARE(model->data(c, Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
        // "gone/" is not on the server any more: it leaves the journal's list.
        QCOMPARE(list(folder, SyncJournalDb::SelectiveSyncUndecidedList), (QStringList{"a/b/", "c/"}));
        QCOMPARE(dirty.size(), 2); // the rebuild and the clean-up

        // The tester lists a/ as a view would when the row appears.
        QTRY_COMPARE(model->rowCount(a), 2);
        // The colour belongs to the undecided folder alone. Its sibling x, listed in the same
        // answer, stays plain.
        QCOMPARE(model->data(model->index(0, 0, a), Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
        QVERIFY(!model->data(model->index(1, 0, a), Qt::ForegroundRole).isValid());
    }

    void failedListings()
    {
        auto *state = makeAccountState();
        Folder *folder = addFolder(state, QStringLiteral("f"), QStringLiteral("/F"));
        // No answer is stored for "/F/missing/", so it gets the default 404. Sorting puts "broken"
        // in row 0, before "missing".
        setListing(QStringLiteral("/F/"), dirs({"missing", "broken"}));
        _listings.insert(QStringLiteral("/F/broken/"), Reply::text(500, "boom"));
        auto model = listedModel(state, 2);
        const QModelIndex broken = model->index(0, 0, model->index(0));
        const QModelIndex missing = model->index(1, 0, model->index(0));

        // Both are listed as soon as the tester, like a view, looks at them.
        // 404: the folder simply has no children and no label.
        QTRY_VERIFY(model->infoForIndex(missing)->_isFetched);
        QCOMPARE(model->rowCount(missing), 0);
        QVERIFY(!model->hasChildren(missing));

        // Any other failure: one label row with the error, and no new listing by itself.
        QTRY_COMPARE(model->rowCount(broken), 1);
        const QModelIndex label = model->index(0, 0, broken);
        QCOMPARE(model->itemKind(label), FolderStatusModel::LabelItem);
        QCOMPARE(model->flags(label), Qt::ItemIsEnabled | Qt::ItemNeverHasChildren);
        // The label has no record, so callers have to be ready for null when they ask for a row's
        // info.
        QVERIFY(!model->infoForIndex(label));
        const QString text = model->data(label, Qt::DisplayRole).toString();
        QVERIFY2(text.startsWith(QStringLiteral("Error while loading the list of folders from the server.\n")),
            qPrintable(text));
        // A detail follows the fixed first line. Its wording is not compared, since it depends on
        // the failure.
        QVERIFY(text.size() > QStringLiteral("Error while loading the list of folders from the server.\n").size());
        // If the row could still fetch more, the tester or a view would ask again after each
        // failure without end.
        QVERIFY(!model->canFetchMore(broken));

        // A reload lists it again.
        const int requestsBefore = listingRequests(QStringLiteral("/F/broken/")).size();
        setListing(QStringLiteral("/F/broken/"), dirs({"fixed"}));
        model->reloadSubFolders(broken);
        QTRY_COMPARE(childNames(*model, broken), QStringList{"fixed"});
        QCOMPARE(listingRequests(QStringLiteral("/F/broken/")).size(), requestsBefore + 1);
        Q_UNUSED(folder)
    }

    void slowListingShowsFetchingLabel()
    {
        auto *state = makeAccountState();
        addFolder(state, QStringLiteral("f"), QStringLiteral("/F"));
        Reply slow = Reply::xml(listingBody(davRoot + QStringLiteral("/F/"), dirs({"late"})));
        // The delay is far longer than the model waits before showing its label, and still ends
        // well within the timeout used below.
        slow.delayMs = 2500;
        _listings.insert(QStringLiteral("/F/"), slow);
        // No child count is given: the first child row would be the label, and the test wants to
        // see the state before it appears.
        auto model = listedModel(state);
        const QModelIndex folderIndex = model->index(0);
        QCOMPARE(model->rowCount(folderIndex), 0);
        QTRY_COMPARE(model->rowCount(folderIndex), 1);
        QCOMPARE(model->data(model->index(0, 0, folderIndex), Qt::DisplayRole).toString(),
            QStringLiteral("Fetching folder list from server …"));
        // The names are compared, not the number of rows, since one label row gives way to one
        // folder row and the count stays at 1.
        QTRY_COMPARE_WITH_TIMEOUT(childNames(*model, folderIndex), QStringList{"late"}, 10000);
        QCOMPARE(model->itemKind(model->index(0, 0, folderIndex)), FolderStatusModel::SubFolderItem);
    }

    void fastListingShowsNoLabel()
    {
        auto *state = makeAccountState();
        addFolder(state, QStringLiteral("fast"), QStringLiteral("/Fast"));
        // The slow folder serves as a clock. Both listings start together, so once its label
        // appears, the time for a label on the fast one has passed too.
        addFolder(state, QStringLiteral("slow"), QStringLiteral("/Slow"));
        setListing(QStringLiteral("/Fast/"), {});
        Reply slow = Reply::xml(listingBody(davRoot + QStringLiteral("/Slow/"), {}));
        slow.delayMs = 3000;
        _listings.insert(QStringLiteral("/Slow/"), slow);
        auto model = std::make_unique<FolderStatusModel>(_folderMan.get());
        QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Started before the account is set, so the measured time can be longer than the listing
        // took but never shorter.
        QElapsedTimer sinceStart;
        sinceStart.start();
        model->setAccountState(state);
        const QModelIndex fast = model->index(0);
        const QModelIndex slowIndex = model->index(1);
        // Connected after the account is set, so it counts rows added below the folders. The fast
        // listing is empty, which leaves the label of the slow one as the sole insertion.
        QSignalSpy inserted(model.get(), &QAbstractItemModel::rowsInserted);
        QTRY_VERIFY(model->infoForIndex(fast)->_isFetched);
        // Past this limit the fast folder may rightly have shown its label, and the test could no
        // longer tell right from wrong.
        if (sinceStart.elapsed() > 800)
            QSKIP("the loopback listing was not faster than the label delay on this loaded machine");
        // Once the slow listing shows its label, the label timers of both listings have fired.
        QTRY_COMPARE(model->rowCount(slowIndex), 1);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(inserted.first().at(0).value<QModelIndex>(), slowIndex);
        QVERIFY(!model->hasChildren(fast));
    }

    void checkStateSpreads()
    {
        auto *state = makeAccountState();
        addFolder(state, QStringLiteral("f"), QStringLiteral("/F"));
        setListing(QStringLiteral("/F/"), dirs({"a", "b"}));
        setListing(QStringLiteral("/F/a/"), dirs({"a1", "a2"}));
        auto model = listedModel(state, 2);
        const QModelIndex root = model->index(0);
        const QModelIndex a = model->index(0, 0, root);
        const QModelIndex b = model->index(1, 0, root);
        // The tester lists a/ as a view would when the row appears.
        QTRY_COMPARE(model->rowCount(a), 2);
        const QModelIndex a1 = model->index(0, 0, a);
        const QModelIndex a2 = model->index(1, 0, a);
        // Reads the state from the record, which also works for the folder row.
        auto stateOf = [&](const QModelIndex &index) { return model->infoForIndex(index)->_checkState; };
        QSignalSpy dirty(model.get(), &FolderStatusModel::dirtyChanged);

        // Unchecking an item unchecks its descendants; its checked parent turns partial.
        QVERIFY(model->setData(a, Qt::Unchecked, Qt::CheckStateRole));
        QCOMPARE(stateOf(a1), int(Qt::Unchecked));
        QCOMPARE(stateOf(a2), int(Qt::Unchecked));
        QCOMPARE(stateOf(root), int(Qt::PartiallyChecked));
        QVERIFY(model->isDirty());

        // Checking one child of an unchecked item makes it partial; the last one makes it checked.
        model->setData(a1, Qt::Checked, Qt::CheckStateRole);
        QCOMPARE(stateOf(a), int(Qt::PartiallyChecked));
        model->setData(a2, Qt::Checked, Qt::CheckStateRole);
        QCOMPARE(stateOf(a), int(Qt::Checked));
        QCOMPARE(stateOf(root), int(Qt::Checked));

        // Unchecking every child leaves the folder row partial.
        model->setData(a, Qt::Unchecked, Qt::CheckStateRole);
        model->setData(b, Qt::Unchecked, Qt::CheckStateRole);
        QCOMPARE(stateOf(root), int(Qt::PartiallyChecked));

        // The same state again still counts as a change.
        dirty.clear();
        model->setData(b, Qt::Unchecked, Qt::CheckStateRole);
        QCOMPARE(dirty.size(), 1);
        // Rows without a record are left alone.
        QVERIFY(!model->setData(model->index(1), Qt::Checked, Qt::CheckStateRole));
    }

    void applyWritesBlackListAndSchedules()
    {
        auto *state = makeAccountState();
        Folder *folder = addFolder(state, QStringLiteral("f"), QStringLiteral("/F"));
        SyncJournalDb *journal = folder->journal();
        // The starting point is b left out and c not decided yet, so the listing shows a and c
        // checked and b unchecked.
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {QStringLiteral("b/")});
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {QStringLiteral("c/")});
        setListing(QStringLiteral("/F/"), dirs({"a", "b", "c"}));
        auto model = listedModel(state, 3);
        const QModelIndex root = model->index(0);

        // Applying with no change: only the undecided list is cleared.
        model->slotApplySelectiveSync();
        QCOMPARE(list(folder, SyncJournalDb::SelectiveSyncBlackList), QStringList{"b/"});
        QCOMPARE(list(folder, SyncJournalDb::SelectiveSyncUndecidedList), QStringList());
        QCOMPARE(list(folder, SyncJournalDb::SelectiveSyncWhiteList), QStringList{"c/"});
        QVERIFY(_folderMan->scheduler().scheduleQueue().isEmpty());
        QVERIFY(!model->isDirty());

        // The rebuild lists again; uncheck a, check b.
        QTRY_COMPARE(model->rowCount(root), 3);
        model->setData(model->index(0, 0, root), Qt::Unchecked, Qt::CheckStateRole);
        model->setData(model->index(1, 0, root), Qt::Checked, Qt::CheckStateRole);
        QSignalSpy dirty(model.get(), &FolderStatusModel::dirtyChanged);
        model->slotApplySelectiveSync();
        // a enters the black list as it was unchecked. b leaves it and joins c on the white list,
        // which keeps its earlier entry.
        QCOMPARE(list(folder, SyncJournalDb::SelectiveSyncBlackList), QStringList{"a/"});
        QCOMPARE(list(folder, SyncJournalDb::SelectiveSyncWhiteList), (QStringList{"b/", "c/"}));
        // The changed black list is what queues the folder. With syncing off it stays in the
        // queue, so the queue can be compared.
        QCOMPARE(_folderMan->scheduler().scheduleQueue(), QList<Folder *>{folder});
        QVERIFY(!model->isDirty());
        QVERIFY(!dirty.isEmpty());
    }

    /// Folders inside an encrypted folder are shown but never chosen on their own: they cannot be
    /// unchecked, and the black list never names one.
    void nestedEncryptedFoldersAreNoEntries()
    {
        auto *state = makeAccountState();
        Folder *folder = addFolder(state, QStringLiteral("f"), QStringLiteral("/F"));
        // Sorted by name, "plain" takes row 0 and "secret" row 1, which is why row 1 is used
        // throughout this test.
        setListing(QStringLiteral("/F/"),
            {{QStringLiteral("secret"), 10, {}, true, {}}, {QStringLiteral("plain"), 5, {}, false, {}}});
        setListing(QStringLiteral("/F/secret/"), {{QStringLiteral("inner"), 5, {}, true, {}}});
        auto model = listedModel(state, 2);
        const QModelIndex root = model->index(0);
        const QModelIndex secret = model->index(1, 0, root);
        QCOMPARE(model->infoForIndex(secret)->_path, QStringLiteral("secret/"));
        QTRY_COMPARE(model->rowCount(secret), 1);
        const QModelIndex inner = model->index(0, 0, secret);
        QVERIFY(model->flags(secret) & Qt::ItemIsUserCheckable);
        QVERIFY(!(model->flags(inner) & Qt::ItemIsUserCheckable));

        // Even set by hand, the inner row leaves the list alone; the encrypted folder itself counts.
        model->setData(inner, Qt::Unchecked, Qt::CheckStateRole);
        QCOMPARE(model->infoForIndex(secret)->_checkState, int(Qt::PartiallyChecked));
        model->slotApplySelectiveSync();
        // "secret" is only partially checked and so is not listed itself, and the unchecked row
        // inside it is passed over. The black list ends up empty.
        QCOMPARE(list(folder, SyncJournalDb::SelectiveSyncBlackList), QStringList());
        QTRY_COMPARE(model->rowCount(model->index(0)), 2);
        // The folder index is fetched again because applying has rebuilt the rows. Now the outer
        // encrypted folder itself is unchecked, and that is written.
        model->setData(model->index(1, 0, model->index(0)), Qt::Unchecked, Qt::CheckStateRole);
        model->slotApplySelectiveSync();
        QCOMPARE(list(folder, SyncJournalDb::SelectiveSyncBlackList), QStringList{"secret/"});
    }

    void applyKeepsListsOfUnlistedFolders()
    {
        // Disconnected, so no listing arrives and there are no rows from which lists could be
        // derived.
        auto *state = makeAccountState(false);
        Folder *folder = addFolder(state, QStringLiteral("f"), QStringLiteral("/F"));
        SyncJournalDb *journal = folder->journal();
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {QStringLiteral("b/")});
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, {QStringLiteral("w/")});
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {QStringLiteral("u/")});
        FolderStatusModel model(_folderMan.get());
        model.setAccountState(state);
        // Without rows the stored black and white lists must survive, or applying while offline
        // would forget the user's choices. The undecided list is cleared all the same, but "u/"
        // does not move to the white list as a listed folder would.
        model.slotApplySelectiveSync();
        QCOMPARE(list(folder, SyncJournalDb::SelectiveSyncBlackList), QStringList{"b/"});
        QCOMPARE(list(folder, SyncJournalDb::SelectiveSyncWhiteList), QStringList{"w/"});
        QCOMPARE(list(folder, SyncJournalDb::SelectiveSyncUndecidedList), QStringList());
        QVERIFY(_folderMan->scheduler().scheduleQueue().isEmpty());
    }

    void pendingBigFolders_data()
    {
        QTest::addColumn<bool>("syncAll");
        QTest::addColumn<QStringList>("blackList");
        QTest::addColumn<QStringList>("whiteList");
        QTest::addColumn<bool>("scheduled");
        // The undecided "big/" moves from the black list to the white list, next to "old/".
        // "keep/" was left out by an earlier choice and stays black-listed. The changed list
        // schedules a sync.
        QTest::newRow("sync all") << true << QStringList{"keep/"} << QStringList{"big/", "old/"} << true;
        // "big/" is already on the black list, so refusing it merely clears the undecided list.
        // Nothing changes for the sync, and the folder is not scheduled.
        QTest::newRow("sync none") << false << QStringList{"big/", "keep/"} << QStringList{"old/"} << false;
    }

    void pendingBigFolders()
    {
        QFETCH(bool, syncAll);
        QFETCH(QStringList, blackList);
        QFETCH(QStringList, whiteList);
        QFETCH(bool, scheduled);
        auto *state = makeAccountState();
        Folder *folder = addFolder(state, QStringLiteral("f"), QStringLiteral("/F"));
        SyncJournalDb *journal = folder->journal();
        // "big/" is on both the black and the undecided list, which is the state of a folder held
        // back until the user decides.
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
            {QStringLiteral("big/"), QStringLiteral("keep/")});
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, {QStringLiteral("old/")});
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {QStringLiteral("big/")});
        setListing(QStringLiteral("/F/"), dirs({"big", "keep"}));
        auto model = listedModel(state, 2);
        if (syncAll)
            model->slotSyncAllPendingBigFolders();
        else
            model->slotSyncNoPendingBigFolders();
        QCOMPARE(list(folder, SyncJournalDb::SelectiveSyncBlackList), blackList);
        QCOMPARE(list(folder, SyncJournalDb::SelectiveSyncWhiteList), whiteList);
        QCOMPARE(list(folder, SyncJournalDb::SelectiveSyncUndecidedList), QStringList());
        QCOMPARE(_folderMan->scheduler().scheduleQueue().contains(folder), scheduled);
    }

    void newBigFolderReloadsAndExpands()
    {
        auto *state = makeAccountState();
        Folder *folder = addFolder(state, QStringLiteral("f"), QStringLiteral("/F"));
        setListing(QStringLiteral("/F/"), dirs({"a"}));
        auto model = listedModel(state, 1);
        // The new listing and the journal entry have to be in place before the signal is sent,
        // because the signal makes the model list the folder again.
        setListing(QStringLiteral("/F/"), dirs({"a", "huge"}));
        folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {QStringLiteral("huge/")});
        QSignalSpy expand(model.get(), &FolderStatusModel::suggestExpand);
        emit folder->newBigFolderDiscovered(QStringLiteral("huge/"));
        // The suggestion comes during the signal, before the new listing has arrived, so it names
        // the sync folder's row and not the row of "huge".
        QCOMPARE(expand.size(), 1);
        QCOMPARE(expand.first().first().value<QModelIndex>(), model->index(0));
        QTRY_COMPARE(childNames(*model, model->index(0)), (QStringList{"a", "huge"}));
        QCOMPARE(model->data(model->index(1, 0, model->index(0)), Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
    }

    void progressTexts_data()
    {
        // The number selects the case in the switch of progressTexts(), which builds the matching
        // progress report.
        QTest::addColumn<int>("scenario");
        QTest::addColumn<QString>("overall");
        QTest::addColumn<int>("percent");
        const QString twoKb = Utility::octetsToString(2000);
        QTest::newRow("remote discovery") << 0 << QStringLiteral("Checking for changes in remote \"docs/x\"") << 0;
        QTest::newRow("local discovery") << 1 << QStringLiteral("Checking for changes in local \"docs/y\"") << 0;
        QTest::newRow("reconcile") << 2 << QStringLiteral("Syncing local and remote changes") << 0;
        // Three of twelve removals are done, which gives 25 percent, and the fourth is the one in
        // progress.
        QTest::newRow("files only") << 3 << QStringLiteral("File 4 of 12") << 25;
        // 500 bytes of two files of 1000 bytes each are there: 500 of 2000 is 25 percent. No file
        // is complete yet, so the text says file 1.
        QTest::newRow("bytes, estimate not trusted")
            << 4 << QStringLiteral("%1 of %2, file 1 of 2").arg(Utility::octetsToString(500), twoKb) << 25;
    }

    void progressTexts()
    {
        QFETCH(int, scenario);
        QFETCH(QString, overall);
        QFETCH(int, percent);
        auto *state = makeAccountState(false);
        Folder *folder = addFolder(state, QStringLiteral("f"), QStringLiteral("/F"));
        QWidget page;
        auto *model = new FolderStatusModel(_folderMan.get());
        model->setAccountState(state);
        // The page becomes the model's parent and deletes it at the end of the test, so the model
        // is created on the heap and never deleted by hand.
        model->setParent(&page);
        model->setProgressShown(true);
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);

        ProgressInfo progress;
        SyncFileItem item;
        switch (scenario) {
        case 0:
            progress.setStatus(ProgressInfo::Discovery);
            progress._currentDiscoveredRemoteFolder = QStringLiteral("docs/x");
            break;
        case 1:
            progress.setStatus(ProgressInfo::Discovery);
            progress._currentDiscoveredLocalFolder = QStringLiteral("docs/y");
            break;
        case 2:
            progress.setStatus(ProgressInfo::Reconcile);
            break;
        case 3:
            progress.setStatus(ProgressInfo::Propagation);
            // The removals have no size, so progress can be counted in files alone. Items 0 to 2
            // are completed and item 3 is merely started.
            for (int i = 0; i < 12; ++i) {
                SyncFileItem removal;
                removal._file = QStringLiteral("gone%1").arg(i);
                removal._instruction = InstructionRemove;
                progress.adjustTotalsForFile(removal);
                if (i < 3)
                    progress.setProgressComplete(removal);
                else if (i == 3)
                    progress.setProgressItem(removal, 0);
            }
            break;
        case 4:
            progress.setStatus(ProgressInfo::Propagation);
            for (const QString &name : {QStringLiteral("one.bin"), QStringLiteral("two.bin")}) {
                // The variable is declared outside the loop and reused: after it, item still holds
                // "two.bin", which is the file reported in progress and named in the expected
                // text.
                item = SyncFileItem();
                item._file = QStringLiteral("sub/") + name;
                item._instruction = InstructionNew;
                item._type = ItemTypeFile;
                item._direction = SyncFileItem::Down;
                item._size = 1000;
                progress.adjustTotalsForFile(item);
            }
            progress.setProgressItem(item, 500);
            break;
        }
        emit folder->progressInfo(progress);

        const QModelIndex row = model->index(0);
        QCOMPARE(model->data(row, FolderStatusModel::OverallProgressTextRole).toString(), overall);
        QCOMPARE(model->data(row, Qt::ToolTipRole).toString(), overall);
        QCOMPARE(model->data(row, FolderStatusModel::OverallPercentRole).toInt(), percent);
        // One report causes one change signal, and its role list names the two roles that views
        // have to read again.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(2).value<QList<int>>(),
            (QList<int>{FolderStatusModel::ItemProgressTextRole, Qt::ToolTipRole}));
        if (scenario == 4) {
            QCOMPARE(model->data(row, FolderStatusModel::ItemProgressTextRole).toString(),
                QStringLiteral("%1 sub/two.bin (%2 of %3)")
                    .arg(Progress::asActionString(item), Utility::octetsToString(500), Utility::octetsToString(1000)));
        }

        // Hidden page: reports are dropped.
        model->setProgressShown(false);
        ProgressInfo later;
        later.setStatus(ProgressInfo::Reconcile);
        emit folder->progressInfo(later);
        QCOMPARE(model->data(row, FolderStatusModel::OverallProgressTextRole).toString(), overall);
    }

    void bandwidthTextNamesAtMostTwoFiles()
    {
        auto *state = makeAccountState(false);
        Folder *folder = addFolder(state, QStringLiteral("f"), QStringLiteral("/F"));
        QWidget page;
        auto *model = new FolderStatusModel(_folderMan.get());
        model->setAccountState(state);
        model->setParent(&page);
        model->setProgressShown(true);

        ProgressInfo progress;
        progress.setStatus(ProgressInfo::Propagation);
        QList<SyncFileItem> items;
        for (const QString &name : {QStringLiteral("a.bin"), QStringLiteral("b.bin"), QStringLiteral("c.bin")}) {
            SyncFileItem item;
            item._file = QStringLiteral("dir/") + name;
            item._instruction = InstructionNew;
            item._type = ItemTypeFile;
            // One upload and two downloads, so that the text has to name both directions.
            item._direction = name == QLatin1String("a.bin") ? SyncFileItem::Up : SyncFileItem::Down;
            item._size = 100000;
            progress.adjustTotalsForFile(item);
            items.append(item);
        }
        // Three rounds with 10000 bytes more per file give the estimates a speed to work with;
        // after a single value there would be no earlier one to compare it with.
        for (int step = 1; step <= 3; ++step) {
            for (const SyncFileItem &item : std::as_const(items))
                progress.setProgressItem(item, step * 10000);
            progress.updateEstimates(1000);
        }
        emit folder->progressInfo(progress);

        const QString text = model->data(model->index(0), FolderStatusModel::ItemProgressTextRole).toString();
        // Fragments are compared instead of the whole text, since the speeds are computed. The
        // ellipsis stands for the third file, which is not named.
        QVERIFY2(text.contains(QStringLiteral(" …, Download ")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral(", Upload ")), qPrintable(text));
        // Two names in quotation marks make four marks. A third name would make six.
        QCOMPARE(text.count(QLatin1Char('"')), 4);
        QVERIFY2(text.contains(QStringLiteral("\", \"")), qPrintable(text));
    }

    void timeLeftTexts()
    {
        auto *state = makeAccountState(false);
        Folder *folder = addFolder(state, QStringLiteral("f"), QStringLiteral("/F"));
        QWidget page;
        auto *model = new FolderStatusModel(_folderMan.get());
        model->setAccountState(state);
        model->setParent(&page);
        model->setProgressShown(true);
        const auto overall = [&] {
            return model->data(model->index(0), FolderStatusModel::OverallProgressTextRole).toString();
        };

        ProgressInfo progress;
        progress.setStatus(ProgressInfo::Propagation);
        SyncFileItem item;
        item._file = QStringLiteral("movie.mkv");
        item._instruction = InstructionNew;
        item._type = ItemTypeFile;
        item._size = 100000;
        progress.adjustTotalsForFile(item);
        // Ends at 30000 of 100000 bytes after three updates, which is enough for the estimate to
        // be trusted, as the check after the loop confirms.
        for (int step = 1; step <= 3; ++step) {
            progress.setProgressItem(item, step * 10000);
            progress.updateEstimates(1000);
        }
        QVERIFY(progress.trustEta());
        const quint64 eta = progress.totalProgress().estimatedEta;
        // A zero estimate would lead to the text of the next step instead, so it is ruled out
        // before the texts are compared.
        QVERIFY(eta != 0);
        const QString done = Utility::octetsToString(30000);
        const QString total = Utility::octetsToString(100000);
        emit folder->progressInfo(progress);
        // The time is formatted from the estimate read above, not written out, so the test does
        // not depend on how the estimate is calculated.
        QCOMPARE(overall(),
            QStringLiteral("%1 left, %2 of %3, file 1 of 1")
                .arg(Utility::durationToDescriptiveString1(eta), done, total));

        // All bytes there: no time left, but a time was shown in this run.
        progress.setProgressItem(item, 100000);
        progress.updateEstimates(1000);
        QCOMPARE(progress.totalProgress().estimatedEta, quint64(0));
        emit folder->progressInfo(progress);
        QCOMPARE(overall(), QStringLiteral("A few seconds left, %1 of %1, file 1 of 1").arg(total));

        // A new run forgets that a time was shown.
        progress.setStatus(ProgressInfo::Starting);
        emit folder->progressInfo(progress);
        QCOMPARE(overall(), QStringLiteral("%1 of %1, file 1 of 1").arg(total));
    }

    void syncStateTexts()
    {
        auto *state = makeAccountState();
        // The busy folder's discovery never gets an answer, so it stays busy.
        _listings.insert(QStringLiteral("/Busy/"), Reply::stall());
        _listings.insert(QStringLiteral("/Busy"), Reply::stall());
        Folder *busy = addFolder(state, QStringLiteral("busy"), QStringLiteral("/Busy"));
        Folder *first = addFolder(state, QStringLiteral("first"), QStringLiteral("/First"));
        Folder *second = addFolder(state, QStringLiteral("second"), QStringLiteral("/Second"));
        auto model = listedModel(state);
        // Looks the row up by folder, so the texts do not depend on the order in which the three
        // folders are sorted.
        auto overall = [&](Folder *folder) {
            return model->data(model->indexForPath(folder, QString()), FolderStatusModel::OverallProgressTextRole)
                .toString();
        };

        // Queued first with nothing busy.
        _folderMan->scheduler().scheduleFolder(first);
        QCOMPARE(overall(first), QStringLiteral("About to start syncing"));
        // "first" is ahead in the queue and nothing is running, so "second" waits for one folder.
        _folderMan->scheduler().scheduleFolder(second);
        QCOMPARE(overall(second), QStringLiteral("Waiting for 1 other folder(s) …"));

        // Started directly: syncing is off, so the queue above stays as it is while the folder runs.
        busy->startSync();
        QCOMPARE(overall(busy), QStringLiteral("Preparing to sync …"));
        QTRY_VERIFY(busy->isSyncingOrHydrating());
        // Sent by hand, because the queue itself did not change while the model has to work out
        // its waiting texts again. The running folder now counts too: "first" waits for it, and
        // "second" for it and "first".
        emit _folderMan->scheduleQueueChanged();
        QCOMPARE(overall(first), QStringLiteral("Waiting for 1 other folder(s) …"));
        QCOMPARE(overall(second), QStringLiteral("Waiting for 2 other folder(s) …"));

        // A folder that cannot sync shows no progress.
        second->setSyncPaused(true);
        // Sent by hand as well, so that the model looks at the paused folder again.
        emit _folderMan->folderSyncStateChange(second);
        QCOMPARE(overall(second), QString());
        // The sync would hang on its stalled request, so it is ended here before cleanup()
        // destroys the folder manager.
        busy->slotTerminateSync();
    }
};

QTEST_MAIN(TestFolderStatusModel)
#include "tst_folderstatusmodel.moc"
