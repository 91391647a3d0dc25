#pragma once

#include "socketapi/socketlistener.h"
#include "syncjournalfilerecord.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QList>
#include <QLocalServer>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

class QFileInfo;
class QLocalSocket;

namespace Kiv {

class DirectEditor;
class Folder;
class FolderMan;
class SocketApiJob;
class SocketApiUiDelegate;
class SyncFileStatus;

/// The command server of the file-manager extensions: a local socket, one text line per command and
/// reply, plus pushed lines (registered sync folders, status changes, view refreshes). Listens to the
/// folder manager that exists when it is made; owned by the application; everything runs on the GUI thread.
///
/// The server is a local socket "vandra-" + $USER in the user's private runtime folder
/// ($XDG_RUNTIME_DIR when it is private, else a 0700 folder under the temporary folder), created with
/// user-only access; a connection from another user is closed at once.
class SocketApi : public QObject {
    Q_OBJECT
public:
    /// A local path resolved against the sync folders.
    struct FileData {
        /// localFile among the folders of folderMan (not owned; null: in none).
        static FileData resolve(const FolderMan *folderMan, const QString &localFile);
        /// The data of the directory that holds cleanedPath.
        FileData parentData() const;
        /// Read anew on each call; invalid when there is no folder or no record.
        SyncJournalFileRecord journalRecord() const;

        const FolderMan *folderMan = nullptr;
        Folder *syncFolder = nullptr;
        QString cleanedPath;
        QString pathInFolder;
        QString pathOnServer;
    };

    /// Longest line a client may send: the longest path the system allows plus the command, for each
    /// of up to 16 selected items (the menu and pin-state commands take a selection). A client that
    /// sends more without a line end is dropped.
    static constexpr qint64 maxLineBytes = 16 * (4096 + 64);

    /// Commands that open windows, start other programs or send server requests run one at a time
    /// from the event loop, after the replies of the lines read with them, at most one per interval.
    /// A command for a kind and path already waiting is not queued again; past `maxPendingWindowCommands`
    /// waiting, further ones are dropped. Status queries so stay answered however many come.
    static constexpr std::chrono::milliseconds defaultWindowCommandInterval{200};
    static constexpr int maxPendingWindowCommands = 32;

    /// Serves the folders of folderMan (not owned).
    explicit SocketApi(FolderMan *folderMan, QObject *parent = nullptr);
    ~SocketApi() override;

    /// The socket path the server listens on (empty when listening failed).
    QString serverPath() const;
    /// The socket path the server uses: "vandra-" + $USER in the private runtime folder.
    static QString serverName();

    /// Opens the windows the commands ask for; not owned, null: nobody is asked, and commands that need
    /// an answer do nothing (see SocketApiUiDelegate).
    void setUiDelegate(SocketApiUiDelegate *delegate) { _uiDelegate = delegate; }
    SocketApiUiDelegate *uiDelegate() const { return _uiDelegate; }

    /// Aliases announced with "REGISTER_PATH" and not yet withdrawn.
    QSet<QString> registeredAliases() const { return _registeredFolderAliases; }

    void sendToAllListeners(const QString &message, bool waitForWrite = false) const;
    static QString composeLine(const QString &verb, const QString &path, const QString &status = QString());
    static QString registerPathLine(const QString &path);

    /// Test seams.
    void setWindowCommandInterval(std::chrono::milliseconds interval);
    int pendingWindowCommands() const { return static_cast<int>(_windowCommands.size()); }
    /// Clients connected and not yet dropped.
    int connectionCount() const { return static_cast<int>(_listeners.size()); }

signals:
    void shareCommandReceived(const QString &localPath);
    void fileActivityCommandReceived(const QString &localPath);
    /// MOVE_ITEM: the tray asks where to, starting at proposedPath.
    void moveItemRequested(const QString &localFile, const QString &proposedPath);

public slots:
    void slotUpdateFolderView(Kiv::Folder *f);
    void slotUnregisterPath(const QString &alias);
    void slotRegisterPath(const QString &alias);
    void broadcastStatusPushMessage(const QString &systemPath, const Kiv::SyncFileStatus &fileStatus);

private slots:
    void slotNewConnection();
    void slotSocketDestroyed(QObject *obj);
    void copyUrlToClipboard(const QString &link);
    void emailPrivateLink(const QString &link);
    void openPrivateLink(const QString &link);

private:
    /// Takes the folders' file states only while a file manager is connected to hear them.
    void followFileStatus();
    // The protocol's verbs, one method each, found through commands().
    void command_RETRIEVE_FOLDER_STATUS(const QString &argument, SocketListener *listener);
    void command_RETRIEVE_FILE_STATUS(const QString &argument, SocketListener *listener);
    void command_VERSION(const QString &argument, SocketListener *listener);
    void command_SHARE_MENU_TITLE(const QString &argument, SocketListener *listener);
    void command_ACTIVITY(const QString &localFile, SocketListener *listener);
    void command_ENCRYPT(const QString &localFile, SocketListener *listener);
    void command_SHARE(const QString &localFile, SocketListener *listener);
    void command_LEAVESHARE(const QString &localFile, SocketListener *listener);
    void command_COPY_SECUREFILEDROP_LINK(const QString &localFile, SocketListener *listener);
    void command_COPY_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    void command_EMAIL_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    void command_OPEN_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    void command_MAKE_AVAILABLE_LOCALLY(const QString &filesArg, SocketListener *listener);
    void command_MAKE_ONLINE_ONLY(const QString &filesArg, SocketListener *listener);
    void command_RESOLVE_CONFLICT(const QString &localFile, SocketListener *listener);
    void command_DELETE_ITEM(const QString &localFile, SocketListener *listener);
    void command_MOVE_ITEM(const QString &localFile, SocketListener *listener);
    void command_LOCK_FILE(const QString &localFile, SocketListener *listener);
    void command_UNLOCK_FILE(const QString &localFile, SocketListener *listener);
    void command_COPYASPATH(const QString &localFile, SocketListener *listener);
    void command_OPENNEWWINDOW(const QString &localFile, SocketListener *listener);
    void command_OPEN(const QString &localFile, SocketListener *listener);
    void command_GET_STRINGS(const QString &argument, SocketListener *listener);
    void command_GET_MENU_ITEMS(const QString &argument, SocketListener *listener);
    void command_EDIT(const QString &localFile, SocketListener *listener);

    using Command = void (SocketApi::*)(const QString &argument, SocketListener *listener);
    /// The verbs served, by name ("VERSION"); a verb missing here is answered with an error line.
    static const QHash<QByteArray, Command> &commands();
    void onLostConnection(QLocalSocket *socket);
    void readSocket(QLocalSocket *socket);
    void processLine(const QSharedPointer<SocketListener> &listener, const QString &line);
    /// Through the delegate, when there is one.
    void showEncryptionMessage(const QString &path, bool failed, const QString &title, const QString &text) const;
    void sendLockDetailsEntries(const QFileInfo &fileInfo, Folder *folder, const FileData &data,
        const SocketListener *listener, const SyncJournalFileRecord &record) const;
    void sendEncryptMenuEntry(const QFileInfo &fileInfo, const FileData &data, bool encryptedItem,
        const SocketListener *listener) const;
    void sendLockMenuEntry(const QFileInfo &fileInfo, Folder *folder, const FileData &data,
        const SocketListener *listener) const;
    void sendSharingMenuEntries(const FileData &data, const SocketListener *listener, bool enabled,
        bool encryptedTopFolder) const;
    void sendPinStateMenuEntries(const QStringList &files, Folder *folder, const SocketListener *listener) const;
    void sendConflictMenuEntries(const FileData &data, const SyncJournalFileRecord &record,
        const SocketListener *listener) const;
    DirectEditor *findDirectEditor(const QString &localFile) const;
    void fetchPrivateLinkUrlHelper(const QString &localFile, const std::function<void(const QString &)> &target);
    void changeFileLock(const QString &localFile, int lockStatus, SocketListener *listener);
    void setPinStateOfFiles(const QString &filesArg, bool alwaysLocal);
    void openLocalPath(const QString &localFile);
    bool offersSecureFileDrop(const FileData &data) const;
    void queueWindowCommand(const QByteArray &verb, const QString &path, std::function<void()> run);
    void scheduleWindowCommands();
    void runNextWindowCommand();

    struct WindowCommand {
        QByteArray verb;
        QString path;
        std::function<void()> run;
    };

    QPointer<FolderMan> _folderMan;
    SocketApiUiDelegate *_uiDelegate = nullptr;
    QSet<QString> _registeredFolderAliases;
    // Folders being encrypted: a second request for one is refused until the first ends.
    QSet<QString> _encryptJobs;
    // Items whose secure file drop link is being looked up or made: a repeat is ignored meanwhile.
    QSet<QString> _secureFileDropRuns;
    QList<WindowCommand> _windowCommands;
    QTimer _windowCommandTimer;
    QElapsedTimer _lastWindowCommand;
    std::chrono::milliseconds _windowCommandInterval = defaultWindowCommandInterval;
    int _droppedWindowCommands = 0;
    // Keyed by the connection as a QObject: its destroyed signal carries nothing more.
    QMap<QObject *, QSharedPointer<SocketListener>> _listeners;
    bool _followingFileStatus = false;
    QLocalServer _localServer;
    // Lines are read into this one buffer: a fresh buffer per line costs an allocation of the longest
    // line for every query.
    QByteArray _lineBuffer;
};

} // namespace Kiv
