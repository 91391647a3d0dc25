#pragma once

#include "vandrasynclib.h"

#include "propagation/propagateitemjob.h"

namespace Kiv {

/// The items that need no network: a folder made or removed here, a file removed here (to the trash
/// when the options ask), a rename here that followed one on the server, and items that only change
/// the journal; with virtual files, placeholders made, refreshed and dehydrated. A local file that changed after
/// discovery is never removed: the job ends with a soft error and the next run uploads the change.
class VANDRASYNC_EXPORT PropagateLocalJob : public PropagateItemJob {
    Q_OBJECT

public:
    using PropagateItemJob::PropagateItemJob;

    void start() override;

private:
    void makeFolder();
    void removeItem();
    void renameItem();
    void updateJournal();
    /// Makes or refreshes the placeholder of a file that stays on the server.
    void makePlaceholder();
    /// Replaces an unchanged local file by its placeholder.
    void dehydrate();
};

} // namespace Kiv
