#pragma once

#include "vandrasynclib.h"

#include <QObject>

namespace Kiv {

/// The server-side lock of a file: what the account's lock requests take and what a sync item carries.
namespace SyncFileItemEnums {
Q_NAMESPACE_EXPORT(VANDRASYNC_EXPORT)

/// Server-side lock of a file.
enum LockStatus {
    UnlockedItem = 0,
    LockedItem = 1,
};
Q_ENUM_NS(LockStatus)

/// Who holds a lock, as the server numbers it.
enum LockOwnerType {
    UserLock = 0,
    AppLock = 1,
    TokenLock = 2,
};
Q_ENUM_NS(LockOwnerType)
} // namespace SyncFileItemEnums

} // namespace Kiv
