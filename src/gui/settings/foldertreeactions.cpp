/*
 * Carries out what the user does on the rows of the folder tree: context menus, clicks, the
 * add-folder wizard, pausing, removal, ignore lists and virtual file support. A handler usually
 * starts from the tree's current index, reads the alias or local path from the model, and looks
 * the folder up again in the folder manager before acting. Questions are mostly asked in dialogs
 * that return at once, so their answers arrive later and must cope with a folder that has gone by
 * then. Syncing is switched off while the add-folder wizard is open and has to be switched on
 * again on each way out of it.
 */
#include "settings/foldertreeactions.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "filesystem.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "settings/accountencryptionsection.h"
#include "settings/accountsettingslog.h"
#include "settings/foldercreationdialog.h"
#include "settings/folderstatusdelegate.h"
#include "settings/folderstatusmodel.h"
#include "settings/folderstatusview.h"
#include "settings/ignorelisttablewidget.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"
#include "vfs.h"
#include "vfspluginloader.h"
#include "widgets/guiutility.h"
#include "wizard/fenwoldwizard.h"
#include "wizard/folderwizard.h"

#include <QAction>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QMetaEnum>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QToolTip>
#include <QUuid>
#include <QVBoxLayout>

namespace Kiv {

namespace {

// The model's kinds start at 0, so -1 for an invalid index matches none of them and callers can
// compare without a separate validity check.
int itemKind(const QModelIndex &index, const FolderStatusModel *model)
{
    return index.isValid() ? model->itemKind(index) : -1;
}

} // namespace

FolderTreeActions::FolderTreeActions(QWidget *page, FolderStatusView *tree, FolderStatusModel *model,
    FolderStatusDelegate *delegate, FolderMan *folderMan, AccountState *accountState,
    AccountEncryptionSection *encryption)
    : QObject(page)
    , _page(page)
    , _tree(tree)
    , _model(model)
    , _delegate(delegate)
    , _folderMan(folderMan)
    , _accountState(accountState)
    , _encryption(encryption)
{
    // The tree emits this signal only under the custom context menu policy, which is not set here.
    connect(_tree, &QWidget::customContextMenuRequested, this, &FolderTreeActions::slotCustomContextMenuRequested);
    connect(_tree, &QAbstractItemView::clicked, this, &FolderTreeActions::slotFolderListClicked);
    // Offered only while the button is enabled, as a click inside it.
    connect(_tree, &FolderStatusView::addFolderButtonPressed, this, &FolderTreeActions::slotAddFolder);
}

FolderTreeActions::~FolderTreeActions() = default;

// Goes by the current index, not by the set of selected rows. The result is empty without a
// current row, and callers take an empty alias as "nothing to do".
QString FolderTreeActions::selectedFolderAlias() const
{
    const QModelIndex selected = _tree->selectionModel()->currentIndex();
    if (!selected.isValid())
        return {};
    return _model->data(selected, FolderStatusModel::FolderAliasRole).toString();
}

// Looks the folder up anew on each call, so the pointer is meant for immediate use. It is null
// without a current row or when the manager does not know the alias; code that waits for an answer
// keeps the alias or a QPointer instead.
Folder *FolderTreeActions::currentFolder() const
{
    const QString alias = selectedFolderAlias();
    return alias.isEmpty() ? nullptr : _folderMan->folderByAlias(alias);
}

// ---- Menus and clicks -----------------------------------------------------------------------------

void FolderTreeActions::slotCustomContextMenuRequested(const QPoint &pos)
{
    // Also called by slotFolderListClicked for the "more" button, so pos is in the tree's own
    // coordinates in both cases, as indexAt and mapToGlobal expect.
    QTreeView *tv = _tree;
    const QModelIndex index = tv->indexAt(pos);
    if (!index.isValid())
        return;
    if (_model->itemKind(index) == FolderStatusModel::SubFolderItem) {
        slotSubfolderContextMenuRequested(index, pos);
        return;
    }
    // Label rows and the add-folder row have no menu.
    if (_model->itemKind(index) != FolderStatusModel::SyncFolderItem)
        return;

    // The entries below find their folder through the current index when they are triggered, so
    // the row under the pointer has to become current before the menu opens.
    tv->setCurrentIndex(index);
    const QString alias = _model->data(index, FolderStatusModel::FolderAliasRole).toString();
    const bool folderPaused = _model->data(index, FolderStatusModel::SyncPausedRole).toBool();
    const bool folderConnected = _model->data(index, FolderStatusModel::AccountConnectedRole).toBool();
    Folder *folder = _folderMan->folderByAlias(alias);
    if (!folder)
        return;

    // This menu is shown with popup(), which returns at once, so it must outlive this method: it
    // lives on the heap and deletes itself when closed.
    auto *menu = new QMenu(tv);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setAccessibleName(tr("Folder actions"));

    connect(menu->addAction(tr("Open folder")), &QAction::triggered, this, &FolderTreeActions::slotOpenCurrentFolder);
    connect(menu->addAction(tr("Edit Ignored Files")), &QAction::triggered, this,
        &FolderTreeActions::slotEditCurrentIgnoredFiles);
    QAction *createFolder = menu->addAction(tr("Create new folder"));
    connect(createFolder, &QAction::triggered, this, &FolderTreeActions::slotOpenMakeFolderDialog);
    // A new folder is created on disk inside the local one, so the entry is greyed out while the
    // local path does not exist.
    createFolder->setEnabled(QFile::exists(folder->canonicalLocalPath()));

    // Offered only on a collapsed row: once expanded, the row already shows the sub-folders with
    // their check boxes.
    if (!tv->isExpanded(index) && folder->allowsSelectiveSync()) {
        QAction *ac = menu->addAction(tr("Choose what to sync"));
        ac->setEnabled(folderConnected);
        connect(ac, &QAction::triggered, this, &FolderTreeActions::chooseWhatToSyncRequested);
    }

    // A paused folder gets no sync entry at all, while an unpaused one without a connection gets
    // it greyed out.
    if (!folderPaused) {
        QAction *forceSync = menu->addAction(
            folder->isSyncingOrHydrating() ? tr("Restart sync") : tr("Force sync now"));
        forceSync->setEnabled(folderConnected);
        connect(forceSync, &QAction::triggered, this, &FolderTreeActions::slotForceSyncCurrentFolder);
    }

    // Both captions lead to the same slot, which flips the state the folder has when the entry is
    // chosen. Passing false means that a running sync is not cut off without asking.
    connect(menu->addAction(folderPaused ? tr("Resume sync") : tr("Pause sync")), &QAction::triggered, this,
        [this] { slotEnableCurrentFolder(false); });
    connect(menu->addAction(tr("Remove folder sync connection")), &QAction::triggered, this,
        &FolderTreeActions::slotRemoveCurrentFolder);

    Theme *theme = Theme::instance();
    if (folder->usesVirtualFiles()) {
        QMenu *availabilityMenu = menu->addMenu(tr("Availability"));
        // When the theme enforces virtual files, pinning the whole folder as local is greyed out,
        // as is switching the support off further down; freeing up space stays possible.
        QAction *ac = availabilityMenu->addAction(Utility::makeAvailableLocallyActionText());
        ac->setEnabled(!theme->enforceVirtualFilesSyncFolder());
        connect(ac, &QAction::triggered, this, [this] { slotSetCurrentFolderAvailability(PinState::AlwaysLocal); });
        ac = availabilityMenu->addAction(Utility::freeUpSpaceActionText());
        connect(ac, &QAction::triggered, this, [this] { slotSetCurrentFolderAvailability(PinState::OnlineOnly); });

        ac = menu->addAction(tr("Disable virtual file support …"));
        ac->setEnabled(!theme->enforceVirtualFilesSyncFolder());
        connect(ac, &QAction::triggered, this, &FolderTreeActions::slotDisableVfsCurrentFolder);
    }

    // The entry needs several things together: a theme that permits and shows the option, a folder
    // without virtual files, and a local path that supports the best available mode. A mode other
    // than WindowsCfApi also needs the experimental options switched on in the configuration, and
    // its caption then carries the "(experimental)" mark.
    const Vfs::Mode mode = bestAvailableVfsMode();
    if (!theme->disableVirtualFilesSyncFolder() && theme->showVirtualFilesOption() && !folder->usesVirtualFiles()
        && Vfs::checkAvailability(folder->canonicalLocalPath(), mode)
        && (mode == Vfs::WindowsCfApi || ConfigFile().showExperimentalOptions())) {
        QAction *ac = menu->addAction(
            tr("Enable virtual file support %1 …").arg(mode == Vfs::WindowsCfApi ? QString() : tr("(experimental)")));
        // The root of a Windows drive partition cannot be switched, so the entry is visible there
        // but disabled.
        ac->setEnabled(!Utility::isPathWindowsDrivePartitionRoot(folder->canonicalLocalPath()));
        connect(ac, &QAction::triggered, this, &FolderTreeActions::slotEnableVfsCurrentFolder);
    }

    menu->popup(tv->mapToGlobal(pos));
}

// Builds the menu on the stack and runs it modally, unlike the menu of a sync folder row. The
// position argument is ignored; the menu opens at the mouse cursor.
void FolderTreeActions::slotSubfolderContextMenuRequested(const QModelIndex &index, const QPoint &)
{
    QMenu menu;
    const QString localPath = _model->data(index, FolderStatusModel::LocalPathRole).toString();
    const bool exists = QFile::exists(localPath);

    QAction *ac = menu.addAction(tr("Open folder"));
    ac->setEnabled(exists);
    connect(ac, &QAction::triggered, this, &FolderTreeActions::slotOpenCurrentLocalSubFolder);

    FolderStatusModel::SubFolderInfo *info = _model->infoForIndex(index);
    // Encryption is offered only for direct children of a sync folder row: the parent must be
    // valid and the grandparent not. So "a/" qualifies and "a/b/" does not. Mounted folders,
    // folders already encrypted and those below an encrypted one are left out, as is every folder
    // when the server lacks the capability.
    if (info && _accountState->account()->capabilities().clientSideEncryptionAvailable() && !info->_isEncrypted
        && !info->_isMounted && !_model->hasEncryptedAncestor(index) && index.parent().isValid()
        && !index.parent().parent().isValid()) {
        // The rows may be listed anew while the menu is open: find the record again when chosen.
        const QPersistentModelIndex row = index;
        connect(menu.addAction(tr("Encrypt")), &QAction::triggered, this, [this, row] {
            if (row.isValid())
                _encryption->slotMarkSubfolderEncrypted(_model->infoForIndex(row));
        });
    }

    connect(menu.addAction(tr("Edit Ignored Files")), &QAction::triggered, this,
        &FolderTreeActions::slotEditCurrentLocalIgnoredFiles);
    ac = menu.addAction(tr("Create new folder"));
    ac->setEnabled(exists);
    connect(ac, &QAction::triggered, this, &FolderTreeActions::slotOpenMakeFolderDialog);

    if (info && info->_folder && info->_folder->usesVirtualFiles()) {
        // The choice handlers hold a guarded pointer and a copy of the path instead of the record,
        // since a record is valid only until its parent's children change.
        QPointer<Folder> folder = info->_folder;
        QString path = info->_path;
        // Record paths of sub-folders end in a slash, while the journal lookup and the pin call
        // get the path without it: "a/b/" becomes "a/b".
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        SyncJournalFileRecord record;
        // The server may know an encrypted folder by a mangled name, whereas pinning needs the
        // local one. A record found under the mangled name supplies that path; if the lookup fails
        // or finds nothing, the record stays invalid and the listed path is used as it is.
        if (!folder->journal()->getFileRecordByE2eMangledName(path, &record))
            qCWarning(lcFolderStatus) << "Could not get file record by E2E Mangled Name from local DB" << path;
        const QString pathToPin = record.isValid() ? QString::fromUtf8(record._path) : path;
        QMenu *availabilityMenu = menu.addMenu(tr("Availability"));
        connect(availabilityMenu->addAction(Utility::makeAvailableLocallyActionText()), &QAction::triggered, this,
            [this, folder, pathToPin] {
                if (folder)
                    slotSetSubFolderAvailability(folder, pathToPin, PinState::AlwaysLocal);
            });
        connect(availabilityMenu->addAction(Utility::freeUpSpaceActionText()), &QAction::triggered, this,
            [this, folder, pathToPin] {
                if (folder)
                    slotSetSubFolderAvailability(folder, pathToPin, PinState::OnlineOnly);
            });
    }

    // The sub-folder menu runs modally: its entries act on the record behind the current index,
    // which must not change while the menu is open.
    menu.exec(QCursor::pos());
}

// Splits a click by the kind of row and then by the place inside it. Since the clicked signal
// carries no position, the cursor is read and mapped into the tree's coordinates.
void FolderTreeActions::slotFolderListClicked(const QModelIndex &indx)
{
    QTreeView *tv = _tree;
    if (indx.data(FolderStatusModel::AddButtonRole).toBool()) {
        QStyleOptionViewItem opt;
        opt.initFrom(tv);
        const QRect btnRect = QStyle::visualRect(opt.direction, tv->visualRect(indx),
            QRect(tv->visualRect(indx).topLeft(), _delegate->sizeHint(opt, indx)));
        const QPoint pos = tv->mapFromGlobal(QCursor::pos());
        if (!btnRect.contains(pos))
            return;
        // A disabled button does not open the wizard; the click shows the row's tooltip at the
        // cursor instead.
        if (_model->flags(indx) & Qt::ItemIsEnabled)
            slotAddFolder();
        else
            QToolTip::showText(QCursor::pos(), _model->data(indx, Qt::ToolTipRole).toString(), _page);
        return;
    }
    // Clicks on sub-folder and label rows end here without any action of their own.
    if (_model->itemKind(indx) != FolderStatusModel::SyncFolderItem)
        return;
    const QPoint pos = tv->mapFromGlobal(QCursor::pos());
    const QRect rect = tv->visualRect(indx);
    // The areas are tested in order, so the "more" button wins over the messages area, and only a
    // click outside both toggles the row. The button's side depends on the layout direction, which
    // is why that is passed along.
    if (FolderStatusDelegate::moreButtonRect(rect, _page->layoutDirection()).contains(pos)) {
        slotCustomContextMenuRequested(pos);
    } else if (FolderStatusDelegate::messagesAreaRect(rect).contains(pos)) {
        emit showIssuesList(_accountState);
    } else if (_accountState && _accountState->state() == AccountState::Connected) {
        // Sub-folders are listed from the server when needed, so a row is expanded or collapsed by
        // click only while the account is connected.
        tv->setExpanded(indx, !tv->isExpanded(indx));
    }
}

// ---- Adding and removing folders ------------------------------------------------------------------

void FolderTreeActions::slotAddFolder()
{
    // Stops the scheduler from syncing while the wizard is open. The accepted and rejected
    // handlers switch it on again; a new way of leaving the wizard has to do the same, or syncing
    // stays off.
    _folderMan->scheduler().setSyncEnabled(false);
    auto *folderWizard = new FolderWizard(_accountState->account(), _folderMan, _page);
    folderWizard->setAttribute(Qt::WA_DeleteOnClose);
    connect(folderWizard, &QDialog::accepted, this, [this, folderWizard] { folderWizardAccepted(folderWizard); });
    connect(folderWizard, &QDialog::rejected, this, &FolderTreeActions::folderWizardRejected);
    folderWizard->open();
}

// Turns the wizard's answers into a folder definition, prepares the local directory, registers the
// folder and stores the selective sync choice in its journal. It reads from the wizard directly,
// which still exists while its accepted signal is being delivered.
void FolderTreeActions::folderWizardAccepted(FolderWizard *folderWizard)
{
    qCInfo(lcAccountSettings) << "Folder wizard completed";

    const bool useVirtualFiles = folderWizard->choice().useVirtualFiles;
    FolderDefinition definition;
    definition.localPath = FolderDefinition::normalizeLocalPath(
        folderWizard->field(QStringLiteral("sourceFolder")).toString());
    definition.targetPath = FolderDefinition::normalizeTargetPath(folderWizard->choice().targetPath);
    definition.virtualFilesMode = useVirtualFiles ? bestAvailableVfsMode() : Vfs::Off;

    if (!QDir(definition.localPath).exists()) {
        qCInfo(lcAccountSettings) << "Creating folder" << definition.localPath;
        // mkpath(".") creates the directory itself along with any missing parents.
        if (!QDir(definition.localPath).mkpath(QStringLiteral("."))) {
            QMessageBox::warning(_page, tr("Folder creation failed"),
                tr("<p>Could not create local folder <i>%1</i>.</p>")
                    .arg(Utility::escape(QDir::toNativeSeparators(definition.localPath))),
                QMessageBox::Ok);
            // This early exit has to restore the scheduler too, as the line further down is not
            // reached.
            _folderMan->scheduler().setSyncEnabled(true);
            return;
        }
    }
    // Permissions and the favourites link need an existing directory, so both come after the
    // creation step.
    FileSystem::setFolderMinimumPermissions(definition.localPath);
    Utility::setupFavLink(definition.localPath);

    definition.ignoreHiddenFiles = _folderMan->ignoreHiddenFiles();
    if (_folderMan->navigationPaneHelper().showInExplorerNavigationPane())
        definition.navigationPaneClsid = QUuid::createUuid();
    const QStringList selectiveSyncBlackList = folderWizard->choice().selectiveSyncBlackList;

    _folderMan->scheduler().setSyncEnabled(true);
    Folder *folder = _folderMan->addFolder(_accountState, definition);
    // Without a folder there is no journal to write to and no change to announce; syncing is
    // already enabled again at this point.
    if (!folder)
        return;
    // With virtual files the root starts as online only, so contents are not all downloaded at
    // first. A folder without them gets no pin state.
    if (definition.virtualFilesMode != Vfs::Off && useVirtualFiles)
        folder->setRootPinState(PinState::OnlineOnly);
    // Both lists go into the journal before all folders are scheduled below, so that the run
    // started there finds the user's choice. The white list holds just "/", which stands for the
    // remote root.
    folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, selectiveSyncBlackList);
    folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, {QStringLiteral("/")});
    _folderMan->scheduler().scheduleAllFolders();
    emit folderChanged();
}

void FolderTreeActions::folderWizardRejected()
{
    qCInfo(lcAccountSettings) << "Folder wizard cancelled";
    _folderMan->scheduler().setSyncEnabled(true);
}

// Asks first and removes only in the answer handler, so this method returns while the folder is
// still in place.
void FolderTreeActions::slotRemoveCurrentFolder()
{
    Folder *folder = currentFolder();
    if (!folder)
        return;
    const QString alias = folder->alias();
    qCInfo(lcAccountSettings) << "Remove Folder alias " << alias;

    auto *messageBox = new QMessageBox(QMessageBox::Question, tr("Confirm Folder Sync Connection Removal"),
        tr("<p>Do you really want to stop syncing the folder <i>%1</i>?</p>"
           "<p><b>Note:</b> This will <b>not</b> delete any files.</p>")
            .arg(Utility::escape(folder->displayLocalPath())),
        QMessageBox::NoButton, _page);
    messageBox->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *yesButton = messageBox->addButton(tr("Remove Folder Sync Connection"), QMessageBox::YesRole);
    // Enter must not remove anything.
    messageBox->setDefaultButton(messageBox->addButton(tr("Cancel"), QMessageBox::NoRole));
    // The box keeps the alias, not the folder: the folder may be gone when the user answers.
    connect(messageBox, &QMessageBox::finished, this, [this, messageBox, yesButton, alias] {
        // Cancelling or closing the box leaves a different clicked button, so only the explicit
        // removal button gets past this check.
        if (messageBox->clickedButton() != yesButton)
            return;
        Folder *folderToRemove = _folderMan->folderByAlias(alias);
        if (!folderToRemove)
            return;
        // Removing the folder announces the new folder list, which rebuilds the model: no row of
        // the old tree is valid afterwards.
        _folderMan->removeFolder(folderToRemove);
        emit folderChanged();
    });
    messageBox->open();
}

// ---- Pause, resume, sync now ----------------------------------------------------------------------

void FolderTreeActions::slotEnableCurrentFolder(bool terminate)
{
    // The alias is fixed here, at the moment of the request, so that a later answer cannot land on
    // another row.
    const QString alias = selectedFolderAlias();
    if (alias.isEmpty())
        return;
    enableFolder(alias, terminate);
}

// Flips the paused state, asking first if that would interrupt a sync. For an unpaused, running
// folder with terminate false, the question opens and nothing changes; "Yes" calls this method
// again with terminate true, which ends the sync and then pauses the folder. A paused or idle
// folder is switched at once.
void FolderTreeActions::enableFolder(const QString &alias, bool terminate)
{
    qCInfo(lcAccountSettings) << "Application: enable folder with alias " << alias;
    Folder *folder = _folderMan->folderByAlias(alias);
    if (!folder)
        return;

    const bool currentlyPaused = folder->isSyncPaused();
    if (currentlyPaused || terminate || !folder->isSyncingOrHydrating()) {
        if (folder->isSyncingOrHydrating() && terminate)
            folder->slotTerminateSync();
        folder->setSyncPaused(!currentlyPaused);
        // Updates the folder's row right after the switch.
        _model->slotUpdateFolderState(folder);
        return;
    }

    auto *messageBox = new QMessageBox(QMessageBox::Question, tr("Sync Running"),
        tr("The syncing operation is running.<br/>Do you want to terminate it?"), QMessageBox::Yes | QMessageBox::No,
        _page);
    messageBox->setAttribute(Qt::WA_DeleteOnClose);
    messageBox->setDefaultButton(QMessageBox::Yes);
    // Acts on the folder it was opened for, whatever is selected when the user answers.
    connect(messageBox, &QMessageBox::accepted, this, [this, alias] { enableFolder(alias, true); });
    messageBox->open();
}

void FolderTreeActions::slotScheduleCurrentFolder()
{
    if (Folder *folder = currentFolder())
        _folderMan->scheduler().scheduleFolder(folder);
}

// Clears the error blacklist and requests a remote discovery before scheduling, so that the
// scheduled run already works with both.
void FolderTreeActions::slotScheduleCurrentFolderForceRemoteDiscovery()
{
    if (Folder *folder = currentFolder()) {
        folder->slotWipeErrorBlacklist();
        folder->journal()->forceRemoteDiscoveryNextSync();
        _folderMan->scheduler().scheduleFolder(folder);
    }
}

void FolderTreeActions::slotForceSyncCurrentFolder()
{
    if (Folder *folder = currentFolder())
        _folderMan->scheduler().forceSyncForFolder(folder);
}

// ---- Opening folders and ignore files -------------------------------------------------------------

void FolderTreeActions::slotOpenCurrentFolder()
{
    const QString alias = selectedFolderAlias();
    if (!alias.isEmpty())
        emit openFolderAlias(alias);
}

void FolderTreeActions::slotOpenCurrentLocalSubFolder()
{
    const QModelIndex selected = _tree->selectionModel()->currentIndex();
    if (!selected.isValid() || _model->itemKind(selected) != FolderStatusModel::SubFolderItem)
        return;
    // The local path comes from the model, and opening it is left to the desktop's own handler for
    // file URLs.
    const QString fileName = _model->data(selected, FolderStatusModel::LocalPathRole).toString();
    QDesktopServices::openUrl(QUrl::fromLocalFile(fileName));
}

void FolderTreeActions::slotEditCurrentIgnoredFiles()
{
    // The dialog appends a file name directly to the path, so the trailing slash has to be ensured
    // here.
    if (Folder *folder = currentFolder())
        openIgnoredFilesDialog(Utility::trailingSlashPath(folder->canonicalLocalPath()));
}

void FolderTreeActions::slotEditCurrentLocalIgnoredFiles()
{
    const QModelIndex selected = _tree->selectionModel()->currentIndex();
    if (!selected.isValid() || _model->itemKind(selected) != FolderStatusModel::SubFolderItem)
        return;
    openIgnoredFilesDialog(_model->data(selected, FolderStatusModel::LocalPathRole).toString());
}

// Edits the ignore file inside the given directory. The path must end in a slash because nothing
// is put in between: "/home/a/" gives "/home/a/.sync-exclude.lst", while "/home/a" would name a
// file beside the directory.
void FolderTreeActions::openIgnoredFilesDialog(const QString &absFolderPath)
{
    const QString ignoreFile = absFolderPath + QStringLiteral(".sync-exclude.lst");
    // Has no parent widget to delete it, so the close attribute does; the layout, list and buttons
    // go with it as its children.
    auto *dialog = new QDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    dialog->setObjectName(QStringLiteral("ignoredFilesDialog"));
    auto *layout = new QVBoxLayout(dialog);
    auto *ignoreListWidget = new IgnoreListTableWidget(dialog);
    ignoreListWidget->setFolderMan(_folderMan);
    ignoreListWidget->readPatternFile(ignoreFile, false);
    layout->addWidget(ignoreListWidget);
    auto *buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    layout->addWidget(buttonBox);
    // Only the accept button writes the patterns back; both buttons close the dialog, so
    // cancelling leaves the file as it was.
    connect(buttonBox, &QDialogButtonBox::clicked, dialog, [=](QAbstractButton *button) {
        if (buttonBox->buttonRole(button) == QDialogButtonBox::AcceptRole)
            ignoreListWidget->slotWriteIgnoreFile(ignoreFile);
        dialog->close();
    });
    connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    dialog->open();
}

// Works for both kinds of folder row: a sub-folder supplies its local path through the model, a
// sync folder through the folder manager. If the alias is no longer known, the destination stays
// empty and no dialog opens.
void FolderTreeActions::slotOpenMakeFolderDialog()
{
    const QModelIndex selected = _tree->selectionModel()->currentIndex();
    if (!selected.isValid()) {
        qCWarning(lcFolderStatus) << "Selection model current folder index is not valid.";
        return;
    }
    const int kind = itemKind(selected, _model);
    if (kind != FolderStatusModel::SyncFolderItem && kind != FolderStatusModel::SubFolderItem)
        return;
    QString destination;
    if (kind == FolderStatusModel::SubFolderItem) {
        destination = _model->data(selected, FolderStatusModel::LocalPathRole).toString();
    } else if (Folder *folder = _folderMan->folderByAlias(
                   _model->data(selected, FolderStatusModel::FolderAliasRole).toString())) {
        destination = folder->canonicalLocalPath();
    }
    // The dialog is given the parent path without a final slash, so "/home/a/docs/" becomes
    // "/home/a/docs".
    if (destination.endsWith(QLatin1Char('/')))
        destination.chop(1);
    if (destination.isEmpty())
        return;
    auto *dialog = new FolderCreationDialog(destination, _page);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

// ---- Virtual files and availability ---------------------------------------------------------------

void FolderTreeActions::slotEnableVfsCurrentFolder()
{
    // The answer comes through a callback, by which time the folder may have been deleted; the
    // guarded pointer then reads as null and nothing is switched.
    QPointer<Folder> folder = currentFolder();
    if (!folder)
        return;
    FenwoldWizard::confirmExperimentalVirtualFiles(_page, [this, folder](bool enable) {
        if (!enable || !folder)
            return;
        switchVfsWhenIdle(folder, true);
    });
}

void FolderTreeActions::slotDisableVfsCurrentFolder()
{
    QPointer<Folder> folder = currentFolder();
    if (!folder)
        return;
    auto *messageBox = new QMessageBox(QMessageBox::Question, tr("Disable virtual file support?"),
        tr("This action will disable virtual file support. As a consequence contents of folders that are currently "
           "marked as \"available online only\" will be downloaded.\n\n"
           "The only advantage of disabling virtual file support is that the selective sync feature will become "
           "available again.\n\n"
           "This action will abort any currently running synchronization."));
    QPushButton *acceptButton = messageBox->addButton(tr("Disable support"), QMessageBox::AcceptRole);
    messageBox->setDefaultButton(messageBox->addButton(tr("Cancel"), QMessageBox::RejectRole));
    // Handles every outcome, since the box has no parent and no delete-on-close attribute: it is
    // released here first, in a deferred way that still lets the clicked button be read below.
    connect(messageBox, &QMessageBox::finished, this, [this, messageBox, acceptButton, folder] {
        messageBox->deleteLater();
        if (messageBox->clickedButton() != acceptButton || !folder)
            return;
        switchVfsWhenIdle(folder, false);
    });
    messageBox->open();
}

// Switches virtual file support at once on an idle folder; on a busy one it ends the sync and
// switches when syncFinished arrives. Afterwards the folder is scheduled and the tree laid out
// again in both cases.
void FolderTreeActions::switchVfsWhenIdle(Folder *folder, bool enable)
{
    _folderMan->navigationPaneHelper().scheduleRegistryUpdate();
    // The handler must cut its own connection, which does not exist yet when the lambda is built.
    // The shared object lets both see the same value, and without it each later sync would switch
    // again.
    auto connection = std::make_shared<QMetaObject::Connection>();
    QPointer<Folder> guarded = folder;
    auto switchVfs = [this, guarded, connection, enable] {
        // On the idle path nothing was connected, so the connection tests as false and is skipped.
        if (*connection)
            QObject::disconnect(*connection);
        if (!guarded)
            return;
        if (enable)
            switchVfsOn(guarded);
        else
            switchVfsOff(guarded);
        _folderMan->scheduler().scheduleFolder(guarded);
        _tree->doItemsLayout();
        if (enable)
            emit virtualFilesEnabled();
    };
    if (folder->isSyncingOrHydrating()) {
        *connection = connect(folder, &Folder::syncFinished, this, switchVfs);
        // The connection is made before the sync is terminated, so the finishing signal cannot be
        // missed. The pending mark is set first as well; switchVfsOn and switchVfsOff clear it.
        folder->setVfsSwitchPending(true);
        folder->slotTerminateSync();
        _tree->doItemsLayout();
    } else {
        switchVfs();
    }
}

// Turns selective sync exclusions into online-only entries. With a black list of "a/" and "b/",
// the list is emptied, and each of the two is scheduled for remote discovery and pinned as online
// only, so both come back without their contents being fetched.
void FolderTreeActions::switchVfsOn(Folder *folder)
{
    qCInfo(lcAccountSettings) << "Enabling vfs support for folder" << folder->canonicalLocalPath();
    bool ok = false;
    // Read before the list is cleared, as the loop below needs the old entries.
    const QStringList oldBlacklist = folder->journal()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
        &ok);
    folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
    folder->setUsesVirtualFiles(true);
    folder->setVfsSwitchPending(false);
    folder->setRootPinState(PinState::Unspecified);
    for (const QString &entry : oldBlacklist) {
        folder->journal()->schedulePathForRemoteDiscovery(entry);
        // Pinning goes through the folder's vfs object, so it has to follow
        // setUsesVirtualFiles(true). A failure is logged and the loop carries on with the next
        // entry.
        if (!folder->vfs()->setPinState(entry, PinState::OnlineOnly))
            qCWarning(lcAccountSettings) << "Could not set pin state of" << entry << "to online only";
    }
    folder->slotNextSyncFullLocalDiscovery();
}

// Pins the root as always local and empties the black list, so nothing remains excluded; contents
// that were online only are to be downloaded, as the confirmation text announces. The next sync
// examines the whole local tree instead of just the known changes.
void FolderTreeActions::switchVfsOff(Folder *folder)
{
    qCInfo(lcAccountSettings) << "Disabling vfs support for folder" << folder->canonicalLocalPath();
    folder->setUsesVirtualFiles(false);
    folder->setVfsSwitchPending(false);
    folder->setRootPinState(PinState::AlwaysLocal);
    folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
    folder->slotNextSyncFullLocalDiscovery();
}

// Sets the state on the root of the current folder. The check only logs an unexpected state and
// does not stop the call; both menu entries pass one of the two expected values.
void FolderTreeActions::slotSetCurrentFolderAvailability(PinState state)
{
    if (state != PinState::OnlineOnly && state != PinState::AlwaysLocal)
        qCCritical(lcAccountSettings) << "ASSERT: state == PinState::OnlineOnly || state == PinState::AlwaysLocal";
    if (Folder *folder = currentFolder()) {
        folder->setRootPinState(state);
        folder->startScheduleSelfTimer();
    }
}

// Needs a non-null folder, which the menu handlers check through their guarded pointer. The path
// is relative to the folder and has no trailing slash.
void FolderTreeActions::slotSetSubFolderAvailability(Folder *folder, const QString &path, PinState state)
{
    if (!folder->vfs()->setPinState(path, state)) {
        qCWarning(lcAccountSettings) << "Could not set pin state of" << path << "to"
                                     << QMetaEnum::fromType<PinState>().valueToKey(static_cast<int>(state));
    }
    // Runs even if pinning failed, so the path is looked at again by local discovery in either
    // case.
    folder->schedulePathForLocalDiscovery(path);
    folder->startScheduleSelfTimer();
}

} // namespace Kiv
