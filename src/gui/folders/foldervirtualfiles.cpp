/*
 * Drives a folder's single VFS object from start-up through mode switches to unloading. Starting
 * checks the root, fills in the setup parameters and connects the signals before the object runs.
 * Switching and unloading both stop the object, unregister the folder and cut the connections
 * before letting go of it. Converting and wiping placeholders is left to the sync engine, which
 * works on the root, the journal and the current object. Hydrating on demand only marks the
 * journal record and schedules a sync.
 */
#include "folders/foldervirtualfiles.h"

#include "accounts/accountstate.h"
#include "config/theme.h"
#include "engine/syncfilestatus.h"
#include "filesystem.h"
#include "folders/folderdefinition.h"
#include "sync/syncengine.h"
#include "sync/syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "vfspluginloader.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QUuid>

Q_DECLARE_LOGGING_CATEGORY(lcFolder)

namespace Kiv {

namespace {
const QLatin1String placeholdersCorrectedC("placeholders_corrected");
} // namespace

FolderVirtualFiles::FolderVirtualFiles(Host &folder, const FolderDefinition &definition, AccountState *accountState,
    SyncJournalDb &journal, SyncEngine &engine, QSharedPointer<Vfs> vfs)
    : _folder(folder)
    , _definition(definition)
    , _accountState(accountState)
    , _journal(journal)
    , _engine(engine)
    , _vfs(std::move(vfs))
{
    Q_ASSERT(_vfs);
}

FolderVirtualFiles::~FolderVirtualFiles() = default;

void FolderVirtualFiles::start()
{
    const QString root = _folder.canonicalLocalPath();
    // Checked before anything is connected or started, so after a failure the object stays idle
    // and setupFailed is the only effect.
    if (const auto available = Vfs::checkAvailability(root, _vfs->mode()); !available) {
        emit setupFailed(available.error());
        return;
    }

    VfsSetupParams params;
    params._filesystemPath = root;
    params._displayName = _folder.shellDisplayName();
    qCDebug(lcFolder) << "Display name for VFS folder will be:" << params._displayName;
    params._alias = _definition.alias;
    params._navigationPaneClsid = _definition.navigationPaneClsid.toString(QUuid::WithBraces);
    params._remotePath = _folder.remotePathWithTrailingSlash();
    params._account = _accountState->account();
    params._journal = &_journal;
    params._providerName = Theme::instance()->appNameGUI();
    params._providerVersion = Theme::instance()->version();
    params._multipleAccountsRegistered = _folder.multipleAccounts();

    // Connected ahead of start(), so a signal sent while the object starts is not missed.
    connect(_vfs.data(), &Vfs::doneHydrating, this, &FolderVirtualFiles::hydrationDone);
    connect(_vfs.data(), &Vfs::failureHydrating, this, &FolderVirtualFiles::slotHydrationFailed);
    // Without placeholders nothing takes the states, and the tracker works them out only for a listener.
    if (_vfs->mode() != Vfs::Off) {
        connect(&_engine.syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, _vfs.data(),
            &Vfs::fileStatusChanged);
    }

    _vfs->start(params);

    const QString dbPath = _journal.databaseFilePath();
    // SQLite writes to the database and to its "-wal" and "-shm" side files, so a read-only flag
    // on one of them could keep the journal from being used.
    FileSystem::setFileReadOnly(dbPath, false);
    FileSystem::setFileReadOnly(dbPath + QLatin1String("-wal"), false);
    FileSystem::setFileReadOnly(dbPath + QLatin1String("-shm"), false);
    FileSystem::setFolderPermissions(root, FileSystem::FolderPermissions::ReadWrite);
    // The journal opens (and a new one is created) on its first use: a sync, which reports a journal
    // that cannot be opened, or a file-status query. Creating it here cost each start some disk syncs
    // per folder before the event loop could run.

    _vfs->fileStatusChanged(dbPath + QLatin1String("-wal"), SyncFileStatus::StatusExcluded);
    // Told to the object directly, so this also happens in Off mode, where the tracker is not
    // connected to it.
    _vfs->fileStatusChanged(dbPath + QLatin1String("-shm"), SyncFileStatus::StatusExcluded);
}

// The new object is made first, so a plug-in that does not load leaves the old placeholders alone.
// Nothing is stopped or disconnected, because start() has not run yet; the caller starts the new
// object.
bool FolderVirtualFiles::upgradeLegacyPlaceholders()
{
    if (!isVfsPluginAvailable(Vfs::WindowsCfApi))
        return false;
    auto winVfs = createVfsFromPlugin(Vfs::WindowsCfApi);
    if (!winVfs)
        return false;
    SyncEngine::wipeVirtualFiles(_folder.canonicalLocalPath(), _journal, *_vfs);
    _vfs.reset(winVfs.release());
    return true;
}

bool FolderVirtualFiles::switchMode(Vfs::Mode mode)
{
    auto newVfs = createVfsFromPlugin(mode);
    if (!newVfs) {
        // The current object keeps working; a switch to a mode that cannot load changes nothing.
        qCWarning(lcFolder) << "Could not load plugin for mode" << mode;
        return false;
    }

    // The wipe needs the old object, so it comes before the stop and the replacement.
    SyncEngine::wipeVirtualFiles(_folder.canonicalLocalPath(), _journal, *_vfs);
    _vfs->stop();
    _vfs->unregisterFolder();
    // Others may share the old object and keep it alive; without this it would go on signalling
    // this folder and receiving file states.
    disconnectVfs();

    _vfs.reset(newVfs.release());
    start();
    // Converts directly, since correctPlaceholderFiles() would do nothing if the journal already
    // carried its flag.
    if (mode != Vfs::Off)
        convertToVirtualFiles();
    return true;
}

// Afterwards the pointer is null: start(), switchMode() and unload() itself need an object and
// must not be called again.
void FolderVirtualFiles::unload()
{
    _vfs->stop();
    _vfs->unregisterFolder();
    disconnectVfs();
    _vfs.reset();
}

bool FolderVirtualFiles::setRootPinState(PinState state)
{
    return _vfs && _vfs->setPinState(QString(), state);
}

void FolderVirtualFiles::correctPlaceholderFiles()
{
    if (_definition.virtualFilesMode == Vfs::Off)
        return;
    if (_journal.keyValueStoreGetInt(placeholdersCorrectedC, 0) != 0)
        return;
    qCDebug(lcFolder) << "Make sure all virtual files are placeholder files";
    SyncEngine::switchToVirtualFiles(_folder.canonicalLocalPath(), _journal, *_vfs);
    _hasSwitchedToVfs = true;
    // Set only after the conversion, so one that is cut short is repeated at the next run.
    _journal.setKeyValueStoreEntry(placeholdersCorrectedC, 1);
}

void FolderVirtualFiles::convertToVirtualFiles()
{
    SyncEngine::switchToVirtualFiles(_folder.canonicalLocalPath(), _journal, *_vfs);
    _hasSwitchedToVfs = true;
}

bool FolderVirtualFiles::takeSwitchedToVfs()
{
    return std::exchange(_hasSwitchedToVfs, false);
}

void FolderVirtualFiles::disconnectVfs()
{
    // More than a shortcut: to QObject::disconnect a null receiver means every receiver, so the
    // second call would cut off all listeners of the tracker.
    if (!_vfs)
        return;
    disconnect(_vfs.data(), nullptr, this, nullptr);
    disconnect(&_engine.syncFileStatusTracker(), nullptr, _vfs.data(), nullptr);
}

void FolderVirtualFiles::implicitlyHydrateFile(const QString &relativePath)
{
    qCInfo(lcFolder) << "Implicitly hydrate virtual file:" << relativePath;

    // The journal and the pin states know a suffix placeholder by the file's own name; local discovery
    // must look at the placeholder file itself.
    QString itemPath = relativePath;
    // With a suffix of ".cloud", "a/b.txt.cloud" becomes "a/b.txt"; a mode without a suffix keeps
    // the path as it is.
    if (_vfs && !_vfs->fileSuffix().isEmpty() && itemPath.endsWith(_vfs->fileSuffix()))
        itemPath.chop(_vfs->fileSuffix().size());

    SyncJournalFileRecord record;
    // False means the lookup failed; a file without a record shows up as an invalid record
    // instead.
    if (!_journal.getFileRecord(itemPath, &record)) {
        qCWarning(lcFolder) << "could not get file from local DB" << relativePath;
        return;
    }
    if (!record.isValid()) {
        qCInfo(lcFolder) << "Did not find file in db";
        return;
    }
    if (!record.isVirtualFile()) {
        qCInfo(lcFolder) << "The file is not virtual";
        return;
    }
    record._type = ItemTypeVirtualFileDownload;
    if (!_journal.setFileRecord(record)) {
        qCWarning(lcFolder) << "Error when setting the file record to the database" << record.path();
        return;
    }

    if (_vfs) {
        const auto pin = _vfs->pinState(itemPath);
        // Only an online-only pin is lifted, as it contradicts the download. If that fails, the
        // mark in the journal stays and the sync is still scheduled.
        if (pin && *pin == PinState::OnlineOnly && !_vfs->setPinState(itemPath, PinState::Unspecified))
            qCWarning(lcFolder) << "Could not set pin state of" << itemPath << "to unspecified";
    }

    // Scheduled after the record is stored, so the run finds the mark.
    _folder.schedulePathForLocalDiscovery(relativePath);
    _folder.slotScheduleThisFolder();
}

// The error text is filled in last, so a "%1" inside it is not taken for a placeholder.
void FolderVirtualFiles::slotHydrationFailed(int errorCode, int statusCode, const QString &errorString,
    const QString &fileName)
{
    const QString message = QCoreApplication::translate("Kiv::Folder",
        "Virtual file download failed with code \"%1\", status \"%2\" and error message \"%3\"")
                                .arg(errorCode)
                                .arg(statusCode)
                                .arg(errorString);
    qCWarning(lcFolder) << "Hydration failed in" << _definition.alias << "for" << fileName << ":" << message;
    emit hydrationFailed(message, fileName);
}

} // namespace Kiv
