/*
 * Gathers what the details window shows of one local file from the file system, the sync journal
 * of the folder that holds it and the account's capabilities. Setting the path drives it all: the
 * watch moves to the new file, folder and journal record are looked up, then lock text, sharing
 * flag and tag model follow. Later, watcher signals renew the file-system values and a timer
 * renews the lock text while a lock stands. The folder manager has to be known before the path is
 * set, since without it no folder is found.
 */
#include "filedetails.h"

#include "accounts/accountstate.h"
#include "activities/quickmanagers.h"
#include "filetagmodel.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "sharedfilewatcher.h"
#include "syncjournaldb.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcFileDetails, "corvane.gui.filedetails", QtInfoMsg)

namespace Kiv {

FileDetails::FileDetails(QObject *parent)
    : QObject(parent)
{
    _fileLockRefreshTimer.setInterval(lockRefreshInterval);
    connect(&_fileLockRefreshTimer, &QTimer::timeout, this, &FileDetails::updateLockExpireString);
    _fileWatcher = SharedFileWatcher::instance();
    // The watcher is shared, so its signal also arrives for paths that other windows watch.
    connect(_fileWatcher, &SharedFileWatcher::fileChanged, this, [this](const QString &path) {
        if (path == _localPath)
            refreshFileDetails();
    });
}

FileDetails::FileDetails(FolderMan *folderMan, QObject *parent)
    : FileDetails(parent)
{
    _folderMan = folderMan;
}

FileDetails::~FileDetails()
{
    // Gives back the count taken by watch(). The pointer is null if the application object has
    // already deleted the watcher.
    if (_fileWatcher && !_localPath.isEmpty())
        _fileWatcher->unwatch(_localPath);
}

// QML calls this before it assigns any property, so the folder manager is in place when the
// localPath binding runs setLocalPath().
void FileDetails::classBegin()
{
    if (const QuickManagers *managers = QuickManagers::of(this))
        _folderMan = managers->folderMan();
}

void FileDetails::setLocalPath(const QString &localPath)
{
    if (localPath.isEmpty())
        return;

    // Each watch() is balanced here, also when the same path is set again, so the shared count
    // stays right.
    if (!_localPath.isEmpty())
        _fileWatcher->unwatch(_localPath);

    // isFolder() reads _fileInfo, so the old answer has to be taken before _fileInfo is replaced.
    const bool wasFolder = isFolder();
    const bool pathChanged = _localPath != localPath;
    _localPath = localPath;
    _fileInfo = QFileInfo(localPath);
    _fileWatcher->watch(localPath);
    if (pathChanged)
        emit localPathChanged();
    if (wasFolder != isFolder())
        emit isFolderChanged();

    _folder = _folderMan ? _folderMan->folderContainingPath(localPath) : nullptr;
    if (!_folder) {
        qCWarning(lcFileDetails) << "No folder found for path:" << localPath << "will not load file details.";
        emit fileChanged();
        return;
    }

    // The extra 1 skips the slash after the folder path: with "/home/u/Sync" (12 characters),
    // "/home/u/Sync/docs/a.txt" becomes "docs/a.txt".
    const QString relativePath = localPath.mid(_folder->cleanLocalPath().size() + 1);
    // Starts from an empty record, so a failed lookup cannot leave the previous file's lock or
    // type behind; the code then goes on with the empty one.
    _fileRecord = SyncJournalFileRecord();
    if (!_folder->journal()->getFileRecord(relativePath, &_fileRecord) || !_fileRecord.isValid()) {
        qCWarning(lcFileDetails) << "Invalid file record for path:" << localPath << "will not load file details.";
    }

    _fileLockState = _fileRecord._lockstate;
    updateLockExpireString();

    const AccountStatePtr accountState = _folder->accountState();
    if (!accountState) {
        qCWarning(lcFileDetails) << "No account state found for path:" << localPath
                                 << "will not correctly load file details.";
        emit fileChanged();
        return;
    }
    const AccountPtr account = accountState->account();
    if (!account) {
        qCWarning(lcFileDetails) << "No account found for path:" << localPath
                                 << "will not correctly load file details.";
        emit fileChanged();
        return;
    }

    _sharingAvailable = account->capabilities().shareAPI();
    updateFileTagModel();
    emit fileChanged();
}

void FileDetails::refreshFileDetails()
{
    // QFileInfo caches what it read, so without refresh() the getters would keep giving the old
    // size and time.
    _fileInfo.refresh();
    emit fileChanged();
}

QString FileDetails::name() const
{
    return _fileInfo.fileName();
}

QString FileDetails::sizeString() const
{
    return _locale.formattedDataSize(_fileInfo.size(), 2, QLocale::DataSizeIecFormat);
}

QString FileDetails::lastChangedString() const
{
    if (_localPath.isEmpty())
        return QString();
    return lastChangedText(_fileInfo.lastModified().secsTo(QDateTime::currentDateTime()));
}

// Picks the largest unit that fits and rounds down: 5400 seconds give 1 hour. A month counts as 30
// days and a year as 12 such months, so 31103999 seconds are still 11 months. The number goes to
// tr() to choose the plural form and to arg() to fill %1.
QString FileDetails::lastChangedText(qint64 seconds)
{
    if (seconds < 60) {
        //: seconds elapsed since file last modified
        return tr("%1 second(s) ago", "", int(seconds)).arg(seconds);
    }
    if (seconds < 3600) {
        //: minutes elapsed since file last modified
        return tr("%1 minute(s) ago", "", int(seconds / 60)).arg(seconds / 60);
    }
    if (seconds < 86400) {
        //: hours elapsed since file last modified
        return tr("%1 hour(s) ago", "", int(seconds / 3600)).arg(seconds / 3600);
    }
    if (seconds < 2592000) {
        //: days elapsed since file last modified
        return tr("%1 day(s) ago", "", int(seconds / 86400)).arg(seconds / 86400);
    }
    if (seconds < 31104000) {
        //: months elapsed since file last modified
        return tr("%1 month(s) ago", "", int(seconds / 2592000)).arg(seconds / 2592000);
    }
    //: years elapsed since file last modified
    return tr("%1 year(s) ago", "", int(seconds / 31104000)).arg(seconds / 31104000);
}

QString FileDetails::iconUrl() const
{
    return QStringLiteral("image://tray-image-provider/:/fileicon") + _localPath;
}

bool FileDetails::isFolder() const
{
    return _fileInfo.isDir();
}

void FileDetails::updateLockExpireString()
{
    if (_fileLockState._locked) {
        if (!_fileLockRefreshTimer.isActive())
            _fileLockRefreshTimer.start();
        const qint64 seconds = QDateTime::currentSecsSinceEpoch();
        // All in seconds: locked at 1000 with a timeout of 1800, at 1900 there are 900 left, shown
        // as 15 minutes. The last minute and a lock past its end both show 0.
        const qint64 remaining = _fileLockState._lockTime + _fileLockState._lockTimeout - seconds;
        const int minutes = remaining > 0 ? int(remaining / 60) : 0;
        //: remaining time before lock expires
        _lockExpireString
            = tr("Locked by %1 - Expires in %n minute(s)", "", minutes).arg(_fileLockState._lockOwnerDisplayName);
    } else {
        _fileLockRefreshTimer.stop();
        _lockExpireString.clear();
    }
    emit lockExpireStringChanged();
}

void FileDetails::updateFileTagModel()
{
    if (!_folder || !_folder->accountState())
        return;
    QString serverPath = _folder->remotePathWithTrailingSlash() + _fileRecord.path();
    const int type = int(_fileRecord._type);
    Vfs *vfs = _folder->vfs();
    // With suffix placeholders the local name has an ending that the server's name lacks: with the
    // suffix ".virt", "a.txt.virt" has to be asked for as "a.txt".
    if ((type == ItemTypeVirtualFile || type == ItemTypeVirtualFileDownload) && vfs && vfs->mode() == Vfs::WithSuffix) {
        const QString suffix = vfs->fileSuffix();
        if (!suffix.isEmpty() && serverPath.endsWith(suffix))
            serverPath.chop(suffix.size());
    }
    _fileTagModel = std::make_unique<FileTagModel>(serverPath, _folder->accountState()->account());
    emit fileTagModelChanged();
}

} // namespace Kiv
