/*
 * Carries settings over from an earlier configuration folder or program version.
 * moveOldConfigDirectory() deals with whole folders and files, while migrateConfigVersion() works
 * inside the current folder: it collects the keys this version can't use, marks the migration as
 * begun, backs up the .cfg files, asks the user if needed and only then has the keys deleted. The
 * methods keep no state of their own; what passes between them lives on disk and is reached
 * through ConfigFile.
 */
#include "configmigration.h"

#include "accounts/accountmanager.h"
#include "applicationlog.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "folders/folderman.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

namespace Kiv {

namespace {

// Takes off one slash at most: "/a/b/" becomes "/a/b", and "/a/b" stays as it is. The callers can
// then join file names with a single slash of their own.
QString removeTrailingSlash(QString path)
{
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

} // namespace

void ConfigMigration::setupConfigFile()
{
    QCoreApplication::setApplicationName(Theme::instance()->appNameGUI());
    // The later call wins, so appName() is the application name in force when the configuration
    // path is asked for below.
    QCoreApplication::setApplicationName(Theme::instance()->appName());
    // On this platform the application data location is where the program keeps its data (sync-run
    // logs), never an older configuration folder, so nothing is moved from it.
    qCDebug(applicationLogCategory) << "Configuration found at" << ConfigFile().configPath();
}

void ConfigMigration::moveOldConfigDirectory(const QString &sourcePath)
{
    const QString source = removeTrailingSlash(sourcePath);
    // A missing source is the ordinary case when there is no older folder, so it ends quietly
    // without a log entry.
    if (!QFileInfo(source).isDir())
        return;
    const QString target = removeTrailingSlash(ConfigFile().configPath());
    // Where the older location is the current one, a move would only fail file by file.
    if (QFileInfo(source).canonicalFilePath() == QFileInfo(target).canonicalFilePath())
        return;

    qCInfo(applicationLogCategory) << "Migrating old config from" << source << "to" << target;
    // Moves the whole folder in one step, subfolders included. QFile::rename() does not replace an
    // existing target, so a current folder that is already there leads to the file-by-file move
    // below.
    if (QFile::rename(source, target))
        return;

    qCWarning(applicationLogCategory) << "Failed to move the old config directory to its new location (" << source
                                      << "to" << target << ")";
    // mkdir() makes one level only, so the parent folder must exist. If the target can't be made,
    // the source is left untouched.
    if (!QFileInfo(target).isDir() && !QDir().mkdir(target))
        return;
    // Lists plain files only: subfolders and hidden files stay in the old folder, which is itself
    // not removed on this path.
    const QStringList files = QDir(source).entryList(QDir::Files, QDir::Unsorted);
    qCInfo(applicationLogCategory) << "Will move the individual files" << files;
    for (const auto &name : files) {
        // A file of the same name in the target is kept, since the rename then fails; the loop
        // logs that and goes on with the others.
        if (!QFile::rename(source + QLatin1Char('/') + name, target + QLatin1Char('/') + name))
            qCWarning(applicationLogCategory) << "Fallback move of " << name << "also failed";
    }
}

bool ConfigMigration::migrateConfigVersion(AccountManager &accountManager)
{
    const Theme *theme = Theme::instance();
    ConfigFile configFile;
    if (!configFile.shouldTryToMigrate()) {
        qCInfo(applicationLogCategory)
            << "This is not an upgrade/downgrade/migration. Proceed to read current application config file.";
        // Both ways of finishing without a migration, first start and unchanged version, pass
        // here, so the phase does not stay open.
        configFile.setMigrationPhase(ConfigFile::Done);
        // A first start stamps its version, so that the next start is not taken for an upgrade.
        if (configFile.clientVersionString().isEmpty())
            configFile.setClientVersionString(theme->version());
        return false;
    }

    QStringList deleteKeys;
    QStringList ignoreKeys;
    accountManager.backwardMigrationSettingsKeys(&deleteKeys, &ignoreKeys);
    FolderMan::backwardMigrationSettingsKeys(&deleteKeys, &ignoreKeys);

    // Only chooses the wording of the dialog: true means the settings came from a newer version,
    // false from an older one.
    const bool isDowngrade = configFile.isDowngrade();
    // The file was written by another version: its updater settings go with the phase and the previous
    // version, in one write.
    qCInfo(applicationLogCategory) << "Version changed. Removing updater settings from config.";
    configFile.beginVersionMigration();
    qCDebug(applicationLogCategory) << "Migration is in progress:" << configFile.isMigrationInProgress();

    // An entry the user made is written again for this program; none is made unasked.
    if (Utility::hasLaunchOnStartup(theme->appName()))
        Utility::setLaunchOnStartup(theme->appName(), theme->appNameGUI(), configFile.launchOnSystemStartup());

    QStringList backupFiles;
    const QString configPath = configFile.configPath();
    const QStringList cfgFiles = QDir(configPath).entryList({QStringLiteral("*.cfg")}, QDir::Files);
    for (const auto &fileName : cfgFiles) {
        // The backup comes before the rename and before the user is asked, so the dialog can name
        // the copies. Files without a backup name are left out of that list.
        const QString backupName = configFile.backup(fileName);
        if (!backupName.isEmpty())
            backupFiles.append(backupName);
        // Joined without a separator, so this relies on configPath() ending in a slash.
        const QString oldPath = configPath + fileName;
        const QString newPath = configFile.configFile();
        // The current configuration file must not be renamed onto itself. Another .cfg file takes
        // its name only if that name is free; otherwise it stays where it is and the warning is
        // logged.
        if (QFileInfo(oldPath).absoluteFilePath() != QFileInfo(newPath).absoluteFilePath()
            && !QFile::rename(oldPath, newPath)) {
            qCWarning(applicationLogCategory)
                << "Failed to rename configuration file from" << oldPath << "to" << newPath;
        }
    }

    if (configFile.showConfigBackupWarning() && !backupFiles.isEmpty()) {
        const QString versionText = isDowngrade ? tr("newer", "newer software version")
                                                : tr("older", "older software version");
        const QString actionText = deleteKeys.isEmpty() ? tr("ignoring") : tr("deleting");
        // The three texts go into one arg() call, so a "%1" inside a backup path is not taken for
        // a placeholder.
        QMessageBox box(QMessageBox::Warning, QStringLiteral("VANDRA"),
            tr("Some settings were configured in %1 versions of this client and use features that are not available "
               "in this version.<br><br>Continuing will mean <b>%2 these settings</b>.<br><br>The current "
               "configuration file was already backed up to <i>%3</i>.")
                .arg(versionText, actionText, backupFiles.join(QStringLiteral("<br>"))));
        box.addButton(tr("Quit"), QMessageBox::AcceptRole);
        QPushButton *continueButton = box.addButton(tr("Continue"), QMessageBox::DestructiveRole);
        box.exec();
        // Only a click on Continue goes on; any other outcome, a null clickedButton() included,
        // counts as Quit.
        if (box.clickedButton() != continueButton) {
            // quit() has no effect before the event loop runs, so it is queued for the loop's
            // first pass. Returning here skips finishVersionMigration(), but the backups, renames
            // and the begun phase remain.
            QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
            return false;
        }
    }

    for (const auto &key : std::as_const(deleteKeys))
        qCInfo(applicationLogCategory) << "Migration: removed" << key << "key from settings.";
    configFile.finishVersionMigration(deleteKeys, theme->version());
    return true;
}

} // namespace Kiv
