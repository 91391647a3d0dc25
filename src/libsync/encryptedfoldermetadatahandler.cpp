/*
 * Looks up an encrypted folder's file id in the sync journal, asks the server for that folder's
 * metadata and parses it with the account's keys. The checks that need no network come first, and
 * each outcome is reported through fetchFinished.
 */
#include "encryptedfoldermetadatahandler.h"

#include "clientsideencryption.h"
#include "e2eeapi.h"
#include "syncjournaldb.h"

#include <QJsonObject>
#include <QTimer>

namespace Kiv {

EncryptedFolderMetadataHandler::EncryptedFolderMetadataHandler(const AccountPtr &account,
    const QString &folderFullRemotePath, const QString &remoteSyncRootPath, SyncJournalDb *journal,
    const QString &rootE2eFolderPath, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _folderFullRemotePath(folderFullRemotePath)
    , _remoteSyncRootPath(remoteSyncRootPath)
    , _journal(journal)
    , _rootE2eFolderPath(rootE2eFolderPath)
    , _metadata(QSharedPointer<FolderMetadata>::create())
{
}

void EncryptedFolderMetadataHandler::fetchMetadata(FetchMode mode)
{
    // A fresh object replaces the old one before any check, so a failed fetch never leaves the
    // metadata of an earlier one behind. Callers still holding the earlier pointer keep their
    // object unchanged.
    _metadata = QSharedPointer<FolderMetadata>::create();
    // Early failures are emitted from the event loop, so a caller that connects right after
    // calling fetchMetadata() still receives them.
    auto fail = [this](int code, const QString &message) {
        QTimer::singleShot(0, this, [this, code, message] { emit fetchFinished(code, message); });
    };
    if (!_account || !_account->e2e() || !_account->e2e()->isInitialized()) {
        fail(412, tr("End-to-end encryption is not set up on this device."));
        return;
    }
    SyncJournalFileRecord rec;
    if (!_journal || !_journal->getFileRecord(_rootE2eFolderPath, &rec) || !rec.isValid() || !rec.isE2eEncrypted()) {
        fail(404, tr("The folder is not a known end-to-end encrypted folder."));
        return;
    }
    const QByteArray fileId = rec.numericFileId();
    E2eeApi::send(_account, "GET", QStringLiteral("/metadata/") + QString::fromLatin1(fileId), {}, {}, this,
        [this, fileId, mode](int status, const QJsonObject &data, const QString &message) {
            // Here a 404 means that no metadata exists yet. It is reported as 200, and
            // folderMetadata() stays the empty object created at the start; in the other mode the
            // 404 is passed on as a failure.
            if (status == 404 && mode == FetchMode::AllowEmptyMetadata) {
                emit fetchFinished(200, QString());
                return;
            }
            if (status != 200) {
                emit fetchFinished(status, message.isEmpty() ? tr("The folder's encryption metadata could not be fetched.") : message);
                return;
            }
            auto parsed = FolderMetadata::parse(data.value(QStringLiteral("metadata")).toString().toUtf8(), fileId,
                _account->davUser(), *_account->e2e(), _journal);
            if (!parsed) {
                emit fetchFinished(500, parsed.error());
                return;
            }
            _metadata = QSharedPointer<FolderMetadata>::create(std::move(*parsed));
            emit fetchFinished(200, QString());
        });
}

} // namespace Kiv
