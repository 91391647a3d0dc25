// The folder's virtual files: starting the VFS object, switching modes, hydrating on demand, and the
// wipe of the journal and the sync root when the folder is removed.
#include "folders/folder.h"

#include "config/theme.h"
#include "engine/syncfilestatus.h"
#include "filesystem.h"
#include "folders/folderlocalchanges.h"
#include "folders/folderuidelegate.h"
#include "sync/syncengine.h"
#include "sync/syncfilestatustracker.h"
#include "vfspluginloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcFolder)

namespace Kiv {

namespace {
const QLatin1String placeholdersCorrectedC("placeholders_corrected");
} // namespace

void Folder::startVfs()
{
    if (const auto available = Vfs::checkAvailability(_canonicalLocalPath, _vfs->mode()); !available) {
        _syncResult.appendErrorString(available.error());
        _syncResult.setStatus(SyncResult::SetupError);
        return;
    }

    VfsSetupParams params;
    params._filesystemPath = _canonicalLocalPath;
    params._displayName = shellDisplayName();
    qCDebug(lcFolder) << "Display name for VFS folder will be:" << params._displayName;
    params._alias = _definition.alias;
    params._navigationPaneClsid = _definition.navigationPaneClsid.toString(QUuid::WithBraces);
    params._remotePath = remotePathWithTrailingSlash();
    params._account = _accountState->account();
    params._journal = &_journal;
    params._providerName = Theme::instance()->appNameGUI();
    params._providerVersion = Theme::instance()->version();
    params._multipleAccountsRegistered = multipleAccounts();

    connect(_vfs.data(), &Vfs::beginHydrating, this, &Folder::slotHydrationStarts);
    connect(_vfs.data(), &Vfs::doneHydrating, this, &Folder::slotHydrationDone);
    connect(_vfs.data(), &Vfs::failureHydrating, this, &Folder::slotHydrationFailed);
    connect(&_syncEngine->syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, _vfs.data(),
        &Vfs::fileStatusChanged);

    _vfs->start(params);

    const QString dbPath = _journal.databaseFilePath();
    FileSystem::setFileReadOnly(dbPath, false);
    FileSystem::setFileReadOnly(dbPath + QLatin1String("-wal"), false);
    FileSystem::setFileReadOnly(dbPath + QLatin1String("-shm"), false);
    FileSystem::setFolderPermissions(_canonicalLocalPath, FileSystem::FolderPermissions::ReadWrite);
    // The journal opens (and a new one is created) on its first use: a sync, which reports a journal
    // that cannot be opened, or a file-status query. Creating it here cost each start some disk syncs
    // per folder before the event loop could run.

    _vfs->fileStatusChanged(dbPath + QLatin1String("-wal"), SyncFileStatus::StatusExcluded);
    _vfs->fileStatusChanged(dbPath + QLatin1String("-shm"), SyncFileStatus::StatusExcluded);
}

void Folder::setRootPinState(PinState state)
{
    if (!_vfs || !_vfs->setPinState(QString(), state))
        qCWarning(lcFolder) << "Could not set root pin state of" << _definition.alias;
    _timeSinceLastFullLocalDiscovery.invalidate();
}

void Folder::correctPlaceholderFiles()
{
    if (_definition.virtualFilesMode == Vfs::Off)
        return;
    if (_journal.keyValueStoreGetInt(placeholdersCorrectedC, 0) != 0)
        return;
    qCDebug(lcFolder) << "Make sure all virtual files are placeholder files";
    SyncEngine::switchToVirtualFiles(_canonicalLocalPath, _journal, *_vfs);
    _hasSwitchedToVfs = true;
    _journal.setKeyValueStoreEntry(placeholdersCorrectedC, 1);
}

void Folder::disconnectVfs()
{
    if (!_vfs)
        return;
    disconnect(_vfs.data(), nullptr, this, nullptr);
    disconnect(&_syncEngine->syncFileStatusTracker(), nullptr, _vfs.data(), nullptr);
}

void Folder::setUsesVirtualFiles(bool enable)
{
    Vfs::Mode newMode = _definition.virtualFilesMode;
    if (enable && newMode == Vfs::Off)
        newMode = bestAvailableVfsMode();
    if (!enable)
        newMode = Vfs::Off;
    if (newMode == _definition.virtualFilesMode)
        return;

    auto newVfs = createVfsFromPlugin(newMode);
    if (!newVfs) {
        // The current object keeps working; a switch to a mode that cannot load changes nothing.
        qCWarning(lcFolder) << "Could not load plugin for mode" << newMode;
        return;
    }

    SyncEngine::wipeVirtualFiles(_canonicalLocalPath, _journal, *_vfs);
    _vfs->stop();
    _vfs->unregisterFolder();
    disconnectVfs();

    _vfs.reset(newVfs.release());
    _definition.virtualFilesMode = newMode;
    startVfs();
    _keepInPlaceholdersGroup = newMode != Vfs::Off;
    if (newMode != Vfs::Off)
        convertToVirtualFiles();
    saveToSettings();
}

void Folder::convertToVirtualFiles()
{
    SyncEngine::switchToVirtualFiles(_canonicalLocalPath, _journal, *_vfs);
    _hasSwitchedToVfs = true;
}

void Folder::saveAfterVirtualFilesSwitch()
{
    if (!_hasSwitchedToVfs)
        return;
    _hasSwitchedToVfs = false;
    saveToSettings();
}

void Folder::wipeForRemoval()
{
    _localChanges->disconnectWatcher();

    // Partial downloads are of no use once the folder is gone; their temporary files go with them,
    // but never a path that leads out of the folder.
    for (const auto &info : _journal.getAndDeleteStaleDownloadInfos({})) {
        const QString tmpFile = QDir::cleanPath(_canonicalLocalPath + info._tmpfile);
        if (!info._tmpfile.isEmpty() && tmpFile.startsWith(_canonicalLocalPath))
            QFile::remove(tmpFile);
    }

    emit wipeStarted();

    _journal.close();

    if (!QFileInfo(_canonicalLocalPath).isDir()) {
        qCCritical(lcFolder) << "db files are not going to be deleted, sync folder could not be found at"
                             << _canonicalLocalPath;
        return;
    }

    const QString stateDbFile = _journal.databaseFilePath();
    if (!QFile::exists(stateDbFile))
        qCWarning(lcFolder) << "statedb is empty, can not remove.";
    else if (QFile::remove(stateDbFile))
        qCInfo(lcFolder) << "wipe: Removed tarrow StateDB " << stateDbFile;
    else
        qCWarning(lcFolder) << "Failed to remove existing tarrow StateDB " << stateDbFile;

    QFile::remove(stateDbFile + QLatin1String(".ctmp"));
    QFile::remove(stateDbFile + QLatin1String("-shm"));
    QFile::remove(stateDbFile + QLatin1String("-wal"));
    QFile::remove(stateDbFile + QLatin1String("-journal"));

    _vfs->stop();
    _vfs->unregisterFolder();
    disconnectVfs();
    _vfs.reset();
}

void Folder::implicitlyHydrateFile(const QString &relativePath)
{
    qCInfo(lcFolder) << "Implicitly hydrate virtual file:" << relativePath;

    // The journal and the pin states know a suffix placeholder by the file's own name; local discovery
    // must look at the placeholder file itself.
    QString itemPath = relativePath;
    if (_vfs && !_vfs->fileSuffix().isEmpty() && itemPath.endsWith(_vfs->fileSuffix()))
        itemPath.chop(_vfs->fileSuffix().size());

    SyncJournalFileRecord record;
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
        if (pin && *pin == PinState::OnlineOnly && !_vfs->setPinState(itemPath, PinState::Unspecified))
            qCWarning(lcFolder) << "Could not set pin state of" << itemPath << "to unspecified";
    }

    schedulePathForLocalDiscovery(relativePath);
    slotScheduleThisFolder();
}

void Folder::slotHydrationStarts()
{
}

void Folder::slotHydrationDone()
{
    _syncResult.setStatus(SyncResult::Success);
    emit syncFinished(_syncResult);
    emit syncStateChange();
}

void Folder::slotHydrationFailed(int errorCode, int statusCode, const QString &errorString, const QString &fileName)
{
    _syncResult.setStatus(SyncResult::Error);
    const QString message = tr("Virtual file download failed with code \"%1\", status \"%2\" and error message \"%3\"")
                                .arg(errorCode)
                                .arg(statusCode)
                                .arg(errorString);
    _syncResult.appendErrorString(message);
    qCWarning(lcFolder) << "Hydration failed in" << _definition.alias << "for" << fileName << ":" << message;

    if (FolderUiDelegate *ui = _manager ? _manager->uiDelegate() : nullptr)
        ui->showHydrationError(fileName, message);
}

} // namespace Kiv
