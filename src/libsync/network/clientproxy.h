#pragma once

#include "vandrasynclib.h"

#include <QObject>
#include <QString>

#include <functional>

class QNetworkProxy;
class QSettings;
class QUrl;

namespace Kiv {

/// The application-wide proxy from the configuration (ConfigFile's "Proxy/*" keys): the system's proxy
/// (type 0), none (2), or an HTTP (3) or SOCKS 5 (1) proxy of the user's choosing. The proxy password is
/// never read from or written to the settings file; it is supplied on demand (proxy authentication).
class VANDRASYNC_EXPORT ClientProxy : public QObject {
    Q_OBJECT

public:
    explicit ClientProxy(QObject *parent = nullptr);

    /// The configuration asks for the system's proxy.
    static bool isUsingSystemDefault();
    /// Looks up the system's proxy for `url` on a worker thread and calls `slot` of `receiver` on the
    /// receiver's thread; nothing is called once it is gone.
    template <typename Receiver>
    static void lookupSystemProxyAsync(const QUrl &url, Receiver *receiver,
        void (Receiver::*slot)(const QNetworkProxy &))
    {
        lookupSystemProxyAsync(url, receiver,
            std::function<void(const QNetworkProxy &)>(
                [receiver, slot](const QNetworkProxy &proxy) { (receiver->*slot)(proxy); }));
    }
    /// The same with a function run in `receiver`'s context.
    static void lookupSystemProxyAsync(const QUrl &url, QObject *receiver,
        std::function<void(const QNetworkProxy &)> done);
    /// "type host:port" for logs; never the password.
    static QString printQNetworkProxy(const QNetworkProxy &proxy);
    /// Takes the proxy keys of another settings object (a legacy client's) into the configuration.
    void saveProxyConfigurationFromSettings(const QSettings &settings);
    /// Drops the global proxy settings older versions kept (the accounts hold their own now); the proxy
    /// credentials of the "Proxy/Credentials" group stay.
    static void cleanupGlobalNetworkConfiguration();

public slots:
    void setupQtProxyFromConfig();
};

} // namespace Kiv
