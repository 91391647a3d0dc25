#pragma once

#include <QString>

namespace Kiv {

struct CommandLineOptions;

/// Sets the program's logger up from the command line's log options, the configured ones filling in,
/// opens the next log files and logs the start's header lines, with the language of the user interface
/// (empty before the translations are set up).
void setupLogging(const CommandLineOptions &options, const QString &uiLanguage);

} // namespace Kiv
