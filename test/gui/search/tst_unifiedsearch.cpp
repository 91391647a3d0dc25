/*
 * Checks the list model behind the search over all providers of a server, using a local fake
 * server. Setting a term starts a short edit delay, then the provider list is requested, then one
 * search for each usable provider, and the answers become blocks of rows. A block may end with a
 * trigger row that loads the next page. Most tests set up the server's routes before the term,
 * then wait for the model to settle and compare rows and recorded requests. The last ones put the
 * model into a real QML view and check what a click on a result opens.
 */
#include "search/unifiedsearchresultslistmodel.h"

#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "fakeserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "qmlwarnings.h"
#include "quickviews.h"
#include "services/accountfactory.h"
#include "testenv.h"
#include "urlcatcher.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QTest>

// Links in the static QML plugin whose module the inline QML of resultRowsInTheView imports.
// Nothing else here refers to it, so the import could fail without this line.
Q_IMPORT_QML_PLUGIN(com_corvane_desktopclientPlugin)

using namespace Kiv;
using namespace Kiv::Test;

namespace {

using Model = UnifiedSearchResultsListModel;

const QString accountPath = QStringLiteral("/cloud");
const QString providersPath = QStringLiteral("/cloud/ocs/v2.php/search/providers");
// Group 1 is the provider id. The pattern is anchored and needs a part after providers/, so the
// request for the provider list itself does not match.
const QRegularExpression searchPattern(QStringLiteral("^/cloud/ocs/v2\\.php/search/providers/(.+)/search$"));

// Wraps data in the server's usual envelope. The status code here goes only into the meta block of
// the body; the HTTP status is set on the Reply, so a test that wants both to fail has to pass the
// code twice.
QByteArray ocs(const QJsonValue &data, int statusCode = 200)
{
    const QJsonObject meta{{"status", statusCode == 200 ? "ok" : "failure"}, {"statuscode", statusCode}};
    return QJsonDocument(QJsonObject{{"ocs", QJsonObject{{"meta", meta}, {"data", data}}}})
        .toJson(QJsonDocument::Compact);
}

QJsonObject provider(const QString &id, const QString &name, int order)
{
    return {{"id", id}, {"name", name}, {"order", order}};
}

/// A page of `count` entries titled "<prefix><n>", numbered from `first`.
Reply page(const QString &prefix, int first, int count, const QJsonValue &cursor, bool isPaginated)
{
    QJsonArray entries;
    for (int i = 0; i < count; ++i) {
        // With prefix f, first 6 and count 2 the titles are f6 and f7 and the links /f/f6 and
        // /f/f7, so a second page can carry on the numbering of the first.
        const QString title = prefix + QString::number(first + i);
        entries.append(QJsonObject{{"title", title}, {"subline", "in " + prefix}, {"resourceUrl", "/f/" + title}});
    }
    return Reply::json(ocs(QJsonObject{{"cursor", cursor}, {"isPaginated", isPaginated}, {"entries", entries}}));
}

} // namespace

class TestUnifiedSearch : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    AccountPtr _account;
    AccountStatePtr _accountState;
    std::unique_ptr<Model> _model;
    std::unique_ptr<QAbstractItemModelTester> _tester;

    // Leaves out the request for the provider list, so sizes taken from this list count searches
    // only.
    QList<RecordedRequest> searchRequests() const
    {
        QList<RecordedRequest> found;
        for (const auto &request : _server->requests()) {
            if (searchPattern.match(request.path).hasMatch())
                found.append(request);
        }
        return found;
    }

    QStringList searchedProviders() const
    {
        QStringList ids;
        for (const auto &request : searchRequests())
            ids.append(searchPattern.match(request.path).captured(1));
        // Searches for several providers run side by side, so the ids are sorted to make the
        // comparison independent of which request came in first.
        ids.sort();
        return ids;
    }

    /// Rows as "<provider name>:<title>", a trigger row as "<provider name>:+".
    QStringList rows() const
    {
        QStringList result;
        for (int row = 0; row < _model->rowCount(); ++row) {
            const QModelIndex index = _model->index(row);
            const bool trigger = index.data(Model::TypeAsStringRole).toString() == QLatin1String("FetchMoreTrigger");
            result.append(index.data(Model::ProviderNameRole).toString() + QLatin1Char(':')
                + (trigger ? QStringLiteral("+") : index.data(Model::TitleRole).toString()));
        }
        return result;
    }

    void routeProviders(const QJsonArray &providers)
    {
        _server->route("GET", providersPath, Reply::json(ocs(providers)));
    }

    void routeSearch(const QString &providerId, const Reply &reply)
    {
        // The id is escaped so that special characters in it match literally, and the anchors keep
        // one provider's route from answering for another.
        _server->route("GET",
            QRegularExpression(QStringLiteral("^/cloud/ocs/v2\\.php/search/providers/%1/search$")
                                   .arg(QRegularExpression::escape(providerId))),
            reply);
    }

    /// Sets the term and waits until every provider answered.
    void searchFor(const QString &term)
    {
        // The spy has to exist before the term is set, or the change to "in progress" could be
        // missed.
        QSignalSpy progress(_model.get(), &Model::isSearchInProgressChanged);
        _model->setSearchTerm(term);
        QTRY_VERIFY(!_model->waitingForSearchTermEditEnd());
        // A model that has not started yet also reports no search in progress, so at least one
        // change must have been seen. The helper therefore suits only tests in which a search
        // really starts.
        QTRY_VERIFY(!progress.isEmpty() && !_model->isSearchInProgress());
    }

private slots:
    void init()
    {
        _env = std::make_unique<TestEnv>();
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        _account = AccountFactory::create();
        // The account lives below /cloud, which lets the URL tests show whether that path is kept
        // or replaced.
        _account->setUrl(_server->url(accountPath));
        _account->setCredentials(new HttpCredentials(QStringLiteral("user"), QStringLiteral("secret")));
        _account->setDavUser(QStringLiteral("user"));
        _accountState = AccountStatePtr(new AccountState(_account));
        // The model gets no FolderMan here. resultClicked, which needs local folders, builds its
        // own model.
        _model = std::make_unique<Model>(_accountState.data(), nullptr);
        _model->setSearchTermEditingFinishedTimeout(20);
        // Checks the model's row and index rules on every change it signals and reports a breach
        // as a test failure, so each test also covers the insert, remove and reset signals.
        _tester = std::make_unique<QAbstractItemModelTester>(_model.get(),
            QAbstractItemModelTester::FailureReportingMode::QtTest);
    }

    // Takes things down in the reverse order of init: the tester watches the model, and the model
    // was given a plain pointer to the account state, so each goes before what it uses.
    void cleanup()
    {
        _tester.reset();
        _model.reset();
        _accountState.reset();
        _account.reset();
        _server.reset();
        _env.reset();
    }

    void typingBurstStartsOneSearchForTheLastTerm()
    {
        // Long enough for the three edits below to fall into one delay, and for the check that
        // nothing has been sent yet.
        _model->setSearchTermEditingFinishedTimeout(200);
        routeProviders({provider("files", "Files", 1)});
        routeSearch("files", page("f", 1, 2, 2, false));
        QSignalSpy waiting(_model.get(), &Model::waitingForSearchTermEditEndChanged);

        _model->setSearchTerm(QStringLiteral("r"));
        _model->setSearchTerm(QStringLiteral("re"));
        _model->setSearchTerm(QStringLiteral("rep"));
        QVERIFY(_model->waitingForSearchTermEditEnd());
        QVERIFY(_server->requests().isEmpty());

        QTRY_VERIFY(!_model->waitingForSearchTermEditEnd());
        QTRY_COMPARE(rows().size(), 2);
        QCOMPARE(_server->requests("GET", providersPath).size(), 1);
        QCOMPARE(searchRequests().size(), 1);
        QCOMPARE(searchRequests().first().query.queryItemValue("term"), QStringLiteral("rep"));
        // A first page is asked for without a cursor; only loading more sends one.
        QVERIFY(!searchRequests().first().query.hasQueryItem("cursor"));
        // Each edit stops the running wait and starts a new one; the settled term ends it once.
        QCOMPARE(waiting.size(), 6);
    }

    void providerListSkipsUnusableProviders()
    {
        // Two of the five entries must be dropped: the confab-message-current one and the one
        // without a name. The id files appears twice, and the later entry wins, so the block is
        // called Files and not Old files.
        routeProviders({provider("files", "Old files", 3), provider("confab-message-current", "Chat here", 1),
            provider("nameless", "", 1), provider("mail", "Mail", 2), provider("files", "Files", 3)});
        routeSearch("files", page("f", 1, 1, 1, false));
        routeSearch("mail", page("m", 1, 1, 1, false));
        searchFor(QStringLiteral("x"));
        QTRY_COMPARE(rows(), (QStringList{"Mail:m1", "Files:f1"}));
        // The doubled id must lead to one search, not two.
        QCOMPARE(searchedProviders(), (QStringList{"files", "mail"}));
        QVERIFY(_model->errorString().isEmpty());
    }

    void blocksFollowOrderThenName_data()
    {
        QTest::addColumn<QStringList>("arrival");
        QTest::newRow("files first") << QStringList{"files", "chat", "mail"};
        QTest::newRow("mail first") << QStringList{"mail", "chat", "files"};
        QTest::newRow("chat last") << QStringList{"files", "mail", "chat"};
    }

    void blocksFollowOrderThenName()
    {
        QFETCH(QStringList, arrival);
        routeProviders({provider("files", "Files", 10), provider("chat", "Chat", 10), provider("mail", "Mail", 5)});
        for (int i = 0; i < arrival.size(); ++i) {
            Reply reply = page(arrival.at(i).left(1), 1, 2, 2, false);
            // Delays of 0, 100 and 200 ms make the answers arrive in the order of the row.
            reply.delayMs = 100 * i;
            routeSearch(arrival.at(i), reply);
        }
        searchFor(QStringLiteral("x"));
        // Mail comes first with order 5. Chat and Files share order 10, so the name decides. A
        // block that arrives late must therefore be inserted above rows that are already shown.
        QCOMPARE(rows(), (QStringList{"Mail:m1", "Mail:m2", "Chat:c1", "Chat:c2", "Files:f1", "Files:f2"}));
    }

    // The trigger row needs three things at once: a full page of five entries, isPaginated and a
    // cursor that is a number. Each row after the first one breaks a single condition.
    void firstPageTriggerRow_data()
    {
        QTest::addColumn<int>("entries");
        QTest::addColumn<QJsonValue>("cursor");
        QTest::addColumn<bool>("isPaginated");
        QTest::addColumn<bool>("trigger");
        QTest::newRow("five, paginated") << 5 << QJsonValue(5) << true << true;
        QTest::newRow("three, paginated") << 3 << QJsonValue(3) << true << false;
        QTest::newRow("five, not paginated") << 5 << QJsonValue(5) << false << false;
        QTest::newRow("cursor as text") << 5 << QJsonValue("5") << true << false;
        // A default QJsonValue is null, so the key is still sent, with null as its value.
        QTest::newRow("cursor missing") << 5 << QJsonValue() << true << false;
    }

    void firstPageTriggerRow()
    {
        QFETCH(int, entries);
        QFETCH(QJsonValue, cursor);
        QFETCH(bool, isPaginated);
        QFETCH(bool, trigger);
        routeProviders({provider("files", "Files", 1)});
        routeSearch("files", page("f", 1, entries, cursor, isPaginated));
        searchFor(QStringLiteral("x"));
        QCOMPARE(_model->rowCount(), entries + (trigger ? 1 : 0));
        // Compares two booleans, so the check works both ways: a missing trigger and an unwanted
        // one both fail.
        QCOMPARE(rows().last() == QLatin1String("Files:+"), trigger);
    }

    // The first page always holds five entries and a trigger. A second page of 4 is short and ends
    // paging, one of 5 keeps the trigger below f10, and one of 0 only removes it.
    void loadMore_data()
    {
        QTest::addColumn<int>("secondPageEntries");
        QTest::addColumn<QStringList>("filesRowsAfter");
        QTest::newRow("short page ends paging")
            << 4 << QStringList{"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"};
        QTest::newRow("full page keeps the trigger")
            << 5 << QStringList{"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "+"};
        QTest::newRow("empty page drops the trigger") << 0 << QStringList{"f1", "f2", "f3", "f4", "f5"};
    }

    void loadMore()
    {
        QFETCH(int, secondPageEntries);
        QFETCH(QStringList, filesRowsAfter);
        routeProviders({provider("files", "Files", 1), provider("mail", "Mail", 2)});
        routeSearch("files", page("f", 1, 5, 5, true));
        routeSearch("mail", page("m", 1, 1, 1, false));
        searchFor(QStringLiteral("x"));
        QCOMPARE(rows(),
            (QStringList{"Files:f1", "Files:f2", "Files:f3", "Files:f4", "Files:f5", "Files:+", "Mail:m1"}));

        // This second route for the same provider is meant to answer from here on, in place of the
        // first page. Entries carry on at f6.
        routeSearch("files", page("f", 6, secondPageEntries, 10, true));
        QSignalSpy fetchMore(_model.get(), &Model::currentFetchMoreInProgressProviderIdChanged);
        _model->fetchMoreTriggerClicked(QStringLiteral("files"));
        // Checked without waiting: the click must mark the provider as loading before any answer
        // arrives.
        QCOMPARE(_model->currentFetchMoreInProgressProviderId(), QStringLiteral("files"));
        QVERIFY(_model->isSearchInProgress());
        // A second request while the first runs is refused.
        _model->fetchMoreTriggerClicked(QStringLiteral("files"));
        QTRY_VERIFY(!_model->isSearchInProgress());
        QCOMPARE(_model->currentFetchMoreInProgressProviderId(), QString());
        // One change sets the provider id and one clears it. Had the second click been accepted,
        // there would be more changes or a fourth request.
        QCOMPARE(fetchMore.size(), 2);

        const auto requests = searchRequests();
        // One search for files, one for mail and one for the second page of files.
        QCOMPARE(requests.size(), 3);
        // The cursor sent is the one the first page returned, not the 10 of the page being loaded.
        QCOMPARE(requests.last().query.queryItemValue("cursor"), QStringLiteral("5"));
        QCOMPARE(requests.last().query.queryItemValue("term"), QStringLiteral("x"));

        QStringList expected;
        for (const auto &title : filesRowsAfter)
            expected.append("Files:" + title);
        // Mail's row must stay below, so the new rows go into the middle of the list and not to
        // its end.
        expected.append("Mail:m1");
        QCOMPARE(rows(), expected);
    }

    void loadMoreWaitsForRunningSearches()
    {
        routeProviders({provider("files", "Files", 1), provider("mail", "Mail", 2)});
        routeSearch("files", page("f", 1, 5, 5, true));
        // Mail's answer never comes, which keeps the search in progress while files already shows
        // 5 results and a trigger, 6 rows in all.
        routeSearch("mail", Reply::stall());
        _model->setSearchTerm(QStringLiteral("x"));
        QTRY_COMPARE(rows().size(), 6);
        QVERIFY(_model->isSearchInProgress());

        QSignalSpy fetchMore(_model.get(), &Model::currentFetchMoreInProgressProviderIdChanged);
        _model->fetchMoreTriggerClicked(QStringLiteral("files"));
        _model->fetchMoreTriggerClicked(QStringLiteral("unknown"));
        // A refused click must leave no trace: no change of the provider id and no request beyond
        // the first two.
        QVERIFY(fetchMore.isEmpty());
        QCOMPARE(searchRequests().size(), 2);
    }

    void failuresCollectOneLineEach()
    {
        routeProviders({provider("files", "Files", 1), provider("mail", "Mail", 2), provider("talk", "Talk", 3)});
        // The two failures differ in kind: a plain HTTP 500, and a 403 whose body is a valid
        // envelope with the same code.
        routeSearch("files", Reply::text(500));
        routeSearch("mail", Reply::json(ocs(QJsonObject(), 403), 403));
        routeSearch("talk", page("t", 1, 1, 1, false));
        QSignalSpy errors(_model.get(), &Model::errorStringChanged);
        searchFor(QStringLiteral("plan"));

        const QStringList lines = _model->errorString().split(QLatin1Char('\n'));
        // Each failure adds a line that ends with a newline, so two failures split into two lines
        // and one empty part.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.last(), QString());
        for (int i = 0; i < 2; ++i)
            QVERIFY2(lines.at(i).startsWith(QStringLiteral("Search has failed for 'plan'. Error: ")),
                qPrintable(lines.at(i)));
        // One signal for each failed provider. The provider that answers must neither add one nor
        // lose its row.
        QCOMPARE(errors.size(), 2);
        QCOMPARE(rows(), QStringList{"Talk:t1"});

        // A new term clears the errors and the rows.
        _model->setSearchTerm(QStringLiteral("plans"));
        // Read right after the setter, so errors and rows must go at once and not when the edit
        // delay ends.
        QCOMPARE(_model->errorString(), QString());
        QCOMPARE(_model->rowCount(), 0);
    }

    void providerListFailure()
    {
        // Without a provider list there is nobody to search. The attempt ends with its own
        // message, and no search request may follow.
        _server->route("GET", providersPath, Reply::text(500));
        _model->setSearchTerm(QStringLiteral("plan"));
        QTRY_VERIFY(!_model->errorString().isEmpty());
        QVERIFY2(_model->errorString().startsWith(
                     QStringLiteral("Failed to fetch search providers for 'plan'. Error: ")),
            qPrintable(_model->errorString()));
        QVERIFY(_model->errorString().endsWith(QLatin1Char('\n')));
        QVERIFY(searchRequests().isEmpty());
        QVERIFY(!_model->isSearchInProgress());
    }

    void providerListWithoutUsableProviderIsAskedAgain()
    {
        routeProviders({provider("confab-message-current", "Chat", 1)});
        QSignalSpy errors(_model.get(), &Model::errorStringChanged);
        _model->setSearchTerm(QStringLiteral("a"));
        // The first request must have arrived before the next term is set. Otherwise the new edit
        // would restart the delay and only one request would be sent.
        QTRY_COMPARE(_server->requests("GET", providersPath).size(), 1);
        _model->setSearchTerm(QStringLiteral("ab"));
        // A list without a usable provider is not kept, so the next term asks again. It is no
        // error either, and no search is left running.
        QTRY_COMPARE(_server->requests("GET", providersPath).size(), 2);
        QVERIFY(searchRequests().isEmpty());
        QVERIFY(errors.isEmpty());
        QVERIFY(!_model->isSearchInProgress());
    }

    void providerListIsFetchedOnce()
    {
        routeProviders({provider("files", "Files", 1)});
        routeSearch("files", page("f", 1, 1, 1, false));
        searchFor(QStringLiteral("a"));
        searchFor(QStringLiteral("b"));
        // A list with a usable provider is kept, so the second term goes straight to its search.
        QCOMPARE(_server->requests("GET", providersPath).size(), 1);
        QCOMPARE(searchRequests().size(), 2);
        QCOMPARE(searchRequests().last().query.queryItemValue("term"), QStringLiteral("b"));
    }

    void sameTermChangesNothing()
    {
        _model->setSearchTerm(QStringLiteral("x"));
        // The spies are created after the first call, so they see only the repeated one. The delay
        // that is already running must not be restarted by it.
        QSignalSpy term(_model.get(), &Model::searchTermChanged);
        QSignalSpy waiting(_model.get(), &Model::waitingForSearchTermEditEndChanged);
        _model->setSearchTerm(QStringLiteral("x"));
        QVERIFY(term.isEmpty());
        QVERIFY(waiting.isEmpty());
    }

    void clearingTheTermStopsEverything()
    {
        routeProviders({provider("files", "Files", 1), provider("mail", "Mail", 2)});
        routeSearch("files", page("f", 1, 2, 2, false));
        // The stalled provider keeps the search running, so clearing the term has something to
        // stop.
        routeSearch("mail", Reply::stall());
        _model->setSearchTerm(QStringLiteral("x"));
        QTRY_COMPARE(rows().size(), 2);
        QVERIFY(_model->isSearchInProgress());

        QSignalSpy progress(_model.get(), &Model::isSearchInProgressChanged);
        QSignalSpy reset(_model.get(), &QAbstractItemModel::modelReset);
        _model->setSearchTerm(QString());
        QVERIFY(!_model->isSearchInProgress());
        // Clearing must signal once that the search has ended and reset the rows once, both before
        // the setter returns.
        QCOMPARE(progress.size(), 1);
        QCOMPARE(reset.size(), 1);
        QCOMPARE(_model->rowCount(), 0);
        QVERIFY(!_model->waitingForSearchTermEditEnd());
        // A term typed and cleared again leaves nothing waiting to start.
        _model->setSearchTerm(QStringLiteral("y"));
        _model->setSearchTerm(QString());
        QVERIFY(!_model->waitingForSearchTermEditEnd());
    }

    void noAccountStartsNothing()
    {
        // A separate model without an account state. It must go through the edit delay and then
        // give up.
        Model model(nullptr, nullptr);
        model.setSearchTermEditingFinishedTimeout(1);
        // The message is expected: the test also fails if it is not logged.
        QTest::ignoreMessage(QtCriticalMsg, "Account state is invalid. Could not start search!");
        model.setSearchTerm(QStringLiteral("x"));
        QTRY_VERIFY(!model.waitingForSearchTermEditEnd());
        QVERIFY(!model.isSearchInProgress());
        QVERIFY(model.errorString().isEmpty());
    }

    void resultRows_data()
    {
        QTest::addColumn<QJsonObject>("entry");
        QTest::addColumn<QString>("darkIcons");
        QTest::addColumn<QString>("lightIcons");
        QTest::addColumn<bool>("isThumbnail");

        // The server's port is known only at run time, so %1 stands for it until resultRows fills
        // it in.
        const QString server = QStringLiteral("http://127.0.0.1:%1");
        // The part after icon- names the file. White images belong to the dark theme and black
        // ones to the light theme.
        QTest::newRow("theme icon by name")
            << QJsonObject{{"icon", "icon-calendar"}} << ":/client/theme/white/calendar.svg"
            << ":/client/theme/black/calendar.svg" << false;
        // This icon exists in one version only, so both themes get the same path without a colour
        // folder.
        QTest::newRow("one-colour theme icon") << QJsonObject{{"icon", "icon-search"}} << ":/client/theme/search.svg"
                                               << ":/client/theme/search.svg" << false;
        // There is no entry for newmail itself, but the word mail in it selects the email image.
        QTest::newRow("unknown icon by keyword")
            << QJsonObject{{"icon", "icon-newmail"}} << ":/client/theme/white/email.svg"
            << ":/client/theme/black/email.svg" << false;
        // Without the icon- prefix the name is not looked up, even though it contains mail, and
        // the general image is used.
        QTest::newRow("not an icon- name") << QJsonObject{{"icon", "mail"}} << ":/client/theme/white/change.svg"
                                           << ":/client/theme/black/change.svg" << false;
        QTest::newRow("icon URL kept") << QJsonObject{{"icon", "https://cdn.example/i.svg"}}
                                       << "https://cdn.example/i.svg"
                                       << "https://cdn.example/i.svg" << false;
        // Scheme, host and port come from the account, but its /cloud path does not. The trailing
        // question mark must survive the conversion.
        QTest::newRow("server-relative icon keeps a bare query")
            << QJsonObject{{"icon", "/apps/x.svg?"}} << server + "/apps/x.svg?" << server + "/apps/x.svg?" << false;
        // With both images given, the list holds the thumbnail first and the theme icon after a
        // semicolon. Only the icon differs between the themes.
        QTest::newRow("thumbnail with query and theme icon")
            << QJsonObject{{"thumbnailUrl", "/core/preview?fileId=7&x=32"}, {"icon", "icon-folder"}}
            << server + "/core/preview?fileId=7&x=32;:/client/theme/white/folder.svg"
            << server + "/core/preview?fileId=7&x=32;:/client/theme/black/folder.svg" << true;
        QTest::newRow("absolute thumbnail alone")
            << QJsonObject{{"thumbnailUrl", "https://img.example/a.png"}} << "https://img.example/a.png"
            << "https://img.example/a.png" << true;
        QTest::newRow("no images") << QJsonObject{} << QString() << QString() << false;
    }

    void resultRows()
    {
        QFETCH(QJsonObject, entry);
        QFETCH(QString, darkIcons);
        QFETCH(QString, lightIcons);
        QFETCH(bool, isThumbnail);
        // Shared by all rows, so the data table above only has to name the image fields.
        entry.insert("title", "Report");
        entry.insert("subline", "Docs");
        entry.insert("rounded", true);
        routeProviders({provider("files", "Files", 1)});
        routeSearch("files", Reply::json(ocs(QJsonObject{{"cursor", 1}, {"entries", QJsonArray{entry}}})));
        searchFor(QStringLiteral("x"));

        QCOMPARE(_model->rowCount(), 1);
        const QModelIndex index = _model->index(0);
        const QString port = QString::number(_server->port());
        // Using replace leaves rows without %1 as they are, where arg would log a warning about a
        // missing marker.
        QCOMPARE(index.data(Model::DarkIconsRole).toString(), darkIcons.replace(QStringLiteral("%1"), port));
        QCOMPARE(index.data(Model::LightIconsRole).toString(), lightIcons.replace(QStringLiteral("%1"), port));
        QCOMPARE(index.data(Model::DarkIconsIsThumbnailRole).toBool(), isThumbnail);
        QCOMPARE(index.data(Model::LightIconsIsThumbnailRole).toBool(), isThumbnail);
        QCOMPARE(index.data(Model::TitleRole).toString(), QStringLiteral("Report"));
        QCOMPARE(index.data(Model::SublineRole).toString(), QStringLiteral("Docs"));
        QCOMPARE(index.data(Model::RoundedRole).toBool(), true);
        QCOMPARE(index.data(Model::TypeRole).toInt(), 0);
        QCOMPARE(index.data(Model::TypeAsStringRole).toString(), QStringLiteral("Default"));
    }

    // A path from the server takes the place of the account's /cloud path, the query stays encoded
    // as it was sent, and a full URL is passed through.
    void resourceUrls_data()
    {
        QTest::addColumn<QString>("resourceUrl");
        QTest::addColumn<QString>("expected");
        QTest::newRow("path replaces the account path") << "/apps/files/x"
                                                        << "http://127.0.0.1:%1/apps/files/x";
        QTest::newRow("query kept") << "/apps/files/?dir=/Docs&scrollto=a%20b.txt"
                                    << "http://127.0.0.1:%1/apps/files/?dir=/Docs&scrollto=a%20b.txt";
        QTest::newRow("absolute unchanged") << "https://other.example/deck/1"
                                            << "https://other.example/deck/1";
    }

    void resourceUrls()
    {
        QFETCH(QString, resourceUrl);
        QFETCH(QString, expected);
        routeProviders({provider("files", "Files", 1)});
        routeSearch("files",
            Reply::json(ocs(QJsonObject{{"cursor", 1},
                {"entries", QJsonArray{QJsonObject{{"title", "t"}, {"resourceUrl", resourceUrl}}}}})));
        searchFor(QStringLiteral("x"));
        QCOMPARE(_model->index(0).data(Model::ResourceUrlRole).toUrl(),
            QUrl(expected.replace(QStringLiteral("%1"), QString::number(_server->port()))));
    }

    // Covers the image shown while a result's own icon is missing or still loading. It is chosen
    // by provider id, and an id without an image of its own, such as folders, gets the general
    // one.
    void placeholders_data()
    {
        QTest::addColumn<QString>("providerId");
        QTest::addColumn<QString>("icon");
        QTest::newRow("files") << "files"
                               << "edit.svg";
        QTest::newRow("chat") << "confab-conversations"
                              << "wizard-confab.svg";
        QTest::newRow("calendar") << "calendar"
                                  << "calendar.svg";
        QTest::newRow("mail") << "mail"
                              << "email.svg";
        QTest::newRow("comments") << "comments"
                                  << "comment.svg";
        QTest::newRow("folders fall back") << "folders"
                                           << "change.svg";
    }

    void placeholders()
    {
        QFETCH(QString, providerId);
        QFETCH(QString, icon);
        routeProviders({provider(providerId, "P", 1)});
        routeSearch(providerId, page("p", 1, 1, 1, false));
        searchFor(QStringLiteral("x"));
        QCOMPARE(_model->index(0).data(Model::DarkImagePlaceholderRole).toString(), ":/client/theme/white/" + icon);
        QCOMPARE(_model->index(0).data(Model::LightImagePlaceholderRole).toString(), ":/client/theme/black/" + icon);
    }

    void resultRowsInTheView()
    {
        // Any warning of the QML engine fails.
        failOnQmlWarnings();
        routeProviders({provider("files", "Files", 1)});
        Reply first = page("f", 1, 5, 5, true);
        // Puts an escaped newline into the first title. The quotes in the search text limit the
        // change to the title, as the link ends in /f/f1 and does not match.
        first.body.replace("\"f1\"", "\"f\\nfirst\"");
        routeSearch("files", first);
        searchFor(QStringLiteral("x"));

        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        // The delegates get their state from the model and send clicks back to it, so the test
        // runs the whole circle: click, request, new rows, updated delegates.
        component.setData(
            "import QtQuick\n"
            "import QtQuick.Window\n"
            "import com.corvane.desktopclient 1.0\n"
            "Window { id: window; width: 400; height: 600; visible: true\n"
            "  required property UnifiedSearchResultsListModel searchModel\n"
            "  ListView { id: list; objectName: \"results\"; anchors.fill: parent; model: window.searchModel\n"
            "    section.property: \"providerName\"\n"
            "    section.delegate: UnifiedSearchResultSectionItem {}\n"
            "    delegate: UnifiedSearchResultListItem { width: list.width\n"
            "      isSearchInProgress: window.searchModel.isSearchInProgress\n"
            "      currentFetchMoreInProgressProviderId: window.searchModel.currentFetchMoreInProgressProviderId\n"
            "      onResultClicked: (providerId, url) => window.searchModel.resultClicked(providerId, url)\n"
            "      onFetchMoreTriggerClicked: (providerId) => window.searchModel.fetchMoreTriggerClicked(providerId) } "
            "} }",
            QUrl(QStringLiteral("qrc:/tst_unifiedsearch.qml")));
        // Declared after the engine and therefore destroyed before it. If the component fails to
        // load, the pointer is null and the next check prints the reason.
        std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(
            component.createWithInitialProperties({{"searchModel", QVariant::fromValue(_model.get())}})));
        QVERIFY2(window, qPrintable(component.errorString()));
        // Clicks need a window that is on screen, and the view creates its delegates only once it
        // has been laid out.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        auto *list = window->findChild<QQuickItem *>(QStringLiteral("results"));
        QVERIFY(list);
        const auto delegateAt = [list](int index) { return viewItemAt(list, index); };
        const auto child = [](QQuickItem *item, const char *name) {
            return item ? item->findChild<QQuickItem *>(QLatin1String(name)) : nullptr;
        };
        // Delegates come and go with the view's layout: a missing one reads as empty.
        const auto text = [&child](QQuickItem *item, const char *name) {
            QQuickItem *label = child(item, name);
            return label ? label->property("text").toString() : QString();
        };

        // Index 5 is the trigger row below the five results, so its delegate shows that the whole
        // page has been laid out.
        QTRY_VERIFY(delegateAt(5));
        // The newline in the title must be shown as a space, so the title stays on one line.
        QCOMPARE(text(delegateAt(0), "titleLabel"), QStringLiteral("f first"));
        QCOMPARE(text(delegateAt(1), "sublineLabel"), QStringLiteral("in f"));
        QQuickItem *trigger = delegateAt(5);
        QVERIFY(!child(delegateAt(4), "loadMoreLabel"));
        QCOMPARE(text(trigger, "loadMoreLabel"), QStringLiteral("Load more results"));
        QVERIFY(child(trigger, "loadMoreLabel")->isVisible());

        Reply more = page("f", 6, 2, 7, false);
        // The delay keeps the loading state alive long enough to check the busy indicator and the
        // disabled rows.
        more.delayMs = 200;
        routeSearch("files", more);
        // Mouse events take window coordinates, so the middle of the row is mapped out of the
        // delegate's own ones.
        const QPoint centre = trigger->mapToScene(QPointF(trigger->width() / 2, trigger->height() / 2)).toPoint();
        QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre);
        QCOMPARE(_model->currentFetchMoreInProgressProviderId(), QStringLiteral("files"));
        QTRY_VERIFY(child(trigger, "loadMoreBusyIndicator")->property("running").toBool());
        QVERIFY(!child(trigger, "loadMoreLabel")->isVisible());
        // Rows are disabled while a search runs.
        QVERIFY(!delegateAt(0)->isEnabled());

        // The two new results replace the trigger, giving 5 + 2 = 7 rows. The old trigger delegate
        // may be gone from here on, so items are looked up in the view again.
        QTRY_COMPARE(_model->rowCount(), 7);
        QCOMPARE(searchRequests().last().query.queryItemValue("cursor"), QStringLiteral("5"));
        // The click further down needs an enabled row, so the test waits until the finished search
        // has enabled the rows again.
        QTRY_VERIFY(delegateAt(0) && delegateAt(0)->isEnabled());
        QTRY_COMPARE(text(delegateAt(6), "titleLabel"), QStringLiteral("f7"));

        // A result row opens its resource.
        UrlCatcher browser{QStringList{QStringLiteral("http")}};
        QQuickItem *row = delegateAt(2);
        QVERIFY(row);
        QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier,
            row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
        // The third row holds f3. Its link /f/f3 is completed with the server's address but
        // without /cloud.
        QCOMPARE(browser.urls(), QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:%1/f/f3").arg(_server->port()))});
    }

    // A file result opens the local folder that contains it if that folder is synced. In every
    // other case the link goes to the browser unchanged.
    void resultClicked_data()
    {
        QTest::addColumn<QString>("providerId");
        QTest::addColumn<QString>("resourceUrl");
        QTest::addColumn<QString>("localFolder"); // empty: the browser opens resourceUrl

        QTest::newRow("synced file opens its folder") << "files"
                                                      << "http://h/f?dir=/Docs&scrollto=report.txt"
                                                      << "Docs";
        // FileSearch is treated like files here, so the same link leads to the same local folder.
        QTest::newRow("provider id compared ignoring case") << "FileSearch"
                                                            << "http://h/f?dir=/Docs&scrollto=report.txt"
                                                            << "Docs";
        QTest::newRow("unsynced folder opens the browser") << "files"
                                                           << "http://h/f?dir=/Other&scrollto=a.txt"
                                                           << "";
        QTest::newRow("other provider opens the browser") << "mail"
                                                          << "http://h/f?dir=/Docs&scrollto=report.txt"
                                                          << "";
        // Both dir and scrollto are needed to find the local folder.
        QTest::newRow("without scrollto") << "files"
                                          << "http://h/f?dir=/Docs"
                                          << "";
        // The two steps up would lead above the synced folder, so the link goes to the browser.
        QTest::newRow("climbing out of the folder") << "files"
                                                    << "http://h/f?dir=/Docs/../..&scrollto=x"
                                                    << "";
        // The part before the last slash is report.txt, which exists locally but is a file and not
        // a folder, so the browser is used.
        QTest::newRow("a file is never opened") << "files"
                                                << "http://h/f?dir=/Docs&scrollto=report.txt/x"
                                                << "";
    }

    void resultClicked()
    {
        QFETCH(QString, providerId);
        QFETCH(QString, resourceUrl);
        QFETCH(QString, localFolder);

        AccountManager accountManager;
        FolderMan folderMan(&accountManager);
        const QString localPath = _env->makeDir(QStringLiteral("sync"));
        // Docs with its report is the only content of the synced folder, which is why /Other has
        // no local match.
        _env->writeFile(QStringLiteral("sync/Docs/report.txt"), "report");
        FolderDefinition definition;
        definition.alias = QStringLiteral("main");
        definition.localPath = FolderDefinition::normalizeLocalPath(localPath);
        // The server's root is synced into the local folder, so /Docs on the server is sync/Docs
        // on disk.
        definition.targetPath = QStringLiteral("/");
        QVERIFY(folderMan.addFolder(_accountState.data(), definition));

        // One catcher for each scheme shows which way the link went, and lets the test check that
        // the other way stayed unused.
        UrlCatcher files{QStringList{QStringLiteral("file")}};
        UrlCatcher browser{QStringList{QStringLiteral("http")}};
        Model model(_accountState.data(), &folderMan);
        model.resultClicked(providerId, QUrl(resourceUrl));

        if (localFolder.isEmpty()) {
            QCOMPARE(browser.urls(), QList<QUrl>{QUrl(resourceUrl)});
            QVERIFY(files.urls().isEmpty());
        } else {
            // The URL opened is that of the folder Docs, not of the report inside it.
            QCOMPARE(files.urls(), QList<QUrl>{QUrl::fromLocalFile(QDir(localPath).filePath(localFolder))});
            QVERIFY(browser.urls().isEmpty());
        }
    }
};

// Needs the full GUI application, because resultRowsInTheView opens a window.
QTEST_MAIN(TestUnifiedSearch)
#include "tst_unifiedsearch.moc"
