/*
 * Keeps one holder object per QML engine as a direct child of that engine and finds it again by
 * its type, so no separate registry is needed. Attaching a second time reuses the child and
 * replaces both pointers.
 */
#include "activities/quickmanagers.h"

#include "accounts/accountmanager.h"
#include "folders/folderman.h"

#include <QQmlEngine>

namespace Kiv {

QuickManagers::QuickManagers(QQmlEngine *engine)
    : QObject(engine)
{
}

void QuickManagers::attach(QQmlEngine *engine, AccountManager *accountManager, FolderMan *folderMan)
{
    if (!engine)
        return;
    QuickManagers *managers = of(engine);
    if (!managers)
        managers = new QuickManagers(engine);
    managers->_accountManager = accountManager;
    managers->_folderMan = folderMan;
}

QuickManagers *QuickManagers::of(const QQmlEngine *engine)
{
    return engine ? engine->findChild<QuickManagers *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

QuickManagers *QuickManagers::of(const QObject *object)
{
    // qmlEngine() returns null for an object without a QML context, and the engine overload turns
    // that into a null result.
    return object ? of(qmlEngine(object)) : nullptr;
}

AccountManager *QuickManagers::accountManager() const
{
    return _accountManager;
}

FolderMan *QuickManagers::folderMan() const
{
    return _folderMan;
}

} // namespace Kiv
