#pragma once

#include "vandrasynclib.h"

#include "propagateitemjob.h"

#include <QByteArray>

namespace Kiv {

class E2eeFolders;

/// Uploads a file of an end-to-end encrypted folder: under the folder lock, the content encrypted
/// with a new key (AES-256-GCM) goes up under a random name (the file's old one when it replaces
/// it), then the metadata learns the name and key. The clear name and content never leave.
class VANDRASYNC_EXPORT PropagateUploadEncrypted : public PropagateItemJob
{
    Q_OBJECT

public:
    PropagateUploadEncrypted(Propagator *propagator, const SyncFileItemPtr &item, E2eeFolders *folders);
    void start() override;

private:
    E2eeFolders *_folders;
    QByteArray _etag;
    QByteArray _fileId;
    QString _mangled;
};

} // namespace Kiv
