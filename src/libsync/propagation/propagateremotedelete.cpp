#include "propagation/propagateremotedelete.h"

#include "network/deletejob.h"
#include "network/lscoljob.h"
#include "propagation/propagator.h"
#include "syncjournaldb.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcRemoteDelete, "corvane.sync.propagator.remotedelete", QtInfoMsg)
}

void PropagateRemoteDelete::start()
{
    if (_item->isDirectory() && _item->_fileId.isEmpty()) {
        _foldersToList.append(_item->_file);
        listNextFolder();
        return;
    }
    sendDelete();
}

void PropagateRemoteDelete::listNextFolder()
{
    if (_aborted) {
        done(SyncFileItem::SoftError, tr("Aborted"));
        return;
    }
    if (!_unseen.isEmpty()) {
        changedMeanwhile();
        return;
    }
    if (_foldersToList.isEmpty()) {
        sendDelete();
        return;
    }
    const QString folder = _foldersToList.takeFirst();
    _listing = new LsColJob(_propagator->account(), _propagator->davPath(folder), this);
    _listing->setProperties({"resourcetype", "getetag"});
    connect(_listing, &LsColJob::directoryListingIterated, this,
        [this, folder](const QString &serverPath, const QMap<QString, QString> &properties) {
            checkEntry(folder, serverPath, properties);
        });
    connect(_listing, &LsColJob::finishedWithoutError, this, &PropagateRemoteDelete::listNextFolder);
    connect(_listing, &LsColJob::finishedWithError, this, &PropagateRemoteDelete::listingFailed);
    _listing->start();
}

void PropagateRemoteDelete::checkEntry(const QString &folder, const QString &serverPath,
    const QMap<QString, QString> &properties)
{
    if (!_unseen.isEmpty())
        return;
    const QString folderPath = _propagator->fullServerPath(folder);
    if (serverPath == folderPath || serverPath + QLatin1Char('/') == folderPath)
        return;
    const QString prefix = folderPath + QLatin1Char('/');
    const QString name = serverPath.startsWith(prefix) ? serverPath.mid(prefix.size()) : QString();
    const QString relative = folder + QLatin1Char('/') + name;
    if (name.isEmpty() || name.contains(QLatin1Char('/'))) {
        // Not one entry of the folder: nothing to compare it with, so nothing is removed.
        _unseen = serverPath;
        return;
    }
    const SyncFileItemPtr entry = SyncFileItem::fromProperties(relative, properties, RemotePermissions::UseMountRootProperty);
    const bool isDirectory = entry->isDirectory();
    if (_propagator->isLeftOut(relative, isDirectory))
        return;
    SyncJournalFileRecord rec;
    if (!_propagator->journal()->getFileRecord(relative, &rec) || !rec.isValid() || rec.isDirectory() != isDirectory
        || (!isDirectory && rec._etag != entry->_etag)) {
        _unseen = relative;
        return;
    }
    if (isDirectory)
        _foldersToList.append(relative);
}

void PropagateRemoteDelete::listingFailed(QNetworkReply *reply)
{
    if (_aborted) {
        done(SyncFileItem::SoftError, tr("Aborted"));
        return;
    }
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    // Gone meanwhile: nothing left there to lose.
    if (status == 404) {
        listNextFolder();
        return;
    }
    _item->_httpErrorCode = status;
    done(SyncFileItem::NormalError, _listing ? _listing->errorString() : tr("Listing the folder failed"));
}

void PropagateRemoteDelete::changedMeanwhile()
{
    qCInfo(lcRemoteDelete) << "Not removing the folder" << _item->_file << "on the server: it holds" << _unseen
                           << "which this run did not see";
    // Treated as the server's own refusal by If-Match would be, so the next run comes at once.
    _item->_httpErrorCode = 412;
    _propagator->journal()->schedulePathForRemoteDiscovery(_item->_file);
    done(SyncFileItem::SoftError, tr("Not removed on the server: it changed there meanwhile"));
}

void PropagateRemoteDelete::sendDelete()
{
    _job = new DeleteJob(_propagator->account(), _propagator->davPath(_item->_file), this);
    // Only what discovery saw goes: a server change made since then fails the request. A plain WebDAV
    // server's folder ETag says nothing about the folder's contents; those were compared just now.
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

QNetworkReply *PropagateRemoteDelete::runningReply() const
{
    if (_job && _job->reply())
        return _job->reply();
    return _listing ? _listing->reply() : nullptr;
}

} // namespace Kiv
