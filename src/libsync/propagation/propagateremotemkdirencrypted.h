#pragma once

#include "vandrasynclib.h"

#include "encryption/foldermetadata.h"
#include "propagation/propagateitemjob.h"

#include <QByteArray>

namespace Kiv {

class E2eeFolders;

/// Creates a sub-folder of an end-to-end encrypted folder on the server. Under the parent's lock:
/// MKCOL under a new random name (with the parent's token), the "encrypted" flag, the sub-folder's
/// first metadata (a new folder key for the parent's users, under the sub-folder's own lock), and
/// last the parent's metadata entry that names it. A folder left half made is removed again; one
/// that stays (no answer, or an id the device already holds) is not described by any metadata and
/// so ignored.
class VANDRASYNC_EXPORT PropagateRemoteMkdirEncrypted : public PropagateItemJob {
    Q_OBJECT

public:
    PropagateRemoteMkdirEncrypted(Propagator *propagator, const SyncFileItemPtr &item, E2eeFolders *folders);
    void start() override;

private:
    using Next = std::function<void(const QString &error)>;
    void makeFolder(const QByteArray &token, FolderMetadata *parent, const Next &next);
    void flagFolder(const QByteArray &token, FolderMetadata *parent, const Next &next);
    void storeFirstMetadata(const QByteArray &token, FolderMetadata *parent, const Next &next);
    /// The server answered with an id the device holds state for: the folder is neither used nor removed.
    QString knownIdError() const;
    /// Removes the half-made folder with the parent's token, then calls next with error.
    void undo(const QByteArray &token, const QString &error, const Next &next);

    E2eeFolders *_folders;
    QString _parent;
    QString _name;
    QString _serverPath;
    QByteArray _fileId;
    QString _encryptedName;
    FolderMetadata _metadata;
};

} // namespace Kiv
