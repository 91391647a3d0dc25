#include "settings/accountsettings.h"

#include "ui_accountsettings.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountstate.h"
#include "accounts/userinfo.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "filesystem.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "settings/accountencryptionsection.h"
#include "settings/foldercreationdialog.h"
#include "settings/folderstatusdelegate.h"
#include "settings/folderstatusmodel.h"
#include "settings/ignorelisttablewidget.h"
#include "settings/networksettings.h"
#include "settings/tooltipupdater.h"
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
#include <QHoverEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMetaEnum>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QToolTip>
#include <QUuid>
#include <QVBoxLayout>

#include <cmath>

namespace Kiv {

Q_LOGGING_CATEGORY(lcAccountSettings, "corvane.gui.account.settings", QtInfoMsg)

namespace {

const QString connectionErrorStyleC = QStringLiteral(
    "color:#ffffff; background-color:#bb4d4d;padding:5px;border-width: 1px; border-style: solid; "
    "border-color: #aaaaaa;border-radius:5px;");

int itemKind(const QModelIndex &index, const FolderStatusModel *model)
{
    return index.isValid() ? model->itemKind(index) : -1;
}

} // namespace

AccountSettings::AccountSettings(AccountState *accountState, QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui::AccountSettings>())
    , _accountState(accountState)
    , _userInfo(std::make_unique<UserInfo>(accountState, false, true))
{
    _ui->setupUi(this);

    _model = new FolderStatusModel;
    _model->setAccountState(_accountState);
    _model->setParent(this);
    _delegate = new FolderStatusDelegate;
    _delegate->setParent(this);
    connect(this, &AccountSettings::styleChanged, _delegate, &FolderStatusDelegate::slotStyleChanged);

    _ui->_folderList->header()->hide();
    _ui->_folderList->setItemDelegate(_delegate);
    _ui->_folderList->setModel(_model);
    _ui->_folderList->setMinimumWidth(300);
    new ToolTipUpdater(_ui->_folderList);

    _ui->tabWidget->setCurrentIndex(0);
    auto *networkLayout = new QVBoxLayout(_ui->connectionSettingsTab);
    networkLayout->setContentsMargins(0, 0, 0, 0);
    networkLayout->addWidget(new NetworkSettings(_accountState->account(), _ui->connectionSettingsTab));

    auto *cursorChanger = new MouseCursorChanger(this);
    cursorChanger->folderList = _ui->_folderList;
    cursorChanger->model = _model;
    _ui->_folderList->setAttribute(Qt::WA_MouseTracking);
    _ui->_folderList->setAttribute(Qt::WA_Hover);
    _ui->_folderList->installEventFilter(cursorChanger);

    connect(_ui->_folderList, &QWidget::customContextMenuRequested, this, &AccountSettings::slotCustomContextMenuRequested);
    connect(_ui->_folderList, &QAbstractItemView::clicked, this, &AccountSettings::slotFolderListClicked);
    connect(_ui->_folderList, &QTreeView::expanded, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(_ui->_folderList, &QTreeView::collapsed, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(_ui->selectiveSyncNotification, &QLabel::linkActivated, this, &AccountSettings::slotLinkActivated);
    connect(_model, &FolderStatusModel::suggestExpand, _ui->_folderList, &QTreeView::expand);
    connect(_model, &FolderStatusModel::dirtyChanged, this, &AccountSettings::refreshSelectiveSyncStatus);
    refreshSelectiveSyncStatus();
    connect(_model, &QAbstractItemModel::rowsInserted, this, &AccountSettings::refreshSelectiveSyncStatus);

    auto *syncNowAction = new QAction(this);
    syncNowAction->setShortcut(QKeySequence(Qt::Key_F6));
    connect(syncNowAction, &QAction::triggered, this, &AccountSettings::slotScheduleCurrentFolder);
    addAction(syncNowAction);
    auto *syncNowWithRemoteDiscovery = new QAction(this);
    syncNowWithRemoteDiscovery->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F6));
    connect(syncNowWithRemoteDiscovery, &QAction::triggered, this,
        &AccountSettings::slotScheduleCurrentFolderForceRemoteDiscovery);
    addAction(syncNowWithRemoteDiscovery);

    _ui->selectiveSyncApply->setEnabled(false);
    _ui->selectiveSyncStatus->setVisible(false);
    _ui->selectiveSyncButtons->setVisible(false);
    _ui->selectiveSyncLabel->hide();
    _ui->bigFolderUi->setVisible(false);

    connect(_model, &QAbstractItemModel::dataChanged, this, &AccountSettings::slotSelectiveSyncChanged);
    connect(_ui->selectiveSyncApply, &QAbstractButton::clicked, this, &AccountSettings::slotHideSelectiveSyncWidget);
    connect(_ui->selectiveSyncCancel, &QAbstractButton::clicked, this, &AccountSettings::slotHideSelectiveSyncWidget);
    connect(_ui->selectiveSyncApply, &QAbstractButton::clicked, _model, &FolderStatusModel::slotApplySelectiveSync);
    connect(_ui->selectiveSyncCancel, &QAbstractButton::clicked, _model, &FolderStatusModel::resetFolders);
    connect(_ui->bigFolderApply, &QAbstractButton::clicked, _model, &FolderStatusModel::slotApplySelectiveSync);
    connect(_ui->bigFolderSyncAll, &QAbstractButton::clicked, _model, &FolderStatusModel::slotSyncAllPendingBigFolders);
    connect(_ui->bigFolderSyncNone, &QAbstractButton::clicked, _model, &FolderStatusModel::slotSyncNoPendingBigFolders);
    connect(FolderMan::instance(), &FolderMan::folderListChanged, _model, &FolderStatusModel::resetFolders);
    connect(this, &AccountSettings::folderChanged, _model, &FolderStatusModel::resetFolders);

    _encryption = new AccountEncryptionSection(_accountState, _ui->encryptionMessage, _model, this);

    _ui->connectLabel->setText(tr("No account configured."));
    connect(_accountState, &AccountState::stateChanged, this, &AccountSettings::slotAccountStateChanged);
    slotAccountStateChanged();

    connect(_userInfo.get(), &UserInfo::quotaUpdated, this, &AccountSettings::slotUpdateQuota);

    customizeStyle();
}

AccountSettings::~AccountSettings() = default;

QString AccountSettings::selectedFolderAlias() const
{
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid())
        return {};
    return _model->data(selected, FolderStatusDelegate::FolderAliasRole).toString();
}

Folder *AccountSettings::currentFolder() const
{
    const QString alias = selectedFolderAlias();
    return alias.isEmpty() ? nullptr : FolderMan::instance()->folderByAlias(alias);
}

// ---- Connection state -----------------------------------------------------------------------------

void AccountSettings::slotAccountStateChanged()
{
    const AccountState::State state = _accountState ? _accountState->state() : AccountState::Disconnected;
    if (state == AccountState::Disconnected) {
        showConnectionLabel(tr("No %1 connection configured.").arg(Utility::escape(Theme::instance()->appNameGUI())));
    } else {
        const AccountPtr account = _accountState->account();
        _ui->sslButton->showAccountState(_accountState);
        for (Folder *folder : FolderMan::instance()->folderMap())
            _model->slotUpdateFolderState(folder);

        QUrl safeUrl(account->url());
        safeUrl.setPassword(QString());
        const QString escapedUrl = Utility::escape(safeUrl.toString());
        const QString server = QStringLiteral("<a href=\"%1\">%2</a>").arg(escapedUrl, escapedUrl);
        QString serverWithUser = server;
        if (AbstractCredentials *credentials = account->credentials()) {
            QString user = account->davDisplayName();
            if (user.isEmpty())
                user = credentials->user();
            serverWithUser = tr("%1 as %2").arg(server, Utility::escape(user));
        }
        const QString appName = Utility::escape(Theme::instance()->appNameGUI());

        switch (state) {
        case AccountState::SignedOut:
            showConnectionLabel(tr("Signed out from %1.").arg(serverWithUser));
            break;
        case AccountState::Connected: {
            QStringList errors;
            if (account->serverVersionUnsupported()) {
                errors << tr("The server version %1 is unsupported! Proceed at your own risk.")
                              .arg(Utility::escape(account->serverVersion()));
            }
            showConnectionLabel(tr("Connected to %1.").arg(serverWithUser), errors);
            break;
        }
        case AccountState::ServiceUnavailable:
            showConnectionLabel(tr("Server %1 is temporarily unavailable.").arg(server));
            break;
        case AccountState::RedirectDetected:
            showConnectionLabel(
                tr("Server %1 is currently being redirected, or your connection is behind a captive portal.").arg(server));
            break;
        case AccountState::MaintenanceMode:
            showConnectionLabel(tr("Server %1 is currently in maintenance mode.").arg(server));
            break;
        case AccountState::NetworkError:
            showConnectionLabel(tr("Unable to connect to %1.").arg(appName), _accountState->connectionErrors());
            break;
        case AccountState::ConfigurationError:
            showConnectionLabel(tr("Server configuration error: %1 at %2.").arg(appName, server),
                _accountState->connectionErrors());
            break;
        case AccountState::AskingCredentials:
            showConnectionLabel(tr("Connecting to %1 …").arg(serverWithUser));
            break;
        case AccountState::NeedToSignTermsOfService:
            showConnectionLabel(tr("You need to accept the terms of service at %1.").arg(server));
            break;
        case AccountState::Disconnected:
            break;
        }
    }

    _ui->_folderList->setItemsExpandable(state == AccountState::Connected);

    if (state == AccountState::Connected) {
        if (_model->isDirty())
            doExpand();
        refreshSelectiveSyncStatus();
        _encryption->checkClientSideEncryptionState();
    } else {
        for (int row = 0; row < _model->rowCount(); ++row) {
            const QModelIndex index = _model->index(row, 0);
            if (_ui->_folderList->isExpanded(index))
                _ui->_folderList->setExpanded(index, false);
        }
        refreshSelectiveSyncStatus();
    }
}

void AccountSettings::showConnectionLabel(const QString &message, QStringList errors)
{
    if (!errors.isEmpty()) {
        // Error lines come from the server and the network: they are text, not markup.
        for (QString &error : errors)
            error = Utility::escape(error);
        errors.prepend(message);
        QString text = errors.join(QStringLiteral("<br>"));
        qCDebug(lcAccountSettings) << text;
        text = Theme::replaceLinkColorString(text, QColor(0xc1, 0xc8, 0xe6));
        _ui->connectLabel->setText(text);
        _ui->connectLabel->setToolTip({});
        _ui->connectLabel->setStyleSheet(connectionErrorStyleC);
    } else {
        _ui->connectLabel->setText(Theme::instance()->replaceLinkColorStringBackgroundAware(message));
        _ui->connectLabel->setToolTip({});
        _ui->connectLabel->setStyleSheet({});
    }
    _ui->accountStatus->setVisible(!message.isEmpty());
}

void AccountSettings::slotToggleSignInState()
{
    if (_accountState->isSignedOut()) {
        _accountState->account()->resetRejectedCertificates();
        _accountState->signIn();
    } else {
        _accountState->signOut();
    }
}

// ---- Quota and style ------------------------------------------------------------------------------

void AccountSettings::slotUpdateQuota(qint64 total, qint64 used)
{
    if (total > 0) {
        _ui->quotaProgressBar->setVisible(true);
        _ui->quotaProgressBar->setEnabled(true);
        const double percent = static_cast<double>(used) / static_cast<double>(total) * 100.0;
        const int value = static_cast<int>(std::round(percent));
        _ui->quotaProgressBar->setValue(std::min(value, 100));
        const QString usedText = Utility::octetsToString(used);
        const QString totalText = Utility::octetsToString(total);
        _ui->quotaInfoLabel->setText(tr("%1 of %2 in use").arg(usedText, totalText));
        const QString toolTip = tr("%1 (%3%) of %2 in use. Some folders, including network mounted or shared folders, "
                                   "might have different limits.")
                                    .arg(usedText, totalText, Utility::compactFormatDouble(percent, 1, QString()));
        _ui->quotaInfoLabel->setToolTip(toolTip);
        _ui->quotaProgressBar->setToolTip(toolTip);
    } else {
        _ui->quotaProgressBar->setVisible(false);
        _ui->quotaInfoLabel->setToolTip({});
        if (total == 0 || total == -1)
            _ui->quotaInfoLabel->setText(tr("Currently there is no storage usage information available."));
        else
            _ui->quotaInfoLabel->setText(tr("%1 in use").arg(Utility::octetsToString(used)));
    }
}

void AccountSettings::slotStyleChanged()
{
    customizeStyle();
    emit styleChanged();
}

void AccountSettings::customizeStyle()
{
    _ui->connectLabel->setText(Theme::instance()->replaceLinkColorStringBackgroundAware(_ui->connectLabel->text()));
    const QString color = palette().highlight().color().name();
    _ui->quotaProgressBar->setStyleSheet(
        QStringLiteral("QProgressBar {border: 1px solid grey;border-radius: 5px;text-align: center;}"
                       "QProgressBar::chunk {background-color: %1; width: 1px;}")
            .arg(color));
}

bool AccountSettings::event(QEvent *event)
{
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide) {
        _userInfo->setActive(isVisible());
        _model->setProgressShown(isVisible());
        if (event->type() == QEvent::Show && _model->rowCount() <= 2)
            _ui->_folderList->setExpanded(_model->index(0, 0), true);
    }
    return QWidget::event(event);
}

void AccountSettings::doExpand()
{
    for (int row = 0; row < _model->rowCount(); ++row) {
        const QModelIndex index = _model->index(row, 0);
        if (!_ui->_folderList->isExpanded(index))
            _ui->_folderList->setExpanded(index, true);
    }
}

// ---- Selective-sync strips ------------------------------------------------------------------------

void AccountSettings::slotHideSelectiveSyncWidget()
{
    _ui->selectiveSyncApply->setEnabled(false);
    _ui->selectiveSyncStatus->setVisible(false);
    _ui->selectiveSyncButtons->setVisible(false);
    _ui->selectiveSyncLabel->hide();
}

void AccountSettings::refreshSelectiveSyncStatus()
{
    _ui->bigFolderUi->setVisible(false);
    QString notSynced;
    QString grown;
    for (Folder *folder : FolderMan::instance()->folderMap()) {
        if (folder->accountState().data() != _accountState)
            continue;
        bool ok = false;
        const QStringList undecided = folder->journal()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
        QStringList blackList = folder->journal()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        std::sort(blackList.begin(), blackList.end());
        for (const QString &path : undecided) {
            QString folderPath = path;
            if (folderPath.endsWith(QLatin1Char('/')))
                folderPath.chop(1);
            QString entry = folderPath;
            if (_model->indexForPath(folder, folderPath).isValid()) {
                entry = QStringLiteral("<a href=\"%1?folder=%2\">%1</a>")
                            .arg(Utility::escape(folderPath), Utility::escape(folder->alias()));
            }
            QString &target = SyncJournalDb::findPathInSelectiveSyncList(blackList, Utility::trailingSlashPath(path))
                ? notSynced
                : grown;
            if (!target.isEmpty())
                target += QStringLiteral(", ");
            target += entry;
        }
    }

    ConfigFile config;
    const auto sizeLimit = config.newBigFolderSizeLimit();
    QString message;
    if (!notSynced.isEmpty()) {
        if (config.confirmExternalStorage() && sizeLimit.first)
            message = tr("There are folders that were not synchronized because they are too big or external storages: ");
        else if (config.confirmExternalStorage())
            message = tr("There are folders that were not synchronized because they are external storages: ");
        else
            message = tr("There are folders that were not synchronized because they are too big: ");
        message += notSynced;
    }
    if (!grown.isEmpty()) {
        if (!message.isEmpty())
            message += QLatin1Char('\n');
        message += tr("There are folders that have grown in size beyond %1MB: %2").arg(QString::number(sizeLimit.second), grown);
    }
    _ui->selectiveSyncNotification->setText(message);
    _ui->bigFolderUi->setVisible(!message.isEmpty());
}

void AccountSettings::slotLinkActivated(const QString &link)
{
    const QStringList parts = link.split(QStringLiteral("?folder="));
    if (parts.size() < 2)
        return;
    QString path = parts.at(0);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    Folder *folder = FolderMan::instance()->folderByAlias(parts.at(1));
    if (!folder)
        return;
    const QModelIndex folderIndex = _model->indexForPath(folder, QString());
    if (!_ui->_folderList->isExpanded(folderIndex))
        _ui->_folderList->setExpanded(folderIndex, true);
    const QModelIndex index = _model->indexForPath(folder, path);
    if (!index.isValid()) {
        qCWarning(lcAccountSettings) << "Unable to find a valid index for " << path;
        return;
    }
    for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent()) {
        if (!_ui->_folderList->isExpanded(parent))
            _ui->_folderList->setExpanded(parent, true);
    }
    _ui->_folderList->setSelectionMode(QAbstractItemView::SingleSelection);
    _ui->_folderList->setCurrentIndex(index);
    _ui->_folderList->scrollTo(index);
}

void AccountSettings::slotSelectiveSyncChanged(const QModelIndex &topLeft, const QModelIndex &, const QList<int> &roles)
{
    if (!roles.contains(Qt::CheckStateRole))
        return;
    const FolderStatusModel::SubFolderInfo *info = _model->infoForIndex(topLeft);
    if (!info)
        return;

    const bool showWarning = _model->isDirty() && _accountState->isConnected() && info->_checkState == Qt::Unchecked;
    if (showWarning)
        _ui->selectiveSyncLabel->show();

    const bool shouldBeVisible = _model->isDirty();
    const bool wasVisible = _ui->selectiveSyncStatus->isVisible();
    if (shouldBeVisible)
        _ui->selectiveSyncStatus->setVisible(true);
    _ui->selectiveSyncApply->setEnabled(true);
    _ui->selectiveSyncButtons->setVisible(true);

    if (shouldBeVisible != wasVisible) {
        const QSize hint = _ui->selectiveSyncStatus->sizeHint();
        if (shouldBeVisible)
            _ui->selectiveSyncStatus->setMaximumHeight(0);
        auto *animation = new QPropertyAnimation(_ui->selectiveSyncStatus, "maximumHeight", _ui->selectiveSyncStatus);
        animation->setEndValue(_model->isDirty() ? hint.height() : 0);
        animation->start(QAbstractAnimation::DeleteWhenStopped);
        connect(animation, &QAbstractAnimation::finished, this, [this, shouldBeVisible] {
            _ui->selectiveSyncStatus->setMaximumHeight(QWIDGETSIZE_MAX);
            if (!shouldBeVisible)
                _ui->selectiveSyncStatus->hide();
        });
    }
}

// ---- Menus and clicks -----------------------------------------------------------------------------

void AccountSettings::slotCustomContextMenuRequested(const QPoint &pos)
{
    QTreeView *tv = _ui->_folderList;
    const QModelIndex index = tv->indexAt(pos);
    if (!index.isValid())
        return;
    if (_model->itemKind(index) == FolderStatusModel::SubFolderItem) {
        slotSubfolderContextMenuRequested(index, pos);
        return;
    }
    if (_model->itemKind(index) != FolderStatusModel::SyncFolderItem)
        return;

    tv->setCurrentIndex(index);
    const QString alias = _model->data(index, FolderStatusDelegate::FolderAliasRole).toString();
    const bool folderPaused = _model->data(index, FolderStatusDelegate::SyncPausedRole).toBool();
    const bool folderConnected = _model->data(index, FolderStatusDelegate::AccountConnectedRole).toBool();
    Folder *folder = FolderMan::instance()->folderByAlias(alias);
    if (!folder)
        return;

    auto *menu = new QMenu(tv);
    menu->setAttribute(Qt::WA_DeleteOnClose);

    connect(menu->addAction(tr("Open folder")), &QAction::triggered, this, &AccountSettings::slotOpenCurrentFolder);
    connect(menu->addAction(tr("Edit Ignored Files")), &QAction::triggered, this, &AccountSettings::slotEditCurrentIgnoredFiles);
    QAction *createFolder = menu->addAction(tr("Create new folder"));
    connect(createFolder, &QAction::triggered, this, &AccountSettings::slotOpenMakeFolderDialog);
    createFolder->setEnabled(QFile::exists(folder->canonicalLocalPath()));

    if (!tv->isExpanded(index) && folder->allowsSelectiveSync()) {
        QAction *ac = menu->addAction(tr("Choose what to sync"));
        ac->setEnabled(folderConnected);
        connect(ac, &QAction::triggered, this, &AccountSettings::doExpand);
    }

    // Shown while paused too, disabled: the entries below keep their places when the folder pauses.
    QAction *forceSync = menu->addAction(folder->isSyncingOrHydrating() ? tr("Restart sync") : tr("Force sync now"));
    forceSync->setEnabled(folderConnected && !folderPaused);
    connect(forceSync, &QAction::triggered, this, &AccountSettings::slotForceSyncCurrentFolder);

    connect(menu->addAction(folderPaused ? tr("Resume sync") : tr("Pause sync")), &QAction::triggered, this,
        [this] { slotEnableCurrentFolder(false); });
    connect(menu->addAction(tr("Remove folder sync connection")), &QAction::triggered, this,
        &AccountSettings::slotRemoveCurrentFolder);

    Theme *theme = Theme::instance();
    if (folder->usesVirtualFiles()) {
        QMenu *availabilityMenu = menu->addMenu(tr("Availability"));
        QAction *ac = availabilityMenu->addAction(Utility::makeAvailableLocallyActionText());
        ac->setEnabled(!theme->enforceVirtualFilesSyncFolder());
        connect(ac, &QAction::triggered, this, [this] { slotSetCurrentFolderAvailability(PinState::AlwaysLocal); });
        ac = availabilityMenu->addAction(Utility::freeUpSpaceActionText());
        connect(ac, &QAction::triggered, this, [this] { slotSetCurrentFolderAvailability(PinState::OnlineOnly); });

        ac = menu->addAction(tr("Disable virtual file support …"));
        ac->setEnabled(!theme->enforceVirtualFilesSyncFolder());
        connect(ac, &QAction::triggered, this, &AccountSettings::slotDisableVfsCurrentFolder);
    }

    const Vfs::Mode mode = bestAvailableVfsMode();
    if (!theme->disableVirtualFilesSyncFolder() && theme->showVirtualFilesOption() && !folder->usesVirtualFiles()
        && Vfs::checkAvailability(folder->canonicalLocalPath(), mode)
        && (mode == Vfs::WindowsCfApi || ConfigFile().showExperimentalOptions())) {
        QAction *ac = menu->addAction(
            tr("Enable virtual file support %1 …").arg(mode == Vfs::WindowsCfApi ? QString() : tr("(experimental)")));
        ac->setEnabled(!Utility::isPathWindowsDrivePartitionRoot(folder->canonicalLocalPath()));
        connect(ac, &QAction::triggered, this, &AccountSettings::slotEnableVfsCurrentFolder);
    }

    menu->popup(tv->mapToGlobal(pos));
}

void AccountSettings::slotSubfolderContextMenuRequested(const QModelIndex &index, const QPoint &)
{
    QMenu menu;
    const QString localPath = _model->data(index, FolderStatusDelegate::LocalPathRole).toString();
    const bool exists = QFile::exists(localPath);

    QAction *ac = menu.addAction(tr("Open folder"));
    ac->setEnabled(exists);
    connect(ac, &QAction::triggered, this, &AccountSettings::slotOpenCurrentLocalSubFolder);

    FolderStatusModel::SubFolderInfo *info = _model->infoForIndex(index);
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
        &AccountSettings::slotEditCurrentLocalIgnoredFiles);
    ac = menu.addAction(tr("Create new folder"));
    ac->setEnabled(exists);
    connect(ac, &QAction::triggered, this, &AccountSettings::slotOpenMakeFolderDialog);

    if (info && info->_folder && info->_folder->usesVirtualFiles()) {
        QPointer<Folder> folder = info->_folder;
        QString path = info->_path;
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        SyncJournalFileRecord record;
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

void AccountSettings::slotFolderListClicked(const QModelIndex &indx)
{
    QTreeView *tv = _ui->_folderList;
    if (indx.data(FolderStatusDelegate::AddButtonRole).toBool()) {
        QStyleOptionViewItem opt;
        opt.initFrom(tv);
        const QRect btnRect = QStyle::visualRect(opt.direction, tv->visualRect(indx),
            QRect(tv->visualRect(indx).topLeft(), _delegate->sizeHint(opt, indx)));
        const QPoint pos = tv->mapFromGlobal(QCursor::pos());
        if (!btnRect.contains(pos))
            return;
        if (_model->flags(indx) & Qt::ItemIsEnabled)
            slotAddFolder();
        else
            QToolTip::showText(QCursor::pos(), _model->data(indx, Qt::ToolTipRole).toString(), this);
        return;
    }
    if (_model->itemKind(indx) != FolderStatusModel::SyncFolderItem)
        return;
    const QPoint pos = tv->mapFromGlobal(QCursor::pos());
    const QRect rect = tv->visualRect(indx);
    if (FolderStatusDelegate::moreButtonRect(rect, layoutDirection()).contains(pos)) {
        slotCustomContextMenuRequested(pos);
    } else if (FolderStatusDelegate::messagesAreaRect(rect).contains(pos)) {
        emit showIssuesList(_accountState);
    } else if (_accountState && _accountState->state() == AccountState::Connected) {
        tv->setExpanded(indx, !tv->isExpanded(indx));
    }
}

// ---- Adding and removing folders ------------------------------------------------------------------

void AccountSettings::slotAddFolder()
{
    FolderMan::instance()->setSyncEnabled(false);
    auto *folderWizard = new FolderWizard(_accountState->account(), this);
    folderWizard->setAttribute(Qt::WA_DeleteOnClose);
    connect(folderWizard, &QDialog::accepted, this, &AccountSettings::slotFolderWizardAccepted);
    connect(folderWizard, &QDialog::rejected, this, &AccountSettings::slotFolderWizardRejected);
    folderWizard->open();
}

void AccountSettings::slotFolderWizardAccepted()
{
    auto *folderWizard = qobject_cast<FolderWizard *>(sender());
    if (!folderWizard)
        return;
    FolderMan *folderMan = FolderMan::instance();
    qCInfo(lcAccountSettings) << "Folder wizard completed";

    const bool useVirtualFiles = folderWizard->property("useVirtualFiles").toBool();
    FolderDefinition definition;
    definition.localPath = FolderDefinition::normalizeLocalPath(folderWizard->field(QStringLiteral("sourceFolder")).toString());
    definition.targetPath = FolderDefinition::normalizeTargetPath(folderWizard->property("targetPath").toString());
    definition.virtualFilesMode = useVirtualFiles ? bestAvailableVfsMode() : Vfs::Off;

    if (!QDir(definition.localPath).exists()) {
        qCInfo(lcAccountSettings) << "Creating folder" << definition.localPath;
        if (!QDir(definition.localPath).mkpath(QStringLiteral("."))) {
            QMessageBox::warning(this, tr("Folder creation failed"),
                tr("<p>Could not create local folder <i>%1</i>.</p>")
                    .arg(Utility::escape(QDir::toNativeSeparators(definition.localPath))),
                QMessageBox::Ok);
            folderMan->setSyncEnabled(true);
            return;
        }
    }
    FileSystem::setFolderMinimumPermissions(definition.localPath);
    Utility::setupFavLink(definition.localPath);

    definition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();
    if (folderMan->navigationPaneHelper().showInExplorerNavigationPane())
        definition.navigationPaneClsid = QUuid::createUuid();
    const QStringList selectiveSyncBlackList = folderWizard->property("selectiveSyncBlackList").toStringList();

    folderMan->setSyncEnabled(true);
    Folder *folder = folderMan->addFolder(_accountState, definition);
    if (!folder)
        return;
    if (definition.virtualFilesMode != Vfs::Off && useVirtualFiles)
        folder->setRootPinState(PinState::OnlineOnly);
    folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, selectiveSyncBlackList);
    folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, {QStringLiteral("/")});
    folderMan->scheduleAllFolders();
    emit folderChanged();
}

void AccountSettings::slotFolderWizardRejected()
{
    qCInfo(lcAccountSettings) << "Folder wizard cancelled";
    FolderMan::instance()->setSyncEnabled(true);
}

void AccountSettings::slotRemoveCurrentFolder()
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
        QMessageBox::NoButton, this);
    messageBox->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *yesButton = messageBox->addButton(tr("Remove Folder Sync Connection"), QMessageBox::YesRole);
    // Enter must not remove anything.
    messageBox->setDefaultButton(messageBox->addButton(tr("Cancel"), QMessageBox::NoRole));
    // The box keeps the alias, not the folder: the folder may be gone when the user answers.
    connect(messageBox, &QMessageBox::finished, this, [this, messageBox, yesButton, alias] {
        if (messageBox->clickedButton() != yesButton)
            return;
        Folder *folderToRemove = FolderMan::instance()->folderByAlias(alias);
        if (!folderToRemove)
            return;
        // Removing the folder announces the new folder list, which rebuilds the model: no row of
        // the old tree is valid afterwards.
        FolderMan::instance()->removeFolder(folderToRemove);
        emit folderChanged();
    });
    messageBox->open();
}

// ---- Pause, resume, sync now ----------------------------------------------------------------------

void AccountSettings::slotEnableCurrentFolder(bool terminate)
{
    const QString alias = selectedFolderAlias();
    if (alias.isEmpty())
        return;
    enableFolder(alias, terminate);
}

void AccountSettings::enableFolder(const QString &alias, bool terminate)
{
    qCInfo(lcAccountSettings) << "Application: enable folder with alias " << alias;
    Folder *folder = FolderMan::instance()->folderByAlias(alias);
    if (!folder)
        return;

    const bool currentlyPaused = folder->isSyncPaused();
    if (currentlyPaused || terminate || !folder->isSyncingOrHydrating()) {
        if (folder->isSyncingOrHydrating() && terminate)
            folder->slotTerminateSync();
        folder->setSyncPaused(!currentlyPaused);
        _model->slotUpdateFolderState(folder);
        return;
    }

    auto *messageBox = new QMessageBox(QMessageBox::Question, tr("Sync Running"),
        tr("The syncing operation is running.<br/>Do you want to terminate it?"), QMessageBox::Yes | QMessageBox::No,
        this);
    messageBox->setAttribute(Qt::WA_DeleteOnClose);
    messageBox->setDefaultButton(QMessageBox::Yes);
    // Acts on the folder it was opened for, whatever is selected when the user answers.
    connect(messageBox, &QMessageBox::accepted, this, [this, alias] { enableFolder(alias, true); });
    messageBox->open();
}

void AccountSettings::slotScheduleCurrentFolder()
{
    if (Folder *folder = currentFolder())
        FolderMan::instance()->scheduleFolder(folder);
}

void AccountSettings::slotScheduleCurrentFolderForceRemoteDiscovery()
{
    if (Folder *folder = currentFolder()) {
        folder->slotWipeErrorBlacklist();
        folder->journal()->forceRemoteDiscoveryNextSync();
        FolderMan::instance()->scheduleFolder(folder);
    }
}

void AccountSettings::slotForceSyncCurrentFolder()
{
    if (Folder *folder = currentFolder())
        FolderMan::instance()->forceSyncForFolder(folder);
}

// ---- Opening folders and ignore files -------------------------------------------------------------

void AccountSettings::slotOpenCurrentFolder()
{
    const QString alias = selectedFolderAlias();
    if (!alias.isEmpty())
        emit openFolderAlias(alias);
}

void AccountSettings::slotOpenCurrentLocalSubFolder()
{
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid() || _model->itemKind(selected) != FolderStatusModel::SubFolderItem)
        return;
    const QString fileName = _model->data(selected, FolderStatusDelegate::LocalPathRole).toString();
    QDesktopServices::openUrl(QUrl::fromLocalFile(fileName));
}

void AccountSettings::slotEditCurrentIgnoredFiles()
{
    if (Folder *folder = currentFolder())
        openIgnoredFilesDialog(Utility::trailingSlashPath(folder->canonicalLocalPath()));
}

void AccountSettings::slotEditCurrentLocalIgnoredFiles()
{
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid() || _model->itemKind(selected) != FolderStatusModel::SubFolderItem)
        return;
    openIgnoredFilesDialog(_model->data(selected, FolderStatusDelegate::LocalPathRole).toString());
}

void AccountSettings::openIgnoredFilesDialog(const QString &absFolderPath)
{
    const QString ignoreFile = absFolderPath + QStringLiteral(".sync-exclude.lst");
    auto *dialog = new QDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    dialog->setObjectName(QStringLiteral("ignoredFilesDialog"));
    auto *layout = new QVBoxLayout(dialog);
    auto *ignoreListWidget = new IgnoreListTableWidget(dialog);
    ignoreListWidget->readPatternFile(ignoreFile, false);
    layout->addWidget(ignoreListWidget);
    auto *buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    layout->addWidget(buttonBox);
    connect(buttonBox, &QDialogButtonBox::clicked, dialog, [=](QAbstractButton *button) {
        if (buttonBox->buttonRole(button) == QDialogButtonBox::AcceptRole)
            ignoreListWidget->slotWriteIgnoreFile(ignoreFile);
        dialog->close();
    });
    connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    dialog->open();
}

void AccountSettings::slotOpenMakeFolderDialog()
{
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid()) {
        qCWarning(lcFolderStatus) << "Selection model current folder index is not valid.";
        return;
    }
    const int kind = itemKind(selected, _model);
    if (kind != FolderStatusModel::SyncFolderItem && kind != FolderStatusModel::SubFolderItem)
        return;
    QString destination;
    if (kind == FolderStatusModel::SubFolderItem) {
        destination = _model->data(selected, FolderStatusDelegate::LocalPathRole).toString();
    } else if (Folder *folder = FolderMan::instance()->folderByAlias(
                   _model->data(selected, FolderStatusDelegate::FolderAliasRole).toString())) {
        destination = folder->canonicalLocalPath();
    }
    if (destination.endsWith(QLatin1Char('/')))
        destination.chop(1);
    if (destination.isEmpty())
        return;
    auto *dialog = new FolderCreationDialog(destination, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

// ---- Virtual files and availability ---------------------------------------------------------------

void AccountSettings::slotEnableVfsCurrentFolder()
{
    QPointer<Folder> folder = currentFolder();
    if (!folder)
        return;
    FenwoldWizard::confirmExperimentalVirtualFiles(this, [this, folder](bool enable) {
        if (!enable || !folder)
            return;
        switchVfsWhenIdle(folder, true);
    });
}

void AccountSettings::slotDisableVfsCurrentFolder()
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
    connect(messageBox, &QMessageBox::finished, this, [this, messageBox, acceptButton, folder] {
        messageBox->deleteLater();
        if (messageBox->clickedButton() != acceptButton || !folder)
            return;
        switchVfsWhenIdle(folder, false);
    });
    messageBox->open();
}

void AccountSettings::switchVfsWhenIdle(Folder *folder, bool enable)
{
    FolderMan::instance()->navigationPaneHelper().scheduleRegistryUpdate();
    auto connection = std::make_shared<QMetaObject::Connection>();
    QPointer<Folder> guarded = folder;
    auto switchVfs = [this, guarded, connection, enable] {
        if (*connection)
            QObject::disconnect(*connection);
        if (!guarded)
            return;
        if (enable)
            switchVfsOn(guarded);
        else
            switchVfsOff(guarded);
        FolderMan::instance()->scheduleFolder(guarded);
        _ui->_folderList->doItemsLayout();
        if (enable)
            _ui->selectiveSyncStatus->setVisible(false);
    };
    if (folder->isSyncingOrHydrating()) {
        *connection = connect(folder, &Folder::syncFinished, this, switchVfs);
        folder->setVfsSwitchPending(true);
        folder->slotTerminateSync();
        _ui->_folderList->doItemsLayout();
    } else {
        switchVfs();
    }
}

void AccountSettings::switchVfsOn(Folder *folder)
{
    qCInfo(lcAccountSettings) << "Enabling vfs support for folder" << folder->canonicalLocalPath();
    bool ok = false;
    const QStringList oldBlacklist = folder->journal()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
    folder->setUsesVirtualFiles(true);
    folder->setVfsSwitchPending(false);
    folder->setRootPinState(PinState::Unspecified);
    for (const QString &entry : oldBlacklist) {
        folder->journal()->schedulePathForRemoteDiscovery(entry);
        if (!folder->vfs()->setPinState(entry, PinState::OnlineOnly))
            qCWarning(lcAccountSettings) << "Could not set pin state of" << entry << "to online only";
    }
    folder->slotNextSyncFullLocalDiscovery();
}

void AccountSettings::switchVfsOff(Folder *folder)
{
    qCInfo(lcAccountSettings) << "Disabling vfs support for folder" << folder->canonicalLocalPath();
    folder->setUsesVirtualFiles(false);
    folder->setVfsSwitchPending(false);
    folder->setRootPinState(PinState::AlwaysLocal);
    folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
    folder->slotNextSyncFullLocalDiscovery();
}

void AccountSettings::slotSetCurrentFolderAvailability(PinState state)
{
    if (state != PinState::OnlineOnly && state != PinState::AlwaysLocal)
        qCCritical(lcAccountSettings) << "ASSERT: state == PinState::OnlineOnly || state == PinState::AlwaysLocal";
    if (Folder *folder = currentFolder()) {
        folder->setRootPinState(state);
        folder->startScheduleSelfTimer();
    }
}

void AccountSettings::slotSetSubFolderAvailability(Folder *folder, const QString &path, PinState state)
{
    if (!folder->vfs()->setPinState(path, state)) {
        qCWarning(lcAccountSettings) << "Could not set pin state of" << path << "to"
                                     << QMetaEnum::fromType<PinState>().valueToKey(static_cast<int>(state));
    }
    folder->schedulePathForLocalDiscovery(path);
    folder->startScheduleSelfTimer();
}

// ---- Mouse cursor ---------------------------------------------------------------------------------

MouseCursorChanger::MouseCursorChanger(QObject *parent)
    : QObject(parent)
{
}

bool MouseCursorChanger::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::HoverMove) {
        auto *view = static_cast<QTreeView *>(folderList);
        Qt::CursorShape shape = Qt::ArrowCursor;
        const QPoint pos = view->mapFromGlobal(QCursor::pos());
        const QModelIndex index = view->indexAt(pos);
        if (index.isValid() && model->itemKind(index) == FolderStatusModel::SyncFolderItem) {
            const QRect rect = view->visualRect(index);
            if (FolderStatusDelegate::messagesAreaRect(rect).contains(pos)
                || FolderStatusDelegate::moreButtonRect(rect, view->layoutDirection()).contains(pos))
                shape = Qt::PointingHandCursor;
        }
        view->setCursor(shape);
    }
    return QObject::eventFilter(watched, event);
}

} // namespace Kiv
