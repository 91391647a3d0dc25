// Initial sync from a loopback Apache WebDAV server: 10,000 small files, then one 1 GiB file.
// Prints wall time and bytes per second, and the same for "rclone sync" when rclone is installed.
// Usage: bench_syncengine [part of a case name]

#include "account.h"
#include "davserver.h"
#include "httpcredentials.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>

#include <cstdio>
#include <pwd.h>
#include <unistd.h>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

void giveToServer(const QString &root)
{
    const passwd *pw = getpwnam("www-data");
    if (!pw || geteuid() != 0)
        return;
    QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("www-data:www-data"), root});
}

struct Figure
{
    double seconds = 0;
    qint64 bytes = 0;
    bool ok = false;
};

Figure runEngine(const AccountPtr &account, const QString &local, const QString &journalPath)
{
    QDir().mkpath(local);
    SyncJournalDb journal(journalPath);
    SyncOptions options;
    SyncEngine engine(account, local, options, QStringLiteral("/"), &journal);
    qint64 bytes = 0;
    QObject::connect(&engine, &SyncEngine::itemCompleted, [&bytes](const SyncFileItemPtr &item, ErrorCategory) {
        if (item->_status == SyncFileItem::Success && !item->isDirectory())
            bytes += item->_size;
    });
    QSignalSpy finished(&engine, &SyncEngine::finished);
    QElapsedTimer timer;
    timer.start();
    QMetaObject::invokeMethod(&engine, "startSync", Qt::QueuedConnection);
    finished.wait(3600 * 1000);
    Figure figure;
    figure.seconds = timer.nsecsElapsed() / 1e9;
    figure.bytes = bytes;
    figure.ok = finished.size() == 1 && finished.first().first().toBool();
    return figure;
}

Figure runRclone(const DavServer &server, const QString &local)
{
    Figure figure;
    const QString rclone = QStandardPaths::findExecutable(QStringLiteral("rclone"));
    if (rclone.isEmpty())
        return figure;
    QProcess obscure;
    obscure.start(rclone, {QStringLiteral("obscure"), server.password()});
    obscure.waitForFinished();
    const QString pass = QString::fromUtf8(obscure.readAllStandardOutput()).trimmed();
    const QString url = server.baseUrl().toString() + server.davPath();
    QElapsedTimer timer;
    timer.start();
    QProcess sync;
    sync.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sync.start(rclone, {QStringLiteral("sync"), QStringLiteral(":webdav:"), local, QStringLiteral("--webdav-url=") + url,
                           QStringLiteral("--webdav-user=") + server.user(), QStringLiteral("--webdav-pass=") + pass,
                           QStringLiteral("--transfers=6"), QStringLiteral("--config=/dev/null")});
    sync.waitForFinished(3600 * 1000);
    figure.seconds = timer.nsecsElapsed() / 1e9;
    figure.ok = sync.exitStatus() == QProcess::NormalExit && sync.exitCode() == 0;
    QProcess du;
    du.start(QStringLiteral("du"), {QStringLiteral("-sb"), QStringLiteral("--apparent-size"), local});
    du.waitForFinished();
    figure.bytes = QString::fromUtf8(du.readAllStandardOutput()).section(QLatin1Char('\t'), 0, 0).toLongLong();
    return figure;
}

void print(const char *what, const char *tool, const Figure &figure)
{
    std::printf("%-22s %-8s %s  %8.2f s  %12.0f bytes/s\n", what, tool, figure.ok ? "ok    " : "FAILED", figure.seconds,
        figure.seconds > 0 ? figure.bytes / figure.seconds : 0.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TestEnv env;
    DavServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "server: %s\n", qPrintable(error));
        return 1;
    }
    AccountPtr account = Account::create();
    account->setUrl(server.baseUrl());
    account->setDavUser(server.user());
    account->setCredentials(new HttpCredentials(server.user(), server.password()));

    struct Case
    {
        const char *name;
        std::function<void(const QString &)> fill;
    };
    const QList<Case> cases = {
        {"10000 small files",
            [](const QString &root) {
                for (int d = 0; d < 100; ++d) {
                    const QString dir = root + QStringLiteral("/d%1").arg(d);
                    QDir().mkpath(dir);
                    for (int f = 0; f < 100; ++f) {
                        QFile file(dir + QStringLiteral("/f%1.txt").arg(f));
                        file.open(QIODevice::WriteOnly);
                        file.write(QByteArray(1000 + f, char('a' + f % 26)));
                    }
                }
            }},
        {"one 1 GiB file",
            [](const QString &root) {
                QFile file(root + QStringLiteral("/big.bin"));
                file.open(QIODevice::WriteOnly);
                const QByteArray block(1 << 20, 'x');
                for (int i = 0; i < 1024; ++i)
                    file.write(block);
            }},
    };

    // An argument picks the cases whose name contains it ("GiB", "small"), e.g. to profile one.
    const QString only = app.arguments().value(1);
    int round = 0;
    for (const Case &c : cases) {
        ++round;
        if (!only.isEmpty() && !QString::fromLatin1(c.name).contains(only))
            continue;
        QDir(server.dataDir()).removeRecursively();
        QDir().mkpath(server.dataDir());
        c.fill(server.dataDir());
        giveToServer(server.dataDir());
        // The fill's dirty pages would otherwise be written back during the first timed run only.
        ::sync();

        const Figure ours = runEngine(account, env.root() + QStringLiteral("/engine%1").arg(round),
            env.root() + QStringLiteral("/journal%1.db").arg(round));
        print(c.name, "engine", ours);
        QDir(env.root() + QStringLiteral("/engine%1").arg(round)).removeRecursively();

        const Figure theirs = runRclone(server, env.root() + QStringLiteral("/rclone%1").arg(round));
        if (theirs.seconds > 0) {
            print(c.name, "rclone", theirs);
            std::printf("%-22s ratio engine/rclone wall time: %.2f\n", c.name, ours.seconds / theirs.seconds);
        } else {
            std::printf("%-22s rclone not installed: no comparison\n", c.name);
        }
        QDir(env.root() + QStringLiteral("/rclone%1").arg(round)).removeRecursively();
    }
    return 0;
}
