#pragma once

#include "vandrasynclib.h"

#include "network/jobaccount.h"

#include <QObject>

class QNetworkReply;

namespace Kiv {

/// Finds out how a user signs in to the account's server. Two requests, both ignoring credential
/// failures and following no redirects:
///   1. PROPFIND "Depth: 0" of the WebDAV root (Account::davUrl()). A redirect (3xx) means the
///      server sends clients to a login page of its own: WebViewFlow.
///   2. Otherwise GET "<account URL>/index.php/login/v2". 404 means the server has no login flow:
///      Basic; any other answer: LoginFlowV2.
/// No answer at all (connection failure, time-out) gives NoAuthType.
///
/// Ends with exactly one authType, then deletes itself.
class VANDRASYNC_EXPORT DetermineAuthTypeJob : public QObject {
    Q_OBJECT

public:
    enum AuthType {
        NoAuthType = 0,
        WebViewFlow = 1,
        Basic = 2,
        LoginFlowV2 = 3,
    };
    Q_ENUM(AuthType)

    explicit DetermineAuthTypeJob(const JobAccountPtr &account, QObject *parent = nullptr);

    /// Time-out of each of the two requests, in milliseconds; the library's default when not set.
    void setTimeout(qint64 msec);
    void start();

signals:
    void authType(Kiv::DetermineAuthTypeJob::AuthType type);

private:
    /// status: the probe's HTTP status, 0 when it got none.
    void davRootAnswered(int status);
    void loginFlowAnswered(int status);
    void finish(AuthType type);

    JobAccountPtr _account;
    qint64 _timeoutMsec = -1;
    bool _finished = false;
};

} // namespace Kiv
