/*
 * Registers the thumbnail and custom state handlers of thornbell.dll as COM classes for the
 * current user, and removes them again. registerShellExtension() first makes sure the DLL exists,
 * then writes the application id and one class key per handler, stopping with false at the first
 * write that fails. unregisterShellExtension() deletes the same three key trees.
 */
#include "cfapishellextensions.h"

#include "filesystem.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>

namespace cfapi {

Q_LOGGING_CATEGORY(lcCfApiShellExtensions, "corvane.sync.vfs.cfapi.shellext", QtInfoMsg)

namespace {

// Returned by reference so that setShellExtensionDirectory() can assign to the static that
// libraryDirectory() reads.
QString &directoryOverride()
{
    static QString path;
    return path;
}

QString libraryDirectory()
{
    if (!directoryOverride().isEmpty())
        return directoryOverride();
    const QString fromEnvironment = qEnvironmentVariable("VANDRA_CFAPI_SHELLEXT_DIR");
    return fromEnvironment.isEmpty() ? QCoreApplication::applicationDirPath() : fromEnvironment;
}

const QString appIdKeyPrefix = QStringLiteral("Software\\Classes\\AppID\\");
const QString clsidKeyPrefix = QStringLiteral("Software\\Classes\\CLSID\\");

bool setValue(const QString &key, const QString &name, const QVariant &value)
{
    return Kiv::Utility::registrySetKeyValue(Kiv::HKEY_CURRENT_USER, key, name, Kiv::REG_SZ, value);
}

} // namespace

void setShellExtensionDirectory(const QString &path)
{
    directoryOverride() = path;
}

bool registerShellExtension()
{
    const QString dllPath = QDir::toNativeSeparators(libraryDirectory() + QStringLiteral("/thornbell.dll"));
    if (!Kiv::FileSystem::fileExists(dllPath)) {
        qCWarning(lcCfApiShellExtensions)
            << "Register CfAPI shell extensions failed. Dll does not exist in " << libraryDirectory();
        return false;
    }

    const QString appIdKey = appIdKeyPrefix + shellExtensionsAppId;
    // DllSurrogate lets COM load the DLL into a host process of its own instead of the caller's.
    // Both classes below join this setup through their AppID value.
    if (!setValue(appIdKey, QString(), QStringLiteral("VANDRA CfApi Shell Extensions"))
        || !setValue(appIdKey, QStringLiteral("DllSurrogate"), QVariant())) {
        return false;
    }

    const QList<QPair<QString, QString>> handlers = {
        {QStringLiteral("VANDRA Thumbnail Handler"), thumbnailProviderClsid},
        {QStringLiteral("VANDRA Custom State Handler"), customStateProviderClsid},
    };
    for (const auto &handler : handlers) {
        const QString classKey = clsidKeyPrefix + handler.second;
        const QString serverKey = classKey + QStringLiteral("\\InprocServer32");
        if (!setValue(classKey, QStringLiteral("AppID"), shellExtensionsAppId)
            || !setValue(classKey, QString(), handler.first) || !setValue(serverKey, QString(), dllPath)
            || !setValue(serverKey, QStringLiteral("ThreadingModel"), QStringLiteral("Apartment"))) {
            return false;
        }
    }
    return true;
}

void unregisterShellExtension()
{
    const QStringList keys = {
        appIdKeyPrefix + shellExtensionsAppId,
        clsidKeyPrefix + customStateProviderClsid,
        clsidKeyPrefix + thumbnailProviderClsid,
    };
    // Testing for the key first passes over entries that were not written, so a second call finds
    // nothing to do.
    for (const QString &key : keys) {
        if (Kiv::Utility::registryKeyExists(Kiv::HKEY_CURRENT_USER, key))
            Kiv::Utility::registryDeleteKeyTree(Kiv::HKEY_CURRENT_USER, key);
    }
}

} // namespace cfapi
