/*
 * Applies the changes that only concern the local disk and the journal. start() picks one handler
 * from the item's instruction, direction and type, and that handler runs to its end in the same
 * call. The handlers that change the disk follow one order: check the path, look whether the disk
 * is still as expected, report the path as touched, act, and write the journal last. A step that
 * fails therefore leaves the journal as it was, and a later run can compare again.
 */
#include "propagation/propagatelocaljob.h"

#include "filesystem.h"
#include "propagation/propagator.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace Kiv {

// The order of the tests matters. A removal without a direction only drops the record, so it is
// tested before removals in general. A virtual file whose metadata alone changed is kept from
// makePlaceholder() and falls through to updateJournal().
void PropagateLocalJob::start()
{
    if (_item->_instruction == InstructionRename)
        renameItem();
    else if (_item->_instruction == InstructionRemove && _item->_direction == SyncFileItem::None)
        updateJournal();
    else if (_item->_instruction == InstructionRemove)
        removeItem();
    else if (_item->_instruction == InstructionNew && _item->isDirectory())
        makeFolder();
    else if (_item->_type == ItemTypeVirtualFile && _item->_direction == SyncFileItem::Down
        && _item->_instruction != InstructionUpdateMetadata)
        makePlaceholder();
    else if (_item->_type == ItemTypeVirtualFileDehydration)
        dehydrate();
    else
        updateJournal();
}

void PropagateLocalJob::makeFolder()
{
    const QString path = _propagator->fullLocalPath(_item->_file);
    if (!checkInsideSyncFolder(path))
        return;
    _propagator->reportTouched(path);
    // mkpath() also creates missing parents and succeeds when the folder already exists, so a
    // folder made in the meantime is no error.
    if (!QDir().mkpath(path)) {
        done(SyncFileItem::NormalError, tr("Could not create folder %1").arg(QDir::toNativeSeparators(path)));
        return;
    }
    SyncJournalFileRecord rec = makeRecord(path);
    // The folder's contents are not here yet: an empty ETag makes the next run list it again.
    rec._etag.clear();
    if (writeRecord(rec))
        done(SyncFileItem::Success);
}

void PropagateLocalJob::makePlaceholder()
{
    Vfs *vfs = _propagator->vfs();
    if (!vfs) {
        done(SyncFileItem::NormalError, tr("The folder has no virtual files"));
        return;
    }
    const QString path = _propagator->fullLocalPath(_item->_file);
    const QString placeholder = _propagator->localFileOnDisk(*_item);
    if (!checkInsideSyncFolder(path) || !checkInsideSyncFolder(placeholder))
        return;
    _propagator->reportTouched(placeholder);
    const VfsFileItem vfsItem = VfsFileItem::fromItem(*_item);
    // Three cases: an existing placeholder is refreshed, a real file under the clear name is left
    // alone, and otherwise a new placeholder is made. The clear name is tested only where it
    // differs from the placeholder's.
    if (QFileInfo::exists(placeholder) && vfs->isDehydratedPlaceholder(placeholder)) {
        const auto result = vfs->convertToPlaceholder(placeholder, vfsItem);
        if (!result) {
            done(SyncFileItem::NormalError, result.error());
            return;
        }
    } else if (placeholder != path && QFileInfo::exists(path)) {
        // A local file appeared since discovery; the next run compares it.
        done(SyncFileItem::SoftError, tr("A local file of that name appeared"));
        return;
    } else {
        const auto result = vfs->createPlaceholder(vfsItem);
        if (!result) {
            done(SyncFileItem::NormalError, result.error());
            return;
        }
    }
    // The record describes the placeholder on disk, not the file it stands for.
    if (writeRecord(makeRecord(placeholder)))
        done(SyncFileItem::Success);
}

void PropagateLocalJob::dehydrate()
{
    Vfs *vfs = _propagator->vfs();
    const QString path = _propagator->fullLocalPath(_item->_file);
    if (!vfs) {
        done(SyncFileItem::NormalError, tr("The folder has no virtual files"));
        return;
    }
    if (!checkInsideSyncFolder(path))
        return;
    // Dehydrating gives up the local contents, so size and time must still be those seen at
    // discovery; otherwise an edit would be lost.
    if (FileSystem::fileChanged(path, _item->_previousSize, _item->_previousModtime)) {
        done(SyncFileItem::SoftError, tr("The file changed since discovery"));
        return;
    }
    if (skipIfLocked(path))
        return;
    _propagator->reportTouched(path);
    const auto result = vfs->dehydratePlaceholder(VfsFileItem::fromItem(*_item));
    if (!result) {
        done(SyncFileItem::NormalError, result.error());
        return;
    }
    // Changed before localFileOnDisk() and makeRecord() read the item, so that both treat it as a
    // virtual file.
    _item->_type = ItemTypeVirtualFile;
    const QString placeholder = _propagator->localFileOnDisk(*_item);
    _propagator->reportTouched(placeholder);
    if (writeRecord(makeRecord(placeholder)))
        done(SyncFileItem::Success);
}

void PropagateLocalJob::removeItem()
{
    const QString path = _propagator->localFileOnDisk(*_item);
    // A path on disk that differs from the clear one means that a placeholder stands there.
    const bool placeholder = path != _propagator->fullLocalPath(_item->_file);
    if (!checkInsideSyncFolder(path))
        return;
    const QFileInfo info(path);
    // exists() follows links and is false for one whose target is missing, hence the second test:
    // such a link still has to be removed. If nothing is there, the goal is already reached and
    // only the record goes.
    if (!info.exists(path) && !info.isSymLink()) {
        _propagator->journal()->deleteFileRecord(_item->_file, true);
        done(SyncFileItem::Success);
        return;
    }
    _propagator->reportTouched(path);
    if (_item->isDirectory()) {
        // Temporary files of interrupted transfers are the engine's own: they never keep a folder
        // the server removed. Whatever else is still inside (excluded or unknown files) is kept, and
        // so are the folder and its record.
        const QStringList leftovers = QDir(path).entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &name : leftovers) {
            if (!Propagator::isTemporaryFileName(name))
                continue;
            _propagator->reportTouched(path + QLatin1Char('/') + name);
            QFile::remove(path + QLatin1Char('/') + name);
        }
        // rmdir() removes only an empty folder. Subfolders and files left by the loop above make
        // it fail, which is what protects them.
        if (!QDir().rmdir(path)) {
            done(SyncFileItem::NormalError,
                tr("Could not remove the folder %1: it still holds files that are not synced")
                    .arg(QDir::toNativeSeparators(path)));
            return;
        }
    } else {
        if (skipIfLocked(path))
            return;
        // A placeholder has no local contents to lose, so it skips this comparison, and the trash
        // below as well.
        if (!placeholder && FileSystem::fileChanged(path, _item->_previousSize, _item->_previousModtime)) {
            done(SyncFileItem::SoftError, tr("The file changed since discovery"));
            return;
        }
        QString error;
        bool ok = false;
        if (_propagator->options()._moveFilesToTrash && !placeholder)
            ok = QFile::moveToTrash(path);
        else
            ok = FileSystem::remove(path, &error);
        if (!ok) {
            done(SyncFileItem::NormalError, tr("Could not remove %1: %2").arg(QDir::toNativeSeparators(path), error));
            return;
        }
    }
    // Reached only after the removal worked, so a failure above keeps the record.
    _propagator->journal()->deleteFileRecord(_item->_file, true);
    done(SyncFileItem::Success);
}

void PropagateLocalJob::renameItem()
{
    // What follows the clear path is carried over: with "/s/a.txt" (8 characters) on disk as
    // "/s/a.txt.x", mid(8) gives ".x", and a rename to "b.txt" goes to "/s/b.txt.x". For an
    // ordinary file the rest is empty.
    const QString from = _propagator->localFileOnDisk(*_item);
    // A placeholder keeps its suffix.
    const QString to = _propagator->fullLocalPath(_item->_renameTarget)
        + from.mid(_propagator->fullLocalPath(_item->_file).size());
    if (!checkInsideSyncFolder(from) || !checkInsideSyncFolder(to))
        return;
    // An existing target is never replaced; the soft error leaves both files in place.
    if (QFileInfo::exists(to)) {
        done(SyncFileItem::SoftError, tr("Could not rename %1: the target exists").arg(_item->_renameTarget));
        return;
    }
    // The target's parent folders must exist before the rename. If they cannot be made, the rename
    // fails and reports it.
    QDir().mkpath(QFileInfo(to).path());
    _propagator->reportTouched(from);
    _propagator->reportTouched(to);
    QString error;
    if (!FileSystem::rename(from, to, &error)) {
        done(SyncFileItem::NormalError,
            tr("Could not rename %1 to %2: %3").arg(_item->_file, _item->_renameTarget, error));
        return;
    }
    // The journal follows only once the move on disk has worked.
    if (!moveRecords(_item->_file, _item->_renameTarget))
        return;
    SyncJournalDb *journal = _propagator->journal();
    SyncJournalFileRecord rec;
    // Looked up under the new name, where moveRecords() has just put it. Without a valid record,
    // or for a file, there is nothing more to change.
    journal->getFileRecord(_item->_renameTarget, &rec);
    if (rec.isValid() && rec.isDirectory()) {
        rec._etag.clear(); // list the moved folder again next time
        if (!writeRecord(rec))
            return;
    }
    done(SyncFileItem::Success);
}

void PropagateLocalJob::updateJournal()
{
    // Nothing is left to remove on disk here, so dropping the record is the whole job. In the
    // other cases the record is rewritten from the file as it now is.
    if (_item->_instruction == InstructionRemove) {
        _propagator->journal()->deleteFileRecord(_item->_file, true);
        done(SyncFileItem::Success);
        return;
    }
    if (writeRecord(makeRecord(_propagator->localFileOnDisk(*_item))))
        done(SyncFileItem::Success);
}

} // namespace Kiv
