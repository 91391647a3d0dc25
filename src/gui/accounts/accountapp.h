/*
 * Holds the data of one app behind getters without setters, so changed data from the server needs
 * a new object, which the QObject parent can own.
 */
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

namespace Kiv {

/// One navigation app of the server (from "ocs/v2.php/core/navigation/apps").
class AccountApp : public QObject {
    Q_OBJECT

public:
    AccountApp(const QString &name, const QUrl &url, const QString &id, const QUrl &iconUrl, QObject *parent = nullptr);

    QString name() const { return _name; }
    QUrl url() const { return _url; }
    QString id() const { return _id; }
    QUrl iconUrl() const { return _iconUrl; }

private:
    QString _name;
    QUrl _url;
    QString _id;
    QUrl _iconUrl;
};

} // namespace Kiv
