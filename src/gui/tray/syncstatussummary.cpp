/*
 * Condenses folder sync states, progress reports and the account's connection into one status row
 * for QML. load() picks the current account, then signals from that account and its folders drive
 * the row. A signed-out or offline account takes precedence over what a folder reports. Progress
 * reports pass through a timer that spaces them out, and a state change discards a report still
 * waiting there. The account must be set before folders are watched or judged, because both steps
 * compare a folder's account with it.
 */
#include "syncstatussummary.h"

#include "accounts/accountstate.h"
#include "activities/quickmanagers.h"
#include "config/theme.h"
#include "engine/progressdispatcher.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "utility.h"

#include <cmath>

namespace Kiv {

namespace {

// A function-local static is built on first use, so the source can be installed from any start-up
// code without depending on the order of static initialisation. It is empty until then.
SyncStatusSummary::CurrentAccountStateSource &currentAccountStateSource()
{
    static SyncStatusSummary::CurrentAccountStateSource source;
    return source;
}

} // namespace

void SyncStatusSummary::setCurrentAccountStateSource(CurrentAccountStateSource source)
{
    currentAccountStateSource() = std::move(source);
}

SyncStatusSummary::SyncStatusSummary(QObject *parent)
    : QObject(parent)
    , _syncIcon(Theme::instance()->syncStatusOk())
    , _syncStatusString(tr("All synced!"))
{
    // The timer repeats rather than firing once; progressTimeout() stops it when an interval
    // brought no new report.
    _progressTimer.setInterval(progressIntervalMs);
    connect(&_progressTimer, &QTimer::timeout, this, &SyncStatusSummary::progressTimeout);
}

SyncStatusSummary::SyncStatusSummary(FolderMan *folderMan, QObject *parent)
    : SyncStatusSummary(parent)
{
    setFolderMan(folderMan);
}

// QML builds the object with the default constructor, so the folder manager is looked up here,
// before QML assigns properties and before load() needs it.
void SyncStatusSummary::classBegin()
{
    if (const QuickManagers *managers = QuickManagers::of(this))
        setFolderMan(managers->folderMan());
}

void SyncStatusSummary::setFolderMan(FolderMan *folderMan)
{
    _folderMan = folderMan;
    if (folderMan) {
        connect(folderMan, &FolderMan::folderListChanged, this, &SyncStatusSummary::watchFolderProgress);
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &SyncStatusSummary::onFolderSyncStateChange);
    }
}

SyncStatusSummary::~SyncStatusSummary() = default;

void SyncStatusSummary::onFolderSyncStateChange(Folder *folder)
{
    // The manager reports folders of every account, so those of accounts not on show are dropped
    // here, as is a null folder.
    if (!folder || !_accountState || folder->accountState() != _accountState)
        return;
    onFolderStateChanged(folder);
}

void SyncStatusSummary::load()
{
    const auto &source = currentAccountStateSource();
    const AccountStatePtr current = source ? source() : AccountStatePtr();
    if (!current)
        return;

    // The account comes first because watchFolderProgress() and the loop below compare folders
    // with it. The failed aliases are forgotten next, so failures seen under the previous account
    // do not count for this one. Without a current account the row stays as it was.
    setAccountState(current);
    _failedFolderAliases.clear();

    const Folder::Map folders = _folderMan ? _folderMan->folderMap() : Folder::Map();
    watchFolderProgress(folders);

    if (folders.isEmpty()) {
        showIdleState();
        return;
    }
    // Folders are shown one after another in map order, each writing over the row, so a later
    // folder's state replaces an earlier one's.
    for (const Folder *folder : folders) {
        if (folder->accountState() == _accountState)
            onFolderStateChanged(folder);
    }
}

void SyncStatusSummary::setAccountState(const AccountStatePtr &accountState)
{
    // Calling load() again for the same account must not connect the signals twice, as each would
    // then run its slot twice. On a real change the old account is disconnected first, so it can
    // no longer alter the row.
    if (accountState == _accountState)
        return;
    if (_accountState) {
        disconnect(_accountState.data(), &AccountState::isConnectedChanged, this, &SyncStatusSummary::showIdleState);
        disconnect(_accountState.data(), &AccountState::stateChanged, this, &SyncStatusSummary::onAccountStateChanged);
    }
    _accountState = accountState;
    if (_accountState) {
        connect(_accountState.data(), &AccountState::isConnectedChanged, this, &SyncStatusSummary::showIdleState);
        connect(_accountState.data(), &AccountState::stateChanged, this, &SyncStatusSummary::onAccountStateChanged);
    }
}

void SyncStatusSummary::watchFolderProgress(const QMap<QString, Folder *> &folders)
{
    // This runs on load() and on every change of the folder list. The unique connection keeps
    // repeated runs from stacking up, and the disconnect silences folders of an account that is no
    // longer shown.
    for (Folder *folder : folders) {
        if (!folder)
            continue;
        if (_accountState && folder->accountState() == _accountState)
            connect(folder, &Folder::progressInfo, this, &SyncStatusSummary::onFolderProgress, Qt::UniqueConnection);
        else
            disconnect(folder, &Folder::progressInfo, this, &SyncStatusSummary::onFolderProgress);
    }
}

void SyncStatusSummary::onFolderProgress(const ProgressInfo &progress)
{
    ProgressFigures figures;
    figures.completedSize = progress.completedSize();
    figures.currentFile = progress.currentFile();
    figures.completedFiles = progress.completedFiles();
    figures.totalSize = progress.totalSize();
    figures.totalFiles = progress.totalFiles();
    figures.trustEta = progress.trustEta();
    if (figures.trustEta)
        figures.eta = progress.totalProgress().estimatedEta;
    // While the timer runs, a new report replaces the waiting one. With a 200 ms interval and
    // reports at 0, 50 and 120 ms, the first is shown at once, the second is overwritten and the
    // third appears at 200 ms.
    if (_progressTimer.isActive()) {
        _pendingProgress = figures;
        _hasPendingProgress = true;
        return;
    }
    showProgress(figures);
    _progressTimer.start();
}

void SyncStatusSummary::progressTimeout()
{
    // After showing a waiting report the timer keeps running, so the next report also waits for
    // its tick. A tick that finds nothing waiting stops it, and the report after that is shown at
    // once.
    if (!_hasPendingProgress) {
        _progressTimer.stop();
        return;
    }
    _hasPendingProgress = false;
    showProgress(_pendingProgress);
}

void SyncStatusSummary::dropPendingProgress()
{
    // The timer is left running, so progress arriving right after a state change still waits for
    // the next tick.
    _hasPendingProgress = false;
}

void SyncStatusSummary::showProgress(const ProgressFigures &figures)
{
    const qint64 completedSize = figures.completedSize;
    const qint64 currentFile = figures.currentFile;
    const qint64 completedFiles = figures.completedFiles;
    // The totals are raised to at least what is already done or under way, so the row cannot say
    // "5 of 3" when a report's totals lag behind.
    const qint64 totalSize = std::max(figures.totalSize, completedSize);
    const qint64 fileCount = std::max(figures.totalFiles, currentFile);

    setTotalFiles(fileCount);

    double percent = 0;
    if (fileCount >= 1) {
        // Bytes and file counts are added together, so empty files move the bar too. With 300 of
        // 900 bytes and 1 of 3 files done, 301 / 903 rounds to 33 percent and the property becomes
        // 0.33. Without files the division is skipped, as its divisor could be zero.
        percent = std::round(double(completedSize + completedFiles) / double(totalSize + fileCount) * 100.0);
        percent = std::clamp(percent, 0.0, 100.0);
    }
    setSyncProgress(percent / 100.0);

    if (totalSize > 0) {
        const QString completed = Utility::octetsToString(completedSize);
        const QString total = Utility::octetsToString(totalSize);
        if (figures.trustEta) {
            setSyncStatusDetailString(
                tr("%1 of %2 · %3 left").arg(completed, total, Utility::durationToDescriptiveString1(figures.eta)));
        } else {
            setSyncStatusDetailString(tr("%1 of %2").arg(completed, total));
        }
    }

    if (fileCount > 0)
        setSyncStatusString(tr("Syncing file %1 of %2").arg(currentFile).arg(fileCount));
}

void SyncStatusSummary::onAccountStateChanged()
{
    // Signing out from another state than connected, and back, changes no connection flag.
    if (_accountState && (_accountState->isSignedOut() || _signedOutShown)) {
        // The flag is cleared before the state is worked out again; showSignedOut() sets it once
        // more if the account is still signed out. Other state changes are left to
        // isConnectedChanged and the folders.
        _signedOutShown = false;
        showIdleState();
    }
}

// Dereferences the account without a check, so callers must have found it non-null and signed out,
// as both do.
void SyncStatusSummary::showSignedOut()
{
    dropPendingProgress();
    _signedOutShown = true;
    setSyncing(false);
    setTotalFiles(0);
    setSyncStatusString(tr("Signed out"));
    setSyncStatusDetailString(_accountState->credentialsWereRejected()
            ? tr("The server refused the password. Log in to go on syncing.")
            : tr("Log in to go on syncing."));
    setSyncIcon(Theme::instance()->folderOffline());
}

void SyncStatusSummary::onFolderStateChanged(const Folder *folder)
{
    // The account is judged before the folder: signed out first, because it has its own text and
    // login hint, then offline. Either one returns before the folder's result is read, so the set
    // of failed folders stays as it was.
    dropPendingProgress();
    if (_accountState && _accountState->isSignedOut()) {
        showSignedOut();
        return;
    }
    if (_accountState && !_accountState->isConnected()) {
        setSyncing(false);
        setTotalFiles(0);
        setSyncStatusString(tr("Offline"));
        setSyncStatusDetailString(QString());
        if (_accountState->state() == AccountState::NeedToSignTermsOfService)
            setSyncStatusDetailString(tr("You need to accept the terms of service"));
        setSyncIcon(Theme::instance()->folderOffline());
        return;
    }

    const SyncResult result = folder->syncResult();
    SyncResult::Status status = result.status();
    // The counts decide between success and problem, not the reported status: Success with one old
    // conflict becomes Problem, and Problem with no conflicts or errors becomes Success. A folder
    // with no result yet, or still preparing, counts as running.
    switch (status) {
    case SyncResult::Success:
    case SyncResult::Problem:
        // Unresolved conflicts and files the run kept back are problems; merely ignored files are not.
        status = result.numNewConflictItems() + result.numOldConflictItems() > 0 || result.numErrorItems() > 0
            ? SyncResult::Problem
            : SyncResult::Success;
        break;
    case SyncResult::Undefined:
    case SyncResult::SyncPrepare:
        status = SyncResult::SyncRunning;
        break;
    default:
        break;
    }

    // Running and paused leave the set alone, so a folder that failed once stays in it until a run
    // of its own succeeds or load() clears the set.
    switch (status) {
    case SyncResult::Success:
        _failedFolderAliases.erase(folder->alias());
        break;
    case SyncResult::Problem:
    case SyncResult::Error:
    case SyncResult::SetupError:
        _failedFolderAliases.insert(folder->alias());
        break;
    default:
        break;
    }

    showSyncStatus(status);
}

void SyncStatusSummary::showSyncStatus(SyncResult::Status status)
{
    switch (status) {
    case SyncResult::Undefined:
    case SyncResult::Problem:
        setSyncing(false);
        setTotalFiles(0);
        setSyncStatusString(tr("Some files could not be synced!"));
        setSyncStatusDetailString(tr("See below for warnings"));
        setSyncIcon(Theme::instance()->warning());
        break;
    case SyncResult::NotYetStarted:
    case SyncResult::SyncRunning:
        setSyncing(true);
        // The end states reset the count to zero, so a positive count means that progress with
        // files has already been shown for this run.
        setSyncStatusString(_totalFiles > 0 ? tr("Syncing changes") : tr("Checking folder changes"));
        setSyncStatusDetailString(QString());
        setSyncIcon(Theme::instance()->sync());
        break;
    case SyncResult::SyncAbortRequested:
    case SyncResult::Paused:
        setSyncing(false);
        setTotalFiles(0);
        setSyncStatusString(tr("Sync paused"));
        setSyncStatusDetailString(QString());
        setSyncIcon(Theme::instance()->pause());
        break;
    case SyncResult::Error:
    case SyncResult::SetupError:
        setSyncing(false);
        setTotalFiles(0);
        setSyncStatusString(tr("Some files couldn't be synced!"));
        setSyncStatusDetailString(tr("See below for errors"));
        setSyncIcon(Theme::instance()->error());
        break;
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
        // A failed folder keeps its warning or error on show until it succeeds itself.
        if (!_failedFolderAliases.empty())
            break;
        setSyncing(false);
        setTotalFiles(0);
        setSyncStatusString(tr("All synced!"));
        setSyncStatusDetailString(QString());
        setSyncIcon(Theme::instance()->ok());
        break;
    }
}

// Also the slot for a changed connection, so it works out signed out, offline or synced afresh
// each time. No account at all is shown as synced.
void SyncStatusSummary::showIdleState()
{
    dropPendingProgress();
    if (_accountState && _accountState->isSignedOut()) {
        showSignedOut();
        return;
    }
    setSyncing(false);
    setTotalFiles(0);
    setSyncStatusDetailString(QString());
    if (!_accountState || _accountState->isConnected()) {
        setSyncStatusString(tr("All synced!"));
        setSyncIcon(Theme::instance()->syncStatusOk());
    } else {
        setSyncStatusString(tr("Offline"));
        setSyncIcon(Theme::instance()->folderOffline());
    }
}

// Like the setters below, stores and signals a real change only, so showing the same state twice
// causes no QML updates. Exact comparison works here because showProgress() rounds to whole
// percents.
void SyncStatusSummary::setSyncProgress(double value)
{
    if (!std::isnan(_progress) && _progress == value)
        return;
    _progress = value;
    emit syncProgressChanged();
}

void SyncStatusSummary::setSyncIcon(const QUrl &value)
{
    if (_syncIcon == value)
        return;
    _syncIcon = value;
    emit syncIconChanged();
}

void SyncStatusSummary::setSyncing(bool value)
{
    if (_isSyncing == value)
        return;
    _isSyncing = value;
    emit syncingChanged();
}

void SyncStatusSummary::setSyncStatusString(const QString &value)
{
    if (_syncStatusString == value)
        return;
    _syncStatusString = value;
    emit syncStatusStringChanged();
}

void SyncStatusSummary::setSyncStatusDetailString(const QString &value)
{
    if (_syncStatusDetailString == value)
        return;
    _syncStatusDetailString = value;
    emit syncStatusDetailStringChanged();
}

void SyncStatusSummary::setTotalFiles(qint64 value)
{
    if (_totalFiles == value)
        return;
    _totalFiles = value;
    emit totalFilesChanged();
}

} // namespace Kiv
