/*
 * Builds a throwaway PKCS#11 token by running command-line tools one after another. The first
 * failure is kept in one error string, and the later tool steps run only while that string is
 * empty, so it reaches the caller unchanged. The environment variables are set before the first
 * tool starts, because child processes inherit them and so work on the token in the given folder.
 * The certificate bytes and fingerprints are filled in last, from the files openssl wrote.
 */
#include "softhsmtoken.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace Kiv::Test {

namespace {
// Returns an empty string on success, otherwise the command line followed by what the program
// printed. A program that cannot be started also ends here, since waitForFinished() then returns
// false.
QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    // Tools report errors on stderr; merging it into stdout lets one readAll() pick up both.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ")
            + QString::fromLocal8Bit(process.readAll());
    return {};
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

QString SoftHsmToken::module()
{
    return QStringLiteral("/usr/lib/softhsm/libsofthsm2.so");
}

QString SoftHsmToken::create(const QString &dir)
{
    // Checked before anything is written or set, so a machine without the library gets an
    // instruction rather than a tool's error.
    if (!QFile::exists(module()))
        return QStringLiteral("softhsm2 is missing: run scripts/install-deps");
    const QString tokens = dir + QStringLiteral("/tokens");
    QDir().mkpath(tokens);
    QFile conf(dir + QStringLiteral("/softhsm2.conf"));
    if (!conf.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write ") + conf.fileName();
    conf.write(
        "directories.tokendir = " + QFile::encodeName(tokens) + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // Closing flushes the buffered text; softhsm2-util must find the whole configuration on disk.
    conf.close();
    // Both variables stay set in this process after create() returns.
    qputenv("SOFTHSM2_CONF", QFile::encodeName(conf.fileName()));
    qputenv("VANDRA_PKCS11_MODULE", QFile::encodeName(module()));

    // With --free the tool picks an uninitialized slot itself, so no slot number is needed; the
    // later steps find the token by its label.
    QString error = run(QStringLiteral("softhsm2-util"),
        {QStringLiteral("--init-token"), QStringLiteral("--free"), QStringLiteral("--label"), label(),
            QStringLiteral("--pin"), pin(), QStringLiteral("--so-pin"), QStringLiteral("5678")});
    // Makes a self-signed pair per name: "alice" gives an unencrypted alice.pem and a DER
    // alice.crt. The check inside the loop keeps the second run from overwriting an error of the
    // first.
    for (const QString &name : {QStringLiteral("alice"), QStringLiteral("other")}) {
        if (error.isEmpty()) {
            error = run(QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                    QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                    dir + QLatin1Char('/') + name + QStringLiteral(".pem"), QStringLiteral("-out"),
                    dir + QLatin1Char('/') + name + QStringLiteral(".crt"), QStringLiteral("-outform"),
                    QStringLiteral("DER"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=Token ") + name + QStringLiteral("/O=Vandra Test"), QStringLiteral("-days"),
                    QStringLiteral("30")});
        }
    }
    // The first pair goes onto the token whole; of the second only the certificate.
    if (error.isEmpty()) {
        // The id must equal the one given to the certificate below, as PKCS#11 programs pair a key
        // with its certificate by id.
        error = run(QStringLiteral("softhsm2-util"),
            {QStringLiteral("--import"), dir + QStringLiteral("/alice.pem"), QStringLiteral("--token"), label(),
                QStringLiteral("--label"), QStringLiteral("alice"), QStringLiteral("--id"), QStringLiteral("01"),
                QStringLiteral("--pin"), pin()});
    }
    const QStringList tool = {QStringLiteral("--module"), module(), QStringLiteral("--token-label"), label(),
        QStringLiteral("--login"), QStringLiteral("--pin"), pin(), QStringLiteral("--type"), QStringLiteral("cert")};
    if (error.isEmpty()) {
        error = run(QStringLiteral("pkcs11-tool"),
            tool
                + QStringList{QStringLiteral("--write-object"), dir + QStringLiteral("/alice.crt"),
                    QStringLiteral("--id"), QStringLiteral("01"), QStringLiteral("--label"), QStringLiteral("alice")});
    }
    if (error.isEmpty()) {
        error = run(QStringLiteral("pkcs11-tool"),
            tool
                + QStringList{QStringLiteral("--write-object"), dir + QStringLiteral("/other.crt"),
                    QStringLiteral("--id"), QStringLiteral("02"), QStringLiteral("--label"), QStringLiteral("other")});
    }
    if (!error.isEmpty())
        return error;
    // The private key files are of no further use.
    QFile::remove(dir + QStringLiteral("/alice.pem"));
    QFile::remove(dir + QStringLiteral("/other.pem"));
    // The file is DER, so the SHA-256 of its bytes is the usual certificate fingerprint.
    certificateDer = readFile(dir + QStringLiteral("/alice.crt"));
    fingerprint = QCryptographicHash::hash(certificateDer, QCryptographicHash::Sha256).toHex();
    keylessFingerprint
        = QCryptographicHash::hash(readFile(dir + QStringLiteral("/other.crt")), QCryptographicHash::Sha256).toHex();
    return certificateDer.isEmpty() ? QStringLiteral("no certificate was made") : QString();
}

} // namespace Kiv::Test
