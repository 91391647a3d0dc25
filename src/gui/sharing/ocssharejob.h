#pragma once

#include "accounts/ocsjob.h"

#include <QDate>
#include <QVariant>

namespace Kiv {

/// The server's shares endpoint "ocs/v2.php/apps/files_sharing/api/v1/shares": list, create,
/// update one field, delete. One job per request. An update keeps the value it sends and hands it
/// back with shareJobFinished, so the share object applies what it asked for.
class OcsShareJob : public OcsJob {
    Q_OBJECT

public:
    explicit OcsShareJob(const AccountPtr &account);

    static QString sharesPath();

    void listShares(const QString &path, const QMap<QString, QString> &extraParams = {});
    void listSharedWithMe(const QString &path);
    void createLinkShare(const QString &path, const QString &name, const QString &password);
    void createSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password);
    void createUserGroupShare(const QString &path, int shareType, const QString &shareWith, int permissions,
        const QString &password);
    void removeShare(const QString &shareId);
    void updateExpireDate(const QString &shareId, const QDate &date);
    void updateHideDownload(const QString &shareId, bool hide);
    void updateLabel(const QString &shareId, const QString &label);
    void updateName(const QString &shareId, const QString &name);
    void updateNote(const QString &shareId, const QString &note);
    void updatePassword(const QString &shareId, const QString &password);
    void updatePermissions(const QString &shareId, int permissions);

signals:
    void shareJobFinished(const QJsonDocument &reply, const QVariant &value);

private slots:
    void jobDone(const QJsonDocument &reply);

private:
    void update(const QString &shareId, const QString &name, const QString &text, const QVariant &value);

    QVariant _value;
};

} // namespace Kiv
