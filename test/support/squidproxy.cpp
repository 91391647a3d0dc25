/*
 * Runs a squid process for a test and reads its access log back. start() picks a port, writes the
 * password, hosts and configuration files into the temporary folder, launches squid and polls the
 * port until a connection succeeds. Hosts are read from the map only in start(), so later
 * additions do not reach a running proxy. accessLog() parses the log file anew on each call, and
 * count() builds on it.
 */
#include "squidproxy.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace Kiv::Test {

namespace {

// Port 0 makes the system choose a free port. The probe stops listening when it is destroyed on
// return, which leaves the port for squid to bind. 0 means that listening failed.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

} // namespace

SquidProxy::SquidProxy(const QString &user, const QString &password)
    : _user(user)
    , _password(password)
{
}

SquidProxy::~SquidProxy()
{
    // Gives squid an orderly end while the members still exist; afterwards _dir removes the folder
    // squid writes to.
    stop();
}

void SquidProxy::addHost(const QString &name, const QString &address)
{
    _hosts.insert(name, address);
}

bool SquidProxy::start(QString *error)
{
    // Returns false in every case, so a failing step can report and leave in one statement; error
    // may be null.
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (!_dir.isValid())
        return fail(QStringLiteral("no temporary folder"));
    _port = freePort();
    if (_port == 0)
        return fail(QStringLiteral("no free port"));

    const QString root = _dir.path();
    QProcess htpasswd;
    // -c creates the file and -b takes the password from the arguments, so htpasswd does not wait
    // for a prompt.
    htpasswd.start(QStringLiteral("htpasswd"),
        {QStringLiteral("-b"), QStringLiteral("-c"), root + QStringLiteral("/users"), _user, _password});
    if (!htpasswd.waitForFinished(10000) || htpasswd.exitCode() != 0)
        return fail(QStringLiteral("htpasswd failed: ") + QString::fromLocal8Bit(htpasswd.readAllStandardError()));

    // A hosts line has the address first, while the map is keyed by name, hence value before key.
    // Adding a name twice keeps the last address.
    QByteArray hosts = "127.0.0.1 localhost\n";
    for (auto it = _hosts.cbegin(); it != _hosts.cend(); ++it)
        hosts += it.value().toUtf8() + ' ' + it.key().toUtf8() + '\n';

    const QByteArray r = root.toUtf8();
    QByteArray config;
    config += "http_port 127.0.0.1:" + QByteArray::number(_port) + "\n";
    config += "pid_filename " + r + "/squid.pid\n";
    config += "cache deny all\ncache_mem 0 MB\ncache_store_log none\n";
    config += "access_log stdio:" + r + "/access.log squid\ncache_log " + r + "/cache.log\n";
    config += "coredump_dir " + r + "\nnetdb_filename none\npinger_enable off\nvisible_hostname localhost\n";
    config += "hosts_file " + r + "/hosts\n";
    config += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + r + "/users\n";
    config += "auth_param basic realm proxy\nauth_param basic children 2 startup=1\n";
    // Squid applies the first http_access rule that matches, so the allow line must stand before
    // "deny all".
    config += "acl authed proxy_auth REQUIRED\nacl CONNECT method CONNECT\n";
    config += "http_access allow authed\nhttp_access deny all\n";
    // Tests stop it at once; nothing waits for open connections.
    config += "shutdown_lifetime 0 seconds\n";
    if (!writeText(root + QStringLiteral("/hosts"), hosts) || !writeText(root + QStringLiteral("/squid.conf"), config))
        return fail(QStringLiteral("cannot write the configuration"));

    if (::geteuid() == 0) {
        // squid drops root for its own user, which must write the log and the pid file.
        QProcess::execute(QStringLiteral("chmod"), {QStringLiteral("755"), root});
        QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("proxy:proxy"), root});
    }

    _process.setProgram(QStringLiteral("/usr/sbin/squid"));
    // -N keeps squid in the foreground, so _process is the proxy itself and state() and
    // terminate() act on it.
    _process.setArguments({QStringLiteral("-N"), QStringLiteral("-f"), root + QStringLiteral("/squid.conf")});
    // Runs in the child before squid is executed: it asks the kernel for a SIGTERM when the parent
    // thread ends, for a test that dies without reaching the destructor.
    _process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    _process.setStandardOutputFile(root + QStringLiteral("/stdout.log"));
    _process.setStandardErrorFile(root + QStringLiteral("/stderr.log"));
    _process.start();
    if (!_process.waitForStarted(5000))
        return fail(QStringLiteral("squid did not start: ") + _process.errorString());

    // A started process does not listen yet. Each round tries to connect for up to 200 ms and then
    // pauses 50 ms, for about 20 seconds in all.
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (_process.state() != QProcess::Running)
            return fail(QStringLiteral("squid exited; see ") + root + QStringLiteral("/stderr.log"));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _port);
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return fail(QStringLiteral("squid did not listen in time"));
}

QList<SquidProxy::Entry> SquidProxy::accessLog() const
{
    QList<Entry> entries;
    QFile file(_dir.path() + QStringLiteral("/access.log"));
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    // time elapsed client code/status bytes method URL user hierarchy type
    while (!file.atEnd()) {
        // squid pads its columns with spaces; simplified() reduces each run to one, so the indexes
        // hold. In "TCP_DENIED/407 3900 CONNECT files.example:443 -" these are fields 3 to 7.
        const QList<QByteArray> fields = file.readLine().simplified().split(' ');
        // Drops lines too short to hold a user field, such as one only partly written.
        if (fields.size() < 8)
            continue;
        const QByteArray code = fields.at(3);
        // A connection that sent no request (such as start()'s probe) has no status.
        if (code.endsWith("/000"))
            continue;
        // The status is what follows the slash: in "TCP_TUNNEL/200" the slash is at 10, so mid(11)
        // gives "200".
        entries.append({code.mid(code.indexOf('/') + 1).toInt(), QString::fromUtf8(fields.at(5)),
            QString::fromUtf8(fields.at(6)), QString::fromUtf8(fields.at(7))});
    }
    return entries;
}

int SquidProxy::count(int status) const
{
    const auto entries = accessLog();
    return int(
        std::count_if(entries.cbegin(), entries.cend(), [status](const Entry &e) { return e.status == status; }));
}

void SquidProxy::stop()
{
    // Makes a second call harmless, as when a test stops the proxy and the destructor follows.
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.terminate();
    // SIGTERM comes first; a squid still running after 10 seconds is killed.
    if (!_process.waitForFinished(10000)) {
        _process.kill();
        _process.waitForFinished(2000);
    }
}

} // namespace Kiv::Test
