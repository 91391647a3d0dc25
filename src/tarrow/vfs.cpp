/*
 * Holds what the virtual-files back ends share: the text form of the modes, the check whether a
 * folder can use a mode, and helpers that keep pin states in the sync journal. start() has to run
 * first, because the pin and availability helpers work on the journal and folder path it stores.
 * Availability combines the effective pin from the journal with, for the recursive form, a walk
 * over the local files that asks the back end which of them are placeholders.
 */
#include "vfs.h"

#include "syncjournaldb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <sys/xattr.h>

#include <cerrno>
#include <functional>

Q_LOGGING_CATEGORY(lcVfs, "corvane.sync.vfs", QtInfoMsg)

namespace Kiv {

namespace {

struct ModeName {
    Vfs::Mode mode;
    const char *name;
};
// Both conversions search this table, so a mode added here is known in both directions. The texts
// are stored in folder definitions; changing one would make modeFromString reject what is already
// saved.
constexpr ModeName modeNames[] = {
    {Vfs::Off, "off"},
    {Vfs::WithSuffix, "suffix"},
    {Vfs::WindowsCfApi, "wincfapi"},
};

// Whether the file system holding path keeps "user." extended attributes, where the placeholder
// back end stores its state. Reads an attribute that never exists, so nothing is changed.
bool supportsUserXattrs(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // A null buffer of size 0 asks only for the attribute's length. On a file system with such
    // attributes the call still fails, but with an errno that says the attribute is missing; only
    // ENOTSUP counts as no support.
    if (::getxattr(native.constData(), "user.vandra.probe", nullptr, 0) >= 0)
        return true;
    return errno != ENOTSUP;
}

} // namespace

QString Vfs::modeToString(Mode mode)
{
    for (const auto &entry : modeNames) {
        if (entry.mode == mode)
            return QString::fromLatin1(entry.name);
    }
    // A value outside the table is written as "off", so the text can always be read back.
    return QStringLiteral("off");
}

Optional<Vfs::Mode> Vfs::modeFromString(const QString &text)
{
    for (const auto &entry : modeNames) {
        if (text == QLatin1String(entry.name))
            return entry.mode;
    }
    return {};
}

Result<void, QString> Vfs::checkAvailability(const QString &path, Mode mode)
{
    if (mode != WindowsCfApi)
        return {};

    // The path is made absolute and cleaned first so that "/srv/../" is recognised as the root and
    // the climb below is sure to end at "/".
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (clean == QLatin1String("/"))
        return tr("The virtual files feature is not available for the root of the file system.");
    // The wizard asks before it creates the folder.
    QString existing = clean;
    // With only "/data" present, "/data/a/b" is tried as "/data/a/b", "/data/a" and then "/data",
    // whose file system is the one tested.
    while (!QFileInfo::exists(existing) && existing != QLatin1String("/"))
        existing = QFileInfo(existing).absolutePath();
    if (!supportsUserXattrs(existing)) {
        return tr("The virtual files feature needs a file system with extended attributes; %1 does not "
                  "support them.")
            .arg(QDir::toNativeSeparators(path));
    }
    return {};
}

Vfs::Vfs(QObject *parent)
    : QObject(parent)
{
}

Vfs::~Vfs() = default;

void Vfs::start(const VfsSetupParams &params)
{
    // Stored before startImpl runs, so that a back end can already use params() and the pin
    // helpers while it starts.
    _setupParams = params;
    startImpl(_setupParams);
}

// The journal keys pins by the real name, so a file keeps its pin whether it is local or a
// placeholder: with the suffix ".vandra", "docs/a.pdf.vandra" and "docs/a.pdf" both give
// "docs/a.pdf".
static QString withoutSuffix(const QString &folderPath, const QString &suffix)
{
    if (!suffix.isEmpty() && folderPath.endsWith(suffix))
        return folderPath.chopped(suffix.size());
    return folderPath;
}

bool Vfs::setPinStateInDb(const QString &folderPath, PinState state)
{
    if (!_setupParams._journal) {
        qCWarning(lcVfs) << "Cannot set pin state before the VFS is started:" << folderPath;
        return false;
    }
    const QByteArray path = withoutSuffix(folderPath, fileSuffix()).toUtf8();
    // A pin set on a folder replaces whatever was pinned below it.
    _setupParams._journal->wipePinStateForPathAndBelow(path);
    // Must follow the wipe, which is given the same path and would otherwise take the new pin away
    // again.
    _setupParams._journal->setPinStateForPath(path, state);
    return true;
}

Optional<PinState> Vfs::pinStateInDb(const QString &folderPath)
{
    if (!_setupParams._journal)
        return {};
    return _setupParams._journal->effectivePinStateForPath(withoutSuffix(folderPath, fileSuffix()).toUtf8());
}

Vfs::AvailabilityResult Vfs::availabilityInDb(const QString &folderPath, AvailabilityRecursivity recursivity)
{
    const QString path = withoutSuffix(folderPath, fileSuffix());
    const QString absolute = _setupParams._filesystemPath + path;
    const QString placeholder = absolute + fileSuffix();
    // The item may be present under its own name or only as a placeholder. This is tested before
    // the journal, so a missing item gives NoSuchItem even when there is no journal.
    const bool exists = QFileInfo::exists(absolute) || (!fileSuffix().isEmpty() && QFileInfo::exists(placeholder));
    if (!exists)
        return AvailabilityError::NoSuchItem;
    if (!_setupParams._journal)
        return AvailabilityError::DbError;

    // The pin alone decides here, without a look at the files: a pin that is neither AlwaysLocal
    // nor OnlineOnly gives Mixed.
    if (recursivity == AvailabilityRecursivity::NotRecursiveAvailability) {
        const auto pin = _setupParams._journal->effectivePinStateForPath(path.toUtf8());
        if (!pin)
            return AvailabilityError::DbError;
        switch (*pin) {
        case PinState::AlwaysLocal:
            return VfsItemAvailability::AlwaysLocal;
        case PinState::OnlineOnly:
            return VfsItemAvailability::OnlineOnly;
        default:
            return VfsItemAvailability::Mixed;
        }
    }

    // Inherited here means that the items below carry different pins.
    const auto pin = _setupParams._journal->effectivePinStateForSubtree(path.toUtf8());
    if (!pin)
        return AvailabilityError::DbError;

    struct {
        bool hasHydrated = false;
        bool hasDehydrated = false;
    } walk;
    // A named std::function because the lambda calls itself for subfolders. Hidden entries are
    // visited too, and folders themselves count as neither hydrated nor dehydrated.
    const std::function<void(const QString &)> visit = [&](const QString &filePath) {
        const QFileInfo info(filePath);
        if (info.isDir()) {
            const auto entries = QDir(filePath).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            for (const QString &name : entries)
                visit(filePath + QLatin1Char('/') + name);
        } else if (info.exists()) {
            if (isDehydratedPlaceholder(filePath))
                walk.hasDehydrated = true;
            else
                walk.hasHydrated = true;
        }
    };
    visit(QFileInfo::exists(absolute) ? absolute : placeholder);

    return availabilityFromWalk(walk.hasHydrated, walk.hasDehydrated, pin);
}

// The files found outweigh the pin, which only refines a uniform result: hydrated files alone with
// an AlwaysLocal pin give AlwaysLocal, but with an OnlineOnly pin AllHydrated, since the content
// is still there. When the walk found no files, as in an empty folder, the pin decides, and
// without a decisive pin the answer is AllDehydrated.
VfsItemAvailability availabilityFromWalk(bool hasHydrated, bool hasDehydrated, const Optional<PinState> &pin)
{
    const bool pinnedLocal = pin && *pin == PinState::AlwaysLocal;
    const bool pinnedOnline = pin && *pin == PinState::OnlineOnly;
    if (hasDehydrated && hasHydrated)
        return VfsItemAvailability::Mixed;
    if (hasDehydrated)
        return pinnedOnline ? VfsItemAvailability::OnlineOnly : VfsItemAvailability::AllDehydrated;
    if (hasHydrated)
        return pinnedLocal ? VfsItemAvailability::AlwaysLocal : VfsItemAvailability::AllHydrated;
    if (pinnedOnline)
        return VfsItemAvailability::OnlineOnly;
    if (pinnedLocal)
        return VfsItemAvailability::AlwaysLocal;
    return VfsItemAvailability::AllDehydrated;
}

} // namespace Kiv
