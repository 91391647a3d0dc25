#include "account/account.h"

#include "account/abstractsslerrorhandler.h"
#include "account/accountservices.h"
#include "account/directeditor.h"
#include "network/abstractcredentials.h"
#include "network/accessmanager.h"
#include "network/simplenetworkjob.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrlQuery>

namespace Kiv {

Q_LOGGING_CATEGORY(lcAccount, "corvane.sync.account", QtInfoMsg)

namespace {
QString portSuffix(const QUrl &url)
{
    const int port = url.port();
    if (port < 1 || port == 80 || port == 443)
        return {};
    return QLatin1Char(':') + QString::number(port);
}
} // namespace

Account::Account(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<AccountPtr>("AccountPtr");
    qRegisterMetaType<Kiv::AccountPtr>("Kiv::AccountPtr");
}

AccountPtr Account::create()
{
    AccountPtr account(new Account);
    account->setSharedThis(account);
    // Until credentials are set the account talks through a manager that adds none.
    account->_networkAccessManager = QSharedPointer<QNetworkAccessManager>(new AccessManager, &QObject::deleteLater);
    account->resetNetworkAccessManager();
    return account;
}

Account::~Account()
{
    // Before the members the push channel reads while closing its socket.
    _services.reset();
}

void Account::setSharedThis(const AccountPtr &sharedThis)
{
    _sharedThis = sharedThis.toWeakRef();
}

AccountPtr Account::sharedFromThis()
{
    return _sharedThis.toStrongRef();
}

// Identity and URLs

QString Account::id() const
{
    return _id;
}

void Account::setId(const QString &id)
{
    _id = id;
}

QUrl Account::url() const
{
    return _url;
}

void Account::setUrl(const QUrl &url)
{
    if (_url == url)
        return;
    _url = url;
    updateCredentialOrigin();
    emit urlChanged();
    emit accountChangedDisplayName();
    emit prettyNameChanged();
}

QString Account::davUser() const
{
    return _davUser.isEmpty() && _credentials ? _credentials->user() : _davUser;
}

void Account::setDavUser(const QString &user)
{
    if (_davUser == user)
        return;
    _davUser = user;
    emit davUserChanged();
    emit prettyNameChanged();
}

QString Account::davDisplayName() const
{
    return _davDisplayName;
}

void Account::setDavDisplayName(const QString &name)
{
    if (_davDisplayName == name)
        return;
    _davDisplayName = name;
    emit accountChangedDisplayName();
    emit prettyNameChanged();
}

QString Account::displayName() const
{
    const QString user = _credentials ? _credentials->user() : davUser();
    return QStringLiteral("%1@%2").arg(user, _url.host()) + portSuffix(_url);
}

QString Account::prettyName() const
{
    if (!_davDisplayName.isEmpty())
        return _davDisplayName;
    if (!davUser().isEmpty())
        return davUser();
    return displayName();
}

QString Account::shortcutName() const
{
    return QStringLiteral("%1 (%2)").arg(prettyName(), _url.host());
}

QString Account::userIdAtHostWithPort() const
{
    return davUser() + QLatin1Char('@') + _url.host(QUrl::FullyDecoded) + portSuffix(_url);
}

QString Account::davPathBase()
{
    return QStringLiteral("/remote.php/dav/files");
}

QString Account::davPath() const
{
    return davPathRoot() + QLatin1Char('/');
}

QString Account::davPathRoot() const
{
    return davPathBase() + QLatin1Char('/') + davUser();
}

QUrl Account::davUrl() const
{
    QUrl url = _url;
    QString path = url.path();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + davPath());
    return url;
}

QUrl Account::deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const
{
    QUrl url = _url;
    QString path = url.path();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/index.php/f/")
        + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(numericFileId))));
    return url;
}

bool Account::isPublicShareLink() const
{
    return _isPublicShareLink;
}

void Account::setIsPublicShareLink(bool isPublicShareLink)
{
    _isPublicShareLink = isPublicShareLink;
}

QUrl Account::publicShareLinkUrl() const
{
    return _publicShareLinkUrl;
}

void Account::setPublicShareLinkUrl(const QUrl &url)
{
    _publicShareLinkUrl = url;
}

// Server

QString Account::serverVersion() const
{
    return _serverVersion;
}

void Account::setServerVersion(const QString &version)
{
    if (version == _serverVersion)
        return;
    const QString oldVersion = _serverVersion;
    _serverVersion = version;
    emit serverVersionChanged(this, version, oldVersion);
}

int Account::serverVersionInt() const
{
    // "MAJOR.MINOR.PATCH[.BUILD]"; anything else counts as unknown.
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)\\.(\\d+)\\.(\\d+)(?:\\.\\d+)*$"));
    const auto match = pattern.match(_serverVersion.trimmed());
    if (!match.hasMatch())
        return 0;
    const int major = match.captured(1).toInt();
    const int minor = match.captured(2).toInt();
    const int patch = match.captured(3).toInt();
    if (major > 0x7f || minor > 0xff || patch > 0xff)
        return 0;
    return makeServerVersion(major, minor, patch);
}

bool Account::serverVersionUnsupported() const
{
    const int version = serverVersionInt();
    return version != 0 && version < minimumSupportedServerVersion;
}

bool Account::serverHasValidSubscription() const
{
    return _serverHasValidSubscription;
}

void Account::setServerHasValidSubscription(bool valid)
{
    _serverHasValidSubscription = valid;
}

bool Account::isUsernamePrefillSupported() const
{
    return serverVersionInt() >= makeServerVersion(24, 0, 7);
}

bool Account::serverHasMountRootProperty() const
{
    return serverVersionInt() >= makeServerVersion(22, 0, 0);
}

bool Account::secureFileDropSupported() const
{
    return serverVersionInt() >= makeServerVersion(26, 0, 0) && _capabilities.clientSideEncryptionAvailable()
        && _capabilities.clientSideEncryptionVersion() >= 1.2;
}

bool Account::isHttp2Supported() const
{
    return _http2Supported;
}

void Account::setHttp2Supported(bool value)
{
    _http2Supported = value;
}

QColor Account::serverColor() const
{
    return _serverColor;
}

void Account::setServerColor(const QColor &color)
{
    _serverColor = color;
}

QColor Account::serverTextColor() const
{
    return _serverTextColor;
}

void Account::setServerTextColor(const QColor &color)
{
    _serverTextColor = color;
}

QColor Account::headerColor() const
{
    return _serverColor.isValid() ? _serverColor : QColor(0x00, 0x82, 0xc9);
}

QColor Account::headerTextColor() const
{
    return _serverTextColor.isValid() ? _serverTextColor : QColor(Qt::white);
}

QColor Account::accentColor() const
{
    // The header colour, darkened until text on it stays readable.
    QColor accent = headerColor();
    if (accent.lightnessF() > 0.6)
        accent = accent.darker(130);
    return accent;
}

bool Account::skipE2eeMetadataChecksumValidation() const
{
    return _skipE2eeMetadataChecksumValidation;
}

void Account::setSkipE2eeMetadataChecksumValidation(bool skip)
{
    _skipE2eeMetadataChecksumValidation = skip;
}

bool Account::isRemoteWipeRequested() const
{
    return _remoteWipeRequested;
}

void Account::setRemoteWipeRequested(bool requested)
{
    _remoteWipeRequested = requested;
}

QImage Account::avatar() const
{
    return _avatar;
}

void Account::setAvatar(const QImage &image)
{
    _avatar = image;
    emit accountChangedAvatar();
}

// Capabilities and services

const Capabilities &Account::capabilities() const
{
    return _capabilities;
}

void Account::setCapabilities(const QVariantMap &capabilities)
{
    _capabilities = Capabilities(capabilities);
    emit capabilitiesChanged();
    trySetupPushNotifications();
}

void Account::fetchDirectEditors(const QUrl &directEditingUrl, const QString &directEditingETag)
{
    if (directEditingUrl.isEmpty() || directEditingETag.isEmpty())
        return;
    if (!_lastDirectEditingETag.isEmpty() && _lastDirectEditingETag == directEditingETag
        && !_capabilities.directEditors().isEmpty())
        return;

    QUrl url = directEditingUrl;
    if (url.isRelative()) {
        QUrl base = _url;
        QString path = base.path();
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        base.setPath(path + QLatin1Char('/') + url.path());
        url = base;
    }
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    url.setQuery(query);
    QNetworkRequest request;
    request.setRawHeader("OCS-APIREQUEST", "true");
    auto *job = sendRequest("GET", url, request);
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this, directEditingETag](QNetworkReply *reply) {
        if (reply->error() != QNetworkReply::NoError) {
            qCWarning(lcAccount) << "Fetching direct editors failed:" << reply->error();
            return;
        }
        const QJsonObject data = QJsonDocument::fromJson(reply->readAll())
                                     .object()
                                     .value(QLatin1String("ocs"))
                                     .toObject()
                                     .value(QLatin1String("data"))
                                     .toObject();
        const QJsonObject editors = data.value(QLatin1String("editors")).toObject();
        for (auto it = editors.constBegin(); it != editors.constEnd(); ++it) {
            const QJsonObject editor = it.value().toObject();
            auto *directEditor = new DirectEditor(editor.value(QLatin1String("id")).toString(),
                editor.value(QLatin1String("name")).toString());
            for (const QJsonValue &mime : editor.value(QLatin1String("mimetypes")).toArray())
                directEditor->addMimetype(mime.toString().toLatin1());
            for (const QJsonValue &mime : editor.value(QLatin1String("optionalMimetypes")).toArray())
                directEditor->addOptionalMimetype(mime.toString().toLatin1());
            _capabilities.addDirectEditor(directEditor);
        }
        _lastDirectEditingETag = directEditingETag;
    });
}

QByteArray Account::encryptionCertificateFingerprint() const
{
    return _encryptionCertificateFingerprint;
}

void Account::setEncryptionCertificateFingerprint(const QByteArray &fingerprint)
{
    if (_encryptionCertificateFingerprint == fingerprint)
        return;
    _encryptionCertificateFingerprint = fingerprint;
    emit wantsAccountSaved(sharedFromThis());
}

AccountServices::~AccountServices() = default;

void Account::setServices(std::unique_ptr<AccountServices> services)
{
    _services = std::move(services);
}

PushNotifications *Account::pushNotifications() const
{
    return _services ? _services->pushNotifications() : nullptr;
}

void Account::trySetupPushNotifications()
{
    if (_services)
        _services->trySetupPushNotifications();
}

UserStatusConnector *Account::userStatusConnector() const
{
    return _services ? _services->userStatusConnector() : nullptr;
}

ClientSideEncryption *Account::e2e() const
{
    return _services ? _services->e2e() : nullptr;
}

void Account::setE2eEncryptionKeysGenerationAllowed(bool allowed)
{
    _e2eEncryptionKeysGenerationAllowed = allowed;
}

bool Account::e2eEncryptionKeysGenerationAllowed() const
{
    return _e2eEncryptionKeysGenerationAllowed;
}

void Account::setAskUserForMnemonic(bool ask)
{
    _askUserForMnemonic = ask;
}

bool Account::askUserForMnemonic() const
{
    return _askUserForMnemonic;
}

// Client status

void Account::reportClientStatus(ClientStatusReportingStatus status)
{
    ++_clientStatusCounts[int(status)];
    qCInfo(lcAccount) << "Client status reported" << int(status);
    emit clientStatusReported(status);
}

int Account::clientStatusCount(ClientStatusReportingStatus status) const
{
    return _clientStatusCounts.value(int(status));
}

} // namespace Kiv
