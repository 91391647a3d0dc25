/*
 * Decides which paths reported on disk count as local changes for the next sync run. pathChanged()
 * filters in a fixed order: outside the folder, excluded, written by the engine, unchanged
 * placeholder. What passes is announced and starts the folder's timer. Engine writes reported too
 * early are parked in _ownWritesUnderWay and judged when their item completes or the run finishes.
 * A path reaches the tracker before the placeholder filter, so even a notification judged spurious
 * is looked at by the next discovery.
 */
#include "folders/folderlocalchanges.h"

#include "accounts/accountstate.h"
#include "config/logger.h"
#include "config/theme.h"
#include "engine/localdiscoverytracker.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "folders/folderfilelocks.h"
#include "folders/folderwatcher.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcFolder)

namespace Kiv {

FolderLocalChanges::FolderLocalChanges(Host &folder, AccountState *accountState, SyncJournalDb &journal,
    SyncEngine &engine, LocalDiscoveryTracker &tracker, FolderFileLocks &fileLocks)
    : _folder(folder)
    , _accountState(accountState)
    , _journal(journal)
    , _engine(engine)
    , _tracker(tracker)
    , _fileLocks(fileLocks)
{
    connect(&_engine, &SyncEngine::itemCompleted, this, [this](const SyncFileItemPtr &item) {
        if (_ownWritesUnderWay.isEmpty())
            return;
        // A rename touches two paths and either may be parked: for "a.txt" renamed to "b.txt" both
        // are settled.
        settleOwnWrite(item->_file);
        if (!item->_renameTarget.isEmpty())
            settleOwnWrite(item->_renameTarget);
    });
    // Writes no item of the run completed (temporary files) are judged at its end.
    connect(&_engine, &SyncEngine::finished, this, [this] {
        // settleOwnWrite() removes from the set, so the loop walks a copy; walking the member
        // itself would invalidate its iterators.
        const QSet<QString> left = _ownWritesUnderWay;
        for (const QString &path : left)
            settleOwnWrite(path);
    });
}

void FolderLocalChanges::settleOwnWrite(const QString &relativePath)
{
    // The removal doubles as the test whether the path was parked, so a path settled with its item
    // is not judged again at the end of the run.
    if (!_ownWritesUnderWay.remove(relativePath))
        return;
    bool settled = false;
    // The return value is not needed: settled starts as false, so unless the engine sets it the
    // path goes to the tracker. Neither changedExternally() nor the timer follows, and the path
    // waits for the next run.
    _engine.wasFileTouched(_folder.canonicalLocalPath() + relativePath, &settled);
    if (!settled)
        _tracker.addTouchedPath(relativePath);
}

bool FolderLocalChanges::takeOwnWrite(const QString &absolutePath)
{
    // The engine's finished writes are no local changes: the next run need not walk them. A write
    // still under way is judged once it is over.
    bool settled = false;
    if (!_engine.wasFileTouched(absolutePath, &settled))
        return false;
    const QString root = _folder.canonicalLocalPath();
    // With the root "/home/u/Sync/", the path "/home/u/Sync/a/b.txt" is parked as "a/b.txt". It
    // must have the same form as the item's _file, or settleOwnWrite() would not find it.
    if (!settled && absolutePath.startsWith(root))
        _ownWritesUnderWay.insert(absolutePath.mid(root.size()));
    return true;
}

FolderLocalChanges::~FolderLocalChanges() = default;

bool FolderLocalChanges::hasVirtualFiles() const
{
    return _folder.vfs() && _folder.vfs()->mode() != Vfs::Off;
}

void FolderLocalChanges::setUpWatcher()
{
    const QString root = _folder.canonicalLocalPath();
    // A call that finds no directory leaves no trace, so it can be repeated once the directory
    // exists.
    if (_watcher || !QFileInfo(root).isDir())
        return;

    _watcher = std::make_unique<FolderWatcher>(this);
    // A folder with virtual files sees excluded paths itself, to move their pin state.
    _watcher->setPathIgnoredCheck(
        [this](const QString &path) { return !hasVirtualFiles() && _folder.pathIsIgnored(path); });
    // This check does more than answer, as it also parks unfinished writes. pathChanged() asks
    // again because it is a public slot that can be reached without the watcher.
    _watcher->setOwnWriteCheck([this](const QString &path) { return takeOwnWrite(path); });
    // Evaluated at each call, because both the account and its capabilities can change while the
    // watcher lives.
    _watcher->setFileLockingCheck([this] {
        const AccountPtr account = _accountState->account();
        return account && account->capabilities().filesLockAvailable();
    });
    connect(_watcher.get(), &FolderWatcher::pathChanged, this,
        [this](const QString &path) { pathChanged(path, ChangeReason::Other); });
    connect(_watcher.get(), &FolderWatcher::lostChanges, this, &FolderLocalChanges::lostChanges);
    connect(_watcher.get(), &FolderWatcher::becameUnreliable, this, &FolderLocalChanges::watcherUnreliable);
    connect(_watcher.get(), &FolderWatcher::filesLockImposed, &_fileLocks, &FolderFileLocks::slotFilesLockImposed,
        Qt::UniqueConnection);
    if (const AccountPtr account = _accountState->account()) {
        connect(account.data(), &Account::capabilitiesChanged, _watcher.get(),
            &FolderWatcher::folderAccountCapabilitiesChanged);
    }
    // Capabilities known before the watcher was made would not be announced to it, so it is told
    // once by hand.
    _watcher->folderAccountCapabilitiesChanged();
    _fileLocks.setWatcher(_watcher.get());

    // Watching starts after the checks and connections are in place; otherwise the first reports
    // could pass unfiltered or find no receiver.
    _watcher->startWatching(root);
    _watcher->beginNotificationTest(root + QLatin1String(".corvanesync.log"));
    _watcher->performSetPermissionsTest(root + QLatin1String(".corvanepermissions.log"));

    connect(&_engine, &SyncEngine::lockFileDetected, _watcher.get(), &FolderWatcher::slotLockFileDetectedExternally);
}

void FolderLocalChanges::disconnectWatcher()
{
    if (!_watcher)
        return;
    // The path reports are cut for all receivers, the other signals only for this object. Lock
    // file signals go to _fileLocks and stay connected, and the watcher itself lives on.
    disconnect(_watcher.get(), &FolderWatcher::pathChanged, nullptr, nullptr);
    disconnect(_watcher.get(), nullptr, this, nullptr);
}

void FolderLocalChanges::pathChanged(QStringView path, ChangeReason reason)
{
    const QString root = _folder.canonicalLocalPath();
    // The root ends in "/", which keeps the neighbour "/home/u/Sync2/x" out of "/home/u/Sync/".
    // The root directory itself, reported without the slash, is dropped too.
    if (!path.startsWith(root)) {
        qCDebug(lcFolder) << "Changed path is not contained in folder, ignoring:" << path;
        return;
    }
    const QString absolute = path.toString();
    const QString relative = absolute.mid(root.size());
    Vfs *vfs = _folder.vfs();

    if (hasVirtualFiles()) {
        if (_folder.pathIsIgnored(absolute)) {
            const auto pin = vfs->pinState(relative);
            // A path without any pin state counts as not yet excluded. Comparing first means the
            // state is written only when it differs.
            if (!pin || *pin != PinState::Excluded) {
                if (!vfs->setPinState(relative, PinState::Excluded))
                    qCWarning(lcFolder) << "Could not set pin state of" << relative << "to excluded";
            }
            return;
        }
        const auto pin = vfs->pinState(relative);
        // The path is no longer ignored but still carries the old mark. A failure is only logged,
        // and the change is handled as usual.
        if (pin && *pin == PinState::Excluded && !vfs->setPinState(relative, PinState::Inherited)) {
            qCWarning(lcFolder) << "Could not switch pin state of" << relative << "from" << *pin << "to inherited";
        }
    }

    // Has to come before the tracker, or each file the engine downloads would be walked again as a
    // local change.
    if (takeOwnWrite(absolute)) {
        qCDebug(lcFolder) << "Changed path was touched by SyncEngine, ignoring:" << absolute;
        return;
    }
    // Recorded before the spurious check, so a wrong guess there delays the run but does not lose
    // the path.
    _tracker.addTouchedPath(relative);

    SyncJournalFileRecord record;
    if (!_journal.getFileRecord(relative, &record)) {
        qCWarning(lcFolder) << "could not get file from local DB" << relative;
        // With an empty record the placeholder check is skipped and the path is treated as new.
        record = SyncJournalFileRecord();
    }

    if (reason != ChangeReason::UnLock && record.isValid() && hasVirtualFiles()
        && !FileSystem::fileChanged(absolute, record._fileSize, static_cast<time_t>(record._modtime))) {
        bool spurious = false;
        if (const auto pin = vfs->pinState(relative)) {
            qCDebug(lcFolder) << "PinState for" << relative << "is" << *pin;
            spurious = true;
            // Size and time match the journal, yet the pin may ask for work: AlwaysLocal on a
            // virtual file wants its content, OnlineOnly on a full file wants it gone. AlwaysLocal
            // on a file already full stays a candidate. Without a pin state nothing is spurious.
            if (*pin == PinState::Unspecified)
                spurious = false;
            else if (*pin == PinState::AlwaysLocal && record.isVirtualFile())
                spurious = false;
            else if (*pin == PinState::OnlineOnly && record.isFile())
                spurious = false;
            if (spurious)
                spurious = vfs->isPlaceHolderInSync(absolute);
        }
        if (spurious) {
            qCDebug(lcFolder) << "Ignoring spurious notification for file" << relative;
            return;
        }
    }

    warnOnNewExcludedItem(record, relative);
    emit changedExternally(absolute);
    _folder.startScheduleSelfTimer();
}

void FolderLocalChanges::warnOnNewExcludedItem(const SyncJournalFileRecord &record, QStringView relativePath)
{
    if (record.isValid())
        return;
    const QString fullPath = _folder.canonicalLocalPath() + relativePath.toString();
    // Deletions are reported as changed paths as well and need no warning.
    if (!FileSystem::fileExists(fullPath))
        return;
    bool ok = false;
    const QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    // Entries are looked up with a trailing "/", files included: "Photos" is searched as
    // "Photos/". An unreadable list gives no warning.
    if (!ok || !blackList.contains(relativePath.toString() + QLatin1Char('/')))
        return;

    const QString message = FileSystem::isDir(fullPath)
        ? QCoreApplication::translate("Kiv::Folder",
            "The folder %1 was created but was excluded from synchronization previously. "
            "Data inside it will not be synchronized.")
              .arg(fullPath)
        : QCoreApplication::translate("Kiv::Folder",
            "The file %1 was created but was excluded from synchronization previously. "
            "It will not be synchronized.")
              .arg(fullPath);
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(), message);
}

void FolderLocalChanges::watcherUnreliable(const QString &message)
{
    qCWarning(lcFolder) << "Folder watcher for" << _folder.canonicalLocalPath() << "became unreliable:" << message;
    // The warning is kept only if the watcher itself calls its notifications unreliable, while the
    // message below is posted either way.
    if (_watcher && !_watcher->notificationsReliable()) {
        _watcherWarning = message;
        emit watcherWarningChanged();
    }
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(),
        QCoreApplication::translate("Kiv::Folder",
            "Changes in synchronized folders could not be tracked reliably.\n\n"
            "This means that the synchronization client might not upload local changes immediately and "
            "will instead only scan for local changes and upload them occasionally (every two hours by "
            "default).\n\n%1")
            .arg(message));
}

} // namespace Kiv
