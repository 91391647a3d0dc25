#pragma once

#include "account/account.h"
#include "sharing/sharee.h"

#include <QFlags>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QVariant>

class QJsonDocument;

namespace Kiv {

class FolderMan;

/// The server's share permission bits.
enum SharePermission {
    SharePermissionRead = 1,
    SharePermissionUpdate = 2,
    SharePermissionCreate = 4,
    SharePermissionDelete = 8,
    SharePermissionShare = 16,
    SharePermissionAll = 31,
};
Q_DECLARE_FLAGS(SharePermissions, SharePermission)
Q_DECLARE_OPERATORS_FOR_FLAGS(SharePermissions)

/// One share of an item on the server. Setters send one request each; the local value and its
/// signal change only after the server accepted it.
class Share : public QObject {
    Q_OBJECT
    Q_PROPERTY(Kiv::AccountPtr account READ account CONSTANT)
    Q_PROPERTY(QString path READ path CONSTANT)
    Q_PROPERTY(QString id READ getId CONSTANT)
    Q_PROPERTY(QString uidOwner READ getUidOwner CONSTANT)
    Q_PROPERTY(QString ownerDisplayName READ getOwnerDisplayName CONSTANT)
    Q_PROPERTY(int shareType READ shareTypeInt CONSTANT)
    Q_PROPERTY(int permissions READ permissionsInt NOTIFY permissionsSet)
    Q_PROPERTY(bool isPasswordSet READ isPasswordSet NOTIFY passwordSet)

public:
    /// From 0 up the server's "share_type"; the negative values exist only for client rows.
    enum ShareType {
        TypeSecureFileDropPlaceholderLink = -3,
        TypeInternalLink = -2,
        TypePlaceholderLink = -1,
        TypeUser = 0,
        TypeGroup = 1,
        TypeLink = 3,
        TypeEmail = 4,
        TypeRemote = 6,
        TypeTeam = 7,
        TypeRoom = 10,
    };
    Q_ENUM(ShareType)

    using Permissions = SharePermissions;

    Share(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner,
        const QString &ownerDisplayName, const QString &path, ShareType shareType, bool isPasswordSet = false,
        Permissions permissions = SharePermissionRead, const ShareePtr &shareWith = {});

    AccountPtr account() const { return _account; }
    QString path() const { return _path; }
    QString getId() const { return _id; }
    QString getUidOwner() const { return _uidOwner; }
    QString getUidFileOwner() const { return _uidFileOwner; }
    QString getOwnerDisplayName() const { return _ownerDisplayName; }
    ShareType getShareType() const { return _shareType; }
    int shareTypeInt() const { return _shareType; }
    ShareePtr getShareWith() const { return _shareWith; }
    Permissions getPermissions() const { return _permissions; }
    int permissionsInt() const { return int(_permissions); }
    bool isPasswordSet() const { return _isPasswordSet; }
    /// The folders that look at the path again once the share is deleted; not owned, null (the
    /// default): none.
    void setFolderMan(FolderMan *folderMan);

    /// User, group, e-mail, remote and room shares (not teams, links or client rows).
    static bool isUserGroupShareType(int type);

signals:
    void permissionsSet();
    void shareDeleted();
    void serverError(int code, const QString &message);
    void passwordSet();
    void hideDownloadSet();
    void passwordSetError(int statusCode, const QString &message);

public slots:
    void deleteShare();
    void setPermissions(Kiv::SharePermissions permissions);
    void setPassword(const QString &password);

protected slots:
    void slotOcsError(int statusCode, const QString &message);
    void slotPasswordSet(const QJsonDocument &reply, const QVariant &value);
    void slotSetPasswordError(int statusCode, const QString &message);

private slots:
    void slotDeleted();
    void slotPermissionsSet(const QJsonDocument &reply, const QVariant &value);

protected:
    AccountPtr _account;
    QString _id;
    QString _uidOwner;
    QString _uidFileOwner;
    QString _ownerDisplayName;
    QString _path;
    ShareType _shareType;
    bool _isPasswordSet;
    Permissions _permissions;
    ShareePtr _shareWith;
    QPointer<FolderMan> _folderMan;
};

using SharePtr = QSharedPointer<Share>;

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::SharePtr)
