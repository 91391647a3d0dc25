/*
 * Edits the selective sync lists that a sync folder keeps in its journal. An edit reads a whole
 * list, changes it in memory and writes it back, so the journal holds the state and this class
 * keeps no copy. Paths are stored with a trailing slash, and lookups must use the same form
 * because entries are compared as plain text. Moves are built from removals followed by an
 * addition, while the big-folder handlers also mark a path as undecided and notify the user.
 * Stopping and scheduling runs goes through the host.
 */
#include "folders/folderselectivesync.h"

#include "config/configfile.h"
#include "config/logger.h"
#include "config/theme.h"
#include "utility.h"

#include <QCoreApplication>

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcFolder)

namespace Kiv {

FolderSelectiveSync::FolderSelectiveSync(Host &folder, SyncJournalDb &journal)
    : _folder(folder)
    , _journal(journal)
{
}

// Appends without looking for an existing copy. When the list cannot be read nothing is written,
// since saving would replace the stored entries with this one path.
void FolderSelectiveSync::addToList(const QString &path, SyncJournalDb::SelectiveSyncListType type)
{
    bool ok = false;
    QStringList list = _journal.getSelectiveSyncList(type, &ok);
    if (!ok)
        return;
    list.append(Utility::trailingSlashPath(path));
    _journal.setSelectiveSyncList(type, list);
}

void FolderSelectiveSync::removeFromList(const QString &path, SyncJournalDb::SelectiveSyncListType type)
{
    bool ok = false;
    QStringList list = _journal.getSelectiveSyncList(type, &ok);
    if (!ok)
        return;
    // Drops every copy of the entry. The slash has to be added here too: "photos" would not match
    // the stored "photos/".
    list.removeAll(Utility::trailingSlashPath(path));
    _journal.setSelectiveSyncList(type, list);
}

void FolderSelectiveSync::moveToBlackList(const QString &path)
{
    // The other two lists are cleared before the path is added, so that it never stands on two of
    // them at once. Each step reads and writes its own list.
    removeFromList(path, SyncJournalDb::SelectiveSyncUndecidedList);
    removeFromList(path, SyncJournalDb::SelectiveSyncWhiteList);
    addToList(path, SyncJournalDb::SelectiveSyncBlackList);
}

void FolderSelectiveSync::moveToWhiteList(const QString &path)
{
    removeFromList(path, SyncJournalDb::SelectiveSyncUndecidedList);
    removeFromList(path, SyncJournalDb::SelectiveSyncBlackList);
    addToList(path, SyncJournalDb::SelectiveSyncWhiteList);
}

// Relative paths return at once, so this can be called for each entry of a mixed list. For "/a/b"
// the entry "/a/b/" is removed and "a/b/" is added, with "a/b/" also taken off the undecided and
// white lists.
void FolderSelectiveSync::migrateLegacyBlackListPath(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return;
    removeFromList(path, SyncJournalDb::SelectiveSyncBlackList);
    const QString relative = path.mid(1);
    removeFromList(relative, SyncJournalDb::SelectiveSyncUndecidedList);
    removeFromList(relative, SyncJournalDb::SelectiveSyncWhiteList);
    addToList(relative, SyncJournalDb::SelectiveSyncBlackList);
}

void FolderSelectiveSync::removeLocalE2eFiles()
{
    qCDebug(lcFolder) << "Removing local E2EE files";
    QStringList e2eFoldersToBlacklist;
    const bool ok = _journal.getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
        if (!rec.isValid() || !rec.isE2eEncrypted() || !rec.isDirectory())
            return;
        // The journal keys records by folder-relative path: walk up the relative path.
        const QString path = rec.path();
        // Only the topmost encrypted folder is collected, as it covers what lies below. With "a"
        // and "a/b" both encrypted, the walk from "a/b" finds "a" and stops, so only "a/" is
        // listed.
        bool parentIsEncrypted = false;
        QString ancestor = path;
        while (true) {
            const int slash = ancestor.lastIndexOf(QLatin1Char('/'));
            // Ends the walk at the top level: "a/b/c" leads to "a/b", then "a", which has no slash
            // left.
            if (slash <= 0)
                break;
            ancestor = ancestor.left(slash);
            SyncJournalFileRecord parentRec;
            if (!_journal.getFileRecord(ancestor, &parentRec)) {
                qCWarning(lcFolder) << "Failed to get file record for" << ancestor;
                // The ancestor is already shortened at this point, so going on tries the next one
                // up and the loop still ends.
                continue;
            }
            if (parentRec.isValid() && parentRec.isE2eEncrypted()) {
                parentIsEncrypted = true;
                break;
            }
        }
        if (!parentIsEncrypted)
            e2eFoldersToBlacklist.append(Utility::trailingSlashPath(path));
    });

    if (!ok) {
        qCWarning(lcFolder) << "Could not fetch E2EE folders to blacklist in this folder:" << _folder.cleanLocalPath();
        return;
    }
    if (e2eFoldersToBlacklist.isEmpty()) {
        qCWarning(lcFolder) << "No E2EE folders found at path" << _folder.cleanLocalPath();
        return;
    }

    qCInfo(lcFolder) << "About to blacklist: " << e2eFoldersToBlacklist;
    bool listOk = false;
    const QStringList existing = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &listOk);
    const QSet<QString> oldSet(existing.cbegin(), existing.cend());
    QSet<QString> newSet = oldSet;
    for (const QString &path : std::as_const(e2eFoldersToBlacklist))
        newSet.insert(path);
    // Holds only what was not black-listed before. With "x/" on the list and "x/" and "y/" found,
    // the result is "y/", so "x/" is not recorded in the second list as added here.
    const QSet<QString> changes = newSet - oldSet;

    _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, QStringList(newSet.cbegin(), newSet.cend()));
    _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist,
        QStringList(changes.cbegin(), changes.cend()));

    if (changes.isEmpty())
        return;
    _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
    // A run in progress started with the former black list, so it is ended before a new one is
    // queued.
    if (_folder.isSyncingOrHydrating())
        _folder.slotTerminateSync();
    for (const QString &path : changes) {
        _journal.schedulePathForRemoteDiscovery(path);
        _folder.schedulePathForLocalDiscovery(path);
    }
    _folder.scheduleImmediately();
}

void FolderSelectiveSync::newBigFolderDiscovered(const QString &path, bool isExternal)
{
    const QString newFolder = Utility::trailingSlashPath(path);

    bool ok1 = false;
    bool ok2 = false;
    QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok1);
    const QStringList whiteList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok2);
    // A folder that is on neither list is black-listed for now, and the undecided entry below
    // marks that the user has still to choose. Both reads must have succeeded, or a known path
    // could look new.
    if (ok1 && ok2 && !blackList.contains(newFolder) && !whiteList.contains(newFolder)) {
        blackList.append(newFolder);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
    }

    bool ok3 = false;
    QStringList undecided = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok3);
    if (!ok3)
        return;
    // The signal goes out only when the path is new to the list; the message below is posted
    // either way.
    if (!undecided.contains(newFolder)) {
        undecided.append(newFolder);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, undecided);
        emit undecidedFolderAdded(newFolder);
    }

    const QString message = isExternal
        ? QCoreApplication::translate("Kiv::Folder", "A folder from an external storage has been added.\n")
        : QCoreApplication::translate("Kiv::Folder", "A new folder larger than %1 MB has been added: %2.\n")
              .arg(ConfigFile().newBigFolderSizeLimit().second)
              .arg(path);
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(),
        message
            + QCoreApplication::translate("Kiv::Folder",
                "Please go in the settings to select it if you wish to download it."));
}

void FolderSelectiveSync::existingFolderNowBig(const QString &path)
{
    const QString folderPath = Utility::trailingSlashPath(path);
    const bool stopSyncing = ConfigFile().stopSyncingExistingFoldersOverLimit();

    bool ok1 = false;
    bool ok2 = false;
    QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok1);
    QStringList whiteList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok2);
    // A path on either list has been dealt with before. A list that could not be read may pass
    // this test, so the success flags are checked before anything is written.
    if (blackList.contains(folderPath) || whiteList.contains(folderPath))
        return;

    if (ok1 && ok2) {
        if (stopSyncing) {
            blackList.append(folderPath);
            _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
            _folder.slotTerminateSync();
            _folder.startScheduleSelfTimer();
        } else {
            // White-listing keeps the folder syncing and also makes the check above return next
            // time, so the question is not repeated.
            whiteList.append(folderPath);
            _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, whiteList);
        }
    }

    bool ok3 = false;
    QStringList undecided = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok3);
    if (!ok3)
        return;
    if (!undecided.contains(folderPath)) {
        undecided.append(folderPath);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, undecided);
        emit undecidedFolderAdded(folderPath);
    }

    const QString outcome = stopSyncing
        ? QStringLiteral("Synchronisation of this folder has been disabled.")
        : QStringLiteral("Synchronisation of this folder can be disabled in the settings window.");
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(),
        QCoreApplication::translate("Kiv::Folder", "A folder has surpassed the set folder size limit of %1MB: %2.\n%3")
            .arg(ConfigFile().newBigFolderSizeLimit().second)
            .arg(path, outcome));

    // The question also waits in the tray's activity list of the account.
    FolderSizeLimitQuestion question;
    question.path = path;
    // Joins the three parts into one path: "/home/u/Sync" and "a/big/" give "/home/u/Sync/a/big/".
    question.localPath = _folder.cleanLocalPath() + QLatin1Char('/') + folderPath;
    question.limitMb = ConfigFile().newBigFolderSizeLimit().second;
    question.offerStop = !stopSyncing;
    emit sizeLimitQuestionAsked(question);
}

} // namespace Kiv
