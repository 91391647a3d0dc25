/*
 * Supplies the fixed product names and version, and one shared Theme object that is built on the
 * first instance() call.
 */
#include "theme.h"

namespace Kiv {

Theme *Theme::instance()
{
    static Theme *theme = new Theme;
    return theme;
}

Theme::Theme() = default;
Theme::~Theme() = default;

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

} // namespace Kiv
