#pragma once

namespace Kiv {

/// Makes every radio button read as a radio button to assistive technology. Qt's own interface calls a
/// button that cannot be checked a push button, and some pages keep a choice uncheckable until the user has
/// confirmed it. Installs once; later calls do nothing. Call it before the first such button is shown.
void installAccessibleRadioButtons();

} // namespace Kiv
