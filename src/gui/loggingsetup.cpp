/*
 * Settles where and how the program logs before it opens the files, so the two header lines at the
 * end already go through the finished settings.
 */
#include "loggingsetup.h"

#include "applicationlog.h"
#include "commandlineparser.h"
#include "config/configfile.h"
#include "config/logger.h"
#include "config/theme.h"
#include "utility.h"

#include <QCoreApplication>
#include <QLocale>

namespace Kiv {

void setupLogging(const CommandLineOptions &options, const QString &uiLanguage)
{
    const Theme *theme = Theme::instance();
    Logger *logger = Logger::instance();
    const ConfigFile cfg;
    logger->setLogFile(options.logFile);
    // A log file named on the command line wins: no log directory is set then.
    if (options.logFile.isEmpty())
        logger->setLogDir(options.logDir.isEmpty() ? cfg.logDir() : options.logDir);
    // Zero or negative hours count as not given, and the configured expiry applies.
    logger->setLogExpire(options.logExpireHours > 0 ? options.logExpireHours : cfg.logExpire());
    // The command line can only switch flushing and debug output on; what the configuration
    // enables stays enabled.
    logger->setLogFlush(options.logFlush || cfg.logFlush());
    logger->setLogDebug(options.logDebug || cfg.logDebug());
    if (!logger->isLoggingToFile() && cfg.automaticLogDir())
        logger->setupTemporaryFolderLogDir();
    logger->enterNextLogFile(QStringLiteral("corvane.log"), Logger::Log);
    logger->enterNextLogFile(QStringLiteral("permanent_delete.log"), Logger::DeleteLog);

    qCInfo(applicationLogCategory) << "##################" << theme->appName() << "locale:" << QLocale::system().name()
                                   << "ui_lang:" << uiLanguage << "version:" << theme->version()
                                   << "os:" << Utility::platformName();
    qCInfo(applicationLogCategory) << "Arguments:" << Logger::maskedArguments(QCoreApplication::arguments());
}

} // namespace Kiv
