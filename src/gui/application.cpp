/*
 * Builds the running program step by step and then routes events between its parts. The
 * constructor sets up process, configuration and command line, and stops early when this start
 * only answers the command line. Otherwise it makes the folder manager and the objects that take a
 * pointer to it, then the tray controller, then connects each account to both. Later work arrives
 * through slots: messages from a second start, account changes, network changes and file-open
 * events. `_options` outlives the start, so one-time requests in it have to be cleared once
 * handled, and slots that can run without a tray controller test the pointer.
 */
#include "application.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/proxyauthhandler.h"
#include "accounts/accountstate.h"
#include "accountsetupcommandlinemanager.h"
#include "commandlinehelp.h"
#include "configmigration.h"
#include "firstidlereport.h"
#include "loggingsetup.h"
#include "translationsetup.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "creds/encryptionprompts.h"
#include "creds/webflowcredentialsdialog.h"
#include "dialogs/accountdialogs.h"
#include "dialogs/folderdialogs.h"
#include "fenwoldgui.h"
#include "folders/editlocallymanager.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "network/abstractnetworkjob.h"
#include "socketapi/shellextensionsserver.h"
#include "socketapi/socketapi.h"
#include "tray/systray.h"
#include "utility.h"
#include "vfspluginloader.h"
#include "wizard/fenwoldsetupwizard.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QNetworkInformation>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QThread>
#include <QThreadPool>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace Kiv {

// With QtInfoMsg as threshold, the qCDebug lines of this category stay silent unless a logging
// rule turns them on.
Q_LOGGING_CATEGORY(applicationLogCategory, "corvane.gui.application", QtInfoMsg)

namespace {

// Milliseconds between two runs of slotCheckConnection(); the timer stops itself once a run finds
// no account.
constexpr int connectionCheckIntervalMs = 62000;
// Upper bound in setUpProcess(), where the lower one is 2: 16 cores give 4 threads, 3 cores give
// 3, a single core still gives 2.
constexpr int maxPoolThreads = 4;
constexpr int poolThreadExpiryMs = 5000;
// A show request this soon after start comes from session restore and autostart both starting us.
constexpr qint64 showMainDialogGraceMs = 10000;

// Both texts are matched with startsWith() in slotParseMessage(). Neither is a prefix of the
// other, so the order of the tests there does not matter. Sender and receiver are different
// processes, so a change here has to reach both.
const QLatin1String parseOptionsMessage("MSG_PARSEOPTIONS:");
const QLatin1String showMainDialogMessage("MSG_SHOWMAINDIALOG");

} // namespace

// The theme is fetched before the base class exists, because the base needs the application name.
// After an early return the tray controller and the managers held by pointer stay null, and the
// destructor has to cope with that.
Application::Application(int &argc, char **argv)
    : SharedTools::QtSingleApplication(Theme::instance()->appName(), argc, argv)
    , _theme(Theme::instance())
{
    // Started before the set-up steps, so the uptime that slotParseMessage() compares with the
    // grace period includes the time they take.
    _startClock.start();
    setUpProcess();
    setUpConfigFile();
    if (!readCommandLine())
        return;
    setUpLoggingAndConfiguration();
    applyCommandLineOverrides();
    applyStoredSettings();
    installUiDelegates();
    connect(this, &SharedTools::QtSingleApplication::messageReceived, this, &Application::slotParseMessage);

    preloadTrayWindow();
    // Comes before createTrayController(), which hands the raw pointers made here to the
    // controller.
    setupAccountsAndFolders();
    // The program lives on in the tray: closing its last window must not end the event loop.
    setQuitOnLastWindowClosed(false);
    createTrayController();
    _proxy.setupQtProxyFromConfig();
    // Needs the tray controller and the folder manager in place: slotAccountStateAdded() connects
    // an account only to those of the two that exist when it runs.
    watchAccountsAndConnectivity();
    connect(this, &QCoreApplication::aboutToQuit, this, &Application::slotCleanup);
    connect(_trayController.data(), &fenWoldGui::isShowingSettingsDialog, this, &Application::slotGuiIsShowingSettings);
    // Second half of a relay: the controller's signal goes to slotGuiIsShowingSettings(), which
    // emits the application's own signal. `this` is only the context object here, the receiver
    // being a static function.
    connect(this, &Application::isShowingSettingsDialog, this, &WebFlowCredentialsDialog::settingsWindowShown);

    _trayController->createTrayWindow();
    // Last, since the requests use the edit-locally manager, the folder manager and the restored
    // accounts.
    handleStartRequests();
}

void Application::setUpProcess()
{
    // Checksums, proxy look-ups, encryption and Qt's own image work share the global pool: a few threads
    // are enough for them, and idle ones go soon instead of holding their stacks and heaps.
    QThreadPool::globalInstance()->setMaxThreadCount(qBound(2, QThread::idealThreadCount(), maxPoolThreads));
    // In milliseconds, as QThreadPool expects: a worker without a task for 5 s ends, and a new one
    // is started when work comes.
    QThreadPool::globalInstance()->setExpiryTimeout(poolThreadExpiryMs);

    // OpenSSL reads this variable when it initialises, so it has to be set before the first TLS
    // use in the process.
    setOpenSslConfiguration(QCoreApplication::applicationDirPath());

    // One of two signs is enough: a VMWARE variable with whatever value, or a session name that
    // begins with "RDP-". "RDP-Tcp#3" matches, "Console" does not.
    if (qEnvironmentVariableIsSet("VMWARE")
        || (qEnvironmentVariableIsSet("SESSIONNAME")
            && qEnvironmentVariable("SESSIONNAME").startsWith(QLatin1String("RDP-")))) {
        qputenv("SVGA_ALLOW_LLVMPIPE", QByteArray());
        qCInfo(applicationLogCategory)
            << "Disabling graphics acceleration, application might be running in a virtual or in a remote desktop.";
    }

    setOrganizationDomain(QStringLiteral("com.vandra.desktopclient"));
    // The installed desktop entry's id: desktops match the windows to it (and to its StartupWMClass).
    setDesktopFileName(QStringLiteral(VANDRA_DESKTOP_ID));
    setApplicationName(_theme->appName());
    setWindowIcon(_theme->applicationIcon());
}

void Application::setUpConfigFile()
{
    // An existing configuration file wins: the old directory is looked at only when there is none,
    // so it cannot replace settings already in use.
    if (ConfigFile().exists()) {
        ConfigMigration::setupConfigFile();
        return;
    }
    setApplicationName(_theme->appNameGUI());
    // With the usual Linux default this is "~/.config/vandra". The generic location carries no
    // application name, so the last part is added by hand.
    const QString source = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/')
        + QStringLiteral("vandra");
    // The regular name is back before the move, so moveOldConfigDirectory() and the later steps
    // run under the same application name.
    setApplicationName(_theme->appName());
    ConfigMigration::moveOldConfigDirectory(source);
}

bool Application::readCommandLine()
{
    // Kept as a member because the list is still needed after the constructor: commandLine() gives
    // it out to be handed to a running instance.
    _commandLine = QCoreApplication::arguments();
    // Works on the member list itself, before it is parsed, so both the parser and commandLine()
    // see the secret in place of the "-".
    if (const auto read = CommandLineParser::readSecretsFromStandardInput(_commandLine); !read)
        CommandLineHelp::exitWithUsageError(read.error());
    if (const auto parsed = parseOptions(_commandLine); !parsed)
        CommandLineHelp::exitWithUsageError(parsed.error());

    // Tested before isRunning(), so help and version are answered the same way whether or not
    // another instance is up.
    if (_options.helpRequested || _options.versionRequested)
        return false;
    // The theme may have been made before the application and its palette existed. After the text-only
    // starts, whose output is the text alone.
    _theme->systemPaletteHasChanged();

    // The event loop has not started yet, and quit() does nothing before exec(). The zero timer
    // delays the call until the loop runs.
    if (_options.quitRequested) {
        QTimer::singleShot(0, this, &QCoreApplication::quit);
        return false;
    }
    // True only for the first instance. With another one running the constructor stops here,
    // before logging, accounts and folders are touched.
    return !isRunning();
}

void Application::setUpLoggingAndConfiguration()
{
    // Comes first in this step, so logging, translations and migration already work with the
    // chosen folder. The test is isNull(), so a path that is empty but not null still goes to
    // setConfDir() to be judged.
    if (!_options.confDir.isNull() && !ConfigFile::setConfDir(_options.confDir))
        CommandLineHelp::exitWithUsageError(QStringLiteral("Invalid path passed to --confdir"));

    // `_uiLanguage` is still empty in this call, as the translations are set up only below. The
    // repeated call in slotParseMessage() passes the language found there.
    setupLogging(_options, _uiLanguage);
    qCInfo(applicationLogCategory) << "Desktop entry:" << desktopFileName() + QStringLiteral(".desktop");
    _uiLanguage = setupTranslations(*this);
    // A failed migration is only logged; the start goes on with the configuration as it is.
    if (!ConfigMigration::migrateConfigVersion(_accountManager))
        qCWarning(applicationLogCategory) << "Config version migration was not possible.";
}

void Application::applyCommandLineOverrides()
{
    ConfigFile cfg;
    bool overridden = false;
    if (!_options.overrideServerUrl.isEmpty()) {
        cfg.setOverrideServerUrl(_options.overrideServerUrl);
        overridden = true;
    }
    if (!_options.overrideLocalDir.isEmpty()) {
        cfg.setOverrideLocalDir(_options.overrideLocalDir);
        overridden = true;
    }
    // A language that is empty but not null counts as given and is stored, unlike the server URL
    // and the local folder above, which need some text.
    if (!_options.languageOverride.isNull()) {
        cfg.setLanguage(_options.languageOverride);
        overridden = true;
    }
    // Only an explicit "--isvfsenabled" replaces the stored choice.
    if (const auto setup = AccountSetupCommandLineManager::instance(); setup->isVfsEnabledGiven())
        cfg.setVfsEnabled(setup->isVfsEnabled());
    // The virtual files option does not set `overridden`: given alone, it is stored and the start
    // goes on. Given together with a server URL, both are stored first and the process then ends
    // here.
    if (overridden) {
        qCInfo(applicationLogCategory) << "Command-line overrides stored, exiting";
        std::fflush(stderr);
        // std::exit() does not unwind the stack, so the destructor of this object, a local of
        // main(), does not run. That is tolerable at this point because no folder manager or tray
        // controller has been made.
        std::exit(0);
    }
}

void Application::applyStoredSettings()
{
    // The stored value is a fallback: a timeout that is already non-zero stays and the
    // configuration is not asked.
    if (AbstractNetworkJob::httpTimeout() == 0)
        AbstractNetworkJob::setHttpTimeout(ConfigFile().timeout());

    // These checks only write to the log. A missing plug-in does not stop the start.
    if (_theme->showVirtualFilesOption() && bestAvailableVfsMode() == Vfs::Off)
        qCWarning(applicationLogCategory) << "Theme wants to show vfs mode, but no vfs plugins are available";
    if (isVfsPluginAvailable(Vfs::WindowsCfApi))
        qCInfo(applicationLogCategory) << "VFS windows plugin is available";
    if (isVfsPluginAvailable(Vfs::WithSuffix))
        qCInfo(applicationLogCategory) << "VFS suffix plugin is available";

    _theme->setSystrayUseMonoIcons(ConfigFile().monoIcons());
    // readCommandLine() made the first palette update by a direct call; from here on event()
    // reports later changes through this signal.
    connect(this, &Application::systemPaletteChanged, _theme, &Theme::systemPaletteHasChanged);
}

// Runs before setupAccountsAndFolders(), so the delegates are in place when the accounts are
// restored.
void Application::installUiDelegates()
{
    EncryptionPrompts::install();
    // A child of the application, so it is deleted in the QObject destructor, after the body of
    // ~Application() has set both delegate pointers back to null.
    auto *accountDialogs = new AccountDialogs(this);
    AccountManager::setUiDelegate(accountDialogs);
    ProxyAuthHandler::instance()->setUiDelegate(accountDialogs);
    connect(accountDialogs, &AccountDialogs::lockFileError, this,
        [](const QString &message) { emit Systray::instance()->showErrorMessageDialog(message); });
}

// A start that shows the tray window at once (no notification area to wait for) has its QML loaded on
// the engine's loader thread while the accounts and folders are set up here.
void Application::preloadTrayWindow()
{
    if (_options.backgroundMode || QSystemTrayIcon::isSystemTrayAvailable())
        return;
    Systray::instance()->setTrayEngineOwner(this);
    Systray::instance()->preloadTrayWindow();
}

// The controller receives raw pointers and owns none of these objects. It is a child of the
// application, and `_trayController` is a QPointer that turns null by itself when the controller
// is deleted.
void Application::createTrayController()
{
    _trayController = new fenWoldGui(&_accountManager, _folderManager.get(), this);
    _trayController->setSocketApi(_socketApi.get());
    _trayController->setEditLocallyManager(_editLocallyManager.get());
    connect(_trayController.data(), &fenWoldGui::accountWizardDone, this, &Application::slotfenWoldWizardDone);
    // A change of the icon style must redraw the tray icon, so the overall status is computed
    // again although no account or folder changed.
    connect(_theme, &Theme::systrayUseMonoIconsChanged, _trayController.data(),
        &fenWoldGui::slotComputeOverallSyncStatus);
    if (_options.showLogWindow)
        _trayController->slotToggleLogBrowser();
}

void Application::watchAccountsAndConnectivity()
{
    connect(&_accountManager, &AccountManager::accountAdded, this, &Application::slotAccountStateAdded);
    connect(&_accountManager, &AccountManager::accountRemoved, this, &Application::slotAccountStateRemoved);
    // The restored accounts were added before the signal above was connected, so they are passed
    // to the same slot by hand. Both paths thus make the same connections.
    const auto accounts = _accountManager.accounts();
    for (const auto &accountState : accounts)
        slotAccountStateAdded(accountState.data());

    connect(&_connectionCheckTimer, &QTimer::timeout, this, &Application::slotCheckConnection);
    _connectionCheckTimer.setInterval(connectionCheckIntervalMs);
    _connectionCheckTimer.start();
    // The first check runs as soon as the event loop does, instead of after a full interval of 62
    // s. With no account it opens the settings and stops the timer.
    QTimer::singleShot(0, this, &Application::slotCheckConnection);

    // Loading the back end (a plug-in and a system bus connection) can wait until the program is up.
    // A loop that never runs dry loads it after 10 s all the same.
    FirstIdleReport::runWhenIdle(this, std::chrono::seconds(10), [this] {
        if (QNetworkInformation::loadDefaultBackend() && QNetworkInformation::instance()) {
            connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
                &Application::slotSystemOnlineConfigurationChanged);
        }
    });
}

void Application::handleStartRequests()
{
    if (_options.editLocallyUrl.isValid()) {
        _editLocallyManager->handleRequest(_options.editLocallyUrl);
        // parseOptions() parses over the existing `_options`. If the link stayed there, the next
        // message from another start would open the same file again.
        _options.editLocallyUrl.clear();
    }

    if (AccountSetupCommandLineManager::instance()->hasCompleteParameters())
        AccountSetupCommandLineManager::instance()->setupAccountFromCommandLine(&_accountManager, _folderManager.get());
    // Dropped whether or not the parameters were complete, so that leftovers of this start do not
    // mix with those of a later message.
    AccountSetupCommandLineManager::destroy();
}

// The order matters: delegates are cleared first, folders are unloaded while the accounts still
// exist, and the accounts are shut down before the folder manager goes. In a process that stopped
// early the pointers are null and the resets do nothing.
Application::~Application()
{
    AccountManager::setUiDelegate(nullptr);
    ProxyAuthHandler::instance()->setUiDelegate(nullptr);
    if (_folderManager)
        _folderManager->unloadAndDeleteAllFolders();
    // Shutting the account list down must not open the wizard for the last account.
    disconnect(&_accountManager, &AccountManager::accountRemoved, this, &Application::slotAccountStateRemoved);
    // slotCleanup() has unloaded the folders already when the loop ended normally; the call above
    // covers an object destroyed without aboutToQuit.
    _accountManager.shutdown();
    _shellExtensionsServer.reset();
    _folderManager.reset();
    _socketApi.reset();
}

fenWoldGui *Application::trayController() const
{
    return _trayController;
}

void Application::showMainDialog()
{
    if (_trayController)
        _trayController->slotOpenMainDialog();
}

void Application::setOpenSslConfiguration(const QString &programDir)
{
    // Only a file that was installed with the program; a missing one would make every TLS set-up look for it.
    const QString path = programDir + QStringLiteral("/openssl.cnf");
    // isFile() also turns down a folder of that name. When the file exists, it replaces an
    // OPENSSL_CONF inherited from the environment; otherwise the inherited value stays.
    if (QFileInfo(path).isFile())
        qputenv("OPENSSL_CONF", path.toLocal8Bit());
}

// ---- Accounts and folders ----------------------------------------------------------------------------

void Application::setupAccountsAndFolders()
{
    // First of the group, as the three objects below take its raw pointer in their constructors.
    _folderManager = std::make_unique<FolderMan>(&_accountManager);
    _socketApi = std::make_unique<SocketApi>(_folderManager.get());
    _editLocallyManager = std::make_unique<EditLocallyManager>(&_accountManager, _folderManager.get());
    _shellExtensionsServer = std::make_unique<ShellExtensionsServer>(_folderManager.get());
    _folderDialogs = std::make_unique<FolderDialogs>();
    // Set before setupFolders(), so a question that comes up while the folders are loaded already
    // finds its delegate.
    _folderManager->setUiDelegate(_folderDialogs.get());
    // The phases belong to a migration that the version check (or a legacy import) started: set on an
    // ordinary start, they would make the accounts take the global proxy over the user's own choice.
    if (ConfigFile().isMigrationInProgress())
        ConfigFile().setMigrationPhase(ConfigFile::SetupUsers);
    const auto restoreResult = restoreLegacyAccount();
    // Read after the restore, so the list holds what was just loaded. The branch, the names and
    // the counts below all use it.
    const auto accounts = _accountManager.accounts();
    // A tray window's preload goes on between the folders (one state change each as it is loaded).
    const auto serving = connect(_folderManager.get(), &FolderMan::folderSyncStateChange, Systray::instance(),
        &Systray::serveTrayWindowPreload);
    // Ends the extra preload work when this function is left, whichever branch was taken. Later
    // state changes no longer reach serveTrayWindowPreload() through this connection.
    const auto served = qScopeGuard([serving] { disconnect(serving); });

    if (restoreResult == AccountManager::AccountsRestoreSuccessFromLegacyVersion || !accounts.isEmpty()) {
        if (ConfigFile().isMigrationInProgress())
            ConfigFile().setMigrationPhase(ConfigFile::SetupFolders);
        // The count is kept for the import message and the log.
        const int foldersListSize = _folderManager->setupFolders();
        // Enabled only after all folders are set up. The branch without accounts leaves this to
        // slotfenWoldWizardDone().
        _folderManager->scheduler().setSyncEnabled(true);

        QStringList names;
        for (const auto &accountState : accounts)
            names.append(QStringLiteral("- ") + accountState->account()->prettyName());

        // A first start without any legacy configuration also ends in the legacy branch of the
        // restore: tell the user about an import only when something was imported.
        if (restoreResult == AccountManager::AccountsRestoreSuccessFromLegacyVersion && !accounts.isEmpty()
            && _theme->displayLegacyImportDialog() && !_accountManager.forceLegacyImport()) {
            // Singular and plural are separate texts: 1 account and 3 folders give "Imported 1
            // account and 3 folders from a legacy desktop client." followed by the account names,
            // one per line.
            const QString accountsText = accounts.size() == 1
                ? tr("1 account")
                : tr("%1 accounts", "number of accounts imported").arg(accounts.size());
            const QString foldersText = foldersListSize == 1
                ? tr("1 folder")
                : tr("%1 folders", "number of folders imported").arg(foldersListSize);
            // One arg() call with three strings fills the places in a single pass, so a "%1"
            // inside an account name is not taken for a place to fill.
            const QString text = tr("Imported %1 and %2 from a legacy desktop client.\n%3",
                "number of accounts and folders imported. list of users.")
                                     .arg(accountsText, foldersText, names.join(QLatin1Char('\n')));
            qCInfo(applicationLogCategory) << "Showing the legacy import message:" << accounts.size() << "account(s),"
                                           << foldersListSize << "folder(s)";
            // Has no parent and is opened without blocking, so the set-up goes on behind it.
            // WA_DeleteOnClose is what frees it.
            auto box = new QMessageBox(QMessageBox::Information, tr("Legacy import"), text);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
        }
        qCWarning(applicationLogCategory) << "Account(s) setup result:" << restoreResult;
        qCWarning(applicationLogCategory) << foldersListSize << "folder(s) migrated";
        qCWarning(applicationLogCategory) << accounts.size() << "account(s) migrated:" << names;
    } else {
        qCWarning(applicationLogCategory) << "Migration result: " << restoreResult;
        qCDebug(applicationLogCategory) << "is migration disabled?" << false;
        qCWarning(applicationLogCategory)
            << "No accounts were migrated, prompting user to set up accounts and folders from scratch.";
    }
}

// Tries to read the accounts twice with a pause between. Only AccountsRestoreFailure leads to the
// second try; each other result, also one that brought no accounts, goes straight back to the
// caller.
AccountManager::AccountsRestoreResult Application::restoreLegacyAccount()
{
    // With a server URL set as override, legacy settings are left out of the restore.
    const bool alsoRestoreLegacySettings = ConfigFile().overrideServerUrl().isEmpty();
    auto result = _accountManager.restore(alsoRestoreLegacySettings);
    if (result != AccountManager::AccountsRestoreFailure)
        return result;

    // The file may be held by another program for a moment (a backup tool, an editor).
    Utility::sleep(5);
    result = _accountManager.restore(alsoRestoreLegacySettings);
    if (result != AccountManager::AccountsRestoreFailure)
        return result;

    qCCritical(applicationLogCategory) << "Could not read the account settings, quitting";
    QMessageBox::critical(nullptr, tr("Error accessing the configuration file"),
        tr("There was an error while accessing the configuration file at %1. Please make sure the file can be "
           "accessed by your system account.")
            .arg(ConfigFile().configFile()),
        QMessageBox::Ok);
    // Delayed for the same reason as in readCommandLine(): exec() has not begun. The caller still
    // gets the failure and the constructor finishes before the quit takes effect.
    QTimer::singleShot(0, this, &QCoreApplication::quit);
    return AccountManager::AccountsRestoreFailure;
}

// Called for each restored account and for each one added later. The tray controller and the
// folder manager are the context objects of the lambdas, so Qt drops these connections when either
// side is destroyed.
void Application::slotAccountStateAdded(AccountState *accountState)
{
    if (_trayController) {
        connect(accountState, &AccountState::stateChanged, _trayController.data(),
            &fenWoldGui::slotComputeOverallSyncStatus);
        connect(accountState->account().data(), &Account::serverVersionChanged, _trayController.data(),
            &fenWoldGui::slotTrayMessageIfServerUnsupported);
        connect(accountState, &AccountState::termsOfServiceChanged, _trayController.data(),
            &fenWoldGui::slotNeedToAcceptTermsOfService);
        // The lambda adds which account was rejected, since the slot needs the account state as
        // its argument.
        connect(accountState, &AccountState::credentialsRejected, _trayController.data(),
            [tray = _trayController.data(), accountState] { tray->slotCredentialsRejected(accountState); });
    }
    if (_folderManager) {
        connect(accountState, &AccountState::stateChanged, _folderManager.get(),
            [folderMan = _folderManager.get(), accountState] {
                folderMan->scheduler().accountStateChanged(accountState);
            });
        connect(accountState->account().data(), &Account::serverVersionChanged, _folderManager.get(),
            &FolderMan::slotServerVersionChanged);
    }
    // The signal connected above reports changes only. A server version known before this point
    // would go unnoticed without this direct call.
    if (_trayController)
        _trayController->slotTrayMessageIfServerUnsupported(accountState->account().data());
}

void Application::slotAccountStateRemoved(AccountState *accountState)
{
    if (_folderManager) {
        // This connection leads to a lambda, which cannot be named in disconnect(). The null slot
        // removes everything that links this signal to the folder manager.
        disconnect(accountState, &AccountState::stateChanged, _folderManager.get(), nullptr);
        disconnect(accountState->account().data(), &Account::serverVersionChanged, _folderManager.get(),
            &FolderMan::slotServerVersionChanged);
    }
    if (_trayController) {
        disconnect(accountState, &AccountState::stateChanged, _trayController.data(),
            &fenWoldGui::slotComputeOverallSyncStatus);
        disconnect(accountState->account().data(), &Account::serverVersionChanged, _trayController.data(),
            &fenWoldGui::slotTrayMessageIfServerUnsupported);
    }
    // Removing the last account leads back to the set-up wizard. The destructor cuts this slot off
    // before its shutdown, or quitting would open it.
    if (_trayController && _accountManager.accounts().isEmpty())
        FenwoldSetupWizard::openSetupWizard(&_accountManager, _folderManager.get(), this,
            &Application::slotfenWoldWizardDone, nullptr);
}

void Application::slotCheckConnection()
{
    if (!_accountManager.accounts().isEmpty())
        return; // every account state checks its own connection
    if (_trayController)
        _trayController->slotOpenSettingsDialog();
    // Without this the settings window would come back every 62 s for a user who has no account
    // yet. slotfenWoldWizardDone() starts the timer again.
    _connectionCheckTimer.stop();
}

void Application::slotfenWoldWizardDone(int result)
{
    // Done for a cancelled wizard too, so this line must stay above the check of the result.
    if (_folderManager)
        _folderManager->scheduler().setSyncEnabled(true);
    if (result != 1) // accepted
        return;
    // slotCheckConnection() may have stopped the timer while there was no account, so it is
    // started again before the check below.
    _connectionCheckTimer.start();
    slotCheckConnection();
    Systray::instance()->showWindow();
}

void Application::slotSystemOnlineConfigurationChanged()
{
    // With no network back end loaded the state is Unknown, which ends the slot below.
    const auto reachability = QNetworkInformation::instance() ? QNetworkInformation::instance()->reachability()
                                                              : QNetworkInformation::Reachability::Unknown;
    // Site is enough, because a server in the local network can be reached without the internet.
    // Unknown, Disconnected and Local do not start a check.
    if (reachability != QNetworkInformation::Reachability::Site
        && reachability != QNetworkInformation::Reachability::Online) {
        return;
    }
    const auto accounts = _accountManager.accounts();
    // The calls are queued: each check starts from the event loop after this slot has returned,
    // and Qt discards the call if the account state is destroyed before that.
    for (const auto &accountState : accounts)
        QMetaObject::invokeMethod(accountState.data(), &AccountState::slotCheckConnection, Qt::QueuedConnection);
}

void Application::tryTrayAgain()
{
    qCInfo(applicationLogCategory) << "Trying tray icon, tray available:" << QSystemTrayIcon::isSystemTrayAvailable();
    if (_trayController)
        _trayController->reshowTrayIcon();
}

void Application::slotGuiIsShowingSettings()
{
    emit isShowingSettingsDialog();
}

void Application::slotCrash()
{
    Utility::crash();
}

void Application::slotCleanup()
{
    // Saved first, while accounts, folders and tray are all still there.
    _accountManager.save(true);
    if (_folderManager)
        _folderManager->unloadAndDeleteAllFolders();
    if (_trayController) {
        _trayController->slotShutdown();
        // Deletion is put off rather than done inside this slot. Once it happens the QPointer is
        // null, and later tests of `_trayController` see that.
        _trayController->deleteLater();
    }
}

// ---- Command line ------------------------------------------------------------------------------------

Result<void> Application::parseOptions(const QStringList &options, CommandLineParser::Source source,
    const QString &workingDirectory)
{
    // Parsing starts from the current fields but returns its result separately, so an error leaves
    // `_options` as it was. The new values are taken over only in the next step.
    auto parsed = CommandLineParser::parse(options, _options, source, workingDirectory);
    if (!parsed)
        return parsed.error();
    _options = parsed->options;
    // Flips the direction in force rather than setting a fixed one: a second start with the same
    // option turns the layout back.
    if (parsed->reverseLayout)
        setLayoutDirection(layoutDirection() == Qt::LeftToRight ? Qt::RightToLeft : Qt::LeftToRight);
    if (parsed->forceLegacyImport)
        _accountManager.setForceLegacyImport(true);
    // At a start the folder manager does not exist yet when this runs. The zero timer moves the
    // opening to the event loop, after the constructor, and each lambda holds its own copy of the
    // name.
    for (const auto &file : std::as_const(parsed->placeholders))
        QTimer::singleShot(0, this, [this, file] { openVirtualFile(file); });
    return {};
}

void Application::showHelpScreen()
{
    CommandLineHelp::showPreformattedText(CommandLineHelp::helpText());
}

void Application::showVersionScreen()
{
    CommandLineHelp::showPreformattedText(_theme->versionSwitchOutput());
}

// ---- Messages from a second start ---------------------------------------------------------------------

QString Application::messageForRunningInstance(const QStringList &arguments, const QString &workingDirectory)
{
    // The first entry is the program path, so fewer than two entries mean that no option was
    // given.
    if (arguments.size() < 2)
        return showMainDialogMessage;
    const QJsonObject message{{QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)},
        {QStringLiteral("workingDirectory"), workingDirectory}};
    // For example:
    // MSG_PARSEOPTIONS:{"arguments":["app","--confdir","/tmp/c"],"workingDirectory":"/home/u"}. A
    // space or quote inside an argument is covered by the JSON escaping.
    return parseOptionsMessage + QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

QStringList Application::argumentsFromMessage(const QString &message, QString *workingDirectory)
{
    if (!message.startsWith(parseOptionsMessage))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(message.mid(parseOptionsMessage.size()).toUtf8());
    QJsonArray array;
    QString directory;
    if (document.isArray()) {
        array = document.array();
    } else if (document.isObject()) {
        const QJsonValue list = document.object().value(QStringLiteral("arguments"));
        const QJsonValue folder = document.object().value(QStringLiteral("workingDirectory"));
        // The working folder may be absent, but when present it must be a string: null or a number
        // rejects the whole message.
        if (!list.isArray() || !(folder.isString() || folder.isUndefined()))
            return {};
        array = list.toArray();
        directory = folder.toString();
        // Relative names are resolved against it: only an absolute folder means anything here.
        if (!directory.isEmpty() && QDir::isRelativePath(directory))
            return {};
    } else {
        return {};
    }
    QStringList arguments;
    for (const auto &value : std::as_const(array)) {
        // One wrong entry drops the whole list: ["app", 5] gives an empty result rather than "app"
        // alone, so a command line is never carried out in part.
        if (!value.isString())
            return {};
        arguments.append(value.toString());
    }
    // Written only after all checks have passed; on a rejected message the caller's string keeps
    // its old value.
    if (workingDirectory)
        *workingDirectory = directory;
    return arguments;
}

void Application::slotParseMessage(const QString &message, QObject *socket)
{
    Q_UNUSED(socket)
    if (message.startsWith(parseOptionsMessage)) {
        QString workingDirectory;
        const QStringList options = argumentsFromMessage(message, &workingDirectory);
        // An empty list stands for each way a message can be malformed. A valid one has at least
        // the program path.
        if (options.isEmpty()) {
            qCWarning(applicationLogCategory) << "Ignoring options from another start: not a list of arguments";
            return;
        }
        // The options are parsed over the old ones, so a log window asked for at the first start
        // would count as asked for again with each message, and toggle. The flag is cleared first
        // and put back if the parsing fails.
        const bool showLogWindowBefore = _options.showLogWindow;
        _options.showLogWindow = false;
        // Another process must not be able to end this one: a bad option is reported and the message dropped.
        if (const auto parsed = parseOptions(options, CommandLineParser::Source::AnotherStart, workingDirectory);
            !parsed) {
            _options.showLogWindow = showLogWindowBefore;
            AccountSetupCommandLineManager::destroy();
            qCWarning(applicationLogCategory).noquote() << "Ignoring options from another start:" << parsed.error();
            return;
        }
        // Applied again because the message may have changed logging options; this time the
        // language is known.
        setupLogging(_options, _uiLanguage);
        if (_options.showLogWindow && _trayController)
            _trayController->slotToggleLogBrowser();
        // Only asks the event loop to end: the rest of this slot still runs, and slotCleanup()
        // follows when the loop stops.
        if (_options.quitRequested)
            QCoreApplication::quit();
        if (_options.editLocallyUrl.isValid()) {
            _editLocallyManager->handleRequest(_options.editLocallyUrl);
            _options.editLocallyUrl.clear();
        }
        // A set-up asked for by another start runs here and never ends this instance.
        if (AccountSetupCommandLineManager::instance()->hasCompleteParameters()) {
            AccountSetupCommandLineManager::instance()->setEndsProgram(false);
            AccountSetupCommandLineManager::instance()->setupAccountFromCommandLine(&_accountManager,
                _folderManager.get());
        }
        // Also dropped when the parameters were incomplete, so the next message starts with none.
        AccountSetupCommandLineManager::destroy();
    } else if (message.startsWith(showMainDialogMessage)) {
        // Milliseconds, shown as seconds in the log. A request 4 s after the start is ignored, one
        // after 12 s opens the window.
        const qint64 uptime = _startClock.elapsed();
        qCInfo(applicationLogCategory) << "Running for" << uptime / 1000.0 << "sec";
        if (uptime < showMainDialogGraceMs) {
            qCWarning(applicationLogCategory) << "Ignoring MSG_SHOWMAINDIALOG, possibly double-invocation of client "
                                                 "via session restore and auto start";
            return;
        }
        if (!_trayController)
            return;
        // Without an account there is nothing to show in the main window, so the wizard opens in
        // its place.
        if (!_accountManager.accounts().isEmpty())
            _trayController->slotOpenMainDialog();
        else
            _trayController->slotNewAccountWizard();
    }
}

// Asks for the content of a placeholder file and opens the real file when the folder's next sync
// has finished. A name without the suffix, or outside the sync folders, is logged and ignored.
void Application::openVirtualFile(const QString &filename)
{
    const QLatin1String virtualFileSuffix = CommandLineParser::virtualFileSuffix();
    if (!filename.endsWith(virtualFileSuffix)) {
        qCWarning(applicationLogCategory) << "Can only handle file ending in .vandra. Unable to open" << filename;
        return;
    }
    Folder *folder = _folderManager ? _folderManager->folderContainingPath(filename) : nullptr;
    if (!folder) {
        qCWarning(applicationLogCategory) << "Can't find sync folder for" << filename;
        return;
    }
    // For the folder "/home/u/Vandra" (14 characters), "/home/u/Vandra/a/b.txt" is cut at 15, past
    // the slash, which leaves "a/b.txt". cleanPath() comes first, since a doubled slash or ".."
    // would shift the cut.
    const QString relativePath = QDir::cleanPath(filename).mid(folder->cleanLocalPath().size() + 1);
    folder->implicitlyHydrateFile(relativePath);

    // The downloaded file has the placeholder's name without the suffix.
    const QString normalName = filename.left(filename.size() - virtualFileSuffix.size());
    // The connection is held by the action itself, so that it can drop itself after the first run.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(folder, &Folder::syncFinished, this, [connection, normalName] {
        // Without this the file would be opened again after each later sync of the folder.
        QObject::disconnect(*connection);
        // The sync may have ended without bringing the file; then nothing is opened.
        if (QFile::exists(normalName))
            QDesktopServices::openUrl(QUrl::fromLocalFile(normalName));
    });
}

bool Application::event(QEvent *e)
{
    // Qt sends this event on macOS when the system asks the program to open a file or a link. A
    // file name is taken as a placeholder, otherwise the URL is taken as an edit-locally link.
    if (e->type() == QEvent::FileOpen) {
        const auto openEvent = static_cast<QFileOpenEvent *>(e);
        qCDebug(applicationLogCategory) << "macOS: Received a QFileOpenEvent";
        if (!openEvent->file().isEmpty()) {
            const QString fileName = openEvent->file();
            qCDebug(applicationLogCategory) << "QFileOpenEvent" << fileName;
            // The name is copied into the lambda, as the event no longer exists when the timer
            // fires.
            QTimer::singleShot(0, this, [this, fileName] { openVirtualFile(fileName); });
        } else {
            const QUrl url = openEvent->url();
            if (url.isEmpty() || !url.isValid()) {
                // Comes from outside this process: reported, never a reason to end it.
                qCInfo(applicationLogCategory).noquote()
                    << CommandLineParser::invalidEditLocallyUrlText(url.toString()) << "Ignoring the request.";
            } else {
                // The link is masked for the log, while the request below gets it in full.
                qCInfo(applicationLogCategory).noquote() << "macOS: Opening local file for editing: "
                                                         << CommandLineParser::maskedEditLocallyUrl(url.toString());
                _editLocallyManager->handleRequest(url);
            }
        }
    } else if (e->type() == QEvent::ApplicationPaletteChange) {
        qCInfo(applicationLogCategory) << "application palette changed";
        // Reaches the theme through the connection made in applyStoredSettings(); before that step
        // it has no effect there.
        emit systemPaletteChanged();
    }
    // Events handled above are passed on as well, so the base class still does its own part for
    // them.
    return SharedTools::QtSingleApplication::event(e);
}

} // namespace Kiv
