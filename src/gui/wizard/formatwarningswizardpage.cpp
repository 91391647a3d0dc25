/*
 * Helpers for the wizard's path pages: one derives a warning background from an existing palette,
 * the other joins warning texts into one string for display.
 */
#include "wizard/formatwarningswizardpage.h"

#include "config/theme.h"

#include <QBrush>
#include <QColor>

namespace Kiv {

QPalette warningPalette(const QPalette &palette)
{
    QPalette result = palette;
    const QColor color = Theme::instance()->darkMode() ? QColor(0x3f, 0x3f, 0x00) : QColor(0xff, 0xff, 0xc0);
    // All three colour groups are set, so the background stays the same when the widget loses
    // focus or is disabled; other roles keep the caller's brushes.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        result.setBrush(group, QPalette::Window, QBrush(color, Qt::SolidPattern));
        result.setBrush(group, QPalette::Base, QBrush(color, Qt::SolidPattern));
    }
    return result;
}

QString FormatWarningsWizardPage::joinWarnings(const QStringList &warnings) const
{
    if (warnings.isEmpty())
        return {};
    if (warnings.size() == 1)
        return warnings.first();
    QString result = QStringLiteral("<ul>");
    for (const QString &warning : warnings)
        result += QStringLiteral("<li>%1</li>").arg(warning);
    return result + QStringLiteral("</ul>");
}

} // namespace Kiv
