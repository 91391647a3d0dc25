/*
 * Reads and writes one sync folder's settings entry and derives the names and paths that belong to
 * it. Loading and saving both work in the settings group the caller has already entered. The alias
 * travels only as that group's escaped name: load turns it back, while save leaves it out, so the
 * caller must name the group with aliasToGroupName. Loading brings both paths into their normal
 * form, whereas saving writes the fields as they stand.
 */
#include "folders/folderdefinition.h"

#include "account/account.h"
#include "network/abstractcredentials.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDir>
#include <QLoggingCategory>
#include <QPair>
#include <QSettings>
#include <QUrl>

Q_DECLARE_LOGGING_CATEGORY(lcFolder)

namespace Kiv {

namespace {
const QList<QPair<QString, QString>> &aliasEscapes()
{
    // Both directions share this table. No replacement text contains a character that is itself
    // escaped, so replacing entry after entry cannot alter the output of an earlier step.
    static const QList<QPair<QString, QString>> escapes = {
        {QStringLiteral("/"), QStringLiteral("__SLASH__")},
        {QStringLiteral("\\"), QStringLiteral("__BSLASH__")},
        {QStringLiteral("?"), QStringLiteral("__QMARK__")},
        {QStringLiteral("%"), QStringLiteral("__PERCENT__")},
        {QStringLiteral("*"), QStringLiteral("__STAR__")},
        {QStringLiteral(":"), QStringLiteral("__COLON__")},
        {QStringLiteral("|"), QStringLiteral("__PIPE__")},
        {QStringLiteral("\""), QStringLiteral("__QUOTE__")},
        {QStringLiteral("<"), QStringLiteral("__LESS_THAN__")},
        {QStringLiteral(">"), QStringLiteral("__GREATER_THAN__")},
        {QStringLiteral("["), QStringLiteral("__PAR_OPEN__")},
        {QStringLiteral("]"), QStringLiteral("__PAR_CLOSE__")},
    };
    return escapes;
}
} // namespace

// The result is true even for an entry without keys: missing values become defaults, and a missing
// targetPath ends up as "/".
bool FolderDefinition::load(QSettings &settings, const QString &alias, FolderDefinition *folder)
{
    folder->alias = groupNameToAlias(alias);
    folder->localPath = settings.value(QStringLiteral("localPath")).toString();
    folder->journalPath = settings.value(QStringLiteral("journalPath")).toString();
    folder->targetPath = settings.value(QStringLiteral("targetPath")).toString();
    folder->paused = settings.value(QStringLiteral("paused")).toBool();
    // The reason counts only together with a pause, so a leftover key on a folder that is not
    // paused is ignored.
    folder->pausedForTermsOfService = folder->paused
        && settings.value(QStringLiteral("pausedForTermsOfService")).toBool();
    // A missing key means true here, although a freshly built definition starts with false.
    folder->ignoreHiddenFiles = settings.value(QStringLiteral("ignoreHiddenFiles"), true).toBool();
    folder->navigationPaneClsid = settings.value(QStringLiteral("navigationPaneClsid")).toUuid();

    // Set first, so that a missing or unknown mode leaves virtual files off even when the caller
    // passes a used object.
    folder->virtualFilesMode = Vfs::Off;
    const QString vfsModeString = settings.value(QStringLiteral("virtualFilesMode")).toString();
    // The legacy key matters only while virtualFilesMode is empty; any stored mode overrides it.
    if (vfsModeString.isEmpty()) {
        if (settings.value(QStringLiteral("usePlaceholders")).toBool()) {
            folder->virtualFilesMode = Vfs::WithSuffix;
            folder->fromLegacyPlaceholders = true;
        }
    } else if (const auto mode = Vfs::modeFromString(vfsModeString)) {
        folder->virtualFilesMode = *mode;
    } else {
        qCWarning(lcFolder) << "Unknown virtualFilesMode:" << vfsModeString << "assuming 'off'";
    }

    folder->localPath = normalizeLocalPath(folder->localPath);
    folder->targetPath = normalizeTargetPath(folder->targetPath);
    return true;
}

void FolderDefinition::save(QSettings &settings, const FolderDefinition &folder)
{
    settings.setValue(QStringLiteral("localPath"), folder.localPath);
    settings.setValue(QStringLiteral("journalPath"), folder.journalPath);
    settings.setValue(QStringLiteral("targetPath"), folder.targetPath);
    settings.setValue(QStringLiteral("paused"), folder.paused);
    // Removing the key clears what an earlier save left in the same group.
    if (folder.paused && folder.pausedForTermsOfService)
        settings.setValue(QStringLiteral("pausedForTermsOfService"), true);
    else
        settings.remove(QStringLiteral("pausedForTermsOfService"));
    settings.setValue(QStringLiteral("ignoreHiddenFiles"), folder.ignoreHiddenFiles);
    settings.setValue(QStringLiteral("virtualFilesMode"), Vfs::modeToString(folder.virtualFilesMode));
    settings.setValue(QStringLiteral("version"), folder.virtualFilesMode == Vfs::WindowsCfApi ? 3 : 2);
    if (folder.navigationPaneClsid.isNull())
        settings.remove(QStringLiteral("navigationPaneClsid"));
    else
        settings.setValue(QStringLiteral("navigationPaneClsid"), folder.navigationPaneClsid);
}

QString FolderDefinition::aliasToGroupName(const QString &alias)
{
    // For example, "a/b:c" becomes "a__SLASH__b__COLON__c". Left in place, the "/" would make
    // QSettings nest a second group.
    QString name = alias;
    for (const auto &escape : aliasEscapes())
        name.replace(escape.first, escape.second);
    return name;
}

QString FolderDefinition::groupNameToAlias(const QString &groupName)
{
    QString alias = groupName;
    for (const auto &escape : aliasEscapes())
        alias.replace(escape.second, escape.first);
    return alias;
}

QString FolderDefinition::normalizeLocalPath(const QString &path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return Utility::trailingSlashPath(p);
}

QString FolderDefinition::normalizeTargetPath(const QString &path)
{
    QString p = path;
    // The trailing slash goes before the leading one is checked, so the root survives: "/" is cut
    // to "" and then becomes "/" again. Likewise "Docs/" becomes "Docs", then "/Docs".
    if (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (!p.startsWith(QLatin1Char('/')))
        p.prepend(QLatin1Char('/'));
    return p;
}

QString FolderDefinition::journalFilePath() const
{
    return QDir(localPath).filePath(journalPath);
}

QString FolderDefinition::standardJournalPath(const AccountPtr &account) const
{
    // Without an account or its credentials the user is empty, and the name then rests on the
    // remaining inputs. Both paths go into it, so set them before calling.
    const QString user = account && account->credentials() ? account->credentials()->user() : QString();
    return SyncJournalDb::makeDbName(localPath, account ? account->url() : QUrl(), targetPath, user);
}

} // namespace Kiv
