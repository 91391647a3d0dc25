#pragma once

#include <QCoreApplication>
#include <QString>

namespace Kiv {

class AccountManager;

/// Brings the configuration of an earlier start to this version: the configuration folder of an older
/// location moved over, and the settings a newer or older version wrote cleaned up or removed, with a
/// backup and the user's consent.
class ConfigMigration {
    Q_DECLARE_TR_FUNCTIONS(ConfigMigration)

public:
    /// For a configuration that exists already.
    static void setupConfigFile();
    /// Moves an older configuration folder to the current one, file by file when it cannot be renamed.
    static void moveOldConfigDirectory(const QString &sourcePath);
    /// False when there was nothing to migrate, or when the user chose to quit (the quit is queued). The
    /// account groups are checked through accountManager.
    static bool migrateConfigVersion(AccountManager &accountManager);
};

} // namespace Kiv
