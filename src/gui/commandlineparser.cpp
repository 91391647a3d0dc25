#include "commandlineparser.h"

#include "accountsetupcommandlinemanager.h"
#include "applicationlog.h"
#include "config/configfile.h"
#include "config/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>
#include <cstring>

namespace Kiv {

namespace {

const QLatin1String editLocallyScheme("cv://open");

// A link of the program's scheme reaches us from any web page: it is only ever a link, never an option
// nor an option's value.
bool isSchemeLink(const QString &argument)
{
    return argument.startsWith(QLatin1String("cv:"), Qt::CaseInsensitive);
}

// An option's value: the next entry, which must exist and must be neither a long option nor a link.
bool hasValue(const QStringList &options, qsizetype index)
{
    return index + 1 < options.size() && !options.at(index + 1).startsWith(QLatin1String("--"))
        && !isSchemeLink(options.at(index + 1));
}

// A placeholder named on the command line, as a path (relative ones against the caller's working folder)
// or as a "file:" URL, which file managers pass: its clean absolute path. Null when the argument names none.
QString placeholderPath(const QString &argument, const QString &workingDirectory)
{
    QString path = argument;
    if (argument.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const QUrl url(argument);
        if (!url.isValid() || !url.isLocalFile() || url.hasQuery() || url.hasFragment()
            || !(url.host().isEmpty() || url.host() == QLatin1String("localhost")))
            return {};
        path = url.toLocalFile();
    }
    if (!path.endsWith(CommandLineParser::virtualFileSuffix()))
        return {};
    if (QDir::isRelativePath(path)) {
        if (workingDirectory.isEmpty())
            return {};
        path = QDir(workingDirectory).absoluteFilePath(path);
    }
    return QDir::cleanPath(path);
}

} // namespace

QString CommandLineParser::maskedEditLocallyUrl(QString url)
{
    static const QRegularExpression token(QStringLiteral("([?&]token=)[^&#]*"));
    return url.replace(token, QStringLiteral("\\1") + Logger::secretMask());
}

QString CommandLineParser::invalidEditLocallyUrlText(const QString &entry)
{
    return QStringLiteral("The supplied url for local file editing '%1' is invalid!").arg(maskedEditLocallyUrl(entry));
}

Result<void> CommandLineParser::readSecretsFromStandardInput(QStringList &arguments)
{
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) != QLatin1String("--apppassword") || arguments.at(i + 1) != QLatin1String("-"))
            continue;
        QFile input;
        if (!input.open(stdin, QIODevice::ReadOnly))
            return QStringLiteral("Could not read the app password from the standard input");
        QByteArray line = input.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            return QStringLiteral("No app password on the standard input");
        arguments[i + 1] = QString::fromLocal8Bit(line);
        ++i;
    }
    return {};
}

QByteArrayList CommandLineParser::hideSecretArguments(int argc, char **argv)
{
    QByteArrayList copy;
    copy.reserve(argc);
    for (int i = 0; i < argc; ++i)
        copy.append(QByteArray(argv[i]));
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--apppassword") != 0 || qstrcmp(argv[i + 1], "-") == 0)
            continue;
        // The same length, so the arguments after it stay where the system reads them.
        std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
        ++i;
    }
    return copy;
}

Result<CommandLineParser::Parsed> CommandLineParser::parse(const QStringList &options,
    const CommandLineOptions &current, Source source, const QString &workingDirectory)
{
    const QString callerDirectory = source == Source::ThisStart && workingDirectory.isEmpty() ? QDir::currentPath()
                                                                                              : workingDirectory;
    // Work on a copy and collect the immediate effects, so a list with an error changes nothing.
    Parsed result;
    CommandLineOptions &parsed = result.options;
    parsed = current;
    QString confDir;

    for (qsizetype i = 1; i < options.size(); ++i) {
        const QString &option = options.at(i);
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            parsed.helpRequested = true;
            break;
        } else if (option == QLatin1String("--quit") || option == QLatin1String("-q")) {
            parsed.quitRequested = true;
        } else if (option == QLatin1String("--logwindow") || option == QLatin1String("-l")) {
            parsed.showLogWindow = true;
        } else if (option == QLatin1String("--logfile")) {
            if (!hasValue(options, i))
                return QStringLiteral("Log file not specified");
            parsed.logFile = options.at(++i);
        } else if (option == QLatin1String("--logdir")) {
            if (!hasValue(options, i))
                return QStringLiteral("Log dir not specified");
            parsed.logDir = options.at(++i);
        } else if (option == QLatin1String("--logexpire")) {
            if (!hasValue(options, i))
                return QStringLiteral("Log expiration not specified");
            parsed.logExpireHours = options.at(++i).toInt();
        } else if (option == QLatin1String("--logflush")) {
            parsed.logFlush = true;
        } else if (option == QLatin1String("--logdebug") || option == QLatin1String("--debug")) {
            parsed.logDebug = true;
        } else if (option == QLatin1String("--confdir")) {
            if (!hasValue(options, i))
                return QStringLiteral("Path for confdir not specified");
            confDir = options.at(++i);
        } else if (option == QLatin1String("--background")) {
            parsed.backgroundMode = true;
        } else if (option == QLatin1String("--version") || option == QLatin1String("-v")) {
            parsed.versionRequested = true;
        } else if (option == QLatin1String("--reverse")) {
            result.reverseLayout = !result.reverseLayout;
        } else if (isSchemeLink(option)) {
            parsed.editLocallyUrl = QUrl::fromUserInput(option);
            if (!option.startsWith(editLocallyScheme, Qt::CaseInsensitive) || !parsed.editLocallyUrl.isValid()) {
                const QString error = invalidEditLocallyUrlText(option);
                qCInfo(applicationLogCategory).noquote() << error;
                return error;
            }
        } else if (const QString placeholder = placeholderPath(option, callerDirectory); !placeholder.isEmpty()) {
            result.placeholders.append(placeholder);
        } else if (option.endsWith(virtualFileSuffix())) {
            // A relative name from a start that did not say where it was started.
            qCWarning(applicationLogCategory)
                << "Can't find the placeholder" << option << "without the working folder of the start that named it";
        } else if (option == QLatin1String("--overrideserverurl")) {
            const QString error = QStringLiteral("Invalid URL passed to --overrideserverurl");
            if (!hasValue(options, i))
                return error;
            const QString value = options.at(++i);
            if (!(value.startsWith(QLatin1String("http://")) || value.startsWith(QLatin1String("https://")))
                || !QUrl::fromUserInput(value).isValid()) {
                return error;
            }
            parsed.overrideServerUrl = value;
        } else if (option == QLatin1String("--overridelocaldir")) {
            if (!hasValue(options, i))
                return QStringLiteral("Invalid URL passed to --overridelocaldir");
            parsed.overrideLocalDir = options.at(++i);
        } else if (option == QLatin1String("--set-language")) {
            if (hasValue(options, i)) {
                parsed.languageOverride = options.at(++i);
                if (parsed.languageOverride.isNull())
                    parsed.languageOverride = QStringLiteral("");
            }
        } else if (option == QLatin1String("--forcelegacyconfigimport")) {
            result.forceLegacyImport = true;
        } else {
            QString error;
            if (AccountSetupCommandLineManager::instance()->parseOption(option, options, i, error))
                continue;
            if (!error.isEmpty())
                return error;
            // An unknown spelling such as "--apppassword=<secret>" must not carry the secret into a log.
            return QStringLiteral("Unrecognized option '") + Logger::maskedArguments({option}).constFirst()
                + QLatin1Char('\'');
        }
    }

    // A running instance keeps its configuration: a second start must not move it elsewhere.
    if (!confDir.isNull() && source == Source::AnotherStart) {
        qCWarning(applicationLogCategory)
            << "Ignoring --confdir from another start: the running instance keeps" << ConfigFile().configPath();
        confDir.clear();
    }
    // Only checked here: a start that hands over to the running instance creates nothing.
    if (!confDir.isNull() && (confDir.isEmpty() || (QFileInfo::exists(confDir) && !QFileInfo(confDir).isDir())))
        return QStringLiteral("Invalid path passed to --confdir");
    parsed.confDir = confDir;
    return result;
}

} // namespace Kiv
