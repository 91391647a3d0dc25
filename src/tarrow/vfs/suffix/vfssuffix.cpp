/*
 * Represents files without local content by small text files that carry an extra suffix. Discovery
 * uses statTypeVirtualFile to turn name and pin into an item type; dehydration swaps a real file
 * for a placeholder, and convertToPlaceholder clears the placeholder away once the real file is
 * there. Opening a placeholder only emits a signal asking for the download. Beyond the file's name
 * and date no state is kept on disk; pins go through the journal helpers of the base class, so
 * start() must have run before paths or pins are used.
 */
#include "vfssuffix.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

// The threshold is info, so the qCDebug lines below stay silent until logging rules enable them.
Q_LOGGING_CATEGORY(lcVfsSuffix, "corvane.sync.vfs.suffix", QtInfoMsg)

namespace Kiv {

namespace {

const char placeholderSuffix[] = ".vandra";

// What a user sees who opens the placeholder with something other than this program.
const char placeholderContent[] = "This file is a placeholder for a file kept on the server. "
                                  "Open it with VANDRA to download the file.\n";

bool setModificationTime(QFile &file, qint64 modtime)
{
    return file.setFileTime(QDateTime::fromSecsSinceEpoch(modtime), QFileDevice::FileModificationTime);
}

} // namespace

VfsSuffix::VfsSuffix(QObject *parent)
    : Vfs(parent)
{
}

VfsSuffix::~VfsSuffix() = default;

QString VfsSuffix::fileSuffix() const
{
    return QString::fromLatin1(placeholderSuffix);
}

void VfsSuffix::startImpl(const VfsSetupParams &params)
{
    // Only a warning: placeholders can still be written without a journal, while setting a pin
    // fails and reading one gives none.
    if (!params._journal)
        qCWarning(lcVfsSuffix) << "Started without a journal: pin states cannot be kept for" << params._filesystemPath;
}

void VfsSuffix::stop()
{
}

void VfsSuffix::unregisterFolder()
{
}

Result<void, QString> VfsSuffix::writePlaceholder(const QString &path, const VfsFileItem &item)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return tr("Could not create the placeholder %1: %2").arg(path, file.errorString());
    // The flush brings out write errors while the file can still be removed. It also has to
    // precede the change of date below, since buffered text written later would reset the
    // modification time.
    if (file.write(placeholderContent) < 0 || !file.flush()) {
        // Saved first because closing and removing the file can reset its error text.
        const QString error = file.errorString();
        file.close();
        file.remove();
        return tr("Could not create the placeholder %1: %2").arg(path, error);
    }
    // File managers show the placeholder with the server file's date.
    if (!setModificationTime(file, item._modtime))
        qCWarning(lcVfsSuffix) << "Could not set the modification time of" << path << file.errorString();
    return {};
}

Result<void, QString> VfsSuffix::createPlaceholder(const VfsFileItem &item)
{
    const QString path = params()._filesystemPath + item._file;
    // Never shadow local content with a placeholder: the engine handles an existing file as a conflict.
    if (QFileInfo::exists(path))
        return tr("Could not create the placeholder for %1: a local file of that name exists.").arg(item._file);
    const auto result = writePlaceholder(path + fileSuffix(), item);
    if (result)
        qCDebug(lcVfsSuffix) << "Created placeholder for" << item._file;
    return result;
}

Result<void, QString> VfsSuffix::createPlaceholders(const QList<VfsFileItem> &items)
{
    // Stops at the first failure; placeholders already created stay in place.
    for (const auto &item : items) {
        const auto result = createPlaceholder(item);
        if (!result)
            return result;
    }
    return {};
}

Result<void, QString> VfsSuffix::dehydratePlaceholder(const VfsFileItem &item)
{
    const QString path = params()._filesystemPath + item._file;
    const QString placeholder = path + fileSuffix();
    const QFileInfo info(path);
    if (!info.exists()) {
        // Already dehydrated, so asking a second time succeeds instead of failing on the missing
        // file.
        if (isDehydratedPlaceholder(placeholder))
            return {};
        qCWarning(lcVfsSuffix) << "Couldn't dehydrate non existing file" << path;
        return tr("Could not free up %1: the file does not exist.").arg(item._file);
    }
    // Folders end here: a placeholder stands for a single file and could not represent a tree.
    if (!info.isFile())
        return tr("Could not free up %1: it is not a file.").arg(item._file);

    // The placeholder first: a failure must not leave the item without any local trace.
    const auto written = writePlaceholder(placeholder, item);
    if (!written)
        return written;
    QFile file(path);
    if (!file.remove()) {
        const QString error = file.errorString();
        // The real file is still there, so the new placeholder is taken back; otherwise the item
        // would exist under both names.
        QFile::remove(placeholder);
        return tr("Could not free up %1: %2").arg(item._file, error);
    }
    qCDebug(lcVfsSuffix) << "Dehydrated" << item._file;
    return {};
}

// Handles two cases by what filename is now. A placeholder stays one and at most gets the item's
// date; a hydrated file stays untouched while placeholders left over from it are removed. For
// "a.pdf" with replacesFile "b.pdf.vandra", both "a.pdf.vandra" and "b.pdf.vandra" are candidates
// for removal.
Result<Vfs::ConvertToPlaceholderResult, QString> VfsSuffix::convertToPlaceholder(const QString &filename,
    const VfsFileItem &item, const QString &replacesFile, UpdateMetadataTypes updateType)
{
    if (!QFileInfo::exists(filename))
        return tr("Could not update %1: the file does not exist.").arg(filename);

    if (isDehydratedPlaceholder(filename)) {
        if (updateType.testFlag(FileMetadata)) {
            QFile file(filename);
            // ReadWrite keeps the placeholder's text, where WriteOnly alone would truncate it. The
            // file has to be open for its time to be set.
            if (!file.open(QIODevice::ReadWrite) || !setModificationTime(file, item._modtime))
                return tr("Could not update the placeholder %1: %2").arg(filename, file.errorString());
        }
        return ConvertToPlaceholderResult::Ok;
    }

    // A hydrated file: the placeholder it replaces has done its job.
    QStringList stale{filename + fileSuffix()};
    if (!replacesFile.isEmpty() && replacesFile != filename)
        stale.append(replacesFile);
    for (const QString &path : qAsConst(stale)) {
        // Guards user data: replacesFile may name a real file, and only a regular file with the
        // placeholder suffix may be deleted here. Candidates that don't exist are skipped as well.
        if (!isDehydratedPlaceholder(path))
            continue;
        QFile placeholder(path);
        if (!placeholder.remove())
            return tr("Could not remove the placeholder %1: %2").arg(path, placeholder.errorString());
        qCDebug(lcVfsSuffix) << "Removed placeholder" << path << "of hydrated file" << filename;
    }
    return ConvertToPlaceholderResult::Ok;
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsSuffix::updatePlaceholderMetadata(const VfsFileItem &item,
    const QString &filePath, const QString &replacesFile)
{
    // This type is set by statTypeVirtualFile for a local file pinned online only, so here the
    // file is actually freed up. filePath is not used then; dehydratePlaceholder builds the path
    // from the item.
    if (item._type == ItemTypeVirtualFileDehydration) {
        const auto result = dehydratePlaceholder(item);
        if (!result)
            return result.error();
        return ConvertToPlaceholderResult::Ok;
    }
    return convertToPlaceholder(filePath, item, replacesFile, AllMetadata);
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsSuffix::markPlaceholderInSync(const QString &, const VfsFileItem &)
{
    // Suffix placeholders carry no sync state of their own.
    return ConvertToPlaceholderResult::Ok;
}

bool VfsSuffix::isPlaceHolderInSync(const QString &) const
{
    // The file's size and time, which callers compare with the journal first, are all its state.
    return true;
}

bool VfsSuffix::needsMetadataUpdate(const VfsFileItem &)
{
    return false;
}

bool VfsSuffix::isDehydratedPlaceholder(const QString &filePath)
{
    if (!filePath.endsWith(fileSuffix()))
        return false;
    const QFileInfo info(filePath);
    // isFile() follows symbolic links, so a link to a file has to be ruled out separately. The
    // content is not examined: the name and the kind of file decide.
    return info.isFile() && !info.isSymLink();
}

bool VfsSuffix::statTypeVirtualFile(VfsDiscoveryEntry *entry, void *)
{
    // Folders and entries that already have another type are left as they are.
    if (!entry || entry->_type != ItemTypeFile)
        return false;
    const QString path = QString::fromUtf8(entry->_path);
    // The lookup drops the suffix, so "a.pdf.vandra" finds the pin of "a.pdf".
    const auto pin = pinStateInDb(path);
    if (path.endsWith(fileSuffix())) {
        // Pinned always local, a placeholder is marked for download; with any other pin, or none,
        // it stays a virtual file.
        entry->_type = pin && *pin == PinState::AlwaysLocal ? ItemTypeVirtualFileDownload : ItemTypeVirtualFile;
        return true;
    }
    // A real file whose effective pin is online only is marked for dehydration. Without that pin
    // it stays an ordinary file and the result is false.
    if (pin && *pin == PinState::OnlineOnly) {
        entry->_type = ItemTypeVirtualFileDehydration;
        return true;
    }
    return false;
}

bool VfsSuffix::setPinState(const QString &folderPath, PinState state)
{
    qCDebug(lcVfsSuffix) << "setPinState" << folderPath << state;
    return setPinStateInDb(folderPath, state);
}

Optional<PinState> VfsSuffix::pinState(const QString &folderPath)
{
    return pinStateInDb(folderPath);
}

Vfs::AvailabilityResult VfsSuffix::availability(const QString &folderPath, AvailabilityRecursivity recursivity)
{
    return availabilityInDb(folderPath, recursivity);
}

void VfsSuffix::fileStatusChanged(const QString &, const SyncFileStatus &)
{
}

bool VfsSuffix::requestHydration(const QString &placeholderPath)
{
    const QString root = params()._filesystemPath;
    // The test for an empty root matters before start(): every string starts with an empty one, so
    // any placeholder on the disk would pass as belonging to this folder.
    if (root.isEmpty() || !placeholderPath.startsWith(root) || !isDehydratedPlaceholder(placeholderPath)) {
        qCWarning(lcVfsSuffix) << "Not a placeholder of this folder:" << placeholderPath;
        return false;
    }
    // The root ends with "/", so the rest is relative: "/home/me/Sync/docs/a.pdf.vandra" under
    // "/home/me/Sync/" gives "docs/a.pdf.vandra", with the suffix still on it.
    const QString folderPath = placeholderPath.mid(root.size());
    qCInfo(lcVfsSuffix) << "Hydration requested for" << folderPath;
    emit hydrationRequested(folderPath);
    return true;
}

} // namespace Kiv
