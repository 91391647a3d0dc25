#pragma once

#include "vandrasynclib.h"

#include "account/account.h"
#include "encryption/foldermetadata.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <memory>

namespace Kiv {

class E2eeFolders;
class SyncJournalDb;

/// Fetches and opens the metadata of one end-to-end encrypted folder outside a sync run (for
/// example to hydrate a placeholder). folderPath is relative to the sync folder, in clear names; it
/// is a top-level encrypted folder or a sub-folder at any depth. A sub-folder is reached from its
/// top-level folder as discovery reaches it (E2eeFolders), with the journal's records standing in
/// for the listing: each step must be described by its parent's metadata with the file id the
/// journal has, and its own metadata must open and not be older than seen.
///
/// Ends each fetchMetadata with fetchFinished(200 or a failure code, message); folderMetadata() is
/// then the opened metadata (invalid on failure) and serverPath() the folder's server path.
class VANDRASYNC_EXPORT EncryptedFolderMetadataHandler : public QObject {
    Q_OBJECT

public:
    EncryptedFolderMetadataHandler(const AccountPtr &account, SyncJournalDb *journal, const QString &folderPath,
        QObject *parent = nullptr);
    ~EncryptedFolderMetadataHandler() override;

    void fetchMetadata();
    QSharedPointer<FolderMetadata> folderMetadata() const { return _metadata; }
    /// Relative to the sync folder, random names below the top-level folder; empty before success.
    QString serverPath() const { return _serverPath; }

signals:
    void fetchFinished(int statusCode, const QString &message);

private:
    void fail(int code, const QString &message);
    void onFoldersReady();

    AccountPtr _account;
    SyncJournalDb *_journal;
    QString _folderPath;
    std::unique_ptr<E2eeFolders> _folders;
    QSharedPointer<FolderMetadata> _metadata;
    QString _serverPath;
};

} // namespace Kiv
