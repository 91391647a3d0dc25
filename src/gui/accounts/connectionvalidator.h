#pragma once

#include "accounts/termsofservicechecker.h"

#include <QObject>
#include <QSharedPointer>
#include <QStringList>

#include <functional>

class QJsonDocument;
class QNetworkProxy;
class QNetworkReply;
class QTimer;
class QUrl;
class QJsonObject;

namespace Kiv {

class AbstractNetworkJob;
class Account;
class UserInfo;
using AccountPtr = QSharedPointer<Account>;

/// One run of an account's connection check; reports connectionResult once, then deletes itself.
///
/// Every request waits at most requestTimeout() (57 s). A full run also has an overall deadline
/// (overallTimeout(), by default the request time-out plus a margin): a step that never reports
/// (terms of service, user data, avatar, end-to-end set-up) then ends the run with Timeout, so the
/// account state always gets a verdict and checks again later.
class ConnectionValidator : public QObject {
    Q_OBJECT

public:
    enum Status {
        Undefined,
        Connected,
        NotConfigured,
        ServerVersionMismatch,
        CredentialsNotReady,
        CredentialsWrong,
        SslError,
        StatusNotFound,
        StatusRedirect,
        ServiceUnavailable,
        MaintenanceMode,
        Timeout,
        NeedToSignTermsOfService,
    };
    Q_ENUM(Status)

    static constexpr int defaultRequestTimeout = 57000;

    /// Makes the user-data fetch of a full run, a child of `parent`: the account state's UserInfo.
    using UserInfoFactory = std::function<UserInfo *(QObject *parent)>;

    ConnectionValidator(AccountPtr account, UserInfoFactory makeUserInfo, const QStringList &previousErrors = {},
        QObject *parent = nullptr);
    ~ConnectionValidator() override;

    /// Milliseconds; the seam for tests.
    static int requestTimeout();
    static void setRequestTimeout(int msec);
    /// Deadline of a whole full run in milliseconds; 0 restores the default.
    static int overallTimeout();
    static void setOverallTimeout(int msec);

signals:
    void connectionResult(Kiv::ConnectionValidator::Status status, const QStringList &errors);

public slots:
    void checkServerAndAuth();
    void systemProxyLookupDone(const QNetworkProxy &proxy);
    void checkAuthentication();

private slots:
    void slotCheckRedirectCostFreeUrl();
    void slotCheckServerAndAuth();
    void slotCheckRedirectCostFreeUrlFinished(int statusCode);
    void slotJobTimeout(const QUrl &url);
    void slotAuthSuccess();
    void slotUserFetched(Kiv::UserInfo *userInfo);
    void termsOfServiceCheckDone();

private:
    void slotStatusFound(Kiv::AbstractNetworkJob *job, const QUrl &url, const QJsonObject &info);
    void slotNoStatusFound(Kiv::AbstractNetworkJob *job, QNetworkReply *reply);
    void slotAuthFailed(Kiv::AbstractNetworkJob *job, QNetworkReply *reply);
    void slotCapabilitiesRecieved(Kiv::AbstractNetworkJob *job, const QJsonDocument &json);
    void reportResult(Status status);
    /// The job that reported the version tells how the connection went (HTTP/2, TLS session).
    bool setAndCheckServerVersion(Kiv::AbstractNetworkJob *job, const QString &version);
    void startOverallDeadline();

    QStringList _previousErrors;
    QStringList _errors;
    AccountPtr _account;
    UserInfoFactory _makeUserInfo;
    TermsOfServiceChecker _termsOfServiceChecker;
    bool _isCheckingServerAndAuth = false;
    bool _reported = false;
    bool _waitingForTerms = false;
    QTimer *_deadline = nullptr;
};

} // namespace Kiv
