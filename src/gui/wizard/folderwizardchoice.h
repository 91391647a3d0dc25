#pragma once

#include <QString>
#include <QStringList>

namespace Kiv {

/// What the pages of the folder wizard chose besides the field "sourceFolder"; the wizard owns it and
/// hands it to the pages that fill it in.
struct FolderWizardChoice {
    /// The remote folder, starting with '/'; empty when the theme syncs one folder only.
    QString targetPath;
    /// The remote folders not to sync; empty with virtual files.
    QStringList selectiveSyncBlackList;
    bool useVirtualFiles = false;
};

} // namespace Kiv
