#include "network/curltransport.h"

#include "network/curltransferclient.h"
#include "network/etag.h"

#include <QCoreApplication>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QSslCertificate>
#include <QUrl>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace Kiv {

Q_LOGGING_CATEGORY(lcCurlTransport, "corvane.sync.curltransport", QtInfoMsg)

namespace {

constexpr qint64 bodyPrefetch = 8 * 1024 * 1024;
constexpr qint64 maxIncomingChunk = 4 * 1024 * 1024;
constexpr qint64 minIncomingChunk = 64 * 1024;
// Bytes per write into a body file: large writes make the kernel compact memory for large page-cache
// folios (see BackgroundFileWriter::writeSize).
constexpr qint64 fileWriteSize = 64 * 1024;
// Bounds of curl's receive buffer.
constexpr qint64 minReceiveBuffer = 16 * 1024;
constexpr qint64 maxReceiveBuffer = 512 * 1024;
// Bounds of curl's upload buffer (it takes no less than 16 KiB).
constexpr qint64 minUploadBuffer = 16 * 1024;
constexpr qint64 maxUploadBuffer = 2 * 1024 * 1024;
// The largest body sent with the request's head (curl sends a larger one after it anyway).
constexpr qint64 maxInlineBody = 60 * 1024;
// How long handles of ended transfers are kept for new ones once nothing runs.
constexpr std::chrono::seconds idleHandleLifetime(2);

CurlTransport *s_instance = nullptr;
bool s_shutDown = false;
std::atomic<qint64> s_floorBytes{CurlTransport::defaultSpeedFloorBytes};
std::atomic<int> s_floorSeconds{CurlTransport::defaultSpeedFloorSeconds};
std::atomic<void (*)()> s_endedHook{nullptr};

// Blocks of incoming the readers are done with, for later answers: the heap would give them back to the
// system and fault them in again for each answer. At most maxKeptBlocks of keptBlockSize, freed once
// nothing ran for a while.
constexpr qint64 keptBlockSize = minIncomingChunk;
constexpr size_t maxKeptBlocks = 2 * CurlTransport::maxHostConnections;
QBasicMutex s_keptBlocksMutex;
std::vector<QByteArray> s_keptBlocks;
std::atomic<bool> s_blocksKept{false};

QByteArray takeBlock(qint64 capacity)
{
    if (capacity == keptBlockSize && s_blocksKept.load(std::memory_order_relaxed)) {
        QMutexLocker lock(&s_keptBlocksMutex);
        if (!s_keptBlocks.empty()) {
            QByteArray block = std::move(s_keptBlocks.back());
            s_keptBlocks.pop_back();
            s_blocksKept.store(!s_keptBlocks.empty(), std::memory_order_relaxed);
            return block;
        }
    }
    QByteArray block;
    block.reserve(capacity);
    return block;
}

void freeKeptBlocks()
{
    std::vector<QByteArray> blocks;
    {
        QMutexLocker lock(&s_keptBlocksMutex);
        blocks.swap(s_keptBlocks);
        s_blocksKept.store(false, std::memory_order_relaxed);
    }
}

/// libcurl, opened by the transfer thread as it starts rather than by the dynamic loader at the
/// program's start: with the libraries it needs in turn (Kerberos, LDAP, SSH, IDN, HTTP/2, ...) it costs
/// the loader tens of milliseconds, which the main thread need not wait for.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_setopt) multi_setopt = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_pause) easy_pause = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;

    /// Empty, or why the library could not be used.
    QByteArray load()
    {
        void *library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return ::dlerror();
        QByteArray missing;
        auto resolve = [&](auto &function, const char *name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
            if (!function)
                missing += QByteArray(missing.isEmpty() ? "libcurl.so.4 lacks " : ", ") + name;
        };
        resolve(global_init, "curl_global_init");
        resolve(multi_init, "curl_multi_init");
        resolve(multi_setopt, "curl_multi_setopt");
        resolve(multi_add_handle, "curl_multi_add_handle");
        resolve(multi_remove_handle, "curl_multi_remove_handle");
        resolve(multi_perform, "curl_multi_perform");
        resolve(multi_info_read, "curl_multi_info_read");
        resolve(multi_poll, "curl_multi_poll");
        resolve(multi_wakeup, "curl_multi_wakeup");
        resolve(multi_cleanup, "curl_multi_cleanup");
        resolve(easy_init, "curl_easy_init");
        resolve(easy_setopt, "curl_easy_setopt");
        resolve(easy_getinfo, "curl_easy_getinfo");
        resolve(easy_pause, "curl_easy_pause");
        resolve(easy_reset, "curl_easy_reset");
        resolve(easy_cleanup, "curl_easy_cleanup");
        resolve(easy_strerror, "curl_easy_strerror");
        resolve(slist_append, "curl_slist_append");
        resolve(slist_free_all, "curl_slist_free_all");
        return missing;
    }
};

/// Filled by the transfer thread before it publishes its multi handle; read by others only after they
/// saw that handle.
CurlLibrary libcurl;

QByteArray derOf(X509 *cert)
{
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0)
        return {};
    QByteArray der(length, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    i2d_X509(cert, &out);
    return der;
}

// What a connection's certificate check needs; it lives with the connection's TLS context, which may
// outlive the transfer that opened the connection.
struct PeerCheck {
    QList<QByteArray> accepted;
    QByteArray host; // checked here, in every verification (curl's own check is off)
    std::weak_ptr<CurlTransfer> transfer;
};

int peerCheckIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr,
        [](void *, void *data, CRYPTO_EX_DATA *, int, long, void *) { delete static_cast<PeerCheck *>(data); });
    return index;
}

int verifyPeer(X509_STORE_CTX *store, void *arg)
{
    auto *check = static_cast<PeerCheck *>(arg);
    // Every handshake of the connection (a renegotiation too) is held to the request's host; an approval
    // forgives the approved certificate its name, no other certificate.
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(store);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, check->host.constData()) != 1)
        X509_VERIFY_PARAM_set1_host(param, check->host.constData(), size_t(check->host.size()));
    const int ok = X509_verify_cert(store);
    QList<QByteArray> chain;
    X509 *leaf = X509_STORE_CTX_get0_cert(store);
    const QByteArray leafDer = leaf ? derOf(leaf) : QByteArray();
    if (!leafDer.isEmpty())
        chain.append(leafDer);
    if (STACK_OF(X509) *untrusted = X509_STORE_CTX_get0_untrusted(store)) {
        for (int i = 0; i < sk_X509_num(untrusted); ++i) {
            const QByteArray der = derOf(sk_X509_value(untrusted, i));
            if (!der.isEmpty() && !chain.contains(der))
                chain.append(der);
        }
    }
    if (const std::shared_ptr<CurlTransfer> t = check->transfer.lock()) {
        QMutexLocker lock(&t->mutex);
        t->peerChainDer = chain;
    }
    if (ok == 1)
        return 1;
    if (!leafDer.isEmpty() && check->accepted.contains(leafDer)) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    if (const std::shared_ptr<CurlTransfer> t = check->transfer.lock()) {
        QMutexLocker lock(&t->mutex);
        t->peerRefused = true;
    }
    return 0;
}

// The TLS facts of the transfer's connection as Qt's replies tell them, with the connection still open.
void takeTlsSession(CurlTransfer *t)
{
    curl_tlssessioninfo *info = nullptr;
    if (libcurl.easy_getinfo(static_cast<CURL *>(t->easy), CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info
        || info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
        return;
    auto *ssl = static_cast<SSL *>(info->internals);
    if (const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl))
        t->tlsCipher = SSL_CIPHER_get_name(cipher);
    t->tlsSessionTicket.clear();
    if (const SSL_SESSION *session = SSL_get_session(ssl); session && SSL_SESSION_has_ticket(session)) {
        const unsigned char *ticket = nullptr;
        size_t length = 0;
        SSL_SESSION_get0_ticket(session, &ticket, &length);
        t->tlsSessionTicket = QByteArray(reinterpret_cast<const char *>(ticket), qsizetype(length));
    }
    // The client side's chain starts with the peer's own certificate.
    if (STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl)) {
        t->peerChainDer.clear();
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            const QByteArray der = derOf(sk_X509_value(chain, i));
            if (!der.isEmpty())
                t->peerChainDer.append(der);
        }
    }
}

CURLcode onSslContext(CURL *, void *sslContext, void *arg)
{
    auto *t = static_cast<CurlTransfer *>(arg);
    auto *context = static_cast<SSL_CTX *>(sslContext);
    X509_STORE *store = SSL_CTX_get_cert_store(context);
    for (const QByteArray &der : std::as_const(t->extraCaDer)) {
        const auto *in = reinterpret_cast<const unsigned char *>(der.constData());
        if (X509 *cert = d2i_X509(nullptr, &in, der.size())) {
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
    }
    const QByteArray host = QUrl::fromEncoded(t->url).host(QUrl::FullyEncoded).toUtf8();
    auto *check = new PeerCheck{t->acceptedPeerDer, host, t->self};
    SSL_CTX_set_ex_data(context, peerCheckIndex(), check);
    SSL_CTX_set_cert_verify_callback(context, verifyPeer, check);
    return CURLE_OK;
}

// The CURLAUTH_* bit of a Proxy-Authenticate challenge's scheme; 0 for one curl does not speak.
unsigned long proxyAuthScheme(QByteArrayView challenge)
{
    const qsizetype space = challenge.indexOf(' ');
    const QByteArrayView scheme = space >= 0 ? challenge.first(space) : challenge;
    static const std::pair<const char *, unsigned long> schemes[] = {{"Basic", CURLAUTH_BASIC},
        {"Digest", CURLAUTH_DIGEST}, {"NTLM", CURLAUTH_NTLM}, {"Negotiate", CURLAUTH_NEGOTIATE}};
    for (const auto &[name, bit] : schemes) {
        if (scheme.compare(name, Qt::CaseInsensitive) == 0)
            return bit;
    }
    return 0;
}

// The scheme each proxy (its URL) named last, so that a transfer with known credentials sends them in its
// first request instead of waiting to be refused.
QMutex s_proxyAuthMutex;
QHash<QByteArray, unsigned long> s_proxyAuth;

void rememberProxyAuth(const QByteArray &proxy, unsigned long offered)
{
    // The one curl would pick among them.
    unsigned long pick = 0;
    for (unsigned long bit : {CURLAUTH_NEGOTIATE, CURLAUTH_NTLM, CURLAUTH_DIGEST, CURLAUTH_BASIC}) {
        if (offered & bit) {
            pick = bit;
            break;
        }
    }
    if (pick == 0)
        return;
    QMutexLocker lock(&s_proxyAuthMutex);
    s_proxyAuth.insert(proxy, pick);
}

unsigned long proxyAuthFor(const QByteArray &proxy)
{
    QMutexLocker lock(&s_proxyAuthMutex);
    return s_proxyAuth.value(proxy, CURLAUTH_ANY);
}

// Whether one of the request's "Name: value" lines starts with prefix, in any case.
bool hasHeader(const QList<QByteArray> &headers, QByteArrayView prefix)
{
    return std::any_of(headers.cbegin(), headers.cend(), [prefix](const QByteArray &header) {
        return header.size() >= prefix.size()
            && qstrnicmp(header.constData(), prefix.data(), size_t(prefix.size())) == 0;
    });
}

// An answer curl decodes has no length of its own (the header tells the encoded one, as Qt's layer drops it
// too); it may expand as far as Qt's layer lets it.
void takeContentEncoding(CurlTransfer *t)
{
    t->decodedRatio = 0;
    for (const auto &[name, value] : std::as_const(t->responseHeaders)) {
        if (name.compare("Content-Encoding", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &coding : value.split(',')) {
            const QByteArray c = coding.trimmed().toLower();
            if (c == "gzip" || c == "x-gzip" || c == "deflate")
                t->decodedRatio = qMax<qint64>(t->decodedRatio, 40);
            else if (c == "br" || c == "zstd")
                t->decodedRatio = qMax<qint64>(t->decodedRatio, 100);
        }
    }
    if (t->decodedRatio > 0) {
        t->responseHeaders.removeIf([](const QPair<QByteArray, QByteArray> &header) {
            return header.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
        });
    }
}

// False when the decoded body would pass the bounds against a decompression bomb: past the threshold, at
// most decodedRatio times the encoded bytes received.
bool withinDecodedBounds(CurlTransfer *t, qint64 length)
{
    if (t->decodedRatio == 0 || t->decompressedSafetyThreshold < 0)
        return true;
    const qint64 decoded = t->decodedBytes + length;
    if (decoded <= t->decompressedSafetyThreshold)
        return true;
    curl_off_t encoded = 0;
    libcurl.easy_getinfo(static_cast<CURL *>(t->easy), CURLINFO_SIZE_DOWNLOAD_T, &encoded);
    if (encoded > 0 && decoded <= qint64(encoded) * t->decodedRatio)
        return true;
    t->contentError = "The answer expands beyond the allowed ratio when decompressed";
    return false;
}

size_t onHeader(char *data, size_t size, size_t count, void *arg)
{
    auto *t = static_cast<CurlTransfer *>(arg);
    const size_t length = size * count;
    // Looked at in place: only the parts kept are copied.
    QByteArrayView line(data, qsizetype(length));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    QMutexLocker lock(&t->mutex);
    t->headerBytes += qint64(length);
    if (line.startsWith("HTTP/")) {
        t->bodyReceived = 0;
        // The status is the second space-separated part, the reason all after the second space.
        const qsizetype firstSpace = line.indexOf(' ');
        const qsizetype secondSpace = firstSpace >= 0 ? line.indexOf(' ', firstSpace + 1) : -1;
        t->status = firstSpace >= 0
            ? line.sliced(firstSpace + 1, (secondSpace >= 0 ? secondSpace : line.size()) - firstSpace - 1).toInt()
            : 0;
        t->reason = secondSpace > 0 ? line.sliced(secondSpace + 1).trimmed().toByteArray() : QByteArray();
        t->responseHeaders.clear();
        t->headersComplete = false;
        t->bodyToFile = false;
        t->decodedBytes = 0;
        t->http2 = line.startsWith("HTTP/2");
        // curl answered a challenge (of the proxy) itself: the earlier answer was not the one.
        if (!t->headersDelivered) {
            t->incoming.clear();
            t->incomingBytes = 0;
        }
    } else if (line.isEmpty()) {
        // Interim answers (100 Continue) are followed by the real one.
        if (t->status >= 200) {
            t->headersComplete = true;
            if (!t->acceptEncoding.isEmpty())
                takeContentEncoding(t);
            if (t->reportTls && t->url.startsWith("https:"))
                takeTlsSession(t);
            if (t->bodyFile >= 0 && t->status == t->bodyFileStatus) {
                QByteArray etag;
                for (const auto &[name, value] : std::as_const(t->responseHeaders)) {
                    if (name.compare("ETag", Qt::CaseInsensitive) == 0)
                        etag = cleanEtag(value);
                }
                t->bodyToFile = t->bodyFileEtag.isEmpty() || etag.isEmpty() || etag == t->bodyFileEtag;
            }
        }
    } else {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            const QByteArrayView name = line.first(colon).trimmed();
            const QByteArrayView value = line.sliced(colon + 1).trimmed();
            t->responseHeaders.append({name.toByteArray(), value.toByteArray()});
            if (t->status == 407 && name.compare("Proxy-Authenticate", Qt::CaseInsensitive) == 0)
                t->proxyAuthOffered |= proxyAuthScheme(value);
        }
    }
    return length;
}

// The size of a new block of incoming for length bytes. The rest of an answer of known length takes one
// block, others get blocks as large as the answer so far: they grow with it, as a whole block for every
// small answer would cost a mapping and its unmapping each. The announced length sizes no more than
// the transfer may hold anyway.
qint64 incomingBlockSize(CurlTransfer *t, qint64 length)
{
    qint64 size = qBound(minIncomingChunk, t->bodyReceived, maxIncomingChunk);
    // A decoded answer's length is not the encoded one curl knows.
    curl_off_t announced = -1;
    if (t->decodedRatio == 0
        && libcurl.easy_getinfo(static_cast<CURL *>(t->easy), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced)
            == CURLE_OK
        && announced >= 0)
        size = qMin(qint64(announced) - t->bodyReceived, maxIncomingChunk);
    if (t->readBufferLimit > 0)
        size = qMin(size, t->readBufferLimit);
    if (t->maxBodySize >= 0 && t->status >= 200 && t->status < 300)
        size = qMin(size, t->maxBodySize - t->bodyReceived);
    size = qMax(size, length);
    // Mid-sized blocks are taken from the kept ones.
    if (size > keptBlockSize / 4 && size <= keptBlockSize)
        size = keptBlockSize;
    return size;
}

size_t onWrite(char *data, size_t size, size_t count, void *arg)
{
    auto *t = static_cast<CurlTransfer *>(arg);
    const auto length = qint64(size * count);
    if (!withinDecodedBounds(t, length))
        return 0;
    // The bound of a success answer's body holds on both paths, before a byte past it is kept.
    if (t->maxBodySize >= 0 && t->status >= 200 && t->status < 300 && t->bodyReceived + length > t->maxBodySize) {
        QMutexLocker lock(&t->mutex);
        t->bodyTooLong = true;
        return 0; // curl ends the transfer with a write error
    }
    // Only this thread sets bodyToFile, and the descriptor is the transfer's own. Each write is made
    // under the lock, so none comes after the reply let go of the transfer (bodyFileStopped).
    if (t->bodyToFile) {
        const char *at = data;
        qint64 left = length;
        while (left > 0) {
            QMutexLocker lock(&t->mutex);
            if (t->bodyFileStopped)
                return 0;
            const ssize_t written = ::write(t->bodyFile, at, size_t(qMin(left, fileWriteSize)));
            if (written <= 0) {
                if (written < 0 && errno == EINTR)
                    continue;
                t->bodyFileError = std::strerror(written < 0 ? errno : ENOSPC);
                return 0; // curl ends the transfer with a write error
            }
            at += written;
            left -= written;
            t->bodyFileWritten += written;
            t->bodyFileDirty = true;
        }
        t->decodedBytes += length;
        t->bodyReceived += length;
        return size_t(length);
    }
    QMutexLocker lock(&t->mutex);
    // As with Qt's replies, a reader that set no read buffer size holds the answer whole.
    const qint64 limit = t->readBufferLimit;
    const qint64 held = t->incomingBytes + t->mainBuffered;
    if (limit > 0 && held > 0 && held + length > limit) {
        t->downloadPaused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!t->incoming.empty() && t->incoming.back().capacity() - t->incoming.back().size() >= length) {
        t->incoming.back().append(data, length);
    } else {
        QByteArray chunk = takeBlock(incomingBlockSize(t, length));
        chunk.append(data, length);
        t->incoming.push_back(std::move(chunk));
    }
    t->bodyReceived += length;
    t->incomingBytes += length;
    t->decodedBytes += length;
    return size_t(length);
}

// The body straight from the file: no thread between the file and curl's buffer.
size_t readUploadFile(CurlTransfer *t, char *buffer, qint64 capacity)
{
    const qint64 wanted = qMin(capacity, t->bodySize - t->uploadFileRead);
    ssize_t n = 0;
    if (wanted > 0) {
        do {
            n = ::pread(t->uploadFile, buffer, size_t(wanted), t->uploadFileOffset + t->uploadFileRead);
        } while (n < 0 && errno == EINTR);
    }
    // A file cut short must fail the request: a body ended early would leave the server waiting for the rest.
    if (n < 0 || (n == 0 && wanted > 0)) {
        const QByteArray why = n < 0 ? QByteArray(std::strerror(errno))
                                     : QByteArrayLiteral("it is shorter than announced");
        qCInfo(lcCurlTransport) << "The upload's file could not be read to its end:" << why;
        QMutexLocker lock(&t->mutex);
        t->uploadFileError = why;
        return CURL_READFUNC_ABORT;
    }
    t->uploadFileRead += n;
    QMutexLocker lock(&t->mutex);
    t->bodySent += n;
    return size_t(n);
}

size_t onRead(char *buffer, size_t size, size_t count, void *arg)
{
    auto *t = static_cast<CurlTransfer *>(arg);
    const auto capacity = qint64(size * count);
    if (t->uploadFile >= 0)
        return readUploadFile(t, buffer, capacity);
    QMutexLocker lock(&t->mutex);
    if (t->wholeBodyOffset >= 0) {
        const qint64 n = qMin(capacity, qint64(t->wholeBody.size()) - t->wholeBodyOffset);
        memcpy(buffer, t->wholeBody.constData() + t->wholeBodyOffset, size_t(n));
        t->wholeBodyOffset += n;
        t->bodySent += n;
        return size_t(n);
    }
    qint64 copied = 0;
    while (copied < capacity && !t->bodyChunks.empty()) {
        const QByteArray &front = t->bodyChunks.front();
        const qint64 n = qMin(capacity - copied, qint64(front.size()) - t->bodyChunkOffset);
        memcpy(buffer + copied, front.constData() + t->bodyChunkOffset, size_t(n));
        copied += n;
        t->bodyChunkOffset += n;
        if (t->bodyChunkOffset == front.size()) {
            t->bodyChunks.pop_front();
            t->bodyChunkOffset = 0;
        }
    }
    t->bodyQueued -= copied;
    t->bodySent += copied;
    if (!t->bodyEof && !t->bodyRequested && t->bodyQueued < bodyPrefetch)
        t->bodyRequested = true;
    if (copied == 0 && !t->bodyEof) {
        t->uploadPaused = true;
        return CURL_READFUNC_PAUSE;
    }
    return size_t(copied);
}

int onSeek(void *arg, curl_off_t offset, int origin)
{
    auto *t = static_cast<CurlTransfer *>(arg);
    if (t->uploadFile >= 0) {
        if (origin != SEEK_SET || offset < 0 || offset > t->bodySize)
            return CURL_SEEKFUNC_CANTSEEK;
        t->uploadFileRead = offset;
        QMutexLocker lock(&t->mutex);
        t->bodySent = offset;
        return CURL_SEEKFUNC_OK;
    }
    QMutexLocker lock(&t->mutex);
    if (origin == SEEK_SET && t->wholeBodyOffset >= 0 && offset >= 0 && offset <= t->wholeBody.size()) {
        t->wholeBodyOffset = offset;
        return CURL_SEEKFUNC_OK;
    }
    if (origin == SEEK_SET && offset == t->bodySent)
        return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
}

int onProgress(void *arg, curl_off_t, curl_off_t downloadNow, curl_off_t uploadTotal, curl_off_t uploadNow)
{
    auto *t = static_cast<CurlTransfer *>(arg);
    QMutexLocker lock(&t->mutex);
    if (uploadNow != t->uploadNow) {
        t->uploadNow = uploadNow;
        t->uploadTotal = uploadTotal;
        t->uploadProgressDirty = true;
    }

    // The speed floor counts while bytes should move: the body goes up or the answer comes down, unless
    // the transfer waits for its own side.
    const int seconds = s_floorSeconds.load(std::memory_order_relaxed);
    qint64 floor = s_floorBytes.load(std::memory_order_relaxed);
    // A bandwidth limit below the floor lowers it.
    for (const qint64 limit : {t->maxRecvSpeed, t->maxSendSpeed}) {
        if (limit > 0)
            floor = qMin(floor, limit * seconds / 2);
    }
    bool sending = false;
    if (t->hasBody) {
        const bool allRead = t->wholeBodyOffset >= 0 ? t->wholeBodyOffset >= t->wholeBody.size()
                                                     : t->bodyEof && t->bodyQueued == 0;
        // From the first byte out: connecting is no transfer yet.
        sending = uploadNow > 0 && (!allRead || uploadNow < t->bodySent);
    }
    const bool measured = seconds > 0 && floor > 0 && (sending || t->headerBytes > 0) && !t->uploadPaused
        && !t->downloadPaused;
    if (!measured) {
        t->floorSince = -1;
        return 0;
    }
    const qint64 moved = t->headerBytes + downloadNow + uploadNow;
    const qint64 now = CurlTransfer::steadyMsecs();
    if (t->floorSince < 0 || moved - t->floorBytes >= floor) {
        t->floorSince = now;
        t->floorBytes = moved;
        return 0;
    }
    if (now - t->floorSince < qint64(seconds) * 1000)
        return 0;
    t->tooSlow = true;
    return 1; // curl ends the transfer as aborted
}

} // namespace

struct CurlTransport::Private {
    enum class Command { Start, Cancel, Resume };

    CurlTransport *q = nullptr;
    /// Set by the transfer thread once libcurl is loaded and the handle made; null until then.
    std::atomic<CURLM *> multi{nullptr};
    std::thread thread;
    QMutex commandMutex;
    std::vector<std::pair<Command, std::shared_ptr<CurlTransfer>>> commands;
    bool stopping = false;
    // Transfers whose replies have news: one posted call hands over all that gathered meanwhile.
    QMutex notifyMutex;
    std::vector<std::shared_ptr<CurlTransfer>> notified;
    std::vector<std::shared_ptr<CurlTransfer>> noticed; // transfer thread only: this round's notices
    // transfer thread only
    std::unordered_map<CurlTransfer *, std::shared_ptr<CurlTransfer>> active;
    std::unordered_map<CurlTransfer *, curl_slist *> headerLists;
    /// Transfers waiting for room in their lane, oldest first.
    std::deque<std::shared_ptr<CurlTransfer>> waiting;
    /// Handles of ended transfers, reset, for the next ones: a handle keeps its buffers, which a new
    /// one would allocate (and the heap give back) per transfer. Freed once nothing ran for a while.
    std::vector<CURL *> idleHandles;
    std::chrono::steady_clock::time_point lastRemoval;

    void post(Command command, const std::shared_ptr<CurlTransfer> &transfer)
    {
        bool wake;
        {
            QMutexLocker lock(&commandMutex);
            // Commands already waiting have woken the thread, or their poster is about to.
            wake = commands.empty();
            commands.emplace_back(command, transfer);
        }
        // Before the handle exists the thread has not yet looked at the commands: it sees these then.
        CURLM *handle = multi.load();
        if (wake && handle)
            libcurl.multi_wakeup(handle);
    }

    void deliver();

    void run();
    /// Loads libcurl and makes the multi handle (on the transfer thread).
    void setUp();
    void freeIdleHandles()
    {
        for (CURL *easy : idleHandles)
            libcurl.easy_cleanup(easy);
        idleHandles.clear();
    }
    /// Adds t, or keeps it waiting while its lane is full.
    void begin(const std::shared_ptr<CurlTransfer> &t);
    void add(const std::shared_ptr<CurlTransfer> &t);
    void remove(CurlTransfer *t);
    /// t ended or was cancelled: its room in the lane goes to the next waiting transfer of the lane.
    void leaveLane(CurlTransfer *t);
    void fail(const std::shared_ptr<CurlTransfer> &t, CURLcode code, const QByteArray &text);
    /// Hands t to the main thread with the round's other notices; its notice was claimed (notifyPending
    /// set) by the caller.
    void enqueue(const std::shared_ptr<CurlTransfer> &t);
    /// Hands the round's notices to the main thread (on the transfer thread, before it waits).
    void handOver();
};

void CurlTransport::Private::fail(const std::shared_ptr<CurlTransfer> &t, CURLcode code, const QByteArray &text)
{
    bool post;
    {
        QMutexLocker lock(&t->mutex);
        t->done = true;
        t->curlCode = code;
        t->curlError = text;
        // The end and its notice go together: a client that takes the end from an earlier notice,
        // and may then be deleted, is not told again.
        post = !t->notifyPending;
        t->notifyPending = true;
    }
    if (void (*hook)() = s_endedHook.load())
        hook();
    if (post)
        enqueue(t);
}

void CurlTransport::Private::begin(const std::shared_ptr<CurlTransfer> &t)
{
    if (CurlLane *lane = t->lane.get()) {
        if (lane->running >= lane->limit) {
            waiting.push_back(t);
            return;
        }
        ++lane->running;
        t->inLane = true;
    }
    add(t);
}

void CurlTransport::Private::leaveLane(CurlTransfer *t)
{
    if (!t->inLane)
        return;
    t->inLane = false;
    CurlLane *lane = t->lane.get();
    --lane->running;
    const auto next = std::find_if(waiting.begin(), waiting.end(),
        [lane](const std::shared_ptr<CurlTransfer> &w) { return w->lane.get() == lane; });
    if (next == waiting.end())
        return;
    const std::shared_ptr<CurlTransfer> started = *next;
    waiting.erase(next);
    begin(started);
}

void CurlTransport::Private::add(const std::shared_ptr<CurlTransfer> &t)
{
    CURL *easy = nullptr;
    if (!idleHandles.empty()) {
        easy = idleHandles.back();
        idleHandles.pop_back();
    } else {
        easy = libcurl.easy_init();
    }
    if (!easy) {
        leaveLane(t.get());
        fail(t, CURLE_OUT_OF_MEMORY, "Could not create a transfer");
        return;
    }
    CurlTransfer *raw = t.get();
    t->self = t;
    libcurl.easy_setopt(easy, CURLOPT_URL, t->url.constData());
    libcurl.easy_setopt(easy, CURLOPT_PRIVATE, raw);
    static_assert(sizeof(t->errorBuffer) >= CURL_ERROR_SIZE);
    t->errorBuffer[0] = '\0';
    libcurl.easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorBuffer);
    libcurl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    libcurl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    libcurl.easy_setopt(easy, CURLOPT_HTTP_VERSION,
        long(t->allowHttp2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    libcurl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    libcurl.easy_setopt(easy, CURLOPT_HEADERDATA, raw);
    libcurl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
    libcurl.easy_setopt(easy, CURLOPT_WRITEDATA, raw);
    libcurl.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    libcurl.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    libcurl.easy_setopt(easy, CURLOPT_XFERINFODATA, raw);
    // curl allocates the receive buffer for every transfer: an answer known to be small gets a small one,
    // which the heap keeps, instead of a large block it hands back to the system after each transfer.
    const qint64 receiveBuffer = t->expectedBodySize >= 0
        ? qBound(minReceiveBuffer, t->expectedBodySize, maxReceiveBuffer)
        : maxReceiveBuffer;
    libcurl.easy_setopt(easy, CURLOPT_BUFFERSIZE, long(receiveBuffer));
    libcurl.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    libcurl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!t->acceptEncoding.isEmpty())
        libcurl.easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, t->acceptEncoding.constData());
    else
        libcurl.easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);

    if (t->method == "HEAD")
        libcurl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else if (t->method != "GET" || t->hasBody)
        libcurl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t->method.constData());
    // A small body read at once goes out with the request's head, in one send: curl sends a body it is
    // given in memory (POSTFIELDS) together with the head, one it reads through onRead after it.
    const bool inlineBody = t->hasBody && t->uploadFile < 0 && t->wholeBodyOffset == 0 && t->method != "HEAD"
        && t->wholeBody.size() <= maxInlineBody;
    if (inlineBody) {
        {
            QMutexLocker lock(&t->mutex);
            t->wholeBodyOffset = t->wholeBody.size();
            t->bodySent = t->wholeBody.size();
        }
        libcurl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->wholeBody.size()));
        libcurl.easy_setopt(easy, CURLOPT_POSTFIELDS, t->wholeBody.constData());
    } else if (t->hasBody) {
        libcurl.easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        libcurl.easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
        libcurl.easy_setopt(easy, CURLOPT_READDATA, raw);
        libcurl.easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
        libcurl.easy_setopt(easy, CURLOPT_SEEKDATA, raw);
        // curl allocates this buffer for every upload: a small body gets a small one, which the heap
        // keeps, instead of a large block it hands back to the system after each transfer.
        const qint64 buffer = t->bodySize >= 0 ? qBound(minUploadBuffer, t->bodySize, maxUploadBuffer)
                                               : maxUploadBuffer;
        libcurl.easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, long(buffer));
        if (t->bodySize >= 0)
            libcurl.easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(t->bodySize));
    }

    curl_slist *headers = nullptr;
    for (const QByteArray &header : std::as_const(t->headers))
        headers = libcurl.slist_append(headers, header.constData());
    // Sent as given: no 100-continue round trip, no header of curl's own the request did not carry.
    headers = libcurl.slist_append(headers, "Expect:");
    headers = libcurl.slist_append(headers, "Accept:");
    // curl gives a body in memory a form's content type; an upload has none of its own.
    if (inlineBody && !hasHeader(t->headers, "content-type:"))
        headers = libcurl.slist_append(headers, "Content-Type:");
    // A POST or PUT without a body still says so, as servers that need a length expect.
    if (!t->hasBody && (t->method == "POST" || t->method == "PUT") && !hasHeader(t->headers, "content-length:"))
        headers = libcurl.slist_append(headers, "Content-Length: 0");
    libcurl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    libcurl.easy_setopt(easy, CURLOPT_PROXY, t->proxy.constData());
    if (!t->proxyUser.isEmpty()) {
        libcurl.easy_setopt(easy, CURLOPT_PROXYUSERNAME, t->proxyUser.constData());
        libcurl.easy_setopt(easy, CURLOPT_PROXYPASSWORD, t->proxyPassword.constData());
        libcurl.easy_setopt(easy, CURLOPT_PROXYAUTH, long(proxyAuthFor(t->proxy)));
    }

    if (t->url.startsWith("https:")) {
        libcurl.easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
        libcurl.easy_setopt(easy, CURLOPT_SSL_CTX_DATA, raw);
        // The host name is checked with the chain (verifyPeer), so that a certificate for another name is put
        // to the account as any other refused one, and an approved certificate is let through without it.
        libcurl.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
        libcurl.easy_setopt(easy, CURLOPT_SSLVERSION, t->sslVersion);
        if (!t->extraCaDer.isEmpty() || !t->acceptedPeerDer.isEmpty()) {
            // curl reuses a connection (and a TLS session) only for a transfer with the same trust: as the
            // account's own certificates go into the trust blob, an approval never carries to an account
            // that did not give it. The system's certificates still come from the CA folder.
            QByteArray trust;
            for (const QByteArray &der : t->extraCaDer + t->acceptedPeerDer)
                trust += QSslCertificate(der, QSsl::Der).toPem();
            curl_blob blob{trust.data(), size_t(trust.size()), CURL_BLOB_COPY};
            libcurl.easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
            libcurl.easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        }
        if (!t->clientCertificatePem.isEmpty()) {
            curl_blob cert{t->clientCertificatePem.data(), size_t(t->clientCertificatePem.size()), CURL_BLOB_COPY};
            curl_blob key{t->clientKeyPem.data(), size_t(t->clientKeyPem.size()), CURL_BLOB_COPY};
            libcurl.easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
            libcurl.easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
            libcurl.easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
            libcurl.easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
        }
    }
    if (t->maxRecvSpeed > 0)
        libcurl.easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t(t->maxRecvSpeed));
    if (t->maxSendSpeed > 0)
        libcurl.easy_setopt(easy, CURLOPT_MAX_SEND_SPEED_LARGE, curl_off_t(t->maxSendSpeed));

    t->easy = easy;
    // The header list lives as long as the handle.
    active.emplace(raw, t);
    headerLists.emplace(raw, headers);
    libcurl.multi_add_handle(multi, easy);
    t->startedMsecs.store(CurlTransfer::steadyMsecs(), std::memory_order_relaxed);
}

void CurlTransport::Private::remove(CurlTransfer *t)
{
    auto it = active.find(t);
    if (it == active.end()) {
        const auto queued = std::find_if(waiting.begin(), waiting.end(),
            [t](const std::shared_ptr<CurlTransfer> &w) { return w.get() == t; });
        if (queued != waiting.end())
            waiting.erase(queued);
        return;
    }
    auto *easy = static_cast<CURL *>(t->easy);
    libcurl.multi_remove_handle(multi, easy);
    if (idleHandles.size() < size_t(2 * maxHostConnections)) {
        libcurl.easy_reset(easy);
        idleHandles.push_back(easy);
    } else {
        libcurl.easy_cleanup(easy);
    }
    lastRemoval = std::chrono::steady_clock::now();
    t->easy = nullptr;
    // The file is closed before the reply hears of the end: its last close comes before the job moves it.
    if (t->bodyFile >= 0) {
        ::close(t->bodyFile);
        t->bodyFile = -1;
    }
    if (t->uploadFile >= 0) {
        ::close(t->uploadFile);
        t->uploadFile = -1;
    }
    auto lists = headerLists.find(t);
    if (lists != headerLists.end()) {
        libcurl.slist_free_all(lists->second);
        headerLists.erase(lists);
    }
    // The transfer is kept until its reply is told; the next one of its lane may start meanwhile.
    const std::shared_ptr<CurlTransfer> ended = it->second;
    active.erase(it);
    leaveLane(ended.get());
}

void CurlTransport::Private::setUp()
{
    if (const QByteArray error = libcurl.load(); !error.isEmpty())
        qFatal("The transfers cannot start: %s", error.constData());
    libcurl.global_init(CURL_GLOBAL_DEFAULT);
    CURLM *handle = libcurl.multi_init();
    libcurl.multi_setopt(handle, CURLMOPT_MAX_HOST_CONNECTIONS, long(maxHostConnections));
    libcurl.multi_setopt(handle, CURLMOPT_MAXCONNECTS, long(4 * maxHostConnections));
    multi.store(handle);
}

void CurlTransport::Private::run()
{
    setUp();
    for (;;) {
        decltype(commands) pending;
        {
            QMutexLocker lock(&commandMutex);
            if (stopping)
                break;
            pending.swap(commands);
        }
        for (auto &[command, t] : pending) {
            switch (command) {
            case Command::Start:
                begin(t);
                break;
            case Command::Cancel:
                remove(t.get());
                break;
            case Command::Resume:
                if (t->easy) {
                    bool go = false;
                    {
                        QMutexLocker lock(&t->mutex);
                        go = t->uploadPaused || t->downloadPaused;
                        t->uploadPaused = false;
                        t->downloadPaused = false;
                        // A pause is no slowness: the speed floor measures anew.
                        t->floorSince = -1;
                    }
                    if (go)
                        libcurl.easy_pause(static_cast<CURL *>(t->easy), CURLPAUSE_CONT);
                }
                break;
            }
        }

        int running = 0;
        libcurl.multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg *message = libcurl.multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CurlTransfer *raw = nullptr;
            libcurl.easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
            auto it = active.find(raw);
            if (it == active.end())
                continue;
            std::shared_ptr<CurlTransfer> t = it->second;
            CURLcode code = message->data.result;
            long connectCode = 0;
            libcurl.easy_getinfo(message->easy_handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
            // The detail (such as the TLS alert the server sent) where curl gave one.
            QByteArray detail(t->errorBuffer, qsizetype(qstrnlen(t->errorBuffer, sizeof(t->errorBuffer))));
            if (!t->contentError.isEmpty()) {
                code = CURLE_BAD_CONTENT_ENCODING;
                detail = t->contentError;
            }
            // curl's own record of the challenges covers a tunnel's CONNECT as well.
            long proxyAuthAvailable = 0;
            libcurl.easy_getinfo(message->easy_handle, CURLINFO_PROXYAUTH_AVAIL, &proxyAuthAvailable);
            if (t->proxyAuthOffered != 0 || proxyAuthAvailable != 0)
                rememberProxyAuth(t->proxy, t->proxyAuthOffered | static_cast<unsigned long>(proxyAuthAvailable));
            {
                QMutexLocker lock(&t->mutex);
                t->proxyStatus = int(connectCode);
                if (code == CURLE_ABORTED_BY_CALLBACK && t->tooSlow) {
                    code = CURLE_OPERATION_TIMEDOUT;
                    detail = "The transfer moved fewer than " + QByteArray::number(s_floorBytes.load()) + " bytes in "
                        + QByteArray::number(s_floorSeconds.load()) + " seconds";
                } else if (code == CURLE_WRITE_ERROR && t->bodyTooLong) {
                    code = CURLE_FILESIZE_EXCEEDED;
                    detail = "The server sent more than the " + QByteArray::number(t->maxBodySize) + " bytes expected";
                }
            }
            remove(raw);
            fail(t, code,
                code == CURLE_OK       ? QByteArray()
                    : detail.isEmpty() ? QByteArray(libcurl.easy_strerror(code))
                                       : detail);
        }
        for (auto &[raw, t] : active) {
            bool dirty;
            {
                QMutexLocker lock(&t->mutex);
                // Headers go with the first body bytes or the end: curl may still answer a challenge.
                dirty = t->incomingBytes > 0 || t->bodyFileDirty || t->bodyRequested || t->uploadProgressDirty;
            }
            if (dirty)
                q->notify(t);
        }
        if (active.empty() && (!idleHandles.empty() || s_blocksKept.load(std::memory_order_relaxed))
            && std::chrono::steady_clock::now() - lastRemoval >= idleHandleLifetime) {
            freeIdleHandles();
            freeKeptBlocks();
        }
        handOver();
        libcurl.multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    freeIdleHandles();
    freeKeptBlocks();
    waiting.clear();
    for (auto &[raw, t] : active) {
        auto *easy = static_cast<CURL *>(t->easy);
        libcurl.multi_remove_handle(multi, easy);
        libcurl.easy_cleanup(easy);
        t->easy = nullptr;
    }
    active.clear();
    for (auto &[raw, list] : headerLists)
        libcurl.slist_free_all(list);
    headerLists.clear();
}

CurlTransport::CurlTransport()
    : d(std::make_unique<Private>())
{
    d->q = this;
    d->thread = std::thread([this] { d->run(); });
}

CurlTransport::~CurlTransport()
{
    {
        QMutexLocker lock(&d->commandMutex);
        d->stopping = true;
    }
    // A thread still setting up sees the stop before it waits.
    if (CURLM *handle = d->multi.load())
        libcurl.multi_wakeup(handle);
    d->thread.join();
    if (CURLM *handle = d->multi.load())
        libcurl.multi_cleanup(handle);
}

CurlTransport *CurlTransport::instance()
{
    if (!s_instance && !s_shutDown) {
        s_instance = new CurlTransport;
        qAddPostRoutine(&CurlTransport::shutdown);
    }
    return s_instance;
}

void CurlTransport::shutdown()
{
    s_shutDown = true;
    delete s_instance;
    s_instance = nullptr;
}

void CurlTransport::start(const std::shared_ptr<CurlTransfer> &transfer)
{
    d->post(Private::Command::Start, transfer);
}

void CurlTransport::cancel(const std::shared_ptr<CurlTransfer> &transfer)
{
    d->post(Private::Command::Cancel, transfer);
}

void CurlTransport::resume(const std::shared_ptr<CurlTransfer> &transfer)
{
    d->post(Private::Command::Resume, transfer);
}

void CurlTransport::setSpeedFloor(qint64 bytes, int seconds)
{
    s_floorBytes.store(bytes);
    s_floorSeconds.store(seconds);
}

void CurlTransport::recycleBlock(QByteArray &block)
{
    // Only blocks made for incoming: as large as a kept one, and not much larger.
    if (block.capacity() < keptBlockSize || block.capacity() >= 2 * keptBlockSize || !block.isDetached())
        return;
    block.resize(0);
    QMutexLocker lock(&s_keptBlocksMutex);
    if (s_keptBlocks.size() < maxKeptBlocks) {
        s_keptBlocks.push_back(std::move(block));
        s_blocksKept.store(true, std::memory_order_relaxed);
    }
}

void CurlTransport::setEndedHook(void (*hook)())
{
    s_endedHook.store(hook);
}

void CurlTransport::notify(const std::shared_ptr<CurlTransfer> &transfer)
{
    {
        QMutexLocker lock(&transfer->mutex);
        if (transfer->notifyPending)
            return;
        transfer->notifyPending = true;
    }
    d->enqueue(transfer);
}

void CurlTransport::Private::enqueue(const std::shared_ptr<CurlTransfer> &t)
{
    // Handed over together at the end of the round: one wake-up of the main thread for all of them.
    noticed.push_back(t);
}

void CurlTransport::Private::handOver()
{
    if (noticed.empty())
        return;
    bool post;
    {
        QMutexLocker lock(&notifyMutex);
        post = notified.empty();
        if (post)
            notified.swap(noticed);
        else
            notified.insert(notified.end(), std::make_move_iterator(noticed.begin()),
                std::make_move_iterator(noticed.end()));
    }
    noticed.clear();
    if (post)
        QMetaObject::invokeMethod(
            q, [this] { deliver(); }, Qt::QueuedConnection);
}

void CurlTransport::Private::deliver()
{
    std::vector<std::shared_ptr<CurlTransfer>> batch;
    {
        QMutexLocker lock(&notifyMutex);
        batch.swap(notified);
    }
    // A client lets go of its transfer (client null) when it took its end or was deleted.
    for (const std::shared_ptr<CurlTransfer> &transfer : batch) {
        if (transfer->client)
            transfer->client->takeUpdate();
    }
}

} // namespace Kiv
