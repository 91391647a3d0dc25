/*
 * Drives the account set-up behind the wizard's pages: it finds the server, tests the credentials,
 * prepares the local and remote folders and finally registers the account. The steps are chained
 * by signals from network jobs, and each works on the one account held by the wizard, so its
 * address, proxy and TLS settings must be in place before the jobs that use them start. A step
 * ends in successfulStep(), setAuthType() or displayError(). Nothing is registered or stored in
 * the keychain before applyAccountChanges(), and finish() makes sure the outcome is reported once.
 */
#include "fenwoldsetupwizard.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "creds/credentialsfactory.h"
#include "filesystem.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "network/abstractcredentials.h"
#include "network/checkserverjob.h"
#include "network/clientproxy.h"
#include "network/determineauthtypejob.h"
#include "network/entityexistsjob.h"
#include "network/jsonapijob.h"
#include "network/mkcoljob.h"
#include "network/propfindjob.h"
#include "network/simplenetworkjob.h"
#include "utility.h"
#include "vfspluginloader.h"
#include "widgets/guiutility.h"
#include "wizard/fenwoldwizard.h"
#include "wizard/wizardlogging.h"

#include <QDir>
#include <QJsonDocument>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QUuid>

#include <memory>

namespace Kiv {

namespace {
// Compared with the text of the reply's <s:exception> element. Each doubled backslash is a single
// one in the string.
const QString termsNotSignedException = QStringLiteral("FWA\\TermsOfService\\TermsNotSignedException");
const QChar ellipsis(0x2026);

// An address for logs: never with the user information a user may have typed into it.
QString loggable(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveUserInfo).toString();
}

QString loggable(const QString &url)
{
    return loggable(QUrl(url, QUrl::TolerantMode));
}

// Removes slashes at both ends and keeps those inside: "//a/b/" becomes "a/b". For "///" start
// runs up to end, and the result is empty.
QString stripSlashes(const QString &path)
{
    int start = 0;
    int end = path.size();
    while (start < end && path.at(start) == QLatin1Char('/'))
        ++start;
    while (end > start && path.at(end - 1) == QLatin1Char('/'))
        --end;
    return path.mid(start, end - start);
}

// A missing port counts as the scheme's default, so an https address without a port matches the
// same one with port 443. Host names are compared without regard to case; a different scheme is
// enough to make the origins differ.
bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(a.scheme() == QLatin1String("https") ? 443 : 80)
        == b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}
} // namespace

// Being a QPointer, this also becomes null by itself when the object is destroyed.
QPointer<FenwoldSetupWizard> FenwoldSetupWizard::_instance;

// The wizard is created without a parent, so this object owns it and releases it in the
// destructor.
FenwoldSetupWizard::FenwoldSetupWizard(AccountManager *accountManager, FolderMan *folderMan, QObject *parent)
    : QObject(parent)
    , _accountManager(accountManager)
    , _folderMan(folderMan)
    , _fenwoldWizard(new FenwoldWizard(folderMan, nullptr))
{
    connect(_fenwoldWizard, &FenwoldWizard::determineAuthType, this, &FenwoldSetupWizard::slotCheckServer);
    connect(_fenwoldWizard, &FenwoldWizard::connectToFWUrl, this, &FenwoldSetupWizard::slotConnectToFWUrl);
    connect(_fenwoldWizard, &FenwoldWizard::createLocalAndRemoteFolders, this,
        &FenwoldSetupWizard::slotCreateLocalAndRemoteFolders);
    // Queued, so that slotAssistantFinished() runs after the wizard's own handler has returned and
    // can close the wizard from a clean stack.
    connect(_fenwoldWizard, &FenwoldWizard::basicSetupFinished, this, &FenwoldSetupWizard::slotAssistantFinished,
        Qt::QueuedConnection);
    // Closing the dialog ends this object as well. The deletion is deferred, so code that runs
    // right after done(), such as the final signal in finish(), still has a live object.
    connect(_fenwoldWizard, &QDialog::finished, this, &QObject::deleteLater);
    connect(_fenwoldWizard, &FenwoldWizard::skipFolderConfiguration, this,
        &FenwoldSetupWizard::slotSkipFolderConfiguration);
}

FenwoldSetupWizard::~FenwoldSetupWizard()
{
    // Deferred because the destruction may be under way while events of the wizard are still being
    // handled.
    _fenwoldWizard->deleteLater();
}

FenwoldSetupWizard *FenwoldSetupWizard::instance()
{
    return _instance;
}

// At most one wizard is open at a time. A call while one is open brings it to the front and
// returns; its done callback is then not connected, so only the first caller hears the result.
void FenwoldSetupWizard::openSetupWizard(AccountManager *accountManager, FolderMan *folderMan, QObject *obj,
    std::function<void(int)> done, QWidget *parent)
{
    const ConfigFile cfg;
    const QString overrideUrl = cfg.overrideServerUrl();
    // An address from the configuration replaces the theme's, is treated as forced and makes the
    // login start by itself. It has to be set before start(), which reads these theme values.
    if (!overrideUrl.isEmpty()) {
        Theme::instance()->setOverrideServerUrl(overrideUrl);
        Theme::instance()->setForceOverrideServerUrl(true);
        Theme::instance()->setStartLoginFlowAutomatically(true);
    }

    if (_instance) {
        Utility::raiseToForeground(_instance->_fenwoldWizard);
        return;
    }

    _instance = new FenwoldSetupWizard(accountManager, folderMan, parent);
    // The callback is tied to obj: if obj is destroyed first, the callback is not run.
    connect(_instance.data(), &FenwoldSetupWizard::fenWoldWizardDone, obj, std::move(done));
    connect(_instance->_fenwoldWizard, &FenwoldWizard::wizardClosed, obj, [] { _instance.clear(); });
    // Syncing is switched off before the wizard starts to change accounts and folders.
    if (folderMan)
        folderMan->scheduler().setSyncEnabled(false);
    _instance->start();
}

bool FenwoldSetupWizard::raiseWizardIfOpen()
{
    if (!_instance)
        return false;
    Utility::raiseToForeground(_instance->_fenwoldWizard);
    return true;
}

// Fills the wizard with a fresh account and the theme's defaults, then shows it. The values are
// set before restart(), which begins again at the start page.
void FenwoldSetupWizard::start()
{
    AccountPtr account = AccountManager::createAccount();
    // Placeholder credentials stand in until the user's own are set in slotConnectToFWUrl().
    account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));

    Theme *theme = Theme::instance();
    // With several servers the preset holds a JSON list and not an address, so the account starts
    // with an empty one and the user picks on the server page.
    const QString serverUrl = theme->multipleOverrideServers() ? QString() : theme->overrideServerUrl();
    account->setUrl(QUrl(serverUrl, QUrl::TolerantMode));
    _fenwoldWizard->setAccount(account);
    _fenwoldWizard->setServerUrl(account->url().toString());

    _remoteFolder = theme->defaultServerFolder();

    QString localFolder = theme->defaultClientFolder();
    // A relative default is placed under the home directory: "Sync" becomes "Sync" inside the
    // user's home.
    if (QDir(localFolder).isRelative())
        localFolder = QDir::homePath() + QLatin1Char('/') + localFolder;
    _fenwoldWizard->setLocalFolder(localFolder);
    const QString overrideLocalDir = ConfigFile().overrideLocalDir();
    // Set after the theme's default, so a folder from the configuration wins.
    if (!overrideLocalDir.isEmpty())
        _fenwoldWizard->setLocalFolder(overrideLocalDir);

    _fenwoldWizard->setRemoteFolder(_remoteFolder);

    // The welcome page is skipped only if the login should start by itself, the server is forced
    // and there is an address to use. A forced list of servers leaves the address empty and
    // therefore still begins with the welcome page.
    const bool startOnServerPage = theme->startLoginFlowAutomatically() && theme->forceOverrideServerUrl()
        && !account->url().isEmpty();
    qCInfo(lcWizard) << "Opening the setup wizard on page" << (startOnServerPage ? PageServer : PageWelcome);
    // The start page must be set before restart(), which goes to it.
    _fenwoldWizard->setStartId(startOnServerPage ? PageServer : PageWelcome);
    _fenwoldWizard->restart();
    _fenwoldWizard->adjustWizardSize();
    _fenwoldWizard->open();
    _fenwoldWizard->raise();
}

void FenwoldSetupWizard::setRemoteFolder(const QString &remoteFolder)
{
    // The name is held twice: the folder steps here read _remoteFolder, while the wizard needs its
    // own copy. Setting both together keeps them equal.
    _remoteFolder = remoteFolder;
    _fenwoldWizard->setRemoteFolder(remoteFolder);
}

// ---- Server discovery ----------------------------------------------------------------------------

void FenwoldSetupWizard::slotCheckServer(const QUrl &serverURL,
    const WizardProxySettingsDialog::WizardProxySettings &proxySettings)
{
    AccountPtr account = _fenwoldWizard->account();
    // A user name and password typed into the address only fill in the credentials page; the
    // account, its configuration and the logs never see them.
    account->setUrl(serverURL.adjusted(QUrl::RemoveUserInfo));
    account->setProxyType(static_cast<QNetworkProxy::ProxyType>(proxySettings.type));

    switch (proxySettings.type) {
    case QNetworkProxy::Socks5Proxy:
    case QNetworkProxy::HttpProxy:
        account->setProxyHostName(proxySettings.host);
        account->setProxyPort(proxySettings.port);
        // The setting is stored in the negative: 0 in noAuthentication means that the proxy does
        // want a user name and password.
        account->setProxyNeedsAuth(proxySettings.noAuthentication == 0);
        if (account->proxyNeedsAuth()) {
            account->setProxyUser(proxySettings.user);
            account->setProxyPassword(proxySettings.password);
        }
        break;
    case QNetworkProxy::DefaultProxy:
    case QNetworkProxy::NoProxy:
    case QNetworkProxy::HttpCachingProxy:
    case QNetworkProxy::FtpCachingProxy:
        account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        break;
    default:
        break;
    }

    // Starts again from the default configuration on every check, so a certificate applied in an
    // earlier attempt does not linger.
    account->setSslConfiguration(QSslConfiguration::defaultConfiguration());
    QSslConfiguration sslConfiguration = account->getOrCreateSslConfig();
    if (!_fenwoldWizard->clientCertificate.isNull()) {
        sslConfiguration.setLocalCertificate(_fenwoldWizard->clientCertificate);
        sslConfiguration.setPrivateKey(_fenwoldWizard->clientKey);
        // The bundle's CA certificates are added to the system's. Setting them alone would make
        // servers with a publicly issued certificate fail verification.
        QList<QSslCertificate> caCertificates = QSslConfiguration::systemCaCertificates();
        caCertificates.append(_fenwoldWizard->caCertificates);
        sslConfiguration.setCaCertificates(caCertificates);
    }
    account->setSslConfiguration(sslConfiguration);
    // Drops cached connections and logins, so the next request is made with the new TLS and proxy
    // settings instead of reusing an old connection.
    account->networkAccessManager()->clearAccessCache();

    if (ClientProxy::isUsingSystemDefault() || account->proxyType() == QNetworkProxy::DefaultProxy) {
        qCDebug(lcWizard) << "Trying to look up system proxy";
        ClientProxy::lookupSystemProxyAsync(account->url(), this, &FenwoldSetupWizard::slotSystemProxyLookupDone);
    } else {
        account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        // Queued so that both branches go on asynchronously: slotFindServer() never runs before
        // this slot has returned, just as with the proxy lookup.
        QMetaObject::invokeMethod(this, &FenwoldSetupWizard::slotFindServer, Qt::QueuedConnection);
    }
}

// The proxy has to be in place before slotFindServer() sends its first request.
void FenwoldSetupWizard::slotSystemProxyLookupDone(const QNetworkProxy &proxy)
{
    if (proxy.type() == QNetworkProxy::NoProxy)
        qCInfo(lcWizard) << "No system proxy set by OS";
    else
        qCInfo(lcWizard) << "Setting QNAM proxy to be system proxy" << ClientProxy::printQNetworkProxy(proxy);
    _fenwoldWizard->account()->networkAccessManager()->setProxy(proxy);
    slotFindServer();
}

void FenwoldSetupWizard::slotFindServer()
{
    AccountPtr account = _fenwoldWizard->account();
    // Puts the placeholder back, so credentials from an earlier attempt are not sent while looking
    // for the server.
    account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));

    auto *job = new CheckServerJob(account, this);
    job->setIgnoreCredentialFailure(true);
    connect(job, &CheckServerJob::instanceFound, this, &FenwoldSetupWizard::slotFoundServer);
    // The first failure is not shown yet; the address may only have moved, so redirects are looked
    // at before giving up.
    connect(job, &CheckServerJob::instanceNotFound, this, &FenwoldSetupWizard::slotFindServerBehindRedirect);
    connect(job, &CheckServerJob::timeout, this, &FenwoldSetupWizard::slotNoServerFoundTimeout);
    // An https address gets 30 seconds, any other 10. The same limits apply to the second check
    // below.
    job->setTimeout(account->url().scheme() == QLatin1String("https") ? 30000 : 10000);
    job->start();
}

// Second try after a failed check: a plain GET follows the redirects and may move the account's
// address, then the server check is repeated on whatever address results.
void FenwoldSetupWizard::slotFindServerBehindRedirect()
{
    AccountPtr account = _fenwoldWizard->account();
    auto *redirectCheckJob = account->sendRequest("GET", account->url(), QNetworkRequest());
    // The probe waits at most two seconds; a shorter limit already set on the job is kept.
    redirectCheckJob->setTimeout(qMin(2000LL, redirectCheckJob->timeoutMsec()));

    // Only permanent redirects taken in an unbroken row from the start move the account.
    auto permanentRedirects = std::make_shared<int>(0);
    // The counter is shared through a pointer because the lambda runs after this function has
    // returned and must keep its value between redirects.
    connect(redirectCheckJob, &AbstractNetworkJob::redirected, this,
        [this, permanentRedirects](QNetworkReply *reply, const QUrl &targetUrl, int count) {
            const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // A redirect counts only if all before it were permanent. With redirects numbered from
            // 0, a row of 301, 302, 301 moves the account once: the first matches 0 and raises the
            // counter to 1, the 302 leaves it there, and the third arrives as 2 and no longer
            // matches.
            if (count == *permanentRedirects && (httpCode == 301 || httpCode == 308)) {
                AccountPtr account = _fenwoldWizard->account();
                qCInfo(lcWizard) << loggable(account->url()) << " was redirected to" << loggable(targetUrl);
                account->setUrl(targetUrl.adjusted(QUrl::RemoveUserInfo));
                *permanentRedirects += 1;
            }
        });

    // Runs whether or not there was a redirect. This time a failure goes to noServerFound() and
    // not back to the redirect probe, so the search cannot go round in circles.
    connect(redirectCheckJob, &SimpleNetworkJob::finishedSignal, this, [this] {
        AccountPtr account = _fenwoldWizard->account();
        auto *job = new CheckServerJob(account, this);
        job->setIgnoreCredentialFailure(true);
        connect(job, &CheckServerJob::instanceFound, this, &FenwoldSetupWizard::slotFoundServer);
        connect(job, &CheckServerJob::instanceNotFound, this,
            [this, job](QNetworkReply *reply) { noServerFound(job, reply); });
        connect(job, &CheckServerJob::timeout, this, &FenwoldSetupWizard::slotNoServerFoundTimeout);
        job->setTimeout(account->url().scheme() == QLatin1String("https") ? 30000 : 10000);
        job->start();
    });
}

// Takes over the address the server really answered on and its version, then goes on to the
// authentication type. The texts are escaped because they are put into the log as HTML and partly
// come from the server.
void FenwoldSetupWizard::slotFoundServer(const QUrl &url, const QJsonObject &info)
{
    const QString serverVersion = CheckServerJob::version(info);
    _fenwoldWizard->appendToConfigurationLog(
        tr("<font color=\"green\">Successfully connected to %1: %2 version %3 (%4)</font><br/><br/>")
            .arg(Utility::escape(loggable(url)), Utility::escape(Theme::instance()->appNameGUI()),
                Utility::escape(CheckServerJob::versionString(info)), Utility::escape(serverVersion)));

    AccountPtr account = _fenwoldWizard->account();
    account->setServerVersion(serverVersion);

    if (url != account->url()) {
        account->setUrl(url.adjusted(QUrl::RemoveUserInfo));
        qCInfo(lcWizard) << " was redirected to" << loggable(url);
    }

    // For a public share link the method is known beforehand, so no request is spent on finding it
    // out.
    if (account->isPublicShareLink()) {
        _fenwoldWizard->setAuthType(DetermineAuthTypeJob::Basic);
        return;
    }
    slotDetermineAuthType();
}

void FenwoldSetupWizard::noServerFound(const CheckServerJob *job, QNetworkReply *reply)
{
    AccountPtr account = _fenwoldWizard->account();

    QString msg;
    if (!account->url().isValid()) {
        msg = tr("Invalid URL");
    } else {
        msg = tr("Failed to connect to %1 at %2:<br/>%3")
                  .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(loggable(account->url())),
                      Utility::escape(job->errorString()));
    }
    const bool isDowngradeAdvised = checkDowngradeAdvised(reply);
    _fenwoldWizard->displayError(msg, isDowngradeAdvised);
    // Forgets certificates the user turned down in this attempt, so a retry can ask about them
    // again.
    account->resetRejectedCertificates();
}

void FenwoldSetupWizard::slotNoServerFoundTimeout(const QUrl &url)
{
    _fenwoldWizard->displayError(tr("Timeout while trying to connect to %1 at %2.")
                                     .arg(Utility::escape(Theme::instance()->appNameGUI()),
                                         Utility::escape(loggable(url))),
        false);
}

// Tells whether it makes sense to offer the user something other than plain https. That needs an
// https reply which failed in a way the connection itself may have caused.
bool FenwoldSetupWizard::checkDowngradeAdvised(QNetworkReply *reply)
{
    if (!reply || reply->url().scheme() != QLatin1String("https"))
        return false;
    switch (reply->error()) {
    // In these cases a change of scheme would not help: the host is unknown, or the server did
    // answer over https, if only with "not found" or a request to log in.
    case QNetworkReply::NoError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
        return false;
    default:
        break;
    }
    // A server that sends this header insists on https, so going back to http must not be
    // suggested.
    return !reply->hasRawHeader("Strict-Transport-Security");
}

void FenwoldSetupWizard::slotDetermineAuthType()
{
    auto *job = new DetermineAuthTypeJob(_fenwoldWizard->account(), this);
    connect(job, &DetermineAuthTypeJob::authType, _fenwoldWizard, &FenwoldWizard::setAuthType);
    job->start();
}

// ---- Credential test -------------------------------------------------------------------------------

void FenwoldSetupWizard::slotConnectToFWUrl(const QString &url)
{
    qCInfo(lcWizard) << "Connect to url: " << loggable(url);
    AccountPtr account = _fenwoldWizard->account();
    // The credentials are set but not stored: they reach the keychain only when the account is
    // registered (applyAccountChanges), so nothing stays behind when the wizard is left.
    if (AbstractCredentials *credentials = _fenwoldWizard->credentials())
        account->setCredentials(credentials);

    // Shared by both branches below. The address is captured by value because in the second one
    // the lambda runs after this slot has returned.
    const auto testConnection = [this, url] {
        _fenwoldWizard->setField(QStringLiteral("FWUrl"), url);
        _fenwoldWizard->appendToConfigurationLog(tr("Trying to connect to %1 at %2 …")
                                                     .arg(Theme::instance()->appNameGUI(), loggable(url))
                                                     .replace(QStringLiteral("…"), QString(ellipsis)));
        testFenWoldConnect();
    };

    // A share link belongs to no user account that could be looked up, so the user name from the
    // credentials serves as both DAV user and display name.
    if (account->isPublicShareLink()) {
        const QString user = account->credentials() ? account->credentials()->user() : QString();
        account->setDavUser(user);
        account->setDavDisplayName(user);
        testConnection();
        return;
    }

    // The server is asked for the user's id first, since the name typed at login may differ from
    // it. The DAV user must be set before the connection test.
    auto *job = new JsonApiJob(account->sharedFromThis(), QStringLiteral("/ocs/v1.php/cloud/user"), nullptr);
    connect(job, &JsonApiJob::jsonReceived, this, [this, testConnection](const QJsonDocument &json, int statusCode) {
        // A status other than 100 is only logged. The test still runs, and its result decides what
        // the user sees.
        if (statusCode != 100)
            qCWarning(lcWizard) << "Could not fetch username.";
        const auto data
            = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
        AccountPtr account = _fenwoldWizard->account();
        account->setDavUser(data.value(QStringLiteral("id")).toString());
        account->setDavDisplayName(data.value(QStringLiteral("display-name")).toString());
        testConnection();
    });
    job->start();
}

// Asks for a single property of the root folder, a small request that needs a working login. It is
// also repeated by authErrorOfJob() after an accepted redirect.
void FenwoldSetupWizard::testFenWoldConnect()
{
    AccountPtr account = _fenwoldWizard->account();
    auto *job = new PropfindJob(account, QStringLiteral("/"), this);
    job->setIgnoreCredentialFailure(true);
    // Redirects are not followed automatically, because the request carries the credentials. They
    // end up in authErrorOfJob(), which decides whether the target may receive them.
    job->setFollowRedirects(false);
    job->setProperties({QByteArrayLiteral("getlastmodified")});
    connect(job, &PropfindJob::result, _fenwoldWizard, &FenwoldWizard::successfulStep);
    connect(job, &PropfindJob::finishedWithError, this, [this, job](QNetworkReply *reply) {
        // Refused access can mean that the login is right but the terms are still unsigned. This
        // case passes as a success, with a flag for the step that asks the user; any other refusal
        // goes to authErrorOfJob().
        if (reply && reply->error() == QNetworkReply::ContentAccessDenied) {
            const auto exception = getExceptionFromReply(reply);
            if (!exception.first.isEmpty() && QString::fromUtf8(exception.first) == termsNotSignedException) {
                qCInfo(lcWizard) << "Terms of service not accepted yet!  Will prompt the user in the next step";
                _fenwoldWizard->setNeedToAcceptTermsOfService(true);
                _fenwoldWizard->successfulStep();
                return;
            }
        }
        authErrorOfJob(reply, job->errorStringParsingBody());
    });
    job->start();
}

// Returns the texts of <s:exception> and <s:message> from an error body. Without the first tag
// both are empty; without the second only the message is. The search relies on this order of the
// tags and on these exact prefixes, as the body is not parsed as XML.
QPair<QByteArray, QByteArray> getExceptionFromReply(QNetworkReply *reply)
{
    if (!reply) {
        qCDebug(lcWizard) << "Could not parse null reply";
        return {};
    }
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // For other status codes the body is not looked at, and the result is empty.
    if (httpStatus != 400 && httpStatus != 403 && httpStatus != 415)
        return {};
    // peek() leaves the body in the reply, so errorStringParsingBody() can still read it
    // afterwards.
    const QByteArray replyBody = reply->peek(reply->bytesAvailable());
    int index = replyBody.indexOf("<s:exception>");
    if (index == -1) {
        qCDebug(lcWizard) << "Could not parse exception. No <s:exception> tag.";
        return {};
    }
    // Steps over the tag to the start of its text. In "<s:exception>Abc</s:exception>" the tag is
    // 13 characters long, so the text begins at 13, the next "<" is found at 16, and mid(13, 3)
    // gives "Abc".
    index += static_cast<int>(qstrlen("<s:exception>"));
    int end = replyBody.indexOf('<', index);
    if (end == -1)
        return {};
    const QByteArray exception = replyBody.mid(index, end - index);

    index = replyBody.indexOf("<s:message>", end);
    if (index == -1) {
        qCDebug(lcWizard) << "Could not parse exception. No <s:message> tag.";
        return {exception, QByteArray()};
    }
    index += static_cast<int>(qstrlen("<s:message>"));
    end = replyBody.indexOf('<', index);
    if (end == -1)
        return {exception, QByteArray()};
    return {exception, replyBody.mid(index, end - index)};
}

// Sorts out a failed connection test. It either lets the wizard go on, repeats the test at a
// redirected address, or shows a message on the current page.
void FenwoldSetupWizard::authErrorOfJob(QNetworkReply *reply, const QString &jobErrorString)
{
    AccountPtr account = _fenwoldWizard->account();
    QString errorMsg;
    const QUrl redirectUrl = reply ? reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl() : QUrl();

    if (redirectUrl.isEmpty()) {
        const auto error = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
        // "Not found" counts as a success here: the server accepted the login far enough to say
        // that the path does not exist.
        if (error == QNetworkReply::ContentNotFoundError) {
            _fenwoldWizard->successfulStep();
            return;
        }
        // The request itself went through, yet the job reported an error, so the answer was not
        // the expected WebDAV one.
        if (error == QNetworkReply::NoError) {
            errorMsg = tr("There was an invalid response to an authenticated WebDAV request");
        } else if (account->credentials() && account->credentials()->stillValid(reply)) {
            errorMsg = jobErrorString;
        } else {
            // The credentials count as refused only after the server's 401 challenge to them.
            errorMsg = tr("The server refused the user name or password. Check them and try again.");
        }
    } else {
        // The target may be relative, so it is resolved against the address of the request. The
        // reply cannot be null in this branch, as a null reply gives an empty redirectUrl.
        const QUrl target = reply->url().resolved(redirectUrl);
        qCInfo(lcWizard) << "Authed request was redirected to" << loggable(target);
        // The suffix follows the user's DAV path of this very set-up.
        QString expectedPath = account->davPath();
        // The slash makes the suffix match begin at a path segment, so "/mydav/" is not taken for
        // "/dav/".
        if (!expectedPath.startsWith(QLatin1Char('/')))
            expectedPath.prepend(QLatin1Char('/'));
        QString path = target.path(QUrl::FullyDecoded);
        // The credentials follow the redirect only on the same scheme, host and port: never to
        // another server, never from https to http.
        if (path.endsWith(expectedPath) && sameOrigin(target, account->url())) {
            // What precedes the DAV path is the server's new base. With the DAV path "/dav/u1/", a
            // redirect to "/cloud/dav/u1/" leaves "/cloud", and the test is repeated with that as
            // the account's path.
            path.chop(expectedPath.size());
            QUrl newUrl = target.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
            // The path was read fully decoded, so it is also set as decoded; otherwise a percent
            // sign in it would be taken for the start of an escape.
            newUrl.setPath(path, QUrl::DecodedMode);
            qCInfo(lcWizard) << "Setting account url to" << newUrl.toString();
            account->setUrl(newUrl);
            testFenWoldConnect();
            return;
        }
        errorMsg = tr("The authenticated request to the server was redirected to \"%1\". The URL is bad, the server is "
                      "misconfigured.")
                       .arg(Utility::escape(loggable(target)));
    }

    FenwoldWizard::raiseToFront(_fenwoldWizard);
    // Going back comes before the next line on purpose: currentId() then gives the page the user
    // will actually see the error on.
    if (_fenwoldWizard->currentId() == PageLoginFlowV2)
        _fenwoldWizard->back();
    // The advice belongs to the server page, where the address can be changed; on other pages the
    // error is shown without it.
    const bool advice = _fenwoldWizard->currentId() == PageServer && checkDowngradeAdvised(reply);
    _fenwoldWizard->displayError(errorMsg, advice);
}

// ---- Folders -----------------------------------------------------------------------------------------

void FenwoldSetupWizard::slotCreateLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder)
{
    qCInfo(lcWizard) << "Setup local sync folder for new fW connection " << localFolder;
    const QDir fi(localFolder);

    // An existing folder is used as it is; its contents are not touched at this point.
    if (fi.exists()) {
        FileSystem::setFolderMinimumPermissions(localFolder);
        Utility::setupFavLink(localFolder);
        _fenwoldWizard->appendToConfigurationLog(
            tr("Local sync folder %1 already exists, setting it up for sync.<br/><br/>")
                .arg(Utility::escape(localFolder)));
    } else {
        QString res
            = tr("Creating local sync folder %1 …").arg(localFolder).replace(QStringLiteral("…"), QString(ellipsis));
        if (fi.mkpath(localFolder)) {
            FileSystem::setFolderMinimumPermissions(localFolder);
            Utility::setupFavLink(localFolder);
            res += tr("OK");
            _fenwoldWizard->appendToConfigurationLog(res);
        } else {
            res += tr("failed.");
            qCWarning(lcWizard) << "Failed to create " << fi.path();
            _fenwoldWizard->displayError(tr("Could not create local folder %1").arg(Utility::escape(localFolder)),
                false);
            _fenwoldWizard->appendToConfigurationLog(res);
            reportFolderOutcome(false);
            return;
        }
    }

    AccountPtr account = _fenwoldWizard->account();
    // Both parts lose their outer slashes, so exactly one stands between them: "/dav/" and
    // "/Docs/" give "dav/Docs".
    const QString newUrlPath = stripSlashes(account->davPath()) + QLatin1Char('/') + stripSlashes(remoteFolder);
    qCInfo(lcWizard) << "Sanitize got URL path:"
                     << loggable(account->url()) + QLatin1Char('/') + account->davPath() + remoteFolder;
    qCInfo(lcWizard) << "Sanitized to URL path:" << loggable(account->url()) + QLatin1Char('/') + newUrlPath;

    auto *job = new EntityExistsJob(account, newUrlPath, this);
    // Despite its name, this signal also brings the answer for a missing folder;
    // remoteFolderExists() tells the cases apart by the reply's error.
    connect(job, &EntityExistsJob::exists, this, [this, job](QNetworkReply *reply) { remoteFolderExists(job, reply); });
    job->start();
}

void FenwoldSetupWizard::remoteFolderExists(const EntityExistsJob *job, QNetworkReply *reply)
{
    QString error;
    const auto errId = reply ? reply->error() : QNetworkReply::UnknownNetworkError;

    if (errId == QNetworkReply::NoError) {
        qCInfo(lcWizard) << "Remote folder found, all cool!";
        reportFolderOutcome(true);
        return;
    }
    // A missing folder is no failure yet: it is created, and the outcome is then reported by the
    // creation job. Only an empty name or another kind of error ends the step here.
    if (errId == QNetworkReply::ContentNotFoundError) {
        if (_remoteFolder.isEmpty()) {
            error = tr("No remote folder specified!");
        } else {
            startRemoteFolderCreation();
            return;
        }
    } else {
        error = tr("Error: %1").arg(job->errorString());
    }
    _fenwoldWizard->displayError(Utility::escape(error), false);
    reportFolderOutcome(false);
}

void FenwoldSetupWizard::startRemoteFolderCreation()
{
    _fenwoldWizard->appendToConfigurationLog(tr("creating folder on Corvane: %1").arg(_remoteFolder));
    auto *job = new MkColJob(_fenwoldWizard->account(), _remoteFolder, this);
    connect(job, &MkColJob::finishedWithError, this, &FenwoldSetupWizard::slotCreateRemoteFolderFinished);
    // Success is reported from here and not by the caller, because the answer arrives after
    // startRemoteFolderCreation() has returned.
    connect(job, &MkColJob::finishedWithoutError, this, [this] {
        _fenwoldWizard->appendToConfigurationLog(tr("Remote folder %1 created successfully.").arg(_remoteFolder));
        reportFolderOutcome(true);
    });
    job->start();
}

void FenwoldSetupWizard::slotCreateRemoteFolderFinished(QNetworkReply *reply)
{
    const auto error = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
    qCWarning(lcWizard) << "** webdav mkdir request finished " << error;

    // Qt reports HTTP status 405 with this error, and WebDAV servers send it when the folder to
    // create is already there. The goal is met, so the step succeeds.
    if (error == QNetworkReply::ContentOperationNotPermittedError) {
        _fenwoldWizard->appendToConfigurationLog(
            tr("The remote folder %1 already exists. Connecting it for syncing.").arg(_remoteFolder));
        reportFolderOutcome(true);
        return;
    }
    // Any other answer means the folder is not there: the set-up must not go on as if it were.
    QString message;
    if (error == QNetworkReply::OperationCanceledError) {
        _fenwoldWizard->displayError(tr("The remote folder creation failed because the provided credentials "
                                        "are wrong!<br/>Please go back and check your credentials.</p>"),
            false);
        _fenwoldWizard->appendToConfigurationLog(
            tr("<p><font color=\"red\">Remote folder creation failed probably because the provided credentials "
               "are wrong.</font><br/>Please go back and check your credentials.</p>"));
    } else if (error >= QNetworkReply::ContentNotFoundError && error <= QNetworkReply::UnknownContentError) {
        message = tr("The folder creation resulted in HTTP error code %1").arg(static_cast<int>(error));
        _fenwoldWizard->displayError(message, false);
        _fenwoldWizard->appendToConfigurationLog(message);
    } else {
        message = tr("Remote folder %1 creation failed with error <tt>%2</tt>.")
                      .arg(Utility::escape(_remoteFolder))
                      .arg(static_cast<int>(error));
        _fenwoldWizard->displayError(message, false);
        _fenwoldWizard->appendToConfigurationLog(message);
    }
    // The name is cleared after the messages above, which still use it, so that a folder that was
    // not created is not carried on.
    _remoteFolder.clear();
    reportFolderOutcome(false);
}

// Common end of all folder steps. Success moves the wizard on; failure only writes to the log,
// which leaves the user on the page. Callers that pass false must have called displayError()
// before, as no message is shown here.
void FenwoldSetupWizard::reportFolderOutcome(bool success)
{
    const QString localFolder = _fenwoldWizard->localFolder();
    if (success) {
        if (!localFolder.isEmpty() && !_remoteFolder.isEmpty()) {
            _fenwoldWizard->appendToConfigurationLog(
                tr("A sync connection from %1 to remote directory %2 was set up.").arg(localFolder, _remoteFolder));
        }
        _fenwoldWizard->appendToConfigurationLog(QStringLiteral(" "));
        _fenwoldWizard->appendToConfigurationLog(QStringLiteral("<p><font color=\"green\"><b>")
            + tr("Successfully connected to %1!").arg(Theme::instance()->appNameGUI())
            + QStringLiteral("</b></font></p>"));
        _fenwoldWizard->successfulStep();
    } else {
        _fenwoldWizard->appendToConfigurationLog(QStringLiteral("<p><font color=\"red\">")
            + tr("Connection to %1 could not be established. Please check again.").arg(Theme::instance()->appNameGUI())
            + QStringLiteral("</font></p>"));
    }
}

// ---- Finish -----------------------------------------------------------------------------------------

void FenwoldSetupWizard::slotAssistantFinished(int result)
{
    if (result == QDialog::Rejected) {
        qCInfo(lcWizard) << "Rejected the new config, use the old!";
        finish(result);
        return;
    }
    if (result != QDialog::Accepted) {
        finish(result);
        return;
    }

    // Registers the account before the folder is dealt with, so it is already in place if the
    // folder step fails.
    AccountState *accountState = applyAccountChanges();
    const QString localFolder = FolderDefinition::normalizeLocalPath(_fenwoldWizard->localFolder());
    if (_fenwoldWizard->field(QStringLiteral("FWSyncFromScratch")).toBool()) {
        startFromScratchOrAsk(accountState, localFolder);
        return;
    }
    addFolderAndFinish(accountState);
}

// Clears the way for a fresh local folder before the sync folder is added. If that fails, the user
// is asked, and each Retry calls this method again until it works or the user gives up. Without a
// folder manager there is nothing to clear.
void FenwoldSetupWizard::startFromScratchOrAsk(AccountState *accountState, const QString &localFolder)
{
    if (!_folderMan || _folderMan->startFromScratch(localFolder)) {
        addFolderAndFinish(accountState);
        return;
    }
    // Asked without a nested event loop: the answer comes back through the box's finished signal.
    auto *box = new QMessageBox(QMessageBox::Question, tr("Folder rename failed"),
        tr("Cannot remove and back up the folder because the folder or a file in it is open in another program. "
           "Please close the folder or file and hit retry or cancel the setup."),
        QMessageBox::Retry | QMessageBox::Abort);
    box->setDefaultButton(QMessageBox::Retry);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The account could be removed while the question is open. The guarded pointer then turns
    // null, and Retry is treated like Abort.
    QPointer<AccountState> guardedState(accountState);
    connect(box, &QMessageBox::finished, this, [this, box, guardedState, localFolder](int) {
        if (box->clickedButton() == box->button(QMessageBox::Retry) && guardedState) {
            startFromScratchOrAsk(guardedState, localFolder);
            return;
        }
        // Abort: the account stays registered, without a sync folder.
        finish(QDialog::Accepted);
    });
    box->open();
}

// Adds the sync folder and closes the wizard with Accepted in either case, because the account is
// already registered by now.
void FenwoldSetupWizard::addFolderAndFinish(AccountState *accountState)
{
    const QString localFolder = FolderDefinition::normalizeLocalPath(_fenwoldWizard->localFolder());
    qCInfo(lcWizard) << "Adding folder definition for" << localFolder << _remoteFolder;

    FolderMan *folderMan = _folderMan;
    Folder *folder = nullptr;
    if (folderMan && accountState) {
        FolderDefinition folderDefinition;
        folderDefinition.localPath = localFolder;
        folderDefinition.targetPath = FolderDefinition::normalizeTargetPath(_remoteFolder);
        folderDefinition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();
        // Virtual files are used only if the user chose them, in the mode that
        // bestAvailableVfsMode() returns.
        folderDefinition.virtualFilesMode = _fenwoldWizard->useVirtualFiles() ? bestAvailableVfsMode() : Vfs::Off;
        if (folderMan->navigationPaneHelper().showInExplorerNavigationPane())
            folderDefinition.navigationPaneClsid = QUuid::createUuid();

        folder = folderMan->addFolder(accountState, folderDefinition);
        // A null result means that the folder was not added, so the journal must not be touched.
        if (folder) {
            // With virtual files on, the whole folder starts as online-only, so its content is not
            // fetched up front.
            if (folderDefinition.virtualFilesMode != Vfs::Off && _fenwoldWizard->useVirtualFiles())
                folder->setRootPinState(PinState::OnlineOnly);
            folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
                _fenwoldWizard->selectiveSyncBlackList());
            // If the user does not want to be asked about big folders, putting the root "/" on the
            // white list approves everything beneath it in advance.
            if (!_fenwoldWizard->confirmBigFolders()) {
                folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList,
                    QStringList(QStringLiteral("/")));
            }
        }
    }

    if (folder) {
        _fenwoldWizard->appendToConfigurationLog(
            tr("<font color=\"green\"><b>Local sync folder %1 successfully created!</b></font>").arg(localFolder));
    } else {
        // The account is there, its folder is not: say so instead of reporting a success.
        qCWarning(lcWizard) << "Could not add the sync folder" << localFolder << "for the new account";
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Sync folder not added"),
            tr("The account was added, but the sync folder %1 could not be set up. "
               "Add it again from the account settings.")
                .arg(QDir::toNativeSeparators(localFolder)),
            QMessageBox::Ok);
        // The box is not tied to the wizard and frees itself on closing, so it can stay open after
        // finish() has closed the wizard.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
    finish(QDialog::Accepted);
}

// Closes the wizard and reports the result once. A second call returns early, so listeners do not
// get two results for one set-up.
void FenwoldSetupWizard::finish(int result)
{
    if (_finished)
        return;
    // Set before done(), because closing the dialog sends signals that may lead back here.
    _finished = true;
    _fenwoldWizard->done(result);
    emit fenWoldWizardDone(result);
}

// Makes the wizard's account a permanent one. The order matters: it is added first, then its
// credentials are stored, and last the account is saved.
AccountState *FenwoldSetupWizard::applyAccountChanges()
{
    AccountPtr newAccount = _fenwoldWizard->account();
    // The wizard gets a new, empty account, so whatever it still does while closing cannot alter
    // the registered one.
    _fenwoldWizard->setAccount(AccountManager::createAccount());

    AccountState *accountState = _accountManager->addAccount(newAccount);
    if (newAccount->isPublicShareLink())
        qCInfo(lcWizard) << "setting up public share link account";

    // Now that the account has its id, the secrets go to the keychain under the account's key.
    if (AbstractCredentials *credentials = newAccount->credentials())
        credentials->persist();
    _accountManager->saveAccount(newAccount);
    return accountState;
}

// Registers the account without a sync folder. The dialog itself closes as rejected, but listeners
// are told Accepted, since an account was added.
void FenwoldSetupWizard::slotSkipFolderConfiguration()
{
    applyAccountChanges();
    // Must come before done(): otherwise a basicSetupFinished sent on closing would reach
    // slotAssistantFinished() and be handled as a second end of the set-up.
    disconnect(_fenwoldWizard, &FenwoldWizard::basicSetupFinished, this, &FenwoldSetupWizard::slotAssistantFinished);
    // Set by hand because this path does not go through finish(), which would pass the same result
    // to both the dialog and the listeners.
    _finished = true;
    _fenwoldWizard->done(QDialog::Rejected);
    emit fenWoldWizardDone(QDialog::Accepted);
}

} // namespace Kiv
