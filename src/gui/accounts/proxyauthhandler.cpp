/*
 * Answers a proxy's request for credentials by filling in the authenticator before returning.
 * handleProxyAuthenticationRequired() first sorts out proxies configured elsewhere, then tries the
 * cached credentials, the keychain and finally the user, whose answer is stored. The waits run
 * nested event loops, so the handler can be entered again meanwhile; _waitingForDialog and
 * _waitingForKeychain count the calls that are waiting and let a nested one join. The cached
 * credentials, the block and _gaveCredentialsTo all belong to the proxy named in _proxy and are
 * reset together when it changes.
 */
#include "accounts/proxyauthhandler.h"

#include "account/account.h"
#include "accounts/proxyauthuidelegate.h"
#include "config/configfile.h"
#include "config/theme.h"

#include <qt6keychain/keychain.h>

#include <QAuthenticator>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QSettings>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcProxy, "corvane.gui.credentials.proxy", QtInfoMsg)
}

ProxyAuthHandler *ProxyAuthHandler::instance()
{
    static ProxyAuthHandler singleton;
    return &singleton;
}

ProxyAuthHandler::ProxyAuthHandler()
{
    _configFile = std::make_unique<ConfigFile>();
    _settings = std::make_unique<QSettings>(_configFile->configFile(), QSettings::IniFormat);
    // Both groups stay open for the object's lifetime, so the key "host:3128/username" is looked
    // up as "Proxy/Credentials/host:3128/username".
    _settings->beginGroup(QStringLiteral("Proxy"));
    _settings->beginGroup(QStringLiteral("Credentials"));
}

ProxyAuthHandler::~ProxyAuthHandler() = default;

void ProxyAuthHandler::connectAccount(Account *account)
{
    // Call this once per account: a lambda connection cannot be made unique, so a second call
    // would answer each request twice.
    connect(account, &Account::proxyAuthenticationRequired, this,
        [this, account](const QNetworkProxy &proxy, QAuthenticator *authenticator) {
            handleProxyAuthenticationRequired(account, proxy, authenticator);
        });
}

void ProxyAuthHandler::handleProxyAuthenticationRequired(Account *sendingAccount, const QNetworkProxy &proxy,
    QAuthenticator *authenticator)
{
    // Proxies configured with their own credentials are not ours to ask for: decided for each request,
    // as the account's or the program's choice may change between two of them.
    if (sendingAccount
        && (sendingAccount->proxyType() == QNetworkProxy::HttpProxy
            || sendingAccount->proxyType() == QNetworkProxy::Socks5Proxy)) {
        // The account's stored credentials may have come (from the keychain) after the request left.
        if (sendingAccount->proxyNeedsAuth() && !sendingAccount->proxyUser().isEmpty()
            && (authenticator->user() != sendingAccount->proxyUser()
                || authenticator->password() != sendingAccount->proxyPassword())) {
            // Set only when they differ from what the authenticator holds; otherwise it is left
            // untouched and the request gets no new answer.
            authenticator->setUser(sendingAccount->proxyUser());
            authenticator->setPassword(sendingAccount->proxyPassword());
        } else {
            qCInfo(lcProxy) << "Account-specific proxy auth configured, not asking for" << proxy.hostName();
        }
        return;
    }
    if (_configFile->proxyType() == QNetworkProxy::HttpProxy
        || _configFile->proxyType() == QNetworkProxy::Socks5Proxy) {
        qCInfo(lcProxy) << "Proxy auth configured in the settings, not asking for" << proxy.hostName();
        return;
    }

    // Host and port together identify a proxy, so "host:3128" and "host:8080" have separate
    // credentials and separate blocks.
    const QString key = proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());

    // A new proxy: forget everything about the previous one.
    if (key != _proxy) {
        _proxy = key;
        _username.clear();
        _password.clear();
        _blocked = false;
        _gaveCredentialsTo.clear();
    }

    if (_blocked)
        return;

    // A guarded pointer, because the manager may be destroyed while the event loops below are
    // running; it is tested again before use at the end.
    QPointer<QNetworkAccessManager> sendingQNAM;
    if (sendingAccount)
        sendingQNAM = sendingAccount->sharedNetworkAccessManager().data();
    if (!sendingQNAM)
        qCWarning(lcProxy) << "Could not get the sending QNAM for" << sendingAccount;

    qCInfo(lcProxy) << "Proxy auth required for" << key << proxy.type();

    // Refused credentials, or a manager asking again after it got them: they no longer work.
    bool invalidated = false;
    // Not judged during a wait, when a joining request has yet to receive the credentials being
    // fetched. Otherwise a user name already in the authenticator, or a manager listed as served,
    // means the last answer did not work.
    if (!_waitingForDialog && !_waitingForKeychain
        && (!authenticator->user().isEmpty() || (sendingQNAM && _gaveCredentialsTo.contains(sendingQNAM)))) {
        qCInfo(lcProxy) << "invalidating old creds" << key;
        _username.clear();
        _password.clear();
        invalidated = true;
        // Other managers may still hold the old credentials. If A and B both had them and A's
        // request led to new ones, B is no longer listed; when it asks with an empty authenticator
        // it gets the new ones without another question.
        _gaveCredentialsTo.clear();
    }

    // During a keychain read _username is already set but _password is not, so the name alone does
    // not show that the pair is complete.
    if (_username.isEmpty() || _waitingForKeychain) {
        // After a refusal the keychain is skipped, since it may hold the very pair that failed;
        // the user's new answer then overwrites the entry.
        if (invalidated || !getCredsFromKeychain()) {
            bool noDelegate = false;
            if (getCredsFromDialog(invalidated, &noDelegate)) {
                storeCredsInKeychain();
            } else {
                // Cancelled: do not ask again for this proxy.
                _blocked = !noDelegate;
                return;
            }
        }
    }

    qCInfo(lcProxy) << "got creds for" << _proxy;
    authenticator->setUser(_username);
    authenticator->setPassword(_password);
    if (sendingQNAM) {
        _gaveCredentialsTo.insert(sendingQNAM);
        // The handler may answer the same manager many times; the unique connection keeps that to
        // one cleanup call.
        connect(sendingQNAM, &QObject::destroyed, this, &ProxyAuthHandler::slotSenderDestroyed, Qt::UniqueConnection);
    }
}

void ProxyAuthHandler::slotSenderDestroyed(QObject *object)
{
    // The object is already being destroyed, so the pointer serves only as a key. Left in the set,
    // it could match a later manager created at the same address.
    _gaveCredentialsTo.remove(object);
}

// The network stack waits for the answer in the authenticator, so the user's answer and the keychain
// are waited for here, in local event loops; a nested request for the same proxy joins the same wait.

bool ProxyAuthHandler::getCredsFromDialog(bool refused, bool *noDelegate)
{
    // Only the first call puts the question; a call made during the wait goes straight to the loop
    // below.
    if (!_waitingForDialog) {
        if (!_uiDelegate) {
            qCWarning(lcProxy) << "Nobody to ask for the credentials of" << _proxy;
            *noDelegate = true;
            return false;
        }
        // Set before the delegate is called, because it may answer at once; _asking is then false
        // again and the loop is never entered.
        _asking = true;
        _answered = false;
        _uiDelegate->askProxyCredentials(_proxy, refused,
            [this](std::optional<ProxyAuthUiDelegate::Credentials> credentials) {
                // Drops a second answer to a question that is already closed.
                if (!_asking)
                    return;
                _asking = false;
                _answered = credentials.has_value();
                if (credentials) {
                    _username = credentials->user;
                    _password = credentials->password;
                }
                emit credentialsAnswered();
            });
    }

    ++_waitingForDialog;
    // Each waiting call has its own loop, and one credentialsAnswered quits them all; the
    // condition is tested again in case a loop ends for another reason.
    while (_asking) {
        QEventLoop loop;
        connect(this, &ProxyAuthHandler::credentialsAnswered, &loop, &QEventLoop::quit);
        // Keep sockets quiet, so the request being answered cannot move on meanwhile.
        loop.exec(QEventLoop::ExcludeSocketNotifiers);
    }
    --_waitingForDialog;

    if (_answered)
        qCInfo(lcProxy) << "got creds for" << _proxy << "from dialog";
    return _answered;
}

bool ProxyAuthHandler::getCredsFromKeychain()
{
    // False sends the caller on to getCredsFromDialog(), where it joins the question already open.
    if (_waitingForDialog)
        return false;

    qCDebug(lcProxy) << "trying to load" << _proxy;

    if (!_waitingForKeychain) {
        // The user name in the settings also tells whether a password was stored: without it the
        // keychain is not touched.
        _username = _settings->value(keychainUsernameKey()).toString();
        if (_username.isEmpty())
            return false;

        _readPasswordJob = std::make_unique<QKeychain::ReadPasswordJob>(Theme::instance()->appName());
        _readPasswordJob->setSettings(_settings.get());
        // Keeps QKeychain from falling back to plain-text storage when no keychain is available.
        _readPasswordJob->setInsecureFallback(false);
        _readPasswordJob->setKey(keychainPasswordKey());
        // The result is read after the job has finished, and the unique_ptr owns it, so the job
        // must not delete itself.
        _readPasswordJob->setAutoDelete(false);
        _readPasswordJobRunning = true;
        // Connected before the waiting loops connect, so the flag is already false when a loop
        // quits and the condition is tested again.
        connect(_readPasswordJob.get(), &QKeychain::Job::finished, this, [this] { _readPasswordJobRunning = false; });
        _readPasswordJob->start();
    }

    if (_readPasswordJob) {
        ++_waitingForKeychain;
        while (_readPasswordJobRunning) {
            QEventLoop loop;
            connect(_readPasswordJob.get(), &QKeychain::Job::finished, &loop, &QEventLoop::quit);
            loop.exec();
        }
        --_waitingForKeychain;
    }

    if (_readPasswordJob && _readPasswordJob->error() == QKeychain::NoError) {
        qCInfo(lcProxy) << "got creds for" << _proxy << "from keychain";
        _password = _readPasswordJob->textData();
        return true;
    }

    // Without its password the name is useless; clearing it makes later requests look for
    // credentials again instead of sending half a pair.
    _username.clear();
    if (_readPasswordJob && _readPasswordJob->error() != QKeychain::EntryNotFound)
        qCWarning(lcProxy) << "ReadPasswordJob failed with" << _readPasswordJob->errorString();
    return false;
}

void ProxyAuthHandler::storeCredsInKeychain()
{
    if (_waitingForKeychain)
        return;

    qCInfo(lcProxy) << "storing" << _proxy;

    // Only the user name goes to the settings file; the password only to the keychain.
    _settings->setValue(keychainUsernameKey(), _username);
    _settings->sync();

    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName(), this);
    job->setSettings(_settings.get());
    job->setInsecureFallback(false);
    job->setKey(keychainPasswordKey());
    job->setTextData(_password);
    job->setAutoDelete(false);
    bool running = true;
    // The lambda writes to a local variable, so this function must not return before the job has
    // finished; the disconnect below then cuts the link.
    connect(job, &QKeychain::Job::finished, this, [&running] { running = false; });
    job->start();

    ++_waitingForKeychain;
    while (running) {
        QEventLoop loop;
        connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    --_waitingForKeychain;
    job->disconnect(this);

    // The job is still needed for error() just below; deleteLater() frees it only once control is
    // back in an event loop.
    job->deleteLater();
    if (job->error() != QKeychain::NoError)
        qCWarning(lcProxy) << "WritePasswordJob failed with" << job->errorString();
}

QString ProxyAuthHandler::keychainUsernameKey() const
{
    return QStringLiteral("%1/username").arg(_proxy);
}

QString ProxyAuthHandler::keychainPasswordKey() const
{
    return QStringLiteral("%1/password").arg(_proxy);
}

} // namespace Kiv
