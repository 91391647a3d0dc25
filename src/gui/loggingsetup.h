#pragma once

namespace Kiv {

struct CommandLineOptions;

/// Sets the program's logger up from the command line's log options, the configured ones filling in,
/// opens the next log files and logs the start's header lines.
void setupLogging(const CommandLineOptions &options);

} // namespace Kiv
