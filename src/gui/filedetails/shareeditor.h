#pragma once

#include "sharing/share.h"
#include "sharing/sharee.h"

#include <QDate>
#include <QHash>
#include <QObject>
#include <QString>

namespace Kiv {

class LinkShare;
class ShareLoader;
using LinkSharePtr = QSharedPointer<LinkShare>;

/// Changes to the shares of the item its loader loaded: new link, user and group shares, deletion (from an
/// encrypted folder's metadata first), and each setting of a share. Every change goes to the server
/// through the share objects or the loader's share manager; the share model, which owns the editor and
/// shows the rows, passes on what the server confirmed or refused.
class ShareEditor : public QObject {
    Q_OBJECT

public:
    explicit ShareEditor(const ShareLoader &item, QObject *parent = nullptr);

    /// A new random share password of 24 to 28 characters holding a digit, an upper-case and a
    /// lower-case letter and a special character; empty when the system's random source failed.
    static QString generatePassword();

    void createLinkShare();
    void createLinkShareWithPassword(const QString &password);
    /// Asks for a password first where the server enforces one for mail shares.
    void createUserGroupShare(const ShareePtr &sharee);
    void createUserGroupShareWithPassword(const ShareePtr &sharee, const QString &password);
    void deleteShare(const SharePtr &share);

    /// Sends nothing while an earlier permission change waits for the server.
    void setPermissions(const SharePtr &share, Share::Permissions permissions);
    /// Sends nothing while an earlier change of the setting waits for the server.
    void setHideDownload(const LinkSharePtr &share, bool enable);
    /// Protects the share with a generated password, or drops its password.
    void setPasswordProtect(const SharePtr &share, bool enable);
    void setPassword(const SharePtr &share, const QString &password);
    /// An invalid date takes the expiry away.
    void setExpireDate(const SharePtr &share, const QDate &date);
    void setNote(const SharePtr &share, const QString &note);
    void setLabel(const LinkSharePtr &share, const QString &label);

    bool permissionChangeInProgress() const { return _permissionChangeInProgress; }
    bool hideDownloadChangeInProgress() const { return _hideDownloadChangeInProgress; }
    /// The password last set here on the share, until the server refuses it or the share goes; null if none.
    QString recentPassword(const QString &shareId) const { return _recentlySetPasswords.value(shareId); }
    bool hasRecentPassword(const QString &shareId) const { return _recentlySetPasswords.contains(shareId); }

    /// What the server answered to a change, as the model hears it from the share.
    void permissionsConfirmed(const QString &shareId);
    void hideDownloadConfirmed(const QString &shareId);
    void passwordRefused(const QString &shareId);
    void forgetShare(const QString &shareId);

signals:
    void permissionChangeInProgressChanged(const QString &shareId);
    void hideDownloadChangeInProgressChanged(const QString &shareId);
    void requestPasswordForEmailSharee(const Kiv::ShareePtr &sharee);
    void serverError(int code, const QString &message);

private:
    void deleteE2eeShare(const SharePtr &share);
    void setPermissionChangeInProgress(const QString &shareId, bool inProgress);
    void setHideDownloadChangeInProgress(const QString &shareId, bool inProgress);

    const ShareLoader &_item;
    bool _permissionChangeInProgress = false;
    bool _hideDownloadChangeInProgress = false;
    QHash<QString, QString> _recentlySetPasswords;
};

} // namespace Kiv
