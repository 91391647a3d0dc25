#pragma once

#include "vandrasynclib.h"

#include "propagation/propagateitemjob.h"

#include <QHash>
#include <QPointer>
#include <QSet>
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
/// ids). Elsewhere the folder is listed again, down to its last sub-folder: an entry the journal does
/// not know, or a file whose ETag is another by now, keeps the folder on the server and ends the job
/// as a 412 would. Entries the run leaves out on purpose (Propagator::isLeftOut) do not count. The
/// folders then go deepest first, each under "If-Match" with the ETag of a listing that showed only
/// known entries (a folder whose sub-folders went is listed once more): a plain server changes a
/// folder's ETag when an entry comes or goes in it, so whatever arrives after that listing fails the
/// DELETE instead of going with it. A weak ETag cannot satisfy "If-Match": such a folder is listed again
/// a second later. A server that lists folders without an ETag offers no such
/// guard: there the folder stays and its records go, so the next run brings it down again.
class VANDRASYNC_EXPORT PropagateRemoteDelete : public PropagateItemJob {
    Q_OBJECT

public:
    using PropagateItemJob::PropagateItemJob;

    void start() override;

private:
    QNetworkReply *runningReply() const override;
    void listNextFolder();
    void listFolder(const QString &folder, bool again);
    void checkEntry(const QString &folder, const QString &serverPath, const QMap<QString, QString> &properties,
        bool again);
    void listingFailed(const QString &folder, bool again, QNetworkReply *reply);
    void sendDelete();
    /// Records the DELETE's status and request id on the item; ends the job when it was aborted meanwhile.
    int takeAnswer();
    void deleteNextFolder();
    void deleteWhenStrong(const QString &folder);
    void sendFolderDelete(const QString &folder);
    void changedMeanwhile();
    void keepFolder();

    QPointer<DeleteJob> _job;
    QPointer<LsColJob> _listing;
    /// Folders still to list before the DELETE, folder-relative.
    QStringList _foldersToList;
    /// Folders listed, parents before their sub-folders; removed from the back.
    QStringList _listedFolders;
    /// Each listed folder's ETag as its last listing gave it; empty when the server lists none.
    QHash<QString, QByteArray> _folderEtags;
    /// Listed folders that hold known sub-folders: listed once more after those went.
    QSet<QString> _parents;
    /// Listed folders whose ETag the server marked weak; waits for a strong one, by folder.
    QSet<QString> _weakEtags;
    QHash<QString, int> _weakEtagWaits;
    /// The first entry found that the run did not see; empty while there is none.
    QString _unseen;
};

} // namespace Kiv
