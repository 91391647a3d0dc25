/*
 * Splits a value over numbered keychain entries and joins or removes them again, through one
 * write, one read and one delete job. Each job works one chunk at a time: the callback of a
 * keychain operation advances _chunkCount and starts the next, so _chunkCount is both the progress
 * and the index for fullKey(). No chunk count is stored; a chunk shorter than ChunkSize or a
 * missing entry marks the end, so the three jobs must agree on chunk size and key form. Every run
 * ends in finish(), which emits the signal before scheduling deletion.
 */
#include "account/keychainchunk.h"

#include "account/account.h"
#include "config/theme.h"
#include "network/abstractcredentials.h"

#include <qt6keychain/keychain.h>

#include <QLoggingCategory>

namespace Kiv::KeychainChunk {

Q_LOGGING_CATEGORY(lcKeychainChunk, "corvane.sync.credentials.keychainchunk", QtInfoMsg)

Job::Job(QObject *parent)
    : QObject(parent)
{
}

Job::~Job() = default;

// Chunk 0 has no number, so a value that fits one chunk looks like an ordinary entry; for key "k"
// without an account the names are "k", "k.1", "k.2". The number is added after the account form
// is built, so it stays the last part of the name. Migration passes an empty id to get the legacy
// name.
QString Job::fullKey(int chunk) const
{
    QString key = _key;
    if (_account)
        key = AbstractCredentials::keychainKey(_account->url().toString(), _key,
            _keychainMigration ? QString() : _account->id());
    if (chunk > 0)
        key += QLatin1Char('.') + QString::number(chunk);
    return key;
}

// Only a read job can carry another application name; writes and deletes leave _appName empty and
// so stay within this application's own service.
QString Job::serviceName() const
{
    return _appName.isEmpty() ? Theme::instance()->appName() : _appName;
}

// The plain cast works only while Error keeps the same numbers as the keychain library, whose
// codes the callbacks pass in as int.
void Job::setFailure(int error, const QString &text)
{
    _error = static_cast<Error>(error);
    _errorString = text;
}

// Write

WriteJob::WriteJob(Account *account, const QString &key, const QByteArray &data, QObject *parent)
    : Job(parent)
    , _data(data)
{
    _account = account;
    _key = key;
}

WriteJob::WriteJob(const QString &key, const QByteArray &data, QObject *parent)
    : WriteJob(nullptr, key, data, parent)
{
}

// A job serves one run. The two checks come before any keychain access, so a rejected value leaves
// an existing entry as it was.
void WriteJob::start()
{
    Q_ASSERT(!_started);
    _started = true;
    _error = NoError;
    _errorString.clear();
    _chunkCount = 0;
    if (fullKey(0).isEmpty()) {
        setFailure(OtherError, tr("No keychain key for the entry"));
        // Queued, so finished is not emitted from inside start() and a caller may still connect
        // after calling it.
        QMetaObject::invokeMethod(this, &WriteJob::finish, Qt::QueuedConnection);
        return;
    }
    // The limit is 2048 * 10 = 20480 bytes; a value of exactly that size still passes and fills
    // chunks 0 to 9.
    if (_data.size() > ChunkSize * MaxChunks) {
        setFailure(OtherError, tr("The value is too long for the keychain (%1 bytes)").arg(_data.size()));
        QMetaObject::invokeMethod(this, &WriteJob::finish, Qt::QueuedConnection);
        return;
    }
    writeChunk();
}

void WriteJob::writeChunk()
{
    const int offset = _chunkCount * ChunkSize;
    // Chunk 0 is exempt so that an empty value is still written as one empty entry. With 5000
    // bytes the chunks hold 2048, 2048 and 904 bytes; at chunk 3 the offset 6144 is past the end
    // and the write phase is over.
    const bool pastEnd = offset >= _data.size() && !(_chunkCount == 0);
    const QString key = fullKey(_chunkCount);

    if (pastEnd) {
        // Remove the chunk after the last one, so a shorter value never reads a stale tail.
        auto *job = new QKeychain::DeletePasswordJob(serviceName());
        job->setInsecureFallback(false);
        job->setKey(key);
        connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
            // A missing entry is the normal case here: it means that the old value was not longer
            // than the new one.
            if (incoming->error() != QKeychain::NoError && incoming->error() != QKeychain::EntryNotFound)
                setFailure(incoming->error(), incoming->errorString());
            finish();
        });
        job->start();
        return;
    }

    auto *job = new QKeychain::WritePasswordJob(serviceName());
    job->setInsecureFallback(false);
    job->setKey(key);
    // The cut is by bytes and may split a UTF-8 character, so text can be decoded only after all
    // chunks are joined. mid() shortens the last piece by itself.
    job->setBinaryData(_data.mid(offset, ChunkSize));
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        if (incoming->error() != QKeychain::NoError) {
            qCWarning(lcKeychainChunk) << "Writing keychain chunk" << _chunkCount
                                       << "failed:" << incoming->errorString();
            setFailure(incoming->error(), incoming->errorString());
            finish();
            return;
        }
        // Advance only after the keychain confirmed the chunk; writeChunk() derives both offset
        // and key from this count.
        ++_chunkCount;
        writeChunk();
    });
    job->start();
}

void WriteJob::finish()
{
    emit finished(this);
    if (_autoDelete)
        deleteLater();
}

// Read

ReadJob::ReadJob(Account *account, const QString &key, bool keychainMigration, QObject *parent)
    : ReadJob(account, key, keychainMigration, QString(), parent)
{
}

ReadJob::ReadJob(Account *account, const QString &key, bool keychainMigration, const QString &appName, QObject *parent)
    : Job(parent)
{
    _account = account;
    _key = key;
    _keychainMigration = keychainMigration;
    _appName = appName;
}

ReadJob::ReadJob(const QString &key, QObject *parent)
    : ReadJob(nullptr, key, false, QString(), parent)
{
}

void ReadJob::start()
{
    Q_ASSERT(!_started);
    _started = true;
    _error = NoError;
    _errorString.clear();
    _chunkCount = 0;
    _chunkBuffer.clear();
    if (fullKey(0).isEmpty()) {
        setFailure(OtherError, tr("No keychain key for the entry"));
        QMetaObject::invokeMethod(this, &ReadJob::finish, Qt::QueuedConnection);
        return;
    }
    readChunk();
}

// Reads chunk after chunk until one ends the value: 5000 bytes stop at the third, which has 904
// bytes, while 4096 bytes need a third lookup that finds nothing.
void ReadJob::readChunk()
{
    auto *job = new QKeychain::ReadPasswordJob(serviceName());
    job->setInsecureFallback(false);
    job->setKey(fullKey(_chunkCount));
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        auto *readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
        if (readJob->error() != QKeychain::NoError) {
            // For chunk 0 a missing entry is a failure, as the value doesn't exist at all; for
            // later chunks it is a regular end and leaves error() at NoError.
            if (_chunkCount > 0 && readJob->error() == QKeychain::EntryNotFound) {
                // The previous chunk was exactly full and the last one.
                finish();
                return;
            }
            setFailure(readJob->error(), readJob->errorString());
            // Drop what was read so far, so a caller never gets a truncated value along with the
            // error.
            _chunkBuffer.clear();
            finish();
            return;
        }
        const QByteArray chunk = readJob->binaryData();
        _chunkBuffer += chunk;
        ++_chunkCount;
        // The MaxChunks bound stops the run even if the tenth chunk is full, matching the largest
        // value WriteJob accepts.
        if (chunk.size() < ChunkSize || _chunkCount >= MaxChunks) {
            finish();
            return;
        }
        readChunk();
    });
    job->start();
}

void ReadJob::finish()
{
    // Emitted before deleteLater(), so slots can still read the result from the job. With
    // autoDelete off, the job lives until its owner or parent deletes it.
    emit finished(this);
    if (_autoDelete)
        deleteLater();
}

// Delete

DeleteJob::DeleteJob(Account *account, const QString &key, bool keychainMigration, QObject *parent)
    : Job(parent)
{
    _account = account;
    _key = key;
    _keychainMigration = keychainMigration;
}

DeleteJob::DeleteJob(const QString &key, QObject *parent)
    : DeleteJob(nullptr, key, false, parent)
{
}

void DeleteJob::start()
{
    Q_ASSERT(!_started);
    _started = true;
    _error = NoError;
    _errorString.clear();
    _chunkCount = 0;
    if (fullKey(0).isEmpty()) {
        setFailure(OtherError, tr("No keychain key for the entry"));
        QMetaObject::invokeMethod(this, &DeleteJob::finish, Qt::QueuedConnection);
        return;
    }
    deleteChunk();
}

// Removes chunks upwards from 0, since the length of the stored value isn't known. An entry of
// three chunks takes four deletions, the last of which finds nothing.
void DeleteJob::deleteChunk()
{
    auto *job = new QKeychain::DeletePasswordJob(serviceName());
    job->setInsecureFallback(false);
    job->setKey(fullKey(_chunkCount));
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        const bool missing = incoming->error() == QKeychain::EntryNotFound;
        if (incoming->error() != QKeychain::NoError && !missing) {
            setFailure(incoming->error(), incoming->errorString());
            finish();
            return;
        }
        // Chunks are consecutive: the first missing one ends the entry.
        if (missing || _chunkCount + 1 >= MaxChunks) {
            // Nothing was stored under the key, and the caller is told so; a missing later chunk
            // counts as success.
            if (missing && _chunkCount == 0)
                setFailure(EntryNotFound, incoming->errorString());
            finish();
            return;
        }
        ++_chunkCount;
        deleteChunk();
    });
    job->start();
}

void DeleteJob::finish()
{
    emit finished(this);
    if (_autoDelete)
        deleteLater();
}

} // namespace Kiv::KeychainChunk
