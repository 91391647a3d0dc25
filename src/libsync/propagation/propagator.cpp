/*
 * Carries out the items of a sync run phase by phase. start() sorts them into one queue per phase;
 * scheduleNext() starts jobs from the current queue while there is room and moves on once queue
 * and running jobs are both empty. The end of a job comes back through jobFinished(), which
 * records failures, reports the item and posts another scheduleNext(). Uploads can wait together
 * for one folder listing without holding a slot. Failed paths are gathered in _failedFolders, so
 * that writeFolderRecords() leaves the old records of those folders alone when the run ends.
 */
#include "propagation/propagator.h"

#include "engine/discoveryphase.h"
#include "engine/temporaryfilename.h"
#include "filesystem.h"
#include "network/accessmanager.h"
#include "network/curltransport.h"
#include "network/lscoljob.h"
#include "network/lscolxmlparser.h"
#include "network/propfindjob.h"
#include "network/simplenetworkjob.h"
#include "propagation/propagatorjob.h"
#include "propagation/propagatorjobfactory.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>
#include <QVarLengthArray>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcPropagator, "corvane.sync.propagator", QtInfoMsg)

namespace Kiv {

namespace {
void markFailed(QSet<QString> *folders, const QString &path)
{
    // Inserts each folder above the path: "a/b/c" gives "a/b" and "a", then come the path itself
    // and the empty string for the root. The loop must stop at a slash in position 0, since a
    // search from -1 would begin again at the end.
    for (int slash = path.lastIndexOf(QLatin1Char('/')); slash > 0;
         slash = path.lastIndexOf(QLatin1Char('/'), slash - 1))
        folders->insert(path.left(slash));
    folders->insert(path);
    folders->insert(QString());
}

QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}
} // namespace

Propagator::Propagator(const AccountPtr &account, const QString &localPath, const QString &remotePath,
    SyncJournalDb *journal, const SyncOptions &options, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _localPath(localPath)
    , _remotePath(remotePath)
    , _journal(journal)
    , _options(options)
    , _transferLane(std::make_shared<CurlLane>(qMax(1, options._parallelNetworkJobs)))
{
    QString root = _localPath;
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    _canonicalLocalPath = QFileInfo(root).canonicalFilePath();
}

Propagator::~Propagator()
{
    for (const auto &job : std::as_const(_running)) {
        if (job) {
            // Disconnected first, so that a job ending inside abort() does not call jobFinished()
            // on a propagator being destroyed.
            job->disconnect(this);
            job->abort();
        }
    }
}

void Propagator::setJobFactory(std::unique_ptr<PropagatorJobFactory> factory)
{
    _jobFactory = std::move(factory);
}

QString Propagator::fullLocalPath(const QString &relative) const
{
    return _localPath + relative;
}

// A folder that passed the full check is remembered with the identity of each level, so later
// files in it need only a few lstat() calls. Only positive answers are kept, and a remembered
// folder that no longer matches goes through the full check again.
bool Propagator::isInsideSyncFolder(const QString &path) const
{
    // The answer depends on the path's folder alone once the last segment is a plain name.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QStringView name = QStringView(path).mid(slash + 1);
    // Such last segments could change which folder is meant (".." climbs out of it) or cut the
    // path short at a null character, so they do not take the shortcut.
    if (slash <= 0 || name.isEmpty() || name == u"." || name == u".." || name.contains(QChar(0)))
        return FileSystem::isInsideFolder(path, _localPath, _canonicalLocalPath);
    const QString folder = path.left(slash);
    if (const auto it = _insideFolders.constFind(folder); it != _insideFolders.cend() && stillInside(*it))
        return true;
    if (!FileSystem::isInsideFolder(path, _localPath, _canonicalLocalPath))
        return false;
    rememberInsideFolder(folder);
    return true;
}

void Propagator::rememberInsideFolder(const QString &folder) const
{
    QString root = _localPath;
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    // A root reached through a link is resolved on every check, as FileSystem::isInsideFolder does.
    if (root.size() <= 1 || root != _canonicalLocalPath
        || !(folder == root || folder.startsWith(root + QLatin1Char('/'))))
        return;
    InsideFolder inside;
    inside.encoded = QFile::encodeName(folder);
    const qsizetype rootLength = QFile::encodeName(root).size();
    QByteArray prefix;
    // Walks the levels from the root down, in encoded bytes as lstat() takes them. Root "/home/u"
    // and folder "/home/u/a/b" give the lengths 7, 9 and 11; when no further slash is found, the
    // full size is used and ends the loop.
    for (qsizetype at = rootLength; at <= inside.encoded.size(); at = inside.encoded.indexOf('/', at + 1)) {
        if (at < 0)
            at = inside.encoded.size();
        prefix = inside.encoded.left(at);
        struct stat st { };
        if (::lstat(prefix.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            return; // not made yet, or a link: checked in full every time
        inside.levels.append({at, quint64(st.st_dev), quint64(st.st_ino)});
        if (at == inside.encoded.size())
            break;
    }
    _insideFolders.insert(folder, inside);
}

// Cuts the copied path at each level with a temporary null byte and compares device and inode.
// lstat() does not follow links, so a level swapped for a link or for another folder fails the
// match. The copy takes size() + 1 bytes to include the terminating null.
bool Propagator::stillInside(const InsideFolder &folder) const
{
    QVarLengthArray<char, 1024> path(folder.encoded.size() + 1);
    std::memcpy(path.data(), folder.encoded.constData(), size_t(folder.encoded.size()) + 1);
    for (const InsideFolder::Level &level : folder.levels) {
        const char kept = path[level.length];
        path[level.length] = '\0';
        struct stat st { };
        const bool same = ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode)
            && quint64(st.st_dev) == level.device && quint64(st.st_ino) == level.inode;
        path[level.length] = kept;
        if (!same)
            return false;
    }
    return true;
}

// False is a definite answer, while true only means that the journal has to be asked. If the paths
// could not be read at the start, the answer is true for every file.
bool Propagator::mayHaveDownloadInfo(const QString &file) const
{
    return !_downloadInfoPathsKnown || _downloadInfoPaths.contains(file.toUtf8());
}

bool Propagator::mayHaveErrorBlacklistEntry(const QString &file) const
{
    return !_errorBlacklistPathsKnown || _errorBlacklistPaths.contains(file.toUtf8());
}

Vfs *Propagator::vfs() const
{
    Vfs *vfs = _options._vfs.data();
    return vfs && vfs->mode() != Vfs::Off ? vfs : nullptr;
}

QString Propagator::localFileOnDisk(const SyncFileItem &item) const
{
    const QString path = fullLocalPath(item._file);
    if ((item._type == ItemTypeVirtualFile || item._type == ItemTypeVirtualFileDownload) && vfs())
        return path + vfs()->fileSuffix();
    return path;
}

QString Propagator::davPath(const QString &relative) const
{
    return _remotePath + relative;
}

QUrl Propagator::davUrl(const QString &relative) const
{
    QUrl url = _account->davUrl();
    QString urlPath = url.path();
    if (!urlPath.endsWith(QLatin1Char('/')))
        urlPath += QLatin1Char('/');
    QString path = davPath(relative);
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    // DecodedMode takes the path literally: a "%20" in a file name stays those three characters
    // and is sent as "%2520". Leading slashes are taken off above because urlPath already ends in
    // one.
    url.setPath(urlPath + path, QUrl::DecodedMode);
    return url;
}

// Gives the form in which listWaitingUploads() looks up a file among the listed paths. _remotePath
// has to start and end with a slash: "/dav/u/", "/Docs/" and "a.txt" make "/dav/u/Docs/a.txt".
QString Propagator::fullServerPath(const QString &relative) const
{
    QString root = _account->davPath();
    if (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    return root + _remotePath + relative;
}

QString Propagator::temporaryFileName(const QString &target)
{
    return TemporaryFileName::forTarget(target);
}

bool Propagator::isTemporaryFileName(const QString &path)
{
    return TemporaryFileName::matches(path);
}

QString Propagator::targetOfTemporaryFile(const QString &path)
{
    return TemporaryFileName::targetOf(path);
}

int Propagator::parallelism() const
{
    if (_phase == Files || _phase == MakeFolders)
        return qMax(1, _options._parallelNetworkJobs);
    return _phase == RemoveFolders ? 4 : 1;
}

bool Propagator::folderAboveIsBeingMade(const QString &file) const
{
    for (const auto &job : _running) {
        if (!job)
            continue;
        const QString &running = job->item()->_file;
        // The slash test keeps siblings apart: while "a/b" is being made, "a/b/c" has to wait but
        // "a/bc" does not.
        if (file.size() > running.size() && file.startsWith(running) && file.at(running.size()) == QLatin1Char('/'))
            return true;
    }
    return false;
}

bool Propagator::runningBesideOthers() const
{
    return std::all_of(_running.cbegin(), _running.cend(),
        [](const QPointer<PropagatorJob> &job) { return !job || job->makesFolderBesideOthers(); });
}

int Propagator::laneRoom() const
{
    // On Qt's layer nothing waits in the lane; each job says how many of its kind may wait.
    return _phase == Files && AccessManager::engineTransfersEnabled() ? maxWaitingPerRunning * _transferLane->limit : 0;
}

void Propagator::addToTransferLane(QNetworkRequest *request) const
{
    request->setAttribute(AccessManager::TransferLaneAttribute, QVariant::fromValue(_transferLane));
}

void Propagator::start(const QVector<SyncFileItemPtr> &items)
{
    Q_ASSERT(_jobFactory);
    _items = items;
    _downloadInfoPathsKnown = _journal->downloadInfoPaths(&_downloadInfoPaths);
    _errorBlacklistPathsKnown = _journal->errorBlacklistPaths(&_errorBlacklistPaths);
    // Opens the journal batch that scheduleNext() closes when the run ends. The timer commits in
    // between, even while no job finishes.
    _journal->beginBatch();
    _journalCommitTimer = new QTimer(this);
    _journalCommitTimer->setInterval(int(SyncJournalDb::batchCommitInterval));
    connect(_journalCommitTimer, &QTimer::timeout, this, [this] { _journal->commitBatchIfDue(); });
    _journalCommitTimer->start();
    for (const auto &item : items) {
        // A skipped item (black-listed after earlier errors) was not synced either: its folders keep
        // their old ETags, so they are listed again instead of standing in by their journal records.
        if (item->_instruction == InstructionIgnore && item->hasErrorStatus())
            markFailed(&_failedFolders, item->destination());
        if (item->_instruction == InstructionNone || item->_instruction == InstructionIgnore)
            continue;
        if (item->_status != SyncFileItem::NoStatus) {
            // Decided as an error during reconcile: reported, nothing to do.
            _phaseQueues[Files].append(item);
            continue;
        }
        // Removed folders are put in front, which turns their order round: with "a" before "a/b"
        // in items, "a/b" is removed first. A folder with only new metadata gets no job;
        // writeFolderRecords() deals with it.
        if (item->_instruction == InstructionRename)
            _phaseQueues[Renames].append(item);
        else if (item->isDirectory() && item->_instruction == InstructionNew)
            _phaseQueues[MakeFolders].append(item);
        else if (item->isDirectory() && item->_instruction == InstructionRemove
            && item->_direction != SyncFileItem::None)
            _phaseQueues[RemoveFolders].prepend(item);
        else if (item->isDirectory() && item->_instruction == InstructionUpdateMetadata)
            continue;
        else
            _phaseQueues[Files].append(item);
        if (!item->isDirectory() && item->_direction == SyncFileItem::Up && item->_instruction != InstructionRemove
            && item->_instruction != InstructionRename) {
            // Counts the uploads each folder still expects, so that the listing can go out when
            // the last one is through. _countedUploads holds raw pointers, which _items keeps
            // valid.
            ++_uploadsInTransfer[parentOf(item->_file)];
            _countedUploads.insert(item.data());
        }
    }
    postScheduleNext();
}

bool Propagator::mayStillBeWritten(qint64 modtime) const
{
    // modtime is in seconds. A file from 1500 ms ago counts as still being written when the
    // minimum is 2000 ms. A time in the future gives a negative age and does not count, or the
    // file would be held back until that time had passed.
    const qint64 ageMs = QDateTime::currentMSecsSinceEpoch() - modtime * 1000;
    return ageMs >= 0 && ageMs < _options._minimumFileAgeForUpload.count();
}

void Propagator::abort()
{
    if (_aborted)
        return;
    // Set before the jobs are told, so that a nested abort() returns at once. The pass posted
    // below ends the run if nothing is running; otherwise the end of the last job does.
    _aborted = true;
    for (const auto &job : std::as_const(_running)) {
        if (job)
            job->abort();
    }
    postScheduleNext();
}

// Calls made while a pass is pending fall together into one. Because the call is queued, the
// caller returns first and scheduleNext() does not run nested inside a job's signal.
void Propagator::postScheduleNext()
{
    if (_scheduleNextPosted)
        return;
    _scheduleNextPosted = true;
    QMetaObject::invokeMethod(this, &Propagator::scheduleNext, Qt::QueuedConnection);
}

void Propagator::scheduleNext()
{
    _scheduleNextPosted = false;
    if (_finished)
        return;
    _running.removeAll(nullptr);
    while (!_aborted && _phase < Done) {
        QList<SyncFileItemPtr> &queue = _phaseQueues[_phase];
        for (int busy = busySlots(); !queue.isEmpty() && busy < parallelism() + laneRoom(); busy = busySlots()) {
            SyncFileItemPtr item = queue.first();
            // A path that is no plain path below the folder reaches neither the disk nor the server.
            const bool journalOnly = item->_instruction == InstructionRemove && item->_direction == SyncFileItem::None;
            if (item->_status == SyncFileItem::NoStatus && !journalOnly
                && (!DiscoveryPhase::isValidRelativePath(item->_file)
                    || (!item->_renameTarget.isEmpty() && !DiscoveryPhase::isValidRelativePath(item->_renameTarget)))) {
                item->_status = SyncFileItem::NormalError;
                item->_errorString = tr("The path \"%1\" is not valid; nothing was done").arg(item->_file);
            }
            if (item->_status != SyncFileItem::NoStatus) {
                queue.removeFirst();
                jobFinished(item);
                continue;
            }
            if (_phase == MakeFolders && busy > 0 && folderAboveIsBeingMade(item->_file))
                break; // in order: it and the folders after it wait for the one above
            // The job is created before it is known to fit, because it has to say itself whether
            // it waits in the lane or runs beside others. It may be deleted unstarted and created
            // again later, so creating it must not begin the work. With parallelism 6, a lane
            // limit of 6 and waitingPerRunning() 1, a job that waits in the lane starts while
            // fewer than 12 are busy.
            PropagatorJob *job = _jobFactory->createJob(this, item);
            if ((busy >= parallelism()
                    && (!job->waitsInTransferLane()
                        || busy >= parallelism() + job->waitingPerRunning() * laneRoom() / maxWaitingPerRunning))
                || (_phase == MakeFolders && busy > 0 && !(job->makesFolderBesideOthers() && runningBesideOthers()))) {
                // Its requests would not wait, or it runs alone: it starts once a job ends.
                delete job;
                break;
            }
            // Queue and _running are both up to date before start(), since a job that ends inside
            // start() calls jobFinished() at once.
            queue.removeFirst();
            connect(job, &PropagatorJob::finished, this, &Propagator::jobFinished);
            _running.append(job);
            job->start();
        }
        // The next phase waits for every job of this one, including those waiting for a listing,
        // which busySlots() leaves out.
        if (!queue.isEmpty() || !_running.isEmpty())
            return;
        _phase = Phase(_phase + 1);
    }
    // After an abort the loop above is skipped, and the run ends only once the jobs still running
    // are gone.
    if (!_running.isEmpty())
        return;
    _finished = true;
    if (!_aborted)
        writeFolderRecords();
    _journalCommitTimer->stop();
    _journal->endBatch();
    emit finished(!_aborted && !_hadError);
}

int Propagator::busySlots() const
{
    int busy = 0;
    for (const auto &job : _running) {
        if (job && (_waitingJobs.isEmpty() || !_waitingJobs.contains(job.data())))
            ++busy;
    }
    return busy;
}

// For an upload that needs the server's properties of its file. From here until jobFinished() the
// job holds no slot. Its callback gets the listed item, or null if the listing failed or lacks the
// file.
void Propagator::listAfterUpload(PropagatorJob *job, const ListedCallback &callback)
{
    const QString file = job->item()->_file;
    const QString folder = parentOf(file);
    _waitingJobs.insert(job);
    QList<WaitingUpload> &waiting = _waitingForListing[folder];
    waiting.append({job, file, callback});
    uploadThroughTransfer(job->item());
    if (waiting.size() >= maxWaitingForListing)
        listWaitingUploads(folder);
    postScheduleNext();
}

void Propagator::uploadThroughTransfer(const SyncFileItemPtr &item)
{
    // Both listAfterUpload() and jobFinished() come here for one item, and the removal lets only
    // the first call count. The call from jobFinished() matters for failed uploads: of three in a
    // folder, two waiting and one failing bring the count to 0 and start the listing for the two.
    if (!_countedUploads.remove(item.data()))
        return;
    const QString folder = parentOf(item->_file);
    if (--_uploadsInTransfer[folder] <= 0)
        listWaitingUploads(folder);
}

void Propagator::listWaitingUploads(const QString &folder)
{
    // take() empties the folder's list before the request goes out, so an upload that arrives
    // meanwhile joins a new listing. A single file is asked for by itself with Depth 0; two or
    // more share a Depth 1 listing of their folder.
    const QList<WaitingUpload> waiting = _waitingForListing.take(folder);
    if (waiting.isEmpty())
        return;
    const bool alone = waiting.size() == 1;
    QUrl url = davUrl(alone ? waiting.first().file : folder);
    if (!alone && !url.path().endsWith(QLatin1Char('/')))
        url.setPath(url.path() + QLatin1Char('/'));
    QNetworkRequest request;
    request.setAttribute(AccessManager::EngineTransferAttribute, true);
    request.setRawHeader("Depth", alone ? "0" : "1");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/xml; charset=utf-8"));
    auto *job = new SimpleNetworkJob(_account, this);
    job->prepareRequest("PROPFIND", url, request,
        PropfindJob::requestBody({"resourcetype", "getlastmodified", "getcontentlength", "getetag",
            Dav::serverProperty("fileid"), Dav::serverProperty("id"), Dav::serverProperty("checksums")}));
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this, waiting](QNetworkReply *reply) {
        QHash<QString, SyncFileItemPtr> listed;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() == QNetworkReply::NoError && status == 207) {
            const auto parsed = LsColXMLParser::parse(reply->readAll(), LsColXMLParser::PlainProperties);
            if (parsed) {
                for (const DavResponse &response : *parsed) {
                    if (!response.isCollection)
                        listed.insert(response.path,
                            SyncFileItem::fromProperties(response.path, response.properties,
                                RemotePermissions::UseMountRootProperty));
                }
            } else {
                qCWarning(lcPropagator) << "Could not read the listing after uploads:" << parsed.error();
            }
        } else {
            qCWarning(lcPropagator) << "The listing after uploads failed:" << status << reply->errorString();
        }
        // Runs after a failed listing too: value() then gives a null item, which the callback has
        // to handle, and the jobs are not left waiting.
        for (const WaitingUpload &upload : waiting) {
            if (upload.job)
                upload.callback(listed.value(fullServerPath(upload.file)));
        }
    });
    job->start();
}

void Propagator::jobFinished(const SyncFileItemPtr &item)
{
    // Finds nothing for an item that scheduleNext() reports without a job. The waiting mark is
    // dropped first, because erase() invalidates the iterator.
    for (auto it = _running.begin(); it != _running.end(); ++it) {
        if (*it && (*it)->item() == item) {
            _waitingJobs.remove(it->data());
            _running.erase(it);
            break;
        }
    }
    uploadThroughTransfer(item);
    switch (item->_status) {
    case SyncFileItem::Success:
    case SyncFileItem::Conflict:
        if (mayHaveErrorBlacklistEntry(item->_file))
            _journal->wipeErrorBlacklistEntry(item->_file);
        break;
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
        // Only these two statuses set _hadError; the default branch merely marks the folders. An
        // error that comes in after an abort is not entered in the blacklist, so it does not
        // lengthen the file's wait.
        _hadError = true;
        markFailed(&_failedFolders, item->_file);
        if (!_aborted)
            recordErrorBlacklist(*item);
        break;
    default:
        markFailed(&_failedFolders, item->_file);
        break;
    }
    if (item->_status != SyncFileItem::Success && item->_status != SyncFileItem::Conflict
        && !item->_renameTarget.isEmpty())
        markFailed(&_failedFolders, item->_renameTarget);
    // The user hears of the fatal error once, not again of each transfer it cut short (or that found
    // the disk full after it); those are retried with the next run.
    if (_stoppedByFatalError && item->_status == SyncFileItem::SoftError)
        qCInfo(lcPropagator) << "Cut short by the stop:" << item->_file << item->_errorString;
    else
        emit itemCompleted(item);
    if (item->_status == SyncFileItem::FatalError && !_aborted) {
        qCWarning(lcPropagator) << "Fatal error, stopping the run:" << item->_file << item->_errorString;
        _stoppedByFatalError = true;
        abort();
    }
    _journal->commitBatchIfDue();
    postScheduleNext();
}

void Propagator::recordErrorBlacklist(const SyncFileItem &item)
{
    const SyncJournalErrorBlacklistRecord old = _journal->errorBlacklistEntry(item._file);
    SyncJournalErrorBlacklistRecord entry;
    entry._file = item._file;
    entry._renameTarget = item._renameTarget;
    entry._errorString = item._errorString;
    entry._requestId = item._requestId;
    // The wait doubles with each further failure: 0 s after the first, 25 s after the second, 50 s
    // after the third, and from the fourteenth on 25 << 12 = 102400 s, cut to 86400. Limiting the
    // shift to 12 keeps a large count from overflowing.
    entry._retryCount = old.isValid() ? old._retryCount + 1 : 1;
    entry._lastTryTime = QDateTime::currentSecsSinceEpoch();
    entry._lastTryEtag = item._etag;
    entry._lastTryModtime = item._modtime;
    // The first failure is retried on the next run; repeated ones back off up to a day.
    entry._ignoreDuration = entry._retryCount <= 1 ? 0
                                                   : qMin<qint64>(25LL << qMin(entry._retryCount - 2, 12), 24 * 3600);
    entry._errorCategory = SyncJournalErrorBlacklistRecord::Normal;
    if (!entry.isValid())
        entry._lastTryModtime = qMax<qint64>(1, item._modtime);
    _journal->setErrorBlacklistEntry(entry);
    // Keeps the set read at the start in step, so that mayHaveErrorBlacklistEntry() stays right
    // for the rest of the run.
    _errorBlacklistPaths.insert(item._file.toUtf8());
}

void Propagator::writeFolderRecords()
{
    // Nothing changed the journal since the run read it: what it read is what the journal holds, but
    // for the records written here.
    const bool asRead = _recordsStamp.isValid() && _journal->changeStamp() == _recordsStamp;
    // A folder written below may no longer match _recordsAsRead, so a second item for the same
    // path is compared with the journal itself.
    QSet<QString> written;
    for (const auto &item : std::as_const(_items)) {
        if (!item->isDirectory() || item->_status != SyncFileItem::NoStatus)
            continue;
        if (item->_instruction != InstructionNone && item->_instruction != InstructionUpdateMetadata)
            continue;
        // A failure anywhere below the folder is enough, because markFailed() enters all folders
        // above a path.
        if (_failedFolders.contains(item->_file))
            continue;
        SyncJournalFileRecord rec = item->toSyncJournalFileRecordWithInode(fullLocalPath(item->_file));
        rec._type = ItemTypeDirectory;
        if (asRead && !written.contains(item->_file)) {
            const auto old = _recordsAsRead.constFind(item->_file);
            if (old != _recordsAsRead.cend() && *old == rec)
                continue;
        } else {
            SyncJournalFileRecord old;
            if (_journal->getFileRecord(item->_file, &old) && old == rec)
                continue;
        }
        if (asRead)
            written.insert(item->_file);
        // A failed write is only logged and leaves the result of the run as it is.
        const auto result = _journal->setFileRecord(rec);
        if (!result)
            qCWarning(lcPropagator) << "Could not write the folder record" << item->_file << result.error();
    }
}

} // namespace Kiv
