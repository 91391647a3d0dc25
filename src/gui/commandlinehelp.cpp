/*
 * Builds the help screen and usage hint, and writes terminal output as plain text in the local
 * 8-bit encoding. helpText() only assembles a string from two layout helpers that share one column
 * width; printing is left to showPreformattedText(), which sends any text to standard output and
 * returns. Usage errors take the other path: exitWithUsageError() adds the hint, writes to
 * standard error and ends the process. The program name in the hint is the only state kept between
 * calls.
 */
#include "commandlinehelp.h"

#include "applicationlog.h"
#include "config/theme.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

namespace Kiv::CommandLineHelp {

namespace {

// Must stay at least as long as the longest option text. The longest today, such as
// "--overridelocaldir <path>", has 25 characters, so two spaces are left before the colon.
constexpr int helpOptionWidth = 27;

// Pads the option to the column width, so "--help, -h" with its 10 characters gets 17 spaces
// before the colon. A longer option is not cut; it would push its own description out of line.
QString helpLine(const QString &option, const QString &description)
{
    return QStringLiteral("  ") + option.leftJustified(helpOptionWidth, QLatin1Char(' ')) + QStringLiteral(": ")
        + description + QLatin1Char('\n');
}

// The indent adds up the parts of helpLine(): 2 leading spaces, the 27-character column and 2 for
// ": ", so the text starts after 31 characters, right under the description above it.
QString continuationLine(const QString &text)
{
    return QString(2 + helpOptionWidth + 2, QLatin1Char(' ')) + text + QLatin1Char('\n');
}

} // namespace

QString usageHint()
{
    // Worked out on the first call and kept for the life of the process, so that call must come
    // after the application object exists; applicationFilePath() depends on it.
    static const QString programName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return QStringLiteral("Try '") + programName + QStringLiteral(" --help' for more information");
}

void exitWithUsageError(const QString &message)
{
    std::fputs(qPrintable(message + QLatin1Char('\n') + usageHint() + QLatin1Char('\n')), stderr);
    std::fflush(stderr);
    // std::exit() does not unwind the stack: local objects of the callers are not destroyed, while
    // static objects and atexit handlers still run.
    std::exit(1);
}

// This list is written by hand, apart from the parser, so an option added or renamed there has to
// be changed here as well.
QString helpText()
{
    const Theme *theme = Theme::instance();
    QString text = theme->appName() + QStringLiteral(" version ") + theme->version() + QLatin1Char('\n');
    text += QStringLiteral("File synchronisation desktop utility.") + QStringLiteral("\n\n");
    text += QStringLiteral("Options:\n");
    text += helpLine(QStringLiteral("--help, -h"), QStringLiteral("show this help screen."));
    text += helpLine(QStringLiteral("--version, -v"), QStringLiteral("show version information."));
    text += helpLine(QStringLiteral("--quit, -q"), QStringLiteral("quit the running instance."));
    text += helpLine(QStringLiteral("--logwindow, -l"), QStringLiteral("open a window to show log output."));
    text += helpLine(QStringLiteral("--logfile <filename>"), QStringLiteral("write log output to file <filename>."));
    text += helpLine(QStringLiteral("--logdir <name>"), QStringLiteral("write each sync log output in a new file"));
    text += continuationLine(QStringLiteral("in folder <name>."));
    text += helpLine(QStringLiteral("--logexpire <hours>"), QStringLiteral("remove logs older than <hours> hours"));
    text += continuationLine(QStringLiteral("(to be used with --logdir)."));
    text += helpLine(QStringLiteral("--logflush"), QStringLiteral("flush the log file after every write."));
    text += helpLine(QStringLiteral("--logdebug"), QStringLiteral("also output debug-level messages in the log."));
    text += helpLine(QStringLiteral("--confdir <dirname>"), QStringLiteral("use the given configuration folder."));
    text += helpLine(QStringLiteral("--background"), QStringLiteral("launch the application in the background."));
    text += helpLine(QStringLiteral("--overrideserverurl <url>"),
        QStringLiteral("specify a server URL to use for the force override to be used in the account setup wizard."));
    text += helpLine(QStringLiteral("--overridelocaldir <path>"),
        QStringLiteral("specify a local dir to be used in the account setup wizard."));
    text += helpLine(QStringLiteral("--userid <id>"),
        QStringLiteral("user id (username as on the server) to pass when creating an account via command-line."));
    text += helpLine(QStringLiteral("--apppassword -"),
        QStringLiteral("read the app password to pass when creating an account via command-line"));
    text += continuationLine(QStringLiteral("from the first line of the standard input (\"--apppassword <secret>\""));
    text += continuationLine(QStringLiteral("shows it to other local users while the program starts)."));
    text += helpLine(QStringLiteral("--set-language <lang>"),
        QStringLiteral("specify a language to use for the client, regardless of the OS language."));
    text += helpLine(QStringLiteral("--localdirpath <path>"),
        QStringLiteral(
            "(optional) path where to create a local sync folder when creating an account via command-line."));
    text += helpLine(QStringLiteral("--isvfsenabled <1|0>"),
        QStringLiteral("whether to set a VFS or non-VFS folder (1 for 'yes' or 0 for 'no') when creating an account "
                       "via command-line."));
    text += helpLine(QStringLiteral("--remotedirpath <path>"),
        QStringLiteral("(optional) path to a remote subfolder when creating an account via command-line."));
    text += helpLine(QStringLiteral("--serverurl <url>"),
        QStringLiteral("a server URL to use when creating an account via command-line."));
    text += helpLine(QStringLiteral("--forcelegacyconfigimport"),
        QStringLiteral("forcefully import account configurations from legacy clients (if available)."));
    text += helpLine(QStringLiteral("--reverse"), QStringLiteral("use a reverse layout direction."));
    // The last option line already ends in a newline, so this one leaves an empty line below the
    // screen.
    text += QLatin1Char('\n');
    return text;
}

void showPreformattedText(const QString &text)
{
    // Without noquote() the debug stream would put the text in quotes and escape its newlines,
    // turning the screen into one long line.
    qCDebug(applicationLogCategory).noquote() << "Showing text:" << text;
    std::fputs(text.toLocal8Bit().constData(), stdout);
    // Ends the output with a newline without doubling one: "abc" gets it, the help screen does
    // not, and an empty text prints just a newline.
    if (!text.endsWith(QLatin1Char('\n')))
        std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace Kiv::CommandLineHelp
