#pragma once

#include "accounts/accountstate.h"
#include "engine/syncfileitem.h"

#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

class QNetworkReply;

namespace Kiv {

class Folder;
class FolderMan;
class LsColJob;

/// Carries out one verified edit-locally request: finds the sync folder holding the server file, lists
/// the file's parent folder on the server, has the sync engine bring just that file up to date, locks
/// it when the server offers file locks, and opens the local copy with the desktop's URL opener.
///
/// Ends with error (which the manager shows to the user) or finished. Created and released by
/// EditLocallyManager; it never deletes itself. Lives in the GUI thread; only the call to the
/// desktop's URL opener runs on a thread of the global thread pool.
///
/// A file is opened only when its cleaned path lies inside the sync folder, and never when it is a
/// program, a script with the execute bit or a desktop launcher: the server names the file, and
/// opening such a file would run it.
class EditLocallyJob : public QObject {
    Q_OBJECT

public:
    /// Looks for the file in the folders of folderMan (not owned).
    EditLocallyJob(const AccountStatePtr &accountState, const QString &relPath, FolderMan *folderMan,
        QObject *parent = nullptr);
    ~EditLocallyJob() override;

    /// The sync folder of folderMan that holds relPath (relative to the user's server root) for the account
    /// with that "user@host[:port]" id; null when none does or the path is excluded by selective sync.
    static Folder *findFolderForFile(const FolderMan *folderMan, const QString &relPath, const QString &userId);
    static int remainingLockMinutes(qint64 lockTime, qint64 lockTimeout);

    QString localFilePath() const { return _localFilePath; }
    QString relativePathToRemoteRoot() const { return _relativePathToRemoteRoot; }
    QString relPathParent() const { return _relPathParent; }

signals:
    void error(const QString &message, const QString &informativeText);
    void finished();
    void callShowError(const QString &message, const QString &informativeText);
    /// The tray's loading dialog for the file, open from loadingStarted until loadingFinished.
    void loadingStarted(const QString &fileName);
    void loadingFinished();
    /// A balloon of the tray.
    void messageToShow(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon);

public slots:
    void startSetup();
    void startEditLocally();
    void fetchRemoteFileParentInfo();
    void startSyncBeforeOpening();
    void proceedWithSetup();
    void findAfolderAndConstructPaths();
    void showError(const QString &message, const QString &informativeText);
    void slotItemDiscovered(const Kiv::SyncFileItemPtr &item);
    void slotItemCompleted(const Kiv::SyncFileItemPtr &item);
    void slotLsColJobFinishedWithError(QNetworkReply *reply);
    void directoryListingIterated(Kiv::LsColJob *job, const QString &name, const QMap<QString, QString> &properties);
    void processLocalItem();
    void openFile();
    void lockFile(const QString &etag);
    void fileAlreadyLocked();
    void fileLockSuccess(const Kiv::SyncFileItemPtr &item);
    void fileLockError(const QString &errorMessage);
    void fileLockProcedureComplete(const QString &notificationTitle, const QString &notificationMessage, bool success);
    void disconnectFolderSignals();

private:
    bool eraseBlacklistRecordForItem();
    bool isParentInfoUsable() const;
    bool isSingleItemSyncNeeded();
    /// The folder's remote path with trailing slash, without its leading "/" ("" for the root).
    QString remoteRootPrefix() const;
    /// Sets the single-item options on the folder's engine and starts a run of it.
    void startSingleItemSync();
    /// Why the file must not be opened; empty when it may be.
    QString refusalToOpen() const;
    void openFileFinished(bool opened);

    bool _syncFolderAfterOpening = false;
    AccountStatePtr _accountState;
    QString _relPath;
    QPointer<FolderMan> _folderMan;
    QString _relativePathToRemoteRoot;
    QString _relPathParent;
    SyncFileItemPtr _fileParentItem;
    QString _fileName;
    QString _localFilePath;
    QPointer<Folder> _folderForFile;
    QMetaObject::Connection _folderSyncFinishedConnection;
    QList<QMetaObject::Connection> _folderConnections;
    QList<QMetaObject::Connection> _singleItemSyncConnections;
    bool _done = false;
};

} // namespace Kiv
