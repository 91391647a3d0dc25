/*
 * Removes one item on the server, by one of two routes. A file, or a folder with a file id, goes
 * by a single DELETE. A folder without a file id is first listed level by level and compared with
 * the journal; then its files and finally its folders are deleted one request at a time. Each step
 * starts the next from its finished handler, so the member lists carry the progress between
 * callbacks and no two requests of this job overlap. No DELETE is sent until the whole first
 * listing has matched. What changes after that is collected by keep() and reported by
 * finishRemoval().
 */
#include "propagation/propagateremotedelete.h"

#include "network/deletejob.h"
#include "network/etag.h"
#include "network/lscoljob.h"
#include "propagation/propagator.h"
#include "syncjournaldb.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcRemoteDelete, "corvane.sync.propagator.remotedelete", QtInfoMsg)
/// Apache marks a resource's ETag weak for a second after each change.
constexpr int weakEtagWaitMs = 1100;
// Counted per folder: three waits of 1100 ms each, so a folder whose ETag stays weak holds the job
// up for about 3.3 seconds plus the listings.
constexpr int maxWeakEtagWaits = 3;
} // namespace

void PropagateRemoteDelete::start()
{
    if (_item->isDirectory() && _item->_fileId.isEmpty()) {
        _foldersToList.append(_item->_file);
        listNextFolder();
        return;
    }
    sendDelete();
}

// Drives the first listing pass and decides when it is over. It is called again after each folder,
// so an abort or an unseen entry ends the job here before anything has been deleted.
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
    // The tree is fully listed. One folder without an ETag is enough to give up, because that
    // folder could later only be deleted without a guard.
    if (_foldersToList.isEmpty()) {
        for (const QString &folder : std::as_const(_listedFolders)) {
            if (_folderEtags.value(folder).isEmpty()) {
                keepFolder();
                return;
            }
        }
        deleteNextFile();
        return;
    }
    // Taken from the front while checkEntry() appends at the back, so a parent always enters
    // _listedFolders before its sub-folders. deleteNextFolder() relies on that order.
    const QString folder = _foldersToList.takeFirst();
    _listedFolders.append(folder);
    listFolder(folder, false);
}

// Used for both passes: again is false while the tree is explored, and true when a folder is
// listed once more just before its own DELETE.
void PropagateRemoteDelete::listFolder(const QString &folder, bool again)
{
    _listing = new LsColJob(_propagator->account(), _propagator->davPath(folder), this);
    _listing->setProperties({"resourcetype", "getetag"});
    connect(_listing, &LsColJob::directoryListingIterated, this,
        [this, folder, again](const QString &serverPath, const QMap<QString, QString> &properties) {
            checkEntry(folder, serverPath, properties, again);
        });
    // In the second pass checkEntry() may have marked the folder as kept, so that is tested before
    // the ETag. Only a folder with nothing left in it and with an ETag goes on to its DELETE.
    connect(_listing, &LsColJob::finishedWithoutError, this, [this, folder, again] {
        if (!again)
            listNextFolder();
        else if (_aborted)
            done(SyncFileItem::SoftError, tr("Aborted"));
        else if (_keptFolders.contains(folder))
            deleteNextFolder();
        else if (_folderEtags.value(folder).isEmpty())
            keepFolder();
        else
            deleteWhenStrong(folder);
    });
    connect(_listing, &LsColJob::finishedWithError, this,
        [this, folder, again](QNetworkReply *reply) { listingFailed(folder, again, reply); });
    _listing->start();
}

void PropagateRemoteDelete::checkEntry(const QString &folder, const QString &serverPath,
    const QMap<QString, QString> &properties, bool again)
{
    // One finding settles the matter: an unseen entry stops the first pass, and a kept folder
    // needs no further reason to stay.
    if (!_unseen.isEmpty() || _keptFolders.contains(folder))
        return;
    const QString folderPath = _propagator->fullServerPath(folder);
    // The listing also returns the folder itself; that entry supplies the ETag. The second
    // comparison accepts a server path that lacks the closing slash.
    if (serverPath == folderPath || serverPath + QLatin1Char('/') == folderPath) {
        const QByteArray etag = properties.value(QStringLiteral("getetag")).toUtf8().trimmed();
        _folderEtags.insert(folder, cleanEtag(etag));
        // The marker is read from the raw text and the flag is set or cleared on each listing, so
        // a tag that went from W/"x" to "x" no longer holds the folder back.
        if (etag.startsWith("W/"))
            _weakEtags.insert(folder);
        else
            _weakEtags.remove(folder);
        return;
    }
    const QString prefix = folderPath + QLatin1Char('/');
    // With the folder at /dav/a, the path /dav/a/b.txt gives the name "b.txt". A path outside the
    // folder gives an empty name, and /dav/a/b/c gives "b/c"; both are refused below.
    const QString name = serverPath.startsWith(prefix) ? serverPath.mid(prefix.size()) : QString();
    const QString relative = folder + QLatin1Char('/') + name;
    if (name.isEmpty() || name.contains(QLatin1Char('/'))) {
        // Not one entry of the folder: nothing to compare it with, so nothing is removed.
        if (again)
            keep(folder);
        else
            _unseen = serverPath;
        return;
    }
    const SyncFileItemPtr entry = SyncFileItem::fromProperties(relative, properties,
        RemotePermissions::UseMountRootProperty);
    const bool isDirectory = entry->isDirectory();
    // Skipped before any comparison, so a left-out entry neither stops the removal nor puts its
    // folder into _filled.
    if (_propagator->isLeftOut(relative, isDirectory))
        return;
    // Listed again, a folder holds nothing known any more: that was removed just now.
    if (again) {
        // This also marks the folder that holds the entry, which is how the finished handler
        // learns not to delete it.
        keep(relative);
        return;
    }
    SyncJournalFileRecord rec;
    // An entry matches only if the journal has a valid record of the same kind and, for a file,
    // the same ETag. A sub-folder's ETag is not compared; its contents are checked when it is
    // listed itself.
    if (!_propagator->journal()->getFileRecord(relative, &rec) || !rec.isValid() || rec.isDirectory() != isDirectory
        || (!isDirectory && rec._etag != entry->_etag)) {
        _unseen = relative;
        return;
    }
    // Deleting these entries will change the folder's ETag, so it must be listed again. A folder
    // that never gets here keeps the ETag of its first listing.
    _filled.insert(folder);
    if (isDirectory)
        _foldersToList.append(relative);
    else
        _files.append({relative, entry->_etag});
}

// A 404 lets the run go on, while another failure ends the job. If the item's own folder is gone
// at the first listing, no files or folders remain to delete and finishRemoval() reports success.
void PropagateRemoteDelete::listingFailed(const QString &folder, bool again, QNetworkReply *reply)
{
    if (_aborted) {
        done(SyncFileItem::SoftError, tr("Aborted"));
        return;
    }
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    // Gone meanwhile: nothing left there to lose.
    if (status == 404) {
        _listedFolders.removeAll(folder);
        _folderEtags.remove(folder);
        // In the second pass the files below are already gone, so only the folder's record is left
        // to drop. In the first pass the records stay until a parent or finishRemoval() clears
        // them.
        if (again) {
            _propagator->journal()->deleteFileRecord(folder, true);
            deleteNextFolder();
        } else {
            listNextFolder();
        }
        return;
    }
    _item->_httpErrorCode = status;
    done(SyncFileItem::NormalError, _listing ? _listing->errorString() : tr("Listing the folder failed"));
}

// Reached only from the first pass, before any DELETE, so there is nothing to undo and the journal
// records stay as they are.
void PropagateRemoteDelete::changedMeanwhile()
{
    qCInfo(lcRemoteDelete) << "Not removing the folder" << _item->_file << "on the server: it holds" << _unseen
                           << "which this run did not see";
    // Treated as the server's own refusal by If-Match would be, so the next run comes at once.
    _item->_httpErrorCode = 412;
    _propagator->journal()->schedulePathForRemoteDiscovery(_item->_file);
    done(SyncFileItem::SoftError, tr("Not removed on the server: it changed there meanwhile"));
}

// Called before the first DELETE, or later when a second listing gives no ETag; in the second case
// files may already have been removed.
void PropagateRemoteDelete::keepFolder()
{
    qCInfo(lcRemoteDelete)
        << "Not removing the folder" << _item->_file
        << "on the server: it lists folders without an ETag, so a removal could take files this run did not see";
    // Without records the next run takes the server's folder as new and brings it down again.
    _propagator->journal()->deleteFileRecord(_item->_file, true);
    _item->_httpErrorCode = 412;
    done(SyncFileItem::SoftError,
        tr("Not removed on the server: the server offers no safe way to remove the folder, so it is downloaded again"));
}

void PropagateRemoteDelete::keep(const QString &path)
{
    qCInfo(lcRemoteDelete) << "Keeping" << path << "on the server: it changed there during the removal of"
                           << _item->_file;
    _kept.append(path);
    _keptFolders.insert(path);
    // Marks the parents up to and including the item's folder. For the item "A" and the path
    // "A/b/c.txt" the slashes at 3 and 1 add "A/b" and "A"; the search then returns -1 and the
    // loop ends.
    for (qsizetype slash = path.lastIndexOf(QLatin1Char('/')); slash >= _item->_file.size();
         slash = path.lastIndexOf(QLatin1Char('/'), slash - 1))
        _keptFolders.insert(path.left(slash));
}

void PropagateRemoteDelete::finishRemoval()
{
    // With nothing kept, the item's record goes with all below it. Otherwise the records of what
    // was deleted have been dropped one by one, and the rest must stay.
    if (_kept.isEmpty()) {
        _propagator->journal()->deleteFileRecord(_item->_file, true);
        done(SyncFileItem::Success);
        return;
    }
    // As a refusal by If-Match: the next run comes at once and brings down what stayed.
    _item->_httpErrorCode = 412;
    _propagator->journal()->schedulePathForRemoteDiscovery(_item->_file);
    QString error = tr("Not removed on the server: %1 changed there meanwhile").arg(_kept.first());
    // Three kept paths give the first one by name, followed by "(and 2 more)".
    if (_kept.size() > 1)
        error += QLatin1Char(' ') + tr("(and %n more)", nullptr, int(_kept.size() - 1));
    done(SyncFileItem::SoftError, error);
}

void PropagateRemoteDelete::deleteNextFile()
{
    if (_aborted) {
        done(SyncFileItem::SoftError, tr("Aborted"));
        return;
    }
    if (_nextFile == _files.size()) {
        deleteNextFolder();
        return;
    }
    // The index moves on before the request is sent, so the handler can simply call this method
    // again for the next file.
    const auto [file, etag] = _files.at(_nextFile++);
    // Each file under its own ETag: an edit on the server changes no folder's ETag here.
    _job = new DeleteJob(_propagator->account(), _propagator->davPath(file), this);
    _job->setEtag(etag);
    connect(_job, &DeleteJob::finishedSignal, this, [this, file = file] {
        QNetworkReply *reply = _job->reply();
        const int status = takeAnswer();
        if (_aborted)
            return;
        // Tested before the general error check, since Qt reports a 412 as an error too. A changed
        // file is kept and the run continues; other errors except 404 end the job.
        if (status == 412) {
            keep(file);
        } else if (reply && reply->error() != QNetworkReply::NoError && status != 404) {
            done(SyncFileItem::NormalError, _job->errorString());
            return;
        } else {
            _propagator->journal()->deleteFileRecord(file);
        }
        deleteNextFile();
    });
    _job->start();
}

void PropagateRemoteDelete::deleteNextFolder()
{
    if (_aborted) {
        done(SyncFileItem::SoftError, tr("Aborted"));
        return;
    }
    if (_listedFolders.isEmpty()) {
        finishRemoval();
        return;
    }
    // Taken from the back, so sub-folders go before their parents. Folders listed as A, A/b, A/c,
    // A/b/d are removed as A/b/d, A/c, A/b, A.
    const QString folder = _listedFolders.takeLast();
    // Something below was kept, so a DELETE of this folder would take it along.
    if (_keptFolders.contains(folder)) {
        deleteNextFolder();
        return;
    }
    // The old ETag predates the deletions inside the folder. It is dropped so that a second
    // listing without an ETag is noticed instead of the old value being sent.
    if (_filled.remove(folder)) {
        _folderEtags.remove(folder);
        listFolder(folder, true);
        return;
    }
    deleteWhenStrong(folder);
}

void PropagateRemoteDelete::deleteWhenStrong(const QString &folder)
{
    if (!_weakEtags.contains(folder)) {
        sendFolderDelete(folder);
        return;
    }
    // A weak ETag never satisfies "If-Match": the server cannot vouch for it yet (Apache gives one
    // for a second after each change). The folder is listed again once the tag can be strong.
    if (++_weakEtagWaits[folder] > maxWeakEtagWaits) {
        keep(folder);
        deleteNextFolder();
        return;
    }
    // No request runs during the wait, so the abort flag is read again when the timer fires.
    QTimer::singleShot(weakEtagWaitMs, this, [this, folder] {
        if (_aborted)
            done(SyncFileItem::SoftError, tr("Aborted"));
        else
            listFolder(folder, true);
    });
}

void PropagateRemoteDelete::sendFolderDelete(const QString &folder)
{
    _job = new DeleteJob(_propagator->account(), _propagator->davPath(folder), this);
    _job->setEtag(_folderEtags.value(folder));
    connect(_job, &DeleteJob::finishedSignal, this, [this, folder] {
        QNetworkReply *reply = _job->reply();
        const int status = takeAnswer();
        if (_aborted)
            return;
        // The refused folder and its parents are marked as kept, so deleteNextFolder() passes over
        // those parents when it comes to them.
        if (status == 412) {
            keep(folder);
        } else if (reply && reply->error() != QNetworkReply::NoError && status != 404) {
            done(SyncFileItem::NormalError, _job->errorString());
            return;
        } else {
            _propagator->journal()->deleteFileRecord(folder, true);
        }
        deleteNextFolder();
    });
    _job->start();
}

void PropagateRemoteDelete::sendDelete()
{
    _job = new DeleteJob(_propagator->account(), _propagator->davPath(_item->_file), this);
    // Only what discovery saw goes: a server change made since then fails the request. Here the
    // folder's ETag covers everything below it.
    _job->setEtag(_item->_etag);
    connect(_job, &DeleteJob::finishedSignal, this, [this] {
        QNetworkReply *reply = _job->reply();
        const int status = takeAnswer();
        if (_aborted)
            return;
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

// A request without a reply gives status 0. On an abort the job is already ended here, so callers
// must test _aborted next and return without calling done() again.
int PropagateRemoteDelete::takeAnswer()
{
    QNetworkReply *reply = _job->reply();
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    _item->_httpErrorCode = status;
    _item->_requestId = _job->requestId();
    if (_aborted)
        done(SyncFileItem::SoftError, tr("Aborted"));
    return status;
}

// Both pointers are QPointers and turn null when their job is destroyed, so null means that no
// request is left to return.
QNetworkReply *PropagateRemoteDelete::runningReply() const
{
    if (_job && _job->reply())
        return _job->reply();
    return _listing ? _listing->reply() : nullptr;
}

} // namespace Kiv
