#pragma once

namespace Kiv {

/// Makes every Qt Quick item that is disabled read as disabled to assistive technology: Qt's own interface
/// reports only what the item's Accessible properties say, so a disabled menu entry reads as enabled.
/// Installs once; later calls do nothing. Call it before the first QML window is shown.
void installAccessibleQuickItems();

} // namespace Kiv
