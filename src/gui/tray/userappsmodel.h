#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace Kiv {

class AccountApp;
class User;

/// The current account's web apps for the tray header's apps menu. A process-wide singleton; the
/// apps belong to the account state. The tray hands it the current user.
class UserAppsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    enum UserAppsRoles {
        NameRole = Qt::UserRole + 1,
        UrlRole,
        IconUrlRole,
    };
    Q_ENUM(UserAppsRoles)

    static UserAppsModel *instance();
    static UserAppsModel *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    /// Lists the navigation apps of `user` (none for null).
    void buildAppList(const Kiv::User *user);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

public slots:
    void openAppUrl(const QUrl &url);

private:
    UserAppsModel() = default;

    QList<AccountApp *> _apps;
};

} // namespace Kiv
