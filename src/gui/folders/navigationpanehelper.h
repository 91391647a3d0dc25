#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

namespace Kiv {

class Folder;

/// Keeps the file manager's navigation-pane entries of the sync folders in the registry store
/// (HKEY_CURRENT_USER). Each folder shown there has a class id T in its definition; its entry is
///   Software\Classes\CLSID\T and Software\Classes\Wow6432Node\CLSID\T (name, icon, target path, ...),
///   Software\Microsoft\Windows\CurrentVersion\Explorer\Desktop\NameSpace\T with "ApplicationName",
///   and the value T of ...\Explorer\HideDesktopIcons\NewStartPanel.
/// Entries whose "ApplicationName" is this program's and whose class id no folder uses are removed.
/// Updates are batched: scheduleRegistryUpdate runs the update once, 500 ms after the first request.
class NavigationPaneHelper : public QObject {
    Q_OBJECT
public:
    static constexpr int registryUpdateDelayMs = 500;

    /// Shows the folders of `folders`, the folder manager's list, which outlives the helper.
    explicit NavigationPaneHelper(const QMap<QString, Folder *> &folders);

    bool showInExplorerNavigationPane() const { return _showInExplorerNavigationPane; }
    void setShowInExplorerNavigationPane(bool show);

    void scheduleRegistryUpdate();
    bool isRegistryUpdateScheduled() const { return _updateCloudStorageRegistryTimer.isActive(); }

signals:
    /// After each run of the update (for tests and diagnostics).
    void registryUpdated();

private:
    void updateCloudStorageRegistry();

    const QMap<QString, Folder *> &_folders;
    bool _showInExplorerNavigationPane;
    QTimer _updateCloudStorageRegistryTimer;
};

} // namespace Kiv
