#pragma once

#include "singleinstance/qtsingleapplication.h"

#include "accounts/accountmanager.h"
#include "applicationlog.h"
#include "commandlineparser.h"
#include "network/clientproxy.h"
#include "result.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace Kiv {

class AccountState;
class EditLocallyManager;
class FolderDialogs;
class FolderMan;
class ShellExtensionsServer;
class SocketApi;
class Theme;
class fenWoldGui;

/// The program's one application object and the composition root: a local object of main().
///
/// Every start runs the constructor up to the parsing of the command line; only the first instance of
/// the user goes on to set up logging, translations, the configuration, the accounts, the folders and
/// the tray. A later start hands its command line to the running instance (slotParseMessage).
class Application : public SharedTools::QtSingleApplication {
    Q_OBJECT

public:
    Application(int &argc, char **argv);
    ~Application() override;

    bool helpRequested() const { return _options.helpRequested; }
    bool versionRequested() const { return _options.versionRequested; }
    bool backgroundMode() const { return _options.backgroundMode; }
    /// The program's accounts; lives as long as the application object.
    AccountManager *accountManager() { return &_accountManager; }
    /// The tray controller; null in a process that stopped before it was made.
    fenWoldGui *trayController() const;
    /// Shows the tray window through the tray controller, when there is one.
    void showMainDialog();

    void showHelpScreen();
    void showVersionScreen();

    /// Points OpenSSL at "openssl.cnf" in `programDir` when that file exists there; else leaves it alone.
    static void setOpenSslConfiguration(const QString &programDir);

    /// The message a second start sends to the running instance: "MSG_SHOWMAINDIALOG" without options,
    /// else "MSG_PARSEOPTIONS:" and a compact JSON object: "arguments", the whole argument list (program
    /// path first) as an array of strings, so that no character inside an argument can split or join
    /// arguments, and "workingDirectory", the sender's working folder, against which relative placeholder
    /// names are resolved.
    static QString messageForRunningInstance(const QStringList &arguments, const QString &workingDirectory);
    /// The argument list of a "MSG_PARSEOPTIONS:" message, and its working folder in `workingDirectory`
    /// (empty when the message names none). A bare JSON array of strings is accepted as the list alone.
    /// Empty when the rest is neither, or when the working folder is not absolute.
    static QStringList argumentsFromMessage(const QString &message, QString *workingDirectory = nullptr);

    /// This start's arguments as they are handed on: "--apppassword -" already replaced by the secret
    /// read from the standard input.
    QStringList commandLine() const { return _commandLine; }

signals:
    void isShowingSettingsDialog();
    void systemPaletteChanged();

public slots:
    void slotfenWoldWizardDone(int result);
    void slotCrash();
    void openVirtualFile(const QString &filename);
    void tryTrayAgain();
    void slotParseMessage(const QString &message, QObject *socket);
    void slotCheckConnection();
    void slotCleanup();
    void slotAccountStateAdded(Kiv::AccountState *accountState);
    void slotAccountStateRemoved(Kiv::AccountState *accountState);
    void slotSystemOnlineConfigurationChanged();
    void slotGuiIsShowingSettings();

protected:
    bool event(QEvent *e) override;

private:
    /// Parses `options` over the option fields (see CommandLineParser::parse) and runs the options that act
    /// at once. On an error the usage text is returned and neither a field nor an immediate effect has been
    /// applied.
    Result<void> parseOptions(const QStringList &options,
        CommandLineParser::Source source = CommandLineParser::Source::ThisStart,
        const QString &workingDirectory = QString());

    // The steps of the start, in order.
    void setUpProcess();
    void setUpConfigFile();
    /// False when this process only answers the command line (help, version, quit, or handing it to
    /// the instance already running).
    bool readCommandLine();
    void setUpLoggingAndConfiguration();
    /// Stores the settings the command line overrides; a start that gave any exits here.
    void applyCommandLineOverrides();
    void applyStoredSettings();
    void installUiDelegates();
    void setupAccountsAndFolders();
    void preloadTrayWindow();
    void createTrayController();
    void watchAccountsAndConnectivity();
    /// An edit-locally link and an account set-up given on the command line.
    void handleStartRequests();
    AccountManager::AccountsRestoreResult restoreLegacyAccount();

    // First of the members: made before the command line is read, gone after everything that uses it.
    AccountManager _accountManager;
    CommandLineOptions _options;
    /// The language of the user interface; empty until the translations are set up.
    QString _uiLanguage;
    QStringList _commandLine;
    QPointer<fenWoldGui> _trayController;
    Theme *_theme = nullptr;
    QElapsedTimer _startClock;
    ClientProxy _proxy;
    QTimer _connectionCheckTimer;
    // Outlives the folder manager that asks it.
    std::unique_ptr<FolderDialogs> _folderDialogs;
    std::unique_ptr<FolderMan> _folderManager;
    // Made right after the folder manager, so it hears of every folder from the first.
    std::unique_ptr<SocketApi> _socketApi;
    std::unique_ptr<EditLocallyManager> _editLocallyManager;
    std::unique_ptr<ShellExtensionsServer> _shellExtensionsServer;
};

} // namespace Kiv
