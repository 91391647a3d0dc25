#pragma once

#include "vandrasynclib.h"

#include <QString>

namespace Kiv {

/// Names of a download's temporary files: ".~vandra_<name>.<random hex>" in the target's folder. Discovery
/// leaves them out of the sync, the engine removes the ones a run left behind, propagation writes them.
class VANDRASYNC_EXPORT TemporaryFileName {
public:
    /// A new name for a temporary file of target.
    static QString forTarget(const QString &target);
    /// Whether path's file name is one forTarget gives.
    static bool matches(const QString &path);
    /// The target a temporary file name was made for; empty when path is no such name.
    static QString targetOf(const QString &path);
};

} // namespace Kiv
