/*
 * Holds the client's branding in one process-wide object: fixed names and switches, icons and icon
 * URLs, and a few values that callers may change at run time. Icon methods join a prefix, a colour
 * folder and a state name into a resource path; sync-state icons then come from a cache keyed by
 * that path. The dark-mode flag is read from the application palette at construction and again in
 * systemPaletteHasChanged, and it steers the tray icon folder and the link and title colours.
 * Setters that have a change signal store the value first and signal only on a real change.
 */
#include "config/theme.h"

#include "config/logcategories.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPaintDevice>
#include <QPalette>
#include <QPixmap>
#include <QRegularExpression>
#include <QSysInfo>

// The icons are registered by name; make sure they are loaded before first use (Q_INIT_RESOURCE must be
// used outside any namespace).
static void ensureThemeResources()
{
    static const bool loaded = [] {
        Q_INIT_RESOURCE(vandrasync_theme);
        return true;
    }();
    Q_UNUSED(loaded)
}

namespace Kiv {

// Created on the first call and never deleted, so it stays usable while static objects are
// destroyed at exit. A first call made before the QGuiApplication exists cannot see the palette
// and leaves dark mode off until systemPaletteHasChanged runs with one.
Theme *Theme::instance()
{
    static Theme *theme = new Theme;
    return theme;
}

Theme::Theme()
{
    ensureThemeResources();
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        _darkMode = isDarkColor(QGuiApplication::palette().color(QPalette::Window));
}

Theme::~Theme() = default;

// ---- Names and version -----------------------------------------------------------------------------

QString Theme::appName() const
{
    return QStringLiteral("vandra");
}

QString Theme::appNameGUI() const
{
    return QStringLiteral("VANDRA");
}

QString Theme::version() const
{
    return QStringLiteral("4.0.3 (build 20251223)");
}

QString Theme::versionSwitchOutput() const
{
    QString text;
    text += appName() + QStringLiteral(" version ") + version() + QLatin1Char('\n');
    // Both placeholders are filled in one arg call, so a "%2" inside the first value would not be
    // replaced. The first version is that of the Qt loaded at run time, the second that of the Qt
    // compiled against; they may differ.
    text += QStringLiteral("Using Qt %1, built against Qt %2\n")
                .arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR));
    text += QStringLiteral("Using '%1'\n").arg(QSysInfo::prettyProductName());
    text += QStringLiteral("Running on %1, %2\n").arg(QSysInfo::kernelType(), QSysInfo::currentCpuArchitecture());
    return text;
}

QString Theme::configFileName() const
{
    return appName() + QStringLiteral(".cfg");
}

bool Theme::isBranded() const
{
    return true;
}

QString Theme::about() const
{
    return tr("<p>Version %1.</p><p>File synchronisation desktop client.</p>").arg(version().toHtmlEscaped());
}

QString Theme::aboutInfo() const
{
    return tr("<p>%1 desktop client, version %2</p>").arg(appNameGUI(), version().toHtmlEscaped());
}

QString Theme::aboutDetails() const
{
    return tr("<p>Using Qt %1 on %2.</p>")
        .arg(QString::fromLatin1(qVersion()), QSysInfo::prettyProductName().toHtmlEscaped());
}

QString Theme::helpUrl() const
{
    return QString();
}

// ---- Icons -----------------------------------------------------------------------------------------

QString Theme::themePrefix() const
{
    return QStringLiteral(":/client/theme/");
}

QIcon Theme::applicationIcon() const
{
    return QIcon(themePrefix() + QStringLiteral("vandra-icon.svg"));
}

// The mono flag matters for the tray alone: white icons for a dark palette, black ones for a light
// palette. With sysTray false the coloured set is used whatever the flag says.
QString Theme::iconFolder(bool sysTray) const
{
    if (sysTray && _mono)
        return _darkMode ? QStringLiteral("white/") : QStringLiteral("black/");
    return QStringLiteral("colored/");
}

QString Theme::stateIconName(int status) const
{
    switch (status) {
    case 1: // not yet started
    case 2: // preparing
    case 3: // sync running
        return QStringLiteral("sync");
    case 4: // abort requested
    case 9: // paused
        return QStringLiteral("pause");
    case 5: // success
        return QStringLiteral("ok");
    case 6: // problem
        return QStringLiteral("warning");
    case 7: // error
    case 8: // set-up error
        return QStringLiteral("error");
    // Status 0 and every number outside 1 to 9 end here, so a new status shows as offline until it
    // gets a case.
    default:
        return QStringLiteral("offline");
    }
}

// The path is the whole key. A switch of dark mode or mono icons leads to another path, so old
// entries stay valid and the cache needs no clearing.
QIcon Theme::cachedIcon(const QString &path) const
{
    auto it = _iconCache.constFind(path);
    if (it == _iconCache.constEnd())
        it = _iconCache.insert(path, QIcon(path));
    return *it;
}

// With mono icons on and a dark palette, status 5 for the tray gives
// ":/client/theme/white/state-ok.svg".
QIcon Theme::syncStateIcon(int status, bool sysTray) const
{
    return cachedIcon(themePrefix() + iconFolder(sysTray) + QStringLiteral("state-") + stateIconName(status)
        + QStringLiteral(".svg"));
}

QIcon Theme::folderOfflineIcon(bool sysTray) const
{
    return cachedIcon(themePrefix() + iconFolder(sysTray) + QStringLiteral("state-offline.svg"));
}

QIcon Theme::folderStateIcon(int status) const
{
    return syncStateIcon(status, false);
}

QString Theme::statusHeaderText(const QString &status) const
{
    return tr("Sync status: %1").arg(status);
}

QIcon Theme::createColorAwareIcon(const QString &path, const QPalette &palette)
{
    // This static method can run before any Theme object exists, so it cannot rely on the
    // constructor to have loaded the resources.
    ensureThemeResources();
    QImage image(path);
    if (image.isNull())
        return QIcon(path);
    if (isDarkColor(palette.color(QPalette::Window))) {
        // Invert the colour channels only; transparency stays as drawn.
        image = image.convertToFormat(QImage::Format_ARGB32);
        // An opaque black pixel 0xff000000 turns into 0xffffffff, a half-transparent 0x80000000
        // into 0x80ffffff. Coloured pixels are inverted too, so this suits black artwork. The
        // result does not follow later palette changes; the icon has to be made again.
        image.invertPixels(QImage::InvertRgb);
    }
    return QIcon(QPixmap::fromImage(image));
}

QIcon Theme::createColorAwareIcon(const QString &path)
{
    return createColorAwareIcon(path, QGuiApplication::palette());
}

// The prefix starts with ":/", so putting "qrc" before it makes a URL such as
// "qrc:/client/theme/colored/state-ok.svg". The coloured set is used regardless of the mono and
// dark settings.
QUrl Theme::stateIconUrl(const QString &name) const
{
    return QUrl(QStringLiteral("qrc") + themePrefix() + iconFolder(false) + QStringLiteral("state-") + name
        + QStringLiteral(".svg"));
}

QUrl Theme::syncStatusOk() const
{
    return stateIconUrl(QStringLiteral("ok"));
}

QUrl Theme::ok() const
{
    return stateIconUrl(QStringLiteral("ok"));
}

QUrl Theme::sync() const
{
    return stateIconUrl(QStringLiteral("sync"));
}

QUrl Theme::pause() const
{
    return stateIconUrl(QStringLiteral("pause"));
}

QUrl Theme::warning() const
{
    return stateIconUrl(QStringLiteral("warning"));
}

QUrl Theme::error() const
{
    return stateIconUrl(QStringLiteral("error"));
}

QUrl Theme::folderOffline() const
{
    return stateIconUrl(QStringLiteral("offline"));
}

// The five user-status images reuse the sync-state pictures: online is ok, away is warning, do not
// disturb is error, busy is pause and invisible is offline. Redrawing one of those files changes
// both uses.
QUrl Theme::statusOnlineImageSource() const
{
    return stateIconUrl(QStringLiteral("ok"));
}

QUrl Theme::statusAwayImageSource() const
{
    return stateIconUrl(QStringLiteral("warning"));
}

QUrl Theme::statusDoNotDisturbImageSource() const
{
    return stateIconUrl(QStringLiteral("error"));
}

QUrl Theme::statusBusyImageSource() const
{
    return stateIconUrl(QStringLiteral("pause"));
}

QUrl Theme::statusInvisibleImageSource() const
{
    return stateIconUrl(QStringLiteral("offline"));
}

bool Theme::systrayUseMonoIcons() const
{
    return _mono;
}

void Theme::setSystrayUseMonoIcons(bool mono)
{
    // Returning on an equal value spares listeners needless work and stops a two-way binding from
    // looping.
    if (_mono == mono)
        return;
    _mono = mono;
    emit systrayUseMonoIconsChanged(mono);
}

bool Theme::monoIconsAvailable() const
{
    return QFileInfo::exists(themePrefix() + QStringLiteral("black/state-ok.svg"));
}

bool Theme::darkMode() const
{
    return _darkMode;
}

// Green weighs most: pure green gives 0.7152 and counts as light, pure red (0.2126) and pure blue
// (0.0722) as dark. For greys the border lies between 0x7f (0.498) and 0x80 (0.502).
bool Theme::isDarkColor(const QColor &color)
{
    // Relative luminance after ITU-R BT.709; below the middle counts as dark.
    const double luminance = 0.2126 * color.redF() + 0.7152 * color.greenF() + 0.0722 * color.blueF();
    return luminance < 0.5;
}

// A given device decides by its own ratio; without one the application's ratio counts, and without
// a GUI application the answer is false. Fractional scales such as 1.25 count as high density.
bool Theme::isHidpi(QPaintDevice *device)
{
    if (device)
        return device->devicePixelRatioF() > 1.0;
    if (auto app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return app->devicePixelRatio() > 1.0;
    return false;
}

QString Theme::hidpiFileName(const QString &fileName, QPaintDevice *device)
{
    if (!isHidpi(device))
        return fileName;
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return fileName;
    const QString at2x = fileName.left(dot) + QStringLiteral("@2x") + fileName.mid(dot);
    return QFileInfo::exists(at2x) ? at2x : fileName;
}

QColor Theme::wizardHeaderTitleColor() const
{
    return _darkMode ? QColor(Qt::white) : QColor(0x1f, 0x6f, 0xd1);
}

QString Theme::replaceLinkColorString(const QString &linkString, const QColor &newColor)
{
    // The second alternative matches what an earlier call wrote, so colouring a text again
    // replaces the old colour instead of adding a second style. QColor::name gives "#1f6fd1" for
    // 0x1f, 0x6f, 0xd1, which fits the six-character pattern.
    static const QRegularExpression linkRe(QStringLiteral("(<a href|<a style='color:#([a-zA-Z0-9]{6});' href)"));
    QString result = linkString;
    result.replace(linkRe, QStringLiteral("<a style='color:%1;' href").arg(newColor.name()));
    return result;
}

QString Theme::replaceLinkColorStringBackgroundAware(const QString &linkString) const
{
    return replaceLinkColorString(linkString, _darkMode ? QColor(0x6f, 0xa8, 0xf0) : QColor(0x1f, 0x6f, 0xd1));
}

// ---- Server and login ------------------------------------------------------------------------------

QVariant Theme::customMedia(int type) const
{
    // A lookup with operator[] would add an entry and is not possible in a const method; a type
    // without media gives a null QVariant.
    const auto it = _customMedia.find(type);
    return it == _customMedia.end() ? QVariant() : it->second;
}

void Theme::setCustomMedia(int type, const QVariant &media)
{
    _customMedia[type] = media;
}

QString Theme::overrideServerUrl() const
{
    return _overrideServerUrl;
}

void Theme::setOverrideServerUrl(const QString &url)
{
    if (_overrideServerUrl == url)
        return;
    _overrideServerUrl = url;
    emit overrideServerUrlChanged();
}

bool Theme::forceOverrideServerUrl() const
{
    return _forceOverrideServerUrl;
}

void Theme::setForceOverrideServerUrl(bool force)
{
    if (_forceOverrideServerUrl == force)
        return;
    _forceOverrideServerUrl = force;
    emit forceOverrideServerUrlChanged();
}

bool Theme::multipleOverrideServers() const
{
    return false;
}

QString Theme::forceConfigAuthType() const
{
    return QString();
}

bool Theme::startLoginFlowAutomatically() const
{
    return _startLoginFlowAutomatically;
}

void Theme::setStartLoginFlowAutomatically(bool start)
{
    if (_startLoginFlowAutomatically == start)
        return;
    _startLoginFlowAutomatically = start;
    emit startLoginFlowAutomaticallyChanged();
}

Theme::UserIDType Theme::userIDType() const
{
    return UserIDUserName;
}

QString Theme::customUserID() const
{
    return QString();
}

QString Theme::userIDHint() const
{
    return QString();
}

QString Theme::wizardUrlPostfix() const
{
    return QString();
}

QString Theme::defaultServerFolder() const
{
    return QStringLiteral("/");
}

QString Theme::defaultClientFolder() const
{
    return appNameGUI();
}

// ---- Feature switches ------------------------------------------------------------------------------

QString Theme::enforcedLocale() const
{
    return QString();
}

bool Theme::displayLegacyImportDialog() const
{
    return true;
}

bool Theme::showVirtualFilesOption() const
{
    return true;
}

bool Theme::enforceVirtualFilesSyncFolder() const
{
    return false;
}

bool Theme::disableVirtualFilesSyncFolder() const
{
    return false;
}

bool Theme::wizardHideExternalStorageConfirmationCheckbox() const
{
    return false;
}

bool Theme::wizardHideFolderSizeLimitCheckbox() const
{
    return false;
}

bool Theme::wizardSelectiveSyncDefaultNothing() const
{
    return false;
}

bool Theme::multiAccount() const
{
    return true;
}

bool Theme::singleSyncFolder() const
{
    return false;
}

bool Theme::forbidBadSSL() const
{
    return false;
}

bool Theme::forceSystemNetworkProxy() const
{
    return false;
}

bool Theme::userGroupSharing() const
{
    return true;
}

bool Theme::linkSharing() const
{
    return true;
}

void Theme::systemPaletteHasChanged()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    const bool dark = isDarkColor(QGuiApplication::palette().color(QPalette::Window));
    qCInfo(lcTheme) << "System palette changed, dark mode:" << dark;
    if (dark == _darkMode)
        return;
    // The flag is set before the signals, because listeners that read darkMode or the icons from
    // within them must get the new state.
    _darkMode = dark;
    emit darkModeChanged();
    emit themeIconsChanged();
}

} // namespace Kiv
