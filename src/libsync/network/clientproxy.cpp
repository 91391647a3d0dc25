/*
 * Applies the configured proxy to the whole application and looks up the system's proxy without
 * blocking the caller. setupQtProxyFromConfig() reads ConfigFile and sets Qt's global proxy state,
 * so it has to run again after the configuration changes. A lookup runs on the global thread pool
 * and comes back through a queued signal of a small carrier object. The remaining methods move
 * proxy keys into the configuration or remove them from the settings.
 */
#include "network/clientproxy.h"

#include "config/configfile.h"
#include "config/logcategories.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSettings>
#include <QThreadPool>
#include <QUrl>

namespace Kiv {

namespace {

// Carries one lookup result from the worker thread to the receiver's thread; lives in the caller's thread.
class SystemProxyLookup : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void systemProxyLookedUp(const QNetworkProxy &proxy);
};

// A stored number may be anything, so it is not cast unchecked: 0, the caching kinds and unknown
// values such as 99 become DefaultProxy, which means the system's proxy here.
QNetworkProxy::ProxyType toProxyType(int value)
{
    switch (value) {
    case QNetworkProxy::Socks5Proxy:
    case QNetworkProxy::NoProxy:
    case QNetworkProxy::HttpProxy:
        return static_cast<QNetworkProxy::ProxyType>(value);
    default:
        return QNetworkProxy::DefaultProxy;
    }
}

} // namespace

ClientProxy::ClientProxy(QObject *parent)
    : QObject(parent)
{
}

bool ClientProxy::isUsingSystemDefault()
{
    return toProxyType(ConfigFile().proxyType()) == QNetworkProxy::DefaultProxy;
}

QString ClientProxy::printQNetworkProxy(const QNetworkProxy &proxy)
{
    QString typeName;
    switch (proxy.type()) {
    case QNetworkProxy::DefaultProxy:
        typeName = QStringLiteral("DefaultProxy");
        break;
    case QNetworkProxy::Socks5Proxy:
        typeName = QStringLiteral("Socks5Proxy");
        break;
    case QNetworkProxy::NoProxy:
        typeName = QStringLiteral("NoProxy");
        break;
    case QNetworkProxy::HttpProxy:
        typeName = QStringLiteral("HttpProxy");
        break;
    case QNetworkProxy::HttpCachingProxy:
        typeName = QStringLiteral("HttpCachingProxy");
        break;
    case QNetworkProxy::FtpCachingProxy:
        typeName = QStringLiteral("FtpCachingProxy");
        break;
    }
    return QStringLiteral("%1 %2:%3").arg(typeName, proxy.hostName()).arg(proxy.port());
}

void ClientProxy::setupQtProxyFromConfig()
{
    const ConfigFile cfg;
    const auto type = toProxyType(cfg.proxyType());
    switch (type) {
    case QNetworkProxy::NoProxy:
        qCInfo(lcClientProxy) << "Set proxy configuration to use no proxy";
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        break;
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::Socks5Proxy: {
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy proxy(type, cfg.proxyHostName(), static_cast<quint16>(cfg.proxyPort()));
        // The user name alone is set; with no password in it, the proxy's challenge has to be
        // answered later.
        if (cfg.proxyNeedsAuth())
            proxy.setUser(cfg.proxyUser());
        qCInfo(lcClientProxy) << "Set proxy configuration to" << printQNetworkProxy(proxy);
        QNetworkProxy::setApplicationProxy(proxy);
        break;
    }
    default:
        qCInfo(lcClientProxy) << "Set proxy configuration to use the system configuration";
        // Enabling the system configuration resets an application proxy set before, so that call
        // comes last.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        break;
    }
}

void ClientProxy::lookupSystemProxyAsync(const QUrl &url, QObject *receiver,
    std::function<void(const QNetworkProxy &)> done)
{
    if (!receiver || !done)
        return;
    // A queued connection stores the argument in an event, which needs the type to be registered.
    qRegisterMetaType<QNetworkProxy>("QNetworkProxy");
    auto *carrier = new SystemProxyLookup;
    // The connection dies with the receiver, so a late result reaches nobody.
    QObject::connect(carrier, &SystemProxyLookup::systemProxyLookedUp, receiver, std::move(done), Qt::QueuedConnection);
    // The lookup can block, so it runs on a pool thread. The carrier stays in the caller's thread:
    // the signal crosses over as a queued event, and deleteLater() leaves the deletion to the
    // event loop of the caller's thread.
    QThreadPool::globalInstance()->start([carrier, url] {
        const auto proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
        // An empty answer is passed on as NoProxy, so the receiver gets a definite result.
        const QNetworkProxy proxy = proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
        emit carrier->systemProxyLookedUp(proxy);
        carrier->deleteLater();
    });
}

void ClientProxy::saveProxyConfigurationFromSettings(const QSettings &settings)
{
    ConfigFile cfg;
    // The current configuration is the fallback for each key, so a key the other settings lack
    // keeps its present value.
    const int type = settings.value(QLatin1String(ConfigFile::proxyTypeC), cfg.proxyType()).toInt();
    cfg.setProxyType(type, settings.value(QLatin1String(ConfigFile::proxyHostC), cfg.proxyHostName()).toString(),
        settings.value(QLatin1String(ConfigFile::proxyPortC), cfg.proxyPort()).toInt(),
        settings.value(QLatin1String(ConfigFile::proxyNeedsAuthC), cfg.proxyNeedsAuth()).toBool(),
        settings.value(QLatin1String(ConfigFile::proxyUserC), cfg.proxyUser()).toString());
}

void ClientProxy::cleanupGlobalNetworkConfiguration()
{
    const auto settings = ConfigFile::settingsWithGroup(QString());
    for (const char *key : {ConfigFile::proxyTypeC, ConfigFile::proxyHostC, ConfigFile::proxyPortC,
             ConfigFile::proxyNeedsAuthC, ConfigFile::proxyUserC}) {
        settings->remove(QLatin1String(key));
    }
    // The removals are written out here, so that status() can tell whether writing worked.
    settings->sync();
    if (settings->status() != QSettings::NoError)
        qCWarning(lcClientProxy) << "Could not remove the global proxy settings, status" << settings->status();
}

} // namespace Kiv

#include "clientproxy.moc"
