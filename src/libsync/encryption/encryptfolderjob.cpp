/*
 * Turns one empty server folder into an encrypted one through a chain of asynchronous requests,
 * each started from the reply to the one before: listing, flag, lock, metadata upload, unlock.
 * Once the flag is set, a failed step goes through rollback, except when the id turns out to be
 * taken or the final unlock fails. The methods fail and succeed share _done, so finished is
 * emitted once. The lock token travels as an argument, while the trust store is opened anew where
 * it is needed, because each object reads its file when made.
 */
#include "encryption/encryptfolderjob.h"

#include "encryption/clientsideencryption.h"
#include "encryption/e2eeapi.h"
#include "encryption/e2eetruststore.h"
#include "encryption/foldermetadata.h"
#include "network/lscoljob.h"
#include "syncjournaldb.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>

Q_LOGGING_CATEGORY(lcEncryptFolderJob, "corvane.sync.propagator.encryptfolder", QtInfoMsg)

namespace Kiv {

// The id is brought to its numeric form once, because the trust store, the journal comparison and
// the request paths below use that form.
EncryptFolderJob::EncryptFolderJob(const AccountPtr &account, SyncJournalDb *journal, const QString &path,
    const QString &pathNonEncrypted, const QString &remotePath, const QByteArray &fileId, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _journal(journal)
    , _path(path)
    , _pathNonEncrypted(pathNonEncrypted)
    , _remotePath(remotePath)
    , _fileId(E2eeApi::numericFileId(fileId))
{
}

void EncryptFolderJob::start()
{
    // The zero timer postpones even the local refusals to the event loop, so a caller may still
    // connect to finished after start() returns. With this object as context, nothing runs if the
    // job is deleted first.
    QTimer::singleShot(0, this, [this] {
        if (!_account || !_account->e2e() || !_account->e2e()->isInitialized()) {
            fail(-1, tr("End-to-end encryption is not set up on this device."));
            return;
        }
        if (_fileId.isEmpty()) {
            fail(-1, tr("The folder has no file id yet; wait for it to sync."));
            return;
        }
        SyncJournalFileRecord rec;
        // A journal record counts against the folder when it is valid and has an id: with 42 in
        // the journal and 57 given, the job stops. A missing journal, record or id lets it go on.
        if (E2eeTrustStore(_account->id()).holdsFolderId(_fileId)
            || (_journal && _journal->getFileRecord(_path, &rec) && rec.isValid() && !rec._fileId.isEmpty()
                && rec.numericFileId() != _fileId)) {
            fail(-1, knownIdError());
            return;
        }
        qCInfo(lcEncryptFolderJob) << "Encrypting folder" << _path << "file id" << _fileId;
        checkEmpty();
    });
}

void EncryptFolderJob::checkEmpty()
{
    // Joins the parts with a slash between and in front: "Docs" and "Photos" give "/Docs/Photos",
    // and an empty or "/" remote path gives "/Photos".
    QString folder = _remotePath;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    folder += _path;
    if (!folder.startsWith(QLatin1Char('/')))
        folder.prepend(QLatin1Char('/'));
    auto *job = new LsColJob(_account, folder, this);
    job->setProperties({"resourcetype"});
    // The count lives on the heap, shared by both lambdas, because the listing arrives after this
    // method has returned.
    auto entries = std::make_shared<int>(0);
    connect(job, &LsColJob::directoryListingIterated, this,
        [entries](const QString &, const QMap<QString, QString> &) { ++*entries; });
    connect(job, &LsColJob::finishedWithoutError, this, [this, entries] {
        // The folder itself is the first entry.
        if (*entries > 1) {
            fail(-1,
                tr("You cannot encrypt a folder with contents, please remove the files.\nWait for the new sync, then "
                   "encrypt it."));
            return;
        }
        setFlag();
    });
    connect(job, &LsColJob::finishedWithError, this, [this](QNetworkReply *reply) {
        const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        fail(status, tr("The folder could not be listed on the server (HTTP status %1).").arg(status));
    });
    job->start();
}

void EncryptFolderJob::setFlag()
{
    E2eeApi::send(_account, "PUT", QStringLiteral("/encrypted/") + QString::fromLatin1(_fileId), {}, {}, this,
        [this](int status, const QJsonObject &, const QString &) {
            // A refusal here ends the job without a rollback; undoing the flag starts with the
            // next step.
            if (status != 200) {
                fail(status, tr("The server refused to encrypt the folder (HTTP status %1).").arg(status));
                return;
            }
            lock();
        });
}

void EncryptFolderJob::lock()
{
    E2eeApi::send(_account, "POST", QStringLiteral("/lock/") + QString::fromLatin1(_fileId), {}, {}, this,
        [this](int status, const QJsonObject &data, const QString &) {
            // A 200 without a token counts as a failure too, since the upload and the unlock must
            // both present the token.
            const QByteArray token = data.value(QStringLiteral("e2e-token")).toString().toUtf8();
            if (status != 200 || token.isEmpty()) {
                rollback(status, tr("The folder could not be locked on the server (HTTP status %1).").arg(status));
                return;
            }
            uploadMetadata(token);
        });
}

void EncryptFolderJob::uploadMetadata(const QByteArray &token)
{
    const auto *e2e = _account->e2e();
    // Shared with the reply handler, because rememberCounter needs the counter and hash of exactly
    // this object after the upload.
    auto created = std::make_shared<FolderMetadata>(
        FolderMetadata::create(_fileId, _account->davUser(), e2e->certificatePem()));
    E2eeTrustStore trust(_account->id());
    if (trust.holdsFolderId(_fileId)) {
        // Taken since the start: the flag stays, it is the other folder's now.
        unlock(token, false);
        fail(-1, knownIdError());
        return;
    }
    // Has to precede serialize, which puts the counter into the signed bytes and into the data the
    // encryption authenticates.
    created->increaseCounter(&trust);
    const auto metadata = created->serialize(FolderMetadata::signerFor(*e2e, _account->davUser()));
    if (!metadata) {
        unlock(token, false);
        rollback(-1, tr("The folder's encryption metadata could not be made: %1").arg(metadata.error()));
        return;
    }
    E2eeApi::send(_account, "PUT", QStringLiteral("/metadata/") + QString::fromLatin1(_fileId),
        {{QStringLiteral("metadata"), QString::fromUtf8(*metadata)}}, token, this,
        [this, token, created](int status, const QJsonObject &, const QString &) {
            if (status != 200) {
                unlock(token, false);
                rollback(status,
                    tr("The server did not store the folder's encryption metadata (HTTP status %1).").arg(status));
                return;
            }
            // The folder's id is pinned as a top-level folder from its first version on.
            FolderMetadata::Place place;
            place.role = FolderMetadata::Place::TopLevel;
            // A new object, so that changes written to the trust file while the request was
            // running are read first. Remembering waits for the 200, because a version the server
            // never stored must not count as seen, and comes before the unlock.
            E2eeTrustStore trust(_account->id());
            created->rememberCounter(&trust, place);
            unlock(token, true);
        });
}

QString EncryptFolderJob::knownIdError() const
{
    return tr("The server gives this folder an id this device knows for another folder (%1). It was not "
              "encrypted.")
        .arg(QString::fromLatin1(_fileId));
}

void EncryptFolderJob::unlock(const QByteArray &token, bool success)
{
    E2eeApi::send(_account, "DELETE", QStringLiteral("/lock/") + QString::fromLatin1(_fileId), {}, token, this,
        [this, success](int status, const QJsonObject &, const QString &) {
            if (status != 200)
                qCWarning(lcEncryptFolderJob) << "Unlocking" << _path << "failed:" << status;
            // The metadata is already stored at this point, so a failed unlock is logged but does
            // not turn success into an error.
            if (success)
                succeed();
        });
}

void EncryptFolderJob::rollback(int status, const QString &error)
{
    E2eeApi::send(_account, "DELETE", QStringLiteral("/encrypted/") + QString::fromLatin1(_fileId), {}, {}, this,
        [this, status, error](int rollbackStatus, const QJsonObject &, const QString &) {
            if (rollbackStatus != 200)
                qCWarning(lcEncryptFolderJob) << "Could not take the encrypted flag off" << _path << rollbackStatus;
            // The error that caused the rollback is the one reported, whether or not the flag
            // could be removed.
            fail(status, error);
        });
}

void EncryptFolderJob::fail(int status, const QString &error)
{
    if (_done)
        return;
    // Set before the signal, so that a slot that leads back into the job cannot cause a second
    // finished.
    _done = true;
    _errorString = error;
    qCWarning(lcEncryptFolderJob) << "Encrypting" << _path << "failed:" << status << error;
    emit finished(Error, EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted);
}

void EncryptFolderJob::succeed()
{
    if (_done)
        return;
    _done = true;
    // The journal is updated before the signal, so listeners already find the folder marked as
    // encrypted. A journal that is gone or has no record for the path does not stop the success.
    if (_journal) {
        SyncJournalFileRecord rec;
        if (_journal->getFileRecord(_path, &rec) && rec.isValid()) {
            rec._e2eEncryptionStatus = SyncJournalFileRecord::Encrypted;
            _journal->setFileRecord(rec);
        }
    }
    qCInfo(lcEncryptFolderJob) << "Folder" << _path << "is now encrypted";
    emit finished(Success, EncryptionStatusEnums::ItemEncryptionStatus::Encrypted);
}

} // namespace Kiv
