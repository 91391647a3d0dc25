/*
 * Takes a path on the server, finds the sync folder that holds it, brings that one file up to
 * date, locks it where the account supports locks, and opens it with the desktop's application.
 * Control passes from startSetup through the path set-up, an optional listing of the parent
 * folder, a single-item sync and the lock step to openFile, mostly by way of signals from the
 * network job, the sync engine and the account. The steps share the paths worked out at the start
 * and the parent folder's item, so they depend on running in this order. Connections are kept in
 * lists so that the first signal to settle a step can drop the others. A failing step reports
 * through showError.
 */
#include "folders/editlocallyjob.h"

#include "account/account.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "network/lscoljob.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QThreadPool>
#include <QUrl>

namespace Kiv {

Q_LOGGING_CATEGORY(lcEditLocallyJob, "corvane.gui.editlocallyjob", QtInfoMsg)

namespace {

QString remotePrefixOf(const Folder *folder)
{
    // The leading slash goes because requested paths are matched without one: "/Docs/" becomes
    // "Docs/", and the server root "/" becomes an empty prefix, which every path starts with.
    QString prefix = folder->remotePathWithTrailingSlash();
    if (prefix.startsWith(QLatin1Char('/')))
        prefix.remove(0, 1);
    return prefix;
}

// The request names the file by the user's server root; selective-sync entries are relative to the
// folder's own root.
QString folderRelativePath(const Folder *folder, const QString &relPath)
{
    const QString prefix = remotePrefixOf(folder);
    return relPath.startsWith(prefix) ? relPath.mid(prefix.size()) : relPath;
}

bool isXmlReply(QNetworkReply *reply)
{
    // Both the media type and a UTF-8 charset must be present, in this spelling: "text/xml;
    // charset=utf-8" passes, a bare "text/xml" does not. The result only selects the reason
    // written to the log.
    const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    for (const char *type : {"application/xml", "text/xml"}) {
        for (const char *charset : {"; charset=utf-8", "; charset=\"utf-8\""}) {
            if (contentType.contains(QLatin1String(type) + QLatin1String(charset)))
                return true;
        }
    }
    return false;
}

} // namespace

EditLocallyJob::EditLocallyJob(const AccountStatePtr &accountState, const QString &relPath, FolderMan *folderMan,
    QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _relPath(relPath)
    , _folderMan(folderMan)
{
    // Queued, because openFile emits this signal from a pool thread, while showError has to run in
    // the thread of the job.
    connect(this, &EditLocallyJob::callShowError, this, &EditLocallyJob::showError, Qt::QueuedConnection);
}

EditLocallyJob::~EditLocallyJob()
{
    // The connections are dropped while the members still exist; the QObject base class would do
    // so only after they are destroyed.
    disconnectFolderSignals();
    for (const auto &connection : std::as_const(_singleItemSyncConnections))
        disconnect(connection);
    disconnect(_folderSyncFinishedConnection);
}

// ---- Steps 1 and 2: set-up and paths -------------------------------------------------------------------

void EditLocallyJob::startSetup()
{
    // Later steps use _accountState without checking it again, so a null one has to end here. This
    // error comes before loadingStarted, so a listener can see loadingFinished without a start.
    if (_relPath.isEmpty() || !_accountState) {
        qCWarning(lcEditLocallyJob) << "Could not start setup."
                                    << "relPath:" << _relPath << "accountState:" << _accountState.data();
        showError(tr("Could not start editing locally."), tr("An error occurred during setup."));
        return;
    }
    // The part after the last slash: "Docs/work/a.txt" gives "a.txt". A path that ends in a slash
    // gives an empty name, which startEditLocally refuses.
    _fileName = _relPath.section(QLatin1Char('/'), -1);
    emit loadingStarted(_fileName);
    findAfolderAndConstructPaths();
}

QString EditLocallyJob::remoteRootPrefix() const
{
    return _folderForFile ? remotePrefixOf(_folderForFile) : QString();
}

void EditLocallyJob::findAfolderAndConstructPaths()
{
    const AccountPtr account = _accountState->account();
    _folderForFile = findFolderForFile(_folderMan, _relPath, account ? account->userIdAtHostWithPort() : QString());
    const auto failNotFound = [this] {
        showError(tr("Could not find a file for local editing. Make sure it is not excluded via selective sync."),
            _relPath);
    };
    if (!_folderForFile) {
        failNotFound();
        return;
    }

    // From here on the file is named relative to the folder's own remote root, as the journal and
    // the engine expect. With a folder at "/Docs", "Docs/work/a.txt" becomes "work/a.txt"; a
    // folder at the server root keeps the path as it is.
    if (_folderForFile->remotePathWithTrailingSlash() == QLatin1String("/")) {
        _relativePathToRemoteRoot = _relPath;
    } else {
        const QString prefix = remoteRootPrefix();
        _relativePathToRemoteRoot = _relPath.startsWith(prefix) ? _relPath.mid(prefix.size()) : _relPath;
    }
    // Empty when the request names the folder's root itself, as "Docs/" does for a folder at
    // "/Docs".
    if (_relativePathToRemoteRoot.isEmpty()) {
        qCWarning(lcEditLocallyJob) << "_relativePathToRemoteRoot is empty for" << _relPath;
        failNotFound();
        return;
    }

    // "work/sub/a.txt" has the parent "work/sub". A bare "a.txt" has the parent "/", a marker that
    // later steps test for to tell that there is no parent item.
    QStringList parts = _relativePathToRemoteRoot.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    if (parts.size() < 2) {
        _relPathParent = QStringLiteral("/");
    } else {
        parts.removeLast();
        _relPathParent = parts.join(QLatin1Char('/'));
    }
    // A leading slash leaves an empty first part, so "/a.txt" yields an empty parent and is turned
    // down here.
    if (_relPathParent.isEmpty()) {
        failNotFound();
        return;
    }

    // The folder's root is never listed, so on this path _fileParentItem stays null and the code
    // after it has to allow for that.
    if (_relPathParent == QLatin1String("/"))
        proceedWithSetup();
    else
        fetchRemoteFileParentInfo();
}

// Returns the first folder, in the map's order, that belongs to the account, covers the path and
// does not exclude it by selective sync; null if there is none or the input is empty.
Folder *EditLocallyJob::findFolderForFile(const FolderMan *folderMan, const QString &relPath, const QString &userId)
{
    if (relPath.isEmpty() || !folderMan)
        return nullptr;
    const Folder::Map folders = folderMan->folderMap();
    const QStringList parts = relPath.split(QLatin1Char('/'), Qt::KeepEmptyParts);

    const auto accountMatches = [&userId](const Folder *folder) {
        const AccountStatePtr state = folder->accountState();
        return state && state->account() && state->account()->userIdAtHostWithPort() == userId;
    };

    // A path without a slash lies directly in the server root, so only a folder that syncs the
    // root can hold it. The blacklist is not consulted in this case.
    if (parts.size() == 1) {
        for (Folder *folder : folders) {
            if (folder->remotePath() == QLatin1String("/") && accountMatches(folder))
                return folder;
        }
        return nullptr;
    }

    // Remote folder paths begin with a slash and requested paths may not, so one is added for the
    // comparison only.
    const QString serverPath = relPath.startsWith(QLatin1Char('/')) ? relPath : QLatin1Char('/') + relPath;
    for (Folder *folder : folders) {
        // With the trailing slash, so that "/Photos" does not claim "/Photos2024/...".
        if (folder->remotePath() != QLatin1String("/") && !serverPath.startsWith(folder->remotePathWithTrailingSlash()))
            continue;
        if (!accountMatches(folder))
            continue;
        bool ok = false;
        const QStringList blackList = folder->journal()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
            &ok);
        // Entries match as prefixes: "work/" excludes "work/a.txt". Empty entries are skipped,
        // since every path starts with an empty string and the whole folder would count as
        // excluded. An excluded match does not end the search, because another folder of the same
        // account may still hold the file.
        const QString inFolder = folderRelativePath(folder, relPath);
        const bool excluded = std::any_of(blackList.cbegin(), blackList.cend(),
            [&inFolder](const QString &entry) { return !entry.isEmpty() && inFolder.startsWith(entry); });
        if (excluded)
            continue;
        return folder;
    }
    return nullptr;
}

// ---- Steps 3 to 6: the parent folder's listing ---------------------------------------------------------

void EditLocallyJob::fetchRemoteFileParentInfo()
{
    if (_relPathParent == QLatin1String("/")) {
        qCWarning(lcEditLocallyJob) << "LsColJob must only be used for nested folders.";
        showError(tr("Could not start editing locally."), tr("An error occurred during data retrieval."));
        return;
    }
    // Joins the folder's remote root and the relative parent: "/Docs/" and "work" give
    // "/Docs/work". For a folder at the server root the result is "/work".
    const QString path = QDir::cleanPath(_folderForFile->remotePathWithTrailingSlash() + _relPathParent);
    auto *job = new LsColJob(_accountState->account(), path);
    // The etag and the modification time matter most later on: isSingleItemSyncNeeded compares the
    // parent's values with those in the journal to decide whether a sync is needed.
    job->setProperties({
        QByteArrayLiteral("resourcetype"),
        QByteArrayLiteral("getlastmodified"),
        QByteArrayLiteral("getetag"),
        Dav::serverProperty("size"),
        Dav::serverProperty("id"),
        Dav::serverProperty("permissions"),
        Dav::serverProperty("checksums"),
        Dav::serverProperty("is-mount-root"),
    });
    // The job is handed on so that directoryListingIterated can disconnect from it once it has
    // found its entry.
    connect(job, &LsColJob::directoryListingIterated, this,
        [this, job](const QString &name, const QMap<QString, QString> &properties) {
            directoryListingIterated(job, name, properties);
        });
    // Success of the job does not mean that the parent was among the entries; proceedWithSetup
    // checks that through isParentInfoUsable.
    connect(job, &LsColJob::finishedWithoutError, this, &EditLocallyJob::proceedWithSetup);
    connect(job, &LsColJob::finishedWithError, this, &EditLocallyJob::slotLsColJobFinishedWithError);
    job->start();
}

void EditLocallyJob::directoryListingIterated(LsColJob *job, const QString &name,
    const QMap<QString, QString> &properties)
{
    if (_relPathParent == QLatin1String("/")) {
        qCWarning(lcEditLocallyJob) << "LsColJob must only be used for nested folders.";
        showError(tr("Could not start editing locally."), tr("An error occurred during data retrieval."));
        return;
    }
    // Only the parent folder's own entry is wanted. With the parent "work", an entry ending in
    // "/work" is taken and one ending in "/work/a.txt" is passed over.
    if (!name.endsWith(_relPathParent))
        return;

    const AccountPtr account = _accountState->account();
    // Cuts the name down to a path relative to the sync folder, in two steps. With a davPath of
    // "/dav/" and a folder at "/Docs", "/dav/Docs/work" becomes "Docs/work" and then "work", the
    // form under which the journal is asked for the parent.
    QString path = name.mid(account->davPath().size());
    const QString prefix = remoteRootPrefix();
    if (path.startsWith(prefix))
        path.remove(0, prefix.size());
    // The first match is final: without this, a later entry with the same ending would replace
    // _fileParentItem.
    disconnect(job, &LsColJob::directoryListingIterated, this, nullptr);
    _fileParentItem = SyncFileItem::fromProperties(path, properties,
        account->serverHasMountRootProperty() ? RemotePermissions::UseMountRootProperty
                                              : static_cast<RemotePermissions::MountedPermissionAlgorithm>(1));
}

void EditLocallyJob::slotLsColJobFinishedWithError(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qCWarning(lcEditLocallyJob) << "LSCOL job error" << reply->errorString() << status << reply->error();
    // The job can fail although the network reply reports no error. If the content type is not XML
    // either, that is logged as the reason; the user sees the general message below in each case.
    const QString reason = reply->error() == QNetworkReply::NoError && !isXmlReply(reply)
        ? QStringLiteral("Server error: PROPFIND reply is not XML formatted!")
        : reply->errorString();
    qCWarning(lcEditLocallyJob) << "Could not proceed with setup as file PROPFIND job has failed." << status << reason;
    showError(tr("Could not find a remote file info for local editing. Make sure its path is valid."), _relPath);
}

void EditLocallyJob::proceedWithSetup()
{
    const AccountPtr account = _accountState->account();
    // The folder is looked up again because the listing may have taken a while, and in that time
    // the folder can be removed or its selective sync changed.
    _folderForFile = findFolderForFile(_folderMan, _relPath, account ? account->userIdAtHostWithPort() : QString());
    if (!_folderForFile) {
        showError(tr("Could not find a file for local editing. Make sure it is not excluded via selective sync."),
            _relPath);
        return;
    }
    if (!isParentInfoUsable()) {
        showError(tr("Could not find a file for local editing. Make sure its path is valid and it is synced locally."),
            _relPath);
        return;
    }
    // The two parts are joined without a separator, so canonicalLocalPath has to end in a slash:
    // "/home/u/Sync/" and "work/a.txt" give "/home/u/Sync/work/a.txt".
    _localFilePath = _folderForFile->canonicalLocalPath() + _relativePathToRemoteRoot;
    startEditLocally();
}

// ---- Steps 7 to 9: bringing the file up to date --------------------------------------------------------

void EditLocallyJob::startEditLocally()
{
    if (_fileName.isEmpty() || _localFilePath.isEmpty() || !_folderForFile) {
        qCWarning(lcEditLocallyJob) << "Could not start to edit locally."
                                    << "fileName:" << _fileName << "localFilePath:" << _localFilePath
                                    << "folderForFile:" << _folderForFile.data();
        showError(tr("Could not start editing locally."), tr("An error occurred during setup."));
        return;
    }
    if (_folderForFile->isSyncingOrHydrating()) {
        // The folder's current run would race with the single-item run; it is ended first and
        // started again once the file is open.
        _folderSyncFinishedConnection = connect(_folderForFile.data(), &Folder::syncFinished, this, [this] {
            disconnect(_folderSyncFinishedConnection);
            _folderSyncFinishedConnection = {};
            startSyncBeforeOpening();
        });
        _folderForFile->slotTerminateSync();
        _syncFolderAfterOpening = true;
        return;
    }
    startSyncBeforeOpening();
}

bool EditLocallyJob::isParentInfoUsable() const
{
    // True also for a file in the folder's root, where there is no item at all, so callers must
    // still check _fileParentItem before using it.
    if (_fileParentItem && !_fileParentItem->isEmpty())
        return true;
    return _relPathParent == QLatin1String("/");
}

bool EditLocallyJob::eraseBlacklistRecordForItem()
{
    if (!_folderForFile || !isParentInfoUsable()) {
        qCWarning(lcEditLocallyJob) << "_folderForFile or _fileParentItem is invalid!";
        return false;
    }
    // For a file in the folder's root there is no parent entry to erase, which counts as success.
    if (!_fileParentItem)
        return true;
    if (_folderForFile->isSyncingOrHydrating()) {
        qCWarning(lcEditLocallyJob) << "_folderForFile is syncing";
        return false;
    }
    // The entry looked up and erased is that of the parent folder. This has to happen before the
    // single-item run starts, so that an error recorded earlier is no longer in the journal when
    // the run reads it.
    SyncJournalDb *journal = _folderForFile->journal();
    if (journal->errorBlacklistEntry(_fileParentItem->_file).isValid())
        journal->wipeErrorBlacklistEntry(_fileParentItem->_file);
    return true;
}

// Besides answering, this sets the direction and instruction of _fileParentItem, which
// startSingleItemSync then hands to the engine. It therefore has to run before that call and is
// more than a plain query.
bool EditLocallyJob::isSingleItemSyncNeeded()
{
    if (_relPathParent == QLatin1String("/"))
        return true;
    if (!_fileParentItem || _fileParentItem->isEmpty())
        return true;

    SyncJournalDb *journal = _folderForFile->journal();
    SyncJournalFileRecord parentRecord;
    // The journal does not know the parent yet, so it is treated as a new folder to be fetched
    // from the server, and a sync is needed in any case.
    if (!journal->getFileRecord(_fileParentItem->_file, &parentRecord) || !parentRecord.isValid()) {
        _fileParentItem->_direction = SyncFileItem::Down;
        _fileParentItem->_instruction = InstructionNew;
        return true;
    }
    // One matching value is enough to take the parent as unchanged. The run is then skipped if the
    // journal already holds a valid record of the file, and is needed if the file has never been
    // recorded.
    if (parentRecord._etag == _fileParentItem->_etag || parentRecord._modtime == _fileParentItem->_modtime) {
        _fileParentItem->_direction = SyncFileItem::Down;
        _fileParentItem->_instruction = InstructionUpdateMetadata;
        SyncJournalFileRecord fileRecord;
        return !(journal->getFileRecord(_relativePathToRemoteRoot, &fileRecord) && fileRecord.isValid());
    }
    // Both values differ here, so the times cannot be equal and the newer side wins. With 100 in
    // the journal and 200 on the server the direction is Down; with 200 and 100 it is Up.
    _fileParentItem->_direction = parentRecord._modtime < _fileParentItem->_modtime ? SyncFileItem::Down
                                                                                    : SyncFileItem::Up;
    _fileParentItem->_instruction = InstructionUpdateMetadata;
    return true;
}

void EditLocallyJob::startSingleItemSync()
{
    // Serves two steps: the sync before opening and the run after a confirmed lock. The options
    // are set before the start is queued, because the engine runs only after control returns to
    // the event loop. For a file in the folder's root, discoveryDirItem is null.
    SyncEngine &engine = _folderForFile->syncEngine();
    SyncEngine::SingleItemDiscoveryOptions options;
    options.discoveryPath = _relPathParent;
    options.filePathRelative = _relativePathToRemoteRoot;
    options.discoveryDirItem = _fileParentItem;
    engine.setSingleItemDiscoveryOptions(options);
    // The folder manager starts a run of this folder's engine at once, as the folder itself does when
    // the account asks for its folders to be synced.
    QMetaObject::invokeMethod(&engine, &SyncEngine::startSync, Qt::QueuedConnection);
}

void EditLocallyJob::startSyncBeforeOpening()
{
    if (!eraseBlacklistRecordForItem()) {
        showError(tr("Could not start editing locally."),
            tr("An error occurred trying to synchronise the file to edit locally."));
        return;
    }
    // The file is already recorded under an unchanged parent, so the job goes straight to the lock
    // step without starting the engine.
    if (!isSingleItemSyncNeeded()) {
        processLocalItem();
        return;
    }
    // The handlers are connected before startSingleItemSync so that no signal of the run is
    // missed. They share one list, and whichever settles the step clears it as a whole.
    SyncEngine &engine = _folderForFile->syncEngine();
    _singleItemSyncConnections.append(
        connect(&engine, &SyncEngine::itemDiscovered, this, &EditLocallyJob::slotItemDiscovered));
    // A run that ends without reporting the file (nothing to do for it, or an error before discovery)
    // still leads to the lock or open step.
    _singleItemSyncConnections.append(connect(&engine, &SyncEngine::finished, this, [this] {
        for (const auto &connection : std::as_const(_singleItemSyncConnections))
            disconnect(connection);
        _singleItemSyncConnections.clear();
        processLocalItem();
    }));
    startSingleItemSync();
}

void EditLocallyJob::slotItemDiscovered(const SyncFileItemPtr &item)
{
    if (!item || item->isEmpty()) {
        qCWarning(lcEditLocallyJob) << "invalid item";
        for (const auto &connection : std::as_const(_singleItemSyncConnections))
            disconnect(connection);
        _singleItemSyncConnections.clear();
        showError(tr("Could not start editing locally."),
            tr("An error occurred trying to synchronise the file to edit locally."));
        return;
    }
    // The run may report other items, such as folders on the way to the file; they are ignored and
    // the wait goes on.
    if (item->_file != _relativePathToRemoteRoot)
        return;
    SyncEngine &engine = _folderForFile->syncEngine();
    disconnect(&engine, &SyncEngine::itemDiscovered, this, &EditLocallyJob::slotItemDiscovered);
    // The engine has nothing to do for the file, so the item is treated as completed at once
    // instead of waiting for an itemCompleted signal.
    if (item->_instruction == InstructionNone) {
        slotItemCompleted(item);
        return;
    }
    // The error category is not passed on, so a file whose sync failed also continues to the lock
    // step.
    _singleItemSyncConnections.append(connect(&engine, &SyncEngine::itemCompleted, this,
        [this](const SyncFileItemPtr &completed, ErrorCategory) { slotItemCompleted(completed); }));
}

void EditLocallyJob::slotItemCompleted(const SyncFileItemPtr &item)
{
    // The connections are kept in this case, so the engine's finished signal can still move the
    // job on.
    if (!item || item->isEmpty()) {
        qCWarning(lcEditLocallyJob) << "invalid item";
        return;
    }
    if (item->_file != _relativePathToRemoteRoot)
        return;
    for (const auto &connection : std::as_const(_singleItemSyncConnections))
        disconnect(connection);
    _singleItemSyncConnections.clear();
    processLocalItem();
}

// ---- Steps 10 and 11: the lock ---------------------------------------------------------------------------

void EditLocallyJob::processLocalItem()
{
    if (_done || !_folderForFile)
        return;
    SyncJournalFileRecord record;
    _folderForFile->journal()->getFileRecord(_relativePathToRemoteRoot, &record);
    const AccountPtr account = _accountState->account();
    // Directories are opened without a lock, as are files of an account whose server does not
    // offer locking.
    if (record._type == ItemTypeDirectory || record._type == ItemTypeVirtualDirectory
        || !account->capabilities().filesLockAvailable()) {
        openFile();
        return;
    }
    lockFile(QString::fromUtf8(record._etag));
}

void EditLocallyJob::lockFile(const QString &etag)
{
    const AccountPtr account = _accountState->account();
    SyncJournalDb *journal = _folderForFile->journal();
    // The journal already shows a lock, so the server is not asked for another one and the user is
    // told how long it lasts.
    if (account->fileLockStatus(journal, _relativePathToRemoteRoot) == SyncFileItemEnums::LockedItem) {
        fileAlreadyLocked();
        return;
    }

    SyncEngine &engine = _folderForFile->syncEngine();
    // Accepts only the file itself, and only once its item is marked as locked. Whichever of these
    // connections reaches fileLockSuccess first drops the rest through disconnectFolderSignals.
    const auto onItem = [this](const SyncFileItemPtr &item) {
        if (item && item->_file == _relativePathToRemoteRoot && item->_locked == SyncFileItemEnums::LockedItem)
            fileLockSuccess(item);
    };
    _folderConnections.append(connect(&engine, &SyncEngine::itemCompleted, this,
        [onItem](const SyncFileItemPtr &item, ErrorCategory) { onItem(item); }));
    _folderConnections.append(connect(&engine, &SyncEngine::itemDiscovered, this, onItem));
    // A confirmed lock does not open the file directly. It starts another single-item run, and
    // that run's item or finished signal leads to fileLockSuccess.
    _folderConnections.append(
        connect(account.data(), &Account::lockFileSuccess, this, [this] { startSingleItemSync(); }));
    _folderConnections.append(connect(account.data(), &Account::lockFileError, this, &EditLocallyJob::fileLockError));
    // The engine's items need not carry the server's lock state; the account writes the new lock into
    // the journal when the server confirms it, so the end of the run settles it from there.
    _folderConnections.append(connect(&engine, &SyncEngine::finished, this, [this] {
        SyncJournalFileRecord record;
        _folderForFile->journal()->getFileRecord(_relativePathToRemoteRoot, &record);
        fileLockSuccess(SyncFileItem::fromSyncJournalFileRecord(record));
    }));

    // Called last, with the handlers in place, so that an early answer is not lost. It takes the
    // path from the user's server root together with the folder's remote root, whereas the journal
    // lookups use the path relative to the folder.
    account->setLockFileState(_relPath, _folderForFile->remotePathWithTrailingSlash(),
        _folderForFile->canonicalLocalPath(), etag, journal, SyncFileItemEnums::LockedItem,
        SyncFileItemEnums::TokenLock);
}

void EditLocallyJob::fileAlreadyLocked()
{
    SyncJournalFileRecord record;
    _folderForFile->journal()->getFileRecord(_relativePathToRemoteRoot, &record);
    const int minutes = remainingLockMinutes(record._lockstate._lockTime, record._lockstate._lockTimeout);
    fileLockProcedureComplete(tr("File %1 already locked.").arg(_fileName),
        tr("Lock will last for %1 minutes. You can also unlock this file manually once you are finished editing.")
            .arg(minutes),
        true);
}

void EditLocallyJob::fileLockSuccess(const SyncFileItemPtr &item)
{
    qCDebug(lcEditLocallyJob) << "File lock succeeded, showing notification" << _relPath;
    // A lock whose times the server did not report has no known end.
    const QString message = item->_lockTime > 0
        ? tr("Lock will last for %1 minutes. You can also unlock this file manually once you are finished editing.")
              .arg(remainingLockMinutes(item->_lockTime, item->_lockTimeout))
        : tr("You can unlock this file manually once you are finished editing.");
    emit messageToShow(tr("File %1 now locked.").arg(_fileName), message, QSystemTrayIcon::Information);
    // Dropped before opening, so that a further signal from the same run does not show the
    // notification a second time.
    disconnectFolderSignals();
    openFile();
}

void EditLocallyJob::fileLockError(const QString &errorMessage)
{
    qCWarning(lcEditLocallyJob) << "File lock failed, showing notification" << _relPath << errorMessage;
    // A failed lock does not stop the editing: the user gets a warning and the file is opened
    // without a lock.
    emit messageToShow(tr("File %1 could not be locked.").arg(_fileName), errorMessage, QSystemTrayIcon::Warning);
    disconnectFolderSignals();
    openFile();
}

void EditLocallyJob::fileLockProcedureComplete(const QString &notificationTitle, const QString &notificationMessage,
    bool success)
{
    emit messageToShow(notificationTitle, notificationMessage,
        success ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
    disconnectFolderSignals();
    openFile();
}

void EditLocallyJob::disconnectFolderSignals()
{
    for (const auto &connection : std::as_const(_folderConnections))
        disconnect(connection);
    _folderConnections.clear();
}

int EditLocallyJob::remainingLockMinutes(qint64 lockTime, qint64 lockTimeout)
{
    // Lock time and timeout are in seconds and add up to the end of the lock. Locked at 1000 for
    // 1800 seconds, the lock ends at 2800; at 1090 there are 1710 seconds left, shown as 28
    // minutes. Less than a minute gives 0, as does a lock that has run out.
    const qint64 seconds = QDateTime::currentDateTime().secsTo(QDateTime::fromSecsSinceEpoch(lockTime + lockTimeout));
    return seconds <= 0 ? 0 : static_cast<int>(seconds / 60);
}

// ---- Step 12: opening --------------------------------------------------------------------------------------

QString EditLocallyJob::refusalToOpen() const
{
    // An empty result means that the file may be opened; any other text is the reason for the log.
    // Cleaning resolves ".." parts first, so "/home/u/Sync/../x" is compared as "/home/u/x". The
    // added slash keeps "/home/u/Sync2/x" from matching the root "/home/u/Sync".
    const QString folderRoot = QDir::cleanPath(_folderForFile->canonicalLocalPath());
    const QString cleaned = QDir::cleanPath(_localFilePath);
    if (!cleaned.startsWith(folderRoot + QLatin1Char('/')))
        return QStringLiteral("it lies outside the sync folder");
    const QFileInfo info(cleaned);
    // Tested before the executable check, because directories normally carry the execute
    // permission on Unix and would otherwise be refused.
    if (info.isDir())
        return {};
    if (info.suffix().compare(QLatin1String("desktop"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("it is a desktop launcher");
    if (info.isExecutable())
        return QStringLiteral("it is executable");
    return {};
}

void EditLocallyJob::openFile()
{
    if (_done)
        return;
    if (_localFilePath.isEmpty() || !_folderForFile) {
        qCWarning(lcEditLocallyJob) << "Could not edit locally. Invalid local file path.";
        showError(tr("Could not start editing locally."), tr("Invalid local file path."));
        return;
    }
    if (const QString refusal = refusalToOpen(); !refusal.isEmpty()) {
        // Opening a program or launcher through the desktop would run it.
        qCWarning(lcEditLocallyJob) << "Not opening" << _localFilePath << "because" << refusal;
        showError(tr("Could not open %1").arg(_fileName), tr("This file cannot be opened for local editing."));
        return;
    }

    // Set before the worker starts, so that a late sync or lock signal finds the job done and does
    // not open the file a second time.
    _done = true;
    const QUrl url = QUrl::fromLocalFile(QDir::cleanPath(_localFilePath));
    const QString fileName = _fileName;
    // The desktop's file association may block; the worker touches nothing of this job but the
    // thread-safe signal emission and the queued continuation. The job stays alive until the
    // continuation has run: its owner releases it only on finished or error.
    QThreadPool::globalInstance()->start([this, url, fileName] {
        const bool opened = QDesktopServices::openUrl(url);
        if (!opened)
            emit callShowError(tr("Could not open %1").arg(fileName), tr("Please try again."));
        QMetaObject::invokeMethod(
            this, [this, opened] { openFileFinished(opened); }, Qt::QueuedConnection);
    });
}

void EditLocallyJob::openFileFinished(bool opened)
{
    Q_UNUSED(opened)
    emit loadingFinished();
    // Starts the folder's regular run again if startEditLocally had to end one. The discovery
    // options are set first, since the queued start takes effect later.
    if (_syncFolderAfterOpening && _folderForFile) {
        _folderForFile->syncEngine().setLocalDiscoveryOptions(SyncEngine::FilesystemOnly, {});
        QMetaObject::invokeMethod(&_folderForFile->syncEngine(), &SyncEngine::startSync, Qt::QueuedConnection);
    }
    emit finished();
}

void EditLocallyJob::showError(const QString &message, const QString &informativeText)
{
    // Sent before error, because the owner releases the job on error and listeners should have
    // left their loading state by then.
    emit loadingFinished();
    emit error(message, informativeText);
}

} // namespace Kiv
