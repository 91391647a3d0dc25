/*
 * Pairs a sync state tag with a separate shared flag and turns both into the word sent on the
 * socket API. The tag picks the base word and the flag only adds a suffix, so a failed shared item
 * reads "ERROR+SWM".
 */
#include "engine/syncfilestatus.h"

namespace Kiv {

SyncFileStatus::SyncFileStatus() = default;

SyncFileStatus::SyncFileStatus(SyncFileStatusTag tag)
    : _tag(tag)
{
}

void SyncFileStatus::set(SyncFileStatusTag tag)
{
    _tag = tag;
}

SyncFileStatus::SyncFileStatusTag SyncFileStatus::tag() const
{
    return _tag;
}

void SyncFileStatus::setShared(bool isShared)
{
    _shared = isShared;
}

bool SyncFileStatus::shared() const
{
    return _shared;
}

QString SyncFileStatus::toSocketAPIString() const
{
    QString word;
    // There is no default label, so a compiler can warn when a new tag has no word here.
    switch (_tag) {
    case StatusNone:
        // An unknown status has nothing to mark as shared.
        return QStringLiteral("NOP");
    case StatusSync:
        word = QStringLiteral("SYNC");
        break;
    case StatusWarning:
        word = QStringLiteral("WARNING");
        break;
    case StatusUpToDate:
        word = QStringLiteral("OK");
        break;
    case StatusError:
        word = QStringLiteral("ERROR");
        break;
    case StatusExcluded:
        word = QStringLiteral("IGNORE");
        break;
    case StatusNew:
        word = QStringLiteral("NEW");
        break;
    }
    if (_shared)
        word += QStringLiteral("+SWM");
    return word;
}

} // namespace Kiv
