#pragma once

#include "vandrasynclib.h"

#include <QtGlobal>

#include <sys/stat.h>

namespace Kiv {

/// What one of the engine's writes left at a path, as the writer knows it without looking again.
struct VANDRASYNC_EXPORT WrittenStamp {
    bool exists = false;
    qint64 size = 0;
    quint64 inode = 0;
    qint64 mtimeNs = 0;

    /// What a successful look at the path found.
    static WrittenStamp of(const struct stat &st);
};

} // namespace Kiv
