#pragma once

#include "engine/syncfileitem.h"

#include <QString>

#include <functional>

namespace Kiv {

class Folder;

/// What the folders ask of the user. Folders and the folder manager open no window themselves: the
/// program sets one delegate on the folder manager (FolderMan::setUiDelegate), and it opens the windows.
class FolderUiDelegate {
public:
    virtual ~FolderUiDelegate() = default;

    /// The engine is about to remove every file of the folder on the other side of direction. answer is
    /// called once, true to restore the files instead; never when the folder goes first.
    virtual void askRemoveAllFiles(Folder *folder, SyncFileItem::Direction direction,
        std::function<void(bool restore)> answer)
        = 0;
    /// A file of a virtual folder could not be downloaded.
    virtual void showHydrationError(const QString &fileName, const QString &message) = 0;
    /// The old journal cannot be removed; true to try again, false to give up. Answered before it
    /// returns: the folder manager waits for the user.
    virtual bool retryJournalRemoval(const QString &journalDbFile) = 0;
    /// A request to edit a file locally failed.
    virtual void showEditLocallyError(const QString &message, const QString &informativeText) = 0;
};

} // namespace Kiv
