/*
 * Hashes a file block by block and returns the digest as text prefixed with its type, either on
 * the calling thread or on a thread started for each request, which reports through a signal. One
 * lookup from type name to Qt algorithm decides both what is supported and what is computed. Each
 * object shares an atomic flag with its running threads, and destroying the object stops them at
 * their next block.
 */
#include "computechecksum.h"

#include "capabilities.h"

#include <QCryptographicHash>
#include <QFile>
#include <QPointer>
#include <QThread>
#include <QVariantMap>

namespace Kiv {

namespace {
std::optional<QCryptographicHash::Algorithm> algorithmOf(const QByteArray &type)
{
    const QByteArray upper = type.toUpper();
    if (upper == "SHA256")
        return QCryptographicHash::Sha256;
    if (upper == "SHA1")
        return QCryptographicHash::Sha1;
    if (upper == "MD5")
        return QCryptographicHash::Md5;
    if (upper == "SHA3-256")
        return QCryptographicHash::Sha3_256;
    return std::nullopt;
}
} // namespace

ComputeChecksum::ComputeChecksum(QObject *parent)
    : QObject(parent)
    , _cancel(QSharedPointer<std::atomic_bool>::create(false))
{
}

// Does not wait for running threads. They hold their own reference to the flag, so they can still
// read it once this object is gone.
ComputeChecksum::~ComputeChecksum()
{
    *_cancel = true;
}

bool ComputeChecksum::isSupportedType(const QByteArray &type)
{
    return algorithmOf(type).has_value();
}

QByteArray ComputeChecksum::uploadType(const Capabilities &capabilities)
{
    const QVariantMap checksums = capabilities.raw().value(QStringLiteral("checksums")).toMap();
    const QByteArray preferred = checksums.value(QStringLiteral("preferredUploadType")).toString().toUtf8();
    // An unsupported preference falls through to the first supported entry of the server's list,
    // and an empty or unusable list ends in SHA256.
    if (isSupportedType(preferred))
        return preferred.toUpper();
    for (const QVariant &type : checksums.value(QStringLiteral("supportedTypes")).toList()) {
        if (isSupportedType(type.toString().toUtf8()))
            return type.toString().toUtf8().toUpper();
    }
    return QByteArrayLiteral("SHA256");
}

QByteArray ComputeChecksum::computeNow(const QString &filePath, const QByteArray &type, const std::atomic_bool *cancel)
{
    const auto algorithm = algorithmOf(type);
    if (!algorithm)
        return {};
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(*algorithm);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (;;) {
        if (cancel && *cancel)
            return {};
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0)
            return {};
        if (n == 0)
            break;
        hash.addData(QByteArrayView(block.constData(), n));
    }
    // With "md5" this gives "MD5:" and 32 hex digits; failure or cancellation returns an empty
    // array instead.
    return type.toUpper() + ':' + hash.result().toHex();
}

void ComputeChecksum::start(const QString &filePath, const QByteArray &type)
{
    auto result = QSharedPointer<QByteArray>::create();
    const auto cancel = _cancel;
    QThread *thread = QThread::create([filePath, type, cancel, result] { *result = computeNow(filePath, type, cancel.data()); });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Having `this` as context delivers the result in this object's thread and drops it if the
    // object is destroyed first.
    connect(thread, &QThread::finished, this, [this, result] { emit done(*result); });
    thread->start();
}

} // namespace Kiv
