/*
 * Turns account, folder, sync and log events into what the tray icon shows and which windows open.
 * The constructor connects the signals of Systray, ProgressDispatcher, FolderMan and Logger to
 * slots here; the socket API and edit-locally are attached later through their setters. Status
 * changes lead to slotComputeOverallSyncStatus, which works out icon and tooltip afresh from the
 * accounts and folders, so no sync status is stored in this object. Clicks on the icon pass
 * through slotTrayClicked, which picks the wizard, the tray window or the menu. Tray and windows
 * sit in QPointers that turn null when their object is deleted, which is why slots test them
 * first.
 */
#include "fenwoldgui.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "applicationlog.h"
#include "config/logger.h"
#include "config/theme.h"
#include "engine/progressdispatcher.h"
#include "folders/editlocallymanager.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "settings/logbrowser.h"
#include "settings/settingsdialog.h"
#include "socketapi/socketapi.h"
#include "socketapi/socketapidialogs.h"
#include "tray/systray.h"
#include "tray/traydialogs.h"
#include "tray/user.h"
#include "tray/usermodel.h"
#include "widgets/guiutility.h"
#include "wizard/fenwoldsetupwizard.h"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>

Q_LOGGING_CATEGORY(lcFenwoldGui, "com.corvane.fenwoldgui", QtInfoMsg)

namespace Kiv {

namespace {

// Milliseconds from a run's Done report until slotUpdateProgress has the icon computed again.
constexpr int recomputeAfterRunMs = 2000;

} // namespace

// `accountManager` must not be null, since the slots use it without a test; the folder-related
// code here tests `_folderMan` before calling it.
fenWoldGui::fenWoldGui(AccountManager *accountManager, FolderMan *folderMan, QObject *parent)
    : QObject(parent)
    , _accountManager(accountManager)
    , _folderMan(folderMan)
    , _tray(Systray::instance())
{
    // Both singletons get the managers before the icon becomes visible and can be clicked.
    UserModel::instance()->setManagers(accountManager, folderMan);
    _tray->setManagers(accountManager, folderMan);
    _tray->setTrayEngineOwner(this);
    // The offline icon stands in until slotComputeOverallSyncStatus sets the real one. It is set
    // before setVisible because Qt warns about a tray icon shown without an image.
    _tray->setIcon(Theme::instance()->folderOfflineIcon(true));
    _tray->setVisible(true);

    connect(_tray.data(), &QSystemTrayIcon::activated, this, &fenWoldGui::slotTrayClicked);
    connect(_tray.data(), &Systray::openHelp, this, &fenWoldGui::slotHelp);
    connect(_tray.data(), &Systray::openAccountWizard, this, &fenWoldGui::slotNewAccountWizard);
    connect(_tray.data(), &Systray::openSettings, this, &fenWoldGui::slotShowSettings);
    connect(_tray.data(), &Systray::shutdown, QCoreApplication::instance(), &QCoreApplication::quit);
    connect(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo, this, &fenWoldGui::slotUpdateProgress);
    // Slots on one signal run in the order they were connected: slotSyncStateChange logs the
    // result first, then the overall status is computed.
    if (FolderMan *folderMan = _folderMan) {
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &fenWoldGui::slotSyncStateChange);
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &fenWoldGui::slotComputeOverallSyncStatus);
        connect(folderMan, &FolderMan::sizeLimitQuestionAsked, this, &fenWoldGui::askAboutFolderOverSizeLimit);
    }
    connect(Logger::instance(), &Logger::guiLog, this, &fenWoldGui::slotShowTrayMessage);
    connect(Logger::instance(), &Logger::guiMessage, this, &fenWoldGui::slotShowGuiMessage);
    // The QML module registers itself (the module's types); the tray user model exists from here.
    auto *dialogs = new TrayDialogs(this);
    dialogs->watch(UserModel::instance());
}

fenWoldGui::~fenWoldGui()
{
    // The dialogs are freed with this object's members right after this body, so the socket API
    // must not keep pointing at them. A delegate that someone else has set in the meantime is left
    // alone.
    if (_socketApi && _socketApi->uiDelegate() == _socketApiDialogs.get())
        _socketApi->setUiDelegate(nullptr);
    // The log window is created without a parent, so nothing else deletes it when this object
    // goes. If the deleteLater from slotShutdown has already run, the pointer is null and this
    // does nothing.
    delete _logBrowser;
}

// Null is ignored and leaves an earlier socket API in place. Each call adds its connections again,
// so call it once for a given SocketApi; the dialogs object is made on the first call and reused.
void fenWoldGui::setSocketApi(SocketApi *socketApi)
{
    if (!socketApi)
        return;
    _socketApi = socketApi;
    if (!_socketApiDialogs)
        _socketApiDialogs = std::make_unique<SocketApiDialogs>();
    socketApi->setUiDelegate(_socketApiDialogs.get());
    // The file manager's "Share…" and "Activity" open the file-details window.
    connect(socketApi, &SocketApi::shareCommandReceived, this, &fenWoldGui::slotShowShareDialog);
    connect(socketApi, &SocketApi::fileActivityCommandReceived, this, &fenWoldGui::slotShowFileActivityDialog);
    // Passing `this` as context ends the connection with this object, although the lambda itself
    // uses only its arguments and the tray singleton.
    connect(socketApi, &SocketApi::moveItemRequested, this, [](const QString &localFile, const QString &proposedPath) {
        Systray::instance()->moveItemToChosenLocation(localFile, proposedPath);
    });
}

// `editLocally` must not be null. The signals go straight to the tray without passing through a
// slot here, and Qt drops the connections when either side is deleted.
void fenWoldGui::setEditLocallyManager(EditLocallyManager *editLocally)
{
    connect(editLocally, &EditLocallyManager::loadingStarted, _tray.data(),
        &Systray::createEditFileLocallyLoadingDialog);
    connect(editLocally, &EditLocallyManager::loadingFinished, _tray.data(),
        &Systray::destroyEditFileLocallyLoadingDialog);
    connect(editLocally, &EditLocallyManager::messageToShow, _tray.data(), &Systray::showMessage);
}

void fenWoldGui::askAboutFolderOverSizeLimit(Folder *folder, const FolderSizeLimitQuestion &question)
{
    // A null folder, or an account without a user in the model, drops the question silently.
    if (User *user = folder ? UserModel::instance()->userForAccountState(folder->accountState()) : nullptr)
        user->addFolderSizeLimitQuestion(folder, question);
}

void fenWoldGui::createTrayWindow()
{
    if (_tray)
        _tray->create();
    // Replaces the constructor's offline icon at once, without waiting for the first sync signal.
    slotComputeOverallSyncStatus();
}

void fenWoldGui::reshowTrayIcon()
{
    if (!_tray)
        return;
    // Showing an icon that is already visible has no effect, so it has to be hidden first.
    _tray->setVisible(false);
    _tray->setVisible(true);
}

QWidget *fenWoldGui::logBrowser() const
{
    return _logBrowser;
}

void fenWoldGui::slotOpenMainDialog()
{
    // Without a tray window the settings window is the program's window.
    if (!_tray) {
        slotOpenSettingsDialog();
        return;
    }
    _tray->showWindow();
}

// Works as a toggle, unlike slotShowSettings: without accounts it starts the wizard, with the
// settings window in front it closes that window, and otherwise it opens or raises it.
void fenWoldGui::slotOpenSettingsDialog()
{
    if (_accountManager->accounts().isEmpty()) {
        qCInfo(applicationLogCategory) << "No configured folders yet, starting setup wizard";
        slotNewAccountWizard();
        return;
    }
    // Tests for the active window, not just an open one: a settings window hidden behind others is
    // brought forward instead of closed.
    if (_settingsDialog && QApplication::activeWindow() == _settingsDialog) {
        _settingsDialog->close();
        return;
    }
    slotShowSettings();
}

void fenWoldGui::slotShowSettings()
{
    // WA_DeleteOnClose destroys the dialog on closing and the QPointer turns null, so the next
    // call builds a new one. The connections belong to that one instance and are therefore made
    // only here; an open dialog is just raised below.
    if (!_settingsDialog) {
        _settingsDialog = new SettingsDialog(_accountManager, _folderMan);
        _settingsDialog->setAttribute(Qt::WA_DeleteOnClose, true);
        connect(_settingsDialog.data(), &SettingsDialog::logWindowRequested, this, &fenWoldGui::slotToggleLogBrowser);
        connect(_settingsDialog.data(), &SettingsDialog::onActivate, this, &fenWoldGui::slotSettingsDialogActivated);
        connect(_settingsDialog.data(), &SettingsDialog::folderChanged, this,
            &fenWoldGui::slotComputeOverallSyncStatus);
        connect(_settingsDialog.data(), &SettingsDialog::openFolderAlias, this, &fenWoldGui::slotFolderOpenAction);
        // Closing the window from the tray goes through close(), so the geometry is saved.
        connect(Systray::instance(), &Systray::hideSettingsDialog, _settingsDialog.data(), &QWidget::close);
        _settingsDialog->show();
    }
    Utility::raiseToForeground(_settingsDialog);
}

SettingsDialog *fenWoldGui::settingsDialog() const
{
    return _settingsDialog;
}

// The wizard reports through a callback that may come after this object is gone. The callback
// holds a QPointer, so a late result is dropped instead of being emitted from a deleted object.
void fenWoldGui::slotNewAccountWizard()
{
    // Run in the application's context, as the application's own wizard is.
    FenwoldSetupWizard::openSetupWizard(
        _accountManager, _folderMan, parent(),
        [gui = QPointer<fenWoldGui>(this)](int result) {
            if (gui)
                emit gui->accountWizardDone(result);
        },
        nullptr);
}

// The log window is created on first use and afterwards only hidden, so the same window comes
// back. A window that is visible but covered by others counts as visible and is hidden.
void fenWoldGui::slotToggleLogBrowser()
{
    if (!_logBrowser)
        _logBrowser = new LogBrowser;
    if (_logBrowser->isVisible())
        _logBrowser->hide();
    else
        Utility::raiseToForeground(_logBrowser);
}

void fenWoldGui::slotShutdown()
{
    // Reaches an open settings window through the connection made in slotShowSettings; without one
    // there is no dialog to close.
    emit Systray::instance()->hideSettingsDialog();
    if (_logBrowser)
        _logBrowser->deleteLater();
}

// Cases are tested from most to least pressing, and the first match wins: account trouble,
// everyone signed out, all folders paused, then the combined folder status. With A connected, B
// signed out and C disconnected, the icon is offline and the tooltip reads "Disconnected from C",
// then "Signed out from B" on a second line, whatever the folders are doing.
void fenWoldGui::slotComputeOverallSyncStatus()
{
    const auto accounts = _accountManager->accounts();
    // Stays true when there are no accounts at all, which ends in "Please sign in".
    bool allSignedOut = true;
    QStringList problemAccounts;
    QStringList signedOutAccounts;
    for (const auto &accountState : accounts) {
        if (!accountState->isSignedOut())
            allSignedOut = false;
        // Signed out is tested first, so such an account is not listed as disconnected too.
        if (accountState->isSignedOut())
            signedOutAccounts.append(accountState->account()->displayName());
        else if (!accountState->isConnected())
            problemAccounts.append(accountState->account()->displayName());
    }
    // Without a folder manager the map is empty. An empty map leaves allPaused true, so connected
    // accounts with no folders show the paused icon.
    const Folder::Map folders = _folderMan ? _folderMan->folderMap() : Folder::Map();
    bool allPaused = true;
    for (const Folder *folder : folders) {
        if (!folder->isSyncPaused()) {
            allPaused = false;
            break;
        }
    }

    const Theme *theme = Theme::instance();
    QIcon icon;
    QString toolTip;
    // If every account is signed out, this is skipped in favour of the shorter "Please sign in"
    // below, as a list of all names would add nothing.
    if (!problemAccounts.isEmpty() || (!signedOutAccounts.isEmpty() && !allSignedOut)) {
        icon = theme->folderOfflineIcon(true);
        QStringList lines;
        if (!problemAccounts.isEmpty())
            lines.append(tr("Disconnected from %1").arg(problemAccounts.join(QStringLiteral(", "))));
        if (!signedOutAccounts.isEmpty())
            lines.append(tr("Signed out from %1").arg(signedOutAccounts.join(QStringLiteral(", "))));
        toolTip = lines.join(QLatin1Char('\n'));
    } else if (allSignedOut) {
        icon = theme->folderOfflineIcon(true);
        toolTip = tr("Please sign in");
    } else if (allPaused) {
        icon = theme->syncStateIcon(SyncResult::Paused, true);
        toolTip = tr("Account synchronization is disabled");
    } else {
        SyncResult::Status status = SyncResult::Undefined;
        bool unresolvedConflicts = false;
        const ProgressInfo *progress = nullptr;
        // The results come back through the pointers, so the starting values above cover whatever
        // is not filled in.
        FolderMan::overallStatusForFolders(folders.values(), &status, &unresolvedConflicts, &progress);
        // Only the icon is changed to Problem, for a success with unresolved conflicts or an
        // undefined status. The tooltip still gets the real status and the conflict flag, so its
        // text can tell the cases apart.
        SyncResult::Status iconStatus = status;
        if ((status == SyncResult::Success && unresolvedConflicts) || status == SyncResult::Undefined)
            iconStatus = SyncResult::Problem;
        icon = theme->syncStateIcon(iconStatus, true);
        toolTip = FolderMan::statusTextForTray(status, unresolvedConflicts, false, progress);
    }
    if (_tray) {
        // Progress calls this often; the tray is touched only when what it shows changes.
        if (_tray->icon().cacheKey() != icon.cacheKey())
            _tray->setIcon(icon);
        if (_tray->toolTip() != toolTip)
            _tray->setToolTip(toolTip);
    }
}

void fenWoldGui::slotUpdateProgress(const QString &folder, const ProgressInfo &progress)
{
    // Propagation updates the tray at once and Done after recomputeAfterRunMs; other stages are
    // ignored. The timer has this object as context, so it does not fire after destruction.
    Q_UNUSED(folder)
    if (progress.status() == ProgressInfo::Done)
        QTimer::singleShot(recomputeAfterRunMs, this, &fenWoldGui::slotComputeOverallSyncStatus);
    else if (progress.status() == ProgressInfo::Propagation)
        slotComputeOverallSyncStatus();
}

void fenWoldGui::slotSyncStateChange(Folder *folder)
{
    if (!folder)
        return;
    const SyncResult result = folder->syncResult();
    qCInfo(applicationLogCategory) << "Sync state changed for folder " + folder->remoteFolderUrl().toString() + ": "
            + result.statusString();
    // The four listed results move logging on to the next log file; any other status leaves just
    // the info line above.
    switch (result.status()) {
    case SyncResult::Success:
    case SyncResult::Problem:
    case SyncResult::SyncAbortRequested:
    case SyncResult::Error:
        Logger::instance()->enterNextLogFile(QStringLiteral("corvane.log"), Logger::LogType(0));
        break;
    default:
        break;
    }
}

// Double-click opens the current account's local folder, a context click deals with the menu, and
// a plain trigger toggles the tray window. Other reasons, such as a middle click, do nothing.
void fenWoldGui::slotTrayClicked(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick) {
        // There may be no current user, or one without a local folder; the double-click then has
        // no effect.
        const User *user = UserModel::instance()->currentUser();
        if (user && user->hasLocalFolder())
            UserModel::instance()->openCurrentAccountLocalFolder();
        return;
    }
    if (reason == QSystemTrayIcon::Context) {
        // With the tray window closed nothing is needed here, since Qt shows the icon's context
        // menu by itself.
        if (_tray && _tray->isOpen())
            showTrayMenuInsteadOfWindow();
        return;
    }
    if (reason != QSystemTrayIcon::Trigger)
        return;
    // An open wizard takes precedence: the click brings it forward and the tray window stays as it
    // is.
    if (FenwoldSetupWizard::raiseWizardIfOpen())
        return;
    // Open file-details windows stay as they are: they have their own close button and Escape.
    if (_tray && _tray->isOpen()) {
        // Tested before the account list, so an open window can be closed even when no account is
        // left.
        _tray->hideWindow();
    } else if (_accountManager->accounts().isEmpty()) {
        qCInfo(applicationLogCategory) << "No configured folders yet, starting setup wizard";
        slotNewAccountWizard();
    } else if (_tray) {
        _tray->showWindow();
    }
}

// The caller has checked that `_tray` is set and its window open.
void fenWoldGui::showTrayMenuInsteadOfWindow()
{
    // Held in a QPointer because the lambdas below run later, when the menu may be gone.
    QPointer<QMenu> menu = _tray->contextMenu();
    // Taken now, so a menu opened again later appears where the click was and not where the mouse
    // has moved since.
    const QPoint position = QCursor::pos();
    _tray->hideWindow();
    if (!menu)
        return;
    // With its window gone the application loses the focus a moment later, and that closes the menu
    // the icon has just opened: open it again then.
    auto *watch = new QObject(this);
    // `watch` is the connection's context, so deleting it is what ends the waiting, either after
    // the first loss of focus or when the time is up.
    connect(qApp, &QGuiApplication::applicationStateChanged, watch,
        [watch, menu, position](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                return;
            watch->deleteLater();
            // The zero timer lets the focus change finish before the menu is checked; checked
            // right away, it could still be visible and close just afterwards.
            QTimer::singleShot(0, menu, [menu, position] {
                if (menu && !menu->isVisible())
                    menu->popup(position);
            });
        });
    // Ends the wait after trayMenuReopenMs, so that switching to another program later does not
    // bring up the menu. If the lambda has already deleted `watch`, this timer is dropped with it.
    QTimer::singleShot(trayMenuReopenMs, watch, &QObject::deleteLater);
    if (!menu->isVisible())
        menu->popup(position);
}

void fenWoldGui::slotHelp()
{
    QDesktopServices::openUrl(QUrl(Theme::instance()->helpUrl()));
}

void fenWoldGui::slotSettingsDialogActivated()
{
    emit isShowingSettingsDialog();
}

void fenWoldGui::slotFolderOpenAction(const QString &alias)
{
    // An unknown alias or a missing folder manager ends the call without a message.
    const Folder *folder = _folderMan ? _folderMan->folderByAlias(alias) : nullptr;
    if (!folder)
        return;
    const QString path = folder->canonicalLocalPath();
    qCInfo(applicationLogCategory) << "opening local url " + path;
    Utility::openLocalPath(path, _settingsDialog && _settingsDialog->isVisible() ? _settingsDialog.data() : nullptr);
}

void fenWoldGui::slotShowGuiMessage(const QString &title, const QString &message)
{
    // open() returns at once, so the code that logged the message is not blocked, and
    // WA_DeleteOnClose frees the box, which has neither parent nor stored pointer.
    auto box = new QMessageBox;
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setText(message);
    box->setWindowTitle(title);
    box->setIcon(QMessageBox::Information);
    box->open();
}

void fenWoldGui::slotTrayMessageIfServerUnsupported(Account *account)
{
    if (!account || account->serverVersionUnsupported() == false)
        return;
    // Both values go into a single arg() call, so a display name that happens to contain "%2" is
    // not taken for a placeholder. Nothing records that the message was shown; each call for such
    // a server shows it again.
    slotShowTrayMessage(tr("Unsupported Server Version"),
        tr("The server on account %1 runs an unsupported version %2. Using this client with unsupported server "
           "versions is untested and potentially dangerous. Proceed at your own risk.")
            .arg(account->displayName(), account->serverVersion()));
}

void fenWoldGui::slotNeedToAcceptTermsOfService(AccountPtr account, AccountState::State state)
{
    // Other states are ignored, so this can be called for any state change of the account.
    if (state != AccountState::NeedToSignTermsOfService || !account)
        return;
    slotShowTrayMessage(tr("Terms of service"),
        tr("Your account %1 requires you to accept the terms of service of your server. You will be redirected "
           "to %2 to acknowledge that you have read it and agree with it.")
            .arg(account->displayName(), account->url().toDisplayString()));
    QDesktopServices::openUrl(account->url());
}

void fenWoldGui::slotCredentialsRejected(AccountState *accountState)
{
    if (!accountState || !accountState->account())
        return;
    const QString message = tr(
        "The server refused the password of %1, which is signed out now. Click here to log in again.")
                                .arg(accountState->account()->displayName());
    // Signing in again depends on a click on the tray message, so without a tray the text can only
    // be logged.
    if (!_tray) {
        qCWarning(applicationLogCategory) << "Tray not ready: " + message;
        return;
    }
    // The click may come much later. The account may then have been removed, which turns the
    // pointer null, or be signed in again; both are checked at the click.
    QPointer<AccountState> state(accountState);
    _tray->showMessageWithAction(tr("Signed out"), message, accountState, [state] {
        if (state && state->isSignedOut())
            state->trySignIn();
    });
}

void fenWoldGui::slotShowShareDialog(const QString &localPath)
{
    if (_tray)
        _tray->createShareDialog(localPath);
}

void fenWoldGui::slotShowFileActivityDialog(const QString &localPath)
{
    if (_tray)
        _tray->createFileActivityDialog(localPath);
}

void fenWoldGui::slotShowTrayMessage(const QString &title, const QString &message)
{
    // Debug output is off by default in this category, whose threshold is QtInfoMsg, so this line
    // appears only when logging rules enable it. Without a tray the message is kept as a warning
    // in the log.
    qCDebug(lcFenwoldGui) << "Going to show notification with title: '" + title + "' and message: '" + message + "'";
    if (_tray)
        _tray->showMessage(title, message);
    else
        qCWarning(applicationLogCategory) << "Tray not ready: " + message;
}

} // namespace Kiv
