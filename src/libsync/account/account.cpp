/*
 * Holds the state of one server login: address, user names, version, capabilities, credentials,
 * TLS decisions, proxy and bandwidth settings. Requests sent from here go through one access
 * manager; new credentials cause it to be rebuilt, and cookies, credential origin, approved
 * certificates and proxy are then carried over. Objects have to come from create(), which stores
 * the weak self reference that sharedFromThis() gives to jobs and signals. Answers from the
 * keychain, the file locks and the server arrive later, as signals or in a job's finishedSignal
 * handler.
 */
#include "account/account.h"

#include "account/abstractsslerrorhandler.h"
#include "account/accountservices.h"
#include "account/apppasswordkeychain.h"
#include "account/directeditor.h"
#include "account/filelockrequests.h"
#include "config/configfile.h"
#include "network/abstractcredentials.h"
#include "network/accessmanager.h"
#include "network/cookiejar.h"
#include "network/curlreply.h"
#include "network/simplenetworkjob.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrlQuery>

namespace Kiv {

Q_LOGGING_CATEGORY(lcAccount, "corvane.sync.account", QtInfoMsg)

namespace {
constexpr char appPasswordSuffixC[] = "_app-password";

QString portSuffix(const QUrl &url)
{
    // QUrl gives -1 when the address names no port. Ports 80 and 443 are left out whatever the
    // scheme is; 8443 becomes ":8443".
    const int port = url.port();
    if (port < 1 || port == 80 || port == 443)
        return {};
    return QLatin1Char(':') + QString::number(port);
}

// The access manager sets up requests on the transfer thread with the approved certificates.
void tellApprovedCertificates(const Account &account)
{
    // Other kinds of manager are passed over, because the method belongs to AccessManager and not
    // to Qt's base class.
    if (auto *manager = qobject_cast<AccessManager *>(account.networkAccessManager()))
        manager->setApprovedCertificates(account.approvedCerts());
}
} // namespace

// The keychain and file lock helpers are owned by the account, and their results are passed on as
// the account's own signals, so users of the account need not know the helpers.
Account::Account(QObject *parent)
    : QObject(parent)
    , _appPasswordKeychain(std::make_unique<AppPasswordKeychain>())
    , _fileLocks(std::make_unique<FileLockRequests>())
{
    connect(_appPasswordKeychain.get(), &AppPasswordKeychain::retrieved, this, &Account::appPasswordRetrieved);
    connect(_appPasswordKeychain.get(), &AppPasswordKeychain::failed, this, &Account::keychainError);
    connect(_fileLocks.get(), &FileLockRequests::succeeded, this, &Account::lockFileSuccess);
    connect(_fileLocks.get(), &FileLockRequests::failed, this, &Account::lockFileError);
    // Registered under both spellings, so that queued connections and lookups by name find the
    // type with or without the namespace.
    qRegisterMetaType<AccountPtr>("AccountPtr");
    qRegisterMetaType<Kiv::AccountPtr>("Kiv::AccountPtr");
}

AccountPtr Account::create()
{
    AccountPtr account(new Account);
    // Needed before anything calls sharedFromThis(). Only a weak reference is kept, as a strong
    // one would make the account keep itself alive for good.
    account->setSharedThis(account);
    // Until credentials are set the account talks through a manager that adds none.
    account->_networkAccessManager = QSharedPointer<QNetworkAccessManager>(new AccessManager, &QObject::deleteLater);
    // Builds the manager that stays, takes over the cookie jar of the one just made, and connects
    // the signals and applies origin, certificates and proxy, which a bare assignment would not
    // do.
    account->resetNetworkAccessManager();
    return account;
}

Account::~Account()
{
    // Before the members the push channel reads while closing its socket.
    _services.reset();
}

void Account::setSharedThis(const AccountPtr &sharedThis)
{
    _sharedThis = sharedThis.toWeakRef();
}

// Gives a null pointer if the object was not made by create() or its last strong reference is
// gone.
AccountPtr Account::sharedFromThis()
{
    return _sharedThis.toStrongRef();
}

// Identity and URLs

QString Account::id() const
{
    return _id;
}

void Account::setId(const QString &id)
{
    _id = id;
}

QUrl Account::url() const
{
    return _url;
}

void Account::setUrl(const QUrl &url)
{
    if (_url == url)
        return;
    _url = url;
    // The access manager learns the new origin before the signals go out, so a receiver that sends
    // a request at once doesn't run with the old one.
    updateCredentialOrigin();
    emit urlChanged();
    emit accountChangedDisplayName();
    emit prettyNameChanged();
}

QString Account::davUser() const
{
    // The condition groups as (no DAV user and credentials present): the credentials' user stands
    // in until the server's own user id is known. With neither, the result is empty.
    return _davUser.isEmpty() && _credentials ? _credentials->user() : _davUser;
}

void Account::setDavUser(const QString &user)
{
    if (_davUser == user)
        return;
    _davUser = user;
    emit davUserChanged();
    emit prettyNameChanged();
}

QString Account::davDisplayName() const
{
    return _davDisplayName;
}

void Account::setDavDisplayName(const QString &name)
{
    if (_davDisplayName == name)
        return;
    _davDisplayName = name;
    emit accountChangedDisplayName();
    emit prettyNameChanged();
}

// Here the credentials' user comes first, unlike in davUser(). A user "ann" on a host with port
// 8443 reads as ann@host:8443.
QString Account::displayName() const
{
    const QString user = _credentials ? _credentials->user() : davUser();
    return QStringLiteral("%1@%2").arg(user, _url.host()) + portSuffix(_url);
}

// Takes the first that is known: display name, DAV user, then user@host. The setters of the
// display name, DAV user and URL therefore all emit prettyNameChanged.
QString Account::prettyName() const
{
    if (!_davDisplayName.isEmpty())
        return _davDisplayName;
    if (!davUser().isEmpty())
        return davUser();
    return displayName();
}

QString Account::shortcutName() const
{
    return QStringLiteral("%1 (%2)").arg(prettyName(), _url.host());
}

// Differs from displayName() in using the DAV user and the fully decoded host name.
QString Account::userIdAtHostWithPort() const
{
    return davUser() + QLatin1Char('@') + _url.host(QUrl::FullyDecoded) + portSuffix(_url);
}

QString Account::davPathBase()
{
    return QStringLiteral("/remote.php/dav/files");
}

QString Account::davPath() const
{
    return davPathRoot() + QLatin1Char('/');
}

QString Account::davPathRoot() const
{
    return davPathBase() + QLatin1Char('/') + davUser();
}

QUrl Account::davUrl() const
{
    QUrl url = _url;
    QString path = url.path();
    // Servers may live in a subfolder. A base path of "/cloud/" loses its slash first, as
    // davPath() starts with one: the result is /cloud/remote.php/dav/files/ann/ and not a path
    // with a double slash.
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + davPath());
    return url;
}

QUrl Account::deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const
{
    QUrl url = _url;
    QString path = url.path();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    // Follows the same slash rule as davUrl(): base "/cloud/" and id 42 give
    // /cloud/index.php/f/42.
    url.setPath(path + QStringLiteral("/index.php/f/")
        + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(numericFileId))));
    return url;
}

bool Account::isPublicShareLink() const
{
    return _isPublicShareLink;
}

void Account::setIsPublicShareLink(bool isPublicShareLink)
{
    _isPublicShareLink = isPublicShareLink;
}

QUrl Account::publicShareLinkUrl() const
{
    return _publicShareLinkUrl;
}

void Account::setPublicShareLinkUrl(const QUrl &url)
{
    _publicShareLinkUrl = url;
}

// Server

QString Account::serverVersion() const
{
    return _serverVersion;
}

void Account::setServerVersion(const QString &version)
{
    // An unchanged version is silent. Otherwise the new value is stored first, so receivers that
    // ask the account already see it, and the old one travels along in the signal.
    if (version == _serverVersion)
        return;
    const QString oldVersion = _serverVersion;
    _serverVersion = version;
    emit serverVersionChanged(this, version, oldVersion);
}

int Account::serverVersionInt() const
{
    // "MAJOR.MINOR.PATCH[.BUILD]"; anything else counts as unknown.
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)\\.(\\d+)\\.(\\d+)(?:\\.\\d+)*$"));
    const auto match = pattern.match(_serverVersion.trimmed());
    if (!match.hasMatch())
        return 0;
    const int major = match.captured(1).toInt();
    const int minor = match.captured(2).toInt();
    const int patch = match.captured(3).toInt();
    // Each part must stay within its limit, 127 for the major number and 255 for the others; a
    // version such as 28.0.300 is reported as unknown.
    if (major > 0x7f || minor > 0xff || patch > 0xff)
        return 0;
    return makeServerVersion(major, minor, patch);
}

bool Account::serverVersionUnsupported() const
{
    const int version = serverVersionInt();
    // An unknown version is not called unsupported, so an account whose server hasn't reported its
    // version yet isn't turned away.
    return version != 0 && version < minimumSupportedServerVersion;
}

bool Account::serverHasValidSubscription() const
{
    return _serverHasValidSubscription;
}

void Account::setServerHasValidSubscription(bool valid)
{
    _serverHasValidSubscription = valid;
}

bool Account::isUsernamePrefillSupported() const
{
    // The unknown version 0 lies below the threshold, so the feature counts as absent until the
    // version is known. The two checks that follow work alike.
    return serverVersionInt() >= makeServerVersion(24, 0, 7);
}

bool Account::serverHasMountRootProperty() const
{
    return serverVersionInt() >= makeServerVersion(22, 0, 0);
}

bool Account::secureFileDropSupported() const
{
    // Three conditions have to hold together: a recent enough server, encryption offered by its
    // capabilities, and an encryption version of at least 1.2.
    return serverVersionInt() >= makeServerVersion(26, 0, 0) && _capabilities.clientSideEncryptionAvailable()
        && _capabilities.clientSideEncryptionVersion() >= 1.2;
}

bool Account::isHttp2Supported() const
{
    return _http2Supported;
}

void Account::setHttp2Supported(bool value)
{
    _http2Supported = value;
}

QColor Account::serverColor() const
{
    return _serverColor;
}

void Account::setServerColor(const QColor &color)
{
    _serverColor = color;
}

QColor Account::serverTextColor() const
{
    return _serverTextColor;
}

void Account::setServerTextColor(const QColor &color)
{
    _serverTextColor = color;
}

QColor Account::headerColor() const
{
    // A QColor that was never set is invalid, so the fixed blue is used until the server's colour
    // is known; headerTextColor() falls back to white in the same way.
    return _serverColor.isValid() ? _serverColor : QColor(0x00, 0x82, 0xc9);
}

QColor Account::headerTextColor() const
{
    return _serverTextColor.isValid() ? _serverTextColor : QColor(Qt::white);
}

QColor Account::accentColor() const
{
    // The header colour, darkened until text on it stays readable.
    QColor accent = headerColor();
    // A single step: darker(130) divides the brightness by 1.3, so pure white turns into a grey of
    // about 196. The default blue has a lightness of about 0.39 and is returned unchanged.
    if (accent.lightnessF() > 0.6)
        accent = accent.darker(130);
    return accent;
}

bool Account::skipE2eeMetadataChecksumValidation() const
{
    return _skipE2eeMetadataChecksumValidation;
}

void Account::setSkipE2eeMetadataChecksumValidation(bool skip)
{
    _skipE2eeMetadataChecksumValidation = skip;
}

bool Account::isRemoteWipeRequested() const
{
    return _remoteWipeRequested;
}

void Account::setRemoteWipeRequested(bool requested)
{
    _remoteWipeRequested = requested;
}

QImage Account::avatar() const
{
    return _avatar;
}

void Account::setAvatar(const QImage &image)
{
    _avatar = image;
    emit accountChangedAvatar();
}

// Capabilities and services

const Capabilities &Account::capabilities() const
{
    return _capabilities;
}

void Account::setCapabilities(const QVariantMap &capabilities)
{
    // Replaces the whole object. The push setup comes last, so that it works with the new
    // capabilities and after the receivers of the signal.
    _capabilities = Capabilities(capabilities);
    emit capabilitiesChanged();
    trySetupPushNotifications();
}

// Fetches the list of editors only when it may have changed and adds them to the capabilities once
// the answer is in. An empty address or ETag means there is nothing to ask for.
void Account::fetchDirectEditors(const QUrl &directEditingUrl, const QString &directEditingETag)
{
    if (directEditingUrl.isEmpty() || directEditingETag.isEmpty())
        return;
    // The ETag alone is not enough: the editors live in _capabilities, which setCapabilities
    // replaces, so an empty list is fetched again even under the same ETag.
    if (!_lastDirectEditingETag.isEmpty() && _lastDirectEditingETag == directEditingETag
        && !_capabilities.directEditors().isEmpty())
        return;

    QUrl url = directEditingUrl;
    // A relative address is placed under the account's own path: with the base "/cloud/" and
    // "ocs/editing" the request goes to /cloud/ocs/editing.
    if (url.isRelative()) {
        QUrl base = _url;
        QString path = base.path();
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        base.setPath(path + QLatin1Char('/') + url.path());
        url = base;
    }
    // Built from the existing query, so parameters that the address already carries are kept
    // beside format=json.
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    url.setQuery(query);
    QNetworkRequest request;
    request.setRawHeader("OCS-APIREQUEST", "true");
    auto *job = sendRequest("GET", url, request);
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this, directEditingETag](QNetworkReply *reply) {
        if (reply->error() != QNetworkReply::NoError) {
            qCWarning(lcAccount) << "Fetching direct editors failed:" << reply->error();
            return;
        }
        // Missing or malformed parts of the answer turn into empty objects, so the chain needs no
        // checks; the loop below then simply has no entries.
        const QJsonObject data = QJsonDocument::fromJson(reply->readAll())
                                     .object()
                                     .value(QLatin1String("ocs"))
                                     .toObject()
                                     .value(QLatin1String("data"))
                                     .toObject();
        const QJsonObject editors = data.value(QLatin1String("editors")).toObject();
        for (auto it = editors.constBegin(); it != editors.constEnd(); ++it) {
            const QJsonObject editor = it.value().toObject();
            auto *directEditor = new DirectEditor(editor.value(QLatin1String("id")).toString(),
                editor.value(QLatin1String("name")).toString());
            for (const QJsonValue &mime : editor.value(QLatin1String("mimetypes")).toArray())
                directEditor->addMimetype(mime.toString().toLatin1());
            for (const QJsonValue &mime : editor.value(QLatin1String("optionalMimetypes")).toArray())
                directEditor->addOptionalMimetype(mime.toString().toLatin1());
            _capabilities.addDirectEditor(directEditor);
        }
        // Remembered only after an answer without error. After a failed request the old ETag
        // stays, and the next call tries again.
        _lastDirectEditingETag = directEditingETag;
    });
}

QByteArray Account::encryptionCertificateFingerprint() const
{
    return _encryptionCertificateFingerprint;
}

void Account::setEncryptionCertificateFingerprint(const QByteArray &fingerprint)
{
    if (_encryptionCertificateFingerprint == fingerprint)
        return;
    // The new value is stored before the save is requested, so a receiver writing the account out
    // finds it; an equal fingerprint causes no save.
    _encryptionCertificateFingerprint = fingerprint;
    emit wantsAccountSaved(sharedFromThis());
}

void Account::setServices(std::unique_ptr<AccountServices> services)
{
    _services = std::move(services);
}

PushNotifications *Account::pushNotifications() const
{
    // The services are set from outside and may be absent, so callers have to be ready for null
    // here, in userStatusConnector() and in e2e().
    return _services ? _services->pushNotifications() : nullptr;
}

void Account::trySetupPushNotifications()
{
    // Without services the call has no effect and isn't remembered, and setServices doesn't make
    // up for it.
    if (_services)
        _services->trySetupPushNotifications();
}

UserStatusConnector *Account::userStatusConnector() const
{
    return _services ? _services->userStatusConnector() : nullptr;
}

ClientSideEncryption *Account::e2e() const
{
    return _services ? _services->e2e() : nullptr;
}

void Account::setE2eEncryptionKeysGenerationAllowed(bool allowed)
{
    _e2eEncryptionKeysGenerationAllowed = allowed;
}

bool Account::e2eEncryptionKeysGenerationAllowed() const
{
    return _e2eEncryptionKeysGenerationAllowed;
}

void Account::setAskUserForMnemonic(bool ask)
{
    _askUserForMnemonic = ask;
}

bool Account::askUserForMnemonic() const
{
    return _askUserForMnemonic;
}

// Client status

void Account::reportClientStatus(ClientStatusReportingStatus status)
{
    // The count is raised before the signal, so a receiver that asks clientStatusCount sees the
    // present report included. A status never reported counts as 0.
    ++_clientStatusCounts[int(status)];
    qCInfo(lcAccount) << "Client status reported" << int(status);
    emit clientStatusReported(status);
}

int Account::clientStatusCount(ClientStatusReportingStatus status) const
{
    return _clientStatusCounts.value(int(status));
}

// Credentials

AbstractCredentials *Account::credentials() const
{
    return _credentials.get();
}

// Takes ownership of the credentials, ties them to this account and rebuilds the access manager
// from them. Passing the object already in use is a no-op, which also keeps reset() from releasing
// it.
void Account::setCredentials(AbstractCredentials *credentials)
{
    if (_credentials.get() == credentials)
        return;
    if (_credentials)
        _credentials->disconnect(this);
    _credentials.reset(credentials);
    if (!credentials)
        return;
    // The account's smart pointer is the owner now; a QObject parent left in place could delete
    // the object a second time.
    credentials->setParent(nullptr);
    // Has to precede resetNetworkAccessManager(), which calls createQNAM() on these credentials,
    // so that they know their account by then.
    credentials->setAccount(this);
    connect(credentials, &AbstractCredentials::fetched, this, [this] { emit credentialsFetched(_credentials.get()); });
    connect(credentials, &AbstractCredentials::asked, this, [this] { emit credentialsAsked(_credentials.get()); });
    resetNetworkAccessManager();
}

QVariant Account::credentialSetting(const QString &key) const
{
    if (!_credentials)
        return {};
    const QString prefix = _credentials->authType();
    // The key with the login type in front wins, and the bare key is the fallback: for type "x"
    // and key "user", "x_user" is looked up first, then "user". setCredentialSetting writes only
    // the first form.
    QVariant value = _credentialSettings.value(prefix + QLatin1Char('_') + key);
    if (!value.isValid())
        value = _credentialSettings.value(key);
    return value;
}

void Account::setCredentialSetting(const QString &key, const QVariant &value)
{
    if (!_credentials)
        return;
    _credentialSettings.insert(_credentials->authType() + QLatin1Char('_') + key, value);
}

QVariantMap Account::credentialSettings() const
{
    return _credentialSettings;
}

void Account::setCredentialSettings(const QVariantMap &settings)
{
    _credentialSettings = settings;
}

QString Account::userFromCredentials() const
{
    // Credentials without a user name fall through to the stored settings, where the bare "user"
    // key is read, without the login type in front.
    if (_credentials && !_credentials->user().isEmpty())
        return _credentials->user();
    return _credentialSettings.value(QStringLiteral("user")).toString();
}

// The key is made from URL, DAV user and account id. If one of them changes, it names a different
// entry, so an entry must be read or removed before such a change.
QString Account::appPasswordKeychainKey() const
{
    return AbstractCredentials::keychainKey(_url.toString(), davUser() + QLatin1String(appPasswordSuffixC), _id);
}

void Account::writeAppPasswordOnce(const QString &appPassword)
{
    // Only an account with an id (registered) gets an entry; else it would be orphaned.
    if (_id.isEmpty())
        return;
    _appPasswordKeychain->writeOnce(appPasswordKeychainKey(), appPassword);
}

void Account::retrieveAppPassword()
{
    // The password is not returned; it arrives with appPasswordRetrieved, and a failure with
    // keychainError.
    _appPasswordKeychain->read(appPasswordKeychainKey());
}

void Account::deleteAppPassword()
{
    _appPasswordKeychain->remove(appPasswordKeychainKey());
}

void Account::deleteAppToken()
{
    QUrl url = _url;
    QString path = url.path();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    // The path is appended to the account's own, so "/cloud/" gives
    // /cloud/ocs/v2.php/core/apppassword.
    url.setPath(path + QStringLiteral("/ocs/v2.php/core/apppassword"));
    QNetworkRequest request;
    request.setRawHeader("OCS-APIREQUEST", "true");
    auto *job = sendRequest("DELETE", url, request);
    // The outcome is only logged. Whoever calls this gets no signal for it and can't tell from the
    // account whether the token is gone.
    connect(job, &SimpleNetworkJob::finishedSignal, this, [](QNetworkReply *reply) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError)
            qCWarning(lcAccount) << "App token deletion failed:" << status << reply->error();
        else
            qCInfo(lcAccount) << "App token deleted";
    });
}

void Account::handleInvalidCredentials()
{
    // The remote wipe check needs the app password that was in use.
    retrieveAppPassword();
    emit invalidCredentials();
}

// Network

QNetworkAccessManager *Account::networkAccessManager() const
{
    return _networkAccessManager.data();
}

// Lets a user of the manager hold on to it across resetNetworkAccessManager(), which otherwise
// drops the account's reference.
QSharedPointer<QNetworkAccessManager> Account::sharedNetworkAccessManager() const
{
    return _networkAccessManager;
}

void Account::resetNetworkAccessManager()
{
    // Both managers are released with deleteLater, so a reset started from one of the old
    // manager's own signals doesn't destroy it while it is still running.
    QSharedPointer<QNetworkAccessManager> manager;
    if (_credentials)
        manager = QSharedPointer<QNetworkAccessManager>(_credentials->createQNAM(), &QObject::deleteLater);
    else
        manager = QSharedPointer<QNetworkAccessManager>(new AccessManager, &QObject::deleteLater);

    // The cookie jar (the server session) lives on in the new manager.
    if (_networkAccessManager && _networkAccessManager != manager) {
        QNetworkCookieJar *jar = _networkAccessManager->cookieJar();
        if (jar) {
            // A manager deletes the jar it is parent of. Freed from the old one, the jar survives
            // it, and setCookieJar then makes the new manager its owner.
            jar->setParent(nullptr);
            manager->setCookieJar(jar);
        }
        // Others may still hold the old manager; its TLS and proxy questions should no longer
        // reach this account.
        _networkAccessManager->disconnect(this);
    }
    _networkAccessManager = manager;
    if (!qobject_cast<AccessManager *>(manager.data()))
        qCWarning(lcAccount)
            << "The credentials' network access manager cannot keep credentials to the account's origin";

    connect(manager.data(), &QNetworkAccessManager::sslErrors, this, &Account::slotHandleSslErrors);
    connect(manager.data(), &QNetworkAccessManager::proxyAuthenticationRequired, this,
        [this, access = qobject_cast<AccessManager *>(manager.data())](const QNetworkProxy &proxy,
            QAuthenticator *authenticator) {
            // The receivers have to answer during this emit, by filling in the authenticator; the
            // lines after it read the answer straight away.
            emit proxyAuthenticationRequired(proxy, authenticator);
            // What the user answered on Qt's layer goes with the transfer thread's requests too.
            if (access)
                access->setProxyCredentials(proxy, authenticator->user(), authenticator->password());
        });
    // A fresh manager knows none of the account's settings. Origin, certificates and proxy are
    // therefore handed over here, after _networkAccessManager points to it, since the helpers work
    // on that member.
    updateCredentialOrigin();
    tellApprovedCertificates(*this);
    applyProxy();
}

void Account::updateCredentialOrigin()
{
    if (auto *manager = qobject_cast<AccessManager *>(_networkAccessManager.data()))
        manager->setCredentialOrigin(_url);
}

void Account::clearQNAMCache()
{
    if (_networkAccessManager)
        _networkAccessManager->clearAccessCache();
}

// Adds the account's TLS configuration and defaults to the request and picks the matching call of
// the manager. A data device has to stay open and alive until the reply has finished.
QNetworkReply *Account::sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request,
    QIODevice *data)
{
    request.setUrl(url);
    request.setSslConfiguration(getOrCreateSslConfig());
    // A policy chosen by the caller is respected. Otherwise redirects are not followed, and the
    // caller gets the redirect answer itself to deal with.
    if (!request.attribute(QNetworkRequest::RedirectPolicyAttribute).isValid())
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);

    // Qt's head, get and deleteResource are used without a body here; the same verbs with one go
    // through sendCustomRequest at the end, as does any other verb.
    if (verb == "HEAD" && !data)
        return _networkAccessManager->head(request);
    if (verb == "GET" && !data)
        return _networkAccessManager->get(request);
    if (verb == "POST")
        return _networkAccessManager->post(request, data);
    if (verb == "PUT")
        return _networkAccessManager->put(request, data);
    if (verb == "DELETE" && !data)
        return _networkAccessManager->deleteResource(request);
    return _networkAccessManager->sendCustomRequest(request, verb, data);
}

QNetworkReply *Account::sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request,
    const QByteArray &data)
{
    // The reply reads the body after this method has returned, so the buffer is made on the heap
    // and becomes a child of the reply, to be deleted with it. Even an empty array yields a
    // device, so a GET from this overload is sent as a custom request.
    auto *buffer = new QBuffer;
    buffer->setData(data);
    buffer->open(QIODevice::ReadOnly);
    QNetworkReply *reply = sendRawRequest(verb, url, request, buffer);
    buffer->setParent(reply);
    return reply;
}

// Starts the job before returning it. Callers such as deleteAppToken connect to finishedSignal
// afterwards and rely on it not being emitted before they have done so.
SimpleNetworkJob *Account::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request,
    QIODevice *data)
{
    auto *job = new SimpleNetworkJob(sharedFromThis());
    job->prepareRequest(verb, url, request, data);
    job->start();
    return job;
}

SimpleNetworkJob *Account::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request,
    const QByteArray &data)
{
    auto *job = new SimpleNetworkJob(sharedFromThis());
    job->prepareRequest(verb, url, request, data);
    job->start();
    return job;
}

void Account::handleTermsOfServiceNotSigned()
{
    qCInfo(lcAccount) << "A request was refused until the terms of service are signed";
    emit termsOfServiceNeedToBeChecked();
}

// TLS

void Account::setSslConfiguration(const QSslConfiguration &config)
{
    _sslConfiguration = config;
}

QSslConfiguration Account::getOrCreateSslConfig()
{
    // The configuration is made once and then reused, so later changes to Qt's default
    // configuration don't reach this account; setSslConfiguration replaces it.
    if (_sslConfiguration)
        return *_sslConfiguration;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    // These options are phrased as "disable", so false turns session sharing and persistence on.
    // Persistence is what makes a session ticket available to be read by setSslSessionInfo.
    config.setSslOption(QSsl::SslOptionDisableSessionSharing, false);
    config.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    _sslConfiguration = config;
    return config;
}

QList<QSslCertificate> Account::approvedCerts() const
{
    return _approvedCerts;
}

void Account::setApprovedCerts(const QList<QSslCertificate> &certs)
{
    _approvedCerts = certs;
    // The manager works with the list it was last given, so each change of _approvedCerts has to
    // be followed by this call.
    tellApprovedCertificates(*this);
}

void Account::addApprovedCerts(const QList<QSslCertificate> &certs)
{
    for (const QSslCertificate &cert : certs) {
        // Skips certificates already in the list, so approving the same one again doesn't make it
        // grow.
        if (!_approvedCerts.contains(cert))
            _approvedCerts.append(cert);
    }
    tellApprovedCertificates(*this);
}

// After this, slotHandleSslErrors puts certificates that were declined earlier before the handler
// again.
void Account::resetRejectedCertificates()
{
    _rejectedCertificates.clear();
}

void Account::setSslErrorHandler(AbstractSslErrorHandler *handler)
{
    // The account owns the handler from here on, and the previous one is released.
    _sslErrorHandler.reset(handler);
}

QSslCipher Account::sessionCipher() const
{
    return _sessionCipher;
}

QByteArray Account::sessionTicket() const
{
    return _sessionTicket;
}

QList<QSslCertificate> Account::peerCertificateChain() const
{
    return _peerCertificateChain;
}

void Account::setSslSessionInfo(const QSslConfiguration &connectionConfiguration)
{
    _sessionCipher = connectionConfiguration.sessionCipher();
    _sessionTicket = connectionConfiguration.sessionTicket();
    _peerCertificateChain = connectionConfiguration.peerCertificateChain();
}

void Account::setSslSessionInfo(QNetworkReply *reply)
{
    // A CurlReply offers its TLS data through getters of its own; for other replies it is read
    // from their sslConfiguration(). The reply must not be null.
    if (const auto *curlReply = qobject_cast<const CurlReply *>(reply)) {
        _sessionCipher = curlReply->sessionCipher();
        _sessionTicket = curlReply->sessionTicket();
        _peerCertificateChain = curlReply->peerCertificateChain();
        return;
    }
    setSslSessionInfo(reply->sslConfiguration());
}

// Decides on TLS errors in order: approved certificates pass, ones rejected earlier fail without a
// question, and the rest go to the handler. Returning without ignoreSslErrors lets the connection
// fail, so that is the result wherever no approval is found.
void Account::slotHandleSslErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    if (!reply)
        return;
    // Errors whose certificate the user approved before are accepted quietly.
    bool allApproved = true;
    bool allRejected = true;
    for (const QSslError &error : errors) {
        if (!_approvedCerts.contains(error.certificate()))
            allApproved = false;
        if (!_rejectedCertificates.contains(error.certificate()))
            allRejected = false;
    }
    // Both flags start true and would stay so for an empty list, hence the extra test here and for
    // the rejected ones.
    if (allApproved && !errors.isEmpty()) {
        reply->ignoreSslErrors(errors);
        return;
    }
    qCWarning(lcAccount) << "SSL errors for" << reply->url().host() << ":" << errors.size();
    if (allRejected && !errors.isEmpty()) {
        qCInfo(lcAccount) << "All certificates were rejected before, not asking again";
        return;
    }
    if (!_sslErrorHandler) {
        qCWarning(lcAccount) << "No SSL error handler: rejecting the connection";
        return;
    }

    // The handler may ask the user and run an event loop meanwhile, in which the reply can be
    // deleted; the guard turns null then.
    QPointer<QNetworkReply> guard(reply);
    QList<QSslCertificate> approved;
    const bool accepted = _sslErrorHandler->handleErrors(errors, reply->sslConfiguration(), &approved,
        sharedFromThis());
    if (!guard)
        return;
    if (accepted) {
        if (!approved.isEmpty()) {
            addApprovedCerts(approved);
            emit wantsAccountSaved(sharedFromThis());
        }
        // Only the approved certificates' errors are forgiven.
        bool allNowApproved = true;
        // Checked anew against the full list. If errors name certificates A and B and only A was
        // approved, A is stored, but nothing is ignored and this connection still fails.
        for (const QSslError &error : errors) {
            if (!_approvedCerts.contains(error.certificate()))
                allNowApproved = false;
        }
        if (allNowApproved)
            reply->ignoreSslErrors(errors);
    } else {
        // Remembered in memory so that the next request with the same certificates doesn't ask
        // again; kept until resetRejectedCertificates().
        for (const QSslError &error : errors) {
            if (!_rejectedCertificates.contains(error.certificate()))
                _rejectedCertificates.append(error.certificate());
        }
    }
}

// Cookies

QString Account::cookieJarPath() const
{
    // The id in the name keeps accounts apart: id "3" gives cookies3.db, and an account without an
    // id gets cookies.db.
    return ConfigFile().configPath() + QStringLiteral("cookies") + _id + QStringLiteral(".db");
}

void Account::clearCookieJar()
{
    if (!_networkAccessManager)
        return;
    if (auto *jar = qobject_cast<CookieJar *>(_networkAccessManager->cookieJar())) {
        qCInfo(lcAccount) << "Clearing cookies";
        jar->clearCookies();
    } else {
        // A jar of another type can't be cleared this way, so an empty CookieJar takes its place;
        // the manager becomes its owner.
        _networkAccessManager->setCookieJar(new CookieJar);
    }
}

// Proxy

QNetworkProxy::ProxyType Account::proxyType() const
{
    return _proxyType;
}

void Account::setProxyType(QNetworkProxy::ProxyType type)
{
    _proxyType = type;
    // Each single setter takes effect at once, so changing several in a row passes through mixed
    // states. setProxySettings stores all values first and applies them once.
    applyProxy();
}

QString Account::proxyHostName() const
{
    return _proxyHostName;
}

void Account::setProxyHostName(const QString &host)
{
    _proxyHostName = host;
    applyProxy();
}

int Account::proxyPort() const
{
    return _proxyPort;
}

void Account::setProxyPort(int port)
{
    _proxyPort = port;
    applyProxy();
}

bool Account::proxyNeedsAuth() const
{
    return _proxyNeedsAuth;
}

void Account::setProxyNeedsAuth(bool needsAuth)
{
    _proxyNeedsAuth = needsAuth;
    applyProxy();
}

QString Account::proxyUser() const
{
    return _proxyUser;
}

void Account::setProxyUser(const QString &user)
{
    _proxyUser = user;
    applyProxy();
}

QString Account::proxyPassword() const
{
    return _proxyPassword;
}

void Account::setProxyPassword(const QString &password)
{
    _proxyPassword = password;
    applyProxy();
}

void Account::setProxySettings(QNetworkProxy::ProxyType type, const QString &host, int port, bool needsAuth,
    const QString &user, const QString &password)
{
    _proxyType = type;
    _proxyHostName = host;
    _proxyPort = port;
    _proxyNeedsAuth = needsAuth;
    _proxyUser = user;
    _proxyPassword = password;
    applyProxy();
}

// Translates the stored values into the manager's proxy. Runs after each proxy setter and for each
// new manager, which would otherwise start without the account's choice.
void Account::applyProxy()
{
    if (!_networkAccessManager)
        return;
    QNetworkProxy proxy;
    switch (_proxyType) {
    case QNetworkProxy::NoProxy:
        proxy.setType(QNetworkProxy::NoProxy);
        break;
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::Socks5Proxy:
        proxy.setType(_proxyType);
        proxy.setHostName(_proxyHostName);
        // The port has to lie within 0 to 65535, as the cast keeps only the low 16 bits: 70000
        // would become 4464.
        proxy.setPort(static_cast<quint16>(_proxyPort));
        // A stored name and password are left out while authentication is off, but they are kept
        // for when it is switched on again.
        if (_proxyNeedsAuth) {
            proxy.setUser(_proxyUser);
            proxy.setPassword(_proxyPassword);
        }
        break;
    // Any type other than none, HTTP or SOCKS5 is treated as the default proxy, which leaves the
    // choice to the application-wide setting.
    default:
        proxy.setType(QNetworkProxy::DefaultProxy);
        break;
    }
    _networkAccessManager->setProxy(proxy);
}

// Bandwidth

Account::AccountNetworkTransferLimitSetting Account::uploadLimitSetting() const
{
    return _uploadLimitSetting;
}

void Account::setUploadLimitSetting(AccountNetworkTransferLimitSetting setting)
{
    // The four limit setters share one signal and stay silent on an equal value, so receivers
    // re-read the limits only after a real change.
    if (_uploadLimitSetting == setting)
        return;
    _uploadLimitSetting = setting;
    emit networkLimitsChanged();
}

Account::AccountNetworkTransferLimitSetting Account::downloadLimitSetting() const
{
    return _downloadLimitSetting;
}

void Account::setDownloadLimitSetting(AccountNetworkTransferLimitSetting setting)
{
    if (_downloadLimitSetting == setting)
        return;
    _downloadLimitSetting = setting;
    emit networkLimitsChanged();
}

unsigned int Account::uploadLimit() const
{
    return _uploadLimit;
}

void Account::setUploadLimit(unsigned int kbytesPerSecond)
{
    if (_uploadLimit == kbytesPerSecond)
        return;
    _uploadLimit = kbytesPerSecond;
    emit networkLimitsChanged();
}

unsigned int Account::downloadLimit() const
{
    return _downloadLimit;
}

void Account::setDownloadLimit(unsigned int kbytesPerSecond)
{
    if (_downloadLimit == kbytesPerSecond)
        return;
    _downloadLimit = kbytesPerSecond;
    emit networkLimitsChanged();
}

// File locks

void Account::setLockFileState(const QString &serverRelativePath, const QString &remoteSyncPathWithTrailingSlash,
    const QString &localSyncPath, const QString &etag, SyncJournalDb *journal, LockStatus lockStatus,
    LockOwnerType lockOwnerType)
{
    // The request is made for the current DAV user and answered later through lockFileSuccess or
    // lockFileError, which the constructor connected to _fileLocks.
    Q_UNUSED(localSyncPath)
    Q_UNUSED(etag)
    _fileLocks->request(sharedFromThis(), davUser(), serverRelativePath, remoteSyncPathWithTrailingSlash, journal,
        lockStatus, lockOwnerType);
}

Account::LockStatus Account::fileLockStatus(SyncJournalDb *journal, const QString &folderRelativePath) const
{
    // Answered from the journal through a static function, without waiting for a lock request; the
    // path is relative to the sync folder, not to the server's root.
    return FileLockRequests::lockStatus(journal, folderRelativePath);
}

bool Account::fileCanBeUnlocked(SyncJournalDb *journal, const QString &folderRelativePath) const
{
    return FileLockRequests::canBeUnlocked(journal, folderRelativePath, davUser());
}

} // namespace Kiv
