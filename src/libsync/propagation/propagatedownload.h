#pragma once

#include "vandrasynclib.h"

#include "propagation/propagateitemjob.h"
#include "propagation/propagator.h"

#include <QFile>
#include <QPointer>

class QNetworkReply;
struct stat;

namespace Kiv {

class BackgroundFileWriter;
class GETFileJob;

/// Downloads one file: GET into a hidden temporary file beside the target (excluded from syncing),
/// which replaces the target only when complete and of the listed size. A local file that differs from
/// what the journal knows is never overwritten: it is kept as a conflict copy first. An interrupted
/// download keeps its temporary file and resumes from it next run while the server's ETag is the same
/// (for a few failed attempts; then it starts over). When the server lists a checksum for the file, the
/// download must match it, or it is dropped and the local file stays as it was. A download that finds
/// the disk full drops its temporary file and its resume entry, and stops the run with a fatal error.
class VANDRASYNC_EXPORT PropagateDownload : public PropagateItemJob {
    Q_OBJECT

public:
    using PropagateItemJob::PropagateItemJob;
    ~PropagateDownload() override;

    void start() override;
    bool waitsInTransferLane() const override { return true; }
    /// Many small downloads end in bursts the GUI thread takes a while to catch up with: more of them wait, so
    /// the lane stays fed meanwhile.
    int waitingPerRunning() const override { return 4; }

    /// Bodies of at least this many bytes keep their partial file and a journal entry for resuming
    /// after an interruption; smaller ones start over. Test seam.
    static qint64 resumableSize() { return s_resumableSize; }
    static void setResumableSize(qint64 bytes) { s_resumableSize = bytes; }

private:
    QNetworkReply *runningReply() const override;
    void transferDone();
    /// Puts the complete, checked temporary file in place of the target.
    void installDownload();
    /// What follows the move into place: the journal's entries and the engine's stamps of the write.
    void finishInstall(const QString &target, SyncFileItem::Status status);
    void discardTemporary();
    /// Moves the local file aside as a conflict copy; false (and the job done) on failure.
    bool keepLocalAsConflictCopy(const QString &target);

    /// Writes what remains into the temporary file; the first write error, if any.
    QString finishWriting();
    /// finishWriting, then closes the temporary file.
    QString closeTemporary();
    /// Gives the open temporary file the server's modification time and looks at it (fstat); false when
    /// it is not open or the look failed.
    bool stampAndLook(struct stat *st);

    QFile _tmp;
    /// Writes the body into _tmp beside the GUI thread.
    BackgroundFileWriter *_writer = nullptr;
    QPointer<GETFileJob> _job;
    /// Whether the journal holds a download entry for this file (written at start).
    bool _resumable = false;
    /// The temporary file's modification time as stored, once the transfer is checked.
    qint64 _writtenModtime = 0;
    /// What the checked temporary file holds, as looked at through its handle.
    WrittenStamp _written;
    /// Whether a part of the body was reported as progress.
    bool _progressShown = false;
    static qint64 s_resumableSize;
};

} // namespace Kiv
