/*
 * The back end for folders without virtual files, which lets callers use the same interface in
 * either case. Requests to create or free up a placeholder fail with a text for the user, while
 * updates and conversions report success without touching anything. Pins and availability still
 * work through the journal helpers of the base class.
 */
#include "vfsoff.h"

namespace Kiv {

VfsOff::VfsOff(QObject *parent)
    : Vfs(parent)
{
}

VfsOff::~VfsOff() = default;

void VfsOff::startImpl(const VfsSetupParams &)
{
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsOff::updatePlaceholderMetadata(const VfsFileItem &, const QString &,
    const QString &)
{
    // Ok rather than an error, since an ordinary file needs no placeholder work and its sync
    // should go on.
    return ConvertToPlaceholderResult::Ok;
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsOff::markPlaceholderInSync(const QString &, const VfsFileItem &)
{
    return ConvertToPlaceholderResult::Ok;
}

bool VfsOff::isPlaceHolderInSync(const QString &) const
{
    // Without placeholders a file is in sync when its size and time match the journal, which callers
    // have compared already.
    return true;
}

Result<void, QString> VfsOff::createPlaceholder(const VfsFileItem &item)
{
    return tr("Virtual files are off: no placeholder for %1.").arg(item._file);
}

Result<void, QString> VfsOff::createPlaceholders(const QList<VfsFileItem> &items)
{
    // An empty list asks for nothing and succeeds; otherwise the error for the first item answers
    // for the whole list.
    if (items.isEmpty())
        return {};
    return createPlaceholder(items.first());
}

Result<void, QString> VfsOff::dehydratePlaceholder(const VfsFileItem &item)
{
    return tr("Virtual files are off: %1 cannot be freed up.").arg(item._file);
}

bool VfsOff::needsMetadataUpdate(const VfsFileItem &)
{
    return false;
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsOff::convertToPlaceholder(const QString &, const VfsFileItem &,
    const QString &, UpdateMetadataTypes)
{
    return ConvertToPlaceholderResult::Ok;
}

bool VfsOff::isDehydratedPlaceholder(const QString &)
{
    // Because of this answer, the recursive availability walk counts each file it finds as
    // hydrated.
    return false;
}

bool VfsOff::statTypeVirtualFile(VfsDiscoveryEntry *, void *)
{
    return false;
}

bool VfsOff::setPinState(const QString &folderPath, PinState state)
{
    return setPinStateInDb(folderPath, state);
}

Optional<PinState> VfsOff::pinState(const QString &folderPath)
{
    return pinStateInDb(folderPath);
}

Vfs::AvailabilityResult VfsOff::availability(const QString &folderPath, AvailabilityRecursivity recursivity)
{
    return availabilityInDb(folderPath, recursivity);
}

void VfsOff::fileStatusChanged(const QString &, const SyncFileStatus &)
{
}

} // namespace Kiv
