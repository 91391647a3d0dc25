#pragma once

#include <QLoggingCategory>

namespace Kiv {
// "corvane.gui.wizard": the setup wizard's controller, window and pages (defined in fenwoldwizard.cpp).
Q_DECLARE_LOGGING_CATEGORY(lcWizard)
} // namespace Kiv
