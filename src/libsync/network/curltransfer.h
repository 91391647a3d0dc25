#pragma once

#include "network/curllane.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

namespace Kiv {

class CurlTransferClient;

/// One request on the transfer thread, shared by its client (main thread) and the thread.
/// Fields under "set up" are written before start and only read afterwards; the rest is guarded
/// by mutex. client is touched on the main thread only.
struct CurlTransfer {
    CurlTransfer() = default;
    CurlTransfer(const CurlTransfer &) = delete;
    CurlTransfer &operator=(const CurlTransfer &) = delete;
    ~CurlTransfer();

    // set up
    QByteArray method;
    QByteArray url;
    QList<QByteArray> headers; // "Name: value"
    QByteArray proxy; // "http://host:port", "socks5h://host:port" or empty for none
    QByteArray proxyUser; // empty: none
    QByteArray proxyPassword;
    QByteArray clientCertificatePem;
    QByteArray clientKeyPem;
    QList<QByteArray> extraCaDer; // trusted beyond the system's
    /// Certificates the user approved: each is taken as it is, whatever its chain or names say. Any other
    /// certificate must have a trusted chain and the URL's host name.
    QList<QByteArray> acceptedPeerDer;
    long sslVersion = 0; // CURLOPT_SSLVERSION: the lowest TLS version (and the highest, where fixed)
    /// Accept-Encoding of curl's own decoding; empty: the answer's body is taken as it comes.
    QByteArray acceptEncoding;
    /// Decoded bytes beyond which an answer that expands too far (a decompression bomb) is refused; -1: none.
    qint64 decompressedSafetyThreshold = -1;
    bool allowHttp2 = false; // HTTP/2 where the server offers it; else HTTP/1.1
    bool reportTls = false; // keep the connection's cipher, session ticket and peer chain for the reply
    bool hasBody = false;
    qint64 bodySize = -1; // -1: unknown (chunked)
    qint64 maxRecvSpeed = 0;
    qint64 expectedBodySize = -1; // -1: unknown
    qint64 maxSendSpeed = 0;
    /// The most body bytes a success answer (2xx) may bring; a longer one ends the transfer. -1: no bound.
    qint64 maxBodySize = -1;
    /// A descriptor of its own (closed with the transfer) that the body of an answer with bodyFileStatus
    /// and, when both are known, the ETag bodyFileEtag (cleaned) is written to on the transfer thread;
    /// -1 for none. The bytes of other answers are handed over as usual.
    int bodyFile = -1;
    int bodyFileStatus = 0;
    QByteArray bodyFileEtag;
    /// A descriptor of its own (closed with the transfer) the request body is read from on the transfer thread:
    /// bodySize bytes from uploadFileOffset. -1: the client hands the body over in bodyChunks or wholeBody.
    int uploadFile = -1;
    qint64 uploadFileOffset = 0;
    std::shared_ptr<CurlLane> lane; // null: starts at once

    QMutex mutex;
    // upload body
    std::deque<QByteArray> bodyChunks;
    qint64 bodyQueued = 0;
    qint64 bodyChunkOffset = 0;
    bool bodyEof = false;
    bool bodyRequested = false;
    bool uploadPaused = false;
    QByteArray wholeBody; // a body read at once; curl may rewind it
    qint64 wholeBodyOffset = -1; // -1: streamed
    qint64 bodySent = 0;
    // response
    int status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> responseHeaders;
    bool headersComplete = false;
    bool headersDelivered = false;
    std::vector<QByteArray> incoming; // emptied in place: its room is kept for the next blocks
    qint64 incomingBytes = 0;
    qint64 mainBuffered = 0; // bytes the reply holds unread
    qint64 readBufferLimit = 0; // 0: no bound, as QNetworkReply::setReadBufferSize has it
    bool downloadPaused = false;
    bool bodyToFile = false; // this answer's body goes into bodyFile
    qint64 bodyFileWritten = 0;
    bool bodyFileStopped = false; // the reply let go: nothing more is written
    bool bodyFileDirty = false;
    QByteArray bodyFileError;
    QByteArray uploadFileError; // why uploadFile could not be read to its end
    qint64 uploadNow = 0;
    qint64 uploadTotal = 0;
    bool uploadProgressDirty = false;
    QList<QByteArray> peerChainDer;
    bool peerRefused = false; // the handshake failed on the peer's certificate
    int proxyStatus = 0; // the proxy's answer to CONNECT, at the end
    unsigned long proxyAuthOffered = 0; // CURLAUTH_* schemes a 407 of the proxy named (transfer thread)
    bool http2 = false; // the answer came over HTTP/2
    QByteArray tlsCipher; // with reportTls: the cipher's name
    QByteArray tlsSessionTicket;
    // outcome
    bool done = false;
    int curlCode = 0;
    QByteArray curlError;
    bool notifyPending = false;
    bool bodyTooLong = false; // the answer passed maxBodySize
    bool tooSlow = false; // the transfer stayed below the speed floor

    CurlTransferClient *client = nullptr;
    void *easy = nullptr; // transfer thread only
    char errorBuffer[256] = {}; // transfer thread only: curl's own text of a failure (CURL_ERROR_SIZE)
    qint64 uploadFileRead = 0; // transfer thread only: bytes of the body read from uploadFile
    bool inLane = false; // transfer thread only: counted in lane->running
    // transfer thread only: the decoded body so far and how far it may expand its encoded size (0: not encoded)
    qint64 decodedBytes = 0;
    qint64 decodedRatio = 0;
    QByteArray contentError; // transfer thread only: why the body was refused
    // transfer thread only: the answer's body bytes so far, for maxBodySize
    qint64 bodyReceived = 0;
    // transfer thread only: the speed floor's window (bytes moved at its start, steady ms; -1: not measured)
    qint64 floorBytes = 0;
    qint64 floorSince = -1;
    qint64 headerBytes = 0;
    /// When the transfer was handed to curl (steady clock, ms); -1 while it waits in its lane.
    std::atomic<qint64> startedMsecs{-1};
    static qint64 steadyMsecs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::weak_ptr<CurlTransfer> self; // transfer thread only
};

} // namespace Kiv
