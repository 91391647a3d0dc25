#pragma once

#include <QString>

/// The texts a start writes to the terminal: the help screen, the usage errors and their hint.
namespace Kiv::CommandLineHelp {

/// The help screen's text.
QString helpText();
/// The usage hint that follows every usage error: "Try '<program> --help' for more information".
QString usageHint();
/// Writes `message` and the usage hint to the standard error stream and ends the process with exit code
/// 1 at once (no destructor runs).
[[noreturn]] void exitWithUsageError(const QString &message);
/// Writes the text to the standard output stream: the screens need no display.
void showPreformattedText(const QString &text);

} // namespace Kiv::CommandLineHelp
