#pragma once

#include "vandrasynclib.h"

#include <QByteArray>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <atomic>

namespace Kiv {

class Capabilities;

/// Checksum of a file's content, as a header "TYPE:hex digest" (the form the server lists and takes in
/// "OC-Checksum"). Types: "SHA256" (the default), "SHA1", "MD5", "SHA3-256". The file is read in
/// blocks on a worker thread; done() reports once, queued, with an empty header when the file could
/// not be read. Deleting the object stops the computation.
class VANDRASYNC_EXPORT ComputeChecksum : public QObject {
    Q_OBJECT

public:
    explicit ComputeChecksum(QObject *parent = nullptr);
    ~ComputeChecksum() override;

    void start(const QString &filePath, const QByteArray &type);

    /// Blocking: the header of the file's content, or empty when it cannot be read or the type is
    /// unknown.
    static QByteArray computeNow(const QString &filePath, const QByteArray &type,
        const std::atomic_bool *cancel = nullptr);
    /// The type uploads carry: the server's preferred upload type when we know it, else the first
    /// supported type it announces that we know, else "SHA256". Capabilities read:
    /// checksums/preferredUploadType, checksums/supportedTypes (a list).
    static QByteArray uploadType(const Capabilities &capabilities);
    static bool isSupportedType(const QByteArray &type);
    /// Whether the server announces checksum types (checksums/supportedTypes or preferredUploadType):
    /// only such a server is sent one before the content.
    static bool serverAnnounces(const Capabilities &capabilities);
    /// The type of a header ("SHA256:ab…" -> "SHA256").
    static QByteArray typeOf(const QByteArray &header) { return header.left(header.indexOf(':')); }

signals:
    void done(const QByteArray &checksumHeader);

private:
    QSharedPointer<std::atomic_bool> _cancel;
};

} // namespace Kiv
