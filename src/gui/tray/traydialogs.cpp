/*
 * Turns signals of the tray's models into windows and carries the user's answer back. The watch()
 * for UserModel calls the other overload for every user's activity model, and again whenever rows
 * are inserted. A request then runs in a private method, which closes the previous dialog of its
 * kind, builds a new one and shows it without blocking. The answer arrives later by signal, with
 * the folder or the user model as the connection's context, so it is dropped if that object is
 * gone by then.
 */
#include "tray/traydialogs.h"

#include "activities/activitylistmodel.h"
#include "dialogs/caseclashfilenamedialog.h"
#include "dialogs/conflictdialog.h"
#include "dialogs/invalidfilenamedialog.h"
#include "folders/folder.h"
#include "tray/user.h"
#include "tray/usermodel.h"
#include "widgets/guiutility.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>

namespace Kiv {

TrayDialogs::TrayDialogs(QObject *parent)
    : QObject(parent)
{
}

TrayDialogs::~TrayDialogs() = default;

void TrayDialogs::watch(UserModel *users)
{
    connect(users, &UserModel::openUrlRequested, this, &TrayDialogs::openUrl, Qt::UniqueConnection);
    // Qt::UniqueConnection does not work with a lambda, so a second watch() of the same model
    // would ask each removal question twice.
    connect(users, &UserModel::accountRemovalRequested, this,
        [this, users](const QString &accountName, const AccountStatePtr &accountState) {
            askAccountRemoval(users, accountName, accountState);
        });
    // Walks the whole list on each insertion. With two users watched and a third added, the first
    // two are visited again, but their unique connections already exist, so just the third gains
    // any.
    const auto watchUsers = [this, users] {
        for (User *user : users->users())
            watch(user->getActivityModel());
    };
    connect(users, &QAbstractItemModel::rowsInserted, this, watchUsers);
    watchUsers();
}

void TrayDialogs::watch(ActivityListModel *activities)
{
    connect(activities, &ActivityListModel::conflictDialogRequested, this, &TrayDialogs::openConflictDialog,
        Qt::UniqueConnection);
    connect(activities, &ActivityListModel::invalidFilenameDialogRequested, this,
        &TrayDialogs::openInvalidFilenameDialog, Qt::UniqueConnection);
    connect(activities, &ActivityListModel::caseClashDialogRequested, this, &TrayDialogs::openCaseClashDialog,
        Qt::UniqueConnection);
    connect(activities, &ActivityListModel::openUrlRequested, this, &TrayDialogs::openUrl, Qt::UniqueConnection);
}

void TrayDialogs::openUrl(const QUrl &url)
{
    // A local folder or file that nothing opens is told to the user, not only to the log.
    if (url.isLocalFile()) {
        Utility::openLocalPath(url.toLocalFile());
        return;
    }
    if (!QDesktopServices::openUrl(url))
        qCWarning(lcActivity) << "Could not open" << url;
}

void TrayDialogs::openConflictDialog(Folder *folder, const QString &conflictedPath, const QString &basePath)
{
    if (_conflictDialog)
        _conflictDialog->close();
    _conflictDialog = new ConflictDialog;
    _conflictDialog->setBaseFilename(QFileInfo(basePath).fileName());
    // The conflict copy is shown as the local version and the file at the plain path as the
    // server's; a basePath of /sync/docs/a.txt gives the base name a.txt.
    _conflictDialog->setLocalVersionFilename(conflictedPath);
    _conflictDialog->setRemoteVersionFilename(basePath);
    // The dialog has no parent, so closing it is what frees it.
    _conflictDialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(_conflictDialog, &ConflictDialog::accepted, folder, [folder] { folder->startScheduleSelfTimer(); });
    _conflictDialog->open();
    Utility::raiseToForeground(_conflictDialog);
}

void TrayDialogs::openInvalidFilenameDialog(const AccountPtr &account, Folder *folder, const QString &filePath,
    bool refusedByServer)
{
    if (_invalidFilenameDialog)
        _invalidFilenameDialog->close();
    // refusedByServer sets both arguments: true means the file exists only locally and the server
    // rejected its name, false that it is on the server and this system rejects the name.
    _invalidFilenameDialog = new InvalidFilenameDialog(account, folder, filePath,
        refusedByServer ? InvalidFilenameDialog::FileOrigin::LocalOnly : InvalidFilenameDialog::FileOrigin::OnServer,
        refusedByServer ? InvalidFilenameDialog::RejectedBy::Server : InvalidFilenameDialog::RejectedBy::ThisSystem);
    connect(_invalidFilenameDialog, &InvalidFilenameDialog::accepted, folder,
        [folder] { folder->startScheduleSelfTimer(); });
    connect(_invalidFilenameDialog, &InvalidFilenameDialog::acceptedInvalidName, folder, [folder](const QString &name) {
        // The name is recorded before the sync is scheduled, so that run already finds it
        // accepted.
        folder->addAcceptedInvalidFileName(name);
        folder->startScheduleSelfTimer();
    });
    _invalidFilenameDialog->open();
    Utility::raiseToForeground(_invalidFilenameDialog);
}

void TrayDialogs::openCaseClashDialog(const AccountPtr &account, Folder *folder, const QString &conflictedPath,
    const QString &conflictTaggedPath, const QString &acceptedName)
{
    if (_caseClashDialog)
        _caseClashDialog->close();
    _caseClashDialog = new CaseClashFilenameDialog(account, folder, conflictedPath, conflictTaggedPath);
    connect(_caseClashDialog, &CaseClashFilenameDialog::successfulRename, folder,
        [folder, acceptedName](const QString &filePath) {
            qCInfo(lcActivity) << "successfulRename" << filePath << acceptedName;
            // The folder is given the name that came with the request; the path reported by the
            // dialog is only logged.
            folder->acceptCaseClashConflictFileName(acceptedName);
            folder->startScheduleSelfTimer();
        });
    _caseClashDialog->open();
    Utility::raiseToForeground(_caseClashDialog);
}

void TrayDialogs::askAccountRemoval(UserModel *users, const QString &accountName, const AccountStatePtr &accountState)
{
    auto *box = new QMessageBox(QMessageBox::Question, tr("Confirm Account Removal"),
        tr("<p>Do you really want to remove the connection to the account <i>%1</i>?</p>"
           "<p><b>Note:</b> This will <b>not</b> delete any files.</p>")
            .arg(accountName),
        QMessageBox::NoButton);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *yesButton = box->addButton(tr("Remove connection"), QMessageBox::YesRole);
    // Enter must not remove the account.
    box->setDefaultButton(box->addButton(tr("Cancel"), QMessageBox::NoRole));
    // Runs after askAccountRemoval() has returned, since open() does not block; accountState is
    // therefore captured by value. As the one button with NoRole, Cancel also answers the Escape
    // key.
    connect(box, &QMessageBox::buttonClicked, users, [users, accountState, yesButton](QAbstractButton *button) {
        if (button == yesButton)
            users->removeAccountConfirmed(accountState);
    });
    box->open();
}

} // namespace Kiv
