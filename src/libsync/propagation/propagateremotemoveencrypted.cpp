/*
 * Renames an item by editing its entry in the encrypted folder's metadata; no MOVE request is sent
 * from here. The first callback given to changeFolder edits the metadata and passes on an error or
 * an empty string, the second receives the outcome and updates the journal. _mangled carries the
 * server path from the first callback to the second.
 */
#include "propagation/propagateremotemoveencrypted.h"

#include "propagation/e2eefolders.h"
#include "propagation/propagator.h"
#include "syncjournaldb.h"

namespace Kiv {

PropagateRemoteMoveEncrypted::PropagateRemoteMoveEncrypted(Propagator *propagator, const SyncFileItemPtr &item,
    E2eeFolders *folders)
    : PropagateItemJob(propagator, item)
    , _folders(folders)
{
}

void PropagateRemoteMoveEncrypted::start()
{
    const QString folder = _folders->encryptedFolderOf(_item->_file);
    // Cuts the folder and the slash after it: with folder a/b, the item a/b/c.txt loses 4
    // characters and leaves c.txt. The target is cut by the same length, so it has to lie in the
    // same encrypted folder.
    const QString from = _item->_file.mid(folder.size() + 1);
    const QString to = _item->_renameTarget.mid(folder.size() + 1);
    const bool isFolder = _item->isDirectory();
    _folders->changeFolder(
        folder, this,
        [this, folder, from, to, isFolder](const QByteArray &, FolderMetadata *metadata, E2eeFolders::Next next) {
            if (metadata->hasOriginalName(to)) {
                next(tr("An item named %1 is in the way").arg(to));
                return;
            }
            QString encryptedName;
            if (isFolder) {
                if (const auto *entry = metadata->folderByOriginalName(from)) {
                    // A copy, taken before the old entry is removed, so the new entry keeps
                    // everything but the clear name.
                    auto renamed = *entry;
                    renamed.originalFilename = to;
                    metadata->removeFolderByOriginalName(from);
                    metadata->addFolder(renamed);
                    encryptedName = renamed.encryptedFilename;
                }
            } else if (const auto *entry = metadata->fileByOriginalName(from)) {
                auto renamed = *entry;
                renamed.originalFilename = to;
                metadata->removeFileByOriginalName(from);
                metadata->addFile(renamed);
                encryptedName = renamed.encryptedFilename;
            }
            // Still empty when neither lookup found an entry under the old name; the metadata is
            // unchanged then.
            if (encryptedName.isEmpty()) {
                next(tr("The item is not described by its folder's encryption metadata"));
                return;
            }
            _mangled = _folders->serverPath(folder) + QLatin1Char('/') + encryptedName;
            next(QString());
        },
        [this](const QString &error) {
            if (!error.isEmpty()) {
                done(SyncFileItem::NormalError, error);
                return;
            }
            if (!moveRecords(_item->_file, _item->_renameTarget))
                return;
            SyncJournalFileRecord rec;
            _propagator->journal()->getFileRecord(_item->_renameTarget, &rec);
            if (rec.isValid()) {
                rec._e2eMangledName = _mangled.toUtf8();
                rec._e2eEncryptionStatus = SyncJournalFileRecord::Encrypted;
                if (!writeRecord(rec))
                    return;
            }
            done(SyncFileItem::Success);
        });
}

} // namespace Kiv
