/*
 * Decides what each outgoing request may carry and which of two layers sends it. createRequest()
 * turns away headers that hold line breaks, fills in defaults, settles credentials and redirect
 * policy by origin, and only then offers the request to CurlReply; whatever is not taken there
 * goes to QNetworkAccessManager. Proxy credentials sit in a hash that answerProxyChallenge() fills
 * and later requests read. Until setCredentialOrigin() has been given a valid URL, no request
 * counts as going to the credential origin.
 */
#include "network/accessmanager.h"

#include "config/theme.h"
#include "network/cookiejar.h"
#include "network/curlreply.h"
#include "network/curltransport.h"
#include "network/urlforlog.h"

#include <QAuthenticator>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslKey>
#include <QUuid>

namespace Kiv {

Q_LOGGING_CATEGORY(lcAccessManager, "corvane.sync.accessmanager", QtInfoMsg)

namespace {

// Shared by all managers of the process and read from the environment once. Any non-empty value
// turns the transfer thread off, even "0".
bool s_engineTransfers = qEnvironmentVariableIsEmpty("VANDRA_QT_TRANSFERS");

int effectivePort(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
}

QByteArray userAgent()
{
    // The theme's name and version are fixed: made once, not for every request.
    static const QByteArray agent = [] {
        // Keeps the text before the first space: "2.1.0 (build 5)" becomes "2.1.0".
        const QString version = Theme::instance()->version().section(QLatin1Char(' '), 0, 0);
        return QStringLiteral("Mozilla/5.0 (Linux) %1-desktop/%2").arg(Theme::instance()->appName(), version).toUtf8();
    }();
    return agent;
}

// The proxy Qt would use for url.
QNetworkProxy proxyFor(const QNetworkAccessManager &manager, const QUrl &url)
{
    QNetworkProxy proxy = manager.proxy();
    // DefaultProxy means that this manager has no proxy of its own. Its factory is then asked
    // first, the application-wide one otherwise, and only the first proxy of the answer is used.
    if (proxy.type() == QNetworkProxy::DefaultProxy) {
        const QNetworkProxyQuery query(url);
        const QList<QNetworkProxy> proxies = manager.proxyFactory() ? manager.proxyFactory()->queryProxy(query)
                                                                    : QNetworkProxyFactory::proxyForQuery(query);
        proxy = proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
    }
    return proxy;
}

// Whether Qt's layer would do more for request than the transfer thread: follow redirects it is allowed to
// follow, keep a transfer timeout or a cache.
bool qtLayerDoesMore(const QNetworkAccessManager &manager, const QNetworkRequest &request)
{
    // An unset policy reads as 0, which is ManualRedirectPolicy, so the result depends on
    // createRequest() having written the policy before it calls this.
    return request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt() != QNetworkRequest::ManualRedirectPolicy
        || request.transferTimeout() > 0 || manager.transferTimeout() > 0 || manager.cache();
}

QString proxyKey(const QNetworkProxy &proxy)
{
    // The user name is left out of the key, so that a proxy without credentials finds the entry
    // stored for it. An HTTP proxy gives a key such as "3 proxy.local:8080".
    return QStringLiteral("%1 %2:%3").arg(proxy.type()).arg(proxy.hostName()).arg(proxy.port());
}

// Whether Qt's layer would ask for the credentials of proxy, which has none.
bool asksForProxyCredentials(const QNetworkProxy &proxy)
{
    return proxy.type() != QNetworkProxy::NoProxy && proxy.user().isEmpty();
}

// The name of a header of request whose name or value holds a line break or a NUL, which would end it and
// start headers of its own; empty when there is none.
QByteArray headerWithLineBreak(const QNetworkRequest &request)
{
    const auto unsafe = [](const QByteArray &bytes) {
        return bytes.contains('\r') || bytes.contains('\n') || bytes.contains('\0');
    };
    for (const QByteArray &name : request.rawHeaderList()) {
        // The name is cut to 64 bytes because it ends up in the log and in the error text of the
        // refused reply.
        if (unsafe(name) || unsafe(request.rawHeader(name)))
            return name.left(64);
    }
    return {};
}

} // namespace

void AccessManager::setEngineTransfersEnabled(bool enabled)
{
    s_engineTransfers = enabled;
}

bool AccessManager::engineTransfersEnabled()
{
    return s_engineTransfers;
}

AccessManager::AccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
{
    setCookieJar(new CookieJar);
}

void AccessManager::setCredentialOrigin(const QUrl &url)
{
    _credentialOrigin = url;
}

bool AccessManager::isSameOrigin(const QUrl &a, const QUrl &b)
{
    // A default-constructed QUrl is invalid, so an unset origin matches nothing, not even another
    // empty URL. Checking the host of a is enough: the comparison below fails when only b lacks
    // one.
    if (!a.isValid() || !b.isValid() || a.host().isEmpty())
        return false;
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && effectivePort(a) == effectivePort(b);
}

bool AccessManager::isCredentialOrigin(const QUrl &url) const
{
    return isSameOrigin(_credentialOrigin, url);
}

QByteArray AccessManager::generateRequestId()
{
    return QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
}

void AccessManager::setApprovedCertificates(const QList<QSslCertificate> &certificates)
{
    _approvedCertificates = certificates;
}

void AccessManager::setProxyCredentials(const QNetworkProxy &proxy, const QString &user, const QString &password)
{
    // An empty user stores nothing and leaves an earlier entry in place; otherwise the new pair
    // replaces the old one.
    if (!user.isEmpty())
        _proxyCredentials.insert(proxyKey(proxy), {user, password});
}

void AccessManager::answerProxyChallenge(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    // Credentials given meanwhile (for another request) are tried before anybody is asked.
    const auto known = _proxyCredentials.constFind(proxyKey(proxy));
    // The authenticator comes in with the pair that was just refused. A stored pair that equals it
    // has therefore failed already, and offering it again would repeat the refusal without anybody
    // being asked.
    if (known != _proxyCredentials.cend()
        && (known->first != authenticator->user() || known->second != authenticator->password())) {
        authenticator->setUser(known->first);
        authenticator->setPassword(known->second);
        return;
    }
    const QString refusedUser = authenticator->user();
    const QString refusedPassword = authenticator->password();
    // Receivers must fill in the authenticator while the signal is being emitted, as it is read
    // right afterwards. If it comes back unchanged, nobody answered and nothing is stored.
    emit proxyAuthenticationRequired(proxy, authenticator);
    if (authenticator->user() != refusedUser || authenticator->password() != refusedPassword)
        setProxyCredentials(proxy, authenticator->user(), authenticator->password());
}

QNetworkReply *AccessManager::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    // On either layer: neither checks.
    if (const QByteArray header = headerWithLineBreak(request); !header.isEmpty()) {
        qCWarning(lcAccessManager) << "Refusing a request whose header" << header.simplified()
                                   << "holds a line break:" << urlForLog(request.url());
        // The caller still gets a reply object, so a refusal reaches it the way other request
        // errors do.
        return CurlReply::refused(this, op, request,
            tr("The request was not sent: its header %1 holds a line break")
                .arg(QString::fromLatin1(header.simplified())));
    }

    QNetworkRequest newRequest(request);

    // An id set by the caller is kept, so the caller can match its own request with the log.
    if (!newRequest.hasRawHeader("X-Request-ID"))
        newRequest.setRawHeader("X-Request-ID", generateRequestId());
    if (!newRequest.header(QNetworkRequest::UserAgentHeader).isValid())
        newRequest.setHeader(QNetworkRequest::UserAgentHeader, userAgent());

    if (isCredentialOrigin(newRequest.url())) {
        // Qt may follow redirects by itself; with credentials on board only within the origin.
        const auto policy = newRequest.attribute(QNetworkRequest::RedirectPolicyAttribute);
        // Only an explicit manual policy survives. Any other, or none, becomes same-origin, which
        // also makes qtLayerDoesMore() true: such a request reaches the transfer thread only with
        // EngineTransferAttribute.
        if (!policy.isValid() || policy.toInt() != QNetworkRequest::ManualRedirectPolicy)
            newRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                QNetworkRequest::SameOriginRedirectPolicy);
    } else {
        if (newRequest.hasRawHeader("Authorization"))
            qCInfo(lcAccessManager) << "Leaving credentials off a request to another origin:"
                                    << urlForLog(newRequest.url());
        // A null value removes the header instead of sending it empty.
        newRequest.setRawHeader("Authorization", QByteArray());
        newRequest.setRawHeader("Cookie", QByteArray());
        newRequest.setHeader(QNetworkRequest::CookieHeader, QVariant());
        // Clearing the header is not enough: with the automatic setting Qt would add cookies from
        // the jar again, store those of the foreign reply, and reuse cached authentication.
        newRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        newRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        newRequest.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
        QSslConfiguration ssl = newRequest.sslConfiguration();
        // A client certificate identifies the user as well, so it and its key are dropped. The
        // configuration is written back only when there was something to remove.
        if (!ssl.localCertificate().isNull() || !ssl.privateKey().isNull()) {
            ssl.setLocalCertificate(QSslCertificate());
            ssl.setPrivateKey(QSslKey());
            newRequest.setSslConfiguration(ssl);
        }
        // Qt must not carry the request on to yet another origin on its own either.
        const auto policy = newRequest.attribute(QNetworkRequest::RedirectPolicyAttribute);
        if (!policy.isValid())
            newRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    }

    const bool engineTransfer = newRequest.attribute(EngineTransferAttribute).toBool();
    // Has to come after the origin handling above, since the redirect policy written there takes
    // part in the choice.
    if (s_engineTransfers && (engineTransfer || !qtLayerDoesMore(*this, newRequest))) {
        CurlReply::Settings settings;
        settings.engineTransfer = engineTransfer;
        settings.lane = newRequest.attribute(TransferLaneAttribute).value<std::shared_ptr<CurlLane>>();
        settings.proxy = proxyFor(*this, newRequest.url());
        // A user already set on the proxy takes precedence over the remembered credentials.
        if (settings.proxy.user().isEmpty()) {
            const auto known = _proxyCredentials.constFind(proxyKey(settings.proxy));
            if (known != _proxyCredentials.cend()) {
                settings.proxy.setUser(known->first);
                settings.proxy.setPassword(known->second);
            }
        }
        settings.approvedCertificates = _approvedCertificates;
        settings.credentialOrigin = isCredentialOrigin(newRequest.url());
        // An engine transfer goes ahead without proxy credentials, because its challenge is
        // answered through the connection below. Other requests are left to Qt's layer, which asks
        // by itself.
        if (engineTransfer || !asksForProxyCredentials(settings.proxy)) {
            // create() may return null; the request then falls through to Qt's layer.
            if (CurlReply *reply = CurlReply::create(this, op, newRequest, outgoingData, settings)) {
                connect(reply, &CurlReply::proxyAuthenticationRequired, this, &AccessManager::answerProxyChallenge);
                return reply;
            }
        }
    }
    // Passes newRequest, not request: the original may still hold the credentials removed above.
    return QNetworkAccessManager::createRequest(op, newRequest, outgoingData);
}

} // namespace Kiv
