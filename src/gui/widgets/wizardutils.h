#pragma once

#include <QString>

class QLabel;
class QVariant;

namespace Kiv {

/// Looks shared by the setup wizard's pages and the re-authentication dialog.
namespace WizardUtils {

/// Turns the label into the wizard's error box and hides it; it keeps its space in the layout.
void setupErrorLabel(QLabel *errorLabel);
/// Half-transparent text colour for hint lines.
void dimHintLabel(QLabel *label);
/// Shows a picture (top right) or, for a non-empty text, rich text with external links. Anything
/// else, and a null label, leaves the label as it was.
void setLabelMedia(const QVariant &media, QLabel *label);
/// Hides both labels, then shows the theme's custom media 0 in the top and 2 in the bottom one.
void setupThemeMedia(QLabel *topLabel, QLabel *bottomLabel);
/// "<font color=\"#rrggbb\">%1</font>" in the theme's wizard title colour; %1 is the caller's text.
QString subtitleHtmlTemplate();
/// As subtitleHtmlTemplate, with size="5".
QString titleHtmlTemplate();

} // namespace WizardUtils
} // namespace Kiv
