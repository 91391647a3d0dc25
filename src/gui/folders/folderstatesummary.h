#pragma once

#include "engine/syncresult.h"

#include <QCoreApplication>
#include <QList>
#include <QString>

namespace Kiv {

class Folder;
class ProgressInfo;

/// The summed-up state of a set of folders and its text in the tray.
class FolderStateSummary {
    Q_DECLARE_TR_FUNCTIONS(FolderStateSummary)
public:
    /// Null folders are skipped; progress, when asked for, is set for a single folder only.
    static void overallStatusForFolders(const QList<Folder *> &folders, SyncResult::Status *status,
        bool *unresolvedConflicts, const ProgressInfo **progress);
    static QString statusTextForTray(SyncResult::Status status, bool hasUnresolvedConflicts, bool paused,
        const ProgressInfo *progress);
};

} // namespace Kiv
