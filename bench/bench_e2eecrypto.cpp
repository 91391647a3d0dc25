// Encrypts and decrypts one file larger than 4 GiB the way encrypted folders do (a block at a time,
// ciphertext then tag), checks that it comes back byte for byte (SHA-256 of both), and prints the
// throughput of each direction and the peak resident memory, which must not grow with the file.
// Usage: bench_e2eecrypto [--mib M] [--dir folder]   (default 4112 MiB in the temporary folder;
// the folder needs room for three copies)

#include "encryption/e2eecrypto.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>

#include "benchutil.h"

using namespace Kiv;

namespace {

QByteArray sha256Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result().toHex();
}

long peakRssMib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const qint64 mib = Bench::option(arguments, QStringLiteral("--mib"), "BENCH_MIB", 4112);
    const qsizetype dirAt = arguments.indexOf(QStringLiteral("--dir"));
    const QString base = dirAt >= 0 && dirAt + 1 < arguments.size() ? arguments.at(dirAt + 1) : QDir::tempPath();
    QTemporaryDir dir(base + QStringLiteral("/bench_e2eecrypto-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(base));
        return 2;
    }
    const QString plainPath = dir.filePath(QStringLiteral("plain"));
    const QString cipherPath = dir.filePath(QStringLiteral("cipher"));
    const QString decryptedPath = dir.filePath(QStringLiteral("decrypted"));
    const qint64 size = mib * 1024 * 1024;

    {
        // Random blocks, each made distinct by its number, so a misplaced block shows in the hash.
        QFile plain(plainPath);
        if (!plain.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(plainPath));
            return 2;
        }
        QByteArray block = E2eeCrypto::randomBytes(1024 * 1024);
        for (qint64 i = 0; i < mib; ++i) {
            memcpy(block.data(), &i, sizeof i);
            if (plain.write(block) != block.size()) {
                std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(plainPath), qPrintable(plain.errorString()));
                return 2;
            }
        }
    }
    const QByteArray plainHash = sha256Of(plainPath);
    std::printf("file: %lld MiB (%lld bytes), block %lld KiB\n", static_cast<long long>(mib),
        static_cast<long long>(size), static_cast<long long>(E2eeCrypto::streamBlockSize() / 1024));

    const QByteArray key = E2eeCrypto::randomBytes(E2eeCrypto::aesKeySize);
    const QByteArray nonce = E2eeCrypto::randomBytes(E2eeCrypto::gcmNonceSize);
    const long rssBefore = peakRssMib();
    QElapsedTimer timer;
    timer.start();
    const auto encrypted = E2eeCrypto::encryptFile(key, nonce, plainPath, cipherPath);
    const double encryptSeconds = timer.nsecsElapsed() / 1e9;
    if (!encrypted || *encrypted != size || QFileInfo(cipherPath).size() != size + E2eeCrypto::gcmTagSize) {
        std::fprintf(stderr, "encryption failed: %s\n", encrypted ? "wrong size" : qPrintable(encrypted.error()));
        return 1;
    }
    timer.restart();
    const auto decrypted = E2eeCrypto::decryptFile(key, nonce, cipherPath, decryptedPath);
    const double decryptSeconds = timer.nsecsElapsed() / 1e9;
    if (!decrypted || *decrypted != size) {
        std::fprintf(stderr, "decryption failed: %s\n", decrypted ? "wrong size" : qPrintable(decrypted.error()));
        return 1;
    }
    const QByteArray decryptedHash = sha256Of(decryptedPath);
    const double mibs = static_cast<double>(mib);
    std::printf("encrypt: %.2f s (%.0f MiB/s)\n", encryptSeconds, mibs / encryptSeconds);
    std::printf("decrypt: %.2f s (%.0f MiB/s)\n", decryptSeconds, mibs / decryptSeconds);
    std::printf("peak resident memory: %ld MiB before, %ld MiB after\n", rssBefore, peakRssMib());
    std::printf("sha256 plain     %s\nsha256 decrypted %s\n", plainHash.constData(), decryptedHash.constData());
    if (plainHash.isEmpty() || plainHash != decryptedHash) {
        std::fprintf(stderr, "the file did not round-trip\n");
        return 1;
    }
    std::printf("round trip: ok\n");
    return 0;
}
