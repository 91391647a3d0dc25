#pragma once

#include "result.h"

#include <QByteArrayList>
#include <QLatin1String>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace Kiv {

/// What the command line asked for. Fields keep the last value given, so a running instance parses a
/// later start's options over its own.
struct CommandLineOptions {
    bool helpRequested = false;
    bool versionRequested = false;
    bool showLogWindow = false;
    bool quitRequested = false;
    QString logFile;
    QString logDir;
    int logExpireHours = 0;
    bool logFlush = false;
    bool logDebug = false;
    bool backgroundMode = false;
    QUrl editLocallyUrl;
    QString overrideServerUrl;
    QString overrideLocalDir;
    /// Null when "--set-language" was not given; an empty value still counts.
    QString languageOverride;
    /// "--confdir": made and used only once this start is the running instance.
    QString confDir;
};

/// The program's own command-line parser: the options, their values and the exact usage errors. The
/// options of the command-line account set-up are left to AccountSetupCommandLineManager.
class CommandLineParser {
public:
    /// Options from another start (`AnotherStart`) never move this instance to another configuration
    /// folder: "--confdir" is then ignored with a warning.
    enum class Source { ThisStart, AnotherStart };

    /// A whole list of options, checked: the fields and what acts at once.
    struct Parsed {
        CommandLineOptions options;
        /// "--reverse" was given an odd number of times: the layout direction flips.
        bool reverseLayout = false;
        bool forceLegacyImport = false;
        /// The placeholders to open, as clean absolute paths.
        QStringList placeholders;
    };

    /// Parses `arguments` (the first entry, the program path, is skipped) over `current`. The whole list
    /// is checked first: on an error the usage text is returned. Relative placeholder names are resolved
    /// against `workingDirectory`, for this start by default against the current folder.
    static Result<Parsed> parse(const QStringList &arguments, const CommandLineOptions &current, Source source,
        const QString &workingDirectory);

    /// "--apppassword -" takes the secret from the first line of the standard input, so that it never
    /// shows in the process list. The list then carries the secret itself, as it is handed to a running
    /// instance.
    static Result<void> readSecretsFromStandardInput(QStringList &arguments);

    /// Overwrites in place the secrets among the program's arguments (the value of "--apppassword",
    /// unless "-"): the system shows every local user a process's arguments (/proc/<pid>/cmdline, ps).
    /// Returns a copy of all arguments, secrets included, for the application object to parse; call it
    /// first thing in main().
    static QByteArrayList hideSecretArguments(int argc, char **argv);

    /// The edit-locally link with its token masked: the token opens the user's file, so it never reaches
    /// a log or a terminal.
    static QString maskedEditLocallyUrl(QString url);
    /// The usage error for an edit-locally link that cannot be used, the link masked.
    static QString invalidEditLocallyUrlText(const QString &entry);

    /// The file name suffix of a placeholder.
    static QLatin1String virtualFileSuffix() { return QLatin1String(".vandra"); }
};

} // namespace Kiv
