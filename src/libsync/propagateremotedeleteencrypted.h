#pragma once

#include "vandrasynclib.h"

#include "propagateitemjob.h"

namespace Kiv {

class E2eeFolders;

/// Removes a file of an end-to-end encrypted folder from the server: under the folder lock, the
/// file under its random name, then its entry in the metadata.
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
