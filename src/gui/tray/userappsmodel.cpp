/*
 * Fills a QML list with one user's navigation apps and opens a chosen app in the browser.
 * buildAppList empties and refills the list on each call; rowCount and data then read the stored
 * pointers. The apps are not owned here, so the list must be rebuilt when the account's apps
 * change.
 */
#include "tray/userappsmodel.h"

#include "accounts/accountapp.h"
#include "widgets/guiutility.h"
#include "tray/user.h"

#include <QQmlEngine>

namespace Kiv {

UserAppsModel *UserAppsModel::instance()
{
    static UserAppsModel *model = new UserAppsModel;
    return model;
}

UserAppsModel *UserAppsModel::create(QQmlEngine *, QJSEngine *)
{
    auto model = instance();
    // With C++ ownership the QML engine never deletes the object, which instance() goes on
    // returning.
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    return model;
}

void UserAppsModel::buildAppList(const User *user)
{
    if (rowCount() > 0) {
        // The last row is inclusive: three apps are removed as 0 to 2. An empty list would give 0
        // to -1, hence the check.
        beginRemoveRows(QModelIndex(), 0, rowCount() - 1);
        _apps.clear();
        endRemoveRows();
    }
    if (!user)
        return;
    const auto apps = user->accountState()->navigationApps();
    if (apps.isEmpty())
        return;
    const AccountApp *confab = user->confabApp();
    for (AccountApp *app : apps) {
        // Without the Glimmet app the chat app is the header's featured app, not a menu entry.
        if (confab && app->id() == confab->id() && !user->isGlimmetEnabled())
            continue;
        const int row = rowCount();
        beginInsertRows(QModelIndex(), row, row);
        _apps.append(app);
        endInsertRows();
    }
}

void UserAppsModel::openAppUrl(const QUrl &url)
{
    Utility::openBrowser(url);
}

int UserAppsModel::rowCount(const QModelIndex &) const
{
    return int(_apps.size());
}

QVariant UserAppsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= _apps.size())
        return {};
    const AccountApp *app = _apps.at(index.row());
    switch (role) {
    case NameRole:
        return app->name();
    case UrlRole:
        return app->url();
    case IconUrlRole:
        return app->iconUrl().toString();
    }
    return {};
}

QHash<int, QByteArray> UserAppsModel::roleNames() const
{
    return {{NameRole, "appName"}, {UrlRole, "appUrl"}, {IconUrlRole, "appIconUrl"}};
}

} // namespace Kiv
