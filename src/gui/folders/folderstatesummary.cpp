/*
 * Reduces the results of one or more folders to one status and one conflict flag, and words such a
 * status for the tray. A single folder passes its own status through with small corrections, while
 * several folders are first collected into flags that are then ranked by urgency. Both functions
 * keep no state: the caller holds the status, the flag and the progress pointer and can hand them
 * on to the text function. That pointer refers into the folder's sync engine, so it is of use only
 * while that engine lives.
 */
#include "folders/folderstatesummary.h"

#include "folders/folder.h"
#include "sync/syncengine.h"
#include "utility.h"

#include <algorithm>

namespace Kiv {

// The outputs are reset first, so an empty list or one holding only null folders yields Undefined
// without conflicts. The progress pointer is not reset: it is written only for a single non-null
// folder, so callers must initialise it themselves.
void FolderStateSummary::overallStatusForFolders(const QList<Folder *> &folders, SyncResult::Status *status,
    bool *unresolvedConflicts, const ProgressInfo **progress)
{
    *status = SyncResult::Undefined;
    *unresolvedConflicts = false;

    const auto conflicts = [](const SyncResult &result) {
        return result.numNewConflictItems() + result.numOldConflictItems() > 0;
    };
    // Files the run kept back keep the problem state; ignored files alone do not.
    const auto keptBack = [](const SyncResult &result) { return result.numErrorItems() > 0; };

    // A lone folder can report states that the ranking below has no result for, such as
    // NotYetStarted, SyncPrepare or SetupError.
    if (folders.size() == 1) {
        Folder *folder = folders.first();
        if (!folder)
            return;
        const SyncResult result = folder->syncResult();
        if (folder->isSyncPaused()) {
            *status = SyncResult::Paused;
        } else {
            *status = result.status();
            // A lone folder with no defined status is shown as an error, whereas among several it
            // only counts as not started. A Problem without error items, for instance one caused
            // by ignored files alone, is shown as Success.
            if (*status == SyncResult::Undefined)
                *status = SyncResult::Error;
            else if (*status == SyncResult::Problem && !keptBack(result))
                *status = SyncResult::Success;
        }
        *unresolvedConflicts = conflicts(result);
        if (progress)
            *progress = &folder->syncEngine().progressInfo();
        return;
    }

    bool notStarted = false, running = false, paused = false, good = false, problem = false, error = false;
    // Error outranks everything else, so the loop stops at the folder after the first failing one.
    // The failing folder's own conflicts are still counted, but those of later folders are not
    // looked at.
    for (Folder *folder : folders) {
        if (error)
            break;
        if (!folder)
            continue;
        const SyncResult result = folder->syncResult();
        if (folder->isSyncPaused()) {
            paused = true;
        } else {
            switch (result.status()) {
            case SyncResult::Undefined:
            case SyncResult::NotYetStarted:
                notStarted = true;
                break;
            case SyncResult::SyncPrepare:
            case SyncResult::SyncRunning:
                running = true;
                break;
            case SyncResult::SyncAbortRequested:
            case SyncResult::Paused:
                paused = true;
                break;
            case SyncResult::Success:
            case SyncResult::Problem:
                good = true;
                // Success and Problem are told apart by the error items rather than by the status,
                // which gives the same outcome as the correction for a single folder.
                if (keptBack(result))
                    problem = true;
                break;
            case SyncResult::Error:
            case SyncResult::SetupError:
                error = true;
                break;
            }
        }
        if (conflicts(result))
            *unresolvedConflicts = true;
    }

    // The order of these tests is the ranking. With one folder successful, one running and one
    // paused, the result is Paused; without the paused one it is SyncRunning.
    if (error)
        *status = SyncResult::Error;
    else if (paused)
        *status = SyncResult::Paused;
    else if (running)
        *status = SyncResult::SyncRunning;
    else if (problem)
        *status = SyncResult::Problem;
    else if (good)
        *status = SyncResult::Success;
    else if (notStarted)
        *status = SyncResult::Undefined;
}

QString FolderStateSummary::statusTextForTray(SyncResult::Status status, bool hasUnresolvedConflicts, bool paused,
    const ProgressInfo *progress)
{
    QString text;
    switch (status) {
    case SyncResult::Undefined:
        text = tr("Undefined state.");
        break;
    case SyncResult::NotYetStarted:
        text = tr("Waiting to start syncing.");
        break;
    case SyncResult::SyncPrepare:
        text = tr("Preparing for sync.");
        break;
    case SyncResult::SyncRunning:
        // Size and time figures are shown only during propagation; in other phases, or without
        // progress, the plain text is used.
        if (!progress || progress->status() != ProgressInfo::Propagation) {
            text = tr("Sync is running.");
            break;
        } else {
            const quint64 eta = progress->totalProgress().estimatedEta;
            const bool trusted = progress->trustEta();
            // Bytes are preferred as the measure. When the total size is 0, the text counts files
            // instead.
            if (progress->totalSize() != 0) {
                const QString size = Utility::octetsToString(progress->totalSize());
                if (trusted && eta != 0)
                    text = tr("Syncing %1 (%2 left)").arg(size, Utility::durationToDescriptiveString1(eta));
                else if (trusted)
                    text = tr("Syncing %1 (A few seconds left)").arg(size);
                else
                    text = tr("Syncing %1").arg(size);
            } else {
                const qint64 current = progress->currentFile();
                // The total is raised to the current file number so that the text never counts
                // past its end: file 5 with a total of 4 reads "5 of 5".
                const qint64 total = std::max(progress->totalFiles(), current);
                if (!trusted)
                    text = tr("Syncing %1 of %2").arg(current).arg(total);
                else if (eta != 0)
                    text = tr("Syncing %1 of %2 (%3 left)")
                               .arg(current)
                               .arg(total)
                               .arg(Utility::durationToDescriptiveString1(eta));
                else
                    text = tr("Syncing %1 of %2 (A few seconds left)").arg(current).arg(total);
            }
        }
        break;
    case SyncResult::SyncAbortRequested:
        text = tr("Sync request was cancelled.");
        break;
    case SyncResult::Success:
        text = hasUnresolvedConflicts ? tr("Sync finished with unresolved conflicts.")
                                      : tr("Last sync was successful.");
        break;
    case SyncResult::Problem:
        text = hasUnresolvedConflicts ? tr("Sync finished with unresolved conflicts.")
                                      : tr("Synced with problems: some files were not synced.");
        break;
    case SyncResult::Error:
        break;
    case SyncResult::SetupError:
        text = tr("Setup error.");
        break;
    case SyncResult::Paused:
        text = tr("Sync is paused.");
        break;
    }
    if (paused)
        text = tr("%1 (Sync is paused)").arg(text);
    return text;
}

} // namespace Kiv
