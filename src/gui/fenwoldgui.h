#pragma once

#include "account/account.h"
#include "accounts/accountstate.h"

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>

class QWidget;

namespace Kiv {

class AccountManager;
class EditLocallyManager;
class Folder;
class FolderMan;
class LogBrowser;
class ProgressInfo;
class SettingsDialog;
class SocketApi;
class SocketApiDialogs;
class Systray;
struct FolderSizeLimitQuestion;

/// The tray controller: shows what start-up, account and folder code report, through the
/// notification-area icon (Systray) and the windows it opens. A child of the application, which
/// calls slotShutdown before it deletes it. The windows it opens get its managers (not owned;
/// `folderMan` may be null).
///
/// The name, in lower camel case, is kept from the older client this one continues (`fenwold`); the
/// README's code map lists the names that stayed.
class fenWoldGui : public QObject {
    Q_OBJECT

public:
    fenWoldGui(AccountManager *accountManager, FolderMan *folderMan, QObject *parent);
    ~fenWoldGui() override;

    /// Creates the tray window and shows the notification-area icon; called once at the end of start-up.
    void createTrayWindow();
    /// Hides the notification-area icon and shows it again (after the desktop's tray came up).
    void reshowTrayIcon();
    /// The log window, once slotToggleLogBrowser made it.
    QWidget *logBrowser() const;

    /// The settings window while it is open.
    SettingsDialog *settingsDialog() const;

    /// The file manager's "Share…", "Activity" and "Move" open windows, and the commands' questions and
    /// messages (SocketApiUiDelegate) come here; not owned.
    void setSocketApi(SocketApi *socketApi);
    /// The tray shows what edit-locally requests report (loading dialog, balloons); not owned.
    void setEditLocallyManager(EditLocallyManager *editLocally);

signals:
    void isShowingSettingsDialog();
    /// The set-up wizard opened from the tray closed (1: accepted).
    void accountWizardDone(int result);

public slots:
    void slotComputeOverallSyncStatus();
    void slotShowTrayMessage(const QString &title, const QString &message);
    void slotShowGuiMessage(const QString &title, const QString &message);
    void slotFolderOpenAction(const QString &alias);
    void slotUpdateProgress(const QString &folder, const Kiv::ProgressInfo &progress);
    void slotSyncStateChange(Kiv::Folder *folder);
    void slotTrayClicked(QSystemTrayIcon::ActivationReason reason);
    void slotHelp();
    void slotSettingsDialogActivated();
    void slotOpenMainDialog();
    void slotShowSettings();
    void slotOpenSettingsDialog();
    void slotNewAccountWizard();
    void slotToggleLogBrowser();
    void slotShutdown();
    void slotTrayMessageIfServerUnsupported(Kiv::Account *account);
    void slotNeedToAcceptTermsOfService(Kiv::AccountPtr account, Kiv::AccountState::State state);
    /// Tells the user the server refused the account's credentials; a click on the message logs in again.
    void slotCredentialsRejected(Kiv::AccountState *accountState);
    void slotShowShareDialog(const QString &localPath);
    void slotShowFileActivityDialog(const QString &localPath);

private:
    /// How long after a right-click that closed the tray window its menu is opened again when the
    /// application loses the focus.
    static constexpr int trayMenuReopenMs = 1000;

    /// A right-click on the icon while the tray window is open: the menu, not the window.
    void showTrayMenuInsteadOfWindow();
    /// Puts the folder's question into the tray's activity list of its account.
    void askAboutFolderOverSizeLimit(Folder *folder, const FolderSizeLimitQuestion &question);

    AccountManager *_accountManager;
    QPointer<FolderMan> _folderMan;
    QPointer<Systray> _tray;
    QPointer<LogBrowser> _logBrowser;
    QPointer<SettingsDialog> _settingsDialog;
    QPointer<SocketApi> _socketApi;
    std::unique_ptr<SocketApiDialogs> _socketApiDialogs;
};

} // namespace Kiv
