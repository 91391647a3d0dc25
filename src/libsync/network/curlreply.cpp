/*
 * Runs an HTTP request as a QNetworkReply whose bytes libcurl moves on a transfer thread. create()
 * turns the Qt request into a template CurlTransfer; launch() copies it, queues the first body
 * blocks and hands the copy to CurlTransport. From then on both threads share the copy under its
 * mutex: takeUpdate() collects headers, data and progress and emits the signals, while feedBody()
 * supplies body blocks and readData() frees buffer space. complete() ends the reply or, after a
 * refused certificate or missing credentials, changes the template and goes through sendAgain() to
 * launch() again.
 */
#include "network/curlreply.h"

#include "network/curltransport.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QLocale>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>
#include <QVarLengthArray>

#include <algorithm>
#include <curl/curl.h>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace Kiv {

Q_LOGGING_CATEGORY(lcCurlReply, "corvane.sync.curlreply", QtInfoMsg)

namespace {

// feedBody() tops the queue up to this mark, and the last block may pass it: with seven and a half
// blocks queued one more full block is read, then the loop stops.
constexpr qint64 bodyPrefetch = 8 * CurlReply::bodyBlockSize;
// What Qt's layer asks for; curl decodes each of them.
constexpr char acceptEncodingC[] = "zstd, br, gzip, deflate";

// An empty result, from an operation not listed or a custom request without its verb, makes
// create() return null.
QByteArray verbOf(QNetworkAccessManager::Operation op, const QNetworkRequest &request)
{
    switch (op) {
    case QNetworkAccessManager::HeadOperation:
        return "HEAD";
    case QNetworkAccessManager::GetOperation:
        return "GET";
    case QNetworkAccessManager::PutOperation:
        return "PUT";
    case QNetworkAccessManager::PostOperation:
        return "POST";
    case QNetworkAccessManager::DeleteOperation:
        return "DELETE";
    case QNetworkAccessManager::CustomOperation:
        return request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    default:
        return {};
    }
}

// Whether the transfer thread can use a proxy of this kind.
bool usableProxy(const QNetworkProxy &proxy)
{
    switch (proxy.type()) {
    case QNetworkProxy::DefaultProxy:
    case QNetworkProxy::NoProxy:
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::Socks5Proxy:
        return true;
    default:
        return false;
    }
}

// Listed codes come first, then the class decides: 422 gives UnknownContentError, 507
// UnknownServerError. Codes outside 400 to 599 are NoError, so a 302 or 304 ends the reply as a
// success.
QNetworkReply::NetworkError errorOfStatus(int status)
{
    switch (status) {
    case 400:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        if (status >= 400 && status < 500)
            return QNetworkReply::UnknownContentError;
        if (status >= 500 && status < 600)
            return QNetworkReply::UnknownServerError;
        return QNetworkReply::NoError;
    }
}

// viaProxy matters for a refused connection alone: with a proxy set, the host curl failed to reach
// is the proxy.
QNetworkReply::NetworkError errorOfCurl(int code, bool viaProxy)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return QNetworkReply::HostNotFoundError;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QNetworkReply::ProxyNotFoundError;
    case CURLE_COULDNT_CONNECT:
        return viaProxy ? QNetworkReply::ProxyConnectionRefusedError : QNetworkReply::ConnectionRefusedError;
    case CURLE_OPERATION_TIMEDOUT:
        return QNetworkReply::TimeoutError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return QNetworkReply::SslHandshakeFailedError;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return QNetworkReply::RemoteHostClosedError;
    case CURLE_ABORTED_BY_CALLBACK:
        return QNetworkReply::OperationCanceledError;
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_FILESIZE_EXCEEDED:
        return QNetworkReply::ProtocolFailure;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

// The lowest TLS version the configuration allows, and the highest where it names one version only.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
long sslVersionOf(QSsl::SslProtocol protocol)
{
    switch (protocol) {
    case QSsl::TlsV1_0:
        return CURL_SSLVERSION_TLSv1_0 | CURL_SSLVERSION_MAX_TLSv1_0;
    case QSsl::TlsV1_0OrLater:
        return CURL_SSLVERSION_TLSv1_0;
    case QSsl::TlsV1_1:
        return CURL_SSLVERSION_TLSv1_1 | CURL_SSLVERSION_MAX_TLSv1_1;
    case QSsl::TlsV1_1OrLater:
        return CURL_SSLVERSION_TLSv1_1;
    case QSsl::AnyProtocol:
        return CURL_SSLVERSION_TLSv1_0;
    case QSsl::TlsV1_2:
        return CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_2;
    case QSsl::TlsV1_3:
        return CURL_SSLVERSION_TLSv1_3 | CURL_SSLVERSION_MAX_TLSv1_3;
    case QSsl::TlsV1_3OrLater:
        return CURL_SSLVERSION_TLSv1_3;
    // SecureProtocols and TlsV1_2OrLater have no case of their own and get 1.2 or newer here.
    default:
        return CURL_SSLVERSION_TLSv1_2;
    }
}
QT_WARNING_POP

// The user's languages as Qt's layer tells them to a server.
QByteArray acceptLanguage()
{
    // Worked out on the first call and kept for the life of the process. de_DE gives "de-DE,en,*",
    // en_US gives "en-US,*".
    static const QByteArray value = [] {
        const QString name = QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-'));
        if (name == QLatin1String("C"))
            return QByteArray("en,*");
        if (name.startsWith(QLatin1String("en-")))
            return name.toLatin1() + ",*";
        return name.toLatin1() + ",en,*";
    }();
    return value;
}

// Makes the object for one run: the set-up is taken over while queues, counters and results start
// fresh. A set-up field added to CurlTransfer must be added here too, or launch() drops it. File
// descriptors are duplicated so that the run and the template each have their own; a failed
// duplicate is -1, which launch() detects by comparing with the template.
std::shared_ptr<CurlTransfer> copyOfSetUp(const CurlTransfer &from)
{
    auto t = std::make_shared<CurlTransfer>();
    t->method = from.method;
    t->url = from.url;
    t->headers = from.headers;
    t->proxy = from.proxy;
    t->proxyUser = from.proxyUser;
    t->proxyPassword = from.proxyPassword;
    t->clientCertificatePem = from.clientCertificatePem;
    t->clientKeyPem = from.clientKeyPem;
    t->extraCaDer = from.extraCaDer;
    t->acceptedPeerDer = from.acceptedPeerDer;
    t->sslVersion = from.sslVersion;
    t->acceptEncoding = from.acceptEncoding;
    t->decompressedSafetyThreshold = from.decompressedSafetyThreshold;
    t->allowHttp2 = from.allowHttp2;
    t->reportTls = from.reportTls;
    t->hasBody = from.hasBody;
    t->bodySize = from.bodySize;
    t->maxRecvSpeed = from.maxRecvSpeed;
    t->expectedBodySize = from.expectedBodySize;
    t->maxSendSpeed = from.maxSendSpeed;
    t->maxBodySize = from.maxBodySize;
    t->readBufferLimit = from.readBufferLimit;
    t->lane = from.lane;
    if (from.uploadFile >= 0) {
        t->uploadFile = ::fcntl(from.uploadFile, F_DUPFD_CLOEXEC, 0);
        t->uploadFileOffset = from.uploadFileOffset;
    }
    if (from.bodyFile >= 0) {
        t->bodyFile = ::fcntl(from.bodyFile, F_DUPFD_CLOEXEC, 0);
        t->bodyFileStatus = from.bodyFileStatus;
        t->bodyFileEtag = from.bodyFileEtag;
    }
    return t;
}

} // namespace

// Returns null where this layer cannot carry the request. Those checks stand before the reply is
// allocated and before the body is read, so the caller can still give the same request and body to
// Qt's layer.
CurlReply *CurlReply::create(QNetworkAccessManager *manager, QNetworkAccessManager::Operation op,
    const QNetworkRequest &request, QIODevice *body, const Settings &settings)
{
    // Reply, manager and transport have to live on the calling thread: members such as _transfer
    // and _chunks are used without a lock.
    CurlTransport *transport = CurlTransport::instance();
    if (!transport || !manager || manager->thread() != transport->thread()
        || QThread::currentThread() != transport->thread())
        return nullptr;
    const QUrl url = request.url();
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return nullptr;
    const QByteArray verb = verbOf(op, request);
    if (verb.isEmpty() || (body && !body->isOpen()))
        return nullptr;

    auto t = std::make_shared<CurlTransfer>();
    t->method = verb;
    t->url = url.toEncoded(QUrl::RemoveFragment);
    t->hasBody = body != nullptr;
    t->lane = settings.lane;
    // The engine's transfers keep to HTTP/1.1; other requests negotiate as Qt's layer would and tell
    // what their connection was.
    if (!settings.engineTransfer) {
        t->allowHttp2 = request.attribute(QNetworkRequest::Http2AllowedAttribute, true).toBool();
        t->reportTls = true;
    }

    const QNetworkProxy &proxy = settings.proxy;
    if (!usableProxy(proxy))
        return nullptr;
    // Other kinds leave t->proxy empty, which complete() and retryWithProxyCredentials() take to
    // mean that no proxy is in use. With socks5h the proxy resolves the host name, not this
    // machine.
    if (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::Socks5Proxy) {
        QUrl proxyUrl;
        proxyUrl.setScheme(
            proxy.type() == QNetworkProxy::HttpProxy ? QStringLiteral("http") : QStringLiteral("socks5h"));
        proxyUrl.setHost(proxy.hostName());
        proxyUrl.setPort(proxy.port());
        t->proxy = proxyUrl.toEncoded();
        t->proxyUser = proxy.user().toUtf8();
        t->proxyPassword = proxy.password().toUtf8();
    }

    // Compressed answers, decoded by curl within the bounds Qt's layer keeps; a request that asks for an
    // encoding itself gets the body as it comes, as from Qt's layer.
    if (!request.hasRawHeader("Accept-Encoding")) {
        t->acceptEncoding = acceptEncodingC;
        t->decompressedSafetyThreshold = request.decompressedSafetyCheckThreshold();
    }
    if (!request.hasRawHeader("Accept-Language"))
        t->headers.append("Accept-Language: " + acceptLanguage());

    if (scheme == QLatin1String("https")) {
        const QSslConfiguration ssl = request.sslConfiguration();
        t->sslVersion = sslVersionOf(ssl.protocol());
        for (const QSslCertificate &approved : settings.approvedCertificates)
            t->acceptedPeerDer.append(approved.toDer());
        if (!ssl.localCertificate().isNull() || !ssl.privateKey().isNull()) {
            t->clientCertificatePem = ssl.localCertificate().toPem();
            t->clientKeyPem = ssl.privateKey().toPem();
            // A key kept in a token has no PEM form: Qt's layer handles that request.
            if (t->clientCertificatePem.isEmpty() || t->clientKeyPem.isEmpty())
                return nullptr;
        }
        // Just the authorities the system list lacks are passed on. The system list is read once
        // per process.
        const QList<QSslCertificate> cas = ssl.caCertificates();
        static const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        if (cas != system) {
            for (const QSslCertificate &ca : cas) {
                if (!system.contains(ca))
                    t->extraCaDer.append(ca.toDer());
            }
        }
    }

    // Content-Length is left out because bodySize carries the length, and Cookie because the jar
    // may replace it below.
    for (const QByteArray &name : request.rawHeaderList()) {
        const QByteArray value = request.rawHeader(name);
        if (value.isEmpty() || name.compare("Content-Length", Qt::CaseInsensitive) == 0
            || name.compare("Cookie", Qt::CaseInsensitive) == 0)
            continue;
        t->headers.append(name + ": " + value);
    }
    QByteArray cookieHeader = request.rawHeader("Cookie");
    // Cookies of the jar take the place of a Cookie header set by hand; that header survives when
    // the jar has none for this URL or cookie loading is set to manual. Two cookies become "a=1;
    // b=2".
    if (QNetworkCookieJar *jar = manager->cookieJar(); jar
        && request.attribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Automatic).toInt()
            == QNetworkRequest::Automatic) {
        const QList<QNetworkCookie> cookies = jar->cookiesForUrl(url);
        if (!cookies.isEmpty()) {
            QList<QByteArray> pairs;
            for (const QNetworkCookie &cookie : cookies)
                pairs.append(cookie.toRawForm(QNetworkCookie::NameAndValueOnly));
            cookieHeader = pairs.join("; ");
        }
    }
    if (!cookieHeader.isEmpty())
        t->headers.append("Cookie: " + cookieHeader);

    // t and _template are one object, so the body size filled in below still reaches launch().
    auto *reply = new CurlReply(manager, op, request, body);
    reply->_template = t;
    reply->_proxy = proxy;
    reply->_credentialOrigin = settings.credentialOrigin;
    if (body) {
        if (!body->isSequential()) {
            // What is left from the current position counts: a device of 100 bytes at position 40
            // announces 60. A sequential device has its Content-Length header instead, and -1
            // stands for an unknown length.
            t->bodySize = body->size() - body->pos();
        } else {
            bool ok = false;
            const qint64 length = request.header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
            t->bodySize = ok ? length : -1;
        }
    }
    // Queued, so the caller can first connect to the signals and call setBodyFile(),
    // setUploadFile() and the size setters, which change the template before launch() copies it.
    QMetaObject::invokeMethod(reply, &CurlReply::launch, Qt::QueuedConnection);
    return reply;
}

// Builds a reply that fails from the event loop, after the caller had time to connect. text must
// not be empty, since launch() recognises a refusal by it.
CurlReply *CurlReply::refused(QNetworkAccessManager *manager, QNetworkAccessManager::Operation op,
    const QNetworkRequest &request, const QString &text)
{
    auto *reply = new CurlReply(manager, op, request, nullptr);
    reply->_template = std::make_shared<CurlTransfer>();
    reply->_refusal = text;
    QMetaObject::invokeMethod(reply, &CurlReply::launch, Qt::QueuedConnection);
    return reply;
}

// Unbuffered keeps QIODevice from reading ahead, so readData() counts just what the caller has
// really taken. _bodyStart is where prepareBody() rewinds to when the request is sent again.
CurlReply::CurlReply(QNetworkAccessManager *manager, QNetworkAccessManager::Operation op,
    const QNetworkRequest &request, QIODevice *body)
    : QNetworkReply(manager)
    , _body(body)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(op);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (_body) {
        _bodyStart = _body->pos();
        connect(_body, &QIODevice::readyRead, this, &CurlReply::feedBody);
    }
}

CurlReply::~CurlReply()
{
    detach();
}

// Cuts the reply loose from its running transfer: file writes are stopped, the way back to this
// reply is cleared, then the transfer is cancelled. A second call finds no _transfer and does
// nothing.
void CurlReply::detach()
{
    if (!_transfer)
        return;
    {
        // Whatever the job does with the file next, the transfer thread writes nothing more into it.
        QMutexLocker lock(&_transfer->mutex);
        _transfer->bodyFileStopped = true;
    }
    _transfer->client = nullptr;
    if (CurlTransport *transport = CurlTransport::instance())
        transport->cancel(_transfer);
    _transfer.reset();
}

// Accepted between create() and launch(), once per reply. The reply keeps its own duplicate, so
// the caller may close fd afterwards; both share one file offset, as duplicated descriptors do.
bool CurlReply::setBodyFile(int fd, int status, const QByteArray &etag)
{
    if (_transfer || _done || !_template || _template->bodyFile >= 0 || fd < 0)
        return false;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return false;
    _template->bodyFile = own;
    _template->bodyFileStatus = status;
    _template->bodyFileEtag = etag;
    return true;
}

// Names length bytes of a file, from offset, as the request body. create() must still have been
// given a device, since hasBody is required, but that device is then not read: launch() skips
// prepareBody() and feedBody() returns at once.
bool CurlReply::setUploadFile(int fd, qint64 offset, qint64 length)
{
    if (_transfer || _done || !_template || !_template->hasBody || _template->uploadFile >= 0 || fd < 0 || offset < 0
        || length < 0)
        return false;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return false;
    _template->uploadFile = own;
    _template->uploadFileOffset = offset;
    _template->bodySize = length;
    return true;
}

// Ignored while a transfer is attached. The template holds the value, so a request sent again
// keeps it; setMaxBodySize() works the same way.
void CurlReply::setExpectedBodySize(qint64 size)
{
    if (!_transfer && _template)
        _template->expectedBodySize = size;
}

void CurlReply::setMaxBodySize(qint64 size)
{
    if (!_transfer && _template)
        _template->maxBodySize = size;
}

// Closes the template's descriptors, not the running transfer's duplicates. sendAgain() must not
// call it, because the next launch() duplicates them once more.
void CurlReply::closeBodyFile()
{
    if (_template && _template->bodyFile >= 0) {
        ::close(_template->bodyFile);
        _template->bodyFile = -1;
    }
    if (_template && _template->uploadFile >= 0) {
        ::close(_template->uploadFile);
        _template->uploadFile = -1;
    }
}

// Starts a run from the template, first from the event loop and later directly from sendAgain().
// _done is already set here if abort() came before the queued call.
void CurlReply::launch()
{
    if (_done)
        return;
    if (!_refusal.isEmpty()) {
        finishWithError(ProtocolInvalidOperationError, _refusal);
        return;
    }
    CurlTransport *transport = CurlTransport::instance();
    if (!transport) {
        finishWithError(OperationCanceledError, QCoreApplication::translate("QNetworkReply", "Operation canceled"));
        return;
    }
    _transfer = copyOfSetUp(*_template);
    _transfer->client = this;
    // The template has a file but the copy has none: duplicating failed. _transfer is dropped
    // before finishWithError(), so detach() does not cancel a transfer the transport was never
    // given.
    if (_template->bodyFile >= 0 && _transfer->bodyFile < 0) {
        _transfer.reset();
        finishWithError(UnknownNetworkError, tr("Could not open the download's file: %1").arg(qt_error_string()));
        return;
    }
    if (_template->uploadFile >= 0 && _transfer->uploadFile < 0) {
        _transfer.reset();
        finishWithError(UnknownNetworkError, tr("Could not read the file to upload: %1").arg(qt_error_string()));
        return;
    }
    if (_body && _transfer->uploadFile < 0 && !prepareBody()) {
        _transfer->client = nullptr;
        _transfer.reset();
        finishWithError(UnknownNetworkError, tr("Could not read the request body"));
        return;
    }
    transport->start(_transfer);
}

// Fills the transfer before it starts, which is why fields are set here without the mutex. A
// random-access body goes back to _bodyStart first, since an earlier run may have read from it;
// the result is false if that seek fails.
bool CurlReply::prepareBody()
{
    if (!_body->isSequential() && _body->pos() != _bodyStart && !_body->seek(_bodyStart))
        return false;
    _bodyRead = 0;
    const qint64 size = _transfer->bodySize;
    if (!_body->isSequential() && size >= 0 && size <= bodyBlockSize) {
        QByteArray all(size, Qt::Uninitialized);
        qint64 n = size > 0 ? _body->read(all.data(), size) : 0;
        if (n == size) {
            // All of it now: curl may send it again on its own (a connection that closed under it).
            _bodyRead = size;
            _transfer->wholeBody = all;
            _transfer->wholeBodyOffset = 0;
            _transfer->bodyEof = true;
            return true;
        }
        // A short read is kept: with 30 of 100 bytes read, these are queued, _bodyRead is 30 and
        // feedBody() asks for the remaining 70.
        if (n > 0) {
            all.resize(n);
            _bodyRead = n;
            _transfer->bodyChunks.push_back(all);
            _transfer->bodyQueued = n;
        }
    }
    feedBody();
    return true;
}

// Moves blocks from the body device to the transfer's queue: before the start, when the transfer
// asks (bodyRequested) and on readyRead. The device is read between two short locks, so a slow one
// does not keep the transfer thread waiting for the mutex.
void CurlReply::feedBody()
{
    const std::shared_ptr<CurlTransfer> t = _transfer;
    if (!t || _done || !_body || t->uploadFile >= 0)
        return;
    qint64 queued;
    {
        QMutexLocker lock(&t->mutex);
        if (t->bodyEof)
            return;
        queued = t->bodyQueued;
    }
    const qint64 size = t->bodySize;
    std::vector<QByteArray> fresh;
    qint64 freshBytes = 0;
    bool eof = false;
    while (queued + freshBytes < bodyPrefetch) {
        // With an announced size nothing past it is read: at 40 bytes left a larger block shrinks
        // to 40, and the next round finds 0 left and marks the end.
        qint64 wanted = bodyBlockSize;
        if (size >= 0)
            wanted = qMin(wanted, size - _bodyRead);
        if (wanted <= 0) {
            eof = true;
            break;
        }
        QByteArray chunk(wanted, Qt::Uninitialized);
        const qint64 n = _body->read(chunk.data(), wanted);
        if (n < 0 || (n == 0 && !_body->isSequential() && _body->atEnd())) {
            // Ended early: the transfer fails as too short when a size was announced.
            eof = true;
            break;
        }
        if (n == 0)
            break; // more comes with readyRead
        chunk.resize(n);
        _bodyRead += n;
        freshBytes += n;
        fresh.push_back(std::move(chunk));
    }
    bool wake;
    {
        // Blocks, byte count and end mark change under one lock, so the transfer thread does not
        // see the end before the last blocks.
        QMutexLocker lock(&t->mutex);
        for (QByteArray &chunk : fresh)
            t->bodyChunks.push_back(std::move(chunk));
        t->bodyQueued += freshBytes;
        t->bodyEof = eof;
        t->bodyRequested = false;
        wake = t->uploadPaused && (freshBytes > 0 || eof);
    }
    if (wake) {
        if (CurlTransport *transport = CurlTransport::instance())
            transport->resume(t);
    }
}

// Gives the largest qint64 when no transfer is attached (not launched yet, or over) and -1 while
// one has not started. Relaxed order is enough, as the value guards no other data.
qint64 CurlReply::msecsSinceTransferStart() const
{
    if (!_transfer)
        return std::numeric_limits<qint64>::max();
    const qint64 started = _transfer->startedMsecs.load(std::memory_order_relaxed);
    return started < 0 ? -1 : CurlTransfer::steadyMsecs() - started;
}

// Takes what the transfer thread has gathered under one lock and emits the signals after releasing
// it, because slots may call readData() or abort(), which lock the same mutex. The order is upload
// progress, headers, data, then the end.
void CurlReply::takeUpdate()
{
    const std::shared_ptr<CurlTransfer> t = _transfer;
    if (!t || _done)
        return;
    bool headersNow = false;
    bool http2 = false;
    int status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> headers;
    QVarLengthArray<QByteArray, 4> data;
    qint64 dataBytes = 0;
    qint64 fileBytes = 0;
    bool uploadDirty = false;
    qint64 uploadNow = 0;
    qint64 uploadTotal = 0;
    bool bodyWanted = false;
    bool done = false;
    int curlCode = 0;
    QByteArray curlError;
    QByteArray uploadFileError;
    QList<QByteArray> peerChain;
    {
        QMutexLocker lock(&t->mutex);
        // Cleared under the same lock as the reading below, so whatever is added afterwards can
        // raise a new notice.
        t->notifyPending = false;
        // Headers are held back until the first body byte or the end is there. Body data in turn
        // waits for the headers, so metaDataChanged comes before the first readyRead.
        if (t->headersComplete && !t->headersDelivered && (t->incomingBytes > 0 || t->bodyFileWritten > 0 || t->done)) {
            t->headersDelivered = true;
            headersNow = true;
            status = t->status;
            reason = t->reason;
            headers = t->responseHeaders;
            http2 = t->http2;
            if (t->reportTls) {
                _peerChainDer = t->peerChainDer;
                _tlsCipher = t->tlsCipher;
                _tlsSessionTicket = t->tlsSessionTicket;
            }
        }
        if (t->headersDelivered) {
            for (QByteArray &chunk : t->incoming)
                data.append(std::move(chunk));
            t->incoming.clear();
            dataBytes = t->incomingBytes;
            t->incomingBytes = 0;
            // The bytes move from the transfer's count to this thread's, which readData() lowers.
            // The sum of both is what the read buffer limit is compared with.
            t->mainBuffered += dataBytes;
            // bodyFileWritten is a running total, so the news is the difference: 5000 written and
            // 3000 reported give 2000.
            fileBytes = t->bodyFileWritten - _bodyFileWritten;
            t->bodyFileDirty = false;
            if (!t->bodyFileError.isEmpty())
                _bodyFileError = QString::fromLocal8Bit(t->bodyFileError);
        }
        uploadDirty = t->uploadProgressDirty;
        t->uploadProgressDirty = false;
        uploadNow = t->uploadNow;
        uploadTotal = t->uploadTotal;
        bodyWanted = t->bodyRequested;
        done = t->done;
        curlCode = t->curlCode;
        curlError = t->curlError;
        uploadFileError = t->uploadFileError;
        peerChain = t->peerChainDer;
    }

    // A slot may abort (or delete) the reply at each signal: nothing is emitted after that.
    QPointer<CurlReply> guard(this);
    if (uploadDirty) {
        emit uploadProgress(uploadNow, uploadTotal > 0 ? uploadTotal : _template->bodySize);
        if (!guard || _done)
            return;
    }
    if (bodyWanted)
        feedBody();
    if (headersNow) {
        applyHeaders(status, reason, headers);
        setAttribute(QNetworkRequest::Http2WasUsedAttribute, http2);
        emit metaDataChanged();
        if (!guard || _done)
            return;
    }
    if (dataBytes > 0 || fileBytes > 0) {
        _received += dataBytes + fileBytes;
        _bodyFileWritten += fileBytes;
        if (dataBytes > 0) {
            for (QByteArray &chunk : data)
                _chunks.push_back(std::move(chunk));
            _buffered += dataBytes;
            emit readyRead();
            if (!guard || _done)
                return;
        }
        emit downloadProgress(_received, _expectedLength);
        if (!guard || _done)
            return;
    }
    if (done && !uploadFileError.isEmpty())
        finishWithError(UnknownNetworkError,
            tr("Could not read the file to upload: %1").arg(QString::fromLocal8Bit(uploadFileError)));
    else if (done)
        complete(curlCode, curlError, peerChain);
}

void CurlReply::applyHeaders(int status, const QByteArray &reason, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(reason));
    setAttribute(QNetworkRequest::ConnectionEncryptedAttribute, url().scheme() == QLatin1String("https"));
    // Repeated headers are joined as Qt joins them. An answer has a few headers: a look through those
    // taken so far costs less than hashing every name.
    QVarLengthArray<QPair<QByteArray, QByteArray>, 16> joined;
    // Names are compared without case and keep the first spelling. Two Vary headers become "a, b";
    // Set-Cookie is joined by a newline, because an expiry date has a comma in it and
    // parseCookies() splits at line ends.
    for (const auto &[name, value] : headers) {
        auto it = std::find_if(joined.begin(), joined.end(),
            [&name = name](const auto &taken) { return taken.first.compare(name, Qt::CaseInsensitive) == 0; });
        if (it == joined.end())
            joined.append({name, value});
        else
            it->second += (name.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ") + value;
    }
    const auto valueOf = [&joined](const char *name) {
        for (const auto &[taken, value] : std::as_const(joined)) {
            if (taken.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return QByteArray();
    };
    for (const auto &[name, value] : std::as_const(joined))
        setRawHeader(name, value);

    bool ok = false;
    // Without a readable Content-Length the total is -1, which downloadProgress uses for unknown.
    const qint64 length = valueOf("content-length").toLongLong(&ok);
    _expectedLength = ok ? length : -1;

    const QByteArray location = valueOf("location");
    if (!location.isEmpty() && status >= 300 && status < 400)
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(location));

    const QByteArray setCookie = valueOf("set-cookie");
    QNetworkCookieJar *jar = manager() ? manager()->cookieJar() : nullptr;
    if (jar && !setCookie.isEmpty()
        && request().attribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Automatic).toInt()
            == QNetworkRequest::Automatic) {
        jar->setCookiesFromUrl(QNetworkCookie::parseCookies(setCookie), url());
    }
}

// Decides how a finished transfer ends: transport failures first, then 407, 401, other error
// statuses and at last success. The retry methods return true when they have dealt with the reply
// (sent again, finished, or deleted by a slot), and then nothing of it may be touched here.
void CurlReply::complete(int curlCode, const QByteArray &curlError, const QList<QByteArray> &peerChain)
{
    if (_done)
        return;
    bool peerRefused = false;
    int proxyStatus = 0;
    if (_transfer) {
        QMutexLocker lock(&_transfer->mutex);
        peerRefused = _transfer->peerRefused;
        proxyStatus = _transfer->proxyStatus;
    }
    if (curlCode != CURLE_OK) {
        NetworkError code = errorOfCurl(curlCode, !_template->proxy.isEmpty());
        // With TLS 1.3 the server's verdict on the client certificate (none, or one it does not accept)
        // comes as an alert on the first read, after curl saw the handshake through: a TLS failure too.
        if (curlCode == CURLE_RECV_ERROR && curlError.contains("SSL routines") && curlError.contains(" alert "))
            code = SslHandshakeFailedError;
        // Only a certificate the check refused is put to the account; a handshake that failed otherwise is not.
        if (code == SslHandshakeFailedError && peerRefused && !peerChain.isEmpty() && retryAfterSslErrors(peerChain))
            return;
        // The proxy refused the tunnel for https.
        if (proxyStatus == 407) {
            if (retryWithProxyCredentials())
                return;
            code = ProxyAuthenticationRequiredError;
        }
        qCInfo(lcCurlReply) << "Transfer failed:" << curlError;
        // The texts users knew from Qt's layer where curl's say the same.
        QString text = QString::fromUtf8(curlError);
        if (code == ConnectionRefusedError)
            text = QCoreApplication::translate("QHttp", "Connection refused");
        else if (code == HostNotFoundError)
            text = QCoreApplication::translate("QHttp", "Host %1 not found").arg(url().host());
        finishWithError(code, text);
        return;
    }
    const int status = attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // For plain http the proxy's 407 is the answer itself; for https it came as proxyStatus above.
    if (status == 407 && retryWithProxyCredentials())
        return;
    if (status == 401 && answerChallenge())
        return;
    const NetworkError code = errorOfStatus(status);
    if (code != NoError) {
        const QString reason = attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        finishWithError(code,
            QCoreApplication::translate("QNetworkReply", "Error transferring %1 - server replied: %2")
                .arg(url().toString(QUrl::RemoveUserInfo), reason));
        return;
    }
    // Set before the signals, so an abort() or close() from a slot does not turn the success into
    // an error.
    _done = true;
    // This was the transfer's last notice: none reaches the reply now, nor once it is deleted.
    if (_transfer) {
        _transfer->client = nullptr;
        _transfer.reset();
    }
    closeBodyFile();
    setFinished(true);
    QPointer<CurlReply> guard(this);
    emit readChannelFinished();
    if (guard)
        emit finished();
}

// Shows the errors of a refused certificate through sslErrors and repeats the request if they are
// forgiven. Slots have to answer during the signal, through the ignore methods. One such repeat is
// allowed per reply, so a second refusal ends with an error.
bool CurlReply::retryAfterSslErrors(const QList<QByteArray> &peerChain)
{
    if (_sslRetried)
        return false;
    QList<QSslCertificate> chain;
    for (const QByteArray &der : peerChain)
        chain.append(QSslCertificate(der, QSsl::Der));
    // Qt checks the chain again to name the errors in its own terms. If it finds none, there is
    // nothing to forgive and the failure stands.
    QList<QSslError> errors = QSslCertificate::verify(chain, url().host());
    if (errors.isEmpty())
        return false;
    // Errors without a certificate get the peer's own. QSslError compares the certificate too, so
    // the list given to ignoreSslErrors() has to hold errors in this form to match below.
    for (QSslError &error : errors) {
        if (error.certificate().isNull())
            error = QSslError(error.error(), chain.first());
    }
    QPointer<CurlReply> guard(this);
    emit sslErrors(errors);
    if (!guard)
        return true;
    if (_done)
        return true;
    bool allIgnored = _ignoreAllSslErrors;
    if (!allIgnored) {
        allIgnored = true;
        for (const QSslError &error : std::as_const(errors)) {
            if (!_ignoredSslErrors.contains(error))
                allIgnored = false;
        }
    }
    if (!allIgnored)
        return false;
    // Again, trusting this peer certificate (and no other) for the errors that were forgiven.
    _sslRetried = true;
    if (!_template->acceptedPeerDer.contains(peerChain.first()))
        _template->acceptedPeerDer.append(peerChain.first());
    sendAgain(SslHandshakeFailedError);
    return true;
}

// Slots answer through the authenticator. An empty user or unchanged credentials end the attempts,
// which keeps a wrong password from repeating the request forever; different ones go into the
// template and are tried.
bool CurlReply::retryWithProxyCredentials()
{
    if (_template->proxy.isEmpty())
        return false;
    // Asked as Qt's layer asks: with the credentials that were refused, none the first time.
    QAuthenticator authenticator;
    authenticator.setUser(QString::fromUtf8(_template->proxyUser));
    authenticator.setPassword(QString::fromUtf8(_template->proxyPassword));
    QPointer<CurlReply> guard(this);
    emit proxyAuthenticationRequired(_proxy, &authenticator);
    if (!guard || _done)
        return true;
    const QByteArray user = authenticator.user().toUtf8();
    const QByteArray password = authenticator.password().toUtf8();
    if (user.isEmpty() || (user == _template->proxyUser && password == _template->proxyPassword))
        return false;
    _template->proxyUser = user;
    _template->proxyPassword = password;
    sendAgain(ProxyAuthenticationRequiredError);
    return true;
}

// A server's 401 is handled here for requests on this thread: the manager's authenticationRequired is
// emitted as Qt's layer emits it, for a Basic challenge of the account's own origin, and an answer is
// tried once per reply (the credentials decide whether they answer at all). The reply finishes with
// AuthenticationRequiredError otherwise, which the job hands to the credentials (stillValid).
bool CurlReply::answerChallenge()
{
    if (!_credentialOrigin || _challengeAnswered || !manager())
        return false;
    // Basic may stand behind another scheme, as in "Negotiate, Basic realm=x". applyHeaders()
    // joins repeated headers with the same comma and space, so both forms are found.
    const QByteArray challenge = rawHeader("WWW-Authenticate").toLower();
    if (!challenge.startsWith("basic") && !challenge.contains(", basic"))
        return false;
    QAuthenticator authenticator;
    QPointer<CurlReply> guard(this);
    emit manager()->authenticationRequired(this, &authenticator);
    if (!guard || _done)
        return true;
    if (authenticator.user().isEmpty())
        return false;
    _challengeAnswered = true;
    // The refused header goes first, or the request would carry two. For user a and password b the
    // new one ends in YTpi, the Base64 form of a:b.
    _template->headers.removeIf([](const QByteArray &header) { return header.toLower().startsWith("authorization:"); });
    _template->headers.append("Authorization: Basic "
        + (authenticator.user() + QLatin1Char(':') + authenticator.password()).toUtf8().toBase64());
    sendAgain(AuthenticationRequiredError);
    return true;
}

// Repeats the request from the changed template. A sequential body cannot be rewound, so such a
// reply ends with failure, the error that led here.
void CurlReply::sendAgain(NetworkError failure)
{
    detach();
    if (_body && _body->isSequential()) {
        finishWithError(failure, tr("The request cannot be sent again"));
        return;
    }
    // Nothing of the refused answer stays with the reply.
    _chunks.clear();
    _chunkOffset = 0;
    _buffered = 0;
    _received = 0;
    _expectedLength = -1;
    // A null value removes the header, and an invalid QVariant below removes the attribute.
    for (const QByteArray &name : rawHeaderList())
        setRawHeader(name, QByteArray());
    for (const auto attribute : {QNetworkRequest::HttpStatusCodeAttribute, QNetworkRequest::HttpReasonPhraseAttribute,
             QNetworkRequest::RedirectionTargetAttribute})
        setAttribute(attribute, QVariant());
    // Has to be the last step: launch() can fail at once and emit finished, whose slots may delete
    // the reply.
    launch();
}

QList<QSslCertificate> CurlReply::peerCertificateChain() const
{
    QList<QSslCertificate> chain;
    for (const QByteArray &der : _peerChainDer)
        chain.append(QSslCertificate(der, QSsl::Der));
    return chain;
}

QSslCipher CurlReply::sessionCipher() const
{
    return _tlsCipher.isEmpty() ? QSslCipher() : QSslCipher(QString::fromLatin1(_tlsCipher));
}

// Ends the reply with an error, once: _done is set first, so a call from a slot returns at once.
// The error is set, the transfer detached and the files closed before the first signal. Data
// already buffered stays readable.
void CurlReply::finishWithError(NetworkError code, const QString &text)
{
    if (_done)
        return;
    _done = true;
    detach();
    closeBodyFile();
    setError(code, text);
    setFinished(true);
    QPointer<CurlReply> guard(this);
    emit errorOccurred(code);
    if (guard)
        emit readChannelFinished();
    if (guard)
        emit finished();
}

void CurlReply::abort()
{
    if (_done)
        return;
    finishWithError(OperationCanceledError, QCoreApplication::translate("QNetworkReply", "Operation canceled"));
}

void CurlReply::close()
{
    abort();
    QNetworkReply::close();
}

qint64 CurlReply::bytesAvailable() const
{
    return _buffered + QNetworkReply::bytesAvailable();
}

// The template gets the limit for later runs, the running transfer gets it under its mutex. A
// paused download resumes if the limit is lifted (0 or less) or at most half of the new one is
// filled.
void CurlReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    if (_template)
        _template->readBufferLimit = size;
    if (const std::shared_ptr<CurlTransfer> t = _transfer) {
        bool wake;
        {
            QMutexLocker lock(&t->mutex);
            t->readBufferLimit = size;
            wake = t->downloadPaused && (size <= 0 || t->mainBuffered + t->incomingBytes <= size / 2);
        }
        if (wake) {
            if (CurlTransport *transport = CurlTransport::instance())
                transport->resume(t);
        }
    }
}

// Holds for the rest of the reply's life and may be called before the start or from a slot of
// sslErrors.
void CurlReply::ignoreSslErrors()
{
    _ignoreAllSslErrors = true;
}

void CurlReply::ignoreSslErrorsImplementation(const QList<QSslError> &errors)
{
    _ignoredSslErrors = errors;
}

// Returns 0 for nothing yet and -1 for nothing more. A read may span blocks: with blocks of 10 and
// 20 bytes and maxSize 15, the first is used up and removed, 5 bytes come from the second,
// _chunkOffset is 5 and 15 bytes stay buffered.
qint64 CurlReply::readData(char *data, qint64 maxSize)
{
    if (_buffered == 0)
        return _done ? -1 : 0;
    qint64 copied = 0;
    while (copied < maxSize && !_chunks.empty()) {
        const QByteArray &front = _chunks.front();
        const qint64 n = qMin(maxSize - copied, qint64(front.size()) - _chunkOffset);
        memcpy(data + copied, front.constData() + _chunkOffset, size_t(n));
        copied += n;
        _chunkOffset += n;
        if (_chunkOffset == front.size()) {
            CurlTransport::recycleBlock(_chunks.front());
            _chunks.pop_front();
            _chunkOffset = 0;
        }
    }
    _buffered -= copied;
    if (const std::shared_ptr<CurlTransfer> t = _transfer) {
        bool wake;
        {
            QMutexLocker lock(&t->mutex);
            t->mainBuffered -= copied;
            const qint64 limit = t->readBufferLimit;
            // Waiting for half the limit keeps the download from pausing and resuming at each
            // small read: with 64 KiB it resumes at 32 KiB or less.
            wake = t->downloadPaused && (limit <= 0 || t->mainBuffered + t->incomingBytes <= limit / 2);
        }
        if (wake) {
            if (CurlTransport *transport = CurlTransport::instance())
                transport->resume(t);
        }
    }
    return copied;
}

// The reply is opened for reading; the request body comes from _body or the upload file.
qint64 CurlReply::writeData(const char *, qint64)
{
    return -1;
}

} // namespace Kiv
