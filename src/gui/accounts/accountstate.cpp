/*
 * Drives the connection state of one account. Timers and account signals lead to
 * checkConnectivity, which either fetches stored credentials or starts a ConnectionValidator; its
 * result passes through slotConnectionValidatorResult, which picks a State, and setState stores
 * it, runs its side effects and emits the signals. Refused credentials first sign the account out
 * while a remote wipe is looked for. The flags _waitingForNewCredentials and _retired and the
 * pointer _connectionValidator decide whether a new check may start, so a path that changes
 * credentials or account has to reset them before it calls checkConnectivity.
 */
#include "accounts/accountstate.h"

#include "account/account.h"
#include "accounts/accountapp.h"
#include "accounts/accountregistry.h"
#include "accounts/ocsnavigationappsjob.h"
#include "accounts/remotewipe.h"
#include "accounts/termsofservicechecker.h"
#include "accounts/userinfo.h"
#include "config/configfile.h"
#include "network/abstractcredentials.h"
#include "network/simplenetworkjob.h"
#include "services/pushnotifications.h"
#include "services/userstatusconnector.h"
#include "utility.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QNetworkReply>
#include <QRandomGenerator64>
#include <QSettings>
#include <QSslConfiguration>

// Info messages and above are on by default; the qCDebug lines show only when a logging rule
// enables them.
Q_LOGGING_CATEGORY(lcAccountState, "corvane.gui.account.state", QtInfoMsg)

namespace Kiv {

// The checker is built from the member _account because the parameter has already been moved from.
// This relies on _account being declared before _termsOfServiceChecker, as members are initialised
// in declaration order.
AccountState::AccountState(AccountPtr account)
    : QObject()
    , _account(std::move(account))
    , _termsOfServiceChecker(std::make_unique<TermsOfServiceChecker>(_account))
{
    const quint32 random = QRandomGenerator64::global()->generate();
    // The remainder lies between 0 and the range minus 1, so each instance waits at least the base
    // delay and clients do not all return to a recovered server at the same moment.
    _maintenanceToConnectedDelay = defaultReconnectionDelayBase + int(random % reconnectionDelayRandomRange);

    qRegisterMetaType<AccountState *>("AccountState*");
    qRegisterMetaType<AccountStatePtr>();

    makeRemoteWipe();
    connectAccount();
    connect(_termsOfServiceChecker.get(), &TermsOfServiceChecker::done, this,
        &AccountState::slotTermsOfServiceCheckDone);
    // The slot runs inside setState, before stateChanged goes out, so the request for navigation
    // apps is already under way when receivers hear of the connection.
    connect(this, &AccountState::isConnectedChanged, this, &AccountState::slotIsConnectedChanged, Qt::DirectConnection);

    connect(&_checkConnectionTimer, &QTimer::timeout, this, &AccountState::slotCheckConnection);
    _checkConnectionTimer.setInterval(defaultCheckInterval);
    _checkConnectionTimer.start();
    connect(&_checkServerAvailibilityTimer, &QTimer::timeout, this, &AccountState::slotCheckServerAvailibility);
    _checkServerAvailibilityTimer.setInterval(defaultCheckInterval);
    _checkServerAvailibilityTimer.start();

    // The first check waits for the event loop, which gives the creator time to connect signals
    // and set the registry. _lastCheckConnectionTimer has not been started by then, so no retry
    // interval holds this check back.
    QTimer::singleShot(0, this, &AccountState::slotCheckConnection);
}

void AccountState::setAccountRegistry(AccountRegistry *registry)
{
    // Kept even when there is no wipe handler, because setAccount passes it on to the handler it
    // makes for the next account.
    _accountRegistry = registry;
    if (!_remoteWipe)
        return;
    _remoteWipe->setAccountRegistry(registry, this);
    if (registry)
        connect(registry, &AccountRegistry::accountRemoved, _remoteWipe.data(), &RemoteWipe::slotAccountRemoved);
}

void AccountState::makeRemoteWipe()
{
    // Overwrites the pointer without releasing an earlier handler, so setAccount calls release()
    // on the old one first.
    _remoteWipe = new RemoteWipe(_account);
    // A check is about the credentials in use when the refusal (or, without one, the check) came:
    // credentials the user gave since then make its answer stale.
    if (_account) {
        // A snapshot taken by slotHandleRemoteWipeCheck wins over one taken here. If the refusal
        // came at count 2 and the user then gave new credentials, the count is 3 and the snapshot
        // stays 2, so the noWipeOrdered handler sees that the answer concerns old credentials.
        connect(_account.data(), &Account::appPasswordRetrieved, _remoteWipe, [this] {
            if (!_wipeCheckPending)
                _credentialsAtWipeCheck = _credentialsGiven;
            _wipeCheckPending = true;
        });
    }
    // The remote-wipe handler asks for credentials again when the server ordered no wipe.
    connect(_remoteWipe, &RemoteWipe::noWipeOrdered, this, [this] {
        // Cleared before the early return, so that the next check takes a fresh snapshot in either
        // case.
        _wipeCheckPending = false;
        if (_credentialsGiven != _credentialsAtWipeCheck) {
            qCInfo(lcAccountState) << "No wipe ordered for credentials replaced since; not asking again";
            return;
        }
        handleInvalidCredentials();
    });
}

AccountState::~AccountState()
{
    endAccountWork();
    if (_remoteWipe)
        _remoteWipe->release();
    clearNavigationApps();
}

// Ends the work for good while the object may live on: nothing here sets _retired back. The flag
// is needed besides stopping the timers because a delayed call, such as the single shot after
// maintenance, can still arrive; checkConnectivity, handleInvalidCredentials, fetchNavigationApps
// and the availability check all return on it.
void AccountState::retire()
{
    _retired = true;
    _checkConnectionTimer.stop();
    _checkServerAvailibilityTimer.stop();
    // Comes before endAccountWork so that signals the account sends while its credentials are told
    // to stop asking no longer reach this object.
    if (_account)
        disconnect(_account.data(), nullptr, this, nullptr);
    endAccountWork();
}

// Shared by the destructor, retire and setAccount. It works on the current _account, so setAccount
// must call it before it stores the new one.
void AccountState::endAccountWork()
{
    // A check still running reports to nobody; it goes with its requests.
    if (_connectionValidator) {
        disconnect(_connectionValidator.data(), nullptr, this, nullptr);
        // Deletion is deferred because this can run from within the validator's own signal, when a
        // receiver of stateChanged removes the account.
        _connectionValidator->deleteLater();
        _connectionValidator.clear();
    }
    // A request holds its account until it ends: one left running kept a removed account alive with its
    // transfers and services, also past the end of the program.
    if (_navigationAppsJob)
        _navigationAppsJob->end();
    if (_availabilityJob)
        _availabilityJob->end();
    if (_account) {
        if (AbstractCredentials *creds = _account->credentials())
            creds->stopAsking();
    }
}

// Must run once per account: a second call without a disconnect between would make every slot run
// twice for one signal. The terms checker has to exist already, as it is a receiver here.
void AccountState::connectAccount()
{
    if (!_account)
        return;
    Account *account = _account.data();
    // A refusal goes to the wipe check and not straight to handleInvalidCredentials, so the user
    // is not asked for a password before the server had a chance to order a wipe.
    connect(account, &Account::invalidCredentials, this, &AccountState::slotHandleRemoteWipeCheck);
    connect(account, &Account::credentialsFetched, this, &AccountState::slotCredentialsFetched);
    connect(account, &Account::credentialsAsked, this, &AccountState::slotCredentialsAsked);
    connect(account, &Account::pushNotificationsReady, this, &AccountState::slotPushNotificationsReady);
    connect(account, &Account::serverUserStatusChanged, this, &AccountState::slotServerUserStatusChanged);
    connect(account, &Account::termsOfServiceNeedToBeChecked, _termsOfServiceChecker.get(),
        &TermsOfServiceChecker::start);
}

AccountPtr AccountState::account() const
{
    return _account;
}

// The order matters: work and signals of the old account end while _account still points at it,
// then the wipe handler and the terms checker are rebuilt for the new account, and connectAccount
// comes last because it connects to the new checker. No check is started here.
void AccountState::setAccount(const AccountPtr &account)
{
    if (_account == account)
        return;
    endAccountWork();
    if (_account)
        disconnect(_account.data(), nullptr, this, nullptr);
    // The answer the old account was waiting for can no longer arrive; left set, the flag would
    // make checkConnectivity return each time for the new account.
    _waitingForNewCredentials = false;
    _account = account;
    // What checked and wiped the old account does not speak for the new one.
    if (_remoteWipe)
        _remoteWipe->release();
    makeRemoteWipe();
    setAccountRegistry(_accountRegistry);
    _termsOfServiceChecker = std::make_unique<TermsOfServiceChecker>(_account);
    connect(_termsOfServiceChecker.get(), &TermsOfServiceChecker::done, this,
        &AccountState::slotTermsOfServiceCheckDone);
    connectAccount();
}

AccountState::State AccountState::state() const
{
    return _state;
}

bool AccountState::isConnected() const
{
    return _state == Connected;
}

bool AccountState::isSignedOut() const
{
    return _state == SignedOut;
}

ConnectionValidator::Status AccountState::connectionStatus() const
{
    return _connectionStatus;
}

// Records each result as it arrives, also one held back by the delay after maintenance, and
// survives a sign-out. connectionStatus() follows only once the result is accepted, and goes back
// to Undefined on sign-out.
ConnectionValidator::Status AccountState::lastConnectionValidatorStatus() const
{
    return _lastConnectionValidatorStatus;
}

QStringList AccountState::connectionErrors() const
{
    return _connectionErrors;
}

QString AccountState::stateString(State state)
{
    switch (state) {
    case SignedOut:
        return tr("Signed out");
    case Disconnected:
        return tr("Disconnected");
    case Connected:
        return tr("Connected");
    case ServiceUnavailable:
        return tr("Service unavailable");
    case RedirectDetected:
        return tr("Redirect detected");
    case MaintenanceMode:
        return tr("Maintenance mode");
    case NetworkError:
        return tr("Network error");
    case ConfigurationError:
        return tr("Configuration error");
    case AskingCredentials:
        return tr("Asking Credentials");
    case NeedToSignTermsOfService:
        return tr("Need the user to accept the terms of service");
    }
    // Reached only by a value outside the enumerators above. The switch has no default, so
    // compilers can warn when a new State is left out.
    return tr("Unknown account state");
}

bool AccountState::isDesktopNotificationsAllowed() const
{
    return _isDesktopNotificationsAllowed;
}

// The pointers stay owned by this object and are replaced by the next successful fetch, so callers
// should take the list again on hasFetchedNavigationApps.
QList<AccountApp *> AccountState::navigationApps() const
{
    return _apps;
}

AccountApp *AccountState::findNavigationApp(const QString &appId) const
{
    // An app that came without an id has an empty one; this keeps an empty search from matching
    // it.
    if (appId.isEmpty())
        return nullptr;
    for (AccountApp *app : _apps) {
        if (app->id() == appId)
            return app;
    }
    return nullptr;
}

QByteArray AccountState::navigationAppsEtag() const
{
    return _navigationAppsEtagResponseHeader;
}

QByteArray AccountState::notificationsEtag() const
{
    return _notificationsEtagResponseHeader;
}

void AccountState::setNotificationsEtag(const QByteArray &etag)
{
    _notificationsEtagResponseHeader = etag;
}

// While the account is connected, a recent time set here lets checkConnectivity skip its check.
void AccountState::setLastSuccessfulEtagRequest(const QDateTime &lastEtagRequest)
{
    _timeOfLastETagCheck = lastEtagRequest;
}

// Without an account the settings stay at the level of "Accounts", so keys written then would land
// beside the account groups and not inside one.
std::unique_ptr<QSettings> AccountState::settings()
{
    auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
    if (_account)
        settings->beginGroup(_account->id());
    return settings;
}

// The interval is also the unit of the retry waiting time in slotCheckConnection, so changing it
// scales that wait too.
void AccountState::setCheckInterval(int msec)
{
    _checkConnectionTimer.setInterval(msec);
    _checkServerAvailibilityTimer.setInterval(msec);
}

int AccountState::checkInterval() const
{
    return _checkConnectionTimer.interval();
}

void AccountState::setReconnectionDelay(int msec)
{
    _maintenanceToConnectedDelay = msec;
}

void AccountState::signIn()
{
    if (_state == SignedOut) {
        // The flags are reset before setState, since the step from SignedOut to Disconnected calls
        // checkConnectivity at once, and that returns while _waitingForNewCredentials is set.
        _credentialsRejected = false;
        _waitingForNewCredentials = false;
        setState(Disconnected);
    }
}

void AccountState::signOut()
{
    _credentialsRejected = false;
    if (_account) {
        // Secrets and cookies go before the state changes, so receivers of stateChanged find them
        // already dropped. A check still running is not stopped; its result is ignored because the
        // account is signed out.
        if (AbstractCredentials *creds = _account->credentials())
            creds->forgetSensitiveData();
        _account->clearCookieJar();
    }
    setState(SignedOut);
}

void AccountState::trySignIn()
{
    if (_state != SignedOut || !_account)
        return;
    _account->resetRejectedCertificates();
    if (_state == SignedOut) {
        _credentialsRejected = false;
        _waitingForNewCredentials = false;
        setState(Disconnected);
    }
}

void AccountState::restartConnectivityCheck()
{
    // Leaving Connected first forces a full check: while connected, checkConnectivity may be
    // satisfied with a recent ETag request, or test only the log-in. A check already running still
    // makes the call below do nothing.
    if (_state == Connected)
        setState(Disconnected);
    checkConnectivity();
}

void AccountState::setState(State state)
{
    // Setting the same state again repeats the signal but none of the side effects. This also
    // stops a loop: a second ServiceUnavailable in a row does not start another check at once, but
    // waits for the timers.
    if (_state == state) {
        emit stateChanged(_state);
        return;
    }

    qCInfo(lcAccountState) << "AccountState state change: " << stateString(_state) << "->" << stateString(state);
    const State oldState = _state;
    // Stored before the side effects, because checkConnectivity reads _state to decide whether and
    // how to check.
    _state = state;

    if (_state == SignedOut) {
        // Forgets an earlier maintenance or redirect status, so the first success after the next
        // sign-in is not held back by the reconnection delay.
        _connectionStatus = ConnectionValidator::Undefined;
    } else if (oldState == SignedOut && _state == Disconnected) {
        checkConnectivity();
    } else if (_state == ServiceUnavailable || _state == RedirectDetected) {
        // The old run finishes on its own; a fresh check starts now.
        _connectionValidator.clear();
        checkConnectivity();
    }
    // The two states differ at this point, so the condition holds exactly when the account becomes
    // connected or stops being so.
    if (oldState == Connected || _state == Connected)
        emit isConnectedChanged();
    if (_state == Connected)
        _retryCount = 0;

    emit stateChanged(_state);
}

// Several callers may ask at any time; a check starts only when the account is in use, no
// credentials are awaited and no other run is active. Credentials that were never fetched are
// loaded first, and slotCredentialsFetched then calls this method again.
void AccountState::checkConnectivity()
{
    qCInfo(lcAccountState) << "check connectivity";
    if (isSignedOut() || _waitingForNewCredentials || _retired)
        return;

    if (_connectionValidator) {
        qCWarning(lcAccountState) << "ConnectionValidator already running, ignoring"
                                  << (_account ? _account->displayName() : QString());
        return;
    }
    if (!_account)
        return;

    AbstractCredentials *creds = _account->credentials();
    if (creds && !creds->wasFetched()) {
        // Set before the fetch begins, so that timer ticks during a slow keychain access do not
        // start a second one.
        _waitingForNewCredentials = true;
        ConfigFile cfg;
        const bool tryMigration = cfg.shouldTryUnbrandedToBrandedMigration();
        qCDebug(lcAccountState) << "shouldTryUnbrandedToBrandedMigration?" << tryMigration << "migrationPhase?"
                                << cfg.migrationPhase();
        creds->fetchFromKeychain(tryMigration ? ConfigFile::unbrandedAppName() : QString());
        return;
    }

    // A recent successful ETag check proves the connection.
    const qint64 polltime = ConfigFile().remotePollInterval() / 1000;
    const qint64 elapsed = _timeOfLastETagCheck.secsTo(QDateTime::currentDateTimeUtc());
    // The interval is converted from milliseconds: 30000 gives 30, so a request 30 seconds ago
    // still counts and one 31 seconds ago does not. The validity test is needed because secsTo
    // returns 0 for an invalid time, which would look like a request made just now.
    if (isConnected() && _timeOfLastETagCheck.isValid() && elapsed <= polltime) {
        qCDebug(lcAccountState) << _account->displayName() << "The last ETag check succeeded within the last "
                                << polltime << "s (" << elapsed << "s). No connection check needed!";
        return;
    }

    // The run's user data follows this state while it lives; not a reference: one kept a removed
    // account's state alive until the run ended, and destroyed it from inside the validator's deletion.
    const QPointer<AccountState> self(this);
    auto *validator = new ConnectionValidator(
        _account, [self](QObject *parent) { return new UserInfo(self.data(), true, true, parent); }, _connectionErrors);
    _connectionValidator = validator;
    // Cleared only after the new run was given the errors of the previous one.
    _connectionErrors.clear();
    connect(validator, &ConnectionValidator::connectionResult, this,
        [this, validator](ConnectionValidator::Status status, const QStringList &errors) {
            // A run that was replaced (new credentials, a restarted check) no longer speaks for the account.
            if (validator != _connectionValidator) {
                qCInfo(lcAccountState) << "Ignoring the result of a replaced connection check:" << status;
                return;
            }
            slotConnectionValidatorResult(status, errors);
        });

    // In these two states the server has already answered, so testing the log-in is enough.
    // Otherwise the network manager and the SSL configuration are reset first, so that the full
    // check does not build on the earlier connections.
    if (isConnected() || _state == NeedToSignTermsOfService) {
        validator->checkAuthentication();
    } else {
        _account->resetNetworkAccessManager();
        _account->setSslConfiguration(QSslConfiguration::defaultConfiguration());
        validator->checkServerAndAuth();
    }
}

void AccountState::countRetry()
{
    ++_retryCount;
    qCInfo(lcAccountState) << "connection retry count" << _retryCount;
    // Restarts the clock that slotCheckConnection compares with the waiting time, so the wait
    // counts from this failure.
    _lastCheckConnectionTimer.start();
}

void AccountState::slotConnectionValidatorResult(ConnectionValidator::Status status, const QStringList &errors)
{
    if (isSignedOut()) {
        qCWarning(lcAccountState) << "Signed out, ignoring" << status << (_account ? _account->url() : QUrl());
        return;
    }

    // Kept for the end of the method, where the terms-of-service signal depends on the change from
    // the previous result to this one.
    const ConnectionValidator::Status previousStatus = _lastConnectionValidatorStatus;
    _lastConnectionValidatorStatus = status;

    if (status == ConnectionValidator::Connected
        && (_connectionStatus == ConnectionValidator::StatusRedirect
            || _connectionStatus == ConnectionValidator::ServiceUnavailable
            || _connectionStatus == ConnectionValidator::MaintenanceMode)) {
        // With a delay of 60000 ms, the first success starts the clock and plans a check at 60100
        // ms; a success at 20000 ms is dropped, and the one at 60100 ms is accepted. The extra 100
        // ms keep the planned check from falling just short. _connectionStatus stays unchanged
        // meanwhile, which keeps this branch active, and a new maintenance, redirect or
        // unavailable result invalidates the clock so that the delay starts over.
        if (!_timeSinceMaintenanceOver.isValid()) {
            qCInfo(lcAccountState) << "AccountState reconnection: delaying for" << _maintenanceToConnectedDelay << "ms";
            _timeSinceMaintenanceOver.start();
            QTimer::singleShot(_maintenanceToConnectedDelay + 100, this, &AccountState::checkConnectivity);
            return;
        }
        if (_timeSinceMaintenanceOver.elapsed() < _maintenanceToConnectedDelay) {
            qCInfo(lcAccountState) << "AccountState reconnection: only" << _timeSinceMaintenanceOver.elapsed()
                                   << "ms have passed";
            return;
        }
    }

    // A receiver of stateChanged may remove the account, and with it this object; nothing below
    // may touch it then.
    const QPointer<AccountState> alive(this);

    if (_connectionStatus != status) {
        qCInfo(lcAccountState) << "AccountState connection status change: " << _connectionStatus << "->" << status;
        _connectionStatus = status;
        // The status can change while the state stays the same. Receivers therefore may hear twice
        // for one result: here with the old state and the new connectionStatus(), then from
        // setState below.
        emit stateChanged(_state);
        if (!alive)
            return;
    }
    // Stored before the switch so that receivers of the signals sent by setState can read the
    // reasons.
    _connectionErrors = errors;

    switch (status) {
    case ConnectionValidator::Connected:
        if (_state != Connected) {
            setState(Connected);
            if (!alive)
                return;
            qCInfo(lcAccountState) << "reset retry count";
            _retryCount = 0;
            _lastCheckConnectionTimer.start();
            fetchNavigationApps();
            if (_account)
                _account->trySetupPushNotifications();
        }
        break;
    case ConnectionValidator::Undefined:
    case ConnectionValidator::NotConfigured:
        setState(Disconnected);
        if (alive)
            countRetry();
        break;
    case ConnectionValidator::ServerVersionMismatch:
        // slotCheckConnection starts no check in this state, so the timer does not keep repeating
        // a run against an unsuitable server.
        setState(ConfigurationError);
        break;
    case ConnectionValidator::CredentialsNotReady:
    case ConnectionValidator::CredentialsWrong:
        handleInvalidCredentials();
        break;
    case ConnectionValidator::SslError:
        // This sign-out is not final: slotCheckConnection sees SslError as the last result and
        // tries to sign in again.
        setState(SignedOut);
        break;
    case ConnectionValidator::StatusNotFound:
    case ConnectionValidator::Timeout:
        setState(NetworkError);
        if (alive)
            countRetry();
        break;
    case ConnectionValidator::StatusRedirect:
        _timeSinceMaintenanceOver.invalidate();
        setState(RedirectDetected);
        break;
    case ConnectionValidator::ServiceUnavailable:
        _timeSinceMaintenanceOver.invalidate();
        setState(ServiceUnavailable);
        break;
    case ConnectionValidator::MaintenanceMode:
        _timeSinceMaintenanceOver.invalidate();
        setState(MaintenanceMode);
        break;
    case ConnectionValidator::NeedToSignTermsOfService:
        setState(NeedToSignTermsOfService);
        break;
    }
    if (!alive)
        return;

    // Sent when the need to sign first appears and when a success directly follows it. Repeated
    // results that still ask for a signature send nothing.
    if ((previousStatus == ConnectionValidator::NeedToSignTermsOfService && status == ConnectionValidator::Connected)
        || (status == ConnectionValidator::NeedToSignTermsOfService
            && previousStatus != ConnectionValidator::NeedToSignTermsOfService)) {
        emit termsOfServiceChanged(_account,
            status == ConnectionValidator::NeedToSignTermsOfService ? NeedToSignTermsOfService : Connected);
    }
}

void AccountState::handleInvalidCredentials()
{
    if (isSignedOut() || _waitingForNewCredentials || _retired)
        return;
    qCInfo(lcAccountState) << "Invalid credentials for" << (_account ? _account->url() : QUrl()) << "asking user";
    // Set before setState, so that a receiver of stateChanged cannot start a check with the
    // refused credentials. slotCredentialsAsked clears it when the user has answered.
    _waitingForNewCredentials = true;
    setState(AskingCredentials);
    if (!_account)
        return;
    if (AbstractCredentials *creds = _account->credentials()) {
        if (creds->ready())
            creds->invalidateToken();
        creds->askFromUser();
    }
}

void AccountState::slotHandleRemoteWipeCheck()
{
    // Taken before the state changes. When several requests are refused, the first finds false
    // here and the later ones true, which limits credentialsRejected to one emission.
    const bool wasSignedOut = isSignedOut();
    // Only the refused secret goes: a client certificate stays for the next log-in.
    if (_account) {
        if (AbstractCredentials *creds = _account->credentials())
            creds->invalidateToken();
        _account->clearCookieJar();
    }
    setState(SignedOut);
    _credentialsAtWipeCheck = _credentialsGiven;
    _wipeCheckPending = true;
    qCInfo(lcAccountState) << "Invalid credentials for" << (_account ? _account->url() : QUrl())
                           << "checking for remote wipe request";
    _waitingForNewCredentials = false;
    if (!wasSignedOut)
        _credentialsRejected = true;
    // The state is already SignedOut, so this only repeats stateChanged, now that
    // _credentialsRejected has its final value.
    setState(SignedOut);
    // Several requests of a run meet the refusal; the user is told once.
    if (!wasSignedOut)
        emit credentialsRejected();
}

void AccountState::slotCredentialsFetched(AbstractCredentials *)
{
    qCInfo(lcAccountState) << "Fetched credentials for" << (_account ? _account->url() : QUrl())
                           << "attempting to connect";
    // Must come before checkConnectivity, which would otherwise return at once.
    _waitingForNewCredentials = false;
    ConfigFile cfg;
    if (cfg.isMigrationInProgress())
        cfg.setMigrationPhase(4);
    checkConnectivity();
}

void AccountState::slotCredentialsAsked(AbstractCredentials *credentials)
{
    const bool ready = credentials && credentials->ready();
    qCInfo(lcAccountState) << "Credentials asked for" << (_account ? _account->url() : QUrl()) << "are they ready?"
                           << ready;
    _waitingForNewCredentials = false;
    // Credentials that are still not ready mean that the question brought no usable answer;
    // signing out keeps the timers from asking again.
    if (!ready) {
        setState(SignedOut);
        return;
    }
    ++_credentialsGiven;
    // A run still active tests the replaced credentials. Clearing the pointer lets
    // checkConnectivity start a new run immediately, and makes a late result of the old one be
    // ignored.
    if (_connectionValidator) {
        _connectionValidator->deleteLater();
        _connectionValidator.clear();
    }
    checkConnectivity();
}

void AccountState::slotCheckConnection()
{
    if (_lastCheckConnectionTimer.isValid()) {
        const qint64 base = _checkConnectionTimer.interval();
        // The wait grows with the failures, between one and eight intervals. With a base of 30000
        // ms, 0 or 1 retries give 30000, 3 give 90000, and 8 or more give 240000.
        const qint64 interval = qBound(base, qint64(_retryCount) * base, 8 * base);
        const qint64 elapsed = _lastCheckConnectionTimer.elapsed();
        if (elapsed < interval) {
            qCInfo(lcAccountState) << "timer has not expired: do not check now" << elapsed << interval;
            return;
        }
    }

    PushNotifications *push = _account ? _account->pushNotifications() : nullptr;
    const bool pushReady = push && push->isReady();

    if (!isSignedOut()) {
        // Ready push notifications take the place of polling. While the user is being asked, or
        // after a configuration error, another check could not change the outcome by itself.
        if (_state != ConfigurationError && _state != AskingCredentials && !pushReady)
            checkConnectivity();
        return;
    }
    if (_lastConnectionValidatorStatus == ConnectionValidator::SslError) {
        qCWarning(lcAccountState)
            << "Account is signed out due to SSL Handshake error. Going to perform a sign-in attempt...";
        trySignIn();
    }
}

// A light probe beside the full check: it asks for a small address and, on a 204 answer, ends the
// retry wait early. States that are connected, signed out, in maintenance or waiting for the user
// are left alone.
void AccountState::slotCheckServerAvailibility()
{
    if (!_account || _retired)
        return;
    if (_state == SignedOut || _state == Connected || _state == MaintenanceMode || _state == AskingCredentials) {
        qCInfo(lcAccountState) << "Skipping server availability check for account" << _account->davUser()
                               << "with state" << int(_state);
        return;
    }
    qCInfo(lcAccountState) << "Checking server availability for account" << _account->davUser();
    const QUrl url = Utility::concatUrlPath(_account->url(), QStringLiteral("/index.php/204"), QUrlQuery());
    if (_availabilityJob)
        return;
    auto *job = _account->sendRequest("GET", url);
    _availabilityJob = job;
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        if (reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 204) {
            qCInfo(lcAccountState) << "Server is now available for account"
                                   << (_account ? _account->davUser() : QString());
            // Clearing the clock and the count lifts the wait in slotCheckConnection; after eight
            // failures that would otherwise be eight intervals. The call is queued so that a
            // check, which may reset the network manager, does not run inside the signal of the
            // finishing request.
            _lastCheckConnectionTimer.invalidate();
            _retryCount = 0;
            QMetaObject::invokeMethod(this, &AccountState::slotCheckConnection, Qt::QueuedConnection);
        }
    });
}

void AccountState::slotPushNotificationsReady()
{
    if (_state != Connected)
        setState(Connected);
}

void AccountState::slotServerUserStatusChanged()
{
    UserStatusConnector *connector = _account ? _account->userStatusConnector() : nullptr;
    if (!connector)
        return;
    const bool allowed = connector->userStatus().state() != UserStatus::OnlineStatus(1);
    if (allowed == _isDesktopNotificationsAllowed)
        return;
    // Stored before the signal so that receivers read the new value; an unchanged value has
    // already returned above.
    _isDesktopNotificationsAllowed = allowed;
    emit desktopNotificationsAllowedChanged();
}

void AccountState::slotTermsOfServiceCheckDone()
{
    // Fed in as if a validator had reported it, so that state, status and termsOfServiceChanged
    // are handled in one place. When no signature is needed nothing happens here, and a later
    // check has to move the state on.
    if (_termsOfServiceChecker->needToSign())
        slotConnectionValidatorResult(ConnectionValidator::NeedToSignTermsOfService, {});
}

void AccountState::slotIsConnectedChanged()
{
    // Losing the connection keeps the old list, so the apps stay available while offline.
    if (isConnected())
        fetchNavigationApps();
}

void AccountState::fetchNavigationApps()
{
    // One request at a time: a second one sent before the first answered would go without the ETag.
    if (!_account || _navigationAppsJob || _retired)
        return;
    auto *job = new OcsNavigationAppsJob(_account);
    // Marks the request as running. Both slotNavigationAppsFetched and slotOcsError must clear it,
    // or no later fetch could start.
    _navigationAppsJob = job;
    // Lets the server answer 304 when the list is unchanged, in which case the apps at hand are
    // kept.
    if (!_navigationAppsEtagResponseHeader.isEmpty())
        job->addRawHeader("If-None-Match", _navigationAppsEtagResponseHeader);
    connect(job, &OcsNavigationAppsJob::appsJobFinished, this, &AccountState::slotNavigationAppsFetched);
    connect(job, &OcsJob::etagResponseHeaderReceived, this, &AccountState::slotEtagResponseHeaderReceived);
    connect(job, &OcsJob::ocsError, this, &AccountState::slotOcsError);
    job->requestNavigationApps();
}

void AccountState::slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode)
{
    // Only a 200 answer carries a new list, so only its ETag may be stored; one from an error
    // answer could make the server report an unknown list as unchanged.
    if (statusCode != 200)
        return;
    qCDebug(lcAccountState) << "New navigation apps ETag Response Header received " << value;
    _navigationAppsEtagResponseHeader = value;
}

void AccountState::clearNavigationApps()
{
    // Receivers may still hold the old pointers until they rebuild from the new list.
    for (AccountApp *app : std::as_const(_apps))
        app->deleteLater();
    _apps.clear();
}

void AccountState::slotNavigationAppsFetched(const QJsonDocument &reply, int statusCode)
{
    // Cleared before the early returns, since the request is over whatever it brought.
    _navigationAppsJob.clear();
    if (!_account)
        return;
    if (statusCode == 304) {
        qCWarning(lcAccountState) << "Status code " << statusCode << " Not Modified - No new navigation apps.";
        return;
    }

    clearNavigationApps();
    if (!reply.isEmpty()) {
        // Missing or mistyped parts turn into empty objects and arrays in Qt, so an unexpected
        // reply yields an empty list and no failure. The old list is gone by then, and the signal
        // below is still sent.
        const QJsonArray data
            = reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toArray();
        for (const QJsonValue &value : data) {
            const QJsonObject element = value.toObject();
            _apps.append(new AccountApp(element.value(QLatin1String("name")).toString(),
                QUrl(element.value(QLatin1String("href")).toString(), QUrl::TolerantMode),
                element.value(QLatin1String("id")).toString(),
                QUrl(element.value(QLatin1String("icon")).toString(), QUrl::TolerantMode)));
        }
    }
    emit hasFetchedNavigationApps();
}

void AccountState::slotOcsError(int statusCode, const QString &message)
{
    // After an error the present apps and their ETag stay as they are, and the next fetch can try
    // again.
    _navigationAppsJob.clear();
    qCWarning(lcAccountState) << "Error " << statusCode << " while fetching new navigation apps: " << message;
}

} // namespace Kiv
