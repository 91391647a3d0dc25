#pragma once

#include <QLoggingCategory>

namespace Kiv {

/// The application level's log category ("corvane.gui.application"), shared by the application and its tray
/// controller.
Q_DECLARE_LOGGING_CATEGORY(applicationLogCategory)

} // namespace Kiv
