/*
 * Checks that a share loader pointed at a second file reports only that file, although the request
 * for the first one was already under way. A local fake server answers the PROPFIND of either file
 * with its own id and delay, and the share query with an empty list. init() builds environment,
 * server and connected account afresh for each test, and cleanup() releases them in reverse order.
 */
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "filedetails/shareloader.h"
#include "folders/folder.h"
#include "folders/folderman.h"

#include "fakedav.h"
#include "fakeserver.h"
#include "testenv.h"
#include "trayaccountfixture.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

QVariantMap sharingCapabilities()
{
    return {{QStringLiteral("files_sharing"),
        QVariantMap{{QStringLiteral("api_enabled"), true}, {QStringLiteral("default_permissions"), 31},
            {QStringLiteral("public"), QVariantMap{{QStringLiteral("enabled"), true}}}}}};
}

} // namespace

class TestShareLoader : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    AccountStatePtr _accountState;

    /// Answers the PROPFIND of a file below the user's root with its numeric file id.
    void routeItem(const QString &name, const QByteArray &fileId, int delayMs)
    {
        // The same path is the route and the href in the answer, so the reply describes the very
        // resource that was asked for.
        const QString href = QStringLiteral("/remote.php/dav/files/user/") + name;
        Reply reply = Reply::xml(
            FakeDav::multistatus(FakeDav::davResponse(href, "<vd:fileid>" + fileId + "</vd:fileid>")));
        reply.delayMs = delayMs;
        _server->route("PROPFIND", href, reply);
    }

private slots:
    void init()
    {
        _env = std::make_unique<TestEnv>();
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        _accountState = connectTestAccount(*_server, sharingCapabilities());
        QVERIFY(_accountState);
        _server->route("GET", QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares"),
            Reply::json(ocsEnvelope("[]")));
    }

    void cleanup()
    {
        // The account state goes before the server its account talks to.
        _accountState.reset();
        _server.reset();
        _env.reset();
    }

    void answerForTheItemBeforeIsDropped()
    {
        const QString root = _env->makeDir(QStringLiteral("sync"));
        for (const QString &name : {QStringLiteral("a.txt"), QStringLiteral("b.txt")}) {
            QFile file(root + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        AccountManager accountManager;
        FolderMan folderMan(&accountManager);
        FolderDefinition definition;
        definition.alias = QStringLiteral("1");
        // The local root maps to the account's root, so root + "/b.txt" on disk becomes the share
        // path "/b.txt" expected below.
        definition.localPath = FolderDefinition::normalizeLocalPath(root);
        definition.targetPath = QStringLiteral("/");
        QVERIFY(folderMan.addFolder(_accountState.data(), definition));
        // The second item's answer comes late, so that the first one's would come before it.
        routeItem(QStringLiteral("a.txt"), "12", 0);
        routeItem(QStringLiteral("b.txt"), "34", 300);

        ShareLoader loader;
        loader.setFolderMan(&folderMan);
        QSignalSpy received(&loader, &ShareLoader::itemPropertiesReceived);
        QVERIFY(loader.load(_accountState.data(), root + QStringLiteral("/a.txt")));
        QVERIFY(loader.load(_accountState.data(), root + QStringLiteral("/b.txt")));
        // A signal raised by the answer for a.txt would end this wait about 300 ms early, with
        // b.txt still being fetched. The link built from id 34 and the check of fetchOngoing()
        // tell the two cases apart.
        QVERIFY(received.wait());
        QCOMPARE(received.count(), 1);
        QCOMPARE(loader.sharePath(), QStringLiteral("/b.txt"));
        QCOMPARE(loader.privateLinkUrl(),
            _accountState->account()->deprecatedPrivateLinkUrl("34").toString(QUrl::FullyEncoded));
        QVERIFY(!loader.fetchOngoing());
    }
};

QTEST_MAIN(TestShareLoader)
#include "tst_shareloader.moc"
