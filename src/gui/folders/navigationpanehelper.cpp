/*
 * Brings the registry in line with the folder list in one pass: updateCloudStorageRegistry
 * collects the class ids of this program's existing entries, writes the entry of each folder that
 * has an id while striking that id off the list, and deletes what is left on it. The ids live in
 * the folders; the constructor and setShowInExplorerNavigationPane hand them out or clear them,
 * then arm a timer. The entries are touched only when that timer fires. With the pane switched off
 * nothing is written and the same pass becomes a plain cleanup.
 */
#include "folders/navigationpanehelper.h"

#include "config/configfile.h"
#include "folders/folder.h"
#include "registrystore.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QList>
#include <QLoggingCategory>
#include <QUuid>

Q_LOGGING_CATEGORY(lcNavPane, "corvane.gui.folder.navigationpane", QtInfoMsg)

namespace Kiv {

namespace {
const QString nameSpaceKey = QStringLiteral(
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace");
const QString newStartPanelKey = QStringLiteral(
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel");
// Marks an entry as this program's. The update reads it to decide what it may delete, so an entry
// written without it would not be found again.
const QString applicationNameValue = QStringLiteral("ApplicationName");
const QString ownApplicationName = QStringLiteral("VANDRA");
// Entries under this name count as own too: they are removed, or rewritten under
// ownApplicationName when a folder still has their class id.
const QString legacyApplicationName = QStringLiteral("Corvane");

QString classKey(const QString &clsid)
{
    return QStringLiteral("Software\\Classes\\CLSID\\") + clsid;
}

// The class ids as 32-bit programs see them on 64-bit Windows. It gets the same values as
// classKey, so that file dialogs of both kinds of program can show the entry.
QString wowClassKey(const QString &clsid)
{
    return QStringLiteral("Software\\Classes\\Wow6432Node\\CLSID\\") + clsid;
}

void setValue(const QString &key, const QString &name, DWORD type, const QVariant &value)
{
    // A failed write is repaired by the next update, which writes everything again.
    Utility::registrySetKeyValue(HKEY_CURRENT_USER, key, name, type, value);
}
} // namespace

NavigationPaneHelper::NavigationPaneHelper(const QMap<QString, Folder *> &folders)
    : QObject()
    , _folders(folders)
{
#ifdef Q_OS_WIN
    _showInExplorerNavigationPane = ConfigFile().showInExplorerNavigationPane();
#else
    // No file manager here reads these entries: a start only removes what an earlier version left.
    _showInExplorerNavigationPane = false;
#endif

    // Single-shot: each run of the update has to be asked for anew.
    _updateCloudStorageRegistryTimer.setSingleShot(true);
    _updateCloudStorageRegistryTimer.setInterval(registryUpdateDelayMs);
    connect(&_updateCloudStorageRegistryTimer, &QTimer::timeout, this,
        &NavigationPaneHelper::updateCloudStorageRegistry);

    // Class ids are given afresh on each start; the first update drops the entries of the old ones.
    for (Folder *folder : _folders)
        folder->setNavigationPaneClsid(_showInExplorerNavigationPane ? QUuid::createUuid() : QUuid());
    _updateCloudStorageRegistryTimer.start();
}

// Switching on gives each folder a new id, switching off a null one, which the update skips. The
// ids are saved with the folders at once, while the entries follow when the timer fires. A call
// with the present value returns early and so keeps the ids in use.
void NavigationPaneHelper::setShowInExplorerNavigationPane(bool show)
{
    if (_showInExplorerNavigationPane == show)
        return;
    _showInExplorerNavigationPane = show;
    for (Folder *folder : _folders) {
        folder->setNavigationPaneClsid(show ? QUuid::createUuid() : QUuid());
        folder->saveToSettings();
    }
    scheduleRegistryUpdate();
}

// A running timer is not restarted: requests at 0 and 400 ms share the run at 500 ms, and a steady
// stream of requests cannot put the update off.
void NavigationPaneHelper::scheduleRegistryUpdate()
{
    if (!_updateCloudStorageRegistryTimer.isActive())
        _updateCloudStorageRegistryTimer.start();
}

// Example: the store has own entries {A} and {B}, and the folders use {B} and {C}. The walk
// collects A and B, the loop over the folders rewrites B, takes it off the list and creates C, and
// the last loop deletes A.
void NavigationPaneHelper::updateCloudStorageRegistry()
{
    // One save of the store for the whole update, not one per value.
    RegistryStore::Batch batch(RegistryStore::instance());
    QList<QUuid> entriesToRemove;
    if (Utility::registryKeyExists(HKEY_CURRENT_USER, nameSpaceKey)) {
        // The ids are only collected here; deleting subkeys during the walk would change the list
        // being enumerated.
        Utility::registryWalkSubKeys(HKEY_CURRENT_USER, nameSpaceKey, [&entriesToRemove](HKEY, const QString &subKey) {
            const QString appName = Utility::registryGetKeyValue(HKEY_CURRENT_USER,
                nameSpaceKey + QLatin1Char('\\') + subKey, applicationNameValue)
                                        .toString();
            qCDebug(lcNavPane) << "Searching for user with subKey:" << subKey << "for appName:" << appName;
            if (appName == ownApplicationName || appName == legacyApplicationName) {
                // A subkey whose name is no valid UUID gives a null id and is left alone, since
                // the deletion below builds its key paths from the id.
                const QUuid clsid(subKey);
                if (!clsid.isNull()) {
                    entriesToRemove.append(clsid);
                    qCDebug(lcNavPane) << "Going to remove:" << subKey;
                }
            }
        });
    }

    if (_showInExplorerNavigationPane) {
        const QString iconPath = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
        for (Folder *folder : _folders) {
            const QUuid clsid = folder->navigationPaneClsid();
            if (clsid.isNull())
                continue;
            entriesToRemove.removeOne(clsid);

            const QString t = clsid.toString(QUuid::WithBraces);
            const QString name = folder->shellDisplayName();
            const QString targetPath = QDir::toNativeSeparators(folder->cleanLocalPath());
            qCDebug(lcNavPane) << "Folder" << folder->cleanLocalPath() << "will use shortcutname" << name;
            qCDebug(lcNavPane) << "Explorer Cloud storage provider: saving path" << targetPath << "to CLSID" << t;

            const QStringList classKeys{classKey(t), wowClassKey(t)};
            for (const QString &key : classKeys)
                setValue(key, QString(), REG_SZ, name);
            for (const QString &key : classKeys)
                setValue(key + QStringLiteral("\\DefaultIcon"), QString(), REG_SZ, iconPath);
            for (const QString &key : classKeys)
                setValue(key, QStringLiteral("System.IsPinnedToNameSpaceTree"), REG_DWORD, 1);
            for (const QString &key : classKeys)
                setValue(key, QStringLiteral("SortOrderIndex"), REG_DWORD, 65);
            // REG_EXPAND_SZ, because %systemroot% is to be expanded when the value is read.
            for (const QString &key : classKeys)
                setValue(key + QStringLiteral("\\InProcServer32"), QString(), REG_EXPAND_SZ,
                    QStringLiteral("%systemroot%\\system32\\shell32.dll"));
            for (const QString &key : classKeys)
                setValue(key + QStringLiteral("\\Instance"), QStringLiteral("CLSID"), REG_SZ,
                    QStringLiteral("{0E5AAE11-A475-4c5b-AB00-C66DE400274E}"));
            for (const QString &key : classKeys)
                setValue(key + QStringLiteral("\\Instance\\InitPropertyBag"), QStringLiteral("Attributes"), REG_DWORD,
                    17);
            for (const QString &key : classKeys)
                setValue(key + QStringLiteral("\\Instance\\InitPropertyBag"), QStringLiteral("TargetFolderPath"),
                    REG_SZ, targetPath);
            for (const QString &key : classKeys)
                setValue(key + QStringLiteral("\\ShellFolder"), QStringLiteral("FolderValueFlags"), REG_DWORD, 40);
            for (const QString &key : classKeys)
                setValue(key + QStringLiteral("\\ShellFolder"), QStringLiteral("Attributes"), REG_DWORD, 0xF080004Du);
            // The class keys describe the folder; this subkey places it in the shell's name space,
            // and it is where the walk above looks at the next update.
            const QString nameSpaceEntry = nameSpaceKey + QLatin1Char('\\') + t;
            setValue(nameSpaceEntry, QString(), REG_SZ, name);
            // An entry in the desktop name space would also appear as an icon on the desktop; the
            // value 1 under its id hides that icon.
            setValue(newStartPanelKey, t, REG_DWORD, 1);
            setValue(nameSpaceEntry, applicationNameValue, REG_SZ, ownApplicationName);
        }
    }

    // Undoes what is written above: both class keys and the name-space key go with their subkeys,
    // but from NewStartPanel just the one value, as other icons have their values in that key.
    for (const QUuid &clsid : std::as_const(entriesToRemove)) {
        const QString t = clsid.toString(QUuid::WithBraces);
        qCInfo(lcNavPane) << "Explorer Cloud storage provider: now unused, removing own CLSID" << t;
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, classKey(t));
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, wowClassKey(t));
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, nameSpaceKey + QLatin1Char('\\') + t);
        Utility::registryDeleteKeyValue(HKEY_CURRENT_USER, newStartPanelKey, t);
    }
    // Sent even when the run changed nothing. Directly connected receivers run before the batch
    // above is destroyed.
    emit registryUpdated();
}

} // namespace Kiv
