#pragma once

#include "vandrasynclib.h"

#include "propagateitemjob.h"

#include <QBuffer>
#include <QPointer>

namespace Kiv {

class E2eeFolders;
class GETFileJob;

/// Downloads a file of an end-to-end encrypted folder under its random server name and decrypts it
/// with the key of the folder's metadata. Content that does not decrypt (changed on the server, or
/// a wrong key) is an error and nothing is written. Otherwise the file is put in place like any
/// download: a local file that differs from what the journal knows is kept as a conflict copy.
class VANDRASYNC_EXPORT PropagateDownloadEncrypted : public PropagateItemJob
{
    Q_OBJECT

public:
    PropagateDownloadEncrypted(Propagator *propagator, const SyncFileItemPtr &item, E2eeFolders *folders);
    void start() override;
    void abort() override;

private:
    void transferDone();
    void writeFile(const QByteArray &plain);

    E2eeFolders *_folders;
    QBuffer _buffer;
    QByteArray _key;
    QByteArray _nonce;
    QPointer<GETFileJob> _job;
    bool _aborted = false;
};

} // namespace Kiv
