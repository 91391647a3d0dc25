// One sync run of a local folder against a test server, as a process of its own, so that a test can
// kill it in the middle of a transfer. Arguments: server URL, local folder, journal file, chunk size.
// The account announces chunked uploads. Exit code 0 when the run succeeded.

#include "account/account.h"
#include "account/httpcredentials.h"
#include "services/accountfactory.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QUrl>

using namespace Kiv;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5)
        return 2;
    AccountPtr account = AccountFactory::create();
    account->setUrl(QUrl(args.at(1)));
    account->setDavUser(QStringLiteral("alice"));
    account->setCredentials(new HttpCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
    account->setCapabilities(
        {{QStringLiteral("dav"), QVariantMap{{QStringLiteral("chunking"), QStringLiteral("1.0")}}}});
    SyncEngine::setMinimumFileAgeForUpload(0);
    SyncJournalDb journal(args.at(3));
    SyncOptions options;
    options.setMinChunkSize(1);
    options.setInitialChunkSize(args.at(4).toLongLong());
    SyncEngine engine(account, args.at(2), options, QStringLiteral("/"), &journal);
    int code = 1;
    QObject::connect(&engine, &SyncEngine::finished, &app, [&](bool success) {
        code = success ? 0 : 1;
        app.quit();
    });
    QMetaObject::invokeMethod(&engine, "startSync", Qt::QueuedConnection);
    app.exec();
    return code;
}
