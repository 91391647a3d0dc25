#pragma once

#include "tarrowlib.h"

#include <QObject>

namespace Kiv {
Q_NAMESPACE_EXPORT(VANDRA_TARROW_EXPORT)

/// Whether a file's content should be kept locally. Stored as these numbers in the journal and in
/// placeholder metadata, so the values are fixed.
enum class PinState {
    Inherited = 0,
    AlwaysLocal = 1,
    OnlineOnly = 2,
    Unspecified = 3,
    Excluded = 4,
};
Q_ENUM_NS(PinState)

} // namespace Kiv
