#pragma once

#include "vandrasynclib.h"

#include "propagation/propagateitemjob.h"

namespace Kiv {

class E2eeFolders;

/// Renames a file or sub-folder inside one end-to-end encrypted folder: only the clear name in the
/// folder's metadata changes; the item keeps its random server name (and a file its key).
class VANDRASYNC_EXPORT PropagateRemoteMoveEncrypted : public PropagateItemJob {
    Q_OBJECT

public:
    PropagateRemoteMoveEncrypted(Propagator *propagator, const SyncFileItemPtr &item, E2eeFolders *folders);
    void start() override;

private:
    E2eeFolders *_folders;
    QString _mangled;
};

} // namespace Kiv
