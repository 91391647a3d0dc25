#pragma once

#include "accounts/termsofservicechecker.h"

#include <QExplicitlySharedDataPointer>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QStringList>

class QJsonDocument;
class QNetworkProxy;
class QNetworkReply;
class QTimer;
class QUrl;
class QJsonObject;

namespace Kiv {

class Account;
class AccountState;
class UserInfo;
using AccountPtr = QSharedPointer<Account>;
using AccountStatePtr = QExplicitlySharedDataPointer<AccountState>;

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

    explicit ConnectionValidator(const AccountStatePtr &accountState, const QStringList &previousErrors = {},
        QObject *parent = nullptr);
    /// For the account state itself, which may not be held by a pointer yet.
    explicit ConnectionValidator(AccountState *accountState, const QStringList &previousErrors = {},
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
    void slotStatusFound(const QUrl &url, const QJsonObject &info);
    void slotNoStatusFound(QNetworkReply *reply);
    void slotJobTimeout(const QUrl &url);
    void slotAuthFailed(QNetworkReply *reply);
    void slotAuthSuccess();
    void slotCapabilitiesRecieved(const QJsonDocument &json);
    void slotUserFetched(Kiv::UserInfo *userInfo);
    void termsOfServiceCheckDone();

private:
    void reportResult(Status status);
    bool setAndCheckServerVersion(const QString &version);
    void startOverallDeadline();

    QStringList _previousErrors;
    QStringList _errors;
    // Not an owner: the account state owns the run and drops it when it goes. Holding a reference
    // here kept a removed account's state alive until the run ended, and destroyed it from inside
    // the validator's own deletion.
    QPointer<AccountState> _accountState;
    AccountPtr _account;
    TermsOfServiceChecker _termsOfServiceChecker;
    bool _isCheckingServerAndAuth = false;
    bool _reported = false;
    bool _waitingForTerms = false;
    QTimer *_deadline = nullptr;
};

} // namespace Kiv
