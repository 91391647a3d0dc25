#include "propagateremotedelete.h"

#include "deletejob.h"
#include "propagator.h"
#include "syncjournaldb.h"

#include <QNetworkReply>

namespace Kiv {

void PropagateRemoteDelete::start()
{
    _job = new DeleteJob(_propagator->account(), _propagator->davPath(_item->_file), this);
    // Only what discovery saw goes: a server change made since then fails the request. A folder's ETag
    // covers its contents only where the server marks changes up the tree (it sends file ids); a plain
    // WebDAV server's folder ETag says nothing about them.
    if (!_item->isDirectory() || !_item->_fileId.isEmpty())
        _job->setEtag(_item->_etag);
    connect(_job, &DeleteJob::finishedSignal, this, [this] {
        QNetworkReply *reply = _job->reply();
        const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        _item->_httpErrorCode = status;
        _item->_requestId = _job->requestId();
        if (_aborted) {
            done(SyncFileItem::SoftError, tr("Aborted"));
            return;
        }
        if (status == 412) {
            _propagator->journal()->schedulePathForRemoteDiscovery(_item->_file);
            done(SyncFileItem::SoftError, tr("Not removed on the server: it changed there meanwhile"));
            return;
        }
        if (reply && reply->error() != QNetworkReply::NoError && status != 404) {
            done(SyncFileItem::NormalError, _job->errorString());
            return;
        }
        _propagator->journal()->deleteFileRecord(_item->_file, true);
        done(SyncFileItem::Success);
    });
    _job->start();
}

void PropagateRemoteDelete::abort()
{
    _aborted = true;
    if (_job && _job->reply())
        _job->reply()->abort();
    else
        done(SyncFileItem::SoftError, tr("Aborted"));
}

} // namespace Kiv
