/*
 * Turns a list of conflict activities into display rows and lets the user mark a version per row.
 * Setting the activities rebuilds the rows from the folder's journal and the files on disk; the
 * views then read them by role and set marks through setData() or the select-all slots. Each side
 * has its own mark and an "all selected" flag, and two shared helpers update both through member
 * pointers. applySolution() finally translates the marks into solver runs, one row after another.
 */
#include "syncconflictsmodel.h"

#include "activities/quickmanagers.h"
#include "dialogs/conflictsolver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "syncjournaldb.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaEnum>

#include <algorithm>

namespace Kiv {

Q_LOGGING_CATEGORY(lcSyncConflictsModel, "corvane.syncconflictsmodel", QtInfoMsg)

namespace {

QUrl previewUrl(const QString &filePath)
{
    // The tray image provider shows the file type's icon for this source.
    return QUrl(QStringLiteral("image://tray-image-provider/:/fileicon") + filePath);
}

} // namespace

SyncConflictsModel::SyncConflictsModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

// For a model built in C++, where no QML engine calls classBegin() to look up the folder manager.
SyncConflictsModel::SyncConflictsModel(FolderMan *folderMan, QObject *parent)
    : QAbstractListModel(parent)
    , _folderMan(folderMan)
{
}

// The QML engine calls this before it assigns the object's properties. The folder manager has to
// be known by then, because setting conflictActivities resolves the folders immediately. With no
// managers attached, the pointer stays null and each row comes out blank.
void SyncConflictsModel::classBegin()
{
    if (const QuickManagers *managers = QuickManagers::of(this))
        _folderMan = managers->folderMan();
}

// The list is flat, so a valid parent, meaning a row, has no children.
int SyncConflictsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : _conflictData.size();
}

QVariant SyncConflictsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || index.row() >= _conflictData.size())
        return {};
    const auto &row = _conflictData.at(index.row());
    switch (static_cast<SyncConflictRoles>(role)) {
    case SyncConflictRoles::ExistingFileName:
        return row.existingFileName;
    case SyncConflictRoles::ExistingSize:
        return row.existingSize;
    case SyncConflictRoles::ConflictSize:
        return row.conflictSize;
    case SyncConflictRoles::ExistingDate:
        return row.existingDate;
    case SyncConflictRoles::ConflictDate:
        return row.conflictDate;
    case SyncConflictRoles::ExistingSelected:
        return row.existingSelected;
    case SyncConflictRoles::ConflictSelected:
        return row.conflictSelected;
    case SyncConflictRoles::ExistingPreviewUrl:
        return row.existingPreviewUrl;
    case SyncConflictRoles::ConflictPreviewUrl:
        return row.conflictPreviewUrl;
    }
    // Reached for roles outside the enum, such as Qt::DisplayRole, which have no value here.
    return {};
}

// Only the two marks can be written; any other role is refused and changes nothing. The row check
// here is what setSelected() relies on, since it indexes the rows without checking again.
bool SyncConflictsModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || index.parent().isValid() || index.row() >= _conflictData.size())
        return false;
    switch (static_cast<SyncConflictRoles>(role)) {
    case SyncConflictRoles::ExistingSelected:
        setSelected(index.row(), value.toBool(), &ConflictRow::existingSelected, &_allExistingsSelected,
            &SyncConflictsModel::allExistingsSelectedChanged, SyncConflictRoles::ExistingSelected);
        return true;
    case SyncConflictRoles::ConflictSelected:
        setSelected(index.row(), value.toBool(), &ConflictRow::conflictSelected, &_allConflictingSelected,
            &SyncConflictsModel::allConflictingSelectedChanged, SyncConflictRoles::ConflictSelected);
        return true;
    default:
        return false;
    }
}

Qt::ItemFlags SyncConflictsModel::flags(const QModelIndex &index) const
{
    return QAbstractListModel::flags(index);
}

QHash<int, QByteArray> SyncConflictsModel::roleNames() const
{
    // Starts from the base names so that the standard roles remain available. The model's own
    // roles begin at Qt::UserRole and cannot collide with them. QML delegates bind to these
    // strings, so renaming one breaks its bindings without a compile error.
    auto names = QAbstractListModel::roleNames();
    names.insert({
        {int(SyncConflictRoles::ExistingFileName), "existingFileName"},
        {int(SyncConflictRoles::ExistingSize), "existingSize"},
        {int(SyncConflictRoles::ConflictSize), "conflictSize"},
        {int(SyncConflictRoles::ExistingDate), "existingDate"},
        {int(SyncConflictRoles::ConflictDate), "conflictDate"},
        {int(SyncConflictRoles::ExistingSelected), "existingSelected"},
        {int(SyncConflictRoles::ConflictSelected), "conflictSelected"},
        {int(SyncConflictRoles::ExistingPreviewUrl), "existingPreviewUrl"},
        {int(SyncConflictRoles::ConflictPreviewUrl), "conflictPreviewUrl"},
    });
    return names;
}

void SyncConflictsModel::setConflictActivities(const ActivityList &conflicts)
{
    // Assigning an equal list changes nothing, which keeps the marks the user has already set. A
    // different list rebuilds the rows, and their marks start out unset.
    if (conflicts == _data)
        return;
    // All rows are replaced at once, so the views are told to drop their indexes rather than being
    // sent single inserts and removals.
    beginResetModel();
    _data = conflicts;
    emit conflictActivitiesChanged();
    updateConflictsData();
    endResetModel();
}

// Takes a snapshot: names, sizes and dates are read from disk once, and later changes to the files
// do not show until the activities are set again.
void SyncConflictsModel::updateConflictsData()
{
    _conflictData.clear();
    _conflictData.reserve(_data.size());
    for (const auto &activity : std::as_const(_data)) {
        Folder *folder = _folderMan ? _folderMan->folderByAlias(activity.folder) : nullptr;
        if (!folder) {
            qCWarning(lcSyncConflictsModel) << "no Folder instance for" << activity.folder;
            // A blank row keeps the positions aligned, so row n still belongs to activity n in
            // _data.
            _conflictData.append(ConflictRow());
            continue;
        }

        // The activity names the conflict copy. The base file's name comes from the folder's sync
        // journal, which works with UTF-8 bytes, hence the conversion in both directions. Both
        // paths are relative to the folder root.
        const QString conflictRelative = activity.file;
        const QString existingRelative = QString::fromUtf8(
            folder->journal()->conflictFileBaseName(conflictRelative.toUtf8()));
        const QDir folderDir(folder->cleanLocalPath());
        const QString conflictPath = folderDir.filePath(conflictRelative);
        const QString existingPath = folderDir.filePath(existingRelative);
        const QFileInfo conflictInfo(conflictPath);
        const QFileInfo existingInfo(existingPath);

        ConflictRow row;
        row.existingFileName = existingInfo.fileName();
        // IEC units with two decimals: 1536 bytes become 1.50 KiB in an English locale. A file
        // that no longer exists reports size 0 and an empty date.
        row.existingSize = _locale.formattedDataSize(existingInfo.size(), 2, QLocale::DataSizeIecFormat);
        row.conflictSize = _locale.formattedDataSize(conflictInfo.size(), 2, QLocale::DataSizeIecFormat);
        row.existingDate = existingInfo.lastModified().toString(Qt::TextDate);
        row.conflictDate = conflictInfo.lastModified().toString(Qt::TextDate);
        row.existingPreviewUrl = previewUrl(existingPath);
        row.conflictPreviewUrl = previewUrl(conflictPath);
        row.existingFilePath = existingPath;
        row.conflictFilePath = conflictPath;
        _conflictData.append(row);
    }
}

// Sets one mark and keeps the matching "all" flag in step. The mark, flag, signal and role passed
// in must belong to the same side, or the wrong column would be updated.
void SyncConflictsModel::setSelected(int row, bool selected, bool ConflictRow::*mark, bool *allFlag,
    void (SyncConflictsModel::*changed)(), SyncConflictRoles role)
{
    _conflictData[row].*mark = selected;
    const QModelIndex changedIndex = index(row);
    emit dataChanged(changedIndex, changedIndex, {int(role)});

    // Clearing one mark settles the flag without a look at the other rows. Setting one needs the
    // scan: with three rows, marking the first two leaves the flag false, and marking the third
    // turns it true and emits the signal once.
    if (!selected && *allFlag) {
        *allFlag = false;
        emit(this->*changed)();
    } else if (selected && !*allFlag) {
        const bool all = std::all_of(_conflictData.cbegin(), _conflictData.cend(),
            [mark](const ConflictRow &conflict) { return conflict.*mark; });
        if (all) {
            *allFlag = true;
            emit(this->*changed)();
        }
    }
}

// Marks every row on one side and announces them as a single range instead of one signal per row.
// The flag's signal is sent only if its value really changes.
void SyncConflictsModel::selectAll(bool selected, bool ConflictRow::*mark, bool *allFlag,
    void (SyncConflictsModel::*changed)(), SyncConflictRoles role)
{
    for (auto &row : _conflictData)
        row.*mark = selected;
    // With no rows there is no first or last index to report.
    if (!_conflictData.isEmpty())
        emit dataChanged(index(0), index(_conflictData.size() - 1), {int(role)});
    if (*allFlag != selected) {
        *allFlag = selected;
        emit(this->*changed)();
    }
}

void SyncConflictsModel::selectAllExisting(bool selected)
{
    selectAll(selected, &ConflictRow::existingSelected, &_allExistingsSelected,
        &SyncConflictsModel::allExistingsSelectedChanged, SyncConflictRoles::ExistingSelected);
}

void SyncConflictsModel::selectAllConflicting(bool selected)
{
    selectAll(selected, &ConflictRow::conflictSelected, &_allConflictingSelected,
        &SyncConflictsModel::allConflictingSelectedChanged, SyncConflictRoles::ConflictSelected);
}

// Runs the solver for each marked row in list order, waiting for one to return before starting the
// next. Of three rows marked existing, none and both, the first keeps the server version, the
// second is skipped and the third keeps both.
void SyncConflictsModel::applySolution()
{
    bool yesToAll = false;
    // Counts all rows, including unmarked ones: two conflicts with only one marked still run as a
    // bulk solution.
    const bool isBulk = _conflictData.size() > 1;
    const auto solutionEnum = QMetaEnum::fromType<ConflictSolver::Solution>();

    // A copy: the solver's message boxes run the event loop, and the rows must not change under us.
    const QList<ConflictRow> rows = _conflictData;
    for (const auto &row : rows) {
        if (!row.existingSelected && !row.conflictSelected)
            continue;
        // The conflict copy is the local version and the base file the server's. The unmarked case
        // was skipped above, so the last branch means that only the existing file is marked.
        const auto solution = row.existingSelected && row.conflictSelected ? ConflictSolver::KeepBothVersions
            : row.conflictSelected                                         ? ConflictSolver::KeepLocalVersion
                                                                           : ConflictSolver::KeepRemoteVersion;
        qCInfo(lcSyncConflictsModel) << row.existingFilePath << row.conflictFilePath
                                     << solutionEnum.valueToKey(solution);

        // Each row gets a fresh solver, so it has to be given its file names and the state of the
        // run before executeSolution().
        ConflictSolver solver(nullptr);
        solver.setIsBulkSolution(isBulk);
        solver.setYesToAllRequested(yesToAll);
        solver.setLocalVersionFilename(row.conflictFilePath);
        solver.setRemoteVersionFilename(row.existingFilePath);
        solver.executeSolution(solution);
        // Carries a "yes to all" answer over to the solver of the next row, since the solver that
        // received it ends with this pass.
        yesToAll = solver.yesToAllRequested();
    }
}

} // namespace Kiv
