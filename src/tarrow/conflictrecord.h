#pragma once

#include "tarrowlib.h"

#include <QByteArray>

namespace Kiv {

/// What is known about the base of a conflict copy (or of a case-clash copy): the file it was split from.
class VANDRA_TARROW_EXPORT ConflictRecord {
public:
    bool isValid() const { return !path.isEmpty(); }

    /// Path of the conflict copy, relative to the folder root.
    QByteArray path;
    /// File id of the base file on the server; empty when unknown.
    QByteArray baseFileId;
    /// Modification time of the base, seconds since the epoch; -1 when unknown.
    qint64 baseModtime = -1;
    QByteArray baseEtag;
    /// Path of the base when the conflict arose; the base may have moved since.
    QByteArray initialBasePath;
};

} // namespace Kiv
