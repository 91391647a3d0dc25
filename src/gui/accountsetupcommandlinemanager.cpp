/*
 * Collects account options from the command line and turns them into one asynchronous set-up run.
 * parseOption() stores the values one by one in the manager, and setupAccountFromCommandLine()
 * hands copies to a job and clears its own. The job then moves from step to step by signals: local
 * folder, user request, WebDAV check, keychain, registration of the account, sync folder. A step
 * starts the next only when it succeeded. Each ending passes through
 * printAccountSetupFromCommandLineStatusAndExit(), where _ended lets only the first outcome count.
 */
#include "accountsetupcommandlinemanager.h"

#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "creds/webflowcredentials.h"
#include "filesystem.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "network/jsonapijob.h"
#include "network/propfindjob.h"
#include "pinstate.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfspluginloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslKey>
#include <QTimer>
#include <QUuid>

#include <cstdio>

Q_LOGGING_CATEGORY(lcAccountSetupCommandLineManager, "corvane.gui.accountsetupcommandlinemanager", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAccountSetupCommandLineJob, "corvane.gui.accountsetupcommandlinejob", QtInfoMsg)

namespace Kiv {

namespace {

// A redirect loop between two base paths would otherwise repeat the check for ever.
constexpr int maxFollowedRedirects = 10;

/// The first folder of path that does not exist yet (path itself when its parent exists); empty when
/// path exists.
QString firstMissingFolder(const QString &path)
{
    // Walks upwards until a folder exists and remembers the last one that did not. If only /home/a
    // exists, the path /home/a/b/c gives first c, then b, and the result is /home/a/b.
    QString missing;
    for (QString current = QDir::cleanPath(QDir(path).absolutePath()); !QFileInfo::exists(current);
         current = QFileInfo(current).path()) {
        missing = current;
        // A root is its own parent. Without this stop, a root that does not exist, such as an
        // absent drive, would keep the loop running for ever.
        if (QFileInfo(current).path() == current)
            break;
    }
    return missing;
}

/// Why the user request failed, told apart so that a wrong password, an unreachable or unknown host, a
/// TLS failure and a server that is no file server each read differently.
QString userRequestError(const JsonApiJob *job, const QJsonDocument &json, int statusCode)
{
    // The order of the tests matters: each message assumes that the earlier cases are ruled out.
    // The body is looked at only once an HTTP status other than 401 has arrived.
    QNetworkReply *reply = job->reply();
    const int httpStatus = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    if (!reply)
        return QStringLiteral("no request could be sent");
    // Status 0 means that no HTTP answer came, so the network layer's own text has to tell an
    // unknown host from a refused connection or a TLS failure.
    if (httpStatus == 0)
        return QStringLiteral("could not reach the server (%1)").arg(reply->errorString());
    if (httpStatus == 401)
        return QStringLiteral("the server refused the user name or app password (HTTP 401)");
    if (!json.object().contains(QLatin1String("ocs")))
        return QStringLiteral("the server at %1 did not answer as a file server (HTTP %2)")
            .arg(reply->url().adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString())
            .arg(httpStatus);
    return QStringLiteral("the server refused the request (HTTP %1, status %2)").arg(httpStatus).arg(statusCode);
}

/// Creates and checks the account, stores its app password in the keychain, adds its folder and saves.
/// At start-up it then ends the program: exit code 0 on success, 1 on failure, after one log line with
/// the outcome (a failure also on the error stream). Run for another start's options, it only logs
/// and the program goes on. Deletes itself at that end.
class AccountSetupFromCommandLineJob : public QObject {
    Q_OBJECT

public:
    AccountSetupFromCommandLineJob(AccountManager *accountManager, FolderMan *folderMan, QString appPassword,
        QString userId, QUrl serverUrl, QString localDirPath, bool isVfsEnabled, QString remoteDirPath,
        bool endsProgram, QObject *parent = nullptr)
        : QObject(parent)
        , _accountManager(accountManager)
        , _folderMan(folderMan)
        , _appPassword(std::move(appPassword))
        , _userId(std::move(userId))
        , _serverUrl(std::move(serverUrl))
        , _localDirPath(std::move(localDirPath))
        , _isVfsEnabled(isVfsEnabled)
        , _remoteDirPath(std::move(remoteDirPath))
        , _endsProgram(endsProgram)
    {
    }

public slots:
    void handleAccountSetupFromCommandLine();
    void checkLastModifiedWithPropfind();
    void accountSetupFromCommandLinePropfindHandleSuccess();
    void accountSetupFromCommandLinePropfindHandleFailure(Kiv::PropfindJob *job, QNetworkReply *reply);
    void setupLocalSyncFolder(Kiv::AccountState *accountState);
    void printAccountSetupFromCommandLineStatusAndExit(const QString &status, bool isFailure);
    void fetchUserName();

private:
    void slotCredentialsPersisted(bool success, const QString &errorString);
    void fail(const QString &status);

    // Neither manager is owned. The account manager must not be null, as it is used unchecked; the
    // folder manager may be null, which makes a set-up with a local folder fail.
    AccountManager *_accountManager;
    FolderMan *_folderMan;
    QString _appPassword;
    QString _userId;
    QUrl _serverUrl;
    QString _localDirPath;
    bool _isVfsEnabled = false;
    QString _remoteDirPath;
    AccountPtr _account;
    // Counts over the whole run and is not reset between checks, so that a redirect loop comes to
    // an end.
    int _followedRedirects = 0;
    // Set with the first outcome; later outcomes are ignored.
    bool _ended = false;
    bool _endsProgram = true;
    // Set once the WebDAV check has succeeded, so the account is stored and added only once.
    bool _checked = false;
    /// The folder this run created for the local folder (the highest one), removed again on failure.
    QString _createdFolder;
};

// Does the checks that need no server first, then prepares the folder and the account and sends
// the first request. A refusal here ends the job before any request is sent.
void AccountSetupFromCommandLineJob::handleAccountSetupFromCommandLine()
{
    // The id is made of user name and host only: user anna on the host "cloud" gives "anna@cloud",
    // whatever port or path the URL has.
    const QString accountId = _userId + QLatin1Char('@') + _serverUrl.host(QUrl::FullyDecoded);
    if (_accountManager->accountByUserId(accountId)) {
        printAccountSetupFromCommandLineStatusAndExit(
            QStringLiteral("Account %1 already exists!").arg(QDir::toNativeSeparators(_userId)), true);
        return;
    }

    if (!_localDirPath.isEmpty()) {
        const QDir localDir(_localDirPath);
        // An existing folder is accepted only when it is empty, so the set-up does not mix its
        // files with those already there.
        if (!localDir.exists() || localDir.isEmpty()) {
            qCInfo(lcAccountSetupCommandLineJob) << "Creating folder" << _localDirPath;
            // Must be worked out before mkpath(), after which nothing would be missing any more.
            // For an existing empty folder the result is empty, and fail() then leaves that folder
            // alone.
            const QString missing = firstMissingFolder(_localDirPath);
            if (!localDir.exists() && !QDir().mkpath(_localDirPath)) {
                printAccountSetupFromCommandLineStatusAndExit(
                    QStringLiteral("Folder creation failed. Could not create local folder %1")
                        .arg(QDir::toNativeSeparators(_localDirPath)),
                    true);
                return;
            }
            _createdFolder = missing;
            FileSystem::setFolderMinimumPermissions(_localDirPath);
            Utility::setupFavLink(_localDirPath);
        } else {
            printAccountSetupFromCommandLineStatusAndExit(QStringLiteral(
                                                              "Local folder %1 already exists and is non-empty!")
                                                              .arg(QDir::toNativeSeparators(_localDirPath)),
                true);
            return;
        }
    }

    auto credentials = new WebFlowCredentials(_userId, _appPassword, QSslCertificate(), QSslKey(), {});
    _account = AccountManager::createAccount();
    // A set-up at start-up shows nothing and ends the program: a certificate nobody vouches for is a
    // failure, not a question in a window. In a running program the account keeps the handler every
    // account gets, so its certificate questions are asked as for any other account.
    if (_endsProgram)
        _account->setSslErrorHandler(nullptr);
    _account->setCredentials(credentials);
    _account->setUrl(_serverUrl);

    fetchUserName();
}

// The first request made with the given credentials. It also supplies the user id and display name
// as the server knows them, which replace what was typed as the login name for the account's DAV
// user.
void AccountSetupFromCommandLineJob::fetchUserName()
{
    auto job = new JsonApiJob(_account, QStringLiteral("/ocs/v1.php/cloud/user"));
    connect(job, &JsonApiJob::jsonReceived, this, [this, job](const QJsonDocument &json, int statusCode) {
        // 100 is the success status of version 1 of the OCS interface, which this path addresses.
        // It comes from the body and is not the HTTP status.
        if (statusCode != 100) {
            fail(QStringLiteral("Could not fetch username: %1.").arg(userRequestError(job, json, statusCode)));
            return;
        }
        const QJsonObject data
            = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
        _account->setDavUser(data.value(QStringLiteral("id")).toString());
        _account->setDavDisplayName(data.value(QStringLiteral("display-name")).toString());
        checkLastModifiedWithPropfind();
    });
    job->start();
}

// Asks for one property of the user's root to prove that WebDAV access works. It runs again after
// each redirect that is followed, then against the changed account URL.
void AccountSetupFromCommandLineJob::checkLastModifiedWithPropfind()
{
    auto job = new PropfindJob(_account, QStringLiteral("/"), this);
    job->setIgnoreCredentialFailure(true);
    // Redirects have to reach the failure handler, which decides whether the target may receive
    // the credentials and corrects the account URL. If the job followed them itself, the account
    // would keep the old URL.
    job->setFollowRedirects(false);
    job->setProperties({QByteArrayLiteral("getlastmodified")});
    connect(job, &PropfindJob::result, this,
        &AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleSuccess);
    connect(job, &PropfindJob::finishedWithError, this,
        [this, job](QNetworkReply *reply) { accountSetupFromCommandLinePropfindHandleFailure(job, reply); });
    job->start();
}

// Reached from a normal result and also from the failure handler when the root answers 404.
void AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleSuccess()
{
    if (_checked)
        return;
    _checked = true;
    // The app password goes to the keychain first: an account saved without it would ask for a browser
    // login at the next start, which a server with basic authentication cannot give.
    auto *credentials = qobject_cast<WebFlowCredentials *>(_account->credentials());
    if (!credentials) {
        fail(QStringLiteral("Account %1 setup from command line failed: no credentials to store.")
                 .arg(_account->displayName()));
        return;
    }
    // The keychain entry is named after the account id, which must be the one the account is saved under.
    if (_account->id().isEmpty() || !_accountManager->isAccountIdFree(_account->id()))
        _account->setId(_accountManager->freeAccountId());
    // Connected before persist() is called, so that a result reported during the call is not
    // missed. The connection serves one signal only: when these credentials are stored again
    // later, the account must not be added a second time.
    connect(credentials, &WebFlowCredentials::persisted, this,
        &AccountSetupFromCommandLineJob::slotCredentialsPersisted, Qt::SingleShotConnection);
    credentials->persist();
}

void AccountSetupFromCommandLineJob::slotCredentialsPersisted(bool success, const QString &errorString)
{
    if (!success) {
        fail(QStringLiteral("Account %1 setup from command line failed: could not store the app password in the "
                            "keychain (%2).")
                 .arg(_account->displayName(), errorString));
        return;
    }
    // The account is registered only now that its password is stored, so a keychain failure leaves
    // no account to undo.
    AccountState *accountState = _accountManager->addAccount(_account);
    _accountManager->save(false);

    if (_localDirPath.isEmpty()) {
        qCInfo(lcAccountSetupCommandLineJob) << "Set up a new account without a folder.";
        printAccountSetupFromCommandLineStatusAndExit(
            QStringLiteral("Account %1 setup from command line success.").arg(_account->displayName()), false);
        return;
    }
    setupLocalSyncFolder(accountState);
}

// Handles each check that gave no normal result. Two of these cases are no failure: a redirect
// within the server repeats the check with a new base URL, and a 404 counts as success. The others
// choose an error text and end in fail().
void AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleFailure(PropfindJob *job,
    QNetworkReply *reply)
{
    if (!job || !reply) {
        fail(QStringLiteral("Cannot check for authed redirects. This slot should be invoked from PropfindJob!"));
        return;
    }

    QString errorText;
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    // The redirect is tested before the error code, because a redirect that was not followed can
    // arrive without a network error and would otherwise be taken for an invalid response.
    if (!target.isEmpty()) {
        // The target may be relative, so it is resolved against the URL that was requested before
        // its parts are compared.
        const QUrl redirectUrl = reply->url().resolved(target);
        qCInfo(lcAccountSetupCommandLineJob) << "Authed request was redirected to" << redirectUrl;
        const QString davPath = _account->davPath();
        const QUrl accountUrl = _account->url();
        // Only a move of the base path on the same server is followed: the credentials never go elsewhere.
        const bool sameServer = redirectUrl.scheme() == accountUrl.scheme() && redirectUrl.host() == accountUrl.host()
            && redirectUrl.port() == accountUrl.port();
        QString path = redirectUrl.path();
        // The path must still end in the account's DAV path; a redirect to a login page, for
        // instance, does not and is reported. The counter lets ten redirects through, at values 0
        // to 9, and the eleventh becomes an error.
        if (sameServer && path.endsWith(davPath) && _followedRedirects < maxFollowedRedirects) {
            ++_followedRedirects;
            // What precedes the DAV path is the new base path. With a DAV path of "/dav/anna/", a
            // redirect to "/files/dav/anna/" leaves "/files".
            path.chop(davPath.size());
            QUrl newUrl = redirectUrl;
            newUrl.setPath(path);
            newUrl.setQuery(QString());
            qCInfo(lcAccountSetupCommandLineJob) << "Setting account url to" << newUrl;
            _account->setUrl(newUrl);
            checkLastModifiedWithPropfind();
            return;
        }
        errorText = QStringLiteral(
            "The authenticated request to the server was redirected to \"%1\". The URL is bad, the "
            "server is misconfigured.")
                        .arg(Utility::escape(redirectUrl.toString()));
    } else if (reply->error() == QNetworkReply::ContentNotFoundError) {
        // 404 on the user's root: the server accepted the credentials.
        accountSetupFromCommandLinePropfindHandleSuccess();
        return;
    } else if (reply->error() != QNetworkReply::NoError) {
        // Separates a server error met with accepted credentials, where the body may explain more,
        // from a refusal of the credentials themselves.
        if (_account->credentials() && _account->credentials()->stillValid(reply)) {
            errorText = job->errorStringParsingBody();
        } else {
            errorText = QStringLiteral(
                "Access forbidden by server. To verify that you have proper access, <a href=\"%1\">click "
                "here</a> to access the service with your browser.")
                            .arg(Utility::escape(_account->url().toString()));
        }
    } else {
        errorText = QStringLiteral("There was an invalid response to an authenticated WebDAV request");
    }
    fail(QStringLiteral("Account %1 setup from command line failed with error: %2.")
             .arg(_account->displayName(), errorText));
}

// Runs after the account has been added and saved, so a failure in here has to take the account
// out again as well.
void AccountSetupFromCommandLineJob::setupLocalSyncFolder(AccountState *accountState)
{
    FolderDefinition definition;
    definition.localPath = FolderDefinition::normalizeLocalPath(_localDirPath);
    // Without a remote path the whole of the user's files is synchronised, from the root down.
    definition.targetPath = FolderDefinition::normalizeTargetPath(
        _remoteDirPath.isEmpty() ? QStringLiteral("/") : _remoteDirPath);
    definition.virtualFilesMode = _isVfsEnabled ? bestAvailableVfsMode() : Vfs::Off;
    definition.ignoreHiddenFiles = _folderMan ? _folderMan->ignoreHiddenFiles() : false;
    definition.alias = QString::number(_folderMan ? _folderMan->folderMap().size() : 0);
    if (_folderMan && _folderMan->navigationPaneHelper().showInExplorerNavigationPane())
        definition.navigationPaneClsid = QUuid::createUuid();

    // Stays null both without a folder manager and when addFolder() refuses, so one check below
    // covers both.
    Folder *folder = nullptr;
    if (_folderMan) {
        _folderMan->scheduler().setSyncEnabled(false);
        folder = _folderMan->addFolder(accountState, definition);
    }
    if (!folder) {
        // Takes back the addAccount() of the previous step. The job's own shared pointer keeps the
        // account alive for the message that follows.
        _accountManager->deleteAccount(accountState);
        fail(QStringLiteral("Account %1 setup from command line failed, due to folder creation failure.")
                 .arg(_account->displayName()));
        return;
    }

    if (folder->definition().virtualFilesMode != Vfs::Off)
        folder->setRootPinState(PinState::OnlineOnly);
    // The root on the white list selects everything below it.
    folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, {QStringLiteral("/")});
    qCInfo(lcAccountSetupCommandLineJob)
        << QStringLiteral("Folder %1 setup from command line success.").arg(definition.localPath);
    printAccountSetupFromCommandLineStatusAndExit(
        QStringLiteral("Account %1 setup from command line success.").arg(_account->displayName()), false);
}

void AccountSetupFromCommandLineJob::fail(const QString &status)
{
    // Must come before the removal: a failure reported after a successful end would otherwise
    // delete a folder that is already in use.
    if (_ended)
        return;
    // A failed set-up leaves no folder behind that it made itself.
    if (!_createdFolder.isEmpty() && !QDir(_createdFolder).removeRecursively())
        qCWarning(lcAccountSetupCommandLineJob) << "Could not remove the folder made for the set-up:" << _createdFolder;
    // The folder is removed before the outcome is reported, because at start-up the report also
    // ends the program.
    printAccountSetupFromCommandLineStatusAndExit(status, true);
}

// The single end of the job, for success and failure. The message is logged in either mode; the
// console output and the exit code belong to a set-up that ends the program.
void AccountSetupFromCommandLineJob::printAccountSetupFromCommandLineStatusAndExit(const QString &status,
    bool isFailure)
{
    if (_ended)
        return;
    _ended = true;
    if (isFailure)
        qCWarning(lcAccountSetupCommandLineJob).noquote() << status;
    else
        qCInfo(lcAccountSetupCommandLineJob).noquote() << status;

    // The caller may still be inside one of the job's methods, so the job is deleted from the
    // event loop and not here.
    if (!_endsProgram) {
        deleteLater();
        return;
    }
    // The log may go to a file: the one who started the set-up reads the outcome on the console.
    std::fputs(qPrintable(status + QLatin1Char('\n')), isFailure ? stderr : stdout);
    std::fflush(isFailure ? stderr : stdout);
    // A refusal can come before the event loop runs, for instance when the account already exists,
    // and exit() has no effect then. The zero timer delays the call until the loop has started.
    QTimer::singleShot(0, this, [this, isFailure] {
        deleteLater();
        if (isFailure)
            QCoreApplication::exit(1);
        else
            QCoreApplication::quit();
    });
}

} // namespace

AccountSetupCommandLineManager *AccountSetupCommandLineManager::_instance = nullptr;

AccountSetupCommandLineManager::AccountSetupCommandLineManager() = default;

AccountSetupCommandLineManager *AccountSetupCommandLineManager::instance()
{
    if (!_instance)
        _instance = new AccountSetupCommandLineManager;
    return _instance;
}

// Deletes the manager from the event loop and forgets it at once, so a later instance() makes a
// new one without any options.
void AccountSetupCommandLineManager::destroy()
{
    if (_instance) {
        _instance->deleteLater();
        _instance = nullptr;
    }
}

// Returns true when the option and its value were taken, with index moved on to the value. False
// with an untouched errorMessage means that the option is not one of these; false with a message
// means that its value is missing or invalid. The caller should pass an empty errorMessage to tell
// the two apart.
bool AccountSetupCommandLineManager::parseOption(const QString &option, const QStringList &arguments, qsizetype &index,
    QString &errorMessage)
{
    // The position in this list selects the case in the switch below: 0 is the app password, 5 the
    // virtual files option. The two must be changed together.
    static const QList<QPair<QLatin1String, QLatin1String>> options = {
        {QLatin1String("--apppassword"), QLatin1String("apppassword not specified")},
        {QLatin1String("--localdirpath"), QLatin1String("basedir not specified")},
        {QLatin1String("--remotedirpath"), QLatin1String("remotedir not specified")},
        {QLatin1String("--serverurl"), QLatin1String("serverurl not specified")},
        {QLatin1String("--userid"), QLatin1String("userid not specified")},
        {QLatin1String("--isvfsenabled"), QLatin1String("isvfsenabled not specified")},
    };
    const auto known = std::find_if(options.cbegin(), options.cend(),
        [&option](const auto &entry) { return option == entry.first; });
    if (known == options.cend())
        return false;
    // A following option is not taken as the value: "--userid --serverurl" reports that the user
    // id is missing and leaves index where it was. A value starting with "cv:", in upper or lower
    // case, counts as missing too.
    if (index + 1 >= arguments.size() || arguments.at(index + 1).startsWith(QLatin1String("--"))
        || arguments.at(index + 1).startsWith(QLatin1String("cv:"), Qt::CaseInsensitive)) {
        errorMessage = known->second;
        return false;
    }
    const QString value = arguments.at(++index);
    switch (known - options.cbegin()) {
    case 0:
        _appPassword = value;
        break;
    case 1:
        _localDirPath = value;
        break;
    case 2:
        _remoteDirPath = value;
        break;
    case 3:
        // fromUserInput() also accepts a bare host name and adds a scheme. What it makes of other
        // input, such as a file path, is turned down by the host and scheme tests.
        _serverUrl = QUrl::fromUserInput(value);
        if (!_serverUrl.isValid() || _serverUrl.host().isEmpty()
            || (_serverUrl.scheme() != QLatin1String("http") && _serverUrl.scheme() != QLatin1String("https"))) {
            // An empty URL is not valid, so hasCompleteParameters() stays false and no account is
            // set up with a rejected address.
            _serverUrl.clear();
            errorMessage = QStringLiteral("Invalid URL passed to --serverurl");
            return false;
        }
        break;
    case 4:
        _userId = value;
        break;
    default:
        // Any whole number other than 0 switches virtual files on. Text that is no number, such as
        // "true", converts to 0 and leaves them off.
        _isVfsEnabled = value.toInt(nullptr, 10) != 0;
        _isVfsEnabledGiven = true;
        break;
    }
    return true;
}

bool AccountSetupCommandLineManager::hasCompleteParameters() const
{
    // Only these three are required. Without a local folder the account is set up alone, and the
    // remote path and the virtual files option have defaults.
    return !_appPassword.isEmpty() && !_userId.isEmpty() && _serverUrl.isValid();
}

void AccountSetupCommandLineManager::setupAccountFromCommandLine(AccountManager *accountManager, FolderMan *folderMan)
{
    if (!hasCompleteParameters()) {
        qCInfo(lcAccountSetupCommandLineManager)
            << "No account setup parameters have been found, or they are invalid. Proceed with normal startup...";
    } else {
        qCInfo(lcAccountSetupCommandLineManager).noquote()
            << QStringLiteral("Command line has been parsed and account setup parameters have been found. Attempting "
                              "setup a new account %1...")
                   .arg(_userId);
        // The job gets its own copies of the values, so the manager can clear its fields while the
        // set-up is still running. Its parent is the manager's parent, not the manager, so
        // destroy() does not end a running set-up.
        auto job = new AccountSetupFromCommandLineJob(accountManager, folderMan, _appPassword, _userId, _serverUrl,
            _localDirPath, _isVfsEnabled, _remoteDirPath, _endsProgram, parent());
        job->handleAccountSetupFromCommandLine();
    }
    // Cleared in both cases, so that options from one start cannot complete an unfinished set from
    // another, and the app password does not stay in the manager.
    _appPassword.clear();
    _userId.clear();
    _serverUrl.clear();
    _remoteDirPath.clear();
    _localDirPath.clear();
    _isVfsEnabled = false;
    _isVfsEnabledGiven = false;
}

} // namespace Kiv

#include "accountsetupcommandlinemanager.moc"
