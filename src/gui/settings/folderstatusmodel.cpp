/*
 * Tree model of an account's sync folders, with the server's sub-folders listed below them on
 * demand and, usually, a last row for adding a folder. setAccountState() rebuilds the top level;
 * fetchMore() starts a listing job that ends in updateDirectories() or listingFailed(). An index
 * carries a pointer to its parent's record, so records may be moved or dropped only between the
 * matching begin and end calls of the model. Ticks set through setData() stay in memory until
 * slotApplySelectiveSync() turns them into the folder journal's selective sync lists. Sync signals
 * run alongside and update the progress texts kept in each folder's record.
 */
#include "settings/folderstatusmodel.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountstate.h"
#include "config/theme.h"
#include "encryption/clientsideencryption.h"
#include "engine/progressdispatcher.h"
#include "engine/syncresult.h"
#include "folders/folder.h"
#include "folders/folderlocalchanges.h"
#include "folders/folderman.h"
#include "network/lscoljob.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QNetworkReply>
#include <QSet>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <set>

namespace Kiv {

Q_LOGGING_CATEGORY(lcFolderStatus, "corvane.gui.folder.model", QtInfoMsg)

namespace {

/// Broken internal expectations are logged and processing goes on.
void softAssert(bool condition, const char *text)
{
    if (!condition)
        qCCritical(lcFolderStatus) << "ASSERT:" << text;
}

// Problem counts as finished too, so callers that need a clean result must also look at the error
// and conflict counts. A run that ended in Error does not count.
bool isFinishedStatus(SyncResult::Status status)
{
    return status == SyncResult::Success || status == SyncResult::Problem;
}

// New and old conflicts are added up, so the warning does not vanish just because the last run
// found no new ones.
int conflictCount(const SyncResult &result)
{
    return result.numNewConflictItems() + result.numOldConflictItems();
}

// Keeps the tooltip short. With 14 items it shows 10 lines and then "… and 4 more"; with exactly
// 10 items the loop ends before the check can add that last line.
constexpr int keptBackLinesInToolTip = 10;

/// One line for a row saying how many files the last run kept back and why, or empty.
QString keptBackSummary(const SyncResult &result)
{
    const QList<SyncFileItemPtr> items = result.errorItems();
    if (items.isEmpty())
        return {};
    const SyncFileItemPtr &first = items.first();
    const QString file = QDir::toNativeSeparators(first->destination());
    // Both values go into one arg() call, which fills the placeholders in a single pass. Chained
    // calls would also replace a "%2" that happens to be part of a file name.
    if (items.size() == 1)
        return FolderStatusModel::tr("%1 could not be synced: %2").arg(file, first->_errorString);
    return FolderStatusModel::tr("%n files could not be synced, %1 among them: %2", "", int(items.size()))
        .arg(file, first->_errorString);
}

/// Each kept-back file with its reason, one a line.
QString keptBackDetails(const SyncResult &result)
{
    const QList<SyncFileItemPtr> items = result.errorItems();
    QStringList lines;
    for (const SyncFileItemPtr &item : items) {
        if (lines.size() == keptBackLinesInToolTip) {
            lines.append(FolderStatusModel::tr("… and %n more", "", int(items.size()) - keptBackLinesInToolTip));
            break;
        }
        lines.append(QDir::toNativeSeparators(item->destination()) + QStringLiteral(": ") + item->_errorString);
    }
    return lines.join(QLatin1Char('\n'));
}

/// The path without its one trailing "/".
QString withoutTrailingSlash(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path;
}

// The trailing slash has to go first: "a/b/" would otherwise split into a last part that is empty
// instead of "b". For "/" the result is an empty string.
QString lastPathPart(const QString &path)
{
    return withoutTrailingSlash(path).split(QLatin1Char('/')).last();
}

} // namespace

FolderStatusModel::FolderStatusModel(FolderMan *folderMan, QObject *parent)
    : QAbstractItemModel(parent)
    , _folderMan(folderMan)
{
}

FolderStatusModel::~FolderStatusModel() = default;

FolderMan *FolderStatusModel::folderMan() const
{
    return _folderMan;
}

// ---- Set-up ---------------------------------------------------------------------------------------

void FolderStatusModel::setAccountState(const AccountState *accountState)
{
    // Connected as a unique connection because resetFolders() runs this method again for the same
    // account; without it, one signal would start several listings.
    if (accountState) {
        const AccountPtr account = accountState->account();
        if (account && account->e2e()) {
            connect(account->e2e(), &ClientSideEncryption::initializationFinished, this,
                &FolderStatusModel::e2eInitializationFinished, Qt::UniqueConnection);
        }
    }

    // From here to endResetModel() the indexes handed out earlier point at records that are being
    // destroyed. Ending the reset invalidates persistent indexes too, which is how a listing still
    // under way finds that its row is gone.
    beginResetModel();
    _dirty = false;
    _folders.clear();
    _fetchingItems.clear();
    _accountState = accountState;

    FolderMan *folderMan = _folderMan;
    if (folderMan) {
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &FolderStatusModel::slotFolderSyncStateChange,
            Qt::UniqueConnection);
        connect(folderMan, &FolderMan::scheduleQueueChanged, this, &FolderStatusModel::slotFolderScheduleQueueChanged,
            Qt::UniqueConnection);
    }

    if (folderMan && accountState) {
        for (Folder *folder : folderMan->folderMap()) {
            // Only the folders of this account appear; the folder manager's map may hold those of
            // other accounts too.
            if (folder->accountState().data() != accountState)
                continue;
            SubFolderInfo info;
            info._name = folder->alias();
            // The folder row itself starts partially checked. This makes updateDirectories() read
            // the blacklist for its children and makes createBlackList() descend into them,
            // instead of settling the whole tree at the top.
            info._path = QStringLiteral("/");
            info._folder = folder;
            info._checkState = Qt::PartiallyChecked;
            _folders.append(info);

            // Folders listed again keep one connection each.
            disconnect(folder, &Folder::progressInfo, this, nullptr);
            disconnect(folder, &Folder::newBigFolderDiscovered, this, nullptr);
            // Unique connections do not work with lambdas, so the disconnect above does that job.
            // The lambda is needed because the handlers have to know which folder the signal came
            // from.
            connect(folder, &Folder::progressInfo, this,
                [this, folder](const ProgressInfo &progress) { setProgress(folder, progress); });
            connect(folder, &Folder::newBigFolderDiscovered, this, [this, folder] { newBigFolder(folder); });
        }
    }

    // Ordered by the displayed remote path, ignoring case. The row paths are filled in afterwards
    // since they store each record's final position, which parent() relies on.
    std::sort(_folders.begin(), _folders.end(), [](const SubFolderInfo &a, const SubFolderInfo &b) {
        return a._folder->displayRemotePath().compare(b._folder->displayRemotePath(), Qt::CaseInsensitive) < 0;
    });
    for (int row = 0; row < _folders.count(); ++row)
        _folders[row]._rowPath = {row};

    endResetModel();
    emit dirtyChanged();

    // Listing starts only after the reset has ended, as it can remove and insert rows, which is
    // not allowed inside a reset. While the account is not connected canFetchMore() refuses and
    // the folders stay unlisted.
    for (int row = 0; row < _folders.count(); ++row) {
        const QModelIndex folderIndex = index(row);
        if (canFetchMore(folderIndex))
            fetchMore(folderIndex);
    }
}

// A full reset: unsaved ticks, listed sub-folders and progress texts are dropped, and the ticks
// come back from the journal with the next listing.
void FolderStatusModel::resetFolders()
{
    setAccountState(_accountState);
}

// ---- Lookups --------------------------------------------------------------------------------------

FolderStatusModel::ItemKind FolderStatusModel::itemKind(const QModelIndex &index) const
{
    // The pointer in the index belongs to the parent's record, not to the row's own, and is null
    // on the top level. A parent showing a label has that label as its single child, so the kind
    // follows from the parent alone.
    if (const auto *parentInfo = static_cast<const SubFolderInfo *>(index.internalPointer()))
        return parentInfo->hasLabel() ? LabelItem : SubFolderItem;
    return index.row() < _folders.count() ? SyncFolderItem : AddFolderItem;
}

// Turns an index into its record, or null for label rows, the add row, rows out of range and
// indexes of another model. The pointer leads into a list, so it must not be kept across a change
// of that list.
FolderStatusModel::SubFolderInfo *FolderStatusModel::infoForIndex(const QModelIndex &index) const
{
    if (!index.isValid() || index.model() != this)
        return nullptr;
    if (auto *parentInfo = static_cast<SubFolderInfo *>(index.internalPointer())) {
        if (parentInfo->hasLabel() || index.row() < 0 || index.row() >= parentInfo->_subs.count())
            return nullptr;
        return &parentInfo->_subs[index.row()];
    }
    if (index.row() < 0 || index.row() >= _folders.count())
        return nullptr;
    return const_cast<SubFolderInfo *>(&_folders.at(index.row()));
}

QModelIndex FolderStatusModel::indexForPath(Folder *folder, const QString &path) const
{
    if (!folder)
        return {};

    // Resolves the path from the left by recursion. For "a/b" it first finds "a", then looks for
    // "b" among its children; for "a/b/" the recursive call has already found "a/b", so its result
    // is returned as it is. An empty path means the folder row.
    const int slashPos = path.lastIndexOf(QLatin1Char('/'));
    if (slashPos == -1) {
        const int row = folderRow(folder);
        if (row < 0)
            return {};
        if (path.isEmpty())
            return index(row);
        const SubFolderInfo &folderInfo = _folders.at(row);
        for (int i = 0; i < folderInfo._subs.count(); ++i) {
            if (folderInfo._subs.at(i)._name == path)
                return index(i, 0, index(row));
        }
        return {};
    }

    const QModelIndex parentIndex = indexForPath(folder, path.left(slashPos));
    // Finds only rows that are already listed: below a sub-folder that has not been fetched the
    // search ends with an invalid index and starts no listing.
    if (!parentIndex.isValid() || slashPos == path.size() - 1)
        return parentIndex;
    const SubFolderInfo *parentInfo = infoForIndex(parentIndex);
    if (!parentInfo)
        return {};
    const QString name = path.mid(slashPos + 1);
    for (int i = 0; i < parentInfo->_subs.count(); ++i) {
        if (parentInfo->_subs.at(i)._name == name)
            return index(i, 0, parentIndex);
    }
    return {};
}

bool FolderStatusModel::hasEncryptedAncestor(const QModelIndex &index) const
{
    // Starts at the parent, so the row's own encryption does not count. Callers use this to tell
    // an encrypted folder, which can be chosen, from what lies inside it, which cannot.
    for (QModelIndex ancestor = parent(index); ancestor.isValid(); ancestor = parent(ancestor)) {
        const SubFolderInfo *info = infoForIndex(ancestor);
        if (info && itemKind(ancestor) == SubFolderItem && info->_isEncrypted)
            return true;
    }
    return false;
}

int FolderStatusModel::folderRow(const Folder *folder) const
{
    if (!folder)
        return -1;
    for (int row = 0; row < _folders.count(); ++row) {
        if (_folders.at(row)._folder == folder)
            return row;
    }
    return -1;
}

// ---- Tree navigation ------------------------------------------------------------------------------

QModelIndex FolderStatusModel::index(int row, int column, const QModelIndex &parent) const
{
    // hasIndex() checks against rowCount() and columnCount(), so rowCount() decides which rows
    // exist, the label and add rows included.
    if (!hasIndex(row, column, parent))
        return {};
    if (!parent.isValid())
        return createIndex(row, column, nullptr);
    SubFolderInfo *parentInfo = infoForIndex(parent);
    if (!parentInfo)
        return {};
    if (!parentInfo->hasLabel() && row >= parentInfo->_subs.count())
        return {};
    // Stores the parent's record. infoForIndex() then picks the child by row number, which also
    // gives label rows a valid index although they have no record of their own.
    return createIndex(row, column, parentInfo);
}

QModelIndex FolderStatusModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    const auto *parentInfo = static_cast<const SubFolderInfo *>(child.internalPointer());
    if (!parentInfo)
        return {};

    // The row path of the parent's record leads back up. For {2, 0, 5} the parent is row 5 below
    // row 0 of folder 2; its index needs the record one level higher, so the loop stops one short
    // of the end and walks folder 2, then row 0. A path of one entry is a top-level row and gets a
    // null pointer.
    const QList<int> &pathIdx = parentInfo->_rowPath;
    if (pathIdx.isEmpty())
        return {};
    if (pathIdx.count() == 1)
        return createIndex(pathIdx.at(0), 0, nullptr);

    if (pathIdx.at(0) >= _folders.count()) {
        softAssert(false, "pathIdx.at(0) < _folders.count()");
        return {};
    }
    const SubFolderInfo *info = &_folders.at(pathIdx.at(0));
    for (int i = 1; i < pathIdx.count() - 1; ++i) {
        if (pathIdx.at(i) >= info->_subs.count()) {
            softAssert(false, "pathIdx.at(i) < info->_subs.count()");
            return {};
        }
        info = &info->_subs.at(pathIdx.at(i));
    }
    return createIndex(pathIdx.last(), 0, const_cast<SubFolderInfo *>(info));
}

int FolderStatusModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid()) {
        // A theme limited to a single sync folder loses the add row once a folder exists.
        // Otherwise one row more than the number of folders is reported, which itemKind()
        // recognises by its position.
        if (Theme::instance()->singleSyncFolder() && !_folders.isEmpty())
            return _folders.count();
        return _folders.count() + 1;
    }
    if (parent.column() > 0)
        return 0;
    const SubFolderInfo *info = infoForIndex(parent);
    if (!info || itemKind(parent) == LabelItem)
        return 0;
    // The label stands in for the children while a listing takes long or has failed, so it is the
    // only row then.
    if (info->hasLabel())
        return 1;
    return info->_subs.count();
}

int FolderStatusModel::columnCount(const QModelIndex &) const
{
    return 1;
}

bool FolderStatusModel::hasChildren(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return true;
    const SubFolderInfo *info = infoForIndex(parent);
    if (!info)
        return false;
    if (info->hasLabel())
        return true;
    // Reports children before they are known, so that the view offers to expand the row; expanding
    // is what leads to fetchMore(). Once the listing is in, the real number of children decides.
    if (!info->_isFetched)
        return true;
    return !info->_subs.isEmpty();
}

// ---- Lazy listing ---------------------------------------------------------------------------------

bool FolderStatusModel::canFetchMore(const QModelIndex &parent) const
{
    if (!_accountState || _accountState->state() != AccountState::Connected)
        return false;
    const SubFolderInfo *info = infoForIndex(parent);
    // A failed listing blocks further automatic ones; otherwise a view that keeps asking would
    // send request after request. reloadSubFolders() clears the error and tries again.
    return info && !info->_isFetched && !info->_fetchingJob && !info->_hasFetchError;
}

void FolderStatusModel::fetchMore(const QModelIndex &parent)
{
    SubFolderInfo *info = infoForIndex(parent);
    // Does not test for an earlier error, unlike canFetchMore(), so a direct call can start a new
    // attempt. The account may be gone by now and is checked separately.
    if (!info || info->_isFetched || info->_fetchingJob || !info->_folder || !_accountState)
        return;
    const AccountPtr account = _accountState->account();
    if (!account)
        return;

    // Removes an error label left from an earlier attempt, since updateDirectories() expects to
    // find no child rows except a label added during this listing.
    clearSubs(info, parent);

    QString path = info->_folder->remotePathWithTrailingSlash();
    // The server knows an encrypted folder by its mangled name, so the listing asks for that one.
    // The plain path in _path serves for display and local paths.
    const QString relative = info->_isEncrypted && !info->_mangledPath.isEmpty() ? info->_mangledPath : info->_path;
    // The root's "/" is left out because the remote path already ends in a slash: "/Docs/" and
    // "a/b/" give "/Docs/a/b/", while the root stays "/Docs/".
    if (relative != QLatin1String("/"))
        path += relative;

    auto *job = new LsColJob(account, path);
    // Marks the record as being listed, so that canFetchMore() and fetchMore() turn down a second
    // request for the same row.
    info->_fetchingJob = job;
    job->setProperties(
        {QByteArrayLiteral("resourcetype"), Dav::serverProperty("size"), Dav::serverProperty("permissions"),
            Dav::serverProperty("is-mount-root"), Dav::serverProperty("fileid"), Dav::serverProperty("is-encrypted")});
    job->setTimeout(listingTimeoutMs);
    // The handlers share this object: gather() collects the flags entry by entry, and
    // updateDirectories() reads them once the list of sub-folders arrives. The persistent index in
    // it follows the row if rows above it come or go.
    auto listing = std::make_shared<Listing>();
    listing->parent = QPersistentModelIndex(parent);
    connect(job, &LsColJob::directoryListingIterated, this,
        [listing](const QString &href, const QMap<QString, QString> &properties) {
            listing->gather(href, properties);
        });
    connect(job, &LsColJob::directoryListingSubfolders, this,
        [this, job, listing](const QStringList &list) { updateDirectories(job, *listing, list); });
    connect(job, &LsColJob::finishedWithError, this,
        [this, job, listing](QNetworkReply *reply) { listingFailed(job, listing->parent, reply); });
    job->start();

    // The clock and the delayed call work together: slotShowFetchProgress() adds the waiting label
    // only if the listing is still running then, so fast answers do not make a label flash up.
    _fetchingItems[listing->parent].start();
    QTimer::singleShot(fetchingLabelDelayMs, this, &FolderStatusModel::slotShowFetchProgress);
}

void FolderStatusModel::Listing::gather(const QString &href, const QMap<QString, QString> &properties)
{
    softAssert(!href.endsWith(QLatin1Char('/')), "!href.endsWith(QLatin1Char('/'))");
    if (href.endsWith(QLatin1Char('/')))
        qCCritical(lcFolderStatus) << "LsColXMLParser::parse should remove the trailing slash before calling us.";
    const auto permission = properties.constFind(QStringLiteral("permissions"));
    // A permission string containing "M" marks a mount. Entries without the property are not
    // stored, and looking them up later yields false, as with the encryption flag below.
    if (permission != properties.cend())
        mounted.insert(href, permission.value().contains(QLatin1Char('M')));
    const auto encryptedFlag = properties.constFind(QStringLiteral("is-encrypted"));
    if (encryptedFlag != properties.cend())
        encrypted.insert(href, encryptedFlag.value() == QLatin1String("1"));
}

void FolderStatusModel::slotShowFetchProgress()
{
    for (auto it = _fetchingItems.begin(); it != _fetchingItems.end();) {
        // Every listing sets its own timer, but each call looks at all entries. One that has
        // waited 800 ms or less stays in the map for a later call.
        if (it.value().elapsed() <= 800) {
            ++it;
            continue;
        }
        const QPersistentModelIndex &persistentIndex = it.key();
        if (persistentIndex.isValid()) {
            const QModelIndex idx = persistentIndex;
            SubFolderInfo *info = infoForIndex(idx);
            if (info && info->_fetchingJob) {
                // With a label row already present just its text changes, so no row may be
                // announced. Otherwise the flag has to be set between begin and end, because
                // rowCount() reads the record's label state.
                if (info->hasLabel()) {
                    info->_showsFetchingLabel = true;
                } else {
                    beginInsertRows(idx, 0, 0);
                    info->_showsFetchingLabel = true;
                    endInsertRows();
                }
            }
        }
        // The entry has done its job even if the listing is already over or the row has gone, so
        // it is removed in those cases as well.
        it = _fetchingItems.erase(it);
    }
}

void FolderStatusModel::updateDirectories(const LsColJob *job, const Listing &listing, const QStringList &list)
{
    const QModelIndex idx = listing.parent;
    // After a reset or the removal of the row this index is invalid, infoForIndex() returns null
    // and the late answer is dropped.
    SubFolderInfo *parentInfo = infoForIndex(idx);
    if (!parentInfo)
        return;
    softAssert(parentInfo->_fetchingJob == job, "parentInfo->_fetchingJob == job");
    softAssert(parentInfo->_subs.isEmpty(), "parentInfo->_subs.isEmpty()");
    if (!parentInfo->_subs.isEmpty())
        return; // the record's children are not this listing's to replace

    // The label row has to be removed before the real children are announced, as both start at row
    // 0.
    if (parentInfo->hasLabel()) {
        beginRemoveRows(idx, 0, 0);
        parentInfo->_hasFetchError = false;
        parentInfo->_showsFetchingLabel = false;
        endRemoveRows();
    }
    parentInfo->_fetchErrorText.clear();
    parentInfo->_fetchingJob = nullptr;
    // The record counts as listed from here on, also when the journal cannot be read below or the
    // folder turns out to have no sub-folders. This keeps the view from asking again.
    parentInfo->_isFetched = true;

    Folder *folder = parentInfo->_folder;
    if (!folder)
        return;

    bool ok1 = true;
    bool ok2 = true;
    SyncJournalDb *journal = folder->journal();
    QStringList selectiveSyncBlackList;
    // The blacklist matters only for a partially checked parent; with any other state the children
    // simply inherit it, so ok1 stays true and the list stays empty.
    if (parentInfo->_checkState == Qt::PartiallyChecked)
        selectiveSyncBlackList = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok1);
    const QStringList undecidedList = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok2);
    if (!ok1 || !ok2) {
        qCWarning(lcFolderStatus) << "Could not retrieve selective sync info from journal";
        // Without both lists the ticks could not be trusted, and saving them later would overwrite
        // the user's choice, so no children are added.
        return;
    }

    // Holds the undecided entries inside the listed folder, sorted so that lower_bound() works on
    // them. Entries that match a listed sub-folder are taken out as the loop goes on; what remains
    // at the end has vanished from the server.
    std::set<QString> selectiveSyncUndecidedSet;
    for (const QString &entry : undecidedList) {
        if (entry.startsWith(parentInfo->_path) || parentInfo->_path == QLatin1String("/"))
            selectiveSyncUndecidedSet.insert(entry);
    }

    QStringList sortedSubfolders = list;
    // The listing names the listed folder itself first. Left in, it would appear as its own child.
    if (!sortedSubfolders.isEmpty())
        sortedSubfolders.removeFirst(); // the folder itself
    Utility::sortFilenames(sortedSubfolders);

    const QString pathToRemove = Utility::trailingSlashPath(folder->remoteFolderUrl().path(QUrl::FullyDecoded));
    QList<int> undecidedIndexes;
    QList<SubFolderInfo> newSubs;
    newSubs.reserve(sortedSubfolders.size());
    for (const QString &path : std::as_const(sortedSubfolders)) {
        // Makes the server path relative to the sync folder's remote root. With a root of
        // "/dav/Docs/" the path "/dav/Docs/a/b/" becomes "a/b/", the form the selective sync lists
        // are compared with.
        const QString relativePath = path.startsWith(pathToRemove) ? path.mid(pathToRemove.size()) : path;
        if (relativePath.isEmpty() || folder->isRelativePathExcluded(relativePath))
            continue;

        SubFolderInfo newInfo = listedSubFolder(*parentInfo, *job, listing, path, relativePath);
        newInfo._rowPath = parentInfo->_rowPath;
        // The number of records collected so far is the row this one will get. Skipped and
        // excluded paths leave no gaps, so the row path stays correct.
        newInfo._rowPath.append(newSubs.size());
        newInfo._checkState = listedCheckState(Qt::CheckState(parentInfo->_checkState), selectiveSyncBlackList,
            relativePath);

        // The first entry not smaller than the path is either the path itself or, if one exists,
        // an entry below it, because strings that extend a prefix sort directly after it.
        auto it = selectiveSyncUndecidedSet.lower_bound(relativePath);
        if (it != selectiveSyncUndecidedSet.end()) {
            if (*it == relativePath) {
                newInfo._isUndecided = true;
                selectiveSyncUndecidedSet.erase(it);
            } else if (it->startsWith(relativePath)) {
                // Something undecided lies deeper down, in a level not yet listed. The row is
                // remembered so the view can be asked to open it, which leads to the listing that
                // will mark the entry.
                undecidedIndexes.append(newSubs.size());
                // Everything below this sub-folder: up to the path with its last character incremented.
                QString upperBound = relativePath;
                // For "a/" the bound is "a0", since "0" follows "/" in the character table.
                // Entries such as "a/b/" and "a/c/" lie below it and are erased together, so they
                // are not mistaken for vanished ones.
                upperBound[upperBound.size() - 1] = QChar(upperBound.at(upperBound.size() - 1).unicode() + 1);
                selectiveSyncUndecidedSet.erase(it, selectiveSyncUndecidedSet.lower_bound(upperBound));
            }
        }
        newSubs.append(newInfo);
    }

    // An empty range must not be announced, hence the test. The list is moved in whole between
    // begin and end, so the view sees the rows and their records appear together.
    if (!newSubs.isEmpty()) {
        beginInsertRows(idx, 0, newSubs.size() - 1);
        parentInfo->_subs = std::move(newSubs);
        endInsertRows();
    }

    // Emitted after the insertion because index() gives an invalid result for rows that do not
    // exist yet.
    for (const int row : std::as_const(undecidedIndexes))
        emit suggestExpand(index(row, 0, idx));

    forgetVanishedUndecided(journal, undecidedList, selectiveSyncUndecidedSet);
}

FolderStatusModel::SubFolderInfo FolderStatusModel::listedSubFolder(const SubFolderInfo &parentInfo,
    const LsColJob &job, const Listing &listing, const QString &path, const QString &relativePath) const
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    const ClientSideEncryption *e2e = account ? account->e2e() : nullptr;

    SubFolderInfo info;
    info._folder = parentInfo._folder;
    // The flags were stored under paths without a trailing slash, so the lookup needs the same
    // form. Sizes and file ids are looked up under the path just as it was listed.
    const QString key = withoutTrailingSlash(path);
    info._isMounted = listing.mounted.value(key);
    info._isEncrypted = listing.encrypted.value(key);
    info._path = relativePath;
    // Encrypted on the server while the encryption of this account is not set up yet.
    // e2eInitializationFinished() lists everything again later, which works this out anew.
    info._cannotDecrypt = info._isEncrypted && e2e && !e2e->isInitialized();

    SyncJournalFileRecord record;
    // Asks the journal whether the listed name is the mangled name of a known encrypted folder. On
    // failure the record stays invalid and the server's name is shown instead.
    if (!parentInfo._folder->journal()->getFileRecordByE2eMangledName(withoutTrailingSlash(relativePath), &record)) {
        qCWarning(lcFolderStatus) << "Could not get file record by E2E Mangled Name from local DB"
                                  << withoutTrailingSlash(relativePath);
    }
    if (record.isValid()) {
        info._name = lastPathPart(record.path());
        // From here the record has two paths: the server's one is kept for listing the folder's
        // contents, and the readable one from the journal replaces it everywhere else.
        if (record.isE2eEncrypted() && !record._e2eMangledName.isEmpty()) {
            info._mangledPath = relativePath;
            info._path = record.path();
        }
        // The slash keeps prefix comparisons exact: "a/" matches "a/b/" but not "ab/".
        if (!info._path.endsWith(QLatin1Char('/')))
            info._path += QLatin1Char('/');
    } else {
        info._name = lastPathPart(relativePath);
    }
    info._fileId = job.fileIds().value(path);
    // A size of -1 means unknown, and subFolderData() then shows the name alone. A real size of 0
    // is still displayed.
    info._size = job.sizes().value(path, -1);
    return info;
}

Qt::CheckState FolderStatusModel::listedCheckState(Qt::CheckState parentState, const QStringList &blackList,
    const QString &relativePath)
{
    // Under a fully ticked or unticked parent there is nothing to look up: the child takes the
    // same state.
    if (parentState != Qt::PartiallyChecked)
        return parentState;
    Qt::CheckState state = Qt::Checked;
    // With a blacklist of "a/b/", the folder "a/" becomes partially checked, "a/b/" unchecked and
    // "c/" stays checked. The loop goes on after a partial match because a later entry may name
    // the folder itself, which wins. An entry "/" unticks everything.
    for (const QString &entry : blackList) {
        if (entry == relativePath || entry == QLatin1String("/"))
            return Qt::Unchecked;
        if (entry.startsWith(relativePath))
            state = Qt::PartiallyChecked;
    }
    return state;
}

void FolderStatusModel::forgetVanishedUndecided(SyncJournalDb *journal, const QStringList &undecidedList,
    const std::set<QString> &vanished)
{
    // Undecided folders inside the listed folder that the server no longer has.
    if (vanished.empty())
        return;
    QStringList remaining;
    for (const QString &entry : undecidedList) {
        if (vanished.find(entry) == vanished.end())
            remaining.append(entry);
    }
    // Entries can only have been left out, so comparing the sizes is enough to see a change. The
    // journal is not written and no signal is sent when nothing vanished.
    if (remaining.size() != undecidedList.size()) {
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, remaining);
        emit dirtyChanged();
    }
}

void FolderStatusModel::listingFailed(LsColJob *job, const QPersistentModelIndex &parent, QNetworkReply *reply)
{
    // The parent is invalid if the model was reset or the row removed while the request ran; there
    // is no row left to show the error on then.
    if (!reply || !parent.isValid())
        return;
    const QModelIndex idx = parent;
    SubFolderInfo *parentInfo = infoForIndex(idx);
    if (!parentInfo)
        return;
    qCWarning(lcFolderStatus) << "Listing of sub-folders failed:" << reply->errorString() << job->errorString();

    // Taken before clearSubs(), which detaches the job and schedules its deletion. clearSubs()
    // does not touch the error text, so it survives until the label is shown.
    parentInfo->_fetchErrorText = job->errorString();
    clearSubs(parentInfo, idx);

    // A folder the server no longer has counts as listed and empty instead of as an error, so no
    // label appears and no retry is needed.
    if (reply->error() == QNetworkReply::ContentNotFoundError) {
        parentInfo->_isFetched = true;
        return;
    }
    softAssert(!parentInfo->hasLabel(), "!parentInfo->hasLabel()");
    if (parentInfo->hasLabel()) {
        parentInfo->_hasFetchError = true;
        emit dataChanged(index(0, 0, idx), index(0, 0, idx));
        return;
    }
    // While the error row goes in, the record still names this listing, so that a view reacting to
    // the insertion does not start another one at once.
    parentInfo->_fetchingJob = job;
    // Inserting first and setting the flag inside the pair keeps rowCount() in step with what the
    // view is told.
    beginInsertRows(idx, 0, 0);
    parentInfo->_hasFetchError = true;
    endInsertRows();
    // The error flag set above now blocks automatic fetching in place of the job. The job was
    // already handed to deleteLater(), so the pointer must not stay in the record.
    parentInfo->_fetchingJob = nullptr;
}

// Brings a record back to the state before its first listing: no job, no rows, no label and not
// fetched. The caller passes the record together with its index, and both must belong to the same
// row.
void FolderStatusModel::clearSubs(SubFolderInfo *info, const QModelIndex &index)
{
    if (info->_fetchingJob) {
        // Cuts the connections first, so that an answer of the abandoned job can no longer reach
        // this model and fill in outdated children.
        disconnect(info->_fetchingJob, nullptr, this, nullptr);
        info->_fetchingJob->deleteLater();
        info->_fetchingJob = nullptr;
    }
    // A record shows either a label or its children, so one removal is enough. The flags and the
    // list change inside the begin and end pair because rowCount() depends on them.
    if (info->hasLabel()) {
        beginRemoveRows(index, 0, 0);
        info->_showsFetchingLabel = false;
        info->_hasFetchError = false;
        endRemoveRows();
    } else if (!info->_subs.isEmpty()) {
        beginRemoveRows(index, 0, info->_subs.count() - 1);
        info->_subs.clear();
        endRemoveRows();
    }
    // Only now: a view that reacts to the removal by fetching must not start a listing of rows
    // that are still about to go.
    info->_isFetched = false;
}

// Also the way to retry after a failed listing, since clearSubs() resets the error that keeps
// canFetchMore() from allowing a new one. Ticks below the row that were not applied are lost.
void FolderStatusModel::reloadSubFolders(const QModelIndex &index)
{
    SubFolderInfo *info = infoForIndex(index);
    if (!info)
        return;
    clearSubs(info, index);
    fetchMore(index);
}

void FolderStatusModel::e2eInitializationFinished(bool isNewMnemonicGenerated)
{
    Q_UNUSED(isNewMnemonicGenerated)
    for (int row = 0; row < _folders.count(); ++row) {
        // Listed again from the top, because names, lock icons and the "Could not decrypt!" notes
        // were worked out while encryption was not ready.
        const QModelIndex folderIndex = index(row);
        clearSubs(&_folders[row], folderIndex);
        fetchMore(folderIndex);
    }
}

// ---- Flags and data -------------------------------------------------------------------------------

Qt::ItemFlags FolderStatusModel::flags(const QModelIndex &index) const
{
    if (!_accountState || !index.isValid())
        return Qt::NoItemFlags;

    switch (itemKind(index)) {
    case LabelItem:
        return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    case SubFolderItem: {
        const SubFolderInfo *info = infoForIndex(index);
        if (!info || !info->_folder || !info->_folder->allowsSelectiveSync())
            return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
        // An encrypted folder syncs as a whole: what lies below it is shown, never chosen.
        if (hasEncryptedAncestor(index))
            return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
        const AccountPtr account = _accountState->account();
        // Checkable but not enabled: the box shows the state, yet the user cannot change it while
        // the account offers no client-side encryption.
        if (info->_isEncrypted && !(account && account->capabilities().clientSideEncryptionAvailable()))
            return Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
        return Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled;
    }
    case SyncFolderItem:
        // Not selectable and not checkable: the row's buttons and messages are handled through
        // clicks on its painted areas.
        return Qt::ItemIsEnabled;
    case AddFolderItem:
        // The add button can be used only while connected. A disabled row also makes the delegate
        // paint the button raised, whatever the mouse does.
        if (_accountState->isConnected())
            return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
        return Qt::ItemNeverHasChildren;
    }
    return Qt::NoItemFlags;
}

QVariant FolderStatusModel::data(const QModelIndex &index, int role) const
{
    // Refusing the edit role here covers all row kinds at once.
    if (!index.isValid() || role == Qt::EditRole)
        return {};

    switch (itemKind(index)) {
    case AddFolderItem:
        return addFolderItemData(role);
    case LabelItem:
        return labelItemData(index, role);
    case SubFolderItem:
        if (const SubFolderInfo *info = infoForIndex(index))
            return subFolderData(index, *info, role);
        return {};
    case SyncFolderItem:
        // syncFolderData() and its helpers use the folder without checking it, so rows whose
        // folder is gone must be stopped here.
        if (const SubFolderInfo *info = infoForIndex(index); info && info->_folder)
            return syncFolderData(index, *info, role);
        return {};
    }
    return {};
}

QVariant FolderStatusModel::addFolderItemData(int role) const
{
    // The delegate recognises the add row by this role; for the other row kinds the role has no
    // value and reads as false.
    if (role == FolderStatusModel::AddButtonRole)
        return true;
    // The delegate paints the button's text; a screen reader reads it from here.
    if (role == Qt::AccessibleTextRole)
        return QCoreApplication::translate("FolderStatusDelegate", "Add Folder Sync Connection");
    if (role == Qt::ToolTipRole || role == Qt::AccessibleDescriptionRole) {
        if (_accountState && _accountState->isConnected())
            return tr("Click this button to add a folder to synchronize.");
        return tr("You need to be connected to add a folder");
    }
    return {};
}

QVariant FolderStatusModel::labelItemData(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    // For a label the pointer in the index is the record whose listing it describes, so the error
    // text can be read from it directly. An error takes priority over the waiting text.
    const auto *parentInfo = static_cast<const SubFolderInfo *>(index.internalPointer());
    if (parentInfo->_hasFetchError)
        return QString(tr("Error while loading the list of folders from the server.") + QLatin1Char('\n')
            + parentInfo->_fetchErrorText);
    return tr("Fetching folder list from server …");
}

QVariant FolderStatusModel::subFolderData(const QModelIndex &index, const SubFolderInfo &info, int role) const
{
    const auto *parentInfo = static_cast<const SubFolderInfo *>(index.internalPointer());
    // The size is appended when it is known, as in "Photos (12 MB)"; a negative size leaves just
    // the name.
    const QString plainText = info._size < 0 ? info._name
                                             : tr("%1 (%2)").arg(info._name, Utility::octetsToString(info._size));
    switch (role) {
    case Qt::DisplayRole: {
        // The note appears on the topmost encrypted folder only, not on those inside it, and not
        // on an unticked one, which is not synced anyway.
        if (info._cannotDecrypt && info._checkState != Qt::Unchecked && !parentInfo->_isEncrypted)
            return QString(plainText + QStringLiteral(" - ") + tr("Could not decrypt!"));
        return plainText;
    }
    case Qt::ToolTipRole:
        // The tags make Qt treat the text as rich text, so the name has to be escaped; a folder
        // called "a<b>" would otherwise lose part of its name.
        return QString(QStringLiteral("<qt>") + Utility::escape(plainText) + QStringLiteral("</qt>"));
    case Qt::CheckStateRole:
        if (info._folder && info._folder->allowsSelectiveSync())
            return info._checkState;
        return {};
    case Qt::DecorationRole:
        return subFolderIcon(index, info);
    case Qt::ForegroundRole:
        // Red marks what needs the user's attention: a new folder nobody has decided on, or a
        // chosen encrypted one that cannot be read.
        if (info._isUndecided || (info._cannotDecrypt && info._checkState != Qt::Unchecked))
            return QColor(Qt::red);
        return {};
    case FileIdRole:
        return info._fileId;
    case FolderStatusModel::LocalPathRole:
        if (!info._folder)
            return {};
        return QString(info._folder->canonicalLocalPath() + info._path);
    default:
        return {};
    }
}

QIcon FolderStatusModel::subFolderIcon(const QModelIndex &index, const SubFolderInfo &info) const
{
    // The order decides: an unreadable encrypted folder shows the broken lock even though the next
    // test would match it as well. The last lock case is a non-empty folder that is not encrypted
    // itself but lies inside an encrypted one.
    if (info._cannotDecrypt && info._checkState != Qt::Unchecked)
        return QIcon(QStringLiteral(":/client/theme/lock-broken.svg"));
    if (info._isEncrypted)
        return QIcon(QStringLiteral(":/client/theme/lock-https.svg"));
    if (info._size > 0 && hasEncryptedAncestor(index))
        return QIcon(QStringLiteral(":/client/theme/lock-broken.svg"));
    return _iconProvider.icon(info._isMounted ? QAbstractFileIconProvider::Network : QAbstractFileIconProvider::Folder);
}

QVariant FolderStatusModel::syncFolderData(const QModelIndex &index, const SubFolderInfo &info, int role) const
{
    Folder *folder = info._folder;
    // Worked out once for the roles that depend on it, so messages, tooltip and icon agree on
    // whether the account is connected.
    const bool accountConnected = _accountState && _accountState->isConnected();

    switch (role) {
    case FolderStatusModel::FolderAliasRole:
        return folder->alias();
    case FolderStatusModel::FolderTitleRole:
        return folder->displayRemotePath();
    case FolderStatusModel::LocalPathRole:
        return folder->displayLocalPath();
    case FolderStatusModel::RemotePathRole:
        return folder->remotePath();
    case FolderStatusModel::SyncModeTextRole:
        return syncModeText(*folder);
    case FolderStatusModel::ConflictMessagesRole:
        return conflictMessages(*folder, accountConnected);
    case FolderStatusModel::ErrorMessagesRole:
        return errorMessages(*folder);
    case FolderStatusModel::InfoMessagesRole:
        return infoMessages(*folder);
    case FolderStatusModel::SyncPausedRole:
        return folder->isSyncPaused();
    // The row has no display text: the delegate paints the title and the lines below it.
    case Qt::AccessibleTextRole:
        return folder->displayRemotePath();
    case Qt::AccessibleDescriptionRole:
        return syncFolderAccessibleDescription(index, info);
    case FolderStatusModel::AccountConnectedRole:
        return accountConnected;
    case Qt::ToolTipRole:
        return syncFolderToolTip(info, accountConnected);
    case FolderStatusModel::StatusIconRole:
        return syncFolderStatusIcon(*folder, accountConnected);
    case FolderStatusModel::OverallPercentRole:
        return info._progress._overallPercent;
    case FolderStatusModel::OverallProgressTextRole:
        return info._progress._overallText;
    case FolderStatusModel::ItemProgressTextRole:
        return info._progress._itemText;
    default:
        return {};
    }
}

QString FolderStatusModel::syncModeText(const Folder &folder) const
{
    // Being signed out is checked first, because neither of the other texts would be true then.
    if (_accountState && _accountState->isSignedOut())
        return tr("Signed out: not synchronizing. Log in to go on.");
    return folder.usesVirtualFiles() ? tr("Synchronizing virtual files in local folder")
                                     : tr("Synchronizing files in local folder");
}

QStringList FolderStatusModel::conflictMessages(const Folder &folder, bool accountConnected)
{
    const SyncResult result = folder.syncResult();
    QStringList warnings;
    if (conflictCount(result) > 0)
        warnings.append(tr("There are unresolved conflicts. Click for details."));
    // Results of a run still going on would be incomplete, so kept-back files are mentioned only
    // after it has finished and while connected. Conflicts are reported regardless of the state.
    if (isFinishedStatus(result.status()) && accountConnected) {
        if (const QString keptBack = keptBackSummary(result); !keptBack.isEmpty())
            warnings.append(keptBack);
    }
    return warnings;
}

QStringList FolderStatusModel::errorMessages(const Folder &folder)
{
    QStringList errors = folder.syncResult().errorStrings();
    // Split into lines because the delegate reserves and paints one line per list entry; a text
    // with a line break in it would not fit its box.
    if (const auto message = FolderMan::folderLinkedToMultipleAccountsMessage(folder.canonicalLocalPath()))
        errors += message->split(QLatin1Char('\n'));
    return errors;
}

QStringList FolderStatusModel::infoMessages(const Folder &folder)
{
    QStringList infos;
    // vfs() is tested before its mode is read because a folder can lack one. Folders using the
    // Windows cloud files mode get no such line.
    if (folder.usesVirtualFiles() && folder.vfs() && folder.vfs()->mode() != Vfs::WindowsCfApi)
        infos.append(tr("Virtual file support is enabled."));
    // The reason went to the tray and the log; a line of the page has room for the consequence.
    if (!folder.localChanges().watcherWarning().isEmpty())
        infos.append(tr("Changes in this folder are not noticed as they happen: every sync searches the whole "
                        "folder for them."));
    return infos;
}

QString FolderStatusModel::syncFolderAccessibleDescription(const QModelIndex &index, const SubFolderInfo &info) const
{
    const Folder *folder = info._folder;
    // The same replacement the delegate makes when painting: a paused folder is announced as
    // paused, not with its mode. Using the delegate's translation context keeps both texts the
    // same in every language.
    QStringList lines{folder->isSyncPaused() ? QCoreApplication::translate("FolderStatusDelegate", "Sync paused")
                                             : data(index, FolderStatusModel::SyncModeTextRole).toString(),
        folder->displayLocalPath()};
    for (const int messages : {FolderStatusModel::ConflictMessagesRole, FolderStatusModel::ErrorMessagesRole,
             FolderStatusModel::InfoMessagesRole})
        lines += data(index, messages).toStringList();
    if (!info._progress.isNull())
        lines += {info._progress._overallText, info._progress._itemText};
    // Progress texts may be empty, for example the item text during discovery, and would leave
    // blank lines in what is read out.
    lines.removeAll(QString());
    return lines.join(QLatin1Char('\n'));
}

QString FolderStatusModel::syncFolderToolTip(const SubFolderInfo &info, bool accountConnected)
{
    // While a sync reports progress the tooltip shows just that; the result of the previous run
    // would be misleading.
    if (!info._progress.isNull())
        return info._progress._overallText;
    const SyncResult result = info._folder->syncResult();
    QString header = accountConnected ? Theme::instance()->statusHeaderText(result.statusString()) : tr("Signed out");
    // Replaces the general header by the number of files left out and their reasons. A run with 3
    // error items yields "Synced with problems: 3 files were not synced" followed by one line per
    // file.
    if (accountConnected && isFinishedStatus(result.status()) && result.numErrorItems() > 0) {
        header = (result.numErrorItems() == 1
                         ? tr("Synced with problems: 1 file was not synced")
                         : tr("Synced with problems: %n files were not synced", "", result.numErrorItems()))
            + QLatin1Char('\n') + keptBackDetails(result);
    }
    return QString(header + QLatin1Char('\n') + info._folder->canonicalLocalPath());
}

QIcon FolderStatusModel::syncFolderStatusIcon(const Folder &folder, bool accountConnected)
{
    // The first match wins: a missing connection hides a pause, and a pause hides the last result.
    // Folders that have no result yet or are preparing show the running icon.
    if (!accountConnected)
        return Theme::instance()->folderStateIcon(SyncResult::SetupError);
    if (folder.isSyncPaused())
        return Theme::instance()->folderStateIcon(SyncResult::Paused);
    const SyncResult result = folder.syncResult();
    const SyncResult::Status status = result.status();
    if (status == SyncResult::Undefined || status == SyncResult::SyncPrepare)
        return Theme::instance()->folderStateIcon(SyncResult::SyncRunning);
    // Decides anew from the counts instead of taking the status as it is: a success with open
    // conflicts gets the problem icon, and a problem without conflicts or error items gets the
    // success icon.
    if (isFinishedStatus(status))
        return Theme::instance()->folderStateIcon(
            conflictCount(result) > 0 || result.numErrorItems() > 0 ? SyncResult::Problem : SyncResult::Success);
    return Theme::instance()->folderStateIcon(status);
}

// ---- Check states and selective sync --------------------------------------------------------------

bool FolderStatusModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::CheckStateRole)
        return QAbstractItemModel::setData(index, value, role);

    SubFolderInfo *info = infoForIndex(index);
    if (!info)
        return false;

    const int checked = value.toInt();
    // Stores the new state before touching any relatives. Parent and children call back into this
    // method, and finding this row already up to date is what ends the recursion.
    if (checked != info->_checkState) {
        info->_checkState = checked;
        const QModelIndex parentIndex = parent(index);
        SubFolderInfo *parentInfo = infoForIndex(parentIndex);
        if (checked == Qt::Checked) {
            if (parentInfo && parentInfo->_checkState != Qt::Checked) {
                // Ticking the last unticked child ticks the parent too, which may carry on
                // upwards. If siblings are still unticked, an unticked parent becomes partially
                // checked, since it now contains something to sync.
                const bool allChecked = std::all_of(parentInfo->_subs.cbegin(), parentInfo->_subs.cend(),
                    [](const SubFolderInfo &sub) { return sub._checkState == Qt::Checked; });
                if (allChecked)
                    setData(parentIndex, Qt::Checked, Qt::CheckStateRole);
                else if (parentInfo->_checkState == Qt::Unchecked)
                    setData(parentIndex, Qt::PartiallyChecked, Qt::CheckStateRole);
            }
            setCheckStateOfChildren(index, Qt::Checked);
        } else if (checked == Qt::Unchecked) {
            // A fully ticked parent turns partial when a child is unticked. A partial parent stays
            // partial even if this was its last ticked child; it becomes unticked only when set so
            // itself.
            if (parentInfo && parentInfo->_checkState == Qt::Checked)
                setData(parentIndex, Qt::PartiallyChecked, Qt::CheckStateRole);
            setCheckStateOfChildren(index, Qt::Unchecked);
        } else if (checked == Qt::PartiallyChecked) {
            // A partly chosen folder makes every level above it partial as well, up to the sync
            // folder row.
            if (parentInfo && parentInfo->_checkState != Qt::PartiallyChecked)
                setData(parentIndex, Qt::PartiallyChecked, Qt::CheckStateRole);
        }
    }
    _dirty = true;
    emit dirtyChanged();
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

void FolderStatusModel::setCheckStateOfChildren(const QModelIndex &index, int state)
{
    // The record may not outlive a nested change, so look it up again for every child.
    for (int row = 0;; ++row) {
        const SubFolderInfo *info = infoForIndex(index);
        if (!info || row >= info->_subs.count())
            break;
        // Children already in the wanted state are skipped together with what lies below them.
        // Sub-folders not listed yet need no visit: they inherit the state of their parent when
        // updateDirectories() adds them.
        if (info->_subs.at(row)._checkState != state)
            setData(this->index(row, 0, index), state, Qt::CheckStateRole);
    }
}

QStringList FolderStatusModel::createBlackList(const SubFolderInfo &root, const QStringList &oldBlackList) const
{
    // An unticked folder is entered by its own path, which covers everything below it, and a
    // ticked one adds nothing. Only a partial folder needs a closer look at its children.
    switch (root._checkState) {
    case Qt::Unchecked:
        return {root._path};
    case Qt::Checked:
        return {};
    default:
        break;
    }
    // Nothing below an encrypted folder enters the list: it syncs as a whole.
    if (root._isEncrypted)
        return {};
    QStringList result;
    // A partial folder that was never opened has no child records to ask, so its old entries are
    // carried over. With "a/" unticked, "b/" partial but unopened and an old list of "b/x/", the
    // result is "a/" and "b/x/". Dropping them would start syncing folders the user had excluded.
    if (root._isFetched) {
        for (const SubFolderInfo &sub : root._subs)
            result += createBlackList(sub, oldBlackList);
    } else {
        for (const QString &entry : oldBlackList) {
            if (entry.startsWith(root._path))
                result.append(entry);
        }
    }
    return result;
}

void FolderStatusModel::slotApplySelectiveSync()
{
    for (const SubFolderInfo &folderInfo : std::as_const(_folders)) {
        Folder *folder = folderInfo._folder;
        SyncJournalDb *journal = folder->journal();
        // Nothing below this folder was listed, so nothing can have been chosen. The blacklist
        // stays as it is and only the undecided entries are cleared.
        if (!folderInfo._isFetched) {
            journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
            continue;
        }

        bool ok = false;
        // The old list is needed twice: to keep entries of unopened folders and to find out below
        // what has changed.
        const QStringList oldBlackList = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            continue;
        }
        const QStringList blackList = createBlackList(folderInfo, oldBlackList);
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);

        bool undecidedOk = false;
        const QStringList undecided = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList,
            &undecidedOk);
        const QSet<QString> oldSet(oldBlackList.cbegin(), oldBlackList.cend());
        const QSet<QString> newSet(blackList.cbegin(), blackList.cend());
        // Collects what was excluded or undecided before and is not excluded now, in other words
        // what the user has just allowed. With old "a/", "b/", undecided "c/" and new "b/", "c/",
        // only "a/" goes to the whitelist.
        QSet<QString> toWhiteList = oldSet;
        toWhiteList.unite(QSet<QString>(undecided.cbegin(), undecided.cend()));
        toWhiteList.subtract(newSet);
        if (!toWhiteList.isEmpty()) {
            bool whiteOk = false;
            QStringList whiteList = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &whiteOk);
            if (whiteOk) {
                QStringList added(toWhiteList.cbegin(), toWhiteList.cend());
                // A set has no fixed order, so the additions are sorted to be stored in the same
                // order on each run.
                added.sort();
                whiteList += added;
                journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, whiteList);
            }
        }
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});

        // Paths on exactly one of the two lists.
        const QSet<QString> changes = (oldSet - newSet) + (newSet - oldSet);
        if (!changes.isEmpty()) {
            // The running sync started out with the old lists, so it is stopped before a new one
            // is scheduled.
            if (folder->isSyncingOrHydrating())
                folder->slotTerminateSync();
            for (const QString &path : changes) {
                // The paths have to be looked at again on both sides: an unchanged folder might
                // otherwise be skipped, and its files would be neither fetched nor removed.
                journal->schedulePathForRemoteDiscovery(path);
                folder->schedulePathForLocalDiscovery(path);
            }
            if (FolderMan *folderMan = _folderMan)
                folderMan->scheduler().scheduleFolderToStartImmediately(folder);
        }
    }
    // Reads the ticks back from the journal and clears the dirty flag. It has to follow the loop,
    // since it replaces the records the loop walks over.
    resetFolders();
}

void FolderStatusModel::slotSyncAllPendingBigFolders()
{
    for (const SubFolderInfo &folderInfo : std::as_const(_folders)) {
        Folder *folder = folderInfo._folder;
        SyncJournalDb *journal = folder->journal();
        if (!folderInfo._isFetched) {
            journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
            continue;
        }

        bool ok = false;
        const QStringList undecided = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            return;
        }
        // Without undecided entries the folder is left alone: its lists are not written and no
        // sync is scheduled.
        if (undecided.isEmpty())
            continue;

        QStringList blackList = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            return;
        }
        // Accepting a folder means it must not stay on the blacklist. It then goes to the
        // whitelist and leaves the undecided list, so it ends up on one list only.
        for (const QString &entry : undecided)
            blackList.removeAll(entry);
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);

        QStringList whiteList = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            return;
        }
        whiteList += undecided;
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, whiteList);
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});

        if (folder->isSyncingOrHydrating())
            folder->slotTerminateSync();
        for (const QString &path : undecided) {
            journal->schedulePathForRemoteDiscovery(path);
            folder->schedulePathForLocalDiscovery(path);
        }
        // Joins the normal queue, whereas slotApplySelectiveSync() asks for an immediate start.
        if (FolderMan *folderMan = _folderMan)
            folderMan->scheduler().scheduleFolder(folder);
    }
    resetFolders();
}

// Declines by forgetting the question: the blacklist is not changed, so what is excluded there
// stays excluded, and no sync is needed.
void FolderStatusModel::slotSyncNoPendingBigFolders()
{
    for (const SubFolderInfo &folderInfo : std::as_const(_folders))
        folderInfo._folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
    resetFolders();
}

void FolderStatusModel::newBigFolder(Folder *folder)
{
    const int row = folderRow(folder);
    if (row < 0)
        return;
    const QModelIndex folderIndex = index(row);
    // The new folder shows up in the tree only through a fresh listing, which also marks it as
    // undecided from the journal. The signals that follow ask the view to open the folder and tell
    // listeners to check the state again.
    reloadSubFolders(folderIndex);
    emit suggestExpand(folderIndex);
    emit dirtyChanged();
}

// ---- Progress and sync state ----------------------------------------------------------------------

void FolderStatusModel::emitDataChangedForFolder(int row, const QList<int> &roles)
{
    // An empty list of roles tells the view that all of them may have changed.
    const QModelIndex folderIndex = index(row);
    emit dataChanged(folderIndex, folderIndex, roles);
}

void FolderStatusModel::setProgress(Folder *folder, const ProgressInfo &progress)
{
    if (!_progressShown)
        return;
    const int row = folderRow(folder);
    if (row < 0)
        return;

    // Each run decides afresh whether its time estimate is good enough to show, so the memory of
    // the last run is cleared here.
    if (progress.status() == ProgressInfo::Starting)
        _etaShown = false;

    SubFolderInfo::Progress *pi = &_folders[row]._progress;
    const QList<int> roles = {FolderStatusModel::ItemProgressTextRole, Qt::ToolTipRole};

    if (progress.status() == ProgressInfo::Discovery) {
        // During discovery only the overall text changes; the percentage keeps its value as there
        // are no amounts yet. If neither folder name is set, the general calculation below handles
        // the report.
        if (!progress._currentDiscoveredRemoteFolder.isEmpty()) {
            pi->_overallText = tr("Checking for changes in remote \"%1\"").arg(progress._currentDiscoveredRemoteFolder);
            emitDataChangedForFolder(row, roles);
            return;
        }
        if (!progress._currentDiscoveredLocalFolder.isEmpty()) {
            pi->_overallText = tr("Checking for changes in local \"%1\"").arg(progress._currentDiscoveredLocalFolder);
            emitDataChangedForFolder(row, roles);
            return;
        }
    }

    if (progress.status() == ProgressInfo::Reconcile) {
        pi->_overallText = tr("Syncing local and remote changes");
        emitDataChangedForFolder(row, roles);
        return;
    }

    computeProgress(progress, pi);
    emitDataChangedForFolder(row, roles);
}

void FolderStatusModel::computeProgress(const ProgressInfo &progress, SubFolderInfo::Progress *pi)
{
    if (!progress._lastCompletedItem.isEmpty() && Progress::isWarningKind(progress._lastCompletedItem._status))
        pi->_warningCount++;

    // The biggest size-dependent item in transfer; the last completed one when none is.
    bool inTransfer = false;
    qint64 curItemProgress = 0;
    SyncFileItem curItem = progress._lastCompletedItem;
    qint64 totalDownloadBandwidth = 0;
    qint64 totalUploadBandwidth = 0;
    QStringList fileNames;
    for (const ProgressInfo::ProgressItem &citm : progress._currentItems) {
        // The first item is taken whatever it is, then replaced only by bigger ones whose effort
        // depends on size. With items of 5, 20 and 10 MB the second one is shown.
        if (!inTransfer || (ProgressInfo::isSizeDependent(citm._item) && citm._item._size > curItem._size)) {
            inTransfer = true;
            curItemProgress = citm._progress.completed();
            curItem = citm._item;
        }
        const qint64 bandwidth = progress.fileProgress(citm._item).estimatedBandwidth;
        if (citm._item._direction == SyncFileItem::Up)
            totalUploadBandwidth += bandwidth;
        else
            totalDownloadBandwidth += bandwidth;
        // Two names are enough for one line; the bandwidth, however, is summed over all current
        // items, separately for each direction.
        if (fileNames.size() < 2)
            fileNames.append(QLatin1Char('"') + QFileInfo(citm._item._file).fileName() + QLatin1Char('"'));
    }
    if (!inTransfer)
        curItemProgress = curItem._size; // the last completed item shows as complete

    const QString itemFileName = curItem._file;
    const QString kindString = Progress::asActionString(curItem);

    QString fileProgressString;
    if (ProgressInfo::isSizeDependent(curItem)) {
        // With a known speed the text names up to two files and the total rates. Before that there
        // is just the chosen item with its own progress, for example "4 MB of 20 MB".
        if (totalDownloadBandwidth != 0 || totalUploadBandwidth != 0) {
            fileProgressString = tr("%1 %2 …").arg(kindString, fileNames.join(QStringLiteral(", ")));
            if (totalDownloadBandwidth > 0) {
                fileProgressString.append(tr(", "));
                fileProgressString.append(tr("Download %1/s").arg(Utility::octetsToString(totalDownloadBandwidth)));
            }
            if (totalUploadBandwidth > 0) {
                fileProgressString.append(tr(", "));
                fileProgressString.append(tr("Upload %1/s").arg(Utility::octetsToString(totalUploadBandwidth)));
            }
        } else {
            fileProgressString = tr("%1 %2 (%3 of %4)")
                                     .arg(kindString, itemFileName, Utility::octetsToString(curItemProgress),
                                         Utility::octetsToString(curItem._size));
        }
    } else if (!kindString.isEmpty()) {
        fileProgressString = tr("%1 %2").arg(kindString, itemFileName);
    }
    pi->_itemText = fileProgressString;

    const qint64 completedSize = progress.completedSize();
    const qint64 completedFile = progress.completedFiles();
    const qint64 currentFile = progress.currentFile();
    // More may be completed than the totals announce at the moment. Taking the larger number
    // avoids texts such as "file 5 of 3" and a ratio above 1.
    const qint64 totalSize = std::max(completedSize, progress.totalSize());
    const qint64 totalFileCount = std::max(currentFile, progress.totalFiles());

    QString overallSyncString;
    if (totalSize > 0 && completedSize > 0) {
        const QString s1 = Utility::octetsToString(completedSize);
        const QString s2 = Utility::octetsToString(totalSize);
        const quint64 msecForEta = progress.totalProgress().estimatedEta;
        // Once a time has been shown in this run the wording stays: an estimate of 0 then reads "A
        // few seconds left". Before the first estimate a 0 means nothing is known yet, and only
        // the amounts are shown.
        if (progress.trustEta() && (msecForEta != 0 || _etaShown)) {
            _etaShown = true;
            if (msecForEta != 0) {
                // The time comes first in the sentence but has number 5, because arg() fills the
                // lowest remaining number first and the time is passed last.
                overallSyncString = tr("%5 left, %1 of %2, file %3 of %4")
                                        .arg(s1, s2)
                                        .arg(currentFile)
                                        .arg(totalFileCount)
                                        .arg(Utility::durationToDescriptiveString1(msecForEta));
            } else {
                overallSyncString = tr("A few seconds left, %1 of %2, file %3 of %4")
                                        .arg(s1, s2)
                                        .arg(currentFile)
                                        .arg(totalFileCount);
            }
        } else {
            overallSyncString = tr("%1 of %2, file %3 of %4").arg(s1, s2).arg(currentFile).arg(totalFileCount);
        }
    } else if (totalFileCount > 0 && currentFile > 0) {
        overallSyncString = tr("File %1 of %2").arg(currentFile).arg(totalFileCount);
    }
    pi->_overallText = overallSyncString;

    int overallPercent = 0;
    if (totalFileCount > 0) {
        // Files and bytes are added together, so empty files move the bar as well. With 3 of 10
        // files and 500 of 990 bytes the ratio is 503 / 1000, which rounds to 50 percent. Without
        // files the percentage stays 0, which also avoids dividing by zero.
        const double ratio = double(completedFile + completedSize) / double(totalFileCount + totalSize);
        overallPercent = static_cast<int>(std::lround(ratio * 100.0));
    }
    pi->_overallPercent = std::clamp(overallPercent, 0, 100);
}

void FolderStatusModel::slotFolderSyncStateChange(Folder *folder)
{
    const int row = folderRow(folder);
    if (row < 0)
        return;

    const SyncResult result = folder->syncResult();
    const SyncResult::Status state = result.status();
    SubFolderInfo::Progress &pi = _folders[row]._progress;

    // Clearing the progress makes the delegate show the mode and path lines again instead of the
    // bar. A running sync falls through all branches and keeps its texts, which setProgress()
    // maintains.
    if (!folder->canSync() || state == SyncResult::Success || state == SyncResult::Problem
        || state == SyncResult::Error) {
        pi = SubFolderInfo::Progress();
    } else if (state == SyncResult::NotYetStarted) {
        FolderMan *folderMan = _folderMan;
        // The number of folders ahead is the position in the queue, counted from 0, plus the
        // others syncing now. At position 1 with one other running, it says waiting for 2. A
        // folder not in the queue starts at -1, and without a positive sum the text is "About to
        // start syncing".
        int pos = folderMan ? folderMan->scheduler().scheduleQueue().indexOf(folder) : -1;
        if (folderMan) {
            for (Folder *other : folderMan->folderMap()) {
                if (other != folder && other->isSyncingOrHydrating())
                    pos += 1;
            }
        }
        pi = SubFolderInfo::Progress();
        pi._overallText = pos > 0 ? tr("Waiting for %n other folder(s) …", "", pos) : tr("About to start syncing");
    } else if (state == SyncResult::SyncPrepare) {
        pi = SubFolderInfo::Progress();
        pi._overallText = tr("Preparing to sync …");
    }

    emitDataChangedForFolder(row);

    // A finished run that changed the folder structure makes the listed sub-folders outdated.
    // Waiting for the end avoids listing repeatedly while folders still come and go.
    if (result.folderStructureWasChanged() && isFinishedStatus(state))
        reloadSubFolders(index(row));
}

void FolderStatusModel::slotFolderScheduleQueueChanged()
{
    FolderMan *folderMan = _folderMan;
    if (!folderMan)
        return;
    // A change in the queue shifts the waiting numbers of the other folders too, so all are worked
    // out again. Folders of other accounts have no row here and are ignored.
    for (Folder *folder : folderMan->folderMap())
        slotFolderSyncStateChange(folder);
}

// Just repaints the row from the folder's current state; progress texts and listed sub-folders
// stay as they are.
void FolderStatusModel::slotUpdateFolderState(Folder *folder)
{
    const int row = folderRow(folder);
    if (row >= 0)
        emitDataChangedForFolder(row);
}

} // namespace Kiv
