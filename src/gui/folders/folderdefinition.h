#pragma once

#include "vfs.h"

#include <QSharedPointer>
#include <QString>
#include <QUuid>

class QSettings;

namespace Kiv {

class Account;
using AccountPtr = QSharedPointer<Account>;

/// The description of one sync folder, as the configuration stores it.
///
/// In the settings file a folder lives at "Accounts/<account id>/<folder group>/<escaped alias>/" with
/// the keys "localPath", "journalPath", "targetPath", "paused", "ignoreHiddenFiles", "virtualFilesMode"
/// (Vfs::modeToString), "version" (3 for mode 2, else 2), "navigationPaneClsid" (only when set) and
/// "pausedForTermsOfService" (only when true: the pause was made because the account's terms of service
/// were not signed, so signing them resumes the folder, also in a later run).
/// The legacy key "usePlaceholders" is read, never written. The folder groups are "Folders",
/// "Multifolders" (a local path shared with another account's folder) and "FoldersWithPlaceholders".
class FolderDefinition {
public:
    /// Entries whose "version" is above this were written by a newer program.
    static constexpr int maxSettingsVersion = 13;
    /// Folder groups whose own "version" is above this were written by a newer program.
    static constexpr int maxFolderGroupVersion = 1;

    QString alias;
    /// "/" separated, with one trailing "/".
    QString localPath;
    /// Relative to localPath; older configurations may hold an absolute path.
    QString journalPath;
    /// Leading "/", no trailing "/".
    QString targetPath;
    bool paused = false;
    /// The pause is the folder's own, made while the account's terms of service were unsigned.
    bool pausedForTermsOfService = false;
    bool ignoreHiddenFiles = false;
    Vfs::Mode virtualFilesMode = Vfs::Off;
    QUuid navigationPaneClsid;
    /// The mode came from the legacy key "usePlaceholders"; the folder then upgrades mode 1 to 2.
    bool fromLegacyPlaceholders = false;

    /// Reads the entry of the group settings is in; alias is the group name as found (escaped).
    static bool load(QSettings &settings, const QString &alias, FolderDefinition *folder);
    /// Writes the keys into the group settings is in; the alias is the group's name and not written.
    static void save(QSettings &settings, const FolderDefinition &folder);

    /// The settings group name of an alias: the characters a group name cannot hold are spelt out.
    static QString aliasToGroupName(const QString &alias);
    static QString groupNameToAlias(const QString &groupName);

    static QString normalizeLocalPath(const QString &path);
    static QString normalizeTargetPath(const QString &path);

    /// localPath joined with journalPath (an absolute journalPath as it is).
    QString journalFilePath() const;
    QString standardJournalPath(const AccountPtr &account) const;
};

} // namespace Kiv
