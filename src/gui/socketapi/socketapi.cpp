/*
 * Serves file manager plugins over a local socket with newline-terminated lines of the form
 * VERB:argument. readSocket() cuts the lines, processLine() looks the verb up in commands() and
 * either runs the command at once or puts it into a paced queue when it opens windows or sends
 * requests. Commands resolve their path through FileData, which ties a local file to its sync
 * folder, journal path and server path. In the other direction, folder and file status changes are
 * pushed to the connections in _listeners. Work that finishes later runs in callbacks, which must
 * allow for folders, connections or the user interface being gone.
 */
#include "socketapi/socketapi.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "account/directeditor.h"
#include "accounts/accountstate.h"
#include "config/theme.h"
#include "dialogs/conflictsolver.h"
#include "encryption/clientsideencryption.h"
#include "encryption/encryptfolderjob.h"
#include "engine/syncfilestatus.h"
#include "engine/syncresult.h"
#include "filesystem.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "folders/syncscheduler.h"
#include "network/jsonapijob.h"
#include "peercredentials.h"
#include "services/fetchprivatelinkurl.h"
#include "singleinstance/sessionkey.h"
#include "socketapi/getorcreatepubliclinkshare.h"
#include "socketapi/socketapijob.h"
#include "socketapi/socketapiuidelegate.h"
#include "sync/syncengine.h"
#include "sync/syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"
#include "widgets/guiutility.h"

#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QMimeDatabase>
#include <QPointer>
#include <QThread>
#include <QUrlQuery>

// Debug messages, among them every received line, are off by default because of the QtInfoMsg
// threshold.
Q_LOGGING_CATEGORY(lcSocketApi, "corvane.gui.socketapi", QtInfoMsg)

namespace Kiv {

namespace {
// Separates the paths in the argument of commands that take several files, such as GET_MENU_ITEMS
// and the two pin state commands. Other commands take their argument as one path.
const QChar recordSeparator(0x1E);
const QString virtualFileSuffix = QStringLiteral(".vandra");
// The flags stand between a menu entry's verb and its label: "MENU_ITEM:ACTIVITY::Activity" is an
// enabled entry, "MENU_ITEM:ACTIVITY:d:Activity" a disabled one.
const QString enabledFlags = QStringLiteral("::");
const QString disabledFlags = QStringLiteral(":d:");
// Only checked by command_SHARE when user and group sharing is the sole kind the theme allows.
constexpr int sharingMinimumServerVersion = 0x80200;

// A failed consistency check is logged and execution goes on.
void softCheck(bool condition, const char *text, const char *file, int line)
{
    if (!condition)
        qCCritical(lcSocketApi, "ASSERT: \"%s\" in file %s, line %d", text, file, line);
}

// Reports the caller's file and line.
#define SOFT_CHECK(condition) softCheck(static_cast<bool>(condition), #condition, __FILE__, __LINE__)

// Meant for folder roots that end in a slash: "/home/u/Sync/" becomes "/home/u/Sync". It cuts
// whatever character comes last, so do not pass a path that may lack the slash.
QString withoutLastCharacter(const QString &path)
{
    return path.left(path.size() - 1);
}

// Gives a null pointer when there is no folder or no account state, so callers can pass an
// unresolved folder and test only the result.
AccountPtr accountOf(const Folder *folder)
{
    if (!folder || !folder->accountState())
        return {};
    return folder->accountState()->account();
}

// Also false for a null folder, which lets callers use it as their only check of the folder.
bool isConnected(const Folder *folder)
{
    return folder && folder->accountState() && folder->accountState()->isConnected();
}

// Commands that change files act only on items below a sync folder's root, also when links on
// the way point elsewhere. The item itself need not exist.
bool liesInsideFolder(const SocketApi::FileData &data)
{
    // The sync root itself has an empty pathInFolder and is refused, so no command that changes
    // files can act on a whole sync folder.
    if (!data.syncFolder || data.pathInFolder.isEmpty())
        return false;
    const QString root = QFileInfo(data.syncFolder->cleanLocalPath()).canonicalFilePath();
    const QFileInfo item(data.cleanedPath);
    // Resolving the parent directory exposes links on the way. If "/home/u/Sync/out" links to
    // "/tmp", the item "/home/u/Sync/out/x" resolves to "/tmp/x" and is refused.
    const QString directory = QFileInfo(item.path()).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist. An empty root would turn the
    // prefix below into a bare slash, which every absolute path matches.
    if (root.isEmpty() || directory.isEmpty())
        return false;
    // An existing item is resolved itself, as it may be a link. One that does not exist has no
    // canonical path, so its name is joined to the resolved parent.
    const QString real = item.exists() ? item.canonicalFilePath() : directory + QLatin1Char('/') + item.fileName();
    // The slash after the root keeps "/home/u/Sync2/x" from passing as part of "/home/u/Sync".
    return real.startsWith(root + QLatin1Char('/'),
        Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive);
}

} // namespace

// FileData

SocketApi::FileData SocketApi::FileData::resolve(const FolderMan *folderMan, const QString &localFile)
{
    // Fills the fields step by step and returns early when no folder contains the path. Then only
    // folderMan and cleanedPath are set, and callers recognise the case by the null syncFolder.
    FileData data;
    data.folderMan = folderMan;
    data.cleanedPath = QDir::cleanPath(localFile);
    // cleanPath() leaves a trailing slash only on a file system root.
    if (data.cleanedPath.endsWith(QLatin1Char('/')))
        data.cleanedPath.chop(1);

    data.syncFolder = folderMan ? folderMan->folderContainingPath(data.cleanedPath) : nullptr;
    if (!data.syncFolder)
        return data;

    // Adding 1 skips the slash after the root: with root "/home/u/Sync" (12 characters),
    // "/home/u/Sync/a/b.txt" is cut at 13 and gives "a/b.txt". For the root itself the position
    // lies past the end and the result is empty.
    data.pathInFolder = data.cleanedPath.mid(data.syncFolder->cleanLocalPath().size() + 1);
    data.pathOnServer = QDir(data.syncFolder->remotePath()).filePath(data.pathInFolder);
    // A placeholder carries the suffix only on disk, so "a.txt.vandra" becomes "a.txt" in the
    // server path. pathInFolder keeps the suffix.
    if (data.pathOnServer.endsWith(virtualFileSuffix))
        data.pathOnServer.chop(virtualFileSuffix.size());
    return data;
}

// Resolves from scratch, so the parent of a sync root may come back without a syncFolder. Its
// journalRecord() is then invalid, which callers walking upwards take as the end.
SocketApi::FileData SocketApi::FileData::parentData() const
{
    return resolve(folderMan, QFileInfo(cleanedPath).dir().path());
}

// Never reports failure directly: an unknown path, an unresolved folder and a journal error all
// give a record that is not valid. Callers check isValid() before they rely on its fields.
SyncJournalFileRecord SocketApi::FileData::journalRecord() const
{
    SyncJournalFileRecord record;
    if (!syncFolder)
        return record;
    if (!syncFolder->journal()->getFileRecord(pathInFolder, &record)) {
        qCWarning(lcSocketApi) << "Failed to get journal record for path" << pathInFolder;
        return SyncJournalFileRecord();
    }
    return record;
}

// Server and connections

QString SocketApi::serverName()
{
    // An empty name means there is no private directory; the constructor then starts no server.
    const QString directory = SharedTools::instanceDirectory();
    if (directory.isEmpty())
        return {};
    return directory + QStringLiteral("/vandra-") + Utility::getCurrentUserName();
}

// The server listens before the signals are connected; no connection is lost by that, since they
// are announced from the event loop. Without a folder manager the API still accepts connections
// but pushes nothing.
SocketApi::SocketApi(FolderMan *folderMan, QObject *parent)
    : QObject(parent)
    , _folderMan(folderMan)
{
    // Registered by name so that these pointer types can be arguments of queued or name-based
    // calls.
    qRegisterMetaType<SocketListener *>("SocketListener*");
    qRegisterMetaType<QSharedPointer<SocketApiJob>>("QSharedPointer<SocketApiJob>");

    const QString name = serverName();
    if (name.isEmpty()) {
        qCWarning(lcSocketApi) << "can't start server"
                               << "(no private runtime folder)";
    } else {
        // The socket lives in a folder only this user may enter, and is itself made user-only: the
        // commands open files and create shares on the caller's behalf.
        QLocalServer::removeServer(name);
        // Has to come before listen(), which applies the option when it makes the socket.
        _localServer.setSocketOptions(QLocalServer::UserAccessOption);
        if (_localServer.listen(name))
            qCInfo(lcSocketApi) << "server started, listening at " << name;
        else
            qCWarning(lcSocketApi) << "can't start server" << name << _localServer.errorString();
    }

    // One timeout runs one queued command; scheduleWindowCommands() starts the timer again while
    // commands wait.
    _windowCommandTimer.setSingleShot(true);
    connect(&_windowCommandTimer, &QTimer::timeout, this, &SocketApi::runNextWindowCommand);
    connect(&_localServer, &QLocalServer::newConnection, this, &SocketApi::slotNewConnection);
    if (FolderMan *folderMan = _folderMan) {
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &SocketApi::slotUpdateFolderView);
        connect(&folderMan->scheduler(), &SyncScheduler::folderViewUpdateRequested, this,
            &SocketApi::slotUpdateFolderView);
        connect(folderMan, &FolderMan::registerPathRequested, this, &SocketApi::slotRegisterPath);
        connect(folderMan, &FolderMan::unregisterPathRequested, this, &SocketApi::slotUnregisterPath);
        // Folders set up before this server existed are announced as the manager would have.
        for (Folder *folder : folderMan->folderMap())
            folderMan->registerFolderWithSocketApi(folder);
    }
}

SocketApi::~SocketApi()
{
    qCDebug(lcSocketApi) << "dtor";
    // Closing first keeps new clients from connecting while the listeners are being dropped.
    _localServer.close();
    SOFT_CHECK(
        _listeners.isEmpty() || !_listeners.first()->socket || _listeners.first()->socket->parent() == &_localServer);
    _listeners.clear();
}

// The full path of the socket, or an empty string when the server is not listening.
QString SocketApi::serverPath() const
{
    return _localServer.isListening() ? _localServer.fullServerName() : QString();
}

void SocketApi::slotNewConnection()
{
    QLocalSocket *socket = _localServer.nextPendingConnection();
    if (!socket)
        return;
    // Refused before any handler is connected, so no line from another user is ever processed.
    if (!peerIsSameUser(socket->socketDescriptor())) {
        qCWarning(lcSocketApi) << "Refusing a connection from another user";
        socket->abort();
        socket->deleteLater();
        return;
    }
    qCDebug(lcSocketApi) << "New connection" << socket;
    connect(socket, &QIODevice::readyRead, this, [this, socket] { readSocket(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { onLostConnection(socket); });
    // Covers a socket that is deleted without its disconnected signal having reached
    // onLostConnection(). Removing the same listener twice does no harm.
    connect(socket, &QObject::destroyed, this, &SocketApi::slotSocketDestroyed);
    SOFT_CHECK(socket->readAll().isEmpty());

    auto listener = QSharedPointer<SocketListener>::create(socket);
    // The key is the socket's QObject address, since that is all that is left to look it up with
    // once it is being destroyed.
    _listeners.insert(static_cast<QObject *>(socket), listener);
    followFileStatus();

    // Paths registered earlier were announced to the listeners of that time, so a new connection
    // is told the roots itself. Folders that cannot sync are left out.
    if (FolderMan *folderMan = _folderMan) {
        for (Folder *folder : folderMan->folderMap()) {
            if (!folder->canSync())
                continue;
            const QString line = registerPathLine(withoutLastCharacter(folder->canonicalLocalPath()));
            qCDebug(lcSocketApi) << "Trying to send SocketAPI Register Path Message -->" << line << "to" << socket;
            listener->sendMessage(line);
        }
    }
}

void SocketApi::onLostConnection(QLocalSocket *socket)
{
    qCInfo(lcSocketApi) << "Lost connection " << socket;
    // Deferred, because this runs inside one of the socket's own signals.
    socket->deleteLater();
    // Only the map's reference is dropped. readSocket() may still hold its own when a command
    // ended the connection.
    _listeners.remove(socket);
    followFileStatus();
}

// Keeps the file status signal connected only while someone listens, so status changes cost
// nothing otherwise. Call it after each change of _listeners; the stored flag makes repeated calls
// harmless and prevents a second connection that would push every status twice.
void SocketApi::followFileStatus()
{
    FolderMan *folderMan = _folderMan;
    const bool listened = !_listeners.isEmpty();
    if (!folderMan || listened == _followingFileStatus)
        return;
    _followingFileStatus = listened;
    if (listened)
        connect(folderMan, &FolderMan::fileStatusChanged, this, &SocketApi::broadcastStatusPushMessage);
    else
        disconnect(folderMan, &FolderMan::fileStatusChanged, this, &SocketApi::broadcastStatusPushMessage);
}

void SocketApi::slotSocketDestroyed(QObject *obj)
{
    // The object is half destroyed: only its address is used, as a QObject.
    _listeners.remove(obj);
    followFileStatus();
}

void SocketApi::readSocket(QLocalSocket *connection)
{
    // A command run from the loop may close or delete the socket. The guarded pointer notices
    // that, and the shared pointer below keeps the listener alive although it may leave the map
    // meanwhile.
    QPointer<QLocalSocket> socket = connection;
    const QSharedPointer<SocketListener> listener = _listeners.value(socket.data());
    // A connection already dropped from the map has nobody to answer: its lines are discarded.
    if (!listener || listener->isDropped()) {
        socket->readAll();
        return;
    }
    // Commands never run an event loop of their own, but a command may still end this connection.
    while (socket && listener->socket && !listener->isDropped() && socket->canReadLine()) {
        // Room for the longest allowed content, its newline and the terminating zero that
        // readLine() writes. The buffer is a member, so it is allocated once and reused for all
        // lines.
        if (_lineBuffer.size() != maxLineBytes + 2)
            _lineBuffer.resize(maxLineBytes + 2);
        const qint64 length = socket->readLine(_lineBuffer.data(), _lineBuffer.size());
        // readLine() returns -1 on failure; taken as length 0 it gives an empty view, which fails
        // the newline check below.
        const QByteArrayView raw(_lineBuffer.constData(), qMax<qint64>(length, 0));
        // canReadLine() promised a newline, so a piece without one was cut off by the buffer size.
        // A line of exactly maxLineBytes characters plus its newline still fits.
        if (!raw.endsWith('\n') || raw.size() > maxLineBytes + 1) {
            listener->drop("it sent a line longer than any command");
            break;
        }
        // Trimming removes the newline and a carriage return before it. Normalization gives
        // composed characters, so a name sent as "e" plus a combining accent becomes the single
        // letter "é".
        const QString line = QString::fromUtf8(raw.trimmed()).normalized(QString::NormalizationForm_C);
        qCDebug(lcSocketApi) << "Received SocketAPI message <--" << line << "from" << socket.data();
        processLine(listener, line);
    }
    // An unfinished line has to be limited too, or a client that never sends a newline could make
    // the socket's buffer grow without end.
    if (socket && !listener->isDropped() && !socket->canReadLine() && socket->bytesAvailable() > maxLineBytes)
        listener->drop("it sent a line longer than any command");
}

// Maps the upper-case verb to its method. A verb missing here is answered with an error line, so a
// new command needs an entry, and one in windowVerbs of processLine() as well if it opens windows.
const QHash<QByteArray, SocketApi::Command> &SocketApi::commands()
{
    static const QHash<QByteArray, Command> table{{"RETRIEVE_FOLDER_STATUS",
                                                      &SocketApi::command_RETRIEVE_FOLDER_STATUS},
        {"RETRIEVE_FILE_STATUS", &SocketApi::command_RETRIEVE_FILE_STATUS}, {"VERSION", &SocketApi::command_VERSION},
        {"SHARE_MENU_TITLE", &SocketApi::command_SHARE_MENU_TITLE}, {"ACTIVITY", &SocketApi::command_ACTIVITY},
        {"ENCRYPT", &SocketApi::command_ENCRYPT}, {"SHARE", &SocketApi::command_SHARE},
        {"LEAVESHARE", &SocketApi::command_LEAVESHARE},
        {"COPY_SECUREFILEDROP_LINK", &SocketApi::command_COPY_SECUREFILEDROP_LINK},
        {"COPY_PRIVATE_LINK", &SocketApi::command_COPY_PRIVATE_LINK},
        {"EMAIL_PRIVATE_LINK", &SocketApi::command_EMAIL_PRIVATE_LINK},
        {"OPEN_PRIVATE_LINK", &SocketApi::command_OPEN_PRIVATE_LINK},
        {"MAKE_AVAILABLE_LOCALLY", &SocketApi::command_MAKE_AVAILABLE_LOCALLY},
        {"MAKE_ONLINE_ONLY", &SocketApi::command_MAKE_ONLINE_ONLY},
        {"RESOLVE_CONFLICT", &SocketApi::command_RESOLVE_CONFLICT}, {"DELETE_ITEM", &SocketApi::command_DELETE_ITEM},
        {"MOVE_ITEM", &SocketApi::command_MOVE_ITEM}, {"LOCK_FILE", &SocketApi::command_LOCK_FILE},
        {"UNLOCK_FILE", &SocketApi::command_UNLOCK_FILE}, {"COPYASPATH", &SocketApi::command_COPYASPATH},
        {"OPENNEWWINDOW", &SocketApi::command_OPENNEWWINDOW}, {"OPEN", &SocketApi::command_OPEN},
        {"GET_STRINGS", &SocketApi::command_GET_STRINGS}, {"GET_MENU_ITEMS", &SocketApi::command_GET_MENU_ITEMS},
        {"EDIT", &SocketApi::command_EDIT}};
    return table;
}

void SocketApi::processLine(const QSharedPointer<SocketListener> &listener, const QString &line)
{
    // Only the first colon separates, so paths may contain more: "share:/a:b" gives the verb SHARE
    // and the argument "/a:b". Without a colon the whole line is the verb and the argument is
    // null.
    const int colon = line.indexOf(QLatin1Char(':'));
    const QByteArray verb = (colon < 0 ? line : line.left(colon)).toUtf8().toUpper();
    const QString argument = colon < 0 ? QString() : line.mid(colon + 1);

    // No verb is answered asynchronously: an "ASYNC_" one is refused, as any verb without a command.
    if (verb.startsWith("ASYNC_")) {
        listener->sendErrorLine(
            QStringLiteral("Function command_%1(QSharedPointer<SocketApiJob>) not found").arg(QString::fromUtf8(verb)));
        // The argument of such a verb is an id and a JSON payload joined by "|". With both present
        // the client also gets a rejection under that id, so that a caller waiting for it does not
        // hang.
        const QStringList parts = argument.split(QLatin1Char('|'));
        if (parts.size() != 2) {
            listener->sendErrorLine(QStringLiteral("argument count is wrong"));
            return;
        }
        const QJsonObject payload = QJsonDocument::fromJson(parts.at(1).toUtf8()).object();
        // The job is a QObject, so the last reference hands it to deleteLater() instead of
        // deleting it on the spot.
        QSharedPointer<SocketApiJob> job(new SocketApiJob(parts.at(0), listener, payload), &QObject::deleteLater);
        qCWarning(lcSocketApi) << "The command is not supported by this version of the client:" << verb
                               << "with argument:" << argument;
        job->reject(QStringLiteral("command not found"));
        return;
    }

    // An unknown verb yields a null method pointer, as value() returns a default-made entry.
    const Command command = commands().value(verb);
    if (!command) {
        listener->sendErrorLine(
            QStringLiteral("Function command_%1(QString,SocketListener*) not found").arg(QString::fromUtf8(verb)));
        return;
    }
    SOFT_CHECK(thread() == QThread::currentThread());
    // These reply nothing; they open windows, start programs or send server requests. SHARE replies,
    // and queues only its window itself.
    static const QSet<QByteArray> windowVerbs{"ACTIVITY", "ENCRYPT", "LEAVESHARE", "COPY_SECUREFILEDROP_LINK",
        "COPY_PRIVATE_LINK", "EMAIL_PRIVATE_LINK", "OPEN_PRIVATE_LINK", "RESOLVE_CONFLICT", "DELETE_ITEM", "MOVE_ITEM",
        "OPENNEWWINDOW", "OPEN", "EDIT"};
    if (windowVerbs.contains(verb)) {
        // The queue holds its own copies of the method and argument. The listener is passed as
        // null since the connection may be gone when the command runs, so commands named in
        // windowVerbs must not use it.
        queueWindowCommand(verb, argument, [this, command, argument] { (this->*command)(argument, nullptr); });
        return;
    }
    (this->*command)(argument, listener.data());
}

// Queues a command that may open a window so that a client cannot flood the desktop. One with the
// same verb and cleaned path as a waiting command is dropped silently; a repeat is accepted again
// once the first has been taken out to run.
void SocketApi::queueWindowCommand(const QByteArray &verb, const QString &path, std::function<void()> run)
{
    const QString key = QDir::cleanPath(path);
    for (const WindowCommand &waiting : std::as_const(_windowCommands)) {
        if (waiting.verb == verb && waiting.path == key)
            return;
    }
    // The queue is bounded. Only the first loss is logged here; runNextWindowCommand() reports the
    // total once the queue is empty, which keeps a flood out of the log.
    if (_windowCommands.size() >= maxPendingWindowCommands) {
        if (_droppedWindowCommands++ == 0)
            qCWarning(lcSocketApi) << "Too many commands waiting to open windows; dropping more of them";
        return;
    }
    _windowCommands.append(WindowCommand{verb, key, std::move(run)});
    scheduleWindowCommands();
}

void SocketApi::setWindowCommandInterval(std::chrono::milliseconds interval)
{
    // The running timer still has the old interval, so it is stopped and the wait worked out
    // again. Waiting commands stay in the queue.
    _windowCommandInterval = interval;
    _windowCommandTimer.stop();
    scheduleWindowCommands();
}

void SocketApi::scheduleWindowCommands()
{
    // An active timer already stands for the next command; starting it again would only push that
    // command back.
    if (_windowCommands.isEmpty() || _windowCommandTimer.isActive())
        return;
    const qint64 interval = _windowCommandInterval.count();
    // The wait is what is left of the interval since the last command started. With an interval of
    // 500 ms and 200 ms gone it is 300 ms; after a longer pause, or before the first command, it
    // is 0. Even then the command runs from the event loop and not inside processLine().
    const qint64 wait = _lastWindowCommand.isValid() ? qMax<qint64>(0, interval - _lastWindowCommand.elapsed()) : 0;
    _windowCommandTimer.start(static_cast<int>(wait));
}

void SocketApi::runNextWindowCommand()
{
    if (_windowCommands.isEmpty())
        return;
    // Taken out before it runs, so the command itself may add to the queue, even an equal one.
    const WindowCommand command = _windowCommands.takeFirst();
    // Measured from the start of the command, so the time it takes counts towards the interval.
    _lastWindowCommand.start();
    command.run();
    if (_windowCommands.isEmpty() && _droppedWindowCommands > 0) {
        qCInfo(lcSocketApi) << "Dropped" << _droppedWindowCommands << "commands that were sent faster than served";
        _droppedWindowCommands = 0;
    }
    scheduleWindowCommands();
}

// Pushed lines

QString SocketApi::composeLine(const QString &verb, const QString &path, const QString &status)
{
    // The status comes before the path and empty parts are left out: "STATUS", "/home/u/a" and
    // "OK" give "STATUS:OK:/home/u/a", while "REGISTER_PATH" without a status gives
    // "REGISTER_PATH:/home/u/Sync". The path is made absolute and uses the platform's separators.
    QString line = verb;
    if (!status.isEmpty())
        line += QLatin1Char(':') + status;
    if (!path.isEmpty())
        line += QLatin1Char(':') + QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    return line;
}

QString SocketApi::registerPathLine(const QString &path)
{
    return composeLine(QStringLiteral("REGISTER_PATH"), path);
}

// Goes to every connection, whatever directories it has asked about.
void SocketApi::sendToAllListeners(const QString &message, bool waitForWrite) const
{
    for (const auto &listener : _listeners)
        listener->sendMessage(message, waitForWrite);
}

void SocketApi::slotRegisterPath(const QString &alias)
{
    // An alias is announced once; it can be announced again after slotUnregisterPath() has removed
    // it.
    if (_registeredFolderAliases.contains(alias))
        return;
    if (Folder *folder = _folderMan ? _folderMan->folderByAlias(alias) : nullptr) {
        const QString line = registerPathLine(withoutLastCharacter(folder->canonicalLocalPath()));
        for (const auto &listener : std::as_const(_listeners)) {
            qCInfo(lcSocketApi) << "Trying to send SocketAPI Register Path Message -->" << line << "to"
                                << listener->socket.data();
            listener->sendMessage(line);
        }
    }
    _registeredFolderAliases.insert(alias);
}

void SocketApi::slotUnregisterPath(const QString &alias)
{
    if (!_registeredFolderAliases.contains(alias))
        return;
    // The root path comes from the folder, so the line can only be sent while the manager still
    // finds the alias. The last argument asks for the write to be waited for.
    if (Folder *folder = _folderMan ? _folderMan->folderByAlias(alias) : nullptr) {
        sendToAllListeners(composeLine(QStringLiteral("UNREGISTER_PATH"),
                               withoutLastCharacter(folder->canonicalLocalPath())),
            true);
    }
    _registeredFolderAliases.remove(alias);
}

void SocketApi::broadcastStatusPushMessage(const QString &systemPath, const SyncFileStatus &fileStatus)
{
    // The line is composed once and then sent only to listeners that asked for a status in the
    // directory, so a long sync does not flood plugins with files nobody looks at.
    const QString line = composeLine(QStringLiteral("STATUS"), systemPath, fileStatus.toSocketAPIString());
    for (const auto &listener : std::as_const(_listeners)) {
        if (listener->isMonitoredDirectory(systemPath))
            listener->sendMessage(line);
    }
}

void SocketApi::slotUpdateFolderView(Folder *f)
{
    if (_listeners.isEmpty() || !f)
        return;
    const SyncResult::Status status = f->syncResult().status();
    // Only these states redraw the view; any other, such as a sync in progress, is skipped.
    switch (status) {
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
    case SyncResult::Problem:
    case SyncResult::Error:
    case SyncResult::SetupError:
    case SyncResult::Paused:
        break;
    default:
        qCDebug(lcSocketApi) << "Not sending UPDATE_VIEW for" << f->alias() << "because status() is" << status;
        return;
    }
    const QString root = withoutLastCharacter(f->canonicalLocalPath());
    // The empty path stands for the sync root in the status tracker.
    const QString rootStatus = f->syncEngine().syncFileStatusTracker().fileStatus(QString()).toSocketAPIString();
    const QString statusLine = composeLine(QStringLiteral("STATUS"), root, rootStatus);
    for (const auto &listener : std::as_const(_listeners)) {
        if (listener->isMonitoredDirectory(root))
            listener->sendMessage(statusLine);
    }
    // Sent after the status line and to all listeners: the root's status matters to those that
    // show it, while the update request concerns the whole folder.
    sendToAllListeners(composeLine(QStringLiteral("UPDATE_VIEW"), root));
}

// Status and version

void SocketApi::command_RETRIEVE_FOLDER_STATUS(const QString &argument, SocketListener *listener)
{
    // Folders and files are looked up alike, and the reply starts with STATUS for both.
    command_RETRIEVE_FILE_STATUS(argument, listener);
}

void SocketApi::command_RETRIEVE_FILE_STATUS(const QString &argument, SocketListener *listener)
{
    // Asking for a status also subscribes: the path is registered with the listener, which from
    // then on gets the pushes of broadcastStatusPushMessage(). Paths outside the sync folders are
    // answered with NOP and not registered.
    const FileData data = FileData::resolve(_folderMan, argument);
    QString statusWord = QStringLiteral("NOP");
    if (data.syncFolder) {
        listener->registerMonitoredDirectory(data.cleanedPath);
        statusWord
            = data.syncFolder->syncEngine().syncFileStatusTracker().fileStatus(data.pathInFolder).toSocketAPIString();
    }
    // The reply repeats the argument as sent, apart from separators, and not the cleaned path, so
    // the client can match it to its question.
    listener->sendMessage(
        QStringLiteral("STATUS:") + statusWord + QLatin1Char(':') + QDir::toNativeSeparators(argument));
}

void SocketApi::command_VERSION(const QString &, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("VERSION:") + Theme::instance()->version() + QStringLiteral(":1.1"));
}

// Context menu

void SocketApi::command_SHARE_MENU_TITLE(const QString &, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("SHARE_MENU_TITLE:") + Theme::instance()->appNameGUI());
}

void SocketApi::command_GET_STRINGS(const QString &argument, SocketListener *listener)
{
    // Translated once per run, on first use.
    static const QList<QPair<QString, QString>> strings{
        {QStringLiteral("SHARE_MENU_TITLE"), tr("Share options")},
        {QStringLiteral("FILE_ACTIVITY_MENU_TITLE"), tr("Activity")},
        {QStringLiteral("CONTEXT_MENU_TITLE"), Theme::instance()->appNameGUI()},
        {QStringLiteral("COPY_PRIVATE_LINK_MENU_TITLE"), tr("Copy private link to clipboard")},
        {QStringLiteral("EMAIL_PRIVATE_LINK_MENU_TITLE"), tr("Send private link by email …")},
        {QStringLiteral("CONTEXT_MENU_ICON"), QStringLiteral("Corvane")},
    };
    // The BEGIN and END lines let the client know when it has everything. An empty argument asks
    // for all strings; a key that is not in the list gets the two frame lines alone.
    listener->sendMessage(QStringLiteral("GET_STRINGS:BEGIN"));
    for (const auto &entry : strings) {
        if (argument.isEmpty() || argument == entry.first)
            listener->sendMessage(QStringLiteral("STRING:%1:%2").arg(entry.first, entry.second));
    }
    listener->sendMessage(QStringLiteral("GET_STRINGS:END"));
}

// Sends the entries between BEGIN and END in the order the helpers are called, so moving a call
// moves its entry. The END line is sent in each case, also when nothing applies.
void SocketApi::command_GET_MENU_ITEMS(const QString &argument, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("GET_MENU_ITEMS:BEGIN"), true);
    const QStringList files = argument.split(recordSeparator);

    // Holds the sync folder the selection belongs to. Files of two different sync folders clear
    // it, and the menu then stays empty.
    Folder *commonFolder = nullptr;
    if (FolderMan *folderMan = _folderMan) {
        for (const QString &file : files) {
            Folder *folder = folderMan->folderContainingPath(QDir::cleanPath(file));
            if (!commonFolder) {
                commonFolder = folder;
                continue;
            }
            if (folder != commonFolder) {
                commonFolder = nullptr;
                break;
            }
        }
    }

    if (commonFolder) {
        // These entries concern a single item and need the server. The pin state entries further
        // down also work on several files and while offline.
        if (files.size() == 1 && isConnected(commonFolder)) {
            const FileData data = FileData::resolve(_folderMan, files.first());
            const SyncJournalFileRecord record = data.journalRecord();
            const bool inJournal = record.isValid();
            // An encrypted top folder has an encryption status but no mangled name, while items
            // inside it have one. The top folder therefore sets both flags, an item inside only
            // encryptedItem.
            const bool encryptedItem = record._e2eEncryptionStatus != SyncJournalFileRecord::NotEncrypted
                || !record.e2eMangledName().isEmpty();
            const bool encryptedTopFolder = record._e2eEncryptionStatus != SyncJournalFileRecord::NotEncrypted
                && record.e2eMangledName().isEmpty();
            // Entries that need the plain server item are shown greyed out for items not yet
            // synced and for encrypted ones.
            const QString itemFlags = inJournal && !encryptedItem ? enabledFlags : disabledFlags;
            const QFileInfo fileInfo(data.cleanedPath);

            sendLockDetailsEntries(fileInfo, commonFolder, data, listener, record);
            if (!FileSystem::isDir(data.cleanedPath))
                listener->sendMessage(QStringLiteral("MENU_ITEM:ACTIVITY") + itemFlags + tr("Activity"));
            // Both entries have the same label; the verb decides whether the file is opened in an
            // editor of the server or through its private link.
            if (findDirectEditor(data.cleanedPath))
                listener->sendMessage(QStringLiteral("MENU_ITEM:EDIT") + itemFlags + tr("Open in browser"));
            else
                listener->sendMessage(
                    QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK") + itemFlags + tr("Open in browser"));
            sendEncryptMenuEntry(fileInfo, data, encryptedItem, listener);
            sendLockMenuEntry(fileInfo, commonFolder, data, listener);
            sendSharingMenuEntries(data, listener, !encryptedItem, encryptedTopFolder);
            sendConflictMenuEntries(data, record, listener);
        }
        if (commonFolder->usesVirtualFiles() && commonFolder->vfs() && commonFolder->vfs()->showsPinStateActions())
            sendPinStateMenuEntries(files, commonFolder, listener);
    }
    listener->sendMessage(QStringLiteral("GET_MENU_ITEMS:END"));
}

// Offers entries for a conflict copy or for an item that has not been uploaded. An ordinary synced
// item gets none.
void SocketApi::sendConflictMenuEntries(const FileData &data, const SyncJournalFileRecord &record,
    const SocketListener *listener) const
{
    const bool inJournal = record.isValid();
    const bool conflictCopy = Utility::isConflictFile(data.pathInFolder);
    if (!conflictCopy && inJournal)
        return;

    const SyncJournalFileRecord parentRecord = data.parentData().journalRecord();
    const QFileInfo info(data.cleanedPath);
    // A parent without a journal record counts as accepting the item, since nothing is known that
    // forbids it. Otherwise files and folders need different permissions of the parent.
    const bool parentAcceptsItem = !parentRecord.isValid()
        || (info.isFile() && parentRecord._remotePerm.hasPermission(RemotePermissions::CanAddFile))
        || (info.isDir() && parentRecord._remotePerm.hasPermission(RemotePermissions::CanAddSubDirectories));
    // An item that is only local may be changed freely. A synced one must allow deleting, renaming
    // and moving, as resolving the conflict may need each of them.
    const bool itemChangeable = !inJournal
        || (record._remotePerm.hasPermission(RemotePermissions::CanDelete)
            && record._remotePerm.hasPermission(RemotePermissions::CanRename)
            && record._remotePerm.hasPermission(RemotePermissions::CanMove));

    // A conflict copy is resolved in place if the directory accepts it. In a directory that does
    // not, it can only be moved elsewhere or deleted.
    if (conflictCopy && itemChangeable) {
        if (parentAcceptsItem) {
            listener->sendMessage(QStringLiteral("MENU_ITEM:RESOLVE_CONFLICT::") + tr("Resolve conflict …"));
        } else {
            listener->sendMessage(QStringLiteral("MENU_ITEM:MOVE_ITEM::")
                + (inJournal ? tr("Move and rename …") : tr("Move, rename and upload …")));
            listener->sendMessage(QStringLiteral("MENU_ITEM:DELETE_ITEM::") + tr("Delete local changes"));
        }
    } else if (!conflictCopy && !inJournal && !parentAcceptsItem) {
        // A new item in a directory that takes no such items would never be uploaded where it is,
        // so moving and deleting are offered.
        listener->sendMessage(QStringLiteral("MENU_ITEM:MOVE_ITEM::") + tr("Move and upload …"));
        listener->sendMessage(QStringLiteral("MENU_ITEM:DELETE_ITEM::") + tr("Delete"));
    }
}

void SocketApi::sendLockDetailsEntries(const QFileInfo &fileInfo, Folder *folder, const FileData &data,
    const SocketListener *listener, const SyncJournalFileRecord &record) const
{
    // Tells who holds the lock and how long it lasts, for locked files only. Both entries are
    // disabled, as they inform and start nothing.
    const AccountPtr account = accountOf(folder);
    if (!account || FileSystem::isDir(fileInfo.absoluteFilePath()) || !account->capabilities().filesLockAvailable())
        return;
    if (account->fileLockStatus(folder->journal(), data.pathInFolder) != SyncFileItemEnums::LockedItem)
        return;

    listener->sendMessage(QStringLiteral("MENU_ITEM:LOCKED_FILE_OWNER:d:")
        + tr("Locked by %1").arg(record._lockstate._lockOwnerDisplayName));
    const QDateTime expiry = QDateTime::fromSecsSinceEpoch(
        record._lockstate._lockTime + record._lockstate._lockTimeout);
    const qint64 remaining = QDateTime::currentDateTime().secsTo(expiry);
    // Whole minutes, rounded down: 150 seconds left show as 2, and less than a minute as 0. An
    // expired lock also shows 0 and not a negative number. The number is passed twice, once to
    // choose the plural form and once for the text.
    const int minutes = remaining > 0 ? static_cast<int>(remaining / 60) : 0;
    listener->sendMessage(QStringLiteral("MENU_ITEM:LOCKED_FILE_DATE:d:")
        + tr("Expires in %1 minutes", "remaining time before lock expires", minutes).arg(minutes));
}

void SocketApi::sendEncryptMenuEntry(const QFileInfo &fileInfo, const FileData &data, bool encryptedItem,
    const SocketListener *listener) const
{
    // The entry appears only for an empty, unencrypted directory of an account with client-side
    // encryption.
    const AccountPtr account = accountOf(data.syncFolder);
    if (!listener || !account || !account->capabilities().clientSideEncryptionAvailable())
        return;
    if (!FileSystem::isDir(fileInfo.absoluteFilePath()) || encryptedItem)
        return;
    // Hidden and system entries count as content, so a folder that merely looks empty gets no
    // entry.
    if (!FileSystem::isDir(data.cleanedPath)
        || !QDir(data.cleanedPath)
                .isEmpty(QDir::Files | QDir::Dirs | QDir::Drives | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        return;

    const FileData parent = data.parentData();
    FileData ancestor = parent;
    while (true) {
        const SyncJournalFileRecord ancestorRecord = ancestor.journalRecord();
        if (!ancestorRecord.isValid())
            break;
        if (ancestorRecord._e2eEncryptionStatus != SyncJournalFileRecord::NotEncrypted)
            return;
        ancestor = ancestor.parentData();
    }
    // A parent with its own journal record means that the folder is nested; only folders without
    // such a parent get the entry.
    if (parent.journalRecord().isValid())
        return;

    listener->sendMessage(QStringLiteral("MENU_ITEM:ENCRYPT")
        + (data.journalRecord().isValid() ? enabledFlags : disabledFlags) + tr("Encrypt"));
}

void SocketApi::sendLockMenuEntry(const QFileInfo &fileInfo, Folder *folder, const FileData &data,
    const SocketListener *listener) const
{
    const AccountPtr account = accountOf(folder);
    if (!account || FileSystem::isDir(fileInfo.absoluteFilePath()) || !account->capabilities().filesLockAvailable())
        return;
    // A file that is locked and cannot be unlocked by this account gets neither entry; the lock
    // details sent earlier then explain its state.
    if (account->fileLockStatus(folder->journal(), data.pathInFolder) == SyncFileItemEnums::UnlockedItem)
        listener->sendMessage(QStringLiteral("MENU_ITEM:LOCK_FILE::") + tr("Lock file"));
    else if (account->fileCanBeUnlocked(folder->journal(), data.pathInFolder))
        listener->sendMessage(QStringLiteral("MENU_ITEM:UNLOCK_FILE::") + tr("Unlock file"));
}

void SocketApi::sendSharingMenuEntries(const FileData &data, const SocketListener *listener, bool enabled,
    bool encryptedTopFolder) const
{
    const AccountPtr account = accountOf(data.syncFolder);
    if (!account)
        return;
    const SyncJournalFileRecord record = data.journalRecord();
    const bool inJournal = record.isValid();
    // An encrypted top folder arrives with enabled false, yet its share entry has to work if the
    // server supports secure file drop. In that case the flags become "::", while the internal
    // link at the end is still left out because it depends on enabled alone.
    const bool secureFileDrop = encryptedTopFolder && account->secureFileDropSupported();
    const QString flags = inJournal && (enabled || secureFileDrop) ? enabledFlags : disabledFlags;

    const Capabilities capabilities = account->capabilities();
    const Theme *theme = Theme::instance();
    // Sharing must be on at the server and allowed by the theme for users and groups, or for links
    // when the server has public links as well. Otherwise none of the entries below is sent.
    if (!capabilities.shareAPI()
        || !(theme->userGroupSharing() || (theme->linkSharing() && capabilities.sharePublicLink())))
        return;

    // Shared, but not by this user: a share received from someone else, which can be left.
    if (record._isShared && !record._sharedByMe)
        listener->sendMessage(QStringLiteral("MENU_ITEM:LEAVESHARE") + flags + tr("Leave this share"));

    // Unknown permissions do not hide the entry; only known ones without the reshare right replace
    // it by a disabled explanation.
    if (!inJournal || record._remotePerm.isNull() || record._remotePerm.hasPermission(RemotePermissions::CanReshare)) {
        listener->sendMessage(QStringLiteral("MENU_ITEM:SHARE") + flags + tr("Share options"));
    } else {
        const bool isFolder = record._type == ItemTypeDirectory || record._type == ItemTypeVirtualDirectory;
        listener->sendMessage(QStringLiteral("MENU_ITEM:DISABLED:d:")
            + (isFolder ? tr("Resharing this folder is not allowed") : tr("Resharing this file is not allowed")));
    }
    if (enabled)
        listener->sendMessage(QStringLiteral("MENU_ITEM:COPY_PRIVATE_LINK") + flags + tr("Copy internal link"));
}

void SocketApi::sendPinStateMenuEntries(const QStringList &files, Folder *folder, const SocketListener *listener) const
{
    // Reduces the state of all selected files to one. It stays unset until a file with a known
    // state is found.
    std::optional<VfsItemAvailability> combined;
    for (const QString &file : files) {
        const FileData data = FileData::resolve(_folderMan, file);
        // Folders are judged by themselves without walking their content, so building the menu
        // does not depend on how much they hold.
        const auto result = folder->vfs()->availability(data.pathInFolder,
            Vfs::AvailabilityRecursivity::NotRecursiveAvailability);
        // Mixed is the answer when the state cannot be determined, since it leaves both actions
        // available. An item the virtual file system does not know is left out instead.
        VfsItemAvailability value = VfsItemAvailability::Mixed;
        if (result) {
            value = *result;
        } else if (result.error() == Vfs::AvailabilityError::NoSuchItem) {
            continue;
        }
        if (!combined) {
            combined = value;
        } else if (*combined != value) {
            // Sorting the pair makes the result independent of the order of the files. Related
            // states fall back to the weaker one: AlwaysLocal with AllHydrated gives AllHydrated.
            // Adding an OnlineOnly file to that gives Mixed.
            const auto pair = std::minmax(*combined, value);
            if (pair == std::minmax(VfsItemAvailability::AlwaysLocal, VfsItemAvailability::AllHydrated))
                combined = VfsItemAvailability::AllHydrated;
            else if (pair == std::minmax(VfsItemAvailability::AllDehydrated, VfsItemAvailability::OnlineOnly))
                combined = VfsItemAvailability::AllDehydrated;
            else
                combined = VfsItemAvailability::Mixed;
        }
    }
    // None of the files is known to the virtual file system, so there is no state to show or
    // change.
    if (!combined)
        return;

    // An action is enabled unless it would change nothing: AlwaysLocal offers only freeing space,
    // AllDehydrated and OnlineOnly only downloading, AllHydrated and Mixed both.
    const bool makeLocalEnabled = *combined != VfsItemAvailability::AlwaysLocal;
    const bool freeSpaceEnabled = *combined == VfsItemAvailability::AlwaysLocal
        || *combined == VfsItemAvailability::AllHydrated || *combined == VfsItemAvailability::Mixed;
    listener->sendMessage(
        QStringLiteral("MENU_ITEM:CURRENT_PIN:d:") + Utility::availabilityText(static_cast<int>(*combined)));
    // The download entry is left out entirely when the theme insists on virtual files; freeing
    // space stays.
    if (!Theme::instance()->enforceVirtualFilesSyncFolder()) {
        listener->sendMessage(QStringLiteral("MENU_ITEM:MAKE_AVAILABLE_LOCALLY:")
            + (makeLocalEnabled ? QStringLiteral(":") : QStringLiteral("d:"))
            + Utility::makeAvailableLocallyActionText());
    }
    listener->sendMessage(QStringLiteral("MENU_ITEM:MAKE_ONLINE_ONLY:")
        + (freeSpaceEnabled ? QStringLiteral(":") : QStringLiteral("d:")) + Utility::freeUpSpaceActionText());
}

// Null when the folder is unknown or offline or when no editor handles the type. The menu uses it
// to choose an entry, and command_EDIT calls it again because things may have changed since the
// menu was shown.
DirectEditor *SocketApi::findDirectEditor(const QString &localFile) const
{
    const FileData data = FileData::resolve(_folderMan, localFile);
    if (!isConnected(data.syncFolder))
        return nullptr;
    const AccountPtr account = accountOf(data.syncFolder);
    const SyncJournalFileRecord record = data.journalRecord();
    // The content of a placeholder may not be local: only the name can tell its type.
    const auto mode = record._type == ItemTypeVirtualFile || record._type == ItemTypeVirtualFileDownload
        ? QMimeDatabase::MatchExtension
        : QMimeDatabase::MatchDefault;
    const QMimeType type = QMimeDatabase().mimeTypeForFile(localFile, mode);
    // Editors registered for the type come first; those that merely support it optionally are the
    // fallback.
    if (DirectEditor *editor = account->capabilities().getDirectEditorForMimetype(type))
        return editor;
    return account->capabilities().getDirectEditorForOptionalMimetype(type);
}

// Commands

void SocketApi::command_SHARE(const QString &localFile, SocketListener *listener)
{
    // Sends one SHARE line for every outcome, with the path as the client wrote it. The checks run
    // from the folder to the item, so the first obstacle found is the one reported.
    const FileData data = FileData::resolve(_folderMan, localFile);
    const QString p = QDir::toNativeSeparators(localFile);
    const AccountPtr account = accountOf(data.syncFolder);
    const Theme *theme = Theme::instance();
    if (!data.syncFolder) {
        listener->sendMessage(QStringLiteral("SHARE:NOP:") + p);
    } else if (!isConnected(data.syncFolder)) {
        listener->sendMessage(QStringLiteral("SHARE:NOTCONNECTED:") + p);
    } else if (!theme->linkSharing()
        && (!theme->userGroupSharing() || account->serverVersionInt() < sharingMinimumServerVersion)) {
        listener->sendMessage(QStringLiteral("SHARE:NOP:") + p);
    } else {
        const SyncJournalFileRecord record = data.journalRecord();
        if (!record.isValid()) {
            listener->sendMessage(QStringLiteral("SHARE:NOTSYNCED:") + p);
        } else if (!record.e2eMangledName().isEmpty()) {
            listener->sendMessage(QStringLiteral("SHARE:NOP:") + p);
        } else if (data.pathOnServer == QLatin1String("/")) {
            listener->sendMessage(QStringLiteral("SHARE:CANNOTSHAREROOT:") + p);
        } else {
            listener->sendMessage(QStringLiteral("SHARE:OK:") + p);
            const QString path = data.cleanedPath;
            // The client has its answer already; opening the window waits its turn in the queue.
            // For that reason SHARE is not among the windowVerbs of processLine(), whose commands
            // get no listener to reply to.
            queueWindowCommand("SHARE", path, [this, path] { emit shareCommandReceived(path); });
        }
    }
}

void SocketApi::command_LEAVESHARE(const QString &localFile, SocketListener *)
{
    // The folder manager leaves only shares the journal records as received by this user.
    const FileData data = FileData::resolve(_folderMan, QDir::fromNativeSeparators(localFile));
    // Also refuses the sync root, which is no received share.
    if (!liesInsideFolder(data)) {
        qCWarning(lcSocketApi) << "Not leaving a share outside the sync folders:" << localFile;
        return;
    }
    if (FolderMan *folderMan = _folderMan)
        folderMan->leaveShare(data.cleanedPath);
}

void SocketApi::command_ACTIVITY(const QString &localFile, SocketListener *)
{
    // The path is passed on even when no sync folder contains it; receivers of the signal have to
    // cope with that.
    emit fileActivityCommandReceived(FileData::resolve(_folderMan, localFile).cleanedPath);
}

void SocketApi::fetchPrivateLinkUrlHelper(const QString &localFile, const std::function<void(const QString &)> &target)
{
    // Shared by the three private link commands, which differ only in what target does with the
    // URL. The link is fetched asynchronously, so target may run long after the command has
    // returned. An item without a journal record has no file id to ask for and is dropped
    // silently.
    const FileData data = FileData::resolve(_folderMan, localFile);
    if (!data.syncFolder) {
        qCWarning(lcSocketApi) << "Unknown path" << localFile;
        return;
    }
    const SyncJournalFileRecord record = data.journalRecord();
    if (!record.isValid())
        return;
    fetchPrivateLinkUrl(accountOf(data.syncFolder), data.pathOnServer, record.numericFileId(), this, target);
}

void SocketApi::command_COPY_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, [this](const QString &link) { copyUrlToClipboard(link); });
}

void SocketApi::command_EMAIL_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, [this](const QString &link) { emailPrivateLink(link); });
}

void SocketApi::command_OPEN_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, [this](const QString &link) { openPrivateLink(link); });
}

void SocketApi::copyUrlToClipboard(const QString &link)
{
    // Names the ordinary clipboard, not the X11 selection.
    QGuiApplication::clipboard()->setText(link, QClipboard::Clipboard);
}

void SocketApi::emailPrivateLink(const QString &link)
{
    if (_uiDelegate)
        _uiDelegate->openEmailComposer(tr("I shared something with you"), link);
}

void SocketApi::openPrivateLink(const QString &link)
{
    if (_uiDelegate)
        _uiDelegate->openBrowser(QUrl(link));
}

// As the menu decides whether its sharing entries stand for a secure file drop: a connected, synced,
// encrypted top folder of an account whose server supports it, with sharing on.
bool SocketApi::offersSecureFileDrop(const FileData &data) const
{
    // Checked first, so the account used below belongs to a connected folder.
    if (!isConnected(data.syncFolder))
        return false;
    const AccountPtr account = accountOf(data.syncFolder);
    const SyncJournalFileRecord record = data.journalRecord();
    // The same test as in command_GET_MENU_ITEMS: encrypted, but without a mangled name of its
    // own. Change both together, or the menu and the command will disagree.
    const bool encryptedTopFolder = record.isValid()
        && record._e2eEncryptionStatus != SyncJournalFileRecord::NotEncrypted && record.e2eMangledName().isEmpty();
    const Capabilities capabilities = account->capabilities();
    const Theme *theme = Theme::instance();
    return encryptedTopFolder && account->secureFileDropSupported() && capabilities.shareAPI()
        && (theme->userGroupSharing() || (theme->linkSharing() && capabilities.sharePublicLink()));
}

void SocketApi::command_COPY_SECUREFILEDROP_LINK(const QString &localFile, SocketListener *)
{
    // It makes a public link without asking: only where the menu would offer it.
    const FileData data = FileData::resolve(_folderMan, localFile);
    if (!offersSecureFileDrop(data)) {
        qCWarning(lcSocketApi) << "Not making a secure file drop link for" << localFile << ": the item offers none";
        return;
    }
    // A second run started before the first has made its share would find none either and create a
    // duplicate.
    if (_secureFileDropRuns.contains(data.cleanedPath)) {
        qCInfo(lcSocketApi) << "The secure file drop link of" << data.cleanedPath << "is being made already";
        return;
    }
    auto *job = new GetOrCreatePublicLinkShare(accountOf(data.syncFolder), _folderMan, data.pathOnServer, true,
        _uiDelegate, this);
    _secureFileDropRuns.insert(data.cleanedPath);
    // Tied to the job's destruction and not to its signals, so the path is released however the
    // run ends. A missed removal would block the link for this folder until the program restarts.
    connect(job, &QObject::destroyed, this, [this, path = data.cleanedPath] { _secureFileDropRuns.remove(path); });
    connect(job, &GetOrCreatePublicLinkShare::done, this,
        [](const QString &link) { QGuiApplication::clipboard()->setText(link, QClipboard::Clipboard); });
    const QString cleanedPath = data.cleanedPath;
    // When no link could be made, the sharing window opens for the same item, so the user can go
    // on from there.
    connect(job, &GetOrCreatePublicLinkShare::error, this,
        [this, cleanedPath](const QString &) { emit shareCommandReceived(cleanedPath); });
    job->run();
}

void SocketApi::command_COPYASPATH(const QString &localFile, SocketListener *)
{
    // Copies the argument as received, without requiring a sync folder. It opens no window and so
    // runs at once and not from the queue.
    QGuiApplication::clipboard()->setText(localFile, QClipboard::Clipboard);
}

void SocketApi::openLocalPath(const QString &localFile)
{
    // Opening with the system handler may run the file: only items of the sync folders, which the
    // menu offers this for, are opened.
    if (!FileData::resolve(_folderMan, localFile).syncFolder) {
        qCWarning(lcSocketApi) << "Not opening a path outside the sync folders:" << localFile;
        return;
    }
    // Without a delegate the request is dropped, as this class opens nothing itself.
    if (_uiDelegate)
        _uiDelegate->openLocalFile(localFile);
}

void SocketApi::command_OPENNEWWINDOW(const QString &localFile, SocketListener *)
{
    openLocalPath(localFile);
}

void SocketApi::command_OPEN(const QString &localFile, SocketListener *)
{
    openLocalPath(localFile);
}

void SocketApi::setPinStateOfFiles(const QString &filesArg, bool alwaysLocal)
{
    // Files are handled one by one, so a selection may span several sync folders; paths outside
    // them are skipped.
    for (const QString &file : filesArg.split(recordSeparator)) {
        const FileData data = FileData::resolve(_folderMan, file);
        if (!data.syncFolder)
            continue;
        Vfs *vfs = data.syncFolder->vfs();
        // A folder without virtual files counts as a failure, which is logged. It does not stop
        // the remaining files.
        if (!vfs || !vfs->setPinState(data.pathInFolder, alwaysLocal ? PinState::AlwaysLocal : PinState::OnlineOnly)) {
            qCWarning(lcSocketApi) << "Could not set pin state of" << data.pathInFolder
                                   << (alwaysLocal ? "to always local" : "to online only");
        }
        // The change exists only locally, so the path is marked for local discovery; otherwise the
        // next sync might not look at it.
        data.syncFolder->schedulePathForLocalDiscovery(data.pathInFolder);
        // The next sync downloads or frees the content.
        if (FolderMan *folderMan = _folderMan)
            folderMan->scheduler().scheduleFolder(data.syncFolder);
    }
}

void SocketApi::command_MAKE_AVAILABLE_LOCALLY(const QString &filesArg, SocketListener *)
{
    setPinStateOfFiles(filesArg, true);
}

void SocketApi::command_MAKE_ONLINE_ONLY(const QString &filesArg, SocketListener *)
{
    setPinStateOfFiles(filesArg, false);
}

void SocketApi::command_RESOLVE_CONFLICT(const QString &localFile, SocketListener *)
{
    const FileData data = FileData::resolve(_folderMan, localFile);
    // The command can arrive without the menu having offered it, so the conditions are checked
    // again here: below the sync root, a conflict name, and still on disk.
    if (!liesInsideFolder(data) || !Utility::isConflictFile(data.pathInFolder)
        || !FileSystem::fileExists(data.cleanedPath))
        return;

    if (!_uiDelegate) {
        qCWarning(lcSocketApi) << "Nobody to resolve the conflict of" << localFile;
        return;
    }
    // The folder may be removed while the user decides, hence the guarded pointer. The completion
    // callback starts nothing once the folder or this object is gone.
    QPointer<Folder> folder = data.syncFolder;
    // The journal knows which file the conflict copy belongs to; the name is not taken apart here.
    const QString baseRelativePath = QString::fromUtf8(
        folder->journal()->conflictFileBaseName(data.pathInFolder.toUtf8()));
    const QString root = folder->canonicalLocalPath();
    const QString basePath = root + baseRelativePath;

    // Opened without an event loop of its own: the client may go away while the user decides.
    _uiDelegate->resolveConflict(data.cleanedPath, root + data.pathInFolder, basePath, [self = QPointer(this), folder] {
        if (self && folder)
            folder->startScheduleSelfTimer();
    });
}

void SocketApi::command_DELETE_ITEM(const QString &localFile, SocketListener *)
{
    const FileData data = FileData::resolve(_folderMan, localFile);
    // The item must lie below the sync root after links are resolved, so a link cannot lead the
    // deletion elsewhere.
    if (!liesInsideFolder(data) || !FileSystem::fileExists(data.cleanedPath)) {
        qCWarning(lcSocketApi) << "Not deleting a path outside the sync folders:" << localFile;
        return;
    }
    // Without anyone to ask, nothing is deleted.
    if (!_uiDelegate) {
        qCWarning(lcSocketApi) << "Nobody to ask before deleting" << localFile;
        return;
    }
    // The question is asked without an event loop of its own; the answer arrives later, when the
    // client or the folder may be gone.
    ConflictSolver asking;
    // This solver only words the question; the deletion uses a new one made when the answer
    // arrives.
    asking.setLocalVersionFilename(data.cleanedPath);
    const QPointer<Folder> folder = data.syncFolder;
    const QString path = data.cleanedPath;
    _uiDelegate->askDeleteItem(path, asking.deletionQuestion(), [self = QPointer(this), folder, path](bool remove) {
        if (!self || !remove)
            return;
        // Everything is looked up again, as links, folders or the item may have changed while the
        // question was open. The item has to be in the very folder it was in when the user was
        // asked.
        const FileData now = FileData::resolve(self->_folderMan, path);
        if (!folder || now.syncFolder != folder || !liesInsideFolder(now)) {
            qCWarning(lcSocketApi) << "Not deleting" << path << "any more: it left its sync folder";
            return;
        }
        ConflictSolver solver;
        solver.setLocalVersionFilename(path);
        // The user has already agreed, so the solver must not ask a second time.
        solver.setYesToAllRequested(true);
        // Given only the local file, keeping the remote version amounts to removing the local one.
        solver.executeSolution(ConflictSolver::KeepRemoteVersion);
    });
}

void SocketApi::command_MOVE_ITEM(const QString &localFile, SocketListener *)
{
    const FileData data = FileData::resolve(_folderMan, localFile);
    Folder *folder = data.syncFolder;
    if (!folder)
        return;
    // Works out where the item might go and leaves the choice of the final place to whoever
    // handles the signal.
    QString proposal = data.pathInFolder;
    // A conflict copy is offered its original name back.
    if (Utility::isConflictFile(proposal))
        proposal = QString::fromUtf8(folder->journal()->conflictFileBaseName(proposal.toUtf8()));
    const SyncJournalFileRecord parentRecord = data.parentData().journalRecord();
    const QFileInfo info(localFile);
    if ((info.isFile() && !parentRecord._remotePerm.hasPermission(RemotePermissions::CanAddFile))
        || (!info.isFile() && info.isDir()
            && !parentRecord._remotePerm.hasPermission(RemotePermissions::CanAddSubDirectories))) {
        // The directory does not accept the item, so the top of the sync folder is proposed:
        // "ro/new.txt" becomes "new.txt".
        proposal = QFileInfo(proposal).fileName();
    }
    emit moveItemRequested(localFile, QDir(folder->canonicalLocalPath()).filePath(proposal));
}

// Common part of locking and unlocking. These commands run directly, so the listener is normally
// there, but a reply is sent only when the server offers no locking; other refusals just return or
// are logged.
void SocketApi::changeFileLock(const QString &localFile, int lockStatus, SocketListener *listener)
{
    const FileData data = FileData::resolve(_folderMan, localFile);
    if (!isConnected(data.syncFolder))
        return;
    Folder *folder = data.syncFolder;
    const AccountPtr account = accountOf(folder);
    if (!account)
        return;
    if (!account->capabilities().filesLockAvailable()) {
        qCInfo(lcSocketApi) << "Not changing the lock of" << data.pathInFolder << "in" << folder->alias()
                            << ": the server offers no file locking";
        if (listener)
            listener->sendErrorLine(QStringLiteral("The server offers no file locking"));
        return;
    }
    const SyncJournalFileRecord record = data.journalRecord();
    // Only a file this folder synced exists on the server under that name; anything else is a request
    // the server should not see.
    if (!record.isValid() || record.isDirectory()) {
        qCInfo(lcSocketApi) << "Not changing the lock of" << data.pathInFolder << "in" << folder->alias()
                            << ": not a file the folder synced";
        return;
    }
    const bool unlocking = lockStatus == SyncFileItemEnums::UnlockedItem;
    // A lock this account may not release is left alone without a request to the server.
    if (unlocking && !account->fileCanBeUnlocked(folder->journal(), data.pathInFolder))
        return;
    // Unlocking has to name the kind of lock that is held, which the journal recorded. A new lock
    // is a plain user lock.
    const auto ownerType = unlocking ? static_cast<SyncFileItemEnums::LockOwnerType>(record._lockstate._lockOwnerType)
                                     : SyncFileItemEnums::UserLock;
    account->setLockFileState(data.pathOnServer, folder->remotePathWithTrailingSlash(), folder->canonicalLocalPath(),
        QString::fromUtf8(record._etag), folder->journal(), static_cast<SyncFileItemEnums::LockStatus>(lockStatus),
        ownerType);
    // The local file does not change, so the path is marked for remote discovery; the sync
    // scheduled next then picks up the server's new lock state.
    folder->journal()->schedulePathForRemoteDiscovery(data.pathOnServer);
    if (FolderMan *folderMan = _folderMan)
        folderMan->scheduler().scheduleFolder(folder);
}

void SocketApi::command_LOCK_FILE(const QString &localFile, SocketListener *listener)
{
    changeFileLock(localFile, SyncFileItemEnums::LockedItem, listener);
}

void SocketApi::command_UNLOCK_FILE(const QString &localFile, SocketListener *listener)
{
    changeFileLock(localFile, SyncFileItemEnums::UnlockedItem, listener);
}

void SocketApi::command_ENCRYPT(const QString &localFile, SocketListener *)
{
    const FileData data = FileData::resolve(_folderMan, localFile);
    const AccountPtr account = accountOf(data.syncFolder);
    if (!account)
        return;
    // Encryption needs initialized keys. Without them the user is pointed to the account settings
    // by the message at the end.
    if (account->e2e() && account->e2e()->isInitialized()) {
        // _encryptJobs holds the folders in work, so a repeated command cannot start a second job
        // on the same folder.
        if (_encryptJobs.contains(data.cleanedPath)) {
            qCInfo(lcSocketApi) << "Not encrypting" << data.cleanedPath << "again: it is being encrypted";
            return;
        }
        const SyncJournalFileRecord record = data.journalRecord();
        // The journal path is stripped of slashes at both ends before the job gets it.
        QString path = QString::fromUtf8(record._path);
        while (path.startsWith(QLatin1Char('/')))
            path.remove(0, 1);
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        auto *job = new EncryptFolderJob(account, data.syncFolder->journal(), path, path, data.syncFolder->remotePath(),
            record.numericFileId(), this);
        _encryptJobs.insert(data.cleanedPath);
        // The path is released first, so the folder can be tried again after a failure. The job's
        // error text is read before deleteLater() hands the job over for deletion.
        connect(job, &EncryptFolderJob::finished, this, [this, job, data](int status) {
            _encryptJobs.remove(data.cleanedPath);
            if (status == EncryptFolderJob::Error) {
                showEncryptionMessage(data.cleanedPath, true, tr("Failed to encrypt folder"),
                    tr("Could not encrypt the following folder: \"%1\".\n\nServer replied with error: %2")
                        .arg(data.pathInFolder, job->errorString()));
            } else {
                showEncryptionMessage(data.cleanedPath, false, tr("Folder encrypted successfully"),
                    tr("The following folder was encrypted successfully: \"%1\"").arg(data.pathInFolder));
            }
            job->deleteLater();
        });
        job->start();
        return;
    }
    showEncryptionMessage(data.cleanedPath, true, tr("Failed to encrypt folder at \"%1\"").arg(data.pathInFolder),
        tr("The account %1 does not have end-to-end encryption configured. Please configure this in your account "
           "settings to enable folder encryption.")
            .arg(account->prettyName()));
}

// The result may come when no user interface is left; it is logged then and not lost.
void SocketApi::showEncryptionMessage(const QString &path, bool failed, const QString &title, const QString &text) const
{
    if (_uiDelegate)
        _uiDelegate->showEncryptionMessage(path, failed, title, text);
    else
        qCWarning(lcSocketApi) << "Nobody to tell:" << title << text;
}

void SocketApi::command_EDIT(const QString &localFile, SocketListener *)
{
    const FileData data = FileData::resolve(_folderMan, localFile);
    if (!data.syncFolder) {
        qCWarning(lcSocketApi) << "Unknown path" << localFile;
        return;
    }
    // The server can open only a file it already has, so one without a journal record is dropped
    // silently.
    if (!data.journalRecord().isValid())
        return;
    DirectEditor *editor = findDirectEditor(data.cleanedPath);
    if (!editor)
        return;
    auto *job = new JsonApiJob(accountOf(data.syncFolder),
        QStringLiteral("ocs/v2.php/apps/files/api/v1/directEditing/open"), this);
    QUrlQuery params;
    params.addQueryItem(QStringLiteral("path"), data.pathOnServer);
    params.addQueryItem(QStringLiteral("editorId"), editor->id());
    job->addQueryParams(params);
    job->setVerb(SimpleApiJob::Verb::Post);
    // The reply nests the address as ocs, data, url. A missing level gives an empty object and in
    // the end an empty URL, so an error reply opens no browser.
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &json) {
        const QUrl url(json.object()
                           .value(QLatin1String("ocs"))
                           .toObject()
                           .value(QLatin1String("data"))
                           .toObject()
                           .value(QLatin1String("url"))
                           .toString(),
            QUrl::TolerantMode);
        if (!url.isEmpty() && _uiDelegate)
            _uiDelegate->openBrowser(url);
    });
    job->start();
}

} // namespace Kiv
