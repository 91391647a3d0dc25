#pragma once

#include "vandrasynclib.h"

#include "engine/syncfileitem.h"

#include <QDateTime>
#include <QObject>
#include <QStringList>

namespace Kiv {

/// Outcome of a folder's sync run: status, errors, and counts and first examples of what changed.
class VANDRASYNC_EXPORT SyncResult {
    Q_GADGET

public:
    /// Compared by number by callers: keep the values.
    enum Status {
        Undefined = 0,
        NotYetStarted = 1,
        SyncPrepare = 2,
        SyncRunning = 3,
        SyncAbortRequested = 4,
        Success = 5,
        Problem = 6, ///< finished, but some files were not synced
        Error = 7,
        SetupError = 8,
        Paused = 9,
    };
    Q_ENUM(Status)

    SyncResult();

    Status status() const;
    void setStatus(Status status);
    /// Translated name of the status, for display.
    QString statusString() const;

    QStringList errorStrings() const;
    /// The first error, or empty.
    QString errorString() const;
    void appendErrorString(const QString &error);
    void clearErrors();

    QString folder() const;
    void setFolder(const QString &folder);

    QDateTime syncTime() const;

    /// Counts the item and remembers the first item of each kind.
    void processCompletedItem(const SyncFileItemPtr &item);
    /// Forgets the counts and first items of the previous run; status, folder and errors stay.
    void reset();

    bool foundFilesNotSynced() const { return _foundFilesNotSynced; }
    bool folderStructureWasChanged() const { return _folderStructureWasChanged; }

    int numNewItems() const { return _numNewItems; }
    int numRemovedItems() const { return _numRemovedItems; }
    int numUpdatedItems() const { return _numUpdatedItems; }
    int numRenamedItems() const { return _numRenamedItems; }
    int numNewConflictItems() const { return _numNewConflictItems; }
    /// Conflict files that existed before this run; the folder raises it from the conflict list.
    int numOldConflictItems() const { return _numOldConflictItems; }
    void setNumOldConflictItems(int n) { _numOldConflictItems = n; }
    int numErrorItems() const { return _numErrorItems; }
    int numLockedItems() const { return _numLockedItems; }
    bool hasUnresolvedConflicts() const { return _numNewConflictItems + _numOldConflictItems > 0; }
    bool hasLockedFiles() const { return _numLockedItems > 0; }

    SyncFileItemPtr firstItemNew() const { return _firstItemNew; }
    SyncFileItemPtr firstItemDeleted() const { return _firstItemDeleted; }
    SyncFileItemPtr firstItemUpdated() const { return _firstItemUpdated; }
    SyncFileItemPtr firstItemRenamed() const { return _firstItemRenamed; }
    SyncFileItemPtr firstNewConflictItem() const { return _firstNewConflictItem; }
    SyncFileItemPtr firstItemError() const { return _firstItemError; }
    SyncFileItemPtr firstItemLocked() const { return _firstItemLocked; }
    /// Every item of the run that was kept back by an error, in the order they completed.
    QList<SyncFileItemPtr> errorItems() const { return _errorItems; }

private:
    Status _status = Undefined;
    QString _folder;
    QStringList _errors;
    QDateTime _syncTime;

    bool _foundFilesNotSynced = false;
    bool _folderStructureWasChanged = false;

    int _numNewItems = 0;
    int _numRemovedItems = 0;
    int _numUpdatedItems = 0;
    int _numRenamedItems = 0;
    int _numNewConflictItems = 0;
    int _numOldConflictItems = 0;
    int _numErrorItems = 0;
    int _numLockedItems = 0;

    SyncFileItemPtr _firstItemNew;
    SyncFileItemPtr _firstItemDeleted;
    SyncFileItemPtr _firstItemUpdated;
    SyncFileItemPtr _firstItemRenamed;
    SyncFileItemPtr _firstNewConflictItem;
    SyncFileItemPtr _firstItemError;
    SyncFileItemPtr _firstItemLocked;
    QList<SyncFileItemPtr> _errorItems;
};

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::SyncResult)
