#pragma once

#include <functional>

class QWidget;

namespace Kiv {

/// Asks whether virtual files may be switched on and gives the answer to `callback`: at once with
/// true for placeholders (mode 2); for the experimental suffix mode after a window-modal question,
/// with true for "Enable experimental placeholder mode" and false for "Stay safe" or closing the box.
/// `receiver` parents the box; the callback is not called once the receiver is gone.
///
/// Stands in for the setup wizard window's FenwoldWizard::confirmExperimentalVirtualFiles until
/// that window is built; callers switch to it then.
void askExperimentalVirtualFiles(QWidget *receiver, const std::function<void(bool)> &callback);

} // namespace Kiv
