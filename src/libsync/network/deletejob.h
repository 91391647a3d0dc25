#pragma once

#include "vandrasynclib.h"

#include "network/abstractnetworkjob.h"

#include <QByteArray>
#include <QUrl>

namespace Kiv {

/// Deletes one file or folder on the server: DELETE of path(), relative to the account's WebDAV
/// root, or of a full URL given instead.
///
/// Ends with exactly one finishedSignal; reply() and errorString() tell the outcome (a reply
/// without error means deleted). Then the job deletes itself.
class VANDRASYNC_EXPORT DeleteJob : public AbstractNetworkJob {
    Q_OBJECT

public:
    explicit DeleteJob(const JobAccountPtr &account, const QString &path, QObject *parent = nullptr);
    DeleteJob(const JobAccountPtr &account, const QUrl &url, QObject *parent = nullptr);

    /// The "e2e-token" header for a file inside a locked end-to-end encrypted folder.
    void setFolderToken(const QByteArray &folderToken);
    /// Sent as "If-Match": the server refuses (412) when the item's ETag is another by now. Empty
    /// sends no condition.
    void setEtag(const QByteArray &etag) { _etag = etag; }

    void start() override;

signals:
    void finishedSignal();

protected:
    bool finished() override;

private:
    QUrl _url;
    QByteArray _folderToken;
    QByteArray _etag;
};

} // namespace Kiv
