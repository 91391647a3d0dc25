#pragma once

#include "vandrasynclib.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

namespace Kiv {

class Account;

/// Keychain entries of any length. Some keychains limit the size of one secret, so a value is
/// stored in chunks of ChunkSize bytes: the first under the key itself, chunk n under key + "."
/// + n, at most MaxChunks. With an account the key is first turned into
/// AbstractCredentials::keychainKey(account url, key, account id) (no id in the legacy form).
/// The service is Theme::appName unless a read job is given another application name.
/// The insecure plain-text fallback is always off; a failure is reported through error().
namespace KeychainChunk {

static constexpr int ChunkSize = 2048;
static constexpr int MaxChunks = 10;

/// Same numbers as the keychain library's error codes.
enum Error {
    NoError = 0,
    EntryNotFound = 1,
    CouldNotDeleteEntry = 2,
    AccessDeniedByUser = 3,
    AccessDenied = 4,
    NoBackendAvailable = 5,
    NotImplemented = 6,
    OtherError = 7,
};

/// Base of the three jobs: start() once, the job reports by its finished signal and then deletes
/// itself unless autoDelete is off.
class VANDRASYNC_EXPORT Job : public QObject {
    Q_OBJECT

public:
    explicit Job(QObject *parent = nullptr);
    ~Job() override;

    Error error() const { return _error; }
    QString errorString() const { return _errorString; }
    QByteArray binaryData() const { return _chunkBuffer; }
    QString textData() const { return QString::fromUtf8(_chunkBuffer); }
    QString key() const { return _key; }
    bool insecureFallback() const { return false; }
    void setAutoDelete(bool autoDelete) { _autoDelete = autoDelete; }
    bool autoDelete() const { return _autoDelete; }

protected:
    QString fullKey(int chunk) const;
    QString serviceName() const;
    void setFailure(int error, const QString &text);

    QPointer<Account> _account;
    QString _key;
    QString _appName;
    bool _keychainMigration = false;
    Error _error = NoError;
    QString _errorString;
    int _chunkCount = 0;
    QByteArray _chunkBuffer;
    bool _autoDelete = true;
    bool _started = false;
};

class VANDRASYNC_EXPORT WriteJob : public Job {
    Q_OBJECT

public:
    WriteJob(Account *account, const QString &key, const QByteArray &data, QObject *parent = nullptr);
    WriteJob(const QString &key, const QByteArray &data, QObject *parent = nullptr);

    void start();

signals:
    void finished(Kiv::KeychainChunk::WriteJob *job);

private:
    void writeChunk();
    void finish();
    QByteArray _data;
};

class VANDRASYNC_EXPORT ReadJob : public Job {
    Q_OBJECT

public:
    ReadJob(Account *account, const QString &key, bool keychainMigration, QObject *parent = nullptr);
    /// appName: the keychain service to read from (empty: the application's own).
    ReadJob(Account *account, const QString &key, bool keychainMigration, const QString &appName,
        QObject *parent = nullptr);
    ReadJob(const QString &key, QObject *parent = nullptr);

    void start();

signals:
    void finished(Kiv::KeychainChunk::ReadJob *job);

private:
    void readChunk();
    void finish();
};

class VANDRASYNC_EXPORT DeleteJob : public Job {
    Q_OBJECT

public:
    DeleteJob(Account *account, const QString &key, bool keychainMigration, QObject *parent = nullptr);
    DeleteJob(const QString &key, QObject *parent = nullptr);

    void start();

signals:
    void finished(Kiv::KeychainChunk::DeleteJob *job);

private:
    void deleteChunk();
    void finish();
};

} // namespace KeychainChunk
} // namespace Kiv
