/*
 * Opens one encrypted folder's metadata by giving E2eeFolders a small remote tree built from
 * journal records. fetchMetadata() checks the keys and the journal, builds the chain from the
 * top-level folder down to the wanted one and starts the fetch; onFoldersReady() then copies out
 * the result or finds the reason for the failure. Either way the outcome arrives through
 * fetchFinished.
 */
#include "propagation/encryptedfoldermetadatahandler.h"

#include "encryption/clientsideencryption.h"
#include "propagation/e2eefolders.h"
#include "syncjournaldb.h"

#include <QTimer>

namespace Kiv {

EncryptedFolderMetadataHandler::EncryptedFolderMetadataHandler(const AccountPtr &account, SyncJournalDb *journal,
    const QString &folderPath, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _journal(journal)
    , _folderPath(folderPath)
    , _metadata(QSharedPointer<FolderMetadata>::create())
{
}

EncryptedFolderMetadataHandler::~EncryptedFolderMetadataHandler() = default;

void EncryptedFolderMetadataHandler::fail(int code, const QString &message)
{
    // Emitted from the event loop, so fetchMetadata() has returned before a caller hears of the
    // failure; dropped if the handler is destroyed first.
    QTimer::singleShot(0, this, [this, code, message] { emit fetchFinished(code, message); });
}

void EncryptedFolderMetadataHandler::fetchMetadata()
{
    // Clears the results of an earlier fetch, so they cannot be taken for this one's while it runs
    // or after it fails.
    _metadata = QSharedPointer<FolderMetadata>::create();
    _serverPath.clear();
    _folders.reset();
    if (!_account || !_account->e2e() || !_account->e2e()->isInitialized()) {
        fail(412, tr("End-to-end encryption is not set up on this device."));
        return;
    }
    SyncJournalFileRecord top;
    if (!_journal || _folderPath.isEmpty() || !_journal->getRootE2eFolderRecord(_folderPath, &top) || !top.isValid()) {
        fail(404, tr("The folder is not a known end-to-end encrypted folder."));
        return;
    }

    // The journal's records of the folders from the top-level one down stand in for a listing, as in
    // a run where their ETags did not change.
    RemoteTree chain;
    QString path = top.path();
    const QStringList below = _folderPath == path ? QStringList()
                                                  : _folderPath.mid(path.size() + 1).split(QLatin1Char('/'));
    // Index -1 is the top-level folder itself: for A/B/C below A, the loop looks up A, A/B and
    // A/B/C, and one without a valid directory record ends the fetch.
    for (int i = -1; i < below.size(); ++i) {
        if (i >= 0)
            path += QLatin1Char('/') + below.at(i);
        SyncJournalFileRecord rec;
        if (!_journal->getFileRecord(path, &rec) || !rec.isValid() || !rec.isDirectory()) {
            fail(404, tr("The folder %1 is not known.").arg(path));
            return;
        }
        RemoteInfo info;
        info.isDirectory = true;
        info.isE2eEncrypted = rec.isE2eEncrypted();
        info.fileId = rec._fileId;
        info.etag = rec._etag;
        info.fromJournal = i >= 0;
        chain.insert(path, info);
    }

    _folders = std::make_unique<E2eeFolders>(_account, _journal);
    connect(_folders.get(), &E2eeFolders::ready, this, &EncryptedFolderMetadataHandler::onFoldersReady);
    _folders->fetch(chain);
}

void EncryptedFolderMetadataHandler::onFoldersReady()
{
    const FolderMetadata *opened = _folders->metadata(_folderPath);
    if (!opened) {
        // The reason is the nearest folder's on the way down that could not be opened.
        QString error;
        // For A/B/C this asks A/B/C, A/B, then A, stopping at the first error; cutting A leaves an
        // empty path, which ends the walk.
        for (QString p = _folderPath; error.isEmpty() && !p.isEmpty(); p = p.section(QLatin1Char('/'), 0, -2))
            error = _folders->folderError(p);
        if (error.isEmpty())
            error = tr("The folder %1 is not described by its parent's encryption metadata, or a folder above it "
                       "cannot be opened.")
                        .arg(_folderPath);
        emit fetchFinished(500, error);
        return;
    }
    // Copied because the opened metadata is reached through _folders, which the next
    // fetchMetadata() destroys while callers may still hold this pointer.
    _metadata = QSharedPointer<FolderMetadata>::create(*opened);
    _serverPath = _folders->serverPath(_folderPath);
    emit fetchFinished(200, QString());
}

} // namespace Kiv
