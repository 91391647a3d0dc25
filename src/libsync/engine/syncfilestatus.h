#pragma once

#include "vandrasynclib.h"

#include <QMetaType>
#include <QString>

namespace Kiv {

/// Sync state of one file as the file-manager extension shows it.
///
/// Words sent on the socket API (toSocketAPIString); the extension's overlay handler reads exactly these:
///   "NOP"                 no status known (not in a sync folder, or excluded without a record)
///   "SYNC"                being synchronised now
///   "OK"                  in sync
///   "WARNING"             a non-fatal problem (for example a conflict)
///   "ERROR"               the last sync of the item failed
///   "IGNORE"              excluded from syncing
///   "NEW"                 not synced yet (reserved; the tracker reports "SYNC" for queued items)
/// A shared item gets "+SWM" appended ("shared with me"), for example "OK+SWM"; "NOP" never carries it.
class VANDRASYNC_EXPORT SyncFileStatus {
public:
    enum SyncFileStatusTag {
        StatusNone = 0,
        StatusSync = 1,
        StatusWarning = 2,
        StatusUpToDate = 3,
        StatusError = 4,
        StatusExcluded = 5,
        StatusNew = 6,
    };

    SyncFileStatus();
    SyncFileStatus(SyncFileStatusTag tag); // NOLINT(google-explicit-constructor): tags convert implicitly

    void set(SyncFileStatusTag tag);
    SyncFileStatusTag tag() const;

    void setShared(bool isShared);
    bool shared() const;

    QString toSocketAPIString() const;

    friend bool operator==(const SyncFileStatus &a, const SyncFileStatus &b)
    {
        return a._tag == b._tag && a._shared == b._shared;
    }
    friend bool operator!=(const SyncFileStatus &a, const SyncFileStatus &b) { return !(a == b); }

private:
    SyncFileStatusTag _tag = StatusNone;
    bool _shared = false;
};

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::SyncFileStatus)
