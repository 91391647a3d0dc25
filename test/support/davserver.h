#pragma once

#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

namespace Kiv::Test {

/// A real WebDAV server for tests: Apache httpd with mod_dav on 127.0.0.1, run as a child process with a
/// configuration in its own temporary folder. Files of the user live below dataDir(), served at
/// "/remote.php/dav/files/<user>/" with Basic authentication. A file "status.php" in the folder above
/// the WebDAV tree (wwwDir()) is served without authentication, and "/index.php/..." answers 404
/// without it, as a server that offers Basic authentication only.
class DavServer {
public:
    explicit DavServer(const QString &user = QStringLiteral("u"), const QString &password = QStringLiteral("p"));
    ~DavServer();
    DavServer(const DavServer &) = delete;
    DavServer &operator=(const DavServer &) = delete;

    /// Serves HTTPS with this certificate and key instead of HTTP (call before start()). With client
    /// certificates given, a connection must present one of them: the TLS handshake fails without.
    void setTls(const QSslCertificate &certificate, const QSslKey &key,
        const QList<QSslCertificate> &clientCertificates = {});

    /// Starts the server and waits until it accepts connections; the error text says why it failed.
    bool start(QString *error = nullptr);
    void stop();

    quint16 port() const { return _port; }
    QUrl baseUrl() const; // http://127.0.0.1:<port> (https with TLS)
    QString davPath() const; // "/remote.php/dav/files/<user>"
    QString dataDir() const; // the user's files on disk
    QString wwwDir() const; // the document root; "/status.php" is its file status.php
    QString user() const { return _user; }
    /// Writes a file that the server serves at urlPath (such as "/status.php"); its folders are made.
    /// Files below "/status.php" and "/index.php" are served without authentication, everything else
    /// needs the user's credentials.
    bool writeServerFile(const QString &urlPath, const QByteArray &contents);
    QString password() const { return _password; }
    /// Changes the user's password on the running server, as an administrator would: the next request
    /// with the old one is refused.
    bool setPassword(const QString &password);

private:
    QTemporaryDir _dir;
    QProcess _process;
    QString _user;
    QString _password;
    quint16 _port = 0;
    QSslCertificate _certificate;
    QSslKey _key;
    QList<QSslCertificate> _clientCertificates;
};

/// Gives path and everything below it to the server's user (www-data) when the tests run as root, so
/// the server's workers can change what the test wrote below dataDir(); does nothing otherwise.
void giveToServerUser(const QString &path);

} // namespace Kiv::Test
