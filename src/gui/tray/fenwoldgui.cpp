/*
 * Ties the tray icon, the settings window, the log window and the account wizard together.
 * Requests to open a window end in raiseToForeground(), in the tray window or, when no account
 * exists, in the setup wizard. Icon and tooltip are worked out from the states of all accounts,
 * and user messages leave through slotShowTrayMessage(). The settings window is destroyed on
 * closing and built anew, while the log window is only hidden and used again.
 */
#include "tray/fenwoldgui.h"

#include "account.h"
#include "accounts/accountmanager.h"
#include "application.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "settings/logbrowser.h"
#include "settings/settingsdialog.h"
#include "logger.h"
#include "tray/systray.h"
#include "theme.h"
#include "wizard/fenwoldsetupwizard.h"

#include <QDesktopServices>
#include <QUrl>

namespace Kiv {

fenWoldGui::fenWoldGui(Application *parent)
    : QObject(parent)
    , _app(parent)
{
    // Messages the logger addresses to the user appear as tray messages.
    connect(Logger::instance(), &Logger::guiLog, this, &fenWoldGui::slotShowTrayMessage);
}

fenWoldGui::~fenWoldGui()
{
    delete _logBrowser;
}

void fenWoldGui::createTrayWindow()
{
    // The status is computed right away, so the icon has its picture and tooltip before any
    // account changes state.
    Systray::instance()->show();
    slotComputeOverallSyncStatus();
}

void fenWoldGui::reshowTrayIcon()
{
    Systray::instance()->hide();
    Systray::instance()->show();
}

QWidget *fenWoldGui::logBrowser() const
{
    return _logBrowser;
}

void fenWoldGui::raiseToForeground(QWidget *widget)
{
    // Only top-level windows are brought forward; null and embedded widgets are ignored.
    // showNormal() comes first because raise() and activateWindow() do not restore a minimised
    // window.
    if (!widget || widget->parentWidget())
        return;
    widget->showNormal();
    widget->raise();
    widget->activateWindow();
}

void fenWoldGui::slotOpenMainDialog()
{
    // Without a tray window (not built yet, or no notification area) the settings window is the
    // program's window.
    if (!Systray::instance()->trayWindow()) {
        slotOpenSettingsDialog();
        return;
    }
    Systray::instance()->showWindow();
}

void fenWoldGui::slotOpenSettingsDialog()
{
    // Holds for slotOpenMainDialog() too when it falls back to this slot: without accounts the
    // user gets the wizard instead of the settings.
    if (AccountManager::instance()->accounts().isEmpty()) {
        qCInfo(applicationLogCategory) << "No configured folders yet, starting setup wizard";
        slotNewAccountWizard();
        return;
    }
    // Closing deletes the dialog, so the pointer must be tested on each call: an open dialog is
    // only raised, a closed one is created again. The connection is made once per dialog and ends
    // with it.
    if (!_settingsDialog) {
        _settingsDialog = new SettingsDialog(this);
        _settingsDialog->setAttribute(Qt::WA_DeleteOnClose, true);
        // Closing the window from the tray goes through close(), so the geometry is saved.
        connect(Systray::instance(), &Systray::hideSettingsDialog, _settingsDialog.data(), &QWidget::close);
    }
    raiseToForeground(_settingsDialog);
}

SettingsDialog *fenWoldGui::settingsDialog() const
{
    return _settingsDialog;
}

void fenWoldGui::slotFolderOpenAction(const QString &alias)
{
    // An alias that matches no folder is ignored.
    if (Folder *folder = FolderMan::instance()->folderByAlias(alias))
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder->canonicalLocalPath()));
}

void fenWoldGui::slotSettingsDialogActivated()
{
    emit isShowingSettingsDialog();
}

void fenWoldGui::slotNewAccountWizard()
{
    // The slot is named as text, which the compiler cannot check: renaming it in the application
    // means changing this string as well.
    FenwoldSetupWizard::openSetupWizard(_app, QStringLiteral("slotfenWoldWizardDone(int)"), nullptr);
}

void fenWoldGui::slotToggleLogBrowser()
{
    // Created on first use. A new window is not visible yet, so the first toggle shows it.
    if (!_logBrowser)
        _logBrowser = new LogBrowser;
    if (_logBrowser->isVisible())
        _logBrowser->hide();
    else
        raiseToForeground(_logBrowser);
}

void fenWoldGui::slotShutdown()
{
    if (_logBrowser)
        _logBrowser->deleteLater();
}

// Builds one tooltip line per account that is not connected, then picks the first case that fits.
// With one account signed out and one connected, allSignedOut is false and problems holds one
// line, so the tooltip reads "Disconnected from some accounts" followed by that line.
void fenWoldGui::slotComputeOverallSyncStatus()
{
    const auto accounts = AccountManager::instance()->accounts();
    QStringList problems;
    bool allSignedOut = !accounts.isEmpty();
    for (const auto &accountState : accounts) {
        if (!accountState->isSignedOut())
            allSignedOut = false;
        if (!accountState->isConnected())
            problems.append(accountState->account()->prettyName() + QStringLiteral(": ")
                + AccountState::stateString(accountState->state()));
    }
    Theme *theme = Theme::instance();
    if (accounts.isEmpty()) {
        Systray::instance()->setIcon(theme->folderOfflineIcon(true));
        // The order of the cases matters: signed-out accounts that are not connected are in
        // problems too, so allSignedOut has to be tested before it.
        Systray::instance()->setToolTip(tr("No account configured."));
    } else if (allSignedOut) {
        Systray::instance()->setIcon(theme->folderOfflineIcon(true));
        Systray::instance()->setToolTip(tr("Please sign in"));
    } else if (!problems.isEmpty()) {
        Systray::instance()->setIcon(theme->folderOfflineIcon(true));
        Systray::instance()->setToolTip(tr("Disconnected from some accounts") + QLatin1Char('\n') + problems.join(QLatin1Char('\n')));
    } else {
        // Reached only when there is at least one account and each of them is connected.
        Systray::instance()->setIcon(theme->syncStateIcon(5, true));
        Systray::instance()->setToolTip(theme->appNameGUI());
    }
}

void fenWoldGui::slotTrayMessageIfServerUnsupported(Account *account)
{
    if (!account || account->serverVersionUnsupported() == false)
        return;
    slotShowTrayMessage(tr("Unsupported Server Version"),
        tr("The server on account %1 runs an unsupported version %2. Using this client with unsupported server "
           "versions is untested and potentially dangerous. Proceed at your own risk.")
            .arg(account->displayName(), account->serverVersion()));
}

void fenWoldGui::slotNeedToAcceptTermsOfService(AccountPtr account, AccountState::State state)
{
    // May be called for any state change; only the one that asks for the terms leads to a message.
    if (state != AccountState::NeedToSignTermsOfService || !account)
        return;
    slotShowTrayMessage(tr("Terms of service"),
        tr("Your account %1 requires you to accept the terms of service of your server. You will be redirected "
           "to %2 to acknowledge that you have read it and agree with it.")
            .arg(account->displayName(), account->url().toDisplayString()));
    // Opened after the message, which tells the user why a browser page appears.
    QDesktopServices::openUrl(account->url());
}

void fenWoldGui::slotShowShareDialog(const QString &localPath)
{
    qCInfo(applicationLogCategory) << "No sharing window to show for" << localPath;
}

void fenWoldGui::slotShowFileActivityDialog(const QString &localPath)
{
    qCInfo(applicationLogCategory) << "No file activity window to show for" << localPath;
}

void fenWoldGui::slotShowTrayMessage(const QString &title, const QString &message)
{
    Systray::instance()->showMessage(title, message);
}

} // namespace Kiv
