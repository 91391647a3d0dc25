#pragma once

#include <QLoggingCategory>

/// The share model's log category ("com.corvane.sharemodel"), shared by the model, its loader and its
/// editor.
Q_DECLARE_LOGGING_CATEGORY(lcShareModel)
