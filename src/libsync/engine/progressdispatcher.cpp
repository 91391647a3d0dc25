/*
 * Turns sync items into translated text, sorts statuses into warnings and the rest, and passes
 * progress on to listeners through one shared object. The text functions keep no state: they pick
 * a phrase from the instruction and, for transfers, from the direction; the result text also looks
 * at the item type. The dispatcher stores no progress either: setProgressInfo forwards its
 * arguments as a signal, so a listener that connects late does not get earlier updates.
 */
#include "engine/progressdispatcher.h"

#include <QCoreApplication>

namespace Kiv {

// ---- Progress

QString Progress::asActionString(const SyncFileItem &item)
{
    const auto tr = [](const char *text) { return QCoreApplication::translate("Kiv::Progress", text); };
    switch (item._instruction) {
    case InstructionConflict:
    case InstructionSync:
    case InstructionNew:
    case InstructionTypeChange:
        // Anything but Up reads as a download, so an item whose direction is None lands here too.
        if (item._direction != SyncFileItem::Up)
            return tr("downloading");
        return tr("uploading");
    case InstructionRemove:
        return tr("deleting");
    case InstructionEvalRename:
    case InstructionRename:
        return tr("moving");
    case InstructionIgnore:
        return tr("ignoring");
    case InstructionStatError:
    case InstructionError:
        return tr("error");
    case InstructionUpdateMetadata:
    case InstructionUpdateVfsMetadata:
        return tr("updating local metadata");
    case InstructionCaseClashConflict:
        return tr("case clash conflict");
    case InstructionNone:
    case InstructionEval:
        break;
    }
    // Items with nothing to do give an empty string, whereas asResultString answers "Unknown" for
    // the same instructions.
    return {};
}

QString Progress::asResultString(const SyncFileItem &item)
{
    const auto tr = [](const char *text) { return QCoreApplication::translate("Kiv::Progress", text); };
    switch (item._instruction) {
    case InstructionSync:
    case InstructionNew:
    case InstructionTypeChange:
        if (item._direction != SyncFileItem::Up) {
            // Both placeholder cases must be tested before the general answer, since no content
            // was downloaded for them. A placeholder being hydrated has a different type and so
            // falls through to "Downloaded".
            if (item._type == ItemTypeVirtualFile)
                return tr("Virtual file created");
            if (item._type == ItemTypeVirtualFileDehydration)
                return tr("Replaced by virtual file");
            return tr("Downloaded");
        }
        return tr("Uploaded");
    case InstructionConflict:
        return tr("Server version downloaded, copied changed local file into conflict file");
    case InstructionCaseClashConflict:
        return tr("Server version downloaded, copied changed local file into case conflict conflict file");
    case InstructionRemove:
        return tr("Deleted");
    case InstructionEvalRename:
    case InstructionRename:
        return tr("Moved to %1").arg(item._renameTarget);
    case InstructionIgnore:
        return tr("Ignored");
    case InstructionStatError:
        return tr("Filesystem access error");
    case InstructionError:
        return tr("Error");
    case InstructionUpdateMetadata:
    case InstructionUpdateVfsMetadata:
        return tr("Updated local metadata");
    case InstructionNone:
    case InstructionEval:
        return tr("Unknown");
    }
    return tr("Unknown");
}

bool Progress::isWarningKind(SyncFileItem::Status kind)
{
    switch (kind) {
    case SyncFileItem::SoftError:
    case SyncFileItem::NormalError:
    case SyncFileItem::FatalError:
    case SyncFileItem::FileIgnored:
    // A conflict is a warning here although LocalDiscoveryTracker counts it as completed, so this
    // function cannot stand in for that check.
    case SyncFileItem::Conflict:
    case SyncFileItem::Restoration:
    case SyncFileItem::DetailError:
    case SyncFileItem::BlacklistedError:
    case SyncFileItem::FileNameInvalid:
    case SyncFileItem::FileNameInvalidOnServer:
    case SyncFileItem::FileNameClash:
    case SyncFileItem::FileLocked:
        return true;
    case SyncFileItem::NoStatus:
    case SyncFileItem::Success:
        break;
    }
    return false;
}

bool Progress::isIgnoredKind(SyncFileItem::Status kind)
{
    return kind == SyncFileItem::FileIgnored;
}

// ---- ProgressDispatcher

ProgressDispatcher *ProgressDispatcher::instance()
{
    // The function-local static is initialized once even if several threads make the first call
    // together. Only the pointer is static, so program exit does not run the destructor.
    static ProgressDispatcher *dispatcher = new ProgressDispatcher;
    return dispatcher;
}

ProgressDispatcher::ProgressDispatcher()
{
    // Qt looks types up by name as text, so the qualified and the short spelling are both
    // registered. Queued connections need their argument types known, and doing it in the
    // constructor puts it ahead of any use of the instance.
    qRegisterMetaType<Kiv::ProgressInfo>("Kiv::ProgressInfo");
    qRegisterMetaType<Kiv::ProgressInfo>("ProgressInfo");
    qRegisterMetaType<Kiv::SyncFileItemPtr>("Kiv::SyncFileItemPtr");
    qRegisterMetaType<Kiv::SyncFileItemPtr>("SyncFileItemPtr");
    qRegisterMetaType<Kiv::ErrorCategory>("Kiv::ErrorCategory");
    qRegisterMetaType<Kiv::ErrorCategory>("ErrorCategory");
}

ProgressDispatcher::~ProgressDispatcher() = default;

void ProgressDispatcher::setProgressInfo(const QString &folder, const ProgressInfo &progress)
{
    if (folder.isEmpty())
        return;
    emit progressInfo(folder, progress);
}

} // namespace Kiv
