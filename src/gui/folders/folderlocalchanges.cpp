// Local changes of a folder: its file watcher, what a changed path means (excluded, touched by the
// engine, a spurious notification of a placeholder) and the paths kept for the next local discovery.
#include "folders/folder.h"

#include "config/logger.h"
#include "config/theme.h"
#include "engine/localdiscoverytracker.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "folders/folderfilelocks.h"
#include "folders/folderwatcher.h"
#include "sync/syncengine.h"
#include "utility.h"

#include <QFileInfo>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcFolder)

namespace Kiv {

void Folder::setUpWatcher()
{
    if (_folderWatcher || !QFileInfo(_canonicalLocalPath).isDir())
        return;

    _folderWatcher = std::make_unique<FolderWatcher>(this);
    // A folder with virtual files sees excluded paths itself, to move their pin state.
    _folderWatcher->setPathIgnoredCheck(
        [this](const QString &path) { return !hasVirtualFiles() && pathIsIgnored(path); });
    _folderWatcher->setFileLockingCheck([this] {
        const AccountPtr account = _accountState->account();
        return account && account->capabilities().filesLockAvailable();
    });
    connect(_folderWatcher.get(), &FolderWatcher::pathChanged, this,
        [this](const QString &path) { slotWatchedPathChanged(path, Folder::ChangeReason::Other); });
    connect(_folderWatcher.get(), &FolderWatcher::lostChanges, this, &Folder::slotNextSyncFullLocalDiscovery);
    connect(_folderWatcher.get(), &FolderWatcher::becameUnreliable, this, &Folder::slotWatcherUnreliable);
    connect(_folderWatcher.get(), &FolderWatcher::filesLockImposed, _fileLocks.get(),
        &FolderFileLocks::slotFilesLockImposed, Qt::UniqueConnection);
    if (const AccountPtr account = _accountState->account()) {
        connect(account.data(), &Account::capabilitiesChanged, _folderWatcher.get(),
            &FolderWatcher::folderAccountCapabilitiesChanged);
    }
    _folderWatcher->folderAccountCapabilitiesChanged();
    _fileLocks->slotCapabilitiesChanged();

    _folderWatcher->startWatching(_canonicalLocalPath);
    _folderWatcher->beginNotificationTest(_canonicalLocalPath + QLatin1String(".corvanesync.log"));
    _folderWatcher->performSetPermissionsTest(_canonicalLocalPath + QLatin1String(".corvanepermissions.log"));

    connect(_syncEngine.get(), &SyncEngine::lockFileDetected, _folderWatcher.get(),
        &FolderWatcher::slotLockFileDetectedExternally);
}

bool Folder::hasVirtualFiles() const
{
    return _vfs && _vfs->mode() != Vfs::Off;
}

QString Folder::relativeDirectoryOf(const QString &localFilePath) const
{
    QString directory = QFileInfo(localFilePath).path() + QLatin1Char('/');
    if (directory.startsWith(_canonicalLocalPath))
        directory.remove(0, _canonicalLocalPath.size());
    return directory;
}

QString Folder::relativePathOf(const QString &absolutePath) const
{
    QString relative = absolutePath;
    const QString root = cleanLocalPath();
    if (relative.startsWith(root))
        relative = relative.mid(root.size());
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    return relative;
}

bool Folder::pathIsIgnored(const QString &absolutePath) const
{
    if (absolutePath.isEmpty())
        return true;
    if (_syncEngine->excludedFiles().isExcluded(absolutePath, _canonicalLocalPath, _definition.ignoreHiddenFiles)
        && !Utility::isConflictFile(absolutePath)) {
        qCDebug(lcFolder) << "* Ignoring file" << absolutePath;
        return true;
    }
    return false;
}

bool Folder::isRelativePathExcluded(const QString &relativePath) const
{
    return _syncEngine->excludedFiles().isExcluded(_canonicalLocalPath + relativePath, _canonicalLocalPath,
        _definition.ignoreHiddenFiles);
}

void Folder::slotWatchedPathChanged(QStringView path, ChangeReason reason)
{
    if (!path.startsWith(_canonicalLocalPath)) {
        qCDebug(lcFolder) << "Changed path is not contained in folder, ignoring:" << path;
        return;
    }
    const QString absolute = path.toString();
    const QString relative = absolute.mid(_canonicalLocalPath.size());

    if (hasVirtualFiles()) {
        if (pathIsIgnored(absolute)) {
            const auto pin = _vfs->pinState(relative);
            if (!pin || *pin != PinState::Excluded) {
                if (!_vfs->setPinState(relative, PinState::Excluded))
                    qCWarning(lcFolder) << "Could not set pin state of" << relative << "to excluded";
            }
            return;
        }
        const auto pin = _vfs->pinState(relative);
        if (pin && *pin == PinState::Excluded && !_vfs->setPinState(relative, PinState::Inherited)) {
            qCWarning(lcFolder) << "Could not switch pin state of" << relative << "from" << *pin << "to inherited";
        }
    }

    // Recorded before the test for the engine's own writes, so that no real change is lost.
    schedulePathForLocalDiscovery(relative);

    if (_syncEngine->wasFileTouched(absolute)) {
        qCDebug(lcFolder) << "Changed path was touched by SyncEngine, ignoring:" << absolute;
        return;
    }

    SyncJournalFileRecord record;
    if (!_journal.getFileRecord(relative, &record)) {
        qCWarning(lcFolder) << "could not get file from local DB" << relative;
        record = SyncJournalFileRecord();
    }

    if (reason != ChangeReason::UnLock && record.isValid() && hasVirtualFiles()
        && !FileSystem::fileChanged(absolute, record._fileSize, static_cast<time_t>(record._modtime))) {
        bool spurious = false;
        if (const auto pin = _vfs->pinState(relative)) {
            qCDebug(lcFolder) << "PinState for" << relative << "is" << *pin;
            spurious = true;
            if (*pin == PinState::Unspecified)
                spurious = false;
            else if (*pin == PinState::AlwaysLocal && record.isVirtualFile())
                spurious = false;
            else if (*pin == PinState::OnlineOnly && record.isFile())
                spurious = false;
            if (spurious)
                spurious = _vfs->isPlaceHolderInSync(absolute);
        }
        if (spurious) {
            qCDebug(lcFolder) << "Ignoring spurious notification for file" << relative;
            return;
        }
    }

    warnOnNewExcludedItem(record, relative);
    emit watchedFileChangedExternally(absolute);
    startScheduleSelfTimer();
}

void Folder::schedulePathForLocalDiscovery(const QString &relativePath)
{
    _localDiscoveryTracker->addTouchedPath(relativePath);
}

void Folder::warnOnNewExcludedItem(const SyncJournalFileRecord &record, QStringView relativePath)
{
    if (record.isValid())
        return;
    const QString fullPath = _canonicalLocalPath + relativePath.toString();
    if (!FileSystem::fileExists(fullPath))
        return;
    bool ok = false;
    const QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok || !blackList.contains(relativePath.toString() + QLatin1Char('/')))
        return;

    const QString message = FileSystem::isDir(fullPath)
        ? tr("The folder %1 was created but was excluded from synchronization previously. "
             "Data inside it will not be synchronized.")
              .arg(fullPath)
        : tr("The file %1 was created but was excluded from synchronization previously. "
             "It will not be synchronized.")
              .arg(fullPath);
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(), message);
}

void Folder::slotWatcherUnreliable(const QString &message)
{
    qCWarning(lcFolder) << "Folder watcher for" << _canonicalLocalPath << "became unreliable:" << message;
    if (_folderWatcher && !_folderWatcher->notificationsReliable()) {
        _watcherWarning = message;
        emit syncStateChange(); // the account page shows it
    }
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(),
        tr("Changes in synchronized folders could not be tracked reliably.\n\n"
           "This means that the synchronization client might not upload local changes immediately and will "
           "instead only scan for local changes and upload them occasionally (every two hours by default).\n\n%1")
            .arg(message));
}

void Folder::disconnectFolderWatcher()
{
    if (!_folderWatcher)
        return;
    disconnect(_folderWatcher.get(), &FolderWatcher::pathChanged, nullptr, nullptr);
    disconnect(_folderWatcher.get(), &FolderWatcher::lostChanges, this, &Folder::slotNextSyncFullLocalDiscovery);
    disconnect(_folderWatcher.get(), &FolderWatcher::becameUnreliable, this, &Folder::slotWatcherUnreliable);
    disconnect(_folderWatcher.get(), &FolderWatcher::filesLockImposed, _fileLocks.get(),
        &FolderFileLocks::slotFilesLockImposed);
    disconnect(_folderWatcher.get(), &FolderWatcher::filesLockReleased, _fileLocks.get(),
        &FolderFileLocks::slotFilesLockReleased);
    disconnect(_folderWatcher.get(), &FolderWatcher::lockedFilesFound, _fileLocks.get(),
        &FolderFileLocks::slotLockedFilesFound);
}

void Folder::slotLockedFilesFound(const QSet<QString> &files)
{
    _fileLocks->slotLockedFilesFound(files);
}

} // namespace Kiv
