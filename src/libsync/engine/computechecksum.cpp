/*
 * Hashes a file block by block and picks the checksum type for uploads from the server's
 * capabilities. start() runs the blocking computeNow on a pooled thread and hands its result back
 * through a future watcher. The object and its workers share one cancel flag.
 */
#include "engine/computechecksum.h"

#include "account/capabilities.h"
#include "engine/streamchecksum.h"

#include <QFile>
#include <QFutureWatcher>
#include <QVariantMap>
#include <QtConcurrent/QtConcurrentRun>

namespace Kiv {

ComputeChecksum::ComputeChecksum(QObject *parent)
    : QObject(parent)
    , _cancel(QSharedPointer<std::atomic_bool>::create(false))
{
}

// Does not wait for the worker, which holds its own reference to the flag and stops before its
// next block.
ComputeChecksum::~ComputeChecksum()
{
    *_cancel = true;
}

bool ComputeChecksum::isSupportedType(const QByteArray &type)
{
    return StreamChecksum::isKnownType(type);
}

bool ComputeChecksum::serverAnnounces(const Capabilities &capabilities)
{
    const QVariantMap checksums = capabilities.raw().value(QStringLiteral("checksums")).toMap();
    return !checksums.value(QStringLiteral("supportedTypes")).toList().isEmpty()
        || !checksums.value(QStringLiteral("preferredUploadType")).toString().isEmpty();
}

// Names we do not know are passed over: no preferred type and a supported list of "X", "MD5" gives
// "MD5".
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

QByteArray ComputeChecksum::computeNow(const QString &filePath, const QByteArray &type, const std::atomic_bool *cancel)
{
    StreamChecksum checksum(type);
    if (!checksum.isValid())
        return {};
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The buffer stays uninitialised because only the n bytes just read are hashed. An empty file
    // ends the loop at once and still gets a header.
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (;;) {
        if (cancel && *cancel)
            return {};
        const qint64 n = file.read(block.data(), block.size());
        // A read error drops the partial digest, which would otherwise pass for the checksum of
        // the whole file.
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
    // Connected before setFuture, so that a computation that ends quickly is not missed.
    connect(watcher, &QFutureWatcher<QByteArray>::finished, this, [this, watcher] {
        watcher->deleteLater();
        emit done(watcher->result());
    });
    watcher->setFuture(
        QtConcurrent::run([filePath, type, cancel] { return computeNow(filePath, type, cancel.data()); }));
}

} // namespace Kiv
