#pragma once

#include "account/account.h"
#include "accounts/connectionvalidator.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QExplicitlySharedDataPointer>
#include <QJsonDocument>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSharedData>
#include <QStringList>
#include <QTimer>

#include <memory>

class QSettings;

namespace Kiv {

class AbstractCredentials;
class AccountApp;
class AccountRegistry;
class OcsJob;
class RemoteWipe;
class SimpleNetworkJob;
class TermsOfServiceChecker;

/// The connection state machine of one account: decides when the server is checked, runs one
/// ConnectionValidator at a time, maps its verdict to a State, backs off after failures, probes
/// "/index.php/204" while the server is unreachable and fetches the server's navigation apps.
///
/// Held through AccountStatePtr (reference counted); destroyed when the last handle goes. The requests it
/// started and a password question of its account end with it, and with a replaced account.
class AccountState
    : public QObject
    , public QSharedData {
    Q_OBJECT
    Q_PROPERTY(Kiv::AccountPtr account READ account WRITE setAccount)
    Q_PROPERTY(Kiv::AccountState::State state READ state)

public:
    enum State {
        SignedOut = 0,
        Disconnected = 1,
        Connected = 2,
        ServiceUnavailable = 3,
        RedirectDetected = 4,
        MaintenanceMode = 5,
        NetworkError = 6,
        ConfigurationError = 7,
        AskingCredentials = 8,
        NeedToSignTermsOfService = 9,
    };
    Q_ENUM(State)

    static constexpr int defaultCheckInterval = 62000;
    static constexpr int defaultReconnectionDelayBase = 60000;
    static constexpr int reconnectionDelayRandomRange = 240000;
    static constexpr int maxRetryInterval = 8 * defaultCheckInterval;

    explicit AccountState(AccountPtr account);
    ~AccountState() override;

    AccountPtr account() const;
    void setAccount(const AccountPtr &account);

    State state() const;
    bool isConnected() const;
    bool isSignedOut() const;
    /// Signed out because the server refused the credentials, not by the user: until the next sign-in.
    bool credentialsWereRejected() const { return _credentialsRejected; }
    ConnectionValidator::Status connectionStatus() const;
    /// The verdict of the most recent validator run, also one held back by the reconnection delay.
    ConnectionValidator::Status lastConnectionValidatorStatus() const;
    QStringList connectionErrors() const;
    static QString stateString(State state);

    bool isDesktopNotificationsAllowed() const;

    /// The objects stay owned by the account state.
    QList<AccountApp *> navigationApps() const;
    AccountApp *findNavigationApp(const QString &appId) const;
    QByteArray navigationAppsEtag() const;

    QByteArray notificationsEtag() const;
    void setNotificationsEtag(const QByteArray &etag);

    void setLastSuccessfulEtagRequest(const QDateTime &lastEtagRequest);

    /// The per-account group of the settings file ("Accounts/<account id>").
    std::unique_ptr<QSettings> settings();

    /// The registry (the account manager) that holds this state (not owned): a remote wipe removes the
    /// account there.
    void setAccountRegistry(AccountRegistry *registry);

    /// The account was removed: the state stops checking it, ends its requests and its question to the user.
    void retire();

    void signIn();
    void signOut();
    void trySignIn();
    void restartConnectivityCheck();
    void fetchNavigationApps();

    int retryCount() const { return _retryCount; }
    int reconnectionDelay() const { return _maintenanceToConnectedDelay; }
    /// True while a connection check runs.
    bool isValidatorRunning() const { return !_connectionValidator.isNull(); }

    /// Seams for tests: the periodic check and availability probe intervals (62 s) and the
    /// reconnection delay drawn at construction (60 s + random below 240 s).
    void setCheckInterval(int msec);
    int checkInterval() const;
    void setReconnectionDelay(int msec);

signals:
    void stateChanged(Kiv::AccountState::State state);
    void isConnectedChanged();
    void hasFetchedNavigationApps();
    void desktopNotificationsAllowedChanged();
    void termsOfServiceChanged(Kiv::AccountPtr account, Kiv::AccountState::State state);
    /// The server refused the credentials and the account signed out; the user must log in again.
    void credentialsRejected();

public slots:
    virtual void checkConnectivity();
    void slotConnectionValidatorResult(Kiv::ConnectionValidator::Status status, const QStringList &errors);
    void slotHandleRemoteWipeCheck();
    void slotCredentialsFetched(Kiv::AbstractCredentials *credentials);
    void slotCredentialsAsked(Kiv::AbstractCredentials *credentials);
    void slotNavigationAppsFetched(const QJsonDocument &reply, int statusCode);
    void slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode);
    void slotOcsError(int statusCode, const QString &message);
    void slotCheckConnection();
    void slotCheckServerAvailibility();
    void slotPushNotificationsReady();
    void slotServerUserStatusChanged();

protected:
    virtual void setState(Kiv::AccountState::State state);

private:
    void handleInvalidCredentials();
    void countRetry();
    void slotTermsOfServiceCheckDone();
    void slotIsConnectedChanged();
    void clearNavigationApps();
    void connectAccount();
    void makeRemoteWipe();
    /// Ends the requests started for the account and its open question to the user.
    void endAccountWork();

    AccountPtr _account;
    State _state = Disconnected;
    ConnectionValidator::Status _connectionStatus = ConnectionValidator::Undefined;
    ConnectionValidator::Status _lastConnectionValidatorStatus = ConnectionValidator::Undefined;
    QStringList _connectionErrors;
    bool _waitingForNewCredentials = false;
    bool _credentialsRejected = false;
    quint64 _credentialsGiven = 0; // credentials the user gave, counted
    quint64 _credentialsAtWipeCheck = 0; // _credentialsGiven when the pending remote-wipe check was called for
    bool _wipeCheckPending = false;
    bool _retired = false;
    QDateTime _timeOfLastETagCheck;
    QPointer<ConnectionValidator> _connectionValidator;
    std::unique_ptr<TermsOfServiceChecker> _termsOfServiceChecker;
    QPointer<RemoteWipe> _remoteWipe;
    QPointer<AccountRegistry> _accountRegistry;
    QByteArray _notificationsEtagResponseHeader;
    QByteArray _navigationAppsEtagResponseHeader;
    QElapsedTimer _timeSinceMaintenanceOver;
    int _maintenanceToConnectedDelay = defaultReconnectionDelayBase;
    QList<AccountApp *> _apps;
    QPointer<OcsJob> _navigationAppsJob;
    QPointer<SimpleNetworkJob> _availabilityJob;
    bool _isDesktopNotificationsAllowed = true;
    int _retryCount = 0;
    QTimer _checkConnectionTimer;
    QElapsedTimer _lastCheckConnectionTimer;
    QTimer _checkServerAvailibilityTimer;
};

using AccountStatePtr = QExplicitlySharedDataPointer<AccountState>;

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::AccountStatePtr)
Q_DECLARE_METATYPE(Kiv::AccountState *)
