/*
 * Sends one MOVE request for a renamed item and, once it went through, carries the rename over to
 * the journal. The journal is touched only after the abort and error checks in the answer handler,
 * so a move that ends there leaves the records under the old path.
 */
#include "propagation/propagateremotemove.h"

#include "network/movejob.h"
#include "propagation/propagator.h"
#include "syncjournaldb.h"

#include <QNetworkReply>

namespace Kiv {

void PropagateRemoteMove::start()
{
    _job = new MoveJob(_propagator->account(), _propagator->davPath(_item->_file),
        _propagator->fullServerPath(_item->_renameTarget), this);
    _job->setExtraHeaders({{"Overwrite", "F"}});
    connect(_job, &MoveJob::finishedSignal, this, [this] {
        QNetworkReply *reply = _job->reply();
        const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        _item->_httpErrorCode = status;
        _item->_requestId = _job->requestId();
        // The status and request id are stored before this check, so an aborted item carries them
        // too.
        if (_aborted) {
            done(SyncFileItem::SoftError, tr("Aborted"));
            return;
        }
        if (reply && reply->error() != QNetworkReply::NoError) {
            // 412: the target exists on the server; the next run sees both and decides again.
            done(status == 412 ? SyncFileItem::SoftError : SyncFileItem::NormalError, _job->errorString());
            return;
        }
        if (!moveRecords(_item->_file, _item->_renameTarget))
            return;
        if (_item->isDirectory()) {
            SyncJournalFileRecord rec;
            // Looked up under the new path, because moveRecords has already taken the record
            // there.
            _propagator->journal()->getFileRecord(_item->_renameTarget, &rec);
            if (rec.isValid()) {
                rec._etag.clear(); // list the moved folder again next time
                if (!writeRecord(rec))
                    return;
            }
        }
        done(SyncFileItem::Success);
    });
    _job->start();
}

QNetworkReply *PropagateRemoteMove::runningReply() const
{
    return _job ? _job->reply() : nullptr;
}

} // namespace Kiv
