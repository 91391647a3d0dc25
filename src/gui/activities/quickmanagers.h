#pragma once

namespace Kiv {

class AccountManager;
class FolderMan;

/// The managers that the models QML makes work with: QML builds them without arguments, so the
/// application sets these once, before it loads any QML, and a test sets its own. Not owned; null
/// until set and once the manager is gone.
class QuickManagers {
public:
    static void set(AccountManager *accountManager, FolderMan *folderMan);
    static AccountManager *accountManager();
    static FolderMan *folderMan();
};

} // namespace Kiv
