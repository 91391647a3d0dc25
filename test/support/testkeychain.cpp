#include "testkeychain.h"

#include "config/theme.h"

#include <qt6keychain/keychain.h>

#include <QSignalSpy>

#include <memory>

namespace Kiv::Test {

namespace {

constexpr int answerTimeoutMs = 10000;

/// Runs job from the event loop; whether it ended in time. A job that did not end deletes itself once
/// it does, so the keyring's late answer never reaches a freed job.
bool runJob(QKeychain::Job *job)
{
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    QSignalSpy finished(job, &QKeychain::Job::finished);
    job->start();
    if (finished.isEmpty() && !finished.wait(answerTimeoutMs)) {
        job->setAutoDelete(true);
        return false;
    }
    return true;
}

} // namespace

QByteArray readKeychain(const QString &key)
{
    auto *job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setKey(key);
    if (!runJob(job))
        return QByteArrayLiteral("<keychain error: no answer>");
    const std::unique_ptr<QKeychain::ReadPasswordJob> done(job);
    if (done->error() == QKeychain::EntryNotFound)
        return QByteArrayLiteral("<no entry>");
    if (done->error() != QKeychain::NoError)
        return "<keychain error: " + done->errorString().toUtf8() + '>';
    return done->binaryData();
}

bool writeKeychain(const QString &key, const QString &text)
{
    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    job->setKey(key);
    job->setTextData(text);
    if (!runJob(job))
        return false;
    const std::unique_ptr<QKeychain::WritePasswordJob> done(job);
    return done->error() == QKeychain::NoError;
}

} // namespace Kiv::Test
