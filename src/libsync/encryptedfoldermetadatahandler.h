#pragma once

#include "vandrasynclib.h"

#include "account.h"
#include "foldermetadata.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace Kiv {

class SyncJournalDb;

/// Fetches and opens the metadata of one end-to-end encrypted folder outside a sync run (for
/// example to hydrate a placeholder). The folder is found in the journal by rootE2eFolderPath, its
/// path relative to the sync folder. Ends each fetchMetadata with fetchFinished(200 or a failure
/// code, message); folderMetadata() is then the opened metadata (invalid on failure).
class VANDRASYNC_EXPORT EncryptedFolderMetadataHandler : public QObject
{
    Q_OBJECT

public:
    enum class FetchMode {
        NonEmptyMetadata = 0,
        AllowEmptyMetadata = 1,
    };
    Q_ENUM(FetchMode)

    EncryptedFolderMetadataHandler(const AccountPtr &account, const QString &folderFullRemotePath,
        const QString &remoteSyncRootPath, SyncJournalDb *journal, const QString &rootE2eFolderPath,
        QObject *parent = nullptr);

    void fetchMetadata(FetchMode mode = FetchMode::NonEmptyMetadata);
    void fetchMetadata(int mode) { fetchMetadata(FetchMode(mode)); }
    QSharedPointer<FolderMetadata> folderMetadata() const { return _metadata; }

signals:
    void fetchFinished(int statusCode, const QString &message);

private:
    AccountPtr _account;
    QString _folderFullRemotePath;
    QString _remoteSyncRootPath;
    SyncJournalDb *_journal;
    QString _rootE2eFolderPath;
    QSharedPointer<FolderMetadata> _metadata;
};

} // namespace Kiv
