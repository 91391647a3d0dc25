#pragma once

#include "pinstate.h"

#include <QModelIndex>
#include <QObject>
#include <QPoint>
#include <QString>

// Signals carry an AccountState pointer: its meta-type needs the whole class.
Q_MOC_INCLUDE("accounts/accountstate.h")

class QWidget;

namespace Kiv {

class AccountEncryptionSection;
class AccountState;
class Folder;
class FolderMan;
class FolderStatusDelegate;
class FolderStatusModel;
class FolderStatusView;
class FolderWizard;

/// What the account page's folder tree offers: its context menus and clicks, and what they do to a
/// sync folder or sub-folder (add, remove, pause, sync now, open, ignored files, new folder, virtual
/// files, availability). Windows it opens are the page's children. A child of the page; it owns none
/// of the objects it is given, which the page keeps for its own lifetime.
class FolderTreeActions : public QObject {
    Q_OBJECT

public:
    FolderTreeActions(QWidget *page, FolderStatusView *tree, FolderStatusModel *model, FolderStatusDelegate *delegate,
        FolderMan *folderMan, AccountState *accountState, AccountEncryptionSection *encryption);
    ~FolderTreeActions() override;

    /// The alias of the tree's current row; empty without a valid current index.
    QString selectedFolderAlias() const;

signals:
    /// A folder was added or removed.
    void folderChanged();
    void openFolderAlias(const QString &alias);
    void showIssuesList(Kiv::AccountState *account);
    /// The user asked to choose the sub-folders to sync of a collapsed folder.
    void chooseWhatToSyncRequested();
    /// A folder switched to virtual files: its selective-sync choices no longer apply.
    void virtualFilesEnabled();

public slots:
    void slotCustomContextMenuRequested(const QPoint &pos);
    void slotSubfolderContextMenuRequested(const QModelIndex &index, const QPoint &point);
    void slotFolderListClicked(const QModelIndex &index);
    void slotAddFolder();
    void slotRemoveCurrentFolder();
    void slotEnableCurrentFolder(bool terminate = false);
    void slotScheduleCurrentFolder();
    void slotScheduleCurrentFolderForceRemoteDiscovery();
    void slotForceSyncCurrentFolder();
    void slotOpenCurrentFolder();
    void slotOpenCurrentLocalSubFolder();
    void slotEditCurrentIgnoredFiles();
    void slotEditCurrentLocalIgnoredFiles();
    void slotOpenMakeFolderDialog();
    void slotEnableVfsCurrentFolder();
    void slotDisableVfsCurrentFolder();
    void slotSetCurrentFolderAvailability(Kiv::PinState state);
    void slotSetSubFolderAvailability(Kiv::Folder *folder, const QString &path, Kiv::PinState state);

private:
    void folderWizardAccepted(FolderWizard *folderWizard);
    void folderWizardRejected();
    void openIgnoredFilesDialog(const QString &absFolderPath);
    /// Pauses or resumes the folder of `alias`; asks first before pausing a running sync.
    void enableFolder(const QString &alias, bool terminate);
    /// Runs `switchVfs` on the folder now, or after its running sync has stopped.
    void switchVfsWhenIdle(Folder *folder, bool enable);
    static void switchVfsOn(Folder *folder);
    static void switchVfsOff(Folder *folder);
    /// The folder of the current row, looked up by alias; null when none.
    Folder *currentFolder() const;

    QWidget *_page;
    FolderStatusView *_tree;
    FolderStatusModel *_model;
    FolderStatusDelegate *_delegate;
    FolderMan *_folderMan;
    AccountState *_accountState;
    AccountEncryptionSection *_encryption;
};

} // namespace Kiv
