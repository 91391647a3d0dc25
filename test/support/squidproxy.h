#pragma once

#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace Kiv::Test {

/// A real HTTP proxy for tests: squid on 127.0.0.1, run as a child process with its configuration, log
/// and (memory-only) cache in its own temporary folder. It wants Basic authentication of user() and
/// password(), checked by squid's basic_ncsa_auth helper against an htpasswd file. Host names added
/// with addHost() resolve only inside the proxy, so a server under such a name is reachable only
/// through it.
class SquidProxy {
public:
    explicit SquidProxy(const QString &user = QStringLiteral("puser"),
        const QString &password = QStringLiteral("ppass"));
    ~SquidProxy();
    SquidProxy(const SquidProxy &) = delete;
    SquidProxy &operator=(const SquidProxy &) = delete;

    /// Lets the proxy resolve name to address (call before start()).
    void addHost(const QString &name, const QString &address = QStringLiteral("127.0.0.1"));

    /// Starts the proxy and waits until it accepts connections; the error text says why it failed.
    bool start(QString *error = nullptr);
    void stop();

    quint16 port() const { return _port; }
    QString user() const { return _user; }
    QString password() const { return _password; }

    /// One entry of the access log: the HTTP status the proxy answered, the method, the URL (host and
    /// port for CONNECT) and the user it accepted ("-" for none).
    struct Entry {
        int status = 0;
        QString method;
        QString url;
        QString user;
    };
    /// What the proxy answered so far, oldest first; connections that sent no request are left out.
    QList<Entry> accessLog() const;
    /// The number of entries with this status.
    int count(int status) const;

private:
    QTemporaryDir _dir;
    QProcess _process;
    QString _user;
    QString _password;
    QMap<QString, QString> _hosts;
    quint16 _port = 0;
};

} // namespace Kiv::Test
