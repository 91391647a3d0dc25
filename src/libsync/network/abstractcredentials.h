#pragma once

#include "vandrasynclib.h"

#include <QNetworkRequest>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace Kiv {

class AbstractNetworkJob;
class Account;

/// How an account signs in. The account owns its credentials and builds its network access
/// manager with createQNAM(); secrets live in the keychain, never in the settings file.
class VANDRASYNC_EXPORT AbstractCredentials : public QObject {
    Q_OBJECT

public:
    /// A request with this attribute set to true gets no credentials from the access manager.
    static constexpr QNetworkRequest::Attribute DontAddCredentialsAttribute = QNetworkRequest::User;

    explicit AbstractCredentials(QObject *parent = nullptr);
    ~AbstractCredentials() override;

    /// Called by the account when the credentials are set on it.
    virtual void setAccount(Account *account);
    Account *account() const { return _account; }

    /// "http", "dummy", ...; the name the settings file keeps.
    virtual QString authType() const = 0;
    virtual QString user() const = 0;
    virtual QString password() const = 0;
    /// A new access manager that adds these credentials to requests; the caller owns it.
    virtual QNetworkAccessManager *createQNAM() const = 0;
    /// True when the credentials can be used for requests now.
    virtual bool ready() const = 0;
    /// Reads the secrets; emits fetched when done, ready or not. appName names the keychain service
    /// to read from (empty: the application's own).
    virtual void fetchFromKeychain(const QString &appName = QString()) = 0;
    /// Asks the user for new credentials; emits asked when done.
    virtual void askFromUser() = 0;
    /// Ends a question of askFromUser still open (its dialog, the probe before it) without an answer
    /// and without asked: the account it was for was removed or replaced.
    virtual void stopAsking();
    /// False when the reply shows the credentials were refused.
    virtual bool stillValid(QNetworkReply *reply) = 0;
    /// Stores the credentials (secrets to the keychain).
    virtual void persist() = 0;
    /// Forgets the current secret (it was refused), so the next fetch asks again.
    virtual void invalidateToken() = 0;
    /// Forgets everything secret, in memory and in the keychain.
    virtual void forgetSensitiveData() = 0;
    /// Lets credentials retry a failed job themselves; true when they did.
    virtual bool retryIfNeeded(AbstractNetworkJob *job);

    /// Whether fetchFromKeychain was called.
    bool wasFetched() const { return _wasFetched; }

    /// The keychain key of a secret: user, ":", the URL with a trailing "/", and ":" with the
    /// account id when there is one. Empty (with a warning) when the URL or the user is empty.
    /// appName is the keychain service the key is used with; the key itself does not depend on it.
    static QString keychainKey(const QString &url, const QString &user, const QString &accountId,
        const QString &appName = QString());

signals:
    void fetched();
    void asked();

protected:
    Account *_account = nullptr;
    bool _wasFetched = false;
};

} // namespace Kiv
