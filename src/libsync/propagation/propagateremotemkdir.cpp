/*
 * Creates the folder with one MKCOL and then writes its journal record. A new folder and one that
 * already existed both end in created(); only the first can bring a file id. Other failures end
 * the job with an error.
 */
#include "propagation/propagateremotemkdir.h"

#include "network/mkcoljob.h"
#include "propagation/propagator.h"
#include "syncjournaldb.h"

#include <QNetworkReply>

namespace Kiv {

void PropagateRemoteMkdir::start()
{
    _job = new MkColJob(_propagator->account(), _propagator->davPath(_item->_file), this);
    connect(_job, &MkColJob::finishedWithoutError, this, [this] { created(_job ? _job->fileId() : QByteArray()); });
    connect(_job, &MkColJob::finishedWithError, this, [this](QNetworkReply *reply) {
        const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        _item->_httpErrorCode = status;
        // Checked first, so that a request cut off by an abort is not reported as a server error.
        if (_aborted) {
            done(SyncFileItem::SoftError, tr("Aborted"));
        } else if (status == 405) {
            created(QByteArray()); // it exists already
        } else {
            done(SyncFileItem::NormalError, _job ? _job->errorString() : reply->errorString());
        }
    });
    _job->start();
}

QNetworkReply *PropagateRemoteMkdir::runningReply() const
{
    return _job ? _job->reply() : nullptr;
}

void PropagateRemoteMkdir::created(const QByteArray &fileId)
{
    // After a 405 the id is empty, and whatever id the item already has is left in place.
    if (!fileId.isEmpty())
        _item->_fileId = fileId;
    SyncJournalFileRecord rec = makeRecord(_propagator->fullLocalPath(_item->_file));
    // No ETag yet: the next run lists the folder and records it.
    rec._etag.clear();
    if (writeRecord(rec))
        done(SyncFileItem::Success);
}

} // namespace Kiv
