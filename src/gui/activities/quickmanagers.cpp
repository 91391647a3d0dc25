#include "activities/quickmanagers.h"

#include "accounts/accountmanager.h"
#include "folders/folderman.h"

#include <QPointer>

namespace Kiv {

namespace {

QPointer<AccountManager> &accountManagerSlot()
{
    static QPointer<AccountManager> manager;
    return manager;
}

QPointer<FolderMan> &folderManSlot()
{
    static QPointer<FolderMan> manager;
    return manager;
}

} // namespace

void QuickManagers::set(AccountManager *accountManager, FolderMan *folderMan)
{
    accountManagerSlot() = accountManager;
    folderManSlot() = folderMan;
}

AccountManager *QuickManagers::accountManager()
{
    return accountManagerSlot();
}

FolderMan *QuickManagers::folderMan()
{
    return folderManSlot();
}

} // namespace Kiv
