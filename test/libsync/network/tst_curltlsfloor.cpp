// The lowest TLS version of the engine's transfers is the account's (TLS 1.2 unless it asks otherwise), also
// where the system's policy allows older ones: this process runs under an OpenSSL policy that allows TLS 1.0
// and 1.1 (set in main, before OpenSSL starts), against `openssl s_server` offering one version only.
#include "account/account.h"
#include "fakeserver.h"
#include "network/accessmanager.h"
#include "network/curlreply.h"
#include "testaccount.h"
#include "testenv.h"

#include <QFile>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/prctl.h>

#include <csignal>
#include <memory>

using namespace Kiv;

namespace {

/// `openssl s_server` on 127.0.0.1 with the test certificate, speaking one TLS version only and answering
/// every request with its status page.
class TlsServer {
public:
    bool start(const QString &version, const QSslCertificate &certificate, const QSslKey &key)
    {
        // s_server takes the certificate and key as file paths, so both are written out first; a
        // failed write returns false before a process exists.
        if (!_dir.isValid() || !write(QStringLiteral("c.pem"), certificate.toPem())
            || !write(QStringLiteral("k.pem"), key.toPem()))
            return false;
        QTcpServer probe;
        // Port 0 lets the system pick a free port, which is read while the probe still listens:
        // after close() serverPort() would give 0.
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return false;
        _port = probe.serverPort();
        probe.close();
        _process.setProgram(QStringLiteral("openssl"));
        // The version is one of s_server's own switches, such as "-tls1_1". Security level 0 is
        // needed because OpenSSL 3 completes no TLS 1.0 or 1.1 handshake at level 1 or above.
        _process.setArguments({QStringLiteral("s_server"), QStringLiteral("-accept"),
            QStringLiteral("127.0.0.1:%1").arg(_port), QStringLiteral("-cert"), _dir.filePath(QStringLiteral("c.pem")),
            QStringLiteral("-key"), _dir.filePath(QStringLiteral("k.pem")), version, QStringLiteral("-cipher"),
            QStringLiteral("DEFAULT@SECLEVEL=0"), QStringLiteral("-www")});
        // Runs in the child before openssl starts: the kernel then ends the server when the test
        // dies without reaching the destructor.
        _process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        _process.start();
        // s_server prints ACCEPT once it listens; returning sooner could meet a refused
        // connection. Five silent seconds or an ended process give false.
        while (_process.waitForReadyRead(5000)) {
            if (_process.readAllStandardOutput().contains("ACCEPT"))
                return true;
        }
        return false;
    }
    ~TlsServer()
    {
        _process.kill();
        _process.waitForFinished();
    }
    QUrl url() const { return QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(_port)); }

private:
    bool write(const QString &name, const QByteArray &data)
    {
        QFile file(_dir.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    }

    // Declared before _process and so destroyed after it: the files outlive the server that uses
    // them.
    QTemporaryDir _dir;
    QProcess _process;
    quint16 _port = 0;
};

} // namespace

class TestCurlTlsFloor : public QObject {
    Q_OBJECT

    Test::TestEnv _env;

private slots:
    void floorIsTheAccounts_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<int>("accountFloor"); // a QSsl::SslProtocol; -1: the account's default
        QTest::addColumn<bool>("passes");
        QTest::newRow("TLS 1.1 server, default floor") << "-tls1_1" << -1 << false;
        QTest::newRow("TLS 1.0 server, default floor") << "-tls1" << -1 << false;
        // The constant for TLS 1.1 is deprecated in Qt, so the warning is off for this one row.
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        QTest::newRow("TLS 1.1 server, the account allows TLS 1.1") << "-tls1_1" << int(QSsl::TlsV1_1OrLater) << true;
        QT_WARNING_POP
        QTest::newRow("TLS 1.2 server, default floor") << "-tls1_2" << -1 << true;
        // Here the server is new enough for the default but below the account's own floor, which
        // shows that the setting also raises the limit.
        QTest::newRow("TLS 1.2 server, the account wants TLS 1.3") << "-tls1_2" << int(QSsl::TlsV1_3OrLater) << false;
    }

    void floorIsTheAccounts()
    {
        QFETCH(QString, serverVersion);
        QFETCH(int, accountFloor);
        QFETCH(bool, passes);
        QSslCertificate certificate;
        QSslKey key;
        QVERIFY(Test::makeTestCertificate(&certificate, &key));
        TlsServer server;
        QVERIFY(server.start(serverVersion, certificate, key));

        AccountPtr account = Test::makeAccount(server.url(), QStringLiteral("alice"), QStringLiteral("secret"));
        // Approved beforehand, so that an unknown certificate is not what ends the handshake in
        // the rows that expect a failure.
        account->addApprovedCerts({certificate});
        // With -1 the account's configuration stays untouched; otherwise just the protocol changes
        // and the other settings are kept.
        if (accountFloor >= 0) {
            QSslConfiguration ssl = account->getOrCreateSslConfig();
            ssl.setProtocol(QSsl::SslProtocol(accountFloor));
            account->setSslConfiguration(ssl);
        }
        QNetworkRequest request(server.url());
        // The attribute asks for the engine's transfer path; the cast below proves that a
        // CurlReply came back and not a reply of Qt's own network stack.
        request.setAttribute(AccessManager::EngineTransferAttribute, true);
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", server.url(), request));
        QVERIFY(qobject_cast<CurlReply *>(reply.get()));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(20000));
        if (passes) {
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        } else {
            // A refused connection or a time-out would be an error too but would say nothing about
            // versions, so the exact code counts.
            QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
        }
    }
};

int main(int argc, char **argv)
{
    // A system policy that allows TLS 1.0 and 1.1, read by OpenSSL when it starts.
    QTemporaryDir policyDir;
    // The directory lives until main returns, so the policy file is there for the whole run.
    const QString policy = policyDir.filePath(QStringLiteral("openssl.cnf"));
    {
        // The inner block closes the file, which writes out its buffer before OpenSSL reads it.
        QFile file(policy);
        if (!file.open(QIODevice::WriteOnly)
            || file.write("openssl_conf = legacy_init\n[legacy_init]\nssl_conf = legacy_ssl\n"
                          "[legacy_ssl]\nsystem_default = legacy_system\n"
                          "[legacy_system]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n")
                < 0)
            return 1;
    }
    // OpenSSL reads this variable once, when it initialises, so it is set before the application
    // object and the first TLS use. The s_server child inherits it and runs under the same policy.
    qputenv("OPENSSL_CONF", QFile::encodeName(policy));
    QCoreApplication app(argc, argv);
    TestCurlTlsFloor test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_curltlsfloor.moc"
