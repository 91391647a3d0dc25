#pragma once

#include "vandrasynclib.h"

#include "account.h"
#include "propagateitemjob.h"
#include "syncjournaldb.h"

#include <QFile>
#include <QPointer>
#include <QUrl>

class QNetworkReply;
class QNetworkRequest;

namespace Kiv {

class SimpleNetworkJob;

/// Uploads one file. A file younger than SyncEngine::minimumFileAgeForUpload, or one that changed
/// since discovery, waits for the next run; a file that changes during the upload is recorded as sent
/// in its old state, so the next run uploads it again. A new file is sent with "If-None-Match: *" and
/// an update with "If-Match" and the ETag discovery saw, so a server change made meanwhile is never
/// overwritten (412: the next run lists the file again and keeps both versions).
///
/// Every upload carries the checksum of the content ("OC-Checksum", the server's announced type or
/// SHA-256, computed on a worker thread), which the journal record keeps.
///
/// Where the server announces chunked uploads, a file above the options' chunk size goes in chunks
/// to an upload collection "/remote.php/dav/uploads/<user>/<transfer id>" (MKCOL; chunks named by
/// their offset, 16 decimal digits; assembled by MOVE of "<id>/.file" to the target with
/// "OC-Total-Length"). The journal's upload info (transfer id, size, modification time, checksum) lets a
/// later run, also after a kill, list the collection and go on from the last complete chunk.
class VANDRASYNC_EXPORT PropagateUpload : public PropagateItemJob
{
    Q_OBJECT

public:
    using PropagateItemJob::PropagateItemJob;

    void start() override;
    void abort() override;

    /// Upload infos that failed this many times are dropped and the upload starts over.
    static constexpr int maxChunkedErrors = 3;
    /// The upload collection of a transfer on the account's server.
    static QUrl uploadCollectionUrl(const AccountPtr &account, uint transferId);

private:
    void checksumComputed(const QByteArray &checksumHeader);
    QUrl targetUrl() const;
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
    void fetchEtag();
    void finishWithEtag(const QByteArray &etag, const QByteArray &fileId);

    QFile _file;
    QPointer<SimpleNetworkJob> _job;
    QByteArray _checksumHeader;
    SyncJournalDb::UploadInfo _uploadInfo;
    qint64 _chunkSize = 0;
    qint64 _offset = 0;
    bool _chunked = false;
    bool _changedDuringUpload = false;
    bool _aborted = false;
};

} // namespace Kiv
