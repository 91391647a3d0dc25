/*
 * Runs a private Apache in a temporary folder: start() picks a port, writes the password file and
 * the configuration, launches the process and polls until the port answers. The document root,
 * password file, logs and lock database share that folder, so servers do not touch each other's
 * state. TLS settings are read only while start() writes the configuration, whereas files and the
 * password can change while the server runs. Run as root, the workers switch to www-data, which is
 * why ownership is handed over before the launch.
 */
#include "davserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace Kiv::Test {

namespace {

// Binds port 0 so that the system picks an unused port. The probe closes when the function
// returns, which frees the port for Apache to bind; 0 means that no port was found.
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

DavServer::DavServer(const QString &user, const QString &password)
    : _user(user)
    , _password(password)
{
}

DavServer::~DavServer()
{
    stop();
}

QUrl DavServer::baseUrl() const
{
    QUrl url;
    // The scheme follows the certificate, so the URL turns to https as soon as setTls() was given
    // one. The port is 0 until start() has chosen it.
    url.setScheme(_certificate.isNull() ? QStringLiteral("http") : QStringLiteral("https"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(_port);
    return url;
}

QString DavServer::davPath() const
{
    return QStringLiteral("/remote.php/dav/files/") + _user;
}

QString DavServer::wwwDir() const
{
    return _dir.path() + QStringLiteral("/www");
}

QString DavServer::dataDir() const
{
    // davPath() begins with a slash and doubles as the path on disk: for user "u" this ends in
    // /www/remote.php/dav/files/u.
    return _dir.path() + QStringLiteral("/www") + davPath();
}

void DavServer::setTls(const QSslCertificate &certificate, const QSslKey &key,
    const QList<QSslCertificate> &clientCertificates)
{
    _certificate = certificate;
    _key = key;
    _clientCertificates = clientCertificates;
}

bool DavServer::start(QString *error)
{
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
    QDir().mkpath(root + QStringLiteral("/run"));
    QDir().mkpath(root + QStringLiteral("/logs"));
    QDir().mkpath(dataDir());

    // -c creates the password file and -b takes the password from the command line, so htpasswd
    // never prompts.
    QProcess htpasswd;
    htpasswd.start(QStringLiteral("htpasswd"),
        {QStringLiteral("-b"), QStringLiteral("-c"), root + QStringLiteral("/users"), _user, _password});
    if (!htpasswd.waitForFinished(10000) || htpasswd.exitCode() != 0)
        return fail(QStringLiteral("htpasswd failed: ") + QString::fromLocal8Bit(htpasswd.readAllStandardError()));

    // Only a root process can change to another user, so the User and Group lines and the change
    // of ownership below depend on this.
    const bool asRoot = ::geteuid() == 0;
    const QByteArray r = root.toUtf8();
    QByteArray config;
    config += "ServerRoot \"" + r + "\"\nServerName 127.0.0.1\nListen 127.0.0.1:" + QByteArray::number(_port) + "\n";
    config += "PidFile " + r + "/run/httpd.pid\nDefaultRuntimeDir " + r + "/run\nErrorLog " + r + "/logs/error.log\n";
    // One name gives both the module's identifier and its file: "dav_fs" becomes dav_fs_module in
    // mod_dav_fs.so.
    for (const char *module : {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file", "auth_basic", "dav",
             "dav_fs", "dav_lock"})
        config += QByteArray("LoadModule ") + module + "_module /usr/lib/apache2/modules/mod_" + module + ".so\n";
    if (asRoot)
        config += "User www-data\nGroup www-data\n";
    // The lock database lies in the run folder because the workers must be able to write it.
    // MaxKeepAliveRequests 0 lifts the limit on requests per connection.
    config += "DAVLockDB " + r + "/run/davlock\nDocumentRoot " + r
        + "/www\nTimeout 30\nKeepAlive On\nMaxKeepAliveRequests 0\n";
    // Since 2.4.53 Apache refuses bodies above 1 GiB unless told otherwise; a sync client uploads larger files.
    config += "LimitRequestBody 0\n";
    // Everything below the document root needs a login; the LocationMatch that follows is merged
    // after Directory sections and so can open single paths again.
    config += "<Directory " + r + "/www>\n  Dav On\n  AuthType Basic\n  AuthName dav\n  AuthUserFile " + r
        + "/users\n  Require valid-user\n</Directory>\n";
    // The server's status and login pages are public, as on a real server: clients probe them
    // before they have credentials.
    config += "<LocationMatch \"^/(status\\.php|index\\.php)\">\n  Require all granted\n</LocationMatch>\n";
    if (!_certificate.isNull()) {
        QByteArray clients;
        for (const QSslCertificate &client : std::as_const(_clientCertificates))
            clients += client.toPem();
        // The file clients.crt is written only when client certificates were given, and only then
        // does the configuration refer to it.
        if (!writeText(root + QStringLiteral("/server.crt"), _certificate.toPem())
            || !writeText(root + QStringLiteral("/server.key"), _key.toPem())
            || (!clients.isEmpty() && !writeText(root + QStringLiteral("/clients.crt"), clients)))
            return fail(QStringLiteral("cannot write the certificates"));
        config += "LoadModule ssl_module /usr/lib/apache2/modules/mod_ssl.so\nSSLEngine on\nSSLCertificateFile " + r
            + "/server.crt\nSSLCertificateKeyFile " + r + "/server.key\n";
        // The client certificates are their own issuers: each is trusted as it is.
        if (!clients.isEmpty())
            config += "SSLVerifyClient require\nSSLVerifyDepth 0\nSSLCACertificateFile " + r + "/clients.crt\n";
    }
    if (!writeText(root + QStringLiteral("/httpd.conf"), config))
        return fail(QStringLiteral("cannot write the configuration"));

    // This has to follow the creation of the folders and precede the launch. The temporary folder
    // is made with access for its owner only, so without the chmod the workers could not reach the
    // files.
    if (asRoot) {
        // The workers run as www-data: they need to enter the folder and own the data.
        QProcess::execute(QStringLiteral("chmod"), {QStringLiteral("755"), root});
        QProcess::execute(QStringLiteral("chown"),
            {QStringLiteral("-R"), QStringLiteral("www-data:www-data"), root + QStringLiteral("/www"),
                root + QStringLiteral("/run")});
    }

    _process.setProgram(QStringLiteral("/usr/sbin/apache2"));
    // In the foreground the server stays the direct child of this process, so state() and
    // terminate() act on Apache itself and not on a launcher that has already exited.
    _process.setArguments({QStringLiteral("-f"), root + QStringLiteral("/httpd.conf"), QStringLiteral("-DFOREGROUND")});
    // Runs in the child before the program starts: the kernel sends it SIGTERM when its parent
    // dies, so a crashed test leaves no server behind.
    _process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start();
    if (!_process.waitForStarted(5000))
        return fail(QStringLiteral("apache2 did not start: ") + _process.errorString());

    // A started process does not listen yet. Each round tries a plain TCP connection for up to 200
    // ms and pauses 50 ms, for about 15 seconds in all; an exited server ends the wait early. With
    // TLS this shows an open port, not a working handshake.
    const QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        if (_process.state() != QProcess::Running)
            return fail(QStringLiteral("apache2 exited; see ") + root + QStringLiteral("/logs/error.log"));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _port);
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return fail(QStringLiteral("apache2 did not listen in time"));
}

bool DavServer::writeServerFile(const QString &urlPath, const QByteArray &contents)
{
    // urlPath must begin with a slash, as it is appended to the document root as it stands. The
    // file belongs to the user running the test.
    const QString path = _dir.path() + QStringLiteral("/www") + urlPath;
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(contents) == contents.size();
}

bool DavServer::setPassword(const QString &password)
{
    QProcess htpasswd;
    // Without -c the existing file is updated in place; Apache reads it when it checks a login, so
    // no restart is needed.
    htpasswd.start(QStringLiteral("htpasswd"),
        {QStringLiteral("-b"), _dir.path() + QStringLiteral("/users"), _user, password});
    if (!htpasswd.waitForFinished(10000) || htpasswd.exitCode() != 0)
        return false;
    // Changed only after htpasswd succeeded, so password() keeps matching the file on failure.
    _password = password;
    return true;
}

// Asks Apache to end and kills it after 5 seconds. Does nothing when no process runs, so the
// destructor may call it after an explicit stop().
void DavServer::stop()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.terminate();
    if (!_process.waitForFinished(5000)) {
        _process.kill();
        _process.waitForFinished(2000);
    }
}

void giveToServerUser(const QString &path)
{
    const passwd *pw = ::getpwnam("www-data");
    if (!pw || ::geteuid() != 0)
        return;
    (void)::lchown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid);
    // The iterator lists only what lies below path, so path itself was handled above. lchown
    // changes a symbolic link and not its target, which may lie outside the folder.
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        (void)::lchown(QFile::encodeName(it.next()).constData(), pw->pw_uid, pw->pw_gid);
}

} // namespace Kiv::Test
