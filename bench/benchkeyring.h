#pragma once

#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <qt6keychain/keychain.h>

#include <cstdio>

namespace Kiv::Bench {

/// Stores text under key in the program's keychain service, as the program reads it.
inline bool writeKeychain(const QString &key, const QString &text)
{
    QKeychain::WritePasswordJob job(QStringLiteral("vandra"));
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    job.setTextData(text);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    if (job.error() != QKeychain::NoError)
        std::fprintf(stderr, "keychain: %s\n", qPrintable(job.errorString()));
    return job.error() == QKeychain::NoError;
}

/// An unlocked keyring of this session bus with its files in keyringDir, as the test command has one.
inline bool unlockKeyring(const QString &keyringDir)
{
    QProcess daemon;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), keyringDir);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), keyringDir);
    daemon.setProcessEnvironment(environment);
    daemon.setStandardOutputFile(QProcess::nullDevice());
    daemon.start(QStringLiteral("gnome-keyring-daemon"),
        {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    daemon.write("vandra-bench-keyring");
    daemon.closeWriteChannel();
    return daemon.waitForFinished(20000) && daemon.exitCode() == 0;
}

} // namespace Kiv::Bench
