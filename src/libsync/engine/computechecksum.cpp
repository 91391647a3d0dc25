#include "engine/computechecksum.h"

#include "account/capabilities.h"

#include <QFile>
#include <QFutureWatcher>
#include <QVariantMap>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/evp.h>

#include <memory>

namespace Kiv {

namespace {
// libcrypto's digests use the processor's hash instructions: several times faster than
// QCryptographicHash of Qt 6.4 on large files.
const EVP_MD *algorithmOf(const QByteArray &type)
{
    const QByteArray upper = type.toUpper();
    if (upper == "SHA256")
        return EVP_sha256();
    if (upper == "SHA1")
        return EVP_sha1();
    if (upper == "MD5")
        return EVP_md5();
    if (upper == "SHA3-256")
        return EVP_sha3_256();
    return nullptr;
}
} // namespace

ComputeChecksum::ComputeChecksum(QObject *parent)
    : QObject(parent)
    , _cancel(QSharedPointer<std::atomic_bool>::create(false))
{
}

ComputeChecksum::~ComputeChecksum()
{
    *_cancel = true;
}

bool ComputeChecksum::isSupportedType(const QByteArray &type)
{
    return algorithmOf(type) != nullptr;
}

bool ComputeChecksum::serverAnnounces(const Capabilities &capabilities)
{
    const QVariantMap checksums = capabilities.raw().value(QStringLiteral("checksums")).toMap();
    return !checksums.value(QStringLiteral("supportedTypes")).toList().isEmpty()
        || !checksums.value(QStringLiteral("preferredUploadType")).toString().isEmpty();
}

QByteArray ComputeChecksum::uploadType(const Capabilities &capabilities)
{
    const QVariantMap checksums = capabilities.raw().value(QStringLiteral("checksums")).toMap();
    const QByteArray preferred = checksums.value(QStringLiteral("preferredUploadType")).toString().toUtf8();
    if (isSupportedType(preferred))
        return preferred.toUpper();
    for (const QVariant &type : checksums.value(QStringLiteral("supportedTypes")).toList()) {
        if (isSupportedType(type.toString().toUtf8()))
            return type.toString().toUtf8().toUpper();
    }
    return QByteArrayLiteral("SHA256");
}

struct StreamChecksum::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    const EVP_MD *algorithm = nullptr;
};

StreamChecksum::StreamChecksum(const QByteArray &type)
    : _context(std::make_unique<Context>())
    , _type(type.toUpper())
{
    _context->algorithm = algorithmOf(type);
    reset();
}

StreamChecksum::~StreamChecksum() = default;

void StreamChecksum::reset()
{
    _valid = _context->algorithm && _context->context
        && EVP_DigestInit_ex(_context->context.get(), _context->algorithm, nullptr) == 1;
}

void StreamChecksum::add(const char *data, qint64 size)
{
    if (_valid && size > 0)
        _valid = EVP_DigestUpdate(_context->context.get(), data, size_t(size)) == 1;
}

QByteArray StreamChecksum::header() const
{
    if (!_valid)
        return {};
    // On a copy, so more data may follow.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), _context->context.get()) != 1
        || EVP_DigestFinal_ex(copy.get(), digest, &length) != 1)
        return {};
    return _type + ':' + QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

QByteArray ComputeChecksum::computeNow(const QString &filePath, const QByteArray &type, const std::atomic_bool *cancel)
{
    StreamChecksum checksum(type);
    if (!checksum.isValid())
        return {};
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (;;) {
        if (cancel && *cancel)
            return {};
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0)
            return {};
        if (n == 0)
            break;
        checksum.add(block.constData(), n);
    }
    return checksum.header();
}

void ComputeChecksum::start(const QString &filePath, const QByteArray &type)
{
    // A pooled thread: a run uploading many small files would otherwise start and end a thread for each.
    const auto cancel = _cancel;
    auto *watcher = new QFutureWatcher<QByteArray>(this);
    connect(watcher, &QFutureWatcher<QByteArray>::finished, this, [this, watcher] {
        watcher->deleteLater();
        emit done(watcher->result());
    });
    watcher->setFuture(
        QtConcurrent::run([filePath, type, cancel] { return computeNow(filePath, type, cancel.data()); }));
}

} // namespace Kiv
