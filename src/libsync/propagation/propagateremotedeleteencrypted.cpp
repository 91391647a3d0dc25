/*
 * Removes an item of an encrypted folder in two separate changes of that folder, both run through
 * changeFolder(). The first takes the entry out of the metadata and remembers its encrypted name;
 * the second deletes the body stored under that name. The journal record goes between the two, as
 * soon as the first has succeeded. From then on the job ends in success, whatever becomes of the
 * body.
 */
#include "propagation/propagateremotedeleteencrypted.h"

#include "encryption/e2eeapi.h"
#include "network/simplenetworkjob.h"
#include "propagation/e2eefolders.h"
#include "propagation/propagator.h"
#include "syncjournaldb.h"

#include <QLoggingCategory>
#include <QNetworkReply>

#include <memory>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcPropagateRemoteDeleteEncrypted, "corvane.sync.propagator.remotedelete.encrypted", QtInfoMsg)
}

PropagateRemoteDeleteEncrypted::PropagateRemoteDeleteEncrypted(Propagator *propagator, const SyncFileItemPtr &item,
    E2eeFolders *folders)
    : PropagateItemJob(propagator, item)
    , _folders(folders)
{
}

void PropagateRemoteDeleteEncrypted::start()
{
    const QString folder = _folders->encryptedFolderOf(_item->_file);
    // The name relative to its folder: for "Docs/Secret" and "Docs/Secret/plan.txt", skipping 11
    // characters and the slash leaves "plan.txt".
    const QString name = _item->_file.mid(folder.size() + 1);
    const bool isFolder = _item->isDirectory();
    // Filled by the first callback and read by the second, both of which run after start() may
    // have returned, so they share ownership of the string.
    auto encryptedName = std::make_shared<QString>();
    _folders->changeFolder(
        folder, this,
        [name, isFolder, encryptedName](const QByteArray &, FolderMetadata *metadata, E2eeFolders::Next next) {
            if (isFolder) {
                if (const auto *entry = metadata->folderByOriginalName(name)) {
                    *encryptedName = entry->encryptedFilename;
                    // The encrypted name is copied first, because entry points into the metadata
                    // that this call changes.
                    metadata->removeFolderByOriginalName(name);
                }
            } else if (const auto *entry = metadata->fileByOriginalName(name)) {
                *encryptedName = entry->encryptedFilename;
                metadata->removeFileByOriginalName(name);
            }
            // A missing entry is no error. The name then stays empty, which tells the final
            // callback that there is no body to delete.
            next(QString());
        },
        [this, folder, encryptedName](const QString &error) {
            // On failure the journal record stays and the body is not touched.
            if (!error.isEmpty()) {
                done(SyncFileItem::NormalError, error);
                return;
            }
            _propagator->journal()->deleteFileRecord(_item->_file, true);
            if (encryptedName->isEmpty()) {
                done(SyncFileItem::Success); // already gone
                return;
            }
            removeBody(folder, *encryptedName);
        });
}

// Must run only after the metadata change has succeeded, since it deletes the body that the entry
// described.
void PropagateRemoteDeleteEncrypted::removeBody(const QString &folder, const QString &encryptedName)
{
    _folders->changeFolder(
        folder, this,
        [this, folder, encryptedName](const QByteArray &token, FolderMetadata *, E2eeFolders::Next next) {
            const QUrl url = _propagator->davUrl(_folders->serverPath(folder) + QLatin1Char('/') + encryptedName);
            QNetworkRequest request;
            // The DELETE has to carry the token of the lock under which this change runs. The
            // metadata itself is not altered here.
            request.setRawHeader(E2eeApi::tokenHeader, token);
            auto *job = new SimpleNetworkJob(_propagator->account(), this);
            job->prepareRequest("DELETE", url, request);
            connect(job, &SimpleNetworkJob::finishedSignal, this, [this, job, next](QNetworkReply *reply) {
                const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                _item->_httpErrorCode = status;
                // A 404 passes, as the body is gone either way. Otherwise the reply must be free
                // of errors and in the 2xx range: 204 passes, while 0, for no HTTP answer, fails.
                if (status != 404 && (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300)) {
                    next(job->errorString().isEmpty() ? tr("Removal failed (HTTP status %1)").arg(status)
                                                      : job->errorString());
                    return;
                }
                next(QString());
            });
            job->start();
        },
        [this, encryptedName](const QString &error) {
            // The entry is gone from the metadata: for every device the item is removed. A body
            // left on the server is described by nothing and ignored.
            if (!error.isEmpty())
                qCWarning(lcPropagateRemoteDeleteEncrypted)
                    << "The server kept the removed body" << encryptedName << error;
            done(SyncFileItem::Success);
        });
}

} // namespace Kiv
