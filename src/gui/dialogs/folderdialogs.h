#pragma once

#include "folders/folderuidelegate.h"

#include <QCoreApplication>

namespace Kiv {

/// Opens the windows the folders ask for (FolderUiDelegate). The program sets one on the folder
/// manager; it holds no state.
class FolderDialogs : public FolderUiDelegate {
    Q_DECLARE_TR_FUNCTIONS(FolderDialogs)

public:
    void askRemoveAllFiles(Folder *folder, SyncFileItem::Direction direction,
        std::function<void(bool restore)> answer) override;
    void showHydrationError(const QString &fileName, const QString &message) override;
    bool retryJournalRemoval(const QString &journalDbFile) override;
    void showEditLocallyError(const QString &message, const QString &informativeText) override;
};

} // namespace Kiv
