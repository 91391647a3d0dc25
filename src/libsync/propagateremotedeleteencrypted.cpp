/*
 * Deletes one encrypted item on the server and then its entry in the folder metadata. start hands
 * two callbacks to changeFolder: the first sends the DELETE and reports through next, the second
 * receives the final error and ends the job. An empty error string means success throughout, so
 * each failure has to pass on a text.
 */
#include "propagateremotedeleteencrypted.h"

#include "e2eeapi.h"
#include "e2eefolders.h"
#include "propagator.h"
#include "simplenetworkjob.h"
#include "syncjournaldb.h"

#include <QNetworkReply>

namespace Kiv {

PropagateRemoteDeleteEncrypted::PropagateRemoteDeleteEncrypted(Propagator *propagator, const SyncFileItemPtr &item,
    E2eeFolders *folders)
    : PropagateItemJob(propagator, item)
    , _folders(folders)
{
}

void PropagateRemoteDeleteEncrypted::start()
{
    const QString folder = _folders->encryptedFolderOf(_item->_file);
    // Drops the folder and the slash: "Docs/a.txt" in "Docs" becomes "a.txt".
    const QString name = _item->_file.mid(folder.size() + 1);
    const bool isFolder = _item->isDirectory();
    _folders->changeFolder(folder, this,
        [this, folder, name, isFolder](const QByteArray &token, FolderMetadata *metadata, E2eeFolders::Next next) {
            QString encryptedName;
            // Files and folders are looked up separately, so the item's type decides which list
            // gives the server name.
            if (isFolder) {
                if (const auto *entry = metadata->folderByOriginalName(name))
                    encryptedName = entry->encryptedFilename;
            } else if (const auto *entry = metadata->fileByOriginalName(name)) {
                encryptedName = entry->encryptedFilename;
            }
            if (encryptedName.isEmpty()) {
                next(QString()); // already gone
                return;
            }
            const QUrl url = _propagator->davUrl(_folders->serverPath(folder) + QLatin1Char('/') + encryptedName);
            QNetworkRequest request;
            request.setRawHeader(E2eeApi::tokenHeader, token);
            auto *job = new SimpleNetworkJob(_propagator->account(), this);
            job->prepareRequest("DELETE", url, request);
            // The handler uses metadata and next after this callback has returned, so metadata has
            // to stay valid until next is called.
            connect(job, &SimpleNetworkJob::finishedSignal, this,
                [this, job, next, metadata, name, isFolder](QNetworkReply *reply) {
                    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                    _item->_httpErrorCode = status;
                    // 204 and 404 go on to the metadata; 403 fails, and so does a missing HTTP
                    // status, which reads as 0.
                    if (status != 404 && (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300)) {
                        // An empty text would pass for success, hence the fallback with the
                        // status.
                        next(job->errorString().isEmpty() ? tr("Removal failed (HTTP status %1)").arg(status)
                                                          : job->errorString());
                        return;
                    }
                    // The entry goes after the item: if the DELETE fails, the metadata still holds
                    // the random name that another attempt needs.
                    if (isFolder)
                        metadata->removeFolderByOriginalName(name);
                    else
                        metadata->removeFileByOriginalName(name);
                    next(QString());
                });
            job->start();
        },
        [this](const QString &error) {
            if (!error.isEmpty()) {
                done(SyncFileItem::NormalError, error);
                return;
            }
            // The journal forgets the item only after the whole change succeeded; after an error
            // its record stays.
            _propagator->journal()->deleteFileRecord(_item->_file, true);
            done(SyncFileItem::Success);
        });
}

} // namespace Kiv
