// Test helper: one program instance with the single-instance guard, driven by tst_singleinstance.
//   singleinstancehelper <appId>                          run; print "primary <pid>" and then
//                                                         "message <text>" per message ("quit" ends it),
//                                                         or "secondary <pid of the running one>" and exit 3
//   singleinstancehelper <appId> --receive-timeout <ms>   as above, waiting <ms> for a stalled message
//   singleinstancehelper <appId> --linger                 as the first form; as a second start, stay
//                                                         until the input closes before exiting 3
//   singleinstancehelper <appId> --send <text>            exit 0 when acknowledged, 1 when not,
//                                                         2 when no instance runs
//   singleinstancehelper <appId> --hold-instance-lock     take the instance list's lock, print "locked", wait
//   singleinstancehelper <socket> --raw-send <text>       send to that socket path without the guard;
//                                                         exit 0 when acknowledged, 1 when not,
//                                                         2 when it cannot connect
#include "singleinstance/qtlocalpeer.h"
#include "singleinstance/qtlockedfile.h"
#include "singleinstance/qtsingleapplication.h"
#include "singleinstance/sessionkey.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QLocalSocket>

#include <cstdio>

namespace {
void say(const QString &line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 64;
    const QString appId = QString::fromUtf8(argv[1]);
    const QString mode = argc > 2 ? QString::fromUtf8(argv[2]) : QString();

    if (mode == QLatin1String("--hold-instance-lock")) {
        QCoreApplication app(argc, argv);
        SharedTools::QtLockedFile lockFile(SharedTools::instancesLockFilePath(appId));
        if (!lockFile.open(QIODevice::ReadWrite) || !lockFile.lock(SharedTools::QtLockedFile::WriteLock, true))
            return 70;
        say(QStringLiteral("locked"));
        return app.exec();
    }

    if (mode == QLatin1String("--raw-send") && argc > 3) {
        QCoreApplication app(argc, argv);
        QLocalSocket socket;
        socket.connectToServer(QString::fromUtf8(argv[1]));
        if (!socket.waitForConnected(5000))
            return 2;
        const QByteArray text(argv[3]);
        QDataStream stream(&socket);
        stream.writeBytes(text.constData(), static_cast<uint>(text.size()));
        socket.waitForBytesWritten(5000);
        while (socket.bytesAvailable() < 3 && socket.waitForReadyRead(5000)) { }
        return socket.read(3) == "ack" ? 0 : 1;
    }

    if (mode == QLatin1String("--receive-timeout") && argc > 3)
        SharedTools::QtLocalPeer::setReceiveTimeout(QString::fromUtf8(argv[3]).toInt());

    SharedTools::QtSingleApplication app(appId, argc, argv);

    if (mode == QLatin1String("--send")) {
        if (!app.isRunning())
            return 2;
        return app.sendMessage(QString::fromUtf8(argc > 3 ? argv[3] : ""), 5000) ? 0 : 1;
    }

    if (app.isRunning()) {
        say(QStringLiteral("secondary ") + QString::number(app.firstRunningProcessId()));
        if (mode == QLatin1String("--linger")) {
            char byte = 0;
            while (std::fread(&byte, 1, 1, stdin) == 1) { }
        }
        return 3;
    }
    QObject::connect(&app, &SharedTools::QtSingleApplication::messageReceived, &app, [](const QString &message) {
        say(QStringLiteral("message ") + message);
        if (message == QLatin1String("quit"))
            QCoreApplication::quit();
    });
    say(QStringLiteral("primary ") + QString::number(QCoreApplication::applicationPid()));
    return app.exec();
}
