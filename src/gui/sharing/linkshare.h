/*
 * Declares a link share whose editable values are written through the server. A write to a
 * property only starts a request; the getter shows the new value once the private slot has run,
 * and the notify signal tells bindings to read it again.
 */
#pragma once

#include "sharing/share.h"

#include <QDate>
#include <QUrl>

namespace Kiv {

class OcsShareJob;

/// A public link share (type 3).
class LinkShare : public Share {
    Q_OBJECT
    Q_PROPERTY(QUrl link READ getLink CONSTANT)
    Q_PROPERTY(QUrl directDownloadLink READ getDirectDownloadLink CONSTANT)
    Q_PROPERTY(bool publicCanUpload READ getPublicUpload CONSTANT)
    Q_PROPERTY(bool publicCanReadDirectory READ getShowFileListing CONSTANT)
    Q_PROPERTY(QString name READ getName WRITE setName NOTIFY nameSet)
    Q_PROPERTY(QString note READ getNote WRITE setNote NOTIFY noteSet)
    Q_PROPERTY(QString label READ getLabel WRITE setLabel NOTIFY labelSet)
    Q_PROPERTY(bool hideDownload READ getHideDownload WRITE setHideDownload NOTIFY hideDownloadSet)
    Q_PROPERTY(QDate expireDate READ getExpireDate WRITE setExpireDate NOTIFY expireDateSet)
    Q_PROPERTY(QString token READ getToken CONSTANT)

public:
    // Takes the values as the server already has them; nothing is sent and no signal is emitted.
    // The account, ids, path, permissions and password flag go on to Share, the rest is kept here.
    LinkShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &uidFileOwner,
        const QString &ownerDisplayName, const QString &path, const QString &name, const QString &token,
        Permissions permissions, bool isPasswordSet, const QUrl &url, const QDate &expireDate, const QString &note,
        const QString &label, bool hideDownload);

    QUrl getLink() const { return _url; }
    QUrl getDirectDownloadLink() const;
    // Both answers are tests of single permission bits held by Share, so they follow _permissions
    // and need no field of their own.
    bool getPublicUpload() const { return _permissions & SharePermissionCreate; }
    bool getShowFileListing() const { return _permissions & SharePermissionRead; }
    QString getName() const { return _name; }
    QString getNote() const { return _note; }
    QString getLabel() const { return _label; }
    bool getHideDownload() const { return _hideDownload; }
    QDate getExpireDate() const { return _expireDate; }
    QString getToken() const { return _token; }

signals:
    void expireDateSet();
    void noteSet();
    void nameSet();
    void labelSet();

public slots:
    // These return before the server has answered. Code that needs the stored value has to wait
    // for the matching signal.
    void setName(const QString &name);
    void setNote(const QString &note);
    void setExpireDate(const QDate &expireDate);
    void setLabel(const QString &label);
    void setHideDownload(bool hideDownload);

private slots:
    // `value` is what the job hands back with its reply. Only the expiry date also looks into the
    // reply itself, by way of expireDateFromReply.
    void slotNoteSet(const QJsonDocument &reply, const QVariant &value);
    void slotExpireDateSet(const QJsonDocument &reply, const QVariant &value);
    void slotNameSet(const QJsonDocument &reply, const QVariant &value);
    void slotLabelSet(const QJsonDocument &reply, const QVariant &value);
    void slotHideDownloadSet(const QJsonDocument &reply, const QVariant &value);

private:
    OcsShareJob *makeJob();

    QString _name;
    QString _token;
    QString _note;
    QDate _expireDate;
    QUrl _url;
    QString _label;
    bool _hideDownload = false;
};

using LinkSharePtr = QSharedPointer<LinkShare>;

/// The expiry date of an update reply: "ocs/data/expiration" when the server echoes it, else the
/// date that was sent.
QDate expireDateFromReply(const QJsonDocument &reply, const QVariant &sentValue);

} // namespace Kiv

// Lets the shared pointer be stored in a QVariant. The macro specializes a Qt template, so it has
// to stand outside the namespace and use the full name.
Q_DECLARE_METATYPE(Kiv::LinkSharePtr)
