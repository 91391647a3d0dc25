#pragma once

#include "vandrasynclib.h"

#include "encryption/foldermetadata.h"
#include "propagation/propagateitemjob.h"

#include <QByteArray>
#include <QFile>

#include <atomic>
#include <memory>

namespace Kiv {

class E2eeFolders;

/// Uploads a file of an end-to-end encrypted folder: the content is encrypted with a new key
/// (AES-256-GCM) into a hidden file beside it; under the folder lock that file goes up under a new
/// random name, the metadata learns the name and key, and only then is the previous version's body
/// removed. The clear name and content never leave.
class VANDRASYNC_EXPORT PropagateUploadEncrypted : public PropagateItemJob {
    Q_OBJECT

public:
    PropagateUploadEncrypted(Propagator *propagator, const SyncFileItemPtr &item, E2eeFolders *folders);
    ~PropagateUploadEncrypted() override;
    void start() override;

private:
    void upload(const QString &path);
    void removeCipherFile();

    E2eeFolders *_folders;
    FolderMetadata::EncryptedFile _entry;
    QString _cipherPath;
    QFile _cipherFile;
    QString _oldMangled;
    std::shared_ptr<std::atomic<bool>> _cancelled = std::make_shared<std::atomic<bool>>(false);
    QByteArray _etag;
    QByteArray _fileId;
    QString _mangled;
};

} // namespace Kiv
