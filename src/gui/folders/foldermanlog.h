#pragma once

#include <QLoggingCategory>

/// The folder manager's log category ("corvane.gui.folder.manager"), shared by the manager and the
/// parts it delegates to: path rules, set-up, scheduling, share leaving.
Q_DECLARE_LOGGING_CATEGORY(lcFolderMan)
