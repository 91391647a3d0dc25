#pragma once

#include "itemtype.h"
#include "tarrowlib.h"

#include <QByteArray>
#include <QString>

namespace Kiv {

/// The facts about one item a VFS needs to make or update its placeholder. The sync engine fills it
/// from its own item (fromItem takes any type with these member names).
struct VANDRA_TARROW_EXPORT VfsFileItem {
    /// Path relative to the folder root, "/" separated, without any placeholder suffix.
    QString _file;
    ItemType _type = ItemTypeFile;
    qint64 _size = 0;
    /// Seconds since the epoch.
    qint64 _modtime = 0;
    QByteArray _etag;
    QByteArray _fileId;

    template <typename Item>
    static VfsFileItem fromItem(const Item &item)
    {
        VfsFileItem result;
        result._file = item._file;
        result._type = item._type;
        result._size = item._size;
        result._modtime = item._modtime;
        result._etag = item._etag;
        result._fileId = item._fileId;
        return result;
    }
};

} // namespace Kiv
