#pragma once

namespace Kiv {

/// Kind of an item, as stored in the journal's "type" column and compared by number elsewhere, so the
/// values are fixed. (Not a meta-enum: the namespace meta-object lives in pinstate.h.)
enum ItemType {
    ItemTypeFile = 0,
    ItemTypeSoftLink = 1,
    ItemTypeDirectory = 2,
    ItemTypeSkip = 3,
    /// A placeholder whose content is not local.
    ItemTypeVirtualFile = 4,
    /// A placeholder the user wants local: the next sync downloads it.
    ItemTypeVirtualFileDownload = 5,
    /// A local file the user wants online only: the next sync turns it into a placeholder.
    ItemTypeVirtualFileDehydration = 6,
    /// A directory whose content is not listed locally yet; counts as a directory everywhere.
    ItemTypeVirtualDirectory = 7,
};

} // namespace Kiv
