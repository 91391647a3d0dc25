#pragma once

#include "vandrasynclib.h"

#include "account/capabilities.h"
#include "account/filelockenums.h"
#include "network/jobaccount.h"

#include <QByteArray>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QSslConfiguration>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslError>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QWeakPointer>

#include <memory>
#include <optional>

class QAuthenticator;
class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

namespace Kiv {

class AbstractCredentials;
class AbstractSslErrorHandler;
class Account;
class AccountServices;
class AppPasswordKeychain;
class ClientSideEncryption;
class FileLockRequests;
class PushNotifications;
class SimpleNetworkJob;
class SyncJournalDb;
class UserStatusConnector;

using AccountPtr = QSharedPointer<Account>;

/// Kinds of problems the client counts for the account (Account::reportClientStatus).
enum class ClientStatusReportingStatus {
    /// A file on demand could not be downloaded.
    HydrationFailed = 3,
};

/// One server account: identity, URLs, credentials, network settings and the network access
/// manager all its requests go through.
///
/// Credentials (Authorization header, cookies) of the account only ever go to the account's own
/// origin: the scheme, host and port of url(). Requests to any other origin, including plain
/// http to the host of an https account, are sent without them (see AccessManager).
///
/// Server paths: the WebDAV root is davPathBase() "/remote.php/dav/files", so a user's files
/// live below "/remote.php/dav/files/<davUser>/" (davPath()). File locks are requested with the
/// WebDAV verbs "LOCK" and "UNLOCK" on the file's DAV URL with the header "X-User-Lock: 1"
/// (and "X-User-Lock-Type: <owner type>" when locking); 200 means done, 423 locked by someone
/// else. The app password handed out by the server is kept in the keychain under
/// keychainKey(url, davUser + "_app-password", id); the app token is revoked with
/// DELETE "/ocs/v2.php/core/apppassword".
class VANDRASYNC_EXPORT Account
    : public QObject
    , public JobAccount {
    Q_OBJECT
    Q_MOC_INCLUDE(<QAuthenticator>)
    Q_PROPERTY(QString id READ id CONSTANT)
    Q_PROPERTY(QString davUser READ davUser WRITE setDavUser NOTIFY davUserChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY accountChangedDisplayName)
    Q_PROPERTY(QString prettyName READ prettyName NOTIFY prettyNameChanged)
    Q_PROPERTY(QUrl url READ url WRITE setUrl NOTIFY urlChanged)

public:
    /// Per-direction bandwidth setting. Limits are in KBytes/s.
    enum class AccountNetworkTransferLimitSetting {
        LegacyGlobalLimit = -2, // use the old global setting (migrated at restore)
        AutoLimit = -1,
        NoLimit = 0,
        ManualLimit = 1,
    };
    Q_ENUM(AccountNetworkTransferLimitSetting)

    /// Lock requests use the engine's lock enums (0 unlocked / 1 locked; owner 0 user, 1 app,
    /// 2 token, that is a lock made by this client).
    using LockStatus = SyncFileItemEnums::LockStatus;
    using LockOwnerType = SyncFileItemEnums::LockOwnerType;

    /// The oldest server version (major.minor.patch) this client supports.
    static constexpr int minimumSupportedServerVersion = 0x140000; // 20.0.0

    /// A new account with no id, URL or credentials, and none of the services AccountFactory
    /// attaches.
    static AccountPtr create();
    ~Account() override;

    AccountPtr sharedFromThis();

    // Identity and URLs
    QString id() const;
    void setId(const QString &id);
    QUrl url() const override;
    void setUrl(const QUrl &url);
    QString davUser() const;
    void setDavUser(const QString &user);
    QString davDisplayName() const;
    void setDavDisplayName(const QString &name);
    /// "user@host" (with ":port" for a port other than 80 and 443).
    QString displayName() const;
    /// The DAV display name, else the DAV user, else displayName().
    QString prettyName() const;
    /// prettyName() followed by the host in brackets; for shortcuts and menus.
    QString shortcutName() const;
    /// The DAV user, "@", the host, and ":port" when the URL has a port other than 80 and 443.
    QString userIdAtHostWithPort() const;
    /// The user's WebDAV root relative to the server: "/remote.php/dav/files/<davUser>/".
    QString davPath() const;
    /// The same without the trailing slash.
    QString davPathRoot() const;
    static QString davPathBase();
    /// url() with davPath() appended.
    QUrl davUrl() const override;
    /// The browser link to a file by its numeric id ("/index.php/f/<id>").
    QUrl deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const;

    bool isPublicShareLink() const;
    void setIsPublicShareLink(bool isPublicShareLink);
    QUrl publicShareLinkUrl() const;
    void setPublicShareLinkUrl(const QUrl &url);

    // Server
    QString serverVersion() const;
    void setServerVersion(const QString &version);
    /// major * 0x10000 + minor * 0x100 + patch; 0 when unknown or unparsable.
    int serverVersionInt() const;
    static constexpr int makeServerVersion(int major, int minor, int patch)
    {
        return (major << 16) + (minor << 8) + patch;
    }
    /// True when the version is known and older than minimumSupportedServerVersion.
    bool serverVersionUnsupported() const;
    bool serverHasValidSubscription() const;
    void setServerHasValidSubscription(bool valid);
    bool isUsernamePrefillSupported() const;
    bool serverHasMountRootProperty() const;
    bool secureFileDropSupported() const;
    /// Whether the last request that reported it went over HTTP/2.
    bool isHttp2Supported() const;
    void setHttp2Supported(bool value);

    QColor serverColor() const;
    void setServerColor(const QColor &color);
    QColor serverTextColor() const;
    void setServerTextColor(const QColor &color);
    QColor headerColor() const;
    QColor headerTextColor() const;
    QColor accentColor() const;

    bool skipE2eeMetadataChecksumValidation() const;
    void setSkipE2eeMetadataChecksumValidation(bool skip);
    bool isRemoteWipeRequested() const;
    void setRemoteWipeRequested(bool requested);

    QImage avatar() const;
    void setAvatar(const QImage &image);

    // Credentials
    AbstractCredentials *credentials() const override;
    /// Takes ownership; replaces the network access manager with one the credentials make.
    void setCredentials(AbstractCredentials *credentials);
    /// Value of "<authType>_<key>", else of "<key>"; invalid without credentials.
    QVariant credentialSetting(const QString &key) const;
    /// Sets "<authType>_<key>"; nothing without credentials. Never pass a secret here: the map is
    /// written to the settings file.
    void setCredentialSetting(const QString &key, const QVariant &value);
    /// The whole map as stored in the settings file.
    QVariantMap credentialSettings() const;
    void setCredentialSettings(const QVariantMap &settings);
    /// The credentials' user, else the stored "user" credential setting.
    QString userFromCredentials() const;

    /// Stores the app password in the keychain once per account (only for an account with id).
    void writeAppPasswordOnce(const QString &appPassword);
    /// Reads the app password from the keychain; emits appPasswordRetrieved (empty on failure).
    void retrieveAppPassword();
    void deleteAppPassword();
    /// Revokes the app token on the server.
    void deleteAppToken();
    /// Called by jobs that met a credential failure: emits invalidCredentials and retrieves the app
    /// password for the remote wipe check.
    void handleInvalidCredentials() override;
    /// Asks for a terms-of-service check (termsOfServiceNeedToBeChecked).
    void handleTermsOfServiceNotSigned() override;

    // Network
    QNetworkAccessManager *networkAccessManager() const;
    QSharedPointer<QNetworkAccessManager> sharedNetworkAccessManager() const override;
    /// Makes a new network access manager from the credentials, keeping the cookie jar.
    void resetNetworkAccessManager();
    void clearQNAMCache();

    /// Sends a request with the account's network access manager and SSL configuration; the URL
    /// replaces the request's own. Not following redirects.
    QNetworkReply *sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request = QNetworkRequest(),
        QIODevice *data = nullptr) override;
    QNetworkReply *sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request,
        const QByteArray &data);
    /// A started job for the request; it reports finishedSignal once and deletes itself.
    SimpleNetworkJob *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request = QNetworkRequest(),
        QIODevice *data = nullptr);
    SimpleNetworkJob *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request,
        const QByteArray &data);

    // TLS
    void setSslConfiguration(const QSslConfiguration &config);
    /// The account's configuration; a default one (TLS 1.2 or later) is made on first use.
    QSslConfiguration getOrCreateSslConfig();
    QList<QSslCertificate> approvedCerts() const;
    void setApprovedCerts(const QList<QSslCertificate> &certs);
    void addApprovedCerts(const QList<QSslCertificate> &certs);
    void resetRejectedCertificates();
    /// Takes ownership.
    void setSslErrorHandler(AbstractSslErrorHandler *handler);
    /// TLS details of the last checked connection to the server (for the certificate button).
    QSslCipher sessionCipher() const;
    /// Empty when the server supports no session resumption.
    QByteArray sessionTicket() const;
    /// The server's certificate first, then its issuers.
    QList<QSslCertificate> peerCertificateChain() const;
    /// Takes the three above from a reply's configuration.
    void setSslSessionInfo(const QSslConfiguration &connectionConfiguration);
    /// Takes them from a finished reply of Qt's layer or of the transfer thread.
    void setSslSessionInfo(QNetworkReply *reply);

    // Cookies
    QString cookieJarPath() const;
    void clearCookieJar();

    // Proxy
    QNetworkProxy::ProxyType proxyType() const;
    void setProxyType(QNetworkProxy::ProxyType type);
    QString proxyHostName() const;
    void setProxyHostName(const QString &host);
    int proxyPort() const;
    void setProxyPort(int port);
    bool proxyNeedsAuth() const;
    void setProxyNeedsAuth(bool needsAuth);
    QString proxyUser() const;
    void setProxyUser(const QString &user);
    QString proxyPassword() const;
    void setProxyPassword(const QString &password);
    void setProxySettings(QNetworkProxy::ProxyType type, const QString &host, int port, bool needsAuth,
        const QString &user, const QString &password);

    // Bandwidth
    AccountNetworkTransferLimitSetting uploadLimitSetting() const;
    void setUploadLimitSetting(AccountNetworkTransferLimitSetting setting);
    AccountNetworkTransferLimitSetting downloadLimitSetting() const;
    void setDownloadLimitSetting(AccountNetworkTransferLimitSetting setting);
    unsigned int uploadLimit() const;
    void setUploadLimit(unsigned int kbytesPerSecond);
    unsigned int downloadLimit() const;
    void setDownloadLimit(unsigned int kbytesPerSecond);

    // Capabilities and services
    const Capabilities &capabilities() const;
    void setCapabilities(const QVariantMap &capabilities);
    /// Fetches the direct-editing editors when the ETag changed since the last fetch.
    void fetchDirectEditors(const QUrl &directEditingUrl, const QString &directEditingETag);
    QByteArray encryptionCertificateFingerprint() const;
    void setEncryptionCertificateFingerprint(const QByteArray &fingerprint);

    /// Takes ownership of the services made for this account; deletes them before anything else.
    void setServices(std::unique_ptr<AccountServices> services);
    /// The push channel; null unless the server's capabilities offer push notifications.
    PushNotifications *pushNotifications() const;
    /// Opens the push channel when the capabilities offer one and it is not up yet; drops it
    /// (pushNotificationsDisabled) when they no longer do.
    void trySetupPushNotifications();
    /// Made with the account (AccountFactory) and owned by it; null for a bare account.
    UserStatusConnector *userStatusConnector() const;
    ClientSideEncryption *e2e() const;
    void setE2eEncryptionKeysGenerationAllowed(bool allowed = true);
    bool e2eEncryptionKeysGenerationAllowed() const;
    void setAskUserForMnemonic(bool ask);
    bool askUserForMnemonic() const;

    // File locks
    /// Locks or unlocks a file on the server; reports lockFileSuccess or lockFileError. A second
    /// request of the same kind for a path still in progress is ignored.
    void setLockFileState(const QString &serverRelativePath, const QString &remoteSyncPathWithTrailingSlash,
        const QString &localSyncPath, const QString &etag, SyncJournalDb *journal, LockStatus lockStatus,
        LockOwnerType lockOwnerType);
    /// The journal's lock state of a folder-relative path.
    LockStatus fileLockStatus(SyncJournalDb *journal, const QString &folderRelativePath) const;
    /// True when the file is locked by this user with a lock this client may lift.
    bool fileCanBeUnlocked(SyncJournalDb *journal, const QString &folderRelativePath) const;

    /// Counts one problem of the given kind and announces it with clientStatusReported().
    void reportClientStatus(Kiv::ClientStatusReportingStatus status);
    int clientStatusCount(Kiv::ClientStatusReportingStatus status) const;

signals:
    void clientStatusReported(Kiv::ClientStatusReportingStatus status);
    void urlChanged();
    void davUserChanged();
    void prettyNameChanged();
    void accountChangedDisplayName();
    void accountChangedAvatar();
    void serverVersionChanged(Kiv::Account *account, const QString &newVersion, const QString &oldVersion);
    void capabilitiesChanged();
    void networkLimitsChanged();
    void wantsAccountSaved(Kiv::AccountPtr account);
    void wantsFoldersSynced();
    void proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);
    void invalidCredentials();
    void credentialsFetched(Kiv::AbstractCredentials *credentials);
    void credentialsAsked(Kiv::AbstractCredentials *credentials);
    void appPasswordRetrieved(const QString &appPassword);
    /// A keychain operation of the account failed; the text is for the user.
    void keychainError(const QString &message);
    void lockFileSuccess();
    void lockFileError(const QString &errorMessage);
    void pushNotificationsReady(Kiv::Account *account);
    void pushNotificationsDisabled(Kiv::Account *account);
    void serverUserStatusChanged();
    void userStatusChanged();
    void termsOfServiceNeedToBeChecked();
    void rootFolderQuotaChanged(qint64 usedBytes, qint64 availableBytes);
    void userCertificateNeedsMigrationChanged();

public slots:
    void slotHandleSslErrors(QNetworkReply *reply, const QList<QSslError> &errors);

private:
    Account(QObject *parent = nullptr);
    void setSharedThis(const AccountPtr &sharedThis);
    void applyProxy();
    void updateCredentialOrigin();
    QString appPasswordKeychainKey() const;

    QWeakPointer<Account> _sharedThis;
    QHash<int, int> _clientStatusCounts;
    QString _id;
    QUrl _url;
    QString _davUser;
    QString _davDisplayName;
    bool _isPublicShareLink = false;
    QUrl _publicShareLinkUrl;
    QString _serverVersion;
    bool _serverHasValidSubscription = false;
    bool _http2Supported = false;
    QColor _serverColor;
    QColor _serverTextColor;
    bool _skipE2eeMetadataChecksumValidation = false;
    bool _remoteWipeRequested = false;
    bool _e2eEncryptionKeysGenerationAllowed = false;
    bool _askUserForMnemonic = false;
    QImage _avatar;
    QByteArray _encryptionCertificateFingerprint;

    std::unique_ptr<AppPasswordKeychain> _appPasswordKeychain;
    std::unique_ptr<FileLockRequests> _fileLocks;
    std::unique_ptr<AbstractCredentials> _credentials;
    QVariantMap _credentialSettings;
    QSharedPointer<QNetworkAccessManager> _networkAccessManager;

    // Made on first use: constructing one loads the TLS back end, which a start need not wait for.
    std::optional<QSslConfiguration> _sslConfiguration;
    QList<QSslCertificate> _approvedCerts;
    QList<QSslCertificate> _rejectedCertificates;
    std::unique_ptr<AbstractSslErrorHandler> _sslErrorHandler;
    QSslCipher _sessionCipher;
    QByteArray _sessionTicket;
    QList<QSslCertificate> _peerCertificateChain;

    QNetworkProxy::ProxyType _proxyType = QNetworkProxy::DefaultProxy;
    QString _proxyHostName;
    int _proxyPort = 0;
    bool _proxyNeedsAuth = false;
    QString _proxyUser;
    QString _proxyPassword;

    AccountNetworkTransferLimitSetting _uploadLimitSetting = AccountNetworkTransferLimitSetting::NoLimit;
    AccountNetworkTransferLimitSetting _downloadLimitSetting = AccountNetworkTransferLimitSetting::NoLimit;
    unsigned int _uploadLimit = 0;
    unsigned int _downloadLimit = 0;

    Capabilities _capabilities;
    QString _lastDirectEditingETag;

    std::unique_ptr<AccountServices> _services;
};

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::AccountPtr)
