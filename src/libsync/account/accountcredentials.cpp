// The account's credentials and their settings, and the app password kept in the keychain.
#include "account/account.h"

#include "config/theme.h"
#include "network/abstractcredentials.h"
#include "network/accessmanager.h"
#include "network/simplenetworkjob.h"

#include <qt6keychain/keychain.h>

#include <QLoggingCategory>
#include <QNetworkReply>

namespace Kiv {

Q_DECLARE_LOGGING_CATEGORY(lcAccount)

namespace {
// Sets this entry apart from other keychain entries of the same user: a davUser() of "u1" goes
// into the key as "u1_app-password".
constexpr char appPasswordSuffixC[] = "_app-password";
} // namespace

AbstractCredentials *Account::credentials() const
{
    return _credentials.get();
}

void Account::setCredentials(AbstractCredentials *credentials)
{
    // Setting the same object again changes nothing, so its signals aren't connected twice and the
    // access manager isn't rebuilt.
    if (_credentials.get() == credentials)
        return;
    if (_credentials)
        _credentials->disconnect(this);
    _credentials.reset(credentials);
    if (!credentials)
        return;
    // _credentials owns the object from here on, so it must not have a QObject parent that would
    // delete it as well.
    credentials->setParent(nullptr);
    // The account is set before resetNetworkAccessManager() below, which calls createQNAM() on
    // these credentials.
    credentials->setAccount(this);
    connect(credentials, &AbstractCredentials::fetched, this, [this] { emit credentialsFetched(_credentials.get()); });
    connect(credentials, &AbstractCredentials::asked, this, [this] { emit credentialsAsked(_credentials.get()); });
    resetNetworkAccessManager();
}

// Looks for the key under the current auth type first, then for the bare key. With an authType()
// of "x", the key "user" is looked up as "x_user" and then as "user". Without credentials there is
// no prefix to build, and the result is an invalid QVariant.
QVariant Account::credentialSetting(const QString &key) const
{
    if (!_credentials)
        return {};
    const QString prefix = _credentials->authType();
    QVariant value = _credentialSettings.value(prefix + QLatin1Char('_') + key);
    if (!value.isValid())
        value = _credentialSettings.value(key);
    return value;
}

// Writes only the prefixed form, so a value stored for one auth type isn't found as the prefixed
// value of another. Without credentials the value is dropped.
void Account::setCredentialSetting(const QString &key, const QVariant &value)
{
    if (!_credentials)
        return;
    _credentialSettings.insert(_credentials->authType() + QLatin1Char('_') + key, value);
}

QVariantMap Account::credentialSettings() const
{
    return _credentialSettings;
}

// Replaces the whole map. Its keys have to carry the auth type prefix already, or be bare keys
// that credentialSetting() falls back to.
void Account::setCredentialSettings(const QVariantMap &settings)
{
    _credentialSettings = settings;
}

QString Account::userFromCredentials() const
{
    // The settings serve as fallback while the credentials are missing or have no user yet. That
    // fallback reads the bare "user" entry, not the prefixed one.
    if (_credentials && !_credentials->user().isEmpty())
        return _credentials->user();
    return _credentialSettings.value(QStringLiteral("user")).toString();
}

// The key depends on the URL, the DAV user and the account id as they are now. Writing, reading
// and deleting each build it anew, so they meet the same entry only while these three stay
// unchanged.
QString Account::appPasswordKeychainKey() const
{
    return AbstractCredentials::keychainKey(_url.toString(), davUser() + QLatin1String(appPasswordSuffixC), _id);
}

void Account::writeAppPasswordOnce(const QString &appPassword)
{
    if (_wroteAppPassword)
        return;
    // Only an account with an id (registered) gets an entry; else it would be orphaned.
    if (_id.isEmpty())
        return;
    const QString key = appPasswordKeychainKey();
    if (key.isEmpty())
        return;
    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    // Without the insecure fallback the job fails when no secure store is available, instead of
    // saving the password in plain text.
    job->setInsecureFallback(false);
    job->setKey(key);
    // Stored as UTF-8 bytes, which retrieveAppPassword() decodes the same way.
    job->setBinaryData(appPassword.toUtf8());
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        if (incoming->error() == QKeychain::NoError) {
            qCInfo(lcAccount) << "App password stored in keychain";
        } else {
            // A failed write clears the flag so that a later call can try again.
            _wroteAppPassword = false;
            qCWarning(lcAccount) << "Unable to store app password in keychain:" << incoming->errorString();
            emit keychainError(tr("Could not store the app password in the keychain: %1").arg(incoming->errorString()));
        }
    });
    // Set before the job has finished, so that a second call made in the meantime doesn't start
    // another write.
    _wroteAppPassword = true;
    job->start();
}

// Answers through appPasswordRetrieved(), with an empty string if there is no key or the read
// fails. Without a key the signal is emitted before this method returns, so listeners must be
// connected before the call.
void Account::retrieveAppPassword()
{
    const QString key = appPasswordKeychainKey();
    if (key.isEmpty()) {
        emit appPasswordRetrieved(QString());
        return;
    }
    auto *job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        auto *readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
        QString password;
        if (readJob->error() == QKeychain::NoError) {
            password = QString::fromUtf8(readJob->binaryData());
        } else {
            qCWarning(lcAccount) << "Unable to read app password from keychain:" << readJob->errorString();
        }
        emit appPasswordRetrieved(password);
    });
    job->start();
}

void Account::deleteAppPassword()
{
    const QString key = appPasswordKeychainKey();
    if (key.isEmpty()) {
        qCWarning(lcAccount) << "No key to delete the app password with";
        return;
    }
    auto *job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        // A missing entry counts as success, since nothing is left to delete.
        if (incoming->error() == QKeychain::NoError || incoming->error() == QKeychain::EntryNotFound) {
            qCInfo(lcAccount) << "App password deleted from keychain";
        } else {
            qCWarning(lcAccount) << "Unable to delete app password from keychain:" << incoming->errorString();
            emit keychainError(
                tr("Could not delete the app password from the keychain: %1").arg(incoming->errorString()));
        }
    });
    job->start();
    // Lets the next writeAppPasswordOnce() store a password again. This doesn't wait for the
    // outcome of the deletion.
    _wroteAppPassword = false;
}

void Account::deleteAppToken()
{
    QUrl url = _url;
    QString path = url.path();
    // Avoids a double slash when the suffix is added: "/cloud/" becomes "/cloud", then
    // "/cloud/ocs/v2.php/core/apppassword". An empty path works too.
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/ocs/v2.php/core/apppassword"));
    QNetworkRequest request;
    request.setRawHeader("OCS-APIREQUEST", "true");
    auto *job = sendRequest("DELETE", url, request);
    // The outcome is only logged. The status is 0 if no HTTP response arrived.
    connect(job, &SimpleNetworkJob::finishedSignal, this, [](QNetworkReply *reply) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError)
            qCWarning(lcAccount) << "App token deletion failed:" << status << reply->error();
        else
            qCInfo(lcAccount) << "App token deleted";
    });
}

void Account::handleInvalidCredentials()
{
    // The remote wipe check needs the app password that was in use.
    retrieveAppPassword();
    // The read job got its key before this signal, so listeners that change the credentials here
    // don't alter which entry is read. The password itself normally arrives later.
    emit invalidCredentials();
}

} // namespace Kiv
