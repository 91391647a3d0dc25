/*
 * Builds the settings window and keeps a toolbar button and a stacked page in step for each
 * account, next to a general page. Checking a button looks up its page in _actionPages and raises
 * it in the stack. Accounts come in through accountAdded, called by the constructor for those
 * already present and by the account manager's signal for later ones; accountRemoved undoes it.
 * _accountActions finds the button again when an account's avatar or name changes. A page must be
 * in _actionPages before its action is checked, or the switch finds nothing.
 */
#include "settings/settingsdialog.h"

#include "ui_settingsdialog.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "accounts/userinfo.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "services/avatarjob.h"
#include "settings/accountsettings.h"
#include "settings/generalsettings.h"
#include "settings/toolbuttonaction.h"
#include "tray/systray.h"
#include "tray/usermodel.h"
#include "widgets/guiutility.h"

#include <QAction>
#include <QActionGroup>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QPixmap>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

namespace Kiv {

namespace {
// applyPaletteColors fills %1 to %4 with the base, dark, highlight and highlighted-text colours,
// in that order. A colour may be used in several places, since arg() replaces every occurrence of
// its number.
const QString toolbarStyleC = QStringLiteral(
    "QToolBar { background: %1; margin: 0; padding: 0; border: none; border-bottom: 1px solid %2; spacing: 0; } "
    "QToolBar QToolButton { background: %1; border: none; border-bottom: 1px solid %2; margin: 0; padding: 5px; } "
    "QToolBar QToolBarExtension { padding:0; } "
    "QToolBar QToolButton:checked { background: %3; color: %4; }");
} // namespace

SettingsDialog::SettingsDialog(AccountManager *accountManager, FolderMan *folderMan, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::SettingsDialog>())
    , _accountManager(accountManager)
    , _folderMan(folderMan)
{
    _ui->setupUi(this);

    _toolBar = new QToolBar(this);
    _toolBar->setIconSize(QSize(32, 32));
    _toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // The layout's menu-bar place puts the toolbar at the top of the dialog, outside the content
    // margins. The layout comes from setupUi, so this cannot move above that call.
    layout()->setMenuBar(_toolBar);

    auto *closeWindowAction = new QAction(this);
    closeWindowAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+W")));
    connect(closeWindowAction, &QAction::triggered, this, &SettingsDialog::accept);
    // No button shows this action; adding it to the dialog is what makes its shortcut work. It
    // ends in accept, so the window geometry is saved.
    addAction(closeWindowAction);

    setObjectName(QStringLiteral("Settings"));
    setWindowTitle(tr("%1 Settings").arg(Theme::instance()->appNameGUI()));

    connect(_accountManager, &AccountManager::accountAdded, this, &SettingsDialog::accountAdded);
    connect(_accountManager, &AccountManager::accountRemoved, this, &SettingsDialog::accountRemoved);

    _actionGroup = new QActionGroup(this);
    _actionGroup->setExclusive(true);
    connect(_actionGroup, &QActionGroup::triggered, this, &SettingsDialog::slotSwitchPage);

    auto *spacer = new QWidget(this);
    spacer->setMinimumWidth(10);
    spacer->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
    // addWidget wraps the spacer in an action of its own, so it also counts in the toolbar's list
    // of actions.
    _toolBar->addWidget(spacer);

    QAction *generalAction = createPageAction(QStringLiteral(":/client/theme/settings.svg"), tr("General"));
    _actionGroup->addAction(generalAction);
    _toolBar->addAction(generalAction);
    auto *generalSettings = new GeneralSettings(_accountManager, _folderMan);
    _ui->stack->addWidget(generalSettings);
    connect(this, &SettingsDialog::styleChanged, generalSettings, &GeneralSettings::slotStyleChanged);
    _actionPages.insert(generalAction, generalSettings);

    const auto accounts = _accountManager->accounts();
    // Each account goes in at the front and triggers its own button. With accounts A and then B
    // the toolbar reads B, A, spacer, General, and B's page is showing.
    for (const AccountStatePtr &state : accounts)
        accountAdded(state.data());

    // Fires from the event loop, after the constructor is done. With the dialog as context, the
    // call is dropped if the dialog is destroyed first.
    QTimer::singleShot(1, this, &SettingsDialog::showFirstPage);

    auto *showLogWindow = new QAction(this);
    showLogWindow->setShortcut(QKeySequence(QStringLiteral("F12")));
    connect(showLogWindow, &QAction::triggered, this, &SettingsDialog::logWindowRequested);
    addAction(showLogWindow);
    auto *showLogWindow2 = new QAction(this);
    showLogWindow2->setShortcut(QKeySequence(QStringLiteral("Ctrl+L")));
    connect(showLogWindow2, &QAction::triggered, this, &SettingsDialog::logWindowRequested);
    addAction(showLogWindow2);

    // Connected after the pages above were added, so filling the stack does not emit
    // currentPageChanged.
    connect(_ui->stack, &QStackedWidget::currentChanged, this, &SettingsDialog::currentPageChanged);

    applyPaletteColors();

    // A plain top-level window: without hints Qt gives it the standard decorations.
    setWindowFlags(windowFlags() & Qt::Window);

    Utility::restoreWindowGeometry(this);
}

SettingsDialog::~SettingsDialog() = default;

QWidget *SettingsDialog::currentPage() const
{
    return _ui->stack->currentWidget();
}

// The dialog's own colours and icons are renewed before styleChanged tells the pages to do the
// same. The style sheet is set on the toolbar and not on the dialog, so it does not return here as
// another StyleChange. ActivationChange arrives on gaining and on losing activation;
// isActiveWindow lets only the gain through.
void SettingsDialog::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        applyPaletteColors();
        emit styleChanged();
        break;
    case QEvent::ActivationChange:
        if (isActiveWindow())
            emit onActivate();
        break;
    default:
        break;
    }
    QDialog::changeEvent(event);
}

void SettingsDialog::accept()
{
    Utility::saveWindowGeometry(this);
    QDialog::accept();
}

// QDialog comes through here for Escape and for the window's close button, so the geometry is
// saved on those ways out too, before the base class hides the window.
void SettingsDialog::reject()
{
    Utility::saveWindowGeometry(this);
    QDialog::reject();
}

// Uses trigger and not setChecked: an action that is already checked still emits triggered, so the
// group's connection runs slotSwitchPage again.
void SettingsDialog::showFirstPage()
{
    const QList<QAction *> actions = _toolBar->actions();
    if (!actions.isEmpty())
        actions.first()->trigger();
}

void SettingsDialog::showIssuesList(AccountState *account)
{
    // The tray window opens on the user of `account`; an unknown account gives row -1, passed on as is.
    UserModel *users = UserModel::instance();
    users->setCurrentUserId(users->rowForAccountState(AccountStatePtr(account)));
    Systray::instance()->showWindow();
}

// A click on an unchecked button gets here twice, from the toggled handler of createPageAction and
// from the group's triggered signal. The second call finds the page already current and changes
// nothing. An action without an entry, for which value() gives null, leaves the page as it is.
void SettingsDialog::slotSwitchPage(QAction *action)
{
    if (QWidget *page = _actionPages.value(action))
        _ui->stack->setCurrentWidget(page);
}

void SettingsDialog::accountAvatarChanged(Account *account)
{
    QAction *action = _accountActions.value(account);
    if (!action)
        return;
    const QImage image = account->avatar();
    // Without an avatar the button keeps the icon it has.
    if (!image.isNull())
        action->setIcon(QIcon(QPixmap::fromImage(AvatarJob::makeCircularAvatar(image))));
}

void SettingsDialog::accountDisplayNameChanged(Account *account)
{
    QAction *action = _accountActions.value(account);
    if (!action)
        return;
    const QString displayName = account->displayName();
    action->setText(displayName);
    // The label may be as wide as the toolbar is high times 1.618: a height of 60 gives 97 pixels.
    // The button shows the shortened icon text, while the action's text keeps the full name.
    const auto width = static_cast<int>(_toolBar->sizeHint().height() * 1.618);
    action->setIconText(accountButtonLabel(account, width));
}

void SettingsDialog::accountAdded(AccountState *state)
{
    const int height = _toolBar->sizeHint().height();
    const bool multiAccount = Theme::instance()->multiAccount();
    const AccountPtr account = state->account();
    const QString text = multiAccount ? account->displayName() : tr("Account");

    QAction *accountAction = createPageAction(QStringLiteral(":/client/theme/account.svg"), text);
    if (multiAccount) {
        accountAction->setToolTip(account->displayName());
        accountAction->setIconText(accountButtonLabel(account.data(), static_cast<int>(height * 1.618)));
    }
    const QList<QAction *> actions = _toolBar->actions();
    // Inserting before the current first action makes the newest account the leftmost one. A null
    // position would append, which covers an empty toolbar.
    _toolBar->insertAction(actions.isEmpty() ? nullptr : actions.first(), accountAction);

    auto *accountSettings = new AccountSettings(state, _accountManager, _folderMan, this);
    accountSettings->setObjectName(QStringLiteral("accountSettings_") + account->displayName());
    _ui->stack->insertWidget(0, accountSettings);

    _actionGroup->addAction(accountAction);
    _actionPages.insert(accountAction, accountSettings);
    _accountActions.insert(account.data(), accountAction);
    // Triggering has to follow the three registrations: the group unchecks the previous button,
    // and the toggled handler finds the new page in _actionPages.
    accountAction->trigger();

    connect(accountSettings, &AccountSettings::folderChanged, this, &SettingsDialog::folderChanged);
    connect(accountSettings, &AccountSettings::openFolderAlias, this, &SettingsDialog::openFolderAlias);
    connect(accountSettings, &AccountSettings::showIssuesList, this, &SettingsDialog::showIssuesList);
    // The lambda captures the raw pointer, because an AccountPtr held by the account's own
    // connection would keep the account alive. The connection ends with the account or with the
    // dialog.
    connect(account.data(), &Account::accountChangedAvatar, this,
        [this, account = account.data()] { accountAvatarChanged(account); });
    connect(account.data(), &Account::accountChangedDisplayName, this,
        [this, account = account.data()] { accountDisplayNameChanged(account); });
    connect(this, &SettingsDialog::styleChanged, accountSettings, &AccountSettings::slotStyleChanged);

    auto *userInfo = new UserInfo(state, false, true, this);
    // The object deletes itself once its answer is in, so it is connected before the fetch starts.
    connect(userInfo, &UserInfo::fetchedLastInfo, userInfo, &QObject::deleteLater);
    userInfo->setActive(true);
    userInfo->slotFetchInfo();
}

void SettingsDialog::accountRemoved(AccountState *state)
{
    for (auto it = _actionPages.begin(); it != _actionPages.end(); ++it) {
        auto *page = qobject_cast<AccountSettings *>(it.value());
        if (!page || page->accountState() != state)
            continue;
        QAction *action = it.key();
        // Taken off the toolbar first, so that showFirstPage cannot pick the button that is going
        // away.
        _toolBar->removeAction(action);
        if (_ui->stack->currentWidget() == page)
            showFirstPage();
        // Deletion waits for the event loop, so that code of the page or the action still on the
        // call stack can return.
        action->deleteLater();
        page->deleteLater();
        // Erasing makes the iterator invalid for the loop's ++it, so the loop has to end here.
        _actionPages.erase(it);
        break;
    }

    if (const AccountPtr account = state->account())
        _accountActions.remove(account.data());

    if (_accountManager->accounts().isEmpty())
        hide();
}

// Gives two lines, the user above the host. The port is added only when it is set and is neither
// 80 nor 443: port 8443 gives "host:8443", while a URL without a port reports -1 and gives "host".
// A width of 0 or less turns shortening off. The host loses its middle, which keeps the port at
// its end visible. Passing both strings to one arg() call keeps a "%2" inside a user name from
// being replaced.
QString SettingsDialog::accountButtonLabel(const Account *account, int width) const
{
    QString user = account->prettyName();
    const QUrl url = account->url();
    QString host = url.host(QUrl::FullyDecoded);
    const int port = url.port();
    if (port > 0 && port != 80 && port != 443)
        host += QLatin1Char(':') + QString::number(port);
    if (width > 0) {
        const QFontMetrics metrics{QFont()};
        host = metrics.elidedText(host, Qt::ElideMiddle, width);
        user = metrics.elidedText(user, Qt::ElideRight, width);
    }
    return QStringLiteral("%1\n%2").arg(user, host);
}

QAction *SettingsDialog::createPageAction(const QString &iconPath, const QString &text)
{
    const QIcon icon = Theme::createColorAwareIcon(iconPath, palette());
    auto *action = new ToolButtonAction(iconPath, icon, text, this);
    action->setCheckable(true);
    // Checked without a trigger too: assistive tools toggle a page button rather than click it.
    connect(action, &QAction::toggled, this, [this, action](bool checked) {
        if (checked)
            slotSwitchPage(action);
    });
    return action;
}

// Reads the current palette, so it has to run again after each palette change. Actions that are
// not a ToolButtonAction, or have an empty icon path, keep their icon, as there is no source to
// draw it from again.
void SettingsDialog::applyPaletteColors()
{
    const QPalette pal = palette();
    _toolBar->setStyleSheet(toolbarStyleC.arg(pal.color(QPalette::Base).name(), pal.color(QPalette::Dark).name(),
        pal.color(QPalette::Highlight).name(), pal.color(QPalette::HighlightedText).name()));

    const QList<QAction *> actions = _actionGroup->actions();
    for (QAction *action : actions) {
        const auto *pageAction = qobject_cast<ToolButtonAction *>(action);
        const QString iconPath = pageAction ? pageAction->iconPath() : QString();
        if (iconPath.isEmpty())
            continue;
        const QIcon icon = Theme::createColorAwareIcon(iconPath, pal);
        action->setIcon(icon);
        if (auto *button = qobject_cast<QToolButton *>(_toolBar->widgetForAction(action)))
            button->setIcon(icon);
    }
}

} // namespace Kiv
