#pragma once

#include "vandrasynclib.h"

#include "encryption/e2eecrypto.h"
#include "encryption/secretbytes.h"
#include "propagation/propagateitemjob.h"

#include <QFile>
#include <QPointer>

#include <atomic>
#include <memory>

class QNetworkReply;

namespace Kiv {

class E2eeFolders;
class GETFileJob;

/// Downloads a file of an end-to-end encrypted folder under its random server name into a hidden
/// file and decrypts it, a block at a time off the GUI thread, with the key of the folder's metadata. Content that does
/// not decrypt (changed on the server, or a wrong key) is an error and nothing is written. Otherwise the file is put in
/// place like any download: a local file that differs from what the journal knows is kept as a conflict copy.
class VANDRASYNC_EXPORT PropagateDownloadEncrypted : public PropagateItemJob {
    Q_OBJECT

public:
    PropagateDownloadEncrypted(Propagator *propagator, const SyncFileItemPtr &item, E2eeFolders *folders);
    ~PropagateDownloadEncrypted() override;
    void start() override;

private:
    QNetworkReply *runningReply() const override;
    void abortIdle() override;
    void transferDone();
    void writeFile(qint64 size);
    void fail(SyncFileItem::Status status, const QString &error);
    void discardTemporaries();

    E2eeFolders *_folders;
    QFile _cipherFile;
    QString _plainPath;
    bool _decrypting = false;
    std::shared_ptr<std::atomic<bool>> _cancelled = std::make_shared<std::atomic<bool>>(false);
    E2eeCrypto::SecretBytes _key;
    QByteArray _nonce;
    QPointer<GETFileJob> _job;
};

} // namespace Kiv
