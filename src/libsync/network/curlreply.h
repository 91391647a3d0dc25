#pragma once

#include "network/curltransferclient.h"
#include "network/curltransport.h"
#include "vandrasynclib.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslError>

#include <deque>
#include <memory>

class QAuthenticator;

namespace Kiv {

/// A reply whose request runs on the CurlTransport thread. It behaves as Qt's HTTP replies do for
/// the jobs: the same signals, attributes, raw headers and errors, the manager's cookie jar both
/// ways, the proxy it was given, the request's TLS configuration and the manager's sslErrors flow
/// (the request is made again with the certificates whose errors were ignored). abort() and close()
/// end it at once with OperationCanceledError; a deleted reply is never called back.
///
/// The request body is read here, on the reply's thread, in blocks of bodyBlockSize, as the
/// transfer asks for them; a body of at most one block is read at once and can be sent again.
class VANDRASYNC_EXPORT CurlReply
    : public QNetworkReply
    , public CurlTransferClient {
    Q_OBJECT

public:
    static constexpr qint64 bodyBlockSize = 1024 * 1024;

    /// What the manager that makes the reply decided for the request.
    struct Settings {
        /// One of the engine's transfers: keeps to HTTP/1.1. Other requests negotiate as Qt's layer
        /// would and tell what their connection was.
        bool engineTransfer = false;
        /// The lane the transfer waits in for its turn; null: it starts at once.
        std::shared_ptr<CurlLane> lane;
        /// The proxy Qt would use for the request, with the credentials known for it.
        QNetworkProxy proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        /// The certificates the account approved: taken at once, without a failed handshake first.
        QList<QSslCertificate> approvedCertificates;
        /// The request goes to the account's own origin: a server's 401 challenge may be answered.
        bool credentialOrigin = false;
    };

    /// The reply for the request, or null when the request needs something only Qt's layer has
    /// (another scheme, a proxy type or key it cannot use, another thread than the transport's).
    static CurlReply *create(QNetworkAccessManager *manager, QNetworkAccessManager::Operation op,
        const QNetworkRequest &request, QIODevice *body, const Settings &settings);
    /// A reply that sends nothing and ends with ProtocolInvalidOperationError and text (from the event
    /// loop), on any thread: for a request that must not leave.
    static CurlReply *refused(QNetworkAccessManager *manager, QNetworkAccessManager::Operation op,
        const QNetworkRequest &request, const QString &text);
    ~CurlReply() override;

    void abort() override;
    void close() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    void setReadBufferSize(qint64 size) override;
    void ignoreSslErrors() override;

    /// Writes the body of an answer with the given status (and, when both are known, the given ETag)
    /// straight into the file open at fd, from the transfer thread and at the descriptor's offset: no
    /// readyRead comes for those bytes, downloadProgress does. Other answers' bodies are read as usual.
    /// fd is duplicated, so it may be closed at any time. Only before the request starts (in the
    /// slot the manager's reply is first handed to); false when it is too late or fd cannot be used.
    bool setBodyFile(int fd, int status, const QByteArray &etag);
    /// Sends length bytes of the file open at fd, from offset, as the request body instead of the body device:
    /// the transfer thread reads them itself (pread, so fd's offset does not move), and can send them again.
    /// fd is duplicated. Only for a request with a body, before it starts, as setBodyFile; false when it is
    /// too late or fd cannot be used. A file that turns out shorter fails the request.
    bool setUploadFile(int fd, qint64 offset, qint64 length);
    /// The size the answer's body is expected to have, so a small one gets small buffers. Only before the
    /// request starts, as setBodyFile.
    void setExpectedBodySize(qint64 size);
    /// The most body bytes a success answer may bring: a longer one ends the reply with ProtocolFailure as
    /// soon as it passes the bound, before those bytes are handed over or written into the body file.
    /// Only before the request starts, as setBodyFile.
    void setMaxBodySize(qint64 size);
    /// Body bytes written into the body file so far.
    qint64 bodyFileWritten() const { return _bodyFileWritten; }
    /// Why writing into the body file failed; empty when it did not.
    QString bodyFileError() const { return _bodyFileError; }

    /// The TLS session of the connection an answer came over, for requests that are no engine transfers
    /// (Qt's replies tell it in their sslConfiguration()): empty or null before the answer, and for http.
    QList<QSslCertificate> peerCertificateChain() const;
    QSslCipher sessionCipher() const;
    QByteArray sessionTicket() const { return _tlsSessionTicket; }

    /// Milliseconds since the transfer was handed to curl; -1 while it still waits for its turn in its lane,
    /// the largest value once the reply let go of it.
    qint64 msecsSinceTransferStart() const;

    /// Takes what the transfer thread has for this reply (on the reply's thread).
    void takeUpdate() override;

signals:
    /// The proxy answered 407 to the credentials in authenticator (none when its user is empty). Filled in
    /// by a directly connected slot with other credentials, the request is made again with them.
    void proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;
    void ignoreSslErrorsImplementation(const QList<QSslError> &errors) override;

private:
    CurlReply(QNetworkAccessManager *manager, QNetworkAccessManager::Operation op, const QNetworkRequest &request,
        QIODevice *body);
    bool prepareBody();
    void feedBody();
    void launch();
    void applyHeaders(int status, const QByteArray &reason, const QList<QPair<QByteArray, QByteArray>> &headers);
    void complete(int curlCode, const QByteArray &curlError, const QList<QByteArray> &peerChain);
    bool retryAfterSslErrors(const QList<QByteArray> &peerChain);
    bool retryWithProxyCredentials();
    bool answerChallenge();
    /// Makes the request again from _template, or fails with failure when its body cannot be sent again.
    void sendAgain(NetworkError failure);
    void finishWithError(NetworkError code, const QString &text);
    void detach();
    /// Closes the reply's own copy of the body file's descriptor.
    void closeBodyFile();

    std::shared_ptr<CurlTransfer> _transfer;
    std::shared_ptr<CurlTransfer> _template; // what a new attempt starts from
    QIODevice *_body = nullptr;
    qint64 _bodyStart = 0;
    qint64 _bodyRead = 0;
    bool _bodyWaiting = false;
    std::deque<QByteArray> _chunks;
    qint64 _chunkOffset = 0;
    qint64 _buffered = 0;
    qint64 _received = 0;
    qint64 _expectedLength = -1;
    qint64 _bodyFileWritten = 0;
    QString _bodyFileError;
    QList<QByteArray> _peerChainDer;
    QByteArray _tlsCipher;
    QByteArray _tlsSessionTicket;
    QList<QSslError> _ignoredSslErrors;
    bool _ignoreAllSslErrors = false;
    bool _sslRetried = false;
    QNetworkProxy _proxy;
    bool _credentialOrigin = false;
    bool _challengeAnswered = false;
    bool _done = false;
    QString _refusal;
};

} // namespace Kiv
