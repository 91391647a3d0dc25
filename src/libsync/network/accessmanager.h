#pragma once

#include "vandrasynclib.h"

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPair>
#include <QSslCertificate>
#include <QUrl>

class QAuthenticator;
class QNetworkProxy;

namespace Kiv {

/// The network access manager of an account. Every request gets a request id and the client's
/// user agent. Credentials only travel to the credential origin (scheme, host and port of the
/// account URL): a request to any other origin leaves with no Authorization header, no cookies and
/// no cached authentication, whatever a subclass or caller put on it. A request carrying
/// credentials is not redirected by Qt to another origin (jobs follow redirects themselves).
class VANDRASYNC_EXPORT AccessManager : public QNetworkAccessManager {
    Q_OBJECT

public:
    /// Set (true) on the requests of sync runs and downloads of placeholders: they run on the
    /// CurlTransport thread (CurlReply) unless they need something only Qt's layer has. Other requests
    /// run there too unless Qt's layer would do more for them: follow redirects itself, time them out,
    /// cache them, or ask for the credentials of their proxy.
    static constexpr QNetworkRequest::Attribute EngineTransferAttribute = QNetworkRequest::Attribute(
        QNetworkRequest::User + 1);
    /// A std::shared_ptr<CurlLane> the transfer shares with others: at most the lane's limit of them run
    /// at once on the transfer thread, the rest wait there. Requests on Qt's layer do not wait.
    static constexpr QNetworkRequest::Attribute TransferLaneAttribute = QNetworkRequest::Attribute(
        QNetworkRequest::User + 2);
    /// Test and benchmark seam: false sends every request through Qt's layer.
    static void setEngineTransfersEnabled(bool enabled);
    static bool engineTransfersEnabled();

    explicit AccessManager(QObject *parent = nullptr);

    /// The origin credentials may go to; an empty URL means none.
    void setCredentialOrigin(const QUrl &url);
    QUrl credentialOrigin() const { return _credentialOrigin; }
    /// True when url has the credential origin's scheme, host and port.
    bool isCredentialOrigin(const QUrl &url) const;
    static bool isSameOrigin(const QUrl &a, const QUrl &b);

    static QByteArray generateRequestId();

    /// The certificates the account approved: requests on the transfer thread take them when they are set up.
    void setApprovedCertificates(const QList<QSslCertificate> &certificates);
    /// The credentials given for proxy in answer to proxyAuthenticationRequired (on either layer): requests on
    /// the transfer thread carry them from then on, as Qt's layer does with those it keeps.
    void setProxyCredentials(const QNetworkProxy &proxy, const QString &user, const QString &password);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    void answerProxyChallenge(const QNetworkProxy &proxy, QAuthenticator *authenticator);

    QUrl _credentialOrigin;
    QList<QSslCertificate> _approvedCertificates;
    QHash<QString, QPair<QString, QString>> _proxyCredentials;
};

} // namespace Kiv
