#pragma once

#include "vandrasynclib.h"

#include "account/account.h"
#include "engine/computechecksum.h"
#include "engine/streamchecksum.h"
#include "propagation/propagateitemjob.h"
#include "syncjournaldb.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QUrl>

#include <memory>

class QNetworkReply;
class QNetworkRequest;

namespace Kiv {

class SimpleNetworkJob;
class UploadDevice;

/// Uploads one file. A file younger than the run's SyncOptions::_minimumFileAgeForUpload, or one that changed
/// since discovery, waits for the next run; a file that changes during the upload is recorded as sent
/// in its old state, so the next run uploads it again. A new file is sent with "If-None-Match: *" and
/// an update with "If-Match" and the ETag discovery saw, so a server change made meanwhile is never
/// overwritten (412: the next run lists the file again and keeps both versions).
///
/// Every upload records the checksum of the content in the journal (the server's announced type or
/// SHA-256). A server that announces checksum types, and every chunked upload's assembling MOVE, gets
/// it as "OC-Checksum", computed on a worker thread before the PUT (while the chunks go, for a new
/// chunked transfer); a single PUT to a server that announces none goes at once, its checksum
/// computed beside it.
///
/// Where the server announces chunked uploads, a file above the options' chunk size goes in chunks
/// to an upload collection "/remote.php/dav/uploads/<user>/<transfer id>" (MKCOL; chunks named by
/// their offset, 16 decimal digits; assembled by MOVE of "<id>/.file" to the target with
/// "OC-Total-Length"). The journal's upload info (transfer id, size, modification time, checksum) lets a
/// later run, also after a kill, list the collection and go on from the last complete chunk.
///
/// An answer without an ETag leaves the tag to one listing of the folder after its uploads (see
/// Propagator::listAfterUpload). The listed tag is taken only when the entry shows this upload's write
/// (judgeListing): a change another client made meanwhile is recorded with no tag, so the next run
/// looks at the server's file instead of overwriting it later under If-Match.
class VANDRASYNC_EXPORT PropagateUpload : public PropagateItemJob {
    Q_OBJECT

public:
    using PropagateItemJob::PropagateItemJob;

    void start() override;
    bool waitsInTransferLane() const override { return true; }

    /// Upload infos that failed this many times are dropped and the upload starts over.
    static constexpr int maxChunkedErrors = 3;
    /// The upload collection of a transfer on the account's server.
    static QUrl uploadCollectionUrl(const AccountPtr &account, uint transferId);

    /// What an upload wrote, to tell its write from a later one in a listing.
    struct Sent {
        qint64 size = 0;
        /// Sent as "X-OC-Mtime"; modtimeKept when the answer said "X-OC-MTime: accepted".
        qint64 modtime = 0;
        bool modtimeKept = false;
        QByteArray checksumHeader;
        /// Server-clock seconds (from the answer's Date and the request's duration) within which the
        /// server wrote the file; 0 when unknown.
        qint64 serverFrom = 0;
        qint64 serverTo = 0;
    };
    enum class Listed { Ours, NotOurs, Unknown };
    /// Whether a listed entry is the state the upload wrote: by checksum where the server lists one of
    /// the same type, else by the modification time the server kept, else by the server's write time
    /// lying within the upload's answer; the size always has to match. Unknown when the entry is
    /// missing, has no ETag, or tells nothing to compare.
    static Listed judgeListing(const Sent &sent, const SyncFileItem *listed);

private:
    QNetworkReply *runningReply() const override;
    void checksumComputed(const QByteArray &checksumHeader);
    QUrl targetUrl() const;
    /// Lets the transport read the body (length bytes of the file from offset) on its own thread, when it can.
    bool sendFromFile(QNetworkReply *reply, qint64 offset, qint64 length) const;
    /// The conditions of the upload: "If-None-Match: *" for a new file, else "If-Match".
    void setConditions(QNetworkRequest *request) const;
    void startSinglePut();
    void startChunked();
    void listChunks();
    void newTransfer();
    void putNextChunk();
    void assemble();
    /// Ends a failed chunked step: counts the error in the upload info.
    void chunkedFailed(QNetworkReply *reply, const QString &error);
    /// The answer to the PUT or the assembling MOVE.
    void transferDone(QNetworkReply *reply);
    /// After a successful transfer with the checksum known: the ETag, from the answer or a listing.
    void recordTransfer();
    void etagListed(const SyncFileItemPtr &listed);
    void fetchEtag();
    void finishWithEtag(const QByteArray &etag, const QByteArray &fileId);

    QFile _file;
    QPointer<SimpleNetworkJob> _job;
    QByteArray _checksumHeader;
    /// For a PUT that carries no checksum: computed from the body as the network reads it.
    std::unique_ptr<StreamChecksum> _readChecksum;
    QPointer<UploadDevice> _body;
    Sent _sent;
    /// Since the PUT or the assembling MOVE was sent.
    QElapsedTimer _transferTimer;
    SyncJournalDb::UploadInfo _uploadInfo;
    qint64 _chunkSize = 0;
    qint64 _offset = 0;
    bool _chunked = false;
    /// The transfer started before the checksum was known: the assembling MOVE, or the record of a
    /// finished PUT, waits for it.
    bool _transferStarted = false;
    bool _assembleWaiting = false;
    bool _transferSucceeded = false;
    QByteArray _answerEtag;
    QByteArray _answerFileId;
    bool _changedDuringUpload = false;
};

} // namespace Kiv
