#pragma once

#include "vandrasynclib.h"

#include <QSharedPointer>

#include <chrono>

namespace Kiv {

class Vfs;

/// Settings of one sync run, made by the folder before each run.
///
/// Environment overrides read by fillFromEnvironmentVariables (decimal numbers; unset or empty leaves
/// the value alone):
///   FENWOLD_CHUNK_SIZE                     initial chunk size, bytes
///   FENWOLD_MIN_CHUNK_SIZE                 minimum chunk size, bytes
///   FENWOLD_MAX_CHUNK_SIZE                 maximum chunk size, bytes
///   FENWOLD_TARGET_CHUNK_UPLOAD_DURATION   milliseconds one chunk upload should take
///   FENWOLD_MAX_PARALLEL                   number of parallel network jobs
class VANDRASYNC_EXPORT SyncOptions {
public:
    SyncOptions();

    /// Folders above this many bytes wait for the user's consent; -1 switches the check off.
    qint64 _newBigFolderSizeLimit = -1;
    /// External storages wait for the user's consent.
    bool _confirmExternalStorage = false;
    /// A run that would remove every file of one side asks through SyncEngine::aboutToRemoveAllFiles and
    /// waits for the answer (someone must be connected to give it); off, the run goes ahead.
    bool _confirmRemovingAllFiles = false;
    /// Deleted files go to the trash instead of being removed.
    bool _moveFilesToTrash = false;
    /// The folder's virtual-files object; never null once the folder set it.
    QSharedPointer<Vfs> _vfs;
    int _parallelNetworkJobs = 6;
    /// Chunked upload of each file is adapted to take about this long per chunk.
    std::chrono::milliseconds _targetChunkUploadDuration = std::chrono::minutes(1);
    /// A file modified less than this long ago is not uploaded yet; the engine sets it for each run from
    /// SyncEngine::minimumFileAgeForUpload().
    std::chrono::milliseconds _minimumFileAgeForUpload = std::chrono::seconds(2);

    qint64 initialChunkSize() const { return _initialChunkSize; }
    void setInitialChunkSize(qint64 value);
    qint64 minChunkSize() const { return _minChunkSize; }
    void setMinChunkSize(qint64 value);
    qint64 maxChunkSize() const { return _maxChunkSize; }
    void setMaxChunkSize(qint64 value);

    void fillFromEnvironmentVariables();
    /// Puts min <= initial <= max back in order after the values were set independently.
    void verifyChunkSizes();

    static constexpr qint64 defaultInitialChunkSize = 10LL * 1000 * 1000;
    static constexpr qint64 defaultMinChunkSize = 1LL * 1000 * 1000;
    static constexpr qint64 defaultMaxChunkSize = 1000LL * 1000 * 1000;

private:
    qint64 _initialChunkSize = defaultInitialChunkSize;
    qint64 _minChunkSize = defaultMinChunkSize;
    qint64 _maxChunkSize = defaultMaxChunkSize;
};

} // namespace Kiv
