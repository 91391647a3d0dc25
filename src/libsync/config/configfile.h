#pragma once

#include "vandrasynclib.h"

#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

class QSettings;
class ExcludedFiles;

namespace Kiv {

/// The client's one settings file, "vandra.cfg" (INI format) in the configuration folder
/// ($XDG_CONFIG_HOME/vandra/ unless setConfDir chose another). A value object: make one per use, every
/// getter reads the file and every setter writes it at once.
///
/// Writes go through QSettings with atomic sync required: the new contents are written to a temporary
/// file beside the settings file and renamed over it, so a crash or a full disk never leaves half a file;
/// when that is impossible (read-only folder) nothing is written and the old file stays as it was.
///
/// Durations are in milliseconds, but for timeout(), which is in seconds like
/// AbstractNetworkJob::httpTimeout that it feeds. Keys live at the top level (the "[General]" section of the INI file)
/// unless the constant below names a group ("BWLimit/...", "Proxy/...", "Updater/..."). Per-connection
/// values (remotePollInterval and friends) are read from a group named after the connection first and
/// fall back to the top level; the empty connection name means the top level.
///
/// Keys and defaults:
/// | key                                   | type    | default                        |
/// |---------------------------------------|---------|--------------------------------|
/// | clientVersion                         | text    | empty                          |
/// | clientPreviousVersion                 | text    | empty                          |
/// | migrationPhase                        | int     | 0 (not started)                |
/// | showConfigBackupWarning               | bool    | false                          |
/// | overrideServerUrl, overrideLocalDir   | text    | empty                          |
/// | language                              | text    | empty (system language)        |
/// | isVfsEnabled                          | bool    | false                          |
/// | logDir                                | text    | empty (no log file)            |
/// | logExpire (hours)                     | int     | 24                             |
/// | logFlush, logDebug, automaticLogDir   | bool    | false                          |
/// | timeout (s, as the network jobs' httpTimeout) | int | 300                      |
/// | remotePollInterval (ms)               | int     | 30000, at least 5000           |
/// | forceSyncInterval (ms)                | int     | 7200000, at least the poll one |
/// | fullLocalDiscoveryInterval (ms)       | int     | 3600000                        |
/// | notificationRefreshInterval (ms)      | int     | 300000, at least 60000         |
/// | Proxy/type,host,port,needsAuth,user   |         | 0 (system), empty, 8080, false |
/// | BWLimit/useUploadLimit, useDownload…  | int     | 0 (no limit)                   |
/// | BWLimit/uploadLimit, downloadLimit    | int     | 10 (kB/s)                      |
/// | minChunkSize, maxChunkSize, chunkSize | int64   | 1 MB, 1000 MB, 100 MB (bytes)  |
/// | newBigFolderSizeLimit (MB)            | int64   | 500                            |
/// | useNewBigFolderSizeLimit              | bool    | true                           |
/// | the switches of the UI section        | bool    | see ConfigFile.cpp             |
/// | updateChannel                         | text    | "stable"                       |
/// | autoUpdateCheck                       | bool    | true                           |
/// | Updater/*                             |         | removed by cleanUpdaterConfiguration |
class VANDRASYNC_EXPORT ConfigFile {
public:
    enum Scope { UserScope = 0, SystemScope = 1 };

    /// Where a first start after a change of version stands (setMigrationPhase).
    enum MigrationPhase {
        NotStarted = 0,
        SetupConfigFile = 1,
        SetupUsers = 2,
        SetupFolders = 3,
        Done = 4,
    };

    // Key constants. Group-qualified keys are addressed from the top level of a settings object.
    static constexpr char clientVersionC[] = "clientVersion";
    static constexpr char clientPreviousVersionC[] = "clientPreviousVersion";
    static constexpr char migrationPhaseC[] = "migrationPhase";
    static constexpr char showConfigBackupWarningC[] = "showConfigBackupWarning";
    static constexpr char overrideServerUrlC[] = "overrideServerUrl";
    static constexpr char overrideLocalDirC[] = "overrideLocalDir";
    static constexpr char languageC[] = "language";
    static constexpr char isVfsEnabledC[] = "isVfsEnabled";
    static constexpr char logDirC[] = "logDir";
    static constexpr char logExpireC[] = "logExpire";
    static constexpr char logFlushC[] = "logFlush";
    static constexpr char logDebugC[] = "logDebug";
    static constexpr char automaticLogDirC[] = "automaticLogDir";
    static constexpr char timeoutC[] = "timeout";
    static constexpr char remotePollIntervalC[] = "remotePollInterval";
    static constexpr char forceSyncIntervalC[] = "forceSyncInterval";
    static constexpr char fullLocalDiscoveryIntervalC[] = "fullLocalDiscoveryInterval";
    static constexpr char notificationRefreshIntervalC[] = "notificationRefreshInterval";
    static constexpr char proxyTypeC[] = "Proxy/type";
    static constexpr char proxyHostC[] = "Proxy/host";
    static constexpr char proxyPortC[] = "Proxy/port";
    static constexpr char proxyNeedsAuthC[] = "Proxy/needsAuth";
    static constexpr char proxyUserC[] = "Proxy/user";
    static constexpr char useUploadLimitC[] = "BWLimit/useUploadLimit";
    static constexpr char useDownloadLimitC[] = "BWLimit/useDownloadLimit";
    static constexpr char uploadLimitC[] = "BWLimit/uploadLimit";
    static constexpr char downloadLimitC[] = "BWLimit/downloadLimit";
    static constexpr char minChunkSizeC[] = "minChunkSize";
    static constexpr char maxChunkSizeC[] = "maxChunkSize";
    static constexpr char chunkSizeC[] = "chunkSize";
    static constexpr char newBigFolderSizeLimitC[] = "newBigFolderSizeLimit";
    static constexpr char useNewBigFolderSizeLimitC[] = "useNewBigFolderSizeLimit";
    static constexpr char notifyExistingFoldersOverLimitC[] = "notifyExistingFoldersOverLimit";
    static constexpr char stopSyncingExistingFoldersOverLimitC[] = "stopSyncingExistingFoldersOverLimit";
    static constexpr char confirmExternalStorageC[] = "confirmExternalStorage";
    static constexpr char moveToTrashC[] = "moveToTrash";
    static constexpr char promptDeleteC[] = "promptDeleteAllFiles";
    static constexpr char launchOnSystemStartupC[] = "launchOnSystemStartup";
    static constexpr char monoIconsC[] = "monoIcons";
    static constexpr char optionalServerNotificationsC[] = "optionalServerNotifications";
    static constexpr char showCallNotificationsC[] = "showCallNotifications";
    static constexpr char showChatNotificationsC[] = "showChatNotifications";
    static constexpr char showQuotaWarningNotificationsC[] = "showQuotaWarningNotifications";
    static constexpr char showInExplorerNavigationPaneC[] = "showInExplorerNavigationPane";
    static constexpr char showMainDialogAsNormalWindowC[] = "showMainDialogAsNormalWindow";
    static constexpr char showExperimentalOptionsC[] = "showExperimentalOptions";
    static constexpr char forceLoginV2C[] = "forceLoginV2";
    static constexpr char serverHasValidSubscriptionC[] = "serverHasValidSubscription";
    static constexpr char updateChannelC[] = "updateChannel";
    static constexpr char autoUpdateCheckC[] = "autoUpdateCheck";
    static constexpr char updaterGroupC[] = "Updater";
    static constexpr char geometryC[] = "geometry";

    ConfigFile();

    // Location
    /// Uses another configuration folder for the rest of the process (command line "--confdir").
    /// Creates it when missing; false when the path is empty or cannot be a folder.
    static bool setConfDir(const QString &value);
    /// The configuration folder with a trailing "/".
    QString configPath() const;
    /// The settings file's absolute path.
    QString configFile() const;
    bool exists() const;
    /// A settings object on the settings file, already inside `group` (none when empty). Owned by the caller;
    /// it writes atomically when synced or destroyed.
    static std::unique_ptr<QSettings> settingsWithGroup(const QString &group);
    /// User exclude list in the configuration folder, or the system-wide one beside the program.
    QString excludeFile(Scope scope) const;
    static QString excludeFileFromSystem();
    /// Adds the system and user exclude lists to `excludedFiles`.
    void setupDefaultExcludeFilePaths(ExcludedFiles &excludedFiles) const;
    /// Copies `fileName` of the configuration folder to "<fileName>.backup_<yyyyMMdd_HHmmss>" beside it
    /// (a number is added when that exists); returns the backup's file name, or empty on failure.
    QString backup(const QString &fileName) const;
    /// Whether the last setter of this object reached the file.
    bool lastWriteSucceeded() const { return _lastWriteOk; }

    // Version migration
    QString clientVersionString() const;
    void setClientVersionString(const QString &version);
    QString clientPreviousVersionString() const;
    void setClientPreviousVersionString(const QString &version);
    /// The file was written by another version of the client than this one.
    bool shouldTryToMigrate() const;
    bool isUpgrade() const;
    bool isDowngrade() const;
    int migrationPhase() const;
    void setMigrationPhase(int phase);
    /// Phases 1 to 3.
    bool isMigrationInProgress() const;
    /// The start of a migration from the version that wrote the file, in one write: phase SetupConfigFile,
    /// that version kept as the previous one, the prompt before deletes off, and the "Updater" group
    /// dropped (an updater's pending state belongs to the version that wrote it).
    void beginVersionMigration();
    /// The end of a migration, in one write: removes the keys (with their groups) and stamps this version.
    void finishVersionMigration(const QStringList &deleteKeys, const QString &version);
    bool showConfigBackupWarning() const;
    void setShowConfigBackupWarning(bool show);
    /// A migration is under way and the legacy file found was written by the unbranded client, so its
    /// keychain entries are under the unbranded application name.
    bool shouldTryUnbrandedToBrandedMigration() const;
    bool isUnbrandedToBrandedMigrationInProgress() const;
    /// Application name (settings group, keychain service) of the unbranded client of the family.
    static QString unbrandedAppName();
    /// Application name of the earlier branded client.
    static QString legacyAppName();
    static QString discoveredLegacyConfigPath();
    static void setDiscoveredLegacyConfigPath(const QString &path);
    /// Versions as "4.0.3 (build 20251223)": -1, 0, 1 as `a` is older, equal, newer than `b`.
    static int compareVersionStrings(const QString &a, const QString &b);

    // Command-line overrides
    QString overrideServerUrl() const;
    void setOverrideServerUrl(const QString &url);
    QString overrideLocalDir() const;
    void setOverrideLocalDir(const QString &dir);
    QString language() const;
    void setLanguage(const QString &language);
    bool isVfsEnabled() const;
    void setVfsEnabled(bool enabled);

    // Logging
    QString logDir() const;
    void setLogDir(const QString &dir);
    int logExpire() const; // hours
    void setLogExpire(int hours);
    bool logFlush() const;
    void setLogFlush(bool flush);
    bool logDebug() const;
    void setLogDebug(bool debug);
    bool automaticLogDir() const;
    void setAutomaticLogDir(bool enabled);

    // Network
    int timeout() const; // seconds
    void setTimeout(int seconds);
    int remotePollInterval(const QString &connection = QString()) const;
    void setRemotePollInterval(int msec, const QString &connection = QString());
    qint64 forceSyncInterval(const QString &connection = QString()) const;
    qint64 fullLocalDiscoveryInterval() const;
    void setFullLocalDiscoveryInterval(qint64 msec);
    int notificationRefreshInterval(const QString &connection = QString()) const;
    void setNotificationRefreshInterval(int msec, const QString &connection = QString());
    /// QNetworkProxy::ProxyType as int: 0 system default, 1 SOCKS 5, 2 none, 3 HTTP.
    int proxyType() const;
    QString proxyHostName() const;
    int proxyPort() const;
    bool proxyNeedsAuth() const;
    QString proxyUser() const;
    /// The proxy password is not stored here (it belongs in the keychain).
    void setProxyType(int proxyType, const QString &host = QString(), int port = 0, bool needsAuth = false,
        const QString &user = QString());
    /// 0 no limit, 1 manual limit, -1 automatic.
    int useUploadLimit() const;
    int useDownloadLimit() const;
    void setUseUploadLimit(int kind);
    void setUseDownloadLimit(int kind);
    int uploadLimit() const; // kB/s
    int downloadLimit() const;
    void setUploadLimit(int kbytes);
    void setDownloadLimit(int kbytes);
    /// Drops the bandwidth limits that older versions kept globally (accounts hold their own now).
    void cleanupGlobalNetworkConfiguration();

    // Sync
    qint64 minChunkSize() const;
    qint64 maxChunkSize() const;
    qint64 chunkSize() const;
    /// (limit on, limit in MB) for asking before syncing a new remote folder.
    QPair<bool, qint64> newBigFolderSizeLimit() const;
    void setNewBigFolderSizeLimit(bool isChecked, qint64 mbytes);
    bool notifyExistingFoldersOverLimit() const;
    void setNotifyExistingFoldersOverLimit(bool notify);
    bool stopSyncingExistingFoldersOverLimit() const;
    void setStopSyncingExistingFoldersOverLimit(bool stop);
    bool confirmExternalStorage() const;
    void setConfirmExternalStorage(bool confirm);
    bool moveToTrash() const;
    void setMoveToTrash(bool enabled);
    bool promptDeleteFiles() const;
    void setPromptDeleteFiles(bool prompt);

    // User interface
    bool launchOnSystemStartup() const;
    void setLaunchOnSystemStartup(bool enabled);
    bool monoIcons() const;
    void setMonoIcons(bool useMonoIcons);
    bool optionalServerNotifications() const;
    void setOptionalServerNotifications(bool show);
    bool showCallNotifications() const;
    void setShowCallNotifications(bool show);
    bool showChatNotifications() const;
    void setShowChatNotifications(bool show);
    bool showQuotaWarningNotifications() const;
    void setShowQuotaWarningNotifications(bool show);
    bool showInExplorerNavigationPane() const;
    void setShowInExplorerNavigationPane(bool show);
    bool showMainDialogAsNormalWindow() const;
    bool showExperimentalOptions() const;
    bool forceLoginV2() const;
    bool serverHasValidSubscription() const;
    void setServerHasValidSubscription(bool valid);
    QString currentUpdateChannel() const;
    void setUpdateChannel(const QString &channel);
    bool autoUpdateCheck(const QString &connection = QString()) const;
    void setAutoUpdateCheck(bool autoCheck, const QString &connection = QString());
    /// Window geometry, stored under the window's object name.
    void setGeometry(const QString &windowName, const QByteArray &geometry);
    QByteArray geometry(const QString &windowName) const;

private:
    QVariant getValue(const QString &key, const QString &group = QString(),
        const QVariant &defaultValue = QVariant()) const;
    void setValue(const QString &key, const QVariant &value, const QString &group = QString());
    void removeKeys(const QStringList &keys);
    /// Writes all changes in one atomic replacement of the file; on failure nothing changes, on disk or
    /// in what this process reads.
    void applyChanges(const QList<QPair<QString, QVariant>> &sets, const QStringList &removes);
    int currentVersionComparison() const;

    bool _lastWriteOk = true;
};

} // namespace Kiv
