/*
 * Finds, checks and loads the Qt plug-in that implements a virtual-files mode, and builds Vfs
 * objects from it. A request passes isModeOffered(), which can refuse without touching the disk,
 * then loadFactory(), which checks the metadata before any plug-in code runs, then
 * createFromPlugin(), which checks the object it gets. Two process-wide settings steer this: the
 * plug-in folder and the placeholder choice, both read anew on each request. Availability is
 * tested by the same path that creates objects, so the two answers follow the same rules.
 */
#include "vfspluginloader.h"

#include "pluginfactory.h"
#include "vfsoff.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPluginLoader>

#include <optional>

Q_LOGGING_CATEGORY(lcPlugin, "corvane.sync.plugins", QtInfoMsg)

namespace Kiv {

namespace {

// A static inside a function is built on first use, so a caller running during static
// initialisation still finds it ready. The reference lets the setter assign to it.
QString &pluginDirectoryOverride()
{
    static QString path;
    return path;
}

// Three states: true and false are a setter's decision, while no value means that the environment
// variable decides.
std::optional<bool> &placeholderVfsChoice()
{
    static std::optional<bool> choice;
    return choice;
}

const char pluginIid[] = "org.fenwold.PluginFactory";

QString pluginPath(Vfs::Mode mode)
{
    // No prefix or extension is added, because QPluginLoader tries the platform's own. On Linux,
    // "/opt/p/vandrasync_vfs_suffix" finds "/opt/p/libvandrasync_vfs_suffix.so".
    return vfsPluginDirectory() + QLatin1Char('/') + vfsPluginBaseName(mode);
}

// A plug-in built from other sources than this library may disagree about Vfs's layout.
bool versionMatches(const QString &version)
{
    const QString own = QStringLiteral(VANDRA_VFS_PLUGIN_VERSION);
    // The space matters: with "4.1" as own version, "4.1" and "4.1 debug" match, but "4.10" does
    // not.
    return version == own || version.startsWith(own + QLatin1Char(' '));
}

// Empty when the metadata is acceptable, else why not.
QString metadataProblem(const QJsonObject &metaData)
{
    if (metaData.isEmpty())
        return QStringLiteral("no plug-in metadata");
    const QString iid = metaData.value(QLatin1String("IID")).toString();
    if (iid != QLatin1String(pluginIid))
        return QStringLiteral("interface id is \"%1\", expected \"%2\"").arg(iid, QLatin1String(pluginIid));
    // Qt keeps the plug-in's own JSON under "MetaData", beside the IID. A missing key reads as an
    // empty string and so fails the comparisons below.
    const QJsonObject own = metaData.value(QLatin1String("MetaData")).toObject();
    const QString type = own.value(QLatin1String("type")).toString();
    if (type != QLatin1String("vfs"))
        return QStringLiteral("type is \"%1\", expected \"vfs\"").arg(type);
    const QString version = own.value(QLatin1String("version")).toString();
    if (!versionMatches(version))
        return QStringLiteral("version is \"%1\", expected \"%2\"")
            .arg(version, QStringLiteral(VANDRA_VFS_PLUGIN_VERSION));
    return QString();
}

// The plug-in's factory, or null after logging why it cannot be used.
PluginFactory *loadFactory(Vfs::Mode mode)
{
    const QString path = pluginPath(mode);
    QPluginLoader loader(path);
    // metaData() reads the file without running its code, whereas instance() runs the library's
    // static constructors. The check therefore has to come first.
    const QString problem = metadataProblem(loader.metaData());
    if (!problem.isEmpty()) {
        // Empty metadata also means that no file was found, which is normal for a mode that is not
        // installed, hence the lower log level. A plug-in that exists but does not fit gets a
        // warning.
        if (loader.metaData().isEmpty())
            qCInfo(lcPlugin) << "No usable VFS plugin for mode" << Vfs::modeToString(mode) << "at" << path << ":"
                             << loader.errorString();
        else
            qCWarning(lcPlugin).noquote() << "Refusing VFS plugin" << loader.fileName() << ":" << problem;
        return nullptr;
    }
    // The root object belongs to the loaded library. The library stays loaded when loader goes out
    // of scope, so the returned factory remains usable; callers must not delete it.
    QObject *root = loader.instance();
    if (!root) {
        qCWarning(lcPlugin) << "Could not load VFS plugin" << loader.fileName() << ":" << loader.errorString();
        return nullptr;
    }
    auto factory = qobject_cast<PluginFactory *>(root);
    if (!factory) {
        qCWarning(lcPlugin) << "Refusing VFS plugin" << loader.fileName() << ": its root object is no plugin factory";
        return nullptr;
    }
    return factory;
}

} // namespace

QString vfsPluginBaseName(Vfs::Mode mode)
{
    switch (mode) {
    case Vfs::Off:
        break;
    case Vfs::WithSuffix:
        return QStringLiteral("vandrasync_vfs_suffix");
    case Vfs::WindowsCfApi:
        return QStringLiteral("vandrasync_vfs_cfapi");
    }
    return QString();
}

QString vfsPluginDirectory()
{
    if (!pluginDirectoryOverride().isEmpty())
        return pluginDirectoryOverride();
    const QString fromEnvironment = qEnvironmentVariable("VANDRA_PLUGIN_DIR");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    const QString programDir = QCoreApplication::applicationDirPath();
    const QString besideProgram = programDir + QStringLiteral("/plugins");
    if (QFileInfo(besideProgram).isDir())
        return besideProgram;
    // Installed: the plug-ins live in the library folder of the program's prefix.
    return QDir::cleanPath(programDir + QLatin1Char('/') + QStringLiteral(VANDRA_PLUGINDIR_FROM_BINDIR));
}

void setVfsPluginDirectory(const QString &path)
{
    pluginDirectoryOverride() = path;
}

bool isPlaceholderVfsEnabled()
{
    if (placeholderVfsChoice().has_value())
        return *placeholderVfsChoice();
    // Exactly "1" enables it; "true" or "yes" leave it off.
    return qEnvironmentVariable("VANDRA_ENABLE_PLACEHOLDER_VFS") == QLatin1String("1");
}

void setPlaceholderVfsEnabled(bool enabled)
{
    placeholderVfsChoice() = enabled;
}

void resetPlaceholderVfsEnabled()
{
    placeholderVfsChoice().reset();
}

// A new object of mode from its plug-in, or null after logging why not.
static std::unique_ptr<Vfs> createFromPlugin(Vfs::Mode mode)
{
    PluginFactory *factory = loadFactory(mode);
    if (!factory)
        return nullptr;
    // Created without a parent, so that the unique_ptr returned below is the sole owner.
    QObject *object = factory->create(nullptr);
    auto vfs = qobject_cast<Vfs *>(object);
    if (!vfs) {
        qCWarning(lcPlugin) << "Refusing VFS plugin" << pluginPath(mode) << ": it does not create a VFS object";
        // create() may have given null; deleting null does nothing.
        delete object;
        return nullptr;
    }
    if (vfs->mode() != mode) {
        qCWarning(lcPlugin) << "Refusing VFS plugin" << pluginPath(mode) << ": it creates mode"
                            << Vfs::modeToString(vfs->mode()) << "instead of" << Vfs::modeToString(mode);
        delete vfs;
        return nullptr;
    }
    return std::unique_ptr<Vfs>(vfs);
}

static bool isModeOffered(Vfs::Mode mode)
{
    if (vfsPluginBaseName(mode).isEmpty())
        return false;
    // Asked before loading, so a mode that is switched off leaves its library untouched.
    if (mode == Vfs::WindowsCfApi && !isPlaceholderVfsEnabled()) {
        qCDebug(lcPlugin) << "Placeholder VFS is not enabled (VANDRA_ENABLE_PLACEHOLDER_VFS)";
        return false;
    }
    return true;
}

bool isVfsPluginAvailable(Vfs::Mode mode)
{
    if (mode == Vfs::Off)
        return true;
    // Only a plug-in that really gives a VFS of this mode counts; the trial object is cheap.
    return isModeOffered(mode) && createFromPlugin(mode) != nullptr;
}

Vfs::Mode bestAvailableVfsMode()
{
    // The order is the preference. Each question builds a trial object and destroys it again.
    if (isVfsPluginAvailable(Vfs::WindowsCfApi))
        return Vfs::WindowsCfApi;
    if (isVfsPluginAvailable(Vfs::WithSuffix))
        return Vfs::WithSuffix;
    return Vfs::Off;
}

std::unique_ptr<Vfs> createVfsFromPlugin(Vfs::Mode mode)
{
    if (mode == Vfs::Off)
        return std::make_unique<VfsOff>();

    std::unique_ptr<Vfs> vfs = isModeOffered(mode) ? createFromPlugin(mode) : nullptr;
    if (!vfs) {
        qCWarning(lcPlugin) << "VFS mode" << Vfs::modeToString(mode) << "is not available";
        return nullptr;
    }
    qCInfo(lcPlugin) << "Created VFS instance for mode" << Vfs::modeToString(mode);
    return vfs;
}

} // namespace Kiv
