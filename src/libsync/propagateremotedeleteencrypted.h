#pragma once

#include "vandrasynclib.h"

#include "propagateitemjob.h"

namespace Kiv {

class E2eeFolders;

/// Removes a file or sub-folder of an end-to-end encrypted folder from the server: under the
/// folder's lock, the item under its random name (a sub-folder with everything below it), then its
/// entry in the folder's metadata.
class VANDRASYNC_EXPORT PropagateRemoteDeleteEncrypted : public PropagateItemJob
{
    Q_OBJECT

public:
    PropagateRemoteDeleteEncrypted(Propagator *propagator, const SyncFileItemPtr &item, E2eeFolders *folders);
    void start() override;

private:
    E2eeFolders *_folders;
};

} // namespace Kiv
