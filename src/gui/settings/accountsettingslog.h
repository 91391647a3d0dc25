#pragma once

#include <QLoggingCategory>

namespace Kiv {

/// The account page's log category ("corvane.gui.account.settings"), shared by the page and its encryption
/// section.
Q_DECLARE_LOGGING_CATEGORY(lcAccountSettings)

} // namespace Kiv
