/*
 * Turns the lock files a watcher finds or loses into LOCK and UNLOCK requests for the documents
 * they belong to. Each reported path is looked up in the sync journal, and what qualifies goes to
 * requestLockState(), which notes the request and hands it to the account. The finished network
 * reply is then matched against the noted requests, and the account's next answer uses up that
 * match, so the reply has to be seen before the answer. Success ends in lockStateChanged(),
 * failure in a log line.
 */
#include "folders/folderfilelocks.h"

#include "accounts/accountstate.h"
#include "engine/syncfileitem.h"
#include "folders/folderwatcher.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(lcFolder)

namespace Kiv {

FolderFileLocks::FolderFileLocks(Host &folder, AccountState *accountState, SyncJournalDb &journal)
    : _folder(folder)
    , _accountState(accountState)
    , _journal(journal)
{
    // Without an account at this point none of these connections is made, and no later step makes
    // them up. setWatcher() still asks for the account afresh, so the watcher could be followed
    // while the lock answers go unheard.
    if (const AccountPtr account = _accountState->account()) {
        connect(account.data(), &Account::capabilitiesChanged, this, &FolderFileLocks::slotCapabilitiesChanged);
        connect(account.data(), &Account::lockFileSuccess, this, [this] { slotLockAnswer(true, QString()); });
        connect(account.data(), &Account::lockFileError, this,
            [this](const QString &message) { slotLockAnswer(false, message); });
    }
}

FolderFileLocks::~FolderFileLocks() = default;

void FolderFileLocks::setWatcher(FolderWatcher *watcher)
{
    _watcher = watcher;
    // The capabilities may have arrived before the watcher, in which case their signal found
    // _watcher null and did nothing. The call here makes both orders end with a connected watcher.
    slotCapabilitiesChanged();
}

void FolderFileLocks::slotCapabilitiesChanged()
{
    const AccountPtr account = _accountState->account();
    FolderWatcher *watcher = _watcher.data();
    if (!watcher || !account || !account->capabilities().filesLockAvailable())
        return;
    // Capabilities can change many times in the life of one watcher. Without the unique connection
    // each change would add another call per lock file. Qt can only compare member function slots,
    // so a lambda would not do here.
    connect(watcher, &FolderWatcher::filesLockReleased, this, &FolderFileLocks::slotFilesLockReleased,
        Qt::UniqueConnection);
    connect(watcher, &FolderWatcher::lockedFilesFound, this, &FolderFileLocks::slotLockedFilesFound,
        Qt::UniqueConnection);
}

void FolderFileLocks::slotFilesLockImposed(const QSet<QString> &files)
{
    // FolderLocalChanges connects this slot whatever the server offers, unlike the two slots
    // above, so it must stay free of anything that needs file locking on the server.
    qCDebug(lcFolder) << "Lock files detected for office files" << files;
    for (const QString &file : files) {
        SyncJournalFileRecord record;
        // A document is marked only if the journal could be read, the record is valid and the
        // folder has a VFS object right now. The object is asked for anew on each use because the
        // folder may exchange it.
        if (_journal.getFileRecord(_folder.relativePathOf(file), &record) && record.isValid() && _folder.vfs()) {
            const SyncFileItemPtr item = SyncFileItem::fromSyncJournalFileRecord(record);
            (void)_folder.vfs()->markPlaceholderInSync(_folder.canonicalLocalPath() + record.path(),
                VfsFileItem::fromItem(*item));
        }
    }
}

void FolderFileLocks::slotLockedFilesFound(const QSet<QString> &files)
{
    qCDebug(lcFolder) << "Found new lock files" << files;
    const AccountPtr account = _accountState->account();
    for (const QString &file : files) {
        SyncJournalFileRecord record;
        const bool read = _journal.getFileRecord(_folder.relativePathOf(file), &record);
        // A record that already shows a lock, whoever holds it, sends nothing. Until the journal
        // shows the lock, a repeated report does reach requestLockState() again.
        if (read && record.isValid() && !record._lockstate._locked) {
            const QString serverPath = _folder.remotePathWithTrailingSlash() + record.path();
            qCDebug(lcFolder) << "Automatically locking file on server" << serverPath;
            // TokenLock is the type slotFilesLockReleased() insists on when the server tells lock
            // types apart. With another type here, the lock would stay after the lock file is
            // gone.
            requestLockState(serverPath, QString::fromUtf8(record._etag), true,
                static_cast<int>(SyncFileItemEnums::LockOwnerType::TokenLock));
        } else {
            qCDebug(lcFolder) << "Skipping locking file" << file << "with rec.isValid():" << record.isValid()
                              << "and rec._lockstate._lockOwnerId:" << record._lockstate._lockOwnerId
                              << "and davUser:" << (account ? account->davUser() : QString());
        }
    }
}

void FolderFileLocks::slotFilesLockReleased(const QSet<QString> &files)
{
    qCDebug(lcFolder) << "Going to unlock office files" << files;
    const AccountPtr account = _accountState->account();
    for (const QString &file : files) {
        SyncJournalFileRecord record;
        const bool read = _journal.getFileRecord(_folder.relativePathOf(file), &record);
        // This does not depend on the unlock decision below: a document locked by someone else
        // still gets its placeholder marked.
        if (read && record.isValid() && _folder.vfs()) {
            const SyncFileItemPtr item = SyncFileItem::fromSyncJournalFileRecord(record);
            (void)_folder.vfs()->markPlaceholderInSync(_folder.canonicalLocalPath() + record.path(),
                VfsFileItem::fromItem(*item));
        }
        // The owner must be this account's user in every case. The lock type counts only if the
        // server offers types: a lock of the same user with another type is then left in place,
        // while without types the owner alone decides.
        const bool canUnlock = read && record.isValid() && record._lockstate._locked && account
            && (!account->capabilities().filesLockTypeAvailable()
                || record._lockstate._lockOwnerType == static_cast<qint64>(SyncFileItemEnums::LockOwnerType::TokenLock))
            && record._lockstate._lockOwnerId == account->davUser();
        if (canUnlock) {
            const QString serverPath = _folder.remotePathWithTrailingSlash() + record.path();
            qCDebug(lcFolder) << "Unlocking an office file" << serverPath;
            // Passes on the type from the record, since a server without lock types may have left
            // something other than TokenLock there.
            requestLockState(serverPath, QString::fromUtf8(record._etag), false,
                static_cast<int>(record._lockstate._lockOwnerType));
        } else {
            qCInfo(lcFolder) << "Skipping file" << file << "with rec.isValid():" << record.isValid()
                             << "and rec._lockstate._lockOwnerId:" << record._lockstate._lockOwnerId
                             << "and lock type:" << record._lockstate._lockOwnerType
                             << "and davUser:" << (account ? account->davUser() : QString());
        }
    }
}

void FolderFileLocks::requestLockState(const QString &serverPath, const QString &etag, bool lock, int ownerType)
{
    const AccountPtr account = _accountState->account();
    if (!account)
        return;
    LockRequest request;
    request.serverPath = serverPath;
    request.lock = lock;
    request.verb = lock ? QByteArrayLiteral("LOCK") : QByteArrayLiteral("UNLOCK");
    // The account sends the request to its WebDAV URL of the path: the same URL identifies the reply.
    QString davRelative = serverPath;
    // With a DAV path of "/dav/ann/" and a server path of "/Docs/a.odt" the result is
    // "/dav/ann/Docs/a.odt". This relies on the DAV path ending in "/".
    while (davRelative.startsWith(QLatin1Char('/')))
        davRelative.remove(0, 1);
    request.urlPath = account->davUrl().path() + davRelative;

    // The account drops a request of the same kind for a path still in progress; so does the folder.
    const bool pending = std::any_of(_pendingLockRequests.cbegin(), _pendingLockRequests.cend(),
        [&request](
            const LockRequest &other) { return other.urlPath == request.urlPath && other.lock == request.lock; });
    // Two calls of the same kind get one reply, so a second entry would stay behind and be matched
    // with some later reply. A LOCK and an UNLOCK of one path may wait side by side.
    if (!pending)
        _pendingLockRequests.append(request);
    // The account makes a new network access manager when its credentials change: follow the current one.
    connect(account->networkAccessManager(), &QNetworkAccessManager::finished, this,
        &FolderFileLocks::slotNetworkReplyFinished, Qt::UniqueConnection);

    // Comes after the request is noted and the signal connected, so that the reply finds its
    // entry.
    account->setLockFileState(serverPath, _folder.remotePathWithTrailingSlash(), _folder.canonicalLocalPath(), etag,
        &_journal, lock ? SyncFileItemEnums::LockedItem : SyncFileItemEnums::UnlockedItem,
        static_cast<SyncFileItemEnums::LockOwnerType>(ownerType));
}

void FolderFileLocks::slotNetworkReplyFinished(QNetworkReply *reply)
{
    // Other traffic of the account runs through the same manager. It has to leave before the reset
    // below, or it could clear a match whose answer is still to come.
    if (reply->operation() != QNetworkAccessManager::CustomOperation)
        return;
    const QByteArray verb = reply->request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    if (verb != "LOCK" && verb != "UNLOCK")
        return;
    // Every lock answer of the account follows its reply; a reply of another folder clears the match.
    _answeredLockRequest.reset();
    // QUrl::path() decodes by default, on this side and for the DAV path alike, so a blank in a
    // file name is compared as a blank and not as "%20".
    const QString urlPath = reply->url().path();
    for (int i = 0; i < _pendingLockRequests.size(); ++i) {
        if (_pendingLockRequests.at(i).urlPath == urlPath && _pendingLockRequests.at(i).verb == verb) {
            _answeredLockRequest = _pendingLockRequests.takeAt(i);
            return;
        }
    }
}

void FolderFileLocks::slotLockAnswer(bool success, const QString &message)
{
    if (!_answeredLockRequest)
        return; // an answer to another folder's request
    // Copied first, because the reset destroys the request held in the optional.
    const LockRequest request = *_answeredLockRequest;
    _answeredLockRequest.reset();

    if (!success) {
        // The entry has already left the pending list, so a failed request is not repeated from
        // here and a new report can note it again.
        qCWarning(lcFolder) << (request.lock ? "Failed to lock a file:" : "Failed to unlock a file:")
                            << request.serverPath << message;
        return;
    }
    if (request.lock)
        qCDebug(lcFolder) << "Locking file succeeded" << request.serverPath;
    else
        qCDebug(lcFolder) << "Unlocking an office file succeeded" << request.serverPath;
    // Through the manager's queue: a run must never overlap another folder's run.
    emit lockStateChanged();
}

} // namespace Kiv
