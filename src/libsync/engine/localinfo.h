#pragma once

#include "itemtype.h"

#include <QtGlobal>

namespace Kiv {

/// What local discovery saw of one item.
struct LocalInfo {
    qint64 size = 0;
    /// Seconds since the epoch.
    qint64 modtime = 0;
    quint64 inode = 0;
    bool isDirectory = false;
    /// A file's placeholder state when the folder has virtual files: ItemTypeVirtualFile (a placeholder,
    /// keyed without its suffix), ItemTypeVirtualFileDownload (a placeholder to hydrate) or
    /// ItemTypeVirtualFileDehydration (a file to turn into a placeholder); otherwise ItemTypeFile.
    ItemType type = ItemTypeFile;
    bool isVirtual() const { return type == ItemTypeVirtualFile || type == ItemTypeVirtualFileDownload; }
};

} // namespace Kiv
