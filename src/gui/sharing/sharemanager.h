#pragma once

#include "account/account.h"
#include "sharing/share.h"

#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>

class QJsonDocument;
class QJsonObject;

Q_DECLARE_LOGGING_CATEGORY(lcSharing)

namespace Kiv {

class FolderMan;
class LinkShare;
using LinkSharePtr = QSharedPointer<LinkShare>;

/// Creates and lists the shares of one account and turns the server's share records into share
/// objects. Keeps no list of its own: every listing answers with fresh objects. The sync folders of
/// `folderMan` (not owned, may be null) hold the shared items.
class ShareManager : public QObject {
    Q_OBJECT

public:
    ShareManager(AccountPtr account, FolderMan *folderMan, QObject *parent = nullptr);

    void requestNewLinkShare(const QString &path, const QString &name, const QString &password);
    void requestNewSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password);
    /// Asks first what the user received for the path, so a reshare never grants more than that.
    void requestNewUserGroupShare(const QString &path, Share::ShareType shareType, const QString &shareWith,
        Share::Permissions permissions, const QString &password = QString());
    void requestNewE2eeUserGroupShare(const QString &path, const ShareePtr &sharee, Share::Permissions permissions,
        const QString &password = QString());
    void requestSharesForPath(const QString &path);
    void requestSharedWithMe(const QString &path);

    QList<SharePtr> parseShares(const QJsonDocument &reply) const;

signals:
    void shareCreated(const Kiv::SharePtr &share);
    void linkShareCreated(const Kiv::LinkSharePtr &share);
    void sharesFetched(const QList<Kiv::SharePtr> &shares);
    void sharedWithMeFetched(const QList<Kiv::SharePtr> &shares);
    void serverError(int code, const QString &message);
    void linkShareRequiresPassword(const QString &message);

private slots:
    void slotSharesFetched(const QJsonDocument &reply);
    void slotSharedWithMeFetched(const QJsonDocument &reply);
    void slotLinkShareCreated(const QJsonDocument &reply);
    void slotShareCreated(const QJsonDocument &reply);
    void slotOcsError(int statusCode, const QString &message);

private:
    QSharedPointer<LinkShare> parseLinkShare(const QJsonObject &data) const;
    SharePtr parseUserGroupShare(const QJsonObject &data) const;
    SharePtr parseShare(const QJsonObject &data) const;

    AccountPtr _account;
    QPointer<FolderMan> _folderMan;
};

} // namespace Kiv
