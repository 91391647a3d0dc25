/*
 * Connects a sync folder to the platform's cloud files API and answers its requests for content.
 * startImpl() registers the root before connecting it, and stop() needs the key that the
 * connection gave. The placeholder methods pick the wrapper call that fits the file's state. A
 * content request comes in through Callbacks, is checked against the journal and becomes a
 * HydrationJob in _hydrationJobs, where it stays past its end until finalizeHydrationJob() removes
 * it. Its progress and result go back as signals on _callbacks.
 */
#include "vfscfapi.h"

#include "account/account.h"
#include "cfapi.h"
#include "cfapishellextensions.h"
#include "cfapiwrapper.h"
#include "filesystem.h"
#include "hydrationjob.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <unistd.h>

namespace Kiv {

Q_LOGGING_CATEGORY(lcCfApi, "corvane.sync.vfs.cfapi", QtInfoMsg)

namespace {

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QString accountDisplayName(const VfsSetupParams &params)
{
    return params._account ? params._account->displayName() : QString();
}

// Hands the requests of the connection's callbacks to the plug-in.
class Callbacks : public CfApiWrapper::CallbackHandler {
public:
    explicit Callbacks(VfsCfApi *vfs)
        : CallbackHandler(vfs)
        , _vfs(vfs)
    {
    }

    const VfsSetupParams &params() const override { return _vfs->params(); }
    void requestHydration(const QString &requestId, const QString &path, int fd) override
    {
        // The descriptor changes hands here: the plug-in closes it on a refusal or gives it to the
        // job.
        _vfs->requestHydration(requestId, path, fd);
    }
    void cancelHydration(const QString &requestId, const QString &path) override
    {
        _vfs->cancelHydration(requestId, path);
    }
    int finalizeHydrationJob(const QString &requestId, bool delivered) override
    {
        return _vfs->finalizeHydrationJob(requestId, delivered);
    }

private:
    VfsCfApi *_vfs;
};

} // namespace

VfsCfApi::VfsCfApi(QObject *parent)
    : Vfs(parent)
    , _callbacks(new Callbacks(this))
{
}

VfsCfApi::~VfsCfApi() = default;

void VfsCfApi::startImpl(const VfsSetupParams &params)
{
    cfapi::registerShellExtension();

    const QString localRoot = native(params._filesystemPath);
    const auto registered = CfApiWrapper::registerSyncRoot(localRoot, params._providerName, params._providerVersion,
        params._alias, params._navigationPaneClsid, params._displayName, accountDisplayName(params));
    if (!registered) {
        qCCritical(lcCfApi) << "Initialization failed, couldn't register sync root:" << registered.error();
        return;
    }

    auto connected = CfApiWrapper::connectSyncRoot(localRoot, _callbacks);
    if (!connected) {
        qCCritical(lcCfApi) << "Initialization failed, couldn't connect sync root:" << connected.error();
        return;
    }
    _connectionKey = *connected;
}

void VfsCfApi::stop()
{
    // 0 stands for no connection, so a second stop() does nothing.
    if (_connectionKey == 0)
        return;
    // The wrapper takes the key as an rvalue, so it gets a copy. _connectionKey is cleared only
    // after success; a failed disconnect keeps it and a later stop() can try again.
    qint64 key = _connectionKey;
    const auto result = CfApiWrapper::disconnectSyncRoot(std::move(key));
    if (!result) {
        qCCritical(lcCfApi) << "Disconnect failed for" << native(params()._filesystemPath) << ":" << result.error();
        return;
    }
    _connectionKey = 0;
}

void VfsCfApi::unregisterFolder()
{
    const QString localRoot = native(params()._filesystemPath);
    const QString account = accountDisplayName(params());
    const auto result = CfApiWrapper::unregisterSyncRoot(localRoot, params()._providerName, account);
    if (!result)
        qCCritical(lcCfApi) << "Unregistration failed for" << localRoot << ":" << result.error();

    // The shell extension stays registered while the wrapper still finds a sync root for this
    // provider and account. The check also runs after a failed unregistration.
    if (!CfApiWrapper::isAnySyncRoot(params()._providerName, account))
        cfapi::unregisterShellExtension();
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsCfApi::updatePlaceholderMetadata(const VfsFileItem &item,
    const QString &filePath, const QString &replacesFile)
{
    const QString localPath = native(filePath);
    const QString replacesPath = native(replacesFile);
    // A dehydration request comes before the other two cases. Otherwise a file without placeholder
    // info is converted, and one that has it is updated in place.
    if (item._type == ItemTypeVirtualFileDehydration)
        return CfApiWrapper::dehydratePlaceholder(localPath, item._modtime, item._size, item._fileId);
    if (!CfApiWrapper::findPlaceholderInfo(localPath))
        return CfApiWrapper::convertToPlaceholder(localPath, item, replacesPath);
    return CfApiWrapper::updatePlaceholderInfo(localPath, item, replacesPath);
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsCfApi::markPlaceholderInSync(const QString &filePath,
    const VfsFileItem &item)
{
    return CfApiWrapper::updatePlaceholderMarkInSync(filePath, item, QString());
}

bool VfsCfApi::isPlaceHolderInSync(const QString &filePath) const
{
    return CfApiWrapper::isPlaceHolderInSync(filePath);
}

Result<void, QString> VfsCfApi::createPlaceholder(const VfsFileItem &item)
{
    // Root and item path are joined without a separator, so _filesystemPath must end in one:
    // "/sync/" plus "A/b.txt".
    const QString localPath = native(params()._filesystemPath + item._file);
    return CfApiWrapper::createPlaceholderInfo(localPath, item._modtime, item._size, item._fileId);
}

Result<void, QString> VfsCfApi::createPlaceholders(const QList<VfsFileItem> &items)
{
    if (items.isEmpty())
        return {};
    // One parent serves the whole batch and each entry's name is just the file name, so all items
    // must lie in the same folder. "A/b.txt" and "A/c.txt" fit together; "B/d.txt" in that batch
    // would be handed over with A as its parent.
    const QString parent = native(QFileInfo(params()._filesystemPath + items.first()._file).absolutePath());
    QList<CfApiWrapper::PlaceholdersInfo> entries;
    entries.reserve(items.size());
    for (const VfsFileItem &item : items) {
        const QFileInfo info(params()._filesystemPath + item._file);
        CfApiWrapper::PlaceholdersInfo entry;
        entry.fileInfo = info;
        entry.name = info.fileName();
        entry.nativeName = native(info.fileName()).toStdWString();
        entry.fileId = item._fileId;
        entry.modtime = item._modtime;
        entry.size = item._size;
        // The platform tells files from directories by the entry's type, not by what is on disk.
        entry.isDirectory = item._type == ItemTypeDirectory || item._type == ItemTypeVirtualDirectory;
        entries.append(entry);
    }
    return CfApiWrapper::createPlaceholdersInfo(parent, entries);
}

Result<void, QString> VfsCfApi::dehydratePlaceholder(const VfsFileItem &item)
{
    const QString localPath = FileSystem::longWinPath(native(params()._filesystemPath + item._file));
    // The handle is only a test that the file can be opened; it is not kept for the call below.
    // The conversion result is dropped, because this method reports just success or the error.
    if (CfApiWrapper::handleForPath(localPath)) {
        const auto result = CfApiWrapper::dehydratePlaceholder(localPath, item._modtime, item._size, item._fileId);
        if (!result)
            return result.error();
        return {};
    }
    qCWarning(lcCfApi) << "Couldn't update metadata for non existing file" << localPath;
    return QStringLiteral("Couldn't update metadata");
}

bool VfsCfApi::needsMetadataUpdate(const VfsFileItem &item)
{
    Q_UNUSED(item)
    return false;
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsCfApi::convertToPlaceholder(const QString &filename,
    const VfsFileItem &item, const QString &replacesFile, UpdateMetadataTypes updateType)
{
    const QString localPath = FileSystem::longWinPath(native(filename));
    const QString replacesPath = replacesFile.isEmpty() ? QString() : FileSystem::longWinPath(native(replacesFile));
    // Three cases: a file that is no placeholder yet is converted, a placeholder gets its metadata
    // rewritten if FileMetadata is asked for, and otherwise it is only marked in sync.
    if (!CfApiWrapper::findPlaceholderInfo(localPath))
        return CfApiWrapper::convertToPlaceholder(localPath, item, replacesPath);
    if (updateType.testFlag(FileMetadata))
        return CfApiWrapper::updatePlaceholderInfo(localPath, item, replacesPath);
    return CfApiWrapper::updatePlaceholderMarkInSync(localPath, item, replacesPath);
}

bool VfsCfApi::isDehydratedPlaceholder(const QString &filePath)
{
    return CfApiWrapper::isSparseFile(native(filePath));
}

// Classifies one directory entry for discovery. True means that entry->_type was set to one of the
// virtual types; on false the type is left as it was. Find data passed by the caller saves a
// lookup; without it the entry's path is looked up here.
bool VfsCfApi::statTypeVirtualFile(VfsDiscoveryEntry *entry, void *platformData)
{
    if (!entry)
        return false;
    WIN32_FIND_DATAW ownFindData;
    auto *findData = static_cast<WIN32_FIND_DATAW *>(platformData);
    if (!findData) {
        const QString path = params()._filesystemPath + QString::fromUtf8(entry->_path);
        if (!CfApiWrapper::findData(native(path), &ownFindData))
            return false;
        findData = &ownFindData;
    }

    const DWORD attributes = findData->dwFileAttributes;
    const bool isDirectory = attributes & FILE_ATTRIBUTE_DIRECTORY;
    const bool isCloud = (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        && (findData->dwReserved0 & IO_REPARSE_TAG_CLOUD_MASK) == IO_REPARSE_TAG_CLOUD;
    const bool isExcluded = !isDirectory && FileSystem::isExcludeFile(QString::fromUtf8(entry->_path));

    // Clears the two low bits, then sets bit 0 again if isCloud is false: flags 0x7 become 0x4,
    // and then 0x5 for such an entry. The other bits are kept.
    entry->_flags &= ~quint8(0x3);
    if (!isCloud)
        entry->_flags |= 0x1;

    if (isDirectory) {
        // Discovery treats a placeholder directory as an ordinary one.
        if (isCloud)
            findData->dwFileAttributes &= ~FILE_ATTRIBUTE_REPARSE_POINT;
        return false;
    }
    // Sparse is taken as content not on disk. If pinned, the file is to be fetched and becomes a
    // download; otherwise it stays a virtual file.
    if (attributes & FILE_ATTRIBUTE_SPARSE_FILE) {
        entry->_type = (attributes & FILE_ATTRIBUTE_PINNED) ? ItemTypeVirtualFileDownload : ItemTypeVirtualFile;
        return true;
    }
    // Reached only by files that are not sparse: unpinned then asks for the content to be dropped.
    // Excluded files are passed over and keep theirs.
    if ((attributes & FILE_ATTRIBUTE_UNPINNED) && !isExcluded) {
        entry->_type = ItemTypeVirtualFileDehydration;
        return true;
    }
    return false;
}

bool VfsCfApi::setPinState(const QString &folderPath, PinState state)
{
    qCDebug(lcCfApi) << "setPinState" << folderPath << state;
    const QString localPath = native(params()._filesystemPath + folderPath);
    return static_cast<bool>(CfApiWrapper::setPinState(localPath, state, CfApiWrapper::Recurse));
}

Optional<PinState> VfsCfApi::pinState(const QString &folderPath)
{
    return pinStateLocal(params()._filesystemPath + folderPath);
}

Optional<PinState> VfsCfApi::pinStateLocal(const QString &localPath) const
{
    const auto info = CfApiWrapper::findPlaceholderInfo(native(localPath));
    if (!info) {
        qCDebug(lcCfApi) << "Couldn't find pin state for regular non-placeholder file" << localPath;
        return {};
    }
    return info.pinState();
}

Vfs::AvailabilityResult VfsCfApi::availability(const QString &folderPath, AvailabilityRecursivity recursivity)
{
    const Optional<PinState> basePinState = pinState(folderPath);
    if (!basePinState)
        return AvailabilityError::NoSuchItem;

    // Without recursion the pin state alone decides and no file is checked for content; a state
    // other than the two named gives Mixed.
    if (recursivity == AvailabilityRecursivity::NotRecursiveAvailability) {
        switch (*basePinState) {
        case PinState::AlwaysLocal:
            return VfsItemAvailability::AlwaysLocal;
        case PinState::OnlineOnly:
            return VfsItemAvailability::OnlineOnly;
        default:
            return VfsItemAvailability::Mixed;
        }
    }

    const HasHydratedDehydrated walk = computeRecursiveAvailability(folderPath, basePinState);
    return availabilityFromWalk(walk.hasHydrated, walk.hasDehydrated, walk.pinState);
}

VfsCfApi::HasHydratedDehydrated VfsCfApi::computeRecursiveAvailability(const QString &folderPath,
    const Optional<PinState> &runningPin)
{
    const QString localPath = params()._filesystemPath + folderPath;
    if (!FileSystem::fileExists(localPath))
        return {};

    // Folds this item's pin into the running one. Equal pins stay, none on both sides stays none,
    // and a mismatch becomes Inherited. For example, an AlwaysLocal folder with an OnlineOnly file
    // gives Inherited; a second file that is AlwaysLocal does not match that either, so the result
    // remains Inherited.
    const Optional<PinState> own = pinState(folderPath);
    Optional<PinState> combined;
    if (!own && !runningPin)
        combined = Optional<PinState>();
    else if (own && runningPin && *own == *runningPin)
        combined = own;
    else
        combined = PinState::Inherited;

    if (FileSystem::isDir(localPath)) {
        HasHydratedDehydrated accumulated;
        accumulated.pinState = combined;
        // Hidden and system files count too. The listing also has "." and "..", which the loop
        // must skip or the walk would go round in circles.
        const QStringList entries = QDir(localPath).entryList(QDir::AllEntries | QDir::Hidden | QDir::System,
            QDir::Unsorted);
        for (const QString &name : entries) {
            if (name == QLatin1String(".") || name == QLatin1String(".."))
                continue;
            // Paths stay relative to the sync root without a leading "/": "" and "a.txt" give
            // "a.txt", "A" and "a.txt" give "A/a.txt".
            const QString childPath = folderPath.isEmpty() ? name : folderPath + QLatin1Char('/') + name;
            const HasHydratedDehydrated child = computeRecursiveAvailability(childPath, accumulated.pinState);
            accumulated.pinState = child.pinState;
            accumulated.hasHydrated |= child.hasHydrated;
            accumulated.hasDehydrated |= child.hasDehydrated;
        }
        return accumulated;
    }

    const bool dehydrated = isDehydratedPlaceholder(localPath);
    HasHydratedDehydrated result;
    result.pinState = combined;
    result.hasHydrated = !dehydrated;
    result.hasDehydrated = dehydrated;
    return result;
}

void VfsCfApi::fileStatusChanged(const QString &systemFileName, const Kiv::SyncFileStatus &fileStatus)
{
    Q_UNUSED(systemFileName)
    Q_UNUSED(fileStatus)
}

// ---- Hydration ----------------------------------------------------------------------------------

void VfsCfApi::requestHydration(const QString &requestId, const QString &path, int fd)
{
    // Owned here until a job takes it.
    const auto refuse = [&] {
        if (fd >= 0)
            ::close(fd);
        emit _callbacks->hydrationRequestFailed(requestId);
    };
    qCInfo(lcCfApi) << "Received request to hydrate" << path << requestId;
    const QString localRoot = native(params()._filesystemPath);
    // Cuts the sync root off: "/sync/" has 6 characters, so "/sync/A/b.txt" becomes "A/b.txt", the
    // form used to ask the journal. The path must lie below the root.
    const QString folderPath = QDir::fromNativeSeparators(path.mid(localRoot.size()));

    SyncJournalDb *journal = params()._journal;
    SyncJournalFileRecord record;
    if (!journal || !journal->getFileRecord(folderPath, &record) || !record.isValid()) {
        qCInfo(lcCfApi) << "Couldn't hydrate, did not find file in db";
        refuse();
        return;
    }

    if (!record.isVirtualFile()) {
        // The journal takes the file for an ordinary one. If the disk shows a dehydrated
        // placeholder, the disk is believed and the record corrected; otherwise there is nothing
        // to hydrate.
        if (!isDehydratedPlaceholder(path)) {
            qCWarning(lcCfApi) << "Couldn't hydrate, the file is not virtual";
            refuse();
            return;
        }
        qCWarning(lcCfApi)
            << "Hydration requested for a placeholder file not marked as virtual in local DB. Attempting to fix it...";
        record._type = ItemTypeVirtualFileDownload;
        if (!journal->setFileRecord(record)) {
            qCWarning(lcCfApi) << "Couldn't hydrate, the file is not virtual";
            refuse();
            return;
        }
    }

    scheduleHydrationJob(requestId, folderPath, record, fd);
}

void VfsCfApi::scheduleHydrationJob(const QString &requestId, const QString &folderPath,
    const SyncJournalFileRecord &record, int fd)
{
    // A job counts here until it is finalized, even when its download has ended. Two jobs for one
    // path would both download the same file, so the later request is turned down and its
    // descriptor closed.
    for (const HydrationJob *job : std::as_const(_hydrationJobs)) {
        if (job->requestId() == requestId || job->folderPath() == folderPath) {
            qCWarning(lcCfApi) << "The OS submitted again a hydration request which is already on-going" << requestId
                               << folderPath;
            if (fd >= 0)
                ::close(fd);
            emit _callbacks->hydrationRequestFailed(requestId);
            return;
        }
    }

    // Sent only when the list is about to go from empty to one job; finalizeHydrationJob() sends
    // doneHydrating when it is empty again, so overlapping requests share one pair.
    if (_hydrationJobs.isEmpty())
        emit beginHydrating();

    auto *job = new HydrationJob(this);
    job->setAccount(params()._account);
    job->setRemoteSyncRootPath(params()._remotePath);
    job->setLocalPath(params()._filesystemPath);
    job->setJournal(params()._journal);
    job->setRequestId(requestId);
    job->setFolderPath(folderPath);
    job->setIsEncryptedFile(record.isE2eEncrypted());
    job->setE2eMangledName(record.e2eMangledName());
    job->setFileTotalSize(record._fileSize);
    job->setTargetFile(fd);
    connect(job, &HydrationJob::progress, this, [this](HydrationJob *job, qint64 bytes) {
        emit _callbacks->hydrationRequestProgress(job->requestId(), bytes);
    });
    connect(job, &HydrationJob::finished, this, &VfsCfApi::onHydrationJobFinished);
    // Listed before start(), so that a cancel or finalize can find the job by its id. A failure is
    // reported from the event loop, which lets hydrationRequestReady go out before
    // hydrationRequestFinished.
    _hydrationJobs.append(job);
    job->start();
    emit _callbacks->hydrationRequestReady(requestId);
}

void VfsCfApi::onHydrationJobFinished(HydrationJob *job)
{
    Q_ASSERT(job);
    qCInfo(lcCfApi) << "Hydration job finished" << job->requestId() << job->folderPath() << job->status();
    emit _callbacks->hydrationRequestFinished(job->requestId(), job->status() == HydrationJob::Success);
    // A cancelled job has an empty error string, so a cancel reaches neither the account's status
    // report nor failureHydrating.
    if (!job->errorString().isEmpty()) {
        if (const AccountPtr account = params()._account)
            account->reportClientStatus(ClientStatusReportingStatus::HydrationFailed);
        emit failureHydrating(job->errorCode(), job->statusCode(), job->errorString(), job->folderPath());
    }
}

HydrationJob *VfsCfApi::findHydrationJob(const QString &requestId) const
{
    for (HydrationJob *job : _hydrationJobs) {
        if (job->requestId() == requestId)
            return job;
    }
    return nullptr;
}

void VfsCfApi::cancelHydration(const QString &requestId, const QString &path)
{
    Q_UNUSED(path)
    HydrationJob *job = findHydrationJob(requestId);
    // An unknown id is ignored, since the job may already be finalized. A job found is stopped but
    // stays listed; removing it is left to finalizeHydrationJob().
    if (!job)
        return;
    qCInfo(lcCfApi) << "Cancel hydration" << job->requestId() << job->folderPath();
    job->cancel();
}

int VfsCfApi::finalizeHydrationJob(const QString &requestId, bool delivered)
{
    qCDebug(lcCfApi) << "Finalize hydration job" << requestId;
    HydrationJob *job = findHydrationJob(requestId);
    if (!job)
        return HydrationJob::Error;
    // A job still running is cancelled in here, which reaches onHydrationJobFinished() while the
    // job is still listed. A success that was not delivered turns into Error.
    job->finalize(this, delivered);
    _hydrationJobs.removeAll(job);
    // The job lives on until control returns to the event loop, so its status can still be read
    // below: 0 for success, 1 for an error, 2 for a cancel.
    job->deleteLater();
    if (_hydrationJobs.isEmpty())
        emit doneHydrating();
    return job->status();
}

} // namespace Kiv
