/*
 * Writes, reads and deletes an app password in the system keychain under a key that the caller
 * supplies. Each operation starts an asynchronous job and reports back through signals: read()
 * always answers with retrieved(), while failed writes and deletions emit failed(). The _written
 * flag links writeOnce() and remove(), so that a password is stored once until it is removed.
 */
#include "account/apppasswordkeychain.h"

#include "config/theme.h"

#include <qt6keychain/keychain.h>

#include <QLoggingCategory>

namespace Kiv {

Q_DECLARE_LOGGING_CATEGORY(lcAccount)

AppPasswordKeychain::AppPasswordKeychain(QObject *parent)
    : QObject(parent)
{
}

void AppPasswordKeychain::writeOnce(const QString &key, const QString &appPassword)
{
    // The flag belongs to the object, not to the key: after a write under one key, a write under
    // another is ignored too until remove() is called.
    if (_written || key.isEmpty())
        return;
    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    job->setBinaryData(appPassword.toUtf8());
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        if (incoming->error() == QKeychain::NoError) {
            qCInfo(lcAccount) << "App password stored in keychain";
        } else {
            _written = false;
            qCWarning(lcAccount) << "Unable to store app password in keychain:" << incoming->errorString();
            emit failed(tr("Could not store the app password in the keychain: %1").arg(incoming->errorString()));
        }
    });
    // Set before the result is known, to keep out a second write in the meantime; a failure clears
    // it again.
    _written = true;
    job->start();
}

void AppPasswordKeychain::read(const QString &key)
{
    if (key.isEmpty()) {
        // Emitted before read() returns, so listeners have to be connected first. A failed read
        // gives an empty string as well.
        emit retrieved(QString());
        return;
    }
    auto *job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        auto *readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
        QString password;
        if (readJob->error() == QKeychain::NoError)
            password = QString::fromUtf8(readJob->binaryData());
        else
            qCWarning(lcAccount) << "Unable to read app password from keychain:" << readJob->errorString();
        emit retrieved(password);
    });
    job->start();
}

void AppPasswordKeychain::remove(const QString &key)
{
    if (key.isEmpty()) {
        qCWarning(lcAccount) << "No key to delete the app password with";
        return;
    }
    auto *job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        if (incoming->error() == QKeychain::NoError || incoming->error() == QKeychain::EntryNotFound) {
            qCInfo(lcAccount) << "App password deleted from keychain";
        } else {
            qCWarning(lcAccount) << "Unable to delete app password from keychain:" << incoming->errorString();
            emit failed(tr("Could not delete the app password from the keychain: %1").arg(incoming->errorString()));
        }
    });
    job->start();
    // Reached only with a non-empty key, so removing with an empty one leaves writeOnce() blocked.
    _written = false;
}

} // namespace Kiv
