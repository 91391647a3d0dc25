#include "settings/accountsettings.h"

#include "ui_accountsettings.h"

#include "account/account.h"
#include "accounts/accountstate.h"
#include "accounts/userinfo.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "network/abstractcredentials.h"
#include "settings/accessiblefolderstatusview.h"
#include "settings/accountencryptionsection.h"
#include "settings/folderstatusdelegate.h"
#include "settings/folderstatusmodel.h"
#include "settings/folderstatusview.h"
#include "settings/foldertreeactions.h"
#include "settings/mousecursorchanger.h"
#include "settings/networksettings.h"
#include "settings/tooltipupdater.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QAction>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include <cmath>

namespace Kiv {

Q_LOGGING_CATEGORY(lcAccountSettings, "corvane.gui.account.settings", QtInfoMsg)

namespace {

const QString connectionErrorStyleC = QStringLiteral(
    "color:#ffffff; background-color:#bb4d4d;padding:5px;border-width: 1px; border-style: solid; "
    "border-color: #aaaaaa;border-radius:5px;");

} // namespace

AccountSettings::AccountSettings(AccountState *accountState, AccountManager *accountManager, FolderMan *folderMan,
    QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui::AccountSettings>())
    , _accountManager(accountManager)
    , _folderMan(folderMan)
    , _accountState(accountState)
    , _userInfo(std::make_unique<UserInfo>(accountState, false, true))
{
    installFolderStatusViewAccessibility();
    _ui->setupUi(this);

    _model = new FolderStatusModel(_folderMan);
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
    networkLayout->addWidget(
        new NetworkSettings(_accountState->account(), _accountManager, _folderMan, _ui->connectionSettingsTab));

    auto *cursorChanger = new MouseCursorChanger(_ui->_folderList, _model, this);
    _ui->_folderList->setAttribute(Qt::WA_MouseTracking);
    _ui->_folderList->setAttribute(Qt::WA_Hover);
    _ui->_folderList->installEventFilter(cursorChanger);

    connect(_ui->_folderList, &QTreeView::expanded, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(_ui->_folderList, &QTreeView::collapsed, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(_ui->selectiveSyncNotification, &QLabel::linkActivated, this, &AccountSettings::slotLinkActivated);
    connect(_model, &FolderStatusModel::suggestExpand, _ui->_folderList, &QTreeView::expand);
    connect(_model, &FolderStatusModel::dirtyChanged, this, &AccountSettings::refreshSelectiveSyncStatus);
    refreshSelectiveSyncStatus();
    connect(_model, &QAbstractItemModel::rowsInserted, this, &AccountSettings::refreshSelectiveSyncStatus);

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
    connect(_folderMan, &FolderMan::folderListChanged, _model, &FolderStatusModel::resetFolders);
    connect(this, &AccountSettings::folderChanged, _model, &FolderStatusModel::resetFolders);

    _encryption = new AccountEncryptionSection(_accountState, _ui->encryptionMessage, _model, this);

    _folderActions = new FolderTreeActions(this, _ui->_folderList, _model, _delegate, _folderMan, _accountState,
        _encryption);
    connect(_folderActions, &FolderTreeActions::folderChanged, this, &AccountSettings::folderChanged);
    connect(_folderActions, &FolderTreeActions::openFolderAlias, this, &AccountSettings::openFolderAlias);
    connect(_folderActions, &FolderTreeActions::showIssuesList, this, &AccountSettings::showIssuesList);
    connect(_folderActions, &FolderTreeActions::chooseWhatToSyncRequested, this, &AccountSettings::doExpand);
    connect(_folderActions, &FolderTreeActions::virtualFilesEnabled, _ui->selectiveSyncStatus, &QWidget::hide);

    auto *syncNowAction = new QAction(this);
    syncNowAction->setShortcut(QKeySequence(Qt::Key_F6));
    connect(syncNowAction, &QAction::triggered, _folderActions, &FolderTreeActions::slotScheduleCurrentFolder);
    addAction(syncNowAction);
    auto *syncNowWithRemoteDiscovery = new QAction(this);
    syncNowWithRemoteDiscovery->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F6));
    connect(syncNowWithRemoteDiscovery, &QAction::triggered, _folderActions,
        &FolderTreeActions::slotScheduleCurrentFolderForceRemoteDiscovery);
    addAction(syncNowWithRemoteDiscovery);

    _ui->connectLabel->setText(tr("No account configured."));
    connect(_ui->signInButton, &QAbstractButton::clicked, this, &AccountSettings::slotToggleSignInState);
    connect(_accountState, &AccountState::stateChanged, this, &AccountSettings::slotAccountStateChanged);
    slotAccountStateChanged();

    connect(_userInfo.get(), &UserInfo::quotaUpdated, this, &AccountSettings::slotUpdateQuota);

    customizeStyle();
}

AccountSettings::~AccountSettings() = default;

QString AccountSettings::selectedFolderAlias() const
{
    return _folderActions->selectedFolderAlias();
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
        for (Folder *folder : _folderMan->folderMap())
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
            if (_accountState->credentialsWereRejected()) {
                showConnectionLabel(tr("Signed out from %1: the server refused the password. Log in to go on syncing.")
                                        .arg(serverWithUser));
            } else {
                showConnectionLabel(tr("Signed out from %1.").arg(serverWithUser));
            }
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
                tr("Server %1 is currently being redirected, or your connection is behind a captive portal.")
                    .arg(server));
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

    _ui->signInButton->setVisible(state == AccountState::SignedOut);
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
    for (Folder *folder : _folderMan->folderMap()) {
        if (folder->accountState().data() != _accountState)
            continue;
        bool ok = false;
        const QStringList undecided = folder->journal()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList,
            &ok);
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
            message = tr(
                "There are folders that were not synchronized because they are too big or external storages: ");
        else if (config.confirmExternalStorage())
            message = tr("There are folders that were not synchronized because they are external storages: ");
        else
            message = tr("There are folders that were not synchronized because they are too big: ");
        message += notSynced;
    }
    if (!grown.isEmpty()) {
        if (!message.isEmpty())
            message += QLatin1Char('\n');
        message += tr("There are folders that have grown in size beyond %1MB: %2")
                       .arg(QString::number(sizeLimit.second), grown);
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
    Folder *folder = _folderMan->folderByAlias(parts.at(1));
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

} // namespace Kiv
