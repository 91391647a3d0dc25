// The account's network access: the access manager and raw requests, TLS, cookies, the proxy and the
// bandwidth limits.
#include "account/account.h"

#include "account/abstractsslerrorhandler.h"
#include "config/configfile.h"
#include "network/abstractcredentials.h"
#include "network/accessmanager.h"
#include "network/cookiejar.h"
#include "network/curlreply.h"
#include "network/simplenetworkjob.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace Kiv {

Q_DECLARE_LOGGING_CATEGORY(lcAccount)

namespace {
// The access manager sets up requests on the transfer thread with the approved certificates.
void tellApprovedCertificates(const Account &account)
{
    // The cast yields null both without a manager and for one of another class, so this may be
    // called before the first resetNetworkAccessManager().
    if (auto *manager = qobject_cast<AccessManager *>(account.networkAccessManager()))
        manager->setApprovedCertificates(account.approvedCerts());
}
} // namespace

QNetworkAccessManager *Account::networkAccessManager() const
{
    return _networkAccessManager.data();
}

// Holders of this pointer keep the manager alive after resetNetworkAccessManager() has replaced
// it; the raw pointer from networkAccessManager() gives no such hold.
QSharedPointer<QNetworkAccessManager> Account::sharedNetworkAccessManager() const
{
    return _networkAccessManager;
}

// Builds a manager from the credentials, or a plain AccessManager without them, moves the cookie
// jar over, connects the signals and then hands the account's settings to it. Pointers to the
// previous manager may dangle afterwards.
void Account::resetNetworkAccessManager()
{
    // Deletion goes through deleteLater, so a manager that is replaced from within one of its own
    // signals isn't destroyed while its code is still running.
    QSharedPointer<QNetworkAccessManager> manager;
    if (_credentials)
        manager = QSharedPointer<QNetworkAccessManager>(_credentials->createQNAM(), &QObject::deleteLater);
    else
        manager = QSharedPointer<QNetworkAccessManager>(new AccessManager, &QObject::deleteLater);

    // The cookie jar (the server session) lives on in the new manager.
    if (_networkAccessManager && _networkAccessManager != manager) {
        QNetworkCookieJar *jar = _networkAccessManager->cookieJar();
        if (jar) {
            // The old manager would delete a jar it is still the parent of. setCookieJar() then
            // makes the new manager the parent.
            jar->setParent(nullptr);
            manager->setCookieJar(jar);
        }
        // Signals of requests still running on the old manager no longer reach the account.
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
            // Directly connected listeners fill in the authenticator during this emit, so its user
            // and password are read only afterwards.
            emit proxyAuthenticationRequired(proxy, authenticator);
            // What the user answered on Qt's layer goes with the transfer thread's requests too.
            if (access)
                access->setProxyCredentials(proxy, authenticator->user(), authenticator->password());
        });
    // A new manager has none of the account's settings yet. These three calls work on
    // _networkAccessManager and so have to come after its assignment.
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
    // Qt drops its cached authentication data and connections here, so later requests have to
    // connect and authenticate anew.
    if (_networkAccessManager)
        _networkAccessManager->clearAccessCache();
}

// The URL and the TLS configuration set here replace those in the request passed in. A manager
// must exist, and the caller has to keep the data device open and alive until the reply has
// finished.
QNetworkReply *Account::sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request,
    QIODevice *data)
{
    request.setUrl(url);
    request.setSslConfiguration(getOrCreateSslConfig());
    // A redirect policy chosen by the caller is kept. Otherwise redirects aren't followed, and the
    // caller gets the 3xx reply itself.
    if (!request.attribute(QNetworkRequest::RedirectPolicyAttribute).isValid())
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);

    // HEAD, GET and DELETE use Qt's own calls only without a body. With one, they go through
    // sendCustomRequest() like the verbs not listed here, for example LOCK.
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

// Wraps the bytes in a buffer and calls the overload above. The device is never null here, so even
// a GET with empty data is sent as a custom request.
QNetworkReply *Account::sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request,
    const QByteArray &data)
{
    auto *buffer = new QBuffer;
    buffer->setData(data);
    buffer->open(QIODevice::ReadOnly);
    QNetworkReply *reply = sendRawRequest(verb, url, request, buffer);
    // Qt reads the buffer while the request runs, so it has to live as long as the reply and is
    // deleted with it.
    buffer->setParent(reply);
    return reply;
}

SimpleNetworkJob *Account::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request,
    QIODevice *data)
{
    // sharedFromThis() requires the account to be held by a QSharedPointer already, so this can't
    // be used on a bare or stack object.
    auto *job = new SimpleNetworkJob(sharedFromThis());
    job->prepareRequest(verb, url, request, data);
    // The job is already started when the caller gets it, so callers connect to its signals right
    // after this returns.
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
    // From now on getOrCreateSslConfig() returns this configuration and no longer builds its
    // default one.
    _hasSslConfiguration = true;
}

// Builds the configuration on first use and keeps it, so later changes to Qt's default
// configuration have no effect on this account.
QSslConfiguration Account::getOrCreateSslConfig()
{
    if (_hasSslConfiguration)
        return _sslConfiguration;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    // Both options are named for what they disable, so false turns session sharing and persistence
    // on. Qt offers a session ticket only with persistence on, which is off by default.
    config.setSslOption(QSsl::SslOptionDisableSessionSharing, false);
    config.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    _sslConfiguration = config;
    _hasSslConfiguration = true;
    return _sslConfiguration;
}

QList<QSslCertificate> Account::approvedCerts() const
{
    return _approvedCerts;
}

void Account::setApprovedCerts(const QList<QSslCertificate> &certs)
{
    // Replaces the list, while addApprovedCerts() extends it without duplicates. Both must tell
    // the access manager, or its requests would go on with the previous list.
    _approvedCerts = certs;
    tellApprovedCertificates(*this);
}

void Account::addApprovedCerts(const QList<QSslCertificate> &certs)
{
    for (const QSslCertificate &cert : certs) {
        if (!_approvedCerts.contains(cert))
            _approvedCerts.append(cert);
    }
    tellApprovedCertificates(*this);
}

void Account::resetRejectedCertificates()
{
    // After this, slotHandleSslErrors() asks the handler again about certificates that were turned
    // down.
    _rejectedCertificates.clear();
}

void Account::setSslErrorHandler(AbstractSslErrorHandler *handler)
{
    // The account takes ownership of the handler. With null, certificates that aren't approved are
    // refused without a question.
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
    // A CurlReply carries its session data itself; for other replies it is taken from Qt's TLS
    // configuration.
    if (const auto *curlReply = qobject_cast<const CurlReply *>(reply)) {
        _sessionCipher = curlReply->sessionCipher();
        _sessionTicket = curlReply->sessionTicket();
        _peerCertificateChain = curlReply->peerCertificateChain();
        return;
    }
    setSslSessionInfo(reply->sslConfiguration());
}

// Decides in order: all certificates approved before, all rejected before, then the handler.
// Returning without ignoreSslErrors() lets the connection fail. With one approved and one new
// certificate neither shortcut applies, and the handler is asked.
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
    // Both flags start as true, so an empty error list would pass for approved; the second test
    // prevents that.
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

    // The reply may be deleted while the handler waits for an answer. The answer is then dropped,
    // and no certificate is added to either list.
    QPointer<QNetworkReply> guard(reply);
    QList<QSslCertificate> approved;
    const bool accepted = _sslErrorHandler->handleErrors(errors, reply->sslConfiguration(), &approved,
        sharedFromThis());
    if (!guard)
        return;
    if (accepted) {
        if (!approved.isEmpty()) {
            addApprovedCerts(approved);
            // Asks for the account to be saved, so that the approval can outlast this run.
            emit wantsAccountSaved(sharedFromThis());
        }
        // Only the approved certificates' errors are forgiven.
        bool allNowApproved = true;
        // If the handler accepts but approves only one of two failing certificates, the other is
        // still not in the list and the connection fails.
        for (const QSslError &error : errors) {
            if (!_approvedCerts.contains(error.certificate()))
                allNowApproved = false;
        }
        if (allNowApproved)
            reply->ignoreSslErrors(errors);
    } else {
        // Remembered so that the next connection with the same certificates doesn't ask again,
        // until resetRejectedCertificates() is called.
        for (const QSslError &error : errors) {
            if (!_rejectedCertificates.contains(error.certificate()))
                _rejectedCertificates.append(error.certificate());
        }
    }
}

// Cookies

QString Account::cookieJarPath() const
{
    // Each account id gets its own file: "3" gives "cookies3.db". The parts are joined without a
    // separator, so configPath() has to end with one.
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
        // A jar of another class has no clearCookies() to call, so an empty jar takes its place.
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
    // Each single setter applies the proxy at once, so changing several values one by one passes
    // through mixed states. setProxySettings() stores them all and applies them once.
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

void Account::applyProxy()
{
    // Without a manager the values just stay in the fields; resetNetworkAccessManager() applies
    // them once there is one.
    if (!_networkAccessManager)
        return;
    QNetworkProxy proxy;
    switch (_proxyType) {
    case QNetworkProxy::NoProxy:
        // Set explicitly, so that an application-wide proxy isn't used either.
        proxy.setType(QNetworkProxy::NoProxy);
        break;
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::Socks5Proxy:
        proxy.setType(_proxyType);
        proxy.setHostName(_proxyHostName);
        proxy.setPort(static_cast<quint16>(_proxyPort));
        // The stored user and password are left out while authentication is off, but kept for when
        // it is turned on again.
        if (_proxyNeedsAuth) {
            proxy.setUser(_proxyUser);
            proxy.setPassword(_proxyPassword);
        }
        break;
    default:
        // Other types leave the choice to Qt's application-wide proxy settings.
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
    // Setting the same value again is silent, so networkLimitsChanged() tells of real changes
    // only. The other limit setters follow the same rule.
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
    // Stored whatever uploadLimitSetting() says, so listeners have to look at both the setting and
    // the number.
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

} // namespace Kiv
