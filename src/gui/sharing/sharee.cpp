/*
 * Describes one share recipient and builds what a list shows for it: a label with a suffix for its
 * kind, and an icon URL in the theme's colour. The constructor only cleans the icon name; the
 * coloured URL stays empty until setColouredIconEnabled(true). Nothing here watches the theme, so
 * the owner calls updateColouredIconUrl after a theme change.
 */
#include "sharing/sharee.h"

#include "config/theme.h"

namespace Kiv {

static QString iconColourForTheme()
{
    return Theme::instance()->darkMode() ? QStringLiteral("white") : QStringLiteral("black");
}

Sharee::Sharee(const QString &shareWith, const QString &displayName, Type type, const QString &iconUrl)
    : _shareWith(shareWith)
    , _displayName(displayName)
    , _type(type)
    , _iconUrl(iconUrl)
{
    if (!_iconUrl.isEmpty()) {
        // The colour is chosen per theme, so a colour folder in the given name is dropped.
        _iconUrl.remove(QStringLiteral("/black"));
        // For example, "theme/black/user.svg" becomes "theme/user.svg".
        _iconUrl.remove(QStringLiteral("/white"));
        _iconColour = iconColourForTheme();
    }
}

QString Sharee::format() const
{
    switch (_type) {
    case Group:
        return _displayName + QStringLiteral(" (group)");
    case Email:
        return _displayName + QStringLiteral(" (email)");
    case Federated:
        return _displayName + QStringLiteral(" (remote)");
    case Team:
        return _displayName + QStringLiteral(" (team)");
    case Room:
        return _displayName + QStringLiteral(" (conversation)");
    default:
        // Users and the lookup entries show the bare name.
        return _displayName;
    }
}

void Sharee::setDisplayName(const QString &displayName)
{
    if (_displayName != displayName)
        _displayName = displayName;
}

void Sharee::setType(Type type)
{
    if (_type != type)
        _type = type;
}

void Sharee::setColouredIconEnabled(bool enabled)
{
    if (_colouredIconEnabled == enabled)
        return;
    // Set before the update, which does nothing while the flag is off.
    _colouredIconEnabled = enabled;
    updateColouredIconUrl();
}

bool Sharee::updateColouredIconUrl()
{
    if (_iconUrl.isEmpty() || !_colouredIconEnabled)
        return false;
    _iconColour = iconColourForTheme();
    const QString url = QStringLiteral("image://svgimage-custom-color/") + _iconUrl + QLatin1Char('/') + _iconColour;
    // False for an unchanged URL spares the caller a needless refresh.
    if (url == _iconUrlColoured)
        return false;
    _iconUrlColoured = url;
    return true;
}

} // namespace Kiv
