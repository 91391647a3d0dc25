/*
 * Defines the four library-wide logging categories; QtInfoMsg keeps their debug messages off by
 * default.
 */
#include "config/logcategories.h"

Q_LOGGING_CATEGORY(lcConfigFile, "corvane.sync.configfile", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTheme, "corvane.sync.theme", QtInfoMsg)
Q_LOGGING_CATEGORY(lcLogger, "corvane.sync.logger", QtInfoMsg)
Q_LOGGING_CATEGORY(lcClientProxy, "corvane.sync.clientproxy", QtInfoMsg)
