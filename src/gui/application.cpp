#include "application.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/proxyauthhandler.h"
#include "accounts/accountstate.h"
#include "accountsetupcommandlinemanager.h"
#include "activities/quickmanagers.h"
#include "config/configfile.h"
#include "config/logger.h"
#include "config/theme.h"
#include "creds/encryptionprompts.h"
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

#include <QAbstractEventDispatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QNetworkInformation>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QThread>
#include <QThreadPool>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace Kiv {

Q_LOGGING_CATEGORY(applicationLogCategory, "corvane.gui.application", QtInfoMsg)

namespace {

constexpr int connectionCheckIntervalMs = 62000;
constexpr int maxPoolThreads = 4;
constexpr int poolThreadExpiryMs = 5000;
// A show request this soon after start comes from session restore and autostart both starting us.
constexpr qint64 showMainDialogGraceMs = 10000;

const QLatin1String parseOptionsMessage("MSG_PARSEOPTIONS:");
const QLatin1String showMainDialogMessage("MSG_SHOWMAINDIALOG");
const QLatin1String virtualFileSuffix(".vandra");
const QLatin1String editLocallyScheme("cv://open");

/// Runs work once the event loop first waits for events: for what the start itself does not need.
void whenFirstIdle(QObject *context, std::function<void()> work)
{
    auto *dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher) {
        QTimer::singleShot(0, context, std::move(work));
        return;
    }
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, context,
        [connection, context, work = std::move(work)] {
            QObject::disconnect(*connection);
            QTimer::singleShot(0, context, work);
        });
}

// The edit-locally link carries a token that opens the user's file; it never reaches a log or a terminal.
QString maskedEditLocallyUrl(QString url)
{
    static const QRegularExpression token(QStringLiteral("([?&]token=)[^&#]*"));
    return url.replace(token, QStringLiteral("\\1") + Logger::secretMask());
}

QString invalidEditLocallyUrlText(const QString &entry)
{
    return QStringLiteral("The supplied url for local file editing '%1' is invalid!").arg(maskedEditLocallyUrl(entry));
}

// A link of the program's scheme reaches us from any web page: it is only ever a link, never an option
// nor an option's value.
bool isSchemeLink(const QString &argument)
{
    return argument.startsWith(QLatin1String("cv:"), Qt::CaseInsensitive);
}

// An option's value: the next entry, which must exist and must be neither a long option nor a link.
bool hasValue(const QStringList &options, qsizetype index)
{
    return index + 1 < options.size() && !options.at(index + 1).startsWith(QLatin1String("--"))
        && !isSchemeLink(options.at(index + 1));
}

// "--apppassword -" takes the secret from the first line of the standard input, so that it never shows in
// the process list. The list then carries the secret itself, as it is handed to a running instance.
Result<void> readSecretsFromStandardInput(QStringList &arguments)
{
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) != QLatin1String("--apppassword") || arguments.at(i + 1) != QLatin1String("-"))
            continue;
        QFile input;
        if (!input.open(stdin, QIODevice::ReadOnly))
            return QStringLiteral("Could not read the app password from the standard input");
        QByteArray line = input.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            return QStringLiteral("No app password on the standard input");
        arguments[i + 1] = QString::fromLocal8Bit(line);
        ++i;
    }
    return {};
}

// A placeholder named on the command line, as a path (relative ones against the caller's working folder)
// or as a "file:" URL, which file managers pass: its clean absolute path. Null when the argument names none.
QString placeholderPath(const QString &argument, const QString &workingDirectory)
{
    QString path = argument;
    if (argument.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const QUrl url(argument);
        if (!url.isValid() || !url.isLocalFile() || url.hasQuery() || url.hasFragment()
            || !(url.host().isEmpty() || url.host() == QLatin1String("localhost")))
            return {};
        path = url.toLocalFile();
    }
    if (!path.endsWith(virtualFileSuffix))
        return {};
    if (QDir::isRelativePath(path)) {
        if (workingDirectory.isEmpty())
            return {};
        path = QDir(workingDirectory).absoluteFilePath(path);
    }
    return QDir::cleanPath(path);
}

QString removeTrailingSlash(QString path)
{
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

constexpr int helpOptionWidth = 27;

QString helpLine(const QString &option, const QString &description)
{
    return QStringLiteral("  ") + option.leftJustified(helpOptionWidth, QLatin1Char(' ')) + QStringLiteral(": ")
        + description + QLatin1Char('\n');
}

QString continuationLine(const QString &text)
{
    return QString(2 + helpOptionWidth + 2, QLatin1Char(' ')) + text + QLatin1Char('\n');
}

} // namespace

Application::Application(int &argc, char **argv)
    : SharedTools::QtSingleApplication(Theme::instance()->appName(), argc, argv)
    , _theme(Theme::instance())
{
    _startClock.start();

    // Checksums, proxy look-ups, encryption and Qt's own image work share the global pool: a few threads
    // are enough for them, and idle ones go soon instead of holding their stacks and heaps.
    QThreadPool::globalInstance()->setMaxThreadCount(qBound(2, QThread::idealThreadCount(), maxPoolThreads));
    QThreadPool::globalInstance()->setExpiryTimeout(poolThreadExpiryMs);

    setOpenSslConfiguration(QCoreApplication::applicationDirPath());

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

    if (ConfigFile().exists()) {
        setupConfigFile();
    } else {
        setApplicationName(_theme->appNameGUI());
        const QString source = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            + QLatin1Char('/') + QStringLiteral("vandra");
        setApplicationName(_theme->appName());
        moveOldConfigDirectory(source);
    }

    _commandLine = QCoreApplication::arguments();
    if (const auto read = readSecretsFromStandardInput(_commandLine); !read)
        exitWithUsageError(read.error());
    if (const auto parsed = parseOptions(_commandLine); !parsed)
        exitWithUsageError(parsed.error());

    if (_options.helpRequested || _options.versionRequested)
        return;
    // The theme may have been made before the application and its palette existed. After the text-only
    // starts, whose output is the text alone.
    _theme->systemPaletteHasChanged();

    if (_options.quitRequested) {
        QTimer::singleShot(0, this, &QCoreApplication::quit);
        return;
    }

    if (isRunning())
        return;
    if (!_options.confDir.isNull() && !ConfigFile::setConfDir(_options.confDir))
        exitWithUsageError(QStringLiteral("Invalid path passed to --confdir"));

    setupLogging();
    qCInfo(applicationLogCategory) << "Desktop entry:" << desktopFileName() + QStringLiteral(".desktop");
    setupTranslations();
    if (!configVersionMigration())
        qCWarning(applicationLogCategory) << "Config version migration was not possible.";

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
        if (!_options.languageOverride.isNull()) {
            cfg.setLanguage(_options.languageOverride);
            overridden = true;
        }
        // Only an explicit "--isvfsenabled" replaces the stored choice.
        if (const auto setup = AccountSetupCommandLineManager::instance(); setup->isVfsEnabledGiven())
            cfg.setVfsEnabled(setup->isVfsEnabled());
        if (overridden) {
            qCInfo(applicationLogCategory) << "Command-line overrides stored, exiting";
            std::fflush(stderr);
            std::exit(0);
        }
    }

    if (AbstractNetworkJob::httpTimeout() == 0)
        AbstractNetworkJob::setHttpTimeout(ConfigFile().timeout());

    if (_theme->showVirtualFilesOption() && bestAvailableVfsMode() == Vfs::Off)
        qCWarning(applicationLogCategory) << "Theme wants to show vfs mode, but no vfs plugins are available";
    if (isVfsPluginAvailable(Vfs::WindowsCfApi))
        qCInfo(applicationLogCategory) << "VFS windows plugin is available";
    if (isVfsPluginAvailable(Vfs::WithSuffix))
        qCInfo(applicationLogCategory) << "VFS suffix plugin is available";

    _theme->setSystrayUseMonoIcons(ConfigFile().monoIcons());
    connect(this, &Application::systemPaletteChanged, _theme, &Theme::systemPaletteHasChanged);

    _shellExtensionsServer = std::make_unique<ShellExtensionsServer>();
    EncryptionPrompts::install();
    auto *accountDialogs = new AccountDialogs(this);
    AccountManager::setUiDelegate(accountDialogs);
    ProxyAuthHandler::instance()->setUiDelegate(accountDialogs);
    connect(accountDialogs, &AccountDialogs::lockFileError, this,
        [](const QString &message) { emit Systray::instance()->showErrorMessageDialog(message); });

    connect(this, &SharedTools::QtSingleApplication::messageReceived, this, &Application::slotParseMessage);

    setupAccountsAndFolders();

    setQuitOnLastWindowClosed(false);

    _trayController = new fenWoldGui(this);
    _trayController->setSocketApi(_socketApi.get());
    _trayController->setEditLocallyManager(_editLocallyManager.get());
    connect(_trayController.data(), &fenWoldGui::accountWizardDone, this, &Application::slotfenWoldWizardDone);
    connect(_theme, &Theme::systrayUseMonoIconsChanged, _trayController.data(),
        &fenWoldGui::slotComputeOverallSyncStatus);
    if (_options.showLogWindow)
        _trayController->slotToggleLogBrowser();

    _proxy.setupQtProxyFromConfig();

    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &Application::slotAccountStateAdded);
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, &Application::slotAccountStateRemoved);
    const auto accounts = AccountManager::instance()->accounts();
    for (const auto &accountState : accounts)
        slotAccountStateAdded(accountState.data());

    connect(&_connectionCheckTimer, &QTimer::timeout, this, &Application::slotCheckConnection);
    _connectionCheckTimer.setInterval(connectionCheckIntervalMs);
    _connectionCheckTimer.start();
    QTimer::singleShot(0, this, &Application::slotCheckConnection);

    // Loading the back end (a plug-in and a system bus connection) can wait until the program is up.
    whenFirstIdle(this, [this] {
        if (QNetworkInformation::loadDefaultBackend() && QNetworkInformation::instance()) {
            connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
                &Application::slotSystemOnlineConfigurationChanged);
        }
    });

    connect(this, &QCoreApplication::aboutToQuit, this, &Application::slotCleanup);
    connect(_trayController.data(), &fenWoldGui::isShowingSettingsDialog, this, &Application::slotGuiIsShowingSettings);

    _trayController->createTrayWindow();

    if (_options.editLocallyUrl.isValid()) {
        _editLocallyManager->handleRequest(_options.editLocallyUrl);
        _options.editLocallyUrl.clear();
    }

    if (AccountSetupCommandLineManager::instance()->hasCompleteParameters())
        AccountSetupCommandLineManager::instance()->setupAccountFromCommandLine();
    AccountSetupCommandLineManager::destroy();
}

Application::~Application()
{
    AccountManager::setUiDelegate(nullptr);
    ProxyAuthHandler::instance()->setUiDelegate(nullptr);
    if (_folderManager)
        _folderManager->unloadAndDeleteAllFolders();
    // Shutting the account list down must not open the wizard for the last account.
    disconnect(AccountManager::instance(), &AccountManager::accountRemoved, this,
        &Application::slotAccountStateRemoved);
    AccountManager::instance()->shutdown();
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
    if (QFileInfo(path).isFile())
        qputenv("OPENSSL_CONF", path.toLocal8Bit());
}

// ---- Accounts and folders ----------------------------------------------------------------------------

void Application::setupAccountsAndFolders()
{
    _folderManager = std::make_unique<FolderMan>();
    QuickManagers::set(AccountManager::instance(), _folderManager.get());
    _socketApi = std::make_unique<SocketApi>(_folderManager.get());
    _editLocallyManager = std::make_unique<EditLocallyManager>(AccountManager::instance(), _folderManager.get());
    _folderDialogs = std::make_unique<FolderDialogs>();
    _folderManager->setUiDelegate(_folderDialogs.get());
    ConfigFile().setMigrationPhase(ConfigFile::SetupUsers);
    const auto restoreResult = restoreLegacyAccount();
    const auto accounts = AccountManager::instance()->accounts();

    if (restoreResult == AccountManager::AccountsRestoreSuccessFromLegacyVersion || !accounts.isEmpty()) {
        ConfigFile().setMigrationPhase(ConfigFile::SetupFolders);
        const int foldersListSize = _folderManager->setupFolders();
        _folderManager->setSyncEnabled(true);

        QStringList names;
        for (const auto &accountState : accounts)
            names.append(QStringLiteral("- ") + accountState->account()->prettyName());

        // A first start without any legacy configuration also ends in the legacy branch of the
        // restore: tell the user about an import only when something was imported.
        if (restoreResult == AccountManager::AccountsRestoreSuccessFromLegacyVersion && !accounts.isEmpty()
            && _theme->displayLegacyImportDialog() && !AccountManager::instance()->forceLegacyImport()) {
            const QString accountsText = accounts.size() == 1
                ? tr("1 account")
                : tr("%1 accounts", "number of accounts imported").arg(accounts.size());
            const QString foldersText = foldersListSize == 1
                ? tr("1 folder")
                : tr("%1 folders", "number of folders imported").arg(foldersListSize);
            const QString text = tr("Imported %1 and %2 from a legacy desktop client.\n%3",
                "number of accounts and folders imported. list of users.")
                                     .arg(accountsText, foldersText, names.join(QLatin1Char('\n')));
            qCInfo(applicationLogCategory) << "Showing the legacy import message:" << accounts.size() << "account(s),"
                                           << foldersListSize << "folder(s)";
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

AccountManager::AccountsRestoreResult Application::restoreLegacyAccount()
{
    const bool alsoRestoreLegacySettings = ConfigFile().overrideServerUrl().isEmpty();
    auto result = AccountManager::instance()->restore(alsoRestoreLegacySettings);
    if (result != AccountManager::AccountsRestoreFailure)
        return result;

    // The file may be held by another program for a moment (a backup tool, an editor).
    Utility::sleep(5);
    result = AccountManager::instance()->restore(alsoRestoreLegacySettings);
    if (result != AccountManager::AccountsRestoreFailure)
        return result;

    qCCritical(applicationLogCategory) << "Could not read the account settings, quitting";
    QMessageBox::critical(nullptr, tr("Error accessing the configuration file"),
        tr("There was an error while accessing the configuration file at %1. Please make sure the file can be "
           "accessed by your system account.")
            .arg(ConfigFile().configFile()),
        QMessageBox::Ok);
    QTimer::singleShot(0, this, &QCoreApplication::quit);
    return AccountManager::AccountsRestoreFailure;
}

void Application::slotAccountStateAdded(AccountState *accountState)
{
    if (_trayController) {
        connect(accountState, &AccountState::stateChanged, _trayController.data(),
            &fenWoldGui::slotComputeOverallSyncStatus);
        connect(accountState->account().data(), &Account::serverVersionChanged, _trayController.data(),
            &fenWoldGui::slotTrayMessageIfServerUnsupported);
        connect(accountState, &AccountState::termsOfServiceChanged, _trayController.data(),
            &fenWoldGui::slotNeedToAcceptTermsOfService);
        connect(accountState, &AccountState::credentialsRejected, _trayController.data(),
            [tray = _trayController.data(), accountState] { tray->slotCredentialsRejected(accountState); });
    }
    if (_folderManager) {
        connect(accountState, &AccountState::stateChanged, _folderManager.get(), &FolderMan::slotAccountStateChanged);
        connect(accountState->account().data(), &Account::serverVersionChanged, _folderManager.get(),
            &FolderMan::slotServerVersionChanged);
    }
    if (_trayController)
        _trayController->slotTrayMessageIfServerUnsupported(accountState->account().data());
}

void Application::slotAccountStateRemoved(AccountState *accountState)
{
    if (_folderManager) {
        disconnect(accountState, &AccountState::stateChanged, _folderManager.get(),
            &FolderMan::slotAccountStateChanged);
        disconnect(accountState->account().data(), &Account::serverVersionChanged, _folderManager.get(),
            &FolderMan::slotServerVersionChanged);
    }
    if (_trayController) {
        disconnect(accountState, &AccountState::stateChanged, _trayController.data(),
            &fenWoldGui::slotComputeOverallSyncStatus);
        disconnect(accountState->account().data(), &Account::serverVersionChanged, _trayController.data(),
            &fenWoldGui::slotTrayMessageIfServerUnsupported);
    }
    if (_trayController && AccountManager::instance()->accounts().isEmpty())
        FenwoldSetupWizard::openSetupWizard(this, &Application::slotfenWoldWizardDone, nullptr);
}

void Application::slotCheckConnection()
{
    if (!AccountManager::instance()->accounts().isEmpty())
        return; // every account state checks its own connection
    if (_trayController)
        _trayController->slotOpenSettingsDialog();
    _connectionCheckTimer.stop();
}

void Application::slotfenWoldWizardDone(int result)
{
    if (_folderManager)
        _folderManager->setSyncEnabled(true);
    if (result != 1) // accepted
        return;
    _connectionCheckTimer.start();
    slotCheckConnection();
    Systray::instance()->showWindow();
}

void Application::slotSystemOnlineConfigurationChanged()
{
    const auto reachability = QNetworkInformation::instance() ? QNetworkInformation::instance()->reachability()
                                                              : QNetworkInformation::Reachability::Unknown;
    if (reachability != QNetworkInformation::Reachability::Site
        && reachability != QNetworkInformation::Reachability::Online) {
        return;
    }
    const auto accounts = AccountManager::instance()->accounts();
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
    AccountManager::instance()->save(true);
    if (_folderManager)
        _folderManager->unloadAndDeleteAllFolders();
    if (_trayController) {
        _trayController->slotShutdown();
        _trayController->deleteLater();
    }
}

// ---- Command line ------------------------------------------------------------------------------------

Result<void> Application::parseOptions(const QStringList &options, OptionSource source, const QString &workingDirectory)
{
    const QString callerDirectory = source == OptionSource::ThisStart && workingDirectory.isEmpty()
        ? QDir::currentPath()
        : workingDirectory;
    // Work on a copy and collect the immediate effects, so a list with an error changes nothing.
    Options parsed = _options;
    QString confDir;
    bool reverse = false;
    bool forceLegacyImport = false;
    QStringList virtualFiles;

    for (qsizetype i = 1; i < options.size(); ++i) {
        const QString &option = options.at(i);
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            parsed.helpRequested = true;
            break;
        } else if (option == QLatin1String("--quit") || option == QLatin1String("-q")) {
            parsed.quitRequested = true;
        } else if (option == QLatin1String("--logwindow") || option == QLatin1String("-l")) {
            parsed.showLogWindow = true;
        } else if (option == QLatin1String("--logfile")) {
            if (!hasValue(options, i))
                return QStringLiteral("Log file not specified");
            parsed.logFile = options.at(++i);
        } else if (option == QLatin1String("--logdir")) {
            if (!hasValue(options, i))
                return QStringLiteral("Log dir not specified");
            parsed.logDir = options.at(++i);
        } else if (option == QLatin1String("--logexpire")) {
            if (!hasValue(options, i))
                return QStringLiteral("Log expiration not specified");
            parsed.logExpireHours = options.at(++i).toInt();
        } else if (option == QLatin1String("--logflush")) {
            parsed.logFlush = true;
        } else if (option == QLatin1String("--logdebug") || option == QLatin1String("--debug")) {
            parsed.logDebug = true;
        } else if (option == QLatin1String("--confdir")) {
            if (!hasValue(options, i))
                return QStringLiteral("Path for confdir not specified");
            confDir = options.at(++i);
        } else if (option == QLatin1String("--background")) {
            parsed.backgroundMode = true;
        } else if (option == QLatin1String("--version") || option == QLatin1String("-v")) {
            parsed.versionRequested = true;
        } else if (option == QLatin1String("--reverse")) {
            reverse = !reverse;
        } else if (isSchemeLink(option)) {
            parsed.editLocallyUrl = QUrl::fromUserInput(option);
            if (!option.startsWith(editLocallyScheme, Qt::CaseInsensitive) || !parsed.editLocallyUrl.isValid()) {
                const QString error = invalidEditLocallyUrlText(option);
                qCInfo(applicationLogCategory).noquote() << error;
                return error;
            }
        } else if (const QString placeholder = placeholderPath(option, callerDirectory); !placeholder.isEmpty()) {
            virtualFiles.append(placeholder);
        } else if (option.endsWith(virtualFileSuffix)) {
            // A relative name from a start that did not say where it was started.
            qCWarning(applicationLogCategory)
                << "Can't find the placeholder" << option << "without the working folder of the start that named it";
        } else if (option == QLatin1String("--overrideserverurl")) {
            const QString error = QStringLiteral("Invalid URL passed to --overrideserverurl");
            if (!hasValue(options, i))
                return error;
            const QString value = options.at(++i);
            if (!(value.startsWith(QLatin1String("http://")) || value.startsWith(QLatin1String("https://")))
                || !QUrl::fromUserInput(value).isValid()) {
                return error;
            }
            parsed.overrideServerUrl = value;
        } else if (option == QLatin1String("--overridelocaldir")) {
            if (!hasValue(options, i))
                return QStringLiteral("Invalid URL passed to --overridelocaldir");
            parsed.overrideLocalDir = options.at(++i);
        } else if (option == QLatin1String("--set-language")) {
            if (hasValue(options, i)) {
                parsed.languageOverride = options.at(++i);
                if (parsed.languageOverride.isNull())
                    parsed.languageOverride = QStringLiteral("");
            }
        } else if (option == QLatin1String("--forcelegacyconfigimport")) {
            forceLegacyImport = true;
        } else {
            QString error;
            if (AccountSetupCommandLineManager::instance()->parseOption(option, options, i, error))
                continue;
            if (!error.isEmpty())
                return error;
            // An unknown spelling such as "--apppassword=<secret>" must not carry the secret into a log.
            return QStringLiteral("Unrecognized option '") + Logger::maskedArguments({option}).constFirst()
                + QLatin1Char('\'');
        }
    }

    // A running instance keeps its configuration: a second start must not move it elsewhere.
    if (!confDir.isNull() && source == OptionSource::AnotherStart) {
        qCWarning(applicationLogCategory)
            << "Ignoring --confdir from another start: the running instance keeps" << ConfigFile().configPath();
        confDir.clear();
    }
    // Only checked here: a start that hands over to the running instance creates nothing.
    if (!confDir.isNull() && (confDir.isEmpty() || (QFileInfo::exists(confDir) && !QFileInfo(confDir).isDir())))
        return QStringLiteral("Invalid path passed to --confdir");
    parsed.confDir = confDir;

    _options = parsed;
    if (reverse)
        setLayoutDirection(layoutDirection() == Qt::LeftToRight ? Qt::RightToLeft : Qt::LeftToRight);
    if (forceLegacyImport)
        AccountManager::instance()->setForceLegacyImport(true);
    for (const auto &file : std::as_const(virtualFiles))
        QTimer::singleShot(0, this, [this, file] { openVirtualFile(file); });
    return {};
}

QString Application::usageHint()
{
    static const QString programName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return QStringLiteral("Try '") + programName + QStringLiteral(" --help' for more information");
}

void Application::exitWithUsageError(const QString &message)
{
    std::fputs(qPrintable(message + QLatin1Char('\n') + usageHint() + QLatin1Char('\n')), stderr);
    std::fflush(stderr);
    std::exit(1);
}

QString Application::helpText()
{
    const Theme *theme = Theme::instance();
    QString text = theme->appName() + QStringLiteral(" version ") + theme->version() + QLatin1Char('\n');
    text += QStringLiteral("File synchronisation desktop utility.") + QStringLiteral("\n\n");
    text += QStringLiteral("Options:\n");
    text += helpLine(QStringLiteral("--help, -h"), QStringLiteral("show this help screen."));
    text += helpLine(QStringLiteral("--version, -v"), QStringLiteral("show version information."));
    text += helpLine(QStringLiteral("--quit, -q"), QStringLiteral("quit the running instance."));
    text += helpLine(QStringLiteral("--logwindow, -l"), QStringLiteral("open a window to show log output."));
    text += helpLine(QStringLiteral("--logfile <filename>"), QStringLiteral("write log output to file <filename>."));
    text += helpLine(QStringLiteral("--logdir <name>"), QStringLiteral("write each sync log output in a new file"));
    text += continuationLine(QStringLiteral("in folder <name>."));
    text += helpLine(QStringLiteral("--logexpire <hours>"), QStringLiteral("remove logs older than <hours> hours"));
    text += continuationLine(QStringLiteral("(to be used with --logdir)."));
    text += helpLine(QStringLiteral("--logflush"), QStringLiteral("flush the log file after every write."));
    text += helpLine(QStringLiteral("--logdebug"), QStringLiteral("also output debug-level messages in the log."));
    text += helpLine(QStringLiteral("--confdir <dirname>"), QStringLiteral("use the given configuration folder."));
    text += helpLine(QStringLiteral("--background"), QStringLiteral("launch the application in the background."));
    text += helpLine(QStringLiteral("--overrideserverurl <url>"),
        QStringLiteral("specify a server URL to use for the force override to be used in the account setup wizard."));
    text += helpLine(QStringLiteral("--overridelocaldir <path>"),
        QStringLiteral("specify a local dir to be used in the account setup wizard."));
    text += helpLine(QStringLiteral("--userid <id>"),
        QStringLiteral("user id (username as on the server) to pass when creating an account via command-line."));
    text += helpLine(QStringLiteral("--apppassword <secret>"),
        QStringLiteral("app password to pass when creating an account via command-line;"));
    text += continuationLine(QStringLiteral("\"-\" reads it from the first line of the standard input."));
    text += helpLine(QStringLiteral("--set-language <lang>"),
        QStringLiteral("specify a language to use for the client, regardless of the OS language."));
    text += helpLine(QStringLiteral("--localdirpath <path>"),
        QStringLiteral(
            "(optional) path where to create a local sync folder when creating an account via command-line."));
    text += helpLine(QStringLiteral("--isvfsenabled <1|0>"),
        QStringLiteral("whether to set a VFS or non-VFS folder (1 for 'yes' or 0 for 'no') when creating an account "
                       "via command-line."));
    text += helpLine(QStringLiteral("--remotedirpath <path>"),
        QStringLiteral("(optional) path to a remote subfolder when creating an account via command-line."));
    text += helpLine(QStringLiteral("--serverurl <url>"),
        QStringLiteral("a server URL to use when creating an account via command-line."));
    text += helpLine(QStringLiteral("--forcelegacyconfigimport"),
        QStringLiteral("forcefully import account configurations from legacy clients (if available)."));
    text += helpLine(QStringLiteral("--reverse"), QStringLiteral("use a reverse layout direction."));
    text += QLatin1Char('\n');
    return text;
}

void Application::showHelpScreen()
{
    showPreformattedText(helpText());
}

void Application::showVersionScreen()
{
    showPreformattedText(_theme->versionSwitchOutput());
}

void Application::showPreformattedText(const QString &text)
{
    qCDebug(applicationLogCategory).noquote() << "Showing text:" << text;
    std::fputs(text.toLocal8Bit().constData(), stdout);
    if (!text.endsWith(QLatin1Char('\n')))
        std::fputc('\n', stdout);
    std::fflush(stdout);
}

// ---- Configuration, logging, translations -------------------------------------------------------------

void Application::setupConfigFile()
{
    setApplicationName(_theme->appNameGUI());
    setApplicationName(_theme->appName());
    // On this platform the application data location is where the program keeps its data (sync-run
    // logs), never an older configuration folder, so nothing is moved from it.
    qCDebug(applicationLogCategory) << "Configuration found at" << ConfigFile().configPath();
}

void Application::moveOldConfigDirectory(const QString &sourcePath)
{
    const QString source = removeTrailingSlash(sourcePath);
    if (!QFileInfo(source).isDir())
        return;
    const QString target = removeTrailingSlash(ConfigFile().configPath());
    // Where the older location is the current one, a move would only fail file by file.
    if (QFileInfo(source).canonicalFilePath() == QFileInfo(target).canonicalFilePath())
        return;

    qCInfo(applicationLogCategory) << "Migrating old config from" << source << "to" << target;
    if (QFile::rename(source, target))
        return;

    qCWarning(applicationLogCategory) << "Failed to move the old config directory to its new location (" << source
                                      << "to" << target << ")";
    if (!QFileInfo(target).isDir() && !QDir().mkdir(target))
        return;
    const QStringList files = QDir(source).entryList(QDir::Files, QDir::Unsorted);
    qCInfo(applicationLogCategory) << "Will move the individual files" << files;
    for (const auto &name : files) {
        if (!QFile::rename(source + QLatin1Char('/') + name, target + QLatin1Char('/') + name))
            qCWarning(applicationLogCategory) << "Fallback move of " << name << "also failed";
    }
}

void Application::setupLogging()
{
    Logger *logger = Logger::instance();
    const ConfigFile cfg;
    logger->setLogFile(_options.logFile);
    if (_options.logFile.isEmpty())
        logger->setLogDir(_options.logDir.isEmpty() ? cfg.logDir() : _options.logDir);
    logger->setLogExpire(_options.logExpireHours > 0 ? _options.logExpireHours : cfg.logExpire());
    logger->setLogFlush(_options.logFlush || cfg.logFlush());
    logger->setLogDebug(_options.logDebug || cfg.logDebug());
    if (!logger->isLoggingToFile() && cfg.automaticLogDir())
        logger->setupTemporaryFolderLogDir();
    logger->enterNextLogFile(QStringLiteral("corvane.log"), Logger::Log);
    logger->enterNextLogFile(QStringLiteral("permanent_delete.log"), Logger::DeleteLog);

    qCInfo(applicationLogCategory) << "##################" << _theme->appName() << "locale:" << QLocale::system().name()
                                   << "ui_lang:" << property("ui_lang") << "version:" << _theme->version()
                                   << "os:" << Utility::platformName();
    qCInfo(applicationLogCategory) << "Arguments:" << Logger::maskedArguments(QCoreApplication::arguments());
}

QString Application::applicationTrPath()
{
    const QString programDir = QCoreApplication::applicationDirPath();
    const QString buildLocation = programDir + QStringLiteral("/../src/gui/");
    const QString besideProgram = programDir + QStringLiteral("/i18n/");
    if (QFileInfo(buildLocation).isDir()) {
        qCWarning(applicationLogCategory) << "Running from build location! Translations may be incomplete!";
        // The build writes the catalogues beside the program; the source-tree folder holds none.
        return QFileInfo(besideProgram).isDir() ? besideProgram : buildLocation;
    }
    if (QFileInfo(besideProgram).isDir())
        return besideProgram;
    // Installed: the catalogues live in the data folder of the program's prefix.
    return QDir::cleanPath(programDir + QLatin1Char('/') + QStringLiteral(VANDRA_I18NDIR_FROM_BINDIR))
        + QLatin1Char('/');
}

void Application::setupTranslations()
{
    const QStringList uiLanguages = QLocale::system().uiLanguages();
    qCInfo(applicationLogCategory) << "System UI languages are:" << uiLanguages;

    QString language = ConfigFile().language();
    if (language.isEmpty())
        language = _theme->enforcedLocale();
    if (language.isEmpty() && !uiLanguages.isEmpty())
        language = QString(uiLanguages.first()).replace(QLatin1Char('-'), QLatin1Char('_'));
    if (language == QLatin1String("zh_Hans"))
        language = QStringLiteral("zh_CN");
    else if (language == QLatin1String("zh_Hant"))
        language = QStringLiteral("zh_TW");
    qCInfo(applicationLogCategory) << "selected application language:" << language;

    auto translator = new QTranslator(this);
    auto qtTranslator = new QTranslator(this);
    auto qtkeychainTranslator = new QTranslator(this);

    const QString trPath = applicationTrPath();
    if (!QFileInfo(trPath).isDir()) {
        qCWarning(applicationLogCategory)
            << trPath << "folder containing translations is missing. Impossible to load translations";
        return;
    }

    // The source texts are English with "(s)" plurals and client_en holds their plural forms. Installed
    // first, it also serves the texts another language's catalogue (or a missing one) leaves in English.
    auto pluralTranslator = new QTranslator(this);
    if (pluralTranslator->load(QStringLiteral("client_en"), trPath))
        installTranslator(pluralTranslator);

    const QString trFile = QStringLiteral("client_") + language;
    qCDebug(applicationLogCategory) << "trying to load" << language << "in" << trFile << "from" << trPath;
    if (translator->load(trFile, trPath) || language.startsWith(QLatin1String("en"))) {
        qCInfo(applicationLogCategory) << "Using" << language << "translation";
        setProperty("ui_lang", language);

        const QString qtTrPath = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        const QString qtTrFile = QStringLiteral("qt_") + language;
        const QString qtBaseTrFile = QStringLiteral("qtbase_") + language;
        if (!qtTranslator->load(qtTrFile, qtTrPath) && !qtTranslator->load(qtTrFile, trPath)
            && !qtTranslator->load(qtBaseTrFile, qtTrPath) && !qtTranslator->load(qtBaseTrFile, trPath)) {
            qCDebug(applicationLogCategory) << "impossible to load Qt translation catalog" << qtBaseTrFile;
        }
        const QString qtkeychainTrFile = QStringLiteral("qtkeychain_") + language;
        if (!qtkeychainTranslator->load(qtkeychainTrFile, qtTrPath)
            && !qtkeychainTranslator->load(qtkeychainTrFile, trPath)) {
            qCDebug(applicationLogCategory) << "impossible to load QtKeychain translation catalog" << qtkeychainTrFile;
        }
        for (QTranslator *t : {translator, qtTranslator, qtkeychainTranslator}) {
            if (!t->isEmpty())
                installTranslator(t);
        }
    } else {
        qCWarning(applicationLogCategory) << "translation catalog failed to load";
        qCDebug(applicationLogCategory) << "folder content" << QDir(trPath).entryList().join(QStringLiteral(", "));
    }

    if (property("ui_lang").isNull())
        setProperty("ui_lang", QStringLiteral("C"));
}

bool Application::configVersionMigration()
{
    ConfigFile configFile;
    if (!configFile.shouldTryToMigrate()) {
        qCInfo(applicationLogCategory)
            << "This is not an upgrade/downgrade/migration. Proceed to read current application config file.";
        configFile.setMigrationPhase(ConfigFile::Done);
        // A first start stamps its version, so that the next start is not taken for an upgrade.
        if (configFile.clientVersionString().isEmpty())
            configFile.setClientVersionString(_theme->version());
        return false;
    }

    configFile.setMigrationPhase(ConfigFile::SetupConfigFile);
    QStringList deleteKeys;
    QStringList ignoreKeys;
    AccountManager::instance()->backwardMigrationSettingsKeys(&deleteKeys, &ignoreKeys);
    FolderMan::backwardMigrationSettingsKeys(&deleteKeys, &ignoreKeys);

    configFile.setClientPreviousVersionString(configFile.clientVersionString());
    qCDebug(applicationLogCategory) << "Migration is in progress:" << configFile.isMigrationInProgress();

    const bool isDowngrade = configFile.isDowngrade();
    if (configFile.isUpgrade() || isDowngrade) {
        qCInfo(applicationLogCategory) << "Version changed. Removing updater settings from config.";
        configFile.cleanUpdaterConfiguration();
    } else if (deleteKeys.isEmpty()) {
        return true;
    }

    // An entry the user made is written again for this program; none is made unasked.
    if (Utility::hasLaunchOnStartup(_theme->appName()))
        Utility::setLaunchOnStartup(_theme->appName(), _theme->appNameGUI(), configFile.launchOnSystemStartup());
    configFile.setPromptDeleteFiles(false);

    QStringList backupFiles;
    const QString configPath = configFile.configPath();
    const QStringList cfgFiles = QDir(configPath).entryList({QStringLiteral("*.cfg")}, QDir::Files);
    for (const auto &fileName : cfgFiles) {
        const QString backupName = configFile.backup(fileName);
        if (!backupName.isEmpty())
            backupFiles.append(backupName);
        const QString oldPath = configPath + fileName;
        const QString newPath = configFile.configFile();
        if (QFileInfo(oldPath).absoluteFilePath() != QFileInfo(newPath).absoluteFilePath()
            && !QFile::rename(oldPath, newPath)) {
            qCWarning(applicationLogCategory)
                << "Failed to rename configuration file from" << oldPath << "to" << newPath;
        }
    }

    if (configFile.showConfigBackupWarning() && !backupFiles.isEmpty()) {
        const QString versionText = isDowngrade ? tr("newer", "newer software version")
                                                : tr("older", "older software version");
        const QString actionText = deleteKeys.isEmpty() ? tr("ignoring") : tr("deleting");
        QMessageBox box(QMessageBox::Warning, QStringLiteral("VANDRA"),
            tr("Some settings were configured in %1 versions of this client and use features that are not available "
               "in this version.<br><br>Continuing will mean <b>%2 these settings</b>.<br><br>The current "
               "configuration file was already backed up to <i>%3</i>.")
                .arg(versionText, actionText, backupFiles.join(QStringLiteral("<br>"))));
        box.addButton(tr("Quit"), QMessageBox::AcceptRole);
        QPushButton *continueButton = box.addButton(tr("Continue"), QMessageBox::DestructiveRole);
        box.exec();
        if (box.clickedButton() != continueButton) {
            QTimer::singleShot(0, this, &QCoreApplication::quit);
            return false;
        }
    }

    if (!deleteKeys.isEmpty()) {
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("foo"));
        settings->endGroup();
        for (const auto &key : std::as_const(deleteKeys)) {
            settings->remove(key);
            qCInfo(applicationLogCategory) << "Migration: removed" << key << "key from settings.";
        }
    }

    configFile.setClientVersionString(_theme->version());
    return true;
}

// ---- Messages from a second start ---------------------------------------------------------------------

QString Application::messageForRunningInstance(const QStringList &arguments, const QString &workingDirectory)
{
    if (arguments.size() < 2)
        return showMainDialogMessage;
    const QJsonObject message{{QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)},
        {QStringLiteral("workingDirectory"), workingDirectory}};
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
        if (!value.isString())
            return {};
        arguments.append(value.toString());
    }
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
        if (options.isEmpty()) {
            qCWarning(applicationLogCategory) << "Ignoring options from another start: not a list of arguments";
            return;
        }
        const bool showLogWindowBefore = _options.showLogWindow;
        _options.showLogWindow = false;
        // Another process must not be able to end this one: a bad option is reported and the message dropped.
        if (const auto parsed = parseOptions(options, OptionSource::AnotherStart, workingDirectory); !parsed) {
            _options.showLogWindow = showLogWindowBefore;
            AccountSetupCommandLineManager::destroy();
            qCWarning(applicationLogCategory).noquote() << "Ignoring options from another start:" << parsed.error();
            return;
        }
        setupLogging();
        if (_options.showLogWindow && _trayController)
            _trayController->slotToggleLogBrowser();
        if (_options.quitRequested)
            QCoreApplication::quit();
        if (_options.editLocallyUrl.isValid()) {
            _editLocallyManager->handleRequest(_options.editLocallyUrl);
            _options.editLocallyUrl.clear();
        }
        // A set-up asked for by another start runs here and never ends this instance.
        if (AccountSetupCommandLineManager::instance()->hasCompleteParameters()) {
            AccountSetupCommandLineManager::instance()->setEndsProgram(false);
            AccountSetupCommandLineManager::instance()->setupAccountFromCommandLine();
        }
        AccountSetupCommandLineManager::destroy();
    } else if (message.startsWith(showMainDialogMessage)) {
        const qint64 uptime = _startClock.elapsed();
        qCInfo(applicationLogCategory) << "Running for" << uptime / 1000.0 << "sec";
        if (uptime < showMainDialogGraceMs) {
            qCWarning(applicationLogCategory) << "Ignoring MSG_SHOWMAINDIALOG, possibly double-invocation of client "
                                                 "via session restore and auto start";
            return;
        }
        if (!_trayController)
            return;
        if (!AccountManager::instance()->accounts().isEmpty())
            _trayController->slotOpenMainDialog();
        else
            _trayController->slotNewAccountWizard();
    }
}

void Application::openVirtualFile(const QString &filename)
{
    if (!filename.endsWith(virtualFileSuffix)) {
        qCWarning(applicationLogCategory) << "Can only handle file ending in .vandra. Unable to open" << filename;
        return;
    }
    Folder *folder = _folderManager ? _folderManager->folderContainingPath(filename) : nullptr;
    if (!folder) {
        qCWarning(applicationLogCategory) << "Can't find sync folder for" << filename;
        return;
    }
    const QString relativePath = QDir::cleanPath(filename).mid(folder->cleanLocalPath().size() + 1);
    folder->implicitlyHydrateFile(relativePath);

    const QString normalName = filename.left(filename.size() - virtualFileSuffix.size());
    // The connection is held by the action itself, so that it can drop itself after the first run.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(folder, &Folder::syncFinished, this, [connection, normalName] {
        QObject::disconnect(*connection);
        if (QFile::exists(normalName))
            QDesktopServices::openUrl(QUrl::fromLocalFile(normalName));
    });
}

bool Application::event(QEvent *e)
{
    if (e->type() == QEvent::FileOpen) {
        const auto openEvent = static_cast<QFileOpenEvent *>(e);
        qCDebug(applicationLogCategory) << "macOS: Received a QFileOpenEvent";
        if (!openEvent->file().isEmpty()) {
            const QString fileName = openEvent->file();
            qCDebug(applicationLogCategory) << "QFileOpenEvent" << fileName;
            QTimer::singleShot(0, this, [this, fileName] { openVirtualFile(fileName); });
        } else {
            const QUrl url = openEvent->url();
            if (url.isEmpty() || !url.isValid()) {
                // Comes from outside this process: reported, never a reason to end it.
                qCInfo(applicationLogCategory).noquote()
                    << invalidEditLocallyUrlText(url.toString()) << "Ignoring the request.";
            } else {
                qCInfo(applicationLogCategory).noquote()
                    << "macOS: Opening local file for editing: " << maskedEditLocallyUrl(url.toString());
                _editLocallyManager->handleRequest(url);
            }
        }
    } else if (e->type() == QEvent::ApplicationPaletteChange) {
        qCInfo(applicationLogCategory) << "application palette changed";
        emit systemPaletteChanged();
    }
    return SharedTools::QtSingleApplication::event(e);
}

} // namespace Kiv
