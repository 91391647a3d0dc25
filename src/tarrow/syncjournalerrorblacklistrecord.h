#pragma once

#include "tarrowlib.h"

#include <QByteArray>
#include <QString>

namespace Kiv {

/// An item whose last sync failed: it is retried only after _ignoreDuration has passed or when it
/// changed (modtime or ETag differ from the last try).
class VANDRA_TARROW_EXPORT SyncJournalErrorBlacklistRecord {
public:
    enum Category {
        /// Retried after the ignore duration.
        Normal = 0,
        /// Retried when the server has more free space (the engine decides when).
        InsufficientRemoteStorage = 1,
        /// Local trouble (a locked file and the like); never shown as an error.
        LocalSoftError = 2,
    };

    bool isValid() const
    {
        return !_file.isEmpty() && (!_lastTryEtag.isEmpty() || _lastTryModtime != 0) && _lastTryTime > 0;
    }

    int _retryCount = 0;
    QString _errorString;
    Category _errorCategory = Normal;
    /// Seconds since the epoch.
    qint64 _lastTryModtime = 0;
    QByteArray _lastTryEtag;
    /// Seconds since the epoch.
    qint64 _lastTryTime = 0;
    /// Seconds.
    qint64 _ignoreDuration = 0;
    /// Path relative to the folder root.
    QString _file;
    QString _renameTarget;
    /// The X-Request-ID of the failed request, for the server log.
    QByteArray _requestId;
};

} // namespace Kiv
