#pragma once

#include "vandrasynclib.h"

#include "network/abstractnetworkjob.h"

#include <QByteArray>
#include <QMap>

namespace Kiv {

/// Moves or renames one file or folder on the server: MOVE of path() (relative to the account's
/// WebDAV root) with "Destination" set to the account's origin and the given destination path,
/// which is a full server path including the WebDAV root (for example
/// "/remote.php/dav/files/alice/Docs/new.txt").
///
/// Ends with exactly one finishedSignal; reply() and errorString() tell the outcome (a reply
/// without error means moved). Then the job deletes itself.
class VANDRASYNC_EXPORT MoveJob : public AbstractNetworkJob {
    Q_OBJECT

public:
    MoveJob(const JobAccountPtr &account, const QString &path, const QString &destination, QObject *parent = nullptr);

    /// Extra headers, for example "Overwrite: F" or "e2e-token".
    void setExtraHeaders(const QMap<QByteArray, QByteArray> &headers);
    QString destination() const { return _destination; }

    void start() override;

signals:
    void finishedSignal();

protected:
    bool finished() override;

private:
    QString _destination;
    QMap<QByteArray, QByteArray> _extraHeaders;
};

} // namespace Kiv
