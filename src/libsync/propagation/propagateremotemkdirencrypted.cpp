/*
 * Makes a sub-folder inside an encrypted folder, all within one changeFolder() call on the parent.
 * The steps run in a chain: create the folder under a random name, flag it as encrypted, lock it,
 * store its first metadata, unlock it, and enter it in the parent's metadata. Each step starts the
 * next from its callback, and the chain ends by calling next, with an empty string for success or
 * an error text. The members filled on the way are read by the final callback in start(), which
 * registers the folder and writes the journal record.
 */
#include "propagation/propagateremotemkdirencrypted.h"

#include "encryption/clientsideencryption.h"
#include "encryption/e2eeapi.h"
#include "encryption/e2eetruststore.h"
#include "network/mkcoljob.h"
#include "network/simplenetworkjob.h"
#include "propagation/e2eefolders.h"
#include "propagation/propagator.h"
#include "syncjournaldb.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>

Q_LOGGING_CATEGORY(lcMkdirEncrypted, "corvane.sync.propagator.mkdirencrypted", QtInfoMsg)

namespace Kiv {

PropagateRemoteMkdirEncrypted::PropagateRemoteMkdirEncrypted(Propagator *propagator, const SyncFileItemPtr &item,
    E2eeFolders *folders)
    : PropagateItemJob(propagator, item)
    , _folders(folders)
{
}

void PropagateRemoteMkdirEncrypted::start()
{
    _parent = _folders->encryptedFolderOf(_item->_file);
    _name = _item->_file.mid(_parent.size() + 1);
    _folders->changeFolder(
        _parent, this,
        [this](const QByteArray &token, FolderMetadata *parent, E2eeFolders::Next next) {
            // Files and folders share one set of names in the parent, so a file of this name must
            // stop the creation before anything is made on the server.
            if (parent->fileByOriginalName(_name)) {
                next(tr("A file of the same name is in the way"));
                return;
            }
            if (const auto *existing = parent->folderByOriginalName(_name)) {
                // Made by another device since discovery: take it as it is.
                _encryptedName = existing->encryptedFilename;
                _fileId = existing->fileId;
                _serverPath = _folders->serverPath(_parent) + QLatin1Char('/') + _encryptedName;
                // Left invalid on purpose: the final callback then registers the folder with a
                // null pointer instead of metadata made here.
                _metadata = FolderMetadata();
                next(QString());
                return;
            }
            makeFolder(token, parent, next);
        },
        [this](const QString &error) {
            if (!error.isEmpty()) {
                done(SyncFileItem::NormalError, error);
                return;
            }
            _folders->registerFolder(_item->_file, _fileId, _serverPath, _metadata.isValid() ? &_metadata : nullptr);
            // makeFolder() stores the id as the server sent it, while _fileId holds the numeric
            // form. The item's own id is replaced only when it is empty or stands for another
            // folder.
            if (_item->_fileId.isEmpty() || E2eeApi::numericFileId(_item->_fileId) != _fileId)
                _item->_fileId = _fileId;
            _item->_isEncrypted = true;
            // This holds the whole server path of the folder, not just its random last part.
            _item->_encryptedFileName = _serverPath;
            SyncJournalFileRecord rec = makeRecord(_propagator->fullLocalPath(_item->_file));
            // No ETag yet: the next run lists the folder and records it.
            rec._etag.clear();
            if (writeRecord(rec))
                done(SyncFileItem::Success);
        });
}

// The parent's token authorises the MKCOL. The parent pointer and next are handed down the chain,
// so each branch must end in exactly one call of next.
void PropagateRemoteMkdirEncrypted::makeFolder(const QByteArray &token, FolderMetadata *parent, const Next &next)
{
    _encryptedName = FolderMetadata::newEncryptedName();
    // Set before the request, because undo() builds its DELETE from this path.
    _serverPath = _folders->serverPath(_parent) + QLatin1Char('/') + _encryptedName;
    auto *job = new MkColJob(_propagator->account(), _propagator->davPath(_serverPath), this);
    job->setExtraHeaders({{E2eeApi::tokenHeader, token}});
    connect(job, &MkColJob::finishedWithoutError, this, [this, job, token, parent, next] {
        _fileId = E2eeApi::numericFileId(job->fileId());
        // Without an id neither the encryption flag nor the metadata can be addressed, so the new
        // folder is removed again.
        if (_fileId.isEmpty()) {
            undo(token, tr("The server gave no file id for the new folder"), next);
            return;
        }
        if (_folders->holdsFileId(job->fileId())) {
            // Not undone either: a DELETE of the new name could reach the folder the server named.
            next(knownIdError());
            return;
        }
        _item->_fileId = job->fileId();
        flagFolder(token, parent, next);
    });
    // The MKCOL failed, so there is no new folder to clean up and the error goes straight to next.
    connect(job, &MkColJob::finishedWithError, this, [this, job, next](QNetworkReply *reply) {
        const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        _item->_httpErrorCode = status;
        next(tr("The folder could not be made on the server: %1").arg(job->errorString()));
    });
    job->start();
}

// Comes after the id check and before the metadata is stored. Only a 200 counts, and a refusal
// removes the new folder again.
void PropagateRemoteMkdirEncrypted::flagFolder(const QByteArray &token, FolderMetadata *parent, const Next &next)
{
    E2eeApi::send(_propagator->account(), "PUT", QStringLiteral("/encrypted/") + QString::fromLatin1(_fileId), {}, {},
        this, [this, token, parent, next](int status, const QJsonObject &, const QString &) {
            if (status != 200) {
                undo(token, tr("The server refused to encrypt the new folder (HTTP status %1).").arg(status), next);
                return;
            }
            storeFirstMetadata(token, parent, next);
        });
}

// Builds the first metadata and stores it under the new folder's own lock. Two tokens are in play:
// token belongs to the parent's lock, subToken to the new folder's.
void PropagateRemoteMkdirEncrypted::storeFirstMetadata(const QByteArray &token, FolderMetadata *parent,
    const Next &next)
{
    const AccountPtr account = _propagator->account();
    E2eeTrustStore trust(account->id());
    // A first document only ever for an id nothing is known of (another change may have taken it since).
    if (trust.holdsFolderId(_fileId)) {
        next(knownIdError());
        return;
    }
    // The new folder starts with the same users as its parent.
    _metadata = FolderMetadata::create(_fileId, parent->users());
    // Raised before the document is serialized, but remembered in the trust store only after the
    // server has stored it.
    _metadata.increaseCounter(&trust);
    const auto json = _metadata.serialize(FolderMetadata::signerFor(*account->e2e(), account->davUser()));
    if (!json) {
        undo(token, tr("The new folder's encryption metadata could not be made: %1").arg(json.error()), next);
        return;
    }
    const QString id = QString::fromLatin1(_fileId);
    E2eeApi::send(account, "POST", QStringLiteral("/lock/") + id, {}, {}, this,
        [this, token, parent, next, account, id, metadataJson = *json](int status, const QJsonObject &data,
            const QString &) {
            const QByteArray subToken = data.value(QStringLiteral("e2e-token")).toString().toUtf8();
            // Both are needed: a 200 without a token would leave the following requests nothing to
            // identify the lock with.
            if (status != 200 || subToken.isEmpty()) {
                undo(token, tr("The new folder could not be locked (HTTP status %1).").arg(status), next);
                return;
            }
            E2eeApi::send(account, "PUT", QStringLiteral("/metadata/") + id,
                {{QStringLiteral("metadata"), QString::fromUtf8(metadataJson)}}, subToken, this,
                [this, token, subToken, parent, next, account, id](int status, const QJsonObject &, const QString &) {
                    // The outcome is only noted here, because the lock must be released whether or
                    // not the metadata was stored.
                    const bool stored = status == 200;
                    E2eeApi::send(account, "DELETE", QStringLiteral("/lock/") + id, {}, subToken, this,
                        [this, token, parent, next, stored, status, account](int unlockStatus, const QJsonObject &,
                            const QString &) {
                            // A failed unlock is logged but does not fail the job, since the
                            // metadata's own result decides what happens next.
                            if (unlockStatus != 200)
                                qCWarning(lcMkdirEncrypted)
                                    << "Unlocking the new folder" << _item->_file << "failed:" << unlockStatus;
                            // Runs after the unlock request has been answered, and uses the
                            // parent's token for the DELETE.
                            if (!stored) {
                                undo(token,
                                    tr("The server did not store the new folder's encryption metadata (HTTP status "
                                       "%1).")
                                        .arg(status),
                                    next);
                                return;
                            }
                            FolderMetadata::Place place;
                            place.role = FolderMetadata::Place::SubFolder;
                            place.parentId = parent->folderFileId();
                            E2eeTrustStore trust(account->id());
                            _metadata.rememberCounter(&trust, place);
                            // Added last, so the parent never names a sub-folder whose metadata
                            // the server did not store.
                            parent->addFolder({_encryptedName, _name, _fileId});
                            next(QString());
                        });
                });
        });
}

// Shared by the check right after the MKCOL and the later one before the metadata is made. Both
// pass the text directly to next and skip undo().
QString PropagateRemoteMkdirEncrypted::knownIdError() const
{
    return tr("The server gave the new folder the id of a folder this device already holds (%1). Nothing was "
              "written under it; the folder is made again in a later sync.")
        .arg(QString::fromLatin1(_fileId));
}

// Deletes the half-made folder and then reports the original error, even when the DELETE fails
// too. Clearing _metadata keeps the discarded document from being registered.
void PropagateRemoteMkdirEncrypted::undo(const QByteArray &token, const QString &error, const Next &next)
{
    _metadata = FolderMetadata();
    const QUrl url = _propagator->davUrl(_serverPath);
    QNetworkRequest request;
    request.setRawHeader(E2eeApi::tokenHeader, token);
    auto *job = new SimpleNetworkJob(_propagator->account(), this);
    job->prepareRequest("DELETE", url, request);
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this, error, next](QNetworkReply *reply) {
        if (reply->error() != QNetworkReply::NoError)
            qCWarning(lcMkdirEncrypted) << "Could not remove the half-made folder of" << _item->_file << reply->error();
        next(error);
    });
    job->start();
}

} // namespace Kiv
