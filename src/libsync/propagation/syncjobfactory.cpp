#include "propagation/syncjobfactory.h"

#include "propagation/e2eefolders.h"
#include "propagation/propagatedownload.h"
#include "propagation/propagatedownloadencrypted.h"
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

SyncJobFactory::SyncJobFactory(E2eeFolders *e2eeFolders)
    : _e2eeFolders(e2eeFolders)
{
}

PropagatorJob *SyncJobFactory::createJob(Propagator *propagator, const SyncFileItemPtr &item)
{
    if (PropagatorJob *job = createEncryptedJob(propagator, item))
        return job;
    const bool up = item->_direction == SyncFileItem::Up;
    switch (item->_instruction) {
    case InstructionRename:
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
