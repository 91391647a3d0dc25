#pragma once

#include "vandrasynclib.h"

#include <QLoggingCategory>

// Library-wide categories of the configuration, branding, logging and proxy code. All are enabled from
// the info level; Logger::setLogDebug switches on debug output of every "corvane.*" category.
// Components with a class of their own declare their category in a header beside it.
VANDRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcConfigFile)
VANDRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcTheme)
VANDRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcLogger)
VANDRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcClientProxy)
