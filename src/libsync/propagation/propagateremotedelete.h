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
/// ids): there one DELETE takes the folder. Elsewhere (a plain WebDAV server changes a folder's ETag only
/// when an entry directly inside comes, goes or is renamed, not when a file in it is edited) the folder
/// is listed again, down to its last sub-folder: an entry the journal does not know, or a file whose
/// ETag is another by now, keeps everything on the server and ends the job as a 412 would. Entries the
/// run leaves out on purpose (Propagator::isLeftOut) do not count. Then each file goes by a DELETE under
/// its own ETag, and the emptied folders deepest first, each listed once more (nothing but left-out
/// entries may be left) and removed under the ETag of that listing. What a 412 or such a listing
/// answers for stays on the server with the folders above it, its records stay, and the job ends with a
/// soft error naming it, so the next run brings it down again. A weak ETag cannot satisfy "If-Match":
/// such a folder is listed again a second later. A server that lists folders without an ETag offers no
/// guard for the folders: there nothing is removed and their records go, so the next run brings them
/// down again.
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
    void deleteNextFile();
    void deleteNextFolder();
    void deleteWhenStrong(const QString &folder);
    void sendFolderDelete(const QString &folder);
    /// Leaves path on the server with every folder above it up to the item's; reported at the end.
    void keep(const QString &path);
    void finishRemoval();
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
    /// Listed folders that held known entries: listed once more after those went.
    QSet<QString> _filled;
    /// Listed folders whose ETag the server marked weak; waits for a strong one, by folder.
    QSet<QString> _weakEtags;
    QHash<QString, int> _weakEtagWaits;
    /// The files found, with the ETag each one's DELETE must match, and the next to remove.
    QList<QPair<QString, QByteArray>> _files;
    qsizetype _nextFile = 0;
    /// The first entry found that the run did not see; empty while there is none.
    QString _unseen;
    /// What changed on the server during the removal and stays there, and the folders that hold it.
    QStringList _kept;
    QSet<QString> _keptFolders;
};

} // namespace Kiv
