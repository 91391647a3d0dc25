#pragma once

#include "folders/folder.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

namespace Kiv {

class UpdateE2eeFolderUsersMetadataJob;

/// Leaves shares received by the user: asks the server to remove the share at an item's path, first
/// from the encrypted folder's metadata when the item is end-to-end encrypted, then syncs its folder.
/// Works on the folders of the manager it is given, which outlives it.
class ShareLeaver : public QObject {
    Q_OBJECT
public:
    explicit ShareLeaver(Folder::Manager &manager, QObject *parent = nullptr);
    ~ShareLeaver() override;

    /// Only for an item the folder's journal records as shared with this user, inside its folder.
    void leaveShare(const QString &localFile);
    /// Removes the item on the server, with the token of the encrypted folder it is in if any.
    void deleteShareOnServer(const QString &localFile, const QByteArray &folderToken = QByteArray());

private:
    Folder *folderContainingPath(const QString &path) const;

    Folder::Manager &_manager;
    QPointer<UpdateE2eeFolderUsersMetadataJob> _shareRemovalJob;
};

} // namespace Kiv
