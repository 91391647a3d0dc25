#pragma once

#include "vandrasynclib.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QSharedPointer>
#include <QUrl>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

namespace Kiv {

class AbstractCredentials;

/// What a network job needs of the account it is made for: its URLs, its access manager and its
/// credentials. Account implements it; an AccountPtr converts to a JobAccountPtr.
class VANDRASYNC_EXPORT JobAccount {
public:
    virtual ~JobAccount();

    virtual QUrl url() const = 0;
    /// The user's WebDAV root.
    virtual QUrl davUrl() const = 0;
    virtual QSharedPointer<QNetworkAccessManager> sharedNetworkAccessManager() const = 0;
    /// Sends a request with the account's access manager and SSL configuration; the URL replaces
    /// the request's own. Not following redirects.
    virtual QNetworkReply *sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request,
        QIODevice *data)
        = 0;
    /// Null while the account has none.
    virtual AbstractCredentials *credentials() const = 0;
    /// Called by a job whose reply the credentials no longer accept.
    virtual void handleInvalidCredentials() = 0;
    /// Called by a job whose request the server refused until the user accepts its terms of service.
    virtual void handleTermsOfServiceNotSigned() = 0;
};

using JobAccountPtr = QSharedPointer<JobAccount>;

} // namespace Kiv
