/*
 * Picks the job that carries out each sync item. An item inside one of the run's encrypted folders
 * is offered to the encrypted jobs first; when those decline, it goes through a refusal check and
 * then to the plain job for its instruction and direction. The refusal check covers paths this
 * device knows as encrypted but the run's folders do not cover, and turns such an item into a job
 * that only reports an error. Nothing is transferred here, and the two inputs are set once in the
 * constructor.
 */
#include "propagation/syncjobfactory.h"

#include "propagation/e2eefolders.h"
#include "propagation/propagatedownload.h"
#include "propagation/propagatedownloadencrypted.h"
#include "propagation/propagateitemjob.h"
#include "propagation/propagatelocaljob.h"
#include "propagation/propagateremotedelete.h"
#include "propagation/propagateremotedeleteencrypted.h"
#include "propagation/propagateremotemkdir.h"
#include "propagation/propagateremotemkdirencrypted.h"
#include "propagation/propagateremotemove.h"
#include "propagation/propagateremotemoveencrypted.h"
#include "propagation/propagateupload.h"
#include "propagation/propagateuploadencrypted.h"

namespace Kiv {

namespace {

/// Ends at once with an error, doing nothing.
class RefusedJob : public PropagateItemJob {
public:
    RefusedJob(Propagator *propagator, const SyncFileItemPtr &item, const QString &reason)
        : PropagateItemJob(propagator, item)
        , _reason(reason)
    {
    }

    void start() override { done(SyncFileItem::NormalError, _reason); }

private:
    QString _reason;
};

// The size test comes first so that at() stays in range, and the slash test keeps siblings apart:
// for folder "a/b", "a/b/c" matches, while "a/bc" has 'c' at index 3 and does not.
bool isAtOrBelow(const QString &path, const QString &folder)
{
    return path == folder
        || (path.size() > folder.size() && path.startsWith(folder) && path.at(folder.size()) == QLatin1Char('/'));
}

} // namespace

SyncJobFactory::SyncJobFactory(E2eeFolders *e2eeFolders, const QSet<QString> &knownEncryptedPaths)
    : _e2eeFolders(e2eeFolders)
    , _knownEncryptedPaths(knownEncryptedPaths)
{
}

PropagatorJob *SyncJobFactory::createJob(Propagator *propagator, const SyncFileItemPtr &item)
{
    // Null here does not mean failure: local work on items in encrypted folders, such as a removal
    // on disk, also comes back null and gets its plain job below.
    if (PropagatorJob *job = createEncryptedJob(propagator, item))
        return job;
    const QString reason = refusal(*item);
    // The factory may never return null, so a refusal has to be a job too.
    if (!reason.isEmpty())
        return new RefusedJob(propagator, item, reason);
    const bool up = item->_direction == SyncFileItem::Up;
    switch (item->_instruction) {
    case InstructionRename:
        // The cast gives both branches one type; pointers to two different job classes have no
        // common type in a conditional expression.
        return up ? static_cast<PropagatorJob *>(new PropagateRemoteMove(propagator, item))
                  : new PropagateLocalJob(propagator, item);
    case InstructionNew:
    case InstructionSync:
    case InstructionConflict:
        if (item->isDirectory())
            return up ? static_cast<PropagatorJob *>(new PropagateRemoteMkdir(propagator, item))
                      : new PropagateLocalJob(propagator, item);
        // Placeholders are made and content freed without a transfer.
        if (!up && (item->_type == ItemTypeVirtualFile || item->_type == ItemTypeVirtualFileDehydration))
            return new PropagateLocalJob(propagator, item);
        return up ? static_cast<PropagatorJob *>(new PropagateUpload(propagator, item))
                  : new PropagateDownload(propagator, item);
    case InstructionRemove:
        return up ? static_cast<PropagatorJob *>(new PropagateRemoteDelete(propagator, item))
                  : new PropagateLocalJob(propagator, item);
    default:
        return new PropagateLocalJob(propagator, item);
    }
}

QString SyncJobFactory::refusal(const SyncFileItem &item) const
{
    if (_knownEncryptedPaths.isEmpty())
        return QString();
    const bool up = item._direction == SyncFileItem::Up;
    // Upwards, only instructions that create or replace something on the server count, so renames
    // and removals there pass; downwards, only a removal counts, so downloads pass.
    const bool clearContent = up ? (item._instruction == InstructionNew || item._instruction == InstructionSync
                                  || item._instruction == InstructionConflict)
                                 : item._instruction == InstructionRemove && item._direction == SyncFileItem::Down;
    if (!clearContent)
        return QString();
    E2eeFolders *folders = _e2eeFolders.data();
    // Asks for the folder itself as well as for its contents, because createEncryptedJob tests
    // only encryptedFolderOf.
    if (folders && (folders->isEncryptedFolder(item._file) || !folders->encryptedFolderOf(item._file).isEmpty()))
        return QString();
    // Also reached when the encrypted folders object is null or already destroyed: with "Sec"
    // known, a new "Sec/a.txt" going up is then refused.
    for (const QString &folder : _knownEncryptedPaths) {
        if (isAtOrBelow(item._file, folder)) {
            return QObject::tr("%1 lies in the end-to-end encrypted folder %2, which the server does not list as "
                               "this device knows it; nothing is uploaded or removed there.")
                .arg(item._file, folder);
        }
    }
    return QString();
}

PropagatorJob *SyncJobFactory::createEncryptedJob(Propagator *propagator, const SyncFileItemPtr &item)
{
    E2eeFolders *folders = _e2eeFolders.data();
    if (!folders || folders->encryptedFolderOf(item->_file).isEmpty())
        return nullptr;
    const bool up = item->_direction == SyncFileItem::Up;
    if (item->isDirectory()) {
        if (!up)
            return nullptr; // local folder operations
        switch (item->_instruction) {
        case InstructionRename:
            return new PropagateRemoteMoveEncrypted(propagator, item, folders);
        case InstructionNew:
        case InstructionSync:
        case InstructionConflict:
            return new PropagateRemoteMkdirEncrypted(propagator, item, folders);
        case InstructionRemove:
            return new PropagateRemoteDeleteEncrypted(propagator, item, folders);
        default:
            return nullptr;
        }
    }
    switch (item->_instruction) {
    case InstructionRename:
        return up ? new PropagateRemoteMoveEncrypted(propagator, item, folders) : nullptr;
    case InstructionNew:
    case InstructionSync:
    case InstructionConflict:
        if (up)
            return new PropagateUploadEncrypted(propagator, item, folders);
        // Only these two types fetch content; other downward types, such as placeholders, return
        // null and fall to the plain jobs.
        if (item->_type == ItemTypeFile || item->_type == ItemTypeVirtualFileDownload)
            return new PropagateDownloadEncrypted(propagator, item, folders);
        return nullptr;
    case InstructionRemove:
        return up ? new PropagateRemoteDeleteEncrypted(propagator, item, folders) : nullptr;
    default:
        return nullptr;
    }
}

} // namespace Kiv
