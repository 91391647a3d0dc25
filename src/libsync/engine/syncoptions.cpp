/*
 * Holds the chunk sizes and limits of a sync run and lets environment variables override them.
 * Neither the setters nor the overrides compare the three sizes, so verifyChunkSizes has to run
 * after the last change.
 */
#include "engine/syncoptions.h"

#include <QByteArray>

namespace Kiv {

namespace {

// Zero, negative, non-numeric and overflowing text counts as unset, and *value is then left
// untouched.
bool readEnv(const char *name, qint64 *value)
{
    const auto text = qgetenv(name);
    if (text.isEmpty())
        return false;
    bool ok = false;
    const auto number = text.toLongLong(&ok);
    if (!ok || number <= 0)
        return false;
    *value = number;
    return true;
}

} // namespace

SyncOptions::SyncOptions() = default;

void SyncOptions::setInitialChunkSize(qint64 value)
{
    _initialChunkSize = value;
}

void SyncOptions::setMinChunkSize(qint64 value)
{
    _minChunkSize = value;
}

void SyncOptions::setMaxChunkSize(qint64 value)
{
    _maxChunkSize = value;
}

void SyncOptions::fillFromEnvironmentVariables()
{
    qint64 value = 0;
    if (readEnv("FENWOLD_CHUNK_SIZE", &value))
        _initialChunkSize = value;
    if (readEnv("FENWOLD_MIN_CHUNK_SIZE", &value))
        _minChunkSize = value;
    if (readEnv("FENWOLD_MAX_CHUNK_SIZE", &value))
        _maxChunkSize = value;
    if (readEnv("FENWOLD_TARGET_CHUNK_UPLOAD_DURATION", &value))
        _targetChunkUploadDuration = std::chrono::milliseconds(value);
    // Capped while still 64 bits wide, so the narrowing to int cannot overflow.
    if (readEnv("FENWOLD_MAX_PARALLEL", &value))
        _parallelNetworkJobs = int(qMin<qint64>(value, 1000));
}

void SyncOptions::verifyChunkSizes()
{
    if (_minChunkSize <= 0)
        _minChunkSize = defaultMinChunkSize;
    if (_maxChunkSize < _minChunkSize)
        _maxChunkSize = _minChunkSize;
    // qBound needs min <= max, which the two steps above ensure. With a minimum of 20000000, an
    // initial size of 10000000 becomes 20000000.
    _initialChunkSize = qBound(_minChunkSize, _initialChunkSize, _maxChunkSize);
}

} // namespace Kiv
