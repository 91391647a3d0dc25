#pragma once

#include "vandrasynclib.h"

#include "propagation/propagateitemjob.h"

namespace Kiv {

class E2eeFolders;

/// Removes a file or sub-folder of an end-to-end encrypted folder from the server: under the
/// folder's lock its entry in the folder's metadata, then, under a second lock, the item under its
/// random name (a sub-folder with everything below it). In that order a failure never leaves the
/// metadata naming something the server no longer has, which would stop the folder for everyone;
/// a body left behind is described by nothing and ignored.
class VANDRASYNC_EXPORT PropagateRemoteDeleteEncrypted : public PropagateItemJob {
    Q_OBJECT

public:
    PropagateRemoteDeleteEncrypted(Propagator *propagator, const SyncFileItemPtr &item, E2eeFolders *folders);
    void start() override;

private:
    void removeBody(const QString &folder, const QString &encryptedName);

    E2eeFolders *_folders;
};

} // namespace Kiv
