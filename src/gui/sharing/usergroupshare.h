#pragma once

#include "sharing/share.h"

#include <QDate>

namespace Kiv {

/// A share with a user, group, e-mail address, federated user or room.
class UserGroupShare : public Share {
    Q_OBJECT
    Q_PROPERTY(QString note READ getNote WRITE setNote NOTIFY noteSet)
    Q_PROPERTY(QDate expireDate READ getExpireDate WRITE setExpireDate NOTIFY expireDateSet)

public:
    UserGroupShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner,
        const QString &ownerDisplayName, const QString &path, ShareType shareType, bool isPasswordSet,
        Permissions permissions, const ShareePtr &shareWith, const QDate &expireDate, const QString &note);

    QString getNote() const { return _note; }
    QDate getExpireDate() const { return _expireDate; }

signals:
    void noteSet();
    void noteSetError();
    void expireDateSet();

public slots:
    void setNote(const QString &note);
    /// Sends nothing when the date is the current one, but still reports it as set.
    void setExpireDate(const QDate &expireDate);

private slots:
    void slotNoteSet(const QJsonDocument &reply, const QVariant &value);
    void slotExpireDateSet(const QJsonDocument &reply, const QVariant &value);

private:
    QString _note;
    QDate _expireDate;
};

} // namespace Kiv
