/*
 * Adds or removes a member of a top-level encrypted folder, or only replaces its key, and carries
 * the change through its sub-folders. It runs as a chain of server requests, each begun in the
 * answer to the one before: lock the top folder, fetch and parse its metadata, check a new
 * member's certificate, then change the folders one by one. The top folder stays locked
 * throughout, while a sub-folder is locked just for its own change. An addition stores the top
 * folder first, the other operations store it last. The chain ends in finish(), which releases the
 * lock unless the caller asked to keep it.
 */
#include "encryption/updatee2eefolderusersmetadatajob.h"

#include "encryption/clientsideencryption.h"
#include "encryption/e2eeapi.h"
#include "encryption/e2eecertificates.h"
#include "encryption/e2eetruststore.h"
#include "encryption/foldermetadata.h"
#include "syncjournaldb.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimer>
#include <QUrl>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcUpdateE2eeUsersJob, "corvane.sync.networkjob.updatee2eefolderusersmetadata", QtInfoMsg)
}

UpdateE2eeFolderUsersMetadataJob::UpdateE2eeFolderUsersMetadataJob(const AccountPtr &account, SyncJournalDb *journalDb,
    const QString &syncFolderRemotePath, Operation operation, const QString &path, const QString &folderUserId,
    const QSslCertificate &certificate, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _journalDb(journalDb)
    , _syncFolderRemotePath(syncFolderRemotePath)
    , _operation(operation)
    , _path(path)
    , _folderUserId(folderUserId)
    , _certificate(certificate)
{
}

// A second call does nothing, not even change keepLock. The work begins from the event loop, so a
// caller can connect to finished() after start() and still hear of an early failure. Destroying
// the job before then cancels it.
void UpdateE2eeFolderUsersMetadataJob::start(bool keepLock)
{
    if (_started)
        return;
    _started = true;
    _keepLock = keepLock;
    QTimer::singleShot(0, this, [this] {
        ClientSideEncryption *e2e = _account ? _account->e2e() : nullptr;
        if (!e2e || !e2e->isInitialized()) {
            finish(412, tr("End-to-end encryption is not set up on this device."));
            return;
        }
        // Turns the path into the journal's form, relative to the sync folder and without outer
        // slashes: with the root "/Docs" and the path "/Docs/secret/", root becomes "/Docs/" and
        // relative "secret". A path outside the root only loses its first slash.
        QString root = _syncFolderRemotePath;
        if (!root.endsWith(QLatin1Char('/')))
            root += QLatin1Char('/');
        QString relative = _path;
        if (!relative.startsWith(QLatin1Char('/')))
            relative.prepend(QLatin1Char('/'));
        if (!root.startsWith(QLatin1Char('/')))
            root.prepend(QLatin1Char('/'));
        relative = relative.startsWith(root) ? relative.mid(root.size()) : relative.mid(1);
        while (relative.endsWith(QLatin1Char('/')))
            relative.chop(1);
        SyncJournalFileRecord rec;
        // A folder with a mangled name is refused, because changeMetadata() reads this folder as a
        // top-level one, with no parent to check it against.
        if (!_journalDb || !_journalDb->getFileRecord(relative, &rec) || !rec.isValid() || !rec.isE2eEncrypted()
            || !rec._e2eMangledName.isEmpty() || !rec.isDirectory()) {
            finish(404, tr("The folder is not a known end-to-end encrypted folder."));
            return;
        }
        _folderId = rec.numericFileId();
        lock();
    });
}

void UpdateE2eeFolderUsersMetadataJob::lock()
{
    E2eeApi::send(_account, "POST", QStringLiteral("/lock/") + QString::fromLatin1(_folderId), {}, {}, this,
        [this](int status, const QJsonObject &data, const QString &) {
            const QByteArray token = data.value(QStringLiteral("e2e-token")).toString().toUtf8();
            if (status != 200 || token.isEmpty()) {
                finish(status == 0 ? 503 : status, tr("The encrypted folder could not be locked."));
                return;
            }
            // Needed to store the metadata and to unlock. From here on, finish() has a lock to
            // release.
            _folderToken = token;
            fetchMetadata();
        });
}

void UpdateE2eeFolderUsersMetadataJob::fetchMetadata()
{
    E2eeApi::send(_account, "GET", QStringLiteral("/metadata/") + QString::fromLatin1(_folderId), {}, {}, this,
        [this](int status, const QJsonObject &data, const QString &) {
            // Status 0 is no HTTP status, so it is reported as 503.
            if (status != 200) {
                finish(status == 0 ? 503 : status, tr("The encryption metadata of the folder could not be fetched."));
                return;
            }
            changeMetadata(data.value(QStringLiteral("metadata")).toString().toUtf8());
        });
}

// Parses the top folder and, for an addition, obtains the new member's certificate: the one given
// to the constructor, or else the server's. Both pass through acceptNewMember() before a folder is
// changed.
void UpdateE2eeFolderUsersMetadataJob::changeMetadata(const QByteArray &metadataJson)
{
    E2eeTrustStore trust(_account->id());
    FolderMetadata::Place place;
    place.role = FolderMetadata::Place::TopLevel;
    auto parsed = FolderMetadata::parse(metadataJson, _folderId, _account->davUser(), *_account->e2e(), &trust, place);
    if (!parsed) {
        finish(500, parsed.error());
        return;
    }
    _topMetadata = std::make_shared<FolderMetadata>(std::move(*parsed));
    if (_operation != Add) {
        changeSubFolders();
        return;
    }
    if (!_certificate.isNull()) {
        _certificatePem = _certificate.toPem();
        if (acceptNewMember())
            changeSubFolders();
        return;
    }
    // The server takes a JSON array of ids: for alice, ["alice"] is sent as %5B%22alice%22%5D in
    // the query.
    const QByteArray users = QJsonDocument(QJsonArray{_folderUserId}).toJson(QJsonDocument::Compact);
    E2eeApi::send(_account, "GET",
        QStringLiteral("/public-keys?users=") + QString::fromUtf8(QUrl::toPercentEncoding(QString::fromUtf8(users))),
        {}, {}, this, [this](int status, const QJsonObject &data, const QString &) {
            const QString pem = data.value(QStringLiteral("public-keys")).toObject().value(_folderUserId).toString();
            if (status != 200 || QSslCertificate(pem.toUtf8(), QSsl::Pem).isNull()) {
                // A 200 without a usable certificate becomes 404, because finish() takes 200 for
                // success. Status 0 becomes 404 here as well.
                finish(status == 200 || status == 0 ? 404 : status,
                    tr("The user %1 has not set up end-to-end encryption.").arg(_folderUserId));
                return;
            }
            _certificatePem = pem.toUtf8();
            if (acceptNewMember())
                changeSubFolders();
        });
}

// On false, finish() has already been called with the reason, so the caller just returns.
bool UpdateE2eeFolderUsersMetadataJob::acceptNewMember()
{
    // The server hands out the certificate: it must name the user, and be the one this account
    // saw for the user before, or the server could have the folder key wrapped for itself.
    const auto checked = E2eeCertificates::checkUserCertificate(_certificatePem, _folderUserId);
    if (!checked) {
        finish(403, checked.error());
        return false;
    }
    E2eeTrustStore trust(_account->id());
    const auto pinned = trust.pin(_folderUserId, E2eeCertificates::fingerprint(_certificatePem));
    if (!pinned) {
        finish(403, pinned.error());
        return false;
    }
    return true;
}

void UpdateE2eeFolderUsersMetadataJob::applyOperation(FolderMetadata *metadata) const
{
    switch (_operation) {
    case Remove:
        metadata->removeUser(_folderUserId);
        break;
    case ReEncrypt:
        // Removing nobody still replaces the folder key.
        metadata->removeUser(QString());
        break;
    case Add:
        // _certificatePem has passed acceptNewMember() by now.
        metadata->addUser(_folderUserId, _certificatePem);
        break;
    }
}

void UpdateE2eeFolderUsersMetadataJob::changeSubFolders()
{
    // Each sub-folder is read against its parent's version as it stands, before this change.
    _visited.insert(_folderId);
    queueSubFolders(*_topMetadata);
    applyOperation(_topMetadata.get());
    // A sub-folder never lists more members than its parent: a new member joins the top folder
    // first, a removed one leaves the sub-folders first. A change cut short keeps that order.
    if (_operation == Add)
        storeMetadata(_topMetadata.get());
    else
        nextSubFolder();
}

// Appends the folder's direct children to the queue, each with the parent details its metadata
// will be checked against. Call it before applyOperation(), while the member list is still the one
// the children were stored under.
void UpdateE2eeFolderUsersMetadataJob::queueSubFolders(const FolderMetadata &metadata)
{
    // Each folder once, whatever the metadata claims: a loop of ids must not keep the job going.
    FolderMetadata::Place place;
    place.role = FolderMetadata::Place::SubFolder;
    place.parentId = metadata.folderFileId();
    for (const auto &user : metadata.users())
        place.parentMembers.append(user.userId);
    place.parentLeaver = metadata.leaver();
    for (const auto &folder : metadata.folders()) {
        if (!_visited.contains(folder.fileId)) {
            _visited.insert(folder.fileId);
            _subFolders.append(folder.fileId);
            _places.insert(folder.fileId, place);
        }
    }
}

// Takes one sub-folder through lock, fetch, change, store and unlock, and is then called again.
// For a removal with two sub-folders, the calls handle the first, the second, then the top folder,
// and the fourth finds _topStored set and finishes.
void UpdateE2eeFolderUsersMetadataJob::nextSubFolder()
{
    if (_subFolders.isEmpty()) {
        if (_topStored)
            finish(200, QString());
        else
            storeMetadata(_topMetadata.get());
        return;
    }
    const QByteArray id = _subFolders.takeFirst();
    const QString idText = QString::fromLatin1(id);
    E2eeApi::send(_account, "POST", QStringLiteral("/lock/") + idText, {}, {}, this,
        [this, id, idText](int status, const QJsonObject &data, const QString &) {
            const QByteArray token = data.value(QStringLiteral("e2e-token")).toString().toUtf8();
            if (status != 200 || token.isEmpty()) {
                finish(status == 0 ? 503 : status, tr("A sub-folder of the encrypted folder could not be locked."));
                return;
            }
            // finish() releases the top folder's lock alone, so a failure after this point must
            // first give back the sub-folder's. The answer to that unlock is ignored, and the
            // first error is the one reported.
            auto fail = [this, id, idText, token](int code, const QString &message) {
                E2eeApi::send(_account, "DELETE", QStringLiteral("/lock/") + idText, {}, token, this,
                    [this, code, message](int, const QJsonObject &, const QString &) { finish(code, message); });
            };
            E2eeApi::send(_account, "GET", QStringLiteral("/metadata/") + idText, {}, {}, this,
                [this, id, idText, token, fail](int status, const QJsonObject &data, const QString &) {
                    if (status != 200) {
                        fail(status == 0 ? 503 : status,
                            tr("The encryption metadata of a sub-folder could not be fetched."));
                        return;
                    }
                    E2eeTrustStore trust(_account->id());
                    auto parsed = FolderMetadata::parse(data.value(QStringLiteral("metadata")).toString().toUtf8(), id,
                        _account->davUser(), *_account->e2e(), &trust, _places.value(id));
                    if (!parsed) {
                        fail(500, parsed.error());
                        return;
                    }
                    FolderMetadata metadata = std::move(*parsed);
                    // Deeper folders join the end of the queue here, so the tree is discovered
                    // level by level, without reading all of it beforehand.
                    queueSubFolders(metadata);
                    applyOperation(&metadata);
                    const auto increased = metadata.increaseCounter(&trust);
                    if (!increased) {
                        fail(500, increased.error());
                        return;
                    }
                    const auto json = metadata.serialize(
                        FolderMetadata::signerFor(*_account->e2e(), _account->davUser()));
                    if (!json) {
                        fail(500, json.error());
                        return;
                    }
                    E2eeApi::send(_account, "PUT", QStringLiteral("/metadata/") + idText,
                        {{QStringLiteral("metadata"), QString::fromUtf8(*json)}}, token, this,
                        [this, idText, token, fail, metadata](int status, const QJsonObject &, const QString &) {
                            if (status != 200) {
                                fail(status == 0 ? 503 : status,
                                    tr("The encryption metadata of a sub-folder could not be stored."));
                                return;
                            }
                            E2eeTrustStore trust(_account->id());
                            // The counter is remembered only after the server has stored the
                            // metadata, so a failed PUT does not move the remembered value ahead.
                            metadata.rememberCounter(&trust);
                            E2eeApi::send(_account, "DELETE", QStringLiteral("/lock/") + idText, {}, token, this,
                                [this, idText](int status, const QJsonObject &, const QString &) {
                                    // The new metadata is stored already, so a failed unlock is
                                    // logged and the remaining folders still follow.
                                    if (status != 200)
                                        qCWarning(lcUpdateE2eeUsersJob)
                                            << "Unlocking the sub-folder" << idText << "failed:" << status;
                                    nextSubFolder();
                                });
                        });
                });
        });
}

// Signs and stores the top folder under the lock taken in lock(), then goes on with
// nextSubFolder(): after an addition that begins the sub-folders, otherwise the queue is empty and
// the job finishes.
void UpdateE2eeFolderUsersMetadataJob::storeMetadata(FolderMetadata *metadata)
{
    E2eeTrustStore trust(_account->id());
    const auto increased = metadata->increaseCounter(&trust);
    if (!increased) {
        finish(500, increased.error());
        return;
    }
    const auto json = metadata->serialize(FolderMetadata::signerFor(*_account->e2e(), _account->davUser()));
    if (!json) {
        finish(500, json.error());
        return;
    }
    // The callback keeps its own copy of the metadata, so the counter it remembers is the one that
    // was sent.
    E2eeApi::send(_account, "PUT", QStringLiteral("/metadata/") + QString::fromLatin1(_folderId),
        {{QStringLiteral("metadata"), QString::fromUtf8(*json)}}, _folderToken, this,
        [this, stored = *metadata](int status, const QJsonObject &, const QString &) {
            if (status != 200) {
                finish(status == 0 ? 503 : status, tr("The encryption metadata of the folder could not be stored."));
                return;
            }
            E2eeTrustStore trust(_account->id());
            stored.rememberCounter(&trust);
            // Tells nextSubFolder() that an empty queue now means the end, not another store.
            _topStored = true;
            nextSubFolder();
        });
}

// Calls back with the unlock status, or with 200 when no lock is held. That case goes through the
// event loop too, so the callback does not run inside this call.
void UpdateE2eeFolderUsersMetadataJob::releaseLock(std::function<void(int status)> then)
{
    if (_folderToken.isEmpty()) {
        QTimer::singleShot(0, this, [then] { then(200); });
        return;
    }
    // Cleared before the request goes out, so a second call cannot send the same unlock again.
    const QByteArray token = _folderToken;
    _folderToken.clear();
    E2eeApi::send(_account, "DELETE", QStringLiteral("/lock/") + QString::fromLatin1(_folderId), {}, token, this,
        [this, then](int status, const QJsonObject &, const QString &) {
            if (status != 200)
                qCWarning(lcUpdateE2eeUsersJob) << "Unlocking the folder" << _folderId << "failed:" << status;
            then(status);
        });
}

// Only the first call counts. The lock is released before finished() is emitted, so a listener can
// lock the folder again at once, and a failed unlock does not change the reported code. After a
// failure the lock goes even if keepLock was set.
void UpdateE2eeFolderUsersMetadataJob::finish(int code, const QString &message)
{
    if (_finished)
        return;
    _finished = true;
    if (code == 200)
        qCInfo(lcUpdateE2eeUsersJob) << "Metadata update" << _operation << "of" << _path << "done";
    else
        qCWarning(lcUpdateE2eeUsersJob) << "Metadata update" << _operation << "of" << _path << "failed:" << code
                                        << message;
    // The token stays in _folderToken, so the caller can go on working under the lock.
    if (code == 200 && _keepLock) {
        emit finished(code, message);
        return; // unlockFolder() ends it
    }
    releaseLock([this, code, message](int) {
        emit finished(code, message);
        deleteLater();
    });
}

// Ends a job that kept its lock: releases it, reports the status and deletes the job. Called
// before the job has finished, it gives up the lock but leaves the job alive.
void UpdateE2eeFolderUsersMetadataJob::unlockFolder(UnlockFolderWithResult result)
{
    Q_UNUSED(result)
    releaseLock([this](int status) {
        emit folderUnlocked(_folderId, status);
        if (_finished)
            deleteLater();
    });
}

} // namespace Kiv
