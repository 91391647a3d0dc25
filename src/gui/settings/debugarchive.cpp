#include "settings/debugarchive.h"

#include "config/configfile.h"
#include "config/logger.h"
#include "config/theme.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

namespace Kiv {

Q_LOGGING_CATEGORY(lcDebugArchive, "corvane.gui.debugarchive", QtInfoMsg)

namespace {

bool addLocalFile(QuaZip *zip, const ArchiveEntry &entry)
{
    QFile source(entry.localPath);
    if (!source.open(QIODevice::ReadOnly)) {
        qCInfo(lcDebugArchive) << "Left out of the debug archive:" << entry.localPath << source.errorString();
        return false;
    }
    QuaZipFile target(zip);
    if (!target.open(QIODevice::WriteOnly, QuaZipNewInfo(entry.nameInArchive, entry.localPath)))
        return false;
    // Log files can be large: copy in pieces.
    while (!source.atEnd()) {
        const QByteArray piece = source.read(1 << 20);
        if (piece.isEmpty() || target.write(piece) != piece.size())
            break;
    }
    target.close();
    return target.getZipError() == 0;
}

bool addGeneratedFile(QuaZip *zip, const QString &name, const QByteArray &contents)
{
    QuaZipNewInfo info(name);
    // Made now, readable by everyone, writable by the owner (a regular file, 0100644). Without a time
    // the entry would carry an impossible date.
    info.dateTime = QDateTime::currentDateTime();
    info.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    QuaZipFile target(zip);
    if (!target.open(QIODevice::WriteOnly, info))
        return false;
    target.write(contents);
    target.close();
    return target.getZipError() == 0;
}

} // namespace

QList<ArchiveEntry> debugArchiveEntries(const FolderMan *folderMan)
{
    QList<ArchiveEntry> entries;

    const QFileInfo configFile(ConfigFile().configFile());
    entries.append({configFile.absoluteFilePath(), configFile.fileName()});

    const Logger *logger = Logger::instance();
    const QString logDir = logger->logDir();
    if (!logDir.isEmpty()) {
        const QDir dir(logDir);
        const QStringList files = dir.entryList(QDir::Files, QDir::NoSort);
        for (const auto &fileName : files)
            entries.append({dir.absoluteFilePath(fileName), QStringLiteral("logs/") + fileName});
    } else if (!logger->logFile().isEmpty()) {
        const QFileInfo logFile(logger->logFile());
        entries.append({logFile.absoluteFilePath(), logFile.fileName()});
    }

    if (folderMan) {
        const auto &folders = folderMan->folderMap();
        for (auto *folder : folders) {
            const QString journalPath = folder->journal()->databaseFilePath();
            const QString journalName = QFileInfo(journalPath).fileName();
            entries.append({journalPath, journalName});
            for (const auto &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")}) {
                if (QFileInfo::exists(journalPath + suffix))
                    entries.append({journalPath + suffix, journalName + suffix});
            }
        }
    }
    return entries;
}

bool writeDebugArchive(const QString &zipPath, const FolderMan *folderMan)
{
    const QFileInfo targetDirectory(QFileInfo(zipPath).absolutePath());
    if (!targetDirectory.isDir() || !targetDirectory.isWritable()) {
        QMessageBox::critical(nullptr, QObject::tr("Failed to create debug archive"),
            QObject::tr("Could not create debug archive in selected location!"), QMessageBox::Ok);
        return false;
    }

    const QList<ArchiveEntry> entries = debugArchiveEntries(folderMan);

    QuaZip zip(zipPath);
    if (!zip.open(QuaZip::mdCreate)) {
        qCWarning(lcDebugArchive) << "Could not open" << zipPath << "for writing, error" << zip.getZipError();
        return true;
    }
    for (const auto &entry : entries)
        addLocalFile(&zip, entry);

    // The command line can carry an app password or an edit-locally token.
    const QStringList arguments = Logger::maskedArguments(QCoreApplication::arguments());
    addGeneratedFile(&zip, QStringLiteral("_client_parameters.txt"), arguments.join(QLatin1Char(' ')).toUtf8());

    const Theme *theme = Theme::instance();
    addGeneratedFile(&zip, QStringLiteral("_client_buildinfo.txt"),
        (theme->aboutInfo() + QStringLiteral("\n\n") + theme->aboutDetails()).toUtf8());

    zip.close();
    if (zip.getZipError() != 0)
        qCWarning(lcDebugArchive) << "Closing the debug archive" << zipPath << "failed, error" << zip.getZipError();
    return true;
}

} // namespace Kiv
