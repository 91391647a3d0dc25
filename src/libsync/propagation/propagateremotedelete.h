#pragma once

#include "vandrasynclib.h"

#include "propagation/propagateitemjob.h"

#include <QPointer>
#include <QStringList>

class QNetworkReply;

namespace Kiv {

class DeleteJob;
class LsColJob;

/// Removes one file or folder (with everything below it) on the server; a 404 counts as removed. The
/// request carries "If-Match" with the ETag discovery saw, so a server change made meanwhile is not
/// removed: 412 ends the job with a soft error and the next run lists the item again.
///
/// A folder's ETag covers its contents only where the server marks changes up the tree (it sends file
/// ids). Elsewhere the folder is listed again, down to its last sub-folder, right before the DELETE:
/// an entry the journal does not know, or a file whose ETag is another by now, keeps the folder on
/// the server and ends the job as a 412 would. Entries the run leaves out on purpose
/// (Propagator::isLeftOut) do not count.
class VANDRASYNC_EXPORT PropagateRemoteDelete : public PropagateItemJob
{
    Q_OBJECT

public:
    using PropagateItemJob::PropagateItemJob;

    void start() override;

private:
    QNetworkReply *runningReply() const override;
    void listNextFolder();
    void checkEntry(const QString &folder, const QString &serverPath, const QMap<QString, QString> &properties);
    void listingFailed(QNetworkReply *reply);
    void sendDelete();
    void changedMeanwhile();

    QPointer<DeleteJob> _job;
    QPointer<LsColJob> _listing;
    /// Folders still to list before the DELETE, folder-relative.
    QStringList _foldersToList;
    /// The first entry found that the run did not see; empty while there is none.
    QString _unseen;
};

} // namespace Kiv
