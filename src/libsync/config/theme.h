#pragma once

#include "vandrasynclib.h"

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <map>

class QPaintDevice;
class QPalette;

namespace Kiv {

/// Branding: names, version, icons, URLs and feature switches. One instance per process, also a QML
/// singleton (registered by the program's QML module).
///
/// Icons are compiled into the library's resources below ":/client/theme/" (themePrefix): the
/// application icon "vandra-icon.svg" and status icons "state-<name>.svg" in "colored/", "black/" and
/// "white/" (the two mono sets for the tray).
class VANDRASYNC_EXPORT Theme : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QString appNameGUI READ appNameGUI CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(bool isBranded READ isBranded CONSTANT)
    Q_PROPERTY(QString helpUrl READ helpUrl CONSTANT)
    Q_PROPERTY(
        QString overrideServerUrl READ overrideServerUrl WRITE setOverrideServerUrl NOTIFY overrideServerUrlChanged)
    Q_PROPERTY(bool forceOverrideServerUrl READ forceOverrideServerUrl WRITE setForceOverrideServerUrl NOTIFY
            forceOverrideServerUrlChanged)
    Q_PROPERTY(bool startLoginFlowAutomatically READ startLoginFlowAutomatically WRITE setStartLoginFlowAutomatically
            NOTIFY startLoginFlowAutomaticallyChanged)
    Q_PROPERTY(bool multipleOverrideServers READ multipleOverrideServers CONSTANT)
    Q_PROPERTY(bool showVirtualFilesOption READ showVirtualFilesOption CONSTANT)
    Q_PROPERTY(bool enforceVirtualFilesSyncFolder READ enforceVirtualFilesSyncFolder CONSTANT)
    Q_PROPERTY(bool systrayUseMonoIcons READ systrayUseMonoIcons WRITE setSystrayUseMonoIcons NOTIFY
            systrayUseMonoIconsChanged)
    Q_PROPERTY(bool darkMode READ darkMode NOTIFY darkModeChanged)
    Q_PROPERTY(bool userGroupSharing READ userGroupSharing CONSTANT)
    Q_PROPERTY(bool linkSharing READ linkSharing CONSTANT)
    Q_PROPERTY(QUrl syncStatusOk READ syncStatusOk NOTIFY themeIconsChanged)
    Q_PROPERTY(QUrl ok READ ok NOTIFY themeIconsChanged)
    Q_PROPERTY(QUrl sync READ sync NOTIFY themeIconsChanged)
    Q_PROPERTY(QUrl pause READ pause NOTIFY themeIconsChanged)
    Q_PROPERTY(QUrl warning READ warning NOTIFY themeIconsChanged)
    Q_PROPERTY(QUrl error READ error NOTIFY themeIconsChanged)
    Q_PROPERTY(QUrl folderOffline READ folderOffline NOTIFY themeIconsChanged)
    Q_PROPERTY(QColor wizardHeaderTitleColor READ wizardHeaderTitleColor CONSTANT)

public:
    /// How the login name is asked for.
    enum UserIDType { UserIDUserName = 0, UserIDEmail = 1, UserIDCustom = 2 };
    Q_ENUM(UserIDType)

    static Theme *instance();
    ~Theme() override;

    // Names and version
    /// Application id: settings folder, keychain service, socket names.
    QString appName() const;
    /// Name shown to the user.
    QString appNameGUI() const;
    QString version() const;
    /// The text of "--version": name, version, Qt and platform.
    QString versionSwitchOutput() const;
    /// File name of the settings file in the configuration folder.
    QString configFileName() const;
    /// A branded build of the client family (its legacy files include the earlier branded client's).
    bool isBranded() const;
    /// Branding media of the setup wizard's pages: a picture or a rich text, null when the branding has
    /// none. Type 0 is shown above a page, type 2 below it.
    QVariant customMedia(int type) const;
    void setCustomMedia(int type, const QVariant &media);
    QString about() const;
    QString aboutInfo() const;
    QString aboutDetails() const;
    QString helpUrl() const;

    // Icons
    QString themePrefix() const;
    QIcon applicationIcon() const;
    /// Status icon of the given sync status (SyncResult numbers 0 to 9); mono variants for the tray.
    /// Each icon is made once and handed out again, so that its rendered pixmaps are reused.
    QIcon syncStateIcon(int status, bool sysTray = false) const;
    QIcon folderOfflineIcon(bool sysTray = false) const;
    /// Coloured status icon of a sync folder for the settings window (SyncResult numbers 0 to 9).
    QIcon folderStateIcon(int status) const;
    /// The heading of a folder's status tool tip: "Sync status: " and the status in words
    /// (SyncResult::statusString).
    QString statusHeaderText(const QString &status) const;
    /// The resource icon as it suits the palette: black-on-transparent icons are drawn light on a
    /// dark window colour.
    static QIcon createColorAwareIcon(const QString &path, const QPalette &palette);
    /// As above, with the application's palette.
    static QIcon createColorAwareIcon(const QString &path);
    QUrl syncStatusOk() const;
    QUrl ok() const;
    QUrl sync() const;
    QUrl pause() const;
    QUrl warning() const;
    QUrl error() const;
    QUrl folderOffline() const;
    QUrl statusOnlineImageSource() const;
    QUrl statusAwayImageSource() const;
    QUrl statusDoNotDisturbImageSource() const;
    QUrl statusBusyImageSource() const;
    QUrl statusInvisibleImageSource() const;
    bool systrayUseMonoIcons() const;
    void setSystrayUseMonoIcons(bool mono);
    bool monoIconsAvailable() const;
    bool darkMode() const;
    static bool isDarkColor(const QColor &color);
    static bool isHidpi(QPaintDevice *device = nullptr);
    /// "<name>@2x.<ext>" on a high-density device when that file exists, else `fileName`.
    static QString hidpiFileName(const QString &fileName, QPaintDevice *device = nullptr);
    QColor wizardHeaderTitleColor() const;
    /// Sets the colour of every link in rich text.
    static QString replaceLinkColorString(const QString &linkString, const QColor &newColor);
    QString replaceLinkColorStringBackgroundAware(const QString &linkString) const;

    // Server and login
    QString overrideServerUrl() const;
    void setOverrideServerUrl(const QString &url);
    bool forceOverrideServerUrl() const;
    void setForceOverrideServerUrl(bool force);
    /// The override URL is a JSON list of servers to choose from.
    bool multipleOverrideServers() const;
    /// Auth type every account uses when the server URL is overridden; empty: none forced.
    QString forceConfigAuthType() const;
    bool startLoginFlowAutomatically() const;
    void setStartLoginFlowAutomatically(bool start);
    UserIDType userIDType() const;
    QString customUserID() const;
    QString userIDHint() const;
    QString wizardUrlPostfix() const;
    QString defaultServerFolder() const;
    QString defaultClientFolder() const;

    // Feature switches
    /// Language every user gets; empty: the user's choice or the system's.
    QString enforcedLocale() const;
    bool displayLegacyImportDialog() const;
    bool showVirtualFilesOption() const;
    bool enforceVirtualFilesSyncFolder() const;
    bool disableVirtualFilesSyncFolder() const;
    bool wizardHideExternalStorageConfirmationCheckbox() const;
    bool wizardHideFolderSizeLimitCheckbox() const;
    bool wizardSelectiveSyncDefaultNothing() const;
    bool multiAccount() const;
    bool singleSyncFolder() const;
    bool forbidBadSSL() const;
    bool forceSystemNetworkProxy() const;
    bool userGroupSharing() const;
    bool linkSharing() const;

public slots:
    /// The application's palette changed: dark mode and the icons that depend on it may follow.
    void systemPaletteHasChanged();

signals:
    void systrayUseMonoIconsChanged(bool mono);
    void darkModeChanged();
    void themeIconsChanged();
    void overrideServerUrlChanged();
    void forceOverrideServerUrlChanged();
    void startLoginFlowAutomaticallyChanged();

private:
    Theme();
    QString stateIconName(int status) const;
    QUrl stateIconUrl(const QString &name) const;
    QString iconFolder(bool sysTray) const;
    /// The icon of a resource path, made on first use (GUI thread only).
    QIcon cachedIcon(const QString &path) const;

    bool _mono = false;
    bool _darkMode = false;
    QString _overrideServerUrl;
    std::map<int, QVariant> _customMedia;
    mutable QHash<QString, QIcon> _iconCache;
    bool _forceOverrideServerUrl = false;
    bool _startLoginFlowAutomatically = false;
};

} // namespace Kiv
